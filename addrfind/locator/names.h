// names.h: qualified table and column names (through the locator's database environment when one is given, by
// dots otherwise), the geocode path, two tests of locator properties, and distances given in named units turned
// into reference-data units. Reentrant; failures recorded and traced.
#pragma once

#include <string>

#include <stdint.h>

#include "placecore/le_interfaces.h"
#include "placecore/le_packages.h"

extern "C" {

enum { QUALIFIED_NAME_MAX = 258, GEOCODE_PATH_MAX = 255 };
enum { TABLE_PART_SIZE = 160 };

// The column part of a column reference / the table part of a table reference. Without an environment: the text
// after the last '.' (the whole name without one); out needs the name's length + 1 bytes, or TABLE_PART_SIZE + 1
// with an environment. The environment's code.
int simple_column_name(IDBEnv* env, const char* name, char* out);
int simple_table_name(IDBEnv* env, const char* name, char* out);
// The text before the last '.', 0; without a '.': "" and -1.
int remove_dot_column(const char* reference, char* out);
// (table_name and make_dot_qualified_column_name are in qualified_names.h, with the reference index.)
int qualified_name(IDBEnv* env, const char* database, const char* owner, const char* table, const char* column,
                   char* out);
// The non-empty parts joined by '.', at most QUALIFIED_NAME_MAX characters. -1 for a database without an owner, an
// owner without a table, or a name too long.
int qualified_name_default(const char* database, const char* owner, const char* table, const char* column, char* out);

// "GeocodePath" with environment variables expanded, or the default under TZEHOME. 0 or the expansion's code.
int get_geocode_path_by_property(int count, LE_PROPERTY** properties, char* path, int size);
// $variable/geocode ("/geocode" when unset or empty), cut to size - 1 characters. 0.
int GetGeocodePath(const char* variable, char* buffer, int size);
// 1 when "RD.LocatorIndex" is present.
int locator_props_has_booster(int count, LE_PROPERTY** properties);
// The boolean "NoRebuild"; 0 when absent.
int locator_props_is_no_rebuild(int count, LE_PROPERTY** properties);

// Unit codes 0..12 (0: reference-data units, no conversion).
enum { UNITS_REFERENCE_DATA = 0, UNITS_COUNT = 13 };
// The code of a unit name (any case): 0, or code 0 and -1 for an unknown name.
int GetUnitsFromString(const char* name, int* code);
// The unit names GetUnitsFromString accepts, in code order, joined by ", " (for a refusal's words).
std::string UnitNames();
// value times the code's meters per unit (codes 0, 9, 12 and unknown codes: unchanged).
double S_ToMeters(double value, int code);
// meters, and the same as radians of arc on the earth's surface.
void ToStdUnits(double value, int code, double* meters, double* radians);
// distance given in the units the single property units_property names, in reference-data units: unchanged for
// code 0 (or no such property), else meters (projected) or radians (geographic) divided by unit_factor. 0.
int get_distance_in_units(double unit_factor, int geographic, int count, LE_PROPERTY** properties,
                          const char* units_property, double distance, double* out);
// The same with unit factor and kind read from the coordinate reference's coordinate system.
int coordref_get_distance_in_units(LE_COORDREF* coordref, int count, LE_PROPERTY** properties,
                                   const char* units_property, double distance, double* out);
// The coordinate system of coordref: geographic or not and the factor of its unit (radians or meters per unit).
int coordref_unit_factor(LE_COORDREF* coordref, int* geographic, double* unit_factor);

}  // extern "C"
