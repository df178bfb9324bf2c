// describe_stream.cpp: the entry points through which a stream asks the describe cache: a select's entry found
// (or made) for the stream, an entry's columns and layers copied out, and the select "names FROM table" of the
// stream describe added to the cache.
#include "core/describe_stream.h"

#include <cstdlib>
#include <cstring>

#include "describe_internal.h"
#include "core/db_services.h"
#include "core/db_stream.h"
#include "core/describe_cache.h"
#include "core/layer_record.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

extern "C" {

int db_describe_cache_get_select_info(_DB_StreamRecord* stream, const _TZ_QueryInfo* select) {
  if (stream == nullptr || stream->conn == nullptr || select == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = stream->conn;
  stream->describe_entry = nullptr;
  const int n = db::select_table_count(select);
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
}
