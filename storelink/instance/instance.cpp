// instance.cpp: the connection record's open (database choice, the primary connection, user, server identity,
// constants; the administrator's open also the PostGIS check) and its close. The session and the
// administration entry points start here.
#include "instance/instance.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "catalog/access_permissions.h"
#include "core/db_stream.h"
#include "core/cli_record.h"
#include "core/connect.h"
#include "catalog/keyset_tables.h"
#include "core/xml_column_cache.h"
#include "catalog/layer_loader.h"
#include "catalog/metadata.h"
#include "core/cursor_cache.h"
#include "core/describe_cache.h"
#include "core/error_report.h"
#include "core/layer_cache.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "core/raster_column_cache.h"
#include "core/raw_statements.h"
#include "core/session_trace.h"
#include "core/sql_string.h"
#include "core/startup_read.h"
#include "core/statement.h"
#include "core/stmt_api.h"
#include "features/logfile_interface.h"
#include "instance/instance_checks.h"
#include "raster/raster_columns.h"
#include "schema/dbtune.h"
#include "schema/layer_locks.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registry.h"
#include "versions/versions.h"

extern "C" {
char16_t DEFAULT_DATABASE_NAME_W[DB_CONSTANT_LEN];
char16_t PUBLIC_W[DB_CONSTANT_LEN];
char16_t TZE_W[DB_CONSTANT_LEN];
char16_t ADMIN_USER_W[DB_CONSTANT_LEN];
char16_t ADMIN_DB_W[DB_CONSTANT_LEN];
char16_t TZE_STATE_ID_W[DB_CONSTANT_LEN];
char16_t TZE_DELETED_AT_W[DB_CONSTANT_LEN];
char16_t TZE_DELETES_ROW_ID_W[DB_CONSTANT_LEN];
char16_t TZE_OBJECTID_COL_W[DB_CONSTANT_LEN];
char16_t TZE_XML_ID_W[DB_CONSTANT_LEN];
char16_t DB_DEFAULT_VERSION_W[DB_CONSTANT_LEN];
char16_t TZE_PDQ_TZE_ADDS_ROW_ID_W[DB_CONSTANT_LEN];
char16_t TZE_PDQ_COUNT_ROW_ID_W[DB_CONSTANT_LEN];
char16_t TZE_PDQ_MIN_TZE_STATE_ID_W[DB_CONSTANT_LEN];
char16_t TZE_PDQ_MAX_TZE_STATE_ID_W[DB_CONSTANT_LEN];
char16_t TZE_PDQ_TZE_DELETES_ROW_ID_W[DB_CONSTANT_LEN];
char16_t TZE_PDQ_MIN_DELETED_AT_W[DB_CONSTANT_LEN];
char16_t TZE_PDQ_MAX_DELETED_AT_W[DB_CONSTANT_LEN];
char16_t TZE_PDQ_TZE_ROW_ID_W[DB_CONSTANT_LEN];
char16_t TZE_PDQ_MIN_FROM_DATE_W[DB_CONSTANT_LEN];
char16_t TZE_PDQ_MAX_TO_DATE_W[DB_CONSTANT_LEN];
}

