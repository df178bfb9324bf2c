// session_requests_e2e_test.cpp: the session requests through the listener, a session and the client calls:
// ordered updates (in a version state the rows must come in the listed order), a query set up from its
// description, row-id blocks by table name, the tables that depend on a registration, planner statistics, the
// application ids that lift a reserved table's restriction, and the user names; with their refusals, after each
// of which the session goes on serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "schema/id_generators.h"
#include "test_query_session.h"
#include "test_versioned_table.h"
#include "tze/tze_client_session.h"
#include "tze/tze_client_tables.h"

using namespace pelmar::testing;

namespace {

constexpr int kPlots = 20;     // "plots": row ids kept by the system (objectid), values 10, 20, 30
constexpr int kReserved = 30;  // "reserved": changes only from a connection that declared application ids

class SessionRequests : public QuerySession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuerySession::SetUp());
    // "parcels" (versioned, row-id column id): rows 1..5 with values 10..50; state s under the base deletes row 2.
    v = std::make_unique<VersionedDb>(inst.db);
    for (int r = 1; r <= 5; ++r) v->insert_base(r, r * 10);
    s = v->create_state(0);
    v->remove(s, 2);
    v->exec(u"SELECT setval('tze.state_id_generator', 100)");
    ASSERT_EQ(db_commit_ddlsql(v->conn.get()), 0);

    inst.db.exec("CREATE TABLE " + schema + ".plots (objectid integer PRIMARY KEY, val integer, uid varchar(38))");
    inst.db.exec("INSERT INTO " + schema + ".plots SELECT g, g * 10, '{' || lpad(g::text, 8, '0') || "
                 "'-0000-0000-0000-000000000000}' FROM generate_series(1, 3) g");
    ASSERT_NO_FATAL_FAILURE(register_table(kPlots, "plots"));
    ASSERT_NO_FATAL_FAILURE(make_rowid_generator(kPlots, "plots"));
    inst.db.exec("CREATE TABLE " + schema + ".reserved (objectid integer, val integer)");
    ASSERT_NO_FATAL_FAILURE(register_table(kReserved, "reserved"));
    inst.db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " +
                 std::to_string(TZ_REG_APP_RESTRICTED) + " WHERE registration_id = " + std::to_string(kReserved));
    inst.db.exec("CREATE TABLE " + schema + ".loose (id integer)");
    inst.db.exec("GRANT USAGE ON SCHEMA " + schema + " TO \"" + other.name() + "\"");
    inst.db.exec("GRANT SELECT ON " + schema + ".plots TO \"" + other.name() + "\"");
    ASSERT_NO_FATAL_FAILURE(open_stream());
  }
  void TearDown() override {
    QuerySession::TearDown();
    v.reset();
    inst.db.exec("DROP OWNED BY \"" + other.name() + "\"");
  }

  // The rows (id -> val) the stream reads of a table, in state `state` (-1: no state chosen).
  Rows read(const char* table, const char* id, int64_t state = -1) {
    if (state >= 0) { EXPECT_EQ(TZ_stream_set_state64(stream, state, 0, TZ_STATE_DIFF_NOCHECK), 0); }
    int rc = TZ_stream_query_with_info(stream, query({table}, {id, "val"}));
    if (rc == 0) rc = TZ_stream_execute(stream);
    Rows out = fetch_rows(stream, &rc);
    EXPECT_EQ(rc, TZE_FINISHED) << stream_error();
    TZ_stream_close(stream, 0);
    return out;
  }

  // An ordered update of `val` over `ids` on st, then the rows (row id, value) in the order given: the set-up's
  // code, else each row's code in turn; buffered, the rows' codes and then the flush's.
  static std::vector<int> ordered(TZ_STREAM* st, const char* table, const std::vector<int32_t>& ids,
                                  const std::vector<std::pair<int32_t, int32_t>>& rows, bool buffered = false) {
    const char* cols[] = {"val"};
    int rc = TZ_stream_update_ordered(st, table, int32_t(ids.size()), ids.data(), 1, cols);
    if (rc == 0 && buffered) rc = TZ_stream_set_write_mode(st, 1);
    if (rc != 0) return {rc};
    std::vector<int> codes;
    for (auto [id, val] : rows) {
      rc = TZ_stream_set_value(st, 1, &val);
      if (rc == 0) rc = TZ_stream_set_value(st, 2, &id);
      codes.push_back(rc == 0 ? TZ_stream_execute_update_row(st) : rc);
    }
    if (buffered) codes.push_back(TZ_stream_flush_buffered_writes(st));
    TZ_stream_close(st, 0);
    return codes;
  }

  // The session answers a plain request after a refusal.
  void still_serving(TZ_CONNECTION* c) {
    char name[128];
    EXPECT_EQ(TZ_connection_get_user_name(c, name, sizeof name), 0);
    EXPECT_NE(name[0], 0);
  }

  TestRole other{"sessreq"};
  std::unique_ptr<VersionedDb> v;
  int64_t s = 0;
};

