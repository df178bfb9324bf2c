// table_upgrades.h: the steps that bring the system tables of an older release to the current layout: the
// z/m extent and secondary srid columns of layers, the spatial-reference columns, metadata's object_database,
// the lineage layout of states, the storage of raster block tables' tiles. The release upgrade (admin/) runs them
// after the table tests that record what is due (conn->column_upgrade_flags: 1 layers.minz, 2
// layers.secondary_srid, 4 spatial_references.object_flags, 8 spatial_references.xycluster_tol).
//
// Shared rules: as system_tables.h. Every step tests before it acts, so a second run changes nothing; none
// narrows a column or drops a row. Requires (all): an open administrator's connection.
#pragma once

#include "schema/system_tables.h"

extern "C" {

// The z/m step for flag 1, then the secondary-srid step for flag 2; each clears its flag on success.
// 0 or the first failure (its flag stays set).
int DB_instance_layers_upgrade_columns(_DB_InstanceRecord* conn);
// The z/m step alone: adds minz, maxz, minm, maxm when missing and fills them from each layer's table
// (a layer whose table cannot be read keeps NULLs, with a warning in the log). 0 when the columns exist or
// were added; -78 without a layers table; else the failing statement's code.
int DB_instance_layers_upgrade_zmextent(_DB_InstanceRecord* conn);
// Drops the constraint layers_fk of an old release when it is there. Always 0.
int DB_instance_layers_table_upgrade(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// Adds the spatial_references columns flags 4 and 8 name (object_flags, the three cluster tolerances) and
// clears both flags. 0 (also with no flag set: nothing runs) or the ALTER's code.
int DB_instance_spatial_ref_table_upgrade(_DB_InstanceRecord* conn);
// Adds metadata.object_database and sets it to the instance database's name (lower case) in every row, in
// one transaction. 0 when added, or the failing statement's code (nothing changed).
int db_instance_metadata_add_database(_DB_InstanceRecord* conn);
// Widens metadata.object_name to varchar(160) when it is narrower (never narrows it). 0.
int DB_instance_metadata_table_upgrade(_DB_InstanceRecord* conn);
// Clears the connection's extended error; 0.
int DB_instance_modified_table_upgrade(_DB_InstanceRecord* conn);

// The states table of the lineage-list layout (columns lineage_length and lineage): builds state_lineages
// from the state tree (an older state_lineages is converted), fills states.lineage_name, then drops the two
// old columns. On the current layout it only drops the old release's state-id table and its trigger.
// 0; -37 no states table; else the failure of the first step (the old columns stay until the build succeeded).
int db_states_table_convert_layout(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
// Fills states.lineage_name from state_lineages (the smallest lineage holding the state; the base state keeps
// lineage 0 and its row (0, 0)), adding the column when missing, then makes it NOT NULL with the key states_uk
// (parent_state_id, lineage_name). One transaction: 0, or the code of the failed statement with nothing changed.
int S_upgrade_states_table(_DB_InstanceRecord* conn);

// Sets the storage of block_data to EXTERNAL (out of line, not compressed by the server) in every block table of
// a raster column (tze.raster_columns) that still has another storage; rows stored before keep theirs. A table
// that cannot be altered (the login does not own it) keeps its storage, with a warning in the log. 0, or the
// code of the catalogue read.
int DB_instance_raster_tables_upgrade(_DB_InstanceRecord* conn);
// Nothing to do on this DBMS; always 0.
int DB_instance_rascol_constraint_upgrade(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);
int DB_instance_update_system_table_stats(_DB_InstanceRecord* conn, const char* table);
int DB_instance_modified_table_grant(_DB_InstanceRecord* conn);
}
