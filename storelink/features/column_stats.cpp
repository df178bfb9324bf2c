// column_stats.cpp: column statistics: one aggregate SELECT for minimum, mean, maximum, standard deviation and
// row count, then the column read in ascending order for its distinct values; and the emptying of a layer's
// spatial column in its table and adds table.
#include "features/column_stats.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/cli_record.h"
#include "core/column_describe.h"
#include "core/db_services.h"
#include "core/error_report.h"
#include "core/layer_hooks.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "selection_sql.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

// Catalog empties a layer's shapes through this when it truncates a layer.
[[maybe_unused]] const bool null_hook_set =
    (db_layer_hooks.layer_null_spatial_column = DB_layer_null_spatial_column, true);

constexpr int kEntryBlock = 50;  // distinct entries grow by this many

// A failure while the server parses the statement.
int prepare_failure(db::Statement& st, int status) {
  // The SQLSTATE tells the cases apart. PostgreSQL reports 42884 when no function fits the
  // argument types, as for avg of a text column, so that state means an unsuitable column and not
  // bad SQL. States outside the lists end as TZE_DBMS_ERROR.
  return map_statement_failure(st, status,
                               {{{"37000", "42601"}, TZE_INVALID_SQL},
                                {{"S0002"}, TZE_TABLE_NOEXIST},
                                {{"S0022"}, TZE_ATTR_NOEXIST},
                                {{"S1003", "S1000", "42884", "42907", "22005"}, TZE_INVALID_STATS_COLUMN}},
                               TZE_DBMS_ERROR);
}

// The column as the statement names it: each part of [[owner.]table.]column quoted; *bare the column part.
int column_sql(_DB_InstanceRecord* conn, const char16_t* column, std::u16string* out, std::u16string* bare) {
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
  char16_t name[DB_NAME_COLUMN_LEN], quoted[DB_SQL_NAME_LEN];
  // A name that does not parse and one that cannot be quoted both count as a missing column,
  // whereas a failure over the qualifier below keeps its own code.
  if (db_parse_column_name(conn, column, conn->current_user, database, owner, table, name) != 0 ||
      db_sql_identifier(conn, name, 1, quoted, DB_SQL_NAME_LEN) != 0) {
    return TZE_ATTR_NOEXIST;
  }
  *bare = name;
  *out = quoted;
  // An unqualified column stays unqualified, and the server then resolves it among the tables of
  // the selection.
  if (table[0] != 0) {
    char16_t qualifier[DB_SQL_NAME_LEN];
    if (int status = db_sql_table_name(conn, database, owner, table, qualifier, DB_SQL_NAME_LEN)) return status;
    *out = std::u16string(qualifier) + u"." + *out;
  }
  return 0;
}

// -103 when the column is the spatial column of a listed table's layer.
int refuse_spatial_column(_DB_InstanceRecord* conn, const _TZ_Construct* tables, const std::u16string& column) {
  if (tables == nullptr || tables->tables == nullptr) return 0;
  // Tables without a matching layer are passed over. The first table that gives any other answer
  // decides: a found layer refuses the column, and a lookup failure is returned as it is. The
  // lookup takes the bare, unquoted name.
  for (int t = 0; t < tables->table_count; ++t) {
    if (tables->tables[t] == nullptr) continue;
    _DB_LayerRecord* layer = nullptr;
    int status = DB_layer_get_info_by_table_name(conn, nullptr, tables->tables[t], column.c_str(),
                                                 conn->current_user, &layer);
    if (status == TZE_NO_LAYERS) continue;
    return status != 0 ? status : TZE_INVALID_STATS_COLUMN;
  }
  return 0;
}

bool numeric_type(SQLSMALLINT t) {
  return t == SQL_NUMERIC || t == SQL_DECIMAL || t == SQL_INTEGER || t == SQL_SMALLINT || t == SQL_FLOAT ||
         t == SQL_REAL || t == SQL_DOUBLE || t == SQL_BIGINT || t == SQL_TINYINT;
}

std::u16string statement(const std::u16string& list, const Selection& sel) {
  return u"SELECT " + list + u" FROM " + sel.from + (sel.where.empty() ? u"" : u" WHERE " + sel.where);
}

