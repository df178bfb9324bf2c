// layer_rows_dbtest.cpp: a layer's rows written through the layer routines: insert (duplicates, NULL ranges),
// delete, update with its spatial reference and the geometry column's declaration, extent widening, table
// rename; the edit stream's extent; the view test.
#include "catalog/layer_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/layer_loader.h"
#include "core/db_stream.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "test_connection.h"
#include "test_instance.h"
#include "test_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using pelmar::testing::install_instance;
using pelmar::testing::LayerConnection;
using pelmar::testing::narrow;
using pelmar::testing::TestDatabase;
using pelmar::testing::TestStream;

namespace {

class LayerRows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(install_instance(c.get()), 0) << narrow(c->xerr.message);
    TZS_wstrncpy(c->current_user, u"pelmar", 7);
    ASSERT_EQ(db_layers_cache_create(c.get(), 0), 0);
    db.exec(
        "CREATE SCHEMA pelmar;"
        "CREATE TABLE pelmar.roads (objectid integer, shape geometry);"
        "INSERT INTO pelmar.roads VALUES (1, 'SRID=4326;LINESTRING(0 0, 1 1)');"
        "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
        "srtext, auth_name, auth_srid, object_flags) VALUES "
        "(1, -400, -400, 1000000, 0, 1, 0, 1, 'EPSG:4326', 'EPSG', 4326, 1),"
        "(2, 0, 0, 100, 0, 1, 0, 1, 'EPSG:3857', 'EPSG', 3857, 1)");
    ASSERT_EQ(db_coordref_create(&rec.coordref), 0);
    rec.layer_id = 1;
    TZS_wstrncpy(rec.database_name, pelmar::testing::u16(db.name()).c_str(), 31);
    TZS_wstrncpy(rec.owner, u"pelmar", 31);
    TZS_wstrncpy(rec.table_name, u"Roads", 159);
    TZS_wstrncpy(rec.spatial_column, u"SHAPE", 31);
    rec.eflags = 0x4 | 0x20;
    rec.minx = 0, rec.miny = 0, rec.maxx = 10, rec.maxy = 10;
    rec.minz = DB_LAYER_ABSENT_MIN, rec.maxz = DB_LAYER_ABSENT_MAX;  // z empty, m set
    rec.minm = 1, rec.maxm = 2;
    rec.minimum_id = 1;
    DB_LayerSref sr{-400, -400, 1000000, 0, 1, 0, 1, 0, 0, 0, 1, 1};
    db_coordref_set_values(rec.coordref, &sr);
    db_coordref_set_text(rec.coordref, "EPSG:4326");
  }
  void TearDown() override {
    db_layer_record_free_coordrefs(&rec);
    db_layer_loader_release(c.get());
    db_free_layers_cache(c.get());
  }
  std::string row(const std::string& what, const std::string& table = "tze.layers") {
    std::vector<std::string> r = db.query("SELECT " + what + " FROM " + table);
    return r.empty() ? "<none>" : r[0];
  }
  void commit() { ASSERT_EQ(db_commit_ddlsql(c.get()), 0); }

  TestDatabase db;
  LayerConnection c{db};
  _DB_LayerRecord rec{};
};

TEST_F(LayerRows, InsertStoresTheRowsWithNullRangesAndRefusesDuplicates) {
  ASSERT_EQ(DB_sp_layers_def_insert(c.get(), &rec), 0) << c.log();
  commit();
  EXPECT_EQ(narrow(rec.table_name), "roads");  // lower-cased in the caller's record
  EXPECT_EQ(narrow(rec.spatial_column), "shape");
  EXPECT_EQ(row("table_name || ',' || spatial_column || ',' || eflags || ',' || coalesce(minz::text, 'null') || ','"
                " || minm || ',' || maxm || ',' || srid || ',' || (cdate > 0)::text"),
            "roads,shape,4,null,1,2,1,true");  // bit 0x20 cleared
  EXPECT_EQ(row("f_table_name || ',' || geometry_type || ',' || srid", "tze.geometry_columns"), "roads,3,1");

  // The layer row exists: -19, and the geometry_columns row is left as it was.
  rec.layer_id = 2;
  EXPECT_EQ(DB_sp_layers_def_insert(c.get(), &rec), TZE_LAYER_EXISTS);
  db_rollback_ddlsql(c.get());
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.geometry_columns"), std::vector<std::string>{"1"});
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.layers"), std::vector<std::string>{"1"});

  // A blank table name is refused before any SQL.
  TZS_wstrncpy(rec.table_name, u"   ", 4);
  EXPECT_EQ(DB_sp_layers_def_insert(c.get(), &rec), TZE_INVALID_LAYER_NAME);
}

