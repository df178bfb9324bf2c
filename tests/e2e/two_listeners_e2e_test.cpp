// two_listeners_e2e_test.cpp: two listeners on one PostgreSQL database, each with a home and a port of its own and an
// instance name of its own (so a semaphore of its own), as listeners on two application hosts have: clients of
// both edit one versioned layer (each in its version, one posts, the other reconciles and posts), take the same
// instance-wide locks, see each other's registration changes at once, an administrator on one lists and ends a
// session of the other, and a session kept warm by one never serves the other's clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "build_paths.h"
#include "test_catalog.h"
#include "test_client_layers.h"
#include "test_deadline.h"
#include "test_version_client.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_client_locks.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

constexpr int32_t kTableS = 1, kTableE = 2;

// Listener A is the fixture's own (ListenerBase); listener B serves the same database from a home, a port and an
// instance name of its own. The owner's client talks to A, the second login's to B. Sessions look at the change
// stamps on every lookup (TLMINTERVAL 0), so what one listener's client changes the other's sees at its next call.
class TwoListeners : public VersionClients {
 protected:
  void before_listener() override {
    inst.db.exec("INSERT INTO tze.server_config (prop_name, num_prop_value) VALUES ('TLMINTERVAL', 0) "
                 "ON CONFLICT (prop_name) DO UPDATE SET num_prop_value = EXCLUDED.num_prop_value");
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VersionClients::SetUp());
    char tmpl[] = "/tmp/pelmar_e2e_b_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_b_ = tmpl;
    ASSERT_EQ(mkdir((home_b_ + "/tmp").c_str(), 0700), 0);
    name_b_ = unique_name("e2eb");
    const std::string password_file = home_b_ + "/admin_password";
    write_password(password_file, pg_settings().password, 0600);
    pid_b_ = spawn({NODHUB_PROGRAM, "--home", home_b_, "--port", "0", "--instance", name_b_, "--session-program",
                    SESSIOND_PROGRAM, "--admin-user", pg_settings().user, "--admin-database", inst.db.name(),
                    "--admin-password-file", password_file, "--spare-sessions", "0", "--foreground"});
    const std::string port_file = home_b_ + "/tmp/nodhub_" + name_b_ + ".port";
    ASSERT_TRUE(eventually([&] { return !read_file(port_file).empty(); })) << log_b();
    port_b_ = read_file(port_file);
    while (!port_b_.empty() && (port_b_.back() == '\n' || port_b_.back() == ' ')) port_b_.pop_back();

    a = owner();
    ASSERT_NE(a, nullptr);
    // The second login is made (with a client of A, ended at once); its client is B's.
    end(second());
    b = on_b(second_name(), second_password());
    ASSERT_NE(b, nullptr);
    // The layer "parcels" (code, val and a point column) with its base rows, open to the second login.
    ASSERT_NO_FATAL_FAILURE(make_code_val_table(a, "parcels", base, true));
    ASSERT_EQ(TZ_table_grant_access(a, "parcels", 0x2 | 0x4 | 0x8 | 0x10, 0, second_name().c_str()), 0)
        << inst.session_log();
    theirs = user + ".parcels";
  }
  void TearDown() override {
    if (b != nullptr) TZ_connection_free(b);
    if (pid_b_ > 0) {
      kill(pid_b_, SIGTERM);
      wait_status(pid_b_, 15000);
    }
    VersionClients::TearDown();
    if (!home_b_.empty()) std::system(("rm -rf " + home_b_).c_str());
  }

  // Listener B's log, and the log its sessions write.
  std::string log_b() { return read_file(home_b_ + "/tmp/nodhub_" + name_b_ + ".log"); }
  std::string session_log_b() { return read_file(home_b_ + "/tze_" + name_b_ + ".log"); }

  // A client of login through listener B; null (and a failure) when it cannot connect.
  TZ_CONNECTION* on_b(const std::string& login, const std::string& password) {
    TZ_CONNECTION* c = nullptr;
    TZ_EXTENDED_ERROR xerr{};
    const int rc = TZ_connection_create("127.0.0.1", port_b_.c_str(), name_b_.c_str(), inst.nls().c_str(),
                                        login.c_str(), password.c_str(), &c, &xerr);
    EXPECT_EQ(rc, 0) << xerr.err_msg1 << log_b() << session_log_b();
    return c;
  }
  TZ_CONNECTION* a = nullptr;
  TZ_CONNECTION* b = nullptr;
  std::string theirs;
  const Rows base = {{1, 10}, {2, 20}, {3, 30}, {4, 40}};

 private:
  std::string home_b_, name_b_, port_b_;
  pid_t pid_b_ = -1;
};

