// column_registry.h: the column registry (tze.column_registry): one row per column of every registered table
// with the column's type in the system's own codes (TZ_COLUMN_TYPES), its size, decimal digits, description,
// flags and, for a spatial column, its layer id. Rows are written through the routines tze_insert_colreg,
// tze_update_colreg and tze_delete_colreg (or a plain INSERT while they do not exist yet), read through the
// connection's held column-registry cursor, and kept in line with the server's description of the table.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a DBMS failure, or a routine's non-zero
// result, is -51 with the connection's extended error filled (the routine's result as DBMS code). Records are
// _TZ_RegisteredColumn (core/common_records.h); an array handed out is malloc'ed and the caller's (free with
// free()). Writers run on the primary connection and commit it on success; a failed insert of several rows
// rolls the connection back unless a user transaction is open, so no part of a set is committed later by
// someone else. Whenever a table's rows change here, its registration leaves the connection's describe cache.
// Requires: an open connection (its cursor cache made) used by one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"

// Bits of _TZ_RegisteredColumn::object_flags.
enum TZ_REGISTERED_COLUMN_FLAGS : int32_t {
  TZ_COL_ROWID = 0x1,          // the registration's row-id column
  TZ_COL_ROWID_SYSTEM = 0x2,   // its values are kept by the system
  TZ_COL_NULLABLE = 0x4,
  TZ_COL_ALTERABLE = 0xF00,    // 0x100 .. 0x800: free for an alteration without further checks
  TZ_COL_SPATIAL = 0x20000,    // spatial column of a layer; object_id is the layer id
  TZ_COL_RASTER = 0x80000,     // raster column; object_id is the raster column id
};

extern "C" {

// Inserts `count` rows through tze_insert_colreg, stopping at the first failure. Sizes, digits, object id and
// description are stored or NULL by the column type (see column_registry.cpp). 0; -65; -51 (-20025 from the
// routine, a duplicate row or a caller who may not register the table, as DBMS code); the failing call's code.
int DB_column_registry_def_insert(_DB_InstanceRecord* conn, const _TZ_RegisteredColumn* columns, int16_t count);
// The same as a plain INSERT into tze.column_registry, for the installer while the routines do not exist.
int DB_column_registry_def_direct_insert(_DB_InstanceRecord* conn, const _TZ_RegisteredColumn* columns,
                                         int16_t count);
// Rewrites the row of (database, table, owner, column) with the record's type, size, digits, description,
// flags and object id. 0 (also when there is no such row); -65; -51; the failing call's code.
int DB_column_registry_def_update(_DB_InstanceRecord* conn, const _TZ_RegisteredColumn* column);
// Deletes the row of (database, table, owner, column). 0 (also when there is none); -65; -51.
int DB_column_registry_def_delete(_DB_InstanceRecord* conn, const _TZ_RegisteredColumn* column);

// The registered columns of `table` ([database:][owner.]table, the session user the default owner) in the
// table's column order, after the registry has been brought in line with the server's description of the
// table (columns added by DDL get rows, dropped columns lose theirs). The registration comes from the
// session's registration callback. *list (count *count) is the caller's. 0; -65; -220 when the registry has
// no row of the table (or there is no registration); -1 when a row matches no column of the table; -12; -25;
// -37; -51.
int DB_registered_columns_get_list(_DB_InstanceRecord* conn, const char16_t* table, _TZ_RegisteredColumn** list,
                                   int16_t* count);
// Registers every column of the registration's table as the server describes it, with the registration's
// description; a column named (without regard to case) in types[count] takes that entry's type (type 11 of
// size 0 gets size 18). The row-id column's flags 0x1 and 0x2 follow the registration's. A spatial column takes
// its layer's id (flag 0x20000), a raster column (type 9) its raster column's id (0x80000), each with the
// object's description when the row has none. 0; -65; -12; -226 (a type-9 column the raster catalogue does not
// know); the layer lookup's, the describe's and the insert's codes.
int DB_registered_column_metadata_create(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                         const _DB_ColumnDefinition* types, int count);
// Brings the registered rows of the registration's table (read through the session's column callback) in line
// with the server's description; `type_override` (may be null) names one column and the type it is to have.
// 0; -65; -220 without the session's callback; the callback's, describe's and writers' codes.
int DB_registered_column_metadata_update(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                         const _DB_ColumnDefinition* type_override);
// Changes the registered row of column->column_name to the record's type, size, digits, flags and object id,
// where the rules allow: -38 when the column is not registered; -53 for a size, digits or object-id change, a
// type change outside the numeric types 1, 2, 3, 4, 11 or one the server's column cannot hold, or a change to
// type 11 while INT64TYPES is off. A change of flag 0x4 first makes the column NULL or NOT NULL. A change of
// any flag beyond 0x4 and 0x100..0x800 changes nothing and answers 0. 0; -65; -220 without the session's
// callback; -38; -51; -53; the callback's and describe's codes.
int DB_registered_column_metadata_alter(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                        const _TZ_RegisteredColumn* column);
// Registers the rows of a view as the caller made them (DB_column_registry_def_insert). The second argument is
// not read.
int DB_registered_column_metadata_view(_DB_InstanceRecord* conn, void* unused, const _TZ_RegisteredColumn* columns,
                                       int16_t count);
}
