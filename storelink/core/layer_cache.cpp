// layer_cache.cpp: the connection's layer cache: creation and growth by blocks of five records, the matching
// rules, insertion and in-place update of loaded records, refresh when the layers stamp moved, removal and
// release; the loader's accessors on the connection and stream records.
#include "core/layer_cache.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/db_stream.h"
#include "core/layer_coordref.h"
#include "core/layer_hooks.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

// Keeps loaded layer rows in numbered slots on the connection, with a stamp per slot that tells
// whether the row has changed since it was loaded. A new row goes through insert: look for a
// matching slot, find a free one, read the privileges, copy, stamp. Lookups by id or names compare
// the stamp first and reload a stale slot through the layer hook. Callers receive pointers to the
// slots themselves, so these last no longer than the cache. A slot with layer_id -1 is free.
extern "C" const char16_t DB_LAYER_SELECT_LIST[] =
    u"SELECT layer_id, ly.description, minx, miny, maxx, maxy, minz, minm, maxz, maxm, eflags, layer_mask, "
    u"database_name, table_name, owner, spatial_column, cdate, layer_config, optimal_array_size, stats_date, "
    u"minimum_id, base_layer_id, sr.falsex, sr.falsey, sr.xyunits, sr.falsez,sr.zunits, sr.falsem, sr.munits, "
    u"sr.srtext, ly.srid,sr.object_flags,sr.xycluster_tol, sr.zcluster_tol, sr.mcluster_tol,sr2.falsex, "
    u"sr2.falsey, sr2.xyunits, sr2.falsez,sr2.zunits, sr2.falsem, sr2.munits, ly.secondary_srid,"
    u"sr2.object_flags";

