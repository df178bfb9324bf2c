// tze_client_columns.h: the client calls of the column, index and DBMS-information requests, one per request,
// named for its handler.
//
// Shared rules (as tze_client.h): results are 0, the session's code, -10 when the link broke, -65 for a null
// argument, -13 when the client cannot allocate a reply. Table and column names are UTF-8 on this side. A
// registered column's name comes behind one blank (" NAME"), as the session gives it; the record can be sent
// back as it came. What is handed out is the caller's: TZ_registered_column_free_list, TZS_free_index_defs
// (tze_channel.h), TZ_dbms_free_names.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// Request 88: adds a column to the table.
int TZ_table_add_column(TZ_CONNECTION* conn, const char* table, const _DB_ColumnDefinition* column);
// Request 89: drops a column of the table.
int TZ_table_drop_column(TZ_CONNECTION* conn, const char* table, const char* column);
// Request 90: makes the indexes (count definitions) with the configuration keyword (null or "": none).
int TZ_table_create_indexes(TZ_CONNECTION* conn, const char* table, int16_t count, const TZ_INDEX_DEF* defs,
                            const char* keyword);
// Request 91: the table's indexes: *defs (count *count, null when none).
int TZ_table_describe_indexes(TZ_CONNECTION* conn, const char* table, int16_t* count, TZ_INDEX_DEF** defs);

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

// Requests 207 and 208: convert a layer's or a registered table's geometry storage (the session answers only
// its code).
int TZ_convert_binary_layer(TZ_CONNECTION* conn, const char* table, const char* column, int32_t option);
int TZ_convert_binary_table(TZ_CONNECTION* conn, const char* table, int32_t option);
}
