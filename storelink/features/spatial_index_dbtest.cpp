// spatial_index_dbtest.cpp: the rebuild of a layer's GiST index as pg_indexes shows it to another session (so
// committed): made with the storage clause of the layer's DBTUNE keyword, made again by a second rebuild, left
// alone when the table has a GiST index of another name, refused for a keyword DBTUNE does not hold.
#include "features/spatial_index.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/layer_loader.h"
#include "core/layer_cache.h"
#include "schema/dbtune.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class SpatialIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(install_instance(c.get()), 0) << c.log();
    ASSERT_EQ(db_layers_cache_create(c.get(), 0), 0);
    TZS_wstrncpy(c->current_user, u"gis", 4);  // the layers' owner, as the instance open sets it
    db.exec("CREATE SCHEMA gis;"
            "CREATE TABLE gis.parcels (objectid integer, shape geometry);"
            "CREATE TABLE gis.roads (objectid integer, shape geometry);"
            "CREATE INDEX roads_gist ON gis.roads USING GIST (shape);"
            "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
            "srtext, object_flags) VALUES (1, 0, 0, 1000, 0, 1, 0, 1, 'UNKNOWN', 1);"
            "INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
            "minx, miny, maxx, maxy, cdate, layer_config, srid, base_layer_id) VALUES "
            "(7, lower(current_database()), 'gis', 'parcels', 'shape', 16, 0, 0, 0, 1, 1, 0, 'PARCELS', 1, 0),"
            "(8, lower(current_database()), 'gis', 'roads', 'shape', 4, 0, 0, 0, 1, 1, 0, 'DEFAULTS', 1, 0);"
            "SELECT tze.insert_dbtune('PARCELS', 'B_RTREE', 'WITH (fillfactor=70)');");
  }
  void TearDown() override {
    db_layer_loader_release(c.get());
    db_free_layers_cache(c.get());
    db_dbtune_release_caches(c.get());
  }
  _DB_LayerRecord* layer(int id) {
    _DB_LayerRecord* rec = nullptr;
    EXPECT_EQ(DB_layer_get_info(c.get(), nullptr, id, &rec), 0) << c.log();
    return rec;
  }
  std::string one(const std::string& sql) {
    auto rows = db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  std::string indexes(const std::string& table) {
    return one("SELECT coalesce(string_agg(indexname || ' ' || substring(indexdef from 'USING .*'), '; ' "
               "ORDER BY indexname), '') FROM pg_indexes WHERE schemaname = 'gis' AND tablename = '" + table + "'");
  }
  InstanceDatabase db;
  LayerConnection c{db};
};

TEST_F(SpatialIndex, RebuildMakesTheLayersGistIndexWithItsStorage) {
  ASSERT_EQ(DB_layer_generate_spix(c.get(), layer(7), 1), 0) << c.log();
  EXPECT_EQ(indexes("parcels"), "a7_ix1 USING gist (shape) WITH (fillfactor='70')");
  std::string first = one("SELECT 'gis.a7_ix1'::regclass::oid");

  // Again: dropped and made anew (a new relation), the same definition; the message unless quiet.
  testing::internal::CaptureStdout();
  ASSERT_EQ(DB_layer_generate_spix(c.get(), layer(7), 0), 0) << c.log();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Generated Spatial Index\n");
  EXPECT_EQ(indexes("parcels"), "a7_ix1 USING gist (shape) WITH (fillfactor='70')");
  EXPECT_NE(one("SELECT 'gis.a7_ix1'::regclass::oid"), first);
}

TEST_F(SpatialIndex, AnotherGistIndexIsKept) {
  ASSERT_EQ(DB_layer_generate_spix(c.get(), layer(8), 1), 0) << c.log();
  EXPECT_EQ(indexes("roads"), "roads_gist USING gist (shape)");
}

TEST_F(SpatialIndex, AKeywordWithoutDbtuneRowsIsRefused) {
  db.exec("UPDATE tze.layers SET layer_config = 'NOKW' WHERE layer_id = 7");
  EXPECT_EQ(DB_layer_generate_spix(c.get(), layer(7), 1), TZE_INVALID_LAYER_KEYWORD);
  EXPECT_EQ(indexes("parcels"), "");
}

}  // namespace
