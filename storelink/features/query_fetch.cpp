// query_fetch.cpp: the rows of an executed query stream delivered one at a time into the caller's value
// arrays: each column copied by its type, long values handed out in segments, the shape moved into the
// feature record and tested against the stream's spatial filters, and the id of each delivered row recorded
// in an attached log file (auto-log, attached by query_autolog.cpp).
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/cursor_cache.h"
#include "core/db_services.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/stmt_api.h"
#include "features/logfile_interface.h"
#include "features/query_stream.h"
#include "features/raster_streams.h"
#include "hx/hx.h"
#include "query_internal.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;

bool is_long(int type) { return type == 6 || type == 13 || type == 15; }

// A string column's value into the caller's area (twice the column's size in units, and the terminator): at most
// the column's size in characters, as the database counts them, a pair never split.
void copy_string(const _DB_FetchColumn& c, char16_t* out) {
  const auto* in = static_cast<const char16_t*>(c.buffer);
  size_t units = c.length > 0 ? size_t(c.length) / 2 : 0;
  if (c.size > 0) units = TZS_wstr_char_prefix(in, units, size_t(c.size));
  std::memcpy(out, in, units * 2);
  out[units] = 0;
}

void copy_date(const _DB_FetchColumn& c, TZ_DATE* out) {
  struct tm t {};
  db_dbms_to_tze_date(c.buffer, &t, c.c_type);
  out->tm_sec = t.tm_sec, out->tm_min = t.tm_min, out->tm_hour = t.tm_hour, out->tm_mday = t.tm_mday;
  out->tm_mon = t.tm_mon, out->tm_year = t.tm_year, out->tm_wday = t.tm_wday, out->tm_yday = t.tm_yday;
  out->tm_isdst = t.tm_isdst;
}

// A column other than the shape into the caller's value record.
void copy_column(_DB_FetchColumn& c, void* value) {
  if (value == nullptr) return;
  bool null = c.length == SQL_NULL_DATA;
  c.offset = 0;
  switch (c.type) {
    case 5: case 14:
      if (null) {
        *static_cast<char16_t*>(value) = 0;
      } else {
        copy_string(c, static_cast<char16_t*>(value));
        // Blank-padded text of a column wider than 254 characters loses its padding; a narrower column's
        // value arrives as stored (the test is on the column's width, not on its UTF-16 buffer's bytes).
        if (c.type == 5 && c.size > 254) db_rightjust(static_cast<char16_t*>(value));
      }
      return;
    case 12: {
      auto* out = static_cast<char*>(value);
      const auto* in = static_cast<const char16_t*>(c.buffer);
      size_t n = null ? 0 : size_t(c.length) / 2;
      if (n > 38) n = 38;
      for (size_t i = 0; i < n; ++i) out[i] = in[i] < 128 ? char(in[i]) : '?';
      out[n] = 0;
      return;
    }
    case 7:
      if (!null) copy_date(c, static_cast<TZ_DATE*>(value));
      return;
    case 6: case 13: case 15: {
      auto* lo = static_cast<_TZ_LargeObject*>(value);
      if (null) {
        lo->length = 0;
        return;
      }
      // The first part goes with the row, as much as the caller's area holds; the rest in segments.
      SQLLEN n = c.length < lo->capacity ? c.length : lo->capacity;
      if (lo->data == nullptr || n < 0) n = 0;
      if (n > 0) std::memcpy(lo->data, c.buffer, size_t(n));
      lo->length = lo->data == nullptr || lo->capacity <= 0 ? -1 : int32_t(n);
      c.offset = n;
      return;
    }
    case 8:
      return;
    default:
      if (!null) std::memcpy(value, c.buffer, size_t(c.capacity));
      return;
  }
}

