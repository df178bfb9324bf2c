// tokens.cpp: cutting text lines into tokens in place. Reentrant: the scan position lives in the call.
#include "locator/tokens.h"

#include <cstring>

extern "C" {

char* find_tok(char* text, const char* characters) { return text + std::strcspn(text, characters); }

int get_tokens(char* line, int max, const char* delimiters, char comment, char** tokens, int* count) {
  static char empty[] = "";
  int found = 0;
  if (line != nullptr) {
    if (comment != '\0') {
      char* c = std::strchr(line, comment);
      if (c != nullptr) *c = '\0';
    }
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
    char* p = line;
    while (found < max) {
      p += std::strspn(p, delimiters);
      if (*p == '\0') break;
      if (found == max - 1) {
        // The last slot takes the rest of the line as it is (counted when there is one).
        tokens[found++] = p;
        break;
      }
      char* end = p + std::strcspn(p, delimiters);
      tokens[found++] = p;
      if (*end == '\0') {
        p = end;
      } else {
        *end = '\0';
        p = end + 1;
      }
    }
  }
  for (int i = found; i < max; ++i) tokens[i] = empty;
  if (count != nullptr) *count = found;
  return 0;
}

}  // extern "C"
