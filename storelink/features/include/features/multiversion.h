// multiversion.h: a registered table made multiversioned and back (its adds table a<id> and deletes table d<id>
// with their indexes, grants and statistics), privileges on a registered table and everything that serves it,
// the multiversion view that reads the table in the session's current state, stored procedures and privilege
// statements, the indexes and columns of versioned tables kept in step with their delta tables, and the
// upgrade of older delta-table layouts.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. DDL and grants are committed one by
// one on the primary connection. A clean-up after a failure (dropping what was just made) keeps the
// connection's extended error of the first failure. A raster table (registration flag 0x40) takes its raster
// column's tables along (versioning, grants); its raster column is looked up first (-226 without one). XML
// columns (0x2000) are not kept here: grants and revokes on an XML table answer -83. Requires: an open
// connection used by one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"

struct _DB_StreamRecord;
struct _DB_LayerRecord;

// Kinds of the table db_create_adds_or_history_table makes.
enum { DB_MV_ADDS_TABLE = 1, DB_MV_HISTORY_TABLE = 3 };

extern "C" {

// ---- Versioning on and off ----

// on 1: creates the adds and deletes tables, grants all four privileges to "tze" on the business table, drops
// a layer's user trigger and refreshes the statistics, all in one transaction (the work pending before it is
// committed first): a failure, or a connection lost part way, leaves nothing of it. on 0: drops both delta
// tables (a table already gone is no failure), clears the table's modification marks, re-creates a layer's
// user trigger, and drops the multiversion view when the registration names one. A raster table: on drops the
// raster column's user trigger and gives the four raster tables the administrator's rights and fresh statistics
// (failures logged; of the statistics only the auxiliary table's answered); off deletes the rasters only adds
// rows held (a failure logged) and makes the trigger again. -226 when a raster table has no raster column,
// before anything changes.
int DB_registered_table_multiversion(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int on);
// The adds table (kind 1: the business columns, the row-id column NOT NULL, then TZE_STATE_ID bigint NOT NULL,
// with A_STORAGE and the three adds indexes) or a history table (kind 3: the business columns, then the from-
// and to-date columns, B_STORAGE), each with the business table's column types, defaults, check constraints,
// grants and attribute indexes. `target` (client form) is the table to make. -87 for an unknown keyword, -195
// for a unique business index the registration may not copy. A history table of an XML table is made like any
// other, its XML columns with it, but without the XML-id index of each XML column (tze_xmlid_ix<column id>,
// found in the XML column catalogue when the registration names a keyword: that lookup's codes), which the XML
// column makes itself; the session refuses to archive an XML table (-83) before this is reached.
int db_create_adds_or_history_table(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int kind,
                                    const char16_t* target, const char16_t* from_date, const char16_t* to_date);
int S_create_adds_table(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
// d<id> with TZE_STATE_ID, TZE_DELETES_ROW_ID and DELETED_AT, its five indexes, grants and statistics.
int S_create_deletes_table(_DB_InstanceRecord* conn, const _TZ_Registration* reg);

// ---- Privileges ----

// GRANT of the mask (0x2 select, 0x4 update, 0x8 insert, 0x10 delete) on the table (or its layer) to the
// user; on a versioned table also on both delta tables (all four privileges when the mask holds a write
// privilege) and SELECT on its parameterized views; on the id table when the mask holds update or insert.
int DB_registered_table_grant_access(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int mask,
                                     int grant_option, const char16_t* user);
// REVOKE of the mask likewise; the delta and id tables lose the write privileges, and a table with system row
// ids its id generator's routines, only when the user keeps none on the business table.
int DB_registered_table_revoke_access(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int mask,
                                      const char16_t* user);
// GRANT SELECT on (grant 1) or REVOKE ALL from (grant 0) every parameterized view of the registration, when the
// mask holds SELECT. Failures of single views are ignored.
void S_grant_access_on_parameterized_views(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int mask,
                                           const char16_t* user, int grant);
// GRANT SELECT, DELETE, UPDATE, INSERT on the table (client form) to "tze". 0, -37, else -51 (logged).
int S_grant_all_privileges_to_tze(_DB_InstanceRecord* conn, const char16_t* table);

// ---- Small operations ----

// Deletes the registration's rows of tze.mvtables_modified through its routine (-20020 is no failure).
int S_registered_table_clear_modified_flags(_DB_InstanceRecord* conn, int registration_id);
// ANALYZE of the layer's table.
int S_analyze_layer_schema(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer);
// DROP FUNCTION IF EXISTS of each non-null name (SQL form), committed; results ignored.
void S_drop_mv_stored_procedures(_DB_InstanceRecord* conn, int count, char16_t** names);
// Drops the twelve per-lineage routines of the registration, where they exist.
void S_mv_drop_lineage_spls(_DB_InstanceRecord* conn, int registration_id);
// A new temporary log file of the registered table holding the ids. 0 or the log file's error (the file is
// deleted again on a failure).
int S_create_row_logfile(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const int32_t* ids, int count,
                         _TZ_LogInfo* log);

// ---- The multiversion view, procedures and privilege statements ----

// CREATE VIEW imv_view_name over the business, adds and deletes tables as they stand in the lineage the
// session chose (its rows of tze.current_state_lineage, under the key tze.set_current_version kept in the
// connection's setting tze.lineage_key; none chosen: the base table). -178 when the table is not multiversion;
// the layer lookup's, the describe's or the statement's code.
int DB_registered_table_create_imv_view(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
// Drops the view and any triggers v<id>_insert, v<id>_update, v<id>_delete on it, each attempted whatever the
// previous answered; the answer is the last drop's. -178 when not multiversion.
int DB_registered_table_delete_imv_view(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
// The view statement over the given column names (those of the adds table, TZE_STATE_ID among them). capacity
// >= 1: into the caller's buffer *text of that many bytes; below 1: a new text in *text (the caller frees it).
int db_make_imv_view_create_statement(_DB_InstanceRecord* conn, const _TZ_Registration* reg, char16_t** names,
                                      int count, int capacity, char16_t** text);
// No triggers are made on the view: 0 and an empty text (capacity >= 1: *text cleared; else *text null).
int db_make_imv_trigger_create_statement(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                         const _DB_LayerRecord* layer, int unused1, int unused2, int kind,
                                         int capacity, char16_t** text);
// Runs a routine definition; when a routine of that name and arguments exists, drops it (`name`, with its
// argument types when it has any) and runs the definition once more. A failure is kept in the stream's
// extended error when a stream is given, else in the connection's.
int db_create_procedure(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* text,
                        const char16_t* name);
// GRANT <privileges> ON object TO user [WITH GRANT OPTION] (grant set) or REVOKE <privileges> ON object FROM
// user. The privileges are SQL privilege words separated by commas; the user is checked and quoted ("public"
// is PUBLIC). -66 for privileges holding anything else; -322 for a user that is no identifier.
int db_alter_privileges(_DB_InstanceRecord* conn, void* unused, const char* privileges, const char16_t* object,
                        const char16_t* user, int grant, int grant_option);

// ---- Indexes and columns of versioned tables, upgrades ----

// The business index and, on a versioned table, its adds index (never unique; name "<index>_a"). -195 for a
// unique index on a versioned table without flag 0x10000, -25 for a caller who is not the owner; a failed adds
// index drops the business index again. On an archiving table also its history index (never unique; the first 28
// units of the name and "_h"), whose failure drops the others again; -414 when its archive is missing.
int DB_registered_table_create_index(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* columns,
                                     int unique, int ascending, const char16_t* index_name, const char16_t* keyword);
// Drops the business index, the adds index and an archiving table's history index (missing ones are no failure).
int DB_registered_table_drop_index(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* index_name);
int DB_registered_table_create_indexes(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int16_t count,
                                       const TZ_INDEX_DEF* defs, const char16_t* keyword);
// The column on the business table and the adds table; drops the parameterized views and re-creates the
// multiversion view when the registration names one.
int DB_registered_table_add_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                   const _DB_ColumnDefinition* def);
int DB_registered_table_drop_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* column);
// Drops the views of the state-select clauses made for the registration (exact names only).
void S_drop_parameterized_views_by_registration_id(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
// Brings every registration's delta tables up to the current layout: the deletes-table indexes idx4 and
// idx5, fresh statistics; drops parameterized views and per-lineage routines. 0, or the failure when the
// server reports -212 (no room for the index).
int DB_registered_tables_upgrade(_DB_InstanceRecord* conn);
// The delta tables' indexes of one versioned registration (idx4, idx5; an existing one is no failure).
int db_registered_table_index_upgrade(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
// State-id columns of every versioned registration's delta tables made 64-bit where they are not.
int db_upgrade_mvtables_64bit(_DB_InstanceRecord* conn);
// Entry points with no work on this DBMS: 0.
int DB_registration_set_rowid_info(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
int S_grant_privileges_to_user(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
int DB_sp_check_table_registry_conflicts(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
}
