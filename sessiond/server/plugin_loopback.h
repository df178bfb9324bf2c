// plugin_loopback.h: the client connection a plug-in gets back into its own session. The session serves it with the
// request loop on a copy of the owner's connection record: same database connection and transaction, same shared
// state, process record and registration cache, streams of its own. The loop is a task with a stack of its own
// that takes turns with the plug-in on the plug-in's thread (fiber.h): whenever the plug-in waits for an answer,
// the loop runs until it waits for the next request. The owner's thread is inside the plug-in call all that time,
// so the two never use the connection at once, and a request of the plug-in costs no thread switch.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise.
#pragma once

#include "server/srvr_info.h"
#include "server/streams.h"

struct SV_LoopBack;

extern "C" {

// A plug-in library's connection back into its session and the end the session serves it from. The session keeps
// one per library for its life (plugin_host.h), so that what the plug-in keeps between calls on that connection (the
// location engine's cached locators hold streams of it) stays valid. A connection the plug-in ended (request 23) or
// whose link broke is kept, serving nothing, until the slot stops: calls on it answer a code.
struct SV_LoopBackSlot {
  TZ_CONNECTION* connection;  // the one handed to the plug-in's entries; null until the first start
  SV_LoopBack* loop;          // its request loop
  TZ_CONNECTION** ended;      // connections that ended before, freed when the slot stops
  int ended_count;
};

// Gives the slot a loop-back connection and the request loop that serves it, unless it has one that serves. The
// loop ends when the connection ends (request 23, the slot stopped, or its link failing: a reply it cannot write
// ends the loop after that request, never the session). 0, -12, -1 (no room for the loop's stack).
int sv_ssa_loopback_start(srvr_info* owner, SV_LoopBackSlot* slot);
// After each plug-in entry: serves what the plug-in sent without waiting for an answer (a message, its
// connection's end), and when its connection serves no more (it ended it, or its link broke) runs the loop to its
// end, so that the owner never uses the database connection beside it.
void sv_ssa_loopback_settle(SV_LoopBackSlot* slot);
// The owner's user transaction, as the plug-in's requests see it: lent to the loop-back record before a plug-in entry
// and taken back after it (both work on one database connection, and the owner waits while the plug-in runs), so a
// transaction the client opened after the loop-back was made is the plug-in's too, and one the plug-in ended is
// ended for the client. Nothing without a loop-back.
void sv_ssa_loopback_lend_transaction(SV_LoopBackSlot* slot, srvr_info* owner);
void sv_ssa_loopback_take_transaction(SV_LoopBackSlot* slot, srvr_info* owner);
// Frees the slot's connections, after its loop has ended and let go of everything it shares with the owner (its
// streams). Nothing when the slot has none.
void sv_ssa_loopback_stop(SV_LoopBackSlot* slot);

// Fills record, a zeroed record, from the owner for the loop-back's request loop, which serves `channel`.
void sv_loopback_record(const srvr_info* owner, srvr_info* record, TZ_CHANNEL* channel);
// Makes the task that runs loop (an SV_LoopBack), not started yet: its first turn starts it. 0 or -1.
int S_create_nodax_command_thread(SV_LoopBack* loop);
// The task's body: the request loop on the loop's record until request 23 or a failed read, then its streams and
// its channel freed.
void* S_nodax_command_thread_function(void* loop);

}  // extern "C"
