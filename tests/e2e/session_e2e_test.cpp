// session_e2e_test.cpp: sessions started by the real listener (or driven directly over their local
// channels) against an instance of their own: greeting, core requests, process records, the ways a
// session ends, and the token that guards the socket link modes. The listener's tests run with and without
// its spare session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "features/logfile_interface.h"
#include "instance/instance_install.h"
#include "schema/id_generators.h"
#include "schema/server_config.h"
#include "schema/shared_state.h"
#include "schema/sql_templates.h"
#include "schema/system_tables.h"
#include "listener_log.h"
#include "test_connection.h"
#include "test_listener.h"
#include "test_process.h"
#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_client_locks.h"
#include "tze/tze_link.h"
#include "tze/tze_errors.h"
#include "tze/tze_local.h"

using namespace pelmar::testing;


namespace {

// A session started on the listener's spare serves its client exactly as one started on connect.
class ListenerE2E : public ListenerBase, public ::testing::WithParamInterface<bool> {
 protected:
  bool spares() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Spare, ListenerE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithSpare" : "WithoutSpare";
                         });

class ListenerSpareE2E : public ListenerBase {
 protected:
  bool spares() const override { return true; }
};

class ListenerDatabaseE2E : public ListenerBase {
 protected:
  bool spares() const override { return false; }
};

// The database drops the listener's connection, as a restart does: the record of a session that ends meanwhile
// is removed once the listener has reconnected, and the new connection serves the next ones.
TEST_F(ListenerDatabaseE2E, AfterTheDatabaseDropsItsConnectionTheListenerReconnectsAndPurgesWhatItMissed) {
  TZ_CONNECTION* first = nullptr;
  TZ_CONNECTION* second = nullptr;
  ASSERT_EQ(connect(&first), 0);
  ASSERT_EQ(connect(&second), 0);
  ASSERT_EQ(inst.process_rows(), 2);
  const std::string listener = "from pg_stat_activity where pid in (" + inst.listener_backends + ")";
  ASSERT_GT(inst.count("select count(*) " + listener), 0);
  inst.db.exec("select pg_terminate_backend(pid) " + listener);
  ASSERT_TRUE(eventually([&] { return inst.count("select count(*) " + listener) == 0; }));
  // A killed session cannot remove its own record: the listener does.
  ASSERT_EQ(kill(TZ_connection_get_session_pid(first), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 1; })) << listener_log();
  EXPECT_NE(listener_log().find("reconnected to the instance database"), std::string::npos) << listener_log();
  ASSERT_EQ(kill(TZ_connection_get_session_pid(second), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; })) << listener_log();
  TZ_connection_free(first);
  TZ_connection_free(second);

  // Dropped again just before the stop: the stop's purge of dead sessions' records still runs.
  inst.db.exec("insert into tze.process_information (tze_id, spid, server_id, start_time, rcount, wcount, opcount, "
               "numlocks, fb_partial, fb_count, fb_fcount, fb_kbytes, owner, direct_connect, sysname, nodename, "
               "xdr_needed) values (2147480002, 2147480002, 4243, localtimestamp(0), 0, 0, 0, 0, 0, 0, 0, 0, "
               "'ghost', 'N', 'sys', 'node', 'N')");
  inst.note_listener_backends();
  inst.db.exec("select pg_terminate_backend(pid) from pg_stat_activity where pid in (" + inst.listener_backends + ")");
  ASSERT_TRUE(eventually([&] { return inst.count("select count(*) from pg_stat_activity where pid in (" +
                                                 inst.listener_backends + ")") == 0; }));
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_status(pid_), 0) << listener_log();
  pid_ = -1;
  EXPECT_EQ(inst.process_rows(), 0) << listener_log();
}

// The listener's start marks the layer catalogue modified when layers exist, so sessions drop layer records they
// read before it; an instance without layers keeps its stamp.
TEST_F(ListenerDatabaseE2E, AListenerStartStampsTheLayerCatalogueWhenLayersExist) {
  auto stamp = [&] { return one("SELECT time_last_modified FROM tze.tables_modified WHERE table_name = 'layers'"); };
  const std::string without_layers = stamp();
  ASSERT_TRUE(restart_listener({})) << listener_log();
  EXPECT_EQ(stamp(), without_layers);
  EXPECT_EQ(listener_log().find("cannot stamp the layer catalogue"), std::string::npos) << listener_log();

  inst.db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
               "srtext, auth_name, auth_srid, object_flags) VALUES (91, -400, -400, 1e9, 0, 1, 0, 1, 'UNKNOWN', NULL, "
               "NULL, 0)");
  inst.db.exec("INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
               "minx, miny, maxx, maxy, cdate, srid, base_layer_id, minimum_id) VALUES (7, '" + inst.db.name() +
               "', 'gis', 'roads', 'shape', 2, 0, 0, 0, 1, 1, 0, 91, 0, 1)");
  inst.db.exec("DELETE FROM tze.tables_modified WHERE table_name = 'layers'; INSERT INTO tze.tables_modified "
               "(table_name, time_last_modified) VALUES ('layers', localtimestamp(0) - interval '1 hour')");
  const std::string before = stamp();
  ASSERT_TRUE(restart_listener({})) << listener_log();
  EXPECT_GT(stamp(), before);
  EXPECT_EQ(listener_log().find("cannot stamp the layer catalogue"), std::string::npos) << listener_log();
}

