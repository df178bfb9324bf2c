// le_properties.h: reading property arrays (one property, a prefix family, booleans, numbers, class ids, all values
// of a name, a table of expected properties at once), building them, the LocatorInfo text in which clients pass a
// property set (name=HH"value"; per property, HH the value's byte length in upper-case hexadecimal), and locator
// definition files.
//
// A property array is a count and a heap array of handles; arrays returned here are the caller's, freed with
// LE_free_property. Names compare without regard to case. The "single" readers answer -1 without recording
// anything for a missing or repeated name, so callers fall back to their defaults. The LocatorInfo text and locator
// files are outside input: every length is checked and a malformed text answers its code.
#pragma once

#include "placecore/le_com.h"
#include "placecore/le_packages.h"

extern "C" {

enum { LE_ENUMERATE_PROPERTIES_MAX_PROP = 128, LE_LOCATOR_FILE_LINE = 573, LE_MAX_BUILT_PROPERTIES = 255 };

// Frees each non-null handle and the array; null allowed.
void LE_free_property(int count, LE_PROPERTY** properties);
#define LE_PROPCMP(a, b) STRICMP((a), (b))

// Copies of the properties whose name equals name (exact) or begins with it; the empty name with exact 0 matches
// all. -65, -66, LE_PROPERTY_NOT_FOUND (not recorded, *list null).
int _LE_get_property(int count, LE_PROPERTY** properties, const char* name, int exact, int* out_count,
                     LE_PROPERTY*** list);
// The value (value: 256 bytes, emptied first) of the one property of the name; -1 when absent or repeated.
int _LE_get_single_property(int count, LE_PROPERTY** properties, const char* name, char* value);
// *flag := 0; the single property's value trimmed and unquoted: "TRUE" 1, "FALSE" 0 (any case); another value
// LE_INVALID_PROPERTY_VALUE (info: name " = " value, recorded); -1 absent or repeated; -65.
int _LE_get_single_bool_property(int count, LE_PROPERTY** properties, const char* name, int* flag);
// Absent: 0, *value unchanged; otherwise the first property's value as a number (its failure recorded).
int LE_get_single_long_property(int count, LE_PROPERTY** properties, const char* name, int* value);
// *guid := zero; the single property's braced value; absent or repeated -1 (recorded); -65.
int LE_get_guid_property(int count, LE_PROPERTY** properties, const char* name, GUID* guid);
// One handle's value as a boolean ("TRUE"/"FALSE", no trimming), a number (digits from the start), a double;
// LE_CANNOT_CONVERT_PROPERTY (info: name " = " value) otherwise; -65.
int _LE_property_get_bool(LE_PROPERTY* property, int* flag);
int _LE_property_get_long(LE_PROPERTY* property, int* value);
int _LE_property_get_double(LE_PROPERTY* property, double* value);
// All values of the name joined without separator in a new text; -65, -66, LE_PROPERTY_NOT_FOUND, -12.
int _LE_property_get_concatenated(int count, LE_PROPERTY** properties, const char* name, char** text);
void _LE_property_free_concatenated(char* text);
// Copies of all values of the name; LE_PROPERTY_NOT_FOUND (not recorded) with n 0 and a null array.
int _LE_property_get_property_values(int count, LE_PROPERTY** properties, const char* name, int* n, char*** values);
void _LE_property_free_property_values(int n, char** values);
// The values of the name as numbers minus one (one-based numbers become indexes).
int _LE_property_get_long_array(int count, LE_PROPERTY** properties, const char* name, int* n, int** values);
void _LE_property_free_long_array(int* values);

// Process function of _LE_enumerate_properties: (group size, the group's first handle, row name, short key,
// client data).
typedef int (*LE_PROPERTY_PROCESS_FUNC)(int count, LE_PROPERTY** group, const char* name, int short_key,
                                        void* client_data);
// One row of the lookup table (four words).
typedef struct LE_PROPERTY_LOOKUP {
  const char* prop_name;
  int short_key;
  void* value;
  int type;  // 0 bool (int), 1 long (int), 2 short (int16), 3 double, 4 float, 5 text (256 bytes)
} LE_PROPERTY_LOOKUP;
#define PROPERTY_BOOL(name, variable) (name), -1, (void*)(variable), 0
#define PROPERTY_LONG(name, variable) (name), -1, (void*)(variable), 1
#define PROPERTY_DOUBLE(name, variable) (name), -1, (void*)(variable), 3
// Checks and converts a whole property set in one pass; rows follow as groups of four words (name, short key,
// value, type) ended by a null name. -1 (recorded) for more than 128 rows; LE_UNEXPECTED_PROPERTY; a conversion's
// or the process function's failure.
int _LE_enumerate_properties(int count, LE_PROPERTY** properties, LE_PROPERTY_PROCESS_FUNC process,
                             int accept_unknown_properties, void* client_data, ...);
// The same with the rows in an array (row_count rows).
int _LE_enumerate_properties_table(int count, LE_PROPERTY** properties, LE_PROPERTY_PROCESS_FUNC process,
                                   int accept_unknown_properties, void* client_data, const LE_PROPERTY_LOOKUP* rows,
                                   int row_count);

// One property per (name, value) pair: a name, its values and a null, repeated, then a final null. Names cut to 32
// characters. At most 255 properties (more: -66, recorded).
int LE_build_property_list(LE_INSTANCE* instance, int* count, LE_PROPERTY*** properties, ...);
// Parses a LocatorInfo text and appends UseRuleTables=TRUE unless the text holds that name. 0,
// LE_INVALID_LOCATORINFO_STRING (recorded, nothing returned), -12, -65, -66.
int _LE_property_create_from_init_string(LE_INSTANCE* instance, const char* text, int* count,
                                         LE_PROPERTY*** properties);
// The LocatorInfo text of a property set in a new text (_LE_property_free_init_string). LE_PROPERTY_VALUE_TOO_LONG
// (info: the value) for a value over 255 characters, the text so far kept.
int _LE_property_build_init_string(int count, LE_PROPERTY** properties, char** text);
void _LE_property_free_init_string(char* text);
// Reads a locator definition file: "name = value" lines (blanks and one pair of double quotes around each removed),
// ';' comments and empty lines skipped, names category, description, name and type skipped. -65, -66,
// LE_CANNOT_OPEN_LOCATOR_FILE (info: the file), LE_LOCATOR_FILE_INVALID_PROPERTY (info: the line number).
int LE_read_locator_from_file(LE_INSTANCE* instance, const char* file, int* count, LE_PROPERTY*** properties);

}  // extern "C"
