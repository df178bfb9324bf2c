// lock_stubs.cpp: interim bodies of the state, table and object lock entry points (answer -83).
#include "schema/object_locks.h"
#include "schema/state_locks.h"
#include "schema/table_locks.h"
#include "tze/tze_errors.h"

extern "C" {
// Answers the state, table and object lock entry points without taking, releasing or reading a
// lock. Functions with a result return TZE_NOT_IMPLEMENTED, and the void ones return having done
// nothing. The parameters are unnamed and unread, so a null handle, a read-only handle and a valid
// one get the same answer. No state is kept between calls, so their order does not matter. The
// object lock functions have C linkage and are also defined in object_locks.cpp, so a program can
// take those definitions from only one of the two.
int SM_state_lock_add(_SM_ServerHandle*, int64_t, int) { return TZE_NOT_IMPLEMENTED; }
int SM_state_lock_delete(_SM_ServerHandle*, int64_t, int) { return TZE_NOT_IMPLEMENTED; }
int SM_state_lock_record(_SM_ServerHandle*, int64_t, int) { return TZE_NOT_IMPLEMENTED; }
int SM_state_locks_delete_user(_SM_ServerHandle*, int) { return TZE_NOT_IMPLEMENTED; }
// Returns without calling the callback, which to the caller looks the same as a handle that holds
// no state locks.
void SM_state_locks_scan_local(_SM_ServerHandle*, SM_StateLockLocalCallback, void*) {}
// The answer here is an error code, not a yes or no, so it must be compared with
// TZE_NOT_IMPLEMENTED before it is read as a mark.
int SM_state_is_marked(_SM_ServerHandle*, int64_t) { return TZE_NOT_IMPLEMENTED; }
int SM_state_locks_get_all(_DB_InstanceRecord*, _SM_ServerHandle*, void*, SM_StateLockCallback) { return TZE_NOT_IMPLEMENTED; }
void SM_state_lock_display(const _SM_StateLockRecord*, TZ_ERRLOG*, int, int) {}
int SM_state_locks_display_used(_SM_ServerHandle*, SM_StateLockListCallback) { return TZE_NOT_IMPLEMENTED; }
int DBS_state_lock_add(_DB_InstanceRecord*, int, int64_t, int) { return TZE_NOT_IMPLEMENTED; }
int DBS_state_lock_delete(_DB_InstanceRecord*, int, int64_t, int) { return TZE_NOT_IMPLEMENTED; }
int DBS_state_lock_delete_user(_DB_InstanceRecord*, int) { return TZE_NOT_IMPLEMENTED; }
int DBS_state_lock_scan(_DB_InstanceRecord*, int, const char16_t*, _SM_StateLockRecord*, void**) { return TZE_NOT_IMPLEMENTED; }
// The int behind the last pointer is left unwritten; it keeps whatever the caller put there.
int DBS_state_is_marked(_DB_InstanceRecord*, int64_t, int*) { return TZE_NOT_IMPLEMENTED; }
int SM_locks_find_on_table(_SM_ServerHandle*, int, void*, SM_TableLockCallback, void*) { return TZE_NOT_IMPLEMENTED; }
int SM_table_locks_get_all(_DB_InstanceRecord*, _SM_ServerHandle*, void*, SM_TableLockCallback) { return TZE_NOT_IMPLEMENTED; }
void SM_table_lock_display(const _SM_TableLockRecord*, TZ_ERRLOG*, int, int) {}
int SM_table_locks_display_used(_SM_ServerHandle*, SM_TableLockListCallback) { return TZE_NOT_IMPLEMENTED; }
// Neither the record nor the scan slot is written, so after this answer the caller has no row to
// read.
int DBS_table_lock_scan(_DB_InstanceRecord*, int, const char16_t*, _SM_TableLockRecord*, void**) { return TZE_NOT_IMPLEMENTED; }
int SM_object_lock_add(_SM_ServerHandle*, const _SM_ObjectLockRecord*, int) { return TZE_NOT_IMPLEMENTED; }
int SM_object_lock_delete(_SM_ServerHandle*, const _SM_ObjectLockRecord*, int) { return TZE_NOT_IMPLEMENTED; }
int SM_object_locks_delete_user(_SM_ServerHandle*, int) { return TZE_NOT_IMPLEMENTED; }
int SM_object_locks_find_by_example(_SM_ServerHandle*, const _SM_ObjectLockRecord*, void*, SM_ObjectLockCallback, void*) { return TZE_NOT_IMPLEMENTED; }
int SM_object_locks_get_all(_DB_InstanceRecord*, _SM_ServerHandle*, void*, SM_ObjectLockHandleCallback) { return TZE_NOT_IMPLEMENTED; }
void SM_object_lock_display(const _SM_ObjectLockRecord*, TZ_ERRLOG*, int, int) {}
int SM_object_locks_display_used(_SM_ServerHandle*, SM_ObjectLockListCallback) { return TZE_NOT_IMPLEMENTED; }
int DBS_object_lock_add(_DB_InstanceRecord*, const _SM_ObjectLockRecord*, int) { return TZE_NOT_IMPLEMENTED; }
int DBS_object_lock_delete(_DB_InstanceRecord*, const _SM_ObjectLockRecord*, int) { return TZE_NOT_IMPLEMENTED; }
int DBS_object_lock_delete_user(_DB_InstanceRecord*, int) { return TZE_NOT_IMPLEMENTED; }
int DBS_object_lock_scan(_DB_InstanceRecord*, int, const char16_t*, _SM_ObjectLockRecord*, void**) { return TZE_NOT_IMPLEMENTED; }
}
