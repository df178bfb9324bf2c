// raster_columns.h: the raster column catalogue (tze.raster_columns joined to its spatial reference): its
// writers, its readers (through the connection's raster-column cache), the checks and changes on the business
// table when a column becomes a raster column, and the privileges on a raster column.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise (-194 raster column exists, -226 no such
// raster column, -247 more than one raster column where one is needed, -25 no SELECT: the record is filled all
// the same). A record's coordref is the caller's: readers fill it when the row has a spatial reference and set it
// to null when it has none. A DBMS failure leaves its diagnostics in the connection's extended error.
// Requires: an open connection used by one thread at a time.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_raster_records.h"

struct _DB_StreamRecord;
struct _TZ_Registration;

extern "C" {

// ---- Catalogue rows ----

// INSERT of the record's row (cdate the current time; the srid found or stored for its spatial reference, NULL
// without one) and commit. 0, -194, the srid lookup's code, or the statement's code.
int DB_rastercolumn_def_insert(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
// The same row through routine insert_rastercolumn; nothing committed. 0, -194, or the statement's code.
int DB_sp_rastercolumn_def_insert(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
// Drops the id from the connection's cache, then routine delete_rastercolumn and commit. 0 or -51.
int DB_sp_rastercolumn_def_delete(_DB_InstanceRecord* conn, int rastercolumn_id);
// Routine update_rastercolumn (description, keyword, minimum id, mask), then the spatial reference: changed in
// place when only this column uses it, else the column moves to the srid of the record's reference. Nothing
// committed. A column that has no spatial reference and gets none keeps none. 0, -51, or a statement's code.
int DB_sp_rastercolumn_def_update(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
// Routine rename_rastercolumn; nothing committed. 0 or the statement's code.
int DB_sp_rastercolumn_def_rename(_DB_InstanceRecord* conn, int rastercolumn_id, const char16_t* table_name);
// Kept for a uniform interface: -1, nothing done.
int DB_rastercolumn_def_delete(_DB_InstanceRecord* conn);
int DB_rastercolumn_def_update(_DB_InstanceRecord* conn);

// ---- Readers ----

// The raster column of the id. 0, -25 (filled, no SELECT), -226, -51.
int DB_rastercolumn_get_info_by_id(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int rastercolumn_id,
                                   _TZ_RasterColumnRecord* rec);
// The raster column of a table (database:owner.table, owner.table or table with default_owner) and, when column
// is given, of that name. 0, -25, -65 (missing table name, default owner or record), -226, -247 (no column named
// and the table has more than one), -51.
int DB_rastercolumn_get_info_by_name(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table,
                                     const char16_t* column, const char16_t* default_owner,
                                     _TZ_RasterColumnRecord* rec);
// Scan of every raster column in id order on the connection's raster-column cursor: 0 or -25 for a row (the
// record filled), -4 after the last, -51.
int db_rastercolumn_First(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
int db_rastercolumn_Next(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
// Every raster column the current user may read, in one block: *list holds count records, each with its own
// spatial reference (or null); free it with DB_rastercolumn_free_info_list. No rows: 0, null, 0. 0, -12, -51.
int DB_rastercolumn_get_info_list(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord** list, int* count);
void DB_rastercolumn_free_info_list(_TZ_RasterColumnRecord* list, int count);

// ---- Business table and privileges ----

// Before a column becomes a raster column: the record's owner must be the current user (-96; an empty owner
// becomes the current user), the column must differ from the table name (-443), and an existing column must be
// an integer (-114) that accepts NULL (-26). A column that does not exist yet passes. 0 or those codes, -37.
int DB_rastercolumn_verify_table(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
// Adds the column to the business table (and to the adds table of a multiversioned table, reg flag 0x8), then,
// for a table that is not multiversioned, the user triggers. Values already in the column refuse (-193).
// 0, -193, -25, or a statement's code. (Made in raster_tables.cpp, beside the triggers it makes.)
int DB_rastercolumn_alter_user_table(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec,
                                     const _TZ_Registration* reg);
// 1 when the business table has a column of the record's raster column name, 0 when not, or a code (-37
// for a missing table).
int DB_rastercolumn_user_column_exists(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* rec);
// Drops the raster column's column from the business table (and the adds table of a multiversioned table),
// each committed; a missing column is no failure. Drop the user triggers first. 0 or the first statement's code.
int DB_rastercolumn_drop_user_column(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec,
                                     const _TZ_Registration* reg);
// Sets the column NULL in every row (business table; adds table when multiversioned), committed.
int DB_rastercolumn_set_null(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, const _TZ_Registration* reg);
// Mode 1 grants SELECT on the business table to the administrator, any other mode revokes it; committed.
// 0 (also when refused for lack of privilege) or the statement's code.
int DB_rastercolumn_grant_tze_privileges(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, int mode);
// Grants on the business table and the four raster tables (UPDATE brings INSERT and DELETE there).
int DB_rastercolumn_grant_access(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, int privileges,
                                 int grant_option, const char16_t* grantee);
// Revokes from the business table and the four raster tables, reading the grantee's privileges first.
// 0, -441 (only SELECT asked while the grantee keeps INSERT, UPDATE or DELETE), or a statement's code.
int DB_rastercolumn_revoke_access(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, int privileges,
                                  const char16_t* grantee);
int db_rastercolumn_revoke_access(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, int privileges,
                                  const char16_t* grantee, int current);
// rec->permissions := the user's privileges (30 for the owner; else business table AND block table).
// 0, -25 without SELECT, or the privilege read's code.
int db_rastercolumn_get_access(_DB_InstanceRecord* conn, const char16_t* user, _TZ_RasterColumnRecord* rec);

// Kept for a uniform interface: 0, nothing done.
int DB_rastercolumn_set_load_mode(_DB_InstanceRecord* conn);
// The ids of the raster columns of views shown directly over column `rastercolumn_id` (not views of those views),
// in id order: *ids is a malloc'd array of *count ids the caller frees (null when there are none).
// 0, -65 (a null output), or the read's code.
int DB_view_rastercolumn_get_ids(_DB_InstanceRecord* conn, int32_t rastercolumn_id, int32_t* count, int32_t** ids);

// Frees the raster cursors the connection keeps (scan and band cursors). Called by the instance close.
void db_raster_release(_DB_InstanceRecord* conn);
}