namespace {

// Slots below kBlock * blocks have both a record and a stamp. The pointer array may be longer
// (capacity), with null entries beyond, and used is one past the highest slot in use.
constexpr int kBlock = 5;

bool names_equal(_DB_InstanceRecord* conn, const char16_t* a, const char16_t* b) {
  return db_compare_names(conn, a, b) == 0;
}

// All four parts must match, so two spatial columns of one table are two layers.
bool same_names(_DB_InstanceRecord* conn, const _DB_LayerRecord& a, const _DB_LayerRecord& b) {
  return names_equal(conn, a.database_name, b.database_name) && names_equal(conn, a.owner, b.owner) &&
         names_equal(conn, a.table_name, b.table_name) && names_equal(conn, a.spatial_column, b.spatial_column);
}

// A zero-filled record with both coordinate references, or null (-12 / the create's code in *status).
_DB_LayerRecord* new_record(int* status) {
  auto* rec = static_cast<_DB_LayerRecord*>(std::calloc(1, sizeof(_DB_LayerRecord)));
  if (rec == nullptr) {
    *status = TZE_OUT_OF_SVMEM;
    return nullptr;
  }
  *status = db_coordref_create(&rec->coordref);
  if (*status == 0) *status = db_coordref_create(&rec->sec_coordref);
  // When the first create fails, the secondary reference is still null from the calloc; the
  // cleanup covers both cases.
  if (*status != 0) {
    db_layer_record_free_coordrefs(rec);
    std::free(rec);
    return nullptr;
  }
  return rec;
}

// Creates the records of slots first .. end - 1 that do not exist yet.
int make_records(_DB_LayerCache* cache, int first, int end) {
  for (int i = first; i < end; ++i) {
    // Records left by an earlier growth that failed halfway are reused here, not allocated over.
    if (cache->records[i] != nullptr) continue;
    int status = 0;
    cache->records[i] = new_record(&status);
    if (cache->records[i] == nullptr) return status;
  }
  return 0;
}

// Adds one block of five records (S_increase_layers_cache).
int grow(_DB_LayerCache* cache) {
  // Example: a cache created for 12 has capacity 12 and one block. The second block (5 to 9) needs
  // no larger array; the third (10 to 14) does, and entries 12 to 14 start as null.
  int first = kBlock * cache->blocks, end = first + kBlock;
  if (cache->capacity < end) {
    auto* records = static_cast<_DB_LayerRecord**>(std::realloc(cache->records, sizeof(void*) * size_t(end)));
    if (records == nullptr) return TZE_OUT_OF_SVMEM;
    // Stored at once, because realloc has already released the old array and a later failure must
    // not leave the cache pointing to it.
    cache->records = records;
    for (int i = cache->capacity; i < end; ++i) records[i] = nullptr;
    cache->capacity = end;
  }
  int status = make_records(cache, first, end);
  if (status != 0) return status;
  auto* stamps = static_cast<time_t*>(std::realloc(cache->stamps, sizeof(time_t) * size_t(end)));
  if (stamps == nullptr) return TZE_OUT_OF_SVMEM;
  for (int i = first; i < end; ++i) stamps[i] = 0;
  cache->stamps = stamps;
  // Counted last, when records and stamps both exist, so a failure above leaves the new slots out
  // of use.
  ++cache->blocks;
  return 0;
}

// The slot for a new record (S_get_cache_position): a free slot below the used count, the used count, or
// the first slot of a new block. -1 without records; -12.
int position_for_new(_DB_LayerCache* cache, int* pos) {
  if (cache->records == nullptr || cache->blocks == 0) return -1;
  // Gaps left by db_remove_cached_layer are filled first, which keeps the cache from growing while
  // it has room.
  for (int i = 0; i < cache->used; ++i) {
    if (cache->records[i]->layer_id == -1) {
      *pos = i;
      return 0;
    }
  }
  if (cache->used < kBlock * cache->blocks) {
    *pos = cache->used;
    return 0;
  }
  // Reached when the blocks are full: with one block and used 5, growth makes slots 5 to 9 and the
  // new record takes slot 5.
  int status = grow(cache);
  if (status != 0) return status;
  *pos = cache->used;
  return 0;
}

bool fresh(_DB_InstanceRecord* conn, _DB_LayerCache* cache, int pos) {
  // Equality is tested, not age, so a stamp that moved in either direction makes the slot stale.
  // Without a stamp callback the current time is compared, and a slot then stays fresh just within
  // the second of its load.
  return cache->stamps[pos] == db_layer_get_TLM(conn, cache->records[pos]->layer_id);
}

// S_refresh_layer_in_cache: a stale slot found by id is reloaded by id.
int refresh_by_id(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerCache* cache, int pos) {
  if (fresh(conn, cache, pos)) return 0;
  // The last argument is insert_flag; 0 asks for the existing slot to be updated, not for a new
  // one.
  return db_layer_cache_refresh(conn, stream, cache->records[pos]->layer_id, 0);
}

// The kinds must be appended in the order of the question marks in the SQL, as they are what ties
// a value to its position.
void append_bind(_DB_LayerQueryBinds* binds, int kind) { binds->kinds[binds->count++] = kind; }

// S_refresh_layer_in_cache_by_name: a stale slot found by names is reloaded by its own names.
int refresh_by_names(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerCache* cache, int pos) {
  if (fresh(conn, cache, pos)) return 0;
  const _DB_LayerRecord& slot = *cache->records[pos];
  _DB_LayerQueryBinds binds{};
  std::u16string sql = std::u16string(DB_LAYER_SELECT_LIST) + db_layer_sql_base();
  // An empty database or owner is left out of the condition and of the binds together. With no
  // database and owner "bob" the text asks for table, column and owner, and the kinds are appended
  // in that order.
  if (slot.database_name[0] != 0) {
    sql += u" AND ly.database_name = ?";
    TZS_wstrlcpy(binds.database_name, slot.database_name);
    append_bind(&binds, DB_LAYER_BIND_DATABASE);
  }
  sql += u" AND ly.table_name = ? AND spatial_column = ?";
  TZS_wstrlcpy(binds.table_name, slot.table_name);
  append_bind(&binds, DB_LAYER_BIND_TABLE);
  TZS_wstrlcpy(binds.spatial_column, slot.spatial_column);
  append_bind(&binds, DB_LAYER_BIND_COLUMN);
  if (slot.owner[0] != 0) {
    sql += u" AND ly.owner = ?";
    TZS_wstrlcpy(binds.owner, slot.owner);
    append_bind(&binds, DB_LAYER_BIND_OWNER);
  }
  _DB_LayerRecord* rec = nullptr;
  int status = db_hook_layer_get_info(conn, stream, sql.c_str(), &rec, &binds, 0, 1);
  // Success without a record also ends here, before the privileges are read.
  if (status != 0 || rec == nullptr) return status;
  status = db_access_info_get(conn, stream, &rec);
  db_hook_get_access_info_clear(conn);
  return status;
}

// S_is_layer_cached: 1 with *pos for a slot holding the loaded layer (refreshed when stale), 0 for none.
int find_loaded(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerCache* cache,
                const _DB_LayerRecord& loaded, int* pos) {
  for (int i = 0; i < cache->used; ++i) {
    const _DB_LayerRecord& slot = *cache->records[i];
    // A free slot has blank names and must not be matched by them.
    if (slot.layer_id == -1) continue;
    // Either match is enough: the names catch a layer that came back under a new id, the id
    // catches one whose names changed.
    if (same_names(conn, slot, loaded) || slot.layer_id == loaded.layer_id) {
      int status = refresh_by_id(conn, stream, cache, i);
      if (status != 0) return status;
      *pos = i;
      return 1;
    }
  }
  return 0;
}

// S_cache_layer_insert.
int insert(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerCache* cache, _DB_LayerRecord* loaded,
           int* pos, bool* filled) {
  *filled = false;
  int found = find_loaded(conn, stream, cache, *loaded, pos);
  // A layer already cached keeps its slot, refreshed if stale; the loaded record is not copied and
  // *filled stays false.
  if (found != 0) return found < 0 ? found : 0;
  int status = position_for_new(cache, pos);
  if (status != 0) return status;
  _DB_LayerRecord* self = loaded;
  // Privileges are read into the loaded record before the copy. If they are refused, no slot has
  // been filled and used is unchanged.
  status = db_access_info_get(conn, stream, &self);
  if (status != 0) return status;
  db_layer_record_copy(cache->records[*pos], loaded);
  // Raised when the slot lies at the end; a reused gap leaves it as it is.
  if (*pos >= cache->used) cache->used = *pos + 1;
  cache->stamps[*pos] = db_layer_get_TLM(conn, loaded->layer_id);
  *filled = true;
  return 0;
}

// S_LayerCache_reset.
void reset_record(_DB_LayerRecord* rec) {
  // The two references are carried over the memset, since the slot keeps its allocations for the
  // next layer.
  void* primary = rec->coordref;
  void* secondary = rec->sec_coordref;
  std::memset(rec, 0, sizeof *rec);
  rec->coordref = primary;
  rec->sec_coordref = secondary;
  rec->layer_id = -1;
  rec->minimum_id = 1;
}

}  // namespace

