// warm_session_e2e_test.cpp: warm sessions through the real listener and PostgreSQL, kept by default and proved by a
// listener whose administrator is no superuser. A session whose client ends cleanly serves the next client of the
// same login with its connections, and that client finds nothing of the last one's (settings, prepared statements,
// temporary tables, locks, transaction, a half-read stream, the rights the registration cache read); a client whose
// login no longer proves (password changed, login dropped, login right taken) is refused at once, as a fresh
// session's connect refuses it, and never gets the kept session; a superuser's session is never kept; the pool's
// size and idle limit, set in the instance's server configuration, hold; a session that cannot be kept ends. What
// the server judges or applies only as a connection starts (pg_hba.conf, connection limits, a login's or database's
// settings) and a backend ended while its session waited reach the next client as they reach a new session's, and
// a refused connect tells the client why in the server's words.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_catalog.h"
#include "test_deadline.h"
#include "test_listener.h"
#include "tze/tze_client.h"
#include "tze/tze_client_locks.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class WarmSessions : public ListenerBase {
 protected:
  bool spares() const override { return true; }
  bool warm_sessions() const override { return true; }

  // The listener's administrator is tze, no superuser; the pool is the instance's default.
  void SetUp() override {
    ListenerBase::SetUp();
    tze_may_log_in();
    inst.db.exec("GRANT CREATE ON DATABASE \"" + inst.db.name() + "\" TO \"" + login_.name() + "\"");
    ASSERT_TRUE(restart_listener({"--admin-user", "tze"})) << listener_log();
    ASSERT_NE(listener_log().find("up to 8 warm sessions kept, each for 60 s unused"), std::string::npos)
        << listener_log();
  }
  void TearDown() override {
    ListenerBase::TearDown();
    inst.db.exec("DROP OWNED BY \"" + login_.name() + "\"");
  }

  // Ends the client cleanly (its `open` streams still open in the session as it ends, freed on the client's side
  // only) and waits until its session waits warm; its pid, or 0.
  int end_warm(TZ_CONNECTION* c, const std::vector<TZ_STREAM*>& open = {}) {
    const int pid = TZ_connection_get_session_pid(c);
    EXPECT_EQ(TZ_connection_end(c), 0);
    for (TZ_STREAM* s : open) EXPECT_EQ(TZ_stream_free(s), TZE_OUT_OF_CONTEXT);  // nothing more is sent
    TZ_connection_free(c);
    const std::string waits = "session " + std::to_string(pid) + " waits warm";
    if (!eventually([&] { return listener_log().find(waits) != std::string::npos; })) {
      ADD_FAILURE() << "session " << pid << " did not wait warm\n" << listener_log() << inst.session_log();
      return 0;
    }
    return pid;
  }

  // A client of login with password: its connect's code, *c the connection when 0, and the connect's extended
  // error in *xerr when given.
  int connect_as(const std::string& login, const std::string& password, TZ_CONNECTION** c,
                 TZ_EXTENDED_ERROR* xerr = nullptr) {
    TZ_EXTENDED_ERROR own{};
    return TZ_connection_create("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(), login.c_str(),
                                password.c_str(), c, xerr != nullptr ? xerr : &own);
  }
  // A refused connect's extended error names the login, as the database server's refusal does.
  static void expect_refusal_says_why(const TZ_EXTENDED_ERROR& xerr, int code, const std::string& login) {
    EXPECT_EQ(xerr.tze_error, code);
    EXPECT_NE(std::string(xerr.err_msg1).find("\"" + login + "\""), std::string::npos) << xerr.err_msg1;
  }
  // A client of the test's login (no superuser); null (and a failure) when it cannot connect.
  TZ_CONNECTION* login_client() {
    TZ_CONNECTION* c = nullptr;
    EXPECT_EQ(connect_as(login_.name(), login_.password(), &c), 0) << listener_log() << inst.session_log();
    return c;
  }

  // Free SQL through the client's session: a statement run, or the first value of a query's first row as text.
  void run(TZ_CONNECTION* c, const std::string& sql) {
    TZ_STREAM* s = nullptr;
    ASSERT_EQ(TZ_stream_create(c, &s), 0);
    EXPECT_EQ(TZ_stream_prepare_sql(s, sql.c_str()), 0) << sql << why(c);
    EXPECT_EQ(TZ_stream_execute(s), 0) << sql << why(c);
    TZ_stream_free(s);
  }
  std::string value(TZ_CONNECTION* c, const std::string& select) {
    TZ_STREAM* s = nullptr;
    if (TZ_stream_create(c, &s) != 0) return "<no stream>";
    char buf[256] = "<no row>";
    const std::string sql = "SELECT (" + select + ")::varchar(200)";
    if (TZ_stream_prepare_sql(s, sql.c_str()) != 0 || TZ_stream_execute(s) != 0 || TZ_stream_fetch(s) != 0 ||
        TZ_stream_get_string(s, 1, buf, sizeof buf) != 0)
      std::snprintf(buf, sizeof buf, "<failed: %s>", why(c).c_str());
    TZ_stream_free(s);
    return buf;
  }
  std::string tze_id(int pid) {
    return one("select tze_id from tze.process_information where server_id = " + std::to_string(pid));
  }

  TestRole login_{"warm"};
};

