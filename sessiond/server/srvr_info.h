// srvr_info.h: the session's per-connection server record, first argument of every handler, worker and
// callback, and the process-wide list of live records.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "schema/server_config.h"
#include "tze/tze_errlog.h"
#include "tze/tze_link.h"
#include "tze/tze_records.h"

struct _SM_ServerHandle;
struct _SM_PinfoRecord;
struct srvr_registry;
struct _SV_StreamRecord;
struct SV_PoolBuffer;
struct _SVR_MessageTable;
struct TZ_CHANNEL;
struct TZ_LOCAL;
struct TZ_CMEM_SYSTEM;
struct UConverter;
class SvDbGate;

// Units of the record's fixed texts.
constexpr int SV_HOME_PATH_LEN = 1024;
constexpr int SV_TEMP_PATH_LEN = 512;
constexpr int SV_LOGS_TEXT_LEN = 512;
constexpr int SV_DATABASE_LEN = 512;
constexpr int SV_NAME_BYTES = 256;   // instance name, argument 2, client character set, language
constexpr int SV_LOCALE_BYTES = 64;  // ICU locale id
constexpr int SV_STREAM_SPEC_LEN = 10;
constexpr int SV_STREAM_LIMITS_LEN = 8;

// One cached id block (LARGEIDBLOCK / SMALLIDBLOCK ranges); freed node by node at session end.
struct sv_id_block {
  int kind;
  int64_t first_id;
  int count;
  sv_id_block* next;
};

// A state record this session created or set, cached in the server record and in each stream so that the next
// read of that state needs no database read while its lineage's stamp has not moved (services/state_cache.h).
struct SV_CachedState {
  int valid;                               // 1 while the block holds a state
  char tag[4];
  int64_t state_id;                        // -1 when invalidated
  char16_t owner[TZ_STATE_OWNER_LEN];
  int32_t creation_time;
  int32_t closing_time;                    // 0 while open
  int64_t lineage_name;
  int32_t lineage_count;
  unsigned char* lineage;                  // encoded lineage owned by the block (malloc'ed)
  int64_t last_modified;                   // the lineage stamp the block was filled with
  int kind;                                // 2 when filled by a state operation
};

// One state this session created (newest first): its parent and how many of its children it created and kept.
struct SV_CreatedState {
  int64_t state_id;
  int64_t parent_id;
  int64_t lineage_name;
  int child_count;
  SV_CreatedState* next;
};

// A node of the state tree a compress holds in memory, ordered by state id (node 0 the base state).
struct SV_StateTreeNode {
  int64_t state_id;     // -1 once removed
  int deletable;
  int trimmable;
  int base_flag;
  int parent_node;      // index of the parent's node
  int child_count;
};

// Zero-filled at session start (S_nodax_main); owned by the session and freed by SV_exit or, in thread
// mode, by S_nodax_main when the session ends. Lifetimes of what hangs off it: process (the list link),
// session (everything below), stream (the stream list), request (nothing: handlers keep scratch memory
// on their own stack).
struct srvr_info {
  // ---- Used by the registration cache and the database-layer callbacks ----
  _DB_InstanceRecord* conn;        // the database connection (`connection`); closed by stop_engine
  srvr_registry* registry;         // the registration cache (registry_create / registry_free)
  _SM_ServerHandle* shared;        // the shared-state handle (`shared_handle`); SM_server_open / SM_server_close
  int tze_id;                      // this connection's id in the shared state (`connection_id`, info item 28)
  int client_release;              // the client's release number, 0 until request 218
  _DB_ExtendedError xerr;          // the last failure a worker kept for the client (requests 0 to 2)
  // The application ids the client declared (malloc'ed; replaced whole by application_ids_set, freed at session
  // end): registrations flagged TZ_REG_APP_RESTRICTED change only while there is at least one.
  int32_t* application_ids;
  int application_id_count;

  // Forgotten on rollback (CB_rollback_cleanup): the multiversion tables already marked modified in the
  // current edit state (`state_bitmap`), as a bitmap of registration ids (bit i = id i + 1; malloc'ed),
  // and that state (`bitmap_state_id`).
  uint64_t* mv_modified_bitmap;
  int mv_modified_words;
  int64_t mv_modified_state_id;    // -1 when none
  // A save to base of the state's lineage (by any session) deletes its marks and moves the lineage's stamp: the
  // bitmap is trusted while the stamp read before it stands, confirmed once per request (`pinfo->opcount`).
  int64_t mv_modified_lineage;     // the state's lineage
  int64_t mv_modified_stamp;       // the lineage's stamp before the marks were read; -1 not read
  int mv_modified_confirmed_op;    // the request that last confirmed the stamp
  // A save to base inside the user transaction: its lineage is stamped when the transaction commits (the marks
  // it deleted are gone for other sessions only then).
  int saved_lineage_pending;       // 1 when set
  int64_t saved_lineage;
  // What the open transaction keeps: an array (malloc'ed) with its two counts.
  void* transaction_items;
  int transaction_item_count;
  int transaction_item_capacity;

  // ---- The connection state cache (services/state_cache.h, services/states.h); freed by state_cache_release ----
  SV_CachedState state_block;          // the record's own cached state block
  SV_CreatedState* created_states;     // states this session created, newest first
  int base_state_valid;                // 1 once the base state was read
  _TZ_StateInfo base_state;            // the base state's record (no lineage)
  int64_t base_state_last_modified;    // its lineage stamp when it was read
  // The tree a compress lends to the lineage reads of the removes and trims it drives; null otherwise
  // (not owned here).
  SV_StateTreeNode* state_tree;
  int state_tree_count;

