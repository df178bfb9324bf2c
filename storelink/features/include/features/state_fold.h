// state_fold.h: edits of states moved down into a versioned table's base table: one state's view made the new
// base (the states folded into it disappear), the edits of a state's lineage saved to the base while the
// states below it keep seeing what they saw, and one lineage's edits applied before versioning is switched off.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value: -65 for a null argument, -66 for a
// table without versioning or an empty text, -83 for an XML table, -226 for a raster table without its raster
// column (both before anything changes), -37 and -25 as the database answers them, -51 for any other database
// failure with its diagnostics in the extended error. A statement that touches no row is no error. Every
// failure rolls the transaction back, so nothing is half applied. For a raster table the rasters of the rows a
// fold deletes or replaces go in the same transaction when no business or adds row holds them any more.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "features/lineage_strings.h"
#include "tze/tze_records.h"

extern "C" {
// Makes the state's view the base: base rows deleted in the lineage go, the lineage's live adds rows become
// base rows, the delta rows of the folded states and of the state go, and delete records that named a version
// of the lineage name the base row. `lineage` is the state's lineage SELECT (alias l, values in the text, as
// DB_state_lineage_string writes it without markers), `folded` a state list. In compress mode the business,
// adds and deletes tables are locked exclusively first. Commits.
int DB_registered_table_make_state_base(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state, int,
                                        int, const char16_t* lineage, const char16_t* folded);
// Writes the edits of the lineage of `sq` (its ids above the lower state up to the state, markers bound from
// the record) into the base table: rows deleted there are deleted, updated rows updated in place, new rows
// inserted; the delta rows of those states go; delete records made below the lineage of its versions name the
// base row, and a state a version points at that modified the table and lies outside the lineage gets a delete
// record for any base row its view would hold twice. Nothing is committed (the caller commits per table).
int DB_registered_table_save_to_base(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state,
                                     int64_t lineage_name, const _DB_LineageSubquery* sq,
                                     const char16_t* lineage_list, const _DB_LineageSubquery* unused);
// Applies the edits of the lineage (name, up to the state) to the base table before versioning goes: base rows
// deleted in it go and its live adds rows are inserted. Nothing is committed.
int DB_registered_table_make_single_version(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state,
                                            int64_t lineage_name);
}
