// fetch_buffers.cpp: the buffers the current row of a query stream is fetched into (fixed-width columns in
// 8-byte slots of one row buffer; long values and the shape in buffers of their own, grown to a value that
// does not fit), bound once per execution; the fetch of one row; and the move of the row's shape (the WKB of
// the stream's own shape item, or an exchange value free SQL selected) into the stream's feature record.
#include <cstdlib>
#include <cstring>

#include "core/cli_record.h"
#include "core/layer_record.h"
#include "core/stmt_api.h"
#include "hx/hx.h"
#include "query_internal.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_varint.h"

namespace {

// First size of a long value's own buffer; it grows to any longer value.
constexpr SQLLEN kLongBuffer = 65536;

bool is_long(int type) { return type == 6 || type == 13 || type == 15; }

// The C type and buffer size a column is fetched with. 64-bit integers stay integers; a 64-bit integer
// described as a double (without INT64TYPES) is converted to a double.
void fetch_form(const _DB_StreamRecord* s, _DB_FetchColumn& c, int shape_buffer) {
  switch (c.type) {
    case 1: c.c_type = SQL_C_SHORT, c.capacity = 2; break;
    case 2: case 9: case 10: c.c_type = SQL_C_LONG, c.capacity = 4; break;
    case 3: c.c_type = SQL_C_FLOAT, c.capacity = 4; break;
    case 4: c.c_type = SQL_C_DOUBLE, c.capacity = 8; break;
    case 11: c.c_type = SQL_C_SBIGINT, c.capacity = 8; break;
    case 5: case 12: case 14: {
      // A character outside the BMP takes two units: room for twice the characters, and the terminator.
      SQLLEN units = c.size > 0 ? 2 * SQLLEN(c.size) + 1 : 256;
      if (c.type == 12) units = 39;
      c.c_type = SQL_C_WCHAR, c.capacity = units * 2;
      break;
    }
    case 7:
      if (c.c_type != SQL_C_DATE && c.c_type != SQL_C_TIME && c.c_type != SQL_C_TYPE_DATE && c.c_type != SQL_C_TYPE_TIME)
        c.c_type = SQL_C_TIMESTAMP;
      c.capacity = c.c_type == SQL_C_TIMESTAMP ? 16 : 6;
      break;
    case 8: c.c_type = SQL_C_BINARY, c.capacity = shape_buffer; break;
    default: c.c_type = SQL_C_BINARY, c.capacity = kLongBuffer; break;  // 6, 13, 15
  }
  (void)s;
}

SQLLEN slot_size(SQLLEN bytes) { return (bytes + 7) / 8 * 8; }

// Grows a column's own buffer to hold `bytes`.
bool grow_own(_DB_FetchColumn& c, SQLLEN bytes) {
  if (c.own_buffer && c.capacity >= bytes) return true;
  void* grown = std::realloc(c.own_buffer ? c.buffer : nullptr, size_t(bytes));
  if (grown == nullptr) return false;
  c.buffer = grown;
  c.own_buffer = 1;
  c.capacity = bytes;
  return true;
}

// A fetch that failed in the database layer: its error is the stream's, and the statement is dropped.
int fetch_failure(_DB_StreamRecord* s) {
  _DB_QueryBlock& q = s->query;
  db_cli_error(&q.stmt);
  db_cli_set_stream_err(&q.stmt, s);
  db_cli_free(&q.stmt);
  q.prepared = 0;
  q.buffers_built = 0;
  return TZE_DBMS_ERROR;
}

// The stream's own shape item in the fetched row (column i): where the row holds it when the row came in binary
// (its bytes are the database's WKB, moved into the feature record with no copy before), else read into the
// column's own buffer.
int read_shape_value(_DB_StreamRecord* s, _DB_FetchColumn& c, int i) {
  SQLHSTMT h = s->query.stmt.hstmt;
  const SQLUSMALLINT col = SQLUSMALLINT(i + 1);
  const void* bytes = nullptr;
  SQLLEN n = SQL_NULL_DATA;
  if (SQL_SUCCEEDED(db_stmt_column_bytes(h, col, &bytes, &n))) {
    c.in_place = bytes;
    c.length = n;
    return 0;
  }
  c.in_place = nullptr;
  SQLRETURN rc = db_stmt_read_column(h, col, SQL_C_BINARY, c.buffer, c.capacity, &c.length);
  if (rc == SQL_SUCCESS_WITH_INFO && c.length > c.capacity) {
    if (!grow_own(c, c.length)) return TZE_OUT_OF_SVMEM;
    rc = db_stmt_read_column(h, col, SQL_C_BINARY, c.buffer, c.capacity, &c.length);
  }
  return SQL_SUCCEEDED(rc) ? 0 : fetch_failure(s);
}

// Whether described column i is bound to no buffer and read where the fetched row holds it: the integers,
// floats and texts a row carries to clients (their field is written straight into the client's row when its
// server type allows, see DB_stream_encode_row). The shape, row-id and log columns stay bound: the fetch itself
// reads them.
bool reads_direct(const _DB_QueryBlock& q, const _DB_FetchColumn& c, int i) {
  if (i >= q.described_count || i == q.shape_column || i == q.rowid_column || i == q.log_column) return false;
  switch (c.type) {
    case 1: case 2: case 3: case 4: case 11: return true;
    case 5: case 14: return c.size > 0;
    default: return false;
  }
}

}  // namespace

