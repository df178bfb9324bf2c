// rowid_column.h: the row-id column of a registered table whose row ids the system keeps (registration flag
// 0x2): added when missing, checked when present, numbered from the registration's minimum id when its values
// are missing, not positive or not unique, and guarded by the unique index "r<id>_tze_rowid_uk" and NOT NULL;
// that index is the table's primary key unless the table has one of its own (GDAL and QGIS take a primary key
// for the feature id). Also the numbering routine a renumbering creates for the table and drops again.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a DBMS failure is -51 with the
// connection's extended error filled. Every DDL step commits at once; the numbering commits after each chunk of
// 50,000 rows, so a failure in the middle leaves the chunks before it numbered. Identifiers are checked and
// quoted (-322 for a name that cannot be one), values bound. Requires: an open connection used by one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

// Rows numbered by one call of the numbering routine, each call its own transaction.
constexpr int DB_ROWID_CHUNK_ROWS = 50000;

extern "C" {

// Gives the registration's table its row-id column (rowid_column): an integer column is added when the table
// lacks it; an existing one must be an integer (-53) and must not be the layer's spatial column or the raster
// column (-53; a raster registration without its raster column passes). The column is numbered from minimum_id
// when it was added, when its smallest value is below 1, or when no unique index can be laid on it (its values
// repeat); a lone non-unique index on it gives way to the unique index "r<id>_tze_rowid_uk" (with B_INDEX_ROWID
// of the registration's DBTUNE keyword); the column ends NOT NULL, and that index becomes the primary key of a
// table without one. A valid column is only checked. 0; -65; -37 (no such table); -53; -83 (an XML
// registration whose column exists: XML columns cannot be looked up here); -87 (unknown keyword); -51; the codes
// of the lookups and DDL.
int DB_registered_table_add_rowid_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
// CREATE UNIQUE INDEX index_name (a bare name, created in the table's schema) ON the registration's table
// (row-id column), with B_INDEX_ROWID of its keyword appended when not empty; committed. 0 (also when an index
// of that name exists); -65; -87 (unknown keyword); the statement's code (-37, -38, -51 ...).
int S_create_rowid_index(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* index_name);
// Numbers the registration's row-id column from minimum_id in physical row order by calling `procedure` (the
// name db_make_rowid_update_block handed out) once per chunk of DB_ROWID_CHUNK_ROWS rows, committing each
// chunk. The column is emptied (set NULL) first, in its own commit, so the column must allow NULL. An empty
// table numbers nothing. 0; -65; -51 (logged "db_execute_rowid_update(): Error: Update Rowid column...").
int db_execute_rowid_update(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* procedure);
// The primary key of a table (SQL form "owner"."table") whose row ids the system keeps in `column` (SQL form):
// the unique index `index` (its stored name, in the table's schema) made the key, or, with a null index, a new
// key over the column; committed. A table that has a primary key keeps it, and a missing index is not made:
// 0 for both. Otherwise 0 or the statement's code.
int db_rowid_primary_key(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column,
                         const char16_t* index);
// Frees `count` index records (their names and flag arrays) made by the table catalogue's index describe, and
// the array. Null is harmless.
void S_free_index_defs(TZ_INDEX_DEF* defs, int16_t count);

// Creates (or replaces) the numbering routine of the registration's table,
// "<owner>"."<owner>_<table>_rowid_update"(lowid, highid, startid): it numbers, from startid and in physical
// row order, highid - lowid rows of the table whose row-id column is NULL. *procedure gets the routine's
// quoted name (a new zero-filled text of DB_ROWID_PROCEDURE_LEN units; the caller frees it with free(), on
// every path once it is set). The two words are not read. 0; -65; -186 when rowid_flag is 0 (the name is
// handed out all the same); -12; -162 (another database); -322; the statement's code.
constexpr int DB_ROWID_PROCEDURE_LEN = 258;
int db_make_rowid_update_block(_DB_InstanceRecord* conn, const _TZ_Registration* reg, void* unused1, void* unused2,
                               int rowid_flag, char16_t** procedure);
}
