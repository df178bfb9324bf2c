// tze_client_io.cpp: the exchange of requests on an open connection: a code and its arguments sent (a raster load
// left open ended first), longs, answers (with the progress messages ahead of them) and error tails read, and the
// generic request call that every TZ_ request function is built on. A failed read or write marks the connection
// broken.
#include <cstdio>
#include <cstring>

#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze/tze_rasterbuf.h"
#include "tze_client_internal.h"

int tz_read_error_tail(TZ_CHANNEL* ch, int32_t code, TZ_EXTENDED_ERROR* err) {
  memset(err, 0, sizeof *err);
  err->tze_error = code;
  int rc = CH_read_long(ch, &err->dbms_error);
  // An over-long text arrives cut; that is still the text to show.
  if (rc == 0) {
    rc = CH_read_astring(ch, err->err_msg1, sizeof err->err_msg1);
    if (rc == TZE_INVALID_PARAM_VALUE) rc = 0;
  }
  if (rc == 0) {
    rc = CH_read_astring(ch, err->err_msg2, sizeof err->err_msg2);
    if (rc == TZE_INVALID_PARAM_VALUE) rc = 0;
  }
  return rc == 0 ? 0 : TZE_NET_FAILURE;
}

int tz_client_send(TZ_CONNECTION* conn, int code, TZ_WriteArgs write_args, void* ctx) {
  if (!conn) return TZE_INVALID_POINTER;
  if (conn->ended) return TZE_OUT_OF_CONTEXT;
  if (conn->broken) return TZE_NET_FAILURE;
  // A raster load left unfinished would take this request's bytes for its next load.
  if (conn->raster_load != nullptr) {
    if (int rc = tz_end_raster_load(conn)) return rc;
  }
  // Reading an error's texts keeps a refusal made here; any other request ends it.
  if (code < 0 || code > 2) ++conn->requests_sent;
  int rc = CH_write_long(conn->channel, code);
  if (rc == 0 && write_args) rc = write_args(conn->channel, ctx);
  if (rc == 0) rc = CH_flush(conn->channel);
  if (rc != 0) {
    conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  return 0;
}

int tz_stream_refuse(TZ_STREAM* stream, int code, const std::string& words) {
  stream->refusal = TZ_EXTENDED_ERROR{};
  stream->refusal.tze_error = code;
  snprintf(stream->refusal.err_msg2, sizeof stream->refusal.err_msg2, "%s", words.c_str());
  stream->refusal_at = stream->conn != nullptr ? stream->conn->requests_sent : 0;
  return code;
}

int tz_client_read_long(TZ_CONNECTION* conn, int32_t* v) {
  if (CH_read_long(conn->channel, v) != 0) {
    conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  return 0;
}

int tz_end_raster_load(TZ_CONNECTION* conn) {
  if (conn->raster_load == nullptr) return 0;
  // An empty last load carrying an error: the session ends its reception with that code, undoes the raster's
  // insert or update (nothing of it stays) and answers the request that started the exchange.
  RB_BUFFER* end = nullptr;
  if (RB_init(1, nullptr, &end) != 0) return TZE_OUT_OF_CLMEM;
  RB_set_last(end, TZE_OUT_OF_CONTEXT);
  int rc = RB_send_buffer_on(end, conn->channel);
  RB_free(end);
  conn->raster_load = nullptr;
  if (rc != 0) {
    conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  int32_t answer = 0;
  return tz_client_read_long(conn, &answer);
}

int tz_client_read_answer(TZ_CONNECTION* conn, int32_t* answer) {
  for (;;) {
    int rc = tz_client_read_long(conn, answer);
    TZ_ProgressWatch* w = conn->progress;
    if (rc != 0 || w == nullptr || *answer != CH_MSG_PROGRESS) return rc;
    int64_t done = 0, selected = 0;
    if (CH_read_int64(conn->channel, &done) != 0 || CH_read_int64(conn->channel, &selected) != 0) {
      conn->broken = 1;
      return TZE_NET_FAILURE;
    }
    // Every message is told; the first stop asked for sends the one cancel (the work stops at its next poll, and
    // its last message and answer still come and end the wait).
    if (w->tell == nullptr || w->tell(done, selected, w->context) == 0 || w->cancel_sent) continue;
    w->cancel_sent = 1;
    rc = tz_client_send(conn, CH_MSG_CANCEL, [](TZ_CHANNEL* ch, void* ctx) {
      return CH_write_long(ch, *static_cast<int32_t*>(ctx));
    }, &w->stream_id);
    if (rc != 0) return rc;
  }
}

int tz_client_read_error_tail(TZ_CONNECTION* conn, int32_t code, TZ_EXTENDED_ERROR* err) {
  if (tz_read_error_tail(conn->channel, code, err) != 0) {
    conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  return 0;
}

extern "C" {

int TZ_message_send(TZ_CONNECTION* conn, int code, TZ_WriteArgs write_args, void* ctx) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return tz_client_send(conn, code, write_args, ctx);
}

int TZ_request(TZ_CONNECTION* conn, int code, TZ_WriteArgs write_args, TZ_ReadReply read_reply,
               void* ctx) {
  int rc = tz_client_send(conn, code, write_args, ctx);
  if (rc != 0) return rc;
  int32_t answer = 0;
  rc = tz_client_read_answer(conn, &answer);
  if (rc != 0) return rc;
  if (answer != 0 || !read_reply) return answer;
  rc = read_reply(conn->channel, ctx);
  if (rc == TZE_NET_FAILURE) conn->broken = 1;
  return rc;
}

}  // extern "C"
