// shared_state_tables.cpp: DDL and seed rows of the lock, process and time-last-modified tables.
// The rows themselves are changed only by the routines of the lock, process and stamp families.

#include "shared_state_tables.h"

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "tze/tze_errors.h"

namespace {

int create_and_grant(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                     const std::u16string& name, const std::u16string& body) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(conn, name, body, storage, DB_SYSSTORE_B_STORAGE);
  if (status != 0) return status;
  return db_schema_grant_select(conn, name);
}

}  // namespace

extern "C" {

int DBS_layer_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return create_and_grant(conn, storage, u"tze.layer_locks",
                          u"tze_id integer NOT NULL, layer_id integer NOT NULL, autolock char(1) NOT NULL, "
                          u"lock_type char(1) NOT NULL, minx integer, miny integer, maxx integer, maxy integer, "
                          u"CONSTRAINT layer_locks_pk PRIMARY KEY (tze_id, layer_id, autolock, lock_type)");
}

int DBS_state_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return create_and_grant(conn, storage, u"tze.state_locks",
                          u"tze_id integer NOT NULL, state_id bigint NOT NULL, autolock char(1) NOT NULL, "
                          u"lock_type char(1) NOT NULL, "
                          u"CONSTRAINT state_locks_pk PRIMARY KEY (tze_id, state_id, autolock, lock_type)");
}

int DBS_table_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return create_and_grant(conn, storage, u"tze.table_locks",
                          u"tze_id integer NOT NULL, registration_id integer NOT NULL, lock_type char(1) NOT NULL, "
                          u"CONSTRAINT table_locks_pk PRIMARY KEY (tze_id, registration_id, lock_type)");
}

int DBS_object_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return create_and_grant(conn, storage, u"tze.object_locks",
                          u"tze_id integer NOT NULL, object_id integer NOT NULL, object_type integer NOT NULL, "
                          u"application_id integer NOT NULL, autolock char(1) NOT NULL, lock_type char(1) NOT NULL, "
                          u"CONSTRAINT object_locks_pk PRIMARY KEY "
                          u"(tze_id, object_id, object_type, application_id, autolock, lock_type)");
}

int DBS_process_information_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return create_and_grant(
      conn, storage, u"tze.process_information",
      u"tze_id integer NOT NULL, spid integer NOT NULL, server_id integer NOT NULL, "
      u"start_time timestamp(0) without time zone NOT NULL, rcount integer NOT NULL, wcount integer NOT NULL, "
      u"opcount integer NOT NULL, numlocks integer NOT NULL, fb_partial integer NOT NULL, "
      u"fb_count integer NOT NULL, fb_fcount integer NOT NULL, fb_kbytes integer NOT NULL, "
      u"owner varchar(30) NOT NULL, direct_connect varchar(1) NOT NULL, sysname varchar(32) NOT NULL, "
      u"nodename varchar(32) NOT NULL, xdr_needed varchar(1) NOT NULL, "
      u"CONSTRAINT process_pk PRIMARY KEY (tze_id), CONSTRAINT process_uk UNIQUE (spid)");
}

int DBS_tables_modified_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(conn, u"tze.tables_modified",
                                      u"table_name varchar(32) NOT NULL, "
                                      u"time_last_modified timestamp(0) without time zone NOT NULL, "
                                      u"CONSTRAINT tables_modified_pk PRIMARY KEY (table_name)",
                                      storage, DB_SYSSTORE_B_STORAGE);
  if (status != 0) return status;
  // The five catalogue stamps, with the archive clock between raster_columns and tze_archives.
  static const char16_t* const seeds[] = {u"layers",         u"table_registry",      u"tze_xml_columns",
                                          u"raster_columns", u"historical_archives", u"tze_archives"};
  for (const char16_t* seed : seeds) {
    status = db_schema_ddl(conn, std::u16string(u"INSERT INTO tze.tables_modified VALUES ('") + seed +
                                     u"', LOCALTIMESTAMP(0))");
    if (status != 0) return status;
  }
  return db_schema_grant_select(conn, u"tze.tables_modified");
}

int DBS_lineages_modified_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return create_and_grant(conn, storage, u"tze.lineages_modified",
                          u"lineage_name bigint NOT NULL, "
                          u"time_last_modified timestamp(0) without time zone NOT NULL, "
                          u"CONSTRAINT lineages_mod_pk PRIMARY KEY (lineage_name)");
}

int DBS_lock_and_process_tables_purge(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  return db_execute_ddlsql2(conn, u"SELECT * FROM tze.purge_processes()", 1, DB_DDL_COMMIT);
}

int DBS_process_information_table_upgrade(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  return db_schema_ddl(conn,
                       u"ALTER TABLE tze.process_information "
                       u"ADD COLUMN sysname varchar(32) DEFAULT 'UNKNOWN' NOT NULL, "
                       u"ADD COLUMN nodename varchar(32) DEFAULT 'UNKNOWN' NOT NULL, "
                       u"ADD COLUMN xdr_needed varchar(1) DEFAULT 'N' NOT NULL");
}

}  // extern "C"

extern "C" {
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
