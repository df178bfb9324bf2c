// table_locks.h: table locks in the instance's shared state: a connection locks a registered table shared or
// exclusive around structural or bulk changes (alter, rename, truncate, index, drop, grant, archive, version),
// so other connections cannot change it meanwhile. Every lock is a row of tze.table_locks changed only through
// the routines of sql/table_locks.sql; each connection mirrors its own locks in the handle's table_locks list.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise: -48 no such lock, -49 a live
// connection holds a conflicting lock, -66 a lock type other than 1 and 2, -12 memory, -51 / -409 the DBMS
// call failed (the connection's extended error holds it). Every table call runs on the secondary connection
// and commits there. With the handle's read_only flag set, taking and releasing do nothing and answer 0.
// Requires: an open connection and its handle, used by one thread.
#pragma once

#include <cstdint>

#include "schema/shared_state.h"

// The table lock types; display entry 11 + type in the name table.
enum SM_TABLE_LOCK_TYPE { SM_TABLE_LOCK_SHARED = 1, SM_TABLE_LOCK_EXCLUSIVE = 2 };

// One table lock as a scan hands it out, zero-filled before it is filled.
struct _SM_TableLockRecord {
  int32_t tze_id;           // the holder's connection
  int32_t registration_id;  // the locked table's registration
  int16_t lock_type;        // SM_TABLE_LOCK_TYPE
};

// A table-lock scan's callback: non-zero ends the scan.
typedef int (*SM_TableLockCallback)(void* user_data, const _SM_TableLockRecord* record);
// The listing callback of SM_table_locks_display_used; its answer is not read.
typedef int (*SM_TableLockListCallback)(const _SM_TableLockRecord* record);

extern "C" {

// ---- Shared-state operations (the connection's handle) ----

// Takes a table lock of that type for this connection; 0 at once when the connection already holds it. A
// granted lock replaces the connection's other lock on the table; a refused one leaves it, in the table and in
// the local list.
int SM_table_lock_add(_SM_ServerHandle* handle, int registration_id, int lock_type);
// Releases this connection's lock on the table. -48 when it holds none; on a failed call the list stays.
int SM_table_lock_delete(_SM_ServerHandle* handle, int registration_id);
// The type of this connection's lock on the table (from the local list), 0 when it holds none.
int SM_table_lock_held(const _SM_ServerHandle* handle, int registration_id);
// Deletes every table lock of connection tze_id (always the handle's own) and empties the local list. The
// table call's code.
int SM_table_locks_delete_user(_SM_ServerHandle* handle, int tze_id);
// Calls callback(user_data, record) for every lock on the registration; a non-zero answer ends the scan and is
// returned, except -4, which gives 0. `unused` is not read. 0, or the scan's code.
int SM_locks_find_on_table(_SM_ServerHandle* handle, int registration_id, void* unused, SM_TableLockCallback callback,
                           void* user_data);
// The same over every table lock of the instance. `conn` is not read (the handle's connection is used).
int SM_table_locks_get_all(_DB_InstanceRecord* conn, _SM_ServerHandle* handle, void* user_data,
                           SM_TableLockCallback callback);
// Writes one lock to the error log: "%3d  TZE Id: %5d, table: %3d, Lock Type: %s\n" (number non-zero) or
// "TZE Id: %5d, table: %3d, Lock Type: %s\n". `unused` is not read.
void SM_table_lock_display(const _SM_TableLockRecord* record, TZ_ERRLOG* error_log, int number, int unused);
// Without a callback writes "TABLE LOCKS IN USE:\n" and then every table lock of the instance to the handle's
// error log; with one, calls it per lock instead. The number of locks, or a negative scan code.
int SM_table_locks_display_used(_SM_ServerHandle* handle, SM_TableLockListCallback callback);

// ---- Table layer (connection first) ----

// insert_table_lock: 0, -49, -66, or the call's code.
int DBS_table_lock_add(_DB_InstanceRecord* conn, int tze_id, int registration_id, int lock_type);
// delete_table_lock: 0, -48, or the call's code.
int DBS_table_lock_delete(_DB_InstanceRecord* conn, int tze_id, int registration_id);
// delete_user_table_lock: 0 or the call's code.
int DBS_table_lock_delete_user(_DB_InstanceRecord* conn, int tze_id);
// The scan protocol of DBS_state_lock_scan (state_locks.h) over tze.table_locks.
int DBS_table_lock_scan(_DB_InstanceRecord* conn, int mode, const char16_t* condition, _SM_TableLockRecord* record,
                        void** slot);
}
