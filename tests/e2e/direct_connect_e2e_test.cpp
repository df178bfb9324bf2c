// direct_connect_e2e_test.cpp: sessions run inside the test's own process (direct connect) beside sessions the
// listener starts: sixteen threads each loading and querying on a connection of its own, read back equal to what
// a listener's session reads; plug-ins of sessions on threads reading their sessions over their loop-backs at once;
// the codes a direct start-up answers; a session whose in-process channel cannot be made. Run also under
// ThreadSanitizer (scripts/test --tsan).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "test_direct.h"
#include "test_query_session.h"
#include "tze/tze_channel.h"
#include "tze/tze_local.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"

using pelmar::testing::eventually;
using pelmar::testing::pg_settings;
using pelmar::testing::QuerySession;

namespace {

constexpr int kThreads = 16;
constexpr int kLoadRows = 300;
constexpr int kBaseRows = 3200;

double px(int i) { return 10 + (i % 1000) * 0.5; }
double py(int i) { return 10 + (i / 1000) * 0.25; }

std::string hex(const unsigned char* p, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}

// Rows of `table` matching `where`, each "rank|name|WKB of the shape", in the order read; a failure as the one
// element "error: ...".
std::vector<std::string> read_rows(TZ_CONNECTION* c, const std::string& table, const std::string& where) {
  TZ_STREAM* s = nullptr;
  _TZ_QueryInfo* q = nullptr;
  const char* tables[] = {table.c_str()};
  const char* columns[] = {"rank", "name", "shape"};
  int rc = TZ_stream_create(c, &s);
  if (rc == 0) rc = TZ_queryinfo_create(&q);
  if (rc == 0) rc = TZ_queryinfo_set_tables(q, 1, tables);
  if (rc == 0) rc = TZ_queryinfo_set_columns(q, 3, columns);
  if (rc == 0) rc = TZ_queryinfo_set_where_clause(q, where.c_str());
  if (rc == 0) rc = TZ_stream_query_with_info(s, q);
  if (rc == 0) rc = TZ_stream_execute(s);
  std::vector<std::string> rows;
  HxShape shape{};
  while (rc == 0 && (rc = TZ_stream_fetch(s)) == 0) {
    int32_t rank = 0;
    char name[64] = "";
    TZS_ShapeSummary sum{};
    rc = TZ_stream_get_integer(s, 1, &rank);
    if (rc == 0) rc = TZ_stream_get_string(s, 2, name, sizeof name);
    if (rc == 0) rc = TZ_stream_get_shape(s, 3, &shape);
    if (rc == 0) rc = TZS_feature_summary(&shape, &sum);
    if (rc == 0) rows.push_back(std::to_string(rank) + "|" + name + "|" + hex(sum.wkb, sum.wkb_bytes));
  }
  HxsShapeClear(&shape);
  if (rc != TZE_FINISHED) rows = {"error: " + std::to_string(rc) + " after " + std::to_string(rows.size())};
  TZ_queryinfo_free(q);
  TZ_stream_free(s);
  return rows;
}

// Loads kLoadRows rows into `table` through a buffered insert stream: names "<tag>_<k>", rank k, the point of
// k. 0, or the first failing call's code.
int load_rows(TZ_CONNECTION* c, const std::string& table, const std::string& tag) {
  TZ_STREAM* s = nullptr;
  const char* columns[] = {"name", "rank", "shape"};
  int rc = TZ_stream_create(c, &s);
  if (rc == 0) rc = TZ_stream_insert_table(s, table.c_str(), 3, columns);
  if (rc == 0) rc = TZ_stream_set_write_mode(s, 1);
  HxCoordRef* cr = nullptr;
  if (rc == 0) rc = HxCoordRefCreate(&cr);
  if (rc == 0) rc = TZ_stream_get_coordref(s, 3, cr);
  for (int k = 1; rc == 0 && k <= kLoadRows; ++k) {
    std::u16string name;
    for (char ch : tag + "_" + std::to_string(k)) name += char16_t(ch);
    int32_t rank = k;
    HxShape shape{};
    HxPoint p{px(k), py(k)};
    rc = TZ_stream_set_value(s, 1, name.c_str());
    if (rc == 0) rc = TZ_stream_set_value(s, 2, &rank);
    if (rc == 0) rc = HxsShapeInit(&shape, cr);
    if (rc == 0) rc = HxShapeGeneratePoint(1, &p, nullptr, nullptr, &shape);
    if (rc == 0) rc = TZS_feature_compress(&shape, 0);
    if (rc == 0) rc = TZ_stream_set_value(s, 3, &shape);
    if (rc == 0) rc = TZ_stream_execute_insert(s);
    HxsShapeClear(&shape);
  }
  if (rc == 0) rc = TZ_stream_flush_buffered_writes(s);
  if (rc == 0) rc = TZ_stream_close(s, 1);
  HxCoordRefFree(cr);
  TZ_stream_free(s);
  return rc;
}

std::string load_table(int i) { return "load_" + std::to_string(i); }
std::string base_where(int i) { return "rank % " + std::to_string(kThreads) + " = " + std::to_string(i); }

void keep_signal(int) {}

class DirectConnect : public QuerySession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuerySession::SetUp());
    ASSERT_NO_FATAL_FAILURE(pelmar::testing::install_session_library(inst, SESSIOND_LIBRARY));
  }

  void make_tables() {
    const std::string columns = " (objectid integer PRIMARY KEY, name varchar(40) NOT NULL, rank integer, "
                                "shape geometry(Point, 3857))";
    inst.db.exec("CREATE TABLE " + schema + ".base" + columns);
    register_table(10, "base", "shape", 1);
    inst.db.exec("INSERT INTO " + schema + ".base SELECT g, 'b' || g, g, ST_SetSRID(ST_MakePoint(10 + (g % 1000) * "
                 "0.5, 10 + (g / 1000) * 0.25), 3857) FROM generate_series(1, " + std::to_string(kBaseRows) + ") g");
    for (int i = 0; i < kThreads; ++i) {
      inst.db.exec("CREATE TABLE " + schema + "." + load_table(i) + columns);
      register_table(11 + i, load_table(i), "shape", 2 + i);
      make_rowid_generator(11 + i, load_table(i).c_str());
    }
  }

  int direct(TZ_CONNECTION** c, TZ_EXTENDED_ERROR* xerr, const char* password = nullptr) {
    return pelmar::testing::connect_direct(inst, c, xerr, password);
  }
  std::string direct_log() { return pelmar::testing::direct_log(inst); }

  void set_config(const std::string& name, int value) {
    inst.db.exec("DELETE FROM tze.server_config WHERE prop_name = '" + name + "'");
    inst.db.exec("INSERT INTO tze.server_config (prop_name, num_prop_value) VALUES ('" + name + "', " +
                 std::to_string(value) + ")");
  }
};

