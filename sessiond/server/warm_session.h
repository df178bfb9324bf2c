// warm_session.h: a session process that serves another client of the same login after its client ended
// cleanly (a warm session): what it keeps between the two (its database connections, reset), when it may keep
// them, and the offer to the listener. The listener proves every next client's password before it hands one over.
#pragma once

#include "core/connect.h"
#include "server/srvr_info.h"

extern "C" {
// 1 when this session may serve another client after its own ends: the listener asked for warm sessions
// (TZE_WARM_SESSIONS=1 in the session's environment), the session runs in a process of its own, no plug-in was
// ever loaded into the process (a plug-in's state cannot be reset), its connections are sound, and its login is
// no superuser (whose next client the listener never proves).
int sv_warm_eligible(const srvr_info* server);
// Notes that a plug-in library was loaded into this process: it serves no other client.
void sv_warm_note_plugin(void);
// The connections kept from the last client (empty when none); the next start-up's instance open takes them.
DB_KeptConnections* sv_kept_connections(void);
// 1 while connections are kept.
int sv_warm_kept(void);
// Closes what is kept.
void sv_warm_drop(void);
}
