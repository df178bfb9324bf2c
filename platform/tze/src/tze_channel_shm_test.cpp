// tze_channel_shm_test.cpp: the shared-memory link between two processes: values both ways, the checks a session
// makes before it attaches, and an end that notices its peer's death or close.
#include "tze/tze_shm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_deadline.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

using pelmar::testing::wait_status;

bool object_exists(const std::string& name) { return access(("/dev/shm/tzeshm." + name).c_str(), F_OK) == 0; }

// Runs body in a child process; its result is the child's exit status.
pid_t fork_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// The session's side in a child: attach by name and secret to `slot`, then echo each block it is sent until the
// client ends.
int echo_session(const std::string& name, const std::string& secret, int slot) {
  TZ_SHM* shm = nullptr;
  if (SHM_server_init(&shm, name.c_str(), secret.c_str(), nullptr) != 0) return 2;
  TZ_CHANNEL* ch = CH_create(CH_KIND_SHM, 0, nullptr, nullptr);
  int rc = CH_reset_shared_chanl_io(shm, ch, slot);
  SHM_free(shm);
  if (rc != 0) return 3;
  std::vector<char> block(4 << 20);
  for (;;) {
    int32_t n = 0;
    if (CH_read_long(ch, &n) != 0) break;
    if (CH_read_block(ch, block.data(), static_cast<int>(block.size()), &n) != 0) return 4;
    if (CH_write_long(ch, n) != 0 || CH_write_block(ch, block.data(), n) != 0 || CH_flush(ch) != 0) return 5;
  }
  CH_destroy(ch);
  return 0;
}

// Kills the peer process `child` while ch waits for its next value: the wait ends with -10 (not for ever), the
// process was the one killed, the end sees its peer gone, and no object of that name is left. Frees ch.
void kill_while_waiting(TZ_CHANNEL* ch, pid_t child, const char* name) {
  std::thread killer([child] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child, SIGKILL);
  });
  int32_t v = 0;
  EXPECT_EQ(CH_read_long(ch, &v), TZE_NET_FAILURE);
  killer.join();
  EXPECT_EQ(wait_status(child), -1000 - SIGKILL);
  EXPECT_EQ(CH_peer_gone(ch), 1);
  EXPECT_FALSE(object_exists(name));
  CH_destroy(ch);
}

// Both ends of slot 0 of a fresh object in this process (the channels hold the mapping). With keep_view, also
// the client's own raw view of the object, taken before the session removes its name.
struct LocalLink {
  TZ_CHANNEL* client = nullptr;
  TZ_CHANNEL* server = nullptr;
  void* view = nullptr;
  size_t view_bytes = 0;

  explicit LocalLink(bool keep_view = false) {
    char name[SHM_NAME_MAX], secret[SHM_SECRET_HEX + 1];
    TZ_SHM* made = nullptr;
    TZ_SHM* attached = nullptr;
    EXPECT_EQ(SHM_client_create(1, 0, name, sizeof name, secret, sizeof secret, &made), 0);
    if (keep_view) map_view(name);
    EXPECT_EQ(SHM_server_init(&attached, name, secret, nullptr), 0);
    server = CH_create(CH_KIND_SHM, 0, nullptr, nullptr);
    EXPECT_EQ(CH_reset_shared_chanl_io(attached, server, 0), 0);
    client = CH_SHM_create_client(made, 0, getpid(), nullptr);
    SHM_free(attached);
    SHM_free(made);
  }
  ~LocalLink() {
    CH_destroy(client);
    CH_destroy(server);
    if (view != nullptr) munmap(view, view_bytes);
  }
  void map_view(const char* name) {
    int fd = open(("/dev/shm/tzeshm." + std::string(name)).c_str(), O_RDWR);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) return;
    void* p = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return;
    view = p;
    view_bytes = size_t(st.st_size);
  }
};