namespace {

// Chooses the database of the open. -162 for a session asking for another database than the
// administration one (TZE_DATABASE, else "tze"), or for an administration name that is too long;
// otherwise 0 with `chosen` filled.
int choose_database(const _DB_InstanceRecord* conn, const char16_t* requested, char16_t* chosen) {
  char16_t admin[DB_DATABASE_LEN];
  int status = db_default_database(admin, conn->errlog);
  if (status != 0) return status;
  const char* kds = std::getenv("KDS_TZE");
  if (conn->callbacks.server != nullptr && kds == nullptr) {
    // A session names its database before the first ';'.
    size_t n = 0;
    while (requested != nullptr && requested[n] != 0 && requested[n] != u';') ++n;
    if (n > size_t(DB_DATABASE_LEN - 1)) return TZE_INVALID_DATABASE;
    char16_t cut[DB_DATABASE_LEN] = {0};
    TZS_wstrncpy(cut, requested, n);
    if (cut[0] != 0 && TZS_wa_strcasecmp(cut, "null=database") != 0 && TZS_wstrcasecmp(cut, admin) != 0)
      return TZE_INVALID_DATABASE;
    TZS_wstrcpy(chosen, admin);
    return 0;
  }
  if (requested == nullptr || requested[0] == 0 || TZS_wa_strcasecmp(requested, "null=database") == 0) {
    TZS_wstrcpy(chosen, admin);
    return 0;
  }
  if (TZS_wstrlen(requested) >= size_t(DB_DATABASE_LEN)) return TZE_INVALID_DATABASE;
  TZS_wstrcpy(chosen, requested);
  return 0;
}

// The server's identity: database and DBMS name, version text and number, as the server reported them when
// the connection opened (no round trip).
int read_identity(_DB_InstanceRecord* conn) {
  SQLHDBC hdbc = conn->current.hdbc;
  SQLSMALLINT len = 0;
  if (db_driver_info(hdbc, 16, conn->dbms_database_name, SQLSMALLINT(sizeof conn->dbms_database_name), &len) < 0 ||
      db_driver_info(hdbc, 17, conn->dbms_name, SQLSMALLINT(sizeof conn->dbms_name), &len) < 0 ||
      db_driver_info(hdbc, 18, conn->dbms_version, SQLSMALLINT(sizeof conn->dbms_version), &len) < 0) {
    dberr(conn, odbc_error(conn, nullptr, SQL_ERROR));
    return TZE_DBMS_ERROR;
  }
  // server_version_num is major * 10000 + minor from release 10 on; older releases use three parts.
  long n = db_conn_server_version_num(hdbc);
  if (n >= 100000) {
    conn->dbms_major = int(n / 10000);
    conn->dbms_minor = int(n % 10000);
    conn->dbms_build = 0;
  } else {
    conn->dbms_major = int(n / 10000);
    conn->dbms_minor = int(n / 100 % 100);
    conn->dbms_build = int(n % 100);
  }
  return 0;
}

}  // namespace

