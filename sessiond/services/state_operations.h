// state_operations.h: the workers that change the state tree one state at a time: a child state made, a new edit
// state started, a state opened, closed, locked and unlocked, a state removed, a chain of states deleted.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise, with a database failure's extended error
// kept in server->xerr. Writing workers (state_create too) answer the read-only code of a read-only server first.
// Each holds automatic state locks on the states it reads (Auto Shared State, 4) or changes (Auto Exclusive State,
// 5) for its whole run and releases them on every path; another connection's lock answers -191 at once (nothing
// waits). Codes: -172 no such state, -176 parent not closed, -175 state has children, -179 a version uses the
// state, -190 states on different branches, -25 no permission, -12 memory.
// Requires: the session's thread, its connection, shared-state handle and registration cache open.
#pragma once

#include <cstdint>

#include "server/srvr_info.h"
#include "tze/tze_records.h"

extern "C" {

// A child of the closed parent, open when state->closing_time is 0, else closed at its creation. On success
// *state holds the new id, owner, creation time, lineage (the caller frees it with db_lineage_free) and
// lineage name; its closing time is kept as given.
int state_create(srvr_info* server, _TZ_StateInfo* state, int64_t parent_id);
// A new open edit state under the parent (an open parent, which must be the user's own or the administrator
// must ask, is closed by it), with this connection's Exclusive State lock, and a new user transaction. *state
// as for state_create.
int state_new_edit(srvr_info* server, _TZ_StateInfo* state, int64_t parent_id);
// Opens a closed state without children (0 when it is open already); its owner or the administrator only.
int state_open(srvr_info* server, int64_t state_id);
// Closes an open state (0 when it is closed already); its owner or the administrator only.
int state_close(srvr_info* server, int64_t state_id);
// Takes a user lock (types 0 to 3; 4 to 6 as the shared state answers them) on an existing state. On a
// read-only server types 1, 3 and 5 answer the read-only code and the others 0 without a lock. -49 for another
// connection's conflicting lock.
int state_lock(srvr_info* server, int64_t state_id, int lock_type);
// Releases this connection's user lock on the state (-48 when it holds none); 0 on a read-only server.
int state_unlock(srvr_info* server, int64_t state_id);
// Removes the state, its delta rows in every table it modified and its modified marks. With check (from a client):
// under an Auto Exclusive lock, its owner or the administrator only, a closed state without children (-175) and
// no version on it (-179). Every modified table must grant the user DELETE, INSERT and UPDATE (-25, nothing
// removed); a table whose rows cannot be removed stops the removal before the state row goes.
int state_remove(srvr_info* server, int64_t state_id, int check);
// Deletes the chain from the low state down to the high state (both included; each with at most one child, the
// high state none, no version on any, all the user's unless the administrator), with their delta rows. -190 when
// high does not descend from low (also for low = high). Every modified table must grant DELETE and INSERT (-25,
// nothing deleted).
int state_delete_range(srvr_info* server, int64_t low_id, int64_t high_id);
}
