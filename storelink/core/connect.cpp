// connect.cpp: opening, preparing and closing the primary and the secondary CLI connection.
// The server is reached DSN-less through the PostgreSQL Unicode driver named in the connection string.
#include "core/connect.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cli_record.h"
#include "core/error_report.h"
#include "core/pg_diag.h"
#include "core/raw_statements.h"
#include "tze/tze_errors.h"

namespace {

using u16 = std::u16string;

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

u16 widen(const char* s) {
  u16 out;
  for (; s != nullptr && *s != 0; ++s) out += char16_t(static_cast<unsigned char>(*s));
  return out;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : fallback;
}

// A connection-string value; in braces, '}' doubled, when it holds a character that could end it (a password
// always), so ';' and '{' in a value cannot add keywords.
u16 braced(const char16_t* v, bool always = false) {
  bool needed = always;
  for (const char16_t* p = v; p != nullptr && *p != 0 && !needed; ++p)
    needed = *p == u';' || *p == u'{' || *p == u'}' || *p == u'=' || *p == u' ';
  if (!needed) return v != nullptr ? u16(v) : u16();
  u16 out = u"{";
  for (; v != nullptr && *v != 0; ++v) {
    out += *v;
    if (*v == u'}') out += u'}';
  }
  return out + u"}";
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

void copy_u16(char16_t* dst, int cap, const char16_t* src) {
  int i = 0;
  for (; i < cap - 1 && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
}

// Settings of the server and the driver: PGHOST (host or socket folder), PGPORT, PGSSLMODE and
// TZE_ODBC_DRIVER, the path of the PostgreSQL Unicode ODBC driver.
u16 connection_string(const char16_t* database, const char16_t* user, const char16_t* password, bool secondary) {
  u16 s = u"DRIVER=" + braced(widen(env_or("TZE_ODBC_DRIVER", "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so").c_str()).c_str());
  s += u";SERVER=" + braced(widen(env_or("PGHOST", "127.0.0.1").c_str()).c_str());
  s += u";PORT=" + widen(env_or("PGPORT", "5432").c_str());
  s += u";DATABASE=" + braced(database);
  s += u";UID=" + braced(user);
  s += u";PWD=" + braced(password, true);
  s += u";SSLmode=" + widen(env_or("PGSSLMODE", "prefer").c_str());
  s += u";Protocol=7.4-2;UseServerSidePrepare=1;";
  s += secondary ? u"UseDeclareFetch=0;" : u"UseDeclareFetch=1;Fetch=5000;";
  s += u"ByteaAsLongVarBinary=1;TextAsLongVarchar=1;MaxVarcharSize=32767;UnknownsAsLongVarchar=0;"
       u"BoolsAsChar=1;UpdatableCursors=0;LFConversion=0;pqopt={application_name=pelmar}";
  return s;
}

// The session statements that stand in for the lock-mode statement: quiet notices, our search path, and
// on the secondary a finite lock wait (its waits on the primary's locks are invisible to the deadlock
// detector). Committed at once so a later rollback cannot undo them.
SQLRETURN session_setup(SQLHDBC hdbc, bool secondary) {
  std::string timeout = env_or("TZE_SECONDARY_LOCK_TIMEOUT", "60");
  for (char c : timeout)
    if (c < '0' || c > '9') timeout = "60";
  u16 stmts[] = {u"SET client_min_messages = warning", u"SET search_path = \"$user\", public, tze",
                 secondary ? u"SET lock_timeout = '" + widen(timeout.c_str()) + u"s'" : u16()};
  SQLRETURN rc = SQL_SUCCESS;
  for (const u16& sql : stmts) {
    if (sql.empty()) continue;
    SQLHSTMT st = SQL_NULL_HSTMT;
    rc = SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &st);
    if (!ok(rc)) return rc;
    rc = SQLExecDirectW(st, (SQLWCHAR*)sql.c_str(), SQL_NTS);
    SQLRETURN drop = SQLFreeHandle(SQL_HANDLE_STMT, st);
    if (!ok(rc)) return rc;
    rc = drop;
  }
  SQLRETURN commit = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  return ok(commit) ? rc : commit;
}

bool allocate_pair(_DB_InstanceRecord* conn, _DB_HandlePair* pair, const char* env_msg) {
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &pair->henv))) {
    pair->henv = SQL_NULL_HENV;
    TZS_print_tzeerr(conn->errlog, 0, env_msg, conn->database_name);
    return false;
  }
  SQLSetEnvAttr(pair->henv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, pair->henv, &pair->hdbc))) {
    pair->hdbc = SQL_NULL_HDBC;
    TZS_print_tzeerr(conn->errlog, 0, "db_connect (%U), Error allocating connection\n", conn->database_name);
    return false;
  }
  if (!ok(SQLSetConnectAttrW(pair->hdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)))
    TZS_print_tzeerr(conn->errlog, 0, "db_connect (%U), Error setting SQL_AUTOCOMMIT option\n", conn->database_name);
  return true;
}