// An instance whose system tables or stored routines are missing or older than this release is refused at the
// listener's start, with what to run in the log; once it is set up again the listener starts.
TEST_F(ListenerDatabaseE2E, AListenerRefusesAnInstanceWhoseTablesOrRoutinesAreNotCurrent) {
  kill(pid_, SIGTERM);
  ASSERT_EQ(wait_status(pid_, 15000), 0) << listener_log();
  pid_ = -1;
  struct Case {
    const char* damage;
    const char* logged;
  };
  const Case cases[] = {
      {"DROP FUNCTION tze.delete_layer(integer)",
       "Error checking the existence of stored procedures (-450). Run\ntzesetup* utility to install/upgrade "
       "stored procedures.\n"},
      {"CREATE OR REPLACE FUNCTION tze.release_procedure() RETURNS integer LANGUAGE sql AS 'SELECT 56'",
       "Error checking the existence of stored procedures (-450)."},
      {"DROP TABLE tze.metadata CASCADE",
       "Error checking the existence of system tables. Run\ntzesetup* utility to install/upgrade system tables "
       "(-37).\n"},
  };
  const std::string port_file = inst.home + "/tmp/nodhub_" + inst.name + ".port";
  const std::string log_file = inst.home + "/tmp/nodhub_" + inst.name + ".log";
  for (const Case& c : cases) {
    inst.db.exec(c.damage);
    unlink(port_file.c_str());
    unlink(log_file.c_str());
    EXPECT_EQ(wait_status(start_listener(password_file_), 30000), 1) << c.damage << "\n" << listener_log();
    EXPECT_NE(listener_log().find(c.logged), std::string::npos) << c.damage << "\n" << listener_log();
    EXPECT_NE(access(port_file.c_str(), F_OK), 0) << "no clients are accepted";
    LayerConnection setup(inst.db);
    ASSERT_EQ(db_instance_install(setup.get(), nullptr, nullptr, nullptr), 0) << setup.log();
  }
  unlink(log_file.c_str());
  pid_ = start_listener(password_file_);
  EXPECT_TRUE(eventually([&] { return !read_file(port_file).empty(); })) << listener_log();
  EXPECT_EQ(listener_log().find("Error checking"), std::string::npos) << listener_log();
}

// Issue 63: a second listener of the same instance name on this host, from another home or the same one (a
// service started twice), is refused, naming the first, and leaves everything of the first's as it was: the first
// still serves new clients afterwards.
TEST_F(ListenerDatabaseE2E, ASecondListenerOfTheSameInstanceIsRefusedAndTheFirstServesOn) {
  char other[] = "/tmp/pelmar_e2e_second_XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  const std::string other_home = other;
  ASSERT_EQ(mkdir((other_home + "/tmp").c_str(), 0700), 0);
  const std::string port_file = inst.home + "/tmp/nodhub_" + inst.name + ".port";
  for (const std::string& home : {other_home, inst.home}) {
    SCOPED_TRACE(home);
    const std::string err = other_home + "/second.err";
    const pid_t second =
        spawn({NODHUB_PROGRAM, "--home", home, "--port", "0", "--instance", inst.name, "--session-program",
               SESSIOND_PROGRAM, "--admin-user", pg_settings().user, "--admin-database", inst.db.name(),
               "--admin-password-file", password_file_, "--spare-sessions", "0", "--foreground"},
              err);
    EXPECT_EQ(wait_status(second), 1) << read_file(err);
    const std::string words = read_file(err);
    EXPECT_NE(words.find("instance " + inst.name + " is already served on this host by listener process " +
                         std::to_string(pid_) + " (port " + port_ + ", home " + inst.home + ")"),
              std::string::npos)
        << words;
    EXPECT_EQ(read_file(port_file), port_ + "\n") << "the first listener's port file stays";

    TZ_CONNECTION* conn = nullptr;
    ASSERT_EQ(connect(&conn), 0) << listener_log();
    EXPECT_EQ(TZ_connection_start_transaction(conn), 0) << why(conn);
    EXPECT_EQ(TZ_connection_commit_transaction(conn), 0) << why(conn);
    TZ_connection_free(conn);
  }
  std::system(("rm -rf " + other_home).c_str());
}

// A listener whose session program cannot be run says so and does not start: before, it said "listening" and
// every template and spare then failed ("exit status 1"), its clients answered -15 without words.
TEST_F(ListenerDatabaseE2E, AListenerWhoseSessionProgramCannotBeRunDoesNotStart) {
  char other[] = "/tmp/pelmar_e2e_noprog_XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  const std::string home = other;
  ASSERT_EQ(mkdir((home + "/tmp").c_str(), 0700), 0);
  const std::string err = home + "/listener.err";
  const struct {
    std::string given;  // empty: none named, so <home>/bin/sessiond
    std::string named, reason;
  } cases[] = {
      {"", home + "/bin/sessiond", "No such file or directory"},
      {home + "/tmp", home + "/tmp", "a folder"},
      {"pelmar_no_such_session_program", "pelmar_no_such_session_program", "not found along PATH"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {NODHUB_PROGRAM, "--home", home, "--port", "0", "--instance",
                                     inst.name + "_noprog", "--admin-user", pg_settings().user, "--admin-database",
                                     inst.db.name(), "--admin-password-file", password_file_, "--foreground"};
    if (!c.given.empty()) args.insert(args.end(), {"--session-program", c.given});
    const pid_t listener = spawn(args, err);
    EXPECT_EQ(wait_status(listener), 1) << read_file(err);
    EXPECT_NE(read_file(err).find("the session program " + c.named + " cannot be run (" + c.reason + ")"),
              std::string::npos)
        << read_file(err);
    EXPECT_NE(access((home + "/tmp/nodhub_" + inst.name + "_noprog.port").c_str(), F_OK), 0) << "no clients";
  }
  std::system(("rm -rf " + home).c_str());
}

// A listener killed outright leaves its semaphore and port file behind; the next start of the instance takes them
// over and serves.
TEST_F(ListenerDatabaseE2E, WhatAKilledListenerLeftIsTakenOverByTheNextStart) {
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  wait_status(pid_);
  pid_ = -1;
  char sem_name[256];
  SM_semaphore_name(inst.name.c_str(), sem_name);
  sem_t* left = sem_open(sem_name, 0);
  ASSERT_NE(left, SEM_FAILED) << "the killed listener's semaphore is still there";
  sem_close(left);
  ASSERT_TRUE(restart_listener({})) << listener_log();
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect(&conn), 0) << listener_log();
  EXPECT_EQ(TZ_connection_start_transaction(conn), 0) << why(conn);
  EXPECT_EQ(TZ_connection_commit_transaction(conn), 0) << why(conn);
  TZ_connection_free(conn);
  EXPECT_EQ(listener_log().find("already served"), std::string::npos) << listener_log();
}

