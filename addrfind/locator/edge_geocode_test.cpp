// edge_geocode_test.cpp: the geocoder over the edge candidate generator and the shipped US rules, on the test
// town: every drawn address located to its segment with score 100 at its known position, typed variants with the
// scores the rules give, intersections at their shared node, and reverse locating back to the address.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "locator/match_keys.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "test_town.h"
#include "testcomp.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Props;
using addrfind_test::Town;
using addrfind_test::TownAddress;
using addrfind_test::TownSegment;

constexpr double kOffset = 0.00005;  // "SideOffset", degrees

// Weights of the shipped address rules (us_addr.mat): the maximum and the parts the variants lose.
constexpr int kMaxAddr = 2767, kZipAgree = 317, kCityAgree = 200, kHnAgree = 425, kHnWrongParity = 212;

std::vector<std::pair<std::string, std::string>> locator_props(const std::string& ref_file) {
  auto props = addrfind_test::town_locator_props(ADDRFIND_GEOCODE_DIR);
  props.push_back({"Query.CLSID", "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}"});
  props.push_back({"Ref.File", ref_file});
  return props;
}

// One located result: the columns the test reads.
struct Located {
  int rc = 0;
  char status = 0;
  int score = -1;
  char side = 0;
  double x = 0, y = 0;
  int32_t ref_id = -1;
  std::string match_addr;
};

class EdgeGeocode : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    char tmpl[] = "/tmp/edge_geocode_XXXXXX";
    dir = mkdtemp(tmpl);
    ref_file = dir + "/town.via";
    ASSERT_EQ(town.write(ref_file), "");
    addrfind_test::make_props(inst, locator_props(ref_file), &props);
    ASSERT_EQ(LE_return_locator(inst, props.count, props.list, &h), 0) << dump_errors();
    int n = 0;
    TZ_COLUMN_DEF* defs = nullptr;
    ASSERT_EQ(LE_locator_describe_output(h, &n, &defs), 0);
    columns.assign(defs, defs + n);
    LE_locator_free_output_descriptions(h, defs);
    for (int i = 0; i < n; ++i) {
      index[columns[i].column_name] = i;
      if (columns[i].tze_type == 8) {
        LE_SHAPE* s = nullptr;
        ASSERT_EQ(LE_shape_create(inst, nullptr, &s), 0);
        shapes.push_back(s);
        outputs.push_back(s);
      } else {
        buffers.emplace_back(static_cast<size_t>(columns[i].size) + 16, '\0');
        outputs.push_back(buffers.back().data());
      }
    }
    indicators.assign(static_cast<size_t>(n), 0);
  }
  void TearDown() override {
    for (LE_SHAPE* s : shapes) LE_shape_free(s);
    LE_coordref_free(degrees);
    if (h != nullptr) LE_free_locator(h);
    std::system(("rm -rf " + dir).c_str());
    EngineTest::TearDown();
  }
  std::string dump_errors() const {
    std::string out;
    for (int i = 0; i < inst->error_count; ++i)
      out += std::to_string(inst->errors[i].code) + " " + inst->errors[i].text + "; ";
    return out;
  }
  void* col(const char* name) { return outputs[static_cast<size_t>(index.at(name))]; }

  // A coordinate reference in degrees and two shapes on it (a search point and a result), freed by the fixture.
  void degree_shapes(LE_SHAPE** point, LE_SHAPE** result) {
    ASSERT_EQ(LE_coordref_create(inst, &degrees), 0);
    ASSERT_EQ(LE_coordref_set_by_id(degrees, 4326), 0);
    LE_ENVELOPE env{-200, -100, 200, 100};
    ASSERT_EQ(LE_coordref_set_xy_by_envelope(degrees, &env), 0);
    ASSERT_EQ(LE_shape_create(inst, degrees, point), 0);
    ASSERT_EQ(LE_shape_create(inst, degrees, result), 0);
    shapes.push_back(*point);
    shapes.push_back(*result);
  }

  Located locate(const std::string& address, const std::string& city, const std::string& zip,
                 const std::string& state = "IL") {
    Located r;
    std::string a = address, c = city, z = zip, st = state;
    LE_INPUT_DESC d[4] = {{5, 100}, {5, 40}, {5, 10}, {5, 4}};
    void* v[4] = {a.data(), c.data(), z.data(), st.data()};
    r.rc = LE_locate(h, 4, d, v);
    if (LE_locate_get_next_result(h, outputs.data(), indicators.data()) != 0) return r;
    r.status = static_cast<char*>(col("Status"))[0];
    r.score = *static_cast<int16_t*>(col("Score"));
    r.side = static_cast<char*>(col("Side"))[0];
    r.x = *static_cast<double*>(col("X"));
    r.y = *static_cast<double*>(col("Y"));
    r.ref_id = *static_cast<int32_t*>(col("Ref_ID"));
    r.match_addr = static_cast<char*>(col("Match_addr"));
    EXPECT_EQ(LE_locate_get_next_result(h, outputs.data(), indicators.data()), LE_FINISHED);
    return r;
  }

  Town town;
  std::string dir, ref_file;
  Props props;
  LE_LOCATOR_HANDLE* h = nullptr;
  std::vector<TZ_COLUMN_DEF> columns;
  std::map<std::string, int> index;
  std::vector<std::vector<char>> buffers;
  std::vector<LE_SHAPE*> shapes;
  LE_COORDREF* degrees = nullptr;
  std::vector<void*> outputs;
  std::vector<int16_t> indicators;
};

