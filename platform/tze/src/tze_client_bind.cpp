// tze_client_bind.cpp: a stream's columns bound to a caller's value areas (the location engine's rows), the
// parameter buffers of a description read at each execute, and the typed setters of the row to write.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tze/tze_errors.h"
#include "tze/tze_location.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"
#include "tze_client_internal.h"

namespace {

bool shape_type(int32_t t) { return t == 8 || (t >= 20 && t <= 31); }

// Types that have a bound form (tze_location.h).
bool bindable(int32_t t) {
  switch (t) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 11:
    case 13:
    case 14:
    case 15:
      return true;
    default:
      return shape_type(t);
  }
}

int bind(TZ_STREAM* s, std::vector<TZ_Binding>& binds, int column, void* area, int16_t* indicator) {
  if (s == nullptr || area == nullptr || indicator == nullptr) return TZE_INVALID_POINTER;
  if (column < 1 || static_cast<size_t>(column) > s->columns.size()) return TZE_INVALID_PARAM_VALUE;
  if (!bindable(s->columns[static_cast<size_t>(column - 1)].type)) return TZE_WRONG_COLUMN_TYPE;
  for (TZ_Binding& b : binds) {
    if (b.column == column) {
      b.area = area;
      b.indicator = indicator;
      return 0;
    }
  }
  binds.push_back(TZ_Binding{column, area, indicator});
  return 0;
}

// A copy of the shape with its compressed body, as a row to write carries it.
int set_shape_value(TZ_STREAM* s, int column, const HxShape* shape) {
  HxShape copy{};
  int rc = HxsShapeInit(&copy, nullptr);
  if (rc == 0) rc = HxShapeDuplicate(shape, &copy);
  if (rc == 0 && copy.comp.size <= 0) rc = TZS_feature_compress(&copy, 0);
  if (rc == 0) {
    rc = TZ_stream_set_value(s, column, &copy);
  } else {
    rc = rc == TZE_NO_MEMORY || rc == HX_OUT_OF_MEMORY ? TZE_OUT_OF_CLMEM : TZS_map_shape_error_to_tze(rc);
  }
  HxsShapeClear(&copy);
  return rc;
}

// A value in bound form of the given type into the row to write (set) or a parameter (param).
int take_bound(int32_t type, int32_t size, const void* area, int (*put)(void*, const void*), void* ctx,
               int (*put_shape)(void*, const HxShape*)) {
  switch (type) {
    case 5: {
      // UTF-8 of at most size characters becomes UTF-16 as it is; bytes that are not UTF-8 are refused.
      const auto* text = static_cast<const char*>(area);
      const size_t bytes = strlen(text);
      std::vector<char16_t> wide(bytes + 1);
      if (TZS_utf8_to_wstr_exact(wide.data(), wide.size(), text, size > 0 ? size : -1) != 0)
        return TZE_INVALID_PARAM_VALUE;
      return put(ctx, wide.data());
    }
    case 6:
    case 13:
    case 15: {
      const auto* blob = static_cast<const TZ_BLOB_INFO*>(area);
      if (blob->blob_length < 0 || (blob->blob_length > 0 && blob->blob_buffer == nullptr))
        return TZE_INVALID_PARAM_VALUE;
      _TZ_LargeObject lob{blob->blob_length, blob->blob_length, reinterpret_cast<unsigned char*>(blob->blob_buffer)};
      return put(ctx, &lob);
    }
    default:
      if (shape_type(type)) return put_shape(ctx, static_cast<const HxShape*>(area));
      return put(ctx, area);
  }
}

struct ColumnTarget {
  TZ_STREAM* s;
  int column;
};

}  // namespace

int tz_stream_fill_outputs(TZ_STREAM* s) {
  for (const TZ_Binding& b : s->output_binds) {
    const size_t i = static_cast<size_t>(b.column - 1);
    if (i >= s->columns.size()) continue;
    const _DB_ColumnDefinition& c = s->columns[i];
    if (s->row.indicators[i] == TZ_IND_NULL) {
      *b.indicator = TZ_IND_NULL;
      continue;
    }
    const void* v = s->row.values[i];
    int rc = 0;
    switch (c.type) {
      case 1:
        std::memcpy(b.area, v, 2);
        break;
      case 2:
      case 3:
        std::memcpy(b.area, v, 4);
        break;
      case 4:
      case 11:
        std::memcpy(b.area, v, 8);
        break;
      case 7:
        std::memcpy(b.area, v, sizeof(TZ_DATE));
        break;
      case 5:
        // UTF-8 of at most the column's size in characters (the area holds four bytes a character).
        rc = TZS_wstr_to_utf8_exact(static_cast<char*>(b.area), static_cast<size_t>(TZS_utf8_bytes_for(c.size)),
                                    static_cast<const char16_t*>(v), c.size);
        if (rc != 0) rc = TZE_INVALID_PARAM_VALUE;
        break;
      case 14: {
        // At most the column's size in characters (two units each at most).
        const auto* text = static_cast<const char16_t*>(v);
        const size_t units = TZS_wstr_char_prefix(text, TZS_wstrlen(text), static_cast<size_t>(c.size));
        std::memcpy(b.area, text, units * sizeof(char16_t));
        static_cast<char16_t*>(b.area)[units] = 0;
        break;
      }
      case 6:
      case 13:
      case 15: {
        const void* data = nullptr;
        int32_t length = 0;
        rc = TZ_stream_get_blob(s, b.column, &data, &length);
        if (rc != 0) break;
        auto* blob = static_cast<TZ_BLOB_INFO*>(b.area);
        // The record's former bytes are the caller's to release (TZ_blob_free) before the fetch.
        blob->blob_buffer = static_cast<char*>(std::malloc(length > 0 ? static_cast<size_t>(length) : 1));
        if (blob->blob_buffer == nullptr) {
          blob->blob_length = 0;
          rc = TZE_OUT_OF_CLMEM;
          break;
        }
        if (length > 0) std::memcpy(blob->blob_buffer, data, static_cast<size_t>(length));
        blob->blob_length = length;
        break;
      }
      default:
        if (shape_type(c.type)) rc = TZ_stream_get_shape(s, b.column, static_cast<HxShape*>(b.area));
        break;
    }
    if (rc != 0) return rc;
    *b.indicator = TZ_IND_VALUE;
  }
  return 0;
}

