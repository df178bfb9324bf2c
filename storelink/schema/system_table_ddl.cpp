// system_table_ddl.cpp: the one definition of every system table of an instance (catalogue, version tree,
// shared state, DBTUNE, server configuration, release), one row each, and the CREATE TABLE built from a row
// with the storage clause of its DBTUNE entry.
// The creators of system_tables.cpp, version_tables.cpp, shared_state_tables.cpp, release_table.cpp,
// dbtune.cpp and server_config.cpp name their row; the templates of sql/ hold routines only.
// Every user, owner and table name column holds a whole PostgreSQL name (63 bytes; varchar counts characters).
#include "schema/system_tables.h"

#include "tze/tze_dbtune.h"
#include "tze/tze_string.h"

namespace {

// Rows in DB_SYSTEM_TABLE order.
const DB_SystemTableDef kSystemTables[DB_SYSTAB_COUNT] = {
    // DB_SYSTAB_RELEASE
    {u"tze.version",
     u"MAJOR integer not null,MINOR integer not null,BUGFIX integer not null,"
     u"DESCRIPTION varchar(96) not null,RELEASE integer not null,TZESVR_REL_LOW integer not null ",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_SPATIAL_REFERENCES
    {u"tze.spatial_references",
     u"srid integer NOT NULL, falsex float8 NOT NULL, falsey float8 NOT NULL, xyunits float8 NOT NULL, "
     u"falsez float8 NOT NULL, zunits float8 NOT NULL, falsem float8 NOT NULL, munits float8 NOT NULL, "
     u"xycluster_tol float8, zcluster_tol float8, mcluster_tol float8, srtext char(2048) NOT NULL, "
     u"description varchar(64), auth_name varchar(255), auth_srid integer, object_flags integer NOT NULL, "
     u"CONSTRAINT spatial_references_pk PRIMARY KEY (srid)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_GEOMETRY_COLUMNS
    {u"tze.geometry_columns",
     u"f_table_catalog varchar(32) NOT NULL, f_table_schema varchar(63) NOT NULL, "
     u"f_table_name varchar(128) NOT NULL, f_geometry_column varchar(128) NOT NULL, storage_type integer, "
     u"geometry_type integer NOT NULL, coord_dimension integer, srid integer NOT NULL, "
     u"CONSTRAINT geocol_pk PRIMARY KEY (f_table_catalog, f_table_schema, f_table_name, f_geometry_column), "
     u"CONSTRAINT geocol_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references (srid)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_LAYERS
    {u"tze.layers",
     u"layer_id integer, description varchar(65), database_name varchar(32), owner varchar(63) NOT NULL, "
     u"table_name varchar(128) NOT NULL, spatial_column varchar(128) NOT NULL, eflags integer NOT NULL, "
     u"layer_mask integer NOT NULL, minx float8 NOT NULL, miny float8 NOT NULL, maxx float8 NOT NULL, "
     u"maxy float8 NOT NULL, minz float8 DEFAULT NULL, maxz float8 DEFAULT NULL, minm float8 DEFAULT NULL, "
     u"maxm float8 DEFAULT NULL, cdate integer NOT NULL, layer_config varchar(32), optimal_array_size integer, "
     u"stats_date integer, minimum_id integer, srid integer NOT NULL, base_layer_id integer NOT NULL, "
     u"secondary_srid integer, "
     u"CONSTRAINT layers_pk PRIMARY KEY (database_name, owner, table_name, spatial_column), "
     u"CONSTRAINT layers_uk1 UNIQUE (layer_id), "
     u"CONSTRAINT layers_uk2 UNIQUE (database_name, owner, table_name), "
     u"CONSTRAINT spatial_ref_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references (srid), "
     u"CONSTRAINT spatial_ref_sfk FOREIGN KEY (secondary_srid) REFERENCES tze.spatial_references (srid)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_RASTER_COLUMNS
    {u"tze.raster_columns",
     u"rastercolumn_id integer NOT NULL, description varchar(65), database_name varchar(32) NOT NULL, "
     u"owner varchar(63) NOT NULL, table_name varchar(128) NOT NULL, raster_column varchar(128) NOT NULL, "
     u"cdate integer NOT NULL, config_keyword varchar(32), minimum_id integer, "
     u"base_rastercolumn_id integer NOT NULL, rastercolumn_mask integer NOT NULL, srid integer, "
     u"CONSTRAINT rascol_uk UNIQUE (rastercolumn_id), "
     u"CONSTRAINT rascol_pk PRIMARY KEY (owner, table_name, raster_column), "
     u"CONSTRAINT rascol_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references (srid)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_TABLE_REGISTRY
    {u"tze.table_registry",
     u"registration_id integer NOT NULL, database_name varchar(32) NOT NULL, owner varchar(63) NOT NULL, "
     u"table_name varchar(128) NOT NULL, rowid_column varchar(32), description varchar(65), "
     u"object_flags integer NOT NULL, registration_date integer NOT NULL, config_keyword varchar(32), "
     u"minimum_id integer, imv_view_name varchar(63), "
     u"CONSTRAINT registry_pk PRIMARY KEY (registration_id), "
     u"CONSTRAINT registry_uk2 UNIQUE (database_name, table_name, owner)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_STATES
    {u"tze.states",
     u"state_id bigint NOT NULL, owner varchar(63) NOT NULL, "
     u"creation_time timestamp(0) without time zone NOT NULL, "
     u"closing_time timestamp(0) without time zone, parent_state_id bigint NOT NULL, "
     u"lineage_name bigint NOT NULL, "
     u"CONSTRAINT states_uk UNIQUE (parent_state_id, lineage_name), "
     u"CONSTRAINT states_pk PRIMARY KEY (state_id)",
     DB_SYSSTORE_STATES_TABLE, u"SELECT"},
    // DB_SYSTAB_VERSIONS
    {u"tze.versions",
     u"name varchar(64) NOT NULL, owner varchar(63) NOT NULL, "
     u"version_id integer NOT NULL, status integer NOT NULL, state_id bigint NOT NULL, "
     u"description varchar(65), parent_name varchar(64), parent_owner varchar(63), "
     u"parent_version_id integer, "
     u"creation_time timestamp(0) without time zone NOT NULL, "
     u"CONSTRAINT versions_uk UNIQUE (name, owner), "
     u"CONSTRAINT versions_uk2 UNIQUE (version_id)",
     DB_SYSSTORE_VERSIONS_TABLE, u"SELECT"},
    // DB_SYSTAB_CURRENT_STATE_LINEAGE
    {u"tze.current_state_lineage", u"lineage_name bigint, lineage_id bigint, appid char(32)", DB_SYSSTORE_B_STORAGE,
     u"SELECT"},
    // DB_SYSTAB_MVTABLES_MODIFIED
    {u"tze.mvtables_modified", u"state_id bigint NOT NULL, registration_id integer NOT NULL",
     DB_SYSSTORE_MVTABLES_MODIFIED_TABLE, u"SELECT"},
    // DB_SYSTAB_METADATA
    {u"tze.metadata",
     u"record_id integer NOT NULL, object_name varchar(160) NOT NULL, object_database varchar(32), "
     u"object_owner varchar(63) NOT NULL, object_type integer NOT NULL, class_name varchar(32), "
     u"property varchar(32), prop_value varchar(255), description varchar(65), "
     u"creation_date timestamp(0) without time zone NOT NULL, "
     u"CONSTRAINT metadata_pk PRIMARY KEY (record_id)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_STATE_LINEAGES
    {u"tze.state_lineages",
     u"lineage_name bigint NOT NULL, lineage_id bigint NOT NULL, "
     u"CONSTRAINT lineage_pks PRIMARY KEY (lineage_name, lineage_id)",
     DB_SYSSTORE_STATE_LINEAGES_TABLE, u"SELECT"},
    // DB_SYSTAB_LOCATORS
    {u"tze.locators",
     u"locator_id integer NOT NULL, name varchar(32) NOT NULL, owner varchar(63) NOT NULL, "
     u"category varchar(32) NOT NULL, type integer NOT NULL, description varchar(64) NOT NULL, "
     u"CONSTRAINT locators_pk PRIMARY KEY (locator_id), CONSTRAINT locators_uk UNIQUE (name, owner)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_COLUMN_REGISTRY
    {u"tze.column_registry",
     u"database_name varchar(32) NOT NULL, table_name varchar(128) NOT NULL, owner varchar(63) NOT NULL, "
     u"column_name varchar(32) NOT NULL, tze_type integer NOT NULL, column_size integer, decimal_digits integer, "
     u"description varchar(65), object_flags integer NOT NULL, object_id integer, "
     u"CONSTRAINT colregistry_pk PRIMARY KEY (database_name, table_name, owner, column_name)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_ARCHIVES
    {u"tze.tze_archives",
     u"archiving_regid integer NOT NULL, history_regid integer NOT NULL, from_date varchar(32) NOT NULL, "
     u"to_date varchar(32) NOT NULL, archive_date timestamp(0) without time zone NOT NULL, "
     u"archive_flags bigint NOT NULL, "
     u"CONSTRAINT archives_pk PRIMARY KEY (archiving_regid), CONSTRAINT archives_uk UNIQUE (history_regid), "
     u"CONSTRAINT archives_fk1 FOREIGN KEY (archiving_regid) REFERENCES tze.table_registry (registration_id), "
     u"CONSTRAINT archives_fk2 FOREIGN KEY (history_regid) REFERENCES tze.table_registry (registration_id)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_LOGFILE_POOL
    {u"tze.tze_tze_logfile_pool",
     u"table_id integer NOT NULL, tze_id integer, CONSTRAINT logfile_pool_pk PRIMARY KEY (table_id)",
     DB_SYSSTORE_B_STORAGE, u"SELECT, REFERENCES"},
    // DB_SYSTAB_DBTUNE
    {u"tze.dbtune",
     u"keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) NOT NULL, config_string CHAR(2048), "
     u"CONSTRAINT dbtune_uk UNIQUE (keyword, parameter_name)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_SERVER_CONFIG
    {u"tze.server_config",
     u"prop_name VARCHAR(32) NOT NULL, char_prop_value CHAR(512), num_prop_value INTEGER, "
     u"CONSTRAINT server_config_uk UNIQUE (prop_name)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_LAYER_LOCKS
    {u"tze.layer_locks",
     u"tze_id integer NOT NULL, layer_id integer NOT NULL, autolock char(1) NOT NULL, "
     u"lock_type char(1) NOT NULL, minx integer, miny integer, maxx integer, maxy integer, "
     u"CONSTRAINT layer_locks_pk PRIMARY KEY (tze_id, layer_id, autolock, lock_type)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_STATE_LOCKS
    {u"tze.state_locks",
     u"tze_id integer NOT NULL, state_id bigint NOT NULL, autolock char(1) NOT NULL, "
     u"lock_type char(1) NOT NULL, "
     u"CONSTRAINT state_locks_pk PRIMARY KEY (tze_id, state_id, autolock, lock_type)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_TABLE_LOCKS
    {u"tze.table_locks",
     u"tze_id integer NOT NULL, registration_id integer NOT NULL, lock_type char(1) NOT NULL, "
     u"CONSTRAINT table_locks_pk PRIMARY KEY (tze_id, registration_id, lock_type)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_OBJECT_LOCKS
    {u"tze.object_locks",
     u"tze_id integer NOT NULL, object_id integer NOT NULL, object_type integer NOT NULL, "
     u"application_id integer NOT NULL, autolock char(1) NOT NULL, lock_type char(1) NOT NULL, "
     u"CONSTRAINT object_locks_pk PRIMARY KEY "
     u"(tze_id, object_id, object_type, application_id, autolock, lock_type)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_PROCESS_INFORMATION
    {u"tze.process_information",
     u"tze_id integer NOT NULL, spid integer NOT NULL, server_id integer NOT NULL, "
     u"start_time timestamp(0) without time zone NOT NULL, rcount integer NOT NULL, wcount integer NOT NULL, "
     u"opcount integer NOT NULL, numlocks integer NOT NULL, fb_partial integer NOT NULL, "
     u"fb_count integer NOT NULL, fb_fcount integer NOT NULL, fb_kbytes integer NOT NULL, "
     u"owner varchar(63) NOT NULL, direct_connect varchar(1) NOT NULL, sysname varchar(32) NOT NULL, "
     u"nodename varchar(32) NOT NULL, xdr_needed varchar(1) NOT NULL, "
     u"CONSTRAINT process_pk PRIMARY KEY (tze_id), CONSTRAINT process_uk UNIQUE (spid)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_TABLES_MODIFIED
    {u"tze.tables_modified",
     u"table_name varchar(63) NOT NULL, "
     u"time_last_modified timestamp(0) without time zone NOT NULL, "
     u"CONSTRAINT tables_modified_pk PRIMARY KEY (table_name)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_LINEAGES_MODIFIED
    {u"tze.lineages_modified",
     u"lineage_name bigint NOT NULL, "
     u"time_last_modified timestamp(0) without time zone NOT NULL, "
     u"CONSTRAINT lineages_mod_pk PRIMARY KEY (lineage_name)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_KDS_TABLES_LAST_MODIFIED: change counters of the client data model's tables, read by clients
    {u"tze.kds_tables_last_modified",
     u"table_name varchar(160) NOT NULL, last_modified_count integer NOT NULL, "
     u"CONSTRAINT kds_tables_last_modified_pk PRIMARY KEY (table_name)",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
    // DB_SYSTAB_GCDRULES: geocoding rule files by name; a name holds only what the rule export accepts
    {u"tze.gcdrules",
     u"rule_name varchar(255) NOT NULL, rule_data bytea, "
     u"CONSTRAINT gcdrules_pk PRIMARY KEY (rule_name), "
     u"CONSTRAINT gcdrules_name_ck CHECK (rule_name ~ '^[A-Za-z0-9._-]+$')",
     DB_SYSSTORE_B_STORAGE, u"SELECT"},
};

}  // namespace

// Picks one storage text from the record by entry and writes it to out with a leading space, ready
// to be appended straight after the closing parenthesis of a CREATE TABLE. There is no return
// code: whenever the text cannot be used, out holds an empty string, and the statement is then
// built without a storage clause, which leaves the table to the database's default storage. A
// caller that must tell "not configured" from "did not fit" cannot learn it here.
void db_system_storage_clause(const _DB_SystemStorageConfigRecord* storage, int entry, char16_t* out,
                              size_t cap_units) {
  // Without a buffer, or with room for zero units, not even the terminator can be written, so this
  // test has to come before the first store. It is the one case in which out is left untouched.
  if (out == nullptr || cap_units == 0) return;
  // The result is made empty before anything else is looked at. Each early return below relies on
  // this, because the caller appends out without checking whether a clause was found.
  out[0] = 0;
  // A null record counts as having no storage settings, and the null test has to stand first
  // because the marker is read through the same pointer. A marker of 99 gives an empty clause,
  // while 100 lets the lookup go on.
  if (storage == nullptr || storage->marker < 100) return;
  const char16_t* clause = nullptr;
  // The entry arrives as a plain int, so any value is possible. Each case assigns clause and the
  // default returns, so the length loop after the switch does not meet the initial null. A new
  // storage entry needs its own case here, or tables that name it quietly get no clause.
  switch (entry) {
    // The general entry: the rows of kSystemTables name it, apart from states, versions,
    // mvtables_modified and state_lineages, which have entries of their own. Changing this text
    // therefore changes the storage of nearly the whole system catalogue at once.
    case DB_SYSSTORE_B_STORAGE: clause = storage->B_STORAGE; break;
    // No row of kSystemTables names an index entry, so db_system_table_create_sql does not get
    // here; the index cases serve a direct call with that entry. The indexes PostgreSQL makes for
    // the PRIMARY KEY and UNIQUE constraints in the table bodies get no text from these entries
    // either.
    case DB_SYSSTORE_B_INDEX_USER: clause = storage->B_INDEX_USER; break;
    case DB_SYSSTORE_B_INDEX_ROWID: clause = storage->B_INDEX_ROWID; break;
    case DB_SYSSTORE_STATES_TABLE: clause = storage->STATES_TABLE; break;
    case DB_SYSSTORE_STATES_INDEX: clause = storage->STATES_INDEX; break;
    // Unlike states, versions and mvtables_modified, state_lineages has a table entry here but no
    // index entry beside it.
    case DB_SYSSTORE_STATE_LINEAGES_TABLE: clause = storage->STATE_LINEAGES_TABLE; break;
    case DB_SYSSTORE_VERSIONS_TABLE: clause = storage->VERSIONS_TABLE; break;
    case DB_SYSSTORE_VERSIONS_INDEX: clause = storage->VERSIONS_INDEX; break;
    case DB_SYSSTORE_MVTABLES_MODIFIED_TABLE: clause = storage->MVTABLES_MODIFIED_TABLE; break;
    case DB_SYSSTORE_MVTABLES_MODIFIED_INDEX: clause = storage->MVTABLES_MODIFIED_INDEX; break;
    // An unknown entry is not reported. It leaves the empty string set at the start, so the table
    // is still created, only without a clause.
    default: return;
  }
  // The record's texts hold TZ_SYSTEM_STORAGE_LEN units; one that is not terminated is not used.
  size_t len = 0;
  while (len < TZ_SYSTEM_STORAGE_LEN && clause[len] != 0) ++len;
  // An empty text is refused so that out does not end up holding a lone space. A length equal to
  // TZ_SYSTEM_STORAGE_LEN means the loop ran to its limit without finding a terminator. The 2
  // covers the leading space and the terminator: a clause of 20 units needs 22, and with room for
  // 21 it is dropped whole, since a shortened clause would be broken or different SQL.
  if (len == 0 || len == TZ_SYSTEM_STORAGE_LEN || len + 2 > cap_units) return;
  // The space is part of the result, so the caller adds no separator and an unused clause leaves
  // no trailing blank in the statement.
  out[0] = u' ';
  // Copies exactly len units, starting after the space: a clause of 20 units fills out[1] to
  // out[20].
  TZS_wstrncpy(out + 1, clause, len);
  // The terminator is written here at len + 1, in out[21] for a clause of 20 units, so the result
  // does not depend on how the copy ends its output. The capacity test above has already reserved
  // this unit.
  out[len + 1] = 0;
}

// The value is used directly as an index with no range check, so it must be a real table value
// below DB_SYSTAB_COUNT. The rows have to follow the enum order exactly: a row out of place would
// hand back another table's definition without any error. The reference points into the constant
// array and stays valid for the life of the program.
const DB_SystemTableDef& db_system_table(DB_SYSTEM_TABLE which) { return kSystemTables[which]; }

// Only builds the text; running it is left to the caller. The privileges in the last field of the
// row are not part of the statement and have to be granted separately. There is no IF NOT EXISTS,
// so running it for an existing table fails. Foreign keys set an order for the callers:
// tze.spatial_references has to exist before geometry_columns, layers and raster_columns, and
// tze.table_registry before tze_archives.
std::u16string db_system_table_create_sql(DB_SYSTEM_TABLE which, const _DB_SystemStorageConfigRecord* storage) {
  // The same unchecked index as in db_system_table, so the same limit on the value holds here.
  const DB_SystemTableDef& t = kSystemTables[which];
  // The extra unit makes the longest acceptable clause fit. A terminated text has at most
  // TZ_SYSTEM_STORAGE_LEN - 1 units, and with the space and the terminator that comes to
  // TZ_SYSTEM_STORAGE_LEN + 1. With a smaller buffer the longest configured clauses would silently
  // vanish from the statement.
  char16_t clause[TZ_SYSTEM_STORAGE_LEN + 1];
  // The capacity is counted in char16_t units, hence the division. Passing the plain sizeof would
  // claim at least twice the real room and make the length test useless. No check is needed after
  // the call, because clause is terminated in every case.
  db_system_storage_clause(storage, t.storage_entry, clause, sizeof clause / sizeof clause[0]);
  // The name is turned into a string first because two character pointers cannot be added; from
  // there each + has a string on its left. With no clause, the row for mvtables_modified gives
  // "CREATE TABLE tze.mvtables_modified (state_id bigint NOT NULL, registration_id integer NOT
  // NULL)". A storage clause comes after that last parenthesis, where PostgreSQL expects table
  // options, and goes in exactly as configured, so a mistake in its syntax only shows when the
  // statement is run.
  return u"CREATE TABLE " + std::u16string(t.name) + u" (" + t.body + u")" + clause;
}
