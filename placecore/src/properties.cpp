// properties.cpp: readers of property arrays (single values, prefix families, booleans, numbers, class ids, value
// lists, a whole table of expected properties), and the builder of property lists in code.
#include <charconv>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "le_internal.h"
#include "placecore/le_engine.h"
#include "placecore/le_properties.h"
#include "placecore/le_text.h"

namespace {

struct NameValue {
  char name[LE_MAX_PROP_NAME + 1] = "";
  char value[LE_MAX_PROP_VALUE + 1] = "";
};

// The name of a handle ("" when it cannot be read; the failure is logged).
std::string name_of(LE_PROPERTY* p) {
  char name[LE_MAX_PROP_NAME + 8] = "";
  LE_check_error(nullptr, nullptr, LE_property_get_property(p, name), "LE_property_get_property");
  return name;
}

// A value that cannot be read is logged and comes back as "", so the number and boolean readers
// refuse it and a concatenation gains nothing from it.
std::string value_of(LE_PROPERTY* p) {
  char value[LE_MAX_PROP_VALUE + 8] = "";
  LE_check_error(nullptr, nullptr, LE_property_get_value(p, value), "LE_property_get_value");
  return value;
}

// With exact set the whole name must match; otherwise name is a prefix, so "ab" matches "ABC" but
// not "a". An empty prefix matches every property.
bool matches(const std::string& property, const char* name, int exact) {
  if (exact) return STRICMP(property.c_str(), name) == 0;
  const size_t n = std::strlen(name);
  if (property.size() < n) return false;
  return STRICMP(property.substr(0, n).c_str(), name) == 0;
}

// Whether a handle's name is name (whole name, without regard to ASCII case). Read into a buffer on the stack: a
// locator's properties are looked up by name thousands of times at each locate.
bool is_named(LE_PROPERTY* p, const char* name) {
  char held[LE_MAX_PROP_NAME + 8] = "";
  LE_check_error(nullptr, nullptr, LE_property_get_property(p, held), "LE_property_get_property");
  return STRICMP(held, name) == 0;
}

// Indexes of the properties named name (whole name).
std::vector<int> named(int count, LE_PROPERTY** properties, const char* name) {
  // Indexes come out in array order, which the callers rely on for "first" and for joining. Null
  // entries are passed over, and a null array gives an empty result, so callers see it as not
  // found.
  std::vector<int> found;
  for (int i = 0; properties != nullptr && i < count; ++i) {
    if (properties[i] != nullptr && is_named(properties[i], name)) found.push_back(i);
  }
  return found;
}

// Reads the name and value again from the handle to put "name = value" into the error detail, so a
// reader can simply return this result when its conversion fails.
int convert_failed(LE_PROPERTY* p) {
  char* info = LE_instance_make_error_info(nullptr, name_of(p).c_str(), " = ", value_of(p).c_str(), nullptr);
  return LE_FAIL_INFO(LE_CANNOT_CONVERT_PROPERTY, "property value converts", info);
}

// A number property is read only when its whole value is the number: a value the C readers would take in part
// ("85abc", " 85", "1.5" for a whole number) or in another base ("0x50") is refused, so what a define accepts is
// what every later start reads. The readers are the locale's neither.
const char* past_plus(const std::string& v) { return v.c_str() + (v.size() > 1 && v[0] == '+' && v[1] != '-'); }

bool whole_number(const std::string& v, int* value) {
  // from_chars takes no leading plus sign, so one is stepped over: "+85" reads as 85. A lone "+"
  // and "+-5" are not stepped over and are refused by from_chars.
  const char *start = past_plus(v), *end = v.c_str() + v.size();
  int n = 0;
  const auto [at, error] = std::from_chars(start, end, n, 10);
  // Reading must stop exactly at the end: "85abc" stops at the "a" and is refused. Empty text and
  // numbers too large for an int are refused too. The caller's value is untouched on refusal.
  if (start == end || error != std::errc() || at != end) return false;
  *value = n;
  return true;
}

bool decimal_number(const std::string& v, double* value) {
  const char *start = past_plus(v), *end = v.c_str() + v.size();
  double d = 0;
  const auto [at, error] = std::from_chars(start, end, d, std::chars_format::general);
  *value = 0;
  // On refusal the caller is left with 0, unlike whole_number, which leaves the old value. The
  // general format takes both "1.5" and "1.5e2" (150); a number out of range is refused.
  if (start == end || error != std::errc() || at != end) return false;
  *value = d;
  return true;
}

}  // namespace