extern "C" {

// ---- SQL texts ----

const char16_t* db_layer_sql_base() {
  // Built on the first call and kept, so the returned pointer stays valid. The text ends inside
  // its WHERE clause, which lets callers append " AND ...". The outer join keeps layers that have
  // no secondary reference.
  static const std::u16string text = [] {
    char16_t layers[DB_SQL_NAME_LEN], srefs[DB_SQL_NAME_LEN];
    db_make_layer_table_name(nullptr, layers);
    db_make_srid_table_name(nullptr, srefs);
    return u" FROM " + std::u16string(layers) + u" ly LEFT OUTER JOIN " + srefs +
           u" sr2 ON ly.secondary_srid = sr2.srid, " + srefs + u" sr WHERE ly.srid = sr.srid";
  }();
  return text.c_str();
}

const char16_t* db_layer_sql_by_id() {
  // The layer id is the single parameter.
  static const std::u16string text = [] {
    char16_t layers[DB_SQL_NAME_LEN], srefs[DB_SQL_NAME_LEN];
    db_make_layer_table_name(nullptr, layers);
    db_make_srid_table_name(nullptr, srefs);
    return std::u16string(DB_LAYER_SELECT_LIST) + u" FROM " + layers + u" ly LEFT OUTER JOIN " + srefs +
           u" sr2 ON ly.secondary_srid = sr2.srid, " + srefs + u" sr WHERE ly.layer_id = ? AND ly.srid = sr.srid";
  }();
  return text.c_str();
}

// ---- Privileges (read again at each load of a record) ----

int db_access_info_get(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerRecord** recp) {
  if (conn == nullptr || recp == nullptr || *recp == nullptr) return TZE_INVALID_POINTER;
  _DB_LayerRecord* rec = *recp;
  char16_t business[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(rec->database_name, rec->owner, rec->table_name, business);
  int mask = 0;
  int status = db_hook_get_access_info_table(conn, stream, business, &mask);
  // Bit 0x2 is required: without it the layer is refused, whatever other bits are set.
  if (status == 0 && !(mask & 0x2)) status = TZE_NO_PERMISSIONS;
  // Shapes live in the business table's geometry column: there is no feature table whose rights could
  // narrow the mask.
  if (status == 0) {
    // A view keeps at most bit 0x2, so a mask of 0x6 becomes 0x2. The record's privileges are
    // written on success alone.
    if (rec->eflags & DB_LAYER_IS_VIEW) mask &= 0x2;
    rec->privileges = mask;
  }
  db_hook_get_access_info_clear(conn);
  return status;
}

// ---- Creation and release ----

int db_layers_cache_create(_DB_InstanceRecord* conn, int n) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // An existing cache is released first, so record pointers taken from it are no longer valid
  // after this call.
  db_free_layers_cache(conn);
  auto* cache = static_cast<_DB_LayerCache*>(std::calloc(1, sizeof(_DB_LayerCache)));
  if (cache == nullptr) return TZE_OUT_OF_SVMEM;
  // Attached before it is filled, so that after a failure below db_free_layers_cache can still
  // release the parts. Such a cache may have no records, which the insert paths report as -1.
  conn->layer_cache = cache;
  cache->capacity = n > kBlock ? n : kBlock;
  cache->records = static_cast<_DB_LayerRecord**>(std::calloc(size_t(cache->capacity), sizeof(void*)));
  if (cache->records == nullptr) return TZE_OUT_OF_SVMEM;
  // Records are made for the first block alone, even when n asks for a longer pointer array.
  int status = make_records(cache, 0, kBlock);
  if (status != 0) return status;
  cache->stamps = static_cast<time_t*>(std::calloc(kBlock, sizeof(time_t)));
  if (cache->stamps == nullptr) return TZE_OUT_OF_SVMEM;
  cache->blocks = 1;
  cache->used = 0;
  conn->layer_buffer_allocated = 0;
  conn->layer_coordref_allocated = 0;
  conn->layer_sec_coordref_allocated = 0;
  return 0;
}

void db_free_layers_cache(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->layer_cache == nullptr) return;
  _DB_LayerCache* cache = conn->layer_cache;
  if (cache->records != nullptr) {
    // Runs to capacity and not to used, because records also exist in slots not yet used.
    for (int i = 0; i < cache->capacity; ++i) {
      if (cache->records[i] == nullptr) continue;
      db_layer_record_free_coordrefs(cache->records[i]);
      std::free(cache->records[i]);
    }
  }
  std::free(cache->records);
  std::free(cache->stamps);
  std::free(cache);
  conn->layer_cache = nullptr;
}