// Two numbers from the middle of each side of a segment (well away from the junctions).
std::vector<int> sample_numbers(const TownSegment& s) {
  if (s.right_high == 0) return {s.left_low + 20 + (s.fid % 25) * 2, s.left_low + 60};
  return {s.left_low + 20 + (s.fid % 25) * 2, s.right_low + 28 + (s.fid % 20) * 2};
}

TEST_F(EdgeGeocode, EveryDrawnAddressLocatesToItsSegmentAndPosition) {
  EXPECT_GE(town.segments.size(), 200u);
  int checked = 0;
  for (const TownSegment& s : town.segments) {
    for (int n : sample_numbers(s)) {
      TownAddress a = addrfind_test::town_address(s, n, kOffset);
      std::string typed = std::to_string(n) + " " + Town::street_text(s);
      Located r = locate(typed, s.city, std::to_string(s.zip));
      SCOPED_TRACE(typed + ", " + s.city + " " + std::to_string(s.zip) + " | " + dump_errors());
      ASSERT_EQ(r.rc, 0);
      EXPECT_EQ(r.status, 'M');
      EXPECT_EQ(r.score, 100);
      EXPECT_EQ(r.ref_id, s.fid);
      EXPECT_EQ(r.side, a.left ? 'L' : 'R');
      EXPECT_NEAR(r.x, a.x, 1e-6);
      EXPECT_NEAR(r.y, a.y, 1e-6);
      EXPECT_EQ(r.match_addr.substr(0, typed.size()), typed);
      ++checked;
    }
  }
  EXPECT_EQ(checked, static_cast<int>(town.segments.size()) * 2);
}

