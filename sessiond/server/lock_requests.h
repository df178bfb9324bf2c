// lock_requests.h: handlers of the session's lock requests: layer and area locks (lock, change, free one, free
// every lock of the connection, list a layer's locks), table locks (lock, free, list), object locks (lock, free,
// list), row locks (add, remove, list, a stream's row-locking mode; row locking is not available on this DBMS,
// so their workers answer -1008 after their checks) and the instance's lists of every lock, connection and user.
// Each reads its arguments from server->channel (a failed read answers -10), calls one worker of services/ and
// answers through clntret, then the reply records after a 0 (the counted lists: their count after any code).
#pragma once

#include "server/srvr_info.h"

extern "C" {
int SV_lock_layer(srvr_info* server);            // 9
int SV_lock_area(srvr_info* server);             // 10
int SV_mod_area_lock(srvr_info* server);         // 11
int SV_free_lock(srvr_info* server);             // 12
int SV_free_all_locks(srvr_info* server);        // 13
int SV_layer_get_locks(srvr_info* server);       // 73
int SV_table_lock(srvr_info* server);            // 93
int SV_table_free_lock(srvr_info* server);       // 94
int SV_table_get_locks(srvr_info* server);       // 95
int SV_row_lock_add(srvr_info* server);          // 160
int SV_row_lock_remove(srvr_info* server);       // 161
int SV_row_lock_get(srvr_info* server);          // 162
int SV_row_lock_get_by_user(srvr_info* server);  // 163
int SV_row_lock_set_stream(srvr_info* server);   // 164
int SV_objectlock_lock(srvr_info* server);       // 196
int SV_objectlock_unlock(srvr_info* server);     // 197
int SV_objectlock_get_list(srvr_info* server);   // 198
// The instance's lists: every layer, object, state and table lock, each connection's counters, each connected
// user, every version lock. Any session may read them.
int SV_connection_get_instance_layerlocks(srvr_info* server);    // 236
int SV_connection_get_instance_objectlocks(srvr_info* server);   // 237
int SV_connection_get_instance_statelocks(srvr_info* server);    // 238
int SV_connection_get_instance_tablelocks(srvr_info* server);    // 239
int SV_connection_get_instance_statistics(srvr_info* server);    // 240
int SV_connection_get_instance_users(srvr_info* server);         // 241
int SV_connection_get_instance_versionlocks(srvr_info* server);  // 242
}
