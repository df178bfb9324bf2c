// tzesetup_commands.cpp: the subcommands of tzesetup, each over the administration entry points.
// Each opens its own administration connection and reports through the error log; none prints the password.
#include "tzesetup_commands.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/instance_setup.h"
#include "admin/upgrade_release.h"
#include "admin/state_tree_repair.h"
#include "core/sql_string.h"
#include "instance/instance.h"
#include "nodhub_config.h"
#include "schema/dbtune.h"
#include "schema/dbtune_admin.h"
#include "schema/release_table.h"
#include "tze/tze_errors.h"

namespace {

// Each run_ function turns the parsed options into one administration call, or a short series of
// them, and returns 0 or a failure status. with_args reads the password and keeps the argument
// texts alive while the work runs; with_connection builds on it for work that needs an open
// connection. The command table at the end ties the names a user types to these functions.
// Progress lines go to standard output and are dropped when quiet is set, while the release
// command prints its answer regardless.
std::u16string widen(const std::string& s) { return db_widen(s); }

// Runs work with the eight administration arguments of the options; a password it cannot read is said here.
template <typename Work>
int with_args(const TzesetupOptions& opt, Work work) {
  // c owns the wide texts that c.args points into, so the pointers handed to work are good only
  // until work returns. Its destructor runs on both ways out.
  TzesetupConnection c;
  std::string error;
  if (tzesetup_connection(opt, &c, &error) != 0) {
    std::fprintf(stderr, "tzesetup: %s\n", error.c_str());
    // Whatever kept the password from being read, the caller gets this one code, and work is not
    // called.
    return TZE_INVALID_USER;
  }
  return work(c.args);
}

int run_setup(const TzesetupOptions& opt, TZ_ERRLOG* log) {
  // The setup call takes no quiet argument from here, so the choice is stored in the global quiet
  // before the call.
  quiet = opt.quiet ? 1 : 0;
  return with_args(opt, [&](const ADM_ConnectionArgs& a) {
    return DB_pelmar_setup(a.service, a.owner_prefix, a.dbms_kind, a.database, a.schema_owner, a.user, a.password,
                           a.home, opt.mode, log);
  });
}

// Opens the administration connection, runs work on it, closes it.
template <typename Work>
int with_connection(const TzesetupOptions& opt, TZ_ERRLOG* log, Work work) {
  return with_args(opt, [&](const ADM_ConnectionArgs& a) {
    _DB_InstanceRecord* conn = nullptr;
    int status = adm_connect(a, &conn, log, true);
    if (status == 0) status = work(conn);
    // The close follows a failed connect or failed work as well as a success, so work must not
    // close conn itself. The status returned is that of the connect or of work; the close does not
    // change it.
    DB_instance_close(conn);
    return status;
  });
}

// The DBTUNE file's path as import and export take it; a name they refuse is said as refused, never as the file
// a progress line names.
int dbtune_file(_DB_InstanceRecord* conn, const std::u16string& file, const char* failure, TZ_ERRLOG* log,
                std::string* path) {
  // Both callers run this before their progress line and return at once on a failure, because the
  // message has already been logged here.
  int status = db_dbtune_file_path(conn, file.c_str(), path);
  if (status != 0) print_conn_error(conn, status, failure, log);
  return status;
}

int run_dbtune_export(const TzesetupOptions& opt, TZ_ERRLOG* log) {
  const std::u16string file = widen(opt.file.empty() ? "dbtune.tze" : opt.file);
  return with_connection(opt, log, [&](_DB_InstanceRecord* conn) {
    std::string path;
    // path serves only the progress line; the export itself is given the name as the user wrote
    // it, or dbtune.tze when --file was left out.
    int status = dbtune_file(conn, file, "DBTUNE export not completed.", log, &path);
    if (status != 0) return status;
    if (!opt.quiet) std::printf("Writing the DBTUNE keywords to %s...\n", path.c_str());
    status = DB_instance_export_dbtune(conn, file.c_str());
    if (status != 0) print_conn_error(conn, status, "DBTUNE export not completed.", log);
    else if (!opt.quiet) std::printf("DBTUNE keywords written.\n");
    return status;
  });
}

int run_dbtune_import(const TzesetupOptions& opt, TZ_ERRLOG* log) {
  // Import has no default name, unlike export, since it replaces what is stored. The check comes
  // before the password is read or a connection is opened.
  if (opt.file.empty()) {
    std::fprintf(stderr, "tzesetup: dbtune-import needs --file NAME (a file of $TZEHOME/etc)\n");
    return TZE_INVALID_PARAM_VALUE;
  }
  const std::u16string file = widen(opt.file);
  return with_connection(opt, log, [&](_DB_InstanceRecord* conn) {
    const char* failure = "DBTUNE import not completed; the keywords are unchanged.";
    std::string path;
    int status = dbtune_file(conn, file, failure, log, &path);
    if (status != 0) return status;
    if (!opt.quiet) std::printf("Replacing the DBTUNE keywords with those of %s...\n", path.c_str());
    // Zeroed first, so that keyword[0] is nonzero only if the import filled in the row it stopped
    // at. A failure that belongs to no row then prints just the connection error.
    _DB_DbtuneFailedRow failed{};
    status = DB_instance_import_dbtune(conn, file.c_str(), &failed);
    if (status != 0) {
      print_conn_error(conn, status, failure, log);
      if (failed.keyword[0] != 0)
        TZS_print_tzeerr(log, 0, "\tParameter %U of keyword %U failed to load.\n", failed.parameter_name,
                         failed.keyword);
    } else if (!opt.quiet) {
      std::printf("DBTUNE keywords imported.\n");
    }
    return status;
  });
}

// An installed instance brought to this release; a database without one is left alone (setup installs).
int run_upgrade(const TzesetupOptions& opt, TZ_ERRLOG* log) {
  return with_connection(opt, log, [&](_DB_InstanceRecord* conn) {
    _TZ_ReleaseInfo stored{};
    int status = DB_instance_get_release(conn, &stored);
    if (status != 0) {
      // A command returns 0 or a negative code, so a positive status is replaced here; a negative
      // one passes unchanged. Either way the run ends before anything is upgraded.
      if (status > 0) status = TZE_INSTANCE_NOT_AVAILABLE;
      print_conn_error(conn, status, "No installed instance to upgrade; run setup.", log);
      return status;
    }
    auto* storage = static_cast<_DB_SystemStorageConfigRecord*>(std::calloc(1, sizeof(_DB_SystemStorageConfigRecord)));
    // The lambda declares no return type, so all its returns must have the same type; the cast
    // makes this one an int like status.
    if (storage == nullptr) return int(TZE_OUT_OF_SVMEM);
    // A failed read does not stop the upgrade. The record is cleared again in case the read filled
    // part of it, and the upgrade gets zeros instead of a mixture.
    if (DB_read_system_tab_storage_config(conn, u"DATA_DICTIONARY", storage) != 0) std::memset(storage, 0, sizeof *storage);
    quiet = opt.quiet ? 1 : 0;
    status = ADM_upgrade_release(conn, opt.dbms.c_str(), u"tze", &stored, quiet, 0, storage, log);
    // Freed before the status is looked at, so success and failure share the one release.
    std::free(storage);
    if (status != 0) {
      TZS_print_tzeerr(log, 0, "TZE release upgrade not completed(%d).\n", status);
    } else if (!opt.quiet) {
      std::printf("Pelmar instance upgraded from release %d.\n", stored.release);
    }
    return status;
  });
}

// The routine through which listeners prove a returning client's password before they hand it a warm session;
// only a superuser can make it (a login that is none is told what to run instead).
int run_login_proof(const TzesetupOptions& opt, TZ_ERRLOG* log) {
  return with_connection(opt, log, [&](_DB_InstanceRecord* conn) {
    // Nothing is printed here on a failure: adm_login_proof is given the log, and its status is
    // passed on as the result.
    const int status = adm_login_proof(conn, log);
    if (status == 0 && !opt.quiet)
      std::printf("The routine tze.login_proof is made: listeners started from now on keep warm sessions.\n");
    return status;
  });
}

// The entry point takes the arguments themselves, so with_args is enough and no connection is
// opened here. One call fills both releases, and if it fails neither line is printed.
int run_release(const TzesetupOptions& opt, TZ_ERRLOG* log) {
  return with_args(opt, [&](const ADM_ConnectionArgs& a) {
    _TZ_ReleaseInfo software{}, instance{};
    int status = DB_server_get_release(a.service, a.owner_prefix, a.dbms_kind, a.database, a.schema_owner, a.user,
                                       a.password, a.home, log, &software, &instance);
    if (status != 0) return status;
    std::printf("Software release: %d.%d (%d)\n", software.major, software.minor, software.release);
    // With major 9, minor 2, patch 0, release 92011 and tzesvr_rel_low 92005 this prints "Instance
    // release: 9.2.0 (92011), lowest server release 92005".
    std::printf("Instance release: %d.%d.%d (%d), lowest server release %d\n", instance.major, instance.minor,
                instance.patch, instance.release, instance.tzesvr_rel_low);
    return 0;
  });
}

// The state tree's own tables first (a repair moves versions off missing states), then the versioned tables.
int state_tree(const ADM_ConnectionArgs& a, const TzesetupOptions& opt, TZ_ERRLOG* log, bool repair) {
  // The wide texts are named locals because t and v point into them until the last call below. An
  // option left empty is passed as null, not as an empty text.
  const std::u16string tables = widen(opt.tables), version = widen(opt.version);
  const char16_t* t = opt.tables.empty() ? nullptr : tables.c_str();
  const char16_t* v = opt.version.empty() ? nullptr : version.c_str();
  if (!opt.quiet) std::printf(repair ? "Repairing the state tree's tables...\n" : "Examining the state tree's tables...\n");
  // Standard output is held back when it goes to a pipe or file; without the flush this line could
  // appear after messages the call writes by another route.
  std::fflush(stdout);
  // This step takes neither t nor v, so --tables and --version narrow only the second step. A
  // failure here ends the run before the versioned tables are touched.
  int status = repair ? DB_server_state_tree_repair_metadata(a.service, a.owner_prefix, a.dbms_kind, a.database,
                                                             a.schema_owner, a.user, a.password, a.home, log)
                      : DB_server_state_tree_diagnose_metadata(a.service, a.owner_prefix, a.dbms_kind, a.database,
                                                               a.schema_owner, a.user, a.password, a.home, log);
  if (status != 0) return status;
  if (!opt.quiet) std::printf(repair ? "Repairing the versioned tables...\n" : "Examining the versioned tables...\n");
  std::fflush(stdout);
  status = repair ? DB_server_state_tree_repair_tables(a.service, a.owner_prefix, a.dbms_kind, a.database,
                                                       a.schema_owner, a.user, a.password, a.home, t, v, log)
                  : DB_server_state_tree_diagnose_tables(a.service, a.owner_prefix, a.dbms_kind, a.database,
                                                         a.schema_owner, a.user, a.password, a.home, t, v, log);
  if (status == 0 && !opt.quiet) std::printf(repair ? "State tree repaired.\n" : "State tree examined.\n");
  return status;
}

// One argument set serves both steps, so the password is read once and kept until the second step
// has ended.
int run_state_tree(const TzesetupOptions& opt, TZ_ERRLOG* log, bool repair) {
  return with_args(opt, [&](const ADM_ConnectionArgs& a) { return state_tree(a, opt, log, repair); });
}

// The command table holds plain function pointers with two parameters, so each value of the extra
// flag needs a small function of its own.
int run_diagnose(const TzesetupOptions& opt, TZ_ERRLOG* log) { return run_state_tree(opt, log, false); }
int run_repair(const TzesetupOptions& opt, TZ_ERRLOG* log) { return run_state_tree(opt, log, true); }

int run_constraints(const TzesetupOptions& opt, TZ_ERRLOG* log, bool enable) {
  int status = with_args(opt, [&](const ADM_ConnectionArgs& a) {
    if (!opt.quiet)
      std::printf(enable ? "Enforcing the version tables' constraints...\n"
                         : "Dropping the version tables' constraints...\n");
    std::fflush(stdout);
    // The system_tables_only choice is passed on in both directions, although the command table
    // offers the option only for constraints-enable.
    return DB_version_constraints_enforce(a.service, a.owner_prefix, a.dbms_kind, a.database, a.schema_owner, a.user,
                                          a.password, a.home, log, enable ? 1 : 0, opt.system_tables_only ? 1 : 0);
  });
  if (status == 0 && !opt.quiet) std::printf(enable ? "Constraints enforced.\n" : "Constraints dropped.\n");
  return status;
}

int run_constraints_enable(const TzesetupOptions& opt, TZ_ERRLOG* log) { return run_constraints(opt, log, true); }
int run_constraints_disable(const TzesetupOptions& opt, TZ_ERRLOG* log) { return run_constraints(opt, log, false); }

}  // namespace

