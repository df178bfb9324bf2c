// column_describe_dbtest.cpp: describes of real tables and statements: every column type the layer maps (with
// and without 64-bit integer types), geometry kinds from our catalogue and from the declared PostGIS type, the
// end of a describe, named-column definitions handed to a stream, the type names and the stream column tests.
#include "core/column_describe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "core/raw_statements.h"
#include "core/stmt_api.h"
#include "test_connection.h"
#include "test_stream.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// One column of a describe, flattened so that an expectation is a brace list in the order type,
// size, digits, buffer, c_type. The first three come from the column definition, the last two from
// the arrays returned beside it. For example {4, 19, 0, 8, -25} is a bigint read without 64-bit
// types: type 4, 19 digits, an 8-byte buffer, and the ODBC C type for a signed 64-bit integer.
struct Described {
  int type, size, digits, buffer, c_type;
};

// Gathers the three parallel arrays of db_describe_table into a map keyed by column name, so a
// test need not know the column order. Two columns whose returned names were equal would fall into
// one entry; the caller's check of the map's size shows that.
std::map<std::string, Described> describe(_DB_InstanceRecord* conn, const char16_t* table, int* status,
                                          const _TZ_Registration* reg = nullptr) {
  // The count starts at 0 and the pointers at null, so a describe that sets none of them gives an
  // empty map and harmless frees.
  int16_t n = 0;
  _DB_ColumnDefinition* defs = nullptr;
  int* lengths = nullptr;
  SQLSMALLINT* c_types = nullptr;
  *status = db_describe_table(conn, nullptr, reg, table, &n, &defs, &lengths, &c_types);
  std::map<std::string, Described> out;
  for (int i = 0; i < n; ++i) out[narrow(defs[i].name)] = {defs[i].type, defs[i].size, defs[i].digits, lengths[i], c_types[i]};
  // The arrays belong to the caller, each its own allocation; the map holds copies, so they can go
  // before the return.
  std::free(defs);
  std::free(lengths);
  std::free(c_types);
  return out;
}

// The numerics vary precision and scale separately, since both choose the type: precision 4, 9 and
// 12 without a scale give types 1, 2 and 4 (or 11), while scale 2 gives 3 at precision 6 and 4 at
// precision 16. The character columns of length 2048 pair with the short varchar to show where the
// C type changes from -8 to -2.
const char* kTypesTable =
    "CREATE TABLE public.all_types (si smallint, i integer, bi bigint, r real, d double precision, "
    "n4 numeric(4,0), n9 numeric(9,0), n12 numeric(12,0), n6_2 numeric(6,2), n16_2 numeric(16,2), "
    "vc varchar(20), vc2048 varchar(2048), c2048 char(2048), t text, b bytea, dt date, ts timestamp(0), "
    "g_pt geometry(Point, 4326), g_mpz geometry(MultiPolygonZ), g_any geometry, g_line geometry(LineString), "
    "g_coll geometry(GeometryCollection), g_mline geometry(MultiLineString), g_mpt geometry(MultiPoint), "
    "g_poly geometry(Polygon), flag boolean, \"Mixed\" integer, "
    "a_geometry_column_of_forty_bytes_long_xy geometry(Point, 4326))";

// Our catalogue: geometry_type 2 (a curve) for a column declared as a line string.
const char* kCatalogue =
    "CREATE SCHEMA tze; CREATE TABLE tze.geometry_columns (f_table_catalog varchar(32), f_table_schema varchar(63), "
    "f_table_name varchar(128), f_geometry_column varchar(128), storage_type integer, geometry_type integer NOT NULL, "
    "coord_dimension integer, srid integer NOT NULL); "
    "INSERT INTO tze.geometry_columns VALUES ('x', 'public', 'all_types', 'g_line', NULL, 2, 2, 1)";

}  // namespace

class ColumnDescribeDb : public ConnectedTest {};

