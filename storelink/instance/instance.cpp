// instance.cpp: the connection record's open (database choice, both connections, user, server identity,
// PostGIS check, constants) and its close. The session and the administration entry points start here.
#include "instance/instance.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cli_record.h"
#include "core/connect.h"
#include "core/error_report.h"
#include "core/name_compare.h"
#include "core/raw_statements.h"
#include "core/session_trace.h"
#include "core/sql_string.h"
#include "core/stmt_api.h"
#include "features/logfile_interface.h"
#include "instance/instance_checks.h"
#include "schema/dbtune.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registry.h"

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

void copy_ascii(char16_t* dst, int cap, const char* src) {
  int i = 0;
  for (; i < cap - 1 && src[i] != 0; ++i) dst[i] = char16_t(static_cast<unsigned char>(src[i]));
  dst[i] = 0;
}

void copy_u16(char16_t* dst, int cap, const char16_t* src) {
  int i = 0;
  for (; src != nullptr && i < cap - 1 && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
}

// The administration database of this installation: TZE_DATABASE, else "tze".
void admin_database(char16_t* out) {
  const char* env = std::getenv("TZE_DATABASE");
  char16_t buf[DB_DATABASE_LEN];
  if (env == nullptr || *env == 0 || TZS_utf8_to_wstr(buf, DB_DATABASE_LEN, env) != 0) {
    copy_ascii(out, DB_DATABASE_LEN, "tze");
    return;
  }
  copy_u16(out, DB_DATABASE_LEN, buf);
}

// Chooses the database of the open. -162 for a session asking for another database than the
// administration one; otherwise 0 with `chosen` filled.
int choose_database(const _DB_InstanceRecord* conn, const char16_t* requested, char16_t* chosen) {
  char16_t admin[DB_DATABASE_LEN];
  admin_database(admin);
  const char* kds = std::getenv("KDS_TZE");
  if (conn->callbacks.server != nullptr && kds == nullptr) {
    char16_t cut[DB_DATABASE_LEN] = {0};
    int i = 0;
    for (; requested != nullptr && requested[i] != 0 && requested[i] != u';' && i < DB_DATABASE_LEN - 1; ++i)
      cut[i] = requested[i];
    if (requested != nullptr && requested[i] != 0 && requested[i] != u';') return TZE_INVALID_DATABASE;
    if (cut[0] != 0 && TZS_wa_strcasecmp(cut, "null=database") != 0 && TZS_wstrcasecmp(cut, admin) != 0)
      return TZE_INVALID_DATABASE;
    copy_u16(chosen, DB_DATABASE_LEN, admin);
    return 0;
  }
  if (requested == nullptr || requested[0] == 0 || TZS_wa_strcasecmp(requested, "null=database") == 0) {
    copy_u16(chosen, DB_DATABASE_LEN, admin);
    return 0;
  }
  if (TZS_wstrlen(requested) >= size_t(DB_DATABASE_LEN)) return TZE_INVALID_DATABASE;
  copy_u16(chosen, DB_DATABASE_LEN, requested);
  return 0;
}

// One row of text columns from a query on the current connection. 0 or the statement's code, with
// the diagnostics in the extended error.
int query_texts(_DB_InstanceRecord* conn, const char16_t* sql, char16_t* a, int a_units, char16_t* b,
                int b_units) {
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  SQLLEN ia = 0, ib = 0;
  int status = db_cli_prepare_stmt(&rec, sql);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_WCHAR, a, a_units, &ia);
  if (status == 0 && b != nullptr) status = db_cli_define_by_pos(&rec, SQL_C_WCHAR, b, b_units, &ib);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  if (status == 0) status = db_cli_fetch(&rec);
  if (status != 0) {
    db_cli_set_xerr(conn, &rec);
    if (status == -4 || status == 100) status = TZE_DBMS_ERROR;
  }
  db_cli_free(&rec);
  return status;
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
    const char* text;
  };
  static const Row rows[] = {
      {DEFAULT_DATABASE_NAME_W, "tze"},
      {PUBLIC_W, "PUBLIC"},
      {TZE_W, "tze"},
      {ADMIN_USER_W, "tze"},
      {ADMIN_DB_W, "db2gse"},
      {TZE_STATE_ID_W, "TZE_STATE_ID"},
      {TZE_DELETED_AT_W, "DELETED_AT"},
      {TZE_DELETES_ROW_ID_W, "TZE_DELETES_ROW_ID"},
      {TZE_OBJECTID_COL_W, "OBJECTID"},
      {TZE_XML_ID_W, "tze_xml_id"},
      {DB_DEFAULT_VERSION_W, "DEFAULT"},
      {TZE_PDQ_TZE_ADDS_ROW_ID_W, "TZE_ADDS_ROW_ID"},
      {TZE_PDQ_COUNT_ROW_ID_W, "COUNT_ROW_ID"},
      {TZE_PDQ_MIN_TZE_STATE_ID_W, "MIN_TZE_STATE_ID"},
      {TZE_PDQ_MAX_TZE_STATE_ID_W, "MAX_TZE_STATE_ID"},
      {TZE_PDQ_TZE_DELETES_ROW_ID_W, "TZE_DELETES_ROW_ID"},
      {TZE_PDQ_MIN_DELETED_AT_W, "MIN_DELETED_AT"},
      {TZE_PDQ_MAX_DELETED_AT_W, "MAX_DELETED_AT"},
      {TZE_PDQ_TZE_ROW_ID_W, "TZE_ROW_ID"},
      {TZE_PDQ_MIN_FROM_DATE_W, "MIN_FROM_DATE"},
      {TZE_PDQ_MAX_TO_DATE_W, "MAX_TO_DATE"},
  };
  for (const Row& r : rows) copy_ascii(r.target, DB_CONSTANT_LEN, r.text);
}