TEST_P(ListenerE2E, ANewListenerPurgesTheRecordsOfDeadSessions) {
  std::vector<int> waiting;
  if (spares()) { ASSERT_TRUE(eventually([&] { return (waiting = waiting_spares()).size() == 2; })) << listener_log(); }
  kill(pid_, SIGTERM);
  ASSERT_EQ(wait_status(pid_, 15000), 0) << listener_log();
  pid_ = -1;
  for (int spare : waiting)
    EXPECT_TRUE(eventually([&] { return kill(spare, 0) != 0; })) << "the stop leaves no spare";
  char sem_name[256];
  SM_semaphore_name(inst.name.c_str(), sem_name);
  EXPECT_EQ(sem_open(sem_name, 0), SEM_FAILED) << "the stop removes the instance semaphore";
  std::string port_file = inst.home + "/tmp/nodhub_" + inst.name + ".port";
  EXPECT_NE(access(port_file.c_str(), F_OK), 0);

  // A record and a table lock of a session whose backend no longer exists.
  const int dead = 2147480001;
  inst.db.exec("insert into tze.process_information (tze_id, spid, server_id, start_time, rcount, wcount, opcount, "
               "numlocks, fb_partial, fb_count, fb_fcount, fb_kbytes, owner, direct_connect, sysname, nodename, "
               "xdr_needed) values (" + std::to_string(dead) + ", " + std::to_string(dead) +
               ", 4242, localtimestamp(0), 0, 0, 0, 0, 0, 0, 0, 0, 'ghost', 'N', 'sys', 'node', 'N')");
  ASSERT_EQ(inst.process_rows(), 1);

  pid_ = start_listener(password_file_);
  ASSERT_TRUE(eventually([&] { return !read_file(port_file).empty(); })) << listener_log();
  EXPECT_EQ(inst.process_rows(), 0) << listener_log();
  EXPECT_NE(listener_log().find("shared state of instance " + inst.name + " kept by the listener"), std::string::npos)
      << listener_log();
  sem_t* sem = sem_open(sem_name, 0);
  EXPECT_NE(sem, SEM_FAILED) << "the master created the instance semaphore";
  if (sem != SEM_FAILED) sem_close(sem);
  // Sessions of the new listener still start, and get their own record.
  TZ_CONNECTION* conn = nullptr;
  port_ = read_file(port_file);
  while (!port_.empty() && (port_.back() == '\n' || port_.back() == ' ')) port_.pop_back();
  ASSERT_EQ(connect(&conn), 0);
  EXPECT_EQ(inst.process_rows(), 1);
  TZ_connection_free(conn);
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; }));
}

TEST_P(ListenerE2E, AListenerThatCannotKeepTheSharedStateDoesNotStart) {
  kill(pid_, SIGTERM);
  ASSERT_EQ(wait_status(pid_, 15000), 0) << listener_log();
  pid_ = -1;
  const auto& s = pg_settings();
  struct Case {
    std::string password;
    mode_t mode;
    const char* logged;
  };
  const Case cases[] = {
      {s.password, 0644, "refused the password file"},
      {s.password + "-wrong", 0600, "cannot open the instance database"},
  };
  std::string port_file = inst.home + "/tmp/nodhub_" + inst.name + ".port";
  for (const Case& c : cases) {
    std::string file = inst.home + "/other_password";
    write_password(file, c.password, c.mode);
    unlink(port_file.c_str());
    pid_t pid = start_listener(file);
    EXPECT_EQ(wait_status(pid, 30000), 1) << c.logged;
    std::string log = listener_log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find(s.password), std::string::npos) << "the password is never logged";
    EXPECT_NE(access(port_file.c_str(), F_OK), 0) << "no clients are accepted";
  }
}

TEST_P(ListenerE2E, GreetingAndCoreRequestsInEveryLinkMode) {
  for (int mode : {TZ_IO_MODE_INHERITED, TZ_IO_MODE_UNIX, TZ_IO_MODE_TCP, TZ_IO_MODE_SHARED_MEMORY}) {
    const int spare = spares() ? await_spare() : 0;
    if (spares()) { ASSERT_GT(spare, 0) << listener_log(); }
    TZ_CONNECTION* conn = nullptr;
    ASSERT_EQ(connect(&conn, mode), 0) << mode;
    if (spares()) {
      EXPECT_EQ(TZ_connection_get_session_pid(conn), spare) << "served by the spare\n" << listener_log();
    }
    _TZ_ReleaseInfo rel{};
    TZ_connection_get_release(conn, &rel);
    EXPECT_EQ(rel.release, 92011);
    EXPECT_EQ(rel.major, 9);
    EXPECT_EQ(rel.minor, 2);
    int32_t blob = 0, pool = 0;
    TZ_connection_get_limits(conn, &blob, &pool);
    EXPECT_GT(blob, 0);
    EXPECT_GT(pool, 0);

    TZ_EXTENDED_ERROR err{};
    EXPECT_EQ(TZ_connection_get_ext_error(conn, &err), 0);
    EXPECT_EQ(TZ_connection_start_transaction(conn), 0);
    EXPECT_EQ(TZ_connection_start_transaction(conn), -68);
    EXPECT_EQ(TZ_connection_commit_transaction(conn), 0);
    EXPECT_EQ(TZ_connection_start_transaction(conn), 0);
    EXPECT_EQ(TZ_connection_rollback_transaction(conn), 0);

    const int32_t spec[10] = {10000, 20000, 50, 20, 1000, 2000, 0, 0, 2, 4096};
    EXPECT_EQ(TZ_connection_set_stream_spec(conn, spec), 0);
    TZ_STREAM* a = nullptr;
    TZ_STREAM* b = nullptr;
    ASSERT_EQ(TZ_stream_create(conn, &a), 0);
    ASSERT_EQ(TZ_stream_create(conn, &b), 0);
    EXPECT_EQ(TZ_stream_get_id(a), 1);
    EXPECT_EQ(TZ_stream_get_id(b), 2);
    int32_t min_size = 0, max_size = 0, objects = 0, raster = 0;
    TZ_stream_get_buffer_sizes(b, &min_size, &max_size, &objects, &raster);
    EXPECT_EQ(min_size, 10000);
    EXPECT_EQ(raster, 4096);
    EXPECT_EQ(TZ_stream_close(a, 1), 0);
    EXPECT_EQ(TZ_stream_get_ext_error(a, &err), 0);
    EXPECT_EQ(TZ_stream_free(a), 0);
    EXPECT_EQ(TZ_stream_free(b), 0);
    int32_t got[10];
    EXPECT_EQ(TZ_connection_get_stream_spec(conn, got), 0);
    EXPECT_EQ(got[3], 20);
    EXPECT_EQ(inst.process_rows(), 1);
    TZ_connection_free(conn);  // request 23
    EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; })) << "mode " << mode;
  }
}