// The mask must hold at least one of the five bits, which the caller checks; otherwise the select
// list and asked would be empty and asked[0] would not exist.
int aggregates(_DB_InstanceRecord* conn, const std::u16string& column, int32_t mask, const Selection& sel,
               _TZ_ColumnStats* stats) {
  struct Item {
    int32_t bit;
    const char16_t* function;
  };
  // The count stands last on purpose: asked[0] is then the count only when no other aggregate was
  // asked for, and the type check below relies on that.
  static const Item kItems[] = {{TZ_STATS_MINIMUM, u"min"}, {TZ_STATS_MEAN, u"avg"}, {TZ_STATS_MAXIMUM, u"max"},
                                {TZ_STATS_STDDEV, u"stddev"}, {TZ_STATS_COUNT, nullptr}};
  std::vector<int32_t> asked;
  std::u16string list;
  for (const Item& item : kItems) {
    if ((mask & item.bit) == 0) continue;
    list += (list.empty() ? u"" : u", ") +
            (item.function != nullptr ? std::u16string(item.function) + u"(" + column + u")" : u"count(*)");
    // Keeps the bits in select-list order, so that entry i belongs to result column i + 1. A mask
    // of mean and count gives "avg(c), count(*)", with the count in column 2.
    asked.push_back(item.bit);
  }
  db::Statement st(conn);
  st.prepare(statement(list, sel));
  if (int status = bind_selection(st, sel)) return status;
  // The server parses the statement here. Every aggregate reads the same column, and avg and stddev of a
  // column that is not a number do not parse; min and max of a text or a date do, but have no place in a
  // double: the first item's type tells.
  SQLSMALLINT type = 0;
  int status = describe_result_column(conn, st, 1, &type, nullptr, nullptr);
  if (status != 0) return prepare_failure(st, status);
  // A count alone needs no numeric column, so it skips the test. In every other case column 1 is
  // one of the aggregates over the column, and its type speaks for them all.
  if (asked[0] != TZ_STATS_COUNT && !numeric_type(type)) return TZE_INVALID_STATS_COLUMN;
  status = st.fetch_one();
  // No row at all is not an error; the figures keep the zeros the caller gave them.
  if (status == TZE_FINISHED) return 0;
  if (status != 0) {
    return map_statement_failure(st, status,
                                 {{{"S0022", "S1000", "22005", "07006"}, TZE_INVALID_STATS_COLUMN},
                                  {{"37000"}, TZE_INVALID_SQL},
                                  {{"S0002"}, TZE_TABLE_NOEXIST}},
                                 TZE_DBMS_ERROR);
  }
  for (size_t i = 0; i < asked.size(); ++i) {
    int col = int(i + 1);
    switch (asked[i]) {
      case TZ_STATS_MINIMUM: stats->minimum = st.real(col); break;
      case TZ_STATS_MEAN: stats->mean = st.real(col); break;
      case TZ_STATS_MAXIMUM: stats->maximum = st.real(col); break;
      case TZ_STATS_STDDEV: stats->stddev = st.real(col); break;
      default: {
        int64_t rows = st.int64(col);
        // The count is read in 64 bits and capped, not wrapped: 3000000000 rows are reported as
        // 2147483647.
        stats->row_count = rows > INT32_MAX ? INT32_MAX : int32_t(rows);
      }
    }
  }
  return 0;
}

// A value of the distinct read, kept to compare the next one with.
struct Value {
  int32_t integer = 0;
  double real = 0;
  std::u16string text;
  SQL_DATE_STRUCT date{};  // one of the three, by the column's kind
  SQL_TIME_STRUCT time{};
  SQL_TIMESTAMP_STRUCT stamp{};
};

struct Kind {
  int32_t type = 0;            // TZ_DISTINCT_TYPE
  SQLSMALLINT c_type = 0;      // the date kinds' C type
};

// The value type of a described column by its fetch C type; false when it has none.
bool distinct_kind(_DB_InstanceRecord* conn, SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits, Kind* out) {
  SQLSMALLINT c = 0;
  map_sql_to_c_type(conn, sql_type, &c);
  switch (c) {
    case SQL_C_CHAR: out->type = TZ_DISTINCT_STRING; return true;
    case SQL_C_WCHAR: out->type = TZ_DISTINCT_WSTRING; return true;
    case SQL_C_LONG: case SQL_C_SHORT: case SQL_C_FLOAT: case SQL_C_DOUBLE:
      // Decimal places, a described size above 10 or a REAL column make the values doubles. A size
      // of 12 without decimals is therefore read as a double, a size of 10 without decimals as an
      // integer.
      out->type = digits > 0 || size > 10 || sql_type == SQL_REAL ? TZ_DISTINCT_DOUBLE : TZ_DISTINCT_INTEGER;
      return true;
    case SQL_C_DATE: case SQL_C_TIME: case SQL_C_TIMESTAMP:
      out->type = TZ_DISTINCT_DATE;
      // Kept for dates only, since read_value and when_of need it to pick the right one of the
      // three structures.
      out->c_type = c;
      return true;
    default: return false;
  }
}

