// locator_info.cpp: the LocatorInfo text a client sends, read into properties with the files it names kept inside
// the home path's etc/ folder, and the result column records the server functions describe.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "hx/hx.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "ssa_plugin.h"
#include "tze/tze_locator_files.h"

namespace {

// Index of the one property of the name, -1 when absent, -2 when repeated.
int single_index(int count, LE_PROPERTY** properties, const char* name) {
  int found = -1;
  for (int i = 0; i < count; ++i) {
    char n[LE_MAX_PROP_NAME + 1] = "";
    if (LE_property_get_property(properties[i], n) != 0 || STRICMP(n, name) != 0) continue;
    if (found >= 0) return -2;
    found = i;
  }
  return found;
}

// The folder property name := folder/<its relative value> (folder alone when absent or empty); added when absent.
int place_inside(LE_INSTANCE* instance, int* n, LE_PROPERTY*** props, const char* name, const std::string& folder) {
  const int at = single_index(*n, *props, name);
  if (at == -2) return LE_FAIL_INFO(LE_INVALID_SSA_PARAMETER, "one value", name);
  std::string path = folder;
  char value[LE_MAX_PROP_VALUE + 1] = "";
  if (at >= 0 && LE_property_get_value((*props)[at], value) == 0 && value[0] != '\0') path += std::string("/") + value;
  if (path.size() > LE_MAX_PROP_VALUE) return LE_FAIL_INFO(LE_PROPERTY_VALUE_TOO_LONG, "folder inside the home path", name);
  int rc = 0;
  if (at >= 0) {
    rc = LE_property_set_value((*props)[at], path.c_str());
  } else {
    auto** grown = static_cast<LE_PROPERTY**>(realloc(*props, sizeof(LE_PROPERTY*) * size_t(*n + 1)));
    if (grown == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "properties");
    *props = grown;
    grown[*n] = nullptr;
    rc = LE_property_create(instance, &grown[*n]);
    ++*n;
    if (rc == 0) rc = LE_property_set_property(grown[*n - 1], name);
    if (rc == 0) rc = LE_property_set_value(grown[*n - 1], path.c_str());
  }
  if (rc != 0) return LE_FAIL_INFO(rc, "folder set inside the home path", name);
  return 0;
}

// The value of the one property of the name ("" when absent).
std::string value_of(int count, LE_PROPERTY** properties, const char* name) {
  const int at = single_index(count, properties, name);
  char value[LE_MAX_PROP_VALUE + 1] = "";
  if (at >= 0) LE_property_get_value(properties[at], value);
  return value;
}

int check_real_folder(int count, LE_PROPERTY** properties, const char* name, const std::string& within) {
  if (!TZ_path_really_inside(within.c_str(), value_of(count, properties, name).c_str()))
    return LE_FAIL_INFO(LE_INVALID_SSA_PARAMETER, "file named inside the home path", name);
  return 0;
}

// "DefaultPath" and "Ref.File" inside etc/ by their real paths; an existing reference file is then named by its real
// folder and name, so that the locator opens what was checked.
int settle_reference_file(int count, LE_PROPERTY** properties, const std::string& etc) {
  int rc = check_real_folder(count, properties, "DefaultPath", etc);
  if (rc != 0) return rc;
  const std::string file = value_of(count, properties, "DefaultPath") + "/" + value_of(count, properties, "Ref.File");
  if (!TZ_path_really_inside(etc.c_str(), file.c_str()))
    return LE_FAIL_INFO(LE_INVALID_SSA_PARAMETER, "file named inside the home path", "Ref.File");
  char real[PATH_MAX];
  if (realpath(file.c_str(), real) == nullptr) return 0;  // a missing file is the locator's to report
  const std::string resolved = real;
  const size_t slash = resolved.rfind('/');
  const std::string folder = resolved.substr(0, slash), name = resolved.substr(slash + 1);
  if (folder.size() > LE_MAX_PROP_VALUE || name.size() > LE_MAX_PROP_VALUE) return 0;
  rc = LE_property_set_value(properties[single_index(count, properties, "DefaultPath")], folder.c_str());
  if (rc == 0) rc = LE_property_set_value(properties[single_index(count, properties, "Ref.File")], name.c_str());
  if (rc != 0) return LE_FAIL_INFO(rc, "reference file named by its real path", "Ref.File");
  return 0;
}

}  // namespace

