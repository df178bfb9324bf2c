// tze_locator_files.cpp: the one check of the files a client's locator properties name, shared by the location
// functions and the locator definitions a session stores.
#include "tze/tze_locator_files.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// ASCII of a wide text; anything else becomes '?', which none of the checks look for.
std::string ascii(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p != nullptr && *p != 0; ++p) out.push_back(*p < 0x80 ? char(*p) : '?');
  return out;
}

// UTF-8 of a wide text ("" when it cannot be had).
std::string utf8(const char16_t* text) {
  char* out = nullptr;
  if (text == nullptr || TZS_wstr_to_utf8_alloc(text, 0, &out) != 0 || out == nullptr) return "";
  std::string r = out;
  free(out);
  return r;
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

namespace {

// The real path of an absolute path whose end may not exist yet: the part that exists resolved, the rest (plain
// names only) appended. False when it cannot be had.
bool resolve_real(const char* path, std::string* out) {
  if (path == nullptr || path[0] != '/') return false;
  std::string head = path, rest;
  char real[PATH_MAX];
  while (realpath(head.c_str(), real) == nullptr) {
    if (errno != ENOENT) return false;
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string part = head.substr(slash + 1);
    if (part == ".." || part == ".") return false;
    if (!part.empty()) rest = "/" + part + rest;
    head.erase(slash == 0 ? 1 : slash);
  }
  *out = std::string(real) + rest;
  if (out->size() > 1 && out->back() == '/') out->pop_back();
  return true;
}

}  // namespace

extern "C" {

int TZ_path_really_inside(const char* within, const char* path) {
  std::string top, full;
  // The folder itself may not be made yet (a definition stored before its files are laid out).
  if (!resolve_real(within, &top) || !resolve_real(path, &full)) return 0;
  return TZ_real_path_inside(top.c_str(), full.c_str());
}

int TZ_path_real(const char* path, char* out, size_t size) {
  std::string real;
  if (out == nullptr || !resolve_real(path, &real) || real.size() >= size) return 0;
  memcpy(out, real.c_str(), real.size() + 1);
  return 1;
}

int TZ_real_path_inside(const char* top, const char* real) {
  if (top == nullptr || real == nullptr) return 0;
  const size_t n = strlen(top);
  return strcmp(real, top) == 0 || (strncmp(real, top, n) == 0 && real[n] == '/') ? 1 : 0;
}

int CH_check_locator_files_in_home(const _TZ_LocatorRecord* l, const char* home) {
  if (int rc = CH_check_locator_files(l)) return rc;
  if (home == nullptr || home[0] == 0) return TZE_INVALID_PARAM_VALUE;
  std::string base = home;
  if (base.back() != '/') base += '/';
  std::string folder = base + "etc", ref, rules;
  for (int i = 0; i < l->property_count; ++i) {
    const std::string name = ascii(l->property_names[i]);
    const std::string value = utf8(l->property_values[i]);
    if (strcasecmp(name.c_str(), "DefaultPath") == 0 && !value.empty()) folder = base + "etc/" + value;
    if (strcasecmp(name.c_str(), "Ref.File") == 0) ref = value;
    if (strcasecmp(name.c_str(), "GeocodePath") == 0 && !value.empty()) rules = base + value;
  }
  const std::string etc = base + "etc";
  if (!TZ_path_really_inside(etc.c_str(), folder.c_str())) return TZE_INVALID_PARAM_VALUE;
  if (!ref.empty() && !TZ_path_really_inside(etc.c_str(), (folder + "/" + ref).c_str())) return TZE_INVALID_PARAM_VALUE;
  if (!rules.empty() && !TZ_path_really_inside(home, rules.c_str())) return TZE_INVALID_PARAM_VALUE;
  return 0;
}

}  // extern "C"
