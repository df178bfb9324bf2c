// table_describe.h: a table's columns as _DB_ColumnDefinition records, from the server's registered-column
// list or from the server itself, with the row-id, spatial and raster columns marked from the registration;
// the tests and lookups the table operations build on (spatial column of a layer, geometry column test).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Table names are client-form
// ([database:]owner.table, the session user the default owner); catalogue reads filter by owner and table and
// bind both. Arrays are malloc'ed and the caller's (free with std::free).
#pragma once

#include "core/db_records.h"

extern "C" {
// The table's columns: from the registered-column list of the server when it has the table, else from the
// server (db_table_describe_from_dbms). Without a registration shapes, rasters and XML columns of the list
// come back as integers (2). 0 (count 0 and a null array when the list is empty), -12, or the codes of the
// server path.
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
// 1 when the column (database:owner.table.column, owner.table.column, table.column or a bare name in the
// session user's tables) is a geometry column, 0 when not or unknown, -51 on a server failure.
int S_is_geometry_column(_DB_InstanceRecord* conn, const char16_t* column);
}
