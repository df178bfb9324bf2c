// tze_client_registration.h: the client calls of the registration, registered-column and DBMS-information
// requests, one per request, named for its handler.
//
// Shared rules (as tze_client.h): results are 0, the session's code, -10 when the link broke, -65 for a null
// argument, -13 when the client cannot allocate a reply. Table names are UTF-8 on this side. Records travel as
// the session gives them: a registration's database name comes behind one blank (" geo"), a registered
// column's name too (" NAME"); either record can be sent back as it came. Lists handed out are the caller's:
// free them with TZ_registration_free_list, TZ_registered_column_free_list, TZ_dbms_free_names.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// Request 77: registers the table the record names (table_name "[db:][owner.]table", rowid_column, object
// flags, description, config_keyword, minimum_id).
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

// Request 230: the registered columns of the table: *list (count *count, null when none).
int TZ_table_get_column_list(TZ_CONNECTION* conn, const char* table, _TZ_RegisteredColumn** list, int16_t* count);
// Request 229: changes one registered column of the table to the record (its name may keep the blank it came
// with).
int TZ_table_alter_column(TZ_CONNECTION* conn, const char* table, const _TZ_RegisteredColumn* column);
void TZ_registered_column_free_list(_TZ_RegisteredColumn* list);

// Request 125: the DBMS id and its property mask.
int TZ_connection_get_dbms_info(TZ_CONNECTION* conn, int32_t* dbms_id, int32_t* properties);
// Requests 167 and 203: the DBMS spellings of the generic SQL functions, and the reserved words, as UTF-8 texts
// (*names: count *count; the session's code is answered after the list is read, which is empty then).
int TZ_dbms_get_function(TZ_CONNECTION* conn, int32_t* count, char*** names);
int TZ_dbms_get_reserved_keyword_info(TZ_CONNECTION* conn, int32_t* count, char*** words);
void TZ_dbms_free_names(int32_t count, char** names);
// Request 180: the qualification rule mask and the separators (database, owner, column; UTF-8 into
// separators[8]).
int TZ_dbms_get_qualify_rules(TZ_CONNECTION* conn, int32_t* mask, char* separators);
}
