// raster_window_e2e_test.cpp: windows of a stored raster read by a client in one request (the streamed form of
// the raster query: the session sends the window's tiles as it reads them, the client decodes them on its
// threads): every pixel and its validity against the image loaded, at level 0 and 1, across tile edges and past
// the raster's end; refusals that leave the connection in step; two clients reading at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_raster_table.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster.h"
#include "tze/tze_rasterbuf.h"

namespace pelmar::testing {
namespace {

constexpr int kWidth = 203, kHeight = 157, kTile = 64;  // odd sizes: 4 x 3 tiles, the last ones partly outside

// One kind of raster: its pixel type and the image (value, validity) at level 0.
struct Kind {
  const char* name;
  int32_t pixel_type;
  std::function<double(int y, int x)> value;
  std::function<bool(int y, int x)> valid;
};

const Kind kKinds[] = {
    {"8-bit with a hole", RASTER_PIXEL_UINT8, [](int y, int x) { return double((y * 7 + x * 13) % 251); },
     [](int y, int x) { return (y - 60) * (y - 60) + (x - 90) * (x - 90) > 400; }},
    {"signed 16-bit", RASTER_PIXEL_INT16, [](int y, int x) { return double(y * 150 - x * 97); },
     [](int, int) { return true; }},
    {"float32", RASTER_PIXEL_FLOAT32, [](int y, int x) { return double(float(std::sin(x / 9.0) * 1000 + y / 3.0)); },
     [](int, int) { return true; }},
};

class RasterWindows : public RasterTableBase {
 protected:
  // Loads a kind as row id: the image inside the raster, pixels past its end invalid, nearest levels up to 1.
  int load(int32_t id, const Kind& k) {
    _TZ_RasterAttrRecord a{};
    a.tile_width = a.tile_height = kTile;
    a.raster_width = kWidth;
    a.raster_height = kHeight;
    a.band_count = 1;
    a.pixel_type = k.pixel_type;
    a.compression = 1;
    a.max_level = 1;
    a.interpolation = RASTER_INTERPOLATION_NEAREST;
    a.extent[0] = a.extent[1] = 1;
    return client_load_image(conn, "scenes", "img", column_id, id, a, [&](int, int y, int x) { return k.value(y, x); },
                             k.valid);
  }

  // A query stream over row id's raster, its raster id and first band.
  struct Row {
    TZ_STREAM* stream = nullptr;
    _TZ_RasterAttrRecord value{};
    ~Row() {
      TZ_raster_attr_free(&value);
      TZ_stream_free(stream);
    }
  };
  void open_row(TZ_CONNECTION* c, int32_t id, Row* r) {
    ASSERT_EQ(client_query_raster(c, "scenes", "img", id, &r->stream, &r->value), 0) << why(c);
    ASSERT_EQ(r->value.band_count, 1);
  }

  // Reads the window and checks every pixel against the model at the level (nearest: level 1 pixel (r, c) is level
  // 0's (2r, 2c), every source pixel here being valid where it is checked): the read answers `status`, and the
  // pixels `lost` names (level 0 positions) read 0 and invalid.
  void expect_window(Row& row, const Kind& k, int level, int x, int y, int w, int h, int threads, int status = 0,
                     const std::function<bool(int y, int x)>& lost = nullptr) {
    SCOPED_TRACE(std::string(k.name) + " level " + std::to_string(level) + " window " + std::to_string(x) + "," +
                 std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h));
    const _TZ_RasterBandRecord& band = row.value.bands[0];
    const int bytes = raster_types_bits_per_pixel(band.band_types) / 8;
    std::vector<char> pixels(size_t(w) * h * bytes, 0x5a);
    std::vector<unsigned char> valid(size_t(w) * h, 7);
    ASSERT_EQ(TZ_stream_read_raster_window(row.stream, row.value.raster_id, &band, level, x, y, w, h, pixels.data(),
                                           valid.data(), threads),
              status)
        << why(conn);
    const int scale = 1 << level, tiles_w = (kWidth + kTile - 1) / kTile * kTile, tiles_h = (kHeight + kTile - 1) / kTile * kTile;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const int sy = (y + r) * scale, sx = (x + c) * scale;
        const bool stored = sy < tiles_h && sx < tiles_w;
        const bool ok = stored && sy < kHeight && sx < kWidth && k.valid(sy, sx) && !(lost && lost(sy, sx));
        const size_t i = size_t(r) * w + c;
        if (level > 0 && stored && !ok) continue;  // the block's next valid pixel stands in: not modelled here
        ASSERT_EQ(valid[i], ok ? 1 : 0) << r << "," << c;
        double got = 0;
        switch (k.pixel_type) {
          case RASTER_PIXEL_UINT8: got = uint8_t(pixels[i]); break;
          case RASTER_PIXEL_INT16: {
            int16_t v;
            std::memcpy(&v, &pixels[i * 2], 2);
            got = v;
            break;
          }
          default: {
            float v;
            std::memcpy(&v, &pixels[i * 4], 4);
            got = v;
          }
        }
        if (ok)
          ASSERT_EQ(got, k.value(sy, sx)) << r << "," << c;
        else
          ASSERT_EQ(got, 0) << r << "," << c;
      }
  }

};

