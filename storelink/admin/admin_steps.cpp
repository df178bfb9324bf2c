// admin_steps.cpp: the pieces both administration sequences (set-up in instance_setup.cpp, upgrade in
// upgrade_release.cpp) are made of: the configuration check, the existence-test failure, the drop of what a failed
// run made, the hand-over to the administrator and its login proof, and the shared state made anew under its
// owner's lock. Both sequences call this file; it calls neither.
#include "admin_steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admin/admin_connection.h"
#include "admin/config_check.h"
#include "catalog/table_drop.h"
#include "core/error_report.h"
#include "core/statement.h"
#include "instance/instance.h"
#include "instance/instance_checks.h"
#include "instance/instance_init.h"
#include "instance/instance_install.h"
#include "schema/dbtune.h"
#include "schema/dbtune_admin.h"
#include "schema/id_sequences.h"
#include "schema/release_table.h"
#include "schema/server_config.h"
#include "schema/shared_state.h"
#include "schema/sql_templates.h"
#include "schema/system_tables.h"
#include "schema/version_tables.h"
#include "tze/tze_defaults.h"
#include "tze/tze_errors.h"
#include "tze/tze_release.h"
#include "tze/tze_string.h"

namespace {

// Converts 8-bit UTF-8 text into a UTF-16 buffer of units elements; when the conversion fails, the
// result is cut to an empty text, so no half-converted path is left behind for a reader.
void widen_into(char16_t* out, size_t units, const char* text) {
  if (TZS_utf8_to_wstr(out, units, text) != 0) out[0] = 0;
}

// A folder the process can create files in.
bool validate_path(const char* path) {
  struct stat st;
  // The tests run left to right: st is read only after stat has filled it, and an empty path is
  // refused before any system call. Creating a file in a folder takes search permission as well as
  // write permission, hence both bits.
  return path[0] != 0 && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0;
}

// A folder the process can read.
bool validate_read_only_path(const char* path) {
  struct stat st;
  // Same order of tests as validate_path, but without the write bit, so a home folder on a
  // read-only mount passes.
  return path[0] != 0 && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, R_OK | X_OK) == 0;
}

// The server configuration before its table exists: compiled defaults, then the parameters the listener's
// defaults file sets by their names. 0, -280 (no file), or the reader's code.
int read_configuration(_DB_ServerConfigRecord* server, const std::vector<TZS_DefaultsEntry>& entries) {
  // The defaults must go in first: the entries are applied over them in the order of the vector,
  // and a parameter no entry names keeps its compiled value.
  db_server_config_defaults(server);
  for (const TZS_DefaultsEntry& e : entries) db_server_config_apply(server, e.key.c_str(), e.value.c_str(), nullptr);
  return 0;
}

}  // namespace



int adm_shared_state_step(_DB_InstanceRecord* conn, const char* service, const _DB_SystemStorageConfigRecord* storage,
                          const char* running_line, TZ_ERRLOG* log, const std::function<int()>& work) {
  // Held until the semaphore made here is gone again, so a listener starting meanwhile waits its turn and is
  // told who holds it.
  struct Owner {
    _SM_OwnerLock lock;
    // Releasing in the destructor covers every return below, the early ones included, and on the
    // normal path it runs after SM_master_destroy.
    ~Owner() { SM_owner_lock_release(&lock); }
  } owner;
  // Starts empty because both failure branches print it, whether or not the take wrote a note into
  // it.
  char holder[640] = {0};
  int status = SM_owner_lock_take(service, "an administration run making the shared state", &owner.lock, holder,
                                  sizeof holder);
  if (status == TZE_SHARED_STATE_ACTIVE) {
    // The caller's line goes in as an argument, not as the format, so a percent sign in it is
    // printed as it stands.
    TZS_print_tzeerr(log, 0, "%s", running_line);
    TZS_print_tzeerr(log, 0, "The instance's shared state is held by %s.\n", holder);
    return status;
  }
  if (status != 0) {
    TZS_print_tzeerr(log, 0, "Unable to start up shared memory, error %d.\n%s\n", status, holder);
    return status;
  }
  _SM_MasterHandle* master = nullptr;
  status = SM_master_create(conn, service, 0, 0, 0, 0, 0, 0, 0, 0, 0, storage, &master, log);
  // A failed creation returns before work is called and without SM_master_destroy; only the
  // owner's lock is given back.
  if (status != 0) {
    TZS_print_tzeerr(log, 0, "Unable to start up shared memory, error %d.\n", status);
    TZS_print_tzeerr(log, 0, "If nodhub is up and running, shutdown and try again.\n");
    return status;
  }
  // The code of work is kept across the destroy, which runs for zero and non-zero alike, so the
  // caller learns how work ended and the state is let go either way.
  status = work();
  SM_master_destroy(master);
  return status;
}

