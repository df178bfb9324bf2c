// table_locator_e2e_test.cpp: the test town as a versioned street layer read through the listener, a session and
// the client: addresses, typed variants and intersections located through the table candidate generator give the
// same candidates (status, score, reference id, side, position, matched address) as through the street-network
// generator over the same town; reverse locating finds the street again; edits made in a version change what a
// locate at that version finds, and nothing at the default version.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "af_test_support.h"
#include "locator/match_keys.h"
#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_packages.h"
#include "server/plugin_api.h"
#include "test_query_session.h"
#include "test_town.h"
#include "features/multiversion.h"
#include "tze/tze_client_states.h"

using addrfind_test::make_props;
using addrfind_test::Props;
using addrfind_test::TempDir;
using addrfind_test::Town;
using addrfind_test::TownAddress;
using addrfind_test::TownSegment;

namespace {

constexpr int kLayer = 41;
constexpr int kRegistration = 41;
constexpr double kOffset = 0.00005;

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs common_props() { return addrfind_test::town_locator_props(ADDRFIND_GEOCODE_DIR); }

Pairs edge_props(const std::string& ref_file) {
  Pairs p = common_props();
  p.push_back({"Query.CLSID", "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}"});
  p.push_back({"Ref.File", ref_file});
  return p;
}

// The table locator over the street layer "town": a ZIP search, by city when the ZIP finds nothing; intersections
// by street name within the ZIP (or city).
Pairs table_props() {
  char env_clsid[64];
  CO_convert_guid_to_string(env_clsid, &CLSID_TzeDBEnv);
  Pairs p = common_props();
  p.insert(p.end(), {{"Query.CLSID", "{1845B140-FC3B-11D2-AAFA-00C04FA379E3}"},
                     {"DBEnv.Library", "addrfind"},
                     {"DBEnv.CLSID", env_clsid},
                     {"Fallback", "TRUE"},
                     {"RD.Table", "Streets,\"Street segments\""}});
  const char* columns[] = {"ID", "FromLeft", "ToLeft", "FromRight", "ToRight", "PreDir", "PreType", "Name",
                           "Type", "SufDir", "City", "Zip", "State", "Shape"};
  const char* actual[] = {"objectid", "fromleft", "toleft", "fromright", "toright", "predir", "pretype", "name",
                          "type", "sufdir", "city", "zip", "state", "shape"};
  for (const char* c : columns) p.push_back({"RD.Streets.Column", std::string(c) + ",\"" + c + "\",n,TRUE"});
  p.push_back({"RD.VAL.Streets", "town"});
  for (size_t i = 0; i < std::size(columns); ++i) p.push_back({std::string("RD.VAL.Streets.") + columns[i], actual[i]});
  // Addresses: the rows of the ZIP (or of the city) whose street name is near the typed one, as the locator's
  // spelling sensitivity has it.
  p.insert(p.end(), {{"RD.Func", "SpellSens,Builtin,SpellSens"},
                     {"RD.Query", "Addr"},
                     {"RD.Addr.Where", "$Streets.Zip = '%ZP%'"},
                     {"RD.Addr.FallbackWhere", "CT, $Streets.City = '%CT%'"},
                     {"RD.Addr.Filter", "@SpellSens($Streets.Name, %SN%)"}});
  const std::pair<const char*, const char*> addr_fields[] = {
      {"FROMLEFT", "FromLeft"}, {"TOLEFT", "ToLeft"},   {"FROMRIGHT", "FromRight"}, {"TORIGHT", "ToRight"},
      {"PREDIR", "PreDir"},     {"PRETYPE", "PreType"}, {"STNAME", "Name"},         {"STTYPE", "Type"},
      {"SUFDIR", "SufDir"},     {"LEFTCITY", "City"},   {"RIGHTCITY", "City"},      {"LEFTZIP", "Zip"},
      {"RIGHTZIP", "Zip"},      {"STATE", "State"},     {"REFID", "ID"},            {"Shape", "Shape"},
      {"ID", "ID"}};
  for (auto& [f, c] : addr_fields) p.push_back({"RD.Addr.MF", std::string(f) + ",Streets." + c});
  // Intersections: the first street on the left, the second on the right; segments of one street meeting at a
  // node read the same (no reference id among their match fields), so each street pair counts once.
  for (const char* side : {"Left", "Right"}) {
    const std::string q = side;
    const std::string n = q == "Left" ? "1" : "2";
    p.push_back({"RD." + q + "IntsecQuery", q});
    p.push_back({"RD." + q + ".Where", "$Streets.Zip = '%ZP%' AND $Streets.Name = '%S" + n + "%'"});
    p.push_back({"RD." + q + ".FallbackWhere", "CT, $Streets.City = '%CT%' AND $Streets.Name = '%S" + n + "%'"});
    const std::pair<std::string, const char*> fields[] = {{"PREDIR" + n, "PreDir"}, {"PRETYPE" + n, "PreType"},
                                                          {"STNAME" + n, "Name"},   {"STTYPE" + n, "Type"},
                                                          {"SUFDIR" + n, "SufDir"}, {"Shape", "Shape"},
                                                          {"ID", "ID"}};
    for (auto& [f, c] : fields) p.push_back({"RD." + q + ".MF", f + ",Streets." + c});
    if (q == "Left") {
      for (const char* f : {"CITY,Streets.City", "ZIP,Streets.Zip", "STATE,Streets.State"})
        p.push_back({"RD.Left.MF", f});
    }
  }
  return p;
}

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

struct Located {
  int rc = 0;
  char status = 0;
  int score = -1;
  char side = 0;
  double x = 0, y = 0;
  int32_t ref_id = -1;
  std::string match_addr;
  bool operator==(const Located&) const = default;
};

std::string show(const Located& r) {
  char text[256];
  std::snprintf(text, sizeof text, "rc %d %c score %d side %c (%.7f, %.7f) id %d \"%s\"", r.rc, r.status ? r.status : '-',
                r.score, r.side ? r.side : '-', r.x, r.y, r.ref_id, r.match_addr.c_str());
  return text;
}

// A located address's columns read from one locator.
class Locator {
 public:
  Locator(LE_INSTANCE* le, const Pairs& pairs) : le_(le) {
    make_props(le, pairs, &props_);
    rc = LE_return_locator_no_caching(le, props_.count, props_.list, &h_);
    if (rc != 0) return;
    int n = 0;
    TZ_COLUMN_DEF* defs = nullptr;
    rc = LE_locator_describe_output(h_, &n, &defs);
    if (rc != 0) return;
    for (int i = 0; i < n; ++i) {
      index_[defs[i].column_name] = i;
      if (defs[i].tze_type == 8) {
        LE_SHAPE* s = nullptr;
        LE_shape_create(le, nullptr, &s);
        shapes_.push_back(s);
        outputs_.push_back(s);
      } else {
        buffers_.emplace_back(static_cast<size_t>(defs[i].size) + 16, '\0');
        outputs_.push_back(buffers_.back().data());
      }
    }
    LE_locator_free_output_descriptions(h_, defs);
    indicators_.assign(static_cast<size_t>(n), 0);
  }
  ~Locator() {
    for (LE_SHAPE* s : shapes_) LE_shape_free(s);
    if (h_ != nullptr) LE_free_locator(h_);
  }
  Located locate(const std::string& address, const std::string& city, const std::string& zip,
                 const std::string& state = "IL") {
    Located r;
    std::string a = address, c = city, z = zip, st = state;
    LE_INPUT_DESC d[4] = {{5, 100}, {5, 40}, {5, 10}, {5, 4}};
    void* v[4] = {a.data(), c.data(), z.data(), st.data()};
    r.rc = LE_locate(h_, 4, d, v);
    if (LE_locate_get_next_result(h_, outputs_.data(), indicators_.data()) != 0) return r;
    r.status = static_cast<char*>(col("Status"))[0];
    r.score = *static_cast<int16_t*>(col("Score"));
    r.side = static_cast<char*>(col("Side"))[0];
    r.x = *static_cast<double*>(col("X"));
    r.y = *static_cast<double*>(col("Y"));
    r.ref_id = *static_cast<int32_t*>(col("Ref_ID"));
    r.match_addr = static_cast<char*>(col("Match_addr"));
    return r;
  }
  // The first reverse result's text and point, or "(none)" / the code.
  std::pair<std::string, LE_POINT> reverse(double x, double y, int intersection) {
    LE_COORDREF* degrees = nullptr;
    LE_coordref_create(le_, &degrees);
    LE_coordref_set_by_id(degrees, 4326);
    LE_ENVELOPE env{-200, -100, 200, 100};
    LE_coordref_set_xy_by_envelope(degrees, &env);
    LE_SHAPE* point = nullptr;
    LE_SHAPE* result = nullptr;
    LE_shape_create(le_, degrees, &point);
    LE_shape_create(le_, degrees, &result);
    LE_POINT p{x, y};
    LE_shape_generate_point(1, &p, nullptr, nullptr, point);
    std::pair<std::string, LE_POINT> out{"(none)", {0, 0}};
    int rc2 = LE_reverse_locate(h_, point, intersection);
    char** texts = nullptr;
    if (rc2 != 0) {
      out.first = "<" + std::to_string(rc2) + ">";
    } else if (LE_reverse_locate_get_next_result(h_, result, &texts) == 0 && texts != nullptr) {
      out.first = texts[0];
      int32_t count = 1;
      LE_shape_get_points(result, 0, 0, &count, &out.second, nullptr, nullptr);
    }
    LE_shape_free(point);
    LE_shape_free(result);
    LE_coordref_free(degrees);
    return out;
  }
  int rc = 0;