TEST_F(EdgeGeocode, TypedVariantsScoreAsTheRulesGive) {
  // Block 3 of N Main Ave (numbers 401..499 / 402..498), block 2 of Oak Blvd SW, block 4 of 5th St, and the last
  // block of Maple Dr, whose right side has no range.
  const TownSegment* main = nullptr;
  const TownSegment* oak = nullptr;
  const TownSegment* fifth = nullptr;
  const TownSegment* maple_end = nullptr;
  for (const TownSegment& s : town.segments) {
    if (s.sn == "MAPLE" && s.right_high == 0) maple_end = &s;
    if (s.sn == "MAIN" && s.left_low == 401) main = &s;
    if (s.sn == "OAK" && s.left_low == 301) oak = &s;
    if (s.sn == "5TH" && s.left_low == 501) fifth = &s;
  }
  ASSERT_NE(main, nullptr);
  ASSERT_NE(oak, nullptr);
  ASSERT_NE(fifth, nullptr);
  ASSERT_NE(maple_end, nullptr);
  const int full = 100;
  const int no_zip = MatchNormalizeScore(kMaxAddr - kZipAgree, kMaxAddr);
  const int no_city = MatchNormalizeScore(kMaxAddr - kCityAgree, kMaxAddr);
  const int wrong_parity = MatchNormalizeScore(kMaxAddr - kHnAgree + kHnWrongParity, kMaxAddr);
  struct Case {
    const TownSegment* seg;
    int number;
    const char* address;
    const char* city;
    bool with_zip;
    int score;     // -1: between the minimum score and 99 (partial credit of a near spelling)
  } cases[] = {
      {main, 431, "431 N Main Ave", "Springfield", true, full},
      {main, 431, "431 north main avenue", "springfield", true, full},
      {main, 431, "431 N. MAIN AV.", "SPRINGFIELD", true, full},
      {main, 431, "431 N Main Ave", "Springfield", false, no_zip},
      {main, 431, "431 N Mian Ave", "Springfield", true, -1},
      {oak, 357, "357 Oak Boulevard Southwest", "Springfield", true, full},
      {oak, 357, "357 oak blvd sw", "springfield", true, full},
      {oak, 357, "357 Oak Blvd SW", "", true, no_city},
      {fifth, 555, "555 Fifth Street", "Springfield", true, full},
      {fifth, 555, "555 5th St", "Springfield", true, full},
      // 556 is even: the right side holds it; an odd number of the even side is the wrong parity only where the
      // other side has no range, so both land on the block.
      {fifth, 556, "556 5TH ST", "SPRINGFIELD", true, full},
      // An even number where only the odd side has houses: the house number earns half its weight, and the
      // position is taken on the odd side.
      {maple_end, 1150, "1150 Maple Dr", "Springfield", true, wrong_parity},
  };
  for (const Case& c : cases) {
    std::string zip = c.with_zip ? std::to_string(c.seg->zip) : "";
    Located r = locate(c.address, c.city, zip);
    SCOPED_TRACE(std::string(c.address) + " | " + dump_errors());
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 'M');
    EXPECT_EQ(r.ref_id, c.seg->fid);
    if (c.score >= 0) {
      EXPECT_EQ(r.score, c.score);
    } else {
      EXPECT_GE(r.score, 60);
      EXPECT_LT(r.score, 100);
    }
    // The wrong-parity number lies on the odd side, at its own fraction of that side's range.
    TownAddress a = c.seg->right_high == 0 && c.number % 2 == 0
                        ? addrfind_test::town_address(*c.seg, c.number + 1, kOffset)
                        : addrfind_test::town_address(*c.seg, c.number, kOffset);
    if (c.seg->right_high == 0 && c.number % 2 == 0) {
      const TownSegment& s = *c.seg;
      double f = static_cast<double>(c.number - s.left_low) / (s.left_high - s.left_low);
      a.x = s.x0 - kOffset / std::cos((s.y0 + s.y1) * 0.5 * M_PI / 180.0);
      a.y = s.y0 + f * (s.y1 - s.y0);
    }
    EXPECT_NEAR(r.x, a.x, 1e-6);
    EXPECT_NEAR(r.y, a.y, 1e-6);
  }
  // An address on no street of the town.
  Located none = locate("12 Nowhere Ln", "Springfield", "62701");
  EXPECT_EQ(none.rc, LE_NO_MATCH);
  EXPECT_EQ(none.status, 'U');
  EXPECT_EQ(none.match_addr, "");
  // Nothing to search by: no ZIP and no city.
  EXPECT_EQ(locate("431 N Main Ave", "", "").rc, LE_NO_MATCH);
}

