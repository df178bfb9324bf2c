// link_modes_e2e_test.cpp: one client story (greeting, core requests, a buffered load, a query) through every link
// mode a client can ask the listener for and through a session in the test's own process (direct connect), with
// the same transcript in each; the shared-memory link refused with
// the link's code when its object cannot serve, an object served only to the client that made it (a connect
// naming it without its secret, also from another operating-system user, is refused and leaves it to its client),
// and no object left behind when either end of it is killed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "build_paths.h"
#include "test_direct.h"
#include "test_edit_layer.h"
#include "test_query_session.h"
#include "tze/tze_channel.h"
#include "tze/tze_client_session.h"
#include "tze/tze_local.h"
#include "tze/tze_shape.h"
#include "tze/tze_shm.h"

using pelmar::testing::eventually;
using pelmar::testing::QuerySession;

namespace {

constexpr int kLayer = 1;
constexpr int kRegistration = 10;
constexpr int kRows = 3000;
// A second operating-system user (scripts/test makes it when it runs as root).
constexpr const char* kOtherOsUser = "pelmar_as";

struct LinkMode {
  int mode;
  const char* name;
};
const LinkMode kModes[] = {{TZ_IO_MODE_INHERITED, "inherited socket"},
                           {TZ_IO_MODE_UNIX, "UNIX socket"},
                           {TZ_IO_MODE_TCP, "TCP"},
                           {TZ_IO_MODE_SHARED_MEMORY, "shared memory"},
                           {TZ_IO_MODE_DIRECT, "direct connect"}};

// The channel objects in /dev/shm whose client is process `pid` (read from their first slot's words).
int objects_of(pid_t pid) {
  int found = 0;
  DIR* d = opendir("/dev/shm");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "tzeshm.", 7) != 0) continue;
    int fd = open(("/dev/shm/" + std::string(e->d_name)).c_str(), O_RDONLY);
    if (fd < 0) continue;
    int32_t client = 0;
    if (pread(fd, &client, sizeof client, 64) == ssize_t(sizeof client) && client == pid) ++found;
    close(fd);
  }
  closedir(d);
  return found;
}

bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class LinkModes : public QuerySession {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    ASSERT_NO_FATAL_FAILURE(pelmar::testing::install_session_library(inst, SESSIOND_LIBRARY));
    inst.db.exec("CREATE TABLE " + schema + ".pts (objectid integer PRIMARY KEY, name varchar(40), rank integer, "
                 "shape geometry(Point, 3857))");
    register_table(kRegistration, "pts", "shape", kLayer);
    make_rowid_generator(kRegistration, "pts");
  }

  // Opens a connection in `mode` (through the listener, or a session on a thread of this process): the one place
  // that knows how a mode is reached.
  int open_link(int mode, TZ_CONNECTION** c) {
    if (mode != TZ_IO_MODE_DIRECT) return connect(c, mode);
    TZ_EXTENDED_ERROR xerr{};
    int rc = pelmar::testing::connect_direct(inst, c, &xerr);
    if (rc != 0) ADD_FAILURE() << "direct: " << rc << " " << xerr.err_msg1 << "\n" << pelmar::testing::direct_log(inst);
    return rc;
  }

  // The story one client tells, as a transcript of everything it was answered.
  std::string story(TZ_CONNECTION* c) {
    std::ostringstream t;
    _TZ_ReleaseInfo rel{};
    TZ_connection_get_release(c, &rel);
    int32_t blob = 0, pool = 0;
    TZ_connection_get_limits(c, &blob, &pool);
    char user_name[128] = "";
    t << "release " << rel.major << "." << rel.minor << " " << rel.release << " limits " << blob << " " << pool
      << " user " << TZ_connection_get_user_name(c, user_name, sizeof user_name) << " " << user_name;
    TZ_EXTENDED_ERROR err{};
    t << " | xerr " << TZ_connection_get_ext_error(c, &err);
    t << " | trans " << TZ_connection_start_transaction(c) << " " << TZ_connection_start_transaction(c) << " "
      << TZ_connection_rollback_transaction(c);

    // A buffered load.
    inst.db.exec("DELETE FROM " + schema + ".pts");
    TZ_STREAM* s = nullptr;
    const char* cols[] = {"name", "rank", "shape"};
    t << " | load " << TZ_stream_create(c, &s) << " " << TZ_stream_insert_table(s, "pts", 3, cols) << " "
      << TZ_stream_set_write_mode(s, 1);
    HxCoordRef* cr = nullptr;
    HxCoordRefCreate(&cr);
    t << " " << TZ_stream_get_coordref(s, 3, cr);
    int answers = 0;
    for (int i = 0; i < kRows; ++i) {
      std::u16string name = pelmar::testing::u16("p" + std::to_string(i));
      int32_t rank = i;
      pelmar::testing::TestShape shape(cr);
      shape.point(10 + i % 100, 10 + i / 100);
      if (TZ_stream_set_value(s, 1, name.c_str()) != 0 || TZ_stream_set_value(s, 2, &rank) != 0 ||
          TZ_stream_set_value(s, 3, shape.get()) != 0 || TZ_stream_execute_insert(s) != 0) {
        ++answers;
      }
    }
    HxCoordRefFree(cr);
    t << " failed " << answers << " flush " << TZ_stream_flush_buffered_writes(s) << " close "
      << TZ_stream_close(s, 1) << " stored " << inst.count("SELECT count(*) FROM " + schema + ".pts");

    // A query of a third of them, read back in full.
    _TZ_QueryInfo* q = query({"pts"}, {"rank", "name", "shape"}, "rank % 3 = 0");
    t << " | query " << TZ_stream_query_with_info(s, q) << " " << TZ_stream_execute(s);
    std::vector<std::tuple<int32_t, std::string, double, double>> rows;
    int rc = 0;
    HxShape got{};
    while ((rc = TZ_stream_fetch(s)) == 0) {
      int32_t rank = 0;
      char name[64] = "";
      TZ_stream_get_integer(s, 1, &rank);
      TZ_stream_get_string(s, 2, name, sizeof name);
      TZS_ShapeSummary sum{};
      if (TZ_stream_get_shape(s, 3, &got) != 0 || TZS_feature_summary(&got, &sum) != 0) sum.extent[0] = -1;
      rows.emplace_back(rank, name, sum.extent[0], sum.extent[1]);
    }
    HxsShapeClear(&got);
    std::sort(rows.begin(), rows.end());
    t << " end " << rc << " rows " << rows.size();
    for (const auto& [rank, name, x, y] : rows) t << " " << rank << ":" << name << "@" << x << "," << y;
    TZ_stream_free(s);
    return t.str();
  }

  // A connect record written by hand for mode 4 naming `shm_name` with `secret`; the listener's status, and in
  // *session_pid, when given, the process id its answer names.
  int raw_shared_memory_connect(const std::string& shm_name, const std::string& secret, int32_t* session_pid = nullptr) {
    addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo("127.0.0.1", port_.c_str(), &hints, &list) != 0) return -1;
    int fd = socket(list->ai_family, SOCK_STREAM, 0);
    int rc = connect_fd(fd, list);
    freeaddrinfo(list);
    if (rc != 0) {
      close(fd);
      return -1;
    }
    const auto& s = pelmar::testing::pg_settings();
    std::string packed(16 + 2 * (8 + s.password.size()), '\0');
    TZS_string_pack(s.password.c_str(), packed.data(), packed.size());
    TZ_CHANNEL* ch = CH_create(1, 0, &fd, nullptr);
    CH_write_long(ch, TZ_CONNECT_MAGIC);
    CH_write_long(ch, TZ_CLIENT_RELEASE);
    for (std::string text : {inst.name, inst.nls(), s.user, std::string(packed.c_str()), std::string("Linux"),
                             std::string("node")}) {
      CH_write_astring(ch, text.c_str());
    }
    CH_write_long(ch, TZ_IO_MODE_SHARED_MEMORY);
    CH_write_astring(ch, shm_name.c_str());
    CH_write_astring(ch, secret.c_str());
    int32_t status = 1, mode = 0;
    if (CH_flush(ch) != 0 || CH_read_long(ch, &status) != 0) status = 1;
    if (status == 0 && session_pid != nullptr && (CH_read_long(ch, &mode) != 0 || CH_read_long(ch, session_pid) != 0)) {
      status = 1;
    }
    CH_destroy(ch);
    close(fd);
    return status;
  }
  static int connect_fd(int fd, addrinfo* ai) { return ::connect(fd, ai->ai_addr, ai->ai_addrlen); }
};

TEST_F(LinkModes, TheSameStoryGetsTheSameAnswersInEveryMode) {
  std::string first;
  for (const LinkMode& m : kModes) {
    TZ_CONNECTION* c = nullptr;
    ASSERT_EQ(open_link(m.mode, &c), 0) << m.name;
    EXPECT_EQ(TZ_connection_get_io_mode(c), m.mode) << m.name;
    if (m.mode == TZ_IO_MODE_SHARED_MEMORY) {
      EXPECT_EQ(objects_of(getpid()), 0) << "the object's name goes once the session holds it";
    }
    std::string transcript = story(c);
    EXPECT_NE(transcript.find(" end -4 rows 1000 "), std::string::npos) << m.name << ": " << transcript.substr(0, 400);
    if (first.empty()) {
      first = transcript;
    } else {
      EXPECT_EQ(transcript, first) << m.name;
    }
    TZ_connection_free(c);
    EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; })) << m.name;
  }
}

