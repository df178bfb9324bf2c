// edge_geocode_test.cpp: the geocoder over the edge candidate generator and the shipped US rules, on the test
// town: every drawn address located to its segment with the score of a whole address at its known position, typed variants with the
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
#include "build_paths.h"
#include "locator/match_keys.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "test_town.h"
#include "town_file_test.h"
#include "town_variant_scores.h"
#include "testcomp.h"
#include "town_edge_locator.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Located;
using addrfind_test::Props;
using addrfind_test::Town;
using addrfind_test::TownAddress;
using addrfind_test::TownSegment;

constexpr double kOffset = addrfind_test::kTownSideOffset;

std::vector<std::pair<std::string, std::string>> locator_props(const std::string& ref_file) {
  return addrfind_test::town_edge_locator_props(ref_file, ADDRFIND_GEOCODE_DIR);
}

class EdgeGeocode : public addrfind_test::TownFileTest {
 protected:
  void SetUp() override {
    TownFileTest::SetUp();
    if (HasFatalFailure()) return;
    ref_file = town_file();
    addrfind_test::make_props(inst, locator_props(ref_file), &props);
    ASSERT_EQ(LE_return_locator(inst, props.count, props.list, &h), 0) << dump_errors();
    out.bind(inst, h);
  }
  void TearDown() override {
    for (LE_SHAPE* s : shapes) LE_shape_free(s);
    LE_coordref_free(degrees);
    if (h != nullptr) LE_free_locator(h);
    TownFileTest::TearDown();
  }
  std::string dump_errors() const {
    std::string out;
    for (int i = 0; i < inst->error_count; ++i)
      out += std::to_string(inst->errors[i].code) + " " + inst->errors[i].text + "; ";
    return out;
  }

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
    return out.locate(h, address, city, zip, state);
  }

  std::string ref_file;
  Props props;
  LE_LOCATOR_HANDLE* h = nullptr;
  addrfind_test::LocatorColumns out;
  std::vector<LE_SHAPE*> shapes;
  LE_COORDREF* degrees = nullptr;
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
      EXPECT_EQ(r.score, addrfind_test::full_score(s));
      EXPECT_EQ(r.ref_id, s.fid);
      EXPECT_EQ(r.side, a.left ? 'L' : 'R');
      EXPECT_NEAR(r.x, a.x, 1e-6);
      EXPECT_NEAR(r.y, a.y, 1e-6);
      // The whole matched address: the street with its number, then each input's part: city, ZIP, state.
      EXPECT_EQ(r.match_addr, typed + ", " + s.city + ", " + std::to_string(s.zip) + ", " + s.state);
      ++checked;
    }
  }
  EXPECT_EQ(checked, static_cast<int>(town.segments.size()) * 2);
}

TEST_F(EdgeGeocode, TypedVariantsScoreAsTheRulesGive) {
  const std::vector<addrfind_test::TownVariant> cases = addrfind_test::town_variants(town);
  ASSERT_FALSE(cases.empty());
  for (const addrfind_test::TownVariant& c : cases) {
    std::string zip = c.with_zip ? std::to_string(c.seg->zip) : "";
    Located r = locate(c.address, c.city, zip);
    SCOPED_TRACE(std::string(c.address) + " | " + dump_errors());
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 'M');
    addrfind_test::expect_variant(c, r.ref_id, r.score, r.x, r.y, kOffset);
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
  EXPECT_EQ(r.score, addrfind_test::full_score(*main));
  EXPECT_EQ(r.ref_id, main->fid);
  TownAddress a = addrfind_test::town_address(*main, 431, kOffset);
  EXPECT_NEAR(r.x, a.x, 1e-6);
  EXPECT_NEAR(r.y, a.y, 1e-6);
  // A name without an alias is standardised as it was typed.
  Located typed = locate("431 N Main Ave", "Springfield", "62701");
  EXPECT_EQ(typed.ref_id, main->fid);
  EXPECT_EQ(typed.score, addrfind_test::full_score(*main));
}

