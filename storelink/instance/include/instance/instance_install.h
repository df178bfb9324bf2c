// instance_install.h: lays out a new instance in an empty database: every system table, sequence and seed
// row, the shared-state tables and the stored routines, in installation order. A second run changes nothing.
#pragma once

#include "core/db_records.h"
#include "tze/tze_dbtune.h"

extern "C" {
// Runs every creator in order on the connection (as the administrator); a creator that finds its object
// already there counts as done. `storage` may be null (empty storage clauses). `progress`, when given, is
// called with the name of each step before it runs. Returns 0 or the first failing creator's code, with
// the step named in the log.
int db_instance_install(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                        void (*progress)(void* ctx, const char* step), void* ctx);
}