// with_args holds its connection as a local, so this runs after work has returned. It also runs
// when no password could be read; the text is then still empty and the loop does nothing.
TzesetupConnection::~TzesetupConnection() {
  for (char16_t& u : password) u = 0;
}

int tzesetup_connection(const TzesetupOptions& opt, TzesetupConnection* out, std::string* error) {
  NodhubConfig cfg;
  cfg.admin_password_file = opt.password_file;
  std::string password;
  // Only a negative result is a failure, with *error left as the callee set it. Zero goes on like
  // a positive result, with whatever password then holds.
  int found = nodhub_admin_password(cfg, &password, error);
  if (found < 0) return -1;
  out->password = widen(password);
  // The narrow copy is cleared as soon as the wide one exists; explicit_bzero is used because a
  // compiler may drop a plain memset of memory that is not read again.
  explicit_bzero(password.data(), password.size());
  const char* db_env = std::getenv("TZE_DATABASE");
  // The first non-empty source wins. With no --database and TZE_DATABASE=gis the name is gis; with
  // TZE_DATABASE set but empty it is tze.
  out->database = widen(!opt.database.empty() ? opt.database : db_env != nullptr && db_env[0] != 0 ? db_env : "tze");
  // A service or home the user left out goes on as an empty text, not as null; no default for
  // either is filled in here.
  out->service = widen(opt.service);
  out->user = widen(opt.user);
  out->home = widen(opt.home);
  // Set last, because changing any of the strings afterwards could leave these pointers dangling.
  // Copying the struct would leave the copy's args pointing at the first one's texts. The dbms
  // pointer leads straight into opt, so opt must outlive *out. The fifth entry stays u"tze"
  // whatever --user says.
  out->args = {out->service.c_str(), nullptr,           opt.dbms.c_str(),         out->database.c_str(),
               u"tze",               out->user.c_str(), out->password.c_str(),   out->home.c_str()};
  return 0;
}

