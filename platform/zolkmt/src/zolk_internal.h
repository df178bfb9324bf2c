// zolk_internal.h: the records behind libzolkmt's handles and what its sources share: memory through the library's
// callbacks, the last-error text, rule-file lines read through the file callbacks, and numbers read the same way in
// every locale.
#pragma once

#include <stdint.h>

#include "zolkmt/zolkmt.h"

namespace zolk {

// Tags that tell a live handle of each kind from anything else.
enum : uint32_t {
  TAG_LIB = 0x5A4C4942,    // "ZLIB"
  TAG_MKEY = 0x5A4D4B59,   // "ZMKY"
  TAG_STAN = 0x5A53544E,   // "ZSTN"
  TAG_MT = 0x5A4D5443,     // "ZMTC"
  TAG_RULES = 0x5A52554C,  // "ZRUL"
  TAG_LIST = 0x5A4C5354,   // "ZLST"
  TAG_RESULT = 0x5A525354, // "ZRST"
  TAG_DEAD = 0xDEADDEAD,
};

// Allocation through the library's callbacks. alloc zero-fills.
void* alloc(ZOLK_LIB* lib, size_t size);
void* grow(ZOLK_LIB* lib, void* p, size_t size);
void release(ZOLK_LIB* lib, void* p);

// Records the code and text (printf-style) of a failure on the library and returns the code.
int fail(ZOLK_LIB* lib, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Forgets the last failure.
void clear_error(ZOLK_LIB* lib);

// One field of a key: name, type 'C' or 'N', start and size in the key's copy form, and where its value lives.
struct Field {
  char name[ZOLK_FIELD_NAME_SIZE];
  uint8_t type;
  int16_t start;
  int16_t size;
  int32_t value_at;  // offset of its value (size + 1 bytes) in Key::values
};

// What the key set asks of the standardiser that defined a key. The standardiser sits above the key set (it makes
// its key there) and supplies these when it defines the key, so that the key set never calls up into it.
struct KeyDefinerHooks {
  // Tells a standardiser that its key is gone (its key set closed first); it then answers ZOLK_BAD_HANDLE.
  void (*detach_key)(ZOLK_STAN* stan);
  // A value set into field of stan's key by name, read as standardisation reads that part of a text, so that a part
  // typed in a field of its own matches as it does inside an address: a whole ZIP (5 or 9 digits, 5-4, 5 4) of the
  // ZIP field as its first five digits, a whole state (spelled out or abbreviated) of the state field as its standard
  // form. Anything else, and every other field's value, is value itself; out has 256 bytes.
  const char* (*standard_field_value)(const ZOLK_STAN* stan, int field, const char* value, char* out);
};

struct Key {
  char name[256];
  uint32_t serial;  // tells this key from a later one of the same name
  int field_count;
  Field fields[ZOLK_MAX_FIELDS];
  int16_t length;  // sum of the field sizes
  char* values;    // each field's value at its value_at, NUL-terminated
  int32_t values_size;
  ZOLK_STAN* stan;  // the standardiser that defined the key (one at a time)
  const KeyDefinerHooks* stan_hooks;  // what stan supplies while it is set
  Key* next;
};

// The key of that name, or null.
Key* find_key(ZOLK_MKEY* mk, const char* name);
// The index of the field of that name (any case), or -1.
int find_field(const Key* key, const char* name);
// Makes a key of that name with the fields given; ZOLK_KEY_EXISTS, ZOLK_NO_MEMORY.
int add_key(ZOLK_MKEY* mk, const char* name, const Field* fields, int field_count, Key** out);
// The key name of a rule file: its name up to the first '.'.
void key_name_of(const char* file, char* name, int size);
// Stores value upper-cased, trimmed and cut to the field's size.
void set_value(Key* key, int field, const char* value);
inline const char* value_of(const Key* key, int field) { return key->values + key->fields[field].value_at; }
ZOLK_LIB* library_of(ZOLK_MKEY* mk);

// A rule file open through the library's file callbacks, read line by line.
class RuleFile {
 public:
  explicit RuleFile(ZOLK_LIB* lib) : lib_(lib) {}
  ~RuleFile() { close(); }
  RuleFile(const RuleFile&) = delete;
  RuleFile& operator=(const RuleFile&) = delete;
  // ZOLK_FILE_OPEN (text: the name), ZOLK_NO_CALLBACK.
  int open(const char* name);
  // The next line without its line end into line (ZOLK_MAX_LINE + 1 bytes): 1, 0 at the end, or a code
  // (ZOLK_FILE_READ; ZOLK_SYNTAX for a line longer than ZOLK_MAX_LINE).
  int next(char* line);
  void close();
  const char* name() const { return name_; }
  int line_number() const { return line_; }
  // Records a syntax failure of the current line: "<file> line <n>: <reason>".
  int syntax(const char* reason);

 private:
  ZOLK_LIB* lib_;
  void* handle_ = nullptr;
  char name_[256] = {};
  int line_ = 0;
};

// Splits line in place into at most max words at blanks and tabs, after cutting it at the first ';'. The count.
int split_words(char* line, char** words, int max);
// Whole-text numbers, the same in every locale: 0 and *value, or -1.
int parse_int(const char* text, long* value);
int parse_double(const char* text, double* value);
// The leading digits of text as a number (house numbers such as 123A): 0, or -1 when it starts with no digit.
int leading_number(const char* text, long* value);
// Case-blind equality of ASCII texts.
bool equal_nocase(const char* a, const char* b);
// Copies at most size - 1 characters and a NUL.
void copy_text(char* dst, const char* src, int size);
// The length of text's first length bytes cut to at most max bytes at a whole UTF-8 character.
int cut_whole(const char* text, int length, int max);

}  // namespace zolk

struct ZOLK_LIB {
  uint32_t tag;
  void* slots[ZOLK_CB_COUNT];
  void* client_data;
  int last_code;
  char error_text[ZOLK_ERROR_TEXT_SIZE];
};

struct ZOLK_MKEY {
  uint32_t tag;
  ZOLK_LIB* lib;
  zolk::Key* keys;
};