// Sixteen threads of this process, each on a direct connection of its own, load a table and query a shared one
// at once; a listener's session then reads every table and query the same, row for row and shape for shape.
// The sessions leave the process's signal handling and locale as they found them, and their process records go
// with them.
TEST_F(DirectConnect, SixteenThreadsLoadAndQueryAtOnceAsAListenersSessionReads) {
  ASSERT_NO_FATAL_FAILURE(make_tables());
  struct sigaction mine {}, before{}, after{};
  mine.sa_handler = keep_signal;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &mine, &before), 0);
  const std::string locale_before = std::setlocale(LC_ALL, nullptr);

  struct Result {
    int connect = -1, load = -1;
    TZ_EXTENDED_ERROR xerr{};
    int io_mode = 0;
    std::vector<std::string> base, loaded;
  };
  std::vector<Result> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i, &results] {
      Result& r = results[size_t(i)];
      TZ_CONNECTION* c = nullptr;
      r.connect = direct(&c, &r.xerr);
      if (r.connect != 0) return;
      r.io_mode = TZ_connection_get_io_mode(c);
      r.load = load_rows(c, load_table(i), "t" + std::to_string(i));
      r.base = read_rows(c, "base", base_where(i));
      r.loaded = read_rows(c, load_table(i), "");
      TZ_connection_free(c);
    });
  }
  for (std::thread& t : threads) t.join();

  ASSERT_EQ(connect(&conn, TZ_IO_MODE_INHERITED), 0);
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    const Result& r = results[size_t(i)];
    ASSERT_EQ(r.connect, 0) << r.xerr.err_msg1 << " | " << r.xerr.err_msg2 << "\n" << direct_log();
    EXPECT_EQ(r.io_mode, TZ_IO_MODE_DIRECT);
    EXPECT_EQ(r.load, 0) << direct_log();
    EXPECT_EQ(r.base.size(), size_t(kBaseRows / kThreads));
    EXPECT_EQ(r.base, read_rows(conn, "base", base_where(i)));
    EXPECT_EQ(r.loaded.size(), size_t(kLoadRows));
    EXPECT_EQ(r.loaded, read_rows(conn, load_table(i), ""));
    EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + "." + load_table(i) + " WHERE name = 't" +
                         std::to_string(i) + "_' || rank"),
              kLoadRows);
  }
  ASSERT_EQ(sigaction(SIGINT, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, keep_signal) << "a session changed the client's SIGINT handling";
  EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), locale_before);
  EXPECT_EQ(inst.process_rows(), 1) << "only the listener's session keeps a process record";
}