  // ---- Start-up: arguments and listener parameters ----
  int param5;                          // listener parameter 5 (carried, not read)
  int socket;                          // connected client socket; 0 when none
  char argument2[SV_NAME_BYTES];       // command-line argument 2 (carried, not read)
  char16_t user_name[DB_USER_LEN];     // the user; the database's real user once start-up is done
  char instance_name[SV_NAME_BYTES];   // command-line argument 1 ("" for "null=instance")
  int io_mode;                         // listener parameter 2 (SV_IOMode)
  int channel_type;                    // listener parameter 3
  int layer_slots;                     // layer count rounded down to a multiple of 5, plus 10
  int accept_timeout;                  // seconds the link waits for its client (10)
  int max_blob_size;                   // MAXBLOBSIZE
  int blob_mem;                        // BLOBMEM
  int autocommit_interval;             // AUTOCOMMIT
  int max_distinct;                    // MAXDISTINCT
  char16_t home_path[SV_HOME_PATH_LEN];   // listener parameter 4
  char16_t logs_text[SV_LOGS_TEXT_LEN];   // LOGS, "UNUSED" when empty
  char16_t temp_path[SV_TEMP_PATH_LEN];   // the verified temporary folder
  _TZ_ReleaseInfo release;             // this server's release record (greeting)
  int32_t stream_spec[SV_STREAM_SPEC_LEN];      // current stream specification (set_stream_spec)
  int32_t stream_limits[SV_STREAM_LIMITS_LEN];  // upper limits of entries 1 to 8
  int open_streams;                    // streams on `streams`
  int next_stream_id;                  // id of the next stream; starts at 1, never reused
  int max_array_bytes;                 // MAXARRAYBYTES
  _SV_StreamRecord* streams;           // open streams in creation order (streams.h)
  SV_PoolBuffer* pool;                 // the connection's buffer pool (streams.h)
  _SM_PinfoRecord* pinfo;              // this connection's process record (owned by `shared`)
  int state_caching;                   // STATECACHING
  int threaded;                        // 1 in direct-connect (thread) mode
  int own_process;                     // 1 when run as a process (no in-process channel system given)
  _SVR_MessageTable* messages;         // the message catalogue; null when none was read
  int user_trans_open;                 // 1 while a user transaction is open
  int instance_open;                   // 1 once `conn` is open
  int command;                         // the request code being served
  // What the request being served named first, as its client gave it (a table, a layer's table and column, a log
  // file), the stream it found (0 for none) and the code it answered first (answered 0 until it did): the loop
  // words the failure the request kept by them (request_errors.h). Cleared before every request but 0 to 2.
  char16_t request_subject[226];
  int32_t request_stream_id;
  int request_answered;
  int request_answer;
  // The stream whose next execute its client follows (CH_MSG_PROGRESS_WANTED), 0 for none. It holds for the one
  // request that comes next, which must be that execute (request 128): the loop clears it after every request.
  int32_t progress_wanted_stream;
  TZ_CHANNEL* channel;                 // the client channel
  int loopback;                        // 1 on the record a plug-in's loop-back request loop serves (plugin_loopback.h)
  // 1 while the request being served came after the database was found gone: every code it answers through
  // clntret is -409, in the reply's own form (a counted list's count, a row lock's value follow it), and the
  // session ends after it.
  int database_lost_answer;
  // Plug-in libraries this record's streams have used, each kept with its loop-back connection and one open handle
  // until the session ends (plugin_host.h: sv_ssa_release_kept); null on a loop-back record's copy.
  struct SV_PluginKeep* plugin_keep;
  srvr_info* next;                     // next record of Server_Connection_List_Head
  int read_only;                       // READONLY
  int read_only_code;                  // listener parameter 8: what requests answer while read-only
  int default_precision;               // DEFAULTPRECISION
  int tlm_interval;                    // TLMINTERVAL
  TZ_ERRLOG errlog;                    // the session's error log
  // Who may call the database layer on `conn` (db_gate.h): the request thread while it serves a request, a
  // raster pipeline's or query loader's thread for each of its calls. Made with the record, freed by stop_engine.
  SvDbGate* db_gate;
  // 1 while the request thread waits for the next request (written and read under db_gate): a query's loader that
  // reads its last tile then ends the query's transaction itself, as no request is under way to end it.
  int between_requests;
  int pinfo_id;                        // id of the process record (= tze_id)
  int errlog_mode;                     // ERRLOGMODE
  int state_autolocking;               // STATEAUTOLOCKING
  sv_id_block* id_blocks;              // cached id blocks
  int layer_autolocking;               // LAYERAUTOLOCKING
  _DB_ServerConfigRecord config_record;  // the configuration read at start-up
  char locale_id[SV_LOCALE_BYTES];     // ICU locale id of the client (case rules)
  UConverter* converter;               // client code page; null for UTF-8 clients

  // ---- Kept by start-up and the link only ----
  int utf8_client;                     // 1 when the client sends UTF-8 (four NLS fields, or thread mode)
  char client_charset[SV_NAME_BYTES];  // from the NLS text; handed to the channel
  char language[SV_NAME_BYTES];        // from the NLS text; names the message catalogue
  char16_t database_name[SV_DATABASE_LEN];  // the database the client asked for
  TZ_LOCAL* listener;                  // the two local channels to the listener; closed once linked
  TZ_CMEM_SYSTEM* cmem_system;         // mode 5: the caller's in-process channel system (not owned)
  char link_token[TZ_LINK_TOKEN_HEX + 1];  // listener parameter 12: what a socket-mode client presents, or in
                                          // mode 4 the secret inside the client's shared-memory object
};

extern "C" {
// Head of the list of every srvr_info alive in the process, newest first. Only the functions of
// connection_list.h touch it, under the list's mutex (the stop handler reads it without).
extern srvr_info* Server_Connection_List_Head;
}
