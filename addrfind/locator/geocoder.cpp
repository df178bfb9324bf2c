// geocoder.cpp: ZOLKGeocoder's object, its start-up from the locator's properties, set_property (every property
// it reads), reusable, validate and release.
#include "locator/geocoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "locator/geometry.h"
#include "locator/names.h"
#include "placecore/le_locator.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "rq/rq.h"
#include "tableacg/db_environment.h"
#include "tze/tze_errors.h"

namespace {

char* dup_text(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* d = static_cast<char*>(std::malloc(n));
  if (d != nullptr) std::memcpy(d, s, n);
  return d;
}

void free_texts(char** texts, int n) {
  if (texts == nullptr) return;
  for (int i = 0; i < n; ++i) std::free(texts[i]);
  std::free(texts);
}

void free_input_fields(ZOLKGeocoder* g) {
  _LE_free_input_desc_from_properties(g->NumDefaultInputFields, g->DefaultInputFields, g->DefaultInputAliases,
                                      g->DefaultInputFieldsRequired, g->DefaultInputFieldSizes);
  g->NumDefaultInputFields = 0;
  g->DefaultInputFields = g->DefaultInputAliases = nullptr;
  g->DefaultInputFieldsRequired = g->DefaultInputFieldSizes = nullptr;
}

// d(v): the smallest k >= 0 with 10^k >= v.
int32_t decimal_places(double v) {
  int32_t k = 0;
  double p = 1.0;
  while (p < v && k < 40) {
    p *= 10.0;
    ++k;
  }
  return k;
}

int calc_acg_dependent_parameters(ZOLKGeocoder* g) {
  int16_t len_addr = 0, len_int = 0;
  int rc = IACG_return_candidate_len(g->ACG, 0, &len_addr);
  if (rc != 0) return LE_FAIL_CALL(rc, "IACG_return_candidate_len(ACG, FALSE, &length)");
  rc = IACG_return_candidate_len(g->ACG, 1, &len_int);
  if (rc != 0) return LE_FAIL_CALL(rc, "IACG_return_candidate_len(ACG, TRUE, &length)");
  rc = Candidate_create(&g->result, len_addr > len_int ? len_addr : len_int);
  if (rc != 0) return LE_FAIL_CALL(rc, "Candidate_create(&result, length)");
  rc = LE_coordref_create(g->LeInstance, &g->Coordref);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_create(instance, &Coordref)");
  int32_t type = 0, z = 0, m = 0;
  rc = IACG_get_shape_parameters(g->ACG, &type, g->Coordref, &z, &m);
  if (rc != 0) return LE_FAIL_CALL(rc, "IACG_get_shape_parameters(ACG, &type, Coordref, &z, &m)");
  int geographic = 0;
  double factor = 0.0;
  rc = coordref_unit_factor(g->Coordref, &geographic, &factor);
  if (rc != 0) return LE_FAIL_CALL(rc, "coordref_unit_factor(Coordref, &geographic, &factor)");
  g->Pref.UseGeoOffset = geographic;
  g->Pref.UnitFactor = factor;
  rc = LE_shape_create(g->LeInstance, g->Coordref, &g->result->Shape);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_create(instance, Coordref, &result->Shape)");
  if (g->RevACG != nullptr) {
    rc = LE_shape_create(g->LeInstance, g->Coordref, &g->RevShape);
    if (rc == 0) rc = LE_shape_create(g->LeInstance, g->Coordref, &g->RevResultShape);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_create(instance, Coordref, &RevShape)");
  }
  double fx = 0, fy = 0, units = 0;
  rc = LE_coordref_get_xy(g->Coordref, &fx, &fy, &units);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_get_xy(Coordref, &falsex, &falsey, &xyunits)");
  LE_ENVELOPE env{};
  rc = LE_coordref_get_xy_envelope(g->Coordref, &env);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_get_xy_envelope(Coordref, &envelope)");
  units = std::fabs(units);
  if (units == 0.0) return LE_FAIL(-1, "xy units of the reference data");
  double largest = std::fmax(std::fmax(std::fabs(env.minx), std::fabs(env.maxx)),
                             std::fmax(std::fabs(env.miny), std::fabs(env.maxy)));
  g->XYDecimalDigits = decimal_places(units) + 2;
  g->XYColumnSize = decimal_places(largest) + g->XYDecimalDigits + 2;
  g->XYResolution = 1.0 / units;
  return 0;
}

int copy_std_output_descriptors(ZOLKGeocoder* g) {
  std::free(g->StdOutputDescriptors);
  g->StdOutputDescriptors = static_cast<OutputDescriptor*>(std::malloc(sizeof g_output_descriptors));
  if (g->StdOutputDescriptors == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "output descriptors");
  std::memcpy(g->StdOutputDescriptors, g_output_descriptors, sizeof g_output_descriptors);
  for (int i = 0; i < G_DESCR_COUNT; ++i) {
    OutputDescriptor& d = g->StdOutputDescriptors[i];
    if (d.Source == OUTPUT_SOURCE_X || d.Source == OUTPUT_SOURCE_Y) {
      d.ColumnDef.size = g->XYColumnSize;
      d.ColumnDef.decimal_digits = static_cast<int16_t>(g->XYDecimalDigits);
    }
  }
  return 0;
}

// A file-name property of at most 255 characters into out; an unreadable value leaves out as it is.
void read_file_name(int count, LE_PROPERTY** properties, const char* name, char* out) {
  char value[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, name, value) == 0) std::strcpy(out, value);
}

