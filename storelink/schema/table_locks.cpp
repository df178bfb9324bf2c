// table_locks.cpp: table locks through the routines of sql/table_locks.sql on the secondary connection, and the
// connection's local list of its own table locks.
#include "schema/table_locks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lock_common.h"
#include "schema/lock_names.h"
#include "tze/tze_errors.h"

namespace {

// Takes, releases and lists table locks at two levels. The DBS_ functions run the SQL routines for
// an explicit connection and tze_id, while the SM_ functions work on a server handle and keep its
// linked list, table_locks, in step with the database rows. Adding and deleting go to the database
// first and change the list according to the status. Scans turn rows into records through
// read_record and hand them to a callback or to the display code.
bool valid_type(int type) { return type == SM_TABLE_LOCK_SHARED || type == SM_TABLE_LOCK_EXCLUSIVE; }

_SM_TableLockRecord read_record(db::Statement& st) {
  _SM_TableLockRecord r{};
  r.tze_id = st.int32(1);
  r.registration_id = st.int32(2);
  std::u16string lock_type = st.text(3);
  // Only a leading 'E' reads as exclusive; other text, including an empty value, reads as shared.
  // This mirrors the E and S that DBS_table_lock_add binds.
  r.lock_type = !lock_type.empty() && lock_type[0] == u'E' ? SM_TABLE_LOCK_EXCLUSIVE : SM_TABLE_LOCK_SHARED;
  return r;
}

// Adapts the display function to the two-argument form that sm_locks_display_used is given, with
// line number 0.
void S_table_lock_display(const _SM_TableLockRecord* record, TZ_ERRLOG* error_log) {
  SM_table_lock_display(record, error_log, 0, 0);
}

_SM_TableLockEntry* find(const _SM_ServerHandle* h, int registration_id) {
  for (_SM_TableLockEntry* e = h->table_locks; e != nullptr; e = e->next)
    if (e->registration_id == registration_id) return e;
  return nullptr;
}

// Walks the links rather than the entries, so removing the head needs no special case: *p is then
// the handle's own table_locks pointer. It stops at the first match, which is enough because
// SM_table_lock_add keeps one entry per table.
void forget(_SM_ServerHandle* h, int registration_id) {
  for (_SM_TableLockEntry** p = &h->table_locks; *p != nullptr; p = &(*p)->next) {
    if ((*p)->registration_id == registration_id) {
      _SM_TableLockEntry* gone = *p;
      *p = gone->next;
      std::free(gone);  // the handle frees its lists with free()
      return;
    }
  }
}

}  // namespace

extern "C" {

int DBS_table_lock_add(_DB_InstanceRecord* conn, int tze_id, int registration_id, int lock_type) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  _DB_LockCalls* calls = dbs_lock_calls(conn);
  if (calls == nullptr) return TZE_OUT_OF_SVMEM;
  return dbs_lock_call(conn, calls->table_add, u"SELECT tze.insert_table_lock(?, ?, ?)", [&](db::Statement& st) {
    st.bind(int32_t(tze_id)).bind(int32_t(registration_id)).bind(lock_type == SM_TABLE_LOCK_EXCLUSIVE ? u"E" : u"S");
  });
}

int DBS_table_lock_delete(_DB_InstanceRecord* conn, int tze_id, int registration_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_LockCalls* calls = dbs_lock_calls(conn);
  if (calls == nullptr) return TZE_OUT_OF_SVMEM;
  return dbs_lock_call(conn, calls->table_delete, u"SELECT tze.delete_table_lock(?, ?)",
                       [&](db::Statement& st) { st.bind(int32_t(tze_id)).bind(int32_t(registration_id)); });
}

int DBS_table_lock_delete_user(_DB_InstanceRecord* conn, int tze_id) {
  return dbs_lock_call_once(conn, u"SELECT 0 FROM tze.delete_user_table_lock(?)",
                            [&](db::Statement& st) { st.bind(int32_t(tze_id)); });
}

int DBS_table_lock_scan(_DB_InstanceRecord* conn, int mode, const char16_t* condition, _SM_TableLockRecord* record,
                        void** slot) {
  return dbs_lock_scan(conn, mode, u"SELECT tze_id, registration_id, lock_type FROM tze.table_locks", condition,
                       u" ORDER BY tze_id, registration_id", record, slot, read_record);
}

