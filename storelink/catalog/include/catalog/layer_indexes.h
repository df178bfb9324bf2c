// layer_indexes.h: the spatial indexes of a layer: a GiST index named a<layer id>_ix1 on its business table
// (storage clause B_RTREE of the layer's DBTUNE keyword) and a<layer id>_ix1_a on the adds table of a
// multiversion table (A_RTREE), made and dropped by name; the switch between normal I/O and load-only mode,
// which drops them for bulk loads; and the index entry points this DBMS has no work for.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; each DDL statement is committed on the
// primary connection. Requires: an open connection used by one thread.
#pragma once

#include "core/layer_record.h"

extern "C" {

// 0 when the layer's table has a GiST index of any name, -1 when it has none or the catalogue cannot be read.
int db_find_rtree_index(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer);
// Makes the table's GiST index a<id>_ix1 on the spatial column, unless the table has one already (0, nothing
// made), then ANALYZEs the table. Returns 0; the DBTUNE read's code (-87 for a keyword DBTUNE does not hold, -472
// for a refused clause); the CREATE INDEX's code (logged, the index name appended to the extended error's
// message); -51 when the ANALYZE fails.
int DB_layer_enable_attr_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
// Drops the indexes a<id>_ix1 and a<id>_ix2 of the layer's table (the second is a name older releases used).
// The first drop's answer is ignored and a missing index is no error. Returns 0, the layer lookup's code, or
// the second drop's code.
int DB_layer_disable_attr_indices(_DB_InstanceRecord* conn, int layer_id);
// Makes the GiST index a<id>_ix1_a on the spatial column of the adds table a<registration id> (in the schema the
// registration names, else the layer's), with the A_RTREE clause of the layer's keyword, then ANALYZEs that
// table. No existence test. Returns 0; the DBTUNE read's code; the CREATE INDEX's code (logged, the index name
// appended to the extended error's message); -51 when the ANALYZE fails.
int DB_layer_enable_adds_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, int registration_id);
// Drops a<id>_ix1_a in the layer's schema; a missing index is no error. The registration id is not read.
// Returns 0, the layer lookup's code, or the drop's code.
int DB_layer_disable_adds_indices(_DB_InstanceRecord* conn, int layer_id, int registration_id);
// The two modes are made in layer_ddl.cpp, beside the trigger they switch.
// Load-only mode: drops the cascade trigger (unless multiversion), the business table's spatial indexes and,
// for a multiversion table, the adds table's. Never fails: 0.
int DB_layer_set_load_only_mode(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, const _TZ_Registration* reg);
// Normal I/O mode: the business table's spatial indexes dropped and its GiST index made again, then, for a
// multiversion table, the adds table's. Returns 0 or the first index creation's code.
int DB_layer_set_normal_io_mode(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, const _TZ_Registration* reg);

// Entry points with no work on this DBMS (their arguments are not read): 0, no SQL.
int DB_layer_enable_spix_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_layer_disable_spix_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_layer_enable_feat_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_layer_disable_feat_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_layer_enable_node_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_layer_disable_node_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_layer_enable_attr_constraints(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_layer_disable_attr_constraints(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_layer_alter_spix_table(_DB_InstanceRecord* conn, _DB_LayerRecord* new_layer, _DB_LayerRecord* old_layer);
int DB_layer_verify_spatial_index_parameters(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int db_save_spatial_index(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_SDO_enable_geom_index(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_SDO_disable_geom_index(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_SDO_enable_index_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_SDO_disable_index_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_SDO_PopulateIndex(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_SDO_update_sdodim_table(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
}
