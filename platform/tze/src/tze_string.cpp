// tze_string.cpp: UTF-16 string routines, code-page conversions and plain buffers of libtze.
// The windows-1252 table and the UTF-8 encoder here also serve the other sources (tze_text_internal.h).
#include "tze/tze_string.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tze/tze_errors.h"
#include "tze_text_internal.h"

namespace tze_text {

namespace {
// windows-1252 0x80-0x9F; the five undefined bytes keep their C1 code point so that every byte round-trips.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
}  // namespace

// Outside 0x80-0x9F a windows-1252 byte equals its code point, so the table is needed for those 32
// values only. Byte 0x80 gives 0x20AC, and byte 0xE9 stays 0xE9.
char16_t cp1252_to_unit(unsigned char b) {
  return (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
}

// Reverses cp1252_to_unit by searching its table, so the two cannot drift apart. 0x20AC gives byte
// 0x80 and 0x81 gives itself, while a code point with no byte, such as 0x4E00 or 0x80, becomes
// '?'.
char cp1252_from(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (unsigned b = 0x80; b <= 0x9F; ++b)
    if (cp1252_to_unit(static_cast<unsigned char>(b)) == cp) return static_cast<char>(b);
  return '?';
}

// Writes one to four bytes without a terminator and returns how many, so out needs room for four.
// The value is not checked: callers pass code points that are neither surrogates nor above
// 0x10FFFF. 0x20AC becomes E2 82 AC.
size_t utf8_encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace tze_text

namespace {

using tze_text::cp1252_from;
using tze_text::cp1252_to_unit;
using tze_text::utf8_encode;

// Stands in for input that cannot be decoded, so conversions carry on instead of failing. In
// windows-1252 output it turns into '?', as it has no byte there.
constexpr char32_t kReplacement = 0xFFFD;

// Counts the allocations still to succeed before one is refused; -1 switches the hook off. With 2,
// two allocations succeed and the third returns null, after which the hook is off again.
std::atomic<int> g_fail_alloc_after{-1};

// All allocations that the failure hook may refuse go through here.
void* checked_alloc(size_t bytes, bool zero) {
  // A failed exchange reloads left, so each round decides on the current value. If another thread
  // has used up the refusal in the meantime, left becomes -1 and the loop ends with a normal
  // allocation.
  int left = g_fail_alloc_after.load();
  while (left >= 0) {
    if (left == 0) {
      if (g_fail_alloc_after.compare_exchange_weak(left, -1)) return nullptr;
    } else if (g_fail_alloc_after.compare_exchange_weak(left, left - 1)) {
      break;
    }
  }
  // malloc(0) may return null, which callers would take for lack of memory; asking for one byte
  // keeps null as a sign of failure only.
  if (bytes == 0) bytes = 1;
  return zero ? calloc(1, bytes) : malloc(bytes);
}

bool is_high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// One code point of UTF-16 text at s (not at the terminator); *units = units it occupies.
char32_t next_utf16(const char16_t* s, size_t* units) {
  // Reading s[1] stays inside the string, because s[0] is not the terminator when it is a high
  // surrogate; at worst s[1] is the terminator, which is no low surrogate.
  if (is_high(s[0]) && is_low(s[1])) {
    *units = 2;
    // Each surrogate carries ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    return 0x10000 + ((static_cast<char32_t>(s[0]) - 0xD800) << 10) + (s[1] - 0xDC00);
  }
  *units = 1;
  // Half a pair counts as one unit and decodes to the replacement, so no surrogate ever reaches
  // the UTF-8 encoder from here.
  return (is_high(s[0]) || is_low(s[0])) ? kReplacement : s[0];
}

// One code point of UTF-8 text at s (not at the terminator); *bytes = bytes consumed. Invalid input gives
// U+FFFD and consumes the maximal subpart of an ill-formed sequence (at least one byte).
char32_t next_utf8(const unsigned char* s, size_t* bytes) {
  unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *bytes = 1;
    return b0;
  }
  int need;
  char32_t cp;
  // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte only;
  // the loop puts the full range back after each byte it accepts.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out, since they could only begin an overlong form of a one-byte
  // character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0 a second byte below A0 would spell a value that fits in two bytes. F0 has the same
    // kind of lower bound against three-byte values, and the upper bound for F4 keeps the result
    // at or below 0x10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bytes = 1;
    return kReplacement;
  }
  size_t i = 1;
  for (int k = 0; k < need; ++k, ++i) {
    unsigned char b = s[i];
    // The terminator is below lo, so a sequence cut off by the end of the string stops here and is
    // never read past. The offending byte is not consumed: E2 82 41 gives one replacement for two
    // bytes, and 41 is then decoded as 'A'.
    if (b < lo || b > hi) {
      *bytes = i;
      return kReplacement;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  *bytes = i;
  return cp;
}

size_t utf16_units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

// Returns the number of units written, which has to agree with utf16_units, as widen checks the
// room with that before calling this. 0x1F600 leaves 0xF600 after the subtraction and becomes D83D
// DE00.
size_t put_utf16(char32_t cp, char16_t* out) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
  }
  out[0] = static_cast<char16_t>(cp);
  return 1;
}

// Both units are widened to int, so the subtraction cannot wrap. The order is that of code units,
// which puts surrogate pairs before 0xE000-0xFFFF although their code points are higher.
int diff(char16_t a, char16_t b) { return static_cast<int>(a) - static_cast<int>(b); }

// Works in place and strips only spaces and tabs, at both ends. Blanks inside the text stay.
template <typename T>
T* strip_blanks(T* s) {
  if (s == nullptr) return s;
  size_t len = 0;
  while (s[len] != 0) ++len;
  size_t start = 0;
  while (start < len && (s[start] == ' ' || s[start] == '\t')) ++start;
  // Stopping at start keeps a string of blanks alone from running below its beginning; it ends up
  // empty. For " ab " start is 1 and end is 3, so two characters move to the front and the
  // terminator goes to index 2.
  size_t end = len;
  while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  // Source and destination overlap, hence memmove. The terminator is not part of the move and is
  // written afterwards.
  if (start > 0) memmove(s, s + start, (end - start) * sizeof(T));
  s[end - start] = 0;
  return s;
}

enum class CodePage { kCp1252, kLatin1, kUtf8, kUnknown };

CodePage code_page(int codepage) {
  // Code page 0 means windows-1252, the default. Other numbers are not errors here; the caller has
  // to test for kUnknown before converting, because widen would treat it as windows-1252.
  switch (codepage) {
    case 0:
    case 1252:
      return CodePage::kCp1252;
    case 28591:
      return CodePage::kLatin1;
    case 65001:
      return CodePage::kUtf8;
    default:
      return CodePage::kUnknown;
  }
}

// 8-bit -> UTF-16 into dst of cap units incl. terminator (cap == SIZE_MAX: unbounded). Returns true when
// everything fitted.
bool widen(char16_t* dst, size_t cap, const char* src, CodePage page) {
  // Bytes above 0x7F would be negative where char is signed, which would break both the table
  // lookup and the UTF-8 range tests.
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  size_t out = 0;
  while (*s != 0) {
    char32_t cp;
    size_t used = 1;
    if (page == CodePage::kUtf8) cp = next_utf8(s, &used);
    else if (page == CodePage::kLatin1) cp = *s;
    else cp = cp1252_to_unit(*s);
    size_t need = utf16_units(cp);
    // One unit is kept for the terminator, so cap must be at least 1. The test covers the whole
    // code point, so a surrogate pair is never split: with cap 3, "a" followed by U+1F600 needs 1
    // + 2 units but has only 2, and the result is "a" and false.
    if (cap != SIZE_MAX && out + need > cap - 1) {
      dst[out] = 0;
      return false;
    }
    out += put_utf16(cp, dst + out);
    s += used;
  }
  dst[out] = 0;
  return true;
}

// UTF-16 -> windows-1252 into dst of cap bytes incl. terminator (SIZE_MAX: unbounded).
void narrow_cp1252(char* dst, size_t cap, const char16_t* src) {
  size_t out = 0;
  while (*src != 0 && (cap == SIZE_MAX || out + 1 < cap)) {
    size_t used;
    // Decoding whole code points makes a surrogate pair come out as a single '?' instead of two.
    char32_t cp = next_utf16(src, &used);
    dst[out++] = cp1252_from(cp);
    src += used;
  }
  dst[out] = 0;
}

// UTF-8 length in bytes of src, optionally stopping before `limit` bytes (0 = none); *cut tells whether it
// stopped early.
size_t utf8_length_of(const char16_t* src, size_t limit, bool* cut) {
  size_t total = 0;
  *cut = false;
  char tmp[4];
  while (*src != 0) {
    size_t used;
    size_t n = utf8_encode(next_utf16(src, &used), tmp);
    // Stops before a code point that would not fit whole. With a limit of 4, 'a' (1 byte) and
    // U+20AC (3 bytes) are counted, and a second U+20AC is cut off.
    if (limit != 0 && total + n > limit) {
      *cut = true;
      break;
    }
    total += n;
    src += used;
  }
  return total;
}

// Writes at most `bytes` bytes of UTF-8 (whole code points, as measured by utf8_length_of) and a terminator.
void write_utf8(char* dst, size_t bytes, const char16_t* src) {
  // dst needs bytes + 1. Given the length from utf8_length_of, this stops at the very same code
  // point, since every further one needs at least one byte.
  size_t out = 0;
  char tmp[4];
  while (*src != 0) {
    size_t used;
    size_t n = utf8_encode(next_utf16(src, &used), tmp);
    if (out + n > bytes) break;
    memcpy(dst + out, tmp, n);
    out += n;
    src += used;
  }
  dst[out] = 0;
}

size_t utf16_length_of(const char* src, size_t limit, bool* cut) {
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  size_t total = 0;
  *cut = false;
  while (*s != 0) {
    size_t used;
    // Decodes with the same function as widen, so an area sized from this count matches what widen
    // writes, with ill-formed input included.
    size_t n = utf16_units(next_utf8(s, &used));
    if (limit != 0 && total + n > limit) {
      *cut = true;
      break;
    }
    total += n;
    s += used;
  }
  return total;
}

bool pair_at(const char16_t* s, size_t i, size_t units) {
  // Bounded by units and not by a terminator: a high surrogate in the last position is no pair,
  // and nothing beyond the end is read.
  return i + 1 < units && s[i] >= 0xD800 && s[i] < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000;
}

// A unit outside the surrogates is one character by itself, the pair test is for the rest: every fetched text
// value is counted, so the common case stays one comparison. (Kept out of the extern "C" block below, where a
// helper would be an exported, interposable symbol that is never inlined.)
bool outside_surrogates(char16_t u) { return u < 0xD800 || u >= 0xE000; }

}  // namespace

