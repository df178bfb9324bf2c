// tze_client_tables.cpp: the client side of the table, database and index requests (see
// tze_client_tables.h), each one TZ_request with its arguments and reply.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "tze/tze_channel.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// Sends the table, database and index requests, writing the arguments in the order the session
// expects and stopping at the first write that fails; runs of plain names go through one small
// helper. Most calls hand a writing and a reading lambda to tz_call, while the column statistics
// are sent and read by hand because their data can follow a non-zero answer. Lists in replies are
// built in a local block and given to the caller only when complete, so a failure leaves a null
// list and a count of 0. The caller frees what it receives.
int write_names(TZ_CHANNEL* ch, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (int rc = tz_write_name(ch, n)) return rc;
  return 0;
}

}  // namespace

// Reads a count and then that many texts into a new array of new UTF-8 strings, to be released
// with TZ_free_names. An entry can be null, because tz_read_text gives null for a null value on
// the channel.
int tz_read_name_list(TZ_CHANNEL* ch, int32_t* count, char*** names) {
  *count = 0;
  *names = nullptr;
  int32_t n = 0;
  int rc = tz_read_list_count(ch, &n);
  if (rc != 0) return rc;
  // An empty list allocates nothing: the caller gets success, a null array and a count of 0.
  if (n == 0) return 0;
  char** list = static_cast<char**>(std::calloc(size_t(n), sizeof(char*)));
  if (list == nullptr) return TZE_OUT_OF_CLMEM;
  for (int32_t i = 0; i < n; ++i) {
    if ((rc = tz_read_text(ch, &list[i])) != 0) {
      // Passing i releases just the entries already read, plus the array: a failure at i = 3 frees
      // names 0, 1 and 2.
      TZ_free_names(i, list);
      return rc;
    }
  }
  *count = n;
  *names = list;
  return 0;
}

namespace {

// Serves both index requests, which differ in how the column list travels: code 31 sends it as a
// bounded name, the other code as a dynamic string. A new code passed here would take the dynamic
// form.
int create_index(TZ_CONNECTION* conn, int code, const char* table, const char* columns, int32_t unique,
                 int32_t ascending, const char* index, const char* keyword) {
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) {
                   int rc = tz_write_name(ch, table);
                   if (rc == 0)
                     rc = code == 31 ? tz_write_name(ch, columns)
                                     : CH_write_dynamic_string(ch, tz_u16(columns).c_str());
                   if (rc == 0) rc = CH_write_long(ch, unique);
                   if (rc == 0) rc = CH_write_long(ch, ascending);
                   // The index name and then the keyword close the request; a null for either is
                   // sent as an empty name.
                   return rc != 0 ? rc : write_names(ch, {index, keyword});
                 },
                                  nullptr});
}

}  // namespace

