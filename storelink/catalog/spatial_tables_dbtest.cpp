// spatial_tables_dbtest.cpp: discovery of spatial tables made by other tools; re-projection of a layer's shapes
// through PROJ as one transaction, and its retry; and what PostGIS and GDAL see of layers on an EPSG reference and on one
// given only as WKT, before and after the reference changes.
#include "catalog/spatial_tables.h"
#include "catalog/layer_reproject.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "catalog/geometry_column.h"
#include "core/raw_statements.h"
#include "schema/registration_lookup.h"
#include "schema/spatial_refs.h"
#include "test_connection.h"
#include "test_instance.h"
#include "test_ogrinfo.h"
#include "testdb.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

struct OwnedRef {
  HxCoordRef* cr = nullptr;
  OwnedRef(const char* srtext, double falsex, double xyunits) {
    EXPECT_EQ(HxCoordRefCreate(&cr), 0);
    cr->falsex = cr->falsey = falsex;
    cr->xyunits = xyunits;
    cr->zunits = cr->munits = 1;
    std::strncpy(cr->srtext, srtext, sizeof cr->srtext - 1);
  }
  ~OwnedRef() { HxCoordRefFree(cr); }
};

class SpatialTables : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn.connected());
    ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
    db.exec("CREATE SCHEMA gis");
  }
  void TearDown() override { db_registration_lookup_release(conn.get()); }
  // A spatial reference stored through the layer: its srid.
  int reference(const char* srtext, double falsex, double xyunits) {
    OwnedRef r(srtext, falsex, xyunits);
    _TZ_SpatialRefInfo info{};
    info.coordref = r.cr;
    EXPECT_EQ(DB_spatial_ref_create(conn.get(), &info), 0) << conn.log();
    return info.srid;
  }
  // A registered layer on gis.<table>: registration, layers and geometry_columns rows, column declared.
  void layer(int id, const std::string& table, int eflags, int geo_type, int srid) {
    std::string n = std::to_string(id), s = std::to_string(srid);
    db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
            "object_flags, registration_date, minimum_id) VALUES (" + n + ", '" + db.name() + "', 'gis', '" + table +
            "', 'objectid', 5, 0, 1); "
            "INSERT INTO tze.geometry_columns (f_table_catalog, f_table_schema, f_table_name, f_geometry_column, "
            "geometry_type, srid) VALUES ('" + db.name() + "', 'gis', '" + table + "', 'shape', 20, " + s + "); "
            "INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
            "minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES (" + n + ", '" + db.name() + "', 'gis', '" +
            table + "', 'shape', " + std::to_string(eflags) + ", 0, 0, 0, 1, 1, 0, " + s + ", 0)");
    std::u16string t = u16(table);
    ASSERT_EQ(db_geometry_column_declare(conn.get(), u"gis", t.c_str(), u"shape", geo_type, eflags, srid), 0)
        << conn.log();
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  }
  _DB_LayerRecord record(int id, const std::string& table, int eflags, HxCoordRef* cr) {
    _DB_LayerRecord l{};
    l.layer_id = id;
    std::u16string t = u16(table);
    TZS_wstrncpy(l.owner, u"gis", TZ_REG_OWNER_LEN - 1);
    TZS_wstrncpy(l.table_name, t.c_str(), TZ_REG_TABLE_LEN - 1);
    TZS_wstrncpy(l.spatial_column, u"shape", TZ_REG_COLUMN_LEN - 1);
    l.eflags = eflags;
    l.coordref = cr;
    return l;
  }
  std::string one(const std::string& sql) {
    auto rows = db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  std::string reported(const std::string& table) {
    return one("SELECT type || ' ' || coord_dimension || ' ' || srid FROM public.geometry_columns "
               "WHERE f_table_schema = 'gis' AND f_table_name = '" + table + "'");
  }
  InstanceDatabase db;
  LayerConnection conn{db};
};

