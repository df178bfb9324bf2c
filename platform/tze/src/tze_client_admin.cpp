// tze_client_admin.cpp: the client calls of the administration and monitoring requests, each a thin call of
// TZ_request or, where a reply follows a failure code or there is no code, of its two halves.
#include "tze/tze_client_admin.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

#include "tze/tze_channel.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// A string of the session (at most cap16 units) into a UTF-8 field of `bytes`.
int read_utf8(TZ_CHANNEL* ch, char* out, size_t bytes) {
  char16_t buf[2048];
  // The limit is given in UTF-16 units, not bytes. A null out still reads the text, only to drop
  // it.
  int rc = CH_read_string(ch, buf, int(std::size(buf)));
  if (rc == 0 && out != nullptr) TZS_wstr_to_utf8(out, bytes, buf);
  return rc;
}

// Sends the request, reads its code and, after a code other than 0 and -10, the failure tail; on 0 the reply.
int call_with_tail(TZ_CONNECTION* conn, int code, std::function<int(TZ_CHANNEL*)> write,
                   std::function<int(TZ_CHANNEL*)> reply, std::function<int(TZ_CHANNEL*)> tail) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // The call holds no reply reader, since code, reply and tail are read below.
  TzCall call{std::move(write), nullptr};
  int rc = tz_client_send(conn, code, tz_call_write, &call);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  if (rc == 0 && answer == 0 && reply) rc = reply(conn->channel);
  // After -10 as the session's code no tail is read, and the code is returned as it is.
  if (rc == 0 && answer != 0 && answer != TZE_NET_FAILURE && tail) rc = tail(conn->channel);
  // rc covers only the exchange itself. Once it fails the position in the stream is unknown, so
  // the connection is marked broken. A code reported by the session is in answer and leaves the
  // connection usable.
  if (rc != 0) {
    conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  return answer;
}

int read_dbtune_failure(TZ_CHANNEL* ch, TZ_DBTUNE_FAILURE* failed) {
  TZ_DBTUNE_FAILURE scratch;
  // The three texts are on the channel whether or not the caller wants them. Left unread, they
  // would be taken for the answer to the next request.
  TZ_DBTUNE_FAILURE* f = failed != nullptr ? failed : &scratch;
  int rc = read_utf8(ch, f->keyword, sizeof f->keyword);
  if (rc == 0) rc = read_utf8(ch, f->parameter_name, sizeof f->parameter_name);
  if (rc == 0) rc = read_utf8(ch, f->config_string, sizeof f->config_string);
  return rc;
}

// A caller's filter text as the session reads it: "_NULL" stands for none.
int write_filter(TZ_CHANNEL* ch, const char* s) {
  // Null and "" both count as none. The converted text is a temporary that lives until the whole
  // expression ends, so its pointer is good for the length of the write.
  return CH_write_string(ch, s != nullptr && s[0] != 0 ? tz_u16(s).c_str() : u"_NULL");
}

int no_args_call(TZ_CONNECTION* conn, int code) { return TZ_request(conn, code, nullptr, nullptr, nullptr); }

}  // namespace

extern "C" {

int TZ_serverconfig_get_info(TZ_CONNECTION* conn, _DB_ServerConfigRecord* config) {
  if (config == nullptr) return TZE_INVALID_POINTER;
  // Zeroed before the request, so a failed call leaves no stale values behind.
  std::memset(config, 0, sizeof *config);
  return tz_call(conn, 232, {nullptr, [&](TZ_CHANNEL* ch) { return CH_read_serverInfo(ch, config); }});
}

int TZ_serverconfig_alter(TZ_CONNECTION* conn, const _DB_ServerConfigRecord* config,
                          TZ_SERVERCONFIG_FAILURE* failed) {
  if (config == nullptr) return TZE_INVALID_POINTER;
  // Stays all zero when no tail arrives, as on success or a lost connection.
  if (failed != nullptr) std::memset(failed, 0, sizeof *failed);
  return call_with_tail(
      conn, 233, [&](TZ_CHANNEL* ch) { return CH_write_serverInfo(ch, config); }, nullptr,
      [&](TZ_CHANNEL* ch) {
        TZ_SERVERCONFIG_FAILURE scratch;
        // As in read_dbtune_failure, the tail is read into a scratch record when the caller passed
        // none. Its order is name, text value, number.
        TZ_SERVERCONFIG_FAILURE* f = failed != nullptr ? failed : &scratch;
        int rc = read_utf8(ch, f->name, sizeof f->name);
        if (rc == 0) rc = read_utf8(ch, f->char_value, sizeof f->char_value);
        return rc != 0 ? rc : CH_read_long(ch, &f->num_value);
      });
}

int TZ_connection_get_instance_status(TZ_CONNECTION* conn, _TZ_InstanceStatus* status) {
  if (status == nullptr) return TZE_INVALID_POINTER;
  std::memset(status, 0, sizeof *status);
  return tz_call(conn, 243, {nullptr, [&](TZ_CHANNEL* ch) { return CH_read_tz_instance_status(ch, status); }});
}

// The status goes out as given; judging it is left to the session.
int TZ_connection_instance_control(TZ_CONNECTION* conn, int32_t status) {
  return tz_call(conn, 244, {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, status); }, nullptr});
}