TEST_F(WarmSessions, NextClientOfTheLoginGetsTheSessionAndNoneOfTheLastClientsState) {
  prepare_catalog();
  const std::string user = login_.name();
  TZ_CONNECTION* a = login_client();
  ASSERT_NE(a, nullptr);
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2)};
  ASSERT_EQ(TZ_table_create(a, "warm_locked", 1, cols, ""), 0) << inst.session_log();
  run(a, "CREATE TABLE warm_rows (id integer)");
  const std::string timeout_before = value(a, "current_setting('statement_timeout')");
  run(a, "SET statement_timeout = '123s'");
  ASSERT_EQ(value(a, "current_setting('statement_timeout')"), "123s");
  run(a, "PREPARE warm_p AS SELECT 1");
  run(a, "CREATE TEMP TABLE warm_t (x integer)");
  ASSERT_EQ(TZ_table_lock(a, "warm_locked", 2), 0) << why(a);
  ASSERT_EQ(TZ_connection_start_transaction(a), 0);
  run(a, "INSERT INTO warm_rows VALUES (1)");
  // A stream read no further than its first row.
  TZ_STREAM* half = nullptr;
  ASSERT_EQ(TZ_stream_create(a, &half), 0);
  ASSERT_EQ(TZ_stream_prepare_sql(half, "SELECT g FROM generate_series(1, 200000) g"), 0);
  ASSERT_EQ(TZ_stream_execute(half), 0);
  ASSERT_EQ(TZ_stream_fetch(half), 0);
  const std::string first_id = tze_id(TZ_connection_get_session_pid(a));
  const int pid = end_warm(a, {half});
  ASSERT_GT(pid, 0);

  TZ_CONNECTION* b = login_client();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(TZ_connection_get_session_pid(b), pid) << listener_log();
  // A process row of its own, as a fresh session has.
  EXPECT_NE(tze_id(pid), first_id);
  EXPECT_NE(tze_id(pid), "<none>");
  EXPECT_EQ(value(b, "current_setting('statement_timeout')"), timeout_before);
  EXPECT_EQ(value(b, "(SELECT count(*) FROM pg_prepared_statements WHERE name = 'warm_p')"), "0");
  EXPECT_EQ(value(b, "to_regclass('pg_temp.warm_t') IS NULL"), "true");
  EXPECT_EQ(value(b, "(SELECT count(*) FROM generate_series(1, 3))"), "3");
  // The lock went with its client: another session takes it, and so does this one.
  TZ_CONNECTION* c = client();
  ASSERT_NE(c, nullptr);
  const std::string theirs = user + ".warm_locked";
  EXPECT_EQ(TZ_table_lock(c, theirs.c_str(), 2), 0) << why(c);
  EXPECT_EQ(TZ_table_free_lock(c, theirs.c_str()), 0);
  TZ_connection_free(c);
  EXPECT_EQ(TZ_table_lock(b, "warm_locked", 2), 0) << why(b);
  // The last client's transaction ended with it (committed, as a clean end commits); this one's is its own.
  ASSERT_EQ(TZ_connection_start_transaction(b), 0);
  run(b, "INSERT INTO warm_rows VALUES (2)");
  ASSERT_EQ(TZ_connection_rollback_transaction(b), 0);
  TZ_connection_free(b);
  EXPECT_EQ(one("SELECT string_agg(id::text, ',' ORDER BY id) FROM \"" + user + "\".warm_rows"), "1");
}