TEST_F(EdgeGeocode, PlaceAliasReplacesTheInput) {
  // (Freeing a locator unloads the libraries nothing uses: the fixture's goes before the table is set.)
  LE_free_locator(h);
  h = nullptr;
  // An alias table of the test component library's database environment: one row per place.
  ASSERT_EQ(LE_library_allow("placecore_testcomp"), 0);
  CO_LIBRARY* testcomp = nullptr;
  ASSERT_EQ(CO_load_library("placecore_testcomp", &testcomp), 0);
  auto set_table =
      reinterpret_cast<TestCompSetTableFunc>(_dyn_library_get_func(testcomp->handle, "testcomp_set_table"));
  ASSERT_NE(set_table, nullptr);
  const char* columns[] = {"ALIAS", "ADDR", "CITY", "ZIP", "STATE"};
  const char* cells[] = {"City Hall", "431 N MAIN AVE", "SPRINGFIELD", "62701", "IL",  //
                         "Depot", "556 5TH ST", "SPRINGFIELD", "62701", "IL"};
  set_table("PLACES", 5, columns, 2, cells);
  std::vector<std::pair<std::string, std::string>> pairs = locator_props(ref_file);
  pairs.insert(pairs.end(), {{"PlacenameAlias.Table", "PLACES"},
                             {"PlacenameAlias.AliasColumn", "ALIAS"},
                             {"PlacenameAlias.AddressColumns", "ADDR"},
                             {"PlacenameAlias.AddressColumns", "CITY"},
                             {"PlacenameAlias.AddressColumns", "ZIP"},
                             {"PlacenameAlias.AddressColumns", "STATE"},
                             {"DBEnv.Library", "placecore_testcomp"},
                             {"DBEnv.CLSID", kTestDBEnvClsid}});
  Props alias_props;
  addrfind_test::make_props(inst, pairs, &alias_props);
  ASSERT_EQ(LE_return_locator(inst, alias_props.count, alias_props.list, &h), 0) << dump_errors();
  const TownSegment* main = nullptr;
  for (const TownSegment& s : town.segments)
    if (s.sn == "MAIN" && s.left_low == 401) main = &s;
  ASSERT_NE(main, nullptr);
  Located r = locate("city hall", "", "", "");
  ASSERT_EQ(r.rc, 0) << dump_errors();
  EXPECT_EQ(r.status, 'M');
  EXPECT_EQ(r.score, 100);
  EXPECT_EQ(r.ref_id, main->fid);
  TownAddress a = addrfind_test::town_address(*main, 431, kOffset);
  EXPECT_NEAR(r.x, a.x, 1e-6);
  EXPECT_NEAR(r.y, a.y, 1e-6);
  // A name without an alias is standardised as it was typed.
  Located typed = locate("431 N Main Ave", "Springfield", "62701");
  EXPECT_EQ(typed.ref_id, main->fid);
  EXPECT_EQ(typed.score, 100);
}

TEST_F(EdgeGeocode, ReverseTemplatesAndTheEndCut) {
  const TownSegment* main = nullptr;
  for (const TownSegment& s : town.segments)
    if (s.sn == "MAIN" && s.left_low == 401) main = &s;
  ASSERT_NE(main, nullptr);
  std::vector<std::pair<std::string, std::string>> pairs = locator_props(ref_file);
  pairs.insert(pairs.end(), {{"RD.ReverseFMT.Left", "{FROMLEFT} %STNAME%%, \\STTYPE\\.%%(\\SUFDIR\\)%"}});
  Props with_template;
  addrfind_test::make_props(inst, pairs, &with_template);
  ASSERT_EQ(LE_locator_set_property(h, inst, with_template.count, with_template.list), 0) << dump_errors();
  LE_SHAPE* point = nullptr;
  LE_SHAPE* result = nullptr;
  degree_shapes(&point, &result);
  auto reverse = [&](const TownAddress& a) {
    LE_POINT p{a.x, a.y};
    EXPECT_EQ(LE_shape_generate_point(1, &p, nullptr, nullptr, point), 0);
    EXPECT_EQ(LE_reverse_locate(h, point, 0), 0);
    char** texts = nullptr;
    EXPECT_EQ(LE_reverse_locate_get_next_result(h, result, &texts), 0);
    return texts != nullptr ? std::string(texts[0]) : std::string("(none)");
  };
  // The left side through its template (a blank suffix direction writes neither its prefix nor its suffix); the
  // right side, which has none, through the default formatting.
  EXPECT_EQ(reverse(addrfind_test::town_address(*main, 431, kOffset)), "431 MAIN, AVE.");
  EXPECT_EQ(reverse(addrfind_test::town_address(*main, 440, kOffset)), "440 N MAIN AVE");
  // A tenth of the line cut off each end: the point's place is measured on the middle part, where 431's place
  // is that of a lower number.
  pairs.push_back({"EndOffset", "10"});
  Props with_cut;
  addrfind_test::make_props(inst, pairs, &with_cut);
  ASSERT_EQ(LE_locator_set_property(h, inst, with_cut.count, with_cut.list), 0);
  double f = (431.0 - 401) / 98;                            // the point's fraction of the whole line
  double cut = (f - 0.1) / 0.8;                             // ... of the middle part
  int expect = 2 * static_cast<int>((401 + 98 * cut) * 0.5) + 1;  // odd, as the left range
  EXPECT_EQ(reverse(addrfind_test::town_address(*main, 431, kOffset)),
            std::to_string(expect) + " MAIN, AVE.");
  EXPECT_LT(expect, 431);
}

