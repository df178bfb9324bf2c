// table_object_locks.h: the workers of the table-lock and object-lock requests: a client locks a registered table
// shared or exclusive against other connections' structural changes, releases its lock and lists who holds locks
// on the table; it locks and releases keys of its own objects (object id, object type, application id) and lists
// the locks matching an example key. The locks live in the instance's shared state (schema/table_locks.h,
// schema/object_locks.h); the table workers check the table's registration and the user's rights on it. A list's
// holders are the users their process records name.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Table lock types: SM_TABLE_LOCK_SHARED
// (1) and SM_TABLE_LOCK_EXCLUSIVE (2); any other is refused (-66). The registration cache's codes (-220 for an
// unregistered table) are answered unchanged; -25 for missing rights (shared: select; exclusive: update, insert or
// delete); -49 when another live connection holds a conflicting lock; -48 when the connection holds no lock to
// release. A DBMS failure keeps the connection's extended error in the server record.
// Requires: the session's thread; its connection, shared state and registration cache open.
#pragma once

#include "server/srvr_info.h"
#include "tze/tze_records.h"

extern "C" {

// Locks the table for this connection (replacing its other lock on it). On a read-only connection an exclusive
// lock answers the read-only code and a shared one 0 without locking.
int table_lock(srvr_info* server, const char16_t* table, int type);
// Releases this connection's lock on the table and lowers the process record's lock count. 0 without releasing
// on a read-only connection.
int table_free_lock(srvr_info* server, const char16_t* table);
// The locks held on the table, each with its holder's user and type: *list (count *count, null for none) is the
// caller's, freed with free(). -1 when a holder has no process record (the partial list is freed).
int table_get_locks(srvr_info* server, const char16_t* table, int* count, _TZ_TableLockHolder** list);
// Locks the key of `key` (object id, object type, application id) for this connection: type 0 shared, 1
// exclusive, 2 automatic exclusive (-66 otherwise). A granted lock replaces this connection's lock of the same
// kind on the key.
int objectlock_lock(srvr_info* server, const _TZ_ObjectLockInfo* key, int type);
// Releases this connection's lock on the key: automatic when `automatic` is non-zero, else explicit. -48 when it
// holds none.
int objectlock_unlock(srvr_info* server, const _TZ_ObjectLockInfo* key, int automatic);
// The object locks whose key matches the example's non-zero fields, each with its holder's user, key and type (the
// connection id left 0): *list (count *count, null for none) is the caller's, freed with free(). -1 when a holder
// has no process record.
int objectlock_get_list(srvr_info* server, const _TZ_ObjectLockInfo* example, _TZ_ObjectLockInfo** list, int* count);
}
