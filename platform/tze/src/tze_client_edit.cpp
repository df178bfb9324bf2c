// tze_client_edit.cpp: the client side of the write road: insert, update and row set-ups, rows sent one per
// request or gathered in buffers (the session answers each buffer's outcome at the next request), updates by
// where clause, deletes by row id, id list and where clause, the flush of buffered writes and the row-id blocks
// that fill a row-id column the system keeps.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_location.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"
#include "tze/tze_streambuf.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// One of these sits in a stream's write_kind, and 0 there means no write set-up stands. The values
// are compared one at a time, not combined as flags. The kind decides which execute calls a stream
// accepts, which request number carries its rows, and whether its rows may be gathered in the send
// buffer; an update by where clause never gathers.
enum { kInsert = 1, kRowUpdate = 2, kUpdateWhere = 4, kPluginInsert = 8 };

// For exactly these types the set-up reply carries entity flags and a coordinate reference, so a
// type missing here would leave those bytes unread and put the channel out of step.
bool is_shape(int32_t type) { return type == 8 || (type >= 20 && type <= 31); }
// Values of these types have their bytes sent as separate blocks behind an out-of-band row.
bool is_lob(int32_t type) { return type == 6 || type == 13 || type == 15; }

// A caller's text is UTF-8, as every other client call takes it.
std::u16string widen(const char* s) { return tz_u16(s); }

// The reply of a write set-up: optionally the registration id, then the columns and per shape column its
// entity flags and coordinate reference.
int read_write_columns(TZ_CHANNEL* ch, TZ_STREAM* s, bool with_registration) {
  // Only request 59 is answered with a registration id. fill_row_id later uses it to ask for
  // blocks of row ids.
  if (with_registration && CH_read_long(ch, &s->registration_id) != 0) return TZE_NET_FAILURE;
  int32_t n = 0;
  // The count is checked before it sizes the two vectors: a negative one would turn into a huge
  // size_t.
  if (CH_read_long(ch, &n) != 0 || n < 0 || n > CH_MAX_LIST_ITEMS) return TZE_NET_FAILURE;
  s->columns.assign(static_cast<size_t>(n), _DB_ColumnDefinition{});
  s->extras.assign(static_cast<size_t>(n), TZ_ResultColumn{});
  for (_DB_ColumnDefinition& c : s->columns) {
    if (CH_read_column_def(ch, &c) != 0) return TZE_NET_FAILURE;
  }
  // The shape details come after the last column definition, not between definitions, so this
  // needs a second pass over the columns.
  for (int32_t i = 0; i < n; ++i) {
    if (!is_shape(s->columns[static_cast<size_t>(i)].type)) continue;
    TZ_ResultColumn& x = s->extras[static_cast<size_t>(i)];
    if (CH_read_long(ch, &x.entity_flags) != 0) return TZE_NET_FAILURE;
    // CH_read_coordref fills an object that already exists, so one is created for each shape
    // column first.
    if (HxCoordRefCreate(&x.coordref) != 0) return TZE_OUT_OF_CLMEM;
    if (CH_read_coordref(ch, x.coordref) != 0) return TZE_NET_FAILURE;
  }
  return 0;
}

// What the five set-up requests need, in one struct: row_id is sent only for 64, where only for
// 61, ids and id_count only for 204. The ids are borrowed from the caller and must stay valid
// until setup returns.
struct SetupArgs {
  int code;
  int32_t id;
  std::u16string table;
  std::vector<std::u16string> columns;
  std::u16string where;
  int32_t row_id;
  const int32_t* ids = nullptr;  // request 204: the row ids in the order the rows will come
  int32_t id_count = 0;
};

// Writes the body in the order the session reads it: stream id, table, what the request itself
// adds, column count, column names and, for 61, the where clause last. After a failed write rc
// keeps the remaining writes from running.
int write_setup(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<SetupArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  // 59 and 61 carry the table as a text, 64, 65 and 204 as a name.
  if (rc == 0) rc = (a->code == 59 || a->code == 61) ? CH_write_dynamic_string(ch, a->table.c_str())
                                                      : CH_write_string(ch, a->table.c_str());
  if (rc == 0 && a->code == 64) rc = CH_write_long(ch, a->row_id);
  if (rc == 0 && a->code == 204) rc = CH_write_long(ch, a->id_count);
  if (rc == 0 && a->code == 204 && a->id_count > 0) rc = CH_write_fid_array(ch, a->ids, a->id_count);
  // The names were gathered from an int16_t count, so this cast loses nothing.
  if (rc == 0) rc = CH_write_short(ch, static_cast<int16_t>(a->columns.size()));
  for (const std::u16string& c : a->columns) {
    if (rc == 0) rc = CH_write_dynamic_string(ch, c.c_str());
  }
  if (rc == 0 && a->code == 61) rc = CH_write_dynamic_string(ch, a->where.c_str());
  return rc;
}

