// instance_misc.cpp: DBMS identity, release text, the server liveness test, properties, the column-registry
// type lookup, the 64-bit upgrade of the version tables, the instance status set by administration programs,
// and the fixed-result entry points.
#include "instance/instance_misc.h"

#include <cstdio>
#include <cstring>

#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "instance/instance.h"
#include "instance/instance_init.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "svrsys/codepage.h"
#include "tze/tze_errors.h"
#include "tze/tze_local.h"
#include "tze/tze_release.h"
#include "tze/tze_string.h"


namespace {
// Counts bytes for the 8-bit buffer and char16_t units for the widened one, so the same limit is
// passed to both conversions in TZS_set_status.
constexpr int kPasswordUnits = 1024;  // room for an administrator password, 8-bit and widened
}  // namespace

extern "C" {

int DB_dbms_get_id(void) { return 2; }

// Each of the three caller buffers must hold DB_REV_TEXT_LEN bytes, because that bound is passed
// whatever their real size. Longer text is cut and still terminated.
void DB_dbms_get_rev(char* release, char* build_date, char* build) {
  std::snprintf(release, DB_REV_TEXT_LEN, "%s", " for PostgreSQL");
  std::snprintf(build_date, DB_REV_TEXT_LEN, "%s %s", PELMAR_BUILD_DATE, PELMAR_BUILD_TIME);
  std::snprintf(build, DB_REV_TEXT_LEN, "%s", TZE_BUILD_TEXT);
}

// Unrecognised or null names are ignored without an error, since there is no status to return.
void DB_instance_set_property(_DB_InstanceRecord* conn, const char16_t* name, const char16_t* value) {
  if (name == nullptr) return;
  if (TZS_wa_strcasecmp(name, "TZ_UNICODE_STRING_TYPE_ONLY") != 0 &&
      TZS_wa_strcasecmp(name, "TZ_GENERIC_DDL_STRING_TYPE") != 0)
    return;
  // Both accepted names write this one flag, so the later call wins. Only TRUE, in any letter
  // case, sets it; a null value or any other text clears it.
  conn->string_type_flag = value != nullptr && TZS_wa_strcasecmp(value, "TRUE") == 0 ? 1 : 0;
}

int DB_instance_test_server(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  time_t stamp = 0, default_stamp = 0;
  // The stamps are read only to make the server do some work, and their values are dropped. The
  // status goes back unchanged, so a missing stamp table also gives a nonzero answer on a live
  // connection.
  int status = DBS_lineage_time_last_modified_get(conn, -1, -1, &stamp, &default_stamp);
  if (status == TZE_DBMS_ERROR) TZS_print_tzeerr(conn->errlog, 0, "Error in testing server status\n");
  return status;
}

int DB_instance_get_schema_name(_DB_InstanceRecord* /*conn*/, char16_t* name) {
  TZS_wstrcpy(name, u"TZE");
  return 0;
}

// On success *type holds the registered type, or 0 when the column has no row. On any error return
// it is left untouched, so callers must check the status first.
int S_check_for_uuid_type(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column, int* type) {
  if (conn == nullptr || table == nullptr || column == nullptr || type == nullptr) return TZE_INVALID_POINTER;
  // Client names fold as everywhere else (the one name rule); the registry keeps exact names.
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
  // The column parser fills all four parts, but only col reaches the query. The database, owner
  // and table come from the table argument.
  char16_t col_db[DB_NAME_DATABASE_LEN], col_owner[DB_NAME_OWNER_LEN], col_table[DB_NAME_TABLE_LEN];
  char16_t col[DB_NAME_COLUMN_LEN];
  int status = DB_table_parse_name(conn, table, database, owner, name);
  if (status == 0) status = DB_column_parse_name(conn, column, col_db, col_owner, col_table, col);
  if (status != 0) return status;
  db::Statement st(conn);
  // Declares a missing registry table as an anticipated outcome; its code is then passed to the
  // caller as it is instead of becoming TZE_DBMS_ERROR.
  st.expect_failure(TZE_TABLE_NOEXIST);
  st.prepare(u"SELECT tze_type FROM tze.column_registry WHERE database_name = ? "
             u"AND owner = ? AND table_name = ? AND column_name = ?");
  // The binds must follow the order of the placeholders. For SCOTT.PARCELS and UID, the values
  // after the database are scott, parcels and uid.
  st.bind(database).bind(db_name_exact(conn, owner)).bind(db_name_exact(conn, name)).bind(db_name_exact(conn, col));
  status = st.fetch_one();
  if (status == 0 || status == TZE_FINISHED) {
    *type = status == 0 ? st.int32(1) : 0;
    return 0;
  }
  // Callers can tell a missing registry and a lost connection apart; every other failure is folded
  // into one code.
  return status == TZE_TABLE_NOEXIST || status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
}

// Runs the steps in order and stops at the first failure it can't skip, leaving the later columns
// unaltered. Repeating a step on a column that is already bigint and NOT NULL is accepted by
// PostgreSQL, so the list can be run again from the top.
int S_upgrade_systabs_64bit(_DB_InstanceRecord* conn) {
  struct Step {
    const char16_t* table;
    const char16_t* sql;
    // The table and column fields serve only the failure message. The statement spells out its own
    // names, so a changed step needs both edited.
    const char* column;
    // Lets the upgrade go on when this step's table does not exist; without it, TZE_TABLE_NOEXIST
    // ends the run.
    bool missing_ok;
  };
  // SET NOT NULL fails in PostgreSQL if the column holds a null, and changing an integer column to
  // bigint rewrites the table under an exclusive lock.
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

// Returns 1 for a missing or undecodable password before any connection is tried. After that the
// result is the open's code or, once open, that of DB_instance_set_status.
int TZS_set_status(const char* password, int status) {
  SV_CallbackRecord callbacks{};  // an administration connection: no server behind it
  // Code 29 answers whether the instance lock is needed; here it never is.
  const bool lock_off = SM_shared_info(nullptr, 29) == 2;
  if (password == nullptr) return 1;
  char plain[kPasswordUnits];
  char16_t wide[kPasswordUnits];
  int n = TZS_string_net2mem(password, plain, sizeof plain);
  if (n < 0) return 1;
  int converted = TZS_utf8_to_wstr(wide, kPasswordUnits, plain);
  std::memset(plain, 0, sizeof plain);
  if (converted != 0) {
    std::memset(wide, 0, sizeof wide);
    return 1;
  }
  // Turkish and Azeri case rules would fold the administrator's identifiers wrongly.
  const char* locale = TZS_icu_getDefaultLocaleID();
  // Only the first two letters are compared, so tr_TR and az_AZ both match. For other locales
  // callbacks.locale stays null.
  if (std::strncmp(locale, "tr", 2) == 0 || std::strncmp(locale, "az", 2) == 0) callbacks.locale = "en_US";
  _DB_InstanceRecord* conn = nullptr;
  int result = DB_instance_open_as_dba(0, 0, nullptr, wide, &callbacks, &conn, nullptr);
  std::memset(wide, 0, sizeof wide);
  if (result != 0) {
    std::fprintf(stderr, "init_DB DB_instance_open_as_dba: %d\n", result);
    if (conn != nullptr) {
      if (conn->xerr.native_code != 0) std::fprintf(stderr, "DBMS error code: %d\n", conn->xerr.native_code);
      // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for two
      // units. A 100-unit detail therefore gets 301 bytes, terminator included.
      char text[3 * sizeof conn->xerr.detail / sizeof(char16_t) + 1];
      for (const char16_t* t : {conn->xerr.message, conn->xerr.detail})
        if (TZS_wstr_to_utf8(text, sizeof text, t) == 0 && text[0] != 0) std::fprintf(stderr, "%s\n", text);
    }
    // A failed open can still leave a record holding the error texts, so it is closed only after
    // they are printed.
    DB_instance_close(conn);
    return result;
  }
  // Must be stored before the status call, which works on this same record.
  conn->instance_lock_off = lock_off ? 1 : 0;
  // Any status other than 2 is sent as 1, so 0 or 7 also becomes 1.
  result = DB_instance_set_status(conn, status == 2 ? 2 : 1);
  DB_instance_close(conn);
  return result;
}

// This and the entry points below ignore the connection and touch no database; a 0 from a create
// or insert call does not mean anything was stored.
int DB_instance_instances_table_exists(_DB_InstanceRecord*) { return 0; }
int DB_instance_instances_table_create(_DB_InstanceRecord*) { return 0; }
int DB_instance_set_schema_name(_DB_InstanceRecord*, const char16_t*) { return 0; }
// Unlike its neighbours, this one answers with a nonzero code every time.
int DB_instance_scan(_DB_InstanceRecord*) { return -4; }
int DB_check_user_schema(_DB_InstanceRecord*) { return 0; }
int DB_sp_instances_def_insert(_DB_InstanceRecord*) { return 0; }
int DB_instance_get_instances_count(_DB_InstanceRecord*, int* count) {
  if (count != nullptr) *count = 0;
  return 0;
}
int DB_sp_instances_def_delete(_DB_InstanceRecord*) { return 0; }
// Answers 1 for every name, even a null one, without looking it up.
int DB_instance_instancename_exists(_DB_InstanceRecord*, const char16_t*) { return 1; }
int DB_stream_reset_previous_blob(void*) { return 0; }
int DB_instance_system_multiset_create(_DB_InstanceRecord*) { return 0; }
int DB_instance_system_multiset_exists(_DB_InstanceRecord*) { return 0; }
int DB_instance_upgrade_to_unicode(_DB_InstanceRecord*) { return 0; }
}
