// table_locator_e2e_test.cpp: the test town as a versioned street layer read through the listener, a session and
// the client: addresses, typed variants and intersections located through the table candidate generator give the
// same candidates (status, score, reference id, side, position, matched address) as through the street-network
// generator over the same town, also for junctions typed with a misspelt street; reverse locating finds the street again; edits made in a version change what a
// locate at that version finds, and nothing at the default version.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "af_test_support.h"
#include "locator/match_keys.h"
#include "locator/proximity.h"
#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_packages.h"
#include "server/plugin_api.h"
#include "test_query_session.h"
#include "test_town.h"
#include "town_layer.h"
#include "town_variant_scores.h"
#include "features/multiversion.h"
#include "tze/tze_client_states.h"

using addrfind_test::make_props;
using addrfind_test::Props;
using addrfind_test::TempDir;
using addrfind_test::Town;
using addrfind_test::TownAddress;
using addrfind_test::TownSegment;
using addrfind_test::TownStreet;

namespace {

using town_layer::kOffset;

using Pairs = std::vector<std::pair<std::string, std::string>>;

using addrfind_test::edge_props;

// The table locator over the street layer "town" (town_locators.h), its address rows kept to street names near the
// typed one.
Pairs table_props() { return addrfind_test::table_props("town", true); }

// The same locator reading the ZIP from a derived index table "town_keys" (row ids, ZIPs indexed), joined to the
// segments.
Pairs derived_table_props() {
  char factory[64];
  CO_convert_guid_to_string(factory, &CLSID_ZOLKLocatorFactory);
  Pairs p = table_props();
  for (auto& kv : p)
    if (kv.first == "RD.Addr.Where") kv.second = "$Keys.Zip = '%ZP%' AND $Keys.ID = $Streets.ID";
    else if (kv.first == "RD.Addr.FallbackWhere") kv.second = "CT, $Streets.City = '%CT%' AND $Keys.ID = $Streets.ID";
  p.insert(p.end(), {{"Locator.FactoryLibrary", "addrfind"},
                     {"Locator.FactoryCLSID", factory},
                     {"RD.IdxTable", "Keys,\"ZIP keys\""},
                     {"RD.Keys.IdxColumn", "ID,\"row\",n,$Streets.ID"},
                     {"RD.Keys.IdxColumn", "Zip,\"ZIP\",y,$Streets.Zip"},
                     {"RD.VAL.Keys", "town_keys"},
                     {"RD.VAL.Keys.ID", "segment"},
                     {"RD.VAL.Keys.Zip", "zip"}});
  return p;
}

// The same locator over a locator index of one part in the storage table "townloc_lox": ZIP, city and street name
// are its levels, the other columns its tail; every query reads it.
Pairs index_props() {
  char factory[64];
  CO_convert_guid_to_string(factory, &CLSID_ZOLKLocatorFactory);
  Pairs p = table_props();
  p.insert(p.end(), {{"Locator.FactoryLibrary", "addrfind"},
                     {"Locator.FactoryCLSID", factory},
                     {"SafeLocatorName", "townloc"},
                     {"RD.LocatorIndex", "Town"},
                     {"RD.Town.SortBy", "$Streets.Zip"},
                     {"RD.Town.SortBy", "$Streets.City"},
                     {"RD.Town.SortBy", "$Streets.Name"},
                     {"RD.Town.Tail", "$Streets.ID, $Streets.FromLeft, $Streets.ToLeft, $Streets.FromRight, "},
                     {"RD.Town.Tail", "$Streets.ToRight, $Streets.PreDir, $Streets.PreType, $Streets.Type, "},
                     {"RD.Town.Tail", "$Streets.SufDir, $Streets.State, $Streets.Shape"},
                     {"RD.Addr.Lox", "Town"},
                     {"RD.Left.Lox", "Town"},
                     {"RD.Right.Lox", "Town"}});
  return p;
}

using town_layer::Located;
using town_layer::Locator;
using town_layer::show;

class TableLocator : public town_layer::TownLayerTest {
 protected:
  void compare_with_edge(Locator& table);
};

// Typed addresses, variants, misses and intersections through `table` and the street-network generator.
void TableLocator::compare_with_edge(Locator& table) {
  Locator edge(le, edge_props(ref_file));
  ASSERT_EQ(edge.rc, 0) << errors();
  struct Case {
    std::string address, city, zip;
    int i = -1, j = -1;  // an intersection: the junction of north-south street i and east-west street j
  };
  std::vector<Case> cases;
  // Two numbers of every fifth segment (each side, away from the junctions).
  for (size_t i = 0; i < town.segments.size(); i += 5) {
    const TownSegment& s = town.segments[i];
    const std::string zip = std::to_string(s.zip);
    cases.push_back({std::to_string(s.left_low + 30) + " " + Town::street_text(s), s.city, zip});
    if (s.right_high != 0) cases.push_back({std::to_string(s.right_low + 46) + " " + Town::street_text(s), s.city, zip});
  }
  const std::vector<Case> variants = {
      {"431 north main avenue", "springfield", "62701"},
      {"431 N. MAIN AV.", "SPRINGFIELD", "62701"},
      {"431 N Main Ave", "Springfield", ""},  // by city
      {"431 N Mian Ave", "Springfield", "62701"},
      {"357 Oak Boulevard Southwest", "Springfield", "62701"},
      {"357 Oak Blvd SW", "", "62701"},
      {"555 Fifth Street", "Springfield", "62701"},
      {"556 5TH ST", "SPRINGFIELD", "62701"},
      {"1150 Maple Dr", "Springfield", "62703"},  // wrong parity where one side has no range
      {"12 Nowhere Ln", "Springfield", "62701"},  // no such street
      {"431 N Main Ave", "", ""},                 // nothing to search by
      // Intersections, joined at the node both streets share.
      {"N MAIN AVE & 5TH ST", "SPRINGFIELD", "62701", 0, 4},
      {"CEDAR RD and 3RD ST", "SPRINGFIELD", "62701", 3, 2},
      {"WALNUT LN at 8TH ST", "SPRINGFIELD", "62703", 5, 7},
      {"N ADAMS AVE AND 11TH ST", "CHATHAM", "62704", 9, 10},
      {"OAK BLVD SW & 1ST ST", "SPRINGFIELD", "62701", 1, 0},
      {"Maple Dr & Nowhere Ln", "SPRINGFIELD", "62701"},
  };
  cases.insert(cases.end(), variants.begin(), variants.end());
  int matched = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + ", " + c.city + " " + c.zip);
    Located want = edge.locate(c.address, c.city, c.zip);
    Located got = table.locate(c.address, c.city, c.zip);
    expect_same_result(got, want);
    EXPECT_EQ(got.rc, want.rc);
    if (want.status != 'M') continue;
    ++matched;
    if (c.i < 0) {
      EXPECT_EQ(got.ref_id, want.ref_id);
      continue;
    }
    // A junction carries the reference id of a segment of its second street that ends there (the street-network
    // generator answers one of the first street's).
    bool at_node = false;
    const auto& ew = town.streets[static_cast<size_t>(c.j)];
    const double nx = Town::kOriginX + c.i * Town::kBlock, ny = Town::kOriginY + c.j * Town::kBlock;
    for (const TownSegment& s : town.segments)
      if (s.fid == got.ref_id && s.sn == ew.sn &&
          ((std::fabs(s.x0 - nx) < 1e-9 && std::fabs(s.y0 - ny) < 1e-9) ||
           (std::fabs(s.x1 - nx) < 1e-9 && std::fabs(s.y1 - ny) < 1e-9)))
        at_node = true;
    EXPECT_TRUE(at_node) << "reference id " << got.ref_id;
  }
  // The comparison is not of two empty answers: nearly every case matched. The misses: no such street (twice),
  // nothing to search by, and N ADAMS AVE AND 11TH ST (Adams is a road with a suffix direction: below the minimum).
  EXPECT_GE(matched, static_cast<int>(cases.size()) - 4);
}

