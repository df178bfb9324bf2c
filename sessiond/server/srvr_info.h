// srvr_info.h: the session's per-connection server record, first argument of every worker and callback.
// This is the part the registration cache and the database-layer callbacks use; the session server extends it.
#pragma once

#include <cstdint>

#include "core/db_records.h"

struct _SM_ServerHandle;
struct srvr_registry;

// Zero-filled at session start; owned by the session and freed when it ends.
struct srvr_info {
  _DB_InstanceRecord* conn;        // the database connection; closed by the session at its end
  srvr_registry* registry;         // the registration cache (registry_create / registry_free)
  _SM_ServerHandle* shared;        // the shared-state handle (SM_server_open / SM_server_close)
  int tze_id;                      // this connection's id among the instance's connections
  int client_release;              // the client's release number (e.g. 92011)
  _DB_ExtendedError xerr;          // the last failure a worker kept for the client (requests 0 to 2)

  // Forgotten on rollback (CB_rollback_cleanup): the multiversion tables already marked modified in the
  // current edit state, as a bitmap of registration ids (bit i = id i + 1; malloc'ed), and that state.
  uint64_t* mv_modified_bitmap;
  int mv_modified_words;
  int64_t mv_modified_state_id;    // -1 when none
  // What the open transaction keeps: an array (malloc'ed) with its two counts.
  void* transaction_items;
  int transaction_item_count;
  int transaction_item_capacity;
};