// The rights the registration cache read for one client are not the next one's: a grant taken from the login
// between two clients of one warm session is what the second meets, as a fresh session would.
TEST_F(WarmSessions, NextClientMeetsTheLoginsRightsAsTheyStandNow) {
  prepare_catalog();
  TZ_CONNECTION* owner = client();
  ASSERT_NE(owner, nullptr);
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2)};
  ASSERT_EQ(TZ_table_create(owner, "warm_shared", 1, cols, ""), 0) << inst.session_log();
  ASSERT_EQ(TZ_table_grant_access(owner, "warm_shared", 0x2, 0, login_.name().c_str()), 0) << why(owner);
  const std::string shared = pg_settings().user + ".warm_shared";
  TZ_connection_free(owner);

  TZ_CONNECTION* a = login_client();
  ASSERT_NE(a, nullptr);
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(a, shared.c_str(), &reg), 0) << why(a);
  EXPECT_NE(reg.permissions, 0);
  const int pid = end_warm(a);
  ASSERT_GT(pid, 0);
  inst.db.exec("REVOKE ALL ON \"" + pg_settings().user + "\".warm_shared FROM \"" + login_.name() + "\"");

  TZ_CONNECTION* b = login_client();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(TZ_connection_get_session_pid(b), pid) << listener_log();
  EXPECT_EQ(TZ_registration_get_by_name(b, shared.c_str(), &reg), TZE_NO_PERMISSIONS) << why(b);
  TZ_connection_free(b);
}

// A login that no longer proves is answered -9 whether a warm session of it waits or not (a fresh session's connect
// is what answers either way), and its warm session is never handed on.
TEST_F(WarmSessions, LoginThatNoLongerProvesIsRefusedAtOnceAndNeverGetsTheKeptSession) {
  struct Case {
    const char* what;
    std::string change;     // run on the database once the login's session waits warm; %s: the login
    bool new_password;      // the change gives the login the password "changed-pw"
  };
  const std::vector<Case> cases = {
      {"password changed", "ALTER ROLE \"%s\" PASSWORD 'changed-pw'", true},
      {"login right taken", "ALTER ROLE \"%s\" NOLOGIN", false},
      {"login dropped", "DROP OWNED BY \"%s\"; DROP ROLE \"%s\"", false},
  };
  auto change = [](const std::string& sql, const std::string& login) {
    std::string out = sql;
    for (size_t at = out.find("%s"); at != std::string::npos; at = out.find("%s")) out.replace(at, 2, login);
    return out;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestRole role("warm"), cold("cold");
    TZ_CONNECTION* a = nullptr;
    ASSERT_EQ(connect_as(role.name(), role.password(), &a), 0) << inst.session_log();
    const int pid = end_warm(a);
    ASSERT_GT(pid, 0);
    inst.db.exec(change(k.change, role.name()));
    inst.db.exec(change(k.change, cold.name()));
    // Refused as a new session's connect refuses a login that has no warm session, and the kept session is not
    // handed on.
    TZ_CONNECTION* refused = nullptr;
    TZ_EXTENDED_ERROR xerr{};
    EXPECT_EQ(connect_as(role.name(), role.password(), &refused, &xerr), TZE_INVALID_USER);
    expect_refusal_says_why(xerr, TZE_INVALID_USER, role.name());
    if (refused != nullptr) TZ_connection_free(refused);
    refused = nullptr;
    EXPECT_EQ(connect_as(cold.name(), cold.password(), &refused, &xerr), TZE_INVALID_USER);
    expect_refusal_says_why(xerr, TZE_INVALID_USER, cold.name());
    if (refused != nullptr) TZ_connection_free(refused);
    const std::string started = "session " + std::to_string(pid) + " started for user";
    EXPECT_EQ(count_of(listener_log(), started), 1u) << listener_log();
    if (k.new_password) {
      // The kept session still waits, and serves a client who proves the new password.
      TZ_CONNECTION* again = nullptr;
      ASSERT_EQ(connect_as(role.name(), "changed-pw", &again), 0) << inst.session_log();
      EXPECT_EQ(TZ_connection_get_session_pid(again), pid);
      TZ_connection_free(again);
    }
  }
}

