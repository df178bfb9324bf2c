// instance_routines.cpp: the stored routines of schema tze, installed family by family from the schema's
// templates in one transaction, and the test that tells whether they are there and current.
#include <string>

#include "catalog/transactions.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "instance/instance_checks.h"
#include "instance/instance_cleanup.h"
#include "instance/instance_install.h"
#include "schema/sql_templates.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

int create_release_procedure(_DB_InstanceRecord* conn);

// Families in installation order. The first is this database's own: the error numbers every handler gives; the
// second what the writers of several families share (the routines of the DBTUNE and server-configuration families
// are SQL that names it, so it is there before them).
const DB_RoutineFamily kFamilies[] = {
    {"error number", {"errors"}, nullptr},
    {"writer support", {"writer_support"}, nullptr},
    {"release", {}, create_release_procedure},
    {"registration", {"registration"}, nullptr},
    {"state", {"state_procs"}, nullptr},
    {"version", {"version_procs"}, nullptr},
    {"spatial reference", {"spatial_references"}, nullptr},
    // The spatial functions that layer tables' statements call belong with the layer writers.
    {"layer", {"layers", "shape_exchange", "shape_functions"}, nullptr},
    {"raster column", {"raster_columns"}, nullptr},
    {"metadata", {"metadata"}, nullptr},
    {"locator", {"locators"}, nullptr},
    {"DBTUNE", {"dbtune"}, nullptr},
    {"server configuration", {"server_config"}, nullptr},
    {"view update procedure clean-up", {}, S_drop_view_update_procedures},
    {"OBJECTID column", {}, S_auto_add_objectid_column_for_layers},
    {"process information", {"pinfo", "session_start"}, nullptr},
    {"layer lock", {"locks", "layer_locks"}, nullptr},
    {"state lock", {"state_locks"}, nullptr},
    {"table lock", {"table_locks"}, nullptr},
    {"object lock", {"object_locks"}, nullptr},
    {"last modified", {"stamps"}, nullptr},
    {"id", {"id_generators"}, nullptr},
    {"log-file pool", {"logfile_pool"}, nullptr},
    {"archives", {"archives"}, nullptr},
};

// The routines whose count tells an installed instance, in the installation's order of families.
constexpr const char* kProcedureNames[] = {
    "release_procedure", "delete_registration", "insert_registration", "update_registration",
    "change_registration_table_name", "clear_registration_modified", "create_global_and_types",
    "g_state_owner_cursor", "current_state", "parse_owner_version", "l_set_base_state", "l_state_user_can_modify",
    "close_state", "delete_state", "insert_state", "open_state", "trim_state_lineage", "new_edit_state",
    "change_version_state", "delete_version", "insert_version", "update_version", "rename_version",
    "in_current_lineage", "set_current_version", "flag_mvtable_modified", "range_delete_ok", "init_version_info",
    "state_tree_cursor", "l_version_parse_name", "l_version_user_can_modify", "g_version_state_cursor",
    "current_version_writable", "delete_spatial_references", "insert_spatial_references",
    "alter_spatial_references", "insert_layer", "delete_layer", "update_layer", "update_layer_extent",
    "change_layer_table_name", "insert_spatial_ref", "update_spatial_references", "tze_rtree_box",
    "update_layer_srid", "insert_rastercolumn", "delete_rastercolumn", "update_rastercolumn",
    "update_rastercolumn_srid", "update_rastercolumn_spatial_ref", "rename_rastercolumn", "insert_metadata",
    "update_metadata", "delete_metadata", "insert_locator", "update_locator", "delete_locator", "truncate_dbtune",
    "insert_dbtune", "update_dbtune", "delete_dbtune", "truncate_server_config", "insert_server_config",
    "update_server_config", "delete_server_config", "tze_delete_colreg", "tze_insert_colreg", "tze_update_colreg",
    "delete_pinfo", "insert_pinfo", "move_pinfo", "session_start", "update_pinfo", "purge_processes",
    "insert_layer_lock", "delete_layer_lock",
    "delete_user_layer_lock", "update_layer_lock", "insert_state_lock", "delete_state_lock",
    "delete_user_state_lock", "insert_table_lock", "delete_table_lock", "delete_user_table_lock",
    "insert_object_lock", "delete_object_lock", "delete_user_object_lock", "cleanup_pinfo",
    "check_layer_lock_conflicts", "check_state_lock_conflicts", "check_table_lock_conflicts",
    "check_object_lock_conflicts", "tze_updt_lmod", "update_last_modified", "ins_last_lineage_mod",
    "tze_logfile_pool_get_id", "tze_logfile_pool_release_id", "tze_del_mvmod_base_save", "tze_archives_def_delete",
    "tze_archives_def_insert"};

