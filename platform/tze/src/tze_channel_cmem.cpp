// tze_channel_cmem.cpp: the in-process channel system (CMEM): two byte pipes, one per direction, that a
// server end and a client end share on two threads (or take turns with on one), and the calls that create and
// attach them.
#include <string.h>

#include <cerrno>

#include <algorithm>
#include <new>

#include "tze_channel_internal.h"

namespace {

constexpr size_t kPipeBytes = 256 * 1024;  // per direction

}  // namespace

namespace tze_channel {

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

size_t pipe_write_some(Pipe& p, const uint8_t* data, size_t n, bool* closed) {
  std::lock_guard<std::mutex> lock(p.mu);
  *closed = p.reader_closed || p.writer_closed;
  if (*closed) return 0;
  const size_t cap = p.ring.size();
  size_t done = 0;
  while (done < n && p.used < cap) {
    size_t tail = (p.head + p.used) % cap;
    size_t run = std::min(n - done, std::min(cap - p.used, cap - tail));
    memcpy(p.ring.data() + tail, data + done, run);
    p.used += run;
    done += run;
  }
  if (done > 0) p.cv_data.notify_all();
  return done;
}

bool pipe_writable(Pipe& p) {
  std::lock_guard<std::mutex> lock(p.mu);
  return p.used < p.ring.size() || p.reader_closed || p.writer_closed;
}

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

bool pipe_peer_closed(Pipe& in, Pipe& out) {
  {
    std::lock_guard<std::mutex> lock(in.mu);
    if (in.writer_closed) return true;
  }
  std::lock_guard<std::mutex> lock(out.mu);
  return out.reader_closed;
}

// The inbound side closes first: a peer that sees the end of our data can then no longer write to us, as after
// a socket's shutdown of both directions.
void pipes_close(TZ_CHANNEL* ch) {
  {
    std::lock_guard<std::mutex> lock(ch->in->mu);
    ch->in->reader_closed = true;
    ch->in->used = 0;
    ch->in->cv_data.notify_all();
    ch->in->cv_space.notify_all();
  }
  std::lock_guard<std::mutex> lock(ch->out->mu);
  ch->out->writer_closed = true;
  ch->out->cv_data.notify_all();
  ch->out->cv_space.notify_all();
}

namespace {

bool client_end(const TZ_CHANNEL* ch) { return ch->in == &ch->sys->to_client; }

// The other end has its turn: the client end runs the server end, the server end gives the thread back.
void hand_over(TZ_CHANNEL* ch) {
  const CH_CMEM_Turns& t = ch->sys->turns;
  if (client_end(ch))
    t.run_server(t.context);
  else
    t.yield_to_client(t.context);
}

}  // namespace

size_t cmem_read(TZ_CHANNEL* ch, uint8_t* dst, size_t n) {
  if (ch->sys->turns.run_server == nullptr) return pipe_read(*ch->in, dst, n, true);
  // The server end waits for as long as it takes; the client end, once the server end had its turn in vain.
  while (!pipe_ready(*ch->in)) {
    hand_over(ch);
    if (client_end(ch)) break;
  }
  return pipe_read(*ch->in, dst, n, false);
}

bool cmem_write(TZ_CHANNEL* ch, const uint8_t* data, size_t n) {
  if (ch->sys->turns.run_server == nullptr) return pipe_write(*ch->out, data, n);
  while (n > 0) {
    bool closed = false;
    const size_t done = pipe_write_some(*ch->out, data, n, &closed);
    if (closed) break;
    data += done;
    n -= done;
    if (n == 0) return true;
    if (done == 0) {
      hand_over(ch);
      if (client_end(ch) && !pipe_writable(*ch->out)) break;
    }
  }
  errno = EPIPE;
  return false;
}

void release_system(TZ_CMEM_SYSTEM* sys) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(sys->mu);
    last = --sys->refs == 0;
  }
  if (last) delete sys;
}

}  // namespace tze_channel

using namespace tze_channel;

namespace {

void attach(TZ_CHANNEL* ch, TZ_CMEM_SYSTEM* sys, bool client_end) {
  ch->sys = sys;
  ch->in = client_end ? &sys->to_client : &sys->to_server;
  ch->out = client_end ? &sys->to_server : &sys->to_client;
  ++sys->refs;
  (client_end ? sys->client_taken : sys->server_taken) = true;
}

}  // namespace

extern "C" {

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

int CH_CMEM_set_turns(TZ_CMEM_SYSTEM* sys, const CH_CMEM_Turns* turns) {
  if (sys == nullptr || (turns != nullptr && (turns->run_server == nullptr) != (turns->yield_to_client == nullptr)))
    return TZE_INVALID_PARAM_VALUE;
  std::lock_guard<std::mutex> lock(sys->mu);
  sys->turns = turns != nullptr ? *turns : CH_CMEM_Turns{};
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

}  // extern "C"
