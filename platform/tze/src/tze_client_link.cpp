// tze_client_link.cpp: one-time link tokens, the hello message and the session's guarded accept.
// The listener, the client calls and the session all use these, so the three sides cannot drift.

#include "tze/tze_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tze/tze_errors.h"

namespace {

using Clock = std::chrono::steady_clock;

// Upper-case digits are refused along with everything else that is not 0-9 or a-f, so each token
// has exactly one spelling. For example 'c' gives 12 and 'C' gives -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes two digits per byte: "a7" gives 10 and 7, hence 10 << 4 | 7 = 167. A terminator is not a
// digit, so a short text stops the loop before anything past its end is read. On failure out may
// already hold some bytes.
bool token_bytes(const char* text, unsigned char* out) {
  if (!text) return false;
  for (int i = 0; i < TZ_LINK_TOKEN_BYTES; ++i) {
    int hi = hex_value(text[2 * i]);
    if (hi < 0) return false;
    int lo = hex_value(text[2 * i + 1]);
    if (lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // All digits were good; a text that goes on after them is still refused.
  return text[TZ_LINK_TOKEN_HEX] == '\0';
}

// Never negative, because poll takes a negative time-out as waiting without end. Part milliseconds
// are dropped, so the last turn may only look and not wait.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is readable or the deadline passes; signals only shorten a turn of the wait.
int wait_readable(int fd, Clock::time_point deadline) {
  // The time left is worked out anew each turn, so repeated signals cannot stretch the wait beyond
  // the deadline.
  for (;;) {
    int left = remaining_ms(deadline);
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, left);
    // A hang-up alone still counts as readable: the recv that follows collects any bytes left and
    // then sees the end of data.
    if (n > 0) return (p.revents & (POLLERR | POLLNVAL)) ? -1 : 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Reads exactly len bytes before the deadline; false on time-out, end of data or an error.
bool read_exact(int fd, unsigned char* buf, size_t len, Clock::time_point deadline) {
  size_t got = 0;
  while (got < len) {
    if (wait_readable(fd, deadline) != 1) return false;
    // poll may report data that is gone by the time of the read; without MSG_DONTWAIT the call
    // could then block past the deadline.
    ssize_t n = recv(fd, buf + got, len - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      // Interrupted or empty reads go back to waiting under the same deadline; other errors end
      // the read.
      return false;
    }
  }
  return true;
}

// Makes the folder or accepts an existing one, but only after checking it. lstat does not follow a
// symbolic link, so a link fails the directory test. Any group or other permission bit refuses it:
// 0755 & 077 leaves 055, 0700 & 077 leaves 0.
bool private_folder(const char* dir) {
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    // lstat succeeded and set no reason, so one is supplied for a caller that looks at errno.
    errno = EPERM;
    return false;
  }
  return true;
}

// Unix sockets let the kernel report the peer's user, which must equal this process's effective
// user. TCP offers no such record, so there the token alone decides.
bool unix_peer_is_us(int fd, bool is_unix) {
  if (!is_unix) return true;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

}  // namespace

extern "C" {

// The caller's buffer needs TZ_LINK_TOKEN_HEX + 1 characters. getrandom may deliver fewer bytes
// than asked or be interrupted, hence the loop.
int TZ_link_token_generate(char* text) {
  if (!text) return TZE_INVALID_POINTER;
  unsigned char raw[TZ_LINK_TOKEN_BYTES];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return TZE_NET_FAILURE;
    }
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  // The high half of each byte comes first and digits are lower case, the only form token_bytes
  // reads back.
  for (int i = 0; i < TZ_LINK_TOKEN_BYTES; ++i) {
    text[2 * i] = digits[raw[i] >> 4];
    text[2 * i + 1] = digits[raw[i] & 15];
  }
  text[TZ_LINK_TOKEN_HEX] = '\0';
  return 0;
}

int TZ_link_token_valid(const char* text) {
  unsigned char raw[TZ_LINK_TOKEN_BYTES];
  return token_bytes(text, raw) ? 1 : 0;
}

// Lays out four bytes of magic in network order, then the decoded token. The token is decoded in
// place, so out may be partly written when the call fails.
int TZ_link_hello_build(const char* token_text, unsigned char* out) {
  if (!out || !token_bytes(token_text, out + 4)) return TZE_INVALID_PARAM_VALUE;
  uint32_t magic = htonl(TZ_LINK_HELLO_MAGIC);
  memcpy(out, &magic, 4);
  return 0;
}

// Builds the expected message from the token and compares all of it; a malformed token matches
// nothing.
int TZ_link_hello_check(const unsigned char* msg, const char* token_text) {
  unsigned char want[TZ_LINK_HELLO_BYTES];
  if (!msg || TZ_link_hello_build(token_text, want) != 0) return 0;
  unsigned diff = 0;
  // Differences are gathered without an early exit, so the time taken does not tell how many
  // leading bytes matched.
  for (int i = 0; i < TZ_LINK_HELLO_BYTES; ++i) diff |= static_cast<unsigned>(msg[i] ^ want[i]);
  return diff == 0 ? 1 : 0;
}

int TZ_link_send_hello(int fd, const char* token_text) {
  unsigned char msg[TZ_LINK_HELLO_BYTES];
  int rc = TZ_link_hello_build(token_text, msg);
  if (rc != 0) return rc;
  size_t sent = 0;
  while (sent < sizeof msg) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process. A short send continues from where it stopped.
    ssize_t n = send(fd, msg + sent, sizeof msg - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return TZE_NET_FAILURE;
    }
    sent += static_cast<size_t>(n);
  }
  return 0;
}

// The path follows from the effective user and a process id alone, so a client that knows the
// listener's pid can work it out: user 1000 and pid 4321 give /tmp/tze_link_1000/s.4321.comm. Both
// sides must run as the same user.
int TZ_link_unix_path(int pid, char* path, size_t cap) {
  if (!path) return TZE_INVALID_POINTER;
  int n = snprintf(path, cap, "/tmp/tze_link_%u/s.%u.comm", static_cast<unsigned>(geteuid()),
                   static_cast<unsigned>(pid));
  // snprintf returns the full length it wanted, so n >= cap means the path was cut. The second
  // limit holds whatever cap is, which lets the listener copy the path into its fixed buffer.
  if (n < 0 || static_cast<size_t>(n) >= cap || n >= TZ_LINK_PATH_MAX) return TZE_INVALID_PARAM_VALUE;
  return 0;
}

// On success the caller owns both the descriptor and the socket file at path.
int TZ_link_listen_unix(char* path, size_t cap, int* fd) {
  if (!path || !fd) return TZE_INVALID_POINTER;
  int rc = TZ_link_unix_path(static_cast<int>(getpid()), path, cap);
  if (rc != 0) return rc;
  char dir[TZ_LINK_PATH_MAX];
  snprintf(dir, sizeof dir, "%s", path);
  *strrchr(dir, '/') = '\0';
  if (!private_folder(dir)) return TZE_NET_FAILURE;
  // A file left by an earlier process with the same pid would make bind fail. Usually there is
  // none, so the result is ignored.
  unlink(path);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return TZE_NET_FAILURE;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  // The umask only narrows the file until the chmod below; the folder already keeps others out.
  mode_t old = umask(077);
  int bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The umask belongs to the whole process, so it is put back straight after bind, whether that
  // worked or not.
  umask(old);
  if (bound != 0 || chmod(path, 0600) != 0 || listen(s, 2) != 0) {
    // close and unlink may overwrite errno; the caller should see the reason of the step that
    // failed.
    int e = errno;
    close(s);
    unlink(path);
    errno = e;
    return TZE_NET_FAILURE;
  }
  *fd = s;
  return 0;
}

// Tries IPv6 first and falls back to IPv4 if the socket cannot be made or bound. The port stays 0
// in both addresses, so the system picks a free one.
int TZ_link_listen_tcp(int* fd, int* port) {
  if (!fd || !port) return TZE_INVALID_POINTER;
  int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool bound = false;
  if (s >= 0) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    bound = bind(s, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    if (!bound) close(s);
  }
  if (!bound) {
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return TZE_NET_FAILURE;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0) {
      close(s);
      return TZE_NET_FAILURE;
    }
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The chosen port is known only after bind, so it is read back from the socket, in a storage
  // large enough for either family.
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || listen(s, 2) != 0) {
    close(s);
    return TZE_NET_FAILURE;
  }
  *port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  *fd = s;
  return 0;
}

// Takes connections until one sends the right hello in time. The listening socket stays open and
// remains the caller's; a time-out returns TZE_LOGIN_NOT_ALLOWED.
int TZ_link_accept_client(int listen_fd, const char* token_text, int timeout_ms, int* client_fd) {
  if (!client_fd) return TZE_INVALID_POINTER;
  if (!TZ_link_token_valid(token_text)) return TZE_INVALID_PARAM_VALUE;
  sockaddr_storage own{};
  socklen_t own_len = sizeof own;
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) return TZE_NET_FAILURE;
  bool is_unix = own.ss_family == AF_UNIX;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int ready = wait_readable(listen_fd, deadline);
    if (ready == 0) return TZE_LOGIN_NOT_ALLOWED;
    if (ready < 0) return TZE_NET_FAILURE;
    int peer = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      // The peer may have gone between poll and accept; that costs one turn, not the whole wait.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return TZE_NET_FAILURE;
    }
    // One slow peer may not use up the whole wait of the rightful client.
    Clock::time_point peer_deadline = Clock::now() + std::chrono::milliseconds(TZ_LINK_HELLO_WAIT_MS);
    // With 200 ms left overall, a new peer gets at most those 200 ms.
    if (peer_deadline > deadline) peer_deadline = deadline;
    unsigned char msg[TZ_LINK_HELLO_BYTES];
    // The user check comes first, so nothing is read from a Unix peer of another user.
    if (unix_peer_is_us(peer, is_unix) && read_exact(peer, msg, sizeof msg, peer_deadline) &&
        TZ_link_hello_check(msg, token_text)) {
      *client_fd = peer;
      return 0;
    }
    // A refused peer is dropped without an answer and the wait goes on under the original
    // deadline.
    close(peer);
  }
}

}  // extern "C"
