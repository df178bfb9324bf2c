// definition_writers.h: the only calls through which the session writes the instance's definition rows of layers
// and table registrations, hands out and takes back the ids of new ones, and brings the shared state up to
// date so that every other session sees the change. (The writers of raster columns, states and versions come
// with their database-layer rows.)
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Each writer works on a copy of the
// caller's record (the caller's record is never changed) whose names are folded as the DBMS stores them: on
// this DBMS database, table, spatial, raster and row-id column and view names go to lower case, owners stay
// as given. A failure of the database layer is returned unchanged with its extended error copied into
// server->xerr, and the shared state is not touched; -409 (connection lost) and -1008 (not available on this
// DBMS) leave server->xerr alone. In direct-connect mode (server->threaded) the instance share lock is taken
// again after each write, whatever its outcome but for -409 and -1008. Requires: the session's connection
// and shared-state handle are open; the caller's thread owns them.
#pragma once

#include "tze/tze_raster_records.h"

#include "core/layer_record.h"
#include "server/srvr_info.h"

extern "C" {

// ---- Layers ----

// Inserts the layer's rows (DB_sp_layers_def_insert), then stamps the layers, forgets the layer's cached
// feature ids and registers its feature-id start (its minimum id). -78 when the layers table is missing.
int Hubctl_Layer_Insert_Def(srvr_info* server, _DB_LayerRecord* layer);
// Rewrites the layer's row (DB_sp_layers_def_update), then stamps the layers.
int Hubctl_Layer_Update_Def(srvr_info* server, _DB_LayerRecord* layer);
// Deletes the layer's rows, then stamps the layers and forgets its cached feature ids.
int Hubctl_Layer_Delete_Def(srvr_info* server, int layer_id);
// Renames the layer's table in its rows, then stamps the layers.
int Hubctl_Layer_Rename(srvr_info* server, int layer_id, const char16_t* new_table);
// The next layer id (-1 when the generator fails).
int Hubctl_Layer_Obtain_Number(srvr_info* server);
// Gives a layer id back (the shared state keeps no pool: 0).
int Hubctl_Layer_Release_Number(srvr_info* server, int layer_id);
// The feature-id start of the shared state's layer entries (SM_layer_set_fid_start): the layer record's minimum
// id less one, where its feature ids start again.
int S_layer_get_minimum_id(void* layer, int layer_id);

// ---- Table registrations ----

// Checks the registration's table (DB_registration_verify_table: a view gets flag 0x80), inserts the
// registration (DB_sp_registry_def_insert, which dates it), then hands the registration to the shared state
// (SM_shared_registration_set: its row-id generator aligned, the registrations stamped). A failing shared-state
// step is the result, with its error kept like a database error.
int Hubctl_Registry_Insert_Def(srvr_info* server, const _TZ_Registration* reg);
// Rewrites the registration (DB_sp_registry_def_update), then the shared state as for the insert.
int Hubctl_Registry_Update_Def(srvr_info* server, const _TZ_Registration* reg);
// Deletes the registration with its registered columns (the shared state is the caller's:
// SM_shared_registration_clear before).
int Hubctl_Registry_Delete_Def(srvr_info* server, int registration_id);
// Renames the registered table (registry, column registry, table metadata), then stores the new name in the
// shared state's copy. When that copy cannot be read its code is returned at once, with no error kept.
int Hubctl_Registry_Rename(srvr_info* server, int registration_id, const char16_t* new_table);
// Hubctl_Registry_Rename in two halves, for a table rename whose steps share one transaction of the primary
// connection: the rows renamed there, not committed (the caller ends the transaction); then, once committed, the
// new name stored in the shared state's copy. Codes as Hubctl_Registry_Rename's.
int sv_registry_rename_held(srvr_info* server, int registration_id, const char16_t* new_table);
int sv_registry_rename_publish(srvr_info* server, int registration_id, const char16_t* new_table);
// The next registration id (0 or below: none could be had).
int Hubctl_Registry_Obtain_Number(srvr_info* server);
// Gives a registration id back (no pool: 0).
int Hubctl_Registry_Release_Number(srvr_info* server, int registration_id);

// ---- Raster columns ----

// The raster column's definition row written (routine insert_rastercolumn), rewritten (update_rastercolumn: its
// description, keyword, minimum id, mask and spatial reference) or deleted (-226 when there is none), names in
// the canonical client form; then the raster columns stamped. Nothing is committed here.
int Hubctl_RasterColumn_Insert_Def(srvr_info* server, const _TZ_RasterColumnRecord* column);
int Hubctl_RasterColumn_Update_Def(srvr_info* server, const _TZ_RasterColumnRecord* column);
int Hubctl_RasterColumn_Delete_Def(srvr_info* server, int rastercolumn_id);
// The definition row takes the table's new name (routine rename_rastercolumn), then the raster columns are
// stamped. Nothing is committed here.
int Hubctl_RasterColumn_Rename(srvr_info* server, int rastercolumn_id, const char16_t* new_table);
// The next raster column id (below 0: a failure; 0: none left), and an id given back (no pool: 0).
int Hubctl_RasterColumn_Obtain_Number(srvr_info* server);
int Hubctl_RasterColumn_Release_Number(srvr_info* server, int rastercolumn_id);

// ---- Versions (owners in the canonical client form; no shared-state follow-up) ----

// Inserts the version (DB_sp_versions_def_insert): name_rule 1 makes a taken name unique, 2 keeps it (-177);
// name_out (TZ_VERSION_NAME_LEN units) receives the name stored. in_transaction writes it inside the user's
// transaction on the primary connection.
int Hubctl_Version_Insert_Def(srvr_info* server, const _TZ_VersionInfo* version, int name_rule, char16_t* name_out,
                              int in_transaction);
// Sets status and description of the version (owner, name).
int Hubctl_Version_Update_Def(srvr_info* server, const _TZ_VersionInfo* version);
// Moves the version from version->state_id to new_state_id (-174 when it no longer points there).
int Hubctl_Version_Change_State(srvr_info* server, const _TZ_VersionInfo* version, int64_t new_state_id,
                                int in_transaction);
int Hubctl_Version_Rename(srvr_info* server, const char16_t* owner, const char16_t* old_name, const char16_t* new_name);
int Hubctl_Version_Delete_Def(srvr_info* server, const char16_t* owner, const char16_t* name);
}
