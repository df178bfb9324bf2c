// tze_client_registration.cpp: the client side of the registration, registered-column and DBMS-information
// requests (see tze_client_registration.h).
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "tze/tze_channel.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze_client_internal.h"

namespace {

// Most entries a reply may announce before the client allocates for them.
constexpr int32_t kMaxListItems = 1 << 20;
constexpr int kStateId64Release = 89100;

// A request whose arguments and reply are lambdas, sent through TZ_request.
struct Call {
  std::function<int(TZ_CHANNEL*)> write, read;
};
int call(TZ_CONNECTION* conn, int code, Call c) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  auto write = [](TZ_CHANNEL* ch, void* ctx) {
    auto* k = static_cast<Call*>(ctx);
    return k->write ? k->write(ch) : 0;
  };
  auto read = [](TZ_CHANNEL* ch, void* ctx) {
    auto* k = static_cast<Call*>(ctx);
    return k->read ? k->read(ch) : 0;
  };
  return TZ_request(conn, code, write, read, &c);
}

// A caller's UTF-8 table name as the bounded string the requests carry; -65 for text that is not UTF-8.
int write_name(TZ_CHANNEL* ch, const char* name) {
  char16_t* w = nullptr;
  if (name == nullptr || TZS_utf8_to_wstr_alloc(name, 0, &w) != 0 || w == nullptr) return TZE_INVALID_POINTER;
  int rc = CH_write_string(ch, w);
  std::free(w);
  return rc;
}

// A registration list: count, then the records.
int read_registrations(TZ_CHANNEL* ch, _TZ_Registration** list, int32_t* count) {
  int32_t n = 0;
  int rc = CH_read_long(ch, &n);
  if (rc != 0) return rc;
  if (n < 0 || n > kMaxListItems) return TZE_NET_FAILURE;
  rc = CH_read_registration_list(ch, n, list);
  if (rc == 0) *count = n;
  return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
}

// Replies of requests 167 and 203: the code written directly, the count and the names, even after a failure.
int read_names(TZ_CONNECTION* conn, int code, int32_t* count, char*** names) {
  if (conn == nullptr || count == nullptr || names == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *names = nullptr;
  int rc = tz_client_send(conn, code, nullptr, nullptr);
  int32_t answer = 0, n = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  if (rc == 0) rc = tz_client_read_long(conn, &n);
  if (rc != 0) return rc;
  if (n < 0 || n > kMaxListItems) {
    conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  char** list = n > 0 ? static_cast<char**>(std::calloc(size_t(n), sizeof(char*))) : nullptr;
  int failed = n > 0 && list == nullptr ? TZE_OUT_OF_CLMEM : 0;
  for (int32_t i = 0; i < n; ++i) {
    char16_t w[64];
    int r = CH_read_string(conn->channel, w, 64);
    if (r == TZE_NET_FAILURE) {
      conn->broken = 1;
      TZ_dbms_free_names(n, list);
      return r;
    }
    if (r != 0 && failed == 0) failed = r;
    if (list != nullptr && r == 0 && TZS_wstr_to_utf8_alloc(w, 0, &list[i]) != 0 && failed == 0)
      failed = TZE_OUT_OF_CLMEM;
  }
  if (failed != 0) {
    TZ_dbms_free_names(n, list);
    return failed;
  }
  *count = n;
  *names = list;
  return answer;
}

}  // namespace

extern "C" {

int TZ_registration_create(TZ_CONNECTION* conn, const _TZ_Registration* reg) {
  if (reg == nullptr) return TZE_INVALID_POINTER;
  return call(conn, 77, {[&](TZ_CHANNEL* ch) { return CH_write_registration(ch, reg); }, nullptr});
}

int TZ_registration_alter(TZ_CONNECTION* conn, const _TZ_Registration* reg) {
  if (reg == nullptr) return TZE_INVALID_POINTER;
  return call(conn, 76, {[&](TZ_CHANNEL* ch) { return CH_write_registration(ch, reg); }, nullptr});
}

int TZ_registration_delete(TZ_CONNECTION* conn, const char* table) {
  if (table == nullptr) return TZE_INVALID_POINTER;
  return call(conn, 78, {[&](TZ_CHANNEL* ch) { return write_name(ch, table); }, nullptr});
}

int TZ_registration_get_by_id(TZ_CONNECTION* conn, int32_t registration_id, _TZ_Registration* reg) {
  if (reg == nullptr) return TZE_INVALID_POINTER;
  std::memset(reg, 0, sizeof *reg);
  return call(conn, 79, {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, registration_id); },
                         [&](TZ_CHANNEL* ch) { return CH_read_registration(ch, reg); }});
}

