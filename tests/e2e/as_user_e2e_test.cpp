// as_user_e2e_test.cpp: sessions run as the operating-system user of the client's login (SESSION_AS_USER): a
// session of the second test user runs as that user and serves requests, cannot be traced by it and holds nothing
// of the listener's it could write (its log lines reach the session log through the listener); a wrong password,
// a login that names no operating-system user and one that names the super-user start no session. Needs a listener running as root and the
// user pelmar_as (scripts/test makes it when it runs as root); the test says why when it is skipped.
#include <grp.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "build_paths.h"
#include "test_listener.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

constexpr const char* kOsUser = "pelmar_as";

// Whether `user` can run the session program (a build tree inside a private folder it cannot enter).
bool program_reachable_as(uid_t uid, gid_t gid) {
  const char* program = SESSIOND_PROGRAM;  // looked up here: the child may not read the build's paths file
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    _exit(access(program, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The real, effective, saved and file-system ids of a process ("Uid:" or "Gid:" line of its status).
std::string ids_of(int pid, const std::string& which) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(which, 0) == 0) return line.substr(which.size());
  }
  return "<none>";
}

// The flags a process's descriptor was opened with ("flags:" of its fdinfo, octal), or -1.
int open_flags(int pid, const std::string& fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags:", 0) == 0) return int(std::stol(line.substr(6), nullptr, 8));
  }
  return -1;
}

// Whether the user uid of groups (its primary group first) may open a file of st for writing by itself.
bool writable_by(const struct stat& st, uid_t uid, const std::vector<gid_t>& groups) {
  if (st.st_uid == uid) return (st.st_mode & S_IWUSR) != 0;
  for (gid_t g : groups) {
    if (st.st_gid == g) return (st.st_mode & S_IWGRP) != 0;
  }
  return (st.st_mode & S_IWOTH) != 0;
}

