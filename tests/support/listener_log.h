// listener_log.h: what tests read from the listener's log: the spare sessions it keeps waiting for the next
// clients. Header-only; used by the listener's tests and the whole-system tests.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_deadline.h"

namespace pelmar::testing {

// The spares the listener keeps waiting now, oldest first (the first is the next client's), from its log text:
// those announced ("spare session N started") that have neither been given a client ("session N started ...,
// on a spare)") nor ended.
inline std::vector<int> listener_waiting_spares(const std::string& log) {
  std::istringstream in(log);
  std::vector<int> waiting;
  auto forget = [&waiting](int pid) { waiting.erase(std::remove(waiting.begin(), waiting.end(), pid), waiting.end()); };
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("] spare session ");
    if (at != std::string::npos) {
      int pid = std::atoi(line.c_str() + at + 16);
      if (line.find(" started", at) != std::string::npos) waiting.push_back(pid);
      else forget(pid);
    } else if ((at = line.find("] session ")) != std::string::npos && line.find("on a spare") != std::string::npos) {
      forget(std::atoi(line.c_str() + at + 10));
    }
  }
  return waiting;
}

// Waits for the spare the next client gets to be another than `other`, reading the log through read_log; its
// pid, or 0.
template <typename ReadLog>
int listener_await_spare(ReadLog read_log, int other = 0) {
  int pid = 0;
  eventually([&] {
    std::vector<int> waiting = listener_waiting_spares(read_log());
    pid = waiting.empty() ? 0 : waiting.front();
    return pid > 0 && pid != other;
  });
  return pid != other ? pid : 0;
}

}  // namespace pelmar::testing
