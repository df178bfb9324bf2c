// db_stream.h: the database layer's side of one client stream (_DB_StreamRecord): its statements, current
// layer and shape, filters, query copy, names, parameters, row locks, edit state and extended error; created,
// closed and freed here.
//
// The record is allocated zero-filled by DB_stream_init and owned by the caller, who frees it after
// DB_stream_free. It borrows the user name, the current layer, the state-select info and the connection;
// everything else it points to is its own and DB_stream_close / DB_stream_free release it.
#pragma once

#include "core/cli_record.h"
#include "core/db_records.h"
#include "tze/tze_filters.h"
#include "tze/tze_records.h"

struct _DB_LayerRecord;
struct _SV_StateSelectInfo;
struct _DB_StreamRecord;
struct _DB_EditState;  // the edit streams' state (features/edit_streams.h)
struct _DB_RasterStream;  // the raster column, tile statements and constraint of a stream (features/raster_streams.h)
struct HxShape;

// Ten ints: minimum and maximum buffer size, objects per buffer, array size, attribute buffer size,
// shape-points buffer size, two obsolete words, stream pool size, raster buffer size.
constexpr int DB_STREAM_SPEC_LEN = 10;
constexpr int DB_STREAM_MAX_ARRAY = 250;
constexpr int DB_STREAM_SPEC_ARRAY = 3;  // index of the maximum array size (rows per fetch)

// What the caller hands to DB_stream_init.
struct _DB_StreamCaller {
  const char16_t* user;  // borrowed
  const char* tag;       // "%d_%d" of connection and stream number; at most 15 characters kept
};

// Parameter description of a stream's statement: (type, size) pairs given by the caller.
struct _DB_ParamPair {
  int type;
  int size;
};

// A shape in the client's compressed form as the stream holds it: the record and its point buffer, both
// malloc'ed by the path that builds the shape.
struct _DB_CompFeature {
  void* points;
  int point_bytes;
};

// The stream's current shape and the shape fetch state of the query path.
struct _DB_FeatHandle {
  int owns_shape;          // with the attribute handle's shape_flag: the current shape is the stream's to free
  _DB_CompFeature* shape;  // current shape, or null
  short shape_column;      // index of the shape column in the select list; -1 none
  // Feature-array and points-only fetch (released by db_free_feature_array).
  int array_position[2];
  int shape_buffer_size;   // -1 unset
  SQLHSTMT array_stmt;
  int array_buffer_size;   // -1 until prepared
  void* array_buffer;
  SQLLEN* array_indicator;
  SQLHSTMT shape_stmt;
};

// The main statement pair of a query or edit and what it described.
struct _DB_AttrHandle {
  SQLHSTMT stmt[2];
  short column_count;
  struct _DB_ColumnDefinition* columns;
  int shape_flag;  // read when the current shape is released (db_free_feat_handle)
  char16_t* select_text;
  char16_t table[160];
  char16_t owner[32];
  char16_t database[32];
  char16_t spatial_column[32];
  // The query's tables and where clause, borrowed from the stream's query copy (db_set_queryinfo).
  int table_count;
  char16_t** table_names;
  char16_t* where;
  int param_count;
  _DB_ParamPair* params;  // the caller's pairs, borrowed
  int param_word;
  unsigned char (*date_buffers)[16];  // one 16-byte buffer per parameter slot
  int date_slots;
  int* param_lengths;
  int length_slots;
  void** param_values;        // the caller's parameter values (tze/tze_rows.h forms), borrowed
  int16_t* param_indicators;  // 1 null, 2 a value; borrowed
  int reset_word;
  int column_pos[2];
  int fetch_position;
  int cache_borrowed;  // 1: the stream runs on a cursor-cache entry, whose statements and buffers it borrows
  void* cache_entry;   // that _DB_CachedQuery (core/cursor_cache.h)
  int unnamed_column_flag;
  int unnamed_column;
  // What the describe handed to the stream: one fetch-buffer length and one bind C type per column
  // (released by db_free_attr_handle_buffers), and the stream table's raster column (empty when none).
  int* buffer_lengths;
  SQLSMALLINT* c_types;
  char16_t raster_column[32];
};


