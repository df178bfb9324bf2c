// tze_client_query_test.cpp: the client's side of query streams against a scripted session on a socket pair:
// result columns with their shape descriptions, rows read across buffers with large objects in chunks and out
// of band, an error a buffer carries after its rows, request 57 with its large objects asked for by request 51,
// and the requests whose answers have no return code in front.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hx/hx.h"
#include "test_column_def.h"
#include "test_deadline.h"
#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze/tze_filters.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_streambuf.h"
#include "tze_client_internal.h"

namespace {

// A column that takes no NULL.
_DB_ColumnDefinition column(const char16_t* name, int32_t type, int32_t size = 0) {
  return pelmar::testing::column_def(name, type, size, 0, 0);
}

// A client connection on one end of a socket pair; the other end is served by `script` on a thread, which
// gets its own channel (server side, release 92011).
class ScriptedSession {
 public:
  explicit ScriptedSession(std::function<void(TZ_CHANNEL*)> script) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0);
    // Either side that reads what the other never sends fails instead of waiting for ever.
    const int ms = pelmar::testing::scaled_ms(20000);
    const timeval tv{ms / 1000, (ms % 1000) * 1000};
    for (int fd : fd_) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    conn = new TZ_CONNECTION();
    conn->fd = fd_[0];
    conn->channel = CH_create(1, 0, &conn->fd, nullptr);
    CH_set_client_or_server(conn->channel, CH_CLIENT);
    CH_set_release(conn->channel, TZ_CLIENT_RELEASE);
    server_ = std::thread([this, script] {
      TZ_CHANNEL* ch = CH_create(1, 0, &fd_[1], nullptr);
      CH_set_release(ch, TZ_CLIENT_RELEASE);
      script(ch);
      CH_flush(ch);
      CH_destroy(ch);
      shutdown(fd_[1], SHUT_WR);
    });
  }
  ~ScriptedSession() {
    conn->ended = 1;  // the script serves no request 23
    server_.join();
    TZ_connection_free(conn);
    close(fd_[1]);
  }
  TZ_CONNECTION* conn = nullptr;

 private:
  int fd_[2] = {-1, -1};
  std::thread server_;
};

// The stream handle the client would have after request 44.
TZ_STREAM* stream_on(TZ_CONNECTION* conn, int32_t max_size = 1000) {
  auto* s = new TZ_STREAM();
  s->conn = conn;
  s->id = 7;
  s->max_size = max_size;
  return s;
}

// Reads a request code and the long arguments that follow it.
std::vector<int32_t> request(TZ_CHANNEL* ch, int longs) {
  std::vector<int32_t> v(static_cast<size_t>(longs) + 1);
  for (int32_t& x : v) EXPECT_EQ(CH_read_long(ch, &x), 0);
  return v;
}

void answer(TZ_CHANNEL* ch, int32_t code) { EXPECT_EQ(CH_write_long(ch, code), 0); }

// The result columns as the session sends them; a shape column's secondary reference follows with mask bit 8.
void write_columns(TZ_CHANNEL* ch, const std::vector<_DB_ColumnDefinition>& cols, const HxCoordRef* cr,
                   int32_t mask = 0, const HxCoordRef* secondary = nullptr) {
  CH_write_long(ch, static_cast<int32_t>(cols.size()));
  for (const auto& c : cols) CH_write_column_def(ch, &c);
  for (const auto& c : cols) {
    if (c.type == 8) {
      CH_write_long(ch, HX_ENTITY_AREA | HX_ENTITY_POINT);  // entity flags
      CH_write_long(ch, mask);                              // layer mask
      CH_write_coordref(ch, cr);
      if ((mask & 0x8) != 0) CH_write_coordref(ch, secondary);
    } else if (c.type == 9) {
      CH_write_long(ch, 31);  // raster column id (request 53)
    }
  }
}