// Sessions on eight threads of this process each run a plug-in that reads its own session over its loop-back: the
// loop-backs take their turns on their sessions' threads, all at once, and each plug-in reads every row.
TEST_F(DirectConnect, PluginsOfSessionsOnThreadsReadTheirSessionsAtOnce) {
  constexpr int kSessions = 8, kRows = 60;
  inst.db.exec("CREATE TABLE " + schema + ".things (objectid integer PRIMARY KEY, name varchar(20))");
  inst.db.exec("INSERT INTO " + schema + ".things SELECT g, 'n' || g FROM generate_series(1, " +
               std::to_string(kRows) + ") g");
  register_table(30, "things");
  std::filesystem::create_directories(inst.home + "/ssa");
  std::filesystem::copy_file(TESTSSA_PLUGIN, inst.home + "/ssa/libtestssa.so");
  struct Result {
    int connect = -1, invoke = -1, execute = -1, end = 0;
    std::vector<std::string> rows;
  };
  std::vector<Result> results(kSessions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([this, i, &results] {
      Result& r = results[size_t(i)];
      TZ_CONNECTION* c = nullptr;
      TZ_EXTENDED_ERROR xerr{};
      r.connect = direct(&c, &xerr);
      if (r.connect != 0) return;
      TZ_STREAM* s = nullptr;
      const std::u16string command = u"query", table = u"things";
      const _TZ_ParamInfo inputs[] = {{5, int32_t(command.size())}, {5, int32_t(table.size())}};
      const void* values[] = {command.c_str(), table.c_str()};
      if (TZ_stream_create(c, &s) == 0) r.invoke = TZ_stream_invoke_ssa(s, 1, 2, inputs, values, "testssa");
      if (r.invoke == 0) r.execute = TZ_stream_execute_ssa(s);
      while (r.execute == 0 && (r.end = TZ_stream_fetch(s)) == 0) {
        int32_t id = 0;
        char label[64] = "";
        TZ_stream_get_integer(s, 1, &id);
        TZ_stream_get_string(s, 2, label, sizeof label);
        r.rows.push_back(std::to_string(id) + "=" + label);
      }
      TZ_stream_free(s);
      TZ_connection_free(c);
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> expected;
  for (int k = 1; k <= kRows; ++k) expected.push_back(std::to_string(k) + "=loop:n" + std::to_string(k));
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(i);
    const Result& r = results[size_t(i)];
    ASSERT_EQ(r.connect, 0) << direct_log();
    ASSERT_EQ(r.invoke, 0) << direct_log();
    ASSERT_EQ(r.execute, 0) << direct_log();
    EXPECT_EQ(r.end, TZE_FINISHED);
    EXPECT_EQ(r.rows, expected);
  }
}

// A direct start-up that fails answers the session's code (with the extended error where there is one: an older
// instance release, a missing system table, a missing stored routine), and the session's thread is gone: the next
// connection of the process starts as if nothing had happened.
TEST_F(DirectConnect, FailedStartUpsAnswerTheSessionsCodes) {
  TZ_CONNECTION* c = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  EXPECT_EQ(direct(&c, &xerr, "not the password"), TZE_INVALID_USER) << direct_log();
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(xerr.tze_error, TZE_INVALID_USER);

  set_config("STATUS", 0);
  EXPECT_EQ(direct(&c, &xerr), TZE_INSTANCE_NOT_ACCEPTING) << direct_log();
  set_config("STATUS", 1);

  inst.db.exec("UPDATE tze.version SET release = 92004");
  EXPECT_EQ(direct(&c, &xerr), TZE_SYSTEM_TABLES_NOT_CURRENT) << direct_log();
  EXPECT_EQ(xerr.dbms_error, -465);
  EXPECT_NE(std::string(xerr.err_msg1).find("Newer DC driver"), std::string::npos) << xerr.err_msg1;
  inst.db.exec("UPDATE tze.version SET release = 92011");

  inst.db.exec("ALTER TABLE tze.metadata RENAME TO metadata_gone");
  EXPECT_EQ(direct(&c, &xerr), TZE_SYSTEM_TABLES_NOT_CURRENT) << direct_log();
  EXPECT_EQ(xerr.dbms_error, TZE_SYSTEM_TABLES_NOT_CURRENT);
  EXPECT_EQ(std::string(xerr.err_msg2), "Pelmar Direct Connect driver release -  92011;  Pelmar database instance "
                                        "release - 92011");
  EXPECT_NE(direct_log().find("Run\ntzesetup* utility to install/upgrade system tables"), std::string::npos);
  inst.db.exec("ALTER TABLE tze.metadata_gone RENAME TO metadata");

  auto rename_routine = [&](const std::string& from, const std::string& to) {
    inst.db.exec("DO $$ DECLARE r record; BEGIN FOR r IN SELECT oid::regprocedure AS p FROM pg_proc WHERE proname = '" +
                 from + "' AND pronamespace = 'tze'::regnamespace LOOP EXECUTE 'ALTER FUNCTION ' || r.p || ' RENAME "
                 "TO " + to + "'; END LOOP; END $$");
  };
  rename_routine("rename_version", "rename_version_gone");
  EXPECT_EQ(direct(&c, &xerr), TZE_SYSTEM_TABLES_NOT_CURRENT) << direct_log();
  EXPECT_EQ(xerr.dbms_error, -465);
  EXPECT_NE(direct_log().find("Error checking the existence of stored procedures"), std::string::npos);
  rename_routine("rename_version_gone", "rename_version");

  ASSERT_EQ(direct(&c, &xerr), 0) << xerr.err_msg1 << "\n" << direct_log();
  EXPECT_EQ(TZ_connection_start_transaction(c), 0);
  EXPECT_EQ(TZ_connection_commit_transaction(c), 0);
  TZ_connection_free(c);
  EXPECT_EQ(inst.process_rows(), 0);

  const char* saved = std::getenv("TZEHOME");
  const std::string keep = saved != nullptr ? saved : "";
  unsetenv("TZEHOME");
  EXPECT_EQ(TZ_connection_create_direct("", inst.name.c_str(), inst.nls().c_str(), "u", "p", &c, &xerr),
            TZE_NO_TZEHOME);
  if (saved != nullptr) setenv("TZEHOME", keep.c_str(), 1);
}

// A process that has no session library loaded and an installation without one: -15 with the loader's text.
TEST_F(DirectConnect, AHomeWithoutTheSessionLibraryAnswersNoServer) {
  if (dlopen("libsessiond.so", RTLD_NOW | RTLD_NOLOAD) != nullptr) {
    GTEST_SKIP() << "needs a process that has not loaded the session library (CTest runs each case alone)";
  }
  TZ_CONNECTION* c = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  const std::string empty_home = inst.home + "/tmp";
  EXPECT_EQ(TZ_connection_create_direct(empty_home.c_str(), inst.name.c_str(), inst.nls().c_str(), "u", "p", &c,
                                        &xerr),
            TZE_NO_TZE);
  EXPECT_EQ(xerr.tze_error, TZE_NO_TZE);
  EXPECT_NE(std::string(xerr.err_msg2).find("libsessiond.so"), std::string::npos) << xerr.err_msg2;
}

// A session on a thread whose in-process channel cannot be made (its server end is taken already) logs so and
// ends its thread only, with exit status 6, after telling its client nothing: the client reads the end of the
// pipe.
TEST_F(DirectConnect, AnInProcessChannelThatCannotBeMadeEndsTheThreadWithStatusSix) {
  TZ_CONNECTION* c = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  ASSERT_EQ(direct(&c, &xerr), 0) << xerr.err_msg1 << "\n" << direct_log();  // loads the library
  TZ_connection_free(c);
  using Entry = int (*)(void*);
  auto entry = reinterpret_cast<Entry>(dlsym(dlopen("libsessiond.so", RTLD_NOW | RTLD_NOLOAD), "S_nodax_main"));
  ASSERT_NE(entry, nullptr);

  TZ_CMEM_SYSTEM* sys = CH_CMEM_system_create();
  TZ_CHANNEL* taken = CH_create(CH_KIND_CMEM, 0, nullptr, nullptr);
  ASSERT_EQ(CH_CMEM_readjust_chanlsys(taken, sys), 0);
  int to_session[2], to_client[2];
  ASSERT_EQ(pipe2(to_session, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(to_client, O_CLOEXEC), 0);
  const auto& s = pg_settings();
  std::vector<std::string> args = {"sessiond", inst.name, "", inst.nls(), s.user, "", "This_is_a_threaded_nodax",
                                   "fd:" + std::to_string(to_client[1]), "fd:" + std::to_string(to_session[0])};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  struct {
    int argc;
    char** argv;
    TZ_CMEM_SYSTEM* chanlsys;
  } record{9, argv.data(), sys};
  struct Run {
    Entry entry;
    void* record;
  } run{entry, &record};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* p) -> void* {
                  auto* r = static_cast<Run*>(p);
                  return reinterpret_cast<void*>(static_cast<intptr_t>(r->entry(r->record)));
                },
                &run),
            0);
  TZ_LOCAL* lo = LO_open_server(("fd:" + std::to_string(to_session[1])).c_str(),
                                ("fd:" + std::to_string(to_client[0])).c_str());
  ASSERT_NE(lo, nullptr);
  int rc = LO_write_string(lo, s.password.c_str());
  if (rc == 0) rc = LO_write_long(lo, TZ_IO_MODE_DIRECT);
  if (rc == 0) rc = LO_write_long(lo, 0);
  if (rc == 0) rc = LO_write_string(lo, inst.home.c_str());
  if (rc == 0) rc = LO_write_long(lo, 0);
  if (rc == 0) rc = LO_write_long(lo, -1);
  if (rc == 0) rc = LO_write_nstring(lo, "", 0);
  if (rc == 0) rc = LO_write_long(lo, 0);
  if (rc == 0) rc = LO_write_long(lo, static_cast<int32_t>(time(nullptr)));
  if (rc == 0) rc = LO_write_string(lo, "sys");
  if (rc == 0) rc = LO_write_string(lo, "node");
  if (rc == 0) rc = LO_write_nstring(lo, "", 0);
  EXPECT_EQ(rc, 0);
  int32_t status = 0;
  EXPECT_NE(LO_read_long(lo, &status), 0) << "the session answered " << status;
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(result), 6);
  EXPECT_NE(direct_log().find("Cannot create shared channel IO.\n"), std::string::npos) << direct_log();
  EXPECT_EQ(inst.process_rows(), 0) << "the ended session's process record is gone";
  LO_close(lo);
  CH_destroy(taken);
  CH_CMEM_system_release(sys);
}

}  // namespace

