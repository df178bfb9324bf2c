// query_stream.h: query streams of the database layer: a client's query description becomes a prepared SELECT
// on a stream, which is described, executed with its spatial prefilter, and fetched row by row into the
// caller's value arrays (tze/tze_rows.h), each row having passed the stream's spatial filters.
//
// Calling order: DB_stream_init_query_layer (or DB_stream_prepare_sql for free SQL); DB_stream_describe_sql;
// optionally DB_stream_set_spatial_constraints; DB_stream_execute_query; DB_stream_fetch_row until -4; another
// DB_stream_execute_query re-executes with new parameter values. The stream belongs to one thread at a time.
// Every call answers 0 or a negative TZ_ERROR_CODES value; a database failure is kept as the stream's extended
// error.
#pragma once

#include <cstdint>

#include "core/common_records.h"
#include "core/db_stream.h"
#include "tze/tze_filters.h"
#include "tze/tze_records.h"
#include "tze/tze_rows.h"

struct _DB_LayerRecord;
struct TZS_Bitmap;

extern "C" {

// Set-up: copies the query description into the stream, resolves the layer the query reads (or takes `layer`
// for a log-file query), builds and prepares the SELECT. state_select (owned by the caller) or null; log: the
// log file a log-file query reads, or null. A raster column the query names becomes the stream's
// (db_raster_column_init: -25 without select access to it, -247 when two are named). -259, -442, -24 (layer or
// log file of another table), -133, -25, -144, -169, -186, -42 (a client clause that does not stay contained),
// -83 (a state-select kind without a clause), or the lookups' codes; a database failure is kept in the
// stream's extended error.
int DB_stream_init_query_layer(_DB_StreamRecord* stream, const _TZ_QueryInfo* query,
                               _SV_StateSelectInfo* state_select, _TZ_LogInfo* log, _DB_LayerRecord* layer);

// Stores the stream's spatial filters (borrowed: the caller keeps the array alive while the stream uses it)
// and the search envelope (system units of the stream's layer; unset when min > max). mask_flag 1: every
// fetched row carries each filter's relation bits. -1008 when a filter asks for method 1 (after storing);
// -30 for a method the shape library does not know, -24 filters of another layer, -17 filters naming no
// layer, -186 the layer's table has no registered row-id column (nothing stored for these).
int DB_stream_set_spatial_constraints(_DB_StreamRecord* stream, int16_t count, _TZ_SpatialFilter* filters,
                                      const int64_t envelope[4], int32_t mask_flag);

// Forgets the search envelope, so the next execution runs without the prefilter.
void DB_reset_search_query(_DB_StreamRecord* stream);

// Free SQL: prepares `sql` on the stream. 0; -37, -25, -38, -42, -62 from the SQLSTATE; -51 with the stream's
// extended error.
int DB_stream_prepare_sql(_DB_StreamRecord* stream, const char16_t* sql, int unused);

// Describes the prepared SELECT: *count columns in *defs (allocated here, owned by the caller, alive while the
// stream executes and fetches) and, when layers is not null, one layer record pointer per column in *layers
// (the caller's array; the records are the layer cache's). reg: the stream table's registration or null.
// -112 when the statement returns no columns.
int DB_stream_describe_sql(_DB_StreamRecord* stream, const _TZ_Registration* reg, int16_t* count,
                           _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers);

// Takes the caller's changes to the described columns (count of them, as DB_stream_describe_sql gave them) into
// the stream's fetch: a text column becomes a UUID (type 12), a text column's size may change. A change the
// fetch cannot deliver into the caller's areas is undone in defs (the described type and size come back).
void DB_stream_take_column_types(_DB_StreamRecord* stream, int16_t count, _DB_ColumnDefinition* defs);

// Executes the stream's query (again, with the current parameter values, when it already ran). log_descriptor
// >= 1 attaches that open log file as the stream's auto-log (each fetched row id goes into it). values: the
// caller's value array (tze/tze_rows.h); at the shape column it holds the HxShape shapes are fetched into.
// Parameter values come from DB_stream_set_parameter_info / DB_stream_set_parameter_data (core/db_stream.h).
// -444 spatial filters on a keyset query, -114 a parameter type that cannot be bound, -57 a shape buffer
// smaller than 16 bytes per row of the array size, -37, -42, -62, -409, -51 (with the extended error).
int DB_stream_execute_query(_DB_StreamRecord* stream, int log_descriptor, int flag, void* unused, void** values);

// Next row that passes the filters into values/indicators; filter_results (one int32 per filter) or null;
// *row_id the row's registered row id (-1 when none or null; the value of the auto-log's key column for a
// log of a named column). 0, -4 after the last row (and on every call until the next execute), or an error.
int DB_stream_fetch_row(_DB_StreamRecord* stream, int log_flag, void** values, int16_t* indicators,
                        int32_t* filter_results, int32_t* row_id);

// As DB_stream_fetch_row, but the integer, float and text columns the fetch reads where the row holds them keep
// their values out of `values` (their indicators are set): DB_stream_encode_row writes them into the client's
// row straight from the fetched field. For a caller that encodes each row it fetches and reads no such value.
int DB_stream_fetch_row_deferred(_DB_StreamRecord* stream, int log_flag, void** values, int16_t* indicators,
                                 int32_t* filter_results, int32_t* row_id);
// Encodes the current row as TZS_encode_row encodes `row` (the stream's described columns, their values and
// indicators as the fetch left them), byte for byte: a deferred column's field is written from where the
// fetched row holds it when its server type gives the client's bytes directly, else converted into its area
// first. With a window (may be null) the row goes there when it fits, as TZS_encode_row_with puts it.
// TZS_encode_row's codes, or -51 when a field cannot be converted.
int DB_stream_encode_row(_DB_StreamRecord* stream, const _TZ_RowPointers* row, const int32_t* filter_results,
                         int16_t filter_count, int32_t lob_segment, int32_t inline_max, _TZ_RowBytes* window,
                         _TZ_RowBytes* out, int32_t* lobs_pending);

// The next segment (at most max_size bytes) of the current row's large object in `column` into dest;
// *segment_length its length (< max_size: the last). Always 0.
int DB_stream_get_blob_segment(_DB_StreamRecord* stream, int16_t column, int32_t max_size,
                               int32_t* segment_length, void* dest);
int DB_stream_reset_reset_blob(_DB_StreamRecord* stream, int16_t column);

// Attaches an open log file as the stream's auto-log after checking it belongs to the stream's table;
// -24 for another layer.
int DB_stream_set_auto_log(_DB_StreamRecord* stream, int log_descriptor);

// The row ids of the rows whose uuid_column holds one of `uuids` (38-character texts) go into a new log file
// (*log); the bit of every UUID without a row is set in *unmatched (created here, freed by the caller).
// A multiversion table is read as of the stream's state select (set by the caller; without one, as the base
// state has it).
int DB_stream_query_rowid_by_uuid(_DB_StreamRecord* stream, const _TZ_Registration* reg, const char16_t* table,
                                  const char16_t* uuid_column, const char* const* uuids, int count,
                                  TZS_Bitmap** unmatched, _TZ_LogInfo* log);

// Keeps up to 150 log ids in the stream; re-executes the stream's prepared statement.
int DB_set_log_id_array(_DB_StreamRecord* stream, int count, const int32_t* ids);
int DB_reexecute_logfile_query(_DB_StreamRecord* stream);

// Commits the connection's transaction (for outside programs); -51 on failure.
int DB_release_attr_requests(_DB_InstanceRecord* conn);

}  // extern "C"
