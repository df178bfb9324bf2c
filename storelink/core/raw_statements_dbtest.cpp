// raw_statements_dbtest.cpp: raw cursors, one-shot texts and the commit modes against PostgreSQL; null
// arguments; failed commits and the extended error; the layers' extents a transaction widened, written by its
// commit and forgotten by its rollback; the stream forms of the raw cursor.
#include "core/raw_statements.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/db_stream.h"
#include "core/error_report.h"
#include "core/layer_hooks.h"
#include "core/pending_extents.h"
#include "core/statement.h"
#include "core/stmt_api.h"
#include "test_connection.h"
#include "test_stream.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Ends the connection's primary backend from outside, as a server restart would.
void lose_primary(_DB_InstanceRecord* conn) {
  int pid = 0;
  {
    db::Statement p(conn);
    p.prepare(u"SELECT pg_backend_pid()");
    ASSERT_EQ(p.fetch_one(), 0);
    pid = p.int32(1);
  }
  admin_exec("select pg_terminate_backend(" + std::to_string(pid) + ")");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::string sqlstate(const _DB_ExtendedError& x) { return narrow(x.detail); }

}  // namespace

class RawStatements : public ConnectedTest {};

TEST_F(RawStatements, ExecuteModesFetchAndCommit) {
  db.exec("create table t (n integer)");

  // Mode 7 with n = 0 executes nothing.
  SQLHSTMT ins = SQL_NULL_HSTMT;
  ASSERT_EQ(db_open_parse(conn.get(), nullptr, &ins, u"INSERT INTO t VALUES (?)"), 0);
  SQLINTEGER values[3] = {1, 2, 3};
  SQLLEN inds[3] = {0, 0, 0};
  ASSERT_TRUE(SQL_SUCCEEDED(db_stmt_bind_param(ins, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, inds)));
  EXPECT_EQ(db_odbc_execute_nrows(conn.get(), &ins, 0, DB_EXEC_ARRAY_COMMIT), 0);
  EXPECT_EQ(db.query("select count(*) from t"), std::vector<std::string>{"0"});
  // A parameter array of three rows, committed.
  EXPECT_EQ(db_odbc_execute_nrows(conn.get(), &ins, 3, DB_EXEC_ARRAY_COMMIT), 0);
  EXPECT_EQ(db.query("select count(*) from t"), std::vector<std::string>{"3"});
  EXPECT_EQ(db_close_cursor(&ins), 0);
  EXPECT_TRUE(ins == SQL_NULL_HSTMT);
  EXPECT_EQ(db_close_cursor(&ins), 0);

  // Mode 5: a query without rows answers 110 after its commit.
  SQLHSTMT sel = SQL_NULL_HSTMT;
  ASSERT_EQ(db_open_parse(conn.get(), nullptr, &sel, u"SELECT n FROM t WHERE n > 100"), 0);
  int rows = -1;
  EXPECT_EQ(db_odbc_execute_and_fetch(conn.get(), &sel, 1, 1, &rows), 110);
  db_close_cursor(&sel);
  // Mode 8 fetches one row and leaves the transaction open.
  ASSERT_EQ(db_open_parse(conn.get(), nullptr, &sel, u"SELECT n FROM t ORDER BY n"), 0);
  SQLINTEGER n = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(db_stmt_bind_col(sel, 1, SQL_C_SLONG, &n, 0, nullptr)));
  EXPECT_EQ(db_odbc_execute_stmt(conn.get(), &sel, 1, 1, &rows, DB_EXEC_FETCH_NO_COMMIT), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(db_odbc_fetch(&sel, 1, &rows), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(db_odbc_fetch(&sel, 1, &rows), 0);
  EXPECT_EQ(db_odbc_fetch(&sel, 1, &rows), 110);
  db_close_cursor(&sel);

  // A raw cursor on a missing table answers -37; a syntax error -42 (raw map).
  SQLHSTMT bad = SQL_NULL_HSTMT;
  ASSERT_EQ(db_open_parse(conn.get(), nullptr, &bad, u"SELECT * FROM no_such"), 0);
  EXPECT_EQ(db_odbc_execute_nrows(conn.get(), &bad, 1, DB_EXEC_NO_COMMIT), TZE_TABLE_NOEXIST);
  db_close_cursor(&bad);
  ASSERT_EQ(db_open_parse(conn.get(), nullptr, &bad, u"SELEC 1"), 0);
  EXPECT_EQ(db_odbc_execute_nrows(conn.get(), &bad, 1, DB_EXEC_NO_COMMIT), TZE_INVALID_SQL);
  db_close_cursor(&bad);
}

TEST_F(RawStatements, OneShotTextsRowCountsAndNoData) {
  db.exec("create table t (n integer); insert into t values (1), (2), (3)");
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u"UPDATE t SET n = n + 10 WHERE n > 1", 1, DB_DDL_COMMIT), 0);
  EXPECT_EQ(conn->last_row_count, 2);
  EXPECT_EQ(db_odbc_execute_ddlsql(conn.get(), u"DELETE FROM t WHERE n = 1", 1, DB_DDL_COMMIT), 0);
  EXPECT_EQ(conn->last_row_count, 1);
  // A DELETE that touches nothing: 100 from the prepared path, 0 from the direct path.
  int prepared = db_execute_ddlsql(conn.get(), u"DELETE FROM t WHERE n = 999", 1, DB_DDL_COMMIT);
  EXPECT_TRUE(prepared == TZE_NO_DATA || prepared == 0) << prepared;
  EXPECT_EQ(db_odbc_execute_ddlsql(conn.get(), u"DELETE FROM t WHERE n = 999", 1, DB_DDL_COMMIT), 0);
  // Notices (DROP … IF EXISTS) are success, not failure.
  EXPECT_EQ(db_odbc_execute_ddlsql(conn.get(), u"DROP TABLE IF EXISTS no_such", 1, DB_DDL_COMMIT), 0);
  // Existing table and missing objects through the one-shot maps.
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u"CREATE TABLE t (n integer)", 0, DB_DDL_COMMIT), TZE_TABLE_EXISTS);
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u"DROP INDEX no_such_index", 0, DB_DDL_COMMIT), TZE_INDEX_NOEXIST);
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u"ALTER TABLE t ADD COLUMN n integer", 0, DB_DDL_COMMIT), TZE_LAYER_EXISTS);
  EXPECT_EQ(db_odbc_execute_ddlsql(conn.get(), u"SELECT * FROM no_such", 1, DB_DDL_COMMIT), TZE_TABLE_NOEXIST);
  EXPECT_EQ(conn->xerr.code, TZE_DBMS_ERROR);
  db_odbc_set_xerr(conn.get());
  EXPECT_EQ(conn->xerr.code, TZE_DBMS_ERROR);
  EXPECT_EQ(db.query("select n from t order by n"), (std::vector<std::string>{"12", "13"}));
}

