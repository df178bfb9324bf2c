// match_keys.h: the address locator's layer over the matching engine (libzolkmt): match keys and standardisers, the
// field list of a match-rules (MAT) file with its maximum score, normalised scores, extra output fields, and the
// engine's start-up with the choice of where it reads rule files from (a geocode path, the database's geocoding
// rule table, the locator storage, or rule files kept in memory).
//
// Shared rules: 0 success or a negative code; failures are recorded on the calling thread's engine instance with
// their info and traced, except the -1 answers of the match-key getters. An engine call that fails leaves the engine
// objects already made to the caller's clean-up. MKey_create and Stan_init run under the engine's master lock;
// nothing here switches the process locale (numbers in rule files are read the same way in every locale).
#pragma once

#include <stdint.h>

#include "placecore/le_engine.h"
#include "placecore/le_interfaces.h"
#include "placecore/le_properties.h"
#include "placecore/le_text.h"
#include "zolkmt/zolkmt.h"

extern "C" {

// 100 / ln 2: a MATCH line's weight is SCORE_FACTOR x ln(m / u), rounded.
#define SCORE_FACTOR 144.2695040888954

// A match key of the engine; KeyName is the STN file name up to its first '.' (owned).
typedef struct MKey {
  ZOLK_MKEY* MkHandle;
  char* KeyName;
} MKey;

// One field of the candidate buffer, from a MAT file's VAR line or an "AdditionalOutputField" property.
enum { MFIELD_NAME_SIZE = 32, MFIELD_VAR_SIZE = 4 };
enum { MFIELD_SIDE_NONE = 0, MFIELD_SIDE_LEFT = 1, MFIELD_SIDE_RIGHT = 2 };
enum { MFIELD_END_NONE = 0, MFIELD_END_LOW = 1, MFIELD_END_HIGH = 2 };
typedef struct MField {
  char Name[MFIELD_NAME_SIZE];  // at most 31 characters
  int32_t Offset;               // from 0 in the candidate buffer
  int32_t Size;
  void* Column;  // the table candidate generator's column variable (null here)
  // The flags word, from its most significant bit: IsString, IsSide, InterpolateParity, InterpolateSide (3),
  // InterpolateEnd (3), InterpolateGroup (16), IntersectionStreet (2), IsExtra, 4 unused bits. Declared from the
  // least significant bit up, as the compiler lays bit-fields out on this target.
  uint32_t Unused : 4;
  uint32_t IsExtra : 1;
  uint32_t IntersectionStreet : 2;
  uint32_t InterpolateGroup : 16;
  uint32_t InterpolateEnd : 3;
  uint32_t InterpolateSide : 3;
  uint32_t InterpolateParity : 1;
  uint32_t IsSide : 1;
  uint32_t IsString : 1;
  char MKeyVarName[MFIELD_VAR_SIZE];  // match-key variable of the MATCH line naming the field
  char InpKeyName[MFIELD_VAR_SIZE];   // MKeyVarName when it is one of the caller's input keys, else "XX"
} MField;

// Rule files preserved in memory: names[i] is held by files[i] (an IMemFile object, held as ISequentialFile*).
typedef struct ListOfMemoryFiles {
  List* names;  // StrList of rule file names
  List* files;  // ISequentialFile* of each, one reference each
} ListOfMemoryFiles;

// ---- Match keys and standardisers ----

// A new MKey in *out for the STN file's key. -66 null library or file name; -65 null out; -12;
// LE_MKEY_INIT_FAILED (info: the file name) when the engine refuses, *out then left to the caller (MKey_free).
int MKey_create(ZOLK_LIB* lib, const char* stn_file, MKey** out);
// Compiles the STN file into *stan for mkey. -65 null out; -66 null file name; LE_STAN_INIT_FAILED (info: the file
// name and, for a malformed rule file, "(<file> line <n>: <reason>)").
int Stan_init(ZOLK_LIB* lib, ZOLK_STAN** stan, MKey* mkey, const char* stn_file);
// Standardises text into the key. LE_STAN_PROC_FAILED (info: the text).
int Stan_standardize(ZOLK_STAN* stan, MKey* mkey, const char* text);
// Closes *stan when it is set and clears it.
void Stan_close(ZOLK_STAN** stan);
// Sets a field from value (cut to 255 characters, upper-cased). LE_MKEY_SET_FAILED (info: field " = " value).
int MKey_set_field_value(MKey* mkey, const char* field, const char* value);
// The field's value, trimmed, into buffer of size bytes; "" and -1 (nothing recorded) on failure.
int MKey_get_field_value(MKey* mkey, const char* field, char* buffer, int size);
// Number of fields; -1 on failure.
int MKey_get_num_vars(MKey* mkey, int* count);
// Name (ZOLK_FIELD_NAME_SIZE bytes) and size of field index (from 0); "" and -1 on failure.
int MKey_get_var_info(MKey* mkey, int index, char* name, int* size);
// For each field i with a non-null outputs[i]: its trimmed value, at most the field's size, and indicators[i] = 2.
// LE_ERROR_GETTING_MKEY_ATTRIBUTES.
int MKey_output_mkey_fields(MKey* mkey, char** outputs, int16_t* indicators);
// Empties every value; -1 on an engine failure.
int MKey_reset(MKey* mkey);
// Every value into buffer (MKey_get_values_size bytes) and back; -1 on an engine failure.
int MKey_save_values(MKey* mkey, char* buffer);
int MKey_load_values(MKey* mkey, const char* buffer);
// Bytes MKey_save_values writes (the key length and a NUL); -1 on failure.
int MKey_get_values_size(MKey* mkey, int* size);
// Frees the key in the engine, the name and the record. Null allowed.
void MKey_free(MKey* mkey);

// ---- Match-rule fields ----

// A new empty MFieldList (a List owning MField copies; compare: names with STRICMP). Null without memory.
List* NewMFieldList(void);
// The first field named name (cut to 31 characters, any case); null when none.
MField* MFieldList_find_by_name(List* list, const char* name);
// Appends a copy of field at Offset *running_size and adds its Size to *running_size. -12.
int MFieldList_add_mfield(List* list, const MField* field, int* running_size);
// The largest Offset + Size of the list (0 when empty) into *size.
int MFieldList_calc_candidate_buffer(List* list, int* size);
// Appends the VAR fields of the MAT file (read through lib's file callbacks), adds the file's maximum score to
// *max_score (when given), marks the fields of its MATCH and VARTYPE lines, sets *num_mat_fields (when given) to the
// list's count, then appends the "AdditionalOutputField" fields of the properties (when given). Result: the first
// failure: LE_CANNOT_OPEN_MAT_FILE (info: the file), LE_INVALID_MAT_FILE (info: "<file> line <n>" of the bad VAR
// line, or the file for a read failure), LE_INVALID_PROPERTY_VALUE ("AdditionalOutputField = <value>").
int MFieldList_read_match_rules(List* list, const char* mat_file, ZOLK_LIB* lib, int32_t* max_score, int count,
                                LE_PROPERTY** properties, int32_t* num_mat_fields);
// InpKeyName of each field: its MKeyVarName when one of names[0..n) equals it (STRICMP), else "XX".
int MFieldList_update_mfields_inp_key_names(List* list, int n, char** names);
// Raw score normalised to 0..100 against the maximum (both as int16; raw <= 0 or maximum <= 0 gives 0).
int16_t MatchNormalizeScore(int32_t raw_score, int32_t max_score);

// ---- Engine start-up and rule files ----

// Starts the engine with the memory callbacks and chooses where rule files are read from: the storage's
// sub-storage "Geocode" when a storage is given and "EmbedGeocodingRules" is TRUE; the database's rule table when
// "UseRuleTables" is TRUE; else the folders of geocode_path (which must outlive the library). -1 when the engine
// does not start (*lib null); -66 without a path in path mode; a property's failure.
int init_zolk_with_props_and_gcd_path(ZOLK_LIB** lib, const char* geocode_path, IStorage* storage, int count,
                                      LE_PROPERTY** properties);
// Where that start-up reads rule files from, for a locator with a storage (has_storage) or without one.
enum { ZOLK_RULES_PATH = 0, ZOLK_RULES_TABLE = 1, ZOLK_RULES_STORAGE = 2 };
int zolk_rule_source(int has_storage, int count, LE_PROPERTY** properties);
// ZOLK_LibInit and the memory callbacks (zero-filled allocation, realloc, free). -1.
int init_zolk_base(ZOLK_LIB** lib);
// Rule files from the ';'-separated folders of path (kept as the client data). Names that are absolute or hold a
// ".." part do not open. -66 null path.
int zolk_use_geocode_path(ZOLK_LIB* lib, const char* path);
// Rule files from the database's geocoding rule table, through the connection of the calling thread's instance.
int zolk_use_table_files(ZOLK_LIB* lib);
// Rule files from the sub-storage "Geocode" of storage (kept as the client data; not owned).
int zolk_use_booster_storage(ZOLK_LIB* lib, IStorage* storage);
// Rule files from files (kept as the client data; not owned, left as they are).
int zolk_use_list_of_memory_files(ZOLK_LIB* lib, ListOfMemoryFiles* files);
// The rule files an engine reading from a geocode path opened (the STN and MAT files and every file they include),
// each with the identity of the file read: device, inode, size, modification and change times; or, for an engine
// reading the database's rule table, each rule's name with the MD5 digest of the bytes read.
typedef struct RuleFileIdentities RuleFileIdentities;
// From now on records in a new *out every rule file lib opens, when it reads them from a geocode path
// (zolk_use_geocode_path) or the rule table (zolk_use_table_files); for any other source *out is null (a storage's
// rules are checked by the storage's identity; files in memory are not read again). Free *out after ZOLK_LibExit.
// 0, -65, -12.
int zolk_record_rule_files(ZOLK_LIB* lib, RuleFileIdentities** out);
// 1 when every recorded file, looked for again on the path, is the file that was read, unchanged, or is no longer
// there (nothing newer to read); 0 when one was written anew, edited or another now stands before it on the path.
// For the rule table the same in one query through the instance's connection (a rule whose bytes differ is edited;
// one no longer there is nothing newer to read); a query that fails answers 0 with its failure recorded, as the
// rules cannot be shown current. Null counts as unchanged.
int RuleFileIdentities_unchanged(const RuleFileIdentities* files, LE_INSTANCE* instance);
void RuleFileIdentities_free(RuleFileIdentities* files);
// An empty record with both lists in *out; -65, -12.
int list_of_memory_files_create(ListOfMemoryFiles** out);
// Deletes both lists (releasing the files) and the record. Null allowed.
void list_of_memory_files_free(ListOfMemoryFiles* files);

// Engine print callback: forwards to the location error log's formatter. Installed in no slot.
int _vprintf_callback(ZOLK_LIB* lib, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // extern "C"