// Reads the current row's value; *null when it is NULL. 0 or the read's failure.
int read_value(db::Statement& st, const Kind& kind, Value* v, bool* null) {
  *null = st.is_null(1);
  // A NULL leaves *v untouched, so the caller must look at *null before using the value.
  if (*null) return 0;
  switch (kind.type) {
    case TZ_DISTINCT_INTEGER: v->integer = st.int32(1); return 0;
    case TZ_DISTINCT_DOUBLE: v->real = st.real(1); return 0;
    case TZ_DISTINCT_DATE: break;
    default: v->text = st.text(1); return 0;
  }
  // All three structures are cleared because v is reused from row to row and same_value compares
  // every date field. What an earlier row left in an unread structure would make equal dates look
  // different.
  v->date = SQL_DATE_STRUCT{};
  v->time = SQL_TIME_STRUCT{};
  v->stamp = SQL_TIMESTAMP_STRUCT{};
  SQLLEN ind = 0;
  int status = kind.c_type == SQL_C_DATE   ? db_cli_get_data(st.record(), 1, SQL_C_DATE, &v->date, sizeof v->date, &ind)
               : kind.c_type == SQL_C_TIME ? db_cli_get_data(st.record(), 1, SQL_C_TIME, &v->time, sizeof v->time, &ind)
                                           : db_cli_get_data(st.record(), 1, SQL_C_TIMESTAMP, &v->stamp,
                                                             sizeof v->stamp, &ind);
  // Only a negative status is a failure; a positive one is taken as success.
  return status < 0 ? status : 0;
}

// The ODBC structure of a date kind, as db_dbms_to_tze_date reads it.
const void* when_of(const Kind& kind, const Value& v) {
  return kind.c_type == SQL_C_DATE ? static_cast<const void*>(&v.date)
         : kind.c_type == SQL_C_TIME ? static_cast<const void*>(&v.time)
                                     : static_cast<const void*>(&v.stamp);
}

// Tells whether two neighbouring rows belong to one entry. Doubles are compared exactly, without a
// tolerance, and texts character by character. For dates the two structures not read are zero on
// both sides, so only the filled one can differ.
bool same_value(const Kind& kind, const Value& a, const Value& b) {
  switch (kind.type) {
    case TZ_DISTINCT_INTEGER: return a.integer == b.integer;
    case TZ_DISTINCT_DOUBLE: return a.real == b.real;
    case TZ_DISTINCT_DATE:
      return a.date.year == b.date.year && a.date.month == b.date.month && a.date.day == b.date.day &&
             a.time.hour == b.time.hour && a.time.minute == b.time.minute && a.time.second == b.time.second &&
             a.stamp.year == b.stamp.year && a.stamp.month == b.stamp.month && a.stamp.day == b.stamp.day &&
             a.stamp.hour == b.stamp.hour && a.stamp.minute == b.stamp.minute &&
             a.stamp.second == b.stamp.second && a.stamp.fraction == b.stamp.fraction;
    default: return a.text == b.text;
  }
}

// Appends a new entry of count 1. 0 or -12.
int add_entry(_TZ_DistinctList* list, const Kind& kind, const Value& v) {
  // True at counts 0, 50, 100 and so on, which is when the block is full; the first call allocates
  // 50 entries from a null pointer. It holds only while entries are added one at a time and never
  // removed.
  if (list->count % kEntryBlock == 0) {
    size_t n = size_t(list->count) + kEntryBlock;
    void* grown = std::realloc(list->entries, n * sizeof(_TZ_DistinctEntry));
    // The old block is still held by the list at this point, so db_free_distinct_list can release
    // it.
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    list->entries = static_cast<_TZ_DistinctEntry*>(grown);
  }
  _TZ_DistinctEntry e{};
  e.count = 1;
  switch (kind.type) {
    case TZ_DISTINCT_INTEGER: e.value.integer = v.integer; break;
    case TZ_DISTINCT_DOUBLE: e.value.real = v.real; break;
    case TZ_DISTINCT_DATE: {
      struct tm t{};
      db_dbms_to_tze_date(when_of(kind, v), &t, kind.c_type);
      e.value.date = TZ_DATE{t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year,
                             t.tm_wday, t.tm_yday, t.tm_isdst};
      break;
    }
    default: {
      // The entry gets its own copy, because v is overwritten by later rows. db_free_distinct_list
      // frees it.
      auto* text = static_cast<char16_t*>(std::malloc((v.text.size() + 1) * sizeof(char16_t)));
      if (text == nullptr) return TZE_OUT_OF_SVMEM;
      std::memcpy(text, v.text.c_str(), (v.text.size() + 1) * sizeof(char16_t));
      e.value.text = text;
    }
  }
  // The count moves only when the entry is complete. If the text could not be allocated, the
  // freeing loop never sees the half-made entry.
  list->entries[list->count++] = e;
  return 0;
}