extern "C" {

// Releases the handles and the array itself, so the array must come from the C allocator, as those
// of _LE_get_property and make_properties do. The caller's pointer is stale afterwards.
void LE_free_property(int count, LE_PROPERTY** properties) {
  if (properties == nullptr) return;
  for (int i = 0; i < count; ++i) LE_property_free(properties[i]);
  std::free(properties);
}

// Hands back copies, not the caller's handles: the list belongs to the caller, who releases it
// with LE_free_property, and the source array stays as it was. Both outputs are cleared before the
// other arguments are checked, so a failure leaves 0 and null.
int _LE_get_property(int count, LE_PROPERTY** properties, const char* name, int exact, int* out_count,
                     LE_PROPERTY*** list) {
  if (out_count == nullptr || list == nullptr) return LE_INVALID_POINTER;
  *out_count = 0;
  *list = nullptr;
  if (properties == nullptr || name == nullptr) return LE_INVALID_VALUE;
  std::vector<int> found;
  for (int i = 0; i < count; ++i) {
    if (properties[i] != nullptr && matches(name_of(properties[i]), name, exact)) found.push_back(i);
  }
  // Returning here also keeps a zero size from calloc, which may answer that with null and would
  // then look like a lack of memory.
  if (found.empty()) return LE_PROPERTY_NOT_FOUND;
  // Zeroed memory lets the loop tell a handle that was created from one that was not; the
  // duplicate step is skipped for a null entry.
  auto** copies = static_cast<LE_PROPERTY**>(std::calloc(found.size(), sizeof(LE_PROPERTY*)));
  if (copies == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(properties)");
  for (size_t k = 0; k < found.size(); ++k) {
    LE_PROPERTY* source = properties[found[k]];
    LE_check_error(nullptr, nullptr, LE_property_create_by_example(source, &copies[k]),
                   "LE_property_create_by_example");
    if (copies[k] != nullptr)
      LE_check_error(nullptr, nullptr, LE_property_duplicate(source, copies[k]), "LE_property_duplicate");
  }
  *out_count = static_cast<int>(found.size());
  *list = copies;
  return 0;
}

// Succeeds when exactly one property has the name. The buffer must hold LE_MAX_PROP_VALUE + 1
// characters and is emptied first, so after -1 it reads "". Absent and repeated names give the
// same -1 without raising an error here; the caller decides whether it matters.
int _LE_get_single_property(int count, LE_PROPERTY** properties, const char* name, char* value) {
  if (value != nullptr) value[0] = 0;
  if (value == nullptr || name == nullptr) return -1;
  int found = -1;
  for (int i = 0; properties != nullptr && i < count; ++i) {
    if (properties[i] == nullptr || !is_named(properties[i], name)) continue;
    if (found >= 0) return -1;  // named more than once
    found = i;
  }
  if (found < 0) return -1;
  estrncpy(value, value_of(properties[found]).c_str(), LE_MAX_PROP_VALUE + 1);
  return 0;
}

// The flag is 0 after any failure past the null check, so the return code is what tells FALSE (0)
// from absent or repeated (-1) and from a value that is neither word (LE_INVALID_PROPERTY_VALUE).
int _LE_get_single_bool_property(int count, LE_PROPERTY** properties, const char* name, int* flag) {
  if (flag == nullptr) return LE_INVALID_POINTER;
  *flag = 0;
  char value[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, name, value) != 0) return -1;
  // Trimming comes before unquoting, so that blanks outside the quotes do not hide them.
  Unquote(Trim(value), '"');
  if (STRICMP(value, "TRUE") == 0) {
    *flag = 1;
    return 0;
  }
  if (STRICMP(value, "FALSE") == 0) return 0;
  char* info = LE_instance_make_error_info(nullptr, name, " = ", value, nullptr);
  return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "value is TRUE or FALSE", info);
}

// An absent property is a success that leaves the value alone, so callers set their default before
// the call. When the name is repeated the first one counts, where _LE_get_single_property would
// refuse. A value that does not convert is an error and leaves the default in place too.
int LE_get_single_long_property(int count, LE_PROPERTY** properties, const char* name, int* value) {
  if (value == nullptr) return LE_INVALID_POINTER;
  if (name == nullptr) return LE_INVALID_VALUE;
  std::vector<int> found = named(count, properties, name);
  if (found.empty()) return 0;
  int rc = _LE_property_get_long(properties[found[0]], value);
  if (rc != 0) return LE_FAIL_CALL(rc, "_LE_property_get_long(property, value)");
  return 0;
}

