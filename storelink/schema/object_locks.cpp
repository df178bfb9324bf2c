// object_locks.cpp: object locks through the routines of sql/object_locks.sql on the secondary connection, the
// scans of the lock table and their display. Object locks have no local list.
#include "schema/object_locks.h"

#include <cstdio>
#include <string>

#include "lock_common.h"
#include "schema/lock_names.h"
#include "tze/tze_errors.h"

namespace {

// Keeps object locks as rows of tze.object_locks, reached in two layers. The SM_ functions check
// the handle and pass its connection to the DBS_ functions, which run the SQL routines or scan the
// table. Nothing is cached about who holds what, so each question is answered by a scan. A lock
// type is one number in C++ but two letters in a row, autolock and lock_type: the add writes the
// pair and read_record turns it back. The searches, the listing and the display share one scan,
// DBS_object_lock_scan.
bool valid_type(int type) { return type >= SM_OBJECT_LOCK_SHARED && type <= SM_OBJECT_LOCK_AUTO_EXCLUSIVE; }

// Reads columns by position, so the numbers must follow the select list in DBS_object_lock_scan; a
// column added or moved there has to be changed here too.
_SM_ObjectLockRecord read_record(db::Statement& st) {
  _SM_ObjectLockRecord r{};
  r.tze_id = st.int32(1);
  r.object_id = st.int32(2);
  r.object_type = st.int32(3);
  r.application_id = st.int32(4);
  std::u16string autolock = st.text(5), lock_type = st.text(6);
  // Only the first letters count: E with Y gives the automatic exclusive type, E with N the plain
  // exclusive one. Without an E the row is shared, whatever autolock says.
  if (!lock_type.empty() && lock_type[0] == u'E')
    r.lock_type = !autolock.empty() && autolock[0] == u'Y' ? SM_OBJECT_LOCK_AUTO_EXCLUSIVE : SM_OBJECT_LOCK_EXCLUSIVE;
  else
    r.lock_type = SM_OBJECT_LOCK_SHARED;
  return r;
}

// The record's holder and key, the first four arguments of every object-lock routine but the delete-user one.
void bind_key(db::Statement& st, const _SM_ObjectLockRecord* r) {
  // Binding goes by position, so this must run before the caller binds the flags that follow the
  // key. The record's lock_type is not bound.
  st.bind(int32_t(r->tze_id)).bind(int32_t(r->object_id)).bind(int32_t(r->object_type));
  st.bind(int32_t(r->application_id));
}

// The name is for display only; an id without a case of its own prints as "Other".
const char* application_name(int application_id) {
  switch (application_id) {
    case SM_OBJECT_APPLICATION_USER: return "User";
    case SM_OBJECT_APPLICATION_INTERNAL: return "Pelmar Internal";
    case SM_OBJECT_APPLICATION_LAYERBASE: return "Layerbase";
    default: return "Other";
  }
}

// "object_id = 5 AND application_id = 999": the example's non-zero fields.
std::u16string example_condition(const _SM_ObjectLockRecord* example) {
  // Holder and lock type are left out, so an example matches locks of any connection and type. An
  // example whose three fields are all zero yields an empty condition.
  std::u16string condition;
  auto add = [&](const char* column, int value) {
    // Zero means "any value", so a search cannot ask for a field that is itself zero.
    if (value == 0) return;
    if (!condition.empty()) condition += u" AND ";
    condition += dbs_lock_condition(column, value);
  };
  add("object_id", example->object_id);
  add("object_type", example->object_type);
  add("application_id", example->application_id);
  return condition;
}

// Adapts the four-argument display to the two-argument form SM_object_locks_display_used passes
// on, with zero as the line number.
void S_object_lock_display(const _SM_ObjectLockRecord* record, TZ_ERRLOG* error_log) {
  SM_object_lock_display(record, error_log, 0, 0);
}

}  // namespace

