// matcher_test.cpp: the Matcher over the shipped US address rules and a candidate generator of the test: the best
// candidate with its status, normalised score, side and located point; ties, low scores, fallback passes and too
// many candidates; candidate mode; standardising inputs; field descriptions and values; the intersection test.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "build_paths.h"
#include "locator/matcher.h"
#include "town_variant_scores.h"
#include "locator/preprocess_input.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Props;
using namespace addrfind_test;  // the shipped rules' weights

enum { ADDR_LEN = 213 };

// An address candidate in the street-network library's layout.
std::string record(long lf, long lt, long rf, long rt, const char* pd, const char* sn, const char* st, const char* city,
                   long zip, const char* state, long id) {
  char text[ADDR_LEN + 64] = {};
  std::snprintf(text, sizeof text, "%12ld%12ld%12ld%12ld%-4s%-8s%-32s%-8s%-4s%-28s%-28s%05ld       %05ld       %-4s%-12ld",
                lf, lt, rf, rt, pd, "", sn, st, "", city, city, zip, zip, state, id);
  return std::string(text, ADDR_LEN);
}

enum ShapeKind { LINE, POINT, NIL };

struct Feature {
  std::string text;
  ShapeKind kind = LINE;
  int32_t at_end = 0;
};

// The candidate generator of the tests: its features for every query, each a line (0,0)-(100,0), a point (7,8) or
// nil, with the feature id of its record.
struct TestACG {
  IACG iacg;
  int refs = 1;
  int16_t length = ADDR_LEN;
  size_t id_at = 188;  // where the feature id of a record is
  std::vector<Feature> features;
  size_t next = 0;
  int queries = 0, closes = 0;
  std::vector<int> fallbacks;  // UseFallback of each query
  int fail_next = 0;           // a code get_next_candidate answers once the features are given

  static TestACG* of(IACG* p) { return reinterpret_cast<TestACG*>(p); }
  static const IACGVtbl* vtbl() {
    static const IACGVtbl v = {
        nullptr,
        nullptr,
        [](IACG*, const GUID*, void**) { return -1; },
        [](IACG* s) { return ++of(s)->refs; },
        [](IACG* s) { return --of(s)->refs; },
        [](IACG*, LE_INSTANCE*, void*, IStorage*, int, LE_PROPERTY**) { return 0; },
        [](IACG*, int32_t* type, LE_COORDREF* cr, int32_t* is_3d, int32_t* is_measured) {
          *type = 4;
          *is_3d = *is_measured = 0;
          return LE_coordref_set_xy(cr, -1000, -1000, 1000000);
        },
        [](IACG* s, int32_t, int16_t* length) {
          *length = of(s)->length;
          return 0;
        },
        [](IACG* s, int32_t, void*, void* pref) {
          TestACG* a = of(s);
          ++a->queries;
          a->fallbacks.push_back(static_cast<MatchPref*>(pref)->UseFallback);
          a->next = 0;
          return 0;
        },
        [](IACG* s, char** candidate) {
          TestACG* a = of(s);
          if (a->next < a->features.size()) {
            *candidate = a->features[a->next++].text.data();
            return 0;
          }
          return a->fail_next != 0 ? a->fail_next : LE_FINISHED;
        },
        [](IACG* s, const char* candidate, LE_SHAPE* shape, int32_t* id, int32_t* at_end) {
          for (const Feature& f : of(s)->features) {
            if (f.text.compare(0, f.text.size(), candidate, f.text.size()) != 0) continue;
            *id = std::atoi(f.text.substr(of(s)->id_at, 12).c_str());
            *at_end = f.at_end;
            const LE_POINT line[] = {{0, 0}, {100, 0}};
            const LE_POINT point[] = {{7, 8}};
            if (f.kind == LINE) return LE_shape_generate_line(2, 1, nullptr, line, nullptr, nullptr, shape);
            if (f.kind == POINT) return LE_shape_generate_point(1, point, nullptr, nullptr, shape);
            return LE_shape_make_nil(shape);
          }
          return -1;
        },
        [](IACG* s) {
          ++of(s)->closes;
          return 0;
        },
        [](IACG*, LE_INSTANCE*, int, LE_PROPERTY**) { return 0; },
        [](IACG*, LE_INSTANCE*, int, LE_PROPERTY**) { return 0; },
        [](IACG*) { return 0; },
        [](IACG*) { return 0; },
        [](IACG*) { return 0; },
    };
    return &v;
  }
  TestACG() { iacg.vtbl = vtbl(); }
};

class MatcherTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_zolk_with_props_and_gcd_path(&lib, ADDRFIND_GEOCODE_DIR, nullptr, 0, nullptr), 0);
    pref.MinMatchScore = 60;
    pref.MinCandScore = 10;
    pref.Interpolate = 1;
    pref.OffsetRefUnits = 5;
    pref.UnitFactor = 1;
    pref.OutputStanAddress = 1;
  }
  void TearDown() override {
    Candidate_free(result);
    Matcher_close(&matcher);
    ZOLK_LibExit(lib);
    EngineTest::TearDown();
  }
  void init(int count = 0, LE_PROPERTY** properties = nullptr) {
    ASSERT_EQ(Matcher_init(&matcher, inst, lib, "us_addr.mat", "us_addr.stn", &acg.iacg, 0, count, properties), 0);
    ASSERT_EQ(Candidate_create(&result, ADDR_LEN), 0);
  }
  int standardise(const char* text) {
    const LE_INPUT_DESC desc[] = {{5, 256}};
    void* values[] = {const_cast<char*>(text)};
    char single[] = "ADDRESS";
    char* names[] = {single};
    return Matcher_standardize(&matcher, 1, desc, values, 1, names, 0, &pref, nullptr);
  }
  ZOLK_LIB* lib = nullptr;
  Matcher matcher{};
  TestACG acg;
  MatchPref pref{};
  Candidate* result = nullptr;
};

const std::string kMain = record(100, 198, 101, 199, "N", "MAIN", "ST", "SPRINGFIELD", 62701, "IL", 11);
const std::string kMainSouth = record(100, 198, 101, 199, "S", "MAIN", "ST", "SPRINGFIELD", 62701, "IL", 12);
const std::string kMainOther = record(200, 298, 201, 299, "N", "MAIN", "ST", "SPRINGFIELD", 62701, "IL", 13);
const std::string kMainLeftOnly = record(100, 198, 0, 0, "N", "MAIN", "ST", "SPRINGFIELD", 62701, "IL", 16);
const std::string kElm = record(100, 198, 101, 199, "", "ELM", "AVE", "SPRINGFIELD", 62701, "IL", 14);
const std::string kPlainMain = record(100, 198, 101, 199, "", "MAIN", "ST", "SPRINGFIELD", 62701, "IL", 17);
// What N Main St lacks, and the addresses of it below: a prefix type and a suffix direction.
constexpr unsigned kMainLacks = kPt | kSd;

