// state_compress.cpp: the compress of the state tree (see state_compress.h): the tree read once into memory, a
// removing pass over childless states, then a trimming pass over single-child chains, each state under an Auto
// Exclusive lock of this connection.
#include "services/state_compress.h"

#include <cstdio>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "instance/instance_init.h"
#include "schema/object_locks.h"
#include "schema/state_locks.h"
#include "services/state_cache.h"
#include "services/state_operations.h"
#include "services/state_support.h"
#include "services/worker_common.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/states.h"

namespace {

std::u16string decimal(int64_t v) {
  std::u16string s;
  for (char c : std::to_string(v)) s.push_back(char16_t(c));
  return s;
}

// The run's bookkeeping: the object lock, the log, compress mode; every exit goes through finish().
struct Run {
  srvr_info* server;
  _SM_ObjectLockRecord lock{};
  bool locked = false, logging = false, compress_mode = false;
  std::vector<SV_StateTreeNode> nodes;

  int finish(int status) {
    if (compress_mode) {
      if (status != 0) S_print_state_tree(&server->errlog, nodes.data(), int(nodes.size()));
      DB_trans_set_compress_mode(server->conn, 0);
    }
    if (logging) {
      char text[32];
      if (status == 0)
        std::snprintf(text, sizeof text, "SUCCESS");
      else
        std::snprintf(text, sizeof text, "FAILURE %d", status);
      if (int rc = DB_instance_compress_log_finish(server->conn, text); rc != 0)
        TZS_print_tzeerr(&server->errlog, 0, "Unable to log finish of compress, error = %d,  status = %s\n", rc,
                         text);
    }
    if (locked) SM_object_lock_delete(server->shared, &lock, 1);
    return status;
  }
};

// An Auto Exclusive (or Shared) lock on the state for the compress: -49 also when this connection holds one of
// its own there (a user's lock: the state is in use).
int lock_state(srvr_info* server, int64_t id, int type) {
  if (do_we_have_this_state_locked(server, id)) return TZE_LOCK_CONFLICT;
  return SM_state_lock_add(server->shared, id, type);
}
void unlock_state(srvr_info* server, int64_t id) { SM_state_lock_delete(server->shared, id, 1); }

// Runs a remove or a trim with the tree lent to its lineage reads.
template <typename Work>
int with_tree(Run& run, Work work) {
  run.server->state_tree = run.nodes.data();
  run.server->state_tree_count = int(run.nodes.size());
  int rc = work();
  run.server->state_tree = nullptr;
  run.server->state_tree_count = 0;
  return rc;
}

// 1 when a mark or a version keeps the state; a failure of either read is returned (negative).
int kept(srvr_info* server, int64_t id) {
  int marked = SM_state_is_marked(server->shared, id);
  if (marked != 0) return marked;
  int flag = 0;
  if (int rc = DB_state_has_versions(server->conn, id, &flag); rc != 0) return sv_keep_xerr(server, rc);
  return flag;
}

// Builds the tree from the parentage scan; a state whose parent is missing hangs off its nearest ancestor in the
// tree and can be neither removed nor trimmed. *unmarked counts the others.
int build_tree(Run& run, int* unmarked) {
  srvr_info* server = run.server;
  int64_t id = 0, parent = 0;
  int rc = DB_state_parentage_scan(server->conn, 1, &id, &parent);
  for (; rc == 0; rc = DB_state_parentage_scan(server->conn, 2, &id, &parent)) {
    SV_StateTreeNode node{id, 1, 1, 1, 0, 0};
    int at = int(run.nodes.size()) - 1;
    while (at >= 0 && run.nodes[size_t(at)].state_id != parent) --at;
    bool marked = false;
    if (at < 0 && id != 0) {
      SvState st;
      if (int r = sv_state_read(server, id, 1, &st); r != 0) {
        DB_state_parentage_scan(server->conn, 3, &id, &parent);
        return r;
      }
      std::vector<int64_t> path = st.lineage();
      for (auto a = path.rbegin(); a != path.rend() && at < 0; ++a) {
        int k = int(run.nodes.size()) - 1;
        while (k >= 0 && run.nodes[size_t(k)].state_id != *a) --k;
        if (k >= 0) {
          at = k;
          break;
        }
        TZS_print_tzeerr(&server->errlog, 0,
                         "Compress Warning: State %lld references state %lld in it's lineage, but state %lld is not "
                         "in the states table.\n",
                         (long long)id, (long long)*a, (long long)*a);
        marked = true;
      }
      if (at < 0) at = 0;
    }
    if (id != 0) {
      node.parent_node = at;
      run.nodes[size_t(at)].child_count++;
    }
    if (marked) node.deletable = node.trimmable = 0;
    else ++*unmarked;
    run.nodes.push_back(node);
  }
  return rc == TZE_FINISHED ? 0 : sv_keep_xerr(server, rc);
}

// First pass: childless states nothing keeps are removed, children before their parents.
int remove_pass(Run& run, int* unmarked) {
  srvr_info* server = run.server;
  for (int n = int(run.nodes.size()) - 1; n >= 1; --n) {
    SV_StateTreeNode& node = run.nodes[size_t(n)];
    if (!node.deletable || node.state_id == -1 || node.child_count != 0) continue;
    --*unmarked;
    int rc = lock_state(server, node.state_id, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE);
    if (rc == TZE_LOCK_CONFLICT) {
      node.deletable = node.base_flag = 0;
      continue;
    }
    if (rc != 0) return sv_keep_xerr(server, rc);
    int keep = kept(server, node.state_id);
    if (keep != 0) {
      node.deletable = 0;
      unlock_state(server, node.state_id);
      if (keep < 0) return keep;
      continue;
    }
    rc = with_tree(run, [&] { return state_remove(server, node.state_id, 0); });
    unlock_state(server, node.state_id);
    if (rc == TZE_STATE_HAS_CHILDREN) continue;  // a child the tree did not know of
    if (rc != 0) return rc;
    node.state_id = -1;
    run.nodes[size_t(node.parent_node)].child_count--;
  }
  return 0;
}

// Second pass: each chain of single-child states above a state collapses into it.
int trim_pass(Run& run) {
  srvr_info* server = run.server;
  std::vector<SV_StateTreeNode>& nodes = run.nodes;
  for (int n = int(nodes.size()) - 1; n >= 1; --n) {
    if (!nodes[size_t(n)].trimmable || nodes[size_t(n)].state_id == -1) continue;
    const int64_t bottom = nodes[size_t(n)].state_id;
    int rc = lock_state(server, bottom, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE);
    if (rc == TZE_LOCK_CONFLICT) {
      nodes[size_t(n)].deletable = nodes[size_t(n)].base_flag = 0;
      rc = lock_state(server, bottom, SM_STATE_LOCK_AUTO_SHARED_STATE);
      if (rc == TZE_LOCK_CONFLICT) continue;
    }
    if (rc != 0) return sv_keep_xerr(server, rc);
    std::vector<int> walked;  // the chain above n, nearest first, each locked
    int top = n;
    while (top != 0) {
      const int v = nodes[size_t(top)].parent_node;
      SV_StateTreeNode& up = nodes[size_t(v)];
      if (!up.deletable || up.child_count != 1) break;
      rc = lock_state(server, up.state_id, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE);
      if (rc == TZE_LOCK_CONFLICT) {
        up.deletable = up.base_flag = 0;
        rc = 0;
        break;
      }
      if (rc != 0) break;
      int keep = kept(server, up.state_id), more = 0;
      if (keep == 0) rc = S_too_many_children(server, nodes.data(), int(nodes.size()), v, &more);
      if (keep < 0) rc = keep;
      if (rc != 0 || keep != 0 || more != 0) {
        up.deletable = 0;
        unlock_state(server, up.state_id);
        break;
      }
      walked.push_back(v);
      top = v;
    }
    if (rc == 0 && top != n) {
      const int64_t low = nodes[size_t(top)].state_id;
      rc = with_tree(run, [&] { return state_trim_tree(server, low, bottom, 0); });
      if (rc == TZE_INVALID_COLUMN_TYPE && low == 0) rc = 0;
      if (rc == TZE_STATE_NOEXIST) {
        TZS_print_tzeerr(&server->errlog, 0,
                         "Compress Warning: trim of %lld to %lld encountered missing states, and was skipped.\n",
                         (long long)low, (long long)bottom);
        rc = 0;
      } else if (rc == 0) {
        // The bottom state takes the top's place; the chain above it is gone.
        nodes[size_t(n)].parent_node = low == 0 ? 0 : nodes[size_t(top)].parent_node;
        for (int w : walked)
          if (nodes[size_t(w)].state_id != 0) nodes[size_t(w)].state_id = -1;
      }
    }
    // The trim released the locks of the states it deleted; the others are released here.
    for (int w : walked)
      if (nodes[size_t(w)].state_id != -1) unlock_state(server, nodes[size_t(w)].state_id);
    unlock_state(server, bottom);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int S_too_many_children(srvr_info* server, const SV_StateTreeNode* nodes, int count, int index, int* flag) {
  *flag = 0;
  int child = -1;
  for (int k = index + 1; k < count && child < 0; ++k)
    if (nodes[k].parent_node == index && nodes[k].state_id != -1 && nodes[k].state_id != nodes[index].state_id) child = k;
  const int64_t id = nodes[index].state_id;
  if (child < 0) {
    int rc = DB_state_has_children(server->conn, id, flag);
    return rc == 0 ? 0 : sv_keep_xerr(server, rc);
  }
  const std::u16string where =
      id == 0 ? u"parent_state_id = 0 AND state_id <> " + decimal(nodes[child].state_id) + u" AND state_id <> 0"
              : u"parent_state_id = " + decimal(id) + u" AND state_id <> " + decimal(nodes[child].state_id);
  _TZ_StateInfo rec{};
  int rc = DB_state_scan(server->conn, 1, where.c_str(), 0, &rec);
  if (rc == 0) {
    *flag = 1;
    DB_state_scan(server->conn, 3, where.c_str(), 0, &rec);
    return 0;
  }
  return rc == TZE_FINISHED ? 0 : sv_keep_xerr(server, rc);
}

void S_print_state_tree(TZ_ERRLOG* log, const SV_StateTreeNode* nodes, int count) {
  auto yes = [](int f) { return f ? "Yes" : "No"; };
  TZS_print_tzeerr(log, 1, ">>> Compress State Tree:\n");
  TZS_print_tzeerr(log, 1, "    ===================\n");
  for (int i = 0; i < count; ++i) {
    const SV_StateTreeNode& n = nodes[i];
    TZS_print_tzeerr(log, 1,
                     ">>> Node:              %d\n>>> State Id:          %lld\n>>> Parent Node:       %d\n>>> # of "
                     "Children:     %d\n>>> Deletable State:   %s\n>>> Trimable State :   %s\n>>> Can be Base State: "
                     "%s\n\n",
                     i, (long long)n.state_id, n.parent_node, n.child_count, yes(n.deletable), yes(n.trimmable),
                     yes(n.base_flag));
  }
}

extern "C" int state_compress_tree(srvr_info* server) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  if (!sv_user_is_admin(server)) {
    server->xerr = _DB_ExtendedError{};
    server->xerr.code = server->xerr.native_code = TZE_NO_PERMISSIONS;
    TZS_wstrcpy(server->xerr.message, u"You must be connected as the TZE DBA user to run compress.");
    return TZE_NO_PERMISSIONS;
  }
  Run run{server, {}, false, false, false, {}};
  run.lock = _SM_ObjectLockRecord{server->tze_id, -1, 2, SM_OBJECT_APPLICATION_INTERNAL,
                                  SM_OBJECT_LOCK_AUTO_EXCLUSIVE};
  int rc = SM_object_lock_add(server->shared, &run.lock, SM_OBJECT_LOCK_AUTO_EXCLUSIVE);
  if (rc == TZE_LOCK_CONFLICT) return sv_keep_code(server, TZE_COMPRESS_RUNNING);
  if (rc != 0) return sv_keep_xerr(server, rc);
  run.locked = true;
  if ((rc = DB_instance_compress_log_start(server->conn, server->threaded)) != 0)
    return run.finish(sv_keep_xerr(server, rc));
  run.logging = true;
  int states = 0;
  if ((rc = DB_instance_get_state_count(server->conn, &states)) != 0) return run.finish(sv_keep_xerr(server, rc));
  if (states < 2) return run.finish(0);
  int unmarked = 0;
  if ((rc = build_tree(run, &unmarked)) != 0) return run.finish(rc);
  if (unmarked == 0) return run.finish(0);
  if ((rc = DB_trans_set_compress_mode(server->conn, 1)) != 0) {
    S_print_state_tree(&server->errlog, run.nodes.data(), int(run.nodes.size()));
    return run.finish(sv_keep_xerr(server, rc));
  }
  run.compress_mode = true;
  if ((rc = remove_pass(run, &unmarked)) != 0) return run.finish(rc);
  if (unmarked <= 0) return run.finish(0);
  return run.finish(trim_pass(run));
}
