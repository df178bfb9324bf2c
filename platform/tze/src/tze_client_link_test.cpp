// tze_client_link_test.cpp: link tokens, the hello message and the session's guarded accept.
// The accept cases use real loopback and UNIX sockets: a wrong peer must not take the session.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "tze/tze_link.h"

namespace {

// Tests how a session lets in one client: tokens are generated and checked, a hello is built from
// a token and compared with it, and a listening socket is handed to TZ_link_accept_client. In the
// tests where a client gets in, that call runs on a second thread, because it blocks while the
// main thread plays the peers in turn, the wrong ones first. The thread writes result and admitted
// by reference, so the main thread may read them only after join. The connect helpers return a
// socket that the test must close.
int connect_tcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

int connect_unix(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf ends the path with a zero and never writes beyond sun_path; a longer path would be
  // cut short.
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// True when the peer closed fd (a read sees the end of data) within a few seconds.
bool closed_by_peer(int fd) {
  // With the timeout, recv returns -1 when the peer keeps the socket open, so a session that fails
  // to close gives false here instead of hanging the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

TEST(TzLink, TokensAreFreshAndWellFormed) {
  char a[TZ_LINK_TOKEN_HEX + 1], b[TZ_LINK_TOKEN_HEX + 1];
  ASSERT_EQ(TZ_link_token_generate(a), 0);
  ASSERT_EQ(TZ_link_token_generate(b), 0);
  EXPECT_EQ(strlen(a), 64u);
  EXPECT_STRNE(a, b);
  EXPECT_EQ(TZ_link_token_valid(a), 1);
  std::string upper(a);
  upper[0] = 'A';
  // Each entry breaks one rule: empty, one digit short, one too long, 64 characters ending in a
  // letter outside hex, and a real token with a capital put first.
  const std::string bad[] = {"", std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", upper};
  for (const std::string& t : bad) EXPECT_EQ(TZ_link_token_valid(t.c_str()), 0) << t;
  EXPECT_EQ(TZ_link_token_valid(nullptr), 0);
}

TEST(TzLink, HelloMatchesOnlyItsOwnToken) {
  char token[TZ_LINK_TOKEN_HEX + 1], other[TZ_LINK_TOKEN_HEX + 1];
  TZ_link_token_generate(token);
  TZ_link_token_generate(other);
  unsigned char msg[TZ_LINK_HELLO_BYTES];
  ASSERT_EQ(TZ_link_hello_build(token, msg), 0);
  EXPECT_EQ(msg[0], 'T');
  EXPECT_EQ(msg[3], '1');
  EXPECT_EQ(TZ_link_hello_check(msg, token), 1);
  EXPECT_EQ(TZ_link_hello_check(msg, other), 0);
  // One flipped bit must be enough for a refusal. Bytes 0 and 3 belong to the start checked above,
  // 4 comes right after it, and the last index shows that the check reaches the end.
  for (int i : {0, 3, 4, TZ_LINK_HELLO_BYTES - 1}) {
    unsigned char flipped[TZ_LINK_HELLO_BYTES];
    memcpy(flipped, msg, sizeof msg);
    flipped[i] ^= 1;
    EXPECT_EQ(TZ_link_hello_check(flipped, token), 0) << i;
  }
  EXPECT_NE(TZ_link_hello_build("short", msg), 0);
}

TEST(TzLink, TcpAcceptDropsWrongPeersAndAdmitsTheRightOne) {
  int lfd = -1, port = 0;
  ASSERT_EQ(TZ_link_listen_tcp(&lfd, &port), 0);
  ASSERT_GT(port, 0);
  char token[TZ_LINK_TOKEN_HEX + 1], wrong[TZ_LINK_TOKEN_HEX + 1];
  TZ_link_token_generate(token);
  TZ_link_token_generate(wrong);

  int result = -1, admitted = -1;
  std::thread session([&] { result = TZ_link_accept_client(lfd, token, 8000, &admitted); });
  int rogue = connect_tcp(port);
  ASSERT_EQ(TZ_link_send_hello(rogue, wrong), 0);
  // Waiting for the close before the next connect proves that the session has dealt with this peer
  // and still goes on listening.
  EXPECT_TRUE(closed_by_peer(rogue));
  int garbage = connect_tcp(port);
  // The junk is as long as a real hello, so it is refused for its content and not for being short.
  const std::string junk(TZ_LINK_HELLO_BYTES, 'x');
  ASSERT_EQ(send(garbage, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  EXPECT_TRUE(closed_by_peer(garbage));
  int client = connect_tcp(port);
  ASSERT_EQ(TZ_link_send_hello(client, token), 0);
  // After join the session thread has finished writing result and admitted, so both can be read
  // without a race.
  session.join();
  ASSERT_EQ(result, 0);
  // The admitted socket is the client's: bytes written on it arrive there.
  ASSERT_EQ(send(admitted, "ok", 2, 0), 2);
  char buf[2];
  ASSERT_EQ(recv(client, buf, 2, MSG_WAITALL), 2);
  EXPECT_EQ(memcmp(buf, "ok", 2), 0);
  for (int fd : {rogue, garbage, client, admitted, lfd}) close(fd);
}

TEST(TzLink, AcceptGivesUpWhenNoRightPeerComes) {
  int lfd = -1, port = 0;
  ASSERT_EQ(TZ_link_listen_tcp(&lfd, &port), 0);
  char token[TZ_LINK_TOKEN_HEX + 1];
  TZ_link_token_generate(token);
  // The listening socket's backlog completes this connect before anyone accepts, so the test needs
  // no second thread.
  int silent = connect_tcp(port);  // connects but never says hello
  int admitted = -1;
  // A connection alone is not enough: the wait ends with -11 and admitted keeps its starting -1.
  EXPECT_EQ(TZ_link_accept_client(lfd, token, 600, &admitted), -11);
  EXPECT_EQ(admitted, -1);
  EXPECT_EQ(TZ_link_accept_client(lfd, "not a token", 100, &admitted), -66);
  close(silent);
  close(lfd);
}

TEST(TzLink, UnixSocketIsPrivateAndChecked) {
  char path[TZ_LINK_PATH_MAX];
  int lfd = -1;
  ASSERT_EQ(TZ_link_listen_unix(path, sizeof path, &lfd), 0);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  // The mask drops the file type bits and keeps the permissions: only the owner may read or write
  // the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The text before the last slash is the directory that holds the socket; it must be closed to
  // other users too.
  std::string dir(path, strrchr(path, '/'));
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  char token[TZ_LINK_TOKEN_HEX + 1], wrong[TZ_LINK_TOKEN_HEX + 1];
  TZ_link_token_generate(token);
  TZ_link_token_generate(wrong);
  int result = -1, admitted = -1;
  std::thread session([&] { result = TZ_link_accept_client(lfd, token, 8000, &admitted); });
  int rogue = connect_unix(path);
  TZ_link_send_hello(rogue, wrong);
  EXPECT_TRUE(closed_by_peer(rogue));
  int client = connect_unix(path);
  ASSERT_EQ(TZ_link_send_hello(client, token), 0);
  session.join();
  EXPECT_EQ(result, 0);
  for (int fd : {rogue, client, admitted, lfd}) close(fd);
  // Closing a UNIX socket leaves its file in place, so the path is removed separately.
  unlink(path);
}

}  // namespace