// ---- Insertion, update, refresh ----

void db_layer_record_copy(_DB_LayerRecord* dst, const _DB_LayerRecord* src) {
  if (dst == nullptr || src == nullptr || dst == src) return;
  // The destination keeps its own reference objects. Taking over the source's pointers would lose
  // these and leave two records owning the same ones, so the contents are copied instead.
  void* primary = dst->coordref;
  void* secondary = dst->sec_coordref;
  std::memcpy(dst, src, sizeof *dst);
  dst->coordref = primary;
  dst->sec_coordref = secondary;
  db_coordref_copy(primary, src->coordref, 1);
  // A source without a secondary reference, or one flagged as having none, takes the other branch.
  if (src->sec_coordref != nullptr && !(db_coordref_flags(src->sec_coordref) & DB_COORDREF_NO_SECONDARY)) {
    db_coordref_copy(secondary, src->sec_coordref, 1);
  } else {
    // No secondary reference: the slot's must not keep another layer's.
    db_coordref_reset(secondary);
    db_coordref_set_flags(secondary, DB_COORDREF_NO_SECONDARY);
  }
}

int db_layer_cache_add(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerRecord* loaded,
                       int16_t* counter) {
  if (conn == nullptr || loaded == nullptr) return TZE_INVALID_POINTER;
  // The cache is created on first use.
  if (conn->layer_cache == nullptr) {
    int status = db_layers_cache_create(conn, 0);
    if (status != 0) return status;
  }
  int pos = 0;
  bool filled = false;
  int status = insert(conn, stream, conn->layer_cache, loaded, &pos, &filled);
  if (status != 0) return status;
  // The counter moves when a new slot was filled, not when the layer was already cached.
  if (filled && counter != nullptr) ++*counter;
  // The stream is given the cached record, not the loaded one, so the caller may reuse or free its
  // own.
  db_stream_set_layer(stream, conn->layer_cache->records[pos]);
  return 0;
}