int read_connectors(ZOLKGeocoder* g, int count, LE_PROPERTY** properties) {
  free_texts(g->IntsecConnectors, g->NumIntsecConnectors);
  g->IntsecConnectors = nullptr;
  g->NumIntsecConnectors = 0;
  char value[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, "IntersectionConnectors", value) != 0)
    return LE_FAIL_INFO(-1, "single property", "IntersectionConnectors");
  int words = 0;
  for (char* p = value; *p != '\0';) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    ++words;
    while (*p != '\0' && *p != ' ') ++p;
  }
  if (words == 0) return 0;
  g->IntsecConnectors = static_cast<char**>(std::calloc(static_cast<size_t>(words), sizeof(char*)));
  if (g->IntsecConnectors == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "connector array");
  for (char* p = value; *p != '\0';) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    char* start = p;
    while (*p != '\0' && *p != ' ') ++p;
    size_t n = static_cast<size_t>(p - start);
    char* w = static_cast<char*>(std::malloc(n + 1));
    if (w == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "connector");
    for (size_t i = 0; i < n; ++i) w[i] = static_cast<char>(TOUPPER(static_cast<unsigned char>(start[i])));
    w[n] = '\0';
    g->IntsecConnectors[g->NumIntsecConnectors++] = w;
  }
  return 0;
}

int read_preprocess_input(ZOLKGeocoder* g, int count, LE_PROPERTY** properties) {
  ListDelete(g->PreprocessInput);
  g->PreprocessInput = nullptr;
  // The entries are evaluated in the key of whichever Matcher standardises an address.
  MKey* keys[2] = {g->Matchers[0]->MKey, g->support_intersections ? g->Matchers[1]->MKey : nullptr};
  const int rc = PreprocessInputList_from_properties(count, properties, keys, 2, &g->PreprocessInput);
  return rc != 0 ? LE_FAIL_CALL(rc, "PreprocessInputList_from_properties(count, properties, &PreprocessInput)") : 0;
}

int reset_reverse_strings(ZOLKGeocoder* g) {
  ListRemoveAll(g->ReverseAddressStrings);
  int32_t total = 0;
  for (int i = 0; i < g->NumDefaultInputFields; ++i) {
    int32_t size = g->DefaultInputFieldSizes[i] > 0 ? g->DefaultInputFieldSizes[i] : 0;
    total += size;
    char* buf = static_cast<char*>(std::calloc(1, static_cast<size_t>(size) + 1));
    if (buf == nullptr || ListAdd(g->ReverseAddressStrings, buf) != 0) {
      std::free(buf);
      return LE_FAIL(LE_OUT_OF_MEMORY, "reverse address buffer");
    }
  }
  if (ListAdd(g->ReverseAddressStrings, nullptr) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "reverse address list");
  g->FormattedAddressBufLength = g->NumDefaultInputFields > 0 ? total + 2 + 1 : 1;
  return 0;
}

// A units property, when given, names a unit of the table; an unknown name would silently mean the reference
// data's own units.
// Refuses the property `name`, naming it and its value as the user gave them ("name = value").
int refuse_property(int count, LE_PROPERTY** properties, const char* name, const char* expected) {
  char value[LE_MAX_PROP_VALUE + 1] = "";
  _LE_get_single_property(count, properties, name, value);
  const std::string info = std::string(name) + " = " + value;
  return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, expected, info.c_str());
}

int check_units_property(int count, LE_PROPERTY** properties, const char* name) {
  char value[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, name, value) != 0) return 0;
  if (GetUnitsFromString(Trim(value), nullptr) != 0) {
    // The user learns the names at once instead of guessing again.
    const std::string info = std::string(name) + " = " + value + "; the unit names are " + UnitNames();
    return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "a unit name", info.c_str());
  }
  return 0;
}

constexpr double kEarthCircumferenceMeters = 40075017.0;

// Whether a distance in reference-data units stays within the earth's circumference, so that a point moved by it
// is still a point of the map.
bool on_the_earth(const MatchPref& p, double distance) {
  if (!std::isfinite(distance)) return false;
  if (p.UnitFactor <= 0.0) return true;
  const double circumference = p.UseGeoOffset ? 2.0 * M_PI : kEarthCircumferenceMeters;  // radians, or meters
  return std::fabs(distance) * p.UnitFactor <= circumference;
}

// A side offset no point of the earth lies at, refused naming "SideOffset" and its unit as the user gave them.
int refuse_side_offset(int count, LE_PROPERTY** properties) {
  char offset[LE_MAX_PROP_VALUE + 1] = "", units[LE_MAX_PROP_VALUE + 1] = "";
  _LE_get_single_property(count, properties, "SideOffset", offset);
  std::string info = std::string("SideOffset = ") + offset;
  if (_LE_get_single_property(count, properties, "SideOffsetUnits", units) == 0)
    info += std::string(" ") + units;
  return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "a side offset shorter than the earth's circumference", info.c_str());
}