// Each flag must be true only for a table this very run made: a true flag drops the table with
// whatever rows it holds. The drops' own results are not returned, so the caller keeps the code of
// the step that failed.
void adm_drop_made(_DB_InstanceRecord* conn, bool dbtune, bool server_config) {
  char16_t admin[DB_USER_LEN] = {0};
  DB_instance_get_admin_user(conn, admin);
  const std::u16string owner(admin);
  // The names are qualified with the administrator's login: for "tze" this drops "tze.dbtune".
  if (dbtune) DB_table_drop(conn, (owner + u".dbtune").c_str());
  if (server_config) DB_table_drop(conn, (owner + u".server_config").c_str());
}

int adm_give_to_admin(_DB_InstanceRecord* conn, TZ_ERRLOG* log) {
  const int status = db_schema_give_to_admin(conn);
  if (status == 0) return 0;
  // Missing membership ends in a warning and 0, so the calling sequence still succeeds.
  if (status == TZE_NO_PERMISSIONS) {
    // A login that is no member of tze may still upgrade what it owns; the administrator is told what it lacks.
    char16_t user[DB_USER_LEN] = {0};
    DB_instance_get_current_user(conn, user);
    TZS_print_tzeerr(log, 0,
                     "Warning: %U is no member of the role tze: the instance's objects it holds stay its own, and the "
                     "administrator tze cannot change them until a member of tze runs the set-up.\n",
                     user);
    return 0;
  }
  // The real code survives only in this line of the log, since the caller gets TZE_FAILURE
  // whatever it was.
  TZS_print_tzeerr(log, 0, "ERROR in giving the instance's objects to the administrator tze.\nError: %d\n", status);
  adm_print_xerr(conn, log);
  return TZE_FAILURE;
}

// Unlike adm_give_to_admin, this hands the code back even where it printed a mere warning, so a
// caller that should go on without warm sessions must not take non-zero as the end of its run.
int adm_login_proof(_DB_InstanceRecord* conn, TZ_ERRLOG* log) {
  const int status = db_login_proof_create(conn);
  if (status == 0) return 0;
  if (status == TZE_NO_PERMISSIONS) {
    // An earlier release's routine answered whole verifiers to the administrator: it must not outlive the upgrade.
    if (db_login_proof_drop_verifier_form(conn) != 0) {
      TZS_print_tzeerr(log, 0,
                       "Warning: the routine tze.login_proof of an earlier release, which hands the administrator the "
                       "logins' stored password verifiers, could not be dropped: a superuser drops it (DROP FUNCTION "
                       "tze.login_proof(text, text)) or runs \"tzesetup login-proof\".\n");
      adm_print_xerr(conn, log);
    }
    std::string statements;
    // The template is filled in with the schema owner tze, so the superuser gets statements to run
    // as printed.
    db_sql_template_expand(db_sql_template_text("login_proof"), u"tze", &statements);
    TZS_print_tzeerr(log, 0,
                     "Warm sessions stay off: a listener proves a returning client's password through the routines "
                     "tze.login_proof and tze.login_proof_check, which only a superuser can make. To switch them on, "
                     "a superuser runs \"tzesetup login-proof\" with the options of this set-up, or these statements "
                     "in this database:\n%s\n",
                     statements.c_str());
    return status;
  }
  TZS_print_tzeerr(log, 0, "Warning: the routines tze.login_proof and tze.login_proof_check were not made (%d): "
                   "listeners keep no warm sessions.\n",
                   status);
  adm_print_xerr(conn, log);
  return status;
}

// Only prints; the caller still has to return status itself.
void adm_verify_failed(_DB_InstanceRecord* conn, const char* name, int status, TZ_ERRLOG* log) {
  TZS_print_tzeerr(log, 0, "Unable to verify the existence of the %s table, error = %d.\n", name, status);
  adm_print_xerr(conn, log);
}

