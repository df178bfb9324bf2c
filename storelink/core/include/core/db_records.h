// db_records.h: the records of the database layer's connection: extended error, CLI statement record,
// error record, SQL text buffers, session-trace counters and the connection record itself. It brings in the
// records every folder shares (common_records.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/callbacks.h"
#include "core/common_records.h"
#include "core/sql_codes.h"
#include "tze/tze_errlog.h"
#include "tze/tze_records.h"

// Lengths in UTF-16 units, terminator included.
constexpr int DB_MESSAGE_LEN = 512;
constexpr int DB_DETAIL_LEN = 4096;
constexpr int DB_SQLSTATE_LEN = 6;
constexpr int DB_ODBC_MESSAGE_LEN = 514;
// A user, owner or table name has at most 63 bytes of UTF-8 (PostgreSQL's limit), so at most 63 units.
constexpr int DB_NAME_UNITS = 64;
// The connection's user, double-quoted when it needs quotes: two quotes and every embedded quote doubled.
constexpr int DB_USER_LEN = 2 * (DB_NAME_UNITS - 1) + 3;
constexpr int DB_DATABASE_LEN = 33;
constexpr int DB_DBMS_TEXT_LEN = 161;
constexpr int DB_TRACE_SQL_LEN = 4001;

struct _DB_InstanceRecord;

// _DB_ExtendedError (the last failure of a connection or a stream) is shared with the channel codec:
// see tze/tze_records.h.

// The diagnostics of one failed CLI call, returned by value (zero-filled before use).
// `original_sqlstate` keeps what PostgreSQL said before the translation into the layer's codes.
struct _DB_OdbcErrorRecord {
  int code;
  char16_t sqlstate[DB_SQLSTATE_LEN];
  char16_t message[DB_ODBC_MESSAGE_LEN];
  int native_code;
  char16_t original_sqlstate[DB_SQLSTATE_LEN];
};

// One CLI statement, owned by its caller (usually on the stack); see cli_record.h for its life cycle.
struct _DB_CliRecord {
  SQLHDBC hdbc;               // connection the statement is allocated on
  SQLHSTMT hstmt;             // 0 until allocated, 0 again after free
  SQLSMALLINT diag_kind;      // SQL_HANDLE_DBC (2) or SQL_HANDLE_STMT (3): where diagnostics are read
  int bind_pos;               // parameters bound so far
  int define_pos;             // result columns bound so far
  SQLULEN rows;               // rows of the last array fetch, or 1 after a single-row execute
  SQLLEN define_ind;          // default indicator of column bindings
  SQLLEN numeric_ind;         // default indicator of non-character parameters (0)
  SQLLEN char_ind;            // default indicator of character parameters (SQL_NTS)
  int native_code;            // diagnostics of the last failure
  char16_t message[DB_MESSAGE_LEN];
  char16_t sqlstate[DB_SQLSTATE_LEN];
  int prepared;               // 1 once a statement has been prepared on the record
  int no_savepoint;           // 1: the caller ends the transaction on any failure; no statement savepoint
  TZ_ERRLOG* errlog;          // the connection's error log
  void* side_buffer;          // freed by db_cli_free
  _DB_InstanceRecord* conn;   // owning connection (trace counters)
  char16_t original_sqlstate[DB_SQLSTATE_LEN];  // PostgreSQL's own SQLSTATE of the last failure
  int open_failure;           // the secondary's open failed (db_cli_init2): the code the record's first call answers
};

// Growable UTF-16 SQL text (sql_string.h). `used` and `capacity` count bytes.
struct _DB_SQLString {
  char16_t* text;
  int used;
  int capacity;
  int growable;
  int pretty;
  int unchecked;
};

struct _DB_SQLStringNode {
  int in_use;
  _DB_SQLString str;
  _DB_SQLStringNode* next;
};

// Statement kinds counted by the trace, set from the first keyword of a prepared text.
enum { DB_STMT_OTHER = 0, DB_STMT_SELECT = 1, DB_STMT_UPDATE = 2, DB_STMT_INSERT = 3, DB_STMT_DELETE = 4 };

