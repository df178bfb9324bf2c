// state_operations.cpp: the single-state workers of the state tree (see state_operations.h). Each takes its
// automatic locks first, reads what it changes, refuses before it writes, then writes through the state writers.
#include "services/state_operations.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "schema/state_locks.h"
#include "services/registration_cache.h"
#include "services/state_cache.h"
#include "services/states.h"
#include "services/state_support.h"
#include "services/state_writers.h"
#include "services/worker_common.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/delta_rows.h"
#include "versions/state_rows.h"
#include "versions/states.h"

namespace {

constexpr int kDelete = SV_RIGHT_DELETE, kInsert = SV_RIGHT_INSERT, kUpdate = SV_RIGHT_UPDATE;
using RegList = SvRegList;

// 1 when the flag says so, else the check's code (kept) or 0.
int has(srvr_info* server, int (*check)(_DB_InstanceRecord*, int64_t, int*), int64_t state_id, int* flag) {
  *flag = 0;
  int status = check(server->conn, state_id, flag);
  return status == 0 ? 0 : sv_keep_xerr(server, status);
}

// The registrations of the tables the listed states modified. 0 or the code.
int modified_tables(srvr_info* server, const std::u16string& list, RegList* out) {
  TZS_Bitmap* bitmap = nullptr;
  if (int status = sv_registration_bitmap(server, &bitmap); status != 0) return status;
  int status = DB_state_list_get_modified_mvtables(server->conn, nullptr, list.c_str(), 0, bitmap);
  if (status != 0)
    sv_keep_xerr(server, status);
  else
    status = sv_modified_registrations(server, bitmap, &out->items, &out->count);
  TZS_Bitmap_Destroy(bitmap);
  return status;
}

// The first multiversion table that lacks one of the rights, logged; -25, or 0 when every one grants them.
int check_rights(srvr_info* server, const RegList& tables, int rights, const char* what) {
  for (int i = 0; i < tables.count; ++i) {
    const _TZ_Registration& reg = tables.items[i];
    if ((reg.object_flags & TZ_REG_MULTIVERSION) == 0) continue;
    if ((reg.permissions & rights) == rights) continue;
    TZS_print_tzeerr(&server->errlog, 0, "%U lacks sufficent rights to %s on table %U.\n", server->user_name, what,
                     sv_registration_name(reg).c_str());
    return sv_keep_code(server, TZE_NO_PERMISSIONS);
  }
  return 0;
}

// Builds the child record under the parent (owner, lineage, count, lineage name) for a write.
int child_record(srvr_info* server, const _TZ_StateInfo& parent, const _TZ_StateInfo& asked, SvState* child) {
  child->rec.closing_time = asked.closing_time;
  std::memcpy(child->rec.tag, asked.tag, sizeof child->rec.tag);
  TZS_wstrncpy(child->rec.owner, server->user_name, TZ_STATE_OWNER_LEN - 1);
  return sv_child_lineage(parent, child);
}

// Hands the written record to the caller: its lineage moves into *out.
void give(SvState* child, _TZ_StateInfo* out, int64_t id, int64_t lineage_name, int32_t created) {
  child->rec.state_id = id;
  child->rec.lineage_name = lineage_name;
  child->rec.creation_time = created;
  *out = child->rec;
  child->rec.lineage = nullptr;
}

// Removes the state's rows from every table it modified, then its marks; a table that cannot be cleared stops
// before the state row goes (its rows would stay behind a deleted state).
int remove_state_rows(srvr_info* server, const std::u16string& list, int64_t state_id, int rights, const char* what,
                      bool single) {
  RegList tables;
  if (int status = modified_tables(server, list, &tables); status != 0) return status;
  if (int status = check_rights(server, tables, rights, what); status != 0) return status;
  for (int i = 0; i < tables.count; ++i) {
    const _TZ_Registration& reg = tables.items[i];
    if ((reg.object_flags & TZ_REG_MULTIVERSION) == 0) continue;
    int status = single ? DB_registered_table_remove_state(server->conn, &reg, state_id)
                        : DB_registered_table_remove_state_list(server->conn, &reg, list.c_str());
    if (status == 0) continue;
    sv_keep_xerr(server, status);
    if (single)
      TZS_print_tzeerr(&server->errlog, 0, "Warning: Unable to remove state %lld from table %U, error = %d\n",
                       (long long)state_id, sv_registration_name(reg).c_str(), status);
    else
      TZS_print_tzeerr(&server->errlog, 0, "Warning: Unable to remove states (%U) from table %U, error = %d\n",
                       list.c_str(), sv_registration_name(reg).c_str(), status);
    sv_log_dbms_lines(server);
    return status;
  }
  return 0;
}

// Opens or closes the state under an Auto Exclusive lock: its owner or the administrator only; a state already so
// answers 0 and writes nothing; a closed state with children stays closed (-175). The cached copies follow.
int set_open(srvr_info* server, int64_t state_id, bool open) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  SvStateAutoLocks locks(server);
  if (int status = locks.take(state_id, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE); status != 0) return status;
  SvState st;
  if (int status = sv_state_read(server, state_id, 0, &st); status != 0) return status;
  if (!state_user_has_access(server, &st.rec, SV_STATE_ACCESS_WRITE)) return sv_keep_code(server, TZE_NO_PERMISSIONS);
  if (open == (st.rec.closing_time == 0)) return 0;
  if (open) {
    int children = 0;
    if (int status = has(server, DB_state_has_children, state_id, &children); status != 0) return status;
    if (children) return sv_keep_code(server, TZE_STATE_HAS_CHILDREN);
  }
  st.rec.closing_time = open ? 0 : 1;  // any non-zero time closes; the routine stamps the DBMS's time
  int32_t when = 0;
  int status = Hubctl_State_Update_Def(server, &st.rec, &when, nullptr);
  if (status != 0) return status;
  if (!open) st.rec.closing_time = when;
  S_set_stream_last_modified(server, &st.rec, when);
  return 0;
}

}  // namespace

