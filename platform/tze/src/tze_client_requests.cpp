// tze_client_requests.cpp: the client side of the session's core requests (errors, transactions,
// stream life cycle, stream specification), each a thin call of TZ_request or its two halves.

#include <cstdio>
#include <cstring>
#include <new>

#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

int write_one_long(TZ_CHANNEL* ch, void* ctx) { return CH_write_long(ch, *static_cast<int32_t*>(ctx)); }

// Requests 0 and 2 put the error's code where other requests put their return code.
int read_ext_error_reply(TZ_CONNECTION* conn, TZ_EXTENDED_ERROR* err) {
  int32_t code = 0;
  int rc = tz_client_read_long(conn, &code);
  if (rc != 0) return rc;
  memset(err, 0, sizeof *err);
  if (code == 0) return 0;
  rc = tz_client_read_error_tail(conn, code, err);
  return rc != 0 ? rc : code;
}

struct ErrorStringArgs {
  int32_t code;
  char* buf;
};

int write_error_code(TZ_CHANNEL* ch, void* ctx) { return CH_write_long(ch, static_cast<ErrorStringArgs*>(ctx)->code); }

int read_error_text(TZ_CHANNEL* ch, void* ctx) {
  char* buf = static_cast<ErrorStringArgs*>(ctx)->buf;
  // A longer catalogue text arrives cut to the buffer; that is the text to show.
  int rc = CH_read_astring(ch, buf, TZ_ERROR_TEXT_BYTES);
  if (rc == TZE_INVALID_PARAM_VALUE) rc = 0;
  if (rc != 0) buf[0] = '\0';
  return rc;
}

struct StreamCloseArgs {
  int32_t id;
  int32_t reset;
};

int write_close_args(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<StreamCloseArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  return rc != 0 ? rc : CH_write_long(ch, a->reset);
}