// The nine counters a trace keeps per interval and in total.
struct _DB_TraceCounters {
  int selects, updates, inserts, deletes, parses, executes, fetches, rows_fetched, commits;
};

// Session-trace record: absent (null) when tracing is off.
struct _DB_SessionTrace {
  int level;                  // 0 suspended, 1 counters, 2 counters and statement texts
  int tze_id;
  int session_id;
  int sql_tze_id;
  int user_id;
  int sql_id;
  char16_t user_tag[33];
  char16_t last_sql[DB_TRACE_SQL_LEN];
  int stmt_kind;
  int sql_stmt_prepared;
  _DB_CliRecord session_stmt;
  _DB_CliRecord sql_stmt;
  _DB_TraceCounters interval;
  _DB_TraceCounters total;
  int describes, desc_hits, desc_misses, total_desc_misses, desc_tables, desc_columns, desc_bytes;
  int spatial_selects, sp_hits, sp_misses, total_sp_misses, sp_layers, sp_cursors, sp_bytes;
  int stmts_allocated, stmts_freed, held_stmts;
  int session_stmt_prepared;
  int64_t start_time;
  int elapsed_time;
  // Writes the pending statement row before an execute at level 2 (trace_counters.h): the trace's own writer,
  // which runs statements itself, so the statement functions below it reach it through this slot.
  int (*write_sql_row)(_DB_InstanceRecord* conn);
};

// One PostgreSQL connection of the layer (stmt_api.h); the pair of the original environment and connection
// handles is now this one handle.
struct _DB_HandlePair {
  SQLHDBC hdbc;
};

// A version filter while a statement is being built: its condition on a state-id column, the values it was built
// from (lineage name, upper id, lower id) and the ids of the states it selects, which its one marker binds.
struct _DB_LineageClause {
  _DB_SQLString text;
  int64_t values[3];
  char* ids;  // the states it selects as one array value ("{0,3,5}"), which its marker binds; heap, or null
};
// The connection's five lineage clauses: two lineage, two sublineage and one past-sublineage clause.
enum { DB_LINEAGE_FIRST, DB_LINEAGE_SECOND, DB_SUBLINEAGE_FIRST, DB_SUBLINEAGE_SECOND, DB_SUBLINEAGE_PAST,
       DB_LINEAGE_CLAUSE_COUNT };

// The state-select parameter kinds one table's clause needs, in the order of its markers; key = the table's
// registration id. A connection keeps one entry per table of the statement being built; a stream copies them
// when its statement is prepared, so later statements on the connection cannot change what it binds.
constexpr int DB_STATE_SELECT_KINDS = 100;
struct _DB_StateSelectParams {
  int key;
  int kind_count;
  int kinds[DB_STATE_SELECT_KINDS];
  int indicator;
};

// The connection's describe cache (describe_cache.h, which holds its slots and entries). Zero-filled with the
// record; the instance open points `conn` and `owner` back at the record and makes the slots.
struct _DB_DescribeCache {
  int capacity;                           // slots allocated (blocks of 200)
  int slots_used;                         // one more than the highest slot index ever used
  int selects;                            // selects cached (joins included)
  int joins;                              // joins cached (described by the server)
  struct _DB_DescribeSlot* slots;
  struct _DB_InstanceRecord* conn;
  const char16_t* owner;                  // default owner for name parsing: conn->current_user
  int reported[2];                        // printed on the report's last line; nothing advances them
};

// The connection's keyset table (catalog/keyset_tables.h): its name, empty when there is none; the keyset ids
// handed out and not yet deleted, in the order handed out; the next id (1 after creation, 0 after removal).
constexpr int DB_KEYSET_NAME_LEN = 226;
struct _DB_KeysetRecord {
  char16_t table_name[DB_KEYSET_NAME_LEN];
  int32_t* outstanding;
  int outstanding_count;
  int outstanding_cap;
  int32_t next_id;
  int32_t spare;
};

