// admin_steps.h: the pieces every administration sequence (set-up, upgrade) is made of: a create step with its
// messages, a failed existence test, the configuration tables a failed run made dropped again, the shared state made
// anew under its owner's lock. Private to this folder.
#pragma once

#include <functional>
#include <string>

#include "admin/admin_connection.h"
#include "core/db_records.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_records.h"

// A create step of the sequence: "<name> being created...", the creator, "<name> created...", or the error line
// and the extended error and -1.
template <typename Create>
int adm_create_step(_DB_InstanceRecord* conn, const char* name, const char* error_line, TZ_ERRLOG* log, Create create) {
  TZS_print_tzeerr(log, 0, "%s being created...\n", name);
  int status = create();
  if (status != 0) {
    TZS_print_tzeerr(log, 0, error_line, status);
    adm_print_xerr(conn, log);
    return TZE_FAILURE;
  }
  TZS_print_tzeerr(log, 0, "%s created...\n", name);
  return 0;
}

// "Unable to verify the existence of the <name> table, error = <status>." and the extended error.
void adm_verify_failed(_DB_InstanceRecord* conn, const char* name, int status, TZ_ERRLOG* log);
// Drops the DBTUNE and server-configuration tables a run made, as named.
void adm_drop_made(_DB_InstanceRecord* conn, bool dbtune, bool server_config);
// The last step of both sequences: the instance's objects given to the administrator tze (what an installing
// login made, and what an earlier release left with it). 0, or the error line, the extended error and -1.
int adm_give_to_admin(_DB_InstanceRecord* conn, TZ_ERRLOG* log);
// ADM_upgrade_release for the listener service named: a set-up upgrades for the service it was given, not the one
// its home names by default, and so never takes another instance's running listener for its own.
extern "C" int adm_upgrade_release_for(const char* service, _DB_InstanceRecord* conn, const char* dbms_kind,
                                       const char16_t* schema_owner, const _TZ_ReleaseInfo* stored, int quiet,
                                       int reserved, const _DB_SystemStorageConfigRecord* storage, TZ_ERRLOG* log);
// The shared state of the service made anew (SM_master_create), `work` run on it, then let go
// (SM_master_destroy), all under the owner's lock of the service's shared state (SM_owner_lock_take): a listener
// of the service running on this host holds that lock, whatever its semaphore says, and its sessions' state is
// never replaced; a semaphore without a live owner is a leftover and is made again. A live owner prints
// `running_line` and the owner's note and answers -209; a lock that cannot be taken, or a failed creation, prints
// "Unable to start up shared memory, error <code>." with the reason and answers the code; else `work`'s code.
int adm_shared_state_step(_DB_InstanceRecord* conn, const char* service, const _DB_SystemStorageConfigRecord* storage,
                          const char* running_line, TZ_ERRLOG* log, const std::function<int()>& work);
