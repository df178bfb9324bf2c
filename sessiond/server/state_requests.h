// state_requests.h: handlers of the session's state requests: states made (a child, a new edit state), opened,
// closed, locked, unlocked, deleted alone or as a chain, merged, trimmed and saved to base, read alone or by a where
// clause, the state tree compressed and its log read, and the archive of a range of states. A state id arrives as
// one long (widened with its sign) from clients below release 89100, else as an int64; request 271 always sends
// int64 ids. Each reads its whole request (a failed read answers -10), calls one worker of services/ and answers
// through clntret, then the reply records after a 0.
#pragma once

#include "server/srvr_info.h"

extern "C" {
int SV_state_close(srvr_info* server);                  // 106
int SV_state_compress_tree(srvr_info* server);          // 107
int SV_state_create(srvr_info* server);                 // 108
int SV_state_delete(srvr_info* server);                 // 109
int SV_state_delete_range(srvr_info* server);           // 110
int SV_state_lock(srvr_info* server);                   // 111
int SV_state_merge(srvr_info* server);                  // 112
int SV_state_open(srvr_info* server);                   // 113
int SV_state_trim_tree(srvr_info* server);              // 114
int SV_state_unlock(srvr_info* server);                 // 115
int SV_state_get(srvr_info* server);                    // 116
int SV_state_get_list(srvr_info* server);               // 117
int SV_state_new_edit(srvr_info* server);               // 254
int SV_state_save_to_base(srvr_info* server);           // 260
int SV_state_archive_tables(srvr_info* server);         // 271
int SV_statetree_get_compress_info(srvr_info* server);  // 277
}
