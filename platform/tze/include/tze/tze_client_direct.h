// tze_client_direct.h: direct connect: a session run inside the client's own process, on a thread of its own,
// over an in-process channel (I/O mode 5) instead of a listener and a socket.
//
// The session library (libsessiond.so) is the one the process has loaded already, else the installation's
// <home>/lib/libsessiond.so; it stays loaded for the life of the process. Connections opened this way are used
// as any other (tze_client.h): one thread at a time per connection, any number of connections on as many threads.
#pragma once

#include "tze/tze_client.h"

extern "C" {

enum { TZ_IO_MODE_DIRECT = 5 };  // what TZ_connection_get_io_mode answers for a direct connection

// Opens a session inside this process. home: the installation folder (its lib/ holds the session library, its
// error log tzedc_<database>.log is written there); null or empty takes TZEHOME. instance, nls
// ("database;charset;language;locale"), user and password as for TZ_connection_create; null or empty user and
// password stand for none. The session runs S_nodax_main on a new thread; TZ_connection_free ends it (request
// 23 when not sent) and waits for that thread.
// Returns 0 and *conn, or:
//   -95 no home path; -15 the session library or its entry could not be loaded (the loader's text in
//   xerr->err_msg2); -13 out of memory, or no thread; -10 the session ended without an answer or the link broke
//   (among others: its in-process channel could not be made);
//   the code the session's start-up answered: -51 with the DBMS code and texts in *xerr; -450 when the instance's
//   release, system tables or stored procedures do not suit this driver, with -465 (driver newer than the
//   instance), -466 (driver older) or -450 in xerr->dbms_error and the two texts; -8, -99, -59 and the other
//   start-up codes alone.
// xerr may be null; it is cleared first.
int TZ_connection_create_direct(const char* home, const char* instance, const char* nls, const char* user,
                                const char* password, TZ_CONNECTION** conn, TZ_EXTENDED_ERROR* xerr);
}
