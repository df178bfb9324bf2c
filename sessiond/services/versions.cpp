// versions.cpp: the version workers over the version rows of the database layer, the version locks (object locks)
// and the state locks that keep a version's target state in place while it is created on it or moved to it.
#include "services/versions.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/object_naming.h"
#include "instance/instance_checks.h"
#include "schema/object_locks.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "schema/state_locks.h"
#include "services/definition_writers.h"
#include "services/states.h"
#include "services/worker_common.h"
#include "services/worker_support.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/versions.h"

namespace {

constexpr int kVersionObjectType = 1;
// One less than the array length leaves room for the terminator, so a name that passes this limit
// also fits the TZ_VERSION_NAME_LEN buffer version_alter_name copies it into.
constexpr int kNameMax = TZ_VERSION_NAME_LEN - 1;    // 63
constexpr int kOwnerMax = TZ_VERSION_OWNER_LEN;      // 32

// The buffers follow the parser's lengths rather than the version limits, which is why split_name
// measures both parts after parsing.
struct VersionName {
  char16_t owner[DB_NAME_OWNER_LEN];
  char16_t name[DB_NAME_TABLE_LEN];
};

// Whether the name holds a "." outside double quotes: a qualified name is split there (DB_version_parse_name), so a
// version of such a name could never be named again.
bool splits(const char16_t* name) { return TZS_dstrrchr(name, u'.', u'"', u'"') != nullptr; }

// Splits a qualified name and checks its lengths: 0, -171, or the parser's code.
int split_name(srvr_info* server, const char16_t* qualified, VersionName* out) {
  // Workers that pass a name straight through need no null check of their own: a null name is
  // answered like a malformed one.
  if (qualified == nullptr) return TZE_INVALID_VERSION_NAME;
  int status = DB_version_parse_name(server->conn, qualified, out->owner, out->name);
  // Only the parser's identifier error is turned into the version code; its other codes reach the
  // caller unchanged.
  if (status == TZE_INVALID_IDENTIFIER) return TZE_INVALID_VERSION_NAME;
  if (status != 0) return status;
  // A name of 64 units or an owner of 33 is refused here although the parser took it. The parts
  // are already filled by then, so a caller may use them only after 0.
  if (int(TZS_wstrlen(out->name)) > kNameMax || int(TZS_wstrlen(out->owner)) > kOwnerMax || out->name[0] == 0)
    return TZE_INVALID_VERSION_NAME;
  return 0;
}

// Callers pass uninitialised locals, so the record is cleared before the read. A failed read goes
// through sv_keep_xerr, which keeps the extended error in the server record.
int read_by_name(srvr_info* server, const char16_t* owner, const char16_t* name, _TZ_VersionInfo* version) {
  std::memset(version, 0, sizeof *version);
  int status = DB_version_get_by_name(server->conn, owner, name, version);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

// Splits and reads a version by its qualified name.
int read_named(srvr_info* server, const char16_t* qualified, VersionName* parts, _TZ_VersionInfo* version) {
  // A name that fails the split never gets as far as the row read, and its code is returned
  // without sv_keep_xerr.
  if (int status = split_name(server, qualified, parts); status != 0) return status;
  return read_by_name(server, parts->owner, parts->name, version);
}

// An Auto Shared State lock on the state a version is made on or moved to, released when it goes.
struct TargetState {
  srvr_info* server;
  int64_t state_id;
  bool held = false;
  int take() {
    int status = SM_state_lock_add(server->shared, state_id, SM_STATE_LOCK_AUTO_SHARED_STATE);
    // A conflict means another connection holds the state, so the general lock code becomes the
    // state code the version workers promise.
    if (status == TZE_LOCK_CONFLICT) return TZE_STATE_INUSE;
    // Set only on success, so the destructor never releases a lock that was not granted.
    held = status == 0;
    return status;
  }
  ~TargetState() {
    if (held) SM_state_lock_delete(server->shared, state_id, 1);
  }
};

// The version's exclusive autolock for the length of one change.
struct VersionAutolock {
  srvr_info* server;
  int32_t version_id;
  bool held = false;
  // Unlike TargetState, this passes the lock layer's code on as it is, so a conflict reaches the
  // caller as TZE_LOCK_CONFLICT.
  int take() {
    int status = S_version_lock(server, version_id, SM_OBJECT_LOCK_AUTO_EXCLUSIVE);
    held = status == 0;
    return status;
  }
  ~VersionAutolock() {
    // Mode 1 drops the autolock only; a user lock this connection holds on the same version is
    // released with mode 0 and stays.
    if (held) S_version_unlock(server, version_id, 1);
  }
};

// Names a version lock of this connection. S_version_lock and S_version_unlock must build the same
// key, or a release would not find what was added.
_SM_ObjectLockRecord version_key(const srvr_info* server, int32_t version_id) {
  _SM_ObjectLockRecord key{};
  key.tze_id = server->tze_id;
  key.object_id = version_id;
  key.object_type = kVersionObjectType;
  key.application_id = SM_OBJECT_APPLICATION_INTERNAL;
  return key;
}

// What the search callback needs besides the lock itself: the server to look up holders, and the
// list to fill.
struct LockList {
  srvr_info* server;
  std::vector<SV_VersionLock> locks;
};

// Called by SM_object_locks_find_by_example with the LockList that version_get_locks hands over as
// data. A skipped holder also returns 0, so it is not reported as a failure.
int S_version_lock_add_to_list(void* data, const _SM_ObjectLockRecord* lock) {
  auto* list = static_cast<LockList*>(data);
  SV_VersionLock entry{};
  // A holder without a process record has ended: its lock is not listed.
  if (sv_lock_owner(list->server, lock->tze_id, entry.owner, TZ_LOCK_OWNER_LEN) != 0) return 0;
  entry.lock_type = lock->lock_type;
  list->locks.push_back(entry);
  return 0;
}

// Copies the items into one malloc'ed block that the version_free functions release with
// std::free. T must be trivially copyable because the bytes are copied with memcpy. The outputs
// are written only after the copy, so an empty vector or a failed allocation leaves the null list
// and zero count the caller set beforehand.
template <typename T>
int hand_out(const std::vector<T>& items, T** list, int* count) {
  if (items.empty()) return 0;
  auto* array = static_cast<T*>(std::malloc(items.size() * sizeof(T)));
  if (array == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(array, items.data(), items.size() * sizeof(T));
  *list = array;
  *count = int(items.size());
  return 0;
}

}  // namespace

extern "C" {

// Decides from the record's status and owner, so callers must pass the row as stored, not a record
// the client filled in. With status 2 (protected), USE succeeds at once, while MOVE finds 2 & 1 =
// 0 and falls through to the owner and administrator test, which is all that CHANGE ever gets.
int version_user_has_access(srvr_info* server, const _TZ_VersionInfo* version, int mode) {
  if (server == nullptr || version == nullptr) return 0;
  switch (mode) {
    case SV_VERSION_ACCESS_USE:
      if (version->status & (SV_VERSION_PUBLIC | SV_VERSION_PROTECTED)) return 1;
      break;
    case SV_VERSION_ACCESS_MOVE:
      if (version->status & SV_VERSION_PUBLIC) return 1;
      break;
    case SV_VERSION_ACCESS_CHANGE:
      break;
    default:
      // An unknown mode is refused even to the owner and the administrator.
      return 0;
  }
  return sv_user_is(server, version->owner) || sv_user_is_admin(server) ? 1 : 0;
}

int S_version_lock(srvr_info* server, int32_t version_id, int lock_type) {
  const _SM_ObjectLockRecord key = version_key(server, version_id);
  return SM_object_lock_add(server->shared, &key, lock_type);
}

// The key carries no lock type; mode alone says whether the autolock or the user lock goes.
int S_version_unlock(srvr_info* server, int32_t version_id, int mode) {
  const _SM_ObjectLockRecord key = version_key(server, version_id);
  return SM_object_lock_delete(server->shared, &key, mode);
}

// Does nothing and returns 0 unless both name and owner match, so workers call it after any change
// without testing first. To clear the published id, they pass the old name with state_id set to 0.
int S_version_save_default_state_id(srvr_info* server, const _TZ_VersionInfo* version) {
  char16_t admin[DB_USER_LEN] = {};
  DB_instance_get_admin_user(server->conn, admin);
  if (TZS_wstrcmp(version->name, u"DEFAULT") != 0 || !sv_same_name(server, version->owner, admin)) return 0;
  // The 64-bit id is passed as a high and a low half: state 5 gives 0 and 5, state 4294967303
  // gives 1 and 7. The unsigned casts keep just the lower 32 bits for the second half.
  return SM_default_state_id_set(server->shared, int(version->state_id >> 32),
                                 int(uint32_t(uint64_t(version->state_id))));
}

int version_create(srvr_info* server, _TZ_VersionInfo* version, int name_rule, int in_transaction) {
  if (server == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  if (in_transaction && !server->user_trans_open) return TZE_NO_USER_TRANSACTION;
  // The name must be unqualified here: a.b is refused, while "a.b" inside double quotes passes.
  if (int(TZS_wstrlen(version->name)) > kNameMax || version->name[0] == 0 || splits(version->name))
    return TZE_INVALID_VERSION_NAME;
  if (version->parent_name[0] != 0) {
    if (version->parent_owner[0] == 0) TZS_wstrncpy(version->parent_owner, server->user_name, kOwnerMax - 1);
    _TZ_VersionInfo parent;
    if (int status = read_by_name(server, version->parent_owner, version->parent_name, &parent); status != 0)
      return status;
    // A parent the user may not see answers the same code as a missing one, so the two cannot be
    // told apart.
    if (!version_user_has_access(server, &parent, SV_VERSION_ACCESS_USE)) return TZE_VERSION_NOEXIST;
    version->parent_version_id = parent.version_id;
  }
  // The lock comes before the existence check; the other way round, the state could go between the
  // check and the insert. It is held until the function returns.
  TargetState target{server, version->state_id};
  if (int status = target.take(); status != 0) return status;
  _TZ_StateInfo state{};
  if (int status = state_get(server, version->state_id, 0, &state); status != 0) return status;
  // Whatever owner the caller's record holds is overwritten: a version always belongs to the
  // session user who creates it.
  TZS_wstrncpy(version->owner, server->user_name, kOwnerMax - 1);
  version->owner[kOwnerMax - 1] = 0;
  version->version_id = SM_shared_info(server->shared, 18);
  // With name_rule 1 the stored name may differ from the requested one. The read below relies on
  // version->name holding the name really stored.
  int status = Hubctl_Version_Insert_Def(server, version, name_rule, version->name, in_transaction);
  if (status != 0) return status;
  // Reading into a separate record means a failed read does not wipe the caller's.
  _TZ_VersionInfo stored;
  if ((status = read_by_name(server, version->owner, version->name, &stored)) != 0) return status;
  *version = stored;
  return S_version_save_default_state_id(server, version);
}

// Writes back the stored row with only status and description replaced, so an outdated state or
// parent in the caller's record is not saved.
int version_alter(srvr_info* server, const _TZ_VersionInfo* version) {
  if (server == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  // The lock goes by id while the read goes by owner and name, so all three must describe the same
  // version. Locking before the read keeps the row from changing between read and update.
  VersionAutolock lock{server, version->version_id};
  if (int status = lock.take(); status != 0) return status;
  _TZ_VersionInfo current;
  if (int status = read_by_name(server, version->owner, version->name, &current); status != 0) return status;
  if (!version_user_has_access(server, &current, SV_VERSION_ACCESS_CHANGE)) return TZE_NO_PERMISSIONS;
  current.status = version->status;
  std::memcpy(current.description, version->description, sizeof current.description);
  return Hubctl_Version_Update_Def(server, &current);
}

int version_alter_state(srvr_info* server, const _TZ_VersionInfo* version, int64_t new_state_id, int in_transaction) {
  if (server == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  if (in_transaction && !server->user_trans_open) return TZE_NO_USER_TRANSACTION;
  // The state is locked and checked before the version is read, so a state in use is reported
  // ahead of a missing version or missing rights.
  TargetState target{server, new_state_id};
  if (int status = target.take(); status != 0) return status;
  _TZ_StateInfo state{};
  if (int status = state_get(server, new_state_id, 0, &state); status != 0) return status;
  _TZ_VersionInfo current;
  if (int status = read_by_name(server, version->owner, version->name, &current); status != 0) return status;
  if (!version_user_has_access(server, &current, SV_VERSION_ACCESS_MOVE)) return TZE_NO_PERMISSIONS;
  // The caller's record is passed, not current, because its state_id is what the move is checked
  // against. If the caller says 5 and the version is already on 6, the answer is -174.
  int status = Hubctl_Version_Change_State(server, version, new_state_id, in_transaction);
  if (status != 0) return status;
  // current was read before the move; without this the old state would be published.
  current.state_id = new_state_id;
  return S_version_save_default_state_id(server, &current);
}

int version_alter_name(srvr_info* server, const char16_t* old_name, const char16_t* new_name) {
  if (server == nullptr || new_name == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  VersionName old_parts;
  _TZ_VersionInfo current;
  if (int status = read_named(server, old_name, &old_parts, &current); status != 0) return status;
  if (!version_user_has_access(server, &current, SV_VERSION_ACCESS_CHANGE)) return TZE_NO_PERMISSIONS;
  char16_t name[TZ_VERSION_NAME_LEN] = {};
  // A "." outside quotes makes the new name a qualified one. Its owner part is only compared with
  // the present owner and then dropped, since a rename cannot hand a version over.
  if (splits(new_name)) {
    VersionName parts;
    if (split_name(server, new_name, &parts) != 0 || !sv_same_name(server, parts.owner, current.owner))
      return TZE_INVALID_VERSION_NAME;
    TZS_wstrcpy(name, parts.name);
  } else {
    // This branch skips split_name, so it has to check the length and the empty name itself.
    if (int(TZS_wstrlen(new_name)) > kNameMax || new_name[0] == 0) return TZE_INVALID_VERSION_NAME;
    TZS_wstrcpy(name, new_name);
  }
  {
    // The block ends the autolock as soon as the rename is done, before the shared state is
    // touched.
    VersionAutolock lock{server, current.version_id};
    if (int status = lock.take(); status != 0) return status;
    if (int status = Hubctl_Version_Rename(server, current.owner, current.name, name); status != 0) return status;
  }
  // Renaming to the administrator's "DEFAULT" publishes its state; renaming it away clears the DEFAULT state id.
  _TZ_VersionInfo renamed = current;
  TZS_wstrcpy(renamed.name, name);
  // Each call acts only if its record is the administrator's "DEFAULT". Renaming that to "old"
  // makes this call a no-op and lets the last one store 0; an ordinary rename changes nothing in
  // either.
  if (int status = S_version_save_default_state_id(server, &renamed); status != 0) return status;
  current.state_id = 0;
  return S_version_save_default_state_id(server, &current);
}

int version_remove(srvr_info* server, const char16_t* name) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  if (int code = sv_read_only(server); code != 0) return code;
  VersionName parts;
  _TZ_VersionInfo current;
  if (int status = read_named(server, name, &parts, &current); status != 0) return status;
  if (!version_user_has_access(server, &current, SV_VERSION_ACCESS_CHANGE)) return TZE_NO_PERMISSIONS;
  // Declared outside the block so that the delete's result outlives the autolock.
  int status = 0;
  {
    VersionAutolock lock{server, current.version_id};
    // When the lock is refused, nothing has been deleted and this connection's user lock is left
    // alone.
    if ((status = lock.take()) != 0) return status;
    status = Hubctl_Version_Delete_Def(server, current.owner, current.name);
  }
  // This connection's own lock on a version that is gone means nothing any more.
  S_version_unlock(server, current.version_id, 0);
  if (status != 0) return status;
  // For the administrator's "DEFAULT" this clears the published id; for other versions the call
  // has no effect.
  current.state_id = 0;
  return S_version_save_default_state_id(server, &current);
}

int version_lock(srvr_info* server, const char16_t* name, int lock_type) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  // On a read-only server the answer depends on the lock type alone: the name is not looked at, so
  // a shared lock on an unknown version also gives 0.
  if (int code = sv_read_only(server); code != 0)
    return lock_type == SM_OBJECT_LOCK_EXCLUSIVE || lock_type == SM_OBJECT_LOCK_AUTO_EXCLUSIVE ? code : 0;
  VersionName parts;
  _TZ_VersionInfo current;
  if (int status = read_named(server, name, &parts, &current); status != 0) return status;
  return S_version_lock(server, current.version_id, lock_type);
}

int version_unlock(srvr_info* server, const char16_t* name) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  // Matches version_lock, which takes no lock on a read-only server and so leaves none to release.
  if (sv_read_only(server) != 0) return 0;
  VersionName parts;
  _TZ_VersionInfo current;
  if (int status = read_named(server, name, &parts, &current); status != 0) return status;
  return S_version_unlock(server, current.version_id, 0);
}

int version_get(srvr_info* server, const char16_t* name, _TZ_VersionInfo* version) {
  if (server == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  VersionName parts;
  if (int status = read_named(server, name, &parts, version); status != 0) return status;
  // A version hidden from the user answers like a missing one; the record counts only when the
  // answer is 0.
  return version_user_has_access(server, version, SV_VERSION_ACCESS_USE) ? 0 : TZE_VERSION_NOEXIST;
}

int version_get_by_id(srvr_info* server, int32_t version_id, _TZ_VersionInfo* version) {
  if (server == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  std::memset(version, 0, sizeof *version);
  if (int status = DB_version_get_by_id(server->conn, version_id, version); status != 0)
    return sv_keep_xerr(server, status);
  return version_user_has_access(server, version, SV_VERSION_ACCESS_USE) ? 0 : TZE_VERSION_NOEXIST;
}

int version_get_list(srvr_info* server, const char16_t* where, _TZ_VersionInfo** list, int* count) {
  if (server == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  std::vector<_TZ_VersionInfo> found;
  _TZ_VersionInfo v{};
  // Operation 1 starts the scan and gives the first row, operation 2 each following one. The same
  // record is refilled every time, so push_back has to copy it.
  int status = DB_version_scan(server->conn, 1, where, &v);
  for (; status == 0; status = DB_version_scan(server->conn, 2, where, &v))
    if (version_user_has_access(server, &v, SV_VERSION_ACCESS_USE)) found.push_back(v);
  // TZE_FINISHED is the normal end, also when no row matched. Any other code drops the rows
  // gathered so far and leaves the list null and the count 0.
  if (status != TZE_FINISHED) return sv_keep_xerr(server, status);
  return hand_out(found, list, count);
}

// The count is not needed, and a null list from an empty result may be passed too.
void version_free_list(int, _TZ_VersionInfo* list) { std::free(list); }

int version_get_locks(srvr_info* server, const char16_t* name, SV_VersionLock** list, int* count) {
  if (server == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  _TZ_VersionInfo version;
  // Going through version_get limits the list to versions the user may use.
  if (int status = version_get(server, name, &version); status != 0) return status;
  LockList found{server, {}};
  // Unlike version_key, this leaves tze_id unset: the search is for the holders on all
  // connections, not just this one.
  _SM_ObjectLockRecord example{};
  example.object_id = version.version_id;
  example.object_type = kVersionObjectType;
  example.application_id = SM_OBJECT_APPLICATION_INTERNAL;
  int status = SM_object_locks_find_by_example(server->shared, &example, nullptr, S_version_lock_add_to_list, &found);
  if (status != 0) return sv_keep_xerr(server, status);
  return hand_out(found.locks, list, count);
}

void version_free_lock_list(int, SV_VersionLock* list) { std::free(list); }

}  // extern "C"
