// tze_client.cpp: connecting through the listener (connect record, answer, link, greeting) and the connection's
// release; the exchange of requests on it is tze_client_io.cpp's.

#include "tze/tze_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <new>
#include <string>

#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_link.h"
#include "tze/tze_local.h"
#include "tze/tze_rasterbuf.h"
#include "tze/tze_shm.h"
#include "tze_client_internal.h"

namespace {

// Start-up of a session opens the database, so its answer may take a while; a listener or session
// that never answers must still not hang the caller for ever.
constexpr int kConnectWaitSeconds = 60;
// A client makes one object per connection: its only slot.
constexpr int kShmSlot = 0;

// A time-out of 0 seconds switches the limit off, which connect_all uses once the greeting is in.
void set_receive_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Tries the resolved addresses in the resolver's order and keeps the first that accepts. With
// localhost this may mean a refused IPv6 attempt followed by a good IPv4 one.
int connect_tcp(const char* host, const char* service, int* out_fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (!host || !*host) host = "localhost";
  if (getaddrinfo(host, service, &hints, &list) != 0 || !list) return TZE_NET_FAILURE;
  int rc = TZE_NET_FAILURE;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    // A family this host does not support is no failure yet; the next address may work.
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      int one = 1;
      // Requests are small and wait for their answers, so they must not be held back to be joined
      // with later data.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      *out_fd = fd;
      rc = 0;
      break;
    }
    // Only a failed attempt gets here, as the connected socket leaves the loop by the break.
    close(fd);
  }
  freeaddrinfo(list);
  return rc;
}

