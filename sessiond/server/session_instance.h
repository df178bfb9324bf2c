// session_instance.h: the session's side of its database connection: opening it with the server
// callbacks, attaching the instance-wide shared state with the process record, and the user transaction.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Every wrapper that fails at the
// database keeps the connection's extended error in server->xerr (requests 0 and 1 report it). While
// the server is read-only the transaction wrappers do no database work and answer read_only_code.
#pragma once

#include <cstdint>

#include "server/srvr_info.h"

extern "C" {

// Opens server->conn on database for user/password with the session's callback record (data pointer
// listener_data) and starts the default transaction. Sets instance_open; an empty user_name becomes the
// connection's current user. 0 or DB_instance_open's code (logged "CAN'T OPEN INSTANCE: %s.\n").
// listener_param is handed on and not read. A failed default-transaction start is only logged.
int open_instance(srvr_info* server, const char16_t* user, const char16_t* password, const char16_t* database,
                  const char* listener_param, const char* listener_data);

// Opens the shared-state handle (server->shared), takes the connection id and adds and finds this
// connection's process record (server->pinfo, owned by the handle). 0, -12, -1, or the shared state's
// code (each logged). Requires: open_instance succeeded.
int init_shared_memory(srvr_info* server, const char* sysname, const char* nodename);

// User transaction of the client. start: -68 while one is open. commit and rollback always leave no
// user transaction open, also when they fail.
int start_transaction(srvr_info* server);
int commit_transaction(srvr_info* server);
int rollback_transaction(srvr_info* server);

// Autocommit interval of the connection.
int set_autocommit(srvr_info* server, int32_t value);
int get_autocommit(srvr_info* server, int32_t* value);

// Ends what a request left open on the connections when no user transaction is open (db_end_request): an idle
// session holds no lock or snapshot between requests. Not on a plug-in's loop-back record: its requests run
// inside its owner's request, which ends the transaction they share.
void sv_end_request_transaction(srvr_info* server);

// A copy of the kept extended error.
_DB_ExtendedError get_connection_error(srvr_info* server);
}
