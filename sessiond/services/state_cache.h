// state_cache.h: the connection state cache: state records this session created or set, kept in the server
// record's block and in each stream's block so that reading them again needs no database read while their
// lineage's stamp in the shared state has not moved; the states this session created with their parents (for a
// trim's side-branch test); and the stream's current state kept in step when a state is opened, closed or removed.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. Blocks are visited in one order: the
// server record's block first, then each open stream's in the order of server->streams. The stream's current state
// is its filter state (streams.h): losing it frees the cached record and lineage and clears its stamp, so the next
// use reads the state again; the stream keeps the state it was set on. Nothing here touches the database.
// Requires: the session's thread.
#pragma once

#include <cstdint>
#include <ctime>

#include "server/srvr_info.h"
#include "server/streams.h"

extern "C" {

// Serves state_id from a cached block: 1 (record filled: a heap lineage the caller frees with db_lineage_free
// when with_lineage, else a null lineage; *last_modified, when not null, the lineage's current stamp), or 0 when
// no block serves. The base state (0) is never served. A block serves while its stamp is not earlier than the
// lineage's current one, read from the shared state whether or not this connection holds a lock on the state.
int S_get_state_from_stream(srvr_info* server, int64_t state_id, int with_lineage, _TZ_StateInfo* record,
                            time_t* last_modified);
// After this session created *record: makes it the current edit state of the modified-tables cache (an empty
// bitmap) and caches it in the first free stream block, else in the server record's block (replacing what that
// held), stamped with creation_time. 0, or -12 (the modified-tables state becomes -1).
int S_set_stream_state_filters(srvr_info* server, const _TZ_StateInfo* record, time_t creation_time);
// After a state was opened or closed: every cached block and stream current state of record->state_id takes the
// stamp and the record's closing time. 0.
int S_set_stream_last_modified(srvr_info* server, const _TZ_StateInfo* record, time_t time);
// Frees every cached block of the state and drops the streams' cached copies of it. 0.
int S_remove_cached_state_filter(srvr_info* server, int64_t state_id);
// The same for every block and stream current state whose lineage holds state_id, or that holds no lineage. 0.
int S_remove_cached_state_descendent_filters(srvr_info* server, int64_t state_id);
// Records a state this session created (its parent's node, when recorded, counts one more child). 0 or -12.
int S_record_state_created(srvr_info* server, int64_t state_id, int64_t parent_id, int64_t lineage_name);
// Forgets a created state (its parent's node counts one child less), then S_remove_cached_state_filter.
int S_record_state_removed(srvr_info* server, int64_t state_id);
// 1 when a state this session created in that lineage, low <= id < high, has more than one child it created.
int S_any_side_branches(srvr_info* server, int64_t low, int64_t high, int64_t lineage_name);

// 1 when this session holds a state lock (of any type) on the state, else 0.
int do_we_have_this_state_locked(srvr_info* server, int64_t state_id);

// A malloc'ed copy of an encoded lineage (null for null or when memory runs out).
unsigned char* sv_lineage_copy(const unsigned char* lineage);
// Frees a block's lineage and marks it free (valid 0, id -1).
void sv_cached_state_release(SV_CachedState* block);
// Frees a stream state's cached record and lineage, and clears its stamp; in-use flag, id and mode stay.
void sv_stream_state_release(SV_StreamState* state);
// Frees the server record's block, created-state list and base-state cache (session end).
void state_cache_release(srvr_info* server);
}
