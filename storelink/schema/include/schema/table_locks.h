// table_locks.h: table locks in the instance's shared state: a connection locks a registered table shared or
// exclusive around structural changes, so other connections cannot change it meanwhile. Every lock is a row of
// tze.table_locks changed only through the routines of sql/table_locks.sql; each connection mirrors its own
// locks in the handle's table_locks list (object id = registration id).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise: -48 no such lock, -49 a live
// connection holds a conflicting lock, -66 a lock type other than 1 and 2, -12 memory, -51 / -409 the DBMS
// call failed (the connection's extended error holds it). Every table call runs on the secondary connection
// and commits there. With the handle's read_only flag set nothing is done and 0 answered.
// Requires: an open connection and its handle, used by one thread.
#pragma once

#include "schema/shared_state.h"

// The table lock types.
enum SM_TABLE_LOCK_TYPE { SM_TABLE_LOCK_SHARED = 1, SM_TABLE_LOCK_EXCLUSIVE = 2 };

extern "C" {

// Takes a table lock of that type for this connection; 0 at once when the connection already holds it. A
// granted lock replaces the connection's other lock on the table; a refused one leaves it.
int SM_table_lock_add(_SM_ServerHandle* handle, int registration_id, int lock_type);
// Releases this connection's lock on the table. -48 when it holds none.
int SM_table_lock_delete(_SM_ServerHandle* handle, int registration_id);
// The type of this connection's lock on the table (from the local list), 0 when it holds none.
int SM_table_lock_held(const _SM_ServerHandle* handle, int registration_id);
// Deletes every table lock of connection tze_id (the handle's own) and empties the local list.
int SM_table_locks_delete_user(_SM_ServerHandle* handle, int tze_id);

// ---- Table layer (connection first) ----
int DBS_table_lock_add(_DB_InstanceRecord* conn, int tze_id, int registration_id, int lock_type);
int DBS_table_lock_delete(_DB_InstanceRecord* conn, int tze_id, int registration_id);
int DBS_table_lock_delete_user(_DB_InstanceRecord* conn, int tze_id);
}
