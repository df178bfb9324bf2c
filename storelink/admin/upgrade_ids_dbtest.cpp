// upgrade_ids_dbtest.cpp: the generators an upgrade makes for registrations of an older release: their first
// ids, the refusal of anyone but the administrator, the owner-only schema run, a second run, the log.
#include "admin/upgrade_ids.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/access_permissions.h"
#include "core/fixed_text.h"
#include "core/raster_column_cache.h"
#include "core/layer_cache.h"
#include "raster/raster_columns.h"
#include "schema/dbtune.h"
#include "schema/id_generators.h"
#include "temp_home.h"
#include "test_instance.h"
#include "tze/tze_errors.h"
#include "versions/registry.h"

using namespace pelmar::testing;

namespace {

struct Registration {
  int id;
  const char* owner;
  const char* table;
  int largest;  // 0: no table
  int minimum;
  int first;    // the generator's first id after the upgrade; 0: none made
};

// Registrations with system-kept row ids (0x3) and no generator, as an older release left them.
const Registration kRegistrations[] = {
    {11, "gis", "above_minimum", 41, 1, 42},
    {12, "gis", "below_minimum", 41, 100, 100},
    {13, "gis", "gone", 0, 1, 0},
    {14, "gis", "empty", -1, 1, 1},
};

class UpgradeIds : public InstanceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InstanceTest::SetUp());
    db.exec("CREATE SCHEMA IF NOT EXISTS gis; CREATE SCHEMA IF NOT EXISTS ann");
    for (const Registration& r : kRegistrations) add(r.id, r.owner, r.table, r.largest, r.minimum);
    add(15, "ann", "theirs", 7, 1);
  }
  // What the run hung on the connection, which an administration program's close releases.
  void TearDown() override {
    db_registry_release(c.get());
    db_free_layers_cache(c.get());
    db_dbtune_release_caches(c.get());
    db_get_access_info_clear(c.get());
    db_rastercolumn_cache_free(c.get());
    db_raster_release(c.get());
  }
  void add(int id, const std::string& owner, const std::string& table, int largest, int minimum) {
    if (largest != 0) {
      db.exec("CREATE TABLE " + owner + "." + table + " (objectid integer NOT NULL, v text)");
      if (largest > 0) db.exec("INSERT INTO " + owner + "." + table + " SELECT g, 'x' FROM generate_series(1, " +
                               std::to_string(largest) + ") g");
    }
    db.exec("INSERT INTO tze.table_registry VALUES (" + std::to_string(id) + ", lower(current_database()), '" + owner +
            "', '" + table + "', 'objectid', NULL, 3, 0, 'DEFAULTS', " + std::to_string(minimum) + ", NULL)");
  }
  // The next id the registration's generator of `kind` hands out; 0 when it has none.
  int next_id(int id, const char16_t* owner, int kind = DBS_GENERATOR_ROWID) {
    char16_t routine[DBS_GENERATOR_NAME_LEN];
    db_make_generator_get_range_name(nullptr, owner, id, routine);
    if (DBS_generator_exists(c.get(), kind, routine) != 1) return 0;
    int first = 0, number = 0;
    EXPECT_EQ(DBS_generator_get_range(c.get(), kind, routine, 0, &first, &number), 0);
    return first;
  }
  void as_user(const char16_t* user) { db_put_fixed_text(c->current_user, std::u16string(user)); }

  TempHome home;
};

