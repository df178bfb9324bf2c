// registration_lookup.h: reads of table_registry by id and by name (statements held per connection), and
// the shared-state handle's registration cache with its lookups, lists and registration changes.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; -220 when no registration
// matches. Records are the caller's; list buffers come from TZS_buffer_alloc with room for count + 1
// records and are freed by the caller with TZS_buffer_free((count + 1) * sizeof(_TZ_Registration)).
// Reads run on the primary connection. Requires: an open connection, used by one thread at a time.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "versions/registry.h"

struct _SM_ServerHandle;

extern "C" {

// ---- Table layer ----

// The registration with that id; the record is cleared first. -220 when there is none; -51 (recorded).
int DBS_registration_get_by_id(_DB_InstanceRecord* conn, int registration_id, _TZ_Registration* reg);
// The registration of a table named "[db:][owner.]table" (default owner: the current user; the owner is
// compared in lower case). Only the record's fields of the row are written. -220; -322 for a name part
// over 63 bytes; -51 (recorded).
int DBS_registration_get_by_name(_DB_InstanceRecord* conn, const char16_t* table, _TZ_Registration* reg);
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
// Registrations whose ids are set in the bitmap (all of them when null). Each record's permissions field
// holds the registrations stamp. count 0 gives a null list and 0; -12.
int SM_registration_get_list(_SM_ServerHandle* handle, const DB_RegistrationBitmap* bitmap,
                             _TZ_Registration** list, int* count);
// Registrations whose flags hold every bit of mask (match 1) or none of them (match 0).
int SM_registration_get_masked_list(_SM_ServerHandle* handle, int mask, int match, _TZ_Registration** list,
                                    int* count);
// Registrations of the tables modified by the states of a lineage in [lowest state id, limit); each 64-bit
// value comes as high and low 32-bit words.
int SM_registration_get_modified_list(_SM_ServerHandle* handle, int lineage_high, int lineage_low,
                                      int lowest_high, int lowest_low, int limit_high, int limit_low,
                                      _TZ_Registration** list, int* count);
}
