// layer_requests.h: handlers of the session's layer requests (create, delete, alter, one layer or all of them,
// grants, statistics, shape-attribute names, the layers table's change time). Each reads its arguments from
// server->channel (a failed read answers -10), runs its checks, calls one worker of services/layers.h and
// answers through clntret, then the reply records after a 0. Layer records go out with their database name as
// one blank and its first 30 characters.
#pragma once

#include "server/srvr_info.h"

extern "C" {
int SV_layer_create(srvr_info* server);                // 3
int SV_layer_delete(srvr_info* server);                // 4
int SV_layer_alter(srvr_info* server);                 // 5
int SV_get_layer_struct(srvr_info* server);            // 6 (by id) and 7 (by table and column)
int SV_get_all_layers(srvr_info* server);              // 8
int SV_layer_grant_access(srvr_info* server);          // 69
int SV_layer_revoke_access(srvr_info* server);         // 70
int SV_layer_statistics(srvr_info* server);            // 71
int SV_layer_si_statistics(srvr_info* server);         // 72
int SV_layer_shape_attr_name(srvr_info* server);       // 74
int SV_layers_table_last_modified(srvr_info* server);  // 75
int SV_layer_shape_attr_name_resolve(srvr_info* server);  // 165
}
