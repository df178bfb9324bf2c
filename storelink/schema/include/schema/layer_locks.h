// layer_locks.h: layer locks in the instance's shared state: a connection locks a whole layer or an area of it,
// shared or for update, and the write path takes an automatic area lock around each edit. Every lock is a row of
// tze.layer_locks changed only through the routines of sql/layer_locks.sql (the conflict test and the change run
// inside one call); each connection mirrors its own locks in the local list of its shared-state handle.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise: -48 no such lock, -49 a live connection
// holds a conflicting lock, -12 memory, -51 / -409 the DBMS call failed (the connection's extended error holds
// it). Lock areas are in the layer's system units; the table keeps them as 32-bit integers, so a coordinate
// outside that range is clamped outward (a minimum down, a maximum up) and no conflict is missed. Every table
// call runs on the secondary connection and commits there, apart from the session's data transaction.
// Requires: an open connection and its handle, used by one thread.
#pragma once

#include <cstdint>

#include "hx/hx.h"
#include "schema/shared_state.h"

// The layer lock types, with their display entry (the same number) in the lock-type name table.
enum SM_LAYER_LOCK_TYPE {
  SM_LAYER_LOCK_SHARED_LAYER = 0,  // 'S', 'N', no area
  SM_LAYER_LOCK_UPDATE_LAYER = 1,  // 'E', 'N', no area
  SM_LAYER_LOCK_SHARED_AREA = 2,   // 'S', 'N', area
  SM_LAYER_LOCK_UPDATE_AREA = 3,   // 'E', 'N', area
  SM_LAYER_LOCK_AUTO_AREA = 4,     // 'E', 'Y', area: the write path's automatic lock
};

// One layer lock as a scan hands it out, zero-filled before it is filled. A lock without an area reads as the
// empty envelope minx = miny = 2147483647, maxx = maxy = 0.
struct _SM_LayerLockRecord {
  int32_t tze_id;
  int32_t layer_id;
  int32_t lock_type;  // SM_LAYER_LOCK_TYPE
  int64_t minx, miny, maxx, maxy;
};

// A layer-lock scan's callback: non-zero ends the scan.
typedef int (*SM_LayerLockCallback)(void* user_data, const _SM_LayerLockRecord* record);
// The listing callback of SM_locks_display_used; its answer is not read.
typedef int (*SM_LayerLockListCallback)(const _SM_LayerLockRecord* record);

extern "C" {

// ---- Shared-state operations (the connection's handle) ----

// Takes a layer lock for this connection. The area (null: none) is read for types 2 to 4 and kept in the local
// entry for every type. An explicit lock replaces the connection's explicit lock on the layer; an automatic lock
// that the connection's Update Layer lock covers is recorded only locally. With the handle's read_only flag set
// nothing is done. 0, -49, -66 (type outside 0..4), -12, the call's code.
int SM_lock_add(_SM_ServerHandle* handle, int layer_id, int lock_type, const HxSystemEnvelope* area);
// SM_lock_add with type 4.
int SM_autolock_add(_SM_ServerHandle* handle, int layer_id, const HxSystemEnvelope* area);
// Changes the type and area of this connection's explicit lock in the table; the local entry keeps what was
// taken. 0 when read_only; else 0, -48, -49, -66, the call's code.
int SM_lock_modify(_SM_ServerHandle* handle, int layer_id, int lock_type, const HxSystemEnvelope* area);
// Releases this connection's explicit lock on the layer. An automatic lock it covered gets its own row first
// (or is dropped when that row conflicts). 0 when read_only; else 0, -48, the call's code.
int SM_lock_delete(_SM_ServerHandle* handle, int layer_id);
// Releases this connection's automatic lock on the layer (a covered one without a table call). 0 when
// read_only; else 0, -48, the call's code.
int SM_autolock_delete(_SM_ServerHandle* handle, int layer_id);
// Deletes every layer lock of connection tze_id (always the handle's own) and empties the local list. The
// table call's code.
int SM_locks_delete_user(_SM_ServerHandle* handle, int tze_id);
// Calls callback(user_data, record) for every lock on the layer; a non-zero answer ends the scan and is
// returned, except -4, which gives 0. `unused` is not read. 0, or the scan's code.
int SM_locks_find_on_layer(_SM_ServerHandle* handle, int layer_id, void* unused, SM_LayerLockCallback callback,
                           void* user_data);
// The same over every layer lock of the instance. `conn` is not read (the handle's connection is used).
int SM_layer_locks_get_all(_DB_InstanceRecord* conn, _SM_ServerHandle* handle, void* user_data,
                           SM_LayerLockCallback callback);
// Writes one lock to the error log: "%3d  TZE Id: %5d, Map Layer: %3d, Lock Type: %s\n" (number non-zero) or
// "TZE Id: %5d, Map Layer: %3d, Lock Type: %s\n", then, for types 2 to 4 with area_flag set,
// "    Lock Area: minx: %.0f, miny: %.0f, maxx: %.0f, maxy: %.0f\n".
void SM_lock_display(const _SM_LayerLockRecord* record, TZ_ERRLOG* error_log, int number, int area_flag);
// Without a callback writes "LOCKS IN USE:\n" and then every layer lock of the instance to the handle's error log;
// with one, calls it per lock instead. The number of locks, or a negative scan code.
int SM_locks_display_used(_SM_ServerHandle* handle, SM_LayerLockListCallback callback);

// ---- Table layer (connection first) ----

// insert_layer_lock: 0, -49, or the call's code.
int DBS_layer_lock_add(_DB_InstanceRecord* conn, int tze_id, int layer_id, int lock_type, const HxSystemEnvelope* area);
// delete_layer_lock of the automatic (flag non-zero) or explicit row: 0, -48, or the call's code.
int DBS_layer_lock_delete(_DB_InstanceRecord* conn, int tze_id, int layer_id, int automatic);
// update_layer_lock: 0, -48, -49, or the call's code.
int DBS_layer_lock_modify(_DB_InstanceRecord* conn, int tze_id, int layer_id, int lock_type,
                          const HxSystemEnvelope* area);
// delete_user_layer_lock: 0 or the call's code.
int DBS_layer_lock_delete_user(_DB_InstanceRecord* conn, int tze_id);
// The scan protocol over "SELECT … FROM tze.layer_locks [WHERE <condition>]": mode 1 starts it in *slot (the
// rows are read at once, so no cursor outlives a commit) and delivers the first row, mode 2 the next, -4 after
// the last (the scan is then ended), mode 3 ends it early (0). Mode 2 without a scan: -14. The condition is the
// layer's own SQL text (never a client's). -12, or the read's code.
int DBS_layer_lock_scan(_DB_InstanceRecord* conn, int mode, const char16_t* condition, _SM_LayerLockRecord* record,
                        void** slot);

}
