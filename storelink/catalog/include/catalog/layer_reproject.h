// layer_reproject.h: the re-projection of a layer's stored shapes when its spatial reference changes, started by
// the layer's row update (layer_rows.h).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Progress and failures go to the
// connection's error log. Requires: an open connection used by one thread.
#pragma once

#include "core/db_records.h"
#include "core/layer_record.h"

extern "C" {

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
