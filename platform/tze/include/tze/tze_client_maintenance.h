// tze_client_maintenance.h: the client calls of the table maintenance requests: a versioned table made
// single-version, the prepared delete of a stream, a stream's invalid-shape mode, a UUID column filled, an index
// rebuilt, a user's privileges on a table, and the connection's keyset table. The rules of tze_client.h hold:
// texts are UTF-8 here, results are the session's codes, -10 a broken link.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// Units of a keyset table name as the session sends it.
#define TZ_KEYSET_NAME_LEN 226

// Request 231: the edits `version` sees are copied into the registered table, which becomes single-version
// (reg: the registration as the client holds it; its multiversion flag kept lets the administrator do it).
int TZ_registration_alter_make_single_version(TZ_CONNECTION* conn, const char* version, const _TZ_Registration* reg);
// Request 234: prepares the stream to delete the table's rows that the where clause selects; its markers ("?")
// take the parameters of each execute.
int TZ_stream_delete_table(TZ_STREAM* stream, const char* table, const char* where);
// Request 235: runs the prepared delete with `count` parameters (types and sizes in params, values in the area
// forms of tze/tze_rows.h). The descriptions travel with the first execute after request 234. -1002 when no row
// was deleted.
int TZ_stream_execute_delete_table(TZ_STREAM* stream, int16_t count, const _TZ_ParamInfo* params,
                                   void* const* values);
// Request 245: the stream's invalid-shape mode.
int TZ_stream_set_invalidshape_mode(TZ_STREAM* stream, int32_t mode);
// Request 246: every row of the table gets a new UUID in `column`.
int TZ_table_populate_uuid_column(TZ_CONNECTION* conn, const char* table, const char* column);
// Request 247: index kind 0, or another kind with the table's registration.
int TZ_table_rebuild_index(TZ_CONNECTION* conn, const char* table, int32_t kind, const _TZ_Registration* reg);
// Request 278: `user`'s privilege mask on the table (0x2 select, 0x4 update, 0x8 insert, 0x10 delete).
int TZ_table_get_user_permissions(TZ_CONNECTION* conn, const char* table, const char* user, int32_t* mask);
// Request 272: makes the connection's keyset table (or finds the one it has); its name into `name` (UTF-8, at
// least 3 * TZ_KEYSET_NAME_LEN bytes).
int TZ_keysettable_create(TZ_CONNECTION* conn, char* name, size_t bytes);
// Request 273: drops the connection's keyset table, named as request 272 gave it.
int TZ_keysettable_remove(TZ_CONNECTION* conn, const char* name);
// Request 274: deletes the rows of one keyset.
int TZ_keysettable_delete_keyset_id(TZ_CONNECTION* conn, int32_t id);
// Request 275: a new keyset id.
int TZ_keysettable_get_keyset_id(TZ_CONNECTION* conn, int32_t* id);
}
