// object_locks.h: object locks in the instance's shared state: general-purpose locks on an (object id, object
// type, application id) key, which the version services take on versions and on the state tree for a compress,
// and clients take on objects of their own. Every lock is a row of tze.object_locks changed only through the
// routines of sql/object_locks.sql. Object locks have no local list: the caller names the holder in the record.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise: -48 no such lock, -49 a live
// connection holds a conflicting lock, -66 a lock type outside 0..2, -25 a record naming another connection,
// -12 memory, -51 / -409 the DBMS call failed (the connection's extended error holds it). Every table call runs
// on the secondary connection and commits there. With the handle's read_only flag set, taking and releasing do
// nothing and answer 0.
// Requires: an open connection and its handle, used by one thread.
#pragma once

#include <cstdint>

#include "schema/shared_state.h"

// The object lock types (letters lock_type / autolock); display entry 14 + type in the name table.
enum SM_OBJECT_LOCK_TYPE {
  SM_OBJECT_LOCK_SHARED = 0,          // 'S', 'N'
  SM_OBJECT_LOCK_EXCLUSIVE = 1,       // 'E', 'N'
  SM_OBJECT_LOCK_AUTO_EXCLUSIVE = 2,  // 'E', 'Y'
};

// Application ids with a name of their own in the display ("User", "Pelmar Internal", "Layerbase"; any
// other is "Other"). The version services lock version v as (v, 1, 999) and the state tree for a compress as
// (-1, 2, 999) with type 2.
constexpr int SM_OBJECT_APPLICATION_USER = 1;
constexpr int SM_OBJECT_APPLICATION_INTERNAL = 999;
constexpr int SM_OBJECT_APPLICATION_LAYERBASE = 1001;

// One object lock: the key of a request (tze_id is the caller's own connection), the example of a search
// (zero fields match any value) and the row a scan hands out (zero-filled before it is filled).
struct _SM_ObjectLockRecord {
  int32_t tze_id;
  int32_t object_id;
  int32_t object_type;
  int32_t application_id;
  int16_t lock_type;  // SM_OBJECT_LOCK_TYPE
};

// Callback of SM_object_locks_find_by_example: non-zero ends the scan.
typedef int (*SM_ObjectLockCallback)(void* user_data, const _SM_ObjectLockRecord* record);
// Callback of SM_object_locks_get_all, handed the handle first: non-zero ends the scan.
typedef int (*SM_ObjectLockHandleCallback)(_SM_ServerHandle* handle, void* user_data,
                                           const _SM_ObjectLockRecord* record);
// The listing callback of SM_object_locks_display_used; its answer is not read.
typedef int (*SM_ObjectLockListCallback)(const _SM_ObjectLockRecord* record);

extern "C" {

// ---- Shared-state operations (the connection's handle) ----

// Takes an object lock of that type on the record's key for record->tze_id. A granted lock replaces the
// holder's lock of the same automatic kind on the key; a refused one leaves it. 0, -49, -66, -25, the call's
// code.
int SM_object_lock_add(_SM_ServerHandle* handle, const _SM_ObjectLockRecord* record, int lock_type);
// Releases record->tze_id's automatic (flag non-zero) or explicit lock on the record's key. 0, -48, the call's
// code.
int SM_object_lock_delete(_SM_ServerHandle* handle, const _SM_ObjectLockRecord* record, int automatic);
// Deletes every object lock of connection tze_id (always the handle's own). The table call's code.
int SM_object_locks_delete_user(_SM_ServerHandle* handle, int tze_id);
// Calls callback(user_data, record) for every object lock whose object id, object type and application id
// equal the example's non-zero ones (all locks when all three are 0). A non-zero answer ends the scan and is
// returned, except -4, which gives 0. `unused` is not read. 0, or the scan's code (never read as "none").
int SM_object_locks_find_by_example(_SM_ServerHandle* handle, const _SM_ObjectLockRecord* example, void* unused,
                                    SM_ObjectLockCallback callback, void* user_data);
// Calls callback(handle, user_data, record) for every object lock of the instance, as above. `conn` is not read.
int SM_object_locks_get_all(_DB_InstanceRecord* conn, _SM_ServerHandle* handle, void* user_data,
                            SM_ObjectLockHandleCallback callback);
// Writes one lock to the error log: "%3d  TZE Id: %5d, Object Id: %3d, Object Type: %3d Application: [%s]  Lock
// Type: %s\n" (number non-zero) or the same without the number. `unused` is not read.
void SM_object_lock_display(const _SM_ObjectLockRecord* record, TZ_ERRLOG* error_log, int number, int unused);
// Without a callback writes "OBJECT LOCKS IN USE:\n" and then every object lock of the instance to the
// handle's error log; with one, calls it per lock instead. The number of locks, or a negative scan code.
int SM_object_locks_display_used(_SM_ServerHandle* handle, SM_ObjectLockListCallback callback);

// ---- Table layer (connection first) ----

// insert_object_lock with the record's tze_id and key: 0, -49, -66, or the call's code.
int DBS_object_lock_add(_DB_InstanceRecord* conn, const _SM_ObjectLockRecord* record, int lock_type);
// delete_object_lock of the record's tze_id and key, automatic (flag non-zero) or explicit: 0, -48, or the
// call's code.
int DBS_object_lock_delete(_DB_InstanceRecord* conn, const _SM_ObjectLockRecord* record, int automatic);
// delete_user_object_lock: 0 or the call's code.
int DBS_object_lock_delete_user(_DB_InstanceRecord* conn, int tze_id);
// The scan protocol of DBS_state_lock_scan (state_locks.h) over tze.object_locks.
int DBS_object_lock_scan(_DB_InstanceRecord* conn, int mode, const char16_t* condition, _SM_ObjectLockRecord* record,
                         void** slot);
}
