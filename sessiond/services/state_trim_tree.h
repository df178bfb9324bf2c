// state_trim_tree.h: a part of the state tree collapsed into one state: the high state keeps its id and takes the
// low state's place, the edits of the states between are relabelled into it table by table, and the low state with
// everything that hangs below it off the high state's line is deleted; trimming into the base state (low 0) folds
// the high state's view into the base tables instead, and the high state goes.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise, a database failure's extended error kept
// in server->xerr; the read-only code of a read-only server first. Codes: -25 no right (low 0 without the
// administrator, owners, table rights), -179 a version uses a state to be deleted, -191 a state to be deleted is
// locked by another connection, -172 the high state's lineage names a state the tree lacks, -190 high does not
// descend from low. Requires: the session's thread, its connection, shared-state handle and registration cache.
#pragma once

#include <cstdint>

#include "server/srvr_info.h"
#include "tze/tze_records.h"

extern "C" {
// With check (from a client): Auto Exclusive locks on both ends and on every state it deletes, owners and versions
// checked. Without check (the compress) the caller holds the locks, and the tree it lends (server->state_tree)
// gives the lineages.
int state_trim_tree(srvr_info* server, int64_t low_id, int64_t high_id, int check);
}
