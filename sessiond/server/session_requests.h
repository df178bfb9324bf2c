// session_requests.h: the session requests of a client: its application ids (194), the planner statistics of a
// table (195), row-id blocks by table name (205, 206), the tables that depend on a registered table (211), and
// the current and administrator user names (212, 213, answered without a code). Each reads its arguments in
// request order, runs its worker and answers.
#pragma once

#include "server/srvr_info.h"

extern "C" {
int SV_application_ids_set(srvr_info* server);                // 194
int SV_update_dbms_stats(srvr_info* server);                  // 195
int SV_rowids_get_range_by_name(srvr_info* server);           // 205
int SV_rowids_return_range_by_name(srvr_info* server);        // 206
int SV_registration_get_dependent_tables(srvr_info* server);  // 211
int SV_get_user_name(srvr_info* server);                      // 212
int SV_get_tzedba_name(srvr_info* server);                    // 213
}
