// spatial_index.cpp: the rebuild of a layer's GiST index, and the spatial-index statistics and grid sizes, which
// have nothing to compute on this DBMS.
#include "features/spatial_index.h"

#include <cstdio>

#include "catalog/layer_indexes.h"
#include "catalog/transactions.h"
#include "features/row_locks.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

extern "C" {

int DB_layer_generate_spix(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, int quiet) {
  if (conn == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  DB_layer_disable_attr_indices(conn, layer->layer_id);  // a missing index is no reason to stop
  int status = DB_layer_enable_attr_indices(conn, layer);
  if (status != 0) return status;
  status = DB_trans_updt_commit(conn);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "Error (%d), Performing commit\n", status);
    return status;
  }
  if (!quiet) std::fputs("Generated Spatial Index\n", stdout);
  return 0;
}

int DB_layer_sp_stats(_DB_InstanceRecord*, const _DB_LayerRecord*) { return DB_NOT_AVAILABLE_ON_DBMS; }

int DB_layer_calculate_grid_sizes(_DB_InstanceRecord*, const _DB_LayerRecord*, double* grid1, double* grid2,
                                  double* grid3) {
  if (grid1 == nullptr || grid2 == nullptr || grid3 == nullptr) return TZE_INVALID_POINTER;
  *grid1 = -2.0;
  *grid2 = 0.0;
  *grid3 = 0.0;
  return 0;
}
}