extern "C" {

int check_configuration(_DB_InstanceRecord* conn, ADM_ListenerConfig* config, _DB_ServerConfigRecord* server,
                        int quiet_flag, TZ_ERRLOG* log) {
  assert(config != NULL);
  auto say = [&](const char* fmt, auto... args) {
    if (!quiet_flag) TZS_print_tzeerr(log, 0, fmt, args...);
  };
  std::snprintf(config->text_parameter, sizeof config->text_parameter, "UNUSED");
  // Emptied before the first return, so a caller that gets an early failure finds no stale folder
  // here.
  config->temp_dir[0] = 0;
  if (get_home_path(config->home_path, sizeof config->home_path) != 0) {
    say("ERROR, Environment Variable: %s not defined.\n", "TZEHOME");
    return TZE_FAILURE;
  }
  const std::string defaults_path = std::string(config->home_path) + "/" + "etc" + "/" + "nodhub.defs";
  std::vector<TZS_DefaultsEntry> entries;
  std::string error;
  int status = TZS_defaults_file_read(defaults_path.c_str(), &entries, &error);
  // A missing file counts as read, with no entries. Any other read failure is held back and
  // matters only when the configuration table does not exist, because the table then supplies the
  // values instead.
  const bool file_read = status == 0 || status == TZE_CONFIG_FILE_NOEXIST;
  const std::string registrations = TZS_defaults_value(entries, "REGISTRATIONS");
  // An entry of 5000 gives 5000; an absent or empty one gives 100000.
  config->REGISTRATIONS = registrations.empty() ? ADM_DEFAULT_REGISTRATIONS : std::atoi(registrations.c_str());

  // Zero means the table exists; any other answer takes the branch of defaults and file.
  if (DB_instance_svr_config_table_exists(conn) != 0) {
    if (!file_read) {
      say("ERROR, Cannot Read Defaults from nodhub.def File (%d)\n", status);
      return status;
    }
    read_configuration(server, entries);
  } else {
    status = DB_server_config_read(conn, 0, server);
    if (status != 0) {
      say("ERROR, Cannot Read SERVER_CONFIG table (%d)\n", status);
      return status;
    }
  }
  // Set after both branches, so a LOGS value from the table or the file is replaced alike.
  TZS_wstrncpy(server->LOGS, u"UNUSED", DB_SVR_CONFIG_TEXT_UNITS - 1);

  // Copied before the folders are settled: parameters keeps TEMP as configured, while server
  // receives the folder really chosen at the end.
  config->parameters = *server;
  config->default_precision = 64;
  std::snprintf(config->temp_dir, sizeof config->temp_dir, "%s", adm_narrow(server->TEMP).c_str());
  if (!validate_path(config->temp_dir)) {
    const char* fallback = std::getenv("TZETMP");
    // TZETMP replaces "/tmp" rather than preceding it: with TEMP unusable and TZETMP unset or
    // empty, "/tmp" is tried, but a TZETMP that is set and unusable fails the check.
    std::snprintf(config->temp_dir, sizeof config->temp_dir, "%s",
                  fallback != nullptr && fallback[0] != 0 ? fallback : "/tmp");
    if (!validate_path(config->temp_dir)) {
      say("ERROR, %s: Cannot access %s\n", "TZETMP", config->temp_dir);
      return TZE_FAILURE;
    }
  }
  if (!validate_read_only_path(config->home_path)) {
    say("ERROR, %s: Cannot access %s\n", "TZEHOME", config->home_path);
    return TZE_FAILURE;
  }
  // Changes the working folder of the whole process, so relative paths used afterwards start from
  // the home path.
  if (chdir(config->home_path) != 0) {
    // Saved at once because printing may overwrite errno, then put back for perror.
    int err = errno;
    say("ERROR, %d: Cannot set working directory to %s\n", err, config->home_path);
    if (!quiet_flag) {
      errno = err;
      std::perror("chdir");
    }
    return TZE_FAILURE;
  }
  // Reached only when every check has passed. The change is made to the record in memory; this
  // function writes nothing to the table.
  widen_into(server->TEMP, DB_SVR_CONFIG_TEXT_UNITS, config->temp_dir);
  widen_into(server->home_path, DB_SVR_CONFIG_HOME_UNITS, config->home_path);
  return 0;
}
}
