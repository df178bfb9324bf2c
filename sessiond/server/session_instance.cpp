// session_instance.cpp: the connection wrappers of a session: open with callbacks, shared-state attach
// with the process record, and the user transaction with its read-only short cut.
#include "server/warm_session.h"
#include "server/session_instance.h"

#include <cstring>

#include "catalog/transactions.h"
#include "core/connect.h"
#include "core/callbacks.h"
#include "instance/instance.h"
#include "instance/instance_checks.h"
#include "schema/process_info.h"
#include "schema/shared_state.h"
#include "services/lineage_stamps.h"
#include "services/server_callbacks.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Copies the connection's last error into the record, where it outlives the connection. With no
// connection the record keeps the error it already had.
void keep_xerr(srvr_info* server) {
  if (server->conn != nullptr) server->xerr = DB_instance_get_xerr(server->conn);
}

}  // namespace

extern "C" {

// On success conn is set and instance_open is 1; on failure conn is null and the flag is left
// alone. The other wrappers here use conn without testing it, so this must succeed first.
int open_instance(srvr_info* server, const char16_t* user, const char16_t* password, const char16_t* database,
                  const char* listener_param, const char* listener_data) {
  (void)listener_param;
  SV_CallbackRecord callbacks{};
  sv_fill_callbacks(&callbacks, server);
  callbacks.data = const_cast<char*>(listener_data);
  callbacks.locale = server->locale_id;
  // A warm session's next client takes the connections kept from the last one when they are its login's.
  int rc = sv_warm_kept() && !server->threaded
               ? DB_instance_open_kept(database, user, password, &callbacks, sv_kept_connections(), &server->conn,
                                       &server->errlog)
               : DB_instance_open(0, 0, database, user, password, &callbacks, server->threaded, &server->conn,
                                  &server->errlog);
  if (rc != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "CAN'T OPEN INSTANCE: %s.\n", server->instance_name);
    // Must come before the close below, since the error is read from the connection.
    keep_xerr(server);
    // The open hands the record out even when a later step fails; it is released here so the
    // session's exit does not see a half-open connection.
    if (server->conn != nullptr) {
      DB_instance_close(server->conn);
      server->conn = nullptr;
    }
    return rc;
  }
  // end_engine and sv_rollback_open_transaction test this flag before they touch the connection,
  // so it is set only once the open has fully succeeded.
  server->instance_open = 1;
  if (server->user_name[0] == 0) DB_instance_get_current_user(server->conn, server->user_name);
  int trc = DB_trans_def_start(server->conn);
  if (trc != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "CAN'T START DEFAULT TRANS (%d)\n", trc);
    keep_xerr(server);
  }
  return 0;
}

// Needs the open connection. A failure after SM_server_open leaves server->shared set, and
// end_engine closes it.
int init_shared_memory(srvr_info* server, const char* sysname, const char* nodename) {
  char temp[SV_TEMP_PATH_LEN];
  int rc = TZS_wstr_to_utf8(temp, sizeof temp, server->temp_path);
  if (rc != 0) return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
  rc = SM_server_open(server->conn, server->instance_name, temp, server->threaded, server->read_only,
                      server->tlm_interval, server, &server->shared, &server->errlog);
  if (rc != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Couldn't initialize shared memory, error = %d.\n", rc);
    return TZE_FAILURE;
  }
  // The process record is added and then found under this id, so it must be set before both calls.
  server->tze_id = SM_shared_info(server->shared, 28);
  rc = SM_pinfo_add(server->shared, server->tze_id, sysname, nodename, server->channel_type, server->threaded);
  if (rc != 0) {
    TZS_print_tzeerr(&server->errlog, 1, "Cannot Add Proc Info Record\n");
    return rc;
  }
  server->pinfo = SM_pinfo_find(server->shared, server->tze_id);
  if (server->pinfo == nullptr) {
    TZS_print_tzeerr(&server->errlog, 1, "Cannot Find Proc Info Record\n");
    return TZE_FAILURE;
  }
  server->pinfo_id = server->tze_id;
  return 0;
}

// A read-only session gets its read_only_code without a call to the database. A second start while
// one is open is refused and leaves the first untouched.
int start_transaction(srvr_info* server) {
  if (server->read_only) return server->read_only_code;
  if (server->user_trans_open) return TZE_TRANSACTION_IN_PROGRESS;
  int rc = DB_trans_user_start(server->conn);
  if (rc == 0) {
    server->user_trans_open = 1;
    return 0;
  }
  server->user_trans_open = 0;
  keep_xerr(server);
  return rc;
}

int commit_transaction(srvr_info* server) {
  if (server->read_only) {
    server->user_trans_open = 0;
    return server->read_only_code;
  }
  int rc = DB_trans_user_commit(server->conn);
  if (rc != 0) keep_xerr(server);
  // Cleared even when the commit failed: a later sv_rollback_open_transaction then takes the
  // update rollback, and a new start is not refused as already in progress.
  server->user_trans_open = 0;
  // A save to base in the transaction deleted its lineage's marks: now other sessions may see that.
  if (rc == 0 && server->saved_lineage_pending) sv_stamp_lineage(server, server->saved_lineage);
  // Dropped after a failed commit too, so that a later transaction's commit does not stamp this
  // one's lineage.
  server->saved_lineage_pending = 0;
  return rc;
}

int rollback_transaction(srvr_info* server) {
  if (server->read_only) {
    server->user_trans_open = 0;
    return server->read_only_code;
  }
  int rc = DB_trans_user_rollback(server->conn);
  if (rc != 0) keep_xerr(server);
  server->user_trans_open = 0;
  // The rollback undid the save, so nothing is stamped and the next commit must not find the mark.
  server->saved_lineage_pending = 0;
  return rc;
}

int set_autocommit(srvr_info* server, int32_t value) {
  if (server->read_only) return server->read_only_code;
  return DB_trans_set_autocommit(server->conn, value);
}

int get_autocommit(srvr_info* server, int32_t* value) { return DB_trans_get_autocommit(server->conn, value); }

// A user transaction spans requests, so it is left open here until the client commits or rolls
// back. A loop-back record shares its connection with the session, whose transaction is not its to
// end.
void sv_end_request_transaction(srvr_info* server) {
  if (server->loopback || !server->instance_open || server->conn == nullptr || server->user_trans_open) return;
  db_end_request(server->conn);
}

// Returns a copy of the error held in the record, so it still answers after a failed open has
// closed the connection.
_DB_ExtendedError get_connection_error(srvr_info* server) { return server->xerr; }
}
