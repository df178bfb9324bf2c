// spatial_index_test.cpp: the fixed answers of the spatial-index operations that have nothing to compute here.
#include "features/spatial_index.h"

#include <gtest/gtest.h>

#include "features/row_locks.h"

namespace {

TEST(SpatialIndex, GridSizesAreFixedAndStatisticsNotAvailable) {
  _DB_LayerRecord layer{};
  for (int id : {1, 77}) {
    layer.layer_id = id;
    layer.grid_sizes[0] = 5.0;
    double g[3] = {9, 9, 9};
    EXPECT_EQ(DB_layer_calculate_grid_sizes(nullptr, &layer, &g[0], &g[1], &g[2]), 0);
    EXPECT_EQ(g[0], -2.0);
    EXPECT_EQ(g[1], 0.0);
    EXPECT_EQ(g[2], 0.0);
  }
  EXPECT_EQ(DB_layer_sp_stats(nullptr, &layer), -1008);
}

}  // namespace
