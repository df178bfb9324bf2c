// listener_log.h: what tests read from the listener's log: the spare session it keeps waiting for the next
// client. Header-only; used by the listener's tests and the whole-system tests.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>

namespace pelmar::testing {

// The spare the listener keeps now, from its log text: the last one announced ("spare session N started") that
// has neither been given a client ("session N started ..., on the spare)") nor ended; 0 when there is none.
inline int listener_waiting_spare(const std::string& log) {
  std::istringstream in(log);
  int spare = 0;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("] spare session ");
    if (at != std::string::npos) {
      int pid = std::atoi(line.c_str() + at + 16);
      if (line.find(" started", at) != std::string::npos) spare = pid;
      else if (pid == spare) spare = 0;
    } else if ((at = line.find("] session ")) != std::string::npos && line.find("on the spare") != std::string::npos &&
               std::atoi(line.c_str() + at + 10) == spare) {
      spare = 0;
    }
  }
  return spare;
}

}  // namespace pelmar::testing
