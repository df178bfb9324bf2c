// table_upgrades_dbtest.cpp: the raster block tables' upgrade: every raster column's block table of an older
// release gets its tiles' storage, whoever may alter it, and a second run changes nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/system_tables.h"
#include "schema/table_upgrades.h"
#include "test_connection.h"

namespace {

using pelmar::testing::LayerConnection;
using pelmar::testing::TestDatabase;
using pelmar::testing::TestRole;

// A raster column's block table as an older release made it (block_data of the type's default storage), its
// catalogue row, and a tile of 20,000 bytes the server's compressor takes.
TEST(TableUpgrades, RasterBlockTablesGetTheirTileStorageOnce) {
  TestRole login("blk_owner", "nosuperuser");
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_EQ(DB_instance_spatial_ref_table_create(conn.get(), nullptr), 0) << conn.log();
  ASSERT_EQ(DB_instance_rascol_table_create(conn.get(), nullptr), 0) << conn.log();
  const std::string o = "\"" + login.name() + "\"", g = "\"Gis Data\"";
  db.exec("GRANT CONNECT ON DATABASE \"" + db.name() + "\" TO " + o + "; GRANT USAGE ON SCHEMA tze TO " + o +
          "; GRANT SELECT ON tze.raster_columns TO " + o + "; CREATE SCHEMA " + o + " AUTHORIZATION " + o +
          "; CREATE SCHEMA " + g);
  const std::string columns = " (rasterband_id integer NOT NULL, rrd_factor integer NOT NULL, row_nbr integer NOT NULL, "
                              "col_nbr integer NOT NULL, block_data bytea NOT NULL)";
  auto tile = [&](const std::string& table, int row) {
    db.exec("INSERT INTO " + table + " VALUES (1, 0, " + std::to_string(row) + ", 0, convert_to(repeat('tile', 5000), 'UTF8'))");
  };
  // 1: the login's own; 2: another owner's, in a schema whose name needs quotes; 3: EXTERNAL already; 4: a view's
  // column (its block table a view); 5: a row without its table; gis.tze_blk_9: no raster column's.
  db.exec("CREATE TABLE " + o + ".tze_blk_1" + columns + "; ALTER TABLE " + o + ".tze_blk_1 OWNER TO " + o);
  db.exec("CREATE TABLE " + g + ".tze_blk_2" + columns);
  db.exec("CREATE TABLE " + g + ".tze_blk_3" + columns + "; ALTER TABLE " + g +
          ".tze_blk_3 ALTER COLUMN block_data SET STORAGE EXTERNAL");
  db.exec("CREATE VIEW " + g + ".tze_blk_4 AS SELECT * FROM " + g + ".tze_blk_2");
  db.exec("CREATE TABLE " + g + ".tze_blk_9" + columns);
  const std::string owner = login.name();
  db.exec("INSERT INTO tze.raster_columns (rastercolumn_id, database_name, owner, table_name, raster_column, cdate, "
          "base_rastercolumn_id, rastercolumn_mask) VALUES (1, '', '" + owner + "', 't', 'img', 0, 1, 0), "
          "(2, '', 'Gis Data', 't', 'img', 0, 2, 0), (3, '', 'Gis Data', 't3', 'img', 0, 3, 0), "
          "(4, '', 'Gis Data', 'v', 'img', 0, 2, 1), (5, '', 'Gis Data', 't5', 'img', 0, 5, 0)");
  tile(o + ".tze_blk_1", 0);
  tile(g + ".tze_blk_2", 0);
  const std::string compressed =
      "SELECT string_agg(row_nbr || ':' || coalesce(pg_column_compression(block_data), 'none'), ',' ORDER BY row_nbr) FROM ";
  auto storages = [&] {
    return db.query("SELECT string_agg(c.relname || ':' || a.attstorage::text, ',' ORDER BY c.relname) FROM pg_attribute a "
                    "JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
                    "WHERE a.attname = 'block_data' AND c.relkind = 'r' AND n.nspname IN ('" + owner + "', 'Gis Data')");
  };
  using Rows = std::vector<std::string>;
  ASSERT_EQ(storages(), Rows{"tze_blk_1:x,tze_blk_2:x,tze_blk_3:e,tze_blk_9:x"});

  // The login alters what it owns and says which table it could not.
  LayerConnection as_login(db, login.name(), login.password());
  ASSERT_TRUE(as_login.connected());
  EXPECT_EQ(DB_instance_raster_tables_upgrade(as_login.get()), 0) << as_login.log();
  EXPECT_EQ(storages(), Rows{"tze_blk_1:e,tze_blk_2:x,tze_blk_3:e,tze_blk_9:x"});
  EXPECT_NE(as_login.log().find("\"Gis Data\".\"tze_blk_2\""), std::string::npos) << as_login.log();

  // An owner of everything does the rest; a second run changes nothing and says nothing.
  EXPECT_EQ(DB_instance_raster_tables_upgrade(conn.get()), 0) << conn.log();
  EXPECT_EQ(storages(), Rows{"tze_blk_1:e,tze_blk_2:e,tze_blk_3:e,tze_blk_9:x"});
  conn.clear_log();
  EXPECT_EQ(DB_instance_raster_tables_upgrade(conn.get()), 0) << conn.log();
  EXPECT_EQ(storages(), Rows{"tze_blk_1:e,tze_blk_2:e,tze_blk_3:e,tze_blk_9:x"});
  EXPECT_EQ(conn.log(), "");

  // A tile stored before keeps its compressed form; one stored after is kept as it came.
  tile(o + ".tze_blk_1", 1);
  const Rows rows = db.query(compressed + o + ".tze_blk_1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, 2), "0:");
  EXPECT_NE(rows[0].substr(0, 6), "0:none") << rows[0];
  EXPECT_EQ(rows[0].substr(rows[0].find(',')), ",1:none") << rows[0];
}

}  // namespace