// Describes one table under both settings of int64_types and compares every column. Only bi and
// n12 differ between the two: their type goes from 4 to 11, and n12 also changes its C type from 8
// to -25. n16_2 stays a 4 under both because it has a scale.
TEST_F(ColumnDescribeDb, TableColumnsMapByTheirTypesWithAndWithout64BitIntegers) {
  db.exec(kTypesTable);
  // The catalogue lists g_line alone, so the other geometry columns must get their kind from the
  // declared type.
  db.exec(kCatalogue);
  struct Case {
    const char* column;
    Described without64, with64;
  };
  // How the buffers follow: varchar(20) takes 21, one more than its length for the terminator; a
  // date takes 6 and a timestamp 16, the sizes of the ODBC structures. Text, bytea and geometry
  // columns report size 0 with a fixed buffer of 60000.
  const Case cases[] = {
      {"si", {1, 5, 0, 2, 5}, {1, 5, 0, 2, 5}},
      {"i", {2, 10, 0, 4, 4}, {2, 10, 0, 4, 4}},
      {"bi", {4, 19, 0, 8, -25}, {11, 19, 0, 8, -25}},
      {"r", {3, 7, 0, 4, 7}, {3, 7, 0, 4, 7}},
      {"d", {4, 15, 0, 8, 8}, {4, 15, 0, 8, 8}},
      {"n4", {1, 4, 0, 2, 5}, {1, 4, 0, 2, 5}},
      {"n9", {2, 9, 0, 4, 4}, {2, 9, 0, 4, 4}},
      {"n12", {4, 12, 0, 8, 8}, {11, 12, 0, 8, -25}},
      {"n6_2", {3, 6, 2, 4, 7}, {3, 6, 2, 4, 7}},
      {"n16_2", {4, 16, 2, 8, 8}, {4, 16, 2, 8, 8}},
      {"vc", {5, 20, 0, 21, -8}, {5, 20, 0, 21, -8}},
      {"vc2048", {5, 2048, 0, 2049, -2}, {5, 2048, 0, 2049, -2}},
      {"c2048", {5, 2048, 0, 2049, -8}, {5, 2048, 0, 2049, -8}},
      {"t", {13, 0, 0, 60000, -2}, {13, 0, 0, 60000, -2}},
      {"b", {6, 0, 0, 60000, -2}, {6, 0, 0, 60000, -2}},
      {"dt", {7, 0, 0, 6, 9}, {7, 0, 0, 6, 9}},
      {"ts", {7, 0, 0, 16, 11}, {7, 0, 0, 16, 11}},
      {"g_pt", {20, 0, 0, 60000, -2}, {20, 0, 0, 60000, -2}},
      {"g_mpz", {30, 0, 0, 60000, -2}, {30, 0, 0, 60000, -2}},
      {"g_any", {31, 0, 0, 60000, -2}, {31, 0, 0, 60000, -2}},
      {"g_line", {21, 0, 0, 60000, -2}, {21, 0, 0, 60000, -2}},  // our catalogue's kind wins
      {"g_coll", {25, 0, 0, 60000, -2}, {25, 0, 0, 60000, -2}},
      {"g_mline", {29, 0, 0, 60000, -2}, {29, 0, 0, 60000, -2}},
      {"g_mpt", {28, 0, 0, 60000, -2}, {28, 0, 0, 60000, -2}},
      {"g_poly", {24, 0, 0, 60000, -2}, {24, 0, 0, 60000, -2}},
      {"flag", {1, 1, 0, 2, 5}, {1, 1, 0, 2, 5}},  // a truth value reads as a small integer, 0 or 1
      {"\"Mixed\"", {2, 10, 0, 4, 4}, {2, 10, 0, 4, 4}},  // a name that keeps its case, in its client form
      // The kind of a geometry column is found by its whole name; the record holds the first 31 units.
      {"a_geometry_column_of_forty_byte", {20, 0, 0, 60000, -2}, {20, 0, 0, 60000, -2}},
  };
  for (int int64_types : {0, 1}) {
    // Set on the open connection between two describes of the same table, so the second pass also
    // shows that the setting is read at each describe and not kept from the first.
    conn->int64_types = int64_types;
    int status = 0;
    auto got = describe(conn.get(), u"public.all_types", &status);
    ASSERT_EQ(status, 0) << conn.log();
    // Must hold before the lookups below: operator[] adds a zeroed entry for a missing name. A
    // column added to the test table needs a row in the cases too.
    ASSERT_EQ(got.size(), std::size(cases));
    for (const Case& c : cases) {
      const Described& want = int64_types ? c.with64 : c.without64;
      const Described& d = got[c.column];
      EXPECT_EQ(d.type, want.type) << c.column << " int64types " << int64_types;
      EXPECT_EQ(d.size, want.size) << c.column;
      EXPECT_EQ(d.digits, want.digits) << c.column;
      EXPECT_EQ(d.buffer, want.buffer) << c.column;
      EXPECT_EQ(d.c_type, want.c_type) << c.column;
    }
  }
}

