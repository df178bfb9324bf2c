// keyset_tables.h: the connection's keyset table, a temporary table in which a client keeps sets of keys (a
// number, a text, a double or a date-time per row) under keyset ids, for its queries to join against.
//
// Shared rules: the connection comes first; 0 or a negative TZ_ERROR_CODES value. -113 for any operation but
// the creation while the connection has no keyset table. The table, "keyset_<tze id>", lives in the session's
// temporary schema and goes with the connection; its name and the ids handed out are kept in conn->keyset.
#pragma once

#include <cstdint>

#include "core/db_records.h"

extern "C" {
// Makes the table with its four indexes (storage of the DBTUNE keyword LOGFILE_DEFAULTS), or hands out the
// name of the one the connection has. `name` holds DB_KEYSET_NAME_LEN units. -1 without `name`; the
// configuration read's code; -12; the index creation's code (a failed CREATE is logged, and the first index
// then fails on the missing table).
int DB_keysettable_create(_DB_InstanceRecord* conn, char16_t* name);
// The next keyset id: 1 after the creation, then 2, ... -12.
int DB_keysettable_get_keyset_id(_DB_InstanceRecord* conn, int32_t* id);
// Deletes the keyset's rows, commits (outside a user transaction) and forgets the id (the first outstanding entry
// of it). Nothing runs while no id is outstanding. -51 (logged) when the DELETE or its commit fails; the id stays.
int DB_keysettable_delete_keyset(_DB_InstanceRecord* conn, int32_t id);
// Drops the connection's keyset table and forgets it with its ids. -1 without a name; -66 for a name that is
// not the connection's keyset table (no other table is dropped); a failed DROP is logged and the table is
// forgotten all the same.
int DB_keysettable_remove(_DB_InstanceRecord* conn, const char16_t* name);
// At the close: drops a keyset table that is still there and frees the record.
void db_keyset_release(_DB_InstanceRecord* conn);
}
