// table_describe.h: a table's columns as _DB_ColumnDefinition records, from the server's registered-column
// list or from the server itself, with the row-id, spatial and raster columns marked from the registration;
// the tests and lookups the table operations build on (spatial column of a layer, geometry column test); the
// default values and the indexes of a table.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Table names are client-form
// ([database:]owner.table, the session user the default owner); catalogue reads filter by owner and table and
// bind both. Arrays are malloc'ed and the caller's (free with std::free).
#pragma once

#include "core/db_records.h"
#include "tze/tze_records.h"

extern "C" {
// The table's columns: from the registered-column list of the server when it has columns of the table, else
// from the server (db_table_describe_from_dbms). Without a registration shapes, rasters and XML columns of the
// list come back as integers (2). 0, -12, or the codes of the server path.
int DB_table_describe(_DB_InstanceRecord* conn, const char16_t* table, const _TZ_Registration* reg, int16_t* count,
                      _DB_ColumnDefinition** defs);
// The server path alone: the columns of "SELECT * FROM table", with the row-id column (exact name), the
// spatial column (by the registration, else by the table's layer row) and the raster column marked.
// 0; -37 no such table; -25; -51; -83 for an XML registration; the describe's codes.
int db_table_describe_from_dbms(_DB_InstanceRecord* conn, const char16_t* table, const _TZ_Registration* reg,
                                int16_t* count, _DB_ColumnDefinition** defs, SQLSMALLINT** c_types,
                                int** buffer_lengths);
// Marks as a shape (8, size 0) the column the table's layers row names (a spatial type 20..31 keeps its code).
// 0 also when there is none; -51. `stmt` is not used (the lookup runs a statement of its own).
int db_find_spatial_column(_DB_InstanceRecord* conn, int count, _DB_ColumnDefinition* defs, const char16_t* table,
                           SQLHSTMT stmt);
// Marks as a raster (9, size 0) the integer column the table's raster_columns row names. 0, -51.
int db_find_raster_column(_DB_InstanceRecord* conn, int count, _DB_ColumnDefinition* defs, const char16_t* table);
// Units of the default-value lists' buffers, terminator included: column names and default literals.
constexpr int DB_DEFAULT_NAME_LEN = 32;
constexpr int DB_DEFAULT_VALUE_LEN = 257;
// Bytes of the type text of S_get_real_column_default, terminator included.
constexpr int DB_DEFAULT_TYPE_LEN = 129;

// The default values of the table's columns: for the first `capacity` columns that have one, in column order,
// the column name (cut to 31 units) into names[i] and the default as an SQL expression (cut to 256 units;
// "NULL" for a NULL default) into values[i]; the first `capacity` entries of both are emptied first. Serial
// and identity columns (their default draws an id), generated columns, and array and composite columns are
// not listed. The two unused arguments are not read. Returns 0 (also for a table without defaults or that
// does not exist), -65, -51.
int db_table_describe_default_values(_DB_InstanceRecord* conn, void* unused1, void* unused2, const char16_t* table,
                                     int capacity, char16_t (*names)[DB_DEFAULT_NAME_LEN],
                                     char16_t (*values)[DB_DEFAULT_VALUE_LEN]);
// Converts one column default as the catalogue gives it (the expression text of pg_get_expr, and the
// column's type text of format_type) into the literal a DEFAULT clause takes (DB_DEFAULT_VALUE_LEN units:
// "NULL" for a NULL default of any type, else the expression) and the type text (DB_DEFAULT_TYPE_LEN bytes).
// A null default text gives an empty literal. Returns 0, -66 when an out argument is null.
int S_get_real_column_default(_DB_InstanceRecord* conn, const char16_t* default_text, const char16_t* type_name,
                              char16_t* literal, char* type_text);

// The table's B-tree indexes and its GiST indexes over one geometry column (gist_geometry_ops_2d, the
// spatial index), ordered by index name: *defs (allocated here, *count records; null when there are none)
// is the caller's, freed with DB_table_free_index_defs. Key columns in key order with their stored direction.
// Indexes a record cannot carry are left out: over an expression, partial, more than 16 keys, a key column
// name over 32 units. Returns 0, -65, -12 (the records before the failing one are complete and counted),
// -51.
int DB_table_describe_indexes(_DB_InstanceRecord* conn, const char16_t* table, int16_t* count, TZ_INDEX_DEF** defs);
// Frees `count` records of an index array (their names and flag arrays) and the array. Null is harmless.
void DB_table_free_index_defs(int count, TZ_INDEX_DEF* defs);

// 1 when the column (database:owner.table.column, owner.table.column, table.column or a bare name in the
// session user's tables) is a geometry column, 0 when not or unknown, -51 on a server failure.
int S_is_geometry_column(_DB_InstanceRecord* conn, const char16_t* column);
}
