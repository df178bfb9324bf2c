// test_column_def.h: a column definition as clients send it, for tests from the client library's up to the
// whole system's.
#pragma once

#include <cstdint>

#include "tze/tze_records.h"
#include "tze/tze_string.h"

namespace pelmar::testing {

// A column definition as clients send it (nulls 1: the column takes NULL).
inline _DB_ColumnDefinition column_def(const char16_t* name, int type, int size = 0, int digits = 0, int nulls = 1) {
  _DB_ColumnDefinition d{};
  TZS_wstrncpy(d.name, name, 31);
  d.type = type;
  d.size = size;
  d.digits = int16_t(digits);
  d.nulls = nulls;
  return d;
}

}  // namespace pelmar::testing
