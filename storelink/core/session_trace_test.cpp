// session_trace_test.cpp: the parts of the session trace that need no server: the client's ON/OFF
// commands (tag cut, replacement text, intervals) and the counting rules of the statement hooks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/cli_record.h"
#include "core/session_trace.h"

namespace {

// A connection record with a zero-filled trace at `level`; no server behind it.
struct TracedRecord {
  _DB_InstanceRecord conn{};
  _DB_SessionTrace* trace;
  explicit TracedRecord(int level) {
    trace = static_cast<_DB_SessionTrace*>(std::calloc(1, sizeof(_DB_SessionTrace)));
    trace->level = level;
    trace->session_id = 1;
    conn.trace = trace;
    conn.process_id = 17;
  }
  ~TracedRecord() { std::free(trace); }
};

std::u16string tag_of(const _DB_SessionTrace* t) { return std::u16string(t->user_tag); }

}  // namespace

TEST(SessionTraceCommand, OnKeepsTheTagCutAt32UnitsAndStartsAnInterval) {
  const std::u16string long_tag(40, u'x');
  // U+1F600 as a surrogate pair straddling the 32-unit cut.
  const std::u16string straddle = std::u16string(31, u'a') + u"\xD83D\xDE00" + u"zz";
  struct Case {
    const char* name;
    std::u16string text, tag;
  } cases[] = {
      {"plain tag", u"TZESESSIONTRACE ON nightly run", u"nightly run"},
      {"no tag", u"TZESESSIONTRACE ON", u""},
      {"command inside a longer text", u"-- TZESESSIONTRACE ON t1", u"t1"},
      {"exactly 32 units", u"TZESESSIONTRACE ON " + std::u16string(32, u'y'), std::u16string(32, u'y')},
      {"long tag", u"TZESESSIONTRACE ON " + long_tag, long_tag.substr(0, 32)},
      {"surrogate pair at the cut", u"TZESESSIONTRACE ON " + straddle, std::u16string(31, u'a')},
  };
  for (const Case& c : cases) {
    TracedRecord r(1);
    r.trace->interval.selects = 5;
    r.trace->total.selects = 9;
    r.trace->desc_misses = 3;
    const char16_t* sql = c.text.c_str();
    EXPECT_EQ(db_session_trace_parse_sql(&r.conn, &sql), 0) << c.name;
    EXPECT_EQ(std::u16string(sql), u"SELECT 1") << c.name;
    EXPECT_EQ(tag_of(r.trace), c.tag) << c.name;
    EXPECT_EQ(r.trace->level, 2) << c.name;
    EXPECT_EQ(r.trace->sql_id, 1) << c.name;
    EXPECT_EQ(r.trace->sql_tze_id, 17) << c.name;
    EXPECT_EQ(r.trace->user_id, 100) << c.name;
    // The interval starts empty; the totals go on.
    EXPECT_EQ(r.trace->interval.selects, 0) << c.name;
    EXPECT_EQ(r.trace->desc_misses, 0) << c.name;
    EXPECT_EQ(r.trace->total.selects, 9) << c.name;
  }
}

TEST(SessionTraceCommand, LaterIntervalsNumberOnFrom100) {
  TracedRecord r(1);
  const char16_t* sql = u"TZESESSIONTRACE ON a";
  ASSERT_EQ(db_session_trace_parse_sql(&r.conn, &sql), 0);
  EXPECT_EQ(r.trace->user_id, 100);
  // After a written interval row (session_id moved on) the next interval takes the next number.
  r.trace->session_id = 2;
  r.trace->sql_id = 57;
  sql = u"TZESESSIONTRACE ON b";
  ASSERT_EQ(db_session_trace_parse_sql(&r.conn, &sql), 0);
  EXPECT_EQ(r.trace->user_id, 101);
  EXPECT_EQ(r.trace->sql_id, 1);
  EXPECT_EQ(tag_of(r.trace), u"b");
}

TEST(SessionTraceCommand, OtherTextsAreLeftAloneAndCommandsWithoutATraceOnlyReplaced) {
  TracedRecord r(1);
  for (const char16_t* text : {u"SELECT * FROM t", u"tzesessiontrace on x", u"TZESESSIONTRACE", u""}) {
    const char16_t* sql = text;
    EXPECT_EQ(db_session_trace_parse_sql(&r.conn, &sql), 0);
    EXPECT_EQ(sql, text);
    EXPECT_EQ(r.trace->level, 1);
  }
  _DB_InstanceRecord untraced{};
  for (const char16_t* text : {u"TZESESSIONTRACE ON x", u"TZESESSIONTRACE OFF"}) {
    const char16_t* sql = text;
    EXPECT_EQ(db_session_trace_parse_sql(&untraced, &sql), 0);
    EXPECT_EQ(std::u16string(sql), u"SELECT 1");
    EXPECT_EQ(untraced.trace, nullptr);
  }
  const char16_t* none = nullptr;
  EXPECT_EQ(db_session_trace_parse_sql(&r.conn, &none), 0);
  EXPECT_EQ(db_session_trace_parse_sql(&r.conn, nullptr), 0);
}

