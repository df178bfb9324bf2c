// trace_counters.h: what the statement functions tell the session trace (session_trace.h): a prepare, an
// execute, a commit, and before an execute at level 2 the row of the statement about to run. They are below the
// trace's own tables: the trace writes its rows through them, its level at 0 meanwhile, so they neither count
// nor trace those rows.
//
// Nothing without a trace (conn->trace null) or at level 0. A connection belongs to one thread; no locks.
#pragma once

#include "core/db_records.h"

extern "C" {
// The trace's prepare hook: counts a parse, keeps the text at level 2, sets the statement kind.
void db_trace_prepare_hook(_DB_InstanceRecord* conn, const char16_t* sql);
// Counts one execute of `rows` rows by the trace's current statement kind.
void db_trace_count_execute(_DB_InstanceRecord* conn, long rows);
// Counts one commit of the primary or secondary connection.
void db_trace_count_commit(_DB_InstanceRecord* conn);
// Before an execute: at level 2, the trace's writer of the pending statement row (write_sql_row, set by
// db_session_trace_init to db_sql_trace_insert) runs and its answer is the caller's; 0 otherwise. A failure
// means the statement that called must not run.
int db_trace_write_pending(_DB_InstanceRecord* conn);
}