TEST_F(SpatialTables, DiscoversTablesWithOneSpatialColumnAndNoLayer) {
  int wgs84 = reference("EPSG:4326", -400, 1e9);
  db.exec("CREATE TABLE gis.parcels (id integer, shape public.geometry(MultiPolygon, 4326)); "
          "INSERT INTO gis.parcels VALUES (1, 'SRID=4326;MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))'); "
          "CREATE TABLE gis.two (a public.geometry, b public.geometry); "
          "CREATE TABLE gis.a12 (shape public.geometry); CREATE TABLE gis.a3 (shape public.geometry); "
          "CREATE TABLE gis.a12x (shape public.geometry(Point, 4326)); "
          "INSERT INTO gis.a12x VALUES ('SRID=4326;POINT(3 4)'); "
          "CREATE TABLE gis.ab (shape public.geometry); "
          "CREATE TABLE gis.lost (shape public.geometry(Point, 2056)); "
          "INSERT INTO gis.lost VALUES ('SRID=2056;POINT(2600000 1200000)'); "
          "CREATE VIEW gis.v AS SELECT * FROM gis.a12x");
  db.exec("CREATE TABLE gis.known (objectid integer, shape public.geometry)");
  layer(1, "known", 0x2, 1, wgs84);

  _DB_LayerRecord layers[10];
  HxCoordRef crs[10] = {};
  int count = 10;
  conn.clear_log();
  ASSERT_EQ(DB_layer_discover_spatial_tables(conn.get(), layers, crs, &count), 0);
  ASSERT_EQ(count, 3) << conn.log();
  EXPECT_EQ(narrow(layers[0].table_name), "a12x");
  EXPECT_EQ(layers[0].eflags, 0x2 | 0x10000 | 0x80000 | 0x20);
  EXPECT_EQ(static_cast<HxCoordRef*>(layers[0].coordref)->srid, wgs84);
  EXPECT_EQ(narrow(layers[1].table_name), "ab");  // empty: no srid, no coordinate system
  EXPECT_EQ(static_cast<HxCoordRef*>(layers[1].coordref)->srid, 0);
  EXPECT_STREQ(static_cast<HxCoordRef*>(layers[1].coordref)->srtext, "");
  EXPECT_EQ(narrow(layers[2].table_name), "parcels");
  EXPECT_EQ(narrow(layers[2].owner), "gis");
  EXPECT_EQ(narrow(layers[2].spatial_column), "shape");
  EXPECT_EQ(layers[2].eflags, 0x10 | 0x40000 | 0x10000 | 0x80000 | 0x20);
  EXPECT_EQ(layers[2].coordref, &crs[2]);
  EXPECT_EQ(crs[2].srid, wgs84);
  EXPECT_EQ(narrow(layers[2].layer_config), "DEFAULTS");
  EXPECT_GT(layers[2].minx, layers[2].maxx);  // empty extent
  // A table whose srid has no reference of ours is left out, with the two log lines.
  EXPECT_NE(conn.log().find("Error getting spatial reference info from gis.lost.shape"), std::string::npos)
      << conn.log();

  count = 1;
  ASSERT_EQ(DB_layer_discover_spatial_tables(conn.get(), layers, crs, &count), 0);
  EXPECT_EQ(count, 1);
  conn->auto_registration_off = 1;
  count = 10;
  ASSERT_EQ(DB_layer_discover_spatial_tables(conn.get(), layers, crs, &count), 0);
  EXPECT_EQ(count, 0);
  for (HxCoordRef& cr : crs) HxsCoordRefReset(&cr);
}

