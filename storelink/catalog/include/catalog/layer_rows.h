// layer_rows.h: a layer's definition rows (tze.layers, tze.geometry_columns) and its spatial reference row,
// written only through the layer routines of schema tze; the widening of a layer's extent after an edit; and
// whether a layer's table, or a registered table, is a view.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. A routine's own result maps to the
// layer code (db_routine_result_code) and the extended error names the routine. Insert, update and rename run on
// the primary connection and commit nothing (the caller ends the transaction); delete commits; the extent
// is written and committed on the secondary connection. Requires: an open connection used by one thread.
#pragma once

#include "core/layer_record.h"

struct _DB_StreamRecord;

extern "C" {

// Inserts the layer's rows with cdate from the DBMS clock and the srid of its coordinate reference: an equal
// stored reference, else a new one (db_find_srid; the reference takes that srid); lower-cases the record's
// database, table and spatial column. 0; -86 for a blank table name; -19 when the layer exists; -25; the srid
// lookup's code; -51.
int DB_sp_layers_def_insert(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
// Drops the layer from the connection's cache, deletes its rows and commits. An unknown id deletes nothing.
int DB_sp_layers_def_delete(_DB_InstanceRecord* conn, int layer_id);
// Updates the layer's row; then its spatial reference in place when the layer is its only user, else moves
// the layer to the srid of its coordinate reference (found or created); then declares the geometry column
// again (type, Z, M and PostGIS srid) so that other tools see the change. A coordinate reference with srid 0
// and layer_mask bit 0x8 re-projects the layer's shapes to it first (S_layer_transform_geometries, which
// commits) and then moves the layer to its srid; -1 when there is no transformation between the two
// systems, nothing changed. 0; -1; -25; -220; -51; the re-projection's, declaration's and srid lookup's codes.
int DB_sp_layers_def_update(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
// Widens the stored extent by the envelope and ranges (an empty z or m range, min > max, leaves that bound
// alone) on the secondary connection, committed there. 0; -25; -51.
int DB_sp_layers_def_update_extent(_DB_InstanceRecord* conn, int layer_id, double minx, double miny, double maxx,
                                   double maxy, double minz, double minm, double maxz, double maxm);
// Renames the layer's table in its rows (new_table in client form: the rows take its exact form). 0; -25; -51.
int DB_sp_layers_def_change_table_name(_DB_InstanceRecord* conn, int layer_id, const char16_t* new_table);
// The stream's current layer (through the cache) with its extent widened by the stream's edit envelope, in
// *out (its coordinate references stay the cache's). 0 when something widened, -1 when nothing did or the
// layer cannot be had. Runs no SQL beyond the lookup.
int DB_layer_update_extent(_DB_StreamRecord* stream, _DB_LayerRecord* out);
// *is_view = 1 when the layer's table is a view, else 0. 0; -37 when the table is missing; -51.
int db_is_layer_a_view(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int* is_view);
// Sets TZ_REG_VIEW in the registration's flags when its table (owner and table) is a view; a table or no
// relation at all leaves them. Then ends the default transaction (DB_trans_def_commit). 0; -65; -51 (logged
// as "db_is_object_view %d, %U, %U" with the DBMS code and texts).
int db_is_object_view(_DB_InstanceRecord* conn, _TZ_Registration* reg);
}

#include <string>

// The commit's extent writes as one statement that can ride in a flight before its COMMIT: the connection's
// pending extents, the one of `layer_id` (0: none) widened by `extra`, each through update_layer_extent, raising
// 42501 (kPendingExtentRefused) when the routine refuses, so that the COMMIT after it never runs. "" when there is
// nothing to write. Made only of numbers: no outside text enters it.
std::string db_pending_extents_statement(_DB_InstanceRecord* conn, int layer_id, const double extra[8]);
inline constexpr const char* kPendingExtentRefused = "42501";
// update_layer_extent's one refusal (the caller may not change the layer), which kPendingExtentRefused stands for.
inline constexpr int kLayerEditRefused = -20025;
