// instance_install.h: lays out a new instance in an empty database: every system table, sequence and seed
// row, the shared-state tables and the stored routines, in installation order. A second run changes nothing.
#pragma once

#include <span>

#include "core/db_records.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_records.h"

// One step of the installation: its name (what the progress report and the log give) and its creator.
struct DB_InstallStep {
  const char* name;
  int (*run)(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage, const _TZ_ReleaseInfo* release);
};

// The installer's steps in the order db_instance_install runs them (a static table).
std::span<const DB_InstallStep> db_instance_install_steps();

extern "C" {
// Runs every step of db_instance_install_steps() in order on the connection (as the administrator); a creator
// that finds its object already there counts as done. `storage` may be null (empty storage clauses).
// `progress`, when given, is called with the name of each step before it runs. Returns 0 or the first failing
// step's code, with the step named in the log.
int db_instance_install(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                        void (*progress)(void* ctx, const char* step), void* ctx);
}
