// table_describe_dbtest.cpp: table descriptions from the registry's list and from the server, with the
// row-id, spatial and raster columns marked by owner and table; the geometry-column test.
#include "catalog/table_describe.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/column_describe.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

const char* kCatalogue =
    "CREATE SCHEMA tze; "
    "CREATE TABLE tze.layers (owner varchar(63), table_name varchar(128), spatial_column varchar(128)); "
    "CREATE TABLE tze.raster_columns (owner varchar(63), table_name varchar(128), raster_column varchar(128)); "
    "CREATE SCHEMA a; CREATE SCHEMA b; "
    "CREATE TABLE a.parcels (objectid integer, shape geometry(Polygon), other_shape bytea, img integer); "
    "CREATE TABLE b.parcels (objectid integer, shape bytea, other_shape bytea, img integer); "
    "INSERT INTO tze.layers VALUES ('b', 'parcels', 'other_shape'), ('a', 'parcels', 'shape'); "
    "INSERT INTO tze.raster_columns VALUES ('a', 'parcels', 'IMG')";

_TZ_Registration registration(int flags, const char16_t* rowid) {
  _TZ_Registration reg{};
  reg.object_flags = flags;
  for (int i = 0; rowid != nullptr && rowid[i] != 0; ++i) reg.rowid_column[i] = rowid[i];
  return reg;
}

_TZ_RegisteredColumn g_list[3];

int fake_list(void*, const char16_t*, _TZ_RegisteredColumn** list, int16_t* count) {
  *list = g_list;
  *count = 3;
  return 0;
}

}  // namespace

TEST(TableDescribeDb, ServerPathMarksTheColumnsOfThisOwnersTable) {
  TestDatabase db;
  db.exec(kCatalogue);
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  _TZ_Registration reg = registration(TZ_REG_ROWID_COLUMN | TZ_REG_LAYER | TZ_REG_RASTER, u"objectid");
  int16_t n = 0;
  _DB_ColumnDefinition* defs = nullptr;
  SQLSMALLINT* c_types = nullptr;
  int* lengths = nullptr;
  ASSERT_EQ(db_table_describe_from_dbms(conn.get(), u"a.parcels", &reg, &n, &defs, &c_types, &lengths), 0)
      << conn.log();
  ASSERT_EQ(n, 4);
  EXPECT_EQ(defs[0].rowid_type, 2);  // user-maintained row ids
  EXPECT_EQ(defs[1].type, 8);        // a's layer names shape, not b's other_shape
  EXPECT_EQ(defs[1].size, 0);
  EXPECT_EQ(defs[2].type, 6);
  EXPECT_EQ(defs[3].type, 9);  // the raster column, its name compared without regard to case
  std::free(defs);
  std::free(c_types);
  std::free(lengths);

  EXPECT_EQ(db_table_describe_from_dbms(conn.get(), u"a.missing", nullptr, &n, &defs, &c_types, &lengths),
            TZE_TABLE_NOEXIST);
  reg = registration(TZ_REG_XML, nullptr);
  EXPECT_EQ(db_table_describe_from_dbms(conn.get(), u"b.parcels", &reg, &n, &defs, &c_types, &lengths),
            TZE_NOT_IMPLEMENTED);
  std::free(defs);
  std::free(c_types);
  std::free(lengths);
  reg = registration(TZ_REG_RASTER, nullptr);
  EXPECT_EQ(db_table_describe_from_dbms(conn.get(), u"b.parcels", &reg, &n, &defs, &c_types, &lengths),
            TZE_RASTER_COLUMN_NOEXIST);
  std::free(defs);
  std::free(c_types);
  std::free(lengths);

  // The core describe reaches the same marking through its hook: b's layer names other_shape.
  int* l2 = nullptr;
  SQLSMALLINT* c2 = nullptr;
  reg = registration(TZ_REG_LAYER, nullptr);
  ASSERT_EQ(db_describe_table(conn.get(), nullptr, &reg, u"b.parcels", &n, &defs, &l2, &c2), 0);
  EXPECT_EQ(defs[1].type, 6);
  EXPECT_EQ(defs[2].type, 8);
  std::free(defs);
  std::free(l2);
  std::free(c2);
}

TEST(TableDescribeDb, RegisteredListIsUsedWithoutTheServer) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  const char16_t* names[3] = {u"oid", u"shape", u"raster"};
  const int types[3] = {2, 8, 9};
  for (int i = 0; i < 3; ++i) {
    g_list[i] = {};
    for (int k = 0; names[i][k] != 0; ++k) g_list[i].column_name[k] = names[i][k];
    g_list[i].column_type = types[i];
    g_list[i].column_size = 10;
  }
  g_list[0].object_flags = 0x1 | 0x2;
  g_list[1].object_flags = 0x4;
  conn->callbacks.registered_column_get_list = fake_list;
  conn->callbacks.server = &g_list;
  _TZ_Registration reg = registration(TZ_REG_ROWID_COLUMN, u"oid");
  int16_t n = 0;
  _DB_ColumnDefinition* defs = nullptr;
  // The table does not exist: only the list can have answered.
  ASSERT_EQ(DB_table_describe(conn.get(), u"nowhere.t", &reg, &n, &defs), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(defs[0].rowid_type, 1);
  EXPECT_EQ(defs[1].type, 8);
  EXPECT_EQ(defs[1].nulls, 1);
  EXPECT_EQ(defs[2].type, 9);
  std::free(defs);
  ASSERT_EQ(DB_table_describe(conn.get(), u"nowhere.t", nullptr, &n, &defs), 0);
  EXPECT_EQ(defs[1].type, 2);
  EXPECT_EQ(defs[2].type, 2);
  EXPECT_EQ(defs[0].rowid_type, 3);
  std::free(defs);
  conn->callbacks.registered_column_get_list = nullptr;
  conn->callbacks.server = nullptr;
}

TEST(TableDescribeDb, GeometryColumnTestReadsTheOwnersTable) {
  TestDatabase db;
  db.exec(kCatalogue);
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  struct Case {
    const char16_t* column;
    int answer;
  };
  const Case cases[] = {{u"a.parcels.shape", 1}, {u"b.parcels.shape", 0}, {u"a.parcels.img", 0},
                        {u"a.parcels.nothing", 0}, {u"x.y.z", 0}};
  for (const Case& c : cases) EXPECT_EQ(S_is_geometry_column(conn.get(), c.column), c.answer) << narrow(c.column);
}
