// test_listener.h: whole-system test support: an instance of a test's own (a database laid out by the installer,
// a home folder), processes started and awaited, and a fixture that runs the real listener on a port of its own
// and connects clients to it. Programs: NODHUB_PROGRAM and SESSIOND_PROGRAM, the build's (build_paths.h). Waits
// go through test_deadline.h (eventually, wait_status).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "listener_log.h"
#include "test_deadline.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_client.h"

namespace pelmar::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How many times `what` occurs in `text` (a log line, say).
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An instance of its own: a database with the system tables a session needs, a home folder, and a
// name for the instance semaphore.
class Instance {
 public:
  Instance() {
    LayerConnection conn(db);
    EXPECT_TRUE(conn.connected());
    _DB_InstanceRecord* c = conn.get();
    EXPECT_EQ(install_instance(c), 0) << conn.log();
    char tmpl[] = "/tmp/pelmar_e2e_XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    mkdir((home + "/tmp").c_str(), 0700);
    name = pelmar::testing::unique_name("e2e");
    setenv("TZE_DATABASE", db.name().c_str(), 1);
  }
  ~Instance() { std::system(("rm -rf " + home).c_str()); }

  int count(const std::string& sql) {
    auto rows = db.query(sql);
    return rows.empty() ? -1 : std::stoi(rows[0]);
  }
  int process_rows() { return count("select count(*) from tze.process_information"); }
  // Client backends on the instance's database other than the test's own queries and the listener's (autovacuum and
  // parallel workers come and go on their own).
  int backends() {
    return count("select count(*) from pg_stat_activity where datname = '" + db.name() +
                 "' and backend_type = 'client backend' and pid <> pg_backend_pid() and pid not in (" +
                 listener_backends + ")");
  }
  // Every backend on the database but the test's own and the listener's, one line each, for a failure's message.
  std::string backend_list() {
    std::string list;
    for (const std::string& row :
         db.query("select pid || ' ' || backend_type || ' ' || coalesce(application_name, '') || ' ' || "
                  "coalesce(state, '') || ' ' || left(coalesce(query, ''), 80) from pg_stat_activity where datname = '" +
                  db.name() + "' and pid <> pg_backend_pid() and pid not in (" + listener_backends + ")")) {
      list += row + "\n";
    }
    return list;
  }
  // Remembers the backends open now (the listener's administrator connection) as the listener's.
  void note_listener_backends() {
    listener_backends = "0";
    for (const std::string& pid : db.query("select pid from pg_stat_activity where datname = '" + db.name() +
                                           "' and pid <> pg_backend_pid()")) {
      listener_backends += "," + pid;
    }
  }
  // Backends of the instance's database (the listener's and its sessions') that sit idle inside a transaction,
  // one line each (pid and last statement); "" when none.
  std::string idle_in_transaction() {
    std::string out;
    for (const std::string& row : db.query("select pid || ': ' || left(query, 200) from pg_stat_activity where "
                                           "datname = '" + db.name() + "' and pid <> pg_backend_pid() and state like "
                                           "'idle in transaction%'"))
      out += row + "\n";
    return out;
  }
  // No backend of ours holds a transaction open (waited for: a request's end is sent as it answers), and another
  // connection's ALTER TABLE of `table` (schema-qualified) takes its exclusive lock at once: its wait is bounded
  // by a lock timeout, and the column it adds it drops again.
  ::testing::AssertionResult nothing_held_open(const std::string& table) {
    std::string idle;
    if (!eventually([&] { return (idle = idle_in_transaction()).empty(); }))
      return ::testing::AssertionFailure() << "idle in transaction:\n" << idle;
    const int timeout_ms = scaled_ms(3000);
    const auto rows = db.query("SET LOCAL lock_timeout = " + std::to_string(timeout_ms) + "; ALTER TABLE " + table +
                               " ADD COLUMN tze_probe integer; ALTER TABLE " + table +
                               " DROP COLUMN tze_probe; SELECT 'altered'");
    if (rows != std::vector<std::string>{"altered"})
      return ::testing::AssertionFailure() << "ALTER TABLE " << table << " did not get its lock";
    return ::testing::AssertionSuccess();
  }
  std::string session_log() { return read_file(home + "/tze_" + name + ".log"); }
  std::string nls() { return db.name() + ";UTF-8;en_US.UTF-8;en_US"; }