// The guid is zeroed before the lookup, so an absent or repeated name returns -1 with a zero guid.
int LE_get_guid_property(int count, LE_PROPERTY** properties, const char* name, GUID* guid) {
  if (guid == nullptr) return LE_FAIL(LE_INVALID_POINTER, "guid != NULL");
  *guid = GUID{};
  char value[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, name, value) != 0)
    return LE_FAIL_INFO(-1, "_LE_get_single_property(count, properties, name, value)", name);
  CO_convert_string_to_guid(Trim(value), guid);
  return 0;
}

// Stricter than _LE_get_single_bool_property: the value is neither trimmed nor unquoted, so "TRUE"
// in any case is taken but " TRUE" is refused. The flag keeps its old content on refusal.
int _LE_property_get_bool(LE_PROPERTY* property, int* flag) {
  if (flag == nullptr) return LE_INVALID_POINTER;
  const std::string v = value_of(property);
  if (STRICMP(v.c_str(), "TRUE") == 0) {
    *flag = 1;
    return 0;
  }
  if (STRICMP(v.c_str(), "FALSE") == 0) {
    *flag = 0;
    return 0;
  }
  return convert_failed(property);
}

// Writes the value on success alone, which LE_get_single_long_property relies on to keep the
// caller's default.
int _LE_property_get_long(LE_PROPERTY* property, int* value) {
  if (value == nullptr) return LE_INVALID_POINTER;
  const std::string v = value_of(property);
  if (!whole_number(v, value)) return convert_failed(property);
  return 0;
}

// Unlike the whole-number reader, a refused value leaves 0 in the caller's variable, so a default
// set beforehand is lost.
int _LE_property_get_double(LE_PROPERTY* property, double* value) {
  if (value == nullptr) return LE_INVALID_POINTER;
  const std::string v = value_of(property);
  if (!decimal_number(v, value)) return convert_failed(property);
  return 0;
}

// Joins the values of all properties with the name in array order, with nothing between them: "ab"
// and "cd" give "abcd". The text belongs to the caller, who releases it with
// _LE_property_free_concatenated.
int _LE_property_get_concatenated(int count, LE_PROPERTY** properties, const char* name, char** text) {
  if (text == nullptr) return LE_INVALID_POINTER;
  *text = nullptr;
  if (properties == nullptr || name == nullptr) return LE_INVALID_VALUE;
  std::vector<int> found = named(count, properties, name);
  if (found.empty()) return LE_PROPERTY_NOT_FOUND;
  std::string joined;
  for (int i : found) joined += value_of(properties[i]);
  *text = strdup(joined.c_str());
  if (*text == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "strdup(joined)");
  return 0;
}

void _LE_property_free_concatenated(char* text) { std::free(text); }