// One result column of a stream's query as it is fetched: what it is, how it is bound, its buffer and what
// the last fetch left in it.
struct _DB_FetchColumn {
  int32_t type;         // TZ_COLUMN_TYPES
  int32_t size;         // described size (characters of a string)
  SQLSMALLINT c_type;   // the C type it is bound as
  SQLLEN capacity;      // bytes the buffer holds
  void* buffer;         // a slot of the row buffer, or a buffer of its own (own_buffer)
  int32_t own_buffer;
  SQLLEN length;        // the last fetch's length in bytes, or SQL_NULL_DATA
  SQLLEN offset;        // bytes of a long value already handed out (segments go on from here)
  const void* in_place; // the last fetch's value where the fetched row holds it (not copied), or null: buffer
  // A column bound to no buffer: the fetch keeps its field where the row holds it (in_place, length, its server
  // type and format) and converts it into the buffer only when a caller asks for its value (converted).
  int32_t direct;
  uint32_t field_oid;
  int32_t field_format;
  int32_t converted;
};

// The query road's part of a stream (storelink/features): the built statement and its texts, the search, the
// described and fetched columns with their positions, the fetch buffers and the feature record. Filled by the
// query set-up, execution and fetch; released by db_free_query_block (DB_stream_close).
//
// Its first part is the prepared statement with everything bound to it (texts, columns and their buffers, the
// search-shape parameter): a spatial cursor-cache entry keeps that part when its stream lets it go and hands it
// to the next stream asking the same query (db_query_block_exchange_statement). The second part is the
// stream's own and never travels.
struct _DB_QueryBlock {
  // ---- The statement part ----
  _DB_CliRecord stmt;            // the stream's query
  int prepared;                  // stmt holds `statement`, prepared
  // Statement texts (heap, owned): the builder's select list, FROM, WHERE and trailing texts (the client's
  // clauses as a versioned read names its tables), the builder's whole statement (what the search rebuilds
  // from) and the text prepared on stmt.
  char16_t* select_list;
  char16_t* from_text;
  char16_t* where_text;
  char16_t* trailing_text;
  char16_t* base_statement;
  char16_t* statement;
  // Flags.
  int built;               // the builder made the statement (free SQL: 0)
  int shape_selected;      // the select list returns a shape
  int shape_wkb;           // its shape item is the stream's own, whose values are WKB (free SQL: exchange values)
  int search_started;      // the statement is the search's (with the prefilter and the search shape bound last)
  int annotation_column;   // the builder appended the annotation text
  SQLLEN* param_inds;            // one indicator per parameter of the stream's own, read at the execute
  int param_ind_slots;
  // Described columns (what the caller's value arrays hold) and the columns the stream appended behind them.
  int16_t described_count;
  int16_t fetch_count;
  _DB_FetchColumn* columns;      // fetch_count entries (capacity column_slots)
  int column_slots;
  int16_t shape_column;          // positions among the fetched columns; -1 none
  int16_t rowid_column;
  int16_t log_column;
  int16_t raster_column;
  int shape_added, rowid_added, log_added;  // the stream appended that column itself
  int xml_added;                 // document columns appended behind them, one per XML column
  // Fetch buffers: fixed-width columns take 8-byte slots of one row buffer; long values and the shape their own.
  unsigned char* row_buffer;
  int row_buffer_size;
  int buffers_built;
  // The search shape parameter: the WKB of the search envelope, bound last; the srid of the reference and the
  // database's srid of it, which the statement's prefilter names.
  int search_srid;
  int search_postgis_srid;
  unsigned char* search_shape;
  int search_shape_capacity;
  int search_shape_length;
  SQLLEN search_shape_ind;