TEST(ShmChannel, NameFormAndSlot) {
  struct Case {
    const char* name;
    int slot;
  } cases[] = {{"0_0123456789abcdef", 0},
               {"15_0123456789ABCDEFabcdef0123456789abcdef", 15},
               {"16_0123456789abcdef", -1},        // beyond the last slot
               {"01_0123456789abcdef", -1},        // leading zero
               {"x_0123456789abcdef", -1},
               {"_0123456789abcdef", -1},
               {"0_0123456789abcde", -1},          // id too short
               {"0_0123456789abcdef/../x", -1},    // nothing but letters and digits
               {"0_0123456789abcdef.x", -1},
               {"0_1_0123456789abcdef", -1},       // the slot is all that comes before the last "_"
               {"", -1},
               {nullptr, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(SHM_name_slot(c.name), c.slot) << (c.name ? c.name : "null");
    EXPECT_EQ(SHM_name_valid(c.name), c.slot >= 0 ? 1 : 0) << (c.name ? c.name : "null");
  }
  std::string too_long = "0_" + std::string(65, 'a');
  EXPECT_EQ(SHM_name_slot(too_long.c_str()), -1);
}

TEST(ShmChannel, ValuesCrossBothWaysBetweenProcessesAndTheNameGoesOnAttach) {
  char name[SHM_NAME_MAX], secret[SHM_SECRET_HEX + 1];
  TZ_SHM* shm = nullptr;
  ASSERT_EQ(SHM_client_create(3, 2, name, sizeof name, secret, sizeof secret, &shm), 0);
  EXPECT_EQ(SHM_name_slot(name), 2);
  EXPECT_EQ(SHM_secret_valid(secret), 1);
  struct stat st{};
  ASSERT_EQ(stat(("/dev/shm/tzeshm." + std::string(name)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  pid_t child = fork_child([&] { return echo_session(name, secret, SHM_name_slot(name)); });
  TZ_CHANNEL* ch = CH_SHM_create_client(shm, 2, child, nullptr);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(CH_SHM_create_client(shm, 2, child, nullptr), nullptr);  // one client end per slot
  // Blocks larger than a ring, so both ends wait for room and for data.
  for (int size : {0, 1, 100000, 3 << 20}) {
    std::vector<char> out(static_cast<size_t>(size)), in(static_cast<size_t>(size) + 1);
    for (int i = 0; i < size; ++i) out[size_t(i)] = char(i * 7 + size);
    ASSERT_EQ(CH_write_long(ch, size), 0);
    ASSERT_EQ(CH_write_block(ch, out.data(), size), 0);
    ASSERT_EQ(CH_flush(ch), 0);
    int32_t n = -1, m = -1;
    ASSERT_EQ(CH_read_long(ch, &n), 0);
    ASSERT_EQ(CH_read_block(ch, in.data(), size + 1, &m), 0);
    EXPECT_EQ(n, size);
    ASSERT_EQ(m, size);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    EXPECT_FALSE(object_exists(name));  // removed by the session once mapped
  }
  // The creator's handle would remove the name if the session had not; the channel keeps the mapping.
  SHM_free(shm);
  CH_destroy(ch);  // the session sees the end and leaves its loop
  EXPECT_EQ(wait_status(child), 0);
}

TEST(ShmChannel, SessionRefusesObjectsItMustNotUse) {
  const std::string any_secret(SHM_SECRET_HEX, '5');
  // Nothing of that name.
  TZ_SHM* shm = nullptr;
  EXPECT_EQ(SHM_server_init(&shm, "0_00000000000000000000000000000000", any_secret.c_str(), nullptr), TZE_NET_FAILURE);
  EXPECT_EQ(shm, nullptr);
  EXPECT_EQ(SHM_server_init(&shm, "../etc/passwd", any_secret.c_str(), nullptr), TZE_INVALID_PARAM_VALUE);

  // Readable by others, a header that is not ours, or a secret other than the one inside (another client's
  // object, named by someone who could list it): refused, and left where it is for the session of its own client,
  // which still attaches to its slot.
  enum class Secret { Own, Other, Upper, Short, Empty, Null };
  struct Case {
    mode_t mode;
    bool header;
    Secret secret;
    int code;
  } cases[] = {{0644, true, Secret::Own, TZE_NO_PERMISSIONS},
               {0660, true, Secret::Own, TZE_NO_PERMISSIONS},
               {0600, false, Secret::Own, TZE_INVALID_PARAM_VALUE},
               {0600, true, Secret::Other, TZE_NO_PERMISSIONS},
               {0600, true, Secret::Upper, TZE_INVALID_PARAM_VALUE},
               {0600, true, Secret::Short, TZE_INVALID_PARAM_VALUE},
               {0600, true, Secret::Empty, TZE_INVALID_PARAM_VALUE},
               {0600, true, Secret::Null, TZE_INVALID_PARAM_VALUE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.secret));
    char name[SHM_NAME_MAX], secret[SHM_SECRET_HEX + 1];
    TZ_SHM* made = nullptr;
    ASSERT_EQ(SHM_client_create(1, 0, name, sizeof name, secret, sizeof secret, &made), 0);
    std::string path = "/dev/shm/tzeshm." + std::string(name);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (!c.header) {
      int fd = open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, "XXXX", 4, 0), 4);
      close(fd);
    }
    std::string given = secret;
    switch (c.secret) {
      case Secret::Own: break;
      case Secret::Other: given[0] = given[0] == '0' ? '1' : '0'; break;
      case Secret::Upper:
        for (char& ch : given) ch = char(toupper(ch));
        if (given == secret) given[0] = 'G';
        break;
      case Secret::Short: given.pop_back(); break;
      case Secret::Empty: given.clear(); break;
      case Secret::Null: break;
    }
    EXPECT_EQ(SHM_server_init(&shm, name, c.secret == Secret::Null ? nullptr : given.c_str(), nullptr), c.code)
        << std::oct << c.mode;
    EXPECT_EQ(shm, nullptr);
    EXPECT_TRUE(object_exists(name));
    if (c.mode == 0600 && c.header) {
      TZ_SHM* own = nullptr;
      ASSERT_EQ(SHM_server_init(&own, name, secret, nullptr), 0);
      EXPECT_FALSE(object_exists(name));
      TZ_CHANNEL* ch = CH_create(CH_KIND_SHM, 0, nullptr, nullptr);
      EXPECT_EQ(CH_reset_shared_chanl_io(own, ch, 0), 0) << "the refused attempt took no slot";
      CH_destroy(ch);
      SHM_free(own);
    }
    SHM_free(made);
    EXPECT_FALSE(object_exists(name));  // the creator's handle removes its name
  }

  // A slot out of range, a slot already taken, a channel of another kind.
  char name[SHM_NAME_MAX], secret[SHM_SECRET_HEX + 1];
  TZ_SHM* made = nullptr;
  ASSERT_EQ(SHM_client_create(1, 0, name, sizeof name, secret, sizeof secret, &made), 0);
  ASSERT_EQ(SHM_server_init(&shm, name, secret, nullptr), 0);
  TZ_CHANNEL* a = CH_create(CH_KIND_SHM, 0, nullptr, nullptr);
  TZ_CHANNEL* b = CH_create(CH_KIND_SHM, 0, nullptr, nullptr);
  TZ_CHANNEL* cmem = CH_create(CH_KIND_CMEM, 0, nullptr, nullptr);
  EXPECT_EQ(CH_reset_shared_chanl_io(shm, a, 1), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(CH_reset_shared_chanl_io(shm, cmem, 0), TZE_OUT_OF_CONTEXT);
  EXPECT_EQ(CH_reset_shared_chanl_io(shm, a, 0), 0);
  EXPECT_EQ(CH_reset_shared_chanl_io(shm, a, 0), TZE_OUT_OF_CONTEXT);
  EXPECT_EQ(CH_reset_shared_chanl_io(shm, b, 0), TZE_INVALID_PARAM_VALUE);
  CH_destroy(a);
  CH_destroy(b);
  CH_destroy(cmem);
  SHM_free(shm);
  SHM_free(made);
}

TEST(ShmChannel, RingPositionsAPeerCorruptsBreakTheChannelNotTheSession) {
  LocalLink link(true);
  ASSERT_NE(link.view, nullptr);
  // The head of the ring towards the session: after the 64-byte header, the slot's 64-byte block of process ids.
  uint64_t beyond = uint64_t(1) << 40;
  memcpy(static_cast<char*>(link.view) + 128, &beyond, sizeof beyond);
  int32_t v = 0;
  EXPECT_EQ(CH_read_long(link.server, &v), TZE_NET_FAILURE);
  EXPECT_EQ(CH_input_broken(link.server), 1);
}

TEST(ShmChannel, AWaitBoundedByATimeOutEndsWhileThePeerIsSilent) {
  LocalLink link;
  ASSERT_NE(link.client, nullptr);
  EXPECT_EQ(CH_SHM_set_timeout(link.client, -1), TZE_INVALID_PARAM_VALUE);
  TZ_CHANNEL* unattached = CH_create(CH_KIND_SHM, 0, nullptr, nullptr);
  EXPECT_EQ(CH_SHM_set_timeout(unattached, 5), TZE_INVALID_PARAM_VALUE);
  CH_destroy(unattached);
  ASSERT_EQ(CH_SHM_set_timeout(link.client, 300), 0);
  auto start = std::chrono::steady_clock::now();
  int32_t v = 0;
  EXPECT_EQ(CH_read_long(link.client, &v), TZE_NET_FAILURE);  // the peer lives, but says nothing
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(ShmChannel, AnEndSeesItsPeerCloseOrDie) {
  // Orderly close: reads see the end, writes fail with EPIPE.
  {
    LocalLink link;
    ASSERT_NE(link.client, nullptr);
    EXPECT_EQ(CH_data_waiting(link.client), 0);
    ASSERT_EQ(CH_write_long(link.server, 42), 0);
    ASSERT_EQ(CH_flush(link.server), 0);
    EXPECT_EQ(CH_data_waiting(link.client), 1);
    EXPECT_EQ(CH_peer_gone(link.client), 0);
    EXPECT_EQ(CH_peer_gone(link.server), 0);
    CH_destroy(link.server);
    link.server = nullptr;
    EXPECT_EQ(CH_peer_gone(link.client), 1);
    int32_t v = 0;
    EXPECT_EQ(CH_read_long(link.client, &v), 0);  // what was sent before the close still arrives
    EXPECT_EQ(v, 42);
    EXPECT_EQ(CH_read_long(link.client, &v), TZE_NET_FAILURE);
    EXPECT_NE(CH_write_long(link.client, 1) == 0 ? CH_flush(link.client) : -1, 0);
    EXPECT_EQ(errno, EPIPE);
  }

  // The session's process dies while the client waits for its answer.
  {
    char name[SHM_NAME_MAX], secret[SHM_SECRET_HEX + 1];
    TZ_SHM* shm = nullptr;
    ASSERT_EQ(SHM_client_create(1, 0, name, sizeof name, secret, sizeof secret, &shm), 0);
    pid_t child = fork_child([&] {
      TZ_SHM* s = nullptr;
      if (SHM_server_init(&s, name, secret, nullptr) != 0) return 2;
      TZ_CHANNEL* ch = CH_create(CH_KIND_SHM, 0, nullptr, nullptr);
      if (CH_reset_shared_chanl_io(s, ch, 0) != 0) return 3;
      CH_write_long(ch, 7);
      CH_flush(ch);
      pause();
      return 0;
    });
    TZ_CHANNEL* ch = CH_SHM_create_client(shm, 0, child, nullptr);
    int32_t v = 0;
    ASSERT_EQ(CH_read_long(ch, &v), 0);
    SHM_free(shm);
    kill_while_waiting(ch, child, name);
  }

  // The client's process dies while the session waits for a request; its name and secret go to the parent over a
  // pipe.
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork_child([&] {
      char name[SHM_NAME_MAX], secret[SHM_SECRET_HEX + 1];
      TZ_SHM* shm = nullptr;
      if (SHM_client_create(1, 0, name, sizeof name, secret, sizeof secret, &shm) != 0) return 2;
      TZ_CHANNEL* ch = CH_SHM_create_client(shm, 0, getppid(), nullptr);
      if (write(fds[1], name, sizeof name) != ssize_t(sizeof name)) return 3;
      if (write(fds[1], secret, sizeof secret) != ssize_t(sizeof secret)) return 3;
      CH_write_long(ch, 9);
      CH_flush(ch);
      pause();
      return 0;
    });
    close(fds[1]);
    char name[SHM_NAME_MAX] = "", secret[SHM_SECRET_HEX + 1] = "";
    ASSERT_EQ(read(fds[0], name, sizeof name), ssize_t(sizeof name));
    ASSERT_EQ(read(fds[0], secret, sizeof secret), ssize_t(sizeof secret));
    close(fds[0]);
    TZ_SHM* shm = nullptr;
    ASSERT_EQ(SHM_server_init(&shm, name, secret, nullptr), 0);
    TZ_CHANNEL* ch = CH_create(CH_KIND_SHM, 0, nullptr, nullptr);
    ASSERT_EQ(CH_reset_shared_chanl_io(shm, ch, 0), 0);
    SHM_free(shm);
    int32_t v = 0;
    ASSERT_EQ(CH_read_long(ch, &v), 0);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(CH_peer_gone(ch), 0);
    kill_while_waiting(ch, child, name);
  }
}

}  // namespace
