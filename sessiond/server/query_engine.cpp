// query_engine.cpp: execution of a set-up stream and the send buffers that carry its rows: loading one
// buffer ahead of the client, the row in hand that waits for the next buffer (or goes out of band), large
// objects in chunks that continue across buffers, request 51's segments, and request 57's single row.
#include "server/query_engine.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "features/logfile_interface.h"
#include "features/query_stream.h"
#include "schema/process_info.h"
#include "schema/shared_state.h"
#include "server/clob_text.h"
#include "server/plugin_host.h"
#include "server/query_setup.h"
#include "server/session_end.h"
#include "services/registration_cache.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_streambuf.h"

namespace {

constexpr int kParameterRelease = 89000;
// Registration and layer flags of tables that are being loaded and may not be read.
constexpr int32_t kLayerLoadOnly = 0x100000;

bool is_lob_type(int32_t type) { return type == 6 || type == 13 || type == 15; }

SB_BUFFER* send_buffer(_SV_StreamRecord* s) { return s->transfer_buffer != nullptr ? s->transfer_buffer->buffer : nullptr; }

// Whether the stream's type-13 text goes to its client in the client's code page (converted segment by segment).
bool converts_text(const _SV_StreamRecord* s) {
  if (!sv_clob_in_code_page(s->owner)) return false;
  for (int i = 0; i < s->column_count; ++i) {
    if (s->columns[i].type == 13) return true;
  }
  return false;
}

// Large objects up to a quarter of the buffer travel inside their row: a row and its chunk are then one
// object of the buffer, not two. Text that is converted on its way never does: its bytes change, so it goes
// through the chunks (or request 51), where the conversion is.
int32_t inline_limit(const _SV_StreamRecord* s) {
  if (converts_text(s)) return -1;
  int max_size = 0;
  SB_info(s->transfer_buffer->buffer, nullptr, nullptr, &max_size, nullptr);
  return max_size / 4;
}

// The converted bytes of column c's value when it is text the client reads in its code page, else null.
SV_ClobSend* text_of(const _SV_StreamRecord* s, int c) {
  return s->columns[c].type == 13 && converts_text(s) ? s->clob_send : nullptr;
}

// Starts sending column c's value: converted text begins afresh. -12 when the stream cannot hold the conversion.
int start_value(_SV_StreamRecord* s, int c) {
  if (s->columns[c].type != 13 || !converts_text(s)) return 0;
  if (s->clob_send == nullptr) s->clob_send = new (std::nothrow) SV_ClobSend;
  if (s->clob_send == nullptr) return TZE_OUT_OF_SVMEM;
  sv_clob_send_reset(s->clob_send);
  return 0;
}

// The database layer's next segment of column c into the value's area, unless the area holds one already.
int read_segment(_SV_StreamRecord* s, int c, _TZ_LargeObject* lob) {
  if (lob->length >= 0) return 0;
  int32_t n = 0;
  int rc = DB_stream_get_blob_segment(s->db_stream, static_cast<int16_t>(c), TZ_LOB_SEGMENT, &n, lob->data);
  if (rc == 0) lob->length = n;
  return rc;
}

// The next piece of column c's value as the client receives it, not yet consumed: the database layer's segment,
// or for converted text the next bytes (at most a chunk) of the converted segments, converting the next segment
// once every converted byte went. *last when the piece ends the value. The database stream's or the conversion's
// code.
int lob_piece(_SV_StreamRecord* s, int c, _TZ_LargeObject* lob, const unsigned char** data, int32_t* len,
              bool* last) {
  SV_ClobSend* text = text_of(s, c);
  if (text == nullptr) {
    int rc = read_segment(s, c, lob);
    *data = lob->data;
    *len = lob->length;
    *last = lob->length < TZ_LOB_SEGMENT;
    return rc;
  }
  if (text->sent == text->pending.size() && !text->ends) {
    int rc = read_segment(s, c, lob);
    if (rc == 0) rc = sv_clob_send_segment(s->owner, text, lob->data, lob->length, lob->length < TZ_LOB_SEGMENT);
    if (rc != 0) return rc;
    // The segment lives on as converted bytes; the database layer's is done with.
    DB_stream_reset_reset_blob(s->db_stream, static_cast<int16_t>(c));
    lob->length = -1;
  }
  const size_t left = text->pending.size() - text->sent;
  *len = static_cast<int32_t>(left < size_t(SB_CHUNK_MAX) ? left : size_t(SB_CHUNK_MAX));
  *data = reinterpret_cast<const unsigned char*>(text->pending.data()) + text->sent;
  *last = text->ends && size_t(*len) == left;
  return 0;
}

// The piece lob_piece gave went to the client.
void lob_piece_sent(_SV_StreamRecord* s, int c, _TZ_LargeObject* lob, int32_t len, bool last) {
  if (SV_ClobSend* text = text_of(s, c)) {
    text->sent += size_t(len);
    if (last) sv_clob_send_reset(text);
    return;
  }
  DB_stream_reset_reset_blob(s->db_stream, static_cast<int16_t>(c));
  lob->length = -1;  // the next segment is still to be read
}

bool goes_inline(const _TZ_LargeObject* lob, int32_t limit) {
  return lob->length >= 0 && lob->length < TZ_LOB_SEGMENT && lob->length <= limit;
}

// The fetched row's values as a client below release 89000 reads them: 64-bit integers as doubles, UUIDs (the
// database stream's 38 characters) as text.
void narrow_row(_SV_StreamRecord* s) {
  if (s->client_narrowed == nullptr) return;
  for (int i = 0; i < s->column_count; ++i) {
    void* v = s->values[i];
    if (s->client_narrowed[i] == 0 || v == nullptr || s->indicators[i] != TZ_IND_VALUE) continue;
    if (s->client_narrowed[i] == 11) {
      int64_t n = 0;
      std::memcpy(&n, v, sizeof n);
      const double d = static_cast<double>(n);
      std::memcpy(v, &d, sizeof d);
      continue;
    }
    char uuid[39] = {0};
    std::memcpy(uuid, v, 38);
    auto* text = static_cast<char16_t*>(v);
    size_t n = 0;
    for (; n < 38 && uuid[n] != 0; ++n) text[n] = static_cast<unsigned char>(uuid[n]);
    text[n] = 0;
  }
}

// A shape that repeats the previous row's feature (a join; indicator 3) is still held in its value area: the
// row form a client reads knows only null and value, so it goes as the value it is.
void send_repeated_shapes(_SV_StreamRecord* s) {
  for (int i = 0; i < s->column_count; ++i)
    if (s->indicators[i] == 3) s->indicators[i] = TZ_IND_VALUE;
}

bool auto_log_in_use(const _SV_StreamRecord* s) { return s->auto_log_file >= 1; }

void count_rows_read(_SV_StreamRecord* s, int rows) {
  srvr_info* server = s->owner;
  if (rows == 0 || server->pinfo == nullptr) return;
  // One update per buffer rather than per row: the record is written at most once per interval anyway.
  server->pinfo->rcount += rows;
  if (server->shared != nullptr) SM_pinfo_update(server->shared, server->pinfo);
}

// The next row of a stream with a plug-in. A plug-in stream's rows come from its fetches alone. A filtered query
// hands each database row to the plug-in and takes the rows it gives until it has none; a row the plug-in refuses
// is dropped. After the last database row the plug-in hears the end and gives what it still holds; a failure
// there ends the rows with its code.
int next_plugin_row(_SV_StreamRecord* s, int32_t* row_id) {
  *row_id = 0;
  if (s->ssa_direction == 1) return SSA_stream_fetch(s);
  for (;;) {
    if (s->ssa_rows_pending) {
      int rc = SSA_stream_fetch(s);
      if (rc != TZE_FINISHED) return rc;
      s->ssa_rows_pending = 0;
    }
    if (s->ssa_input_done) return TZE_FINISHED;
    int32_t id = 0;
    int rc = DB_stream_fetch_row(s->db_stream, 1, s->values, s->indicators, s->filter_hits, &id);
    if (rc == TZE_FINISHED) {
      s->ssa_input_done = 1;
      rc = SSA_stream_execute(s, 1);
      if (rc != 0 && rc != TZE_FINISHED) return rc;
      s->ssa_rows_pending = 1;
      continue;
    }
    if (rc != 0) return rc;
    send_repeated_shapes(s);
    rc = SSA_stream_execute(s, 0);
    if (rc == 0 || rc == TZE_FINISHED) {
      s->ssa_rows_pending = 1;
    } else {
      stream_clear_error(s);
    }
  }
}

void fail_buffer(_SV_StreamRecord* s, SB_BUFFER* sb, int rc) {
  _DB_ExtendedError xerr{};
  // A plug-in's failure is in the stream's own error, not the database stream's.
  if (s->ssa_active && s->xerr.code != 0) {
    xerr = s->xerr;
  } else {
    DB_stream_get_xerr(s->db_stream, &xerr);
  }
  SB_set_error(sb, rc, &xerr);
  SB_set_last(sb);
  TZS_print_tzeerr(&s->owner->errlog, 0, "load_buffer error %d \n", rc);
}

// A plug-in's row is headed, per shape column, by the stream's shape-flag word and, when the row's shapes came on
// a reference of their own, that reference.
bool plugin_reference(_SV_StreamRecord* s) {
  if ((s->ssa_shape_flags & SV_SSA_OWN_REFERENCE) == 0) return false;
  if (int rc = TZS_prepare_coordsys_for_transmission(s->ssa_coordref))
    TZS_print_tzeerr(&s->owner->errlog, 0, "Error preparing coordsys for transmission (%d)\n", rc);
  return true;
}

int put_plugin_references(_SV_StreamRecord* s, SB_BUFFER* sb) {
  const HxCoordRef* own = plugin_reference(s) ? s->ssa_coordref : nullptr;
  for (int i = 0; i < s->column_count; ++i) {
    if (!sv_is_shape_type(s->columns[i].type)) continue;
    int rc = SB_put_coordref(sb, s->ssa_shape_flags, own);
    if (rc != 0) return rc;
  }
  return 0;
}

int write_plugin_references(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  const bool own = plugin_reference(s);
  for (int i = 0; i < s->column_count; ++i) {
    if (!sv_is_shape_type(s->columns[i].type)) continue;
    int rc = CH_write_long(ch, s->ssa_shape_flags);
    if (rc == 0 && own) rc = CH_write_coordref(ch, s->ssa_coordref);
    if (rc != 0) return TZE_NET_FAILURE;
  }
  return 0;
}

// The row is in the buffer (rc 0 or SB_BLOBS_IN_CHUNKS): its large objects that did not go inside it follow in
// chunks.
int row_put(_SV_StreamRecord* s, int rc) {
  s->row_in_hand = 0;
  if (rc == 0) return 0;
  s->lob_column = 0;
  rc = S_put_blobs_in_chunks(s);
  if (rc == SB_BUFFER_FULL) s->continuation = 1;
  return rc;
}

// Puts the encoded row in hand; with large objects to follow, their chunks after it.
int put_row_in_hand(_SV_StreamRecord* s, SB_BUFFER* sb, int data_waiting) {
  const bool empty = SB_get_object_count(sb) == 0;
  int rc = s->ssa_active ? put_plugin_references(s, sb) : 0;
  if (rc == 0) rc = SB_put_row(sb, s->row_bytes.data, s->row_bytes.length, s->row_lobs_pending, data_waiting);
  if (rc != 0 && rc != SB_BLOBS_IN_CHUNKS) {
    // A row that does not fit an empty buffer with its references goes out of band, references and all.
    if (empty && SB_get_object_count(sb) > 0 && (rc == SB_BUFFER_FULL || rc == SB_TOO_MANY_OBJECTS)) {
      SB_reset(sb);
      SB_set_out_of_band(sb);
    }
    return rc;  // full: the row waits (out of band when it never fits)
  }
  return row_put(s, rc);
}

// The parameter values a client from release 89000 on sends with each execute of a statement that has them.
int read_parameters(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  if (s->owner->client_release < kParameterRelease || s->param_count <= 0 || s->params_read) return 0;
  std::vector<_TZ_ParamInfo> params = sv_param_infos(s);
  int rc = TZS_read_parameter_data(ch, static_cast<int16_t>(params.size()), params.data(), s->param_values);
  return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
}

// The database part of an execution, before the client is answered; *no_rows when nothing can come.
int run_query(_SV_StreamRecord* s, SB_BUFFER* sb, bool* no_rows) {
  *no_rows = false;
  // One result per filter and row when the filters were set with a search order (set again, they may be more).
  const int hits = s->filter_count > 0 && s->search_order != 0 ? s->filter_count : 0;
  if (hits != s->filter_hit_count) {
    std::free(s->filter_hits);
    s->filter_hits = hits > 0 ? static_cast<int*>(std::calloc(size_t(hits), sizeof(int))) : nullptr;
    if (hits > 0 && s->filter_hits == nullptr) {
      s->filter_hit_count = 0;
      return TZE_OUT_OF_SVMEM;
    }
    s->filter_hit_count = hits;
  }
  if (s->filter_analysis.no_rows) {
    // No row can pass: one empty last buffer is all the client gets.
    SB_reset(sb);
    SB_set_last(sb);
    DB_reset_search_query(s->db_stream);
    s->query_executed = 1;
    s->row_in_hand = 0;
    s->continuation = 0;
    s->last_buffer_oob = 0;
    *no_rows = true;
    return 0;
  }
  // A versioned read binds its states' lineages as they stand now, from the connection's lineage filters.
  int rc = state_select_refresh(s);
  if (rc != 0) return rc;
  rc = DB_stream_execute_query(s->db_stream, s->auto_log_file, s->auto_log_mode, s->state_select, s->values);
  s->query_executed = 1;
  s->row_in_hand = 0;
  s->continuation = 0;
  s->last_buffer_oob = 0;
  if (rc == TZE_NO_ROWS_POSSIBLE) {
    SB_reset(sb);
    SB_set_last(sb);
    *no_rows = true;
    return 0;
  }
  return rc;
}

}  // namespace