// Rows of (id int32, doc blob) as the session puts them: the row, then chunks of what did not go inline.
struct Rows {
  std::vector<_DB_ColumnDefinition> cols = {column(u"id", 2), column(u"doc", 6)};
  _TZ_RowPointers row{};
  Rows() {
    row.column_count = 2;
    row.columns = cols.data();
    EXPECT_EQ(TZS_allocate_row_pointers(&row, TZ_LOB_SEGMENT), 0);
  }
  ~Rows() { TZS_free_row_pointers(&row); }
  // Encodes row id with a document of `doc` bytes (inline when at most inline_max).
  std::vector<unsigned char> encode(int32_t id, const std::string& doc, int32_t inline_max, int32_t result) {
    *static_cast<int32_t*>(row.values[0]) = id;
    row.indicators[0] = TZ_IND_VALUE;
    auto* lob = static_cast<_TZ_LargeObject*>(row.values[1]);
    lob->length = static_cast<int32_t>(std::min<size_t>(doc.size(), TZ_LOB_SEGMENT));
    std::memcpy(lob->data, doc.data(), static_cast<size_t>(lob->length));
    row.indicators[1] = TZ_IND_VALUE;
    _TZ_RowBytes bytes{};
    EXPECT_EQ(TZS_encode_row(&row, &result, 1, TZ_LOB_SEGMENT, inline_max, &bytes, nullptr), 0);
    std::vector<unsigned char> out(bytes.data, bytes.data + bytes.length);
    TZS_free_row_bytes(&bytes);
    return out;
  }
};

