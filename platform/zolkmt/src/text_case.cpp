// text_case.cpp: upper-casing of UTF-8 text for keys, standardisation and the records they are compared with, by
// Unicode's rules (ICU), so that "élysée" and "Élysée" give one key.
#include <unicode/casemap.h>

#include <cstring>
#include <string>

#include "zolk_internal.h"

namespace zolk {

int cut_whole(const char* text, int length, int max) {
  if (length <= max) return length;
  int n = max < 0 ? 0 : max;
  // Back to the first byte of the character the cut would split (a continuation byte is 10xxxxxx).
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace zolk

extern "C" int ZOLK_strUpper(const char* text, char* out, int size) {
  if (out == nullptr || size <= 0) return 0;
  out[0] = '\0';
  if (text == nullptr) return 0;
  const int length = static_cast<int>(std::strlen(text));
  // Upper case may be longer than the text (ß is SS): room for all of it first, the cut after.
  char room[1024];
  std::string grown;
  const char* upper = room;
  UErrorCode status = U_ZERO_ERROR;
  int n = icu::CaseMap::utf8ToUpper("", 0, text, length, room, sizeof room, nullptr, status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    grown.resize(static_cast<size_t>(n));
    status = U_ZERO_ERROR;
    n = icu::CaseMap::utf8ToUpper("", 0, text, length, grown.data(), n, nullptr, status);
    upper = grown.data();
  }
  if (U_FAILURE(status)) {
    // ICU refused the text as a whole: its ASCII letters upper-cased, every other byte as it is.
    grown.assign(text, static_cast<size_t>(length));
    for (char& c : grown)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = grown.data();
    n = length;
  }
  n = zolk::cut_whole(upper, n, size - 1);
  std::memcpy(out, upper, static_cast<size_t>(n));
  out[n] = '\0';
  return n;
}