// Names that keep their case: a table with a layer row is known by its exact owner and name (the owner "Gis" is
// not "gis"); a discovered table's record holds the client form of its names; a name too long for the record
// leaves the table out rather than cut it.
TEST_F(SpatialTables, DiscoveryComparesExactNamesAndKeepsTheirCase) {
  int wgs84 = reference("EPSG:4326", -400, 1e9);
  const std::string long_column(40, 'g');
  db.exec("CREATE SCHEMA \"Gis\"; "
          "CREATE TABLE \"Gis\".known (objectid integer, shape public.geometry(Point, 4326)); "
          "CREATE TABLE gis.\"Parcels\" (\"Shape\" public.geometry(Point, 4326)); "
          "CREATE TABLE gis.wide (" + long_column + " public.geometry(Point, 4326)); "
          "INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
          "minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES (1, '" + db.name() + "', 'Gis', 'known', "
          "'shape', 2, 0, 0, 0, 1, 1, 0, " + std::to_string(wgs84) + ", 0)");
  _DB_LayerRecord layers[4];
  HxCoordRef crs[4] = {};
  int count = 4;
  conn.clear_log();
  ASSERT_EQ(DB_layer_discover_spatial_tables(conn.get(), layers, crs, &count), 0);
  ASSERT_EQ(count, 1) << conn.log();
  EXPECT_EQ(narrow(layers[0].owner), "gis");
  EXPECT_EQ(narrow(layers[0].table_name), "\"Parcels\"");
  EXPECT_EQ(narrow(layers[0].spatial_column), "\"Shape\"");
  EXPECT_NE(conn.log().find("gis.wide." + long_column + ": a name is too long for a layer"), std::string::npos)
      << conn.log();
  // Registered as a layer, the rows hold the exact names.
  _TZ_Registration reg{};
  reg.registration_id = 5;
  layers[0].layer_id = 5;
  ASSERT_EQ(DB_layer_register_spatial_table(conn.get(), &layers[0], &reg), 0) << conn.log();
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(one("SELECT table_name || '.' || spatial_column FROM tze.layers WHERE layer_id = 5"), "Parcels.Shape");
  EXPECT_EQ(one("SELECT table_name FROM tze.table_registry WHERE registration_id = 5"), "Parcels");
  count = 4;
  ASSERT_EQ(DB_layer_discover_spatial_tables(conn.get(), layers, crs, &count), 0);
  EXPECT_EQ(count, 0) << conn.log();
  for (HxCoordRef& cr : crs) HxsCoordRefReset(&cr);
}

