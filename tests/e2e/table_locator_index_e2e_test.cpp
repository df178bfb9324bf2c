// table_locator_index_e2e_test.cpp: the test town's street layer with a locator index built from it through the
// locator's configuration (into a storage table, as a locator definition builds it): addresses and intersections
// located through the index give the same candidates as the street-network generator, and they are read from the
// index, not from the table; so do they from an index of standardized reference rows. Without a locator index, a
// derived index table built from the layer through the session: define builds it with its column index, a second
// define keeps it, refresh rebuilds it, grants reach it.
#include "build_paths.h"
#include "town_layer.h"
#include "town_variant_scores.h"

#include "tableacg/index_tables.h"
#include "tableacg/locator_index_parts.h"
#include "tableacg/table_acg.h"

namespace {

using namespace town_layer;

Pairs index_props() { return town_layer::index_props("town", "town_loc"); }

class TableLocatorIndex : public TownLayerTest {
 protected:
  // The locator index built as a definition builds it: a configuration made for the build, every part into the
  // newly opened storage, the storage closed, then every part opened once to prove it.
  int build_index(const Pairs& pairs = index_props()) {
    ZOLK_LIB* zolk = nullptr;
    int rc = init_zolk_with_props_and_gcd_path(&zolk, ADDRFIND_GEOCODE_DIR, nullptr, 0, nullptr);
    Props props;
    make_props(le, pairs, &props);
    TableACGCfg* cfg = nullptr;
    if (rc == 0) rc = TableACGCfg_create(le, zolk, &cfg);
    if (rc == 0) rc = TableACGCfg_init(cfg, nullptr, props.count, props.list, 1);
    if (rc == 0) rc = TableACGCfg_validate_tables(cfg);
    IStorage* storage = nullptr;
    if (rc == 0) rc = TableACGCfg_build_boosters(cfg, "", &storage);
    if (storage != nullptr) {
      const int closed = storage->vtbl->close(storage);
      if (rc == 0) rc = closed;
      storage->vtbl->release(storage);
    }
    if (rc == 0) rc = TableACGCfg_load_boosters(cfg);
    TableACGCfg_delete(cfg);
    if (zolk != nullptr) ZOLK_LibExit(zolk);
    return rc;
  }

  // Every seventh segment's address, typed variants and intersections located through `located` give what the
  // street-network generator gives.
  void expect_locates_as(Locator& edge, Locator& located) {
    struct Case {
      std::string address, city, zip;
      bool intersection = false;
    };
    std::vector<Case> cases;
    for (size_t i = 0; i < town.segments.size(); i += 7) {
      const TownSegment& s = town.segments[i];
      cases.push_back({std::to_string(s.left_low + 30) + " " + Town::street_text(s), s.city, std::to_string(s.zip)});
    }
    const std::vector<Case> variants = {
        {"431 N. MAIN AV.", "SPRINGFIELD", "62701"},
        {"431 N Main Ave", "Springfield", ""},  // by city
        {"357 Oak Blvd SW", "", "62701"},
        {"12 Nowhere Ln", "Springfield", "62701"},
        {"N MAIN AVE & 5TH ST", "SPRINGFIELD", "62701", true},
        {"CEDAR RD and 3RD ST", "SPRINGFIELD", "62701", true},
    };
    cases.insert(cases.end(), variants.begin(), variants.end());
    int matched = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.address + ", " + c.city + " " + c.zip);
      Located want = edge.locate(c.address, c.city, c.zip);
      Located got = located.locate(c.address, c.city, c.zip);
      expect_same_result(got, want);
      if (want.status == 'M') ++matched;
      if (want.status == 'M' && !c.intersection) {
        EXPECT_EQ(got.ref_id, want.ref_id);
      }
    }
    EXPECT_GE(matched, static_cast<int>(cases.size()) - 1);
  }
};

TEST_F(TableLocatorIndex, LocatesAsTheStreetNetworkGeneratorFromTheIndex) {
  ASSERT_EQ(build_index(), 0) << errors();
  Locator edge(le, edge_props(ref_file));
  ASSERT_EQ(edge.rc, 0) << errors();
  Locator indexed(le, index_props());
  ASSERT_EQ(indexed.rc, 0) << errors();
  expect_locates_as(edge, indexed);

  // A segment taken out of the table after the build is still found: the locator reads the index only.
  const TownSegment* main = segment("MAIN", 401);
  ASSERT_NE(main, nullptr);
  inst.db.exec("DELETE FROM " + schema + ".town WHERE objectid = " + std::to_string(main->fid));
  Locator table(le, table_props());
  ASSERT_EQ(table.rc, 0) << errors();
  EXPECT_NE(table.locate("431 N Main Ave", "Springfield", "62701").ref_id, main->fid);
  Located r = indexed.locate("431 N Main Ave", "Springfield", "62701");
  EXPECT_EQ(r.ref_id, main->fid) << show(r);
  EXPECT_EQ(r.score, addrfind_test::full_score(*main));
}