TEST_F(TableLocator, LocatesAsTheStreetNetworkGenerator) {
  Locator table(le, table_props());
  ASSERT_EQ(table.rc, 0) << errors();
  compare_with_edge(table);
}

TEST_F(TableLocator, LocatesThroughDerivedIndexTablesAsTheStreetNetworkGenerator) {
  Props p;
  make_props(le, derived_table_props(), &p);
  ASSERT_EQ(LE_define_locator(le, p.count, p.list, "townloc"), 0) << errors();
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM " + schema + ".town_keys"),
            std::vector<std::string>{std::to_string(town.segments.size())});
  Locator table(le, derived_table_props());
  ASSERT_EQ(table.rc, 0) << errors();
  compare_with_edge(table);
}

TEST_F(TableLocator, LocatesThroughALocatorIndexAsTheStreetNetworkGenerator) {
  Props p;
  make_props(le, index_props(), &p);
  ASSERT_EQ(LE_define_locator(le, p.count, p.list, "townloc"), 0) << errors();
  Locator table(le, index_props());
  ASSERT_EQ(table.rc, 0) << errors();
  compare_with_edge(table);
}

// The town with one more border: block 3 of N Main Ave (301..399) lies in Chatham while its block 2 stays in
// Springfield, both in ZIP 62701. Blocks 6 and 7 of N Main Ave already lie in ZIPs 62701 and 62703.
class BorderTown : public TableLocator {
 protected:
  BorderTown() {
    for (TownSegment& s : town.segments)
      if (s.sn == "MAIN" && s.left_low == 301) s.city = "CHATHAM";
  }
};