// Registration of discovered tables and of a view: the caller's id and row-id column kept, the layer bits set,
// the layer's rows written. A table registered already keeps its row, id and flags; a layer registered twice
// answers -19.
TEST_F(SpatialTables, RegistersDiscoveredTablesAndViews) {
  int wgs84 = reference("EPSG:4326", -400, 1e9);
  db.exec("CREATE TABLE gis.parcels (objectid integer, shape public.geometry(MultiPolygon, 4326)); "
          "INSERT INTO gis.parcels VALUES (1, 'SRID=4326;MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))'); "
          "CREATE TABLE gis.wells (objectid integer, shape public.geometry(Point, 4326)); "
          "CREATE TABLE gis.pipes (objectid integer, shape public.geometry(LineString, 4326)); "
          "CREATE VIEW gis.wells_v AS SELECT * FROM gis.wells; "
          "INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
          "object_flags, registration_date, minimum_id) VALUES (30, lower(current_database()), 'gis', 'pipes', "
          "'objectid', 11, 0, 100)");  // row ids by the system, multiversion; no layer
  _DB_LayerRecord layers[4];
  HxCoordRef crs[4] = {};
  int count = 4;
  ASSERT_EQ(DB_layer_discover_spatial_tables(conn.get(), layers, crs, &count), 0);
  ASSERT_EQ(count, 3) << conn.log();  // parcels, pipes, wells
  auto registration = [&](const std::string& table) {
    return one("SELECT registration_id || ',' || object_flags || ',' || coalesce(rowid_column, '-') || ',' || "
               "coalesce(minimum_id::text, '-') || ',' || coalesce(config_keyword, '-') || ',' || (registration_date > 0)::text "
               "FROM tze.table_registry WHERE table_name = '" + table + "'");
  };
  auto layer_row = [&](const std::string& table) {
    return one("SELECT layer_id || ',' || eflags || ',' || srid FROM tze.layers WHERE table_name = '" + table + "'");
  };

  // A plain table: the registration the caller numbered, flag 0x4 only.
  _TZ_Registration reg{};
  reg.registration_id = 21;
  layers[0].layer_id = 1;
  ASSERT_EQ(DB_layer_register_spatial_table(conn.get(), &layers[0], &reg), 0) << conn.log();
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(registration("parcels"), "21,4,-,-,DEFAULTS,true");  // no row-id column: no minimum id stored
  EXPECT_EQ(layer_row("parcels"), "1,851984," + std::to_string(wgs84));  // 0x10 | 0x40000 | 0x10000 | 0x80000
  EXPECT_GT(reg.registration_date, 0);

  // A table the caller gives a row-id column: column and its flags kept.
  _TZ_Registration wells{};
  wells.registration_id = 22;
  wells.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
  TZS_wstrncpy(wells.rowid_column, u"objectid", TZ_REG_COLUMN_LEN - 1);
  layers[2].layer_id = 2;
  ASSERT_EQ(DB_layer_register_spatial_table(conn.get(), &layers[2], &wells), 0) << conn.log();
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(registration("wells"), "22,7,objectid,1,DEFAULTS,true");
  // An empty table has no srid: a reference without a coordinate system, stored once for every such layer.
  const std::string unknown = one("SELECT srid FROM tze.spatial_references WHERE rtrim(srtext) = 'UNKNOWN'");
  EXPECT_EQ(layer_row("wells"), "2,589826," + unknown);  // 0x2 | 0x10000 | 0x80000

  // A view: flags 0x84.
  OwnedRef view_ref("EPSG:4326", -400, 1e9);
  _DB_LayerRecord view = record(3, "wells_v", 0x2, view_ref.cr);
  _TZ_Registration view_reg{};
  view_reg.registration_id = 23;
  ASSERT_EQ(DB_layer_register_spatial_table(conn.get(), &view, &view_reg), 0) << conn.log();
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(registration("wells_v"), "23,132,-,-,-,true");
  EXPECT_EQ(layer_row("wells_v"), "3,2," + std::to_string(wgs84));

  // Registered already (-218 from the insert): the row keeps its id, its row-id column, minimum id and date, and
  // its flags gain the layer bit; the caller's record holds that row.
  _TZ_Registration pipes{};
  pipes.registration_id = 31;
  layers[1].layer_id = 4;
  conn.clear_log();
  ASSERT_EQ(DB_layer_register_spatial_table(conn.get(), &layers[1], &pipes), 0) << conn.log();
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_NE(conn.log().find("Table registration entry already exists"), std::string::npos) << conn.log();
  EXPECT_EQ(registration("pipes"), "30,15,objectid,100,DEFAULTS,false");
  EXPECT_EQ(pipes.registration_id, 30);
  EXPECT_EQ(layer_row("pipes"), "4,589828," + unknown);  // 0x4 | 0x10000 | 0x80000
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry WHERE registration_id = 31"), "0");

  // The same layer again: its registration stays, the layer insert answers -19.
  _TZ_Registration again{};
  again.registration_id = 40;
  layers[0].layer_id = 5;
  EXPECT_EQ(DB_layer_register_spatial_table(conn.get(), &layers[0], &again), TZE_LAYER_EXISTS);
  db_rollback_ddlsql(conn.get());
  EXPECT_EQ(registration("parcels"), "21,4,-,-,DEFAULTS,true");
  EXPECT_EQ(one("SELECT count(*) FROM tze.layers"), "4");
  EXPECT_EQ(one("SELECT count(*) FROM tze.spatial_references"), "2");
  for (HxCoordRef& cr : crs) HxsCoordRefReset(&cr);
}

