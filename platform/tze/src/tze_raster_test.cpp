// tze_raster_test.cpp: pixel readers and writers, validity bitmaps, tile-grid ranges, tolerant comparisons and
// the serialized statistics and colormap objects (round trips and lying lengths).
#include "tze/tze_raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "tze/tze_errors.h"

namespace {

// Each case goes through a writer and its matching reader: ties move away from zero (2.5 gives 3,
// -2.5 gives -3) and values out of range stop at the nearest limit. Two rows differ: NaN becomes 0
// in the signed 32-bit writer, and the 1-bit writer stores 0.2 as 1 instead of rounding it to 0.
TEST(RasterPixels, WritersRoundHalfAwayFromZeroAndClampToTheirType) {
  struct Case {
    TZS_PixelWriteFunc write;
    TZS_PixelReadFunc read;
    double in, out;
  };
  const Case cases[] = {
      {TZS_pixel_write_uchar, TZS_pixel_read_uchar, 2.5, 3},      {TZS_pixel_write_uchar, TZS_pixel_read_uchar, 300, 255},
      {TZS_pixel_write_uchar, TZS_pixel_read_uchar, -4, 0},       {TZS_pixel_write_char, TZS_pixel_read_char, -2.5, -3},
      {TZS_pixel_write_char, TZS_pixel_read_char, -200, -128},    {TZS_pixel_write_ushort, TZS_pixel_read_ushort, 65535.6, 65535},
      {TZS_pixel_write_short, TZS_pixel_read_short, -1.49, -1},   {TZS_pixel_write_ulong, TZS_pixel_read_ulong, 5e9, 4294967295.0},
      {TZS_pixel_write_long, TZS_pixel_read_long, -3e9, -2147483648.0}, {TZS_pixel_write_long, TZS_pixel_read_long, NAN, 0},
      {TZS_pixel_write_float, TZS_pixel_read_float, 0.25, 0.25},  {TZS_pixel_write_double, TZS_pixel_read_double, 1e300, 1e300},
      {TZS_pixel_write_4bit, TZS_pixel_read_4bit, 20, 15},        {TZS_pixel_write_4bit, TZS_pixel_read_4bit, 6.5, 7},
      {TZS_pixel_write_1bit, TZS_pixel_read_1bit, 0.2, 1},        {TZS_pixel_write_1bit, TZS_pixel_read_1bit, 0, 0},
  };
  for (const Case& c : cases) {
    // Index 3 of the widest type, an 8-byte double, ends exactly at byte 32. The zero fill is what
    // lets the neighbour check below expect 0.
    char buf[32] = {};
    c.write(buf, 3, c.in);
    // No case expects -99, so a reader that leaves its output unset fails the comparison.
    double v = -99;
    c.read(buf, 3, &v);
    EXPECT_EQ(v, c.out) << "written " << c.in;
    // Neighbouring pixels are untouched.
    double n = -99;
    // For the sub-byte types this neighbour shares a byte with pixel 3: in 4-bit data, pixel 2 is
    // the high nibble and pixel 3 the low nibble of byte 1.
    c.read(buf, 2, &n);
    EXPECT_EQ(n, 0) << "written " << c.in;
  }
}

TEST(RasterPixels, SubBytePixelsArePackedMostSignificantFirst) {
  char buf[2] = {};
  TZS_pixel_write_1bit(buf, 0, 1);
  // Pixel 9 lies in byte 9 / 8 = 1 at bit 9 % 8 = 1 from the top, and 0x80 >> 1 is 0x40.
  TZS_pixel_write_1bit(buf, 9, 1);
  EXPECT_EQ(uint8_t(buf[0]), 0x80);
  EXPECT_EQ(uint8_t(buf[1]), 0x40);
  char nib[1] = {};
  TZS_pixel_write_4bit(nib, 0, 0xA);
  TZS_pixel_write_4bit(nib, 1, 0x3);
  EXPECT_EQ(uint8_t(nib[0]), 0xA3);
}

TEST(RasterBitmap, RangesFullnessAndBuffers) {
  std::vector<uint8_t> buf(8, 0x55);
  // The buffer starts as 0x55, so the fullness check below proves that this call set the bits
  // itself.
  _RasterBitMapRec* bm = TZS_raster_bitmap_create(10, 6, buf.data(), 1, 1);  // 60 bits over 8 bytes
  ASSERT_NE(bm, nullptr);
  EXPECT_EQ(bm->bytes, 8);
  EXPECT_TRUE(TZS_raster_bitmap_is_full(bm));
  // Columns 2..8 of rows 1..4, the rectangle reaching past the bitmap is clipped.
  ASSERT_EQ(TZS_raster_bitmap_set_range(bm, 2, 1, 8, 40, 0), 0);
  // Rows follow each other without padding, so row 1, column 2 is bit 12: byte 1, shifted right by
  // 7 - 4 = 3. The bottom row 40 is cut to 5, which leaves columns 2 to 8 cleared in rows 1
  // through 5.
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 10; ++c) {
      int i = r * 10 + c;
      bool set = (buf[size_t(i / 8)] >> (7 - i % 8)) & 1;
      EXPECT_EQ(set, !(r >= 1 && c >= 2 && c <= 8)) << r << "," << c;
    }
  EXPECT_FALSE(TZS_raster_bitmap_is_full(bm));
  EXPECT_FALSE(TZS_raster_bitmap_is_empty(bm));
  // Both corners are inclusive, so (0, 0) to (9, 5) covers the whole bitmap.
  TZS_raster_bitmap_set_range(bm, 0, 0, 9, 5, 0);
  EXPECT_TRUE(TZS_raster_bitmap_is_empty(bm));
  // The bits beyond 60 in the last byte do not count.
  buf[7] = 0x0F;
  // Bits 56 to 59 are the high nibble of byte 7; 0x0F sets only the four bits behind them.
  EXPECT_TRUE(TZS_raster_bitmap_is_empty(bm));
  // 60 bits need 8 bytes, so a 7-byte buffer must be refused.
  std::vector<uint8_t> small(7);
  EXPECT_EQ(TZS_raster_bitmap_set_buffer(bm, small.data(), 7), TZE_INVALID_PARAM_VALUE);
  TZS_raster_bitmap_destroy(bm, 0);
  // A zero width gives no bitmap, and neither does 65536 x 65536, whose 2^32 pixels do not fit a
  // 32-bit count.
  EXPECT_EQ(TZS_raster_bitmap_create(0, 5, nullptr, 0, 0), nullptr);
  EXPECT_EQ(TZS_raster_bitmap_create(65536, 65536, nullptr, 0, 0), nullptr);
  _RasterBitMapRec* own = TZS_raster_bitmap_create(3, 3, nullptr, 0, 0);
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(TZS_raster_bitmap_is_empty(own));
  TZS_raster_bitmap_destroy(own, 0);
}

