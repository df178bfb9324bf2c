// nodhub_as_user.cpp: the preparation of sessions run as another operating-system user and the admission of a
// client to one (nodhub_as_user.h). The start itself is the child-process manager's
// (SubPrograms_StartProgramAsUserOnChannels).
#include "nodhub_as_user.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "instance/instance_checks.h"
#include "tze/tze_errors.h"
#include "tze/tze_local.h"
#include "tze/tze_string.h"

int nodhub_as_user_prepare(const std::vector<std::string>& session_env, const std::string& semaphore_name,
                           const std::string& log_path, NodhubAsUser* out, std::string* error) {
  if (geteuid() != 0) {
    *error = "SESSION_AS_USER needs a listener running as root";
    return -1;
  }
  // sem_open keeps a semaphore "/name" as the file /dev/shm/sem.name.
  const std::string path =
      "/dev/shm/sem." + (semaphore_name.empty() || semaphore_name[0] != '/' ? semaphore_name : semaphore_name.substr(1));
  out->semaphore_fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (out->semaphore_fd < 0) {
    *error = "cannot open the instance semaphore " + path + ": " + std::strerror(errno);
    return -1;
  }
  out->log_fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out->log_fd < 0) {
    *error = "cannot open the session log " + log_path + ": " + std::strerror(errno);
    nodhub_as_user_release(out);
    return -1;
  }
  out->environment = session_env;
  out->environment.push_back("TZE_SEMAPHORE_FD=" + std::to_string(out->semaphore_fd));
  // The session's standard error is its pipe to the listener's relay (nodhub_log_relay.h), never the log itself.
  out->environment.push_back("TZE_SESSION_LOG_FD=2");
  out->envp.clear();
  for (std::string& e : out->environment) out->envp.push_back(e.data());
  out->envp.push_back(nullptr);
  return 0;
}

void nodhub_as_user_release(NodhubAsUser* as_user) {
  if (as_user->semaphore_fd >= 0) close(as_user->semaphore_fd);
  as_user->semaphore_fd = -1;
  if (as_user->log_fd >= 0) close(as_user->log_fd);
  as_user->log_fd = -1;
  as_user->envp.clear();
  as_user->environment.clear();
}

int nodhub_as_user_admit(const NodhubConnectRecord& rec, const std::string& default_database, TZ_ERRLOG* log,
                         SubPrograms_User* who) {
  // The client first proves it holds the login (so that a refusal tells a stranger nothing of the system's users),
  // then the login must name a user other than the super-user.
  const std::string database = rec.nls.substr(0, rec.nls.find(';'));
  const std::string& db_name = database.empty() ? default_database : database;
  std::vector<char16_t> user(rec.user.size() + 1), db(db_name.size() + 1);
  std::vector<char> plain(rec.password.size() + 1, 0);
  std::vector<char16_t> secret(rec.password.size() + 1, 0);
  int rc = rec.user.empty() || TZS_utf8_to_wstr(user.data(), user.size(), rec.user.c_str()) != 0 ||
                   TZS_utf8_to_wstr(db.data(), db.size(), db_name.c_str()) != 0
               ? TZE_INVALID_USER
               : 0;
  if (rc == 0 && !rec.password.empty() && TZS_string_unpack(rec.password.c_str(), plain.data(), plain.size()) < 0)
    rc = TZE_INVALID_USER;
  if (rc == 0 && TZS_utf8_to_wstr(secret.data(), secret.size(), plain.data()) != 0) rc = TZE_INVALID_USER;
  if (rc == 0) rc = db_instance_test_login(log, db.data(), user.data(), secret.data());
  explicit_bzero(plain.data(), plain.size());
  explicit_bzero(secret.data(), secret.size() * sizeof(char16_t));
  if (rc != 0) {
    TZS_print_tzeerr(log, 1, "login %s refused (%d); no session started\n", rec.user.c_str(), rc);
    return rc;
  }
  if (SubPrograms_LookUpUser(rec.user.c_str(), who) != 0) {
    TZS_print_tzeerr(log, 1, "login %s names no operating-system user; no session started\n", rec.user.c_str());
    return TZE_LOGIN_NOT_ALLOWED;
  }
  if (const char* why = nodhub_as_user_refusal(*who)) {
    SubPrograms_FreeUser(who);
    TZS_print_tzeerr(log, 1, "login %s names %s; no session started\n", rec.user.c_str(), why);
    return TZE_LOGIN_NOT_ALLOWED;
  }
  return 0;
}

const char* nodhub_as_user_refusal(const SubPrograms_User& who) {
  if (who.uid == 0) return "the super-user";
  bool root_group = who.gid == 0;
  for (int i = 0; i < who.group_count && who.groups != nullptr; ++i) root_group = root_group || who.groups[i] == 0;
  return root_group ? "a member of the super-user's group" : nullptr;
}
