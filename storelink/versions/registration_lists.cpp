// registration_lists.cpp: the handle's lists of registrations, each one registry scan copied into a buffer
// that is shrunk to what was found.
#include "versions/registration_lists.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "schema/id_generators.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registry.h"

namespace {

// Reads a list of registrations through `scan` into a (n + 1)-record buffer, each record carrying the
// registrations stamp; a buffer with fewer records than expected is shrunk to fit.
template <typename Scan>
int read_list(_SM_ServerHandle* handle, int n, Scan scan, _TZ_Registration** list, int* count) {
  *list = nullptr;
  *count = 0;
  // Nothing expected means no scan at all: success with a null list and a count of 0.
  if (n <= 0) return 0;
  // Read before the first row, so a change made during the scan is not covered by a stamp taken
  // after it.
  int stamp = int(SM_registration_time_last_modified(handle, 0));
  // One record more than expected, e.g. 4 for n = 3. The buffer is freed by size, and callers
  // compute that size as (count + 1) records.
  size_t bytes = size_t(n + 1) * sizeof(_TZ_Registration);
  auto* buffer = static_cast<_TZ_Registration*>(TZS_buffer_alloc(bytes));
  if (buffer == nullptr) return TZE_OUT_OF_SVMEM;
  int got = 0;
  int status = scan(1, &buffer[0]);
  while (status == 0) {
    // The count was taken before the scan, so more rows may turn up. Those beyond n go to scratch
    // and are dropped, but reading continues to TZE_FINISHED, because only the end closes the
    // result and commits the secondary connection.
    if (got < n) {
      // In these lists permissions holds the stamp, not access rights.
      buffer[got].permissions = stamp;
      ++got;
    }
    _TZ_Registration scratch;
    status = scan(0, got < n ? &buffer[got] : &scratch);
  }
  if (status != TZE_FINISHED) {
    TZS_buffer_free(buffer, bytes);
    return status;
  }
  if (got == 0) {
    TZS_buffer_free(buffer, bytes);
    return 0;
  }
  // The allocation must match the size the caller derives from count. With ids 2 and 9 asked and
  // only 2 registered, n is 2 and got is 1, so 3 records shrink to 2.
  if (got < n) {
    size_t fit = size_t(got + 1) * sizeof(_TZ_Registration);
    auto* smaller = static_cast<_TZ_Registration*>(TZS_buffer_alloc(fit));
    if (smaller == nullptr) {
      TZS_buffer_free(buffer, bytes);
      return TZE_OUT_OF_SVMEM;
    }
    std::memcpy(smaller, buffer, size_t(got) * sizeof(_TZ_Registration));
    TZS_buffer_free(buffer, bytes);
    buffer = smaller;
  }
  *list = buffer;
  *count = got;
  return 0;
}

// Going through uint32_t keeps a negative low word from spreading its sign over the high one: high
// 1 and low -1 give 8589934591.
int64_t join_words(int high, int low) { return int64_t((uint64_t(uint32_t(high)) << 32) | uint32_t(low)); }

}  // namespace

extern "C" {

int SM_registration_get_list(_SM_ServerHandle* handle, const DB_RegistrationBitmap* bitmap,
                             _TZ_Registration** list, int* count) {
  if (handle == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = handle->connection;
  int n = 0;
  if (bitmap != nullptr) {
    // The number of set bits is an upper limit, as ids without a registration yield no row.
    for (int i = 0; i < bitmap->word_count; ++i) n += std::popcount(bitmap->words[i]);
  } else {
    int status = DBS_table_get_row_count(conn, u"tze.table_registry", &n);
    if (status != 0) return status;
  }
  return read_list(handle, n,
                   [&](int start, _TZ_Registration* r) { return db_registration_scan_by_bitmap(conn, start, bitmap, r); },
                   list, count);
}

int SM_registration_get_masked_list(_SM_ServerHandle* handle, int mask, int match, _TZ_Registration** list,
                                    int* count) {
  if (handle == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = handle->connection;
  int n = 0;
  int status = DBS_table_get_row_count(conn, u"tze.table_registry", &n);
  if (status != 0) return status;
  // A nonzero match wants all the mask's bits, zero wants none of them. For mask 0x6, flags 0x4
  // satisfy neither.
  auto keep = [&](const _TZ_Registration& r) {
    return match ? (r.object_flags & mask) == mask : (r.object_flags & mask) == 0;
  };
  return read_list(handle, n,
                   [&](int start, _TZ_Registration* r) {
                     // Only the first call passes start on. Skipping continues with 0, since
                     // another start would begin the scan again, and each rejected record is
                     // overwritten by the next.
                     int s = DB_registration_scan(conn, start, r);
                     while (s == 0 && !keep(*r)) s = DB_registration_scan(conn, 0, r);
                     return s;
                   },
                   list, count);
}

int SM_registration_get_modified_list(_SM_ServerHandle* handle, int lineage_high, int lineage_low,
                                      int lowest_high, int lowest_low, int limit_high, int limit_low,
                                      _TZ_Registration** list, int* count) {
  if (handle == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = handle->connection;
  int n = 0;
  int status = DBS_table_get_row_count(conn, u"tze.table_registry", &n);
  if (status != 0) return status;
  int64_t lineage = join_words(lineage_high, lineage_low);
  int64_t lowest = join_words(lowest_high, lowest_low);
  int64_t limit = join_words(limit_high, limit_low);
  return read_list(handle, n,
                   [&](int start, _TZ_Registration* r) {
                     // The window includes lowest and excludes limit; the lineage goes last,
                     // unlike in this function's own parameters.
                     return db_registration_modified_scan(conn, start, lowest, limit, lineage, r);
                   },
                   list, count);
}

}  // extern "C"
