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
#include "tze_client_internal.h"

// UTF-16 of a caller's UTF-8 text (null: empty). Text that is not UTF-8 gives an empty result and *ok false, and is
// kept as this thread's bad text, which refuses the request it was meant for (the converter would put U+FFFD in
// place of the bytes, and the session would serve an altered text).
inline std::u16string tz_u16(const char* s, bool* ok = nullptr) {
  if (ok != nullptr) *ok = true;
  if (s == nullptr) return {};
  if (!TZS_utf8_valid(s)) {
    if (ok != nullptr) *ok = false;
    TzBadText& bad = tz_bad_text();
    if (!bad.pending) bad.words = tz_bad_text_words(s);
    bad.pending = true;
    return {};
  }
  char16_t* out = nullptr;
  if (TZS_utf8_to_wstr_alloc(s, 0, &out) != 0 || out == nullptr) {
    if (ok != nullptr) *ok = false;
    return {};
  }
  std::u16string r(out);
  std::free(out);
  return r;
}

// The caller's UTF-8 text as new UTF-16 (malloc'ed) for a call that converts it itself: 0; -66 for text that is
// not UTF-8 (the call refuses it, naming it with tz_bad_text_words where it has a stream); -12 without memory.
inline int tz_u16_alloc(const char* s, char16_t** out) {
  *out = nullptr;
  if (s != nullptr && !TZS_utf8_valid(s)) return TZE_INVALID_PARAM_VALUE;
  const int rc = TZS_utf8_to_wstr_alloc(s, 0, out);
  return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
}

// Forgets a bad text a call converted before it refused for another reason (nothing of it is sent); returns code.
inline int tz_forget_bad_text(int code) {
  tz_bad_text().pending = false;
  return code;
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

// Most records a counted reply may announce; a larger count is a lie that breaks the link.
constexpr int32_t kTzMaxReplyItems = 1 << 20;

// A count (a lie breaks the link), then that many records through read_list.
template <typename Record, typename ReadList>
int tz_read_counted(TZ_CHANNEL* ch, int32_t* count, Record** list, ReadList read_list) {
  int32_t n = 0;
  int rc = CH_read_long(ch, &n);
  if (rc != 0) return rc;
  if (n < 0 || n > kTzMaxReplyItems) return TZE_NET_FAILURE;
  if (n == 0) return 0;
  if ((rc = read_list(ch, n, list)) == 0) *count = n;
  return rc;
}

// A request whose reply is the code, then after any code a count (0 after a failure) and that many records.
template <typename Record, typename ReadList>
int tz_counted_list_call(TZ_CONNECTION* conn, int code, std::function<int(TZ_CHANNEL*)> write, int32_t* count,
                         Record** list, ReadList read_list) {
  if (conn == nullptr || count == nullptr || list == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *list = nullptr;
  TzCall call{std::move(write), nullptr};
  int rc = tz_client_send(conn, code, tz_call_write, &call);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  if (rc == 0) rc = tz_read_counted(conn->channel, count, list, read_list);
  if (rc == TZE_NET_FAILURE) conn->broken = 1;
  return rc != 0 ? rc : answer;
}