extern "C" int placesvc_parse_locator_info(LE_INSTANCE* instance, const char* text, int* count,
                                           LE_PROPERTY*** properties) {
  if (count == nullptr || properties == nullptr) return LE_INVALID_POINTER;
  *count = 0;
  *properties = nullptr;
  if (text == nullptr) return LE_FAIL(LE_INVALID_SSA_PARAMETER, "LocatorInfo given");
  int n = 0;
  LE_PROPERTY** props = nullptr;
  int rc = _LE_property_create_from_init_string(instance, text, &n, &props);
  if (rc != 0) return LE_FAIL_CALL(rc, "_LE_property_create_from_init_string(instance, text, &n, &props)");
  for (int i = 0; i < n; ++i) {
    char name[LE_MAX_PROP_NAME + 1] = "", value[LE_MAX_PROP_VALUE + 1] = "";
    if (LE_property_get_property(props[i], name) != 0 || !TZ_locator_property_names_file(name)) continue;
    if (LE_property_get_value(props[i], value) != 0 || !TZ_locator_file_name_confined(value)) {
      LE_free_property(n, props);
      return LE_FAIL_INFO(LE_INVALID_SSA_PARAMETER, "file named inside the home path", name);
    }
  }
  // Files a locator reads are looked for inside the home path: its reference file in etc/ (or a folder inside it),
  // its rule files in the folder "GeocodePath" names inside the home path.
  const bool has_ref = single_index(n, props, "Ref.File") >= 0;
  const bool has_rules = single_index(n, props, "GeocodePath") != -1;
  if (has_ref || has_rules) {
    const char* home = getenv("TZEHOME");
    if (home == nullptr || home[0] == '\0') {
      LE_free_property(n, props);
      return LE_FAIL_INFO(LE_INVALID_SSA_PARAMETER, "home path known", "TZEHOME");
    }
    const std::string base = std::string(home) + (home[strlen(home) - 1] == '/' ? "" : "/");
    if (has_ref) rc = place_inside(instance, &n, &props, "DefaultPath", base + "etc");
    if (rc == 0 && has_rules) rc = place_inside(instance, &n, &props, "GeocodePath", base.substr(0, base.size() - 1));
    // By their real paths too: a link inside the home path to a file or folder outside it is refused, and the
    // reference file is read where its link leads, as it was checked.
    if (rc == 0 && has_ref) rc = settle_reference_file(n, props, base + "etc");
    if (rc == 0 && has_rules) rc = check_real_folder(n, props, "GeocodePath", base.substr(0, base.size() - 1));
    if (rc != 0) {
      LE_free_property(n, props);
      return rc;
    }
  }
  *count = n;
  *properties = props;
  return 0;
}

extern "C" int placesvc_locator_info_input(LE_INSTANCE* instance, const LE_INPUT_DESC* desc, const void* value,
                                           int* count, LE_PROPERTY*** properties) {
  char* text = nullptr;
  int rc = get_string(&text, desc, value);
  if (rc == 0 && text == nullptr) rc = LE_FAIL(LE_INVALID_SSA_PARAMETER, "input 0 is the LocatorInfo text");
  if (rc == 0) rc = placesvc_parse_locator_info(instance, text, count, properties);
  free(text);
  return rc;
}

extern "C" int placesvc_locator_inputs(LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* desc, void** data,
                                       int32_t* number, int* count, LE_PROPERTY*** properties) {
  if (num_inputs < 1) return LE_FAIL(LE_INVALID_SSA_PARAMETER, "input 0 is the LocatorInfo text");
  int rc = 0;
  if (num_inputs > 1 && (rc = get_long(number, &desc[1], data[1])) != 0) return LE_FAIL(rc, "input 1 is an integer");
  return placesvc_locator_info_input(instance, &desc[0], data[0], count, properties);
}

extern "C" int placesvc_set_result_coordref(LE_INSTANCE* instance, LE_LOCATOR_HANDLE* locator,
                                            HxCoordRef* result_coordref) {
  if (result_coordref == nullptr) return 0;
  LE_COORDREF* coordref = nullptr;
  int rc = LE_coordref_create(instance, &coordref);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_create(instance, &coordref)");
  int32_t type = 0, is_3d = 0, is_measured = 0;
  rc = LE_locator_describe_shape_parameters(locator, &type, coordref, &is_3d, &is_measured);
  if (rc != 0) LE_FAIL_CALL(rc, "LE_locator_describe_shape_parameters(locator, ...)");
  void* native = nullptr;
  if (rc == 0 && (rc = LE_coordref_get_native_handle(coordref, &native)) != 0)
    LE_FAIL_CALL(rc, "LE_coordref_get_native_handle(coordref, &native)");
  if (rc == 0 && (rc = HxCoordRefDuplicate(static_cast<const HxCoordRef*>(native), result_coordref)) != 0)
    rc = LE_FAIL_CALL(LE_hx_to_tze(rc), "HxCoordRefDuplicate(native, result_coordref)");
  LE_coordref_free(coordref);
  return rc;
}

extern "C" TZ_COLUMN_DEF placesvc_column(const char* name, int32_t type, int32_t size) {
  TZ_COLUMN_DEF c{};
  strncpy(c.column_name, name, sizeof c.column_name - 1);
  c.tze_type = type;
  c.size = size;
  c.decimal_digits = 0;
  c.nulls_allowed = 1;
  c.row_id_type = 3;
  return c;
}
