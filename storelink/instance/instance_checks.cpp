// instance_checks.cpp: extended error access, the instance lock, user names and password checks.
// Passwords are verified by a short test login on the server, never kept or compared in the layer.
#include "instance/instance_checks.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connect.h"
#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// A login of `user` with `password` on the connection's database, closed at once.
// 0 or the open's code for the failure (-9 refused, -158, -51).
int test_login(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* password) {
  return db_instance_test_login(conn->errlog, conn->database_name, user, password);
}

// The name without its double quotes ("" inside stands for one quote).
void unquoted(const char16_t* name, char16_t* out, int cap) {
  int o = 0;
  if (name[0] != u'"') {
    for (; name[o] != 0 && o < cap - 1; ++o) out[o] = name[o];
  } else {
    for (int i = 1; name[i] != 0 && o < cap - 1; ++i) {
      if (name[i] == u'"') {
        if (name[i + 1] != u'"') break;
        ++i;
      }
      out[o++] = name[i];
    }
  }
  out[o] = 0;
}

}  // namespace

extern "C" {

int db_instance_test_login(TZ_ERRLOG* log, const char16_t* database, const char16_t* user, const char16_t* password) {
  if (database == nullptr || user == nullptr) return TZE_INVALID_POINTER;
  auto* probe = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  if (probe == nullptr) return TZE_OUT_OF_SVMEM;
  probe->errlog = log;
  TZS_wstrncpy(probe->database_name, database, DB_DATABASE_LEN - 1);
  char16_t name[DB_DATABASE_LEN];
  std::memcpy(name, probe->database_name, sizeof name);
  _DB_OdbcErrorRecord r = db_connect(probe, user, password != nullptr ? password : u"", name);
  int status = 0;
  if (r.code != 0 && r.code != 1) {
    status = db_connect_failure_code(&r, log);
  } else {
    db_disconnect(probe);
  }
  db_release_handles(probe);
  std::free(probe);
  return status;
}

_DB_ExtendedError DB_instance_get_xerr(_DB_InstanceRecord* conn) { return conn->xerr; }

void db_instance_log_xerr(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  _DB_ExtendedError e = DB_instance_get_xerr(conn);
  TZS_print_tzeerr(conn->errlog, 0, "DBMS error code: %d\n%U\n%U\n", e.native_code, e.message, e.detail);
}

void db_instance_set_xerr(_DB_InstanceRecord* conn, const _DB_ExtendedError* xerr) {
  if (xerr != nullptr) conn->xerr = *xerr;
}

void DB_instance_clear_xerr(_DB_InstanceRecord* conn) { db_clear_tze_error(conn); }

int DB_instance_lock(_DB_InstanceRecord* conn) {
  if (conn->instance_lock_off) return 0;
  // A missing schema fails the LOCK with another condition than a missing table: ask the catalogue.
  int exists = 0;
  int status = 0;
  {
    db::Statement st(conn);
    st.prepare(u"SELECT (to_regclass('tze.version') IS NOT NULL)::int");
    status = st.fetch_one();
    if (status == 0) exists = st.int32(1);
  }
  if (status != 0) {
    db_commit_ddlsql(conn);
    return TZE_DBMS_ERROR;
  }
  if (!exists) return TZE_FAILURE;
  // Reported: a refusal (a login without rights on the table) answers -51, and its caller prints the server's
  // text from the extended error, which an unreported refusal would leave empty.
  status = db_execute_ddlsql(conn, u"LOCK TABLE tze.version IN SHARE MODE", 1, 2);
  if (status == 0 || status == 1) return 0;
  if (status == 100 || status == TZE_TABLE_NOEXIST) return TZE_FAILURE;
  db_commit_ddlsql(conn);
  return TZE_DBMS_ERROR;
}

int DB_instance_check_password(_DB_InstanceRecord* conn, const char16_t* password) {
  char16_t user[DB_USER_LEN];
  unquoted(conn->current_user, user, DB_USER_LEN);
  if (user[0] == 0) return TZE_INVALID_USER;
  return test_login(conn, user, password);
}

int DB_instance_check_dba_password(_DB_InstanceRecord* conn, const char16_t* password) {
  if (!conn->admin_flag) return TZE_FAILURE;
  int status = test_login(conn, u"tze", password);
  return status == TZE_INVALID_USER ? TZE_INVALID_ADMIN_PASSWORD : status;
}

int DB_instance_user_is_tze_admin(_DB_InstanceRecord* conn, const char16_t* user) {
  // By the name rule: the role "TZE" made with quotes is another role than the administrator.
  return user != nullptr && user[0] != 0 && db_name_equal(conn, user, u"tze") ? 1 : 0;
}

int db_instance_user_needs_quotes(const char16_t* name) { return db_owner_needs_quotes(name); }

int DB_instance_get_real_user(_DB_InstanceRecord* conn, char16_t* name) {
  if (conn == nullptr || name == nullptr) return TZE_INVALID_POINTER;
  if (conn->current_user[0] != 0) {
    if (name != conn->current_user) TZS_wstrcpy(name, conn->current_user);
    return 0;
  }
  db_clear_tze_error(conn);
  // PostgreSQL names have up to 63 bytes, so the field holds any of them, quoted or not.
  std::u16string user;
  {
    db::Statement st(conn);
    st.prepare(u"SELECT current_user::varchar(63)");
    if (st.fetch_one() != 0) return TZE_DBMS_ERROR;
    user = st.text(1);
  }
  return db_instance_keep_real_user(conn, user.c_str(), name);
}

int db_instance_keep_real_user(_DB_InstanceRecord* conn, const char16_t* answer, char16_t* name) {
  const std::u16string user = answer;
  if (user.size() > size_t(DB_NAME_UNITS - 1)) {
    TZS_print_tzeerr(conn->errlog, 0, "DB_instance_get_real_user: user name %U is too long.\n", user.c_str());
    return TZE_FAILURE;
  }
  if (!db_instance_user_needs_quotes(user.c_str())) {
    TZS_wstrcpy(name, user.c_str());
    return 0;
  }
  // A quoted name that does not fit (the caller's buffer is DB_USER_LEN) is kept bare and the caller told.
  if (db_sql_identifier(conn, user.c_str(), 0, name, DB_USER_LEN) != 0) {
    TZS_wstrcpy(name, user.c_str());
    return TZE_FAILURE;
  }
  return 0;
}

void DB_instance_get_current_user(_DB_InstanceRecord* conn, char16_t* name) {
  TZS_wstrcpy(name, conn->current_user);
}

void DB_instance_get_admin_user(_DB_InstanceRecord* /*conn*/, char16_t* name) { TZS_wstrcpy(name, u"tze"); }

int DB_instance_get_admin_database(_DB_InstanceRecord* conn, char16_t* name) {
  TZS_wstrcpy(name, conn->database_name);
  return 0;
}
}
