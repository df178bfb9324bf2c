// row_locks.h: the session's row-lock workers for registered tables: locking and releasing rows by feature id or
// by query, listing a user's locks, and switching a stream's row locking on. They check the registration and the
// user's rights, then ask the database layer whether row locking is available, which on this DBMS it never is.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; the registration cache's codes (-220 for
// an unregistered table, -25, -37) are answered unchanged; -251 for a view, -25 for a missing right, then the
// database layer's answer (-1008: not available on this DBMS). Nothing is changed in the database or the shared
// state, and no extended error is kept for these answers. State ids travel as two 32-bit words.
// Requires: the session's thread; its connection, shared state and registration cache open.
#pragma once

#include <cstdint>

#include "server/streams.h"

extern "C" {

// Locks rows of `table` by their ids. *locked := 0 first. The read-only code on a read-only connection (before
// the table is looked up), -251, -25 without the update or insert right, -186 without a row-id column, -1008.
int row_lock_add(srvr_info* server, const char16_t* table, int32_t count, const int32_t* ids, int32_t state_high,
                 int32_t state_low, int32_t* locked);
// Releases row locks by id. *released := 0 first. The read-only code, -251, -25 without update or delete, -1008.
int row_lock_remove(srvr_info* server, const char16_t* table, int32_t count, const int32_t* ids, int32_t state_high,
                    int32_t state_low, int32_t* released);
// Releases the locks of the rows a where clause selects: no read-only or view test; -25 without update or delete,
// -1008.
int row_lock_remove_by_query(srvr_info* server, const char16_t* table, int32_t state_high, int32_t state_low,
                             const char16_t* where);
// The row locks `user` (empty: every user) holds on `table`: *count := 0, *ids, *users := null and *versioned :=
// 0 first. -251, -25 without select, -1008. A list handed out would be the caller's to free.
int row_lock_get_by_user(srvr_info* server, const char16_t* table, const char16_t* user, int32_t* count,
                         int32_t** ids, char16_t*** users, int32_t* versioned);
// Sets the row-locking mode of the stream's database stream and keeps the value the layer reports in the stream
// (0 on this DBMS, where no row locking starts). The layer's code.
int row_lock_set_stream(_SV_StreamRecord* stream, int32_t mode);
}