// The session's TCP socket is on the host the listener answered from.
int connect_session_tcp(int listener_fd, int port, int* out_fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Takes the address actually connected to instead of resolving the name again, which could lead
  // to another host. Only the port is then replaced, in network byte order.
  if (getpeername(listener_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return TZE_NET_FAILURE;
  if (ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TZE_NET_FAILURE;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    // The listener did answer, so a session that cannot be reached gets a code other than the
    // network failure.
    return TZE_LOGIN_NOT_ALLOWED;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *out_fd = fd;
  return 0;
}

int connect_session_unix(const char* path, int* out_fd) {
  sockaddr_un addr{};
  // The path needs room for its terminator: with the 108 bytes of sun_path on Linux, 107
  // characters fit and 108 are refused. Without the test snprintf would cut the path and connect
  // would try a different name.
  if (strlen(path) >= sizeof addr.sun_path) return TZE_INVALID_PARAM_VALUE;
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TZE_NET_FAILURE;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return TZE_LOGIN_NOT_ALLOWED;
  }
  *out_fd = fd;
  return 0;
}

// The record is positional, and the listener gets it only with the final flush. Every write is
// skipped after the first failure, and whatever that was, the caller sees TZE_NET_FAILURE.
int write_connect_record(TZ_CHANNEL* ch, const char* instance, const char* nls, const char* user,
                         const char* packed_password, int io_mode, const char* shm_name, const char* shm_secret) {
  utsname un{};
  uname(&un);
  int rc = CH_write_long(ch, TZ_CONNECT_MAGIC);
  if (rc == 0) rc = CH_write_long(ch, TZ_CLIENT_RELEASE);
  if (rc == 0) rc = CH_write_astring(ch, instance ? instance : "");
  if (rc == 0) rc = CH_write_astring(ch, nls ? nls : "");
  if (rc == 0) rc = CH_write_astring(ch, user ? user : "");
  if (rc == 0) rc = CH_write_astring(ch, packed_password);
  if (rc == 0) rc = CH_write_astring(ch, un.sysname);
  if (rc == 0) rc = CH_write_astring(ch, un.nodename);
  if (rc == 0) rc = CH_write_long(ch, io_mode);
  // Name and secret are present only in shared memory mode; io_mode goes out just before them, so
  // the receiver can tell whether they follow.
  if (rc == 0 && io_mode == TZ_IO_MODE_SHARED_MEMORY) rc = CH_write_astring(ch, shm_name);
  if (rc == 0 && io_mode == TZ_IO_MODE_SHARED_MEMORY) rc = CH_write_astring(ch, shm_secret);
  if (rc == 0) rc = CH_flush(ch);
  return rc == 0 ? 0 : TZE_NET_FAILURE;
}

// Replaces the listener channel by one on the session's own socket, presenting the token first.
int switch_to_session_socket(TZ_CONNECTION* c, int new_fd, const char* token) {
  // The token goes out on the bare socket before a channel exists on it. If that fails, the new
  // socket is closed here and c still holds the listener's channel and socket for its release.
  int rc = TZ_link_send_hello(new_fd, token);
  if (rc != 0) {
    close(new_fd);
    return rc;
  }
  CH_destroy(c->channel);
  c->channel = nullptr;
  close(c->fd);
  c->fd = new_fd;
  // The time-out belongs to the socket, so the one set on the listener's socket does not carry
  // over.
  set_receive_timeout(c->fd, kConnectWaitSeconds);
  c->channel = CH_create(1, 0, &c->fd, nullptr);
  // c->fd is already the new socket, so tz_release_connection closes it.
  if (!c->channel) return TZE_OUT_OF_CLMEM;
  CH_set_client_or_server(c->channel, CH_CLIENT);
  return 0;
}

// Replaces the listener channel by the client end of the object's slot; the session holds the object already.
int switch_to_shared_memory(TZ_CONNECTION* c, int mode, int pid) {
  if (mode != TZ_IO_MODE_SHARED_MEMORY || c->shm == nullptr) return TZE_NET_FAILURE;  // not the link asked for
  // Made before the old channel goes, so that a failure leaves c as it was.
  TZ_CHANNEL* ch = CH_SHM_create_client(c->shm, kShmSlot, pid, nullptr);
  if (!ch) return TZE_OUT_OF_CLMEM;
  CH_SHM_set_timeout(ch, kConnectWaitSeconds * 1000);  // until the greeting, as a socket's receive time-out
  CH_destroy(c->channel);
  c->channel = ch;
  close(c->fd);
  // -1 tells connect_all and tz_release_connection that there is no socket left.
  c->fd = -1;
  SHM_free(c->shm);  // the channel keeps the mapping
  c->shm = nullptr;
  return 0;
}

// Reads status, mode and pid, then a path or port and the token when the session waits on its own
// socket. On success c->channel is the one the greeting arrives on, whichever link was chosen.
int read_answer(TZ_CONNECTION* c, TZ_EXTENDED_ERROR* xerr) {
  int32_t status = 0;
  if (CH_read_long(c->channel, &status) != 0) return TZE_NET_FAILURE;
  if (status != 0) {
    if (TZ_start_failure_has_texts(status) && xerr) {
      // If the texts cannot be read, the status alone still reaches the caller.
      if (tz_read_error_tail(c->channel, status, xerr) != 0) xerr->tze_error = status;
    }
    return status;
  }
  int32_t mode = 0, pid = 0;
  if (CH_read_long(c->channel, &mode) != 0 || CH_read_long(c->channel, &pid) != 0) return TZE_NET_FAILURE;
  c->io_mode = mode;
  c->session_pid = pid;
  // The session goes on using this very socket, so channel and time-out stay as they are.
  if (mode == TZ_IO_MODE_INHERITED) return 0;
  // Also taken when an object was made but another mode came back; switch_to_shared_memory refuses
  // that mismatch.
  if (mode == TZ_IO_MODE_SHARED_MEMORY || c->shm != nullptr) return switch_to_shared_memory(c, mode, pid);
  char path[TZ_LINK_PATH_MAX] = "";
  int32_t port = 0;
  if (mode == TZ_IO_MODE_UNIX) {
    if (CH_read_astring(c->channel, path, sizeof path) != 0) return TZE_NET_FAILURE;
  } else if (CH_read_long(c->channel, &port) != 0) {
    return TZE_NET_FAILURE;
  }
  char token[TZ_LINK_TOKEN_HEX + 1];
  if (CH_read_astring(c->channel, token, sizeof token) != 0) return TZE_NET_FAILURE;
  int new_fd = -1;
  int rc = mode == TZ_IO_MODE_UNIX ? connect_session_unix(path, &new_fd)
                                   : connect_session_tcp(c->fd, port, &new_fd);
  if (rc != 0) return rc;
  return switch_to_session_socket(c, new_fd, token);
}

// Must run after read_answer, because the greeting comes over the session's link and not the
// listener's. The three reads follow the order in which the session sends them.
int read_greeting(TZ_CONNECTION* c) {
  if (CH_read_release_83(c->channel, &c->release) != 0) return TZE_NET_FAILURE;
  if (CH_read_long(c->channel, &c->max_blob_size) != 0) return TZE_NET_FAILURE;
  if (CH_read_long(c->channel, &c->stream_pool_size) != 0) return TZE_NET_FAILURE;
  CH_set_release(c->channel, c->release.release);
  // The session answers nothing to request 218.
  if (CH_write_long(c->channel, 218) != 0 || CH_write_long(c->channel, TZ_CLIENT_RELEASE) != 0 ||
      CH_flush(c->channel) != 0) {
    return TZE_NET_FAILURE;
  }
  return 0;
}

// Returns at the first failure and leaves c half built; the caller hands it to
// tz_release_connection, which closes whatever was opened.
int connect_all(TZ_CONNECTION* c, const char* server, const char* service, const char* instance,
                const char* nls, const char* user, const char* password, int io_mode,
                TZ_EXTENDED_ERROR* xerr) {
  std::string packed = "null=password";
  if (password && *password) {
    // Room for the packed form: a password of 6 characters gets 16 + 2 * (8 + 6) = 44 bytes.
    packed.assign(16 + 2 * (8 + strlen(password)), '\0');
    int n = TZS_string_pack(password, packed.data(), packed.size());
    if (n < 0) return TZE_INVALID_PARAM_VALUE;
    // Cuts the unused zero bytes off, so the size is that of the text.
    packed.resize(strlen(packed.c_str()));
  }
  int rc = connect_tcp(server, service, &c->fd);
  if (rc != 0) return rc;
  set_receive_timeout(c->fd, kConnectWaitSeconds);
  c->channel = CH_create(1, 0, &c->fd, nullptr);
  if (!c->channel) return TZE_OUT_OF_CLMEM;
  CH_set_client_or_server(c->channel, CH_CLIENT);
  char shm_name[SHM_NAME_MAX] = "";
  char shm_secret[SHM_SECRET_HEX + 1] = "";
  if (io_mode == TZ_IO_MODE_SHARED_MEMORY) {
    // The object has to exist before the connect record is written, because the record carries its
    // name and secret.
    rc = SHM_client_create(1, kShmSlot, shm_name, sizeof shm_name, shm_secret, sizeof shm_secret, &c->shm);
    if (rc != 0) {
      // This return skips the wipe further down, so it needs its own.
      explicit_bzero(packed.data(), packed.size());
      return rc;
    }
  }
  rc = write_connect_record(c->channel, instance, nls, user, packed.c_str(), io_mode, shm_name, shm_secret);
  // The scrambled form is still a secret of sorts; do not leave it lying in freed memory.
  explicit_bzero(packed.data(), packed.size());
  explicit_bzero(shm_secret, sizeof shm_secret);
  if (rc != 0) return rc;
  rc = read_answer(c, xerr);
  if (rc != 0) return rc;
  rc = read_greeting(c);
  if (rc != 0) return rc;
  // The limit covers the start-up only: later requests may run for as long as they need. Shared
  // memory has no socket here, and its channel is reset on the next line.
  if (c->fd >= 0) set_receive_timeout(c->fd, 0);
  if (c->io_mode == TZ_IO_MODE_SHARED_MEMORY) CH_SHM_set_timeout(c->channel, 0);
  return 0;
}

}  // namespace

// Gives other source files access to the greeting, which is local to this one.
int tz_client_read_greeting(TZ_CONNECTION* c) { return read_greeting(c); }

namespace {

// Waits for the session thread of a direct connection (its channel closed first) and frees what it ran on. Nothing
// for other connections.
void end_direct_session(TZ_CONNECTION* c) {
  TZ_DirectSession* d = c->direct;
  if (d == nullptr) return;
  // The client's end of the channel is closed by now, so the session ends at its next read if request 23 did
  // not end it.
  if (d->started) pthread_join(d->thread, nullptr);
  // The thread works on this object, so it may only go after the join.
  delete d;
  c->direct = nullptr;
}

}  // namespace

void tz_release_connection(TZ_CONNECTION* c) {
  tz_window_decoders_free(c->window_decoders);
  // Must come before end_direct_session: closing this end is what makes a waiting session thread
  // finish, and the join would otherwise hang.
  CH_destroy(c->channel);
  c->channel = nullptr;
  end_direct_session(c);
  CH_CMEM_system_release(c->chanlsys);
  SHM_free(c->shm);
  if (c->fd >= 0) close(c->fd);
  delete c;
}

extern "C" {

int TZ_connection_create(const char* server, const char* service, const char* instance,
                         const char* nls, const char* user, const char* password,
                         TZ_CONNECTION** conn, TZ_EXTENDED_ERROR* xerr) {
  return TZ_connection_create_mode(server, service, instance, nls, user, password,
                                   TZ_IO_MODE_DEFAULT, conn, xerr);
}

// Either sets *conn to a complete connection or leaves it null with everything released. service
// is required, while a null server means localhost.
int TZ_connection_create_mode(const char* server, const char* service, const char* instance,
                              const char* nls, const char* user, const char* password, int io_mode,
                              TZ_CONNECTION** conn, TZ_EXTENDED_ERROR* xerr) {
  if (!conn || !service) return TZE_INVALID_POINTER;
  *conn = nullptr;
  // Cleared first so that the failure path can tell whether the session supplied an error of its
  // own.
  if (xerr) memset(xerr, 0, sizeof *xerr);
  try {
    TZ_CONNECTION* c = new TZ_CONNECTION();
    int rc = connect_all(c, server, service, instance, nls, user, password, io_mode, xerr);
    if (rc != 0) {
      tz_release_connection(c);
      // An error already read from the session is kept; rc only fills an empty one.
      if (xerr && xerr->tze_error == 0) xerr->tze_error = rc;
      return rc;
    }
    *conn = c;
    return 0;
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_CLMEM;
  } catch (...) {
    return TZE_FAILURE;
  }
}

void TZ_connection_free(TZ_CONNECTION* conn) {
  if (!conn) return;
  // The end request is a courtesy and its result is ignored, as the connection is released either
  // way. It is not sent twice, nor on a channel that is already broken.
  if (!conn->ended && !conn->broken) TZ_connection_end(conn);
  tz_release_connection(conn);
}

// Sends request 23 and reads no answer, so 0 means only that it was sent.
int TZ_connection_end(TZ_CONNECTION* conn) {
  int rc = tz_client_send(conn, 23, nullptr, nullptr);
  if (rc == 0) conn->ended = 1;
  return rc;
}

// Answers from what the greeting stored, without a request to the session; the limits below work
// the same way.
int TZ_connection_get_release(TZ_CONNECTION* conn, _TZ_ReleaseInfo* release) {
  if (!conn || !release) return TZE_INVALID_POINTER;
  *release = conn->release;
  return 0;
}

int TZ_connection_get_limits(TZ_CONNECTION* conn, int32_t* max_blob_size, int32_t* stream_pool_size) {
  if (!conn || !max_blob_size || !stream_pool_size) return TZE_INVALID_POINTER;
  *max_blob_size = conn->max_blob_size;
  *stream_pool_size = conn->stream_pool_size;
  return 0;
}

int TZ_connection_get_session_pid(TZ_CONNECTION* conn) { return conn ? conn->session_pid : 0; }

// For connections made here this is the mode the listener answered with, which may differ from the
// one asked for.
int TZ_connection_get_io_mode(TZ_CONNECTION* conn) { return conn ? conn->io_mode : 0; }

}  // extern "C"
