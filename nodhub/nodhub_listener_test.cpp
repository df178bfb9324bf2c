// nodhub_listener_test.cpp: the real listener program with the test session program, end to end on
// loopback: connect in every link mode, requests, failures, hostile peers, the password, SIGTERM; each with
// and without the spare session, and the spare's own life (replaced when killed, held off when it cannot run).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "listener_log.h"
#include "test_deadline.h"
#include "test_process.h"
#include "test_program.h"
#include "nodhub_connect.h"
#include "svrsys/subprograms.h"
#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_link.h"

namespace {

using namespace std::chrono_literals;

// A missing or unreadable file comes back as an empty string, not as an error. Callers count on
// this: start_listener polls the port file until it is no longer empty, and log() can be searched
// before the listener has written anything.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using pelmar::testing::eventually;
using pelmar::testing::scaled_ms;
using pelmar::testing::wait_status;

// Signal 0 delivers nothing and only asks whether the pid exists. ESRCH alone counts as gone, so a
// process that exists but may not be signalled is still there, and so is one that has exited but
// has not yet been reaped by its parent.
bool process_gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Gives each test a temporary home and a listener process of its own, on a port the system picks.
// The derived class says through spares() whether spare sessions are kept. Tests observe the
// listener through its log, its port file and the reports its sessions write.
class NodhubBase : public ::testing::Test {
 protected:
  // Whether the listener keeps a spare session.
  virtual bool spares() const = 0;

  // Runs after construction, so the spares() call in start_listener reaches the derived class. A
  // fatal failure here, also one inside start_listener, makes the test framework skip the test
  // body and go on to TearDown.
  void SetUp() override {
    // mkdtemp overwrites the X characters with the name it chose, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/nodhub_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    reports_ = home_ + "/reports";
    ASSERT_EQ(mkdir(reports_.c_str(), 0700), 0);
    instance_ = "t" + std::to_string(getpid());
    // Has to be set before start_listener, because the listener gets its environment as a copy at
    // the fork. report() reads from the same directory.
    setenv("FAKE_SESSION_DIR", reports_.c_str(), 1);
    unsetenv("TZE_ADMIN_PASSWORD");  // these runs keep no shared state
    start_listener();
  }

  void TearDown() override {
    // The guard matters: kill with pid -1 would signal every process this user may signal. A test
    // that stops the listener itself therefore sets listener_pid_ back to -1.
    if (listener_pid_ > 0) {
      kill(listener_pid_, SIGTERM);
      wait_status(listener_pid_, 10000);  // killed when it does not stop
    }
    // Comes after the wait above, so the listener no longer writes into the home while it is being
    // removed.
    std::system(("rm -rf " + home_).c_str());
  }

  // Starts the listener in the foreground as a child and returns once its port is known. Port 0
  // lets the system choose a free one, so the number has to be read back from the port file.
  void start_listener(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {NODHUB_PROGRAM,      "--home",          home_, "--port", "0", "--instance",
                                     instance_,           "--session-program", FAKE_SESSION_PROGRAM,
                                     "--spare-sessions",  spares() ? "2" : "0", "--foreground"};
    // The extra arguments go last, so an option given twice appears here with its later value.
    // ASpareThatCannotRunIsRetriedEverLessOftenAndClientsGetNewSessions repeats --session-program
    // and needs that later value to win.
    args.insert(args.end(), extra.begin(), extra.end());
    listener_pid_ = fork();
    ASSERT_GE(listener_pid_, 0);
    if (listener_pid_ == 0) {
      std::vector<char*> argv;
      // The pointers refer to the strings in args, which stays alive until execv replaces the
      // process image. execv needs the null pointer that follows to find the end of the list.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers copied
      // from the test process, which would otherwise run and be flushed a second time in the
      // child.
      _exit(127);
    }
    std::string port_file = home_ + "/tmp/nodhub_" + instance_ + ".port";
    // On a restart in the same home this works only if the previous listener took its port file
    // away when it stopped; a leftover file would end the wait at once with the old port.
    ASSERT_TRUE(eventually([&] { return !read_file(port_file).empty(); })) << log();
    port_ = std::stoi(read_file(port_file));
  }

  // Asks for a normal stop and expects exit status 0. It has to run before a second
  // start_listener, which overwrites listener_pid_ and would leave the first listener without
  // anyone to stop it.
  void stop_listener() {
    kill(listener_pid_, SIGTERM);
    EXPECT_EQ(wait_status(listener_pid_), 0) << log();
    listener_pid_ = -1;
  }

  std::string log() { return read_file(home_ + "/tmp/nodhub_" + instance_ + ".log"); }

  // Worked out from the log text, not from the process table, so it can trail the real state for a
  // moment; callers poll it with eventually. The front entry is the spare the next client is
  // expected to get.
  std::vector<int> waiting_spares() { return pelmar::testing::listener_waiting_spares(log()); }
  // Waits for the spare the next client gets to be another than `other`; its pid, or 0.
  int await_spare(int other = 0) { return pelmar::testing::listener_await_spare([this] { return log(); }, other); }

