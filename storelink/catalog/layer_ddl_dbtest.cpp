// layer_ddl_dbtest.cpp: business tables made layers of every geometry kind (their columns seen by PostGIS and
// ogrinfo), row-id columns found or added, multiversion adds tables, placeholder tables, grants on a layer's
// table, emptying and dropping a layer's objects, and the refusals.
#include "catalog/layer_ddl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/layer_indexes.h"
#include "catalog/layer_verify.h"
#include "catalog/table_grants.h"
#include "core/raw_statements.h"
#include "test_catalog.h"
#include "test_ogrinfo.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class LayerDdl : public CatalogDb {
 protected:
  void SetUp() override {
    CatalogDb::SetUp();
    ensure_admin_role();
    add_defaults_keyword();
    add_reference(1, 4326);
  }
  void table(const std::string& name, const std::string& columns) const {
    db.exec("CREATE TABLE \"" + user() + "\"." + name + " (" + columns + ")");
  }
  // type, coordinate dimension and srid of the column as PostGIS's own geometry_columns reports them.
  std::string reported(const std::string& table, const std::string& column = "shape") const {
    return one("SELECT type || ' ' || coord_dimension || ' ' || srid FROM public.geometry_columns "
               "WHERE f_table_schema = '" + user() + "' AND f_table_name = '" + table + "' AND f_geometry_column = '" +
               column + "'");
  }
  std::string indexes_of(const std::string& table, const std::string& schema = user()) const {
    return one("SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_index i JOIN pg_class c ON c.oid = "
               "i.indexrelid WHERE i.indrelid = to_regclass(quote_ident('" + schema + "') || '." + table + "') "
               "AND NOT i.indisprimary");
  }
  // The steps a layer's creation takes in the database layer for a table the user owns.
  int make_layer(TestLayer& l, _TZ_Registration* reg) {
    *reg = _TZ_Registration{};
    int status = DB_layer_verify_table(conn.get(), &l.rec, reg);
    if (status == 0) status = DB_layer_verify(conn.get(), &l.rec);
    if (status == 0) status = DB_layer_grant_tze_privileges(conn.get(), &l.rec, 1);
    if (status == 0) status = DB_layer_alter_user_table(conn.get(), &l.rec, reg);
    return status;
  }
};

}  // namespace

TEST_F(LayerDdl, EveryGeometryKindBecomesADeclaredLayerOtherToolsSee) {
  const struct {
    int eflags;
    const char* reported;
    const char* ogr;
  } cases[] = {
      {0x2, "POINT 2 4326", "Geometry: Point"},
      {0x2 | 0x40000, "MULTIPOINT 2 4326", "Geometry: Multi Point"},
      {0x4, "LINESTRING 2 4326", "Geometry: Line String"},
      {0x8 | 0x40000, "MULTILINESTRING 2 4326", "Geometry: Multi Line String"},
      {0x10, "POLYGON 2 4326", "Geometry: Polygon"},
      {0x10 | 0x40000, "MULTIPOLYGON 2 4326", "Geometry: Multi Polygon"},
      {0x2 | 0x4 | 0x10, "GEOMETRY 2 4326", "Geometry: Unknown (any)"},
      {0x2 | 0x10000, "POINT 3 4326", "Geometry: 3D Point"},
      {0x10 | 0x80000, "POLYGONM 3 4326", "Geometry: Measured Polygon"},
      {0x4 | 0x10000 | 0x80000, "LINESTRING 4 4326", "Geometry: 3D Measured Line String"},
  };
  const bool gdal = have_ogrinfo();
  int id = 0;
  for (const auto& c : cases) {
    const std::string name = "kind" + std::to_string(++id);
    table(name, "name text");
    TestLayer l(id, user(), name, c.eflags, 1);
    _TZ_Registration reg{};
    ASSERT_EQ(make_layer(l, &reg), 0) << name << conn.log();
    EXPECT_EQ(reported(name), c.reported) << name;
    EXPECT_EQ(indexes_of(name), "a" + std::to_string(id) + "_ix1") << name;
    EXPECT_EQ(narrow(reg.rowid_column), "objectid");
    EXPECT_EQ(reg.object_flags & 0x3, 0x3);
    // The row ids the system keeps are the table's key: outside tools read it as the feature id.
    EXPECT_EQ(one("SELECT string_agg(a.attname, ',') FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
                  "AND a.attnum = ANY (i.indkey) WHERE i.indrelid = '\"" + user() + "\"." + name +
                  "'::regclass AND i.indisprimary"),
              "objectid")
        << name;
    EXPECT_EQ(one("SELECT has_table_privilege('tze', '\"" + user() + "\"." + name + "', 'SELECT')"), "1");
    if (gdal) {
      std::string seen = ogrinfo(db, user() + "." + name);
      EXPECT_NE(seen.find(c.ogr), std::string::npos) << seen;
      EXPECT_NE(seen.find("FID Column = objectid"), std::string::npos) << seen;
      EXPECT_NE(seen.find("ID[\"EPSG\",4326]"), std::string::npos) << seen;
    }
  }
  if (!gdal) GTEST_SKIP() << "ogrinfo (Debian package gdal-bin) is not installed";
}

