// proximity.cpp: spelling-tolerant comparison of names and the process-wide limit of "SpellingSensitivity".
#include "locator/proximity.h"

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