  // Reads the key=value lines that a session wrote about itself. A missing report gives an empty
  // map, and r["key"] then yields an empty string, so the comparison fails instead of the test
  // crashing.
  std::map<std::string, std::string> report(int pid) {
    std::map<std::string, std::string> values;
    std::ifstream in(reports_ + "/session_" + std::to_string(pid) + ".txt");
    std::string line;
    while (std::getline(in, line)) {
      // Splits at the first '=', so a value may contain further ones: "password=a=b" gives "a=b".
      // A line without '=' is dropped, which is why a value with a line break is read back only up
      // to that break.
      size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

  // Connects through the client library to the fixture's listener and returns its code, 0 for
  // success. The name hides the socket call inside the fixture, which is why raw sockets are
  // connected with ::connect.
  int connect(const char* user, const char* password, int mode, TZ_CONNECTION** conn,
              TZ_EXTENDED_ERROR* xerr = nullptr) {
    std::string port = std::to_string(port_);
    return TZ_connection_create_mode("127.0.0.1", port.c_str(), instance_.c_str(), "gisdb;UTF-8;en_US.UTF-8;en_US",
                                     user, password, mode, conn, xerr);
  }

  // Opens a plain TCP connection to the listener without the client library, for records put
  // together by hand. The caller closes the descriptor.
  int raw_connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int ms = scaled_ms(15000);
    // timeval takes whole seconds and the rest in microseconds: 22500 ms becomes 22 s and 500000
    // us. With this limit a listener that does not answer makes recv fail instead of hanging the
    // test.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  std::string home_, reports_, instance_;
  int listener_pid_ = -1;
  int port_ = 0;
};

// Every behaviour of a session start holds with the spare and without it.
class NodhubTest : public NodhubBase, public ::testing::WithParamInterface<bool> {
 protected:
  // The suite is instantiated with false and true, so each TEST_P body runs twice, and its
  // expectations have to branch on spares() wherever the two runs differ.
  bool spares() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Spare, NodhubTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithSpare" : "WithoutSpare";
                         });

// For tests about the spares themselves, which would have nothing to check without them; hence a
// fixed true and no parameter.
class NodhubSpareTest : public NodhubBase {
 protected:
  bool spares() const override { return true; }
};

// A new user's first look, with no home set up yet: the usage names every option with its settings key, says the
// defaults, and exits 0 without starting anything, whatever else stands on the line.
TEST(NodhubProgram, HelpNamesEveryOptionWithItsDefaultAndExitsZero) {
  // Each entry is searched with a line break and two spaces in front, so it has to begin a line of
  // its own in the usage; a mention in the middle of another line does not count.
  const char* const options[] = {
      "--home DIR (HOME)", "--instance NAME (INSTANCE)", "--port N (PORT)", "--listen ADDRESS (LISTEN)",
      "--port-file FILE (PORT_FILE)", "--session-program PATH (SESSION_PROGRAM)", "--admin-user LOGIN (ADMIN_USER)",
      "--admin-database NAME (ADMIN_DATABASE)", "--admin-password-file FILE (ADMIN_PASSWORD_FILE)",
      "--db-host HOST (DB_HOST)", "--db-port PORT (DB_PORT)", "--db-sslmode MODE (DB_SSLMODE)", "--io-mode N (IO_MODE)",
      "--spare-sessions N (SPARE_SESSIONS)", "--fifo-dir DIR (FIFO_DIR)", "--log FILE (LOG_FILE)",
      "--os-authentication 0|1 (OS_AUTHENTICATION)", "--session-as-user 0|1 (SESSION_AS_USER)", "--foreground",
      "-h, --help"};
  // The last line puts an unknown option before --help: the help still has to win, although that
  // option alone would be an error.
  const std::vector<std::string> lines[] = {{"--help"}, {"-h"}, {"--port", "0", "--bogus", "--help"}};
  for (const std::vector<std::string>& args : lines) {
    SCOPED_TRACE(args.back());
    const pelmar::testing::ProgramRun r = pelmar::testing::run_program(NODHUB_PROGRAM, args, {"TZEHOME="});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // rfind with position 0 can match only at the start, so this is a prefix test: nothing may be
    // printed before the usage.
    EXPECT_EQ(r.output.rfind("usage: nodhub", 0), 0u) << r.output;
    for (const char* option : options)
      EXPECT_NE(r.output.find(std::string("\n  ") + option), std::string::npos) << option;
    for (const char* fallback : {"(default 127.0.0.1", "(default 2)", "(default 1)", "(default $TZEHOME)",
                                 "(default <home>/bin/sessiond)", "(default \"tze\")"})
      EXPECT_NE(r.output.find(fallback), std::string::npos) << fallback;
  }
  // A mistyped option points at the usage.
  const pelmar::testing::ProgramRun bad = pelmar::testing::run_program(NODHUB_PROGRAM, {"--prot", "0"}, {"TZEHOME="});
  // Status 2 sets a wrong command line apart from the 0 of a requested help.
  EXPECT_EQ(bad.exit_code, 2) << bad.output;
  EXPECT_NE(bad.output.find("unknown option --prot (nodhub --help lists the options)"), std::string::npos)
      << bad.output;
}

TEST_P(NodhubTest, EveryLinkModeGreetsPassesTheParametersAndEndsOnRequest23) {
  for (int mode : {TZ_IO_MODE_INHERITED, TZ_IO_MODE_UNIX, TZ_IO_MODE_TCP}) {
    SCOPED_TRACE(mode);
    // Has to be read before connecting, because the connection uses the spare up. In the later
    // rounds of the loop this also waits until a replacement is ready, and a result of 0 means
    // that none came.
    const int spare = spares() ? await_spare() : 0;
    if (spares()) { ASSERT_GT(spare, 0) << log(); }
    TZ_CONNECTION* conn = nullptr;
    ASSERT_EQ(connect("scott", "tiger pass", mode, &conn), 0) << log();
    _TZ_ReleaseInfo rel{};
    ASSERT_EQ(TZ_connection_get_release(conn, &rel), 0);
    EXPECT_EQ(rel.major, 9);
    EXPECT_EQ(rel.minor, 2);
    EXPECT_EQ(rel.release, 92011);
    EXPECT_EQ(rel.description[0], u'P');
    int32_t blob = 0, pool = 0;
    TZ_connection_get_limits(conn, &blob, &pool);
    EXPECT_EQ(blob, 1000000);
    EXPECT_EQ(pool, 7);
    EXPECT_EQ(TZ_connection_get_io_mode(conn), mode);
    int pid = TZ_connection_get_session_pid(conn);
    ASSERT_GT(pid, 0);

    if (spares()) { EXPECT_EQ(pid, spare) << "the waiting spare serves the client\n" << log(); }
    auto r = report(pid);
    EXPECT_EQ(r["spare"], spares() ? "1" : "0");
    EXPECT_EQ(r["instance"], instance_);
    EXPECT_EQ(r["nls"], "gisdb;UTF-8;en_US.UTF-8;en_US");
    EXPECT_EQ(r["user"], "scott");
    EXPECT_EQ(r["password"], "tiger pass");
    EXPECT_EQ(r["io_mode"], std::to_string(mode));
    EXPECT_EQ(r["home"], home_);
    // Holds for spares too: although they are forked from a template, the listener is their
    // parent.
    EXPECT_EQ(r["parent"], std::to_string(listener_pid_));
    // The two ways to reach a session exclude each other. In inherited mode it is handed the
    // client's socket and no valid token; in the UNIX and TCP modes it gets a token to check and
    // no socket.
    EXPECT_EQ(r["socket_given"], mode == TZ_IO_MODE_INHERITED ? "1" : "0");
    EXPECT_EQ(r["token_valid"], mode == TZ_IO_MODE_INHERITED ? "0" : "1");
    EXPECT_FALSE(r["nodename"].empty());

    ASSERT_EQ(TZ_connection_end(conn), 0);
    // Ending the session leaves the connection object valid, so a later request returns -14
    // instead of touching freed memory. TZ_connection_free is still needed.
    EXPECT_EQ(TZ_connection_start_transaction(conn), -14);
    TZ_connection_free(conn);
    // The listener can name an exit status only after it has reaped the child. Once this line is
    // in the log the pid is therefore gone, and the check that follows needs no polling.
    std::string ended = "session " + std::to_string(pid) + " (user scott) ended: exit status 0 (normal end)";
    EXPECT_TRUE(eventually([&] { return log().find(ended) != std::string::npos; })) << log();
    EXPECT_TRUE(process_gone(pid));
  }
  if (!spares()) { EXPECT_EQ(log().find("spare session"), std::string::npos) << log(); }
}

TEST_P(NodhubTest, CoreRequestsReachTheSessionAndBack) {
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect("scott", "", TZ_IO_MODE_INHERITED, &conn), 0) << log();
  EXPECT_EQ(report(TZ_connection_get_session_pid(conn))["password"], "");

