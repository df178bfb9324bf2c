// plugin_requests.cpp: request handlers that run server-side functions through a stream, and the insert
// workers of a stream whose rows go to its plug-in. The plug-in itself is driven through plugin_host.h.
#include "server/plugin_requests.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "hx/hx.h"
#include "schema/process_info.h"
#include "server/insert_streams.h"
#include "server/plugin_host.h"
#include "server/query_engine.h"
#include "server/query_setup.h"
#include "server/request_args.h"
#include "server/session_end.h"
#include "server/streams.h"
#include "server/write_intake.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_streambuf.h"
#include "tze/tze_string.h"

namespace {

constexpr int kNameUnits = 513;  // a library name as the host keeps it, with its terminator
constexpr int kExecError = TZE_SSA_EXEC_ERROR;

// The input values of a call, freed with the handler.
struct Inputs {
  int16_t count = 0;
  _TZ_ParamInfo* desc = nullptr;
  std::vector<void*> values;
  bool has_shape() const {
    for (int i = 0; i < count; ++i) {
      if (desc[i].type == 8) return true;
    }
    return false;
  }
  ~Inputs() {
    for (int i = 0; i < int(values.size()); ++i) {
      if (values[size_t(i)] == nullptr) continue;
      const int32_t t = desc[i].type;
      if (t == 5 || t == 14) {
        CH_free(values[size_t(i)]);
      } else if (t == 6 || t == 13) {
        auto* lob = static_cast<_TZ_LargeObject*>(values[size_t(i)]);
        std::free(lob->data);
        std::free(lob);
      } else if (t == 8) {
        HxShapeFree(static_cast<HxShape*>(values[size_t(i)]));
      } else {
        std::free(values[size_t(i)]);
      }
    }
    std::free(desc);
  }
};

template <typename T>
void* boxed(const T& v) {
  void* p = std::malloc(sizeof(T));
  if (p != nullptr) std::memcpy(p, &v, sizeof(T));
  return p;
}

template <typename T>
int read_boxed(TZ_CHANNEL* ch, int (*reader)(TZ_CHANNEL*, T*), void** v) {
  T x{};
  int rc = reader(ch, &x);
  if (rc == 0) *v = boxed(x);
  return rc;
}

// Reads the value of input i by its described type. 0, or the request's answer: the client sends the inputs
// after a failed one all the same, so every failure but a shape's leaves the channel broken (the session ends
// after the answer). A shape is asked for: the client sends a status, hears whether the session has a record
// for it, and only then sends it; *answered says the failure was told the client already.
int read_input(TZ_CHANNEL* ch, srvr_info* server, Inputs& in, int i, bool* answered) {
  const int32_t type = in.desc[i].type;
  void* v = nullptr;
  int rc = 0;
  switch (type) {
    case 1:
      rc = read_boxed<int16_t>(ch, CH_read_short, &v);
      break;
    case 2:
      rc = read_boxed<int32_t>(ch, CH_read_long, &v);
      break;
    case 3:
      rc = read_boxed<float>(ch, CH_read_float, &v);
      break;
    case 4:
      rc = read_boxed<double>(ch, CH_read_lfloat, &v);
      break;
    case 5:
    case 14: {
      char16_t* text = nullptr;
      rc = CH_read_dynamic_string(ch, &text);
      if (rc != 0) {
        CH_break_input(ch);
        return sv_text_failure(rc);
      }
      in.values[size_t(i)] = text;
      return 0;
    }
    case 7:
      rc = read_boxed<TZ_DATE>(ch, CH_read_date, &v);
      break;
    case 6:
    case 13: {
      int32_t length = 0;
      if (CH_read_long(ch, &length) != 0) return TZE_NET_FAILURE;
      auto* lob = static_cast<_TZ_LargeObject*>(std::calloc(1, sizeof(_TZ_LargeObject)));
      void* data = length > 0 ? std::malloc(size_t(length)) : nullptr;
      const bool failed = lob == nullptr || (length > 0 && data == nullptr);
      if (lob != nullptr) {
        lob->data = static_cast<unsigned char*>(data);
        lob->capacity = length > 0 ? length : 0;
        in.values[size_t(i)] = lob;
      } else {
        std::free(data);
      }
      _TZ_LargeObject scratch{};
      rc = TZS_read_direct_blob(ch, length, server->max_blob_size, failed ? 1 : 0, -1, failed ? &scratch : lob);
      if (rc == 0 && !failed) return 0;
      CH_break_input(ch);
      return rc != 0 ? rc : TZE_OUT_OF_SVMEM;
    }
    case 8: {
      int32_t status = 0;
      if (CH_read_long(ch, &status) != 0) return TZE_NET_FAILURE;
      // A client that has no shape to send sends nothing more.
      if (status != 0) {
        CH_break_input(ch);
        return status;
      }
      HxShape* shape = nullptr;
      rc = HxShapeCreate(nullptr, &shape) != 0 ? TZE_OUT_OF_SVMEM : 0;
      *answered = true;
      clntret(ch, rc);
      if (rc != 0) return rc;
      in.values[size_t(i)] = shape;
      rc = CH_read_compressed_feature(ch, shape);
      if (rc == 0) return 0;
      // The shape's bytes were read: the answer comes after the rest of the request like any other's.
      *answered = false;
      if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
      if (rc != TZE_INVALID_PARAM_VALUE && rc != TZE_OUT_OF_SVMEM) return TZE_NET_FAILURE;
      CH_break_input(ch);
      return rc;
    }
    default:
      // The bytes of an unknown type cannot be skipped.
      return CH_break_input(ch);
  }
  if (rc != 0) return TZE_NET_FAILURE;
  if (v == nullptr) {
    CH_break_input(ch);
    return TZE_OUT_OF_SVMEM;
  }
  in.values[size_t(i)] = v;
  return 0;
}

// The plug-in's columns, then the reference of its shapes.
int write_columns(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  int rc = CH_write_long(ch, s->column_count);
  for (int i = 0; rc == 0 && i < s->column_count; ++i) rc = CH_write_column_def(ch, &s->columns[i]);
  if (rc == 0) rc = CH_write_coordref(ch, s->ssa_coordref);
  if (rc == 0) rc = CH_flush(ch);
  return rc;
}

void count_written(_SV_StreamRecord* s) {
  srvr_info* server = s->owner;
  if (server->pinfo == nullptr) return;
  server->pinfo->wcount++;
  if (server->shared != nullptr) SM_pinfo_update(server->shared, server->pinfo);
}

// Every shape column's row shape takes the stream's reference: a client's shape comes without one, and a column
// the plug-in described has no layer to give it.
int prepare_row_shapes(_SV_StreamRecord* s) {
  for (int i = 0; i < s->column_count; ++i) {
    if (!sv_is_shape_type(s->columns[i].type) || s->values == nullptr || s->values[i] == nullptr) continue;
    auto* shape = static_cast<HxShape*>(s->values[i]);
    if (shape->coordref == nullptr && HxCoordRefCreate(&shape->coordref) != 0) return TZE_OUT_OF_SVMEM;
    if (HxCoordRefDuplicate(s->ssa_coordref, shape->coordref) != 0) return TZE_OUT_OF_SVMEM;
  }
  return 0;
}

// A plug-in step's result for a row of an insert: -4 counts as a failure of the plug-in as well.
int row_result(_SV_StreamRecord* s, int rc) {
  if (rc == 0) return 0;
  if (s->xerr.code == 0) {
    s->xerr.code = kExecError;
    s->xerr.native_code = rc;
  }
  return rc == TZE_FINISHED ? kExecError : rc;
}

// A refusal before the plug-in host has read the shapes' references: the client sends the first one and waits for
// its answer, so that one is read and answered with the refusal, then the refusal ends the request.
int refuse(srvr_info* server, const Inputs& in, int code) {
  if (in.has_shape()) {
    HxCoordRef* scratch = nullptr;
    int rc = HxCoordRefCreate(&scratch) != 0 ? TZE_OUT_OF_SVMEM : CH_read_coordref(server->channel, scratch);
    HxCoordRefFree(scratch);
    if (rc != 0 && rc != TZE_INVALID_PARAM_VALUE) return sv_answer(server, CH_break_input(server->channel));
    clntret(server->channel, code);
  }
  return sv_answer(server, code);
}

}  // namespace

