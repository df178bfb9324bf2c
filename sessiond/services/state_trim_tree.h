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

// One state of a tree held in memory while the compress runs (ordered by state id; node 0 the base state).
struct SvTreeNode {
  int64_t state_id;  // -1 once removed
  int deletable;
  int trimmable;
  int base_flag;
  int parent;        // index of the parent's node
  int child_count;
};

// A tree lent to the trim's lineage reads: lineages are built from it instead of read from the database.
struct SvTree {
  const SvTreeNode* nodes;
  int count;
};

extern "C" {
// With check (from a client): Auto Exclusive locks on both ends and on every state it deletes, owners and versions
// checked. Without check (the compress) the caller holds the locks.
int state_trim_tree(srvr_info* server, int64_t low_id, int64_t high_id, int check);
}

// state_trim_tree with a tree whose lineages the reads use (null: read from the database).
int sv_state_trim_tree(srvr_info* server, int64_t low_id, int64_t high_id, int check, const SvTree* tree);
// The lineage of the state from the tree into *rec (root first; the base state's is empty). 0, -172, -12.
int S_state_add_lineage_from_tree(const SvTreeNode* nodes, int count, _TZ_StateInfo* rec);
