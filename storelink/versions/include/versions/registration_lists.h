// registration_lists.h: lists of registrations for the shared-state handle (by id bitmap, by flags, by the
// states of a lineage), read through the registry's scans.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. List buffers come from
// TZS_buffer_alloc with room for count + 1 records and are freed by the caller with
// TZS_buffer_free((count + 1) * sizeof(_TZ_Registration)). Scans run on the secondary connection.
// Requires: an open handle, used by one thread at a time.
#pragma once

#include "core/db_records.h"

struct _SM_ServerHandle;

extern "C" {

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
