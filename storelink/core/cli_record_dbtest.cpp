// cli_record_dbtest.cpp: the statement record against PostgreSQL: binds, array fetches, the failure map,
// lock conflicts and lost connections.
#include "core/cli_record.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/raw_statements.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Executes `sql` on a fresh record of the current connection and returns the layer code.
int run(_DB_InstanceRecord* conn, const char16_t* sql) {
  // A failed prepare skips the execute, so the code returned is that of the first step to fail,
  // and the record is freed on either path. The helper asks for no commit, so what a statement
  // changed or locked stays with the connection's open transaction; the lock test below depends on
  // that.
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  int status = db_cli_prepare_stmt(&rec, sql);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  db_cli_free(&rec);
  return status;
}

}  // namespace

TEST(CliRecord, BindExecuteAndFetchOneRowAtATime) {
  TestDatabase db;
  db.exec("create table t (id integer, big bigint, name varchar(32))");
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());

  _DB_CliRecord ins;
  db_cli_init(conn.get(), &ins);
  ASSERT_EQ(db_cli_prepare_stmt(&ins, u"INSERT INTO t VALUES (?, ?, ?)"), 0);
  EXPECT_EQ(db_cli_is_open(&ins), 1);
  SQLINTEGER id = 0;
  SQLBIGINT big = 0;
  char16_t name[32] = {0};
  for (int i = 1; i <= 3; ++i) {
    // The bind calls carry no position, so their order alone pairs values with markers. Without
    // this reset the second row's binds would carry on after the third marker instead of starting
    // at the first.
    db_cli_reset_bind_params(&ins);
    id = i;
    big = (SQLBIGINT(1) << 40) + i;  // beyond 32 bits: the 8-byte length must reach the driver
    name[0] = char16_t(u'a' + i);
    name[1] = 0;
    ASSERT_EQ(db_cli_bind_by_pos(&ins, SQL_C_SLONG, SQL_INTEGER, 0, &id, 0, nullptr), 0);
    ASSERT_EQ(db_cli_bind_by_pos(&ins, SQL_C_SBIGINT, SQL_BIGINT, 0, &big, 0, nullptr), 0);
    ASSERT_EQ(db_cli_bind_by_pos(&ins, SQL_C_WCHAR, SQL_WVARCHAR, 32, name, 32, nullptr), 0);
    ASSERT_EQ(db_cli_execute_stmt(&ins, 1), 0);
    EXPECT_EQ(db_cli_get_num_rows(&ins), 1);
    // Closing ends this execution but keeps the prepared text: the next round binds and executes
    // again without another prepare.
    ASSERT_EQ(db_cli_close(&ins), 0);
  }
  db_cli_free(&ins);
  db_cli_free(&ins);  // harmless twice

  _DB_CliRecord sel;
  db_cli_init(conn.get(), &sel);
  ASSERT_EQ(db_cli_prepare_stmt(&sel, u"SELECT id, big, name FROM t ORDER BY id"), 0);
  SQLINTEGER got_id = 0;
  SQLBIGINT got_big = 0;
  char16_t got_name[33] = {0};
  ASSERT_EQ(db_cli_define_by_pos(&sel, SQL_C_SLONG, &got_id, 0, nullptr), 0);
  ASSERT_EQ(db_cli_define_by_pos(&sel, SQL_C_SBIGINT, &got_big, 0, nullptr), 0);
  // The size is in bytes, 66 for 33 two-byte units, which leaves room for the column's 32
  // characters and a terminator. The fixed-size integer columns pass 0.
  ASSERT_EQ(db_cli_define_by_pos(&sel, SQL_C_WCHAR, got_name, sizeof got_name, nullptr), 0);
  ASSERT_EQ(db_cli_execute_stmt(&sel, 1), 0);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(db_cli_fetch(&sel), 0);
    EXPECT_EQ(got_id, i);
    // For i = 1 this is 1099511627777; a value cut to its low 32 bits would come back as 1.
    EXPECT_EQ(got_big, (SQLBIGINT(1) << 40) + i);
    EXPECT_EQ(got_name[0], char16_t(u'a' + i));
  }
  EXPECT_EQ(db_cli_fetch(&sel), TZE_FINISHED);
  db_cli_free(&sel);
}

