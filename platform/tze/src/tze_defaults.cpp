// tze_defaults.cpp: reading the listener's defaults file as KEY=value lines.
// One reader for the listener and the administration entries, so both see the same file the same way.
#include "tze/tze_defaults.h"

#include <fstream>

#include "tze/tze_errors.h"

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

int TZS_defaults_file_read(const char* path, std::vector<TZS_DefaultsEntry>* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = std::string("cannot open ") + path;
    return TZE_CONFIG_FILE_NOEXIST;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    std::string key = eq == std::string::npos ? "" : trim(t.substr(0, eq));
    if (key.empty()) {
      *error = std::string(path) + ":" + std::to_string(number) + ": expected KEY=value";
      return TZE_INVALID_PARAM_VALUE;
    }
    out->push_back({key, trim(t.substr(eq + 1)), number});
  }
  return 0;
}

std::string TZS_defaults_value(const std::vector<TZS_DefaultsEntry>& entries, const char* key,
                               const std::string& fallback) {
  std::string value = fallback;
  for (const TZS_DefaultsEntry& e : entries)
    if (e.key == key) value = e.value;
  return value;
}
