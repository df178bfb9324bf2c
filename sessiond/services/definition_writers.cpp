// definition_writers.cpp: the writers of layer and registration definition rows and their shared-state
// follow-ups. Every writer runs the same sequence (finish()); only the database call and the follow-up differ.
#include "services/definition_writers.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "catalog/layer_rows.h"
#include "raster/raster_columns.h"
#include "core/dbms_properties.h"
#include "core/error_maps.h"
#include "core/object_naming.h"
#include "instance/instance_checks.h"
#include "instance/instance_misc.h"
#include "schema/id_ranges.h"
#include "schema/registration_lookup.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "services/layers.h"
#include "services/worker_support.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registered_tables.h"
#include "versions/registry.h"
#include "versions/versions.h"

namespace {

// A lost connection ends a write at once: no lock to take again on it, no error to keep.
constexpr int kConnectionGone = TZE_DBMS_CONNECTION_LOST;

// The names of a copy the writers hand on: each in the canonical client form of the name rule (a quoted name
// keeps its case, any other folds), the database folded. 0, or -322 for a name that no longer fits its field.
int fold_names(srvr_info* server, std::initializer_list<std::pair<char16_t*, size_t>> names, char16_t* database) {
  // sv_fold_name gives no status to test here, so a failure of this function can come only from
  // the names in the list.
  sv_fold_name(server, database, TZ_REG_DATABASE_LEN);
  // Each pair holds a field and its full length in units, terminator included. The names are
  // rewritten in place and the first refusal ends the loop, so a failure leaves some fields folded
  // and others not; callers therefore pass a local copy and drop it on failure.
  for (auto [field, units] : names)
    if (int status = db_name_normalize(server->conn, field, units); status != 0) return status;
  return 0;
}

// Works in place, so it must be given the writer's own copy, not the caller's record.
int fold_layer(srvr_info* server, _DB_LayerRecord* layer) {
  return fold_names(server,
                    {{layer->owner, TZ_REG_OWNER_LEN}, {layer->table_name, TZ_REG_TABLE_LEN},
                     {layer->spatial_column, TZ_REG_COLUMN_LEN}},
                    layer->database_name);
}

// The row-id column and the view name are folded along with owner and table, so that the registry
// row and the shared state's copy, both written from this record, spell them the same way.
int fold_registration(srvr_info* server, _TZ_Registration* reg) {
  return fold_names(server,
                    {{reg->owner, TZ_REG_OWNER_LEN}, {reg->table_name, TZ_REG_TABLE_LEN},
                     {reg->rowid_column, TZ_REG_COLUMN_LEN}, {reg->imv_view_name, TZ_REG_VIEW_LEN}},
                    reg->database_name);
}

// The raster record has field lengths of its own (TZ_RASTER_*). Each length must match its field,
// because db_name_normalize judges by it whether a name still fits.
int fold_raster_column(srvr_info* server, _TZ_RasterColumnRecord* column) {
  return fold_names(server,
                    {{column->owner, TZ_RASTER_OWNER_LEN}, {column->table_name, TZ_RASTER_TABLE_LEN},
                     {column->raster_column, TZ_RASTER_COLUMN_LEN}},
                    column->database_name);
}

// Steps after the database call and its follow-up: -1008 as it stands; in direct-connect mode the instance
// lock taken again; a failure's extended error kept for the client.
int finish(srvr_info* server, int status) {
  // Must stay ahead of the two steps below: this code leaves both the lock and server->xerr as
  // they were.
  if (status == TZE_NOT_AVAILABLE_ON_DBMS) return status;
  // Stands before the status test because the lock is taken again after a failed write as well as
  // after a good one. The result of the lock call is not looked at; the caller gets the write's
  // own code.
  if (server->threaded) DB_instance_lock(server->conn);
  if (status != 0) sv_keep_xerr(server, 0);
  return status;
}

// A version's owner in the canonical client form (versions name no database). 0 or -322.
int version_owner(srvr_info* server, const char16_t* owner, char16_t (&out)[TZ_VERSION_OWNER_LEN]) {
  // Copies at most TZ_VERSION_OWNER_LEN - 1 units and sets the last one to zero, so a longer owner
  // is cut here, not refused; -322 can come only from the normalizing step. The array reference
  // ties the buffer to this length at compile time.
  TZS_wstrncpy(out, owner, TZ_VERSION_OWNER_LEN - 1);
  out[TZ_VERSION_OWNER_LEN - 1] = 0;
  return db_name_normalize(server->conn, out, TZ_VERSION_OWNER_LEN);
}

// A new table name for a rename, cut to the field and in the canonical client form. 0 or -322.
int folded_table_name(srvr_info* server, const char16_t* name, char16_t (&out)[TZ_REG_TABLE_LEN]) {
  // The cut comes before the normalizing, so the name rule is applied to what is left of an
  // overlong name.
  TZS_wstrncpy(out, name, TZ_REG_TABLE_LEN - 1);
  out[TZ_REG_TABLE_LEN - 1] = 0;
  return db_name_normalize(server->conn, out, TZ_REG_TABLE_LEN);
}

// The shared state's copy of a renamed registration takes the new name (client form); *read_failed tells a copy
// that could not be read (its code is then answered at once, with no error kept).
int publish_registry_rename(srvr_info* server, int registration_id, const char16_t (&table)[TZ_REG_TABLE_LEN],
                            bool* read_failed) {
  _TZ_Registration local;
  // Zeroed first so that a field the read does not fill holds zero and not stack contents when the
  // record is handed back below.
  std::memset(&local, 0, sizeof local);
  // The shared state takes a whole registration, not a single name, so the current copy is read,
  // its table name replaced and the result stored. The other fields go back as they were read.
  int status = SM_shared_registration_get(server->shared, registration_id, &local);
  *read_failed = status != 0;
  if (status != 0) return status;
  // The parameter is a reference to an array, so sizeof gives the whole buffer in bytes; with a
  // plain pointer it would give the size of the pointer and cut the name.
  std::memcpy(local.table_name, table, sizeof table);
  return SM_shared_registration_set(server->shared, registration_id, &local);
}

}  // namespace

