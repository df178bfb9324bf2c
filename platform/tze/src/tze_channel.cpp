// tze_channel.cpp: channel object, socket and in-process (CMEM) transports, primitive values.
// Record codecs built from these primitives live in tze_channel_records.cpp.
#include "tze/tze_channel.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "tze/tze_errors.h"

namespace {

constexpr size_t kPipeBytes = 256 * 1024;
constexpr size_t kInBufBytes = 64 * 1024;
constexpr int kMaxUnits = CH_MAX_VALUE_BYTES / 2;

// One direction of an in-process channel system.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv_data;   // signalled when bytes arrive or the writer closes
  std::condition_variable cv_space;  // signalled when bytes leave or the reader closes
  std::vector<uint8_t> ring;         // guarded by mu
  size_t head = 0;                   // guarded by mu
  size_t used = 0;                   // guarded by mu
  bool writer_closed = false;        // guarded by mu
  bool reader_closed = false;        // guarded by mu
};

// Blocks until all bytes are in the pipe; false with EPIPE when the reader is gone.
bool pipe_write(Pipe& p, const uint8_t* data, size_t n) {
  std::unique_lock<std::mutex> lock(p.mu);
  while (n > 0) {
    p.cv_space.wait(lock, [&] { return p.reader_closed || p.writer_closed || p.used < p.ring.size(); });
    if (p.reader_closed || p.writer_closed) {
      errno = EPIPE;
      return false;
    }
    size_t cap = p.ring.size();
    while (n > 0 && p.used < cap) {
      size_t tail = (p.head + p.used) % cap;
      size_t run = std::min(n, std::min(cap - p.used, cap - tail));
      memcpy(p.ring.data() + tail, data, run);
      p.used += run;
      data += run;
      n -= run;
    }
    p.cv_data.notify_all();
  }
  return true;
}

// Blocks until at least one byte or the end; returns bytes read, 0 at the end.
size_t pipe_read(Pipe& p, uint8_t* dst, size_t n, bool wait) {
  std::unique_lock<std::mutex> lock(p.mu);
  if (wait) p.cv_data.wait(lock, [&] { return p.used > 0 || p.writer_closed || p.reader_closed; });
  if (p.reader_closed) return 0;
  size_t cap = p.ring.size();
  size_t got = 0;
  while (got < n && p.used > 0) {
    size_t run = std::min(n - got, std::min(p.used, cap - p.head));
    memcpy(dst + got, p.ring.data() + p.head, run);
    p.head = (p.head + run) % cap;
    p.used -= run;
    got += run;
  }
  if (got > 0) p.cv_space.notify_all();
  return got;
}

bool pipe_ready(Pipe& p) {
  std::lock_guard<std::mutex> lock(p.mu);
  return p.used > 0 || p.writer_closed || p.reader_closed;
}

void pipe_close_writer(Pipe& p) {
  std::lock_guard<std::mutex> lock(p.mu);
  p.writer_closed = true;
  p.cv_data.notify_all();
  p.cv_space.notify_all();
}

void pipe_close_reader(Pipe& p) {
  std::lock_guard<std::mutex> lock(p.mu);
  p.reader_closed = true;
  p.used = 0;
  p.cv_data.notify_all();
  p.cv_space.notify_all();
}

}  // namespace

struct TZ_CMEM_SYSTEM {
  std::mutex mu;
  int refs = 1;                  // guarded by mu
  bool client_taken = false;     // guarded by mu
  bool server_taken = false;     // guarded by mu
  Pipe to_server;
  Pipe to_client;
};

struct TZ_CHANNEL {
  int kind = 0;
  int fd = -1;
  TZ_ERRLOG* errlog = nullptr;
  TZ_CMEM_SYSTEM* sys = nullptr;
  Pipe* in = nullptr;
  Pipe* out = nullptr;

  std::vector<uint8_t> obuf;  // pending output, capacity CH_FLUSH_BYTES
  std::vector<uint8_t> ibuf;  // input read ahead
  size_t ipos = 0;
  size_t ilen = 0;
  bool in_broken = false;
  int out_errno = 0;

  int release = 0;
  int client_or_server = CH_SERVER;
  bool utf8 = true;
  char charset[64] = {};
  CH_ConverterOpen cnv_open = nullptr;
  CH_ConverterClose cnv_close = nullptr;
  CH_ConverterFromWChars cnv_from = nullptr;
  CH_ConverterToWChars cnv_to = nullptr;
  void* cnv = nullptr;

