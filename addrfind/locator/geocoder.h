// geocoder.h: ZOLKGeocoder, the address locator's locator class: a candidate generator (IACG, chosen by
// "Query.CLSID"), the matching engine started with the locator's rule files, and two Matchers (addresses,
// intersections). Its ILocate side standardises an input record, matches it and lays the results out as records;
// its IReverseLocate side turns a point into address texts; the candidate address texts are built here too.
//
// One object serves one engine instance and so one thread; failures are recorded on that instance and traced.
#pragma once

#include <string>
#include <vector>

#include <stdint.h>

#include "library/af_class_tables.h"
#include "locator/match_keys.h"
#include "locator/matcher.h"
#include "locator/place_alias.h"
#include "locator/preprocess_input.h"
#include "placecore/le_files.h"

// One standard result column.
typedef struct OutputDescriptor {
  TZ_COLUMN_DEF ColumnDef;
  int32_t ModeMask;  // 1 best-match mode, 2 candidate mode
  int32_t PrefMask;  // the mode_mask bit that switches the column on; 0 always on
  int32_t Source;    // OUTPUT_SOURCE_*
} OutputDescriptor;

enum {
  OUTPUT_SOURCE_SHAPE,
  OUTPUT_SOURCE_STATUS,
  OUTPUT_SOURCE_SCORE,
  OUTPUT_SOURCE_SIDE,
  OUTPUT_SOURCE_X,
  OUTPUT_SOURCE_Y,
  OUTPUT_SOURCE_STAN_ADDR,
  OUTPUT_SOURCE_REF_ID,
  OUTPUT_SOURCE_PERCENT_ALONG,
};

enum {
  MODE_BEST = 0x01,
  MODE_CANDIDATES = 0x02,
  MODE_OUTPUT_XY = 0x08,
  MODE_OUTPUT_STAN_ADDR = 0x10,
  MODE_INTERPOLATE = 0x20,
  MODE_OUTPUT_FID = 0x40,
  MODE_OUTPUT_PERCENT_ALONG = 0x80,
};

enum { G_DESCR_COUNT = 9, ADDR_TYPE_COL_SZ = 2, GEOCODER_LOCAL_INPUTS = 12, GEOCODER_TEXT_SIZE = 256 };

extern const OutputDescriptor g_output_descriptors[G_DESCR_COUNT];
extern const TZ_COLUMN_DEF g_stan_column_template;
extern const TZ_COLUMN_DEF g_match_addr_column;
extern const TZ_COLUMN_DEF g_addr_type_column;
#define STAN_COLUMN_PREFIX_STRING "AI"

// The streets of one junction's node as a reverse intersection query found them: each street's first candidate (its
// text in the generator's layout, zero-padded to the longest layout, and a copy of its shape) under the street's
// name; and the next pair of streets to answer.
struct ReverseJunction {
  struct Street {
    std::string candidate;
    LE_SHAPE* shape = nullptr;
    std::string name;  // the street as a junction names it; empty for a record without one
  };
  std::vector<Street> streets;
  bool read = false;
  size_t first = 0, second = 1;
  void clear();
  ~ReverseJunction() { clear(); }
};

