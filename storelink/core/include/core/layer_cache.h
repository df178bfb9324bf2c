// layer_cache.h: the connection's layer cache (records of the layers it has used, each with the layers stamp
// it was loaded under), the accessors the layer loader uses on the connection and stream records, the layers
// stamp, the data-model counter reads, and the hooks through which core starts the loader of catalog.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. A cached record is handed out only
// while its stamp equals the current layers stamp (db_layer_get_TLM); otherwise it is reloaded in place.
// Records keep their address and their two coordinate references for the life of the connection.
// Requires (all): an open connection used by one thread; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/layer_record.h"

struct _DB_StreamRecord;

// One connection's cache. Slots 0 .. used - 1 are filled (layer id other than -1) or free (-1, reused
// first); records exist for slots 0 .. 5 * blocks - 1.
struct _DB_LayerCache {
  int used;
  _DB_LayerRecord** records;
  int capacity;  // pointers the array holds; never shrinks
  int blocks;    // five-record blocks created
  time_t* stamps;  // one per created record: the layers stamp when filled or refreshed; 0 after removal
};

// One row of the data-model counters (tze.kds_tables_last_modified).
struct _DB_TableStampEntry {
  char16_t table_name[160];
  int32_t count;
};

extern "C" {

// ---- The cache ----

// Creates the cache for about n layers: capacity max(n, 5), five records made. Replaces a cache the
// connection already has. 0, -12 (records made so far stay).
int db_layers_cache_create(_DB_InstanceRecord* conn, int n);
// Releases every record with its coordinate references, the stamps and the array. Nothing without a cache.
void db_free_layers_cache(_DB_InstanceRecord* conn);
// Inserts the loaded record (unless that layer is cached already, when the cached slot is refreshed) and makes
// the slot the stream's current layer; *counter + 1 when a new slot was filled. 0 or the insertion's code.
int db_layer_cache_add(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerRecord* loaded,
                       int16_t* counter);
// insert 1: inserts the loaded record, *out = its slot. insert 0: updates the slot that holds the same
// layer (same four names, or same id and cdate), *out = that slot, or null and 0 when none does.
// -1 when the connection has no cache.
int db_layer_cache_copy(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerRecord* loaded,
                        _DB_LayerRecord** out, int insert);
// Reloads one layer by id (insert as above) and recomputes the cached record's privileges. 0 when the reload
// matched no cached record; else the loader's or privilege code (-20 when the row is gone).
int db_layer_cache_refresh(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int layer_id, int insert);
// Frees the slot of that layer (the last used slot also lowers the used count). Always 0.
int db_remove_cached_layer(_DB_InstanceRecord* conn, int layer_id);
// 1 when a used slot holds owner, table and spatial column (and the database when it is not empty), by the
// connection's name comparison; else 0.
int db_is_table_cached(_DB_InstanceRecord* conn, const char16_t* database, const char16_t* owner,
                       const char16_t* table, const char16_t* column);
// 1 when owners and tables (client form) are the same names (db_name_equal) and the databases equal unit by
// unit (two absent ones are equal, one absent is not); else 0.
int db_are_tables_equal(const char16_t* owner1, const char16_t* table1, const char16_t* database1,
                        const char16_t* owner2, const char16_t* table2, const char16_t* database2);
// Free the record's primary / secondary coordinate reference and clear the matching connection flag.
void db_free_layer_coordref(_DB_InstanceRecord* conn, _DB_LayerRecord* rec);
void db_free_layer_sec_coordref(_DB_InstanceRecord* conn, _DB_LayerRecord* rec);
// Copies a layer's fields into dst, which keeps its two coordinate references: the values of src's go into
// them, the text too (the secondary's only when src has one). dst needs both references.
void db_layer_record_copy(_DB_LayerRecord* dst, const _DB_LayerRecord* src);

// The layers stamp of layer_id: the session's callback, or the current time without one.
time_t db_layer_get_TLM(_DB_InstanceRecord* conn, int layer_id);

// Cache lookups of the layer lookups (layer_record.h). Each answers 1 with *out the slot (refreshed when
// stale), 0 when no slot matches, or a negative code when the refresh failed.
int db_layer_cache_find_by_id(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int layer_id,
                              _DB_LayerRecord** out);
// database and table must match; owner too when not empty, spatial column too when not null.
int db_layer_cache_find_by_names(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* database,
                                 const char16_t* owner, const char16_t* table, const char16_t* column,
                                 _DB_LayerRecord** out);
// The texts of the layer SELECTs: by id ("... WHERE ly.layer_id = ? AND ly.srid = sr.srid") and the FROM
// part every other one starts with (" FROM layers ly LEFT OUTER JOIN spatial_references sr2 ON ..., sr WHERE
// ly.srid = sr.srid").
const char16_t* db_layer_sql_by_id();
const char16_t* db_layer_sql_base();

// ---- Accessors of the connection and stream records ----

void db_layer_buffer_set_alloc_flag(_DB_InstanceRecord* conn, int flag);
int db_layer_buffer_is_allocated(_DB_InstanceRecord* conn);
void db_layer_coordref_set_alloc_flag(_DB_InstanceRecord* conn, int flag);
int db_layer_coordref_is_allocated(_DB_InstanceRecord* conn);
void db_layer_sec_coordref_set_alloc_flag(_DB_InstanceRecord* conn, int flag);
int db_layer_sec_coordref_is_allocated(_DB_InstanceRecord* conn);
void db_access_query_set_init_flag(_DB_InstanceRecord* conn, int flag);
int db_access_query_is_initialized(_DB_InstanceRecord* conn);
const char16_t* db_stream_get_username(_DB_StreamRecord* stream);
void db_stream_set_layer(_DB_StreamRecord* stream, _DB_LayerRecord* layer);
_DB_LayerRecord* db_stream_get_layer(_DB_StreamRecord* stream);
void db_get_layer_cache_handle(_DB_InstanceRecord* conn, _DB_LayerCache** out);
// Stores the index of the current layer's table among the query's tables in the stream.
void db_state_select_set_spatial_pos(_DB_StreamRecord* stream, int position);

// ---- Data-model counters ----

// Both reads run on their held slots of the connection's cursor cache (cursor_cache.h).
// Requires: db_cache_init on the connection (-65 without it).
// The counter of one table; the name is upper-cased in place first. 0; -37 when the table or its row is
// missing; -12; -51.
int DB_kdstable_get_timestamp(_DB_InstanceRecord* conn, char16_t* table_name, int* count);
// Every row, appended to *list (grown with realloc; the caller frees it); *count = the rows. 0 rows: count 0,
// list untouched. 0; -37 when the table is missing; -12; -51.
int DB_kdstable_get_timestamp_list(_DB_InstanceRecord* conn, _DB_TableStampEntry** list, int* count);
}
