// transactions.h: when the primary connection commits or rolls back: one transaction per request outside
// a user transaction, batch commits every N counted operations inside one.
//
// Shared rules: every function takes the connection first and returns 0 or a negative TZ_ERROR_CODES value
// unless another result is named; -51 means the server refused the commit or rollback (logged by the
// commit). All act on the connection's current (primary) pair; the secondary connection is never touched.
#pragma once

#include "core/db_records.h"

extern "C" {
// Start of a catalogue, read or stream-write request: outside a user transaction commit, inside nothing.
int DB_trans_updt_start(_DB_InstanceRecord* conn);
int DB_trans_def_start(_DB_InstanceRecord* conn);
int DB_trans_defwr_start(_DB_InstanceRecord* conn);
// End of a request: outside a user transaction commit, inside nothing. The def form first clears the
// extended error's code (also inside a user transaction).
int DB_trans_updt_commit(_DB_InstanceRecord* conn);
int DB_trans_def_commit(_DB_InstanceRecord* conn);
// Outside a user transaction and on a ready connection: rollback; otherwise nothing (0).
int DB_trans_updt_rollback(_DB_InstanceRecord* conn);
int DB_trans_def_rollback(_DB_InstanceRecord* conn);

// Opens a user transaction: commits as the start does, then (on success) flag 1 and counter 0.
int DB_trans_user_start(_DB_InstanceRecord* conn);
// Clears the flag, commits (or rolls back), then sets the counter to 0; the flag stays clear on failure.
int DB_trans_user_commit(_DB_InstanceRecord* conn);
int DB_trans_user_rollback(_DB_InstanceRecord* conn);

// Autocommit off on the current pair (its result is not looked at), then stores the interval. Always 0.
int DB_trans_set_autocommit(_DB_InstanceRecord* conn, int32_t interval);
// Writes the stored interval. Always 0.
int DB_trans_get_autocommit(_DB_InstanceRecord* conn, int32_t* interval);

// Ends one counted edit: outside a user transaction commit now; inside, with an interval above 0, count
// 1 (the versioned form 2) and commit when the counter reaches the interval (the counter is reset first).
int DB_trans_auto_commit_control(_DB_InstanceRecord* conn);
int db_commit_versioned_update(_DB_InstanceRecord* conn);
// Counts one buffered operation (interval above 0 only). 1 when a commit is due (the caller commits), else 0.
int db_auto_commit_buffers(_DB_InstanceRecord* conn);
// The user-transaction flag (0 or 1).
int db_is_user_trans(_DB_InstanceRecord* conn);

// Commit whatever the user-transaction flag says.
int DB_trans_release_requests(_DB_InstanceRecord* conn);
int db_release_layer_requests(_DB_InstanceRecord* conn);
// Rollback whatever the flag says; a failure is logged and also sets the extended error's code to -51.
int S_rollback_trans(_DB_InstanceRecord* conn);
// Registers nothing: answers its argument.
int DB_trans_set_rollback_notifier(int32_t value);
// Mode 0: compress mode off, then the lineage rows no state uses are deleted and committed (0, or the
// statement's code). Mode on: reads the DBTUNE keyword DEFAULTS; when its USE_EXCLUSIVE_LOCKING is "TRUE"
// (exactly; the compiled default when the keyword has no row of it) the flag becomes 1, else it stays.
// 0, or the read's code (-87 without a DEFAULTS row) with the flag unchanged.
int DB_trans_set_compress_mode(_DB_InstanceRecord* conn, int32_t mode);
}
