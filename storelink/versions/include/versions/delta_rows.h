// delta_rows.h: the row-level work on the adds table a<id> and deletes table d<id> of a versioned table that
// the session's edits use one statement at a time: the state whose version of a row a lineage sees, a delete
// recorded, an adds row removed, the table marked modified in a state, the delta rows of a list of states
// removed, both delta tables emptied, the column rows are addressed by, and whether delta rows exist.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a statement that touches no row is no
// error. A state list is "1,2,3" (digits, commas, blanks) or the long form the lineage strings write
// (" SELECT unnest(CAST('{1,2,3}' AS bigint[])) "); it is bound as one bigint[] value, never spliced, and
// anything else is refused with -66. Statements run on the current (primary) connection inside the caller's
// transaction; the modified mark runs and commits on the secondary, and the state-list removal ends the
// primary's transaction itself. A DBMS failure is -51 with the diagnostics in the extended error; -25 and
// -37 pass through. A raster table's raster column is found through core/raster_version_hooks.h (-226 without
// one) before anything is deleted. XML columns are not kept on this DBMS: where XML documents decide (a row's
// state, an adds row with document ids, a state's rows removed), these answer -83.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

struct _DB_StreamRecord;

extern "C" {

// The state whose version of row `row_id` the lineage `lineage` sees: 0 for the base row (no deletes row
// with that row id deleted in the lineage), else the adds row's state (in the lineage, not deleted by a
// deletes row of its own state in the lineage). For a layer (0x4) *rowid_value gets the base or adds row's
// row-id column (-1 when NULL). *raster_id gets that version's raster id in a raster table (0 when NULL or for
// another table); *xml_slots is set to null. 0; -22 when the lineage sees no version; -65; -66 (lineage); -83
// (XML table); -226 (raster table without its raster column); -51.
int DB_registered_table_get_row_state(_DB_InstanceRecord* conn, _DB_StreamRecord* stream,
                                      const _TZ_Registration* reg, int64_t editing_state, const char16_t* lineage,
                                      const void* unused_subquery1, const void* unused_subquery2, int32_t row_id,
                                      int64_t* state_id, int32_t* rowid_value, int32_t** xml_slots,
                                      int32_t* raster_id);
// Records that the version of row_id living in state_id was deleted in deleted_at. 0 or the statement's code.
int DB_registered_table_insert_delete_row(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int32_t row_id,
                                          int64_t state_id, int64_t deleted_at);
// Removes the adds row (row_id, state_id). With a raster id above 0 the raster column is found first (-226),
// and the raster goes with the row, in the caller's transaction, unless a business or adds row still holds it.
// XML document ids of an XML table answer -83 before anything is deleted (their orphan tests are not built).
// 0, the raster deletion's or the statement's code.
int DB_registered_table_delete_adds_row(_DB_InstanceRecord* conn, _DB_StreamRecord* stream,
                                        const _TZ_Registration* reg, int unused1, int32_t row_id, int64_t state_id,
                                        int unused2, const int32_t* xml_ids, int32_t raster_id);
// Marks the table modified in the state through tze.flag_mvtable_modified on the secondary connection, which
// commits at once (the mark stays when the caller's edit rolls back). The call stays prepared on the
// connection; a null state releases it. 0; -12; a routine code (-25 when the caller may not write the
// table); -51.
int DB_registered_table_mark_modified(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                      const _TZ_StateInfo* state);
// Removes every delta row of the states: adds rows of the states, then deletes rows naming them as row state
// or as deleted-at state; a raster table's rasters those adds rows held go too when no row holds them any more;
// commits, or rolls back on any failure. 0, -25, -37, -51, -66, -83 (an XML table), -226 (a raster table
// without its raster column).
int DB_registered_table_remove_state(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state_id);
int DB_registered_table_remove_state_list(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                          const char16_t* state_list);
// Empties the adds table, then the deletes table (not committed here); when the first fails its error is kept
// and answered. An archiving registration first closes its history's open rows (-414 without an archive). Of a
// raster table, the rasters the adds rows held and no business row holds go too, with their bands, band objects
// and tiles, in the same transaction (a raster flag without its raster column has none).
int DB_registered_table_truncate(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
// The column rows of the table are addressed by (32 units): a system-kept row-id column; a user row-id column
// of a small integer or integer type; a layer's row-id column (-169 when it names none); a raster registration's
// raster column (-226 without one); else -186.
int DB_registered_table_get_row_query_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                             char16_t* column);
// *flag := 1 when the adds or deletes table holds a row, else 0 (0 for an unversioned registration or a delta
// table that does not exist). 0 or the count's code.
int DB_registered_table_has_delta_rows(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int32_t* flag);

// Frees the connection's prepared modified mark (at close).
void db_mv_modified_release(_DB_InstanceRecord* conn);
}
