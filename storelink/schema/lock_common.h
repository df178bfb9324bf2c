// lock_common.h: what the four lock kinds (layer, state, table and object locks) share on the C++ side: the
// routine calls a connection keeps prepared, one routine call on the secondary connection, the scan protocol
// over a lock table, the walk of a scan for the handles' finds and listings, and the local-list rules of
// releasing a lock. Private to this folder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/connect.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "core/stmt_api.h"
#include "schema/id_generators.h"
#include "schema/shared_state.h"
#include "tze/tze_errors.h"

// The lock routine calls a connection keeps prepared on its secondary connection between uses (the insert
// and delete calls run around every edit and every versioned operation). Freed by db_lock_calls_release.
struct _DB_LockCalls {
  std::unique_ptr<db::Statement> layer_add, layer_delete;
  std::unique_ptr<db::Statement> state_add, state_delete, state_marked;
  std::unique_ptr<db::Statement> table_add, table_delete;
  std::unique_ptr<db::Statement> object_add, object_delete;
};

// The connection's kept calls, made on first use; null when there is no memory.
_DB_LockCalls* dbs_lock_calls(_DB_InstanceRecord* conn);

// Runs `sql`, a call of a routine that answers one integer (a routine without a result answers 0), on the
// statement in `slot` (prepared there on first use; a slot that is not kept gives a fresh statement), with the
// parameters `bind` binds, and commits the secondary transaction in the same round trip. A failure drops the
// statement, so the next call prepares it again, and rolls the secondary transaction back.
// The commit does not wait for the WAL flush (when the call is alone in its transaction). A lock row is
// bookkeeping of live connections: a server crash ends every connection, and the rows of a connection whose
// backend is gone are removed by the next request that meets them and by the listener's purge. So a lost insert
// is a lock whose holder can no longer write under it, and a lost delete leaves a row of a holder that is gone.
// Edits made under a lock commit with the flush on the primary connection, which writes the WAL up to their
// commit, and so the lock row's commit before it, to disk.
// The routine's answer, or the failing code (-12, -25 for a caller acting for another connection, -51, -409).
// A session that has not opened its secondary, outside a user transaction, makes the call on its primary, which
// holds no transaction between requests: the call is alone in its transaction there as on the secondary (same
// finite lock wait, same unflushed commit), and the session's process row, which names the primary's backend
// until the secondary opens, keeps the holder's liveness exact. So a first lock costs no second connect. A slot
// prepared on the other connection than the call's is prepared anew.
template <typename Bind>
int dbs_lock_call(_DB_InstanceRecord* conn, std::unique_ptr<db::Statement>& slot, const char16_t* sql, Bind bind) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  const bool on_primary = db_primary_free_for_own_commit(conn) != 0;
  if (slot != nullptr && (slot->record()->hdbc == conn->primary.hdbc) != on_primary) slot.reset();
  if (slot == nullptr) {
    slot.reset(new (std::nothrow) db::Statement(conn, on_primary ? db::On::Primary : db::On::Secondary));
    if (slot == nullptr) return TZE_OUT_OF_SVMEM;
    slot->few_rows().ends_transaction(true).prepare(sql);
  } else {
    slot->reset();
  }
  if (on_primary) db_conn_set_begin_command(conn->primary.hdbc, db_secondary_lock_wait_begin());
  bind(*slot);
  int status = slot->fetch_one();
  int result = status == 0 ? slot->int32(1) : status;
  if (status == 0) {
    slot->reset();
  } else {
    slot.reset();
  }
  if (on_primary) {
    db_conn_set_begin_command(conn->primary.hdbc, nullptr);
    // The call's commit ended its transaction; a failure (a lock conflict keeps the failed wait's locks) ends here.
    if (status != 0) db_rollback_ddlsql(conn);
    return status != 0 ? status : result;
  }
  status = dbs_end_secondary(conn, status);
  return status != 0 ? status : result;
}

// The same on a statement of its own, freed after the call.
template <typename Bind>
int dbs_lock_call_once(_DB_InstanceRecord* conn, const char16_t* sql, Bind bind) {
  std::unique_ptr<db::Statement> once;
  return dbs_lock_call(conn, once, sql, bind);
}

// "column = value", a scan condition made by the layer itself.
std::u16string dbs_lock_condition(const char* column, int64_t value);

// One open scan of a lock table: its rows, read whole when the scan starts.
template <typename Record>
struct DbsLockScan {
  std::vector<Record> rows;
  size_t next = 0;
};

// The scan protocol over `select` (the SELECT of the table's columns, without WHERE) with `condition` (null or
// empty: every row) and `order`: mode 1 starts it in *slot and delivers the first row, mode 2 the next, -4 after
// the last (the scan is then ended), mode 3 ends it early (0). Mode 2 without a scan: -14. `read(st)` makes a
// record of the current row. -12, or the read's code (the scan is then ended).
template <typename Record, typename Read>
int dbs_lock_scan(_DB_InstanceRecord* conn, int mode, const char16_t* select, const char16_t* condition,
                  const char16_t* order, Record* record, void** slot, Read read) {
  using Scan = DbsLockScan<Record>;
  if (slot == nullptr) return TZE_INVALID_POINTER;
  auto end = [slot] {
    delete static_cast<Scan*>(*slot);
    *slot = nullptr;
  };
  if (mode == 3) {
    end();
    return 0;
  }
  if (mode == 1) {
    end();
    if (conn == nullptr || record == nullptr) return TZE_INVALID_POINTER;
    auto* scan = new (std::nothrow) Scan;
    if (scan == nullptr) return TZE_OUT_OF_SVMEM;
    std::u16string sql = select;
    if (condition != nullptr && condition[0] != 0) sql += u" WHERE " + std::u16string(condition);
    sql += order;
    db::Statement st(conn, db::On::Secondary);
    st.prepare(sql);
    int status = st.for_each_row([&] {
      scan->rows.push_back(read(st));
      return 0;
    });
    status = dbs_end_secondary(conn, status);
    if (status != 0) {
      delete scan;
      return status;
    }
    *slot = scan;
  } else if (mode != 2 || *slot == nullptr) {
    return TZE_OUT_OF_CONTEXT;
  }
  if (record == nullptr) return TZE_INVALID_POINTER;
  auto* scan = static_cast<Scan*>(*slot);
  if (scan->next >= scan->rows.size()) {
    end();
    return TZE_FINISHED;
  }
  *record = scan->rows[scan->next++];
  return 0;
}

