// geocoder_test.cpp: the geocoder's properties (defaults, Matchers enabled, connectors, match-key fields, sizes,
// refused values), reuse of a cached locator, and the columns of its three modes, over the test town.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "af_test_support.h"
#include "build_paths.h"
#include "locator/geocoder.h"
#include "test_town.h"
#include "town_file_test.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Props;
using addrfind_test::Ref;

using Pairs = std::vector<std::pair<std::string, std::string>>;

class Geocoder : public addrfind_test::TownFileTest {
 protected:
  void TearDown() override {
    locator.reset();
    TownFileTest::TearDown();
  }
  Pairs base(const Pairs& extra = {}) const {
    Pairs p = {{"Query.Library", "addrfind"},
               {"Query.CLSID", "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}"},
               {"Ref.File", dir + "/town.via"},
               {"GeocodePath", ADDRFIND_GEOCODE_DIR},
               {"FileSTN", "us_addr.stn"},
               {"FileMAT", "us_addr.mat"},
               {"Fields", "Street"},
               {"Fields", "Zone"},
               {"FieldsRequired", "TRUE"},
               {"FieldsRequired", "FALSE"},
               {"FieldSizes", "100"},
               {"FieldSizes", "20"},
               {"MKeyField", "xx"},
               {"MKeyField", "ZP"}};
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }
  int open(const Pairs& pairs) {
    Props props;
    addrfind_test::make_props(inst, pairs, &props);
    int rc = create(CLSID_ZOLKGeocoder, IID_ILocate, &locator);
    if (rc != 0) return rc;
    return ILocate_init(locator.get(), inst, props.count, props.list);
  }
  int set(const Pairs& pairs) {
    Props props;
    addrfind_test::make_props(inst, pairs, &props);
    return ILocate_set_property(locator.get(), inst, props.count, props.list);
  }
  int reusable(const Pairs& pairs) {
    Props props;
    addrfind_test::make_props(inst, pairs, &props);
    return ILocate_reusable(locator.get(), inst, props.count, props.list);
  }
  std::vector<std::string> output_columns() {
    int n = 0;
    TZ_COLUMN_DEF* defs = nullptr;
    EXPECT_EQ(ILocate_describe_output(locator.get(), &n, &defs), 0);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.emplace_back(defs[i].column_name);
    ILocate_free_output_descriptions(locator.get(), defs);
    return names;
  }
  ZOLKGeocoder* g() { return geocoder_of(locator.get()); }
  Ref<ILocate> locator;
};

