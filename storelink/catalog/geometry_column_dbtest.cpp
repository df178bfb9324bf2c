// geometry_column_dbtest.cpp: a layer's geometry column as PostGIS and GDAL see it after the declaration: type,
// Z and M, and the PostGIS srid of the layer's spatial reference, re-declared when the reference changes.
#include "catalog/geometry_column.h"

#include <gtest/gtest.h>

#include <string>

#include "core/raw_statements.h"
#include "test_connection.h"
#include "test_instance.h"
#include "test_ogrinfo.h"
#include "testdb.h"

using namespace pelmar::testing;

namespace {

// Each test gets a new instance holding three spatial references and the table gis.pts, whose
// shape column carries no type modifier. Declarations run on conn and their effect is read back
// through db, from PostGIS's own geometry_columns view, the stored values or ogrinfo. A
// declaration does not commit, so each test ends the transaction with db_commit_ddlsql or
// db_rollback_ddlsql before it reads the result.
class GeometryColumn : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so no test works on a half-made
  // instance.
  void SetUp() override {
    ASSERT_TRUE(conn.connected());
    ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
    // srid 1: EPSG 4326 by its authority; 2: EPSG 3857; 3: no authority (our own system).
    db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
            "srtext, auth_name, auth_srid, object_flags) VALUES "
            "(1, -400, -400, 1e9, 0, 1, 0, 1, 'GEOGCS[\"WGS 84\"]', 'EPSG', 4326, 1), "
            "(2, -2e7, -2e7, 1e4, 0, 1, 0, 1, 'EPSG:3857', 'epsg', 3857, 1), "
            "(3, 0, 0, 1000, 0, 1, 0, 1, 'LOCAL_CS[\"plant\"]', NULL, NULL, 1)");
    // With no type modifier on shape, the view reports "GEOMETRY 2 0" until a declaration
    // succeeds; the refusal test compares against that text.
    db.exec("CREATE SCHEMA gis; CREATE TABLE gis.pts (id integer PRIMARY KEY, shape public.geometry)");
  }
  // type, coordinate dimension and srid as public.geometry_columns reports them.
  std::string reported(const std::string& table, const std::string& column = "shape") {
    // The dimension counts Z and M alike, so 3 alone is ambiguous: the view writes M without Z
    // into the type ("POINTM 3") and leaves Z as "POINT 3".
    auto rows = db.query("SELECT type || ' ' || coord_dimension || ' ' || srid FROM public.geometry_columns "
                         "WHERE f_table_schema = 'gis' AND f_table_name = '" + table +
                         "' AND f_geometry_column = '" + column + "'");
    // A column the view does not list gives an empty string, which fails the comparison instead of
    // indexing an empty result.
    return rows.empty() ? "" : rows[0];
  }
  InstanceDatabase db;
  // Built from db, so it must stay declared after it: members are constructed in this order and
  // destroyed in reverse, closing conn first.
  LayerConnection conn{db};
};

TEST_F(GeometryColumn, GeometryTypesFollowFlagsAndNames) {
  struct Case {
    int eflags, type;
  } cases[] = {{0x2, 1},           {0x2 | 0x40000, 7}, {0x4, 3},  {0x8, 3}, {0x4 | 0x8 | 0x40000, 9},
               {0x10, 5},          {0x10 | 0x40000, 11}, {0x2 | 0x4, 0}, {0, 0}, {0x2 | 0x10 | 0x40000, 0}};
  for (const Case& c : cases) {
    // -1 is no geometry type, so a call that leaves its output unwritten cannot pass, even where 0
    // is expected.
    int type = -1;
    // Z and M are set in every case to show they do not affect the type. Lines and simple lines
    // count as one kind: 0x4 | 0x8 with the multipart bit gives 9, while points with lines (0x2 |
    // 0x4) give 0.
    db_eflags_to_geo_type(c.eflags | 0x10000 | 0x80000, &type);
    EXPECT_EQ(type, c.type) << std::hex << c.eflags;
  }
  int flags = 0;
  db_geo_type_to_eflags(6, &flags);
  // A collection may hold every kind: 0x40000 | 0x10 | 0x4 | 0x2 = 0x40016.
  EXPECT_EQ(flags, 0x40016);
  db_geo_type_to_eflags(10, &flags);
  EXPECT_EQ(flags, 0x40010);
  // 12 is one past the last code. flags still holds 0x40010 from the call before, so the 0 must
  // have been written by this one.
  db_geo_type_to_eflags(12, &flags);
  EXPECT_EQ(flags, 0);
  struct Name {
    const char16_t* name;
    int type;
  } names[] = {{u"ST_MULTIPOLYGON", 11}, {u"ST_POINT", 1}, {u"ST_MULTIPOINT", 7}, {u"ST_GEOMCOLLECTION", 6},
               {u"MULTILINESTRING", 9},  {u"POLYGON", 5},  {u"GEOMETRYCOLLECTION", 6}, {u"GEOMETRY", 0},
               {u"NUMBER", 0}};
  for (const Name& n : names) {
    int type = -1;
    // Several names contain a shorter one: MULTIPOINT contains POINT, and GEOMETRYCOLLECTION
    // starts with GEOMETRY. The longer name has to win.
    db_get_geo_type_by_name(n.name, &type);
    EXPECT_EQ(type, n.type);
  }
  EXPECT_EQ(db_postgis_type_name(11, 0x10 | 0x40000 | 0x10000 | 0x80000), "MultiPolygonZM");
  EXPECT_EQ(db_postgis_type_name(1, 0x80000), "PointM");
  EXPECT_EQ(db_postgis_type_name(0, 0), "Geometry");
}

