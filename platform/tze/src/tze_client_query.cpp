// tze_client_query.cpp: the client side of query streams: query descriptions, the set-up requests and the
// result columns they answer, spatial filters, execution, rows read from the session's buffers (with their
// large objects in chunks or on request), typed access to the current row, and the requests that compute over
// a query (envelope, layer statistics, row ids by UUID, predefined queries); the session settings requests.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze/tze_filters.h"
#include "tze/tze_location.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"
#include "tze/tze_streambuf.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// The layer mask bit (8) on which a shape column's secondary coordinate reference follows its primary one.
constexpr int32_t kMaskSecondaryCoordref = 0x8;
// Releases from which the layer mask and the secondary reference travel with a shape column.
constexpr int kSecondReferenceRelease = 89103;

// Type 8 and the range 20 to 31 are handled alike: 20 and 31 are shapes, 19 and 32 are not.
// shape_column below tests the same numbers and has to stay in step with this.
bool is_shape_type(int32_t type) { return type == 8 || (type >= 20 && type <= 31); }
// Values of these types sit in a _TZ_LargeObject in the row area, and their bytes may arrive after
// the row itself.
bool is_lob_type(int32_t type) { return type == 6 || type == 13 || type == 15; }

// ---- Set-up state ----

void clear_row(TZ_STREAM* s) {
  // row.columns points into s->columns, so the row has to be released while that vector still
  // holds its definitions. Resetting the struct afterwards makes a second call find null values
  // and free nothing.
  if (s->row.values != nullptr) TZS_free_row_pointers(&s->row);
  s->row = _TZ_RowPointers{};
  s->have_row = 0;
  s->lobs_pending = 0;
  s->row_filter_count = 0;
}

// Drops everything that belongs to one set-up: columns, references, parameters, binds and
// execution state. The stream's id, the filter results set by TZ_stream_set_spatial_constraints
// and the receive buffer itself stay. Since binds go too, a caller has to bind again after each
// set-up.
void clear_setup(TZ_STREAM* s) {
  clear_row(s);
  s->ssa_rows = 0;
  for (TZ_ResultColumn& c : s->extras) {
    HxCoordRefFree(c.coordref);
    HxCoordRefFree(c.sec_coordref);
  }
  s->extras.clear();
  s->columns.clear();
  s->lob_state.clear();
  s->lob_fill.clear();
  // The areas are released by the count and types held in params, so this must come before params
  // is cleared.
  TZS_free_parameter_pointers(static_cast<int16_t>(s->params.size()), s->params.data(), s->param_values);
  s->param_values = nullptr;
  s->params.clear();
  s->output_binds.clear();
  s->input_binds.clear();
  s->parameter_binds.clear();
  s->executed = 0;
  s->last_received = 0;
  s->buffer_error = 0;
  if (s->buffer != nullptr) SB_reset(s->buffer);
}

// The row areas of the columns just described.
int make_row(TZ_STREAM* s) {
  // The row borrows the storage of s->columns instead of copying it. The vector must not be
  // resized while the row is in use, or row.columns would dangle.
  s->row.column_count = static_cast<int16_t>(s->columns.size());
  s->row.columns = s->columns.data();
  // Large objects are gathered whole on this side; their areas grow as chunks arrive.
  int rc = TZS_allocate_row_pointers(&s->row, 0);
  // The row is reset after a failed allocation so that clear_row does not release it a second
  // time.
  if (rc != 0) {
    s->row = _TZ_RowPointers{};
    return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
  }
  // Both vectors run parallel to columns and are indexed from 0, while the public functions count
  // columns from 1.
  s->lob_state.assign(s->columns.size(), TZ_LOB_HERE);
  s->lob_fill.assign(s->columns.size(), 0);
  return 0;
}

// The reference is created directly in the caller's slot. If the read then fails, clear_setup
// still finds it in extras and frees it.
int read_coordref_alloc(TZ_CHANNEL* ch, HxCoordRef** out) {
  if (HxCoordRefCreate(out) != 0) return TZE_OUT_OF_CLMEM;
  return CH_read_coordref(ch, *out);
}

// Column definitions (count first), then per shape column its description and, when raster_ids is set, per
// raster column its id.
int read_result_columns(TZ_CHANNEL* ch, TZ_STREAM* s, bool raster_ids) {
  // Returns at the first failed read with the lists partly filled. Cleaning up is left to
  // setup_request, which drops the set-up and marks the link broken.
  int32_t n = 0;
  if (int rc = CH_read_long(ch, &n)) return rc;
  // The count comes off the channel and sizes two vectors, so it is bounded before it is used. A
  // value outside the range means the reply cannot be followed any further.
  if (n < 0 || n > CH_MAX_LIST_ITEMS) return TZE_NET_FAILURE;
  s->columns.assign(static_cast<size_t>(n), _DB_ColumnDefinition{});
  s->extras.assign(static_cast<size_t>(n), TZ_ResultColumn{});
  for (_DB_ColumnDefinition& c : s->columns) {
    if (int rc = CH_read_column_def(ch, &c)) return rc;
  }
  // A session of release 89102 sends neither the mask nor the second reference. Reading them
  // anyway would consume the bytes of the primary reference that come next.
  const bool second = CH_get_release(ch) >= kSecondReferenceRelease;
  for (int32_t i = 0; i < n; ++i) {
    TZ_ResultColumn& x = s->extras[static_cast<size_t>(i)];
    const int32_t type = s->columns[static_cast<size_t>(i)].type;
    if (is_shape_type(type)) {
      if (int rc = CH_read_long(ch, &x.entity_flags)) return rc;
      if (second) {
        if (int rc = CH_read_long(ch, &x.layer_mask)) return rc;
      }
      if (int rc = read_coordref_alloc(ch, &x.coordref)) return rc;
      // Only bit 0x8 decides. A mask of 0xC has it set and a second reference follows; with 0x4
      // nothing follows and sec_coordref is left unread.
      if (second && (x.layer_mask & kMaskSecondaryCoordref) != 0) {
        if (int rc = read_coordref_alloc(ch, &x.sec_coordref)) return rc;
      }
    } else if (type == 9 && raster_ids) {
      // Raster ids are expected only after requests 53 and 214, for which query_described passes
      // true. The other set-up requests here pass false, and nothing is read for a type 9 column.
      if (int rc = CH_read_long(ch, &x.raster_column_id)) return rc;
    }
  }
  return 0;
}

// Sends a set-up request and, on 0, reads its result columns into a fresh set-up.
int setup_request(TZ_STREAM* s, int code, TZ_WriteArgs write_args, void* ctx, bool raster_ids) {
  // Common path of the set-up requests: drop the old set-up, send, read the answer code, then the
  // columns, then make the row areas. The old set-up goes before sending, so a refused request
  // leaves the stream without columns and not with its former ones.
  if (s == nullptr) return TZE_INVALID_POINTER;
  clear_setup(s);
  int rc = tz_client_send(s->conn, code, write_args, ctx);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(s->conn, &answer);
  if (rc != 0) return rc;
  // A non-zero code is the whole reply. No column list is read after it and the connection stays
  // usable.
  if (answer != 0) return answer;
  rc = read_result_columns(s->conn->channel, s, raster_ids);
  // A column list given up half-way leaves unread bytes that the next request would take for its
  // own reply. For that reason each failure in it, whatever its code, ends the link and is
  // reported as TZE_NET_FAILURE.
  if (rc != 0) {
    s->conn->broken = 1;
    clear_setup(s);
    return TZE_NET_FAILURE;
  }
  // The reply has been read to its end here, so running out of memory for the row areas does not
  // disturb the connection.
  return make_row(s);
}

// Arguments of the requests that send a single long. TZ_connection_set_autocommit puts its
// interval in id, not a stream id.
struct IdArgs {
  int32_t id;
};
int write_id(TZ_CHANNEL* ch, void* ctx) { return CH_write_long(ch, static_cast<IdArgs*>(ctx)->id); }

struct QueryArgs {
  int32_t id;
  const char16_t* logfile;  // request 56 only
  const _TZ_QueryInfo* query;
};
// The log file name is written only when there is one. Requests 53 and 214 leave logfile null, so
// their description follows the id directly.
int write_query(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<QueryArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  if (rc == 0 && a->logfile != nullptr) rc = CH_write_dynamic_string(ch, a->logfile);
  return rc == 0 ? CH_write_query_info(ch, a->query) : rc;
}

