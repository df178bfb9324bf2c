// connect.cpp: opening, preparing, probing and closing the primary and the secondary connection over libpq.
// The primary opens with the record; the secondary on its first use, with the primary's keywords (a backend's
// start is most of a session's start-up, and many sessions never need a second one). They carry only what the
// caller gives and the instance's own server settings (TZE_DB*), so nothing of the process's environment or its
// user's files can log a session in.
#include "core/connect.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/pending_extents.h"
#include "core/pg_diag.h"
#include "core/sql_string.h"
#include "core/stmt_api.h"
#include "pg_codec.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using u16 = std::u16string;

bool ok(SQLRETURN rc) { return SQL_SUCCEEDED(rc); }

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : fallback;
}

bool ieq(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    char16_t x = *a, y = *b;
    if (x >= u'A' && x <= u'Z') x = char16_t(x + 32);
    if (y >= u'A' && y <= u'Z') y = char16_t(y + 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// A path that names nothing: libpq finds ~/.pgpass and ~/.postgresql/ through the user database, whatever
// HOME says, so the password file and the client certificate are named explicitly as nothing.
constexpr const char* kNoFile = "/nonexistent/pelmar-no-file";

// The keywords of one connection: every one explicit (expand_dbname off), the server from the instance's
// settings (TZE_DBHOST: host name or socket folder, TZE_DBPORT, TZE_DBSSLMODE; never libpq's PG* variables,
// which a session's environment does not carry), the session
// settings in place of the lock-mode statement as start-up options, so they cost no round trip and no
// rollback can undo them: quiet notices, our search path, ISO dates, no JIT compilation (the spatial
// functions' declared costs make a stream's cursor over a few hundred thousand rows look worth compiling: tens
// of milliseconds per statement spent in LLVM for calls it cannot speed up). The secondary adds a finite lock
// wait (secondary_lock_timeout).
struct ConnKeywords {
  std::string host, port, dbname, user, password, sslmode, options, app;
  std::vector<const char*> keys, values;
  ConnKeywords(const char16_t* database, const char16_t* usr, const char16_t* pwd) {
    host = env_or("TZE_DBHOST", "127.0.0.1");
    port = env_or("TZE_DBPORT", "5432");
    sslmode = env_or("TZE_DBSSLMODE", "prefer");
    pg_utf16_to_utf8(database, &dbname);
    pg_utf16_to_utf8(usr, &user);
    pg_utf16_to_utf8(pwd, &password);
    // Queries are read as they come rather than through cursors; as cursors did, they run without parallel
    // workers (which would spend several backends on one session's read and mix the order of unordered rows).
    options = "-c client_min_messages=warning -c search_path=\\\"$user\\\",public,tze -c DateStyle=ISO,YMD -c jit=off "
              "-c max_parallel_workers_per_gather=0";
    const char* prog = program_invocation_short_name;
    app = prog != nullptr && *prog != 0 ? prog : "pelmar";
    add("host", host.c_str());
    add("port", port.c_str());
    add("dbname", dbname.c_str());
    add("user", user.c_str());
    add("password", password.c_str());
    add("sslmode", sslmode.c_str());
    add("application_name", app.c_str());
    add("client_encoding", "UTF8");
    add("options", options.c_str());
    add("passfile", kNoFile);
    add("sslcert", kNoFile);
    add("sslkey", kNoFile);
    add("sslrootcert", kNoFile);
    add("gssencmode", "disable");
    keys.push_back(nullptr);
    values.push_back(nullptr);
  }
  ~ConnKeywords() {
    // The password leaves no copy behind.
    std::fill(password.begin(), password.end(), '\0');
  }
  void add(const char* k, const char* v) {
    keys.push_back(k);
    values.push_back(v);
  }
};

// The secondary's lock wait in seconds (TZE_SECONDARY_LOCK_TIMEOUT, digits only; else 60): its waits on the
// primary's locks are invisible to the deadlock detector.
std::string secondary_lock_timeout() {
  std::string timeout = env_or("TZE_SECONDARY_LOCK_TIMEOUT", "60");
  for (char c : timeout)
    if (c < '0' || c > '9') timeout = "60";
  return timeout;
}

_DB_OdbcErrorRecord connect_failure(_DB_InstanceRecord* conn, SQLHDBC failed, bool connect_step) {
  _DB_OdbcErrorRecord err;
  std::memset(&err, 0, sizeof err);
  if (failed != SQL_NULL_HDBC)
    db_pg_read_diag(failed, SQL_NULL_HSTMT, connect_step ? 1 : 0, err.sqlstate, &err.native_code, err.message,
                    DB_ODBC_MESSAGE_LEN, err.original_sqlstate);
  dberr(conn, err);
  err.code = TZE_DBMS_ERROR;
  return err;
}

void release_pair(_DB_HandlePair* pair) {
  db_conn_free(pair->hdbc);
  pair->hdbc = SQL_NULL_HDBC;
}

// The database a connect opens: the default one for an empty name, else the connection's own spelling of it.
// 0, or -162 (a name that is not the connection's, or a default too long).
int resolve_database(_DB_InstanceRecord* conn, char16_t* database) {
  if (database == nullptr) return TZE_INVALID_DATABASE;
  if (database[0] == 0) {
    int code = db_default_database(database, conn->errlog);
    if (code != 0) return code;
  } else if (ieq(database, u"null=database") || ieq(database, conn->database_name)) {
    // Database names compare without regard to case; PostgreSQL's do not, so use the connection's spelling.
    TZS_wstrncpy(database, conn->database_name, DB_DATABASE_LEN - 1);
  } else {
    return TZE_INVALID_DATABASE;
  }
  database[DB_DATABASE_LEN - 1] = 0;
  return 0;
}

// The extended error of a use that needs the secondary once the server refused its login: the session, its first
// connection and its client's transaction go on; what must commit apart from that work cannot be done.
int login_refused_failure(_DB_InstanceRecord* conn) {
  conn->xerr.code = TZE_INVALID_USER;
  TZS_wstrncpy(conn->xerr.message,
               u"The session's lock connection (its second, on which locks and bookkeeping commit) was refused by "
               u"the database: the login's password or rights changed since this session began. The open transaction "
               u"may still be committed or rolled back; reconnect to go on.",
               DB_MESSAGE_LEN - 1);
  conn->xerr.message[DB_MESSAGE_LEN - 1] = 0;
  return TZE_INVALID_USER;
}

}  // namespace

extern "C" {

_DB_OdbcErrorRecord db_connect(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* password,
                               char16_t* database) {
  DB_PgPendingOpen* pending = nullptr;
  _DB_OdbcErrorRecord started = db_connect_start(conn, user, password, database, &pending);
  if (started.code != 0 && started.code != 1) return started;
  return db_connect_finish(conn, pending);
}

_DB_OdbcErrorRecord db_connect_start(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* password,
                                     char16_t* database, DB_PgPendingOpen** pending) {
  *pending = nullptr;
  _DB_OdbcErrorRecord result;
  std::memset(&result, 0, sizeof result);
  result.code = resolve_database(conn, database);
  if (result.code != 0) return result;
  // A login refused before any connect: logged with its reason, answered as an invalid user with words for the
  // client (the connection's extended error, as a refusal by the server carries the server's).
  auto refuse = [&](const char* why, const std::u16string& words) {
    TZS_print_tzeerr(conn->errlog, 0, "db_connect (%d), %s\n", TZE_INVALID_USER, why);
    result.code = TZE_INVALID_USER;
    TZS_wstrlcpy(result.message, words.c_str());
    return result;
  };
  if ((user == nullptr || user[0] == 0) && conn->brokered)
    return refuse("Operating system authentication not supported for hubctl brokered connections.",
                  u"No login name supplied: a client of the listener logs in with a login name and its password.");
  // libpq takes an empty password as none given and falls back on PGPASSWORD: only an instance that
  // lets the server check the operating-system user connects without one.
  if ((password == nullptr || password[0] == 0) && !db_os_authentication())
    return refuse("A password is required: operating system authentication is not configured for this instance.",
                  u"No password supplied for login \"" + std::u16string(user != nullptr ? user : u"") +
                      u"\": this instance requires the login's password.");

  const char16_t* no_text = u"";
  ConnKeywords primary(database, user != nullptr ? user : no_text, password != nullptr ? password : no_text);
  DB_PgConnParams params = {primary.keys.data(), primary.values.data()};
  SQLHDBC opened = SQL_NULL_HDBC;
  DB_PgPendingOpen* rest = nullptr;
  SQLRETURN rc = db_conn_open_first(&params, 1, &opened, &rest);
  conn->current.hdbc = opened;
  conn->primary = conn->current;
  conn->secondary.hdbc = SQL_NULL_HDBC;  // opened on its first use
  if (!ok(rc)) {
    db_conn_open_rest(rest);  // nothing is left going behind a failure
    return connect_failure(conn, opened, true);
  }
  *pending = rest;
  result.code = 0;
  return result;
}

int db_lock_wait_seconds(void) {
  const std::string digits = secondary_lock_timeout();
  // A wait of more than a day is a day: the setting's digits may be many.
  if (digits.empty()) return 60;
  return digits.size() > 5 ? 86400 : std::min(86400, std::stoi(digits));
}

_DB_OdbcErrorRecord db_connect_finish(_DB_InstanceRecord* conn, DB_PgPendingOpen* pending) {
  if (!ok(db_conn_open_rest(pending))) return connect_failure(conn, conn->primary.hdbc, true);
  _DB_OdbcErrorRecord result;
  std::memset(&result, 0, sizeof result);
  S_db_init(conn, &result);
  return result;
}

int db_secondary_open(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (conn->secondary.hdbc != SQL_NULL_HDBC) return 0;
  if (conn->primary.hdbc == SQL_NULL_HDBC) return TZE_DBMS_ERROR;
  if (conn->login_refused) return login_refused_failure(conn);
  // A connection whose server went away opens no other: the session ends on the loss.
  if (db_conn_lost(conn->primary.hdbc)) {
    db_odbc_set_xerr(conn);
    return TZE_DBMS_CONNECTION_LOST;
  }
  SQLHDBC opened = SQL_NULL_HDBC;
  const std::string more = "-c lock_timeout=" + secondary_lock_timeout() + "s";
  if (!ok(db_conn_open_like(conn->primary.hdbc, more.c_str(), &opened))) {
    _DB_OdbcErrorRecord err = connect_failure(conn, opened, true);
    db_conn_free(opened);
    TZS_print_tzeerr(conn->errlog, 1, "The secondary database connection could not be opened: %U\n", err.message);
    const int code = db_connect_failure_code(&err, conn->errlog);
    if (code == TZE_INVALID_USER) {
      // The login authenticated when the primary opened and no longer does: trying it again would only add
      // refused logins on the server. The extended error says why, for the client's request of it.
      conn->login_refused = 1;
      return login_refused_failure(conn);
    }
    return code;
  }
  conn->secondary.hdbc = opened;
  if (conn->secondary_opened == nullptr) return 0;
  // What must hold before the secondary's first statement; should it fail, the secondary closes again and
  // the next use tries anew.
  int status = conn->secondary_opened(conn);
  if (status == 0) {
    conn->secondary_opened = nullptr;
    return 0;
  }
  TZS_print_tzeerr(conn->errlog, 1, "The secondary database connection could not be prepared (%d).\n", status);
  db_conn_free(conn->secondary.hdbc);
  conn->secondary.hdbc = SQL_NULL_HDBC;
  conn->current = conn->primary;
  return status;
}

int db_login_refused(const _DB_InstanceRecord* conn) { return conn != nullptr && conn->login_refused ? 1 : 0; }

int db_secondary_use(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (conn->secondary.hdbc == SQL_NULL_HDBC && conn->secondary_on_primary) {
    conn->current = conn->primary;
    return 0;
  }
  int status = db_secondary_open(conn);
  if (status != 0) return status;
  conn->current = conn->secondary;
  return 0;
}

int db_primary_free_for_own_commit(const _DB_InstanceRecord* conn) {
  return conn != nullptr && conn->secondary.hdbc == SQL_NULL_HDBC && !conn->secondary_on_primary &&
                 !conn->user_trans && conn->primary.hdbc != SQL_NULL_HDBC && conn->current.hdbc == conn->primary.hdbc &&
                 !db_conn_in_transaction(conn->primary.hdbc) && !db_conn_lost(conn->primary.hdbc)
             ? 1
             : 0;
}

const char* db_secondary_lock_wait_begin(void) {
  static const std::string wait = db_secondary_lock_wait_text();
  return wait.c_str();
}

int db_secondary_in_use(const _DB_InstanceRecord* conn) {
  return conn != nullptr && (conn->secondary.hdbc != SQL_NULL_HDBC || conn->secondary_on_primary) ? 1 : 0;
}

SQLHDBC db_secondary_hdbc(const _DB_InstanceRecord* conn) {
  if (conn == nullptr) return SQL_NULL_HDBC;
  return conn->secondary.hdbc == SQL_NULL_HDBC && conn->secondary_on_primary ? conn->primary.hdbc
                                                                             : conn->secondary.hdbc;
}

int db_default_database(char16_t* database, TZ_ERRLOG* errlog) {
  std::string name = env_or("TZE_DATABASE", "tze");
  u16 wide;
  pg_utf8_to_utf16(name, &wide);
  // PostgreSQL would cut a longer name to another database's: refuse it rather than connect elsewhere.
  if (name.size() > size_t(DB_NAME_MAX_BYTES) || wide.size() > size_t(DB_DATABASE_LEN - 1)) {
    TZS_print_tzeerr(errlog, 0, "db_connect (%d), The database name in TZE_DATABASE is longer than %d bytes.\n",
                     TZE_INVALID_DATABASE, std::min(DB_NAME_MAX_BYTES, DB_DATABASE_LEN - 1));
    database[0] = 0;
    return TZE_INVALID_DATABASE;
  }
  TZS_wstrncpy(database, wide.c_str(), DB_DATABASE_LEN - 1);
  database[DB_DATABASE_LEN - 1] = 0;
  return 0;
}

int db_os_authentication(void) {
  const char* v = std::getenv("TZE_DBOSAUTH");
  return v != nullptr && std::strcmp(v, "1") == 0 ? 1 : 0;
}

int db_connection_lost(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return 0;
  const SQLHDBC both[2] = {conn->primary.hdbc, conn->secondary.hdbc};
  const int lost = db_conn_probe(both, 2);
  // The probe read the answer to the last request's end (db_end_request) if it had come; a refused one is told
  // here, once (one still in flight, at a later probe).
  for (int i = 0; i < 2; ++i) {
    DB_PgDiag diag{};
    if (both[i] != nullptr && !db_conn_idle_end_pending(both[i]) && db_conn_idle_end_failed(both[i], &diag))
      TZS_print_tzeerr(conn->errlog, 0, "The end of the last request's transaction on the %s connection failed: %U\n",
                       i == 0 ? "primary" : "secondary", diag.message.c_str());
  }
  return lost;
}

void db_end_request(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->user_trans) return;
  // Extents still to be written belong to rows a commit point of their stream will store.
  int widened = 0;
  db_pending_extents(conn, &widened);
  // A request commits its own writes before it answers; the end only closes what reads left open. Test runs
  // check that with a ROLLBACK here: a write that waited for this end is lost, and its test fails.
  static const bool check = std::getenv("TZE_CHECK_REQUEST_COMMITS") != nullptr;
  int (*end)(SQLHDBC) = check ? db_conn_end_idle_rollback : db_conn_end_idle;
  if (widened == 0) end(conn->primary.hdbc);
  if (conn->secondary.hdbc != conn->primary.hdbc) end(conn->secondary.hdbc);
}


_DB_OdbcErrorRecord db_connect_kept(_DB_InstanceRecord* conn, const char16_t* user, char16_t* database,
                                    DB_KeptConnections* kept) {
  _DB_OdbcErrorRecord result;
  std::memset(&result, 0, sizeof result);
  result.code = resolve_database(conn, database);
  if (result.code != 0) return result;
  std::string want_db, want_user;
  pg_utf16_to_utf8(database, &want_db);
  pg_utf16_to_utf8(user != nullptr ? user : u"", &want_user);
  // Only the very login on the very database the connections were opened for may take them over.
  if (kept == nullptr || kept->primary == nullptr || want_db != kept->database || want_user != kept->user ||
      want_user.empty()) {
    result.code = TZE_DBMS_ERROR;
    return result;
  }
  SQLHDBC primary = SQL_NULL_HDBC;
  if (!ok(db_conn_adopt(kept->primary, &primary))) {
    kept->primary = nullptr;  // the object owns it now, and frees it
    db_conn_free(primary);
    result.code = TZE_DBMS_ERROR;
    return result;
  }
  kept->primary = nullptr;
  conn->current.hdbc = primary;
  conn->primary = conn->current;
  conn->secondary.hdbc = SQL_NULL_HDBC;
  if (kept->secondary != nullptr) {
    SQLHDBC secondary = SQL_NULL_HDBC;
    // A kept secondary that no longer serves is closed: the secondary opens again on its first use.
    if (ok(db_conn_adopt(kept->secondary, &secondary))) {
      conn->secondary.hdbc = secondary;
    } else {
      db_conn_free(secondary);
    }
    kept->secondary = nullptr;
  }
  return result;
}

void db_kept_close(DB_KeptConnections* kept) {
  if (kept == nullptr) return;
  db_conn_close_detached(kept->primary);
  db_conn_close_detached(kept->secondary);
  kept->primary = kept->secondary = nullptr;
}

void db_release_handles(_DB_InstanceRecord* conn) {
  db_pending_extents_drop(conn);  // a transaction that never committed widened nothing
  bool current_is_own = conn->current.hdbc != conn->primary.hdbc && conn->current.hdbc != conn->secondary.hdbc;
  if (current_is_own) release_pair(&conn->current);
  release_pair(&conn->primary);
  release_pair(&conn->secondary);
  conn->current = conn->primary;
}

// The layer's answers to the information items its capability checks ask (there is no driver to ask:
// these are what the layer itself provides).
int db_driver_info(SQLHDBC hdbc, SQLUSMALLINT item, void* buffer, SQLSMALLINT size, SQLSMALLINT* length) {
  if (hdbc == SQL_NULL_HDBC) return SQL_INVALID_HANDLE;
  auto put_u16 = [&](SQLUSMALLINT v) {
    if (buffer != nullptr && size >= 2) std::memcpy(buffer, &v, 2);
    if (length != nullptr) *length = 2;
    return SQL_SUCCESS;
  };
  auto put_u32 = [&](SQLUINTEGER v) {
    if (buffer != nullptr && size >= 4) std::memcpy(buffer, &v, 4);
    if (length != nullptr) *length = 4;
    return SQL_SUCCESS;
  };
  auto put_text = [&](const std::string& utf8) {
    u16 w;
    pg_utf8_to_utf16(utf8, &w);
    int units = size / 2;
    if (buffer != nullptr && units > 0) {
      auto* text = static_cast<char16_t*>(buffer);
      TZS_wstrncpy(text, w.c_str(), size_t(units - 1));
      text[units - 1] = 0;
    }
    if (length != nullptr) *length = SQLSMALLINT(w.size() * 2);
    return int(w.size()) < units ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
  };
  switch (item) {
    case 9: return put_u16(1);                      // API conformance: level 1
    case 15: return put_u16(1);                     // SQL conformance: core grammar
    case 16: return put_text(db_conn_database(hdbc));  // database name
    case 17: return put_text("PostgreSQL");         // DBMS name
    case 18: return put_text(db_conn_server_version(hdbc));
    case 46: return put_u16(2);                     // transactions: DML and DDL alike
    case 80: return put_u32(0);                     // positioned statements: none (set-based forms instead)
    default: return SQL_ERROR;
  }
}

int S_db_init(_DB_InstanceRecord* conn, _DB_OdbcErrorRecord* result) {
  (void)result;
  SQLHDBC hdbc = conn->current.hdbc;
  SQLUSMALLINT level = 0;
  if (!ok(SQLRETURN(db_driver_info(hdbc, 9, &level, sizeof level, nullptr))))
    TZS_print_tzeerr(conn->errlog, 0, "Driver does not have required level 1 ODBC API support.\n");
  if (!ok(SQLRETURN(db_driver_info(hdbc, 15, &level, sizeof level, nullptr))))
    TZS_print_tzeerr(conn->errlog, 0, "Driver does not have required core ODBC grammar support.\n");
  // No positioned-statement check: the layer runs positioned updates and deletes as set-based statements by
  // key, so it needs none, and a warning on every connect would report a fault that does not exist.
  // Character literals are quoted with ' on PostgreSQL.
  TZS_wstrncpy(conn->literal_prefix, u"'", 3);
  TZS_wstrncpy(conn->literal_suffix, u"'", 3);
  conn->driver_info_read = 1;
  return 0;
}

int S_data_type_exists(_DB_InstanceRecord* conn, SQLSMALLINT sql_type) {
  (void)conn;
  // The SQL types the layer binds, reads and describes (each has a named PostgreSQL type).
  switch (sql_type) {
    case SQL_CHAR: case SQL_NUMERIC: case SQL_DECIMAL: case SQL_INTEGER: case SQL_SMALLINT: case SQL_FLOAT:
    case SQL_REAL: case SQL_DOUBLE: case SQL_VARCHAR: case SQL_TYPE_DATE: case SQL_TYPE_TIME:
    case SQL_TYPE_TIMESTAMP: case SQL_LONGVARCHAR: case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY:
    case SQL_BIGINT: case SQL_BIT: case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR: case SQL_GUID:
      return 1;
    default:
      return 0;
  }
}

int S_DetectDatabaseCodePage(void) { return 0; }
}

std::string db_secondary_lock_wait_text() { return "SET LOCAL lock_timeout = '" + secondary_lock_timeout() + "s'"; }
