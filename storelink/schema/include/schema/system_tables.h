// system_tables.h: the catalogue system tables of an instance (layers, geometry columns, spatial
// references, metadata, raster columns, registries, locators, archives, log-file pool), the one definition
// of every system table (DB_SYSTEM_TABLE, rows in system_table_ddl.cpp) and the helpers every system-table
// creator shares: schema tze, storage clauses, table and column tests.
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

// Gives the instance's objects to the administrator: schema tze and every table, view, sequence, type and
// routine in it that another role owns pass to the role tze, in one transaction, so that the administrator
// may lock, change and replace what an installing login made. Nothing when the role tze does not exist or owns
// everything already. 0; -25 (nothing changed) when something is to be given and the login is no member of
// tze (nor a superuser); else the failing statement's code (-51 recorded in the extended error).
int db_schema_give_to_admin(_DB_InstanceRecord* conn);

// Makes (or makes again) the routines tze.login_proof and tze.login_proof_check through which listeners prove a
// returning client's password for a warm session (sql/login_proof.sql), owned by the connected superuser, EXECUTE
// for the role tze alone, and commits; an earlier tze.login_proof that answered whole verifiers is replaced.
// 0; -25 (nothing done) when the login is no superuser; else the failing statement's code (recorded).
int db_login_proof_create(_DB_InstanceRecord* conn);

// Drops an earlier tze.login_proof that answers whole verifiers (which let its callers guess passwords offline),
// for a login that cannot make the new routines: the owner of schema tze may, whoever owns the routine. Commits.
// 0 when there is none (left or found); else the statement's code (-25 for a login that may not drop it).
int db_login_proof_drop_verifier_form(_DB_InstanceRecord* conn);

// Column test of a table named "schema.table" (column "*" tests only the table), through the catalogue:
// 0 present, -37 no table, -38 no such column, -51 other failures. S_table_exists first clears the
// connection's extended error; S_instance_table_exists does not, and answers -1 instead of -51.
int S_table_exists(_DB_InstanceRecord* conn, const char16_t* column, const char16_t* full_table_name);
int S_instance_table_exists(_DB_InstanceRecord* conn, const char16_t* column, const char16_t* full_table_name);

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
// kds_tables_last_modified: the data model's change counters, which clients read through the instance.
int DB_instance_kds_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// gcdrules: the geocoding rule files locators read with "UseRuleTables", one row per file name; PUBLIC reads
// them, the administrator writes them. A name must be one the rule export accepts (letters, digits, '.', '_',
// '-'), so no row is stored that no locator could read.
int DB_instance_gcdrules_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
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
int DB_instance_kds_table_exists(_DB_InstanceRecord* conn);
int DB_instance_gcdrules_table_exists(_DB_InstanceRecord* conn);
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

// ---- The system tables: one definition each ----

// Every table the instance keeps in schema tze, in installation order (the rows of system_table_ddl.cpp).
enum DB_SYSTEM_TABLE {
  DB_SYSTAB_RELEASE,
  DB_SYSTAB_SPATIAL_REFERENCES,
  DB_SYSTAB_GEOMETRY_COLUMNS,
  DB_SYSTAB_LAYERS,
  DB_SYSTAB_RASTER_COLUMNS,
  DB_SYSTAB_TABLE_REGISTRY,
  DB_SYSTAB_STATES,
  DB_SYSTAB_VERSIONS,
  DB_SYSTAB_CURRENT_STATE_LINEAGE,
  DB_SYSTAB_MVTABLES_MODIFIED,
  DB_SYSTAB_METADATA,
  DB_SYSTAB_STATE_LINEAGES,
  DB_SYSTAB_LOCATORS,
  DB_SYSTAB_COLUMN_REGISTRY,
  DB_SYSTAB_ARCHIVES,
  DB_SYSTAB_LOGFILE_POOL,
  DB_SYSTAB_DBTUNE,
  DB_SYSTAB_SERVER_CONFIG,
  DB_SYSTAB_LAYER_LOCKS,
  DB_SYSTAB_STATE_LOCKS,
  DB_SYSTAB_TABLE_LOCKS,
  DB_SYSTAB_OBJECT_LOCKS,
  DB_SYSTAB_PROCESS_INFORMATION,
  DB_SYSTAB_TABLES_MODIFIED,
  DB_SYSTAB_LINEAGES_MODIFIED,
  DB_SYSTAB_KDS_TABLES_LAST_MODIFIED,
  DB_SYSTAB_GCDRULES,
  DB_SYSTAB_COUNT
};

// One system table: "tze.<table>", its columns and constraints, the storage entry whose clause ends its
// CREATE TABLE, and the rights PUBLIC gets on it.
struct DB_SystemTableDef {
  const char16_t* name;
  const char16_t* body;
  int storage_entry;
  const char16_t* public_rights;
};
const DB_SystemTableDef& db_system_table(DB_SYSTEM_TABLE which);
// "CREATE TABLE <name> (<body>)<storage clause>" of the table.
std::u16string db_system_table_create_sql(DB_SYSTEM_TABLE which, const _DB_SystemStorageConfigRecord* storage);

// Creates the table from its row (schema tze first made when missing) as committed DDL, error recorded.
int db_schema_create_table(_DB_InstanceRecord* conn, DB_SYSTEM_TABLE which,
                           const _DB_SystemStorageConfigRecord* storage);
// "GRANT <its public rights> ON <name> TO PUBLIC", committed.
int db_schema_grant_public(_DB_InstanceRecord* conn, DB_SYSTEM_TABLE which);
// Both: -65 without a connection, else 0 or the first failure.
int db_schema_create_public_table(_DB_InstanceRecord* conn, DB_SYSTEM_TABLE which,
                                  const _DB_SystemStorageConfigRecord* storage);
// Both, for the tables whose creators log their failures (DBTUNE, server configuration): a B_STORAGE clause
// the DBTUNE check refuses answers -472 (logged under `creator`), a failed CREATE is logged with
// create_failed and a failed GRANT with grant_failed (each format takes the code).
int db_schema_create_logged_table(_DB_InstanceRecord* conn, const char* creator, DB_SYSTEM_TABLE which,
                                  const _DB_SystemStorageConfigRecord* storage, const char* create_failed,
                                  const char* grant_failed);

// ---- Statements of the creators and tests ----

// Runs one statement as committed DDL with the error recorded; its code.
int db_schema_ddl(_DB_InstanceRecord* conn, const std::u16string& sql);
// One catalogue read: 0 when the table "schema.table" exists with every one of the named columns, -37 when
// there is no such table, -38 when a column is missing, -1 when the read found no row, else the code of the
// failed read (its diagnostics in the connection's extended error). Names are bound.
int db_schema_table_has_columns(_DB_InstanceRecord* conn, const char16_t* full_table_name,
                                std::initializer_list<const char16_t*> columns);