TEST_F(SpatialTables, ReprojectsInBatchesThroughProj) {
  int wgs84 = reference("EPSG:4326", -400, 1e9);
  db.exec("CREATE TABLE gis.towns (objectid integer PRIMARY KEY, shape public.geometry); "
          "INSERT INTO gis.towns SELECT i, public.ST_MakePoint((i % 360) - 180 + 0.5, (i % 170) - 85 + 0.25, i) "
          "FROM generate_series(1, 2500) i; "
          "INSERT INTO gis.towns VALUES (2501, NULL); "
          "CREATE INDEX towns_shape ON gis.towns USING GIST (shape)");
  layer(7, "towns", 0x2 | 0x10000, 1, wgs84);
  EXPECT_EQ(reported("towns"), "POINT 3 4326");

  OwnedRef mercator(kMercatorWkt, -2.1e7, 100);
  _DB_LayerRecord l = record(7, "towns", 0x2 | 0x10000, mercator.cr);
  conn->autocommit_interval = 1000;
  conn.clear_log();
  ASSERT_EQ(S_layer_transform_geometries(conn.get(), &l), 0) << conn.log();
  for (const char* line : {"Upgrading spatial reference for layer 'towns'.",
                           "Layer is in NORMAL_IO mode ... disabling spatial indexes.",
                           "1000 positioned updates on table 'towns'.",
                           "2000 positioned updates on table 'towns'.",
                           "2500 positioned updates on table 'towns'.",
                           "Layer is in NORMAL_IO mode ... re-enabling spatial indexes.",
                           "Committing the re-projection of layer 'towns'.",
                           "Successfully upgraded spatial reference for layer 'towns'."})
    EXPECT_NE(conn.log().find(line), std::string::npos) << line << "\n" << conn.log();

  int new_srid = mercator.cr->srid;
  EXPECT_NE(new_srid, wgs84);
  EXPECT_EQ(reported("towns"), "POINT 3 3857");
  EXPECT_EQ(one("SELECT srid FROM tze.geometry_columns WHERE f_table_name = 'towns'"), std::to_string(new_srid));
  EXPECT_EQ(one("SELECT count(*) FROM pg_indexes WHERE indexname = 'towns_shape'"), "1");
  // Row 10 was (-169.5, -74.75, 10): PROJ's spherical Mercator, z untouched.
  EXPECT_EQ(one("SELECT round(public.ST_X(shape)::numeric, 3) || ' ' || round(public.ST_Y(shape)::numeric, 3) || "
                "' ' || public.ST_Z(shape) FROM gis.towns WHERE objectid = 10"),
            "-18868653.689 -12825582.504 10");
  EXPECT_EQ(one("SELECT count(*) FROM gis.towns WHERE shape IS NULL"), "1");
}

