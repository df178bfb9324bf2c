// instance_init.h: instance-level services of an open connection: counts and id bitmaps over the system
// tables, the log of state-tree compress runs, and the instance status kept in the server configuration table.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value; every function first clears the
// connection's extended error, and a DBMS failure leaves its details there. A null connection, or a null
// pointer the function writes through, answers -65. Requires an open connection;
// statements run on the current (primary) connection and leave its transaction open.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_bitmap.h"

struct _SM_ServerHandle;

// One compress run as DB_instance_compress_log_get_info reports it (caller-owned, zero-filled by the caller).
struct _DB_CompressLogInfo {
  char tag[4];                // "ScP"
  int32_t reserved1;          // not written
  int64_t tze_id;
  int64_t server_id;
  int32_t direct_connect;     // 1 when the stored letter is Y or y
  int32_t reserved2;          // not written
  int64_t compress_start;     // seconds since 1970, read as local time
  int64_t start_state_count;
  int64_t compress_end;       // 0 while the run has no end
  int64_t end_state_count;
  char16_t status[20];        // at most 19 characters
};

extern "C" {
// Attaches `config` to the connection (the caller keeps it; it must outlive the connection) and copies
// AUTOCOMMIT (set through DB_trans_set_autocommit when not 0), STATECACHING, MAXSTANDALONELOGS,
// ALLOWSESSIONLOGFILE, HOLDLOGPOOLTABLES, DISABLEAUTOREG and DISABLEDC; compress mode off; the instance
// lock off (the shared state never needs it). The layer cache is not created here in this build.
// 0, or -65 for a null record.
int DB_instance_init(_DB_InstanceRecord** conn, struct _DB_ServerConfigRecord* config);
// *count := rows of tze.layers, plus (unless auto-registration is off) the user tables with exactly one
// geometry column and no layers row, not counting tables named "a" followed by a number other than 0
// (adds tables). 0, -37 (no layers table) or -51.
int DB_instance_get_layer_count(_DB_InstanceRecord* conn, int* count);
// *count := rows of tze.metadata, filtered by `where_clause` when it is not empty (a leading "where" and
// blanks are dropped; the clause is SQL written by the caller). 0, -37, -12 or -51.
int DB_instance_get_metadata_count(_DB_InstanceRecord* conn, const char16_t* where_clause, int* count);
// *count := rows of tze.metadata for the object "[owner.]name" (owner: the current user by default),
// both bound as parameters. 0, -37 or -51.
int DB_instance_get_metadata_count_by_table(_DB_InstanceRecord* conn, const char16_t* object_name, int* count);
// *count := rows of tze.raster_columns / tze.states. 0, -37 or -51.
int DB_instance_get_rascol_count(_DB_InstanceRecord* conn, int* count);
int DB_instance_get_state_count(_DB_InstanceRecord* conn, int* count);

// *bitmap := a bitmap of n bits with bit id - 1 set for every layer_id of tze.layers (raster columns:
// every rastercolumn_id of tze.raster_columns). The caller frees it with TZS_Bitmap_Destroy. Read on the
// secondary connection, which is committed (or rolled back on failure) before the return.
// 0; -12 (no memory) or -66 (n < 0) from the bitmap; -28 (layers) / -227 (raster columns) when an id is
// below 1 or above n; -51 on a DBMS failure (logged, details in the extended error). On any failure
// *bitmap is null and nothing is left to free.
int DB_instance_get_layer_number_bitmap(_DB_InstanceRecord* conn, int n, TZS_Bitmap** bitmap);
int DB_instance_get_rascol_number_bitmap(_DB_InstanceRecord* conn, int n, TZS_Bitmap** bitmap);

// At the start of an instance's service (the listener's start, on its master handle): stamps the layer
// catalogue as modified when any layer id is in use (the highest id from the shared state, the ids in use
// from the catalogue into *work, which the caller frees with TZS_Bitmap_Destroy; null when no layer exists),
// then hands the ids in use to the shared state. 0, -65 for a null argument, or the read's or the stamp's code.
int db_instance_layer_ops_init(_SM_ServerHandle* handle, _DB_InstanceRecord* conn, TZS_Bitmap** work);

// Records the start of a state-tree compress: one 'IN PROGRESS' row in tze.compress_log (created on first
// use) with the connection's process record (through callbacks.proc_info_get_ours), direct_connect "Y" when
// the flag is not 0 else "N", the start time and the current count of states; the row's id is kept in
// conn->compress_id and the connection is marked started. Commits the current connection.
// 0; -1 when the connection has no process-record callback; else the code of the callback, the state
// count, the table creation or the insert (details in the extended error).
int DB_instance_compress_log_start(_DB_InstanceRecord* conn, int direct_connect);
// Completes the started run's row: end time, count of states, `status` (8-bit text, bound as a value) and
// commits. The connection's extended error is the same on return as on entry. On success the connection
// is no longer started; on failure it stays started. 0; -14 when no run was started; -65 for a null
// status; else the update's code.
int DB_instance_compress_log_finish(_DB_InstanceRecord* conn, const char* status);
// Fills *info with the run that ended last (kind 2) or the successful run that ended last (kind 1; status
// 'SUCCESS'). The tag is written first. 0; -1018 when there is no such run or no compress_log table;
// -66 for another kind; -65 for a null info; -51 on a DBMS failure (logged, details in the extended error).
int DB_instance_compress_log_get_info(_DB_InstanceRecord* conn, int kind, _DB_CompressLogInfo* info);

// *status := num_prop_value of the STATUS row of tze.server_config (1 when there is no row or it is NULL).
// 0; -37 when the table is missing; -409 with *status 3 when the connection is lost; else -51 (logged).
int DB_instance_get_status(_DB_InstanceRecord* conn, int* status);
// Writes the STATUS value and commits. 0; -88 when the table is missing (logged); else -51 (logged).
int DB_instance_set_status(_DB_InstanceRecord* conn, int status);
}
