// nodhub_connect.cpp: bounded reading of the connect record and writing of the listener's answer.
// Lengths are checked before anything is read for them; the record is refused, never skipped.

#include "nodhub_connect.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze/tze_shm.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Field {
  std::string NodhubConnectRecord::*value;
  int32_t limit;
  bool plain;  // every text but the password reaches log lines before the user is authenticated
};
const Field kFields[] = {{&NodhubConnectRecord::instance, NODHUB_MAX_INSTANCE, true},
                         {&NodhubConnectRecord::nls, NODHUB_MAX_NLS, true},
                         {&NodhubConnectRecord::user, NODHUB_MAX_USER, true},
                         {&NodhubConnectRecord::password, NODHUB_MAX_PASSWORD, false},
                         {&NodhubConnectRecord::sysname, NODHUB_MAX_SYSTEM, true},
                         {&NodhubConnectRecord::nodename, NODHUB_MAX_SYSTEM, true}};

// The longest record there can be: magic, release, six counted texts at their limits, I/O mode, the
// shared-memory name and secret of mode 4.
constexpr size_t kMaxRecordBytes = 4 + 4 + 6 * 4 + NODHUB_MAX_INSTANCE + NODHUB_MAX_NLS + NODHUB_MAX_USER +
                                   NODHUB_MAX_PASSWORD + 2 * NODHUB_MAX_SYSTEM + 4 + 4 + SHM_NAME_MAX + 4 +
                                   SHM_SECRET_HEX;

// Parses the record from the n bytes that have come. 0 with *used = its length when it is whole; 1 when it is
// not whole yet (so every byte that has come is the record's); -66 when those bytes cannot begin a record.
int parse_record(const unsigned char* data, size_t n, NodhubConnectRecord* rec, size_t* used) {
  size_t pos = 0;
  auto long_at = [&](int32_t* v) {
    if (n - pos < 4) return false;
    *v = static_cast<int32_t>(uint32_t(data[pos]) << 24 | uint32_t(data[pos + 1]) << 16 |
                              uint32_t(data[pos + 2]) << 8 | uint32_t(data[pos + 3]));
    pos += 4;
    return true;
  };
  int32_t magic = 0;
  if (!long_at(&magic)) return 1;
  if (magic != TZ_CONNECT_MAGIC) return TZE_INVALID_PARAM_VALUE;
  if (!long_at(&rec->release)) return 1;
  for (const Field& f : kFields) {
    int32_t len = 0;
    if (!long_at(&len)) return 1;
    if (len < 0 || len > f.limit) return TZE_INVALID_PARAM_VALUE;
    if (n - pos < size_t(len)) return 1;
    std::string& text = rec->*f.value;
    text.assign(reinterpret_cast<const char*>(data + pos), size_t(len));
    pos += size_t(len);
    if (text.find('\0') != std::string::npos) return TZE_INVALID_PARAM_VALUE;
    if (f.plain && nodhub_has_control_character(text)) return TZE_INVALID_PARAM_VALUE;
  }
  if (!long_at(&rec->io_mode)) return 1;
  if (rec->io_mode < 0 || rec->io_mode > TZ_IO_MODE_SHARED_MEMORY) return TZE_INVALID_PARAM_VALUE;
  if (rec->io_mode == TZ_IO_MODE_SHARED_MEMORY) {
    // The session checks the object itself; a name or secret of the wrong form never reaches it.
    int32_t len = 0;
    if (!long_at(&len)) return 1;
    if (len < 0 || len >= SHM_NAME_MAX) return TZE_INVALID_PARAM_VALUE;
    if (n - pos < size_t(len)) return 1;
    rec->shm_name.assign(reinterpret_cast<const char*>(data + pos), size_t(len));
    pos += size_t(len);
    if (rec->shm_name.find('\0') != std::string::npos || !SHM_name_valid(rec->shm_name.c_str())) {
      return TZE_INVALID_PARAM_VALUE;
    }
    if (!long_at(&len)) return 1;
    if (len != SHM_SECRET_HEX) return TZE_INVALID_PARAM_VALUE;
    if (n - pos < size_t(len)) return 1;
    rec->shm_secret.assign(reinterpret_cast<const char*>(data + pos), size_t(len));
    pos += size_t(len);
    if (rec->shm_secret.find('\0') != std::string::npos || !SHM_secret_valid(rec->shm_secret.c_str())) {
      return TZE_INVALID_PARAM_VALUE;
    }
  }
  *used = pos;
  return 0;
}

void put_long(std::string* out, int32_t v) {
  uint32_t be = htonl(static_cast<uint32_t>(v));
  out->append(reinterpret_cast<const char*>(&be), 4);
}

void put_text(std::string* out, const std::string& s) {
  put_long(out, static_cast<int32_t>(s.size()));
  out->append(s);
}

}  // namespace

bool nodhub_has_control_character(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F (CSI among them).
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

int nodhub_read_connect_record(int fd, int timeout_ms, NodhubConnectRecord* rec) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // buf[0, taken) is what has been read so far, all of it the record's. Each turn looks at what else has come
  // without taking it, then takes either all of it (the record is not whole yet) or exactly the record's rest,
  // so a record that came in one piece costs one look and one read, and nothing after it is read.
  std::vector<unsigned char> buf(kMaxRecordBytes);
  // The record carries the scrambled password and the shared-memory secret: neither stays in freed memory.
  struct Wipe {
    std::vector<unsigned char>& b;
    ~Wipe() { explicit_bzero(b.data(), b.size()); }
  } wipe{buf};
  size_t taken = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return TZE_NET_FAILURE;
    pollfd pfd{fd, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TZE_NET_FAILURE;
    ssize_t seen = recv(fd, buf.data() + taken, buf.size() - taken, MSG_PEEK | MSG_DONTWAIT);
    if (seen == 0) return TZE_NET_FAILURE;
    if (seen < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return TZE_NET_FAILURE;
    }
    size_t used = 0;
    int rc = parse_record(buf.data(), taken + size_t(seen), rec, &used);
    if (rc < 0) return rc;
    size_t want = rc == 0 ? used - taken : size_t(seen);
    while (want > 0) {
      ssize_t got = recv(fd, buf.data() + taken, want, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return TZE_NET_FAILURE;  // what was seen is there: anything else is a broken link
      taken += size_t(got);
      want -= size_t(got);
    }
    if (rc == 0) return 0;
    // Every limit is checked before its text is waited for, so a record cannot outgrow the buffer.
    if (taken >= buf.size()) return TZE_INVALID_PARAM_VALUE;
  }
}

int nodhub_write_answer(int fd, int io_mode, const NodhubOutcome& outcome, const std::string& socket_path,
                        const std::string& token) {
  std::string out;
  put_long(&out, outcome.status);
  if (outcome.status == 0) {
    put_long(&out, io_mode);
    put_long(&out, outcome.pid);
    if (io_mode == TZ_IO_MODE_UNIX) {
      put_text(&out, socket_path);
      put_text(&out, token);
    } else if (io_mode != TZ_IO_MODE_INHERITED && io_mode != TZ_IO_MODE_SHARED_MEMORY) {
      put_long(&out, outcome.port);
      put_text(&out, token);
    }
  } else if (TZ_start_failure_has_texts(outcome.status)) {
    put_long(&out, outcome.dbms_code);
    put_text(&out, outcome.text1);
    put_text(&out, outcome.text2);
  }
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return TZE_NET_FAILURE;
    }
    sent += static_cast<size_t>(n);
  }
  return 0;
}