extern "C" {

int SV_stream_equivalence_rows(srvr_info*) { return 0; }
int SV_stream_unequivalence_rows(srvr_info*) { return 0; }

int SV_stream_invoke_ssa(srvr_info* server) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0;
  int16_t direction = 0;
  Inputs in;
  if (CH_read_long(ch, &id) != 0 || CH_read_short(ch, &direction) != 0 ||
      CH_read_input_desc(ch, &in.count, &in.desc) != 0)
    return sv_answer(server, TZE_NET_FAILURE);
  if (in.count < 0) return sv_answer(server, CH_break_input(ch));
  in.values.assign(size_t(in.count), nullptr);
  for (int i = 0; i < in.count; ++i) {
    bool answered = false;
    int rc = read_input(ch, server, in, i, &answered);
    if (rc != 0) return answered ? rc : sv_answer(server, rc);
  }
  char16_t name[kNameUnits] = {0};
  int rc = CH_read_string(ch, name, kNameUnits);
  if (rc == TZE_NET_FAILURE || CH_input_broken(ch)) return sv_answer(server, TZE_NET_FAILURE);
  _SV_StreamRecord* s = nullptr;
  if (get_stream_handle(id, server, &s) != 0) return refuse(server, in, TZE_INVALID_STREAM);
  stream_clear_error(s);
  if (rc != 0) return refuse(server, in, rc);
  if (direction != 1 && direction != 2) return refuse(server, in, TZE_INVALID_PARAM_VALUE);
  // The stream is set up afresh: its plug-in gives the columns. Another set-up is closed; the plug-in's own
  // columns go, while its library stays loaded for a second function of it.
  if (s->query_by_session || s->operation_mode != 0) {
    stream_close(s, 0);
  } else {
    stream_release_columns(s);
    s->ssa_described = 0;
  }
  s->ssa_direction = 0;
  HxCoordRef* cr = nullptr;
  if (HxCoordRefCreate(&cr) != 0) return refuse(server, in, TZE_OUT_OF_SVMEM);
  rc = init_SSA(server, s, in.desc, in.values.data(), name, in.count, cr);
  // The reference the plug-in set for its shapes is the stream's, and the one the client hears.
  if (rc == 0 && HxCoordRefDuplicate(cr, s->ssa_coordref) != 0) rc = TZE_OUT_OF_SVMEM;
  HxCoordRefFree(cr);
  if (rc == 0) rc = prepare_row_shapes(s);
  // The buffers are taken before the answer, so that a stream answered 0 is ready.
  if (rc == 0) rc = stream_get_buffers(s, direction == 1 ? SV_BUFFERS_SEND : SV_BUFFERS_RECEIVE);
  if (rc == 0) {
    s->ssa_direction = direction;
    s->query_by_session = 0;
  } else {
    sv_ssa_release(s);
    stream_release_columns(s);
    s->ssa_described = 0;
  }
  return sv_reply(server, rc, [&] { return write_columns(ch, s); });
}