int TZ_instance_get_list(TZ_CONNECTION* conn, int32_t* count) {
  if (conn == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  int rc = tz_client_send(conn, 268, nullptr, nullptr);
  int32_t answer = 0, n = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  // Here the count follows even a failure code, so both longs are read before the code is looked
  // at. Stopping after a failure would leave the count for the next request.
  if (rc == 0) rc = tz_client_read_long(conn, &n);
  // The session lists no instance record, so a count above 0 cannot be read in step.
  if (rc == 0 && n != 0) {
    conn->broken = 1;
    rc = TZE_NET_FAILURE;
  }
  // A failed exchange outranks the session's code. *count is 0 on every return past the pointer
  // check.
  return rc != 0 ? rc : answer;
}

int TZ_dbtune_get_list(TZ_CONNECTION* conn, const char* keyword, const char* parameter, int32_t* count,
                       _TZ_DbtuneKeywordInfo*** list) {
  if (count == nullptr || list == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *list = nullptr;
  // Both filters are always sent, with "_NULL" in place of a missing one, so the request has the
  // same shape each time.
  return tz_call(conn, 261, {[&](TZ_CHANNEL* ch) {
                               int rc = write_filter(ch, keyword);
                               return rc != 0 ? rc : write_filter(ch, parameter);
                             },
                             [&](TZ_CHANNEL* ch) {
                               int n = 0;
                               int rc = CH_read_dbtuneKeywordInfo_list(ch, list, &n);
                               *count = n;
                               return rc;
                             }});
}

int TZ_dbtune_alter(TZ_CONNECTION* conn, _TZ_DbtuneKeywordInfo* const* list, int32_t count,
                    TZ_DBTUNE_FAILURE* failed) {
  // A null list is accepted for count 0, which sends an empty list.
  if (count < 0 || (count > 0 && list == nullptr)) return TZE_INVALID_POINTER;
  if (failed != nullptr) std::memset(failed, 0, sizeof *failed);
  return call_with_tail(
      conn, 262, [&](TZ_CHANNEL* ch) { return CH_write_dbtuneKeywordInfo_list(ch, list, count); }, nullptr,
      [&](TZ_CHANNEL* ch) { return read_dbtune_failure(ch, failed); });
}

// Keyword and parameter lists have the same reply form and differ only in the request code, so one
// reader serves both.
int TZ_dbtune_get_keyword_list(TZ_CONNECTION* conn, int32_t* count, char*** keywords) {
  return tz_client_read_name_list(conn, 263, count, keywords);
}

int TZ_dbtune_get_parameter_list(TZ_CONNECTION* conn, int32_t* count, char*** names) {
  return tz_client_read_name_list(conn, 264, count, names);
}

int TZ_dbtune_delete_data(TZ_CONNECTION* conn, const char* keyword, const char* parameter) {
  // The keyword is written as a plain name, while the parameter may be left out and then goes as
  // "_NULL".
  return tz_call(conn, 265, {[&](TZ_CHANNEL* ch) {
                               int rc = tz_write_name(ch, keyword);
                               return rc != 0 ? rc : write_filter(ch, parameter);
                             },
                             nullptr});
}

// Only the file's name travels; nothing is opened on the client. A refusal carries the same tail
// as TZ_dbtune_alter.
int TZ_connection_import_dbtune(TZ_CONNECTION* conn, const char* file_name, TZ_DBTUNE_FAILURE* failed) {
  if (failed != nullptr) std::memset(failed, 0, sizeof *failed);
  return call_with_tail(
      conn, 215, [&](TZ_CHANNEL* ch) { return tz_write_name(ch, file_name); }, nullptr,
      [&](TZ_CHANNEL* ch) { return read_dbtune_failure(ch, failed); });
}

int TZ_connection_export_dbtune(TZ_CONNECTION* conn, const char* file_name) {
  return tz_call(conn, 216, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, file_name); }, nullptr});
}