// Gives separate copies of the values in array order, which the caller releases with
// _LE_property_free_property_values, passing the same count. The outputs are filled in at the end,
// so a failure leaves 0 and null.
int _LE_property_get_property_values(int count, LE_PROPERTY** properties, const char* name, int* n, char*** values) {
  if (n == nullptr || values == nullptr) return LE_INVALID_POINTER;
  *n = 0;
  *values = nullptr;
  if (name == nullptr) return LE_INVALID_VALUE;
  std::vector<int> found = named(count, properties, name);
  if (found.empty()) return LE_PROPERTY_NOT_FOUND;
  auto** out = static_cast<char**>(std::calloc(found.size(), sizeof(char*)));
  if (out == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(values)");
  for (size_t k = 0; k < found.size(); ++k) {
    out[k] = strdup(value_of(properties[found[k]]).c_str());
    if (out[k] == nullptr) {
      // Entries 0 to k-1 are filled at this point, so k is the count to free: a failure at k = 2
      // releases two strings and then the array.
      _LE_property_free_property_values(static_cast<int>(k), out);
      return LE_FAIL(LE_OUT_OF_MEMORY, "strdup(value)");
    }
  }
  *n = static_cast<int>(found.size());
  *values = out;
  return 0;
}

void _LE_property_free_property_values(int n, char** values) {
  for (int i = 0; values != nullptr && i < n; ++i) std::free(values[i]);
  std::free(values);
}

// Looks the name up as a whole name and works on copied handles, which are released on both paths
// after the lookup succeeds. The caller releases the numbers with _LE_property_free_long_array.
int _LE_property_get_long_array(int count, LE_PROPERTY** properties, const char* name, int* n, int** values) {
  if (n == nullptr || values == nullptr) return LE_INVALID_POINTER;
  *n = 0;
  *values = nullptr;
  int found = 0;
  LE_PROPERTY** list = nullptr;
  int rc = _LE_get_property(count, properties, name, 1, &found, &list);
  if (rc != 0) return LE_FAIL_CALL(rc, "_LE_get_property(count, properties, name, 1, &n, &list)");
  int* out = static_cast<int*>(std::calloc(static_cast<size_t>(found), sizeof(int)));
  if (out == nullptr) {
    LE_free_property(found, list);
    return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(values)");
  }
  // Stored numbers are one less than those in the text: "1" gives 0 and "3" gives 2.
  for (int i = 0; i < found; ++i) out[i] = static_cast<int>(std::atol(value_of(list[i]).c_str())) - 1;
  LE_free_property(found, list);
  *n = found;
  *values = out;
  return 0;
}

void _LE_property_free_long_array(int* values) { std::free(values); }

// Walks the array in runs of neighbours with the same name and looks each run up in rows. A row
// with a target gets the value converted into it, a row without one goes to process, and a name
// without a row is refused unless unknown ones are accepted. The walk stops at the first failure,
// and targets written before it keep their new values.
int _LE_enumerate_properties_table(int count, LE_PROPERTY** properties, LE_PROPERTY_PROCESS_FUNC process,
                                   int accept_unknown_properties, void* client_data, const LE_PROPERTY_LOOKUP* rows,
                                   int row_count) {
  if (row_count > LE_ENUMERATE_PROPERTIES_MAX_PROP) return LE_FAIL(-1, "rows <= LE_ENUMERATE_PROPERTIES_MAX_PROP");
  int i = 0;
  while (properties != nullptr && i < count) {
    const std::string name = name_of(properties[i]);
    // Only neighbours are grouped: A, A, B, A makes three runs, so A is handled twice. Callers
    // that want one call per name must keep equal names together.
    int end = i + 1;
    while (end < count && STRICMP(name_of(properties[end]).c_str(), name.c_str()) == 0) ++end;
    const LE_PROPERTY_LOOKUP* row = nullptr;
    // The first row with the name wins; a later duplicate row is not reached.
    for (int r = 0; r < row_count && row == nullptr; ++r) {
      if (STRICMP(rows[r].prop_name, name.c_str()) == 0) row = &rows[r];
    }
    int rc = 0;
    if (row != nullptr && row->value != nullptr) {
      // Only the first property of the run is converted. With neighbours "1" and "2" the target
      // gets 1, though a separate later run of the same name would overwrite it.
      LE_PROPERTY* first = properties[i];
      switch (row->type) {
        case 0:
          rc = _LE_property_get_bool(first, static_cast<int*>(row->value));
          break;
        case 1:
          rc = _LE_property_get_long(first, static_cast<int*>(row->value));
          break;
        case 2: {
          // Converted through a local and stored on success, so a refused value leaves the target
          // alone. Type 4 does the same, while type 3 passes the target straight to the reader,
          // which sets it to 0 on refusal.
          int v = 0;
          rc = _LE_property_get_long(first, &v);
          if (rc == 0) *static_cast<int16_t*>(row->value) = static_cast<int16_t>(v);
          break;
        }
        case 3:
          rc = _LE_property_get_double(first, static_cast<double*>(row->value));
          break;
        case 4: {
          double d = 0;
          rc = _LE_property_get_double(first, &d);
          if (rc == 0) *static_cast<float*>(row->value) = static_cast<float>(d);
          break;
        }
        case 5:
          // The target must have room for LE_MAX_PROP_VALUE + 1 characters; the row carries no
          // size of its own.
          estrncpy(static_cast<char*>(row->value), value_of(first).c_str(), LE_MAX_PROP_VALUE + 1);
          break;
        default:
          // Reached when a property matches the row, so a bad type in a row that nothing matches
          // goes unreported.
          rc = LE_FAIL(LE_INVALID_VALUE, "row->type <= 5");
          break;
      }
      if (rc != 0) return LE_FAIL_CALL(rc, "convert property");
    } else if (row != nullptr) {
      if (process != nullptr) {
        // The callback gets the whole run, with end - i as its length. The handles are still the
        // caller's, and any non-zero answer ends the walk.
        rc = process(end - i, &properties[i], row->prop_name, row->short_key, client_data);
        if (rc != 0) return LE_FAIL_CALL(rc, "process(n, properties, name, short_key, client_data)");
      } else if (!accept_unknown_properties) {
        // A row with neither a target nor a callback has no one to take the property, so it counts
        // as unexpected.
        return LE_FAIL_INFO(LE_UNEXPECTED_PROPERTY, "accept_unknown_properties", name.c_str());
      }
    } else if (!accept_unknown_properties) {
      return LE_FAIL_INFO(LE_UNEXPECTED_PROPERTY, "property is expected", name.c_str());
    }
    i = end;
  }
  return 0;
}

// The variable arguments come in fours, name, short key, target and type, and end with a null
// name. That null must be passed as a pointer, since a plain 0 is an int and va_arg reads a const
// char* here.
int _LE_enumerate_properties(int count, LE_PROPERTY** properties, LE_PROPERTY_PROCESS_FUNC process,
                             int accept_unknown_properties, void* client_data, ...) {
  std::vector<LE_PROPERTY_LOOKUP> rows;
  va_list args;
  va_start(args, client_data);
  while (true) {
    LE_PROPERTY_LOOKUP row{};
    row.prop_name = va_arg(args, const char*);
    if (row.prop_name == nullptr) break;
    row.short_key = va_arg(args, int);
    row.value = va_arg(args, void*);
    row.type = va_arg(args, int);
    rows.push_back(row);
    // Stops one row past the limit, so that the table function sees too many rows and refuses the
    // call, and a list without its ending null is not read on and on.
    if (rows.size() > LE_ENUMERATE_PROPERTIES_MAX_PROP) break;
  }
  va_end(args);
  return _LE_enumerate_properties_table(count, properties, process, accept_unknown_properties, client_data, rows.data(),
                                        static_cast<int>(rows.size()));
}

// Takes a name, its values and a null, repeated, with one more null at the end: "A", "1", "2",
// null, "B", "3", null, null builds A=1, A=2 and B=3. A name without values adds nothing. The
// caller releases the list with LE_free_property.
int LE_build_property_list(LE_INSTANCE* instance, int* count, LE_PROPERTY*** properties, ...) {
  if (count == nullptr || properties == nullptr) return LE_FAIL(LE_INVALID_POINTER, "count && properties");
  *count = 0;
  *properties = nullptr;
  std::vector<std::pair<std::string, std::string>> pairs;
  va_list args;
  va_start(args, properties);
  bool too_many = false;
  while (const char* name = va_arg(args, const char*)) {
    while (const char* value = va_arg(args, const char*)) {
      // Past the limit the arguments are still read to their end but no longer stored; the call is
      // then refused as a whole instead of returning a shortened list.
      if (pairs.size() == LE_MAX_BUILT_PROPERTIES)
        too_many = true;
      else
        pairs.emplace_back(std::string(name).substr(0, LE_MAX_PROP_NAME), value);
    }
  }
  va_end(args);
  if (too_many) return LE_FAIL(LE_INVALID_VALUE, "properties <= 255");
  return placecore::make_properties(instance, pairs, count, properties);
}

}  // extern "C"

