// spatial_tables.h: spatial tables made outside the system (discovered, then registered as layers). The
// re-projection of a layer's stored shapes is in layer_reproject.h.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Requires: an open connection used by one thread.
#pragma once

#include "core/db_records.h"
#include "core/layer_record.h"
#include "hx/hx.h"

extern "C" {

// The base tables with exactly one geometry column and no layer row, one layer record per table (at most
// *count on entry), each linked to the next coordinate reference of `coordrefs`: owner, table and column in
// lower case, entity flags from the column's type plus z, m and "existing table" (0x20), an empty extent, and
// the spatial reference whose PostGIS srid the shapes carry (a table whose reference cannot be found is left out
// with two lines in the error log). Adds tables ("a" and a number) are never listed. With auto-registration off
// nothing is read. Always answers 0; *count is the number filled (0 after a failing catalogue read, whose
// error stays in the extended error).
int DB_layer_discover_spatial_tables(_DB_InstanceRecord* conn, _DB_LayerRecord* layers, HxCoordRef* coordrefs,
                                     int* count);

// Registers the layer's table and writes the layer's rows. The caller's registration record keeps its id, its
// row-id column and its flags; the layer gives owner, table, description and keyword, the DBMS clock the date,
// the minimum id is 1 and the flags gain 0x4 (layer), and 0x80 for a view. A table registered already (-218
// from the insert) keeps its registration row and id: its flags stay and gain the layer's, and it keeps its
// row-id column when the caller names none; *reg then holds that row. The registration is committed (insert or
// update); the layer's rows are not. Returns 0, -19 (the layer exists), -37 (no such table), the registry's
// and the layer insert's codes.
int DB_layer_register_spatial_table(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, _TZ_Registration* reg);
}