  EXPECT_EQ(TZ_connection_start_transaction(conn), 0);
  // The session keeps the transaction state: a second start gives -68, and after the commit a
  // rollback gives -14 because nothing is open.
  EXPECT_EQ(TZ_connection_start_transaction(conn), -68);
  TZ_EXTENDED_ERROR err{};
  // Returns the code of the last request as well as filling the structure: -68 here, and 0 further
  // down after a stream was closed without error.
  EXPECT_EQ(TZ_connection_get_ext_error(conn, &err), -68);
  EXPECT_EQ(err.dbms_error, 1234);
  EXPECT_STREQ(err.err_msg1, "transaction already open");
  EXPECT_STREQ(err.err_msg2, "detail text");
  EXPECT_EQ(TZ_connection_commit_transaction(conn), 0);
  EXPECT_EQ(TZ_connection_rollback_transaction(conn), -14);

  // The session has no catalogue (-1011): the library's own text stands in.
  char text[TZ_ERROR_TEXT_BYTES];
  EXPECT_EQ(TZ_connection_get_error_string(conn, -37, text), 0);
  EXPECT_STREQ(text, "DBMS table not found");

  const int32_t spec[10] = {1000, 2000, 30, 40, 50, 60, 0, 0, 90, 100};
  EXPECT_EQ(TZ_connection_set_stream_spec(conn, spec), 0);
  int32_t back[10] = {};
  EXPECT_EQ(TZ_connection_get_stream_spec(conn, back), 0);
  EXPECT_EQ(memcmp(spec, back, sizeof spec), 0);

