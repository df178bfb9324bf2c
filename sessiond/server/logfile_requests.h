// logfile_requests.h: handlers of the log-file requests: the older forms by name or by the descriptor of a log
// file opened here (open, close, delete, add ids, sort, count, envelope, persistence, combine, copy, new name, a
// stream's automatic log file) and the newer forms that exchange whole log-file records (open, find, list, make,
// change, count, read and remove ids, share). Each reads its whole record from server->channel (a failed read
// answers -10), calls one worker of services/logfiles.h and answers through clntret, then the reply records
// after a 0. None tests the read-only setting.
#pragma once

#include "server/srvr_info.h"

extern "C" {
int SV_open_log(srvr_info* server);             // 15
int SV_close_log(srvr_info* server);            // 16
int SV_delete_log(srvr_info* server);           // 17
int SV_log_id(srvr_info* server);               // 18
int SV_log_id_list(srvr_info* server);          // 19
int SV_sort_log(srvr_info* server);             // 33
int SV_count_log(srvr_info* server);            // 34
int SV_get_envelope_by_log(srvr_info* server);  // 36
int SV_set_log_type(srvr_info* server);         // 38
int SV_log_combine(srvr_info* server);          // 39
int SV_log_copy(srvr_info* server);             // 40
int SV_make_log_name(srvr_info* server);        // 41
int SV_set_logfile(srvr_info* server);          // 58
int SV_log_open_by_loginfo(srvr_info* server);  // 150
int SV_log_get_by_name(srvr_info* server);      // 151
int SV_log_get_by_owner(srvr_info* server);     // 152
int SV_log_get_by_table(srvr_info* server);     // 153
int SV_log_get_open_loginfo(srvr_info* server); // 154
int SV_log_create(srvr_info* server);           // 155
int SV_log_alter(srvr_info* server);            // 156
int SV_log_count_ids(srvr_info* server);        // 157
int SV_log_get_id_list(srvr_info* server);      // 158
int SV_log_delete_id_list(srvr_info* server);   // 159
int SV_log_grant_access(srvr_info* server);     // 192
int SV_log_revoke_access(srvr_info* server);    // 193
}
