// tze_local.cpp: local channels over FIFOs or inherited descriptors, with time-outs and no SIGPIPE.
// The listener writes the session's parameters through them and reads its start-up outcome back.
#include "tze/tze_local.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

#include "tze/tze_errors.h"

struct TZ_LOCAL {
  int rfd = -1;
  int wfd = -1;
  int timeout_ms = 0;
  bool broken = false;
  // Bytes read ahead: what one read brought beyond the value asked for, served before the next read.
  uint8_t ahead[4096];
  size_t ahead_pos = 0;
  size_t ahead_end = 0;
  // Writes held by LO_hold_writes until LO_flush.
  bool holding = false;
  std::string held;
};

namespace {

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Parses "fd:N" strictly; -1 when the name is not of that form.
int parse_fd_name(const char* name) {
  if (strncmp(name, "fd:", 3) != 0 || name[3] == 0) return -1;
  long v = 0;
  for (const char* p = name + 3; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > 1000000) return -1;
  }
  return static_cast<int>(v);
}

bool set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Opens one end without blocking: descriptors are taken over, FIFOs opened O_NONBLOCK. A FIFO write
// end can only open once a reader exists, so it retries until LO_OPEN_WAIT_MS.
int open_end(const char* name, bool write) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (strncmp(name, "fd:", 3) == 0) {
    int fd = parse_fd_name(name);
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
      errno = EBADF;
      return -1;
    }
    int acc = fcntl(fd, F_GETFL) & O_ACCMODE;
    if (acc != (write ? O_WRONLY : O_RDONLY) && acc != O_RDWR) {
      errno = EBADF;
      return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (!set_nonblock(fd)) return -1;
    return fd;
  }
  int flags = (write ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
  int64_t deadline = now_ms() + LO_OPEN_WAIT_MS;
  for (;;) {
    int fd = open(name, flags);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
      }
      return fd;
    }
    if (!(write && errno == ENXIO) || now_ms() >= deadline) return -1;
    usleep(5000);
  }
}

