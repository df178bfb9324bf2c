// server_callbacks.h: the entries of SV_CallbackRecord through which the database layer asks the session
// for registrations, process records, layer stamps, archives and the clean-up after a rollback.
//
// Shared rules: each entry takes the session's srvr_info as its first argument (void*, as the record
// holds it) and answers 0 or a negative TZ_ERROR_CODES value; -66 for a missing argument (or a session
// without a registration cache). They run on the thread that called the layer and take no locks.
#pragma once

#include <ctime>

#include "core/callbacks.h"
#include "server/srvr_info.h"
#include "versions/registry.h"

extern "C" {

// This connection's process record (owned by the shared-state handle). -66 without an out pointer; -1
// when the shared state has none.
int CB_proc_info_get_ours(void* server, _SM_PinfoRecord** record);
// The process record of connection `connection_id`. -66; -1 when there is none.
int CB_proc_info_get_by_id(void* server, int connection_id, _SM_PinfoRecord** record);
// The registration of a qualified table name through the registration cache (rights in permissions):
// -220 not registered, -25 no rights, -37 hidden from the client's release.
int CB_registration_get_by_name(void* server, const char16_t* table, _TZ_Registration* reg);
// The same by id; -219 for an id below 1.
int CB_registration_get_by_id(void* server, int registration_id, _TZ_Registration* reg);
// Lists stay owned by the registration cache: freeing does nothing and answers the count.
// The registered columns of a table from the registration cache (its own list; an unregistered table answers
// 0 with count 0); -66 for a null argument or a session without a cache.
int CB_registered_column_get_list(void* server, const char16_t* table, _TZ_RegisteredColumn** list,
                                  int16_t* count);
int CB_registered_column_free_list(int count, _TZ_RegisteredColumn* list);
// Forgets what the session cached for the transaction being rolled back: the multiversion tables marked
// modified in the current edit state (bitmap freed, state id -1) and the open transaction's array.
// Returns the server pointer.
void* CB_rollback_cleanup(void* server);
// The time of the last definition change of the layers as this connection sees it.
time_t layer_get_time_of_last_DDL(void* server, int layer_id, _DB_InstanceRecord* conn);
// The same for the raster columns, one stamp for all of them.
time_t rastercolumn_get_time_of_last_DDL(void* server);

// Fills the session's entries of `record` (other slots stay as they are) and sets its server pointer.
void sv_fill_callbacks(SV_CallbackRecord* record, srvr_info* server);
}
