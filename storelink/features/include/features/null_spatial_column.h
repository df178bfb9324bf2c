// null_spatial_column.h: emptying a layer's shapes: its spatial column set to NULL in every row of its table
// and, for a multiversion table, of its adds table. The rows themselves stay.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Nothing is committed: the caller ends
// the transaction. Requires: an open connection used by one thread.
#pragma once

#include "core/db_records.h"
#include "core/layer_record.h"

extern "C" {

// Sets the layer's spatial column to NULL in its business table, then (registration flag 0x8) in its adds
// table a<registration id>; a table without rows to change is no failure. Both statements run; the first
// failure is answered (logged, the DBMS error in the connection's extended error): -37, -25, -322, -51.
// A where clause that narrows the rows is not taken yet: -83.
int DB_layer_null_spatial_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const _TZ_Registration* reg,
                                 const char16_t* where);
}