  // ---- The stream's own part ----
  int setup_mark;          // set up by DB_stream_init_query_layer
  int executed;            // the next execute is a reset and re-execution
  int search_set;          // search_envelope holds the search
  int search_pending;      // the search statement is prepared and bound: the first fetch executes it
  int64_t search_envelope[4];  // minx, miny, maxx, maxy in system units; unset (INT64_MAX, INT64_MAX, 0, 0)
  int keyset_entry;        // versioned entry that reads the keyset's table, -1 none
  // The stream's own parameters: bound for the current execution, and the number of the first.
  int params_bound;
  int first_param;
  int rows_fetched;              // rows the current execution delivered
  int at_end;                    // the current execution's rows are all delivered
  int defer_direct;              // the fetch under way leaves the direct columns' values to DB_stream_encode_row
  // The feature record shapes are fetched into: the caller's (its value at the shape column) or the stream's.
  HxShape* feature;
  HxShape* own_feature;
  int64_t last_rejected;         // feature id of the last row the filters rejected, -1 none
  int pass_count;                // the current row passed the exact test
  SQLLEN shape_length;           // the current row's shape length (SQL_NULL_DATA: null)
  int32_t* log_ids;              // DB_set_log_id_array: 150 entries, or null
};

// Row locks of a stream. The row-lock steps do nothing on this DBMS, so the buffers stay empty; the record
// keeps its place for them.
struct _DB_RowLockState {
  int enabled[2];
  int mode;         // 0x4 lock fetched rows, 0x10 unlock them
  int bounds[2];    // -1 when unset
  SQLHSTMT cursor;  // spare cursor, open while cursor_open is 1
  int cursor_open;
  int buffered;     // locks waiting for DB_row_lock_flush
  void* buffers[3];
};

// The versioned update of a stream: what it allocated, the nested streams it runs (each released with
// DB_stream_free and then freed) and its cursor.
constexpr int DB_VUPDATE_BUFFERS = 4;
constexpr int DB_VUPDATE_STREAMS = 5;
struct _DB_VersionedUpdate {
  void* buffers[DB_VUPDATE_BUFFERS];
  _DB_StreamRecord* streams[DB_VUPDATE_STREAMS];
  SQLHSTMT cursor;  // open while cursor_open is 1
  int cursor_open;
};

// The query builder's part of the stream: the copy of the client's query description and the builder's
// cursors. cursor_open[2] covers cursors 2 and 3.
constexpr int DB_QUERY_CURSORS = 4;
struct _DB_QueryBuild {
  _TZ_QueryInfo* query;  // owned copy (db_set_queryinfo); freed by db_free_queryinfo_copy
  SQLHSTMT cursors[DB_QUERY_CURSORS];
  int cursor_open[3];
};