extern "C" {

// Used as a callback: the void pointer must point to a _DB_LayerRecord, and the layer id is not
// needed. A minimum id of 1 gives 0 and one of 100 gives 99, the value after which the feature ids
// go on.
int S_layer_get_minimum_id(void* layer, int) { return static_cast<const _DB_LayerRecord*>(layer)->minimum_id - 1; }

int Hubctl_Layer_Insert_Def(srvr_info* server, _DB_LayerRecord* layer) {
  if (server == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  // A flat copy of the record: folding changes the copy's names while the caller keeps its own
  // spelling.
  _DB_LayerRecord local = *layer;
  // A refused name returns before the database is called, so finish() is not run and server->xerr
  // keeps what it held before.
  if (int status = fold_layer(server, &local); status != 0) return status;
  int status = DB_sp_layers_def_insert(server->conn, &local);
  // The layer routine meets a missing layers table as the DBMS's "table not found" (native -206).
  if (status == TZE_TABLE_NOEXIST || (status == TZE_DBMS_ERROR && server->conn->xerr.native_code == DB_NATIVE_TABLE_NOT_FOUND))
    status = TZE_LAYERS_TABLE_MISSING;
  // Tested ahead of finish(), which would otherwise ask for the instance lock on a connection that
  // is gone. The -78 set above does go through finish(), so the client still gets the extended
  // error behind it.
  if (status == kConnectionGone) return status;
  if (status == 0) {
    // A stale stamp or id start only costs a reload: the row is written, so these do not decide the result.
    SM_layer_touch(server->shared, local.layer_id);
    // The cached ids go before the new start is registered, so the layer does not carry on with
    // ids kept under the same number.
    SM_layer_clear_fids(server->shared, local.layer_id);
    // Passes the caller's record as the callback's argument; folding touches only names, so its
    // minimum id equals the copy's.
    SM_layer_set_fid_start(server->shared, local.layer_id, S_layer_get_minimum_id, layer);
  }
  return finish(server, status);
}

int Hubctl_Layer_Update_Def(srvr_info* server, _DB_LayerRecord* layer) {
  if (server == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  _DB_LayerRecord local = *layer;
  if (int status = fold_layer(server, &local); status != 0) return status;
  int status = DB_sp_layers_def_update(server->conn, &local);
  if (status == kConnectionGone) return status;
  // Only the stamp moves: the cached feature ids and the id start stay as they are, unlike after
  // an insert. The result of the stamp is not looked at, so the row write alone decides the
  // status.
  if (status == 0) SM_layer_touch(server->shared, local.layer_id);
  return finish(server, status);
}

int Hubctl_Layer_Delete_Def(srvr_info* server, int layer_id) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  // The layer is addressed by its id, so there is no name to fold and no record to copy.
  int status = DB_sp_layers_def_delete(server->conn, layer_id);
  if (status == kConnectionGone) return status;
  if (status == 0) {
    SM_layer_touch(server->shared, layer_id);
    // Done only once the rows are gone; after a failed delete the layer still exists and its
    // cached ids stay in use.
    SM_layer_clear_fids(server->shared, layer_id);
  }
  return finish(server, status);
}

int Hubctl_Layer_Rename(srvr_info* server, int layer_id, const char16_t* new_table) {
  if (server == nullptr || new_table == nullptr) return TZE_INVALID_POINTER;
  char16_t table[TZ_REG_TABLE_LEN];
  // The new name gets the same folding as the names of an insert, so a renamed layer is stored in
  // the form it would have had if created under that name.
  if (int status = folded_table_name(server, new_table, table); status != 0) return status;
  int status = DB_sp_layers_def_change_table_name(server->conn, layer_id, table);
  if (status == kConnectionGone) return status;
  if (status == 0) SM_layer_touch(server->shared, layer_id);
  return finish(server, status);
}

int Hubctl_Layer_Obtain_Number(srvr_info* server) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  // The selector 22 asks the shared state for the next layer id; 23 and 24 do the same for
  // registrations and raster columns below. No definition row is written, so finish() is not run
  // and the value is passed on as it comes, failures included.
  return SM_shared_info(server->shared, 22);
}

int Hubctl_Layer_Release_Number(srvr_info* server, int layer_id) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  return SM_return_layer_id(server->shared, layer_id);
}