// Two tables share the bare name t. The describe must keep to the schema in the reference, and
// must mark the row id column by the name in the registration.
TEST_F(ColumnDescribeDb, TableOfAnotherOwnerDoesNotAnswerAndRowIdFollowsTheRegistration) {
  db.exec("CREATE SCHEMA other; CREATE TABLE other.t (x integer, y integer); "
          "CREATE TABLE public.t (objectid integer NOT NULL, \"ObjectID\" integer, name varchar(10))");
  _TZ_Registration reg{};
  reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
  std::u16string rowid = u"objectid";
  // Copies the letters without a terminator; the zeroed registration supplies it.
  std::copy(rowid.begin(), rowid.end(), reg.rowid_column);
  int16_t n = 0;
  _DB_ColumnDefinition* defs = nullptr;
  int* lengths = nullptr;
  SQLSMALLINT* c_types = nullptr;
  ASSERT_EQ(db_describe_table(conn.get(), nullptr, &reg, u"public.t", &n, &defs, &lengths, &c_types), 0);
  // Three are the columns of public.t alone; the two of other.t must not be added. The checks that
  // follow go by position, so they also fix the order as the table's own.
  ASSERT_EQ(n, 3);
  EXPECT_EQ(narrow(defs[0].name), "objectid");
  // 1 marks the column the registration names, with both row id flags set; a column that is not
  // the row id gets 3.
  EXPECT_EQ(defs[0].rowid_type, 1);
  EXPECT_EQ(defs[0].nulls, 0);
  EXPECT_EQ(defs[1].rowid_type, 3);  // the same name in another case is another column
  EXPECT_EQ(defs[2].nulls, 1);
  std::free(defs);
  std::free(lengths);
  std::free(c_types);
  // A table that does not exist in the owner's schema has no columns.
  int status = 0;
  EXPECT_TRUE(describe(conn.get(), u"nobody.t", &status).empty());
  // The absence is not an error: a caller that must tell a missing table from a described one has
  // to look at the count.
  EXPECT_EQ(status, 0);
}

