// tze_client_session.h: the client calls of the session requests: the connection's application ids, the planner
// statistics of a table, row-id blocks by table name, the tables that depend on a registered table, and the
// current and administrator user names. The rules of tze_client.h hold: UTF-8 texts, 0 or a negative code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tze/tze_client.h"

extern "C" {

// Request 194: the application ids the connection works for (count 0 or less clears them); a table whose
// registration restricts an operation to applications refuses it (-289) while the connection declares none.
int TZ_connection_set_application_ids(TZ_CONNECTION* conn, int32_t count, const int32_t* ids);
// Request 195: refreshes the planner statistics of the table: index null or "" for the whole table, "ALL" or one
// index of it; mode one of "DISTRIBUTIONS", "DROP", "RESOLUTION[ values]", "SPECIFIC", "ROUTINE", "FUNCTION",
// "PROCEDURE", "LOW", "MEDIUM", "HIGH" or null/"" (-66 for another); options the scope mask (0x20 the table).
// -322 an index name that is not an identifier; the read-only code of a read-only server.
int TZ_table_update_dbms_stats(TZ_CONNECTION* conn, const char* table, const char* index, const char* mode,
                               int32_t options);
// Requests 205, 206: a block of row ids of the registered table (*first, *granted: fewer than wanted when the
// cached block is short), and a block given back (-398 when this connection was not handed it).
int TZ_registration_get_rowid_range_by_name(TZ_CONNECTION* conn, const char* table, int32_t wanted,
                                            int32_t* first, int32_t* granted);
int TZ_registration_return_rowid_range_by_name(TZ_CONNECTION* conn, const char* table, int32_t first,
                                               int32_t count);
// Request 211: the bare names of the tables that depend on the registered table (its layer's feature table, its
// delta tables, the other table of its archive); *names and each name malloc'ed (TZ_free_names).
int TZ_registration_get_dependent_tables(TZ_CONNECTION* conn, const char* table, int32_t* count, char*** names);
// Requests 212, 213: the session's user name and the administrator's, as UTF-8 into name[cap]. 0, or -10.
int TZ_connection_get_user_name(TZ_CONNECTION* conn, char* name, size_t cap);
int TZ_connection_get_tzedba_name(TZ_CONNECTION* conn, char* name, size_t cap);
}
