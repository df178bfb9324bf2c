// streams.h: the session's stream records (_SV_StreamRecord), their ids and life cycle, the stream
// specification and the connection's pool of transfer buffers.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; -107 for a stream id that no
// open stream of the session has. Streams belong to one srvr_info and are used by its command loop only.
// A stream record is allocated zero-filled by stream_create and freed by stream_free or, at session end,
// by destroy_server_streams; the database layer releases the contents of its _DB_StreamRecord.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "core/db_stream.h"
#include "server/plugin_api.h"
#include "server/srvr_info.h"
#include "server/stream_takes.h"
#include "tze/tze_filters.h"
#include "tze/tze_records.h"
#include "tze/tze_rows.h"

struct SB_BUFFER;
struct SV_ClobSend;
struct _SV_StateSelectInfo;
struct _DB_LayerRecord;

// Entries of the stream specification (set_stream_spec, the pool).
enum { SPEC_MIN = 0, SPEC_MAX, SPEC_OBJECTS, SPEC_ARRAY, SPEC_ATTR, SPEC_SHAPE, SPEC_BLOB_BYTES, SPEC_BLOB_MAX,
       SPEC_POOL, SPEC_RASTER };

// Kinds asked of stream_pool_buffer_get.
enum { SV_POOL_SEND = 0, SV_POOL_RECEIVE = 1, SV_POOL_RASTER = 2 };
// States of a pool node.
enum { SV_POOL_FREE_STREAM = 0, SV_POOL_FREE_RASTER = 1, SV_POOL_STREAM_IN_USE = 2, SV_POOL_RASTER_IN_USE = 3 };
// Kinds asked of stream_get_buffers.
enum { SV_BUFFERS_RECEIVE = 1, SV_BUFFERS_SEND = 2 };

// One node of the connection's pool list (pushed at the head of srvr_info::pool).
struct SV_PoolBuffer {
  int state;          // SV_POOL_FREE_STREAM .. SV_POOL_RASTER_IN_USE
  SB_BUFFER* buffer;  // stream buffers; owned by the node
  void* raster;       // raster buffers: an SV_RasterBufferRecord (raster_buffer_record.h), owned by the node
  SV_PoolBuffer* next;
};

// State a stream reads (filter state) or takes a difference against (second state); stream_states.h keeps it.
// The record's lineage is owned; sv_stream_state_release (services/state_cache.h) drops the record.
struct SV_StreamState {
  int in_use;
  int64_t state_id;
  _TZ_StateInfo record;   // the state as last read (tag empty: not read); record.lineage is owned, or null
  int64_t last_modified;  // the stamp of the state's lineage when the record was read
  int lock_held;
  int refresh_mode;       // 0 follows the default version and is current, 1 must be re-read, 2 explicit
};

