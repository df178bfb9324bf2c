// test_process.h: what tests read of a running process from /proc: its command line or its environment.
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

}  // namespace pelmar::testing