TEST_F(LinkModes, ASharedMemoryObjectTheSessionMustNotUseIsRefusedWithTheLinksCode) {
  // Readable by others, or not there at all: the session cannot make its channel (-10); a name of the wrong form
  // never gets past the listener (-66). The refused object is left as it was.
  char name[SHM_NAME_MAX], secret[SHM_SECRET_HEX + 1];
  TZ_SHM* shm = nullptr;
  ASSERT_EQ(SHM_client_create(1, 0, name, sizeof name, secret, sizeof secret, &shm), 0);
  const std::string path = "/dev/shm/tzeshm." + std::string(name);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(raw_shared_memory_connect(name, secret), TZE_NET_FAILURE) << listener_log();
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << "a refused object stays";
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  SHM_free(shm);
  EXPECT_EQ(raw_shared_memory_connect("0_00000000000000000000000000000000", secret), TZE_NET_FAILURE);
  EXPECT_EQ(raw_shared_memory_connect("0_../../../tmp/x", secret), TZE_INVALID_PARAM_VALUE);
  // A session that never starts (the login is refused): the client removes the object it made.
  TZ_CONNECTION* refused = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  EXPECT_NE(TZ_connection_create_mode("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(),
                                      pelmar::testing::pg_settings().user.c_str(), "not the password",
                                      TZ_IO_MODE_SHARED_MEMORY, &refused, &xerr),
            0);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(objects_of(getpid()), 0);
  // A slot another session holds already: the session has told the listener it is linked (0), then cannot
  // attach its end and ends (exit status 6) instead of serving through a slot that is not its own.
  ASSERT_EQ(SHM_client_create(1, 0, name, sizeof name, secret, sizeof secret, &shm), 0);
  {
    int fd = open(("/dev/shm/tzeshm." + std::string(name)).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const int32_t other_session = 1;
    ASSERT_EQ(pwrite(fd, &other_session, sizeof other_session, 64 + 4), ssize_t(sizeof other_session));
    close(fd);
  }
  EXPECT_EQ(raw_shared_memory_connect(name, secret), 0);
  SHM_free(shm);
  auto failures = [&] {
    std::string log = inst.session_log();
    int n = 0;
    for (size_t at = log.find("Cannot create shared channel IO."); at != std::string::npos;
         at = log.find("Cannot create shared channel IO.", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return failures() == 3; })) << inst.session_log();
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; }));
}

TEST_F(LinkModes, KillingEitherEndOfASharedMemoryLinkLeavesNoObject) {
  // The session killed: the client's next request answers -10 instead of waiting.
  {
    TZ_CONNECTION* c = nullptr;
    ASSERT_EQ(open_link(TZ_IO_MODE_SHARED_MEMORY, &c), 0);
    pid_t session = TZ_connection_get_session_pid(c);
    ASSERT_GT(session, 0);
    ASSERT_EQ(kill(session, SIGKILL), 0);
    EXPECT_EQ(TZ_connection_start_transaction(c), TZE_NET_FAILURE);
    EXPECT_EQ(objects_of(getpid()), 0);
    TZ_connection_free(c);
  }
  // The client killed (a process of its own): its session ends and its process record goes.
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t client = fork();
    if (client == 0) {
      TZ_CONNECTION* c = nullptr;
      const auto& s = pelmar::testing::pg_settings();
      TZ_EXTENDED_ERROR xerr{};
      int32_t session = TZ_connection_create_mode("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(),
                                                  s.user.c_str(), s.password.c_str(), TZ_IO_MODE_SHARED_MEMORY, &c,
                                                  &xerr) == 0
                            ? TZ_connection_get_session_pid(c)
                            : -1;
      if (session > 0 && TZ_connection_start_transaction(c) != 0) session = -2;  // a request it holds open
      if (write(fds[1], &session, sizeof session) != ssize_t(sizeof session)) _exit(3);
      pause();
      _exit(0);
    }
    close(fds[1]);
    int32_t session = 0;
    ASSERT_EQ(read(fds[0], &session, sizeof session), ssize_t(sizeof session));
    close(fds[0]);
    ASSERT_GT(session, 0) << listener_log() << inst.session_log();
    EXPECT_EQ(inst.process_rows(), 1);
    kill(client, SIGKILL);
    EXPECT_EQ(pelmar::testing::wait_status(client), -1000 - SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_gone(session); })) << inst.session_log();
    EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; }));
    EXPECT_EQ(objects_of(client), 0);
  }
}



