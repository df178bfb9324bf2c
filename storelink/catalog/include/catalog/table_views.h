// table_views.h: views over one or more tables, with the layer's spatial column or the raster column a view
// carries found first (so the session can make a view layer or a raster-column view of it), and their drop.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Every name is checked and quoted
// (folded to lower case unless double-quoted; -322 for one that is empty or over 63 bytes). Requires: an open
// connection used by one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

// Units of the two column names a view creation hands back, terminator included.
constexpr int DB_VIEW_COLUMN_LEN = 32;

extern "C" {

// Creates view `view` ([owner.]name) as SELECT of the source columns ([[database:]owner.]table.column, or "*"
// as the column) FROM the construct's tables ("[owner.]table[ alias]", the session user the default owner)
// WHERE its where clause (a client's clause: parentheses balanced outside literals, no ';', no comment; a
// leading "where" is dropped). View column names (may be null) name the view's columns. Before that the source
// columns are walked: the layer whose spatial column one of them is gives *layer_id and the column's name in the
// view (its view column name when given) in spatial_column; a raster column gives *raster_id and raster_column.
// A view over a layer without "*" also selects the layer table's registered row-id column when no source column
// names it (qualified with the layer table's alias when the construct gives one). Outputs are 0 / empty when
// nothing was found. Committed. Returns 0; -133 (two layers' spatial columns); -247 (two raster columns); -238
// (the view exists); -37, -38 (a table or column the view reads does not exist); -42 (a where clause that does
// not stay one condition); -322; -65; the layer and registration lookups' codes; else -51.
int DB_table_create_view(_DB_InstanceRecord* conn, const char16_t* view, int16_t view_column_count,
                         int16_t source_column_count, const char16_t* const* view_columns,
                         const char16_t* const* source_columns, const _TZ_Construct* construct, int32_t* layer_id,
                         char16_t* spatial_column, int32_t* raster_id, char16_t* raster_column);
// DROP VIEW, committed. Returns 0, -239 (no such view), -25, -322, else -51.
int DB_view_drop(_DB_InstanceRecord* conn, const char16_t* view);
}