// The town with streets added at two of its junctions: a short street that ends where 5th St crosses Elm St (three
// streets meet there), and two more where 8th St crosses Jefferson Ave, one of which runs on through it (four).
class CrossingTown : public TableLocator {
 protected:
  CrossingTown() {
    const double X = Town::kOriginX, Y = Town::kOriginY, B = Town::kBlock;
    struct Added {
      const char *sn, *st;
      double x0, y0, x1, y1;  // in blocks from the origin
    } added[] = {{"PINE", "CT", 4, 4, 4.5, 4.4},
                 {"BIRCH", "WAY", 7, 7, 7.5, 7.4},
                 {"ASH", "PL", 6.5, 6.6, 7, 7},
                 {"ASH", "PL", 7, 7, 7.4, 6.5}};
    int fid = 5000;
    for (const Added& a : added) {
      TownSegment s = Town::block(++fid, 0, "", "", a.sn, a.st, "");
      s.zip = Town::zip_of(4, 4);
      s.city = Town::city_of(4);
      s.x0 = X + a.x0 * B, s.y0 = Y + a.y0 * B, s.x1 = X + a.x1 * B, s.y1 = Y + a.y1 * B;
      town.segments.push_back(s);
    }
  }
};

// Issue 65: where the first street's segments carry another ZIP or city on either side of a junction, the junction
// is one junction of one pair of streets for both kinds of locator: a match at its node, not a tie of two
// candidates without a position, and the city the address gives where one side holds it.
TEST_F(BorderTown, JunctionsOnZipAndCityBordersMatchAtTheirNode) {
  Locator edge(le, edge_props(ref_file));
  Locator table(le, table_props());
  ASSERT_EQ(edge.rc, 0) << errors();
  ASSERT_EQ(table.rc, 0) << errors();
  struct Case {
    const char *address, *city, *zip;
    int j;             // the node: N Main Ave (north-south street 0) meets east-west street j
    const char* name;  // the city the matched address names
  } cases[] = {
      {"N MAIN AVE & 7TH ST", "SPRINGFIELD", "", 6, "SPRINGFIELD"},  // a ZIP border, found by city
      {"N MAIN AVE & 3RD ST", "", "62701", 2, nullptr},              // a city border, found by ZIP
      {"N MAIN AVE & 3RD ST", "CHATHAM", "62701", 2, "CHATHAM"},
      {"N MAIN AVE & 3RD ST", "SPRINGFIELD", "62701", 2, "SPRINGFIELD"},
  };
  for (const Case& c : cases) {
    for (auto& [kind, locator] : {std::pair<const char*, Locator*>{"street file", &edge}, {"table", &table}}) {
      SCOPED_TRACE(std::string(kind) + ": " + c.address + ", " + c.city + " " + c.zip);
      const Located got = locator->locate(c.address, c.city, c.zip);
      EXPECT_EQ(got.status, 'M') << show(got) << " | " << errors();
      EXPECT_NEAR(got.x, Town::kOriginX, 1e-7);
      EXPECT_NEAR(got.y, Town::kOriginY + c.j * Town::kBlock, 1e-7);
      if (c.name != nullptr) {
        EXPECT_NE(got.match_addr.find(c.name), std::string::npos) << got.match_addr;
      }
    }
  }
}

