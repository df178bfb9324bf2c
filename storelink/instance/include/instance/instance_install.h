// instance_install.h: the installers of an instance's schema: the system tables in their fixed order (with
// the release row and first-level upgrades), the stored routines family by family in one transaction, the
// tests that tell whether both are there and current, and the sequence that lays out a new instance.
//
// Shared rules: 0 = success, negative TZ_ERROR_CODES otherwise. Messages go to the connection's error log.
// Requires: an open connection of the administrator.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/db_records.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_records.h"

// The release of the stored routines this build installs; release_procedure answers it.
constexpr int CURRENT_PROCEDURE_RELEASE = 59;

// One step of laying out a new instance: its name (what the progress report and the log give) and its call.
struct DB_InstallStep {
  const char* name;
  int (*run)(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
};

// One family of stored routines: its name in messages, the templates it runs (schema/sql, in order) and, for
// the clean-up steps of older instances, the step it runs instead.
struct DB_RoutineFamily {
  const char* name;
  std::vector<const char*> templates;
  int (*step)(_DB_InstanceRecord* conn);
};

// The steps of db_instance_install, in order (a static table).
std::span<const DB_InstallStep> db_instance_install_steps();
// The routine families in installation order (a static table).
std::span<const DB_RoutineFamily> db_instance_routine_families();
// The routine names the installation test counts, lower case as the catalogue keeps them.
std::span<const char* const> db_instance_procedure_names();

extern "C" {

// 1 when the stored routines must be installed or upgraded (a counted routine missing or doubled, or
// release_procedure missing, failing or answering less than CURRENT_PROCEDURE_RELEASE); 0 when they are
// complete and current; -51 (recorded) when the test's query fails. Changes nothing.
int DB_instance_stored_procedures_exists(_DB_InstanceRecord* conn);
// Installs every family of db_instance_routine_families() in order, then drops the filter views of older
// releases, all in one transaction: a failure rolls the whole run back (no routine of the run stays; those
// there before keep their definitions) and returns the failing family's code, with the family named in the
// log. 0 on success.
int DB_instance_stored_procedures_create(_DB_InstanceRecord* conn);
// 0 when every system table, the id sequences and the raster-column table answer; else the first failing
// test's code (a failed parse of the table query is logged as "DB_instance_system_tables_exists parse
// error.").
int DB_instance_system_tables_exists(_DB_InstanceRecord* conn);
// Creates the release row when there is none, refuses an incompatible release (-88), then tests each system
// table in its fixed order and creates or upgrades what is missing, logging each step. 0; -1 (a table could
// not be made, an inconsistent table, or LAYERS needs a schema upgrade); -88; or the code of a failed test or
// transaction start. `storage` may be null (no storage clauses).
int DB_instance_system_tables_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// This database installs no separate functions: the test reports them present, the creation does nothing.
int DB_instance_functions_exists(_DB_InstanceRecord* conn);
int DB_instance_functions_create(_DB_InstanceRecord* conn);

// Lays out a new instance (or completes a half-made one) by running db_instance_install_steps() in order:
// the system tables, the log-file pool, the id sequences, the DBTUNE and server-configuration tables, the
// stored routines and the shared-state tables. `storage` may be null. `progress`, when given, is called with
// each step's name before it runs. Returns 0 or the first failing step's code, with the step named in the log.
// A second run changes nothing.
int db_instance_install(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                        void (*progress)(void* ctx, const char* step), void* ctx);
}