extern "C" {

int execute_stream(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  srvr_info* server = s->owner;
  // Parameter values travel with the request: they are read before anything can fail or prove the result
  // empty, so the session stays in step whatever is answered.
  int rc = read_parameters(ch, s);
  const bool plugin_rows = s->ssa_active && s->ssa_direction == 1;
  if (rc == 0 && !s->query_by_session && !plugin_rows) rc = TZE_OUT_OF_CONTEXT;
  if (rc == 0) rc = stream_get_buffers(s, SV_BUFFERS_SEND);
  SB_BUFFER* sb = send_buffer(s);
  bool no_rows = false;
  s->ssa_rows_pending = 0;
  s->ssa_input_done = 0;
  if (rc == 0 && plugin_rows) {
    // The plug-in makes the rows itself: it is started once, and the rows come from its fetches.
    rc = SSA_stream_execute(s, 0);
    if (rc == TZE_FINISHED) rc = 0;
    s->query_executed = 1;
    s->row_in_hand = 0;
    s->continuation = 0;
    s->last_buffer_oob = 0;
  } else if (rc == 0) {
    rc = run_query(s, sb, &no_rows);
  }
  if (rc == 0 && s->column_count == 0) {
    // A statement without result columns: its commit is its outcome, so the client hears that.
    rc = DB_trans_def_commit(server->conn);
    if (rc != 0) server->xerr = server->conn->xerr;
  }
  clntret(ch, rc);
  if (rc != 0 || no_rows || s->column_count == 0) return rc;
  rc = load_buffer(ch, s, 1);
  if (s->own_log_file > 0) {
    DB_log_close(server->conn, s->own_log_file);
    s->own_log_file = -1;
  }
  return rc;
}

int S_put_blobs_in_chunks(_SV_StreamRecord* s) {
  SB_BUFFER* sb = send_buffer(s);
  const int32_t limit = inline_limit(s);
  for (int c = s->lob_column; c < s->column_count; ++c) {
    if (!is_lob_type(s->columns[c].type) || s->indicators[c] != TZ_IND_VALUE) continue;
    auto* lob = static_cast<_TZ_LargeObject*>(s->values[c]);
    // A column met for the first time may have gone inside the row; one whose chunks began has not.
    if (c != s->lob_column || s->lob_column_started == 0) {
      if (goes_inline(lob, limit)) continue;
      if (int rc = start_value(s, c)) return rc;
      s->lob_column = c;
      s->lob_column_started = 1;
    }
    for (bool last = false; !last;) {
      const unsigned char* data = nullptr;
      int32_t len = 0;
      int rc = lob_piece(s, c, lob, &data, &len, &last);
      if (rc != 0) return rc;
      // Converted text may hold no whole character yet: its next segment is read.
      if (len > 0 || last) {
        rc = SB_put_blob(sb, len, data, c, last ? SB_MARK_LAST : SB_MARK_MORE);
        if (rc == SB_BUFFER_FULL || rc == SB_TOO_MANY_OBJECTS) return SB_BUFFER_FULL;  // the piece waits
        if (rc != 0) return rc;
      }
      lob_piece_sent(s, c, lob, len, last);
    }
    s->lob_column_started = 0;
  }
  s->lob_column = s->column_count;
  return 0;
}

int load_buffer(TZ_CHANNEL* ch, _SV_StreamRecord* s, int first) {
  SB_BUFFER* sb = send_buffer(s);
  if (sb == nullptr) return TZE_OUT_OF_CONTEXT;
  const int32_t limit = inline_limit(s);
  const bool leftover = !first && s->row_in_hand && !s->last_buffer_oob && !s->continuation;
  SB_reset(sb);
  int rc = 0;
  if (s->continuation) {
    rc = S_put_blobs_in_chunks(s);
    if (rc == 0) s->continuation = 0;
  } else if (leftover) {
    rc = put_row_in_hand(s, sb, 1);
  }
  int min_size = 0;
  SB_info(sb, nullptr, &min_size, nullptr, nullptr);
  int rows = 0;
  // Whether the client already waits matters only once the buffer holds its minimum size; asking the channel
  // costs a system call, so it is asked then and again after every further kWaitingStep bytes, not for every row.
  constexpr int kWaitingStep = 16 * 1024;
  int next_ask = min_size;
  int waiting = first ? 1 : 0;
  const bool direct = s->client_narrowed == nullptr;
  while (rc == 0) {
    if (!first && !waiting && SB_get_bytes_used(sb) >= next_ask) {
      waiting = CH_data_waiting(ch);
      next_ask = SB_get_bytes_used(sb) + kWaitingStep;
    }
    int32_t row_id = 0;
    const bool plugin = s->ssa_active != 0;
    if (plugin) {
      rc = next_plugin_row(s, &row_id);
    } else {
      // With an automatic log file the database layer adds each row's id to it (such rows are not sent). The
      // row's integers, floats and texts go from the fetched block into the row's bytes, unless narrowed for an
      // older client first.
      rc = direct ? DB_stream_fetch_row_deferred(s->db_stream, 1, s->values, s->indicators, s->filter_hits, &row_id)
                  : DB_stream_fetch_row(s->db_stream, 1, s->values, s->indicators, s->filter_hits, &row_id);
    }
    if (rc == TZE_FINISHED) {
      SB_set_last(sb);
      break;
    }
    if (rc != 0) break;
    ++rows;
    if (!plugin) {
      send_repeated_shapes(s);
      narrow_row(s);
    }
    s->row_id = row_id;
    // Rows whose ids go into an automatic log file are not sent.
    if (row_id > 0 && auto_log_in_use(s)) continue;
    _TZ_RowPointers row = sv_row_pointers(s);
    // A database row is encoded straight into the buffer's free end when it fits there (a plug-in's goes after the
    // references put ahead of it). A plug-in's row is whole in its areas: its large objects go inside it (a row
    // larger than a buffer goes out of band).
    _TZ_RowBytes window{};
    if (!plugin) window.data = SB_row_window(sb, waiting, &window.capacity);
    rc = plugin ? TZS_encode_row(&row, s->filter_hits, static_cast<int16_t>(s->filter_hit_count), 0, INT32_MAX,
                                 &s->row_bytes, &s->row_lobs_pending)
                : DB_stream_encode_row(s->db_stream, &row, s->filter_hits, static_cast<int16_t>(s->filter_hit_count),
                                       TZ_LOB_SEGMENT, limit, &window, &s->row_bytes, &s->row_lobs_pending);
    if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
    if (rc != 0) break;
    s->lob_column_started = 0;
    if (window.length > 0) {
      rc = SB_put_row_in_window(sb, window.length, s->row_lobs_pending, waiting);
      if (rc == 0 || rc == SB_BLOBS_IN_CHUNKS) rc = row_put(s, rc);
      continue;
    }
    s->row_in_hand = 1;
    rc = put_row_in_hand(s, sb, waiting);
  }
  count_rows_read(s, rows);
  if (rc == SB_BUFFER_FULL || rc == SB_TOO_MANY_OBJECTS || rc == TZE_FINISHED) rc = 0;
  if (rc != 0) fail_buffer(s, sb, rc);
  _TZ_Registration reg;
  std::memcpy(&reg, s->registration, sizeof reg);
  if ((reg.object_flags & TZ_REG_ROW_LOCKING) != 0) {
    int lock = DB_row_lock_flush(s->db_stream);
    if (lock != 0) {
      fail_buffer(s, sb, lock);
      if (rc == 0) rc = lock;
    }
  }
  return rc;
}

int S_send_out_of_band_row(TZ_CHANNEL* ch, _SV_StreamRecord* s, int32_t* lobs_pending) {
  // The row in hand is already encoded (its deferred values never reached the value areas): its bytes go as they
  // are, as TZS_write_out_of_band_row would write them.
  *lobs_pending = s->row_lobs_pending;
  return CH_write_block(ch, s->row_bytes.data, s->row_bytes.length);
}

int next_buffer(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  SB_BUFFER* sb = send_buffer(s);
  if (!s->query_executed || sb == nullptr) {
    // After the last buffer the stream has given its buffers back: no more data.
    int code = s->query_executed ? TZE_FINISHED : TZE_OUT_OF_CONTEXT;
    clntret(ch, code);
    return code;
  }
  int rc = 0;
  if (SB_get_object_count(sb) == 0 && !SB_is_last(sb) && !SB_is_out_of_band(sb)) load_buffer(ch, s, 0);
  update_buffer_stats(s);
  // The code leaves with the buffer, in one send; a failed send ends the session after the handler, as clntret's
  // would.
  rc = CH_write_long(ch, 0);
  if (rc == 0) rc = SB_send_buffer(sb);
  const bool oob = SB_is_out_of_band(sb) != 0;
  if (rc == 0 && oob) {
    int32_t pending = 0;
    if (s->ssa_active) rc = write_plugin_references(ch, s);
    if (rc == 0) rc = S_send_out_of_band_row(ch, s, &pending);
    if (rc == 0) rc = CH_flush(ch);
    s->row_in_hand = 0;
    if (rc == 0 && pending > 0) {
      s->lob_column = 0;
      s->lob_column_started = 0;
      s->continuation = 1;
    }
  }
  s->last_buffer_oob = oob ? 1 : 0;
  if (rc != 0 || SB_is_last(sb) || s->continuation) {
    if (rc == 0 && SB_is_last(sb)) {
      stream_pool_buffer_put(s->owner, &s->transfer_buffer);
      stream_pool_buffer_put(s->owner, &s->raster_buffer);
    } else {
      SB_reset(sb);
    }
    return rc;
  }
  // The next buffer is read ahead once this one has gone: the request is answered, and a failure of the read
  // (a lost database among them) travels inside that buffer (fail_buffer) or is found at the next request.
  load_buffer(ch, s, 0);
  return 0;
}

int send_blob_on_socket(_SV_StreamRecord* s, TZ_CHANNEL* ch, int column) {
  int rc = 0;
  if (!s->query_executed || s->values == nullptr) rc = TZE_OUT_OF_CONTEXT;
  if (rc == 0 && (column < 0 || column >= s->column_count || !is_lob_type(s->columns[column].type))) {
    rc = TZE_INVALID_PARAM_VALUE;
  }
  clntret(ch, rc);
  if (rc != 0) return rc;
  int32_t total = 0;
  bool last = true;
  if (s->indicators[column] == TZ_IND_VALUE) {
    auto* lob = static_cast<_TZ_LargeObject*>(s->values[column]);
    rc = start_value(s, column);
    for (bool piece_last = false; rc == 0 && !piece_last;) {
      const unsigned char* data = nullptr;
      int32_t len = 0;
      rc = lob_piece(s, column, lob, &data, &len, &piece_last);
      if (rc != 0) break;
      if (len > 0 || piece_last) {
        if (CH_write_blob_seg(ch, data, len, piece_last ? 1 : 0) != 0) return TZE_NET_FAILURE;
        last = piece_last;
        total += len;
      }
      lob_piece_sent(s, column, lob, len, piece_last);
    }
  }
  // A failure after a segment that was not the last: an empty last segment closes them.
  if (rc != 0 || s->indicators[column] != TZ_IND_VALUE) {
    if (!last || s->indicators[column] != TZ_IND_VALUE) {
      if (CH_write_blob_seg(ch, nullptr, 0, 1) != 0) return TZE_NET_FAILURE;
    }
  }
  if (CH_write_blob_end(ch, rc == 0 ? total : rc, rc == 0 ? 1 : 0) != 0 || CH_flush(ch) != 0) return TZE_NET_FAILURE;
  return rc;
}

int init_fetch_row(TZ_CHANNEL*, _SV_StreamRecord* s, const char16_t* table, int32_t row_id, int16_t count,
                   char16_t* const* columns) {
  srvr_info* server = s->owner;
  if (server->registry == nullptr) return TZE_TABLE_NOREGISTERED;
  _TZ_Registration reg{};
  int rc = registration_get_by_name(server->registry, table, &reg);
  if (rc != 0) return rc;
  if ((reg.object_flags & TZ_REG_LOAD_ONLY) != 0) return TZE_TABLE_LOAD_ONLY;
  if ((reg.object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    rc = DB_layer_get_info_by_table_name(server->conn, s->db_stream, table, nullptr, server->user_name, &layer);
    if (rc != 0) return rc;
    if ((layer->eflags & kLayerLoadOnly) != 0) return TZE_LAYER_LOAD_ONLY;
  }
  if (reg.rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
  // The row by its id: the table as the query's FROM item names it, the id a number.
  const std::u16string name = db_sql_quote(reg.table_name), rowid = db_sql_quote(reg.rowid_column);
  if (name.empty() || rowid.empty()) return TZE_INVALID_IDENTIFIER;
  const std::string id = std::to_string(row_id);
  std::u16string where = name + u"." + rowid + u" = " + std::u16string(id.begin(), id.end());
  std::u16string from(table);
  char16_t* tables[] = {from.data()};
  _TZ_Construct construct{1, tables, where.data()};
  _TZ_QueryInfo query{};
  query.column_count = count;
  query.columns = const_cast<char16_t**>(columns);
  query.construct = &construct;
  query.query_type = 4;
  rc = S_init_layer_or_logfile_query(s, &query, nullptr, nullptr);
  if (rc != 0) return rc;
  s->query_by_session = 1;
  if (s->filter_count > 0 && s->search_order != 0) {
    s->filter_hits = static_cast<int*>(std::calloc(size_t(s->filter_count), sizeof(int)));
    if (s->filter_hits == nullptr) return TZE_OUT_OF_SVMEM;
    s->filter_hit_count = s->filter_count;
  }
  rc = DB_stream_execute_query(s->db_stream, s->auto_log_file, s->auto_log_mode, nullptr, s->values);
  if (rc == TZE_NO_ROWS_POSSIBLE) rc = TZE_NO_FEATURES;
  int32_t id_read = 0;
  if (rc == 0) rc = DB_stream_fetch_row(s->db_stream, 1, s->values, s->indicators, s->filter_hits, &id_read);
  if (rc == TZE_FINISHED) rc = TZE_NO_FEATURES;
  if (rc != 0) {
    stream_close(s, 0);
    return rc;
  }
  s->query_executed = 1;
  s->row_id = id_read;
  narrow_row(s);
  count_rows_read(s, 1);
  return 0;
}

int send_fetch_row_data(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  if (s->row_id > 0 && auto_log_in_use(s)) return 0;
  _TZ_RowPointers row = sv_row_pointers(s);
  // The one row goes whole when its large objects fit a segment; bigger ones, and text converted on its way, are
  // asked for with request 51.
  int rc = TZS_write_out_of_band_row(ch, &row, s->filter_hits, static_cast<int16_t>(s->filter_hit_count),
                                     TZ_LOB_SEGMENT, converts_text(s) ? -1 : TZ_LOB_SEGMENT - 1, nullptr);
  if (rc == 0) rc = CH_flush(ch);
  return rc;
}

}  // extern "C"