// The fetched value of an integer column (the row-id or log column), -1 when null.
int32_t integer_value(const _DB_QueryBlock& q, int column) {
  if (column < 0 || column >= q.fetch_count) return -1;
  const _DB_FetchColumn& c = q.columns[column];
  if (c.length == SQL_NULL_DATA) return -1;
  if (c.c_type == SQL_C_SBIGINT) return int32_t(*static_cast<const int64_t*>(c.buffer));
  if (c.c_type == SQL_C_DOUBLE) return int32_t(*static_cast<const double*>(c.buffer));
  if (c.c_type == SQL_C_SHORT) return *static_cast<const int16_t*>(c.buffer);
  return *static_cast<const int32_t*>(c.buffer);
}

// Whether the prefilter of this execution stands for every filter: each is a plain envelope filter and the
// search area lies inside its envelope. The database compared boxes rounded outward to float4, so a row it
// returned may still lie just outside: the row's own envelope decides (row_meets_envelopes).
bool prefilter_decides(const _DB_StreamRecord* s) {
  const _DB_FilterSet& f = s->filters;
  const _DB_QueryBlock& q = s->query;
  if (!q.search_started || f.mask_flag != 0) return false;
  for (int i = 0; i < f.count; ++i) {
    const _TZ_SpatialFilter& filter = f.filters[i];
    if (filter.method != HX_SM_ENVP || filter.truth == 0 || filter.shape == nullptr) return false;
    const HxSystemEnvelope& e = filter.shape->envelope;
    if (q.search_envelope[0] < e.minx || q.search_envelope[1] < e.miny || q.search_envelope[2] > e.maxx ||
        q.search_envelope[3] > e.maxy)
      return false;
  }
  return true;
}

// The exact envelope test of a row the prefilter returned, for filters that prefilter_decides: the row's
// envelope (the plane extent of its WKB, in system units as the exact test would have it) must meet each
// filter's. Four comparisons a filter, after one pass over the row's coordinates; no shape is built.
int row_meets_envelopes(_DB_StreamRecord* s, bool* meets) {
  const _DB_QueryBlock& q = s->query;
  const _DB_FetchColumn& c = q.columns[q.shape_column];
  double plane[4];
  int status = c.length > INT32_MAX ? TZE_INVALID_PARAM_VALUE
                                    : TZS_wkb_extent(db_fetched_bytes(c), int32_t(c.length), plane);
  if (status != 0) return status;
  const HxShapeEnvelope extent{plane[0], plane[1], plane[2], plane[3]};
  HxSystemEnvelope e{};
  status = HxsEnvelopeToSystem(static_cast<const HxCoordRef*>(s->current_layer->coordref), &extent, &e);
  if (status != 0) return TZS_map_shape_error_to_tze(status);
  *meets = true;
  const _DB_FilterSet& f = s->filters;
  for (int i = 0; i < f.count && *meets; ++i) {
    const HxSystemEnvelope& fe = f.filters[i].shape->envelope;
    *meets = !(e.minx > fe.maxx || e.miny > fe.maxy || e.maxx < fe.minx || e.maxy < fe.miny);
  }
  return 0;
}

// The end of the rows: the cursor is closed (the statement stays prepared for the next execution).
int finish(_DB_StreamRecord* s) {
  db_cli_close(&s->query.stmt);
  s->query.at_end = 1;
  return TZE_FINISHED;
}

void drop_cursor(_DB_StreamRecord* s) {
  db_cli_free(&s->query.stmt);
  s->query.prepared = 0;
  s->query.buffers_built = 0;
}

}  // namespace

void db_rightjust(char16_t* text) {
  if (text == nullptr) return;
  size_t n = TZS_wstrlen(text);
  while (n > 0 && (text[n - 1] == u' ' || text[n - 1] == u'\n' || text[n - 1] == u'\t')) --n;
  text[n] = 0;
}

