// maintenance_requests.h: handlers of the table maintenance requests: a multiversioned table made
// single-version again, a UUID column filled, an index rebuilt, a user's privileges on a table, and the
// connection's keyset table (made, ids handed out, a keyset's rows deleted, dropped). Each reads its whole
// request before it refuses anything (a failed read answers -10) and answers through clntret.
#pragma once

#include "server/srvr_info.h"

extern "C" {
int SV_registration_alter_make_single_version(srvr_info* server);  // 231
int SV_table_populate_uuid_column(srvr_info* server);              // 246
int SV_table_rebuild_index(srvr_info* server);                     // 247
int SV_keysettable_create(srvr_info* server);                      // 272
int SV_keysettable_remove(srvr_info* server);                      // 273
int SV_keysettable_delete_keyset_id(srvr_info* server);            // 274
int SV_keysettable_get_keyset_id(srvr_info* server);               // 275
int SV_table_get_user_permissions(srvr_info* server);              // 278
}