// A edits under version "a" and posts (saves to base); B, through the other listener, edits the same rows under
// version "b", reconciles onto the new base (B's edits win where both changed a row) and posts. The default
// version then reads the same through either listener.
TEST_F(TwoListeners, ClientsOfBothEditOneVersionedLayerReconcileAndPost) {
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(a, "parcels", &reg), 0);
  reg.object_flags |= TZ_REG_MULTIVERSION | TZ_REG_MV_UNIQUE_INDEXES;
  ASSERT_EQ(TZ_registration_alter(a, &reg), 0) << inst.session_log();
  make_version(a, "a", 0, 1);
  make_version(b, "b", 0, 1);
  VersionClient ea(a, "parcels", "code", "val", "shape");
  VersionClient eb(b, theirs, "code", "val", "shape");

  const int64_t a1 = make_state(a, 0, true);
  ASSERT_EQ(ea.at(a1), 0) << ea.error();
  ASSERT_EQ(ea.insert({{20, 200}}, false), 0) << ea.error();
  ASSERT_EQ(ea.update_where("code = 1", 101), 0) << ea.error();
  ASSERT_EQ(move_version(a, "a", a1), 0) << inst.session_log();

  const int64_t b1 = make_state(b, 0, true);
  ASSERT_EQ(eb.at(b1), 0) << eb.error();
  ASSERT_EQ(eb.update_where("code = 1", 201), 0) << eb.error();
  ASSERT_EQ(eb.delete_where("code = 2"), 0) << eb.error();
  ASSERT_EQ(eb.insert({{30, 300}}, false), 0) << eb.error();
  ASSERT_EQ(move_version(b, "b", b1), 0) << session_log_b();
  // Each listener's client sees the other's version as it stands.
  ASSERT_EQ(eb.at(version_state(b, user + ".a")), 0) << eb.error();
  EXPECT_EQ(eb.read(), (Rows{{1, 101}, {2, 20}, {3, 30}, {4, 40}, {20, 200}}));
  ASSERT_EQ(ea.at(version_state(a, second_name() + ".b")), 0) << ea.error();
  EXPECT_EQ(ea.read(), (Rows{{1, 201}, {3, 30}, {4, 40}, {30, 300}}));

  // A posts.
  ASSERT_EQ(TZ_state_save_to_base(a, a1, 1), 0) << inst.session_log();
  ASSERT_EQ(eb.at(TZ_STATE_CURRENT), 0) << eb.error();
  EXPECT_EQ(eb.read(), (Rows{{1, 101}, {2, 20}, {3, 30}, {4, 40}, {20, 200}}));

  // B reconciles onto the new base and posts.
  _TZ_StateInfo merged{};
  ASSERT_EQ(TZ_state_merge(b, 0, b1, &merged), 0) << session_log_b();
  TZ_state_free_lineage(&merged);
  ASSERT_EQ(move_version(b, "b", merged.state_id), 0) << session_log_b();
  const Rows reconciled = {{1, 201}, {3, 30}, {4, 40}, {20, 200}, {30, 300}};
  ASSERT_EQ(eb.at(merged.state_id), 0) << eb.error();
  EXPECT_EQ(eb.read(), reconciled);
  ASSERT_EQ(TZ_state_save_to_base(b, merged.state_id, 1), 0) << session_log_b();
  for (VersionClient* c : {&ea, &eb}) {
    ASSERT_EQ(c->at(TZ_STATE_CURRENT), 0) << c->error();
    EXPECT_EQ(c->read(), reconciled);
  }
}

