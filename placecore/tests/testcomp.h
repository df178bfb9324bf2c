// testcomp.h: what the tests know of the test component library (libplacecore_testcomp.so, loaded by name): its
// class ids and the counters its objects keep, read through the library's exported function.
#pragma once

#include "placecore/le_com.h"

// A locator (ILocate, IReverseLocate) driven by its properties: "Test.Reusable" (FALSE: never reusable),
// "Test.SetPropertyFails", "Test.InitFails" (TRUE), "Test.Results" (results per located row), "Test.NoMatch" (TRUE:
// locate answers LE_NO_MATCH, results still given), "Test.FailAtRow" (locate fails at that row, from 1),
// "Test.OutputType" (type of its one output column, 5 by default), "Test.OutputSize" (its size).
// Results write the row number and result number as text "row.result" into output 0.
inline constexpr const char* kTestLocatorClsid = "{0A1B2C3D-0001-4000-8000-00000000AA01}";
// The same locator without IReverseLocate, and without a batch of its own (its batch_locate answers
// LE_NOT_IMPLEMENTED, as the test locator's does).
inline constexpr const char* kTestLocatorNoReverseClsid = "{0A1B2C3D-0002-4000-8000-00000000AA02}";
// A factory with ILocatorFactory only, and one with ILocatorFactory2 too; each operation counts its calls.
inline constexpr const char* kTestFactoryClsid = "{0A1B2C3D-0003-4000-8000-00000000AA03}";
inline constexpr const char* kTestFactory2Clsid = "{0A1B2C3D-0004-4000-8000-00000000AA04}";
// A database environment (IDBEnv, IStorageManager) whose storages live in memory, process-wide, by name; its query
// engines read the process-wide tables of testcomp_set_table.
inline constexpr const char* kTestDBEnvClsid = "{0A1B2C3D-0005-4000-8000-00000000AA05}";
// An in-memory storage (IStorage) made empty; files and sub-storages are made by opening them with "wb".
inline constexpr const char* kTestStorageClsid = "{0A1B2C3D-0006-4000-8000-00000000AA06}";

struct TestCompStats {
  int created;    // objects made
  int destroyed;  // objects whose last reference went
  int inits;      // ILocate init calls
  int reusable_calls;
  int set_property_calls;
  int locates;
  int factory_calls;    // factory operations
  int renamed;          // ILocatorFactory2 rename calls
  int startups;         // library_startup calls of this load
  char workspace[256];  // the workspace text of the last IDBEnv init
  char qe_query[512];   // the table and columns of the last query engine init: "table: a, b"
  int qe_closes;        // query engine close calls
};

extern "C" {
// The library's counters (this load's; a reload starts from zero). Resolve it by name with dlsym.
typedef TestCompStats* (*TestCompStatsFunc)(void);
TestCompStats* testcomp_stats(void);
// Makes (or replaces) the table name: column_count text columns and row_count rows of cells, row by row (a null
// cell is a null value). Query engines select every row of it in order. Resolve it by name with dlsym.
typedef void (*TestCompSetTableFunc)(const char* name, int column_count, const char* const* columns, int row_count,
                                     const char* const* cells);
void testcomp_set_table(const char* name, int column_count, const char* const* columns, int row_count,
                        const char* const* cells);
}