// Shared by the five set-up calls. It drops the old set-up, sends the request, reads the session's
// code and, after 0, the column list, then makes the row the caller will fill. The table name was
// converted before this call, so arguments refused here pass through tz_forget_bad_text.
int setup(TZ_STREAM* s, SetupArgs* a, int16_t count, const char* const* columns, int kind) {
  if (s == nullptr || (count > 0 && columns == nullptr)) return tz_forget_bad_text(TZE_INVALID_POINTER);
  if (count < 0) return tz_forget_bad_text(TZE_INVALID_PARAM_VALUE);
  // The old set-up goes before anything is sent. If the new one is refused, write_kind stays 0 and
  // the set-value and execute calls return TZE_OUT_OF_CONTEXT instead of working on the former
  // table.
  tz_stream_clear_setup(s);
  s->write_kind = 0;
  s->registration_id = 0;
  // Ids left from a block were handed out for the former table's registration and must not reach
  // the new one.
  s->row_ids_left = 0;
  s->params_sent = 0;
  // Rows still gathered here are dropped unsent, so a caller who wants them written flushes before
  // the next set-up.
  if (s->send_buffer != nullptr) SB_reset(s->send_buffer);
  a->id = s->id;
  for (int16_t i = 0; i < count; ++i) a->columns.push_back(widen(columns[i]));
  int rc = tz_client_send(s->conn, a->code, write_setup, a);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(s->conn, &answer);
  if (rc != 0) return rc;
  // A code from the session ends the reply: no column list follows it, and the connection stays
  // usable.
  if (answer != 0) return answer;
  rc = read_write_columns(s->conn->channel, s, a->code == 59);
  if (rc != 0) {
    // The reply was read only in part and the position in it is lost, so the connection cannot
    // carry another request.
    s->conn->broken = 1;
    tz_stream_clear_setup(s);
    return TZE_NET_FAILURE;
  }
  if ((rc = tz_stream_make_row(s)) != 0) return rc;
  // Set last, so that a stream with a write kind also has its columns and its row.
  s->write_kind = kind;
  // The session may return more columns than were named; fill_row_id sees the difference from this
  // count.
  s->named_columns = count;
  return 0;
}

// Finds the value area of a column. Columns count from 1, so column 3 is values[2], and both 0 and
// column_count + 1 are refused.
int column_area(TZ_STREAM* s, int column, void** area) {
  if (s == nullptr) return TZE_INVALID_POINTER;
  if (s->write_kind == 0 || s->row.values == nullptr) return TZE_OUT_OF_CONTEXT;
  if (column < 1 || column > s->row.column_count) return TZE_INVALID_PARAM_VALUE;
  *area = s->row.values[column - 1];
  return 0;
}

// A row-id column the system keeps takes its next id from the blocks request 83 hands out.
int fill_row_id(TZ_STREAM* s) {
  // Only an insert whose reply holds more columns than the caller named has such a column. With
  // two columns named and three returned, the id goes to index 2.
  if (s->write_kind != kInsert || s->row.column_count <= s->named_columns) return 0;
  // A block serves several rows before the session is asked again. With first 101 and count 2, two
  // rows take 101 and 102, and the third row fetches a new block.
  if (s->row_ids_left == 0) {
    int32_t first = 0, count = 0;
    int rc = TZ_connection_get_rowid_range(s->conn, s->registration_id, &first, &count);
    if (rc != 0) return rc;
    // An empty block must stop here: row_ids_left would otherwise drop below 0, never meet the
    // test for 0 again, and ids that were not handed out would be used.
    if (count <= 0) return TZE_FAILURE;
    s->next_row_id = first;
    s->row_ids_left = count;
  }
  // The kept column is taken to be the last one of the reply, with an int32 value area.
  const int last = s->row.column_count - 1;
  *static_cast<int32_t*>(s->row.values[last]) = s->next_row_id++;
  s->row.indicators[last] = TZ_IND_VALUE;
  s->row_ids_left--;
  return 0;
}

// One row out of band, with its large objects after it (int32 length and the bytes, in column order).
int write_row_out_of_band(TZ_CHANNEL* ch, const _TZ_RowPointers& row) {
  int32_t pending = 0;
  int rc = TZS_write_out_of_band_row(ch, &row, nullptr, 0, 0, -1, &pending);
  for (int i = 0; rc == 0 && i < row.column_count; ++i) {
    // A null large object sends nothing, not even a length; its indicator in the row already tells
    // the session.
    if (!is_lob(row.columns[i].type) || row.indicators[i] != TZ_IND_VALUE) continue;
    const auto* lob = static_cast<const _TZ_LargeObject*>(row.values[i]);
    rc = CH_write_block(ch, lob->data, lob->length);
  }
  return rc;
}

// Context of one row request, used by plain and raster writes alike. The row itself is read from
// the stream while the request is written.
struct RowArgs {
  int32_t id;
  TZ_STREAM* s;
  bool params;  // an update by where clause: its (empty) parameter descriptors first, once
};

