// tze_errlog_test.cpp: the error log: line forms of flag 0/1, file mode, capture hook, long texts, and
// whole lines from concurrent writers. Unit tests of tze_errlog.cpp; each test works in its own temp folder.
#include "tze/tze_errlog.h"
#include "tze/tze_errlog_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tze/tze_errors.h"

namespace {

// Checks the error log by printing through it and comparing what arrives in real files, pipes,
// sockets and the capture sink. Each test starts with a zeroed log record and a fresh folder.
// TearDown removes the sink and closes the log, then expects its state to be freed, so a test may
// end with either still in place.
class ErrLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tze_errlog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // All zero means a closed log without state: impl is null and is_open is 0.
    memset(&log_, 0, sizeof log_);
  }
  void TearDown() override {
    // Both calls are needed, since the record is freed only when neither a sink nor a descriptor
    // is left.
    TZS_errlog_set_capture(&log_, nullptr, nullptr);
    TZS_errlog_close(&log_);
    EXPECT_EQ(log_.impl, nullptr);  // nothing left behind
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Works while the log is still open, because the log uses plain write() and holds nothing back
  // in a buffer. A missing file reads as an empty string.
  std::string read_file(const char* name = "tze_test.log") {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
  TZ_ERRLOG log_;
};

struct Captured {
  std::mutex mu;
  std::vector<std::string> texts;
};

void capture(void* ctx, const char* text) {
  auto* c = static_cast<Captured*>(ctx);
  std::lock_guard<std::mutex> guard(c->mu);
  // Stores a copy, as the pointer is good only during the call.
  c->texts.emplace_back(text);
}

// Groups 1 to 6 are date and time, 7 and 8 the process and thread ids, and 9 the text. The dot
// does not match a newline, so exactly one line fits.
const std::regex kPrefixed(R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) (\d+)/(\d+)\] (.*)\n)");

TEST_F(ErrLog, FlagZeroWritesAsFormattedAndFlagOnePrefixes) {
  ASSERT_EQ(TZS_errlog_open_io(&log_, dir_.c_str(), "tze_test.log", "a+"), 0);
  EXPECT_EQ(log_.is_open, 1);
  EXPECT_STREQ(log_.file_name, "tze_test.log");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/tze_test.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // %U takes UTF-16 and writes UTF-8, so U+00E9 becomes the bytes C3 A9. No newline is added, and
  // the next prefix follows the '|' directly.
  TZS_print_tzeerr(&log_, 0, "plain %d %U|", 7, u"caf\u00E9");
  TZS_print_tzeerr(&log_, 1, "DBMS error code: %d\n%U\n", -51, u"detail");
  std::string text = read_file();
  const std::string plain = "plain 7 caf\xC3\xA9|";
  ASSERT_EQ(text.compare(0, plain.size(), plain), 0) << text;
  std::string rest = text.substr(plain.size());
  std::smatch m;
  // The text holds a newline of its own, yet the prefix appears once: it goes before each text,
  // not each line.
  ASSERT_TRUE(std::regex_match(rest, m, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (\d+)/(\d+)\] )"
                                                   R"(DBMS error code: -51\ndetail\n)")))
      << rest;
  EXPECT_EQ(std::stol(m[1].str()), static_cast<long>(getpid()));

  // Reopening with "a+" appends.
  TZS_errlog_close(&log_);
  // The second close finds no record and must change nothing.
  TZS_errlog_close(&log_);
  EXPECT_EQ(log_.is_open, 0);
  ASSERT_EQ(TZS_errlog_open_io(&log_, dir_.c_str(), "tze_test.log", "a+"), 0);
  TZS_print_tzeerr(&log_, 0, "more\n");
  EXPECT_EQ(read_file(), text + "more\n");
}

TEST_F(ErrLog, OpenFailuresReturnCodes) {
  // O_CREAT makes the file but not its folder.
  EXPECT_EQ(TZS_errlog_open_io(&log_, (dir_ + "/missing").c_str(), "x.log", "a+"), TZE_TEMP_IO_ERROR);
  EXPECT_EQ(log_.is_open, 0);
  // An unknown mode letter is refused before a file is opened.
  EXPECT_EQ(TZS_errlog_open_io(&log_, dir_.c_str(), "x.log", "z"), TZE_TEMP_IO_ERROR);
  EXPECT_EQ(TZS_errlog_open_io(nullptr, dir_.c_str(), "x.log", "a+"), TZE_INVALID_POINTER);
  EXPECT_EQ(TZS_errlog_open_io(&log_, nullptr, "x.log", "a+"), TZE_INVALID_POINTER);
  EXPECT_EQ(TZS_errlog_open_io(&log_, dir_.c_str(), nullptr, "a+"), TZE_INVALID_POINTER);
}

TEST_F(ErrLog, CaptureSeesTextsWhetherOrNotTheFileIsOpen) {
  Captured cap;
  TZS_errlog_set_capture(&log_, capture, &cap);
  TZS_print_tzeerr(&log_, 0, "before open %s\n", "x");  // goes to stderr and the sink
  ASSERT_EQ(TZS_errlog_open_io(&log_, dir_.c_str(), "tze_test.log", "a+"), 0);
  TZS_print_tzeerr(&log_, 1, "while open\n");
  TZS_errlog_close(&log_);
  // The sink kept the record alive through the close, so this text is still captured and goes to
  // stderr instead of the file.
  TZS_print_tzeerr(&log_, 0, "after close\n");
  TZS_errlog_set_capture(&log_, nullptr, nullptr);
  TZS_print_tzeerr(&log_, 0, "not captured\n");
  TZS_print_tzeerr(nullptr, 0, "to stderr only\n");
  ASSERT_EQ(cap.texts.size(), 3u);
  EXPECT_EQ(cap.texts[0], "before open x\n");
  EXPECT_TRUE(std::regex_match(cap.texts[1], kPrefixed)) << cap.texts[1];
  EXPECT_EQ(cap.texts[2], "after close\n");
  std::string file = read_file();
  // The file holds just the text printed while it was open, with the same prefix bytes the sink
  // saw.
  EXPECT_EQ(file, cap.texts[1]);
}

