// cursor_cache.h: the statements a connection keeps prepared between uses: the held cursors (one named slot
// per frequently repeated internal statement, plus per-table row-count statements), the spatial cursor cache
// (a layer query's prepared statement handed to the next stream that asks the same query), and the edit
// cursors of versioned tables. All count against one per-connection maximum; all are released, with their use
// counts written to the error log, when the connection closes.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Everything belongs to the connection
// (conn->cursor_cache, made by db_cache_init and freed by db_cache_free) and to its one thread: no locks.
//
// How a user runs a held slot: db_held_cursor_prepare (prepares on first use and counts the cursor), bind,
// execute and fetch on slot->stmt, db_cli_close (the statement stays prepared), db_cache_check_max_cursors.
#pragma once

#include "core/db_records.h"
#include "core/db_stream.h"

// The named held slots, in the order their statistics are written at close.
enum DB_HELD_CURSOR {
  DB_HC_LOGFILE_DATA_DELETE, DB_HC_LOGFILE_DELETE, DB_HC_LOGFILE_DATA_INSERT, DB_HC_LOGFILE_INSERT,
  DB_HC_LOGFILE_QUERY, DB_HC_LOGFILE_DATA_COUNT, DB_HC_TABAUTH_COUNT, DB_HC_TABAUTH_QUERY,
  DB_HC_TABAUTH_GRANTEE_QUERY, DB_HC_SELECT_TLM, DB_HC_UPDATE_TLM, DB_HC_LOGPOOL_TABLE_NAMES,
  DB_HC_LOGPOOL_ID_IN_USE, DB_HC_LOGPOOL_DELETE_BY_ID, DB_HC_LOGPOOL_INSERT_ID, DB_HC_SESSION_LOGFILE_COUNT,
  DB_HC_UPDATE_LOGFILE_NAME, DB_HC_LOG_LID_SEQUENCE, DB_HC_SESSION_LOGFILE_DATA_INSERT, DB_HC_DBMS_TIME,
  DB_HC_SEQUENCE_INCREMENT, DB_HC_ROW_STATE_BASE, DB_HC_REGISTRATION_SCAN, DB_HC_REGISTRY_BY_ID,
  DB_HC_REGISTRY_BY_NAME, DB_HC_COLUMN_REGISTRY_BY_NAME, DB_HC_VERSIONS_BY_NAME, DB_HC_VERSIONS_BY_ID,
  DB_HC_KDS_TLM_BY_NAME, DB_HC_KDS_TLM_LIST, DB_HC_ADD_TABLE_LOCK, DB_HC_DELETE_TABLE_LOCK, DB_HC_NEW_EDIT_STATE,
  DB_HC_TRIM_STATE, DB_HC_CHANGE_VERSION_STATE, DB_HC_ADD_STATE_LOCK, DB_HC_DELETE_STATE_LOCK,
  DB_HC_ROWID_RANGE_FROM_PIPE, DB_HC_ROWID_RANGE_RETURN_TO_PIPE, DB_HC_ADD_OBJECT_LOCK, DB_HC_DEL_OBJECT_LOCK,
  DB_HC_LOGFILE_DATA_DELETE_2, DB_HC_OPEN_STATE, DB_HC_CLOSE_STATE, DB_HC_TOUCH_LINEAGE, DB_HC_CHECK_TLM,
  // The row-count list is written here, between the slots above and the three below.
  DB_HC_DELETE_STATE_LIST, DB_HC_DEL_MVMOD_BASE, DB_HC_MAX_REGISTRATION_ID,
  DB_HC_COUNT
};
static_assert(DB_HC_COUNT == 49, "49 held slots");

constexpr int DB_CURSOR_CACHE_SLOTS = 200;
constexpr int DB_DEFAULT_MAX_CURSORS = 80;  // 100 x 0.8
constexpr int DB_STREAM_NO_CACHE = 0x10;     // stream flag bit 4: this stream's query is never cached

// One named held slot.
struct _DB_HeldCursor {
  int held;            // 1 while the statement is prepared
  int use_count;       // executions since it was prepared
  _DB_CliRecord stmt;  // its side buffer keeps the SQL text while the session trace is on
  void* output;        // row buffer; kept when the statement is released, freed at close
};

// A per-table row-count statement.
struct _DB_RowCountCursor {
  char16_t table[160];
  _DB_CliRecord stmt;
  int use_count;
  _DB_RowCountCursor* next;
};

// One cached layer query (see the spatial cursor cache in cursor_cache.cpp). What it compares streams by is its
// own copy; the statement part of a query block (statement, texts, columns and their fetch buffers, the search
// shape) is in `query` while the entry is idle and with the stream that runs on it while it is in use.
struct _DB_CachedQuery {
  int hits;
  int in_use;           // 1 while a stream runs on it; cleared when that stream lets its query go
  int state_flag;       // the query read a version state
  int search_flag;      // the stream's spatial-search indicator when saved
  int state_bind_count;
  int log_flag;         // a log-file data id was bound when saved (the re-executing stream binds its own)
  int log_data_id;
  _DB_StateSelectParams* state_binds;
  int column_count;
  _DB_ColumnDefinition* columns;  // the described columns, the entry's own copy
  int table_count;
  char16_t* base_statement;       // the builder's statement it was made from, the entry's own copy
  int param_count;
  int* param_types;               // the stream parameters' type words, the entry's own copy
  _DB_QueryBlock query;           // the statement part, while idle
  _DB_StreamRecord* stream;       // the stream running on it, while in use
  void* xml_handle;
  _DB_CachedQuery* next;
};