// The side offset in reference-data units (*out) by the coordinate system p names, refused when no point of the earth
// lies that far off a street.
int side_offset_in_ref_units(const MatchPref& p, int count, LE_PROPERTY** properties, double offset, double* out) {
  int rc = get_distance_in_units(p.UnitFactor, p.UseGeoOffset, count, properties, "SideOffsetUnits", offset, out);
  if (rc != 0) return LE_FAIL_CALL(rc, "get_distance_in_units(..., \"SideOffsetUnits\", SideOffset, &out)");
  return on_the_earth(p, *out) ? 0 : refuse_side_offset(count, properties);
}

// A side offset in a unit of the table (not the reference data's) is measured in meters without the reference data,
// so one longer than the earth's circumference is refused before any reference data is read.
int check_side_offset_in_named_units(int count, LE_PROPERTY** properties, double offset) {
  char units[LE_MAX_PROP_VALUE + 1];
  int code = UNITS_REFERENCE_DATA;
  if (_LE_get_single_property(count, properties, "SideOffsetUnits", units) != 0 ||
      GetUnitsFromString(Trim(units), &code) != 0 || code == UNITS_REFERENCE_DATA)
    return 0;
  return std::fabs(S_ToMeters(offset, code)) <= kEarthCircumferenceMeters ? 0 : refuse_side_offset(count, properties);
}

// The sixteen typed properties, each read into its place when present.
struct TypedProperties {
  int input_address_type = 0, mode = 0, candidate_mode = 0;
  int output_xy = 0, output_stan_address = 0, output_percent_along = 0, output_fid = 0, output_match_addr = 1;
  int match_if_score_tie = 0, interpolate = 0;
  double min_match_score = 0, min_cand_score = 0, offset = 0, squeeze = 0, spell_sens = 0, reverse_distance = 0;
};

// Reads the typed properties and refuses every value no locate could use, naming the property: a value that is not
// of its type; a score, cut or distance that is NaN or infinite (NaN compares false with everything and an infinite
// offset moves every point off the map, so each would answer every address unmatched or misplaced); a minimum score
// outside 0..100, which every score or none would pass, and a spelling sensitivity outside it; an unknown unit name,
// which would silently mean the reference data's own units; a "Mode" other than 0, 1 and 2; a side offset in a named
// unit longer than the earth's circumference. What needs the reference data's units (such an offset in the
// reference data's own units) is checked at start-up, and at define once the factory has read the data's coordinate
// system (ZOLKGeocoder_check_side_offset).
int read_typed_properties(int count, LE_PROPERTY** properties, TypedProperties* t) {
  const LE_PROPERTY_LOOKUP rows[] = {
      {PROPERTY_LONG("InputAddressType", &t->input_address_type)},
      {PROPERTY_LONG("Mode", &t->mode)},
      {PROPERTY_BOOL("CandidateMode", &t->candidate_mode)},
      {PROPERTY_BOOL("WriteXYCoordFields", &t->output_xy)},
      {PROPERTY_BOOL("WriteStandardizedAddressField", &t->output_stan_address)},
      {PROPERTY_BOOL("WritePercentAlongField", &t->output_percent_along)},
      {PROPERTY_BOOL("WriteReferenceIDField", &t->output_fid)},
      {PROPERTY_BOOL("WriteMatchAddrField", &t->output_match_addr)},
      {PROPERTY_BOOL("MatchIfScoresTie", &t->match_if_score_tie)},
      {PROPERTY_BOOL("Interpolate", &t->interpolate)},
      {PROPERTY_DOUBLE("MinimumMatchScore", &t->min_match_score)},
      {PROPERTY_DOUBLE("MinimumCandidateScore", &t->min_cand_score)},
      {PROPERTY_DOUBLE("SideOffset", &t->offset)},
      {PROPERTY_DOUBLE("EndOffset", &t->squeeze)},
      {PROPERTY_DOUBLE("SpellingSensitivity", &t->spell_sens)},
      {PROPERTY_DOUBLE("ReverseDistance", &t->reverse_distance)},
  };
  int rc = _LE_enumerate_properties_table(count, properties, nullptr, 1, nullptr, rows,
                                          static_cast<int>(sizeof rows / sizeof rows[0]));
  if (rc != 0) return LE_FAIL_CALL(rc, "_LE_enumerate_properties(typed geocoder properties)");
  for (const LE_PROPERTY_LOOKUP& row : rows) {
    if (row.type == 3 && !std::isfinite(*static_cast<const double*>(row.value)))
      return refuse_property(count, properties, row.prop_name, "a finite number");
  }
  for (const auto& [name, score] : {std::pair{"MinimumMatchScore", t->min_match_score},
                                    std::pair{"MinimumCandidateScore", t->min_cand_score}}) {
    if (score < 0 || score > 100) return refuse_property(count, properties, name, "a score from 0 to 100");
  }
  // The sensitivity is a share from 0 to 100; beyond it the comparison limit would be pinned at an end without a
  // word, so a mistyped 999 would demand exact names and -3 accept any.
  if (t->spell_sens < 0 || t->spell_sens > 100)
    return refuse_property(count, properties, "SpellingSensitivity", "a sensitivity from 0 to 100");
  rc = check_units_property(count, properties, "SideOffsetUnits");
  if (rc == 0) rc = check_units_property(count, properties, "ReverseDistanceUnits");
  if (rc == 0) rc = check_side_offset_in_named_units(count, properties, t->offset);
  if (rc != 0) return rc;
  if (t->mode < 0 || t->mode > 2) return refuse_property(count, properties, "Mode", "Mode is 0, 1 or 2");
  return 0;
}