TEST_P(ListenerE2E, TwoSessionsHaveAProcessRecordEach) {
  TZ_CONNECTION* one = nullptr;
  TZ_CONNECTION* two = nullptr;
  ASSERT_EQ(connect(&one), 0);
  ASSERT_EQ(connect(&two), 0);
  EXPECT_NE(TZ_connection_get_session_pid(one), TZ_connection_get_session_pid(two));
  EXPECT_EQ(inst.process_rows(), 2);
  EXPECT_EQ(inst.count("select count(distinct server_id) from tze.process_information"), 2);
  EXPECT_EQ(TZ_connection_end(one), 0);
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 1; }));
  EXPECT_EQ(TZ_connection_start_transaction(two), 0);  // the other session is untouched
  TZ_connection_free(two);
  TZ_connection_free(one);
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; }));
}

TEST_P(ListenerE2E, AnOrdinaryUserGetsASessionOfItsOwn) {
  pelmar::testing::TestRole role("clerk", "nosuperuser");
  const std::string q = "\"" + role.name() + "\"";
  inst.db.exec("grant connect on database \"" + inst.db.name() + "\" to " + q + "; create schema " + q +
               " authorization " + q);
  TZ_CONNECTION* conn = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  ASSERT_EQ(TZ_connection_create_mode("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(),
                                      role.name().c_str(), role.password().c_str(), TZ_IO_MODE_INHERITED, &conn,
                                      &xerr),
            0)
      << xerr.err_msg1 << "\n" << listener_log() << inst.session_log();
  EXPECT_EQ(inst.count("select count(*) from tze.process_information where owner = '" + role.name() + "'"), 1);
  EXPECT_EQ(TZ_connection_start_transaction(conn), 0);
  EXPECT_EQ(TZ_connection_commit_transaction(conn), 0);
  TZ_connection_free(conn);
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0 && inst.backends() == 0; }));
  // The role goes before the instance's database: leave nothing of it there.
  inst.db.exec("drop schema " + q + " cascade; revoke connect on database \"" + inst.db.name() + "\" from " + q);
}

// Refusals tell the client why, in words that name what it gave: a login without a password, a lock of any kind on a
// table that is not registered, and an instance this listener does not serve.
TEST_P(ListenerE2E, RefusalsSayWhyNamingWhatTheClientGave) {
  const auto& s = pg_settings();
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect(&conn), 0);
  // A connect's code, with its extended error in *e.
  auto connect_as = [&](const std::string& instance, const char* password, TZ_EXTENDED_ERROR* e) {
    TZ_CONNECTION* c = nullptr;
    const int rc = TZ_connection_create("127.0.0.1", port_.c_str(), instance.c_str(), inst.nls().c_str(),
                                        s.user.c_str(), password, &c, e);
    if (c != nullptr) TZ_connection_free(c);
    return rc;
  };
  // A request's code on the open connection, with the session's kept error in *e.
  auto request = [&](const std::function<int()>& call, TZ_EXTENDED_ERROR* e) {
    const int rc = call();
    TZ_connection_get_ext_error(conn, e);  // answers the kept code, checked below
    return rc;
  };
  const int32_t row = 1;
  int32_t value = 0;
  const std::string other = "not_" + inst.name;
  struct Case {
    const char* what;
    std::function<int(TZ_EXTENDED_ERROR*)> attempt;
    int code;
    std::string words;
  } cases[] = {
      {"a login without a password", [&](TZ_EXTENDED_ERROR* e) { return connect_as(inst.name, "", e); },
       TZE_INVALID_USER, "No password supplied for login \"" + s.user + "\""},
      {"a table lock",
       [&](TZ_EXTENDED_ERROR* e) { return request([&] { return TZ_table_lock(conn, "no_tab_a", 1); }, e); },
       TZE_TABLE_NOREGISTERED, "Table not registered: no_tab_a."},
      {"a layer lock",
       [&](TZ_EXTENDED_ERROR* e) {
         return request([&] { return TZ_layer_lock(conn, "no_tab_b", "shape", TZ_LAYER_LOCK_SHARED); }, e);
       },
       TZE_TABLE_NOREGISTERED, "Table not registered: no_tab_b."},
      {"a row lock",
       [&](TZ_EXTENDED_ERROR* e) {
         return request([&] { return TZ_row_lock_add(conn, "no_tab_c", 1, &row, 0, &value); }, e);
       },
       TZE_TABLE_NOREGISTERED, "Table not registered: no_tab_c."},
      {"an instance served elsewhere", [&](TZ_EXTENDED_ERROR* e) { return connect_as(other, s.password.c_str(), e); },
       TZE_NO_TZE, "This listener serves no instance named \"" + other + "\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TZ_EXTENDED_ERROR e{};
    EXPECT_EQ(c.attempt(&e), c.code) << listener_log();
    EXPECT_EQ(e.tze_error, c.code);
    EXPECT_NE(std::string(e.err_msg1).find(c.words), std::string::npos) << e.err_msg1;
  }
  // The listener still serves, and the session goes on after its refusals.
  EXPECT_EQ(TZ_connection_start_transaction(conn), 0);
  EXPECT_EQ(TZ_connection_commit_transaction(conn), 0);
  TZ_connection_free(conn);
}

