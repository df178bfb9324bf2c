// instance_setup.cpp: the configuration check, the set-up entry (install or hand to the upgrade) and the
// installation sequence. Each step tests before it acts, so a re-run finishes a half-made instance; the rights
// and the administration lock are checked before anything is made.
#include "admin/instance_setup.h"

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
#include "admin/upgrade_release.h"
#include "admin_steps.h"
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

// Memory from std::calloc has to go back through std::free; the default deleter of unique_ptr
// would call delete on it, which is undefined.
template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Zeroed = std::unique_ptr<T, FreeDeleter<T>>;
// Gives one record with every byte zero, or an empty pointer when calloc has no memory, so callers
// test for nullptr first. No constructor runs: use it only for plain C records for which all-zero
// bytes are a valid start.
template <typename T>
Zeroed<T> zeroed() {
  return Zeroed<T>(static_cast<T*>(std::calloc(1, sizeof(T))));
}

// The login may make the instance's schema (CREATE on the database, and membership of the role tze when that
// role exists and will own it) or change it (membership of the owner of an existing schema tze).
int rights_check(_DB_InstanceRecord* conn, bool* allowed) {
  db::Statement st(conn);
  // The one-row subselect with two left joins yields a row even when neither schema nor role
  // exists. With a schema tze, only membership of its owner counts. Without one, CREATE on the
  // database is needed, plus membership of the role tze if that role exists: a login with CREATE
  // but outside an existing role tze gets 0. The cast to int is what lets int32(1) read the
  // answer.
  st.prepare(
      u"SELECT CASE WHEN n.oid IS NOT NULL THEN pg_catalog.pg_has_role(n.nspowner, 'MEMBER') "
      u"ELSE pg_catalog.has_database_privilege(pg_catalog.current_database(), 'CREATE') AND "
      u"(r.oid IS NULL OR pg_catalog.pg_has_role(r.oid, 'MEMBER')) END::int "
      u"FROM (SELECT 1) AS one LEFT JOIN pg_catalog.pg_namespace n ON n.nspname = 'tze' "
      u"LEFT JOIN pg_catalog.pg_roles r ON r.rolname = 'tze'");
  int status = st.fetch_one();
  // Written only when the query succeeded, so the caller's initial false stands after a failure.
  if (status == 0) *allowed = st.int32(1) != 0;
  return status;
}

// What one installation run made, to drop again when a later step fails.
struct Made {
  // Both flags become true only after this run created the table. They decide two things in
  // install_steps: whether the table is filled, and whether adm_drop_made is told to remove it
  // when a later step fails.
  bool dbtune = false;
  bool server_config = false;
};



