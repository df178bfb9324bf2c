// names.cpp: qualified names, the geocode path, locator property tests and distance units.
#include "locator/names.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "placecore/le_properties.h"
#include "placecore/le_text.h"
#include "rq/rq.h"

namespace {

// Degrees of arc on the earth's surface per meter.
constexpr double kDegreesPerMeter = 8.993220293e-06;

// A row's position in s_Units must equal its code: GetUnitsFromString finds a row by name, but
// S_ToMeters indexes the table with the code itself.
struct UnitRow {
  int code;
  const char* name;
  double meters;  // per unit; 0: no conversion
};

// The length factors rest on 39.37 inches to the meter: a foot is 12 / 39.37 = 0.3048006 m and a
// mile 5280 times that, about 1609.347 m. DecimalDegrees is the inverse of kDegreesPerMeter, about
// 111194.9 m, so degrees turned into meters and back into arc keep their value. UNITS_COUNT has to
// match the rows; a row too few would leave a null name for the searches to read.
const UnitRow s_Units[UNITS_COUNT] = {
    {0, "ReferenceDataUnits", 0.0},
    {1, "Inches", 1.0 / 39.37},
    {2, "Points", 1.0 / 39.37 / 72.0},
    {3, "Feet", 12.0 / 39.37},
    {4, "Yards", 3.0 * 12.0 / 39.37},
    {5, "Miles", 5280.0 * 12.0 / 39.37},
    {6, "NauticalMiles", 6080.27 * 12.0 / 39.37},
    {7, "Millimeters", 1.0 / 1000.0},
    {8, "Centimeters", 1.0 / 100.0},
    {9, "Meters", 1.0},
    {10, "Kilometers", 1000.0},
    {11, "DecimalDegrees", 1.0 / kDegreesPerMeter},
    {12, "ProjectedMeters", 1.0},
};

// No size is passed, so out must already have room for text and its terminator.
int copy_out(char* out, const char* text) {
  std::strcpy(out, text);
  return 0;
}

int parse(IDBEnv* env, const char* name, int is_column, char* database, char* owner, char* table, char* column) {
  // Emptied first, so that a part the environment does not fill reads as an empty string instead
  // of uninitialised stack memory.
  database[0] = owner[0] = table[0] = column[0] = '\0';
  int rc = IDBEnv_table_parse_qualified_name(env, name, database, owner, table, column, is_column);
  if (rc != 0) return LE_FAIL_INFO(rc, "IDBEnv_table_parse_qualified_name(env, name, ...)", name);
  return 0;
}

// The last part of a name: its column (is_column) or its table, split by the environment's rules when there is one.
int simple_name_part(IDBEnv* env, const char* name, int is_column, char* out) {
  if (name == nullptr || out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "name, out != NULL");
  if (env == nullptr) {
    // Without an environment is_column plays no part: "owner.roads" gives "roads" for a table and
    // a column alike.
    const char* dot = std::strrchr(name, '.');
    return copy_out(out, dot != nullptr ? dot + 1 : name);
  }
  // Every part gets the table part's room: the environment bounds its parts by that.
  char db[TABLE_PART_SIZE + 1], owner[TABLE_PART_SIZE + 1], table[TABLE_PART_SIZE + 1], column[TABLE_PART_SIZE + 1];
  int rc = parse(env, name, is_column, db, owner, table, column);
  if (rc != 0) return rc;
  return copy_out(out, is_column ? column : table);
}

}  // namespace

