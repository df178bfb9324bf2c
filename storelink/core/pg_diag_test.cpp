// pg_diag_test.cpp: PostgreSQL conditions translate into the pairs the layer's maps test, and statements
// classify by their first keywords.
#include "core/pg_diag.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Narrows UTF-16 text unit by unit, so a case can be compared with plain literals and printed in a
// failure message. The cast keeps the value only for ASCII, which covers the texts in these
// tables. It reads up to the zero unit, so the argument must be non-null and terminated.
std::string narrow(const char16_t* s) {
  std::string out;
  for (; *s != 0; ++s) out += char(*s);
  return out;
}

// The state and native code belong together: rows of the table share a state and differ only in
// the code, such as S1000 with -625 and with -741.
struct Translated {
  std::string state;
  int native;
};

// Classifies the SQL first, so a case names a statement rather than a kind and a translation also
// depends on db_pg_classify being right. The defaults describe a failure outside a connect, with
// no message; is_constraint matters only for 23505.
Translated translate(const char16_t* pg, const char16_t* sql, const char16_t* msg = u"", int connect = 0,
                     int is_constraint = 1) {
  DB_PgStmtClass cls = db_pg_classify(sql);
  char16_t state[6] = {0};
  // No case expects 99, so a translation that never writes the native code fails even where 0 is
  // expected. The zeroed state does the same: it would read as an empty string, which no case
  // expects.
  int native = 99;
  db_pg_diag_translate(pg, msg, &cls, connect, is_constraint, state, &native);
  return {narrow(state), native};
}

}  // namespace

