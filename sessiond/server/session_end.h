// session_end.h: the reply code of every request, the one way out of a session (SV_exit with
// stop_engine) and the stop handler of process mode.
//
// Exit statuses: 0 request 23; 1 wrong argument count; 2 listener hand-shake failures and a broken
// reply write; 3 instance open, configuration, initialisation or system tables, and a database connection
// lost while serving; 4 shared state; 5 memory
// at start-up; 6 client link; 7 log-file system; 8 channel read failed in the command loop, or the
// greeting not written; 9 an unrecognized or not yet served request code; 10 registration cache;
// 16 message catalogue; -8 instance not accepting connections; -99 clock skew.
#pragma once

#include "server/srvr_info.h"

enum {
  SV_EXIT_OK = 0,
  SV_EXIT_ARGUMENTS = 1,
  SV_EXIT_LISTENER = 2,
  SV_EXIT_INSTANCE = 3,
  SV_EXIT_SHARED_STATE = 4,
  SV_EXIT_MEMORY = 5,
  SV_EXIT_LINK = 6,
  SV_EXIT_LOG_FILES = 7,
  SV_EXIT_CHANNEL = 8,
  SV_EXIT_UNKNOWN_REQUEST = 9,
  SV_EXIT_REGISTRY = 10,
  SV_EXIT_DATABASE_LOST = 11,   // the database connection went (a server stopped or the backend was ended)
  SV_EXIT_LOGIN_REFUSED = 12,   // the database refused the client's login at the open
  SV_EXIT_MESSAGES = 16,
  SV_EXIT_NOT_ACCEPTING = -8,
  SV_EXIT_CLOCK_SKEW = -99,
};

extern "C" {

// Writes code as the reply's return code and sends it at once. A write that fails because the client
// went away (ECONNRESET, ECONNABORTED, ENETRESET, EPIPE) rolls back the open transaction and ends the
// session of the calling thread through SV_exit(record, 2): it does not return; on a plug-in's loop-back record it
// breaks the channel's input instead, so that only the loop-back's request loop ends, after the request. Any other
// failure prints "Error writing return code to client\n" on stderr and returns; the handler goes on.
// A code of -10 (the request was not read whole, or the link failed) first breaks the channel's input, so
// that the command loop ends the session after the handler instead of reading the rest as requests.
void clntret(TZ_CHANNEL* channel, int code);

// As clntret, for a reply whose records follow the code: the code stays in the channel's buffer (but -10, which
// is flushed at once), so that the code and its records reach the client in one write when the handler or the
// command loop flushes; a client that went away is then found by that flush.
void clntret_lead(TZ_CHANNEL* channel, int code);

// Handler of request 23: writes and commits what the session's insert streams still gather (as a flush does),
// then ends the session with exit status 0; nothing is answered. A warm session (warm_session.h) instead
// releases everything as stop_engine does but keeps its database connections, reset, and returns 0: the
// command loop ends, and the process offers itself for the next client of its login.
int SV_stop_engine(srvr_info* server);

// Ends the session: stop_engine on server (when not null), then in direct-connect mode ends the calling
// thread with status as its result (a record the thread owns, sv_thread_owns_record, leaves the list and is
// freed when the thread has ended; any other stays allocated and listed), else frees the records of the
// process and exits the process with status. Does not return.
[[noreturn]] void SV_exit(srvr_info* server, int status);
// Marks server as the record the session on the calling thread (a client's, in direct-connect mode) made and
// owns: SV_exit frees it once the thread has ended.
void sv_thread_owns_record(srvr_info* server);

// Releases what the connection holds: log files, socket, streams and pool, shared-state handle,
// database connection, channel, registration cache, error log, converter, row bitmap and id blocks, in
// that order. Each part is cleared so a second call does nothing. Returns 0.
int stop_engine(srvr_info* server);
// stop_engine, keeping the database connections in *kept (DB_instance_close_keeping) when kept is not null.
// 0, or the keeping's failure (the connections are closed then, and *kept holds nothing).
int end_engine(srvr_info* server, struct DB_KeptConnections* kept);

// Stop handler of process mode (SubPrograms_OnStop), run inside the SIGTERM handler: shuts down and
// closes every listed record's client socket and nothing else, since the interrupted code may hold the
// allocator, the channel or the database connection. Memory goes with the process; the database
// connection ends with it (its open transaction rolled back by the server) and the process record is purged
// as a dead session's. Returns 0.
int nodax_cleanup_and_exit(void);

// 1 when the session's database connections are open and one of them is gone (read without a round trip).
int sv_database_gone(srvr_info* server);
// Ends a session whose database is gone: logs it, answers -409 to the request being served when
// `answer` is set, rolls back what the layer still holds and ends through SV_exit with status 11.
// Does not return. The process record, whose row the lost connection cannot delete, is purged by the
// listener once the session has ended.
[[noreturn]] void sv_end_database_gone(srvr_info* server, int answer);

// Rolls back the open transaction of server: the user transaction while one is open, else the
// implicit update transaction. Nothing when the instance is not open.
void sv_rollback_open_transaction(srvr_info* server);

// The record served by the calling thread (set by the command loop and start-up), or null.
srvr_info* sv_current_server(void);
void sv_set_current_server(srvr_info* server);

// Frees a record that is no longer listed: its message catalogue and the record itself.
void sv_free_record(srvr_info* server);
// Empties the list and frees every record on it (sv_free_record).
void sv_list_take_all_and_free(void);
}