TEST_F(RasterWindows, EveryPixelOfAWindowComesBack) {
  int32_t id = 0;
  for (const Kind& k : kKinds) {
    ASSERT_EQ(load(++id, k), 0) << why(conn);
    Row row;
    ASSERT_NO_FATAL_FAILURE(open_row(conn, id, &row));
    struct Case {
      int level, x, y, w, h, threads;
    };
    const Case cases[] = {
        {0, 0, 0, kWidth, kHeight, 4},  // the whole raster, the last tiles partly outside it
        {0, 10, 7, 100, 90, 3},         // across tile edges, off them
        {0, 63, 63, 2, 2, 1},           // four tiles' corner, decoded on this thread alone
        {0, 190, 140, 80, 60, 2},       // past the raster's end and the last tile
        {1, 0, 0, kWidth / 2 + 1, kHeight / 2 + 1, 4},
        {1, 30, 20, 40, 30, 0},
    };
    for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(expect_window(row, k, c.level, c.x, c.y, c.w, c.h, c.threads));
    // The window's request carried every load: the query has nothing left for a request 147.
    RB_BUFFER* rb = nullptr;
    ASSERT_EQ(RB_init(1 << 16, nullptr, &rb), 0);
    EXPECT_EQ(TZ_stream_next_raster_buffer(row.stream, rb), 0);
    EXPECT_TRUE(RB_is_last(rb));
    EXPECT_TRUE(RB_is_empty(rb));
    RB_free(rb);
  }
}

