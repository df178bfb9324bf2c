// nodhub_listener.h: the listener itself: accept clients, start one session per client through the
// child-process manager, hand over the start-up parameters, answer the client, watch the sessions.
//
// Threads: the caller's thread runs nodhub_run and waits for SIGTERM/SIGINT; one accept thread;
// one short-lived thread per client start-up (at most MAX_CLIENTS at once); the keeper of the spare
// sessions (SPARE_SESSIONS > 0); the manager's death thread calls the death handler. Two start-up
// FIFO pairs, each used by one start-up at a time.
#pragma once

#include <string>

#include "nodhub_config.h"

struct TZ_ERRLOG;

// Text for a session's wait status: "normal end", "wrong argument count", ..., or
// "killed by signal N" / "exit status N".
std::string nodhub_exit_meaning(int wait_status);

// Runs the listener with cfg, logging to log, until SIGTERM or SIGINT arrives. At start, when an
// administrator's password is configured (nodhub_admin_password), it opens the instance database as
// that administrator and creates the instance's master handle (dead sessions' records and locks
// purged, shared-state tables made sure of, the instance semaphore created), kept until the stop;
// without a password it only creates the instance semaphore itself. It keeps SPARE_SESSIONS session
// processes started ahead of the next clients and starts a client's session on one of them when one
// waits. On the signal it stops accepting, ends the waiting spares, sends SIGTERM to live
// sessions, waits briefly for them, ends the child-process manager, destroys the master and closes
// its connection (or removes its own semaphore), and removes the port file. Returns 0 after a
// clean stop, 1 when start-up failed (the reason is logged), among others a refused password file,
// an instance that cannot be opened or a master that cannot be created.
// Requires: called from the main thread before any other thread exists (signal masks are
// inherited by every thread it creates).
int nodhub_run(const NodhubConfig& cfg, TZ_ERRLOG* log);