// Locks, registrations and the administrator across the two listeners.
TEST_F(TwoListeners, LocksRegistrationsAndAnAdministratorReachAcrossListeners) {
  // Instance-wide locks conflict exactly as between two sessions of one listener.
  struct Case {
    int32_t first, second;
    int expected;
  };
  for (const Case& c : {Case{kTableS, kTableS, 0}, Case{kTableS, kTableE, TZE_LOCK_CONFLICT},
                        Case{kTableE, kTableS, TZE_LOCK_CONFLICT}, Case{kTableE, kTableE, TZE_LOCK_CONFLICT}}) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    ASSERT_EQ(TZ_table_lock(a, "parcels", c.first), 0) << inst.session_log();
    EXPECT_EQ(TZ_table_lock(b, theirs.c_str(), c.second), c.expected) << session_log_b();
    ASSERT_EQ(TZ_table_free_lock(a, "parcels"), 0);
    EXPECT_EQ(TZ_table_free_lock(b, theirs.c_str()), c.expected == 0 ? 0 : TZE_NO_LOCKS);
  }
  // A lock held through B is refused to A, and free to it once B lets it go.
  ASSERT_EQ(TZ_layer_lock(b, theirs.c_str(), "shape", TZ_LAYER_LOCK_EXCLUSIVE), 0) << session_log_b();
  EXPECT_EQ(TZ_layer_lock(a, "parcels", "shape", TZ_LAYER_LOCK_SHARED), TZE_LOCK_CONFLICT);
  ASSERT_EQ(TZ_layer_free_lock(b, theirs.c_str(), "shape"), 0);
  EXPECT_EQ(TZ_layer_lock(a, "parcels", "shape", TZ_LAYER_LOCK_SHARED), 0);
  ASSERT_EQ(TZ_layer_free_lock(a, "parcels", "shape"), 0);

  // A registration change made through A is what B reads next, and the other way round.
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(b, theirs.c_str(), &reg), 0) << session_log_b();
  ASSERT_EQ(reg.object_flags & TZ_REG_MULTIVERSION, 0);
  ASSERT_EQ(TZ_registration_get_by_name(a, "parcels", &reg), 0);
  reg.object_flags |= TZ_REG_MULTIVERSION | TZ_REG_MV_UNIQUE_INDEXES;
  ASSERT_EQ(TZ_registration_alter(a, &reg), 0) << inst.session_log();
  _TZ_Registration seen{};
  ASSERT_EQ(TZ_registration_get_by_name(b, theirs.c_str(), &seen), 0) << session_log_b();
  EXPECT_NE(seen.object_flags & TZ_REG_MULTIVERSION, 0);
  const _DB_ColumnDefinition id = column_def(u"id", 2);
  ASSERT_EQ(TZ_table_create(a, "sites", 1, &id, ""), 0) << inst.session_log();
  ASSERT_EQ(TZ_table_grant_access(a, "sites", 0x2, 0, second_name().c_str()), 0);
  const std::string sites = user + ".sites";
  EXPECT_EQ(TZ_registration_get_by_name(b, sites.c_str(), &seen), 0) << session_log_b();

  // The administrator, a client of A, lists the sessions of both listeners and ends B's through PostgreSQL: B's
  // client is answered -409, listener B names the end, and the session leaves no record or lock behind.
  TZ_CONNECTION* root = admin();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(TZ_table_lock(b, theirs.c_str(), kTableE), 0);
  auto owners = [&] {
    int32_t n = 0;
    _TZ_InstanceUser* users = nullptr;
    EXPECT_EQ(TZ_connection_get_instance_users(root, &n, &users), 0);
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i) out.push_back(narrow(users[i].owner));
    std::free(users);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> listed = owners();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), second_name()), 1) << ::testing::PrintToString(listed);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), user), 1) << ::testing::PrintToString(listed);
  inst.db.exec("SELECT pg_terminate_backend(spid) FROM tze.process_information WHERE owner = '" + second_name() +
               "'");
  EXPECT_EQ(TZ_table_free_lock(b, theirs.c_str()), TZE_DBMS_CONNECTION_LOST);
  EXPECT_TRUE(eventually([&] { return log_b().find("exit status 11 (the database connection was lost)") != std::string::npos; }))
      << log_b();
  EXPECT_TRUE(eventually([&] {
    return inst.count("SELECT count(*) FROM tze.process_information WHERE owner = '" + second_name() + "'") == 0;
  })) << log_b();
  EXPECT_EQ(inst.count("SELECT count(*) FROM tze.table_locks"), 0);
  EXPECT_EQ(TZ_table_lock(a, "parcels", kTableE), 0) << "the ended session's lock is gone";
  const std::vector<std::string> after = owners();
  EXPECT_EQ(std::count(after.begin(), after.end(), second_name()), 0) << ::testing::PrintToString(after);
}

