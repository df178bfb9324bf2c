// registration_lookup.h: the registry row as statements bind it, reads of table_registry by id and by name
// (statements held per connection), and the shared-state handle's registration cache with its lookups and
// registration changes. Lists of registrations, which read through the registry's scans, are in
// versions/registration_lists.h.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; -220 when no registration
// matches. Records are the caller's. Reads run on the primary connection. Requires: an open connection,
// used by one thread at a time.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "core/statement.h"

struct _SM_ServerHandle;

extern "C" {

// ---- Registry row ----

// Clears *reg and fills it from the row: tag "ReG", NULL texts empty, NULL minimum_id 1, permissions 0.
void db_registry_row_copy(const _DB_RegistryRow* row, _TZ_Registration* reg);

// ---- Table layer ----

// The registration with that id; the record is cleared first. -220 when there is none; -51 (recorded).
int DBS_registration_get_by_id(_DB_InstanceRecord* conn, int registration_id, _TZ_Registration* reg);
// The registration of a table named "[db:][owner.]table" (default owner: the current user; the owner is
// compared in lower case). Only the record's fields of the row are written. -220; -322 for a name part
// over 63 bytes; -51 (recorded).
int DBS_registration_get_by_name(_DB_InstanceRecord* conn, const char16_t* table, _TZ_Registration* reg);
// The column_registry rows of the registration's table in the table's column order (rows of columns the table
// lacks last, by name): *list (malloc'ed; the caller
// frees it with free(), null for none) and *count. 0; -12; -51 (recorded).
int DBS_registered_column_get_list(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                   _TZ_RegisteredColumn** list, int* count);
// Frees the held statements of the two reads (called by db_registry_release).
void db_registration_lookup_release(_DB_InstanceRecord* conn);

// ---- Handle layer ----

// The registration by id: from the handle's cache, else read and cached (newest first). The cache is
// emptied first when the registrations stamp moved.
int SM_shared_registration_get(_SM_ServerHandle* handle, int registration_id, _TZ_Registration* reg);
// The registration of database/owner/table (UTF-16): a cache entry with exactly these names, else a read
// by name. The record's permissions field carries the registrations stamp on return (also on failure).
int SM_registration_find(_SM_ServerHandle* handle, const char16_t* database, const char16_t* owner,
                         const char16_t* table, _TZ_Registration* reg);
// After a change of registration `registration_id` (written by the caller): aligns the table's row-id
// generator with the record (flag 0x2), then touches the registrations (every connection re-reads).
int SM_shared_registration_set(_SM_ServerHandle* handle, int registration_id, const _TZ_Registration* reg);
// Before a registration is deleted: drops its row-id generator when the current user owns the table
// (flag 0x2), then touches the registrations.
int SM_shared_registration_clear(_SM_ServerHandle* handle, int registration_id);
// Read-modify-write: gives `callback` a copy of the registration and the candidate minimum id (the row-id
// generator's next id + 1 with flag 0x2, else 0); a non-zero callback result is returned unchanged; a
// changed copy is stored through SM_shared_registration_set.
typedef int (*SM_RegistrationOperateFunc)(void* arg, _TZ_Registration* reg, int* minimum_id);
int SM_shared_registration_operate(_SM_ServerHandle* handle, int registration_id,
                                   SM_RegistrationOperateFunc callback, void* arg);
}

// Binds the eleven registry columns of a prepared statement to the row (again after each reset). 0 or the
// statement's failure.
int db_registry_row_define(db::Statement& st, _DB_RegistryRow* row);
