// tze_channel_internal.h: the channel and in-process pipe records behind the opaque CH_ handles, and the
// byte-level calls the channel's sources share (transport, value framing, text). Private to libtze.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace tze_channel {

constexpr int kMaxUnits = CH_MAX_VALUE_BYTES / 2;  // longest UTF-16 value, in units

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

// ---- In-process pipes (tze_channel_cmem.cpp) ----

// Blocks until all bytes are in the pipe; false with EPIPE when the reader is gone.
bool pipe_write(Pipe& p, const uint8_t* data, size_t n);
// Writes what fits without waiting: the bytes written; *closed when the reader or the writer is gone.
size_t pipe_write_some(Pipe& p, const uint8_t* data, size_t n, bool* closed);
// Room for one byte at least, or the pipe is closed.
bool pipe_writable(Pipe& p);
// Reads what is there (waiting for at least one byte when `wait`); bytes read, 0 at the end.
size_t pipe_read(Pipe& p, uint8_t* dst, size_t n, bool wait);
// Bytes are waiting, or the pipe is closed.
bool pipe_ready(Pipe& p);
// The peer closed its end of the channel whose pipes are in and out.
bool pipe_peer_closed(Pipe& in, Pipe& out);
// Closes the sending and the receiving end of a channel: the peer's reads see the end, its writes EPIPE.
void pipes_close(TZ_CHANNEL* ch);
// The CMEM channel's transport: as pipe_read (waiting) and pipe_write, taking turns with the other end where the
// system's ends share a thread.
size_t cmem_read(TZ_CHANNEL* ch, uint8_t* dst, size_t n);
bool cmem_write(TZ_CHANNEL* ch, const uint8_t* data, size_t n);
// Drops one reference to the system; the last frees it.
void release_system(TZ_CMEM_SYSTEM* sys);

// ---- Shared-memory rings (tze_channel_shm.cpp) ----

struct ShmEnd;  // one end of a slot of a shared-memory object
// As pipe_write / pipe_read / pipe_ready over the end's rings; a peer that died counts as closed.
bool shm_write(ShmEnd& e, const uint8_t* data, size_t n);
size_t shm_read(ShmEnd& e, uint8_t* dst, size_t n);
bool shm_ready(ShmEnd& e);
// The peer closed its end or its process ended.
bool shm_peer_gone(ShmEnd& e);
// Closes both rings of the end (as pipes_close); shm_release also frees the end and its hold on the mapping.
void shm_close(ShmEnd& e);
void shm_release(ShmEnd* e);

// ---- Transport (tze_channel.cpp) ----

// Sends pending output. 0, or -10 with errno set (a failure stays recorded for every later write).
int flush(TZ_CHANNEL* ch);
// Buffers n bytes for sending (sent at once when they do not fit).
int put_bytes(TZ_CHANNEL* ch, const void* data, size_t n);
// Reads exactly n bytes into dst (dst null: skips them); -10 and input broken when the peer ends early.
int get_bytes(TZ_CHANNEL* ch, void* dst, size_t n);
inline int skip_bytes(TZ_CHANNEL* ch, size_t n) { return get_bytes(ch, nullptr, n); }
// Marks the input broken for good: every later read answers -10.
int broken_input(TZ_CHANNEL* ch);
// Counts one value operation for the test hook; non-zero when it must fail.
int op_check(TZ_CHANNEL* ch, bool write);

// ---- Values (tze_channel_values.cpp) ----

int put_i32(TZ_CHANNEL* ch, int32_t v);
int get_i32(TZ_CHANNEL* ch, int32_t* v);
// Reads a value's count; -1 means null. A count beyond `limit` (or a null one where none is allowed)
// breaks the input.
int read_count(TZ_CHANNEL* ch, int32_t* n, int32_t limit, bool null_allowed);

// ---- Records (tze_channel_queries.cpp, tze_channel_catalog.cpp, tze_channel_locks.cpp) ----

// The channel broke: nothing more can be read in step.
inline bool broken(int rc) { return rc == TZE_NET_FAILURE; }
// Keeps the first failure, except that a broken channel outranks any earlier one.
inline void keep_first(int& rc, int r) {
  if (r != 0 && (rc == 0 || broken(r))) rc = r;
}
// A record's four-character tag as the int32 that opens it on the wire.
inline int32_t tag_word(const char tag[4]) {
  return static_cast<int32_t>((uint32_t(uint8_t(tag[0])) << 24) | (uint32_t(uint8_t(tag[1])) << 16) |
                              (uint32_t(uint8_t(tag[2])) << 8) | uint8_t(tag[3]));
}

