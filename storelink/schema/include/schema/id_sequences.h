// id_sequences.h: the eight id sequences of an instance (layers, tables, raster columns, states, versions,
// metadata, locators, connections) together with the shared-state tables they come with.
//
// Shared rules: as system_tables.h. Sequences live in tze without a cache; the seven catalogue ones start
// after the largest id already stored and end at 2147483647; the connection one starts at 1 and cycles.
#pragma once

#include "schema/system_tables.h"

struct TZ_ERRLOG;

extern "C" {

// Drops the old TZE_object_ids table when present, creates each missing sequence (seeded from its
// table), then creates each missing shared-state table; upgrades an older process_information, and
// rebuilds a tables_modified whose row count is not 6. Nothing is undone on failure.
// Returns 0; -1 when a sequence cannot be tested, seeded or created (logged with the DBMS error); else the
// code of the first shared-state table that cannot be tested, created or upgraded.
int DB_instance_shared_memory_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);

// 0 when all eight sequences and the seven shared-state tables are present; -1 when a sequence is missing
// (logged with S_print_setup_err) or cannot be tested; else the first failing table test's code. An old
// process_information is upgraded on the way.
int DB_instance_shared_memory_exists(_DB_InstanceRecord* conn);

// Logs the setup hint for a missing object.
void S_print_setup_err(const char16_t* object_name, TZ_ERRLOG* errlog);
}