// The locator index built with the reference rows standardized by the matching engine. One segment is stored in
// long forms the shipped rules write short ("NORTH", "AVENUE"): read from a standardized index it locates as the
// street network (which holds the short forms), read from an index of the raw rows it does not.
TEST_F(TableLocatorIndex, StandardizedIndexLocatesAsTheStreetNetworkGenerator) {
  const TownSegment* main = segment("MAIN", 401);
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(main->pd, "N");
  ASSERT_EQ(main->st, "AVE");
  inst.db.exec("ALTER TABLE " + schema + ".town ALTER COLUMN predir TYPE varchar(8)");
  inst.db.exec("UPDATE " + schema + ".town SET predir = 'NORTH', type = 'AVENUE' WHERE objectid = " +
               std::to_string(main->fid));
  Pairs standardized = town_layer::index_props("town", "town_stan");
  standardized.push_back({"StoreStandardizedRefData", "TRUE"});
  ASSERT_EQ(build_index(standardized), 0) << errors();
  Locator edge(le, edge_props(ref_file));
  ASSERT_EQ(edge.rc, 0) << errors();
  Locator indexed(le, standardized);
  ASSERT_EQ(indexed.rc, 0) << errors();
  expect_locates_as(edge, indexed);
  Located r = indexed.locate("431 N Main Ave", "Springfield", "62701");
  EXPECT_EQ(r.ref_id, main->fid) << show(r);
  EXPECT_EQ(r.score, addrfind_test::full_score(*main));

  const Pairs raw = town_layer::index_props("town", "town_raw");
  ASSERT_EQ(build_index(raw), 0) << errors();
  Locator raw_indexed(le, raw);
  ASSERT_EQ(raw_indexed.rc, 0) << errors();
  Located unstandardized = raw_indexed.locate("431 N Main Ave", "Springfield", "62701");
  EXPECT_FALSE(unstandardized.ref_id == main->fid && unstandardized.score == addrfind_test::full_score(*main))
      << show(unstandardized);
}

// The table locator with the derived index table "town_names" (the street name and ZIP of every segment, the
// name indexed) built from the layer.
Pairs derived_props() {
  Pairs p = table_props();
  p.insert(p.end(), {{"RD.IdxTable", "Names,\"street names\""},
                     {"RD.Names.IdxColumn", "Key,\"name\",y,$Streets.Name"},
                     {"RD.Names.IdxColumn", "Zip,\"zip\",n,$Streets.Zip"},
                     {"RD.VAL.Names", "town_names"},
                     {"RD.VAL.Names.Key", "name_key"},
                     {"RD.VAL.Names.Zip", "zip"}});
  return p;
}

// Define builds the derived table and its index through the session (then proves the locator works), a second
// define keeps it, refresh rebuilds it from the table's rows as they are, and the locator's tables are granted.
TEST_F(TableLocatorIndex, DerivedTablesBuiltKeptAndRebuilt) {
  // grant: 0 builds, 1 grants select on the locator's tables to the role "tze".
  auto build = [&](int create, int remove, const char* info, int grant = 0) {
    ZOLK_LIB* zolk = nullptr;
    int rc = init_zolk_with_props_and_gcd_path(&zolk, ADDRFIND_GEOCODE_DIR, nullptr, 0, nullptr);
    Props props;
    make_props(le, derived_props(), &props);
    TableACGCfg* cfg = nullptr;
    if (rc == 0) rc = TableACGCfg_create(le, zolk, &cfg);
    if (rc == 0) rc = TableACGCfg_init(cfg, nullptr, props.count, props.list, 1);
    if (rc == 0)
      rc = grant ? TableACGCfg_grant_or_revoke_permissions(cfg, 1, TZ_SELECT_PRIVILEGE, "tze")
                 : TableACGCfg_build_pre92_locator(cfg, create, remove, info);
    TableACGCfg_delete(cfg);
    if (zolk != nullptr) ZOLK_LibExit(zolk);
    return rc;
  };
  const std::string names = schema + ".town_names";
  ASSERT_EQ(build(1, 0, ""), 0) << errors();
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + names), static_cast<int>(town.segments.size()));
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + names + " WHERE name_key = 'MAIN' AND zip = '62701'"),
            inst.count("SELECT count(*) FROM " + schema + ".town WHERE name = 'MAIN' AND zip = '62701'"));
  // The flagged column's index: the table's simple name and the column's position.
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_indexes WHERE tablename = 'town_names' AND indexname = "
                       "'town_names_000'"),
            1);
  // Define again: the table stays as it is, though the reference table changed.
  inst.db.exec("DELETE FROM " + schema + ".town WHERE name = 'MAIN'");
  ASSERT_EQ(build(1, 0, ""), 0) << errors();
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + names), static_cast<int>(town.segments.size()));
  // Refresh: dropped and rebuilt from the rows as they are now.
  ASSERT_EQ(build(1, 1, ""), 0) << errors();
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + names + " WHERE name_key = 'MAIN'"), 0);
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + names),
            inst.count("SELECT count(*) FROM " + schema + ".town"));
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_indexes WHERE tablename = 'town_names'"), 1);
  // Grants reach the reference table and the derived one.
  EXPECT_EQ(inst.count("SELECT count(*) WHERE has_table_privilege('tze', '" + names + "', 'SELECT')"), 0);
  ASSERT_EQ(build(0, 0, "", 1), 0) << errors();
  for (const std::string& t : {schema + ".town", names})
    EXPECT_EQ(inst.count("SELECT count(*) WHERE has_table_privilege('tze', '" + t + "', 'SELECT')"), 1) << t;
}

}  // namespace
