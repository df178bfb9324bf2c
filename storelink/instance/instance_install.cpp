// instance_install.cpp: the system tables of an instance in their fixed order (test, then create or upgrade,
// each step logged), their test as a whole, and the sequence that lays out a new instance.
#include "instance/instance_install.h"

#include <cstdio>

#include "catalog/transactions.h"
#include "core/error_report.h"
#include "core/statement.h"
#include "instance/instance_checks.h"
#include "instance/instance_misc.h"
#include "instance/instance_upgrades.h"
#include "schema/dbtune.h"
#include "schema/id_sequences.h"
#include "schema/release_table.h"
#include "schema/server_config.h"
#include "schema/shared_state.h"
#include "schema/system_tables.h"
#include "schema/table_upgrades.h"
#include "schema/version_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_release.h"
#include "tze/tze_string.h"

namespace {

// The release an instance made by this build records: parsed from "9.2", the description from the DBMS
// revision texts (first, third, second).
_TZ_ReleaseInfo this_release() {
  _TZ_ReleaseInfo r{};
  int major = 0, minor = 0, bugfix = 0;
  std::sscanf(TZE_RELEASE_TEXT, "%d.%d.%d", &major, &minor, &bugfix);
  r.major = major;
  r.minor = minor;
  r.patch = bugfix;
  r.release = TZE_RELEASE_NUMBER;
  r.tzesvr_rel_low = TZE_RELEASE_LOW;
  char rel[DB_REV_TEXT_LEN], date[DB_REV_TEXT_LEN], build[DB_REV_TEXT_LEN];
  DB_dbms_get_rev(rel, date, build);
  char text[3 * DB_REV_TEXT_LEN + 3];
  std::snprintf(text, sizeof text, "%s %s %s", rel, build, date);
  constexpr size_t units = sizeof r.description / sizeof r.description[0];
  TZS_utf8_to_wstr(r.description, units, text);
  r.description[units - 1] = 0;
  return r;
}

// What one run of the table steps learns on the way.
struct TableRun {
  int release = 0;             // the stored release number (this build's when the row was made now)
  bool states_created = false;  // the STATES table was made in this run
  int lineages_test = 0;        // the last test's answer (STATE_LINEAGES' creator reads its own)
};

using TableTest = int (*)(_DB_InstanceRecord*, const _DB_SystemStorageConfigRecord*);
using TableMake = int (*)(_DB_InstanceRecord*, const _DB_SystemStorageConfigRecord*, TableRun*);
// What a row does with a test answer other than 0 and its "missing" one: kCreate, kUnverified (the "unable to
// verify" path with *answer, which the handler may replace), or the step's result (0 goes on).
constexpr int kCreate = 1, kUnverified = 2;
using TableOther = int (*)(_DB_InstanceRecord*, const _DB_SystemStorageConfigRecord*, TableRun*, int* answer);

struct TableStep {
  const char* name;     // the table in messages
  const char* subject;  // what is being created, in messages ("<name> table" when null)
  const char* failed;   // the subject of the creation failure message, when it differs
  TableTest test;
  int missing;          // the test's answer that means "create"
  TableMake make;
  TableOther other;     // null: every other answer is "unable to verify"
};

// -53: the table holds a column of another type; nothing here can mend it.
template <const char* Name>
int inconsistent(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*, TableRun*, int* answer) {
  if (*answer != TZE_INVALID_COLUMN_TYPE) return kUnverified;
  TZS_print_tzeerr(conn->errlog, 0, "Inconsistent data type in %s table.\n", Name);
  return TZE_FAILURE;
}
constexpr char kGeocol[] = "GEOMETRY_COLUMNS", kRascol[] = "RASTER_COLUMNS", kLocators[] = "LOCATORS";

int spatial_ref_upgrade(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*, TableRun*, int* answer) {
  if (*answer != TZE_ATTR_NOEXIST) return kUnverified;
  TZS_print_tzeerr(conn->errlog, 0, "SPATIAL_REFERENCES table being upgraded...\n");
  int status = DB_instance_spatial_ref_table_upgrade(conn);
  if (status == 0) return 0;
  TZS_print_tzeerr(conn->errlog, 0, "ERROR in upgrading  SPATIAL_REFERENCE table.\nError: %d\n", status);
  db_instance_log_xerr(conn);
  return TZE_FAILURE;
}

int layers_need_upgrade(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*, TableRun*, int*) {
  TZS_print_tzeerr(conn->errlog, 0, "Need to upgrade TZE table schema.\n");
  return TZE_FAILURE;
}

// -53 on VERSIONS: the STATES table still has 32-bit ids; a failed upgrade is reported as a failed test.
int states_upgrade(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage, TableRun*,
                   int* answer) {
  if (*answer != TZE_INVALID_COLUMN_TYPE) return kUnverified;
  int status = DB_instance_states_table_upgrade(conn, storage);
  if (status == 0) return 0;
  *answer = status;
  return kUnverified;
}

// -38 on STATE_LINEAGES: a table of the older layout, rebuilt by the creator.
int lineages_old_layout(_DB_InstanceRecord*, const _DB_SystemStorageConfigRecord*, TableRun*, int* answer) {
  return *answer == TZE_ATTR_NOEXIST ? kCreate : kUnverified;
}

int make_lineages(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage, TableRun* run) {
  // Only an existing table of the older layout is migrated: a missing one has nothing to keep, whatever
  // release made the instance.
  int convert = run->lineages_test == TZE_ATTR_NOEXIST ? 1 : 0;
  int status = DB_instance_lineages_table_create(conn, storage, convert, run->states_created ? 1 : 0);
  // A table rebuilt from the states holds the paths of the leaf states; the base state's own row (0, 0) comes
  // with the table's test, as in a new table.
  if (status == 0 && !run->states_created) status = DB_instance_lineages_table_exists(conn, storage);
  return status;
}

template <int (*Test)(_DB_InstanceRecord*)>
int test_of(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*) {
  return Test(conn);
}
template <int (*Make)(_DB_InstanceRecord*, const _DB_SystemStorageConfigRecord*)>
int make_of(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage, TableRun*) {
  return Make(conn, storage);
}

const TableStep kTableSteps[] = {
    {"SPATIAL_REFERENCES", nullptr, "SPATIAL_REFERENCE table", test_of<DB_instance_spatial_ref_table_exists>,
     TZE_TABLE_NOEXIST, make_of<DB_instance_spatial_ref_table_create>, spatial_ref_upgrade},
    {"GEOMETRY_COLUMNS", nullptr, nullptr, test_of<DB_instance_geocol_table_exists>, TZE_TABLE_NOEXIST,
     make_of<DB_instance_geocol_table_create>, inconsistent<kGeocol>},
    {"LAYERS", nullptr, nullptr, test_of<DB_instance_layers_table_exists>, TZE_LAYERS_TABLE_MISSING,
     make_of<DB_instance_layers_table_create>, layers_need_upgrade},
    {"RASTER_COLUMNS", nullptr, nullptr, test_of<DB_instance_rascol_table_exists>, TZE_TABLE_NOEXIST,
     make_of<DB_instance_rascol_table_create>, inconsistent<kRascol>},
    {"TABLE_REGISTRY", nullptr, nullptr, test_of<DB_instance_registry_table_exists>, TZE_TABLE_NOEXIST,
     make_of<DB_instance_registry_table_create>, nullptr},
    {"STATES", nullptr, nullptr, DB_instance_states_table_exists, TZE_TABLE_NOEXIST,
     [](_DB_InstanceRecord* c, const _DB_SystemStorageConfigRecord* s, TableRun* run) {
       int status = DB_instance_states_table_create(c, s);
       run->states_created = status == 0;
       return status;
     },
     nullptr},
    {"VERSIONS", nullptr, nullptr, DB_instance_versions_table_exists, TZE_TABLE_NOEXIST,
     make_of<DB_instance_versions_table_create>, states_upgrade},
    {"CURRENT_STATE_LINEAGE", nullptr, nullptr, test_of<DB_instance_current_state_lineage_table_exists>,
     TZE_TABLE_NOEXIST, make_of<DB_instance_current_state_lineage_table_create>, nullptr},
    {"MVTABLES_MODIFIED", nullptr, nullptr, test_of<DB_instance_modified_table_exists>, TZE_TABLE_NOEXIST,
     make_of<DB_instance_modified_table_create>, nullptr},
    {"METADATA", nullptr, nullptr, DB_instance_metadata_table_exists, TZE_TABLE_NOEXIST,
     make_of<DB_instance_metadata_table_create>, nullptr},
    {"STATE_LINEAGES", nullptr, nullptr, DB_instance_lineages_table_exists, TZE_TABLE_NOEXIST, make_lineages,
     lineages_old_layout},
    {"LOCATORS", nullptr, nullptr, DB_instance_tzelocators_table_exists, TZE_TABLE_NOEXIST,
     make_of<DB_instance_tzelocators_table_create>, inconsistent<kLocators>},
    {"TAGS", "XML tables", nullptr, test_of<DB_instance_xmltags_table_exists>, TZE_TABLE_NOEXIST,
     make_of<DB_instance_xml_tables_create>, nullptr},
    {"COLUMN_REGISTRY", nullptr, nullptr, test_of<DB_instance_column_registry_table_exists>, TZE_TABLE_NOEXIST,
     make_of<DB_instance_column_registry_table_create>, nullptr},
    {"ARCHIVES", nullptr, nullptr, test_of<DB_instance_archives_table_exists>, TZE_TABLE_NOEXIST,
     make_of<DB_instance_archives_table_create>, nullptr},
    // The data model's change counters, which clients read through the instance.
    {"KDS_TABLES_LAST_MODIFIED", nullptr, nullptr, test_of<DB_instance_kds_table_exists>, TZE_TABLE_NOEXIST,
     make_of<DB_instance_kds_table_create>, nullptr},
    // The geocoding rule files that locators read with "UseRuleTables".
    {"GCDRULES", nullptr, nullptr, test_of<DB_instance_gcdrules_table_exists>, TZE_TABLE_NOEXIST,
     make_of<DB_instance_gcdrules_table_create>, nullptr},
};

// Tests one table and creates or upgrades it as its row says: 0 to go on, else the run's result.
int run_table_step(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage, const TableStep& step,
                   TableRun* run) {
  int answer = step.test(conn, storage);
  if (answer == 0) return 0;
  run->lineages_test = answer;
  int action = answer == step.missing ? kCreate : kUnverified;
  if (action != kCreate && step.other != nullptr) action = step.other(conn, storage, run, &answer);
  if (action == kUnverified) {
    TZS_print_tzeerr(conn->errlog, 0, "Unable to verify the existence of the %s table, error = %d.\n", step.name,
                     answer);
    db_instance_log_xerr(conn);
    return answer;
  }
  if (action != kCreate) return action;
  db_clear_tze_error(conn);
  char subject[64];
  if (step.subject != nullptr)
    std::snprintf(subject, sizeof subject, "%s", step.subject);
  else
    std::snprintf(subject, sizeof subject, "%s table", step.name);
  TZS_print_tzeerr(conn->errlog, 0, "%s being created...\n", subject);
  int status = step.make(conn, storage, run);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0, "ERROR in creating %s.\nError: %d\n",
                     step.failed != nullptr ? step.failed : subject, status);
    db_instance_log_xerr(conn);
    return TZE_FAILURE;
  }
  TZS_print_tzeerr(conn->errlog, 0, "%s created...\n", subject);
  return 0;
}

