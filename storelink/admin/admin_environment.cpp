// admin_environment.cpp: the process environment of an administration run: TZEHOME, the service name and the
// database settings of the home's defaults file, and the test of who may administer the instance.
// These change process-wide state (environment, user id); the administration program runs them in one thread.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin_connection.h"
#include "tze/tze_defaults.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

extern "C" {
int quiet = 0;
int Upgrade_release = 1;
}

namespace {

constexpr int kPathBytes = 4096;
// putenv keeps pointing at this buffer, so it lives as long as the process.
char tzehome_entry[kPathBytes + sizeof "TZEHOME="];
char home_path[kPathBytes];

std::string narrow(const char16_t* s) {
  if (s == nullptr || s[0] == 0) return "";
  std::vector<char> buf(size_t(TZS_wstrlen(s)) * 3 + 1);
  if (TZS_wstr_to_utf8(buf.data(), buf.size(), s) != 0) return "";
  return buf.data();
}

std::vector<TZS_DefaultsEntry> home_defaults(const char* home) {
  std::vector<TZS_DefaultsEntry> entries;
  std::string error;
  // A missing or malformed file gives what it holds before the fault: its settings are optional here.
  TZS_defaults_file_read((std::string(home) + "/etc/nodhub.defs").c_str(), &entries, &error);
  return entries;
}

// The database server of the service, as the listener would hand it to its sessions.
void apply_database_settings(const char* home) {
  const std::vector<TZS_DefaultsEntry> entries = home_defaults(home);
  const struct {
    const char* key;
    const char* variable;
  } settings[] = {{"DB_HOST", "TZE_DBHOST"}, {"DB_PORT", "TZE_DBPORT"}, {"DB_SSLMODE", "TZE_DBSSLMODE"}};
  for (const auto& s : settings) {
    std::string value = TZS_defaults_value(entries, s.key);
    if (!value.empty()) setenv(s.variable, value.c_str(), 1);
  }
}

// Takes the identity of uid (its groups, its group, then the user), each checked: a process that stays root,
// or keeps root's groups, must not go on as if it were the owner.
bool become(const passwd* owner) {
  return initgroups(owner->pw_name, owner->pw_gid) == 0 && setgid(owner->pw_gid) == 0 &&
         setuid(owner->pw_uid) == 0 && getuid() == owner->pw_uid && geteuid() == owner->pw_uid;
}

}  // namespace

extern "C" {

int TZEADM_set_tzehome(const char* path) {
  if (path == nullptr || std::strlen(path) >= kPathBytes) return -1;
  std::snprintf(tzehome_entry, sizeof tzehome_entry, "%s=%s", "TZEHOME", path);
  return putenv(tzehome_entry);
}

int TZEADM_tzehome_exists(void) {
  const char* home = std::getenv("TZEHOME");
  return home != nullptr && home[0] != 0 && access(home, F_OK) == 0 ? 1 : 0;
}

int TZEADM_are_we_admin(void) {
  const char* home = std::getenv("TZEHOME");
  if (home == nullptr || home[0] == 0) {
    std::fputs("$TZEHOME is not set.\n", stderr);
    return 0;
  }
  struct stat st;
  if (stat(home, &st) != 0) {
    std::fputs("$TZEHOME directory not found.\n", stderr);
    return 0;
  }
  const passwd* owner = getpwuid(st.st_uid);
  if (owner == nullptr) return 0;
  if (geteuid() == 0) return become(owner) ? 1 : 0;
  return getuid() == owner->pw_uid ? 1 : 0;
}

int S_initialize_DB_environment(const char16_t* const* home, const char16_t* service) {
  std::string path = home != nullptr ? narrow(*home) : "";
  if (path.empty()) {
    const char* env = std::getenv("TZEHOME");
    if (env == nullptr || env[0] == 0) return TZE_NO_TZEHOME;
    path = env;
  }
  // Later steps run from inside the home (its working directory): a home given relative to ours is made absolute.
  if (path[0] != '/') {
    char cwd[kPathBytes];
    if (getcwd(cwd, sizeof cwd) == nullptr) return TZE_INVALID_TZEHOME;
    path = std::string(cwd) + "/" + path;
  }
  if (TZEADM_set_tzehome(path.c_str()) != 0 || TZEADM_tzehome_exists() == 0) return TZE_INVALID_TZEHOME;
  // One database server serves every service of a home here, so the service does not choose the settings.
  (void)service;
  apply_database_settings(path.c_str());
  std::snprintf(home_path, sizeof home_path, "%s", std::getenv("TZEHOME"));
  return 0;
}
}

const char* adm_home_path() { return home_path; }

void adm_service_name(const char16_t* service, const char* home, char* out, int out_bytes) {
  std::string name = narrow(service);
  if (name.empty() && home != nullptr && home[0] != 0)
    name = TZS_defaults_value(home_defaults(home), "SERVICE");
  if (name.empty()) name = ADM_DEFAULT_SERVICE;
  std::snprintf(out, size_t(out_bytes), "%s", name.c_str());
}