struct ZOLKGeocoder {
  CO_OBJECT_HEADER header;
  const ILocateVtbl* ilocate;
  const IReverseLocateVtbl* ireverse;
  LE_INSTANCE* LeInstance;
  GUID acg_clsid;
  IACG* ACG;
  IReverseACG* RevACG;
  LE_SHAPE* RevShape;
  LE_SHAPE* RevResultShape;
  LE_COORDREF* Coordref;
  int32_t current_result;
  int32_t candidate_mode;
  int32_t input_address_type;
  int32_t standardized_input;
  int32_t standardize_only;
  int32_t support_intersections;
  int32_t mode_mask;
  Candidate* result;
  MatchPref Pref;
  Matcher* Matchers[2];
  int32_t CurrMatcher;
  char** MKeyFields;
  int32_t NumMKeyFields;
  int32_t MKeyXXInd;
  int32_t NumStandMKeyFields;
  char** StandMKeyFields;
  char** CurrMKeyFields;
  int32_t NumCurrMKeyFields;
  int32_t NumDefaultInputFields;
  char** DefaultInputFields;
  char** DefaultInputAliases;
  int32_t* DefaultInputFieldsRequired;
  int32_t* DefaultInputFieldSizes;
  char** IntsecConnectors;
  int32_t NumIntsecConnectors;
  int32_t NumMKeyAliasProps;
  LE_PROPERTY** MKeyAliasProps;
  int32_t Initialized;
  OutputDescriptor* StdOutputDescriptors;
  int32_t XYColumnSize;
  int32_t XYDecimalDigits;
  double XYResolution;
  char* GeocodePath;
  PAT* Pat;
  ZOLK_LIB* ZolkLib;
  // Where the rules were read from (ZOLK_RULES_PATH, _TABLE, _STORAGE), and the rule files read from the geocode
  // path or the rule table with their identities (null for another source): each reuse checks that properties ask
  // for that source and that they are still the files or rows read.
  int32_t RuleSource;
  RuleFileIdentities* RuleFiles;
  IStorage* BoosterStorage;
  // The locator storage read ("SafeLocatorName") and its identity when it was opened (TzeDBEnv_storage_stamp; 0 when
  // there is nothing to compare): each reuse compares it with what the database holds now.
  char BoosterStorageName[LE_MAX_PROP_VALUE + 1];
  int64_t BoosterStorageStamp;
  char* ReverseFMT[3];
  int32_t ReverseIntersection;
  List* ReverseAddressStrings;
  double ReverseDistance;
  double ReverseDistanceRefUnits;
  int32_t ReverseQueryOpen;
  int32_t FormattedAddressBufLength;
  List* PreprocessInput;
  // The generator's reverse candidates of a junction are street records in the address rules' layout (the edge
  // generator's are): their texts are read with the address fields, house numbers left out.
  int32_t ReverseStreetRecords;
  // The property sets (names and values in order, as one text) last found reusable and last applied in full: a
  // client that sends the same set again is answered without comparing or applying it property by property.
  std::string* ReusedProperties;
  std::string* AppliedProperties;
  // The streets that meet at the node of the current reverse intersection query, read whole at its first result:
  // a junction is answered once per pair of streets that meet there, whatever the number of streets and segments
  // at its node (made on first use, emptied by each reverse query).
  ReverseJunction* ReverseJunctionStreets;

  // set_tables also starts the fields a new geocoder needs (no XX field, two empty Matchers).
  AF_CLASS_MEMBERS(ZOLKGeocoder, 2);
};

// The object behind an interface pointer of the class (the caller's own tables).
inline ZOLKGeocoder* geocoder_of(ILocate* p) { return addrfind::object_of<ZOLKGeocoder, 0>(p); }
inline ZOLKGeocoder* geocoder_of(IReverseLocate* p) { return addrfind::object_of<ZOLKGeocoder, 1>(p); }

