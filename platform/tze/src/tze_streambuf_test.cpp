// tze_streambuf_test.cpp: stream buffers: filling limits, out-of-band rows, large-object chunks,
// send and receive over a socket pair, the error trailer, and refusal of malformed images.
#include "tze/tze_streambuf.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "hx/hx.h"
#include "tze/tze_errors.h"

namespace {

// Two channels joined by a Unix socket pair, one for each end. The descriptors are not left to the
// channels: the destructor destroys both channels first and then closes the descriptors itself, so
// no channel outlives the socket it was created on.
struct Pair {
  int fd[2];
  TZ_CHANNEL* tx;
  TZ_CHANNEL* rx;
  Pair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    tx = CH_create(1, 0, &fd[0], nullptr);
    rx = CH_create(1, 0, &fd[1], nullptr);
  }
  ~Pair() {
    CH_destroy(tx);
    CH_destroy(rx);
    close(fd[0]);
    close(fd[1]);
  }
};

// Uses EXPECT because the fatal ASSERT macros only compile in functions returning void. If SB_init
// fails, the test is marked failed and the caller gets whatever sb holds, null unless SB_init
// wrote to it. The caller releases the buffer with SB_free.
SB_BUFFER* make(int type, int min_size, int max_size, int max_objects, TZ_CHANNEL* ch) {
  SB_BUFFER* sb = nullptr;
  EXPECT_EQ(SB_init(type, min_size, max_size, max_objects, 1, ch, &sb), 0);
  return sb;
}

