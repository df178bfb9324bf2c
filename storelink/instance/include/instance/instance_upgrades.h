// instance_upgrades.h: the system-table upgrades that reach into the registered tables: 64-bit state ids and the
// column registry of release 9.0. The steps that stay inside schema tze are in schema/table_upgrades.h.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; each step can run again on an upgraded
// instance and changes nothing then. Requires: an open administrator's connection.
#pragma once

#include "core/db_records.h"

struct _DB_SystemStorageConfigRecord;

extern "C" {

// When versions.state_id is still a 32-bit integer: the state-id columns of every versioned registration's
// delta tables, then those of the version system tables, become bigint. 0, the versions test's failure, or the
// first failure of the two steps.
int DB_instance_states_table_upgrade(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// Column-registry rows of release 9.0 or older get this release's flags: the string, binary and date columns of
// each table listed are described again and their rows rewritten (a table that cannot be described is passed
// over; a failed rewrite ends that table), then the flags of the shape (0x20000), raster (0x80000) and type-10
// (0x100000) columns are added where missing. 0; -51 when the table list cannot be read; or an update's code.
int DB_instance_column_regsitry_migrate90(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                                          int old_release);
}