TEST_F(GeometryColumn, PostgisSridIsTheEpsgCodeOrZero) {
  int pg = -1;
  for (auto [srid, expected] : {std::pair{1, 4326}, {2, 3857}, {3, 0}}) {
    // Reference 2 stores its authority as lower-case 'epsg' and must still resolve to 3857.
    ASSERT_EQ(db_postgis_srid(conn.get(), srid, &pg), 0) << conn.log();
    EXPECT_EQ(pg, expected) << srid;
  }
  EXPECT_EQ(db_postgis_srid(conn.get(), 99, &pg), -255);
  // The table and column exist, so -255 can only come from the unknown reference.
  EXPECT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"pts", u"shape", -1, 0x2, 99), -255);
  // An EPSG code PostGIS does not list is not an srid other tools could resolve.
  db.exec("UPDATE tze.spatial_references SET auth_srid = 999999 WHERE srid = 3; "
          "UPDATE tze.spatial_references SET auth_name = 'EPSG' WHERE srid = 3");
  ASSERT_EQ(db_postgis_srid(conn.get(), 3, &pg), 0);
  EXPECT_EQ(pg, 0);
}

TEST_F(GeometryColumn, DeclaresTypeDimensionsAndSridForPostgis) {
  struct Case {
    int geo_type, eflags;
    std::string expected;
  } cases[] = {
      {-1, 0x2, "POINT 2 4326"},
      {-1, 0x2 | 0x10000, "POINT 3 4326"},
      {-1, 0x2 | 0x80000, "POINTM 3 4326"},
      {-1, 0x2 | 0x10000 | 0x80000, "POINT 4 4326"},
      {-1, 0x10 | 0x40000 | 0x10000, "MULTIPOLYGON 3 4326"},
      {9, 0x4 | 0x40000, "MULTILINESTRING 2 4326"},
      {0, 0x2 | 0x4 | 0x10, "GEOMETRY 2 4326"},
  };
  for (const Case& c : cases) {
    // Made again for each case, so every declaration starts from an untyped column, not from the
    // previous case's type.
    db.exec("DROP TABLE IF EXISTS gis.t; CREATE TABLE gis.t (id integer, shape public.geometry)");
    // The unquoted names T and SHAPE fold to lower case and find gis.t.shape. A geo_type of -1
    // takes the type from the flags; 9 and 0 are given outright.
    ASSERT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"T", u"SHAPE", c.geo_type, c.eflags, 1), 0)
        << conn.log();
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
    EXPECT_EQ(reported("t"), c.expected) << std::hex << c.eflags;
  }
}