TEST(StreamBuffer, InitChecksItsArgumentsAndReportsThem) {
  SB_BUFFER* sb = nullptr;
  // One bad argument per call: a type that is neither send nor receive, a minimum above the
  // maximum, no room for objects, and a negative minimum. The null check after them shows that a
  // refused call hands out no buffer.
  EXPECT_EQ(SB_init(3, 0, 10, 1, 1, nullptr, &sb), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(SB_init(SB_TYPE_SEND, 100, 50, 1, 1, nullptr, &sb), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(SB_init(SB_TYPE_SEND, 10, 50, 0, 1, nullptr, &sb), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(SB_init(SB_TYPE_SEND, -1, 50, 1, 1, nullptr, &sb), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(sb, nullptr);
  sb = make(SB_TYPE_SEND, 16384, 32768, 200, nullptr);
  int type, mn, mx, objs;
  ASSERT_EQ(SB_info(sb, &type, &mn, &mx, &objs), 0);
  EXPECT_EQ(type, SB_TYPE_SEND);
  EXPECT_EQ(mn, 16384);
  EXPECT_EQ(mx, 32768);
  EXPECT_EQ(objs, 200);
  // Changing the type takes effect on the next call: a buffer that now receives refuses a row as
  // out of context.
  ASSERT_EQ(SB_set_type(sb, SB_TYPE_RECEIVE), 0);
  EXPECT_EQ(SB_put_row(sb, "x", 1, 0, 0), TZE_OUT_OF_CONTEXT);
  EXPECT_EQ(SB_send_buffer(sb), TZE_INVALID_PARAM_VALUE);  // no channel
  SB_free(sb);
}

TEST(StreamBuffer, FillStopsAtObjectCountAndSize) {
  const std::string row(40, 'r');  // 45 bytes with its object header
  struct Case {
    const char* what;
    int min_size, max_size, max_objects;
    int data_waiting;
    int fits;      // rows accepted before the stop
    int stop;      // answer for the next row
  };
  // Each row costs 45 bytes. With a maximum of 100, two rows use 90 and a third would need 135;
  // with 135 the third fits exactly, so the limit itself is still allowed. With a client waiting
  // and a minimum of 50, one row (45) leaves the buffer open and the second (90) passes the
  // minimum, so the third is refused long before 10000. With no client waiting the same minimum
  // plays no part, and 180 bytes take four rows.
  const Case cases[] = {
      {"object limit", 0, 10000, 3, 0, 3, SB_TOO_MANY_OBJECTS},
      {"size limit", 0, 100, 50, 0, 2, SB_BUFFER_FULL},
      {"exact fit", 0, 135, 50, 0, 3, SB_BUFFER_FULL},
      {"client waiting: full at min size", 50, 10000, 50, 1, 2, SB_BUFFER_FULL},
      {"client not waiting: min size ignored", 50, 180, 50, 0, 4, SB_BUFFER_FULL},
  };
  for (const Case& c : cases) {
    SB_BUFFER* sb = make(SB_TYPE_SEND, c.min_size, c.max_size, c.max_objects, nullptr);
    for (int i = 0; i < c.fits; ++i) ASSERT_EQ(SB_put_row(sb, row.data(), 40, 0, c.data_waiting), 0) << c.what << i;
    EXPECT_EQ(SB_put_row(sb, row.data(), 40, 0, c.data_waiting), c.stop) << c.what;
    // Rows written into the buffer's window stop at the same row: its window no longer holds one.
    SB_BUFFER* in_place = make(SB_TYPE_SEND, c.min_size, c.max_size, c.max_objects, nullptr);
    // Starts at an impossible value so that a window call that fails to set it cannot pass the
    // check below.
    int room = -1;
    for (int i = 0; i < c.fits; ++i) {
      unsigned char* at = SB_row_window(in_place, c.data_waiting, &room);
      ASSERT_TRUE(at != nullptr && room >= 40) << c.what << i;
      memcpy(at, row.data(), 40);
      ASSERT_EQ(SB_put_row_in_window(in_place, 40, 0, c.data_waiting), 0) << c.what << i;
    }
    SB_row_window(in_place, c.data_waiting, &room);
    EXPECT_LT(room, 40) << c.what;
    // The stop looks different on this path: a length beyond the window is an invalid argument,
    // not SB_BUFFER_FULL, so a writer has to compare its row with the room first.
    EXPECT_EQ(SB_put_row_in_window(in_place, 40, 0, c.data_waiting), TZE_INVALID_PARAM_VALUE) << c.what;
    EXPECT_EQ(SB_get_object_count(in_place), c.fits) << c.what;
    // The five header bytes are counted for rows written in place too, so both ways of filling
    // report the same usage.
    EXPECT_EQ(SB_get_bytes_used(in_place), 45 * c.fits) << c.what;
    SB_free(in_place);
    EXPECT_EQ(SB_get_object_count(sb), c.fits) << c.what;
    EXPECT_EQ(SB_get_bytes_used(sb), 45 * c.fits) << c.what;
    EXPECT_EQ(SB_is_out_of_band(sb), 0) << c.what;
    // A reset must clear the count and the bytes used; otherwise the next row would hit the same
    // limit again.
    SB_reset(sb);
    EXPECT_EQ(SB_get_object_count(sb), 0) << c.what;
    EXPECT_EQ(SB_put_row(sb, row.data(), 40, 0, c.data_waiting), 0) << c.what << " after reset";
    SB_free(sb);
  }
}

TEST(StreamBuffer, OversizeRowGoesOutOfBandOnlyFromAnEmptyBuffer) {
  SB_BUFFER* sb = make(SB_TYPE_SEND, 0, 100, 10, nullptr);
  const std::string big(200, 'b');
  ASSERT_EQ(SB_put_row(sb, "small", 5, 0, 0), 0);
  // The row can never fit in 100 bytes, but because another row is already in the buffer the
  // answer is a plain "full". The sender is expected to send, reset and offer the same row again.
  EXPECT_EQ(SB_put_row(sb, big.data(), 200, 0, 0), SB_BUFFER_FULL);
  EXPECT_EQ(SB_is_out_of_band(sb), 0);  // the row waits for the next buffer
  SB_reset(sb);
  // The return code is the same as for an ordinary full buffer, so only SB_is_out_of_band tells
  // the two apart. The row is not stored, which is why the object count stays 0.
  EXPECT_EQ(SB_put_row(sb, big.data(), 200, 0, 0), SB_BUFFER_FULL);
  EXPECT_EQ(SB_is_out_of_band(sb), 1);
  EXPECT_EQ(SB_get_object_count(sb), 0);
  EXPECT_EQ(SB_put_row(sb, "small", 5, 0, 0), SB_BUFFER_FULL);  // nothing joins an out-of-band buffer
  SB_reset(sb);
  EXPECT_EQ(SB_is_out_of_band(sb), 0);
  SB_free(sb);
}

TEST(StreamBuffer, LargeObjectsFollowTheirRowInChunks) {
  SB_BUFFER* sb = make(SB_TYPE_SEND, 0, 1000, 10, nullptr);
  // SB_BLOBS_IN_CHUNKS is not zero, yet it is no failure: the row was stored, and its two large
  // objects are still owed as chunks. Putting the row again on this answer would duplicate it.
  EXPECT_EQ(SB_put_row(sb, "row", 3, 2, 0), SB_BLOBS_IN_CHUNKS);
  EXPECT_EQ(SB_get_object_count(sb), 1);  // the row is in
  const std::string chunk(SB_CHUNK_MAX, 'c');
  EXPECT_EQ(SB_put_blob(sb, 500, chunk.data(), 4, SB_MARK_LAST), 0);
  // 500 bytes are already in, so 600 more would pass the maximum of 1000. The two calls after this
  // one are refused for their arguments instead: a length one above the chunk limit, and a mark
  // that is neither MORE nor LAST.
  EXPECT_EQ(SB_put_blob(sb, 600, chunk.data(), 5, SB_MARK_MORE), SB_BUFFER_FULL);
  EXPECT_EQ(SB_put_blob(sb, SB_CHUNK_MAX + 1, chunk.data(), 5, SB_MARK_MORE), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(SB_put_blob(sb, 1, chunk.data(), 5, 1), TZE_INVALID_PARAM_VALUE);
  SB_reset(sb);
  // A chunk larger than the whole buffer still moves, alone.
  EXPECT_EQ(SB_put_blob(sb, SB_CHUNK_MAX, chunk.data(), 5, SB_MARK_MORE), 0);
  // Even a single byte is refused once an oversize chunk is in, so such a chunk travels as the
  // only object of its buffer.
  EXPECT_EQ(SB_put_blob(sb, 1, chunk.data(), 5, SB_MARK_LAST), SB_BUFFER_FULL);
  SB_free(sb);
}

TEST(StreamBuffer, SendAndReceiveCarryRowsChunksFlagsAndError) {
  Pair p;
  SB_BUFFER* tx = make(SB_TYPE_SEND, 64, 4096, 20, p.tx);
  SB_BUFFER* rx = make(SB_TYPE_RECEIVE, 64, 4096, 20, p.rx);

  ASSERT_EQ(SB_put_row(tx, "first", 5, 0, 0), 0);
  ASSERT_EQ(SB_put_row(tx, "second", 6, 2, 0), SB_BLOBS_IN_CHUNKS);
  ASSERT_EQ(SB_put_blob(tx, 3, "abc", 7, SB_MARK_MORE), 0);
  // A chunk of no bytes with a null pointer is valid. It lets a sender close a large object when
  // it learns only afterwards that the previous chunk was the final one.
  ASSERT_EQ(SB_put_blob(tx, 0, nullptr, 7, SB_MARK_LAST), 0);
  ASSERT_EQ(SB_put_blob_marker(tx), 0);
  ASSERT_EQ(SB_put_row(tx, "third", 5, 0, 0), 0);
  ASSERT_EQ(SB_set_last(tx), 0);
  _DB_ExtendedError xerr{};
  xerr.native_code = 1205;
  std::u16string msg = u"deadlock detected", det = u"40P01";
  // copy() writes no terminator; the value-initialised struct supplies the zero after each text,
  // which the comparisons on the receiving side rely on.
  msg.copy(xerr.message, msg.size());
  det.copy(xerr.detail, det.size());
  ASSERT_EQ(SB_set_error(tx, -51, &xerr), 0);
  ASSERT_EQ(SB_send_buffer(tx), 0);

  // A second, empty buffer right behind it.
  SB_reset(tx);
  // The reset must also have dropped the last flag and the error, since the receiver checks below
  // that the second buffer carries neither.
  ASSERT_EQ(SB_send_buffer(tx), 0);

  ASSERT_EQ(SB_receive_buffer(rx), 0);
  // Three rows, two chunks and one marker: chunks and markers count as objects just as rows do.
  EXPECT_EQ(SB_get_object_count(rx), 6);
  EXPECT_EQ(SB_is_last(rx), 1);
  EXPECT_EQ(SB_is_out_of_band(rx), 0);
  int code = 0;
  _DB_ExtendedError got{};
  ASSERT_EQ(SB_get_error(rx, &code, &got), 0);
  EXPECT_EQ(code, -51);
  EXPECT_EQ(got.native_code, 1205);
  EXPECT_EQ(std::u16string(got.message), msg);
  EXPECT_EQ(std::u16string(got.detail), det);

  const void* data;
  int len, column, mark;
  ASSERT_EQ(SB_get_row(rx, &data, &len), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(len)), "first");
  // Asking for a chunk when a row comes next consumes nothing; the SB_get_row that follows still
  // returns "second".
  EXPECT_EQ(SB_get_blob(rx, &column, &data, &len, &mark), TZE_FINISHED);  // next is a row
  ASSERT_EQ(SB_get_row(rx, &data, &len), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(len)), "second");
  ASSERT_EQ(SB_get_blob(rx, &column, &data, &len, &mark), 0);
  EXPECT_EQ(column, 7);
  EXPECT_EQ(mark, SB_MARK_MORE);
  EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(len)), "abc");
  ASSERT_EQ(SB_get_blob(rx, &column, &data, &len, &mark), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(mark, SB_MARK_LAST);
  // The marker put after the chunks comes back as its own return code, not as a chunk, and reading
  // it moves on to the third row.
  EXPECT_EQ(SB_get_blob(rx, &column, &data, &len, &mark), SB_BLOBS_ON_CHANNEL);
  ASSERT_EQ(SB_get_row(rx, &data, &len), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(len)), "third");
  EXPECT_EQ(SB_get_row(rx, &data, &len), TZE_FINISHED);

  ASSERT_EQ(SB_receive_buffer(rx), 0);
  EXPECT_EQ(SB_get_object_count(rx), 0);
  EXPECT_EQ(SB_is_last(rx), 0);
  // A null pointer is accepted for the extended error when only the code is wanted. Code 0 stands
  // for no error.
  ASSERT_EQ(SB_get_error(rx, &code, nullptr), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(SB_get_row(rx, &data, &len), TZE_FINISHED);
  SB_free(tx);
  SB_free(rx);
}

TEST(StreamBuffer, RowsWrittenIntoTheWindowArriveAsRowsPut) {
  // Rows written straight into the free end of the buffer; one longer than the memory the buffer has so far goes by
  // SB_put_row (which grows it), and the last one's large object follows in a chunk.
  Pair p;
  SB_BUFFER* tx = make(SB_TYPE_SEND, 0, 8192, 20, p.tx);
  SB_BUFFER* rx = make(SB_TYPE_RECEIVE, 0, 8192, 20, p.rx);
  const std::vector<std::string> rows = {"first", std::string(600, 'm'), std::string(2000, 'g'), "after", "lobs"};
  for (const std::string& r : rows) {
    const int len = static_cast<int>(r.size()), lobs = r == "lobs" ? 1 : 0;
    int room = 0;
    unsigned char* at = SB_row_window(tx, 0, &room);
    ASSERT_NE(at, nullptr) << r;
    // Too little room is not an error here, just the signal to use SB_put_row. The check on the
    // length pins down that the 2000-byte row alone may take this path; a shorter row landing here
    // means the window is smaller than it should be.
    if (room < len) {
      EXPECT_EQ(len, 2000);
      ASSERT_EQ(SB_put_row(tx, r.data(), len, lobs, 0), 0);
      continue;
    }
    memcpy(at, r.data(), r.size());
    ASSERT_EQ(SB_put_row_in_window(tx, len, lobs, 0), lobs > 0 ? SB_BLOBS_IN_CHUNKS : 0) << r;
  }
  ASSERT_EQ(SB_put_blob(tx, 3, "abc", 4, SB_MARK_LAST), 0);
  int room = 0;
  // The room is read again because every row put since has changed it. One byte more than the
  // window holds must be refused without storing anything: the receiver counts exactly six
  // objects, five rows and one chunk.
  ASSERT_NE(SB_row_window(tx, 0, &room), nullptr);
  EXPECT_EQ(SB_put_row_in_window(tx, room + 1, 0, 0), TZE_INVALID_PARAM_VALUE);
  ASSERT_EQ(SB_send_buffer(tx), 0);

  ASSERT_EQ(SB_receive_buffer(rx), 0);
  EXPECT_EQ(SB_get_object_count(rx), 6);
  const void* data;
  int len, column, mark;
  // Rows from both paths must come back in the order they were put, with no trace of which path
  // each one took.
  for (const std::string& r : rows) {
    ASSERT_EQ(SB_get_row(rx, &data, &len), 0) << r;
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(len)), r);
  }
  ASSERT_EQ(SB_get_blob(rx, &column, &data, &len, &mark), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(len)), "abc");
  EXPECT_EQ(SB_get_row(rx, &data, &len), TZE_FINISHED);
  SB_free(tx);
  SB_free(rx);
}

