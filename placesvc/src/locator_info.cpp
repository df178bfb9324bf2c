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

// The value of the one property of the name ("" when absent).
std::string value_of(int count, LE_PROPERTY** properties, const char* name) {
  const int at = single_index(count, properties, name);
  char value[LE_MAX_PROP_VALUE + 1] = "";
  if (at >= 0) LE_property_get_value(properties[at], value);
  return value;
}

// A file property refused because it leads outside where the locator may read: the refusal's code, with the reason
// before it naming the property and its value as the client gave them ("Ref.File = ../../etc/passwd: outside the
// locator's reference folder"), which the code's own text has no place for.
int refuse_outside(const char* name, const std::string& value) {
  const bool rules = STRICMP(name, "GeocodePath") == 0;
  char* info = LE_instance_make_error_info(nullptr, name, " = ", value.c_str(), ": outside the ",
                                           rules ? "home path" : "locator's reference folder", nullptr);
  LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "file named inside the home path", info);
  return LE_FAIL(LE_INVALID_SSA_PARAMETER, "file named inside the home path");
}

// The file names of a LocatorInfo as its text gives them: what the checks against the file system start from.
struct GivenFiles {
  bool has_ref = false, has_rules = false;
  std::string default_path, ref_file, geocode_path;
};

// Where they lead once checked: the values the locator is given.
struct SettledFiles {
  std::string default_path, ref_file, geocode_path;
  bool operator==(const SettledFiles&) const = default;
};

// folder/<relative value> (folder alone for an empty value), within the length of a property value.
int inside(const std::string& folder, const std::string& value, const char* name, std::string* out) {
  *out = value.empty() ? folder : folder + "/" + value;
  if (out->size() > LE_MAX_PROP_VALUE)
    return LE_FAIL_INFO(LE_PROPERTY_VALUE_TOO_LONG, "folder inside the home path", name);
  return 0;
}

// The given names checked against the file system as it is now: "DefaultPath" and "Ref.File" inside etc/ by their
// real paths, an existing reference file named by its real folder and name (so that the locator opens what was
// checked), "GeocodePath" inside the home path by its real path. home ends with '/'.
int settle(const GivenFiles& given, const std::string& home, SettledFiles* out) {
  const std::string etc = home + "etc", top = home.substr(0, home.size() - 1);
  *out = SettledFiles{};
  int rc = 0;
  if (given.has_ref) rc = inside(etc, given.default_path, "DefaultPath", &out->default_path);
  if (rc == 0 && given.has_rules) rc = inside(top, given.geocode_path, "GeocodePath", &out->geocode_path);
  if (rc != 0) return rc;
  if (given.has_ref) {
    // etc/ resolved once for both checks, the file once for its check and its real name.
    char real_etc[PATH_MAX], real_folder[PATH_MAX], real_file[PATH_MAX];
    const bool etc_known = TZ_path_real(etc.c_str(), real_etc, sizeof real_etc) != 0;
    if (!etc_known || !TZ_path_real(out->default_path.c_str(), real_folder, sizeof real_folder) ||
        !TZ_real_path_inside(real_etc, real_folder))
      return refuse_outside("DefaultPath", given.default_path);
    out->ref_file = given.ref_file;
    const std::string file = out->default_path + "/" + given.ref_file;
    const bool exists = realpath(file.c_str(), real_file) != nullptr;  // a missing file is the locator's to report
    if ((!exists && !TZ_path_real(file.c_str(), real_file, sizeof real_file)) ||
        !TZ_real_path_inside(real_etc, real_file))
      return refuse_outside("Ref.File", given.ref_file);
    if (exists) {
      const std::string resolved = real_file;
      const size_t slash = resolved.rfind('/');
      std::string folder = resolved.substr(0, slash), name = resolved.substr(slash + 1);
      if (folder.size() <= LE_MAX_PROP_VALUE && name.size() <= LE_MAX_PROP_VALUE) {
        out->default_path = std::move(folder);
        out->ref_file = std::move(name);
      }
    }
  }
  if (given.has_rules && !TZ_path_really_inside(top.c_str(), out->geocode_path.c_str()))
    return refuse_outside("GeocodePath", given.geocode_path);
  return 0;
}

// The property of the name := value; added when absent.
int set_or_add(LE_INSTANCE* instance, int* n, LE_PROPERTY*** props, const char* name, const std::string& value) {
  const int at = single_index(*n, *props, name);
  int rc = 0;
  if (at >= 0) {
    rc = LE_property_set_value((*props)[at], value.c_str());
  } else {
    auto** grown = static_cast<LE_PROPERTY**>(realloc(*props, sizeof(LE_PROPERTY*) * size_t(*n + 1)));
    if (grown == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "properties");
    *props = grown;
    grown[*n] = nullptr;
    rc = LE_property_create(instance, &grown[*n]);
    ++*n;
    if (rc == 0) rc = LE_property_set_property(grown[*n - 1], name);
    if (rc == 0) rc = LE_property_set_value(grown[*n - 1], value.c_str());
  }
  if (rc != 0) return LE_FAIL_INFO(rc, "folder set inside the home path", name);
  return 0;
}

int apply(LE_INSTANCE* instance, const GivenFiles& given, const SettledFiles& settled, int* n, LE_PROPERTY*** props) {
  int rc = 0;
  if (given.has_ref) rc = set_or_add(instance, n, props, "DefaultPath", settled.default_path);
  if (rc == 0 && given.has_ref) rc = set_or_add(instance, n, props, "Ref.File", settled.ref_file);
  if (rc == 0 && given.has_rules) rc = set_or_add(instance, n, props, "GeocodePath", settled.geocode_path);
  return rc;
}

