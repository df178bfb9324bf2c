// text.cpp: character classes and case folding independent of the locale, the tokenizer, trimming and unquoting,
// bounded copies, environment lookups and expansion, and search-path file opening.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "placecore/le_text.h"

namespace placecore {

// Calls found(path) with the name as given when the search list is empty or the name absolute, else with each
// ';'-separated entry + '/' + name in order (within 1023 characters), until it answers true.
template <class Found>
void on_search_path(const char* name, const char* search_list, Found found) {
  if (search_list == nullptr || *search_list == 0 || is_absolute_pathname(name)) {
    found(name);
    return;
  }
  const char* p = search_list;
  while (true) {
    const char* end = std::strchr(p, ';');
    std::string entry(p, end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p));
    if (!entry.empty()) {
      std::string path = entry;
      if (path.back() != '/') path += '/';
      path += name;
      if (path.size() <= 1023 && found(path.c_str())) return;
    }
    if (end == nullptr) break;
    p = end + 1;
  }
}

}  // namespace placecore

extern "C" {

const int32_t ASCII_UPPER[128] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,  20,  21,  22,  23,  24, 25,
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45,  46,  47,  48,  49,  50, 51,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71,  72,  73,  74,  75,  76, 77,
    78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 65,  66,  67,  68,  69,  70, 71,
    72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 123, 124, 125, 126, 127,
};
const int32_t ASCII_LOWER[128] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,
    22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,
    44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  97,
    98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119,
    120, 121, 122, 91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109,
    110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
};
// 1 letter (A-Z, a-z, '_'), 2 digit, 4 '.' and ':', 8 white space.
const int32_t g_alphanumdot[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// A byte from 128 on stays as it is, as the C library's toupper leaves it in the C locale, whatever the process
// locale is. In UTF-8 it is part of a multi-byte character, and folding it alone would turn one character into
// another (U+00DC into U+00CC) or a lead byte into another; in the default code page SQL's "=" keeps its letters'
// cases apart too. Either way a comparison keeps apart what the database keeps apart.
int TOUPPER(int c) {
  c &= 0xFF;
  return c < 128 ? ASCII_UPPER[c] : c;
}

int TOLOWER(int c) {
  c &= 0xFF;
  return c < 128 ? ASCII_LOWER[c] : c;
}

int STRICMP(const char* a, const char* b) {
  // TOUPPER's fold, inline: a locator's properties are compared by name thousands of times at each locate.
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    const int cx = *x < 128 ? ASCII_UPPER[*x] : *x, cy = *y < 128 ? ASCII_UPPER[*y] : *y;
    if (cx != cy || *x == 0) return cx - cy;
  }
}

// From 128 on the classes answer 0, as the C library's do in the C locale, whatever the process locale is.
int ISSPACE(int c) { return c >= 0 && c < 128 ? g_alphanumdot[c] & 8 : 0; }
int ISALPHA(int c) { return c >= 0 && c < 128 ? g_alphanumdot[c] & 1 : 0; }
int ISALNUM(int c) { return c >= 0 && c < 128 ? g_alphanumdot[c] & 3 : 0; }
int ISDIGIT(int c) { return c >= 0 && c < 128 ? g_alphanumdot[c] & 2 : 0; }

int Tokenize(char* text, char** tokens, int max, int* count, char separator, char open_quote, char close_quote,
             char escape, char terminator, char pad) {
  for (int i = 0; i < max; ++i) tokens[i] = nullptr;
  if (max < 1) {
    if (count != nullptr) *count = 0;
    return -1;
  }
  char* read = text;
  if (pad != 0) {
    while (*read == pad) ++read;
  }
  char* write = read;
  int n = 1;
  tokens[0] = write;
  int depth = 0;
  bool escaped = false;
  bool last_was_close = false;
  int result = 0;
  char* token_start = write;
  auto trim_tail = [&](char* start, char* end) {
    while (pad != 0 && end > start && end[-1] == pad) --end;
    *end = 0;
  };
  for (; *read != 0; ++read) {
    const char c = *read;
    last_was_close = false;
    if (!escaped && depth == 0 && ((separator != 0 && c == separator) || (terminator != 0 && c == terminator))) {
      if (c == terminator) break;
      trim_tail(token_start, write);
      if (n == max) {
        // The next token would be one too many: the text ends here.
        result = -1;
        if (count != nullptr) *count = n;
        return result;
      }
      ++read;
      if (pad != 0) {
        while (*read == pad) ++read;
      }
      write = read;
      token_start = write;
      tokens[n++] = write;
      --read;  // the loop's ++ moves to the first character of the token
      continue;
    }
    if (!escaped && close_quote != 0 && c == close_quote && (depth > 0 || close_quote != open_quote)) {
      --depth;
      if (depth < 0) return -1;
      if (depth == 0) {
        last_was_close = true;
        continue;  // the outermost closing quote is dropped
      }
      *write++ = c;
      continue;
    }
    if (!escaped && open_quote != 0 && c == open_quote) {
      if (depth++ > 0) *write++ = c;
      continue;
    }
    if (escape != 0 && c == escape) {
      // Dropped, even right after another escape: the flag stays set for the character that follows.
      escaped = true;
      continue;
    }
    *write++ = c;
    escaped = false;
  }
  if (last_was_close) {
    *write = 0;
  } else {
    trim_tail(token_start, write);
  }
  if (count != nullptr) *count = n;
  if (depth != 0 || escaped) result = -1;
  return result;
}

