// archive_requests.h: the handlers of the archive requests: an archive made and ended, and its record read by
// either table. The archive run over a state range is request 271 (state_requests.h).
#pragma once

#include "server/srvr_info.h"

int SV_archive_create(srvr_info* server);                       // 266
int SV_archive_delete(srvr_info* server);                       // 267
int SV_archive_get_info_by_archiving_table(srvr_info* server);  // 281
int SV_archive_get_info_by_history_table(srvr_info* server);    // 282
