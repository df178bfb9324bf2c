// stream_record.h: the database layer's record of one client stream (_DB_StreamRecord) and the records it holds:
// its statements, current layer and shape, filters, query copy, names, parameters, row locks, edit state and
// extended error. The functions over it are in db_stream.h; the files below the stream's life cycle (the raw
// statements, the state-select entries, the XML columns) need only the record.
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
