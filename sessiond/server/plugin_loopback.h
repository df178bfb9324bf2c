// plugin_loopback.h: the client connection a plug-in gets back into its own session. The session serves it on a
// thread of its own that runs the request loop on a copy of the owner's connection record: same database
// connection and transaction, same shared state, process record and registration cache, streams of its own. The
// owner's thread waits inside the plug-in call while the loop-back thread serves, so the two never use the
// connection at once.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise.
#pragma once

#include "server/srvr_info.h"
#include "server/streams.h"

struct SV_LoopBack;

extern "C" {

// Gives the stream a loop-back connection and starts the thread that serves it, unless it has one. The thread ends
// when the connection ends (request 23, the connection freed, or its link failing: a reply it cannot write ends the
// thread after that request, never the session). 0, -12, -1 (no thread).
int sv_ssa_loopback_start(srvr_info* owner, _SV_StreamRecord* stream);
// After each plug-in entry: when the plug-in's connection serves no more (it ended it, or its link broke), waits
// until the loop-back thread has ended, so that the owner never uses the database connection beside it. Nothing
// while the connection serves.
void sv_ssa_loopback_settle(_SV_StreamRecord* stream);
// The owner's user transaction, as the plug-in's requests see it: lent to the loop-back record before a plug-in entry
// and taken back after it (both work on one database connection, and the owner waits while the plug-in runs), so a
// transaction the client opened after the loop-back was made is the plug-in's too, and one the plug-in ended is
// ended for the client. Nothing without a loop-back.
void sv_ssa_loopback_lend_transaction(_SV_StreamRecord* stream);
void sv_ssa_loopback_take_transaction(_SV_StreamRecord* stream);
// Frees the stream's loop-back connection, and waits until its thread has let go of everything it shares with the
// owner (its streams are freed on that thread). Nothing when the stream has none.
void sv_ssa_loopback_stop(_SV_StreamRecord* stream);

// Fills record, a zeroed record, from the owner for the loop-back thread, which serves `channel`.
void sv_loopback_record(const srvr_info* owner, srvr_info* record, TZ_CHANNEL* channel);
// Starts the detached thread on loop (an SV_LoopBack). 0 or -1.
int S_create_nodax_command_thread(SV_LoopBack* loop);
// The loop-back thread's body: the request loop on the loop's record until request 23 or a failed read.
void* S_nodax_command_thread_function(void* loop);

}  // extern "C"
