// tze_client_registration.h: the client calls of the registration requests, one per request, named for its
// handler.
//
// Shared rules (as tze_client.h): results are 0, the session's code, -10 when the link broke, -65 for a null
// argument, -13 when the client cannot allocate a reply. Table names are UTF-8 on this side. A registration's
// database name comes behind one blank (" geo"), as the session gives it; the record can be sent back as it
// came. Lists handed out are the caller's: free them with TZ_registration_free_list.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// Request 77: registers the table the record names (table_name "[db:][owner.]table", rowid_column, object
// flags (TZ_REGISTRATION_FLAGS, tze_records.h), description, config_keyword, minimum_id).
int TZ_registration_create(TZ_CONNECTION* conn, const _TZ_Registration* reg);
// Request 76: changes the registration whose id the record carries to what the record says.
int TZ_registration_alter(TZ_CONNECTION* conn, const _TZ_Registration* reg);
// Request 78: unregisters the table.
int TZ_registration_delete(TZ_CONNECTION* conn, const char* table);
// Requests 79 and 80: one registration, by id or by table name, into *reg (zero-filled on failure); its
// permissions field holds the session user's rights (0x2 select, 0x4 update, 0x8 insert, 0x10 delete).
int TZ_registration_get_by_id(TZ_CONNECTION* conn, int32_t registration_id, _TZ_Registration* reg);
int TZ_registration_get_by_name(TZ_CONNECTION* conn, const char* table, _TZ_Registration* reg);
// Request 82: the registrations the session user may use (those hidden from lists left out): *list (count
// *count, null when none).
int TZ_registration_get_list(TZ_CONNECTION* conn, _TZ_Registration** list, int32_t* count);
// Request 81: the registrations of the tables changed between two states (ids sent in the form the session's
// release takes).
int TZ_registration_get_difference_list(TZ_CONNECTION* conn, int64_t first_state, int64_t second_state,
                                        _TZ_Registration** list, int32_t* count);
void TZ_registration_free_list(_TZ_Registration* list);

}