// In a version state the rows of an ordered update come in ascending order of the listed rows the state sees
// (a row the state deleted is skipped); a row out of that order is refused with -301 (in a buffer, at the flush),
// and rows after the list's end with -1005. The base table keeps its rows.
TEST_F(SessionRequests, OrderedUpdateInAStateTakesRowsInListedOrder) {
  ASSERT_EQ(TZ_stream_set_state64(stream, s, 0, TZ_STATE_DIFF_NOCHECK), 0);
  EXPECT_EQ(ordered(stream, "parcels", {5, 1, 2, 3}, {{1, 100}, {3, 300}, {5, 500}}), (std::vector<int>{0, 0, 0}))
      << stream_error();
  EXPECT_EQ(read("parcels", "id", s), (Rows{{1, 100}, {3, 300}, {4, 40}, {5, 500}}));

  EXPECT_EQ(ordered(stream, "parcels", {1, 3, 4}, {{3, 333}}), (std::vector<int>{TZE_ORDERED_ROW_MISMATCH}));
  EXPECT_NE(inst.session_log().find("*** Expected row id 1, received row id 3 ***"), std::string::npos)
      << inst.session_log();
  EXPECT_EQ(ordered(stream, "parcels", {4}, {{4, 44}, {5, 55}}), (std::vector<int>{0, TZE_NO_UPDATE}));
  // Gathered in a buffer, the row out of order fails the buffer, which the flush answers; the row before it stays.
  EXPECT_EQ(ordered(stream, "parcels", {1, 3}, {{1, 7}, {5, 7}}, true),
            (std::vector<int>{0, 0, TZE_ORDERED_ROW_MISMATCH}));
  EXPECT_EQ(read("parcels", "id", s), (Rows{{1, 7}, {3, 300}, {4, 44}, {5, 500}}));
  EXPECT_EQ(read("parcels", "id", 0), (Rows{{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}}));
  still_serving(conn);
}

// Outside a version state the rows are taken as they come; a second user without UPDATE is refused with -25 and a
// table that is not registered with -220, and the session serves on.
TEST_F(SessionRequests, OrderedUpdateOfATableAndItsRefusals) {
  EXPECT_EQ(ordered(stream, "plots", {3, 1}, {{3, 33}, {1, 11}}), (std::vector<int>{0, 0})) << stream_error();
  EXPECT_EQ(read("plots", "objectid"), (Rows{{1, 11}, {2, 20}, {3, 33}}));

  TZ_CONNECTION* second = client(other.name(), other.password());
  ASSERT_NE(second, nullptr);
  std::unique_ptr<TZ_CONNECTION, void (*)(TZ_CONNECTION*)> keep(second, &TZ_connection_free);
  TZ_STREAM* st = nullptr;
  ASSERT_EQ(TZ_stream_create(second, &st), 0);
  std::unique_ptr<TZ_STREAM, void (*)(TZ_STREAM*)> keep_stream(st, [](TZ_STREAM* x) { TZ_stream_free(x); });
  const std::string owned = user + ".plots";
  EXPECT_EQ(ordered(st, owned.c_str(), {1}, {}), (std::vector<int>{TZE_NO_PERMISSIONS}));
  still_serving(second);
  EXPECT_EQ(ordered(stream, "nosuch", {1}, {}), (std::vector<int>{TZE_TABLE_NOREGISTERED}));
  still_serving(conn);
  EXPECT_EQ(read("plots", "objectid"), (Rows{{1, 11}, {2, 20}, {3, 33}}));
}

