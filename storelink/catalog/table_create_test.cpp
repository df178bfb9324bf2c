// table_create_test.cpp: the column type each definition asks for, its size and decimal limits, and the
// defaults of added NOT NULL columns, without a database.
#include "catalog/table_create.h"

#include <gtest/gtest.h>

#include <string>

#include "test_connection.h"
#include "tze/tze_errors.h"

using pelmar::testing::narrow;

namespace {

// Checks the text that db_column_type_clause and db_column_add_default produce, using fixed
// PostgreSQL type names where a connection would supply the server's. Both tests walk a table of
// cases: one gives type, size, digits and mode with the expected clause or refusal, the other
// gives a type with its DEFAULT text. As nothing is executed, they show which clause is asked for,
// not whether a server accepts it.
DbNativeTypeNames names() {
  DbNativeTypeNames n;
  n.integer = u"integer";
  n.smallint = u"smallint";
  n.bigint = u"bigint";
  n.character = u"character";
  n.varchar = u"character varying";
  n.wide_varchar = u"character varying";
  n.dbl = u"double precision";
  n.decimal = u"numeric";
  n.clob = u"text";
  n.wide_clob = u"text";
  n.blob = u"bytea";
  return n;
}

// One row of the first test. In a row that expects a refusal, clause and spatial are fillers, as
// they are compared only when the status is 0.
struct Case {
  int type, size, digits;
  int generic;   // the connection's generic string-type flag
  int c_type;    // described C type, 0 for none
  bool adding;   // DB_table_add_column's rules
  int status;
  const char* clause;
  bool spatial;
};

}  // namespace

