// raster_column_cache.h: the connection's raster-column cache: the raster column records it has read, each with
// a copy of its spatial reference and the raster-column stamp it was added under, so that lookups by id or name
// run no SQL while no raster column definition has changed.
//
// Shared rules: an entry is good only while the current raster-column stamp (db_rastercolumn_get_TLM) equals
// its own; a stale entry found by a check moves to the released list and is reused by the next addition.
// Entries are owned by the cache; callers get copies. Requires: a connection used by one thread; no locks.
#pragma once

#include <ctime>

#include "core/db_records.h"
#include "hx/hx.h"
#include "tze/tze_raster_records.h"

// One cached raster column. The record's coordref points at the entry's own copy (whose private part is null),
// or is null when the record was added without a spatial reference.
struct _DB_RasterColumnCacheEntry {
  _TZ_RasterColumnRecord record;
  HxCoordRef coordref;
  time_t stamp;
  _DB_RasterColumnCacheEntry* next;
};

extern "C" {

// The raster-column stamp: the session's callback (with its server context), or the current time without one.
time_t db_rastercolumn_get_TLM(_DB_InstanceRecord* conn);
// The addresses of the two list roots the connection keeps: entries in use (newest first) and released ones.
void db_get_rastercolumn_cache_handle(_DB_InstanceRecord* conn, _DB_RasterColumnCacheEntry*** handle);
void db_get_rastercolumn_free_handle(_DB_InstanceRecord* conn, _DB_RasterColumnCacheEntry*** handle);

// Looks up a raster column by id (id >= 1) or, for id < 1, by database, owner and table (the current user the
// default owner) and, when column is not null, the raster column name. *stamp = the current stamp, always.
// 0 with *rec filled from a fresh entry (rec's own spatial reference, when it has one, receives the entry's
// values and keeps its private part; rec ends without one when the entry has none or rec brought none); -1 when
// there is none (no match, or a stale match, which has moved to the released list).
int db_rastercolumn_cache_check(_DB_InstanceRecord* conn, int id, const char16_t* database, const char16_t* owner,
                                const char16_t* table, const char16_t* column, _TZ_RasterColumnRecord* rec,
                                time_t* stamp);
// Adds a copy of the loaded record (and of its spatial reference, when it has one) at the head, stamped with
// `stamp`. 0 or -12.
int db_rastercolumn_cache_add(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* rec, time_t stamp);
// Frees the first entry whose table and column are those of rec (its table_name parsed with the current user as
// default owner), or, with a null rec, the entry of raster column id. Nothing when none matches.
void db_rastercolumn_cache_delete(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* rec, int id);
// Frees every entry of both lists; both end empty.
void db_rastercolumn_cache_free(_DB_InstanceRecord* conn);
}