// Windows the client or the session refuses answer a code and leave the connection in step: the next window of
// the same stream reads whole.
TEST_F(RasterWindows, RefusedWindowsLeaveTheConnectionInStep) {
  ASSERT_EQ(load(1, kKinds[0]), 0) << why(conn);
  Row row;
  ASSERT_NO_FATAL_FAILURE(open_row(conn, 1, &row));
  _TZ_RasterBandRecord band = row.value.bands[0];
  std::vector<char> pixels(size_t(kWidth) * kHeight);
  // Impossible windows: -66, and the stream's extended error names the argument as it was given. The raster has
  // levels 0 and 1.
  struct Impossible {
    int level, x, y, w, h;
    const char* words;
  };
  const Impossible impossible[] = {
      {2, 0, 0, 8, 8, "level 2: the band has levels 0 to 1"},   {40, 0, 0, 8, 8, "level 40"},
      {-1, 0, 0, 8, 8, "level -1"},       {0, -1, 0, 8, 8, "origin (-1, 0)"},  {1, 0, -5, 8, 8, "origin (0, -5)"},
      {0, 0, 0, 0, 0, "size 0 x 0"},      {0, 3, 3, 8, -2, "size 8 x -2"},
  };
  for (const Impossible& c : impossible) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(TZ_stream_read_raster_window(row.stream, row.value.raster_id, &band, c.level, c.x, c.y, c.w, c.h,
                                           pixels.data(), nullptr, 2),
              TZE_INVALID_PARAM_VALUE);
    TZ_EXTENDED_ERROR x{};
    EXPECT_EQ(TZ_stream_get_ext_error(row.stream, &x), TZE_INVALID_PARAM_VALUE);
    EXPECT_NE(std::string(x.err_msg2).find(c.words), std::string::npos) << x.err_msg2;
  }
  EXPECT_EQ(TZ_stream_read_raster_window(row.stream, row.value.raster_id, nullptr, 0, 0, 0, 8, 8, pixels.data(),
                                         nullptr, 2),
            TZE_INVALID_POINTER);
  // Windows partly or wholly past the raster's tiles, at its top level too: 0, the pixels without a tile invalid.
  ASSERT_NO_FATAL_FAILURE(expect_window(row, kKinds[0], 1, 90, 70, 30, 20, 2));
  ASSERT_NO_FATAL_FAILURE(expect_window(row, kKinds[0], 0, 5000, 0, 16, 16, 2));
  ASSERT_NO_FATAL_FAILURE(expect_window(row, kKinds[0], 1, 0, 4000, 16, 16, 1));
  // A band the raster does not have: an empty window, every pixel invalid.
  std::vector<unsigned char> valid(64, 7);
  band.sequence_nbr = 5;
  EXPECT_EQ(TZ_stream_read_raster_window(row.stream, row.value.raster_id, &band, 0, 0, 0, 8, 8, pixels.data(),
                                         valid.data(), 2),
            0);
  EXPECT_EQ(valid, std::vector<unsigned char>(64, 0));
  // A band record that understates its tiles (1-bit pixels for the 8-bit band): the window's tile size is the
  // client's word, and the stored tiles larger than it answer -295, in step.
  band = row.value.bands[0];
  band.band_types = raster_types_word(RASTER_PIXEL_1BIT, raster_types_compression(band.band_types), 0);
  EXPECT_EQ(TZ_stream_read_raster_window(row.stream, row.value.raster_id, &band, 0, 0, 0, 8, 8, pixels.data(),
                                         nullptr, 2),
            TZE_INVALID_RASTER_DATA);
  // A stream without a query has no raster column: the session's code.
  TZ_STREAM* bare = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &bare), 0);
  EXPECT_EQ(TZ_stream_read_raster_window(bare, row.value.raster_id, &row.value.bands[0], 0, 0, 0, 8, 8,
                                         pixels.data(), nullptr, 2),
            TZE_RASTER_COLUMN_NOEXIST);
  TZ_stream_free(bare);
  ASSERT_NO_FATAL_FAILURE(expect_window(row, kKinds[0], 0, 0, 0, kWidth, kHeight, 4));
}

// A stored tile that does not decode fails its window with -295 once every other tile of it is placed (its own
// part reads 0 and invalid); the connection's decoders, kept from window to window, then read the next windows
// whole, with more threads than before and with one.
TEST_F(RasterWindows, ATileThatDoesNotDecodeFailsItsWindowAlone) {
  ASSERT_EQ(load(1, kKinds[1]), 0) << why(conn);
  Row row;
  ASSERT_NO_FATAL_FAILURE(open_row(conn, 1, &row));
  ASSERT_NO_FATAL_FAILURE(expect_window(row, kKinds[1], 0, 0, 0, kWidth, kHeight, 2));
  // The second tile of the second row: a length prefix of 4, then four bytes that are no deflate stream.
  inst.db.exec("UPDATE " + table("blk") + " SET block_data = decode('0400000064656164', 'hex') WHERE rrd_factor = 0 "
               "AND (row_nbr, col_nbr) = (SELECT row_nbr, col_nbr FROM " + table("blk") +
               " WHERE rrd_factor = 0 ORDER BY row_nbr, col_nbr OFFSET 5 LIMIT 1)");
  auto damaged = [](int y, int x) { return y / kTile == 1 && x / kTile == 1; };
  ASSERT_NO_FATAL_FAILURE(
      expect_window(row, kKinds[1], 0, 0, 0, kWidth, kHeight, 3, TZE_INVALID_RASTER_DATA, damaged));
  ASSERT_NO_FATAL_FAILURE(expect_window(row, kKinds[1], 0, 0, 0, kTile, kHeight, 6));
  ASSERT_NO_FATAL_FAILURE(expect_window(row, kKinds[1], 0, 2 * kTile, 0, kWidth - 2 * kTile, kTile + 5, 1));
}

