// tokens.cpp: cutting rule-file lines and property values into tokens, in place, without state between calls.
#include "locator/tokens.h"

#include <cstring>

extern "C" char* find_tok(char* text, const char* characters) {
  while (*text != '\0' && std::strchr(characters, *text) == nullptr) ++text;
  return text;
}

extern "C" int get_tokens(char* line, int max, const char* delimiters, char comment, char** tokens, int* count) {
  static char empty[1] = {'\0'};
  if (comment != '\0') {
    char* c = std::strchr(line, comment);
    if (c != nullptr) *c = '\0';
  }
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
  auto is_delimiter = [delimiters](char c) { return c != '\0' && std::strchr(delimiters, c) != nullptr; };
  int found = 0;
  char* p = line;
  while (found < max) {
    while (is_delimiter(*p)) ++p;
    if (found == max - 1) {
      // The last slot takes the rest of the line unsplit.
      tokens[found++] = p;
      break;
    }
    if (*p == '\0') break;
    tokens[found++] = p;
    while (*p != '\0' && !is_delimiter(*p)) ++p;
    if (*p != '\0') *p++ = '\0';
  }
  for (int i = found; i < max; ++i) tokens[i] = empty;
  if (count != nullptr) *count = found;
  return 0;
}
