// access_permissions.h: what a user may do with a table, as a privilege mask (0x02 select, 0x04 update, 0x08
// insert, 0x10 delete; 30 the owner's). Grants to the user, to PUBLIC and to the roles the user belongs to
// count, table-level and column-level (select and update), with or without grant option.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Table names are client-form
// ([database:]owner.table); an owner the name does not give is the user asked about. The table-privilege
// statement is prepared once and held on the connection until db_get_access_info_clear (or a failure).
#pragma once

#include "core/db_records.h"

struct _DB_StreamRecord;

constexpr int DB_PRIV_SELECT = 0x02;
constexpr int DB_PRIV_UPDATE = 0x04;
constexpr int DB_PRIV_INSERT = 0x08;
constexpr int DB_PRIV_DELETE = 0x10;
constexpr int DB_PRIV_OWNER = 0x1E;

extern "C" {
// The session user's mask on the table (30 for its owner, without a query). 0 when the mask is not 0, -25
// when it is 0, -51 on a server failure (extended error of the stream when given, else the connection's).
int db_get_access_info_table(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table, int* mask);
// The same for a named user, always asked of the catalogue (except the owner's 30).
int db_get_user_access_info_table(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* table, int* mask);
// Drops the held table-privilege statement. Harmless when there is none.
void db_get_access_info_clear(_DB_InstanceRecord* conn);
// ORs the user's column-level select and update grants on the table into *mask. 0, or -51 with the
// connection's extended error set.
int db_execute_columns_permission_query(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table,
                                        const char16_t* user, int* mask);
// The table's mask for `user` (null: the session user), read from the catalogue. Owner, table and user in
// client form. 0 or -51.
int S_execute_permission_query(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* database,
                               const char16_t* owner, const char16_t* table, const char16_t* user, int* mask);
// The session user's masks of `count` tables at once (owners, tables: parallel arrays in client form):
// 30 for the user's own tables; tables named twice share one query. For the layer iteration. 0 or the first
// error.
int S_get_bulk_permissions(_DB_InstanceRecord* conn, int count, const char16_t* const* owners,
                           const char16_t* const* tables, int* masks);
}
