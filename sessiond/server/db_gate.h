// db_gate.h: the one rule by which threads share a session's database connection: a call into the database layer
// (one libpq connection, its statements and streams) is made only by the thread that holds the connection's gate.
//
// The request thread holds the gate while it serves a request (command loop). A raster pipeline that starts
// threads inside a request (insert: the tile writer; pyramids: decoders, encoders, writer) lets the gate go for
// their lifetime (SvDbGateRelease) and every one of its database calls, on any of its threads, takes it for the
// call (SvDbGateHold); a raster query's loader thread, which outlives its request, takes it for each fetch, so
// its calls never overlap those of the requests served meanwhile. A thread that waits for another thread, or joins
// it, never holds the gate. ThreadSanitizer checks the rule: a call made without the gate is a data race on the
// connection's state.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

class SvDbGate {
 public:
  void lock() {
    m_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  bool heldByMe() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::mutex m_;
  std::atomic<std::thread::id> owner_{};
};

// Takes the gate for a scope unless the calling thread holds it already (a null gate: nothing).
class SvDbGateHold {
 public:
  explicit SvDbGateHold(SvDbGate* g) : g_(g != nullptr && !g->heldByMe() ? g : nullptr) {
    if (g_ != nullptr) g_->lock();
  }
  ~SvDbGateHold() {
    if (g_ != nullptr) g_->unlock();
  }
  SvDbGateHold(const SvDbGateHold&) = delete;
  SvDbGateHold& operator=(const SvDbGateHold&) = delete;

 private:
  SvDbGate* g_;
};

// Lets the gate go for a scope when the calling thread holds it, and takes it back at the end.
class SvDbGateRelease {
 public:
  explicit SvDbGateRelease(SvDbGate* g) : g_(g != nullptr && g->heldByMe() ? g : nullptr) {
    if (g_ != nullptr) g_->unlock();
  }
  ~SvDbGateRelease() {
    if (g_ != nullptr) g_->lock();
  }
  SvDbGateRelease(const SvDbGateRelease&) = delete;
  SvDbGateRelease& operator=(const SvDbGateRelease&) = delete;

 private:
  SvDbGate* g_;
};