TEST_F(EdgeGeocode, IntersectionsAtTheirSharedNode) {
  struct Case {
    int i, j;  // the junction: north-south street i, east-west street j
    const char* connector;
  } cases[] = {{0, 4, "&"}, {3, 2, "and"}, {5, 7, "at"}, {9, 10, "AND"}, {1, 0, "&"}};
  for (const Case& c : cases) {
    const auto& ns = town.streets[static_cast<size_t>(Town::kStreets + c.i)];
    const auto& ew = town.streets[static_cast<size_t>(c.j)];
    std::string ns_text;
    for (const std::string* p : {&ns.pd, &ns.sn, &ns.st, &ns.sd})
      if (!p->empty()) ns_text += (ns_text.empty() ? "" : " ") + *p;
    std::string typed = ns_text + " " + c.connector + " " + ew.sn + " " + ew.st;
    Located r = locate(typed, Town::city_of(c.i), std::to_string(Town::zip_of(c.i, c.j)));
    SCOPED_TRACE(typed + " | " + dump_errors());
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 'M');
    EXPECT_EQ(r.score, 100);
    EXPECT_NEAR(r.x, Town::kOriginX + c.i * Town::kBlock, 1e-6);
    EXPECT_NEAR(r.y, Town::kOriginY + c.j * Town::kBlock, 1e-6);
    EXPECT_NE(r.match_addr.find(" & "), std::string::npos) << r.match_addr;
  }
}

TEST_F(EdgeGeocode, ReverseLocateAnswersTheAddress) {
  LE_SHAPE* point = nullptr;
  LE_SHAPE* result = nullptr;
  degree_shapes(&point, &result);
  int checked = 0;
  for (const TownSegment& s : town.segments) {
    for (int n : sample_numbers(s)) {
      TownAddress a = addrfind_test::town_address(s, n, kOffset);
      LE_POINT p{a.x, a.y};
      ASSERT_EQ(LE_shape_generate_point(1, &p, nullptr, nullptr, point), 0);
      SCOPED_TRACE(std::to_string(n) + " " + Town::street_text(s) + " | " + dump_errors());
      ASSERT_EQ(LE_reverse_locate(h, point, 0), 0);
      char** texts = nullptr;
      ASSERT_EQ(LE_reverse_locate_get_next_result(h, result, &texts), 0);
      ASSERT_NE(texts, nullptr);
      EXPECT_EQ(std::string(texts[0]), std::to_string(n) + " " + Town::street_text(s));
      EXPECT_EQ(texts[4], nullptr);
      // The result point is the address's own position.
      int32_t count = 1;
      LE_POINT q{};
      ASSERT_EQ(LE_shape_get_points(result, 0, 0, &count, &q, nullptr, nullptr), 0);
      EXPECT_NEAR(q.x, a.x, 1e-6);
      EXPECT_NEAR(q.y, a.y, 1e-6);
      EXPECT_EQ(LE_reverse_locate_get_next_result(h, result, &texts), LE_FINISHED);
      ++checked;
    }
  }
  EXPECT_EQ(checked, static_cast<int>(town.segments.size()) * 2);
  // A junction: both streets joined by the first connector.
  LE_POINT j{Town::kOriginX + 2 * Town::kBlock + 0.00001, Town::kOriginY + 3 * Town::kBlock + 0.00001};
  ASSERT_EQ(LE_shape_generate_point(1, &j, nullptr, nullptr, point), 0);
  ASSERT_EQ(LE_reverse_locate(h, point, 1), 0);
  char** texts = nullptr;
  ASSERT_EQ(LE_reverse_locate_get_next_result(h, result, &texts), 0);
  std::string text = texts[0];
  EXPECT_NE(text.find(" & "), std::string::npos) << text;
  EXPECT_NE(text.find("MAPLE DR"), std::string::npos) << text;
  EXPECT_NE(text.find("4TH ST"), std::string::npos) << text;
}

}  // namespace
