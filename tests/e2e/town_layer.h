// town_layer.h: the test town as the user's street layer "town" read through the listener, a session and the
// client, for the tests of the table candidate generator: a locator whose first candidate of an address is read back
// column by column (the locators' properties: town_locators.h),
// and the fixture that makes the layer (versioned) and the engine instance with the session's connection.
#pragma once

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
#include "town_locators.h"
#include "features/multiversion.h"
#include "tze/tze_client_states.h"

namespace town_layer {

using addrfind_test::make_props;
using addrfind_test::Props;
using addrfind_test::TempDir;
using addrfind_test::Town;
using addrfind_test::TownAddress;
using addrfind_test::TownSegment;

// The layer's id in its layer record; the registration below has its own constant, although both
// hold the same number.
constexpr int kLayer = 41;
constexpr int kRegistration = 41;
constexpr double kOffset = 0.00005;

using addrfind_test::common_props;
using addrfind_test::edge_props;
using addrfind_test::index_props;
using addrfind_test::Pairs;
using addrfind_test::table_props;

// One candidate as plain values. The defaults mean "nothing read": a score or ref_id of -1 and a
// zero status remain when no candidate was fetched. The defaulted comparison is exact, doubles
// included, so positions from two different locators go through expect_same_result, which allows a
// tolerance.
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

inline std::string show(const Located& r) {
  char text[256];
  // A zero status or side is printed as '-': a NUL put in by %c would end the text there when the
  // buffer becomes a std::string. Text beyond 255 characters is cut.
  std::snprintf(text, sizeof text, "rc %d %c score %d side %c (%.7f, %.7f) id %d \"%s\"", r.rc, r.status ? r.status : '-',
                r.score, r.side ? r.side : '-', r.x, r.y, r.ref_id, r.match_addr.c_str());
  return text;
}

// A located address's columns read from one locator.
class Locator {
 public:
  // Opens the locator, then binds one output slot per described column, in column order. On
  // failure it returns early with rc set and no columns bound, so a caller must check rc before
  // locating.
  Locator(LE_INSTANCE* le, const Pairs& pairs) : le_(le) {
    make_props(le, pairs, &props_);
    rc = LE_return_locator_no_caching(le, props_.count, props_.list, &h_);
    if (rc != 0) return;
    int n = 0;
    TZ_COLUMN_DEF* defs = nullptr;
    rc = LE_locator_describe_output(h_, &n, &defs);
    if (rc != 0) return;
    for (int i = 0; i < n; ++i) {
      // The map copies the name, so it stays valid after the descriptions are freed below.
      index_[defs[i].column_name] = i;
      // A column of type 8 is delivered into a shape object; the others are written as raw bytes.
      if (defs[i].tze_type == 8) {
        LE_SHAPE* s = nullptr;
        LE_shape_create(le, nullptr, &s);
        shapes_.push_back(s);
        outputs_.push_back(s);
      } else {
        // Sixteen zeroed bytes beyond the declared size: a column of size 40 gets 56. The address
        // taken on the next line survives later growth of buffers_, because moving an inner vector
        // keeps its heap block; a std::string could hold short contents inline and break that.
        buffers_.emplace_back(static_cast<size_t>(defs[i].size) + 16, '\0');
        outputs_.push_back(buffers_.back().data());
      }
    }
    LE_locator_free_output_descriptions(h_, defs);
    indicators_.assign(static_cast<size_t>(n), 0);
  }
  // Runs for half-built locators too, hence the null check. A Locator must go before its instance
  // does; one local to a test body does, since TearDown runs after the body ends.
  ~Locator() {
    for (LE_SHAPE* s : shapes_) LE_shape_free(s);
    if (h_ != nullptr) LE_free_locator(h_);
  }
  // Reads the first candidate only. Each call overwrites the same bound buffers, so the values are
  // copied into the returned Located.
  Located locate(const std::string& address, const std::string& city, const std::string& zip,
                 const std::string& state = "IL") {
    Located r;
    // Local copies, because the value array takes non-const pointers.
    std::string a = address, c = city, z = zip, st = state;
    // Descriptors and values pair up by position: address, city, zip, state. Changing the order of
    // one means changing the other.
    LE_INPUT_DESC d[4] = {{5, 100}, {5, 40}, {5, 10}, {5, 4}};
    void* v[4] = {a.data(), c.data(), z.data(), st.data()};
    r.rc = LE_locate(h_, 4, d, v);
    // The fetch is tried whatever LE_locate returned. If it yields nothing, the result keeps its
    // defaults and only rc is filled, with LE_locate's code rather than the fetch's.
    if (LE_locate_get_next_result(h_, outputs_.data(), indicators_.data()) != 0) return r;
    r.status = static_cast<char*>(col("Status"))[0];
    // The cast must match the width the column is written in: two bytes here, four for Ref_ID.
    r.score = *static_cast<int16_t*>(col("Score"));
    r.side = static_cast<char*>(col("Side"))[0];
    r.x = *static_cast<double*>(col("X"));
    r.y = *static_cast<double*>(col("Y"));
    r.ref_id = *static_cast<int32_t*>(col("Ref_ID"));
    r.match_addr = static_cast<char*>(col("Match_addr"));
    return r;
  }
  // Every reverse result: the text of the first input field and the point; `rc` holds the reverse locate's code.
  struct Reversed {
    std::string text;
    LE_POINT point;
  };
  std::vector<Reversed> reverse_all(double x, double y, int intersection, int* rc_out = nullptr) {
    LE_COORDREF* degrees = nullptr;
    LE_coordref_create(le_, &degrees);
    LE_coordref_set_by_id(degrees, 4326);
    // The point is given in longitude and latitude. The envelope set next is wider than the full
    // ±180 by ±90 range, so any such point fits.
    LE_ENVELOPE env{-200, -100, 200, 100};
    LE_coordref_set_xy_by_envelope(degrees, &env);
    LE_SHAPE* point = nullptr;
    LE_SHAPE* result = nullptr;
    LE_shape_create(le_, degrees, &point);
    LE_shape_create(le_, degrees, &result);
    LE_POINT p{x, y};
    LE_shape_generate_point(1, &p, nullptr, nullptr, point);
    std::vector<Reversed> out;
    int rc2 = LE_reverse_locate(h_, point, intersection);
    char** texts = nullptr;
    // Bounded, so that a generator that never ends fails the test rather than hanging it.
    while (rc2 == 0 && out.size() < 64 && LE_reverse_locate_get_next_result(h_, result, &texts) == 0 &&
           texts != nullptr) {
      Reversed r{texts[0], {0, 0}};
      // Room for one point, since r.point is a single LE_POINT.
      int32_t count = 1;
      LE_shape_get_points(result, 0, 0, &count, &r.point, nullptr, nullptr);
      out.push_back(r);
    }
    // Only the starting call's code is passed on; a fetch that stops the loop, for whatever
    // reason, just ends the list.
    if (rc_out != nullptr) *rc_out = rc2;
    // The shapes were created on this coordinate reference, so they are freed before it.
    LE_shape_free(point);
    LE_shape_free(result);
    LE_coordref_free(degrees);
    return out;
  }
  // The first reverse result's text and point, or "(none)" / the code.
  std::pair<std::string, LE_POINT> reverse(double x, double y, int intersection) {
    int rc2 = 0;
    std::vector<Reversed> all = reverse_all(x, y, intersection, &rc2);
    if (rc2 != 0) return {"<" + std::to_string(rc2) + ">", {0, 0}};
    if (all.empty()) return {"(none)", {0, 0}};
    return {all[0].text, all[0].point};
  }
  // The constructor's result, 0 when the locator is usable; later locate calls report in
  // Located::rc and leave this alone.
  int rc = 0;

