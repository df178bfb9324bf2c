// metadata_requests.h: handlers of the spatial-reference, metadata and locator requests. Each reads its whole request
// from server->channel (a failed read answers -10; a record the codec refuses answers the codec's code once all is
// read), calls one worker of services/admin_workers.h, services/metadata_workers.h or services/table_objects.h, and
// answers through clntret, then its reply records.
#pragma once

#include "server/srvr_info.h"

extern "C" {
int SV_table_add_locator(srvr_info* server);                    // 96
int SV_table_delete_locator(srvr_info* server);                 // 97
int SV_table_get_locator(srvr_info* server);                    // 98
int SV_update_sdodim_table(srvr_info* server);                  // 166
int SV_spatial_ref_alter(srvr_info* server);                    // 168
int SV_spatial_ref_create(srvr_info* server);                   // 169
int SV_spatial_ref_delete(srvr_info* server);                   // 170
int SV_spatial_ref_get_info(srvr_info* server);                 // 171
int SV_spatial_ref_get_info_list(srvr_info* server);            // 172
int SV_table_metadata_alter(srvr_info* server);                 // 173
int SV_table_metadata_add(srvr_info* server);                   // 174
int SV_table_metadata_delete(srvr_info* server);                // 175
int SV_table_metadata_delete_where(srvr_info* server);          // 176
int SV_table_metadata_get_list(srvr_info* server);              // 177
int SV_metadata_get_by_id(srvr_info* server);                   // 178
int SV_metadata_get_list(srvr_info* server);                    // 179
int SV_locator_alter(srvr_info* server);                        // 183
int SV_locator_create(srvr_info* server);                       // 184
int SV_locator_delete(srvr_info* server);                       // 185
int SV_locator_get_info(srvr_info* server);                     // 186
int SV_locator_get_info_by_id(srvr_info* server);               // 187
int SV_locator_get_info_list(srvr_info* server);                // 188
int SV_connection_instance_metadata_add(srvr_info* server);     // 284
int SV_connection_instance_metadata_alter(srvr_info* server);   // 285
int SV_connection_instance_metadata_delete(srvr_info* server);  // 286
}