// The properties as one text: each name and value in order, each ended by a NUL. Two sets are the same when their
// texts are.
std::string properties_text(int count, LE_PROPERTY** properties) {
  std::string out;
  out.reserve(size_t(count > 0 ? count : 0) * 64);
  for (int i = 0; properties != nullptr && i < count; ++i) {
    char name[LE_MAX_PROP_NAME + 8] = "", value[LE_MAX_PROP_VALUE + 8] = "";
    if (properties[i] != nullptr) {
      LE_property_get_property(properties[i], name);
      LE_property_get_value(properties[i], value);
    }
    out.append(name).push_back('\0');
    out.append(value).push_back('\0');
  }
  return out;
}

// Keeps text as *held (made on first use); false when there is no room.
bool hold_text(std::string** held, std::string&& text) {
  if (*held == nullptr) *held = new (std::nothrow) std::string;
  if (*held == nullptr) return false;
  **held = std::move(text);
  return true;
}

bool holds_text(const std::string* held, const std::string& text) { return held != nullptr && *held == text; }

int apply_properties(ZOLKGeocoder* g, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);

int set_property_impl(ZOLKGeocoder* g, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  std::string text = properties_text(count, properties);
  // The set in force again: what follows from the properties stands; what the call brings (the connection and the
  // stream's state the candidate generator reads through) is taken anew.
  if (holds_text(g->AppliedProperties, text)) {
    const int rc = IACG_update_properties(g->ACG, instance, count, properties);
    return rc != 0 ? LE_FAIL_CALL(rc, "IACG_update_properties(ACG, instance, count, properties)") : 0;
  }
  // A set applied half-way is none: the next call applies its set in full.
  if (g->AppliedProperties != nullptr) g->AppliedProperties->clear();
  const int rc = apply_properties(g, instance, count, properties);
  if (rc == 0) hold_text(&g->AppliedProperties, std::move(text));
  return rc;
}