extern "C" {

// Counts code units, not characters, and needs a terminated string; null is not handled.
size_t TZS_wstrlen(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Counts a surrogate pair as one character and a lone surrogate as one as well: the units D83D
// DE00 'a' give 2. The length comes from the caller alone, so zero units inside the text are
// counted too.
size_t TZS_wstr_char_count(const char16_t* s, size_t units) {
  if (s == nullptr) return 0;
  size_t chars = 0;
  for (size_t i = 0; i < units; ++chars) i += outside_surrogates(s[i]) || !pair_at(s, i, units) ? 1 : 2;
  return chars;
}

// Turns a number of characters into a number of units without cutting a pair: for 'a' D83D DE00
// 'b', two characters take 3 units. Unlike TZS_wstr_char_count it also stops at a terminator, so
// units may be the size of the area.
size_t TZS_wstr_char_prefix(const char16_t* s, size_t units, size_t chars) {
  if (s == nullptr) return 0;
  size_t i = 0;
  for (size_t n = 0; n < chars && i < units && s[i] != 0; ++n)
    i += outside_surrogates(s[i]) || !pair_at(s, i, units) ? 1 : 2;
  return i;
}

char16_t* TZS_wstrcpy(char16_t* dst, const char16_t* src) {
  size_t i = 0;
  do {
    dst[i] = src[i];
  } while (src[i++] != 0);
  return dst;
}

// Behaves like strncpy: a short source is padded with zeros up to n, while one of n units or more
// leaves dst without a terminator.
char16_t* TZS_wstrncpy(char16_t* dst, const char16_t* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i] != 0; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

// Cuts the text to cap - 1 units and terminates it. The terminator is written in every case, so
// cap must be at least 1. A null source gives an empty string.
char16_t* TZS_wstrlcpy(char16_t* dst, const char16_t* src, size_t cap) {
  size_t i = 0;
  if (src != nullptr)
    for (; i + 1 < cap && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

char16_t* TZS_wstrcat(char16_t* dst, const char16_t* src) {
  TZS_wstrcpy(dst + TZS_wstrlen(dst), src);
  return dst;
}

// The caller owns the copy, which comes from malloc. Null is returned for a null source as well as
// for lack of memory.
char16_t* TZS_wstrdup(const char16_t* src) {
  if (src == nullptr) return nullptr;
  size_t n = TZS_wstrlen(src) + 1;
  auto* copy = static_cast<char16_t*>(checked_alloc(n * sizeof(char16_t), false));
  if (copy != nullptr) memcpy(copy, src, n * sizeof(char16_t));
  return copy;
}

int TZS_wstrcmp(const char16_t* a, const char16_t* b) {
  return TZS_wstrncmp(a, b, SIZE_MAX);
}

int TZS_wstrncmp(const char16_t* a, const char16_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Comparing before looking for the end makes the shorter string the smaller one, as its
    // terminator differs from the other's next unit.
    if (a[i] != b[i]) return diff(a[i], b[i]);
    if (a[i] == 0) break;
  }
  return 0;
}

int TZS_wstrcasecmp(const char16_t* a, const char16_t* b) {
  return TZS_wstrncasecmp(a, b, SIZE_MAX);
}

int TZS_wstrncasecmp(const char16_t* a, const char16_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char16_t fa = TZS_wfold(a[i]), fb = TZS_wfold(b[i]);
    if (fa != fb) return diff(fa, fb);
    // Of the two strings only a needs testing: the folded units are equal at this point and
    // nothing but zero folds to zero, so b ends here too.
    if (a[i] == 0) break;
  }
  return 0;
}

// Going up and then down brings together letters that share an uppercase form: final sigma 0x3C2
// goes through 0x3A3 to 0x3C3, and dotless 0x131 through 'I' to 'i'. Lowercasing alone would leave
// such letters different.
char16_t TZS_wfold(char16_t c) { return TZS_wtolower(TZS_wtoupper(c)); }

// Maps one unit to one unit, independent of the locale, for ASCII, Latin-1, Latin Extended-A, and
// the Greek and Cyrillic ranges below; everything else comes back unchanged. A letter whose
// uppercase needs two, such as 0xDF, therefore stays as it is.
char16_t TZS_wtoupper(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
  if (c < 0x100) {
    // 0xF7 is the division sign, sitting in the middle of the lowercase letters.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c == 0xB5) return 0x39C;
    return c;
  }
  if (c < 0x180) {
    // Has to come before the pair rule, which would see an odd unit in the first range and turn
    // 0x131 into 0x130.
    if (c == 0x131) return 'I';
    if (c == 0x17F) return 'S';
    if (c == 0x138 || c == 0x149 || c == 0x130 || c == 0x178) return c;
    // Upper and lower case alternate here, but the parity changes between ranges: 0x101 goes to
    // 0x100, whereas 0x13A goes to 0x139.
    bool odd_lower = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);  // pairs start even
    bool even_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);  // pairs start odd
    if (odd_lower && (c & 1)) return static_cast<char16_t>(c - 1);
    if (even_lower && !(c & 1)) return static_cast<char16_t>(c - 1);
    return c;
  }
  if (c >= 0x386 && c <= 0x3CE) {
    // Final sigma is the exception, because subtracting 32 would give 0x3A2, which is not a
    // letter. The accented letters after this sit at other distances: 0x3AD - 37 = 0x388 and 0x3CD
    // - 63 = 0x38E.
    if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0x3A3 : static_cast<char16_t>(c - 32);
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 37);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 63);
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    if (c == 0x4CF) return 0x4C0;
    bool even_pairs = (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F);
    if (even_pairs && (c & 1)) return static_cast<char16_t>(c - 1);
    // In this stretch the uppercase letters are the odd ones, the reverse of the ranges above:
    // 0x4C2 goes to 0x4C1.
    if (c >= 0x4C1 && c <= 0x4CE && !(c & 1)) return static_cast<char16_t>(c - 1);
    return c;
  }
  return c;
}

