// layer_hooks.h: work that a lower folder of the layer must start in an upper one. The upper folder sets its
// entry here when the library loads; the lower folder calls it when it is set. So no folder includes one
// above it, and the call answers what the entry point answers.
//
// Set once, before any connection exists, and only read afterwards: no lock.
#pragma once

#include "core/db_records.h"

struct DB_LayerHooks {
  // features: keeps the log-file pool at n tables (db_update_logfile_pool). Started by schema when it makes
  // or tests the pool table and when it stores the server configuration.
  int (*update_logfile_pool)(_DB_InstanceRecord* conn, int n);
  // instance: *count := the layers of the instance (DB_instance_get_layer_count). Read by schema to size the
  // layer cache of the server configuration.
  int (*get_layer_count)(_DB_InstanceRecord* conn, int* count);
};

// Null entries until the folders that set them are loaded (always, in libstorelink).
extern DB_LayerHooks db_layer_hooks;

// The calls lower folders make: the entry point's answer when its hook is set; when it is not (a build
// without that folder), nothing is done and 0 is answered (*count 0).
inline int db_hook_update_logfile_pool(_DB_InstanceRecord* conn, int n) {
  return db_layer_hooks.update_logfile_pool != nullptr ? db_layer_hooks.update_logfile_pool(conn, n) : 0;
}
inline int db_hook_get_layer_count(_DB_InstanceRecord* conn, int* count) {
  if (db_layer_hooks.get_layer_count != nullptr) return db_layer_hooks.get_layer_count(conn, count);
  *count = 0;
  return 0;
}