int write_row_request(TZ_CHANNEL* ch, void* ctx) {
  auto* a = static_cast<RowArgs*>(ctx);
  int rc = CH_write_long(ch, a->id);
  // The descriptors go once per set-up: setup clears params_sent, and the execute calls set it
  // after the first request that got through.
  if (rc == 0 && a->params && !a->s->params_sent) rc = CH_write_input_desc(ch, 0, nullptr);
  if (rc == 0) rc = write_row_out_of_band(ch, a->s->row);
  return rc;
}

// An update by where clause would also come out as 63 here, so the calls that handle that kind
// choose 62 themselves.
int execute_code(const TZ_STREAM* s) {
  return s->write_kind == kInsert ? 60 : s->write_kind == kPluginInsert ? 128 : 63;
}

// Sends the gathered buffer with the stream's execute request: the session first answers the outcome of the
// previous buffer; only after 0 does the buffer (and an out-of-band row after it) go.
int send_buffer(TZ_STREAM* s, int code) {
  struct IdArgs {
    int32_t id;
  } args{s->id};
  // A lambda that captures nothing can serve as the plain function pointer expected here, so the
  // stream id travels through ctx.
  int rc = tz_client_send(s->conn, code, [](TZ_CHANNEL* ch, void* ctx) {
    return CH_write_long(ch, static_cast<IdArgs*>(ctx)->id);
  }, &args);
  int32_t pending = 0;
  if (rc == 0) rc = tz_client_read_long(s->conn, &pending);
  if (rc != 0) return rc;
  // This code is about rows sent earlier, not those gathered now. The current rows are dropped
  // with it, so after an error the caller must count both the former buffer and this one as not
  // written.
  if (pending != 0) {
    SB_reset(s->send_buffer);
    return pending;
  }
  // Asked before the buffer is sent and reset. The out-of-band row is still in s->row, because
  // buffer_row sends it within the same call, before the caller can set new values.
  const bool oob = SB_is_out_of_band(s->send_buffer) != 0;
  rc = SB_send_buffer(s->send_buffer);
  if (rc == 0 && oob) {
    rc = write_row_out_of_band(s->conn->channel, s->row);
    // The row was written straight to the channel, behind the buffer's own send, and has to be
    // pushed out separately.
    if (rc == 0) rc = CH_flush(s->conn->channel);
  }
  SB_reset(s->send_buffer);
  // Part of the buffer or row may already be on its way, so the session can no longer tell where
  // the next request starts.
  if (rc != 0) {
    s->conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  return 0;
}

// Puts the row into the stream's buffer; a full buffer goes first. A row larger than a buffer goes alone, out of
// band.
int buffer_row(TZ_STREAM* s) {
  // The buffer is made at the first gathered row and then kept with the stream. Limits of 0 or
  // less fall back to 16384 and 32768 bytes and 200 rows.
  if (s->send_buffer == nullptr) {
    int rc = SB_init(SB_TYPE_SEND, s->min_size > 0 ? s->min_size : 16384, s->max_size > 0 ? s->max_size : 32768,
                     s->max_objects > 0 ? s->max_objects : 200, 0, s->conn->channel, &s->send_buffer);
    if (rc != 0) return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
  }
  _TZ_RowBytes& bytes = s->row_bytes;
  int32_t pending = 0;
  // Uses the same fallback as the buffer's largest size, so the limit for an inline row and the
  // room in the buffer agree: with max_size 0 both are 32768.
  const int32_t inline_max = s->max_size > 0 ? s->max_size : 32768;
  int rc = TZS_encode_row(&s->row, nullptr, 0, 0, inline_max, &bytes, &pending);
  // A row usually fits at once. If the buffer is full or holds its limit of rows, it is sent and
  // the next pass puts the same encoded row into the emptied buffer. With the limit at 200, row
  // 201 takes this path.
  for (int attempt = 0; rc == 0 && attempt < 3; ++attempt) {
    rc = SB_put_row(s->send_buffer, bytes.data, bytes.length, pending, 0);
    if (rc == 0) break;
    if (rc != SB_BUFFER_FULL && rc != SB_TOO_MANY_OBJECTS) break;
    // Read before send_buffer, which resets the buffer at its end. Putting such a row in again
    // afterwards would write it twice.
    const bool oob = SB_is_out_of_band(s->send_buffer) != 0;
    rc = send_buffer(s, execute_code(s));
    if (rc != 0 || oob) break;  // an out-of-band row went with its buffer
  }
  if (bytes.capacity > (1 << 20)) TZS_free_row_bytes(&bytes);  // a rare large row keeps no large room
  return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
}

// Passes no reply reader, which fits requests that are answered by a code alone.
int answer_of(TZ_STREAM* s, int code, TZ_WriteArgs write_args, void* ctx) {
  return TZ_request(s->conn, code, write_args, nullptr, ctx);
}

// A request of a stream, a table and a list of row ids, answered by a code.
int stream_table_ids(TZ_STREAM* stream, int request, const char* table, int32_t count, const int32_t* ids) {
  // A null id list is accepted only together with a count of 0.
  if (stream == nullptr || table == nullptr || (count > 0 && ids == nullptr)) return TZE_INVALID_POINTER;
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  struct Args {
    int32_t id;
    std::u16string table;
    int32_t count;
    const int32_t* ids;
  } a{stream->id, widen(table), count, ids};
  return answer_of(stream, request, [](TZ_CHANNEL* ch, void* ctx) {
    auto* x = static_cast<Args*>(ctx);
    int r = CH_write_long(ch, x->id);
    if (r == 0) r = CH_write_string(ch, x->table.c_str());
    if (r == 0) r = CH_write_long(ch, x->count);
    return r == 0 ? CH_write_fid_array(ch, x->ids, x->count) : r;
  }, &a);
}

// A copy of the shape with its compressed body, as a row to write carries it.
int set_shape_value(TZ_STREAM* s, int column, const HxShape* shape) {
  // The caller's shape is const and may lack a compressed body, so the compression works on a
  // duplicate. A shape that already has one (comp.size above 0) is not compressed again.
  HxShape copy{};
  int rc = HxsShapeInit(&copy, nullptr);
  if (rc == 0) rc = HxShapeDuplicate(shape, &copy);
  if (rc == 0 && copy.comp.size <= 0) rc = TZS_feature_compress(&copy, 0);
  if (rc == 0) {
    rc = TZ_stream_set_value(s, column, &copy);
  } else {
    // Initializing, duplicating and compressing report shape-library codes, which are translated
    // here; codes from TZ_stream_set_value are already the client's own and pass unchanged.
    rc = rc == TZE_NO_MEMORY || rc == HX_OUT_OF_MEMORY ? TZE_OUT_OF_CLMEM : TZS_map_shape_error_to_tze(rc);
  }
  // Failures above fall through to this line instead of returning, so the duplicate is released on
  // each path.
  HxsShapeClear(&copy);
  return rc;
}

// Tells the two callbacks in tz_stream_take_inputs which stream and column a bound value belongs
// to.
struct ColumnTarget {
  TZ_STREAM* s;
  int column;
};

}  // namespace