  TZ_STREAM* s1 = nullptr;
  TZ_STREAM* s2 = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &s1), 0);
  ASSERT_EQ(TZ_stream_create(conn, &s2), 0);
  EXPECT_EQ(TZ_stream_get_id(s2), TZ_stream_get_id(s1) + 1);
  int32_t mn, mx, objs, raster;
  // The sizes come from the spec set on the connection before the stream was created: entries 0,
  // 1, 2 and 9 of the array, that is 1000, 2000, 30 and 100.
  TZ_stream_get_buffer_sizes(s1, &mn, &mx, &objs, &raster);
  EXPECT_EQ(mn, 1000);
  EXPECT_EQ(mx, 2000);
  EXPECT_EQ(objs, 30);
  EXPECT_EQ(raster, 100);
  EXPECT_EQ(TZ_stream_close(s1, 1), 0);
  EXPECT_EQ(TZ_stream_get_ext_error(s1, &err), 0);
  EXPECT_EQ(TZ_stream_free(s1), 0);
  EXPECT_EQ(TZ_stream_free(s2), 0);
  TZ_connection_free(conn);  // ends the session itself
  EXPECT_TRUE(eventually([&] { return log().find("exit status 0 (normal end)") != std::string::npos; })) << log();
}

TEST_P(NodhubTest, TwoClientsAtOnceGetTwoSessions) {
  TZ_CONNECTION* conns[2] = {};
  int rcs[2] = {-1, -1};
  // Each thread writes only its own array elements, and they are read after both joins, so no lock
  // is needed. The assertions also wait for the joins, since returning with a thread still
  // joinable would terminate the program.
  std::thread a([&] { rcs[0] = connect("alice", "a", TZ_IO_MODE_INHERITED, &conns[0]); });
  std::thread b([&] { rcs[1] = connect("bob", "b", TZ_IO_MODE_TCP, &conns[1]); });
  a.join();
  b.join();
  ASSERT_EQ(rcs[0], 0) << log();
  ASSERT_EQ(rcs[1], 0) << log();
  int pa = TZ_connection_get_session_pid(conns[0]), pb = TZ_connection_get_session_pid(conns[1]);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(report(pa)["user"], "alice");
  EXPECT_EQ(report(pb)["user"], "bob");
  // Each link reaches its own session.
  EXPECT_EQ(TZ_connection_start_transaction(conns[0]), 0);
  // If both links led to one session, this would return -68, because the first client's
  // transaction is already open there.
  EXPECT_EQ(TZ_connection_start_transaction(conns[1]), 0);
  EXPECT_EQ(TZ_connection_start_transaction(conns[0]), -68);
  TZ_connection_free(conns[0]);
  TZ_connection_free(conns[1]);
}

// Two start-ups on inherited sockets run at once: each session reports only while the other is starting too, and
// each client still reads its answer before its own session's greeting.
TEST_P(NodhubTest, StartUpsOnInheritedSocketsOverlap) {
  TZ_CONNECTION* conns[2] = {};
  int rcs[2] = {-1, -1};
  // The two connects have to be under way together. Made one after the other, the first would wait
  // for a partner that had not begun to start.
  std::thread a([&] { rcs[0] = connect("meet_2", "a", TZ_IO_MODE_INHERITED, &conns[0]); });
  std::thread b([&] { rcs[1] = connect("meet_2", "b", TZ_IO_MODE_INHERITED, &conns[1]); });
  a.join();
  b.join();
  ASSERT_EQ(rcs[0], 0) << log();
  ASSERT_EQ(rcs[1], 0) << log();
  EXPECT_NE(TZ_connection_get_session_pid(conns[0]), TZ_connection_get_session_pid(conns[1]));
  EXPECT_EQ(TZ_connection_start_transaction(conns[0]), 0);
  EXPECT_EQ(TZ_connection_start_transaction(conns[1]), 0);
  EXPECT_EQ(TZ_connection_start_transaction(conns[1]), -68);
  TZ_connection_free(conns[0]);
  TZ_connection_free(conns[1]);
}

TEST_P(NodhubTest, FailedStartUpGivesTheClientTheSessionsCode) {
  struct Case {
    const char* user;
    int code;
  };
  // The user name steers the test session: "fail_-9" makes its start-up fail with -9, and "silent"
  // leaves the client with -15. A name outside these patterns, such as "scott", starts normally.
  for (const Case& c : {Case{"fail_-9", -9}, Case{"fail_-8", -8}, Case{"fail_-51", -51}, Case{"silent", -15}}) {
    SCOPED_TRACE(c.user);
    TZ_CONNECTION* conn = nullptr;
    TZ_EXTENDED_ERROR xerr{};
    EXPECT_EQ(connect(c.user, "pw", TZ_IO_MODE_INHERITED, &conn, &xerr), c.code) << log();
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(xerr.tze_error, c.code);
    // A database failure and a refused login carry the session's words through to the client.
    if (c.code == -51 || c.code == -9) {
      EXPECT_EQ(xerr.dbms_error, 42);
      EXPECT_STREQ(xerr.err_msg1, c.code == -51 ? "relation does not exist" : "refused");
      EXPECT_STREQ(xerr.err_msg2, "second text");
    }
  }
  EXPECT_NE(log().find("exit status 4"), std::string::npos);
  // The listener is still there for the next client.
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect("scott", "pw", TZ_IO_MODE_INHERITED, &conn), 0) << log();
  TZ_connection_free(conn);
}

TEST_P(NodhubTest, WrongInstanceIsRefused) {
  TZ_CONNECTION* conn = nullptr;
  std::string port = std::to_string(port_);
  // The record is well formed and only the instance name differs, so the answer is -15 and not the
  // -66 that a malformed record gets.
  EXPECT_EQ(TZ_connection_create("127.0.0.1", port.c_str(), "someone_else", "", "scott", "pw", &conn, nullptr), -15);
}