// The release row: read, or made for this build when there is none; an incompatible release is refused.
int release_step(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage, TableRun* run) {
  _TZ_ReleaseInfo stored{};
  int status = DB_instance_get_release(conn, &stored);
  if (status == TZE_INSTANCE_NOT_AVAILABLE) {
    db_clear_tze_error(conn);
    stored = this_release();
    status = DB_instance_release_table_create(conn, &stored, storage);
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 0, "Error creating VERSION table. (%d)\n", status);
      db_instance_log_xerr(conn);
      return status;
    }
    TZS_print_tzeerr(conn->errlog, 0, "VERSION table created...\n");
  } else if (status != 0) {
    db_instance_log_xerr(conn);
    TZS_print_tzeerr(conn->errlog, 0, "ERROR getting TZE server Release. (%d).\n", status);
    return status;
  }
  if (stored.release < TZE_RELEASE_LOW || stored.release > 99999) {
    const _TZ_ReleaseInfo current = this_release();
    TZS_print_tzeerr(conn->errlog, 0,
                     "Previous TZE Server Release %d.%d.%d is not compatible with the current Release "
                     "%d.%d.%d.\n\n",
                     stored.major, stored.minor, stored.patch, current.major, current.minor, current.patch);
    return TZE_INSTANCE_NOT_AVAILABLE;
  }
  run->release = stored.release;
  return 0;
}

