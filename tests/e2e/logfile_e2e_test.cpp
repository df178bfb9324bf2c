// logfile_e2e_test.cpp: log files through the listener, sessions and the client calls of
// tze/tze_client_logfiles.h, by name and descriptor and by whole records: made, filled, counted, sorted, combined
// (a table of set operations against the test's own sets), read back by ids and by log-file queries, their
// envelope, a stream's automatic log file holding exactly the rows its query read, shared with a second user and
// refused to a third, dropped, also on a read-only instance; each refusal answers its code and the session goes on
// serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test_query_session.h"
#include "tze/tze_channel.h"
#include "tze/tze_client_logfiles.h"

using namespace pelmar::testing;

namespace {

constexpr int kRows = 30;

std::string text(const char16_t* s) {
  std::string out;
  for (; *s != 0; ++s) out += char(*s);
  return out;
}

// A record's name: "owner.name", or "database:owner.name".
bool names(const char16_t* full, const std::string& owner_dot_name) {
  std::string t = text(full);
  return t.substr(t.find(':') + 1) == owner_dot_name;
}

std::vector<int32_t> sorted(std::vector<int32_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Table "parcels" of the login user: rows 1..30, point i at (10 i, 10 i + 5), registered with system row ids and
// made layer 1 on "shape"; "plain", registered without a layer. A second and a third login may use the schema.
class LogfileRequests : public QuerySession {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    inst.db.exec("CREATE TABLE " + schema + ".parcels (objectid integer PRIMARY KEY, name varchar(20), "
                 "shape geometry(Point, 3857)); INSERT INTO " + schema + ".parcels SELECT g, 'p' || g, "
                 "ST_SetSRID(ST_MakePoint(10 * g, 10 * g + 5), 3857) FROM generate_series(1, " +
                 std::to_string(kRows) + ") g; CREATE TABLE " + schema + ".plain (objectid integer, v integer)");
    register_table(21, "parcels", "shape", 1);
    register_table(22, "plain");
    for (const TestRole* r : {&reader, &stranger})
      inst.db.exec("GRANT USAGE ON SCHEMA " + schema + " TO \"" + r->name() + "\"");
    open_stream();
  }
  void TearDown() override {
    QuerySession::TearDown();
    for (const TestRole* r : {&reader, &stranger}) inst.db.exec("DROP OWNED BY \"" + r->name() + "\"");
  }

  // Opens log file `name` of parcels in mode 1 (made or emptied), adds ids and closes it.
  void fill(const std::string& name, const std::vector<int32_t>& ids) {
    int32_t fd = 0;
    ASSERT_EQ(TZ_log_open(conn, name.c_str(), 1, "parcels", 1, nullptr, 0, &fd), 0) << inst.session_log();
    ASSERT_EQ(TZ_log_add_id_list(conn, fd, int32_t(ids.size()), ids.data()), 0) << inst.session_log();
    ASSERT_EQ(TZ_log_close(conn, fd), 0);
  }
  // The objectids a log-file query of the stream reads.
  std::vector<int32_t> query_rows(const std::string& name) {
    EXPECT_EQ(TZ_stream_query_logfile(stream, name.c_str(), query({"parcels"}, {"objectid", "name"})), 0)
        << stream_error();
    return sorted(read_ids());
  }
  // Every id of a log file, read through a descriptor in mode 0 in slices of `slice`.
  std::vector<int32_t> read_back(const std::string& name, int32_t slice = 1000) {
    _TZ_LogInfo log{};
    for (size_t i = 0; i < name.size(); ++i) log.name[i] = char16_t(name[i]);
    int32_t fd = 0;
    EXPECT_EQ(TZ_log_open_by_loginfo(conn, &log, 0, &fd), 0) << inst.session_log();
    std::vector<int32_t> out, ids(1000);
    int rc = 0;
    while (rc == 0) {
      int32_t n = 0;
      rc = TZ_log_get_id_list(conn, fd, slice, &n, ids.data());
      out.insert(out.end(), ids.begin(), ids.begin() + n);
    }
    EXPECT_EQ(rc, TZE_FINISHED);
    EXPECT_EQ(TZ_log_close(conn, fd), 0);
    return sorted(out);
  }
  // The session still answers after a refusal: a new name comes back.
  void still_serving() {
    char* name = nullptr;
    ASSERT_EQ(TZ_log_make_name(conn, &name), 0);
    EXPECT_NE(std::string(name).find(user), std::string::npos) << name;
    std::free(name);
  }

  TestRole reader{"lfreader"}, stranger{"lfstranger"};
};

// The older requests, by name and by descriptor: fill, count, sort, persistence, copy, envelope, drop.
TEST_F(LogfileRequests, ByNameAndDescriptor) {
  int32_t fd = 0;
  ASSERT_EQ(TZ_log_open(conn, "sel", 1, "parcels", 1, nullptr, 0, &fd), 0) << inst.session_log();
  EXPECT_GT(fd, 0);
  ASSERT_EQ(TZ_log_add_id(conn, fd, 7), 0);
  const int32_t more[] = {7, 7, 2, 9, 5};
  ASSERT_EQ(TZ_log_add_id_list(conn, fd, 5, more), 0);
  EXPECT_EQ(TZ_log_add_id_list(conn, fd, 0, nullptr), 0);  // nothing to add
  int32_t count = -1;
  ASSERT_EQ(TZ_log_count(conn, fd, &count), 0);
  EXPECT_EQ(count, 4);
  ASSERT_EQ(TZ_log_close(conn, fd), 0);
  // Mode 2 answers the log file's table with the descriptor.
  char table[256] = {0};
  ASSERT_EQ(TZ_log_open(conn, "sel", 2, nullptr, 0, table, sizeof table, &fd), 0) << inst.session_log();
  EXPECT_EQ(std::string(table), user + ".parcels");
  ASSERT_EQ(TZ_log_add_id(conn, fd, 11), 0);
  ASSERT_EQ(TZ_log_close(conn, fd), 0);
  // Id 7 went in three times: the sort leaves each id once.
  ASSERT_EQ(TZ_log_sort(conn, "sel", &count), 0);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(read_back("sel"), (std::vector<int32_t>{2, 5, 7, 9, 11}));

  // Persistence: type 3 is refused and changes nothing; type 2 makes it temporary, type 1 persistent again.
  _TZ_LogInfo log{};
  EXPECT_EQ(TZ_log_set_type(conn, "sel", 3), TZE_INVALID_PARAM_VALUE);
  ASSERT_EQ(TZ_log_get_by_name(conn, "sel", &log), 0);
  EXPECT_EQ(log.flags & TZ_LOG_PERSISTENT, TZ_LOG_PERSISTENT);
  EXPECT_EQ(log.flags & TZ_LOG_LAYER, TZ_LOG_LAYER);
  ASSERT_EQ(TZ_log_set_type(conn, "sel", 2), 0) << inst.session_log();
  ASSERT_EQ(TZ_log_get_by_name(conn, "sel", &log), 0);
  EXPECT_EQ(log.flags & TZ_LOG_PERSISTENT, 0);
  ASSERT_EQ(TZ_log_set_type(conn, "sel", 1), 0);
  ASSERT_EQ(TZ_log_get_by_name(conn, "sel", &log), 0);
  EXPECT_EQ(log.flags & TZ_LOG_PERSISTENT, TZ_LOG_PERSISTENT);

  // A copy holds the same ids; the envelope covers exactly the logged points.
  ASSERT_EQ(TZ_log_copy(conn, "sel", "sel_copy"), 0) << inst.session_log();
  EXPECT_EQ(query_rows("sel_copy"), (std::vector<int32_t>{2, 5, 7, 9, 11}));
  double env[6] = {0};
  ASSERT_EQ(TZ_log_get_envelope(conn, "sel", nullptr, env), 0) << inst.session_log();
  EXPECT_DOUBLE_EQ(env[0], 20);
  EXPECT_DOUBLE_EQ(env[1], 25);
  EXPECT_DOUBLE_EQ(env[2], 110);
  EXPECT_DOUBLE_EQ(env[3], 115);
  // A where clause keeps part of the logged rows.
  char16_t parcels[] = u"parcels";
  char16_t* tables[] = {parcels};
  char16_t where[] = u"objectid < 6";
  const _TZ_Construct some{1, tables, where};
  ASSERT_EQ(TZ_log_get_envelope(conn, "sel", &some, env), 0) << inst.session_log();
  EXPECT_DOUBLE_EQ(env[0], 20);
  EXPECT_DOUBLE_EQ(env[1], 25);
  EXPECT_DOUBLE_EQ(env[2], 50);
  EXPECT_DOUBLE_EQ(env[3], 55);

  // A made name serves for a new log file.
  char* made = nullptr;
  ASSERT_EQ(TZ_log_make_name(conn, &made), 0);
  std::string fresh = made;
  std::free(made);
  ASSERT_EQ(TZ_log_open(conn, fresh.c_str(), 3, "parcels", 0, nullptr, 0, &fd), 0) << fresh << inst.session_log();
  ASSERT_EQ(TZ_log_close(conn, fd), 0);

  // Dropped: gone for every request.
  ASSERT_EQ(TZ_log_delete(conn, "sel_copy"), 0);
  EXPECT_EQ(TZ_log_get_by_name(conn, "sel_copy", &log), TZE_LOG_NOEXIST);
  EXPECT_EQ(TZ_log_delete(conn, "sel_copy"), TZE_LOG_NOEXIST);
}

// The refusals of the older requests answer their codes, and the session goes on after each.
TEST_F(LogfileRequests, RefusalsByNameAndDescriptorKeepTheSessionServing) {
  fill("kept", {1, 2});
  int32_t fd = 0, count = 0;
  double env[6];
  struct Case {
    const char* what;
    int got, want;
  };
  const Case cases[] = {
      {"close an unknown descriptor", TZ_log_close(conn, 4711), TZE_LOG_NOT_OPEN},
      {"count an unknown descriptor", TZ_log_count(conn, 4711, &count), TZE_LOG_NOT_OPEN},
      {"add to an unknown descriptor", TZ_log_add_id(conn, 4711, 3), TZE_LOG_NOT_OPEN},
      {"open a missing log file", TZ_log_open(conn, "missing", 0, nullptr, 0, nullptr, 0, &fd), TZE_LOG_NOEXIST},
      {"create one that exists", TZ_log_open(conn, "kept", 3, "parcels", 0, nullptr, 0, &fd), TZE_LOG_EXISTS},
      {"a table without a layer", TZ_log_open(conn, "nolayer", 1, "plain", 0, nullptr, 0, &fd), TZE_NO_LAYERS},
      {"an unknown open mode", TZ_log_open(conn, "kept", 9, nullptr, 0, nullptr, 0, &fd), TZE_INVALID_PARAM_VALUE},
      {"sort a missing log file", TZ_log_sort(conn, "missing", &count), TZE_LOG_NOEXIST},
      {"drop a missing log file", TZ_log_delete(conn, "missing"), TZE_LOG_NOEXIST},
      {"copy a missing log file", TZ_log_copy(conn, "missing", "other"), TZE_LOG_NOEXIST},
      {"envelope of a missing log file", TZ_log_get_envelope(conn, "missing", nullptr, env), TZE_LOG_NOEXIST},
      {"combine with a missing log file", TZ_log_combine(conn, "kept", "missing", "out", 2, &count), TZE_LOG_NOEXIST},
      {"an unknown set operation", TZ_log_combine(conn, "kept", "kept", "out", 9, &count), TZE_INVALID_PARAM_VALUE},
      {"a name too long", TZ_log_delete(conn, std::string(300, 'n').c_str()), TZE_INVALID_IDENTIFIER},
      {"another user's log file", TZ_log_delete(conn, (stranger.name() + ".x").c_str()), TZE_NOT_READY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }
  still_serving();
  EXPECT_EQ(query_rows("kept"), (std::vector<int32_t>{1, 2}));
}

// Set operations give what the test's own sets give, as the combination's count and as the rows a query reads.
TEST_F(LogfileRequests, CombinationsMatchTheSetsTheyAreMadeFrom) {
  const std::vector<int32_t> a = {1, 2, 3, 4, 5, 6, 10, 12}, b = {4, 5, 6, 7, 8, 12, 20};
  fill("la", a);
  fill("lb", b);
  struct Case {
    int op;
    std::vector<int32_t> want;
  };
  const Case cases[] = {{1, {4, 5, 6, 12}},
                        {2, {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 20}},
                        {3, {1, 2, 3, 10}},
                        {4, {1, 2, 3, 7, 8, 10, 20}}};
  for (const Case& c : cases) {
    const std::string out = "combined_" + std::to_string(c.op);
    int32_t count = -1;
    ASSERT_EQ(TZ_log_combine(conn, "la", "lb", out.c_str(), c.op, &count), 0) << c.op << inst.session_log();
    EXPECT_EQ(count, int32_t(c.want.size())) << c.op;
    EXPECT_EQ(query_rows(out), c.want) << c.op;
    EXPECT_EQ(read_back(out, 3), c.want) << c.op;
  }
  // The target exists now: a second combination into it is refused and leaves it whole.
  int32_t count = 0;
  EXPECT_EQ(TZ_log_combine(conn, "la", "lb", "combined_1", 2, &count), TZE_LOG_EXISTS);
  EXPECT_EQ(query_rows("combined_1"), cases[0].want);
}

// The newer requests exchange whole records: made, opened, filled and emptied in part, listed, read in slices.
TEST_F(LogfileRequests, ByRecord) {
  _TZ_LogInfo log{};
  std::u16string(u"rec").copy(log.name, 3);
  std::u16string(u"parcels").copy(log.target, 7);
  log.flags = TZ_LOG_PERSISTENT;
  ASSERT_EQ(TZ_log_create(conn, &log), 0) << inst.session_log();
  EXPECT_TRUE(names(log.name, user + ".rec")) << text(log.name);
  EXPECT_GT(log.logfile_id, 0);
  EXPECT_EQ(log.registration_id, 21);
  EXPECT_EQ(TZ_log_create(conn, &log), TZE_LOG_EXISTS);

  int32_t fd = 0;
  _TZ_LogInfo opened{};
  std::u16string(u"rec").copy(opened.name, 3);
  ASSERT_EQ(TZ_log_open_by_loginfo(conn, &opened, 2, &fd), 0) << inst.session_log();
  EXPECT_EQ(opened.logfile_id, log.logfile_id);
  std::vector<int32_t> ids;
  for (int32_t i = 1; i <= 1500; ++i) ids.push_back(i);
  ASSERT_EQ(TZ_log_add_id_list(conn, fd, int32_t(ids.size()), ids.data()), 0);
  ASSERT_EQ(TZ_log_delete_id_list(conn, fd, 10, ids.data()), 0);
  _TZ_LogInfo by_fd{};
  ASSERT_EQ(TZ_log_get_open_loginfo(conn, fd, &by_fd), 0);
  EXPECT_TRUE(names(by_fd.name, user + ".rec")) << text(by_fd.name);
  ASSERT_EQ(TZ_log_close(conn, fd), 0);
  int32_t count = 0;
  ASSERT_EQ(TZ_log_count_ids(conn, "rec", &count), 0);
  EXPECT_EQ(count, 1490);

  // Read back: a maximum of 5000 gives 1000 ids, then the 490 left with -4, then -4 and none.
  ASSERT_EQ(TZ_log_open_by_loginfo(conn, &opened, 0, &fd), 0);
  std::vector<int32_t> got(1000), all;
  int32_t n = 0;
  ASSERT_EQ(TZ_log_get_id_list(conn, fd, 5000, &n, got.data()), 0);
  EXPECT_EQ(n, 1000);
  all.insert(all.end(), got.begin(), got.begin() + n);
  ASSERT_EQ(TZ_log_get_id_list(conn, fd, 5000, &n, got.data()), TZE_FINISHED);
  EXPECT_EQ(n, 490);
  all.insert(all.end(), got.begin(), got.begin() + n);
  EXPECT_EQ(TZ_log_get_id_list(conn, fd, 5000, &n, got.data()), TZE_FINISHED);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sorted(all), std::vector<int32_t>(ids.begin() + 10, ids.end()));
  ASSERT_EQ(TZ_log_close(conn, fd), 0);

  // Lists: by owner (this user by default), by table; an owner without log files has none.
  fill("other", {3});
  for (const char* owner : {"", user.c_str()}) {
    _TZ_LogInfo* list = nullptr;
    ASSERT_EQ(TZ_log_get_by_owner(conn, owner, &n, &list), 0) << owner;
    ASSERT_EQ(n, 2) << owner;
    std::set<std::string> found;
    for (int32_t i = 0; i < n; ++i) found.insert(text(list[i].name).substr(text(list[i].name).find(':') + 1));
    EXPECT_EQ(found, (std::set<std::string>{user + ".rec", user + ".other"})) << owner;
    std::free(list);
  }
  _TZ_LogInfo* list = nullptr;
  ASSERT_EQ(TZ_log_get_by_table(conn, "parcels", "shape", &n, &list), 0) << inst.session_log();
  EXPECT_EQ(n, 2);
  std::free(list);
  ASSERT_EQ(TZ_log_get_by_table(conn, "plain", "", &n, &list), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(TZ_log_get_by_owner(conn, stranger.name().c_str(), &n, &list), 0);
  EXPECT_EQ(n, 0);

  // Alter: temporary, then persistent.
  log.flags &= ~TZ_LOG_PERSISTENT;
  ASSERT_EQ(TZ_log_alter(conn, &log), 0) << inst.session_log();
  _TZ_LogInfo back{};
  ASSERT_EQ(TZ_log_get_by_name(conn, "rec", &back), 0);
  EXPECT_EQ(back.flags & TZ_LOG_PERSISTENT, 0);

  // Refusals, each answered alone.
  EXPECT_EQ(TZ_log_get_by_name(conn, "missing", &back), TZE_LOG_NOEXIST);
  EXPECT_EQ(TZ_log_get_open_loginfo(conn, 4711, &back), TZE_LOG_NOT_OPEN);
  EXPECT_EQ(TZ_log_get_id_list(conn, 4711, 10, &n, got.data()), TZE_LOG_NOT_OPEN);
  EXPECT_EQ(TZ_log_delete_id_list(conn, 4711, 1, ids.data()), TZE_LOG_NOT_OPEN);
  EXPECT_EQ(TZ_log_count_ids(conn, "missing", &count), TZE_LOG_NOEXIST);
  EXPECT_EQ(TZ_log_get_by_table(conn, "nosuch", "", &n, &list), TZE_TABLE_NOREGISTERED);
  _TZ_LogInfo unregistered{};
  std::u16string(u"orphan").copy(unregistered.name, 6);
  std::u16string(u"nosuch").copy(unregistered.target, 6);
  EXPECT_EQ(TZ_log_create(conn, &unregistered), TZE_TABLE_NOREGISTERED);
  _TZ_LogInfo missing{};
  std::u16string(u"missing").copy(missing.name, 7);
  EXPECT_EQ(TZ_log_open_by_loginfo(conn, &missing, 0, &fd), TZE_LOG_NOEXIST);
  still_serving();
}

// A second user granted access reads the owner's log file; a third, never granted, is refused; after the revoke
// the second is refused too. Neither may drop or share it. The grant reaches the data of the log files open then.
TEST_F(LogfileRequests, SharedWithOneUserAndRefusedToAnother) {
  // A temporary log file keeps its ids in a table of its own, which only a grant opens to others.
  int32_t keep = 0;
  ASSERT_EQ(TZ_log_open(conn, "shared", 1, "parcels", 0, nullptr, 0, &keep), 0) << inst.session_log();
  const int32_t ids[] = {4, 6};
  ASSERT_EQ(TZ_log_add_id_list(conn, keep, 2, ids), 0);
  ASSERT_EQ(TZ_log_close(conn, keep), 0);
  _TZ_LogInfo mine{};
  ASSERT_EQ(TZ_log_get_by_name(conn, "shared", &mine), 0);
  const std::string full = user + ".shared";
  auto with_open = [&](const std::function<int()>& work) {
    _TZ_LogInfo log{};
    std::u16string(u"shared").copy(log.name, 6);
    int32_t fd = 0;
    EXPECT_EQ(TZ_log_open_by_loginfo(conn, &log, 0, &fd), 0);
    EXPECT_EQ(work(), 0) << inst.session_log();
    EXPECT_EQ(TZ_log_close(conn, fd), 0);
  };
  with_open([&] { return TZ_log_grant_access(conn, user.c_str(), reader.name().c_str()); });
  TZ_CONNECTION* second = client(reader.name(), reader.password());
  TZ_CONNECTION* third = client(stranger.name(), stranger.password());
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  _TZ_LogInfo seen{};
  ASSERT_EQ(TZ_log_get_by_name(second, full.c_str(), &seen), 0) << inst.session_log();
  EXPECT_TRUE(names(seen.name, full)) << text(seen.name);
  int32_t count = 0;
  ASSERT_EQ(TZ_log_count_ids(second, full.c_str(), &count), 0) << inst.session_log();
  EXPECT_EQ(count, 2);

  EXPECT_EQ(TZ_log_delete(second, full.c_str()), TZE_NOT_READY);
  EXPECT_EQ(TZ_log_grant_access(second, user.c_str(), stranger.name().c_str()), TZE_NOT_READY);
  EXPECT_EQ(TZ_log_count_ids(third, full.c_str(), &count), TZE_NO_PERMISSIONS);
  // The same through the older requests: opened for reading by name, counted by descriptor.
  for (auto [c, want] : {std::pair{second, 0}, std::pair{third, int(TZE_NO_PERMISSIONS)}}) {
    int32_t fd = 0;
    ASSERT_EQ(TZ_log_open(c, full.c_str(), 0, nullptr, 0, nullptr, 0, &fd), 0) << inst.session_log();
    count = 0;
    EXPECT_EQ(TZ_log_count(c, fd, &count), want);
    EXPECT_EQ(count, want == 0 ? 2 : 0);
    EXPECT_EQ(TZ_log_close(c, fd), 0);
  }

  with_open([&] { return TZ_log_revoke_access(conn, user.c_str(), reader.name().c_str()); });
  EXPECT_EQ(TZ_log_count_ids(second, full.c_str(), &count), TZE_NO_PERMISSIONS);
  // Every session still serves, and the owner's log file is whole.
  char* name = nullptr;
  for (TZ_CONNECTION* c : {second, third}) {
    ASSERT_EQ(TZ_log_make_name(c, &name), 0);
    std::free(name);
  }
  EXPECT_EQ(query_rows("shared"), (std::vector<int32_t>{4, 6}));
  TZ_connection_free(third);
  TZ_connection_free(second);
}

// A stream's automatic log file takes the ids of the rows its query reads, none reaching the client; a log-file
// query then reads exactly those rows.
TEST_F(LogfileRequests, AStreamsAutomaticLogFileHoldsExactlyTheRowsItsQueryRead) {
  int32_t fd = 0;
  ASSERT_EQ(TZ_log_open(conn, "picked", 1, "parcels", 0, nullptr, 0, &fd), 0) << inst.session_log();
  ASSERT_EQ(TZ_stream_set_logfile(stream, fd, 1), 0) << stream_error();
  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"parcels"}, {"objectid", "name"}, "objectid % 3 = 0")), 0)
      << stream_error();
  EXPECT_EQ(read_ids(), std::vector<int32_t>{});
  ASSERT_EQ(TZ_log_close(conn, fd), 0);
  TZ_stream_free(stream);
  stream = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &stream), 0);
  const std::vector<int32_t> want = sql_ids("SELECT objectid FROM " + schema + ".parcels WHERE objectid % 3 = 0 "
                                            "ORDER BY 1");
  ASSERT_EQ(want.size(), size_t(kRows / 3));
  EXPECT_EQ(query_rows("picked"), want);

  // Refusals: a stream that does not exist (its descriptor and mode still read), a descriptor that names no open
  // log file.
  const int32_t id = TZ_stream_get_id(stream);
  EXPECT_EQ(raw_request(conn, 58, [&](TZ_CHANNEL* ch) {
              for (int32_t v : {id + 100, fd, 1}) CH_write_long(ch, v);
            }),
            TZE_INVALID_STREAM);
  EXPECT_EQ(TZ_stream_set_logfile(stream, 4711, 1), TZE_LOG_NOT_OPEN);
  still_serving();
}

