// table_create.h: tables made from column definitions (business tables of clients, the tables the layer code
// re-creates, and the delta and history tables of versioning), with the column types of each definition and
// the DBTUNE storage clause of the table's kind; one column added to or dropped from a table.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Table names are client-form
// ([database:][owner.]table, the session user the default owner); every table and column name is checked and
// quoted (folded to lower case unless double-quoted; over 63 bytes: -322). Storage clauses come only from the
// DBTUNE store, which lets through only the clauses this DBMS takes. Each operation commits on the primary
// connection when it succeeds. Requires: an open connection used by one thread.
#pragma once

#include <string>

#include "core/db_records.h"
#include "tze/tze_records.h"

// The kind of a table being made: which DBTUNE storage parameters it takes (any other value: business).
enum DB_TABLE_KIND { DB_TABLE_KIND_BUSINESS = 0, DB_TABLE_KIND_ADDS = 1, DB_TABLE_KIND_DELETES = 2,
                     DB_TABLE_KIND_HISTORY = 3 };

// The server's names of the types columns are made of (DB_get_data_type), read once per creation.
struct DbNativeTypeNames {
  std::u16string integer, smallint, bigint, character, varchar, wide_varchar, dbl, decimal, clob, wide_clob, blob;
};

extern "C" {

// Creates `table` with `count` columns (no defaults, no C types): db_table_create_with_defaults.
int DB_table_create(_DB_InstanceRecord* conn, const char16_t* table, int count, const _DB_ColumnDefinition* defs,
                    const char16_t* keyword, int kind);
// Creates the table: each column with the type its definition asks (see db_column_type_clause), NOT NULL
// unless nulls are allowed, and DEFAULT <text> where a default name (the arrays run like the columns) equals
// the column's name exactly and its text is not empty; then the storage clause of the kind (1 A_STORAGE,
// 2 D_STORAGE, otherwise B_STORAGE) of the keyword when it is not empty. Commits, then revokes every privilege
// of PUBLIC on the new table (committed; its answer is not looked at). c_types (may be null) are the described
// C types of the columns: a date column of C type 9/91 stays a date, 10/92 a time of day. default_texts are SQL
// expressions as the catalogue writes them (db_table_describe_default_values).
// Returns 0; -12; -26 (the spatial column refuses NULL); -53; -56; -62 (the table exists); -87 (the keyword has
// no layer parameters); -133 (two spatial columns); -322; -472; -51 (a type name cannot be read, or the CREATE
// failed otherwise: the DBMS error is the connection's extended error, the table name appended to its message).
int db_table_create_with_defaults(_DB_InstanceRecord* conn, const char16_t* table, int count,
                                  const _DB_ColumnDefinition* defs, const char16_t* keyword, int kind,
                                  const char16_t (*default_names)[32], const char16_t (*default_texts)[257],
                                  const void* unused, const int16_t* c_types);
// Adds one column: the creation's types, except that raster and XML ids (9, 10) are refused (-53), a 64-bit
// integer takes size 0 or 10..19, a string ignores the generic string-type flag, a date is a timestamp. A
// column that refuses NULL gets the default of its type (0, '', the current time, the all-zero UUID) so that
// the rows already there take it. Returns 0, -291 (the column exists), -53, -56, -322, or the DDL's code.
int DB_table_add_column(_DB_InstanceRecord* conn, const char16_t* table, const _DB_ColumnDefinition* def,
                        void* unused);
// Drops one column. Returns 0, -37 (no such table), -38 (no such column), -25, -322, else -51.
int DB_table_drop_column(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column);
}

// The type clause of one column definition (without the leading blank) into *out, and *spatial set when the
// type is a geometry: 1 small integer (size <= 5, no decimals), 2 integer (size 0 or 10; 5..9 numeric(size,0)),
// 3 float (0,0 numeric(6,2); size <= 9 numeric(size,dec)), 4 double (0,0 double precision; size >= 7
// numeric(min(size,32),dec)), 5 string and 14 wide string (0 varchar(255); 1..255 varchar(n); above 255
// char(n), or with generic_strings set 256..4000 char(n) and text above), 6 bytea, 7 timestamp(0) (c_type
// 9/91 date, 10/92 time(0)), 8 and 31 geometry, 20..30 geometry(<kind>), 9 and 10 integer (unless adding),
// 11 64-bit integer (0 or 20 bigint, 10..19 numeric(size,0); adding: 0 bigint, 10..19 numeric), 12 UUID
// char(38), 13 and 15 text. Returns 0, -53 (other codes, or 9 and 10 when adding), -56 (size or decimals out
// of range). c_type 0: not given.
int db_column_type_clause(const _DB_ColumnDefinition& def, const DbNativeTypeNames& names, int generic_strings,
                          int c_type, bool adding, std::u16string* out, bool* spatial);
// The default clause a NOT NULL column of that type takes when it is added ("" when none).
std::u16string db_column_add_default(int type);