// What the server judges only when a connection starts (pg_hba.conf, the connection limits, the login's and the
// database's settings) and a backend that ended while its session waited reach the next client of a warm session as
// they reach a new session: a refusal is the one a login without a warm session gets, a setting is the one a new
// backend applies, and a dead backend is replaced.
TEST_F(WarmSessions, NextClientIsJudgedAndSetUpAsANewConnectionWouldBe) {
  const std::string hba = one("SHOW hba_file");
  struct stat hba_stat {};
  ASSERT_EQ(stat(hba.c_str(), &hba_stat), 0) << hba;
  const std::string hba_before = read_file(hba);
  ASSERT_FALSE(hba_before.empty());
  // Rewritten whole and renamed into place, so that the server never reads half a file.
  auto put_hba = [&](const std::string& text) {
    const std::string next = hba + ".next";
    {
      std::ofstream out(next, std::ios::trunc);
      out << text;
    }
    ASSERT_EQ(chown(next.c_str(), hba_stat.st_uid, hba_stat.st_gid), 0);
    ASSERT_EQ(chmod(next.c_str(), hba_stat.st_mode & 07777), 0);
    ASSERT_EQ(rename(next.c_str(), hba.c_str()), 0);
    const std::string loaded = one("SELECT pg_conf_load_time()::text");
    ASSERT_EQ(one("SELECT pg_reload_conf()::text"), "true");
    ASSERT_TRUE(eventually([&] { return one("SELECT (pg_conf_load_time() > '" + loaded + "')::text") == "true"; }));
  };
  const std::string default_work_mem = one("SELECT reset_val FROM pg_settings WHERE name = 'work_mem'");
  struct Case {
    const char* what;
    std::string before;  // run before the first client; %s: the login
    std::string change;  // run once its session waits warm (as for a login without one)
    bool rejects;        // the change is a pg_hba.conf rule refusing the login
    std::string select, expect;  // what the next client reads; empty: it is refused
  };
  const std::vector<Case> cases = {
      {"its backends ended", "", "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '%s'",
       false, "current_user", "%s"},
      {"a login setting added", "", "ALTER ROLE \"%s\" SET work_mem = '7MB'", false,
       "current_setting('work_mem')", "7MB"},
      {"a login setting removed", "ALTER ROLE \"%s\" SET work_mem = '7MB'", "ALTER ROLE \"%s\" RESET work_mem", false,
       "(SELECT setting FROM pg_settings WHERE name = 'work_mem')", default_work_mem},
      {"a setting of the login in this database", "", "ALTER ROLE \"%s\" IN DATABASE \"" + inst.db.name() +
       "\" SET statement_timeout = '77s'", false, "current_setting('statement_timeout')", "77s"},
      {"a connection limit of none", "", "ALTER ROLE \"%s\" CONNECTION LIMIT 0", false, "", ""},
      {"a pg_hba.conf rule that rejects the login", "", "", true, "", ""},
  };
  auto fill = [](const std::string& sql, const std::string& login) {
    std::string out = sql;
    for (size_t at = out.find("%s"); at != std::string::npos; at = out.find("%s", at + login.size()))
      out.replace(at, 2, login);
    return out;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestRole role("warm"), cold("cold");
    if (!k.before.empty()) inst.db.exec(fill(k.before, role.name()));
    TZ_CONNECTION* a = nullptr;
    ASSERT_EQ(connect_as(role.name(), role.password(), &a), 0) << inst.session_log();
    const int pid = end_warm(a);
    ASSERT_GT(pid, 0);
    if (k.rejects) {
      std::string rules;
      for (const std::string& who : {role.name(), cold.name()})
        rules += "local all \"" + who + "\" reject\nhost all \"" + who + "\" 127.0.0.1/32 reject\nhost all \"" + who +
                 "\" ::1/128 reject\n";
      put_hba(rules + hba_before);
    } else if (!k.change.empty()) {
      inst.db.exec(fill(k.change, role.name()));
      if (k.change.find("pg_terminate_backend") != std::string::npos) {
        ASSERT_TRUE(eventually([&] {
          return one("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + role.name() + "'") == "0";
        }));
      } else {
        inst.db.exec(fill(k.change, cold.name()));
      }
    }
    TZ_CONNECTION* b = nullptr;
    TZ_EXTENDED_ERROR xerr{};
    const int rc = connect_as(role.name(), role.password(), &b, &xerr);
    if (k.select.empty()) {
      // Refused as a login without a warm session is, and told why.
      TZ_CONNECTION* c = nullptr;
      TZ_EXTENDED_ERROR cold_xerr{};
      const int cold_rc = connect_as(cold.name(), cold.password(), &c, &cold_xerr);
      EXPECT_NE(cold_rc, 0);
      EXPECT_EQ(rc, cold_rc) << listener_log() << inst.session_log();
      expect_refusal_says_why(xerr, cold_rc, role.name());
      expect_refusal_says_why(cold_xerr, cold_rc, cold.name());
      if (c != nullptr) TZ_connection_free(c);
    } else {
      EXPECT_EQ(rc, 0) << listener_log() << inst.session_log();
      if (rc == 0) {
        // The warm session served it, on connections as a new session's.
        EXPECT_EQ(TZ_connection_get_session_pid(b), pid) << listener_log();
        EXPECT_EQ(value(b, k.select), fill(k.expect, role.name()));
      }
    }
    if (b != nullptr) TZ_connection_free(b);
    if (k.rejects) put_hba(hba_before);
  }
}

TEST_F(WarmSessions, PoolKeepsAtMostItsSizeAndEndsSessionsIdleTooLong) {
  server_setting("WARMSESSIONS", 1);
  server_setting("WARMIDLESECONDS", 2);
  ASSERT_TRUE(restart_listener({"--admin-user", "tze"})) << listener_log();
  TZ_CONNECTION* a = login_client();
  TZ_CONNECTION* b = login_client();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const int pid_a = TZ_connection_get_session_pid(a), pid_b = TZ_connection_get_session_pid(b);
  const int kept = end_warm(a);
  ASSERT_EQ(kept, pid_a);
  TZ_connection_free(b);
  EXPECT_TRUE(eventually([&] { return kill(pid_b, 0) != 0; })) << listener_log();
  EXPECT_NE(listener_log().find("session " + std::to_string(pid_b) + " ends: 1 warm sessions wait already"),
            std::string::npos) << listener_log();
  // Unused, the kept one ends after the idle limit, its backend with it.
  EXPECT_TRUE(eventually([&] { return kill(pid_a, 0) != 0; })) << listener_log();
  EXPECT_NE(listener_log().find("warm session " + std::to_string(pid_a) + " unused for 2 s"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return inst.backends() == 0; })) << inst.backends();
}

