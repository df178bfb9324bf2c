// table_describe_dbtest.cpp: table descriptions from the registry's list and from the server, with the
// row-id, spatial and raster columns marked by owner and table; the geometry-column test; the default values
// and the indexes of a table made by SQL.
#include "catalog/table_describe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/column_describe.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Both owners have a table named parcels with the same four columns, but the roles differ: a's
// shape is a real geometry column, while b has bytea in both places and its layer row names
// other_shape. The b row goes into tze.layers first, so a lookup that forgot the owner could pick
// up the wrong column. b has no row in tze.raster_columns, which the raster refusal further down
// depends on.
const char* kCatalogue =
    "CREATE SCHEMA tze; "
    "CREATE TABLE tze.layers (owner varchar(63), table_name varchar(128), spatial_column varchar(128)); "
    "CREATE TABLE tze.raster_columns (owner varchar(63), table_name varchar(128), raster_column varchar(128)); "
    "CREATE SCHEMA a; CREATE SCHEMA b; "
    "CREATE TABLE a.parcels (objectid integer, shape geometry(Polygon), other_shape bytea, img integer); "
    "CREATE TABLE b.parcels (objectid integer, shape bytea, other_shape bytea, img integer); "
    "INSERT INTO tze.layers VALUES ('b', 'parcels', 'other_shape'), ('a', 'parcels', 'shape'); "
    "INSERT INTO tze.raster_columns VALUES ('a', 'parcels', 'img')";

// The record starts zeroed, so a null rowid leaves the column name empty and a copied name ends in
// the zero already there. The copy has no length check: the name must be short enough to leave
// that zero in place.
_TZ_Registration registration(int flags, const char16_t* rowid) {
  _TZ_Registration reg{};
  reg.object_flags = flags;
  for (int i = 0; rowid != nullptr && rowid[i] != 0; ++i) reg.rowid_column[i] = rowid[i];
  return reg;
}

// Static storage, because fake_list hands out a pointer into it that must outlive the call. The
// list test fills it before installing the hook.
_TZ_RegisteredColumn g_list[3];

// Answers alike for every table name, so a result can be tied to the list and not to a lookup. The
// count must match the size of g_list.
int fake_list(void*, const char16_t*, _TZ_RegisteredColumn** list, int16_t* count) {
  *list = g_list;
  *count = 3;
  return 0;
}

// The session's answer for a table that is not registered: no list.
int no_list(void*, const char16_t*, _TZ_RegisteredColumn** list, int16_t* count) {
  *list = nullptr;
  *count = 0;
  // Success with a count of zero, not an error: the describe is then expected to go on to the
  // server.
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
  // On success the caller owns three separate arrays and releases each with std::free.
  ASSERT_EQ(db_table_describe_from_dbms(conn.get(), u"a.parcels", &reg, &n, &defs, &c_types, &lengths), 0)
      << conn.log();
  ASSERT_EQ(n, 4);
  EXPECT_EQ(defs[0].rowid_type, 2);  // user-maintained row ids
  EXPECT_EQ(defs[1].type, 8);        // a's layer names shape, not b's other_shape
  EXPECT_EQ(defs[1].size, 0);
  // other_shape is plain bytea here; b's layer row names it, a's does not.
  EXPECT_EQ(defs[2].type, 6);
  // img is declared integer, so the 9 comes from a's row in tze.raster_columns and not from the
  // SQL type.
  EXPECT_EQ(defs[3].type, 9);  // the raster column
  std::free(defs);
  std::free(c_types);
  std::free(lengths);

  EXPECT_EQ(db_table_describe_from_dbms(conn.get(), u"a.missing", nullptr, &n, &defs, &c_types, &lengths),
            TZE_TABLE_NOEXIST);
  reg = registration(TZ_REG_XML, nullptr);
  // The frees after this refusal rely on the call having stored new or null pointers, since the
  // arrays of the first describe are already released.
  EXPECT_EQ(db_table_describe_from_dbms(conn.get(), u"b.parcels", &reg, &n, &defs, &c_types, &lengths),
            TZE_NOT_IMPLEMENTED);
  std::free(defs);
  std::free(c_types);
  std::free(lengths);
  // The raster flag promises a raster column, but b has no row for one. a's row for the same table
  // name must not be taken in its place.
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
  // This call returns the lengths before the C types, the reverse of db_table_describe_from_dbms,
  // hence l2 ahead of c2.
  ASSERT_EQ(db_describe_table(conn.get(), nullptr, &reg, u"b.parcels", &n, &defs, &l2, &c2), 0);
  // shape and other_shape are both bytea in b. The layer row alone turns the second into 8, while
  // the first stays 6.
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
    // Clearing the entry first zeroes the unset fields and leaves the copied name terminated.
    g_list[i] = {};
    for (int k = 0; names[i][k] != 0; ++k) g_list[i].column_name[k] = names[i][k];
    g_list[i].column_type = types[i];
    g_list[i].column_size = 10;
  }
  g_list[0].object_flags = 0x1 | 0x2;
  g_list[1].object_flags = 0x4;
  conn->callbacks.registered_column_get_list = fake_list;
  // Any non-null address serves, because fake_list does not look at its first argument.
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
  // The same list without a registration: types 8 and 9 both come back as 2, and the row-id type
  // of the first column changes from 1 to 3.
  ASSERT_EQ(DB_table_describe(conn.get(), u"nowhere.t", nullptr, &n, &defs), 0);
  EXPECT_EQ(defs[1].type, 2);
  EXPECT_EQ(defs[2].type, 2);
  EXPECT_EQ(defs[0].rowid_type, 3);
  std::free(defs);
  // Without registered columns the server describes the table, and a missing one is missing.
  conn->callbacks.registered_column_get_list = no_list;
  EXPECT_EQ(DB_table_describe(conn.get(), u"nowhere.t", nullptr, &n, &defs), TZE_TABLE_NOEXIST);
  EXPECT_EQ(n, 0);
  // Both hooks are null again before conn and db are destroyed at the end of the scope.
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
  // The names have three parts: owner, table, column. b's shape gives 0 because it is bytea
  // despite its name, and an unknown column or table also gives 0 rather than an error.
  const Case cases[] = {{u"a.parcels.shape", 1}, {u"b.parcels.shape", 0}, {u"a.parcels.img", 0},
                        {u"a.parcels.nothing", 0}, {u"x.y.z", 0}};
  for (const Case& c : cases) EXPECT_EQ(S_is_geometry_column(conn.get(), c.column), c.answer) << narrow(c.column);
}