// Scores of the shipped rules, from their weights (town_variant_scores.h): a part typed nowhere and missing from the
// record is left out (the prefix type and suffix direction below), so a whole address of N Main St scores 100; a
// part on one side only earns nothing and counts.
TEST_F(MatcherTest, BestCandidateOfTheShippedRules) {
  init();
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> features;
    int code;
    char status;
    int score;
    char side;
    int32_t ref;
    double x, y;  // the point: along (0,0)-(100,0), 5 units to its side
  } cases[] = {
      {"well formed, even on the left", "150 N Main St, Springfield, IL 62701", {kElm, kMain}, 0, 'M',
       address_score(0, kMainLacks), 'L', 11, 100 * 50.0 / 98.0, 5},
      {"odd on the right", "101 n main street springfield il 62701", {kMain}, 0, 'M', address_score(0, kMainLacks),
       'R', 11, 0, -5},
      {"no ZIP", "150 N Main St, Springfield, IL", {kMain}, 0, 'M', address_score(kZipAgree, kMainLacks), 'L', 11,
       100 * 50.0 / 98.0, 5},
      {"wrong parity: half the house number's agreement", "151 N Main St, Springfield, IL 62701", {kMainLeftOnly}, 0,
       'M', address_score(kHnAgree - kHnWrongParity, kMainLacks), 'L', 16, 100 * 51.0 / 98.0, 5},
      {"misspelt name, 825 of 900 alike", "150 N Mian St, Springfield, IL 62701", {kMain}, 0, 'M',
       address_score(kNameAgree - near_name_weight(825), kMainLacks), 'L', 11, 100 * 50.0 / 98.0, 5},
      {"two equal best (the direction typed on neither): tied and reset", "150 Main St, Springfield, IL 62701",
       {kMain, kMainSouth}, 0, 'T', 0, 0, -1, DBL_MAX, DBL_MAX},
      {"then one alone of the same score: no second rank, no tie", "150 Main St, Springfield, IL 62701", {kMain}, 0,
       'M', address_score(kDirAgree, kMainLacks), 'L', 11, 100 * 50.0 / 98.0, 5},
      {"below the minimum match score: unmatched and reset", "150 Elm St", {kMain}, 0, 'U', 0, 0, -1, DBL_MAX,
       DBL_MAX},
      {"another street, every other part agreeing: unmatched", "151 Elm St, Springfield, IL 62701", {kPlainMain}, 0,
       'U', 0, 0, -1, DBL_MAX, DBL_MAX},
      {"nothing generated", "150 N Main St", {}, LE_NO_MATCH, 'U', 0, 0, -1, DBL_MAX, DBL_MAX},
  };
  for (const Case& c : cases) {
    acg.features.clear();
    for (const std::string& f : c.features) acg.features.push_back({f});
    ASSERT_EQ(standardise(c.text), 0) << c.what;
    EXPECT_EQ(Matcher_get_best_result(&matcher, result, &pref), c.code) << c.what;
    EXPECT_EQ(result->Status, c.status) << c.what;
    EXPECT_EQ(result->Score, c.score) << c.what;
    EXPECT_EQ(result->Side, c.side) << c.what;
    EXPECT_EQ(result->RefID, c.ref) << c.what;
    EXPECT_NEAR(result->Pt.x, c.x, 1e-5) << c.what;  // the engine's percent is single precision
    EXPECT_NEAR(result->Pt.y, c.y, 1e-9) << c.what;
    EXPECT_EQ(acg.closes, acg.queries) << c.what;
  }
  // A tie is a match when ties are allowed.
  acg.features = {{kMain}, {kMainSouth}};
  pref.MatchIfScoreTie = 1;
  ASSERT_EQ(standardise("150 Main St, Springfield, IL 62701"), 0);
  EXPECT_EQ(Matcher_get_best_result(&matcher, result, &pref), 0);
  EXPECT_EQ(result->Status, 'T');
  EXPECT_EQ(result->RefID, 11);
  EXPECT_STREQ(result->StanAddr, "150 | | | MAIN | ST | | | | SPRINGFIELD | 62701 | IL | | ");
}