// A DBS_*_lock_scan function.
template <typename Record>
using DbsLockScanFn = int (*)(_DB_InstanceRecord*, int, const char16_t*, Record*, void**);

// Walks a scan in the handle's slot `slot_index` and hands each row to `row`; a non-zero answer ends the scan
// and is returned, except -4, which gives 0. 0 at the end, or the scan's code.
template <typename Record, typename Row>
int sm_lock_scan_each(_SM_ServerHandle* h, DbsLockScanFn<Record> scan, int slot_index, const char16_t* condition,
                      Row row) {
  Record rec{};
  void** slot = &h->lock_scans[slot_index];
  int status = scan(h->connection, 1, condition, &rec, slot);
  while (status == 0) {
    if (int r = row(rec); r != 0) {
      scan(h->connection, 3, nullptr, &rec, slot);
      return r == TZE_FINISHED ? 0 : r;
    }
    status = scan(h->connection, 2, nullptr, &rec, slot);
  }
  return status == TZE_FINISHED ? 0 : status;
}

// The listing of the *_display_used functions: without a callback writes `header` to the handle's error log
// and each row that `shown` accepts with `display`; with one, calls it per such row instead. The number of
// rows shown, or the scan's negative code.
template <typename Record, typename Shown, typename Display>
int sm_locks_display_used(_SM_ServerHandle* h, DbsLockScanFn<Record> scan, int slot_index, const char* header,
                          int (*callback)(const Record*), Shown shown, Display display) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  if (callback == nullptr) TZS_print_tzeerr(h->error_log, 0, "%s", header);
  int count = 0;
  int status = sm_lock_scan_each(h, scan, slot_index, nullptr, [&](const Record& r) {
    if (!shown(r)) return 0;
    ++count;
    if (callback != nullptr)
      callback(&r);
    else
      display(&r, h->error_log);
    return 0;
  });
  return status != 0 ? status : count;
}

// Writes one lock line to the error log: "%3d  " and the number when it is non-zero, then `text`.
void sm_lock_display_line(TZ_ERRLOG* error_log, int number, const char* text);

// Unlinks and frees (free()) the first entry of the list that `match` accepts; false when there is none.
template <typename Entry, typename Match>
bool sm_local_lock_unlink(Entry** head, Match match) {
  for (Entry** link = head; *link != nullptr; link = &(*link)->next) {
    Entry* e = *link;
    if (match(e)) {
      *link = e->next;
      std::free(e);
      return true;
    }
  }
  return false;
}

// Frees every entry of a local list and empties it.
template <typename Entry>
void sm_local_locks_free(Entry** head) {
  while (*head != nullptr) {
    Entry* next = (*head)->next;
    std::free(*head);
    *head = next;
  }
}

// The local side of releasing a lock of a kind with automatic locks (layer and state locks), around the table
// call `delete_rows()`. `on_key(e)` picks the entries of the lock's layer or state and `is_auto(e)` the
// automatic ones among them.
// - Automatic: the first automatic entry without a row goes without a table call (0); none at all: -48.
// - Explicit: none held: -48. The first entry that `rehome(e)` accepts (an automatic lock the explicit one
//   covered, without a row) first gets its own row through `add_row(e)`, or is dropped when that fails.
// Then the table call; a failure other than -48 leaves the list as it was. Otherwise the first entry of the
// released kind goes, and the table's answer (0 or -48) is returned.
template <typename Entry, typename OnKey, typename IsAuto, typename Rehome, typename AddRow, typename DeleteRows>
int sm_local_lock_release(Entry** head, bool automatic, OnKey on_key, IsAuto is_auto, Rehome rehome, AddRow add_row,
                          DeleteRows delete_rows) {
  bool any = false;
  Entry* covered = nullptr;
  for (Entry* e = *head; e != nullptr; e = e->next) {
    if (!on_key(e)) continue;
    if (automatic && is_auto(e)) {
      any = true;
      if (!e->in_table) {
        sm_local_lock_unlink(head, [e](const Entry* x) { return x == e; });
        return 0;
      }
    } else if (!automatic) {
      if (!is_auto(e)) any = true;
      else if (covered == nullptr && !e->in_table && rehome(e)) covered = e;
    }
  }
  if (!any) return TZE_NO_LOCKS;
  if (covered != nullptr) {
    if (add_row(covered) == 0)
      covered->in_table = 1;
    else
      sm_local_lock_unlink(head, [covered](const Entry* x) { return x == covered; });
  }
  int status = delete_rows();
  if (status != 0 && status != TZE_NO_LOCKS) return status;
  sm_local_lock_unlink(head, [&](const Entry* e) { return on_key(e) && is_auto(e) == automatic; });
  return status;
}