// One transaction over steps that commit as they go: work pending before it is committed at its start; nothing
// of it is seen outside before its end; it is kept whole when its steps answered 0 and nothing ended it part way
// (a statement failing inside its savepoint does not), else none of it stays; an inner pair joins the outer one.
TEST_F(RawStatements, OneTransactionHoldsTheCommitsOfItsSteps) {
  db.exec("create table t (n integer)");
  auto rows = [&] { return db.query("select count(*) from t")[0]; };
  // Three rows, each committed by another path the writers take: a one-shot text, a direct text and a statement
  // that carries its COMMIT in its own round trip; then a plain commit.
  auto steps = [&] {
    EXPECT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (1)", 1, DB_DDL_COMMIT), 0);
    EXPECT_EQ(db_odbc_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (2)", 1, DB_DDL_COMMIT), 0);
    db::Statement st(conn.get());
    st.ends_transaction().prepare(u"INSERT INTO t VALUES (3)");
    EXPECT_EQ(st.execute(), 0);
    EXPECT_EQ(db_commit_ddlsql(conn.get()), 0);
  };
  struct Case {
    const char* what;
    std::function<int()> run;  // the steps: the status the end is given
    int answer;
    const char* kept;          // rows stored afterwards, the one pending before the start among them
  } cases[] = {
      {"every step answered 0", [&] { steps(); return 0; }, 0, "4"},
      {"a step failed", [&] { steps(); return int(TZE_DBMS_ERROR); }, TZE_DBMS_ERROR, "1"},
      {"a statement failed inside its savepoint",
       [&] {
         steps();
         EXPECT_NE(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES ('x')", 0, DB_DDL_COMMIT), 0);
         return 0;
       },
       0, "4"},
      {"rolled back part way",
       [&] {
         steps();
         db_rollback_ddlsql(conn.get());
         steps();
         return 0;
       },
       TZE_DBMS_ERROR, "1"},
      {"a statement without a savepoint failed",
       [&] {
         steps();
         db::Statement bad(conn.get());
         bad.no_savepoint().prepare(u"INSERT INTO t VALUES ('x')");
         EXPECT_NE(bad.execute(), 0);
         steps();
         return 0;
       },
       TZE_DBMS_ERROR, "1"},
      {"an inner pair joins it",
       [&] {
         steps();
         EXPECT_EQ(db_one_transaction_begin(conn.get()), 0);
         steps();
         EXPECT_EQ(db_one_transaction_end(conn.get(), 0), 0);
         EXPECT_EQ(rows(), "1");
         return 0;
       },
       0, "7"},
      {"an inner pair that failed",
       [&] {
         EXPECT_EQ(db_one_transaction_begin(conn.get()), 0);
         steps();
         EXPECT_EQ(db_one_transaction_end(conn.get(), TZE_FAILURE), TZE_FAILURE);
         steps();
         return 0;
       },
       TZE_DBMS_ERROR, "1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    db.exec("truncate t");
    ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (0)", 1, DB_DDL_NO_COMMIT), 0);
    ASSERT_EQ(db_one_transaction_begin(conn.get()), 0);
    EXPECT_EQ(rows(), "1");
    int status = k.run();
    EXPECT_EQ(rows(), "1") << "seen before the end";
    EXPECT_EQ(db_one_transaction_end(conn.get(), status), k.answer);
    EXPECT_EQ(rows(), k.kept);
    EXPECT_EQ(db_conn_holds_commits(conn->primary.hdbc), 0);
    EXPECT_EQ(db_conn_in_transaction(conn->primary.hdbc), 0);
  }
}

TEST_F(RawStatements, UniqueViolationOfAConstraintAndOfAPlainIndex) {
  db.exec("create table a (n integer primary key); create table b (n integer); create unique index b_ix on b (n);"
          "insert into a values (1); insert into b values (1)");
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO a VALUES (1)", 1, DB_DDL_NO_COMMIT), TZE_TABLE_EXISTS);
  EXPECT_EQ(conn->xerr.native_code, -268);
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO b VALUES (1)", 1, DB_DDL_NO_COMMIT), TZE_TABLE_EXISTS);
  EXPECT_EQ(conn->xerr.native_code, -239);
  // The transaction survived both failures.
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO a VALUES (2)", 1, DB_DDL_COMMIT), 0);
  EXPECT_EQ(db.query("select count(*) from a"), std::vector<std::string>{"2"});
}

TEST_F(RawStatements, NullArgumentsAnswerCodesNotCrashes) {
  _DB_InstanceRecord* c = conn.get();
  SQLHSTMT none = SQL_NULL_HSTMT;
  int rows = 0;
  struct Case {
    const char* call;
    std::function<int()> run;
    int expected;
  };
  const Case cases[] = {
      {"open_cursor: no connection", [&] { return db_open_cursor(nullptr, nullptr, &none); }, TZE_INVALID_POINTER},
      {"open_cursor: no cursor variable", [&] { return db_open_cursor(c, nullptr, nullptr); }, TZE_INVALID_POINTER},
      {"parse_cursor: no connection", [&] { return db_parse_cursor(nullptr, nullptr, &none, u"SELECT 1"); },
       TZE_INVALID_POINTER},
      {"parse_cursor: no cursor variable", [&] { return db_parse_cursor(c, nullptr, nullptr, u"SELECT 1"); },
       TZE_INVALID_POINTER},
      {"parse_cursor: cursor not open", [&] { return db_parse_cursor(c, nullptr, &none, u"SELECT 1"); },
       TZE_INVALID_POINTER},
      {"parse_cursor: no text",
       [&] {
         SQLHSTMT cur = SQL_NULL_HSTMT;
         int rc = db_open_cursor(c, nullptr, &cur);
         if (rc == 0) rc = db_parse_cursor(c, nullptr, &cur, nullptr);
         db_close_cursor(&cur);
         return rc;
       },
       TZE_INVALID_POINTER},
      {"open_parse: no text", [&] { return db_open_parse(c, nullptr, &none, nullptr); }, TZE_INVALID_POINTER},
      {"execute_stmt: no connection",
       [&] { return db_odbc_execute_stmt(nullptr, &none, 1, 1, &rows, DB_EXEC_NO_COMMIT); }, TZE_INVALID_POINTER},
      {"execute_stmt: no cursor variable",
       [&] { return db_odbc_execute_stmt(c, nullptr, 1, 1, &rows, DB_EXEC_NO_COMMIT); }, TZE_INVALID_POINTER},
      {"execute_stmt: cursor not open", [&] { return db_odbc_execute_stmt(c, &none, 1, 1, &rows, DB_EXEC_FETCH_COMMIT); },
       TZE_INVALID_POINTER},
      {"execute_and_fetch: cursor not open", [&] { return db_odbc_execute_and_fetch(c, &none, 1, 1, &rows); },
       TZE_INVALID_POINTER},
      {"execute_nrows: no cursor variable", [&] { return db_odbc_execute_nrows(c, nullptr, 3, DB_EXEC_ARRAY_COMMIT); },
       TZE_INVALID_POINTER},
      {"fetch: no cursor variable", [&] { return db_odbc_fetch(nullptr, 1, &rows); }, TZE_INVALID_POINTER},
      {"fetch: cursor not open", [&] { return db_odbc_fetch(&none, 5, &rows); }, TZE_INVALID_POINTER},
      {"close_cursor: no cursor variable", [&] { return db_close_cursor(nullptr); }, 0},
      {"execute_ddlsql: no connection", [&] { return db_execute_ddlsql(nullptr, u"SELECT 1", 1, 1); },
       TZE_INVALID_POINTER},
      {"execute_ddlsql: no text", [&] { return db_execute_ddlsql(c, nullptr, 0, 1); }, TZE_DBMS_ERROR},
      {"execute_ddlsql2: no connection", [&] { return db_execute_ddlsql2(nullptr, u"SELECT 1", 1, 1); },
       TZE_INVALID_POINTER},
      {"odbc_execute_ddlsql: no connection", [&] { return db_odbc_execute_ddlsql(nullptr, u"SELECT 1", 1, 1); },
       TZE_INVALID_POINTER},
      {"odbc_execute_ddlsql2: no text", [&] { return db_odbc_execute_ddlsql2(c, nullptr, 0, 1); }, TZE_DBMS_ERROR},
      {"commit: no connection", [&] { return db_commit_ddlsql(nullptr); }, TZE_INVALID_POINTER},
      {"rollback: no connection", [&] { return db_rollback_ddlsql(nullptr); }, TZE_INVALID_POINTER},
      {"commit2: no connection", [&] { return db_commit_ddlsql2(nullptr); }, TZE_INVALID_POINTER},
      {"rollback2: no connection", [&] { return db_rollback_ddlsql2(nullptr); }, TZE_INVALID_POINTER},
  };
  for (const Case& k : cases) {
    db_clear_tze_error(c);
    EXPECT_EQ(k.run(), k.expected) << k.call;
    // A -51 without a statement still says why.
    if (k.expected == TZE_DBMS_ERROR) {
      EXPECT_NE(narrow(c->xerr.message), "") << k.call;
    }
  }
  db_odbc_set_xerr(nullptr);
  db_rollback_after_lock_conflict(SQL_NULL_HDBC, c->errlog);
  // The connection serves on.
  EXPECT_EQ(db_execute_ddlsql(c, u"SELECT 1", 1, DB_DDL_COMMIT), 0);
}

// A commit that the server refuses (a deferred constraint) answers -51 on every path, and the extended error
// tells the client why, whether or not the caller asked for the failure to be reported.
TEST_F(RawStatements, RefusedCommitAlwaysFillsTheExtendedError) {
  db.exec("create table p (n integer primary key); "
          "create table c (n integer references p deferrable initially deferred)");
  _DB_InstanceRecord* cn = conn.get();
  struct Path {
    const char* name;
    std::function<int()> run;
  };
  const Path paths[] = {
      {"db_commit_ddlsql",
       [&] {
         int rc = db_execute_ddlsql(cn, u"INSERT INTO c VALUES (1)", 0, DB_DDL_NO_COMMIT);
         return rc != 0 ? rc : db_commit_ddlsql(cn);
       }},
      {"db_execute_ddlsql", [&] { return db_execute_ddlsql(cn, u"INSERT INTO c VALUES (2)", 0, DB_DDL_COMMIT); }},
      {"db_odbc_execute_ddlsql",
       [&] { return db_odbc_execute_ddlsql(cn, u"INSERT INTO c VALUES (3)", 0, DB_DDL_COMMIT); }},
      {"db_odbc_execute_stmt",
       [&] {
         SQLHSTMT cur = SQL_NULL_HSTMT;
         int rc = db_open_parse(cn, nullptr, &cur, u"INSERT INTO c VALUES (4)");
         if (rc == 0) rc = db_odbc_execute_nrows(cn, &cur, 1, 0);  // mode 0: execute and commit
         db_close_cursor(&cur);
         return rc;
       }},
  };
  for (const Path& path : paths) {
    db_clear_tze_error(cn);
    EXPECT_EQ(path.run(), TZE_DBMS_ERROR) << path.name;
    EXPECT_EQ(cn->xerr.code, TZE_DBMS_ERROR) << path.name;
    EXPECT_FALSE(sqlstate(cn->xerr).empty()) << path.name;
    EXPECT_NE(narrow(cn->xerr.message).find("foreign key"), std::string::npos)
        << path.name << ": " << narrow(cn->xerr.message);
  }
  EXPECT_EQ(db.query("select count(*) from c"), std::vector<std::string>{"0"});

  // A statement failure no row of the map names is -51 too, and also fills the extended error unreported.
  for (auto one_shot : {db_execute_ddlsql, db_odbc_execute_ddlsql}) {
    db_clear_tze_error(cn);
    EXPECT_EQ(one_shot(cn, u"SELECT 1 / 0", 0, DB_DDL_NO_COMMIT), TZE_DBMS_ERROR);
    EXPECT_EQ(cn->xerr.code, TZE_DBMS_ERROR);
    EXPECT_NE(narrow(cn->xerr.message).find("division by zero"), std::string::npos) << narrow(cn->xerr.message);
  }
  EXPECT_EQ(db_rollback_ddlsql(cn), 0);
}

TEST_F(RawStatements, CommitOnALostConnectionAnswers409WithTheExtendedError) {
  db.exec("create table t (n integer)");
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
  lose_primary(conn.get());
  for (auto end : {db_commit_ddlsql, db_rollback_ddlsql}) {
    db_clear_tze_error(conn.get());
    EXPECT_EQ(end(conn.get()), TZE_DBMS_CONNECTION_LOST);
    EXPECT_EQ(conn->xerr.code, TZE_DBMS_ERROR);
    EXPECT_EQ(sqlstate(conn->xerr), "08S01");
    EXPECT_NE(narrow(conn->xerr.message), "");
  }
  EXPECT_EQ(db.query("select count(*) from t"), std::vector<std::string>{"0"});
}

// The stream form of a raw cursor reports to the stream, the plain form to the connection.
// What the catalogue's hook is handed when the primary commits, and what it answers (the test's stand-in).
struct ExtentWrites {
  std::vector<std::string> seen;  // "layer minx miny maxx maxy" per pending extent
  int answer = 0;
};
ExtentWrites* g_writes = nullptr;
int record_extents(_DB_InstanceRecord* conn) {
  int count = 0;
  const DB_PendingExtent* p = db_pending_extents(conn, &count);
  for (int i = 0; i < count; ++i) {
    char line[160];
    std::snprintf(line, sizeof line, "%d %g %g %g %g", p[i].layer_id, p[i].extent[0], p[i].extent[1], p[i].extent[2],
                  p[i].extent[3]);
    g_writes->seen.push_back(line);
  }
  return g_writes->answer;
}

// The layers' extents a transaction's rows widened go to the hook when the primary commits, in the same
// transaction: a refusal there rolls the transaction back and is the commit's answer. A rollback forgets them,
// and nothing reaches the hook from a commit of the secondary.
TEST_F(RawStatements, TheCommitOfThePrimaryWritesTheExtentsItsRowsWidened) {
  db.exec("create table t (id integer)");
  auto* kept = db_layer_hooks.write_pending_extents;
  ExtentWrites writes;
  g_writes = &writes;
  db_layer_hooks.write_pending_extents = record_extents;
  struct Case {
    const char* what;
    bool commit;
    int answer;
    const char* rows;  // after
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"committed", true, 0, "1", {"7 1 2 5 6", "8 -3 -4 -3 -4"}},
      {"the extents refused", true, TZE_DBMS_ERROR, "1", {"7 1 2 5 6", "8 -3 -4 -3 -4"}},
      {"rolled back", false, 0, "1", {}},
  };
  const double zm[4] = {1, 1, 0, 0};  // no z, no m
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    writes = ExtentWrites{};
    writes.answer = k.answer;
    ASSERT_EQ(db_execute_ddlsql(conn.get(), u"insert into t values (1)", 1, 0), 0);
    const double rows[2][4] = {{1, 2, 3, 4}, {2, 3, 5, 6}};
    for (const double* xy : rows) ASSERT_EQ(db_pending_extent_widen(conn.get(), 7, xy, zm), 0);
    const double point[4] = {-3, -4, -3, -4};
    ASSERT_EQ(db_pending_extent_widen(conn.get(), 8, point, zm), 0);
    // The secondary's commit is not the rows' transaction.
    EXPECT_EQ(db_commit_ddlsql2(conn.get()), 0);
    EXPECT_TRUE(writes.seen.empty());
    EXPECT_EQ(k.commit ? db_commit_ddlsql(conn.get()) : db_rollback_ddlsql(conn.get()), k.answer);
    EXPECT_EQ(writes.seen, k.seen);
    int left = -1;
    EXPECT_EQ(db_pending_extents(conn.get(), &left), nullptr);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(db.query("select count(*) from t").at(0), k.rows);
  }
  db_layer_hooks.write_pending_extents = kept;
  g_writes = nullptr;
}

TEST_F(RawStatements, OpenCursorReportsToTheStreamWhenOneIsGiven) {
  TestStream stream_owner(conn.get());
  _DB_StreamRecord* stream = stream_owner.get();
  SQLHSTMT cur = SQL_NULL_HSTMT;
  ASSERT_EQ(db_open_parse(conn.get(), stream, &cur, u"SELECT 1"), 0);
  db_close_cursor(&cur);
  lose_primary(conn.get());
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u"SELECT 1", 0, DB_DDL_NO_COMMIT), TZE_DBMS_CONNECTION_LOST);

  db_clear_tze_error(conn.get());
  conn.clear_log();
  EXPECT_EQ(db_open_cursor(conn.get(), stream, &cur), TZE_DBMS_CONNECTION_LOST);
  EXPECT_TRUE(cur == SQL_NULL_HSTMT);
  EXPECT_EQ(stream->xerr.code, TZE_DBMS_ERROR);
  EXPECT_EQ(sqlstate(stream->xerr), "08S01");
  EXPECT_EQ(conn->xerr.code, 0);
  EXPECT_NE(conn.log().find("TZE_ODBC_STREAM Error:"), std::string::npos) << conn.log();
  EXPECT_EQ(conn.log().find("TZE_Database Error:"), std::string::npos) << conn.log();

  DB_stream_clear_xerr(stream);
  EXPECT_EQ(db_open_parse(conn.get(), nullptr, &cur, u"SELECT 1"), TZE_DBMS_CONNECTION_LOST);
  EXPECT_EQ(conn->xerr.code, TZE_DBMS_ERROR);
  EXPECT_EQ(stream->xerr.code, 0);
}