TEST(TableDescribeDb, DefaultValuesAreListedAsExpressionsOfThisOwnersTable) {
  TestDatabase db;
  // With its opening quote the stored default passes 256 units, so the expected value is the quote
  // and 255 letters, with no closing quote or cast.
  const std::string long_text(300, 'z');
  // The expected texts are the server's own rendering of the stored defaults, not the SQL typed
  // here: 'ab' on char(5) reads back as 'ab'::bpchar and -7 as '-7'::integer.
  db.exec("CREATE SCHEMA a; CREATE SCHEMA b; "
          "CREATE TABLE a.t (c char(5) DEFAULT 'ab', s smallint DEFAULT 3, i integer DEFAULT -7, "
          "f double precision DEFAULT 1.5, r real DEFAULT 2.25, d numeric(8,2) DEFAULT 12.34, ser serial, "
          "big bigserial NOT NULL, idn integer GENERATED BY DEFAULT AS IDENTITY, dt date DEFAULT CURRENT_DATE, "
          "dt2 date DEFAULT '2020-01-02', m money DEFAULT 5, nul varchar(5) DEFAULT CAST(NULL AS varchar), "
          "ts timestamp(0) DEFAULT LOCALTIMESTAMP(0), by bytea DEFAULT '\\x00ff', tx text DEFAULT 'it''s', "
          "vc varchar(20) DEFAULT 'x', iv interval DEFAULT '1 day', i8 bigint DEFAULT 9000000000, "
          "arr integer[] DEFAULT '{1,2}', g geometry DEFAULT 'POINT(1 1)'::geometry, "
          "gen integer GENERATED ALWAYS AS (s * 2) STORED, usr name DEFAULT current_user, nodef integer, "
          "lng text DEFAULT '" + long_text + "'); "
          "CREATE TABLE b.t (c integer DEFAULT 42)");
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  // Serial, identity, array, generated and default-less columns are not listed.
  const std::pair<const char*, std::string> expected[] = {
      {"c", "'ab'::bpchar"},
      {"s", "3"},
      {"i", "'-7'::integer"},
      {"f", "1.5"},
      {"r", "2.25"},
      {"d", "12.34"},
      {"dt", "CURRENT_DATE"},
      {"dt2", "'2020-01-02'::date"},
      {"m", "5"},
      {"nul", "NULL"},
      {"ts", "LOCALTIMESTAMP(0)"},
      {"by", "'\\x00ff'::bytea"},
      {"tx", "'it''s'::text"},
      {"vc", "'x'::character varying"},
      {"iv", "'1 day'::interval"},
      {"i8", "'9000000000'::bigint"},
      {"g", "'0101000000000000000000F03F000000000000F03F'::geometry"},
      {"usr", "CURRENT_USER"},
      {"lng", ("'" + long_text).substr(0, 256)},  // cut to the value buffer
  };
  // Room for the 19 expected rows and five more, which show what happens to unused rows.
  constexpr int kCap = 24;
  char16_t names[kCap][DB_DEFAULT_NAME_LEN];
  char16_t values[kCap][DB_DEFAULT_VALUE_LEN];
  // The marker tells a row the call emptied from one it never touched.
  for (auto& n : names) n[0] = u'#';
  ASSERT_EQ(db_table_describe_default_values(conn.get(), nullptr, nullptr, u"a.t", kCap, names, values), 0)
      << narrow(conn->xerr.message);
  // Rows follow the column order and skipped columns leave no gap: dt comes straight after d,
  // although ser, big and idn stand between them in the table.
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(narrow(names[i]), expected[i].first) << i;
    EXPECT_EQ(narrow(values[i]), expected[i].second) << expected[i].first;
  }
  for (size_t i = std::size(expected); i < kCap; ++i) EXPECT_EQ(names[i][0], 0) << i;  // emptied

  // Only the capacity is written; the other owner's table has its own default.
  names[3][0] = u'#';
  // With room for three, the call returns c, s and i and still succeeds. The marker in the fourth
  // row proves that nothing was written past the capacity.
  ASSERT_EQ(db_table_describe_default_values(conn.get(), nullptr, nullptr, u"a.t", 3, names, values), 0);
  EXPECT_EQ(narrow(names[2]), "i");
  EXPECT_EQ(names[3][0], u'#');
  ASSERT_EQ(db_table_describe_default_values(conn.get(), nullptr, nullptr, u"b.t", 2, names, values), 0);
  EXPECT_EQ(narrow(values[0]), "42");
  EXPECT_EQ(names[1][0], 0);
  // A missing table is no error here, unlike in the column describe: the call returns 0 with
  // emptied names.
  ASSERT_EQ(db_table_describe_default_values(conn.get(), nullptr, nullptr, u"a.missing", 2, names, values), 0);
  EXPECT_EQ(names[0][0], 0);
}