// Covers the describe of a parsed cursor, its refusal of a statement without result columns, and
// the describe from SQL text, which parses for itself.
TEST_F(ColumnDescribeDb, SelectDescribeEndsAndRefusesStatementsWithoutColumns) {
  db.exec("CREATE TABLE public.p (a integer, g geometry(Polygon))");
  SQLHSTMT cur = SQL_NULL_HSTMT;
  ASSERT_EQ(db_open_parse(conn.get(), nullptr, &cur,
                          u"SELECT a, g, CAST(a AS numeric(15,0)) AS named, a + 1 FROM public.p"),
            0);
  int16_t n = 0;
  _DB_ColumnDefinition* defs = nullptr;
  int* lengths = nullptr;
  SQLSMALLINT* c_types = nullptr;
  ASSERT_EQ(db_describe_select(conn.get(), nullptr, cur, &n, &defs, &lengths, &c_types), 0) << conn.log();
  ASSERT_EQ(n, 4);
  EXPECT_EQ(defs[0].type, 2);
  // The same column described through its table would be 24, the polygon kind.
  EXPECT_EQ(defs[1].type, 6);  // a geometry result of a free select is a binary value here
  EXPECT_EQ(c_types[1], -2);
  EXPECT_EQ(defs[2].type, 4);  // numeric(15,0): a double without 64-bit types
  EXPECT_EQ(defs[2].size, 15);
  EXPECT_EQ(defs[3].type, 2);
  EXPECT_EQ(narrow(defs[3].name), "");  // PostgreSQL's "?column?" is no name
  std::free(defs);
  std::free(lengths);
  std::free(c_types);
  db_close_cursor(&cur);

  ASSERT_EQ(db_open_parse(conn.get(), nullptr, &cur, u"INSERT INTO public.p (a) VALUES (1)"), 0);
  EXPECT_EQ(db_describe_select(conn.get(), nullptr, cur, &n, &defs, &lengths, &c_types), TZE_NOT_SELECT);
  // Both pointers still held the addresses freed above, so null here proves that a refusal clears
  // them. Otherwise a caller that frees after a failure would free twice.
  EXPECT_EQ(defs, nullptr);
  EXPECT_EQ(lengths, nullptr);
  db_close_cursor(&cur);

  // This call hands the C types back as int, not SQLSMALLINT, so it needs an array pointer of its
  // own.
  int* int_types = nullptr;
  EXPECT_EQ(db_describe_sql_stmt(conn.get(), u"SELECT nope FROM public.p", 0, &n, &defs, &lengths, &int_types),
            TZE_ATTR_NOEXIST);
  EXPECT_EQ(db_describe_sql_stmt(conn.get(), u"SELECT a FROM public.missing", 0, &n, &defs, &lengths, &int_types),
            TZE_TABLE_NOEXIST);
  // Succeeds right after two failed describes on the same connection, so a failure must not leave
  // an aborted transaction behind.
  ASSERT_EQ(db_describe_sql_stmt(conn.get(), u"SELECT a, g FROM public.p", 0, &n, &defs, &lengths, &int_types), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(int_types[0], 4);
  EXPECT_EQ(int_types[1], -2);
  std::free(defs);
  std::free(lengths);
  std::free(int_types);
}

// The statement description carries no nullability: it is read from the tables the result columns come
// from, once per table and transaction, and read again after this connection changed a column.
TEST_F(ColumnDescribeDb, SelectDescribeReportsTheTablesNullability) {
  db.exec("CREATE TABLE public.p (a integer NOT NULL, b varchar(10), c integer NOT NULL); "
          "CREATE TABLE public.q (k integer NOT NULL, v text)");
  // Describes one statement and returns a letter for each result column, Y for "may be null" and N
  // for not. It checks with EXPECT because gtest's ASSERT returns without a value, which a
  // function returning a string cannot do.
  auto nulls = [&](const char16_t* sql, long* trips) {
    SQLHSTMT cur = SQL_NULL_HSTMT;
    std::string out;
    EXPECT_EQ(db_open_parse(conn.get(), nullptr, &cur, sql), 0) << conn.log();
    int16_t n = 0;
    _DB_ColumnDefinition* defs = nullptr;
    int* lengths = nullptr;
    SQLSMALLINT* c_types = nullptr;
    // Taken after the parse, so the difference counts the round trips of the describe alone.
    long before = db_conn_round_trips(conn->primary.hdbc);
    EXPECT_EQ(db_describe_select(conn.get(), nullptr, cur, &n, &defs, &lengths, &c_types), 0) << conn.log();
    *trips = db_conn_round_trips(conn->primary.hdbc) - before;
    for (int i = 0; i < n; ++i) out += defs[i].nulls != 0 ? 'Y' : 'N';
    std::free(defs);
    std::free(lengths);
    std::free(c_types);
    db_close_cursor(&cur);
    return out;
  };
  long first = 0, again = 0;
  // Table columns as declared, in any order; an expression stays "may be null".
  EXPECT_EQ(nulls(u"SELECT c, b, a, a + 1, q.k FROM public.p, public.q WHERE q.k = p.a", &first), "NYNYN");
  EXPECT_EQ(nulls(u"SELECT v, k, a FROM public.q, public.p", &again), "YNN");
  // The second describe knew both tables: its round trip is the describe's own, one for all the columns.
  EXPECT_LT(again, first);
  // Together with the comparison before it, this means the first describe needed at least two.
  EXPECT_EQ(again, 1);
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"ALTER TABLE public.p ALTER COLUMN a DROP NOT NULL", 0, 0), 0)
      << conn.log();
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"ALTER TABLE public.p ALTER COLUMN b SET NOT NULL", 0, 0), 0)
      << conn.log();
  // The two changes swap a and b: a may now be null and b may not, while c is as before.
  // Nullability kept from before the changes would give "NYN".
  EXPECT_EQ(nulls(u"SELECT a, b, c FROM public.p", &again), "YNN");
  // An outer join or a grouping set gives NULLs the table never holds.
  EXPECT_EQ(nulls(u"SELECT p.c, q.k FROM public.p LEFT JOIN public.q ON q.k = p.c", &again), "YY");
  // ROLLUP adds a total row in which c is NULL although the column is declared NOT NULL; count(*)
  // is an expression and so stays Y.
  EXPECT_EQ(nulls(u"SELECT c, count(*) FROM public.p GROUP BY ROLLUP (c)", &again), "YY");
}

