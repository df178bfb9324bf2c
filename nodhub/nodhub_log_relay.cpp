// nodhub_log_relay.cpp: the relay of as-user sessions' log lines into the session log (nodhub_log_relay.h).
#include "nodhub_log_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A line longer than this is written in pieces of this size, each a line of its own.
constexpr size_t kMaxLine = 64 * 1024;

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    done += size_t(n);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[YYYY-MM-DD HH:MM:SS <pid>/" at the start of line.
bool has_own_stamp(const std::string& line, int pid) {
  static const char kForm[] = "[dddd-dd-dd dd:dd:dd ";
  const size_t form = sizeof kForm - 1;
  if (line.size() < form) return false;
  for (size_t i = 0; i < form; ++i) {
    if (kForm[i] == 'd' ? !is_digit(line[i]) : line[i] != kForm[i]) return false;
  }
  const std::string own = std::to_string(pid) + "/";
  return line.compare(form, own.size(), own) == 0;
}

}  // namespace

std::string nodhub_relay_line(const std::string& line, int pid, time_t now) {
  std::string clean;
  clean.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      clean += '?';
    } else if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
      clean += '?';
      ++i;
    } else {
      clean += char(c);
    }
  }
  if (has_own_stamp(clean, pid)) return clean + "\n";
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[96];
  snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d %d/%d] ", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, pid, pid);
  return stamp + clean + "\n";
}

struct NodhubLogRelay::State {
  int log_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::mutex mutex;  // guards added and stopping
  std::vector<std::pair<int, int>> added;  // (read end, pid) not yet taken by the thread
  bool stopping = false;
  bool running = false;  // the thread was started (set before any other thread sees the relay)
  bool stopped = false;  // stop() has run (the caller of stop() only)

  struct Pipe {
    int pid;
    std::string partial;  // what came after the last line end
  };
  std::map<int, Pipe> pipes;  // the thread's own

  void emit(const std::string& line, int pid) { write_all(log_fd, nodhub_relay_line(line, pid, time(nullptr))); }

  // Takes what the pipe holds now; false once it has ended (what was left of a line is written then).
  bool drain(int fd, Pipe& p) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) {
        if (!p.partial.empty()) emit(p.partial, p.pid);
        p.partial.clear();
        return false;
      }
      p.partial.append(buf, size_t(n));
      size_t start = 0;
      for (size_t end; (end = p.partial.find('\n', start)) != std::string::npos; start = end + 1) {
        emit(p.partial.substr(start, end - start), p.pid);
      }
      p.partial.erase(0, start);
      while (p.partial.size() >= kMaxLine) {
        emit(p.partial.substr(0, kMaxLine), p.pid);
        p.partial.erase(0, kMaxLine);
      }
    }
  }

  void run() {
    for (;;) {
      bool stop = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [fd, pid] : added) pipes[fd] = Pipe{pid, {}};
        added.clear();
        stop = stopping;
      }
      if (stop) {
        // The sessions have been ended: what their pipes hold is all there is.
        for (auto& [fd, p] : pipes) {
          drain(fd, p);
          if (!p.partial.empty()) emit(p.partial, p.pid);
          close(fd);
        }
        pipes.clear();
        return;
      }
      std::vector<pollfd> polled{{wake[0], POLLIN, 0}};
      for (const auto& entry : pipes) polled.push_back({entry.first, POLLIN, 0});
      if (poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents != 0) {
        char sink[64];
        while (read(wake[0], sink, sizeof sink) > 0) {
        }
      }
      for (size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        auto it = pipes.find(polled[i].fd);
        if (!drain(it->first, it->second)) {
          close(it->first);
          pipes.erase(it);
        }
      }
    }
  }

  void poke() {
    const char one = 1;
    while (write(wake[1], &one, 1) < 0 && errno == EINTR) {
    }
  }
};

NodhubLogRelay::NodhubLogRelay(int log_fd) : s_(std::make_unique<State>()) {
  s_->log_fd = log_fd;
  if (pipe2(s_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without its wake-up pipe the relay cannot run: the sessions' lines are then lost, the sessions are not.
    perror("nodhub log relay");
    return;
  }
  s_->thread = std::thread([state = s_.get()] { state->run(); });
  s_->running = true;
}

NodhubLogRelay::~NodhubLogRelay() { stop(); }

bool NodhubLogRelay::running() const { return s_->running; }

void NodhubLogRelay::add(int read_fd, int pid) {
  if (read_fd < 0) return;
  const int flags = fcntl(read_fd, F_GETFL);
  if (flags >= 0) fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->running && !s_->stopping) {
      s_->added.emplace_back(read_fd, pid);
      read_fd = -1;
    }
  }
  if (read_fd >= 0) {
    close(read_fd);
    return;
  }
  s_->poke();
}

void NodhubLogRelay::stop() {
  if (!s_->running || s_->stopped) return;
  s_->stopped = true;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->stopping = true;
  }
  s_->poke();
  s_->thread.join();
  for (const auto& [fd, pid] : s_->added) close(fd);
  s_->added.clear();
  close(s_->wake[0]);
  close(s_->wake[1]);
}