TEST(CliRecord, ArrayFetchFillsTheRowsField) {
  TestDatabase db;
  db.exec("create table t as select g as id from generate_series(1, 120) g");
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  _DB_CliRecord rec;
  db_cli_init(conn.get(), &rec);
  ASSERT_EQ(db_cli_prepare_stmt(&rec, u"SELECT id FROM t ORDER BY id"), 0);
  // The array must have at least as many elements as the row count given to db_cli_execute_stmt,
  // 50 here, since one fetch fills up to that many.
  SQLINTEGER ids[50] = {0};
  ASSERT_EQ(db_cli_define_by_pos(&rec, SQL_C_SLONG, ids, 0, nullptr), 0);
  ASSERT_EQ(db_cli_execute_stmt(&rec, 50), 0);
  std::vector<int> sizes;
  int expected = 1;
  int status;
  // The 120 rows arrive as 50, 50 and 20. The short batch still answers 0, and only the fourth
  // fetch, with no row left, answers TZE_FINISHED.
  while ((status = db_cli_fetch(&rec)) == 0) {
    sizes.push_back(db_cli_get_num_rows(&rec));
    // The row count bounds the loop because elements 20 to 49 are not part of the last batch. The
    // expected value runs on across batches, so a lost or repeated row shows up.
    for (int i = 0; i < db_cli_get_num_rows(&rec); ++i) EXPECT_EQ(ids[i], expected++);
  }
  EXPECT_EQ(status, TZE_FINISHED);
  EXPECT_EQ(sizes, (std::vector<int>{50, 50, 20}));
  db_cli_free(&rec);
}

TEST(CliRecord, FailuresMapToLayerCodes) {
  TestRole reader("reader", "nosuperuser");  // outlives the database that holds its grants
  TestDatabase db;
  db.exec("create table t (id integer primary key)");
  db.exec("grant connect on database \"" + db.name() + "\" to \"" + reader.name() + "\"");
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  struct Case {
    const char16_t* sql;
    int code;
  } cases[] = {
      {u"SELECT * FROM no_such_table", TZE_TABLE_NOEXIST},
      {u"SELECT no_such_column FROM t", TZE_ATTR_NOEXIST},
      {u"CREATE TABLE t (id integer)", TZE_TABLE_EXISTS},
      {u"CREATE INDEX t_ix ON t (no_such_column)", TZE_TABLE_NOEXIST},
      {u"SELEC 1", TZE_INDEX_NOEXIST},  // syntax error, read as "37000"
      {u"INSERT INTO t VALUES (1)", 0},
      {u"INSERT INTO t VALUES (1)", TZE_DBMS_ERROR},  // a unique violation is a plain DBMS error here
  };
  // The order of the cases matters: they share one transaction, and the second insert of 1 is a
  // duplicate only because the first one stands.
  for (const Case& c : cases) EXPECT_EQ(run(conn.get(), c.sql), c.code) << narrow(c.sql);
  // Each failure above undid only its own statement: the transaction is still usable and holds the insert.
  EXPECT_EQ(run(conn.get(), u"INSERT INTO t VALUES (2)"), 0);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  // The two rows are ids 1 and 2; the duplicate added nothing.
  EXPECT_EQ(db.query("select count(*) from t"), std::vector<std::string>{"2"});
  EXPECT_NE(conn.log().find("db_cli_execute_stmt: -206, S0002"), std::string::npos) << conn.log();

  LayerConnection as_reader(db, reader.name(), reader.password());
  ASSERT_TRUE(as_reader.connected()) << narrow(as_reader.result().message);
  // The role was granted CONNECT on the database but nothing on the table. The insert after this
  // refused select must still get its own permission code, not an error about an aborted
  // transaction.
  EXPECT_EQ(run(as_reader.get(), u"SELECT * FROM t"), TZE_NO_PERMISSIONS);
  EXPECT_EQ(run(as_reader.get(), u"INSERT INTO t VALUES (3)"), TZE_NO_PERMISSIONS);
}

TEST(CliRecord, LockConflictAnswers49AndReleasesTheLocksHeld) {
  TestDatabase db;
  db.exec("create table a (n integer); create table b (n integer); insert into a values (1); insert into b values (1)");
  LayerConnection holder(db), waiter(db);
  ASSERT_TRUE(holder.connected() && waiter.connected());
  // The waiter holds a row of b, then fails to get a row of a: after -49 its lock on b must be gone.
  ASSERT_EQ(run(waiter.get(), u"UPDATE b SET n = 2"), 0);
  // The locks now cross: the waiter has the row of b and the holder the row of a, each about to be
  // wanted by the other.
  ASSERT_EQ(run(holder.get(), u"UPDATE a SET n = 2"), 0);
  // The timeout turns the waiter's block into an error. Both connections are driven from this one
  // thread, so an unbounded wait would never let the holder go on.
  ASSERT_EQ(run(waiter.get(), u"SET lock_timeout = '200ms'"), 0);
  EXPECT_EQ(run(waiter.get(), u"UPDATE a SET n = 3"), TZE_LOCK_CONFLICT);
  // If the lock on b were kept, this limit would end the wait with a failed expectation instead of
  // a hung test.
  ASSERT_EQ(run(holder.get(), u"SET lock_timeout = '5s'"), 0);
  EXPECT_EQ(run(holder.get(), u"UPDATE b SET n = 4"), 0);  // would wait for ever if b were still locked
  ASSERT_EQ(db_commit_ddlsql(holder.get()), 0);
  EXPECT_EQ(db.query("select n from b"), std::vector<std::string>{"4"});
}