extern "C" {

// ---- Table layer ----

int DBS_object_lock_add(_DB_InstanceRecord* conn, const _SM_ObjectLockRecord* record, int lock_type) {
  if (conn == nullptr || record == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  _DB_LockCalls* calls = dbs_lock_calls(conn);
  if (calls == nullptr) return TZE_OUT_OF_SVMEM;
  // The type comes from the lock_type argument; record->lock_type is ignored.
  return dbs_lock_call(conn, calls->object_add, u"SELECT tze.insert_object_lock(?, ?, ?, ?, ?, ?)",
                       [&](db::Statement& st) {
                         bind_key(st, record);
                         // Automatic exclusive is sent as Y and E, plain exclusive as N and E,
                         // shared as N and S.
                         st.bind(lock_type == SM_OBJECT_LOCK_AUTO_EXCLUSIVE ? u"Y" : u"N");
                         st.bind(lock_type == SM_OBJECT_LOCK_SHARED ? u"S" : u"E");
                       });
}

int DBS_object_lock_delete(_DB_InstanceRecord* conn, const _SM_ObjectLockRecord* record, int automatic) {
  if (conn == nullptr || record == nullptr) return TZE_INVALID_POINTER;
  _DB_LockCalls* calls = dbs_lock_calls(conn);
  if (calls == nullptr) return TZE_OUT_OF_SVMEM;
  return dbs_lock_call(conn, calls->object_delete, u"SELECT tze.delete_object_lock(?, ?, ?, ?, ?)",
                       [&](db::Statement& st) {
                         bind_key(st, record);
                         // Any non-zero value selects the automatic lock, so the caller must say
                         // which of the two it means.
                         st.bind(automatic ? u"Y" : u"N");
                       });
}

int DBS_object_lock_delete_user(_DB_InstanceRecord* conn, int tze_id) {
  // Selecting the constant 0 means the statement's column carries no result of the routine itself.
  return dbs_lock_call_once(conn, u"SELECT 0 FROM tze.delete_user_object_lock(?)",
                            [&](db::Statement& st) { st.bind(int32_t(tze_id)); });
}

int DBS_object_lock_scan(_DB_InstanceRecord* conn, int mode, const char16_t* condition, _SM_ObjectLockRecord* record,
                         void** slot) {
  // The column order is the one read_record expects, and the sort gives callers a stable order by
  // holder and then key.
  return dbs_lock_scan(
      conn, mode, u"SELECT tze_id, object_id, object_type, application_id, autolock, lock_type FROM tze.object_locks",
      condition, u" ORDER BY tze_id, object_id, object_type, application_id, autolock", record, slot, read_record);
}

// ---- Shared-state operations ----

int SM_object_lock_add(_SM_ServerHandle* h, const _SM_ObjectLockRecord* record, int lock_type) {
  if (h == nullptr || record == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  // Comes after the checks, so a bad pointer or type is still refused on a read-only handle.
  // Success there does not mean that a row was written.
  if (h->read_only) return 0;
  return DBS_object_lock_add(h->connection, record, lock_type);
}

int SM_object_lock_delete(_SM_ServerHandle* h, const _SM_ObjectLockRecord* record, int automatic) {
  if (h == nullptr || record == nullptr) return TZE_INVALID_POINTER;
  if (h->read_only) return 0;
  return DBS_object_lock_delete(h->connection, record, automatic);
}

int SM_object_locks_delete_user(_SM_ServerHandle* h, int tze_id) {
  // Unlike add and delete, this has no read-only shortcut: the delete is sent for such a handle
  // too.
  if (h == nullptr) return TZE_INVALID_POINTER;
  return DBS_object_lock_delete_user(h->connection, tze_id);
}

int SM_object_locks_find_by_example(_SM_ServerHandle* h, const _SM_ObjectLockRecord* example, void*,
                                    SM_ObjectLockCallback callback, void* user_data) {
  if (h == nullptr || example == nullptr || callback == nullptr) return TZE_INVALID_POINTER;
  // The condition string is a temporary that lives until this whole statement ends, so its pointer
  // stays valid during the scan.
  return sm_lock_scan_each<_SM_ObjectLockRecord>(
      h, DBS_object_lock_scan, SM_LOCK_SCAN_OBJECT, example_condition(example).c_str(),
      [&](const _SM_ObjectLockRecord& r) { return callback(user_data, &r); });
}

int SM_object_locks_get_all(_DB_InstanceRecord*, _SM_ServerHandle* h, void* user_data,
                            SM_ObjectLockHandleCallback callback) {
  if (h == nullptr || callback == nullptr) return TZE_INVALID_POINTER;
  // The null condition asks for the whole table. The connection parameter is unused; the scan
  // works from the handle.
  return sm_lock_scan_each<_SM_ObjectLockRecord>(
      h, DBS_object_lock_scan, SM_LOCK_SCAN_OBJECT, nullptr,
      [&](const _SM_ObjectLockRecord& r) { return callback(h, user_data, &r); });
}

void SM_object_lock_display(const _SM_ObjectLockRecord* r, TZ_ERRLOG* error_log, int number, int) {
  if (r == nullptr) return;
  char text[1024];
  // The name index is the object block's base plus the lock type, so the names must stand in the
  // order of the type values.
  std::snprintf(text, sizeof text,
                "TZE Id: %5d, Object Id: %3d, Object Type: %3d Application: [%s]  Lock Type: %s\n", r->tze_id,
                r->object_id, r->object_type, application_name(r->application_id),
                SM_lock_type_name(SM_LOCK_NAMES_OBJECT + r->lock_type));
  sm_lock_display_line(error_log, number, text);
}

int SM_object_locks_display_used(_SM_ServerHandle* h, SM_ObjectLockListCallback callback) {
  // The predicate accepts every record, so locks of all connections are listed, not just this
  // handle's.
  return sm_locks_display_used<_SM_ObjectLockRecord>(
      h, DBS_object_lock_scan, SM_LOCK_SCAN_OBJECT, "OBJECT LOCKS IN USE:\n", callback,
      [](const _SM_ObjectLockRecord&) { return true; }, S_object_lock_display);
}

}  // extern "C"