  InstanceDatabase db{"e2e"};
  std::string home, name, listener_backends = "0";
};

inline pid_t spawn(const std::vector<std::string>& args, const std::string& stderr_path = "") {
  pid_t pid = fork();
  if (pid == 0) {
    if (!stderr_path.empty()) {
      int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The listener on a port of its own, serving the instance and keeping its shared state as the
// cluster's login (the administrator's password in a private file of the instance's home folder).
class ListenerBase : public ::testing::Test {
 protected:
  // Whether the listener keeps a spare session.
  virtual bool spares() const = 0;
  // Whether the listener keeps warm sessions as the instance's default has it; otherwise the instance's pool is set
  // to none before the listener starts, so that a session ends with its client (a test that checks what an ended
  // session leaves behind).
  virtual bool warm_sessions() const { return false; }

  // What layer and table requests need in the instance: the login user's schema (the cluster's login unless
  // named), the instance's administration user `tze`, to which layers grant read access (a role of the cluster,
  // made by whichever test needs it first and kept); the installation loaded the keyword DEFAULTS.
  void prepare_catalog(const std::string& login = pg_settings().user) {
    inst.db.exec("CREATE SCHEMA IF NOT EXISTS \"" + login + "\"");
    admin_exec("DO $$ BEGIN CREATE ROLE tze NOLOGIN; EXCEPTION WHEN duplicate_object OR unique_violation THEN "
               "NULL; END $$");
  }

  // The first value of the first row of a query on the instance's database, or "<none>".
  std::string one(const std::string& sql) {
    auto rows = inst.db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  // A client's kept error texts and the session log, for a failure's message.
  std::string why(TZ_CONNECTION* c) {
    TZ_EXTENDED_ERROR e{};
    TZ_connection_get_ext_error(c, &e);
    return std::string(e.err_msg1) + " | " + e.err_msg2 + "\n" + inst.session_log();
  }

  void SetUp() override {
    const auto& s = pg_settings();
    if (!warm_sessions()) server_setting("WARMSESSIONS", 0);
    password_file_ = inst.home + "/admin_password";
    write_password(password_file_, s.password, 0600);
    pid_ = start_listener(password_file_);
    std::string port_file = inst.home + "/tmp/nodhub_" + inst.name + ".port";
    ASSERT_TRUE(eventually([&] { return !read_file(port_file).empty(); })) << listener_log();
    port_ = read_file(port_file);
    while (!port_.empty() && (port_.back() == '\n' || port_.back() == ' ')) port_.pop_back();
    inst.note_listener_backends();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait_status(pid_, 10000);
    }
  }
  static void write_password(const std::string& path, const std::string& password, mode_t mode) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    std::string text = password + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  pid_t start_listener(const std::string& password_file, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {NODHUB_PROGRAM, "--home", inst.home, "--port", "0", "--instance", inst.name,
                                     "--session-program", SESSIOND_PROGRAM, "--admin-user", pg_settings().user,
                                     "--admin-database", inst.db.name(), "--admin-password-file", password_file,
                                     "--spare-sessions", spares() ? "2" : "0", "--foreground"};
    args.insert(args.end(), extra.begin(), extra.end());
    return spawn(args);
  }
  // Stops the listener and starts another with the extra arguments; false when it does not come up.
  bool restart_listener(const std::vector<std::string>& extra) {
    if (pid_ > 0) {  // never kill(-1): that signals every process of the user
      kill(pid_, SIGTERM);
      wait_status(pid_, 15000);
    }
    std::string port_file = inst.home + "/tmp/nodhub_" + inst.name + ".port";
    unlink(port_file.c_str());
    pid_ = start_listener(password_file_, extra);
    if (!eventually([&] { return !read_file(port_file).empty(); })) return false;
    port_ = read_file(port_file);
    while (!port_.empty() && (port_.back() == '\n' || port_.back() == ' ')) port_.pop_back();
    inst.note_listener_backends();
    return true;
  }
  // Kills a client's session and waits until the listener has removed its process row, and with it the locks it
  // held: the session's process ends a moment before that, and its database backend may outlive both briefly.
  ::testing::AssertionResult kill_session(TZ_CONNECTION* conn) {
    const int pid = TZ_connection_get_session_pid(conn);
    if (pid <= 0) return ::testing::AssertionFailure() << "no session pid";
    if (kill(pid, SIGKILL) != 0) return ::testing::AssertionFailure() << "kill " << pid;
    const std::string row = "select count(*) from tze.process_information where server_id = " + std::to_string(pid);
    if (!eventually([&] { return kill(pid, 0) != 0 && inst.count(row) == 0; }))
      return ::testing::AssertionFailure() << "session " << pid << " still listed\n" << listener_log();
    return ::testing::AssertionSuccess();
  }
  std::string listener_log() { return read_file(inst.home + "/tmp/nodhub_" + inst.name + ".log"); }
  std::vector<int> waiting_spares() { return pelmar::testing::listener_waiting_spares(listener_log()); }
  // Waits for the spare the next client gets to be another than `other`; its pid, or 0.
  int await_spare(int other = 0) { return pelmar::testing::listener_await_spare([this] { return listener_log(); }, other); }
  // A client of connect_login_ (the cluster's login when empty).
  int connect(TZ_CONNECTION** conn, int mode = TZ_IO_MODE_INHERITED) {
    TZ_EXTENDED_ERROR xerr{};
    const auto& s = pg_settings();
    const bool own = connect_login_.empty();
    int rc = TZ_connection_create_mode("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(),
                                       own ? s.user.c_str() : connect_login_.c_str(),
                                       own ? s.password.c_str() : connect_password_.c_str(), mode, conn, &xerr);
    if (rc != 0) ADD_FAILURE() << "connect: " << rc << " " << xerr.err_msg1 << "\n" << listener_log() << inst.session_log();
    return rc;
  }

  // A client of the instance administrator "tze": the cluster's role logs in with the cluster login's password
  // (one password for every test, so that tests doing this at once never change it under another's sessions).
  // It holds what the installation gives it (the instance's schema is its own) and what the requests grant it
  // on users' tables; the users' `schemas` are opened to it (USAGE), as their owners open them to other users.
  TZ_CONNECTION* admin_client(const std::vector<std::string>& schemas = {}) {
    for (const std::string& schema : schemas) inst.db.exec("GRANT USAGE ON SCHEMA \"" + schema + "\" TO tze");
    tze_may_log_in();
    return client("tze", pg_settings().password);
  }
  // Lets the instance administrator "tze" (no superuser) log in with the cluster login's password.
  static void tze_may_log_in() {
    std::string quoted;
    for (char ch : pg_settings().password) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    // The role is the cluster's: tests running at once alter it under one lock (the admin link's database is
    // the same for all of them), or the catalogue refuses the second ("tuple concurrently updated").
    admin_exec("DO $$ BEGIN PERFORM pg_advisory_xact_lock(hashtext('pelmar tests: tze role')); "
               "ALTER ROLE tze LOGIN PASSWORD '" + quoted + "'; END $$");
  }
  // Sets a row of the instance's server configuration (read by the listener at its start).
  void server_setting(const std::string& name, int value) {
    inst.db.exec("INSERT INTO tze.server_config (prop_name, num_prop_value) VALUES ('" + name + "', " +
                 std::to_string(value) + ") ON CONFLICT (prop_name) DO UPDATE SET num_prop_value = "
                 "EXCLUDED.num_prop_value");
  }

  // A client of the cluster's login, or of another login; null (and a test failure) when it cannot connect.
  TZ_CONNECTION* client(const std::string& login = "", const std::string& password = "") {
    TZ_CONNECTION* c = nullptr;
    TZ_EXTENDED_ERROR xerr{};
    const auto& s = pg_settings();
    int rc = TZ_connection_create("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(),
                                  login.empty() ? s.user.c_str() : login.c_str(),
                                  login.empty() ? s.password.c_str() : password.c_str(), &c, &xerr);
    EXPECT_EQ(rc, 0) << xerr.err_msg1 << inst.session_log();
    return c;
  }

  Instance inst;
  pid_t pid_ = -1;
  std::string port_, password_file_;
  std::string connect_login_, connect_password_;  // the login connect() uses; empty: the cluster's
};

}  // namespace pelmar::testing