int apply_properties(ZOLKGeocoder* g, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  // 1. Defaults (UseFallback is kept), then 2. the sixteen typed properties in one pass, checked.
  TypedProperties t;
  int rc = read_typed_properties(count, properties, &t);
  if (rc != 0) return rc;
  g->input_address_type = t.input_address_type;
  g->candidate_mode = t.candidate_mode;
  MatchPref& p = g->Pref;
  p.OffsetRefUnits = 0.0;
  p.MinMatchScore = t.min_match_score;
  p.MinCandScore = t.min_cand_score;
  p.Offset = t.offset;
  p.Squeeze = t.squeeze;
  p.SpellSens = t.spell_sens;
  g->ReverseDistance = t.reverse_distance;
  g->ReverseDistanceRefUnits = 0.0;
  p.Interpolate = t.interpolate;
  p.OutputXY = t.output_xy;
  p.OutputStanAddress = t.output_stan_address;
  p.OutputPercentAlong = t.output_percent_along;
  p.OutputFID = t.output_fid;
  p.MatchIfScoreTie = t.match_if_score_tie;
  p.OutputMatchAddr = t.output_match_addr;
  const int mode = t.mode;
  // 3. Distances in reference-data units.
  rc = side_offset_in_ref_units(p, count, properties, p.Offset, &p.OffsetRefUnits);
  if (rc != 0) return rc;
  rc = get_distance_in_units(p.UnitFactor, p.UseGeoOffset, count, properties, "ReverseDistanceUnits",
                             g->ReverseDistance, &g->ReverseDistanceRefUnits);
  if (rc != 0) return LE_FAIL_CALL(rc, "get_distance_in_units(...)");
  if (!std::isfinite(g->ReverseDistanceRefUnits))
    return refuse_property(count, properties, "ReverseDistance", "a finite distance");
  // 4. Column selection.
  g->mode_mask = (g->candidate_mode ? MODE_CANDIDATES : MODE_BEST) | (p.OutputXY ? MODE_OUTPUT_XY : 0) |
                 (p.OutputStanAddress ? MODE_OUTPUT_STAN_ADDR : 0) | (p.Interpolate ? MODE_INTERPOLATE : 0) |
                 (p.OutputFID ? MODE_OUTPUT_FID : 0) | (p.OutputPercentAlong ? MODE_OUTPUT_PERCENT_ALONG : 0);
  // 5. Which Matchers serve the input.
  if (!g->support_intersections) {
    g->Matchers[0]->Enabled = 1;
    g->Matchers[1]->Enabled = 0;
  } else if (g->input_address_type >= 0 && g->input_address_type <= 2) {
    g->Matchers[0]->Enabled = g->input_address_type != 2;
    g->Matchers[1]->Enabled = g->input_address_type != 1;
  }
  // 6. "Mode".
  g->standardize_only = mode == 1;
  g->standardized_input = mode == 2;
  // 7. Connectors.
  if (g->support_intersections) {
    rc = read_connectors(g, count, properties);
    if (rc != 0) return rc;
  }
  // 8. Match-key fields of the inputs.
  free_texts(g->MKeyFields, g->NumMKeyFields);
  g->MKeyFields = nullptr;
  g->NumMKeyFields = 0;
  g->MKeyXXInd = -1;
  if (_LE_property_get_property_values(count, properties, "MKeyField", &g->NumMKeyFields, &g->MKeyFields) != 0) {
    g->NumMKeyFields = 0;
    g->MKeyFields = nullptr;
  }
  for (int i = 0; i < g->NumMKeyFields; ++i) {
    if (STRICMP(g->MKeyFields[i], "XX") == 0) {
      g->MKeyXXInd = i;
      break;
    }
  }
  // 9. Input fields.
  free_input_fields(g);
  rc = _LE_get_input_desc_from_properties(count, properties, &g->NumDefaultInputFields, &g->DefaultInputFields,
                                          &g->DefaultInputAliases, &g->DefaultInputFieldsRequired,
                                          &g->DefaultInputFieldSizes);
  if (rc != 0) {
    g->NumDefaultInputFields = 0;
    return LE_FAIL_CALL(rc, "_LE_get_input_desc_from_properties(...)");
  }
  // 10. Match-key fields of the enabled Matchers.
  free_texts(g->StandMKeyFields, g->NumStandMKeyFields);
  g->StandMKeyFields = nullptr;
  g->NumStandMKeyFields = 0;
  rc = ZOLKGeocoder_describe_standardized_input(g, nullptr, 0, &g->NumStandMKeyFields, &g->StandMKeyFields, nullptr);
  if (rc != 0) return LE_FAIL_CALL(rc, "ZOLKGeocoder_describe_standardized_input(g, NULL, ...)");
  // 11. "MKeyAlias." properties.
  LE_free_property(g->NumMKeyAliasProps, g->MKeyAliasProps);
  g->NumMKeyAliasProps = 0;
  g->MKeyAliasProps = nullptr;
  if (_LE_get_property(count, properties, "MKeyAlias.", 0, &g->NumMKeyAliasProps, &g->MKeyAliasProps) != 0) {
    g->NumMKeyAliasProps = 0;
    g->MKeyAliasProps = nullptr;
  }
  // 12. The keys handed to standardisation.
  if (g->standardized_input) {
    g->CurrMKeyFields = g->StandMKeyFields;
    g->NumCurrMKeyFields = g->NumStandMKeyFields;
  } else {
    g->CurrMKeyFields = g->MKeyFields;
    g->NumCurrMKeyFields = g->NumMKeyFields;
  }
  // 13. "Fallback" when present.
  char value[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, "Fallback", value) == 0)
    p.UseFallback = STRICMP(Trim(value), "TRUE") == 0;
  // 14. Place-name aliases.
  if (g->Pat == nullptr || PAT_reusable(g->Pat, instance, count, properties) != 0) {
    PAT* pat = nullptr;
    rc = PAT_create(instance, count, properties, &pat);
    if (rc < 0) return LE_FAIL_CALL(rc, "PAT_create(instance, count, properties, &pat)");
    if (rc == 0) {
      rc = PAT_read(pat);
      if (rc != 0) {
        PAT_free(pat);
        return LE_FAIL_CALL(rc, "PAT_read(pat)");
      }
    } else {
      LE_instance_clean_errors(instance);
      pat = nullptr;
    }
    PAT_free(g->Pat);
    g->Pat = pat;
  }
  // 15. The candidate generator's own properties.
  rc = IACG_update_properties(g->ACG, instance, count, properties);
  if (rc != 0) return LE_FAIL_CALL(rc, "IACG_update_properties(ACG, instance, count, properties)");
  // 16. Reverse templates.
  const char* fmt_names[3] = {"RD.ReverseFMT", "RD.ReverseFMT.Left", "RD.ReverseFMT.Right"};
  for (int i = 0; i < 3; ++i) {
    std::free(g->ReverseFMT[i]);
    g->ReverseFMT[i] = nullptr;
    if (_LE_get_single_property(count, properties, fmt_names[i], value) == 0) {
      g->ReverseFMT[i] = dup_text(value);
      if (g->ReverseFMT[i] == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "reverse template");
    }
  }
  // 17. Input keys of each enabled Matcher's fields.
  for (int i = 0; i < 2; ++i) {
    Matcher* m = g->Matchers[i];
    if (m->Enabled && m->MFields != nullptr)
      MFieldList_update_mfields_inp_key_names(m->MFields, g->NumMKeyFields, g->MKeyFields);
  }
  // 18. Reverse buffers and the Match_addr size.
  rc = reset_reverse_strings(g);
  if (rc != 0) return rc;
  // 19. "ProcessInput".
  return read_preprocess_input(g, count, properties);
}

