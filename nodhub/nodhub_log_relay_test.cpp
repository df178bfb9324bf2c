// nodhub_log_relay_test.cpp: as-user sessions' log lines relayed into the session log, each marked as its
// session's; and the accounts that may not be a session's user.
#include "nodhub_log_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nodhub_as_user.h"
#include "test_deadline.h"

namespace {

using pelmar::testing::eventually;

// 2024-03-05 06:07:08 local time.
time_t a_moment() {
  struct tm t {};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 6;
  t.tm_min = 7;
  t.tm_sec = 8;
  t.tm_isdst = -1;
  return mktime(&t);
}

// A line keeps a stamp of its own session; anything else gets one, and control characters go.
TEST(NodhubLogRelay, EachLineIsMarkedAsItsSessions) {
  const std::string stamp = "[2024-03-05 06:07:08 4242/4242] ";
  const struct {
    std::string line, logged;
  } cases[] = {
      {"[2023-12-31 23:59:59 4242/4250] Unrecognized command code 279!",
       "[2023-12-31 23:59:59 4242/4250] Unrecognized command code 279!\n"},
      {"DBMS error code: -1", stamp + "DBMS error code: -1\n"},
      {"", stamp + "\n"},
      // Another process's stamp, the listener's or another session's, is only text of this session's line.
      {"[2023-12-31 23:59:59 1/1] session 7 started for user admin",
       stamp + "[2023-12-31 23:59:59 1/1] session 7 started for user admin\n"},
      {"[2023-12-31 23:59:59 42420/1] longer pid", stamp + "[2023-12-31 23:59:59 42420/1] longer pid\n"},
      {"[2023-12-31 23:59:59 424/1] shorter pid", stamp + "[2023-12-31 23:59:59 424/1] shorter pid\n"},
      {"[2023-1x-31 23:59:59 4242/1] not a stamp", stamp + "[2023-1x-31 23:59:59 4242/1] not a stamp\n"},
      // A carriage return, an escape, a C1 control in UTF-8 and DEL could redraw a terminal over other lines.
      {"ok\r[2023-12-31 23:59:59 1/1] forged", stamp + "ok?[2023-12-31 23:59:59 1/1] forged\n"},
      {"colour \x1b[31mred\x7f", stamp + "colour ?[31mred?\n"},
      {"csi \xc2\x9b" "2J, caf\xc3\xa9\ttab", stamp + "csi ?2J, caf\xc3\xa9\ttab\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(nodhub_relay_line(c.line, 4242, a_moment()), c.logged);
  }
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nodhub_relay_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_fd_ = open((dir_ + "/tze_inst.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
  }
  void TearDown() override {
    close(log_fd_);
    EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  std::string log() {
    std::ifstream in(dir_ + "/tze_inst.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A pipe handed to the relay for session pid; the write end for the test.
  int session_pipe(NodhubLogRelay& relay, int pid) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    relay.add(p[0], pid);
    return p[1];
  }
  std::string dir_;
  int log_fd_ = -1;
};

// Two sessions write at once, in pieces cut anywhere: each line reaches the log whole, marked as its session's,
// in its session's order; a line left without its end is written when its pipe ends; the stop writes what is
// left and returns.
TEST_F(Relay, LinesOfSessionsReachTheLogWholeAndMarked) {
  NodhubLogRelay relay(log_fd_);
  ASSERT_TRUE(relay.running());
  const int a = session_pipe(relay, 100), b = session_pipe(relay, 200);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::string a_text = "[2024-01-01 00:00:00 100/101] first of a\ncontinued\n[2024-01-01 00:00:01 100/100] last";
  const std::string b_text = "[2024-01-01 00:00:00 200/200] only line of b\n";
  for (size_t i = 0; i < a_text.size() || i < b_text.size(); i += 7) {
    if (i < a_text.size()) { ASSERT_EQ(write(a, a_text.data() + i, std::min<size_t>(7, a_text.size() - i)) > 0, true); }
    if (i < b_text.size()) { ASSERT_EQ(write(b, b_text.data() + i, std::min<size_t>(7, b_text.size() - i)) > 0, true); }
  }
  close(a);
  EXPECT_TRUE(eventually([&] { return log().find("last\n") != std::string::npos; })) << log();
  const int c = session_pipe(relay, 300);
  ASSERT_EQ(write(c, "left at the stop", 16), 16);
  relay.stop();
  relay.stop();
  close(b);
  close(c);
  std::vector<std::string> lines;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << log();
  std::vector<std::string> of_a, rest;
  for (const std::string& line : lines) (line.find(" 100/") != std::string::npos ? of_a : rest).push_back(line);
  ASSERT_EQ(of_a.size(), 3u) << log();
  EXPECT_EQ(of_a[0], "[2024-01-01 00:00:00 100/101] first of a");
  EXPECT_EQ(of_a[1].substr(of_a[1].find(']')), "] continued");
  EXPECT_NE(of_a[1].find(" 100/100] "), std::string::npos);
  EXPECT_EQ(of_a[2], "[2024-01-01 00:00:01 100/100] last");
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_NE(std::find(rest.begin(), rest.end(), "[2024-01-01 00:00:00 200/200] only line of b"), rest.end());
  EXPECT_NE(log().find(" 300/300] left at the stop\n"), std::string::npos) << log();
}

// A line without an end is written in pieces of at most 64 KiB, each a line of the session's.
TEST_F(Relay, AnEndlessLineIsCutIntoLines) {
  NodhubLogRelay relay(log_fd_);
  const int a = session_pipe(relay, 7);
  const std::string big(200 * 1024, 'x');
  size_t done = 0;
  while (done < big.size()) {
    ssize_t n = write(a, big.data() + done, big.size() - done);
    ASSERT_GT(n, 0);
    done += size_t(n);
  }
  close(a);
  EXPECT_TRUE(eventually([&] { return log().size() >= big.size(); }));
  relay.stop();
  std::istringstream in(log());
  size_t xs = 0, count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_EQ(line.rfind("[", 0), 0u);
    const size_t body = line.find("] ") + 2;
    EXPECT_LE(line.size() - body, 64u * 1024);
    EXPECT_EQ(line.find_first_not_of('x', body), std::string::npos);
    xs += line.size() - body;
  }
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(xs, big.size());
}

// Accounts of the super-user's, by user id or by group, are refused; any other is not.
TEST(NodhubAsUser, AccountsOfTheSuperUserAreRefused) {
  const struct {
    unsigned uid, gid;
    std::vector<unsigned> groups;
    bool refused;
  } cases[] = {{0, 0, {0}, true},          {0, 1000, {1000}, true},       {1000, 0, {0}, true},
               {1000, 1000, {1000, 0}, true}, {1000, 1000, {1000, 27}, false}, {999, 995, {995}, false},
               {1, 1, {1}, false}};
  for (const auto& c : cases) {
    std::vector<unsigned> groups = c.groups;
    SubPrograms_User who{c.uid, c.gid, int(groups.size()), groups.data()};
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
    EXPECT_EQ(nodhub_as_user_refusal(who) != nullptr, c.refused);
  }
}

}  // namespace