TEST_F(LinkModes, ASharedMemoryObjectServesOnlyTheClientThatMadeIt) {
  // Anyone on the host can list the objects and name one in a connect record of its own; only the client that made
  // it knows the secret inside. A connect with another secret, also from another operating-system user who sees
  // the object but cannot read it, starts a session that is refused the object (-10), which keeps its name and
  // slot; a secret of the wrong form never gets past the listener (-66). Then its own client is served through it.
  char name[SHM_NAME_MAX], secret[SHM_SECRET_HEX + 1];
  TZ_SHM* shm = nullptr;
  ASSERT_EQ(SHM_client_create(1, 0, name, sizeof name, secret, sizeof secret, &shm), 0);
  const std::string path = "/dev/shm/tzeshm." + std::string(name);
  std::string guessed = secret;
  guessed[0] = guessed[0] == 'f' ? '0' : 'f';
  EXPECT_EQ(raw_shared_memory_connect(name, guessed), TZE_NET_FAILURE) << listener_log();
  EXPECT_EQ(raw_shared_memory_connect(name, "not a secret"), TZE_INVALID_PARAM_VALUE);
  size_t refused_sessions = 1;

  const passwd* other = geteuid() == 0 ? getpwnam(kOtherOsUser) : nullptr;
  if (other == nullptr) {
    std::cout << "[   NOTE   ] the connect from another operating-system user needs root and the user " << kOtherOsUser
              << " (scripts/test makes it when it runs as root); not tried\n";
  } else {
    struct Seen {
      int listed = 0;     // the object's name is in the listing
      int open_errno = 0; // what opening it for reading answered
      int32_t status = 1; // the listener's answer to a connect naming it
    };
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uid_t uid = other->pw_uid;
    const gid_t gid = other->pw_gid;
    pid_t child = fork();
    if (child == 0) {
      Seen seen;
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
      if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) seen.listed |= "tzeshm." + std::string(name) == e->d_name ? 1 : 0;
        closedir(d);
      }
      const int fd = open(path.c_str(), O_RDONLY);
      seen.open_errno = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
      seen.status = raw_shared_memory_connect(name, std::string(SHM_SECRET_HEX, '7'));
      _exit(write(fds[1], &seen, sizeof seen) == ssize_t(sizeof seen) ? 0 : 3);
    }
    close(fds[1]);
    Seen seen;
    ASSERT_EQ(read(fds[0], &seen, sizeof seen), ssize_t(sizeof seen));
    close(fds[0]);
    EXPECT_EQ(pelmar::testing::wait_status(child), 0);
    EXPECT_EQ(seen.listed, 1) << "the other user sees the object's name";
    EXPECT_EQ(seen.open_errno, EACCES) << "but cannot read the object";
    EXPECT_EQ(seen.status, TZE_NET_FAILURE) << listener_log();
    ++refused_sessions;
  }
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << "a refused object keeps its name";

  // Its own client: served through the object, whose name then goes.
  int32_t pid = 0;
  ASSERT_EQ(raw_shared_memory_connect(name, secret, &pid), 0) << listener_log() << inst.session_log();
  TZ_CHANNEL* ch = CH_SHM_create_client(shm, 0, pid, nullptr);
  ASSERT_NE(ch, nullptr);
  CH_SHM_set_timeout(ch, pelmar::testing::scaled_ms(60000));
  _TZ_ReleaseInfo rel{};
  int32_t blob = 0, pool = 0;
  EXPECT_EQ(CH_read_release_83(ch, &rel), 0) << inst.session_log();
  EXPECT_EQ(rel.release, TZ_CLIENT_RELEASE);
  EXPECT_EQ(CH_read_long(ch, &blob), 0);
  EXPECT_EQ(CH_read_long(ch, &pool), 0);
  EXPECT_GT(blob, 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the name goes once the client's own session holds the object";
  CH_destroy(ch);
  SHM_free(shm);
  EXPECT_TRUE(eventually([&] { return inst.process_rows() == 0; }));
  const std::string log = inst.session_log();
  EXPECT_EQ(pelmar::testing::count_of(log, "was not made by this session's client; refused."), refused_sessions) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << "the secret is never logged";
}

}  // namespace