TEST_F(GeometryColumn, ValuesTakeTheDeclaredSridDimensionsAndMultiType) {
  db.exec("INSERT INTO gis.pts VALUES (1, 'POLYGON((0 0, 1 0, 1 1, 0 0))'), (2, NULL), "
          "(3, 'MULTIPOLYGON(((5 5, 6 5, 6 6, 5 5)))')");
  ASSERT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"pts", u"shape", -1, 0x10 | 0x40000 | 0x10000, 2), 0)
      << conn.log();
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(reported("pts"), "MULTIPOLYGON 3 3857");
  // string_agg skips nulls, so coalesce keeps row 2 visible. Row 1's single polygon is wrapped
  // into a multipolygon and both shapes gain Z = 0; the coordinates keep their numbers, as only
  // the srid label is set and nothing is reprojected.
  EXPECT_EQ(db.query("SELECT string_agg(coalesce(ST_AsEWKT(shape), 'null'), ';' ORDER BY id) FROM gis.pts")[0],
            "SRID=3857;MULTIPOLYGON(((0 0 0,1 0 0,1 1 0,0 0 0)));null;"
            "SRID=3857;MULTIPOLYGON(((5 5 0,6 5 0,6 6 0,5 5 0)))");

  // A change of reference re-declares the column; a reference PostGIS does not know gives srid 0.
  ASSERT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"pts", u"shape", -1, 0x10 | 0x40000 | 0x10000, 3), 0);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(reported("pts"), "MULTIPOLYGON 3 0");
  // Two of the three rows: ST_SRID of the null shape is null and does not match.
  EXPECT_EQ(db.query("SELECT count(*) FROM gis.pts WHERE ST_SRID(shape) = 0")[0], "2");

  // The same declaration again leaves the table as it is (no rewrite: the file stays the same).
  std::string file = db.query("SELECT pg_relation_filenode('gis.pts')")[0];
  // Type 11 is given outright where the earlier calls derived it from the flags; both mean the
  // same declaration.
  ASSERT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"pts", u"shape", 11, 0x10 | 0x40000 | 0x10000, 3), 0);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  // PostgreSQL gives a table a new file node when it rewrites it, so an equal number shows that no
  // rewrite took place.
  EXPECT_EQ(db.query("SELECT pg_relation_filenode('gis.pts')")[0], file);
}

TEST_F(GeometryColumn, RefusesMissingTablesColumnsAndValuesThatDoNotFit) {
  EXPECT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"nosuch", u"shape", -1, 0x2, 1), -37);
  EXPECT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"pts", u"nosuch", -1, 0x2, 1), -38);
  // id exists but is an integer column, which is answered like a missing one.
  EXPECT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"pts", u"id", -1, 0x2, 1), -38);
  EXPECT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"pts", nullptr, -1, 0x2, 1), -65);
  // The whole text is taken as one table name, which matches nothing. The insert that follows
  // needs gis.pts to be still there.
  EXPECT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"pts\"; DROP TABLE gis.pts; --", u"shape", -1, 0x2, 1),
            -37);
  // A line cannot become a point: the statement fails and the column keeps its old declaration.
  db.exec("INSERT INTO gis.pts VALUES (1, 'LINESTRING(0 0, 1 1)')");
  EXPECT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"pts", u"shape", -1, 0x2, 1), -51);
  // After a failed statement PostgreSQL refuses further ones in the transaction until it is rolled
  // back.
  ASSERT_EQ(db_rollback_ddlsql(conn.get()), 0);
  EXPECT_EQ(reported("pts"), "GEOMETRY 2 0");
  EXPECT_EQ(db.query("SELECT count(*) FROM gis.pts")[0], "1");
}

TEST_F(GeometryColumn, OgrinfoSeesTypeAndCrsAfterEachDeclaration) {
  if (!have_ogrinfo()) GTEST_SKIP() << "ogrinfo (Debian package gdal-bin) is not installed";
  db.exec("CREATE TABLE gis.roads (id integer PRIMARY KEY, shape public.geometry); "
          "INSERT INTO gis.pts VALUES (1, 'POINT(10 50)'); INSERT INTO gis.roads VALUES (1, 'LINESTRING(0 0, 1 1)')");
  ASSERT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"pts", u"shape", -1, 0x2 | 0x10000, 1), 0) << conn.log();
  ASSERT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"roads", u"shape", -1, 0x4 | 0x40000 | 0x80000, 2), 0);
  // One commit covers both tables. ogrinfo is a separate program and sees only committed
  // declarations.
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  std::string pts = ogrinfo(db, "gis.pts"), roads = ogrinfo(db, "gis.roads");
  EXPECT_NE(pts.find("Geometry: 3D Point"), std::string::npos) << pts;
  EXPECT_NE(pts.find("ID[\"EPSG\",4326]"), std::string::npos) << pts;
  // Flags 0x4 | 0x40000 | 0x80000 ask for multipart lines with M and no Z, so the stored single
  // line has to be carried over as a measured multi line.
  EXPECT_NE(roads.find("Geometry: Measured Multi Line String"), std::string::npos) << roads;
  EXPECT_NE(roads.find("ID[\"EPSG\",3857]"), std::string::npos) << roads;

  // The reference changes: both tools follow.
  ASSERT_EQ(db_geometry_column_declare(conn.get(), u"gis", u"pts", u"shape", -1, 0x2 | 0x10000, 2), 0);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(reported("pts"), "POINT 3 3857");
  // Run again because the earlier text describes the column under its old reference.
  pts = ogrinfo(db, "gis.pts");
  EXPECT_NE(pts.find("ID[\"EPSG\",3857]"), std::string::npos) << pts;
}

}  // namespace