TEST(ColumnTypeClause, EachTypeWithItsSizeRules) {
  // The rows sit on both sides of the limits: type 2 takes 7 and 10 but refuses 4 and 11, and type
  // 4 takes 7 but refuses 6. Pairs that differ only in adding show where the two modes part, such
  // as type 11 with size 20, which is bigint on creation and refused on addition.
  const Case cases[] = {
      {1, 3, 0, 0, 0, false, 0, "smallint", false},
      {1, 6, 0, 0, 0, false, TZE_INVALID_SIZE, "", false},
      {1, 3, 1, 0, 0, false, TZE_INVALID_SIZE, "", false},
      {2, 0, 0, 0, 0, false, 0, "integer", false},
      {2, 10, 0, 0, 0, false, 0, "integer", false},
      {2, 7, 0, 0, 0, false, 0, "numeric(7,0)", false},
      {2, 4, 0, 0, 0, false, TZE_INVALID_SIZE, "", false},
      {2, 11, 0, 0, 0, false, TZE_INVALID_SIZE, "", false},
      {2, 0, 2, 0, 0, false, TZE_INVALID_SIZE, "", false},
      {3, 0, 0, 0, 0, false, 0, "numeric(6,2)", false},
      {3, 9, 3, 0, 0, false, 0, "numeric(9,3)", false},
      {3, 10, 0, 0, 0, false, TZE_INVALID_SIZE, "", false},
      {3, 5, -1, 0, 0, false, TZE_INVALID_SIZE, "", false},
      {4, 0, 0, 0, 0, false, 0, "double precision", false},
      {4, 40, 2, 0, 0, false, 0, "numeric(32,2)", false},
      {4, 7, 2, 0, 0, false, 0, "numeric(7,2)", false},
      {4, 6, 0, 0, 0, false, TZE_INVALID_SIZE, "", false},
      {5, 0, 0, 0, 0, false, 0, "character varying(255)", false},
      {5, 20, 0, 0, 0, false, 0, "character varying(20)", false},
      {5, 300, 0, 0, 0, false, 0, "character(300)", false},
      {5, -1, 0, 0, 0, false, TZE_INVALID_SIZE, "", false},
      {5, 0, 0, 1, 0, false, 0, "character varying(255)", false},
      {5, 300, 0, 1, 0, false, 0, "character(300)", false},
      {5, 5000, 0, 1, 0, false, 0, "text", false},
      {5, 5000, 0, 1, 0, true, 0, "character(5000)", false},  // adding ignores the flag
      {14, 40, 0, 1, 0, false, 0, "character varying(40)", false},
      {6, 0, 0, 0, 0, false, 0, "bytea", false},
      {7, 0, 0, 0, 0, false, 0, "timestamp(0) without time zone", false},
      {7, 0, 0, 0, 9, false, 0, "date", false},
      {7, 0, 0, 0, 91, false, 0, "date", false},
      {7, 0, 0, 0, 92, false, 0, "time(0) without time zone", false},
      {7, 0, 0, 0, 9, true, 0, "timestamp(0) without time zone", false},
      {8, 0, 0, 0, 0, false, 0, "public.geometry", true},
      {31, 0, 0, 0, 0, false, 0, "public.geometry", true},
      {20, 0, 0, 0, 0, false, 0, "public.geometry(Point)", true},
      {24, 0, 0, 0, 0, false, 0, "public.geometry(Polygon)", true},
      {28, 0, 0, 0, 0, false, 0, "public.geometry(MultiPoint)", true},
      {30, 0, 0, 0, 0, false, 0, "public.geometry(MultiPolygon)", true},
      {9, 0, 0, 0, 0, false, 0, "integer", false},
      {10, 0, 0, 0, 0, false, 0, "integer", false},
      {9, 0, 0, 0, 0, true, TZE_INVALID_COLUMN_TYPE, "", false},
      {11, 0, 0, 0, 0, false, 0, "bigint", false},
      {11, 20, 0, 0, 0, false, 0, "bigint", false},
      {11, 20, 0, 0, 0, true, TZE_INVALID_SIZE, "", false},
      {11, 12, 0, 0, 0, false, 0, "numeric(12,0)", false},
      {11, 9, 0, 0, 0, false, TZE_INVALID_SIZE, "", false},
      {12, 0, 0, 0, 0, false, 0, "character(38)", false},
      {13, 0, 0, 0, 0, false, 0, "text", false},
      {15, 0, 0, 0, 0, false, 0, "text", false},
      {16, 0, 0, 0, 0, false, TZE_INVALID_COLUMN_TYPE, "", false},
      {19, 0, 0, 0, 0, false, TZE_INVALID_COLUMN_TYPE, "", false},
      {99, 0, 0, 0, 0, false, TZE_INVALID_COLUMN_TYPE, "", false},
  };
  for (const Case& c : cases) {
    // Name and nullability stay zero, since the clause does not depend on them.
    _DB_ColumnDefinition d{};
    d.type = c.type;
    d.size = c.size;
    d.digits = int16_t(c.digits);
    std::u16string clause;
    bool spatial = false;
    int status = db_column_type_clause(d, names(), c.generic, c.c_type, c.adding, &clause, &spatial);
    // All rows share the same expectations, so the trace is what tells which one failed. It leaves
    // out the string flag and the C type, so the three type 7 creation rows share one label.
    SCOPED_TRACE("type " + std::to_string(c.type) + " size " + std::to_string(c.size) + " digits " +
                 std::to_string(c.digits) + (c.adding ? " adding" : ""));
    EXPECT_EQ(status, c.status);
    // A refusal leaves the clause untouched, so there is no text to compare.
    if (status == 0) {
      EXPECT_EQ(narrow(clause.c_str()), c.clause);
      EXPECT_EQ(spatial, c.spatial);
    }
  }
}

// The last six rows are types for which no default exists: large objects and spatial types must
// give empty text, which the caller takes as "no DEFAULT clause".
TEST(ColumnTypeClause, AddedNotNullColumnsTakeTheirTypesDefault) {
  const struct {
    int type;
    const char* dflt;
  } cases[] = {{1, "DEFAULT 0"},   {2, "DEFAULT 0"},  {3, "DEFAULT 0"},  {4, "DEFAULT 0"},
               {11, "DEFAULT 0"},  {5, "DEFAULT ''"}, {14, "DEFAULT ''"}, {7, "DEFAULT LOCALTIMESTAMP(0)"},
               {12, "DEFAULT '{00000000-0000-0000-0000-000000000000}'"},
               {6, ""},            {8, ""},           {13, ""},          {15, ""}, {20, ""}, {31, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(narrow(db_column_add_default(c.type).c_str()), c.dflt) << "type " << c.type;
}