// Many codes recur because the code alone does not settle the pair. For 42501 the statement kind
// decides: SELECT gives -272, UPDATE -273, DELETE -274, INSERT -275, while a message about a
// tablespace gives -212. For 42P07 on CREATE TABLE t the name in the message decides: "t" is the
// table itself (S0001, -310), "k" is its constraint (S1000, -625). For 08001 only the message
// differs.
TEST(PgDiag, TranslationTable) {
  // A connect failure has no statement, so its rows carry an empty SQL text, which classifies as
  // DB_PGK_OTHER.
  struct Case {
    const char16_t* pg;
    const char16_t* sql;
    const char16_t* msg;
    int connect;
    const char* state;
    int native;
  } cases[] = {
      {u"42P01", u"SELECT * FROM x", u"", 0, "S0002", -206},
      {u"42P01", u"DROP VIEW v", u"", 0, "S0002", -206},
      {u"42703", u"SELECT c FROM t", u"", 0, "S0022", -217},
      {u"42703", u"CREATE INDEX i ON t (c)", u"", 0, "S0002", -352},
      {u"42P07", u"CREATE TABLE t (a int)", u"relation \"t\" already exists", 0, "S0001", -310},
      {u"42P07", u"create table \"Own\".t (a int)", u"relation \"t\" already exists", 0, "S0001", -310},
      {u"42P07", u"CREATE TABLE t (a int, CONSTRAINT k PRIMARY KEY (a))", u"relation \"k\" already exists", 0,
       "S1000", -625},
      {u"42P07", u"CREATE VIEW v AS SELECT 1", u"", 0, "S0001", -310},
      {u"42P07", u"CREATE SEQUENCE s", u"", 0, "S0001", -310},
      {u"42P07", u"CREATE UNIQUE INDEX i ON t (a)", u"", 0, "S0011", -316},
      {u"42710", u"ALTER TABLE t ADD CONSTRAINT k UNIQUE (a)", u"constraint \"k\" for relation \"t\" already exists",
       0, "S1000", -625},
      {u"42710", u"CREATE TRIGGER g AFTER INSERT ON t EXECUTE FUNCTION f()", u"", 0, "S1000", -741},
      {u"42710", u"CREATE TYPE x AS (a int)", u"", 0, "S0001", -310},
      {u"42704", u"DROP INDEX i", u"", 0, "S0012", -319},
      {u"42704", u"DROP TRIGGER g ON t", u"", 0, "S1000", -634},
      {u"42704", u"CREATE TABLE t (a int) TABLESPACE x", u"tablespace \"x\" does not exist", 0, "S1000", -212},
      {u"42704", u"SELECT 1", u"", 0, "42704", 0},
      {u"42701", u"ALTER TABLE t ADD COLUMN a int", u"", 0, "S0021", 0},
      {u"42601", u"SELEC 1", u"", 0, "37000", -201},
      {u"42501", u"SELECT * FROM t", u"", 0, "42000", -272},
      {u"42501", u"UPDATE t SET a = 1", u"", 0, "42000", -273},
      {u"42501", u"DELETE FROM t", u"", 0, "42000", -274},
      {u"42501", u"INSERT INTO t VALUES (1)", u"", 0, "42000", -275},
      {u"42501", u"CREATE TABLE t (a int)", u"permission denied for tablespace x", 0, "S1000", -212},
      {u"3F000", u"CREATE TABLE nos.t (a int)", u"", 0, "42000", -272},
      {u"23502", u"INSERT INTO t VALUES (NULL)", u"", 0, "23502", -391},
      {u"23503", u"INSERT INTO t VALUES (1)", u"", 0, "23503", 0},
      {u"55P03", u"LOCK TABLE t", u"", 0, "S1000", -289},
      {u"40P01", u"UPDATE t SET a = 1", u"", 0, "40001", -289},
      {u"40001", u"UPDATE t SET a = 1", u"", 0, "40001", 0},
      {u"55000", u"SELECT currval('s')", u"currval of sequence \"s\" is not yet defined in this session", 0, "S1000", -296},
      {u"42883", u"SELECT f()", u"", 0, "42884", -674},
      {u"42723", u"CREATE FUNCTION f() RETURNS int AS 'select 1' LANGUAGE sql", u"", 0, "S1000", -673},
      {u"0A000", u"SELECT * FROM t", u"cached plan must not change result type", 0, "S1000", -710},
      {u"57P01", u"SELECT 1", u"", 0, "08S01", -25580},
      {u"08006", u"SELECT 1", u"", 0, "08S01", -25580},
      {u"08P01", u"SELECT 1", u"", 0, "08S01", -25580},
      {u"57P03", u"", u"the database system is shutting down", 1, "08S01", -25580},
      {u"TZ746", u"SELECT tze.f()", u"Invalid raster ID", 0, "S1000", -746},
      {u"07009", u"SELECT 1", u"", 0, "S1002", 0},
      {u"07005", u"SELECT 1", u"", 0, "24000", 0},
      {u"HY010", u"SELECT 1", u"", 0, "S1010", 0},
      {u"42S02", u"SELECT 1", u"", 0, "S0002", 0},
      {u"22018", u"SELECT 1", u"", 0, "22005", 0},
      {u"01004", u"SELECT 1", u"", 0, "01004", 0},
      {u"25P02", u"SELECT 1", u"", 0, "S1000", 0},
      {u"22012", u"SELECT 1/0", u"", 0, "22012", 0},
      {u"08001", u"", u"password authentication failed for user \"u\"", 1, "28000", -951},
      {u"08001", u"", u"no pg_hba.conf entry for host", 1, "28000", -951},
      {u"08001", u"", u"role \"nobody\" does not exist", 1, "28000", -951},
      {u"08001", u"", u"role \"u\" is not permitted to log in", 1, "28000", -951},
      {u"08001", u"", u"permission denied for database \"d\"", 1, "28000", -387},
      {u"08001", u"", u"fe_sendauth: no password supplied", 1, "28000", -11302},
      {u"08001", u"", u"database \"d\" does not exist", 1, "08001", 0},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the label gives the
  // code and the SQL, since the code alone may stand in several rows.
  for (const Case& c : cases) {
    Translated t = translate(c.pg, c.sql, c.msg, c.connect);
    EXPECT_EQ(t.state, c.state) << narrow(c.pg) << " " << narrow(c.sql);
    EXPECT_EQ(t.native, c.native) << narrow(c.pg) << " " << narrow(c.sql);
  }
}

// Both violations arrive as 23505, so the caller's is_constraint flag is what separates -268
// (constraint) from -239 (plain unique index).
TEST(PgDiag, UniqueViolationTellsConstraintsFromPlainIndexes) {
  EXPECT_EQ(translate(u"23505", u"INSERT INTO t VALUES (1)", u"", 0, 1).native, -268);
  EXPECT_EQ(translate(u"23505", u"INSERT INTO t VALUES (1)", u"", 0, 0).native, -239);
  EXPECT_EQ(translate(u"23505", u"INSERT INTO t VALUES (1)").state, "23505");
}

// A target is expected only for some CREATE kinds: DROP VIEW v and CREATE FUNCTION f() leave it
// empty. The qualifier is dropped, an unquoted Foo folds to foo, and a quoted "My Table" keeps its
// case and its space. A leading WITH counts as a query here.
TEST(PgDiag, ClassifiesByFirstKeywords) {
  struct Case {
    const char16_t* sql;
    int kind;
    const char* target;
  } cases[] = {
      {u"  /*+ hint */ select 1", DB_PGK_SELECT, ""},
      {u"-- comment\nINSERT INTO t VALUES (1)", DB_PGK_INSERT, ""},
      {u"WITH x AS (SELECT 1) SELECT * FROM x", DB_PGK_SELECT, ""},
      {u"Create Temp Table If Not Exists Foo (a int)", DB_PGK_CREATE_TABLE, "foo"},
      {u"CREATE TABLE \"Owner\".\"My Table\" (a int)", DB_PGK_CREATE_TABLE, "My Table"},
      {u"CREATE OR REPLACE VIEW tze.v AS SELECT 1", DB_PGK_CREATE_VIEW, "v"},
      {u"CREATE UNIQUE INDEX ix ON t (a)", DB_PGK_CREATE_INDEX, "ix"},
      {u"CREATE CONSTRAINT TRIGGER g AFTER INSERT ON t", DB_PGK_CREATE_TRIGGER, "g"},
      {u"CREATE FUNCTION f() RETURNS int", DB_PGK_CREATE_OTHER, ""},
      {u"DROP VIEW v", DB_PGK_DROP_VIEW, ""},
      {u"drop trigger g on t", DB_PGK_DROP_TRIGGER, ""},
      {u"DROP FUNCTION f(int)", DB_PGK_DROP_FUNCTION, ""},
      {u"ALTER TABLE t ADD COLUMN a int", DB_PGK_ALTER_TABLE, ""},
      {u"LOCK TABLE t", DB_PGK_OTHER, ""},
      {u"", DB_PGK_OTHER, ""},
  };
  for (const Case& c : cases) {
    DB_PgStmtClass cls = db_pg_classify(c.sql);
    EXPECT_EQ(cls.kind, c.kind) << narrow(c.sql);
    EXPECT_EQ(narrow(cls.target), c.target) << narrow(c.sql);
  }
  // Stands outside the table because the loop's failure label passes the SQL to narrow, which
  // cannot take null.
  EXPECT_EQ(db_pg_classify(nullptr).kind, DB_PGK_OTHER);
}

// The target buffer holds 64 units, so a 300-unit name must lose its tail without disturbing the
// kind.
TEST(PgDiag, OverlongTargetIsCutToTheBuffer) {
  std::u16string sql = u"CREATE TABLE " + std::u16string(300, u'a') + u" (x int)";
  DB_PgStmtClass cls = db_pg_classify(sql.c_str());
  EXPECT_EQ(cls.kind, DB_PGK_CREATE_TABLE);
  // 63 units plus the terminator fill the buffer exactly. narrow stops at the first zero, so this
  // length also shows that the cut name is still terminated.
  EXPECT_EQ(narrow(cls.target).size(), 63u);
}