// A junction typed with one street's name misspelt is found by both kinds of locator at the streets' node, with the
// score the intersection rules give: the near name's weight in place of the name's agreement (the parts neither
// street has are left out).
TEST_F(TableLocator, AMisspeltJunctionIsFoundAtItsNodeByBothKinds) {
  using namespace addrfind_test;
  Locator edge(le, edge_props(ref_file));
  Locator table(le, table_props());
  ASSERT_EQ(edge.rc, 0) << errors();
  ASSERT_EQ(table.rc, 0) << errors();
  struct Case {
    const char *address, *zip;
    int i, j;                    // north-south street i meets east-west street j
    const char *typed, *named;  // the misspelt name and the street's
  } cases[] = {
      {"N MIAN AVE & 5TH ST", "62701", 0, 4, "MIAN", "MAIN"},     // the first street
      {"5TH ST & N MIAN AVE", "62701", 0, 4, "MIAN", "MAIN"},     // the second
      {"WALNTU LN SW at 8TH ST", "62703", 5, 7, "WALNTU", "WALNUT"},
      {"N CEDAR RD and 3RD ST", "62701", 3, 2, "CEDAR", "CEDAR"},  // spelt right: the full score
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const TownStreet& ns = town.streets[Town::kStreets + c.i];
    const TownStreet& ew = town.streets[c.j];
    ASSERT_EQ(ns.sn, c.named);
    int left_out = 0;
    for (const TownStreet* st : {&ns, &ew})
      left_out += kPreTypeAgree + (st->pd.empty() ? kDirAgree : 0) + (st->st.empty() ? kTypeAgree : 0) +
                  (st->sd.empty() ? kDirAgree : 0);
    const int similarity = PROX_Compare(c.typed, c.named);
    ASSERT_GE(similarity, PROX_SetMaxCompareWeight(60));  // near enough for the locators' sensitivity
    const int score = junction_score(kNameAgree - near_name_weight(similarity), left_out);
    for (auto& [kind, locator] : {std::pair<const char*, Locator*>{"street file", &edge}, {"table", &table}}) {
      SCOPED_TRACE(kind);
      const Located got = locator->locate(c.address, "SPRINGFIELD", c.zip);
      EXPECT_EQ(got.status, 'M') << show(got) << " | " << errors();
      EXPECT_EQ(got.score, score);
      EXPECT_NEAR(got.x, Town::kOriginX + c.i * Town::kBlock, 1e-7);
      EXPECT_NEAR(got.y, Town::kOriginY + c.j * Town::kBlock, 1e-7);
    }
  }
}

TEST_F(TableLocator, ReverseLocateFindsTheStreet) {
  Locator table(le, table_props());
  ASSERT_EQ(table.rc, 0) << errors();
  for (const char* name : {"MAIN", "5TH", "OAK"}) {
    const TownSegment* s = nullptr;
    for (const TownSegment& t : town.segments)
      if (t.sn == name && t.left_low == 401) s = &t;
    ASSERT_NE(s, nullptr);
    TownAddress a = addrfind_test::town_address(*s, 431, kOffset);
    auto [text, point] = table.reverse(a.x, a.y, 0);
    SCOPED_TRACE(std::string(name) + " | " + errors());
    EXPECT_EQ(text, "431 " + Town::street_text(*s));
    EXPECT_NEAR(point.x, a.x, 1e-6);
    EXPECT_NEAR(point.y, a.y, 1e-6);
  }
  // A junction: both streets, at the node.
  auto [text, point] = table.reverse(Town::kOriginX + 2 * Town::kBlock + 0.00001,
                                     Town::kOriginY + 3 * Town::kBlock + 0.00001, 1);
  SCOPED_TRACE(errors());
  EXPECT_NE(text.find(" & "), std::string::npos) << text;
  EXPECT_NE(text.find("MAPLE DR"), std::string::npos) << text;
  EXPECT_NE(text.find("4TH ST"), std::string::npos) << text;
  EXPECT_NEAR(point.x, Town::kOriginX + 2 * Town::kBlock, 1e-7);
  EXPECT_NEAR(point.y, Town::kOriginY + 3 * Town::kBlock, 1e-7);
}