int S_check_spatial_exist(_DB_InstanceRecord* conn) {
  char16_t count[16] = {0};
  int status = query_texts(conn,
                           u"SELECT count(*)::varchar(15) FROM pg_catalog.pg_extension "
                           u"WHERE extname = 'postgis' AND split_part(extversion, '.', 1)::int >= 3",
                           count, 16, nullptr, 0);
  if (status != 0) return status;
  if (count[0] == u'0' || count[0] == 0) {
    TZS_print_tzeerr(conn->errlog, 0, "The spatial extension PostGIS (release 3 or later) must be installed in the database.\n");
    return TZE_NO_SPATIAL_EXTENSION;
  }
  return 0;
}

int DB_instance_open(int /*instance*/, int /*listener_param*/, const char16_t* database, const char16_t* user,
                     const char16_t* password, const SV_CallbackRecord* callbacks, int direct_connect,
                     _DB_InstanceRecord** out, TZ_ERRLOG* errlog) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  auto* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  *out = conn;
  if (conn == nullptr) return TZE_OUT_OF_SVMEM;

  if (callbacks != nullptr) conn->callbacks = *callbacks;
  conn->errlog = errlog;
  conn->dbms_clock_offset = INT_MAX;
  copy_ascii(conn->constraint_owner, DB_USER_LEN, "tze");
  if (conn->callbacks.locale != nullptr) {
    std::strncpy(conn->icu_locale, conn->callbacks.locale, sizeof conn->icu_locale - 1);
  }
  conn->brokered = direct_connect == 0 ? 1 : 0;

  char16_t chosen[DB_DATABASE_LEN] = {0};
  int status = choose_database(conn, database, chosen);
  if (status != 0) return status;
  copy_u16(conn->database_name, DB_DATABASE_LEN, chosen);

  _DB_OdbcErrorRecord r = db_connect(conn, user, password, chosen);
  if (r.code != 0 && r.code != 1) return db_connect_failure_code(&r, errlog);
  copy_u16(conn->database_name, DB_DATABASE_LEN, chosen);
  conn->ready = conn->driver_info_read;

  DB_instance_get_real_user(conn, conn->current_user);
  status = read_identity(conn);
  if (status != 0) return status;
  status = S_check_spatial_exist(conn);
  if (status != 0) return status;
  // The identity and extension reads opened a transaction; end it so the caller starts clean.
  db_commit_ddlsql(conn);

  status = S_check_session_trace(&conn);
  if (status != 0) return status;
  S_check_disable_logcursor(&conn);
  S_fill_instance_constants();
  TZS_print_tzeerr(errlog, 0, "Instance initialized for %U . . .\n", user != nullptr ? user : u"");
  return 0;
}

int DB_instance_open_as_dba(int instance, int /*unused1*/, const char16_t* /*unused2*/, const char16_t* password,
                            const SV_CallbackRecord* callbacks, _DB_InstanceRecord** out, TZ_ERRLOG* errlog) {
  char16_t admin[DB_DATABASE_LEN];
  admin_database(admin);
  copy_ascii(TZE_W, DB_CONSTANT_LEN, "tze");
  copy_ascii(ADMIN_USER_W, DB_CONSTANT_LEN, "tze");
  int status = DB_instance_open(instance, 0, admin, u"tze", password, callbacks, 0, out, errlog);
  if (status == TZE_INVALID_USER) return TZE_INVALID_ADMIN_PASSWORD;
  if (status != 0) return status;
  // The password itself is not kept: the administrator check verifies it against the server again.
  (*out)->admin_flag = 1;
  return 0;
}

void DB_instance_close(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  // What the connection's subsystems hold goes first, while the connection still works.
  if (conn->logfile_state != nullptr) DB_log_end(conn);
  db_registry_release(conn);
  db_dbtune_release_caches(conn);
  db_free_string_pools(conn);
  if (conn->trace != nullptr) {
    S_set_session_trace_info(conn);
    if (conn->ready) db_session_trace_insert(conn, &conn->trace);
    db_session_trace_free(conn);
  }
  db_free_SQLstring_pool(conn);
  if (conn->ready) db_disconnect(conn);
  db_release_handles(conn);
  std::free(conn);
}
}
