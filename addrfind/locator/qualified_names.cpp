// qualified_names.cpp: table parts of qualified column names and dot-qualified column references through the
// database environment's name parsing and composing.
#include "locator/qualified_names.h"

#include <cstring>

#include "library/af_component.h"
#include "placecore/le_text.h"

namespace {
enum { kPart = 160 };
}

// The buffer is emptied before any parsing, so a column without a table part and a failed parse
// both leave an empty text. With no environment the cut falls at the last dot: "owner.roads.name"
// gives "owner.roads", and "name" gives nothing.
int table_name(IDBEnv* environment, const char* column, char* table) {
  if (table == nullptr || column == nullptr) return LE_FAIL(LE_INVALID_POINTER, "table != NULL");
  table[0] = 0;
  if (environment == nullptr) {
    const char* dot = std::strrchr(column, '.');
    if (dot != nullptr) {
      // At most 399 bytes are copied, so the NUL written at table[n] stays inside the 400-byte
      // buffer.
      const size_t n =
          static_cast<size_t>(dot - column) < QUALIFIED_NAME_SIZE - 1 ? dot - column : QUALIFIED_NAME_SIZE - 1;
      std::memcpy(table, column, n);
      table[n] = 0;
    }
    return 0;
  }
  char database[kPart], owner[kPart], name[kPart], col[kPart];
  int rc = IDBEnv_table_parse_qualified_name(environment, column, database, owner, name, col, 1);
  if (rc != 0) return rc;
  // The empty column argument keeps col out of the composed name.
  rc = IDBEnv_table_make_qualified_name(environment, database, owner, name, "", table);
  return rc;
}

int make_dot_qualified_column_name(IDBEnv* environment, const char* column, char* text) {
  if (environment == nullptr) return LE_FAIL(LE_INVALID_VALUE, "environment != NULL");
  if (text == nullptr || column == nullptr) return LE_FAIL(LE_INVALID_POINTER, "text != NULL");
  text[0] = 0;
  char database[kPart], owner[kPart], name[kPart], col[kPart];
  int rc = IDBEnv_table_parse_qualified_name(environment, column, database, owner, name, col, 1);
  if (rc != 0) return LE_FAIL_INFO(rc, "table_parse_qualified_name(column)", column);
  char qualified[QUALIFIED_NAME_SIZE];
  rc = IDBEnv_table_make_qualified_name(environment, database, owner, name, "", qualified);
  if (rc != 0) return LE_FAIL_INFO(rc, "table_make_qualified_name(table)", column);
  if (qualified[0] == 0) {
    estrncpy(text, col, QUALIFIED_NAME_SIZE);
    return 0;
  }
  // The two ones count the dot and the closing NUL: a table name of 390 bytes takes a column of at
  // most 8 (390 + 1 + 8 + 1 = 400); with 9 the call fails and text stays empty.
  if (std::strlen(qualified) + 1 + std::strlen(col) + 1 > QUALIFIED_NAME_SIZE)
    return LE_FAIL_INFO(-1, "qualified column name fits", column);
  std::strcpy(text, qualified);
  std::strcat(text, ".");
  std::strcat(text, col);
  return 0;
}