// Log files are the user's own bookkeeping: a read-only instance, which refuses a write set-up, serves them all.
TEST_F(LogfileRequests, AReadOnlyInstanceStillServesLogFiles) {
  inst.db.exec("DELETE FROM tze.server_config WHERE prop_name = 'READONLY'; INSERT INTO tze.server_config "
               "(prop_name, num_prop_value) VALUES ('READONLY', 1)");
  TZ_CONNECTION* ro = client();
  ASSERT_NE(ro, nullptr);
  TZ_STREAM* s = nullptr;
  ASSERT_EQ(TZ_stream_create(ro, &s), 0);
  const char* cols[] = {"name"};
  EXPECT_EQ(TZ_stream_insert_table(s, "parcels", 1, cols), TZE_NO_PERMISSIONS);
  TZ_stream_free(s);
  int32_t fd = 0, count = 0;
  const int32_t ids[] = {3, 8};
  EXPECT_EQ(TZ_log_open(ro, "ro", 1, "parcels", 1, nullptr, 0, &fd), 0) << inst.session_log();
  EXPECT_EQ(TZ_log_add_id_list(ro, fd, 2, ids), 0);
  EXPECT_EQ(TZ_log_close(ro, fd), 0);
  EXPECT_EQ(TZ_log_combine(ro, "ro", "ro", "ro_union", 2, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(TZ_log_set_type(ro, "ro_union", 2), 0);
  EXPECT_EQ(TZ_log_count_ids(ro, "ro_union", &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(TZ_log_delete(ro, "ro_union"), 0);
  TZ_connection_free(ro);
  EXPECT_EQ(query_rows("ro"), (std::vector<int32_t>{3, 8}));
}

// A login without tables of its own saves a selection of another user's layer: its log-file tables need its own
// schema, made when the login may create in the database; otherwise the refusal says what the administrator does.
TEST_F(LogfileRequests, AReadersFirstSelectionMakesItsSchemaWhenTheLoginMay) {
  inst.db.exec("GRANT SELECT ON " + schema + ".parcels TO \"" + reader.name() + "\"");
  TZ_CONNECTION* second = client(reader.name(), reader.password());
  ASSERT_NE(second, nullptr);
  const std::string layer = user + ".parcels";
  const std::string schema_owner = "SELECT coalesce((SELECT nspowner::regrole::text FROM pg_namespace WHERE nspname = '" +
                                   reader.name() + "'), '')";
  int32_t fd = 0;
  EXPECT_EQ(TZ_log_open(second, "mine", 1, layer.c_str(), 1, nullptr, 0, &fd), TZE_NO_PERMISSIONS);
  TZ_EXTENDED_ERROR e{};
  TZ_connection_get_ext_error(second, &e);
  const std::string login = "\"" + reader.name() + "\"";
  EXPECT_NE(std::string(e.err_msg1).find("CREATE SCHEMA " + login + " AUTHORIZATION " + login), std::string::npos)
      << e.err_msg1;
  EXPECT_EQ(inst.db.query(schema_owner), std::vector<std::string>{""});

  inst.db.exec("GRANT CREATE ON DATABASE \"" + inst.db.name() + "\" TO " + login);
  ASSERT_EQ(TZ_log_open(second, "mine", 1, layer.c_str(), 1, nullptr, 0, &fd), 0) << inst.session_log();
  const int32_t ids[] = {3, 8};
  ASSERT_EQ(TZ_log_add_id_list(second, fd, 2, ids), 0);
  ASSERT_EQ(TZ_log_close(second, fd), 0);
  EXPECT_EQ(inst.db.query(schema_owner), std::vector<std::string>{reader.name()});
  int32_t count = 0;
  EXPECT_EQ(TZ_log_count_ids(second, "mine", &count), 0) << inst.session_log();
  EXPECT_EQ(count, 2);
  TZ_connection_free(second);
  inst.db.exec("DROP SCHEMA " + login + " CASCADE; REVOKE CREATE ON DATABASE \"" + inst.db.name() + "\" FROM " + login);
}

// Id lists whose count lies or whose log file is not open are read whole before the refusal, so the session stays
// in step with its client.
TEST_F(LogfileRequests, IdListsAreReadWholeBeforeARefusal) {
  fill("steady", {1});
  for (int code : {19, 159}) {
    EXPECT_EQ(raw_request(conn, code, [](TZ_CHANNEL* ch) {
                for (int32_t v : {4711, 3, 1, 2, 3}) CH_write_long(ch, v);
              }),
              TZE_LOG_NOT_OPEN)
        << code;
    EXPECT_EQ(raw_request(conn, code, [](TZ_CHANNEL* ch) {
                for (int32_t v : {4711, -1}) CH_write_long(ch, v);
              }),
              TZE_INVALID_PARAM_VALUE)
        << code;
    still_serving();
  }
  EXPECT_EQ(query_rows("steady"), std::vector<int32_t>{1});
}

}  // namespace