// Parameters of the description: value areas of this side.
int take_parameters(TZ_STREAM* s, const _TZ_QueryInfo* q) {
  // Copies the parameter descriptions and allocates one value area for each. It has to run after
  // setup_request, whose clear_setup would free these areas again.
  if (q->param_count <= 0) return 0;
  s->params.assign(q->params, q->params + q->param_count);
  int rc = TZS_allocate_parameter_pointers(q->param_count, s->params.data(), &s->param_values);
  // write_execute sends values whenever params is not empty, so params must not stay filled when
  // there are no areas behind it.
  if (rc != 0) s->params.clear();
  // Buffers the description bound to its parameters are read at each execute of this set-up.
  for (int16_t i = 0; rc == 0 && q->dynamic_binds != nullptr && i < q->param_count; ++i) {
    // Binding positions count from 1: the buffer at index 0 is stored as column 1, and
    // tz_stream_take_parameter_binds subtracts the 1 again. Parameters without a buffer get no
    // binding and keep the value set by TZ_stream_set_parameter.
    if (q->dynamic_binds[i].buffer != nullptr)
      s->parameter_binds.push_back(TZ_Binding{i + 1, q->dynamic_binds[i].buffer, q->dynamic_binds[i].indicator});
  }
  return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
}

// Requests 53 and 214: a query set up from its description, the parameters' areas made here.
int query_described(TZ_STREAM* stream, int code, const _TZ_QueryInfo* query) {
  // The parameters are taken only after the session accepted the query, so a refused one leaves
  // none behind.
  if (stream == nullptr || query == nullptr) return TZE_INVALID_POINTER;
  QueryArgs args{stream->id, nullptr, query};
  int rc = setup_request(stream, code, write_query, &args, true);
  return rc != 0 ? rc : take_parameters(stream, query);
}

// ---- Rows from buffers ----

int ensure_buffer(TZ_STREAM* s) {
  // The buffer is made at the first execute and reused by later ones. max_size is looked at only
  // while there is no buffer, so a change after that does not resize it.
  if (s->buffer != nullptr) return 0;
  // The largest buffer the session sends is its maximum size; a chunk may exceed it by one chunk.
  int max = s->max_size > 0 ? s->max_size : 32768;
  // A max_size of 0 or less gives the default of 32768 bytes.
  int rc = SB_init(SB_TYPE_RECEIVE, 0, max, 1, 0, s->conn->channel, &s->buffer);
  return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
}

// Request 52: the next buffer (code first, then the buffer; an out-of-band buffer's row follows it).
// *oob_row is set when the current row came out of band.
bool shape_column(const TZ_STREAM* s, size_t i) {
  // Takes a column index from 0. take_references reads one flag word for each column accepted
  // here, and read_result_columns read a reference for the same columns, so extras[i].coordref is
  // there to receive a new one.
  const int32_t t = s->columns[i].type;
  return t == 8 || (t >= 20 && t <= 31);
}

// The shape-flag words (and the reference, when the plug-in's shapes came on one of their own) that head a row of
// a plug-in, one per shape column: from the buffer, or from the channel before an out-of-band row.
int take_references(TZ_STREAM* s, TZ_CHANNEL* ch) {
  // With a channel the words are read from it; with null they come from the buffer. A reference
  // that arrives with a row is written over the column's own, so TZ_stream_get_coordref and
  // TZ_stream_get_shape use it from then on.
  for (size_t i = 0; i < s->columns.size(); ++i) {
    if (!shape_column(s, i)) continue;
    int32_t flags = 0;
    int has_cr = 0;
    HxCoordRef* cr = s->extras[i].coordref;
    if (ch != nullptr) {
      if (CH_read_long(ch, &flags) != 0) return TZE_NET_FAILURE;
      // The flag word says whether a reference follows on the channel. Only with that bit set is
      // one read; otherwise the column's present reference goes on applying.
      has_cr = (flags & TZ_SHAPE_OWN_REFERENCE) != 0;
      if (has_cr && (cr == nullptr || CH_read_coordref(ch, cr) != 0)) return TZE_NET_FAILURE;
      continue;
    }
    int rc = SB_get_coordref(s->buffer, &flags, cr, &has_cr);
    // The buffer has nothing of this kind left. That is no error: next_row goes on and finds out
    // by itself whether a row is there.
    if (rc == TZE_FINISHED) return 0;
    if (rc != 0) return TZE_NET_FAILURE;
  }
  return 0;
}

