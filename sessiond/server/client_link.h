// client_link.h: attaching the session to its client (inherited socket, private UNIX socket, TCP, the
// shared-memory object of a client on this host, or the in-process channel of direct connect) and telling
// the listener the outcome.
//
// In the UNIX-socket and TCP modes only a peer presenting the listener's one-time token (listener
// parameter 12, tze_link.h) is admitted; any other peer is dropped and the wait goes on. TCP listens on
// the loopback address unless the environment variable TZE_LINK_LISTEN is "any" (then every address).
#pragma once

#include "server/srvr_info.h"

// SV_IOMode: the client link named by listener parameter 2; any other value is TCP.
enum { SV_IO_INHERITED = 1, SV_IO_UNIX = 2, SV_IO_SHARED_MEMORY = 4, SV_IO_IN_PROCESS = 5 };

extern "C" {

// Tells the listener status; with status 0 also port, second and the process id (longs). A failed
// write logs "Error Writing Status to Parent\n", "Error Writing Port ID to Parent\n" or "Error Writing
// PID to Parent\n" and ends the session with exit status 2. Returns 0.
int SF_tell_parent(srvr_info* server, TZ_LOCAL* listener, int status, int port, int second, TZ_ERRLOG* errlog);
// Links the session to its client by server->io_mode and tells the listener (server->listener) status
// 0, the port, 0 and the process id, then the user name. Modes 4 and 5 need no socket: start-up has
// attached the shared-memory object or holds the in-process system, and port 0 is told. Returns 0, -10
// (set-up failure), -11 (no admitted client within server->accept_timeout seconds). A failed write to the
// listener ends the session (exit status 2).
int SV_start_engine(srvr_info* server, TZ_LOCAL* listener, int inherited_socket);

// The socket modes of SV_start_engine: 1 adopts inherited_socket (then waits for the listener's word on its
// channel that it has answered its client, and once on the instance semaphore); 2 and TCP listen, report the port and accept
// the client that presents the token. `second` is reported after the port. 0, -10 or -11.
int SF_setup_connection(srvr_info* server, int second, int inherited_socket, TZ_LOCAL* listener, void* unused);
}