// Moves the caller's bound variables into the stream's row just before it is sent, so each execute
// sees their present contents. It stops at the first failure, and columns set before that keep
// their new values.
int tz_stream_take_inputs(TZ_STREAM* s) {
  for (const TZ_Binding& b : s->input_binds) {
    const size_t i = static_cast<size_t>(b.column - 1);
    // Bindings beyond the present set-up are passed over. Column 0 is too: 0 - 1 becomes the
    // largest size_t, which fails the same test.
    if (i >= s->columns.size()) continue;
    int rc = 0;
    if (*b.indicator == TZ_IND_NULL) {
      rc = TZ_stream_set_null(s, b.column);
    } else {
      ColumnTarget t{s, b.column};
      // Plain values and shapes come back through different callbacks, because a shape first needs
      // its compressed body from set_shape_value.
      rc = tz_take_bound(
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

// Flushes only if rows are waiting and otherwise answers 0 without a request, so callers can use
// it before any write that must come after the gathered rows.
int tz_stream_send_gathered(TZ_STREAM* s) {
  if (s == nullptr || s->send_buffer == nullptr || SB_get_object_count(s->send_buffer) == 0) return 0;
  if (s->write_kind != kInsert && s->write_kind != kRowUpdate && s->write_kind != kPluginInsert) return 0;
  return TZ_stream_flush_buffered_writes(s);
}

// Makes a stream whose columns are already known accept rows for request 128. All columns count as
// named, so none is left for the client to fill with a row id.
void tz_stream_ssa_insert_ready(TZ_STREAM* s) {
  s->write_kind = kPluginInsert;
  s->named_columns = static_cast<int16_t>(s->columns.size());
  s->row_ids_left = 0;
}

// Ends the write state and drops rows not yet sent. The write mode outlives this unless reset is
// set, so a stream can go on gathering after its next set-up.
void tz_stream_write_closed(TZ_STREAM* s, int reset) {
  if (s == nullptr) return;
  s->write_kind = 0;
  s->row_ids_left = 0;
  if (reset) s->write_mode = 0;
  if (s->send_buffer != nullptr) SB_reset(s->send_buffer);
}


extern "C" {

int TZ_stream_insert_table(TZ_STREAM* stream, const char* table, int16_t count, const char* const* columns) {
  if (table == nullptr) return TZE_INVALID_POINTER;
  // The 0 after the code is only a place for the stream id, which setup fills in after checking
  // the stream for null.
  SetupArgs a{59, 0, widen(table), {}, u"", 0};
  return setup(stream, &a, count, columns, kInsert);
}

// The where clause goes to the session with the set-up; TZ_stream_execute_update then sends only
// the new values.
int TZ_stream_update_table(TZ_STREAM* stream, const char* table, int16_t count, const char* const* columns,
                           const char* where) {
  if (table == nullptr) return TZE_INVALID_POINTER;
  SetupArgs a{61, 0, widen(table), {}, widen(where), 0};
  return setup(stream, &a, count, columns, kUpdateWhere);
}

// The row id is fixed by this set-up, whereas TZ_stream_update_row sends none and
// TZ_stream_update_ordered sends a whole list.
int TZ_stream_set_row(TZ_STREAM* stream, const char* table, int32_t row_id, int16_t count, const char* const* columns) {
  if (table == nullptr) return TZE_INVALID_POINTER;
  SetupArgs a{64, 0, widen(table), {}, u"", row_id};
  return setup(stream, &a, count, columns, kRowUpdate);
}

int TZ_stream_update_row(TZ_STREAM* stream, const char* table, int16_t count, const char* const* columns) {
  if (table == nullptr) return TZE_INVALID_POINTER;
  SetupArgs a{65, 0, widen(table), {}, u"", 0};
  return setup(stream, &a, count, columns, kRowUpdate);
}

// The ids go once, with the set-up. Rows carry no id of their own from this call, so they must be
// executed in the order of the list.
int TZ_stream_update_ordered(TZ_STREAM* stream, const char* table, int32_t id_count, const int32_t* ids,
                             int16_t count, const char* const* columns) {
  if (table == nullptr || (id_count > 0 && ids == nullptr)) return TZE_INVALID_POINTER;
  if (id_count < 0) return TZE_INVALID_PARAM_VALUE;
  SetupArgs a{204, 0, widen(table), {}, u"", 0, ids, id_count};
  return setup(stream, &a, count, columns, kRowUpdate);
}

// Gives 0 for a null stream and also after any set-up other than an insert, since setup clears the
// id and only request 59 brings one.
int TZ_stream_get_registration_id(TZ_STREAM* stream) { return stream != nullptr ? stream->registration_id : 0; }

int TZ_stream_set_value(TZ_STREAM* stream, int column, const void* value) {
  void* area = nullptr;
  if (value == nullptr) return TZE_INVALID_POINTER;
  int rc = column_area(stream, column, &area);
  if (rc != 0) return rc;
  const _DB_ColumnDefinition& c = stream->columns[static_cast<size_t>(column - 1)];
  rc = tz_copy_value(c.type, c.size, area, value);
  // Marked as a value only after the copy succeeded; a failed copy leaves the former indicator, so
  // a null column stays null.
  if (rc == 0) stream->row.indicators[column - 1] = TZ_IND_VALUE;
  return rc;
}

// Only the indicator changes. The value area keeps its old bytes, which are ignored until a new
// value is set.
int TZ_stream_set_null(TZ_STREAM* stream, int column) {
  void* area = nullptr;
  int rc = column_area(stream, column, &area);
  if (rc == 0) stream->row.indicators[column - 1] = TZ_IND_NULL;
  return rc;
}

int TZ_stream_set_write_mode(TZ_STREAM* stream, int32_t mode) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  struct Args {
    int32_t id, mode;
  } a{stream->id, mode};
  int rc = answer_of(stream, 67, [](TZ_CHANNEL* ch, void* ctx) {
    auto* x = static_cast<Args*>(ctx);
    int r = CH_write_long(ch, x->id);
    return r == 0 ? CH_write_long(ch, x->mode) : r;
  }, &a);
  // The local mode follows only after the session accepted the change, so both sides agree on
  // whether rows come singly or in buffers. Any mode other than 1 counts as 0 here.
  if (rc == 0) stream->write_mode = mode == 1 ? 1 : 0;
  return rc;
}

// Completes the row from bound inputs and the row-id block, then either gathers it or sends it
// alone. With write mode 1 a 0 means only that the row was taken: an error of the session shows up
// at a later buffer or at the flush.
int TZ_stream_execute_insert(TZ_STREAM* stream) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  if (stream->write_kind != kInsert && stream->write_kind != kRowUpdate && stream->write_kind != kPluginInsert)
    return TZE_OUT_OF_CONTEXT;
  if (int rc = tz_stream_take_inputs(stream)) return rc;
  if (int rc = fill_row_id(stream)) return rc;
  if (stream->write_mode == 1) return buffer_row(stream);
  RowArgs a{stream->id, stream, false};
  return answer_of(stream, execute_code(stream), write_row_request, &a);
}

namespace {

// The row's request with the raster's attribute record (and colormap) behind it; then the band list, or the code
// that ended the exchange at once (the request's own answer after it). Pyramid work sends no band list: the
// request's answer comes alone.
struct RasterArgs {
  // The row request comes first because the exchange starts as an ordinary execute, with the
  // raster's data behind the row.
  RowArgs row;
  int32_t column;
  const _TZ_RasterAttrRecord* attr;
  const void* colormap;
};

int write_raster_request(TZ_CHANNEL* ch, void* ctx) {
  auto* x = static_cast<RasterArgs*>(ctx);
  int r = write_row_request(ch, &x->row);
  if (r == 0) r = CH_write_long(ch, x->column);
  if (r == 0) r = CH_write_rasterattr(ch, x->attr);
  // The session learns from colormap_length in the record whether a colormap follows, so nothing
  // is written for 0.
  if (r == 0 && x->attr->colormap_length > 0) r = CH_write_block(ch, x->colormap, x->attr->colormap_length);
  return r;
}

int start_raster_exchange(TZ_STREAM* stream, int code, bool update, int32_t rastercolumn_id,
                          const _TZ_RasterAttrRecord* attr, const void* colormap, _TZ_RasterBandRecord** bands,
                          int32_t* band_count) {
  RasterArgs a{{stream->id, stream, update && stream->write_kind == kUpdateWhere}, rastercolumn_id, attr, colormap};
  // A pyramid request whose width and height add up to 0 carries no pixels to load. Waiting for a
  // band count here would take the request's answer for one.
  const bool pyramid_only = update && attr->pyramid_request != 0 && attr->raster_width + attr->raster_height == 0;
  if (pyramid_only) return answer_of(stream, code, write_raster_request, &a);
  int rc = tz_client_send(stream->conn, code, write_raster_request, &a);
  if (rc != 0) return rc;
  TZ_CHANNEL* ch = stream->conn->channel;
  int32_t n = 0;
  if ((rc = tz_client_read_long(stream->conn, &n)) != 0) return rc;
  // One number serves two purposes: 3 announces three band records, while a negative number is an
  // error code. The second answer is read only to keep the channel in step, and the first code is
  // returned as the cause.
  if (n < 0) {
    // The exchange ended at once; the request's own answer follows.
    int32_t answer = 0;
    if ((rc = tz_client_read_long(stream->conn, &answer)) != 0) return rc;
    return n;
  }
  if (n > CH_MAX_LIST_ITEMS) {
    // The list is not read, so its bytes would be taken for the next reply.
    stream->conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  rc = CH_read_rasterband_list(ch, n, bands);
  if (rc != 0) {
    stream->conn->broken = 1;
    return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : TZE_NET_FAILURE;
  }
  *band_count = n;
  // Opens the loading stage: TZ_stream_put_raster_buffer accepts loads only from this stream,
  // until the last load or a failure clears the mark.
  stream->conn->raster_load = stream;
  return 0;
}

// The arguments every raster exchange checks.
int raster_args(TZ_STREAM* stream, const _TZ_RasterAttrRecord* attr, const void* colormap,
                _TZ_RasterBandRecord** bands, int32_t* band_count) {
  // Once the pointers pass, the outputs are cleared, so a later refusal leaves no stale band list
  // behind. A stream whose raster exchange is still open cannot start another.
  if (stream == nullptr || attr == nullptr || bands == nullptr || band_count == nullptr) return TZE_INVALID_POINTER;
  *bands = nullptr;
  *band_count = 0;
  if (attr->colormap_length < 0 || (attr->colormap_length > 0 && colormap == nullptr)) return TZE_INVALID_PARAM_VALUE;
  return stream->conn->raster_load == stream ? TZE_OUT_OF_CONTEXT : 0;
}

// The session reads a raster's exchange only behind a row that gives a raster column of the stream the int32 value
// 0; any other row it writes as a plain row and answers at once, so the record and loads sent after it would be
// taken for requests. Such a row is refused here, before anything is sent: nothing is written, the link stays in
// step, and the words name the stream's columns.
int raster_value_announced(TZ_STREAM* s) {
  std::string names, raster;
  // Stops at the shorter of the column list and the row, so neither is read past its end.
  for (size_t i = 0; i < s->columns.size() && i < size_t(s->row.column_count); ++i) {
    char name[128] = {0};
    TZS_wstr_to_utf8(name, sizeof name, s->columns[i].name);
    names += (names.empty() ? "" : ", ") + std::string(name);
    if (s->columns[i].type != 9) continue;
    // One raster column with the value 0 is enough. A null, or another number such as 7, does not
    // announce a raster, and the search goes on.
    if (s->row.indicators[i] == TZ_IND_VALUE && *static_cast<const int32_t*>(s->row.values[i]) == 0) return 0;
    if (raster.empty()) raster = name;
  }
  // Two refusals are told apart: the stream has no raster column, or it has one that lacks the 0.
  // The second names the first raster column found.
  if (raster.empty())
    return tz_stream_refuse(s, TZE_RASTER_COLUMN_NOEXIST,
                            "No raster column among the stream's columns (" + names +
                                "): a raster is sent as the value of a table's raster column.");
  return tz_stream_refuse(s, TZE_INVALID_PARAM_VALUE,
                          "The raster column " + raster +
                              " is not given the value 0, by which a row announces the raster sent behind it.");
}

}  // namespace

int TZ_stream_execute_insert_raster(TZ_STREAM* stream, int32_t rastercolumn_id, const _TZ_RasterAttrRecord* attr,
                                    const void* colormap, _TZ_RasterBandRecord** bands, int32_t* band_count) {
  if (int rc = raster_args(stream, attr, colormap, bands, band_count)) return rc;
  if (stream->write_kind != kInsert) return TZE_OUT_OF_CONTEXT;
  if (int rc = raster_value_announced(stream)) return rc;
  // Rows gathered before go first: the raster's row goes alone, with its exchange behind it.
  if (int rc = tz_stream_send_gathered(stream)) return rc;
  // Comes after the check of the raster value and the flush, so a row refused by either uses up no
  // row id.
  if (int rc = fill_row_id(stream)) return rc;
  return start_raster_exchange(stream, execute_code(stream), false, rastercolumn_id, attr, colormap, bands,
                               band_count);
}

int TZ_stream_execute_update_raster(TZ_STREAM* stream, int32_t rastercolumn_id, const _TZ_RasterAttrRecord* attr,
                                    const void* colormap, _TZ_RasterBandRecord** bands, int32_t* band_count) {
  if (int rc = raster_args(stream, attr, colormap, bands, band_count)) return rc;
  if (stream->write_kind != kRowUpdate && stream->write_kind != kUpdateWhere) return TZE_OUT_OF_CONTEXT;
  // Bound inputs are taken before the check below, as the 0 that announces the raster may itself
  // come from a bound variable.
  if (int rc = tz_stream_take_inputs(stream)) return rc;
  if (int rc = raster_value_announced(stream)) return rc;
  if (int rc = tz_stream_send_gathered(stream)) return rc;
  const bool where = stream->write_kind == kUpdateWhere;
  int rc = start_raster_exchange(stream, where ? 62 : execute_code(stream), true, rastercolumn_id, attr, colormap,
                                 bands, band_count);
  // The session has read the descriptors even if it then refused the row, so only a lost
  // connection leaves them to be sent again.
  if (where && rc != TZE_NET_FAILURE) stream->params_sent = 1;
  return rc;
}

// Sends one load of an open raster exchange and waits for its answer. A 0 for a load that is not
// the last keeps the exchange open for the next one.
int TZ_stream_put_raster_buffer(TZ_STREAM* stream, RB_BUFFER* load, int last) {
  if (stream == nullptr || load == nullptr) return TZE_INVALID_POINTER;
  TZ_CONNECTION* conn = stream->conn;
  if (conn->raster_load != stream) return TZE_OUT_OF_CONTEXT;
  if (last) RB_set_last(load, 0);
  int rc = RB_send_buffer_on(load, conn->channel);
  // Emptied whether or not the send worked, so the caller gets the buffer back ready to fill.
  RB_reset(load);
  if (rc != 0) {
    conn->broken = 1;
    conn->raster_load = nullptr;
    return TZE_NET_FAILURE;
  }
  int32_t answer = 0;
  if ((rc = tz_client_read_long(conn, &answer)) != 0) {
    conn->raster_load = nullptr;
    return rc;
  }
  // After the last load this one answer is the result of the whole request, and nothing further is
  // read.
  if (last) {
    conn->raster_load = nullptr;
    return answer;
  }
  if (answer == 0) return 0;
  // The session refused the load: the request's own answer follows.
  conn->raster_load = nullptr;
  int32_t reply = 0;
  // Read to keep the channel in step. The refusal of the load is returned, as it came first,
  // unless this read fails.
  if ((rc = tz_client_read_long(stream->conn, &reply)) != 0) return rc;
  return answer;
}

// Narrows TZ_stream_execute_insert to row updates. The row can therefore be gathered as well, and
// its errors may come later.
int TZ_stream_execute_update_row(TZ_STREAM* stream) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  if (stream->write_kind != kRowUpdate) return TZE_OUT_OF_CONTEXT;
  return TZ_stream_execute_insert(stream);
}

int TZ_stream_execute_update(TZ_STREAM* stream) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  if (stream->write_kind != kUpdateWhere) return TZE_OUT_OF_CONTEXT;
  if (int rc = tz_stream_take_inputs(stream)) return rc;
  // The session reads parameter descriptors from clients of release 89000 on, which this client is.
  RowArgs a{stream->id, stream, true};
  int rc = answer_of(stream, 62, write_row_request, &a);
  // Any answer from the session shows that the descriptors arrived, so later rows of this set-up
  // leave them out.
  if (rc != TZE_NET_FAILURE) stream->params_sent = 1;
  return rc;
}

// Sends request 68. A stream that can gather rows gets two answers: first the code left from its
// previous buffer, then, after the last buffer, the code of the flush. Other streams get a single
// answer.
int TZ_stream_flush_buffered_writes(TZ_STREAM* stream) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  struct IdArgs {
    int32_t id;
  } args{stream->id};
  int rc = tz_client_send(stream->conn, 68, [](TZ_CHANNEL* ch, void* ctx) {
    return CH_write_long(ch, static_cast<IdArgs*>(ctx)->id);
  }, &args);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(stream->conn, &answer);
  if (rc != 0) return rc;
  if (stream->write_kind != kInsert && stream->write_kind != kRowUpdate && stream->write_kind != kPluginInsert)
    return answer;
  // An insert or row-update stream answered its pending code; after 0 it takes one last buffer (what is
  // gathered here, maybe nothing) and then answers the flush.
  if (answer == 0) {
    // The session waits for a buffer after 0 even if this stream never gathered a row, so a
    // minimal one is made to send empty.
    if (stream->send_buffer == nullptr &&
        SB_init(SB_TYPE_SEND, 1024, 1024, 1, 0, stream->conn->channel, &stream->send_buffer) != 0)
      return TZE_OUT_OF_CLMEM;
    rc = SB_send_buffer(stream->send_buffer);
    SB_reset(stream->send_buffer);
    if (rc != 0) {
      stream->conn->broken = 1;
      return TZE_NET_FAILURE;
    }
  }
  // Also reached when the first answer was an error: no buffer goes then, the gathered rows are
  // dropped, and the second answer is still read.
  if (stream->send_buffer != nullptr) SB_reset(stream->send_buffer);
  return (rc = tz_client_read_long(stream->conn, &answer)) != 0 ? rc : answer;
}

// Needs no write set-up, as the table and row id travel with the request. Rows gathered in the
// stream are not sent first.
int TZ_stream_delete_row(TZ_STREAM* stream, const char* table, int32_t row_id) {
  if (stream == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  struct Args {
    int32_t id;
    std::u16string table;
    int32_t row_id;
  } a{stream->id, widen(table), row_id};
  return answer_of(stream, 66, [](TZ_CHANNEL* ch, void* ctx) {
    auto* x = static_cast<Args*>(ctx);
    int r = CH_write_long(ch, x->id);
    if (r == 0) r = CH_write_string(ch, x->table.c_str());
    return r == 0 ? CH_write_long(ch, x->row_id) : r;
  }, &a);
}

// This and the next three calls send the same body through stream_table_ids and differ only in the
// request number.
int TZ_stream_delete_by_ids(TZ_STREAM* stream, const char* table, int32_t count, const int32_t* ids) {
  return stream_table_ids(stream, 121, table, count, ids);
}

int TZ_stream_copy_state_rows(TZ_STREAM* stream, const char* table, int32_t count, const int32_t* ids) {
  return stream_table_ids(stream, 118, table, count, ids);
}

int TZ_stream_restore_rows(TZ_STREAM* stream, const char* table, int32_t count, const int32_t* ids) {
  return stream_table_ids(stream, 120, table, count, ids);
}

int TZ_stream_restore_rows_from_lineage_by_rowid(TZ_STREAM* stream, const char* table, int32_t count,
                                                 const int32_t* ids) {
  return stream_table_ids(stream, 255, table, count, ids);
}

int TZ_stream_delete_where(TZ_STREAM* stream, const char* table, const char* where) {
  if (stream == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  struct Args {
    int32_t id;
    std::u16string table, where;
  } a{stream->id, widen(table), widen(where)};
  // The table goes as a name but the where clause as a dynamic string, the same form that the
  // set-up of request 61 uses for it.
  return answer_of(stream, 122, [](TZ_CHANNEL* ch, void* ctx) {
    auto* x = static_cast<Args*>(ctx);
    int r = CH_write_long(ch, x->id);
    if (r == 0) r = CH_write_string(ch, x->table.c_str());
    return r == 0 ? CH_write_dynamic_string(ch, x->where.c_str()) : r;
  }, &a);
}

// Asks for a block of row ids. Both outputs are 0 before the request, so a failed call does not
// leave an old range in them.
int TZ_connection_get_rowid_range(TZ_CONNECTION* conn, int32_t registration_id, int32_t* first, int32_t* count) {
  if (conn == nullptr || first == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *first = *count = 0;
  struct Args {
    int32_t reg;
    int32_t* first;
    int32_t* count;
  } a{registration_id, first, count};
  return TZ_request(conn, 83, [](TZ_CHANNEL* ch, void* ctx) { return CH_write_long(ch, static_cast<Args*>(ctx)->reg); },
                    [](TZ_CHANNEL* ch, void* ctx) {
                      auto* x = static_cast<Args*>(ctx);
                      // The first id travels unsigned and is kept as int32;
                      // TZ_connection_return_rowid_range casts it back the same way.
                      uint32_t f = 0;
                      int r = CH_read_ulong(ch, &f);
                      *x->first = static_cast<int32_t>(f);
                      return r == 0 ? CH_read_long(ch, x->count) : r;
                    },
                    &a);
}

// Count comes before first here, in the parameters and on the channel, the reverse of
// TZ_connection_get_rowid_range. Both are int32_t, so the compiler does not notice a swap.
int TZ_connection_return_rowid_range(TZ_CONNECTION* conn, int32_t registration_id, int32_t count, int32_t first) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  struct Args {
    int32_t reg, count, first;
  } a{registration_id, count, first};
  return TZ_request(conn, 84, [](TZ_CHANNEL* ch, void* ctx) {
    auto* x = static_cast<Args*>(ctx);
    int r = CH_write_long(ch, x->reg);
    if (r == 0) r = CH_write_long(ch, x->count);
    return r == 0 ? CH_write_ulong(ch, static_cast<uint32_t>(x->first)) : r;
  }, nullptr, &a);
}

// The column number is checked only when the finished copy is set, so a wrong one is refused after
// the shape was duplicated.
int TZ_stream_set_shape(TZ_STREAM* stream, int column, const HxShape* value) {
  if (stream == nullptr || value == nullptr) return TZE_INVALID_POINTER;
  return set_shape_value(stream, column, value);
}

}  // extern "C"