int receive_buffer(TZ_STREAM* s, bool* oob_row) {
  *oob_row = false;
  // Asks for one more buffer. It returns 0 with the buffer loaded, or with an out-of-band row
  // already decoded into s->row and *oob_row set.
  IdArgs args{s->id};
  int rc = tz_client_send(s->conn, 52, write_id, &args);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(s->conn, &answer);
  if (rc != 0) return rc;
  // After an error code no buffer follows. Setting last_received keeps next_row and gather_chunks
  // from asking the session again.
  if (answer != 0) {
    s->last_received = 1;
    return answer;
  }
  rc = SB_receive_buffer(s->buffer);
  // The flag words of an out-of-band row stand before it on the channel, so they have to be
  // consumed before TZS_read_out_of_band_row starts. Only streams with ssa_rows set have them
  // there.
  if (rc == 0 && SB_is_out_of_band(s->buffer) && s->ssa_rows) rc = take_references(s, s->conn->channel);
  if (rc == 0 && SB_is_out_of_band(s->buffer)) {
    rc = TZS_read_out_of_band_row(s->conn->channel, &s->row, s->filter_results.data(),
                                  static_cast<int16_t>(s->filter_results.size()), &s->row_filter_count,
                                  &s->lobs_pending);
    *oob_row = rc == 0;
  }
  if (rc == TZE_NET_FAILURE || rc == TZE_INVALID_PARAM_VALUE) {
    // A buffer or row the session sent that cannot be read leaves the link out of step.
    s->conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  if (rc != 0) return rc;
  // The last-buffer mark only stops further requests; the rows in this buffer are still to be
  // handed out.
  if (SB_is_last(s->buffer)) s->last_received = 1;
  int code = 0;
  // The buffer's error is stored and not returned, because rows in front of it may still be
  // unread. next_row and gather_chunks raise it once they run dry.
  SB_get_error(s->buffer, &code, &s->buffer_xerr);
  s->buffer_error = code;
  return 0;
}

// After a row was decoded: which of its large objects follow in chunks.
void mark_pending(TZ_STREAM* s, int state) {
  // A negative length in a decoded large object means that its bytes are still to come. state says
  // how: in chunks for rows of a buffer, on request for a row from TZ_stream_fetch_row. Null
  // values and complete ones stay TZ_LOB_HERE.
  for (size_t i = 0; i < s->columns.size(); ++i) {
    s->lob_state[i] = TZ_LOB_HERE;
    s->lob_fill[i] = 0;
    if (!is_lob_type(s->columns[i].type) || s->row.indicators[i] != TZ_IND_VALUE) continue;
    if (static_cast<_TZ_LargeObject*>(s->row.values[i])->length < 0) s->lob_state[i] = state;
  }
}

int append_chunk(TZ_STREAM* s, int column, const void* data, int len, int mark) {
  // column counts from 0 and comes from the session's data. A chunk is taken only for a column
  // that still waits for chunks, so one for a null, finished or non-object column is refused
  // before its area is touched.
  if (column < 0 || static_cast<size_t>(column) >= s->columns.size() ||
      s->lob_state[static_cast<size_t>(column)] != TZ_LOB_IN_CHUNKS) {
    return TZE_INVALID_PARAM_VALUE;
  }
  auto* lob = static_cast<_TZ_LargeObject*>(s->row.values[column]);
  int32_t& fill = s->lob_fill[static_cast<size_t>(column)];
  // The sum is made in 64 bits, so it cannot wrap before it is compared with the limit.
  if (static_cast<int64_t>(fill) + len > CH_MAX_VALUE_BYTES) return TZE_INVALID_PARAM_VALUE;
  if (fill + len > lob->capacity) {
    // Capacity doubles from its present size, or from 1024 when there is none, up to
    // CH_MAX_VALUE_BYTES. An empty area and a chunk of 5000 bytes go 1024, 2048, 4096, 8192, so
    // many small chunks do not cost one realloc each.
    int32_t cap = lob->capacity > 0 ? lob->capacity : 1024;
    while (cap < fill + len) cap = cap > CH_MAX_VALUE_BYTES / 2 ? CH_MAX_VALUE_BYTES : cap * 2;
    auto* p = static_cast<unsigned char*>(realloc(lob->data, static_cast<size_t>(cap)));
    // After a failed realloc the old block is still valid and still owned by lob->data, so it is
    // released with the row.
    if (p == nullptr) return TZE_OUT_OF_CLMEM;
    lob->data = p;
    lob->capacity = cap;
  }
  if (len > 0) std::memcpy(lob->data + fill, data, static_cast<size_t>(len));
  fill += len;
  // Until the last chunk the length stays negative and fill alone knows how much has arrived. The
  // last chunk, which may be empty, sets the length and counts the object off lobs_pending, which
  // is what ends the loop in gather_chunks.
  if (mark == SB_MARK_LAST) {
    lob->length = fill;
    s->lob_state[static_cast<size_t>(column)] = TZ_LOB_HERE;
    --s->lobs_pending;
  }
  return 0;
}

// Reads the chunks of the current row's pending large objects, asking for further buffers as they run out.
int gather_chunks(TZ_STREAM* s) {
  // A row is handed out only when all its chunked objects are whole, and these may stretch over
  // several buffers. Each pass takes one chunk or, when the buffer is used up, loads the next
  // buffer.
  while (s->lobs_pending > 0) {
    int column = 0, len = 0, mark = 0;
    const void* data = nullptr;
    int rc = SB_get_blob(s->buffer, &column, &data, &len, &mark);
    if (rc == 0) {
      if (int r = append_chunk(s, column, data, len, mark)) return r;
      continue;
    }
    // TZE_FINISHED is the only result that leads to another buffer. Objects announced on the
    // channel do not belong to a chunked row and are refused.
    if (rc != TZE_FINISHED) return rc == SB_BLOBS_ON_CHANNEL ? TZE_INVALID_PARAM_VALUE : rc;
    // The buffer holds no more chunks: the rest must be in the next one.
    if (s->last_received || s->buffer_error != 0) return s->buffer_error != 0 ? s->buffer_error : TZE_FAILURE;
    bool oob = false;
    if (int r = receive_buffer(s, &oob)) return r;
    // receive_buffer has by now decoded that row over the one being gathered, so the current row
    // cannot be completed.
    if (oob) return TZE_INVALID_PARAM_VALUE;
  }
  return 0;
}

// Delivers the next row into s->row, loading buffers as needed. A buffer without rows simply leads
// to another pass, and the end of the result is TZE_FINISHED.
int next_row(TZ_STREAM* s) {
  for (;;) {
    const void* bytes = nullptr;
    int len = 0;
    // In the buffer the words stand in front of their row, so they are taken before SB_get_row.
    // For streams whose rows carry none this changes nothing.
    if (int rc = take_references(s, nullptr)) {
      s->conn->broken = 1;
      return rc;
    }
    if (SB_get_row(s->buffer, &bytes, &len) == 0) {
      // The row is decoded into the same areas as the one before. Pointers a caller got from
      // TZ_stream_get_nstring, TZ_stream_get_blob or TZ_stream_get_filter_results therefore do not
      // outlast the next fetch.
      int rc = TZS_decode_row(bytes, len, &s->row, s->filter_results.data(),
                              static_cast<int16_t>(s->filter_results.size()), &s->row_filter_count,
                              &s->lobs_pending);
      if (rc != 0) return rc;
      mark_pending(s, TZ_LOB_IN_CHUNKS);
      return gather_chunks(s);
    }
    // Rows of this buffer are read: its error (rows before it were good), the end, or the next buffer.
    if (s->buffer_error != 0) {
      // The error is reported once: it is cleared here, and last_received keeps a later pass from
      // requesting a buffer after it.
      int code = s->buffer_error;
      s->buffer_error = 0;
      s->last_received = 1;
      return code;
    }
    if (s->last_received) return TZE_FINISHED;
    bool oob = false;
    if (int rc = receive_buffer(s, &oob)) return rc;
    // An out-of-band row is already in s->row and its references have been read, so only its
    // chunks are left to collect from the buffers that follow.
    if (oob) {
      mark_pending(s, TZ_LOB_IN_CHUNKS);
      return gather_chunks(s);
    }
  }
}

// ---- Typed access ----

// The value area of column (from 1) of the current row when its type is one of `types`.
template <size_t N>
int value_of(TZ_STREAM* s, int column, const int32_t (&types)[N], void** area, int32_t* type = nullptr) {
  // Gatekeeper of the typed getters. The checks run in a fixed order: column number, current row,
  // type, then null. A getter of the wrong type thus reports TZE_WRONG_COLUMN_TYPE even when the
  // value is null.
  if (s == nullptr) return TZE_INVALID_POINTER;
  if (column < 1 || static_cast<size_t>(column) > s->columns.size()) return TZE_INVALID_PARAM_VALUE;
  if (!s->have_row) return TZE_OUT_OF_CONTEXT;
  const int32_t t = s->columns[static_cast<size_t>(column - 1)].type;
  bool ok = false;
  // An 8 in the list stands for every shape type. A column of type 25 passes for {8} but not for
  // {2, 9, 10}.
  for (int32_t want : types) ok = ok || want == t || (want == 8 && is_shape_type(t));
  if (!ok) return TZE_WRONG_COLUMN_TYPE;
  if (s->row.indicators[column - 1] != TZ_IND_VALUE) return TZE_NULL_VALUE;
  *area = s->row.values[column - 1];
  if (type != nullptr) *type = t;
  return 0;
}

template <typename T, size_t N>
int get_number(TZ_STREAM* s, int column, const int32_t (&types)[N], T* out) {
  // sizeof(T) decides how much is copied, so T has to match the area of every type in the list. On
  // an error *out keeps what the caller had in it.
  if (out == nullptr) return TZE_INVALID_POINTER;
  void* area = nullptr;
  int rc = value_of(s, column, types, &area);
  if (rc == 0) std::memcpy(out, area, sizeof(T));
  return rc;
}

// ---- Request 51 ----

struct BlobArgs {
  int32_t id;
  int16_t column;
};
int write_blob_args(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<BlobArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  return rc == 0 ? CH_write_short(ch, a->column) : rc;
}

// The value of a large-object column of a request-57 row: segments until the last, then the end record
// (total and flag 1, or the failure code and flag 0).
int fetch_blob_on_request(TZ_STREAM* s, int column) {
  BlobArgs args{s->id, static_cast<int16_t>(column)};
  int rc = tz_client_send(s->conn, 51, write_blob_args, &args);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(s->conn, &answer);
  if (rc != 0) return rc;
  if (answer != 0) return answer;
  TZ_CHANNEL* ch = s->conn->channel;
  // The segments are collected here first, so the row's own area is changed only after the end
  // record has confirmed the value.
  std::string bytes;
  unsigned char* segment = static_cast<unsigned char*>(std::malloc(SB_CHUNK_MAX));
  if (segment == nullptr) return TZE_OUT_OF_CLMEM;
  for (int last = 0; rc == 0 && !last;) {
    int len = 0;
    rc = CH_read_blob_seg(ch, segment, SB_CHUNK_MAX, &len, &last);
    if (rc == 0) bytes.append(reinterpret_cast<char*>(segment), static_cast<size_t>(len));
  }
  std::free(segment);
  int total = 0, flag = 0;
  // The end record is read even though the last segment was marked, because it is still on the
  // channel and it alone tells whether the value is good.
  if (rc == 0) rc = CH_read_blob_end(ch, &total, &flag);
  if (rc != 0) {
    s->conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  // With flag 0 the total holds the failure code, so a negative one is passed on and any other
  // becomes TZE_FAILURE. The reply is fully read at this point, so the connection is not marked
  // broken.
  if (flag != 1) return total < 0 ? total : TZE_FAILURE;
  auto* lob = static_cast<_TZ_LargeObject*>(s->row.values[column]);
  // The area is also made when data is null, and one byte larger than needed. An empty value thus
  // gets a block of 1 byte and the caller a pointer that is not null.
  if (static_cast<size_t>(lob->capacity) < bytes.size() || lob->data == nullptr) {
    auto* p = static_cast<unsigned char*>(realloc(lob->data, bytes.size() + 1));
    if (p == nullptr) return TZE_OUT_OF_CLMEM;
    lob->data = p;
    lob->capacity = static_cast<int32_t>(bytes.size() + 1);
  }
  std::memcpy(lob->data, bytes.data(), bytes.size());
  lob->length = static_cast<int32_t>(bytes.size());
  // The value now counts as present, so a second TZ_stream_get_blob on this row answers from
  // memory without another request.
  s->lob_state[static_cast<size_t>(column)] = TZ_LOB_HERE;
  return 0;
}

}  // namespace

// Copies the current row into the caller's bound areas. It stops at the first failure, so binds
// before that one are filled and those after it are not. A bind whose column the result does not
// have is passed over.
int tz_stream_fill_outputs(TZ_STREAM* s) {
  for (const TZ_Binding& b : s->output_binds) {
    // Columns count from 1. A column of 0 becomes the largest size_t here and is skipped by the
    // range test below.
    const size_t i = static_cast<size_t>(b.column - 1);
    if (i >= s->columns.size()) continue;
    const _DB_ColumnDefinition& c = s->columns[i];
    // For a null only the indicator is written; the area keeps the value of an earlier row, so a
    // caller has to look at the indicator first.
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
        // The cut falls between whole characters, so a surrogate pair is not split. A column of
        // size 10 can yield 20 units plus the terminator, so its area has to hold 21.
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
        // Going through the public getter also brings in objects that are still to be requested.
        // It needs have_row to be set, which TZ_stream_fetch does before it calls this function.
        rc = TZ_stream_get_blob(s, b.column, &data, &length);
        if (rc != 0) break;
        auto* blob = static_cast<TZ_BLOB_INFO*>(b.area);
        // The record's former bytes are the caller's to release (TZ_blob_free) before the fetch.
        blob->blob_buffer = static_cast<char*>(std::malloc(length > 0 ? static_cast<size_t>(length) : 1));
        // The bytes are a copy that belongs to the caller. When there is no memory for them the
        // length is set to 0, so the record does not claim bytes it lacks.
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
        if (tz_bound_shape_type(c.type)) rc = TZ_stream_get_shape(s, b.column, static_cast<HxShape*>(b.area));
        break;
    }
    // The indicator is set to TZ_IND_VALUE only after the copy worked, so a failed column does not
    // pass for a filled one.
    if (rc != 0) return rc;
    *b.indicator = TZ_IND_VALUE;
  }
  return 0;
}

