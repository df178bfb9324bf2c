// lock_arrays.h: what the lock workers share (private to them): the growing array that the lock lists' scan
// callbacks fill, the answer to a refusal of the shared state, and an object lock in the client's record.
// The array's first size is the row count the shared state reports; rows may come and go before the scan reads
// them, so the array grows when more arrive. The caller frees a list it is handed with free().
#pragma once

#include <cstdlib>
#include <cstring>

#include "schema/object_locks.h"
#include "server/srvr_info.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"
#include "tze/tze_records.h"

// Failures whose words are the connection's extended error: the database's, a lost connection, and a login the
// database refused for the lock connection.
inline bool sv_lock_failure_has_words(int rc) {
  return rc == TZE_DBMS_ERROR || rc == TZE_DBMS_CONNECTION_LOST || rc == TZE_INVALID_USER;
}

// A refusal of the shared state: a DBMS failure keeps the connection's extended error, anything else its code.
inline int sv_lock_failure(srvr_info* server, int rc) {
  if (sv_lock_failure_has_words(rc)) return sv_keep_xerr(server, rc);
  return sv_keep_code(server, rc);
}

// A scan's end: 0, or its failure (a DBMS failure keeps the extended error).
inline int sv_scan_failure(srvr_info* server, int rc) {
  if (sv_lock_failure_has_words(rc)) return sv_keep_xerr(server, rc);
  return rc;
}

// An object lock as the client's record: tag, key, type and the holder's user (the connection id left 0).
// 0, or -1 when the holder has no process record.
inline int sv_object_lock_entry(srvr_info* server, const _SM_ObjectLockRecord* lock, _TZ_ObjectLockInfo* out) {
  std::memcpy(out->tag, "ObL", sizeof out->tag);
  out->object_id = lock->object_id;
  out->object_type = lock->object_type;
  out->application_id = lock->application_id;
  out->lock_type = lock->lock_type;
  return sv_lock_owner(server, lock->tze_id, out->owner, TZ_OBJECT_LOCK_OWNER_LEN);
}

template <typename Record>
struct SvLockArray {
  Record* data = nullptr;
  int count = 0;
  int capacity = 0;
  int error = 0;  // the first failure a callback met; answered on every later call

  SvLockArray() = default;
  SvLockArray(const SvLockArray&) = delete;
  SvLockArray& operator=(const SvLockArray&) = delete;
  ~SvLockArray() { std::free(data); }

  // Room for n records, zero-filled. 0 or -12.
  int reserve(int n) {
    if (n <= capacity) return 0;
    auto* grown = static_cast<Record*>(std::realloc(data, size_t(n) * sizeof(Record)));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    std::memset(grown + capacity, 0, size_t(n - capacity) * sizeof(Record));
    data = grown;
    capacity = n;
    return 0;
  }
  // The next record, zero-filled; null (and error -12) when the array cannot grow.
  Record* add() {
    if (count == capacity && reserve(capacity > 0 ? capacity * 2 : 8) != 0) {
      error = TZE_OUT_OF_SVMEM;
      return nullptr;
    }
    return &data[count++];
  }
  // Gives the records to the caller (null for none) and forgets them.
  void hand_over(Record** list, int* n) {
    *n = count;
    *list = count > 0 ? data : nullptr;
    if (count == 0) std::free(data);
    data = nullptr;
    count = capacity = 0;
  }
};
