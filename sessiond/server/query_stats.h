// query_stats.h: what a stream computes over the rows a query description selects without sending them
// (the layer's envelope, layer and column statistics, through a temporary automatic log file when filters must
// be applied row by row), the row ids of rows named by UUID, and the predefined difference and archive queries.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a failure at the database is kept in
// the session's xerr (the connection's) or the stream's extended error. Requires: an open connection on the
// calling thread.
#pragma once

#include <cstdint>

#include "catalog/layer_stats.h"
#include "features/column_stats.h"
#include "server/streams.h"

extern "C" {

// Request 190's work: the extent (and z range) of the rows the description selects from its one layer. -20
// when no table of the description is a layer, -133 for two layers; -43 for a log file that does not exist;
// the database layer's codes (kept in the session's xerr).
int stream_calculate_layer_envelope(_SV_StreamRecord* stream, const _TZ_QueryInfo* query, double envelope[4],
                                    double* zmin, double* zmax);
// Request 191's work: the layer statistics of those rows; codes as above.
int stream_calculate_layer_stats(_SV_StreamRecord* stream, const _TZ_QueryInfo* query, _TZ_LayerStats* stats);
// Request 189's work: statistics of `column` over those rows (mask: TZ_STATS_* bits). max_distinct: the
// request's limit on distinct values; the session's MAXDISTINCT, when positive, applies to a request of 0 or
// of more. -1003 when the distinct values reached the limit (the statistics are complete, the list holds the
// first values); the filtered path needs one layer (-20, -133); the database layer's codes. *stats is the
// caller's (db_free_distinct_list), *width the column's width for string values.
int stream_calculate_table_stats(_SV_StreamRecord* stream, const char16_t* column, int32_t mask,
                                 const _TZ_QueryInfo* query, int32_t max_distinct, int32_t* width,
                                 _TZ_ColumnStats* stats);

// Runs the stream's query (its tables and the stream's spatial filters) with a new temporary log file as its
// automatic log file, so that the log file holds the row ids that pass; *name receives its name (room for 226
// units). table: the log file's table, or null for the first of the description's; log and layer: those of a
// log-file query, or null. The log file is deleted again on failure.
int S_autolog_query(_SV_StreamRecord* stream, const _TZ_QueryInfo* query, const char16_t* table, _TZ_LogInfo* log,
                    _DB_LayerRecord* layer, char16_t* name);
// Sets the stream up for `columns` over the tables and fetches every row into the open log file `descriptor`.
int S_autolog_query_execute(_SV_StreamRecord* stream, int32_t column_count, char16_t** columns,
                            const _TZ_QueryInfo* query, _TZ_LogInfo* log, _DB_LayerRecord* layer, int descriptor);
// Fetches the rows until none is left (each row id goes into the automatic log file). -4 answers 0.
int S_autolog_query_fetch_results(_SV_StreamRecord* stream, int descriptor);

// Request 256's work: the registration of table into the stream, then the database layer finds the rows whose
// uuid_column holds one of the count UUIDs (a multiversioned table's rows as the stream's filter state has them) and puts their row ids into a new log file (*log). unmatched gets
// bit i % 32 of word i / 32 set for every UUID without a row (the caller zeroes (count + 31) / 32 words).
int query_rowid_by_uuid(_SV_StreamRecord* stream, const char16_t* table, const char16_t* uuid_column,
                        const char* const* uuids, int32_t count, _TZ_LogInfo* log, uint32_t* unmatched);

// Request 270's work: sets the stream up for a predefined query over the table. Types 1 and 2 (the row versions
// the filter state's branch added or deleted since the last state it shares with the second state) need
// difference type 11 (-187) and a multiversioned table (-178); their three parameters are bound here. Type 3
// (archive query) needs the history table of an archive (-448); its four times (64-bit seconds: the from-date window,
// then the to-date window) come with the execute. -66 for another type.
int query_predefined(_SV_StreamRecord* stream, const char16_t* table, int32_t type);
}