// Routines of earlier releases that no release creates any more.
constexpr const char* kRetired[] = {"tze_startid_get", "tze_endid_get", "tze_global_lineagename_get",
                                    "tze_global_lineagename_set"};

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

int execute(_DB_InstanceRecord* conn, const std::u16string& sql) {
  return db_odbc_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_NO_COMMIT);
}

// Drops every routine of schema tze with one of these names, whatever its parameters, so that a changed
// signature leaves no older one behind. A routine that something else depends on stays (CREATE OR REPLACE
// then renews it).
int drop_routines(_DB_InstanceRecord* conn, const std::vector<std::string>& names) {
  if (names.empty()) return 0;
  std::u16string list;
  for (const std::string& n : names) list += (list.empty() ? u"'" : u",'") + wide(n) + u"'";
  return execute(conn,
                 u"DO $$DECLARE r record; BEGIN FOR r IN SELECT p.oid::regprocedure AS f FROM pg_catalog.pg_proc p "
                 u"WHERE p.pronamespace = 'tze'::regnamespace AND p.proname = ANY (ARRAY[" + list + u"]) LOOP "
                 u"BEGIN EXECUTE 'DROP FUNCTION ' || r.f::text; "
                 u"EXCEPTION WHEN dependent_objects_still_exist THEN NULL; END; END LOOP; END $$");
}

int create_release_procedure(_DB_InstanceRecord* conn) {
  std::vector<std::string> names{"release_procedure"};
  for (const char* r : kRetired) names.emplace_back(r);
  int status = drop_routines(conn, names);
  if (status == 0)
    status = execute(conn, u"CREATE FUNCTION tze.release_procedure() RETURNS integer LANGUAGE plpgsql AS $$"
                           u"DECLARE releaseVAR integer; BEGIN releaseVAR := " +
                               wide(std::to_string(CURRENT_PROCEDURE_RELEASE)) + u"; RETURN releaseVAR; END $$");
  if (status == 0) status = execute(conn, u"GRANT EXECUTE ON FUNCTION tze.release_procedure() TO PUBLIC");
  return status;
}

int run_family(_DB_InstanceRecord* conn, const DB_RoutineFamily& family) {
  if (family.step != nullptr) return family.step(conn);
  std::vector<std::string> names;
  for (const char* t : family.templates)
    for (std::string& n : db_sql_template_routines(t)) names.push_back(std::move(n));
  int status = drop_routines(conn, names);
  for (const char* t : family.templates) {
    if (status != 0) break;
    status = db_sql_template_execute(conn, t, nullptr);
  }
  return status;
}

}  // namespace

std::span<const DB_RoutineFamily> db_instance_routine_families() { return kFamilies; }
std::span<const char* const> db_instance_procedure_names() { return kProcedureNames; }

extern "C" {

int DB_instance_stored_procedures_exists(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  std::u16string list;
  for (const char* n : kProcedureNames) list += (list.empty() ? u"'" : u",'") + wide(n) + u"'";
  const int expected = static_cast<int>(std::size(kProcedureNames));
  {
    // Every overload counts: an older signature left beside the current one is not a current instance.
    db::Statement st(conn);
    st.prepare(u"SELECT count(*) FROM pg_catalog.pg_proc p WHERE p.pronamespace = "
               u"(SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = 'tze') AND p.proname IN (" + list + u")");
    int status = st.fetch_one();
    if (status != 0) return status;
    if (st.int32(1) != expected) return 1;
  }
  // A release procedure that is missing or fails means "install", not an error.
  _DB_ExtendedError saved = conn->xerr;
  db::Statement st(conn);
  st.expect_failure(TZE_DBMS_ERROR).prepare(u"SELECT tze.release_procedure()");
  int status = st.fetch_one();
  int release = status == 0 ? st.int32(1) : 0;
  conn->xerr = saved;
  return status == 0 && release >= CURRENT_PROCEDURE_RELEASE ? 0 : 1;
}

int DB_instance_stored_procedures_create(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = DB_trans_updt_start(conn);
  if (status != 0) return status;
  for (const DB_RoutineFamily& family : kFamilies) {
    status = run_family(conn, family);
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 0, "ERROR creating the %s stored procedures. (%d)\n", family.name, status);
      db_instance_log_xerr(conn);
      // One transaction: nothing of the run stays, and what was there before is as it was.
      _DB_ExtendedError saved = conn->xerr;
      db_rollback_ddlsql(conn);
      conn->xerr = saved;
      return status;
    }
  }
  S_drop_all_filter_views(conn);
  return db_commit_ddlsql(conn);
}
}
