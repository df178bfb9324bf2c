// layers.h: the layer workers behind the session's layer requests: creating, removing and emptying a layer,
// reading layer records, listing every layer (registering spatial tables other tools made on the way),
// statistics, grants, feature-id ranges, view layers, renaming a table with what is defined on it, and
// altering a layer's definition.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; -1012 is a warning (the work is
// done, the layer has no usable spatial index). Writing workers answer the read-only code first. A database
// failure keeps the connection's extended error in the server record; an undo after a failure puts back the
// error of the failing step. Layer changes hold the layer's exclusive lock in the shared state (released
// before return) and stamp the layer, so other sessions' caches read it again. Requires: the session's
// connection, shared state and registration cache.
#pragma once

#include <cstdint>

#include "core/layer_record.h"
#include "server/srvr_info.h"
#include "tze/tze_records.h"

// Layer entity-flag and mask bits the workers test besides those of layer_record.h.
enum SV_LAYER_BITS : int32_t {
  SV_LAYER_ENTITY_TYPES = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x40000,
  SV_LAYER_64BIT = 0x80,
  SV_LAYER_LOAD_ONLY = 0x100000,
  SV_LAYER_ANNOTATION = 0x200000,
  SV_LAYER_CAD = 0x400000,
  SV_LAYER_STORAGE_OTHER = 0x800000,
  SV_LAYER_STORAGE_WKB = 0x2000000,
  SV_LAYER_STORAGE_ST = 0x4000000,
  SV_LAYER_NO_SPATIAL_INDEX = 0x40000000,
  SV_LAYER_MASK_DEFAULT_PRECISION = 0x4,
  SV_COORDREF_64BIT = 0x1,
  SV_COORDREF_DEFAULT_PRECISION = 0x2,
};

struct _SV_StreamRecord;

