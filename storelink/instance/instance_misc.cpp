// instance_misc.cpp: DBMS identity, release text, the server liveness test, properties, the column-registry type lookup, the 64-bit
// upgrade of the version tables, and the fixed-result entry points.
#include "instance/instance_misc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/stamps.h"
#include "tze/tze_errors.h"
#include "tze/tze_release.h"
#include "tze/tze_string.h"

namespace {

// The first n units of `from`, cut to cap - 1, terminated.
void copy_part(const char16_t* from, size_t n, char16_t* out, int cap) {
  n = std::min(n, size_t(cap - 1));
  TZS_wstrncpy(out, from, n);
  out[n] = 0;
}

// Splits "[database:]owner.table" (owner defaulting to the current user, without its quotes) at the last
// point and colon outside double quotes.
void split_table_name(_DB_InstanceRecord* conn, const char16_t* full, char16_t* database, char16_t* owner,
                      char16_t* table) {
  const char16_t* colon = TZS_dstrrchr(full, u':', u'"', u'"');
  const char16_t* rest = full;
  database[0] = 0;
  if (colon != nullptr) {
    copy_part(full, size_t(colon - full), database, 32);
    rest = colon + 1;
  } else {
    TZS_wstrncpy(database, conn->database_name, 32);
  }
  const char16_t* dot = TZS_dstrrchr(rest, u'.', u'"', u'"');
  if (dot != nullptr) {
    copy_part(rest, size_t(dot - rest), owner, 32);
    copy_part(dot + 1, TZS_wstrlen(dot + 1), table, 160);
  } else {
    copy_part(conn->current_user, TZS_wstrlen(conn->current_user), owner, 32);
    copy_part(rest, TZS_wstrlen(rest), table, 160);
  }
  // Owners are stored without their quotes.
  size_t n = TZS_wstrlen(owner);
  if (n >= 2 && owner[0] == u'"' && owner[n - 1] == u'"') {
    std::memmove(owner, owner + 1, (n - 2) * sizeof(char16_t));
    owner[n - 2] = 0;
  }
}

}  // namespace

