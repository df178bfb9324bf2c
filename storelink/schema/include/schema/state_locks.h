// state_locks.h: state locks in the instance's shared state: a connection that reads or edits a state of the
// version tree holds a shared or exclusive lock on it, one that reorganises the tree holds a tree lock, and the
// states a connection created carry its State Mark. Every lock is a row of tze.state_locks changed only through
// the routines of sql/state_locks.sql (the conflict test and the change run inside one call); each connection
// mirrors its own locks in the handle's state_locks list (_SM_StateLockEntry, shared_state.h).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise: -48 no such lock, -49 a live connection
// holds a conflicting lock, -66 a lock type outside 0..6, -12 memory, -51 / -409 the DBMS call failed (the
// connection's extended error holds it). Every table call runs on the secondary connection and commits there,
// apart from the session's data transaction; a refused request leaves the caller's earlier lock as it was.
// With the handle's read_only flag set, taking and releasing do nothing and answer 0.
// Requires: an open connection and its handle, used by one thread.
#pragma once

#include <cstdint>

#include "schema/shared_state.h"

// The state lock types (letters lock_type / autolock), with their display entry 5 + type in the name table.
// Types 0 to 3 are explicit locks; 4 and 5 the services' automatic locks around one operation; 6 marks a state
// the connection created. A State Mark is covered by no other lock and covers none but another mark.
enum SM_STATE_LOCK_TYPE {
  SM_STATE_LOCK_SHARED_TREE = 0,           // '-', 'N'
  SM_STATE_LOCK_EXCLUSIVE_TREE = 1,        // 'X', 'N': conflicts with every lock on every state
  SM_STATE_LOCK_SHARED_STATE = 2,          // 'S', 'N'
  SM_STATE_LOCK_EXCLUSIVE_STATE = 3,       // 'E', 'N'
  SM_STATE_LOCK_AUTO_SHARED_STATE = 4,     // 'S', 'Y'
  SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE = 5,  // 'E', 'Y'
  SM_STATE_LOCK_STATE_MARK = 6,            // 'M', 'Y': never removed by a single release
};

// A state-lock scan's callback: non-zero ends the scan.
typedef int (*SM_StateLockCallback)(void* user_data, const _SM_StateLockRecord* record);
// The listing callback of SM_state_locks_display_used; its answer is not read.
typedef int (*SM_StateLockListCallback)(const _SM_StateLockRecord* record);
// The callback of SM_state_locks_scan_local: 0 ends the walk.
typedef int (*SM_StateLockLocalCallback)(const _SM_StateLockEntry* entry, void* user_data);

extern "C" {

// ---- Shared-state operations (the connection's handle) ----

// Takes a state lock of that type for this connection. An automatic request (4, 5) that a lock of the
// connection on the state covers (an exclusive one covers both kinds, a shared one the shared kind) gets no
// row: covered by an explicit lock it is recorded locally, covered by another automatic lock nothing is done.
// An explicit lock replaces the connection's explicit lock on the state. 0, -49, -66, -12, the call's code.
int SM_state_lock_add(_SM_ServerHandle* handle, int64_t state_id, int lock_type);
// Releases this connection's explicit lock (automatic = 0) or automatic lock (non-zero) on the state. A covered
// automatic lock goes without a table call; an Auto Shared State lock that the released explicit lock covered
// gets its own row first (or is dropped when that row conflicts). On a failed call the local list stays.
// 0, -48, the call's code.
int SM_state_lock_delete(_SM_ServerHandle* handle, int64_t state_id, int automatic);
// Records, in the local list only, a lock whose row a stored routine has already written (the state services
// record the Exclusive State lock of a new edit state). Ignores read_only. 0, -66, -12.
int SM_state_lock_record(_SM_ServerHandle* handle, int64_t state_id, int lock_type);
// Deletes every state lock of connection tze_id (always the handle's own), State Marks included, and empties
// the local list. The table call's code.
int SM_state_locks_delete_user(_SM_ServerHandle* handle, int tze_id);
// Calls callback(entry, user_data) for each entry of the local list, newest first, until it answers 0.
void SM_state_locks_scan_local(_SM_ServerHandle* handle, SM_StateLockLocalCallback callback, void* user_data);
// 1 when some connection holds a State Mark on the state, 0 when none does, or the query's negative code
// (a failure is never read as "not marked").
int SM_state_is_marked(_SM_ServerHandle* handle, int64_t state_id);
// Calls callback(user_data, record) for every state lock of the instance; a non-zero answer ends the scan and
// is returned, except -4, which gives 0. `conn` is not read (the handle's connection is used). 0, or the
// scan's code.
int SM_state_locks_get_all(_DB_InstanceRecord* conn, _SM_ServerHandle* handle, void* user_data,
                           SM_StateLockCallback callback);
// Writes one lock to the error log: "%3d  TZE Id: %5d, State: %3lld, Lock Type: %s\n" (number non-zero) or
// "TZE Id: %5d, State: %3lld, Lock Type: %s\n". `unused` is not read.
void SM_state_lock_display(const _SM_StateLockRecord* record, TZ_ERRLOG* error_log, int number, int unused);
// Without a callback writes "STATE LOCKS IN USE:\n" and then every state lock of the instance but the State
// Marks to the handle's error log; with one, calls it per lock instead. The number of locks shown, or a negative
// scan code.
int SM_state_locks_display_used(_SM_ServerHandle* handle, SM_StateLockListCallback callback);

// ---- Table layer (connection first) ----

// insert_state_lock: 0, -49, -66, or the call's code.
int DBS_state_lock_add(_DB_InstanceRecord* conn, int tze_id, int64_t state_id, int lock_type);
// delete_state_lock of the automatic (flag non-zero) or explicit rows (never a State Mark): 0, -48, or the
// call's code.
int DBS_state_lock_delete(_DB_InstanceRecord* conn, int tze_id, int64_t state_id, int automatic);
// delete_user_state_lock: 0 or the call's code.
int DBS_state_lock_delete_user(_DB_InstanceRecord* conn, int tze_id);
// The scan protocol over "SELECT … FROM tze.state_locks [WHERE <condition>]": mode 1 starts it in *slot (the
// rows are read at once, so no cursor outlives a commit) and delivers the first row, mode 2 the next, -4 after
// the last (the scan is then ended), mode 3 ends it early (0). Mode 2 without a scan: -14. The condition is the
// layer's own SQL text (never a client's). -12, or the read's code.
int DBS_state_lock_scan(_DB_InstanceRecord* conn, int mode, const char16_t* condition, _SM_StateLockRecord* record,
                        void** slot);
// *marked := 1 when a State Mark row is on the state, else 0. The query stays prepared on the connection;
// state id -1 only releases it (0). 0 or the query's code.
int DBS_state_is_marked(_DB_InstanceRecord* conn, int64_t state_id, int* marked);
}
