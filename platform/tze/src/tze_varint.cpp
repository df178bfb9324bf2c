// tze_varint.cpp: encoder, decoders and size functions of the varLONG / varINT64 byte form.
// Both widths share one magnitude-and-sign codec; the int32 form only bounds its length and value.
#include "tze/tze_varint.h"

namespace {

constexpr int kMaxBytes64 = 10;
constexpr int kMaxBytes32 = 5;

// Magnitude as unsigned so that INT64_MIN (2^63) needs no negation of a signed value.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

unsigned char* encode(int64_t v, unsigned char* pos) {
  uint64_t mag = magnitude(v);
  unsigned char first = static_cast<unsigned char>(mag & 0x3F);
  if (v < 0) first |= 0x40;
  mag >>= 6;
  if (mag != 0) first |= 0x80;
  *pos++ = first;
  while (mag != 0) {
    unsigned char b = static_cast<unsigned char>(mag & 0x7F);
    mag >>= 7;
    if (mag != 0) b |= 0x80;
    *pos++ = b;
  }
  return pos;
}

int size_of(int64_t v) {
  uint64_t mag = magnitude(v) >> 6;
  int n = 1;
  for (; mag != 0; mag >>= 7) ++n;
  return n;
}

// Reads at most max_bytes bytes (and never at or past end when end is set). On success stores the sign and
// the magnitude; *complete tells whether the last byte read had no "more" bit; *overflow whether a group
// carried bits beyond 64.
const unsigned char* decode(const unsigned char* pos, const unsigned char* end, int max_bytes, bool* negative,
                            uint64_t* mag, bool* complete, bool* overflow) {
  *complete = false;
  *overflow = false;
  if (end != nullptr && pos >= end) return pos;
  unsigned char b = *pos++;
  *negative = (b & 0x40) != 0;
  *mag = b & 0x3F;
  int shift = 6;
  bool more = (b & 0x80) != 0;
  for (int count = 1; more && count < max_bytes; ++count) {
    if (end != nullptr && pos >= end) return pos;
    b = *pos++;
    uint64_t group = b & 0x7F;
    if (shift >= 64 || (shift > 57 && (group >> (64 - shift)) != 0)) *overflow = true;
    if (shift < 64) *mag |= group << shift;
    shift += 7;
    more = (b & 0x80) != 0;
  }
  *complete = !more;
  return pos;
}

int64_t to_signed(bool negative, uint64_t mag) {
  return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

}  // namespace

extern "C" {

unsigned char* TZS_encode_varLONG(int32_t v, unsigned char* pos) { return encode(v, pos); }

unsigned char* TZS_encode_varINT64(int64_t v, unsigned char* pos) { return encode(v, pos); }

const unsigned char* TZS_decode_varLONG(const unsigned char* pos, int32_t* v) {
  bool negative, complete, overflow;
  uint64_t mag = 0;
  pos = decode(pos, nullptr, kMaxBytes32, &negative, &mag, &complete, &overflow);
  *v = static_cast<int32_t>(to_signed(negative, mag));
  return pos;
}

const unsigned char* TZS_decode_varINT64(const unsigned char* pos, int64_t* v) {
  bool negative, complete, overflow;
  uint64_t mag = 0;
  pos = decode(pos, nullptr, kMaxBytes64, &negative, &mag, &complete, &overflow);
  *v = to_signed(negative, mag);
  return pos;
}

const unsigned char* TZS_decode_varLONG_n(const unsigned char* pos, const unsigned char* end, int32_t* v) {
  if (pos == nullptr || end == nullptr || v == nullptr) return nullptr;
  bool negative = false, complete, overflow;
  uint64_t mag = 0;
  const unsigned char* after = decode(pos, end, kMaxBytes32, &negative, &mag, &complete, &overflow);
  uint64_t limit = negative ? (uint64_t{1} << 31) : (uint64_t{1} << 31) - 1;
  if (!complete || overflow || mag > limit) return nullptr;
  *v = static_cast<int32_t>(to_signed(negative, mag));
  return after;
}

const unsigned char* TZS_decode_varINT64_n(const unsigned char* pos, const unsigned char* end, int64_t* v) {
  if (pos == nullptr || end == nullptr || v == nullptr) return nullptr;
  bool negative = false, complete, overflow;
  uint64_t mag = 0;
  const unsigned char* after = decode(pos, end, kMaxBytes64, &negative, &mag, &complete, &overflow);
  uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (!complete || overflow || mag > limit) return nullptr;
  *v = to_signed(negative, mag);
  return after;
}

int TZS_size_varLONG(int32_t v) { return size_of(v); }

int TZS_size_varINT64(int64_t v) { return size_of(v); }

int TZS_size_varLONG_array(const int32_t* values, int n) {
  int total = 0;
  for (int i = 0; values != nullptr && i < n; ++i) total += size_of(values[i]);
  return total;
}

int TZS_size_varINT64_array(const int64_t* values, int n) {
  int total = 0;
  for (int i = 0; values != nullptr && i < n; ++i) total += size_of(values[i]);
  return total;
}

}  // extern "C"