 private:
  void* col(const char* name) { return outputs_[static_cast<size_t>(index_.at(name))]; }
  LE_INSTANCE* le_;
  Props props_;
  LE_LOCATOR_HANDLE* h_ = nullptr;
  std::map<std::string, int> index_;
  std::vector<std::vector<char>> buffers_;
  std::vector<LE_SHAPE*> shapes_;
  std::vector<void*> outputs_;
  std::vector<int16_t> indicators_;
};

class TableLocator : public pelmar::testing::QuerySession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuerySession::SetUp());
    ASSERT_FALSE(dir.path.empty());
    ref_file = dir.file("town.via");
    ASSERT_EQ(town.write(ref_file), "");
    make_town_table();
    open_stream();
    ASSERT_EQ(LE_init(), 0);
    ASSERT_EQ(LE_instance_init(&le), 0);
    ASSERT_EQ(LE_set_instance_attr(le, &LE_ENV_CONNECTION, conn), 0);
    ASSERT_EQ(LE_set_instance_attr(le, &LE_ENV_SSA_STREAM_INFO, &info), 0);
  }
  void TearDown() override {
    if (le != nullptr) {
      EXPECT_EQ(LE_instance_done(le), 0);
    }
    EXPECT_EQ(LE_done(), 0);
    QuerySession::TearDown();
  }

  // The town's segments in the user's table "town", a line layer in degrees, registered as multiversioned.
  void make_town_table() {
    inst.db.exec("CREATE TABLE " + schema +
                 ".town (objectid integer NOT NULL, fromleft integer, toleft integer, fromright integer, "
                 "toright integer, predir varchar(4), pretype varchar(8), name varchar(32), type varchar(8), "
                 "sufdir varchar(4), city varchar(28), zip varchar(12), state varchar(4), "
                 "shape geometry(LineString, 4326))");
    inst.db.exec("CREATE UNIQUE INDEX r" + std::to_string(kRegistration) + "_tze_rowid_uk ON " + schema +
                 ".town (objectid)");
    std::string values;
    for (const TownSegment& s : town.segments) {
      char line[512];
      std::snprintf(line, sizeof line,
                    "%s(%d, %d, %d, %d, %d, '%s', '%s', '%s', '%s', '%s', '%s', '%d', '%s', "
                    "ST_SetSRID(ST_MakeLine(ST_MakePoint(%.6f, %.6f), ST_MakePoint(%.6f, %.6f)), 4326))",
                    values.empty() ? "" : ", ", s.fid, s.left_low, s.left_high, s.right_low, s.right_high,
                    s.pd.c_str(), s.pt.c_str(), s.sn.c_str(), s.st.c_str(), s.sd.c_str(), s.city.c_str(), s.zip,
                    s.state.c_str(), s.x0, s.y0, s.x1, s.y1);
      values += line;
    }
    inst.db.exec("INSERT INTO " + schema + ".town VALUES " + values);
    pelmar::testing::admin_exec(
        "DO $$ BEGIN CREATE ROLE tze NOLOGIN; EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$");
    pelmar::testing::LayerConnection c(inst.db);
    ASSERT_TRUE(c.connected());
    _DB_InstanceRecord* rec = c.get();
    TZS_wstrncpy(rec->current_user, pelmar::testing::u16(user).c_str(), DB_USER_LEN - 1);
    _TZ_Registration reg{};
    reg.registration_id = kRegistration;
    TZS_wstrncpy(reg.database_name, pelmar::testing::u16(inst.db.name()).c_str(), TZ_REG_DATABASE_LEN - 1);
    TZS_wstrncpy(reg.owner, pelmar::testing::u16(user).c_str(), TZ_REG_OWNER_LEN - 1);
    TZS_wstrcpy(reg.table_name, u"town");
    TZS_wstrcpy(reg.rowid_column, u"objectid");
    reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_LAYER | TZ_REG_MULTIVERSION;
    reg.minimum_id = 1;
    ASSERT_EQ(DB_sp_registry_def_insert(rec, &reg), 0) << c.log();
    // The layer: EPSG:4326 in units of a ten-millionth of a degree.
    ASSERT_EQ(db_layers_cache_create(rec, 0), 0);
    _DB_LayerRecord layer{};
    ASSERT_EQ(db_coordref_create(&layer.coordref), 0);
    layer.layer_id = kLayer;
    TZS_wstrncpy(layer.database_name, pelmar::testing::u16(inst.db.name()).c_str(), TZ_REG_DATABASE_LEN - 1);
    TZS_wstrncpy(layer.owner, pelmar::testing::u16(user).c_str(), TZ_REG_OWNER_LEN - 1);
    TZS_wstrcpy(layer.table_name, u"town");
    TZS_wstrcpy(layer.spatial_column, u"shape");
    layer.eflags = 0x4 | 0x8;  // lines
    layer.minx = -90;
    layer.miny = 39;
    layer.maxx = -89;
    layer.maxy = 40;
    layer.minz = layer.minm = DB_LAYER_ABSENT_MIN;
    layer.maxz = layer.maxm = DB_LAYER_ABSENT_MAX;
    layer.minimum_id = 1;
    DB_LayerSref sr{-400, -400, 1e7, 0, 1, 0, 1, 0, 0, 0, 0, 1};
    db_coordref_set_values(layer.coordref, &sr);
    db_coordref_set_text(layer.coordref, "EPSG:4326");
    int rc = DB_sp_layers_def_insert(rec, &layer);
    if (rc == 0) rc = db_commit_ddlsql(rec);
    EXPECT_EQ(rc, 0) << pelmar::testing::narrow(rec->xerr.message);
    db_layer_record_free_coordrefs(&layer);
    // Made multiversioned once it is a layer: versioning makes its adds and deletes tables.
    EXPECT_EQ(DB_registered_table_multiversion(rec, &reg, 1), 0) << c.log();
    db_layer_loader_release(rec);
    db_free_layers_cache(rec);
    db_registration_lookup_release(rec);
    db_registry_release(rec);
  }

  // A new open state under the base state, in which `edit` runs on the test's stream.
  int64_t edit_in_new_state(const std::function<void(TZ_STREAM*)>& edit) {
    _TZ_StateInfo state{};
    EXPECT_EQ(TZ_state_create(conn, 0, &state), 0) << stream_error();
    TZ_state_free_lineage(&state);
    EXPECT_EQ(TZ_stream_set_state64(stream, state.state_id, 0, TZ_STATE_DIFF_NOCHECK), 0) << stream_error();
    edit(stream);
    TZ_stream_close(stream, 1);
    return state.state_id;
  }

  // The instance's error stack, oldest first.
  std::string errors() const {
    std::string out;
    for (int i = 0; i < le->error_count; ++i)
      out += std::to_string(le->errors[i].code) + " " + le->errors[i].text + "; ";
    return out;
  }

  void compare_with_edge(Locator& table);

  const TownSegment* segment(const char* name, int left_low) const {
    for (const TownSegment& s : town.segments)
      if (s.sn == name && s.left_low == left_low) return &s;
    return nullptr;
  }

  Town town;
  TempDir dir;
  std::string ref_file;
  LE_INSTANCE* le = nullptr;
  SV_SSAStreamInfo info{};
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
    EXPECT_EQ(got.status, want.status) << show(got) << " / " << show(want) << " | " << errors();
    EXPECT_EQ(got.score, want.score);
    EXPECT_EQ(got.side, want.side);
    EXPECT_NEAR(got.x, want.x, 1e-7);
    EXPECT_NEAR(got.y, want.y, 1e-7);
    EXPECT_EQ(got.match_addr, want.match_addr);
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
  // The comparison is not of two empty answers: nearly every case matched.
  EXPECT_GE(matched, static_cast<int>(cases.size()) - 3);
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
    bool found;  // located there with score 100, else not located there at all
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
      EXPECT_EQ(r.score, 100);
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
    EXPECT_EQ(r.score, 100) << "state " << s;
  }
}

}  // namespace
