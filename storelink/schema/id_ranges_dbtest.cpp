// id_ranges_dbtest.cpp: row-id blocks cached in a handle (one generator call for many single requests), given
// back and merged, handed to another connection, returned at close; layer feature ids with the generator made
// on first use; resets.
#include "schema/id_ranges.h"

#include <gtest/gtest.h>

#include <string>

#include "core/fixed_text.h"
#include "schema/id_generators.h"
#include "schema/registration_lookup.h"
#include "test_connection.h"
#include "test_instance.h"
#include "testdb.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class IdRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    ASSERT_EQ(install_instance(a.get()), 0) << a.log();
    // The instance open would set the connection's user; these connections are opened bare.
    me = pg_settings().user;
    for (LayerConnection* c : {&a, &b}) db_put_fixed_text((*c)->current_user, u16(me));
    db.exec("CREATE SCHEMA IF NOT EXISTS \"" + me + "\"; CREATE SCHEMA bob; "
            "CREATE TABLE \"" + me + "\".roads (objectid integer, shape public.geometry); "
            "CREATE TABLE \"" + me + "\".rivers (objectid integer, shape public.geometry); "
            "CREATE TABLE bob.parks (objectid integer, shape public.geometry); "
            "INSERT INTO \"" + me + "\".rivers (objectid) SELECT generate_series(1, 41); "
            "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
            "srtext, object_flags) VALUES (1, 0, 0, 1000, 0, 1, 0, 1, 'UNKNOWN', 0)");
    add(1, me, "roads", 0x2 | 0x4, 1);
    add(2, me, "rivers", 0x2 | 0x4, 10);
    add(3, "bob", "parks", 0x2 | 0x4, 11);
    _TZ_Registration reg;
    ASSERT_EQ(DBS_registration_get_by_id(a.get(), 1, &reg), 0);
    ASSERT_EQ(DBS_generator_create(a.get(), DBS_GENERATOR_ROWID, &reg, 1), 0) << a.log();
    open(a, &ha);
    open(b, &hb);
  }
  void TearDown() override {
    SM_server_close(ha);
    SM_server_close(hb);
    db_registration_lookup_release(a.get());
    db_registration_lookup_release(b.get());
  }
  void open(LayerConnection& c, _SM_ServerHandle** h) {
    ASSERT_EQ(SM_server_open(c.get(), db.name().c_str(), nullptr, 1, 0, 0, nullptr, h, c->errlog), 0) << c.log();
  }
  // A registration (and its layer row, layer id = registration id, minimum id `minimum`).
  void add(int id, const std::string& owner, const std::string& table, int flags, int minimum) {
    std::string n = std::to_string(id);
    db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
            "object_flags, registration_date, minimum_id) VALUES (" + n + ", '" + db.name() + "', '" + owner +
            "', '" + table + "', 'objectid', " + std::to_string(flags) + ", 0, 1); "
            "INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
            "minx, miny, maxx, maxy, cdate, srid, base_layer_id, minimum_id) VALUES (" + n + ", '" + db.name() +
            "', '" + owner + "', '" + table + "', 'shape', 2, 0, 0, 0, 1, 1, 0, 1, 0, " + std::to_string(minimum) +
            ")");
  }
  // The generator's next id (a peek: nothing is taken).
  int next_of(int registration_id, const std::string& owner) {
    char16_t routine[DBS_GENERATOR_NAME_LEN];
    std::u16string o = u16(owner);
    db_make_generator_get_range_name(nullptr, o.c_str(), registration_id, routine);
    int first = 0, number = 0;
    EXPECT_EQ(DBS_generator_get_range(a.get(), DBS_GENERATOR_ROWID, routine, 0, &first, &number), 0) << a.log();
    return first;
  }
  InstanceDatabase db;
  LayerConnection a{db}, b{db};
  std::string me;
  _SM_ServerHandle* ha = nullptr;
  _SM_ServerHandle* hb = nullptr;
};

TEST_F(IdRanges, TenSingleRequestsTakeOneBlock) {
  int first = 0, number = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(SM_registration_get_rowid_range(ha, 1, 1, 0, 0, &first, &number), 0) << a.log();
    EXPECT_EQ(first, 1 + i);
    EXPECT_EQ(number, 1);
  }
  EXPECT_EQ(next_of(1, me), 401);  // one block of 400 left the generator
  // The other connection takes its own block after it.
  ASSERT_EQ(SM_registration_get_rowid_range(hb, 1, 1, 0, 0, &first, &number), 0);
  EXPECT_EQ(first, 401);
  // A request larger than what is cached gets the rest only.
  ASSERT_EQ(SM_registration_get_rowid_range(ha, 1, 395, 0, 0, &first, &number), 0);
  EXPECT_EQ(first, 11);
  EXPECT_EQ(number, 390);
  ASSERT_EQ(SM_registration_get_rowid_range(ha, 1, 1, 0, 0, &first, &number), 0);
  EXPECT_EQ(first, 801);
}

