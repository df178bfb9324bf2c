// statement_dbtest.cpp: the statement object's own rules against PostgreSQL: which failures reach the
// connection's extended error, and a statement that ends its transaction. (Its reads, arrays and held use are
// exercised in stmt_api_dbtest.cpp.)
#include "core/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "core/stmt_api.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

class Statement : public ConnectedTest {};

// A failure the caller said it expects keeps the extended error as it was; any other failure fills it.
TEST_F(Statement, OnlyAnExpectedFailureLeavesTheExtendedErrorAlone) {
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

// A statement that ends its transaction carries the COMMIT in its own round trip: what the transaction did is
// stored when both succeed, and undone when the statement or the COMMIT fails; the caller's commit after it
// costs nothing, and the connection goes on.
TEST_F(Statement, EndingTheTransactionCommitsInTheStatementsRoundTrip) {
  layer_exec(conn.get(), u"CREATE TABLE p (k int PRIMARY KEY)");
  layer_exec(conn.get(), u"INSERT INTO p VALUES (1), (2)");
  layer_exec(conn.get(), u"CREATE TABLE t (k int, CONSTRAINT k_known FOREIGN KEY (k) REFERENCES p "
                         u"DEFERRABLE INITIALLY DEFERRED)");
  struct Case {
    const char* what;
    const char16_t* last;  // run after "INSERT INTO t VALUES (1)" in the same transaction
    bool succeeds;
    const char* rows;      // rows of t another connection sees afterwards
  };
  const Case cases[] = {
      {"a read", u"SELECT count(*)::int FROM t", true, "1"},
      {"a write", u"INSERT INTO t VALUES (2)", true, "2"},
      {"a failing statement", u"SELECT 1 / (count(*)::int - 1) FROM t", false, "0"},
      {"a failing COMMIT (deferred foreign key)", u"INSERT INTO t VALUES (3)", false, "0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    db.exec("TRUNCATE t");
    {
      db::Statement first(conn.get());
      first.prepare(u"INSERT INTO t VALUES (1)");
      ASSERT_EQ(first.execute(), 0);
    }
    const long before = db_conn_round_trips(conn->primary.hdbc);
    int answer = 0;
    {
      db::Statement last(conn.get());
      last.ends_transaction().prepare(k.last);
      answer = last.execute();
    }
    EXPECT_EQ(db_conn_round_trips(conn->primary.hdbc) - before, 1);
    if (k.succeeds) {
      EXPECT_EQ(answer, 0);
      EXPECT_EQ(db_commit_ddlsql(conn.get()), 0);
      EXPECT_EQ(db_conn_round_trips(conn->primary.hdbc) - before, 1) << "the commit was done already";
    } else {
      EXPECT_LT(answer, 0);
      EXPECT_EQ(conn->xerr.code, TZE_DBMS_ERROR);
      db_rollback_ddlsql(conn.get());
    }
    auto rows = db.query("SELECT count(*) FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], k.rows);
    db::Statement next(conn.get());
    next.prepare(u"SELECT count(*)::int FROM t");
    EXPECT_EQ(next.fetch_one(), 0) << "the connection goes on";
    db_rollback_ddlsql(conn.get());
  }
}

// A statement ending an unflushed transaction commits without waiting for the WAL flush when its flight begins
// the transaction (it holds nothing else), in the same round trip, on its first execute and on the prepared ones
// after it; the setting ends with that transaction. After another statement of the transaction, or ending it
// plainly, the commit waits as the connection says.
TEST_F(Statement, AnUnflushedEndSkipsTheFlushOnlyInATransactionOfItsOwn) {
  layer_exec(conn.get(), u"SET synchronous_commit = on");
  struct Case {
    const char* what;
    bool unflushed, after_another;
    const char16_t* seen;  // synchronous_commit as the ending statement sees it
  };
  const Case cases[] = {
      {"unflushed, alone", true, false, u"off"},
      {"plain, alone", false, false, u"on"},
      {"unflushed, after another statement", true, true, u"on"},
  };
  auto setting = [&](db::Statement& st) {
    EXPECT_EQ(st.fetch_one(), 0);
    std::u16string value = st.text(1);
    st.reset();
    return value;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    db::Statement end(conn.get());
    end.ends_transaction(k.unflushed).prepare(u"SELECT current_setting('synchronous_commit')");
    for (int round = 0; round < 2; ++round) {  // the second runs the prepared statement
      SCOPED_TRACE(round);
      if (k.after_another) {
        db::Statement first(conn.get());
        first.prepare(u"SELECT 1");
        ASSERT_EQ(first.fetch_one(), 0);
      }
      const long before = db_conn_round_trips(conn->primary.hdbc);
      EXPECT_EQ(setting(end), k.seen);
      EXPECT_EQ(db_conn_round_trips(conn->primary.hdbc) - before, 1);
      EXPECT_EQ(db_commit_ddlsql(conn.get()), 0);
      db::Statement next(conn.get());
      next.prepare(u"SELECT current_setting('synchronous_commit')");
      EXPECT_EQ(setting(next), u"on") << "the setting ended with its transaction";
      db_rollback_ddlsql(conn.get());
    }
  }
}

// Texts and bytes come whole at every length: around the size a first read takes at once (with a pair of
// surrogates across its end), far past it, empty and null.
TEST_F(Statement, TextsAndBytesComeWholeAtEveryLength) {
  const std::u16string pair = u"\U0001F600";
  std::vector<std::u16string> texts = {u""};
  for (size_t n : {1, 126, 127, 128, 129, 5000}) texts.push_back(std::u16string(n, u'x'));
  texts.push_back(std::u16string(126, u'y') + pair);
  texts.push_back(std::u16string(125, u'y') + pair + u"\u00e9");
  for (const std::u16string& text : texts) {
    SCOPED_TRACE(std::to_string(text.size()) + " units");
    std::string bytes(text.size(), '\x01');
    if (!bytes.empty()) bytes[bytes.size() / 2] = 0;
    db::Statement st(conn.get());
    st.prepare(u"SELECT CAST(? AS text), CAST(? AS bytea)");
    st.bind(std::u16string_view(text)).bind_bytes(bytes.data(), bytes.size());
    ASSERT_EQ(st.fetch_one(), 0);
    EXPECT_EQ(st.text(1), text);
    EXPECT_EQ(st.bytes(2), bytes);
  }
  db::Statement st(conn.get());
  st.prepare(u"SELECT CAST(NULL AS text), CAST(NULL AS bytea)");
  ASSERT_EQ(st.fetch_one(), 0);
  EXPECT_TRUE(st.is_null(1) && st.text(1).empty());
  EXPECT_TRUE(st.is_null(2) && st.bytes(2).empty());
}

// A column read as text: character types as their characters (char(n) with its padding), other types in their text
// form; a null and an empty value both read as an empty text, and only the null one is null, whether the column is
// read after the fetch or delivered into a bound buffer.
TEST_F(Statement, ColumnsReadAsTextAndNullsApartFromEmptyValues) {
  struct Case {
    const char16_t* expr;
    std::u16string text;
    bool null;
  };
  const Case cases[] = {
      {u"CAST('abc' AS varchar(10))", u"abc", false},
      {u"CAST('ab' AS char(4))", u"ab  ", false},
      {u"CAST('\u00e9t\u00e9 \U0001F600' AS varchar)", u"\u00e9t\u00e9 \U0001F600", false},
      {u"CAST(-42 AS integer)", u"-42", false},
      {u"CAST(12.50 AS numeric)", u"12.50", false},
      {u"DATE '2024-02-29'", u"2024-02-29", false},
      {u"CAST('' AS varchar)", u"", false},
      {u"CAST(NULL AS varchar)", u"", true},
      {u"CAST(NULL AS integer)", u"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expr, c.expr + std::char_traits<char16_t>::length(c.expr)));
    db::Statement read(conn.get());
    read.prepare(std::u16string(u"SELECT ") + c.expr);
    ASSERT_EQ(read.fetch_one(), 0);
    EXPECT_EQ(read.text(1), c.text);
    EXPECT_EQ(read.is_null(1), c.null);

    char16_t buf[32] = {u'?'};
    SQLLEN ind = 0;
    db::Statement bound(conn.get());
    bound.prepare(std::u16string(u"SELECT ") + c.expr);
    bound.define(SQL_C_WCHAR, buf, SQLLEN(sizeof buf), &ind);
    ASSERT_EQ(bound.fetch_one(), 0);
    if (c.null) {
      EXPECT_EQ(ind, SQL_NULL_DATA);
    } else {
      EXPECT_EQ(ind, SQLLEN(c.text.size() * 2));
      EXPECT_EQ(std::u16string(buf), c.text);
    }
  }
}
