// versions.h: named versions (rows of tze.versions): the scan by where clause, the reads by name and by id,
// the writers through the instance's version routines, the direct insert with its unique-name rule used when
// an instance is set up, and the removal of modified marks after a save to the base tables.
//
// Routine codes -200xx become the layer code + 20000 (-25 no permission, -126 no such version, -171 invalid
// name, -174 the version no longer points at the expected state, -175 the version has children, -177 the name
// is taken); another failure is -51 with the DBMS code kept in the extended error. Writers on the secondary
// connection commit there at once and roll back on every failure.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

extern "C" {

// type 1 starts a scan of the versions matching `where` (a condition in the caller's SQL, optionally after
// "where"; null or empty: all) and delivers the first, 2 the next, 3 ends it. 0 with a version; -4 after the
// last; -14 without an active scan; -42 when the clause would not stay one condition; -12; -51.
int DB_version_scan(_DB_InstanceRecord* conn, int type, const char16_t* where, _TZ_VersionInfo* version);
// The version of owner (folded as every owner name) and name (as it stands). 0; -126; -37; -51.
int DB_version_get_by_name(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* name,
                           _TZ_VersionInfo* version);
int DB_version_get_by_id(_DB_InstanceRecord* conn, int32_t version_id, _TZ_VersionInfo* version);

// Inserts the record directly (owner, ids, times as given; creation time the DBMS clock). With unique_name a
// taken name is retried with a two-character suffix (01..99, 0a..9f, a0..ff, 00); name_out (room for
// TZ_VERSION_NAME_LEN + 2 units) receives the name stored. 0; -177 when every suffix is taken; -51.
int DB_versions_def_insert(_DB_InstanceRecord* conn, const _TZ_VersionInfo* version, int unique_name,
                           char16_t* name_out, int on_primary);
// Creates the version through insert_version (owner: the caller); with unique_name the routine appends a
// number to a taken name. name_out (TZ_VERSION_NAME_LEN units) receives the name stored.
int DB_sp_versions_def_insert(_DB_InstanceRecord* conn, const _TZ_VersionInfo* version, int unique_name,
                              char16_t* name_out, int on_primary);
// Moves the version from version->state_id (the state the caller believes current) to new_state_id; with
// in_transaction the change is part of the user's transaction on the primary connection and not committed.
int DB_sp_versions_def_change_state(_DB_InstanceRecord* conn, const _TZ_VersionInfo* version, int64_t new_state_id,
                                    int in_transaction);
// Sets status and description of the version (owner, name).
int DB_sp_versions_def_update(_DB_InstanceRecord* conn, const _TZ_VersionInfo* version);
int DB_sp_versions_def_rename(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* old_name,
                              const char16_t* new_name);
int DB_sp_versions_def_delete(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* name);
// Deletes the modified marks of the registrations for the states 1..highest_state_id of the lineage, 200
// registrations per call, all in one transaction. 0 ids: 0.
int DB_sp_del_mvtables_mod_base_save(_DB_InstanceRecord* conn, const int32_t* registration_ids, int count,
                                     int64_t highest_state_id, int64_t lineage_name);

// Entries of an older interface: they log that they were called and answer -1.
int DB_versions_def_change_state(_DB_InstanceRecord* conn);
int DB_versions_def_delete(_DB_InstanceRecord* conn);
int DB_versions_def_rename(_DB_InstanceRecord* conn);
int DB_versions_def_update(_DB_InstanceRecord* conn);

// Releases the connection's version scan (at the connection's close).
void db_versions_release(_DB_InstanceRecord* conn);

}  // extern "C"