TEST_F(IdRanges, LargeRequestTakesExactlyItsCountAndCachesNothing) {
  int first = 0, number = 0;
  ASSERT_EQ(SM_registration_get_rowid_range(ha, 1, 500, 0, 0, &first, &number), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(number, 500);
  EXPECT_EQ(next_of(1, me), 501);
  ASSERT_EQ(SM_registration_get_rowid_range(ha, 1, 1, 0, 0, &first, &number), 0);
  EXPECT_EQ(first, 501);
  EXPECT_EQ(SM_registration_get_rowid_range(ha, 99, 1, 0, 0, &first, &number), -220);
  EXPECT_EQ(first, 0);
}

TEST_F(IdRanges, ReturnedRangesMergeOrGoBackToTheGenerator) {
  int first = 0, number = 0;
  ASSERT_EQ(SM_registration_get_rowid_range(ha, 1, 5, 0, 0, &first, &number), 0);  // 1..5, 6..400 cached
  ASSERT_EQ(first, 1);
  // 4..5 ends where the cache starts: merged, handed out next.
  ASSERT_EQ(SM_registration_return_rowid_range(ha, 1, 4, 2), 0);
  ASSERT_EQ(SM_registration_get_rowid_range(ha, 1, 1, 0, 0, &first, &number), 0);
  EXPECT_EQ(first, 4);
  // 1..2 is far below 5..400: it goes back at once, and the other connection gets it first.
  ASSERT_EQ(SM_registration_return_rowid_range(ha, 1, 1, 2), 0);
  ASSERT_EQ(SM_registration_get_rowid_range(hb, 1, 1, 0, 0, &first, &number), 0);
  EXPECT_EQ(first, 1);
  ASSERT_EQ(SM_registration_get_rowid_range(ha, 1, 1, 0, 0, &first, &number), 0);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(SM_registration_return_rowid_range(ha, 1, 9, 0), 0);
}

TEST_F(IdRanges, CloseGivesTheCachedRestBack) {
  int first = 0, number = 0;
  ASSERT_EQ(SM_registration_get_rowid_range(ha, 1, 1, 0, 0, &first, &number), 0);
  SM_server_close(ha);
  ha = nullptr;
  ASSERT_EQ(SM_registration_get_rowid_range(hb, 1, 3, 0, 0, &first, &number), 0);
  EXPECT_EQ(first, 2);
}

TEST_F(IdRanges, LayerFeatureIds) {
  a.clear_log();
  EXPECT_EQ(SM_layer_get_fid_range(ha, 1, 2), -83);
  EXPECT_NE(a.log().find("Attempting to obtain 2 ids from layer 1."), std::string::npos) << a.log();
  EXPECT_EQ(SM_layer_get_fid_range(ha, 1, 1), 1);
  EXPECT_EQ(SM_layer_get_fid_range(ha, 1, 1), 2);
  EXPECT_EQ(SM_layer_get_fid_range(ha, 1, 0), 4);  // a peek answers the next id + 1 and takes nothing
  EXPECT_EQ(SM_layer_get_fid_range(ha, 1, 1), 3);
  EXPECT_EQ(SM_layer_get_fid_range(ha, 42, 1), -20);

  // No generator yet, the current user's table: made past the highest id (41) and the minimum (10).
  EXPECT_EQ(SM_layer_get_fid_range(ha, 2, 1), 42) << a.log();
  EXPECT_EQ(next_of(2, me), 442);

  // Another user's table without a generator.
  a.clear_log();
  EXPECT_EQ(SM_layer_get_fid_range(ha, 3, 1), -51);
  EXPECT_NE(a.log().find("No sequence exists for layer 3."), std::string::npos) << a.log();
}

TEST_F(IdRanges, FidStartClearAndReset) {
  db.exec("DELETE FROM tze.table_registry WHERE registration_id = 2");
  add(4, me, "lakes", 0x2 | 0x4, 1);
  db.exec("CREATE TABLE \"" + me + "\".lakes (objectid integer)");
  int calls = 0;
  auto start = [](void* arg, int) {
    ++*static_cast<int*>(arg);
    return 99;
  };
  ASSERT_EQ(SM_layer_set_fid_start(ha, 4, start, &calls), 0) << a.log();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(next_of(4, me), 100);
  ASSERT_EQ(SM_layer_set_fid_start(ha, 4, start, &calls), 0);  // the generator exists now
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(SM_layer_set_fid_start(ha, 3, start, &calls), 0);  // bob's table: not ours to start
  EXPECT_EQ(calls, 1);
  auto failing = [](void*, int) { return -51; };
  db.exec("CREATE TABLE \"" + me + "\".ponds (objectid integer)");
  add(5, me, "ponds", 0x2 | 0x4, 1);
  EXPECT_EQ(SM_layer_set_fid_start(ha, 5, failing, nullptr), -51);

  EXPECT_EQ(SM_layer_get_fid_range(ha, 4, 1), 100);
  ASSERT_EQ(SM_layer_clear_fids(ha, 4), 0);
  EXPECT_EQ(SM_layer_get_fid_range(ha, 4, 1), 101);

  // The table was emptied: ids start again at the minimum, cached ones are dropped.
  _TZ_Registration reg;
  ASSERT_EQ(DBS_registration_get_by_id(a.get(), 4, &reg), 0);
  ASSERT_EQ(SM_reset_ids(ha, u"lakes", &reg), 0) << a.log();
  EXPECT_EQ(SM_layer_get_fid_range(ha, 4, 1), 1);

  // A raster flag whose raster column is gone has no raster ids to restart: the row ids are reset all the same.
  EXPECT_EQ(SM_layer_get_fid_range(ha, 4, 1), 2);
  _TZ_Registration more = reg;
  more.object_flags |= TZ_REG_RASTER;
  EXPECT_EQ(SM_reset_ids(ha, u"lakes", &more), 0) << a.log();
  EXPECT_EQ(SM_layer_get_fid_range(ha, 4, 1), 1);
}

}  // namespace