extern "C" {

int simple_column_name(IDBEnv* env, const char* name, char* out) { return simple_name_part(env, name, 1, out); }

int simple_table_name(IDBEnv* env, const char* name, char* out) { return simple_name_part(env, name, 0, out); }

int remove_dot_column(const char* reference, char* out) {
  if (reference == nullptr || out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "reference, out != NULL");
  const char* dot = std::strrchr(reference, '.');
  // A reference without a dot gets a plain -1 with no failure recorded, unlike the null check
  // above.
  if (dot == nullptr) {
    out[0] = '\0';
    return -1;
  }
  // For "roads.name" n is 5, so "roads" is copied and the terminator goes to out[5]. A leading dot
  // gives n = 0: an empty string too, but with 0 returned.
  size_t n = static_cast<size_t>(dot - reference);
  std::memcpy(out, reference, n);
  out[n] = '\0';
  return 0;
}

int qualified_name(IDBEnv* env, const char* database, const char* owner, const char* table, const char* column,
                   char* out) {
  // The pairing and length checks of qualified_name_default apply only on this path; with an
  // environment, its own rules decide.
  if (env == nullptr) return qualified_name_default(database, owner, table, column, out);
  int rc = IDBEnv_table_make_qualified_name(env, database, owner, table, column, out);
  if (rc != 0) return LE_FAIL_CALL(rc, "IDBEnv_table_make_qualified_name(env, database, owner, table, column, out)");
  return 0;
}

int qualified_name_default(const char* database, const char* owner, const char* table, const char* column,
                           char* out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
  out[0] = '\0';
  auto given = [](const char* s) { return s != nullptr && s[0] != '\0'; };
  // A qualifier needs the level below it: a database joined straight to a table would give
  // "db.roads", which reads as owner and table. A column without a table is accepted.
  if (given(database) && !given(owner)) return LE_FAIL(-1, "database with owner");
  if (given(owner) && !given(table)) return LE_FAIL(-1, "owner with table");
  const char* parts[] = {database, owner, table, column};
  size_t length = 0;
  for (const char* p : parts) {
    if (!given(p)) continue;
    // n includes the dot before every part but the first, so the limit holds for the finished
    // text: after 250 characters a part of 7 makes 258 and fits, while one of 8 is refused.
    size_t n = std::strlen(p) + (length > 0 ? 1 : 0);
    if (length + n > QUALIFIED_NAME_MAX) {
      // Wipes the parts already joined, so a refused name never leaves a shortened one behind.
      out[0] = '\0';
      return LE_FAIL(-1, "qualified name within 258 characters");
    }
    if (length > 0) out[length++] = '.';
    std::strcpy(out + length, p);
    length = std::strlen(out);
  }
  return 0;
}

int GetGeocodePath(const char* variable, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  char value[GEOCODE_PATH_MAX + 1] = "";
  // A failed lookup may leave anything in value, so it is emptied again and the result becomes
  // "/geocode".
  if (variable == nullptr || get_environment_variable(variable, value, sizeof value) != 0) value[0] = '\0';
  size_t n = std::strlen(value);
  // The slash is added only where value lacks one: "/opt/tz" and "/opt/tz/" both give
  // "/opt/tz/geocode".
  std::snprintf(buffer, static_cast<size_t>(size), "%s%sgeocode", value, n > 0 && value[n - 1] == '/' ? "" : "/");
  return 0;
}

int get_geocode_path_by_property(int count, LE_PROPERTY** properties, char* path, int size) {
  if (path == nullptr || size <= 0) return LE_FAIL(LE_INVALID_POINTER, "path != NULL");
  char value[LE_MAX_PROP_VALUE + 1];
  // Only a property that cannot be read leads to the TZEHOME default; one that is present but
  // fails to expand returns its error instead.
  if (_LE_get_single_property(count, properties, "GeocodePath", value) == 0) {
    int rc = expand_environment_variables(value, path, size);
    if (rc != 0) return LE_FAIL_CALL(rc, "expand_environment_variables(GeocodePath, path, size)");
    return 0;
  }
  return GetGeocodePath("TZEHOME", path, size);
}

int locator_props_has_booster(int count, LE_PROPERTY** properties) {
  int n = 0;
  LE_PROPERTY** list = nullptr;
  // A failing lookup counts as absent. Only the number of values matters, so the list is freed
  // before answering.
  if (_LE_get_property(count, properties, "RD.LocatorIndex", 1, &n, &list) != 0) return 0;
  LE_free_property(n, list);
  return n > 0 ? 1 : 0;
}

int locator_props_is_no_rebuild(int count, LE_PROPERTY** properties) {
  int flag = 0;
  if (_LE_get_single_bool_property(count, properties, "NoRebuild", &flag) != 0) return 0;
  return flag;
}

int GetUnitsFromString(const char* name, int* code) {
  // Set before the search so that each failing return leaves code 0; get_distance_in_units ignores
  // the return value and relies on this.
  if (code != nullptr) *code = 0;
  if (name == nullptr) return -1;
  for (const UnitRow& row : s_Units) {
    if (STRICMP(row.name, name) == 0) {
      if (code != nullptr) *code = row.code;
      return 0;
    }
  }
  return -1;
}

std::string UnitNames() {
  std::string names;
  for (const UnitRow& row : s_Units) names += std::string(names.empty() ? "" : ", ") + row.name;
  return names;
}

double S_ToMeters(double value, int code) {
  // The range test must come first, since code is used as an index. Codes without a factor return
  // the value as it came.
  if (code <= 0 || code >= UNITS_COUNT || s_Units[code].meters == 0.0) return value;
  return value * s_Units[code].meters;
}

void ToStdUnits(double value, int code, double* meters, double* radians) {
  double m = S_ToMeters(value, code);
  if (meters != nullptr) *meters = m;
  // Meters become degrees of arc, then radians: one mile is 1609.347 m, about 0.014473 degrees or
  // 0.0002526 radians.
  if (radians != nullptr) *radians = m * kDegreesPerMeter * M_PI / 180.0;
}

int get_distance_in_units(double unit_factor, int geographic, int count, LE_PROPERTY** properties,
                          const char* units_property, double distance, double* out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
  char value[LE_MAX_PROP_VALUE + 1];
  // Stays 0 when there is no property name, no such property or an unknown unit, and the distance
  // then passes through unchanged.
  int code = 0;
  if (units_property != nullptr && _LE_get_single_property(count, properties, units_property, value) == 0)
    GetUnitsFromString(Trim(value), &code);
  if (code == UNITS_REFERENCE_DATA || unit_factor == 0.0) {
    *out = distance;
    return 0;
  }
  // 1000 meters in a geographic system counted in degrees (factor 0.0174533) is 0.00015696 radians
  // / 0.0174533 = 0.0089932 degrees; in a projected system with factor 0.3048 it is 3280.84.
  double meters = 0.0, radians = 0.0;
  ToStdUnits(distance, code, &meters, &radians);
  *out = (geographic ? radians : meters) / unit_factor;
  return 0;
}

int coordref_unit_factor(LE_COORDREF* coordref, int* geographic, double* unit_factor) {
  if (geographic == nullptr || unit_factor == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
  void* cs = nullptr;
  int rc = LE_coordref_get_coordsys(coordref, &cs);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_get_coordsys(coordref, &cs)");
  const RqCoordSys* rq = static_cast<const RqCoordSys*>(cs);
  *geographic = rq_geogcs_p(rq);
  // The kind of system selects where its unit is read, so the factor is in radians or meters to
  // match the value get_distance_in_units divides by it.
  const RqUnit* unit = *geographic ? rq_geogcs_unit(rq) : rq_projcs_unit(rq);
  *unit_factor = rq_unit_factor(unit);
  // Refused here because get_distance_in_units takes a factor of 0 as "no conversion" and would
  // return the raw distance with success.
  if (*unit_factor == 0.0) return LE_FAIL(-1, "unit of the coordinate system");
  return 0;
}

int coordref_get_distance_in_units(LE_COORDREF* coordref, int count, LE_PROPERTY** properties,
                                   const char* units_property, double distance, double* out) {
  int geographic = 0;
  double factor = 0.0;
  int rc = coordref_unit_factor(coordref, &geographic, &factor);
  if (rc != 0) return LE_FAIL_CALL(rc, "coordref_unit_factor(coordref, &geographic, &factor)");
  return get_distance_in_units(factor, geographic, count, properties, units_property, distance, out);
}

}  // extern "C"
