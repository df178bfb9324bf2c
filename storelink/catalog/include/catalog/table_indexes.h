// table_indexes.h: attribute and spatial indexes of tables (made one at a time or as a list, dropped, looked
// up) and the refresh of the planner's statistics of a table and of its side tables.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Table names are client-form
// ([database:][owner.]table, the session user the default owner); index names are [owner.]name, folded to lower
// case as the server stores names, and live in their table's schema. A geometry column gets a GiST index, any
// other column a B-tree index. Storage clauses come only from the DBTUNE store (index parameter of the table
// kind: 1 A_INDEX_USER, 2 D_INDEX_STATE_ROWID, else B_INDEX_USER). Index creation ends the request's default
// transaction (committed outside a user transaction). Requires: an open connection used by one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

extern "C" {

// Creates index `index_name` on the column (or on the comma-separated columns) of the table: GiST when the
// column is a geometry column of that table, else B-tree, UNIQUE when unique is 1, descending when ascending
// is 0. Returns 0; -37 (no such table); -38 (no such column); -63 (the index name is taken); -87; -322; -472;
// -51 (the DBMS error in the extended error, the table name appended; also a failing geometry test).
int DB_table_create_index(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column, int unique,
                          int ascending, const char16_t* index_name, const char16_t* keyword, int kind);
// Creates the listed indexes in order (key columns with their directions; a geometry column makes a GiST index
// of that one column). When one fails, the indexes this call made before are dropped again and its code is
// answered: -38, -37, -63, -51 as above; -53 for a spatial index of several columns (answered before its
// statement, earlier indexes stay); -66 for a record without columns or with more than 16.
int DB_table_create_indexes(_DB_InstanceRecord* conn, const char16_t* table, int16_t count, const TZ_INDEX_DEF* defs,
                            const char16_t* keyword, int kind);
// DROP INDEX, committed. Returns 0, -64 (no such index), -322, or the statement's code.
int DB_table_drop_index(_DB_InstanceRecord* conn, const void* unused, const char16_t* index_name);
// The (bare) name of the table the index belongs to, into table (TZ_INDEX_NAME_LEN units). 0, -64 (no such
// index), -322, -51.
int DB_table_get_name_from_index_name(_DB_InstanceRecord* conn, const char16_t* index_name, char16_t* table);
// The unique index whose first key is the registration's row-id column, its name into out (TZ_INDEX_NAME_LEN
// units). 0 when found; -1 when there is none, no row-id column, or the lookup fails.
int db_find_rowid_index(_DB_InstanceRecord* conn, const _TZ_Registration* reg, char16_t* out);

// One statistics refresh: a table (object_kind non-zero; `name` client-form) is ANALYZEd unless option 2 (drop
// distributions) asks for nothing; any other object is a routine (options 4..7: nothing to do) or, with any
// other option, the whole database (ANALYZE). The owner argument is not read. Not committed. Returns 0, -37,
// -25, -322, else -51.
int db_table_analyze_schema_object(_DB_InstanceRecord* conn, int object_kind, const char16_t* unused_owner,
                                   const char16_t* name, int16_t option, const char16_t* resolution);
// A client's statistics request on a table. option_text (case-blind; empty: none): DISTRIBUTIONS, DROP,
// RESOLUTION[ text], SPECIFIC, ROUTINE, FUNCTION, PROCEDURE, LOW, MEDIUM, HIGH. Without an index name the
// scope decides what is refreshed (0x02 the adds table, 0x04 the deletes table, 0x20 the table, 0x40 its raster
// tables: band, block, auxiliary and raster; 0x80 its XML tables; 246 all of them, missing side tables
// tolerated; nothing without a scope). Index "ALL": the table and its side tables by the scope (of the raster
// tables the band and block tables); the table is still refreshed after its raster tables failed, and that
// failure is answered when the table's own refresh succeeds. A table without a raster column has no raster tables: the raster scope
// passes over it. Another index: it must exist on the table (or on the delta table the scope names), then the
// whole database is refreshed. Returns 0; -66 (unknown option); -64 (no such index, or scope 246 with a named
// index); -25 (the user may not analyze the table: neither it nor the database is the user's); -178 (adds or
// deletes scope on a table that is not multiversion); -343 (XML scope alone on a table without XML columns);
// -83 (XML scope on a table with XML columns: XML tables are not kept here); the registration lookup's and the
// statements' codes.
int DB_table_update_dbms_stats(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* index_name,
                               const char16_t* option_text, int scope);
}
