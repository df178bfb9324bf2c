// tze_rasterbuf_test.cpp: raster loads on an in-process channel pair: tiles filled, sent and read back; loads and
// tiles that lie about their lengths or exceed the reader's slot refused before anything is copied, with the
// channel still in step; and the raster constraint on the channel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"
#include "test_channel_pair.h"
#include "tze/tze_rasterbuf.h"

namespace {

using pelmar::testing::ChannelPair;

// The record points into `bytes`, so the string must outlive it. The column is set to row + 1 so
// that swapped fields would show.
_TZ_RasterTileRecord tile(int32_t band, int32_t row, const std::string& bytes) {
  return {band, 0x400000, row, row + 1, 0, reinterpret_cast<const unsigned char*>(bytes.data()),
          int32_t(bytes.size()), 64, 0};
}

TEST(RasterBuffer, FillsSendsAndReadsTilesBack) {
  ChannelPair p;
  RB_BUFFER* out = nullptr;
  RB_BUFFER* in = nullptr;
  ASSERT_EQ(RB_init(100, p.w, &out), 0);
  ASSERT_EQ(RB_init(100, nullptr, &in), 0);
  // The explicit length 4 keeps the zero byte inside the tile, which proves that data is carried
  // by length and not as a C string.
  const std::string first("ab\0c", 4), second(30, 'x'), third(40, 'y');
  EXPECT_EQ(RB_put_tile(out, nullptr), TZE_INVALID_POINTER);
  _TZ_RasterTileRecord t1 = tile(7, 1, first), t2 = tile(8, 2, second), t3 = tile(9, 3, third);
  ASSERT_EQ(RB_put_tile(out, &t1), 0);
  ASSERT_EQ(RB_put_tile(out, &t2), 0);
  EXPECT_EQ(RB_put_tile(out, &t3), RB_LOAD_FULL) << "36 + 62 + 72 bytes exceed the slot";
  // 69 bytes and the 32-byte tile header make 101, one more than the slot; 68 would be the longest
  // tile it takes.
  std::string big(69, 'z');
  _TZ_RasterTileRecord huge = tile(1, 1, big);
  EXPECT_EQ(RB_put_tile(out, &huge), TZE_RASTER_BUFFER_TOO_SMALL) << "no load can hold it";
  // Neither refused tile may have disturbed the load: the two accepted ones are still counted and
  // read back below.
  RB_set_last(out, -51);
  ASSERT_EQ(RB_send_buffer(out), 0);
  ASSERT_EQ(RB_receive_buffer(in, p.r), 0);
  EXPECT_EQ(RB_get_num_tiles(in), 2);
  EXPECT_TRUE(RB_is_last(in));
  EXPECT_EQ(RB_get_error(in), -51);
  _TZ_RasterTileRecord got{};
  ASSERT_EQ(RB_get_tile(in, &got, 0), 0);
  EXPECT_EQ(got.rasterband_id, 7);
  EXPECT_EQ(got.band_types, 0x400000);
  EXPECT_EQ(got.row, 1);
  EXPECT_EQ(got.col, 2);
  EXPECT_EQ(got.pixels, 64);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data), size_t(got.length)), first);
  ASSERT_EQ(RB_get_tile(in, &got, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data), size_t(got.length)), second);
  EXPECT_EQ(RB_get_tile(in, &got, 0), TZE_FINISHED);
  RB_free(out);
  RB_free(in);
}

// A load as the wire carries it: header, then per tile eight longs and bytes.
std::vector<unsigned char> load(int32_t count, int32_t bytes_field, std::vector<std::vector<int32_t>> tiles,
                                size_t data_bytes) {
  // Both the tile count and the byte count are written as given, so a case can make them disagree
  // with the data that follows. The header comes to 20 bytes.
  std::vector<unsigned char> v = {'T', 'Z', 'R', 'B'};
  auto put = [&](int32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(uint32_t(x) >> (8 * i)));
  };
  // The first two longs are the flags, with the last mark set, and an error of 0.
  for (int32_t x : {1, 0, count, bytes_field}) put(x);
  for (auto& t : tiles)
    for (int32_t x : t) put(x);
  v.insert(v.end(), data_bytes, 'd');
  return v;
}

