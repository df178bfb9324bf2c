// tze_client_session.cpp: the client calls of the session requests (tze_client_session.h), each one request; the
// user names come back without a code.
#include "tze/tze_client_session.h"

#include <cstring>
#include <iterator>

#include "tze/tze_channel.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// A request without arguments whose whole reply is one string.
int read_name_reply(TZ_CONNECTION* conn, int code, char* name, size_t cap) {
  // A cap of zero is refused because the next step already stores a terminator in name[0].
  if (conn == nullptr || name == nullptr || cap == 0) return TZE_INVALID_POINTER;
  name[0] = 0;
  // Uses the bare send because TZ_request would expect a return code ahead of the string.
  int rc = tz_client_send(conn, code, nullptr, nullptr);
  char16_t buf[256];
  if (rc == 0 && CH_read_string(conn->channel, buf, int(std::size(buf))) != 0) {
    // After a failed read the position in the reply stream is unknown, so the connection is marked
    // broken and later calls can't mistake leftover bytes for their own reply. Whatever the read
    // error was, the caller sees TZE_NET_FAILURE.
    conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  // Reached with rc 0 only after the whole string was read; on a failure name stays the empty
  // string set above.
  if (rc == 0) TZS_wstr_to_utf8(name, cap, buf);
  return rc;
}

}  // namespace

extern "C" {

int TZ_connection_set_application_ids(TZ_CONNECTION* conn, int32_t count, const int32_t* ids) {
  // A null ids is fine when count is 0.
  if (count > 0 && ids == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 194, {[&](TZ_CHANNEL* ch) {
                   int rc = CH_write_long(ch, count);
                   // With count 3 the long 3 goes out and then the three ids; with count 0 the
                   // long 0 is the entire argument.
                   return rc == 0 && count > 0 ? CH_write_fid_array(ch, ids, count) : rc;
                 },
                             nullptr});
}

int TZ_table_update_dbms_stats(TZ_CONNECTION* conn, const char* table, const char* index, const char* mode,
                               int32_t options) {
  if (table == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 195, {[&](TZ_CHANNEL* ch) {
                   int rc = tz_write_name(ch, table);
                   // The temporary from tz_u16 lives until the end of the full statement, so its
                   // c_str() stays valid while the string is written.
                   if (rc == 0) rc = CH_write_dynamic_string(ch, tz_u16(index).c_str());
                   if (rc == 0) rc = CH_write_dynamic_string(ch, tz_u16(mode).c_str());
                   return rc == 0 ? CH_write_long(ch, options) : rc;
                 },
                             nullptr});
}

int TZ_registration_get_rowid_range_by_name(TZ_CONNECTION* conn, const char* table, int32_t wanted,
                                            int32_t* first, int32_t* granted) {
  if (table == nullptr || first == nullptr || granted == nullptr) return TZE_INVALID_POINTER;
  *first = *granted = 0;
  // The request carries the name and then the wanted size; the reply brings the start and then the
  // granted size. Callers must go by granted, which is read from the session and not copied from
  // wanted.
  return tz_call(conn, 205, {[&](TZ_CHANNEL* ch) {
                   int rc = tz_write_name(ch, table);
                   return rc == 0 ? CH_write_long(ch, wanted) : rc;
                 },
                             [&](TZ_CHANNEL* ch) {
                               int rc = CH_read_long(ch, first);
                               // If this second read fails, *first may already be filled, so the
                               // outputs count only when the call returns 0.
                               return rc == 0 ? CH_read_long(ch, granted) : rc;
                             }});
}

int TZ_registration_return_rowid_range_by_name(TZ_CONNECTION* conn, const char* table, int32_t first,
                                               int32_t count) {
  if (table == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 206, {[&](TZ_CHANNEL* ch) {
                   // Name, first and count go out in this order, and the first failed write stops
                   // the rest.
                   int rc = tz_write_name(ch, table);
                   if (rc == 0) rc = CH_write_long(ch, first);
                   return rc == 0 ? CH_write_long(ch, count) : rc;
                 },
                             nullptr});
}

int TZ_registration_get_dependent_tables(TZ_CONNECTION* conn, const char* table, int32_t* count, char*** names) {
  if (table == nullptr || count == nullptr || names == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *names = nullptr;
  // The outputs were reset above, so a call that fails before tz_read_name_list runs leaves a zero
  // count and a null list.
  return tz_call(conn, 211, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); },
                             [&](TZ_CHANNEL* ch) { return tz_read_name_list(ch, count, names); }});
}

int TZ_connection_get_user_name(TZ_CONNECTION* conn, char* name, size_t cap) {
  // The null and zero-size checks are left to read_name_reply, which also turns the UTF-16 reply
  // into UTF-8.
  return read_name_reply(conn, 212, name, cap);
}

int TZ_connection_get_tzedba_name(TZ_CONNECTION* conn, char* name, size_t cap) {
  return read_name_reply(conn, 213, name, cap);
}

}  // extern "C"
