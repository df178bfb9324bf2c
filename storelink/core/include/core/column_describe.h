// column_describe.h: column definitions of tables and prepared SELECTs: the mapping of the server's SQL types
// to column types (TZ_COLUMN_TYPES), fetch-buffer lengths and bind C types; the spatial kind of a geometry
// column; the column tests of a stream; the server's type names for the layer's CREATE statements.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Every describe answers three
// parallel arrays, one entry per column, malloc'ed and owned by the caller (free with std::free): the
// definitions, the fetch-buffer lengths and the bind C types. Where a stream is given to
// DB_table_get_column_defs_from_dbms (and to DB_table_get_column_defs, describe_stream.h, which asks the
// registry and the describe cache first), the lengths and C types go to the stream's attribute handle instead
// (released with db_free_attr_handle_buffers). A geometry column is described as SQL type DB_SQL_GEOMETRY;
// its kind (column types 20..31) comes from our catalogue (tze.geometry_columns) or, failing that, from the
// PostGIS type the column declares.
#pragma once

#include "core/db_records.h"

struct _DB_StreamRecord;
struct _DB_LayerRecord;

// SQL type of a geometry column (the spatial extension's variable-length type).
constexpr SQLSMALLINT DB_SQL_GEOMETRY = -101;
// SQL types of binary and character large objects in the type-name cache.
constexpr SQLSMALLINT DB_SQL_BLOB = -102;
constexpr SQLSMALLINT DB_SQL_CLOB = -103;
// "No spatial type" for db_map_dbms_to_tze_type.
constexpr int DB_NO_SPATIAL_TYPE = -10000;
// Fetch buffer of large objects and shapes.
constexpr int DB_LOB_BUFFER = 60000;

extern "C" {

// *c_type := the C type a column of `sql_type` is fetched as (0 for a type the layer does not fetch).
// Always 0.
int map_sql_to_c_type(_DB_InstanceRecord* conn, SQLSMALLINT sql_type, SQLSMALLINT* c_type);

// Fills *def, *buffer_length and *c_type for one described column (name cut at 31 units; nulls allowed when
// nullable is not 0). spatial_type 20..31 makes the column that spatial type; DB_NO_SPATIAL_TYPE (or any
// other value) leaves the mapping alone. A 64-bit integer (and a NUMERIC of 10..18 digits without
// decimals) is type 11 when conn->int64_types is set, else 4. Returns 0, or -55 for a type it cannot map
// (logged to errlog).
int db_map_dbms_to_tze_type(_DB_InstanceRecord* conn, const char16_t* name, SQLSMALLINT sql_type, SQLULEN size,
                            SQLULEN size2, SQLSMALLINT digits, SQLSMALLINT nullable, _DB_ColumnDefinition* def,
                            int* buffer_length, SQLSMALLINT* c_type, int spatial_type, TZ_ERRLOG* errlog);

// *column_type := the spatial column type (20..31) of a geometry column, when sql_type is DB_SQL_GEOMETRY;
// any other SQL type leaves it unchanged and answers 0. The reference is parsed with the current user as
// default owner; owner and table come from the arguments where it names none. Returns 0 (found), 100 (no
// such geometry column: *column_type = DB_SQL_GEOMETRY), -66 without table or reference, -51.
int S_get_true_geometry_type(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* owner,
                             const char16_t* table, const char16_t* column, SQLSMALLINT sql_type,
                             int* column_type);

// Describes a table from the catalogue: its columns in order, the row-id types from the registration
// (may be null), the spatial and raster columns marked when the registration says the table has them.
// The table is looked up in its owner's schema (the current user when it names none); a table that does
// not exist has no columns (count 0, result 0). Returns 0, -37, -38, -51, -55, -12.
int db_describe_table(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const _TZ_Registration* reg,
                      const char16_t* table, int16_t* count, _DB_ColumnDefinition** defs, int** buffer_lengths,
                      SQLSMALLINT** c_types);

// Describes the result columns of a prepared statement. With a stream, an unnamed geometry column is
// recorded in the stream's unnamed-column mark. Returns 0, -112 when the statement returns no columns
// (nothing allocated), -37, -38, -51, -55, -12 (the arrays built so far stay with the caller).
int db_describe_select(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, SQLHSTMT stmt, int16_t* count,
                       _DB_ColumnDefinition** defs, int** buffer_lengths, SQLSMALLINT** c_types);

// Definitions of the named columns of a table, described by preparing a SELECT of them (every name quoted).
// *defs (count entries) is the caller's; *layers, when asked for, gets one layer pointer per column (the
// stream's current layer at its shape column, else null; the array is the caller's, the layers the cache's).
// Returns 0, -37, -38, -25, -51, -83 (XML column), -322 (a name is no identifier), -12, -999.
int DB_table_get_column_defs_from_dbms(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table,
                                       const _TZ_Registration* reg, int count, const char16_t* const* names,
                                       _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers);

// 1 when the column reference names the stream's spatial (raster) column, else 0. Names compare without
// regard to case; a bare column name counts as the stream's table.
int db_is_spatial_column(_DB_StreamRecord* stream, const char16_t* column);
int db_is_raster_column(_DB_StreamRecord* stream, const char16_t* column);
// 1 when the definition's name is the registered row-id column of the stream's table (exact), else 0.
int db_is_rowid_column(_DB_StreamRecord* stream, const _DB_ColumnDefinition* def);
// Writes " %s", the format of the spatial column in a select list.
void db_get_spcol_format_str(char* buffer);

// *name := the server's name of the SQL type (process-wide cache, filled once per slot; never freed).
// Returns 0, or -51 when the server has no such type or the type is not one the layer creates (logged).
int DB_get_data_type(_DB_InstanceRecord* conn, SQLSMALLINT sql_type, const char16_t** name);
// *out := a new UTF-16 text (129 units, caller frees) with the server's name of the type, empty when it has
// none. Returns 0, 100 (none), -51.
int get_a_data_type(_DB_InstanceRecord* conn, SQLSMALLINT sql_type, char16_t** out);

// Prepares and describes a SELECT text on a statement of its own: *count columns; c_types as ints.
// Returns 0, -37, -38, the prepare's or the describe's code, -12.
int db_describe_sql_stmt(_DB_InstanceRecord* conn, const char16_t* sql, int unused, int16_t* count,
                         _DB_ColumnDefinition** defs, int** buffer_lengths, int** c_types);
}