TEST(RasterBuffer, RefusesLengthsItCannotTrustAndStaysInStep) {
  struct Case {
    const char* what;
    std::vector<unsigned char> wire;
    int receive;   // RB_receive_buffer's answer
    int get_tile;  // RB_get_tile's answer after a received load
  };
  std::vector<unsigned char> bad_magic = load(0, 0, {}, 0);
  bad_magic[0] = 'X';
  // The first three cases are caught on receipt, by the header or by the size: 32 + 90 tile bytes
  // exceed the slot of 80. The others have a truthful header, so RB_receive_buffer accepts them
  // and RB_get_tile has to find the false length. In the final case the first tile is good and the
  // announced second one is absent.
  const Case cases[] = {
      {"bad magic", bad_magic, TZE_INVALID_RASTER_DATA, 0},
      {"byte count that is not what came", load(0, 5, {}, 0), TZE_INVALID_RASTER_DATA, 0},
      {"load above the slot", load(1, 32 + 90, {{1, 0, 0, 0, 0, 0, 90, 90}}, 90), TZE_INVALID_RASTER_DATA, 0},
      {"negative tile length", load(1, 32 + 4, {{1, 0, 0, 0, 0, 0, -4, -4}}, 4), 0, TZE_INVALID_RASTER_DATA},
      {"tile length beyond the bytes", load(1, 32 + 4, {{1, 0, 0, 0, 0, 0, 8, 8}}, 4), 0,
       TZE_INVALID_RASTER_DATA},
      {"two lengths that differ", load(1, 32 + 4, {{1, 0, 0, 0, 0, 0, 4, 3}}, 4), 0, TZE_INVALID_RASTER_DATA},
      {"more tiles announced than came", load(2, 32 + 4, {{1, 0, 0, 0, 0, 0, 4, 4}}, 4), 0, 0},
  };
  for (const Case& c : cases) {
    ChannelPair p;
    RB_BUFFER* in = nullptr;
    ASSERT_EQ(RB_init(80, nullptr, &in), 0);
    // The bytes are written as a plain block, since RB_send_buffer would fill in a correct header
    // itself.
    ASSERT_EQ(CH_write_block(p.w, c.wire.data(), int(c.wire.size())), 0);
    p.send();
    EXPECT_EQ(RB_receive_buffer(in, p.r), c.receive) << c.what;
    _TZ_RasterTileRecord got{};
    if (c.receive == 0) {
      EXPECT_EQ(RB_get_tile(in, &got, 0), c.get_tile) << c.what;
      // One tile was read and no bytes remain, fewer than a tile header needs, although the count
      // still promises another.
      if (c.get_tile == 0) { EXPECT_EQ(RB_get_tile(in, &got, 0), TZE_INVALID_RASTER_DATA) << c.what; }
    } else {
      EXPECT_TRUE(RB_is_empty(in)) << c.what;
      // A refused load looks like an empty one, so a loop over its tiles ends at once.
      EXPECT_EQ(RB_get_tile(in, &got, 0), TZE_FINISHED) << c.what;
    }
    // The channel block around the load is well formed even when its content is not, so it can be
    // consumed whole and the next read starts in the right place.
    EXPECT_TRUE(p.in_step()) << c.what;
    RB_free(in);
  }
}

TEST(RasterBuffer, ConstraintTravelsAndABandlessOneIsRefusedInStep) {
  ChannelPair p;
  // The bands are deliberately out of order, so the comparison after reading also shows that their
  // order is kept.
  int32_t bands[] = {3, 1, 2};
  const _TZ_RasConstraint out{2, 3, bands, 1, 4, 5, 6, 7, 1};
  ASSERT_EQ(CH_write_rasconstraint(p.w, &out), 0);
  const _TZ_RasConstraint none{0, 0, nullptr, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(CH_write_rasconstraint(p.w, &none), 0);
  // The sentinel directly follows the constraint without bands, so it is found only if refusing
  // that one consumed exactly its own bytes.
  ASSERT_EQ(CH_write_long(p.w, ChannelPair::kSentinel), 0);
  // A band count no reader accepts cannot be read past.
  for (int32_t x : {0, TZ_RASCONSTRAINT_MAX_BANDS + 1}) ASSERT_EQ(CH_write_long(p.w, x), 0);
  p.send();
  _TZ_RasConstraint in{};
  ASSERT_EQ(CH_read_rasconstraint(p.r, &in), 0);
  ASSERT_EQ(in.band_count, 3);
  EXPECT_EQ(std::vector<int32_t>(in.bands, in.bands + 3), std::vector<int32_t>({3, 1, 2}));
  EXPECT_EQ(in.level, 2);
  EXPECT_EQ(std::vector<int32_t>({in.has_range, in.min_col, in.min_row, in.max_col, in.max_row, in.interleave}),
            std::vector<int32_t>({1, 4, 5, 6, 7, 1}));
  // The first read filled in the band array, so it is released before the same record is read into
  // again.
  TZS_rasconstraint_free(&in);
  EXPECT_EQ(CH_read_rasconstraint(p.r, &in), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(in.bands, nullptr);
  EXPECT_TRUE(p.in_step());
  // Zero bands can be read past and are answered as a bad parameter. A count above the limit
  // leaves no trusted length to skip, so the channel itself is given up and is no longer in step.
  EXPECT_EQ(CH_read_rasconstraint(p.r, &in), TZE_NET_FAILURE);
  EXPECT_FALSE(p.in_step());
}

}  // namespace
