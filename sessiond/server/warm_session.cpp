// warm_session.cpp: what a warm session keeps between two clients (see warm_session.h).
#include "server/warm_session.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/stmt_api.h"

namespace {

// One process, one session at a time: the kept connections are not shared between threads. A process that runs
// sessions on threads of a client's (direct connect, never kept warm) may still load plug-ins in several at once.
DB_KeptConnections Kept{};
std::atomic<bool> Plugin_Loaded{false};

}  // namespace

extern "C" {

int sv_warm_eligible(const srvr_info* server) {
  const char* wanted = std::getenv("TZE_WARM_SESSIONS");
  if (wanted == nullptr || std::strcmp(wanted, "1") != 0) return 0;
  if (server == nullptr || !server->own_process || server->threaded || server->loopback) return 0;
  if (Plugin_Loaded || server->plugin_keep != nullptr) return 0;
  if (!server->instance_open || server->conn == nullptr) return 0;
  if (db_login_refused(server->conn) || db_connection_lost(server->conn)) return 0;
  // The listener never hands a superuser's session to a next client (it proves no superuser's password): such a
  // session would only wait.
  if (db_conn_superuser(server->conn->primary.hdbc)) return 0;
  return 1;
}

void sv_warm_note_plugin(void) { Plugin_Loaded = true; }

DB_KeptConnections* sv_kept_connections(void) { return &Kept; }

int sv_warm_kept(void) { return Kept.primary != nullptr ? 1 : 0; }

void sv_warm_drop(void) { db_kept_close(&Kept); }
}
