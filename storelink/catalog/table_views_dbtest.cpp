// table_views_dbtest.cpp: views over layer tables (the layer found, the registered row-id column added, also
// through an alias), over raster columns, with view column names and "*", and the refusals of creation and
// drop.
#include "catalog/table_views.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "test_catalog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class TableViews : public CatalogDb {
 protected:
  void SetUp() override {
    CatalogDb::SetUp();
    const std::string u = "\"" + user() + "\"";
    db.exec("CREATE TABLE " + u + ".parcels (objectid integer, name text, area float8, shape public.geometry); "
            "CREATE TABLE " + u + ".roads (objectid integer, kind text, parcel integer, shape public.geometry); "
            "CREATE TABLE " + u + ".owners (id integer, parcel integer, who text, photo integer); "
            "CREATE TABLE " + u + ".scans (id integer, picture integer)");
    add_reference(1, 4326);
    add_layer(11, user(), "parcels", "shape", 0x10, 5, 1);
    add_layer(12, user(), "roads", "shape", 0x4, 3, 1);
    register_table(21, user(), "parcels", 0x5, "objectid");
    register_table(22, user(), "roads", 0x5, "objectid");
    for (auto [id, table, column] : {std::tuple{3, "owners", "photo"}, std::tuple{4, "scans", "picture"}})
      db.exec("INSERT INTO tze.raster_columns (rastercolumn_id, database_name, owner, table_name, raster_column, "
              "cdate, base_rastercolumn_id, rastercolumn_mask) VALUES (" + std::to_string(id) + ", '" + db.name() +
              "', '" + user() + "', '" + table + "', '" + column + "', 0, 0, 0)");
  }

  struct Made {
    int status;
    int layer_id, raster_id;
    std::string spatial, raster;
  };
  Made create(const std::u16string& view, std::vector<std::u16string> sources, std::vector<std::u16string> tables,
              const char16_t* where = nullptr, std::vector<std::u16string> names = {}) {
    std::vector<const char16_t*> s, t, n;
    for (auto& x : sources) s.push_back(x.c_str());
    for (auto& x : tables) t.push_back(x.c_str());
    for (auto& x : names) n.push_back(x.c_str());
    std::vector<char16_t*> tp;
    for (auto& x : tables) tp.push_back(x.data());
    _TZ_Construct construct{int32_t(tables.size()), tp.data(), const_cast<char16_t*>(where)};
    Made m{};
    char16_t spatial[DB_VIEW_COLUMN_LEN], raster[DB_VIEW_COLUMN_LEN];
    m.status = DB_table_create_view(conn.get(), view.c_str(), int16_t(n.size()), int16_t(s.size()),
                                    n.empty() ? nullptr : n.data(), s.data(), &construct, &m.layer_id, spatial,
                                    &m.raster_id, raster);
    m.spatial = narrow(spatial);
    m.raster = narrow(raster);
    return m;
  }
  // The view's columns in order, and its definition's FROM and WHERE.
  std::string view_columns(const std::string& view) const {
    return one("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
               "WHERE table_schema = '" + user() + "' AND table_name = '" + view + "'");
  }
  std::string rows(const std::string& view) const {
    return one("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM \"" + user() + "\"." + view);
  }
};

}  // namespace

TEST_F(TableViews, ViewsOverLayersCarryTheRowIdColumn) {
  db.exec("INSERT INTO \"" + user() + "\".parcels VALUES (1, 'a', 5, NULL), (2, 'b', 50, NULL); "
          "INSERT INTO \"" + user() + "\".owners VALUES (7, 2, 'ann', NULL)");
  Made m = create(u"big", {u"name", u"area", u"shape"}, {u"parcels"}, u"  WHERE area > 10");
  ASSERT_EQ(m.status, 0) << conn.log();
  EXPECT_EQ(m.layer_id, 11);
  EXPECT_EQ(m.spatial, "shape");
  EXPECT_EQ(m.raster_id, 0);
  EXPECT_EQ(view_columns("big"), "name,area,shape,objectid");
  EXPECT_EQ(rows("big"), "2");

  // View column names: the spatial column is handed back by its name in the view.
  m = create(u"named", {u"parcels.objectid", u"parcels.shape"}, {u"parcels"}, nullptr, {u"pid", u"geom"});
  ASSERT_EQ(m.status, 0) << conn.log();
  EXPECT_EQ(m.spatial, "geom");
  EXPECT_EQ(view_columns("named"), "pid,geom");  // the row-id column is listed already

  // "*": no column list and nothing added; the layer is still found.
  m = create(u"starred", {u"*"}, {u"parcels"});
  ASSERT_EQ(m.status, 0) << conn.log();
  EXPECT_EQ(m.layer_id, 11);
  EXPECT_EQ(view_columns("starred"), "objectid,name,area,shape");

  // A join with the layer's table under an alias: the added row-id column is reached through the alias.
  m = create(u"joined", {u"p.shape", u"o.who"}, {u"parcels p", u"owners o"}, u"p.objectid = o.parcel");
  ASSERT_EQ(m.status, 0) << conn.log();
  EXPECT_EQ(m.layer_id, 11);
  EXPECT_EQ(view_columns("joined"), "shape,who,objectid");
  EXPECT_EQ(rows("joined"), "2");

  // A raster column and no layer: the raster column is handed back, no row id is added.
  m = create(u"pics", {u"who", u"photo"}, {u"owners"});
  ASSERT_EQ(m.status, 0) << conn.log();
  EXPECT_EQ(m.layer_id, 0);
  EXPECT_EQ(m.raster_id, 3);
  EXPECT_EQ(m.raster, "photo");
  EXPECT_EQ(view_columns("pics"), "who,photo");
}