TEST(RasterGrid, TileRangesOfEnvelopesSnapToTileEdges) {
  // Cells of 1 x 1, tiles of 10 x 10, origin at (100, 500).
  int64_t x0, y0, x1, y1;
  const double inside[4] = {105, 455, 129, 499};
  // Rows count downwards from the origin's y. Columns: 5 / 10 falls in tile 0 and 29 / 10 in tile
  // 2. Rows: (500 - 499) / 10 falls in tile 0 and (500 - 455) / 10 in tile 4. The upper ends are
  // inclusive.
  TZS_get_block_extent(inside, 100, 500, 1, 1, 10, 10, &x0, &y0, &x1, &y1);
  EXPECT_EQ((std::vector<int64_t>{x0, y0, x1, y1}), (std::vector<int64_t>{0, 0, 2, 4}));
  // An edge a rounding error short of 130 counts as 130; left of and above the origin are negative tiles.
  const double edge[4] = {95, 450, 130 - 1e-11, 505};
  // 95 and 505 each lie half a tile outside the origin, hence -1. The right edge snaps to 30 / 10
  // = 3 and the bottom is 50 / 10 = 5; an edge exactly on a tile border takes in the tile behind
  // it.
  TZS_get_block_extent(edge, 100, 500, 1, 1, 10, 10, &x0, &y0, &x1, &y1);
  EXPECT_EQ((std::vector<int64_t>{x0, y0, x1, y1}), (std::vector<int64_t>{-1, -1, 3, 5}));
  // A division by zero in the cell size gives the empty range.
  TZS_get_block_extent(inside, 100, 500, INFINITY, 1, 10, 10, &x0, &y0, &x1, &y1);
  // Empty means that the first column is greater than the last, so a loop from x0 to x1 does not
  // run.
  EXPECT_GT(x0, x1);
}

TEST(RasterCompare, TolerancesOfDoublesAndCellSizes) {
  // The tolerance grows with the values: near 1 a difference of 1e-10 is equal and 1e-8 is not,
  // while at 1e12 a difference of 100 is still equal and 10000 is not.
  EXPECT_EQ(TZS_lfloat_compare(1.0, 1.0 + 1e-10), 0);
  EXPECT_LT(TZS_lfloat_compare(1.0, 1.0 + 1e-8), 0);
  EXPECT_GT(TZS_lfloat_compare(1e12 + 1e4, 1e12), 0);
  EXPECT_EQ(TZS_lfloat_compare(1e12 + 1e2, 1e12), 0);
  EXPECT_TRUE(TZS_cell_size_equal(2.0, 2.0001, 1.0));
  EXPECT_FALSE(TZS_cell_size_equal(2.0, 2.1, 1.0));
}

