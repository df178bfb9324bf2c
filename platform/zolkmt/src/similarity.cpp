// similarity.cpp: the text similarity the matcher's UNCERT lines and the locator's spelling tolerance use: 900 times
// a Jaro similarity whose window grows with the longer text, case-blind, without allocating.
#include <cstring>

#include "zolkmt/zolkmt.h"

namespace {

inline unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

}  // namespace

extern "C" int ZOLK_strSimilarity(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  if (std::strcmp(a, b) == 0) return 900;
  // Both texts are looked at on their first ZOLK_MAX_COMPARE characters, which the marks below cover.
  int len1 = static_cast<int>(strnlen(a, ZOLK_MAX_COMPARE));
  int len2 = static_cast<int>(strnlen(b, ZOLK_MAX_COMPARE));
  int longer = len1 > len2 ? len1 : len2;
  int w = longer <= 10 ? 2 : (longer <= 15 ? 3 : 4);
  bool mark1[ZOLK_MAX_COMPARE + 1] = {};
  bool mark2[ZOLK_MAX_COMPARE + 1] = {};
  int m = 0;
  for (int i = 0; i < len1; ++i) {
    unsigned char c = upper(static_cast<unsigned char>(a[i]));
    int from = i - w < 0 ? 0 : i - w;
    int to = i + w < len2 ? i + w : len2;
    for (int j = from; j < to; ++j) {
      if (!mark2[j] && upper(static_cast<unsigned char>(b[j])) == c) {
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
    if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[j]))) ++t;
    ++j;
  }
  // Single precision, in this order, so that equal inputs give equal results everywhere.
  float m300 = 300.0f * static_cast<float>(m);
  float sum = m300 / static_cast<float>(len1) + m300 / static_cast<float>(len2);
  float third = (300.0f * (static_cast<float>(m) - static_cast<float>(t) * 0.5f)) / static_cast<float>(m);
  return static_cast<int>(sum + third);
}
