// table_create_dbtest.cpp: tables made from column definitions of every type, described back; defaults,
// storage clauses of DBTUNE keywords, the limits of names, and the refusals of creation, addition and drop.
#include "catalog/table_create.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/table_describe.h"
#include "core/column_describe.h"
#include "test_catalog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// Creates, alters and drops tables in a real database and checks the outcome in PostgreSQL's own
// catalogue, not only by the returned status. The fixture's columns() reads back type, NOT NULL
// and default as the server stored them, so a wrong clause shows up even when the statement was
// accepted. One test also sends the finished table through the describing functions, which ties
// creation and description together. The others cover refusals that must leave nothing behind,
// columns added to filled tables, and storage clauses taken from stored keywords.
class TableCreate : public CatalogDb {
 protected:
  // "type notnull default" of every column of the user's table, in column order.
  std::vector<std::string> columns(const std::string& table) const {
    // The quotes make regclass take both names exactly as written. System columns have numbers
    // below 1, and a dropped column keeps its pg_attribute row, so both are filtered out. Without
    // coalesce, a column that has no default would turn its whole text into NULL.
    return db.query(
        "SELECT format_type(a.atttypid, a.atttypmod) || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END || "
        "coalesce(' default ' || pg_get_expr(d.adbin, d.adrelid), '') FROM pg_attribute a "
        "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = '\"" + user() + "\".\"" + table + "\"'::regclass AND a.attnum > 0 "
        "AND NOT a.attisdropped ORDER BY a.attnum");
  }
};

}  // namespace

// The expected lists below follow the order of defs, so a column put in or taken out here moves
// every later index, the ones used for defaults and C types included.
TEST_F(TableCreate, EveryColumnTypeIsMadeAndDescribedBack) {
  const _DB_ColumnDefinition defs[] = {
      column_def(u"small", 1, 3),          column_def(u"whole", 2, 0, 0, 0),   column_def(u"seven", 2, 7),
      column_def(u"flt", 3),               column_def(u"flt93", 3, 9, 3),      column_def(u"dbl", 4),
      column_def(u"dbl40", 4, 40, 2),      column_def(u"str", 5, 20, 0, 0),    column_def(u"str0", 5),
      column_def(u"chr", 5, 300),          column_def(u"wide", 14, 40),        column_def(u"blob", 6),
      column_def(u"stamp", 7),             column_def(u"day", 7),              column_def(u"big", 11),
      column_def(u"big12", 11, 12),        column_def(u"uuid", 12),            column_def(u"clob", 13),
      column_def(u"wclob", 15),            column_def(u"raster", 9),           column_def(u"xml", 10),
      column_def(u"shape", 28)};
  // A constant expression, because the arrays below take it as their size.
  const int n = int(sizeof defs / sizeof defs[0]);
  // Defaults run like the columns; the date column keeps its date type through its C type.
  char16_t names[n][32] = {}, texts[n][257] = {};
  // The arrays start out zeroed, and copying at most 31 and 256 units leaves the last unit as the
  // terminator.
  TZS_wstrncpy(names[1], u"whole", 31);
  TZS_wstrncpy(texts[1], u"42", 256);
  TZS_wstrncpy(names[7], u"str", 31);
  TZS_wstrncpy(texts[7], u"'n/a'::character varying", 256);
  TZS_wstrncpy(names[3], u"nothing", 31);  // names no column: no default
  TZS_wstrncpy(texts[3], u"1", 256);
  int16_t c_types[n] = {};
  // Index 13 is the column day. The column stamp just before it has the same type 7 but C type 0,
  // so the two show date and timestamp side by side.
  c_types[13] = 91;
  ASSERT_EQ(db_table_create_with_defaults(conn.get(), u"every", n, defs, u"", 0, names, texts, nullptr, c_types), 0)
      << conn.log();
  EXPECT_EQ(columns("every"),
            (std::vector<std::string>{"smallint", "integer not null default 42", "numeric(7,0)", "numeric(6,2)",
                                      "numeric(9,3)", "double precision", "numeric(32,2)",
                                      "character varying(20) not null default 'n/a'::character varying",
                                      "character varying(255)", "character(300)", "character varying(40)", "bytea",
                                      "timestamp(0) without time zone", "date", "bigint", "numeric(12,0)",
                                      "character(38)", "text", "text", "integer", "integer",
                                      "geometry(MultiPoint)"}));
  // PUBLIC reaches nothing of a new table.
  EXPECT_EQ(one("SELECT has_table_privilege('public', '\"" + user() + "\".every', 'SELECT')"), "0");

  // Described back from the catalogue as every reader of the layer sees the table (64-bit integers read as
  // doubles while INT64TYPES is off; numeric columns by their precision and scale).
  int16_t count = 0;
  _DB_ColumnDefinition* got = nullptr;
  int* lengths = nullptr;
  SQLSMALLINT* c_out = nullptr;
  // The call hands over three separately allocated arrays, which are released with free further
  // down.
  ASSERT_EQ(db_describe_table(conn.get(), nullptr, nullptr, u"every", &count, &got, &lengths, &c_out), 0)
      << conn.log();
  ASSERT_EQ(count, n);
  // What comes back is what the server's type implies, not the definition that went in. Type 3
  // with size 9 returns as type 4, wide strings (14) as 5, the uuid (12) as a string of 38, and
  // types 9 and 10 as plain integers, since nothing registers the table here. The small column
  // asked for size 3 and reports 5.
  const struct {
    int type, size, digits, nulls;
  } want[] = {{1, 5, 0, 1},  {2, 10, 0, 0}, {2, 7, 0, 1},   {3, 6, 2, 1},  {4, 9, 3, 1},   {4, 15, 0, 1},
              {4, 32, 2, 1}, {5, 20, 0, 0}, {5, 255, 0, 1}, {5, 300, 0, 1}, {5, 40, 0, 1}, {6, 0, 0, 1},
              {7, 0, 0, 1},  {7, 0, 0, 1},  {4, 19, 0, 1},  {4, 12, 0, 1}, {5, 38, 0, 1},  {13, 0, 0, 1},
              {13, 0, 0, 1}, {2, 10, 0, 1}, {2, 10, 0, 1},  {28, 0, 0, 1}};
  for (int i = 0; i < n; ++i) {
    // Names the column in each failure message, since the expectations themselves show only
    // numbers.
    SCOPED_TRACE(narrow(got[i].name));
    EXPECT_EQ(narrow(got[i].name), narrow(defs[i].name));
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].digits, want[i].digits);
    EXPECT_EQ(got[i].nulls, want[i].nulls);
  }
  std::free(got);
  std::free(lengths);
  std::free(c_out);

  // The answers are packed: the two columns with defaults fill slots 0 and 1 in column order,
  // although they are columns 1 and 7 of the table. The unused slot after them has to be empty.
  char16_t dnames[4][DB_DEFAULT_NAME_LEN], dvalues[4][DB_DEFAULT_VALUE_LEN];
  ASSERT_EQ(db_table_describe_default_values(conn.get(), nullptr, nullptr, u"every", 4, dnames, dvalues), 0);
  EXPECT_EQ(narrow(dnames[0]) + "=" + narrow(dvalues[0]), "whole=42");
  EXPECT_EQ(narrow(dnames[1]) + "=" + narrow(dvalues[1]), "str='n/a'::character varying");
  EXPECT_EQ(narrow(dnames[2]), "");
}

