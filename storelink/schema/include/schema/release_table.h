// release_table.h: the one-row table tze.version that records which release installed an instance, and
// the reads and writes of its row (the release record _TZ_ReleaseInfo, owned by the caller).
//
// Shared rules: as system_tables.h. The description travels as UTF-16 of at most 95 units plus terminator.
#pragma once

#include "schema/system_tables.h"
#include "tze/tze_records.h"

extern "C" {

// Creates tze.version, inserts the record (all six fields) as its row, grants SELECT to PUBLIC, then commits.
// Returns 0; -89 when the table already exists; -51 when the CREATE or the insert fails (logged,
// recorded); or the grant's code.
int DB_instance_release_table_create(_DB_InstanceRecord* conn, const _TZ_ReleaseInfo* release,
                                     const _DB_SystemStorageConfigRecord* storage);
// 0 when the table has the column tzesvr_rel_low (SELECT is then granted to PUBLIC again); -37 no table;
// -38 no such column (nothing granted); -1 another failure of the test; or the grant's code.
int DB_instance_release_table_exists(_DB_InstanceRecord* conn);
// Drops tze.version and commits. 0, -37 when there is none, or the DBMS code (recorded).
int DB_instance_release_table_drop(_DB_InstanceRecord* conn);
// Reads the row into *release. A table without tzesvr_rel_low leaves that field as the caller preset it.
// Returns 0; 110 when the table has no row; -88 when the table cannot be read at all; -51 (recorded).
int DB_instance_get_release(_DB_InstanceRecord* conn, _TZ_ReleaseInfo* release);
// Rewrites the row whose release equals old_release; no such row changes nothing and answers 0.
// Returns 0; -88 when the table does not exist; -51 (recorded). Does not commit.
int DB_instance_update_release(_DB_InstanceRecord* conn, int old_release, const _TZ_ReleaseInfo* release);
}