TEST_F(LayerRows, DeleteRemovesRowsAndTheCachedLayer) {
  ASSERT_EQ(DB_sp_layers_def_insert(c.get(), &rec), 0) << c.log();
  commit();
  _DB_LayerRecord* cached = nullptr;
  ASSERT_EQ(DB_layer_get_info(c.get(), nullptr, 1, &cached), 0) << c.log();
  ASSERT_EQ(DB_sp_layers_def_delete(c.get(), 1), 0) << c.log();
  EXPECT_EQ(c->layer_cache->used, 0);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.layers"), std::vector<std::string>{"0"});
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.geometry_columns"), std::vector<std::string>{"0"});
  EXPECT_EQ(DB_sp_layers_def_delete(c.get(), 42), 0);
}

TEST_F(LayerRows, UpdateChangesTheOwnReferenceInPlaceAndDeclaresTheColumn) {
  ASSERT_EQ(DB_sp_layers_def_insert(c.get(), &rec), 0) << c.log();
  commit();
  // The layer is srid 1's only user: its text changes in place, and PostGIS sees the new srid.
  db_coordref_set_text(rec.coordref, "EPSG:3857");
  rec.eflags = 0x4;
  rec.minz = 5, rec.maxz = 6;
  ASSERT_EQ(DB_sp_layers_def_update(c.get(), &rec), 0) << c.log();
  commit();
  EXPECT_EQ(row("rtrim(srtext) || ',' || auth_srid", "tze.spatial_references WHERE srid = 1"), "EPSG:3857,3857");
  EXPECT_EQ(row("minz || ',' || maxz"), "5,6");
  EXPECT_EQ(row("type || ',' || srid", "public.geometry_columns WHERE f_table_name = 'roads'"), "LINESTRING,3857");

  // Shared with a raster column: the layer moves to the reference it now carries.
  db.exec("INSERT INTO tze.raster_columns (rastercolumn_id, database_name, owner, table_name, raster_column, cdate, "
          "base_rastercolumn_id, rastercolumn_mask, srid) VALUES (1, 'd', 'pelmar', 'img', 'raster', 0, 0, 0, 1)");
  DB_LayerSref sr{0, 0, 100, 0, 1, 0, 1, 0, 0, 0, 2, 1};
  db_coordref_set_values(rec.coordref, &sr);
  db_coordref_set_text(rec.coordref, "EPSG:3857");
  ASSERT_EQ(DB_sp_layers_def_update(c.get(), &rec), 0) << c.log();
  commit();
  EXPECT_EQ(row("srid"), "2");
  EXPECT_EQ(row("rtrim(srtext)", "tze.spatial_references WHERE srid = 1"), "EPSG:3857");

  // Re-projection waits for the discovery code.
  sr.srid = 0;
  db_coordref_set_values(rec.coordref, &sr);
  rec.layer_mask = DB_LAYER_MASK_REPROJECT;
  EXPECT_EQ(DB_sp_layers_def_update(c.get(), &rec), TZE_NOT_IMPLEMENTED);
}

TEST_F(LayerRows, ExtentWidensOnTheSecondaryConnection) {
  ASSERT_EQ(DB_sp_layers_def_insert(c.get(), &rec), 0) << c.log();
  commit();
  struct Case {
    double v[8];  // minx, miny, maxx, maxy, minz, minm, maxz, maxm
    const char* stored;
  } cases[] = {
      {{2, 2, 5, 5, 1, 1, 0, 0}, "0,0,10,10,null,null,1,2"},        // inside; empty z, empty m range
      {{-1, 3, 12, 4, 7, 1.5, 9, 3}, "-1,0,12,10,7,9,1,3"},         // wider x; z from nothing; m widened up
      {{0, -5, 0, 0, 8, 0.5, 8.5, 1}, "-1,-5,12,10,7,9,0.5,3"},     // z inside; m widened down
  };
  for (const Case& k : cases) {
    const double* v = k.v;
    ASSERT_EQ(DB_sp_layers_def_update_extent(c.get(), 1, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]), 0)
        << c.log();
    // Visible at once to others, whatever the primary connection does next.
    db_rollback_ddlsql(c.get());
    EXPECT_EQ(row("minx || ',' || miny || ',' || maxx || ',' || maxy || ',' || coalesce(minz::text, 'null') || ','"
                  " || coalesce(maxz::text, 'null') || ',' || minm || ',' || maxm"),
              k.stored);
  }
}