  int fail_after = 0;
  int fail_errno = EPIPE;
};

namespace {

void release_system(TZ_CMEM_SYSTEM* sys) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(sys->mu);
    last = --sys->refs == 0;
  }
  if (last) delete sys;
}

TZ_CHANNEL* new_channel(int kind, TZ_ERRLOG* errlog) {
  TZ_CHANNEL* ch = new (std::nothrow) TZ_CHANNEL;
  if (ch == nullptr) return nullptr;
  try {
    ch->obuf.reserve(CH_FLUSH_BYTES);
    ch->ibuf.resize(kInBufBytes);
  } catch (...) {
    delete ch;
    return nullptr;
  }
  ch->kind = kind;
  ch->errlog = errlog;
  return ch;
}

void attach(TZ_CHANNEL* ch, TZ_CMEM_SYSTEM* sys, bool client_end) {
  ch->sys = sys;
  ch->in = client_end ? &sys->to_client : &sys->to_server;
  ch->out = client_end ? &sys->to_server : &sys->to_client;
  ++sys->refs;
  (client_end ? sys->client_taken : sys->server_taken) = true;
}

int raw_send(TZ_CHANNEL* ch, const uint8_t* p, size_t n) {
  if (ch->sys != nullptr) {
    if (!pipe_write(*ch->out, p, n)) {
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
    if (int rc = flush(ch)) return rc;
    if (n > CH_FLUSH_BYTES) return raw_send(ch, p, n);
  }
  ch->obuf.insert(ch->obuf.end(), p, p + n);  // within the reserved capacity: no allocation
  return 0;
}

// Reads what is available (waiting for at least one byte); >0 bytes, 0 end, -1 failure.
ssize_t raw_recv(TZ_CHANNEL* ch, uint8_t* dst, size_t n) {
  if (ch->sys != nullptr) return static_cast<ssize_t>(pipe_read(*ch->in, dst, n, true));
  if (ch->fd < 0) return 0;
  for (;;) {
    ssize_t r = recv(ch->fd, dst, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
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

int skip_bytes(TZ_CHANNEL* ch, size_t n) { return get_bytes(ch, nullptr, n); }

// Counts one value operation for the test hook; non-zero when it must fail.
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

#define CH_BEGIN(ch, write)                                 \
  do {                                                      \
    if ((ch) == nullptr) return TZE_INVALID_PARAM_VALUE;    \
    if (int rc_ = op_check((ch), (write))) return rc_;      \
  } while (0)

void store_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

uint64_t load_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

int put_uint(TZ_CHANNEL* ch, uint64_t v, int bytes) {
  uint8_t b[8];
  store_be(b, v, bytes);
  return put_bytes(ch, b, static_cast<size_t>(bytes));
}

int get_uint(TZ_CHANNEL* ch, uint64_t* v, int bytes) {
  uint8_t b[8];
  if (int rc = get_bytes(ch, b, static_cast<size_t>(bytes))) return rc;
  *v = load_be(b, bytes);
  return 0;
}

int put_i32(TZ_CHANNEL* ch, int32_t v) { return put_uint(ch, static_cast<uint32_t>(v), 4); }

int get_i32(TZ_CHANNEL* ch, int32_t* v) {
  uint64_t u;
  if (int rc = get_uint(ch, &u, 4)) return rc;
  *v = static_cast<int32_t>(static_cast<uint32_t>(u));
  return 0;
}

int put_units(TZ_CHANNEL* ch, const char16_t* s, size_t n) {
  uint8_t chunk[1024];
  while (n > 0) {
    size_t run = std::min(n, sizeof chunk / 2);
    for (size_t i = 0; i < run; ++i) store_be(chunk + 2 * i, s[i], 2);
    if (int rc = put_bytes(ch, chunk, run * 2)) return rc;
    s += run;
    n -= run;
  }
  return 0;
}

int get_units(TZ_CHANNEL* ch, char16_t* dst, size_t n) {
  uint8_t chunk[1024];
  while (n > 0) {
    size_t run = std::min(n, sizeof chunk / 2);
    if (int rc = get_bytes(ch, chunk, run * 2)) return rc;
    for (size_t i = 0; i < run; ++i) dst[i] = static_cast<char16_t>(load_be(chunk + 2 * i, 2));
    dst += run;
    n -= run;
  }
  return 0;
}

size_t unit_len(const char16_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

int write_units_value(TZ_CHANNEL* ch, const char16_t* s, size_t n) {
  if (s == nullptr) return put_i32(ch, -1);
  if (n > static_cast<size_t>(kMaxUnits)) return TZE_INVALID_PARAM_VALUE;
  if (int rc = put_i32(ch, static_cast<int32_t>(n))) return rc;
  return put_units(ch, s, n);
}

// Reads a value's count; -1 means null. A count that cannot be a value breaks the input.
int read_count(TZ_CHANNEL* ch, int32_t* n, int32_t limit, bool null_allowed) {
  if (int rc = get_i32(ch, n)) return rc;
  if ((*n == -1 && null_allowed) || (*n >= 0 && *n <= limit)) return 0;
  errno = EPROTO;
  return broken_input(ch);
}

int read_bounded_units(TZ_CHANNEL* ch, char16_t* buf, int cap, int* is_null) {
  if (buf == nullptr || cap < 1) return TZE_INVALID_PARAM_VALUE;
  buf[0] = 0;
  if (is_null != nullptr) *is_null = 0;
  int32_t n;
  if (int rc = read_count(ch, &n, kMaxUnits, true)) return rc;
  if (n == -1) {
    if (is_null != nullptr) *is_null = 1;
    return 0;
  }
  int32_t keep = std::min(n, cap - 1);
  if (int rc = get_units(ch, buf, static_cast<size_t>(keep))) return rc;
  buf[keep] = 0;
  if (keep == n) return 0;
  if (int rc = skip_bytes(ch, static_cast<size_t>(n - keep) * 2)) return rc;
  return TZE_INVALID_PARAM_VALUE;
}

int read_alloc_units(TZ_CHANNEL* ch, char16_t** out, int* len) {
  if (out == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  if (len != nullptr) *len = -1;
  int32_t n;
  if (int rc = read_count(ch, &n, kMaxUnits, true)) return rc;
  if (n == -1) return 0;
  char16_t* s = static_cast<char16_t*>(malloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
  if (s == nullptr) {
    if (int rc = skip_bytes(ch, static_cast<size_t>(n) * 2)) return rc;
    return TZE_NO_MEMORY;
  }
  if (int rc = get_units(ch, s, static_cast<size_t>(n))) {
    free(s);
    return rc;
  }
  s[n] = 0;
  *out = s;
  if (len != nullptr) *len = n;
  return 0;
}

// ---- 8-bit text --------------------------------------------------------------------------------

// windows-1252 bytes 0x80..0x9F; the five unassigned bytes map to the C1 code point of equal value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Decodes one UTF-8 sequence at s[i..n); returns its length, 0 when malformed.
size_t utf8_decode(const unsigned char* s, size_t i, size_t n, char32_t* cp) {
  unsigned char b = s[i];
  size_t len;
  char32_t v;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    v = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    v = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    v = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i + k] & 0x3F);
  }
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// Valid UTF-8 without NUL bytes.
bool utf8_valid(const char* s, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; i < n;) {
    char32_t cp;
    size_t len = utf8_decode(u, i, n, &cp);
    if (len == 0 || cp == 0) return false;
    i += len;
  }
  return true;
}

bool utf8_to_utf16(const char* s, size_t n, std::u16string& out) {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  out.clear();
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    char32_t cp;
    size_t len = utf8_decode(u, i, n, &cp);
    if (len == 0 || cp == 0) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

bool utf16_to_utf8(const char16_t* s, size_t n, std::string& out) {
  out.clear();
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return false;
    }
    if (cp == 0) return false;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

int open_converter(TZ_CHANNEL* ch) {
  if (ch->cnv != nullptr || ch->cnv_open == nullptr) return 0;
  int status = 0;
  void* cnv = ch->cnv_open(ch->charset, &status);
  if (cnv == nullptr || status != 0) {
    if (cnv != nullptr) ch->cnv_close(cnv);
    return status != 0 ? status : TZE_INVALID_PARAM_VALUE;
  }
  ch->cnv = cnv;
  return 0;
}

void close_converter(TZ_CHANNEL* ch) {
  if (ch->cnv != nullptr && ch->cnv_close != nullptr) ch->cnv_close(ch->cnv);
  ch->cnv = nullptr;
}

// UTF-16 -> client code page bytes.
int to_codepage(TZ_CHANNEL* ch, const std::u16string& w, std::string& out) {
  if (int rc = open_converter(ch)) return rc;
  if (ch->cnv == nullptr) {
    out.clear();
    for (char16_t u : w) {
      if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
        out.push_back(static_cast<char>(u));
        continue;
      }
      char c = '?';  // not in the code page
      for (int k = 0; k < 32; ++k) {
        if (kCp1252High[k] == u) c = static_cast<char>(0x80 + k);
      }
      out.push_back(c);
    }
    return 0;
  }
  int cap = static_cast<int>(w.size()) * 4 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.assign(static_cast<size_t>(cap), '\0');
    int needed = 0;
    int rc = ch->cnv_from(ch->cnv, out.data(), cap, w.data(), static_cast<int>(w.size()), &needed);
    if (rc == 0 && needed >= 0 && needed <= cap) {
      out.resize(static_cast<size_t>(needed));
      return 0;
    }
    if (needed <= cap || needed > CH_MAX_VALUE_BYTES) return rc != 0 ? rc : TZE_INVALID_PARAM_VALUE;
    cap = needed + 1;
  }
  return TZE_INVALID_PARAM_VALUE;
}

// Client code page bytes -> UTF-16.
int from_codepage(TZ_CHANNEL* ch, const char* s, size_t n, std::u16string& out) {
  if (int rc = open_converter(ch)) return rc;
  if (ch->cnv == nullptr) {
    out.clear();
    for (size_t i = 0; i < n; ++i) {
      auto b = static_cast<unsigned char>(s[i]);
      out.push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char16_t>(b));
    }
    return 0;
  }
  int cap = static_cast<int>(n) + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.assign(static_cast<size_t>(cap), u'\0');
    int needed = 0;
    int rc = ch->cnv_to(ch->cnv, out.data(), cap, s, static_cast<int>(n), &needed);
    if (rc == 0 && needed >= 0 && needed <= cap) {
      out.resize(static_cast<size_t>(needed));
      return 0;
    }
    if (needed <= cap || needed > kMaxUnits) return rc != 0 ? rc : TZE_INVALID_PARAM_VALUE;
    cap = needed + 1;
  }
  return TZE_INVALID_PARAM_VALUE;
}

// Reads one astring value into UTF-8; *is_null for the null value.
int read_astring_utf8(TZ_CHANNEL* ch, std::string& out, bool* is_null) {
  *is_null = false;
  int32_t n;
  if (int rc = read_count(ch, &n, CH_MAX_VALUE_BYTES, true)) return rc;
  if (n == -1) {
    *is_null = true;
    return 0;
  }
  std::string raw;
  try {
    raw.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    if (int rc = skip_bytes(ch, static_cast<size_t>(n))) return rc;
    return TZE_NO_MEMORY;
  }
  if (int rc = get_bytes(ch, raw.data(), raw.size())) return rc;
  if (ch->utf8) {
    if (!utf8_valid(raw.data(), raw.size())) return TZE_INVALID_PARAM_VALUE;
    out.swap(raw);
    return 0;
  }
  std::u16string w;
  if (int rc = from_codepage(ch, raw.data(), raw.size(), w)) return rc;
  if (!utf16_to_utf8(w.data(), w.size(), out)) return TZE_INVALID_PARAM_VALUE;
  return 0;
}

bool is_utf8_name(const char* cs) {
  static const char* const kNames[] = {"UTF-8", "UTF8", "AL32UTF8", "UTF_8"};
  for (const char* name : kNames) {
    if (strcasecmp(cs, name) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" {

// ---- Life cycle --------------------------------------------------------------------------------

TZ_CHANNEL* CH_create(int kind, int /*unused*/, int* socket_or_null, TZ_ERRLOG* errlog) {
  if (kind == CH_KIND_SHM) return nullptr;
  if (kind != CH_KIND_CMEM && (socket_or_null == nullptr || *socket_or_null < 0)) return nullptr;
  TZ_CHANNEL* ch = new_channel(kind, errlog);
  if (ch != nullptr && kind != CH_KIND_CMEM) ch->fd = *socket_or_null;
  return ch;
}

void CH_destroy(TZ_CHANNEL* ch) {
  if (ch == nullptr) return;
  close_converter(ch);
  if (ch->sys != nullptr) {
    pipe_close_writer(*ch->out);
    pipe_close_reader(*ch->in);
    release_system(ch->sys);
  }
  delete ch;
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
  if (ch->fd < 0) return 1;
  pollfd p{ch->fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 ? 1 : 0;
}

int CH_get_fd(TZ_CHANNEL* ch) { return ch == nullptr || ch->sys != nullptr ? -1 : ch->fd; }

int CH_get_kind(TZ_CHANNEL* ch) { return ch == nullptr ? -1 : ch->kind; }

void CH_shutdown(TZ_CHANNEL* ch) {
  if (ch == nullptr) return;
  if (ch->sys != nullptr) {
    pipe_close_writer(*ch->out);
    pipe_close_reader(*ch->in);
  } else if (ch->fd >= 0) {
    shutdown(ch->fd, SHUT_RDWR);
  }
}

int CH_set_clntcharset(TZ_CHANNEL* ch, const char* charset) {
  if (ch == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (charset == nullptr) charset = "";
  if (strlen(charset) >= sizeof ch->charset) return TZE_INVALID_PARAM_VALUE;
  close_converter(ch);
  strcpy(ch->charset, charset);
  ch->utf8 = charset[0] == 0 || is_utf8_name(charset);
  return 0;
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

int CH_set_converter(TZ_CHANNEL* ch, CH_ConverterOpen open_fn, CH_ConverterClose close_fn,
                     CH_ConverterFromWChars from_fn, CH_ConverterToWChars to_fn) {
  if (ch == nullptr) return TZE_INVALID_PARAM_VALUE;
  int given = (open_fn != nullptr) + (close_fn != nullptr) + (from_fn != nullptr) + (to_fn != nullptr);
  if (given != 0 && given != 4) return TZE_INVALID_PARAM_VALUE;
  close_converter(ch);
  ch->cnv_open = open_fn;
  ch->cnv_close = close_fn;
  ch->cnv_from = from_fn;
  ch->cnv_to = to_fn;
  return 0;
}

// ---- CMEM ----------------------------------------------------------------------------------------

TZ_CMEM_SYSTEM* CH_CMEM_system_create(void) {
  TZ_CMEM_SYSTEM* sys = new (std::nothrow) TZ_CMEM_SYSTEM;
  if (sys == nullptr) return nullptr;
  try {
    sys->to_server.ring.resize(kPipeBytes);
    sys->to_client.ring.resize(kPipeBytes);
  } catch (...) {
    delete sys;
    return nullptr;
  }
  return sys;
}

void CH_CMEM_system_release(TZ_CMEM_SYSTEM* sys) {
  if (sys != nullptr) release_system(sys);
}

int CH_CMEM_readjust_chanlsys(TZ_CHANNEL* ch, TZ_CMEM_SYSTEM* sys) {
  if (ch == nullptr || ch->kind != CH_KIND_CMEM || ch->sys != nullptr) return TZE_OUT_OF_CONTEXT;
  if (sys == nullptr) return TZE_INVALID_PARAM_VALUE;
  std::lock_guard<std::mutex> lock(sys->mu);
  if (sys->server_taken) return TZE_INVALID_PARAM_VALUE;
  attach(ch, sys, false);
  return 0;
}

TZ_CHANNEL* CH_CMEM_create_client(TZ_CMEM_SYSTEM* sys, TZ_ERRLOG* errlog) {
  if (sys == nullptr) return nullptr;
  TZ_CHANNEL* ch = new_channel(CH_KIND_CMEM, errlog);
  if (ch == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(sys->mu);
  if (sys->client_taken) {
    delete ch;
    return nullptr;
  }
  attach(ch, sys, true);
  ch->client_or_server = CH_CLIENT;
  return ch;
}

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

// ---- Primitives ----------------------------------------------------------------------------------

int CH_read_command(TZ_CHANNEL* ch, int* code) {
  CH_BEGIN(ch, false);
  int32_t v;
  if (int rc = get_i32(ch, &v)) return rc;
  *code = v;
  return 0;
}

int CH_read_long(TZ_CHANNEL* ch, int32_t* v) {
  CH_BEGIN(ch, false);
  return get_i32(ch, v);
}

int CH_write_long(TZ_CHANNEL* ch, int32_t v) {
  CH_BEGIN(ch, true);
  return put_i32(ch, v);
}

int CH_read_ulong(TZ_CHANNEL* ch, uint32_t* v) {
  CH_BEGIN(ch, false);
  uint64_t u;
  if (int rc = get_uint(ch, &u, 4)) return rc;
  *v = static_cast<uint32_t>(u);
  return 0;
}

int CH_write_ulong(TZ_CHANNEL* ch, uint32_t v) {
  CH_BEGIN(ch, true);
  return put_uint(ch, v, 4);
}

int CH_read_short(TZ_CHANNEL* ch, int16_t* v) {
  CH_BEGIN(ch, false);
  uint64_t u;
  if (int rc = get_uint(ch, &u, 2)) return rc;
  *v = static_cast<int16_t>(static_cast<uint16_t>(u));
  return 0;
}

int CH_write_short(TZ_CHANNEL* ch, int16_t v) {
  CH_BEGIN(ch, true);
  return put_uint(ch, static_cast<uint16_t>(v), 2);
}

int CH_read_int64(TZ_CHANNEL* ch, int64_t* v) {
  CH_BEGIN(ch, false);
  uint64_t u;
  if (int rc = get_uint(ch, &u, 8)) return rc;
  *v = static_cast<int64_t>(u);
  return 0;
}

int CH_write_int64(TZ_CHANNEL* ch, int64_t v) {
  CH_BEGIN(ch, true);
  return put_uint(ch, static_cast<uint64_t>(v), 8);
}

int CH_read_float(TZ_CHANNEL* ch, float* v) {
  CH_BEGIN(ch, false);
  uint64_t u;
  if (int rc = get_uint(ch, &u, 4)) return rc;
  uint32_t bits = static_cast<uint32_t>(u);
  memcpy(v, &bits, 4);
  return 0;
}

int CH_write_float(TZ_CHANNEL* ch, float v) {
  CH_BEGIN(ch, true);
  uint32_t bits;
  memcpy(&bits, &v, 4);
  return put_uint(ch, bits, 4);
}

int CH_read_lfloat(TZ_CHANNEL* ch, double* v) {
  CH_BEGIN(ch, false);
  uint64_t u;
  if (int rc = get_uint(ch, &u, 8)) return rc;
  memcpy(v, &u, 8);
  return 0;
}

int CH_write_lfloat(TZ_CHANNEL* ch, double v) {
  CH_BEGIN(ch, true);
  uint64_t bits;
  memcpy(&bits, &v, 8);
  return put_uint(ch, bits, 8);
}

int CH_read_lfloat_array(TZ_CHANNEL* ch, double* v, int n) {
  CH_BEGIN(ch, false);
  if (n < 0 || (n > 0 && v == nullptr)) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < n; ++i) {
    uint64_t u;
    if (int rc = get_uint(ch, &u, 8)) return rc;
    memcpy(&v[i], &u, 8);
  }
  return 0;
}

int CH_write_lfloat_array(TZ_CHANNEL* ch, const double* v, int n) {
  CH_BEGIN(ch, true);
  if (n < 0 || (n > 0 && v == nullptr)) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < n; ++i) {
    uint64_t bits;
    memcpy(&bits, &v[i], 8);
    if (int rc = put_uint(ch, bits, 8)) return rc;
  }
  return 0;
}

int CH_read_string(TZ_CHANNEL* ch, char16_t* buf, int cap) {
  CH_BEGIN(ch, false);
  return read_bounded_units(ch, buf, cap, nullptr);
}

int CH_read_string_null(TZ_CHANNEL* ch, char16_t* buf, int cap, int* is_null) {
  CH_BEGIN(ch, false);
  return read_bounded_units(ch, buf, cap, is_null);
}

int CH_write_string(TZ_CHANNEL* ch, const char16_t* s) {
  CH_BEGIN(ch, true);
  return write_units_value(ch, s, s == nullptr ? 0 : unit_len(s, static_cast<size_t>(kMaxUnits) + 1));
}

int CH_write_string_n(TZ_CHANNEL* ch, const char16_t* s, int max_units) {
  CH_BEGIN(ch, true);
  if (max_units < 0) return TZE_INVALID_PARAM_VALUE;
  return write_units_value(ch, s, s == nullptr ? 0 : unit_len(s, static_cast<size_t>(max_units)));
}

int CH_read_dynamic_string(TZ_CHANNEL* ch, char16_t** out) {
  CH_BEGIN(ch, false);
  return read_alloc_units(ch, out, nullptr);
}

int CH_write_dynamic_string(TZ_CHANNEL* ch, const char16_t* s) {
  CH_BEGIN(ch, true);
  return write_units_value(ch, s, s == nullptr ? 0 : unit_len(s, static_cast<size_t>(kMaxUnits) + 1));
}

int CH_write_nstring(TZ_CHANNEL* ch, const char16_t* s, int len) {
  CH_BEGIN(ch, true);
  size_t n = 0;
  if (s != nullptr) n = len < 0 ? unit_len(s, static_cast<size_t>(kMaxUnits) + 1) : static_cast<size_t>(len);
  return write_units_value(ch, s, n);
}

int CH_read_nstring(TZ_CHANNEL* ch, char16_t** out, int* len) {
  CH_BEGIN(ch, false);
  return read_alloc_units(ch, out, len);
}

int CH_write_astring(TZ_CHANNEL* ch, const char* s) {
  CH_BEGIN(ch, true);
  if (s == nullptr) return put_i32(ch, -1);
  size_t n = strlen(s);
  if (n > static_cast<size_t>(CH_MAX_VALUE_BYTES) || !utf8_valid(s, n)) return TZE_INVALID_PARAM_VALUE;
  try {
    if (ch->utf8) {
      if (int rc = put_i32(ch, static_cast<int32_t>(n))) return rc;
      return put_bytes(ch, s, n);
    }
    std::u16string w;
    std::string bytes;
    utf8_to_utf16(s, n, w);
    if (int rc = to_codepage(ch, w, bytes)) return rc;
    if (bytes.size() > static_cast<size_t>(CH_MAX_VALUE_BYTES)) return TZE_INVALID_PARAM_VALUE;
    if (int rc = put_i32(ch, static_cast<int32_t>(bytes.size()))) return rc;
    return put_bytes(ch, bytes.data(), bytes.size());
  } catch (const std::bad_alloc&) {
    return TZE_NO_MEMORY;
  }
}

int CH_read_astring(TZ_CHANNEL* ch, char* buf, int cap) {
  CH_BEGIN(ch, false);
  if (buf == nullptr || cap < 1) return TZE_INVALID_PARAM_VALUE;
  buf[0] = 0;
  try {
    std::string text;
    bool is_null;
    if (int rc = read_astring_utf8(ch, text, &is_null)) return rc;
    size_t keep = text.size();
    if (keep > static_cast<size_t>(cap - 1)) {
      keep = static_cast<size_t>(cap - 1);
      while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    }
    memcpy(buf, text.data(), keep);
    buf[keep] = 0;
    return keep == text.size() ? 0 : TZE_INVALID_PARAM_VALUE;
  } catch (const std::bad_alloc&) {
    return TZE_NO_MEMORY;
  }
}

int CH_read_dynamic_astring(TZ_CHANNEL* ch, char** out) {
  CH_BEGIN(ch, false);
  if (out == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  try {
    std::string text;
    bool is_null;
    if (int rc = read_astring_utf8(ch, text, &is_null)) return rc;
    if (is_null) return 0;
    char* s = static_cast<char*>(malloc(text.size() + 1));
    if (s == nullptr) return TZE_NO_MEMORY;
    memcpy(s, text.c_str(), text.size() + 1);
    *out = s;
    return 0;
  } catch (const std::bad_alloc&) {
    return TZE_NO_MEMORY;
  }
}

int CH_write_block(TZ_CHANNEL* ch, const void* data, int len) {
  CH_BEGIN(ch, true);
  if (len < 0 || len > CH_MAX_VALUE_BYTES || (len > 0 && data == nullptr)) return TZE_INVALID_PARAM_VALUE;
  if (int rc = put_i32(ch, len)) return rc;
  return put_bytes(ch, data, static_cast<size_t>(len));
}

int CH_read_block(TZ_CHANNEL* ch, void* buf, int cap, int* len) {
  CH_BEGIN(ch, false);
  if (len == nullptr || cap < 0 || (cap > 0 && buf == nullptr)) return TZE_INVALID_PARAM_VALUE;
  int32_t n;
  if (int rc = read_count(ch, &n, CH_MAX_VALUE_BYTES, false)) return rc;
  *len = n;
  if (n <= cap) return get_bytes(ch, buf, static_cast<size_t>(n));
  if (int rc = skip_bytes(ch, static_cast<size_t>(n))) return rc;
  return TZE_INVALID_PARAM_VALUE;
}

int CH_read_block_alloc(TZ_CHANNEL* ch, void** out, int* len, int max_len) {
  CH_BEGIN(ch, false);
  if (out == nullptr || len == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  *len = 0;
  if (max_len <= 0 || max_len > CH_MAX_VALUE_BYTES) max_len = CH_MAX_VALUE_BYTES;
  int32_t n;
  if (int rc = read_count(ch, &n, max_len, false)) return rc;
  void* p = malloc(n > 0 ? static_cast<size_t>(n) : 1);
  if (p == nullptr) {
    if (int rc = skip_bytes(ch, static_cast<size_t>(n))) return rc;
    return TZE_NO_MEMORY;
  }
  if (int rc = get_bytes(ch, p, static_cast<size_t>(n))) {
    free(p);
    return rc;
  }
  *out = p;
  *len = n;
  return 0;
}

int CH_write_fid_array(TZ_CHANNEL* ch, const int32_t* ids, int n) {
  CH_BEGIN(ch, true);
  if (n < 0 || (n > 0 && ids == nullptr)) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < n; ++i) {
    if (int rc = put_i32(ch, ids[i])) return rc;
  }
  return 0;
}

int CH_read_fid_array(TZ_CHANNEL* ch, int32_t* ids, int n) {
  CH_BEGIN(ch, false);
  if (n < 0 || (n > 0 && ids == nullptr)) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < n; ++i) {
    if (int rc = get_i32(ch, &ids[i])) return rc;
  }
  return 0;
}

int CH_write_date(TZ_CHANNEL* ch, const TZ_DATE* d) {
  CH_BEGIN(ch, true);
  if (d == nullptr) return TZE_INVALID_PARAM_VALUE;
  const int32_t f[9] = {d->tm_sec,  d->tm_min,  d->tm_hour, d->tm_mday, d->tm_mon,
                        d->tm_year, d->tm_wday, d->tm_yday, d->tm_isdst};
  for (int32_t v : f) {
    if (int rc = put_i32(ch, v)) return rc;
  }
  return 0;
}

int CH_read_date(TZ_CHANNEL* ch, TZ_DATE* d) {
  CH_BEGIN(ch, false);
  if (d == nullptr) return TZE_INVALID_PARAM_VALUE;
  int32_t* f[9] = {&d->tm_sec,  &d->tm_min,  &d->tm_hour, &d->tm_mday, &d->tm_mon,
                   &d->tm_year, &d->tm_wday, &d->tm_yday, &d->tm_isdst};
  for (int32_t* p : f) {
    if (int rc = get_i32(ch, p)) return rc;
  }
  return 0;
}

int CH_write_blob_seg(TZ_CHANNEL* ch, const void* data, int len, int last) {
  CH_BEGIN(ch, true);
  if (len < 0 || len > CH_MAX_VALUE_BYTES || (len > 0 && data == nullptr)) return TZE_INVALID_PARAM_VALUE;
  if (int rc = put_i32(ch, len)) return rc;
  if (int rc = put_i32(ch, last)) return rc;
  return put_bytes(ch, data, static_cast<size_t>(len));
}

int CH_read_blob_seg(TZ_CHANNEL* ch, void* buf, int cap, int* len, int* last) {
  CH_BEGIN(ch, false);
  if (len == nullptr || last == nullptr || cap < 0 || (cap > 0 && buf == nullptr)) {
    return TZE_INVALID_PARAM_VALUE;
  }
  int32_t n;
  if (int rc = read_count(ch, &n, CH_MAX_VALUE_BYTES, false)) return rc;
  int32_t flag;
  if (int rc = get_i32(ch, &flag)) return rc;
  *len = n;
  *last = flag;
  if (n <= cap) return get_bytes(ch, buf, static_cast<size_t>(n));
  if (int rc = skip_bytes(ch, static_cast<size_t>(n))) return rc;
  return TZE_INVALID_PARAM_VALUE;
}

int CH_write_blob_end(TZ_CHANNEL* ch, int total, int flag) {
  CH_BEGIN(ch, true);
  if (int rc = put_i32(ch, total)) return rc;
  return put_i32(ch, flag);
}

int CH_read_blob_end(TZ_CHANNEL* ch, int* total, int* flag) {
  CH_BEGIN(ch, false);
  if (total == nullptr || flag == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = get_i32(ch, total)) return rc;
  return get_i32(ch, flag);
}

void CH_free(void* p) { free(p); }

int CH_test_fail_after(TZ_CHANNEL* ch, int n, int errnum) {
  if (ch == nullptr || n < 0) return TZE_INVALID_PARAM_VALUE;
  ch->fail_after = n;
  ch->fail_errno = errnum != 0 ? errnum : EPIPE;
  return 0;
}

}  // extern "C"
