// instance_trace_dbtest.cpp: the session trace as the instance open starts it (TZESERVERTRACE) and the close
// ends it, against the private cluster: counters flushed at close, statement rows between ON and OFF, trace
// tables made, cleaned and remade, and failures of trace rows. The trace itself is core/session_trace.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/session_trace.h"
#include "core/statement.h"
#include "instance/instance.h"
#include "test_connection.h"

using namespace pelmar::testing;

namespace {

// A connection opened as `role` through the instance open, with TZESERVERTRACE at `level`.
struct TracedOpen {
  LogCapture log;
  _DB_InstanceRecord* conn = nullptr;
  int status = 0;
  TracedOpen(const TestDatabase& db, const TestRole& role, const char* level) {
    setenv("TZESERVERTRACE", level, 1);
    status = DB_instance_open(0, 0, u16(db.name()).c_str(), u16(role.name()).c_str(),
                              u16(role.password()).c_str(), nullptr, 1, &conn, &log.log);
    unsetenv("TZESERVERTRACE");
  }
  void close() {
    DB_instance_close(conn);
    conn = nullptr;
  }
  ~TracedOpen() { close(); }
};

// The role's own schema and a work table in it.
void give_schema(const TestDatabase& db, const TestRole& role) {
  const std::string r = "\"" + role.name() + "\"";
  db.exec("CREATE SCHEMA " + r + " AUTHORIZATION " + r + "; CREATE TABLE " + r + ".w (a integer); ALTER TABLE " +
          r + ".w OWNER TO " + r);
}

std::string session_table(const TestRole& role) {
  return "\"" + role.name() + "\".\"" + role.name() + "_tze_trace_session\"";
}
std::string sql_table(const TestRole& role) {
  return "\"" + role.name() + "\".\"" + role.name() + "_tze_sql_trace\"";
}

// tze_id|session_id|tag|user_id|selects|inserts|updates|deletes|parse|execute|fetch|rows_fetched|commits
std::vector<std::string> session_rows(const TestDatabase& db, const TestRole& role) {
  return db.query(
      "SELECT concat_ws('|', tze_id, session_id, coalesce(user_tag, '<null>'), user_id, selects, inserts, "
      "updates, deletes, parse, execute, \"fetch\", rows_fetched, commits) FROM " +
      session_table(role) + " ORDER BY session_id");
}

std::vector<std::string> sql_rows(const TestDatabase& db, const TestRole& role) {
  return db.query("SELECT concat_ws('|', tze_id, user_id, sql_id, sql_type, text) FROM " + sql_table(role) +
                  " ORDER BY user_id, sql_id");
}

// Prepares and executes one statement through a statement object, fetching `fetch_rows` rows of a select.
int run(_DB_InstanceRecord* conn, const std::u16string& sql, int fetch_rows = 0) {
  db::Statement st(conn);
  int status = st.prepare(sql);
  if (status == 0) status = st.execute();
  for (int i = 0; status == 0 && i < fetch_rows; ++i) status = st.fetch();
  return status;
}

int command(_DB_InstanceRecord* conn, const std::u16string& text) {
  const char16_t* sql = text.c_str();
  int status = db_session_trace_parse_sql(conn, &sql);
  EXPECT_EQ(std::u16string(sql), u"SELECT 1");
  return status;
}

}  // namespace

// Each test: a role with its own schema and work table, on a database of its own.
class SessionTraceDb : public ::testing::Test {
 protected:
  SessionTraceDb() { give_schema(db, role); }
  // The role's connection through the instance open with TZESERVERTRACE at `level`; closed with the test.
  TracedOpen& open(const char* level) {
    opened = std::make_unique<TracedOpen>(db, role, level);
    return *opened;
  }
  // The open succeeded and started the trace.
  ::testing::AssertionResult traced() const {
    if (opened == nullptr || opened->status != 0 || opened->conn == nullptr || opened->conn->trace == nullptr)
      return ::testing::AssertionFailure() << (opened != nullptr ? opened->log.text : "not opened");
    return ::testing::AssertionSuccess();
  }
  TestRole role{"trc"};
  TestDatabase db;
  std::unique_ptr<TracedOpen> opened;
};