// Follows named columns into a stream: the definitions and layers come back to the caller, while
// the buffer lengths and C types land in the stream's attributes. The name SHAPE must match the
// stream's spatial column regardless of case.
TEST_F(ColumnDescribeDb, NamedColumnsGoToTheStreamWithTheShapeColumnMarked) {
  db.exec("CREATE TABLE public.roads (\"select\" integer, shape geometry(LineString), note text)");
  TestStream s(conn.get());
  std::u16string owner = u"public", table = u"roads", spatial = u"shape";
  std::copy(owner.begin(), owner.end(), s->attr.owner);
  std::copy(table.begin(), table.end(), s->attr.table);
  std::copy(spatial.begin(), spatial.end(), s->attr.spatial_column);
  _DB_LayerRecord* layer = reinterpret_cast<_DB_LayerRecord*>(0x1000);  // only its address is handed on
  s->current_layer = layer;
  _TZ_Registration reg{};
  reg.object_flags = TZ_REG_LAYER;
  const char16_t* names[] = {u"select", u"SHAPE", u"note"};  // a keyword is quoted, not refused
  _DB_ColumnDefinition* defs = nullptr;
  _DB_LayerRecord** layers = nullptr;
  ASSERT_EQ(DB_table_get_column_defs_from_dbms(conn.get(), s.get(), u"public.roads", &reg, 3, names, &defs, &layers),
            0)
      << conn.log();
  EXPECT_EQ(defs[0].type, 2);
  // The stream's shape column gets type 8, not the 21 that a describe of a line string column
  // gives.
  EXPECT_EQ(defs[1].type, 8);
  EXPECT_EQ(defs[1].size, 0);
  // The layer array runs parallel to the definitions: only the shape column's slot carries the
  // stream's current layer, the integer's is null.
  EXPECT_EQ(layers[1], layer);
  EXPECT_EQ(layers[0], nullptr);
  EXPECT_EQ(defs[2].type, 13);
  ASSERT_NE(s->attr.buffer_lengths, nullptr);
  EXPECT_EQ(s->attr.buffer_lengths[0], 4);
  EXPECT_EQ(s->attr.c_types[1], -2);
  std::free(defs);
  // Frees the array only; the layer it points to is not the caller's to free.
  std::free(layers);
  // Cleared before the stream goes out of scope, so that nothing can follow the made-up address.
  s->current_layer = nullptr;

  // The double quote must stay a part of the name: the whole text is looked up as one column, and
  // no column is called that.
  const char16_t* quoted[] = {u"x\" FROM pg_authid --"};
  EXPECT_EQ(DB_table_get_column_defs_from_dbms(conn.get(), nullptr, u"public.roads", nullptr, 1, quoted, &defs,
                                               nullptr),
            TZE_ATTR_NOEXIST);
  // The pointer held the freed definitions until this call, so null shows that the failure reset
  // it.
  EXPECT_EQ(defs, nullptr);
}