// Installation order of a new instance: the system tables, the tables and sequences the routines and the shared
// state read, the routines, then the shared-state tables.
constexpr DB_InstallStep kSteps[] = {
    {"system tables", DB_instance_system_tables_create},
    {"log-file pool", [](auto* c, auto* s) { return DB_instance_logfile_pool_tables_create(c, s, 0); }},
    {"id sequences", DB_instance_shared_memory_create},
    {"DBTUNE", DB_instance_dbtune_table_create},
    {"server configuration", DB_instance_svr_config_tables_create},
    {"stored routines",
     [](auto* c, auto*) {
       int status = DB_instance_stored_procedures_exists(c);
       return status == 1 ? DB_instance_stored_procedures_create(c) : status;
     }},
    {"shared-state tables", [](auto* c, auto*) { return SM_master_init(c); }},
};

}  // namespace

std::span<const DB_InstallStep> db_instance_install_steps() { return kSteps; }

extern "C" {

int DB_instance_system_tables_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // The administration schema is a user of its own elsewhere; here it is made when missing.
  int status = db_schema_ensure_tze(conn);
  if (status == 0) status = DB_trans_def_start(conn);
  if (status != 0) {
    db_instance_log_xerr(conn);
    TZS_print_tzeerr(conn->errlog, 0, "ERROR starting default transaction. (%d).\n", status);
    return status;
  }
  TableRun run;
  status = release_step(conn, storage, &run);
  for (const TableStep& step : kTableSteps) {
    if (status != 0) break;
    status = run_table_step(conn, storage, step, &run);
  }
  return status;
}

