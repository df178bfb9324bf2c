// tze_client_ssa.cpp: the client calls that run server-side functions through a stream (requests 126, 127,
// 128) and the two equivalence requests the session takes without a reply (123, 124).
#include <string>
#include <vector>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

struct InvokeArgs {
  int32_t id;
  int16_t direction;
  int16_t count;
  const _TZ_ParamInfo* inputs;
  const void* const* values;
  std::u16string library;
  // Copies of the shape inputs, compressed for sending (null for other inputs).
  std::vector<HxShape*> shapes;
  ~InvokeArgs() {
    for (HxShape* s : shapes) HxShapeFree(s);
  }
};

int write_value(TZ_CHANNEL* ch, int32_t type, const void* v) {
  switch (type) {
    case 1: return CH_write_short(ch, *static_cast<const int16_t*>(v));
    case 2: return CH_write_long(ch, *static_cast<const int32_t*>(v));
    case 3: return CH_write_float(ch, *static_cast<const float*>(v));
    case 4: return CH_write_lfloat(ch, *static_cast<const double*>(v));
    case 5:
    case 14: return CH_write_dynamic_string(ch, static_cast<const char16_t*>(v));
    case 7: return CH_write_date(ch, static_cast<const TZ_DATE*>(v));
    case 6:
    case 13: {
      // The length, then the bytes as they are.
      const auto* lob = static_cast<const _TZ_LargeObject*>(v);
      return CH_write_block(ch, lob->data, lob->length);
    }
    default: return TZE_INVALID_PARAM_VALUE;
  }
}

// Sends request 126 up to its last part. A shape is announced (status 0) and sent once the session answers that
// it has a record for it (*answer its refusal otherwise, which ends the request).
int send_invoke(TZ_CONNECTION* conn, InvokeArgs* a, int32_t* answer) {
  TZ_CHANNEL* ch = conn->channel;
  int rc = CH_write_long(ch, 126);
  if (rc == 0) rc = CH_write_long(ch, a->id);
  if (rc == 0) rc = CH_write_short(ch, a->direction);
  if (rc == 0) rc = CH_write_input_desc(ch, a->count, a->inputs);
  for (int i = 0; rc == 0 && i < a->count; ++i) {
    if (a->inputs[i].type != 8) {
      rc = write_value(ch, a->inputs[i].type, a->values[i]);
      continue;
    }
    if ((rc = CH_write_long(ch, 0)) != 0 || (rc = CH_flush(ch)) != 0) break;
    if ((rc = tz_client_read_long(conn, answer)) != 0 || *answer != 0) return rc;
    rc = CH_write_compressed_feature(ch, a->shapes[size_t(i)]);
  }
  if (rc == 0) rc = CH_write_string(ch, a->library.c_str());
  // Then each shape's reference, each answered; the first refusal is the request's answer as well.
  for (int i = 0; rc == 0 && i < a->count; ++i) {
    if (a->inputs[i].type != 8) continue;
    if ((rc = CH_write_coordref(ch, a->shapes[size_t(i)]->coordref)) != 0 || (rc = CH_flush(ch)) != 0) break;
    if ((rc = tz_client_read_long(conn, answer)) != 0) return rc;
    if (*answer != 0) break;
  }
  if (rc == 0) rc = CH_flush(ch);
  if (rc != 0) {
    conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  return tz_client_read_long(conn, answer);
}

bool sendable(int32_t type) { return (type >= 1 && type <= 8) || type == 13 || type == 14; }

}  // namespace