TEST(SessionTraceCounting, PrepareAndExecuteCountByKindOnlyWhileTheLevelIsSet) {
  struct Case {
    const char16_t* sql;
    long rows;
    int selects, updates, inserts, deletes;
  } cases[] = {
      {u"  select a FROM t", 7, 1, 0, 0, 0},
      {u"(SELECT 1)", 1, 1, 0, 0, 0},
      {u"UPDATE t SET a = 1", 4, 0, 4, 0, 0},
      {u"insert INTO t VALUES (1)", 3, 0, 0, 3, 0},
      {u"DELETE FROM t", 2, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    TracedRecord r(2);
    db_trace_prepare_hook(&r.conn, c.sql);
    db_trace_count_execute(&r.conn, c.rows);
    const _DB_TraceCounters& in = r.trace->interval;
    EXPECT_EQ(in.parses, 1);
    EXPECT_EQ(in.executes, 1);
    EXPECT_EQ(in.selects, c.selects);
    EXPECT_EQ(in.updates, c.updates);
    EXPECT_EQ(in.inserts, c.inserts);
    EXPECT_EQ(in.deletes, c.deletes);
    EXPECT_EQ(r.trace->total.executes, 1);
    EXPECT_EQ(std::u16string(r.trace->last_sql), std::u16string(c.sql));
  }
  // Another statement is of kind 0, whatever was prepared before it.
  TracedRecord r(1);
  db_trace_prepare_hook(&r.conn, u"DELETE FROM t");
  db_trace_prepare_hook(&r.conn, u"CREATE TABLE x (a int)");
  EXPECT_EQ(r.trace->stmt_kind, DB_STMT_OTHER);
  EXPECT_EQ(r.trace->last_sql[0], 0);  // texts are kept at level 2 only
  // A suspended trace counts nothing.
  TracedRecord s(0);
  db_trace_prepare_hook(&s.conn, u"SELECT 1");
  db_trace_count_execute(&s.conn, 1);
  EXPECT_EQ(s.trace->interval.parses, 0);
  EXPECT_EQ(s.trace->total.executes, 0);
  EXPECT_EQ(s.trace->stmt_kind, 0);
}

TEST(SessionTraceCounting, TheLastTextIsCutToItsBuffer) {
  TracedRecord r(2);
  std::u16string longer(DB_TRACE_SQL_LEN + 50, u'q');
  longer.replace(0, 7, u"SELECT ");
  db_trace_prepare_hook(&r.conn, longer.c_str());
  EXPECT_EQ(std::u16string(r.trace->last_sql), longer.substr(0, DB_TRACE_SQL_LEN - 1));
}

TEST(SessionTraceCounting, EachStatementCountsByItsOwnKind) {
  // Statements of no counted kind follow counted ones; each is executed once, as a single-row execute of the
  // statement record reports it. Every execute counts by the statement just prepared.
  const char16_t* const sequence[] = {
      u"SELECT a FROM t", u"CREATE TABLE x (a int)", u"DELETE FROM t",
      u"DROP TABLE x",    u"INSERT INTO t VALUES (1)", u"ALTER TABLE t ADD b int",
      u"UPDATE t SET a = 2", u"GRANT SELECT ON t TO PUBLIC", u"COMMIT",
  };
  for (int level : {1, 2}) {
    TracedRecord r(level);
    for (const char16_t* sql : sequence) {
      db_trace_prepare_hook(&r.conn, sql);
      db_trace_count_execute(&r.conn, 1);
    }
    const _DB_TraceCounters& in = r.trace->interval;
    EXPECT_EQ(in.selects, 1) << level;
    EXPECT_EQ(in.updates, 1) << level;
    EXPECT_EQ(in.inserts, 1) << level;
    EXPECT_EQ(in.deletes, 1) << level;
    EXPECT_EQ(in.executes, 9) << level;
    EXPECT_EQ(in.parses, 9) << level;
    EXPECT_EQ(r.trace->stmt_kind, DB_STMT_OTHER) << level;
  }
  // A prepare without a text leaves no kind behind either.
  TracedRecord r(1);
  db_trace_prepare_hook(&r.conn, u"DELETE FROM t");
  db_trace_prepare_hook(&r.conn, nullptr);
  EXPECT_EQ(r.trace->stmt_kind, DB_STMT_OTHER);
  EXPECT_EQ(r.trace->interval.parses, 2);
}
