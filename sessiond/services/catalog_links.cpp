// catalog_links.cpp: the definition rows and registration links of the table and layer workers (see
// catalog_links.h). Every write goes through the database layer's row writers; the shared state is told
// after each successful one.
#include "services/catalog_links.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "catalog/layer_rows.h"
#include "catalog/locators.h"
#include "catalog/metadata.h"
#include "core/object_naming.h"
#include "schema/id_ranges.h"
#include "schema/registration_lookup.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "services/registration_cache.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/column_registry.h"
#include "versions/registered_tables.h"
#include "versions/registry.h"

namespace {

// Feature ids of a layer start after its minimum id.
int layer_minimum_id_before(void* arg, int) { return static_cast<const _DB_LayerRecord*>(arg)->minimum_id - 1; }

// The record is zeroed first, so after a failed lookup a caller can test registration_id;
// sv_unregister_table depends on this.
int looked_up(srvr_info* server, const char16_t* table, _TZ_Registration* reg) {
  std::memset(reg, 0, sizeof *reg);
  return registration_get_by_name(server->registry, table, reg);
}

// The registration of a layer's table, by its parts.
int layer_registration(srvr_info* server, const _DB_LayerRecord* layer, _TZ_Registration* reg) {
  char16_t name[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(layer->database_name, layer->owner, layer->table_name, name);
  return looked_up(server, name, reg);
}

// A new registry row for the parts of `table`, numbered and stored.
int insert_registration(srvr_info* server, const char16_t* table, const char16_t* keyword, int flags,
                        const char16_t* description, _TZ_Registration* reg) {
  // The name is parsed before a number is drawn, so a malformed name uses up no registration id.
  SvTableName parts;
  int status = sv_parse_table_name(server, table, &parts);
  if (status != 0) return status;
  std::memset(reg, 0, sizeof *reg);
  // Four bytes: the three letters and their terminating zero.
  std::memcpy(reg->tag, "ReG", 4);
  TZS_wstrncpy(reg->database_name, parts.database, TZ_REG_DATABASE_LEN - 1);
  TZS_wstrncpy(reg->owner, parts.owner, TZ_REG_OWNER_LEN - 1);
  TZS_wstrncpy(reg->table_name, parts.table, TZ_REG_TABLE_LEN - 1);
  TZS_wstrncpy(reg->config_keyword, keyword != nullptr ? keyword : u"", TZ_REG_KEYWORD_LEN - 1);
  if (description != nullptr) TZS_wstrncpy(reg->description, description, TZ_REG_DESCRIPTION_LEN - 1);
  reg->object_flags = flags;
  reg->minimum_id = 1;
  reg->registration_date = int32_t(std::time(nullptr));
  // One int carries both id and error: negative is a code to pass on, 0 means no number was to be
  // had, and a positive value is the new id.
  int id = sv_registration_number_obtain(server);
  if (id < 0) return id;
  if (id == 0) return TZE_NO_REGISTRATION_ID;
  reg->registration_id = id;
  return sv_registry_insert(server, reg);
}

}  // namespace

extern "C" {

// Returns a layer number or an error code in the same int; a shared value of 0 becomes
// TZE_NO_LAYER_NUMBER, so callers need not test for zero.
int sv_layer_number_obtain(srvr_info* server) {
  int id = SM_shared_info(server->shared, 22);
  return id == 0 ? TZE_NO_LAYER_NUMBER : id;
}

int sv_layer_row_insert(srvr_info* server, _DB_LayerRecord* layer) {
  int status = DB_sp_layers_def_insert(server->conn, layer);
  // The table that is missing here is the layers table itself, not the layer's own, so the code is
  // changed to say so before it is kept.
  if (status == TZE_TABLE_NOEXIST) status = TZE_LAYERS_TABLE_MISSING;
  if (status != 0) return sv_keep_xerr(server, status);
  SM_layer_touch(server->shared, layer->layer_id);
  SM_layer_clear_fids(server->shared, layer->layer_id);
  // The callback gets this record and returns its minimum id less one, so a minimum of 1 gives a
  // start value of 0. It follows the clearing, which drops feature ids noted under the same layer
  // number.
  SM_layer_set_fid_start(server->shared, layer->layer_id, layer_minimum_id_before, layer);
  return 0;
}

// The shared state is touched after a successful write, so a failed update does not announce a
// change.
int sv_layer_row_update(srvr_info* server, _DB_LayerRecord* layer) {
  int status = DB_sp_layers_def_update(server->conn, layer);
  if (status != 0) return sv_keep_xerr(server, status);
  SM_layer_touch(server->shared, layer->layer_id);
  return 0;
}

int sv_layer_row_delete(srvr_info* server, int layer_id) {
  int status = DB_sp_layers_def_delete(server->conn, layer_id);
  if (status != 0) return sv_keep_xerr(server, status);
  SM_layer_touch(server->shared, layer_id);
  // Feature ids of the deleted layer go too, so that they are not left behind under its number.
  SM_layer_clear_fids(server->shared, layer_id);
  return 0;
}

int sv_layer_row_rename(srvr_info* server, int layer_id, const char16_t* new_table) {
  int status = DB_sp_layers_def_change_table_name(server->conn, layer_id, new_table);
  if (status != 0) return sv_keep_xerr(server, status);
  SM_layer_touch(server->shared, layer_id);
  return 0;
}

// Passes the shared value on unchanged, 0 included; insert_registration turns that 0 into an
// error.
int sv_registration_number_obtain(srvr_info* server) { return SM_shared_info(server->shared, 23); }

// Each step runs only if the one before returned 0: the table is verified, the row stored, and
// then the shared copy set. Shared state thus does not get a registration whose row was refused.
int sv_registry_insert(srvr_info* server, _TZ_Registration* reg) {
  int status = DB_registration_verify_table(server->conn, reg);
  if (status == 0) status = DB_sp_registry_def_insert(server->conn, reg);
  if (status == 0) status = SM_shared_registration_set(server->shared, reg->registration_id, reg);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int sv_registry_update(srvr_info* server, const _TZ_Registration* reg) {
  int status = DB_sp_registry_def_update(server->conn, reg);
  if (status == 0) status = SM_shared_registration_set(server->shared, reg->registration_id, reg);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

// Deletes the row alone. The shared copy is the caller's to clear, as sv_unregister_table does
// beforehand.
int sv_registry_delete(srvr_info* server, int registration_id) {
  int status = DB_sp_registry_def_delete(server->conn, registration_id);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int sv_registry_rename(srvr_info* server, int registration_id, const char16_t* new_table) {
  int status = DB_sp_registry_def_change_table_name(server->conn, registration_id, new_table);
  if (status != 0) return sv_keep_xerr(server, status);
  // The row writer takes just the new name, but shared state holds whole records, so the record is
  // fetched, renamed and stored again under the same id.
  _TZ_Registration reg{};
  status = SM_shared_registration_get(server->shared, registration_id, &reg);
  if (status != 0) return status;
  TZS_wstrncpy(reg.table_name, new_table, TZ_REG_TABLE_LEN - 1);
  status = SM_shared_registration_set(server->shared, registration_id, &reg);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int sv_register_table(srvr_info* server, const char16_t* table, const char16_t* keyword) {
  _TZ_Registration reg;
  int status = insert_registration(server, table, keyword, 0, nullptr, &reg);
  if (status != 0) return status;
  // Adds the new registration to this session's cache unless it has an entry already, which is
  // then left alone.
  if (S_entry_ref(server->registry, reg.registration_id) == nullptr) return S_entry_add(server->registry, reg.registration_id);
  return 0;
}

int sv_register_columns_created(srvr_info* server, const char16_t* table, const _DB_ColumnDefinition* defs,
                                int count) {
  _TZ_Registration reg;
  int status = looked_up(server, table, &reg);
  if (status == 0) status = DB_registered_column_metadata_create(server->conn, &reg, defs, count);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int sv_register_columns_updated(srvr_info* server, const char16_t* table, const _DB_ColumnDefinition* added) {
  _TZ_Registration reg;
  int status = looked_up(server, table, &reg);
  // A table without a registration has no column metadata to keep in step, so this is success.
  if (status == TZE_TABLE_NOREGISTERED) return 0;
  if (status == 0) status = DB_registered_column_metadata_update(server->conn, &reg, added);
  // The cached column list is dropped even when the metadata update failed. The pointer, the count
  // and the valid bit change together, so the entry does not claim columns that are freed.
  if (registry_entry* e = S_entry_ref(server->registry, reg.registration_id); e != nullptr) {
    std::free(e->columns);
    e->columns = nullptr;
    e->column_count = 0;
    e->valid &= ~REGISTRY_COLUMNS_VALID;
  }
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int sv_unregister_table(srvr_info* server, const char16_t* table) {
  _TZ_Registration reg;
  int status = looked_up(server, table, &reg);
  // Two outcomes mean there is nothing to remove: no registration, or a missing table for which no
  // id was found. A missing table with an id of 1 or more goes on, so that its leftover
  // registration is cleaned up.
  if (status == TZE_TABLE_NOREGISTERED || (status == TZE_TABLE_NOEXIST && reg.registration_id < 1)) return 0;
  if (status != 0 && status != TZE_TABLE_NOEXIST) return status;
  // Up to the deletion of the registry row an error stops the work. After that, errors are noted
  // and the remaining cleanup still runs.
  if ((status = SM_shared_registration_clear(server->shared, reg.registration_id)) != 0) return status;
  if ((status = sv_registry_delete(server, reg.registration_id)) != 0) return status;
  int first = 0;
  // Keeps the first error and ignores later ones, so the code returned names the earliest failure.
  auto note = [&first](int code) {
    if (first == 0) first = code;
  };
  // Delta and history tables are not kept yet: such a registration cannot have been made.
  if ((reg.object_flags & (TZ_REG_MULTIVERSION | TZ_REG_ARCHIVING)) != 0) note(TZE_NOT_IMPLEMENTED);
  int32_t* locators = nullptr;
  int locator_count = 0;
  int rc = DB_registered_table_get_locator(server->conn, &reg, &locators, &locator_count);
  if (rc != 0) note(rc);
  // A failing locator ends this loop but not the function: the metadata rows and the cache entry
  // are still removed below.
  for (int i = 0; i < locator_count; ++i) {
    int* left = nullptr;
    int left_count = 0;
    rc = DB_sp_tzelocators_def_delete(server->conn, locators[i], &left, &left_count);
    // Allocated anew by each deletion and not used here, so it is freed on every pass, before the
    // error test can leave the loop.
    std::free(left);
    if (rc != 0) {
      note(rc);
      break;
    }
  }
  std::free(locators);
  if ((rc = DB_sp_metadata_def_delete_by_where(server->conn, &reg, nullptr)) != 0) note(rc);
  S_entry_remove(server->registry, reg.registration_id);
  return first != 0 ? sv_keep_xerr(server, first) : 0;
}

int sv_register_table_truncation(srvr_info* server, const char16_t* table) {
  _TZ_Registration reg;
  int status = looked_up(server, table, &reg);
  if (status == TZE_TABLE_NOREGISTERED) return 0;
  if (status != 0) return status;
  // A plain registered table needs no change on truncation. Multiversion and archiving tables are
  // refused, so a caller must ask before it empties the table.
  return (reg.object_flags & (TZ_REG_MULTIVERSION | TZ_REG_ARCHIVING)) != 0 ? TZE_NOT_IMPLEMENTED : 0;
}

int sv_register_layer_verify(srvr_info* server, const _DB_LayerRecord* layer, int* multiversion) {
  *multiversion = 0;
  _TZ_Registration reg;
  // A failed lookup of whatever kind counts as no registration to conflict with, and *multiversion
  // stays 0.
  if (layer_registration(server, layer, &reg) != 0) return 0;
  if (operation_restricted(server, &reg, TZ_REG_APP_RESTRICTED)) return TZE_OPERATION_RESTRICTED;
  // Without a row-id column there is no name for the spatial column to clash with. The return
  // comes before *multiversion is set, so it reports 0 here whatever the multiversion flag says.
  if ((reg.object_flags & TZ_REG_ROWID_COLUMN) == 0) return 0;
  *multiversion = (reg.object_flags & TZ_REG_MULTIVERSION) != 0;
  // Compared without regard to case. *multiversion is already set by now, even when the clash is
  // reported.
  return TZS_wstrcasecmp(reg.rowid_column, layer->spatial_column) == 0 ? TZE_SPATIAL_COLUMN_IS_ROWID : 0;
}

int sv_register_layer_creation(srvr_info* server, const _DB_LayerRecord* layer) {
  _TZ_Registration reg;
  int status = layer_registration(server, layer, &reg);
  // An unregistered table is registered as a layer in one step, with the layer's own configuration
  // keyword and description.
  if (status == TZE_TABLE_NOREGISTERED) {
    char16_t name[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(layer->database_name, layer->owner, layer->table_name, name);
    return insert_registration(server, name, layer->layer_config, TZ_REG_LAYER, layer->description, &reg);
  }
  if (status != 0) return status;
  // A set flag means the table already has a layer, so the one flag also limits a registered table
  // to a single layer.
  if ((reg.object_flags & TZ_REG_LAYER) != 0) return TZE_LAYER_EXISTS;
  reg.object_flags |= TZ_REG_LAYER;
  // A description already in the registration is kept; the layer's fills in only an empty one.
  if (reg.description[0] == 0) TZS_wstrncpy(reg.description, layer->description, TZ_REG_DESCRIPTION_LEN - 1);
  return sv_registry_update(server, &reg);
}

int sv_register_layer_deletion(srvr_info* server, const _DB_LayerRecord* layer) {
  _TZ_Registration reg;
  int status = layer_registration(server, layer, &reg);
  if (status == TZE_TABLE_NOREGISTERED) return 0;
  if (status != 0) return status;
  // No registration and no layer flag both count as done, so a repeated call succeeds without
  // writing.
  if ((reg.object_flags & TZ_REG_LAYER) == 0) return 0;
  // Only the flag goes; the table stays registered.
  reg.object_flags &= ~TZ_REG_LAYER;
  return sv_registry_update(server, &reg);
}

int sv_register_view(srvr_info* server, const char16_t* view) {
  _TZ_Registration reg;
  int status = looked_up(server, view, &reg);
  // The lookup is read the other way round here: finding a registration is the error, and
  // TZE_TABLE_NOREGISTERED is the one result that lets the view be registered.
  if (status == 0) return TZE_TABLE_REGISTERED;
  if (status != TZE_TABLE_NOREGISTERED) return status;
  return insert_registration(server, view, u"DEFAULTS", TZ_REG_VIEW, nullptr, &reg);
}
}