class AsUserE2E : public ListenerBase {
 protected:
  bool spares() const override { return true; }  // spares are asked for: sessions of other users must not use them

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "sessions run as another user need a listener running as root; uid " << geteuid();
    const passwd* pw = getpwnam(kOsUser);
    if (pw == nullptr)
      GTEST_SKIP() << "no operating-system user " << kOsUser << " (scripts/test makes it when it runs as root)";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    if (!program_reachable_as(uid_, gid_))
      GTEST_SKIP() << kOsUser << " cannot run " << SESSIOND_PROGRAM << " (a folder on its path is private)";
    ListenerBase::SetUp();
    password_ = "pw" + std::to_string(std::mt19937_64{std::random_device{}()}());
    // The client's login and one named as the super-user, both with a password the database accepts.
    for (const char* role : {kOsUser, "root"}) {
      admin_exec(std::string("DROP ROLE IF EXISTS ") + role);
      admin_exec(std::string("CREATE ROLE ") + role + " LOGIN PASSWORD '" + password_ + "'");
    }
    role_made_ = true;
    ASSERT_TRUE(restart_listener({"--session-as-user", "1"})) << listener_log();
  }
  void TearDown() override {
    ListenerBase::TearDown();
    if (role_made_) {
      for (const char* role : {kOsUser, "root"}) {
        inst.db.exec(std::string("DROP OWNED BY ") + role);
        admin_exec(std::string("DROP ROLE IF EXISTS ") + role);
      }
    }
  }

  int try_connect(const std::string& login, const std::string& password, TZ_CONNECTION** c) {
    TZ_EXTENDED_ERROR xerr{};
    return TZ_connection_create("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(), login.c_str(),
                                password.c_str(), c, &xerr);
  }

  // Session pid, run as the test user, is not dumpable (its /proc entries are the super-user's, and its user cannot
  // trace it, the way the listener's files were once written through it), and no descriptor it holds writes a
  // file its user could not open for writing itself (the session log, the semaphore), nor is any the listener's
  // standard error.
  void expect_sealed(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st {};
    ASSERT_EQ(stat((proc + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the session is dumpable";
    pid_t tracer = fork();
    if (tracer == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(2);
      if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) {
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        _exit(1);
      }
      _exit(errno == EPERM ? 0 : 3);
    }
    EXPECT_EQ(pelmar::testing::wait_status(tracer), 0) << "1: its own user could trace the session";

    struct stat listener_stderr {};
    const bool have_stderr = stat(("/proc/" + std::to_string(pid_) + "/fd/2").c_str(), &listener_stderr) == 0;
    std::vector<gid_t> groups = {gid_};
    {
      int n = 0;
      getgrouplist(kOsUser, gid_, nullptr, &n);  // -1, with the count in n
      std::vector<gid_t> all(size_t(std::max(n, 1)));
      if (n > 0 && getgrouplist(kOsUser, gid_, all.data(), &n) != -1) groups.assign(all.begin(), all.begin() + n);
    }
    DIR* d = opendir((proc + "/fd").c_str());
    ASSERT_NE(d, nullptr);
    int seen = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++seen;
      const std::string fd = e->d_name;
      char target[512] = "";
      const ssize_t n = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
      if (n > 0) target[n] = 0;
      struct stat of {};
      if (stat((proc + "/fd/" + fd).c_str(), &of) != 0) continue;
      SCOPED_TRACE("descriptor " + fd + " -> " + target);
      if (have_stderr) {
        EXPECT_FALSE(of.st_dev == listener_stderr.st_dev && of.st_ino == listener_stderr.st_ino)
            << "the listener's standard error";
      }
      const int flags = open_flags(pid, fd);
      ASSERT_GE(flags, 0);
      if ((flags & O_ACCMODE) == O_RDONLY || !(S_ISREG(of.st_mode) || S_ISCHR(of.st_mode) || S_ISBLK(of.st_mode))) {
        continue;
      }
      EXPECT_TRUE(writable_by(of, uid_, groups)) << "a write descriptor of a file its user may not write";
    }
    closedir(d);
    EXPECT_GE(seen, 3);
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string password_;
  bool role_made_ = false;
};

TEST_F(AsUserE2E, ASessionRunsAsItsLoginsUserAndOnlyForThatUsersPassword) {
  TZ_CONNECTION* c = nullptr;
  ASSERT_EQ(try_connect(kOsUser, password_, &c), 0) << listener_log() << inst.session_log();
  const int pid = TZ_connection_get_session_pid(c);
  ASSERT_GT(pid, 0);
  const std::string uid = std::to_string(uid_), gid = std::to_string(gid_);
  EXPECT_EQ(ids_of(pid, "Uid:"), "\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(ids_of(pid, "Gid:"), "\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_NE(listener_log().find("as that operating-system user"), std::string::npos) << listener_log();
  expect_sealed(pid);
  // It serves: a stream, a transaction, and its database login is the client's.
  TZ_STREAM* stream = nullptr;
  ASSERT_EQ(TZ_stream_create(c, &stream), 0);
  EXPECT_EQ(TZ_stream_free(stream), 0);
  EXPECT_EQ(TZ_connection_start_transaction(c), 0);
  EXPECT_EQ(TZ_connection_commit_transaction(c), 0);
  EXPECT_GE(inst.count(std::string("SELECT count(*) FROM pg_stat_activity WHERE usename = '") + kOsUser +
                       "' AND datname = current_database()"),
            1);
  TZ_connection_free(c);

  // No session starts without the login's password (whether or not the login names a user), for a login without
  // an operating-system user, or for the super-user.
  struct Case {
    std::string login, password;
    int code;
  };
  const Case refusals[] = {
      {kOsUser, password_ + "x", TZE_INVALID_USER},
      {kOsUser, "", TZE_INVALID_USER},
      {"no_such_login_here", password_, TZE_INVALID_USER},
      {pg_settings().user, pg_settings().password, TZE_LOGIN_NOT_ALLOWED},
      {"root", password_, TZE_LOGIN_NOT_ALLOWED},
  };
  for (const Case& r : refusals) {
    SCOPED_TRACE(r.login);
    if (r.login == pg_settings().user && getpwnam(r.login.c_str()) != nullptr) continue;  // a user of that name
    const size_t started = count_of(listener_log(), " started for user ");
    TZ_CONNECTION* refused = nullptr;
    EXPECT_EQ(try_connect(r.login, r.password, &refused), r.code);
    if (refused != nullptr) TZ_connection_free(refused);
    EXPECT_EQ(count_of(listener_log(), " started for user "), started) << listener_log();
  }
  // The listener serves on. Its session cannot open the listener's session log, which stays the listener's own:
  // what it logs (a request code no request has, after which it ends) reaches the log through the descriptor the
  // listener hands it.
  ASSERT_EQ(try_connect(kOsUser, password_, &c), 0) << listener_log();
  const int last = TZ_connection_get_session_pid(c);
  EXPECT_EQ(TZ_request(c, 279, nullptr, nullptr, nullptr), TZE_NET_FAILURE);
  TZ_connection_free(c);
  const std::string line = std::to_string(last) + "/" + std::to_string(last) + "] Unrecognized command code 279!";
  EXPECT_TRUE(eventually([&] { return count_of(inst.session_log(), line) == 1; })) << inst.session_log();
  struct stat st {};
  ASSERT_EQ(stat((inst.home + "/tze_" + inst.name + ".log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

