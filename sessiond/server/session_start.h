// session_start.h: the session's entry (S_nodax_main), the hand-shake with the listener and the
// process-wide list of server records.
//
// A session runs as the process `sessiond` (main builds the entry record) or, in direct-connect mode,
// on a thread of a client process. Every start-up failure tells the listener a code while its local
// channel is open and ends the run with a fixed exit status (session_end.h).
#pragma once

#include "server/srvr_info.h"

// Text of argument 6 that selects direct-connect (thread) mode.
#define SV_THREAD_MARKER "This_is_a_threaded_nodax"

// What S_nodax_main is given: the nine arguments and, in direct-connect mode, the caller's in-process
// channel system (null when run as a process).
struct SV_NodaxArgs {
  int argc;
  char** argv;
  TZ_CMEM_SYSTEM* chanlsys;
};

// The extended error as a client or the listener receives it: texts in the client's character set
// (UTF-8 for UTF-8 clients).
struct SV_ClientError {
  int code;
  int native_code;
  char text1[1024];
  char text2[8192];
};

extern "C" {

// The whole session: start-up, then the command loop. Does not return in process mode. In thread
// mode the thread ends through SV_exit; the value returned (the last request code) is reached only if
// the loop returns.
int S_nodax_main(SV_NodaxArgs* args);
// Installs the session's code-page converter family on a channel (astrings of non-UTF-8 clients). 0 or -66.
int sv_channel_set_converter(TZ_CHANNEL* channel);

// The kept extended error of server, or the connection's current one when the connection exists, with
// both texts converted for the client: UTF-8 (at most 1023 and 8191 bytes) when utf8 is set, else through
// converter (at most 511 and 4095 bytes). 0, or the converter's code.
int S_get_error(srvr_info* server, int utf8, UConverter* converter, SV_ClientError* out);

// The start-up's work that does not depend on the client, done by a spare session while it waits for its
// hand-over (sessiond_main): the database client library's password hashing is initialised and the
// converter data of the default code page loaded. Opens and keeps nothing, so the start-up after the
// hand-over runs every step as a fresh start would, only sooner.
void sv_prepare_spare(void);

}
