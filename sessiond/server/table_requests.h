// table_requests.h: handlers of the session's table, database and index requests. Each reads its arguments
// from server->channel (a failed read answers -10; an over-long name is read whole and answered -322),
// runs its checks, calls one worker of services/tables.h or services/table_objects.h and answers through
// clntret, then the reply records after a 0.
#pragma once

#include "server/srvr_info.h"

extern "C" {
int SV_table_calculate_stats(srvr_info* server);   // 14
int SV_table_create(srvr_info* server);            // 24
int SV_table_delete(srvr_info* server);            // 25
int SV_table_describe(srvr_info* server);          // 26
int SV_table_list(srvr_info* server);              // 27
int SV_database_list(srvr_info* server);           // 28
int SV_database_use(srvr_info* server);            // 29
int SV_table_get_permissions(srvr_info* server);   // 30
int SV_table_create_index(srvr_info* server);      // 31
int SV_table_delete_index(srvr_info* server);      // 32
int SV_layer_calculate_envelope(srvr_info* server); // 35
int SV_table_grant_access(srvr_info* server);      // 85
int SV_table_revoke_access(srvr_info* server);     // 86
int SV_table_rename(srvr_info* server);            // 87
int SV_table_create_view(srvr_info* server);       // 92
int SV_table_create_imv_view(srvr_info* server);   // 181
int SV_table_delete_imv_view(srvr_info* server);   // 182
int SV_table_create_long_index(srvr_info* server); // 217
}