int Hubctl_Registry_Insert_Def(srvr_info* server, const _TZ_Registration* reg) {
  if (server == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration local = *reg;
  if (int status = fold_registration(server, &local); status != 0) return status;
  // Runs on the folded copy and may change it: the 0x80 flag it gives a view then reaches both the
  // registry row and the shared state, but not the caller's record. It has to come before the
  // insert for that reason.
  int status = DB_registration_verify_table(server->conn, &local);
  // Nothing has been written yet, so the error is kept here directly and the lock step of finish()
  // is left out.
  if (status != 0) {
    sv_keep_xerr(server, 0);
    return status;
  }
  status = DB_sp_registry_def_insert(server->conn, &local);
  if (status == kConnectionGone) return status;
  // Unlike the layer writers, the shared-state step decides the result: if it fails, the caller
  // gets its code even though the insert itself succeeded. An error here therefore does not prove
  // that the row is absent.
  if (status == 0) status = SM_shared_registration_set(server->shared, local.registration_id, &local);
  return finish(server, status);
}

int Hubctl_Registry_Update_Def(srvr_info* server, const _TZ_Registration* reg) {
  if (server == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration local = *reg;
  if (int status = fold_registration(server, &local); status != 0) return status;
  int status = DB_sp_registry_def_update(server->conn, &local);
  if (status == kConnectionGone) return status;
  // Sends the whole folded record, so the shared copy matches the row just rewritten. As for the
  // insert, a failure here is returned although the database call succeeded.
  if (status == 0) status = SM_shared_registration_set(server->shared, local.registration_id, &local);
  return finish(server, status);
}

int Hubctl_Registry_Delete_Def(srvr_info* server, int registration_id) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  // Only the database rows are dealt with; a copy of the registration in the shared state stays
  // there until the caller clears it.
  return finish(server, DB_sp_registry_def_delete(server->conn, registration_id));
}

int Hubctl_Registry_Rename(srvr_info* server, int registration_id, const char16_t* new_table) {
  if (server == nullptr || new_table == nullptr) return TZE_INVALID_POINTER;
  char16_t table[TZ_REG_TABLE_LEN];
  if (int status = folded_table_name(server, new_table, table); status != 0) return status;
  int status = DB_sp_registry_def_change_table_name(server->conn, registration_id, table);
  if (status == kConnectionGone) return status;
  if (status == 0) {
    bool read_failed = false;
    // Gets the folded name, the same buffer the database call used, so the rows and the shared
    // copy cannot differ in spelling.
    status = publish_registry_rename(server, registration_id, table, &read_failed);
    // At this point the rename call has already succeeded; the code returned tells only that the
    // shared copy could not be read and still has its old name. A failure to store the name goes
    // through finish() instead.
    if (read_failed) return status;
  }
  return finish(server, status);
}

int sv_registry_rename_held(srvr_info* server, int registration_id, const char16_t* new_table) {
  if (server == nullptr || new_table == nullptr) return TZE_INVALID_POINTER;
  char16_t table[TZ_REG_TABLE_LEN];
  if (int status = folded_table_name(server, new_table, table); status != 0) return status;
  // The shared state is left alone because the rename is not committed: publishing now would show
  // other sessions a name that a rollback could take back. After the commit the caller goes on
  // with sv_registry_rename_publish.
  int status = db_sp_registry_def_change_table_name_held(server->conn, registration_id, table);
  return status == kConnectionGone ? status : finish(server, status);
}

int sv_registry_rename_publish(srvr_info* server, int registration_id, const char16_t* new_table) {
  if (server == nullptr || new_table == nullptr) return TZE_INVALID_POINTER;
  char16_t table[TZ_REG_TABLE_LEN];
  // Folds the name again from the caller's spelling, so both halves must be given the same
  // new_table to end with the same stored name.
  if (int status = folded_table_name(server, new_table, table); status != 0) return status;
  bool read_failed = false;
  int status = publish_registry_rename(server, registration_id, table, &read_failed);
  // No database write happens in this half. A copy that cannot be read is answered directly, while
  // a failed store passes through finish() and has its error kept.
  return read_failed ? status : finish(server, status);
}

int Hubctl_Registry_Obtain_Number(srvr_info* server) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  return SM_shared_info(server->shared, 23);
}