int TZ_kdstable_get_timestamp(TZ_CONNECTION* conn, const char* table, uint32_t* stamp) {
  if (stamp == nullptr) return TZE_INVALID_POINTER;
  *stamp = 0;
  return tz_call(conn, 250, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); },
                             [&](TZ_CHANNEL* ch) { return CH_read_ulong(ch, stamp); }});
}

// The two arrays run in parallel: names[i] belongs to stamps[i]. The outputs are set only after
// the whole list was read, so a failure leaves them null with a count of 0.
int TZ_kdstable_get_timestamp_list(TZ_CONNECTION* conn, int32_t* count, char*** names, uint32_t** stamps) {
  if (count == nullptr || names == nullptr || stamps == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *names = nullptr;
  *stamps = nullptr;
  return tz_call(conn, 251, {nullptr, [&](TZ_CHANNEL* ch) {
                               int32_t n = 0;
                               int rc = CH_read_long(ch, &n);
                               // Checked before the allocations, which are sized by this number
                               // from the channel.
                               if (rc == 0 && (n < 0 || n > CH_MAX_LIST_ITEMS)) return int(TZE_NET_FAILURE);
                               // An empty list is a success with both arrays null.
                               if (rc != 0 || n == 0) return rc;
                               // Zeroed, so that after a failure at entry i the later entries are
                               // null when the names are released.
                               char** got = static_cast<char**>(std::calloc(size_t(n), sizeof(char*)));
                               auto* values = static_cast<uint32_t*>(std::calloc(size_t(n), sizeof(uint32_t)));
                               // If either array is missing the loop does not run, and the cleanup
                               // below deals with the other one.
                               if (got == nullptr || values == nullptr) rc = TZE_NO_MEMORY;
                               char16_t name[160];
                               // Name and stamp alternate on the channel, so each pass must read
                               // both to reach the next pair.
                               for (int32_t i = 0; rc == 0 && i < n; ++i) {
                                 rc = CH_read_string(ch, name, int(std::size(name)));
                                 if (rc == 0 && TZS_wstr_to_utf8_alloc(name, 0, &got[i]) != 0) rc = TZE_NO_MEMORY;
                                 if (rc == 0) rc = CH_read_ulong(ch, &values[i]);
                               }
                               if (rc != 0) {
                                 // Entries converted before the failure are owned here and go
                                 // together with their array.
                                 TZ_free_names(n, got);
                                 std::free(values);
                                 return rc;
                               }
                               *names = got;
                               *stamps = values;
                               *count = n;
                               return 0;
                             }});
}

int TZ_connection_disable_tlm_check(TZ_CONNECTION* conn) { return no_args_call(conn, 252); }

int TZ_connection_enable_tlm_check(TZ_CONNECTION* conn) { return no_args_call(conn, 253); }

int TZ_connection_test_server(TZ_CONNECTION* conn) { return no_args_call(conn, 259); }

// No answer is read for this request, so 0 says that the property was sent and not that the
// session accepted it.
int TZ_connection_set_property(TZ_CONNECTION* conn, const char* name, const char* value) {
  TzCall call{[&](TZ_CHANNEL* ch) {
                int rc = CH_write_dynamic_string(ch, tz_u16(name).c_str());
                return rc != 0 ? rc : CH_write_dynamic_string(ch, tz_u16(value).c_str());
              },
              nullptr};
  return tz_client_send(conn, 276, tz_call_write, &call);
}

int TZ_connection_get_database_time(TZ_CONNECTION* conn, int64_t* now) {
  if (now == nullptr) return TZE_INVALID_POINTER;
  *now = 0;
  return tz_call(conn, 280, {nullptr, [&](TZ_CHANNEL* ch) { return CH_read_int64(ch, now); }});
}

int TZ_connection_update_table_stats(TZ_CONNECTION* conn, const char* table) {
  return tz_call(conn, 283, {[&](TZ_CHANNEL* ch) { return CH_write_dynamic_string(ch, tz_u16(table).c_str()); },
                             nullptr});
}

int TZ_connection_is_admin(TZ_CONNECTION* conn, int32_t* is_admin) {
  if (is_admin == nullptr) return TZE_INVALID_POINTER;
  *is_admin = 0;
  // The reply is the value alone, with no code in front.
  int rc = tz_client_send(conn, 287, nullptr, nullptr);
  // With no code in front, the session has no way to report a failure here: a result other than 0
  // comes from sending or reading.
  return rc != 0 ? rc : tz_client_read_long(conn, is_admin);
}

}  // extern "C"