// Whatever a session was given or set, the next one (on a spare forked from the same template, or a new process)
// starts without it; a refused start-up in between is answered as ever and leaves nothing behind.
TEST_P(ListenerE2E, SessionsInARowOfOtherUsersEachSeeOnlyTheirOwn) {
  pelmar::testing::TestRole role("clerk", "nosuperuser");
  const std::string q = "\"" + role.name() + "\"";
  inst.db.exec("grant connect on database \"" + inst.db.name() + "\" to " + q + "; create schema " + q +
               " authorization " + q);
  const auto& s = pg_settings();
  auto start = [&](const std::string& user, const std::string& password, TZ_CONNECTION** conn) {
    TZ_EXTENDED_ERROR xerr{};
    return TZ_connection_create_mode("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(), user.c_str(),
                                     password.c_str(), TZ_IO_MODE_INHERITED, conn, &xerr);
  };
  auto owners = [&] { return inst.db.query("select owner from tze.process_information"); };

  TZ_CONNECTION* clerk = nullptr;
  ASSERT_EQ(start(role.name(), role.password(), &clerk), 0) << listener_log() << inst.session_log();
  int32_t fresh[10] = {}, mine[10] = {};
  ASSERT_EQ(TZ_connection_get_stream_spec(clerk, fresh), 0);
  std::copy(fresh, fresh + 10, mine);
  mine[0] = mine[1] = mine[2] = 1;
  ASSERT_EQ(TZ_connection_set_stream_spec(clerk, mine), 0);
  EXPECT_EQ(owners(), std::vector<std::string>{role.name()});
  const int clerk_pid = TZ_connection_get_session_pid(clerk);
  EXPECT_EQ(TZ_connection_end(clerk), 0);
  TZ_connection_free(clerk);
  ASSERT_TRUE(eventually([&] { return inst.process_rows() == 0 && inst.backends() == 0; }));

  TZ_CONNECTION* refused = nullptr;
  EXPECT_EQ(start(s.user, s.password + "x", &refused), TZE_INVALID_USER) << listener_log() << inst.session_log();
  EXPECT_EQ(refused, nullptr);
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0 && inst.backends() == 0; }));
  // The listener names the cause of that end.
  EXPECT_TRUE(eventually([&] {
    return listener_log().find("exit status 12 (the database refused the login)") != std::string::npos;
  })) << listener_log();

  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(start(s.user, s.password, &conn), 0) << listener_log() << inst.session_log();
  EXPECT_NE(TZ_connection_get_session_pid(conn), clerk_pid);
  EXPECT_EQ(pelmar::testing::process_parent(TZ_connection_get_session_pid(conn)), pid_) << "the listener reaps it";
  int32_t seen[10] = {};
  ASSERT_EQ(TZ_connection_get_stream_spec(conn, seen), 0);
  EXPECT_TRUE(std::equal(seen, seen + 10, fresh)) << "the stream specification the other session set";
  EXPECT_EQ(owners(), std::vector<std::string>{s.user});
  EXPECT_EQ(inst.backends(), 1) << "the session's own connection, no other (its second opens on first need)";
  TZ_connection_free(conn);
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0 && inst.backends() == 0; }));
  inst.db.exec("drop schema " + q + " cascade; revoke connect on database \"" + inst.db.name() + "\" from " + q);
}

TEST_P(ListenerE2E, ASessionToldToStopEndsAtOnceAndLeavesNoBackend) {
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect(&conn), 0);
  ASSERT_EQ(TZ_connection_start_transaction(conn), 0);
  int pid = TZ_connection_get_session_pid(conn);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return listener_log().find("session " + std::to_string(pid) + " (user") !=
                                      std::string::npos; }))
      << listener_log();
  EXPECT_NE(listener_log().find("exit status 0"), std::string::npos) << listener_log();
  EXPECT_TRUE(eventually([&] { return inst.backends() == 0; })) << "backends " << inst.backends();
  EXPECT_NE(TZ_connection_start_transaction(conn), 0);  // the link is gone
  TZ_connection_free(conn);
}

TEST_P(ListenerE2E, ClientThatDisappearsLeavesNoBackendRecordOrLock) {
  pid_t child = fork();
  if (child == 0) {
    TZ_CONNECTION* conn = nullptr;
    const auto& s = pg_settings();
    int rc = TZ_connection_create("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(), s.user.c_str(),
                                  s.password.c_str(), &conn, nullptr);
    if (rc == 0) rc = TZ_connection_start_transaction(conn);
    _exit(rc == 0 ? 0 : 1);  // gone without request 23, in the middle of a transaction
  }
  ASSERT_EQ(wait_status(child), 0) << listener_log() << inst.session_log();
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0 && inst.backends() == 0; }))
      << "rows " << inst.process_rows() << ", backends " << inst.backends();
  // The listener's own connection may hold a lock for a moment while it purges the ended session's record.
  EXPECT_EQ(inst.count("select count(*) from pg_locks l join pg_stat_activity a on a.pid = l.pid where a.datname = '" +
                       inst.db.name() + "' and a.pid <> pg_backend_pid() and a.pid not in (" +
                       inst.listener_backends + ")"),
            0);
}

TEST_P(ListenerE2E, AnUnknownCodeEndsTheSession) {
  for (int code : {289, 279}) {
    TZ_CONNECTION* conn = nullptr;
    ASSERT_EQ(connect(&conn), 0);
    EXPECT_EQ(TZ_request(conn, code, nullptr, nullptr, nullptr), -10) << code;
    TZ_connection_free(conn);
    EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; }));
  }
  std::string log = inst.session_log();
  EXPECT_NE(log.find("Unrecognized command code 289!  Probable client-server mismatch."), std::string::npos) << log;
  EXPECT_NE(log.find("Unrecognized command code 279!  Probable client-server mismatch."), std::string::npos) << log;
  EXPECT_TRUE(eventually([&] { return listener_log().find("exit status 9") != std::string::npos; }))
      << listener_log();
}

TEST_P(ListenerE2E, ALostDatabaseIsAnsweredMinus409AndTheSessionEndsWithoutARecord) {
  // Whatever the next request is, commit included, it is never answered as if the work went through; a reply that
  // carries more than its code after a failure (a counted list's count, a row lock's value) keeps its form, so the
  // client reads -409 rather than a link cut short.
  struct Case {
    const char* what;
    std::function<int(TZ_CONNECTION*)> call;
  };
  auto bare = [](int code) { return [code](TZ_CONNECTION* c) { return TZ_request(c, code, nullptr, nullptr, nullptr); }; };
  const int32_t ids[] = {1, 2};
  const Case cases[] = {
      {"commit", bare(21)},
      {"start transaction", bare(20)},
      {"rollback", bare(22)},
      {"connection error", bare(0)},
      {"instance layer locks",
       [](TZ_CONNECTION* c) {
         int32_t n = -1;
         _TZ_InstanceLayerLock* list = nullptr;
         int rc = TZ_connection_get_instance_layerlocks(c, &n, &list);
         return n == 0 && list == nullptr ? rc : 1000;
       }},
      {"instance users",
       [](TZ_CONNECTION* c) {
         int32_t n = -1;
         _TZ_InstanceUser* list = nullptr;
         int rc = TZ_connection_get_instance_users(c, &n, &list);
         return n == 0 && list == nullptr ? rc : 1000;
       }},
      {"row lock", [&](TZ_CONNECTION* c) { int32_t v = 0; return TZ_row_lock_add(c, "roads", 2, ids, 0, &v); }},
      {"row unlock", [&](TZ_CONNECTION* c) { int32_t v = 0; return TZ_row_lock_remove(c, "roads", 2, ids, 0, &v); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TZ_CONNECTION* conn = nullptr;
    ASSERT_EQ(connect(&conn), 0);
    ASSERT_EQ(TZ_connection_start_transaction(conn), 0);
    int pid = TZ_connection_get_session_pid(conn);
    ASSERT_EQ(inst.process_rows(), 1);
    const std::string sessions = "from pg_stat_activity where datname = '" + inst.db.name() +
                                 "' and application_name = 'sessiond'";
    // The session's one backend: it took no lock, so its second connection never opened.
    ASSERT_EQ(inst.count("select count(*) " + sessions), 1);
    inst.db.exec("select pg_terminate_backend(pid) " + sessions);
    ASSERT_TRUE(eventually([&] { return inst.count("select count(*) " + sessions) == 0; }));

    EXPECT_EQ(k.call(conn), TZE_DBMS_CONNECTION_LOST) << inst.session_log() << listener_log();
    TZ_connection_free(conn);
    std::string ended = "session " + std::to_string(pid) + " (user";
    EXPECT_TRUE(eventually([&] { return listener_log().find(ended) != std::string::npos; })) << listener_log();
    EXPECT_NE(listener_log().find(ended + " " + pg_settings().user +
                                  ") ended: exit status 11 (the database connection was lost)"),
              std::string::npos)
        << listener_log();
    EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; })) << listener_log();
  }
  EXPECT_NE(inst.session_log().find("The connection to the database is lost (-409): the session ends."),
            std::string::npos)
      << inst.session_log();
}

