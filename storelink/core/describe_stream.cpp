// describe_stream.cpp: the entry points through which a stream asks the describe cache: a select's entry found
// (or made) for the stream, an entry's columns and layers copied out, the select "names FROM table" of the
// stream describe added to the cache, and that describe itself (registry, then cache, then server). It sits
// above both the cache and the server describe (column_describe.cpp), so the calls among the three go one way.
#include "core/describe_stream.h"

#include <cstdlib>
#include <cstring>

#include "describe_internal.h"
#include "core/column_describe.h"
#include "core/db_services.h"
#include "core/db_stream.h"
#include "core/describe_cache.h"
#include "core/layer_record.h"
#include "core/name_compare.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

extern "C" {

// Turns the select's table names into registration ids and has the cache find or make the entry
// for them. On 0, stream->describe_entry points at an entry that the cache owns, so the stream
// must not free it. TZE_FAILURE means the cache cannot serve this select, and the caller may ask
// the server instead.
int db_describe_cache_get_select_info(_DB_StreamRecord* stream, const _TZ_QueryInfo* select) {
  if (stream == nullptr || stream->conn == nullptr || select == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = stream->conn;
  // Cleared before the lookup, so a failure cannot leave the entry of an earlier select behind.
  stream->describe_entry = nullptr;
  const int n = db::select_table_count(select);
  if (n < 1) {
    stream->describe_mode = 0;
    return TZE_FAILURE;
  }
  // One id per table, in the order of the select's tables, as the scan expects them.
  int* ids = static_cast<int*>(std::calloc(size_t(n), sizeof(int)));
  if (ids == nullptr) return TZE_OUT_OF_SVMEM;
  int status = 0;
  for (int i = 0; i < n && status == 0; ++i) {
    _TZ_Registration reg{};
    int found = db_registration_get_by_name(conn, select->construct->tables[i], &reg);
    // An unregistered table passes just as part of a join and with a keyset name. With parcels as
    // 7, "parcels, keyset_12" gives the ids 7 and -1; "parcels, nothere" and keyset_12 alone both
    // end in TZE_FAILURE. Other errors from the registration lookup become TZE_FAILURE too.
    if (found == 0)
      ids[i] = reg.registration_id;
    else if (found != TZE_TABLE_NOREGISTERED || n < 2 ||
             db_desc_cache_verify_tables(&conn->describe_cache, select->construct->tables[i], &ids[i]) != 0)
      status = TZE_FAILURE;
  }
  _DB_DescribeEntry* entry = nullptr;
  if (status == 0) status = db_describe_cache_scan(&conn->describe_cache, ids, select, stream->describe_mode, &entry);
  // The mode applies to a single lookup, so it is dropped whether or not the scan succeeded.
  stream->describe_mode = 0;
  if (status == 0) stream->describe_entry = entry;
  std::free(ids);
  // Served and refused selects count as describes; running out of memory does not. A hit here is a
  // lookup that ended with an entry, also one that the scan has just added.
  if ((status == 0 || status == TZE_FAILURE) && conn->trace != nullptr) {
    conn->trace->describes++;
    if (stream->describe_entry != nullptr) conn->trace->desc_hits++;
  }
  return status;
}

// Gives the stream and the caller their own copies, so the cached entry can be removed later
// without harming them. The caller frees *defs and *layers; the length and C type buffers go to
// the stream. layers may be null when the caller wants none.
int db_describe_cache_copy_entry(_DB_StreamRecord* stream, const _DB_DescribeEntry* entry, int16_t* count,
                                 _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers) {
  if (stream == nullptr || entry == nullptr || count == nullptr || defs == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *defs = nullptr;
  if (layers != nullptr) *layers = nullptr;
  const size_t n = size_t(entry->described_count > 0 ? entry->described_count : 0);
  // One element more than needed, so an entry without columns does not ask for zero bytes, where a
  // null result could be mistaken for running out of memory.
  auto* d = static_cast<_DB_ColumnDefinition*>(std::malloc(sizeof(_DB_ColumnDefinition) * (n + 1)));
  auto* lengths = static_cast<int*>(std::malloc(sizeof(int) * (n + 1)));
  auto* c_types = static_cast<SQLSMALLINT*>(std::malloc(sizeof(SQLSMALLINT) * (n + 1)));
  // Zeroed, unlike the other arrays, because at most one position is filled below and the others
  // must read as null.
  auto* lay = layers != nullptr ? static_cast<_DB_LayerRecord**>(std::calloc(n + 1, sizeof(void*))) : nullptr;
  if (d == nullptr || lengths == nullptr || c_types == nullptr || (layers != nullptr && lay == nullptr)) {
    std::free(d);
    std::free(lengths);
    std::free(c_types);
    std::free(lay);
    return TZE_OUT_OF_SVMEM;
  }
  // An entry without columns may have null arrays, and memcpy must not be given a null pointer
  // even for zero bytes.
  if (n > 0) {
    std::memcpy(d, entry->columns, sizeof(_DB_ColumnDefinition) * n);
    std::memcpy(lengths, entry->buffer_lengths, sizeof(int) * n);
  }
  for (size_t i = 0; i < n; ++i) c_types[i] = SQLSMALLINT(entry->c_types[i]);
  // From here on the stream holds both buffers, so this function no longer frees them.
  db_stream_take_describe_buffers(stream, &lengths, &c_types);
  // The positions make sense for one table, whose layer is the stream's current one. For name,
  // tz_row_id, shape the shape index is 2, so layers becomes null, null, current layer. A negative
  // index means no shape column. For a join the stream's two positions stay unchanged.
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

// Describes a list of names of one table through the cache and copies the result out. TZE_FAILURE
// tells the caller that the cache could not describe the names, which DB_table_get_column_defs
// takes as the sign to ask the server.
int db_desc_cache_add_select(_DB_StreamRecord* stream, const char16_t* table, int count,
                             const char16_t* const* names, _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers) {
  if (stream == nullptr || stream->conn == nullptr || table == nullptr || (count > 0 && names == nullptr))
    return TZE_INVALID_POINTER;
  // Nulled before the first step that can fail, so a caller may free both outputs after an error.
  if (defs != nullptr) *defs = nullptr;
  if (layers != nullptr) *layers = nullptr;
  // The select "names FROM table" borrows the caller's texts for the lookup.
  char16_t* tables[1] = {const_cast<char16_t*>(table)};
  // Without a where clause the select fits an entry that lacks the DB_DESC_SHAPE_ALIASED mark. The
  // construct lives on the stack, so nothing may keep a pointer to it after this call.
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
  // The copies are still owned here and are released on failure; the buffers already given to the
  // stream stay with it.
  if (status != 0) {
    std::free(d);
    std::free(lay);
    return status;
  }
  // A caller that passes no defs wants just the stream's buffers and positions filled, so the
  // copied definitions are dropped.
  if (defs != nullptr)
    *defs = d;
  else
    std::free(d);
  if (layers != nullptr) *layers = lay;
  return 0;
}

// Answers from the registry when it holds each of the names, without touching cache or server. One
// unknown name sends the whole list on, so the definitions in a result come from a single source.
// conn may be null if a stream is given, and the stream may be null if conn is given.
int DB_table_get_column_defs(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table,
                             const _TZ_Registration* reg, int count, const char16_t* const* names,
                             _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers) {
  if (conn == nullptr && stream == nullptr) return TZE_INVALID_POINTER;
  if (conn == nullptr) conn = stream->conn;
  if (table == nullptr || defs == nullptr || (count > 0 && names == nullptr)) return TZE_INVALID_POINTER;
  *defs = nullptr;
  if (layers != nullptr) *layers = nullptr;
  const SV_CallbackRecord& cb = conn->callbacks;
  _TZ_RegisteredColumn* list = nullptr;
  int16_t listed = 0;
  // A missing callback, a missing server handle and a refused list are treated alike: the server
  // describes the names.
  if (cb.registered_column_get_list == nullptr || cb.server == nullptr ||
      cb.registered_column_get_list(cb.server, table, &list, &listed) != 0)
    return DB_table_get_column_defs_from_dbms(conn, stream, table, reg, count, names, defs, layers);
  // Captures by reference, so it sees the list read above. The exits below must call it once, and
  // not before the last use of rc, which points into the list.
  auto give_back = [&] {
    if (list != nullptr && cb.registered_column_free_list != nullptr) cb.registered_column_free_list(listed, list);
  };
  size_t n = size_t(count > 0 ? count : 0);
  auto* d = static_cast<_DB_ColumnDefinition*>(std::calloc(n + 1, sizeof(_DB_ColumnDefinition)));
  auto* lengths = static_cast<int*>(std::calloc(n + 1, sizeof(int)));
  auto* c_types = static_cast<SQLSMALLINT*>(std::calloc(n + 1, sizeof(SQLSMALLINT)));
  _DB_LayerRecord** lay = layers != nullptr ? static_cast<_DB_LayerRecord**>(std::calloc(n + 1, sizeof(void*)))
                                            : nullptr;
  auto free_all = [&] {
    std::free(d);
    std::free(lengths);
    std::free(c_types);
    std::free(lay);
  };
  if (d == nullptr || lengths == nullptr || c_types == nullptr || (layers != nullptr && lay == nullptr)) {
    free_all();
    give_back();
    return TZE_OUT_OF_SVMEM;
  }
  for (size_t i = 0; i < n; ++i) {
    const _TZ_RegisteredColumn* rc = nullptr;
    // Stops at the first registered column whose name compares equal.
    for (int k = 0; k < listed && rc == nullptr; ++k)
      if (db_compare_names(conn, list[k].column_name, names[i]) == 0) rc = &list[k];
    if (rc == nullptr) {
      // A name the registry does not hold: a stream asks the describe cache (which knows the pseudo
      // columns); what the cache cannot describe, and every name without a stream, the server describes.
      free_all();
      // Matches already made are thrown away: for name, tz_row_id, shape the search fails at the
      // second name, and the cache then describes all three anew.
      give_back();
      if (stream != nullptr) {
        int status = db_desc_cache_add_select(stream, table, count, names, defs, layers);
        // Success and errors such as running out of memory go straight back; only the refusal
        // falls through to the server.
        if (status != TZE_FAILURE) return status;
      }
      return DB_table_get_column_defs_from_dbms(conn, stream, table, reg, count, names, defs, layers);
    }
    TZS_wstrlcpy(d[i].name, rc->column_name);
    d[i].type = rc->column_type;
    d[i].size = rc->column_size;
    d[i].digits = int16_t(rc->decimal_digits);
    d[i].nulls = (rc->object_flags & 0x4) != 0 ? 1 : 0;
    lengths[i] = rc->column_size;
    int flags = rc->object_flags;
    // The flags are tested in this order and the first one set decides, so binary wins over wide
    // character. 0 stands for a column with none of these flags.
    c_types[i] = (flags & 0x2000000)   ? SQLSMALLINT(SQL_C_BINARY)
                 : (flags & 0x8000000) ? SQLSMALLINT(SQL_C_WCHAR)
                 : (flags & 0x400000)  ? SQLSMALLINT(SQL_C_DATE)
                 : (flags & 0x800000)  ? SQLSMALLINT(SQL_C_TIME)
                 : (flags & 0x1000000) ? SQLSMALLINT(SQL_C_TIMESTAMP)
                                       : SQLSMALLINT(0);
    // Flags 0x1 and 0x2 together give 1, 0x1 alone gives 2, and a column without 0x1 gives 3
    // whatever 0x2 says.
    d[i].rowid_type = (flags & 0x1) == 0 ? 3 : ((flags & 0x2) != 0 ? 1 : 2);
    // The registry keeps a shape column's kind (20..31) or 8: either is the layer's shape column.
    const bool shape = d[i].type == 8 || (d[i].type >= 20 && d[i].type <= 31);
    // The layer is taken from the stream, so without one the array is returned with null in each
    // position.
    if (shape && lay != nullptr && stream != nullptr) lay[i] = stream->current_layer;
  }
  give_back();
  *defs = d;
  if (layers != nullptr) *layers = lay;
  db_stream_take_describe_buffers(stream, &lengths, &c_types);
  return 0;
}
}