// Reads the caller's buffers into the parameter areas. TZ_stream_execute and
// TZ_stream_execute_spatial_query call it every time, so a value changed between two executes is
// picked up without binding again.
int tz_stream_take_parameter_binds(TZ_STREAM* s) {
  for (const TZ_Binding& b : s->parameter_binds) {
    const size_t i = static_cast<size_t>(b.column - 1);
    if (i >= s->params.size()) continue;
    // Parameter values travel without indicators: a null one cannot be sent.
    void* area = s->param_values[i];
    if (b.indicator != nullptr && *b.indicator == TZ_IND_NULL) return TZE_INVALID_PARAM_VALUE;
    // The callbacks below capture nothing, so type, size and target reach them through the context
    // pointer.
    struct ParamTarget {
      int32_t type, size;
      void* area;
    } t{s->params[i].type, s->params[i].size, area};
    // A plain value is stored by tz_copy_value under the parameter's own type. The second callback
    // turns down a bound shape with TZE_WRONG_COLUMN_TYPE.
    int rc = tz_take_bound(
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

// The connection is dereferenced here, so it has to outlive its streams unless conn has been set
// to null.
TZ_STREAM::~TZ_STREAM() {
  // A stream freed on a connection that could no longer send its end leaves nothing to end.
  if (conn != nullptr && conn->raster_load == this) conn->raster_load = nullptr;
  // clear_setup resets the receive buffer, so it has to run before that buffer is freed.
  clear_setup(this);
  SB_free(buffer);
  SB_free(send_buffer);
}

extern "C" {

// ---- Session settings ----

int TZ_connection_set_autocommit(TZ_CONNECTION* conn, int32_t interval) {
  IdArgs args{interval};
  return TZ_request(conn, 37, write_id, nullptr, &args);
}

int TZ_connection_get_autocommit(TZ_CONNECTION* conn, int32_t* interval) {
  if (interval == nullptr) return TZE_INVALID_POINTER;
  // The reply holds two longs, the code and the interval, and both are read even after an error
  // code. An interval left unread would be taken for the answer to the next request.
  int rc = tz_client_send(conn, 248, nullptr, nullptr);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  // The interval follows whatever the code.
  if (rc == 0) rc = tz_client_read_long(conn, interval);
  return rc != 0 ? rc : answer;
}

// The reply is the release record alone, with no answer code in front. If reading it fails the
// position on the channel is unknown, so the connection is marked broken.
int TZ_connection_get_server_release(TZ_CONNECTION* conn, _TZ_ReleaseInfo* release) {
  if (release == nullptr) return TZE_INVALID_POINTER;
  int rc = tz_client_send(conn, 42, nullptr, nullptr);
  if (rc == 0 && CH_read_release(conn->channel, release) != 0) {
    conn->broken = 1;
    rc = TZE_NET_FAILURE;
  }
  return rc;
}

// Here too the value comes without an answer code: the one long in the reply is the time.
int TZ_connection_get_server_time(TZ_CONNECTION* conn, int32_t* seconds) {
  if (seconds == nullptr) return TZE_INVALID_POINTER;
  int rc = tz_client_send(conn, 43, nullptr, nullptr);
  return rc != 0 ? rc : tz_client_read_long(conn, seconds);
}

// ---- Query descriptions ----

int TZ_queryinfo_create(_TZ_QueryInfo** query) {
  // Both blocks are zeroed, so a new description has no tables, columns, clause or parameters. The
  // setters replace its parts, and TZ_queryinfo_free releases the whole.
  if (query == nullptr) return TZE_INVALID_POINTER;
  *query = static_cast<_TZ_QueryInfo*>(std::calloc(1, sizeof(_TZ_QueryInfo)));
  if (*query == nullptr) return TZE_OUT_OF_CLMEM;
  (*query)->construct = static_cast<_TZ_Construct*>(std::calloc(1, sizeof(_TZ_Construct)));
  if ((*query)->construct == nullptr) {
    std::free(*query);
    *query = nullptr;
    return TZE_OUT_OF_CLMEM;
  }
  return 0;
}

void TZ_queryinfo_free(_TZ_QueryInfo* query) {
  TZS_free_queryinfo_parts(query);
  std::free(query);
}

}  // extern "C"

namespace {

// count UTF-8 texts as a malloc'ed array of UTF-16 texts (null for none).
int texts_from_utf8(int count, const char* const* in, char16_t*** out) {
  *out = nullptr;
  // A count of 0 succeeds with a null array, even when in is null. The caller owns the result and
  // returns it with free_texts.
  if (count < 0 || count > CH_MAX_LIST_ITEMS || (count > 0 && in == nullptr)) return TZE_INVALID_PARAM_VALUE;
  if (count == 0) return 0;
  auto** texts = static_cast<char16_t**>(std::calloc(static_cast<size_t>(count), sizeof(char16_t*)));
  if (texts == nullptr) return TZE_OUT_OF_CLMEM;
  for (int i = 0; i < count; ++i) {
    int rc = in[i] == nullptr ? TZE_INVALID_POINTER : tz_u16_alloc(in[i], &texts[i]);
    if (rc != 0) {
      // Entry i was not converted, so only those before it are released. A failure at index 2
      // frees texts 0 and 1 and then the array; *out stays null.
      for (int k = 0; k < i; ++k) std::free(texts[k]);
      std::free(texts);
      return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
    }
  }
  *out = texts;
  return 0;
}

void free_texts(char16_t** texts, int count) {
  for (int i = 0; texts != nullptr && i < count; ++i) std::free(texts[i]);
  std::free(texts);
}

}  // namespace

void tz_stream_clear_setup(TZ_STREAM* s) { clear_setup(s); }
int tz_stream_make_row(TZ_STREAM* s) { return make_row(s); }

// Stores a value into the row or parameter area of the given type. The caller's value must have
// the form that area has: UTF-16 text for 5 and 14, a _TZ_LargeObject for 6, 13 and 15, an HxShape
// for shapes. The area keeps its own copy, so the source may go afterwards.
int tz_copy_value(int32_t type, int32_t size, void* area, const void* value) {
  switch (type) {
    case 1: std::memcpy(area, value, 2); return 0;
    case 2: case 3: case 9: case 10: std::memcpy(area, value, 4); return 0;
    case 4: case 11: std::memcpy(area, value, 8); return 0;
    case 7: std::memcpy(area, value, sizeof(TZ_DATE)); return 0;
    // At most 38 characters and the terminator are stored; a longer text is cut.
    case 12: std::snprintf(static_cast<char*>(area), 39, "%s", static_cast<const char*>(value)); return 0;
    case 5: case 14: {
      // The column's size counts characters, as the database does; the area holds twice as many units.
      const auto* src = static_cast<const char16_t*>(value);
      const size_t n = TZS_wstrlen(src);
      // Characters are compared, not units. Four surrogate pairs are 8 units but 4 characters, so
      // they fit a size of 4, while five plain letters do not.
      if (size > 0 && TZS_wstr_char_count(src, n) > static_cast<size_t>(size)) return TZE_INVALID_PARAM_VALUE;
      std::memcpy(area, src, (n + 1) * sizeof(char16_t));
      return 0;
    }
    case 6: case 13: case 15: {
      const auto* src = static_cast<const _TZ_LargeObject*>(value);
      auto* dst = static_cast<_TZ_LargeObject*>(area);
      // A negative length marks an object whose bytes have not arrived, so there is nothing to
      // copy yet.
      if (src->length < 0) return TZE_INVALID_PARAM_VALUE;
      // One byte more than the length is asked for, so an empty object still gets a block. dst is
      // changed only after the realloc worked and so keeps its old block when memory runs out.
      auto* bytes = static_cast<unsigned char*>(realloc(dst->data, static_cast<size_t>(src->length) + 1));
      if (bytes == nullptr) return TZE_OUT_OF_CLMEM;
      if (src->length > 0) std::memcpy(bytes, src->data, static_cast<size_t>(src->length));
      dst->data = bytes;
      dst->capacity = src->length + 1;
      dst->length = src->length;
      return 0;
    }
    default:
      if (is_shape_type(type)) {
        // What travels of a shape: its compressed body, entity, point count and flags.
        const auto* src = static_cast<const HxShape*>(value);
        auto* dst = static_cast<HxShape*>(area);
        // Without a compressed body there is nothing to send for the shape, so it is refused here
        // and not at the execute.
        if (src->comp.size <= 0) return TZE_INVALID_PARAM_VALUE;
        if (TZS_comp_feature_alloc_by_size(dst, 0, src->comp.size) != 0) return TZE_OUT_OF_CLMEM;
        std::memcpy(dst->comp.data, src->comp.data, static_cast<size_t>(src->comp.size));
        dst->entity = src->entity;
        dst->numofpts = src->numofpts;
        dst->flags = src->flags;
        return 0;
      }
      return TZE_WRONG_COLUMN_TYPE;
  }
}

extern "C" {

int TZ_queryinfo_set_tables(_TZ_QueryInfo* query, int count, const char* const* tables) {
  if (query == nullptr || query->construct == nullptr) return TZE_INVALID_POINTER;
  char16_t** texts = nullptr;
  // The new list is converted completely before the old one is touched, so a bad name leaves the
  // description as it was. The old list is then freed with its old count, which must happen before
  // table_count changes.
  if (int rc = texts_from_utf8(count, tables, &texts)) return rc;
  free_texts(query->construct->tables, query->construct->table_count);
  query->construct->tables = texts;
  query->construct->table_count = count;
  return 0;
}

// Works like TZ_queryinfo_set_tables: a failed conversion keeps the former columns, and a count of
// 0 leaves an empty list.
int TZ_queryinfo_set_columns(_TZ_QueryInfo* query, int count, const char* const* columns) {
  if (query == nullptr) return TZE_INVALID_POINTER;
  char16_t** texts = nullptr;
  if (int rc = texts_from_utf8(count, columns, &texts)) return rc;
  free_texts(query->columns, query->column_count);
  query->columns = texts;
  query->column_count = count;
  return 0;
}

int TZ_queryinfo_set_where_clause(_TZ_QueryInfo* query, const char* where) {
  if (query == nullptr || query->construct == nullptr) return TZE_INVALID_POINTER;
  char16_t* text = nullptr;
  // A null or empty clause removes the condition: where is then stored as a null pointer, not as
  // an empty text.
  if (where != nullptr && *where != 0) {
    if (int rc = tz_u16_alloc(where, &text)) return rc;
  }
  std::free(query->construct->where);
  query->construct->where = text;
  return 0;
}

// The parameter records are copied, so the caller's array may go afterwards. Buffers have to be
// bound after this call, because it discards the binds made before it.
int TZ_queryinfo_set_parameters(_TZ_QueryInfo* query, int16_t count, const _TZ_ParamInfo* params) {
  if (query == nullptr || (count > 0 && params == nullptr)) return TZE_INVALID_POINTER;
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  _TZ_ParamInfo* copy = nullptr;
  if (count > 0) {
    copy = static_cast<_TZ_ParamInfo*>(std::malloc(sizeof(_TZ_ParamInfo) * static_cast<size_t>(count)));
    if (copy == nullptr) return TZE_OUT_OF_CLMEM;
    std::memcpy(copy, params, sizeof(_TZ_ParamInfo) * static_cast<size_t>(count));
  }
  std::free(query->params);
  // Buffers bound to the former parameters no longer name them.
  std::free(query->dynamic_binds);
  query->dynamic_binds = nullptr;
  query->params = copy;
  query->param_count = count;
  return 0;
}

// ---- Set-up requests ----

int TZ_stream_query_with_info(TZ_STREAM* stream, const _TZ_QueryInfo* query) {
  return query_described(stream, 53, query);
}

int TZ_stream_query_by_info(TZ_STREAM* stream, const _TZ_QueryInfo* query) {
  return query_described(stream, 214, query);
}

// Request 56 differs from the other described queries in two ways: the log file name goes ahead of
// the description, and no raster column ids are read from the reply.
int TZ_stream_query_logfile(TZ_STREAM* stream, const char* logfile, const _TZ_QueryInfo* query) {
  if (stream == nullptr || logfile == nullptr || query == nullptr) return TZE_INVALID_POINTER;
  char16_t* name = nullptr;
  int rc = tz_u16_alloc(logfile, &name);
  // Text that cannot be converted is refused on this side with its own message. No request goes
  // out and the stream's present set-up stays.
  if (rc == TZE_INVALID_PARAM_VALUE) return tz_stream_refuse(stream, rc, tz_bad_text_words(logfile));
  if (rc != 0) return rc;
  QueryArgs args{stream->id, name, query};
  rc = setup_request(stream, 56, write_query, &args, false);
  std::free(name);
  return rc != 0 ? rc : take_parameters(stream, query);
}

}  // extern "C"

namespace {

struct SqlArgs {
  int32_t id;
  const char16_t* sql;
};
int write_sql(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<SqlArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  return rc == 0 ? CH_write_dynamic_string(ch, a->sql) : rc;
}

struct FilterArgs {
  int32_t id;
  int16_t method;
  int32_t order;
  int16_t count;
  _TZ_SpatialFilter* filters;
};
// The arguments go out in this order: stream id, method, order, then the filters. Writing stops at
// the first failure.
int write_filters(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<FilterArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  if (rc == 0) rc = CH_write_short(ch, a->method);
  if (rc == 0) rc = CH_write_long(ch, a->order);
  return rc == 0 ? CH_write_filter_array(ch, a->count, a->filters) : rc;
}

struct ExecuteArgs {
  TZ_STREAM* stream;
};
// Sends the stream id and, if the set-up has parameters, the present contents of their areas.
// Values thus stay in force from one execute to the next until they are replaced.
int write_execute(TZ_CHANNEL* ch, void* ctx) {
  TZ_STREAM* s = static_cast<ExecuteArgs*>(ctx)->stream;
  int rc = CH_write_long(ch, s->id);
  // The values of a described query's parameters travel with every execution.
  if (rc == 0 && !s->params.empty()) {
    rc = TZS_write_parameter_data(ch, static_cast<int16_t>(s->params.size()), s->params.data(), s->param_values);
  }
  return rc;
}

// Can be repeated on one set-up: columns and parameters stay, while the row areas are made afresh
// and the fetch state starts over.
int execute(TZ_STREAM* s, int code) {
  if (s == nullptr) return TZE_INVALID_POINTER;
  clear_row(s);
  if (!s->columns.empty()) {
    if (int rc = make_row(s)) return rc;
  }
  s->executed = 0;
  s->last_received = 0;
  s->buffer_error = 0;
  if (int rc = ensure_buffer(s)) return rc;
  // Rows left unread from an earlier execution are dropped, so the next fetch cannot return them
  // as part of the new result.
  SB_reset(s->buffer);
  ExecuteArgs args{s};
  int rc = TZ_request(s->conn, code, write_execute, nullptr, &args);
  if (rc != 0) return rc;
  // Set only after the session accepted the request. Until then TZ_stream_fetch answers
  // TZE_OUT_OF_CONTEXT.
  s->executed = 1;
  // A statement without result columns sends no buffers.
  if (s->columns.empty()) s->last_received = 1;
  return 0;
}

struct FetchRowArgs {
  int32_t id;
  const char16_t* table;
  int32_t row_id;
  int16_t count;
  char16_t** columns;
};
int write_fetch_row(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<FetchRowArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  if (rc == 0) rc = CH_write_string(ch, a->table);
  if (rc == 0) rc = CH_write_long(ch, a->row_id);
  if (rc == 0) rc = CH_write_short(ch, a->count);
  for (int16_t i = 0; rc == 0 && i < a->count; ++i) rc = CH_write_dynamic_string(ch, a->columns[i]);
  return rc;
}

// Shared by requests 190 and 191. out has no type of its own: read_envelope writes six doubles to
// it and read_layer_stats a _TZ_LayerStats, so the reader passed to TZ_request has to match what
// the caller stored.
struct StatsArgs {
  int32_t id;
  const _TZ_QueryInfo* query;
  void* out;
};
int write_stats_args(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<StatsArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  return rc == 0 ? CH_write_query_info(ch, a->query) : rc;
}
int read_envelope(TZ_CHANNEL* ch, void* ctx) {
  return CH_read_lfloat_array(ch, static_cast<double*>(static_cast<StatsArgs*>(ctx)->out), 6);
}
int read_layer_stats(TZ_CHANNEL* ch, void* ctx) {
  return CH_read_tz_layer_stats(ch, static_cast<_TZ_LayerStats*>(static_cast<StatsArgs*>(ctx)->out));
}

// The mask is used twice: it tells the session which statistics to send and tz_read_column_stats
// which ones to expect. It must not change between sending and reading.
struct TableStatsArgs {
  int32_t id;
  const char16_t* column;
  int32_t mask;
  const _TZ_QueryInfo* query;
  int32_t max_distinct;
  TZ_COLUMN_STATS* stats;
};
int write_table_stats(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<TableStatsArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  if (rc == 0) rc = CH_write_dynamic_string(ch, a->column);
  if (rc == 0) rc = CH_write_long(ch, a->mask);
  if (rc == 0) rc = CH_write_query_info(ch, a->query);
  return rc == 0 ? CH_write_long(ch, a->max_distinct) : rc;
}
int read_table_stats(TZ_CHANNEL* ch, const TableStatsArgs* a) { return tz_read_column_stats(ch, a->mask, a->stats); }
int read_table_stats_reply(TZ_CONNECTION* conn, TableStatsArgs* a) {
  if (read_table_stats(conn->channel, a) == 0) return 0;
  conn->broken = 1;
  return TZE_NET_FAILURE;
}

// The reply is written straight to the caller's log and unmatched, so both have to stay valid for
// the whole request.
struct UuidArgs {
  int32_t id;
  const char16_t* table;
  const char16_t* column;
  int32_t count;
  const char* const* uuids;
  _TZ_LogInfo* log;
  uint32_t* unmatched;
};
int write_uuids(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<UuidArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  if (rc == 0) rc = CH_write_string(ch, a->table);
  if (rc == 0) rc = CH_write_string(ch, a->column);
  if (rc == 0) rc = CH_write_long(ch, a->count);
  for (int32_t i = 0; rc == 0 && i < a->count; ++i) {
    // TZ_stream_query_rowid_by_uuid lets through at most 38 bytes an id. UTF-8 does not give more
    // UTF-16 units than it has bytes, so 64 units are enough with the terminator.
    char16_t text[64];
    TZS_utf8_to_wstr(text, 64, a->uuids[i]);
    rc = CH_write_string(ch, text);
  }
  return rc;
}
int read_uuid_reply(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<UuidArgs*>(ctx);
  int rc = CH_read_logfile(ch, a->log);
  // One 32-bit word comes for each started group of 32 ids: 32 ids give 63 / 32 = 1 word, 33 ids
  // give 64 / 32 = 2. The caller's array has to be that long.
  for (int32_t i = 0; rc == 0 && i < (a->count + 31) / 32; ++i) rc = CH_read_ulong(ch, &a->unmatched[i]);
  return rc;
}

struct PredefinedArgs {
  int32_t id;
  int32_t count;
  char16_t** tables;
  int32_t type;
};
int write_predefined(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<PredefinedArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  if (rc == 0) rc = CH_write_long(ch, a->count);
  for (int32_t i = 0; rc == 0 && i < a->count; ++i) rc = CH_write_string(ch, a->tables[i]);
  return rc == 0 ? CH_write_long(ch, a->type) : rc;
}

}  // namespace

int tz_stream_execute(TZ_STREAM* s, int code) { return execute(s, code); }

extern "C" {

// A statement prepared this way gets no parameters from here: take_parameters is not called, so
// params stays empty after the set-up.
int TZ_stream_prepare_sql(TZ_STREAM* stream, const char* sql) {
  if (stream == nullptr || sql == nullptr) return TZE_INVALID_POINTER;
  char16_t* text = nullptr;
  int rc = tz_u16_alloc(sql, &text);
  if (rc == TZE_INVALID_PARAM_VALUE) return tz_stream_refuse(stream, rc, tz_bad_text_words(sql));
  if (rc != 0) return rc;
  SqlArgs args{stream->id, text};
  rc = setup_request(stream, 49, write_sql, &args, false);
  std::free(text);
  return rc;
}

int TZ_stream_set_spatial_constraints(TZ_STREAM* stream, int16_t search_method, int32_t search_order,
                                      int16_t count, _TZ_SpatialFilter* filters) {
  if (stream == nullptr || (count > 0 && filters == nullptr)) return TZE_INVALID_POINTER;
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  FilterArgs args{stream->id, search_method, search_order, count, filters};
  int rc = TZ_request(stream->conn, 55, write_filters, nullptr, &args);
  if (rc == 0) {
    stream->filter_count = count;
    // One result per filter is kept for each row that is decoded. The size changes only after the
    // session took the filters, so it keeps matching those in force, and a new set-up does not
    // reset it.
    stream->filter_results.assign(static_cast<size_t>(count), 0);
  }
  return rc;
}

// Positions count from 1 and exist only after a set-up that took parameters. The value is copied
// into the stream, and value must have the form tz_copy_value expects for the parameter's type.
int TZ_stream_set_parameter(TZ_STREAM* stream, int position, const void* value) {
  if (stream == nullptr || value == nullptr) return TZE_INVALID_POINTER;
  if (position < 1 || static_cast<size_t>(position) > stream->params.size()) return TZE_INVALID_PARAM_VALUE;
  const _TZ_ParamInfo& p = stream->params[static_cast<size_t>(position - 1)];
  return tz_copy_value(p.type, p.size, stream->param_values[position - 1], value);
}

int TZ_stream_execute(TZ_STREAM* stream) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  // Bound buffers are read after any TZ_stream_set_parameter, so for a position that has both, the
  // buffer's value is the one sent.
  if (int rc = tz_stream_take_parameter_binds(stream)) return rc;
  return execute(stream, 50);
}

int TZ_stream_execute_spatial_query(TZ_STREAM* stream) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  if (int rc = tz_stream_take_parameter_binds(stream)) return rc;
  return execute(stream, 54);
}

int TZ_stream_fetch(TZ_STREAM* stream) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  if (!stream->executed || stream->buffer == nullptr) return TZE_OUT_OF_CONTEXT;
  // The former row is given up before the next one is read, so after a failed fetch the getters
  // answer TZE_OUT_OF_CONTEXT and do not show a half-decoded row.
  stream->have_row = 0;
  int rc = next_row(stream);
  if (rc == 0) stream->have_row = 1;
  // A failure ends the execution, and further fetches give TZE_OUT_OF_CONTEXT until the next
  // execute. The normal end does not: fetching again then returns TZE_FINISHED once more.
  if (rc != 0 && rc != TZE_FINISHED) stream->executed = 0;
  // have_row must be set by now, since the getters used to fill the binds check it. If filling
  // fails, the row itself stays current and can still be read.
  if (rc == 0 && !stream->output_binds.empty()) rc = tz_stream_fill_outputs(stream);
  return rc;
}

// Set-up, execution and fetch of a single row in one request. executed stays 0, so the row is read
// with the getters and a following TZ_stream_fetch is refused.
int TZ_stream_fetch_row(TZ_STREAM* stream, const char* table, int32_t row_id, int16_t count,
                        const char* const* columns) {
  if (stream == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  // Room for 225 units and the terminator; a table name that does not fit is refused before
  // anything is sent.
  char16_t name[226];
  if (TZS_utf8_to_wstr(name, 226, table) != 0) return TZE_INVALID_PARAM_VALUE;
  char16_t** texts = nullptr;
  if (int rc = texts_from_utf8(count, columns, &texts)) return rc;
  FetchRowArgs args{stream->id, name, row_id, count, texts};
  int rc = setup_request(stream, 57, write_fetch_row, &args, false);
  free_texts(texts, count);
  if (rc != 0) return rc;
  // The row follows the column descriptions out of band; its large objects that did not come with it are
  // asked for when read.
  rc = TZS_read_out_of_band_row(stream->conn->channel, &stream->row, stream->filter_results.data(),
                                static_cast<int16_t>(stream->filter_results.size()), &stream->row_filter_count,
                                &stream->lobs_pending);
  // The row comes straight from the channel, so any failure in it leaves the link at an unknown
  // position, whatever the code was.
  if (rc != 0) {
    stream->conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  mark_pending(stream, TZ_LOB_ON_REQUEST);
  stream->have_row = 1;
  return 0;
}

int TZ_stream_num_result_columns(TZ_STREAM* stream) {
  return stream != nullptr ? static_cast<int>(stream->columns.size()) : 0;
}

int TZ_stream_describe_column(TZ_STREAM* stream, int column, _DB_ColumnDefinition* def) {
  if (stream == nullptr || def == nullptr) return TZE_INVALID_POINTER;
  if (column < 1 || static_cast<size_t>(column) > stream->columns.size()) return TZE_INVALID_PARAM_VALUE;
  *def = stream->columns[static_cast<size_t>(column - 1)];
  return 0;
}

int TZ_stream_get_coordref(TZ_STREAM* stream, int column, HxCoordRef* out) {
  if (stream == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  if (column < 1 || static_cast<size_t>(column) > stream->columns.size()) return TZE_INVALID_PARAM_VALUE;
  const TZ_ResultColumn& x = stream->extras[static_cast<size_t>(column - 1)];
  // Only shape columns get a reference in read_result_columns, so a null one tells that the column
  // is of another type. TZ_stream_get_entity_flags uses the same test.
  if (x.coordref == nullptr) return TZE_WRONG_COLUMN_TYPE;
  // The caller gets its own duplicate, which stays as it is when a later row replaces the column's
  // reference.
  return HxCoordRefDuplicate(x.coordref, out) == 0 ? 0 : TZE_INVALID_POINTER;
}

int TZ_stream_get_entity_flags(TZ_STREAM* stream, int column, int32_t* flags) {
  if (stream == nullptr || flags == nullptr) return TZE_INVALID_POINTER;
  if (column < 1 || static_cast<size_t>(column) > stream->columns.size()) return TZE_INVALID_PARAM_VALUE;
  const TZ_ResultColumn& x = stream->extras[static_cast<size_t>(column - 1)];
  if (x.coordref == nullptr) return TZE_WRONG_COLUMN_TYPE;
  *flags = x.entity_flags;
  return 0;
}

int TZ_stream_get_smallint(TZ_STREAM* stream, int column, int16_t* value) {
  static const int32_t types[] = {1};
  return get_number(stream, column, types, value);
}

int TZ_stream_get_integer(TZ_STREAM* stream, int column, int32_t* value) {
  // The three types share a four-byte area, so one getter serves them all.
  static const int32_t types[] = {2, 9, 10};
  return get_number(stream, column, types, value);
}

int TZ_stream_get_float(TZ_STREAM* stream, int column, float* value) {
  static const int32_t types[] = {3};
  return get_number(stream, column, types, value);
}

int TZ_stream_get_double(TZ_STREAM* stream, int column, double* value) {
  static const int32_t types[] = {4};
  return get_number(stream, column, types, value);
}

int TZ_stream_get_int64(TZ_STREAM* stream, int column, int64_t* value) {
  static const int32_t types[] = {11};
  return get_number(stream, column, types, value);
}

int TZ_stream_get_date(TZ_STREAM* stream, int column, TZ_DATE* value) {
  static const int32_t types[] = {7};
  return get_number(stream, column, types, value);
}

// Types 5 and 14 are held as UTF-16 and converted to UTF-8; type 12 is held as plain characters
// and copied. cap includes the terminator.
int TZ_stream_get_string(TZ_STREAM* stream, int column, char* buf, int cap) {
  if (buf == nullptr || cap < 1) return TZE_INVALID_POINTER;
  static const int32_t types[] = {5, 14, 12};
  void* area = nullptr;
  int32_t type = 0;
  int rc = value_of(stream, column, types, &area, &type);
  if (rc != 0) return rc;
  if (type == 12) {
    std::snprintf(buf, static_cast<size_t>(cap), "%s", static_cast<const char*>(area));
    // The cut text is delivered along with the error. With cap 10 a text of 9 characters fits,
    // while one of 10 gives 9 characters and TZE_BUFFER_TOO_SMALL.
    return std::strlen(static_cast<const char*>(area)) < static_cast<size_t>(cap) ? 0 : TZE_BUFFER_TOO_SMALL;
  }
  return TZS_wstr_to_utf8(buf, static_cast<size_t>(cap), static_cast<const char16_t*>(area));
}

// Hands out a pointer into the row area, not a copy. It holds only until the next fetch, execute
// or set-up on this stream.
int TZ_stream_get_nstring(TZ_STREAM* stream, int column, const char16_t** value) {
  if (value == nullptr) return TZE_INVALID_POINTER;
  static const int32_t types[] = {5, 14};
  void* area = nullptr;
  int rc = value_of(stream, column, types, &area);
  if (rc == 0) *value = static_cast<const char16_t*>(area);
  return rc;
}

int TZ_stream_get_blob(TZ_STREAM* stream, int column, const void** data, int32_t* length) {
  if (data == nullptr || length == nullptr) return TZE_INVALID_POINTER;
  static const int32_t types[] = {6, 13, 15};
  void* area = nullptr;
  int rc = value_of(stream, column, types, &area);
  if (rc != 0) return rc;
  // Objects of a row from TZ_stream_fetch_row are requested at their first use. Each one that is
  // not read costs no transfer.
  if (stream->lob_state[static_cast<size_t>(column - 1)] == TZ_LOB_ON_REQUEST) {
    if ((rc = fetch_blob_on_request(stream, column - 1)) != 0) return rc;
  }
  // The request above may have moved the bytes, so data and length are taken from the record only
  // now. The record itself stays where area points.
  const auto* lob = static_cast<const _TZ_LargeObject*>(area);
  *data = lob->data;
  *length = lob->length;
  return 0;
}

// Copies the row's compressed body into the caller's shape and expands it there. The shape has to
// be initialised already, as its coordref is looked at before anything is written.
int TZ_stream_get_shape(TZ_STREAM* stream, int column, HxShape* shape) {
  if (shape == nullptr) return TZE_INVALID_POINTER;
  static const int32_t types[] = {8};
  void* area = nullptr;
  int rc = value_of(stream, column, types, &area);
  if (rc != 0) return rc;
  const auto* src = static_cast<const HxShape*>(area);
  const HxCoordRef* cr = stream->extras[static_cast<size_t>(column - 1)].coordref;
  if (cr == nullptr) return TZE_WRONG_COLUMN_TYPE;
  // The identifiers are compared first, which avoids the full comparison when they already differ.
  // Any difference leads to HxsShapeInit with the column's reference.
  if (shape->coordref != nullptr && shape->coordref->srid == cr->srid && HxCoordRefIsEqual(shape->coordref, cr)) {
    // A record read from this column before keeps its reference and its arrays: no copy of the reference and
    // no fresh arrays per row; what a fresh record would not have goes.
    std::free(shape->annotation);
    std::free(shape->second_block);
    shape->annotation = shape->second_block = nullptr;
    shape->second_block_size = 0;
    shape->flags = 0;
    shape->fid = -1;
  } else if (HxsShapeInit(shape, cr) != 0) {
    return TZE_OUT_OF_CLMEM;
  }
  // The body is copied because the row area is overwritten by the next fetch. The entity is set
  // before expanding, and memory errors take this side's code.
  rc = TZS_comp_feature_alloc_by_size(shape, 0, src->comp.size);
  if (rc == 0) {
    if (src->comp.size > 0) std::memcpy(shape->comp.data, src->comp.data, static_cast<size_t>(src->comp.size));
    shape->entity = src->entity;
    rc = TZS_feature_uncompress_active(shape, cr);
  }
  return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
}

int TZ_stream_get_filter_results(TZ_STREAM* stream, int16_t* count, const int32_t** results) {
  if (stream == nullptr || count == nullptr || results == nullptr) return TZE_INVALID_POINTER;
  // The results belong to the current row, and the pointer given out is the stream's own array.
  // The count is limited to its size: a row that names 3 results with 2 filters set reports 2.
  if (!stream->have_row) return TZE_OUT_OF_CONTEXT;
  *count = std::min<int16_t>(stream->row_filter_count, static_cast<int16_t>(stream->filter_results.size()));
  *results = stream->filter_results.data();
  return 0;
}

int TZ_stream_calculate_layer_envelope(TZ_STREAM* stream, const _TZ_QueryInfo* query, double env[6]) {
  if (stream == nullptr || query == nullptr || env == nullptr) return TZE_INVALID_POINTER;
  StatsArgs args{stream->id, query, env};
  return TZ_request(stream->conn, 190, write_stats_args, read_envelope, &args);
}

// Releases the list of distinct values and each text in it, but not stats itself. values is then
// null, so a second call does nothing.
void TZ_column_stats_free(TZ_COLUMN_STATS* stats) {
  if (stats == nullptr) return;
  for (int32_t i = 0; stats->values != nullptr && i < stats->distinct_count; ++i) std::free(stats->values[i].text);
  std::free(stats->values);
  stats->values = nullptr;
}

int TZ_stream_calculate_table_stats(TZ_STREAM* stream, const char* column, int32_t mask, const _TZ_QueryInfo* query,
                                    int32_t max_distinct, TZ_COLUMN_STATS* stats) {
  if (stream == nullptr || column == nullptr || query == nullptr || stats == nullptr) return TZE_INVALID_POINTER;
  *stats = TZ_COLUMN_STATS{};
  // -1 tells that no distinct-value list was read, as opposed to 0 for a list that was read and is
  // empty.
  stats->distinct_count = -1;
  char16_t* name = nullptr;
  int rc = tz_u16_alloc(column, &name);
  if (rc == TZE_INVALID_PARAM_VALUE) return tz_stream_refuse(stream, rc, tz_bad_text_words(column));
  if (rc != 0) return rc;
  TableStatsArgs args{stream->id, name, mask, query, max_distinct, stats};
  rc = tz_client_send(stream->conn, 189, write_table_stats, &args);
  // The name is needed only for sending. args still points to it afterwards, but reading the reply
  // uses just the mask and the stats.
  std::free(name);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(stream->conn, &answer);
  if (rc != 0) return rc;
  // The statistics follow 0 and also -1003 (the distinct values reached their limit).
  if (answer != 0 && answer != -1003) return answer;
  // Both accepted answers lead here, and the answer is returned in the end. A caller that gets
  // -1003 therefore holds filled statistics and has to free them as after 0.
  rc = read_table_stats_reply(stream->conn, &args);
  // A list that broke off may already hold some texts; they are released here, so the caller has
  // nothing to free after a failure.
  if (rc != 0) TZ_column_stats_free(stats);
  return rc != 0 ? rc : answer;
}

int TZ_stream_calculate_layer_stats(TZ_STREAM* stream, const _TZ_QueryInfo* query, _TZ_LayerStats* stats) {
  if (stream == nullptr || query == nullptr || stats == nullptr) return TZE_INVALID_POINTER;
  StatsArgs args{stream->id, query, stats};
  return TZ_request(stream->conn, 191, write_stats_args, read_layer_stats, &args);
}

int TZ_stream_query_rowid_by_uuid(TZ_STREAM* stream, const char* table, const char* uuid_column, int32_t count,
                                  const char* const* uuids, _TZ_LogInfo* log, uint32_t* unmatched) {
  if (stream == nullptr || table == nullptr || uuid_column == nullptr || log == nullptr ||
      (count > 0 && (uuids == nullptr || unmatched == nullptr))) {
    return TZE_INVALID_POINTER;
  }
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  char16_t t[226], c[32];
  if (TZS_utf8_to_wstr(t, 226, table) != 0 || TZS_utf8_to_wstr(c, 32, uuid_column) != 0) {
    return TZE_INVALID_PARAM_VALUE;
  }
  // All ids are checked before the request starts, since write_uuids has no way to refuse one
  // half-way through the list.
  for (int32_t i = 0; i < count; ++i) {
    if (uuids[i] == nullptr || std::strlen(uuids[i]) > 38) return TZE_INVALID_PARAM_VALUE;
  }
  UuidArgs args{stream->id, t, c, count, uuids, log, unmatched};
  return TZ_request(stream->conn, 256, write_uuids, read_uuid_reply, &args);
}

int TZ_stream_query_predefined(TZ_STREAM* stream, int32_t count, const char* const* tables, int32_t type) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  char16_t** texts = nullptr;
  // texts_from_utf8 would accept an empty list, so the demand for at least one table is made here.
  if (count < 1) return TZE_INVALID_PARAM_VALUE;
  if (int rc = texts_from_utf8(count, tables, &texts)) return rc;
  PredefinedArgs args{stream->id, count, texts, type};
  int rc = setup_request(stream, 270, write_predefined, &args, false);
  free_texts(texts, count);
  // Type 3 gets four parameters of type 11, eight bytes each, and the caller fills positions 1 to
  // 4 with TZ_stream_set_parameter. They are made after the set-up because that clears the
  // parameters.
  if (rc == 0 && type == 3) {
    // The archive query's four times (64-bit seconds: the from-date window, then the to-date window) go with
    // the execute.
    _TZ_ParamInfo dates[4] = {{11, 8}, {11, 8}, {11, 8}, {11, 8}};
    _TZ_QueryInfo q{};
    // A temporary description is enough, as take_parameters copies the records and allocates areas
    // of its own.
    q.param_count = 4;
    q.params = dates;
    rc = take_parameters(stream, &q);
  }
  return rc;
}

int TZ_stream_query_raster_tile(TZ_STREAM* stream, int32_t raster_id, const _TZ_RasConstraint* constraint,
                                int32_t col_offset, int32_t row_offset, int32_t tile_bytes) {
  if (stream == nullptr || constraint == nullptr) return TZE_INVALID_POINTER;
  // After the constraint the column offset, the row offset and the tile size go out in exactly
  // this order. A failed write makes the loop skip the remaining ones.
  return tz_call(stream->conn, 149, {[&](TZ_CHANNEL* ch) {
                                       int rc = CH_write_long(ch, stream->id);
                                       if (rc == 0) rc = CH_write_long(ch, raster_id);
                                       if (rc == 0) rc = CH_write_rasconstraint(ch, constraint);
                                       for (int32_t v : {col_offset, row_offset, tile_bytes})
                                         if (rc == 0) rc = CH_write_long(ch, v);
                                       return rc;
                                     },
                                     nullptr});
}

// The reply is received straight into the caller's buffer, with no answer code read before it. The
// stream's own row buffer takes no part.
int TZ_stream_next_raster_buffer(TZ_STREAM* stream, RB_BUFFER* buf) {
  if (stream == nullptr || buf == nullptr) return TZE_INVALID_POINTER;
  IdArgs args{stream->id};
  int rc = tz_client_send(stream->conn, 147, write_id, &args);
  if (rc == 0) rc = RB_receive_buffer(buf, stream->conn->channel);
  if (rc == TZE_NET_FAILURE) stream->conn->broken = 1;
  return rc;
}

int TZ_stream_set_raster_constraint(TZ_STREAM* stream) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  return tz_client_send(stream->conn, 148, nullptr, nullptr);
}

}  // extern "C"

// The statistics in mask order; the distinct-value list reads as many values as it says, each bounded.
int tz_read_column_stats(TZ_CHANNEL* ch, int32_t mask, TZ_COLUMN_STATS* st) {
  int rc = 0;
  const struct {
    int32_t bit;
    double* out;
  } doubles[] = {{0x1, &st->minimum}, {0x2, &st->mean}, {0x4, &st->maximum}, {0x8, &st->stddev}};
  // Only the statistics asked for are on the channel, without any marker, so they are read in
  // fixed bit order. A mask of 0x25 means the minimum, the maximum and then the distinct values.
  for (const auto& d : doubles) {
    if (rc == 0 && (mask & d.bit) != 0) rc = CH_read_lfloat(ch, d.out);
  }
  if (rc == 0 && (mask & 0x10) != 0) rc = CH_read_long(ch, &st->row_count);
  if (rc != 0 || (mask & 0x20) == 0) return rc;
  int32_t k = 0;
  if ((rc = CH_read_long(ch, &k)) != 0) return rc;
  // The count decides the size of the allocation below, so a negative or excessive one is treated
  // as an unreadable reply.
  if (k < 0 || k > CH_MAX_VALUE_BYTES / 8) return TZE_NET_FAILURE;
  st->distinct_count = k;
  // The type word always follows the count (0 when no list was made); the width only before values of text.
  if ((rc = CH_read_long(ch, &st->distinct_type)) != 0) return rc;
  if (k == 0) return 0;
  const bool text = st->distinct_type == 5 || st->distinct_type == 14;
  if (text && (rc = CH_read_long(ch, &st->column_width)) != 0) return rc;
  // The zeroed array lets TZ_column_stats_free run on a partly read list: entries not reached have
  // a null text.
  st->values = static_cast<TZ_DISTINCT_VALUE*>(std::calloc(size_t(k), sizeof(TZ_DISTINCT_VALUE)));
  if (st->values == nullptr) return TZE_OUT_OF_CLMEM;
  for (int32_t i = 0; rc == 0 && i < k; ++i) {
    TZ_DISTINCT_VALUE& v = st->values[i];
    rc = CH_read_long(ch, &v.frequency);
    if (rc != 0) break;
    switch (st->distinct_type) {
      case 2: rc = CH_read_long(ch, &v.integer); break;
      case 4: rc = CH_read_lfloat(ch, &v.real); break;
      case 7: rc = CH_read_date(ch, &v.date); break;
      case 5: case 14: {
        int len = 0;
        // Each text is allocated by the reading call and belongs to the list from then on;
        // TZ_column_stats_free releases it.
        rc = st->distinct_type == 14 ? CH_read_nstring(ch, &v.text, &len) : CH_read_dynamic_string(ch, &v.text);
        break;
      }
      default: break;
    }
  }
  return rc;
}