// Follows the ranges of TZS_wtoupper with the opposite parity tests, so a pair added to one
// belongs in the other too. The two are not exact inverses: 0x130 becomes 'i', whose uppercase is
// 'I'.
char16_t TZS_wtolower(char16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c < 0x100) return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? static_cast<char16_t>(c + 32) : c;
  if (c < 0x180) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if (c == 0x138 || c == 0x149 || c == 0x131 || c == 0x17F) return c;
    bool even_upper = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (even_upper && !(c & 1)) return static_cast<char16_t>(c + 1);
    if (odd_upper && (c & 1)) return static_cast<char16_t>(c + 1);
    return c;
  }
  if (c >= 0x386 && c <= 0x3CE) {
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 32);
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return static_cast<char16_t>(c + 37);
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return static_cast<char16_t>(c + 63);
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {
    if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
    if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
    if (c == 0x4C0) return 0x4CF;
    bool even_pairs = (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F);
    if (even_pairs && !(c & 1)) return static_cast<char16_t>(c + 1);
    if (c >= 0x4C1 && c <= 0x4CE && (c & 1)) return static_cast<char16_t>(c + 1);
    return c;
  }
  return c;
}

const char16_t* TZS_wstrchr(const char16_t* s, char16_t c) {
  for (;; ++s) {
    // Testing for c before the terminator means that searching for 0 returns the end of the string
    // instead of null. TZS_wstrrchr keeps the same order.
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}

const char16_t* TZS_wstrrchr(const char16_t* s, char16_t c) {
  const char16_t* last = nullptr;
  for (;; ++s) {
    if (*s == c) last = s;
    if (*s == 0) return last;
  }
}

// An empty needle matches at the start. Near the end of hay the comparison stops at its
// terminator, so nothing beyond it is read.
const char16_t* TZS_wstrstr(const char16_t* hay, const char16_t* needle) {
  if (*needle == 0) return hay;
  size_t n = TZS_wstrlen(needle);
  for (; *hay != 0; ++hay)
    if (*hay == *needle && TZS_wstrncmp(hay, needle, n) == 0) return hay;
  return nullptr;
}

// Widens each windows-1252 byte before comparing, so byte 0x80 equals the unit 0x20AC. The order
// is that of UTF-16 units, not of bytes.
int TZS_wa_strcmp(const char16_t* w, const char* a) {
  const auto* b = reinterpret_cast<const unsigned char*>(a);
  for (size_t i = 0;; ++i) {
    char16_t u = cp1252_to_unit(b[i]);
    if (w[i] != u) return diff(w[i], u);
    if (w[i] == 0) return 0;
  }
}

int TZS_wa_strcasecmp(const char16_t* w, const char* a) {
  return TZS_wa_strncasecmp(w, a, SIZE_MAX);
}

int TZS_wa_strncasecmp(const char16_t* w, const char* a, size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(a);
  for (size_t i = 0; i < n; ++i) {
    char16_t fw = TZS_wfold(w[i]), fa = TZS_wfold(cp1252_to_unit(b[i]));
    if (fw != fa) return diff(fw, fa);
    if (w[i] == 0) break;
  }
  return 0;
}

char16_t* TZS_RemoveSpaces(char16_t* s) { return strip_blanks(s); }

char* TZS_RemoveSpacesA(char* s) { return strip_blanks(s); }

// Finds the last ch outside quotes: in a."b.c" with '.' it is the dot after a. Inside quotes only
// close_quote is looked for, which lets both quotes be the same character. A quote left open hides
// the rest of the string.
const char16_t* TZS_dstrrchr(const char16_t* s, char16_t ch, char16_t open_quote, char16_t close_quote) {
  if (s == nullptr) return nullptr;
  const char16_t* last = nullptr;
  bool quoted = false;
  for (; *s != 0; ++s) {
    if (quoted) {
      if (*s == close_quote) quoted = false;
    } else if (*s == open_quote) {
      quoted = true;
    } else if (*s == ch) {
      last = s;
    }
  }
  return last;
}

// Joins with exactly one slash: "/usr//" and "/bin" give "/usr/bin". The trimming stops at one
// character so that the root "/" survives, and the root needs no separator. With an empty dir the
// name is taken as it stands, leading slashes included.
int TZS_pathcat(char* dst, size_t cap, const char* dir, const char* name) {
  if (dst == nullptr || dir == nullptr || name == nullptr) return TZE_INVALID_POINTER;
  size_t dlen = strlen(dir);
  while (dlen > 1 && dir[dlen - 1] == '/') --dlen;
  bool root = dlen == 1 && dir[0] == '/';
  while (*name == '/' && dlen > 0) ++name;
  size_t nlen = strlen(name);
  size_t sep = (dlen == 0 || root) ? 0 : 1;
  if (dlen + sep + nlen + 1 > cap) {
    // When appending in place, the path already in dst is left as it was; otherwise dst becomes
    // empty instead of keeping old content.
    if (dst != dir && cap > 0) dst[0] = 0;
    return TZE_BUFFER_TOO_SMALL;
  }
  // dst and dir may be the same area, in which case only the separator and the name are added.
  if (dst != dir) memmove(dst, dir, dlen);
  if (sep) dst[dlen] = '/';
  memmove(dst + dlen + sep, name, nlen);
  dst[dlen + sep + nlen] = 0;
  return 0;
}

// On TZE_BUFFER_TOO_SMALL dst still holds a terminated string with the code points that fitted.
int TZS_utf8_to_wstr(char16_t* dst, size_t dst_units, const char* src) {
  if (dst == nullptr || src == nullptr || dst_units == 0) return TZE_INVALID_POINTER;
  return widen(dst, dst_units, src, CodePage::kUtf8) ? 0 : TZE_BUFFER_TOO_SMALL;
}

int TZS_wstr_to_utf8(char* dst, size_t dst_bytes, const char16_t* src) {
  if (dst == nullptr || src == nullptr || dst_bytes == 0) return TZE_INVALID_POINTER;
  // One pass, ASCII unit by unit (a client reads a text of every row this way); whole code points only, and
  // room for the terminator, also when that is all the area holds.
  const size_t room = dst_bytes - 1;
  size_t out = 0;
  int rc = 0;
  while (*src != 0) {
    if (*src < 0x80) {
      if (out == room) {
        rc = TZE_BUFFER_TOO_SMALL;
        break;
      }
      dst[out++] = static_cast<char>(*src++);
      continue;
    }
    size_t used;
    char tmp[4];
    const size_t n = utf8_encode(next_utf16(src, &used), tmp);
    // A code point that does not fit whole ends the text: with 4 bytes, 'a' followed by U+20AC
    // needs 1 + 3 but the room is 3, so dst gets "a" and the call answers TZE_BUFFER_TOO_SMALL.
    if (out + n > room) {
      rc = TZE_BUFFER_TOO_SMALL;
      break;
    }
    memcpy(dst + out, tmp, n);
    out += n;
    src += used;
  }
  dst[out] = 0;
  return rc;
}

// Measures first, then converts into an area of exactly that size. A limit of 0 means none. A text
// cut at the limit still returns 0, as cut is not passed on. *out is null after a failure;
// otherwise the caller owns it.
int TZS_utf8_to_wstr_alloc(const char* src, size_t limit_units, char16_t** out) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  if (src == nullptr) return TZE_INVALID_POINTER;
  bool cut;
  size_t n = utf16_length_of(src, limit_units, &cut);
  auto* w = static_cast<char16_t*>(checked_alloc((n + 1) * sizeof(char16_t), false));
  if (w == nullptr) return TZE_NO_MEMORY;
  widen(w, n + 1, src, CodePage::kUtf8);
  *out = w;
  return 0;
}