// Request 214 sets a query up from its description, parameters included, and answers its columns; a description
// that names a log file reads its rows; one that names a log file that does not exist, or a missing table, is
// refused.
TEST_F(SessionRequests, QueryWithInfoDescribesAndRunsTheQuery) {
  _TZ_QueryInfo* q = query({"plots"}, {"objectid", "val"}, "val > ?");
  const _TZ_ParamInfo param{2, 4};
  ASSERT_EQ(TZ_queryinfo_set_parameters(q, 1, &param), 0);
  ASSERT_EQ(TZ_stream_query_by_info(stream, q), 0) << stream_error();
  _DB_ColumnDefinition def{};
  ASSERT_EQ(TZ_stream_describe_column(stream, 2, &def), 0);
  EXPECT_EQ(narrow(def.name), "val");
  EXPECT_EQ(def.type, 2);
  EXPECT_NE(TZ_stream_describe_column(stream, 3, &def), 0);
  const int32_t above = 15;
  ASSERT_EQ(TZ_stream_set_parameter(stream, 1, &above), 0);
  EXPECT_EQ(read_ids(), (std::vector<int32_t>{2, 3}));
  TZ_stream_close(stream, 0);

  // A description naming a log file reads that log file's rows.
  const char* uuids[] = {"{00000001-0000-0000-0000-000000000000}", "{00000003-0000-0000-0000-000000000000}"};
  _TZ_LogInfo log{};
  uint32_t unmatched = 0;
  ASSERT_EQ(TZ_stream_query_rowid_by_uuid(stream, "plots", "uid", 2, uuids, &log, &unmatched), 0) << stream_error();
  _TZ_QueryInfo* logged = query({"plots"}, {"objectid"});
  logged->logfile_name = TZS_wstrdup(log.name);
  ASSERT_EQ(TZ_stream_query_by_info(stream, logged), 0) << stream_error();
  std::vector<int32_t> ids = read_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3}));
  TZ_stream_close(stream, 0);

  _TZ_QueryInfo* missing = query({"plots"}, {"objectid"});
  missing->logfile_name = TZS_wstrdup(u"no_such_log");
  EXPECT_EQ(TZ_stream_query_by_info(stream, missing), TZE_LOG_NOEXIST);
  EXPECT_EQ(TZ_stream_query_by_info(stream, query({"nosuch"}, {"id"})), TZE_TABLE_NOEXIST);
  still_serving(conn);
}

// Row-id blocks by table name: one taken is given back once; a second return, or a table that is not
// registered, is refused.
TEST_F(SessionRequests, RowIdBlocksByTableName) {
  int32_t first = 0, granted = 0;
  ASSERT_EQ(TZ_registration_get_rowid_range_by_name(conn, "plots", 10, &first, &granted), 0);
  EXPECT_GE(first, 1);
  EXPECT_GE(granted, 1);
  EXPECT_LE(granted, 10);
  int32_t next = 0, more = 0;
  ASSERT_EQ(TZ_registration_get_rowid_range_by_name(conn, "plots", 5, &next, &more), 0);
  EXPECT_TRUE(next >= first + granted || next + more <= first) << "blocks overlap: " << first << "+" << granted
                                                              << ", " << next << "+" << more;
  EXPECT_EQ(TZ_registration_return_rowid_range_by_name(conn, "plots", first, granted), 0);
  EXPECT_EQ(TZ_registration_return_rowid_range_by_name(conn, "plots", first, granted), TZE_ROWID_RANGE_NOT_HELD);
  EXPECT_EQ(TZ_registration_get_rowid_range_by_name(conn, "loose", 10, &first, &granted), TZE_TABLE_NOREGISTERED);
  EXPECT_EQ(TZ_registration_get_rowid_range_by_name(conn, "plots", -1, &first, &granted), TZE_INVALID_PARAM_VALUE);
  still_serving(conn);
}

// The tables that depend on a versioned table are its delta tables; a plain registered table has none; a table
// that is not registered is refused.
TEST_F(SessionRequests, DependentTablesOfARegistration) {
  struct Case {
    const char* table;
    int code;
    std::vector<std::string> names;
  } cases[] = {
      {"parcels", 0, {"a7", "d7"}},
      {"plots", 0, {}},
      {"loose", TZE_TABLE_NOREGISTERED, {}},
  };
  for (const Case& c : cases) {
    int32_t n = -1;
    char** names = nullptr;
    EXPECT_EQ(TZ_registration_get_dependent_tables(conn, c.table, &n, &names), c.code) << c.table;
    std::vector<std::string> got(names, names + std::max(n, 0));
    TZ_free_names(n, names);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names) << c.table;
  }
  still_serving(conn);
}