TEST_F(Geocoder, PropertiesAndTheirDefaults) {
  ASSERT_EQ(open(base({{"CandidateMode", "TRUE"},
                       {"WriteMatchAddrField", "FALSE"},
                       {"MinimumMatchScore", "70"},
                       {"SideOffset", "0.5"},
                       {"Fallback", "true "}})),
            0);
  EXPECT_EQ(g()->candidate_mode, 1);
  EXPECT_EQ(g()->Pref.MinMatchScore, 70);
  EXPECT_EQ(g()->Pref.OutputMatchAddr, 0);
  EXPECT_EQ(g()->Pref.UseFallback, 1);
  EXPECT_EQ(g()->MKeyXXInd, 0);  // "xx" in any case
  // Inputs of 100 and 20 characters: the match address holds both, a comma and a blank; reverse texts one more.
  EXPECT_EQ(g()->FormattedAddressBufLength, 123);
  ASSERT_EQ(ListGetCount(g()->ReverseAddressStrings), 3);
  EXPECT_EQ(ListGet(g()->ReverseAddressStrings, 2), nullptr);
  // Without the typed properties every default comes back; the fallback stays.
  ASSERT_EQ(set(base()), 0);
  EXPECT_EQ(g()->candidate_mode, 0);
  EXPECT_EQ(g()->Pref.MinMatchScore, 0);
  EXPECT_EQ(g()->Pref.Offset, 0);
  EXPECT_EQ(g()->Pref.OutputMatchAddr, 1);
  EXPECT_EQ(g()->Pref.UseFallback, 1);
  EXPECT_EQ(g()->mode_mask, MODE_BEST);
  // Only the address Matcher without intersections, whatever the input type.
  ASSERT_EQ(set(base({{"InputAddressType", "2"}})), 0);
  EXPECT_EQ(g()->Matchers[0]->Enabled, 1);
  EXPECT_EQ(g()->Matchers[1]->Enabled, 0);
  // Match-key fields: the XX entry's index.
  ASSERT_EQ(set(base({{"MKeyField", "Zone"}})), 0);
  Pairs keys = base();
  keys.erase(keys.end() - 2, keys.end());
  keys.insert(keys.end(), {{"MKeyField", "Street"}, {"MKeyField", "XX"}, {"MKeyField", "Zone"}});
  ASSERT_EQ(set(keys), 0);
  EXPECT_EQ(g()->MKeyXXInd, 1);
  // Refused values.
  LE_instance_clean_errors(inst);
  EXPECT_EQ(set(base({{"Mode", "3"}})), LE_INVALID_PROPERTY_VALUE);
  EXPECT_STREQ(inst->errors[0].text, "Mode = 3");
  LE_instance_clean_errors(inst);
  EXPECT_EQ(set(base({{"ProcessInput", "no comma here"}})), LE_INVALID_PROPERTY_VALUE);
  EXPECT_STREQ(inst->errors[0].text, "ProcessInput = no comma here");
  EXPECT_EQ(g()->PreprocessInput, nullptr);
  // Expressions with the locator's functions; one that does not parse fails the properties.
  ASSERT_EQ(set(base({{"RD.Func", "SX,Builtin,SX"}, {"ProcessInput", " UN , \"@SX(%SN%)\" "}, {"ProcessInput", "CT,x"}})), 0);
  ASSERT_NE(g()->PreprocessInput, nullptr);
  EXPECT_EQ(ListGetCount(g()->PreprocessInput), 2);
  // A field the rules' key lacks would fail every locate: refused naming the value and, below it, the key.
  LE_instance_clean_errors(inst);
  EXPECT_EQ(set(base({{"ProcessInput", "QQ,x"}})), LE_INVALID_PROPERTY_VALUE);
  EXPECT_EQ(inst->errors[0].code, LE_MKEY_SET_FAILED);
  EXPECT_STREQ(inst->errors[0].text, "us_addr has no field QQ");
  EXPECT_EQ(g()->PreprocessInput, nullptr);
  LE_instance_clean_errors(inst);
  EXPECT_EQ(set(base({{"ProcessInput", "UN,@SX(%SN%)"}})), LE_INVALID_PROPERTY_VALUE);
  EXPECT_EQ(inst->errors[0].code, LE_TZEACG_INVALID_EXPR);  // the parser's reason, below the property's
  char said[4 * LE_ERROR_TEXT_SIZE] = "";
  LE_instance_get_last_error(inst, said, sizeof said);
  EXPECT_STREQ(said,
               "Invalid property value: \"ProcessInput = UN,@SX(%SN%)\", reason: Invalid expression property: "
               "\"\"@SX(%SN%)\", at pos. 4\"");
  EXPECT_EQ(g()->PreprocessInput, nullptr);
  // A second init is refused.
  Props props;
  addrfind_test::make_props(inst, base(), &props);
  EXPECT_EQ(ILocate_init(locator.get(), inst, props.count, props.list), -1);
}

// Distances, cuts and scores that no locate could use are refused when the locator starts (and when a cached one
// takes new properties), with the property and its value named as the user gave them, rather than answering every
// address unmatched or misplaced.
TEST_F(Geocoder, UnusableDistancesAndUnitsAreRefusedAtInit) {
  const Pairs cases[] = {
      {{"SideOffset", "nan"}},
      {{"SideOffset", "inf"}},
      {{"SideOffset", "-inf"}},
      {{"SideOffset", "1e308"}},  // finite, but no point of the earth lies that far to a side
      {{"SideOffsetUnits", "Meters"}, {"SideOffset", "1e300"}},
      {{"SideOffsetUnits", "Parsecs"}},
      {{"EndOffset", "nan"}},
      {{"EndOffset", "inf"}},
      {{"MinimumMatchScore", "nan"}},
      {{"MinimumCandidateScore", "inf"}},
      {{"SpellingSensitivity", "nan"}},
      {{"ReverseDistance", "nan"}},
      {{"ReverseDistanceUnits", "Furlongs and a bit"}},
      // A minimum score no score can reach, or every one passes.
      {{"MinimumMatchScore", "150"}},
      {{"MinimumMatchScore", "-0.5"}},
      {{"MinimumCandidateScore", "101"}},
      // A sensitivity beyond its share of 0..100.
      {{"SpellingSensitivity", "999"}},
      {{"SpellingSensitivity", "-3"}},
      {{"SpellingSensitivity", "100.5"}},
      {{"Mode", "7"}},
  };
  for (const Pairs& extra : cases) {
    const std::string said = extra.back().first + " = " + extra.back().second;
    SCOPED_TRACE(said);
    locator.reset();
    LE_instance_clean_errors(inst);
    EXPECT_EQ(open(base(extra)), LE_INVALID_PROPERTY_VALUE);
    ASSERT_GT(inst->error_count, 0);
    EXPECT_EQ(std::string(inst->errors[0].text).rfind(said, 0), 0u) << inst->errors[0].text;
  }
  // Usable values start; a cached locator given an unusable one refuses it as well.
  locator.reset();
  ASSERT_EQ(open(base({{"SideOffset", "10"}, {"SideOffsetUnits", "Feet"}, {"EndOffset", "5"},
                       {"ReverseDistanceUnits", "ReferenceDataUnits"}})),
            0);
  EXPECT_GT(g()->Pref.OffsetRefUnits, 0);
  EXPECT_LT(g()->Pref.OffsetRefUnits, 1e-3);  // ten feet in degrees
  // A score is a number, read whole: a fraction and an exponent are numbers.
  for (const auto& [text, score] : {std::pair{"85.5", 85.5}, std::pair{"1e2", 100.0}}) {
    locator.reset();
    ASSERT_EQ(open(base({{"MinimumMatchScore", text}})), 0) << text;
    EXPECT_EQ(g()->Pref.MinMatchScore, score);
  }
  LE_instance_clean_errors(inst);
  EXPECT_EQ(set(base({{"SideOffsetUnits", "Parsecs"}})), LE_INVALID_PROPERTY_VALUE);
  // The refusal names the units it would take.
  EXPECT_STREQ(inst->errors[0].text,
               "SideOffsetUnits = Parsecs; the unit names are ReferenceDataUnits, Inches, Points, Feet, Yards, Miles, "
               "NauticalMiles, Millimeters, Centimeters, Meters, Kilometers, DecimalDegrees, ProjectedMeters");
}