// A re-projection that fails half way (the update of row 1500 refused) leaves the layer as it was: every row in
// its old system, the column still declared with the old srid, the layer's row and its spatial index unchanged.
// Run again, every row ends transformed exactly once. So does a table an earlier attempt left half moved (its
// column relaxed, the first 1000 rows committed in the new system): only the rest moves.
TEST_F(SpatialTables, AFailedReprojectionLeavesTheLayerAsItWasAndARetryMovesEachRowOnce) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    const char* old_srid;  // PostGIS srids of the two systems
    const char* new_srid;
    bool half_moved;       // an earlier attempt committed rows 1..1000 in the new system
  } cases[] = {
      {"between EPSG systems", "EPSG:4326", kMercatorWkt, "4326", "3857", false},
      {"between systems without an EPSG code", kLocalTmercA, kLocalTmercB, "0", "0", false},
      {"a table left half moved", "EPSG:4326", kMercatorWkt, "4326", "3857", true},
  };
  int id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ++id;
    const std::string table = "towns" + std::to_string(id), q = "gis." + table;
    int from = reference(k.from, -1e7 - id, 100);  // a reference of each case's own
    db.exec("CREATE TABLE " + q + " (objectid integer PRIMARY KEY, shape public.geometry); "
            "INSERT INTO " + q + " SELECT i, public.ST_MakePoint((i % 40) - 20 + 0.5, (i % 30) - 15 + 0.25) "
            "FROM generate_series(1, 2500) i");
    layer(id, table, 0x2, 1, from);
    const std::string declared = "POINT 2 " + std::string(k.old_srid);
    db.exec("CREATE INDEX " + table + "_shape ON " + q + " USING GIST (shape); "
            "CREATE TABLE " + q + "_before AS SELECT * FROM " + q);
    const std::string srids = "SELECT string_agg(DISTINCT public.ST_SRID(shape)::text, ',') FROM " + q;
    const std::string layer_srid = "SELECT srid FROM tze.layers WHERE layer_id = " + std::to_string(id);
    const std::string gist = "SELECT count(*) FROM pg_indexes WHERE schemaname = 'gis' AND tablename = '" + table +
                             "' AND indexdef LIKE '%USING gist%'";
    OwnedRef to(k.to, -2.1e7, 100);
    _DB_LayerRecord l = record(id, table, 0x2, to.cr);
    conn->autocommit_interval = 1000;
    if (k.half_moved) {
      db.exec("ALTER TABLE " + q + " ALTER COLUMN shape TYPE public.geometry; UPDATE " + q +
              " SET shape = public.ST_SetSRID(public.ST_Transform(shape, $p$" + std::string(k.from) + "$p$, $p$" + k.to +
              "$p$), " + k.new_srid + ") WHERE objectid <= 1000");
      EXPECT_EQ(one(srids), std::string(k.new_srid) + "," + k.old_srid);
    } else {
      EXPECT_EQ(reported(table), declared);
      // The update of row 1500 fails until the trigger goes.
      db.exec("CREATE FUNCTION gis.refuse_" + table + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
              "RAISE EXCEPTION 'refused'; END $$; "
              "CREATE TRIGGER refuse BEFORE UPDATE ON " + q + " FOR EACH ROW WHEN (NEW.objectid = 1500) "
              "EXECUTE FUNCTION gis.refuse_" + table + "()");
      const std::string srid_before = one(layer_srid);
      ASSERT_NE(S_layer_transform_geometries(conn.get(), &l), 0) << conn.log();
      EXPECT_EQ(one("SELECT count(*) FROM " + q + " t JOIN " + q + "_before b USING (objectid) "
                    "WHERE public.ST_AsText(t.shape) <> public.ST_AsText(b.shape)"),
                "0");
      EXPECT_EQ(one(srids), k.old_srid);
      EXPECT_EQ(reported(table), declared) << "the column keeps its declared srid";
      EXPECT_EQ(one(layer_srid), srid_before);
      EXPECT_EQ(one(gist), "1");
      db.exec("DROP TRIGGER refuse ON " + q);
    }
    conn.clear_log();
    ASSERT_EQ(S_layer_transform_geometries(conn.get(), &l), 0) << conn.log();
    EXPECT_EQ(reported(table), "POINT 2 " + std::string(k.new_srid));
    EXPECT_EQ(one(layer_srid), std::to_string(to.cr->srid));
    EXPECT_EQ(one(gist), "1");
    // Each row once: where PROJ through PostGIS puts the row it had before the first attempt.
    EXPECT_EQ(one("SELECT count(*) FROM " + q + " t JOIN " + q + "_before b USING (objectid) WHERE "
                  "public.ST_Distance(t.shape, public.ST_SetSRID(public.ST_Transform(b.shape, $p$" +
                  std::string(k.from) + "$p$, $p$" + k.to + "$p$), public.ST_SRID(t.shape))) < 0.01"),
              "2500");
  }
}

