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
#include "schema/registration_lookup.h"
#include "test_connection.h"
#include "test_instance.h"
#include "test_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class LayerRows : public InstanceTest {
 protected:
  LayerRows() : InstanceTest(u"pelmar") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InstanceTest::SetUp());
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
    db_registration_lookup_release(c.get());
  }
  std::string row(const std::string& what, const std::string& table = "tze.layers") {
    std::vector<std::string> r = db.query("SELECT " + what + " FROM " + table);
    return r.empty() ? "<none>" : r[0];
  }
  void commit() { ASSERT_EQ(db_commit_ddlsql(c.get()), 0); }
  // Gives the layer record the reference `sr` named by `text`, updates the layer and commits.
  void update_reference(const DB_LayerSref& sr, const char* text) {
    db_coordref_set_values(rec.coordref, &sr);
    db_coordref_set_text(rec.coordref, text);
    ASSERT_EQ(DB_sp_layers_def_update(c.get(), &rec), 0) << c.log();
    commit();
  }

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
  // The layer is srid 1's only user: its text changes in place, and PostGIS sees the new srid. A WKT text is
  // identified as at creation; a text PROJ cannot identify leaves srid 0.
  rec.eflags = 0x4;
  rec.minz = 5, rec.maxz = 6;
  struct Case {
    const char* text;
    const char* authority;
    const char* declared;
  } cases[] = {
      {pelmar::testing::kMercatorWkt, "EPSG3857", "LINESTRING,3857"},
      {"LOCAL_CS[\"plant\",UNIT[\"metre\",1]]", "-", "LINESTRING,0"},
      {"EPSG:3857", "EPSG3857", "LINESTRING,3857"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    db_coordref_set_text(rec.coordref, k.text);
    ASSERT_EQ(DB_sp_layers_def_update(c.get(), &rec), 0) << c.log();
    commit();
    EXPECT_EQ(row("coalesce(auth_name || auth_srid, '-')", "tze.spatial_references WHERE srid = 1"), k.authority);
    EXPECT_EQ(row("type || ',' || srid", "public.geometry_columns WHERE f_table_name = 'roads'"), k.declared);
  }
  EXPECT_EQ(row("rtrim(srtext)", "tze.spatial_references WHERE srid = 1"), "EPSG:3857");
  EXPECT_EQ(row("minz || ',' || maxz"), "5,6");

  // Shared with a raster column: the layer moves to the reference it now carries.
  db.exec("INSERT INTO tze.raster_columns (rastercolumn_id, database_name, owner, table_name, raster_column, cdate, "
          "base_rastercolumn_id, rastercolumn_mask, srid) VALUES (1, 'd', 'pelmar', 'img', 'raster', 0, 0, 0, 1)");
  ASSERT_NO_FATAL_FAILURE(update_reference({0, 0, 100, 0, 1, 0, 1, 0, 0, 0, 2, 1}, "EPSG:3857"));
  EXPECT_EQ(row("srid"), "2");
  EXPECT_EQ(row("rtrim(srtext)", "tze.spatial_references WHERE srid = 1"), "EPSG:3857");
}

// The srid of a new layer's reference, and of an updated layer whose reference another layer shares: an equal
// stored reference whatever srid the record carries, else a new one stored with its EPSG authority.
TEST_F(LayerRows, LayersFindOrCreateTheirSrid) {
  struct Case {
    const char* table;
    int carried_srid;
    double falsex, xyunits;
    const char* text;
    int stored_srid;
  } cases[] = {
      {"a", 0, -400, 1000000, "EPSG:4326", 1},    // no srid: the equal reference
      {"b", 42, 0, 100, "EPSG:3857", 2},          // a stale srid: the equal reference
      {"c", 1, 2400000, 1000, "EPSG:2056", 3},    // srid 1's number, another reference: stored as new
      {"d", 0, 2400000, 1000, "EPSG:2056", 3},    // the same again: reused
      {"e", 0, 2400000, 1000, "", 4},             // no coordinate system
      {"f", 0, 2400000, 1000, "UNKNOWN", 4},      // the same: no second reference
  };
  int id = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    db.exec(std::string("CREATE TABLE pelmar.") + k.table + " (objectid integer, shape geometry)");
    rec.layer_id = ++id;
    TZS_wstrncpy(rec.table_name, pelmar::testing::u16(k.table).c_str(), 159);
    DB_LayerSref sr{k.falsex, k.falsex, k.xyunits, 0, 1, 0, 1, 0, 0, 0, k.carried_srid, 1};
    db_coordref_set_values(rec.coordref, &sr);
    db_coordref_set_text(rec.coordref, k.text);
    ASSERT_EQ(DB_sp_layers_def_insert(c.get(), &rec), 0) << c.log();
    commit();
    EXPECT_EQ(row("srid", "tze.layers WHERE table_name = '" + std::string(k.table) + "'"),
              std::to_string(k.stored_srid));
    DB_LayerSref now{};
    db_coordref_get_values(rec.coordref, &now);
    EXPECT_EQ(now.srid, k.stored_srid);
  }
  EXPECT_EQ(row("count(*)", "tze.spatial_references"), "4");
  EXPECT_EQ(row("auth_name || ':' || auth_srid", "tze.spatial_references WHERE srid = 3"), "EPSG:2056");
  EXPECT_EQ(row("rtrim(srtext) || ':' || coalesce(auth_srid, 0)", "tze.spatial_references WHERE srid = 4"),
            "UNKNOWN:0");

  // Layers c and d share srid 3: d's new reference is stored anew for d alone, c keeps srid 3 as it was.
  rec.layer_id = 14;
  TZS_wstrncpy(rec.table_name, u"d", 159);
  ASSERT_NO_FATAL_FAILURE(update_reference({2400000, 2400000, 1000, 0, 1, 0, 1, 0, 0, 0, 3, 1}, "EPSG:21781"));
  EXPECT_EQ(row("srid", "tze.layers WHERE table_name = 'd'"), "5");
  EXPECT_EQ(row("srid", "tze.layers WHERE table_name = 'c'"), "3");
  EXPECT_EQ(row("rtrim(srtext)", "tze.spatial_references WHERE srid = 3"), "EPSG:2056");
  EXPECT_EQ(row("auth_srid", "tze.spatial_references WHERE srid = 5"), "21781");
}