TEST_F(Geocoder, IntersectionConnectorsAndMatchers) {
  ASSERT_EQ(open(base({{"SupportIntersections", "TRUE"},
                       {"IntFileSTN", "us_intsec.stn"},
                       {"IntFileMAT", "us_intsec.mat"},
                       {"IntersectionConnectors", "&  and at"}})),
            0);
  ASSERT_EQ(g()->NumIntsecConnectors, 3);
  EXPECT_STREQ(g()->IntsecConnectors[0], "&");
  EXPECT_STREQ(g()->IntsecConnectors[1], "AND");
  EXPECT_STREQ(g()->IntsecConnectors[2], "AT");
  EXPECT_EQ(g()->Matchers[1]->Enabled, 1);
  ASSERT_EQ(set(base({{"SupportIntersections", "TRUE"}, {"IntersectionConnectors", "&"}, {"InputAddressType", "2"}})),
            0);
  EXPECT_EQ(g()->Matchers[0]->Enabled, 0);
  EXPECT_EQ(g()->Matchers[1]->Enabled, 1);
  // Intersections need their connectors.
  EXPECT_EQ(set(base({{"SupportIntersections", "TRUE"}})), -1);
  // Standardise-only: the key fields of both Matchers with their prefixes, then the address type.
  ASSERT_EQ(set(base({{"SupportIntersections", "TRUE"}, {"IntersectionConnectors", "&"}, {"Mode", "1"}})), 0);
  std::vector<std::string> cols = output_columns();
  ASSERT_FALSE(cols.empty());
  EXPECT_EQ(cols.front(), "AHN");
  EXPECT_EQ(cols.back(), "Addr_type");
  bool has_street2 = false;
  for (const std::string& c : cols) has_street2 = has_street2 || c == "IS2";
  EXPECT_TRUE(has_street2);
}

TEST_F(Geocoder, StandardizedInputChoosesTheMatcherByItsType) {
  ASSERT_EQ(open(base({{"SupportIntersections", "TRUE"},
                       {"IntFileSTN", "us_intsec.stn"},
                       {"IntFileMAT", "us_intsec.mat"},
                       {"IntersectionConnectors", "&"},
                       {"Mode", "2"},
                       {"MKeyAlias.SN", "Street name"}})),
            0);
  int n = 0;
  char** names = nullptr;
  char** aliases = nullptr;
  int32_t* required = nullptr;
  int32_t* sizes = nullptr;
  ASSERT_EQ(ILocate_describe_input(locator.get(), &n, &names, &aliases, &required, &sizes), 0);
  ASSERT_GE(n, 3);
  int sn = -1;
  for (int i = 0; i < n; ++i)
    if (std::string(names[i]) == "ASN") sn = i;
  ASSERT_GE(sn, 0);
  EXPECT_STREQ(aliases[sn], "Street name");
  EXPECT_EQ(sizes[sn], 32);
  EXPECT_EQ(required[sn], 1);
  EXPECT_STREQ(names[n - 1], "Addr_type");
  EXPECT_EQ(sizes[n - 1], 2);
  // Every input empty but the street name and the type: "A" and "I" choose the Matcher, another letter is refused.
  std::vector<std::string> values(static_cast<size_t>(n));
  std::vector<LE_INPUT_DESC> d(static_cast<size_t>(n));
  std::vector<void*> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    d[static_cast<size_t>(i)] = {5, sizes[i] + 1};
    v[static_cast<size_t>(i)] = values[static_cast<size_t>(i)].data();
  }
  ILocate_free_input_descriptions(locator.get(), n, names, aliases, required, sizes);
  for (const char* type : {"A", "I"}) {
    values.back() = type;
    v.back() = values.back().data();
    ILocate_locate(locator.get(), n, d.data(), v.data());
    EXPECT_EQ(g()->CurrMatcher, type[0] == 'I' ? 1 : 0);
  }
  values.back() = "X";
  v.back() = values.back().data();
  LE_instance_clean_errors(inst);
  EXPECT_EQ(ILocate_locate(locator.get(), n, d.data(), v.data()), LE_NO_MATCH);
  ASSERT_GE(inst->error_count, 1);
  EXPECT_EQ(inst->errors[0].code, LE_INVALID_MOLV_INPUT_ADDR_TYPE);
  EXPECT_STREQ(inst->errors[0].text, "X");
}