// Reference data that is not there: the locator is refused with the table or the column named.
TEST_F(TableLocator, MissingTablesAndColumnsAreRefused) {
  struct Case {
    const char* key;
    const char* value;
    int code;
    const char* info;
  } cases[] = {
      {"RD.VAL.Streets", "nosuch", LE_INVALID_REFERENCE_DATA_TABLE, "nosuch"},
      {"RD.VAL.Streets.Name", "nosuchcol", LE_INVALID_REFERENCE_DATA_COLUMN, "town.nosuchcol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Pairs p = table_props();
    for (auto& kv : p)
      if (kv.first == c.key) kv.second = c.value;
    LE_instance_clean_errors(le);
    Locator table(le, p);
    EXPECT_NE(table.rc, 0);
    bool found = false;
    for (int i = 0; i < le->error_count; ++i)
      found = found || (le->errors[i].code == c.code && std::string(le->errors[i].text) == c.info);
    EXPECT_TRUE(found) << errors();
  }
}

// Grants of a table locator without locator index reach its reference and derived tables; a user the database does
// not know fails with the table named.
TEST_F(TableLocator, GrantsReachTheReferenceTables) {
  Props p;
  make_props(le, derived_table_props(), &p);
  ASSERT_EQ(LE_define_locator(le, p.count, p.list, "townloc"), 0) << errors();
  pelmar::testing::admin_exec(
      "DO $$ BEGIN CREATE ROLE town_reader NOLOGIN; EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; "
      "END $$");
  ASSERT_EQ(LE_locator_grant_or_revoke_permissions(le, p.count, p.list, 1, "town_reader"), 0) << errors();
  auto can_read = [&](const char* table) {
    return inst.db.query("SELECT has_table_privilege('town_reader', '" + schema + "." + table + "', 'SELECT')");
  };
  EXPECT_EQ(can_read("town"), std::vector<std::string>{"1"});
  EXPECT_EQ(can_read("town_keys"), std::vector<std::string>{"1"});
  ASSERT_EQ(LE_locator_grant_or_revoke_permissions(le, p.count, p.list, 0, "town_reader"), 0) << errors();
  EXPECT_EQ(can_read("town"), std::vector<std::string>{"0"});
  LE_instance_clean_errors(le);
  EXPECT_EQ(LE_locator_grant_or_revoke_permissions(le, p.count, p.list, 1, "no_such_reader"),
            LE_TABLE_GRANT_SELECT_FAILED);
  bool named = false;
  for (int i = 0; i < le->error_count; ++i)
    named = named || (le->errors[i].code == LE_TABLE_GRANT_SELECT_FAILED &&
                      std::string(le->errors[i].text).find("town") != std::string::npos);
  EXPECT_TRUE(named) << errors();
}

// A segment deleted and a street renamed in a version: a locate at that version finds what the version holds,
// one at the default version what the base holds.
TEST_F(TableLocator, EditsInAVersionChangeOnlyThatVersionsLocates) {
  const TownSegment* main = segment("MAIN", 401);
  const TownSegment* fifth = segment("5TH", 501);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(fifth, nullptr);
  const int64_t state = edit_in_new_state([&](TZ_STREAM* s) {
    int32_t id = main->fid;
    EXPECT_EQ(TZ_stream_delete_by_ids(s, "town", 1, &id), 0) << stream_error();
    const char* columns[] = {"name"};
    const std::string where = "objectid = " + std::to_string(fifth->fid);
    ASSERT_EQ(TZ_stream_update_table(s, "town", 1, columns, where.c_str()), 0) << stream_error();
    ASSERT_EQ(TZ_stream_set_value(s, 1, u"PINE"), 0);
    EXPECT_EQ(TZ_stream_execute_update(s), 0) << stream_error();
  });
  struct Case {
    const char* address;
    int64_t state;
    int32_t ref_id;
    bool found;  // located there with the score of a whole address, else not located there at all
  } cases[] = {
      {"431 N Main Ave", 0, main->fid, true},
      {"431 N Main Ave", state, main->fid, false},
      {"555 5th St", 0, fifth->fid, true},
      {"555 Pine St", 0, fifth->fid, false},
      {"555 Pine St", state, fifth->fid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " at state " + std::to_string(c.state));
    info.state_id = c.state;
    Locator table(le, table_props());
    ASSERT_EQ(table.rc, 0) << errors();
    Located r = table.locate(c.address, "Springfield", "62701");
    if (c.found) {
      EXPECT_EQ(r.rc, 0) << errors();
      EXPECT_EQ(r.status, 'M');
      EXPECT_EQ(r.score, addrfind_test::full_score(c.ref_id == main->fid ? *main : *fifth));
      EXPECT_EQ(r.ref_id, c.ref_id);
    } else {
      EXPECT_NE(r.ref_id, c.ref_id) << show(r);
    }
  }
  // A locator kept by the engine and reused for a call at another state reads that call's state.
  for (int64_t s : {state, static_cast<int64_t>(0), state}) {
    info.state_id = s;
    Props p;
    make_props(le, table_props(), &p);
    LE_LOCATOR_HANDLE* h = nullptr;
    ASSERT_EQ(LE_return_locator(le, p.count, p.list, &h), 0) << errors();
    std::string a = "555 Pine St", c = "Springfield", z = "62701", st = "IL";
    LE_INPUT_DESC d[4] = {{5, 100}, {5, 40}, {5, 10}, {5, 4}};
    void* v[4] = {a.data(), c.data(), z.data(), st.data()};
    const int rc = LE_locate(h, 4, d, v);
    EXPECT_EQ(rc, s == state ? 0 : LE_NO_MATCH) << "state " << s << " | " << errors();
  }
  // The other segments read alike in both.
  for (int64_t s : {static_cast<int64_t>(0), state}) {
    info.state_id = s;
    Locator table(le, table_props());
    ASSERT_EQ(table.rc, 0) << errors();
    const TownSegment* oak = segment("OAK", 301);
    ASSERT_NE(oak, nullptr);
    Located r = table.locate("357 Oak Blvd SW", "Springfield", "62701");
    EXPECT_EQ(r.ref_id, oak->fid) << "state " << s;
    EXPECT_EQ(r.score, addrfind_test::full_score(*oak)) << "state " << s;
  }
}

}  // namespace