const std::vector<TzesetupCommand>& tzesetup_commands() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<TzesetupCommand> commands = {
      {"setup", "[--mode 1|2]",
       "install a new instance in the database, or report an installed one (mode 2 changes nothing)", run_setup},
      {"upgrade", "", "bring an installed instance of an older release to this one (every row kept)", run_upgrade},
      {"release", "", "print this software's release and the instance's", run_release},
      {"login-proof", "",
       "make the routine through which listeners prove a returning client's password, so that they keep warm "
       "sessions (a superuser only)",
       run_login_proof},
      {"dbtune-export", "[--file NAME]", "write the DBTUNE keywords to a file of $TZEHOME/etc (default dbtune.tze)",
       run_dbtune_export},
      {"dbtune-import", "--file NAME", "replace the DBTUNE keywords with those of a file of $TZEHOME/etc",
       run_dbtune_import},
      {"diagnose", "[--tables LIST] [--version NAME|*]",
       "report versions, states, lineages and versioned tables' rows that disagree with the state tree", run_diagnose},
      {"repair", "[--tables LIST] [--version NAME|*]",
       "mend what diagnose reports (rows of missing states removed, duplicates hidden, versions moved)", run_repair},
      {"constraints-enable", "[--system-tables-only]",
       "enforce the version tables' foreign keys (orphan lineage entries and modified marks are deleted)",
       run_constraints_enable},
      {"constraints-disable", "", "drop the version tables' foreign keys (before a bulk repair)",
       run_constraints_disable},
  };
  return commands;
}
