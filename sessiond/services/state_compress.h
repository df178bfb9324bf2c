// state_compress.h: the state tree of the instance compressed: every state nothing needs any more (no children, no
// version, no mark, not locked by another connection) removed, and every chain of states that each have one child
// collapsed into the state at its bottom by trims. The administrator only, one compress at a time in the instance,
// each run recorded in the instance's compress log.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise: -25 not the administrator, -406 another
// compress runs, -12 memory; database errors are returned with the extended error kept. States other connections
// hold are skipped, not waited for; removals and trims done before a failure stay done.
// Requires: the session's thread, its connection, shared-state handle and registration cache.
#pragma once

#include "server/srvr_info.h"
#include "services/state_trim_tree.h"

extern "C" {
int state_compress_tree(srvr_info* server);
}

// Whether the node's state has a child other than the next node below it that is not removed (*flag 1), the
// database asked when the tree holds none. 0 or the scan's code.
int S_too_many_children(srvr_info* server, const SV_StateTreeNode* nodes, int count, int index, int* flag);
// Writes the tree to the error log at trace level 1.
void S_print_state_tree(TZ_ERRLOG* log, const SV_StateTreeNode* nodes, int count);