// Issue 65: reverse locates of both locators name only what is there. A point far from every street gives no row
// (not a blank address at no place); a point on a junction gives streets that reach it (the street file the first
// found, the table locator every segment at the smallest distance); a point near junctions gives each junction once, as the two streets that meet at its node: never streets of two nodes
// equally near, never one street where two meet, never the same pair twice.
TEST_F(TableLocator, ReverseLocatesOfBothLocatorsNameOnlyWhatIsThere) {
  Locator edge(le, edge_props(ref_file));
  Locator table(le, table_props());
  ASSERT_EQ(edge.rc, 0) << errors();
  ASSERT_EQ(table.rc, 0) << errors();
  const double X = Town::kOriginX, Y = Town::kOriginY, B = Town::kBlock;
  // The streets with a segment that ends at a point.
  auto streets_at = [&](LE_POINT p) {
    std::set<std::string> names;
    for (const TownSegment& s : town.segments)
      if ((std::fabs(s.x0 - p.x) < 1e-7 && std::fabs(s.y0 - p.y) < 1e-7) ||
          (std::fabs(s.x1 - p.x) < 1e-7 && std::fabs(s.y1 - p.y) < 1e-7))
        names.insert(Town::street_text(s));
    return names;
  };
  auto segments_at = [&](LE_POINT p) {
    int n = 0;
    for (const TownSegment& s : town.segments)
      if ((std::fabs(s.x0 - p.x) < 1e-7 && std::fabs(s.y0 - p.y) < 1e-7) ||
          (std::fabs(s.x1 - p.x) < 1e-7 && std::fabs(s.y1 - p.y) < 1e-7))
        ++n;
    return n;
  };
  struct Case {
    double x, y;
    int intersection;
    int rows;  // the rows both answer (-1: checked by what lies at their points; -2: a point on a junction)
  };
  std::vector<Case> cases = {
      {0, 0, 0, 0},                               // far from every street
      {179.9, 89.9, 0, 0},
      {0, 0, 1, 0},
      {X + 2 * B, Y + 3 * B, 0, -2},              // on the junction of Maple Dr and 4th St
      {X + 2 * B + 0.00001, Y + 3 * B + 0.00001, 1, 1},  // by it: the one junction
      {X - 0.0005, Y + 3 * B, 1, 1},              // by the west end of 4th St, where N Main Ave crosses it
      {X + 11 * B + 0.0001, Y + 11 * B + 0.0001, 1, 1},  // by the corner where 12th St and Monroe Ln end
  };
  // Points as near to two or four junctions as to one another.
  for (int i : {1, 4, 7})
    for (int j : {2, 5, 8}) {
      cases.push_back({X + (i + 0.5) * B, Y + j * B + 0.0001, 1, -1});
      cases.push_back({X + (i + 0.5) * B, Y + (j + 0.5) * B, 1, -1});
      cases.push_back({X + i * B + 0.0001, Y + (j + 0.5) * B, 1, -1});
    }
  for (const Case& c : cases) {
    for (auto& [kind, locator] : {std::pair<const char*, Locator*>{"street file", &edge}, {"table", &table}}) {
      int rc = -99;
      const std::vector<Locator::Reversed> rows = locator->reverse_all(c.x, c.y, c.intersection, &rc);
      std::string shown;
      for (const auto& r : rows) shown += " [" + r.text + "]";
      SCOPED_TRACE(std::string(kind) + ": (" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")" +
                   (c.intersection ? " junctions:" : ":") + shown + " | " + errors());
      EXPECT_EQ(rc, 0);
      if (c.rows == -2) {
        // The street file answers the first street found; the table locator every segment at the smallest distance,
        // here each one that ends at the junction.
        EXPECT_EQ(static_cast<int>(rows.size()), locator == &edge ? 1 : segments_at(LE_POINT{c.x, c.y}));
      } else if (c.rows >= 0) {
        EXPECT_EQ(static_cast<int>(rows.size()), c.rows);
      } else {
        EXPECT_FALSE(rows.empty());
      }
      std::set<std::string> pairs;
      for (const auto& r : rows) {
        if (!c.intersection) {
          // A street of the junction the point lies on (its result point is the street's, moved off the node).
          const size_t digits = r.text.find_first_not_of("0123456789");
          const std::string street = digits > 0 && digits < r.text.size() && r.text[digits] == ' '
                                         ? r.text.substr(digits + 1)
                                         : r.text;  // a house number only where one stands before the street
          EXPECT_EQ(streets_at(LE_POINT{c.x, c.y}).count(street), 1u) << r.text;
          continue;
        }
        const std::set<std::string> there = streets_at(r.point);
        const size_t at = r.text.find(" & ");
        ASSERT_NE(at, std::string::npos) << r.text << ": one street where " << there.size() << " meet";
        const std::string a = r.text.substr(0, at), b = r.text.substr(at + 3);
        EXPECT_NE(a, b);
        EXPECT_EQ(there.count(a), 1u) << a << " does not reach " << r.text;
        EXPECT_EQ(there.count(b), 1u) << b << " does not reach " << r.text;
        EXPECT_TRUE(pairs.insert(std::min(a, b) + "|" + std::max(a, b)).second) << r.text << " twice";
      }
    }
  }
}