// Runs under the instance lock that adm_install_instance takes, and stops at the first step that
// fails. The existence tests answer 0 for a table that is there and TZE_TABLE_NOEXIST for one to
// make; any other code means the test itself failed and ends the run.
int install_steps(_DB_InstanceRecord* conn, const char* service, const _DB_SystemStorageConfigRecord* storage,
                  _DB_ServerConfigRecord* server, TZ_ERRLOG* log, Made* made) {
  bool allowed = false;
  int status = rights_check(conn, &allowed);
  if (status != 0) {
    print_conn_error(conn, status, "Unable to read the login's rights", log);
    return status;
  }
  // Refused here, ahead of the first create call, so a login without rights leaves the database as
  // it was.
  if (!allowed) {
    char16_t user[DB_USER_LEN] = {0};
    DB_instance_get_current_user(conn, user);
    TZS_print_tzeerr(log, 0, "The user %U may not create or change the schema \"tze\" in this database.\n", user);
    print_error(TZE_NO_PERMISSIONS, "Pelmar system tables cannot be created.", log);
    return TZE_NO_PERMISSIONS;
  }

  status = DB_instance_system_tables_create(conn, storage);
  // These two codes only add a hint to the log; like any other failure they are returned just
  // below.
  if (status == TZE_INVALID_DATABASE || status == TZE_DSN_NOT_FOUND) {
    TZS_print_tzeerr(log, 0, "Warning: Invalid database to create Pelmar system tables: %d\n", status);
    TZS_print_tzeerr(log, 0, " If installing instance database, check if a pre-90 tze database\n");
    TZS_print_tzeerr(log, 0, " exists on the same server.\n");
  }
  if (status != 0) return status;

  status = DB_instance_logfile_pool_tables_exist(conn, server->LOGFILEPOOLSIZE);
  if (status == TZE_TABLE_NOEXIST) {
    status = adm_create_step(conn, "LOGFILE_POOL tables", "ERROR in creating LOGFILE_POOL tables.\nError: %d\n", log,
                         [&] { return DB_instance_logfile_pool_tables_create(conn, storage, server->LOGFILEPOOLSIZE); });
    if (status != 0) return status;
  } else if (status != 0) {
    adm_verify_failed(conn, "LOGFILE_POOL", status, log);
    return status;
  }

  status = DB_instance_shared_memory_create(conn, storage);
  // Tables left by an earlier run are a success for this step, which lets a re-run carry on past
  // it.
  if (status == TZE_TABLE_EXISTS) status = 0;
  if (status != 0) return status;
  // The routines' plain-SQL members name the shared-state tables, so those exist before the routines.
  status = SM_master_init(conn);
  if (status != 0) {
    print_conn_error(conn, status, "Unable to create the shared-state tables", log);
    return status;
  }

  status = DB_instance_dbtune_table_exists(conn);
  if (status == TZE_TABLE_NOEXIST) {
    status = adm_create_step(conn, "DBTUNE table", "ERROR in creating dbtune table.\nError: %d\n", log,
                         [&] { return DB_instance_dbtune_table_create(conn, storage); });
    if (status != 0) return status;
    // Set after the create step succeeded, never before it, because the load further down fills
    // only a table that is new in this run.
    made->dbtune = true;
  } else if (status != 0) {
    adm_verify_failed(conn, "DBTUNE", status, log);
    return status;
  }

  status = DB_instance_svr_config_table_exists(conn);
  if (status == TZE_TABLE_NOEXIST) {
    TZS_print_tzeerr(log, 0, "SERVER_CONFIG tables being created...\n");
    status = DB_instance_svr_config_tables_create(conn, storage);
    if (status != 0) {
      TZS_print_tzeerr(log, 0, "ERROR in creating SERVER_CONFIG table.\nError: %d\n", status);
      adm_print_xerr(conn, log);
      // A DBTUNE table made in this run is still empty at this point. Left in place, it would pass
      // the next run's existence test and its load would be skipped. The last argument is false
      // because SERVER_CONFIG was not made.
      adm_drop_made(conn, made->dbtune, false);
      return TZE_FAILURE;
    }
    TZS_print_tzeerr(log, 0, "SERVER_CONFIG tables created...\n");
    made->server_config = true;
  } else if (status != 0) {
    adm_verify_failed(conn, "SERVER_CONFIG", status, log);
    adm_drop_made(conn, made->dbtune, false);
    return status;
  }

  status = DB_instance_stored_procedures_exists(conn);
  // Missing routines (1) and outdated ones take the same path, since the create call serves both;
  // other nonzero codes are returned as they are.
  if (status == 1 || status == TZE_SYSTEM_TABLES_NOT_CURRENT) {
    TZS_print_tzeerr(log, 0, "DBMS stored procedures being created or updated...\n");
    status = DB_instance_stored_procedures_create(conn);
    if (status != 0) {
      TZS_print_tzeerr(log, 0, "ERROR in creating system stored procedures.\nError: %d\n", status);
      adm_print_xerr(conn, log);
      adm_drop_made(conn, made->dbtune, made->server_config);
      return TZE_FAILURE;
    }
    TZS_print_tzeerr(log, 0, "DBMS stored procedures created or updated...\n");
  } else if (status != 0) {
    return status;
  }

  // A table that was already there is not loaded again, so settings changed in it since survive a
  // re-run.
  if (made->dbtune) {
    _DB_DbtuneFailedRow failed{};
    // Without a home path there is no DBTUNE file: the default keywords alone.
    status = adm_home_path()[0] != 0 && std::getenv("TZEHOME") != nullptr
                 ? DB_instance_load_dbtune_table(conn, u"dbtune.tze", &failed)
                 : DB_dbtune_insert(conn, nullptr, 0, 0, &failed);
    if (status != 0) {
      TZS_print_tzeerr(log, 0, "ERROR in loading dbtune table.\nError: %d\n", status);
      adm_print_xerr(conn, log);
      // The record starts zeroed, so an empty keyword means that the loader named no failing row
      // and there is nothing more to print.
      if (failed.keyword[0] != 0) {
        TZS_print_tzeerr(log, 0, "\n\tParameter %U of keyword %U failed to load.\n", failed.parameter_name,
                         failed.keyword);
        TZS_print_tzeerr(log, 0, "\tConfig Keyword: %U\n", failed.keyword);
        TZS_print_tzeerr(log, 0, "\tParameter_name: %U\n", failed.parameter_name);
        TZS_print_tzeerr(log, 0, "\tConfig_string : %U\n\n", failed.config_string);
      }
      adm_drop_made(conn, made->dbtune, made->server_config);
      return TZE_FAILURE;
    }
  }

  // As with DBTUNE, only a table made in this run is filled, here from the values held in the
  // caller's server record.
  if (made->server_config) {
    _DB_ServerConfigError err{};
    status = DB_instance_load_svr_config_table(conn, server, &err);
    if (status != 0) {
      TZS_print_tzeerr(log, 0, "ERROR in loading server_config table.\nError: %d\n", status);
      adm_print_xerr(conn, log);
      if (err.name[0] != 0) {
        TZS_print_tzeerr(log, 0, "\n\tProperty name %U failed to load,\n", err.name);
        // A property carries either text or a number; empty text selects the number for the
        // message.
        if (err.char_value[0] != 0) TZS_print_tzeerr(log, 0, "\twith Property value: %U\n", err.char_value);
        else
          TZS_print_tzeerr(log, 0, "\twith Property value: %d\n", err.num_value);
      }
      // DBTUNE is passed as false because its load, if one was due, has already succeeded. Only
      // the unfilled SERVER_CONFIG table goes, and the next run makes and loads that one alone.
      adm_drop_made(conn, false, made->server_config);
      return TZE_FAILURE;
    }
  }

  // The shared state is set up once (tables, sequences, a fresh semaphore) and let go at once; a listener of the
  // service running on this host keeps its own, whose sessions would lose their mutex if it were replaced.
  status = adm_shared_state_step(conn, service, storage, "Instance shared memory active, shutdown and try again.\n", log,
                                 [] { return 0; });
  if (status != 0) return status;
  // Comes after all the create steps, so that what they made is there to be handed over.
  status = adm_give_to_admin(conn, log);
  // The proof step's outcome does not enter status: an installation by a login that cannot make
  // the routine still counts as successful.
  if (status == 0) adm_login_proof(conn, log);
  return status;
}

