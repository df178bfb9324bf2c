// nodhub_environment.cpp: the session's environment, named variable by variable, and the listener's own
// database server settings. A new variable a session reads is added to kPassed, never passed by pattern.

#include "nodhub_environment.h"

#include <cstdlib>
#include <cstring>

namespace {

// Taken from the listener's environment when set there.
constexpr const char* kPassed[] = {
    "PATH",           "LANG",          "LC_ALL",       "TZ",           "LD_LIBRARY_PATH",
    "TZETMP",         "KDS_TZE",       "TZESERVERTRACE", "TZEDISLOGCUR", "TZEPRETTYSQL",
    "TZENOFLAGGING",  "TZE_SECONDARY_LOCK_TIMEOUT", "TZE_LINK_LISTEN",
    "ASAN_OPTIONS",   "LSAN_OPTIONS",  "UBSAN_OPTIONS", "TZE_CHECK_REQUEST_COMMITS",
    "TZE_TEST_PAUSE",
};

const char* find(char* const* from, const char* name) {
  size_t len = std::strlen(name);
  for (char* const* e = from; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') return *e + len + 1;
  return nullptr;
}

}  // namespace

std::vector<std::string> nodhub_session_environment(const NodhubConfig& cfg, char* const* from) {
  std::vector<std::string> env;
  auto put = [&env](const char* name, const std::string& value) { env.push_back(std::string(name) + "=" + value); };
  put("TZEHOME", cfg.home);
  put("TZE_DATABASE", cfg.admin_database);
  if (!cfg.db_host.empty()) put("TZE_DBHOST", cfg.db_host);
  if (!cfg.db_port.empty()) put("TZE_DBPORT", cfg.db_port);
  if (!cfg.db_sslmode.empty()) put("TZE_DBSSLMODE", cfg.db_sslmode);
  if (cfg.os_authentication) put("TZE_DBOSAUTH", "1");
  for (const char* name : kPassed) {
    const char* value = find(from, name);
    if (value != nullptr) put(name, value);
  }
  if (find(from, "PATH") == nullptr) put("PATH", "/usr/local/bin:/usr/bin:/bin");
  return env;
}

void nodhub_apply_database_settings(const NodhubConfig& cfg) {
  const struct {
    const char* name;
    const std::string& value;
  } settings[] = {{"TZE_DBHOST", cfg.db_host}, {"TZE_DBPORT", cfg.db_port}, {"TZE_DBSSLMODE", cfg.db_sslmode}};
  for (const auto& s : settings)
    if (!s.value.empty()) setenv(s.name, s.value.c_str(), 1);
}
