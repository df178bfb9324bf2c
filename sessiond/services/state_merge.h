// state_merge.h: edits moved between branches of the state tree and into the base tables: a merge makes a new
// open state under a closed target and copies into it, table by table, the edits of the source's branch since the
// two branches parted; a save to base writes a state's edits of every table registered for base saving into the
// base table and drops them from the delta tables.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise, a database failure's extended error kept
// in server->xerr; both answer the read-only code of a read-only server first. Requires: the session's thread,
// its connection, shared-state handle and registration cache open.
#pragma once

#include <cstdint>

#include "server/srvr_info.h"
#include "tze/tze_records.h"

extern "C" {

// Makes the merge state (open, under the closed target: -176 else) and copies into it the edits of the source's
// branch below the state it shares with the target, holding Auto Shared State locks on both (-191 when another
// connection holds one exclusively). Every changed table must grant DELETE and INSERT (-25). A failure after the
// merge state was made removes it again with the rows copied into it, so nothing of a failed merge stays. The
// base state cannot be merged from (-181): it has no branch. On success *merged holds the merge state (its
// lineage is the caller's, db_lineage_free).
int state_merge(srvr_info* server, int64_t target_id, int64_t source_id, _TZ_StateInfo* merged);
// Saves the edits of the state's lineage (up to and including it) of every table registered for base saving
// (TZ_REG_MV_UNIQUE_INDEXES) into the base tables; each must grant DELETE, INSERT and UPDATE (-25, nothing saved).
// commit_each 1 commits table by table (tables saved before a failure stay saved); commit_each 0 needs an open
// user transaction (-421) and leaves the commit to it. A state that touched no such table answers 0.
int state_save_to_base(srvr_info* server, int64_t state_id, int commit_each);
}
