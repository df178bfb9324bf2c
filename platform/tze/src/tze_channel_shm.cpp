// tze_channel_shm.cpp: the shared-memory link: the channel object (header, slots of two byte rings), its
// creation by the client and attachment by the session, and the ring transport the channel calls.
//
// Everything in the object is writable by the peer, so the session trusts nothing it reads there: the layout is
// fixed at build time and the header only checked against it, and ring positions are checked before use.
#include "tze/tze_shm.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

#include "tze/tze_errlog.h"
#include "tze_channel_internal.h"

namespace {

constexpr uint32_t kMagic = 0x545A534D;  // "TZSM"
constexpr uint32_t kVersion = 2;  // 2: the client's secret in the header
constexpr size_t kRingBytes = 256 * 1024;  // per direction, as the in-process pipes
constexpr const char* kObjectPrefix = "/tzeshm.";
constexpr int kIdMin = 16, kIdMax = 64;
// A waiting end looks at its peer's process this often; a peer alive and silent is waited for as on a socket.
constexpr long kWaitSliceNs = 100L * 1000 * 1000;
constexpr int kSpins = 200;

// One direction. head and tail count every byte ever written and read; the writer owns head and data_seq, the
// reader tail and space_seq. The *_sleeping words tell the other side that a futex wake is needed.
struct alignas(64) Ring {
  std::atomic<uint64_t> head;
  std::atomic<uint32_t> data_seq;
  std::atomic<uint32_t> reader_sleeping;
  std::atomic<uint32_t> writer_closed;
  alignas(64) std::atomic<uint64_t> tail;
  std::atomic<uint32_t> space_seq;
  std::atomic<uint32_t> writer_sleeping;
  std::atomic<uint32_t> reader_closed;
  alignas(64) uint8_t bytes[kRingBytes];
};

struct alignas(64) Slot {
  std::atomic<int32_t> client_pid;
  std::atomic<int32_t> server_pid;
  std::atomic<uint32_t> client_attached;
  Ring to_server;
  Ring to_client;
};

struct alignas(64) Header {
  uint32_t magic;
  uint32_t version;
  uint32_t slot_count;
  uint32_t ring_bytes;
  uint64_t object_bytes;
  uint8_t secret[SHM_SECRET_BYTES];  // what the session must be handed to attach
};
static_assert(sizeof(Header) == 64, "the first slot starts at byte 64");

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the rings' words are shared between processes");

constexpr size_t object_bytes(uint32_t slots) { return sizeof(Header) + size_t(slots) * sizeof(Slot); }

Slot* slot_at(void* base, int i) {
  return reinterpret_cast<Slot*>(static_cast<uint8_t*>(base) + sizeof(Header) + size_t(i) * sizeof(Slot));
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* ts) {
  // Not FUTEX_PRIVATE: the word lives in a mapping shared with another process.
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, ts, nullptr, 0);
}

void wake(std::atomic<uint32_t>& seq, std::atomic<uint32_t>& sleeping) {
  seq.fetch_add(1);
  if (sleeping.exchange(0) != 0) futex(&seq, FUTEX_WAKE, INT32_MAX, nullptr);
}

void cpu_relax() { __builtin_ia32_pause(); }

std::string object_name(const char* name) { return std::string(kObjectPrefix) + name; }

}  // namespace

struct TZ_SHM {
  std::atomic<int> refs{1};
  void* base = nullptr;
  size_t bytes = 0;
  int slots = 0;
  bool creator = false;
  char name[SHM_NAME_MAX] = {};
};

namespace {

void drop(TZ_SHM* shm) {
  if (shm->refs.fetch_sub(1) != 1) return;
  if (shm->base != nullptr) munmap(shm->base, shm->bytes);
  delete shm;
}

}  // namespace

