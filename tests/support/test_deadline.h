// test_deadline.h: how long tests wait for an event (a process's end, a file, a log line, a row) before they give
// up. A wait is given the time it takes on a quiet machine; the deadline moves out while the machine is loaded, so
// a test fails on a missing event, not on a busy processor. Where the cost of work is the point, tests bound the
// processor time it used instead, which load does not stretch. Header-only.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

namespace pelmar::testing {

// PELMAR_TEST_TIME_FACTOR (default 1): how much slower this build or machine is than the one the nominal times
// were measured on.
inline double build_time_factor() {
  if (const char* text = std::getenv("PELMAR_TEST_TIME_FACTOR")) {
    double v = std::atof(text);
    if (v > 0) return v;
  }
  return 1;
}

// How many times slower than a quiet machine this one runs now: PELMAR_TEST_TIME_FACTOR (default 1) times the
// one-minute load average per online processor, when that is above 1. Read afresh at each call.
inline double time_factor() {
  double factor = build_time_factor();
  double load = 0;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (getloadavg(&load, 1) == 1 && cpus > 0) factor *= std::max(1.0, load / double(cpus));
  return factor;
}

// A nominal time in milliseconds scaled by the factor now, for a timeout handed to a call (a socket's receive
// timeout, a reader's deadline).
inline int scaled_ms(int nominal_ms) { return int(std::min(double(nominal_ms) * time_factor(), double(INT32_MAX))); }

// A bound on processor time in milliseconds: nominal_ms times PELMAR_TEST_TIME_FACTOR (a slower build or machine),
// never stretched by load.
inline double cpu_budget_ms(double nominal_ms) { return nominal_ms * build_time_factor(); }

// Processor time the calling thread has used, in milliseconds.
inline double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A deadline of nominal_ms that spends each stretch of waiting at its length divided by the factor of that
// moment: on a machine loaded four times over, ten seconds of waiting use up two and a half.
class Deadline {
 public:
  explicit Deadline(int nominal_ms) : left_ms_(nominal_ms), last_(std::chrono::steady_clock::now()) {}
  // True once the nominal time is used up.
  bool passed() {
    auto now = std::chrono::steady_clock::now();
    left_ms_ -= std::chrono::duration<double, std::milli>(now - last_).count() / time_factor();
    last_ = now;
    return left_ms_ <= 0;
  }
  // What is left, in real milliseconds at today's factor (at least 1 while not passed).
  int remaining_ms() { return passed() ? 0 : std::max(1, int(std::min(left_ms_ * time_factor(), 1e9))); }

 private:
  double left_ms_;
  std::chrono::steady_clock::time_point last_;
};

// Checks done() every 20 ms until it holds or the deadline passes, then once more; true when it held.
inline bool eventually(const std::function<bool()>& done, int nominal_ms = 15000) {
  Deadline deadline(nominal_ms);
  while (!deadline.passed()) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Waits for the child pid to end, woken by its end; its exit status (signed, as the exit code's low byte),
// -1000 - signal when a signal ended it, or -1000 after killing it when it did not end in time.
inline int wait_status(pid_t pid, int nominal_ms = 30000) {
  int status = 0;
  const int fd = int(syscall(SYS_pidfd_open, pid, 0));
  Deadline deadline(nominal_ms);
  pid_t got = 0;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && !deadline.passed()) {
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, std::min(deadline.remaining_ms(), 1000));  // readable once the process has ended
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (fd >= 0) close(fd);
  if (got != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1000;
  }
  return WIFEXITED(status) ? static_cast<int8_t>(WEXITSTATUS(status)) : -1000 - WTERMSIG(status);
}

}  // namespace pelmar::testing