char* Trim(char* text) {
  if (text == nullptr) return text;
  size_t n = std::strlen(text);
  while (n > 0 && ISSPACE(static_cast<unsigned char>(text[n - 1]))) text[--n] = 0;
  size_t start = 0;
  while (start < n && ISSPACE(static_cast<unsigned char>(text[start]))) ++start;
  if (start > 0) std::memmove(text, text + start, n - start + 1);
  return text;
}

char* Unquote(char* text, char quote) {
  if (text == nullptr) return text;
  const size_t n = std::strlen(text);
  if (n >= 2 && text[0] == quote && text[n - 1] == quote) {
    std::memmove(text, text + 1, n - 2);
    text[n - 2] = 0;
  }
  return text;
}

char* estrcpy(char* dst, const char* src) {
  const size_t n = std::strlen(src);
  std::memcpy(dst, src, n + 1);
  return dst + n;
}

char* estrncpy(char* dst, const char* src, int n) {
  if (n <= 0) return dst;
  size_t len = strnlen(src, static_cast<size_t>(n - 1));
  std::memcpy(dst, src, len);
  dst[len] = 0;
  return dst + len;
}

int get_environment_variable(const char* name, char* dst, int size) {
  if (name == nullptr || size <= 0) return LE_INVALID_VALUE;
  if (dst == nullptr) return LE_INVALID_POINTER;
  const char* value = std::getenv(name);
  if (value == nullptr) {
    dst[0] = 0;
    return -1;
  }
  estrncpy(dst, value, size);
  return 0;
}

int _expand_environment_variables(const char* text, char marker, char open, char close, int backslash_flag, char* dst,
                                  int size) {
  if (text == nullptr || size < 1) return LE_INVALID_VALUE;
  if (dst == nullptr) return LE_INVALID_POINTER;
  std::string out;
  for (const char* p = text; *p != 0;) {
    if (*p != marker) {
      out += *p++;
      continue;
    }
    ++p;
    std::string name;
    if (*p == open) {
      ++p;
      while (*p != 0 && *p != close) name += *p++;
      if (*p == close) ++p;
    } else {
      while (*p != 0 && ISALNUM(static_cast<unsigned char>(*p))) name += *p++;
    }
    char value[256];
    if (!name.empty() && get_environment_variable(name.c_str(), value, sizeof value) == 0) out += value;
  }
  if (out.size() > 255) out.resize(255);
  estrncpy(dst, out.c_str(), size);
  if (backslash_flag) {
    for (char* q = dst; *q != 0; ++q) {
      if (*q == '\\') *q = '/';
    }
  }
  return 0;
}

int expand_environment_variables(const char* text, char* dst, int size) {
  return _expand_environment_variables(text, '$', '{', '}', 1, dst, size);
}

int add_path_separator(char* path) {
  size_t n = std::strlen(path);
  if (n == 0 || path[n - 1] != '/') {
    path[n++] = '/';
    path[n] = 0;
  }
  return static_cast<int>(n);
}

int is_absolute_pathname(const char* path) { return path != nullptr && path[0] == '/' ? 1 : 0; }

FILE* fopen_with_search_path(const char* name, const char* mode, const char* search_list) {
  if (name == nullptr || mode == nullptr) return nullptr;
  FILE* f = nullptr;
  placecore::on_search_path(name, search_list, [&](const char* path) { return (f = std::fopen(path, mode)) != nullptr; });
  return f;
}

int stat_with_search_path(const char* name, const char* search_list, struct stat* st) {
  if (name == nullptr || st == nullptr) return -1;
  bool found = false;
  placecore::on_search_path(name, search_list, [&](const char* path) {
    return found = access(path, R_OK) == 0 && stat(path, st) == 0;
  });
  return found ? 0 : -1;
}

}  // extern "C"