TEST(StreamBuffer, OutOfBandAndOversizeChunkBuffersArrive) {
  Pair p;
  SB_BUFFER* tx = make(SB_TYPE_SEND, 0, 100, 5, p.tx);
  SB_BUFFER* rx = make(SB_TYPE_RECEIVE, 0, 100, 5, p.rx);
  const std::string big(300, 'b');
  // "Full" is the expected answer: 300 bytes exceed the maximum of 100 and the buffer is empty, so
  // the buffer is turned into an out-of-band one. What is sent next carries that flag and no row.
  ASSERT_EQ(SB_put_row(tx, big.data(), 300, 0, 0), SB_BUFFER_FULL);
  ASSERT_EQ(SB_send_buffer(tx), 0);
  SB_reset(tx);
  const std::string chunk(SB_CHUNK_MAX, 'c');
  ASSERT_EQ(SB_put_blob(tx, SB_CHUNK_MAX, chunk.data(), 1, SB_MARK_LAST), 0);
  ASSERT_EQ(SB_send_buffer(tx), 0);

  ASSERT_EQ(SB_receive_buffer(rx), 0);
  EXPECT_EQ(SB_is_out_of_band(rx), 1);
  ASSERT_EQ(SB_receive_buffer(rx), 0);
  const void* data;
  int len, column, mark;
  // The receiver was also made with a maximum of 100, so it has to accept a single chunk that is
  // larger than its own limit. Looking at the last byte catches a chunk cut short.
  ASSERT_EQ(SB_get_blob(rx, &column, &data, &len, &mark), 0);
  EXPECT_EQ(len, SB_CHUNK_MAX);
  EXPECT_EQ(static_cast<const char*>(data)[SB_CHUNK_MAX - 1], 'c');
  SB_free(tx);
  SB_free(rx);
}