// The database layer's connection: first argument of every DB_ and db_ function.
// Heap, zero-filled; created by the instance open, released by the instance close.
struct _DB_InstanceRecord {
  char16_t current_user[DB_USER_LEN];
  SV_CallbackRecord callbacks;            // copied whole at open; callbacks.server null = administration
  int process_id;                         // tze_id in the shared state
  _DB_ExtendedError xerr;
  _DB_HandlePair current;                 // the pair every statement, commit and rollback uses
  _DB_HandlePair primary;
  _DB_HandlePair secondary;               // null until its first use (db_secondary_open)
  // While set and the secondary is not open, the secondary's work runs on the primary (db_secondary_on_primary).
  int secondary_on_primary;
  // Run on the secondary once it opens, before anything else: the session's process row, registered on the
  // primary while there was no secondary, moves to it (schema). Null: nothing to do.
  int (*secondary_opened)(struct _DB_InstanceRecord* conn);
  // Set once the secondary's connect was refused for the login (its password or rights changed since the
  // primary opened): no further connect is tried; the primary serves on (db_login_refused).
  int login_refused;
  int driver_info_read;
  char16_t literal_prefix[3];
  char16_t literal_suffix[3];
  char16_t database_name[DB_DATABASE_LEN];
  char16_t dbms_database_name[DB_DATABASE_LEN];
  char16_t dbms_name[DB_DBMS_TEXT_LEN];
  char16_t dbms_version[DB_DBMS_TEXT_LEN];
  int dbms_major, dbms_minor, dbms_build;
  int brokered;                           // 1 for a listener-started session, 0 for direct connect
  TZ_ERRLOG* errlog;
  int last_row_count;                     // rows affected by the last one-shot statement
  _DB_SessionTrace* trace;
  char icu_locale[32];                    // case rules of the connection (UPPERCASE, LOWERCASE)
  _DB_SQLStringNode sql_pool;             // first node of the SQL text pool
  // Instance open, checks and initialisation; transaction words.
  int admin_flag;                         // opened as the administrator (DB_instance_open_as_dba)
  int ready;                              // connected and the driver's capabilities read
  int log_cursor_off;                     // TZEDISLOGCUR set
  int dbms_clock_offset;                  // INT_MAX until known
  char16_t constraint_owner[DB_USER_LEN]; // owner of the version-schema constraints ("tze")
  struct _DB_ServerConfigRecord* server_config;  // attached by DB_instance_init, owned by the caller
  int autocommit_interval;                // operations per batch commit inside a user transaction
  int state_caching, instance_lock_off, string_type_flag;
  int max_standalone_logs, allow_session_logfile, hold_logpool_tables;
  int auto_registration_off, direct_connect_off;
  int user_trans;                         // 1 while a user transaction is open
  int op_counter;                         // counted operations since the primary's last commit or rollback
  int compress_mode;                      // state-tree compress with exclusive table locking
  int compress_log_started, compress_id;
  // Conversion pools of TOWSTR / TOASTR (slots numbered from 1; capacities in units / bytes).
  int wstr_pool_count;
  char16_t** wstr_pool;
  int* wstr_pool_caps;
  int astr_pool_count;
  char** astr_pool;
  int* astr_pool_caps;
  int standalone_log_count;               // stand-alone log-file tables made on this connection
  struct _DB_LogfileState* logfile_state; // log files of the connection: made by DB_log_init, freed by DB_log_end
  struct _DB_StartupRead* startup_read;   // a session's start-up reads, taken by the steps (startup_read.h)
  struct _DB_RegistrationScanState* registration_scan;  // registry scans; freed by db_registry_release
  struct _DB_ModifiedRegistrationScanState* modified_registration_scan;  // freed by db_registry_release
  struct _DB_RegistrationLookup* registration_lookup;   // held registry reads; freed by db_registry_release
  struct _DB_VersionScanState* version_scan;            // version scans; freed by db_versions_release
  struct _DB_StateReads* state_reads;  // state scans, lineage query and cache (versions); freed by db_registry_release
  struct _TZ_MvModifiedCall* mv_modified_call;  // the held modified mark (versions); freed by db_registry_release
  int column_upgrade_flags;  // system-table columns missing: 1 layers.minz, 2 layers.secondary_srid, 4/8 spatial_references
  // DBTUNE caches (schema/dbtune.cpp); released by db_dbtune_release_caches at close.
  struct _DB_DbtuneParam* dbtune_defaults;        // compiled defaults, sorted by name
  int* dbtune_defaults_index;                     // parameter id -> position in dbtune_defaults
  struct _DB_LogfileConfigRecord* logfile_config; // last log-file configuration read, or null
  char16_t* logfile_config_keyword;               // the keyword it was read for
  // Statement building for streams (db_stream.h): the version filters' clauses and state-select kinds, and the
  // log-file bind a query's where clause left for the execute. Streams re-initialise the clause texts when
  // they are created or closed, and copy the kinds and the bind when their statement is prepared.
  _DB_LineageClause lineage_clauses[DB_LINEAGE_CLAUSE_COUNT];
  int state_select_count;
  _DB_StateSelectParams* state_select_params;  // state_select_count entries
  int pending_log_bind;                        // 1: the statement binds pending_log_data_id
  int pending_log_data_id;
  // Layers (layer_cache.h; the loader in catalog/layer_loader.h): the connection's layer cache and the
  // loader's state, with the loader's flags. Released by the instance close.
  struct _DB_LayerCache* layer_cache;
  int layer_buffer_allocated;        // kept for the loader; the array load reads whole results
  int layer_coordref_allocated;      // the loader's working record owns its primary coordinate reference
  int layer_sec_coordref_allocated;  // ... and its secondary one
  int access_query_initialized;      // the privilege query is prepared
  struct _DB_LayerIteration* layer_iteration;  // DB_layer_first / DB_layer_next (catalog)
  struct _DB_AccessQuery* access_query;        // the prepared privilege query (catalog)
  // Describe (column_describe.h): the server configuration's INT64TYPES, copied by the instance
  // initialisation, and the number PostgreSQL gave the geometry type in this database (0: none; read once).
  int int64_types;
  uint32_t geometry_type_oid;
  int geometry_oid_read;
  struct _DB_CursorCacheState* cursor_cache;  // held cursors and the spatial cursor cache (cursor_cache.h)
  _DB_DescribeCache describe_cache;           // described selects (describe_cache.h)
  struct _DB_MetadataScan* metadata_scan;     // DB_metadata_first / next (catalog); freed by db_metadata_release
  // Shared-state locks (schema's lock kinds): the routine calls kept prepared between uses on the secondary
  // connection; freed by db_lock_calls_release at close.
  struct _DB_LockCalls* lock_calls;
  // Layers' extents widened by rows written in the primary's open transaction (pending_extents.h): written
  // before it commits, forgotten when it ends otherwise; freed with the handles.
  struct _DB_PendingExtents* pending_extents;
  // The keyset table (catalog/keyset_tables.h): made zero-filled on its first creation; freed by the close.
  struct _DB_KeysetRecord* keyset;
  // The index definition of the XML column an XPath is being parsed for (the type lookups of xml/xpath.h read it);
  // set by the caller for the parse, owned by the XML column's cache, null otherwise.
  const struct _TZ_XmlIndexInfo* xml_index_in_use;
  // The connection's XML-column cache (xml_column_cache.h): the head of its list, empty at open; emptied by
  // db_xml_cache_free at close.
  struct _DB_XmlColumnCacheEntry* xml_cache;
  // Raster columns: the cache's entries in use and released (core/raster_column_cache.h), freed by the close;
  // the raster-column scan cursor and the band cursor (raster/), freed by db_raster_release at the close.
  struct _DB_RasterColumnCacheEntry* rastercolumn_cache;
  struct _DB_RasterColumnCacheEntry* rastercolumn_free;
  struct _DB_RasterCursors* raster_cursors;
};
