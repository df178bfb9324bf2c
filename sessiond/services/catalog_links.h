// catalog_links.h: how the table and layer workers write the instance's definition rows and keep a table's
// registration in step with what lives on it: layer rows and layer numbers, registry rows and registration
// numbers, a table registered or unregistered, its registered columns written again. Each writer brings the
// shared state up to date after its change (stamps, generators, the cache of registrations), so other
// sessions see the change at once.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a database failure keeps the
// connection's extended error in the server record. Requires: the session's connection, shared-state handle
// and registration cache are open.
#pragma once

#include "core/layer_record.h"
#include "server/srvr_info.h"

extern "C" {

// ---- Definition rows ----

// A new layer number (> 0), or a negative code when the generator fails.
int sv_layer_number_obtain(srvr_info* server);
// Writes the layer's rows; then stamps the layer and restarts its feature ids after minimum_id - 1.
// -78 when the layers table is missing; DB_sp_layers_def_insert's codes.
int sv_layer_row_insert(srvr_info* server, _DB_LayerRecord* layer);
// Rewrites the layer's rows (and the geometry column's declaration); stamps the layer.
int sv_layer_row_update(srvr_info* server, _DB_LayerRecord* layer);
// Deletes the layer's rows; stamps the layer and drops the connection's cached feature ids. -20 when none.
int sv_layer_row_delete(srvr_info* server, int layer_id);
// Renames the layer's table in its rows; stamps the layer.
int sv_layer_row_rename(srvr_info* server, int layer_id, const char16_t* new_table);
// A new registration number (> 0), or a negative code.
int sv_registration_number_obtain(srvr_info* server);
// Checks the table (DB_registration_verify_table), inserts the registry row and announces it.
int sv_registry_insert(srvr_info* server, _TZ_Registration* reg);
// Rewrites the registry row and announces it.
int sv_registry_update(srvr_info* server, const _TZ_Registration* reg);
// Deletes the registry row.
int sv_registry_delete(srvr_info* server, int registration_id);
// Renames the registry row's table and announces it.
int sv_registry_rename(srvr_info* server, int registration_id, const char16_t* new_table);

// ---- A table's registration ----

// Registers a new table (flags 0, minimum id 1, the keyword) and gives it a cache entry. -221 without a number.
int sv_register_table(srvr_info* server, const char16_t* table, const char16_t* keyword);
// Writes the registered columns of a new table from its definitions (their types override the server's).
int sv_register_columns_created(srvr_info* server, const char16_t* table, const _DB_ColumnDefinition* defs,
                                int count);
// Rebuilds the registered columns of a table from the server and drops the cached list; `added` (may be null)
// is a column just added, whose type the server cannot tell (a UUID is text to it). 0 for a table that is not
// registered.
int sv_register_columns_updated(srvr_info* server, const char16_t* table, const _DB_ColumnDefinition* added);
// Unregisters a table that is being dropped: shared state, registry row, its locators and metadata rows,
// the cache entry. 0 for a table that is not registered; the first failure otherwise (later steps still run).
int sv_unregister_table(srvr_info* server, const char16_t* table);
// Empties the side tables of a registered table (none exist for a plain registered table). 0 when not
// registered; -83 for a multiversion or archiving table, whose delta and history tables are not kept yet.
int sv_register_table_truncation(srvr_info* server, const char16_t* table);
// Before a layer is added: -289 restricted, -129 when the table's row-id column is the spatial column;
// *multiversion from the registration. 0 for a table that is not registered.
int sv_register_layer_verify(srvr_info* server, const _DB_LayerRecord* layer, int* multiversion);
// After a layer was added: registers the table with flag 0x4, or sets 0x4 on its registration (-19 when set).
int sv_register_layer_creation(srvr_info* server, const _DB_LayerRecord* layer);
// After a layer was removed: clears 0x4 of the registration. 0 for a table that is not registered.
int sv_register_layer_deletion(srvr_info* server, const _DB_LayerRecord* layer);
// Registers a new view (flag 0x80, keyword DEFAULTS). -218 when it is registered already.
int sv_register_view(srvr_info* server, const char16_t* view);
}
