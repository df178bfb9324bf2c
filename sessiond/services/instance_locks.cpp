// instance_locks.cpp: the instance's monitoring lists (see instance_locks.h).
#include "services/instance_locks.h"

#include <cstdlib>
#include <cstring>

#include "schema/layer_locks.h"
#include "schema/object_locks.h"
#include "schema/process_info.h"
#include "schema/shared_state.h"
#include "schema/state_locks.h"
#include "schema/table_locks.h"
#include "services/lock_arrays.h"
#include "tze/tze_string.h"

namespace {

// The shared state's row counts of each list's table.
constexpr int kInfoProcesses = 1, kInfoLayerLocks = 3, kInfoStateLocks = 9, kInfoTableLocks = 13,
              kInfoObjectLocks = 19;
// A process scan that has run out of records answers this code. It marks the normal end, so
// scan_process_records treats it apart from real failures.
constexpr int kScanEnd = -4;
// Version v is locked as the object (v, 1, 999).
constexpr int kVersionObjectType = 1;

// The context that get_all passes through a scan as void* and the S_insert_* callbacks cast back.
// The server travels along because S_insert_object_lock needs it to look up a lock's holder.
template <typename Record>
struct InstanceList {
  srvr_info* server;
  SvLockArray<Record> locks;
};

// The next record of the context's list; null when the list has failed (*stop is then its first failure).
template <typename Record>
Record* next_record(void* context, int* stop) {
  // The cast is unchecked: a callback must be paired with a get_all call of the same Record type,
  // or the array is read with the wrong element size.
  auto* found = static_cast<InstanceList<Record>*>(context);
  // Once an error is recorded nothing more is added, so the first failure is the one reported even
  // if the scan calls again.
  Record* r = found->locks.error == 0 ? found->locks.add() : nullptr;
  *stop = found->locks.error;
  return r;
}

// Appends the record to the context's list: 0 continues the scan, the list's first failure ends it.
template <typename Record>
int insert(void* context, const Record& record) {
  int stop = 0;
  if (Record* r = next_record<Record>(context, &stop)) *r = record;
  return stop;
}

// Counts the rows, sizes the list two above that and runs scan(&list); hands the list over when it succeeds.
template <typename Record, typename Scan>
int get_all(srvr_info* server, int info_code, Record** list, int* count, Scan scan) {
  // Both outputs are cleared before the first call that can fail, so each later error return
  // leaves the caller with a null list and a count of 0.
  if (list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  // A negative row count is itself the failure code. Zero ends here, without an allocation or a
  // scan.
  const int rows = SM_shared_info(server->shared, info_code);
  if (rows < 0) return sv_scan_failure(server, rows);
  if (rows == 0) return 0;
  InstanceList<Record> found{server, {}};
  // With 5 rows counted, room for 7 is reserved, so two locks added before the scan need no
  // growth; further ones go through add(), which may fail.
  if (found.locks.reserve(rows + 2) != 0) return TZE_OUT_OF_SVMEM;
  // The array reaches the caller only after a complete scan, so a partly filled list is never
  // handed over.
  if (int rc = scan(&found)) return sv_scan_failure(server, rc);
  found.locks.hand_over(list, count);
  return 0;
}

// One entry per process record, at most as many as there were records at the start.
template <typename Record, typename Fill>
int scan_process_records(srvr_info* server, Record** list, int* count, Fill fill) {
  // The process list is read record by record instead of through a callback: mode 1 fetches the
  // first record, mode 2 the next, and mode 3 ends a scan that is left early.
  if (list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  const int n = SM_shared_info(server->shared, kInfoProcesses);
  if (n < 0) return sv_scan_failure(server, n);
  if (n == 0) return 0;
  // The array holds exactly n entries and does not grow. It starts zeroed, so whatever a fill
  // function leaves alone stays 0.
  auto* out = static_cast<Record*>(std::calloc(size_t(n), sizeof(Record)));
  if (out == nullptr) return TZE_OUT_OF_SVMEM;
  _SM_PinfoRecord record{};
  int got = 0;
  int rc = SM_pinfo_scan(server->shared, 1, &record);
  while (rc == 0) {
    fill(record, &out[got]);
    // Leaving at n keeps out[got] inside the array when processes connect during the scan. With n
    // = 3, a fourth record is not fetched and rc is still 0.
    if (++got == n) break;
    rc = SM_pinfo_scan(server->shared, 2, &record);
  }
  if (rc != 0 && rc != kScanEnd) rc = sv_scan_failure(server, rc);
  // Only the end code means that the scan finished by itself; after a full array or a failure it
  // has to be ended here.
  if (rc != kScanEnd) SM_pinfo_scan(server->shared, 3, &record);  // stopped before the end
  if (rc != 0 && rc != kScanEnd) {
    std::free(out);
    return rc;
  }
  // All processes may have gone since the count. That is a success with a null list, as when the
  // count was 0.
  if (got == 0) {
    std::free(out);
    return 0;
  }
  *list = out;
  *count = got;
  return 0;
}

// The count guard matches what the workers hand out: a count of 0 comes with a null list, so there
// is nothing to free.
template <typename Record>
void free_list(int count, Record* list) {
  if (count > 0 && list != nullptr) std::free(list);
}

}  // namespace

extern "C" {

int get_all_layer_locks(srvr_info* server, _TZ_InstanceLayerLock** list, int* count) {
  return get_all(server, kInfoLayerLocks, list, count, [&](void* found) {
    return SM_layer_locks_get_all(server->conn, server->shared, found, S_insert_layer_lock);
  });
}

int get_all_state_locks(srvr_info* server, _TZ_InstanceStateLock** list, int* count) {
  return get_all(server, kInfoStateLocks, list, count, [&](void* found) {
    return SM_state_locks_get_all(server->conn, server->shared, found, S_insert_state_lock);
  });
}

int get_all_table_locks(srvr_info* server, _TZ_InstanceTableLock** list, int* count) {
  return get_all(server, kInfoTableLocks, list, count, [&](void* found) {
    return SM_table_locks_get_all(server->conn, server->shared, found, S_insert_table_lock);
  });
}

int get_all_version_locks(srvr_info* server, _TZ_InstanceVersionLock** list, int* count) {
  return get_all(server, kInfoObjectLocks, list, count, [&](void* found) {
    _SM_ObjectLockRecord example{};
    // The example narrows the scan to versions, while the count in get_all covers every object
    // lock. The reserved array may therefore be larger than needed.
    example.object_type = kVersionObjectType;
    example.application_id = SM_OBJECT_APPLICATION_INTERNAL;
    return SM_object_locks_find_by_example(server->shared, &example, nullptr, S_insert_version_lock, found);
  });
}

int get_all_objectlocks(srvr_info* server, _TZ_ObjectLockInfo** list, int* count) {
  return get_all(server, kInfoObjectLocks, list, count, [&](void* found) {
    return SM_object_locks_get_all(server->conn, server->shared, found, S_insert_object_lock);
  });
}

int get_all_stats_locks(srvr_info* server, _TZ_InstanceStatistics** list, int* count) {
  return scan_process_records(server, list, count, [](const _SM_PinfoRecord& p, _TZ_InstanceStatistics* s) {
    *s = {p.tze_id, p.rcount, p.wcount, p.opcount, p.numlocks, p.fb_partial, p.fb_count, p.fb_fcount, p.fb_kbytes};
  });
}

int get_all_users(srvr_info* server, _TZ_InstanceUser** list, int* count, int) {
  return scan_process_records(server, list, count, [](const _SM_PinfoRecord& p, _TZ_InstanceUser* u) {
    u->tze_id = p.tze_id;
    u->start_time = int32_t(p.start_time);
    u->xdr_needed = p.xdr_needed;
    TZS_utf8_to_wstr(u->sysname, TZ_USER_NAME_LEN, p.sysname);
    TZS_utf8_to_wstr(u->nodename, TZ_USER_NAME_LEN, p.nodename);
    TZS_wstrncpy(u->owner, p.owner, TZ_USER_OWNER_LEN - 1);
    // The terminator is set by hand, so owner ends inside its buffer even when the name fills it.
    u->owner[TZ_USER_OWNER_LEN - 1] = 0;
  });
}

void objectlock_free_list(int count, _TZ_ObjectLockInfo* list) { free_list(count, list); }
void tablelock_free_list(int count, _TZ_InstanceTableLock* list) { free_list(count, list); }
void layerlock_free_list(int count, _TZ_InstanceLayerLock* list) { free_list(count, list); }
void statelock_free_list(int count, _TZ_InstanceStateLock* list) { free_list(count, list); }
void statslock_free_list(int count, _TZ_InstanceStatistics* list) { free_list(count, list); }
void user_free_list(int count, _TZ_InstanceUser* list) { free_list(count, list); }

int S_insert_layer_lock(void* context, const _SM_LayerLockRecord* lock) {
  return insert<_TZ_InstanceLayerLock>(context, {lock->tze_id, lock->layer_id, lock->lock_type});
}

int S_insert_state_lock(void* context, const _SM_StateLockRecord* lock) {
  // The client's record has one field more than is filled from the lock row; it goes out as 0.
  return insert<_TZ_InstanceStateLock>(context, {lock->tze_id, 0, lock->state_id, lock->lock_type});
}

int S_insert_table_lock(void* context, const _SM_TableLockRecord* lock) {
  return insert<_TZ_InstanceTableLock>(context, {lock->tze_id, lock->registration_id, lock->lock_type});
}

// A version's lock is the object lock whose object id is the version's id.
int S_insert_version_lock(void* context, const _SM_ObjectLockRecord* lock) {
  return insert<_TZ_InstanceVersionLock>(context, {lock->tze_id, lock->object_id, lock->lock_type});
}

// The handle is not used; the session's server comes from the context instead.
int S_insert_object_lock(_SM_ServerHandle*, void* context, const _SM_ObjectLockRecord* lock) {
  int stop = 0;
  auto* r = next_record<_TZ_ObjectLockInfo>(context, &stop);
  if (r == nullptr) return stop;
  auto* found = static_cast<InstanceList<_TZ_ObjectLockInfo>*>(context);
  r->tze_id = lock->tze_id;
  // The entry is already in the array when the holder lookup fails. Recording the error in the
  // list as well as returning it stops further adds, and get_all then drops the whole list.
  if (sv_object_lock_entry(found->server, lock, r) != 0) return found->locks.error = TZE_FAILURE;
  return 0;
}

}  // extern "C"
