// subprograms_test.cpp: starts real shell-script children through the manager and watches what it reports.
// Each script writes its arguments to a file, talks over the FIFOs and ends with the status it was sent.

#include "build_paths.h"
#include "svrsys/subprograms.h"
#include "test_deadline.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <dirent.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::mutex deaths_mutex;
std::condition_variable deaths_changed;
std::vector<std::pair<int, int>> deaths;

void record_death(int pid, int status) {
  std::lock_guard<std::mutex> lock(deaths_mutex);
  deaths.emplace_back(pid, status);
  deaths_changed.notify_all();
}

// The wait status reported for pid, or -1 when none came within the time (nominal seconds, stretched while the
// machine is loaded).
int wait_for_death(int pid, int seconds = 10) {
  std::unique_lock<std::mutex> lock(deaths_mutex);
  int status = -1;
  deaths_changed.wait_for(lock, std::chrono::milliseconds(pelmar::testing::scaled_ms(seconds * 1000)), [&] {
    for (auto& [dead, st] : deaths)
      if (dead == pid) {
        status = st;
        return true;
      }
    return false;
  });
  return status;
}

bool reported(int pid) {
  std::lock_guard<std::mutex> lock(deaths_mutex);
  for (auto& death : deaths)
    if (death.first == pid) return true;
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the spare probe sends back of its arguments, up to its closing "." line (or the FIFO's failure).
std::string read_handed(int fd) {
  std::string handed;
  char buf[512];
  while (handed.find("\n.\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    handed.append(buf, static_cast<size_t>(n));
  }
  return handed;
}

void write_script(const std::string& path, const std::string& body, const char* shell = "/bin/sh") {
  std::ofstream(path) << "#!" << shell << "\n" << body;
  chmod(path.c_str(), 0755);
}

// Writes its argument count and arguments beside itself, reads its exit status from the server-to-client
// FIFO (the last argument), answers on the client-to-server FIFO (the one before) and ends with that status.
const char kEchoScript[] =
    "{ echo \"$#\"; echo \"$0\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.args\"\n"
    "for a in \"$@\"; do c2s=\"$s2c\"; s2c=\"$a\"; done\n"
    "read code < \"$s2c\"\n"
    "echo \"started $code\" > \"$c2s\"\n"
    "exit \"$code\"\n";

class SubPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[] = "/tmp/subprograms_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    dir = base;
    fifo_dir = dir + "/fifo";
    script = dir + "/child.sh";
    write_script(script, kEchoScript);
    std::lock_guard<std::mutex> lock(deaths_mutex);
    deaths.clear();
  }
  void TearDown() override {
    SubPrograms_End();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  int start(const std::string& program, int pair, std::vector<char*> args, int* rfd, int* wfd) {
    return SubPrograms_StartProgram(nullptr, pair, program.c_str(), rfd, wfd, nullptr, static_cast<int>(args.size()),
                                    args.data());
  }

  std::string dir, fifo_dir, script;
};

std::string fifo_name(const std::string& folder, const char* kind, int pair) {
  return folder + "/tze_" + kind + "_FIFO_inst_" + std::to_string(pair);
}

TEST_F(SubPrograms, ChildGetsNineArgumentsTalksOverFifosAndIsReportedWithItsStatus) {
  ASSERT_EQ(SubPrograms_Initialize(fifo_dir.c_str(), "inst", record_death), 0);

  struct stat st;
  ASSERT_EQ(lstat(fifo_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (int pair = 0; pair < 2; ++pair)
    for (const char* kind : {"client_to_server", "server_to_client"}) {
      ASSERT_EQ(lstat(fifo_name(fifo_dir, kind, pair).c_str(), &st), 0) << kind << pair;
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, geteuid());
    }

  // The repeated pointer is dropped and not counted: five distinct arguments arrive.
  char instance[] = "inst", carried[] = "carried", client[] = "db;cs;lang;loc", user[] = "null=user", shm[] = "5_shm";
  std::vector<char*> args = {instance, carried, carried, client, user, shm};
  int rfd = -1, wfd = -1;
  int pid = SubPrograms_StartProgram(nullptr, 1, script.c_str(), &rfd, &wfd, nullptr, 5, args.data());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(fcntl(rfd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(wfd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  ASSERT_EQ(write(wfd, "7\n", 2), 2);
  char answer[32] = {};
  ASSERT_GT(read(rfd, answer, sizeof answer - 1), 0);
  EXPECT_STREQ(answer, "started 7\n");
  int status = wait_for_death(pid);
  ASSERT_NE(status, -1) << "death not reported";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  close(rfd);
  close(wfd);

  std::vector<std::string> expected = {"8", script,
                                       "inst", "carried",
                                       "db;cs;lang;loc", "null=user",
                                       "5_shm", std::to_string(getpid()),
                                       fifo_name(fifo_dir, "client_to_server", 1),
                                       fifo_name(fifo_dir, "server_to_client", 1)};
  EXPECT_EQ(lines_of(read_file(script + ".args")), expected);  // "$#" = 8 after $0: nine in all
  EXPECT_EQ(SubPrograms_ProgramAlive(pid), 0);
}

TEST_F(SubPrograms, ProgramThatCannotRunEndsWithStatusOne) {
  ASSERT_EQ(SubPrograms_Initialize(fifo_dir.c_str(), "inst", record_death), 0);
  int rfd = -1, wfd = -1;
  int pid = start(dir + "/no_such_program", 0, {}, &rfd, &wfd);
  ASSERT_GT(pid, 0);
  int status = wait_for_death(pid);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  close(rfd);
  close(wfd);
}

TEST_F(SubPrograms, ChildGivenAnEnvironmentSeesThatEnvironmentOnly) {
  ASSERT_EQ(SubPrograms_Initialize(fifo_dir.c_str(), "inst", record_death), 0);
  std::string lister = dir + "/env.sh";
  write_script(lister, "env > \"$0.env\"\n");
  setenv("PGPASSWORD", "listener-secret", 1);
  setenv("SUBPROGRAMS_OWN_SETTING", "1", 1);
  char home[] = "TZEHOME=/opt/pelmar", path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {home, path, nullptr};
  char a[] = "a";
  std::vector<char*> args = {a};
  int rfd = -1, wfd = -1;
  int pid = SubPrograms_StartProgramWithEnvironment(0, lister.c_str(), &rfd, &wfd, 1, args.data(), envp);
  unsetenv("PGPASSWORD");
  unsetenv("SUBPROGRAMS_OWN_SETTING");
  ASSERT_GT(pid, 0);
  int status = wait_for_death(pid);
  ASSERT_NE(status, -1);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(rfd);
  close(wfd);
  std::vector<std::string> names;
  for (const std::string& line : lines_of(read_file(lister + ".env"))) names.push_back(line.substr(0, line.find('=')));
  // The shell adds its own few (PWD and the like); nothing of this process's environment comes along.
  EXPECT_NE(std::find(names.begin(), names.end(), "TZEHOME"), names.end());
  for (const std::string& name : names) {
    EXPECT_NE(name.rfind("PG", 0), 0u) << name;
    EXPECT_NE(name, "SUBPROGRAMS_OWN_SETTING");
  }
  EXPECT_EQ(SubPrograms_StartProgramWithEnvironment(0, lister.c_str(), &rfd, &wfd, 1, args.data(), nullptr), -1);
}

TEST_F(SubPrograms, DeathsWhileHandlingIsOffAreReportedTogetherWhenSwitchedOn) {
  ASSERT_EQ(SubPrograms_Initialize(fifo_dir.c_str(), "inst", record_death), 0);
  ASSERT_EQ(SubPrograms_DeathHandling(0), 0);
  int fds[2][2];
  int pids[2];
  for (int pair = 0; pair < 2; ++pair) {
    pids[pair] = start(script, pair, {}, &fds[pair][0], &fds[pair][1]);
    ASSERT_GT(pids[pair], 0);
    std::string code = std::to_string(3 + pair) + "\n";
    ASSERT_EQ(write(fds[pair][1], code.data(), code.size()), static_cast<ssize_t>(code.size()));
  }
  // Wait for both to end without reaping them, then give the death thread time to (wrongly) report them.
  for (int pid : pids) {
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  }
  usleep(300 * 1000);
  EXPECT_FALSE(reported(pids[0]));
  EXPECT_FALSE(reported(pids[1]));

  ASSERT_EQ(SubPrograms_DeathHandling(1), 0);
  // Switching on reports them at once, on the calling thread.
  for (int pair = 0; pair < 2; ++pair) {
    ASSERT_TRUE(reported(pids[pair]));
    int status = wait_for_death(pids[pair], 0);
    EXPECT_EQ(WEXITSTATUS(status), 3 + pair);
    close(fds[pair][0]);
    close(fds[pair][1]);
  }
}

// A starter that runs more start-ups at once asks for more pairs: every child talks over its own pair while the
// others still wait on theirs. Counts outside 2 to the maximum are refused and make nothing.
TEST_F(SubPrograms, MorePairsServeStartUpsSideBySide) {
  for (int refused : {1, SUBPROGRAMS_MAX_PAIRS + 1}) {
    EXPECT_EQ(SubPrograms_InitializePairs(fifo_dir.c_str(), "inst", record_death, refused), -1) << refused;
    struct stat st;
    EXPECT_NE(lstat(fifo_name(fifo_dir, "client_to_server", 0).c_str(), &st), 0) << refused;
  }
  constexpr int kPairs = 5;
  ASSERT_EQ(SubPrograms_InitializePairs(fifo_dir.c_str(), "inst", record_death, kPairs), 0);
  int fds[kPairs][2];
  int pids[kPairs];
  for (int pair = 0; pair < kPairs; ++pair) {
    pids[pair] = start(script, pair, {}, &fds[pair][0], &fds[pair][1]);
    ASSERT_GT(pids[pair], 0) << pair;
  }
  int rfd = -1, wfd = -1;
  EXPECT_EQ(start(script, kPairs, {}, &rfd, &wfd), -1);  // no such pair
  // Answered last to first: each child reads its own code and ends with it.
  for (int pair = kPairs - 1; pair >= 0; --pair) {
    std::string code = std::to_string(10 + pair) + "\n";
    ASSERT_EQ(write(fds[pair][1], code.data(), code.size()), static_cast<ssize_t>(code.size()));
    char answer[32] = {};
    ASSERT_GT(read(fds[pair][0], answer, sizeof answer - 1), 0) << pair;
    EXPECT_EQ(std::string(answer), "started " + code);
    int status = wait_for_death(pids[pair]);
    EXPECT_EQ(WEXITSTATUS(status), 10 + pair);
    close(fds[pair][0]);
    close(fds[pair][1]);
  }
  EXPECT_EQ(SubPrograms_End(), 0);
  struct stat st;
  for (int pair = 0; pair < kPairs; ++pair)
    EXPECT_NE(lstat(fifo_name(fifo_dir, "server_to_client", pair).c_str(), &st), 0) << "End removes pair " << pair;
}

TEST_F(SubPrograms, StopTerminateAndAliveReachTheChild) {
  std::string sleeper = dir + "/sleeper.sh";
  write_script(sleeper, "exec sleep 30\n");
  ASSERT_EQ(SubPrograms_Initialize(fifo_dir.c_str(), "inst", record_death), 0);

  struct Case {
    int (*send)(int);
    int signal;
    bool block_sigterm_in_starter;
  };
  const Case cases[] = {{SubPrograms_StopProgram, SIGTERM, false},
                        {SubPrograms_StopProgram, SIGTERM, true},
                        {SubPrograms_TerminateProgram, SIGKILL, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal << " blocked " << c.block_sigterm_in_starter);
    // A SIGTERM blocked in the starting thread must not make the session deaf to a stop.
    if (c.block_sigterm_in_starter) SubPrograms_StopHandling(0);
    int rfd = -1, wfd = -1;
    int pid = start(sleeper, 0, {}, &rfd, &wfd);
    if (c.block_sigterm_in_starter) {
      EXPECT_EQ(SubPrograms_StopHandling(1), 1);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(SubPrograms_ProgramAlive(pid), 1);
    usleep(100 * 1000);  // let the shell exec sleep
    EXPECT_EQ(c.send(pid), 0);
    int status = wait_for_death(pid);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(SubPrograms_ProgramAlive(pid), 0);
    EXPECT_EQ(c.send(pid), -3);
    close(rfd);
    close(wfd);
  }
  EXPECT_EQ(SubPrograms_StopProgram(0), -3);
  EXPECT_EQ(SubPrograms_ProgramAlive(0), 0);
}

TEST_F(SubPrograms, InitializeRequiresPrivateFolderAndReplacesExistingEntries) {
  // A folder others may enter is refused and nothing is made in it.
  std::string shared = dir + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
  EXPECT_EQ(SubPrograms_Initialize(shared.c_str(), "inst", record_death), -1);
  struct stat st;
  EXPECT_NE(lstat(fifo_name(shared, "client_to_server", 0).c_str(), &st), 0);
  int rfd = -1, wfd = -1;
  EXPECT_EQ(start(script, 0, {}, &rfd, &wfd), -1);

  // A symbolic link standing for the folder is refused too.
  std::string link = dir + "/link";
  ASSERT_EQ(mkdir(fifo_dir.c_str(), 0700), 0);
  ASSERT_EQ(symlink(fifo_dir.c_str(), link.c_str()), 0);
  EXPECT_EQ(SubPrograms_Initialize(link.c_str(), "inst", record_death), -1);

  // An old entry at a FIFO name is replaced by a fresh FIFO.
  std::string old_entry = fifo_name(fifo_dir, "server_to_client", 1);
  std::ofstream(old_entry) << "stale";
  ASSERT_EQ(SubPrograms_Initialize(fifo_dir.c_str(), "inst", record_death), 0);
  ASSERT_EQ(lstat(old_entry.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  EXPECT_EQ(start(script, 2, {}, &rfd, &wfd), -1);  // no such pair
  EXPECT_EQ(SubPrograms_End(), 0);
  EXPECT_NE(lstat(old_entry.c_str(), &st), 0) << "End removes the FIFOs";
}

TEST_F(SubPrograms, EndWithoutInitializeTouchesNothing) {
  ASSERT_EQ(mkdir(fifo_dir.c_str(), 0700), 0);
  std::string entry = fifo_name(fifo_dir, "client_to_server", 0);
  std::ofstream(entry) << "keep";
  EXPECT_EQ(SubPrograms_End(), 0);
  EXPECT_EQ(read_file(entry), "keep");
}

int open_descriptors() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++count;
  if (d) closedir(d);
  return count;
}

TEST_F(SubPrograms, SpareGetsTheArgumentsAStartWouldGiveAndThePassedSocket) {
  ASSERT_EQ(SubPrograms_Initialize(fifo_dir.c_str(), "inst", record_death), 0);
  char home[] = "TZEHOME=/opt/pelmar", path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {home, path, nullptr};
  int channel = -1;
  int pid = SubPrograms_StartSpare(SPARE_PROBE_PROGRAM, envp, &channel);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(fcntl(channel, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "no other child may inherit the channel";
  // Waiting, loaded: its command line names its end of the channel, and it has the given environment only.
  std::vector<std::string> cmdline;
  pelmar::testing::eventually([&] {
    cmdline = pelmar::testing::process_texts(pid, "cmdline");
    return !cmdline.empty() && cmdline[0] == SPARE_PROBE_PROGRAM;
  }, 5000);
  ASSERT_EQ(cmdline.size(), 3u);
  EXPECT_EQ(cmdline[0], SPARE_PROBE_PROGRAM);
  EXPECT_EQ(cmdline[1], SUBPROGRAMS_SPARE_OPTION);
  EXPECT_EQ(pelmar::testing::process_texts(pid, "environ"), (std::vector<std::string>{home, path}));

  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  char instance[] = "inst", carried[] = "carried", client[] = "db;cs;lang;loc", user[] = "null=user", shm[] = "5_shm";
  std::vector<char*> args = {instance, carried, carried, client, user, shm};
  int rfd = -1, wfd = -1, child_socket = -2;
  ASSERT_EQ(SubPrograms_HandOver(channel, pid, 1, SPARE_PROBE_PROGRAM, &rfd, &wfd, 5, args.data(), ends[0],
                                 pelmar::testing::scaled_ms(10000), &child_socket),
            0);
  close(ends[0]);
  EXPECT_GE(child_socket, 3);
  // The very vector SubPrograms_StartProgram builds: nine arguments with the starter's id and the pair's FIFOs.
  std::vector<std::string> expected = {SPARE_PROBE_PROGRAM, "inst", "carried", "db;cs;lang;loc", "null=user",
                                       "5_shm", std::to_string(getpid()),
                                       fifo_name(fifo_dir, "client_to_server", 1),
                                       fifo_name(fifo_dir, "server_to_client", 1), "."};
  EXPECT_EQ(lines_of(read_handed(rfd)), expected);
  std::string reply = std::to_string(child_socket) + " 4\n";
  ASSERT_EQ(write(wfd, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  char hello[6] = {};
  EXPECT_EQ(recv(ends[1], hello, 5, MSG_WAITALL), 5);
  EXPECT_STREQ(hello, "hello");
  int status = wait_for_death(pid);
  ASSERT_NE(status, -1);
  EXPECT_EQ(WEXITSTATUS(status), 4);
  char rest[16];
  EXPECT_EQ(recv(channel, rest, sizeof rest, 0), 0) << "the spare closed its end after the receipt";
  for (int fd : {channel, ends[1], rfd, wfd}) close(fd);
}

TEST_F(SubPrograms, SpareTakesNothingButAHandOverAndAGoneSpareTakesNone) {
  ASSERT_EQ(SubPrograms_Initialize(fifo_dir.c_str(), "inst", record_death), 0);
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};
  struct Case {
    const char* what;
    std::string packet;  // empty: the channel is closed instead
  };
  const Case cases[] = {{"the starter closes the channel", ""},
                        {"a packet that is not a hand-over", "GET / HTTP/1.0"},
                        {"a header without its arguments", std::string("HSZT\3\0\0\0", 8)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int channel = -1;
    int pid = SubPrograms_StartSpare(SPARE_PROBE_PROGRAM, envp, &channel);
    ASSERT_GT(pid, 0);
    if (!c.packet.empty()) ASSERT_EQ(send(channel, c.packet.data(), c.packet.size(), 0), ssize_t(c.packet.size()));
    else close(channel);
    int status = wait_for_death(pid);
    ASSERT_NE(status, -1);
    EXPECT_EQ(WEXITSTATUS(status), 9);
    if (!c.packet.empty()) {
      char receipt[16];
      EXPECT_EQ(recv(channel, receipt, sizeof receipt, 0), 0) << "no receipt";
      close(channel);
    }
  }

  // A spare that has ended cannot be handed a start: refused at once, with no descriptor left open.
  int channel = -1;
  int pid = SubPrograms_StartSpare(SPARE_PROBE_PROGRAM, envp, &channel);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(SubPrograms_TerminateProgram(pid), 0);
  ASSERT_NE(wait_for_death(pid), -1);
  char a[] = "a";
  std::vector<char*> args = {a};
  int rfd = -1, wfd = -1, child_socket = -1;
  int before = open_descriptors();
  EXPECT_EQ(SubPrograms_HandOver(channel, pid, 0, SPARE_PROBE_PROGRAM, &rfd, &wfd, 1, args.data(), -1, 1000,
                                 &child_socket),
            -1);
  EXPECT_EQ(open_descriptors(), before);
  close(channel);
}

TEST_F(SubPrograms, TemplateForksSparesThatAreTheStartersChildrenAndServeAsSpares) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_EQ(SubPrograms_Initialize(fifo_dir.c_str(), "inst", record_death), 0);
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};
  int template_channel = -1;
  const int template_pid = SubPrograms_StartTemplate(SPARE_PROBE_PROGRAM, envp, &template_channel);
  ASSERT_GT(template_pid, 0);
  std::vector<std::pair<int, int>> spares;  // pid, channel
  for (int i = 0; i < 2; ++i) {
    int channel = -1;
    const int pid = SubPrograms_SpareFromTemplate(template_channel, 30000, &channel);
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, template_pid);
    EXPECT_EQ(fcntl(channel, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(pelmar::testing::process_parent(pid), getpid()) << "adopted by the starter before the answer";
    EXPECT_EQ(pelmar::testing::process_texts(pid, "environ"), std::vector<std::string>{path});
    spares.emplace_back(pid, channel);
  }
  EXPECT_NE(spares[0].first, spares[1].first);

  // The template ends once killed although its spares live: none of them kept its channel.
  ASSERT_EQ(SubPrograms_TerminateProgram(template_pid), 0);
  ASSERT_NE(wait_for_death(template_pid), -1);
  pollfd p{template_channel, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, pelmar::testing::scaled_ms(10000)), 1);
  char byte;
  EXPECT_EQ(recv(template_channel, &byte, 1, MSG_DONTWAIT), 0);
  int before = open_descriptors();
  int channel = -1;
  EXPECT_EQ(SubPrograms_SpareFromTemplate(template_channel, 1000, &channel), -1) << "a gone template makes none";
  EXPECT_EQ(open_descriptors(), before);
  close(template_channel);

  // Each spare takes its hand-over from the starter and is reaped and reported by it.
  for (auto [pid, spare_channel] : spares) {
    char a[] = "a";
    std::vector<char*> args = {a};
    int rfd = -1, wfd = -1, child_socket = -1;
    ASSERT_EQ(SubPrograms_HandOver(spare_channel, pid, 0, SPARE_PROBE_PROGRAM, &rfd, &wfd, 1, args.data(), -1,
                                   pelmar::testing::scaled_ms(10000), &child_socket),
              0);
    const std::vector<std::string> handed = lines_of(read_handed(rfd));
    ASSERT_GE(handed.size(), 2u);
    EXPECT_EQ(handed[1], "a");
    ASSERT_EQ(write(wfd, "-1 5\n", 5), 5);
    int status = wait_for_death(pid);
    ASSERT_NE(status, -1);
    EXPECT_EQ(WEXITSTATUS(status), 5);
    for (int fd : {spare_channel, rfd, wfd}) close(fd);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(SubProgramsSpareArguments, OnlyASparesCommandLineWaitsForAHandOver) {
  char prog[] = "sessiond", option[] = SUBPROGRAMS_SPARE_OPTION, nine[] = "9", word[] = "three", bad[] = "x1";
  struct Case {
    std::vector<char*> args;
    int answer;
  };
  const Case cases[] = {
      {{prog}, 0}, {{prog, nine, nine}, 0}, {{prog, option}, 0}, {{prog, option, nine, word}, 0},  // not a spare's
      {{prog, option, bad}, -1},                                                                      // no descriptor
  };
  for (const Case& c : cases) {
    std::vector<char*> args = c.args;
    args.push_back(nullptr);
    int argc = static_cast<int>(c.args.size());
    char** argv = args.data();
    EXPECT_EQ(SubPrograms_TakeHandOver(&argc, &argv), c.answer) << c.args.size();
    EXPECT_EQ(argc, static_cast<int>(c.args.size()));
    EXPECT_EQ(argv, args.data()) << "the arguments stay the program's own";
  }
}

TEST_F(SubPrograms, AsUserChildRunsSessionProgramWithTheUsersIdentityOnly) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs the super-user and the user nobody";
  // The home and its bin folder must be readable by the target user; the output folder writable.
  std::string home = dir + "/home";
  std::string out = dir + "/out";
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((home + "/bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  write_script(home + "/bin/sessiond", "{ echo \"$#\"; id -u; id -g; id -G; echo \"$LD_LIBRARY_PATH\"; } > " + out +
                                           "/ids\nenv > " + out + "/env\n");
  setenv("PGPASSWORD", "listener-secret", 1);
  ASSERT_EQ(SubPrograms_Initialize(fifo_dir.c_str(), "inst", record_death), 0);

  char a[] = "a", b[] = "b", c[] = "c", d[] = "d", e[] = "e";
  std::vector<char*> args = {a, b, c, d, e};
  int rfd = -1, wfd = -1;
  int pid = SubPrograms_StartProgramAsUser(nullptr, 0, home.c_str(), &rfd, &wfd, u"nobody", nullptr, nullptr, 5,
                                           args.data());
  ASSERT_GT(pid, 0);
  int status = wait_for_death(pid);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(rfd);
  close(wfd);
  std::vector<std::string> expected = {"8", std::to_string(nobody->pw_uid), std::to_string(nobody->pw_gid),
                                       std::to_string(nobody->pw_gid), home + "/lib:/usr/lib"};
  EXPECT_EQ(lines_of(read_file(out + "/ids")), expected);  // no group of root is left
  unsetenv("PGPASSWORD");
  for (const std::string& line : lines_of(read_file(out + "/env"))) EXPECT_NE(line.rfind("PG", 0), 0u) << line;

  // An unknown user ends the child with status 1.
  pid = SubPrograms_StartProgramAsUser(nullptr, 0, home.c_str(), &rfd, &wfd, u"no_such_user_here", nullptr, nullptr,
                                       5, args.data());
  ASSERT_GT(pid, 0);
  status = wait_for_death(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  close(rfd);
  close(wfd);
}

// On channels of its own: the child runs as the user, gets "fd:" names for the two channels and inherits them and
// the descriptor it is given, nothing else of this process's: its standard input and output are /dev/null and its
// standard error the pipe it is given; a super-user identity is refused before any fork.
TEST_F(SubPrograms, AsUserOnChannelsInheritsItsChannelsAndTheGivenDescriptorOnly) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs the super-user and the user nobody";
  std::string out = dir + "/out";
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  // Its identity, its arguments and its open descriptors; then five bytes from the listener echoed back. The
  // channels' numbers are whatever this process has free, often above 9, which dash cannot redirect: bash runs it.
  const std::string program = dir + "/as_user.sh";
  write_script(program,
               "to=${7#fd:}; from=${8#fd:}; in=$(readlink /proc/$$/fd/0); std=$(readlink /proc/$$/fd/1)\n"
               "{ echo \"$#\"; id -u; id -g; id -G; echo \"$6\"; ls /proc/$$/fd | sort -n | tr '\\n' ' '; "
               "echo; echo \"$in\"; echo \"$std\"; echo \"$7 $8\"; readlink /proc/$$/fd/$to /proc/$$/fd/$from | "
               "cut -d: -f1 | tr '\\n' ' '; echo; } > " + out + "/seen\n"
               "echo \"to the error stream\" >&2\n"
               "head -c 5 <&$from >&$to\n",
               "/bin/bash");
  ASSERT_EQ(SubPrograms_Initialize(fifo_dir.c_str(), "inst", record_death), 0);
  // Descriptors this process holds up to 9 (as a test runner's inherited ones may), so that the channels are
  // numbered above 9 on every run, not only on a busy one.
  std::vector<int> low;
  for (int fd = 0; fd < 9 && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) low.push_back(fd);
  // 40: a descriptor left without close-on-exec by someone else; 41: the one handed over.
  for (int fd : {40, 41}) {
    const int opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(fd == 40 ? dup2(opened, fd) : dup3(opened, fd, O_CLOEXEC), fd);
    close(opened);
  }
  SubPrograms_User who{};
  ASSERT_EQ(SubPrograms_LookUpUser("nobody", &who), 0);
  char a[] = "a", b[] = "b", c[] = "c", d[] = "d", e[] = "e";
  std::vector<char*> args = {a, b, c, d, e};
  const int keep[] = {41, -1};
  int rfd = -1, wfd = -1;
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  int pid = SubPrograms_StartProgramAsUserOnChannels(&who, program.c_str(), 5, args.data(), environ, keep, 2, err[1],
                                                     &rfd, &wfd);
  close(err[1]);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(wfd, "hello", 5), 5);
  char echoed[6] = {0};
  pollfd p{rfd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, pelmar::testing::scaled_ms(10000)), 1);
  EXPECT_EQ(read(rfd, echoed, 5), 5);
  EXPECT_STREQ(echoed, "hello");
  int status = wait_for_death(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string errors;
  char chunk[256];
  for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) errors.append(chunk, size_t(n));
  close(err[0]);
  EXPECT_EQ(errors, "to the error stream\n");
  const std::vector<std::string> seen = lines_of(read_file(out + "/seen"));
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0], "8");
  EXPECT_EQ(seen[1], std::to_string(nobody->pw_uid));
  EXPECT_EQ(seen[2], std::to_string(nobody->pw_gid));
  EXPECT_EQ(seen[3], std::to_string(nobody->pw_gid));  // no group of root is left
  EXPECT_EQ(seen[4], std::to_string(getpid()));
  std::vector<std::string> fds;
  for (std::stringstream in(seen[5]); in.good();) {
    std::string fd;
    if (in >> fd) fds.push_back(fd);
  }
  EXPECT_NE(std::find(fds.begin(), fds.end(), "41"), fds.end()) << seen[5];
  EXPECT_EQ(std::find(fds.begin(), fds.end(), "40"), fds.end()) << seen[5];
  EXPECT_EQ(seen[6], "/dev/null");
  EXPECT_EQ(seen[7], "/dev/null");
  // The last two arguments name the two channels the child holds, both sockets, numbered above 9 here.
  int to = -1, from = -1;
  ASSERT_EQ(std::sscanf(seen[8].c_str(), "fd:%d fd:%d", &to, &from), 2) << seen[8];
  EXPECT_GT(to, 9);
  EXPECT_GT(from, 9);
  EXPECT_NE(to, from);
  for (int fd : {to, from}) EXPECT_NE(std::find(fds.begin(), fds.end(), std::to_string(fd)), fds.end()) << seen[5];
  EXPECT_EQ(seen[9], "socket socket ");
  close(rfd);
  close(wfd);
  close(40);
  close(41);
  for (int fd : low) close(fd);

  SubPrograms_User root{};
  ASSERT_EQ(SubPrograms_LookUpUser("root", &root), 0);
  EXPECT_EQ(SubPrograms_StartProgramAsUserOnChannels(&root, program.c_str(), 5, args.data(), environ, nullptr, 0, -1,
                                                     &rfd, &wfd),
            -1);
  EXPECT_EQ(SubPrograms_StartProgramAsUserOnChannels(&who, program.c_str(), 5, args.data(), environ, nullptr, 0, 2,
                                                     &rfd, &wfd),
            -1)
      << "the listener's own standard error is never handed on";
  SubPrograms_FreeUser(&root);
  EXPECT_EQ(SubPrograms_LookUpUser("no_such_user_here", &root), -1);
  EXPECT_EQ(root.groups, nullptr);
  SubPrograms_FreeUser(&who);
}

}  // namespace