TEST(StreamBuffer, CoordinateReferencesHeadARowAndRowReadersSkipThem) {
  Pair p;
  SB_BUFFER* tx = make(SB_TYPE_SEND, 0, 20000, 5, p.tx);
  SB_BUFFER* rx = make(SB_TYPE_RECEIVE, 0, 20000, 5, p.rx);
  HxCoordRef* sent = nullptr;
  HxCoordRef* got = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&sent), 0);
  ASSERT_EQ(HxCoordRefCreate(&got), 0);
  ASSERT_EQ(HxCoordRefSetXY(sent, -90, 40, 500), 0);
  // The put does not take over the object: sent is compared and put again later, and freed by the
  // test. A null reference is allowed and still carries its flags, arriving with has set to 0.
  ASSERT_EQ(SB_put_coordref(tx, 0x10000000, sent), 0);
  ASSERT_EQ(SB_put_coordref(tx, 0x200000, nullptr), 0);
  ASSERT_EQ(SB_put_row(tx, "row", 3, 0, 0), 0);
  ASSERT_EQ(SB_send_buffer(tx), 0);

  ASSERT_EQ(SB_receive_buffer(rx), 0);
  int32_t flags = 0;
  int has = 0;
  ASSERT_EQ(SB_get_coordref(rx, &flags, got, &has), 0);
  EXPECT_EQ(flags, 0x10000000);
  EXPECT_EQ(has, 1);
  EXPECT_EQ(HxCoordRefIsEqual(sent, got), 1);
  ASSERT_EQ(SB_get_coordref(rx, &flags, got, &has), 0);
  EXPECT_EQ(flags, 0x200000);
  EXPECT_EQ(has, 0);
  // The row is next: nothing more is taken as a reference.
  EXPECT_EQ(SB_get_coordref(rx, &flags, got, &has), TZE_FINISHED);
  const void* row = nullptr;
  int len = 0;
  ASSERT_EQ(SB_get_row(rx, &row, &len), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(row), size_t(len)), "row");
  // A reader of rows alone passes the references by.
  SB_reset(tx);
  ASSERT_EQ(SB_put_coordref(tx, 0x10000000, sent), 0);
  ASSERT_EQ(SB_put_row(tx, "two", 3, 0, 0), 0);
  ASSERT_EQ(SB_send_buffer(tx), 0);
  ASSERT_EQ(SB_receive_buffer(rx), 0);
  // SB_get_row gets past the reference in front of the row by itself, while SB_get_coordref never
  // skips a row to find a reference.
  ASSERT_EQ(SB_get_row(rx, &row, &len), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(row), size_t(len)), "two");
  HxCoordRefFree(sent);
  HxCoordRefFree(got);
  SB_free(tx);
  SB_free(rx);
}

