// session_trace.h: the statement counters of a connection's session trace and the trace-row writers.
// The counters live in _DB_SessionTrace (db_records.h); a connection without a trace counts nothing.
#pragma once

#include "core/db_records.h"

extern "C" {
// Writes the pending SQL-trace row of a level-2 trace before the next statement runs.
// Returns 0 or the code of the failed insert.
int db_sql_trace_insert(_DB_InstanceRecord* conn);
}