// ILocate (geocoder.cpp: properties and start-up; geocoder_locate.cpp: locating and results).
int ZOLKGeocoder_init(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
int ZOLKGeocoder_set_property(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
int ZOLKGeocoder_reusable(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
int ZOLKGeocoder_validate(ILocate* self);
// The checks of the geocoder's typed properties that need no reference data (values of their type, finite numbers,
// minimum scores within 0..100, known unit names, "Mode", a side offset in a named unit within the earth's
// circumference) and its "ProcessInput" entries (a field, a comma and an expression that parses with the locator's
// functions), as its start-up makes them, for a definition to be refused where it is made: 0, or the code its
// start-up would answer (LE_INVALID_PROPERTY_VALUE, LE_CANNOT_CONVERT_PROPERTY, the expression's code) naming the
// property (and the value where it is one the user typed).
int ZOLKGeocoder_check_properties(int count, LE_PROPERTY** properties);
// Whether "SideOffset" is given in the reference data's own units ("SideOffsetUnits" absent or
// "ReferenceDataUnits"), which only the reference data's coordinate system measures: 1 or 0.
int ZOLKGeocoder_side_offset_in_reference_units(int count, LE_PROPERTY** properties);
// "SideOffset" measured against the earth in the coordinate system of coordref (the reference data's), as the
// start-up measures it: 0, or LE_INVALID_PROPERTY_VALUE naming "SideOffset = " and the value (and unit) as given.
int ZOLKGeocoder_check_side_offset(LE_COORDREF* coordref, int count, LE_PROPERTY** properties);
// The fields of the "ProcessInput" entries against the match keys their rules define ("FileSTN", and "IntFileSTN"
// with "SupportIntersections"), read through lib as the start-up reads them: 0 (also when there is no entry, or
// the rules do not read: the start-up names those), or LE_INVALID_PROPERTY_VALUE naming "ProcessInput = " and the
// value of an entry whose field a key lacks (LE_MKEY_SET_FAILED naming the key and the field below it).
int ZOLKGeocoder_check_process_input(LE_INSTANCE* instance, ZOLK_LIB* lib, int count, LE_PROPERTY** properties);
int ZOLKGeocoder_locate(ILocate* self, int count, const LE_INPUT_DESC* descriptions, void** values);
int ZOLKGeocoder_get_next_result(ILocate* self, void** outputs, int16_t* indicators);
int ZOLKGeocoder_batch_locate(ILocate* self, LE_INSTANCE* instance, void* batch, int input_count,
                              const LE_INPUT_DESC* input_descriptions, void** inputs, LE_INPUT_CALLBACK input_callback,
                              int output_count, const LE_INPUT_DESC* output_definitions, void** outputs,
                              int16_t* output_indicators, LE_OUTPUT_CALLBACK output_callback);
int ZOLKGeocoder_describe_input(ILocate* self, int* count, char*** names, char*** aliases, int32_t** required,
                                int32_t** sizes);
int ZOLKGeocoder_free_input_descriptions(ILocate* self, int count, char** names, char** aliases, int32_t* required,
                                         int32_t* sizes);
int ZOLKGeocoder_describe_output(ILocate* self, int* count, TZ_COLUMN_DEF** definitions);
int ZOLKGeocoder_free_output_descriptions(ILocate* self, TZ_COLUMN_DEF* definitions);
int ZOLKGeocoder_describe_shape_parameters(ILocate* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                                           int32_t* is_measured);
// The match-key field names of the enabled Matchers (Matcher 0 first), each prefixed by its Matcher's letter when
// prefix is given, with the sizes; the "Addr_type" column last when with_type. Arrays freed by the caller (each
// name and the arrays); sizes may be null.
int ZOLKGeocoder_describe_standardized_input(ZOLKGeocoder* g, const char* prefix, int with_type, int* count,
                                             char*** names, int32_t** sizes);

// IReverseLocate (geocoder_reverse.cpp).
int ZOLKGeocoder_reverse_locate(IReverseLocate* self, LE_SHAPE* shape, int32_t intersection);
int ZOLKGeocoder_reverse_get_next_result(IReverseLocate* self, LE_SHAPE* shape, char*** texts);

// Candidate address text (geocoder_text.cpp).
int _ZOLKGeocoder_output_formatted_address_field_value(ZOLKGeocoder* g, Candidate* candidate, void* value,
                                                       int16_t* indicator);
int _ZOLKGeocoder_format_candidate_default(ZOLKGeocoder* g, int intersection, const char* candidate, double* position,
                                           int side, const char* key, char* out, int size);
// The default text of a junction's street record (address layout, no house number) for key.
int _ZOLKGeocoder_format_street_record(ZOLKGeocoder* g, const char* candidate, const char* key, char* out, int size);
int _ZOLKGeocoder_interpolate_group(ZOLKGeocoder* g, int intersection, const char* candidate, double position,
                                    int side, int group, char* out, double* out_position);
void get_candidate_field(const MField* field, const char* candidate, char* out);
int _ZOLKGeocoder_format_reverse_candidate(ZOLKGeocoder* g, const char* candidate, double* position, int side,
                                           const char* format, Buffer* buffer);