int tz_stream_take_inputs(TZ_STREAM* s) {
  for (const TZ_Binding& b : s->input_binds) {
    const size_t i = static_cast<size_t>(b.column - 1);
    if (i >= s->columns.size()) continue;
    int rc = 0;
    if (*b.indicator == TZ_IND_NULL) {
      rc = TZ_stream_set_null(s, b.column);
    } else {
      ColumnTarget t{s, b.column};
      rc = take_bound(
          s->columns[i].type, s->columns[i].size, b.area,
          [](void* ctx, const void* value) {
            auto* x = static_cast<ColumnTarget*>(ctx);
            return TZ_stream_set_value(x->s, x->column, value);
          },
          &t,
          [](void* ctx, const HxShape* shape) {
            auto* x = static_cast<ColumnTarget*>(ctx);
            return set_shape_value(x->s, x->column, shape);
          });
    }
    if (rc != 0) return rc;
  }
  return 0;
}

int tz_stream_take_parameter_binds(TZ_STREAM* s) {
  for (const TZ_Binding& b : s->parameter_binds) {
    const size_t i = static_cast<size_t>(b.column - 1);
    if (i >= s->params.size()) continue;
    // Parameter values travel without indicators: a null one cannot be sent.
    void* area = s->param_values[i];
    if (b.indicator != nullptr && *b.indicator == TZ_IND_NULL) return TZE_INVALID_PARAM_VALUE;
    struct ParamTarget {
      int32_t type, size;
      void* area;
    } t{s->params[i].type, s->params[i].size, area};
    int rc = take_bound(
        t.type, t.size, b.area,
        [](void* ctx, const void* value) {
          auto* x = static_cast<ParamTarget*>(ctx);
          return tz_copy_value(x->type, x->size, x->area, value);
        },
        &t, [](void*, const HxShape*) { return static_cast<int>(TZE_WRONG_COLUMN_TYPE); });
    if (rc != 0) return rc;
  }
  return 0;
}

extern "C" {

int TZ_stream_bind_output_column(TZ_STREAM* stream, int column, void* area, int16_t* indicator) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  return bind(stream, stream->output_binds, column, area, indicator);
}

int TZ_stream_bind_input_column(TZ_STREAM* stream, int column, void* area, int16_t* indicator) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  return bind(stream, stream->input_binds, column, area, indicator);
}

int TZ_stream_set_smallint(TZ_STREAM* stream, int column, const int16_t* value) {
  return TZ_stream_set_value(stream, column, value);
}
int TZ_stream_set_integer(TZ_STREAM* stream, int column, const int32_t* value) {
  return TZ_stream_set_value(stream, column, value);
}
int TZ_stream_set_float(TZ_STREAM* stream, int column, const float* value) {
  return TZ_stream_set_value(stream, column, value);
}
int TZ_stream_set_double(TZ_STREAM* stream, int column, const double* value) {
  return TZ_stream_set_value(stream, column, value);
}
int TZ_stream_set_int64(TZ_STREAM* stream, int column, const int64_t* value) {
  return TZ_stream_set_value(stream, column, value);
}
int TZ_stream_set_date(TZ_STREAM* stream, int column, const TZ_DATE* value) {
  return TZ_stream_set_value(stream, column, value);
}
int TZ_stream_set_string(TZ_STREAM* stream, int column, const char* value) {
  if (value == nullptr) return TZE_INVALID_POINTER;
  char16_t* wide = nullptr;
  int rc = TZS_utf8_to_wstr_alloc(value, 0, &wide);
  if (rc != 0) return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
  rc = TZ_stream_set_value(stream, column, wide);
  std::free(wide);
  return rc;
}
int TZ_stream_set_nstring(TZ_STREAM* stream, int column, const char16_t* value) {
  return TZ_stream_set_value(stream, column, value);
}
int TZ_stream_set_blob(TZ_STREAM* stream, int column, const TZ_BLOB_INFO* value) {
  if (value == nullptr) return TZE_INVALID_POINTER;
  if (value->blob_length < 0 || (value->blob_length > 0 && value->blob_buffer == nullptr))
    return TZE_INVALID_PARAM_VALUE;
  _TZ_LargeObject lob{value->blob_length, value->blob_length, reinterpret_cast<unsigned char*>(value->blob_buffer)};
  return TZ_stream_set_value(stream, column, &lob);
}
int TZ_stream_set_shape(TZ_STREAM* stream, int column, const HxShape* value) {
  if (stream == nullptr || value == nullptr) return TZE_INVALID_POINTER;
  return set_shape_value(stream, column, value);
}

}  // extern "C"
