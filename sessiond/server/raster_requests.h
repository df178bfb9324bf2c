// raster_requests.h: handlers of the raster catalogue requests: raster columns (create, alter, remove, read,
// list, grant, revoke), bands (alter, create, delete, read, list, their stored objects) and rasters (create,
// delete, read, attach and detach a band).
//
// Each handler reads all its arguments before it refuses anything (a failed read answers -10, a name too long
// -322, a record the codec refuses its code), calls one worker of raster/ and answers with its code, followed on 0
// by what the request returns. Requests 129, 130, 131 and 249 are read by their workers.
#pragma once

#include "server/srvr_info.h"

extern "C" {

int SV_rastercolumn_alter(srvr_info* server);          // 129
int SV_rastercolumn_create(srvr_info* server);         // 130
int SV_rastercolumn_delete(srvr_info* server);         // 131
int SV_rastercolumn_get_by_id(srvr_info* server);      // 132
int SV_rastercolumn_get_by_name(srvr_info* server);    // 133
int SV_rastercolumn_get_list(srvr_info* server);       // 134
int SV_rastercolumn_grant_access(srvr_info* server);   // 135
int SV_rastercolumn_revoke_access(srvr_info* server);  // 136
int SV_rasterband_alter(srvr_info* server);            // 137
int SV_rasterband_create(srvr_info* server);           // 138
int SV_rasterband_delete(srvr_info* server);           // 139
int SV_rasterband_get_by_id(srvr_info* server);        // 140
int SV_rasterband_get_list(srvr_info* server);         // 141
int SV_raster_create(srvr_info* server);               // 142
int SV_raster_delete(srvr_info* server);               // 143
int SV_raster_get_by_id(srvr_info* server);            // 144
int SV_raster_add_band(srvr_info* server);             // 145
int SV_raster_drop_band(srvr_info* server);            // 146
// 209 and 210: clients of this protocol never send a request after them; nothing is read and nothing answered.
int SV_rasterband_get_stats(srvr_info* server);
int SV_rasterband_get_colormap(srvr_info* server);
int SV_rasterband_get_object(srvr_info* server);       // 249
}