TEST_F(LayerDdl, RowIdColumnsFoundOrAddedAndNumbered) {
  // A spatial column already there and a serial NOT NULL column: no column added, the serial is the row id.
  table("serials", "gid serial NOT NULL, shape public.geometry");
  db.exec("INSERT INTO \"" + user() + "\".serials (shape) VALUES ('SRID=4326;POINT(1 2)')");
  TestLayer a(1, user(), "serials", 0x2, 1);
  _TZ_Registration reg{};
  ASSERT_EQ(make_layer(a, &reg), 0) << conn.log();
  EXPECT_EQ(narrow(reg.rowid_column), "gid");
  EXPECT_EQ(reg.object_flags, 0x1);
  EXPECT_EQ(reported("serials"), "POINT 2 4326");  // the existing column takes the layer's declaration
  EXPECT_EQ(one("SELECT count(*) FROM information_schema.columns WHERE table_name = 'serials'"), "2");

  // A registered table with rows and no spatial column: both columns added, the rows numbered 1..n, the
  // registration row rewritten with system ids starting after them.
  table("filled", "name text");
  db.exec("INSERT INTO \"" + user() + "\".filled VALUES ('a'), ('b'), ('c')");
  register_table(40, user(), "filled", 0);
  TestLayer b(2, user(), "filled", 0x10, 1);
  ASSERT_EQ(make_layer(b, &reg), 0) << conn.log();
  EXPECT_EQ(reg.registration_id, 40);
  EXPECT_EQ(one("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM \"" + user() + "\".filled"), "1,2,3");
  EXPECT_EQ(one("SELECT rowid_column || ' ' || object_flags || ' ' || minimum_id FROM tze.table_registry "
                "WHERE registration_id = 40"),
            "objectid 3 4");

  // An OBJECTID column already there is taken as it is.
  table("hasid", "objectid integer NOT NULL, name text");
  TestLayer c(3, user(), "hasid", 0x2, 1);
  ASSERT_EQ(make_layer(c, &reg), 0) << conn.log();
  EXPECT_EQ(narrow(reg.rowid_column), "objectid");
  EXPECT_EQ(reg.object_flags, 0x1);

  // A placeholder table (one integer column named like the spatial column) is made again with the geometry
  // column and OBJECTID.
  table("holder", "shape integer");
  TestLayer d(4, user(), "holder", 0x4 | 0x40000, 1);
  ASSERT_EQ(make_layer(d, &reg), 0) << conn.log();
  EXPECT_EQ(reported("holder"), "MULTILINESTRING 2 4326");
  EXPECT_EQ(one("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                "WHERE table_schema = '" + user() + "' AND table_name = 'holder'"),
            "shape,objectid");

  // A layer in load-only mode gets no index.
  table("loading", "name text");
  TestLayer e(5, user(), "loading", 0x2 | 0x100000, 1);
  ASSERT_EQ(make_layer(e, &reg), 0) << conn.log();
  EXPECT_EQ(indexes_of("loading"), "");
}

TEST_F(LayerDdl, MultiversionTablesGetTheColumnAndIndexOnTheirAddsTable) {
  table("versioned", "objectid integer NOT NULL, name text");
  table("a30", "objectid integer NOT NULL, name text, sde_state_id bigint");
  register_table(30, user(), "versioned", 0x1 | 0x8, "objectid");
  add_layer(6, user(), "versioned", "shape", 0x10, 5, 1);
  TestLayer l(6, user(), "versioned", 0x10, 1);
  // As the session does: the table's DDL gets an empty registration record and learns the rest itself.
  ASSERT_EQ(DB_layer_verify_table(conn.get(), &l.rec, nullptr), 0) << conn.log();
  _TZ_Registration reg{};
  ASSERT_EQ(DB_layer_alter_user_table(conn.get(), &l.rec, &reg), 0) << conn.log();
  EXPECT_EQ(reg.registration_id, 30);
  EXPECT_EQ(reported("versioned"), "POLYGON 2 4326");
  EXPECT_EQ(reported("a30"), "POLYGON 2 4326");
  ASSERT_EQ(DB_layer_set_normal_io_mode(conn.get(), &l.rec, &reg), 0) << conn.log();
  EXPECT_EQ(indexes_of("versioned"), "a6_ix1");
  EXPECT_EQ(indexes_of("a30"), "a6_ix1_a");
  // Load-only drops both; it never fails, also when they are gone already.
  EXPECT_EQ(DB_layer_set_load_only_mode(conn.get(), &l.rec, &reg), 0);
  EXPECT_EQ(DB_layer_set_load_only_mode(conn.get(), &l.rec, &reg), 0);
  EXPECT_EQ(indexes_of("versioned") + "|" + indexes_of("a30"), "|");
  // Emptying the layer empties the shapes of both tables.
  db.exec("INSERT INTO \"" + user() + "\".versioned VALUES (1, 'a', 'SRID=4326;POLYGON((0 0, 1 0, 1 1, 0 0))'); "
          "INSERT INTO \"" + user() + "\".a30 VALUES (2, 'b', 1, 'SRID=4326;POLYGON((0 0, 2 0, 2 2, 0 0))')");
  ASSERT_EQ(DB_layer_truncate(conn.get(), 6, &reg), 0) << conn.log();
  EXPECT_EQ(one("SELECT count(shape) FROM \"" + user() + "\".versioned") + "|" +
                one("SELECT count(*) || ' ' || count(shape) FROM \"" + user() + "\".a30"),
            "0|1 0");
}

TEST_F(LayerDdl, AnAddsTableLackingTheSpatialColumnGetsItWhenTheTableHasIt) {
  // As an attempt left it that stopped after the business table had its column.
  table("halfdone", "objectid integer NOT NULL, name text, shape public.geometry");
  table("a31", "objectid integer NOT NULL, name text, sde_state_id bigint");
  register_table(31, user(), "halfdone", 0x1 | 0x8, "objectid");
  add_layer(16, user(), "halfdone", "shape", 0x2, 1, 1);
  TestLayer l(16, user(), "halfdone", 0x2, 1);
  _TZ_Registration reg{};
  ASSERT_EQ(DB_layer_alter_user_table(conn.get(), &l.rec, &reg), 0) << conn.log();
  EXPECT_EQ(reported("halfdone"), "POINT 2 4326");
  EXPECT_EQ(reported("a31"), "POINT 2 4326");
  // Once both have it, a second pass only declares them again.
  ASSERT_EQ(DB_layer_alter_user_table(conn.get(), &l.rec, &reg), 0) << conn.log();
  EXPECT_EQ(reported("a31"), "POINT 2 4326");
}

TEST_F(LayerDdl, AMultiversionViewIsMadeAgainToShowTheColumnsAddedToItsTable) {
  // A versioned table with no row-id column yet, and its view as made before the layer's columns came.
  table("viewed", "name text");
  table("a32", "name text, tze_state_id bigint");
  table("d32", "tze_state_id bigint, tze_deletes_row_id integer, deleted_at bigint");
  db.exec("INSERT INTO \"" + user() + "\".viewed VALUES ('kept')");
  db.exec("CREATE VIEW \"" + user() + "\".viewed_mv AS SELECT name FROM \"" + user() + "\".viewed");
  register_table(32, user(), "viewed", 0x8);
  db.exec("UPDATE tze.table_registry SET imv_view_name = 'viewed_mv' WHERE registration_id = 32");
  add_layer(17, user(), "viewed", "shape", 0x2, 1, 1);
  TestLayer l(17, user(), "viewed", 0x2, 1);
  _TZ_Registration reg{};
  ASSERT_EQ(DB_layer_alter_user_table(conn.get(), &l.rec, &reg), 0) << conn.log();
  EXPECT_EQ(narrow(reg.rowid_column), "objectid");
  const auto columns = [&](const std::string& table) {
    return one("SELECT string_agg(column_name, ',' ORDER BY column_name) FROM information_schema.columns WHERE "
               "table_schema = '" + user() + "' AND table_name = '" + table + "'");
  };
  EXPECT_EQ(columns("viewed_mv"), "name,objectid,shape,tze_state_id");
  // The view reads the base row, now numbered, through the new columns (no lineage of this backend is chosen,
  // so no adds row shows).
  EXPECT_EQ(one("SELECT name || ' ' || objectid || ' ' || coalesce(ST_AsText(shape), 'none') FROM \"" + user() +
                "\".viewed_mv"),
            "kept 1 none");
  EXPECT_EQ(one("SELECT rowid_column || ' ' || object_flags FROM tze.table_registry WHERE registration_id = 32"),
            "objectid 11");
}

TEST_F(LayerDdl, AUserWhoseNameNeedsQuotesKeepsThemInItsLayers) {
  // The session keeps such a user's name between double quotes, and the layer's records take it so; the
  // layer's row holds the role's exact name.
  db.exec("CREATE SCHEMA \"Gis\"; CREATE TABLE \"Gis\".roads (name text)");
  add_layer(17, "Gis", "roads", "shape", 0x4, 3, 1);
  TestLayer l(17, "\"Gis\"", "roads", 0x4, 1);
  auto indexes = [&] { return indexes_of("roads", "Gis"); };
  _TZ_Registration reg{};
  ASSERT_EQ(DB_layer_alter_user_table(conn.get(), &l.rec, &reg), 0) << conn.log();
  EXPECT_EQ(one("SELECT type || ' ' || srid FROM public.geometry_columns WHERE f_table_schema = 'Gis'"),
            "LINESTRING 4326");
  EXPECT_EQ(indexes(), "a17_ix1");
  db.exec("INSERT INTO \"Gis\".roads VALUES ('a', 'SRID=4326;LINESTRING(1 2, 3 4)')");
  ASSERT_EQ(DB_layer_verify(conn.get(), &l.rec), 0) << conn.log();
  EXPECT_EQ(l.rec.maxx, 3);
  EXPECT_EQ(DB_layer_set_load_only_mode(conn.get(), &l.rec, &reg), 0);
  EXPECT_EQ(indexes(), "");
  ASSERT_EQ(DB_layer_set_normal_io_mode(conn.get(), &l.rec, &reg), 0) << conn.log();
  EXPECT_EQ(indexes(), "a17_ix1");
  ASSERT_EQ(DB_layer_truncate(conn.get(), 17, &reg), 0) << conn.log();
  EXPECT_EQ(one("SELECT count(shape) FROM \"Gis\".roads"), "0");
}

TEST_F(LayerDdl, GrantsOnALayersTable) {
  const TestRole& second = role("layeruser");
  table("roads", "objectid integer, shape public.geometry");
  TestLayer l(7, user(), "roads", 0x4, 1);
  const std::u16string who = u16(second.name());
  ASSERT_EQ(DB_layer_grant_access(conn.get(), &l.rec, 0x04, 0, who.c_str()), 0) << conn.log();
  int mask = -1;
  ASSERT_EQ(DB_table_get_grantee_permissions(conn.get(), who.c_str(), u16(user() + ".roads").c_str(), &mask), 0);
  EXPECT_EQ(mask, 0x06);  // update brings select
  ASSERT_EQ(DB_layer_grant_access(conn.get(), &l.rec, 0x08, 0, who.c_str()), 0);
  EXPECT_EQ(DB_layer_revoke_access(conn.get(), &l.rec, 0x02, who.c_str()), TZE_REVOKE_WRITE_FIRST);
  EXPECT_EQ(DB_layer_revoke_access(conn.get(), &l.rec, 0x0E, who.c_str()), 0);
  ASSERT_EQ(DB_table_get_grantee_permissions(conn.get(), who.c_str(), u16(user() + ".roads").c_str(), &mask), 0);
  EXPECT_EQ(mask, 0);
  // The administration user's read access comes and goes.
  ASSERT_EQ(DB_layer_grant_tze_privileges(conn.get(), &l.rec, 1), 0);
  ASSERT_EQ(DB_layer_grant_tze_privileges(conn.get(), &l.rec, 0), 0);
  EXPECT_EQ(one("SELECT has_table_privilege('tze', '\"" + user() + "\".roads', 'SELECT')"), "0");
  TestLayer gone(8, user(), "gone", 0x4, 1);
  EXPECT_EQ(DB_layer_grant_tze_privileges(conn.get(), &gone.rec, 1), TZE_TABLE_NOEXIST);
}

TEST_F(LayerDdl, EmptyingAndDroppingALayersObjects) {
  table("parks", "objectid integer, shape public.geometry(Polygon, 4326)");
  db.exec("INSERT INTO \"" + user() + "\".parks VALUES (1, 'SRID=4326;POLYGON((0 0, 1 0, 1 1, 0 0))'); "
          "CREATE FUNCTION \"" + user() + "\".noop() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END'; "
          "CREATE TRIGGER sc_upd_casc_9 AFTER UPDATE ON \"" + user() + "\".parks FOR EACH ROW "
          "EXECUTE FUNCTION \"" + user() + "\".noop(); "
          "CREATE TRIGGER parks_audit_3 AFTER UPDATE ON \"" + user() + "\".parks FOR EACH ROW "
          "EXECUTE FUNCTION \"" + user() + "\".noop()");
  add_layer(9, user(), "parks", "shape", 0x10, 5, 1);
  TestLayer l(9, user(), "parks", 0x10, 1);
  ASSERT_EQ(DB_layer_enable_attr_indices(conn.get(), &l.rec), 0) << conn.log();

  // Triggers by name: switched off and on again; the cascade trigger of older releases dropped.
  auto enabled = [&](const std::string& trigger) {
    return one("SELECT tgenabled FROM pg_trigger WHERE tgname = '" + trigger + "'");
  };
  EXPECT_EQ(db_disable_user_trigger(conn.get(), u"parks_audit", 3), 0);
  EXPECT_EQ(enabled("parks_audit_3"), "D");
  EXPECT_EQ(db_enable_user_trigger(conn.get(), u"PARKS_AUDIT", 3), 0);
  EXPECT_EQ(enabled("parks_audit_3"), "O");
  EXPECT_EQ(db_enable_user_trigger(conn.get(), u"parks_audit", 4), TZE_TABLE_NOEXIST);

  // Emptying keeps the rows and drops the cascade trigger; dropping takes the index.
  _TZ_Registration reg{};
  ASSERT_EQ(DB_layer_truncate(conn.get(), 9, &reg), 0) << conn.log();
  EXPECT_EQ(one("SELECT count(*) || ' ' || count(shape) FROM \"" + user() + "\".parks"), "1 0");
  EXPECT_EQ(enabled("sc_upd_casc_9"), "<none>");
  EXPECT_EQ(DB_layer_drop_user_trigger(conn.get(), 9), 0);  // gone already
  EXPECT_EQ(DB_layer_drop_tables(conn.get(), 9), 0);
  EXPECT_EQ(indexes_of("parks"), "");
  EXPECT_EQ(DB_layer_drop_views(conn.get(), 9), 0);
  EXPECT_EQ(DB_layer_create_views(conn.get(), 9, nullptr), 0);
  // A layer whose table is gone: the lock's failure is not an error.
  db.exec("DROP TABLE \"" + user() + "\".parks");
  EXPECT_EQ(DB_layer_drop_tables(conn.get(), 9), 0);
}

TEST_F(LayerDdl, RefusalsOfLayerTablesAndDefinitions) {
  db.exec("CREATE SCHEMA other; CREATE TABLE other.theirs (a integer)");
  table("same", "same public.geometry");
  table("texts", "shape text");
  table("strict", "shape public.geometry NOT NULL");
  table("points", "shape public.geometry(Point, 4326)");
  db.exec("INSERT INTO \"" + user() + "\".points VALUES ('SRID=4326;POINT(1 2)')");
  const std::u16string long_column(22, u'\u20ac');
  const struct {
    const char* what;
    std::string table;
    int eflags;
    const char16_t* column;
    const char16_t* keyword;
    int status;
  } cases[] = {
      {"another user's table", "other.theirs", 0x2, u"shape", u"DEFAULTS", TZE_NOT_TABLE_OWNER},
      {"a spatial column named like the table", "same", 0x2, u"same", u"DEFAULTS", TZE_INVALID_SPATIAL_COLUMN},
      {"a missing table", "missing", 0x2, u"shape", u"DEFAULTS", TZE_TABLE_NOEXIST},
      {"a text column", "texts", 0x2, u"shape", u"DEFAULTS", TZE_WRONG_COLUMN_TYPE},
      {"a column refusing NULL", "strict", 0x2, u"shape", u"DEFAULTS", TZE_COLUMN_NOT_NULLABLE},
      {"points as multipart", "points", 0x2 | 0x40000, u"shape", u"DEFAULTS", TZE_INVALID_ENTITY_TYPE},
      {"points as areas", "points", 0x10, u"shape", u"DEFAULTS", TZE_INVALID_ENTITY_TYPE},
      {"a keyword DBTUNE lacks", "fresh", 0x2, u"shape", u"NO_SUCH", TZE_INVALID_LAYER_KEYWORD},
      {"a column name over 63 bytes", "fresh", 0x2, long_column.c_str(), u"DEFAULTS", TZE_INVALID_IDENTIFIER},
  };
  table("fresh", "name text");
  int id = 20;
  for (const auto& c : cases) {
    TestLayer l(++id, user(), c.table, c.eflags, 1, c.column);
    TZS_wstrncpy(l.rec.layer_config, c.keyword, TZ_REG_KEYWORD_LEN - 1);
    _TZ_Registration reg{};
    EXPECT_EQ(make_layer(l, &reg), c.status) << c.what;
  }
  EXPECT_EQ(reported("fresh"), "<none>");  // nothing half-made
  TestLayer l(30, user(), "points", 0x2, 1);
  EXPECT_EQ(DB_layer_delete_anno_column(conn.get(), &l.rec), TZE_LAYER_ALTER_ANNO);
  EXPECT_EQ(DB_layer_delete_feat_by_entity(conn.get(), &l.rec, 2), TZE_NOT_AVAILABLE_ON_DBMS);
  EXPECT_EQ(DB_layers_def_insert(conn.get(), &l.rec), -1);
  EXPECT_EQ(DB_layers_def_update(conn.get(), &l.rec), -1);
  EXPECT_EQ(DB_layers_def_delete(conn.get(), 30), -1);
  EXPECT_EQ(DB_layers_def_change_table_name(conn.get(), 30, u"x"), -1);
}