// Preparing on a stream gives the stream its own copy of what the connection built for the statement.
TEST_F(RawStatements, ParseOnAStreamCopiesTheConnectionsStatementState) {
  TestStream stream_owner(conn.get());
  _DB_StreamRecord* stream = stream_owner.get();
  auto* entry = static_cast<_DB_StateSelectParams*>(std::calloc(1, sizeof(_DB_StateSelectParams)));
  entry->key = 5;
  entry->kind_count = 1;
  entry->kinds[0] = 8;
  conn->state_select_params = entry;
  conn->state_select_count = 1;
  conn->pending_log_bind = 1;
  conn->pending_log_data_id = 31;
  SQLHSTMT cur = SQL_NULL_HSTMT;
  ASSERT_EQ(db_open_parse(conn.get(), stream, &cur, u"SELECT 1"), 0);
  ASSERT_EQ(stream->state_select_count, 1);
  EXPECT_NE(stream->state_select_params, entry);
  EXPECT_EQ(stream->state_select_params[0].key, 5);
  EXPECT_EQ(stream->state_select_params[0].kinds[0], 8);
  EXPECT_EQ(stream->connection_flags[1], 31);
  // Without a stream nothing is copied anywhere.
  SQLHSTMT plain = SQL_NULL_HSTMT;
  conn->pending_log_data_id = 32;
  ASSERT_EQ(db_open_parse(conn.get(), nullptr, &plain, u"SELECT 2"), 0);
  EXPECT_EQ(stream->connection_flags[1], 31);
  db_close_cursor(&plain);
  db_close_cursor(&cur);
  db_free_stream_building(conn.get());
}
