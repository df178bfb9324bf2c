// admin_requests.h: handlers of the administration and monitoring requests: the server configuration, the
// instance's status, control and list, DBTUNE keywords (listed, changed, deleted, imported, exported), the
// data-model change stamps and their polling, a server test, and connection queries (a property, the database
// time, table statistics, the administrator test). Each reads its whole request from server->channel (a failed
// read answers -10), calls one worker of services/admin_workers.h or the database layer, and answers through
// clntret, then its reply records. Administrator-only requests (215, 216, 233, 244, 262, 265) answer -25 to
// anyone else.
#pragma once

#include "server/srvr_info.h"

extern "C" {
int SV_connection_import_dbtune(srvr_info* server);          // 215
int SV_connection_export_dbtune(srvr_info* server);          // 216
int SV_serverconfig_get_info(srvr_info* server);             // 232
int SV_serverconfig_alter(srvr_info* server);                // 233
int SV_connection_get_instance_status(srvr_info* server);    // 243
int SV_connection_instance_control(srvr_info* server);       // 244
int SV_kdstable_get_timestamp(srvr_info* server);            // 250
int SV_kdstable_get_timestamp_list(srvr_info* server);       // 251
int SV_disable_tlm_check(srvr_info* server);                 // 252
int SV_enable_tlm_check(srvr_info* server);                  // 253
int SV_server_test(srvr_info* server);                       // 259
int SV_dbtune_get_list(srvr_info* server);                   // 261
int SV_dbtune_alter(srvr_info* server);                      // 262
int SV_dbtune_get_keyword_list(srvr_info* server);           // 263
int SV_dbtune_get_parameter_list(srvr_info* server);         // 264
int SV_dbtune_delete_data(srvr_info* server);                // 265
int SV_instance_get_list(srvr_info* server);                 // 268
int SV_connection_set_property(srvr_info* server);           // 276
int SV_connection_get_database_time(srvr_info* server);      // 280
int SV_connection_update_table_stats(srvr_info* server);     // 283
int SV_connection_is_admin(srvr_info* server);               // 287
}