int db_fetched_value_to_buffer(_DB_StreamRecord* s, int i) {
  _DB_FetchColumn& c = s->query.columns[i];
  if (!c.direct || c.converted || c.length == SQL_NULL_DATA) return 0;
  // What the bound column would have received: the same conversion into the same buffer.
  SQLRETURN rc = db_stmt_read_column(s->query.stmt.hstmt, SQLUSMALLINT(i + 1), c.c_type, c.buffer, c.capacity,
                                     &c.length);
  if (!SQL_SUCCEEDED(rc)) return fetch_failure(s);
  c.converted = 1;
  return 0;
}

// Records a column the stream appended to its select list at `position` (type 8 the shape, 2 an integer).
void db_query_append_column(_DB_QueryBlock* q, int position, int type) {
  if (position < 0) return;
  if (position >= q->column_slots) {
    int slots = position + 4;
    auto* grown = static_cast<_DB_FetchColumn*>(std::realloc(q->columns, sizeof(_DB_FetchColumn) * size_t(slots)));
    if (grown == nullptr) return;  // the next buffer build finds the column missing and answers -12
    std::memset(grown + q->column_slots, 0, sizeof(_DB_FetchColumn) * size_t(slots - q->column_slots));
    q->columns = grown;
    q->column_slots = slots;
  }
  _DB_FetchColumn& c = q->columns[position];
  if (c.own_buffer) std::free(c.buffer);
  std::memset(&c, 0, sizeof c);
  c.type = type;
  if (position >= q->fetch_count) q->fetch_count = int16_t(position + 1);
  q->buffers_built = 0;
}

int db_init_attr_array(_DB_StreamRecord* s) {
  _DB_QueryBlock& q = s->query;
  if (q.fetch_count > q.column_slots || q.columns == nullptr) return TZE_OUT_OF_SVMEM;
  int shape_buffer = 0;
  if (q.shape_column >= 0) {
    const _DB_LayerRecord* layer = s->current_layer;
    shape_buffer = layer != nullptr && layer->optimal_array_size > 0 ? layer->optimal_array_size : s->spec[5];
    if (shape_buffer < 16 * s->spec[DB_STREAM_SPEC_ARRAY] || shape_buffer <= 0) return TZE_INVALID_SHAPE_BUF_SIZE;
  }
  // Fixed-width columns share the row buffer, each in a slot rounded to 8 bytes; the buffer is the stream's
  // ATTRBUFSIZE, or larger when the row needs more.
  SQLLEN needed = 0;
  for (int i = 0; i < q.fetch_count; ++i) {
    _DB_FetchColumn& c = q.columns[i];
    SQLLEN kept = c.own_buffer ? c.capacity : 0;
    fetch_form(s, c, shape_buffer);
    if (c.type == 8 || is_long(c.type)) {
      if (!grow_own(c, c.capacity > kept ? c.capacity : kept)) return TZE_OUT_OF_SVMEM;
    } else {
      if (c.own_buffer) std::free(c.buffer);
      c.own_buffer = 0;
      c.buffer = nullptr;
      needed += slot_size(c.capacity);
    }
  }
  SQLLEN size = s->spec[4] > needed ? s->spec[4] : needed;
  if (q.row_buffer == nullptr || q.row_buffer_size < size) {
    void* grown = std::realloc(q.row_buffer, size_t(size));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    q.row_buffer = static_cast<unsigned char*>(grown);
    q.row_buffer_size = int(size);
  }
  std::memset(q.row_buffer, 0, size_t(q.row_buffer_size));
  SQLLEN offset = 0;
  _DB_CliRecord& r = q.stmt;
  r.define_pos = 0;
  for (int i = 0; i < q.fetch_count; ++i) {
    _DB_FetchColumn& c = q.columns[i];
    if (!c.own_buffer) {
      c.buffer = q.row_buffer + offset;
      offset += slot_size(c.capacity);
    }
    c.length = SQL_NULL_DATA;
    c.offset = 0;
    c.in_place = nullptr;
    c.direct = reads_direct(q, c, i) ? 1 : 0;
    c.converted = 0;
    // The WKB of the stream's own shape item is read where the fetched row holds it (read_shape_value), so it
    // is bound to nothing; its own buffer serves a row that came in text. So are the direct columns.
    const bool unbound = (q.shape_wkb && i == q.shape_column) || c.direct;
    int status = unbound ? db_cli_define_by_pos(&r, c.c_type, nullptr, 0, nullptr)
                         : db_cli_define_by_pos(&r, c.c_type, c.buffer, c.capacity, &c.length);
    if (status != 0) {
      TZS_print_tzeerr(s->conn->errlog, 1, "db_init_attr_array Define Error (%d).\n", status);
      db_cli_set_stream_err(&r, s);
      db_cli_free(&r);
      q.prepared = 0;
      return TZE_DBMS_ERROR;
    }
  }
  q.buffers_built = 1;
  q.rows_fetched = 0;
  q.at_end = 0;
  return 0;
}