namespace {

// A session whose client goes away while it serves a request (its answer finds the channel closed) ends in the
// middle of that request, on its own thread: what the request's frames still do as they unwind runs against a
// session that is still whole, its open transaction is rolled back and its database connection closed, and the
// process's other direct session serves on as before.
TEST_F(DirectConnect, ASessionWhoseClientLeavesMidRequestEndsAloneAndRollsBack) {
  ASSERT_NO_FATAL_FAILURE(make_tables());
  TZ_CONNECTION *other = nullptr, *leaving = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  ASSERT_EQ(direct(&other, &xerr), 0) << xerr.err_msg1 << "\n" << direct_log();
  const std::vector<std::string> expected = read_rows(other, "base", base_where(3));
  ASSERT_EQ(expected.size(), size_t(kBaseRows / kThreads));
  // The other session's backends, which stay (a session opens its second one only when it needs it).
  const int others = inst.backends();
  ASSERT_EQ(direct(&leaving, &xerr), 0) << xerr.err_msg1 << "\n" << direct_log();

  // The leaving session holds a transaction with a row in it; its client's channel is kept to close it later.
  TZ_CHANNEL* channel = nullptr;
  ASSERT_EQ(pelmar::testing::raw_request(leaving, 20, [&](TZ_CHANNEL* ch) { channel = ch; }), 0);
  ASSERT_EQ(load_rows(leaving, load_table(1), "gone"), 0) << direct_log();

  // Its next request waits on a lock the test holds; the client leaves; the lock goes; the answer finds no client.
  pelmar::testing::AdminSession holder(inst.db.name());
  holder.query("BEGIN");
  holder.query("LOCK TABLE " + schema + "." + load_table(3) + " IN ACCESS EXCLUSIVE MODE");
  std::vector<std::string> answer;
  std::thread reader([&] { answer = read_rows(leaving, load_table(3), ""); });
  EXPECT_TRUE(eventually([&] {
    return inst.count("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + inst.db.name() +
                      "' AND wait_event_type = 'Lock'") == 1;
  }));
  CH_shutdown(channel);
  holder.query("COMMIT");
  reader.join();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].rfind("error: -10 ", 0), 0u) << answer[0];
  TZ_connection_free(leaving);  // joins the ended session's thread

  // Every backend of the leaving session is gone: the other session's stay, beside the lock holder's.
  EXPECT_TRUE(eventually([&] { return inst.backends() == others + 1; })) << inst.backend_list() << direct_log();
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + "." + load_table(1)), 0) << "the open transaction stayed";
  EXPECT_EQ(read_rows(other, "base", base_where(3)), expected);
  EXPECT_EQ(load_rows(other, load_table(2), "kept"), 0) << direct_log();
  TZ_connection_free(other);
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + "." + load_table(2)), kLoadRows);
  EXPECT_EQ(inst.process_rows(), 0);
}

}  // namespace
