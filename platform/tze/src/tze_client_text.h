// tze_client_text.h: the client side's texts (UTF-8 on the caller's side, UTF-16 on the channel) and requests
// written as lambdas. Private to the client sources.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>

#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

// UTF-16 of a caller's UTF-8 text (null: empty); text that is not UTF-8 gives an empty result and *ok false.
inline std::u16string tz_u16(const char* s, bool* ok = nullptr) {
  if (ok != nullptr) *ok = true;
  if (s == nullptr) return {};
  char16_t* out = nullptr;
  if (TZS_utf8_to_wstr_alloc(s, 0, &out) != 0 || out == nullptr) {
    if (ok != nullptr) *ok = false;
    return {};
  }
  std::u16string r(out);
  std::free(out);
  return r;
}

// A caller's UTF-8 name written as a bounded UTF-16 string.
inline int tz_write_name(TZ_CHANNEL* ch, const char* s) { return CH_write_string(ch, tz_u16(s).c_str()); }

// A state id as the session reads it from a client of this release (32 bits below release 89100).
inline int tz_write_state_id(TZ_CHANNEL* ch, int64_t id) {
  constexpr int kStateId64Release = 89100;
  return TZ_CLIENT_RELEASE >= kStateId64Release ? CH_write_int64(ch, id) : CH_write_long(ch, int32_t(id));
}

// A dynamic UTF-16 string from the channel as a new UTF-8 text (malloc'ed; null for the null value).
inline int tz_read_text(TZ_CHANNEL* ch, char** out) {
  *out = nullptr;
  char16_t* w = nullptr;
  int rc = CH_read_dynamic_string(ch, &w);
  if (rc != 0) return rc;
  if (w != nullptr) {
    rc = TZS_wstr_to_utf8_alloc(w, 0, out);
    CH_free(w);
  }
  return rc;
}

// A request whose arguments and reply are lambdas (either may be empty), sent through TZ_request.
struct TzCall {
  std::function<int(TZ_CHANNEL*)> write;
  std::function<int(TZ_CHANNEL*)> read;
};
inline int tz_call_write(TZ_CHANNEL* ch, void* ctx) {
  auto* c = static_cast<TzCall*>(ctx);
  return c->write ? c->write(ch) : 0;
}
inline int tz_call_read(TZ_CHANNEL* ch, void* ctx) {
  auto* c = static_cast<TzCall*>(ctx);
  return c->read ? c->read(ch) : 0;
}
inline int tz_call(TZ_CONNECTION* conn, int code, TzCall call) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return TZ_request(conn, code, tz_call_write, tz_call_read, &call);
}
