// layer_ddl.h: the DDL that makes a business table a layer's table: its geometry column (added, declared with
// the layer's kind and PostGIS srid, or the placeholder table re-created), its row-id column (found, or an
// OBJECTID column added), read access for the administration user, grants on the layer's table, the cascade
// trigger of older releases, emptying a layer and dropping its objects; and the layer entry points this DBMS
// has no work for.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. A layer's table is its database:
// owner.table; every name is checked and quoted. Registrations are read through the session's
// registration-by-name callback. Requires: an open connection used by one thread.
#pragma once

#include "core/db_records.h"
#include "core/layer_record.h"

extern "C" {

// Brings the table into a layer's shape: db_alter_table, then (unless the layer is in load-only mode, entity
// flag 0x100000) its GiST index (an index already there is no failure). Returns 0 or the failing step's code
// (logged).
int DB_layer_alter_user_table(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, _TZ_Registration* reg);
// Adds the spatial column when the table lacks it (and to the adds table of a multiversion registration),
// declared geometry(<kind>[Z][M], <PostGIS srid>) by the layer's entity flags and the srid of its coordinate
// reference (0 without one), then the OBJECTID row-id column; or, when the column is there, declares it so
// and finds a serial row-id column; with `recreate`, drops the placeholder table and makes it again with the
// spatial column alone (then OBJECTID; a new table left empty after a failed OBJECTID is dropped again). The
// registration gets the layer's names and its row-id column; the multiversion view it names is made again to
// show the new columns (db_sqltype_add_objectid_column). Returns 0; -87 (keyword); -25 (the table cannot be
// altered); -51 (the column test or the DDL failed, the DBMS error kept); -83 (a multiversion view to make
// again in a build without the feature folder, which makes it); the declaration's, drop's, creation's, view's
// and registry update's codes.
int db_alter_table(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, _TZ_Registration* reg, int recreate);
// The registration's row-id column: when the registration (read by name when its flags are 0) names none,
// the table's first integer NOT NULL column whose values a sequence or identity draws becomes it (flag 0x1).
// Returns 0, the lookup's code (other than -220), -51.
int db_sqltype_find_rowid_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const char16_t* unused_adds,
                                 _TZ_Registration* reg);
// Adds the integer NOT NULL column "objectid" (and to the adds table of a multiversion table) unless the
// registration has a row-id column; rows already in the table are numbered 1..n and the registration's minimum
// id follows them. Flags 0x1 and 0x2 (system ids) with row-id column "objectid"; the registration row is
// rewritten when the table is registered. Given the adds table of a multiversion registration that names a
// view, the view is dropped and made again over its tables' columns as they stand, so that it shows the new
// column. *added (may be null) = 1 once the column is in place. Returns 0, the column addition's, the view's or
// the registry update's code; -83 for a view to make again in a build without the feature folder.
int db_sqltype_add_objectid_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const char16_t* table,
                                   const char16_t* adds_table, _TZ_Registration* reg, int* added);

// GRANT (mode 1) or REVOKE (any other mode) SELECT on the layer's table to / from the administration user
// "tze", committed. -25 counts as success. Returns 0, -37, -322, else -51.
int DB_layer_grant_tze_privileges(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int mode);
// GRANT of the privilege bits (0x2 select, 0x4 update, 0x8 insert, 0x10 delete; select added to any write
// privilege) on the layer's table. Returns 0, -105, or DB_table_grant_access's codes.
int DB_layer_grant_access(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int privileges, int grant_option,
                          const char16_t* grantee);
// REVOKE of the privilege bits, select kept while the grantee keeps a write privilege: reads the grantee's
// mask, then db_layer_revoke_access. Returns 0, -441, -105, or the codes of the mask read and the revoke.
int DB_layer_revoke_access(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int privileges,
                           const char16_t* grantee);
int db_layer_revoke_access(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int privileges,
                           const char16_t* grantee, int current);

// Drops the cascade trigger sc_upd_casc_<layer id> of older releases from the layer's table when it is there.
// Returns 0 (also when the table is gone), the layer lookup's code, or the statement's code (logged).
int DB_layer_drop_user_trigger(_DB_InstanceRecord* conn, int layer_id);
// ALTER TABLE … ENABLE / DISABLE TRIGGER "<prefix>_<number>" on the tables of the prefix's schema ([owner.]
// prefix, the session user the default owner) that have it, committed. Returns 0; -37 (no such trigger);
// enable: the statement's code; disable: -51 with the code kept as the DBMS code.
int db_enable_user_trigger(_DB_InstanceRecord* conn, const char16_t* prefix, long number);
int db_disable_user_trigger(_DB_InstanceRecord* conn, const char16_t* prefix, int number);

// Empties the layer: its spatial column NULL in every row (and in the adds table of a multiversion table); the
// rows stay. Committed. Returns 0, -51 (the commit failed), or the trigger drop's, layer lookup's and emptying's
// codes.
int DB_layer_truncate(_DB_InstanceRecord* conn, int layer_id, const _TZ_Registration* reg);
// Drops the layer's objects in its table: the table locked until the commit, its GiST indexes and cascade
// trigger dropped (when the layer can be read); the layer leaves the connection's cache. Committed. Returns 0.
int DB_layer_drop_tables(_DB_InstanceRecord* conn, int layer_id);
// A layer has no views of its own here: the layer leaves the cache; 0.
int DB_layer_drop_views(_DB_InstanceRecord* conn, int layer_id);
// Clears the extended error; 0.
int DB_layer_create_views(_DB_InstanceRecord* conn, int layer_id, const void* unused);

// Entry points with no work on this DBMS (their arguments are not read): 0.
int DB_layer_create_user_trigger(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer);
int DB_layer_upgrade_user_triggers(_DB_InstanceRecord* conn);
int DB_layer_create_tables(_DB_InstanceRecord* conn, int layer_id, const char16_t* table, int eflags,
                           const void* storage, const char16_t* keyword);
int DB_create_layer_tables(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer);
int DB_drop_layer_tables(_DB_InstanceRecord* conn, int layer_id);
int DB_create_node_table(_DB_InstanceRecord* conn, int layer_id);
int DB_drop_node_table(_DB_InstanceRecord* conn, int layer_id);
int DB_layer_delete_sqltype_metadata(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer);
int db_layer_delete_orphan_shapes(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer);
int DB_layer_add_anno_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer);
// -160: a layer cannot lose its annotation.
int DB_layer_delete_anno_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer);
// Writes "Dummy function DB_layer_delete_feat_by_entity() called!" to standard error; -1008.
int DB_layer_delete_feat_by_entity(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int entity);
// Obsolete entry points: each writes its line to standard error and answers -1.
int DB_layers_def_insert(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer);
int DB_layers_def_delete(_DB_InstanceRecord* conn, int layer_id);
int DB_layers_def_update(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer);
int DB_layers_def_change_table_name(_DB_InstanceRecord* conn, int layer_id, const char16_t* table);
}
