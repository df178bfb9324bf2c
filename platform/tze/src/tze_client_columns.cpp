// tze_client_columns.cpp: the client side of the column, index and DBMS-information requests (see
// tze_client_columns.h). Requests 167, 180 and 203 send their lists even after a failure, so they are read
// whatever the code; 91, 207 and 208 answer as the others do.
#include <cstdlib>
#include <cstring>

#include "tze/tze_channel.h"
#include "tze/tze_client_columns.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

// Reads the answer, a count and that many names. The list is handed over even when the answer is a
// failure code, so a caller must free *names whatever is returned; on a local failure it stays
// null with a count of 0.
int tz_client_read_name_list(TZ_CONNECTION* conn, int code, int32_t* count, char*** names) {
  if (conn == nullptr || count == nullptr || names == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *names = nullptr;
  int rc = tz_client_send(conn, code, nullptr, nullptr);
  int32_t answer = 0, n = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  if (rc == 0) rc = tz_client_read_long(conn, &n);
  if (rc != 0) return rc;
  // The count is checked before it sizes an allocation. One out of range means the reply cannot be
  // followed any further, so the connection is given up.
  if (n < 0 || n > kTzMaxListItems) {
    conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  char** list = n > 0 ? static_cast<char**>(std::calloc(size_t(n), sizeof(char*))) : nullptr;
  // Running out of memory does not end the call here: the n names are still to come and must be
  // read off the link, or the next request would take them for its own reply.
  int failed = n > 0 && list == nullptr ? TZE_OUT_OF_CLMEM : 0;
  for (int32_t i = 0; i < n; ++i) {
    char16_t w[64];
    int r = CH_read_string(conn->channel, w, 64);
    // Only a network failure leaves the loop at once, since nothing more can be read. The list may
    // be null or partly filled here, and TZ_dbms_free_names accepts both.
    if (r == TZE_NET_FAILURE) {
      conn->broken = 1;
      TZ_dbms_free_names(n, list);
      return r;
    }
    // The first failure is kept and later ones do not replace it, while the loop reads on to the
    // end.
    if (r != 0 && failed == 0) failed = r;
    if (list != nullptr && r == 0 && TZS_wstr_to_utf8_alloc(w, 0, &list[i]) != 0 && failed == 0)
      failed = TZE_OUT_OF_CLMEM;
  }
  // All or nothing: if a single name could not be read or converted, the whole list is dropped.
  if (failed != 0) {
    TZ_dbms_free_names(n, list);
    return failed;
  }
  *count = n;
  *names = list;
  return answer;
}

extern "C" {

// The table name and the column definition form one request; both pointers are tested before
// anything is sent.
int TZ_table_add_column(TZ_CONNECTION* conn, const char* table, const _DB_ColumnDefinition* column) {
  if (table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 88, {[&](TZ_CHANNEL* ch) {
                             int rc = tz_write_name(ch, table);
                             return rc != 0 ? rc : CH_write_column_def(ch, column);
                           },
                           nullptr});
}

int TZ_table_drop_column(TZ_CONNECTION* conn, const char* table, const char* column) {
  if (table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 89, {[&](TZ_CHANNEL* ch) {
                             int rc = tz_write_name(ch, table);
                             return rc != 0 ? rc : tz_write_name(ch, column);
                           },
                           nullptr});
}

int TZ_table_create_indexes(TZ_CONNECTION* conn, const char* table, int16_t count, const TZ_INDEX_DEF* defs,
                            const char* keyword) {
  // A null defs is accepted when count is 0, but the table is always needed.
  if (table == nullptr || (count > 0 && defs == nullptr)) return TZE_INVALID_POINTER;
  return tz_call(conn, 90, {[&](TZ_CHANNEL* ch) {
                             int rc = tz_write_name(ch, table);
                             if (rc == 0) rc = CH_write_short(ch, count);
                             if (rc == 0) rc = CH_write_index_def(ch, count, defs);
                             // A missing keyword is sent as an empty name, so the request has the
                             // same four parts either way.
                             return rc != 0 ? rc : tz_write_name(ch, keyword != nullptr ? keyword : "");
                           },
                           nullptr});
}

int TZ_table_describe_indexes(TZ_CONNECTION* conn, const char* table, int16_t* count, TZ_INDEX_DEF** defs) {
  if (table == nullptr || count == nullptr || defs == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *defs = nullptr;
  return tz_call(conn, 91, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); },
                           [&](TZ_CHANNEL* ch) {
                             int rc = CH_read_index_def(ch, count, defs);
                             // The codec's own out-of-memory code is turned into the one client
                             // callers expect.
                             return rc == TZE_NO_MEMORY ? int(TZE_OUT_OF_CLMEM) : rc;
                           }});
}

int TZ_table_get_column_list(TZ_CONNECTION* conn, const char* table, _TZ_RegisteredColumn** list, int16_t* count) {
  if (table == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  return tz_call(conn, 230, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); },
                          [&](TZ_CHANNEL* ch) {
                            int16_t n = 0;
                            int rc = CH_read_short(ch, &n);
                            if (rc != 0) return rc;
                            // A negative count cannot belong to a valid reply, so it is reported
                            // as a network failure before the list is read. The cast keeps the
                            // lambda's return type int in each return.
                            if (n < 0) return int(TZE_NET_FAILURE);
                            rc = CH_read_registered_column_list(ch, n, list);
                            // Set only once the list has been read, so after a failed read the
                            // caller still sees the 0 set above.
                            if (rc == 0) *count = n;
                            return rc == TZE_NO_MEMORY ? int(TZE_OUT_OF_CLMEM) : rc;
                          }});
}