TEST(RasterBandObjects, StatisticsRoundTripAndRefuseLyingCounts) {
  std::vector<double> hist(256);
  // Bin i holds 3 * i, so a shifted or swapped bin would show; bin 255 must come back as 765.
  for (int i = 0; i < 256; ++i) hist[size_t(i)] = i * 3;
  TZ_RASTERBAND_STATS in{};
  in.min = 1;
  in.max = 200;
  in.mean = 50.5;
  in.stddev = 7.25;
  in.histogram_kind = 3;
  in.bins = 256;
  in.histogram = hist.data();
  char* buf = nullptr;
  int32_t len = 0;
  ASSERT_EQ(TZS_rasterband_stats_serialize(&in, &buf, &len), 0);
  EXPECT_EQ(len, 4164);  // exactly the band object read buffer
  EXPECT_EQ(TZS_rasterband_get_serialized_length(buf, len), len);
  TZ_RASTERBAND_STATS out{};
  ASSERT_EQ(TZS_rasterband_stats_deserialize(buf, len, &out), 0);
  EXPECT_EQ(out.min, 1);
  EXPECT_EQ(out.max, 200);
  EXPECT_EQ(out.stddev, 7.25);
  EXPECT_EQ(out.histogram_kind, 3);
  ASSERT_EQ(out.bins, 256);
  EXPECT_EQ(out.histogram[255], 765);
  // The input sets no break values; the reader derives them from min and max: 1 + (200 - 1) * 128
  // / 256 = 100.5.
  EXPECT_DOUBLE_EQ(out.breaks[128], 1 + 199 * 0.5);  // equal-width limits
  TZS_rasterband_stats_free(&out);
  // A shorter buffer, a larger bin count, a length word that lies.
  EXPECT_EQ(TZS_rasterband_stats_deserialize(buf, len - 1, &out), TZE_INVALID_PARAM_VALUE);
  std::vector<char> lie(buf, buf + len);
  lie[59] = 1;  // bins 256 -> 257 (low byte of the big-endian count)
  EXPECT_EQ(TZS_rasterband_stats_deserialize(lie.data(), len, &out), TZE_INVALID_PARAM_VALUE);
  // A fresh copy makes the first byte the only damage in this attempt.
  lie.assign(buf, buf + len);
  lie[0] = 0x7F;
  EXPECT_EQ(TZS_rasterband_stats_deserialize(lie.data(), len, &out), TZE_INVALID_PARAM_VALUE);
  // A refused buffer leaves no histogram behind, so the caller has nothing to free after a
  // failure.
  EXPECT_EQ(out.histogram, nullptr);
  // The serialized buffer belongs to the caller and is released with std::free.
  std::free(buf);
  in.bins = -1;
  EXPECT_EQ(TZS_rasterband_stats_serialize(&in, &buf, &len), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_rasterband_get_serialized_length("\0\0", 2), TZE_INVALID_PARAM_VALUE);
}

TEST(RasterBandObjects, ColormapRoundTripAndRefuseLyingCounts) {
  std::vector<TZ_COLORMAP_ENTRY> entries(256);
  // Values start at -3 to show that the sign survives, and green runs backwards, so entry 200 must
  // read 255 - 200 = 55.
  for (int i = 0; i < 256; ++i) entries[size_t(i)] = {i - 3, uint8_t(i), uint8_t(255 - i), 7, 255};
  TZ_COLORMAP in{1, 256, entries.data()};
  char* buf = nullptr;
  int32_t len = 0;
  ASSERT_EQ(TZS_rasterband_colormap_serialize(&in, &buf, &len), 0);
  EXPECT_EQ(len, 4116);
  TZ_COLORMAP out{};
  ASSERT_EQ(TZS_rasterband_colormap_deserialize(buf, len, &out), 0);
  ASSERT_EQ(out.count, 256);
  EXPECT_EQ(out.entries[0].value, -3);
  EXPECT_EQ(out.entries[200].green, 55);
  TZS_rasterband_colormap_free(&out);
  std::vector<char> lie(buf, buf + len);
  // Only this byte changes while the length stays the same, so the reader has to compare the count
  // with the bytes it was given.
  lie[11] = char(255);  // entry count 255 for 256 entries' bytes
  EXPECT_EQ(TZS_rasterband_colormap_deserialize(lie.data(), len, &out), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_rasterband_colormap_deserialize(buf, 12, &out), TZE_INVALID_PARAM_VALUE);
  std::free(buf);
}

}  // namespace
