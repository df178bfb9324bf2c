// release_table.cpp: DDL, insert, read and rewrite of the release row in tze.version.
// Values always travel as bound parameters; the old release number of an update too.

#include "schema/release_table.h"

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kDescriptionUnits = 96;

// Binds the six values of a row in table order; the description is cut to the column's 95 units.
void bind_release(db::Statement& st, const _TZ_ReleaseInfo* r) {
  char16_t description[kDescriptionUnits] = {0};
  TZS_wstrncpy(description, r->description, kDescriptionUnits - 1);
  st.bind(int32_t(r->major)).bind(int32_t(r->minor)).bind(int32_t(r->patch)).bind(description);
  st.bind(int32_t(r->release)).bind(int32_t(r->tzesvr_rel_low));
}

}  // namespace

extern "C" {

int DB_instance_release_table_create(_DB_InstanceRecord* conn, const _TZ_ReleaseInfo* release,
                                     const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr || release == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_ensure_tze(conn);
  if (status != 0) return status;
  // Created, filled and granted in one transaction: a release table is never seen empty.
  std::u16string create = db_system_table_create_sql(DB_SYSTAB_RELEASE, storage);
  status = db_execute_ddlsql(conn, create.c_str(), 1, DB_DDL_NO_COMMIT);
  // -37 is how the DBMS of old reported the table as present; here it is -62.
  if (status == TZE_TABLE_NOEXIST || status == TZE_TABLE_EXISTS) return TZE_RELEASE_TABLE_EXISTS;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_instance_create_release_table() ODBC execute Error(%d).\n", status);
    return TZE_DBMS_ERROR;
  }

  db::Statement insert(conn);
  insert.prepare(
      u"INSERT INTO tze.version (major, minor, bugfix, description, release,tzesvr_rel_low) "
      u"VALUES (?, ?, ?, ?, ?, ?)");
  bind_release(insert, release);
  if (insert.execute() != 0) return TZE_DBMS_ERROR;
  status = db_schema_grant_public(conn, DB_SYSTAB_RELEASE);
  if (status != 0) return status;
  return db_commit_ddlsql(conn);
}

int DB_instance_release_table_exists(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = S_instance_table_exists(conn, u"tzesvr_rel_low", u"tze.version");
  if (status != 0) return status;
  return db_schema_grant_public(conn, DB_SYSTAB_RELEASE);
}

int DB_instance_release_table_drop(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return db_schema_ddl(conn, u"DROP TABLE tze.version");
}

int DB_instance_get_release(_DB_InstanceRecord* conn, _TZ_ReleaseInfo* release) {
  if (conn == nullptr || release == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  // Older tables lack tzesvr_rel_low; the catalogue tells, since a prepare here never fails.
  int status = S_instance_table_exists(conn, u"tzesvr_rel_low", u"tze.version");
  bool with_low = status == 0;
  if (status != 0 && status != TZE_ATTR_NOEXIST) return TZE_INSTANCE_NOT_AVAILABLE;

  // A read that cannot even be prepared says the instance is not there; it leaves no extended error.
  _DB_ExtendedError kept = conn->xerr;
  db::Statement st(conn);
  status = st.prepare(with_low ? u"SELECT major, minor, bugfix, description, release, tzesvr_rel_low FROM tze.version"
                               : u"SELECT major, minor, bugfix, description, release FROM tze.version");
  if (status != 0) {
    conn->xerr = kept;
    return TZE_INSTANCE_NOT_AVAILABLE;
  }
  status = st.fetch_one();
  if (status == TZE_FINISHED) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_instance_get_release() Error fetching Release record. (%d)\n", 110);
    return 110;
  }
  if (status == TZE_TABLE_NOEXIST) {
    conn->xerr = kept;
    return TZE_INSTANCE_NOT_AVAILABLE;
  }
  if (status != 0) return TZE_DBMS_ERROR;
  release->major = st.int32(1);
  release->minor = st.int32(2);
  release->patch = st.int32(3);
  TZS_wstrncpy(release->description, st.text(4).c_str(), kDescriptionUnits - 1);
  release->description[kDescriptionUnits - 1] = 0;
  release->release = st.int32(5);
  if (with_low) release->tzesvr_rel_low = st.int32(6);
  return 0;
}

int DB_instance_update_release(_DB_InstanceRecord* conn, int old_release, const _TZ_ReleaseInfo* release) {
  if (conn == nullptr || release == nullptr) return TZE_INVALID_POINTER;
  _DB_ExtendedError kept = conn->xerr;
  db::Statement st(conn);
  st.prepare(
      u"UPDATE tze.version SET major = ?, minor = ?, bugfix = ?, description = ?, release = ?, "
      u"tzesvr_rel_low = ? WHERE release = ?");
  bind_release(st, release);
  st.bind(int32_t(old_release));
  int status = st.execute();
  if (status == TZE_TABLE_NOEXIST) {
    conn->xerr = kept;  // told by the log line and the answer
    TZS_print_tzeerr(conn->errlog, 1, "db_update_release() ODBC Parse Error (%d)\nRELEASE table does not exist.\n",
                     status);
    return TZE_INSTANCE_NOT_AVAILABLE;
  }
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

}  // extern "C"