extern "C" {

// ---- Creation and removal ----

// Creates the layer the record describes on its table (the spatial column added when missing), fills
// layer_id; the storage arguments are not read. The owner becomes the session user unless eflags 0x20 (a
// spatial table made by another tool) is set. -96 (not the table's owner), -400, -35, -375, -16, -19, -289,
// -129, the database layer's codes; -1012 as a warning.
int layer_create(srvr_info* server, _DB_LayerRecord* layer, int32_t storage1, int32_t storage2);
// The layer of an archiving table made on its history table too (the same column, kind and coordinate
// reference). layer_create's codes.
int archive_create_history_layer(srvr_info* server, const _DB_LayerRecord* layer, const _TZ_Registration* history);
// drop non-zero removes the table's layer on `column`, 0 empties it. -25 (neither owner nor administrator),
// -21 (a stream of this connection uses it), -251 (emptying a view layer), -289, -18, -20.
int layer_remove(srvr_info* server, const char16_t* table, const char16_t* column, int drop);
// The view layers built on a layer, transitively, breadth first: *ids (count *count) freed with free().
int S_get_view_layer_ids(srvr_info* server, int layer_id, int* count, int32_t** ids);
// Removes those view layers (their views and rows; unregister: their registrations lose the layer flag).
int S_delete_view_layers(srvr_info* server, int layer_id, int unregister);
// Drops a layer's objects: its views (a view layer) or the index and trigger in its table. Missing objects and
// missing rights only log a warning (0); other failures are returned.
int S_drop_layer_objects(srvr_info* server, int layer_id, int view);
// Drops the connection's cached feature-id range of the layer.
int S_layer_uninitialize_fid(srvr_info* server, int layer_id);

// ---- Records, lists, statistics ----

// The layer by id, or by table and spatial column, copied into *out; its coordinate references are the
// caller's own (created when *out has none; free with free_layer_coordrefs).
int get_layer_info(srvr_info* server, int layer_id, _DB_LayerRecord* out);
int get_layer_info_by_table_name(srvr_info* server, const char16_t* table, const char16_t* column,
                                 _DB_LayerRecord* out);
void free_layer_coordrefs(_DB_LayerRecord* layer);
// Every layer the user may read on a table that is visible to the client, each with a coordinate reference
// of its own; spatial tables other tools made are registered as layers on the way. *list (count *count, null
// when 0) is freed with free_layer_list.
int get_all_layers_info(srvr_info* server, _DB_LayerRecord** list, int* count);
void free_layer_list(_DB_LayerRecord* list, int count);
// The layer of table/column read through the cache, scalars only (its coordinate references stay the cache's).
int sv_find_layer(srvr_info* server, const char16_t* table, const char16_t* column, _DB_LayerRecord* out);
// Counts, extent, points, areas and lengths of the layer's shapes (creation date when none was kept).
int layer_statistics(srvr_info* server, const char16_t* table, const char16_t* column, struct _TZ_LayerStats* stats);
// Spatial-index statistics: -64 when the layer has no GiST index of its own, else -1008 (not available here).
int layer_si_statistics(srvr_info* server, const char16_t* table, const char16_t* column);
// count 1 hands out one feature id, 0 answers the next one, a negative count drops the cached range; larger
// counts: -83. The fourth and fifth arguments are not read.
// Column statistics over the tables of a construct (mask bits 0x1 minimum .. 0x20 distinct values); the
// distinct-value limit is capped by MAXDISTINCT. 0, or -1003 (a warning: the results are valid).
// *width: the column's width for string values.
int table_calculate_stats(srvr_info* server, const char16_t* column, int mask, const _TZ_Construct* tables,
                          int distinct_limit, int32_t* width, struct _TZ_ColumnStats* stats);
// The extent and z range of the rows the construct selects from the layer's table (use_spatial_index: the extent
// the spatial index gives for the whole layer), in a transaction of its own.
int layer_calculate_envelope(srvr_info* server, const char16_t* table, const char16_t* column, int use_spatial_index,
                             const _TZ_Construct* tables, double envelope[4], double* zmin, double* zmax);
int layer_get_fid_range(srvr_info* server, int layer_id, int count, int unused, void* layer);
// For every shape column of the stream, makes sure its layer's feature-id generator exists, started after
// S_layer_get_max_fid. 0 or the first failure.
int layer_set_fid_start(srvr_info* server, _SV_StreamRecord* stream);
// The highest feature id in use in the layer's table, at least the stream's layer's minimum id less one (the
// stream is `stream`, the start callback's argument). A failed read becomes the stream's error and is returned.
int S_layer_get_max_fid(void* stream, int layer_id);
// A layer over a view of the base layer (its views made, its rows written, the view registered).
int layer_view_create(srvr_info* server, const char16_t* view, const char16_t* column, int base_layer_id);
// Renames a table with its registration and layer. -248 (another connection locks it), -289, -296, -62, -37.
int table_rename(srvr_info* server, const char16_t* old_name, const char16_t* new_name);

// ---- Alteration ----

// Applies a new definition to the layer (client_request 1: a client's record; 0: the cached record of a
// closing stream with its widened extent). -31 (entity types or dimensions), -35 and -400 (annotation),
// -160 (annotation or CAD removed), -251 (not on a view layer), -289; -1012 as a warning.
int layer_alter(srvr_info* server, _DB_LayerRecord* layer, int client_request);
// Switches the layer to load-only (to_load_only 1: spatial index dropped) or normal I/O (index made again;
// take_grid_sizes: the record's grid sizes are kept).
int SV_set_load_only(srvr_info* server, _DB_LayerRecord* layer, int take_grid_sizes, int to_load_only);
// Rewrites the layer's stored extent; an inverted extent writes nothing (0).
int layer_alter_extent(srvr_info* server, const _DB_LayerRecord* layer);

// ---- Spatial index of a definition ----

// The index a definition asks for: 0 none given, 1 the DBMS's R-tree (GiST; grid size -2.0), 2 a grid.
int sv_spatial_index_type(const _DB_LayerRecord* layer);
// The index the layer has: 1 its GiST index, -1 none while load-only, 0 none.
int sv_spatial_index(const _DB_LayerRecord* layer);
}
