// version_tables.h: the system tables of the version tree (states, state_lineages, versions,
// mvtables_modified, current_state_lineage), their seed rows (base state 0, lineage (0, 0), version
// DEFAULT), the lineage build from an existing state tree, and the largest version and state ids.
//
// Shared rules: as system_tables.h; storage clauses come from the named entries of the storage record.
#pragma once

#include "schema/system_tables.h"

extern "C" {

// states with the base state (0, owner tze, created and closed now, parent 0, lineage 0). The grant
// runs only when the insert succeeded; the table stays when it failed.
int DB_instance_states_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// versions with DEFAULT (owner tze, id 1, status 1, state 0, "Instance default version.", no parent).
int DB_instance_versions_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// state_lineages. empty_flag 1: only the base row (0, 0) and the index lineage_id_idx. empty_flag 0: one
// row per state on the path of every leaf state to the base state, built from states. convert_flag 1:
// the existing table is kept as state_lineages_old until the new one is filled, and restored when the
// build fails. Returns 0 (also when there are no states: logged), -1 when a state's parent is missing (no
// older lineage lists exist to fall back on), -51 for a failed insert, or the first failing code.
int DB_instance_lineages_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                                      int convert_flag, int empty_flag);
// mvtables_modified and its index mvtables_mod_ix.
int DB_instance_modified_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DB_instance_current_state_lineage_table_create(_DB_InstanceRecord* conn,
                                                   const _DB_SystemStorageConfigRecord* storage);

// 0 when states has the current layout (lineage_name present); -37 no table; -38 older layout; -51.
int DB_instance_states_table_exists(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// 0; -37 no table; -38 no state_id; -53 when versions.state_id is still a 32-bit integer; -51.
int DB_instance_versions_table_exists(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// Adds the base row (0, 0) when missing and the index lineage_id_idx (an existing index is fine).
// 0, -37 (no table), -38, -51 (recorded), or the failure of the insert or the index.
int DB_instance_lineages_table_exists(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DB_instance_modified_table_exists(_DB_InstanceRecord* conn);
int DB_instance_current_state_lineage_table_exists(_DB_InstanceRecord* conn);

// Largest version id / state id (0 for an empty table). 0, -37 when the table is missing, -51 (recorded).
int DB_instance_get_max_version_id(_DB_InstanceRecord* conn, int* id);
int DB_instance_get_max_state_id(_DB_InstanceRecord* conn, int64_t* id);

// Nothing to do on this DBMS; always 0.
int DB_instance_states_constraint_exists(_DB_InstanceRecord* conn);
int DB_instance_states_constraint_create(_DB_InstanceRecord* conn);
int DB_instance_lineages_convert_iot_table(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
}