int S_copy_feature_column(_DB_StreamRecord* s, int32_t* results) {
  _DB_QueryBlock& q = s->query;
  if (q.rowid_column < 0) return TZE_NO_ROWID_COLUMN;
  int status = db_copy_feature_row(s);
  if (status != 0) return status;
  _DB_FilterSet& f = s->filters;
  if (f.count <= 0) return 0;
  if (prefilter_decides(s) && q.shape_wkb && s->current_layer != nullptr) {
    bool meets = false;
    status = row_meets_envelopes(s, &meets);
    if (status != 0) return status;
    if (meets) q.pass_count++;
    return 0;
  }
  status = db_get_feature(s, nullptr, nullptr);
  if (status == TZE_OUT_OF_SVMEM) return status;
  if (status != 0 && status != -1) return status;
  if (status == 0) {
    if (results != nullptr && f.row_results != nullptr) std::memcpy(results, f.row_results[0], sizeof(int32_t) * size_t(f.count));
    q.pass_count++;
  }
  if (f.row_results != nullptr) std::memset(f.row_results[0], 0, sizeof(int32_t) * size_t(f.count));
  return 0;
}

int db_fetch_attr_row(_DB_StreamRecord* s, void** values, int16_t* indicators, int32_t* results) {
  _DB_QueryBlock& q = s->query;
  if (s->conn->xerr.code != 0) db_clear_tze_error(s->conn);
  if (s->xerr.code != 0) DB_stream_clear_xerr(s);
  q.pass_count = 0;
  // After the last row (or a failure that dropped the cursor) there is nothing to fetch until the next execute.
  if (!q.buffers_built || !q.prepared || q.at_end) return TZE_FINISHED;
  int status = db_array_fetch_attrs(s);
  if (status != 0) return status;
  const bool filters = s->filters.count > 0;
  const bool caller_shape = q.shape_column >= 0 && q.shape_column < q.described_count;
  int result = 0;
  if (q.shape_column >= 0) {
    q.shape_length = q.columns[q.shape_column].length;
    if (q.shape_length != SQL_NULL_DATA && q.shape_length != 0) {
      status = S_copy_feature_column(s, results);
      if (status != 0 && status != 3) {
        if (caller_shape && indicators != nullptr) indicators[q.shape_column] = TZ_IND_NULL;
        return status;
      }
      result = status;
      if (filters && result == 0 && q.pass_count == 0) return 0;
      if (caller_shape && indicators != nullptr) indicators[q.shape_column] = TZ_IND_VALUE;
    } else {
      if (caller_shape && indicators != nullptr) indicators[q.shape_column] = TZ_IND_NULL;
      if (filters) return 0;
    }
  }
  int xml_column = 0;
  for (int i = 0; i < q.described_count; ++i) {
    if (i == q.shape_column) continue;
    _DB_FetchColumn& c = q.columns[i];
    void* value = values != nullptr && !(c.direct && q.defer_direct) ? values[i] : nullptr;
    if (c.type == 10 && s->xml_handle != nullptr) {
      // The caller's value is the document id (an int32, as it travels to the client); the document the id
      // names, fetched behind the described columns, waits in the stream's XML buffers (db_stream_xml_value).
      if (value != nullptr) {
        if (int failed = db_query_fetch_xml(s, i, xml_column)) return failed;
      }
      ++xml_column;
      copy_column(c, value);
      if (indicators != nullptr) indicators[i] = c.length == SQL_NULL_DATA ? TZ_IND_NULL : TZ_IND_VALUE;
      continue;
    }
    if (value != nullptr) {
      if (int failed = db_fetched_value_to_buffer(s, i)) return failed;
    }
    copy_column(c, value);
    if (indicators != nullptr) indicators[i] = c.length == SQL_NULL_DATA ? TZ_IND_NULL : TZ_IND_VALUE;
  }
  if (q.raster_column >= 0) db_stream_note_row_raster(s, integer_value(q, q.raster_column));
  return result;
}