int SM_table_lock_add(_SM_ServerHandle* handle, int registration_id, int lock_type) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  // A read-only handle reports success but gets neither a row nor a list entry, so
  // SM_table_lock_held still returns 0 for it. The type check comes first, so a bad type fails
  // here too.
  if (handle->read_only) return 0;
  _SM_TableLockEntry* held = find(handle, registration_id);
  // Only a request for the type already held skips the database. A change of type, in either
  // direction, goes to the routine again.
  if (held != nullptr && held->lock_type == lock_type) return 0;
  int status = DBS_table_lock_add(handle->connection, handle->tze_id, registration_id, lock_type);
  // Returning before the list is touched keeps the old entry: a shared lock whose upgrade is
  // refused is still listed as shared.
  if (status != 0) return status;
  if (held == nullptr) {
    held = static_cast<_SM_TableLockEntry*>(std::calloc(1, sizeof(_SM_TableLockEntry)));
    if (held == nullptr) {
      // The row was granted but can't be recorded locally, so it is taken back; otherwise others
      // would be blocked by a lock this handle doesn't know it holds. This path is reached only
      // for a new lock, as a replacement reuses its entry.
      DBS_table_lock_delete(handle->connection, handle->tze_id, registration_id);
      return TZE_OUT_OF_SVMEM;
    }
    held->registration_id = registration_id;
    held->next = handle->table_locks;
    handle->table_locks = held;
  }
  // Set for new and replaced entries alike, and only after the database has granted the type.
  held->lock_type = lock_type;
  return 0;
}

int SM_table_lock_delete(_SM_ServerHandle* handle, int registration_id) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  if (handle->read_only) return 0;
  int status = DBS_table_lock_delete(handle->connection, handle->tze_id, registration_id);
  // A row that is gone (-48) is gone here too; a failed call leaves both as they were.
  if (status == 0 || status == TZE_NO_LOCKS) forget(handle, registration_id);
  return status;
}

// Answers from the local list without a query. The result is 0 both for a null handle and for a
// table with no entry.
int SM_table_lock_held(const _SM_ServerHandle* handle, int registration_id) {
  if (handle == nullptr) return 0;
  const _SM_TableLockEntry* e = find(handle, registration_id);
  return e != nullptr ? e->lock_type : 0;
}

int SM_table_locks_delete_user(_SM_ServerHandle* handle, int tze_id) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  int status = DBS_table_lock_delete_user(handle->connection, tze_id);
  sm_local_locks_free(&handle->table_locks);
  return status;
}

int SM_locks_find_on_table(_SM_ServerHandle* handle, int registration_id, void*, SM_TableLockCallback callback,
                           void* user_data) {
  if (handle == nullptr || callback == nullptr) return TZE_INVALID_POINTER;
  // The temporary string behind c_str() lives until the end of this full expression, so the
  // condition stays valid for the whole scan.
  return sm_lock_scan_each<_SM_TableLockRecord>(
      handle, DBS_table_lock_scan, SM_LOCK_SCAN_TABLE, dbs_lock_condition("registration_id", registration_id).c_str(),
      [&](const _SM_TableLockRecord& r) { return callback(user_data, &r); });
}

// The connection argument is ignored, as the scan runs through the handle. A null condition
// selects the rows of every connection. Note that user_data precedes the callback here, the
// reverse of SM_locks_find_on_table.
int SM_table_locks_get_all(_DB_InstanceRecord*, _SM_ServerHandle* handle, void* user_data,
                           SM_TableLockCallback callback) {
  if (handle == nullptr || callback == nullptr) return TZE_INVALID_POINTER;
  return sm_lock_scan_each<_SM_TableLockRecord>(handle, DBS_table_lock_scan, SM_LOCK_SCAN_TABLE, nullptr,
                                                [&](const _SM_TableLockRecord& r) { return callback(user_data, &r); });
}

void SM_table_lock_display(const _SM_TableLockRecord* r, TZ_ERRLOG* error_log, int number, int) {
  if (r == nullptr) return;
  char text[1024];
  // The lock type is an offset from SM_LOCK_NAMES_TABLE, so the name lookup depends on the record
  // holding one of the table lock types.
  std::snprintf(text, sizeof text, "TZE Id: %5d, table: %3d, Lock Type: %s\n", r->tze_id, r->registration_id,
                SM_lock_type_name(SM_LOCK_NAMES_TABLE + r->lock_type));
  sm_lock_display_line(error_log, number, text);
}

int SM_table_locks_display_used(_SM_ServerHandle* handle, SM_TableLockListCallback callback) {
  return sm_locks_display_used<_SM_TableLockRecord>(
      handle, DBS_table_lock_scan, SM_LOCK_SCAN_TABLE, "TABLE LOCKS IN USE:\n", callback,
      [](const _SM_TableLockRecord&) { return true; }, S_table_lock_display);
}
}
