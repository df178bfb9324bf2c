// state_merge.cpp: merge and save to base (see state_merge.h), over the database layer's copy and fold of
// delta-table rows.
#include "services/state_merge.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "features/lineage_strings.h"
#include "features/state_copy.h"
#include "features/state_fold.h"
#include "schema/state_locks.h"
#include "services/lineage_stamps.h"
#include "services/registration_cache.h"
#include "services/state_cache.h"
#include "services/state_support.h"
#include "services/state_writers.h"
#include "services/worker_common.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/delta_rows.h"
#include "versions/states.h"

namespace {

constexpr int kDelete = SV_RIGHT_DELETE, kInsert = SV_RIGHT_INSERT, kUpdate = SV_RIGHT_UPDATE;
// The flag that lets a versioned table keep its unique indexes on the adds table also registers it for saving to
// base: only such a table can take a branch's edits straight into its business table.
constexpr int32_t kBaseSave = TZ_REG_MV_UNIQUE_INDEXES;

using RegList = SvRegList;

int32_t high_word(int64_t v) { return int32_t(uint64_t(v) >> 32); }
int32_t low_word(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// The merge state made so far, and the tables rows were copied into; a failure takes both away again.
struct MergeUndo {
  srvr_info* server;
  SvState* state;
  std::vector<_TZ_Registration> copied;
  bool armed = false;
  ~MergeUndo() {
    if (!armed) return;
    SvSavedError keep(server);
    for (const _TZ_Registration& reg : copied) DB_registered_table_remove_state(server->conn, &reg, state->rec.state_id);
    int64_t id = state->rec.state_id;
    if (Hubctl_State_Delete_Def(server, &id, 1, state->rec.lineage_name, -1) == 0) S_record_state_removed(server, id);
  }
};

}  // namespace

extern "C" {

int state_merge(srvr_info* server, int64_t target_id, int64_t source_id, _TZ_StateInfo* merged) {
  if (server == nullptr || merged == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  // The base state has no branch: nothing bounds what would be copied.
  if (source_id == 0) return sv_keep_code(server, TZE_INVALID_STATE_ID);
  SvStateAutoLocks locks(server);
  if (int status = locks.take(target_id, SM_STATE_LOCK_AUTO_SHARED_STATE); status != 0) return status;
  if (int status = locks.take(source_id, SM_STATE_LOCK_AUTO_SHARED_STATE); status != 0) return status;
  SvState target, source;
  if (int status = sv_state_read(server, target_id, 1, &target); status != 0) return status;
  if (target.rec.closing_time == 0) return sv_keep_code(server, TZE_PARENT_NOT_CLOSED);
  if (int status = sv_state_read(server, source_id, 1, &source); status != 0) return status;

  SvState merge;
  std::memcpy(merge.rec.tag, target.rec.tag, sizeof merge.rec.tag);
  TZS_wstrncpy(merge.rec.owner, server->user_name, TZ_STATE_OWNER_LEN - 1);
  if (int status = sv_child_lineage(target.rec, &merge); status != 0) return sv_keep_code(server, status);
  int64_t id = 0, name = 0;
  int32_t created = 0;
  if (int status = Hubctl_State_Insert_Def(server, &merge.rec, &id, &name, &created); status != 0) return status;
  merge.rec.state_id = id;
  merge.rec.lineage_name = name;
  merge.rec.creation_time = created;
  merge.rec.closing_time = 0;
  sv_state_made(server, merge.rec, target_id);
  MergeUndo undo{server, &merge, {}, true};

  // The source's branch: its path from where it leaves the merge state's path, down to the source itself.
  std::vector<int64_t> merge_path = merge.lineage();
  merge_path.push_back(id);
  std::vector<int64_t> source_path = source.lineage();
  source_path.push_back(source_id);
  size_t j = 0;
  while (j < merge_path.size() && j < source_path.size() && merge_path[j] == source_path[j]) ++j;
  const std::vector<int64_t> branch(source_path.begin() + long(j), source_path.end());
  if (!branch.empty()) {
    // Deletes are recorded against what the merge state's path sees; the rows it sees are those of the target's
    // path, not the rows the copy itself adds to the merge state.
    std::u16string branch_list, merge_list, target_list;
    if (int status = sv_state_list_text(branch, &branch_list); status != 0) return sv_keep_code(server, status);
    if (int status = sv_state_list_text(merge_path, &merge_list); status != 0) return sv_keep_code(server, status);
    const std::vector<int64_t> target_path(merge_path.begin(), merge_path.end() - 1);
    if (int status = sv_state_list_text(target_path, &target_list); status != 0) return sv_keep_code(server, status);
    TZS_Bitmap* bitmap = nullptr;
    if (int status = sv_registration_bitmap(server, &bitmap); status != 0) return sv_keep_code(server, status);
    int status = DB_state_list_get_modified_mvtables(server->conn, nullptr, branch_list.c_str(), 0, bitmap);
    if (status != 0) {
      sv_keep_xerr(server, status);
      TZS_print_tzeerr(&server->errlog, 0, "Unable to fetch modification information for state %lld, error = %d.\n",
                       (long long)source_id, status);
      TZS_Bitmap_Destroy(bitmap);
      return status;
    }
    RegList tables;
    status = sv_modified_registrations(server, bitmap, &tables.items, &tables.count);
    TZS_Bitmap_Destroy(bitmap);
    if (status != 0) return status;
    for (int i = 0; i < tables.count; ++i) {
      const _TZ_Registration& reg = tables.items[i];
      if ((reg.permissions & (kDelete | kInsert)) == (kDelete | kInsert)) continue;
      TZS_print_tzeerr(&server->errlog, 0, "%U lacks sufficent rights to merge on table %U.\n", server->user_name,
                       sv_registration_name(reg).c_str());
      return sv_keep_code(server, TZE_NO_PERMISSIONS);
    }
    for (int i = 0; i < tables.count; ++i) {
      const _TZ_Registration& reg = tables.items[i];
      status = DB_registered_table_copy_changes(server->conn, &reg, id, 0, merge_list.c_str(), branch_list.c_str(),
                                                target_list.c_str());
      if (status == 0) {
        undo.copied.push_back(reg);
        status = DB_registered_table_mark_modified(server->conn, &reg, &merge.rec);
      }
      if (status != 0) {
        // An incomplete merge must not pass for a merge: it is undone whole.
        sv_keep_xerr(server, status);
        TZS_print_tzeerr(&server->errlog, 0, "Warning: Unable to merge state %lld into table %U, error = %d\n",
                         (long long)source_id, sv_registration_name(reg).c_str(), status);
        sv_log_dbms_lines(server);
        return status;
      }
    }
  }
  undo.armed = false;
  *merged = merge.rec;
  merge.rec.lineage = nullptr;
  return 0;
}

int state_save_to_base(srvr_info* server, int64_t state_id, int commit_each) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  if (!commit_each && !server->user_trans_open) return sv_keep_code(server, TZE_NO_USER_TRANSACTION);
  SvState st;
  if (int status = sv_state_read(server, state_id, 1, &st); status != 0) return status;
  RegList candidates;
  const int64_t limit = state_id + 1;
  if (int status = registration_get_modified_list(server->registry, 0, 0, high_word(limit), low_word(limit),
                                                  high_word(st.rec.lineage_name), low_word(st.rec.lineage_name), 0,
                                                  &candidates.items, &candidates.count);
      status != 0)
    return sv_keep_xerr(server, status);
  for (int i = 0; i < candidates.count; ++i) {
    const _TZ_Registration& reg = candidates.items[i];
    if ((reg.object_flags & kBaseSave) == 0) continue;
    if ((reg.permissions & (kDelete | kInsert | kUpdate)) == (kDelete | kInsert | kUpdate)) continue;
    TZS_print_tzeerr(&server->errlog, 0, "%U lacks sufficent rights to save to base on table %U.\n",
                     server->user_name, sv_registration_name(reg).c_str());
    return sv_keep_code(server, TZE_NO_PERMISSIONS);
  }
  _DB_LineageSubquery sq{};
  sq.bind = 1;
  if (int status = DB_state_partial_sublineage_subquery(server->conn, &st.rec, 0, &sq); status != 0)
    return sv_keep_xerr(server, status);
  std::vector<int32_t> saved;
  int status = 0;
  for (int i = 0; i < candidates.count && status == 0; ++i) {
    const _TZ_Registration& reg = candidates.items[i];
    if ((reg.object_flags & kBaseSave) == 0) continue;
    const std::u16string table = sv_registration_name(reg);
    status = DB_registered_table_save_to_base(server->conn, &reg, state_id, st.rec.lineage_name, &sq, nullptr,
                                              nullptr);
    if (status != 0) {
      sv_keep_xerr(server, status);
      TZS_print_tzeerr(&server->errlog, 0, "Error: Unable to save to base state %d->%lld for table %U, error = %d\n",
                       0, (long long)state_id, table.c_str(), status);
      sv_log_dbms_lines(server);
      break;
    }
    saved.push_back(reg.registration_id);
    if (!commit_each) continue;
    int32_t one = reg.registration_id;
    const char* what = nullptr;
    if ((status = Hubctl_Mvtables_Mod_Del_Base_Save(server, &one, 1, state_id, st.rec.lineage_name)) != 0)
      what = "Error: Unable to delete from mvtables_modified table after saving to base state %d->%lld for table %U, "
             "error = %d\n";
    else if ((status = DB_trans_def_commit(server->conn)) != 0)
      what = "Error: Unable to commit after saving to base state %d->%lld for table %U, error = %d\n";
    if (what != nullptr) {
      sv_keep_xerr(server, status);
      TZS_print_tzeerr(&server->errlog, 0, what, 0, (long long)state_id, table.c_str(), status);
      sv_log_dbms_lines(server);
      DB_trans_def_rollback(server->conn);
    }
  }
  std::free(sq.text);
  // The marks of the lineage go with its saved edits: the marks this session remembers making are read again at
  // its next edit, which marks its state anew (a trim or merge finds a table only by its marks). Other sessions
  // see the lineage's stamp move once the deletes are committed: now, table by table, or with the user
  // transaction.
  if (!saved.empty()) server->mv_modified_state_id = -1;
  if (commit_each && !saved.empty()) sv_stamp_lineage(server, st.rec.lineage_name);
  if (status != 0 || commit_each || saved.empty()) return status;
  status = Hubctl_Mvtables_Mod_Del_Base_Save(server, saved.data(), int(saved.size()), state_id, st.rec.lineage_name);
  if (status != 0) {
    sv_keep_xerr(server, status);
    TZS_print_tzeerr(&server->errlog, 0,
                     "Error: Unable to delete from mvtables_modified table after saving to base state %d->%lld for "
                     "table %U, error = %d\n",
                     0, (long long)state_id, u"", status);
    DB_trans_def_rollback(server->conn);
    return status;
  }
  server->saved_lineage_pending = 1;
  server->saved_lineage = st.rec.lineage_name;
  return status;
}

}  // extern "C"
