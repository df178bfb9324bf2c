// column_stats.h: statistics of one column over the rows a table list selects, optionally only the rows of a
// log file: minimum, mean, maximum, standard deviation and row count in one aggregate query, and the
// distinct values with how often each occurs; and the emptying of a layer's spatial column.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; every DBMS failure is the
// connection's extended error before its code is answered. The column is a name ([[owner.]table.]column,
// checked and quoted, never an expression); the table list's where clause is the client's own SQL and must
// stay one condition (-42 otherwise). Statements run on the primary connection inside the caller's
// transaction, which the caller commits (also after -1003). Requires: an open connection used by one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

struct _DB_LayerRecord;

// Bits of the statistics mask.
enum TZ_STATS_MASK : int32_t {
  TZ_STATS_MINIMUM = 0x1,
  TZ_STATS_MEAN = 0x2,
  TZ_STATS_MAXIMUM = 0x4,
  TZ_STATS_STDDEV = 0x8,
  TZ_STATS_COUNT = 0x10,
  TZ_STATS_DISTINCT = 0x20,
};

// Value types of a distinct-value list.
enum TZ_DISTINCT_TYPE : int32_t {
  TZ_DISTINCT_INTEGER = 2,
  TZ_DISTINCT_DOUBLE = 4,
  TZ_DISTINCT_STRING = 5,
  TZ_DISTINCT_DATE = 7,
  TZ_DISTINCT_WSTRING = 14,
};

// One distinct value and how many selected rows hold it.
struct _TZ_DistinctEntry {
  int32_t count;
  union {
    int32_t integer;  // TZ_DISTINCT_INTEGER
    double real;      // TZ_DISTINCT_DOUBLE
    char16_t* text;   // TZ_DISTINCT_STRING, TZ_DISTINCT_WSTRING: terminated, owned by the list
    TZ_DATE date;     // TZ_DISTINCT_DATE: a date (time fields 0), a time (date fields 0) or a timestamp
  } value;
};

// The distinct values of a column in ascending order (nulls are not values). Heap; freed with its entries by
// db_free_distinct_list.
struct _TZ_DistinctList {
  int32_t count;
  int32_t type;  // TZ_DISTINCT_TYPE
  _TZ_DistinctEntry* entries;
};

// The statistics of a column, zero-filled by the calculation. Values not asked for stay 0; a NULL result
// (no rows, or one row for the standard deviation) reads 0.
struct _TZ_ColumnStats {
  int32_t row_count;  // selected rows, nulls included; at most INT32_MAX
  double minimum, mean, maximum, stddev;  // stddev: the sample standard deviation
  _TZ_DistinctList* distinct;  // with TZ_STATS_DISTINCT; null when not asked for or after a failure but -1003
};

extern "C" {

// Statistics of `column` over the rows that tables (count, names, where clause) selects; mask: TZ_STATS_*;
// distinct_limit > 0 caps the number of distinct values. *column_size (may be null) receives the column's
// size from the distinct read (0 without it). Returns 0; -1003 when the distinct limit was reached (the list
// holds the first values, in order); -38 no column where the mask needs one, or a column the tables lack;
// -103 an aggregate of the spatial column of a listed layer or of a non-numeric column; -104 distinct values
// of the spatial column or of a type without a distinct form (large objects, text, bigint, binary); -42 SQL
// syntax; -37 a table not found; -51 other DBMS errors; -12 no memory; -65 a null argument; -66 no table.
int DB_table_calculate_stats(_DB_InstanceRecord* conn, const char16_t* column, int32_t mask,
                             const _TZ_Construct* tables, int32_t distinct_limit, int32_t* column_size,
                             _TZ_ColumnStats* stats);
// The same over a versioned read and/or a log file. state_select of a kind other than 0: each table an entry
// names is read as its state-select clause gives it (the entry's columns, under its alias); a kind without a
// clause answers -83. log (may be null): only the rows whose id the log file holds (a versioned table's clause
// restricts itself to its own log file); -186 when its table has no id column, -220 when the record names no
// registered table.
int DB_table_calculate_stats_by_logfile(_DB_InstanceRecord* conn, const char16_t* column, int32_t mask,
                                        const _TZ_Construct* tables, const _SV_StateSelectInfo* state_select,
                                        const _TZ_LogInfo* log, int32_t distinct_limit, int32_t* column_size,
                                        _TZ_ColumnStats* stats);
// Frees stats->distinct with its entries and clears the pointer; nothing for null.
void db_free_distinct_list(_TZ_ColumnStats* stats);

// Sets the layer's spatial column to NULL in its table (where: null or a condition, checked like the
// clients'), and for a multiversion registration also in its adds table. No row to change is no failure;
// a failing statement is logged and the other still runs. Returns 0 or the first failure: -25, -37, -42,
// -51, -409, the naming codes; -65 for a null layer or registration. Runs in the caller's transaction.
int DB_layer_null_spatial_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer,
                                 const _TZ_Registration* reg, const char16_t* where);
}
