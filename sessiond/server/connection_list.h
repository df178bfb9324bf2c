// connection_list.h: the process-wide list of session records (Server_Connection_List_Head, srvr_info.h),
// guarded by one mutex: start-up adds a session's record, its end removes it, and the stop handler walks it.
#pragma once

#include "server/srvr_info.h"

extern "C" {

void sv_list_push(srvr_info* server);
// Unlinks server when listed. The record is not freed.
void sv_list_remove(srvr_info* server);
srvr_info* sv_list_head(void);
// Empties the list and returns its former head (the records stay linked through next).
srvr_info* sv_list_take_all(void);
}