TEST_F(UpgradeIds, InstanceRunStartsEachGeneratorAboveTheIdsInUseAndPassesOverMissingTables) {
  as_user(u"tze");
  ASSERT_EQ(DBS_upgrade(c.get(), 1, nullptr, 0, 0, 0), 0) << c.log() << home.read("upgrade.log");
  for (const Registration& r : kRegistrations) EXPECT_EQ(next_id(r.id, u"gis"), r.first) << r.table;
  EXPECT_EQ(next_id(15, u"ann"), 8);
  const std::string log = home.read("upgrade.log");
  EXPECT_NE(log.find("Upgrading instance to Pelmar 9.2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Upgrade Type:   instance\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Table " + db.name() + ".gis.gone not found.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("with a starting id of 100.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nUpgrade Finish: "), std::string::npos) << log;

  // A second run finds every generator and appends a report of its own.
  ASSERT_EQ(DBS_upgrade(c.get(), 1, nullptr, 0, 0, 0), 0) << c.log();
  const std::string again = home.read("upgrade.log").substr(log.size());
  EXPECT_NE(again.find("Row id generator \"gis\".\"i12_get_ids\" for table"), std::string::npos) << again;
  EXPECT_EQ(again.find("successfully created"), std::string::npos) << again;
  EXPECT_EQ(next_id(12, u"gis"), 100);
}

TEST_F(UpgradeIds, InstanceRunOfAnotherUserIsRefusedBeforeAnything) {
  // A login that is neither tze nor a member of the role tze.
  TestRole role("upg");
  LayerConnection other(db, role.name(), role.password());
  ASSERT_TRUE(other.connected());
  db_put_fixed_text(other->current_user, u16(role.name()));
  EXPECT_EQ(DBS_upgrade(other.get(), 1, nullptr, 0, 0, 0), TZE_NO_PERMISSIONS);
  EXPECT_NE(home.read("upgrade.log").find("Upgrade must be run as 'tze' user.\n"), std::string::npos);
  for (const Registration& r : kRegistrations) EXPECT_EQ(next_id(r.id, u"gis"), 0) << r.table;
}

TEST_F(UpgradeIds, SchemaRunConvertsOnlyTheUsersOwnTables) {
  as_user(u"ann");
  ASSERT_EQ(DBS_upgrade(c.get(), 0, nullptr, 0, 0, 0), 0) << c.log();
  EXPECT_EQ(next_id(15, u"ann"), 8);
  EXPECT_EQ(next_id(11, u"gis"), 0);
  const std::string log = home.read("upgrade.log");
  EXPECT_NE(log.find("Upgrade Type:   schema\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Not upgrading " + db.name() + ".gis.above_minimum (11), not owner and not performing global "
                     "upgrade.\n"),
            std::string::npos)
      << log;
}

}  // namespace

// A raster column's raster ids start above those in use and at least at its minimum id, its band ids above those
// in use; a raster column whose raster table is gone is reported and passed over.
TEST_F(UpgradeIds, RasterColumnsGetRasterAndBandIdsAboveThoseInUse) {
  const std::string columns = "INSERT INTO tze.raster_columns (rastercolumn_id, database_name, owner, table_name, "
                              "raster_column, cdate, config_keyword, minimum_id, base_rastercolumn_id, "
                              "rastercolumn_mask) VALUES ";
  db.exec("CREATE TABLE gis.pictures (objectid integer, img integer); "
          "CREATE TABLE gis.tze_ras_5 (raster_id integer); INSERT INTO gis.tze_ras_5 VALUES (3), (7); "
          "CREATE TABLE gis.tze_bnd_5 (rasterband_id integer, raster_id integer); "
          "INSERT INTO gis.tze_bnd_5 VALUES (20, 7); "
          "CREATE TABLE gis.lost (objectid integer, img integer); " +
          columns + "(5, lower(current_database()), 'gis', 'pictures', 'img', 0, 'DEFAULTS', 50, 0, 0), "
          "(6, lower(current_database()), 'gis', 'lost', 'img', 0, 'DEFAULTS', 1, 0, 0); "
          "INSERT INTO tze.table_registry VALUES (16, lower(current_database()), 'gis', 'pictures', NULL, NULL, 64, 0, "
          "'DEFAULTS', 1, NULL), (17, lower(current_database()), 'gis', 'lost', NULL, NULL, 64, 0, 'DEFAULTS', 1, "
          "NULL)");
  as_user(u"tze");
  ASSERT_EQ(DBS_upgrade(c.get(), 1, nullptr, 0, 0, 0), 0) << c.log() << home.read("upgrade.log");
  EXPECT_EQ(next_id(16, u"gis", DBS_GENERATOR_RASTER), 50);
  EXPECT_EQ(next_id(16, u"gis", DBS_GENERATOR_RASTERBAND), 21);
  EXPECT_EQ(next_id(17, u"gis", DBS_GENERATOR_RASTER), 0);
  const std::string log = home.read("upgrade.log");
  EXPECT_NE(log.find("Table " + db.name() + ".gis.TZE_ras_6 not found.\n"), std::string::npos) << log;
  // A second run finds both generators.
  ASSERT_EQ(DBS_upgrade(c.get(), 1, nullptr, 0, 0, 0), 0) << c.log();
  const std::string again = home.read("upgrade.log").substr(log.size());
  EXPECT_NE(again.find("Raster id generator \"gis\".\"i16_get_ids\" for raster column"), std::string::npos) << again;
  EXPECT_NE(again.find("Raster band generator \"gis\".\"i16_get_ids\""), std::string::npos) << again;
  EXPECT_EQ(next_id(16, u"gis", DBS_GENERATOR_RASTER), 50);
}
