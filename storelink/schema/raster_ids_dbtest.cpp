// raster_ids_dbtest.cpp: raster and band ids of a raster column from its table's generators: a missing generator
// seeded past the highest id in use (and the column's minimum raster id) for the table's owner only, a failing
// seed, and the reset of the generators that only the owner may do.
#include "schema/raster_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "schema/id_generators.h"
#include "schema/registration_lookup.h"
#include "test_connection.h"
#include "test_instance.h"
#include "testdb.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// What the seed callback answers, and how often it was asked.
int g_highest = 0;
int g_seed_calls = 0;
int seed(_DB_InstanceRecord*, const _TZ_RasterColumnRecord*) {
  ++g_seed_calls;
  return g_highest;
}

class RasterIds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.connected());
    ASSERT_EQ(install_instance(a.get()), 0) << a.log();
    me = pg_settings().user;
    std::u16string user = u16(me);
    std::copy(user.begin(), user.end(), a->current_user);
    db.exec("CREATE SCHEMA IF NOT EXISTS \"" + me + "\"; CREATE SCHEMA bob; "
            "CREATE TABLE \"" + me + "\".scenes (id integer, img integer); "
            "CREATE TABLE bob.maps (id integer, img integer)");
    add(1, me, "scenes");
    add(2, "bob", "maps");
    ASSERT_EQ(SM_server_open(a.get(), db.name().c_str(), nullptr, 1, 0, 0, nullptr, &h, a->errlog), 0) << a.log();
    g_highest = 0;
    g_seed_calls = 0;
  }
  void TearDown() override {
    SM_server_close(h);
    db_registration_lookup_release(a.get());
  }
  void add(int id, const std::string& owner, const std::string& table) {
    db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
            "registration_date, minimum_id) VALUES (" + std::to_string(id) + ", '" + db.name() + "', '" + owner +
            "', '" + table + "', " + std::to_string(TZ_REG_RASTER) + ", 0, 1)");
  }
  _TZ_RasterColumnRecord column(const std::string& owner, const std::string& table, uint32_t minimum = 1) {
    _TZ_RasterColumnRecord c{};
    c.rastercolumn_id = 5;
    TZS_wstrcpy(c.database_name, u16(db.name()).c_str());
    TZS_wstrcpy(c.owner, u16(owner).c_str());
    TZS_wstrcpy(c.table_name, u16(table).c_str());
    TZS_wstrcpy(c.raster_column, u"img");
    c.minimum_id = minimum;
    return c;
  }
  InstanceDatabase db;
  LayerConnection a{db};
  std::string me;
  _SM_ServerHandle* h = nullptr;
};

TEST_F(RasterIds, OwnersGeneratorIsSeededOnceFromTheHighestIdAndTheMinimum) {
  struct Case {
    int highest;
    uint32_t minimum;
    int32_t first;
  };
  // Past the highest id in use, unless the column's minimum raster id lies beyond it.
  for (const Case& k : {Case{41, 1, 42}, Case{5, 100, 100}}) {
    _TZ_RasterColumnRecord c = column(me, "scenes", k.minimum);
    g_highest = k.highest;
    g_seed_calls = 0;
    int32_t id = 0;
    ASSERT_EQ(SM_raster_get_id(h, &c, seed, a.get(), &id, 0), 0) << a.log();
    EXPECT_EQ(id, k.first);
    ASSERT_EQ(SM_raster_get_id(h, &c, seed, a.get(), &id, 0), 0);
    EXPECT_EQ(id, k.first + 1);
    EXPECT_EQ(g_seed_calls, 1);
    // Band ids have a generator of their own, which takes no minimum.
    ASSERT_EQ(SM_rasterband_get_id(h, &c, seed, a.get(), &id, 0), 0) << a.log();
    EXPECT_EQ(id, k.highest + 1);
    ASSERT_EQ(SM_raster_clear_ids(h, &c), 0) << a.log();
    ASSERT_EQ(SM_rasterband_clear_ids(h, &c), 0) << a.log();
  }
}

TEST_F(RasterIds, ClearedGeneratorIsSeededAgainFromWhatIsInUse) {
  _TZ_RasterColumnRecord c = column(me, "scenes");
  g_highest = 9;
  int32_t id = 0;
  ASSERT_EQ(SM_raster_get_id(h, &c, seed, a.get(), &id, 0), 0) << a.log();
  ASSERT_EQ(id, 10);
  g_highest = 0;  // the column was emptied
  ASSERT_EQ(SM_raster_clear_ids(h, &c), 0) << a.log();
  ASSERT_EQ(SM_raster_get_id(h, &c, seed, a.get(), &id, 0), 0) << a.log();
  EXPECT_EQ(id, 1);
}

TEST_F(RasterIds, AnotherUsersTableIsNeitherSeededNorCleared) {
  _TZ_RasterColumnRecord c = column("bob", "maps");
  int32_t id = 7;
  EXPECT_EQ(SM_raster_get_id(h, &c, seed, a.get(), &id, 0), TZE_FAILURE);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(g_seed_calls, 0);
  EXPECT_NE(a.log().find("No raster id sequence exists for rastercolumn bob.maps.img (5)."), std::string::npos)
      << a.log();
  // With a generator made by its owner, ids come from it and a reset by anyone else leaves it alone.
  _TZ_Registration reg;
  ASSERT_EQ(DBS_registration_get_by_id(a.get(), 2, &reg), 0);
  ASSERT_EQ(DBS_generator_create(a.get(), DBS_GENERATOR_RASTER, &reg, 500), 0) << a.log();
  ASSERT_EQ(SM_raster_get_id(h, &c, seed, a.get(), &id, 0), 0) << a.log();
  EXPECT_EQ(id, 500);
  EXPECT_EQ(SM_raster_clear_ids(h, &c), 0);
  ASSERT_EQ(SM_raster_get_id(h, &c, seed, a.get(), &id, 0), 0) << a.log();
  EXPECT_EQ(id, 501);
}

TEST_F(RasterIds, FailingSeedIsAnsweredAndCreatesNothing) {
  _TZ_RasterColumnRecord c = column(me, "scenes");
  g_highest = TZE_DBMS_ERROR;
  int32_t id = 0;
  EXPECT_EQ(SM_raster_get_id(h, &c, seed, a.get(), &id, 0), TZE_DBMS_ERROR);
  EXPECT_EQ(id, 0);
  g_highest = 3;
  ASSERT_EQ(SM_raster_get_id(h, &c, seed, a.get(), &id, 0), 0) << a.log();
  EXPECT_EQ(id, 4);
}

}  // namespace
