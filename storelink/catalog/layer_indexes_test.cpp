// layer_indexes_test.cpp: the layer index entry points without work on this DBMS answer 0 and touch no
// connection.
#include "catalog/layer_indexes.h"

#include <gtest/gtest.h>

TEST(LayerIndexEntries, EntriesWithoutWorkAnswerZeroWithoutAConnection) {
  // The array holds entries of one signature; a new entry that does nothing and takes a connection
  // and one layer record belongs here.
  int (*const entries[])(_DB_InstanceRecord*, _DB_LayerRecord*) = {
      DB_layer_enable_spix_indices,      DB_layer_disable_spix_indices, DB_layer_enable_feat_indices,
      DB_layer_disable_feat_indices,     DB_layer_enable_node_indices,  DB_layer_disable_node_indices,
      DB_layer_enable_attr_constraints,  DB_layer_disable_attr_constraints,
      DB_layer_verify_spatial_index_parameters, db_save_spatial_index, DB_SDO_enable_geom_index,
      DB_SDO_disable_geom_index,         DB_SDO_enable_index_indices,   DB_SDO_disable_index_indices,
      DB_SDO_PopulateIndex,              DB_SDO_update_sdodim_table};
  for (auto entry : entries) EXPECT_EQ(entry(nullptr, nullptr), 0);
  // Called on its own because it takes a second layer record and so does not fit the array's type.
  EXPECT_EQ(DB_layer_alter_spix_table(nullptr, nullptr, nullptr), 0);
  // Unlike the entries above, this one drops indexes when given a layer; without a connection it
  // must still answer 0.
  EXPECT_EQ(DB_layer_set_load_only_mode(nullptr, nullptr, nullptr), 0);
}
