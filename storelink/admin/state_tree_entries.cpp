// state_tree_entries.cpp: the administration entries of the state-tree diagnoses and repairs and of the
// version tables' constraints: each opens its own administration connection, runs one function on it and
// prints a failure to the caller's log.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "admin/admin_connection.h"
#include "admin/state_tree_repair.h"
#include "features/logfile_interface.h"
#include "instance/instance.h"
#include "schema/dbtune.h"
#include "schema/version_constraints.h"
#include "tze/tze_errors.h"

namespace {

// Steps an entry takes between its connection and its work.
constexpr unsigned kLock = 1;      // the instance lock of a repair (another administration run answers -49)
// The steps are bits, so a repair asks for both with kLock | kLogFiles.
constexpr unsigned kLogFiles = 2;  // log-file handling

// The steps every entry shares: connection (its failures returned unprinted), the steps asked for, then the work.
template <typename Work>
int run_entry(const ADM_ConnectionArgs& args, TZ_ERRLOG* log, unsigned steps, const char* failure, Work work) {
  // Starts as null so that the closer below has a defined value to hold if the connection is never
  // made.
  _DB_InstanceRecord* conn = nullptr;
  int status = adm_connect(args, &conn, log, false);
  // Set up before the status is tested, so a connection handed back together with an error is
  // closed too; a null one is skipped, as unique_ptr does not call its deleter then. The close
  // runs at every return, after print_conn_error has used the connection.
  std::unique_ptr<_DB_InstanceRecord, void (*)(_DB_InstanceRecord*)> closer(conn, DB_instance_close);
  if (status != 0) return status;
  // The lock comes first, so a second repair stops here before it sets up log files or starts its
  // work.
  if ((steps & kLock) != 0 && (status = adm_instance_lock(conn)) != 0) {
    print_conn_error(conn, status, "Unable to lock the instance", log);
    return status;
  }
  if ((steps & kLogFiles) != 0 && (status = DB_log_init(conn)) != 0) {
    print_conn_error(conn, status, "Unable to initialize logfile handling", log);
    return status;
  }
  // The printed text only adds context; the caller gets the code of the work unchanged.
  if ((status = work(conn)) != 0) print_conn_error(conn, status, failure, log);
  return status;
}

}  // namespace