namespace placecore {

// All or nothing: the outputs are written after the last property is set, and a failure frees what
// was made. It does not clear them on failure, so callers do that first, as LE_build_property_list
// does.
int make_properties(LE_INSTANCE* instance, const std::vector<std::pair<std::string, std::string>>& pairs, int* count,
                    LE_PROPERTY*** properties) {
  // The extra entry keeps the size above zero, so an empty list still gives an array to free, and
  // null means a lack of memory. It also leaves a null after the last handle.
  auto** list = static_cast<LE_PROPERTY**>(std::calloc(pairs.size() + 1, sizeof(LE_PROPERTY*)));
  if (list == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(properties)");
  for (size_t i = 0; i < pairs.size(); ++i) {
    int rc = LE_property_create(instance, &list[i]);
    // Each step runs only if the one before it succeeded, so rc keeps the first failure.
    if (rc == 0) rc = LE_property_set_property(list[i], pairs[i].first.c_str());
    if (rc == 0) rc = LE_property_set_value(list[i], pairs[i].second.c_str());
    if (rc != 0) {
      // The count includes the entry in hand, which may have been created before a later step
      // failed: at i = 2 three entries are released.
      LE_free_property(static_cast<int>(i + 1), list);
      return LE_FAIL_CALL(rc, "LE_property_create / set");
    }
  }
  *count = static_cast<int>(pairs.size());
  *properties = list;
  return 0;
}

}  // namespace placecore
