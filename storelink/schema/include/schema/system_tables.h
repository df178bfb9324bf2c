// system_tables.h: the catalogue system tables of an instance (layers, geometry columns, spatial
// references, metadata, raster columns, registries, locators, archives, log-file pool) and the helpers
// every system-table creator shares: schema tze, storage clauses, table and column tests.
//
// Shared rules: 0 = success, negative TZ_ERROR_CODES otherwise; 100/110 = no row where named. System
// objects live in schema tze and are named "tze.<table>" in every statement. Creators run as an
// administrator on the connection's current connection, commit each statement, record a DBMS failure in
// the connection's extended error, and stop at the first failure (earlier tables stay).
// Requires (all): an open connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/db_records.h"

// Storage clauses of the system tables (tze/tze_dbtune.h); filled by the DBTUNE store.
struct _DB_SystemStorageConfigRecord;

// Entries of _DB_SystemStorageConfigRecord, in the record's order (6, 11 and 12 are the file reader's own).
enum DB_SYSTEM_STORAGE_ENTRY {
  DB_SYSSTORE_B_STORAGE = 0,
  DB_SYSSTORE_B_INDEX_USER = 1,
  DB_SYSSTORE_B_INDEX_ROWID = 2,
  DB_SYSSTORE_STATES_TABLE = 3,
  DB_SYSSTORE_STATES_INDEX = 4,
  DB_SYSSTORE_STATE_LINEAGES_TABLE = 5,
  DB_SYSSTORE_VERSIONS_TABLE = 7,
  DB_SYSSTORE_VERSIONS_INDEX = 8,
  DB_SYSSTORE_MVTABLES_MODIFIED_TABLE = 9,
  DB_SYSSTORE_MVTABLES_MODIFIED_INDEX = 10,
};

extern "C" {

// ---- Shared helpers ----

// Writes the storage clause of `entry` (with a leading blank) into out, or "" when the record is null,
// not filled (marker below 100), or the entry is empty. Every system-table creator appends its clause
// through this one function; the clause is used as the DBTUNE store checked it. out holds cap_units units
// (terminator included); a clause that does not fit, or is not terminated, gives "".
void db_system_storage_clause(const _DB_SystemStorageConfigRecord* storage, int entry, char16_t* out,
                              size_t cap_units);

// Creates schema tze when it is missing (owned by role tze when that role exists, else by the connected
// user), grants USAGE on it to PUBLIC, and commits. 0 or the failing statement's code (recorded).
int db_schema_ensure_tze(_DB_InstanceRecord* conn);

// Column test of a table named "schema.table" (column "*" tests only the table), through the catalogue:
// 0 present, -37 no table, -38 no such column, -51 other failures. S_table_exists first clears the
// connection's extended error; S_instance_table_exists does not, and answers -1 instead of -51.
int S_table_exists(_DB_InstanceRecord* conn, const char16_t* column, const char16_t* full_table_name);
int S_instance_table_exists(_DB_InstanceRecord* conn, const char16_t* column, const char16_t* full_table_name);

// Runs a one-row query whose parameters are the given UTF-16 texts (bound, never spliced) and reads its
// first column as a 64-bit integer into *value (0 and *is_null = 1 for NULL; is_null may be null).
// Returns 0, 110 when no row comes (*value 0), -37 when a table is missing, else the code (recorded).
int db_schema_fetch_int64(_DB_InstanceRecord* conn, const char16_t* sql, int nparams, const char16_t* const* params,
                          int64_t* value, int* is_null);

// ---- Catalogue tables: creators (0 or the first failure) ----

// layers; -625 (constraint name held by the layers_30 table of an old release) drops that constraint and
// creates once more. Needs tze.spatial_references.
int DB_instance_layers_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DB_instance_geocol_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// tze.spatial_references, which PostgreSQL's spatial extension does not provide: srid is its key.
int DB_instance_spatial_ref_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DB_instance_metadata_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DB_instance_rascol_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DB_instance_registry_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// column_registry, filled from the registered tables; any failure after the CREATE drops it again.
// With registrations present the fill needs db_column_registry_fill (catalogue layer); without it: -1.
int DB_instance_column_registry_table_create(_DB_InstanceRecord* conn,
                                             const _DB_SystemStorageConfigRecord* storage);
int DB_instance_tzelocators_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// tze_archives; an existing table (-62) counts as success.
int DB_instance_archives_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// tze.tze_tze_logfile_pool; an existing table counts as success; then the pool is sized to pool_size
// through db_update_logfile_pool (log-file layer, reached through core/layer_hooks.h; -37 from it counts as
// success).
int DB_instance_logfile_pool_tables_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                                           int pool_size);