int init_impl(ZOLKGeocoder* g, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  if (g->Initialized) return LE_FAIL(-1, "attempt to initialize geocoder twice!");
  g->Initialized = 1;
  if (g->Matchers[0] == nullptr || g->Matchers[1] == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "Matchers");
  g->LeInstance = instance;
  g->GeocodePath = static_cast<char*>(std::calloc(1, GEOCODE_PATH_MAX + 1));
  if (g->GeocodePath == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "geocode path");
  int rc = get_geocode_path_by_property(count, properties, g->GeocodePath, GEOCODE_PATH_MAX + 1);
  if (rc != 0) return LE_FAIL_CALL(rc, "get_geocode_path_by_property(count, properties, path, 256)");
  if (locator_props_has_booster(count, properties)) {
    // Taken before the storage opens: a rebuild in between leaves an older stamp, which the next reuse sees as a
    // change, never the other way round.
    const int stamped = TzeDBEnv_storage_stamp(instance, count, properties, &g->BoosterStorageStamp);
    if (_LE_get_single_property(count, properties, "SafeLocatorName", g->BoosterStorageName) != 0)
      g->BoosterStorageName[0] = 0;
    // One the caller may not read is refused by its name before any of it is read: its opening would answer by
    // what of it the session still holds (a bare server error, or nothing).
    if (stamped == TZE_NO_PERMISSIONS)
      return LE_FAIL_INFO(LE_INVALID_REFERENCE_DATA_TABLE, "the right to read the locator storage",
                          g->BoosterStorageName);
    // A storage that is gone fails its opening with the usual words; one that opens all the same cannot be kept
    // unchecked.
    rc = LE_get_loc_storage_from_props(instance, count, properties, STORAGE_READ, &g->BoosterStorage);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_loc_storage_from_props(instance, ..., read, &BoosterStorage)");
    if (stamped != 0 && stamped != 1)
      return LE_FAIL_INFO(LE_INVALID_REFERENCE_DATA_TABLE, "the locator storage's registration", g->BoosterStorageName);
  }
  g->RuleSource = zolk_rule_source(g->BoosterStorage != nullptr, count, properties);
  rc = init_zolk_with_props_and_gcd_path(&g->ZolkLib, g->GeocodePath, g->BoosterStorage, count, properties);
  if (rc != 0) return LE_FAIL_CALL(rc, "init_zolk_with_props_and_gcd_path(&ZolkLib, path, storage, ...)");
  rc = zolk_record_rule_files(g->ZolkLib, &g->RuleFiles);
  if (rc != 0) return LE_FAIL_CALL(rc, "zolk_record_rule_files(ZolkLib, &RuleFiles)");
  rc = LE_get_guid_property(count, properties, "Query.CLSID", &g->acg_clsid);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_guid_property(count, properties, \"Query.CLSID\")");
  char library[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, "Query.Library", library) != 0)
    return LE_FAIL_INFO(-1, "single property", "Query.Library");
  rc = CO_create_instance_from_lib(library, &g->acg_clsid, &IID_IACG, reinterpret_cast<void**>(&g->ACG));
  if (rc != 0) return LE_FAIL_CALL(rc, "CO_create_instance_from_lib(library, acg_clsid, IID_IACG, &ACG)");
  rc = IACG_init(g->ACG, instance, g->ZolkLib, g->BoosterStorage, count, properties);
  if (rc != 0) return LE_FAIL_CALL(rc, "IACG_init(ACG, instance, ZolkLib, BoosterStorage, count, properties)");
  g->RevACG = addrfind::query<IReverseACG>(g->ACG, &IID_IReverseACG);
  g->ReverseStreetRecords = CO_guid_equal(&g->acg_clsid, &CLSID_EdgeACG);
  int flag = 0;
  if (_LE_get_single_bool_property(count, properties, "SupportIntersections", &flag) == 0)
    g->support_intersections = flag;
  else
    LE_instance_clean_errors(instance);
  char mat[LE_MAX_PROP_VALUE + 1] = "", stn[LE_MAX_PROP_VALUE + 1] = "", imat[LE_MAX_PROP_VALUE + 1] = "",
       istn[LE_MAX_PROP_VALUE + 1] = "";
  read_file_name(count, properties, "FileMAT", mat);
  read_file_name(count, properties, "FileSTN", stn);
  read_file_name(count, properties, "IntFileMAT", imat);
  read_file_name(count, properties, "IntFileSTN", istn);
  rc = Matcher_init(g->Matchers[0], instance, g->ZolkLib, mat, stn, g->ACG, 0, count, properties);
  if (rc != 0) return LE_FAIL_CALL(rc, "Matcher_init(Matchers[0], ..., FileMAT, FileSTN, ...)");
  if (g->support_intersections) {
    rc = Matcher_init(g->Matchers[1], instance, g->ZolkLib, imat, istn, g->ACG, 1, count, properties);
    if (rc != 0) return LE_FAIL_CALL(rc, "Matcher_init(Matchers[1], ..., IntFileMAT, IntFileSTN, ...)");
  }
  rc = calc_acg_dependent_parameters(g);
  if (rc != 0) return LE_FAIL_CALL(rc, "_ZOLKGeocoder_calc_ACG_dependent_parameters(g)");
  g->ReverseAddressStrings = ListBasicNew([](void* e, int) { std::free(e); }, nullptr);
  if (g->ReverseAddressStrings == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "reverse address strings");
  rc = set_property_impl(g, instance, count, properties);
  if (rc != 0) return LE_FAIL_CALL(rc, "ZOLKGeocoder_set_property(g, instance, count, properties)");
  return copy_std_output_descriptors(g);
}

