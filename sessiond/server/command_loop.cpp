// command_loop.cpp: the request loop of a session and the dispatch table built from requests.def.
// The code's range is checked before anything else; unserved codes end the session like unknown ones.
#include "server/command_loop.h"
#include "server/db_gate.h"

#include <cstdio>

#include "schema/process_info.h"
#include "schema/stamps.h"
#include "server/admin_requests.h"
#include "server/archive_requests.h"
#include "server/column_requests.h"
#include "server/core_requests.h"
#include "server/layer_requests.h"
#include "server/lock_requests.h"
#include "server/logfile_requests.h"
#include "server/maintenance_requests.h"
#include "server/metadata_requests.h"
#include "server/plugin_requests.h"
#include "server/query_requests.h"
#include "server/raster_requests.h"
#include "server/registration_requests.h"
#include "server/request_errors.h"
#include "server/session_end.h"
#include "server/session_instance.h"
#include "server/session_requests.h"
#include "server/state_requests.h"
#include "server/table_requests.h"
#include "server/version_requests.h"
#include "server/write_requests.h"
#include "server/xml_requests.h"
#include "services/admin_workers.h"
#include "tze/tze_channel.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

constexpr int kCodes[] = {
#define REQUEST(code, handler) code,
#define PENDING(code, handler) code,
#define NO_HANDLER(code, name) code,
#include "server/requests.def"
#undef REQUEST
#undef PENDING
#undef NO_HANDLER
};

// Codes that no request has: read as unknown codes.
constexpr bool kNoHandler[] = {
#define REQUEST(code, handler) false,
#define PENDING(code, handler) false,
#define NO_HANDLER(code, name) true,
#include "server/requests.def"
#undef REQUEST
#undef PENDING
#undef NO_HANDLER
};

// The error requests: they read what the request before them kept.
constexpr bool reads_kept_error(int code) { return code >= 0 && code <= 2; }

constexpr bool codes_in_order() {
  for (int i = 0; i < int(sizeof kCodes / sizeof kCodes[0]); ++i) {
    if (kCodes[i] != i) return false;
  }
  return true;
}
static_assert(sizeof kCodes / sizeof kCodes[0] == SV_COMMAND_COUNT, "requests.def must have 289 rows");
static_assert(codes_in_order(), "requests.def rows must be in code order 0..288");

}  // namespace

