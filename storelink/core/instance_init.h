// instance_init.h: instance-level services of an open connection: counts over the system tables and the
// instance status kept in the server configuration table.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value; every function first clears the
// connection's extended error, and a DBMS failure leaves its details there. Requires an open connection;
// statements run on the current (primary) connection and leave its transaction open.
#pragma once

#include "core/db_records.h"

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

// *status := num_prop_value of the STATUS row of tze.server_config (1 when there is no row or it is NULL).
// 0; -37 when the table is missing; -409 with *status 3 when the connection is lost; else -51 (logged).
int DB_instance_get_status(_DB_InstanceRecord* conn, int* status);
// Writes the STATUS value and commits. 0; -88 when the table is missing (logged); else -51 (logged).
int DB_instance_set_status(_DB_InstanceRecord* conn, int status);
}
