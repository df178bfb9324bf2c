// layer_loader.h: the layers loader: reads rows of tze.layers joined with tze.spatial_references (the SELECT
// texts come from the layer lookups of core) into layer records with their coordinate references, and the
// session user's privileges on a layer's table. The layer cache of core starts it through core/layer_hooks.h.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Every read is one statement whose
// whole result comes back in its execute's round trip. Database failures are the connection's extended error
// and are logged once here. Requires: an open connection used by one thread.
#pragma once

#include "catalog/access_permissions.h"  // the privilege masks the loader hands to the layer cache
#include "core/layer_record.h"

struct _DB_StreamRecord;

extern "C" {

// One layer row by `sql` with the parameters of `binds` (may be null). cache 1: into the connection's layer
// cache (insert 1 inserts, 0 updates the cached copy; *rec = the slot, null when an update matched none).
// cache 0: over the caller's record *rec, which keeps its two coordinate references. 0, -20 no row,
// -25 (the layers table is missing), -51, -12.
int db_layer_get_info(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* sql,
                      _DB_LayerRecord** rec, _DB_LayerQueryBinds* binds, int insert, int cache);
// The layers of a query's tables (one bind entry per table of `sql`), matched against the query's columns
// (a spatial column, "*", qualified or not) and added to the cache; a matched layer becomes the stream's
// current layer. 0; -37 when the SELECT returns no row; -133 when more than one layer was added; -51; -12.
int _db_construct_layers_cache(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerQueryBinds* binds,
                               int column_count, char16_t** columns, int table_count, char16_t** tables,
                               const char16_t* sql);
// The iteration: with `sql` a new one starts (an unfinished one is dropped) and every row is read, with the
// privileges of all of them in one more statement; each call copies the next layer into rec (coordinate
// references created for it when it has none). 0; -4 after the last (the state is gone); -25 when the user
// may not select from that layer's table; -51; -12.
int db_layer_next(_DB_InstanceRecord* conn, const char16_t* sql, _DB_LayerRecord* rec);
// The ids of the view layers built on base_layer_id, in a new array (*ids, freed by the caller; left
// unallocated when there are none); *count grows from its value. 0, -12, -51.
int DB_view_layer_get_ids(_DB_InstanceRecord* conn, int base_layer_id, int* count, int32_t** ids);
// Copies every row of an older layers table of schema tze (old_table: its name, "tze." in front or not) into
// tze.layers: the columns both have, and for the current ones it lacks their empty values (layer_mask and
// base_layer_id 0, no z/m extent and no secondary srid; eflags 0 and cdate now when missing), and gives each
// layer copied its geometry_columns row (db_geometry_columns_row_add). One transaction: 0 (committed), -37 when
// old_table is not there, or the failing insert's code with nothing copied.
int DB_layers_table_migrate(_DB_InstanceRecord* conn, const char16_t* old_table);


// Frees the iteration state and the privilege query. Called by the instance close.
void db_layer_loader_release(_DB_InstanceRecord* conn);
}
