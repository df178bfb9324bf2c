// state_trim_tree.cpp: the trim of the state tree (see state_trim_tree.h): the states to delete collected by a scan,
// checked against the high state's lineage, the tables relabelled or folded, then the tree rewritten.
#include "services/state_trim_tree.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "features/lineage_strings.h"
#include "instance/instance_checks.h"
#include "features/state_fold.h"
#include "schema/stamps.h"
#include "schema/state_locks.h"
#include "services/registration_cache.h"
#include "services/state_cache.h"
#include "services/states.h"
#include "services/state_support.h"
#include "services/state_writers.h"
#include "services/versions.h"
#include "services/worker_common.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/delta_rows.h"
#include "versions/state_trim.h"
#include "versions/states.h"
#include "versions/versions.h"

namespace {

constexpr int kDelete = SV_RIGHT_DELETE, kInsert = SV_RIGHT_INSERT, kUpdate = SV_RIGHT_UPDATE;
using RegList = SvRegList;

bool contains(const std::vector<int64_t>& ids, int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

struct LockSearch {
  int64_t low, high;
  bool found_low = false, found_high = false;
};

// Sets the flags of the search when the lock is this connection's Exclusive State lock on either end; 0 (stop)
// once both are found.
int S_look_for_trim_locks(const _SM_StateLockEntry* entry, void* data) {
  auto* s = static_cast<LockSearch*>(data);
  if (entry->lock.lock_type == SM_STATE_LOCK_EXCLUSIVE_STATE) {
    if (entry->lock.state_id == s->low) s->found_low = true;
    if (entry->lock.state_id == s->high) s->found_high = true;
  }
  return s->found_low && s->found_high ? 0 : 1;
}

// The states that hang below the chain off the high state's line, by a scan of the states above the low state.
// A state is taken when its path passes through a state of the chain (the low state and those between it and the
// high state, the base state never) and not through the high state.
int collect(srvr_info* server, int64_t low, int64_t high, const std::vector<int64_t>& chain,
            std::vector<int64_t>* taken, std::vector<std::u16string>* owners) {
  _DB_InstanceRecord* conn = server->conn;
  const SV_StateTreeNode* tree = server->state_tree;
  // A scan over a lineage cache loaded earlier would skip states made since.
  db_free_lineage_cache(conn);
  const std::u16string where = u"state_id > " + [&] {
    std::u16string s;
    for (char c : std::to_string(low)) s.push_back(char16_t(c));
    return s;
  }();
  _TZ_StateInfo rec{};
  int status = DB_state_scan(conn, 1, where.c_str(), tree == nullptr ? 1 : 0, &rec);
  for (; status == 0; status = DB_state_scan(conn, 2, where.c_str(), tree == nullptr ? 1 : 0, &rec)) {
    if (rec.state_id == high) continue;
    std::vector<int64_t> path;
    if (tree != nullptr) {
      _TZ_StateInfo copy = rec;
      copy.lineage = nullptr;
      if (S_state_add_lineage_from_tree(tree, server->state_tree_count, &copy) != 0) continue;  // not in the tree
      path = db_lineage_ids(copy.lineage);
      db_lineage_free(copy.lineage);
    } else {
      path = db_lineage_ids(rec.lineage);
    }
    path.push_back(rec.state_id);
    if (contains(path, high)) continue;
    bool below = false;
    for (int64_t c : chain) below = below || (c != 0 && contains(path, c));
    if (!below) continue;
    taken->push_back(rec.state_id);
    owners->push_back(rec.owner);
  }
  if (status == TZE_FINISHED) return 0;
  TZS_print_tzeerr(&server->errlog, 0, "Error %d encountered in trim's state scan.\n", status);
  if (status == TZE_DBMS_ERROR) {
    const _DB_ExtendedError e = DB_instance_get_xerr(conn);
    TZS_print_tzeerr(&server->errlog, 0, "%U\n", e.message);
    TZS_print_tzeerr(&server->errlog, 0, "%U\n", e.detail);
  }
  DB_state_scan(conn, 3, where.c_str(), 0, &rec);
  return sv_keep_xerr(server, status);
}

// The versions on the high state, read before a fold moves them.
int versions_on(srvr_info* server, int64_t high, std::vector<_TZ_VersionInfo>* found) {
  const std::u16string where = u"state_id = " + [&] {
    std::u16string s;
    for (char c : std::to_string(high)) s.push_back(char16_t(c));
    return s;
  }();
  _TZ_VersionInfo v{};
  int status = DB_version_scan(server->conn, 1, where.c_str(), &v);
  for (; status == 0; status = DB_version_scan(server->conn, 2, where.c_str(), &v)) found->push_back(v);
  return status == TZE_FINISHED ? 0 : sv_keep_xerr(server, status);
}

// Moves the versions that were on the high state to the base state it was folded into (the tree's routine moves
// them itself; one it left is moved here), and publishes the DEFAULT version's new state: every session that
// follows the DEFAULT version reads it again.
int move_versions_to_base(srvr_info* server, int64_t high, const std::vector<_TZ_VersionInfo>& found) {
  for (_TZ_VersionInfo version : found) {
    _TZ_VersionInfo now{};
    if (DB_version_get_by_id(server->conn, version.version_id, &now) == 0 && now.state_id == high)
      if (int rc = DB_sp_versions_def_change_state(server->conn, &now, 0, 0); rc != 0) return sv_keep_xerr(server, rc);
    version.state_id = 0;
    if (int rc = S_version_save_default_state_id(server, &version); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

extern "C" int state_trim_tree(srvr_info* server, int64_t low_id, int64_t high_id, int check) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  const bool admin = sv_user_is_admin(server) != 0;
  if (low_id == 0 && !admin) return sv_keep_code(server, TZE_NO_PERMISSIONS);
  SvStateAutoLocks locks(server);
  SvState low, high;
  if (check)
    if (int status = locks.take(low_id, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE); status != 0) return status;
  if (int status = sv_state_read(server, low_id, 1, &low); status != 0) return status;
  if (check)
    if (int status = locks.take(high_id, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE); status != 0) return status;
  if (int status = sv_state_read(server, high_id, 1, &high); status != 0) return status;
  if (check && !admin && (!state_user_has_access(server, &low.rec, SV_STATE_ACCESS_WRITE) || !state_user_has_access(server, &high.rec, SV_STATE_ACCESS_WRITE)))
    return sv_keep_code(server, TZE_NO_PERMISSIONS);
  int flag = 0;
  if (check && low_id != 0) {
    if (int status = DB_state_has_versions(server->conn, low_id, &flag); status != 0) return sv_keep_xerr(server, status);
    if (flag) return sv_keep_code(server, TZE_STATE_USED_BY_VERSION);
  }
  // The chain: the high state's path from the low state down to the high state.
  std::vector<int64_t> path = high.lineage();
  auto from = std::find(path.begin(), path.end(), low_id);
  if (from == path.end() || low_id == high_id) return sv_keep_code(server, TZE_STATE_NOT_IN_LINEAGE);
  std::vector<int64_t> chain(from, path.end());  // low .. the high state's parent

  // Fast path: a chain of one lineage that this session made under its exclusive locks without branching it (or,
  // for the compress, a chain of single children) is all that goes; otherwise the states are scanned.
  bool fast = low.rec.lineage_name == high.rec.lineage_name;
  if (fast && check) {
    LockSearch search{low_id, high_id};
    SM_state_locks_scan_local(server->shared, S_look_for_trim_locks, &search);
    fast = search.found_low && search.found_high &&
           !S_any_side_branches(server, low_id, high_id, low.rec.lineage_name);
  }
  std::vector<int64_t> doomed;  // what goes: the chain (not the base state), then what hangs off it
  for (int64_t c : chain)
    if (c != 0) doomed.push_back(c);
  std::map<int64_t, std::u16string> owner_of;  // the owners the scan read
  if (!fast) {
    std::vector<int64_t> side;
    std::vector<std::u16string> owners;
    if (int status = collect(server, low_id, high_id, chain, &side, &owners); status != 0) return status;
    for (size_t i = 0; i < side.size(); ++i) {
      owner_of[side[i]] = owners[i];
      if (!contains(doomed, side[i])) doomed.push_back(side[i]);
    }
  }
  if (check) {
    // Each state that goes, in the order of the state scan (by id): another user's is refused, then one a version
    // uses, then it is locked; so a trim refused for two reasons answers the one its first such state gives.
    std::vector<int64_t> in_order(doomed);
    std::sort(in_order.begin(), in_order.end());
    for (int64_t id : in_order) {
      if (id == low_id) continue;
      if (!admin) {
        auto known = owner_of.find(id);
        SvState probe;
        // A state of the chain the fast path did not scan is read for its owner; one that cannot be read is the
        // lineage check's below.
        if (known != owner_of.end() || DB_state_get_by_id(server->conn, id, 0, &probe.rec) == 0) {
          const char16_t* owner = known != owner_of.end() ? known->second.c_str() : probe.rec.owner;
          if (!sv_user_is(server, owner)) return sv_keep_code(server, TZE_NO_PERMISSIONS);
        }
      }
      if (int status = DB_state_has_versions(server->conn, id, &flag); status != 0) return sv_keep_xerr(server, status);
      if (flag) return sv_keep_code(server, TZE_STATE_USED_BY_VERSION);
      if (int status = locks.take(id, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE); status != 0) return status;
    }
  }
  // Every state of the chain must still be in the tree: a missing one means the lineage lies.
  for (int64_t c : chain) {
    if (c == 0) continue;
    SvState probe;
    int status = 0;
    if (server->state_tree == nullptr) {
      status = DB_state_get_by_id(server->conn, c, 0, &probe.rec);
    } else {
      status = TZE_STATE_NOEXIST;
      for (int n = 0; n < server->state_tree_count; ++n)
        if (server->state_tree[n].state_id == c) status = 0;
    }
    if (status == 0) continue;
    TZS_print_tzeerr(&server->errlog, 0,
                     "****************************************************\nTrim Error: State %lld referenced in state "
                     "%lld's lineage  is not found in the STATES table.\nCurrent User:   %U\n",
                     (long long)c, (long long)high_id, server->user_name);
    TZS_print_tzeerr(&server->errlog, 0, "Attempt to fetch state %lld returns %d.\n", (long long)c, status);
    return sv_keep_code(server, TZE_STATE_NOEXIST);
  }

  // A fold moves the versions of the high state to the base state: which they are is read before anything changes.
  std::vector<_TZ_VersionInfo> folded_versions;
  if (low_id == 0)
    if (int status = versions_on(server, high_id, &folded_versions); status != 0) return status;

  std::vector<int64_t> relabel(chain);
  relabel.push_back(high_id);
  std::vector<int64_t> with_high(doomed);
  if (low_id == 0) with_high.push_back(high_id);
  std::u16string relabel_list, doomed_list, tables_list;
  if (int status = sv_state_list_text(relabel, &relabel_list); status != 0) return sv_keep_code(server, status);
  // A fold of a child of the base state folds no other state: the high state's own rows go with it.
  if (int status = sv_state_list_text(doomed.empty() ? std::vector<int64_t>{high_id} : doomed, &doomed_list);
      status != 0)
    return sv_keep_code(server, status);
  if (int status = sv_state_list_text(with_high, &tables_list); status != 0) return sv_keep_code(server, status);

  RegList tables;
  {
    TZS_Bitmap* bitmap = nullptr;
    if (int status = sv_registration_bitmap(server, &bitmap); status != 0) return sv_keep_code(server, status);
    int status = DB_state_list_get_modified_mvtables(server->conn, nullptr, tables_list.c_str(), 0, bitmap);
    if (status == 0)
      status = sv_modified_registrations(server, bitmap, &tables.items, &tables.count);
    else
      sv_keep_xerr(server, status);
    TZS_Bitmap_Destroy(bitmap);
    if (status != 0) return status;
  }
  for (int i = 0; i < tables.count; ++i) {
    const _TZ_Registration& reg = tables.items[i];
    if ((reg.permissions & (kDelete | kInsert | kUpdate)) == (kDelete | kInsert | kUpdate)) continue;
    TZS_print_tzeerr(&server->errlog, 0, "%U lacks sufficent rights to trim on table %U.\n", server->user_name,
                     sv_registration_name(reg).c_str());
    return sv_keep_code(server, TZE_NO_PERMISSIONS);
  }
  char16_t* lineage_text = nullptr;
  if (low_id == 0)
    if (int status = DB_state_lineage_string(server->conn, &high.rec, nullptr, nullptr, &lineage_text, 0, 0, 0);
        status != 0)
      return sv_keep_xerr(server, status);
  for (int i = 0; i < tables.count; ++i) {
    const _TZ_Registration& reg = tables.items[i];
    if (int status = DB_registered_table_mark_modified(server->conn, &reg, &high.rec); status != 0) {
      TZS_print_tzeerr(&server->errlog, 0, "Warning: Unable to mark table %U as modified in state %lld, error = %d\n",
                       sv_registration_name(reg).c_str(), (long long)high_id, status);
      sv_log_dbms_lines(server);
    }
    int status = low_id != 0 ? DB_registered_table_trim_states(server->conn, &reg, high_id, 0, 0,
                                                                relabel_list.c_str(), doomed_list.c_str())
                             : DB_registered_table_make_state_base(server->conn, &reg, high_id, 0, 0, lineage_text,
                                                                   doomed_list.c_str());
    if (status != 0) {
      sv_keep_xerr(server, status);
      TZS_print_tzeerr(&server->errlog, 0, "Warning: Unable to trim state %lld->%lld for table %U, error = %d\n",
                       (long long)low_id, (long long)high_id, sv_registration_name(reg).c_str(), status);
      sv_log_dbms_lines(server);
      std::free(lineage_text);
      return status;
    }
  }
  std::free(lineage_text);
  if (int status = Hubctl_State_Trim_Lineage(server, doomed.data(), int(doomed.size()), low.rec.lineage_name,
                                             high.rec.lineage_name, low_id, high_id);
      status != 0)
    return status;
  for (int64_t id : doomed) {
    locks.forget(id);
    SM_state_lock_delete(server->shared, id, 1);
    S_record_state_removed(server, id);
  }
  if (!doomed.empty()) {
    std::u16string gone;
    sv_state_list_text(doomed, &gone);
    if (int flags = DB_state_list_unflag_modified_mvtables(server->conn, gone.c_str()); flags != 0)
      TZS_print_tzeerr(&server->errlog, 0, "Unable to delete modified flags for deleted states, error = %d.\n", flags);
  }
  db_free_lineage_cache(server->conn);
  // Cached copies of both ends and of what descends from the high state hold lineages that changed.
  S_remove_cached_state_filter(server, low_id);
  S_remove_cached_state_filter(server, high_id);
  S_remove_cached_state_descendent_filters(server, high_id);
  if (low_id == 0) return move_versions_to_base(server, high_id, folded_versions);
  return 0;
}

