// versions.h: the workers behind the version requests: create, alter, move to another state, rename, remove,
// lock and unlock, read by name or id, list, and list the locks held on a version; and the DEFAULT version's state
// id kept current in the shared state whenever the administrator's "DEFAULT" is created, moved, renamed or removed.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. Every writing worker answers the
// read-only code of a read-only server first. A qualified name is "owner.name" split at the last "." outside
// double quotes (no owner: the session user's version); a name over 63 units or an owner over 32 answers -171.
// A version the user may not see answers -126; missing rights -25; a state another connection is changing -191;
// an in-transaction form without a user transaction -421. Database errors keep their extended error in the server
// record. Version locks are object locks (version id, type 1, application 999) of this connection; every lock an
// operation takes is released on every path after it. Requires: the session's thread, its connection and shared
// state open.
#pragma once

#include <cstdint>

#include "server/srvr_info.h"
#include "tze/tze_records.h"

// Modes of version_user_has_access.
enum { SV_VERSION_ACCESS_CHANGE = 0, SV_VERSION_ACCESS_MOVE = 1, SV_VERSION_ACCESS_USE = 2 };
// Status bits of a version (0: private).
enum { SV_VERSION_PUBLIC = 1, SV_VERSION_PROTECTED = 2 };

// One holder of a version lock: its user (from its process record) and the lock type; the record of a table's
// lock holders, which travels the same way.
typedef _TZ_TableLockHolder SV_VersionLock;

extern "C" {

// Creates the version on version->state_id for the session user: name_rule 1 makes the name unique, 2 takes it as
// it stands (-177 when taken). A parent name (its owner empty: the session user) must name a version the user may
// see (-126). On success *version is refilled as stored.
int version_create(srvr_info* server, _TZ_VersionInfo* version, int name_rule, int in_transaction);
// Sets status and description of the version named by version->owner and version->name.
int version_alter(srvr_info* server, const _TZ_VersionInfo* version);
// Moves the version (owner, name; version->state_id the state the caller believes current: -174 when it moved)
// to new_state_id.
int version_alter_state(srvr_info* server, const _TZ_VersionInfo* version, int64_t new_state_id, int in_transaction);
// Renames a version; a qualified new name must keep the owner (-171).
int version_alter_name(srvr_info* server, const char16_t* old_name, const char16_t* new_name);
int version_remove(srvr_info* server, const char16_t* name);
// Lock types 0 shared, 1 exclusive, 2 exclusive autolock; on a read-only server types 1 and 2 answer the read-only
// code and others 0 without a lock. Unlock releases the user lock (0 on a read-only server).
int version_lock(srvr_info* server, const char16_t* name, int lock_type);
int version_unlock(srvr_info* server, const char16_t* name);
int version_get(srvr_info* server, const char16_t* name, _TZ_VersionInfo* version);
int version_get_by_id(srvr_info* server, int32_t version_id, _TZ_VersionInfo* version);
// The versions matching the where clause (on the versions table) that the user may see, into *list (malloc'ed;
// version_free_list) and *count; none gives count 0 and a null list.
int version_get_list(srvr_info* server, const char16_t* where, _TZ_VersionInfo** list, int* count);
void version_free_list(int count, _TZ_VersionInfo* list);
// The holders of locks on the version, into *list (malloc'ed; version_free_lock_list) and *count.
int version_get_locks(srvr_info* server, const char16_t* name, SV_VersionLock** list, int* count);
void version_free_lock_list(int count, SV_VersionLock* list);
// 1 when the session user may use (mode 2: public or protected, else as 0), move (mode 1: public, else as 0) or
// change (mode 0: the owner or the administrator) the version; any other mode never.
int version_user_has_access(srvr_info* server, const _TZ_VersionInfo* version, int mode);

// The version lock of this connection (lock type 0..2) and its release (mode 1 the autolock, 0 the user lock).
int S_version_lock(srvr_info* server, int32_t version_id, int lock_type);
int S_version_unlock(srvr_info* server, int32_t version_id, int mode);
// When the version is the administrator's "DEFAULT", its state id becomes the shared state's DEFAULT state id.
int S_version_save_default_state_id(srvr_info* server, const _TZ_VersionInfo* version);
}
