// test_process.h: what tests read of a running process from /proc: its command line, its environment, its
// parent, whether it still runs and the processor time it has used.
// Header-only.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pelmar::testing {

// The NUL-separated texts of /proc/<pid>/<what> ("cmdline", "environ"); empty when the file cannot be read.
inline std::vector<std::string> process_texts(int pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();
  std::vector<std::string> out;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The fields of /proc/<pid>/stat after the command name, the state first; empty when it cannot be read.
inline std::vector<std::string> process_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t name_end = stat.rfind(')');  // the name may hold blanks and parentheses
  std::vector<std::string> out;
  if (name_end == std::string::npos) return out;
  std::istringstream fields(stat.substr(name_end + 1));
  for (std::string field; fields >> field;) out.push_back(field);
  return out;
}

// The parent's process id from /proc/<pid>/stat; -1 when it cannot be read.
inline int process_parent(int pid) {
  const std::vector<std::string> stat = process_stat(pid);
  return stat.size() > 1 ? std::stoi(stat[1]) : -1;
}

// True while the process runs: it exists and has not ended (a zombie waiting for its parent has).
inline bool process_running(int pid) {
  const std::vector<std::string> stat = process_stat(pid);
  return !stat.empty() && stat[0] != "Z" && stat[0] != "X";
}

// Processor time the process has used (user and system, all its threads) in milliseconds; -1 when it cannot be
// read. Where the cost of work is the point, tests bound this rather than the time they wait.
inline double process_cpu_ms(int pid) {
  const std::vector<std::string> stat = process_stat(pid);
  if (stat.size() < 13) return -1;
  return double(std::stoull(stat[11]) + std::stoull(stat[12])) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

}  // namespace pelmar::testing