extern "C" {

int S_parse_trace_level(const char* value) {
  if (value == nullptr) return 1;
  char* end = nullptr;
  long v = std::strtol(value, &end, 10);
  if (end == value || v < 0) return 1;
  return v > 2 ? 2 : int(v);
}

int S_check_session_trace(_DB_InstanceRecord** conn) {
  const char* value = std::getenv("TZESERVERTRACE");
  if (value == nullptr) return 0;
  return db_session_trace_init(conn, S_parse_trace_level(value));
}

int S_check_disable_logcursor(_DB_InstanceRecord** conn) {
  (*conn)->log_cursor_off = std::getenv("TZEDISLOGCUR") != nullptr ? 1 : 0;
  return 0;
}

void S_fill_instance_constants(void) {
  struct Row {
    char16_t* target;
    const char16_t* text;
  };
  static const Row rows[] = {
      {DEFAULT_DATABASE_NAME_W, u"tze"},
      {PUBLIC_W, u"PUBLIC"},
      {TZE_W, u"tze"},
      {ADMIN_USER_W, u"tze"},
      {ADMIN_DB_W, u"db2gse"},
      {TZE_STATE_ID_W, u"TZE_STATE_ID"},
      {TZE_DELETED_AT_W, u"DELETED_AT"},
      {TZE_DELETES_ROW_ID_W, u"TZE_DELETES_ROW_ID"},
      {TZE_OBJECTID_COL_W, u"OBJECTID"},
      {TZE_XML_ID_W, u"tze_xml_id"},
      {DB_DEFAULT_VERSION_W, u"DEFAULT"},
      {TZE_PDQ_TZE_ADDS_ROW_ID_W, u"TZE_ADDS_ROW_ID"},
      {TZE_PDQ_COUNT_ROW_ID_W, u"COUNT_ROW_ID"},
      {TZE_PDQ_MIN_TZE_STATE_ID_W, u"MIN_TZE_STATE_ID"},
      {TZE_PDQ_MAX_TZE_STATE_ID_W, u"MAX_TZE_STATE_ID"},
      {TZE_PDQ_TZE_DELETES_ROW_ID_W, u"TZE_DELETES_ROW_ID"},
      {TZE_PDQ_MIN_DELETED_AT_W, u"MIN_DELETED_AT"},
      {TZE_PDQ_MAX_DELETED_AT_W, u"MAX_DELETED_AT"},
      {TZE_PDQ_TZE_ROW_ID_W, u"TZE_ROW_ID"},
      {TZE_PDQ_MIN_FROM_DATE_W, u"MIN_FROM_DATE"},
      {TZE_PDQ_MAX_TO_DATE_W, u"MAX_TO_DATE"},
  };
  // Filled once per process: every open asks for them, and sessions of a direct-connect process open at once.
  static std::once_flag filled;
  std::call_once(filled, [] {
    for (const Row& r : rows) {
      TZS_wstrncpy(r.target, r.text, DB_CONSTANT_LEN - 1);
      r.target[DB_CONSTANT_LEN - 1] = 0;
    }
  });
}

namespace {

// The open's read of the connection's user, which commits the open's transaction in the same round trip. A
// session's connection reads with it, in the same call, what its start-up reads next (startup_read.h).
int read_user(_DB_InstanceRecord* conn) {
  if (conn->callbacks.server != nullptr) {
    std::u16string user;
    if (db_startup_read(conn, &user) == 0) {
      db_instance_keep_real_user(conn, user.c_str(), conn->current_user);
      return 0;
    }
  }
  db::Statement st(conn);
  st.ends_transaction().prepare(u"SELECT current_user::varchar(63)");
  int status = st.fetch_one();
  if (status != 0) return status == TZE_FINISHED ? TZE_DBMS_ERROR : status;
  // As DB_instance_get_real_user would keep it; its result is not looked at.
  db_instance_keep_real_user(conn, st.text(1).c_str(), conn->current_user);
  return 0;
}

}  // namespace

int S_check_spatial_exist(_DB_InstanceRecord* conn) {
  int count = 0;
  {
    db::Statement st(conn);
    st.prepare(u"SELECT count(*)::int FROM pg_catalog.pg_extension "
               u"WHERE extname = 'postgis' AND split_part(extversion, '.', 1)::int >= 3");
    int status = st.fetch_one();
    if (status != 0) return status == TZE_FINISHED ? TZE_DBMS_ERROR : status;
    count = st.int32(1);
  }
  if (count != 0) return 0;
  TZS_print_tzeerr(conn->errlog, 0,
                   "The spatial extension PostGIS (release 3 or later) must be installed in the database.\n");
  return TZE_NO_SPATIAL_EXTENSION;
}

namespace {

// A connect that failed: its layer code, with the server's words kept as the connection's extended error, so that
// the client of a refused login learns why as the server said it.
int connect_failed(_DB_InstanceRecord* conn, const _DB_OdbcErrorRecord* r, TZ_ERRLOG* errlog) {
  const int code = db_connect_failure_code(r, errlog);
  db_xerr_from_record(&conn->xerr, r);
  conn->xerr.code = code;
  return code;
}

// Why connections kept from the last client (a warm session's) do not serve the next one as a new connection would,
// given the open's first reads on them (`status`) and the settings' digest taken when they were opened; null when
// they serve. A backend applies the login's and database's settings at its start only, and the server judges
// pg_hba.conf and the connection limits only when a connection starts.
const char* kept_unfit(_DB_InstanceRecord* conn, int status, const std::string& kept_settings) {
  if (status != 0) return "the first read on them failed";
  const int admitted = db_startup_admitted(conn);
  if (admitted < 0) return "the instance's routines do not tell whether they would be admitted now";
  if (admitted == 0)
    return "the server's configuration was loaded after they started, or a connection limit is reached";
  const std::string now = db_startup_settings(conn);
  if (now.empty() || now != kept_settings) return "the settings of the login or the database changed";
  return nullptr;
}

int open_instance(const char16_t* database, const char16_t* user, const char16_t* password,
                  const SV_CallbackRecord* callbacks, int direct_connect, DB_KeptConnections* kept,
                  _DB_InstanceRecord** out, TZ_ERRLOG* errlog) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  auto* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  *out = conn;
  if (conn == nullptr) return TZE_OUT_OF_SVMEM;

  if (callbacks != nullptr) conn->callbacks = *callbacks;
  conn->errlog = errlog;
  conn->dbms_clock_offset = INT_MAX;
  TZS_wstrcpy(conn->constraint_owner, u"tze");
  if (conn->callbacks.locale != nullptr) {
    std::strncpy(conn->icu_locale, conn->callbacks.locale, sizeof conn->icu_locale - 1);
  }
  conn->brokered = direct_connect == 0 ? 1 : 0;

  char16_t chosen[DB_DATABASE_LEN] = {0};
  int status = choose_database(conn, database, chosen);
  if (status != 0) return status;
  TZS_wstrcpy(conn->database_name, chosen);
  // The server cuts a longer login name to 63 bytes, which could log in as another role: refuse it.
  if (user != nullptr && db_name_utf8_bytes(user) > DB_NAME_MAX_BYTES) {
    TZS_print_tzeerr(errlog, 0, "DB_instance_open: the user name is longer than %d bytes.\n", DB_NAME_MAX_BYTES);
    return TZE_INVALID_USER;
  }

  DB_PgPendingOpen* pending = nullptr;
  _DB_OdbcErrorRecord r{};
  r.code = TZE_DBMS_ERROR;
  bool on_kept = false;
  std::string kept_settings;
  if (kept != nullptr && kept->primary != nullptr) {
    kept_settings.assign(kept->settings, strnlen(kept->settings, sizeof kept->settings));
    r = db_connect_kept(conn, user, chosen, kept);
    on_kept = r.code == 0;
    if (!on_kept) {
      TZS_print_tzeerr(errlog, 1, "The kept connections do not serve this client (%d): connecting anew.\n", r.code);
      TZS_wstrcpy(chosen, conn->database_name);
    }
  }
  db_kept_close(kept);
  if (r.code != 0) r = db_connect_start(conn, user, password, chosen, &pending);
  if (r.code != 0 && r.code != 1) return connect_failed(conn, &r, errlog);
  // The secondary opens on its first use (core/connect.h).
  status = read_identity(conn);
  if (status == 0) status = read_user(conn);
  if (on_kept) {
    const char* why = kept_unfit(conn, status, kept_settings);
    if (why != nullptr) {
      // Closed first, so that the server counts the new connection as it would a new session's, and judges it by
      // its rules as they stand now.
      TZS_print_tzeerr(errlog, 1, "The kept connections do not serve this client (%s): connecting anew.\n", why);
      db_release_handles(conn);
      db_startup_read_free(conn);
      db_clear_xerr(&conn->xerr);
      TZS_wstrcpy(chosen, conn->database_name);
      r = db_connect_start(conn, user, password, chosen, &pending);
      if (r.code != 0 && r.code != 1) return connect_failed(conn, &r, errlog);
      status = read_identity(conn);
      if (status == 0) status = read_user(conn);
    }
  }
  r = db_connect_finish(conn, pending);
  if (r.code != 0 && r.code != 1) return connect_failed(conn, &r, errlog);
  TZS_wstrcpy(conn->database_name, chosen);
  conn->ready = conn->driver_info_read;
  if (status != 0) return status;
  // The reads committed their transaction; end it here should that not have happened, so the caller starts
  // clean.
  db_commit_ddlsql(conn);

  status = S_check_session_trace(&conn);
  if (status != 0) return status;
  S_check_disable_logcursor(&conn);
  status = db_cache_init(conn);
  if (status != 0) return status;
  conn->describe_cache.conn = conn;
  conn->describe_cache.owner = conn->current_user;
  status = db_describe_cache_init(&conn->describe_cache);
  if (status != 0) return status;
  S_fill_instance_constants();
  TZS_print_tzeerr(errlog, 0, "Instance initialized for %U . . .\n", user != nullptr ? user : u"");
  return 0;
}

}  // namespace

