// state_locks.cpp: state locks through the routines of sql/state_locks.sql on the secondary connection, the
// connection's local list of its own state locks, the scans of the lock table and their display.
#include "schema/state_locks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lock_common.h"
#include "schema/lock_names.h"
#include "tze/tze_errors.h"

namespace {

// Relies on the lock types being numbered without gaps from the shared tree to the State Mark. The
// letter table below is indexed by the same numbers.
bool valid_type(int type) { return type >= SM_STATE_LOCK_SHARED_TREE && type <= SM_STATE_LOCK_STATE_MARK; }
// A State Mark is numbered above the automatic locks, so it counts as not explicit and its row
// carries autolock Y.
bool is_explicit(int type) { return type < SM_STATE_LOCK_AUTO_SHARED_STATE; }

// The row letters of a type.
const char16_t* autolock_letter(int type) { return is_explicit(type) ? u"N" : u"Y"; }
// The type is the index and is not checked here, so it must pass valid_type first. S and E each
// appear twice, for the explicit and the automatic lock; only the autolock letter tells those rows
// apart.
const char16_t* type_letter(int type) {
  static const char16_t* const letters[] = {u"-", u"X", u"S", u"E", u"S", u"E", u"M"};
  return letters[type];
}

// Exclusive flag of the covering test: 1 exclusive, 0 shared, -1 a State Mark (which covers only another mark
// and is covered by nothing else).
int exclusive_flag(int type) {
  switch (type) {
    case SM_STATE_LOCK_EXCLUSIVE_TREE:
    case SM_STATE_LOCK_EXCLUSIVE_STATE:
    case SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE: return 1;
    case SM_STATE_LOCK_STATE_MARK: return -1;
    default: return 0;
  }
}

bool covers(int held, int asked) {
  int h = exclusive_flag(held), a = exclusive_flag(asked);
  // Marks are settled first, because their -1 must not enter the shared and exclusive comparison.
  if (h < 0 || a < 0) return h == a;
  // An exclusive lock covers both kinds, a shared one only shared: held 0 and asked 1 fails both
  // tests, so the stronger lock has to be taken.
  return h == a || h == 1;
}

// A row's letters as a type.
int16_t type_of(const std::u16string& autolock, const std::u16string& lock_type) {
  // An empty column gives 0 and ends in the default branch, as a State Mark. The autolock letter
  // matters only for S and E; tree locks ignore it.
  char16_t t = lock_type.empty() ? 0 : lock_type[0];
  bool automatic = !autolock.empty() && autolock[0] == u'Y';
  switch (t) {
    case u'X': return SM_STATE_LOCK_EXCLUSIVE_TREE;
    case u'-': return SM_STATE_LOCK_SHARED_TREE;
    case u'E': return automatic ? SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE : SM_STATE_LOCK_EXCLUSIVE_STATE;
    case u'S': return automatic ? SM_STATE_LOCK_AUTO_SHARED_STATE : SM_STATE_LOCK_SHARED_STATE;
    default: return SM_STATE_LOCK_STATE_MARK;
  }
}

// Columns are read by position, so the select list of DBS_state_lock_scan must keep this order.
_SM_StateLockRecord read_record(db::Statement& st) {
  _SM_StateLockRecord r{};
  r.tze_id = st.int32(1);
  r.state_id = st.int64(2);
  r.lock_type = type_of(st.text(3), st.text(4));
  return r;
}

// The entry belongs to the caller until push links it; a caller that gives up before then must
// free it.
_SM_StateLockEntry* new_entry(const _SM_ServerHandle* h, int64_t state_id, int type) {
  auto* e = static_cast<_SM_StateLockEntry*>(std::calloc(1, sizeof(_SM_StateLockEntry)));
  if (e == nullptr) return nullptr;
  e->lock.tze_id = h->tze_id;
  e->lock.state_id = state_id;
  e->lock.lock_type = int16_t(type);
  return e;
}

// in_table tells whether the lock has a row of its own: 1 when it has, 0 for an automatic lock
// that an explicit one covers.
void push(_SM_ServerHandle* h, _SM_StateLockEntry* e, int in_table) {
  e->in_table = in_table;
  e->next = h->state_locks;
  h->state_locks = e;
}

// The automatic locks a single release takes back (a State Mark stays until the connection ends).
bool is_releasable_auto(const _SM_StateLockEntry* e) {
  return e->lock.lock_type == SM_STATE_LOCK_AUTO_SHARED_STATE ||
         e->lock.lock_type == SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE;
}

// Adapts the public display function to the two-argument form the shared listing helper takes,
// with 0 as the line number.
void S_state_lock_display(const _SM_StateLockRecord* record, TZ_ERRLOG* error_log) {
  SM_state_lock_display(record, error_log, 0, 0);
}

}  // namespace

