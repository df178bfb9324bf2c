// state_writers.h: the only calls through which the session writes rows of the state tree (a state made, a new
// edit state, a state opened or closed, states deleted, a chain trimmed) and drops the modified marks a save to
// base leaves, each bringing the shared state's lineage stamps up to date so that other sessions' cached states
// of those lineages are read again.
//
// Shared rules as in definition_writers.h: 0 = success, a negative TZ_ERROR_CODES value otherwise; the caller's
// record is not changed; a failure of the database layer is returned unchanged with its extended error copied
// into server->xerr and the shared state untouched (-409 and -1008 leave server->xerr alone); in direct-connect
// mode the instance share lock is taken again after each write. State ids are drawn by the state routines on
// this DBMS, so no id is drawn ahead from the shared state. Requires: the session's connection and shared-state
// handle are open; the caller's thread owns them.
#pragma once

#include <cstdint>

#include "server/srvr_info.h"
#include "tze/tze_records.h"

extern "C" {

// A new state under the last id of state->lineage on state->lineage_name (closed when state->closing_time is
// set), owned by the session user. *new_state_id, *lineage_name, *creation_time receive the new row's values;
// the new lineage's stamp takes the creation time.
int Hubctl_State_Insert_Def(srvr_info* server, const _TZ_StateInfo* state, int64_t* new_state_id,
                            int64_t* lineage_name, int32_t* creation_time);
// A new open edit state under the last id of state->lineage (the routine closes that parent and writes this
// connection's exclusive lock on the new state), then a new user transaction (start_transaction), whose result
// becomes the writer's. The new lineage and the parent's (state->lineage_name) take the creation time as stamp.
int Hubctl_State_New_Edit(srvr_info* server, const _TZ_StateInfo* state, int64_t* new_state_id,
                          int64_t* lineage_name, int32_t* creation_time);
// Closes the state (closing_time set) or opens it (0); *time1 and *time2 (either may be null) receive the time
// of the change, which also stamps the state's lineage.
int Hubctl_State_Update_Def(srvr_info* server, const _TZ_StateInfo* state, int32_t* time1, int32_t* time2);
// Deletes the states; on success stamps with the DBMS's time lineage 1, lineage 2 (when not -1) and every lineage
// that held one of the states before (read first), and releases this connection's explicit locks on the deleted
// states, in array order.
int Hubctl_State_Delete_Def(srvr_info* server, const int64_t* state_ids, int count, int64_t lineage1,
                            int64_t lineage2);
// Trims the chain (the listed states go, high takes low's place, or is folded into state 0 when low is 0);
// afterwards as Hubctl_State_Delete_Def with the low and the high state's lineages, the lineages holding the high
// state (those of every state below it) among those stamped. A failure releases nothing.
int Hubctl_State_Trim_Lineage(srvr_info* server, const int64_t* state_ids, int count, int64_t low_lineage,
                              int64_t high_lineage, int64_t low_id, int64_t high_id);
// Deletes the modified marks of the registrations in the lineage up to the saved state. The database layer's
// result as it stands: no error is kept and no lock taken again.
int Hubctl_Mvtables_Mod_Del_Base_Save(srvr_info* server, const int32_t* registration_ids, int count,
                                      int64_t state_id, int64_t lineage_name);
}
