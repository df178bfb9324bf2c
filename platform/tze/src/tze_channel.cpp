// tze_channel.cpp: the channel object and its transport: buffered output and read-ahead input over a
// socket or an in-process pipe pair, the life-cycle calls (an in-process pair among them) and the failure hook. Values are coded in
// tze_channel_values.cpp, 8-bit text in tze_channel_text.cpp, records in tze_channel_records.cpp.
#include "tze/tze_channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "tze_channel_internal.h"

namespace {

// The events of fd that hold now (poll without waiting); 0 when none or the poll failed.
short poll_now(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 ? p.revents : 0;
}

}  // namespace

namespace tze_channel {

namespace {

int raw_send(TZ_CHANNEL* ch, const uint8_t* p, size_t n) {
  ++ch->sends;
  if (ch->shm != nullptr) {
    if (!shm_write(*ch->shm, p, n)) {
      ch->out_errno = errno;
      return TZE_NET_FAILURE;
    }
    return 0;
  }
  if (ch->sys != nullptr) {
    if (!cmem_write(ch, p, n)) {
      ch->out_errno = errno;
      return TZE_NET_FAILURE;
    }
    return 0;
  }
  if (ch->fd < 0) {
    ch->out_errno = EPIPE;
    errno = EPIPE;
    return TZE_NET_FAILURE;
  }
  while (n > 0) {
    ssize_t w = send(ch->fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      ch->out_errno = errno;
      return TZE_NET_FAILURE;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Sends the pending output, then n bytes from p: over a socket in one system call (a reply's code and the block
// that follows it leave together), over a pipe pair one after the other. The pending output is dropped either way.
int send_pending_then(TZ_CHANNEL* ch, const uint8_t* p, size_t n) {
  if (ch->sys != nullptr || ch->fd < 0 || ch->obuf.empty()) {
    if (int rc = flush(ch)) return rc;
    return raw_send(ch, p, n);
  }
  ++ch->sends;
  iovec iov[2] = {{ch->obuf.data(), ch->obuf.size()}, {const_cast<uint8_t*>(p), n}};
  size_t first = 0;
  while (first < 2) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = 2 - first;
    ssize_t w = sendmsg(ch->fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      ch->out_errno = errno;
      ch->obuf.clear();
      return TZE_NET_FAILURE;
    }
    // A partial send: what went is passed over, the rest is sent again.
    size_t sent = static_cast<size_t>(w);
    while (first < 2 && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (first < 2) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  ch->obuf.clear();
  return 0;
}

// Reads what is available (waiting for at least one byte); >0 bytes, 0 end, -1 failure.
ssize_t raw_recv(TZ_CHANNEL* ch, uint8_t* dst, size_t n) {
  if (ch->sys != nullptr) return static_cast<ssize_t>(cmem_read(ch, dst, n));
  if (ch->shm != nullptr) return static_cast<ssize_t>(shm_read(*ch->shm, dst, n));
  if (ch->fd < 0) return 0;
  for (;;) {
    ssize_t r = recv(ch->fd, dst, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

int flush(TZ_CHANNEL* ch) {
  if (ch->out_errno != 0) {
    ch->obuf.clear();
    errno = ch->out_errno;
    return TZE_NET_FAILURE;
  }
  if (ch->obuf.empty()) return 0;
  int rc = raw_send(ch, ch->obuf.data(), ch->obuf.size());
  ch->obuf.clear();
  return rc;
}

int put_bytes(TZ_CHANNEL* ch, const void* data, size_t n) {
  if (ch->out_errno != 0) {
    errno = ch->out_errno;
    return TZE_NET_FAILURE;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (ch->obuf.size() + n > CH_FLUSH_BYTES) {
    if (n > CH_FLUSH_BYTES) return send_pending_then(ch, p, n);
    if (int rc = flush(ch)) return rc;
  }
  ch->obuf.insert(ch->obuf.end(), p, p + n);  // within the reserved capacity: no allocation
  return 0;
}

int broken_input(TZ_CHANNEL* ch) {
  ch->in_broken = true;
  return TZE_NET_FAILURE;
}

int get_bytes(TZ_CHANNEL* ch, void* dst, size_t n) {
  if (ch->in_broken) {
    errno = EPIPE;
    return TZE_NET_FAILURE;
  }
  flush(ch);  // the peer answers only what it has received; a write failure stays recorded
  uint8_t* out = static_cast<uint8_t*>(dst);
  while (n > 0) {
    if (ch->ipos < ch->ilen) {
      size_t run = std::min(n, ch->ilen - ch->ipos);
      if (out != nullptr) {
        memcpy(out, ch->ibuf.data() + ch->ipos, run);
        out += run;
      }
      ch->ipos += run;
      n -= run;
      continue;
    }
    ch->ipos = ch->ilen = 0;
    ssize_t r;
    if (out != nullptr && n >= ch->ibuf.size()) {
      r = raw_recv(ch, out, n);  // large value: straight into the caller's memory
      if (r > 0) {
        out += r;
        n -= static_cast<size_t>(r);
        continue;
      }
    } else {
      r = raw_recv(ch, ch->ibuf.data(), ch->ibuf.size());
      if (r > 0) {
        ch->ilen = static_cast<size_t>(r);
        continue;
      }
    }
    if (r == 0) errno = ECONNRESET;  // peer closed in the middle of a value
    return broken_input(ch);
  }
  return 0;
}

int op_check(TZ_CHANNEL* ch, bool write) {
  if (ch->fail_after <= 0) return 0;
  if (--ch->fail_after > 0) return 0;
  errno = ch->fail_errno;
  if (write) {
    ch->out_errno = ch->fail_errno;
  } else {
    ch->in_broken = true;
  }
  return TZE_NET_FAILURE;
}

}  // namespace tze_channel

using namespace tze_channel;

extern "C" {

TZ_CHANNEL* CH_create(int kind, int /*unused*/, int* socket_or_null, TZ_ERRLOG* errlog) {
  if (kind != CH_KIND_CMEM && kind != CH_KIND_SHM && (socket_or_null == nullptr || *socket_or_null < 0)) return nullptr;
  TZ_CHANNEL* ch = new_channel(kind, errlog);
  if (ch != nullptr && kind != CH_KIND_CMEM && kind != CH_KIND_SHM) {
    ch->fd = *socket_or_null;
    // Output is gathered here and flushed when a message is whole, so each flush must leave at once: a reply
    // whose return code is flushed before its records would otherwise hold the records back until the peer's
    // delayed acknowledgement (about 40 ms a request). A local socket refuses the option, harmlessly.
    int one = 1;
    setsockopt(ch->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return ch;
}

void CH_destroy(TZ_CHANNEL* ch) {
  if (ch == nullptr) return;
  close_converter(ch);
  if (ch->sys != nullptr) {
    pipes_close(ch);
    release_system(ch->sys);
  }
  shm_release(ch->shm);
  delete ch;
}

// A client and a server end of a new in-process system (the system goes with its last end).
int CH_create_pair(TZ_ERRLOG* errlog, TZ_CHANNEL** client, TZ_CHANNEL** server) {
  if (client == nullptr || server == nullptr) return TZE_INVALID_PARAM_VALUE;
  *client = *server = nullptr;
  TZ_CMEM_SYSTEM* sys = CH_CMEM_system_create();
  if (sys == nullptr) return TZE_NO_MEMORY;
  TZ_CHANNEL* s = CH_create(CH_KIND_CMEM, 0, nullptr, errlog);
  TZ_CHANNEL* c = CH_CMEM_create_client(sys, errlog);
  if (s == nullptr || c == nullptr || CH_CMEM_readjust_chanlsys(s, sys) != 0) {
    CH_destroy(s);
    CH_destroy(c);
    CH_CMEM_system_release(sys);
    return TZE_NO_MEMORY;
  }
  CH_CMEM_system_release(sys);
  *client = c;
  *server = s;
  return 0;
}

int CH_flush(TZ_CHANNEL* ch) {
  if (ch == nullptr) return TZE_INVALID_PARAM_VALUE;
  return flush(ch);
}

int CH_data_waiting(TZ_CHANNEL* ch) {
  if (ch == nullptr) return 0;
  flush(ch);
  if (ch->ipos < ch->ilen || ch->in_broken) return 1;
  if (ch->sys != nullptr) return pipe_ready(*ch->in) ? 1 : 0;
  if (ch->shm != nullptr) return shm_ready(*ch->shm) ? 1 : 0;
  if (ch->fd < 0) return 1;
  return poll_now(ch->fd, POLLIN) != 0 ? 1 : 0;
}

int CH_bytes_waiting(TZ_CHANNEL* ch, int n) {
  if (ch == nullptr || n < 0) return 0;
  flush(ch);
  if (ch->in_broken) return 1;
  const size_t want = size_t(n);
  if (want > ch->ibuf.size()) return 0;
  while (ch->ilen - ch->ipos < want) {
    // What is buffered moves to the front, so that the rest fits behind it.
    if (ch->ipos > 0) {
      memmove(ch->ibuf.data(), ch->ibuf.data() + ch->ipos, ch->ilen - ch->ipos);
      ch->ilen -= ch->ipos;
      ch->ipos = 0;
    }
    uint8_t* at = ch->ibuf.data() + ch->ilen;
    const size_t room = ch->ibuf.size() - ch->ilen;
    ssize_t r = 0;
    if (ch->sys != nullptr) {
      if (!pipe_ready(*ch->in)) return 0;
      r = static_cast<ssize_t>(pipe_read(*ch->in, at, room, false));
      if (r == 0) return 1;  // the end: a read answers it at once
    } else if (ch->shm != nullptr) {
      if (!shm_ready(*ch->shm)) return 0;
      r = static_cast<ssize_t>(shm_read(*ch->shm, at, room));
      if (r == 0) return 1;
    } else if (ch->fd < 0) {
      return 1;
    } else {
      do {
        r = recv(ch->fd, at, room, MSG_DONTWAIT);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : 1;
      if (r == 0) return 1;
    }
    ch->ilen += static_cast<size_t>(r);
  }
  return 1;
}

int CH_peek_long(TZ_CHANNEL* ch, int32_t* v) {
  if (ch == nullptr || v == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (!CH_bytes_waiting(ch, 4) || ch->in_broken || ch->ilen - ch->ipos < 4) return TZE_FINISHED;
  const uint8_t* p = ch->ibuf.data() + ch->ipos;
  *v = int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
  return 0;
}

int CH_peer_gone(TZ_CHANNEL* ch) {
  if (ch == nullptr) return 0;
  if (ch->sys != nullptr) return pipe_peer_closed(*ch->in, *ch->out) ? 1 : 0;
  if (ch->shm != nullptr) return shm_peer_gone(*ch->shm) ? 1 : 0;
  if (ch->fd < 0) return 0;
  return (poll_now(ch->fd, POLLRDHUP) & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

int CH_input_broken(TZ_CHANNEL* ch) { return ch != nullptr && ch->in_broken ? 1 : 0; }

int CH_break_input(TZ_CHANNEL* ch) { return ch != nullptr ? broken_input(ch) : TZE_INVALID_PARAM_VALUE; }

int CH_get_fd(TZ_CHANNEL* ch) { return ch == nullptr || ch->sys != nullptr || ch->shm != nullptr ? -1 : ch->fd; }

int CH_get_kind(TZ_CHANNEL* ch) { return ch == nullptr ? -1 : ch->kind; }

void CH_shutdown(TZ_CHANNEL* ch) {
  if (ch == nullptr) return;
  if (ch->sys != nullptr) {
    pipes_close(ch);
  } else if (ch->shm != nullptr) {
    shm_close(*ch->shm);
  } else if (ch->fd >= 0) {
    shutdown(ch->fd, SHUT_RDWR);
  }
}

int CH_set_release(TZ_CHANNEL* ch, int release) {
  if (ch == nullptr) return TZE_INVALID_PARAM_VALUE;
  ch->release = release;
  return 0;
}

int CH_get_release(TZ_CHANNEL* ch) { return ch == nullptr ? 0 : ch->release; }

int CH_set_client_or_server(TZ_CHANNEL* ch, int client_or_server) {
  if (ch == nullptr || (client_or_server != CH_SERVER && client_or_server != CH_CLIENT)) {
    return TZE_INVALID_PARAM_VALUE;
  }
  ch->client_or_server = client_or_server;
  return 0;
}

int CH_test_fail_after(TZ_CHANNEL* ch, int n, int errnum) {
  if (ch == nullptr || n < 0) return TZE_INVALID_PARAM_VALUE;
  ch->fail_after = n;
  ch->fail_errno = errnum != 0 ? errnum : EPIPE;
  return 0;
}

}  // extern "C"