extern "C" {

int state_create(srvr_info* server, _TZ_StateInfo* state, int64_t parent_id) {
  if (server == nullptr || state == nullptr) return TZE_INVALID_POINTER;
  // It writes a state row like every other state operation, so a read-only server refuses it too.
  if (int code = sv_read_only(server); code != 0) return code;
  SvStateAutoLocks locks(server);
  if (int status = locks.take(parent_id, SM_STATE_LOCK_AUTO_SHARED_STATE); status != 0) return status;
  SvState parent;
  if (int status = sv_state_read(server, parent_id, 1, &parent); status != 0) return status;
  if (parent.rec.closing_time == 0) return sv_keep_code(server, TZE_PARENT_NOT_CLOSED);
  SvState child;
  if (int status = child_record(server, parent.rec, *state, &child); status != 0) return sv_keep_code(server, status);
  int64_t id = 0, name = 0;
  int32_t created = 0;
  int status = Hubctl_State_Insert_Def(server, &child.rec, &id, &name, &created);
  if (status != 0) return status;
  give(&child, state, id, name, created);
  sv_state_made(server, *state, parent_id);
  return 0;
}

int state_new_edit(srvr_info* server, _TZ_StateInfo* state, int64_t parent_id) {
  if (server == nullptr || state == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  SvStateAutoLocks locks(server);
  if (int status = locks.take(parent_id, SM_STATE_LOCK_AUTO_SHARED_STATE); status != 0) return status;
  SvState parent;
  if (int status = sv_state_read(server, parent_id, 1, &parent); status != 0) return status;
  const bool open_parent = parent.rec.closing_time == 0;
  if (open_parent) {
    // The routine closes an open parent: nobody else may build on it meanwhile.
    locks.release(parent_id);
    if (int status = locks.take(parent_id, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE); status != 0) return status;
  }
  if (!state_user_has_access(server, &parent.rec, open_parent ? SV_STATE_ACCESS_WRITE : SV_STATE_ACCESS_READ)) return sv_keep_code(server, TZE_NO_PERMISSIONS);
  SvState child;
  if (int status = child_record(server, parent.rec, *state, &child); status != 0) return sv_keep_code(server, status);
  child.rec.state_id = parent_id;
  int64_t id = 0, name = 0;
  int32_t created = 0;
  int status = Hubctl_State_New_Edit(server, &child.rec, &id, &name, &created);
  if (status != 0) return status;
  // The routine wrote this connection's Exclusive State lock on the new state; the local list learns of it.
  SM_state_lock_record(server->shared, id, SM_STATE_LOCK_EXCLUSIVE_STATE);
  // It closed an open parent too: this session's copies of the parent say so from now on (a copy that still
  // said open would let a delete of the parent skip its test for children).
  if (open_parent) {
    parent.rec.closing_time = created;
    S_set_stream_last_modified(server, &parent.rec, created);
  }
  child.rec.closing_time = 0;
  give(&child, state, id, name, created);
  sv_state_made(server, *state, parent_id);
  return 0;
}

int state_open(srvr_info* server, int64_t state_id) { return set_open(server, state_id, true); }

int state_close(srvr_info* server, int64_t state_id) { return set_open(server, state_id, false); }

int state_lock(srvr_info* server, int64_t state_id, int lock_type) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  if (server->read_only) {
    const bool exclusive = lock_type == SM_STATE_LOCK_EXCLUSIVE_TREE || lock_type == SM_STATE_LOCK_EXCLUSIVE_STATE ||
                           lock_type == SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE;
    return exclusive ? server->read_only_code : 0;
  }
  SvState st;
  if (int status = sv_state_read(server, state_id, 0, &st); status != 0) return status;
  int status = SM_state_lock_add(server->shared, state_id, lock_type);
  return status == 0 ? 0 : sv_keep_code(server, status);
}

int state_unlock(srvr_info* server, int64_t state_id) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  if (server->read_only) return 0;
  int status = SM_state_lock_delete(server->shared, state_id, 0);
  return status == 0 ? 0 : sv_keep_code(server, status);
}

