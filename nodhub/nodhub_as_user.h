// nodhub_as_user.h: sessions run as the operating-system user of the client's login (SESSION_AS_USER): what the
// listener prepares for them once, and the check that admits a client to a session of its own user.
//
// The rule: a session runs only as the user whose name is the client's login, once the database has accepted
// the client's password for that login; never as an account of the super-user's (nodhub_as_user_refusal); and
// only when the listener runs as root. Such a session gets its two local channels (and, in mode 1, the client's
// socket) as inherited descriptors, the instance semaphore as an open descriptor of its file (it maps it and
// closes the descriptor), and for its standard error and log lines a pipe to the listener's relay
// (nodhub_log_relay.h); nothing else of the listener's, not the session log itself nor the listener's standard
// streams. It makes itself non-dumpable first, so that its user can neither trace it nor reach what it holds
// through /proc.
#pragma once

#include <string>
#include <vector>

#include "nodhub_config.h"
#include "nodhub_connect.h"
#include "svrsys/subprograms.h"
#include "tze/tze_errlog.h"

struct NodhubAsUser {
  int semaphore_fd = -1;                // the instance semaphore's file, read-write, close-on-exec (handed down)
  int log_fd = -1;                      // the sessions' log, appended to, close-on-exec: the relay's, never handed
  std::vector<std::string> environment;  // the sessions' environment, TZE_SEMAPHORE_FD and TZE_SESSION_LOG_FD=2
  std::vector<char*> envp;               // pointers into environment, null-terminated
};

// Prepares as-user sessions: the listener must run as root; opens the semaphore named semaphore_name (as
// sem_open names it) and the sessions' log log_path (made 0600 when missing), and builds the sessions' environment
// from session_env. 0, or -1 with *error set. The caller releases *out with nodhub_as_user_release.
int nodhub_as_user_prepare(const std::vector<std::string>& session_env, const std::string& semaphore_name,
                           const std::string& log_path, NodhubAsUser* out, std::string* error);
void nodhub_as_user_release(NodhubAsUser* as_user);

// Why an account may not be a session's user, or null when it may: one of the super-user's, that is user id 0
// under any name, or any account whose primary or supplementary groups include group 0 (the super-user's group,
// which owns files of the system writable by that group). Every other account is accepted, system accounts
// included, once the database accepts its login's password.
const char* nodhub_as_user_refusal(const SubPrograms_User& who);

// Admits the client of rec to a session run as its login's operating-system user: *who is that user (freed by
// the caller with SubPrograms_FreeUser). The password is tested first (a test login on the client's database, else
// on default_database): -9 when the database refuses it, -158 or -51 when the test login fails otherwise; then
// -11 (TZE_LOGIN_NOT_ALLOWED) when the login names no operating-system user or an account nodhub_as_user_refusal
// refuses. 0 on admission;
// on a refusal *who holds nothing to free. Refusals are logged without the password.
int nodhub_as_user_admit(const NodhubConnectRecord& rec, const std::string& default_database, TZ_ERRLOG* log,
                         SubPrograms_User* who);
