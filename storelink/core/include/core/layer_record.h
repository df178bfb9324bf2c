// layer_record.h: the layer record (_DB_LayerRecord), one row of the layers table with its coordinate
// references, as every layer operation reads it; the parameter list of a layer SELECT; and the lookups that
// hand out the connection's records (by id, by table, for a query's tables, one after another).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Records handed out by
// DB_layer_get_info and DB_layer_get_info_by_table_name belong to the connection's layer cache (layer_cache.h):
// never freed by the caller, valid until the connection closes, refreshed in place when the layers stamp moves.
// Requires (all): an open connection used by one thread.
#pragma once

#include "core/db_records.h"
#include "tze/tze_layer.h"

struct _DB_StreamRecord;

// A z or m range that is not set: min 9.999e35, max -9.999e35 in memory, NULL in the table.
constexpr double DB_LAYER_ABSENT_MIN = 9.999e35;
constexpr double DB_LAYER_ABSENT_MAX = -9.999e35;
// The coordinate-system text of a coordinate reference: srtext is char(2048), held whole with its
// terminator; a longer text is refused, never cut.
constexpr int DB_SRTEXT_LEN = 2049;
// Flag word bit of a secondary coordinate reference: the layer has no secondary reference.
constexpr int DB_COORDREF_NO_SECONDARY = 0x10;

// Layer entity flags (eflags) the layer code reads.
enum DB_LAYER_EFLAGS : int32_t {
  DB_LAYER_EXISTING_TABLE = 0x20,      // made for an existing spatial table; cleared before the row is stored
  DB_LAYER_HAS_Z = 0x10000,
  DB_LAYER_HAS_M = 0x80000,
  DB_LAYER_NO_FEATURE_TABLE_A = 0x4000000,
  DB_LAYER_DBMS_GEOMETRY = 0x8000000,  // shapes kept in the DBMS's spatial type
  DB_LAYER_IS_VIEW = 0x20000000,
};
// layer_mask bit: re-project the layer to its new coordinate reference on update.
constexpr int32_t DB_LAYER_MASK_REPROJECT = 0x8;

// The layer record itself (_DB_LayerRecord) is shared with the channel codec: tze/tze_layer.h.

// Kinds of a layer SELECT's parameters, in the order of its markers.
enum DB_LAYER_BIND_KIND { DB_LAYER_BIND_DATABASE = 0, DB_LAYER_BIND_TABLE = 1, DB_LAYER_BIND_OWNER = 2,
                          DB_LAYER_BIND_COLUMN = 3, DB_LAYER_BIND_LAYER_ID = 4 };
constexpr int DB_LAYER_BIND_MAX = 5;

// The parameters of one table of a layer SELECT: the values and the kinds in marker order. Texts are bound as
// wide strings, the layer id as an integer; entries are bound one after another.
struct _DB_LayerQueryBinds {
  int32_t layer_id;
  char16_t database_name[64];
  char16_t table_name[160];
  char16_t spatial_column[64];
  char16_t owner[66];
  int32_t count;
  int32_t kinds[DB_LAYER_BIND_MAX];
};
using _DB_LayerQueryParams = _DB_LayerQueryBinds;

extern "C" {

// The select list every layer SELECT carries (44 columns; ly = layers, sr = its spatial reference, sr2 =
// the secondary one, outer-joined).
extern const char16_t DB_LAYER_SELECT_LIST[];

// ---- Lookups ----

// The cached record of layer `layer_id` in *out. A fresh cached layer costs no SQL; otherwise one SELECT.
// Returns 0, -20 (no such layer; nothing cached), -25, -12, -51, other loader codes.
int DB_layer_get_info(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int layer_id, _DB_LayerRecord** out);
// The same layer copied into the caller's record. The record gets a primary and a secondary coordinate
// reference where it has none (then the caller's, freed with db_layer_record_free_coordrefs); the values go
// into the caller's objects. A record loaded by SQL here is not cached and its privileges are 0.
int DB_layer_view_get_info(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int layer_id, _DB_LayerRecord* rec);
// The layer of `table` on `column` (null: any cached layer of the table; empty: the first layer row of the
// table, read by SQL), `owner` when the table names none. *out points into the layer cache and is null until
// success. Returns 0, -20 when the table has no such layer, -12, -51.
int DB_layer_get_info_by_table_name(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table,
                                    const char16_t* column, const char16_t* owner, _DB_LayerRecord** out);
// Copies the spatial column of the table's layer (looked up with any column, the current user as default
// owner) into column (TZ_REG_COLUMN_LEN units); leaves it unchanged when the table is no layer. Always 0.
int db_get_spatial_column(_DB_InstanceRecord* conn, const char16_t* table, char16_t* column);
// Makes sure every layer a query of `tables` selecting `columns` needs is cached, loading the missing ones in
// one SELECT, and makes the layer the columns reference the stream's current layer. Tables that are not
// registered layer tables are skipped. 0; -133 when the columns reference two spatial columns or two layers
// (the current layer is then cleared); -12; loader codes.
int db_construct_layers_cache(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int column_count,
                              char16_t** columns, int table_count, char16_t** tables);
// How a query column refers to `layer` (compared lower-cased, `user` the default owner of qualified names):
// DB_LAYER_REF_SPATIAL when it names the layer's spatial column or "*" (plain or qualified with the layer's
// table), which counts against the one spatial column a query may select; DB_LAYER_REF_OTHER when it names an
// attribute of the shape ("shape.area") or the table's row id ("<table>.tz_row_id"), which uses the layer
// without selecting its shape; DB_LAYER_REF_NONE otherwise.
enum DB_LayerColumnRef { DB_LAYER_REF_NONE = 0, DB_LAYER_REF_SPATIAL = 1, DB_LAYER_REF_OTHER = 2 };
int db_layer_column_reference(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* column,
                              const _DB_LayerRecord* layer);
// Every layer of the current database in layer-id order, one per call into the caller's record (coordinate
// references created for it when it has none), privileges filled. DB_layer_first starts again.
// 0; -4 after the last; 100 when there are no layers at all; -25; -51; -12.
int DB_layer_first(_DB_InstanceRecord* conn, _DB_LayerRecord* rec);
int DB_layer_next(_DB_InstanceRecord* conn, _DB_LayerRecord* rec);
// Sets the record's privileges: the session user's mask on the layer's table (select only for a view layer).
// 0; -25 without select privilege; the privilege query's code.
int db_access_info_get(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerRecord** rec);
}