int TZ_registration_get_by_name(TZ_CONNECTION* conn, const char* table, _TZ_Registration* reg) {
  if (table == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  std::memset(reg, 0, sizeof *reg);
  return call(conn, 80, {[&](TZ_CHANNEL* ch) { return write_name(ch, table); },
                         [&](TZ_CHANNEL* ch) { return CH_read_registration(ch, reg); }});
}

int TZ_registration_get_list(TZ_CONNECTION* conn, _TZ_Registration** list, int32_t* count) {
  if (list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  return call(conn, 82, {nullptr, [&](TZ_CHANNEL* ch) { return read_registrations(ch, list, count); }});
}

int TZ_registration_get_difference_list(TZ_CONNECTION* conn, int64_t first_state, int64_t second_state,
                                        _TZ_Registration** list, int32_t* count) {
  if (conn == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  // The session reads the ids in the form of the release this client told it.
  auto state = [&](TZ_CHANNEL* ch, int64_t id) {
    return TZ_CLIENT_RELEASE >= kStateId64Release ? CH_write_int64(ch, id) : CH_write_long(ch, int32_t(id));
  };
  return call(conn, 81, {[&](TZ_CHANNEL* ch) {
                           int rc = state(ch, first_state);
                           return rc != 0 ? rc : state(ch, second_state);
                         },
                         [&](TZ_CHANNEL* ch) { return read_registrations(ch, list, count); }});
}

void TZ_registration_free_list(_TZ_Registration* list) { std::free(list); }

int TZ_table_get_column_list(TZ_CONNECTION* conn, const char* table, _TZ_RegisteredColumn** list, int16_t* count) {
  if (table == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  return call(conn, 230, {[&](TZ_CHANNEL* ch) { return write_name(ch, table); },
                          [&](TZ_CHANNEL* ch) {
                            int16_t n = 0;
                            int rc = CH_read_short(ch, &n);
                            if (rc != 0) return rc;
                            if (n < 0) return int(TZE_NET_FAILURE);
                            rc = CH_read_registered_column_list(ch, n, list);
                            if (rc == 0) *count = n;
                            return rc == TZE_NO_MEMORY ? int(TZE_OUT_OF_CLMEM) : rc;
                          }});
}

int TZ_table_alter_column(TZ_CONNECTION* conn, const char* table, const _TZ_RegisteredColumn* column) {
  if (table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  return call(conn, 229, {[&](TZ_CHANNEL* ch) {
                            int rc = write_name(ch, table);
                            return rc != 0 ? rc : CH_write_registered_column(ch, column);
                          },
                          nullptr});
}

void TZ_registered_column_free_list(_TZ_RegisteredColumn* list) { std::free(list); }

int TZ_connection_get_dbms_info(TZ_CONNECTION* conn, int32_t* dbms_id, int32_t* properties) {
  if (dbms_id == nullptr || properties == nullptr) return TZE_INVALID_POINTER;
  return call(conn, 125, {nullptr, [&](TZ_CHANNEL* ch) {
                            int rc = CH_read_long(ch, dbms_id);
                            return rc != 0 ? rc : CH_read_long(ch, properties);
                          }});
}

int TZ_dbms_get_function(TZ_CONNECTION* conn, int32_t* count, char*** names) {
  return read_names(conn, 167, count, names);
}

int TZ_dbms_get_reserved_keyword_info(TZ_CONNECTION* conn, int32_t* count, char*** words) {
  return read_names(conn, 203, count, words);
}

void TZ_dbms_free_names(int32_t count, char** names) {
  if (names == nullptr) return;
  for (int32_t i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

int TZ_dbms_get_qualify_rules(TZ_CONNECTION* conn, int32_t* mask, char* separators) {
  if (conn == nullptr || mask == nullptr || separators == nullptr) return TZE_INVALID_POINTER;
  separators[0] = 0;
  int rc = tz_client_send(conn, 180, nullptr, nullptr);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  if (rc == 0) rc = tz_client_read_long(conn, mask);
  char16_t w[4] = {0};
  if (rc == 0 && (rc = CH_read_string(conn->channel, w, 4)) == TZE_NET_FAILURE) conn->broken = 1;
  if (rc == 0) rc = TZS_wstr_to_utf8(separators, 8, w);
  return rc != 0 ? rc : answer;
}
}