extern "C" {

void TZ_free_names(int32_t count, char** names) {
  if (names == nullptr) return;
  // Null entries are fine, since free ignores them. The count must be the one returned with the
  // array.
  for (int32_t i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

int TZ_table_calculate_stats(TZ_CONNECTION* conn, const char* column, int32_t mask, const _TZ_Construct* tables,
                             int32_t max_distinct, TZ_COLUMN_STATS* stats) {
  // The connection is checked here because this call does not pass through tz_call, which
  // otherwise does it, and conn->channel is used directly below.
  if (conn == nullptr || tables == nullptr || stats == nullptr) return TZE_INVALID_POINTER;
  *stats = TZ_COLUMN_STATS{};
  // A request that the session refuses leaves -1 here, which cannot be mistaken for a column with
  // 0 distinct values.
  stats->distinct_count = -1;
  TzCall call{[&](TZ_CHANNEL* ch) {
              int rc = CH_write_dynamic_string(ch, tz_u16(column).c_str());
              if (rc == 0) rc = CH_write_long(ch, mask);
              if (rc == 0) rc = CH_write_construct(ch, tables);
              return rc != 0 ? rc : CH_write_long(ch, max_distinct);
            },
            nullptr};
  // Only the writing half is used. The answer has to be looked at before deciding whether
  // statistics follow, so the reply is read step by step below.
  int rc = tz_client_send(conn, 14, tz_call_write, &call);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  // A non-zero rc means that the exchange itself failed and there is no answer to judge; the
  // session's own refusal arrives in answer instead.
  if (rc != 0) return rc;
  // The statistics follow 0 and also -1003 (the distinct values reached their limit).
  if (answer != 0 && answer != TZE_MAX_DISTINCT_REACHED) return answer;
  // The reader gets the same mask that was sent, so both ends have to agree on it for the reply to
  // be read correctly.
  rc = tz_read_column_stats(conn->channel, mask, stats);
  if (rc != 0) {
    // After a failed read the position in the reply is unknown, and a later request could take
    // leftover bytes for its answer. The connection is therefore marked broken and the partly
    // filled statistics are released.
    conn->broken = 1;
    TZ_column_stats_free(stats);
    return TZE_NET_FAILURE;
  }
  // Returns 0 or TZE_MAX_DISTINCT_REACHED, and the statistics are filled in both cases, so a
  // caller must not treat every non-zero result as having no data.
  return answer;
}

// The array parameter is really a pointer, so the 6 is not enforced by the compiler: the caller
// must provide room for six doubles.
int TZ_layer_calculate_envelope(TZ_CONNECTION* conn, const char* table, const char* column,
                                int32_t use_spatial_index, const _TZ_Construct* tables, double env[6]) {
  if (tables == nullptr || env == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 35, {[&](TZ_CHANNEL* ch) {
                   int rc = write_names(ch, {table, column});
                   if (rc == 0) rc = CH_write_long(ch, use_spatial_index);
                   return rc != 0 ? rc : CH_write_construct(ch, tables);
                 },
                            [&](TZ_CHANNEL* ch) { return CH_read_lfloat_array(ch, env, 6); }});
}

int TZ_table_create(TZ_CONNECTION* conn, const char* table, int16_t count, const _DB_ColumnDefinition* defs,
                    const char* keyword) {
  // A count of 0 may come with null definitions, because the loop below then never touches them.
  if (count > 0 && defs == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 24, {[&](TZ_CHANNEL* ch) {
                   int rc = tz_write_name(ch, table);
                   if (rc == 0) rc = CH_write_short(ch, count);
                   // The definitions follow their count directly, which is how many the session
                   // has to expect before the keyword.
                   for (int i = 0; rc == 0 && i < count; ++i) rc = CH_write_column_def(ch, &defs[i]);
                   return rc != 0 ? rc : tz_write_name(ch, keyword);
                 },
                            nullptr});
}

int TZ_table_delete(TZ_CONNECTION* conn, const char* table, int32_t drop) {
  return tz_call(conn, 25, {[&](TZ_CHANNEL* ch) {
                   int rc = tz_write_name(ch, table);
                   return rc != 0 ? rc : CH_write_long(ch, drop);
                 },
                            nullptr});
}

int TZ_table_describe(TZ_CONNECTION* conn, const char* table, int32_t* count, _DB_ColumnDefinition** defs) {
  if (count == nullptr || defs == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *defs = nullptr;
  return tz_call(conn, 26, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); },
                            [&](TZ_CHANNEL* ch) {
                              int32_t n = 0;
                              int rc = tz_read_list_count(ch, &n);
                              if (rc != 0) return rc;
                              if (n == 0) return 0;
                              // The sizeof is not evaluated, so using **defs is fine although
                              // *defs is null at this point.
                              auto* list = static_cast<_DB_ColumnDefinition*>(std::calloc(size_t(n), sizeof **defs));
                              // The cast keeps the returns of this lambda at one type, int, as its
                              // return type is deduced from them.
                              if (list == nullptr) return int(TZE_OUT_OF_CLMEM);
                              for (int32_t i = 0; rc == 0 && i < n; ++i) rc = CH_read_column_def(ch, &list[i]);
                              if (rc != 0) {
                                // The definitions read so far are dropped as one block; the
                                // caller's pointer was never set to it.
                                std::free(list);
                                return rc;
                              }
                              *count = n;
                              *defs = list;
                              return 0;
                            }});
}

int TZ_table_list(TZ_CONNECTION* conn, int32_t mask, int32_t* count, char*** names) {
  if (count == nullptr || names == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *names = nullptr;
  return tz_call(conn, 27, {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, mask); },
                            [&](TZ_CHANNEL* ch) { return tz_read_name_list(ch, count, names); }});
}

int TZ_database_list(TZ_CONNECTION* conn, int32_t* count, char*** names) {
  if (count == nullptr || names == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *names = nullptr;
  // This request has no arguments, hence the empty writing function; the reply is the same kind of
  // name list as for TZ_table_list.
  return tz_call(conn, 28, {nullptr, [&](TZ_CHANNEL* ch) { return tz_read_name_list(ch, count, names); }});
}

int TZ_database_use(TZ_CONNECTION* conn, const char* database) {
  return tz_call(conn, 29, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, database); }, nullptr});
}

int TZ_table_get_permissions(TZ_CONNECTION* conn, const char* table, int32_t* mask) {
  if (mask == nullptr) return TZE_INVALID_POINTER;
  *mask = 0;
  return tz_call(conn, 30, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); },
                            [&](TZ_CHANNEL* ch) { return CH_read_long(ch, mask); }});
}

