// core_requests.h: handlers of the session's core requests (errors, transactions, stream life cycle,
// stream specification, the client's release, the end of the session) and two checks other handlers
// share. Each handler reads its arguments from server->channel, answers through clntret and returns
// its code; a failed argument read answers -10.
#pragma once

#include "server/srvr_info.h"

extern "C" {

int SV_get_connection_error(srvr_info* server);         // 0
int SV_get_connection_error_string(srvr_info* server);  // 1
int SV_get_stream_error(srvr_info* server);             // 2
int SV_start_trans(srvr_info* server);                  // 20
int SV_commit_trans(srvr_info* server);                 // 21
int SV_rollback(srvr_info* server);                     // 22
int SV_stop_engine(srvr_info* server);                  // 23 (session_end.cpp)
int SV_stream_create(srvr_info* server);                // 44
int SV_stream_free(srvr_info* server);                  // 45
int SV_stream_close(srvr_info* server);                 // 46
int SV_set_stream_spec(srvr_info* server);              // 47
int SV_get_stream_spec(srvr_info* server);              // 48
int SV_receive_client_release(srvr_info* server);       // 218

// The catalogue text of code into text[cap] (UTF-8, one line). 0; -1011 when no catalogue was read;
// -66 when the catalogue has no text for the code or cap is below 1.
int get_connection_error_string(srvr_info* server, int code, char* text, int cap);

// -432 when table is registered as an archive's history table; 0 when it is not, or is not registered
// (-220) or not found (-37); any other failure of the registration lookup is answered as it is.
// Requires: the registration cache exists.
int S_check_history(srvr_info* server, const char16_t* table);

// 0 for a name without a '.' outside double quotes (left unchecked); otherwise -322 when its table, its
// database (when given) or its owner (when given and not double-quoted) is not a regular identifier, or
// the parse's code.
int S_check_table_name(srvr_info* server, const char16_t* table);
}
