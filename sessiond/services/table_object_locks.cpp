// table_object_locks.cpp: the table-lock and object-lock workers (see table_object_locks.h).
#include "services/table_object_locks.h"

#include <cstring>

#include "catalog/transactions.h"
#include "schema/object_locks.h"
#include "schema/table_locks.h"
#include "server/session_instance.h"
#include "services/lock_arrays.h"
#include "services/registration_cache.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"

namespace {

constexpr int32_t kRightSelect = 0x2, kRightChange = 0x4 | 0x8 | 0x10;

// The registration of the table and the default transaction started; 0 leaves *reg filled.
int registered(srvr_info* server, const char16_t* table, _TZ_Registration* reg) {
  *reg = _TZ_Registration{};
  if (int rc = sv_registration_named(server, table, reg)) return rc;
  if (int rc = DB_trans_def_start(server->conn)) return sv_keep_xerr(server, rc);
  return 0;
}

// The shared state's key of an object lock of this connection.
_SM_ObjectLockRecord object_key(const srvr_info* server, const _TZ_ObjectLockInfo* key) {
  _SM_ObjectLockRecord k{};
  k.tze_id = server->tze_id;
  k.object_id = key->object_id;
  k.object_type = key->object_type;
  k.application_id = key->application_id;
  return k;
}

template <typename Record>
struct LockList {
  srvr_info* server;
  SvLockArray<Record> locks;
};

// Appends a table lock's holder and type. 0 continues the scan.
int S_table_get_locks(void* context, const _SM_TableLockRecord* lock) {
  auto* found = static_cast<LockList<_TZ_TableLockHolder>*>(context);
  if (found->locks.error != 0) return found->locks.error;
  _TZ_TableLockHolder* holder = found->locks.add();
  if (holder == nullptr) return found->locks.error;
  holder->lock_type = lock->lock_type;
  if (sv_lock_owner(found->server, lock->tze_id, holder->owner, TZ_LOCK_OWNER_LEN) != 0)
    return found->locks.error = TZE_FAILURE;
  return 0;
}

// Appends an object lock: its holder's user, key and type, without the connection id. 0 continues the scan.
int S_objectlock_store_in_list(void* context, const _SM_ObjectLockRecord* lock) {
  auto* found = static_cast<LockList<_TZ_ObjectLockInfo>*>(context);
  if (found->locks.error != 0) return found->locks.error;
  _TZ_ObjectLockInfo* out = found->locks.add();
  if (out == nullptr) return found->locks.error;
  if (sv_object_lock_entry(found->server, lock, out) != 0) return found->locks.error = TZE_FAILURE;
  return 0;
}

}  // namespace

extern "C" {

int table_lock(srvr_info* server, const char16_t* table, int type) {
  if (server->read_only != 0) return type == SM_TABLE_LOCK_EXCLUSIVE ? server->read_only_code : 0;
  _TZ_Registration reg;
  if (int rc = registered(server, table, &reg)) return rc;
  // Only the two types exist: another one would lock without any rights checked.
  if (type != SM_TABLE_LOCK_SHARED && type != SM_TABLE_LOCK_EXCLUSIVE) return TZE_INVALID_PARAM_VALUE;
  const int32_t needed = type == SM_TABLE_LOCK_EXCLUSIVE ? kRightChange : kRightSelect;
  if ((reg.permissions & needed) == 0) return TZE_NO_PERMISSIONS;
  // The request has only read so far: its reads end here, so that the lock commits on the first connection
  // rather than open a second one (nothing in a user transaction).
  sv_end_request_transaction(server);
  int rc = SM_table_lock_add(server->shared, reg.registration_id, type);
  return rc != 0 ? sv_lock_failure(server, rc) : 0;
}

int table_free_lock(srvr_info* server, const char16_t* table) {
  if (server->read_only != 0) return 0;
  _TZ_Registration reg;
  if (int rc = registered(server, table, &reg)) return rc;
  sv_end_request_transaction(server);  // as for a lock: the free commits on the first connection
  int rc = SM_table_lock_delete(server->shared, reg.registration_id);
  if (rc != 0) return sv_lock_failure(server, rc);
  sv_lock_count_lower(server, 0);
  return 0;
}

int table_get_locks(srvr_info* server, const char16_t* table, int* count, _TZ_TableLockHolder** list) {
  *count = 0;
  *list = nullptr;
  _TZ_Registration reg{};
  if (int rc = sv_registration_named(server, table, &reg)) return rc;
  const int rows = SM_shared_info(server->shared, 13);
  if (rows <= 0) return 0;
  LockList<_TZ_TableLockHolder> found{server, {}};
  if (found.locks.reserve(rows) != 0) return TZE_OUT_OF_SVMEM;
  int rc = SM_locks_find_on_table(server->shared, reg.registration_id, nullptr, S_table_get_locks, &found);
  if (rc != 0) return sv_scan_failure(server, rc);
  found.locks.hand_over(list, count);
  return 0;
}

int objectlock_lock(srvr_info* server, const _TZ_ObjectLockInfo* key, int type) {
  const _SM_ObjectLockRecord k = object_key(server, key);
  sv_end_request_transaction(server);  // as for a table lock
  int rc = SM_object_lock_add(server->shared, &k, type);
  return rc != 0 ? sv_lock_failure(server, rc) : 0;
}

int objectlock_unlock(srvr_info* server, const _TZ_ObjectLockInfo* key, int automatic) {
  const _SM_ObjectLockRecord k = object_key(server, key);
  int rc = SM_object_lock_delete(server->shared, &k, automatic);
  return rc != 0 ? sv_lock_failure(server, rc) : 0;
}

int objectlock_get_list(srvr_info* server, const _TZ_ObjectLockInfo* example, _TZ_ObjectLockInfo** list, int* count) {
  *count = 0;
  *list = nullptr;
  const _SM_ObjectLockRecord k = object_key(server, example);
  const int rows = SM_shared_info(server->shared, 19);
  if (rows <= 0) return 0;
  LockList<_TZ_ObjectLockInfo> found{server, {}};
  if (found.locks.reserve(rows) != 0) return TZE_OUT_OF_SVMEM;
  int rc = SM_object_locks_find_by_example(server->shared, &k, nullptr, S_objectlock_store_in_list, &found);
  if (rc != 0) return sv_scan_failure(server, rc);
  found.locks.hand_over(list, count);
  return 0;
}
}