// The planner statistics of a table are refreshed (its row estimate goes from unknown to its rows) and committed
// when the request answers (the column statistics, which commit with their transaction, are there for another
// connection); an unknown mode, an index name that is no identifier, a missing index, a missing table and another
// user's table are refused.
TEST_F(SessionRequests, DbmsStatisticsOfATable) {
  auto estimate = [&] {
    return inst.count("SELECT reltuples::integer FROM pg_class WHERE oid = '" + schema + ".plots'::regclass");
  };
  auto columns_with_statistics = [&] {
    return inst.count("SELECT count(*)::integer FROM pg_statistic WHERE starelid = '" + schema + ".plots'::regclass");
  };
  ASSERT_EQ(estimate(), -1);
  ASSERT_EQ(columns_with_statistics(), 0);
  EXPECT_EQ(TZ_table_update_dbms_stats(conn, "plots", "", "", 0x20), 0) << inst.session_log();
  EXPECT_EQ(estimate(), 3);
  EXPECT_GT(columns_with_statistics(), 0);
  EXPECT_EQ(TZ_table_update_dbms_stats(conn, "plots", "ALL", "MEDIUM", 0x20), 0) << inst.session_log();
  struct Case {
    const char* table;
    const char* index;
    const char* mode;
    int code;
  } refusals[] = {
      {"plots", "", "SIDEWAYS", TZE_INVALID_PARAM_VALUE},
      {"plots", "9bad", "", TZE_INVALID_IDENTIFIER},
      {"plots", "no_such_index", "", -64},
      {"nosuch", "", "", TZE_TABLE_NOEXIST},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(TZ_table_update_dbms_stats(conn, c.table, c.index, c.mode, 0x20), c.code) << c.table << " " << c.index;
    still_serving(conn);
  }
  // PostgreSQL would skip another user's table with a warning alone: the request says it was not done.
  inst.db.exec("INSERT INTO " + schema + ".plots VALUES (4, 40)");
  TZ_CONNECTION* second = client(other.name(), other.password());
  ASSERT_NE(second, nullptr);
  std::unique_ptr<TZ_CONNECTION, void (*)(TZ_CONNECTION*)> keep(second, &TZ_connection_free);
  const std::string owned = user + ".plots";
  EXPECT_EQ(TZ_table_update_dbms_stats(second, owned.c_str(), "", "", 0x20), TZE_NO_PERMISSIONS);
  still_serving(second);
  EXPECT_EQ(TZ_table_update_dbms_stats(conn, "plots", "", "", 0x20), 0);
  EXPECT_EQ(estimate(), 4);
}

// A table reserved to its application refuses a change (-289) until the connection declares application ids, and
// again once an empty declaration takes them back.
TEST_F(SessionRequests, ApplicationIdsLiftAReservedTablesRestriction) {
  const std::string who = other.name();
  EXPECT_EQ(TZ_table_grant_access(conn, "reserved", 0x2, 0, who.c_str()), TZE_OPERATION_RESTRICTED);
  const int32_t ids[] = {kReserved, 99};
  ASSERT_EQ(TZ_connection_set_application_ids(conn, 2, ids), 0);
  EXPECT_EQ(TZ_table_grant_access(conn, "reserved", 0x2, 0, who.c_str()), 0);
  ASSERT_EQ(TZ_connection_set_application_ids(conn, 0, nullptr), 0);
  EXPECT_EQ(TZ_table_grant_access(conn, "reserved", 0x2, 0, who.c_str()), TZE_OPERATION_RESTRICTED);
  still_serving(conn);
}

// The user names come back alone: the session's own login and the administrator, for either user.
TEST_F(SessionRequests, UserNamesOfTheSessionAndTheAdministrator) {
  TZ_CONNECTION* second = client(other.name(), other.password());
  ASSERT_NE(second, nullptr);
  std::unique_ptr<TZ_CONNECTION, void (*)(TZ_CONNECTION*)> keep(second, &TZ_connection_free);
  struct Case {
    TZ_CONNECTION* c;
    std::string user;
  } cases[] = {{conn, user}, {second, other.name()}};
  for (const Case& c : cases) {
    char name[128] = "x", admin[128] = "x";
    EXPECT_EQ(TZ_connection_get_user_name(c.c, name, sizeof name), 0);
    EXPECT_EQ(name, c.user);
    EXPECT_EQ(TZ_connection_get_tzedba_name(c.c, admin, sizeof admin), 0);
    EXPECT_STREQ(admin, "tze");
  }
}

}  // namespace
