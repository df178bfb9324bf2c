// tze_client.h: the client calls (TZ_) that connect to a session through the listener and send requests.
// Used by tests, the demo, benchmarks and the location packages; one function per request, named for it.
//
// Shared rules:
// - Results: 0 = success, a negative TZ_ERROR_CODES value, or the code the listener or the session
//   answered. -10: the link broke (the connection is then unusable; free it). -65: a null argument.
// - Handles are opaque and owned by the caller: a connection is freed by TZ_connection_free, a
//   stream by TZ_stream_free. A connection and its streams are used by one thread at a time.
// - Texts are UTF-8 (8-bit) on this side; the channel carries them as the protocol wants.
// - Requires (for every request call): a connection made by TZ_connection_create that was not
//   ended; a call on an ended connection answers -14.
#pragma once

#include <stdint.h>

#include "tze/tze_raster_records.h"
#include "tze/tze_rasterbuf.h"
#include "tze/tze_records.h"
#include "tze/tze_release.h"

struct HxCoordRef;
struct HxShape;
struct _TZ_SpatialFilter;

extern "C" {

struct TZ_CONNECTION;  // opaque; TZ_connection_create / TZ_connection_free
struct TZ_STREAM;      // opaque; TZ_stream_create / TZ_stream_free

// The client's extended error: layer code, DBMS code and two UTF-8 texts (terminated).
struct TZ_EXTENDED_ERROR {
  int32_t tze_error;
  int32_t dbms_error;
  char err_msg1[1024];
  char err_msg2[8192];
};

enum {
  TZ_CLIENT_RELEASE = TZE_RELEASE_NUMBER,  // release this client tells the session (request 218)
  TZ_CONNECT_MAGIC = 0x545A4331,   // "TZC1": first word of the connect record
  TZ_IO_MODE_DEFAULT = 0,          // let the listener choose (its IO_MODE setting)
  TZ_IO_MODE_INHERITED = 1,        // the listener hands this very socket to the session
  TZ_IO_MODE_UNIX = 2,             // the session listens on a private UNIX socket
  TZ_IO_MODE_TCP = 3,              // the session listens on a TCP port
  TZ_IO_MODE_SHARED_MEMORY = 4,    // a shared-memory object this client makes (the session's host and user only)
  TZ_ERROR_TEXT_BYTES = 512,       // buffer size of TZ_connection_get_error_string
  TZ_SHAPE_OWN_REFERENCE = 0x10000000,  // shape-flag word of a plug-in's row: its shapes' reference follows
};

// Connect record (client -> listener), in order: long TZ_CONNECT_MAGIC, long release, astrings
// (int32 byte count + UTF-8 bytes): instance, NLS text "db;charset;lang;locale", user, scrambled
// password (TZS_string_pack form, or "null=password" for none), system name, node name; then the
// wanted I/O mode as a long; mode 4 adds the astring name of the shared-memory object and the astring text of
// the secret inside it (tze_shm.h), which the listener hands only to the session it starts for this record.
// Listener answer: long status; on 0: long I/O mode granted, long session pid, then mode 2:
// astring socket path, astring token; TCP: long port, astring token; mode 1: nothing (the greeting
// of the session follows on the same socket); mode 4: nothing (the greeting follows in the object). On -51: long DBMS code, astring, astring (the
// session's extended error).

// Connects to the listener at server (host name or address; null or "" = loopback) and service (a
// port number as text), asks for a session of instance for user/password with the NLS text, and
// completes the greeting: release record, MAXBLOBSIZE and STREAMPOOLSIZE, then request 218.
// *conn receives the connection (null on failure); *xerr, when given, receives the extended error
// of a failure (zero-filled otherwise). Returns 0, the listener's or the session's code (-9 bad
// user or password, -15 no session could be started, -51 with *xerr filled, ...), -10 on a broken
// link, -11 when the session's socket could not be reached, -13 on no memory.
int TZ_connection_create(const char* server, const char* service, const char* instance,
                         const char* nls, const char* user, const char* password,
                         TZ_CONNECTION** conn, TZ_EXTENDED_ERROR* xerr);

// As TZ_connection_create with the link mode asked for (TZ_IO_MODE_*).
int TZ_connection_create_mode(const char* server, const char* service, const char* instance,
                              const char* nls, const char* user, const char* password, int io_mode,
                              TZ_CONNECTION** conn, TZ_EXTENDED_ERROR* xerr);

// Ends the session (request 23) when that was not done, closes the socket and frees the handle.
// Streams of the connection must be freed before. Null is allowed.
void TZ_connection_free(TZ_CONNECTION* conn);

// Request 23: ends the session; nothing is answered. The socket stays open until
// TZ_connection_free; later requests answer -14. 0 or -10.
int TZ_connection_end(TZ_CONNECTION* conn);

// Session facts learnt while connecting: release record of the greeting, the two limits, the
// session's process id (0 when the listener did not tell it) and the link mode granted.
int TZ_connection_get_release(TZ_CONNECTION* conn, _TZ_ReleaseInfo* release);
int TZ_connection_get_limits(TZ_CONNECTION* conn, int32_t* max_blob_size, int32_t* stream_pool_size);
int TZ_connection_get_session_pid(TZ_CONNECTION* conn);
int TZ_connection_get_io_mode(TZ_CONNECTION* conn);

// Request 0: the session's kept extended error into *err. Returns the error's code (0 when none was
// kept; *err is then zero-filled), or -10.
int TZ_connection_get_ext_error(TZ_CONNECTION* conn, TZ_EXTENDED_ERROR* err);

// Text of code into buf[TZ_ERROR_TEXT_BYTES], terminated. With a live connection the session's
// message catalogue is asked first (request 1); when it has no text (or conn is null) the
// library's own text is used. Returns 0, or -65 for a null buf.
int TZ_connection_get_error_string(TZ_CONNECTION* conn, int code, char* buf);

// Requests 20, 21, 22: user transaction start, commit, rollback. The session's code.
int TZ_connection_start_transaction(TZ_CONNECTION* conn);
int TZ_connection_commit_transaction(TZ_CONNECTION* conn);
int TZ_connection_rollback_transaction(TZ_CONNECTION* conn);

// Request 47: sets the connection's stream specification (ten entries, see CH_write_stream_spec).
int TZ_connection_set_stream_spec(TZ_CONNECTION* conn, const int32_t spec[10]);
// Request 48: the current stream specification into spec[10]. 0 or -10.
int TZ_connection_get_stream_spec(TZ_CONNECTION* conn, int32_t spec[10]);

// Request 44: makes a stream on the session. *stream receives the handle (null on failure).
// Returns 0 or the session's code.
int TZ_stream_create(TZ_CONNECTION* conn, TZ_STREAM** stream);

// Stream facts from request 44: the session's stream id, minimum and maximum buffer size,
// maximum objects per buffer and raster buffer size.
int TZ_stream_get_id(TZ_STREAM* stream);
int TZ_stream_get_buffer_sizes(TZ_STREAM* stream, int32_t* min_size, int32_t* max_size,
                               int32_t* max_objects, int32_t* raster_size);

// Request 45: frees the stream on the session and the handle here (always, whatever the answer).
// Null is allowed (answers 0). Returns the session's code.
int TZ_stream_free(TZ_STREAM* stream);

// Request 46: closes the stream's current operation; reset non-zero also resets its state.
int TZ_stream_close(TZ_STREAM* stream, int reset);

// Request 119: the states the stream reads: state_id (TZ_STATE_CURRENT: the default version's current state),
// and for difference_type 1..11 the state the difference is taken against (TZ_STATE_DIFF_NOCHECK, 0: no
// difference). -25 when the user may not read a state; -172 for a state that does not exist; -66 for a
// difference type above 11.
constexpr int64_t TZ_STATE_CURRENT = -2;
constexpr int32_t TZ_STATE_DIFF_NOCHECK = 0;
int TZ_stream_set_state64(TZ_STREAM* stream, int64_t state_id, int64_t difference_id, int32_t difference_type);

// Request 2: the stream's kept extended error, as TZ_connection_get_ext_error (-107 for a stream
// the session does not know). A stream call this library refused itself, before anything was sent, keeps its code
// and words (err_msg2) here until the connection's next request: they are answered without asking the session.
int TZ_stream_get_ext_error(TZ_STREAM* stream, TZ_EXTENDED_ERROR* err);

// ---- Session settings ---------------------------------------------------------------------------

// Request 37: the connection's autocommit interval (counted edits between commits inside a user
// transaction). Request 248: the interval the session keeps (the session's code; the interval is
// read whatever the code).
int TZ_connection_set_autocommit(TZ_CONNECTION* conn, int32_t interval);
int TZ_connection_get_autocommit(TZ_CONNECTION* conn, int32_t* interval);
// Request 42: the session's release record. Request 43: the server's clock (seconds since 1970).
// Neither has a return code before its answer: 0 or -10.
int TZ_connection_get_server_release(TZ_CONNECTION* conn, _TZ_ReleaseInfo* release);
int TZ_connection_get_server_time(TZ_CONNECTION* conn, int32_t* seconds);

// ---- Query descriptions (UTF-8 texts on this side) ----------------------------------------------

// A zero-filled description with an empty construct; free it with TZ_queryinfo_free. -13.
int TZ_queryinfo_create(_TZ_QueryInfo** query);
void TZ_queryinfo_free(_TZ_QueryInfo* query);
// Replace the tables, the select items, the where clause (null or "" for none), the log file a
// log-file query reads, and the parameter descriptions (column type and size; a text's size counts
// characters). -65, -66 (count below 0 or above 4096), -13.
int TZ_queryinfo_set_tables(_TZ_QueryInfo* query, int count, const char* const* tables);
int TZ_queryinfo_set_columns(_TZ_QueryInfo* query, int count, const char* const* columns);
int TZ_queryinfo_set_where_clause(_TZ_QueryInfo* query, const char* where);
int TZ_queryinfo_set_parameters(_TZ_QueryInfo* query, int16_t count, const _TZ_ParamInfo* params);

// ---- Query streams ------------------------------------------------------------------------------
//
// A stream is set up (request 53, 56, 49 or 57), optionally given spatial filters (request 55),
// executed (request 50) and read row by row (TZ_stream_fetch, which asks for buffers with request
// 52). Each set-up answers the result columns, which the accessors below read by position (from 1).
// Values of the current row stay valid until the next fetch or set-up. Accessor results: 0; -1004
// for a null value; -114 when the column's type is not the accessor's; -66 for a position that is
// not a column; -14 when there is no current row.

// Request 53: sets the stream up for the query described (tables, columns, where clause, parameter
// descriptions). The session's code.
int TZ_stream_query_with_info(TZ_STREAM* stream, const _TZ_QueryInfo* query);
// Request 214: as request 53, and a description that names a log file (its logfile_name) reads that log file's
// rows.
int TZ_stream_query_by_info(TZ_STREAM* stream, const _TZ_QueryInfo* query);
// Request 56: the same query over the rows of the log file `logfile`.
int TZ_stream_query_logfile(TZ_STREAM* stream, const char* logfile, const _TZ_QueryInfo* query);
// Request 49: sets the stream up for one free SQL statement. -307 when it selects a shape column.
int TZ_stream_prepare_sql(TZ_STREAM* stream, const char* sql);
// Request 55: the stream's spatial filters. search_method 1 (no prefilter), 2 or 3; search_order
// non-zero makes every row carry each filter's result (TZ_stream_get_filter_results). Each shape
// filter's shape needs its coordinate reference (a result column's, TZ_stream_get_coordref); its
// compressed body is written when empty. The filters stay the caller's.
int TZ_stream_set_spatial_constraints(TZ_STREAM* stream, int16_t search_method, int32_t search_order,
                                      int16_t count, _TZ_SpatialFilter* filters);
// Value of parameter `position` (from 1) for the next execution, copied from `value`: the area a
// row value of the parameter's type has (tze/tze_rows.h; a text as terminated UTF-16, a large
// object as a _TZ_LargeObject). -66 for a position without a parameter.
int TZ_stream_set_parameter(TZ_STREAM* stream, int position, const void* value);
// Requests 50 and 54: executes the set-up query (sending the parameter values when it has any). The
// session's code; the rows follow with TZ_stream_fetch.
int TZ_stream_execute(TZ_STREAM* stream);
int TZ_stream_execute_spatial_query(TZ_STREAM* stream);
// The next row: 0, -4 after the last, -14 when not executed, or the code the session put into the
// buffer (after the rows before it were read); -10 on a broken link.
int TZ_stream_fetch(TZ_STREAM* stream);
// Request 57: sets the stream up for the row `row_id` of table with the columns named, fetches it
// and makes it the current row. -22 when there is no such row.
int TZ_stream_fetch_row(TZ_STREAM* stream, const char* table, int32_t row_id, int16_t count,
                        const char* const* columns);

int TZ_stream_num_result_columns(TZ_STREAM* stream);
int TZ_stream_describe_column(TZ_STREAM* stream, int column, _DB_ColumnDefinition* def);
// A copy of a shape column's coordinate reference into *out (a reference of the caller's).
int TZ_stream_get_coordref(TZ_STREAM* stream, int column, HxCoordRef* out);
// The layer entity flags of a shape column.
int TZ_stream_get_entity_flags(TZ_STREAM* stream, int column, int32_t* flags);

int TZ_stream_get_smallint(TZ_STREAM* stream, int column, int16_t* value);    // type 1
int TZ_stream_get_integer(TZ_STREAM* stream, int column, int32_t* value);     // types 2, 9, 10
int TZ_stream_get_float(TZ_STREAM* stream, int column, float* value);         // type 3
int TZ_stream_get_double(TZ_STREAM* stream, int column, double* value);       // type 4
int TZ_stream_get_int64(TZ_STREAM* stream, int column, int64_t* value);       // type 11
int TZ_stream_get_date(TZ_STREAM* stream, int column, TZ_DATE* value);        // type 7
// Types 5, 14 and 12 as UTF-8 into buf[cap] (-393 when cut); type 5 and 14 also as UTF-16.
int TZ_stream_get_string(TZ_STREAM* stream, int column, char* buf, int cap);
int TZ_stream_get_nstring(TZ_STREAM* stream, int column, const char16_t** value);
// Types 6, 13 and 15: the whole value, valid until the next fetch (a value of a row from request 57
// that did not come with the row is asked for with request 51 here).
int TZ_stream_get_blob(TZ_STREAM* stream, int column, const void** data, int32_t* length);
// Shape columns: the shape into *shape (a caller-held record, zero-filled or used before), in system
// units of the column's reference, which the shape takes a copy of.
int TZ_stream_get_shape(TZ_STREAM* stream, int column, HxShape* shape);
// The current row's per-filter results (one word per filter, HxRelationMask bits) when the filters
// were set with a search order; *count 0 otherwise.
int TZ_stream_get_filter_results(TZ_STREAM* stream, int16_t* count, const int32_t** results);

// Request 190: the extent of the rows the description selects (of its one layer), and their z range:
// env = minimum x, minimum y, maximum x, maximum y, minimum z, maximum z.
int TZ_stream_calculate_layer_envelope(TZ_STREAM* stream, const _TZ_QueryInfo* query, double env[6]);
// One distinct value of a column and how many rows hold it; the field of the list's type is set (2 integer,
// 4 real, 5 and 14 text (UTF-16, owned by the list), 7 date).
struct TZ_DISTINCT_VALUE {
  int32_t frequency;
  int32_t integer;
  double real;
  char16_t* text;
  TZ_DATE date;
};
// Column statistics as request 189 answers them: only what the mask asked for is set. distinct_count -1: no
// list was made; values: distinct_count entries, freed with TZ_column_stats_free.
struct TZ_COLUMN_STATS {
  double minimum, mean, maximum, stddev;
  int32_t row_count;
  int32_t distinct_count;
  int32_t distinct_type;
  int32_t column_width;
  TZ_DISTINCT_VALUE* values;
};
void TZ_column_stats_free(TZ_COLUMN_STATS* stats);

// Request 189: statistics of `column` (UTF-8) over the rows the description selects; mask: 0x1 minimum, 0x2
// mean, 0x4 maximum, 0x8 standard deviation, 0x10 row count, 0x20 distinct values (at most max_distinct; 0 the
// session's limit). 0, or -1003 with the statistics when the distinct values reached the limit.
int TZ_stream_calculate_table_stats(TZ_STREAM* stream, const char* column, int32_t mask, const _TZ_QueryInfo* query,
                                    int32_t max_distinct, TZ_COLUMN_STATS* stats);
// Request 191: the statistics of the layer's rows the description selects.
int TZ_stream_calculate_layer_stats(TZ_STREAM* stream, const _TZ_QueryInfo* query, _TZ_LayerStats* stats);
// Request 256: the row ids of the rows of table whose uuid_column holds one of the count UUIDs go into
// a new log file (*log); found[(count + 31) / 32] gets bit i % 32 of word i / 32 set for every UUID
// without a row.
int TZ_stream_query_rowid_by_uuid(TZ_STREAM* stream, const char* table, const char* uuid_column, int32_t count,
                                  const char* const* uuids, _TZ_LogInfo* log, uint32_t* unmatched);
// Request 270: sets the stream up for a predefined query of type 1, 2 (differences between the
// stream's states) or 3 (archive: the first table is a history table; its four parameters, 64-bit times in
// seconds set with TZ_stream_set_parameter, are the from-date window and the to-date window, each open below) over the
// first of the tables.
int TZ_stream_query_predefined(TZ_STREAM* stream, int32_t count, const char* const* tables, int32_t type);

// Request 149: starts the stream's raster query over the raster the stream's query names (its raster column):
// the tiles of raster_id that the constraint selects, positions less the offsets, tiles of tile_bytes bytes
// before encoding. Answers the session's code.
int TZ_stream_query_raster_tile(TZ_STREAM* stream, int32_t raster_id, const _TZ_RasConstraint* constraint,
                                int32_t col_offset, int32_t row_offset, int32_t tile_bytes);
// Request 147: the query's next load into buf (RB_get_tile reads its tiles, RB_is_last marks the last load,
// RB_get_error carries the code that ended the query). 0, -10 when the link broke, -295 for a load above buf's
// slot size (read past, so the session stays in step).
int TZ_stream_next_raster_buffer(TZ_STREAM* stream, RB_BUFFER* buf);
// Request 148 sends its code alone and nothing comes back.
int TZ_stream_set_raster_constraint(TZ_STREAM* stream);

// ---- Write streams (tze_client_edit.cpp) ---------------------------------------------------------
//
// A stream is set up for an insert (59), an update by where clause (61), a set row (64) or an update by row
// (65); the set-up answers the columns, whose values the caller then sets (from 1, in the area form of
// tze/tze_rows.h) before each execute. An insert into a table whose row ids the system keeps gets its row-id
// column appended (after the caller's columns), filled here from the blocks request 83 hands out. In write mode
// 1 rows are gathered into buffers; the session answers a buffer's outcome at the next buffer or at the flush
// (68), so a failure comes back one buffer late, and the session then answers it until the stream is set up
// again or its write mode is set (the failing row's position, counted over the stream's rows, is in the stream's
// extended error: "failed row: n"). Buffered rows are in the table once the flush answered 0 (or a close).

int TZ_stream_insert_table(TZ_STREAM* stream, const char* table, int16_t count, const char* const* columns);
int TZ_stream_update_table(TZ_STREAM* stream, const char* table, int16_t count, const char* const* columns,
                           const char* where);
int TZ_stream_set_row(TZ_STREAM* stream, const char* table, int32_t row_id, int16_t count, const char* const* columns);
// Columns, then the row id (the set-up's last column) of each row.
int TZ_stream_update_row(TZ_STREAM* stream, const char* table, int16_t count, const char* const* columns);
// Request 204: as TZ_stream_update_row, for the listed rows. In a version state the rows must then come in
// ascending row-id order, each the next listed row the state sees (-301 for one that is not).
int TZ_stream_update_ordered(TZ_STREAM* stream, const char* table, int32_t id_count, const int32_t* ids,
                             int16_t count, const char* const* columns);
// The registration id request 59 answered (0: the table is not registered).
int TZ_stream_get_registration_id(TZ_STREAM* stream);
// The value of a column of the row to write: copied from the caller's area (a text as terminated UTF-16; a large
// object as a _TZ_LargeObject; a shape as an HxShape whose compressed body is copied). -66 for a position that is
// not a column or a text longer than the column, -114, -14 before a write set-up.
int TZ_stream_set_value(TZ_STREAM* stream, int column, const void* value);
int TZ_stream_set_null(TZ_STREAM* stream, int column);
// Request 67: 1 gathers rows in buffers, anything else sends one row per request.
int TZ_stream_set_write_mode(TZ_STREAM* stream, int32_t mode);
// Requests 60 (insert) and 63 (row update): writes the row set; in write mode 1 the row is gathered and a full
// buffer goes (answering the previous buffer's outcome). TZ_stream_execute_update_row is the same for a row
// update. Request 62: runs an update by where clause with the row's values (-1005 when no row changed).
int TZ_stream_execute_insert(TZ_STREAM* stream);
int TZ_stream_execute_update_row(TZ_STREAM* stream);
int TZ_stream_execute_update(TZ_STREAM* stream);
// Request 68: sends what is gathered and answers the outcome of every buffer sent.
int TZ_stream_flush_buffered_writes(TZ_STREAM* stream);
// Requests 66, 121, 122: deletes the row `row_id` (-22 when there is none), the listed rows, or the rows a where
// clause selects (-1002 when no row went).
int TZ_stream_delete_row(TZ_STREAM* stream, const char* table, int32_t row_id);
int TZ_stream_delete_by_ids(TZ_STREAM* stream, const char* table, int32_t count, const int32_t* ids);
int TZ_stream_delete_where(TZ_STREAM* stream, const char* table, const char* where);
// Request 118: the listed rows of a versioned table take, in the stream's state, the versions its second state
// sees. -187 when the stream has no state or no second state, -178 a table that is not versioned.
int TZ_stream_copy_state_rows(TZ_STREAM* stream, const char* table, int32_t count, const int32_t* ids);
// Request 120: the stream's state gives up its own edits of the listed rows of a versioned table: each reads
// again as the state's parent sees it. Request 255: each listed row goes back to the version before the latest
// edit its state's lineage holds of it. -187 when the stream has no state (or the base state), -178 a table that
// is not versioned, -191 another session locks the state, -25 another user's state.
int TZ_stream_restore_rows(TZ_STREAM* stream, const char* table, int32_t count, const int32_t* ids);
int TZ_stream_restore_rows_from_lineage_by_rowid(TZ_STREAM* stream, const char* table, int32_t count,
                                                 const int32_t* ids);
// Requests 83 and 84: a block of row ids of a registered table into which this connection's stream inserts
// (-107 when none does), and the return of unused ids (-398 for ids not handed to this connection).
int TZ_connection_get_rowid_range(TZ_CONNECTION* conn, int32_t registration_id, int32_t* first, int32_t* count);
int TZ_connection_return_rowid_range(TZ_CONNECTION* conn, int32_t registration_id, int32_t count, int32_t first);

// ---- Server-side functions (tze_client_ssa.cpp) -----------------------------------------------------
//
// A stream can run a function of a plug-in library of the session's instance (named by its plain file name,
// "name", "libname" or "libname.so"). Direction 1: the plug-in's rows are read as a query's (TZ_stream_execute_ssa,
// then TZ_stream_fetch and the accessors). Direction 2: rows set with TZ_stream_set_value go to the plug-in with
// TZ_stream_execute_ssa (buffered in write mode 1, sent at TZ_stream_flush_buffered_writes). -183: no such plug-in
// or not a plain name; -188: the plug-in failed (its code and text in the stream's extended error).

// Request 126: starts the plug-in `library` on the stream with count inputs: inputs[i] gives the type (1, 2, 3, 4,
// 5, 7, 14, 6, 13, 8) and size, values[i] the value in the row area form of tze/tze_rows.h (a text as terminated
// UTF-16, a large object as a _TZ_LargeObject, a shape as an HxShape with its reference). The plug-in's columns
// become the stream's. -66 for a direction other than 1 or 2, an input type this call cannot send or a shape
// without a reference.
int TZ_stream_invoke_ssa(TZ_STREAM* stream, int16_t direction, int16_t count, const _TZ_ParamInfo* inputs,
                         const void* const* values, const char* library);
// Request 127: the rows of the stream's query (set up, not yet executed) go through the plug-in `library`, which
// is given the filter text.
int TZ_stream_set_ssa_filter(TZ_STREAM* stream, const char* library, const char* filter);
// Request 128: runs the plug-in set up with TZ_stream_invoke_ssa: its rows follow (direction 1), or the row set
// goes to it (direction 2).
int TZ_stream_execute_ssa(TZ_STREAM* stream);
// Requests 123 and 124: nothing to do; the session reads and answers nothing. 0, -10 or -14.
int TZ_stream_equivalence_rows(TZ_CONNECTION* conn);
int TZ_stream_unequivalence_rows(TZ_CONNECTION* conn);

// ---- Loop-back connections (tze_client_loopback.cpp) -----------------------------------------------------
//
// A session gives each plug-in a client connection back into itself: an in-process channel system whose server end
// the session serves on a thread of its own. The connection speaks the session's own release and needs no greeting.

struct TZ_CMEM_SYSTEM;

// Creates such a connection over a new in-process channel system, with the session's release record and large-object
// limit. 0, or -12 (also in xerr's code when xerr is given).
int TZS_ssa_connection_create(TZ_CONNECTION** conn, _DB_ExtendedError* xerr, const _TZ_ReleaseInfo* release,
                              int32_t max_blob_size);
// The channel system of a loop-back connection, for the session's end of it; null for any other connection.
TZ_CMEM_SYSTEM* TZS_connection_get_chanlsys(TZ_CONNECTION* conn);
// 1 when the connection serves no further request (request 23 was sent or its link broke), after shutting its
// channel down so that the session's end sees the end of it; else 0 (also for null). The connection stays
// allocated: its calls answer -14 or -10.
int TZS_ssa_connection_closed(TZ_CONNECTION* conn);

// ---- Building further request calls ------------------------------------------------------------

struct TZ_CHANNEL;

// Sends request code with its arguments (write_args may be null) and reads the return code; only
// on 0 is read_reply (may be null) called to read the result records. ctx is passed to both.
// Returns the session's code, -10 on a broken link (the connection is then marked broken), or the
// first failure of write_args / read_reply.
typedef int (*TZ_WriteArgs)(TZ_CHANNEL* ch, void* ctx);
typedef int (*TZ_ReadReply)(TZ_CHANNEL* ch, void* ctx);
int TZ_request(TZ_CONNECTION* conn, int code, TZ_WriteArgs write_args, TZ_ReadReply read_reply,
               void* ctx);
// Sends a message that has no answer (the codes above the request codes, tze_channel.h: CH_MSG_*) with its fields
// (write_args may be null) and reads nothing. 0, or -10 on a broken link.
int TZ_message_send(TZ_CONNECTION* conn, int code, TZ_WriteArgs write_args, void* ctx);

}  // extern "C"
