// state_rows.h: states created, opened, closed, deleted and trimmed through the instance's state routines,
// the check that a chain of states may be deleted, and the direct insert of a state row used when an instance
// is set up or repaired.
//
// The calls run on the connection's secondary connection and commit there at once, apart from the user's
// transaction; deletions run on the primary connection (in calls of 200 states, committed together), or on
// the secondary inside a trim. A routine's code -200xx becomes the layer code + 20000 (-25 no permission, -172 no such
// state, -175 children, -179 used by a version); another failure is -51 with the DBMS code kept in the
// extended error. Every failure rolls back the connection the call ran on.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

extern "C" {

// A new state under the last id of info->lineage (0 when the list is empty), on info->lineage_name, closed at
// its creation when info->closing_time is not 0, with the connection's State Mark. Out values are cleared
// first. 0, a routine code, -51.
int DB_sp_states_def_insert(_DB_InstanceRecord* conn, const _TZ_StateInfo* info, int64_t* new_state_id,
                            int64_t* new_lineage_name, int32_t* creation_time);
// A new open edit state owned by info->owner (the caller, unless the caller is the administrator) under the
// last id of info->lineage, closing that parent, with the connection's exclusive edit lock. Clears the
// connection's user-transaction flag on success. 0, -1 when the connection has no process record, a routine
// code, -51.
int DB_sp_states_new_edit(_DB_InstanceRecord* conn, const _TZ_StateInfo* info, int64_t* new_state_id,
                          int64_t* new_lineage_name, int32_t* creation_time);
// Closes the state (info->closing_time not 0) or opens it; *time is the DBMS's time of the call.
int DB_sp_states_def_update(_DB_InstanceRecord* conn, const _TZ_StateInfo* info, int32_t* time);
// Deletes the states (children before parents); one state that has children is refused with -175 first.
// 0 states: 0.
int DB_sp_states_def_delete(_DB_InstanceRecord* conn, const int64_t* state_ids, int count);
// Trims the chain between low and high: the listed states (those strictly between) go and high takes low's
// place, or, when low is 0, high is folded into the base state. All of it commits together or not at all.
int DB_sp_states_def_trim_lineage(_DB_InstanceRecord* conn, const int64_t* state_ids, int count, int64_t low_id,
                                  int64_t high_id);
// 0 when the chain from start down to end may be deleted, else the routine's code; nothing is committed or
// rolled back here.
int DB_state_range_delete_ok(_DB_InstanceRecord* conn, int64_t start_id, int64_t end_id);
// Inserts the state row (info->state_id, owner, the DBMS clock as both times, parent 0, lineage_name)
// directly on the secondary connection and commits. 0, -51.
int DB_states_def_insert(_DB_InstanceRecord* conn, const _TZ_StateInfo* info);

// Entries of an older interface: they log that they were called and answer -1.
int DB_states_def_delete(_DB_InstanceRecord* conn);
int DB_states_def_trim_lineage(_DB_InstanceRecord* conn);
int DB_states_def_update(_DB_InstanceRecord* conn);

}  // extern "C"