// ---- Catalogue tables: tests ----

// 0; -78 no table; -38 no layer_mask; -341 no secondary_srid; -1 other failure. A missing minz alone
// still answers 0. Missing minz / secondary_srid set flags 1 / 2 in conn->column_upgrade_flags.
int DB_instance_layers_table_exists(_DB_InstanceRecord* conn);
// Tests object_flags, then xycluster_tol: a failure other than -38 of the first is returned; else the
// second test's result. Missing columns set flags 4 and 8 in conn->column_upgrade_flags.
int DB_instance_spatial_ref_table_exists(_DB_InstanceRecord* conn);
int DB_instance_geocol_table_exists(_DB_InstanceRecord* conn);
// 0, -37, -38 (object_database missing: the metadata upgrade is due), -51.
int DB_instance_metadata_table_exists(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DB_instance_rascol_table_exists(_DB_InstanceRecord* conn);
int DB_instance_registry_table_exists(_DB_InstanceRecord* conn);
int DB_instance_column_registry_table_exists(_DB_InstanceRecord* conn);
int DB_instance_tzelocators_table_exists(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DB_instance_archives_table_exists(_DB_InstanceRecord* conn);
// The table test; when present the pool is sized as in the creator.
int DB_instance_logfile_pool_tables_exist(_DB_InstanceRecord* conn, int pool_size);

// Largest record_id of metadata / locator_id of locators into *id (0 before the read and for an empty
// table). 0, 110 when no row comes, -37 table missing, else -51 (recorded).
int DB_instance_get_max_metadata_id(_DB_InstanceRecord* conn, int* id);
int DB_instance_get_max_locator_id(_DB_InstanceRecord* conn, int* id);

// Nothing to do on this DBMS; always 0.
int DB_instance_xml_tables_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DB_instance_xmltags_table_exists(_DB_InstanceRecord* conn);
int DB_instance_has_dbs_tables(_DB_InstanceRecord* conn);
int DB_instance_create_tze_server_lib(_DB_InstanceRecord* conn);

// Fills column_registry from the registered tables (one row per column of each); provided by the table
// description layer when it is linked, null until then (weak).
int db_column_registry_fill(_DB_InstanceRecord* conn) __attribute__((weak));
}

#include <initializer_list>
#include <string>

// Builds "CREATE TABLE <name> (<body>)<storage clause>" and runs it as committed DDL (error recorded).
int db_schema_create_table(_DB_InstanceRecord* conn, const std::u16string& name, const std::u16string& body,
                           const _DB_SystemStorageConfigRecord* storage, int entry);
// Runs one statement as committed DDL with the error recorded; its code.
int db_schema_ddl(_DB_InstanceRecord* conn, const std::u16string& sql);
// "GRANT SELECT ON <name> TO PUBLIC", committed.
int db_schema_grant_select(_DB_InstanceRecord* conn, const std::u16string& name);
// One catalogue read: 0 when the table "schema.table" exists with every one of the named columns, -37 when
// there is no such table, -38 when a column is missing, -1 when the read found no row, else the code of the
// failed read (its diagnostics in the connection's extended error). Names are bound.
int db_schema_table_has_columns(_DB_InstanceRecord* conn, const char16_t* full_table_name,
                                std::initializer_list<const char16_t*> columns);