namespace tze_channel {

struct ShmEnd {
  TZ_SHM* shm = nullptr;
  Slot* slot = nullptr;
  Ring* in = nullptr;
  Ring* out = nullptr;
  bool server = false;
  int peer_pid = 0;  // 0: not known yet (a client end takes the slot's session once it is there)
  int pidfd = -1;
  bool peer_gone = false;
  int timeout_ms = 0;  // 0: no bound but the peer's life
};

namespace {

bool peer_alive(ShmEnd& e) {
  if (e.peer_gone) return false;
  if (e.peer_pid == 0 && !e.server) e.peer_pid = e.slot->server_pid.load();
  if (e.peer_pid <= 0) return true;  // a session that has not attached yet: its listener bounds the wait
  if (e.pidfd < 0) {
    e.pidfd = static_cast<int>(syscall(SYS_pidfd_open, e.peer_pid, 0));
    if (e.pidfd < 0 && errno == ESRCH) e.peer_gone = true;
  }
  if (e.pidfd >= 0) {
    // Readable once the process has ended, reaped or not.
    pollfd p{e.pidfd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) e.peer_gone = true;
  } else if (!e.peer_gone && kill(e.peer_pid, 0) != 0 && errno == ESRCH) {
    e.peer_gone = true;
  }
  return !e.peer_gone;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until ready() holds, the peer ends, the peer's process is gone or the end's time-out passes (errno
// ETIMEDOUT). true when ready.
template <typename Ready>
bool wait_for(ShmEnd& e, std::atomic<uint32_t>& seq, std::atomic<uint32_t>& sleeping, Ready ready) {
  for (int i = 0; i < kSpins; ++i) {
    if (ready()) return true;
    cpu_relax();
  }
  const int64_t deadline = e.timeout_ms > 0 ? now_ms() + e.timeout_ms : 0;
  for (;;) {
    uint32_t seen = seq.load();
    sleeping.store(1);
    if (ready()) {
      sleeping.store(0);
      return true;
    }
    timespec slice{0, kWaitSliceNs};
    futex(&seq, FUTEX_WAIT, seen, &slice);
    if (ready()) return true;
    if (!peer_alive(e)) return ready();
    if (deadline != 0 && now_ms() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
  }
}

}  // namespace

bool shm_write(ShmEnd& e, const uint8_t* data, size_t n) {
  Ring& r = *e.out;
  while (n > 0) {
    uint64_t head = r.head.load(std::memory_order_relaxed);
    uint64_t used = 0;
    bool corrupt = false;
    auto ready = [&] {
      if (r.reader_closed.load() != 0 || r.writer_closed.load() != 0) return true;
      used = head - r.tail.load(std::memory_order_acquire);
      corrupt = used > kRingBytes;
      return corrupt || used < kRingBytes;
    };
    if (!wait_for(e, r.space_seq, r.writer_sleeping, ready)) {
      if (errno != ETIMEDOUT) errno = EPIPE;
      return false;
    }
    if (corrupt || r.reader_closed.load() != 0 || r.writer_closed.load() != 0) {
      errno = EPIPE;
      return false;
    }
    size_t room = kRingBytes - size_t(used);
    while (n > 0 && room > 0) {
      size_t at = size_t(head % kRingBytes);
      size_t run = std::min(n, std::min(room, kRingBytes - at));
      memcpy(r.bytes + at, data, run);
      head += run;
      data += run;
      n -= run;
      room -= run;
    }
    r.head.store(head, std::memory_order_release);
    wake(r.data_seq, r.reader_sleeping);
  }
  return true;
}

size_t shm_read(ShmEnd& e, uint8_t* dst, size_t n) {
  Ring& r = *e.in;
  uint64_t tail = r.tail.load(std::memory_order_relaxed);
  uint64_t used = 0;
  auto ready = [&] {
    used = r.head.load(std::memory_order_acquire) - tail;
    return used > 0 || r.writer_closed.load() != 0 || r.reader_closed.load() != 0;
  };
  if (!wait_for(e, r.data_seq, r.reader_sleeping, ready)) return 0;  // the peer is gone, or the time-out
  if (r.reader_closed.load() != 0 || used == 0 || used > kRingBytes) return 0;  // the end, or a broken ring
  size_t got = 0;
  size_t avail = size_t(used);
  while (got < n && avail > 0) {
    size_t at = size_t(tail % kRingBytes);
    size_t run = std::min(n - got, std::min(avail, kRingBytes - at));
    memcpy(dst + got, r.bytes + at, run);
    tail += run;
    got += run;
    avail -= run;
  }
  r.tail.store(tail, std::memory_order_release);
  wake(r.space_seq, r.writer_sleeping);
  return got;
}

bool shm_ready(ShmEnd& e) {
  Ring& r = *e.in;
  return r.head.load() != r.tail.load() || r.writer_closed.load() != 0 || r.reader_closed.load() != 0 ||
         !peer_alive(e);
}

bool shm_peer_gone(ShmEnd& e) {
  return e.in->writer_closed.load() != 0 || e.out->reader_closed.load() != 0 || !peer_alive(e);
}

void shm_close(ShmEnd& e) {
  e.in->reader_closed.store(1);
  wake(e.in->space_seq, e.in->writer_sleeping);
  e.out->writer_closed.store(1);
  wake(e.out->data_seq, e.out->reader_sleeping);
}

void shm_release(ShmEnd* e) {
  if (e == nullptr) return;
  shm_close(*e);
  if (e->pidfd >= 0) close(e->pidfd);
  drop(e->shm);
  delete e;
}

}  // namespace tze_channel

using tze_channel::ShmEnd;

namespace {

ShmEnd* new_end(TZ_SHM* shm, Slot* slot, bool server, int peer_pid) {
  ShmEnd* e = new (std::nothrow) ShmEnd;
  if (e == nullptr) return nullptr;
  e->shm = shm;
  e->slot = slot;
  e->server = server;
  e->in = server ? &slot->to_server : &slot->to_client;
  e->out = server ? &slot->to_client : &slot->to_server;
  e->peer_pid = peer_pid;
  shm->refs.fetch_add(1);
  return e;
}

bool random_bytes(uint8_t* out, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t r = getrandom(out + got, want - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += size_t(r);
  }
  return true;
}

// n bytes as 2n lower-case hex digits and a terminator.
void to_hex(const uint8_t* raw, size_t n, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[raw[i] >> 4];
    out[2 * i + 1] = kDigits[raw[i] & 15];
  }
  out[2 * n] = 0;
}

// A secret's text back to its bytes; false for a text of another form.
bool secret_from_text(const char* text, uint8_t* out) {
  if (text == nullptr || strlen(text) != size_t(SHM_SECRET_HEX)) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (int i = 0; i < SHM_SECRET_BYTES; ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

bool random_id(char* out, int len) {
  uint8_t raw[kIdMax / 2];
  if (!random_bytes(raw, size_t(len) / 2)) return false;
  to_hex(raw, size_t(len) / 2, out);
  return true;
}

// Whether two secrets are equal, in the same time wherever they differ.
bool same_secret(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (int i = 0; i < SHM_SECRET_BYTES; ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

int map_object(int fd, size_t bytes, void** base) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return TZE_NET_FAILURE;
  *base = p;
  return 0;
}

}  // namespace

extern "C" {

int SHM_name_slot(const char* name) {
  if (name == nullptr) return -1;
  const char* us = strrchr(name, '_');
  if (us == nullptr || us == name) return -1;
  size_t digits = size_t(us - name);
  if (digits > 2 || (digits > 1 && name[0] == '0')) return -1;
  int slot = 0;
  for (const char* p = name; p < us; ++p) {
    if (*p < '0' || *p > '9') return -1;
    slot = slot * 10 + (*p - '0');
  }
  if (slot >= SHM_MAX_SLOTS) return -1;
  size_t id = strlen(us + 1);
  if (id < size_t(kIdMin) || id > size_t(kIdMax)) return -1;
  for (const char* p = us + 1; *p != 0; ++p) {
    bool alnum = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
    if (!alnum) return -1;
  }
  return slot;
}

int SHM_name_valid(const char* name) { return SHM_name_slot(name) >= 0 ? 1 : 0; }

int SHM_secret_valid(const char* text) {
  uint8_t raw[SHM_SECRET_BYTES];
  return secret_from_text(text, raw) ? 1 : 0;
}

int SHM_client_create(int slots, int slot, char* name, size_t name_cap, char* secret, size_t secret_cap,
                      TZ_SHM** shm) {
  if (shm == nullptr || name == nullptr || secret == nullptr) return TZE_INVALID_PARAM_VALUE;
  *shm = nullptr;
  if (slots < 1 || slots > SHM_MAX_SLOTS || slot < 0 || slot >= slots || name_cap < SHM_NAME_MAX ||
      secret_cap <= size_t(SHM_SECRET_HEX)) {
    return TZE_INVALID_PARAM_VALUE;
  }
  TZ_SHM* h = new (std::nothrow) TZ_SHM;
  if (h == nullptr) return TZE_NO_MEMORY;
  char id[kIdMax + 1];
  uint8_t key[SHM_SECRET_BYTES];
  if (!random_id(id, 32) || !random_bytes(key, sizeof key)) {
    delete h;
    return TZE_NET_FAILURE;
  }
  snprintf(h->name, sizeof h->name, "%d_%s", slot, id);
  std::string object = object_name(h->name);
  int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    delete h;
    return TZE_NET_FAILURE;
  }
  h->creator = true;
  h->slots = slots;
  h->bytes = object_bytes(uint32_t(slots));
  // The mode is exact whatever the umask: the session refuses any other.
  int rc = fchmod(fd, 0600) == 0 && ftruncate(fd, off_t(h->bytes)) == 0 ? map_object(fd, h->bytes, &h->base)
                                                                         : TZE_NET_FAILURE;
  close(fd);
  if (rc != 0) {
    shm_unlink(object.c_str());
    drop(h);
    return rc;
  }
  // The object starts zero-filled: every ring is empty and open.
  Header* hdr = static_cast<Header*>(h->base);
  hdr->version = kVersion;
  hdr->slot_count = uint32_t(slots);
  hdr->ring_bytes = uint32_t(kRingBytes);
  hdr->object_bytes = h->bytes;
  memcpy(hdr->secret, key, sizeof key);
  for (int i = 0; i < slots; ++i) slot_at(h->base, i)->client_pid.store(getpid());
  std::atomic_thread_fence(std::memory_order_release);
  hdr->magic = kMagic;
  snprintf(name, name_cap, "%s", h->name);
  to_hex(key, sizeof key, secret);
  explicit_bzero(key, sizeof key);
  *shm = h;
  return 0;
}

int SHM_server_init(TZ_SHM** shm, const char* name, const char* secret, TZ_ERRLOG* errlog) {
  if (shm == nullptr) return TZE_INVALID_PARAM_VALUE;
  *shm = nullptr;
  if (!SHM_name_valid(name)) {
    TZS_print_tzeerr(errlog, 1, "Shared channel name of the wrong form.\n");
    return TZE_INVALID_PARAM_VALUE;
  }
  uint8_t key[SHM_SECRET_BYTES];
  if (!secret_from_text(secret, key)) {
    TZS_print_tzeerr(errlog, 1, "No secret of the right form for shared channel %s; refused.\n", name);
    return TZE_INVALID_PARAM_VALUE;
  }
  std::string object = object_name(name);
  int fd = shm_open(object.c_str(), O_RDWR, 0);
  if (fd < 0) {
    TZS_print_tzeerr(errlog, 1, "Cannot open shared channel %s (errno %d).\n", name, errno);
    return TZE_NET_FAILURE;
  }
  struct stat st{};
  int rc = fstat(fd, &st) != 0 ? TZE_NET_FAILURE : 0;
  if (rc == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0600)) {
    TZS_print_tzeerr(errlog, 1, "Shared channel %s is not this user's alone; refused.\n", name);
    rc = TZE_NO_PERMISSIONS;
  }
  size_t bytes = size_t(st.st_size);
  if (rc == 0 && (st.st_size < off_t(sizeof(Header)) || st.st_size > off_t(object_bytes(SHM_MAX_SLOTS)))) {
    rc = TZE_INVALID_PARAM_VALUE;
  }
  TZ_SHM* h = rc == 0 ? new (std::nothrow) TZ_SHM : nullptr;
  if (rc == 0 && h == nullptr) rc = TZE_NO_MEMORY;
  if (rc == 0) {
    h->bytes = bytes;
    rc = map_object(fd, bytes, &h->base);
  }
  close(fd);
  if (rc == 0) {
    Header hdr;
    memcpy(&hdr, h->base, sizeof hdr);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (hdr.magic != kMagic || hdr.version != kVersion || hdr.ring_bytes != kRingBytes || hdr.slot_count < 1 ||
        hdr.slot_count > SHM_MAX_SLOTS || hdr.object_bytes != bytes || object_bytes(hdr.slot_count) != bytes) {
      rc = TZE_INVALID_PARAM_VALUE;
    } else if (!same_secret(key, hdr.secret)) {
      // Another client's object, named by someone who can list them but not read them: its name stays for the
      // session of the client that made it.
      TZS_print_tzeerr(errlog, 1, "Shared channel %s was not made by this session's client; refused.\n", name);
      rc = TZE_NO_PERMISSIONS;
    } else {
      h->slots = int(hdr.slot_count);
    }
    explicit_bzero(&hdr, sizeof hdr);
  }
  explicit_bzero(key, sizeof key);
  if (rc == TZE_INVALID_PARAM_VALUE) TZS_print_tzeerr(errlog, 1, "Shared channel %s has the wrong form.\n", name);
  if (rc != 0) {
    if (h != nullptr) drop(h);
    return rc;
  }
  // Both ends hold the mapping from here on: the name has served its purpose.
  shm_unlink(object.c_str());
  snprintf(h->name, sizeof h->name, "%s", name);
  *shm = h;
  return 0;
}

void SHM_free(TZ_SHM* shm) {
  if (shm == nullptr) return;
  if (shm->creator) shm_unlink(object_name(shm->name).c_str());
  drop(shm);
}

int CH_reset_shared_chanl_io(TZ_SHM* shm, TZ_CHANNEL* ch, int number) {
  if (ch == nullptr || ch->kind != CH_KIND_SHM || ch->shm != nullptr || ch->sys != nullptr) return TZE_OUT_OF_CONTEXT;
  if (shm == nullptr || number < 0 || number >= shm->slots) return TZE_INVALID_PARAM_VALUE;
  Slot* slot = slot_at(shm->base, number);
  int client = slot->client_pid.load();
  int32_t free_slot = 0;
  if (client <= 0 || !slot->server_pid.compare_exchange_strong(free_slot, getpid())) return TZE_INVALID_PARAM_VALUE;
  ShmEnd* e = new_end(shm, slot, true, client);
  if (e == nullptr) return TZE_NO_MEMORY;
  ch->shm = e;
  return 0;
}

TZ_CHANNEL* CH_SHM_create_client(TZ_SHM* shm, int slot, int peer_pid, TZ_ERRLOG* errlog) {
  if (shm == nullptr || slot < 0 || slot >= shm->slots) return nullptr;
  Slot* s = slot_at(shm->base, slot);
  TZ_CHANNEL* ch = tze_channel::new_channel(CH_KIND_SHM, errlog);
  if (ch == nullptr) return nullptr;
  ShmEnd* e = s->client_attached.exchange(1) == 0 ? new_end(shm, s, false, peer_pid) : nullptr;
  if (e == nullptr) {
    delete ch;
    return nullptr;
  }
  ch->shm = e;
  ch->client_or_server = CH_CLIENT;
  return ch;
}

int CH_SHM_set_timeout(TZ_CHANNEL* ch, int ms) {
  if (ch == nullptr || ch->shm == nullptr || ms < 0) return TZE_INVALID_PARAM_VALUE;
  ch->shm->timeout_ms = ms;
  return 0;
}

}  // extern "C"
