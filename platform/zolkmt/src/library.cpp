// library.cpp: the engine library record: its callback slots with the C library's functions as defaults, the client
// data, the last-error text, memory through the callbacks, and rule files read line by line through the file slots.
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zolk_internal.h"

namespace {

// The built-in functions take the library only to match the callback types and never read it.
void* default_malloc(ZOLK_LIB*, size_t size) { return std::malloc(size); }
void* default_realloc(ZOLK_LIB*, void* p, size_t size) { return std::realloc(p, size); }
void default_free(ZOLK_LIB*, void* p) { std::free(p); }
void* default_fopen(ZOLK_LIB*, const char* name, const char* mode) { return std::fopen(name, mode); }
int default_fclose(ZOLK_LIB*, void* f) { return std::fclose(static_cast<FILE*>(f)); }
int default_fflush(ZOLK_LIB*, void* f) { return std::fflush(static_cast<FILE*>(f)); }
int default_feof(ZOLK_LIB*, void* f) { return std::feof(static_cast<FILE*>(f)); }
int default_fseek(ZOLK_LIB*, void* f, long offset, int whence) {
  return std::fseek(static_cast<FILE*>(f), offset, whence);
}
void default_rewind(ZOLK_LIB*, void* f) { std::rewind(static_cast<FILE*>(f)); }
int default_fgetc(ZOLK_LIB*, void* f) { return std::fgetc(static_cast<FILE*>(f)); }
char* default_fgets(ZOLK_LIB*, char* buffer, int n, void* f) { return std::fgets(buffer, n, static_cast<FILE*>(f)); }
size_t default_fread(ZOLK_LIB*, void* p, size_t size, size_t count, void* f) {
  return std::fread(p, size, count, static_cast<FILE*>(f));
}
size_t default_fwrite(ZOLK_LIB*, const void* p, size_t size, size_t count, void* f) {
  return std::fwrite(p, size, count, static_cast<FILE*>(f));
}

// Entries must stand in the order of ZOLK_SLOTS, because ZOLK_LibInit copies the table whole and
// ZOLK_cbSet picks from it by slot number.
void* const kDefaults[ZOLK_CB_COUNT] = {
    reinterpret_cast<void*>(default_malloc), reinterpret_cast<void*>(default_realloc),
    reinterpret_cast<void*>(default_free),   reinterpret_cast<void*>(default_fopen),
    reinterpret_cast<void*>(default_fclose), reinterpret_cast<void*>(default_fflush),
    reinterpret_cast<void*>(default_feof),   reinterpret_cast<void*>(default_fseek),
    reinterpret_cast<void*>(default_rewind), reinterpret_cast<void*>(default_fgetc),
    reinterpret_cast<void*>(default_fgets),  reinterpret_cast<void*>(default_fread),
    reinterpret_cast<void*>(default_fwrite),
};

bool live(const ZOLK_LIB* lib) { return lib != nullptr && lib->tag == zolk::TAG_LIB; }

// F must be the callback type that belongs to slot s; the slots hold plain void pointers, so the
// compiler cannot catch a mismatch.
template <class F>
F slot(ZOLK_LIB* lib, int s) {
  return reinterpret_cast<F>(lib->slots[s]);
}

}  // namespace