struct _SV_StreamRecord {
  int stream_id;
  // Filter analysis (with the no-rows flag), filters and search order: filled by the spatial-constraint
  // set-up (query_setup.h); the filters are the stream's own (free_filters).
  _TZ_FilterAnalysis filter_analysis;
  short filter_count;
  _TZ_SpatialFilter* filters;
  int search_order;
  _DB_StreamRecord* db_stream;  // owned; DB_stream_free, then free()
  // Column set: filled by the query, insert and update set-ups.
  short column_count;
  _DB_ColumnDefinition* columns;
  int param_count;
  _DB_ParamPair* param_descriptions;
  void** param_values;
  int16_t* param_indicators;  // every parameter has a value (the channel carries no null parameters)
  short* indicators;
  void** values;
  // Filter hits of the fetched row: filled by the fetch path.
  int filter_hit_count;
  int* filter_hits;
  void* work_buffers[2];        // released at close
  int continuation;             // a row's large objects continue in the following buffers
  SV_PoolBuffer* transfer_buffer;
  SV_PoolBuffer* raster_buffer;
  int32_t raster_band_id;       // the raster a raster query reads (request 149)
  int own_log_file;             // -1 when none
  int auto_log_file;            // -1 when none
  int auto_log_mode;
  srvr_info* owner;
  _SV_StreamRecord* next;
  _DB_ExtendedError xerr;
  int difference_type;          // set by the version-state requests
  SV_StreamState filter_state;
  SV_StreamState second_state;
  // Made by request 44, which leaves the default version's state unread: the two states take it at their first use
  // (stream_default_state_ready), so that a stream that never reads a versioned table never reads it.
  int default_state_unread;
  int64_t edit_state_id;        // the state a write set-up checked and writes in (0: the table itself)
  unsigned char registration[1048];     // copy of the stream table's registration: filled by the set-ups
  _SV_StateSelectInfo* state_select;    // filled by the query set-up
  int operation_mode;           // 0 none, 1 insert, 2 set/update row or ordered, 3 query, 4 update by table,
                                // 5 delete by table
  int write_mode;               // 0 row by row, 1 buffered
  // Server-function part (plugin_host.h): the loaded library (dlopen handle, null when none), its function
  // table, the plug-in's handle from SSA_init, the file name loaded, whether the library is usable, the
  // direction (1 rows come from the plug-in, 2 rows go to it; 0 until request 126 succeeds), the reference of the
  // shapes the plug-in returns, and whether the column set is the plug-in's (described by it).
  void* ssa_library;
  SSA_FuncTable* ssa_functions;
  void* ssa_handle;
  int ssa_active;
  char ssa_name[513];
  int16_t ssa_direction;
  HxCoordRef* ssa_coordref;
  int32_t ssa_shape_flags;
  int ssa_described;
  int ssa_rows_pending;  // a filtering plug-in may still give rows of the last row handed to it
  int ssa_input_done;    // the plug-in was told the end of the input rows
  // The client follows the plug-in's next execute (request 128; plugin_host.h): it asked for progress messages
  // (CH_MSG_PROGRESS_WANTED), sent a cancel while the execute ran, and when the last progress message went
  // (monotonic nanoseconds, 0 none yet). All three are cleared when that execute has answered.
  int ssa_progress;
  int ssa_cancelled;
  int64_t ssa_progress_sent_ns;
  // The session's keep of the library (plugin_host.h): the library's loop-back connection into the session (handed
  // to every entry; plugin_loopback.h), which serves every stream of that library for the session's life, and the
  // connection it handed this stream's plug-in. Both null until the first init_SSA; neither is the stream's own.
  struct SV_PluginKeep* ssa_keep;
  TZ_CONNECTION* ssa_connection;
  // Query flags.
  int query_by_session;
  int query_executed;
  int params_read;
  int invalidshape_mode;
  // Set-up extras (query_setup.h): one layer record per result column (the layer cache's records; the
  // array is the stream's), the log-file record a log-file query reads.
  _DB_LayerRecord** column_layers;
  _TZ_LogInfo* query_log;
  // Per result column, for clients below release 89000: the type the database stream fetches (11 or 12) of a
  // column the client reads as a double or a string (4 or 5), else 0; null when there is none.
  int16_t* client_narrowed;
  // The row in hand of the query engine (query_engine.h): its encoded form, whether it still waits for a
  // buffer, the column whose large-object chunks go next, and whether the last buffer sent was out of band.
  _TZ_RowBytes row_bytes;
  int row_in_hand;
  int row_lobs_pending;
  int lob_column;
  int lob_column_started;  // that column's chunks began (it did not go inside the row)
  int last_buffer_oob;
  SV_ClobSend* clob_send;  // a type-13 value converted for the client while it is sent (clob_text.h); owned
  int32_t row_id;
  // Write streams (write_intake.h): the layer entity flags of each shape column (0 elsewhere; malloc'ed, freed
  // with the set-up), whether an update or delete by table ran its first execute, and the row-id block sizes
  // request 83 hands out to this stream (current, maximum, minimum; 0 until the first).
  int32_t* shape_flags;
  int first_execute_done;
  int rowid_block_size;
  int rowid_block_max;
  int rowid_block_min;
  int32_t set_row_id;  // the row a set-row stream (request 64) updates
  // An ordered update in a state: the listed rows the state sees, ascending (malloc'ed, freed with the set-up),
  // and the position of the row the next update must name.
  int32_t* ordered_ids;
  int ordered_count;
  int ordered_next;
  int row_locking;     // the row-locking mode the database layer reported for the stream (row_locks.h)
  SV_CachedState state_block;  // the stream's cached state block (services/state_cache.h); freed with the stream
};

