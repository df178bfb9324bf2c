// tze_client_states.h: the client calls of the session's state requests: states of the version tree made, opened,
// closed, locked and unlocked, deleted alone or as a chain, merged, trimmed, saved to base, read alone or by a
// where clause, and the state tree compressed with its log read. The rules of tze_client.h hold: texts are UTF-8
// here, results are the session's codes (-191: another connection uses the state; -175: it has children; -176: the
// parent is open; -179: a version uses it; -25: no permission), -10 a broken link. A state record's lineage (and a
// list) is malloc'ed: free a record's with TZ_state_free_lineage, a list with TZ_state_free_list.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// Request 108: a child of the closed parent, closed at once when state->closing_time is not 0. *state (its owner,
// tag and closing time are read) receives the new state with its lineage.
int TZ_state_create(TZ_CONNECTION* conn, int64_t parent_id, _TZ_StateInfo* state);
// Request 254: a new open edit state under the parent (closing an open parent of the user's own) and a new user
// transaction. *state as for TZ_state_create.
int TZ_state_new_edit(TZ_CONNECTION* conn, int64_t parent_id, _TZ_StateInfo* state);
// Requests 113 and 106: opens or closes the state.
int TZ_state_open(TZ_CONNECTION* conn, int64_t state_id);
int TZ_state_close(TZ_CONNECTION* conn, int64_t state_id);
// Request 111: a lock of the type (0 shared tree, 1 exclusive tree, 2 shared state, 3 exclusive state) for this
// connection; -49 when another connection's lock conflicts. Request 115: releases it.
int TZ_state_lock(TZ_CONNECTION* conn, int64_t state_id, int32_t lock_type);
int TZ_state_unlock(TZ_CONNECTION* conn, int64_t state_id);
// Request 109: deletes the state with its edits. Request 110: deletes the chain from low down to high.
int TZ_state_delete(TZ_CONNECTION* conn, int64_t state_id);
int TZ_state_delete_range(TZ_CONNECTION* conn, int64_t low_id, int64_t high_id);
// Request 112: a new open state under the closed target holding the source branch's edits; *merged receives it.
int TZ_state_merge(TZ_CONNECTION* conn, int64_t target_id, int64_t source_id, _TZ_StateInfo* merged);
// Request 114: collapses the tree between low and high into high (low 0: high folded into the base).
int TZ_state_trim_tree(TZ_CONNECTION* conn, int64_t low_id, int64_t high_id);
// Request 260: saves the state's edits into the base tables; commit_each 0 inside a user transaction only (-421).
int TZ_state_save_to_base(TZ_CONNECTION* conn, int64_t state_id, int32_t commit_each);
// Request 116: the state, with its lineage when with_lineage is set (else *state's lineage is null).
int TZ_state_get(TZ_CONNECTION* conn, int64_t state_id, int with_lineage, _TZ_StateInfo* state);
// Request 117: the states a where clause on the states table selects, each with its lineage.
int TZ_state_get_list(TZ_CONNECTION* conn, const char* where, int32_t* count, _TZ_StateInfo** list);
// Request 107: compresses the whole state tree (the administrator only; -406 while another compress runs).
int TZ_state_compress_tree(TZ_CONNECTION* conn);
// Request 277: the last successful compress (selector 1) or the last compress (2) from the compress log.
int TZ_statetree_get_compress_info(TZ_CONNECTION* conn, int32_t selector, _TZ_StateCompressInfo* info);
// Request 271: archives the edits between two states into the history tables; *archive_time receives its time.
int TZ_state_archive_tables(TZ_CONNECTION* conn, int64_t first_id, int64_t second_id, int64_t* archive_time);

void TZ_state_free_lineage(_TZ_StateInfo* state);
void TZ_state_free_list(int32_t count, _TZ_StateInfo* list);
}