// An update whose reference has no srid and whose mask has bit 0x8 re-projects the layer's shapes first: they
// equal PostGIS's own transform of the old ones, and the layer is on the new srid. Without a transformation
// between the two systems the answer is -1 and nothing changes.
TEST_F(LayerRows, UpdateReprojectsTheShapes) {
  db.exec("ALTER TABLE pelmar.roads ADD PRIMARY KEY (objectid);"
          "INSERT INTO pelmar.roads SELECT g, public.ST_SetSRID(public.ST_MakeLine(public.ST_MakePoint(g % 170, "
          "g % 80), public.ST_MakePoint(g % 170 + 0.5, g % 80 - 0.25)), 4326) FROM generate_series(2, 40) g;"
          "INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
          "object_flags, registration_date, minimum_id) VALUES (1, lower(current_database()), 'pelmar', 'roads', "
          "'objectid', 5, 0, 1);"
          "CREATE TABLE pelmar.expected AS SELECT objectid, public.ST_Transform(shape, 3857) AS shape "
          "FROM pelmar.roads");
  ASSERT_EQ(DB_sp_layers_def_insert(c.get(), &rec), 0) << c.log();
  commit();

  // A local system has no transformation from WGS 84: -1, and the layer, its shapes and the references stay.
  DB_LayerSref local{0, 0, 1000, 0, 1, 0, 1, 0, 0, 0, 0, 1};
  db_coordref_set_values(rec.coordref, &local);
  db_coordref_set_text(rec.coordref, "LOCAL_CS[\"plant\",UNIT[\"metre\",1]]");
  rec.layer_mask = DB_LAYER_MASK_REPROJECT;
  rec.description[0] = u'x';
  EXPECT_EQ(DB_sp_layers_def_update(c.get(), &rec), TZE_FAILURE);
  db_rollback_ddlsql(c.get());
  EXPECT_EQ(row("srid || ',' || coalesce(description, '') || ',' || layer_mask"), "1,,0");
  EXPECT_EQ(row("count(*)", "tze.spatial_references"), "2");
  EXPECT_EQ(row("public.ST_AsText(shape)", "pelmar.roads WHERE objectid = 1"), "LINESTRING(0 0,1 1)");

  // To Web Mercator (srid 2's values): the shapes move, the layer follows, the mask bit is not stored.
  ASSERT_NO_FATAL_FAILURE(update_reference({0, 0, 100, 0, 1, 0, 1, 0, 0, 0, 0, 1}, "EPSG:3857"));
  EXPECT_EQ(row("srid || ',' || layer_mask"), "2,0");
  EXPECT_EQ(row("srid", "tze.geometry_columns"), "2");
  EXPECT_EQ(row("type || ',' || srid", "public.geometry_columns WHERE f_table_name = 'roads'"), "LINESTRING,3857");
  EXPECT_EQ(row("count(*) || ',' || bool_and(public.ST_HausdorffDistance(r.shape, e.shape) < 1e-6)::text",
                "pelmar.roads r JOIN pelmar.expected e USING (objectid)"),
            "40,true");
  EXPECT_EQ(row("count(*)", "tze.spatial_references"), "2");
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
