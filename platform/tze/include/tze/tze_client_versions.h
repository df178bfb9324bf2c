// tze_client_versions.h: the client calls of the version requests, one per request.
//
// Shared rules (as tze_client.h): results are 0, the session's code, -10 when the link broke, -65 for a null
// argument, -13 when the client cannot allocate a reply. Names are UTF-8 on this side: a version name is
// "owner.name" or a name alone (the session user's version). Lists handed out are the caller's: free them with
// TZ_version_free_list or TZ_version_free_locks. A version record's status: 1 public, 2 protected, 0 private.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// Requests 101 and 288 (inside the open transaction): creates the version the record names on its state_id,
// with its status, description and parent name (and owner); name_rule 1 makes a taken name unique, 2 keeps it.
// On 0 *version holds the version as stored.
int TZ_version_create(TZ_CONNECTION* conn, _TZ_VersionInfo* version, int16_t name_rule);
int TZ_version_create_in_trans(TZ_CONNECTION* conn, _TZ_VersionInfo* version, int16_t name_rule);
// Request 99: sets status and description of the version the record names (owner, name).
int TZ_version_alter(TZ_CONNECTION* conn, const _TZ_VersionInfo* version);
// Requests 100 and 269 (inside the open transaction): moves the version the record names from the record's
// state_id to new_state_id.
int TZ_version_change_state(TZ_CONNECTION* conn, const _TZ_VersionInfo* version, int64_t new_state_id);
int TZ_version_change_state_in_trans(TZ_CONNECTION* conn, const _TZ_VersionInfo* version, int64_t new_state_id);
// Request 102.
int TZ_version_delete(TZ_CONNECTION* conn, const char* name);
// Request 103: a new name alone, or qualified by the version's own owner.
int TZ_version_rename(TZ_CONNECTION* conn, const char* name, const char* new_name);
// Requests 104 and 202: one version into *version (zero-filled on failure).
int TZ_version_get_info(TZ_CONNECTION* conn, const char* name, _TZ_VersionInfo* version);
int TZ_version_get_info_by_id(TZ_CONNECTION* conn, int32_t version_id, _TZ_VersionInfo* version);
// Request 105: the versions matching a where clause on the versions table (null: all) that the user may see.
int TZ_version_get_list(TZ_CONNECTION* conn, const char* where, _TZ_VersionInfo** list, int32_t* count);
void TZ_version_free_list(_TZ_VersionInfo* list);
// Requests 199 and 200: lock type 0 shared, 1 exclusive.
int TZ_version_lock(TZ_CONNECTION* conn, const char* name, int16_t lock_type);
int TZ_version_unlock(TZ_CONNECTION* conn, const char* name);
// Request 201: the holders of locks on the version, each user and lock type.
int TZ_version_get_locks(TZ_CONNECTION* conn, const char* name, _TZ_TableLockHolder** list, int32_t* count);
void TZ_version_free_locks(_TZ_TableLockHolder* list);

}
