// describe_properties.cpp: what the describe cache and the stream describe share: the marking of the registered
// row-id column in a server-described select, the TZ_ROW_ID item written for the server, the where-clause test
// of a cached entry; and the entry points through which a stream asks the cache.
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

int table_count(const _TZ_QueryInfo* q) { return q->construct != nullptr ? q->construct->table_count : 0; }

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
    for (int t = 0; t < table_count(select); ++t) {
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
  for (int t = 0; t < table_count(select); ++t) {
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
  *count = table_count(select);
  return 0;
}

int db_check_desc_properties(_DB_DescribeCache* cache, const _TZ_QueryInfo* select, const _DB_DescribeEntry* entry) {
  if (cache == nullptr || cache->conn == nullptr || select == nullptr || entry == nullptr || table_count(select) < 1)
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

int db_describe_cache_get_select_info(_DB_StreamRecord* stream, const _TZ_QueryInfo* select) {
  if (stream == nullptr || stream->conn == nullptr || select == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = stream->conn;
  stream->describe_entry = nullptr;
  const int n = table_count(select);
  if (n < 1) {
    stream->describe_mode = 0;
    return TZE_FAILURE;
  }
  int* ids = static_cast<int*>(std::calloc(size_t(n), sizeof(int)));
  if (ids == nullptr) return TZE_OUT_OF_SVMEM;
  int status = 0;
  for (int i = 0; i < n && status == 0; ++i) {
    _TZ_Registration reg{};
    int found = db_registration_get_by_name(conn, select->construct->tables[i], &reg);
    if (found == 0)
      ids[i] = reg.registration_id;
    else if (found != TZE_TABLE_NOREGISTERED || n < 2 ||
             db_desc_cache_verify_tables(&conn->describe_cache, select->construct->tables[i], &ids[i]) != 0)
      status = TZE_FAILURE;
  }
  _DB_DescribeEntry* entry = nullptr;
  if (status == 0) status = db_describe_cache_scan(&conn->describe_cache, ids, select, stream->describe_mode, &entry);
  stream->describe_mode = 0;
  if (status == 0) stream->describe_entry = entry;
  std::free(ids);
  if ((status == 0 || status == TZE_FAILURE) && conn->trace != nullptr) {
    conn->trace->describes++;
    if (stream->describe_entry != nullptr) conn->trace->desc_hits++;
  }
  return status;
}

int db_describe_cache_copy_entry(_DB_StreamRecord* stream, const _DB_DescribeEntry* entry, int16_t* count,
                                 _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers) {
  if (stream == nullptr || entry == nullptr || count == nullptr || defs == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *defs = nullptr;
  if (layers != nullptr) *layers = nullptr;
  const size_t n = size_t(entry->described_count > 0 ? entry->described_count : 0);
  auto* d = static_cast<_DB_ColumnDefinition*>(std::malloc(sizeof(_DB_ColumnDefinition) * (n + 1)));
  auto* lengths = static_cast<int*>(std::malloc(sizeof(int) * (n + 1)));
  auto* c_types = static_cast<SQLSMALLINT*>(std::malloc(sizeof(SQLSMALLINT) * (n + 1)));
  auto* lay = layers != nullptr ? static_cast<_DB_LayerRecord**>(std::calloc(n + 1, sizeof(void*))) : nullptr;
  if (d == nullptr || lengths == nullptr || c_types == nullptr || (layers != nullptr && lay == nullptr)) {
    std::free(d);
    std::free(lengths);
    std::free(c_types);
    std::free(lay);
    return TZE_OUT_OF_SVMEM;
  }
  if (n > 0) {
    std::memcpy(d, entry->columns, sizeof(_DB_ColumnDefinition) * n);
    std::memcpy(lengths, entry->buffer_lengths, sizeof(int) * n);
  }
  for (size_t i = 0; i < n; ++i) c_types[i] = SQLSMALLINT(entry->c_types[i]);
  db_free_attr_handle_buffers(&stream->attr);
  stream->attr.buffer_lengths = lengths;
  stream->attr.c_types = c_types;
  if (entry->table_count == 1) {
    stream->feat.shape_column = short(entry->shape_index);
    stream->raster_position = entry->raster_index;
    if (lay != nullptr && entry->shape_index >= 0) lay[entry->shape_index] = stream->current_layer;
  }
  *count = int16_t(n);
  *defs = d;
  if (layers != nullptr) *layers = lay;
  return 0;
}

int db_desc_cache_add_select(_DB_StreamRecord* stream, const char16_t* table, int count,
                             const char16_t* const* names, _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers) {
  if (stream == nullptr || stream->conn == nullptr || table == nullptr || (count > 0 && names == nullptr))
    return TZE_INVALID_POINTER;
  if (defs != nullptr) *defs = nullptr;
  if (layers != nullptr) *layers = nullptr;
  // The select "names FROM table" borrows the caller's texts for the lookup.
  char16_t* tables[1] = {const_cast<char16_t*>(table)};
  _TZ_Construct construct{1, tables, nullptr};
  _TZ_QueryInfo select{};
  select.column_count = count;
  select.columns = const_cast<char16_t**>(names);
  select.construct = &construct;
  int status = db_describe_cache_get_select_info(stream, &select);
  if (status != 0) return status;
  _TZ_Registration reg{};
  status = db_registration_get_by_name(stream->conn, table, &reg);
  if (status != 0) return status;
  int16_t n = 0;
  _DB_ColumnDefinition* d = nullptr;
  _DB_LayerRecord** lay = nullptr;
  status = db_describe_cache_copy_entry(stream, static_cast<const _DB_DescribeEntry*>(stream->describe_entry), &n,
                                        &d, layers != nullptr ? &lay : nullptr);
  if (status != 0) return status;
  // What the stream keeps of the select afterwards: no tables and no names (the caller's texts stay the
  // caller's); its previous description is released.
  _TZ_Construct none{0, nullptr, nullptr};
  _TZ_QueryInfo empty{};
  empty.construct = &none;
  status = db_set_queryinfo(stream, &empty);
  if (status != 0) {
    std::free(d);
    std::free(lay);
    return status;
  }
  if (defs != nullptr)
    *defs = d;
  else
    std::free(d);
  if (layers != nullptr) *layers = lay;
  return 0;
}

}  // extern "C"
