// tze_utf8.cpp: exact conversions between UTF-16 and UTF-8 and cuts of UTF-8 by characters (tze_string.h), for
// text that must reach its target as it was sent: nothing is replaced, a character is never split.
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze_text_internal.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Length of the UTF-8 sequence at p (1-4) in a text that ends with a NUL, or 0 when it is not a well-formed one.
// Reads no byte past the sequence its first byte announces (nor past a NUL): a caller may hold a text whose buffer
// ends with its last character.
int sequence_length(const unsigned char* p) {
  const size_t announced = tze_text::utf8_announced_length(p[0]);
  size_t available = 1;
  while (available < announced && p[available] != 0) ++available;
  char32_t cp = 0;
  return static_cast<int>(tze_text::utf8_decode(p, available, &cp));
}

// Walks the characters of src (at most max_chars of them when max_chars >= 0), handing each sequence to
// take(p, n). 0 at the end; -66 at a sequence that is not well formed; take's answer when it is not 0 (a positive
// one stops the walk with 0).
template <typename Take>
int walk_chars(const char* src, int max_chars, Take take) {
  int chars = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(src); *p != 0 && (max_chars < 0 || chars < max_chars);
       ++chars) {
    const int n = sequence_length(p);
    if (n == 0) return TZE_INVALID_PARAM_VALUE;
    if (int rc = take(p, n)) return rc > 0 ? 0 : rc;
    p += n;
  }
  return 0;
}

bool high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

namespace tze_text {

size_t utf8_announced_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
}

size_t utf8_decode(const unsigned char* s, size_t n, char32_t* cp) {
  if (n == 0) return 0;
  const size_t len = utf8_announced_length(s[0]);
  if (len == 0 || len > n) return 0;
  if (len == 1) {
    *cp = s[0];
    return 1;
  }
  // The lead byte's payload bits: 5, 4 or 3 for a sequence of 2, 3 or 4 bytes.
  static constexpr unsigned char kLeadBits[5] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t v = s[0] & kLeadBits[len];
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3F);
  }
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

}  // namespace tze_text

extern "C" {

int TZS_utf8_bytes_for(int chars) {
  if (chars < 0 || chars > (INT_MAX - 1) / 4) return -1;
  return 4 * chars + 1;
}

int TZS_utf8_valid(const char* src) {
  if (src == nullptr) return 1;
  return walk_chars(src, -1, [](const unsigned char*, int) { return 0; }) == 0 ? 1 : 0;
}

int TZS_wstr_to_utf8_exact(char* dst, size_t dst_bytes, const char16_t* src, int max_chars) {
  if (dst == nullptr || dst_bytes == 0) return TZE_INVALID_POINTER;
  dst[0] = 0;
  if (src == nullptr) return 0;
  size_t out = 0;
  int chars = 0;
  for (size_t i = 0; src[i] != 0 && (max_chars < 0 || chars < max_chars); ++chars) {
    uint32_t cp = src[i];
    // ASCII, most of what passes here (a locator's whole definition at each call), byte for unit.
    if (cp < 0x80) {
      if (out + 2 > dst_bytes) {
        dst[out] = 0;
        return TZE_BUFFER_TOO_SMALL;
      }
      dst[out++] = static_cast<char>(cp);
      ++i;
      continue;
    }
    size_t units = 1;
    if (high_surrogate(src[i])) {
      if (!low_surrogate(src[i + 1])) return TZE_INVALID_PARAM_VALUE;
      cp = 0x10000 + ((uint32_t(src[i]) - 0xD800) << 10) + (uint32_t(src[i + 1]) - 0xDC00);
      units = 2;
    } else if (low_surrogate(src[i])) {
      return TZE_INVALID_PARAM_VALUE;
    }
    unsigned char seq[4];
    size_t n = 0;
    if (cp < 0x80) {
      seq[n++] = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
      seq[n++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      seq[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      seq[n++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      seq[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      seq[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
      seq[n++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      seq[n++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      seq[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      seq[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
    if (out + n + 1 > dst_bytes) {
      dst[out] = 0;
      return TZE_BUFFER_TOO_SMALL;
    }
    std::memcpy(dst + out, seq, n);
    out += n;
    i += units;
  }
  dst[out] = 0;
  return 0;
}

int TZS_utf8_to_wstr_exact(char16_t* dst, size_t dst_units, const char* src, int max_chars) {
  if (dst == nullptr || dst_units == 0) return TZE_INVALID_POINTER;
  dst[0] = 0;
  if (src == nullptr) return 0;
  size_t out = 0;
  const int rc = walk_chars(src, max_chars, [&](const unsigned char* p, int n) {
    uint32_t cp = n == 1 ? p[0] : (p[0] & (0xFF >> (n + 1)));
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    const size_t units = cp >= 0x10000 ? 2 : 1;
    if (out + units + 1 > dst_units) return int(TZE_BUFFER_TOO_SMALL);
    if (units == 2) {
      dst[out++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      dst[out++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      dst[out++] = static_cast<char16_t>(cp);
    }
    return 0;
  });
  dst[out] = 0;
  return rc;
}

int TZS_utf8_copy_chars(char* dst, size_t dst_bytes, const char* src, int max_chars) {
  if (dst == nullptr || dst_bytes == 0) return src == nullptr || TZS_utf8_valid(src) ? 0 : TZE_INVALID_PARAM_VALUE;
  dst[0] = 0;
  if (src == nullptr) return 0;
  size_t out = 0;
  const int rc = walk_chars(src, max_chars, [&](const unsigned char* p, int n) {
    if (out + size_t(n) + 1 > dst_bytes) return 1;  // a cut at a whole character
    std::memcpy(dst + out, p, size_t(n));
    out += size_t(n);
    return 0;
  });
  dst[out] = 0;
  return rc;
}

}  // extern "C"
