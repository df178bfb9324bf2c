// release_table.cpp: DDL, insert, read and rewrite of the release row in tze.version.
// Values always travel as bound parameters; the old release number of an update too.

#include "schema/release_table.h"

#include "core/cli_record.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_release.h"
#include "tze/tze_string.h"

namespace {

constexpr int kDescriptionUnits = 96;
// Written when the release record carries no lowest-server field of its own.
constexpr int kDefaultServerReleaseLow = TZE_RELEASE_LOW;

// The release record gains the lowest-server field at its end; until it has it, the installed default
// stands in for writes and reads keep nothing.
template <typename R>
int server_release_low(const R* r) {
  if constexpr (requires { r->tzesvr_rel_low; })
    return r->tzesvr_rel_low;
  else
    return kDefaultServerReleaseLow;
}
template <typename R>
void set_server_release_low(R* r, int value) {
  if constexpr (requires { r->tzesvr_rel_low; }) r->tzesvr_rel_low = value;
  else (void)r, (void)value;
}

// The six values of a row, bound in table order.
struct ReleaseParams {
  int major, minor, bugfix, release, low;
  char16_t description[kDescriptionUnits + 1];
  SQLLEN description_ind;
};

void fill_params(const _TZ_ReleaseInfo* r, ReleaseParams* p) {
  p->major = r->major;
  p->minor = r->minor;
  p->bugfix = r->patch;
  p->release = r->release;
  p->low = server_release_low(r);
  TZS_wstrncpy(p->description, r->description, kDescriptionUnits);
  p->description[kDescriptionUnits - 1] = 0;
  p->description_ind = SQL_NTS;
}

int bind_params(_DB_CliRecord* rec, ReleaseParams* p) {
  int status = db_cli_bind_by_pos(rec, SQL_C_SLONG, SQL_INTEGER, 0, &p->major, 0, nullptr);
  if (status == 0) status = db_cli_bind_by_pos(rec, SQL_C_SLONG, SQL_INTEGER, 0, &p->minor, 0, nullptr);
  if (status == 0) status = db_cli_bind_by_pos(rec, SQL_C_SLONG, SQL_INTEGER, 0, &p->bugfix, 0, nullptr);
  if (status == 0)
    status = db_cli_bind_by_pos(rec, SQL_C_WCHAR, SQL_WVARCHAR, kDescriptionUnits, p->description,
                                kDescriptionUnits + 1, &p->description_ind);
  if (status == 0) status = db_cli_bind_by_pos(rec, SQL_C_SLONG, SQL_INTEGER, 0, &p->release, 0, nullptr);
  if (status == 0) status = db_cli_bind_by_pos(rec, SQL_C_SLONG, SQL_INTEGER, 0, &p->low, 0, nullptr);
  return status;
}

}  // namespace

extern "C" {

int DB_instance_release_table_create(_DB_InstanceRecord* conn, const _TZ_ReleaseInfo* release,
                                     const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr || release == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_ensure_tze(conn);
  if (status != 0) return status;
  char16_t clause[8001];
  db_system_storage_clause(storage, DB_SYSSTORE_B_STORAGE, clause, sizeof clause / sizeof clause[0]);
  std::u16string create =
      u"CREATE TABLE tze.version (MAJOR integer not null,MINOR integer not null,BUGFIX integer not null,"
      u"DESCRIPTION varchar(96) not null,RELEASE integer not null,TZESVR_REL_LOW integer not null ) ";
  create += clause;
  status = db_execute_ddlsql(conn, create.c_str(), 1, DB_DDL_NO_COMMIT);
  // -37 is how the DBMS of old reported the table as present; here it is -62.
  if (status == TZE_TABLE_NOEXIST || status == TZE_TABLE_EXISTS) return TZE_RELEASE_TABLE_EXISTS;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_instance_create_release_table() ODBC execute Error(%d).\n", status);
    return TZE_DBMS_ERROR;
  }

  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  ReleaseParams params{};
  fill_params(release, &params);
  status = db_cli_prepare_stmt(
      &rec, u"INSERT INTO tze.version (major, minor, bugfix, description, release,tzesvr_rel_low) "
            u"VALUES (?, ?, ?, ?, ?, ?)");
  if (status == 0) status = bind_params(&rec, &params);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  if (status != 0) {
    db_cli_set_xerr(conn, &rec);
    db_cli_free(&rec);
    return TZE_DBMS_ERROR;
  }
  db_cli_free(&rec);
  status = db_schema_ddl(conn, u"GRANT SELECT ON tze.version TO PUBLIC");
  if (status != 0) return status;
  return db_commit_ddlsql(conn);
}

