// describe_properties.cpp: what the describe cache and the stream describe share: the marking of the registered
// row-id column in a server-described select, the TZ_ROW_ID item written for the server, the where-clause test
// of a cached entry. The entry points through which a stream asks the cache are in describe_stream.cpp.
// Registered row ids are type 1 only when the system maintains them (registration flag 0x2), as everywhere
// else in the layer.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/column_describe.h"
#include "describe_internal.h"
#include "core/db_services.h"
#include "core/db_stream.h"
#include "core/describe_cache.h"
#include "core/layer_record.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;
using db::RegisteredColumns;

// Marks described column `index` when its item names the registered row-id column of select table `t`.
int mark_rowid(_DB_InstanceRecord* conn, const _TZ_QueryInfo* q, _DB_DescribeEntry* e, int index, int t,
               const char16_t* item_owner, const char16_t* item_table, const char16_t* column) {
  const char16_t* table = q->construct->tables[t];
  RegisteredColumns cols(conn);
  int status = cols.read(table);
  if (status != 0) return status;
  U16 owner, name;
  if (item_table[0] != 0) {
    name = item_table;
    owner = item_owner[0] != 0 ? U16(item_owner) : (cols.count() > 0 ? U16(cols[0].owner) : U16());
  } else {
    char16_t database[DB_NAME_DATABASE_LEN], own[DB_NAME_OWNER_LEN], tab[DB_NAME_TABLE_LEN];
    status = db_parse_table_name(conn, table, conn->current_user, database, own, tab);
    if (status != 0) return status;
    owner = own;
    name = tab;
  }
  _TZ_Registration reg{};
  status = db_registration_get_by_name(conn, table, &reg);
  if (status != 0) return status;
  for (int k = 0; k < cols.count(); ++k) {
    const _TZ_RegisteredColumn& rc = cols[k];
    if ((rc.object_flags & 0x1) == 0 || (reg.object_flags & TZ_REG_ROWID_COLUMN) == 0) continue;
    if (!db_name_equal(conn, rc.owner, owner) || !db_name_equal(conn, rc.table_name, name) ||
        !db_name_equal(conn, rc.column_name, column))
      continue;
    e->columns[index].rowid_type = (reg.object_flags & TZ_REG_ROWID_SYSTEM) != 0 ? 1 : 2;
    e->rowid_index = index;
  }
  return 0;
}

}  // namespace

extern "C" {

const char16_t* db_check_for_aliased_feature_columns(_DB_InstanceRecord*, const char16_t* shape_column,
                                                     const char16_t* where) {
  if (shape_column == nullptr || shape_column[0] == 0 || where == nullptr || where[0] == 0) return nullptr;
  const size_t n = TZS_wstrlen(shape_column);
  for (const char16_t* p = where; *p != 0; ++p)
    if (TZS_wstrncasecmp(p, shape_column, n) == 0 && p[n] == u'.') return p;
  return nullptr;
}

int db_set_described_column_properties(_DB_InstanceRecord* conn, const _TZ_QueryInfo* select,
                                       _DB_DescribeEntry* entry) {
  if (conn == nullptr || select == nullptr || entry == nullptr) return TZE_INVALID_POINTER;
  for (int i = 0; i < entry->described_count; ++i) {
    if (entry->c_types[i] != 4) continue;
    if (select->column_count != entry->described_count) return TZE_FAILURE;
    // An empty default owner tells "table.column" from "owner.table.column".
    char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN],
        column[DB_NAME_COLUMN_LEN];
    const char16_t* item = select->columns[i] != nullptr ? select->columns[i] : u"";
    if (db_parse_column_name(conn, item, u"", database, owner, table, column) != 0) continue;
    for (int t = 0; t < db::select_table_count(select); ++t) {
      if ((entry->flags & DB_DESC_KEYSET_JOIN) != 0 && t == entry->unregistered_index) continue;
      int status = mark_rowid(conn, select, entry, i, t, owner, table, column);
      if (status != 0) return status;
    }
  }
  return 0;
}

int db_check_desc_column_name(_DB_DescribeCache* cache, const _TZ_QueryInfo* select, const char16_t* item,
                              char16_t* out) {
  if (cache == nullptr || cache->conn == nullptr || select == nullptr || item == nullptr || out == nullptr)
    return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = cache->conn;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN],
      column[DB_NAME_COLUMN_LEN];
  if (db_parse_column_name(conn, item, cache->owner, database, owner, table, column) != 0) return 0;
  if (!db_name_equal(conn, column, u"tz_row_id")) return 0;
  for (int t = 0; t < db::select_table_count(select); ++t) {
    _DB_LayerRecord* layer = nullptr;
    int status = DB_layer_get_info_by_table_name(conn, nullptr, select->construct->tables[t], u"", cache->owner,
                                                 &layer);
    if (status == TZE_NO_LAYERS) continue;
    if (status != 0) return status;
    U16 qualified = db_name_client_qualified(db_name_exact(conn, layer->owner), db_name_exact(conn, layer->table_name));
    _TZ_Registration reg{};
    status = db_registration_get_by_name(conn, qualified.c_str(), &reg);
    if (status != 0) return status;
    if (reg.rowid_column[0] == 0) continue;
    char16_t name[DB_SQL_NAME_LEN], rowid[DB_SQL_NAME_LEN], alias[DB_SQL_NAME_LEN];
    status = db_sql_table_name(conn, nullptr, layer->owner, layer->table_name, name, DB_SQL_NAME_LEN);
    if (status == 0) status = db_sql_identifier(conn, reg.rowid_column, 1, rowid, DB_SQL_NAME_LEN);
    if (status == 0) status = db_sql_identifier(conn, column, 1, alias, DB_SQL_NAME_LEN);
    if (status != 0) return status;
    U16 text = U16(name) + u"." + rowid + u" " + alias + u" ";
    if (text.size() >= size_t(DB_DESCRIBE_ROWID_ITEM_LEN)) return TZE_BUFFER_TOO_SMALL;
    TZS_wstrcpy(out, text.c_str());
    return 0;
  }
  return TZE_INVALID_ROWID_COLUMN;
}

int db_desc_add_feature_table(_DB_DescribeCache*, const _TZ_QueryInfo* select, int* count) {
  if (select == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *count = db::select_table_count(select);
  return 0;
}

int db_check_desc_properties(_DB_DescribeCache* cache, const _TZ_QueryInfo* select, const _DB_DescribeEntry* entry) {
  if (cache == nullptr || cache->conn == nullptr || select == nullptr || entry == nullptr || db::select_table_count(select) < 1)
    return 0;
  // A first table without registered columns (the keyset table of a join) has no shape column; answering 0
  // for it would let no entry serve such a join, and each lookup would describe and add it again.
  RegisteredColumns cols(cache->conn);
  const char16_t* shape = cols.read(select->construct->tables[0]) == 0 ? cols.shape_column() : nullptr;
  const char16_t* where = select->construct->where;
  const bool s = shape != nullptr, w = where != nullptr && where[0] != 0;
  const bool f = (entry->flags & DB_DESC_SHAPE_ALIASED) != 0;
  const bool a = s && db_check_for_aliased_feature_columns(cache->conn, shape, where) != nullptr;
  return ((!s || !w || a == f) && (w || !f)) ? 1 : 0;
}

int db_describe_cache_free_properties(_DB_DescribeCache*, _DB_DescribeEntry*) { return 0; }

int db_set_dbms_column_properties(_DB_InstanceRecord*, const _TZ_QueryInfo*, _DB_DescribeEntry*) { return 0; }

}  // extern "C"
