// state_copy.h: moving row versions of a versioned table between states: the edits of a set of states copied
// into a receiving state, listed rows copied from one state into another, one state's edits of listed rows
// undone, and the latest edit a lineage holds of listed rows undone.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value: -65 for a null argument, -66 for a
// table without versioning, a bad list or count, -83 for an XML table, -226 for a raster table without its
// raster column (both before anything changes), -37 and -25 as the database answers them, -51 for any other
// database failure with its diagnostics in the extended error. A statement that touches no row is no error.
// State lists are texts the layer builds from state records (ids separated by commas, or a SELECT of ids),
// placed after IN; row ids are bound as one array. For a raster table the rasters of the adds rows a copy or
// restore removes go in the same transaction when no business or adds row holds them any more.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

extern "C" {
// Every row version written in the `changed` states and still alive there becomes an adds row of `target`;
// every row deleted there is deleted at `target` in the version the receiving side sees (an adds row of
// `adds_lineage` not deleted in `deletes_lineage`, or the base row). Both statements commit together; a
// failure rolls back.
int DB_registered_table_copy_changes(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t target, int unused,
                                     const char16_t* deletes_lineage, const char16_t* changed,
                                     const char16_t* adds_lineage);
// Replaces, in the target state, the versions of the listed rows by the versions the source state sees (rows
// the source does not see are left alone). The lineage lists are the two states' lineages; the lineage names
// are not read. Commits at the end (answering the commit's result); a failure rolls back.
int DB_registered_table_copy_state_rows(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t source,
                                        const char16_t* source_lineage, int64_t source_lineage_name, int64_t target,
                                        const char16_t* target_lineage, int64_t target_lineage_name,
                                        const int32_t* rowids, int count);
// Undoes the state's own edits of the listed rows: its adds rows and the deletes it made, in one statement.
// Nothing is committed.
int DB_registered_table_restore_rows(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state,
                                     const int32_t* rowids, int count);
// For each listed row, removes the latest edit the lineage up to the state holds of it (the latest being the
// highest state id): an insert or update goes, or a delete goes and the version it hid is seen again. One
// statement; nothing is committed.
int DB_registered_table_restore_rows_from_lineage_by_rowid(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                                           int64_t state, int64_t lineage_name, const int32_t* rowids,
                                                           int count);
}