// Whether the properties describe what this geocoder was built for (its generator's properties too); the files and
// the storage it read are checked apart. 0 when they do, -1 when not.
int same_definition(ZOLKGeocoder* g, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  GUID clsid{};
  if (LE_get_guid_property(count, properties, "Query.CLSID", &clsid) != 0 || !CO_guid_equal(&clsid, &g->acg_clsid))
    return -1;
  int n = 0;
  LE_PROPERTY** list = nullptr;
  int intersections = 0;
  if (_LE_get_property(count, properties, "SupportIntersections", 1, &n, &list) == 0) {
    int rc = n == 1 ? _LE_property_get_bool(list[0], &intersections) : -1;
    LE_free_property(n, list);
    if (rc != 0) return -1;
  }
  if ((intersections != 0) != (g->support_intersections != 0)) return -1;
  // Rules of the same source: a locator of the files' rules never answers for one of the rule table's, or back.
  if (zolk_rule_source(locator_props_has_booster(count, properties), count, properties) != g->RuleSource) return -1;
  char path[GEOCODE_PATH_MAX + 1] = "";
  if (get_geocode_path_by_property(count, properties, path, sizeof path) != 0 ||
      std::strcmp(path, g->GeocodePath != nullptr ? g->GeocodePath : "") != 0)
    return -1;
  char value[LE_MAX_PROP_VALUE + 1];
  struct File {
    const char* property;
    const char* current;
  } files[] = {{"FileMAT", g->Matchers[0]->FilenameMAT},
               {"FileSTN", g->Matchers[0]->FilenameSTN},
               {"IntFileMAT", g->Matchers[1]->FilenameMAT},
               {"IntFileSTN", g->Matchers[1]->FilenameSTN}};
  for (int i = 0; i < (g->support_intersections ? 4 : 2); ++i) {
    if (_LE_get_single_property(count, properties, files[i].property, value) != 0 ||
        STRICMP(value, files[i].current) != 0)
      return -1;
  }
  if (IACG_reusable(g->ACG, instance, count, properties) != 0) return -1;
  if (g->BoosterStorageStamp != 0 && (_LE_get_single_property(count, properties, "SafeLocatorName", value) != 0 ||
                                      STRICMP(value, g->BoosterStorageName) != 0))
    return -1;
  return 0;
}

int reusable_impl(ZOLKGeocoder* g, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  // A set found reusable before is the same definition without comparing it property by property.
  std::string text = properties_text(count, properties);
  if (!holds_text(g->ReusedProperties, text)) {
    if (same_definition(g, instance, count, properties) != 0) return -1;
    hold_text(&g->ReusedProperties, std::move(text));
  }
  // The same rule files by name; one edited or replaced since they were read (the files they include as well; the
  // rows of the rule table another session wrote) makes this locator's scores stale for good.
  if (!RuleFileIdentities_unchanged(g->RuleFiles, instance)) {
    LE_instance_clean_errors(instance);
    return LE_LOCATOR_OUTDATED;
  }
  if (g->BoosterStorageStamp == 0) return 0;
  // The same definition by its properties; its locator storage may have been rebuilt, renamed or deleted since, or
  // the right to read it taken away, by another session: one catalogue query tells.
  int64_t now = 0;
  if (TzeDBEnv_storage_stamp(instance, count, properties, &now) != 0 || now != g->BoosterStorageStamp) {
    LE_instance_clean_errors(instance);
    return LE_LOCATOR_OUTDATED;
  }
  return 0;
}

const ILocateVtbl kILocate = {AF_FORWARDERS(ZOLKGeocoder, ILocate, 0),
                              ZOLKGeocoder_locate,
                              ZOLKGeocoder_get_next_result,
                              ZOLKGeocoder_batch_locate,
                              ZOLKGeocoder_describe_input,
                              ZOLKGeocoder_free_input_descriptions,
                              ZOLKGeocoder_describe_output,
                              ZOLKGeocoder_free_output_descriptions,
                              ZOLKGeocoder_describe_shape_parameters,
                              ZOLKGeocoder_set_property,
                              ZOLKGeocoder_init,
                              ZOLKGeocoder_validate,
                              ZOLKGeocoder_reusable};

const IReverseLocateVtbl kIReverseLocate = {AF_FORWARDERS(ZOLKGeocoder, IReverseLocate, 1),
                                            ZOLKGeocoder_reverse_locate, ZOLKGeocoder_reverse_get_next_result};

}  // namespace

int ZOLKGeocoder_check_properties(int count, LE_PROPERTY** properties) {
  return addrfind::guarded("ZOLKGeocoder_check_properties", [&] {
    TypedProperties t;
    int rc = read_typed_properties(count, properties, &t);
    if (rc != 0) return rc;
    // "ProcessInput" entries are made as the locator will make them, and dropped.
    List* preprocess = nullptr;
    rc = PreprocessInputList_from_properties(count, properties, nullptr, 0, &preprocess);
    ListDelete(preprocess);
    return rc;
  });
}

int ZOLKGeocoder_side_offset_in_reference_units(int count, LE_PROPERTY** properties) {
  char value[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, "SideOffset", value) != 0) return 0;
  int code = UNITS_REFERENCE_DATA;
  return _LE_get_single_property(count, properties, "SideOffsetUnits", value) != 0 ||
         (GetUnitsFromString(Trim(value), &code) == 0 && code == UNITS_REFERENCE_DATA);
}

int ZOLKGeocoder_check_side_offset(LE_COORDREF* coordref, int count, LE_PROPERTY** properties) {
  return addrfind::guarded("ZOLKGeocoder_check_side_offset", [&]() -> int {
    TypedProperties t;
    int rc = read_typed_properties(count, properties, &t);
    if (rc != 0) return rc;
    MatchPref p{};
    int geographic = 0;
    rc = coordref_unit_factor(coordref, &geographic, &p.UnitFactor);
    if (rc != 0) return LE_FAIL_CALL(rc, "coordref_unit_factor(coordref, &geographic, &factor)");
    p.UseGeoOffset = geographic;
    double in_ref_units = 0.0;
    return side_offset_in_ref_units(p, count, properties, t.offset, &in_ref_units);
  });
}