// 1 when the LAYERS and STATE_LINEAGES tables are both there, else 0.
int schema_test(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  // The existence tests answer 0 for "present", hence the comparisons. A test that fails counts as
  // absent here, so its error code is not passed on.
  return DB_instance_layers_table_exists(conn) == 0 && DB_instance_lineages_table_exists(conn, storage) == 0 ? 1 : 0;
}

void read_storage_config(_DB_InstanceRecord* conn, _DB_SystemStorageConfigRecord* storage, TZ_ERRLOG* log) {
  // A failed read is only a warning; the caller goes on with its record, which DB_pelmar_setup
  // allocated zeroed.
  int status = DB_read_system_tab_storage_config(conn, u"DATA_DICTIONARY", storage);
  if (status != 0)
    TZS_print_tzeerr(log, 0, "Warning: Unable to read system storage parameters,from dbtune (%d)\n", status);
}

}  // namespace

extern "C" {

// Reads the configuration into records of its own and passes them to adm_install_instance, which
// takes the lock. TZEHOME must be set and not empty in the environment, since the service name is
// worked out from it.
int ADM_install_release(_DB_InstanceRecord* conn, const char16_t* service, const char16_t*, int quiet_flag,
                        _DB_SystemStorageConfigRecord* storage, TZ_ERRLOG* log) {
  const char* home = std::getenv("TZEHOME");
  if (home == nullptr || home[0] == 0) return TZE_NO_TZEHOME;
  char service_name[256];
  adm_service_name(service, home, service_name, sizeof service_name);
  auto config = zeroed<ADM_ListenerConfig>();
  auto server = zeroed<_DB_ServerConfigRecord>();
  if (config == nullptr || server == nullptr) return TZE_OUT_OF_SVMEM;
  // A failed check ends the installation before the lock is taken and before anything is made.
  int status = check_configuration(conn, config.get(), server.get(), quiet_flag, log);
  if (status != 0) return status;
  return adm_install_instance(conn, service_name, quiet_flag, storage, config.get(), server.get(), log);
}

// Modes 1 and 3 may install or upgrade; any other mode only reports whether an instance is there.
// The stored release decides the path: no VERSION table leads to ADM_install_release, a readable
// release row to adm_upgrade_release_for, and any other answer is an error.
int DB_pelmar_setup(const char16_t* service, const char16_t* owner_prefix, const char* dbms_kind,
                    const char16_t* database, const char16_t* schema_owner, const char16_t* user,
                    const char16_t* password, const char16_t* home, int mode, TZ_ERRLOG* log) {
  // These records are declared ahead of closer because locals are destroyed in reverse order: on
  // every return the connection closes while server is still allocated.
  auto storage = zeroed<_DB_SystemStorageConfigRecord>();
  auto config = zeroed<ADM_ListenerConfig>();
  auto server = zeroed<_DB_ServerConfigRecord>();
  if (storage == nullptr || config == nullptr || server == nullptr) return TZE_OUT_OF_SVMEM;
  const ADM_ConnectionArgs args{service, owner_prefix, dbms_kind, database, schema_owner, user, password, home};
  _DB_InstanceRecord* conn = nullptr;
  int status = adm_connect(args, &conn, log, true);
  // The connection goes before the server configuration it holds.
  std::unique_ptr<_DB_InstanceRecord, void (*)(_DB_InstanceRecord*)> closer(conn, DB_instance_close);
  // Tested only once closer holds the pointer, so a connection left behind by a failed attempt is
  // closed too.
  if (status != 0) return status;
  // Refused before anything is made: the first non-ASCII text of the install would fail far from the cause.
  if (mode == 1 || mode == 3) {
    status = adm_check_database_encoding(conn, log);
    if (status != 0) return status;
  }

  check_configuration(conn, config.get(), server.get(), 1, log);
  status = DB_instance_init(&conn, server.get());
  // DB_instance_init takes the address of conn and may put another pointer there. The old one is
  // released without closing it, because reset alone would call DB_instance_close on it. This
  // comes before the status test so that the error return also closes the current connection.
  if (conn != closer.get()) {
    closer.release();
    closer.reset(conn);
  }
  if (status != 0) {
    print_conn_error(conn, status, "Unable to initialize connection", log);
    return status;
  }

  _TZ_ReleaseInfo stored{};
  status = DB_instance_get_release(conn, &stored);
  const bool installs = mode == 1 || mode == 3;
  if (status == TZE_INSTANCE_NOT_AVAILABLE) {
    if (!installs) {
      TZS_print_tzeerr(log, 0, "No VERSION table found for DBMS user \"tze\".\n");
      return TZE_INSTANCE_NOT_AVAILABLE;
    }
    read_storage_config(conn, storage.get(), log);
    status = ADM_install_release(conn, service, schema_owner, quiet, storage.get(), log);
    if (status != 0) {
      TZS_print_tzeerr(log, 0, "TZE schema object install not completed.\n");
      return status;
    }
    closer.reset();
    std::printf("\nSuccessfully installed Pelmar.\n\n");
    std::fflush(stdout);
    return 0;
  }
  if (status != 0) {
    // A VERSION table without its row is an instance no run finished; it is not installed over.
    if (status > 0) status = TZE_INSTANCE_NOT_AVAILABLE;
    print_conn_error(conn, status, "Error in getting TZE server Release", log);
    return status;
  }
  // For the modes that do not install, a readable release row is the whole answer, and nothing has
  // been changed.
  if (!installs) return 0;

  read_storage_config(conn, storage.get(), log);
  // With both tables present, a stored 92011 prints the message and clears Upgrade_release; 92005
  // prints the message but leaves Upgrade_release alone; 90000 does neither. All three go on to
  // the upgrade below.
  if (stored.release >= 92005 && stored.release <= 99999 && schema_test(conn, storage.get())) {
    TZS_print_tzeerr(log, 0, "Pelmar is already at an acceptable release:\n\t%d.%d.%d %s\n", stored.major,
                     stored.minor, stored.patch, adm_narrow(stored.description).c_str());
    if (stored.release >= 92011) Upgrade_release = 0;
  }
  // The upgrade runs whatever the release: every step tests first, so on a whole instance it changes nothing,
  // and on one that lost a table, a routine or a right it makes them again.
  char service_name[256];
  adm_service_name(service, std::getenv("TZEHOME"), service_name, sizeof service_name);
  status = adm_upgrade_release_for(service_name, conn, dbms_kind, schema_owner, &stored, quiet, 0, storage.get(), log);
  if (status != 0) {
    TZS_print_tzeerr(log, 0, "TZE release upgrade not completed(%d).\n", status);
    return status;
  }
  closer.reset();
  std::fflush(stdout);
  return 0;
}
}

// Holds the instance lock around the whole sequence of install_steps. The unnamed quiet flag and
// listener configuration are accepted but not read.
int adm_install_instance(_DB_InstanceRecord* conn, const char* service, int, const _DB_SystemStorageConfigRecord* storage,
                         ADM_ListenerConfig*, _DB_ServerConfigRecord* server, TZ_ERRLOG* log) {
  if (conn == nullptr || service == nullptr || server == nullptr) return TZE_INVALID_POINTER;
  int status = adm_instance_lock(conn);
  if (status == TZE_DBMS_ERROR) {
    TZS_print_tzeerr(log, 0, "Underlying DBMS error while attempting to lock database.\n");
    return status;
  }
  if (status == TZE_LOCK_CONFLICT) {
    TZS_print_tzeerr(log, 0, "Lock conflict detected for underlying database, either tzesetup\n");
    TZS_print_tzeerr(log, 0, "or another hubctl is running, or someone is updating the VERSION table.\n");
    return status;
  }
  Made made;
  status = install_steps(conn, service, storage, server, log, &made);
  // Every return inside install_steps leads back here, so the lock is released after a failed step
  // as well, and the step's own code is what the caller gets.
  adm_instance_unlock(conn);
  return status;
}