TEST_F(TableCreate, RefusalsOfCreationAdditionAndDrop) {
  const _DB_ColumnDefinition id = column_def(u"id", 2);
  ASSERT_EQ(DB_table_create(conn.get(), u"there", 1, &id, u"", 0), 0) << conn.log();
  // PostgreSQL names hold 63 bytes, so 64 letters are one too many. The limit counts UTF-8 bytes,
  // not characters: the case with 22 euro signs has only 22 units but takes 3 bytes for each, 66
  // in all.
  const std::u16string long_name(64, u'x');
  const struct {
    const char* what;
    std::vector<_DB_ColumnDefinition> defs;
    const char16_t* table;
    const char16_t* keyword;
    int status;
  } creates[] = {
      {"existing table", {id}, u"there", u"", TZE_TABLE_EXISTS},
      {"two spatial columns", {column_def(u"a", 20), column_def(u"b", 24)}, u"two", u"", TZE_MULTIPLE_SPATIAL_COLS},
      {"spatial column refusing NULL", {column_def(u"a", 20, 0, 0, 0)}, u"nn", u"", TZE_COLUMN_NOT_NULLABLE},
      {"unknown keyword", {id}, u"kw", u"NO_SUCH_KEYWORD", TZE_INVALID_LAYER_KEYWORD},
      {"unknown type", {column_def(u"a", 17)}, u"ty", u"", TZE_INVALID_COLUMN_TYPE},
      {"size out of range", {column_def(u"a", 1, 6)}, u"sz", u"", TZE_INVALID_SIZE},
      {"table name of 64 bytes", {id}, long_name.c_str(), u"", TZE_INVALID_IDENTIFIER},
      {"column name of 66 bytes in 22 units", {column_def(std::u16string(22, u'\u20ac').c_str(), 2)}, u"cn", u"",
       TZE_INVALID_IDENTIFIER},
      {"empty column name", {column_def(u"", 2)}, u"cn", u"", TZE_INVALID_IDENTIFIER},
      {"another database", {id}, u"elsewhere:pelmar.t", u"", TZE_INVALID_DATABASE},
  };
  for (const auto& c : creates)
    EXPECT_EQ(DB_table_create(conn.get(), c.table, int(c.defs.size()), c.defs.data(), c.keyword, 0), c.status)
        << c.what;
  // The one table is "there", made at the start, so none of the refused creations left a table
  // behind.
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE schemaname = '" + user() + "'"), "1");

  // The calls run while this array is being initialized, in the order written, before the loop at
  // the end compares any of them. Each depends on the table "there" still having its id column.
  const struct {
    const char* what;
    int status;
    int expected;
  } changes[] = {
      {"add an existing column", DB_table_add_column(conn.get(), u"there", &id, nullptr), TZE_COLUMN_EXISTS},
      {"add a raster id", [&] {
         // A named local, because the function takes the definition by pointer; the lambda lets it
         // stand inside the initializer.
         _DB_ColumnDefinition r = column_def(u"r", 9);
         return DB_table_add_column(conn.get(), u"there", &r, nullptr);
       }(), TZE_INVALID_COLUMN_TYPE},
      {"add to a missing table", [&] {
         _DB_ColumnDefinition r = column_def(u"r", 2);
         return DB_table_add_column(conn.get(), u"missing", &r, nullptr);
       }(), TZE_TABLE_NOEXIST},
      {"drop a missing column", DB_table_drop_column(conn.get(), u"there", u"nothing"), TZE_ATTR_NOEXIST},
      {"drop from a missing table", DB_table_drop_column(conn.get(), u"missing", u"id"), TZE_TABLE_NOEXIST},
      {"drop a column of 64 bytes", DB_table_drop_column(conn.get(), u"there", long_name.c_str()),
       TZE_INVALID_IDENTIFIER},
  };
  for (const auto& c : changes) EXPECT_EQ(c.status, c.expected) << c.what;
}

