// query_setup.h: setting a stream up before it runs: a layer or table query from the client's description,
// a query over the rows of a log file, a free SQL statement, spatial filters (filters naming a row resolved
// into shapes first), and the tables a query reads as of a version state.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a database failure stays as the
// stream's database-layer extended error (get_stream_error reports it). A set-up replaces what an earlier
// set-up left in the stream's column set. A multiversioned table is read as of the stream's filter state
// (stream_states.h). Requires: the stream's session has an open connection and runs on the
// calling thread.
#pragma once

#include <cstdint>
#include <vector>

#include "server/streams.h"

extern "C" {

// A layer or table query set up by the session: S_init_layer_or_logfile_query without log file and layer; the
// stream is marked as set up by the session whatever the result.
int init_query(_SV_StreamRecord* stream, const _TZ_QueryInfo* query);

// A query over the rows of the log file the description names: the log file is read by name and opened into
// the stream's own log file, a layer log file brings its layer. -43 no such log file, the log layer's codes
// (the own log file is then closed), the set-up's codes. The caller marks the stream as set up.
int query_logfile(_SV_StreamRecord* stream, const _TZ_QueryInfo* query);

// Builds, prepares and describes the query on the database stream and readies the stream's column set, row
// value areas (60000-byte large-object segments) and transfer buffer; parameters set before stay. log and layer: those of a log-file query,
// or null. Clients below release 89000 see 64-bit integers as doubles (11 → 4) and UUIDs as strings (12 → 5).
int S_init_layer_or_logfile_query(_SV_StreamRecord* stream, const _TZ_QueryInfo* query, _TZ_LogInfo* log,
                                  _DB_LayerRecord* layer);

// Makes the open log file `descriptor` the stream's automatic log file, into which the ids of the rows the
// stream reads or writes go (such rows are not sent to the client), with `mode`. On failure the stream keeps
// its automatic log file and the database stream's error.
int set_logfile(_SV_StreamRecord* stream, int32_t descriptor, int32_t mode);

// Free SQL: prepares and describes one statement in the default write transaction. A statement without result
// columns is set up too (its execute commits). -307 when a result column is a shape (the stream stays not set
// up); the prepare's codes (-37, -25, -38, -42, -62, -51).
int prepare_sql(_SV_StreamRecord* stream, const char16_t* sql);

// prepare_sql without releasing the set-up: the parameters set before stay the statement's.
int sv_prepare_statement(_SV_StreamRecord* stream, const char16_t* sql);

// Takes `filters` (count of them) for the stream: filters naming a row become shape filters, shapes marked for
// verification are verified, envelopes computed, each filter's layer (when it names a table) must share the
// shape's coordinate reference, and the analysis bounds the search (search methods 2 and 3). On success the
// stream owns the array (freed by free_filters); on failure the caller keeps it and the stream has no filters.
// -30 for a search method other than 1, 2, 3 or a filter method the relations do not know; -22 when a filter's
// row does not exist; -25 when its table's row ids are not the system's; -138 for references that differ; the
// shape library's codes (mapped); -127 from the analysis except with search method 3; the database stream's.
int set_spatial_constraints(_SV_StreamRecord* stream, int16_t search_method, int16_t count,
                            _TZ_SpatialFilter* filters);

// Frees the stream's filters (shapes, references, relation texts, the array); the count becomes 0.
void free_filters(_SV_StreamRecord* stream);

// Resolves every filter of type 2 (a table and a row id) into a shape filter holding that row's shape, read on
// an auxiliary database stream (a multiversioned table as of the stream's filter state). -22 no such row; -25 the
// table's row ids are not the system's; the state, layer and registration lookups' codes.
int S_resolve_id_filters(_SV_StreamRecord* stream, int16_t count, _TZ_SpatialFilter* filters);

// Decides which of the tables are read as of a version state and builds the stream's state select: for each
// multiversioned table (while the filter state is in use) an entry with the columns of `columns` its derived
// table needs; on the first one the filter-state lock is taken and read access checked (stream_states.h). The
// stream's difference type (0 with no_difference) gives the kind; a difference whose states share nothing it
// reads gives kind 17 (no rows). Without a multiversioned table the stream has no state select. The
// registration of the last table looked up is left in the stream's registration copy. -187 for a difference
// without a second state; the access, lock, describe and lineage codes. A failure leaves no state select and
// no state lock.
int state_select_initialize(_SV_StreamRecord* stream, int32_t table_count, char16_t* const* tables,
                            int column_count, char16_t* const* columns, int no_difference);
// Before an execution: the states made current and locked again, access checked, and the lineage texts made
// again, which sets the connection's lineage filters the statement binds. A failure releases the lock (and a
// failed text frees the state select).
int state_select_refresh(_SV_StreamRecord* stream);
// Frees the stream's state select (entries, texts, log-file copy) and releases its state locks.
void state_select_free(_SV_StreamRecord* stream);
// The state select of an envelope or statistics request: the no-rows flag cleared, then as above with the
// description's tables and columns, and the log file's record (or null) copied into it.
int S_init_state_select(_SV_StreamRecord* stream, const _TZ_QueryInfo* query, const _TZ_LogInfo* log);

// Releases what a set-up put into the stream's column set: row value areas, column definitions, per-column
// layers, filter hits, the encoded row in hand and the log-file record; stream_release_setup also the
// parameters (the database stream is told it has none).
void stream_release_columns(_SV_StreamRecord* stream);
void stream_release_setup(_SV_StreamRecord* stream);

// Gives the shape value of every column whose layer carries entity flag 0x200000 (annotation) a zero-filled
// annotation record (HX_ANNOTATION_SIZE bytes), which the shape's reader and writer fill in place. -12.
int stream_annotation_records(_SV_StreamRecord* stream);

// Takes the description's parameters into the stream's column set (replacing any) and hands them to the
// database stream (a null description: none). Query set-ups keep them. -12 when memory runs out, -66 for an
// unknown type.
int stream_set_parameters(_SV_StreamRecord* stream, const _TZ_QueryInfo* query);
}

// A standard read of one multiversioned table in the stream's filter state (which must be in use, locked and
// checked): its entry with the columns of `columns`, the lineage text. *out is freed with state_select_info_free.
int state_select_of_table(_SV_StreamRecord* stream, const _TZ_Registration& reg, const char16_t* table,
                          int column_count, char16_t* const* columns, _SV_StateSelectInfo** out);
void state_select_info_free(_SV_StateSelectInfo* info);
// The stream's row areas as the row codec reads and writes them.
_TZ_RowPointers sv_row_pointers(_SV_StreamRecord* stream);
// The stream's parameter types and sizes, as the codec reads a client's values for them.
std::vector<_TZ_ParamInfo> sv_param_infos(const _SV_StreamRecord* stream);
