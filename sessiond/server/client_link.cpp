// client_link.cpp: the client link of a session. The socket modes admit only the client holding the
// listener's token; the socket file of mode 2 lives in a private folder and goes once the client is in.
#include "server/client_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "schema/shared_state.h"
#include "server/session_end.h"
#include "tze/tze_errors.h"
#include "tze/tze_link.h"
#include "tze/tze_local.h"
#include "tze/tze_string.h"

namespace {

// How long a session on an inherited socket waits for the listener's word that its client was answered.
constexpr int kListenerAnswerWaitMs = 60000;

// The user name as the listener wants it: UTF-8; mode 1 sends "null=user" for an empty name.
void tell_user_name(srvr_info* server, TZ_LOCAL* listener, bool null_form) {
  char name[DB_USER_LEN * 3 + 1];
  TZS_wstr_to_utf8(name, sizeof name, server->user_name);
  if (null_form && name[0] == 0) std::snprintf(name, sizeof name, "null=user");
  if (LO_write_string(listener, name) != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Error Writing converted username to Parent\n");
    SV_exit(server, SV_EXIT_LISTENER);
  }
}

// Loopback listener for TCP: the listener's clients reach it through the listener's own address, which
// is loopback unless the installation opens it up.
int listen_tcp_loopback(int* fd, int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return TZE_NET_FAILURE;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 2) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    close(s);
    errno = err;
    return TZE_NET_FAILURE;
  }
  *fd = s;
  *port = ntohs(addr.sin_port);
  return 0;
}

bool listen_on_any_address() {
  const char* v = std::getenv("TZE_LINK_LISTEN");
  return v != nullptr && std::strcmp(v, "any") == 0;
}

}  // namespace

extern "C" {

int SF_tell_parent(srvr_info* server, TZ_LOCAL* listener, int status, int port, int second, TZ_ERRLOG* errlog) {
  if (LO_write_long(listener, status) != 0) {
    TZS_print_tzeerr(errlog, 1, "Error Writing Status to Parent\n");
    SV_exit(server, SV_EXIT_LISTENER);
  }
  if (status != 0) return 0;
  if (LO_write_long(listener, port) != 0 || LO_write_long(listener, second) != 0) {
    TZS_print_tzeerr(errlog, 1, "Error Writing Port ID to Parent\n");
    SV_exit(server, SV_EXIT_LISTENER);
  }
  if (LO_write_long(listener, static_cast<int32_t>(getpid())) != 0) {
    TZS_print_tzeerr(errlog, 1, "Error Writing PID to Parent\n");
    SV_exit(server, SV_EXIT_LISTENER);
  }
  return 0;
}

int SV_start_engine(srvr_info* server, TZ_LOCAL* listener, int inherited_socket) {
  // The second value carries the connection id of the session's process row: the listener removes that row (and
  // its locks) by it once the session ends, never by the process id, which another host's session may share.
  if (server->io_mode == SV_IO_SHARED_MEMORY || server->io_mode == SV_IO_IN_PROCESS) {
    SF_tell_parent(server, listener, 0, 0, server->pinfo_id, &server->errlog);
    tell_user_name(server, listener, false);
    return 0;
  }
  int rc = SF_setup_connection(server, server->pinfo_id, inherited_socket, listener, nullptr);
  if (rc != 0 && server->socket > 0) {
    close(server->socket);
    server->socket = 0;
  }
  return rc;
}

int SF_setup_connection(srvr_info* server, int second, int inherited_socket, TZ_LOCAL* listener, void* unused) {
  (void)unused;
  if (server->io_mode == SV_IO_INHERITED) {
    SF_tell_parent(server, listener, 0, -1, second, &server->errlog);
    tell_user_name(server, listener, true);
    server->socket = inherited_socket;
    // The listener answers its client on this very socket first and then says so on our channel (0; else the
    // client was not answered), so no greeting can overtake the answer however many sessions start at once.
    if (listener != nullptr && !server->threaded) {
      int32_t answered = TZE_NET_FAILURE;
      LO_set_timeout(listener, kListenerAnswerWaitMs);
      if (LO_read_long(listener, &answered) != 0 || answered != 0) return TZE_NET_FAILURE;
    }
    // A start-up barrier: wait for whoever holds the instance semaphore, but not for ever, since a session
    // started as another user holds a descriptor of it too and could keep it.
    if (server->shared != nullptr && !server->threaded) {
      if (SM_shared_mutex_lock_within(server->shared, server->accept_timeout * 1000) == 0) {
        SM_shared_mutex_unlock(server->shared);
      } else {
        TZS_print_tzeerr(&server->errlog, 1,
                         "The instance semaphore was not free within %d seconds; the session goes on without it.\n",
                         server->accept_timeout);
      }
    }
    return 0;
  }
  if (!TZ_link_token_valid(server->link_token)) {
    TZS_print_tzeerr(&server->errlog, 1, "No valid link token from the listener; client link refused.\n");
    LO_write_long(listener, TZE_NET_FAILURE);
    return TZE_NET_FAILURE;
  }
  int listen_fd = -1, port = 0, rc = 0;
  char path[TZ_LINK_PATH_MAX] = "";
  if (server->io_mode == SV_IO_UNIX) {
    rc = TZ_link_listen_unix(path, sizeof path, &listen_fd);
    if (rc != 0) std::perror("BIND");
  } else {
    rc = listen_on_any_address() ? TZ_link_listen_tcp(&listen_fd, &port) : listen_tcp_loopback(&listen_fd, &port);
    if (rc != 0) std::perror("BIND");
  }
  if (rc != 0) {
    LO_write_long(listener, TZE_NET_FAILURE);
    return TZE_NET_FAILURE;
  }
  SF_tell_parent(server, listener, 0, port, second, &server->errlog);
  tell_user_name(server, listener, false);
  int client = -1;
  rc = TZ_link_accept_client(listen_fd, server->link_token, server->accept_timeout * 1000, &client);
  int err = errno;
  close(listen_fd);
  explicit_bzero(server->link_token, sizeof server->link_token);
  if (path[0] != 0) unlink(path);
  if (rc == TZE_LOGIN_NOT_ALLOWED) return rc;
  if (rc != 0) {
    errno = err;
    std::perror("ACCEPT");
    TZS_print_tzeerr(&server->errlog, 1, "Errno = %d\n", err);
    return TZE_NET_FAILURE;
  }
  server->socket = client;
  return 0;
}
}