TEST(ClientQuery, RowsAcrossBuffersWithChunksOutOfBandRowsAndAFinalError) {
  HxCoordRef* cr = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&cr), 0);
  ASSERT_EQ(HxCoordRefSetXY(cr, -10, -20, 1000), 0);
  const std::string big(150, 'b');  // in three chunks of 60, 60 and 30 bytes

  ScriptedSession session([&](TZ_CHANNEL* ch) {
    Rows rows;
    // Request 53: stream id, query description; columns id and doc.
    std::vector<int32_t> r = request(ch, 1);
    EXPECT_EQ(r[0], 53);
    _TZ_QueryInfo q;
    EXPECT_EQ(CH_read_query_info(ch, &q), 0);
    TZS_free_queryinfo_parts(&q);
    answer(ch, 0);
    write_columns(ch, rows.cols, cr);
    CH_flush(ch);
    // Request 55: filters.
    r = request(ch, 1);
    EXPECT_EQ(r[0], 55);
    int16_t method = 0, n = 0;
    int32_t order = 0;
    CH_read_short(ch, &method);
    CH_read_long(ch, &order);
    _TZ_SpatialFilter* f = nullptr;
    EXPECT_EQ(CH_read_filter_array(ch, &n, &f), 0);
    TZS_free_filter_array(n, f);
    answer(ch, 0);
    CH_flush(ch);
    // Request 50, then buffers on request 52.
    EXPECT_EQ(request(ch, 1)[0], 50);
    answer(ch, 0);
    CH_flush(ch);
    SB_BUFFER* sb = nullptr;
    ASSERT_EQ(SB_init(SB_TYPE_SEND, 0, 1000, 10, 0, ch, &sb), 0);
    auto send = [&](const std::function<void()>& fill) {
      EXPECT_EQ(request(ch, 1)[0], 52);
      answer(ch, 0);
      SB_reset(sb);
      fill();
      EXPECT_EQ(SB_send_buffer(sb), 0);
    };
    send([&] {
      auto a = rows.encode(1, "small", 100, 0x21);
      EXPECT_EQ(SB_put_row(sb, a.data(), static_cast<int>(a.size()), 0, 0), 0);
      auto b = rows.encode(2, big, 100, 0x9080);
      EXPECT_EQ(SB_put_row(sb, b.data(), static_cast<int>(b.size()), 1, 0), SB_BLOBS_IN_CHUNKS);
      EXPECT_EQ(SB_put_blob(sb, 60, big.data(), 1, SB_MARK_MORE), 0);
    });
    send([&] {
      EXPECT_EQ(SB_put_blob(sb, 60, big.data() + 60, 1, SB_MARK_MORE), 0);
      EXPECT_EQ(SB_put_blob(sb, 30, big.data() + 120, 1, SB_MARK_LAST), 0);
    });
    // A row too large for a buffer: an out-of-band buffer, the row on the channel, its chunks after.
    EXPECT_EQ(request(ch, 1)[0], 52);
    answer(ch, 0);
    SB_reset(sb);
    std::vector<unsigned char> huge(2000, 0);
    EXPECT_EQ(SB_put_row(sb, huge.data(), 2000, 0, 0), SB_BUFFER_FULL);
    EXPECT_EQ(SB_send_buffer(sb), 0);
    *static_cast<int32_t*>(rows.row.values[0]) = 3;
    static_cast<_TZ_LargeObject*>(rows.row.values[1])->length = -1;
    const int32_t zero = 0;
    EXPECT_EQ(TZS_write_out_of_band_row(ch, &rows.row, &zero, 1, TZ_LOB_SEGMENT, 0, nullptr), 0);
    send([&] {
      EXPECT_EQ(SB_put_blob(sb, 3, "xyz", 1, SB_MARK_LAST), 0);
      auto c = rows.encode(4, "", 100, 0);
      EXPECT_EQ(SB_put_row(sb, c.data(), static_cast<int>(c.size()), 0, 0), 0);
      _DB_ExtendedError xerr{};
      xerr.native_code = 22012;
      EXPECT_EQ(SB_set_error(sb, TZE_DBMS_ERROR, &xerr), 0);
      SB_set_last(sb);
    });
    SB_free(sb);
  });

  TZ_STREAM* s = stream_on(session.conn);
  _TZ_QueryInfo* q = nullptr;
  ASSERT_EQ(TZ_queryinfo_create(&q), 0);
  const char* tables[] = {"docs"};
  ASSERT_EQ(TZ_queryinfo_set_tables(q, 1, tables), 0);
  ASSERT_EQ(TZ_stream_query_with_info(s, q), 0);
  TZ_queryinfo_free(q);
  ASSERT_EQ(TZ_stream_num_result_columns(s), 2);
  _DB_ColumnDefinition def;
  ASSERT_EQ(TZ_stream_describe_column(s, 2, &def), 0);
  EXPECT_EQ(def.type, 6);
  EXPECT_EQ(TZ_stream_describe_column(s, 3, &def), TZE_INVALID_PARAM_VALUE);

  HxShape* filter_shape = nullptr;
  ASSERT_EQ(HxShapeCreate(cr, &filter_shape), 0);
  const HxShapeEnvelope env{0, 0, 5, 5};
  ASSERT_EQ(HxShapeGenerateRectangle(&env, filter_shape), 0);
  _TZ_SpatialFilter filter{};
  filter.filter_type = 1;
  filter.shape = filter_shape;
  filter.method = 2;
  filter.truth = 1;
  ASSERT_EQ(TZ_stream_set_spatial_constraints(s, 3, 1, 1, &filter), 0);
  HxShapeFree(filter_shape);
  EXPECT_EQ(TZ_stream_fetch(s), TZE_OUT_OF_CONTEXT);  // not executed yet
  ASSERT_EQ(TZ_stream_execute(s), 0);

  struct Expect {
    int32_t id;
    std::string doc;
    int32_t result;
  };
  for (const Expect& e : {Expect{1, "small", 0x21}, Expect{2, big, 0x9080}, Expect{3, "xyz", 0}, Expect{4, "", 0}}) {
    SCOPED_TRACE(e.id);
    ASSERT_EQ(TZ_stream_fetch(s), 0);
    int32_t id = 0;
    EXPECT_EQ(TZ_stream_get_integer(s, 1, &id), 0);
    EXPECT_EQ(id, e.id);
    const void* data = nullptr;
    int32_t len = -1;
    ASSERT_EQ(TZ_stream_get_blob(s, 2, &data, &len), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(len)), e.doc);
    int16_t n = 0;
    const int32_t* results = nullptr;
    ASSERT_EQ(TZ_stream_get_filter_results(s, &n, &results), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(results[0], e.result);
    double d = 0;
    EXPECT_EQ(TZ_stream_get_double(s, 1, &d), TZE_WRONG_COLUMN_TYPE);
  }
  // The error the last buffer carried comes after its rows, and the stream then stays ended.
  EXPECT_EQ(TZ_stream_fetch(s), TZE_DBMS_ERROR);
  EXPECT_EQ(TZ_stream_fetch(s), TZE_OUT_OF_CONTEXT);
  delete s;
  HxCoordRefFree(cr);
}