struct _DB_StreamRecord {
  int status[2];
  const char16_t* user;
  char tag[16];
  _DB_LayerRecord* current_layer;  // borrowed from the layer cache
  void* coordref;                  // owned HxCoordRef: the last reference db_get_srid found
  int coordref_srid;               // and its srid
  int coordref_postgis_srid;       // and the database's srid of it, once looked up (features' search prefilter)
  int coordref_postgis_known;      // cleared whenever db_get_srid finds another reference
  _DB_FeatHandle feat;
  _DB_AttrHandle attr;
  int shape_ownership;
  int64_t search_envelope[4];
  int64_t saved_envelope[4];
  void* scratch;
  int auto_log_flags;
  _TZ_LogInfo auto_log;  // the log file that receives the row ids fetched
  int rastercolumn_id;
  int raster_position;
  _DB_CliRecord raster_stmts[6];
  _DB_FilterSet filters;  // the spatial filters (borrowed) and the row test's work areas (owned)
  unsigned char registration[1048];  // the stream table's registration record
  char16_t qualified_names[4][226];
  char16_t short_name[64];
  _DB_RowLockState row_locks;
  _DB_VersionedUpdate* versioned_update;  // owned, or null
  void* xml_handle;                        // owned; _DB_StreamXml of a query over XML columns
  int spec[DB_STREAM_SPEC_LEN];
  _SV_StateSelectInfo* state_select;  // owned by the session server
  _DB_QueryBuild query_build;
  int operation_word;
  int operation_mode;  // 0 none, 1 insert, 2 update, 3 query
  int xerr_word;
  _DB_ExtendedError xerr;
  double edit_envelope[8];
  int connection_flags[2];  // the connection's pending log-file bind and data id, copied at prepare
  int state_select_count;
  _DB_StateSelectParams* state_select_params;  // owned copy of the connection's entries
  _DB_InstanceRecord* conn;
  void* describe_entry;
  int describe_mode;
  int keyset_id;
  int keyset_position;
  _TZ_KeysetRef* keyset;  // in the query copy
  int invalidshape_mode;
  int spatial_table_position;  // index of the current layer's table among the query's tables; -1 unknown
  int cache_flags;  // DB_STREAM_NO_CACHE (cursor_cache.h): this stream's query is never cached
  _DB_QueryBlock query;  // the query road's statement, columns and fetch buffers
  // ---- Edit streams (insert, update, delete: features/edit_streams.h) ----
  // The statement, value arrays, gathered rows and layer of an insert or update: owned, made by the edit
  // set-ups and released by DB_stream_close (through db_layer_hooks.release_edit_state).
  _DB_EditState* edit;
  // The stream's raster column, tile statements, fetch buffer and raster constraint: owned, made on first use by
  // the raster stream functions and released by DB_stream_close (through db_layer_hooks.release_raster_stream).
  _DB_RasterStream* raster_stream;
};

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
// Copies the connection's pending log-file bind (when one is pending) and its state-select entries into the
// stream (a null stream: nothing). 0, or -12 when the copy cannot be allocated (the stream then holds no entries).
int db_stream_save_connection_flags(_DB_StreamRecord* stream);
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
// Releases the query block's fetch buffers, columns and feature record and closes its cursor; release_all
// also drops the statement and its texts, the search shape and the log ids. The block is then as after
// DB_stream_init (positions -1, nothing built).
void db_free_query_block(_DB_QueryBlock* query, int release_all);
// Releases the filter block's work areas (feature specs, per-filter arrays, per-row result arrays); the filters
// themselves, which the block borrows, and their count stay.
void db_free_filter_work(_DB_FilterSet* filters);
// The query block of a fresh stream: positions -1, no search, nothing built.
void db_init_query_block(_DB_InstanceRecord* conn, _DB_QueryBlock* query);
// Exchanges the statement parts of two query blocks (see _DB_QueryBlock); each keeps its own part.
void db_query_block_exchange_statement(_DB_QueryBlock* a, _DB_QueryBlock* b);
// Lets the stream's query go: a statement part borrowed from a cursor-cache entry goes back to the entry (its
// cursor closed, the entry idle again), then db_free_query_block(query, 1). For a new query and the close.
void db_stream_release_query(_DB_StreamRecord* stream);

// The stream forms of error reporting.
void db_stream_err(_DB_StreamRecord* stream, _DB_OdbcErrorRecord err);
void DB_stream_clear_xerr(_DB_StreamRecord* stream);
_DB_ExtendedError* DB_stream_get_xerr(_DB_StreamRecord* stream, _DB_ExtendedError* out);
void DB_stream_set_xerr(_DB_StreamRecord* stream, const _DB_ExtendedError* xerr);
void db_copy_dberrno_to_stream(_DB_InstanceRecord* conn, _DB_StreamRecord* stream);
void db_cli_set_stream_err(_DB_CliRecord* rec, _DB_StreamRecord* stream);
}
