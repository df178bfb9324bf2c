// spatial_tables.h: spatial tables made outside the system (discovered, then registered as layers), and the
// re-projection of a layer's stored shapes when its spatial reference changes.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Progress and failures of a
// re-projection go to the connection's error log. Requires: an open connection used by one thread.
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

// Re-projects the stored shapes of the layer's table (and of its adds table when the table is multiversion) to
// the layer's new coordinate reference (layer->coordref), through PROJ, read in batches of the autocommit interval
// (1000 when unset); records the new srid in tze.geometry_columns and in the layer's row and declares the column
// with the new PostGIS srid, all in one transaction with the shapes (the new reference's row is found or made and
// committed first); layer->coordref takes the srid. The table's GiST indexes are dropped for the work and made
// again in that transaction (unless the layer is in load-only mode). Returns 0, -255 (the layer's old reference is
// gone), -1 (PROJ cannot transform between the two systems, logged), -38 (no spatial column), or the failing
// statement's code. A failure leaves the layer, its rows, their declared srid and its indexes as they were; the
// error log names the table and the DBMS error. A table an earlier attempt left half moved has only the rest
// of its rows moved.
int S_layer_transform_geometries(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
}