extern "C" {

// ---- Table layer ----

int DBS_state_lock_add(_DB_InstanceRecord* conn, int tze_id, int64_t state_id, int lock_type) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // Checked before the letters are looked up, since the type indexes their table.
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  _DB_LockCalls* calls = dbs_lock_calls(conn);
  if (calls == nullptr) return TZE_OUT_OF_SVMEM;
  return dbs_lock_call(conn, calls->state_add, u"SELECT tze.insert_state_lock(?, ?, ?, ?)", [&](db::Statement& st) {
    st.bind(int32_t(tze_id)).bind(int64_t(state_id)).bind(autolock_letter(lock_type)).bind(type_letter(lock_type));
  });
}

int DBS_state_lock_delete(_DB_InstanceRecord* conn, int tze_id, int64_t state_id, int automatic) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_LockCalls* calls = dbs_lock_calls(conn);
  if (calls == nullptr) return TZE_OUT_OF_SVMEM;
  return dbs_lock_call(conn, calls->state_delete, u"SELECT tze.delete_state_lock(?, ?, ?)", [&](db::Statement& st) {
    // Only the automatic or explicit kind is passed, not shared or exclusive, so the caller need
    // not know which strength the row has.
    st.bind(int32_t(tze_id)).bind(int64_t(state_id)).bind(automatic ? u"Y" : u"N");
  });
}

int DBS_state_lock_delete_user(_DB_InstanceRecord* conn, int tze_id) {
  // Runs as a one-time call, without a statement slot in the connection's lock calls. The constant
  // 0 supplies the result column, since the routine stands in the FROM clause.
  return dbs_lock_call_once(conn, u"SELECT 0 FROM tze.delete_user_state_lock(?)",
                            [&](db::Statement& st) { st.bind(int32_t(tze_id)); });
}

int DBS_state_lock_scan(_DB_InstanceRecord* conn, int mode, const char16_t* condition, _SM_StateLockRecord* record,
                        void** slot) {
  return dbs_lock_scan(conn, mode, u"SELECT tze_id, state_id, autolock, lock_type FROM tze.state_locks", condition,
                       u" ORDER BY tze_id, state_id, autolock, lock_type", record, slot, read_record);
}

int DBS_state_is_marked(_DB_InstanceRecord* conn, int64_t state_id, int* marked) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_LockCalls* calls = dbs_lock_calls(conn);
  if (calls == nullptr) return TZE_OUT_OF_SVMEM;
  // State -1 is a request to drop the kept statement, not a state to look up. It is handled before
  // the check of marked, which may be null in this case.
  if (state_id == -1) {
    calls->state_marked.reset();
    return 0;
  }
  if (marked == nullptr) return TZE_INVALID_POINTER;
  // The count comes back through the status: a negative value is an error, while 0 or more is the
  // number of marks, so 3 marks set marked to 1.
  int status = dbs_lock_call(conn, calls->state_marked,
                             u"SELECT count(*)::integer FROM tze.state_locks WHERE lock_type = 'M' AND state_id = ?",
                             [&](db::Statement& st) { st.bind(int64_t(state_id)); });
  if (status < 0) return status;
  *marked = status > 0 ? 1 : 0;
  return 0;
}

// ---- Shared-state operations ----

int SM_state_lock_add(_SM_ServerHandle* h, int64_t state_id, int lock_type) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  // A read-only handle takes no locks and reports success, without a row or a local entry.
  if (h->read_only) return 0;
  // Allocated before the database call, so running out of memory cannot leave a row in the table
  // that the local list does not know.
  _SM_StateLockEntry* entry = new_entry(h, state_id, lock_type);
  if (entry == nullptr) return TZE_OUT_OF_SVMEM;
  // Only automatic locks and marks can be answered from the list; an explicit lock goes to the
  // table each time, even if an equal one is held.
  if (!is_explicit(lock_type)) {
    for (const _SM_StateLockEntry* e = h->state_locks; e != nullptr; e = e->next) {
      if (e->lock.state_id != state_id || !covers(e->lock.lock_type, lock_type)) continue;
      if (is_explicit(e->lock.lock_type)) {
        // The automatic lock is remembered without a row, because the explicit lock protects the
        // state for now. With an explicit exclusive lock held, an automatic shared one ends here.
        push(h, entry, 0);
      } else {
        // A covering automatic lock or mark already has its entry, so the repeat is dropped:
        // repeated requests are not counted.
        std::free(entry);
      }
      return 0;
    }
  }
  int status = DBS_state_lock_add(h->connection, h->tze_id, state_id, lock_type);
  if (status != 0) {
    // After a failure the local list is exactly as it was before the call.
    std::free(entry);
    return status;
  }
  // The routine replaced the connection's row of the same automatic kind on the state; the entry of that row
  // goes too (a covered automatic lock without a row stays).
  if (is_explicit(lock_type)) {
    // Tree and state locks count alike here: a new explicit lock takes the place of whichever
    // explicit entry the state had, for example shared giving way to exclusive.
    sm_local_lock_unlink(&h->state_locks, [state_id](const _SM_StateLockEntry* e) {
      return e->lock.state_id == state_id && is_explicit(e->lock.lock_type);
    });
  } else if (lock_type != SM_STATE_LOCK_STATE_MARK) {
    // This is the step from automatic shared to automatic exclusive: the shared entry with a row
    // goes. A new State Mark takes neither branch and replaces nothing.
    sm_local_lock_unlink(&h->state_locks, [state_id](const _SM_StateLockEntry* e) {
      return e->lock.state_id == state_id && is_releasable_auto(e) && e->in_table;
    });
  }
  // Linked only after the unlinking above, whose conditions would otherwise match the new entry
  // too.
  push(h, entry, 1);
  return 0;
}

