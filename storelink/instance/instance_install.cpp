// instance_install.cpp: the order in which a new instance's objects are created.
// Each step is one creator of its own file; this only sequences them and reads "already there" as done.
#include "instance/instance_install.h"

#include "core/error_report.h"
#include "schema/dbtune.h"
#include "schema/id_sequences.h"
#include "schema/release_table.h"
#include "schema/server_config.h"
#include "schema/shared_state.h"
#include "schema/sql_templates.h"
#include "schema/system_tables.h"
#include "schema/version_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_release.h"
#include "tze/tze_string.h"

namespace {

_TZ_ReleaseInfo this_release() {
  _TZ_ReleaseInfo r{};
  r.major = TZE_RELEASE_MAJOR;
  r.minor = TZE_RELEASE_MINOR;
  r.patch = 0;
  r.release = TZE_RELEASE_NUMBER;
  r.tzesvr_rel_low = TZE_RELEASE_LOW;
  constexpr size_t units = sizeof r.description / sizeof r.description[0];
  TZS_wstrncpy(r.description, u"Pelmar " TZE_RELEASE_TEXT u" for PostgreSQL", units - 1);
  return r;
}

// Every creator of a new instance, in the order they run: each one's objects are there before a later one
// needs them (the schema first, the routines over the tables last).
constexpr DB_InstallStep kSteps[] = {
    {"schema tze", [](auto* c, auto*, auto*) { return db_schema_ensure_tze(c); }},
    {"release table", [](auto* c, auto* s, auto* r) { return DB_instance_release_table_create(c, r, s); }},
    {"spatial references", [](auto* c, auto* s, auto*) { return DB_instance_spatial_ref_table_create(c, s); }},
    {"geometry columns", [](auto* c, auto* s, auto*) { return DB_instance_geocol_table_create(c, s); }},
    {"layers", [](auto* c, auto* s, auto*) { return DB_instance_layers_table_create(c, s); }},
    {"raster columns", [](auto* c, auto* s, auto*) { return DB_instance_rascol_table_create(c, s); }},
    {"table registry", [](auto* c, auto* s, auto*) { return DB_instance_registry_table_create(c, s); }},
    {"states", [](auto* c, auto* s, auto*) { return DB_instance_states_table_create(c, s); }},
    {"versions", [](auto* c, auto* s, auto*) { return DB_instance_versions_table_create(c, s); }},
    {"current state lineage",
     [](auto* c, auto* s, auto*) { return DB_instance_current_state_lineage_table_create(c, s); }},
    {"modified states", [](auto* c, auto* s, auto*) { return DB_instance_modified_table_create(c, s); }},
    {"metadata", [](auto* c, auto* s, auto*) { return DB_instance_metadata_table_create(c, s); }},
    {"lineages", [](auto* c, auto* s, auto*) { return DB_instance_lineages_table_create(c, s, 0, 1); }},
    {"locators", [](auto* c, auto* s, auto*) { return DB_instance_tzelocators_table_create(c, s); }},
    {"column registry", [](auto* c, auto* s, auto*) { return DB_instance_column_registry_table_create(c, s); }},
    {"archives", [](auto* c, auto* s, auto*) { return DB_instance_archives_table_create(c, s); }},
    {"log-file pool", [](auto* c, auto* s, auto*) { return DB_instance_logfile_pool_tables_create(c, s, 0); }},
    {"DBTUNE", [](auto* c, auto* s, auto*) { return DB_instance_dbtune_table_create(c, s); }},
    {"server configuration", [](auto* c, auto* s, auto*) { return DB_instance_svr_config_tables_create(c, s); }},
    {"id sequences", [](auto* c, auto* s, auto*) { return DB_instance_shared_memory_create(c, s); }},
    {"shared-state tables", [](auto* c, auto*, auto*) { return SM_master_init(c); }},
    {"stored routines", [](auto* c, auto*, auto*) { return db_sql_template_run_all(c); }},
};

}  // namespace

std::span<const DB_InstallStep> db_instance_install_steps() { return kSteps; }

extern "C" {

int db_instance_install(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                        void (*progress)(void* ctx, const char* step), void* ctx) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  const _TZ_ReleaseInfo release = this_release();
  for (const DB_InstallStep& step : kSteps) {
    if (progress != nullptr) progress(ctx, step.name);
    int status = step.run(conn, storage, &release);
    if (status == TZE_TABLE_EXISTS || status == TZE_RELEASE_TABLE_EXISTS) {
      db_clear_tze_error(conn);
      status = 0;
    }
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 0, "Instance installation failed at %s (%d).\n", step.name, status);
      return status;
    }
  }
  return 0;
}
}
