// view_checks.h: whether a view is the multiversion view of a registered table, and the catalogue answers
// that are fixed on this DBMS. (Whether a registered table is a view: db_is_object_view, layer_rows.h.)
#pragma once

#include "core/db_records.h"

extern "C" {
// Units of the table name DB_is_mv_view writes.
constexpr int DB_MV_VIEW_TABLE_LEN = 160;
// The registered table (client form, DB_MV_VIEW_TABLE_LEN units) whose multiversion view `view` ([owner.]
// name; the session user's by default) is; an empty name when it is none. 0; -37 without the registry; the
// name's codes (-162, -322); -51.
int DB_is_mv_view(_DB_InstanceRecord* conn, const char16_t* view, char16_t* table);
// A layer always counts as the first layer of its table here: 1.
int DB_is_first_layer(_DB_InstanceRecord* conn);
// PostgreSQL keeps its indexes itself: -83.
int DB_table_rebuild_index(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* index,
                           const _TZ_Registration* reg);
}
