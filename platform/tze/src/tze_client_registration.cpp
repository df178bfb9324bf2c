// tze_client_registration.cpp: the client side of the registration requests (see tze_client_registration.h),
// each one TZ_request with its arguments and reply.
#include <cstdlib>
#include <cstring>

#include "tze/tze_channel.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {


// A registration list: count, then the records.
int read_registrations(TZ_CHANNEL* ch, _TZ_Registration** list, int32_t* count) {
  // Both list requests decode their replies here, so a change to the record layout in
  // CH_read_registration_list reaches them together.
  return tz_read_counted_list(ch, list, count, CH_read_registration_list);
}

}  // namespace

extern "C" {

int TZ_registration_create(TZ_CONNECTION* conn, const _TZ_Registration* reg) {
  if (reg == nullptr) return TZE_INVALID_POINTER;
  // The null second member means no reply reader: success or failure is all the caller gets back.
  // The lambda holds reg by reference, so it is valid only during this call.
  return tz_call(conn, 77, {[&](TZ_CHANNEL* ch) { return CH_write_registration(ch, reg); }, nullptr});
}

int TZ_registration_alter(TZ_CONNECTION* conn, const _TZ_Registration* reg) {
  if (reg == nullptr) return TZE_INVALID_POINTER;
  // Sends the same full record as a create, not a set of changes; only the request code differs.
  return tz_call(conn, 76, {[&](TZ_CHANNEL* ch) { return CH_write_registration(ch, reg); }, nullptr});
}

int TZ_registration_delete(TZ_CONNECTION* conn, const char* table) {
  if (table == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 78, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); }, nullptr});
}

int TZ_registration_get_by_id(TZ_CONNECTION* conn, int32_t registration_id, _TZ_Registration* reg) {
  if (reg == nullptr) return TZE_INVALID_POINTER;
  // Cleared up front, so a request that fails before the reply reader runs leaves zeros and not
  // the caller's old data.
  std::memset(reg, 0, sizeof *reg);
  return tz_call(conn, 79, {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, registration_id); },
                         [&](TZ_CHANNEL* ch) { return CH_read_registration(ch, reg); }});
}

int TZ_registration_get_by_name(TZ_CONNECTION* conn, const char* table, _TZ_Registration* reg) {
  if (table == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  // The clearing comes before the name is written, so table must not point into *reg.
  std::memset(reg, 0, sizeof *reg);
  return tz_call(conn, 80, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); },
                         [&](TZ_CHANNEL* ch) { return CH_read_registration(ch, reg); }});
}

int TZ_registration_get_list(TZ_CONNECTION* conn, _TZ_Registration** list, int32_t* count) {
  // With both outputs reset before the call, a failure ahead of the reply leaves an empty list
  // that can still go to TZ_registration_free_list.
  if (list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  return tz_call(conn, 82, {nullptr, [&](TZ_CHANNEL* ch) { return read_registrations(ch, list, count); }});
}

int TZ_registration_get_difference_list(TZ_CONNECTION* conn, int64_t first_state, int64_t second_state,
                                        _TZ_Registration** list, int32_t* count) {
  if (conn == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  return tz_call(conn, 81, {[&](TZ_CHANNEL* ch) {
                           // The two states go out in argument order, and a failed first write
                           // skips the second and becomes the result.
                           int rc = tz_write_state_id(ch, first_state);
                           return rc != 0 ? rc : tz_write_state_id(ch, second_state);
                         },
                         [&](TZ_CHANNEL* ch) { return read_registrations(ch, list, count); }});
}

// One free releases the whole array, so it must be a single malloc block and records must not be
// freed singly. A null list is allowed.
void TZ_registration_free_list(_TZ_Registration* list) { std::free(list); }

}