int db_array_fetch_attrs(_DB_StreamRecord* s) {
  _DB_QueryBlock& q = s->query;
  _DB_CliRecord& r = q.stmt;
  int status = db_cli_fetch(&r);
  if (status == TZE_FINISHED) return TZE_FINISHED;
  if (status != 0) {
    int code = TZE_DBMS_ERROR;
    if (db_cli_current_error(&r, "37000")) {
      code = TZE_INVALID_SQL;
    } else {
      TZS_print_tzeerr(s->conn->errlog, 1, "db_array_fetch_attrs Fetch Error (%d)\n", status);
      if (status == TZE_DBMS_CONNECTION_LOST) code = status;
    }
    db_cli_set_stream_err(&r, s);
    s->xerr.code = code;
    db_cli_free(&r);
    q.prepared = 0;
    q.buffers_built = 0;
    return code;
  }
  for (int i = 0; i < q.fetch_count; ++i) {
    _DB_FetchColumn& c = q.columns[i];
    if (q.shape_wkb && i == q.shape_column) {
      if (int failed = read_shape_value(s, c, i)) return failed;
      continue;
    }
    if (c.direct) {
      const char* field = nullptr;
      uint32_t oid = 0;
      int format = 0;
      if (!SQL_SUCCEEDED(db_stmt_column_field(r.hstmt, SQLUSMALLINT(i + 1), &field, &c.length, &oid, &format)))
        return fetch_failure(s);
      c.in_place = field;
      c.field_oid = oid;
      c.field_format = format;
      c.converted = 0;
      continue;
    }
    if (!c.own_buffer) continue;
    // A value longer than its buffer is read whole from the row the statement holds.
    if (c.length > c.capacity) {
      SQLLEN full = c.length;
      if (!grow_own(c, full)) return TZE_OUT_OF_SVMEM;
      SQLLEN got = 0;
      // The column is bound to the grown buffer, so the next row's value goes there and not to the freed one.
      SQLRETURN rc = db_stmt_bind_col(r.hstmt, SQLUSMALLINT(i + 1), c.c_type, c.buffer, c.capacity, &c.length);
      if (SQL_SUCCEEDED(rc))
        rc = db_stmt_read_column(r.hstmt, SQLUSMALLINT(i + 1), SQL_C_BINARY, c.buffer, c.capacity, &got);
      if (!SQL_SUCCEEDED(rc)) return fetch_failure(s);
      c.length = got;
    }
    // An empty large object reads as null.
    if (is_long(c.type) && c.length == 0) c.length = SQL_NULL_DATA;
  }
  q.rows_fetched++;
  return 0;
}