int DB_instance_release_table_exists(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = S_instance_table_exists(conn, u"tzesvr_rel_low", u"tze.version");
  if (status != 0) return status;
  return db_schema_grant_select(conn, u"tze.version");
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

  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  status = db_cli_prepare_stmt(&rec, with_low
                                         ? u"SELECT major, minor, bugfix, description, release, tzesvr_rel_low "
                                           u"FROM tze.version"
                                         : u"SELECT major, minor, bugfix, description, release FROM tze.version");
  if (status != 0) {
    db_cli_free(&rec);
    return TZE_INSTANCE_NOT_AVAILABLE;
  }
  int major = 0, minor = 0, bugfix = 0, number = 0, low = 0;
  char16_t description[kDescriptionUnits + 1] = {0};
  SQLLEN ind[6] = {0};
  db_cli_define_by_pos(&rec, SQL_C_SLONG, &major, sizeof major, &ind[0]);
  db_cli_define_by_pos(&rec, SQL_C_SLONG, &minor, sizeof minor, &ind[1]);
  db_cli_define_by_pos(&rec, SQL_C_SLONG, &bugfix, sizeof bugfix, &ind[2]);
  db_cli_define_by_pos(&rec, SQL_C_WCHAR, description, kDescriptionUnits + 1, &ind[3]);
  db_cli_define_by_pos(&rec, SQL_C_SLONG, &number, sizeof number, &ind[4]);
  if (with_low) db_cli_define_by_pos(&rec, SQL_C_SLONG, &low, sizeof low, &ind[5]);
  status = db_cli_execute_stmt(&rec, 1);
  if (status == 0 || status == TZE_NO_DATA) status = db_cli_fetch(&rec);
  if (status == TZE_FINISHED) {
    db_cli_free(&rec);
    TZS_print_tzeerr(conn->errlog, 1, "DB_instance_get_release() Error fetching Release record. (%d)\n", 110);
    return 110;
  }
  if (status != 0) {
    if (status != TZE_TABLE_NOEXIST) db_cli_set_xerr(conn, &rec);
    db_cli_free(&rec);
    return status == TZE_TABLE_NOEXIST ? TZE_INSTANCE_NOT_AVAILABLE : TZE_DBMS_ERROR;
  }
  db_cli_free(&rec);
  release->major = major;
  release->minor = minor;
  release->patch = bugfix;
  release->release = number;
  TZS_wstrncpy(release->description, description, kDescriptionUnits);
  release->description[kDescriptionUnits - 1] = 0;
  if (with_low) set_server_release_low(release, low);
  return 0;
}

int DB_instance_update_release(_DB_InstanceRecord* conn, int old_release, const _TZ_ReleaseInfo* release) {
  if (conn == nullptr || release == nullptr) return TZE_INVALID_POINTER;
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  ReleaseParams params{};
  fill_params(release, &params);
  int old_number = old_release;
  int status = db_cli_prepare_stmt(&rec,
                                   u"UPDATE tze.version SET major = ?, minor = ?, bugfix = ?, description = ?, "
                                   u"release = ?, tzesvr_rel_low = ? WHERE release = ?");
  if (status == 0) status = bind_params(&rec, &params);
  if (status == 0) status = db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, &old_number, 0, nullptr);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  if (status == TZE_TABLE_NOEXIST) {
    db_cli_free(&rec);
    TZS_print_tzeerr(conn->errlog, 1, "db_update_release() ODBC Parse Error (%d)\nRELEASE table does not exist.\n",
                     status);
    return TZE_INSTANCE_NOT_AVAILABLE;
  }
  if (status != 0 && status != TZE_NO_DATA) {
    db_cli_set_xerr(conn, &rec);
    db_cli_free(&rec);
    return TZE_DBMS_ERROR;
  }
  db_cli_free(&rec);
  return 0;
}

}  // extern "C"
