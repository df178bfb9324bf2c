// tze_channel_values.cpp: the channel's primitive values, big-endian on the wire: integers, floats,
// UTF-16 strings (bounded, allocated, column values), blocks, row-id arrays, dates and large-object segments.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <type_traits>

#include "tze_channel_internal.h"

namespace tze_channel {

namespace {

// Works from the last byte to the first, taking the low eight bits each time: 0x0102 in two bytes
// puts 02 into p[1] and then 01 into p[0].
void store_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

// The inverse of store_be: each byte pushes the earlier ones up by eight bits, so 01 02 becomes
// 0x0102. Bits above the given width stay zero.
uint64_t load_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The local buffer limits the width to 8 bytes.
int put_uint(TZ_CHANNEL* ch, uint64_t v, int bytes) {
  uint8_t b[8];
  store_be(b, v, bytes);
  return put_bytes(ch, b, static_cast<size_t>(bytes));
}

int get_uint(TZ_CHANNEL* ch, uint64_t* v, int bytes) {
  uint8_t b[8];
  if (int rc = get_bytes(ch, b, static_cast<size_t>(bytes))) return rc;
  *v = load_be(b, bytes);
  return 0;
}

// The unsigned integer of T's width: every number travels as its bits.
template <typename T>
using Bits = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;

// Narrows to the unsigned type of T's width and then reinterprets the bits, so signs and fractions
// survive. An int16_t of -2 travels as FF FE, loads as 0xFFFE and becomes -2 again. The target is
// left alone when the read fails.
template <typename T>
int get_number(TZ_CHANNEL* ch, T* v) {
  uint64_t u;
  if (int rc = get_uint(ch, &u, sizeof(T))) return rc;
  *v = std::bit_cast<T>(static_cast<Bits<T>>(u));
  return 0;
}

// Going through the unsigned type of the same width keeps a negative value from being
// sign-extended on its way to 64 bits.
template <typename T>
int put_number(TZ_CHANNEL* ch, T v) {
  return put_uint(ch, std::bit_cast<Bits<T>>(v), sizeof(T));
}

// One number as one value call (the failure hook counts it once).
template <typename T>
int read_number(TZ_CHANNEL* ch, T* v) {
  CH_BEGIN(ch, false);
  return get_number(ch, v);
}

template <typename T>
int write_number(TZ_CHANNEL* ch, T v) {
  CH_BEGIN(ch, true);
  return put_number(ch, v);
}

// n numbers without a count, as one value call. -66 for n < 0 or no array.
template <typename T>
int read_numbers(TZ_CHANNEL* ch, T* v, int n) {
  CH_BEGIN(ch, false);
  if (n < 0 || (n > 0 && v == nullptr)) return TZE_INVALID_PARAM_VALUE;
  // Elements are stored as they arrive, so after a failure the front of the array already holds
  // new values.
  for (int i = 0; i < n; ++i)
    if (int rc = get_number(ch, &v[i])) return rc;
  return 0;
}

// The receiver has to know n, since no count is sent. With n of 0 nothing is put and a null array
// is accepted.
template <typename T>
int write_numbers(TZ_CHANNEL* ch, const T* v, int n) {
  CH_BEGIN(ch, true);
  if (n < 0 || (n > 0 && v == nullptr)) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < n; ++i)
    if (int rc = put_number(ch, v[i])) return rc;
  return 0;
}

}  // namespace

// These two carry no CH_BEGIN, so functions that build a value from several parts can use them
// inside their own single value call.
int put_i32(TZ_CHANNEL* ch, int32_t v) { return put_number(ch, v); }
int get_i32(TZ_CHANNEL* ch, int32_t* v) { return get_number(ch, v); }

// Accepts 0 to limit, and -1 only where a null value is allowed. With any other count the length
// of what follows is unknown, so the next value cannot be found and the input is treated as broken
// instead of skipped.
int read_count(TZ_CHANNEL* ch, int32_t* n, int32_t limit, bool null_allowed) {
  if (int rc = get_i32(ch, n)) return rc;
  if ((*n == -1 && null_allowed) || (*n >= 0 && *n <= limit)) return 0;
  errno = EPROTO;
  return broken_input(ch);
}

