// registration_requests.h: handlers of the registration requests: register a table, change and remove a
// registration, read one by id or by table name, list them, and list those changed between two states.
//
// Each handler reads all its arguments first (a failed read answers -10; a name the codec could not take whole
// answers -322, a record's text -66), tests the read-only setting where it writes, runs its checks and one worker
// of services/registration_*.h on the session's registration cache, and answers with clntret. Registrations sent
// to the client carry their database name behind one blank (" " and the stored name's first 30 units).
#pragma once

#include "server/srvr_info.h"

extern "C" {

int SV_registration_alter(srvr_info* server);                // 76
int SV_registration_create(srvr_info* server);               // 77
int SV_registration_delete(srvr_info* server);               // 78
int SV_registration_get_by_id(srvr_info* server);            // 79
int SV_registration_get_by_name(srvr_info* server);          // 80
int SV_registration_get_difference_list(srvr_info* server);  // 81
int SV_registration_get_list(srvr_info* server);             // 82

// The registration as clients see it: the database name rewritten to " " + its first 30 units.
void sv_registration_for_client(_TZ_Registration* reg);
}
