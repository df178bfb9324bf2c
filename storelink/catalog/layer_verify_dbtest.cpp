// layer_verify_dbtest.cpp: a table checked for a new layer (names, view flag, registration, warnings of other
// spatial columns) and the stored shapes' srid, extent and ranges taken over into the layer.
#include "catalog/layer_verify.h"

#include <gtest/gtest.h>

#include <string>

#include "core/layer_coordref.h"
#include "test_catalog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class LayerVerify : public CatalogDb {
 protected:
  void SetUp() override {
    CatalogDb::SetUp();
    // Two references stand for EPSG:4326: our own numbering of it, and one with another false origin.
    add_reference(1, 4326);
    db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
            "srtext, auth_name, auth_srid, object_flags) VALUES (2, -180, -90, 1e6, -100, 1000, 0, 10, "
            "'GEOGCS[\"WGS 84\"]', 'EPSG', 4326, 0)");
  }
};

}  // namespace

TEST_F(LayerVerify, TheTableGivesTheLayerItsNamesAndMarks) {
  const std::string u = "\"" + user() + "\"";
  db.exec("CREATE TABLE " + u + ".parcels (objectid integer, photo bytea, old_shape public.geometry); "
          "CREATE VIEW " + u + ".parcels_view AS SELECT * FROM " + u + ".parcels");
  register_table(5, user(), "parcels", 0x1, "objectid");
  TestLayer l(1, user(), db.name() + ":" + user() + ".Parcels", 0x10, 1);
  _TZ_Registration reg{};
  conn.clear_log();
  ASSERT_EQ(DB_layer_verify_table(conn.get(), &l.rec, &reg), 0) << conn.log();
  EXPECT_EQ(narrow(l.rec.table_name), "parcels");
  EXPECT_EQ(narrow(l.rec.database_name), db.name());
  EXPECT_EQ(reg.registration_id, 5);
  EXPECT_EQ(l.rec.eflags & DB_LAYER_IS_VIEW, 0);
  // The column is added later; the other blob and geometry columns are named.
  EXPECT_NE(conn.log().find("Possible spatial column:  photo, old_shape."), std::string::npos) << conn.log();

  TestLayer v(2, user(), "parcels_view", 0x10, 1, u"old_shape");
  ASSERT_EQ(DB_layer_verify_table(conn.get(), &v.rec, nullptr), 0) << conn.log();
  EXPECT_NE(v.rec.eflags & DB_LAYER_IS_VIEW, 0);
}

TEST_F(LayerVerify, StoredShapesGiveTheirReferenceExtentAndRanges) {
  const std::string u = "\"" + user() + "\"";
  db.exec("CREATE TABLE " + u + ".towns (shape public.geometry(PointZ, 4326)); "
          "INSERT INTO " + u + ".towns VALUES ('SRID=4326;POINT Z (1 2 3)'), ('SRID=4326;POINT Z (5 -4 7)'), (NULL); "
          "CREATE TABLE " + u + ".empty (shape public.geometry(Point, 4326)); "
          "CREATE TABLE " + u + ".unknown (shape public.geometry); "
          "INSERT INTO " + u + ".unknown VALUES ('POINT(1 1)'); "
          "CREATE TABLE " + u + ".bare (name text)");

  TestLayer l(1, user(), "towns", 0x2 | 0x10000, 0);
  ASSERT_EQ(db_coordref_set_text(l.rec.coordref, "GEOGCS[\"WGS 84\"]"), 0);
  ASSERT_EQ(DB_layer_verify(conn.get(), &l.rec), 0) << conn.log();
  EXPECT_NE(l.rec.eflags & DB_LAYER_DBMS_GEOMETRY, 0);
  EXPECT_EQ(l.rec.minx, 1);
  EXPECT_EQ(l.rec.miny, -4);
  EXPECT_EQ(l.rec.maxx, 5);
  EXPECT_EQ(l.rec.maxy, 2);
  EXPECT_EQ(l.rec.minz, 3);
  EXPECT_EQ(l.rec.maxz, 7);
  EXPECT_EQ(l.rec.minm, DB_LAYER_ABSENT_MIN);  // no measures
  // The reference whose text is the layer's wins over our first one of that EPSG code.
  DB_LayerSref values{};
  db_coordref_get_values(l.rec.coordref, &values);
  EXPECT_EQ(values.falsex, -180);
  EXPECT_EQ(values.falsey, -90);
  EXPECT_EQ(values.xyunits, 1e6);
  EXPECT_EQ(values.zunits, 1000);
  EXPECT_EQ(values.munits, 10);

  TestLayer first(2, user(), "towns", 0x2 | 0x10000, 0);
  ASSERT_EQ(DB_layer_verify(conn.get(), &first.rec), 0);
  db_coordref_get_values(first.rec.coordref, &values);
  EXPECT_EQ(values.falsex, -400);
  EXPECT_STREQ(db_coordref_text(first.rec.coordref), "EPSG:4326");

  // Nothing to take over: no shapes, shapes without a PostGIS srid, no spatial column yet.
  for (const char* table : {"empty", "unknown", "bare"}) {
    TestLayer n(3, user(), table, 0x2, 0);
    ASSERT_EQ(DB_layer_verify(conn.get(), &n.rec), 0) << table << conn.log();
    EXPECT_EQ(n.rec.minx, DB_LAYER_ABSENT_MIN) << table;
    EXPECT_STREQ(db_coordref_text(n.rec.coordref), "") << table;
  }
}

// The declared kind of the column is checked against the flags whatever case the client writes a bare column
// name in; a quoted name in another case is another column, which the table does not have.
TEST_F(LayerVerify, TheDeclaredKindIsCheckedByTheColumnsFoldedName) {
  const std::string u = "\"" + user() + "\"";
  db.exec("CREATE TABLE " + u + ".wells (shape public.geometry(Point, 4326)); "
          "INSERT INTO " + u + ".wells VALUES ('SRID=4326;POINT(1 2)')");
  struct Case {
    const char16_t* column;
    int eflags;
    int expected;
  } cases[] = {
      {u"shape", 0x2, 0},
      {u"SHAPE", 0x2, 0},
      {u"shape", 0x2 | 0x40000, TZE_INVALID_ENTITY_TYPE},  // multipart points on a POINT column
      {u"SHAPE", 0x2 | 0x40000, TZE_INVALID_ENTITY_TYPE},
      {u"Shape", 0x10, TZE_INVALID_ENTITY_TYPE},            // areas
      {u"\"SHAPE\"", 0x2 | 0x40000, 0},                     // no such column: nothing to check yet
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(narrow(k.column));
    TestLayer l(1, user(), "wells", k.eflags, 0, k.column);
    EXPECT_EQ(DB_layer_verify(conn.get(), &l.rec), k.expected) << conn.log();
  }
  // Nothing was rewritten on the way.
  EXPECT_EQ(one("SELECT public.ST_AsText(shape) || ' ' || public.postgis_typmod_type(a.atttypmod) FROM " + u +
                ".wells, pg_attribute a WHERE a.attrelid = '" + u + ".wells'::regclass AND a.attname = 'shape'"),
            "POINT(1 2) Point");
}