int DB_instance_open(int /*instance*/, int /*listener_param*/, const char16_t* database, const char16_t* user,
                     const char16_t* password, const SV_CallbackRecord* callbacks, int direct_connect,
                     _DB_InstanceRecord** out, TZ_ERRLOG* errlog) {
  return open_instance(database, user, password, callbacks, direct_connect, nullptr, out, errlog);
}

int DB_instance_open_kept(const char16_t* database, const char16_t* user, const char16_t* password,
                          const SV_CallbackRecord* callbacks, DB_KeptConnections* kept, _DB_InstanceRecord** out,
                          TZ_ERRLOG* errlog) {
  return open_instance(database, user, password, callbacks, 0, kept, out, errlog);
}

int DB_instance_open_as_dba(int instance, int /*unused1*/, const char16_t* /*unused2*/, const char16_t* password,
                            const SV_CallbackRecord* callbacks, _DB_InstanceRecord** out, TZ_ERRLOG* errlog) {
  char16_t admin[DB_DATABASE_LEN];
  int status = db_default_database(admin, errlog);
  if (status != 0) {
    if (out != nullptr) *out = nullptr;
    return status;
  }
  TZS_wstrcpy(TZE_W, u"tze");
  TZS_wstrcpy(ADMIN_USER_W, u"tze");
  status = DB_instance_open(instance, 0, admin, u"tze", password, callbacks, 0, out, errlog);
  if (status == TZE_INVALID_USER) return TZE_INVALID_ADMIN_PASSWORD;
  if (status != 0) return status;
  // The password itself is not kept: the administrator check verifies it against the server again.
  (*out)->admin_flag = 1;
  status = S_check_spatial_exist(*out);
  db_commit_ddlsql(*out);  // the check's read leaves no transaction open
  return status;
}