extern "C" {

int DB_dbms_get_id(void) { return 2; }

void DB_dbms_get_rev(char* release, char* build_date, char* build) {
  std::snprintf(release, DB_REV_TEXT_LEN, "%s", " for PostgreSQL");
  std::snprintf(build_date, DB_REV_TEXT_LEN, "%s %s", __DATE__, __TIME__);
  std::snprintf(build, DB_REV_TEXT_LEN, "%s", TZE_BUILD_TEXT);
}

void DB_instance_set_property(_DB_InstanceRecord* conn, const char16_t* name, const char16_t* value) {
  if (name == nullptr) return;
  if (TZS_wa_strcasecmp(name, "TZ_UNICODE_STRING_TYPE_ONLY") != 0 &&
      TZS_wa_strcasecmp(name, "TZ_GENERIC_DDL_STRING_TYPE") != 0)
    return;
  conn->string_type_flag = value != nullptr && TZS_wa_strcasecmp(value, "TRUE") == 0 ? 1 : 0;
}

int DB_instance_test_server(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  time_t stamp = 0, default_stamp = 0;
  int status = DBS_lineage_time_last_modified_get(conn, -1, -1, &stamp, &default_stamp);
  if (status == TZE_DBMS_ERROR) TZS_print_tzeerr(conn->errlog, 0, "Error in testing server status\n");
  return status;
}

int DB_instance_get_schema_name(_DB_InstanceRecord* /*conn*/, char16_t* name) {
  TZS_wstrcpy(name, u"TZE");
  return 0;
}

int S_check_for_uuid_type(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column, int* type) {
  char16_t database[33], owner[33], name[161], col[33];
  split_table_name(conn, table, database, owner, name);
  copy_part(column, TZS_wstrlen(column), col, 33);
  db::Statement st(conn);
  st.expect_failure(TZE_TABLE_NOEXIST);
  st.prepare(u"SELECT tze_type FROM tze.column_registry WHERE database_name = ? "
             u"AND owner = ? AND table_name = ? AND column_name = ?");
  st.bind(database).bind(owner).bind(name).bind(col);
  int status = st.fetch_one();
  if (status == 0 || status == TZE_FINISHED) {
    *type = status == 0 ? st.int32(1) : 0;
    return 0;
  }
  return status == TZE_TABLE_NOEXIST || status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
}

int S_upgrade_systabs_64bit(_DB_InstanceRecord* conn) {
  struct Step {
    const char16_t* table;
    const char16_t* sql;
    const char* column;
    bool missing_ok;
  };
  static const Step steps[] = {
      {u"tze.state_locks", u"ALTER TABLE tze.state_locks ALTER COLUMN state_id TYPE bigint, ALTER COLUMN state_id SET NOT NULL", "state id", true},
      {u"tze.state_lineages", u"ALTER TABLE tze.state_lineages ALTER COLUMN lineage_name TYPE bigint, ALTER COLUMN lineage_name SET NOT NULL", "lineage_name", false},
      {u"tze.state_lineages", u"ALTER TABLE tze.state_lineages ALTER COLUMN lineage_id TYPE bigint, ALTER COLUMN lineage_id SET NOT NULL", "lineage_id", false},
      {u"tze.lineages_modified", u"ALTER TABLE tze.lineages_modified ALTER COLUMN lineage_name TYPE bigint, ALTER COLUMN lineage_name SET NOT NULL", "lineage_name", true},
      {u"tze.mvtables_modified", u"ALTER TABLE tze.mvtables_modified ALTER COLUMN state_id TYPE bigint, ALTER COLUMN state_id SET NOT NULL", "state_id", false},
      {u"current_state_lineage", u"ALTER TABLE tze.current_state_lineage ALTER COLUMN lineage_name TYPE bigint, ALTER COLUMN lineage_name SET NOT NULL", "lineage_name", false},
      {u"current_state_lineage", u"ALTER TABLE tze.current_state_lineage ALTER COLUMN lineage_id TYPE bigint, ALTER COLUMN lineage_id SET NOT NULL", "lineage_id", false},
      {u"tze.states", u"ALTER TABLE tze.states ALTER COLUMN state_id TYPE bigint, ALTER COLUMN state_id SET NOT NULL", "state_id", false},
      {u"tze.states", u"ALTER TABLE tze.states ALTER COLUMN parent_state_id TYPE bigint, ALTER COLUMN parent_state_id SET NOT NULL", "parent_state_id", false},
      {u"tze.states", u"ALTER TABLE tze.states ALTER COLUMN lineage_name TYPE bigint, ALTER COLUMN lineage_name SET NOT NULL", "lineage_name", false},
      {u"tze.versions", u"ALTER TABLE tze.versions ALTER COLUMN state_id TYPE bigint, ALTER COLUMN state_id SET NOT NULL", "state id", false},
  };
  for (const Step& s : steps) {
    int status = db_execute_ddlsql(conn, s.sql, 0, DB_DDL_COMMIT);
    if (status == 0 || status == 100 || (s.missing_ok && status == TZE_TABLE_NOEXIST)) continue;
    TZS_print_tzeerr(conn->errlog, 0, "FAILED to alter %s column on table %U for 64 bit upgrade.\nSQL:%U\n",
                     s.column, s.table, s.sql);
    return status;
  }
  return 0;
}

int DB_instance_instances_table_exists(_DB_InstanceRecord*) { return 0; }
int DB_instance_instances_table_create(_DB_InstanceRecord*) { return 0; }
int DB_instance_set_schema_name(_DB_InstanceRecord*, const char16_t*) { return 0; }
int DB_instance_scan(_DB_InstanceRecord*) { return -4; }
int DB_check_user_schema(_DB_InstanceRecord*) { return 0; }
int DB_sp_instances_def_insert(_DB_InstanceRecord*) { return 0; }
int DB_instance_get_instances_count(_DB_InstanceRecord*, int* count) {
  if (count != nullptr) *count = 0;
  return 0;
}
int DB_sp_instances_def_delete(_DB_InstanceRecord*) { return 0; }
int DB_instance_instancename_exists(_DB_InstanceRecord*, const char16_t*) { return 1; }
int DB_stream_reset_previous_blob(void*) { return 0; }
int DB_instance_system_multiset_create(_DB_InstanceRecord*) { return 0; }
int DB_instance_system_multiset_exists(_DB_InstanceRecord*) { return 0; }
int DB_instance_upgrade_to_unicode(_DB_InstanceRecord*) { return 0; }
}
