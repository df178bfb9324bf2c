// state_writers.cpp: the state-tree writers (see state_writers.h): the state routines' wrappers, then the lineage
// stamps and lock releases the rest of the instance reads.
#include "services/state_writers.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "core/dbms_properties.h"
#include "instance/instance_checks.h"
#include "schema/stamps.h"
#include "schema/state_locks.h"
#include "server/session_instance.h"
#include "services/lineage_stamps.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/state_rows.h"
#include "versions/states.h"
#include "versions/versions.h"

namespace {

// Steps after the database call: -1008 and a lost connection as they stand; in direct-connect mode the instance
// lock taken again; a failure's extended error kept for the client.
int finish(srvr_info* server, int status) {
  if (status == TZE_NOT_AVAILABLE_ON_DBMS || status == TZE_DBMS_CONNECTION_LOST) return status;
  if (server->threaded) DB_instance_lock(server->conn);
  if (status != 0) sv_keep_xerr(server, 0);
  return status;
}

// The row's owner is the session user; everything else is the caller's.
_TZ_StateInfo owned_copy(srvr_info* server, const _TZ_StateInfo* state) {
  _TZ_StateInfo local = *state;
  TZS_wstrncpy(local.owner, server->user_name, TZ_STATE_OWNER_LEN - 1);
  local.owner[TZ_STATE_OWNER_LEN - 1] = 0;
  return local;
}

// The lineages a deletion or trim changes, read before it: those of the two ends, and every lineage that holds
// one of the states (with `also`, when not -1): the lineage of each state below them loses those states. A failed
// read leaves the two ends.
std::vector<int64_t> lineages_changed(srvr_info* server, const int64_t* ids, int count, int64_t also,
                                      int64_t lineage1, int64_t lineage2) {
  std::vector<int64_t> states(ids, ids + count);
  if (also != -1) states.push_back(also);
  std::vector<int64_t> names;
  if (db_state_lineages_holding(server->conn, states.data(), int(states.size()), &names) != 0) names.clear();
  for (int64_t l : {lineage1, lineage2})
    if (l != -1 && std::find(names.begin(), names.end(), l) == names.end()) names.push_back(l);
  return names;
}

// After states went: every lineage that changed stamped with the DBMS's time, then this connection's explicit locks
// on them released.
void after_delete(srvr_info* server, const int64_t* ids, int count, const std::vector<int64_t>& lineages) {
  time_t now = 0;
  if (DB_dbms_current_time(server->conn, &now) != 0) now = std::time(nullptr);
  for (int64_t l : lineages) sv_stamp_lineage_at(server, l, now);
  for (int i = 0; i < count; ++i) SM_state_lock_delete(server->shared, ids[i], 0);
}

// A new state row owned by the session user: a plain state or an edit state (the routine ended the user transaction
// it replaces; the next one begins here), its lineage (and an edit state's parent's) stamped with its creation time.
int write_new_state(srvr_info* server, const _TZ_StateInfo* state, int64_t* new_state_id, int64_t* lineage_name,
                    int32_t* creation_time, bool edit) {
  if (server == nullptr || state == nullptr || new_state_id == nullptr) return TZE_INVALID_POINTER;
  *new_state_id = 0;
  _TZ_StateInfo local = owned_copy(server, state);
  int64_t name = 0;
  int32_t created = 0;
  int status = edit ? DB_sp_states_new_edit(server->conn, &local, new_state_id, &name, &created)
                    : DB_sp_states_def_insert(server->conn, &local, new_state_id, &name, &created);
  if (status == 0) {
    sv_stamp_lineage_at(server, name, created);
    // The edit routine closes an open parent: whoever keeps the parent (on the lineage the record names) reads it
    // again.
    if (edit && state->lineage_name != name) sv_stamp_lineage_at(server, state->lineage_name, created);
  }
  if (status == 0 && edit) {
    server->user_trans_open = 0;
    status = start_transaction(server);
  }
  if (lineage_name != nullptr) *lineage_name = name;
  if (creation_time != nullptr) *creation_time = created;
  return finish(server, status);
}

}  // namespace

extern "C" {

int Hubctl_State_Insert_Def(srvr_info* server, const _TZ_StateInfo* state, int64_t* new_state_id,
                            int64_t* lineage_name, int32_t* creation_time) {
  return write_new_state(server, state, new_state_id, lineage_name, creation_time, false);
}

int Hubctl_State_New_Edit(srvr_info* server, const _TZ_StateInfo* state, int64_t* new_state_id,
                          int64_t* lineage_name, int32_t* creation_time) {
  return write_new_state(server, state, new_state_id, lineage_name, creation_time, true);
}

int Hubctl_State_Update_Def(srvr_info* server, const _TZ_StateInfo* state, int32_t* time1, int32_t* time2) {
  if (server == nullptr || state == nullptr) return TZE_INVALID_POINTER;
  _TZ_StateInfo local = *state;
  int32_t when = 0;
  int status = DB_sp_states_def_update(server->conn, &local, &when);
  if (status == 0) {
    sv_stamp_lineage_at(server, local.lineage_name, when);
    if (time1 != nullptr) *time1 = when;
    if (time2 != nullptr) *time2 = when;
  }
  return finish(server, status);
}

int Hubctl_State_Delete_Def(srvr_info* server, const int64_t* state_ids, int count, int64_t lineage1,
                            int64_t lineage2) {
  if (server == nullptr || (state_ids == nullptr && count > 0)) return TZE_INVALID_POINTER;
  const std::vector<int64_t> lineages = lineages_changed(server, state_ids, count, -1, lineage1, lineage2);
  int status = DB_sp_states_def_delete(server->conn, state_ids, count);
  status = finish(server, status);
  if (status == 0) after_delete(server, state_ids, count, lineages);
  return status;
}

int Hubctl_State_Trim_Lineage(srvr_info* server, const int64_t* state_ids, int count, int64_t low_lineage,
                              int64_t high_lineage, int64_t low_id, int64_t high_id) {
  if (server == nullptr || (state_ids == nullptr && count > 0)) return TZE_INVALID_POINTER;
  // What descends from the high state sees the chain go as well.
  const std::vector<int64_t> lineages =
      lineages_changed(server, state_ids, count, high_id, low_lineage, high_lineage);
  int status = DB_sp_states_def_trim_lineage(server->conn, state_ids, count, low_id, high_id);
  status = finish(server, status);
  if (status == 0) after_delete(server, state_ids, count, lineages);
  return status;
}

int Hubctl_Mvtables_Mod_Del_Base_Save(srvr_info* server, const int32_t* registration_ids, int count,
                                      int64_t state_id, int64_t lineage_name) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  return DB_sp_del_mvtables_mod_base_save(server->conn, registration_ids, count, state_id, lineage_name);
}

}  // extern "C"