// Reads the int32 tag that opens a record. 0; the channel's code; a tag that is not `tag` breaks the input (-10),
// since the fields after it are not this record's.
inline int read_opening_tag(TZ_CHANNEL* ch, const char (&tag)[4]) {
  int32_t word = 0;
  int rc = CH_read_long(ch, &word);
  if (rc != 0) return rc;
  return word == tag_word(tag) ? 0 : broken_input(ch);
}

// Opens a tagged record for reading: the record zero-filled, then its opening tag (read_opening_tag). 0 with
// rec->tag set (where the record keeps it); -66 for a null record; the codes of read_opening_tag.
template <typename Record>
int read_record_tag(TZ_CHANNEL* ch, Record* rec, const char (&tag)[4]) {
  if (rec == nullptr) return TZE_INVALID_PARAM_VALUE;
  memset(rec, 0, sizeof *rec);
  if (int rc = read_opening_tag(ch, tag)) return rc;
  if constexpr (requires { rec->tag; }) memcpy(rec->tag, tag, sizeof rec->tag);
  return 0;
}

// Reads `count` records with read_one into a new array (null for none); the array is dropped after a failure. A
// count below 0 reads nothing, one above `limit` reads its records into scratch and drops them: both answer -66.
// Records that own memory name drop_parts, which frees what one record owns (a scratch record after each read,
// every record of a dropped array).
template <typename Record, typename ReadOne>
int read_records(TZ_CHANNEL* ch, int count, int limit, Record** list, ReadOne read_one,
                 void (*drop_parts)(Record*) = nullptr) {
  *list = nullptr;
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  Record* out = count > 0 && count <= limit ? static_cast<Record*>(calloc(size_t(count), sizeof(Record))) : nullptr;
  int rc = count > limit ? TZE_INVALID_PARAM_VALUE : (count > 0 && out == nullptr ? TZE_NO_MEMORY : 0);
  Record scratch;
  for (int i = 0; i < count; ++i) {
    Record* into = out != nullptr ? &out[i] : &scratch;
    keep_first(rc, read_one(ch, into));
    if (into == &scratch && drop_parts != nullptr) drop_parts(&scratch);
    if (broken(rc)) break;
  }
  if (rc != 0) {
    for (int i = 0; out != nullptr && drop_parts != nullptr && i < count; ++i) drop_parts(&out[i]);
    free(out);
    return rc;
  }
  *list = out;
  return 0;
}

// `count` records written one after another with write_one; the count travels before, sent by the caller.
template <typename Record, typename WriteOne>
int write_records(TZ_CHANNEL* ch, const Record* list, int count, WriteOne write_one) {
  if (count < 0 || (count > 0 && list == nullptr)) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < count; ++i) {
    if (int rc = write_one(ch, &list[i])) return rc;
  }
  return 0;
}

}  // namespace tze_channel

struct TZ_CMEM_SYSTEM {
  std::mutex mu;
  int refs = 1;                  // guarded by mu
  bool client_taken = false;     // guarded by mu
  bool server_taken = false;     // guarded by mu
  tze_channel::Pipe to_server;
  tze_channel::Pipe to_client;
  CH_CMEM_Turns turns{};  // both null: each end waits on its own thread
};

struct TZ_CHANNEL {
  int kind = 0;
  int fd = -1;
  TZ_ERRLOG* errlog = nullptr;
  TZ_CMEM_SYSTEM* sys = nullptr;
  tze_channel::Pipe* in = nullptr;
  tze_channel::Pipe* out = nullptr;
  tze_channel::ShmEnd* shm = nullptr;  // kind 3 once attached to a slot

  std::vector<uint8_t> obuf;  // pending output, capacity CH_FLUSH_BYTES
  uint64_t sends = 0;         // times pending output went out: output put since an unchanged count can be taken back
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

// Every CH_ value call starts here: a null channel is -66, and the test hook may fail the call.
#define CH_BEGIN(ch, write)                                           \
  do {                                                                \
    if ((ch) == nullptr) return TZE_INVALID_PARAM_VALUE;              \
    if (int rc_ = tze_channel::op_check((ch), (write))) return rc_;   \
  } while (0)

namespace tze_channel {

// A new unattached channel record of `kind` with its buffers (the transports attach it); null on no memory.
inline TZ_CHANNEL* new_channel(int kind, TZ_ERRLOG* errlog) {
  constexpr size_t kInBufBytes = 64 * 1024;  // read-ahead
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

// Closes the channel's code-page converter, when one is open (the 8-bit text calls of tze_channel_text.cpp open it;
// the channel's end closes it too).
inline void close_converter(TZ_CHANNEL* ch) {
  if (ch->cnv != nullptr && ch->cnv_close != nullptr) ch->cnv_close(ch->cnv);
  ch->cnv = nullptr;
}

}  // namespace tze_channel