TEST_F(SpatialTables, ReprojectionWithoutATransformationFails) {
  int local = reference("LOCAL_CS[\"plant\",UNIT[\"metre\",1]]", 0, 1000);
  db.exec("CREATE TABLE gis.pipes (objectid integer PRIMARY KEY, shape public.geometry); "
          "INSERT INTO gis.pipes VALUES (1, 'LINESTRING(0 0, 5 5)')");
  layer(3, "pipes", 0x4, 3, local);
  OwnedRef wgs84("EPSG:4326", -400, 1e9);
  _DB_LayerRecord l = record(3, "pipes", 0x4, wgs84.cr);
  conn.clear_log();
  EXPECT_EQ(S_layer_transform_geometries(conn.get(), &l), -1);
  EXPECT_NE(conn.log().find("No transformation"), std::string::npos) << conn.log();
  EXPECT_EQ(one("SELECT public.ST_AsText(shape) FROM gis.pipes"), "LINESTRING(0 0,5 5)");
}

// The interoperability promise: what other tools see of layers on an EPSG reference and on one given only as
// WKT, before and after a layer's reference changes.
TEST_F(SpatialTables, PostgisAndOgrinfoSeeTypeAndCrs) {
  int wgs84 = reference("EPSG:4326", -400, 1e9);
  int mercator = reference(kMercatorWkt, -2.1e7, 100);
  db.exec("CREATE TABLE gis.cities (objectid integer PRIMARY KEY, shape public.geometry); "
          "INSERT INTO gis.cities VALUES (1, 'POINT(10 50 100)'); "
          "CREATE TABLE gis.roads (objectid integer PRIMARY KEY, shape public.geometry); "
          "INSERT INTO gis.roads VALUES (1, 'LINESTRING M (0 0 1, 1000 1000 2)')");
  layer(1, "cities", 0x2 | 0x10000, -1, wgs84);
  layer(2, "roads", 0x4 | 0x40000 | 0x80000, -1, mercator);
  EXPECT_EQ(reported("cities"), "POINT 3 4326");
  EXPECT_EQ(reported("roads"), "MULTILINESTRINGM 3 3857");
  EXPECT_EQ(one("SELECT public.ST_SRID(shape) FROM gis.roads"), "3857");

  bool gdal = have_ogrinfo();
  if (gdal) {
    std::string cities = ogrinfo(db, "gis.cities"), roads = ogrinfo(db, "gis.roads");
    EXPECT_NE(cities.find("Geometry: 3D Point"), std::string::npos) << cities;
    EXPECT_NE(cities.find("ID[\"EPSG\",4326]"), std::string::npos) << cities;
    EXPECT_NE(roads.find("Geometry: Measured Multi Line String"), std::string::npos) << roads;
    EXPECT_NE(roads.find("ID[\"EPSG\",3857]"), std::string::npos) << roads;
  }

  // The cities layer moves to the WKT reference: re-projected, and both tools see the new CRS.
  OwnedRef to(kMercatorWkt, -2.1e7, 100);
  _DB_LayerRecord l = record(1, "cities", 0x2 | 0x10000, to.cr);
  ASSERT_EQ(S_layer_transform_geometries(conn.get(), &l), 0) << conn.log();
  EXPECT_EQ(to.cr->srid, mercator);
  EXPECT_EQ(reported("cities"), "POINT 3 3857");
  EXPECT_EQ(one("SELECT round(public.ST_X(shape)) || ' ' || round(public.ST_Y(shape)) FROM gis.cities"),
            "1113195 6446276");
  if (!gdal) GTEST_SKIP() << "ogrinfo (Debian package gdal-bin) is not installed";
  std::string cities = ogrinfo(db, "gis.cities");
  EXPECT_NE(cities.find("Geometry: 3D Point"), std::string::npos) << cities;
  EXPECT_NE(cities.find("ID[\"EPSG\",3857]"), std::string::npos) << cities;
}

}  // namespace
