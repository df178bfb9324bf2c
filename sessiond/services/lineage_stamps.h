// lineage_stamps.h: a lineage's stamp in the shared state moved, so that other sessions read their copies of the
// lineage's states and modified marks again. The state writers stamp what they change; the user transaction's
// commit stamps the lineage a save to base in it cleared. A failed stamp is not reported: the caller's change stands.
#pragma once

#include <cstdint>
#include <ctime>

#include "server/srvr_info.h"

extern "C" {

// Moves the lineage's stamp to the DBMS's time (the clock's when the DBMS cannot tell), or past the stamp it has.
void sv_stamp_lineage(srvr_info* server, int64_t lineage_name);
// The same at a time the caller read.
void sv_stamp_lineage_at(srvr_info* server, int64_t lineage_name, time_t when);

}
