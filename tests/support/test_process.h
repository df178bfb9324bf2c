// test_process.h: what tests read of a running process from /proc: its command line, its environment or its
// parent.
// Header-only.
#pragma once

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

// The parent's process id from /proc/<pid>/stat; -1 when it cannot be read.
inline int process_parent(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state;
  int parent = -1;
  fields >> state >> parent;
  return parent;
}

}  // namespace pelmar::testing
