// test_session.h: unit-test support: a session record in direct-connect (thread) mode wired to one end
// of an in-process channel pair (or of a socket pair, whose client side can stop sending while it still
// reads), its command loop on a thread of its own, and its error log captured.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/command_loop.h"
#include "server/connection_list.h"
#include "server/session_end.h"
#include "tze/tze_channel.h"
#include "tze/tze_errlog.h"

namespace sessiond_test {

// The record a started session would hold, without database or shared state: a zero-filled
// connection record (never opened) so streams can be made, and the configuration's default sizes.
class TestSession {
 public:
  enum class Link { kPipes, kSocket };

  explicit TestSession(Link link = Link::kPipes) {
    server = static_cast<srvr_info*>(std::calloc(1, sizeof(srvr_info)));
    conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
    conn->errlog = &server->errlog;
    server->conn = conn;
    server->threaded = 1;
    server->own_process = 0;
    server->next_stream_id = 1;
    server->mv_modified_state_id = -1;
    const int32_t spec[10] = {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400};
    std::memcpy(server->stream_spec, spec, sizeof spec);
    std::memcpy(server->stream_limits, spec, 6 * sizeof(int32_t));
    if (link == Link::kPipes) {
      EXPECT_EQ(CH_create_pair(nullptr, &client, &server->channel), 0);
    } else {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      client_fd_ = fds[0];
      server->socket = fds[1];  // closed by stop_engine
      client = CH_create(1, 0, &client_fd_, nullptr);
      server->channel = CH_create(1, 0, &server->socket, nullptr);
    }
    TZS_errlog_set_capture(&server->errlog, [](void* ctx, const char* t) { *static_cast<std::string*>(ctx) += t; },
                           &log);
    sv_list_push(server);
  }
  ~TestSession() {
    if (running) Join();
    sv_list_remove(server);
    TZS_errlog_set_capture(&server->errlog, nullptr, nullptr);
    stop_engine(server);  // what the loop left (nothing when it ended through SV_exit)
    CH_destroy(client);
    if (client_fd_ >= 0) close(client_fd_);
    std::free(conn);
    sv_free_record(server);
  }

  // Runs the command loop on its own thread; Join gives the session's exit status.
  void Start() {
    running = true;
    ASSERT_EQ(pthread_create(&thread, nullptr, &TestSession::Run, server), 0);
  }
  int Join() {
    void* result = nullptr;
    pthread_join(thread, &result);
    running = false;
    ended = true;
    // stop_engine ran inside; the connection record was not open, so it is still ours to free.
    return static_cast<int>(reinterpret_cast<intptr_t>(result));
  }

  // Sends a request code and its long arguments.
  void Send(int code, std::initializer_list<int32_t> args = {}) {
    ASSERT_EQ(CH_write_long(client, code), 0);
    for (int32_t a : args) ASSERT_EQ(CH_write_long(client, a), 0);
    ASSERT_EQ(CH_flush(client), 0);
  }
  int32_t ReadLong() {
    int32_t v = INT32_MIN;
    EXPECT_EQ(CH_read_long(client, &v), 0);
    return v;
  }
  // Socket link: sends what is pending and tells the session that nothing more comes, so a session that
  // reads past its requests meets the end of its input instead of waiting.
  void EndSending() {
    ASSERT_EQ(CH_flush(client), 0);
    ASSERT_EQ(shutdown(client_fd_, SHUT_WR), 0);
  }
  // True when the session closed its end with nothing more to read.
  bool PeerClosed() {
    int32_t v = 0;
    return CH_read_long(client, &v) != 0;
  }

  srvr_info* server = nullptr;
  _DB_InstanceRecord* conn = nullptr;
  TZ_CHANNEL* client = nullptr;
  std::string log;
  bool running = false;
  bool ended = false;

 private:
  int client_fd_ = -1;
  static void* Run(void* arg) {
    int code = SV_command_loop(static_cast<srvr_info*>(arg));
    return reinterpret_cast<void*>(static_cast<intptr_t>(code));
  }
  pthread_t thread{};
};

}  // namespace sessiond_test
