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
#include "tze_channel_internal.h"
#include "tze_client_internal.h"
#include "tze_text_internal.h"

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
  // An argument converted before the request was not UTF-8: nothing goes.
  if (tz_bad_text().pending) return tz_refuse_bad_text(conn);
  // A raster load left unfinished would take this request's bytes for its next load.
  if (conn->raster_load != nullptr) {
    if (int rc = tz_end_raster_load(conn)) return rc;
  }
  // Reading an error's texts keeps a refusal made here; any other request ends it.
  if (code < 0 || code > 2) ++conn->requests_sent;
  TZ_CHANNEL* ch = conn->channel;
  const size_t pending_before = ch->obuf.size();
  const uint64_t sends_before = ch->sends;
  int rc = CH_write_long(ch, code);
  if (rc == 0 && write_args) rc = write_args(ch, ctx);
  if (tz_bad_text().pending) {
    // An argument written here was not UTF-8: the request is taken back while none of it has left (it leaves
    // whole only above CH_FLUSH_BYTES of arguments before the text); a part already sent leaves the session out of
    // step, so the link cannot go on.
    if (rc == 0 && ch->sends == sends_before && ch->obuf.size() >= pending_before) ch->obuf.resize(pending_before);
    else conn->broken = 1;
    return tz_refuse_bad_text(conn);
  }
  if (rc == 0) rc = CH_flush(ch);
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

TzBadText& tz_bad_text() {
  thread_local TzBadText bad;
  return bad;
}

std::string tz_bad_text_words(const char* s) {
  constexpr size_t kMostBytes = 400;  // a long text is named by its start
  std::string shown;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t n = std::strlen(s), i = 0;
  while (i < n && shown.size() < kMostBytes) {
    char32_t cp = 0;
    const size_t len = tze_text::utf8_decode(p + i, n - i, &cp);
    if (len > 0 && cp >= 0x20 && cp != 0x7F) {
      shown.append(s + i, len);
      i += len;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
    shown += hex;
    ++i;
  }
  if (i < n) shown += "...";
  return "The text \"" + shown + "\" is not UTF-8: it is refused, not sent altered.";
}

namespace {
TZ_EXTENDED_ERROR take_bad_text() {
  TzBadText& bad = tz_bad_text();
  TZ_EXTENDED_ERROR e{};
  e.tze_error = TZE_INVALID_PARAM_VALUE;
  snprintf(e.err_msg2, sizeof e.err_msg2, "%s", bad.words.c_str());
  bad.pending = false;
  bad.words.clear();
  return e;
}
}  // namespace

int tz_refuse_bad_text(TZ_CONNECTION* conn) {
  conn->refusal = take_bad_text();
  conn->refusal_at = conn->requests_sent;
  return TZE_INVALID_PARAM_VALUE;
}

int tz_stream_refuse_bad_text(TZ_STREAM* stream) {
  const TZ_EXTENDED_ERROR e = take_bad_text();
  return tz_stream_refuse(stream, e.tze_error, e.err_msg2);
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