TEST_F(SessionTraceDb, CountersOfAKnownSequenceAreFlushedIntoOneRowAtClose) {
  TracedOpen& o = open("1");
  ASSERT_TRUE(traced());
  const std::u16string w = u16("\"" + role.name() + "\".w");
  EXPECT_EQ(o.conn->trace->level, 1);
  o.conn->process_id = 7;  // as the shared-state attach sets it
  for (const std::u16string& sql : {u"INSERT INTO " + w + u" (a) SELECT g FROM generate_series(1, 3) g",
                                    u"UPDATE " + w + u" SET a = a + 10 WHERE a >= 2", u"DELETE FROM " + w + u" WHERE a = 1"})
    ASSERT_EQ(db_execute_ddlsql(o.conn, sql.c_str(), 1, DB_DDL_COMMIT), 0) << narrow(o.conn->xerr.message);
  ASSERT_EQ(run(o.conn, u"SELECT a FROM " + w + u" ORDER BY a", 2), 0);
  ASSERT_EQ(db_commit_ddlsql(o.conn), 0);
  EXPECT_TRUE(session_rows(db, role).empty());  // nothing is written before close
  o.log.text.clear();
  o.close();
  // A traced connection's close reports its caches too.
  for (const char* line : {"Maximum Number of Cursors         80\n", "Connection Cursors...\n", "\nDescribe Cache...\n"})
    EXPECT_NE(o.log.text.find(line), std::string::npos) << line << o.log.text;

  // selects 1, inserts 3, updates 2, deletes 1 (rows affected), parses 4, executes 4, fetches 2, rows 2,
  // commits 4; session_id 1, no tag, no interval.
  EXPECT_EQ(session_rows(db, role), std::vector<std::string>{"7|1|<null>|0|1|3|2|1|4|4|2|2|4"});
  EXPECT_EQ(db.query("SELECT concat_ws('|', start_time <= LOCALTIMESTAMP(0), elapsed_time >= 0, "
                     "cursors_allocated >= cursors_free, cursors_free > 0) FROM " + session_table(role)),
            std::vector<std::string>{"t|t|t|t"});
  EXPECT_TRUE(sql_rows(db, role).empty());
}

TEST_F(SessionTraceDb, OnAndOffTraceEachStatementAndWriteOneRowPerInterval) {
  TracedOpen& o = open("1");
  ASSERT_TRUE(traced());
  const std::u16string w = u16("\"" + role.name() + "\".w");
  o.conn->process_id = 9;

  ASSERT_EQ(command(o.conn, u"TZESESSIONTRACE ON first"), 0);
  EXPECT_EQ(o.conn->trace->level, 2);
  ASSERT_EQ(run(o.conn, u"SELECT count(*) FROM " + w, 1), 0);
  ASSERT_EQ(run(o.conn, u"INSERT INTO " + w + u" (a) VALUES (42)"), 0);
  ASSERT_EQ(command(o.conn, u"TZESESSIONTRACE OFF"), 0);
  EXPECT_EQ(o.conn->trace->level, 1);
  ASSERT_EQ(run(o.conn, u"SELECT 2", 1), 0);  // level 1: counted, not traced

  const std::string long_tag(40, 'L');
  ASSERT_EQ(command(o.conn, u"TZESESSIONTRACE ON " + u16(long_tag)), 0);
  ASSERT_EQ(run(o.conn, u"DELETE FROM " + w + u" WHERE a = 42"), 0);
  ASSERT_EQ(command(o.conn, u"TZESESSIONTRACE OFF"), 0);
  ASSERT_EQ(db_commit_ddlsql(o.conn), 0);
  o.close();

  const std::string tag32(32, 'L');
  EXPECT_EQ(session_rows(db, role), (std::vector<std::string>{
                                        "9|1|first|100|1|1|0|0|2|2|1|1|0",
                                        "9|2|" + tag32 + "|101|0|0|0|1|1|1|0|0|0",
                                        // final row: totals, the two interval rows' commits included
                                        "9|3|<null>|101|2|1|0|1|4|4|2|2|3",
                                    }));
  const std::string t = "\"" + role.name() + "\".w";
  EXPECT_EQ(sql_rows(db, role), (std::vector<std::string>{
                                    "9|100|1|1|SELECT count(*) FROM " + t,
                                    "9|100|2|3|INSERT INTO " + t + " (a) VALUES (42)",
                                    "9|101|1|4|DELETE FROM " + t + " WHERE a = 42",
                                }));
}

TEST_F(SessionTraceDb, LevelTwoFromTheEnvironmentTracesBeforeAnyInterval) {
  TracedOpen& o = open("5");  // above 2 means 2
  ASSERT_TRUE(traced());
  EXPECT_EQ(o.conn->trace->level, 2);
  o.conn->process_id = 4;
  {
    db::Statement st(o.conn);
    ASSERT_EQ(st.prepare(u"SELECT 1"), 0);
    ASSERT_EQ(st.execute(), 0);
    st.reset();
    // A second execute of the same statement has no new text: its row carries none, but the kind stays.
    ASSERT_EQ(st.execute(), 0);
  }
  o.close();
  EXPECT_EQ(sql_rows(db, role), (std::vector<std::string>{"0|0|0|1|SELECT 1", "0|0|1|1|"}));
  EXPECT_EQ(session_rows(db, role), std::vector<std::string>{"4|1|<null>|0|2|0|0|0|1|2|0|0|0"});
}