// Issue 65: a letter written with an accent is one letter: through both locators it costs what any one-letter
// misspelling of the same place costs, in the street name as in the city.
TEST_F(TableLocator, AnAccentedLetterCostsAsAnyOneLetterMisspelling) {
  Locator edge(le, edge_props(ref_file));
  Locator table(le, table_props());
  ASSERT_EQ(edge.rc, 0) << errors();
  ASSERT_EQ(table.rc, 0) << errors();
  struct Case {
    const char *accented, *plain;  // the same address, the letter accented and another letter in its place
    const char *city, *plain_city, *zip;
  } cases[] = {
      {"431 N M\u00E1in Ave", "431 N Mbin Ave", "Springfield", "Springfield", ""},      // Máin, found by city
      {"431 N M\u00C4IN AVE", "431 N MBIN AVE", "", "", "62701"},                       // MÄIN, by ZIP
      {"357 Oak Blvd SW", "357 Oak Blvd SW", "Spr\u00EFngfield", "Sprxngfield", "62701"},  // Sprïngfield
      {"555 Fifth Street", "555 Fifth Street", "SPRINGFI\u00C9LD", "SPRINGFIXLD", "62701"},  // SPRINGFIÉLD
  };
  for (const Case& c : cases) {
    for (auto& [kind, locator] : {std::pair<const char*, Locator*>{"street file", &edge}, {"table", &table}}) {
      SCOPED_TRACE(std::string(kind) + ": " + c.accented + ", " + c.city + " " + c.zip);
      const Located plain = locator->locate(c.plain, c.plain_city, c.zip);
      const Located got = locator->locate(c.accented, c.city, c.zip);
      ASSERT_EQ(plain.status, 'M') << show(plain);
      EXPECT_EQ(got.status, 'M') << show(got) << " | " << errors();
      EXPECT_EQ(got.score, plain.score) << show(got);
      EXPECT_EQ(got.ref_id, plain.ref_id);
    }
  }
}

// Issue 65: a junction is two streets: one street named twice meets itself at every node between its segments, and
// neither locator matches it (unmatched, not a tie of those nodes); the junction of two streets still matches.
TEST_F(TableLocator, AStreetNamedTwiceIsNoJunction) {
  Locator edge(le, edge_props(ref_file));
  Locator table(le, table_props());
  ASSERT_EQ(edge.rc, 0) << errors();
  ASSERT_EQ(table.rc, 0) << errors();
  struct Case {
    const char *address, *city, *zip;
    char status;
  } cases[] = {
      {"N MAIN AVE & N MAIN AVE", "SPRINGFIELD", "62701", 'U'},
      {"5th St and 5TH ST", "SPRINGFIELD", "", 'U'},
      {"Oak Blvd SW & Oak Blvd SW", "", "62701", 'U'},
      {"N MAIN AVE & 5TH ST", "SPRINGFIELD", "62701", 'M'},
  };
  for (const Case& c : cases) {
    for (auto& [kind, locator] : {std::pair<const char*, Locator*>{"street file", &edge}, {"table", &table}}) {
      SCOPED_TRACE(std::string(kind) + ": " + c.address + ", " + c.city + " " + c.zip);
      const Located got = locator->locate(c.address, c.city, c.zip);
      EXPECT_EQ(got.status, c.status) << show(got) << " | " << errors();
    }
  }
}