// Without the routine that proves a password, or with a pool of none, the listener keeps no session warm and says
// why once.
TEST_F(WarmSessions, NoneAreKeptWithoutTheProofRoutineOrWithAPoolOfNone) {
  const std::string kNotInstalled =
      "warm sessions are off: the routines tze.login_proof and tze.login_proof_check, which prove a returning "
      "client's password, are not installed in this release's form";
  struct Case {
    const char* what;
    std::string before;  // run before the listener's start
    std::string logged;
  } cases[] = {
      {"no proof routine", "DROP FUNCTION tze.login_proof(text, text)", kNotInstalled},
      // An earlier release's routine, which handed the administrator whole verifiers, is not used.
      {"an earlier release's routine",
       "CREATE FUNCTION tze.login_proof(login text, database text) RETURNS TABLE (verifier text, may_connect "
       "boolean) LANGUAGE sql SECURITY DEFINER AS $$ SELECT rolpassword, true FROM pg_authid WHERE rolname = login "
       "$$; GRANT EXECUTE ON FUNCTION tze.login_proof(text, text) TO tze",
       kNotInstalled},
      {"a pool of none", "UPDATE tze.server_config SET num_prop_value = 0 WHERE prop_name = 'WARMSESSIONS'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inst.db.exec(c.before);
    const size_t from = listener_log().size();  // the lines of this start
    auto log = [&] { return listener_log().substr(from); };
    ASSERT_TRUE(restart_listener({"--admin-user", "tze"})) << listener_log();
    if (!c.logged.empty()) {
      EXPECT_EQ(count_of(log(), c.logged), 1u) << log();
    }
    EXPECT_EQ(log().find("warm sessions kept"), std::string::npos) << log();
    TZ_CONNECTION* a = login_client();
    ASSERT_NE(a, nullptr);
    const int pid = TZ_connection_get_session_pid(a);
    TZ_connection_free(a);
    EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; })) << log();
    EXPECT_EQ(log().find("waits warm"), std::string::npos) << log();
  }
}

// A session ends with its client when its connections cannot be kept (its backend ended under it) and when they
// would serve no one (a superuser's, whose next client the listener never proves); the next client gets a sound
// session.
TEST_F(WarmSessions, SessionWhoseConnectionCannotBeKeptEnds) {
  struct Case {
    const char* what;
    bool superuser;
  } cases[] = {{"its backend ended", false}, {"a superuser's", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TZ_CONNECTION* a = k.superuser ? client() : login_client();
    ASSERT_NE(a, nullptr);
    const int pid = TZ_connection_get_session_pid(a);
    if (!k.superuser) {
      inst.db.exec("SELECT pg_terminate_backend(spid) FROM tze.process_information WHERE server_id = " +
                   std::to_string(pid));
    }
    TZ_connection_free(a);
    EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; })) << listener_log();
    EXPECT_EQ(listener_log().find("session " + std::to_string(pid) + " waits warm"), std::string::npos);
    TZ_CONNECTION* b = k.superuser ? client() : login_client();
    ASSERT_NE(b, nullptr);
    EXPECT_NE(TZ_connection_get_session_pid(b), pid);
    EXPECT_EQ(value(b, "1"), "1");
    TZ_connection_free(b);
  }
}

}  // namespace