TEST_F(TableCreate, AddedColumnsFillTheRowsThereAndDropLeavesTheRest) {
  const _DB_ColumnDefinition id = column_def(u"id", 2);
  ASSERT_EQ(DB_table_create(conn.get(), u"rows", 1, &id, u"", 0), 0);
  // The rows must exist before the columns are added, otherwise a NOT NULL column would succeed
  // without needing its default.
  db.exec("INSERT INTO \"" + user() + "\".rows VALUES (1), (2)");
  // All but maybe refuse NULL, so each of those depends on its type's default to get into a table
  // that has rows.
  const _DB_ColumnDefinition added[] = {column_def(u"n", 2, 0, 0, 0), column_def(u"s", 5, 10, 0, 0), column_def(u"u", 12, 0, 0, 0),
                                        column_def(u"maybe", 2), column_def(u"when", 7, 0, 0, 0)};
  for (const _DB_ColumnDefinition& a : added)
    ASSERT_EQ(DB_table_add_column(conn.get(), u"rows", &a, nullptr), 0) << narrow(a.name) << conn.log();
  // The empty place between the first two bars is the string column's default. The time differs on
  // each run, so only its being filled is checked, and coalesce keeps the NULL in maybe from
  // wiping out the whole text.
  EXPECT_EQ(one("SELECT n || '|' || s || '|' || u || '|' || coalesce(maybe::text, 'null') || '|' || "
                "(\"when\" IS NOT NULL) FROM \"" + user() + "\".rows WHERE id = 1"),
            "0||{00000000-0000-0000-0000-000000000000}|null|true");
  // The column was added in lower case, so this also shows that an unquoted upper-case name finds
  // it.
  ASSERT_EQ(DB_table_drop_column(conn.get(), u"rows", u"MAYBE"), 0);
  // id and five added columns make six, less the one dropped.
  EXPECT_EQ(columns("rows").size(), 5u);
}

// Each kind picks its own parameter of the keyword: 0 takes B_STORAGE, 1 takes A_STORAGE and 2
// takes D_STORAGE. Kind 3 has the same result as 0. The different fill factors make a mix-up
// visible.
TEST_F(TableCreate, StorageClausesComeFromTheKeywordByTableKind) {
  db.exec("INSERT INTO tze.dbtune VALUES ('STOR', 'B_STORAGE', 'WITH (fillfactor=70)'), "
          "('STOR', 'A_STORAGE', 'WITH (fillfactor=60)'), ('STOR', 'D_STORAGE', 'WITH (fillfactor=50)'), "
          "('BAD', 'B_STORAGE', 'EXTENT SIZE 16 NEXT SIZE 16 LOCK MODE ROW')");
  const _DB_ColumnDefinition id = column_def(u"id", 2);
  const struct {
    const char16_t* table;
    int kind;
    const char* options;
  } cases[] = {{u"biz", 0, "{fillfactor=70}"}, {u"adds", 1, "{fillfactor=60}"}, {u"dels", 2, "{fillfactor=50}"},
               {u"hist", 3, "{fillfactor=70}"}};
  for (const auto& c : cases) {
    // The clause is read back from reloptions, where PostgreSQL keeps a table's WITH settings.
    ASSERT_EQ(DB_table_create(conn.get(), c.table, 1, &id, u"STOR", c.kind), 0) << conn.log();
    EXPECT_EQ(one("SELECT reloptions FROM pg_class WHERE oid = '\"" + user() + "\".\"" + narrow(c.table) +
                  "\"'::regclass"),
              c.options);
  }
  // A clause the store lets through only in this DBMS's form: an older form is refused, nothing is made.
  EXPECT_EQ(DB_table_create(conn.get(), u"bad", 1, &id, u"BAD", 0), TZE_DBTUNE_INVALID_STORAGE);
  // to_regclass gives NULL for a table that does not exist instead of failing, and that NULL reads
  // as empty text here.
  EXPECT_EQ(one("SELECT to_regclass('\"" + user() + "\".bad')"), "");
}
