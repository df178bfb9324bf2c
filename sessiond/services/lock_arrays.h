// lock_arrays.h: the growing array that the lock lists' scan callbacks fill (private to the lock workers).
// The first size is the row count the shared state reports; rows may come and go before the scan reads them, so
// the array grows when more arrive. The caller frees a list it is handed with free().
#pragma once

#include <cstdlib>
#include <cstring>

#include "tze/tze_errors.h"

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