int distinct_values(_DB_InstanceRecord* conn, const std::u16string& column, const Selection& sel,
                    int32_t limit, int32_t* column_size, _TZ_ColumnStats* stats) {
  db::Statement st(conn);
  // The order is essential: each value is compared only with the one before it, so equal values
  // have to arrive next to each other.
  st.prepare(statement(column, sel) + u" ORDER BY 1");
  if (int status = bind_selection(st, sel)) return status;
  SQLSMALLINT type = 0, digits = 0;
  SQLULEN size = 0;
  int status = describe_result_column(conn, st, 1, &type, &size, &digits);
  if (status != 0) {
    status = prepare_failure(st, status);
    // The shared mapping speaks of a statistics column; here the same failure means that the
    // column's type has no distinct values.
    return status == TZE_INVALID_STATS_COLUMN ? TZE_INVALID_DISTINCT_TYPE : status;
  }
  Kind kind;
  if (!distinct_kind(conn, type, size, digits, &kind)) return TZE_INVALID_DISTINCT_TYPE;
  if (column_size != nullptr) *column_size = int32_t(size);
  auto* list = static_cast<_TZ_DistinctList*>(std::calloc(1, sizeof(_TZ_DistinctList)));
  if (list == nullptr) return TZE_OUT_OF_SVMEM;
  list->type = kind.type;
  // Handed over to stats before any row is read, so that on a later failure the caller can release
  // whatever was gathered.
  stats->distinct = list;

  auto failure = [&](int code) {
    return map_statement_failure(st, code,
                                 {{{"S0022", "S1000", "22005"}, TZE_INVALID_DISTINCT_TYPE},
                                  {{"37000"}, TZE_INVALID_SQL}},
                                 TZE_DBMS_ERROR);
  };
  if ((status = st.execute()) != 0) return failure(status);
  Value last, v;
  // Each row either raises the count of the newest entry or opens a new one. NULL rows are
  // skipped, so the entry counts can add up to less than row_count.
  while ((status = st.fetch()) == 0) {
    bool null = false;
    if ((status = read_value(st, kind, &v, &null)) != 0) {
      db_cli_set_xerr(conn, st.record());
      return failure(status);
    }
    if (null) continue;  // nulls are no values
    if (list->count > 0 && same_value(kind, v, last)) {
      ++list->entries[list->count - 1].count;
      continue;
    }
    // Tested only when a new value would need an entry, so repeats of the last permitted value are
    // still counted. With a limit of 3, the values 1, 1, 2, 3, 3, 4 give counts 2, 1, 2 and stop
    // at the 4. A limit of 0 or less means no limit.
    if (limit > 0 && list->count >= limit) return TZE_MAX_DISTINCT_REACHED;
    if ((status = add_entry(list, kind, v)) != 0) return status;
    // last now holds the value just entered, and v gets the older one as scratch space for the
    // next read. A repeated value skips this, since last already equals it.
    std::swap(last, v);
  }
  return status == TZE_FINISHED ? 0 : failure(status);
}

}  // namespace