namespace {

// Converts through a stack buffer that holds 512 units, so no memory is allocated whatever the
// length: 1300 units go out in runs of 512, 512 and 276.
int put_units(TZ_CHANNEL* ch, const char16_t* s, size_t n) {
  uint8_t chunk[1024];
  while (n > 0) {
    size_t run = std::min(n, sizeof chunk / 2);
    for (size_t i = 0; i < run; ++i) store_be(chunk + 2 * i, s[i], 2);
    if (int rc = put_bytes(ch, chunk, run * 2)) return rc;
    s += run;
    n -= run;
  }
  return 0;
}

// Units reach dst run by run, so a failure can leave it partly filled and without a terminator.
int get_units(TZ_CHANNEL* ch, char16_t* dst, size_t n) {
  uint8_t chunk[1024];
  while (n > 0) {
    size_t run = std::min(n, sizeof chunk / 2);
    if (int rc = get_bytes(ch, chunk, run * 2)) return rc;
    for (size_t i = 0; i < run; ++i) dst[i] = static_cast<char16_t>(load_be(chunk + 2 * i, 2));
    dst += run;
    n -= run;
  }
  return 0;
}

// Looks at no more than max units, so a text without a terminator is fine as long as max units can
// be read.
size_t unit_len(const char16_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// Null goes out as the count -1 and an empty string as 0, which lets the reader tell them apart.
// The length is checked before the count is put, so an overlong string sends neither.
int write_units_value(TZ_CHANNEL* ch, const char16_t* s, size_t n) {
  if (s == nullptr) return put_i32(ch, -1);
  if (n > static_cast<size_t>(kMaxUnits)) return TZE_INVALID_PARAM_VALUE;
  if (int rc = put_i32(ch, static_cast<int32_t>(n))) return rc;
  return put_units(ch, s, n);
}

int read_bounded_units(TZ_CHANNEL* ch, char16_t* buf, int cap, int* is_null) {
  if (buf == nullptr || cap < 1) return TZE_INVALID_PARAM_VALUE;
  buf[0] = 0;
  if (is_null != nullptr) *is_null = 0;
  int32_t n;
  if (int rc = read_count(ch, &n, kMaxUnits, true)) return rc;
  if (n == -1) {
    if (is_null != nullptr) *is_null = 1;
    return 0;
  }
  // One unit is held back for the terminator. With cap 5 and 8 units on the wire, 4 are stored and
  // the other 8 bytes are skipped, which leaves the channel at the next value. The caller gets a
  // terminated prefix together with an error.
  int32_t keep = std::min(n, cap - 1);
  if (int rc = get_units(ch, buf, static_cast<size_t>(keep))) return rc;
  buf[keep] = 0;
  if (keep == n) return 0;
  if (int rc = skip_bytes(ch, static_cast<size_t>(n - keep) * 2)) return rc;
  return TZE_INVALID_PARAM_VALUE;
}

int read_alloc_units(TZ_CHANNEL* ch, char16_t** out, int* len) {
  if (out == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  // The length stays -1 for a null value and also after a failure, so the return code is needed to
  // tell the two apart.
  if (len != nullptr) *len = -1;
  int32_t n;
  if (int rc = read_count(ch, &n, kMaxUnits, true)) return rc;
  if (n == -1) return 0;
  // The extra unit is for the terminator, so an empty string also gets a real allocation and
  // differs from null.
  char16_t* s = static_cast<char16_t*>(malloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
  if (s == nullptr) {
    // The units must be consumed even though there is nowhere to put them; otherwise the next read
    // would take them for a new value.
    if (int rc = skip_bytes(ch, static_cast<size_t>(n) * 2)) return rc;
    return TZE_NO_MEMORY;
  }
  // Ownership passes to the caller only after all units have arrived, so a failed read frees the
  // buffer and leaves *out null.
  if (int rc = get_units(ch, s, static_cast<size_t>(n))) {
    free(s);
    return rc;
  }
  s[n] = 0;
  *out = s;
  if (len != nullptr) *len = n;
  return 0;
}

}  // namespace
}  // namespace tze_channel

using namespace tze_channel;

extern "C" {

int CH_read_command(TZ_CHANNEL* ch, int* code) {
  CH_BEGIN(ch, false);
  int32_t v;
  if (int rc = get_i32(ch, &v)) return rc;
  *code = v;
  return 0;
}

int CH_read_long(TZ_CHANNEL* ch, int32_t* v) { return read_number(ch, v); }
int CH_write_long(TZ_CHANNEL* ch, int32_t v) { return write_number(ch, v); }
int CH_read_ulong(TZ_CHANNEL* ch, uint32_t* v) { return read_number(ch, v); }
int CH_write_ulong(TZ_CHANNEL* ch, uint32_t v) { return write_number(ch, v); }
int CH_read_short(TZ_CHANNEL* ch, int16_t* v) { return read_number(ch, v); }
int CH_write_short(TZ_CHANNEL* ch, int16_t v) { return write_number(ch, v); }
int CH_read_int64(TZ_CHANNEL* ch, int64_t* v) { return read_number(ch, v); }
int CH_write_int64(TZ_CHANNEL* ch, int64_t v) { return write_number(ch, v); }
int CH_read_float(TZ_CHANNEL* ch, float* v) { return read_number(ch, v); }
int CH_write_float(TZ_CHANNEL* ch, float v) { return write_number(ch, v); }
int CH_read_lfloat(TZ_CHANNEL* ch, double* v) { return read_number(ch, v); }
int CH_write_lfloat(TZ_CHANNEL* ch, double v) { return write_number(ch, v); }
int CH_read_lfloat_array(TZ_CHANNEL* ch, double* v, int n) { return read_numbers(ch, v, n); }
int CH_write_lfloat_array(TZ_CHANNEL* ch, const double* v, int n) { return write_numbers(ch, v, n); }

int CH_read_string(TZ_CHANNEL* ch, char16_t* buf, int cap) {
  CH_BEGIN(ch, false);
  // Without a null flag, a null value looks the same as an empty string.
  return read_bounded_units(ch, buf, cap, nullptr);
}

int CH_read_string_null(TZ_CHANNEL* ch, char16_t* buf, int cap, int* is_null) {
  CH_BEGIN(ch, false);
  return read_bounded_units(ch, buf, cap, is_null);
}

int CH_write_string(TZ_CHANNEL* ch, const char16_t* s) {
  CH_BEGIN(ch, true);
  // Scanning one unit past the maximum lets write_units_value notice a string that is too long.
  // Stopping at the maximum would cut it silently.
  return write_units_value(ch, s, s == nullptr ? 0 : unit_len(s, static_cast<size_t>(kMaxUnits) + 1));
}

int CH_write_string_n(TZ_CHANNEL* ch, const char16_t* s, int max_units) {
  CH_BEGIN(ch, true);
  if (max_units < 0) return TZE_INVALID_PARAM_VALUE;
  // Here the bound does cut: a string longer than max_units is sent as its first max_units units
  // and the call succeeds.
  return write_units_value(ch, s, s == nullptr ? 0 : unit_len(s, static_cast<size_t>(max_units)));
}

int CH_read_dynamic_string(TZ_CHANNEL* ch, char16_t** out) {
  CH_BEGIN(ch, false);
  return read_alloc_units(ch, out, nullptr);
}

int CH_write_dynamic_string(TZ_CHANNEL* ch, const char16_t* s) {
  CH_BEGIN(ch, true);
  return write_units_value(ch, s, s == nullptr ? 0 : unit_len(s, static_cast<size_t>(kMaxUnits) + 1));
}

int CH_write_nstring(TZ_CHANNEL* ch, const char16_t* s, int len) {
  CH_BEGIN(ch, true);
  size_t n = 0;
  // A negative len means the string ends at its terminator. Otherwise len is taken as given, so
  // zero units inside the text are sent too.
  if (s != nullptr) n = len < 0 ? unit_len(s, static_cast<size_t>(kMaxUnits) + 1) : static_cast<size_t>(len);
  return write_units_value(ch, s, n);
}

int CH_read_nstring(TZ_CHANNEL* ch, char16_t** out, int* len) {
  CH_BEGIN(ch, false);
  return read_alloc_units(ch, out, len);
}

int CH_write_block(TZ_CHANNEL* ch, const void* data, int len) {
  CH_BEGIN(ch, true);
  if (len < 0 || len > CH_MAX_VALUE_BYTES || (len > 0 && data == nullptr)) return TZE_INVALID_PARAM_VALUE;
  if (int rc = put_i32(ch, len)) return rc;
  return put_bytes(ch, data, static_cast<size_t>(len));
}

int CH_read_block(TZ_CHANNEL* ch, void* buf, int cap, int* len) {
  CH_BEGIN(ch, false);
  if (len == nullptr || cap < 0 || (cap > 0 && buf == nullptr)) return TZE_INVALID_PARAM_VALUE;
  int32_t n;
  // Blocks have no null form, so a count of -1 is treated as broken input.
  if (int rc = read_count(ch, &n, CH_MAX_VALUE_BYTES, false)) return rc;
  *len = n;
  if (n <= cap) return get_bytes(ch, buf, static_cast<size_t>(n));
  // A block that does not fit is skipped whole and nothing is copied. The length has already been
  // stored, so the caller learns how large it was.
  if (int rc = skip_bytes(ch, static_cast<size_t>(n))) return rc;
  return TZE_INVALID_PARAM_VALUE;
}

int CH_read_block_alloc(TZ_CHANNEL* ch, void** out, int* len, int max_len) {
  CH_BEGIN(ch, false);
  if (out == nullptr || len == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  *len = 0;
  // A max_len of zero, a negative one or one above the channel's maximum falls back to that
  // maximum.
  if (max_len <= 0 || max_len > CH_MAX_VALUE_BYTES) max_len = CH_MAX_VALUE_BYTES;
  int32_t n;
  // With max_len as the limit, a longer block counts as broken input, unlike in CH_read_block,
  // which skips it and carries on.
  if (int rc = read_count(ch, &n, max_len, false)) return rc;
  // An empty block still asks for one byte, because malloc(0) may return null and would then be
  // reported as out of memory.
  void* p = malloc(n > 0 ? static_cast<size_t>(n) : 1);
  if (p == nullptr) {
    if (int rc = skip_bytes(ch, static_cast<size_t>(n))) return rc;
    return TZE_NO_MEMORY;
  }
  if (int rc = get_bytes(ch, p, static_cast<size_t>(n))) {
    free(p);
    return rc;
  }
  *out = p;
  *len = n;
  return 0;
}

int CH_write_fid_array(TZ_CHANNEL* ch, const int32_t* ids, int n) { return write_numbers(ch, ids, n); }
int CH_read_fid_array(TZ_CHANNEL* ch, int32_t* ids, int n) { return read_numbers(ch, ids, n); }

int CH_write_date(TZ_CHANNEL* ch, const TZ_DATE* d) {
  CH_BEGIN(ch, true);
  if (d == nullptr) return TZE_INVALID_PARAM_VALUE;
  // The nine fields travel as 32-bit integers, 36 bytes in all, in an order that CH_read_date must
  // repeat exactly. Their values are sent without a range check.
  const int32_t f[9] = {d->tm_sec,  d->tm_min,  d->tm_hour, d->tm_mday, d->tm_mon,
                        d->tm_year, d->tm_wday, d->tm_yday, d->tm_isdst};
  for (int32_t v : f) {
    if (int rc = put_i32(ch, v)) return rc;
  }
  return 0;
}

int CH_read_date(TZ_CHANNEL* ch, TZ_DATE* d) {
  CH_BEGIN(ch, false);
  if (d == nullptr) return TZE_INVALID_PARAM_VALUE;
  int32_t* f[9] = {&d->tm_sec,  &d->tm_min,  &d->tm_hour, &d->tm_mday, &d->tm_mon,
                   &d->tm_year, &d->tm_wday, &d->tm_yday, &d->tm_isdst};
  // Fields are filled directly from the wire, so a failure partway leaves the date partly
  // overwritten.
  for (int32_t* p : f) {
    if (int rc = get_i32(ch, p)) return rc;
  }
  return 0;
}

int CH_write_blob_seg(TZ_CHANNEL* ch, const void* data, int len, int last) {
  CH_BEGIN(ch, true);
  if (len < 0 || len > CH_MAX_VALUE_BYTES || (len > 0 && data == nullptr)) return TZE_INVALID_PARAM_VALUE;
  if (int rc = put_i32(ch, len)) return rc;
  // The flag goes between the count and the data, and the reader relies on that order.
  if (int rc = put_i32(ch, last)) return rc;
  return put_bytes(ch, data, static_cast<size_t>(len));
}

int CH_read_blob_seg(TZ_CHANNEL* ch, void* buf, int cap, int* len, int* last) {
  CH_BEGIN(ch, false);
  if (len == nullptr || last == nullptr || cap < 0 || (cap > 0 && buf == nullptr)) {
    return TZE_INVALID_PARAM_VALUE;
  }
  int32_t n;
  if (int rc = read_count(ch, &n, CH_MAX_VALUE_BYTES, false)) return rc;
  int32_t flag;
  // The flag has to be read before the size is compared with cap, since it precedes the data.
  // Length and flag are thus known to the caller even when the segment is too large and gets
  // skipped.
  if (int rc = get_i32(ch, &flag)) return rc;
  *len = n;
  *last = flag;
  if (n <= cap) return get_bytes(ch, buf, static_cast<size_t>(n));
  if (int rc = skip_bytes(ch, static_cast<size_t>(n))) return rc;
  return TZE_INVALID_PARAM_VALUE;
}

int CH_write_blob_end(TZ_CHANNEL* ch, int total, int flag) {
  CH_BEGIN(ch, true);
  // Both numbers are sent as given; the total is not compared with the segments written before.
  if (int rc = put_i32(ch, total)) return rc;
  return put_i32(ch, flag);
}

int CH_read_blob_end(TZ_CHANNEL* ch, int* total, int* flag) {
  CH_BEGIN(ch, false);
  if (total == nullptr || flag == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = get_i32(ch, total)) return rc;
  return get_i32(ch, flag);
}

// Releases what the allocating reads obtained from malloc. Null is allowed, as free ignores it.
void CH_free(void* p) { free(p); }

}  // extern "C"