int SV_stream_set_ssa_filter(srvr_info* server) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0;
  if (CH_read_long(ch, &id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  char16_t name[kNameUnits] = {0};
  int rc = CH_read_string(ch, name, kNameUnits);
  if (rc == TZE_NET_FAILURE) return sv_answer(server, rc);
  char16_t* filter = nullptr;
  int r = CH_read_dynamic_string(ch, &filter);
  if (r == TZE_NET_FAILURE) return sv_answer(server, r);
  if (r != 0 && rc == 0) rc = sv_text_failure(r);
  _SV_StreamRecord* s = nullptr;
  if (rc == 0 && get_stream_handle(id, server, &s) != 0) rc = TZE_INVALID_STREAM;
  if (rc == 0) {
    stream_clear_error(s);
    // Only a query the session set up can be filtered: the plug-in sees its rows.
    if (!s->query_by_session || s->column_count <= 0) rc = TZE_OUT_OF_CONTEXT;
  }
  if (rc == 0) {
    _TZ_ParamInfo desc{5, int32_t(TZS_wstrlen(filter))};
    void* values[1] = {filter};
    rc = init_SSA(server, s, &desc, values, name, 1, nullptr);
  }
  CH_free(filter);
  return sv_answer(server, rc);
}

int SV_stream_execute_ssa(srvr_info* server) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0;
  if (CH_read_long(ch, &id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  _SV_StreamRecord* s = nullptr;
  if (get_stream_handle(id, server, &s) != 0) return sv_answer(server, TZE_INVALID_STREAM);
  stream_clear_error(s);
  // Progress goes only to the execute that the client's wish came just before.
  s->ssa_progress = server->progress_wanted_stream == id ? 1 : 0;
  s->ssa_cancelled = 0;
  s->ssa_progress_sent_ns = 0;
  server->progress_wanted_stream = 0;
  int rc = 0;
  if (!s->ssa_active || s->ssa_direction == 0) {
    rc = sv_answer(server, TZE_OUT_OF_CONTEXT);
  } else if (s->ssa_direction == 1) {
    rc = execute_stream(ch, s);
  } else if (s->write_mode == 1) {
    rc = execute_buffered_insert_ssa(ch, s, 0);
  } else {
    rc = sv_answer(server, execute_insert_ssa(ch, s));
  }
  // Following the execute ends with its answer: a cancel that comes later is the request loop's to drop.
  s->ssa_progress = 0;
  s->ssa_cancelled = 0;
  s->ssa_progress_sent_ns = 0;
  return rc;
}

int SV_stream_message(srvr_info* server, int code) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return TZE_NET_FAILURE;
  // A wish holds for the next request only (the loop clears it after each); a cancel here came too late.
  if (code == CH_MSG_PROGRESS_WANTED) server->progress_wanted_stream = id;
  return 0;
}

int execute_insert_ssa(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  int lobs = 0, xml = 0;
  int rc = S_execute_insert_update(ch, s, &lobs, &xml, nullptr);
  if (rc != 0) return rc;
  rc = SSA_stream_execute(s, 0);
  S_free_long_columns(0, s);
  if (rc == 0) count_written(s);
  return rc == TZE_FINISHED ? 0 : rc;
}

int execute_buffered_insert_ssa(TZ_CHANNEL* ch, _SV_StreamRecord* s, int) {
  const int pending = s->xerr.code;
  if (CH_write_long(ch, pending) != 0 || CH_flush(ch) != 0) {
    s->xerr.code = TZE_NET_FAILURE;
    return TZE_NET_FAILURE;
  }
  if (pending != 0) return 0;
  if (int rc = sv_receive_write_buffer(s)) return rc;
  SB_BUFFER* sb = s->transfer_buffer->buffer;
  int result = 0;
  if (SB_is_out_of_band(sb)) {
    int lobs = 0, xml = 0;
    result = S_execute_insert_update(ch, s, &lobs, &xml, nullptr);
    if (result == 0) {
      result = row_result(s, SSA_stream_execute(s, 0));
      S_free_long_columns(0, s);
      if (result == 0) count_written(s);
    }
  } else {
    for (;;) {
      int lobs = 0, xml = 0;
      int rc = sv_take_buffered_row(ch, s, 0, &lobs, &xml);
      if (rc == TZE_FINISHED) break;
      if (rc == 0) {
        rc = row_result(s, SSA_stream_execute(s, 0));
        S_free_long_columns(0, s);
      }
      if (rc != 0) {
        result = rc;
        // The large objects of the rows left still come: they are read so the channel stays in step.
        if (rc != TZE_NET_FAILURE) S_read_unrequired_blobs(ch, s);
        break;
      }
      count_written(s);
    }
  }
  if (result != 0 && s->xerr.code == 0) s->xerr.code = result;
  if (result == 0 && s->xerr.code != 0) result = s->xerr.code;
  return result;
}

}  // extern "C"
