// registered_columns.h: the registered columns of a table (one column-registry row per column: the column's
// type in the system's own codes, size, digits, flags and description), written for new tables and views,
// rewritten after column changes, altered one at a time, and laid over the server's descriptions, which know
// only storage types (a UUID column is a text column to the server).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; the first argument is the session's
// registration cache, which keeps each table's list (registered_column_get_list, registration_cache.h) until
// the registrations stamp moves or a change here drops it; callers never free such a list. Each change here
// stamps the registrations, so every other session reads the table's columns again. Database failures
// keep the layer's extended error in the session record. Names compare by the DBMS's rule (case-blind here).
// Requires: the session's connection, shared state and cache are open; the caller's thread.
#pragma once

#include <cstdint>

#include "services/registration_cache.h"

extern "C" {

// Gives a list back to the cache: nothing is freed (the list stays the cache's); answers the count.
int registered_column_free_list(int16_t count, _TZ_RegisteredColumn* list);

// Writes the column rows of a new registered table "[db:][owner.]table" from the server's description, the
// given definitions (count) naming the types the server cannot tell (UUID, 64-bit integers ...).
int register_columns_created(srvr_registry* cache, const char16_t* table, const _DB_ColumnDefinition* columns,
                             int count);
// Brings the column rows of a registered table in line with the table after a change (type_override, may be
// null: one column and the type it is to have), then drops the cached list. 0 for a table that is not
// registered (it has no rows to change).
int register_columns_updated(srvr_registry* cache, const char16_t* table, const _DB_ColumnDefinition* type_override);
// Changes one registered column to the record (its nullability in the table too; a name that begins with a
// blank is read from its second unit on, as lists travel to clients). Owner or administrator (-25); -289; -38
// for a column that is not registered; -53 for a change the column cannot take; -220. For an archiving table the
// history table's column changes too.
int registered_column_alter(srvr_registry* cache, const char16_t* table, const _TZ_RegisteredColumn* column);

// Writes the column rows of a new view from its select list: view_names (given_count, may be fewer than the
// select columns) rename the output columns in order; expressions (select_count) are "[[db:]owner.]table.column",
// "table.*", "column" or "*" over the sources ("[db:][owner.]table[ alias]", source_count). Unregistered
// sources are described by the server. The first output column that is a row-id column makes the view's row-id
// column unless the view's registration names one. -12; -220 for an unregistered view.
int register_view_columns_created(srvr_registry* cache, const char16_t* view, int given_count, int select_count,
                                  char16_t* const* view_names, char16_t* const* expressions,
                                  char16_t* const* sources, int source_count);

// Lays the registered columns of a query's tables over its described columns (count, in select order): a
// described column whose name is that of the registered record its select item stands for takes the record's
// type and size. Unregistered tables contribute nothing.
int registered_columns_fix_describe(srvr_registry* cache, const _TZ_QueryInfo* query, int count,
                                    _DB_ColumnDefinition* columns);
// The same for the columns of one table (count definitions, matched by name).
int registered_columns_fix_describe_simple(srvr_registry* cache, const char16_t* table, int count,
                                           _DB_ColumnDefinition* columns);
}