int ZOLKGeocoder_check_process_input(LE_INSTANCE* instance, ZOLK_LIB* lib, int count, LE_PROPERTY** properties) {
  return addrfind::guarded("ZOLKGeocoder_check_process_input", [&]() -> int {
    int n = 0;
    char** values = nullptr;
    if (_LE_property_get_property_values(count, properties, "ProcessInput", &n, &values) != 0 || n == 0) return 0;
    _LE_property_free_property_values(n, values);
    char stn[2][LE_MAX_PROP_VALUE + 1] = {"", ""};
    read_file_name(count, properties, "FileSTN", stn[0]);
    int intersections = 0;
    if (_LE_get_single_bool_property(count, properties, "SupportIntersections", &intersections) != 0)
      LE_instance_clean_errors(instance);
    if (intersections != 0) read_file_name(count, properties, "IntFileSTN", stn[1]);
    MKey* keys[2] = {nullptr, nullptr};
    ZOLK_STAN* stans[2] = {nullptr, nullptr};
    int rc = 0;
    for (int k = 0; k < 2 && rc == 0; ++k) {
      if (stn[k][0] == '\0') continue;
      rc = MKey_create(lib, stn[k], &keys[k]);
      if (rc == 0) rc = Stan_init(lib, &stans[k], keys[k], stn[k]);
    }
    if (rc != 0) {
      // Rules that do not read are the start-up's to name, with the file; nothing here to check the fields against.
      LE_instance_clean_errors(instance);
      rc = 0;
    } else {
      List* preprocess = nullptr;
      rc = PreprocessInputList_from_properties(count, properties, keys, 2, &preprocess);
      ListDelete(preprocess);
    }
    for (int k = 0; k < 2; ++k) {
      Stan_close(&stans[k]);
      MKey_free(keys[k]);
    }
    return rc;
  });
}

const addrfind::ClassInterfaces<2> kInterfaces = {{&IID_ILocate, &IID_IReverseLocate}, {&kILocate, &kIReverseLocate}};
AF_CLASS_MEMBER_MAP(ZOLKGeocoder, kInterfaces)

void ZOLKGeocoder::set_tables(ZOLKGeocoder* c) {
  kInterfaces.set(c);
  // init_instance: no XX field yet, two empty Matchers.
  c->MKeyXXInd = -1;
  c->Matchers[0] = static_cast<Matcher*>(std::calloc(1, sizeof(Matcher)));
  c->Matchers[1] = static_cast<Matcher*>(std::calloc(1, sizeof(Matcher)));
}


int ZOLKGeocoder::done(void* object) {
  auto* g = static_cast<ZOLKGeocoder*>(object);
  if (g->ReverseQueryOpen && g->RevACG != nullptr) IReverseACG_close_reverse_query_result(g->RevACG);
  free_texts(g->StandMKeyFields, g->NumStandMKeyFields);
  for (Matcher*& m : g->Matchers) {
    if (m != nullptr) Matcher_close(m);
    std::free(m);
    m = nullptr;
  }
  addrfind::release(g->ACG);
  addrfind::release(g->RevACG);
  free_texts(g->MKeyFields, g->NumMKeyFields);
  free_texts(g->IntsecConnectors, g->NumIntsecConnectors);
  free_input_fields(g);
  Candidate_free(g->result);
  LE_free_property(g->NumMKeyAliasProps, g->MKeyAliasProps);
  std::free(g->StdOutputDescriptors);
  std::free(g->GeocodePath);
  LE_coordref_free(g->Coordref);
  LE_shape_free(g->RevShape);
  LE_shape_free(g->RevResultShape);
  ListDelete(g->ReverseAddressStrings);
  addrfind::release(g->BoosterStorage);
  if (g->ZolkLib != nullptr) ZOLK_LibExit(g->ZolkLib);
  RuleFileIdentities_free(g->RuleFiles);
  ListDelete(g->PreprocessInput);
  PAT_free(g->Pat);
  for (char*& t : g->ReverseFMT) {
    std::free(t);
    t = nullptr;
  }
  delete g->ReusedProperties;
  delete g->AppliedProperties;
  g->ReusedProperties = g->AppliedProperties = nullptr;
  delete g->ReverseJunctionStreets;
  g->ReverseJunctionStreets = nullptr;
  return 0;
}

int ZOLKGeocoder_init(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return addrfind::guarded("ZOLKGeocoder_init",
                           [&] { return init_impl(geocoder_of(self), instance, count, properties); });
}

int ZOLKGeocoder_set_property(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return addrfind::guarded("ZOLKGeocoder_set_property",
                           [&] { return set_property_impl(geocoder_of(self), instance, count, properties); });
}

int ZOLKGeocoder_reusable(ILocate* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  return addrfind::guarded("ZOLKGeocoder_reusable",
                           [&] { return reusable_impl(geocoder_of(self), instance, count, properties); });
}

int ZOLKGeocoder_validate(ILocate* self) {
  ZOLKGeocoder* g = geocoder_of(self);
  if (g->ACG == nullptr) return LE_FAIL(LE_INVALID_VALUE, "geocoder initialised");
  return IACG_validate(g->ACG);
}

extern "C" {
AF_CLASS_DECLARATIONS(ZOLKGeocoder, ILocate, IReverseLocate)
}
AF_CLASS_FUNCTIONS(ZOLKGeocoder, ILocate, IReverseLocate)
