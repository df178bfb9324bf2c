// error_maps_test.cpp: every row of the layer's error maps, as pure functions of SQLSTATE and native code,
// and PostgreSQL's conditions through the translation into each map.
#include <gtest/gtest.h>

#include <string>

#include "core/cli_record.h"
#include "core/connect.h"
#include "core/pg_diag.h"
#include "core/raw_statements.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

// Native code and expected answer are both ints, so the compiler won't catch a swap; in the tables
// that use this type the native code comes second and the answer last.
struct Row {
  const char16_t* state;
  int native;
  int code;
};

// The log's callback is handed this object's address, so a Capture has to stay where it was built
// for as long as its log is in use.
struct Capture {
  TZ_ERRLOG log{};
  std::string text;
  Capture() {
    // The lambda captures nothing, so it converts to a plain function pointer and finds its object
    // through the context argument. It appends, so the lines of a whole loop pile up in one
    // string.
    TZS_errlog_set_capture(&log, [](void* c, const char* t) { static_cast<Capture*>(c)->text += t; }, this);
  }
  // The callback is detached before the log is closed, so closing cannot write into text through
  // it.
  ~Capture() {
    TZS_errlog_set_capture(&log, nullptr, nullptr);
    TZS_errlog_close(&log);
  }
};

// Narrows unit by unit, which is right for ASCII only, and needs a terminated string. It serves
// the failure messages, since a stream does not print char16_t text as characters.
std::string ascii_of(const char16_t* s) {
  std::string out;
  for (; *s != 0; ++s) out += char(*s);
  return out;
}

}  // namespace

// The statement record's column. Its SQLSTATE rows decide before the native code is read: 23505
// has no answer here, so -268 is tried next, has none either, and the last row gives -51.
TEST(ErrorMaps, ExecuteMap) {
  const Row rows[] = {
      {u"S0022", 0, -38},     {u"S0002", 0, -37},   {u"42000", -272, -25}, {u"S0021", 0, -19},
      {u"S0012", -319, -64},  {u"37000", -201, -64}, {u"S0001", -310, -62}, {u"28000", -951, -9},
      {u"S0011", -316, -63},  {u"s0002", 0, -37},   // case-blind
      {u"S1000", -634, 0},    {u"S1000", -741, 0},  {u"01504", 0, 0},      {u"S1000", -289, -49},
      {u"40001", -289, -49},  {u"S1000", -523, -37}, {u"S1000", -674, -674}, {u"S1000", -673, -673},
      {u"S1000", -625, -625}, {u"S1000", -370, -370}, {u"S1000", -315, -315}, {u"S1000", -710, -710},
      {u"S1000", -9992, -51}, {u"08S01", 0, -409},   {u"08001", 0, -409},  {u"08003", 0, -409},
      {u"S1000", -25580, -409}, {u"23505", -268, -51}, {u"S1000", 0, -51},
      {u"S0022", -25580, -38},  // SQLSTATE rows come before the lost-connection rule
  };
  Capture c;
  for (const Row& r : rows) EXPECT_EQ(S_return_tze_error(r.state, r.native, &c.log), r.code) << ascii_of(r.state) << " " << r.native;
  // The text covers all the rows together. In this column the warning comes from the
  // missing-trigger row, reached by S1000 with -634, which still answers 0.
  EXPECT_NE(c.text.find("Warning: The trigger does not exist \n"), std::string::npos);
}

// This entry point takes no log, so no Capture is needed. The column is sparser than the execute
// one: 37000 answers -42 instead of -64, and -289 falls through to -51.
TEST(ErrorMaps, RawCursorMap) {
  const Row rows[] = {{u"S0022", 0, -38}, {u"37000", -201, -42}, {u"42000", -272, -25}, {u"S0002", -206, -37},
                      {u"S0001", -310, -62}, {u"S0011", -316, -63}, {u"S0012", -319, -51}, {u"08S01", -25580, -409},
                      {u"S1000", -289, -51}, {u"S1000", 0, -51}};
  for (const Row& r : rows) EXPECT_EQ(S_map_raw_execute_error(r.state, r.native), r.code) << ascii_of(r.state);
}

