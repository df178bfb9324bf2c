// command_loop.h: the session's request loop and its dispatch table com_func, expanded from
// requests.def (one row per request code 0..288).
#pragma once

#include "server/srvr_info.h"

// Number of request codes; valid codes are 0 .. SV_COMMAND_COUNT - 1.
constexpr int SV_COMMAND_COUNT = 289;

// Every handler reads its arguments from server->channel, answers with clntret and returns its code
// (the loop does not look at it).
typedef int (*SV_Handler)(srvr_info* server);

extern "C" {

// The dispatch table: the handler of each served code; null for a code whose requests are not served
// yet and for 279, which has no handler.
extern const SV_Handler com_func[SV_COMMAND_COUNT];
// The handler name of each code, as requests.def lists it.
extern const char* const com_func_names[SV_COMMAND_COUNT];

// Runs the handler of a served code (com_func[code] is not null): every request but the error requests 0 to 2
// starts with no kept error (clear_connection_error). Returns the handler's code.
int SV_dispatch(srvr_info* server, int code);

// Reads the next request code into *code. 0, or -1 when the channel read failed for any reason.
int SV_get_command(srvr_info* server, int* code);

// Serves requests until the session ends: a failed read rolls back and ends the session with exit
// status 8; a code outside 0..288, or 279, logs "Unrecognized command code %d!  Probable client-server
// mismatch.\n", a code whose requests are not served yet logs that, and both roll back and end with exit
// status 9 (nothing is sent). Every served request counts in the process record; a failed update of the
// record is logged. A request that leaves the channel's input broken (its handler answered -10: its
// arguments were not read whole, or the link failed) logs "Request %d was not read in step with the client:
// the session ends.\n", rolls back and ends with exit status 8 after its answer. A database connection
// found gone before a request (or by the record's update) still has the request read and answered by its handler,
// every code it answers turned into -409 (so the reply keeps its form: a counted list's count, a row lock's
// value), and ends the session after it; one found gone by a handler ends it after the handler's answer
// (sv_end_database_gone, exit status 11).
// Returns 23 when request 23 came back (never in practice: its handler ends the session).
// Requires: server->channel is open; the calling thread serves only this record.
int SV_command_loop(srvr_info* server);
}