// A kept locator is answered from again only while its rule files are the ones it read: an edited MAT file, or an
// edited token table the STN file includes, makes the next locate read them again.
TEST_F(EdgeGeocode, RuleFilesEditedUnderAKeptLocatorAreReadAgain) {
  addrfind_test::TempDir rules;
  for (const char* f : {"us_addr.stn", "us_addr.mat", "us_intsec.stn", "us_intsec.mat", "us_tokens.tbl"})
    addrfind_test::write_file(rules.file(f), addrfind_test::read_file(std::string(ADDRFIND_GEOCODE_DIR) + "/" + f));
  Props own;
  addrfind_test::make_props(inst, addrfind_test::town_edge_locator_props(ref_file, rules.path), &own);
  const TownSegment* main = nullptr;
  for (const TownSegment& s : town.segments)
    if (s.sn == "MAIN" && s.left_low == 401) main = &s;
  ASSERT_NE(main, nullptr);
  // Each locate takes the locator from the cache, as a session's calls do.
  auto locate_kept = [&](const char* address, const std::string& zip, LE_LOCATOR_HANDLE** used) {
    LE_LOCATOR_HANDLE* kept = nullptr;
    EXPECT_EQ(LE_return_locator(inst, own.count, own.list, &kept), 0) << dump_errors();
    addrfind_test::LocatorColumns columns;
    columns.bind(inst, kept);
    const Located r = columns.locate(kept, address, "Springfield", zip, "IL");
    *used = kept;
    LE_locator_done(kept);
    return r;
  };
  LE_LOCATOR_HANDLE* first = nullptr;
  LE_LOCATOR_HANDLE* again = nullptr;
  const int no_zip = addrfind_test::address_score(addrfind_test::kZipAgree, addrfind_test::lacks(*main));
  EXPECT_EQ(locate_kept("431 N Main Ave", "", &first).score, no_zip);
  EXPECT_EQ(locate_kept("431 N Main Ave", "", &again).score, no_zip);
  EXPECT_EQ(again, first);  // nothing changed: the same locator, not built again
  // The ZIP's MATCH line taken out: no ZIP typed loses nothing any more.
  std::string mat = addrfind_test::read_file(rules.file("us_addr.mat"));
  const size_t zip_line = mat.find("MATCH LR_CHAR ZP");
  ASSERT_NE(zip_line, std::string::npos);
  mat.erase(zip_line, mat.find('\n', zip_line) + 1 - zip_line);
  addrfind_test::write_file(rules.file("us_addr.mat"), mat);
  EXPECT_EQ(locate_kept("431 N Main Ave", "", &again).score, 100);
  // A street type the included token table learns: "Avenoo" is then the street's own type.
  EXPECT_NE(locate_kept("431 N Main Avenoo", "62701", &first).score, 100);
  std::string tokens = addrfind_test::read_file(rules.file("us_tokens.tbl"));
  addrfind_test::write_file(rules.file("us_tokens.tbl"), tokens + "TYPE AVENOO AVE\n");
  EXPECT_EQ(locate_kept("431 N Main Avenoo", "62701", &again).score, 100);
}

// A kept locator answers by the properties of the request that took it, whichever set it answered last: a minimum
// score that turns a ZIP-less address away, then the usual one, then the first again.
TEST_F(EdgeGeocode, AKeptLocatorAnswersByTheLastRequestsProperties) {
  auto with_minimum = [&](const char* score) {
    auto pairs = locator_props(ref_file);
    for (auto& p : pairs)
      if (p.first == "MinimumMatchScore") p.second = score;
    return pairs;
  };
  Props strict, usual;
  addrfind_test::make_props(inst, with_minimum("100"), &strict);
  addrfind_test::make_props(inst, with_minimum("60"), &usual);
  const TownSegment* main = nullptr;
  for (const TownSegment& s : town.segments)
    if (s.sn == "MAIN" && s.left_low == 401) main = &s;
  ASSERT_NE(main, nullptr);
  const int no_zip = addrfind_test::address_score(addrfind_test::kZipAgree, addrfind_test::lacks(*main));
  ASSERT_LT(no_zip, 100);
  for (const Props* props : {&strict, &usual, &strict, &strict, &usual, &usual}) {
    LE_LOCATOR_HANDLE* kept = nullptr;
    ASSERT_EQ(LE_return_locator(inst, props->count, props->list, &kept), 0) << dump_errors();
    EXPECT_EQ(kept, h) << "the same locator, not built again";
    const Located r = out.locate(kept, "431 N Main Ave", "Springfield", "");
    LE_locator_done(kept);
    if (props == &strict) {
      EXPECT_NE(r.status, 'M') << r;
    } else {
      EXPECT_EQ(r.status, 'M') << r;
      EXPECT_EQ(r.score, no_zip) << r;
    }
  }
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
    EXPECT_EQ(r.score, addrfind_test::junction_score(ns, ew));
    EXPECT_NEAR(r.x, Town::kOriginX + c.i * Town::kBlock, 1e-6);
    EXPECT_NEAR(r.y, Town::kOriginY + c.j * Town::kBlock, 1e-6);
    EXPECT_EQ(r.match_addr, ns_text + " & " + ew.sn + " " + ew.st + ", " + Town::city_of(c.i) + ", " +
                                std::to_string(Town::zip_of(c.i, c.j)) + ", IL");
  }
}

