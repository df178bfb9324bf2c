// nodhub_connect.cpp: bounded reading of the connect record and writing of the listener's answer.
// Lengths are checked before anything is read for them; the record is refused, never skipped.

#include "nodhub_connect.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "tze/tze_client.h"
#include "tze/tze_errors.h"

namespace {

using Clock = std::chrono::steady_clock;

class Reader {
 public:
  Reader(int fd, int timeout_ms) : fd_(fd), deadline_(Clock::now() + std::chrono::milliseconds(timeout_ms)) {}

  int bytes(void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < len) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return TZE_NET_FAILURE;
      pollfd pfd{fd_, POLLIN, 0};
      int n = poll(&pfd, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return TZE_NET_FAILURE;
      ssize_t r = recv(fd_, p + got, len - got, MSG_DONTWAIT);
      if (r == 0) return TZE_NET_FAILURE;
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return TZE_NET_FAILURE;
      }
      got += static_cast<size_t>(r);
    }
    return 0;
  }

  int long_value(int32_t* v) {
    uint32_t be = 0;
    int rc = bytes(&be, 4);
    if (rc == 0) *v = static_cast<int32_t>(ntohl(be));
    return rc;
  }

  int text(std::string* out, int32_t limit, bool plain) {
    int32_t len = 0;
    int rc = long_value(&len);
    if (rc != 0) return rc;
    if (len < 0 || len > limit) return TZE_INVALID_PARAM_VALUE;
    out->assign(static_cast<size_t>(len), '\0');
    rc = bytes(out->data(), out->size());
    if (rc != 0) return rc;
    if (out->find('\0') != std::string::npos) return TZE_INVALID_PARAM_VALUE;
    if (plain && nodhub_has_control_character(*out)) return TZE_INVALID_PARAM_VALUE;
    return 0;
  }

 private:
  int fd_;
  Clock::time_point deadline_;
};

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
  Reader in(fd, timeout_ms);
  int32_t magic = 0;
  int rc = in.long_value(&magic);
  if (rc != 0) return rc;
  if (magic != TZ_CONNECT_MAGIC) return TZE_INVALID_PARAM_VALUE;
  if ((rc = in.long_value(&rec->release)) != 0) return rc;
  // Every text but the password reaches log lines before the user is authenticated (the listener's and
  // the session's): none may carry a line break or a terminal control.
  struct Field {
    std::string* value;
    int32_t limit;
    bool plain;
  };
  const Field fields[] = {{&rec->instance, NODHUB_MAX_INSTANCE, true}, {&rec->nls, NODHUB_MAX_NLS, true},
                          {&rec->user, NODHUB_MAX_USER, true},         {&rec->password, NODHUB_MAX_PASSWORD, false},
                          {&rec->sysname, NODHUB_MAX_SYSTEM, true},    {&rec->nodename, NODHUB_MAX_SYSTEM, true}};
  for (const Field& f : fields) {
    if ((rc = in.text(f.value, f.limit, f.plain)) != 0) return rc;
  }
  if ((rc = in.long_value(&rec->io_mode)) != 0) return rc;
  if (rec->io_mode < 0 || rec->io_mode > 3) return TZE_INVALID_PARAM_VALUE;
  return 0;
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
    } else if (io_mode != TZ_IO_MODE_INHERITED) {
      put_long(&out, outcome.port);
      put_text(&out, token);
    }
  } else if (outcome.status == TZE_DBMS_ERROR) {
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