int db_fetch_search_row(_DB_StreamRecord* s, void** values, int16_t* indicators, int32_t* results) {
  _DB_QueryBlock& q = s->query;
  if (q.search_pending) {
    // The first fetch of the execution runs the search: on a held cursor of the same query when the cursor
    // cache has an idle one (the stream's own statement is then dropped), else on its own statement.
    q.search_pending = 0;
    _DB_CachedQuery* entry = nullptr;
    int status = s->auto_log_flags == 0 && db_cache_query_scan(s, &entry) == 0
                     ? db_cache_execute_cached_query(s, entry, 0, values)
                     : db_execute_sql(s, values);
    if (status != 0) {
      drop_cursor(s);
      return status;
    }
  }
  const bool appended = q.shape_added != 0;
  for (;;) {
    int status = db_fetch_attr_row(s, values, indicators, results);
    if (status == TZE_FINISHED) return finish(s);
    if (status == 3) {
      if (q.feature != nullptr && q.feature->fid == q.last_rejected) continue;
      if (!appended && indicators != nullptr && q.shape_column >= 0) indicators[q.shape_column] = 3;
      return 0;
    }
    if (status != 0) {
      drop_cursor(s);
      return status;
    }
    if (s->filters.count > 0 && (q.pass_count == 0 || q.shape_length == SQL_NULL_DATA || q.shape_length == 0)) {
      q.last_rejected = q.feature != nullptr ? q.feature->fid : -1;
      continue;
    }
    if (!q.built && indicators != nullptr && q.shape_column >= 0 && q.shape_column < q.described_count)
      indicators[q.shape_column] = TZ_IND_VALUE;
    return 0;
  }
}

namespace {

// What DB_stream_encode_row's hook needs: the stream whose current row is encoded and the row's columns.
struct EncodedRow {
  _DB_StreamRecord* stream;
  const _TZ_RowPointers* row;
};

// A direct column's field straight into the client's row where its server type allows; otherwise (or for a row
// column typed otherwise) its value is made in the caller's area as the fetch makes it, for the encoder to write.
int write_fetched_value(void* context, int16_t column, void* area, TZ_RowWriter* writer) {
  auto* e = static_cast<EncodedRow*>(context);
  _DB_QueryBlock& q = e->stream->query;
  if (column >= q.described_count || column == q.shape_column) return 0;
  _DB_FetchColumn& c = q.columns[column];
  // A value the fetch already made in the area (and a caller may have changed since) is encoded from there.
  if (!c.direct || c.converted) return 0;
  const _DB_ColumnDefinition& def = e->row->columns[column];
  if (def.type == c.type && def.size == c.size &&
      db_field_to_row_value(static_cast<const char*>(c.in_place), c.length, c.field_oid, c.field_format, c.type,
                            c.size, c.type == 5 && c.size > 254, writer) == 1)
    return 1;
  if (area == nullptr) return TZE_INVALID_POINTER;
  if (int failed = db_fetched_value_to_buffer(e->stream, column)) return failed;
  copy_column(c, area);
  return 0;
}

// DB_stream_fetch_row; `defer`: direct columns are left out of values (DB_stream_encode_row writes them).
int fetch_row(_DB_StreamRecord* s, int log_flag, void** values, int16_t* indicators, int32_t* filter_results,
              int32_t* row_id, bool defer) {
  if (s == nullptr || s->conn == nullptr) return TZE_INVALID_POINTER;
  s->query.defer_direct = defer ? 1 : 0;
  struct Reset {
    _DB_QueryBlock& q;
    ~Reset() { q.defer_direct = 0; }
  } reset{s->query};
  if (row_id != nullptr) *row_id = -1;
  _DB_QueryBlock& q = s->query;
  int32_t id = -1;
  if (q.search_started) {
    int status = db_fetch_search_row(s, values, indicators, filter_results);
    if (status != 0) return status;
    id = db_get_current_fid(s);
  } else {
    const bool shapes = q.shape_selected && q.shape_column >= 0;
    for (;;) {
      int status = db_fetch_attr_row(s, values, indicators, filter_results);
      if (status == TZE_FINISHED) return finish(s);
      if (status != 0 && status != 3) {
        drop_cursor(s);
        return status;
      }
      if (q.rowid_column >= 0)
        id = q.shape_column >= 0 && q.feature != nullptr ? int32_t(q.feature->fid) : db_get_current_fid(s);
      if (!shapes) break;
      if (q.feature != nullptr && q.last_rejected >= 0 && q.feature->fid == q.last_rejected) continue;
      if (status == 3) {
        if (!q.shape_added && indicators != nullptr && q.shape_column < q.described_count)
          indicators[q.shape_column] = 3;
        break;
      }
      if (s->filters.count > 0 && (q.pass_count == 0 || q.shape_length == SQL_NULL_DATA || q.shape_length == 0)) {
        q.last_rejected = q.feature != nullptr ? q.feature->fid : -1;
        continue;
      }
      break;
    }
  }
  // The id an auto-log records: the log column's value (kind 0x80), else the row id.
  int32_t record = id;
  const bool auto_log = s->auto_log_flags > 0;
  if (auto_log && (s->auto_log.flags & TZ_LOG_NAMED_COLUMN)) {
    if (q.log_column < 0) return TZE_ATTR_NOEXIST;
    record = integer_value(q, q.log_column);
  } else if (q.rowid_column >= 0) {
    record = integer_value(q, q.rowid_column);
  }
  if (auto_log && log_flag != 0 && record > 0) {
    int status = DB_log_add_id_list(s->conn, s->auto_log_flags, &record, 1);
    if (status != 0) return status;
  }
  if (row_id != nullptr) *row_id = record;
  return 0;
}

}  // namespace