int TZS_wstr_to_utf8_alloc(const char16_t* src, size_t limit_bytes, char** out) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  if (src == nullptr) return TZE_INVALID_POINTER;
  bool cut;
  size_t n = utf8_length_of(src, limit_bytes, &cut);
  // n is already cut to whole code points within limit_bytes; the terminator comes on top of the
  // limit.
  auto* a = static_cast<char*>(checked_alloc(n + 1, false));
  if (a == nullptr) return TZE_NO_MEMORY;
  write_utf8(a, n, src);
  *out = a;
  return 0;
}

char16_t* TZS_wastrcpy(char16_t* dst, const char* src, int codepage) {
  return TZS_wastrncpy(dst, src, SIZE_MAX, codepage);
}

char16_t* TZS_wastrncpy(char16_t* dst, const char* src, size_t n, int codepage) {
  if (dst == nullptr || n == 0) return dst;
  CodePage page = code_page(codepage);
  // Null as the result marks a missing source or an unknown code page, with dst set to an empty
  // string. Text that was merely cut to n still returns dst.
  if (src == nullptr || page == CodePage::kUnknown) {
    dst[0] = 0;
    return nullptr;
  }
  widen(dst, n, src, page);
  return dst;
}

char* TZS_awstrcpy(char* dst, const char16_t* src) {
  return TZS_awstrncpy(dst, src, SIZE_MAX);
}

