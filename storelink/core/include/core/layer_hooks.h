// layer_hooks.h: work that a lower folder of the layer must start in an upper one. The upper folder sets its
// entry here when the library loads; the lower folder calls it when it is set. So no folder includes one
// above it, and the call answers what the entry point answers.
//
// Set once, before any connection exists, and only read afterwards: no lock.
#pragma once

#include "core/db_records.h"

struct _DB_LayerRecord;
struct _DB_LayerQueryBinds;
struct _TZ_Registration;
struct _DB_StreamRecord;
struct _TZ_StateInfo;

struct DB_LayerHooks {
  // features: keeps the log-file pool at n tables (db_update_logfile_pool). Started by schema when it makes
  // or tests the pool table and when it stores the server configuration.
  int (*update_logfile_pool)(_DB_InstanceRecord* conn, int n);
  // instance: *count := the layers of the instance (DB_instance_get_layer_count). Read by schema to size the
  // layer cache of the server configuration.
  int (*get_layer_count)(_DB_InstanceRecord* conn, int* count);
  // catalog: the layers loader (catalog/layer_loader.h), started by the layer cache and lookups of core.
  // One row by the SELECT `sql` into the cache (cache 1) or the caller's record (cache 0).
  int (*layer_get_info)(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* sql,
                        _DB_LayerRecord** rec, _DB_LayerQueryBinds* binds, int insert, int cache);
  // The layers of a query's tables, read in one SELECT, into the cache.
  int (*construct_layers_cache)(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerQueryBinds* binds,
                                int column_count, char16_t** columns, int table_count, char16_t** tables,
                                const char16_t* sql);
  // The iteration over every layer (sql given on the first call only).
  int (*layer_next)(_DB_InstanceRecord* conn, const char16_t* sql, _DB_LayerRecord* rec);
  // catalog: the session user's privilege mask on a table (db_get_access_info_table) and the release of its
  // prepared query (db_get_access_info_clear).
  int (*get_access_info_table)(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table,
                               int* mask);
  void (*get_access_info_clear)(_DB_InstanceRecord* conn);
  // catalog: marks the table's spatial column as a shape (db_find_spatial_column) and its raster column
  // (db_find_raster_column) in a described column array. Started by core's table describe.
  int (*find_spatial_column)(_DB_InstanceRecord* conn, int count, _DB_ColumnDefinition* defs,
                             const char16_t* table, SQLHSTMT stmt);
  int (*find_raster_column)(_DB_InstanceRecord* conn, int count, _DB_ColumnDefinition* defs,
                            const char16_t* table);
  // features: the data table that holds a log file's ids, in SQL form (db_log_data_table); *by_data_id 1 when
  // the table holds other log files' ids too. Started by catalog's statements over a log file.
  int (*log_data_table)(_DB_InstanceRecord* conn, const _TZ_LogInfo* log, char16_t* out, int* by_data_id);
  // features: sets the layer's spatial column to NULL in its table and, for a multiversion registration, in its
  // adds table (DB_layer_null_spatial_column). Started by catalog when a layer is emptied.
  int (*layer_null_spatial_column)(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer,
                                   const _TZ_Registration* reg, const char16_t* where);
  // features: drops the registration's multiversion view and makes it again over the tables' columns as they
  // stand (DB_registered_table_delete_imv_view, DB_registered_table_create_imv_view). Started by catalog when
  // it adds a column to a multiversioned table.
  int (*remake_imv_view)(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
  // schema: *max := MAX_CACHED_CURSORS of the DBTUNE keyword DEFAULTS ("%d"; 0 when it does not parse).
  // Non-zero when the keyword could not be read or the parameter is empty. Started by core's cursor cache.
  int (*read_max_cached_cursors)(_DB_InstanceRecord* conn, int* max);
  // catalog: what the registered-table code of versions reads or changes through the table catalogue: a
  // table's indexes (DB_table_describe_indexes, freed with DB_table_free_index_defs), the view test of a
  // registration (db_is_object_view), and a table's locator links among the metadata rows
  // (DB_sp_metadata_def_delete_by_where, db_table_has_any_locator).
  int (*table_describe_indexes)(_DB_InstanceRecord* conn, const char16_t* table, int16_t* count,
                                TZ_INDEX_DEF** defs);
  void (*table_free_index_defs)(int count, TZ_INDEX_DEF* defs);
  int (*is_object_view)(_DB_InstanceRecord* conn, _TZ_Registration* reg);
  int (*metadata_delete_by_where)(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* where);
  int (*table_has_any_locator)(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* database,
                               const char16_t* owner, int locator_id, int* flag);
  // features: ends a stream's edit state (stream->edit): rows a buffered insert still gathers are written first
  // (a failure is logged), then everything it holds is freed. Started by DB_stream_close.
  void (*release_edit_state)(_DB_StreamRecord* stream);
  // features: frees a stream's raster state (stream->raster_stream). Started by DB_stream_close.
  void (*release_raster_stream)(_DB_StreamRecord* stream);
  // catalog: writes the connection's pending layer extents (core/pending_extents.h) into the layers' rows in the
  // primary's open transaction, the last of them with the transaction's COMMIT (a failure leaves it rolled back).
  // Started by core just before the primary commits, which then has nothing left to do.
  int (*write_pending_extents)(_DB_InstanceRecord* conn);
  // features: the state-select clause that stands for `table` (SQL form) in a versioned read
  // (db_state_select_source): *clause (heap, the caller frees it) and *entry of the info's entry that names
  // the table, or a null clause and -1 when none does. Started by catalog's layer statistics.
  int (*state_select_source)(_DB_InstanceRecord* conn, const _SV_StateSelectInfo* info, const char16_t* table,
                             char16_t** clause, int* entry);
  // versions: the registry's scan of every registration (DB_registration_scan: start != 0 begins it, -4 after
  // the last; a finished or failed scan frees its state). Started by schema's version constraints to find the
  // versioned tables.
  int (*registration_scan)(_DB_InstanceRecord* conn, int start, _TZ_Registration* reg);
  // versions: the states of an older release with their ancestor lists (db_old_state_scan). Started by schema's
  // build of state_lineages when the states' parent links do not hold the tree.
  int (*old_state_scan)(_DB_InstanceRecord* conn, int type, const char16_t* where, int new_layout,
                        _TZ_StateInfo* record);
};

// Null entries until the folders that set them are loaded (always, in libstorelink).
extern DB_LayerHooks db_layer_hooks;

// The calls lower folders make: the entry point's answer when its hook is set; when it is not (a build
// without that folder), nothing is done and 0 is answered (*count 0).
inline int db_hook_update_logfile_pool(_DB_InstanceRecord* conn, int n) {
  return db_layer_hooks.update_logfile_pool != nullptr ? db_layer_hooks.update_logfile_pool(conn, n) : 0;
}
// The loader and the privilege query have no stand-in: without catalog they answer -83.
inline int db_hook_layer_get_info(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* sql,
                                  _DB_LayerRecord** rec, _DB_LayerQueryBinds* binds, int insert, int cache) {
  if (db_layer_hooks.layer_get_info == nullptr) return -83;
  return db_layer_hooks.layer_get_info(conn, stream, sql, rec, binds, insert, cache);
}
inline int db_hook_construct_layers_cache(_DB_InstanceRecord* conn, _DB_StreamRecord* stream,
                                          _DB_LayerQueryBinds* binds, int column_count, char16_t** columns,
                                          int table_count, char16_t** tables, const char16_t* sql) {
  if (db_layer_hooks.construct_layers_cache == nullptr) return -83;
  return db_layer_hooks.construct_layers_cache(conn, stream, binds, column_count, columns, table_count, tables,
                                               sql);
}
inline int db_hook_layer_next(_DB_InstanceRecord* conn, const char16_t* sql, _DB_LayerRecord* rec) {
  return db_layer_hooks.layer_next != nullptr ? db_layer_hooks.layer_next(conn, sql, rec) : -83;
}
// Without features there are no log files: -83.
inline int db_hook_state_select_source(_DB_InstanceRecord* conn, const _SV_StateSelectInfo* info,
                                       const char16_t* table, char16_t** clause, int* entry) {
  if (db_layer_hooks.state_select_source == nullptr) return -83;
  return db_layer_hooks.state_select_source(conn, info, table, clause, entry);
}
inline int db_hook_log_data_table(_DB_InstanceRecord* conn, const _TZ_LogInfo* log, char16_t* out, int* by_data_id) {
  if (db_layer_hooks.log_data_table == nullptr) return -83;
  return db_layer_hooks.log_data_table(conn, log, out, by_data_id);
}
inline int db_hook_get_access_info_table(_DB_InstanceRecord* conn, _DB_StreamRecord* stream,
                                         const char16_t* table, int* mask) {
  if (db_layer_hooks.get_access_info_table == nullptr) return -83;
  return db_layer_hooks.get_access_info_table(conn, stream, table, mask);
}
inline void db_hook_get_access_info_clear(_DB_InstanceRecord* conn) {
  if (db_layer_hooks.get_access_info_clear != nullptr) db_layer_hooks.get_access_info_clear(conn);
}
inline int db_hook_find_spatial_column(_DB_InstanceRecord* conn, int count, _DB_ColumnDefinition* defs,
                                       const char16_t* table, SQLHSTMT stmt) {
  if (db_layer_hooks.find_spatial_column == nullptr) return 0;
  return db_layer_hooks.find_spatial_column(conn, count, defs, table, stmt);
}
inline int db_hook_find_raster_column(_DB_InstanceRecord* conn, int count, _DB_ColumnDefinition* defs,
                                      const char16_t* table) {
  if (db_layer_hooks.find_raster_column == nullptr) return 0;
  return db_layer_hooks.find_raster_column(conn, count, defs, table);
}
// Without features a layer cannot be emptied here: -83.
inline int db_hook_layer_null_spatial_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer,
                                             const _TZ_Registration* reg, const char16_t* where) {
  if (db_layer_hooks.layer_null_spatial_column == nullptr) return -83;
  return db_layer_hooks.layer_null_spatial_column(conn, layer, reg, where);
}
// Without features there is no multiversion view to make: -83.
inline int db_hook_remake_imv_view(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  return db_layer_hooks.remake_imv_view != nullptr ? db_layer_hooks.remake_imv_view(conn, reg) : -83;
}
inline int db_hook_read_max_cached_cursors(_DB_InstanceRecord* conn, int* max) {
  return db_layer_hooks.read_max_cached_cursors != nullptr ? db_layer_hooks.read_max_cached_cursors(conn, max) : -1;
}
inline int db_hook_get_layer_count(_DB_InstanceRecord* conn, int* count) {
  if (db_layer_hooks.get_layer_count != nullptr) return db_layer_hooks.get_layer_count(conn, count);
  *count = 0;
  return 0;
}
// The catalogue entries versions starts: without catalog they answer -83 (a free has nothing to free).
inline int db_hook_table_describe_indexes(_DB_InstanceRecord* conn, const char16_t* table, int16_t* count,
                                          TZ_INDEX_DEF** defs) {
  if (db_layer_hooks.table_describe_indexes == nullptr) return -83;
  return db_layer_hooks.table_describe_indexes(conn, table, count, defs);
}
inline void db_hook_table_free_index_defs(int count, TZ_INDEX_DEF* defs) {
  if (db_layer_hooks.table_free_index_defs != nullptr) db_layer_hooks.table_free_index_defs(count, defs);
}
inline int db_hook_is_object_view(_DB_InstanceRecord* conn, _TZ_Registration* reg) {
  return db_layer_hooks.is_object_view != nullptr ? db_layer_hooks.is_object_view(conn, reg) : -83;
}
inline int db_hook_metadata_delete_by_where(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                            const char16_t* where) {
  if (db_layer_hooks.metadata_delete_by_where == nullptr) return -83;
  return db_layer_hooks.metadata_delete_by_where(conn, reg, where);
}
inline int db_hook_table_has_any_locator(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* database,
                                         const char16_t* owner, int locator_id, int* flag) {
  if (db_layer_hooks.table_has_any_locator == nullptr) return -83;
  return db_layer_hooks.table_has_any_locator(conn, table, database, owner, locator_id, flag);
}
// Without catalog no layer rows exist to widen: nothing is written.
inline int db_hook_write_pending_extents(_DB_InstanceRecord* conn) {
  return db_layer_hooks.write_pending_extents != nullptr ? db_layer_hooks.write_pending_extents(conn) : 0;
}
inline void db_hook_release_edit_state(_DB_StreamRecord* stream) {
  if (db_layer_hooks.release_edit_state != nullptr) db_layer_hooks.release_edit_state(stream);
}
inline void db_hook_release_raster_stream(_DB_StreamRecord* stream) {
  if (db_layer_hooks.release_raster_stream != nullptr) db_layer_hooks.release_raster_stream(stream);
}
