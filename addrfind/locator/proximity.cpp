// proximity.cpp: spelling-tolerant comparison of names and the process-wide limit of "SpellingSensitivity".
#include "locator/proximity.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "placecore/le_base.h"
#include "placecore/le_text.h"
#include "zolkmt/zolkmt.h"

namespace {

// Written without a lock by every PROX_SetMaxCompareWeight (the last call wins); atomic only so that a reader on
// another thread sees a whole value.
std::atomic<int32_t> S_MaxCmpWeight{PROX_EQUAL};

// Upper-cased copy of at most PROX_MAX_TEXT bytes, cut at a whole character: every letter by Unicode's rules, as the
// matching engine upper-cases keys, so that a name compares with a key alike in any case.
void folded(const char* text, char* out) { ZOLK_strUpper(text, out, PROX_MAX_TEXT + 1); }

}  // namespace

extern "C" int32_t PROX_Compare(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  if (std::strcmp(a, b) == 0) return PROX_EQUAL;
  // Longer texts are compared on their first 255 characters: the comparison's work space holds no more.
  if (strnlen(a, PROX_MAX_TEXT + 1) > PROX_MAX_TEXT || strnlen(b, PROX_MAX_TEXT + 1) > PROX_MAX_TEXT)
    _Error("String size\n");
  // The measure itself is the matching engine's, on texts upper-cased first.
  char x[PROX_MAX_TEXT + 1], y[PROX_MAX_TEXT + 1];
  folded(a, x);
  folded(b, y);
  return ZOLK_strSimilarity(x, y);
}

extern "C" int32_t PROX_OCRCompare(const char* a, const char* b) { return PROX_Compare(a, b); }

extern "C" int32_t PROX_SetMaxCompareWeight(int32_t s) {
  int64_t limit = PROX_MIN_LIMIT + (static_cast<int64_t>(s) * PROX_MIN_LIMIT) / 100;
  if (limit < PROX_MIN_LIMIT) limit = PROX_MIN_LIMIT;
  if (limit > PROX_EQUAL) limit = PROX_EQUAL;
  S_MaxCmpWeight.store(static_cast<int32_t>(limit), std::memory_order_relaxed);
  return static_cast<int32_t>(limit);
}

extern "C" int _strprox(const char* a, const char* b, int32_t limit) { return PROX_Compare(a, b) >= limit ? 0 : 1; }

extern "C" int strprox(const char* a, const char* b) {
  return _strprox(a, b, S_MaxCmpWeight.load(std::memory_order_relaxed));
}

extern "C" int PROX_prefilter(const char* value, int32_t limit, PROX_Prefilter* out) {
  *out = PROX_Prefilter{};
  // The value as the comparison sees it: folded into its work space, then read character by character.
  char folded_value[PROX_MAX_TEXT + 1];
  folded(value != nullptr ? value : "", folded_value);
  uint32_t units[ZOLK_MAX_COMPARE];
  const int length = ZOLK_strCompareCharacters(folded_value, units);
  if (length == 0) return 0;
  bool seen[128] = {};
  int n = 0;
  for (int i = 0; i < length; ++i) {
    const uint32_t u = units[i];
    if (u == 0 || u >= 128 || seen[u]) continue;
    seen[u] = true;
    out->letters[n++] = static_cast<char>(u);
    if (u >= 'A' && u <= 'Z' && !seen[u + 32]) {
      seen[u + 32] = true;
      out->letters[n++] = static_cast<char>(u + 32);
    }
  }
  out->letters[n] = '\0';
  out->length = length;
  out->floor = limit - 301;
  // The fewest possible matches of a text of c characters that reach the floor. From one character on, the sum
  // reaches 600 at max(c, L) matches and falls as c grows, so the fewest for c + 1 are at least those for c: one walk
  // up over c and m together. The empty text has no character to match.
  auto sum = [&](int c, int m) {
    return 300.0 * std::min(m, c) / std::max(c, 1) + 300.0 * std::min(m, length) / length;
  };
  out->least[0] = sum(0, 0) >= out->floor ? 0 : PROX_PREFILTER_NEVER;
  int m = 0;
  for (int c = 1; c <= PROX_PREFILTER_LONGEST; ++c) {
    while (m < std::max(c, length) && sum(c, m) < out->floor) ++m;
    out->least[c] = m;
  }
  return 1;
}

extern "C" int PROX_prefilter_keeps(const PROX_Prefilter* p, const char* t) {
  if (t == nullptr) t = "";
  int64_t c = 0, bytes = 0, among = 0;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(t); *s != 0; ++s) {
    ++bytes;
    if ((*s & 0xC0) != 0x80) ++c;  // the first byte of a character
    if (*s < 128 && std::strchr(p->letters, *s) != nullptr) ++among;
  }
  if (c > PROX_PREFILTER_LONGEST) return 1;
  return among + 3 * (bytes - c) >= p->least[c] ? 1 : 0;
}