int Hubctl_Registry_Release_Number(srvr_info* server, int registration_id) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  // Hands the shared state's code straight back; there is no database call whose lock or extended
  // error would need finish().
  return SM_return_registration_id(server->shared, registration_id);
}

int Hubctl_RasterColumn_Insert_Def(srvr_info* server, const _TZ_RasterColumnRecord* column) {
  if (server == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  _TZ_RasterColumnRecord local = *column;
  if (int status = fold_raster_column(server, &local); status != 0) return status;
  int status = DB_sp_rastercolumn_def_insert(server->conn, &local);
  if (status == kConnectionGone) return status;
  // The stamp is set only after a good insert, and its status replaces the 0 of the database call,
  // so a failed stamp is reported as the result of the whole write.
  if (status == 0) status = SM_rastercolumn_touch(server->shared, 0);
  return finish(server, status);
}

int Hubctl_RasterColumn_Update_Def(srvr_info* server, const _TZ_RasterColumnRecord* column) {
  if (server == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  _TZ_RasterColumnRecord local = *column;
  if (int status = fold_raster_column(server, &local); status != 0) return status;
  // The routine gets the whole folded record, so the caller must fill in every field it rewrites,
  // not only the ones that changed.
  int status = DB_sp_rastercolumn_def_update(server->conn, &local);
  if (status == kConnectionGone) return status;
  if (status == 0) status = SM_rastercolumn_touch(server->shared, 0);
  return finish(server, status);
}

int Hubctl_RasterColumn_Delete_Def(srvr_info* server, int rastercolumn_id) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  // Works by id alone. If no row is found the routine's code goes to finish() and the stamp is not
  // moved, so other sessions are not made to reload for nothing.
  int status = DB_sp_rastercolumn_def_delete(server->conn, rastercolumn_id);
  if (status == kConnectionGone) return status;
  if (status == 0) status = SM_rastercolumn_touch(server->shared, 0);
  return finish(server, status);
}

int Hubctl_RasterColumn_Rename(srvr_info* server, int rastercolumn_id, const char16_t* new_table) {
  if (server == nullptr || new_table == nullptr) return TZE_INVALID_POINTER;
  char16_t table[TZ_REG_TABLE_LEN];
  // A name refused here ends the rename before the row is touched, and the raster columns keep
  // their stamp.
  if (int status = folded_table_name(server, new_table, table); status != 0) return status;
  int status = DB_sp_rastercolumn_def_rename(server->conn, rastercolumn_id, table);
  if (status == kConnectionGone) return status;
  if (status == 0) status = SM_rastercolumn_touch(server->shared, 0);
  return finish(server, status);
}

int Hubctl_RasterColumn_Obtain_Number(srvr_info* server) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  return SM_shared_info(server->shared, 24);
}