// A grid of numbered streets whose names repeat across types and directions (E 8th St and N 8th Ave) and whose
// numbers differ by a leading digit (26th, 16th, 6th), near enough to be taken for each other: every junction,
// typed in either order, locates to its own node.
class NumberedTownGeocode : public EngineTest {};

TEST_F(NumberedTownGeocode, EveryJunctionOfLikeNamedStreetsLocatesAtItsNode) {
  char tmpl[] = "/tmp/numbered_town_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // East-west: E 1st St ... E 26th St, west to east; north-south: avenues with a prefix or a suffix direction,
  // south to north; one block between junctions.
  const char* ew[] = {"1ST", "2ND", "6TH", "8TH", "16TH", "26TH"};
  const char* ns[] = {"2ND", "6TH", "8TH", "16TH", "26TH", "1ST"};
  constexpr int kN = 6;
  auto node_x = [](int i) { return Town::kOriginX + i * Town::kBlock; };
  auto node_y = [](int j) { return Town::kOriginY + j * Town::kBlock; };
  std::vector<TownSegment> segments;
  int fid = 5000;
  for (int j = 0; j < kN; ++j) {
    for (int k = 0; k + 1 < kN; ++k) {
      TownSegment s = Town::block(++fid, k, "E", "", ew[j], "ST", "");
      s.city = "SPRINGFIELD";
      s.zip = 62701;
      s.x0 = node_x(k), s.x1 = node_x(k + 1), s.y0 = s.y1 = node_y(j);
      segments.push_back(s);
    }
  }
  for (int i = 0; i < kN; ++i) {
    for (int k = 0; k + 1 < kN; ++k) {
      TownSegment s = Town::block(++fid, k, i % 2 == 0 ? "N" : "", "", ns[i], "AVE", i % 2 == 0 ? "" : "N");
      s.city = "SPRINGFIELD";
      s.zip = 62701;
      s.x0 = s.x1 = node_x(i), s.y0 = node_y(k), s.y1 = node_y(k + 1);
      segments.push_back(s);
    }
  }
  ASSERT_EQ(addrfind_test::write_town_file(dir + "/grid.via", segments), "");
  Props props;
  addrfind_test::make_props(inst, locator_props(dir + "/grid.via"), &props);
  LE_LOCATOR_HANDLE* h = nullptr;
  ASSERT_EQ(LE_return_locator(inst, props.count, props.list, &h), 0);
  addrfind_test::LocatorColumns out;
  out.bind(inst, h);
  int located = 0;
  for (int i = 0; i < kN; ++i) {
    std::string avenue = i % 2 == 0 ? std::string("N ") + ns[i] + " Ave" : std::string(ns[i]) + " Ave N";
    for (int j = 0; j < kN; ++j) {
      std::string street = std::string("E ") + ew[j] + " St";
      for (const std::string& typed : {avenue + " & " + street, street + " & " + avenue}) {
        SCOPED_TRACE(typed);
        Located r = out.locate(h, typed, "Springfield", "62701");
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.status, 'M');
        EXPECT_NEAR(r.x, node_x(i), 1e-6);
        EXPECT_NEAR(r.y, node_y(j), 1e-6);
        located += r.status == 'M' && std::fabs(r.x - node_x(i)) < 1e-6 && std::fabs(r.y - node_y(j)) < 1e-6;
      }
    }
  }
  EXPECT_EQ(located, 2 * kN * kN);
  LE_free_locator(h);
  std::system(("rm -rf " + dir).c_str());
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
      // The other inputs' parts: the city, ZIP and state of the address's side.
      EXPECT_STREQ(texts[1], s.city.c_str());
      EXPECT_EQ(std::string(texts[2]), std::to_string(s.zip));
      EXPECT_STREQ(texts[3], s.state.c_str());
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