int DB_instance_system_tables_exists(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  static const char16_t* const kTables[] = {
      u"layers", u"spatial_references", u"table_registry", u"versions", u"geometry_columns", u"raster_columns",
      u"states", u"state_lineages", u"lineages_modified", u"mvtables_modified", u"metadata", u"locators",
      u"server_config", u"column_registry"};
  std::u16string list;
  for (const char16_t* t : kTables) list += std::u16string(list.empty() ? u"" : u",") + u"'tze." + t + u"'";
  db::Statement st(conn);
  st.prepare(u"SELECT count(*) FROM unnest(ARRAY[" + list + u"]) t(name) WHERE to_regclass(t.name) IS NULL");
  int status = st.fetch_one();
  if (status == 0 && st.int32(1) != 0) status = TZE_TABLE_NOEXIST;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0, "DB_instance_system_tables_exists parse error.\n");
    return status;
  }
  status = DB_instance_shared_memory_exists(conn);
  if (status == 0) status = DB_instance_states_constraint_exists(conn);
  if (status == 0) status = DB_instance_rascol_table_exists(conn);
  return status;
}

int DB_instance_functions_exists(_DB_InstanceRecord*) { return 0; }
int DB_instance_functions_create(_DB_InstanceRecord*) { return 0; }

int db_instance_install(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                        void (*progress)(void* ctx, const char* step), void* ctx) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  for (const DB_InstallStep& step : kSteps) {
    if (progress != nullptr) progress(ctx, step.name);
    int status = step.run(conn, storage);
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
