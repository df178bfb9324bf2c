// transactions_dbtest.cpp: commit points of the primary connection inside and outside user transactions,
// seen from the secondary connection, which never shares the primary's transaction.
#include <gtest/gtest.h>

#include <string>

#include "catalog/transactions.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/dbtune.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Rows of t as the secondary connection sees them (committed rows only).
int committed_rows(_DB_InstanceRecord* conn) {
  int n = -1;
  int status = 0;
  {
    db::Statement st(conn, db::On::Secondary);
    st.prepare(u"SELECT count(*)::int FROM t");
    status = st.fetch_one();
    if (status == 0) n = st.int32(1);
  }
  db_on_secondary(conn, [&] { return db_commit_ddlsql(conn); });
  return status == 0 ? n : -100 + status;
}

void insert_row(_DB_InstanceRecord* conn) {
  ASSERT_EQ(db_execute_ddlsql(conn, u"INSERT INTO t VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
}

struct TransFixture : ::testing::Test {
  TestDatabase db;
  LayerConnection conn{db};
  void SetUp() override {
    ASSERT_TRUE(conn.connected());
    conn->ready = 1;
    layer_exec(conn.get(), u"CREATE TABLE t (x integer)");
  }
};

}  // namespace

TEST_F(TransFixture, OutsideUserTransactionEveryOperationCommits) {
  for (int i = 1; i <= 3; ++i) {
    insert_row(conn.get());
    EXPECT_EQ(committed_rows(conn.get()), i - 1);
    EXPECT_EQ(DB_trans_auto_commit_control(conn.get()), 0);
    EXPECT_EQ(committed_rows(conn.get()), i);
  }
  insert_row(conn.get());
  EXPECT_EQ(DB_trans_updt_rollback(conn.get()), 0);
  EXPECT_EQ(DB_trans_updt_commit(conn.get()), 0);
  EXPECT_EQ(committed_rows(conn.get()), 3);
}

TEST_F(TransFixture, BatchCommitsInsideUserTransaction) {
  struct Step {
    int versioned;  // 1: a versioned update (counts 2)
    int committed;  // rows committed after the step
  };
  struct Case {
    int interval;
    std::vector<Step> steps;
  } cases[] = {
      {2, {{0, 0}, {0, 2}, {0, 2}, {0, 4}}},
      {3, {{1, 0}, {0, 2}}},
      {2, {{1, 1}}},
      {0, {{0, 0}, {0, 0}, {1, 0}}},
  };
  int base = 0;
  for (const Case& c : cases) {
    DB_trans_set_autocommit(conn.get(), c.interval);
    int32_t got = -1;
    DB_trans_get_autocommit(conn.get(), &got);
    EXPECT_EQ(got, c.interval);
    ASSERT_EQ(DB_trans_user_start(conn.get()), 0);
    EXPECT_EQ(db_is_user_trans(conn.get()), 1);
    for (const Step& s : c.steps) {
      insert_row(conn.get());
      EXPECT_EQ(DB_trans_updt_start(conn.get()), 0);   // nothing inside
      EXPECT_EQ(DB_trans_updt_commit(conn.get()), 0);  // nothing inside
      EXPECT_EQ(s.versioned ? db_commit_versioned_update(conn.get()) : DB_trans_auto_commit_control(conn.get()), 0);
      EXPECT_EQ(committed_rows(conn.get()), base + s.committed) << "interval " << c.interval;
    }
    EXPECT_EQ(DB_trans_user_commit(conn.get()), 0);
    EXPECT_EQ(db_is_user_trans(conn.get()), 0);
    base += int(c.steps.size());
    EXPECT_EQ(committed_rows(conn.get()), base);
  }
}

TEST_F(TransFixture, UserRollbackUndoesOnlyWhatFollowsTheLastBatch) {
  DB_trans_set_autocommit(conn.get(), 2);
  ASSERT_EQ(DB_trans_user_start(conn.get()), 0);
  for (int i = 0; i < 3; ++i) {
    insert_row(conn.get());
    DB_trans_auto_commit_control(conn.get());
  }
  EXPECT_EQ(DB_trans_user_rollback(conn.get()), 0);
  EXPECT_EQ(db_is_user_trans(conn.get()), 0);
  EXPECT_EQ(committed_rows(conn.get()), 2);
  EXPECT_EQ(db.query("SELECT count(*) FROM t").at(0), "2");
}

TEST_F(TransFixture, ReleaseCommitsInsideAndDefCommitClearsTheError) {
  DB_trans_set_autocommit(conn.get(), 100);
  ASSERT_EQ(DB_trans_user_start(conn.get()), 0);
  insert_row(conn.get());
  conn->xerr.code = -51;
  EXPECT_EQ(DB_trans_def_commit(conn.get()), 0);
  EXPECT_EQ(conn->xerr.code, 0);
  EXPECT_EQ(committed_rows(conn.get()), 0);
  EXPECT_EQ(DB_trans_release_requests(conn.get()), 0);
  EXPECT_EQ(committed_rows(conn.get()), 1);
  // A second start inside a user transaction commits nothing and resets the counter.
  insert_row(conn.get());
  conn->op_counter = 5;
  EXPECT_EQ(DB_trans_user_start(conn.get()), 0);
  EXPECT_EQ(conn->op_counter, 0);
  EXPECT_EQ(committed_rows(conn.get()), 1);
  EXPECT_EQ(S_rollback_trans(conn.get()), 0);
  EXPECT_EQ(committed_rows(conn.get()), 1);
  EXPECT_EQ(DB_trans_user_commit(conn.get()), 0);
}

TEST_F(TransFixture, BufferedCountingAndNotReadyRollback) {
  DB_trans_set_autocommit(conn.get(), 3);
  EXPECT_EQ(db_auto_commit_buffers(conn.get()), 0);
  EXPECT_EQ(db_auto_commit_buffers(conn.get()), 0);
  EXPECT_EQ(db_auto_commit_buffers(conn.get()), 1);
  EXPECT_EQ(conn->op_counter, 0);
  DB_trans_set_autocommit(conn.get(), 0);
  EXPECT_EQ(db_auto_commit_buffers(conn.get()), 0);
  // A connection that never became ready is not rolled back.
  insert_row(conn.get());
  conn->ready = 0;
  EXPECT_EQ(DB_trans_updt_rollback(conn.get()), 0);
  conn->ready = 1;
  EXPECT_EQ(DB_trans_updt_commit(conn.get()), 0);
  EXPECT_EQ(committed_rows(conn.get()), 1);
  EXPECT_EQ(DB_trans_set_rollback_notifier(42), 42);
}

// Compress mode on follows the DBTUNE keyword DEFAULTS: its USE_EXCLUSIVE_LOCKING (compiled "TRUE" when the
// keyword has no row of it) turns the flag on only as "TRUE" exactly; without a DEFAULTS row the read's
// -87 comes back. Off clears the flag whatever it was.
TEST_F(TransFixture, CompressModeFollowsTheDefaultsKeyword) {
  ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
  struct Case {
    const char* rows;  // VALUES of (keyword, parameter_name, config_string), or "" for none
    int flag_before;
    int status;
    int flag_after;
  } cases[] = {
      {"", 1, TZE_INVALID_LAYER_KEYWORD, 1},
      {"('OTHER', 'USE_EXCLUSIVE_LOCKING', 'TRUE')", 0, TZE_INVALID_LAYER_KEYWORD, 0},
      {"('DEFAULTS', 'B_STORAGE', '')", 0, 0, 1},
      {"('DEFAULTS', 'USE_EXCLUSIVE_LOCKING', 'TRUE')", 0, 0, 1},
      {"('DEFAULTS', 'USE_EXCLUSIVE_LOCKING', 'true')", 0, 0, 0},
      {"('DEFAULTS', 'USE_EXCLUSIVE_LOCKING', '')", 0, 0, 0},
      {"('DEFAULTS', 'USE_EXCLUSIVE_LOCKING', 'FALSE')", 1, 0, 1},
  };
  for (const Case& c : cases) {
    db.exec(std::string("DELETE FROM tze.dbtune") + (c.rows[0] ? std::string("; INSERT INTO tze.dbtune VALUES ") + c.rows : ""));
    conn->compress_mode = c.flag_before;
    EXPECT_EQ(DB_trans_set_compress_mode(conn.get(), 1), c.status) << c.rows;
    EXPECT_EQ(conn->compress_mode, c.flag_after) << c.rows;
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
    EXPECT_EQ(DB_trans_set_compress_mode(conn.get(), 0), 0) << conn.log();
    EXPECT_EQ(conn->compress_mode, 0);
  }
  db_dbtune_release_caches(conn.get());  // the instance close's part
}