// The home path, ending with '/' ("" when TZEHOME is not set).
std::string home_path() {
  const char* home = getenv("TZEHOME");
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + (home[strlen(home) - 1] == '/' ? "" : "/");
}

int parse(LE_INSTANCE* instance, const char* text, const std::string& home, int* count, LE_PROPERTY*** properties,
          GivenFiles* given, SettledFiles* settled) {
  int n = 0;
  LE_PROPERTY** props = nullptr;
  int rc = _LE_property_create_from_init_string(instance, text, &n, &props);
  if (rc != 0) return LE_FAIL_CALL(rc, "_LE_property_create_from_init_string(instance, text, &n, &props)");
  for (int i = 0; i < n; ++i) {
    char name[LE_MAX_PROP_NAME + 1] = "", value[LE_MAX_PROP_VALUE + 1] = "";
    if (LE_property_get_property(props[i], name) != 0 || !TZ_locator_property_names_file(name)) continue;
    if (LE_property_get_value(props[i], value) != 0 || !TZ_locator_file_name_confined(value)) {
      rc = refuse_outside(name, value);
      LE_free_property(n, props);
      return rc;
    }
  }
  // Files a locator reads are looked for inside the home path: its reference file in etc/ (or a folder inside it),
  // its rule files in the folder "GeocodePath" names inside the home path.
  given->has_ref = single_index(n, props, "Ref.File") >= 0;
  given->has_rules = single_index(n, props, "GeocodePath") != -1;
  if (given->has_ref || given->has_rules) {
    if (home.empty()) rc = LE_FAIL_INFO(LE_INVALID_SSA_PARAMETER, "home path known", "TZEHOME");
    if (rc == 0 && given->has_ref && single_index(n, props, "DefaultPath") == -2)
      rc = LE_FAIL_INFO(LE_INVALID_SSA_PARAMETER, "one value", "DefaultPath");
    if (rc == 0 && given->has_rules && single_index(n, props, "GeocodePath") == -2)
      rc = LE_FAIL_INFO(LE_INVALID_SSA_PARAMETER, "one value", "GeocodePath");
    if (rc == 0) {
      given->default_path = value_of(n, props, "DefaultPath");
      given->ref_file = value_of(n, props, "Ref.File");
      given->geocode_path = value_of(n, props, "GeocodePath");
      // By their real paths too: a link inside the home path to a file or folder outside it is refused, and the
      // reference file is read where its link leads, as it was checked.
      rc = settle(*given, home, settled);
    }
    if (rc == 0) rc = apply(instance, *given, *settled, &n, &props);
    if (rc != 0) {
      LE_free_property(n, props);
      return rc;
    }
  }
  *count = n;
  *properties = props;
  return 0;
}

// The last LocatorInfo this thread read, kept for the thread's instance: a client locating address after address
// sends the same text each time, and reading it into properties anew was about a twentieth of the session's time. The
// text is the key; what it names on disk is checked again at every use, so a reference file or folder whose link
// is re-pointed (or now leads outside the home path) is seen at the next call.
struct KeptInfo {
  LE_INSTANCE* instance = nullptr;
  std::string text, home;
  GivenFiles given;
  SettledFiles settled;
  int count = 0;
  LE_PROPERTY** props = nullptr;
};
thread_local KeptInfo t_kept;

}  // namespace

extern "C" int placesvc_parse_locator_info(LE_INSTANCE* instance, const char* text, int* count,
                                           LE_PROPERTY*** properties) {
  if (count == nullptr || properties == nullptr) return LE_INVALID_POINTER;
  *count = 0;
  *properties = nullptr;
  if (text == nullptr) return LE_FAIL(LE_INVALID_SSA_PARAMETER, "LocatorInfo given");
  GivenFiles given;
  SettledFiles settled;
  return parse(instance, text, home_path(), count, properties, &given, &settled);
}

extern "C" void placesvc_forget_locator_info(void) {
  LE_free_property(t_kept.count, t_kept.props);
  t_kept = KeptInfo{};
}

extern "C" int placesvc_kept_locator_info(LE_INSTANCE* instance, const char* text, int* count,
                                          LE_PROPERTY*** properties) {
  if (count == nullptr || properties == nullptr) return LE_INVALID_POINTER;
  *count = 0;
  *properties = nullptr;
  if (text == nullptr) return LE_FAIL(LE_INVALID_SSA_PARAMETER, "LocatorInfo given");
  std::string home = home_path();
  if (t_kept.props != nullptr && t_kept.instance == instance && t_kept.text == text && t_kept.home == home) {
    if (t_kept.given.has_ref || t_kept.given.has_rules) {
      SettledFiles now;
      int rc = settle(t_kept.given, home, &now);
      if (rc == 0 && !(now == t_kept.settled)) {
        rc = apply(instance, t_kept.given, now, &t_kept.count, &t_kept.props);
        if (rc == 0) t_kept.settled = std::move(now);
      }
      if (rc != 0) {
        placesvc_forget_locator_info();
        return rc;
      }
    }
    *count = t_kept.count;
    *properties = t_kept.props;
    return 0;
  }
  placesvc_forget_locator_info();
  KeptInfo fresh;
  int rc = parse(instance, text, home, &fresh.count, &fresh.props, &fresh.given, &fresh.settled);
  if (rc != 0) return rc;
  fresh.instance = instance;
  fresh.text = text;
  fresh.home = std::move(home);
  t_kept = std::move(fresh);
  *count = t_kept.count;
  *properties = t_kept.props;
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