struct _DB_CursorCacheSlot {
  int layer_id;  // 0 while free
  int hits;
  int entry_count;
  _DB_CachedQuery* first;  // allocated with the slot
};

// Edit cursors of one registered table: the inserts into its adds and deletes tables.
struct _DB_EditCursor {
  int registration_id;
  _DB_CliRecord adds;
  int adds_held, adds_uses;
  _DB_CliRecord deletes;
  int deletes_held, deletes_uses;
  _DB_EditCursor* next;
};

struct _DB_CursorCacheState {
  int max_cursors;  // read through db_cache_max_cursors
  int max_read;     // 1 once DBTUNE was asked
  int cursors_used;
  int slot_count;   // 200 once the slot array exists
  int cache_state;  // 4 before the slot array exists, 2 after
  int hits, misses;
  int cached_queries;
  _DB_CursorCacheSlot* slots;
  _DB_HeldCursor held[DB_HC_COUNT];
  _DB_RowCountCursor* row_counts;
  _DB_EditCursor* edits;
};

extern "C" {
// Makes the connection's cursor state: the maximum (db_cache_max_cursors), the 200-slot query cache, every
// held slot clear.
// 0 or -12.
int db_cache_init(_DB_InstanceRecord* conn);
// The maximum of held and cached statements: MAX_CACHED_CURSORS of DBTUNE keyword DEFAULTS, read at the first
// question (a negative or unreadable value counts as 0; no value: 80).
int db_cache_max_cursors(_DB_InstanceRecord* conn);
// Creates the slot array when it is absent. 0 or -12.
int db_cache_query_initialize(_DB_InstanceRecord* conn);
// Releases the query cache and every held slot; with `report` first writes their statistics to the
// connection's error log (the close asks for them only for a traced connection).
void db_cache_free(_DB_InstanceRecord* conn, int report);
// Protocol step 1 of a held slot: when it is not held, allocates its output buffer (output_bytes, 0 for
// none) and prepares `sql` on it, sets it held and counts it among the cursors used (keeping the text while
// the session trace is on). Then counts one use. 0, -12, -65 without a cursor state, or the prepare's code.
int db_held_cursor_prepare(_DB_InstanceRecord* conn, _DB_HeldCursor* slot, const char16_t* sql, size_t output_bytes);
// Releases the slot's statement when it was used exactly once and the connection is over its maximum.
void db_cache_check_max_cursors(_DB_InstanceRecord* conn, _DB_HeldCursor* slot);
// With the log-cursor switch (TZEDISLOGCUR) set: releases the statement and the output buffer.
void db_cache_disable_held_cursor(_DB_InstanceRecord* conn, _DB_HeldCursor* slot);
// *node := the edit cursors of the registration id, made (statements initialised) on first use. 0, -12, -65.
int db_cache_edit_get_by_id(_DB_InstanceRecord* conn, int registration_id, _DB_EditCursor** node);
// Releases every edit-cursor node, logging their uses with `report`.
void db_cache_edit_free(_DB_InstanceRecord* conn, int report);

// The spatial cursor cache.
// 1 when the stream's query may be cached (or already runs on a cached entry), else 0.
int db_cache_query_is_cacheable(_DB_StreamRecord* stream);
// Appends an empty entry to slot `slot`'s chain. 0 or -12.
int db_cache_query_create(_DB_InstanceRecord* conn, int slot);
// Releases what the entry owns (statements, buffers, copies) and logs its hits to errlog when one is given;
// the caller frees the entry.
void db_cache_query_free(_DB_CachedQuery* entry, TZ_ERRLOG* errlog);
// Saves the stream's prepared query as an entry of its layer's slot, in use by the stream. 0 (also when
// nothing was cached: the stream then carries DB_STREAM_NO_CACHE), -12.
int db_cache_add_query_to_cache(_DB_StreamRecord* stream);
// *entry := an idle compatible entry for the stream's layer; 0 when found, else -1.
int db_cache_query_scan(_DB_StreamRecord* stream, _DB_CachedQuery** entry);
// 1 when the entry's saved query can serve the stream (the same builder statement, columns, state and search
// mode, parameter types; no XML), else 0.
int S_check_for_compatible_query(_DB_StreamRecord* stream, const _DB_CachedQuery* entry);
// The stream takes the idle entry's statement part in place of its own (which is freed) and runs on the entry
// (in use, attr.cache_borrowed). The caller re-binds and re-executes. 0, or -65 for an entry in use.
int db_cache_take_query(_DB_CachedQuery* entry, _DB_StreamRecord* stream);
// Where a stream lets a borrowed query go: its cursor is closed, its statement part goes back to the entry,
// and the entry is idle again. `query` keeps the stream's own part.
void db_cache_return_query(void* entry, _DB_QueryBlock* query);
// Where a stream releases an attribute handle borrowed from the cache: the entry is idle again, and the
// handle's own column copy (not the entry's) is freed. Statements and buffers stay the entry's.
void db_cache_release_entry(void* entry, _DB_AttrHandle* handle);
}
