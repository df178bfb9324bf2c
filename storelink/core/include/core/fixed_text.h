// fixed_text.h: the fixed-size UTF-16 text arrays of the records the layer exchanges (registrations, registered
// columns, metadata and locator records): read up to the terminator or the array's end, whichever comes first,
// since a caller may fill an array to its last unit; written cut at the array's size and always terminated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

// The text of a record's array.
template <size_t N>
std::u16string db_fixed_text(const char16_t (&array)[N]) {
  size_t n = 0;
  while (n < N && array[n] != 0) ++n;
  return std::u16string(array, n);
}

// Writes text into a record's array, cut to N - 1 units, terminated, the rest zero.
template <size_t N>
void db_put_fixed_text(char16_t (&array)[N], std::u16string_view text) {
  size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, array);
  std::fill(array + n, array + N, u'\0');
}