TEST_F(MatcherTest, LowScoresAndTheFallbackPass) {
  init();
  pref.MinCandScore = 95;
  acg.features = {{kMain}};
  ASSERT_EQ(standardise("150 N Main St, Springfield, IL"), 0);  // no ZIP: below 95
  EXPECT_EQ(Matcher_get_best_result(&matcher, result, &pref), LE_CAND_LOW_SCORE);
  EXPECT_EQ(result->Status, 'U');
  EXPECT_EQ(result->Score, 0);
  EXPECT_EQ(acg.fallbacks, std::vector<int>{0});
  // With fallback the pass is repeated, the generator told so.
  pref.UseFallback = 1;
  EXPECT_EQ(Matcher_get_best_result(&matcher, result, &pref), LE_CAND_LOW_SCORE);
  EXPECT_EQ(acg.fallbacks, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(acg.closes, 3);
  // A generator failure is passed on.
  acg.fail_next = -51;
  pref.MinCandScore = 10;
  EXPECT_EQ(Matcher_get_best_result(&matcher, result, &pref), -51);
  acg.fail_next = 0;
  EXPECT_EQ(Matcher_get_best_result(&matcher, nullptr, &pref), LE_INVALID_POINTER);
  // An engine that cannot score the records is a failure, not "no match" (no fallback pass for it).
  acg.length = 150;
  int queries = acg.queries;
  inst->error_count = 0;
  EXPECT_EQ(Matcher_get_best_result(&matcher, result, &pref), LE_FAILURE);
  EXPECT_EQ(acg.queries, queries + 1);
  ASSERT_TRUE(has_error(LE_FAILURE));
  EXPECT_NE(std::string(inst->errors[0].text).find("records of 150 bytes"), std::string::npos) << inst->errors[0].text;
}

TEST_F(MatcherTest, PlacesOfPointsNilShapesAndEndOffsets) {
  init();
  ASSERT_EQ(standardise("150 N Main St, Springfield, IL 62701"), 0);
  struct Case {
    const char* what;
    Feature feature;
    int interpolate;
    double squeeze;
    char status;
    double x, y, percent;
  } cases[] = {
      {"a point at the end", {kMain, POINT, 1}, 1, 0, 'M', 7, 8, 100},
      {"a point", {kMain, POINT, 0}, 1, 0, 'M', 7, 8, 0},
      {"no shape", {kMain, NIL, 0}, 1, 0, 'U', DBL_MAX, DBL_MAX, DBL_MAX},
      {"10 % cut off each end", {kMain}, 1, 10, 'M', 10 + 80 * 50.0 / 98.0, 5, 100 * 50.0 / 98.0},
      {"not interpolated: the middle of the line", {kMain}, 0, 0, 'M', 50, 0, 100 * 50.0 / 98.0},
  };
  for (const Case& c : cases) {
    acg.features = {c.feature};
    pref.Interpolate = c.interpolate;
    pref.Squeeze = c.squeeze;
    EXPECT_EQ(Matcher_get_best_result(&matcher, result, &pref), 0) << c.what;
    EXPECT_EQ(result->Status, c.status) << c.what;
    EXPECT_NEAR(result->Pt.x, c.x, 1e-5) << c.what;
    EXPECT_NEAR(result->Pt.y, c.y, 1e-9) << c.what;
    EXPECT_NEAR(result->PercentAlong, c.percent, 1e-4) << c.what;
    if (c.status == 'M') {
      EXPECT_TRUE(LE_shape_is_point(result->Shape)) << c.what;
    }
  }
}

// A street that is not the one typed gains nothing from the parts neither has: on a plain Main St (no direction, no
// prefix type) with every other part agreeing, ELM stays below the minimum match score where MIAN, a near spelling,
// passes it. Candidate mode shows the scores the best-match mode tests.
TEST_F(MatcherTest, AWrongStreetStaysBelowTheMinimumWhereANearSpellingPasses) {
  init();
  pref.MinCandScore = 0;
  acg.features = {{kPlainMain}};
  constexpr unsigned kNeither = kPd | kPt | kSd;
  struct Case {
    const char* text;
    int score;
    bool matches;
  } cases[] = {
      // ELM against MAIN: 475 of 900 alike.
      {"151 Elm St, Springfield, IL 62701", address_score(kNameAgree - near_name_weight(475), kNeither), false},
      {"151 Mian St, Springfield, IL 62701", address_score(kNameAgree - near_name_weight(825), kNeither), true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(standardise(c.text), 0) << c.text;
    ASSERT_EQ(Matcher_get_candidates(&matcher, &pref), 0) << c.text;
    ASSERT_EQ(ListGetCount(matcher.Candidates), 1) << c.text;
    const Candidate* got = static_cast<const Candidate*>(ListGet(matcher.Candidates, 0));
    EXPECT_EQ(got->Score, c.score) << c.text;
    EXPECT_EQ(got->Score >= pref.MinMatchScore, c.matches) << c.text;
  }
}

TEST_F(MatcherTest, CandidateModeKeepsEveryCandidateAboveTheMinimum) {
  init();
  pref.MinCandScore = 40;
  pref.MinMatchScore = 100;  // not a test in this mode
  // Every part agrees on N Main St; the other ZIP loses its agreement and takes its disagreement; Elm Ave, another
  // street of another type without the prefix direction typed, falls below the minimum.
  const std::string other_zip = record(100, 198, 101, 199, "N", "MAIN", "ST", "SPRINGFIELD", 62702, "IL", 15);
  acg.features = {{kElm}, {other_zip}, {kMain}};
  ASSERT_EQ(standardise("150 N Main St, Springfield, IL 62701"), 0);
  ASSERT_EQ(Matcher_get_candidates(&matcher, &pref), 0);
  ASSERT_EQ(ListGetCount(matcher.Candidates), 2);
  const Candidate* best = static_cast<const Candidate*>(ListGet(matcher.Candidates, 0));
  const Candidate* next = static_cast<const Candidate*>(ListGet(matcher.Candidates, 1));
  EXPECT_EQ(best->Score, address_score(0, kMainLacks));
  EXPECT_EQ(best->RefID, 11);
  EXPECT_EQ(next->Score, address_score(kZipAgree - kZipDisagree, kMainLacks));
  EXPECT_EQ(next->RefID, 15);
  char value[64];
  int name = -1;
  for (int i = 0; i < matcher.FirstExtraField; ++i) {
    TZ_COLUMN_DEF def{};
    ASSERT_EQ(Matcher_describe_cand_field(&matcher, i, &def), 0);
    if (std::string(def.column_name) == "STNAME") {
      name = i;
      EXPECT_EQ(def.size, 32);
      EXPECT_EQ(def.tze_type, 5);
      EXPECT_EQ(def.row_id_type, 3);
    }
  }
  ASSERT_GE(name, 0);
  EXPECT_EQ(Matcher_get_field_value(&matcher, 1, name, value), 0);
  EXPECT_STREQ(value, "MAIN");
  EXPECT_EQ(Matcher_get_field_value(&matcher, 2, name, value), LE_INVALID_VALUE);
  EXPECT_EQ(Matcher_get_field_value(&matcher, 0, name, nullptr), 0);
  // Nothing generated and fallback: a second pass.
  acg.features.clear();
  pref.UseFallback = 1;
  acg.fallbacks.clear();
  EXPECT_EQ(Matcher_get_candidates(&matcher, &pref), LE_NO_MATCH);
  EXPECT_EQ(acg.fallbacks, (std::vector<int>{0, 1}));
  EXPECT_EQ(ListGetCount(matcher.Candidates), 0);
}

TEST_F(MatcherTest, TooManyCandidates) {
  init();
  acg.features.assign(ZOLK_LIST_CAPACITY + 1, Feature{kMain});
  ASSERT_EQ(standardise("150 N Main St"), 0);
  EXPECT_EQ(Matcher_get_best_result(&matcher, result, &pref), LE_TOO_MANY_CANDIDATES);
  EXPECT_TRUE(has_error(LE_TOO_MANY_CANDIDATES));
  EXPECT_EQ(acg.closes, 1);
}

TEST_F(MatcherTest, InputsIntoTheKeyAndTheStandardisedText) {
  init();
  // One single-line input standardised, one field input overriding what the standardiser found.
  const LE_INPUT_DESC desc[] = {{5, 256}, {5, 16}, {5, 16}};
  char line[] = "150 n main st springfield il 62702";
  char zip[] = " 62701 ";
  char state[] = "";
  void* values[] = {line, zip, state};
  char single[] = "ADDRESS", zp[] = "ZP", ct[] = "CT", sa[] = "SA";
  char* names[] = {single, zp, ct};
  ASSERT_EQ(Matcher_standardize(&matcher, 2, desc, values, 3, names, 0, &pref, nullptr), 0);
  char value[64];
  EXPECT_EQ(MKey_get_field_value(matcher.MKey, "ZP", value, sizeof value), 0);
  EXPECT_STREQ(value, "62701");
  // An input that is missing or empty leaves what the line held: a whole one-line address keeps its city and state.
  EXPECT_EQ(MKey_get_field_value(matcher.MKey, "CT", value, sizeof value), 0);
  EXPECT_STREQ(value, "SPRINGFIELD");
  EXPECT_STREQ(matcher.StanAddrBuf, "150 | N | | MAIN | ST | | | | SPRINGFIELD | 62701 | IL | | ");
  char* with_state[] = {single, zp, sa};
  ASSERT_EQ(Matcher_standardize(&matcher, 3, desc, values, 3, with_state, 0, &pref, nullptr), 0);
  EXPECT_EQ(MKey_get_field_value(matcher.MKey, "SA", value, sizeof value), 0);
  EXPECT_STREQ(value, "IL");
  // A field name the key lacks fails and leaves the key empty.
  char bad[] = "NOPE";
  char* bad_names[] = {single, bad};
  EXPECT_EQ(Matcher_standardize(&matcher, 2, desc, values, 2, bad_names, 0, &pref, nullptr), LE_MKEY_SET_FAILED);
  EXPECT_EQ(MKey_get_field_value(matcher.MKey, "SN", value, sizeof value), 0);
  EXPECT_STREQ(value, "");
  EXPECT_STREQ(matcher.StanAddrBuf, "");
  // Preprocess entries run after the inputs, in order; the first failure is passed on.
  List* preprocess = ListBasicNew(PreprocessInputList_free_item, nullptr);
  for (const char* expression : {"%ZP%-%SN%", "<%UN%>"}) {
    PreprocessInput* item = nullptr;
    ASSERT_EQ(PreprocessInput_create(&item), 0);
    ASSERT_EQ(PreprocessInput_init(item, 0, nullptr, "UN", expression), 0);
    ListAdd(preprocess, item);
  }
  EXPECT_EQ(Matcher_standardize(&matcher, 2, desc, values, 3, names, 0, &pref, preprocess), 0);
  EXPECT_EQ(MKey_get_field_value(matcher.MKey, "UN", value, sizeof value), 0);
  EXPECT_STREQ(value, "<62701-M");  // cut to the field's 8 characters
  ListAdd(preprocess, nullptr);
  EXPECT_EQ(Matcher_standardize(&matcher, 2, desc, values, 3, names, 0, &pref, preprocess), LE_INVALID_VALUE);
  ListDelete(preprocess);
}

// Rules whose best score cannot be a 16-bit raw score do not start: a locator over them would answer every address
// unmatched.
TEST_F(MatcherTest, RulesWhoseBestScoreExceedsSixteenBitsDoNotStart) {
  addrfind_test::TempDir dir;
  std::string wide = addrfind_test::read_file(std::string(ADDRFIND_GEOCODE_DIR) + "/us_addr.mat");
  ASSERT_FALSE(wide.empty());
  for (int i = 0; i < 16; ++i) wide += "MATCH UNCERT SN STNAME 0.999999 0.000001\n";  // 1993 each, past 32767 in all
  addrfind_test::write_file(dir.file("wide.mat"), wide);
  ZOLK_LibExit(lib);
  lib = nullptr;
  const std::string path = dir.path + ";" + ADDRFIND_GEOCODE_DIR;
  ASSERT_EQ(init_zolk_with_props_and_gcd_path(&lib, path.c_str(), nullptr, 0, nullptr), 0);
  EXPECT_EQ(Matcher_init(&matcher, inst, lib, "wide.mat", "us_addr.stn", &acg.iacg, 0, 0, nullptr),
            LE_MT_LOAD_FAILED);
  EXPECT_EQ(matcher.MKey, nullptr);
}

TEST_F(MatcherTest, FieldsPastTheCandidateAreRefused) {
  Props props;
  addrfind_test::make_props(inst, {{"AdditionalOutputField", "NOTE,4"}}, &props);
  acg.length = 230;  // room for one extra field of 4 after the 213 bytes of the rules' fields
  init(props.count, props.list);
  int n = 0;
  EXPECT_EQ(Matcher_get_num_extra_fields(&matcher, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Matcher_get_num_cand_fields(&matcher, &n), 0);
  EXPECT_EQ(n, 15);
  TZ_COLUMN_DEF def{};
  EXPECT_EQ(Matcher_describe_extra_field(&matcher, 0, &def), 0);
  EXPECT_STREQ(def.column_name, "NOTE");
  EXPECT_EQ(def.size, 4);
  // Reset clears extra fields and the place.
  std::memcpy(result->CandBuf + 200, "abcd", 4);
  EXPECT_EQ(Matcher_reset_candidate(&matcher, result, 1), 0);
  char value[8];
  EXPECT_EQ(Matcher_get_extra_field_value(&matcher, result, 0, value), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(result->PercentAlong, DBL_MAX);
  Matcher_close(&matcher);
  Matcher_close(&matcher);  // a second close does nothing
  // A record too short for the extra field, then for the rules' own fields.
  acg.length = 202;
  EXPECT_EQ(Matcher_init(&matcher, inst, lib, "us_addr.mat", "us_addr.stn", &acg.iacg, 0, props.count, props.list),
            LE_INVALID_PROPERTY_VALUE);
  EXPECT_EQ(matcher.MKey, nullptr);
  acg.length = 150;
  EXPECT_EQ(Matcher_init(&matcher, inst, lib, "us_addr.mat", "us_addr.stn", &acg.iacg, 0, 0, nullptr),
            LE_INVALID_MAT_FILE);
  EXPECT_EQ(Matcher_get_num_cand_fields(&matcher, &n), LE_INVALID_VALUE);
  EXPECT_EQ(Matcher_init(&matcher, inst, lib, "absent.mat", "us_addr.stn", &acg.iacg, 0, 0, nullptr),
            LE_MT_LOAD_FAILED);
}

// An intersection candidate in the street-network library's layout: each street's prefix direction, prefix type,
// name, type and suffix direction, then city, feature id, ZIP and state; the at-end flag at 329.
std::string crossing(const char* p1, const char* s1, const char* t1, const char* p2, const char* s2, const char* t2,
                     const char* city, long id, long zip, const char* state) {
  char text[400] = {};
  std::snprintf(text, sizeof text, "%-4s%-8s%-32s%-8s%-4s%-4s%-8s%-32s%-8s%-4s%-28s%-12ld%05ld       %-4s", p1, "", s1,
                t1, "", p2, "", s2, t2, "", city, id, zip, state);
  std::string out(text, 168);
  out.resize(332, '\0');
  out[329] = '1';
  return out;
}

// The shipped intersection rules (maximum 3967) read the library's intersection layout.
TEST_F(MatcherTest, IntersectionsOfTheShippedRules) {
  acg.length = 332;
  acg.id_at = 140;
  ASSERT_EQ(Matcher_init(&matcher, inst, lib, "us_intsec.mat", "us_intsec.stn", &acg.iacg, 1, 0, nullptr), 0);
  EXPECT_EQ(matcher.MaxCandScore, 3967);
  ASSERT_EQ(Candidate_create(&result, 332), 0);
  acg.features = {{crossing("", "5TH", "AVE", "W", "42ND", "ST", "NEW YORK", 21, 10036, "NY"), POINT, 1},
                  {crossing("", "5TH", "AVE", "W", "43RD", "ST", "NEW YORK", 22, 10036, "NY"), POINT, 1}};
  constexpr int kNeither = 2 * kPreTypeAgree + 3 * kDirAgree;
  struct Case {
    const char* text;
    int score;
    int32_t ref;
  } cases[] = {
      // The parts neither street has (prefix types, suffix directions, 5th Ave's prefix direction) are typed
      // nowhere: they are left out.
      {"5th Avenue & W 42nd St, New York, NY 10036", junction_score(0, kNeither), 21},
      {"5TH AVE & W 43RD ST, New York NY", junction_score(kZipAgree, kNeither), 22},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(standardise(c.text), 0) << c.text;
    EXPECT_EQ(Matcher_get_best_result(&matcher, result, &pref), 0) << c.text;
    EXPECT_EQ(result->Status, 'M') << c.text;
    EXPECT_EQ(result->Score, c.score) << c.text;
    EXPECT_EQ(result->RefID, c.ref) << c.text;
    EXPECT_EQ(result->PercentAlong, 100.0) << c.text;
  }
}

TEST(AddressIsIntersection, ConnectorsMarkedInPlace) {
  struct Case {
    const char* text;
    std::vector<std::string> connectors;
    int result;
    const char* after;
  } cases[] = {
      {"MAIN AND ELM", {"AND"}, 1, "MAIN &   ELM"},
      {"ANDERSON ST", {"AND"}, 0, "ANDERSON ST"},
      {"AND ELM", {"AND"}, 0, "AND ELM"},
      {"MAIN & ELM", {"&", "AND"}, 1, "MAIN & ELM"},
      {"MAIN&ELM", {"&"}, 1, "MAIN&ELM"},
      {"MAIN ST @ ELM AVE AT OAK", {"@", "AT"}, 1, "MAIN ST & ELM AVE &  OAK"},
      {"  MAIN ST AND  ", {"AND"}, 0, "MAIN ST AND"},
      {"MAIN / ELM", {"/"}, 1, "MAIN & ELM"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    std::vector<char*> connectors;
    for (const std::string& s : c.connectors) connectors.push_back(const_cast<char*>(s.c_str()));
    EXPECT_EQ(Address_is_intersection(text.data(), static_cast<int>(connectors.size()), connectors.data()), c.result)
        << c.text;
    EXPECT_STREQ(text.c_str(), c.after) << c.text;
  }
}

}  // namespace