// Reads the listener's answer for a mode 2 or TCP request made by hand; returns the token.
std::string request_by_hand(int fd, int mode, std::string* path, int32_t* port, int32_t* pid) {
  TZ_CHANNEL* ch = CH_create(1, 0, &fd, nullptr);
  CH_write_long(ch, TZ_CONNECT_MAGIC);
  CH_write_long(ch, TZ_CLIENT_RELEASE);
  // The order is fixed: instance, language settings, user, password, system name, node name, and
  // after them the link mode as a number.
  for (const char* s : {"", "db", "scott", "null=password", "Linux", "here"}) CH_write_astring(ch, s);
  CH_write_long(ch, mode);
  CH_flush(ch);
  // Starts at -1 so that a failed read cannot pass for the 0 that means the request was granted.
  int32_t status = -1, granted = 0;
  char text[128] = "", token[TZ_LINK_TOKEN_HEX + 1] = "";
  EXPECT_EQ(CH_read_long(ch, &status), 0);
  EXPECT_EQ(status, 0);
  CH_read_long(ch, &granted);
  CH_read_long(ch, pid);
  // The mode decides what comes next in the answer, a socket path as text or a port as a number.
  // The token follows in both cases, so taking the wrong branch would misread it as well.
  if (mode == TZ_IO_MODE_UNIX) {
    CH_read_astring(ch, text, sizeof text);
    *path = text;
  } else {
    CH_read_long(ch, port);
  }
  CH_read_astring(ch, token, sizeof token);
  CH_destroy(ch);
  return token;
}

// True when the session on fd sends its greeting with the expected release. Request 23 is sent
// either way and ends the session, which lets the caller wait for the process to go.
bool greeted(int fd) {
  TZ_CHANNEL* ch = CH_create(1, 0, &fd, nullptr);
  _TZ_ReleaseInfo rel{};
  bool ok = CH_read_release_83(ch, &rel) == 0 && rel.release == 92011;
  CH_write_long(ch, 23);
  CH_flush(ch);
  CH_destroy(ch);
  return ok;
}

bool dropped(int fd) {
  char c;
  // Only 0 means that the peer closed the connection. A byte received gives 1, and a timeout or a
  // reset gives -1; both count as not dropped.
  return recv(fd, &c, 1, 0) == 0;
}

TEST_P(NodhubTest, SessionSocketAdmitsOnlyThePeerWithTheToken) {
  for (int mode : {TZ_IO_MODE_UNIX, TZ_IO_MODE_TCP}) {
    SCOPED_TRACE(mode);
    int fd = raw_connect();
    std::string path;
    int32_t port = 0, pid = 0;
    std::string token = request_by_hand(fd, mode, &path, &port, &pid);
    ASSERT_EQ(TZ_link_token_valid(token.c_str()), 1);
    char wrong[TZ_LINK_TOKEN_HEX + 1];
    // The wrong token is generated like a real one, so it has the proper form and can be refused
    // only because its value differs.
    TZ_link_token_generate(wrong);
    auto open_session_socket = [&] {
      int s;
      if (mode == TZ_IO_MODE_UNIX) {
        s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      } else {
        s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      }
      const int ms = scaled_ms(10000);
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return s;
    };
    // The wrong peer goes first on purpose: the session has to drop it and keep its socket open
    // for the right one, which connects after it.
    int rogue = open_session_socket();
    ASSERT_EQ(TZ_link_send_hello(rogue, wrong), 0);
    EXPECT_TRUE(dropped(rogue));
    int client = open_session_socket();
    ASSERT_EQ(TZ_link_send_hello(client, token.c_str()), 0);
    EXPECT_TRUE(greeted(client));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    for (int s : {rogue, client, fd}) close(s);
  }
}

