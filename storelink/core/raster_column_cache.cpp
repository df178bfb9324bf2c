// raster_column_cache.cpp: the connection's raster-column cache (raster_column_cache.h): two singly linked lists
// off the connection, one stamp for all raster columns, copies in and out with the spatial reference's values.
#include "core/raster_column_cache.h"

#include <cstdlib>
#include <cstring>

#include "core/layer_cache.h"
#include "core/object_naming.h"
#include "tze/tze_errors.h"

namespace {

// Copies the entry's record into rec: rec keeps its own spatial reference object (which receives the entry's
// values and keeps its private part), or ends without one.
void copy_out(const _DB_RasterColumnCacheEntry* e, _TZ_RasterColumnRecord* rec) {
  // Saved first, because the struct assignment overwrites it with the entry's pointer.
  HxCoordRef* own = rec->coordref;
  *rec = e->record;
  if (own != nullptr && e->record.coordref != nullptr) {
    HxCoordRefDuplicate(&e->coordref, own);
    rec->coordref = own;
  } else {
    // The entry's own pointer must not reach the caller, since the entry can be cleared or freed
    // later. The caller's object is not freed here, so the caller needs another pointer to it.
    rec->coordref = nullptr;
  }
}

bool names_match(_DB_InstanceRecord* conn, const _DB_RasterColumnCacheEntry* e, const char16_t* database,
                 const char16_t* owner, const char16_t* table, const char16_t* column, const char16_t* user) {
  const _TZ_RasterColumnRecord& r = e->record;
  // A null and an empty database name are treated alike on both sides: as no database given.
  const char16_t* db1 = database != nullptr && database[0] != 0 ? database : nullptr;
  const char16_t* db2 = r.database_name[0] != 0 ? r.database_name : nullptr;
  if (!db_are_tables_equal(owner, table, db1, r.owner, r.table_name, db2)) return false;
  // A null column accepts whichever column of the table comes first in the list.
  return column == nullptr ||
         db_equal_column_names(conn, column, user, r.database_name, r.owner, r.table_name, r.raster_column) == 1;
}

}  // namespace

extern "C" {

time_t db_rastercolumn_get_TLM(_DB_InstanceRecord* conn) {
  if (conn->callbacks.rastercolumn_get_time_of_last_DDL != nullptr)
    return conn->callbacks.rastercolumn_get_time_of_last_DDL(conn->callbacks.server);
  // Without a callback an entry is good only within the second it was stamped: one stamped 1000 is
  // a hit at 1000 and stale at 1001.
  return time(nullptr);
}

void db_get_rastercolumn_cache_handle(_DB_InstanceRecord* conn, _DB_RasterColumnCacheEntry*** handle) {
  *handle = &conn->rastercolumn_cache;
}

void db_get_rastercolumn_free_handle(_DB_InstanceRecord* conn, _DB_RasterColumnCacheEntry*** handle) {
  *handle = &conn->rastercolumn_free;
}

// Returns 0 with rec filled, or -1 with rec untouched. The stamp is set in both cases, so a caller
// can load the record after a miss and pass that same stamp to the add; a change during the load
// then makes the entry stale.
int db_rastercolumn_cache_check(_DB_InstanceRecord* conn, int id, const char16_t* database, const char16_t* owner,
                                const char16_t* table, const char16_t* column, _TZ_RasterColumnRecord* rec,
                                time_t* stamp) {
  const char16_t* user = conn->current_user;
  *stamp = db_rastercolumn_get_TLM(conn);
  // link is the address of the pointer that leads to e, so unlinking the head needs no special
  // case.
  _DB_RasterColumnCacheEntry** link = &conn->rastercolumn_cache;
  for (_DB_RasterColumnCacheEntry* e = *link; e != nullptr; link = &e->next, e = e->next) {
    bool match = id >= 1 ? e->record.rastercolumn_id == id
                         : names_match(conn, e, database, owner, table, column, user);
    if (!match) continue;
    // Any difference makes the entry stale, even a stamp that went backwards.
    if (e->stamp == *stamp) {
      copy_out(e, rec);
      return 0;
    }
    *link = e->next;
    // Clearing wipes next as well, so the node has to be out of the list by now.
    std::memset(e, 0, sizeof *e);
    e->next = conn->rastercolumn_free;
    conn->rastercolumn_free = e;
    // The search ends at the first match, even a stale one; an older duplicate further down is not
    // tried.
    return -1;
  }
  return -1;
}

// Does not look for an existing entry: a second add of the same column goes to the front and hides
// the older one.
int db_rastercolumn_cache_add(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* rec, time_t stamp) {
  _DB_RasterColumnCacheEntry* e = conn->rastercolumn_free;
  if (e != nullptr) {
    conn->rastercolumn_free = e->next;
  } else {
    e = static_cast<_DB_RasterColumnCacheEntry*>(std::calloc(1, sizeof *e));
    if (e == nullptr) return TZE_OUT_OF_SVMEM;
  }
  e->record = *rec;
  if (rec->coordref != nullptr) {
    e->coordref = *rec->coordref;
    e->coordref.priv = nullptr;  // the source's cached coordinate system is never shared
    // The struct copy left the caller's pointer here; the record must refer to the entry's own
    // copy, as the caller may free its object.
    e->record.coordref = &e->coordref;
  }
  e->stamp = stamp;
  e->next = conn->rastercolumn_cache;
  conn->rastercolumn_cache = e;
  return 0;
}

// A record takes precedence over the id. Its table name may be qualified, as in pelmar.maps, and
// is split into its parts; a name that cannot be parsed deletes nothing. At most one entry goes.
void db_rastercolumn_cache_delete(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* rec, int id) {
  char16_t database[DB_NAME_DATABASE_LEN] = {};
  char16_t owner[DB_NAME_OWNER_LEN] = {};
  char16_t table[DB_NAME_TABLE_LEN] = {};
  if (rec != nullptr &&
      db_parse_table_name(conn, rec->table_name, conn->current_user, database, owner, table) != 0)
    return;
  _DB_RasterColumnCacheEntry** link = &conn->rastercolumn_cache;
  for (_DB_RasterColumnCacheEntry* e = *link; e != nullptr; link = &e->next, e = e->next) {
    bool match = rec != nullptr
                     ? names_match(conn, e, database, owner, table, rec->raster_column, conn->current_user)
                     : e->record.rastercolumn_id == id;
    if (!match) continue;
    *link = e->next;
    std::free(e);
    // Has to leave at once: the loop's step would read next from the freed node.
    return;
  }
}

// Leaves both heads null, so a second call finds nothing to free.
void db_rastercolumn_cache_free(_DB_InstanceRecord* conn) {
  for (_DB_RasterColumnCacheEntry** list : {&conn->rastercolumn_free, &conn->rastercolumn_cache}) {
    while (*list != nullptr) {
      _DB_RasterColumnCacheEntry* next = (*list)->next;
      std::free(*list);
      *list = next;
    }
  }
}
}