// Issue 63: a fetch that meets a lost database is answered -409 in the fetch's own form, whether the loss is found
// as the client asks for its next buffer or while the session reads the next buffer ahead (its backend ended
// during a row that takes its time); the rows before it are the query's own, in order, and the session then ends
// as after any other request.
TEST_F(ListenerDatabaseE2E, AFetchThatMeetsALostDatabaseIsAnsweredMinus409) {
  struct Case {
    const char* what;
    const char* sql;
    bool during_a_row;  // ended while the backend waits inside row 200000, else between two fetches
  };
  const Case cases[] = {
      {"ended between fetches", "select g from generate_series(1, 1000000) g", false},
      {"ended during the read ahead",
       "select g from generate_series(1, 1000000) g where g <> 200000 or (select true from pg_sleep(600))", true},
  };
  const std::string sessions =
      "from pg_stat_activity where datname = '" + inst.db.name() + "' and application_name = 'sessiond'";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TZ_CONNECTION* conn = nullptr;
    ASSERT_EQ(connect(&conn), 0);
    const int pid = TZ_connection_get_session_pid(conn);
    TZ_STREAM* stream = nullptr;
    ASSERT_EQ(TZ_stream_create(conn, &stream), 0);
    ASSERT_EQ(TZ_stream_prepare_sql(stream, c.sql), 0) << why(conn);
    ASSERT_EQ(TZ_stream_execute(stream), 0) << why(conn);
    int32_t fetched = 0, value = 0;
    int rc = 0;
    auto fetch = [&] {
      rc = TZ_stream_fetch(stream);
      if (rc != 0) return false;
      EXPECT_EQ(TZ_stream_get_integer(stream, 1, &value), 0);
      if (value != fetched + 1) ADD_FAILURE() << "row " << value << " after " << fetched;
      fetched = value;
      return true;
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch()) << rc << why(conn);
    std::thread ender;
    if (c.during_a_row) {
      ender = std::thread([&] {
        EXPECT_TRUE(eventually([&] { return inst.count("select count(*) " + sessions + " and wait_event = 'PgSleep'") == 1; }));
        inst.db.exec("select pg_terminate_backend(pid) " + sessions);
      });
    } else {
      inst.db.exec("select pg_terminate_backend(pid) " + sessions);
      ASSERT_TRUE(eventually([&] { return inst.count("select count(*) " + sessions) == 0; }));
    }
    while (fetch()) {
    }
    if (ender.joinable()) ender.join();
    EXPECT_EQ(rc, TZE_DBMS_CONNECTION_LOST) << "after row " << fetched << "\n" << inst.session_log() << listener_log();
    EXPECT_LT(fetched, c.during_a_row ? 200000 : 1000000);
    TZ_stream_free(stream);
    TZ_connection_free(conn);
    const std::string ended = "session " + std::to_string(pid) + " (user " + pg_settings().user + ") ended: ";
    EXPECT_TRUE(eventually([&] { return listener_log().find(ended) != std::string::npos; })) << listener_log();
    EXPECT_NE(listener_log().find(ended + "exit status 11 (the database connection was lost)"), std::string::npos)
        << listener_log();
    EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; })) << listener_log();
  }
}

TEST_P(ListenerE2E, AnEmptyPasswordNeverLogsInWithTheListenersCredentials) {
  const auto& s = pg_settings();
  // The listener's own libpq settings: the password in the environment and in the password files libpq
  // would look for (PGPASSFILE, and ~/.pgpass under a home folder of the test's own).
  std::string home = inst.home + "/listener-home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  write_password(home + "/.pgpass", "*:*:*:*:" + s.password, 0600);
  setenv("PGPASSWORD", s.password.c_str(), 1);
  setenv("PGUSER", s.user.c_str(), 1);
  setenv("PGPASSFILE", (home + "/.pgpass").c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  struct Case {
    const char* what;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"refused before connecting", {}},
      // Connecting without a password is allowed, and the server asks for one the session does not have.
      {"operating-system authentication on", {"--os-authentication", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(restart_listener(c.options)) << listener_log();
    TZ_CONNECTION* conn = nullptr;
    TZ_EXTENDED_ERROR xerr{};
    EXPECT_EQ(TZ_connection_create_mode("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(),
                                        s.user.c_str(), "", TZ_IO_MODE_INHERITED, &conn, &xerr),
              TZE_INVALID_USER)
        << listener_log() << inst.session_log();
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(inst.process_rows(), 0);

    // A session that does log in runs with the listener's settings and nothing of libpq's.
    ASSERT_EQ(connect(&conn), 0);
    std::vector<std::string> env = pelmar::testing::process_texts(TZ_connection_get_session_pid(conn), "environ");
    EXPECT_NE(std::find(env.begin(), env.end(), "TZEHOME=" + inst.home), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "TZE_DATABASE=" + inst.db.name()), env.end());
    for (const std::string& e : env) {
      EXPECT_NE(e.rfind("PG", 0), 0u) << e;
      EXPECT_NE(e.rfind("HOME=", 0), 0u) << e;
    }
    TZ_connection_free(conn);
  }
  for (const char* name : {"PGPASSFILE", "HOME"}) unsetenv(name);
}

TEST_F(ListenerSpareE2E, AKilledSpareIsReplacedAndTheNextClientGetsAWaitingOne) {
  std::vector<int> waiting;
  ASSERT_TRUE(eventually([&] { return (waiting = waiting_spares()).size() == 2; })) << listener_log();
  const int killed = waiting.front();
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    waiting = waiting_spares();
    return waiting.size() == 2 && std::find(waiting.begin(), waiting.end(), killed) == waiting.end();
  })) << listener_log();
  EXPECT_NE(listener_log().find("spare session " + std::to_string(killed) + " ended: killed by signal 9"),
            std::string::npos)
      << listener_log();
  EXPECT_EQ(inst.process_rows(), 0) << "a spare holds no process record";
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect(&conn), 0);
  EXPECT_EQ(TZ_connection_get_session_pid(conn), waiting.front());
  EXPECT_EQ(inst.process_rows(), 1);
  EXPECT_EQ(TZ_connection_start_transaction(conn), 0);
  EXPECT_EQ(TZ_connection_commit_transaction(conn), 0);
  TZ_connection_free(conn);
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; }));
}