TZ_LOCAL* open_pair(const char* write_name, const char* read_name) {
  TZ_LOCAL* lo = new (std::nothrow) TZ_LOCAL;
  if (lo == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  lo->rfd = open_end(read_name, false);
  if (lo->rfd >= 0) lo->wfd = open_end(write_name, true);
  if (lo->rfd < 0 || lo->wfd < 0) {
    int saved = errno;
    LO_close(lo);
    errno = saved;
    return nullptr;
  }
  return lo;
}

// Waits until fd is ready for events; false on time-out (ETIMEDOUT) or poll failure.
bool wait_ready(const TZ_LOCAL* lo, int fd, short events, int64_t deadline) {
  for (;;) {
    int wait = -1;
    if (lo->timeout_ms > 0) {
      int64_t left = deadline - now_ms();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      wait = static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, wait);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

int fail(TZ_LOCAL* lo) {
  lo->broken = true;
  return TZE_NET_FAILURE;
}

// Reads n bytes into dst (null: skips them). Takes what was read ahead first; a read asks for at least what
// is missing and at most what the look-ahead buffer holds, so the values that came in one write cost one read.
int read_exact(TZ_LOCAL* lo, void* dst, size_t n) {
  if (lo->broken) {
    errno = EPIPE;
    return TZE_NET_FAILURE;
  }
  auto* out = static_cast<uint8_t*>(dst);
  int64_t deadline = now_ms() + lo->timeout_ms;
  while (n > 0) {
    if (lo->ahead_pos < lo->ahead_end) {
      size_t take = std::min(n, lo->ahead_end - lo->ahead_pos);
      if (out != nullptr) {
        memcpy(out, lo->ahead + lo->ahead_pos, take);
        out += take;
      }
      explicit_bzero(lo->ahead + lo->ahead_pos, take);  // the password passes through here
      lo->ahead_pos += take;
      n -= take;
      continue;
    }
    if (!wait_ready(lo, lo->rfd, POLLIN, deadline)) return fail(lo);
    // A large value goes straight to its destination; small ones through the look-ahead buffer.
    bool direct = out != nullptr && n >= sizeof lo->ahead;
    ssize_t r = direct ? read(lo->rfd, out, n) : read(lo->rfd, lo->ahead, sizeof lo->ahead);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(lo);
    }
    if (r == 0) {
      errno = ECONNRESET;  // the other side closed: end of data
      return fail(lo);
    }
    if (direct) {
      out += r;
      n -= static_cast<size_t>(r);
    } else {
      lo->ahead_pos = 0;
      lo->ahead_end = static_cast<size_t>(r);
    }
  }
  return 0;
}

// A write to a FIFO without a reader raises SIGPIPE; block it for this thread and take back a
// signal this write caused, so the process only sees EPIPE.
int write_exact(TZ_LOCAL* lo, const void* src, size_t n) {
  if (lo->holding) {
    lo->held.append(static_cast<const char*>(src), n);
    return 0;
  }
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);

  const auto* p = static_cast<const uint8_t*>(src);
  int64_t deadline = now_ms() + lo->timeout_ms;
  int rc = 0;
  while (n > 0) {
    if (!wait_ready(lo, lo->wfd, POLLOUT, deadline)) {
      rc = TZE_NET_FAILURE;
      break;
    }
    ssize_t w = write(lo->wfd, p, n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      rc = TZE_NET_FAILURE;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  int saved = errno;
  if (rc != 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return rc;
}

int read_count(TZ_LOCAL* lo, int32_t* n, int32_t limit) {
  uint8_t b[4];
  if (int rc = read_exact(lo, b, 4)) return rc;
  *n = static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
  if (*n < 0 || *n > limit) {
    errno = EPROTO;
    return fail(lo);
  }
  return 0;
}

int write_counted(TZ_LOCAL* lo, const void* data, size_t n) {
  if (n > static_cast<size_t>(LO_MAX_VALUE_BYTES)) return TZE_INVALID_PARAM_VALUE;
  if (int rc = LO_write_long(lo, static_cast<int32_t>(n))) return rc;
  return n == 0 ? 0 : write_exact(lo, data, n);
}

}  // namespace

extern "C" {

TZ_LOCAL* LO_open_client(const char* write_name, const char* read_name) {
  return open_pair(write_name, read_name);
}

TZ_LOCAL* LO_open_server(const char* write_name, const char* read_name) {
  return open_pair(write_name, read_name);
}

int LO_set_timeout(TZ_LOCAL* lo, int ms) {
  if (lo == nullptr || ms < 0) return TZE_INVALID_PARAM_VALUE;
  lo->timeout_ms = ms;
  return 0;
}

int LO_hold_writes(TZ_LOCAL* lo) {
  if (lo == nullptr) return TZE_INVALID_PARAM_VALUE;
  lo->holding = true;
  return 0;
}

int LO_flush(TZ_LOCAL* lo) {
  if (lo == nullptr) return TZE_INVALID_PARAM_VALUE;
  lo->holding = false;
  int rc = lo->held.empty() ? 0 : write_exact(lo, lo->held.data(), lo->held.size());
  explicit_bzero(lo->held.data(), lo->held.size());
  lo->held.clear();
  return rc;
}

int LO_read_long(TZ_LOCAL* lo, int32_t* v) {
  if (lo == nullptr || v == nullptr) return TZE_INVALID_PARAM_VALUE;
  uint8_t b[4];
  if (int rc = read_exact(lo, b, 4)) return rc;
  *v = static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
  return 0;
}

int LO_write_long(TZ_LOCAL* lo, int32_t v) {
  if (lo == nullptr) return TZE_INVALID_PARAM_VALUE;
  auto u = static_cast<uint32_t>(v);
  uint8_t b[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
                  static_cast<uint8_t>(u)};
  return write_exact(lo, b, 4);
}

int LO_read_string(TZ_LOCAL* lo, char* buf, int cap) {
  if (lo == nullptr || buf == nullptr || cap < 1) return TZE_INVALID_PARAM_VALUE;
  buf[0] = 0;
  int32_t n;
  if (int rc = read_count(lo, &n, LO_MAX_VALUE_BYTES)) return rc;
  int32_t keep = std::min(n, cap - 1);
  if (int rc = read_exact(lo, buf, static_cast<size_t>(keep))) return rc;
  buf[keep] = 0;
  if (keep < n) {
    if (int rc = read_exact(lo, nullptr, static_cast<size_t>(n - keep))) return rc;
    return TZE_INVALID_PARAM_VALUE;
  }
  if (memchr(buf, 0, static_cast<size_t>(keep)) != nullptr) {
    buf[0] = 0;
    return TZE_INVALID_PARAM_VALUE;
  }
  return 0;
}

int LO_write_string(TZ_LOCAL* lo, const char* s) {
  if (lo == nullptr) return TZE_INVALID_PARAM_VALUE;
  return write_counted(lo, s, s == nullptr ? 0 : strlen(s));
}

int LO_read_nstring(TZ_LOCAL* lo, char* buf, int cap, int* len) {
  if (lo == nullptr || buf == nullptr || len == nullptr || cap < 1) return TZE_INVALID_PARAM_VALUE;
  buf[0] = 0;
  int32_t n;
  if (int rc = read_count(lo, &n, LO_MAX_VALUE_BYTES)) return rc;
  *len = n;
  if (n > cap - 1) {
    if (int rc = read_exact(lo, nullptr, static_cast<size_t>(n))) return rc;
    return TZE_INVALID_PARAM_VALUE;
  }
  if (int rc = read_exact(lo, buf, static_cast<size_t>(n))) return rc;
  buf[n] = 0;
  return 0;
}

int LO_read_nstring_alloc(TZ_LOCAL* lo, char** out, int* len, int max_len) {
  if (lo == nullptr || out == nullptr || len == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  *len = 0;
  if (max_len <= 0 || max_len > LO_MAX_VALUE_BYTES) max_len = LO_MAX_VALUE_BYTES;
  int32_t n;
  if (int rc = read_count(lo, &n, max_len)) return rc;
  char* p = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (p == nullptr) {
    if (int rc = read_exact(lo, nullptr, static_cast<size_t>(n))) return rc;
    return TZE_NO_MEMORY;
  }
  if (int rc = read_exact(lo, p, static_cast<size_t>(n))) {
    free(p);
    return rc;
  }
  p[n] = 0;
  *out = p;
  *len = n;
  return 0;
}

int LO_write_nstring(TZ_LOCAL* lo, const void* data, int len) {
  if (lo == nullptr || len < 0 || (len > 0 && data == nullptr)) return TZE_INVALID_PARAM_VALUE;
  return write_counted(lo, data, static_cast<size_t>(len));
}

void LO_free(void* p) { free(p); }

void LO_close(TZ_LOCAL* lo) {
  if (lo == nullptr) return;
  if (lo->rfd >= 0) close(lo->rfd);
  if (lo->wfd >= 0) close(lo->wfd);
  explicit_bzero(lo->ahead, sizeof lo->ahead);
  explicit_bzero(lo->held.data(), lo->held.size());
  delete lo;
}

int LO_mkfifo_private(const char* path) {
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  if (mkfifo(path, 0600) == 0) return chmod(path, 0600) == 0 ? 0 : -1;
  if (errno != EEXIST) return -1;
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (!S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
    errno = EEXIST;
    return -1;
  }
  return (st.st_mode & 07777) == 0600 || chmod(path, 0600) == 0 ? 0 : -1;
}

}  // extern "C"
