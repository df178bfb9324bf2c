// similarity.cpp: the text similarity the matcher's UNCERT lines and the locator's spelling tolerance use: 900 times
// a Jaro similarity whose window grows with the longer text, over characters (not UTF-8 bytes), case-blind, without
// allocating.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

#include "zolkmt/zolkmt.h"

namespace {

// A byte that begins no character of UTF-8 stands for itself, apart from every character.
constexpr uint32_t kLoneByte = 0x200000;

// The first ZOLK_MAX_COMPARE characters of a text, upper-cased one by one, so that an accented letter counts as one
// letter like any other. The number of characters.
int characters(const char* text, uint32_t* out) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  const int32_t length = static_cast<int32_t>(std::strlen(text));
  int n = 0;
  for (int32_t i = 0; i < length && n < ZOLK_MAX_COMPARE;) {
    UChar32 c = 0;
    const int32_t at = i;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out[n++] = kLoneByte | s[at];
      i = at + 1;
      continue;
    }
    out[n++] = c < 0x80 ? static_cast<uint32_t>((c >= 'a' && c <= 'z') ? c - 32 : c) : static_cast<uint32_t>(u_toupper(c));
  }
  return n;
}

}  // namespace

extern "C" int ZOLK_strCompareCharacters(const char* text, uint32_t* out) {
  return characters(text != nullptr ? text : "", out);
}

extern "C" int ZOLK_strSimilarity(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  if (std::strcmp(a, b) == 0) return 900;
  uint32_t x[ZOLK_MAX_COMPARE], y[ZOLK_MAX_COMPARE];
  const int len1 = characters(a, x);
  const int len2 = characters(b, y);
  int longer = len1 > len2 ? len1 : len2;
  int w = longer <= 10 ? 2 : (longer <= 15 ? 3 : 4);
  bool mark1[ZOLK_MAX_COMPARE + 1] = {};
  bool mark2[ZOLK_MAX_COMPARE + 1] = {};
  int m = 0;
  for (int i = 0; i < len1; ++i) {
    int from = i - w < 0 ? 0 : i - w;
    int to = i + w < len2 ? i + w : len2;
    for (int j = from; j < to; ++j) {
      if (!mark2[j] && y[j] == x[i]) {
        mark1[i] = mark2[j] = true;
        ++m;
        break;
      }
    }
  }
  if (m == 0) return 0;
  int t = 0;
  int j = 0;
  for (int i = 0; i < len1; ++i) {
    if (!mark1[i]) continue;
    while (!mark2[j]) ++j;
    if (x[i] != y[j]) ++t;
    ++j;
  }
  // Single precision, in this order, so that equal inputs give equal results everywhere.
  float m300 = 300.0f * static_cast<float>(m);
  float sum = m300 / static_cast<float>(len1) + m300 / static_cast<float>(len2);
  float third = (300.0f * (static_cast<float>(m) - static_cast<float>(t) * 0.5f)) / static_cast<float>(m);
  return static_cast<int>(sum + third);
}