int TZ_table_create_index(TZ_CONNECTION* conn, const char* table, const char* columns, int32_t unique,
                          int32_t ascending, const char* index, const char* keyword) {
  return create_index(conn, 31, table, columns, unique, ascending, index, keyword);
}

int TZ_table_create_long_index(TZ_CONNECTION* conn, const char* table, const char* columns, int32_t unique,
                               int32_t ascending, const char* index, const char* keyword) {
  return create_index(conn, 217, table, columns, unique, ascending, index, keyword);
}

int TZ_table_delete_index(TZ_CONNECTION* conn, const char* table, const char* index) {
  return tz_call(conn, 32, {[&](TZ_CHANNEL* ch) { return write_names(ch, {table, index}); }, nullptr});
}

int TZ_table_grant_access(TZ_CONNECTION* conn, const char* table, int32_t mask, int16_t grant_option,
                          const char* user) {
  return tz_call(conn, 85, {[&](TZ_CHANNEL* ch) {
                   int rc = tz_write_name(ch, table);
                   if (rc == 0) rc = CH_write_long(ch, mask);
                   // The grant option travels as 16 bits between the 32-bit mask and the user. The
                   // revoke request has no such field, so the two layouts are not interchangeable.
                   if (rc == 0) rc = CH_write_short(ch, grant_option);
                   return rc != 0 ? rc : tz_write_name(ch, user);
                 },
                            nullptr});
}

int TZ_table_revoke_access(TZ_CONNECTION* conn, const char* table, int32_t mask, const char* user) {
  return tz_call(conn, 86, {[&](TZ_CHANNEL* ch) {
                   int rc = tz_write_name(ch, table);
                   if (rc == 0) rc = CH_write_long(ch, mask);
                   return rc != 0 ? rc : tz_write_name(ch, user);
                 },
                            nullptr});
}

int TZ_table_rename(TZ_CONNECTION* conn, const char* old_name, const char* new_name) {
  // The old name goes first; swapping the two would ask for the opposite rename.
  return tz_call(conn, 87, {[&](TZ_CHANNEL* ch) { return write_names(ch, {old_name, new_name}); }, nullptr});
}

int TZ_table_create_view(TZ_CONNECTION* conn, const char* view, int16_t view_count, const char* const* view_columns,
                         int16_t source_count, const char* const* source_columns, const _TZ_Construct* tables) {
  // The view's columns may be null whatever their count, but source columns are required as soon
  // as their count is above 0. Negative counts get the same code as a null pointer.
  if (tables == nullptr || view_count < 0 || source_count < 0 || (source_count > 0 && source_columns == nullptr))
    return TZE_INVALID_POINTER;
  return tz_call(conn, 92, {[&](TZ_CHANNEL* ch) {
                   int rc = tz_write_name(ch, view);
                   // Both counts go ahead of both lists, so the view count is already sent when a
                   // null name cuts its list short.
                   if (rc == 0) rc = CH_write_short(ch, view_count);
                   if (rc == 0) rc = CH_write_short(ch, source_count);
                   // A null name ends the view's names: the session reads no more of them.
                   for (int16_t i = 0; rc == 0 && i < view_count; ++i) {
                     // A null array acts like an array whose first name is null: with view_count
                     // 3, the count 3 is sent, then a single null and no further view names. With
                     // view_count 0 not even that null is written.
                     const char* name = view_columns != nullptr ? view_columns[i] : nullptr;
                     // The null has to be written explicitly, because tz_u16 would turn it into an
                     // empty text, which is a different value on the channel.
                     rc = name != nullptr ? CH_write_dynamic_string(ch, tz_u16(name).c_str())
                                          : CH_write_dynamic_string(ch, nullptr);
                     // Stops after the null is sent: for four names of which the third is null,
                     // two names and the null go out and the fourth is skipped.
                     if (name == nullptr) break;
                   }
                   for (int16_t i = 0; rc == 0 && i < source_count; ++i)
                     rc = CH_write_dynamic_string(ch, tz_u16(source_columns[i]).c_str());
                   return rc != 0 ? rc : CH_write_construct(ch, tables);
                 },
                            nullptr});
}

int TZ_table_create_imv_view(TZ_CONNECTION* conn, const char* table, const char* view) {
  return tz_call(conn, 181, {[&](TZ_CHANNEL* ch) { return write_names(ch, {table, view}); }, nullptr});
}

// Identified by the table alone, while the matching create request sends the table and then the
// view.
int TZ_table_delete_imv_view(TZ_CONNECTION* conn, const char* table) {
  return tz_call(conn, 182, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); }, nullptr});
}
}