extern "C" {

const SV_Handler com_func[SV_COMMAND_COUNT] = {
#define REQUEST(code, handler) &handler,
#define PENDING(code, handler) nullptr,
#define NO_HANDLER(code, name) nullptr,
#include "server/requests.def"
#undef REQUEST
#undef PENDING
#undef NO_HANDLER
};

const char* const com_func_names[SV_COMMAND_COUNT] = {
#define REQUEST(code, handler) #handler,
#define PENDING(code, handler) #handler,
#define NO_HANDLER(code, name) #name,
#include "server/requests.def"
#undef REQUEST
#undef PENDING
#undef NO_HANDLER
};

int SV_get_command(srvr_info* server, int* code) {
  return CH_read_command(server->channel, code) == 0 ? 0 : -1;
}

int SV_dispatch(srvr_info* server, int code) {
  // What a client reads of the last error after a refusal is the refusal's own (its words, or nothing), never an
  // earlier request's. Requests 0 and 1 read the kept error and the text of its code, and 2 a stream's: a client
  // may ask for them one after another.
  if (reads_kept_error(code)) return com_func[code](server);
  clear_connection_error(server);
  sv_request_errors_begin(server);
  const int rc = com_func[code](server);
  sv_request_errors_settle(server);
  return rc;
}

int SV_command_loop(srvr_info* server) {
  sv_set_current_server(server);
  std::fflush(stderr);
  // Start-up's reads end here, before the client's first request is awaited.
  sv_end_request_transaction(server);
  server->between_requests = 1;
  for (;;) {
    int code = 0;
    if (SV_get_command(server, &code) != 0) {
      sv_rollback_open_transaction(server);
      SV_exit(server, SV_EXIT_CHANNEL);
    }
    server->command = code;
    // The request thread holds the database gate while it serves the request (db_gate.h).
    if (server->db_gate != nullptr) server->db_gate->lock();
    server->between_requests = 0;
    if (code == CH_MSG_PROGRESS_WANTED || code == CH_MSG_CANCEL) {
      // Messages about a plug-in's execute: no answer, not counted as requests.
      if (SV_stream_message(server, code) != 0) {
        sv_rollback_open_transaction(server);
        SV_exit(server, SV_EXIT_CHANNEL);
      }
      server->between_requests = 1;
      if (server->db_gate != nullptr) server->db_gate->unlock();
      continue;
    }
    if (code < 0 || code >= SV_COMMAND_COUNT || kNoHandler[code]) {
      TZS_print_tzeerr(&server->errlog, 1, "Unrecognized command code %d!  Probable client-server mismatch.\n", code);
      sv_rollback_open_transaction(server);
      SV_exit(server, SV_EXIT_UNKNOWN_REQUEST);
    }
    if (com_func[code] == nullptr) {
      TZS_print_tzeerr(&server->errlog, 1, "Request %d (%s) is not served yet.\n", code, com_func_names[code]);
      sv_rollback_open_transaction(server);
      SV_exit(server, SV_EXIT_UNKNOWN_REQUEST);
    }
    // A backend the server ended (or a server that stopped) is found here, before the request runs on it. The
    // request is still read and answered by its handler, whose every code becomes -409: so the client reads -409
    // in the reply's own form (with a counted list's count, a row lock's value) rather than a link cut short.
    server->database_lost_answer = sv_database_gone(server);
    // What other connections changed before this request came is read again: lineage stamps are trusted only
    // within the request that read them.
    if (server->shared != nullptr && !server->database_lost_answer) SM_lineage_stamps_new_round(server->shared);
    if (server->pinfo != nullptr && !server->database_lost_answer) {
      server->pinfo->opcount++;
      int rc = server->shared != nullptr ? SM_pinfo_update(server->shared, server->pinfo) : 0;
      if (rc != 0) {
        TZS_print_tzeerr(&server->errlog, 1, "Cannot update the process record (%d).\n", rc);
        if (rc == TZE_DBMS_CONNECTION_LOST || sv_database_gone(server)) server->database_lost_answer = 1;
      }
    }
    const int answered = SV_dispatch(server, code);
    // Outside a user transaction the request's transaction ends now: its COMMIT leaves before the result records
    // are flushed, without a wait (its answer is read at the next request).
    sv_end_request_transaction(server);
    // A progress wish belongs to the execute that follows it at once, never to a later one.
    server->progress_wanted_stream = 0;
    // Result records written after the return code are still buffered; a client that went away
    // while they were written ends the session here the way clntret would.
    if (server->channel != nullptr && CH_flush(server->channel) != 0) clntret(server->channel, 0);
    std::fflush(stderr);
    std::fflush(stdout);
    // A request whose arguments could not be read in step leaves bytes that are not requests: end here, after
    // its answer, rather than read them as the next codes.
    if (CH_input_broken(server->channel)) {
      TZS_print_tzeerr(&server->errlog, 1, "Request %d was not read in step with the client: the session ends.\n",
                       code);
      sv_rollback_open_transaction(server);
      SV_exit(server, SV_EXIT_CHANNEL);
    }
    // A request served after the database was found gone, or a handler that failed with it gone, has given its
    // answer: nothing more can be served. A loss that comes after a successful answer, which the client may already
    // have read, is answered -409 at the next request instead, by the check before it runs.
    if (server->database_lost_answer || (answered != 0 && sv_database_gone(server))) sv_end_database_gone(server, 0);
    server->between_requests = 1;
    if (server->db_gate != nullptr) server->db_gate->unlock();
    if (code == 23) return code;
  }
}
}