extern "C" {

int DB_stream_fetch_row(_DB_StreamRecord* s, int log_flag, void** values, int16_t* indicators,
                        int32_t* filter_results, int32_t* row_id) {
  return fetch_row(s, log_flag, values, indicators, filter_results, row_id, false);
}

int DB_stream_fetch_row_deferred(_DB_StreamRecord* s, int log_flag, void** values, int16_t* indicators,
                                 int32_t* filter_results, int32_t* row_id) {
  return fetch_row(s, log_flag, values, indicators, filter_results, row_id, true);
}

int DB_stream_encode_row(_DB_StreamRecord* s, const _TZ_RowPointers* row, const int32_t* filter_results,
                         int16_t filter_count, int32_t lob_segment, int32_t inline_max, _TZ_RowBytes* window,
                         _TZ_RowBytes* out, int32_t* lobs_pending) {
  if (s == nullptr || row == nullptr) return TZE_INVALID_POINTER;
  EncodedRow context{s, row};
  return TZS_encode_row_with(row, write_fetched_value, &context, filter_results, filter_count, lob_segment,
                             inline_max, window, out, lobs_pending);
}

int DB_stream_get_blob_segment(_DB_StreamRecord* s, int16_t column, int32_t max_size, int32_t* segment_length,
                               void* dest) {
  if (segment_length != nullptr) *segment_length = 0;
  if (s == nullptr || segment_length == nullptr) return 0;
  _DB_QueryBlock& q = s->query;
  if (column < 0 || column >= q.described_count || !is_long(q.columns[column].type)) return 0;
  _DB_FetchColumn& c = q.columns[column];
  if (c.length == SQL_NULL_DATA || c.offset >= c.length || max_size <= 0 || dest == nullptr) return 0;
  SQLLEN n = c.length - c.offset < max_size ? c.length - c.offset : max_size;
  std::memcpy(dest, static_cast<const unsigned char*>(c.buffer) + c.offset, size_t(n));
  c.offset += n;
  *segment_length = int32_t(n);
  return 0;
}

int DB_stream_reset_reset_blob(_DB_StreamRecord*, int16_t) { return 0; }

}  // extern "C"