// Two hosts may each have a live session of the same process id. When one of them ends, its listener removes that
// session's own process record and locks, never the other host's: the record of B's session is given the process id
// of a session of A (started after it, so that a removal by process id would find B's record first), A's session is
// killed, and B's record and lock stay, the lock refused to A as before.
TEST_F(TwoListeners, AnEndedSessionTakesOnlyItsOwnRecordWhenAnotherHostsSessionSharesItsProcessId) {
  ASSERT_EQ(TZ_table_lock(b, theirs.c_str(), kTableE), 0) << session_log_b();
  TZ_CONNECTION* late = client();
  ASSERT_NE(late, nullptr);
  const int pid = TZ_connection_get_session_pid(late);
  const std::string late_row = one("SELECT tze_id FROM tze.process_information WHERE server_id = " +
                                   std::to_string(pid));
  const std::string b_row = one("SELECT tze_id FROM tze.process_information WHERE owner = '" + second_name() + "'");
  ASSERT_NE(late_row, "<none>");
  ASSERT_LT(std::stoi(b_row), std::stoi(late_row));
  inst.db.exec("UPDATE tze.process_information SET server_id = " + std::to_string(pid) + " WHERE tze_id = " + b_row);

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    return inst.count("SELECT count(*) FROM tze.process_information WHERE tze_id = " + late_row) == 0;
  })) << listener_log();
  TZ_connection_free(late);
  EXPECT_EQ(inst.count("SELECT count(*) FROM tze.process_information WHERE tze_id = " + b_row), 1) << listener_log();
  EXPECT_EQ(inst.count("SELECT count(*) FROM tze.table_locks WHERE tze_id = " + b_row), 1) << listener_log();
  EXPECT_EQ(TZ_table_lock(a, "parcels", kTableS), TZE_LOCK_CONFLICT);
  EXPECT_EQ(TZ_table_free_lock(b, theirs.c_str()), 0) << session_log_b();
}

// A session kept warm for its login serves only its own listener's clients: the next client of that login through
// the other listener gets a session of that listener, and the warm one still waits for its own listener's next.
TEST_F(TwoListeners, AWarmSessionServesOnlyItsOwnListenersClients) {
  end(a);
  a = nullptr;
  server_setting("WARMSESSIONS", 2);
  ASSERT_TRUE(restart_listener({"--spare-sessions", "2"})) << listener_log();
  // A login that is no superuser: a superuser's session is never kept.
  TZ_CONNECTION* first = client(second_name(), second_password());
  ASSERT_NE(first, nullptr);
  const int warm = TZ_connection_get_session_pid(first);
  ASSERT_EQ(TZ_connection_end(first), 0);
  TZ_connection_free(first);
  const std::string waits = "session " + std::to_string(warm) + " waits warm";
  ASSERT_TRUE(eventually([&] { return listener_log().find(waits) != std::string::npos; })) << listener_log();

  TZ_CONNECTION* elsewhere = on_b(second_name(), second_password());
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_NE(TZ_connection_get_session_pid(elsewhere), warm) << log_b();
  TZ_connection_free(elsewhere);
  TZ_CONNECTION* again = client(second_name(), second_password());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(TZ_connection_get_session_pid(again), warm) << listener_log();
  TZ_connection_free(again);
}

}  // namespace