namespace zolk {

// Memory comes back zeroed whatever the callback returns. A size of 0 asks for one byte, so that
// null means failure only.
void* alloc(ZOLK_LIB* lib, size_t size) {
  void* p = slot<ZOLK_MALLOC_FN>(lib, ZOLK_CB_MALLOC)(lib, size == 0 ? 1 : size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}
// Unlike alloc, this does not clear the added bytes. Keep the old pointer until the result is
// known to be non-null.
void* grow(ZOLK_LIB* lib, void* p, size_t size) { return slot<ZOLK_REALLOC_FN>(lib, ZOLK_CB_REALLOC)(lib, p, size); }
void release(ZOLK_LIB* lib, void* p) {
  if (p != nullptr) slot<ZOLK_FREE_FN>(lib, ZOLK_CB_FREE)(lib, p);
}

// Hands code back so that a caller can record and return a failure in one statement. Each failure
// replaces the one before; text too long for the buffer is cut.
int fail(ZOLK_LIB* lib, int code, const char* format, ...) {
  if (lib == nullptr) return code;
  lib->last_code = code;
  va_list args;
  va_start(args, format);
  std::vsnprintf(lib->error_text, sizeof lib->error_text, format, args);
  va_end(args);
  return code;
}

void clear_error(ZOLK_LIB* lib) {
  lib->last_code = 0;
  lib->error_text[0] = '\0';
}

// The name is copied first because every message quotes it. The copy may be cut to name_'s size,
// so the file itself is opened by the full name.
int RuleFile::open(const char* name) {
  copy_text(name_, name, sizeof name_);
  line_ = 0;
  auto fopen_fn = slot<ZOLK_FOPEN_FN>(lib_, ZOLK_CB_FOPEN);
  // next and close call their slots without a test, so all of them are checked before a file is
  // opened.
  if (fopen_fn == nullptr || lib_->slots[ZOLK_CB_FGETS] == nullptr || lib_->slots[ZOLK_CB_FEOF] == nullptr ||
      lib_->slots[ZOLK_CB_FCLOSE] == nullptr)
    return fail(lib_, ZOLK_NO_CALLBACK, "%s: no file callbacks", name_);
  handle_ = fopen_fn(lib_, name, "rt");
  if (handle_ == nullptr) return fail(lib_, ZOLK_FILE_OPEN, "%s: cannot open", name_);
  return 0;
}

// Gives 1 with a line, 0 at the end of the file, or ZOLK_FILE_READ or ZOLK_SYNTAX. line must hold
// ZOLK_MAX_LINE + 1 bytes. A blank line gives 1 and an empty text, so it does not end the reading.
int RuleFile::next(char* line) {
  char buffer[ZOLK_MAX_LINE + 1];
  if (slot<ZOLK_FGETS_FN>(lib_, ZOLK_CB_FGETS)(lib_, buffer, sizeof buffer, handle_) == nullptr) {
    // A null from the fgets slot means either the end or a failure; only the feof slot tells them
    // apart.
    if (slot<ZOLK_FEOF_FN>(lib_, ZOLK_CB_FEOF)(lib_, handle_) != 0) return 0;
    return fail(lib_, ZOLK_FILE_READ, "%s line %d: read failure", name_, line_ + 1);
  }
  // Counted before the length check, so that a syntax error names the line just read.
  ++line_;
  buffer[ZOLK_MAX_LINE] = '\0';
  size_t n = std::strlen(buffer);
  bool ended = n > 0 && buffer[n - 1] == '\n';
  // A full buffer without a line end is a line longer than the engine reads, unless the file ends right there.
  if (!ended && n == ZOLK_MAX_LINE && slot<ZOLK_FEOF_FN>(lib_, ZOLK_CB_FEOF)(lib_, handle_) == 0)
    return syntax("line longer than 511 characters");
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = '\0';
  std::memcpy(line, buffer, n + 1);
  return 1;
}

// Clearing the handle makes a second close do nothing.
void RuleFile::close() {
  if (handle_ != nullptr) slot<ZOLK_FCLOSE_FN>(lib_, ZOLK_CB_FCLOSE)(lib_, handle_);
  handle_ = nullptr;
}

int RuleFile::syntax(const char* reason) { return fail(lib_, ZOLK_SYNTAX, "%s line %d: %s", name_, line_, reason); }

// Splits in place: the words point into line and last only as long as it does. "A  B ; x" gives
// "A" and "B", count 2. Splitting stops at max words, and the rest is ignored.
int split_words(char* line, char** words, int max) {
  // The first ';' starts a comment even inside a word: "AB;C" leaves "AB".
  char* comment = std::strchr(line, ';');
  if (comment != nullptr) *comment = '\0';
  int count = 0;
  char* p = line;
  while (*p != '\0' && count < max) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    words[count++] = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    if (*p != '\0') *p++ = '\0';
  }
  return count;
}

// The whole text must be a number: "-12" passes, while "", "+5", " 5" and "12a" give -1, as does a
// value too large for long. Use *value only on 0, since "12a" has already stored 12.
int parse_int(const char* text, long* value) {
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, *value);
  return (ec == std::errc() && ptr == end && ptr != text) ? 0 : -1;
}

