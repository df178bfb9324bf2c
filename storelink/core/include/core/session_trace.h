// session_trace.h: the session trace of a connection: its counters, its two tables in the user's schema
// (one row of counters per interval, one row per traced statement) and the ON/OFF commands of clients.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. The trace record hangs off
// conn->trace (null = no trace); db_session_trace_init makes it, db_session_trace_free frees it. Trace rows
// go through two statements prepared once on the secondary connection. While the trace writes its own rows
// its level is 0, so they are neither counted nor traced. A connection belongs to one thread; no locks.
#pragma once

#include "core/db_records.h"

// Capacity of the user tag in units, terminator excluded (the column is varchar(32)).
constexpr int DB_TRACE_TAG_UNITS = 32;

extern "C" {

// Starts the trace of (*conn) at `level` (0 suspended, 1 counters, 2 counters and statement texts).
// Creates the session-trace table "<user>"."<user>_tze_trace_session" and the SQL-trace table
// "<user>"."<user>_tze_sql_trace" when missing; when present, deletes their rows of this connection's
// process id, and drops and recreates a table that has no tze_id column. Each step commits the primary.
// A table that cannot be made or cleaned is logged ("... Pelmar Session Trace Aborted") and answers 0
// with no trace started. A connection that already has a trace keeps it (0).
// Returns 0, -65 (null), -66 (level outside 0..2), -12, or the failure of reading the DBMS clock.
// Requires: both connections open, current_user set, no transaction of the caller open on the primary.
int db_session_trace_init(_DB_InstanceRecord** conn, int level);
// Frees both trace statements and the trace record; conn->trace becomes null. Nothing without a trace.
void db_session_trace_free(_DB_InstanceRecord* conn);
// Writes one session-trace row of *trace (the connection's trace) and commits the secondary connection:
// at level 2 the interval counters and the user tag, otherwise the totals and a NULL tag. Then clears the
// interval counters and advances session_id. Returns 0, -51 or -409 (the extended error holds the
// details), or the failure of reading the DBMS clock; 0 without a trace.
int db_session_trace_insert(_DB_InstanceRecord* conn, _DB_SessionTrace** trace);
// Starts an interval of statement tracing: level 2, sql_id 1, interval counters cleared, user_id 100 for
// the first interval and +1 for each later one. 0, or -65 without a trace.
int db_sql_trace_start(_DB_InstanceRecord* conn);
// Ends statement tracing: writes the interval row (db_session_trace_insert) and goes back to level 1,
// also when the row could not be written. Returns the row's result; 0 without a trace.
int db_sql_trace_stop(_DB_InstanceRecord* conn);
// Recognises the client commands "TZESESSIONTRACE ON[ <tag>]" and "TZESESSIONTRACE OFF" anywhere in
// *sql. ON keeps what follows the command after one character as the user tag (cut at 32 units, never in
// the middle of a surrogate pair) and starts statement tracing; OFF stops it. For both, *sql is pointed at
// a constant harmless statement ("SELECT 1") that the caller runs instead; the caller's own text stays the
// caller's. Without a trace the commands are still replaced but change nothing. Other texts are left alone.
// Returns 0 or the stop's error.
int db_session_trace_parse_sql(_DB_InstanceRecord* conn, const char16_t** sql);
// Before the final row at close: counts the trace's own statements as freed (they are freed right after) and
// takes the describe cache's figures (tables, misses, hits, columns of the cached selects).
void S_set_session_trace_info(_DB_InstanceRecord* conn);

// Writes the pending SQL-trace row of a level-2 trace (the last prepared text and its statement kind),
// then clears the text (the kind stays for the execute's own count) and advances sql_id; every 1000th row commits the secondary connection.
// Called before each execute at level 2. Returns 0, -51 or -409 (the extended error holds the details;
// the statement that triggered it must not run); 0 without a trace.
int db_sql_trace_insert(_DB_InstanceRecord* conn);
}
