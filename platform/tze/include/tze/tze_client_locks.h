// tze_client_locks.h: the client calls of the session's lock requests: layer and area locks, table locks, object
// locks and row locks, each lock taken or released for this connection, the lists of who holds what, and the
// instance's lists of every lock, connection and user. The rules
// of tze_client.h hold: texts are UTF-8 here, results are the session's codes (-49: another connection holds a
// conflicting lock; -48: this connection holds no such lock), -10 a broken link. Lists are malloc'ed and freed
// with free() (null when empty).
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// ---- Layer and area locks (type TZ_LAYER_LOCK_SHARED or TZ_LAYER_LOCK_EXCLUSIVE) ----

// Request 9: locks the whole layer of table's spatial column, replacing this connection's lock on it.
int TZ_layer_lock(TZ_CONNECTION* conn, const char* table, const char* column, int32_t type);
// Request 10: locks an area of the layer: minimum x, minimum y, maximum x, maximum y in the layer's coordinates.
int TZ_layer_lock_area(TZ_CONNECTION* conn, const char* table, const char* column, int32_t type,
                       const double area[4]);
// Request 11: changes this connection's lock on the layer to an area lock of the type (an inside-out area makes
// it a whole-layer lock).
int TZ_layer_modify_area_lock(TZ_CONNECTION* conn, const char* table, const char* column, int32_t type,
                              const double area[4]);
// Request 12: releases this connection's lock on the layer.
int TZ_layer_free_lock(TZ_CONNECTION* conn, const char* table, const char* column);
// Request 13: releases every layer, table, state and object lock of this connection.
int TZ_connection_free_all_locks(TZ_CONNECTION* conn);
// Request 73: the locks held on the layer, with their holders' users, types and areas (TZ_NO_LOCK_AREA for a
// whole-layer lock).
int TZ_layer_get_locks(TZ_CONNECTION* conn, const char* table, const char* column, int32_t* count,
                       LayerLockInfo** list);

// ---- Table locks (type 1 shared, 2 exclusive) ----

// Requests 93 and 94: locks a registered table (replacing this connection's lock on it), releases the lock.
int TZ_table_lock(TZ_CONNECTION* conn, const char* table, int32_t type);
int TZ_table_free_lock(TZ_CONNECTION* conn, const char* table);
// Request 95: the locks held on the table: each holder's user and lock type.
int TZ_table_get_locks(TZ_CONNECTION* conn, const char* table, int32_t* count, _TZ_TableLockHolder** list);

// ---- Object locks (type 0 shared, 1 exclusive) on a key of object id, object type and application id ----

// Requests 196 and 197: locks the key of `key` for this connection, releases this connection's lock on it.
int TZ_object_lock(TZ_CONNECTION* conn, const _TZ_ObjectLockInfo* key, int16_t type);
int TZ_object_unlock(TZ_CONNECTION* conn, const _TZ_ObjectLockInfo* key);
// Request 198: the object locks whose key matches the example (a field of 0 matches any value), with their
// holders' users and types.
int TZ_object_get_locks(TZ_CONNECTION* conn, const _TZ_ObjectLockInfo* example, int32_t* count,
                        _TZ_ObjectLockInfo** list);

// ---- Row locks (not available on this DBMS: after their checks the session answers -1008) ----

// Requests 160 and 161: locks or releases `count` rows of a registered table by their ids in a state. After a
// failure *value holds the session's value (0 when it stopped before locking).
int TZ_row_lock_add(TZ_CONNECTION* conn, const char* table, int32_t count, const int32_t* ids, int64_t state_id,
                    int32_t* value);
int TZ_row_lock_remove(TZ_CONNECTION* conn, const char* table, int32_t count, const int32_t* ids,
                       int64_t state_id, int32_t* value);
// Request 162: the rows locked in the table with the user holding each (*users: count malloc'ed UTF-8 names, the
// array malloc'ed; free with TZ_free_names). Request 163: the rows `user` holds.
int TZ_row_lock_get(TZ_CONNECTION* conn, const char* table, int32_t* count, int32_t** ids, char*** users);
int TZ_row_lock_get_by_user(TZ_CONNECTION* conn, const char* table, const char* user, int32_t* count,
                            int32_t** ids);
// Request 164: the stream's row-locking mode.
int TZ_stream_set_row_locking(TZ_STREAM* stream, int32_t mode);

// ---- The instance's lists (any connection may read them) ----

// Requests 236 to 242: every layer, object, state and table lock of the instance with its holder's connection id
// (object locks also with the holder's user), each connection's counters, each connected user, every version lock.
// Lock types are the shared state's of each kind.
int TZ_connection_get_instance_layerlocks(TZ_CONNECTION* conn, int32_t* count, _TZ_InstanceLayerLock** list);
int TZ_connection_get_instance_objectlocks(TZ_CONNECTION* conn, int32_t* count, _TZ_ObjectLockInfo** list);
int TZ_connection_get_instance_statelocks(TZ_CONNECTION* conn, int32_t* count, _TZ_InstanceStateLock** list);
int TZ_connection_get_instance_tablelocks(TZ_CONNECTION* conn, int32_t* count, _TZ_InstanceTableLock** list);
int TZ_connection_get_instance_statistics(TZ_CONNECTION* conn, int32_t* count, _TZ_InstanceStatistics** list);
int TZ_connection_get_instance_users(TZ_CONNECTION* conn, int32_t* count, _TZ_InstanceUser** list);
int TZ_connection_get_instance_versionlocks(TZ_CONNECTION* conn, int32_t* count, _TZ_InstanceVersionLock** list);
}