// Rows of a batch: each row's input copied into the bound input buffers; its results and ends collected by row.
struct BatchRow {
  std::string address, city, zip;
};
struct Batch {
  std::vector<BatchRow> rows;
  size_t next = 0;
  char address[101] = {}, city[41] = {}, zip[11] = {}, state[5] = "IL";
  addrfind_test::LocatorColumns* out = nullptr;
  std::vector<std::vector<Located>> results;
  std::vector<int> ends;
};

int batch_input(void* batch, void** row) {
  auto* b = static_cast<Batch*>(batch);
  if (b->next == b->rows.size()) return LE_FINISHED;
  const BatchRow& r = b->rows[b->next];
  std::snprintf(b->address, sizeof b->address, "%s", r.address.c_str());
  std::snprintf(b->city, sizeof b->city, "%s", r.city.c_str());
  std::snprintf(b->zip, sizeof b->zip, "%s", r.zip.c_str());
  *row = &b->rows[b->next++];
  return 0;
}

int batch_output(void* batch, void* row, int result) {
  auto* b = static_cast<Batch*>(batch);
  size_t i = static_cast<size_t>(static_cast<BatchRow*>(row) - b->rows.data());
  if (result == 0) b->results[i].push_back(b->out->read());
  if (result == LE_FINISHED) ++b->ends[i];
  return 0;
}

// A batch of rows gives each row the result it has when located alone, in row order, each row ended once; rows
// that match nothing (no such street, nothing to search by, an empty address) do not stop the rows after them.
TEST_F(EdgeGeocode, BatchLocateGivesEachRowItsSingleResult) {
  const TownSegment& a = town.segments[3];
  const TownSegment& b = town.segments[140];
  const TownSegment& c = town.segments[town.segments.size() - 2];  // a road of a prefix type
  auto row = [](const TownSegment& s, int n) {
    return BatchRow{std::to_string(n) + " " + Town::street_text(s), s.city, std::to_string(s.zip)};
  };
  Batch batch;
  batch.rows = {row(a, a.left_low + 10),
                {"12 Nowhere Ln", "Springfield", "62701"},
                row(b, b.right_low + 20),
                {"431 N Main Ave", "", ""},
                {"", "Springfield", "62701"},
                {"431 N Mian Ave", "Springfield", "62701"},
                {"2ND ST & N MAIN AVE", "SPRINGFIELD", "62701"},
                row(c, c.left_low + 30)};
  batch.out = &out;
  batch.results.resize(batch.rows.size());
  batch.ends.assign(batch.rows.size(), 0);
  std::vector<LE_INPUT_DESC> defs;
  for (const TZ_COLUMN_DEF& d : out.columns) defs.push_back({d.tze_type, d.size});
  LE_INPUT_DESC in[4] = {{5, 100}, {5, 40}, {5, 10}, {5, 4}};
  void* values[4] = {batch.address, batch.city, batch.zip, batch.state};
  ASSERT_EQ(LE_batch_locate(inst, h, &batch, 4, in, values, batch_input, static_cast<int>(defs.size()), defs.data(),
                            out.outputs.data(), out.indicators.data(), batch_output),
            0)
      << dump_errors();
  EXPECT_EQ(batch.next, batch.rows.size());
  for (size_t i = 0; i < batch.rows.size(); ++i) {
    const BatchRow& r = batch.rows[i];
    SCOPED_TRACE(r.address + ", " + r.city + " " + r.zip);
    EXPECT_EQ(batch.ends[i], 1);
    Located alone = locate(r.address, r.city, r.zip);
    ASSERT_EQ(batch.results[i].size(), 1u);
    Located got = batch.results[i][0];
    got.rc = alone.rc;  // a batch row carries no locate code of its own
    EXPECT_EQ(got, alone);
  }
  // The rows drawn from the town matched, the others as they match alone.
  EXPECT_EQ(batch.results[0][0].ref_id, a.fid);
  EXPECT_EQ(batch.results[2][0].ref_id, b.fid);
  EXPECT_EQ(batch.results[7][0].ref_id, c.fid);
  EXPECT_EQ(batch.results[7][0].score, addrfind_test::full_score(c));
  EXPECT_EQ(batch.results[1][0].status, 'U');
  EXPECT_EQ(batch.results[3][0].status, 'U');
  EXPECT_EQ(batch.results[4][0].status, 'U');
  EXPECT_EQ(batch.results[6][0].status, 'M');
}

}  // namespace
