// sql_string.cpp: pooled, growable SQL text buffers and the text form of new UUIDs.
// A handed-back node keeps its allocation so the connection's next statement needs none.
#include "core/sql_string.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "pg_codec.h"
#include "tze/tze_errors.h"

namespace {

// Lengths here mix two measures: n_units counts UTF-16 units, while used and capacity count bytes,
// with used leaving out the terminator. Both failure codes are returned before anything is
// written, so the earlier text stays intact.
int append_units(_DB_SQLString* str, const char16_t* units, int n_units, bool narrow, const char* narrow_text) {
  if (n_units == 0) return 0;
  int n = n_units * 2;
  if (!str->unchecked) {
    long long needed = static_cast<long long>(str->used) + n;
    // Equality also counts as full because the terminator needs two more bytes: in a 100-byte area
    // 49 units (98 bytes) fit, but 50 (100 bytes) do not.
    if (needed >= str->capacity) {
      if (!str->growable) return TZE_SQL_TOO_LONG;
      // Adds the two terminator bytes and rounds up to a multiple of 2048: 20 bytes needed give
      // 2048, and 2048 needed give 4096.
      long long cap = (needed + 2049) & ~2047LL;
      if (cap > INT_MAX) return TZE_OUT_OF_SVMEM;
      // The result goes to a separate pointer because a failed realloc leaves the old block
      // allocated, and str must go on owning it.
      void* grown = std::realloc(str->text, size_t(cap));
      if (grown == nullptr) return TZE_OUT_OF_SVMEM;
      bool was_empty = str->capacity == 0;
      str->text = static_cast<char16_t*>(grown);
      str->capacity = int(cap);
      if (was_empty) str->text[0] = 0;
    }
  }
  char16_t* end = str->text + str->used / 2;
  if (narrow) {
    // Each byte becomes one unit without UTF-8 decoding. The unsigned cast stops sign extension,
    // so byte 0xE9 becomes 0x00E9 and not 0xFFE9.
    for (int i = 0; i < n_units; ++i) end[i] = char16_t(static_cast<unsigned char>(narrow_text[i]));
  } else {
    std::memcpy(end, units, size_t(n));
  }
  end[n_units] = 0;
  str->used += n;
  return 0;
}

_DB_SQLStringNode* node_of(_DB_InstanceRecord* conn, _DB_SQLString* str) {
  for (_DB_SQLStringNode* n = &conn->sql_pool; n != nullptr; n = n->next)
    if (&n->str == str) return n;
  return nullptr;
}

}  // namespace

