// qualified_names.h: the qualified-name routines the reference index and the where-clause parser use of the
// address locator: the table part of a qualified column name, and a column reference written back dot-qualified,
// both as the database environment parses and composes names (or, without one, by the last '.').
//
// Output buffers hold TZ_QUALIFIED_NAME_LEN (400) bytes. Results: 0, -66 (no environment where one is needed), or
// the environment's code.
#pragma once

#include "placecore/le_interfaces.h"

enum { QUALIFIED_NAME_SIZE = 400 };

// The qualified table part of a qualified column name (empty when it has none).
int table_name(IDBEnv* environment, const char* column, char* table);
// The column reference as qualified table name, '.', column; the column alone when it has no table part.
int make_dot_qualified_column_name(IDBEnv* environment, const char* column, char* text);
