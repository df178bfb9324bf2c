// statement_dbtest.cpp: the statement object's own rules against PostgreSQL: which failures reach the
// connection's extended error. (Its reads, arrays and held use are exercised in stmt_api_dbtest.cpp.)
#include "core/statement.h"

#include <gtest/gtest.h>

#include "test_connection.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

// A failure the caller said it expects keeps the extended error as it was; any other failure fills it.
TEST(Statement, OnlyAnExpectedFailureLeavesTheExtendedErrorAlone) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  struct Case {
    const char16_t* sql;
    int expected;     // 0: none declared
    int answer;       // what the statement answers (0: any failure but the expected one)
    bool reported;    // the extended error is filled
  };
  const Case cases[] = {
      {u"SELECT 1 FROM no_such_table", TZE_TABLE_NOEXIST, TZE_TABLE_NOEXIST, false},
      {u"SELECT 1 FROM no_such_table", 0, TZE_TABLE_NOEXIST, true},
      {u"SELECT 1 FROM no_such_table", TZE_DBMS_CONNECTION_LOST, TZE_TABLE_NOEXIST, true},
      {u"SELECT 1 FROM", TZE_TABLE_NOEXIST, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(narrow(k.sql) + " expecting " + std::to_string(k.expected));
    conn->xerr = _DB_ExtendedError{};
    conn->xerr.code = -77;  // a caller's earlier error
    db::Statement st(conn.get());
    if (k.expected != 0) st.expect_failure(k.expected);
    st.prepare(k.sql);
    int answer = st.fetch_one();
    if (k.answer != 0) {
      EXPECT_EQ(answer, k.answer);
    } else {
      EXPECT_LT(answer, 0);
      EXPECT_NE(answer, k.expected);
    }
    EXPECT_EQ(st.status(), answer);
    EXPECT_EQ(conn->xerr.code, k.reported ? TZE_DBMS_ERROR : -77);
  }
}