extern "C" {

void db_SQLstring_init(_DB_SQLString* str) {
  str->text = nullptr;
  str->used = 0;
  str->capacity = 0;
  str->growable = 1;
  str->unchecked = 0;
  str->pretty = std::getenv("TZEPRETTYSQL") != nullptr ? 1 : 0;
}

// A size of INT_MAX turns the capacity check off, so the caller must then ensure that the area is
// large enough. The area remains the caller's: with growable at 0 it is neither reallocated nor
// freed here.
void db_SQLstring_wrap(_DB_SQLString* str, char16_t* area, int bytes) {
  str->unchecked = bytes == INT_MAX ? 1 : 0;
  // Only whole units of the area count: an odd last byte cannot hold a unit (nor the terminator).
  int whole = bytes < 0 ? 0 : bytes - bytes % 2;
  str->text = area;
  if (whole != 0 && area != nullptr) area[0] = 0;
  str->used = 0;
  str->capacity = str->unchecked ? bytes : whole;
  str->growable = 0;
  str->pretty = std::getenv("TZEPRETTYSQL") != nullptr ? 1 : 0;
}

int db_get_SQLstring(_DB_InstanceRecord* conn, _DB_SQLString** out) {
  *out = nullptr;
  _DB_SQLStringNode* first = &conn->sql_pool;
  for (_DB_SQLStringNode* n = first; n != nullptr; n = n->next) {
    if (n->in_use) continue;
    // Only a node without a buffer is initialised, which reads the environment again; a reused
    // buffer keeps its earlier pretty setting.
    if (n->str.text == nullptr) db_SQLstring_init(&n->str);
    n->in_use = 1;
    *out = &n->str;
    return 0;
  }
  auto* node = static_cast<_DB_SQLStringNode*>(std::calloc(1, sizeof(_DB_SQLStringNode)));
  if (node == nullptr) return TZE_OUT_OF_SVMEM;
  db_SQLstring_init(&node->str);
  node->in_use = 1;
  // New nodes go in behind the first, which is embedded in the connection record and so has to
  // remain the head.
  node->next = first->next;
  first->next = node;
  *out = &node->str;
  return 0;
}

void db_release_SQLstring(_DB_InstanceRecord* conn, _DB_SQLString* str) {
  _DB_SQLStringNode* n = node_of(conn, str);
  if (n == nullptr) return;
  n->in_use = 0;
  if (n->str.text != nullptr) {
    n->str.text[0] = 0;
    n->str.used = 0;
  }
}

// Ends the life of every string handed out from the pool. The head is zeroed, not freed, and its
// null text makes the next db_get_SQLstring initialise it afresh.
void db_free_SQLstring_pool(_DB_InstanceRecord* conn) {
  _DB_SQLStringNode* first = &conn->sql_pool;
  if (first->str.growable) std::free(first->str.text);
  for (_DB_SQLStringNode* n = first->next; n != nullptr;) {
    _DB_SQLStringNode* next = n->next;
    if (n->str.growable) std::free(n->str.text);
    std::free(n);
    n = next;
  }
  std::memset(first, 0, sizeof *first);
}

int db_SQLstring_concat(_DB_SQLString* str, const char* text) {
  // Nothing is allocated for an empty text, so text may still be null after a successful call on a
  // new string.
  if (text == nullptr || text[0] == 0) return 0;
  return append_units(str, nullptr, int(std::strlen(text)), true, text);
}

int db_SQLstring_concatW(_DB_SQLString* str, const char16_t* text) {
  if (text == nullptr || text[0] == 0) return 0;
  int n = 0;
  while (text[n] != 0) ++n;
  return append_units(str, text, n, false, nullptr);
}

int db_SQLstring_eol(_DB_SQLString* str) { return str->pretty ? db_SQLstring_concat(str, "\n") : 0; }

// The arguments must end with a null const char pointer, and a null piece in the middle ends the
// list early. On failure the pieces already appended stay.
int db_SQLstring_addline(_DB_SQLString* str, ...) {
  va_list ap;
  va_start(ap, str);
  int status = 0;
  for (const char* t = va_arg(ap, const char*); t != nullptr; t = va_arg(ap, const char*))
    if ((status = db_SQLstring_concat(str, t)) != 0) break;
  va_end(ap);
  return status != 0 ? status : db_SQLstring_eol(str);
}

int db_SQLstring_addlineW(_DB_SQLString* str, ...) {
  va_list ap;
  va_start(ap, str);
  int status = 0;
  for (const char16_t* t = va_arg(ap, const char16_t*); t != nullptr; t = va_arg(ap, const char16_t*))
    if ((status = db_SQLstring_concatW(str, t)) != 0) break;
  va_end(ap);
  return status != 0 ? status : db_SQLstring_eol(str);
}

// Generates count UUIDs but writes only the first as text. out needs room for 44 units, terminator
// included, and is left untouched on failure.
int db_get_uuid(TZ_UUID_GENERATOR* generator, int count, void* work, char16_t* out) {
  if (count < 1) count = 1;
  auto* array = static_cast<unsigned char*>(std::malloc(size_t(count) * 16));
  if (array == nullptr) return TZE_OUT_OF_CLMEM;
  int status = TZS_UUID_generate(generator, count, array, work);
  char text[64] = {0};
  if (status == 0) status = TZS_UUID_to_string(array, text);
  std::free(array);
  if (status == TZE_NO_MEMORY) return TZE_OUT_OF_CLMEM;
  if (status != 0) return status;
  int i = 0;
  for (; text[i] != 0 && i < 43; ++i) out[i] = char16_t(static_cast<unsigned char>(text[i]));
  out[i] = 0;
  return 0;
}
}

std::u16string db_widen(std::string_view utf8) {
  std::u16string out;
  pg_utf8_to_utf16(utf8, &out);
  return out;
}