char* TZS_awstrncpy(char* dst, const char16_t* src, size_t n) {
  if (dst == nullptr || n == 0) return dst;
  if (src == nullptr) {
    dst[0] = 0;
    return nullptr;
  }
  narrow_cp1252(dst, n, src);
  return dst;
}

// n is the capacity including the terminator. The result counts the units written without it, so a
// source cut short cannot be told from one that fits exactly. With n of 0 nothing is written.
int TZS_WCharsFromAChars(char16_t* dst, const char* src, size_t n) {
  if (dst == nullptr || src == nullptr) return TZE_INVALID_POINTER;
  if (n == 0) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  size_t i = 0;
  for (; i + 1 < n && s[i] != 0; ++i) dst[i] = cp1252_to_unit(s[i]);
  dst[i] = 0;
  return static_cast<int>(i);
}

// The block is zeroed, and the allocation can be refused by the failure hook. TZS_buffer_free
// needs only the pointer; the size it is given is ignored.
void* TZS_buffer_alloc(size_t bytes) { return checked_alloc(bytes, true); }

void TZS_buffer_free(void* block, size_t /*bytes*/) { free(block); }

// Every negative value is stored as -1, which switches the hook off; 0 refuses the very next
// allocation.
void TZS_test_fail_alloc_after(int after) { g_fail_alloc_after.store(after < 0 ? -1 : after); }

}  // extern "C"
