// pg_script_e2e_test.cpp: scripts/pg making a cluster of its own: the password it hands to initdb never
// passes through the shared temporary folder, and nothing of it is left once the cluster runs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "build_paths.h"
#include "test_deadline.h"

namespace {

// Runs scripts/pg with TMPDIR set to tmpdir; returns its exit status (-1 when it does not end in time).
int run_pg_script(const std::string& command, const std::string& dir, const std::string& tmpdir,
                  const std::function<void()>& while_running = [] {}) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TMPDIR", tmpdir.c_str(), 1);
    std::string script = std::string(PELMAR_SOURCE_DIR) + "/scripts/pg";
    execl(script.c_str(), script.c_str(), command.c_str(), "--dir", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pelmar::testing::Deadline deadline(180000);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (deadline.passed()) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    while_running();
    usleep(2000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

TEST(PgScript, TheInitdbPasswordNeverPassesThroughTheSharedTemporaryFolder) {
  if (access("/usr/lib/postgresql/15/bin/initdb", X_OK) != 0) GTEST_SKIP() << "PostgreSQL 15 is not installed";
  char tmp_template[] = "/tmp/pelmar_shared_tmp_XXXXXX";
  char dir_template[] = "/tmp/pelmar_pgscript_XXXXXX";
  ASSERT_NE(mkdtemp(tmp_template), nullptr);
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string tmpdir = tmp_template, dir = dir_template;
  // The server's owner must reach the folder, so the cluster's files stay inside it.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(tmpdir.c_str(), 01777), 0);

  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, tmpdir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  std::set<std::string> created;
  auto collect = [&] {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0) created.insert(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
  };
  int status = run_pg_script("start", dir, tmpdir, collect);
  collect();
  close(watch);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(created.empty()) << "created in the shared temporary folder: " << *created.begin();

  // Nothing of the password file is left beside the cluster; the settings file is the owner's alone.
  for (const std::string& name : entries(dir)) EXPECT_EQ(name.find("initdb-pw"), std::string::npos) << name;
  struct stat st {};
  ASSERT_EQ(stat((dir + "/env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  EXPECT_EQ(run_pg_script("stop", dir, tmpdir), 0);
  std::system(("rm -rf " + dir + " " + tmpdir).c_str());
}

}  // namespace