int write_spec(TZ_CHANNEL* ch, void* ctx) {
  const int32_t* spec = static_cast<const int32_t*>(ctx);
  for (int i = 0; i < 10; ++i) {
    int rc = CH_write_long(ch, spec[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

extern "C" {

int TZ_connection_get_ext_error(TZ_CONNECTION* conn, TZ_EXTENDED_ERROR* err) {
  if (!err) return TZE_INVALID_POINTER;
  // A request refused here was never the session's to tell.
  if (conn != nullptr && conn->refusal.tze_error != 0 && conn->refusal_at == conn->requests_sent) {
    *err = conn->refusal;
    return err->tze_error;
  }
  int rc = tz_client_send(conn, 0, nullptr, nullptr);
  return rc != 0 ? rc : read_ext_error_reply(conn, err);
}

int TZ_stream_get_ext_error(TZ_STREAM* stream, TZ_EXTENDED_ERROR* err) {
  if (!stream || !err) return TZE_INVALID_POINTER;
  // A refusal of this library's own is not the session's to tell: nothing of it was sent.
  if (stream->refusal.tze_error != 0 && stream->conn != nullptr && stream->refusal_at == stream->conn->requests_sent) {
    *err = stream->refusal;
    return err->tze_error;
  }
  if (TZ_CONNECTION* c = stream->conn; c != nullptr && c->refusal.tze_error != 0 && c->refusal_at == c->requests_sent) {
    *err = c->refusal;
    return err->tze_error;
  }
  int32_t id = stream->id;
  int rc = tz_client_send(stream->conn, 2, write_one_long, &id);
  return rc != 0 ? rc : read_ext_error_reply(stream->conn, err);
}

int TZ_connection_get_error_string(TZ_CONNECTION* conn, int code, char* buf) {
  if (!buf) return TZE_INVALID_POINTER;
  buf[0] = '\0';
  ErrorStringArgs args{code, buf};
  int rc = TZE_OUT_OF_CONTEXT;
  if (conn && !conn->ended && !conn->broken) rc = TZ_request(conn, 1, write_error_code, read_error_text, &args);
  // Without a catalogue text (-1011, no session) the library's own text stands in.
  if (rc != 0 || buf[0] == '\0') snprintf(buf, TZ_ERROR_TEXT_BYTES, "%s", TZ_error_get_string(code));
  return 0;
}

int TZ_connection_start_transaction(TZ_CONNECTION* conn) { return TZ_request(conn, 20, nullptr, nullptr, nullptr); }

int TZ_connection_commit_transaction(TZ_CONNECTION* conn) { return TZ_request(conn, 21, nullptr, nullptr, nullptr); }

int TZ_connection_rollback_transaction(TZ_CONNECTION* conn) { return TZ_request(conn, 22, nullptr, nullptr, nullptr); }

int TZ_connection_set_stream_spec(TZ_CONNECTION* conn, const int32_t spec[10]) {
  if (!spec) return TZE_INVALID_POINTER;
  return TZ_request(conn, 47, write_spec, nullptr, const_cast<int32_t*>(spec));
}

int TZ_connection_get_stream_spec(TZ_CONNECTION* conn, int32_t spec[10]) {
  if (!spec) return TZE_INVALID_POINTER;
  // The ten entries come without a return code in front.
  int rc = tz_client_send(conn, 48, nullptr, nullptr);
  for (int i = 0; rc == 0 && i < 10; ++i) rc = tz_client_read_long(conn, &spec[i]);
  return rc;
}

int TZ_stream_create(TZ_CONNECTION* conn, TZ_STREAM** stream) {
  if (!stream) return TZE_INVALID_POINTER;
  *stream = nullptr;
  TZ_STREAM* s = new (std::nothrow) TZ_STREAM();
  if (!s) return TZE_OUT_OF_CLMEM;
  // The first long is the new stream's id (from 1 up) or, when not positive, the failure code.
  int rc = tz_client_send(conn, 44, nullptr, nullptr);
  if (rc == 0) rc = tz_client_read_long(conn, &s->id);
  if (rc == 0 && s->id <= 0) rc = s->id != 0 ? s->id : TZE_FAILURE;
  if (rc == 0) rc = tz_client_read_long(conn, &s->min_size);
  if (rc == 0) rc = tz_client_read_long(conn, &s->max_size);
  if (rc == 0) rc = tz_client_read_long(conn, &s->max_objects);
  if (rc == 0) rc = tz_client_read_long(conn, &s->raster_size);
  if (rc != 0) {
    delete s;
    return rc;
  }
  s->conn = conn;
  *stream = s;
  return 0;
}

int TZ_stream_get_id(TZ_STREAM* stream) { return stream ? stream->id : 0; }

int TZ_stream_get_buffer_sizes(TZ_STREAM* stream, int32_t* min_size, int32_t* max_size,
                               int32_t* max_objects, int32_t* raster_size) {
  if (!stream || !min_size || !max_size || !max_objects || !raster_size) return TZE_INVALID_POINTER;
  *min_size = stream->min_size;
  *max_size = stream->max_size;
  *max_objects = stream->max_objects;
  *raster_size = stream->raster_size;
  return 0;
}

int TZ_stream_free(TZ_STREAM* stream) {
  if (!stream) return 0;
  int32_t id = stream->id;
  int rc = TZ_request(stream->conn, 45, write_one_long, nullptr, &id);
  delete stream;
  return rc;
}

int TZ_stream_set_state64(TZ_STREAM* stream, int64_t state_id, int64_t difference_id, int32_t difference_type) {
  if (!stream) return TZE_INVALID_POINTER;
  const int32_t id = stream->id;
  return tz_call(stream->conn, 119, {[&](TZ_CHANNEL* ch) {
                                       int rc = CH_write_long(ch, id);
                                       if (rc == 0) rc = tz_write_state_id(ch, state_id);
                                       if (rc == 0) rc = tz_write_state_id(ch, difference_id);
                                       return rc != 0 ? rc : CH_write_long(ch, difference_type);
                                     },
                                     nullptr});
}

int TZ_stream_close(TZ_STREAM* stream, int reset) {
  if (!stream) return TZE_INVALID_POINTER;
  // Rows a buffered write still gathers here go to the session first; a failure there is the close's answer.
  int flushed = tz_stream_send_gathered(stream);
  StreamCloseArgs args{stream->id, reset ? 1 : 0};
  int rc = TZ_request(stream->conn, 46, write_close_args, nullptr, &args);
  tz_stream_write_closed(stream, reset);
  return flushed != 0 && rc != TZE_NET_FAILURE ? flushed : rc;
}

}  // extern "C"