 private:
  // at() throws for a column the locator did not describe, so a misspelt name stops the test
  // instead of reading another column's slot.
  void* col(const char* name) { return outputs_[static_cast<size_t>(index_.at(name))]; }
  LE_INSTANCE* le_;
  Props props_;
  LE_LOCATOR_HANDLE* h_ = nullptr;
  std::map<std::string, int> index_;
  std::vector<std::vector<char>> buffers_;
  std::vector<LE_SHAPE*> shapes_;
  // Entry i belongs to column i and points into buffers_ or at a shape in shapes_; it owns
  // nothing.
  std::vector<void*> outputs_;
  std::vector<int16_t> indicators_;
};

// Both reference sources come from the one `town`: the file behind ref_file and the table "town".
// That is why results from the two can be compared directly.
class TownLayerTest : public pelmar::testing::QuerySession {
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
  // Also runs when SetUp stopped early, so le may still be null. The instance was given the
  // session's connection, so it is closed before the session is torn down.
  void TearDown() override {
    if (le != nullptr) {
      EXPECT_EQ(LE_instance_done(le), 0);
    }
    EXPECT_EQ(LE_done(), 0);
    QuerySession::TearDown();
  }

  // The town's segments in the user's table "town", a line layer in degrees, registered as multiversioned.
  void make_town_table() {
    // The column order matters: the INSERT below names no columns and relies on it. predir holds
    // four characters, so a test storing 'NORTH' has to widen it first.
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
      // Text goes into quoted literals as it is, so the town's names must contain no apostrophe,
      // and one row must fit in 511 characters. The zip is a number written as text: 62701 becomes
      // '62701'.
      std::snprintf(line, sizeof line,
                    "%s(%d, %d, %d, %d, %d, '%s', '%s', '%s', '%s', '%s', '%s', '%d', '%s', "
                    "ST_SetSRID(ST_MakeLine(ST_MakePoint(%.6f, %.6f), ST_MakePoint(%.6f, %.6f)), 4326))",
                    values.empty() ? "" : ", ", s.fid, s.left_low, s.left_high, s.right_low, s.right_high,
                    s.pd.c_str(), s.pt.c_str(), s.sn.c_str(), s.st.c_str(), s.sd.c_str(), s.city.c_str(), s.zip,
                    s.state.c_str(), s.x0, s.y0, s.x1, s.y1);
      values += line;
    }
    inst.db.exec("INSERT INTO " + schema + ".town VALUES " + values);
    // Roles belong to the whole PostgreSQL cluster, not to one database, so an earlier or
    // concurrent test may have made this one already; both forms of that collision are ignored.
    pelmar::testing::admin_exec(
        "DO $$ BEGIN CREATE ROLE tze NOLOGIN; EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$");
    pelmar::testing::LayerConnection c(inst.db);
    ASSERT_TRUE(c.connected());
    _DB_InstanceRecord* rec = c.get();
    TZS_wstrncpy(rec->current_user, pelmar::testing::u16(user).c_str(), DB_USER_LEN - 1);
    // Zeroed first, so copies limited to one less than the field length stay terminated.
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
    // Offsets of -400 keep stored coordinates positive: x = -89.5 becomes (-89.5 + 400) * 1e7 =
    // 3105000000, which no longer fits in 32 bits.
    DB_LayerSref sr{-400, -400, 1e7, 0, 1, 0, 1, 0, 0, 0, 0, 1};
    db_coordref_set_values(layer.coordref, &sr);
    db_coordref_set_text(layer.coordref, "EPSG:4326");
    // The commit happens only if the insert succeeded. The check does not return, so the releases
    // below still run.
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
    // Only the lineage is released; state_id is still needed for the stream and the return value.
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

  // What two locators give for one address: status, score, side, position and matched address alike.
  void expect_same_result(const Located& got, const Located& want) const {
    // rc and ref_id are left out; a caller wanting the same row compares ref_id itself. The first
    // check carries both results and the error stack, as a differing status usually explains the
    // rest.
    EXPECT_EQ(got.status, want.status) << show(got) << " / " << show(want) << " | " << errors();
    EXPECT_EQ(got.score, want.score);
    EXPECT_EQ(got.side, want.side);
    // The tolerance equals one coordinate unit of the layer.
    EXPECT_NEAR(got.x, want.x, 1e-7);
    EXPECT_NEAR(got.y, want.y, 1e-7);
    EXPECT_EQ(got.match_addr, want.match_addr);
  }

  // Finds a segment by exact name and exact low left number, not by a house number within its
  // range: 401 finds the MAIN segment the tests address as 431. The pointer refers into
  // town.segments; it is null when nothing matches.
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

}  // namespace town_layer
