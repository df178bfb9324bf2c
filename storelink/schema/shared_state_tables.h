// shared_state_tables.h: the seven tables of the state all connections of an instance share (four lock
// tables, process rows, two time-last-modified tables): creators, the dead-process purge, one upgrade; and
// the eight id sequences that come with them (one row table for the installer and the master handle).
//
// Shared rules: as system_tables.h. A creator run on an existing table answers -62 (table exists) and
// changes nothing. Requires: an open connection, run as an administrator for the creators.
#pragma once

#include "schema/system_tables.h"

extern "C" {

// One table each, created in tze with SELECT granted to PUBLIC. 0 or the first failing statement's code.
int DBS_layer_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DBS_state_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DBS_table_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DBS_object_locks_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DBS_process_information_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// tables_modified and its six seed rows (layers, table_registry, tze_xml_columns, raster_columns,
// historical_archives, tze_archives, stamped now). A failing seed row ends it before the grant; the
// table stays.
int DBS_tables_modified_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DBS_lineages_modified_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);

// The seven tables in creation order, with their creators (installation and its existence tests walk it).
struct DBS_SharedTableDef {
  const char16_t* name;
  int (*create)(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
};
extern const DBS_SharedTableDef DBS_shared_tables[7];

// The eight id sequences in creation order, the connection one last: 8-bit name, the table and column it is
// seeded from (null: it starts at 1), the word of its log lines, and 1 when it cycles.
struct DBS_SequenceDef {
  const char* name;
  const char16_t* table;
  const char* column;
  const char* word;
  int cycle;
};
extern const DBS_SequenceDef DBS_id_sequences[8];
// Creates the sequence when DBS_sequence_exists finds it missing: DBS_sequence_create, starting after the
// largest id of its table, increment 1, no cache, DBS_SEQUENCE_MAX at most. 0 when it is there or made, else
// the failing step's code.
int DBS_id_sequence_ensure(_DB_InstanceRecord* conn, const DBS_SequenceDef* seq);

// Runs tze.purge_processes() on the secondary connection and commits it: the process rows (and their
// locks) of this DBMS session and of sessions that no longer exist go. 0 or the code (recorded).
int DBS_lock_and_process_tables_purge(_DB_InstanceRecord* conn);
// Adds sysname, nodename (varchar(32), 'UNKNOWN') and xdr_needed (varchar(1), 'N') to a process table of
// the older layout. On a table that has them it fails with the layer's code and changes nothing.
int DBS_process_information_table_upgrade(_DB_InstanceRecord* conn);
}