// Any process that can open the instance semaphore can hold it: a session's start-up waits for it a bounded
// time, says so in the session log and serves; once it is free again sessions pass without a word.
TEST_F(ListenerSpareE2E, ASessionStartsWhenTheInstanceSemaphoreIsHeldTooLong) {
  char sem_name[256];
  SM_semaphore_name(inst.name.c_str(), sem_name);
  sem_t* sem = sem_open(sem_name, 0);
  ASSERT_NE(sem, SEM_FAILED);
  ASSERT_EQ(sem_wait(sem), 0);
  const std::string held = "The instance semaphore was not free within 10 seconds; the session goes on without it.";
  TZ_CONNECTION* conn = nullptr;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(&conn), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9)) << "it did wait";
  EXPECT_EQ(sem_post(sem), 0);
  sem_close(sem);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(TZ_connection_start_transaction(conn), 0);
  EXPECT_EQ(TZ_connection_commit_transaction(conn), 0);
  TZ_connection_free(conn);
  EXPECT_EQ(count_of(inst.session_log(), held), 1u) << inst.session_log();

  conn = nullptr;
  ASSERT_EQ(connect(&conn), 0);
  EXPECT_EQ(TZ_connection_start_transaction(conn), 0);
  TZ_connection_free(conn);
  EXPECT_EQ(count_of(inst.session_log(), held), 1u) << inst.session_log();
}

// A session started by the test itself: FIFOs, the nine arguments and the twelve parameters.
// In thread mode (the direct-connect marker as argument 6) the password travels unscrambled.
constexpr const char* kThreadMarker = "This_is_a_threaded_nodax";

class DirectSession {
 public:
  DirectSession(Instance& inst, int mode, bool threaded = false) : inst_(inst) {
    c2s_ = inst.home + "/c2s";
    s2c_ = inst.home + "/s2c";
    EXPECT_EQ(LO_mkfifo_private(c2s_.c_str()), 0);
    EXPECT_EQ(LO_mkfifo_private(s2c_.c_str()), 0);
    char sem_name[256];
    SM_semaphore_name(inst.name.c_str(), sem_name);
    sem_name_ = sem_name;
    sem_t* sem = sem_open(sem_name, O_CREAT, 0600, 1);
    EXPECT_NE(sem, SEM_FAILED);
    if (sem != SEM_FAILED) sem_close(sem);
    EXPECT_EQ(TZ_link_token_generate(token), 0);
    const auto& s = pg_settings();
    pid = spawn({SESSIOND_PROGRAM, inst.name, "e2e", inst.nls(), s.user, "null=shm", threaded ? kThreadMarker : "direct",
                 c2s_, s2c_},
                inst.home + "/stderr");
    lo_ = LO_open_server(s2c_.c_str(), c2s_.c_str());
    EXPECT_NE(lo_, nullptr);
    LO_set_timeout(lo_, pelmar::testing::scaled_ms(30000));
    char packed[512];
    TZS_string_pack(s.password.c_str(), packed, sizeof packed);
    int rc = LO_write_string(lo_, threaded ? s.password.c_str() : packed);
    if (rc == 0) rc = LO_write_long(lo_, mode);
    if (rc == 0) rc = LO_write_long(lo_, 0);
    if (rc == 0) rc = LO_write_string(lo_, inst.home.c_str());
    if (rc == 0) rc = LO_write_long(lo_, 0);
    if (rc == 0) rc = LO_write_long(lo_, -1);
    if (rc == 0) rc = LO_write_nstring(lo_, "", 0);
    if (rc == 0) rc = LO_write_long(lo_, 0);
    if (rc == 0) rc = LO_write_long(lo_, static_cast<int32_t>(time(nullptr)));
    if (rc == 0) rc = LO_write_string(lo_, "sys");
    if (rc == 0) rc = LO_write_string(lo_, "node");
    if (rc == 0) rc = LO_write_nstring(lo_, token, TZ_LINK_TOKEN_HEX);
    EXPECT_EQ(rc, 0);
  }
  ~DirectSession() {
    LO_close(lo_);
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    sem_unlink(sem_name_.c_str());
  }
  // The outcome: status, port, second value, pid, user.
  int ReadOutcome() {
    int32_t status = -1, second = -1, reported = -1;
    if (LO_read_long(lo_, &status) != 0) return -1000;
    if (status != 0) return status;
    char user[256];
    EXPECT_EQ(LO_read_long(lo_, &port), 0);
    EXPECT_EQ(LO_read_long(lo_, &second), 0);
    EXPECT_EQ(LO_read_long(lo_, &reported), 0);
    EXPECT_EQ(reported, pid);
    EXPECT_EQ(LO_read_string(lo_, user, sizeof user), 0);
    return 0;
  }
  std::string Stderr() { return read_file(inst_.home + "/stderr"); }
  // After a failure code: the extended error's code and both texts.
  void ReadError(int32_t* code, std::string* text1, std::string* text2) {
    char text[8192];
    EXPECT_EQ(LO_read_long(lo_, code), 0);
    EXPECT_EQ(LO_read_string(lo_, text, sizeof text), 0);
    *text1 = text;
    EXPECT_EQ(LO_read_string(lo_, text, sizeof text), 0);
    *text2 = text;
  }