// Issue 65: a reverse junction locate by a node where three or four streets meet answers every pair of them once,
// through both kinds of locator (not two streets and the third left out because its pair took the segments).
TEST_F(CrossingTown, ReverseLocatesNameEveryPairOfStreetsAtANode) {
  Locator edge(le, edge_props(ref_file));
  Locator table(le, table_props());
  ASSERT_EQ(edge.rc, 0) << errors();
  ASSERT_EQ(table.rc, 0) << errors();
  const double X = Town::kOriginX, Y = Town::kOriginY, B = Town::kBlock;
  struct Case {
    int i, j;     // the node: north-south street i meets east-west street j
    int streets;  // the streets that meet there
  } cases[] = {{4, 4, 3}, {7, 7, 4}, {2, 3, 2}};
  for (const Case& c : cases) {
    const double nx = X + c.i * B, ny = Y + c.j * B;
    std::set<std::string> names;
    for (const TownSegment& s : town.segments)
      if ((std::fabs(s.x0 - nx) < 1e-9 && std::fabs(s.y0 - ny) < 1e-9) ||
          (std::fabs(s.x1 - nx) < 1e-9 && std::fabs(s.y1 - ny) < 1e-9))
        names.insert(Town::street_text(s));
    ASSERT_EQ(static_cast<int>(names.size()), c.streets);
    std::set<std::string> want;
    for (const std::string& a : names)
      for (const std::string& b : names)
        if (a < b) want.insert(a + "|" + b);
    for (auto& [kind, locator] : {std::pair<const char*, Locator*>{"street file", &edge}, {"table", &table}}) {
      int rc = -99;
      const std::vector<Locator::Reversed> rows = locator->reverse_all(nx + 0.00001, ny + 0.00001, 1, &rc);
      std::string shown;
      for (const auto& r : rows) shown += " [" + r.text + "]";
      SCOPED_TRACE(std::string(kind) + " at junction (" + std::to_string(c.i) + ", " + std::to_string(c.j) + "):" +
                   shown + " | " + errors());
      EXPECT_EQ(rc, 0);
      std::set<std::string> got;
      for (const auto& r : rows) {
        const size_t at = r.text.find(" & ");
        ASSERT_NE(at, std::string::npos) << r.text;
        const std::string a = r.text.substr(0, at), b = r.text.substr(at + 3);
        EXPECT_TRUE(got.insert(std::min(a, b) + "|" + std::max(a, b)).second) << r.text << " twice";
        EXPECT_NEAR(r.point.x, nx, 1e-7);
        EXPECT_NEAR(r.point.y, ny, 1e-7);
      }
      EXPECT_EQ(got, want);
    }
  }
}

// Issue 65: an input holding bytes that are not UTF-8 is refused naming the input, through both kinds of locator
// (unmatched, the conversion's code on the error stack), rather than located with those bytes or the rest dropped;
// the same address written whole matches.
TEST_F(TableLocator, AnInputThatIsNotUtf8IsRefusedNamingIt) {
  Locator edge(le, edge_props(ref_file));
  Locator table(le, table_props());
  ASSERT_EQ(edge.rc, 0) << errors();
  ASSERT_EQ(table.rc, 0) << errors();
  struct Case {
    const char *address, *city, *zip;
    const char* input;  // the input named, or null: the address is matched
  } cases[] = {
      {"431 N Main Ave\xff", "Springfield", "62701", "Address (not UTF-8)"},
      {"431 N Main Ave", "Spring\xc3" "field", "62701", "City (not UTF-8)"},  // a character cut short
      {"431 N Main Ave", "Springfield", "627\x80" "01", "ZIP (not UTF-8)"},    // a continuation byte alone
      {"N MAIN AVE & 5TH ST\xed\xa0\x80", "SPRINGFIELD", "62701", "Address (not UTF-8)"},  // a surrogate's bytes
      {"431 N Main Ave", "Springfield", "62701", nullptr},
  };
  for (const Case& c : cases) {
    for (auto& [kind, locator] : {std::pair<const char*, Locator*>{"street file", &edge}, {"table", &table}}) {
      SCOPED_TRACE(std::string(kind) + ": " + (c.input != nullptr ? c.input : "written whole"));
      LE_instance_clean_errors(le);
      const Located got = locator->locate(c.address, c.city, c.zip);
      if (c.input == nullptr) {
        EXPECT_EQ(got.status, 'M') << show(got) << " | " << errors();
        continue;
      }
      EXPECT_EQ(got.rc, LE_NO_MATCH);
      EXPECT_EQ(got.status, 'U') << show(got);
      bool named = false;
      for (int i = 0; i < le->error_count; ++i)
        named = named || (le->errors[i].code == LE_CANNOT_CONVERT_PROPERTY && std::string(le->errors[i].text) == c.input);
      EXPECT_TRUE(named) << errors();
    }
  }
}