// A shape column's secondary reference comes on layer mask bit 8 only; the reply is read in step either way.
TEST(ClientQuery, TheSecondaryReferenceFollowsOnMaskBit8) {
  HxCoordRef primary{}, secondary{};
  primary.srid = 4;
  secondary.srid = 5;
  const std::vector<_DB_ColumnDefinition> cols = {column(u"shape", 8), column(u"id", 2)};
  const int32_t masks[] = {0x8, 0x100, 0x8 | 0x100};
  ScriptedSession session([&](TZ_CHANNEL* ch) {
    for (int32_t mask : masks) {
      EXPECT_EQ(request(ch, 1)[0], 53);
      _TZ_QueryInfo q;
      EXPECT_EQ(CH_read_query_info(ch, &q), 0);
      TZS_free_queryinfo_parts(&q);
      answer(ch, 0);
      write_columns(ch, cols, &primary, mask, &secondary);
      CH_flush(ch);
    }
    EXPECT_EQ(request(ch, 0)[0], 43);
    CH_write_long(ch, 1700000000);
  });
  TZ_STREAM* s = stream_on(session.conn);
  _TZ_QueryInfo* q = nullptr;
  ASSERT_EQ(TZ_queryinfo_create(&q), 0);
  const char* tables[] = {"parcels"};
  ASSERT_EQ(TZ_queryinfo_set_tables(q, 1, tables), 0);
  for (int32_t mask : masks) {
    SCOPED_TRACE(mask);
    ASSERT_EQ(TZ_stream_query_with_info(s, q), 0);
    ASSERT_EQ(s->extras.size(), 2u);
    const TZ_ResultColumn& shape = s->extras[0];
    EXPECT_EQ(shape.layer_mask, mask);
    ASSERT_NE(shape.coordref, nullptr);
    EXPECT_EQ(shape.coordref->srid, 4);
    if ((mask & 0x8) != 0) {
      ASSERT_NE(shape.sec_coordref, nullptr);
      EXPECT_EQ(shape.sec_coordref->srid, 5);
    } else {
      EXPECT_EQ(shape.sec_coordref, nullptr);
    }
  }
  TZ_queryinfo_free(q);
  int32_t now = 0;
  ASSERT_EQ(TZ_connection_get_server_time(session.conn, &now), 0);
  EXPECT_EQ(now, 1700000000);
  delete s;
}

TEST(ClientQuery, FetchRowAsksForItsLargeObjectsAndSettingsHaveNoCodeInFront) {
  const std::string doc(130000, 'q');
  ScriptedSession session([&](TZ_CHANNEL* ch) {
    Rows rows;
    // Request 57: id, table, row id, column names.
    EXPECT_EQ(request(ch, 1)[0], 57);
    char16_t table[226];
    int32_t row_id = 0;
    int16_t n = 0;
    CH_read_string(ch, table, 226);
    CH_read_long(ch, &row_id);
    CH_read_short(ch, &n);
    for (int16_t i = 0; i < n; ++i) {
      char16_t* name = nullptr;
      CH_read_dynamic_string(ch, &name);
      CH_free(name);
    }
    answer(ch, 0);
    write_columns(ch, rows.cols, nullptr);
    *static_cast<int32_t*>(rows.row.values[0]) = row_id;
    rows.row.indicators[0] = rows.row.indicators[1] = TZ_IND_VALUE;
    static_cast<_TZ_LargeObject*>(rows.row.values[1])->length = -1;
    EXPECT_EQ(TZS_write_out_of_band_row(ch, &rows.row, nullptr, 0, TZ_LOB_SEGMENT, 0, nullptr), 0);
    CH_flush(ch);
    // Request 51: stream id, column; segments of at most 60000 bytes, then the end record.
    std::vector<int32_t> r = request(ch, 1);
    EXPECT_EQ(r[0], 51);
    int16_t col = -1;
    CH_read_short(ch, &col);
    EXPECT_EQ(col, 1);
    answer(ch, 0);
    for (size_t at = 0; at < doc.size(); at += 60000) {
      size_t len = std::min<size_t>(60000, doc.size() - at);
      CH_write_blob_seg(ch, doc.data() + at, static_cast<int>(len), len < 60000 ? 1 : 0);
    }
    CH_write_blob_end(ch, static_cast<int>(doc.size()), 1);
    CH_flush(ch);
    // Request 248: the code, then the interval anyway; 43 and 42 answer without a code.
    EXPECT_EQ(request(ch, 0)[0], 248);
    answer(ch, -51);
    CH_write_long(ch, 250);
    EXPECT_EQ(request(ch, 0)[0], 43);
    CH_write_long(ch, 1700000000);
    EXPECT_EQ(request(ch, 0)[0], 42);
    _TZ_ReleaseInfo rel{9, 2, 0, u"test", 92011, 0};
    CH_write_release(ch, &rel);
  });

  TZ_STREAM* s = stream_on(session.conn);
  const char* cols[] = {"id", "doc"};
  ASSERT_EQ(TZ_stream_fetch_row(s, "docs", 42, 2, cols), 0);
  int32_t id = 0;
  ASSERT_EQ(TZ_stream_get_integer(s, 1, &id), 0);
  EXPECT_EQ(id, 42);
  const void* data = nullptr;
  int32_t len = 0;
  ASSERT_EQ(TZ_stream_get_blob(s, 2, &data, &len), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(len)), doc);
  // Read again: no second request.
  ASSERT_EQ(TZ_stream_get_blob(s, 2, &data, &len), 0);
  EXPECT_EQ(len, 130000);

  int32_t interval = 0;
  EXPECT_EQ(TZ_connection_get_autocommit(session.conn, &interval), TZE_DBMS_ERROR);
  EXPECT_EQ(interval, 250);
  int32_t now = 0;
  ASSERT_EQ(TZ_connection_get_server_time(session.conn, &now), 0);
  EXPECT_EQ(now, 1700000000);
  _TZ_ReleaseInfo rel{};
  ASSERT_EQ(TZ_connection_get_server_release(session.conn, &rel), 0);
  EXPECT_EQ(rel.release, 92011);
  EXPECT_EQ(std::u16string(rel.description), u"test");
  delete s;
}