extern "C" {

// Takes both steps because the work changes tables. The lambda captures by reference, which holds
// because run_entry calls it before returning and does not keep it.
int DB_server_state_tree_repair_tables(const char16_t* service, const char16_t* owner_prefix, const char* dbms_kind,
                                       const char16_t* database, const char16_t* schema_owner, const char16_t* user,
                                       const char16_t* password, const char16_t* home, const char16_t* tables,
                                       const char16_t* version, TZ_ERRLOG* log) {
  // Filled by position, and most members are UTF-16 strings, so two swapped arguments would still
  // compile; the order must stay that of ADM_ConnectionArgs.
  const ADM_ConnectionArgs args{service, owner_prefix, dbms_kind, database, schema_owner, user, password, home};
  return run_entry(args, log, kLock | kLogFiles, "Error while cleaning/repairing state tree",
                   [&](_DB_InstanceRecord* conn) {
                     return DB_instance_state_tree_repair_tables(conn, tables, version);
                   });
}

// Takes no instance lock, so it does not wait for or turn away a repair. The findings go to
// standard output, while a failure goes to the caller's log.
int DB_server_state_tree_diagnose_tables(const char16_t* service, const char16_t* owner_prefix,
                                         const char* dbms_kind, const char16_t* database,
                                         const char16_t* schema_owner, const char16_t* user,
                                         const char16_t* password, const char16_t* home, const char16_t* tables,
                                         const char16_t* version, TZ_ERRLOG* log) {
  const ADM_ConnectionArgs args{service, owner_prefix, dbms_kind, database, schema_owner, user, password, home};
  return run_entry(args, log, kLogFiles, "Error while examining state tree", [&](_DB_InstanceRecord* conn) {
    return DB_instance_state_tree_diagnose_tables(conn, tables, version, stdout, 0);
  });
}

// Works like the table diagnosis, without the lock and with its report on standard output, but
// takes no table list or version.
int DB_server_state_tree_diagnose_metadata(const char16_t* service, const char16_t* owner_prefix,
                                           const char* dbms_kind, const char16_t* database,
                                           const char16_t* schema_owner, const char16_t* user,
                                           const char16_t* password, const char16_t* home, TZ_ERRLOG* log) {
  const ADM_ConnectionArgs args{service, owner_prefix, dbms_kind, database, schema_owner, user, password, home};
  return run_entry(args, log, kLogFiles, "Error while examining state tree", [&](_DB_InstanceRecord* conn) {
    return DB_instance_state_tree_diagnose_metadata(conn, stdout);
  });
}

// Needs the lock, unlike the metadata diagnosis, because it changes what that one only reads. It
// is given no output stream for a report.
int DB_server_state_tree_repair_metadata(const char16_t* service, const char16_t* owner_prefix,
                                         const char* dbms_kind, const char16_t* database,
                                         const char16_t* schema_owner, const char16_t* user,
                                         const char16_t* password, const char16_t* home, TZ_ERRLOG* log) {
  const ADM_ConnectionArgs args{service, owner_prefix, dbms_kind, database, schema_owner, user, password, home};
  return run_entry(args, log, kLock | kLogFiles, "Error while examining state tree",
                   [&](_DB_InstanceRecord* conn) { return DB_instance_state_tree_repair_metadata(conn); });
}

// One entry for both directions: an enable of 0 removes the constraints and any other value
// enforces them. Neither direction takes the instance lock.
int DB_version_constraints_enforce(const char16_t* service, const char16_t* owner_prefix, const char* dbms_kind,
                                   const char16_t* database, const char16_t* schema_owner, const char16_t* user,
                                   const char16_t* password, const char16_t* home, TZ_ERRLOG* log, int enable,
                                   int recovery) {
  const ADM_ConnectionArgs args{service, owner_prefix, dbms_kind, database, schema_owner, user, password, home};
  // Disabling needs neither the storage settings nor log files, so no step is asked for, and
  // recovery has no effect on this path.
  if (enable == 0)
    return run_entry(args, log, 0, "Error disabling versioning referential integrity.\n",
                     [](_DB_InstanceRecord* conn) { return DB_instance_disable_version_constraints(conn); });
  return run_entry(args, log, kLogFiles, "Error in enabling referential integrity constraints",
                   [&](_DB_InstanceRecord* conn) {
                     // Allocated zeroed, so texts that the read does not fill stay empty. It
                     // belongs to the lambda and is freed when that returns, before run_entry
                     // closes the connection.
                     std::unique_ptr<_DB_SystemStorageConfigRecord, void (*)(void*)> storage(
                         static_cast<_DB_SystemStorageConfigRecord*>(
                             std::calloc(1, sizeof(_DB_SystemStorageConfigRecord))),
                         std::free);
                     // The cast gives this return the same type as the last one, which a lambda
                     // without a declared return type requires. The code then goes through the
                     // normal failure print of run_entry.
                     if (storage == nullptr) return int(TZE_OUT_OF_SVMEM);
                     // Without the storage texts the index is made with the server's defaults.
                     int status = DB_read_system_tab_storage_config(conn, u"DATA_DICTIONARY", storage.get());
                     // Only a warning: this status is not returned, so the entry still answers 0
                     // if the constraints are then enforced.
                     if (status != 0)
                       print_conn_error(conn, status, "Warning: Unable to read system storage parameters from dbtune",
                                        log);
                     return DB_instance_enforce_version_constraints(conn, storage.get(), recovery);
                   });
}

// Connects and closes as run_entry does but does not go through it: there is no instance lock, no
// log-file step, and the code of the deletion is returned without a message printed here.
int DB_project_instance_delete(const char16_t* service, const char16_t* owner_prefix, const char* dbms_kind,
                               const char16_t* database, const char16_t* schema_owner, const char16_t* user,
                               const char16_t* password, const char16_t* home, TZ_ERRLOG* log) {
  const ADM_ConnectionArgs args{service, owner_prefix, dbms_kind, database, schema_owner, user, password, home};
  _DB_InstanceRecord* conn = nullptr;
  int status = adm_connect(args, &conn, log, false);
  // Declared before the deletion runs, so the connection stays open throughout it and is closed
  // only once its result is known.
  std::unique_ptr<_DB_InstanceRecord, void (*)(_DB_InstanceRecord*)> closer(conn, DB_instance_close);
  return status != 0 ? status : DB_instance_delete_project_instance(conn);
}

}  // extern "C"