int TZ_table_alter_column(TZ_CONNECTION* conn, const char* table, const _TZ_RegisteredColumn* column) {
  if (table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 229, {[&](TZ_CHANNEL* ch) {
                            int rc = tz_write_name(ch, table);
                            return rc != 0 ? rc : CH_write_registered_column(ch, column);
                          },
                          nullptr});
}

// Frees the list as one block; nothing inside the entries is released separately.
void TZ_registered_column_free_list(_TZ_RegisteredColumn* list) { std::free(list); }

// Has no arguments to send, only two numbers to read. If the second read fails, dbms_id has
// already been changed, so neither value should be used after an error.
int TZ_connection_get_dbms_info(TZ_CONNECTION* conn, int32_t* dbms_id, int32_t* properties) {
  if (dbms_id == nullptr || properties == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 125, {nullptr, [&](TZ_CHANNEL* ch) {
                            int rc = CH_read_long(ch, dbms_id);
                            return rc != 0 ? rc : CH_read_long(ch, properties);
                          }});
}

int TZ_dbms_get_function(TZ_CONNECTION* conn, int32_t* count, char*** names) {
  return tz_client_read_name_list(conn, 167, count, names);
}

int TZ_dbms_get_reserved_keyword_info(TZ_CONNECTION* conn, int32_t* count, char*** words) {
  return tz_client_read_name_list(conn, 203, count, words);
}

// count must be the one returned with the list. Null entries are fine, as free ignores them, which
// lets a partly filled list be released here too.
void TZ_dbms_free_names(int32_t count, char** names) {
  if (names == nullptr) return;
  for (int32_t i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

// The caller's separators buffer must hold at least 8 bytes, the size given to the conversion
// below.
int TZ_dbms_get_qualify_rules(TZ_CONNECTION* conn, int32_t* mask, char* separators) {
  if (conn == nullptr || mask == nullptr || separators == nullptr) return TZE_INVALID_POINTER;
  // Emptied first, so a failure before the conversion leaves a valid empty string.
  separators[0] = 0;
  int rc = tz_client_send(conn, 180, nullptr, nullptr);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  if (rc == 0) rc = tz_client_read_long(conn, mask);
  char16_t w[4] = {0};
  // Only a network failure marks the connection broken; any other read error is just returned, and
  // the conversion is skipped.
  if (rc == 0 && (rc = CH_read_string(conn->channel, w, 4)) == TZE_NET_FAILURE) conn->broken = 1;
  if (rc == 0) rc = TZS_wstr_to_utf8(separators, 8, w);
  // A local failure comes first. With rc 0 the session's answer is returned, so mask and
  // separators may be filled even when the result is an error code.
  return rc != 0 ? rc : answer;
}

// Sends table, column and option in that order; each write is skipped once an earlier one has
// failed.
int TZ_convert_binary_layer(TZ_CONNECTION* conn, const char* table, const char* column, int32_t option) {
  if (table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 207, {[&](TZ_CHANNEL* ch) {
                              int rc = tz_write_name(ch, table);
                              if (rc == 0) rc = tz_write_name(ch, column);
                              return rc != 0 ? rc : CH_write_long(ch, option);
                            },
                            nullptr});
}

// The whole-table form: the same request without the column name, under its own code.
int TZ_convert_binary_table(TZ_CONNECTION* conn, const char* table, int32_t option) {
  if (table == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 208, {[&](TZ_CHANNEL* ch) {
                              int rc = tz_write_name(ch, table);
                              return rc != 0 ? rc : CH_write_long(ch, option);
                            },
                            nullptr});
}
}