// A layer's table whose name keeps its case is found through that name, and its registration gives the view
// its row-id column.
TEST_F(TableViews, ALayerTableWhoseNameKeepsItsCase) {
  db.exec("CREATE TABLE \"" + user() + "\".\"Plots\" (objectid integer, \"Label\" text, shape public.geometry)");
  add_layer(13, user(), "Plots", "shape", 0x10, 5, 1);
  register_table(23, user(), "Plots", 0x5, "objectid");
  Made m = create(u"plot_view", {u"\"Label\"", u"shape"}, {u"\"Plots\""});
  ASSERT_EQ(m.status, 0) << conn.log();
  EXPECT_EQ(m.layer_id, 13);
  EXPECT_EQ(m.spatial, "shape");
  EXPECT_EQ(view_columns("plot_view"), "Label,shape,objectid");
  // "*" walks the table's columns by their own names.
  m = create(u"plot_star", {u"*"}, {u"\"Plots\""});
  ASSERT_EQ(m.status, 0) << conn.log();
  EXPECT_EQ(m.layer_id, 13);
}

TEST_F(TableViews, RefusalsOfCreationAndDrop) {
  ASSERT_EQ(create(u"there", {u"name"}, {u"parcels"}).status, 0);
  const std::u16string long_name(64, u'v');
  const struct {
    const char* what;
    std::u16string view;
    std::vector<std::u16string> sources, tables;
    const char16_t* where;
    int status;
  } cases[] = {
      {"two layers' spatial columns", u"v1", {u"parcels.shape", u"roads.shape"}, {u"parcels", u"roads"}, nullptr,
       TZE_MULTIPLE_SPATIAL_COLS},
      {"two raster columns", u"v2", {u"owners.photo", u"scans.picture"}, {u"owners", u"scans"}, nullptr,
       TZE_MULTIPLE_RASTER_COLS},
      {"the view exists", u"there", {u"name"}, {u"parcels"}, nullptr, TZE_VIEW_EXISTS},
      {"a missing table", u"v3", {u"name"}, {u"nowhere"}, nullptr, TZE_TABLE_NOEXIST},
      {"a missing column", u"v4", {u"nothing"}, {u"parcels"}, nullptr, TZE_ATTR_NOEXIST},
      {"a where clause leaving its condition", u"v5", {u"name"}, {u"parcels"}, u"1=1) OR (1=1", TZE_INVALID_SQL},
      {"a second statement", u"v6", {u"name"}, {u"parcels"}, u"true; DROP TABLE parcels", TZE_INVALID_SQL},
      {"a view name of 64 bytes", long_name, {u"name"}, {u"parcels"}, nullptr, TZE_INVALID_IDENTIFIER},
      {"a source that is no name", u"v7", {u"name) FROM pg_authid --"}, {u"parcels"}, nullptr,
       TZE_ATTR_NOEXIST},
  };
  for (const auto& c : cases) EXPECT_EQ(create(c.view, c.sources, c.tables, c.where).status, c.status) << c.what;
  EXPECT_EQ(one("SELECT string_agg(table_name, ',') FROM information_schema.views WHERE table_schema = '" + user() +
                "'"),
            "there");
  EXPECT_EQ(one("SELECT count(*) FROM \"" + user() + "\".parcels"), "0");

  // Drops, hostile names included.
  ASSERT_EQ(create(u"we\"ird;view", {u"name"}, {u"parcels"}).status, 0) << conn.log();
  EXPECT_EQ(DB_view_drop(conn.get(), u"we\"ird;view"), 0);
  EXPECT_EQ(DB_view_drop(conn.get(), u"THERE"), 0);
  EXPECT_EQ(DB_view_drop(conn.get(), u"there"), TZE_VIEW_NOEXIST);
  EXPECT_EQ(DB_view_drop(conn.get(), u"parcels"), TZE_DBMS_ERROR);  // a table is no view
  EXPECT_EQ(one("SELECT count(*) FROM information_schema.views WHERE table_schema = '" + user() + "'"), "0");
}
