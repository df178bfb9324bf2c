// versioned_edits.h: what the session's inserts, updates, deletes and state-row copies share when they write a
// versioned table in the stream's state: the state they write in, the description of it the database layer
// reads, and the mark that the table has edits in that state.
#pragma once

#include <cstdint>

#include "core/common_records.h"
#include "server/srvr_info.h"
#include "server/streams.h"
#include "tze/tze_records.h"

// The state a write of the stream goes into: the one its set-up checked (sv_edit_state_check) when the table is
// multiversioned, else 0 (the table itself is written). A state chosen after the set-up is not written.
int64_t sv_edit_state_id(const _SV_StreamRecord* s, const _TZ_Registration& reg);

// The state checks of a write set-up on a versioned table: the stream's filter state brought up to date (one that
// follows the default version takes its current state) and, with STATEAUTOLOCKING, locked for the operation; then
// write access to it (user_state_write_access; may_skip lets a table whose delta tables are still empty be written
// itself when no state is set). The state checked becomes the stream's edit state. A refusal releases the lock:
// -191 another session locks the state, -187 no state (or the base state), -25 another user's state, -395 a
// closed state, the state reads' codes. 0 at once (edit state 0) for an unregistered or unversioned table.
// The lock stays with the stream until the caller releases it (stream_unlock_filter_state) or the stream closes.
int sv_edit_state_check(_SV_StreamRecord* s, const _TZ_Registration& reg, int may_skip);

// Lets the stream's state lock go when the step it guards ends: with rc given, only when *rc is not 0 (a set-up
// that failed after sv_edit_state_check; a stream set up keeps the lock until it closes); without, always (a
// delete, copy or restore done in one request).
struct SvStateLockRelease {
  _SV_StreamRecord* s;
  const int* rc = nullptr;
  bool active = true;  // false: nothing to let go (no state was checked)
  ~SvStateLockRelease();
};

// The edit state as the database layer's versioned edits read it: its id and the table under the alias
// "V__<registration id>", which the client's clauses are rewritten to.
struct SvEditState {
  _SV_StateSelectTable entry{};
  _SV_StateSelectInfo info{};
};
void sv_edit_state_info(const _TZ_Registration& reg, int64_t state_id, SvEditState* out);

extern "C" {
// Records, once per state and table, that a versioned table has edits in the state (tze.mvtables_modified). The
// tables already marked in the connection's current state are kept as a bitmap of registration ids, forgotten on
// rollback, so that a rolled-back mark is made again. A save to base deletes the marks of its lineage: a kept
// mark counts only while the state's lineage stamp stands as it was when the marks were read, which is read
// again once per request (the marks too when it moved). Nothing for an unregistered or unversioned table or state
// 0. 0; -12; the codes of the state, stamp and modified-tables reads and of the mark (the connection's extended
// error set).
int S_mark_mvtable_modified(srvr_info* server, const _TZ_Registration* reg, int64_t state_id);
}