int Hubctl_RasterColumn_Release_Number(srvr_info* server, int rastercolumn_id) {
  if (server == nullptr) return TZE_INVALID_POINTER;
  return SM_return_rastercolumn_id(server->shared, rastercolumn_id);
}

int Hubctl_Version_Insert_Def(srvr_info* server, const _TZ_VersionInfo* version, int name_rule, char16_t* name_out,
                              int in_transaction) {
  if (server == nullptr || version == nullptr || name_out == nullptr) return TZE_INVALID_POINTER;
  _TZ_VersionInfo local = *version;
  // Reads the owner from the caller's record and writes it into the copy, so source and target are
  // separate buffers. Only the owner is folded; the version name is passed on as given.
  if (int status = version_owner(server, version->owner, local.owner); status != 0) return status;
  // Only a name_rule of 1 asks for a unique name; 2 and other values reach the routine as false,
  // which keeps the name as given. The name finally stored may differ from version->name, so
  // callers should go on with name_out.
  return finish(server, DB_sp_versions_def_insert(server->conn, &local, name_rule == 1, name_out, in_transaction));
}

int Hubctl_Version_Update_Def(srvr_info* server, const _TZ_VersionInfo* version) {
  if (server == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  _TZ_VersionInfo local = *version;
  if (int status = version_owner(server, version->owner, local.owner); status != 0) return status;
  // There is no shared-state step for versions, so the database status goes straight to finish().
  return finish(server, DB_sp_versions_def_update(server->conn, &local));
}

int Hubctl_Version_Change_State(srvr_info* server, const _TZ_VersionInfo* version, int64_t new_state_id,
                                int in_transaction) {
  if (server == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  _TZ_VersionInfo local = *version;
  if (int status = version_owner(server, version->owner, local.owner); status != 0) return status;
  // The copy's state_id is the state the caller believes the version is in. With state_id 5 and
  // new_state_id 9 the version moves from 5 to 9; if another session has already moved it to 7,
  // the answer is -174 and the caller must read the version again.
  return finish(server, DB_sp_versions_def_change_state(server->conn, &local, new_state_id, in_transaction));
}

int Hubctl_Version_Rename(srvr_info* server, const char16_t* owner, const char16_t* old_name,
                          const char16_t* new_name) {
  if (server == nullptr || owner == nullptr || old_name == nullptr || new_name == nullptr) return TZE_INVALID_POINTER;
  char16_t local[TZ_VERSION_OWNER_LEN];
  // One owner serves both names: a rename changes the name within that owner and cannot move the
  // version to another.
  if (int status = version_owner(server, owner, local); status != 0) return status;
  return finish(server, DB_sp_versions_def_rename(server->conn, local, old_name, new_name));
}

int Hubctl_Version_Delete_Def(srvr_info* server, const char16_t* owner, const char16_t* name) {
  if (server == nullptr || owner == nullptr || name == nullptr) return TZE_INVALID_POINTER;
  char16_t local[TZ_VERSION_OWNER_LEN];
  // The owner has to be in the stored form here, because owner and name together pick the row to
  // delete.
  if (int status = version_owner(server, owner, local); status != 0) return status;
  return finish(server, DB_sp_versions_def_delete(server->conn, local, name));
}
}
