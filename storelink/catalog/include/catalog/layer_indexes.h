// layer_indexes.h: the spatial index of a layer's business table: a GiST index named a<layer id>_ix1 in the
// table's schema, with the storage clause of the layer's DBTUNE keyword (B_RTREE); made and dropped by name.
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
}