// A window of more loads than one decoder may have in hand (reversible JPEG 2000 tiles, which take it longer to
// decode than the session to send): the receiving thread waits for the decoder to free a load, and every pixel
// comes back, twice.
TEST_F(RasterWindows, AWindowOfManyLoadsOnOneDecoderReadsWhole) {
  const int tile = 256, width = 6 * tile, height = 5 * tile;
  // JPEG 2000, quality 0: reversible.
  const _TZ_RasterAttrRecord a = uint8_raster_attr(width, height, tile, 3, 0, RASTER_INTERPOLATION_NEAREST);
  auto value = [&](int y, int x) { return double((y / tile * 7 + x / tile * 3 + (y % tile == x % tile)) % 251); };
  ASSERT_EQ(client_load_image(conn, "scenes", "img", column_id, 1, a, [&](int, int y, int x) { return value(y, x); },
                              [](int, int) { return true; }),
            0)
      << why(conn);
  Row row;
  ASSERT_NO_FATAL_FAILURE(open_row(conn, 1, &row));
  for (int round = 0; round < 2; ++round) {
    std::vector<unsigned char> pixels(size_t(width) * height, 99), valid(size_t(width) * height, 7);
    ASSERT_EQ(TZ_stream_read_raster_window(row.stream, row.value.raster_id, &row.value.bands[0], 0, 0, 0, width, height,
                                           pixels.data(), valid.data(), 1),
              0)
        << why(conn);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(valid[size_t(y) * width + x], 1) << y << "," << x;
        ASSERT_EQ(pixels[size_t(y) * width + x], value(y, x)) << y << "," << x;
      }
  }
}

// Windows one after another on the connection's kept decoders, each asking for another count of them and most
// of one to four tiles (a decoder may still be waking for a window's last tile when the calling thread has
// decoded it): every window reads whole, none waits for a decoder that never wakes.
TEST_F(RasterWindows, WindowAfterWindowOnEveryDecoderCount) {
  ASSERT_EQ(load(1, kKinds[0]), 0) << why(conn);
  Row row;
  ASSERT_NO_FATAL_FAILURE(open_row(conn, 1, &row));
  for (int i = 0; i < 48; ++i) {
    const int threads = 1 + i % 8, x = (i * 37) % (kWidth - 8), y = (i * 23) % (kHeight - 8);
    const int w = i % 6 == 5 ? kWidth - x : 8 + i % 5 * 20, h = i % 6 == 5 ? kHeight - y : 8 + i % 3 * 30;
    ASSERT_NO_FATAL_FAILURE(expect_window(row, kKinds[0], 0, x, y, std::min(w, kWidth - x), std::min(h, kHeight - y),
                                          threads));
  }
}

// Two clients on two threads read windows of one raster at once, over and over: each gets every pixel.
// Outside a user transaction a raster read ends its transaction as it answers: after a window read in each of two
// sessions, no backend of ours sits idle in a transaction, and another connection's ALTER TABLE of the raster's
// table and of its block table takes its lock at once.
TEST_F(RasterWindows, NoTransactionStaysOpenAfterARasterRead) {
  ASSERT_EQ(load(1, kKinds[0]), 0) << why(conn);
  TZ_CONNECTION* other = nullptr;
  ASSERT_EQ(connect(&other), 0);
  {
    Row mine, theirs;
    open_row(conn, 1, &mine);
    open_row(other, 1, &theirs);
    expect_window(mine, kKinds[0], 0, 3, 2, kWidth - 3, kHeight - 2, 1);
    expect_window(theirs, kKinds[0], 1, 0, 0, kWidth / 2, kHeight / 2, 3);
    EXPECT_TRUE(inst.nothing_held_open(schema + ".scenes"));
    EXPECT_TRUE(inst.nothing_held_open(table("blk")));
  }
  TZ_connection_free(other);
}

TEST_F(RasterWindows, TwoClientsReadAtOnce) {
  ASSERT_EQ(load(1, kKinds[1]), 0) << why(conn);
  TZ_CONNECTION* other = nullptr;
  ASSERT_EQ(connect(&other), 0);
  auto reader = [&](TZ_CONNECTION* c, int shift) {
    Row row;
    open_row(c, 1, &row);
    for (int i = 0; i < 5 && !::testing::Test::HasFatalFailure(); ++i)
      expect_window(row, kKinds[1], 0, shift + i, i, kWidth - shift - i, kHeight - i, 3);
  };
  std::thread second([&] { reader(other, 5); });
  reader(conn, 0);
  second.join();
  TZ_connection_free(other);
}

}  // namespace
}  // namespace pelmar::testing