TEST_P(NodhubTest, BadConnectRecordsAreRefusedWithoutHarm) {
  // Four bytes, highest first, as the listener reads its numbers. The text helper puts such a
  // length in front of the characters, so "db" becomes 00 00 00 02 'd' 'b'.
  auto be = [](int32_t v) {
    uint32_t n = htonl(static_cast<uint32_t>(v));
    return std::string(reinterpret_cast<const char*>(&n), 4);
  };
  auto text = [&](const std::string& s) { return be(static_cast<int32_t>(s.size())) + s; };
  // The head stops just before the user and the tail begins with the password, so a case can put
  // its faulty user text between two correct halves. The mode is the last number of the tail.
  std::string good_head = be(TZ_CONNECT_MAGIC) + be(92011) + text("") + text("db");
  std::string good_tail = text("null=password") + text("Linux") + text("node") + be(1);
  struct Case {
    const char* name;
    std::string bytes;
    bool answered;  // a -66 answer comes back before the close
  };
  // Most cases change one thing in an otherwise correct record. The two bad lengths end right
  // after the number, so the answer has to come from the length alone. The text with a NUL is
  // built with an explicit size of 4, since the constructor would otherwise stop at the NUL.
  const Case cases[] = {
      {"wrong magic", be(0x48545450) + good_head.substr(4) + text("u") + good_tail, true},
      {"over-long user", good_head + text(std::string(NODHUB_MAX_USER + 1, 'u')) + good_tail, true},
      {"huge declared length", good_head + be(0x7fffffff), true},
      {"negative length", good_head + be(-5), true},
      {"NUL inside a text", good_head + text(std::string("ab\0c", 4)) + good_tail, true},
      {"unknown mode", good_head + text("u") + text("null=password") + text("L") + text("n") + be(9), true},
      {"truncated", good_head + be(10) + "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = raw_connect();
    // MSG_NOSIGNAL turns a connection already closed by the listener into an error return; without
    // it SIGPIPE would end the whole test program.
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    // The truncated record promises 10 bytes and sends 3. Closing the sending side tells the
    // listener that the other 7 will not come, so it closes without an answer instead of waiting
    // for them.
    if (!c.answered) shutdown(fd, SHUT_WR);
    unsigned char answer[4];
    ssize_t n = recv(fd, answer, 4, MSG_WAITALL);
    if (c.answered) {
      ASSERT_EQ(n, 4);
      int32_t status;
      memcpy(&status, answer, 4);
      EXPECT_EQ(static_cast<int32_t>(ntohl(static_cast<uint32_t>(status))), -66);
    } else {
      EXPECT_EQ(n, 0);
    }
    close(fd);
  }
  EXPECT_NE(log().find("refused connect record"), std::string::npos);
  TZ_CONNECTION* conn = nullptr;
  // A normal client has to be served after all the refused records.
  ASSERT_EQ(connect("scott", "pw", TZ_IO_MODE_INHERITED, &conn), 0) << log();
  TZ_connection_free(conn);
}

TEST_P(NodhubTest, ControlCharactersInClientTextsAreRefusedBeforeAnyLogLine) {
  auto be = [](int32_t v) {
    uint32_t n = htonl(static_cast<uint32_t>(v));
    return std::string(reinterpret_cast<const char*>(&n), 4);
  };
  auto text = [&](const std::string& s) { return be(static_cast<int32_t>(s.size())) + s; };
  // instance, NLS, user, password, system name, node name: every text but the password reaches a log line.
  const char* const plain[] = {instance_.c_str(), "db;UTF-8;en_US.UTF-8;en_US", "scott", nullptr, "Linux", "node"};
  // Line feed and carriage return could break a log line in two; the escape character and U+009B,
  // here in its two UTF-8 bytes, begin terminal control sequences; 0x7f is the delete character.
  // Each is tried in five fields, which makes 25 records.
  const std::string controls[] = {"\n", "\r", "\x1b[2J", "\x7f", "\xc2\x9b"};
  for (int field = 0; field < 6; ++field) {
    if (plain[field] == nullptr) continue;
    for (const std::string& control : controls) {
      SCOPED_TRACE(std::to_string(field) + ": " + control);
      std::string record = be(TZ_CONNECT_MAGIC) + be(92011);
      for (int f = 0; f < 6; ++f) {
        // Field 3 has to be tested before plain[f] is used: its entry is a null pointer, from
        // which no std::string may be built.
        std::string value = f == 3 ? "null=password" : plain[f];
        if (f == field) value += control + "INJECTED session 1 started for user root";
        record += text(value);
      }
      record += be(1);
      int fd = raw_connect();
      ASSERT_EQ(send(fd, record.data(), record.size(), MSG_NOSIGNAL), static_cast<ssize_t>(record.size()));
      unsigned char answer[4];
      ASSERT_EQ(recv(fd, answer, 4, MSG_WAITALL), 4);
      int32_t status;
      memcpy(&status, answer, 4);
      EXPECT_EQ(static_cast<int32_t>(ntohl(static_cast<uint32_t>(status))), -66);
      close(fd);
    }
  }
  // The password is never logged, so it may hold any character.
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect("scott", "pw\nwith\x1b[line", TZ_IO_MODE_INHERITED, &conn), 0) << log();
  EXPECT_EQ(report(TZ_connection_get_session_pid(conn))["password"], "pw");  // the report is line-based
  TZ_connection_free(conn);
  // Each refused record carried this word after its control character, so one search covers them
  // all: not even a cleaned-up form of the text may be logged.
  EXPECT_EQ(log().find("INJECTED"), std::string::npos) << log();
}

TEST_P(NodhubTest, SessionsGetTheListenersSettingsAndNoneOfItsLibpqVariables) {
  // SetUp has already started a listener with the plain environment. It has to be stopped so that
  // another can be started with the variables below.
  stop_listener();
  const char* const ambient[][2] = {{"PGPASSWORD", "listener-secret"}, {"PGUSER", "listener"},
                                    {"PGPASSFILE", "/tmp/listener.pgpass"}, {"PGHOST", "/tmp/elsewhere"},
                                    {"TZE_DBPORT", "6543"}, {"NODHUB_TEST_OWN", "1"}};
  for (const auto& a : ambient) setenv(a[0], a[1], 1);
  start_listener({"--db-host", "/run/pelmar/socket", "--os-authentication", "1"});
  // start_listener returns only after the new process has taken its copy of the environment, so
  // the variables can be removed again here and do not reach later tests in this process.
  for (const auto& a : ambient) unsetenv(a[0]);
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect("scott", "pw", TZ_IO_MODE_INHERITED, &conn), 0) << log();
  auto r = report(TZ_connection_get_session_pid(conn));
  TZ_connection_free(conn);
  std::map<std::string, std::string> env;
  for (const auto& [key, value] : r)
    if (key.rfind("env.", 0) == 0) env[key.substr(4)] = value;
  for (const auto& [name, value] : env) EXPECT_NE(name.rfind("PG", 0), 0u) << name << "=" << value;
  // Uses count and not [], because [] would insert the name and then find an empty value.
  EXPECT_EQ(env.count("NODHUB_TEST_OWN"), 0u);
  EXPECT_EQ(env.count("FAKE_SESSION_DIR"), 0u);
  EXPECT_EQ(env["TZEHOME"], home_);
  EXPECT_EQ(env["TZE_DBHOST"], "/run/pelmar/socket");
  // This value was given only in the listener's environment and has no matching option on the
  // command line, so it shows that such a setting is passed on. The host above came from
  // --db-host.
  EXPECT_EQ(env["TZE_DBPORT"], "6543");
  EXPECT_EQ(env["TZE_DBOSAUTH"], "1");
  EXPECT_FALSE(env["TZE_DATABASE"].empty());
  EXPECT_FALSE(env["PATH"].empty());
}

