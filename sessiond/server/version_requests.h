// version_requests.h: the handlers of the version requests (99-105, 199-202) and of the in-transaction forms of
// version create and move (288, 269). Each reads its whole record before it refuses anything, runs its worker
// (services/versions.h) and answers.
#pragma once

#include "server/srvr_info.h"

extern "C" {
int SV_version_alter(srvr_info* server);                  // 99
int SV_version_change_state(srvr_info* server);           // 100
int SV_version_create(srvr_info* server);                 // 101
int SV_version_delete(srvr_info* server);                 // 102
int SV_version_rename(srvr_info* server);                 // 103
int SV_version_get(srvr_info* server);                    // 104
int SV_version_get_list(srvr_info* server);               // 105
int SV_version_lock(srvr_info* server);                   // 199
int SV_version_unlock(srvr_info* server);                 // 200
int SV_version_get_locks(srvr_info* server);              // 201
int SV_version_get_by_id(srvr_info* server);              // 202
int SV_version_change_state_in_trans(srvr_info* server);  // 269
int SV_version_create_in_trans(srvr_info* server);        // 288
}