  pid_t pid = -1;
  int32_t port = -1;
  char token[TZ_LINK_TOKEN_HEX + 1] = {0};

 private:
  Instance& inst_;
  std::string c2s_, s2c_, sem_name_;
  TZ_LOCAL* lo_ = nullptr;
};

int connect_unix(int pid) {
  char path[TZ_LINK_PATH_MAX];
  TZ_link_unix_path(pid, path, sizeof path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_tcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed fd without sending anything.
bool dropped(int fd) {
  const int ms = pelmar::testing::scaled_ms(5000);
  const timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  return recv(fd, &b, 1, 0) == 0;
}

TEST(DirectE2E, WrongArgumentCountExits1) {
  Instance inst;
  for (int extra : {-1, 1}) {
    std::vector<std::string> args = {SESSIOND_PROGRAM, "a", "b", "c", "d", "e", "f", "g", "h"};
    if (extra < 0) args.pop_back(); else args.push_back("i");
    pid_t pid = spawn(args, inst.home + "/stderr");
    EXPECT_EQ(wait_status(pid), 1);
    std::string err = read_file(inst.home + "/stderr");
    EXPECT_NE(err.find("Invalid Number of Arguments: " + std::to_string(args.size())), std::string::npos) << err;
    EXPECT_NE(err.find("MOLV Pelmar Server - Release 9.2"), std::string::npos) << err;
  }
}

TEST(DirectE2E, NoClientWithinTheWaitExits6) {
  Instance inst;
  DirectSession s(inst, TZ_IO_MODE_UNIX);
  ASSERT_EQ(s.ReadOutcome(), 0) << s.Stderr() << inst.session_log();
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(wait_status(s.pid, 30000), 6);
  char path[TZ_LINK_PATH_MAX];
  TZ_link_unix_path(s.pid, path, sizeof path);
  EXPECT_NE(access(path, F_OK), 0) << "the socket file is removed";
  EXPECT_EQ(inst.process_rows(), 0);
}

TEST(DirectE2E, WrongTokenIsRefusedAndTheRightClientGetsIn) {
  for (int mode : {TZ_IO_MODE_UNIX, TZ_IO_MODE_TCP}) {
    Instance inst;
    DirectSession s(inst, mode);
    ASSERT_EQ(s.ReadOutcome(), 0) << s.Stderr() << inst.session_log();
    auto open_link = [&] { return mode == TZ_IO_MODE_UNIX ? connect_unix(s.pid) : connect_tcp(s.port); };
    char wrong[TZ_LINK_TOKEN_HEX + 1];
    ASSERT_EQ(TZ_link_token_generate(wrong), 0);
    int intruder = open_link();
    ASSERT_GE(intruder, 0) << mode;
    ASSERT_EQ(TZ_link_send_hello(intruder, wrong), 0);
    EXPECT_TRUE(dropped(intruder)) << mode;
    close(intruder);

    int fd = open_link();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(TZ_link_send_hello(fd, s.token), 0);
    TZ_CHANNEL* ch = CH_create(0, 0, &fd, nullptr);
    _TZ_ReleaseInfo rel{};
    ASSERT_EQ(CH_read_release_83(ch, &rel), 0) << mode;
    EXPECT_EQ(rel.release, 92011);
    int32_t limit = 0;
    EXPECT_EQ(CH_read_long(ch, &limit), 0);
    EXPECT_EQ(CH_read_long(ch, &limit), 0);
    EXPECT_EQ(inst.process_rows(), 1);
    CH_write_long(ch, 23);
    CH_flush(ch);
    EXPECT_EQ(wait_status(s.pid), 0);
    CH_destroy(ch);
    close(fd);
    EXPECT_EQ(inst.process_rows(), 0);
  }
}

TEST(DirectE2E, DirectConnectAcceptsOnlyAnInstanceReleaseItCanServe) {
  struct Case {
    const char* change;     // applied to the installed row (release 92011, lowest server release 92005)
    int32_t code;           // 0: accepted; else the extended error's code after -450
    const char* text1;      // a part of the first text
    const char* text2;      // the second text
    const char* logged;
  };
  const Case cases[] = {
      {"", 0, nullptr, nullptr, nullptr},
      {"UPDATE tze.version SET release = 92004, bugfix = 3", -465, "Newer DC driver attempting to connect to older",
       "Pelmar Direct Connect driver release -  92011;  Pelmar database instance release - 92004; Pelmar low release "
       "for instance - 92005",
       "TZE Server Release 9.2.3 is not compatible with the current Release 9.2.0.\n"},
      {"UPDATE tze.version SET tzesvr_rel_low = 92012", -466, "Older DC driver attempting to connect to later",
       "Pelmar Direct Connect driver release -  92011;  Pelmar database instance release - 92011; Pelmar low release "
       "for instance - 92012",
       "TZE Server Release 9.2.0 is not compatible with the current Release 9.2.0.\n"},
      {"ALTER TABLE tze.version DROP COLUMN tzesvr_rel_low", -466, "Older DC driver attempting to connect to later",
       "Pelmar Direct Connect driver release -  92011;  Pelmar database instance release - 92011; Pelmar low release "
       "for instance - 9999999",
       "Run tzesetup* utility to install/upgrade VERSION table.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Instance inst;
    if (c.change[0] != 0) inst.db.exec(c.change);
    DirectSession s(inst, TZ_IO_MODE_UNIX, true);
    std::string log_path = inst.home + "/tzedc_" + inst.db.name() + ".log";
    if (c.code == 0) {
      EXPECT_EQ(s.ReadOutcome(), 0) << s.Stderr() << read_file(log_path);
      continue;
    }
    ASSERT_EQ(s.ReadOutcome(), TZE_SYSTEM_TABLES_NOT_CURRENT) << s.Stderr() << read_file(log_path);
    int32_t code = 0;
    std::string text1, text2;
    s.ReadError(&code, &text1, &text2);
    EXPECT_EQ(code, c.code);
    EXPECT_NE(text1.find(c.text1), std::string::npos) << text1;
    EXPECT_EQ(text2, c.text2);
    EXPECT_EQ(wait_status(s.pid), 2);
    EXPECT_NE(read_file(log_path).find(c.logged), std::string::npos) << read_file(log_path);
  }
}

}  // namespace