TEST(CliRecord, LostConnectionAnswers409OnEveryLaterCall) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  _DB_CliRecord rec;
  db_cli_init(conn.get(), &rec);
  SQLINTEGER pid = 0;
  // The process id must come from the tested connection itself, as it names the server process to
  // be ended from outside.
  ASSERT_EQ(db_cli_prepare_stmt(&rec, u"SELECT pg_backend_pid()"), 0);
  ASSERT_EQ(db_cli_define_by_pos(&rec, SQL_C_SLONG, &pid, 0, nullptr), 0);
  ASSERT_EQ(db_cli_execute_stmt(&rec, 1), 0);
  ASSERT_EQ(db_cli_fetch(&rec), 0);
  db_cli_free(&rec);
  admin_exec("select pg_terminate_backend(" + std::to_string(pid) + ")");

  EXPECT_EQ(run(conn.get(), u"SELECT 1"), TZE_DBMS_CONNECTION_LOST);
  // The second call uses a fresh record, so the answer has to come from the connection's state and
  // not from a record that saw the failure.
  EXPECT_EQ(run(conn.get(), u"SELECT 1"), TZE_DBMS_CONNECTION_LOST);
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u"SELECT 1", 1, DB_DDL_NO_COMMIT), TZE_DBMS_CONNECTION_LOST);
  EXPECT_EQ(db_odbc_execute_ddlsql(conn.get(), u"SELECT 1", 1, DB_DDL_NO_COMMIT), TZE_DBMS_CONNECTION_LOST);
  // The session error holds the general DBMS code even though the calls return the more specific
  // lost-connection code; the two are not interchangeable.
  EXPECT_EQ(conn->xerr.code, TZE_DBMS_ERROR);
}

TEST(CliRecord, BadArgumentsAnswerCodesNotCrashes) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  _DB_CliRecord rec;
  db_cli_init(conn.get(), &rec);
  EXPECT_EQ(db_cli_prepare_stmt(&rec, nullptr), TZE_DBMS_ERROR);
  EXPECT_EQ(db_cli_describe_columns(&rec, nullptr, nullptr, nullptr, nullptr), TZE_INVALID_POINTER);
  int nullable = 0;
  EXPECT_EQ(db_odbc_column_nullable(conn.get(), nullptr, u"public", nullptr, u"x", &nullable), TZE_INVALID_POINTER);
  // Here 1 means accepted and 0 refused, the reverse of the status codes. Positions count from 1
  // while bind_pos is zero-based, so position 3 is stored as 2.
  EXPECT_EQ(db_cli_set_bind_pos(&rec, 0), 0);
  EXPECT_EQ(db_cli_set_bind_pos(&rec, 3), 1);
  EXPECT_EQ(rec.bind_pos, 2);
  // An over-long statement text is the server's to refuse, never an overrun here.
  std::u16string longsql = u"SELECT '" + std::u16string(100000, u'x') + u"' AS v";
  EXPECT_EQ(run(conn.get(), longsql.c_str()), 0);
  db_cli_free(&rec);
  EXPECT_EQ(db_odbc_execute_ddlsql(conn.get(), nullptr, 1, DB_DDL_NO_COMMIT), TZE_DBMS_ERROR);
}

TEST(CliRecord, ColumnNullabilityFromTheCatalogue) {
  TestDatabase db;
  db.exec("create table my_t (a integer not null, b integer)");
  db.exec("create table myxt (a integer, b integer not null)");  // '_' must not match 'x'
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  // The start value is neither answer, so a call that returned 0 without writing the result would
  // be caught.
  int nullable = -5;
  // In a catalogue search pattern an underscore matches any one character, so an unescaped my_t
  // would also find myxt. The two tables have opposite nullability, so a row taken from the wrong
  // one can flip the answer.
  ASSERT_EQ(db_odbc_column_nullable(conn.get(), nullptr, u"public", u"my_t", u"a", &nullable), 0);
  EXPECT_EQ(nullable, 0);
  ASSERT_EQ(db_odbc_column_nullable(conn.get(), nullptr, u"public", u"my_t", u"b", &nullable), 0);
  EXPECT_EQ(nullable, 1);
}