extern "C" {

// The open stream with id stream_id in *stream. 0, or -107 with *stream null.
int get_stream_handle(int stream_id, srvr_info* server, _SV_StreamRecord** stream);

// Creates a stream with the next id and appends it to server->streams (*stream then points at it).
// Returns 0; -12 when the record cannot be allocated; DB_stream_init's code (nothing listed); or the
// pool's code for the transfer buffer (the stream stays listed; free it with stream_free).
// Requires: server->conn may be null only in tests that never execute the stream.
int stream_create(srvr_info* server, _SV_StreamRecord** stream);

// stream_create without its last step, for request 44: the record listed with its buffer (the codes of
// stream_create), its states marked to take the default version's state at their first use
// (default_state_unread).
int stream_create_record(srvr_info* server, _SV_StreamRecord** stream);

// Closes what the stream was set up for so it can be set up again; reset != 0 also drops its filters,
// automatic log file and state choice. 0, or -107 for a null stream.
int stream_close(_SV_StreamRecord* stream, int reset);

// Unlinks and frees the stream with that id. 0, or -107 (nothing released).
int stream_free(srvr_info* server, int stream_id);

// The client ends the session (request 23): what each insert stream still gathers is written and committed as
// at a flush (inside a user transaction the rows join it, and it ends with the session). A failure is logged;
// the first one is returned.
int write_gathered_rows(srvr_info* server);

// Frees every pool node and every stream (session end). Rows a stream still gathers are dropped unwritten: after
// write_gathered_rows there are none; at an end without its client (the client gone, the database lost, a
// request not served) the open transaction is rolled back too, so what stays stored is the last commit point the
// client knew of. Never fails.
void destroy_server_streams(srvr_info* server);

// The plug-in host's releases a stream record calls: a stream's plug-in let go (sv_ssa_release) and, at session
// end once every stream is gone, the plug-in libraries the session kept (sv_ssa_release_kept). The plug-in host
// calls the stream records and sits above them, so it sets these when the library loads; unset, nothing is
// released. Defined in stream_plugin_hooks.cpp, below both. Set once before any session runs and only read
// afterwards: no lock.
struct SV_StreamPluginHooks {
  void (*release)(_SV_StreamRecord* stream);
  void (*release_kept)(srvr_info* server);
};
extern SV_StreamPluginHooks sv_stream_plugin_hooks;

// Checks spec[10] and makes it the session's current specification (see the header of streams.cpp for
// the rules). 0, -66 (a negative size or minimum above maximum) or -159 (array, attribute or shape
// buffer size above the server's limit). Obsolete entries 7 and 8 out of range are stored as 0 with a
// warning in the error log. Nothing changes on -66 or -159.
int set_stream_spec(srvr_info* server, const int32_t spec[10]);

// A pool node of kind SV_POOL_SEND / SV_POOL_RECEIVE with sizes spec[0..2], or of kind SV_POOL_RASTER with
// slot size spec[9] (a free one when one matches, else a new one). 0, -12 (no node), -13 (the buffer library
// ran out of memory), or the library's code. *node is null on failure.
int stream_pool_buffer_get(srvr_info* server, int kind, const int32_t spec[10], SV_PoolBuffer** node);

// Gives a node back: kept (emptied) while fewer free nodes of its kind than the pool size (spec entry 9)
// are in the pool, else freed. *node becomes null; a null or free node does nothing.
void stream_pool_buffer_put(srvr_info* server, SV_PoolBuffer** node);

// Makes sure the stream holds a transfer buffer of that kind (SV_BUFFERS_RECEIVE / SV_BUFFERS_SEND).
// 0 or the pool's code.
int stream_get_buffers(_SV_StreamRecord* stream, int kind);

// Frees every node of the session's pool, in use or not (the end of the session's streams).
void stream_pool_free_all(srvr_info* server);

// Counts the stream's transfer buffer, about to be sent, in the process record.
void update_buffer_stats(_SV_StreamRecord* stream);

// Clears the connection's kept error and the stream's extended error.
void stream_clear_error(_SV_StreamRecord* stream);

// -329 when an open stream works on the registration id of *registration, else 0.
int stream_check_active_table(srvr_info* server, const struct _TZ_Registration* registration);

// A copy of the stream's extended error.
_DB_ExtendedError get_stream_error(_SV_StreamRecord* stream);
}
