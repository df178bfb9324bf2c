// table_object_locks.h: the workers of the table-lock requests: a client locks a registered table shared or
// exclusive against other connections' structural changes and releases its lock. The locks live in the
// instance's shared state (schema/table_locks.h); these workers check the table's registration and the user's
// rights on it.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Lock types: SM_TABLE_LOCK_SHARED (1) and
// SM_TABLE_LOCK_EXCLUSIVE (2); any other is refused (-66). The registration cache's codes (-220 for an unregistered
// table) are answered unchanged; -25 for missing rights (shared: select; exclusive: update, insert or delete); -49
// when another live connection holds a conflicting lock; -48 when the connection holds no lock to release. A DBMS
// failure keeps the connection's extended error in the server record. Requires: the session's thread; its
// connection, shared state and registration cache open.
#pragma once

#include "server/srvr_info.h"

extern "C" {

// Locks the table for this connection (replacing its other lock on it). On a read-only connection an exclusive
// lock answers the read-only code and a shared one 0 without locking.
int table_lock(srvr_info* server, const char16_t* table, int type);
// Releases this connection's lock on the table and lowers the process record's lock count. 0 without releasing
// on a read-only connection.
int table_free_lock(srvr_info* server, const char16_t* table);
}