// from_chars ignores the locale, so the decimal separator is always a point; both "1.5" and "1e3"
// are accepted.
int parse_double(const char* text, double* value) {
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, *value, std::chars_format::general);
  return (ec == std::errc() && ptr == end && ptr != text) ? 0 : -1;
}

// Reads the digits at the front and ignores what follows: " 12B" gives 12, "B12" gives -1. Leading
// zeros count towards the nine digits.
int leading_number(const char* text, long* value) {
  while (*text == ' ') ++text;
  const char* end = text;
  while (*end >= '0' && *end <= '9') ++end;
  if (end == text) return -1;
  // Nine digits at most: house numbers, not a way to overflow.
  if (end - text > 9) return -1;
  auto [ptr, ec] = std::from_chars(text, end, *value);
  return ec == std::errc() ? 0 : -1;
}

// Folds ASCII letters only; bytes of accented letters must match exactly. A text that is a prefix
// of the other differs at its closing NUL.
bool equal_nocase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 'a' + 'A');
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 'a' + 'A');
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

// Ends dst with a NUL whenever size is at least 1, and leaves it untouched otherwise. The cut is
// by bytes, so it can split a UTF-8 character.
void copy_text(char* dst, const char* src, int size) {
  if (size <= 0) return;
  int i = 0;
  for (; i < size - 1 && src[i] != '\0'; ++i) dst[i] = src[i];
  dst[i] = '\0';
}

}  // namespace zolk

extern "C" {

// The record comes from calloc directly, as no callback exists yet; ZOLK_LibExit therefore uses
// std::free and not the free slot.
int ZOLK_LibInit(ZOLK_LIB** lib) {
  if (lib == nullptr) return 0;
  *lib = static_cast<ZOLK_LIB*>(std::calloc(1, sizeof(ZOLK_LIB)));
  if (*lib == nullptr) return 0;
  (*lib)->tag = zolk::TAG_LIB;
  std::memcpy((*lib)->slots, kDefaults, sizeof kDefaults);
  return 1;
}

int ZOLK_LibExit(ZOLK_LIB* lib) {
  if (lib == nullptr) return 0;
  if (!live(lib)) return ZOLK_BAD_HANDLE;
  lib->tag = zolk::TAG_DEAD;
  std::free(lib);
  return 0;
}

int ZOLK_LibSetClientData(ZOLK_LIB* lib, void* data) {
  if (!live(lib)) return ZOLK_BAD_HANDLE;
  lib->client_data = data;
  return 0;
}

void* ZOLK_LibGetClientData(ZOLK_LIB* lib) { return live(lib) ? lib->client_data : nullptr; }

// Replacing the memory slots while blocks are still held sends those blocks to the new free
// function, as release reads the slot at call time.
int ZOLK_cbSet(ZOLK_LIB* lib, int slot_index, void* fn) {
  if (!live(lib)) return ZOLK_BAD_HANDLE;
  if (slot_index < 0 || slot_index >= ZOLK_CB_COUNT) return ZOLK_BAD_ARGUMENT;
  lib->slots[slot_index] = fn != nullptr ? fn : kDefaults[slot_index];
  return 0;
}

void* ZOLK_cbGet(ZOLK_LIB* lib, int slot_index) {
  if (!live(lib) || slot_index < 0 || slot_index >= ZOLK_CB_COUNT) return nullptr;
  return lib->slots[slot_index];
}

// A null text still returns the code. Reading does not reset the error.
int ZOLK_LibGetErrorText(ZOLK_LIB* lib, char* text, int size) {
  if (!live(lib)) return ZOLK_BAD_HANDLE;
  if (text != nullptr) zolk::copy_text(text, lib->error_text, size);
  return lib->last_code;
}

}  // extern "C"