int SM_state_lock_delete(_SM_ServerHandle* h, int64_t state_id, int automatic) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  if (h->read_only) return 0;
  _DB_InstanceRecord* conn = h->connection;
  // The shared release helper walks the list and gets the state-lock rules as functions: which
  // entries belong to the state, which are automatic, which are shared, how to write a row and how
  // to delete one. Marks are left out by the first function, so a release does not touch them.
  return sm_local_lock_release(
      &h->state_locks, automatic != 0,
      [state_id](const _SM_StateLockEntry* e) {
        return e->lock.state_id == state_id && e->lock.lock_type != SM_STATE_LOCK_STATE_MARK;
      },
      [](const _SM_StateLockEntry* e) { return is_releasable_auto(e); },
      [](const _SM_StateLockEntry* e) { return e->lock.lock_type == SM_STATE_LOCK_AUTO_SHARED_STATE; },
      [&](const _SM_StateLockEntry* e) { return DBS_state_lock_add(conn, h->tze_id, state_id, e->lock.lock_type); },
      [&] { return DBS_state_lock_delete(conn, h->tze_id, state_id, automatic); });
}

// Adds only the local entry and calls no database routine. It is for a lock whose row is already
// in the table, since the entry is marked as having one; duplicates are not looked for.
int SM_state_lock_record(_SM_ServerHandle* h, int64_t state_id, int lock_type) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  _SM_StateLockEntry* entry = new_entry(h, state_id, lock_type);
  if (entry == nullptr) return TZE_OUT_OF_SVMEM;
  push(h, entry, 1);
  return 0;
}

int SM_state_locks_delete_user(_SM_ServerHandle* h, int tze_id) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  int status = DBS_state_lock_delete_user(h->connection, tze_id);
  // The whole local list goes, marks included, even when the delete returned an error; that status
  // is still passed on.
  sm_local_locks_free(&h->state_locks);
  return status;
}

void SM_state_locks_scan_local(_SM_ServerHandle* h, SM_StateLockLocalCallback callback, void* user_data) {
  if (h == nullptr || callback == nullptr) return;
  // A callback that returns 0 ends the walk. The next pointer is read after the callback returns,
  // so the callback must not free or unlink the entry it was given.
  for (const _SM_StateLockEntry* e = h->state_locks; e != nullptr; e = e->next)
    if (callback(e, user_data) == 0) return;
}

int SM_state_is_marked(_SM_ServerHandle* h, int64_t state_id) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  int marked = 0;
  int status = DBS_state_is_marked(h->connection, state_id, &marked);
  // One value carries both results: a nonzero status if the lookup failed, otherwise 1 for a
  // marked state and 0 for an unmarked one.
  return status != 0 ? status : marked;
}

int SM_state_locks_get_all(_DB_InstanceRecord*, _SM_ServerHandle* h, void* user_data, SM_StateLockCallback callback) {
  if (h == nullptr || callback == nullptr) return TZE_INVALID_POINTER;
  // No condition is passed, so the rows of all connections come through, marks included. The scan
  // works from the handle; the connection argument is not used.
  return sm_lock_scan_each<_SM_StateLockRecord>(h, DBS_state_lock_scan, SM_LOCK_SCAN_STATE, nullptr,
                                                [&](const _SM_StateLockRecord& r) { return callback(user_data, &r); });
}

void SM_state_lock_display(const _SM_StateLockRecord* r, TZ_ERRLOG* error_log, int number, int) {
  if (r == nullptr) return;
  char text[1024];
  // The cast makes the argument match %lld on platforms where int64_t is a plain long. The type is
  // added to the first state-lock name's index to find its text, so those names must follow the
  // order of the lock types.
  std::snprintf(text, sizeof text, "TZE Id: %5d, State: %3lld, Lock Type: %s\n", r->tze_id,
                static_cast<long long>(r->state_id), SM_lock_type_name(SM_LOCK_NAMES_STATE + r->lock_type));
  sm_lock_display_line(error_log, number, text);
}

int SM_state_locks_display_used(_SM_ServerHandle* h, SM_StateLockListCallback callback) {
  // Marks are filtered out of this listing, unlike in SM_state_locks_get_all.
  return sm_locks_display_used<_SM_StateLockRecord>(
      h, DBS_state_lock_scan, SM_LOCK_SCAN_STATE, "STATE LOCKS IN USE:\n", callback,
      [](const _SM_StateLockRecord& r) { return r.lock_type != SM_STATE_LOCK_STATE_MARK; }, S_state_lock_display);
}

}  // extern "C"