TEST_F(ColumnDescribeDb, TheStreamColumnTestsCompareNamesAndTables) {
  TestStream s(conn.get());
  std::u16string owner = u"bob", table = u"parcels", spatial = u"shape", raster = u"img";
  std::copy(owner.begin(), owner.end(), s->attr.owner);
  std::copy(table.begin(), table.end(), s->attr.table);
  std::copy(spatial.begin(), spatial.end(), s->attr.spatial_column);
  std::copy(raster.begin(), raster.end(), s->attr.raster_column);
  struct Case {
    const char16_t* reference;
    int spatial;
  };
  // A reference may leave out the table or the owner, but each part it gives must match:
  // "parcels.shape" passes without an owner, "eve.parcels.shape" fails on it.
  const Case cases[] = {{u"SHAPE", 1},          {u"shape", 1},         {u"parcels.shape", 1}, {u"bob.parcels.shape", 1},
                        {u"roads.shape", 0},    {u"eve.parcels.shape", 0}, {u"img", 0},       {u"", 0}};
  for (const Case& c : cases) EXPECT_EQ(db_is_spatial_column(s.get(), c.reference), c.spatial) << narrow(c.reference);
  EXPECT_EQ(db_is_raster_column(s.get(), u"IMG"), 1);
  EXPECT_EQ(db_is_raster_column(s.get(), u"shape"), 0);
  s->attr.spatial_column[0] = 0;
  // With no spatial column set, an empty reference equals the empty name and must still answer 0.
  EXPECT_EQ(db_is_spatial_column(s.get(), u""), 0);
  char format[8];
  db_get_spcol_format_str(format);
  EXPECT_STREQ(format, " %s");
}

TEST_F(ColumnDescribeDb, TypeNamesComeFromTheServerOncePerSlot) {
  const char16_t* name = nullptr;
  ASSERT_EQ(DB_get_data_type(conn.get(), SQL_DECIMAL, &name), 0);
  EXPECT_EQ(narrow(name), "numeric");
  ASSERT_EQ(DB_get_data_type(conn.get(), SQL_REAL, &name), 0);
  EXPECT_EQ(narrow(name), "real");
  ASSERT_EQ(DB_get_data_type(conn.get(), SQL_BIGINT, &name), 0);
  EXPECT_EQ(narrow(name), "bigint");
  const char16_t* bigint = name;
  // A lookup of another type in between, so the pointer comparison below also shows that filling
  // one slot leaves the others in place.
  ASSERT_EQ(DB_get_data_type(conn.get(), DB_SQL_CLOB, &name), 0);
  EXPECT_EQ(narrow(name), "text");
  const char16_t* again = nullptr;
  ASSERT_EQ(DB_get_data_type(conn.get(), SQL_BIGINT, &again), 0);
  EXPECT_EQ(again, bigint);  // the cached slot, not a second lookup
  // A type without a name is an error that also logs its number; SQL_GUID is -11.
  EXPECT_EQ(DB_get_data_type(conn.get(), SQL_GUID, &name), TZE_DBMS_ERROR);
  EXPECT_NE(conn.log().find("Unexpected data type (-11)"), std::string::npos);
}