// Most significant byte first. The cast to unsigned makes the shifts well defined for negative
// values as well. For example, 1205 (0x4B5) gives 0, 0, 4, 0xB5.
std::vector<uint8_t> be32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u)};
}

// Builds a block by hand: four magic bytes, four 32-bit fields (20 bytes in all), the objects,
// then the trailer. The payload field counts the objects only, not the trailer, and a non-negative
// payload argument replaces it with a false length. One seven-byte row gives 27 bytes with a
// payload field of 7.
std::vector<uint8_t> image(int32_t flags, int32_t count, std::vector<uint8_t> objects,
                           std::vector<uint8_t> trailer = {}, int32_t payload = -1) {
  std::vector<uint8_t> out = {'T', 'Z', 'S', 'B'};
  for (int32_t v : {flags, 0, count, payload >= 0 ? payload : static_cast<int32_t>(objects.size())}) {
    auto b = be32(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), objects.begin(), objects.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

TEST(StreamBuffer, MalformedImagesAreRefused) {
  // A well-formed row object: kind 1, a four-byte length of 2, and two bytes of data. Most cases
  // below keep it intact so that only the named defect can cause the refusal.
  const std::vector<uint8_t> row = {1, 0, 0, 0, 2, 'o', 'k'};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> bad_magic = image(0, 1, row);
  bad_magic[0] = 'X';
  // The flag values used here are 1 for last, 2 for out-of-band and 4 for an error trailer; 8 is
  // unknown. In a chunk object (kind 3) the outer length covers two bytes, the mark, a four-byte
  // inner length and the data: 2 + 1 + 4 + 1 = 8.
  const Case cases[] = {
      {"bad magic", bad_magic},
      {"short header", {'T', 'Z', 'S', 'B', 0, 0}},
      {"unknown flag", image(8, 1, row)},
      {"count larger than the objects", image(0, 2, row)},
      {"count smaller than the objects", image(0, 0, row)},
      {"object length past the end", image(0, 1, {1, 0, 0, 0, 9, 'o', 'k'})},
      {"negative object length", image(0, 1, {1, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"unknown object kind", image(0, 1, {9, 0, 0, 0, 0})},
      {"chunk with mark 1", image(0, 1, {3, 0, 0, 0, 8, 0, 1, 1, 0, 0, 0, 1, 'x'})},
      {"chunk inner length wrong", image(0, 1, {3, 0, 0, 0, 8, 0, 1, 3, 0, 0, 0, 5, 'x'})},
      {"payload field beyond the block", image(0, 1, row, {}, 100)},
      {"bytes after the payload", image(0, 1, row, {0})},
      {"out-of-band with rows", image(2, 1, row)},
      {"error trailer missing", image(4, 1, row)},
      {"error text longer than the block", image(4, 1, row, {0, 0, 0, 1, 0, 0, 0, 50, 0, 65})},
      {"error text longer than its field", image(4, 0, {}, [] {
         std::vector<uint8_t> t = {0, 0, 0, 0, 0, 0, 0x02, 0x00};  // 512 units: no room for a terminator
         // The 1024 added bytes hold all 512 units, so the text lies within the block and only its
         // length is left as the reason to refuse it.
         t.resize(t.size() + 1024 + 4, 0);
         return t;
       }())},
  };
  for (const Case& c : cases) {
    Pair p;
    SB_BUFFER* rx = make(SB_TYPE_RECEIVE, 0, 4096, 20, p.rx);
    ASSERT_EQ(CH_write_block(p.tx, c.bytes.data(), static_cast<int>(c.bytes.size())), 0);
    // A good block is queued behind the bad one to show that the stream stays in step. Both are
    // flushed before the receive because one thread does the writing and the reading.
    ASSERT_EQ(CH_write_block(p.tx, image(1, 1, row).data(), static_cast<int>(image(1, 1, row).size())), 0);
    ASSERT_EQ(CH_flush(p.tx), 0);
    EXPECT_EQ(SB_receive_buffer(rx), TZE_NET_FAILURE) << c.what;
    // A refused block must leave no objects behind, even where its first object was valid, as in
    // the count and trailer cases.
    EXPECT_EQ(SB_get_object_count(rx), 0) << c.what;
    // The block was consumed whole: the next buffer is read correctly.
    ASSERT_EQ(SB_receive_buffer(rx), 0) << c.what;
    const void* data;
    int len;
    ASSERT_EQ(SB_get_row(rx, &data, &len), 0) << c.what;
    EXPECT_EQ(len, 2) << c.what;
    SB_free(rx);
  }
}

TEST(StreamBuffer, BlockLargerThanTheReceiverIsConsumedAndRefused) {
  Pair p;
  SB_BUFFER* rx = make(SB_TYPE_RECEIVE, 0, 16, 2, p.rx);
  std::vector<uint8_t> huge(200000, 0);
  std::vector<uint8_t> ok = image(1, 0, {});
  // Writing runs on its own thread because 200000 bytes may be more than the socket holds; on one
  // thread the write could then block with nobody reading. The lambda refers to locals, so it has
  // to be joined before they go.
  std::thread writer([&] {
    CH_write_block(p.tx, huge.data(), static_cast<int>(huge.size()));
    CH_write_block(p.tx, ok.data(), static_cast<int>(ok.size()));
    CH_flush(p.tx);
  });
  // The zero-filled block has no magic either, yet the answer differs from the TZE_NET_FAILURE of
  // a malformed image: the size is judged before the content. EXPECT is used because an ASSERT
  // returning here would destroy a thread that is still joinable, which ends the program.
  EXPECT_EQ(SB_receive_buffer(rx), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(SB_receive_buffer(rx), 0);
  EXPECT_EQ(SB_is_last(rx), 1);
  writer.join();
  SB_free(rx);
}

}  // namespace
