// tze_locator_files.cpp: the one check of the files a client's locator properties name, shared by the location
// functions and the locator definitions a session stores.
#include "tze/tze_locator_files.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "tze/tze_errors.h"

namespace {

// ASCII of a wide text; anything else becomes '?', which none of the checks look for.
std::string ascii(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p != nullptr && *p != 0; ++p) out.push_back(*p < 0x80 ? char(*p) : '?');
  return out;
}

}  // namespace

extern "C" {

int TZ_locator_property_names_file(const char* name) {
  if (name == nullptr) return 0;
  for (const char* file : {"Ref.File", "DefaultPath", "GeocodePath"})
    if (strcasecmp(name, file) == 0) return 1;
  return 0;
}

int TZ_locator_file_name_confined(const char* value) {
  if (value == nullptr) return 0;
  if (value[0] == '/' || value[0] == '\\' || value[0] == '~') return 0;
  if (strpbrk(value, "$%:") != nullptr) return 0;
  const std::string v(value);
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find_first_of("/\\", start);
    if (end == std::string::npos) end = v.size();
    if (v.compare(start, end - start, "..") == 0) return 0;
    start = end + 1;
  }
  return 1;
}

int CH_check_locator_files(const _TZ_LocatorRecord* l) {
  if (l == nullptr) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < l->property_count; ++i) {
    if (l->property_names == nullptr || l->property_values == nullptr) return TZE_INVALID_PARAM_VALUE;
    if (!TZ_locator_property_names_file(ascii(l->property_names[i]).c_str())) continue;
    if (!TZ_locator_file_name_confined(ascii(l->property_values[i]).c_str())) return TZE_INVALID_PARAM_VALUE;
  }
  return 0;
}

}  // extern "C"