TEST_F(SessionTraceDb, EachStatementIsTracedAndCountedByItsOwnKind) {
  TracedOpen& o = open("2");
  ASSERT_TRUE(traced());
  const std::u16string r = u16("\"" + role.name() + "\"");
  o.conn->process_id = 4;
  // Definitions between the counted statements: neither takes the kind of the statement before it.
  for (const std::u16string& sql : {u"SELECT a FROM " + r + u".w", u"CREATE TABLE " + r + u".x (a integer)",
                                    u"DELETE FROM " + r + u".w WHERE a = 1", u"DROP TABLE " + r + u".x"})
    ASSERT_EQ(run(o.conn, sql), 0) << narrow(o.conn->xerr.message);
  o.close();
  const std::string q = "\"" + role.name() + "\"";
  EXPECT_EQ(sql_rows(db, role), (std::vector<std::string>{
                                    "0|0|0|1|SELECT a FROM " + q + ".w",
                                    "0|0|1|0|CREATE TABLE " + q + ".x (a integer)",
                                    "0|0|2|4|DELETE FROM " + q + ".w WHERE a = 1",
                                    "0|0|3|0|DROP TABLE " + q + ".x",
                                }));
  // One select and one delete among four parses and executes.
  EXPECT_EQ(session_rows(db, role), std::vector<std::string>{"4|1|<null>|0|1|0|0|1|4|4|0|0|0"});
}

TEST_F(SessionTraceDb, AStatementWhoseTraceRowFailsIsNotRun) {
  TracedOpen& o = open("2");
  ASSERT_TRUE(traced());
  const std::u16string w = u16("\"" + role.name() + "\".w");
  db.exec("DROP TABLE " + sql_table(role));
  EXPECT_EQ(run(o.conn, u"INSERT INTO " + w + u" (a) VALUES (5)"), -51);
  EXPECT_EQ(o.conn->xerr.code, -51);
  ASSERT_EQ(db_commit_ddlsql(o.conn), 0);
  EXPECT_EQ(db.query("SELECT count(*) FROM \"" + role.name() + "\".w"), std::vector<std::string>{"0"});
  // The trace goes on; its final row is still written.
  EXPECT_EQ(o.conn->trace->level, 2);
  o.close();
  EXPECT_EQ(session_rows(db, role).size(), 1u);
}

TEST_F(SessionTraceDb, TablesAreCleanedOrRemadeAndAMissingSchemaLeavesTracingOff) {
  TestRole homeless("trcx");
  const std::string r = "\"" + role.name() + "\"";
  // A session-trace table of another layout, and an SQL-trace table holding rows of this process id (0
  // at open) and of another one.
  db.exec("CREATE TABLE " + session_table(role) + " (x integer); ALTER TABLE " + session_table(role) +
          " OWNER TO " + r + "; CREATE TABLE " + sql_table(role) +
          " (tze_id integer, user_id integer, sql_id integer, sql_type integer, text text); ALTER TABLE " +
          sql_table(role) + " OWNER TO " + r + "; INSERT INTO " + sql_table(role) +
          " VALUES (0, 0, 1, 1, 'mine'), (5, 0, 1, 1, 'other')");
  {
    TracedOpen o(db, role, "1");
    ASSERT_EQ(o.status, 0) << o.log.text;
    ASSERT_NE(o.conn->trace, nullptr) << o.log.text;
    EXPECT_EQ(o.log.text.find("Aborted"), std::string::npos) << o.log.text;
  }
  EXPECT_EQ(db.query("SELECT count(*) FROM information_schema.columns WHERE table_schema = '" + role.name() +
                     "' AND table_name = '" + role.name() + "_tze_trace_session'"),
            std::vector<std::string>{"30"});
  EXPECT_EQ(db.query("SELECT text FROM " + sql_table(role)), std::vector<std::string>{"other"});
  EXPECT_EQ(session_rows(db, role).size(), 1u);

  // A user without a schema of its own cannot have trace tables: logged, and the open goes on.
  TracedOpen o(db, homeless, "1");
  ASSERT_EQ(o.status, 0) << o.log.text;
  EXPECT_EQ(o.conn->trace, nullptr);
  EXPECT_NE(o.log.text.find("db_session_trace_init:Error creating table \"" + homeless.name() + "\"."), std::string::npos)
      << o.log.text;
  EXPECT_NE(o.log.text.find("Pelmar Session Trace Aborted"), std::string::npos);
}

TEST_F(SessionTraceDb, EveryThousandthStatementRowCommitsTheSecondaryConnection) {
  TracedOpen& o = open("1");
  ASSERT_TRUE(traced());
  ASSERT_EQ(command(o.conn, u"TZESESSIONTRACE ON bulk"), 0);
  db::Statement st(o.conn);
  ASSERT_EQ(st.prepare(u"SELECT 1"), 0);
  auto visible = [&] { return db.query("SELECT count(*) FROM " + sql_table(role)).at(0); };
  // sql_id starts at 1: the row that brings it to 1000 is the 999th.
  for (int i = 0; i < 998; ++i) {
    ASSERT_EQ(st.execute(), 0) << i;
    st.reset();
  }
  EXPECT_EQ(visible(), "0");
  ASSERT_EQ(st.execute(), 0);
  st.reset();
  EXPECT_EQ(visible(), "999");
}
