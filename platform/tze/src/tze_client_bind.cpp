// tze_client_bind.cpp: a stream's columns bound to a caller's value areas (the location engine's rows), and the
// typed setters of the row to write. The fetch (tze_client_query.cpp) and the write road (tze_client_edit.cpp)
// move the bound values, through the bound forms of tze_client_bound.cpp.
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
#include "tze_client_text.h"

namespace {

// Records where a column's value lives. The binding keeps the two pointers, not a copy of what
// they point to, so area and indicator must stay valid for as long as the stream may move values
// through them.
int bind(TZ_STREAM* s, std::vector<TZ_Binding>& binds, int column, void* area, int16_t* indicator) {
  if (s == nullptr || area == nullptr || indicator == nullptr) return TZE_INVALID_POINTER;
  // Columns count from 1: with three columns, 1 to 3 pass while 0 and 4 are refused. This must
  // come before the type test, which indexes the vector with column - 1.
  if (column < 1 || static_cast<size_t>(column) > s->columns.size()) return TZE_INVALID_PARAM_VALUE;
  if (!tz_bound_type(s->columns[static_cast<size_t>(column - 1)].type)) return TZE_WRONG_COLUMN_TYPE;
  // Binding a column again replaces its entry in place, so a list holds at most one binding per
  // column.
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

}  // namespace

extern "C" {

int TZ_stream_bind_output_column(TZ_STREAM* stream, int column, void* area, int16_t* indicator) {
  // Tested here as well as in bind, because the next line already reaches into the stream for its
  // list.
  if (stream == nullptr) return TZE_INVALID_POINTER;
  return bind(stream, stream->output_binds, column, area, indicator);
}

// Input and output bindings are separate lists, so one column may use different areas for reading
// and writing.
int TZ_stream_bind_input_column(TZ_STREAM* stream, int column, void* area, int16_t* indicator) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  return bind(stream, stream->input_binds, column, area, indicator);
}

// The typed setters pass the pointer on as it is; the type in the name is not compared with the
// column's type here.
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
  int rc = tz_u16_alloc(value, &wide);
  // Text that cannot be converted is refused through the stream, with words describing it. Without
  // a stream there is nowhere to put them, so the bare code is returned below.
  if (rc == TZE_INVALID_PARAM_VALUE && stream != nullptr) return tz_stream_refuse(stream, rc, tz_bad_text_words(value));
  if (rc != 0) return rc;
  rc = TZ_stream_set_value(stream, column, wide);
  // The wide copy lives only for this call, so TZ_stream_set_value must be done with it when it
  // returns.
  std::free(wide);
  return rc;
}
int TZ_stream_set_nstring(TZ_STREAM* stream, int column, const char16_t* value) {
  return TZ_stream_set_value(stream, column, value);
}
int TZ_stream_set_blob(TZ_STREAM* stream, int column, const TZ_BLOB_INFO* value) {
  if (value == nullptr) return TZE_INVALID_POINTER;
  // A length of 0 is valid with a null buffer; a positive length needs one.
  if (value->blob_length < 0 || (value->blob_length > 0 && value->blob_buffer == nullptr))
    return TZE_INVALID_PARAM_VALUE;
  // The wrapper sits on the stack and points at the caller's bytes without copying them.
  _TZ_LargeObject lob{value->blob_length, value->blob_length, reinterpret_cast<unsigned char*>(value->blob_buffer)};
  return TZ_stream_set_value(stream, column, &lob);
}

}  // extern "C"