// The pair shows why row order matters: 23505 with -268 stops at its SQLSTATE row and gives -62,
// while S1000 with -268 gets as far as the native row and returns -268 itself.
TEST(ErrorMaps, OneShotPreparedMap) {
  const Row rows[] = {
      {u"S0022", 0, -38},    {u"S0002", 0, -37},    {u"42704", 0, -37},     {u"42000", -272, -25},
      {u"S0021", 0, -19},    {u"S0012", -319, -64}, {u"37000", -201, -64},  {u"S0001", -310, -62},
      {u"28000", -951, -9},  {u"S0011", -316, -63}, {u"23000", 0, -62},     {u"23505", -268, -62},
      {u"23520", 0, -41},    {u"23503", 0, -41},    {u"S1000", -634, 0},    {u"S1000", -741, 0},
      {u"01504", 0, 0},      {u"S1000", -289, -49}, {u"S1000", -523, -37},  {u"S1000", -674, -674},
      {u"S1000", -673, -673}, {u"S1000", -625, -625}, {u"S1000", -370, -370}, {u"S1000", -315, -315},
      {u"S1000", -268, -268}, {u"S1000", -9992, -51}, {u"S1000", -206, -37}, {u"S1000", -8301, -62},
      {u"S1000", -8318, -51}, {u"08S01", -25580, -409}, {u"S1000", 0, -51},
  };
  Capture c;
  for (const Row& r : rows)
    EXPECT_EQ(S_map_ddlsql_error(r.state, r.native, &c.log, u"SELECT 1"), r.code) << ascii_of(r.state) << " " << r.native;
  // Either the 01504 row or the catch-all row satisfies this, as both log the statement passed in;
  // the text has no say in the code returned.
  EXPECT_NE(c.text.find("db_execute_ddlsql SQL Stmt: <SELECT 1>"), std::string::npos);
}

// Here a missing trigger (-634) is an error, -37, where the execute and prepared maps answer 0.
// S0001 has no answer in this column and ends at -51.
TEST(ErrorMaps, OneShotDirectMap) {
  const Row rows[] = {{u"42000", -272, -25}, {u"S0002", -206, -37}, {u"S1000", -634, -37},
                      {u"08S01", -25580, -409}, {u"S0001", -310, -51}, {u"S1000", 0, -51}};
  for (const Row& r : rows) EXPECT_EQ(S_map_odbc_ddlsql_error(r.state, r.native), r.code) << ascii_of(r.state);
}

// 08001 gives -158 because its own row stands above the lost-connection rule, which accepts 08001
// too and would otherwise answer -409.
TEST(ErrorMaps, ConnectFailureMap) {
  // The order differs from Row: the connect result's code comes before the native code.
  struct ConnectRow {
    const char16_t* state;
    int code;
    int native;
    int expected;
  } rows[] = {
      {u"28000", -51, -951, -9},  {u"IM002", -51, 0, -158}, {u"08001", -51, 0, -158}, {u"", -162, 0, -162},
      {u"", -9, 0, -9},           {u"S1000", -51, -951, -9}, {u"S1000", -51, -952, -9}, {u"S1000", -51, -387, -9},
      {u"S1000", -51, -11302, -9}, {u"S1000", -51, 0, -51},
  };
  Capture c;
  for (const ConnectRow& r : rows) {
    // Zeroing the record also terminates the state copied below, which the comparison relies on
    // when it checks the sixth unit.
    _DB_OdbcErrorRecord rec{};
    rec.code = r.code;
    rec.native_code = r.native;
    for (int i = 0; r.state[i] != 0; ++i) rec.sqlstate[i] = r.state[i];
    EXPECT_EQ(db_connect_failure_code(&rec, &c.log), r.expected) << ascii_of(r.state) << " " << r.code;
  }
  // Only the final row, S1000 with native 0, reaches the catch-all that logs this; the number
  // printed is the result's code, not the native one.
  EXPECT_NE(c.text.find("DB_open_instance() db_connect error: -51"), std::string::npos);
}

