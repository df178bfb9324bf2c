// tze_client_tables.h: the client calls of the session's table, database and index requests (create, drop
// or empty, describe, list, databases, privileges, indexes, grants, rename). The rules of tze_client.h hold:
// texts are UTF-8 here, results are the session's codes, -10 a broken link.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// Request 14: statistics of `column` over the rows the construct's tables and where clause select (mask: 0x1
// minimum, 0x2 mean, 0x4 maximum, 0x8 standard deviation, 0x10 row count, 0x20 distinct values, at most
// max_distinct of them; 0 the session's limit). 0, or -1003 with the statistics (the distinct values reached
// the limit). The distinct values are freed with TZ_column_stats_free.
int TZ_table_calculate_stats(TZ_CONNECTION* conn, const char* column, int32_t mask, const _TZ_Construct* tables,
                             int32_t max_distinct, TZ_COLUMN_STATS* stats);
// Request 35: the extent and z range of the layer's rows the construct selects (use_spatial_index: the spatial
// index's extent of the whole layer): minimum x, minimum y, maximum x, maximum y, minimum z, maximum z.
int TZ_layer_calculate_envelope(TZ_CONNECTION* conn, const char* table, const char* column,
                                int32_t use_spatial_index, const _TZ_Construct* tables, double env[6]);
// Request 24: a table of `count` columns (names, types, sizes, digits, nulls as in the definitions) with the
// keyword's storage ("" for none).
int TZ_table_create(TZ_CONNECTION* conn, const char* table, int16_t count, const _DB_ColumnDefinition* defs,
                    const char* keyword);
// Request 25: drop non-zero drops the table, 0 empties it.
int TZ_table_delete(TZ_CONNECTION* conn, const char* table, int32_t drop);
// Request 26: the table's columns into *defs (count *count; malloc'ed, free with free()).
int TZ_table_describe(TZ_CONNECTION* conn, const char* table, int32_t* count, _DB_ColumnDefinition** defs);
// Request 27: "database:owner.table" names of the tables on which the user holds every privilege of mask (0x2
// select, 0x4 update, 0x8 insert, 0x10 delete; 0 any). *names and each name are malloc'ed: TZ_free_names.
int TZ_table_list(TZ_CONNECTION* conn, int32_t mask, int32_t* count, char*** names);
// Request 28: the databases; TZ_free_names frees them. Request 29: the database to use; the session does not
// switch databases, so only the session's own is accepted (any case), another answers -162.
int TZ_database_list(TZ_CONNECTION* conn, int32_t* count, char*** names);
int TZ_database_use(TZ_CONNECTION* conn, const char* database);
void TZ_free_names(int32_t count, char** names);
// Request 30: the user's privilege mask on the table.
int TZ_table_get_permissions(TZ_CONNECTION* conn, const char* table, int32_t* mask);
// Request 31 (a column list of up to 31 units) and 217 (of any length): an index; unique 1, ascending 1.
int TZ_table_create_index(TZ_CONNECTION* conn, const char* table, const char* columns, int32_t unique,
                          int32_t ascending, const char* index, const char* keyword);
int TZ_table_create_long_index(TZ_CONNECTION* conn, const char* table, const char* columns, int32_t unique,
                               int32_t ascending, const char* index, const char* keyword);
// Request 32: drops an index ("" table: found from the index).
int TZ_table_delete_index(TZ_CONNECTION* conn, const char* table, const char* index);
// Requests 85, 86: grant (with grant option when non-zero) and revoke of the mask's privileges.
int TZ_table_grant_access(TZ_CONNECTION* conn, const char* table, int32_t mask, int16_t grant_option,
                          const char* user);
int TZ_table_revoke_access(TZ_CONNECTION* conn, const char* table, int32_t mask, const char* user);
// Request 87: renames a table.
int TZ_table_rename(TZ_CONNECTION* conn, const char* old_name, const char* new_name);
// Request 92: a view named `view` over the construct's tables and where clause, selecting source_count source
// columns (texts as in a select list), its columns named by view_count names (null: the view takes the source
// columns' names; a null name ends the list, the rest take theirs). It is registered, and made a layer when it
// shows a layer's spatial column.
int TZ_table_create_view(TZ_CONNECTION* conn, const char* view, int16_t view_count, const char* const* view_columns,
                         int16_t source_count, const char* const* source_columns, const _TZ_Construct* tables);
// Requests 181 and 182: the multiversion view of a multiversioned table, made under `view` or dropped (only the
// table's owner may).
int TZ_table_create_imv_view(TZ_CONNECTION* conn, const char* table, const char* view);
int TZ_table_delete_imv_view(TZ_CONNECTION* conn, const char* table);
}