TEST_F(ErrLog, LongTextIsWrittenWhole) {
  ASSERT_EQ(TZS_errlog_open_io(&log_, dir_.c_str(), "tze_test.log", "a+"), 0);
  std::string big(20000, 'q');
  std::u16string wide(5000, u'\u00E9');
  // The result is 20000 + 1 + 10000 + 5 = 30006 bytes, far beyond the 2048-byte stack buffer, so
  // this exercises the second formatting pass.
  TZS_print_tzeerr(&log_, 0, "%s|%U|end\n", big.c_str(), wide.c_str());
  std::string expect = big + "|";
  for (int i = 0; i < 5000; ++i) expect += "\xC3\xA9";
  expect += "|end\n";
  EXPECT_EQ(read_file(), expect);
}

TEST_F(ErrLog, ConcurrentWritersProduceWholeLines) {
  ASSERT_EQ(TZS_errlog_open_io(&log_, dir_.c_str(), "tze_test.log", "a+"), 0);
  Captured cap;
  // cap is destroyed before TearDown clears the sink; this works because the threads are joined
  // and clearing does not call the sink.
  TZS_errlog_set_capture(&log_, capture, &cap);
  const int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Letter and length differ by thread, from 100 'a' for thread 0 to 450 'h' for thread 7, so
      // a mixed line cannot match.
      std::string filler(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) TZS_print_tzeerr(&log_, 1, "thread %d line %d %s\n", t, i, filler.c_str());
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream in(read_file());
  std::string line;
  // Holds the line number expected next from each thread; the order between threads is left open.
  std::vector<std::vector<int>> next(kThreads, std::vector<int>(1, 0));
  int count = 0;
  const std::regex body(R"(thread (\d) line (\d+) ([a-z]+))");
  while (std::getline(in, line)) {
    std::smatch m;
    // getline drops the newline that kPrefixed requires.
    std::string whole = line + "\n";
    ASSERT_TRUE(std::regex_match(whole, m, kPrefixed)) << line.substr(0, 80);
    std::string tail = m[9].str();
    std::smatch b;
    ASSERT_TRUE(std::regex_match(tail, b, body)) << tail.substr(0, 80);
    int t = std::stoi(b[1].str());
    ASSERT_EQ(b[3].str(), std::string(100 + t * 50, static_cast<char>('a' + t)));
    EXPECT_EQ(std::stoi(b[2].str()), next[t][0]++);  // each thread's lines stay in order
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(cap.texts.size(), static_cast<size_t>(kThreads * kLines));
}

// A log handed over as a descriptor is taken only when it is a pipe or socket open for writing (never a file):
// the log then writes through a duplicate of its own, which it closes, and leaves the descriptor it was handed.
TEST_F(ErrLog, AHandedDescriptorIsTakenOnlyWhenItIsAConduitOpenForWriting) {
  const std::string path = dir_ + "/tze_test.log";
  const int log_file = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_GE(log_file, 0);
  int relay[2];
  ASSERT_EQ(pipe2(relay, O_CLOEXEC), 0);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  // Leaves sockets[0] as a pure reader; the direction from sockets[1] stays open for the accepted
  // case below.
  ASSERT_EQ(shutdown(sockets[0], SHUT_WR), 0);
  const int dev_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The file and /dev/null are writable but neither pipe nor socket, relay[0] is a pipe's read
  // end, and -1 and 999 are meant not to be open.
  for (int fd : {log_file, relay[0], dev_null, -1, 999}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(TZS_errlog_open_relay(&log_, fd, dir_.c_str(), "tze_test.log"), TZE_TEMP_IO_ERROR);
    EXPECT_EQ(log_.is_open, 0);
  }
  EXPECT_EQ(TZS_errlog_open_relay(nullptr, relay[1], dir_.c_str(), "tze_test.log"), TZE_INVALID_POINTER);

  for (int fd : {relay[1], sockets[1]}) {
    SCOPED_TRACE(fd);
    ASSERT_EQ(TZS_errlog_open_relay(&log_, fd, dir_.c_str(), "tze_test.log"), 0);
    EXPECT_EQ(log_.is_open, 1);
    EXPECT_STREQ(log_.file_name, "tze_test.log");
    TZS_print_tzeerr(&log_, 0, "through the handed descriptor\n");
    char got[64] = "";
    const int reader = fd == relay[1] ? relay[0] : sockets[0];
    // The text is 30 bytes, so one read takes it whole, and the zero-filled buffer keeps it
    // terminated.
    EXPECT_EQ(read(reader, got, sizeof got - 1), ssize_t(strlen("through the handed descriptor\n")));
    EXPECT_STREQ(got, "through the handed descriptor\n");
    TZS_errlog_close(&log_);
    EXPECT_EQ(log_.is_open, 0);
    // F_GETFD would fail on a closed descriptor, so this also shows that the log closed only its
    // duplicate.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "the handed descriptor is left as it was";
  }
  // The folder and file name given to the relay open are only recorded in the log.
  EXPECT_EQ(read_file(), "") << "nothing went to the file";
  for (int fd : {log_file, relay[0], relay[1], sockets[0], sockets[1], dev_null}) close(fd);
}

}  // namespace