_DB_OdbcErrorRecord connect_failure(_DB_InstanceRecord* conn, SQLHDBC failed, bool connect_step) {
  _DB_OdbcErrorRecord err;
  std::memset(&err, 0, sizeof err);
  if (failed != SQL_NULL_HDBC)
    db_pg_read_diag(SQL_HANDLE_DBC, failed, SQL_NULL_HDBC, nullptr, connect_step ? 1 : 0, err.sqlstate,
                    &err.native_code, err.message, DB_ODBC_MESSAGE_LEN, err.original_sqlstate);
  dberr(conn, err);
  err.code = TZE_DBMS_ERROR;
  return err;
}

void release_pair(_DB_HandlePair* pair) {
  if (pair->hdbc != SQL_NULL_HDBC) {
    SQLDisconnect(pair->hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, pair->hdbc);
  }
  if (pair->henv != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, pair->henv);
  pair->hdbc = SQL_NULL_HDBC;
  pair->henv = SQL_NULL_HENV;
}

}  // namespace

extern "C" {

_DB_OdbcErrorRecord db_connect(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* password,
                               char16_t* database) {
  _DB_OdbcErrorRecord result;
  std::memset(&result, 0, sizeof result);
  if (database == nullptr) {
    result.code = TZE_INVALID_DATABASE;
    return result;
  }
  if (database[0] == 0) {
    copy_u16(database, DB_DATABASE_LEN, widen(env_or("TZE_DATABASE", "tze").c_str()).c_str());
  } else if (ieq(database, u"null=database")) {
    copy_u16(database, DB_DATABASE_LEN, conn->database_name);
  } else if (ieq(database, conn->database_name)) {
    // Database names compare without regard to case; PostgreSQL's do not, so use the connection's spelling.
    copy_u16(database, DB_DATABASE_LEN, conn->database_name);
  } else {
    result.code = TZE_INVALID_DATABASE;
    return result;
  }
  if ((user == nullptr || user[0] == 0) && conn->brokered) {
    TZS_print_tzeerr(conn->errlog, 0,
                     "db_connect (%d), Operating system authentication not supported for hubctl brokered "
                     "connections.\n",
                     TZE_INVALID_USER);
    result.code = TZE_INVALID_USER;
    return result;
  }

  if (!allocate_pair(conn, &conn->current, "db_connect (%U), Error allocating environment\n"))
    return connect_failure(conn, conn->current.hdbc, false);
  conn->primary = conn->current;
  if (!allocate_pair(conn, &conn->secondary, "db_connect (%U), Error allocating environment2\n"))
    return connect_failure(conn, conn->secondary.hdbc, false);

  const char16_t* no_text = u"";
  for (int which = 0; which < 2; ++which) {
    SQLHDBC hdbc = which == 0 ? conn->current.hdbc : conn->secondary.hdbc;
    u16 cs = connection_string(database, user != nullptr ? user : no_text, password != nullptr ? password : no_text,
                               which == 1);
    SQLRETURN rc = SQLDriverConnectW(hdbc, nullptr, (SQLWCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                     SQL_DRIVER_NOPROMPT);
    std::fill(cs.begin(), cs.end(), u'\0');  // the string held the password
    if (!ok(rc)) return connect_failure(conn, hdbc, true);
    rc = session_setup(hdbc, which == 1);
    if (!ok(rc)) return connect_failure(conn, hdbc, false);
    result.code = rc;
  }
  S_db_init(conn, &result);
  return result;
}

_DB_OdbcErrorRecord db_connect2(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* password,
                                char16_t* database) {
  conn->current = conn->secondary;
  _DB_OdbcErrorRecord r = db_connect(conn, user, password, database);
  conn->current = conn->primary;
  return r;
}

_DB_OdbcErrorRecord db_disconnect(_DB_InstanceRecord* conn) {
  _DB_OdbcErrorRecord result;
  std::memset(&result, 0, sizeof result);
  bool commit_failed = false;
  // A failed commit still ends the transaction and closes the connection: leaving it open would keep
  // its locks and report the close as a success.
  auto close_pair = [&](_DB_HandlePair* pair, bool secondary) {
    if (pair->hdbc == SQL_NULL_HDBC) return true;
    int status = secondary ? db_commit_ddlsql2(conn) : db_commit_ddlsql(conn);
    if (status != 0) {
      commit_failed = true;
      SQLEndTran(SQL_HANDLE_DBC, pair->hdbc, SQL_ROLLBACK);
    }
    SQLRETURN rc = SQLDisconnect(pair->hdbc);
    if (!ok(rc) && !commit_failed) {
      if (secondary) conn->current = conn->secondary;
      result = odbc_error(conn, nullptr, rc);
      conn->current = conn->primary;
      dberr(conn, result);
      result.code = TZE_DBMS_ERROR;
    }
    SQLFreeHandle(SQL_HANDLE_DBC, pair->hdbc);
    SQLFreeHandle(SQL_HANDLE_ENV, pair->henv);
    pair->hdbc = SQL_NULL_HDBC;
    pair->henv = SQL_NULL_HENV;
    return ok(rc);
  };
  close_pair(&conn->primary, false);
  close_pair(&conn->secondary, true);
  conn->current = conn->primary;
  if (commit_failed) result.code = TZE_DBMS_ERROR;
  return result;
}

void db_release_handles(_DB_InstanceRecord* conn) {
  bool current_is_own = conn->current.hdbc != conn->primary.hdbc && conn->current.hdbc != conn->secondary.hdbc;
  if (current_is_own) release_pair(&conn->current);
  release_pair(&conn->primary);
  release_pair(&conn->secondary);
  conn->current = conn->primary;
}

int S_db_init(_DB_InstanceRecord* conn, _DB_OdbcErrorRecord* result) {
  SQLHDBC hdbc = conn->current.hdbc;
  SQLUSMALLINT level = 0;
  if (!ok(SQLGetInfoW(hdbc, SQL_ODBC_API_CONFORMANCE, &level, sizeof level, nullptr)))
    TZS_print_tzeerr(conn->errlog, 0, "Driver does not have required level 1 ODBC API support.\n");
  SQLUSMALLINT supported = 0;
  if (!ok(SQLGetFunctions(hdbc, SQL_API_SQLDATASOURCES, &supported)) || !supported)
    TZS_print_tzeerr(conn->errlog, 0, "Driver does not have required level 2 ODBC API function SQLDataSources.\n");
  if (!ok(SQLGetInfoW(hdbc, SQL_ODBC_SQL_CONFORMANCE, &level, sizeof level, nullptr)))
    TZS_print_tzeerr(conn->errlog, 0, "Driver does not have required core ODBC grammar support.\n");
  SQLUINTEGER positioned = 0;
  if (!ok(SQLGetInfoW(hdbc, SQL_POSITIONED_STATEMENTS, &positioned, sizeof positioned, nullptr)) ||
      !(positioned & SQL_PS_POSITIONED_UPDATE) || !(positioned & SQL_PS_SELECT_FOR_UPDATE))
    TZS_print_tzeerr(conn->errlog, 0, "Driver does not have required positioned statement ODBC support.\n");

  SQLHSTMT st = SQL_NULL_HSTMT;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &st);
  SQLLEN ind4 = 0, ind5 = 0;
  if (ok(rc)) rc = SQLGetTypeInfoW(st, SQL_VARCHAR);
  if (ok(rc)) rc = SQLBindCol(st, 4, SQL_C_WCHAR, conn->literal_prefix, 6, &ind4);
  if (ok(rc)) rc = SQLBindCol(st, 5, SQL_C_WCHAR, conn->literal_suffix, 6, &ind5);
  if (ok(rc)) {
    rc = SQLFetch(st);
    if (!ok(rc)) TZS_print_tzeerr(conn->errlog, 0, "Error in determining driver's literal prefix and suffix\n");
  }
  if (!ok(rc)) {
    SQLRETURN code = rc;
    *result = odbc_error(conn, &st, code);
    db_close_cursor(&st);
    TZS_print_tzeerr(conn->errlog, 0, "DB_init error %ld\n", long(code));
    dberr(conn, *result);
    return TZE_DBMS_ERROR;
  }
  if (ind4 == SQL_NULL_DATA) conn->literal_prefix[0] = 0;
  if (ind5 == SQL_NULL_DATA) conn->literal_suffix[0] = 0;
  db_close_cursor(&st);
  SQLUINTEGER txn = 0;
  rc = SQLGetInfoW(hdbc, SQL_TXN_CAPABLE, &txn, sizeof txn, nullptr);
  conn->driver_info_read = 1;
  return ok(rc) ? 0 : rc;
}

int S_data_type_exists(_DB_InstanceRecord* conn, SQLSMALLINT sql_type) {
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (db_open_cursor(conn, &st) != 0) return 0;
  char name[128] = {0};
  SQLLEN ind = 0;
  int exists = 0;
  if (ok(SQLGetTypeInfoW(st, sql_type)) && ok(SQLBindCol(st, 1, SQL_C_CHAR, name, sizeof name, &ind)) &&
      ok(SQLFetch(st)))
    exists = ind > 0 && name[0] != 0;
  db_close_cursor(&st);
  return exists;
}

int S_DetectDatabaseCodePage(void) { return 0; }

int db_connect_failure_code(const _DB_OdbcErrorRecord* r, TZ_ERRLOG* errlog) {
  auto is = [&](const char* state) { return db_sqlstate_is(r->sqlstate, state) != 0; };
  if (is("28000")) return TZE_INVALID_USER;
  if (is("IM002") || is("08001")) return TZE_DSN_NOT_FOUND;
  if (r->code == TZE_INVALID_DATABASE) return TZE_INVALID_DATABASE;
  if (r->code == TZE_INVALID_USER) return TZE_INVALID_USER;
  switch (r->native_code) {
    case -951: case -952: case -387: case -11302: return TZE_INVALID_USER;
    default: break;
  }
  TZS_print_tzeerr(errlog, 0, "DB_open_instance() db_connect error: %d\n", r->code);
  return TZE_DBMS_ERROR;
}
}
