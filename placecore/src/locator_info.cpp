// locator_info.cpp: the LocatorInfo text (name=HH"value"; per property, HH the value's byte length in upper-case
// hexadecimal) parsed into and built from property arrays, and locator definition files read into them. Both are
// outside input: lengths are checked before anything is copied.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "le_internal.h"
#include "placecore/le_engine.h"
#include "placecore/le_properties.h"
#include "placecore/le_text.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not the form
}

int invalid() { return LE_FAIL(LE_INVALID_LOCATORINFO_STRING, "LocatorInfo is name=HH\"value\";"); }

using Pair = std::pair<std::string, std::string>;
using placecore::make_properties;

}  // namespace

extern "C" {

// Walks the text once, at being the next unread byte. In Name=05"Hello"; it stands at 5 after the
// equals sign, at 8 after the opening quote, and at 15, the text's length, after the semicolon.
// One malformed property refuses the whole text, and no properties are made.
int _LE_property_create_from_init_string(LE_INSTANCE* instance, const char* text, int* count,
                                         LE_PROPERTY*** properties) {
  if (count == nullptr || properties == nullptr) return LE_FAIL(LE_INVALID_POINTER, "count && properties");
  *count = 0;
  *properties = nullptr;
  if (text == nullptr) return LE_FAIL(LE_INVALID_VALUE, "text != NULL");
  std::vector<Pair> pairs;
  const size_t n = std::strlen(text);
  size_t at = 0;
  bool has_rule_tables = false;
  while (at < n) {
    const char* eq = std::strchr(text + at, '=');
    if (eq == nullptr) return invalid();
    const size_t name_len = static_cast<size_t>(eq - (text + at));
    if (name_len >= LE_MAX_PROP_NAME) return invalid();
    std::string name(text + at, name_len);
    at += name_len + 1;
    // Two digits and the opening quote must still be there before they are looked at.
    if (at + 3 > n) return invalid();
    const int high = hex_value(text[at]), low = hex_value(text[at + 1]);
    if (high < 0 || low < 0 || text[at + 2] != '"') return invalid();
    // Two digits reach at most FF, so a value has up to 255 bytes; 1F gives 31.
    const size_t length = static_cast<size_t>(high * 16 + low);
    at += 3;
    // The value is taken by its length alone: it may hold quotes, semicolons and equals signs.
    if (at + length + 2 > n || text[at + length] != '"' || text[at + length + 1] != ';') return invalid();
    pairs.emplace_back(name, std::string(text + at, length));
    if (STRICMP(name.c_str(), "UseRuleTables") == 0) has_rule_tables = true;
    at += length + 2;
  }
  // A text that names UseRuleTables keeps its own: a second one would make the single reader fail.
  if (!has_rule_tables) pairs.emplace_back("UseRuleTables", "TRUE");
  // An empty text is accepted: the loop does not run and UseRuleTables is the only property.
  return make_properties(instance, pairs, count, properties);
}

// Writes the form the parser above reads. When a value is too long, the properties before it are
// still handed out in *text along with the error, so the caller frees *text after a failure too.
int _LE_property_build_init_string(int count, LE_PROPERTY** properties, char** text) {
  if (text == nullptr) return LE_FAIL(LE_INVALID_POINTER, "text != NULL");
  *text = nullptr;
  if (count < 0 || (count > 0 && properties == nullptr)) return LE_FAIL(LE_INVALID_VALUE, "properties != NULL");
  std::string out;
  int rc = 0;
  for (int i = 0; i < count; ++i) {
    char name[LE_MAX_PROP_NAME + 8] = "", value[LE_MAX_PROP_VALUE + 8] = "";
    LE_property_get_property(properties[i], name);
    LE_property_get_value(properties[i], value);
    const size_t length = std::strlen(value);
    // The length has to fit the two hexadecimal digits written below, where 5 becomes 05 and 200
    // becomes C8.
    if (length > LE_MAX_PROP_VALUE) {
      rc = LE_FAIL_INFO(LE_PROPERTY_VALUE_TOO_LONG, "strlen(value) <= 255", value);
      break;
    }
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(length));
    out += std::string(name) + "=" + digits + "\"" + value + "\";";
  }
  *text = strdup(out.c_str());
  if (*text == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "strdup(text)");
  return rc;
}

void _LE_property_free_init_string(char* text) { std::free(text); }

// Names and values are gathered in two lists, and the properties are made only after the whole
// file has been read without error, so a bad line yields none. UseRuleTables is not added here.
int LE_read_locator_from_file(LE_INSTANCE* instance, const char* file, int* count, LE_PROPERTY*** properties) {
  if (count == nullptr || properties == nullptr) return LE_FAIL(LE_INVALID_POINTER, "count && properties");
  *count = 0;
  *properties = nullptr;
  if (file == nullptr) return LE_FAIL(LE_INVALID_VALUE, "file != NULL");
  FILE* f = std::fopen(file, "r");
  if (f == nullptr) return LE_FAIL_INFO(LE_CANNOT_OPEN_LOCATOR_FILE, "fopen(file, \"r\")", file);
  List* names = StrListNew(1);
  List* values = StrListNew(1);
  int rc = names != nullptr && values != nullptr ? 0 : LE_FAIL(LE_OUT_OF_MEMORY, "StrListNew");
  char line[LE_LOCATOR_FILE_LINE + 1];
  int number = 0;
  while (rc == 0 && std::fgets(line, sizeof line, f) != nullptr) {
    ++number;
    // Cutting at the first carriage return or line feed handles both line endings, and a last line
    // with neither.
    line[std::strcspn(line, "\r\n")] = 0;
    // Tested before trimming, so only a semicolon in the first column starts a comment.
    if (line[0] == ';') continue;
    Trim(line);
    if (line[0] == 0) continue;
    char* eq = std::strchr(line, '=');
    if (eq == nullptr) {
      char where[16];
      std::snprintf(where, sizeof where, "%d", number);
      rc = LE_FAIL_INFO(LE_LOCATOR_FILE_INVALID_PROPERTY, "line holds '='", where);
      break;
    }
    *eq = 0;
    // The line is split at its first equals sign, so a value may hold more of them. Spaces go
    // before the quotes, which keeps spaces inside quotes. Both pointers lead into line, which the
    // next fgets overwrites, so StrListAdd has to copy them.
    char* name = Unquote(Trim(line), '"');
    char* value = Unquote(Trim(eq + 1), '"');
    // These four keys, in any case, are left out of the properties.
    if (STRICMP(name, "category") == 0 || STRICMP(name, "description") == 0 || STRICMP(name, "name") == 0 ||
        STRICMP(name, "type") == 0)
      continue;
    if (StrListAdd(names, name) != 0 || StrListAdd(values, value) != 0) rc = LE_FAIL(LE_OUT_OF_MEMORY, "StrListAdd");
  }
  std::fclose(f);
  if (rc == 0) {
    std::vector<Pair> pairs;
    for (int i = 0; i < ListGetCount(names); ++i)
      pairs.emplace_back(static_cast<const char*>(ListGet(names, i)), static_cast<const char*>(ListGet(values, i)));
    rc = make_properties(instance, pairs, count, properties);
  }
  // ListDelete accepts null, so this also serves when one of the lists could not be made.
  ListDelete(names);
  ListDelete(values);
  return rc;
}

}  // extern "C"
