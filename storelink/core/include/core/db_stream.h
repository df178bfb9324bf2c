// db_stream.h: the database layer's side of one client stream (_DB_StreamRecord): its statements, current
// layer and shape, filters, query copy, names, parameters, row locks, edit state and extended error; created,
// closed and freed here.
//
// The record is allocated zero-filled by DB_stream_init and owned by the caller, who frees it after
// DB_stream_free. It borrows the user name, the current layer, the state-select info and the connection;
// everything else it points to is its own and DB_stream_close / DB_stream_free release it.
#pragma once

#include "core/query_block.h"
#include "core/state_select_params.h"
#include "core/stream_errors.h"
#include "core/stream_record.h"

extern "C" {
// Allocates and fills a stream record (array size capped at 250) and re-initialises the connection's
// lineage-clause texts. 0, or -12 with *out null.
int DB_stream_init(_DB_StreamRecord** out, _DB_InstanceRecord* conn, const _DB_StreamCaller* caller,
                   const int spec[DB_STREAM_SPEC_LEN]);
// Makes the stream reusable; release_filters drops its filters, release_all also its coordinate
// reference and every buffer. Re-initialises the connection's lineage-clause texts. Returns the stream.
_DB_StreamRecord* DB_stream_close(_DB_StreamRecord* stream, int release_filters, int release_all);
// DB_stream_close with both flags; the caller then frees the record.
_DB_StreamRecord* DB_stream_free(_DB_StreamRecord* stream);
// Closes the handle's statements and releases what it owns. keep_mode 1 with a handle borrowed from the
// cursor cache only closes the statements and resets the handle: the cache keeps the rest.
_DB_AttrHandle* db_free_attr_handle(_DB_AttrHandle* handle, int release_all, int keep_mode);
// Frees the per-column fetch-buffer lengths and bind C types the describe handed to the handle.
void db_free_attr_handle_buffers(_DB_AttrHandle* handle);
// Hands a describe's fetch-buffer lengths and bind C types to the stream's attribute handle (freeing those
// it held), or frees them when stream is null. *lengths and *c_types are null afterwards.
void db_stream_take_describe_buffers(_DB_StreamRecord* stream, int** lengths, SQLSMALLINT** c_types);
// Releases or forgets the current shape and closes the shape statement. The shape is freed when the handle
// owns it (owns_shape and the attribute handle's shape_flag), when there is no shape column and
// shape_ownership is set, or in insert and update mode (1, 2) while it is still held; a shape of a fetched
// row (shape column >= 0) is only forgotten. keep_mode 1 with a borrowed attribute handle frees nothing and
// leaves the shape statement open. Returns the handle.
_DB_FeatHandle* db_free_feat_handle(_DB_FeatHandle* feat, _DB_AttrHandle* attr, int shape_ownership,
                                    int operation_mode, int keep_mode);
// Releases the feature-array fetch state (buffer, indicator, statement); release_all also resets its
// positions and sizes.
void db_free_feature_array(_DB_StreamRecord* stream, int release_all);
// 0..3 stored, else -66 and the mode is kept.
int DB_stream_set_operation_mode(_DB_StreamRecord* stream, int mode);
// Makes the layer of `table` (on `column`) the stream's current layer and copies its spatial column into the
// attribute handle's name area. 0; -65 for a null stream or table; the layer lookup's code otherwise (the
// stream is then unchanged).
int DB_stream_set_layer(_DB_StreamRecord* stream, const char16_t* table, const char16_t* column);
int DB_stream_get_rastercolumn_id(_DB_StreamRecord* stream, int* id);
int DB_stream_set_rastercolumn_id(_DB_StreamRecord* stream, int id);
// The layer row-id range callback of the connection, or -1 when the server gave none.
int db_layer_get_fid_range(_DB_StreamRecord* stream, int count);
// Stores n (type, size) pairs and sets each size from its column type (1 → 2; 2, 3 → 4; 4, 11 → 8;
// 7 → 16 with a zeroed date buffer). -12 when the per-parameter arrays cannot grow.
int DB_stream_set_parameter_info(_DB_StreamRecord* stream, int n, _DB_ParamPair* pairs, int word);
// The caller's values of those parameters (its column set's parameter row): values[i] in the form tze_rows.h
// gives for the parameter's type, indicators[i] 1 null or 2 a value. Both stay the caller's and are read at
// every execution of the stream's statement. 0, or -65 for a null stream.
int DB_stream_set_parameter_data(_DB_StreamRecord* stream, void** values, int16_t* indicators);
int DB_stream_set_invalidshape_mode(_DB_StreamRecord* stream, int mode);
// Flushes the stream's buffered row locks: row locks are not kept on this DBMS, so there is nothing to
// flush. 0.
int DB_row_lock_flush(_DB_StreamRecord* stream);
// Frees the texts the connection's lineage clauses own and makes each an empty growable buffer (pretty
// from TZEPRETTYSQL). A null connection: nothing.
void db_reset_lineage_clauses(_DB_InstanceRecord* conn);
// Frees what the connection holds for building stream statements (lineage texts, state-select entries).
// For the connection's close.
void db_free_stream_building(_DB_InstanceRecord* conn);
// Frees the stream's query copy and forgets what points into it (attribute handle, keyset).
void db_free_queryinfo_copy(_DB_StreamRecord* stream);
// Releases the filter block's work areas (feature specs, per-filter arrays, per-row result arrays); the filters
// themselves, which the block borrows, and their count stay.
void db_free_filter_work(_DB_FilterSet* filters);
// Lets the stream's query go: a statement part borrowed from a cursor-cache entry goes back to the entry (its
// cursor closed, the entry idle again), then db_free_query_block(query, 1). For a new query and the close.
void db_stream_release_query(_DB_StreamRecord* stream);
}