namespace {

// DB_instance_close's work; with `kept`, the server connections are kept (db_disconnect_keeping) rather than
// closed. The keeping's code, 0 without it.
int close_instance(_DB_InstanceRecord* conn, DB_KeptConnections* kept) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // What the connection's subsystems hold goes first, while the connection still works.
  if (conn->logfile_state != nullptr) DB_log_end(conn);
  db_registry_release(conn);
  db_versions_release(conn);
  db_lock_calls_release(conn);
  db_get_access_info_clear(conn);
  // The caches' statistics are written only for a traced connection: a closer asks for them by its trace.
  const int report = conn->trace != nullptr ? 1 : 0;
  db_cache_free(conn, report);
  db_dbtune_release_caches(conn);
  db_layer_loader_release(conn);
  db_metadata_release(conn);
  db_keyset_release(conn);
  db_xml_cache_free(conn);
  db_free_layers_cache(conn);
  db_rastercolumn_cache_free(conn);
  db_raster_release(conn);
  db_free_stream_building(conn);  // the state-select parameter entries and lineage filters of versioned reads
  db_free_string_pools(conn);
  if (conn->trace != nullptr) S_set_session_trace_info(conn);
  db_describe_cache_free(&conn->describe_cache, conn->errlog, report);
  if (conn->trace != nullptr) {
    if (conn->ready) db_session_trace_insert(conn, &conn->trace);
    db_session_trace_free(conn);
  }
  db_free_SQLstring_pool(conn);
  const std::string settings = db_startup_settings(conn);
  db_startup_read_free(conn);
  int status = 0;
  if (kept != nullptr) {
    status = conn->ready ? db_disconnect_keeping(conn, kept) : TZE_DBMS_ERROR;
    if (status == 0) std::snprintf(kept->settings, sizeof kept->settings, "%s", settings.c_str());
  } else if (conn->ready) {
    db_disconnect(conn);
  }
  db_release_handles(conn);
  std::free(conn);
  return status;
}

}  // namespace

void DB_instance_close(_DB_InstanceRecord* conn) { close_instance(conn, nullptr); }

int DB_instance_close_keeping(_DB_InstanceRecord* conn, DB_KeptConnections* kept) {
  std::memset(kept, 0, sizeof *kept);
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return close_instance(conn, kept);
}
}
