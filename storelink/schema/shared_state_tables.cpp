// shared_state_tables.cpp: DDL and seed rows of the lock, process and time-last-modified tables.
// The rows themselves are changed only by the routines of the lock, process and stamp families.

#include "shared_state_tables.h"

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errors.h"

extern "C" {

// Creates the shared tables, fills one of them with its first rows, and maintains the process
// table. Six of the creators only pass their table's identifier and the storage settings to a
// common helper, while the creator of the stamps table runs the steps itself because its rows go
// in between creation and grant. The array at the end pairs each table name with its creator, so a
// caller can walk the tables in order. The purge and the upgrade expect the process table to exist
// already. Functions here report through a status code, 0 meaning success.
int DBS_layer_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_LAYER_LOCKS, storage);
}

int DBS_state_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_STATE_LOCKS, storage);
}

int DBS_table_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_TABLE_LOCKS, storage);
}

int DBS_object_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_OBJECT_LOCKS, storage);
}

int DBS_process_information_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_PROCESS_INFORMATION, storage);
}

int DBS_tables_modified_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(conn, DB_SYSTAB_TABLES_MODIFIED, storage);
  if (status != 0) return status;
  // The five catalogue stamps, with the archive clock between raster_columns and tze_archives.
  static const char16_t* const seeds[] = {u"layers",         u"table_registry",      u"tze_xml_columns",
                                          u"raster_columns", u"historical_archives", u"tze_archives"};
  // One insert is prepared after the table exists and run six times, once per name, with reset()
  // readying it for the next bind.
  db::Statement seed_row(conn);
  seed_row.prepare(u"INSERT INTO tze.tables_modified VALUES (?, LOCALTIMESTAMP(0))");
  for (const char16_t* seed : seeds) {
    seed_row.reset();
    status = seed_row.bind(seed).execute();
    if (status != 0) return status;
  }
  // The seed rows are committed before the grant, so a grant that fails leaves a filled table
  // behind, and a second run then stops at the creation step.
  status = db_commit_ddlsql(conn);
  if (status != 0) return status;
  return db_schema_grant_public(conn, DB_SYSTAB_TABLES_MODIFIED);
}

int DBS_lineages_modified_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_LINEAGES_MODIFIED, storage);
}

int DBS_lock_and_process_tables_purge(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // Clearing the earlier error first means that whatever is recorded afterwards belongs to this
  // call.
  db_clear_tze_error(conn);
  return db_execute_ddlsql2(conn, u"SELECT * FROM tze.purge_processes()", 1, DB_DDL_COMMIT);
}

int DBS_process_information_table_upgrade(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  // A single ALTER TABLE adds the three columns together or not at all. The defaults give existing
  // rows a value, which NOT NULL needs on a table that already holds rows.
  return db_schema_ddl(conn,
                       u"ALTER TABLE tze.process_information "
                       u"ADD COLUMN sysname varchar(32) DEFAULT 'UNKNOWN' NOT NULL, "
                       u"ADD COLUMN nodename varchar(32) DEFAULT 'UNKNOWN' NOT NULL, "
                       u"ADD COLUMN xdr_needed varchar(1) DEFAULT 'N' NOT NULL");
}

}  // extern "C"

extern "C" {
// The size is fixed at 7 here and in the header; with fewer initialisers the last entries would
// hold null names and creators.
const DBS_SharedTableDef DBS_shared_tables[7] = {
    {u"tze.layer_locks", DBS_layer_locks_create},
    {u"tze.state_locks", DBS_state_locks_create},
    {u"tze.table_locks", DBS_table_locks_create},
    {u"tze.object_locks", DBS_object_locks_create},
    {u"tze.process_information", DBS_process_information_create},
    {u"tze.tables_modified", DBS_tables_modified_create},
    {u"tze.lineages_modified", DBS_lineages_modified_create},
};
}