TEST_F(LayerRows, RenameAndViewTest) {
  ASSERT_EQ(DB_sp_layers_def_insert(c.get(), &rec), 0) << c.log();
  commit();
  int is_view = -1;
  ASSERT_EQ(db_is_layer_a_view(c.get(), &rec, &is_view), 0);
  EXPECT_EQ(is_view, 0);
  db.exec("CREATE VIEW pelmar.roads_v AS SELECT * FROM pelmar.roads");
  ASSERT_EQ(DB_sp_layers_def_change_table_name(c.get(), 1, u"roads_v"), 0) << c.log();
  commit();
  EXPECT_EQ(row("table_name"), "roads_v");
  EXPECT_EQ(row("f_table_name", "tze.geometry_columns"), "roads_v");
  TZS_wstrncpy(rec.table_name, u"ROADS_V", 159);
  ASSERT_EQ(db_is_layer_a_view(c.get(), &rec, &is_view), 0);
  EXPECT_EQ(is_view, 1);
  TZS_wstrncpy(rec.table_name, u"gone", 159);
  EXPECT_EQ(db_is_layer_a_view(c.get(), &rec, &is_view), TZE_TABLE_NOEXIST);
}

TEST_F(LayerRows, EditEnvelopeWidensTheLayersExtent) {
  rec.eflags = 0x4 | DB_LAYER_HAS_Z;
  ASSERT_EQ(DB_sp_layers_def_insert(c.get(), &rec), 0) << c.log();
  commit();
  _DB_StreamCaller caller{u"pelmar", "1_1"};
  TestStream s(c.get(), nullptr, &caller);
  EXPECT_EQ(DB_layer_update_extent(s.get(), &rec), -1);  // no current layer
  ASSERT_EQ(DB_stream_set_layer(s.get(), u"roads", u"shape"), 0) << c.log();
  struct Case {
    double e[8];
    int answer;
    double maxx, minz, maxz;
  } cases[] = {
      {{1, 1, 9, 9, 1, 1, 0, 0}, 0, 10, 1, 0},      // x/y inside, but the layer has z and no z range yet
      {{1, 1, 9, 9, 1, 1, 0, 0}, 0, 10, 1, 0},      // the cache still holds the stored (empty) z range
      {{0, 0, 10, 10, 1, 1, 0, 0}, 0, 10, 1, 0},    // touching the boundary from inside: the union
      {{1, 1, 12, 9, 1, 1, 0, 0}, 0, 12, 1, 0},     // wider
  };
  for (const Case& k : cases) {
    std::copy(k.e, k.e + 8, s->edit_envelope);
    _DB_LayerRecord out{};
    EXPECT_EQ(DB_layer_update_extent(s.get(), &out), k.answer);
    EXPECT_EQ(out.maxx, k.maxx);
    EXPECT_EQ(out.minz, k.minz);
    EXPECT_EQ(out.maxz, k.maxz);
  }
  // A layer without z whose extent strictly holds the envelope: nothing to write.
  db.exec("UPDATE tze.layers SET eflags = 4, minz = 0, maxz = 5");
  db_remove_cached_layer(c.get(), 1);
  ASSERT_EQ(DB_stream_set_layer(s.get(), u"roads", u"shape"), 0);
  double inside[8] = {1, 1, 9, 9, 1, 1, 2, 0};
  std::copy(inside, inside + 8, s->edit_envelope);
  _DB_LayerRecord out{};
  EXPECT_EQ(DB_layer_update_extent(s.get(), &out), -1);
}

}  // namespace