// An execute whose caller follows it: the progress messages ahead of the answer are each told; the first stop the
// caller asks for sends one cancel of the stream (the messages after it are still told, no second cancel goes); the
// session's answer ends the wait. Without a watch, the first long is the answer as for any request.
TEST(ClientQuery, ProgressAheadOfAnAnswerIsToldAndAStopSendsOneCancel) {
  std::vector<int32_t> received;
  ScriptedSession session([&](TZ_CHANNEL* ch) {
    int32_t v = 0;
    for (int i = 0; i < 2; ++i) {  // the request's code and stream id
      ASSERT_EQ(CH_read_long(ch, &v), 0);
      received.push_back(v);
    }
    for (int64_t done : {256, 512}) {
      CH_write_long(ch, CH_MSG_PROGRESS);
      CH_write_int64(ch, done);
      CH_write_int64(ch, 1000);
    }
    CH_flush(ch);
    // The stop asked at 512: its cancel comes before the run's last message and answer.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(CH_read_long(ch, &v), 0);
      received.push_back(v);
    }
    CH_write_long(ch, CH_MSG_PROGRESS);
    CH_write_int64(ch, 768);
    CH_write_int64(ch, 1000);
    CH_write_long(ch, TZE_SSA_EXEC_ERROR);
    CH_flush(ch);
    // The next request: no second cancel before it.
    ASSERT_EQ(CH_read_long(ch, &v), 0);
    received.push_back(v);
    CH_write_long(ch, 0);
  });
  struct Told {
    std::vector<std::pair<int64_t, int64_t>> calls;
  } told;
  TZ_ProgressWatch watch;
  watch.tell = [](int64_t done, int64_t selected, void* ctx) {
    static_cast<Told*>(ctx)->calls.push_back({done, selected});
    return done >= 512 ? 1 : 0;
  };
  watch.context = &told;
  watch.stream_id = 7;
  session.conn->progress = &watch;
  int32_t id = 7;
  auto write_id = [](TZ_CHANNEL* ch, void* ctx) { return CH_write_long(ch, *static_cast<int32_t*>(ctx)); };
  EXPECT_EQ(TZ_request(session.conn, 128, write_id, nullptr, &id), TZE_SSA_EXEC_ERROR);
  session.conn->progress = nullptr;
  EXPECT_EQ(told.calls, (std::vector<std::pair<int64_t, int64_t>>{{256, 1000}, {512, 1000}, {768, 1000}}));
  EXPECT_EQ(TZ_request(session.conn, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(received, (std::vector<int32_t>{128, 7, CH_MSG_CANCEL, 7, 0}));
}

}  // namespace