TEST_P(NodhubTest, PasswordNeverReachesTheLog) {
  const char* password = "Zq7-very-secret";
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect("scott", password, TZ_IO_MODE_INHERITED, &conn), 0) << log();
  // Shows that the password did reach the session; otherwise its absence from the log would prove
  // nothing.
  EXPECT_EQ(report(TZ_connection_get_session_pid(conn))["password"], password);
  TZ_connection_free(conn);
  TZ_CONNECTION* failed = nullptr;
  EXPECT_EQ(connect("fail_-9", password, TZ_IO_MODE_INHERITED, &failed), -9);
  // Stopped before the log is read, so that the lines written while stopping are searched too.
  kill(listener_pid_, SIGTERM);
  EXPECT_EQ(wait_status(listener_pid_), 0) << log();
  listener_pid_ = -1;
  std::string text = log();
  // An unreadable log reads as an empty string, which would satisfy the two searches below; this
  // check rules that out.
  EXPECT_NE(text.find("session"), std::string::npos);
  EXPECT_EQ(text.find(password), std::string::npos);
  EXPECT_EQ(text.find("TZP1:"), std::string::npos);
}

TEST_P(NodhubTest, SigtermStopsTheListenerAndItsSessions) {
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect("scott", "pw", TZ_IO_MODE_INHERITED, &conn), 0) << log();
  int session = TZ_connection_get_session_pid(conn);
  ASSERT_FALSE(process_gone(session));
  // The spares kept for the next clients end with the listener.
  std::vector<int> waiting;
  // Each poll assigns the list anew, so on success waiting holds the two pids that were found
  // together. They have to be noted before the stop, after which no spare is waiting any more.
  if (spares()) { ASSERT_TRUE(eventually([&] { return (waiting = waiting_spares()).size() == 2; })) << log(); }
  ASSERT_EQ(kill(listener_pid_, SIGTERM), 0);
  EXPECT_EQ(wait_status(listener_pid_), 0);
  listener_pid_ = -1;
  EXPECT_TRUE(eventually([&] { return process_gone(session); }));
  std::string text = log();
  EXPECT_NE(text.find("session " + std::to_string(session) + " (user scott) ended: killed by signal 15"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("nodhub stopped"), std::string::npos);
  for (int spare : waiting) {
    EXPECT_TRUE(eventually([&] { return process_gone(spare); })) << "the stop leaves no spare";
    // A spare ends on its own once its channel closes (status 0), or, still loading after 2 s on a busy
    // machine, is killed.
    EXPECT_NE(text.find("spare session " + std::to_string(spare) + " ended: "), std::string::npos) << text;
  }
  // The port file has to be gone after a stop, so stat must fail. start_listener depends on this
  // when a test restarts the listener in the same home.
  struct stat st;
  EXPECT_NE(stat((home_ + "/tmp/nodhub_" + instance_ + ".port").c_str(), &st), 0);
  // The link is gone: the next request fails instead of hanging.
  EXPECT_EQ(TZ_connection_start_transaction(conn), -10);
  TZ_connection_free(conn);
}

TEST_F(NodhubSpareTest, AKilledSpareIsReplacedAndTheNextClientGetsAWaitingOne) {
  std::vector<int> waiting;
  ASSERT_TRUE(eventually([&] { return (waiting = waiting_spares()).size() == 2; })) << log();
  const int killed = waiting.front();
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    return log().find("spare session " + std::to_string(killed) + " ended: killed by signal 9") != std::string::npos;
  })) << log();
  // Its replacement joins the one left.
  ASSERT_TRUE(eventually([&] {
    waiting = waiting_spares();
    // The size alone is not enough: until the log records the death, the killed spare may still be
    // counted as one of two.
    return waiting.size() == 2 && std::find(waiting.begin(), waiting.end(), killed) == waiting.end();
  })) << log();
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect("scott", "pw", TZ_IO_MODE_INHERITED, &conn), 0) << log();
  // Shows that the client got the spare at the front of the list and was not given a newly started
  // session.
  EXPECT_EQ(TZ_connection_get_session_pid(conn), waiting.front());
  EXPECT_EQ(TZ_connection_start_transaction(conn), 0);
  TZ_connection_free(conn);
}