TEST(TableDescribeDb, IndexesAreDescribedWithTheirKeysInOrderAndTheirDirection) {
  TestDatabase db;
  // Five indexes of a.t are meant to be left out: t_lower (an expression), t_partial (a
  // condition), t_hash (the hash method), t_g_nd (a non-default operator class) and t_long (an
  // over-long column name).
  db.exec("CREATE SCHEMA a; CREATE SCHEMA b; "
          "CREATE TABLE a.t (id integer PRIMARY KEY, name text, code integer, g geometry, x integer, y integer, "
          "a_column_name_of_more_than_thirty_two_units integer); "
          "CREATE UNIQUE INDEX t_code_name ON a.t (code, name DESC); "
          "CREATE INDEX t_name_id ON a.t (name DESC, id); "
          "CREATE INDEX t_g ON a.t USING GIST (g); "
          "CREATE INDEX t_x_incl ON a.t (x) INCLUDE (y); "
          "CREATE INDEX t_lower ON a.t (lower(name)); "
          "CREATE INDEX t_partial ON a.t (x) WHERE x > 0; "
          "CREATE INDEX t_hash ON a.t USING HASH (x); "
          "CREATE INDEX t_g_nd ON a.t USING GIST (g gist_geometry_ops_nd); "
          "CREATE INDEX t_long ON a.t (a_column_name_of_more_than_thirty_two_units); "
          "CREATE TABLE b.t (id integer); CREATE INDEX b_only ON b.t (id); "
          "CREATE TABLE a.bare (id integer)");
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  struct Expected {
    const char* name;
    int unique;
    std::vector<std::pair<const char*, int>> keys;  // column, ascending
  };
  // The order is by index name, not by creation. t_pkey is the name the server gives the primary
  // key, and t_x_incl lists x without the included y.
  const Expected expected[] = {{"t_code_name", 1, {{"code", 1}, {"name", 0}}},
                               {"t_g", 0, {{"g", 1}}},
                               {"t_name_id", 0, {{"name", 0}, {"id", 1}}},
                               {"t_pkey", 1, {{"id", 1}}},
                               {"t_x_incl", 0, {{"x", 1}}}};
  int16_t n = -1;
  TZ_INDEX_DEF* defs = nullptr;
  ASSERT_EQ(DB_table_describe_indexes(conn.get(), u"a.t", &n, &defs), 0) << narrow(conn->xerr.message);
  ASSERT_EQ(n, int16_t(std::size(expected)));
  for (int i = 0; i < n; ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(narrow(defs[i].index_name), e.name);
    EXPECT_EQ(defs[i].unique, e.unique) << e.name;
    ASSERT_EQ(defs[i].column_count, int16_t(e.keys.size())) << e.name;
    for (size_t k = 0; k < e.keys.size(); ++k) {
      EXPECT_EQ(narrow(defs[i].column_names[k]), e.keys[k].first) << e.name;
      EXPECT_EQ(defs[i].ascending[k], e.keys[k].second) << e.name << " " << k;
    }
  }
  // Index definitions go back through their own function, which takes the count, so n must still
  // be the value the describe returned.
  DB_table_free_index_defs(n, defs);

  // A table without indexes and a missing table give the same answer, so a caller cannot tell them
  // apart. defs still holds the released pointer on entry, so the null check proves that the call
  // overwrites it; nothing needs freeing afterwards.
  for (const char16_t* table : {u"a.bare", u"a.missing"}) {
    ASSERT_EQ(DB_table_describe_indexes(conn.get(), table, &n, &defs), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(defs, nullptr);
  }
  ASSERT_EQ(DB_table_describe_indexes(conn.get(), u"b.t", &n, &defs), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(narrow(defs[0].index_name), "b_only");
  DB_table_free_index_defs(n, defs);
}