TEST_F(Geocoder, ReuseAndColumnsOfEachMode) {
  ASSERT_EQ(open(base()), 0);
  EXPECT_EQ(reusable(base({{"MinimumMatchScore", "90"}})), 0);
  Pairs other = base();
  for (auto& p : other)
    if (p.first == "FileSTN") p.second = "us_intsec.stn";
  EXPECT_EQ(reusable(other), -1);
  EXPECT_EQ(reusable(base({{"SupportIntersections", "TRUE"}})), -1);
  Pairs other_file = base();
  for (auto& p : other_file)
    if (p.first == "Ref.File") p.second = dir + "/other.via";
  EXPECT_EQ(reusable(other_file), -1);  // the candidate generator's answer
  // Rules of another source: the rule table's are not the files'.
  EXPECT_EQ(reusable(base({{"UseRuleTables", "TRUE"}})), -1);
  EXPECT_EQ(reusable(base({{"UseRuleTables", "FALSE"}})), 0);
  EXPECT_EQ(output_columns(), (std::vector<std::string>{"Shape", "Status", "Score", "Match_addr"}));
  ASSERT_EQ(set(base({{"WriteXYCoordFields", "TRUE"}, {"Interpolate", "TRUE"}, {"WriteReferenceIDField", "TRUE"},
                      {"WritePercentAlongField", "TRUE"}, {"WriteStandardizedAddressField", "TRUE"}})),
            0);
  EXPECT_EQ(output_columns(), (std::vector<std::string>{"Shape", "Status", "Score", "Side", "X", "Y", "Stan_addr",
                                                         "Ref_ID", "Pct_along", "Match_addr"}));
  // Candidate mode: no status and no standardised address; the match rules' fields before Match_addr.
  ASSERT_EQ(set(base({{"CandidateMode", "TRUE"}, {"WriteStandardizedAddressField", "TRUE"}})), 0);
  std::vector<std::string> cols = output_columns();
  ASSERT_GE(cols.size(), 4u);
  EXPECT_EQ(cols[0], "Shape");
  EXPECT_EQ(cols[1], "Score");
  EXPECT_EQ(cols[2], "FROMLEFT");
  EXPECT_EQ(cols.back(), "Match_addr");
  // Candidates of an address: records until -4, best first.
  std::string street = "431 N Main Ave", zone = "62701";
  LE_INPUT_DESC d[2] = {{5, 100}, {5, 20}};
  void* v[2] = {street.data(), zone.data()};
  ASSERT_EQ(ILocate_locate(locator.get(), 2, d, v), 0);
  int n = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  ASSERT_EQ(ILocate_describe_output(locator.get(), &n, &defs), 0);
  std::vector<std::vector<char>> bufs;
  std::vector<void*> out;
  LE_SHAPE* shape = nullptr;
  ASSERT_EQ(LE_shape_create(inst, nullptr, &shape), 0);
  for (int i = 0; i < n; ++i) {
    bufs.emplace_back(static_cast<size_t>(defs[i].size) + 16, '\0');
    out.push_back(defs[i].tze_type == 8 ? static_cast<void*>(shape) : bufs.back().data());
  }
  ILocate_free_output_descriptions(locator.get(), defs);
  std::vector<int16_t> ind(static_cast<size_t>(n));
  int records = 0, last_score = 101;
  while (ILocate_get_next_result(locator.get(), out.data(), ind.data()) == 0) {
    int score = *static_cast<int16_t*>(out[1]);
    EXPECT_LE(score, last_score);
    last_score = score;
    ++records;
  }
  EXPECT_GE(records, 2);
  EXPECT_EQ(ILocate_get_next_result(locator.get(), out.data(), ind.data()), LE_FINISHED);
  LE_shape_free(shape);
}

}  // namespace
