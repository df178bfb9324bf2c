// versioned_edits.h: what the session's inserts, updates, deletes and state-row copies share when they write a
// versioned table in the stream's state: the state they write in, the description of it the database layer
// reads, and the mark that the table has edits in that state.
#pragma once

#include <cstdint>

#include "core/common_records.h"
#include "server/srvr_info.h"
#include "server/streams.h"
#include "tze/tze_records.h"

// The state a write of the stream goes into: the stream's state when one is set and the table is multiversioned,
// else 0 (the table itself is written).
int64_t sv_edit_state_id(const _SV_StreamRecord* s, const _TZ_Registration& reg);

// A versioned table is written in a state: -187 when the stream has none (or the base state), unless the table's
// delta tables are still empty (TZ_REG_MV_EMPTY_DELTAS), when the table itself may be written. 0 otherwise.
int sv_edit_state_check(const _SV_StreamRecord* s, const _TZ_Registration& reg);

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
// rollback, so that a rolled-back mark is made again. Nothing for an unregistered or unversioned table or state 0.
// 0; -12; the codes of the modified-tables read and of the mark (the connection's extended error set).
int S_mark_mvtable_modified(srvr_info* server, const _TZ_Registration* reg, int64_t state_id);
}