// PostgreSQL's conditions, translated where diagnostics are read, reach each path's code: the translation and
// the maps must agree on the native codes they share.
TEST(ErrorMaps, PostgresConditionsReachEachPathsCode) {
  // One expected code per execute path, since a single translated pair is fed to all four maps.
  struct Case {
    const char16_t* pg;
    const char16_t* sql;
    const char16_t* msg;
    int execute, prepared, raw, direct;
  } cases[] = {
      {u"42P01", u"SELECT * FROM t", u"", -37, -37, -37, -37},
      {u"42703", u"SELECT c FROM t", u"", -38, -38, -38, -51},
      {u"42601", u"SELEC 1", u"", -64, -64, -42, -51},
      {u"42P07", u"CREATE TABLE t (a int)", u"relation \"t\" already exists", -62, -62, -62, -51},
      {u"42P07", u"CREATE INDEX i ON t (a)", u"", -63, -63, -63, -51},
      {u"42P07", u"CREATE TABLE t (a int, CONSTRAINT k PRIMARY KEY (a))", u"relation \"k\" already exists", -625,
       -625, -51, -51},
      {u"42710", u"CREATE TRIGGER g AFTER INSERT ON t EXECUTE FUNCTION f()", u"", 0, 0, -51, -51},
      {u"42704", u"DROP TRIGGER g ON t", u"", 0, 0, -51, -37},
      {u"42704", u"DROP INDEX i", u"", -64, -64, -51, -51},
      {u"42704", u"SELECT 1", u"", -51, -37, -51, -51},
      {u"42701", u"ALTER TABLE t ADD COLUMN a int", u"", -19, -19, -51, -51},
      {u"42501", u"INSERT INTO t VALUES (1)", u"", -25, -25, -25, -25},
      {u"23505", u"INSERT INTO t VALUES (1)", u"", -51, -62, -51, -51},
      {u"23503", u"INSERT INTO t VALUES (1)", u"", -51, -41, -51, -51},
      {u"55P03", u"LOCK TABLE t", u"", -49, -49, -51, -51},
      {u"40P01", u"UPDATE t SET a = 1", u"", -49, -49, -51, -51},
      {u"42883", u"SELECT f()", u"", -674, -674, -51, -51},
      {u"42723", u"CREATE FUNCTION f() RETURNS int", u"", -673, -673, -51, -51},
      {u"0A000", u"SELECT * FROM t", u"cached plan must not change result type", -710, -51, -51, -51},
      {u"57P01", u"SELECT 1", u"", -409, -409, -409, -409},
      {u"57P03", u"SELECT 1", u"the database system is shutting down", -409, -409, -409, -409},
      {u"57P04", u"SELECT 1", u"terminating connection because database was dropped", -409, -409, -409, -409},
      {u"08P01", u"SELECT 1", u"", -409, -409, -409, -409},
      {u"08000", u"SELECT 1", u"", -409, -409, -409, -409},
      {u"TZ746", u"SELECT tze.f()", u"Invalid raster ID", -51, -51, -51, -51},
  };
  Capture c;
  for (const Case& k : cases) {
    DB_PgStmtClass cls = db_pg_classify(k.sql);
    // Six units: the translation writes up to five and then a terminator.
    char16_t state[6] = {0};
    int native = 0;
    // With connect 0 the login rows cannot match; with is_constraint 1, 23505 takes the
    // constraint's native code. TZ746 becomes S1000 with -746, built digit by digit as -7, -74,
    // -746, and ends at -51 in each map.
    db_pg_diag_translate(k.pg, k.msg, &cls, 0, 1, state, &native);
    std::string what = ascii_of(k.pg) + " " + ascii_of(k.sql);
    EXPECT_EQ(S_return_tze_error(state, native, &c.log), k.execute) << what;
    EXPECT_EQ(S_map_ddlsql_error(state, native, &c.log, k.sql), k.prepared) << what;
    EXPECT_EQ(S_map_raw_execute_error(state, native), k.raw) << what;
    EXPECT_EQ(S_map_odbc_ddlsql_error(state, native), k.direct) << what;
  }
}

// A refused login reads as a bad user, an unreachable database as a missing data source, a server that is
// shutting down or starting as a lost database, whatever the path.
TEST(ErrorMaps, ConnectConditionsReachTheConnectCodes) {
  struct Case {
    const char16_t* pg;
    const char16_t* msg;
    int expected;
  } cases[] = {
      {u"08001", u"password authentication failed for user \"u\"", -9},
      {u"08001", u"no pg_hba.conf entry for host", -9},
      {u"08001", u"role \"nobody\" does not exist", -9},
      {u"08001", u"role \"u\" is not permitted to log in", -9},
      {u"08001", u"permission denied for database \"d\"", -9},
      {u"08001", u"fe_sendauth: no password supplied", -9},
      {u"08001", u"database \"d\" does not exist", -158},
      {u"08001", u"connection refused", -158},
      {u"57P03", u"the database system is shutting down", -409},
      {u"57P03", u"the database system is starting up", -409},
      {u"57P01", u"terminating connection due to administrator command", -409},
  };
  Capture c;
  for (const Case& k : cases) {
    _DB_OdbcErrorRecord rec{};
    // No code row matches -51, so the answer has to come from the translated state and native
    // code.
    rec.code = -51;
    // Connect is 1 and there is no statement. A missing database matches no login row, since its
    // message lacks the role text, so 08001 stays and gives -158.
    db_pg_diag_translate(k.pg, k.msg, nullptr, 1, 1, rec.sqlstate, &rec.native_code);
    EXPECT_EQ(db_connect_failure_code(&rec, &c.log), k.expected) << ascii_of(k.msg);
  }
}
