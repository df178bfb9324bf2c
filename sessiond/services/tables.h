// tables.h: the table workers behind the session's table requests: create, drop or empty a table (with its
// registration and layer), describe it, list the tables a user may see, databases, privileges, columns added
// and dropped, load-only mode, planner statistics, a UUID column filled.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Writing workers answer the server's
// read-only code first on a read-only server. A database failure keeps the connection's extended error in the
// server record (requests 0 and 1 report it). A worker that takes an exclusive table lock (-248 when another
// connection holds one) or layer lock (-18) releases it before it returns. Table names are client-form
// ([database:][owner.]table). Requires: the session's connection, shared state and registration cache.
#pragma once

#include <cstdint>

#include "core/layer_record.h"
#include "server/srvr_info.h"

extern "C" {

// Creates the table from `count` definitions with the keyword's storage, registers it and writes its
// registered columns; a failed registration drops the table again. -53 for an XML column (type 10); -12;
// DB_table_create's codes (-62 the table exists, -322 a bad name, -56 a bad size, ...).
int table_create(srvr_info* server, const char16_t* table, int count, const _DB_ColumnDefinition* defs,
                 const char16_t* keyword);
// drop 1 drops the table (a view of the name when there is no such table), its registration, locators,
// metadata, layer and raster column; drop 0 empties it, its layer and its raster tables. -25 (neither owner nor
// administrator), -251 (emptying a registered view), -289 (restricted), -18, -248, -37 (no such table; what hung
// on its registration is cleaned up all the same), -83 (XML columns, not kept yet). An archiving table
// emptied closes its history's open rows; dropped, it takes its archive link (the history table stays).
int table_delete(srvr_info* server, const char16_t* table, int drop);
// Removes (del 1) or empties (0) the layer of a dropped or emptied table; the layer's exclusive lock is held
// meanwhile. -25, -21 (a stream of this connection uses the layer), -251 (emptying a view layer), -20.
int S_table_delete_layer(srvr_info* server, const _DB_LayerRecord* layer, int del);
// The table's columns into *defs (count *count; malloc'ed, the caller frees it with free()). Clients below
// release 89000 see 64-bit integers (11) as doubles (4) and UUIDs (12) as strings (5).
int table_describe(srvr_info* server, const char16_t* table, int16_t* count, _DB_ColumnDefinition** defs);
// The "database:owner.table" names of the tables the user may see with every privilege of `kind` (0: any),
// hidden registrations (flag 0x800; below release 89001 also 0x4000) left out. *names (count *count, null
// when 0) and each text are the caller's, freed with free().
int table_list(srvr_info* server, int kind, int* count, char16_t*** names);
// The databases (the connection's own) as texts the caller frees with free(), and switching (a no-op here).
int database_list(srvr_info* server, int* count, char16_t*** names);
int database_use(srvr_info* server, const char16_t* name);
// The session user's (or `user`'s) privilege mask on the table: 0x2 select, 0x4 update, 0x8 insert, 0x10 delete.
int table_get_permissions(srvr_info* server, const char16_t* table, int* rights);
int table_get_user_permissions(srvr_info* server, const char16_t* user, const char16_t* table, int* rights);
// One column added to or dropped from the table (and its registered columns). -251 view, -289 restricted,
// -53 an XML column, -248; dropping a shape column removes the table's layer, a raster column its raster column.
int table_add_column(srvr_info* server, const char16_t* table, const _DB_ColumnDefinition* def);
int table_drop_column(srvr_info* server, const char16_t* table, const char16_t* column);
// mode 1: load-only I/O (the layer's spatial index dropped), 2: normal I/O (made again).
int table_set_mode(srvr_info* server, const _TZ_Registration* reg, int mode);
// Planner statistics of the table (DB_table_update_dbms_stats: index name, option text, scope).
int table_update_dbms_stats(srvr_info* server, const char16_t* table, const char16_t* index_name,
                            const char16_t* option_text, int scope);
// The read-only code first; -371 when the table has no UUID column and none was named, -372 when the named one
// is not a UUID column, -169 without a row-id column; fills the column under the exclusive table lock (-248).
int populate_uuid_column(srvr_info* server, const char16_t* table, const char16_t* column);
}