extern "C" {

int DB_table_calculate_stats(_DB_InstanceRecord* conn, const char16_t* column, int32_t mask,
                             const _TZ_Construct* tables, int32_t distinct_limit, int32_t* column_size,
                             _TZ_ColumnStats* stats) {
  return DB_table_calculate_stats_by_logfile(conn, column, mask, tables, nullptr, nullptr, distinct_limit,
                                             column_size, stats);
}

// Runs at most two statements over one selection, the aggregates first and then the distinct read.
// What the first one stored therefore stays in stats even when the second fails.
int DB_table_calculate_stats_by_logfile(_DB_InstanceRecord* conn, const char16_t* column, int32_t mask,
                                        const _TZ_Construct* tables, const _SV_StateSelectInfo* state_select,
                                        const _TZ_LogInfo* log, int32_t distinct_limit, int32_t* column_size,
                                        _TZ_ColumnStats* stats) {
  if (conn == nullptr || stats == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  // Cleared without freeing anything, so a distinct list from an earlier call has to go through
  // db_free_distinct_list before stats is used again.
  std::memset(stats, 0, sizeof *stats);
  if (column_size != nullptr) *column_size = 0;

  const int32_t aggregate_bits = TZ_STATS_MINIMUM | TZ_STATS_MEAN | TZ_STATS_MAXIMUM | TZ_STATS_STDDEV;
  bool named = column != nullptr && column[0] != 0;
  // The four aggregates need a column. A plain row count does not, since it reads count(*).
  if (!named && (mask & aggregate_bits) != 0) return TZE_ATTR_NOEXIST;
  std::u16string column_text, bare;
  if (named) {
    if (int status = column_sql(conn, column, &column_text, &bare)) return status;
  }
  Selection sel;
  // Versioned tables are read through their state-select clauses.
  if (int status = selection_sql(conn, tables, log, u"", &sel, state_select)) return status;
  // The refusal is remembered, not returned at once, because a row count on its own is still
  // allowed for the spatial column. Other lookup failures end the call here.
  int spatial = named ? refuse_spatial_column(conn, tables, bare) : 0;
  if (spatial != 0 && spatial != TZE_INVALID_STATS_COLUMN) return spatial;

  if ((mask & (aggregate_bits | TZ_STATS_COUNT)) != 0) {
    if ((mask & aggregate_bits) != 0 && spatial != 0) return spatial;
    if (int status = aggregates(conn, column_text, mask, sel, stats)) return status;
  }
  if ((mask & TZ_STATS_DISTINCT) == 0) return 0;
  // Distinct values need a column; a row count asked with them is there already.
  if (!named) return TZE_ATTR_NOEXIST;
  // The same refusal as for the aggregates, but under the code that belongs to distinct values.
  if (spatial != 0) return TZE_INVALID_DISTINCT_TYPE;
  int status = distinct_values(conn, column_text, sel, distinct_limit, column_size, stats);
  // Reaching the limit returns its code and still keeps the list, which holds the values up to the
  // limit; the caller frees it. After any other failure the list is released here.
  if (status != 0 && status != TZE_MAX_DISTINCT_REACHED) db_free_distinct_list(stats);
  return status;
}

// Only the two string types own a text per entry, so the list's type decides whether the entries
// are walked. The pointer is reset afterwards, which makes a second call harmless.
void db_free_distinct_list(_TZ_ColumnStats* stats) {
  if (stats == nullptr || stats->distinct == nullptr) return;
  _TZ_DistinctList* list = stats->distinct;
  if (list->type == TZ_DISTINCT_STRING || list->type == TZ_DISTINCT_WSTRING) {
    for (int32_t i = 0; i < list->count; ++i) std::free(list->entries[i].value.text);
  }
  std::free(list->entries);
  std::free(list);
  stats->distinct = nullptr;
}

int DB_layer_null_spatial_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer,
                                 const _TZ_Registration* reg, const char16_t* where) {
  if (conn == nullptr || layer == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  std::u16string condition;
  if (int status = db_sql_client_condition(where, &condition)) return status;
  char16_t table[DB_SQL_NAME_LEN], column[DB_SQL_NAME_LEN];
  if (int status = db_sql_table_name(conn, layer->database_name, layer->owner, layer->table_name, table,
                                     DB_SQL_NAME_LEN)) {
    return status;
  }
  if (int status = db_sql_identifier(conn, layer->spatial_column, 1, column, DB_SQL_NAME_LEN)) return status;
  // Built once and used for both tables, so the same condition restricts the base table and the
  // adds table. An empty condition changes every row.
  std::u16string set = u" SET " + std::u16string(column) + u" = NULL";
  if (!condition.empty()) set += u" WHERE " + condition;

  // No row to change is no failure; a failure of one table does not keep the other from being emptied.
  auto run = [&](const std::u16string& target) {
    int status = db_execute_ddlsql(conn, (u"UPDATE " + target + set).c_str(), 1, DB_DDL_NO_COMMIT);
    // Turned into 0 so that an empty table, or a condition that matches nothing, does not count as
    // the first failure below.
    if (status == TZE_NO_DATA) return 0;
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "DB_layer_null_spatial_column() Error executing SQL (%d).\n", status);
    }
    return status;
  };
  // Held back rather than returned, since the adds table still has its turn.
  int first = run(table);
  if ((reg->object_flags & TZ_REG_MULTIVERSION) != 0) {
    // Copied before the second update, which may replace the connection's error details with its
    // own.
    _DB_ExtendedError kept = conn->xerr;
    char16_t adds[DB_SQL_NAME_LEN];
    int status = db_make_adds_table_name(conn, reg->registration_id, reg->database_name, reg->owner, adds);
    if (status == 0) status = run(adds);
    if (first != 0) {
      conn->xerr = kept;  // the client sees the first failure
    } else {
      // The base table succeeded, so the result of the adds table, including a failure to form its
      // name, becomes the result of the call.
      first = status;
    }
  }
  return first;
}

}  // extern "C"