TEST_F(NodhubSpareTest, ASpareThatCannotRunIsRetriedEverLessOftenAndClientsGetNewSessions) {
  stop_listener();
  // A session program that serves clients but dies at once as a spare (and as the template spares are forked
  // from).
  std::string program = home_ + "/no_spare.sh";
  // The script exits with 3 when its first argument asks for a spare or a template, and otherwise
  // becomes the test session. exec keeps the pid, so the listener's child and the session that
  // writes the report are the same process. The unnamed stream closes at the end of the statement,
  // so the file is complete before it is run.
  std::ofstream(program) << "#!/bin/sh\ncase \"$1\" in " SUBPROGRAMS_SPARE_OPTION "|" SUBPROGRAMS_TEMPLATE_OPTION
                            ") exit 3;; esac\nexec "
                         << FAKE_SESSION_PROGRAM << " \"$@\"\n";
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  // Counts the starts named in the log. Both parts have to be on the line, because the message
  // about a spare that ended begins in the same way.
  auto started = [&] {
    int n = 0;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.find("] spare session ") != std::string::npos && line.find(" started") != std::string::npos) ++n;
    return n;
  };
  const auto begin = std::chrono::steady_clock::now();
  start_listener({"--session-program", program});
  EXPECT_TRUE(eventually([&] { return started() >= 3; })) << log();  // each one that ends is replaced ...
  // ... after a pause that doubles (from 0.1 s, two starts at most per pause), not without end: the starts grow
  // with the logarithm of the time, however fast or slow the machine. The wait is a window to count in.
  std::this_thread::sleep_until(begin + 1500ms);
  // The time that really passed, not the planned 1.5 s, so a machine that oversleeps is also
  // allowed the starts that happened meanwhile.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // After k doubling pauses from 0.1 s the time is 0.1 * (2^k - 1), so log2(1 + seconds / 0.1)
  // gives k. At 1.5 s that is log2(16) = 4 and the limit is 4 + 2 * 4 = 12, while two starts every
  // 0.1 s without doubling would come to about 30.
  EXPECT_LE(started(), 4 + 2 * std::log2(1 + seconds / 0.1)) << log();
  TZ_CONNECTION* conn = nullptr;
  ASSERT_EQ(connect("scott", "pw", TZ_IO_MODE_INHERITED, &conn), 0) << log();
  // Served by a session started just for this client, as the script lets only that kind run.
  EXPECT_EQ(report(TZ_connection_get_session_pid(conn))["spare"], "0");
  EXPECT_EQ(TZ_connection_start_transaction(conn), 0);
  TZ_connection_free(conn);
}

// The pids of the template sessions the log names as started.
std::vector<int> templates_started(const std::string& log) {
  std::vector<int> pids;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The number 19 used below is the length of this marker, so a line with "] template session
    // 4711 started" yields 4711. The two have to be changed together. Pids are collected in log
    // order, so a replacement follows the template it replaces.
    size_t at = line.find("] template session ");
    if (at != std::string::npos && line.find(" started", at) != std::string::npos)
      pids.push_back(std::atoi(line.c_str() + at + 19));
  }
  return pids;
}

TEST_F(NodhubSpareTest, SparesAreForkedFromOneTemplateAsTheListenersChildrenAndAKilledTemplateIsReplaced) {
  std::vector<int> waiting;
  ASSERT_TRUE(eventually([&] { return (waiting = waiting_spares()).size() == 2; })) << log();
  std::vector<int> templates = templates_started(log());
  // One template serves both spares; a second one at this point would mean that each spare had
  // been given its own.
  ASSERT_EQ(templates.size(), 1u) << log();
  for (int spare : waiting) {
    EXPECT_NE(spare, templates[0]);
    EXPECT_EQ(pelmar::testing::process_parent(spare), listener_pid_) << "the listener reaps and signals it";
  }
  ASSERT_EQ(kill(templates[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    return log().find("template session " + std::to_string(templates[0]) + " ended: killed by signal 9") !=
           std::string::npos;
  })) << log();
  // Clients in a row take the waiting spares, then ones forked on demand from a new template.
  for (int i = 0; i < 4; ++i) {
    // Four clients are more than the two spares seen waiting before the kill, so at least two of
    // the rounds need a spare forked after the first template died.
    SCOPED_TRACE(i);
    TZ_CONNECTION* conn = nullptr;
    ASSERT_EQ(connect("scott", "pw", TZ_IO_MODE_INHERITED, &conn), 0) << log();
    const int pid = TZ_connection_get_session_pid(conn);
    // Even with the template killed, each client gets a spare and not a session started from
    // scratch.
    EXPECT_EQ(report(pid)["spare"], "1");
    EXPECT_EQ(pelmar::testing::process_parent(pid), listener_pid_);
    EXPECT_EQ(TZ_connection_end(conn), 0);
    TZ_connection_free(conn);
    const std::string ended = "session " + std::to_string(pid) + " (user scott) ended: exit status 0 (normal end)";
    EXPECT_TRUE(eventually([&] { return log().find(ended) != std::string::npos; })) << log();
  }
  templates = templates_started(log());
  // Exactly one replacement: the new template stays and serves the later spares.
  ASSERT_EQ(templates.size(), 2u) << log();
  EXPECT_EQ(pelmar::testing::process_parent(templates[1]), listener_pid_);
  EXPECT_EQ(log().find("ended during start-up"), std::string::npos) << "every child is known\n" << log();
  stop_listener();
  // Checked once without polling, so the template has to be gone by the time the listener itself
  // has exited.
  EXPECT_TRUE(process_gone(templates[1])) << "the stop ends the template";
}

}  // namespace
