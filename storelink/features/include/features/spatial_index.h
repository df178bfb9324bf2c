// spatial_index.h: spatial-index operations of a layer. The index is the table's own GiST index, so a rebuild
// drops and makes it again by its name; index statistics are not offered and the grid sizes are fixed.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Requires: an open connection used by one
// thread.
#pragma once

#include "core/layer_record.h"

extern "C" {

// Drops the layer's index a<id>_ix1 (and the older a<id>_ix2), makes it again unless the table still has a GiST
// index of another name, and commits (not inside a user transaction). Prints "Generated Spatial Index" on the
// standard output unless quiet is set. Returns 0, the index creation's code, or the commit's (logged).
int DB_layer_generate_spix(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, int quiet);
// Spatial-index statistics are not available on this DBMS: -1008 (DB_NOT_AVAILABLE_ON_DBMS, row_locks.h).
int DB_layer_sp_stats(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer);
// The grid sizes of a layer's spatial index: -2.0, 0.0, 0.0 for every layer. 0.
int DB_layer_calculate_grid_sizes(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, double* grid1,
                                  double* grid2, double* grid3);
}