int db_layer_cache_copy(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerRecord* loaded,
                        _DB_LayerRecord** out, int insert_flag) {
  if (out != nullptr) *out = nullptr;
  if (conn == nullptr || loaded == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  if (conn->layer_cache == nullptr) {
    int status = db_layers_cache_create(conn, 0);
    if (status != 0) return status;
  }
  _DB_LayerCache* cache = conn->layer_cache;
  if (cache->records == nullptr) return -1;
  // Insert mode adds the layer or returns its existing slot; the other mode below overwrites a
  // matching slot and adds nothing.
  if (insert_flag) {
    int pos = 0;
    bool filled = false;
    int status = insert(conn, stream, cache, loaded, &pos, &filled);
    if (status != 0) return status;
    *out = cache->records[pos];
    return 0;
  }
  for (int i = 0; i < cache->used; ++i) {
    _DB_LayerRecord& slot = *cache->records[i];
    if (slot.layer_id == -1) continue;
    // An id match counts here if the creation date agrees too, so an id given to a different layer
    // does not overwrite the old one. With no match the result is 0 and *out stays null.
    if (same_names(conn, slot, *loaded) || (slot.layer_id == loaded->layer_id && slot.cdate == loaded->cdate)) {
      // S_cache_layer_update: the slot takes every value of the loaded row.
      db_layer_record_copy(&slot, loaded);
      // The new stamp makes the slot fresh again; without it the next lookup would reload the row.
      cache->stamps[i] = db_layer_get_TLM(conn, loaded->layer_id);
      *out = &slot;
      return 0;
    }
  }
  return 0;
}

int db_layer_cache_refresh(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int layer_id, int insert_flag) {
  _DB_LayerQueryBinds binds{};
  // The one bind matches the single question mark of db_layer_sql_by_id.
  binds.layer_id = layer_id;
  append_bind(&binds, DB_LAYER_BIND_LAYER_ID);
  _DB_LayerRecord* rec = nullptr;
  int status = db_hook_layer_get_info(conn, stream, db_layer_sql_by_id(), &rec, &binds, insert_flag, 1);
  if (status != 0 || rec == nullptr) return status;
  status = db_access_info_get(conn, stream, &rec);
  db_hook_get_access_info_clear(conn);
  return status;
}

int db_remove_cached_layer(_DB_InstanceRecord* conn, int layer_id) {
  if (conn == nullptr || conn->layer_cache == nullptr) return 0;
  _DB_LayerCache* cache = conn->layer_cache;
  for (int i = 0; i < cache->used; ++i) {
    _DB_LayerRecord* rec = cache->records[i];
    if (rec->layer_id != layer_id) continue;
    // The contents of the references are cleared here because reset_record preserves the objects
    // as they are.
    db_coordref_reset(rec->coordref);
    db_coordref_reset(rec->sec_coordref);
    reset_record(rec);
    cache->stamps[i] = 0;
    // Removing slot 3 of 4 lowers used to 3; removing slot 1 leaves used at 4 and a gap for
    // position_for_new. Other records do not move, so pointers to them stay valid.
    if (i == cache->used - 1) --cache->used;
    break;
  }
  return 0;
}

// ---- Matching ----

int db_is_table_cached(_DB_InstanceRecord* conn, const char16_t* database, const char16_t* owner,
                       const char16_t* table, const char16_t* column) {
  // A missing argument is answered as not cached.
  if (conn == nullptr || conn->layer_cache == nullptr || owner == nullptr || table == nullptr || column == nullptr)
    return 0;
  _DB_LayerCache* cache = conn->layer_cache;
  for (int i = 0; i < cache->used; ++i) {
    const _DB_LayerRecord& slot = *cache->records[i];
    if (slot.layer_id == -1) continue;
    if (!names_equal(conn, slot.owner, owner) || !names_equal(conn, slot.table_name, table) ||
        !names_equal(conn, slot.spatial_column, column))
      continue;
    // A null or empty database matches a slot of whatever database. The stamp is not checked, so a
    // stale slot also counts as cached.
    if (database != nullptr && database[0] != 0 && !names_equal(conn, slot.database_name, database)) continue;
    return 1;
  }
  return 0;
}

int db_are_tables_equal(const char16_t* owner1, const char16_t* table1, const char16_t* database1,
                        const char16_t* owner2, const char16_t* table2, const char16_t* database2) {
  auto equal = [](const char16_t* a, const char16_t* b) {
    // Null equals null and nothing else.
    if (a == nullptr || b == nullptr) return a == b;
    return db_name_equal(nullptr, a, b);
  };
  auto absent = [](const char16_t* d) { return d == nullptr || d[0] == 0; };
  if (!equal(owner1, owner2) || !equal(table1, table2)) return 0;
  // Two missing databases are equal, but one missing and one given are not; this is stricter than
  // db_is_table_cached.
  if (absent(database1) || absent(database2)) return absent(database1) == absent(database2) ? 1 : 0;
  return TZS_wstrcmp(database1, database2) == 0 ? 1 : 0;
}

int db_layer_cache_find_by_id(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int layer_id,
                              _DB_LayerRecord** out) {
  if (conn->layer_cache == nullptr) return 0;
  _DB_LayerCache* cache = conn->layer_cache;
  for (int i = 0; i < cache->used; ++i) {
    if (cache->records[i]->layer_id != layer_id) continue;
    // The stamp is checked before the record is handed out. The caller sees 1 for found, 0 for not
    // cached, or the reload's error code.
    int status = refresh_by_id(conn, stream, cache, i);
    if (status != 0) return status;
    // A refresh may have found the layer's row changed into another layer's names: still the same slot.
    if (cache->records[i]->layer_id != layer_id) return 0;
    *out = cache->records[i];
    return 1;
  }
  return 0;
}

int db_layer_cache_find_by_names(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* database,
                                 const char16_t* owner, const char16_t* table, const char16_t* column,
                                 _DB_LayerRecord** out) {
  if (conn->layer_cache == nullptr) return 0;
  _DB_LayerCache* cache = conn->layer_cache;
  for (int i = 0; i < cache->used; ++i) {
    const _DB_LayerRecord& slot = *cache->records[i];
    if (slot.layer_id == -1) continue;
    // The database must match even when empty, unlike in db_is_table_cached.
    if (!names_equal(conn, slot.database_name, database) || !names_equal(conn, slot.table_name, table)) continue;
    // A null or empty owner matches every owner, so the first fitting slot wins.
    if (owner != nullptr && owner[0] != 0 && !names_equal(conn, slot.owner, owner)) continue;
    // A null column is ignored, but an empty one is compared like a name.
    if (column != nullptr && !names_equal(conn, slot.spatial_column, column)) continue;
    int status = refresh_by_names(conn, stream, cache, i);
    if (status != 0) return status;
    *out = cache->records[i];
    return 1;
  }
  return 0;
}

void db_free_layer_coordref(_DB_InstanceRecord* conn, _DB_LayerRecord* rec) {
  // The field's address is passed, so the reference is released through the record; the
  // connection's flag is lowered even when rec is null.
  if (rec != nullptr) db_coordref_free(&rec->coordref);
  if (conn != nullptr) conn->layer_coordref_allocated = 0;
}

void db_free_layer_sec_coordref(_DB_InstanceRecord* conn, _DB_LayerRecord* rec) {
  if (rec != nullptr) db_coordref_free(&rec->sec_coordref);
  if (conn != nullptr) conn->layer_sec_coordref_allocated = 0;
}

time_t db_layer_get_TLM(_DB_InstanceRecord* conn, int layer_id) {
  const SV_CallbackRecord& cb = conn->callbacks;
  // Without a callback the answer changes each second, so stamped slots soon count as stale and
  // are read again.
  if (cb.layer_get_time_of_last_DDL == nullptr) return time(nullptr);
  return cb.layer_get_time_of_last_DDL(cb.server, layer_id, conn);
}

// ---- Accessors ----

void db_layer_buffer_set_alloc_flag(_DB_InstanceRecord* conn, int flag) { conn->layer_buffer_allocated = flag; }
int db_layer_buffer_is_allocated(_DB_InstanceRecord* conn) { return conn->layer_buffer_allocated; }
void db_layer_coordref_set_alloc_flag(_DB_InstanceRecord* conn, int flag) { conn->layer_coordref_allocated = flag; }
int db_layer_coordref_is_allocated(_DB_InstanceRecord* conn) { return conn->layer_coordref_allocated; }
void db_layer_sec_coordref_set_alloc_flag(_DB_InstanceRecord* conn, int flag) {
  conn->layer_sec_coordref_allocated = flag;
}
int db_layer_sec_coordref_is_allocated(_DB_InstanceRecord* conn) { return conn->layer_sec_coordref_allocated; }
void db_access_query_set_init_flag(_DB_InstanceRecord* conn, int flag) { conn->access_query_initialized = flag; }
int db_access_query_is_initialized(_DB_InstanceRecord* conn) { return conn->access_query_initialized; }
const char16_t* db_stream_get_username(_DB_StreamRecord* stream) { return stream->user; }
// A null stream is ignored, which lets db_layer_cache_add run without one.
void db_stream_set_layer(_DB_StreamRecord* stream, _DB_LayerRecord* layer) {
  if (stream != nullptr) stream->current_layer = layer;
}
_DB_LayerRecord* db_stream_get_layer(_DB_StreamRecord* stream) {
  return stream != nullptr ? stream->current_layer : nullptr;
}
void db_get_layer_cache_handle(_DB_InstanceRecord* conn, _DB_LayerCache** out) {
  // Hands out the connection's own cache, which may be null before the first load; the connection
  // still owns it.
  if (out != nullptr) *out = conn->layer_cache;
}
void db_state_select_set_spatial_pos(_DB_StreamRecord* stream, int position) {
  if (stream != nullptr) stream->spatial_table_position = position;
}

}  // extern "C"