int32_t db_get_current_fid(_DB_StreamRecord* s) {
  const _DB_QueryBlock& q = s->query;
  if (q.rowid_column < 0 || q.rowid_column >= q.fetch_count) return 0;
  const _DB_FetchColumn& c = q.columns[q.rowid_column];
  if (c.length == SQL_NULL_DATA || c.buffer == nullptr) return 0;
  if (c.c_type == SQL_C_SBIGINT) return int32_t(*static_cast<const int64_t*>(c.buffer));
  if (c.c_type == SQL_C_DOUBLE) return int32_t(*static_cast<const double*>(c.buffer));
  return *static_cast<const int32_t*>(c.buffer);
}

// Sets the feature's id, point count and entity type from the row id and the exchange value's header.
void S_copy_feature_columns(_DB_StreamRecord* s, const unsigned char* header, HxShape* feature, int32_t row_id) {
  (void)s;
  feature->fid = row_id;
  const unsigned char* end = header + TZS_EXCHANGE_HEADER_BYTES;
  int32_t points = 0, entity = 0;
  const unsigned char* p = TZS_decode_varLONG_n(header, end, &points);
  if (p != nullptr) p = TZS_decode_varLONG_n(p, end, &entity);
  feature->numofpts = points;
  feature->entity = int16_t(entity);
}

int db_copy_feature_row(_DB_StreamRecord* s) {
  _DB_QueryBlock& q = s->query;
  if (q.rowid_column < 0) return TZE_ROWID_COLUMN_MISSING;
  HxShape* feature = q.feature;
  if (feature == nullptr || q.shape_column < 0) return TZE_INVALID_POINTER;
  // Only a row id tells that the record already holds the row's feature (a join repeating it). A row whose id
  // is null or not above 0 has no identity: it always brings its own shape and leaves the record with id -1,
  // so that neither it nor a later such row is taken for a repeat (or for a rejected feature).
  const int32_t row_id = db_get_current_fid(s);
  const int32_t feature_id = row_id > 0 ? row_id : -1;
  if (feature_id > 0 && feature->fid == feature_id) return 3;
  const _DB_FetchColumn& c = q.columns[q.shape_column];
  const unsigned char* value = db_fetched_bytes(c);
  const SQLLEN length = c.length;
  if (q.shape_wkb) {
    // The stream's own shape item gives WKB: the body is made around it, the header's counts with it.
    int32_t points = 0, entity = 0;
    int status = length > INT32_MAX ? TZE_INVALID_PARAM_VALUE
                                    : TZS_comp_feature_from_wkb(feature, value, int32_t(length), &points, &entity);
    if (status == TZE_NO_MEMORY) return TZE_OUT_OF_SVMEM;
    if (status != 0) {
      TZS_print_tzeerr(s->conn->errlog, 1, "(db_copy_feature_row) Invalid shape WKB of row %d (%ld bytes): %d.\n",
                       row_id, long(length), status);
      return status;
    }
    feature->fid = feature_id;
    feature->numofpts = points;
    feature->entity = int16_t(entity);
    return 0;
  }
  // An exchange value (free SQL through TZ_AsTze): an 8-byte header, then the body: a variable-length size n
  // and the payload, n + 8 bytes in all.
  const unsigned char* body = value + TZS_EXCHANGE_HEADER_BYTES;
  int32_t n = -1;
  if (length < TZS_EXCHANGE_HEADER_BYTES + TZS_BODY_HEADER_BYTES ||
      TZS_decode_varLONG_n(body, body + TZS_BODY_HEADER_BYTES, &n) == nullptr || n < 0 ||
      SQLLEN(n) + TZS_EXCHANGE_HEADER_BYTES + TZS_BODY_HEADER_BYTES > length) {
    TZS_print_tzeerr(s->conn->errlog, 1, "(db_copy_feature_row) Invalid shape value of row %d (%ld bytes).\n", row_id,
                     long(length));
    return TZS_map_shape_error_to_tze(HX_INVALID_SHAPE);
  }
  const _DB_LayerRecord* layer = s->current_layer;
  int status = TZS_comp_feature_alloc_by_size(feature, layer != nullptr ? layer->eflags : 0, n + TZS_BODY_HEADER_BYTES);
  if (status == TZE_NO_MEMORY) return TZE_OUT_OF_SVMEM;
  if (status != 0) return status;
  std::memcpy(feature->comp.data, body, size_t(n) + TZS_BODY_HEADER_BYTES);
  S_copy_feature_columns(s, value, feature, feature_id);
  return 0;
}

int db_free_attribute_buffers(_DB_StreamRecord* s, int release_all) {
  db_free_query_block(&s->query, release_all);
  return 0;
}