int state_remove(srvr_info* server, int64_t state_id, int check) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  SvStateAutoLocks locks(server);
  if (check)
    if (int status = locks.take(state_id, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE); status != 0) return status;
  SvState st;
  if (int status = sv_state_read(server, state_id, 0, &st); status != 0) return status;
  if (check && !state_user_has_access(server, &st.rec, SV_STATE_ACCESS_WRITE))
    return sv_keep_code(server, TZE_NO_PERMISSIONS);
  // Children are looked for whatever the record says of its closing, and for the compress too: an open state has
  // none, but a record read before another request closed the state would say open, and the deletion of the state
  // row refuses a parent only after its rows are gone. The refusal must come before any row goes.
  int flag = 0;
  if (int status = has(server, DB_state_has_children, state_id, &flag); status != 0) return status;
  if (flag) return sv_keep_code(server, TZE_STATE_HAS_CHILDREN);
  if (check) {
    if (int status = has(server, DB_state_has_versions, state_id, &flag); status != 0) return status;
    if (flag) return sv_keep_code(server, TZE_STATE_USED_BY_VERSION);
  }
  std::u16string list;
  if (int status = sv_state_list_text({state_id}, &list); status != 0) return sv_keep_code(server, status);
  if (int status = remove_state_rows(server, list, state_id, kDelete | kInsert | kUpdate, "delete states", true);
      status != 0)
    return status;
  if (int status = DB_state_unflag_modified_mvtables(server->conn, &st.rec); status != 0) {
    sv_keep_xerr(server, status);
    TZS_print_tzeerr(&server->errlog, 0,
                     "Warning: Unable to remove modified flags for state %lld, continuing. error = %d\n",
                     (long long)state_id, status);
    sv_log_dbms_lines(server);
  }
  int status = Hubctl_State_Delete_Def(server, &state_id, 1, st.rec.lineage_name, -1);
  if (status == 0) S_record_state_removed(server, state_id);
  return status;
}

int state_delete_range(srvr_info* server, int64_t low_id, int64_t high_id) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  const bool admin = sv_user_is_admin(server) != 0;
  SvStateAutoLocks locks(server);
  SvState low, high;
  if (int status = locks.take(low_id, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE, false); status != 0) return status;
  if (int status = sv_state_read(server, low_id, 1, &low); status != 0) return status;
  if (int status = locks.take(high_id, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE, false); status != 0) return status;
  if (int status = sv_state_read(server, high_id, 1, &high); status != 0) return status;
  if (!admin && (!state_user_has_access(server, &low.rec, SV_STATE_ACCESS_WRITE) || !state_user_has_access(server, &high.rec, SV_STATE_ACCESS_WRITE)))
    return sv_keep_code(server, TZE_NO_PERMISSIONS);
  const std::vector<int64_t> path = high.lineage();
  const int n = high.rec.lineage_count - low.rec.lineage_count;
  if (n <= 0 || size_t(low.rec.lineage_count) >= path.size() || path[size_t(low.rec.lineage_count)] != low_id)
    return sv_keep_code(server, TZE_STATE_NOT_IN_LINEAGE);
  std::vector<int64_t> chain(path.begin() + low.rec.lineage_count, path.end());
  chain.push_back(high_id);
  std::u16string list;
  if (int status = sv_state_list_text(chain, &list); status != 0) return sv_keep_code(server, status);
  for (size_t i = 1; i + 1 < chain.size(); ++i)
    if (int status = locks.take(chain[i], SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE, false); status != 0) return status;
  if (int status = DB_state_range_delete_ok(server->conn, low_id, high_id); status != 0)
    return sv_keep_xerr(server, status);
  if (int status = remove_state_rows(server, list, 0, kDelete | kInsert, "delete states", false); status != 0)
    return status;
  int status = Hubctl_State_Delete_Def(server, chain.data(), int(chain.size()), low.rec.lineage_name,
                                       high.rec.lineage_name);
  if (status != 0) return status;
  if (int flags = DB_state_list_unflag_modified_mvtables(server->conn, list.c_str()); flags != 0)
    TZS_print_tzeerr(&server->errlog, 0, "Unable to delete modified flags for deleted states, error = %d.\n", flags);
  for (int64_t id : chain) S_record_state_removed(server, id);
  return 0;
}

}  // extern "C"