extern "C" {

int TZ_stream_invoke_ssa(TZ_STREAM* stream, int16_t direction, int16_t count, const _TZ_ParamInfo* inputs,
                         const void* const* values, const char* library) {
  if (stream == nullptr || library == nullptr || (count > 0 && (inputs == nullptr || values == nullptr)))
    return tz_forget_bad_text(TZE_INVALID_POINTER);
  if ((direction != 1 && direction != 2) || count < 0) return tz_forget_bad_text(TZE_INVALID_PARAM_VALUE);
  InvokeArgs a{stream->id, direction, count, inputs, values, tz_u16(library), {}};
  // A text input (or the library's name) the caller converted was not UTF-8: nothing is kept to send.
  if (tz_bad_text().pending) return tz_stream_refuse_bad_text(stream);
  a.shapes.assign(size_t(count), nullptr);
  for (int i = 0; i < count; ++i) {
    if (values[i] == nullptr) return TZE_INVALID_POINTER;
    if (!sendable(inputs[i].type)) return TZE_INVALID_PARAM_VALUE;
    if (inputs[i].type != 8) continue;
    // The caller's shape is not touched: a copy is compressed for sending.
    const auto* shape = static_cast<const HxShape*>(values[i]);
    if (shape->coordref == nullptr) return TZE_INVALID_PARAM_VALUE;
    HxShape*& copy = a.shapes[size_t(i)];
    if (HxShapeCreate(shape->coordref, &copy) != 0 || HxShapeDuplicate(shape, copy) != 0) return TZE_OUT_OF_CLMEM;
    int rc = TZS_feature_compress(copy, 0);
    if (rc != 0) return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
  }
  if (stream->conn->ended) return TZE_OUT_OF_CONTEXT;
  if (stream->conn->broken) return TZE_NET_FAILURE;
  tz_stream_clear_setup(stream);
  tz_stream_write_closed(stream, 0);
  int32_t answer = 0;
  int rc = send_invoke(stream->conn, &a, &answer);
  if (rc != 0) return rc;
  if (answer != 0) return answer;
  TZ_CHANNEL* ch = stream->conn->channel;
  int32_t n = 0;
  rc = CH_read_long(ch, &n);
  if (rc == 0 && (n < 0 || n > CH_MAX_LIST_ITEMS)) rc = TZE_NET_FAILURE;
  if (rc == 0) {
    stream->columns.assign(static_cast<size_t>(n), _DB_ColumnDefinition{});
    stream->extras.assign(static_cast<size_t>(n), TZ_ResultColumn{});
    for (_DB_ColumnDefinition& c : stream->columns) {
      if (rc == 0) rc = CH_read_column_def(ch, &c);
    }
  }
  // The reference of the plug-in's shapes serves every shape column.
  HxCoordRef* cr = nullptr;
  if (rc == 0 && HxCoordRefCreate(&cr) != 0) return TZE_OUT_OF_CLMEM;
  if (rc == 0) rc = CH_read_coordref(ch, cr);
  if (rc != 0) {
    HxCoordRefFree(cr);
    stream->conn->broken = 1;
    tz_stream_clear_setup(stream);
    return TZE_NET_FAILURE;
  }
  for (size_t i = 0; i < stream->columns.size(); ++i) {
    const int32_t t = stream->columns[i].type;
    if (t != 8 && !(t >= 20 && t <= 31)) continue;
    if (HxCoordRefCreate(&stream->extras[i].coordref) != 0 ||
        HxCoordRefDuplicate(cr, stream->extras[i].coordref) != 0) {
      HxCoordRefFree(cr);
      return TZE_OUT_OF_CLMEM;
    }
  }
  HxCoordRefFree(cr);
  if ((rc = tz_stream_make_row(stream)) != 0) return rc;
  stream->ssa_rows = direction == 1 ? 1 : 0;
  if (direction == 2) tz_stream_ssa_insert_ready(stream);
  return 0;
}

int TZ_stream_set_ssa_filter(TZ_STREAM* stream, const char* library, const char* filter) {
  if (stream == nullptr || library == nullptr || filter == nullptr) return TZE_INVALID_POINTER;
  struct Args {
    int32_t id;
    std::u16string library, filter;
  } a{stream->id, tz_u16(library), tz_u16(filter)};
  const int rc = TZ_request(stream->conn, 127, [](TZ_CHANNEL* ch, void* ctx) {
    auto* x = static_cast<Args*>(ctx);
    int rc = CH_write_long(ch, x->id);
    if (rc == 0) rc = CH_write_string(ch, x->library.c_str());
    if (rc == 0) rc = CH_write_dynamic_string(ch, x->filter.c_str());
    return rc;
  }, nullptr, &a);
  if (rc == 0) stream->ssa_rows = 1;
  return rc;
}

int TZ_stream_execute_ssa(TZ_STREAM* stream) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  if (stream->write_kind != 0) return TZ_stream_execute_insert(stream);
  return tz_stream_execute(stream, 128);
}

int TZ_stream_equivalence_rows(TZ_CONNECTION* conn) { return tz_client_send(conn, 123, nullptr, nullptr); }
int TZ_stream_unequivalence_rows(TZ_CONNECTION* conn) { return tz_client_send(conn, 124, nullptr, nullptr); }

}  // extern "C"
