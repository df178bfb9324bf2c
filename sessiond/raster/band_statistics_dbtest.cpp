// band_statistics_dbtest.cpp: statistics computed over a band's tiles and saved through the session's store land
// in the raster column's auxiliary table as the band's statistics object, one per band of an interleaved raster
// (all of them or none), and a store failure reaches the caller. The session's store reads the stored tiles of the
// band and level asked for, masks included; damaged stored tiles answer a code.
#include "raster/band_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdlib>
#include <vector>

#include "raster/raster_tile.h"
#include "raster/testing_band_store.h"
#include "server/srvr_info.h"
#include "test_raster.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

constexpr int kTile = 4;

class BandStatisticsStore : public RasterDb {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RasterDb::SetUp());
    rc = column(3, "images");
    ASSERT_NO_FATAL_FAILURE(make_column(rc, "images"));
    server.conn = conn.get();
    TZS_wstrncpy(server.user_name, u16(user()).c_str(), DB_USER_LEN - 1);
    // RASTERBUFSIZE: the session's private stream sizes its tile buffer from it.
    const int32_t spec[] = {1024, 65536, 100, 100, 8192, 65536, 0, 0, 10, 102400};
    std::copy(std::begin(spec), std::end(spec), server.stream_spec);
  }

  _TZ_RasterBandRecord band(int id, int raster, int seq, int interleave) const {
    _TZ_RasterBandRecord b{};
    b.rasterband_id = id;
    b.raster_id = raster;
    b.sequence_nbr = seq;
    b.rastercolumn_id = 3;
    b.band_types = raster_types_word(RASTER_PIXEL_UINT8, 1, interleave);
    b.band_width = b.band_height = b.block_width = b.block_height = kTile;
    b.eminx = 1;  // empty extent
    return b;
  }

  void insert(int raster, std::vector<_TZ_RasterBandRecord> bands) {
    _TZ_RasterRecord r{};
    r.raster_id = raster;
    r.rastercolumn_id = 3;
    ASSERT_EQ(DB_raster_def_insert(conn.get(), &r), 0) << conn.log();
    for (auto& b : bands) ASSERT_EQ(DB_rasterband_def_insert(conn.get(), &b), 0) << conn.log();
  }

  // The band's stored statistics object, read back through storage.
  TZ_RASTERBAND_STATS saved(int raster, int band_id) {
    char* data = nullptr;
    int32_t length = 0;
    TZ_RASTERBAND_STATS s{};
    EXPECT_EQ(DB_rasterband_get_serialized_object(conn.get(), 3, raster, band_id, RASTER_OBJECT_STATISTICS, &data,
                                                  &length),
              0)
        << conn.log();
    EXPECT_NE(data, nullptr) << "no statistics object for band " << band_id;
    if (data) {
      EXPECT_EQ(TZS_rasterband_stats_deserialize(data, length, &s), 0);
    }
    std::free(data);
    return s;
  }

  // Saves through the session's store: 0, or the code the save threw.
  int save_code(const _TZ_RasterBandRecord& b, TzeStatistics* stats, int32_t count) {
    try {
      RasterBandUtil(&server, &b, 0).saveStats(stats, count);
      return 0;
    } catch (int c) {
      return c;
    }
  }

  // calculateStats through the session's store: 0 with the first statistics in *out, or the code thrown.
  int stats_code(RasterBandUtil& util, TzeStatistics** out) {
    int32_t count = 0;
    try {
      util.calculateStats(out, count);
      return count == 1 ? 0 : -1000 - count;
    } catch (int c) {
      return c;
    }
  }

  _TZ_RasterColumnRecord rc{};
  srvr_info server{};
};

TEST_F(BandStatisticsStore, StatisticsOfABandAreSavedAsItsObjectAndReadBack) {
  _TZ_RasterBandRecord b = band(11, 1, 1, 0);
  ASSERT_NO_FATAL_FAILURE(insert(1, {b}));
  // Pixels 0..15, each once: mean 7.5, sample deviation sqrt(340 / 15).
  std::vector<char> pixels(kTile * kTile);
  for (int i = 0; i < kTile * kTile; ++i) pixels[size_t(i)] = char(i);
  MemoryStore tiles;
  tiles.tiles.push_back(pelmar::testing::stored(b, pixels));

  RasterBandUtil compute(&tiles, nullptr, &b, 0);
  TzeStatistics* stats = nullptr;
  int32_t count = -1;
  compute.calculateStats(&stats, count);
  ASSERT_EQ(count, 1);
  RasterBandUtil(&server, &b, 0).saveStats(stats, count);

  TZ_RASTERBAND_STATS s = saved(1, 11);
  EXPECT_EQ(s.min, 0.0);
  EXPECT_EQ(s.max, 15.0);
  EXPECT_DOUBLE_EQ(s.mean, 7.5);
  EXPECT_NEAR(s.stddev, std::sqrt(340.0 / 15.0), 1e-12);
  EXPECT_EQ(s.histogram_kind, 2);
  ASSERT_EQ(s.bins, 256);
  ASSERT_NE(s.histogram, nullptr);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(s.histogram[v], v < 16 ? 1.0 : 0.0) << "bin " << v;
  TZS_rasterband_stats_free(&s);

  // A second save replaces the object rather than failing on the existing one.
  pixels.assign(pixels.size(), char(9));
  tiles.tiles = {pelmar::testing::stored(b, pixels)};
  compute.calculateStats(&stats, count);
  RasterBandUtil(&server, &b, 0).saveStats(stats, count);
  s = saved(1, 11);
  EXPECT_EQ(s.min, 9.0);
  EXPECT_EQ(s.max, 9.0);
  TZS_rasterband_stats_free(&s);
}

TEST_F(BandStatisticsStore, InterleavedRasterSavesOneObjectPerBandOfItsList) {
  // Band ids out of sequence order: the objects follow the stored band list, not positions.
  _TZ_RasterBandRecord first = band(21, 2, 1, 1);
  ASSERT_NO_FATAL_FAILURE(insert(2, {first, band(25, 2, 2, 1), band(27, 2, 3, 1)}));
  // Samples (i, 100 + i, 200) for pixel i.
  std::vector<char> pixels(size_t(3 * kTile * kTile));
  for (int i = 0; i < kTile * kTile; ++i) {
    pixels[size_t(3 * i)] = char(i);
    pixels[size_t(3 * i + 1)] = char(100 + i);
    pixels[size_t(3 * i + 2)] = char(200);
  }
  MemoryStore tiles;
  tiles.tiles.push_back(pelmar::testing::stored(first, pixels));
  RasterBandUtil compute(&tiles, nullptr, &first, 0);
  TzeStatistics* stats = nullptr;
  int32_t count = 0;
  compute.calculateStats(&stats, count);
  ASSERT_EQ(count, 3);
  RasterBandUtil(&server, &first, 0).saveStats(stats, count);

  const struct {
    int band_id;
    double min, max;
  } expected[] = {{21, 0, 15}, {25, 100, 115}, {27, 200, 200}};
  for (const auto& e : expected) {
    TZ_RASTERBAND_STATS s = saved(2, e.band_id);
    EXPECT_EQ(s.min, e.min) << "band " << e.band_id;
    EXPECT_EQ(s.max, e.max) << "band " << e.band_id;
    TZS_rasterband_stats_free(&s);
  }
}

// A band of an interleaved raster that cannot take its object leaves the other bands without one too.
TEST_F(BandStatisticsStore, InterleavedRasterWhoseLastBandFailsStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(
      layer_exec(conn.get(), u16("ALTER TABLE " + q("tze_aux_3") + " ADD CONSTRAINT no_third CHECK (rasterband_id <> 27)")));
  _TZ_RasterBandRecord first = band(21, 2, 1, 1);
  ASSERT_NO_FATAL_FAILURE(insert(2, {first, band(25, 2, 2, 1), band(27, 2, 3, 1)}));
  MemoryStore tiles;
  tiles.tiles.push_back(pelmar::testing::stored(first, std::vector<char>(size_t(3 * kTile * kTile), char(7))));
  RasterBandUtil compute(&tiles, nullptr, &first, 0);
  TzeStatistics* stats = nullptr;
  int32_t count = 0;
  compute.calculateStats(&stats, count);
  ASSERT_EQ(count, 3);
  EXPECT_LT(save_code(first, stats, count), 0);
  EXPECT_EQ(rows("tze_aux_3"), "0");
  // The connection still serves: without the constraint the same save stores all three.
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("ALTER TABLE " + q("tze_aux_3") + " DROP CONSTRAINT no_third")));
  RasterBandUtil(&server, &first, 0).saveStats(stats, count);
  EXPECT_EQ(rows("tze_aux_3"), "3");
}

TEST_F(BandStatisticsStore, AStoreFailureReachesTheCaller) {
  _TZ_RasterBandRecord b = band(11, 1, 1, 0);
  ASSERT_NO_FATAL_FAILURE(insert(1, {b}));
  MemoryStore tiles;
  tiles.tiles.push_back(pelmar::testing::stored(b, std::vector<char>(kTile * kTile, char(5))));
  RasterBandUtil compute(&tiles, nullptr, &b, 0);
  TzeStatistics* stats = nullptr;
  int32_t count = 0;
  compute.calculateStats(&stats, count);

  // A raster column that does not exist has no auxiliary table to store into.
  _TZ_RasterBandRecord elsewhere = b;
  elsewhere.rastercolumn_id = 99;
  EXPECT_LT(save_code(elsewhere, stats, count), 0);
  char* data = nullptr;
  int32_t length = 0;
  EXPECT_EQ(DB_rasterband_get_serialized_object(conn.get(), 3, 1, 11, RASTER_OBJECT_STATISTICS, &data, &length), 0);
  EXPECT_EQ(data, nullptr);
  std::free(data);
}

// An 8 x 8 band in 4 x 4 tiles: level 0 holds tiles (0, 0), (0, 1) and (1, 1), the last with a mask; (1, 0) is
// absent. Level 1 holds one tile, and another band's tiles lie in the same block table.
TEST_F(BandStatisticsStore, TheSessionStoreReadsTheBandsStoredTilesOfTheLevelAsked) {
  _TZ_RasterBandRecord b = band(11, 1, 1, 0);
  b.band_width = b.band_height = 2 * kTile;
  b.band_flags = 1 << 16;  // one pyramid level
  _TZ_RasterBandRecord other = band(12, 1, 2, 0);
  ASSERT_NO_FATAL_FAILURE(insert(1, {b, other}));
  const int n = kTile * kTile;
  auto tile = [&](int first, uint8_t mask0, uint8_t mask1) {
    std::vector<char> t(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) t[size_t(i)] = char(first + i);
    if (mask0 != 0xFF || mask1 != 0xFF) t.insert(t.end(), {char(mask0), char(mask1)});
    return stored(b, t);
  };
  auto put = [&](const _TZ_RasterBandRecord& band, int level, int row, int col, const std::vector<char>& bytes) {
    ASSERT_EQ(db_rasterband_put_tile(conn.get(), &band, level, row, col, bytes.data(), int32_t(bytes.size())), 0)
        << conn.log();
  };
  put(b, 0, 0, 0, tile(0, 0xFF, 0xFF));    // 0..15
  put(b, 0, 0, 1, tile(20, 0xFF, 0xFF));   // 20..35
  put(b, 0, 1, 1, tile(100, 0xF0, 0x00));  // only 100..103 valid; the rest is nodata
  put(b, 1, 0, 0, tile(200, 0xFF, 0xFF));
  put(other, 0, 0, 0, tile(240, 0xFF, 0xFF));
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);

  struct Case {
    const char* what;
    int32_t bins;  // with histogram kind 1: negative samples that level
    double count, min, max, sum;
  };
  const Case cases[] = {
      {"level 0: valid pixels of the stored tiles", 0, 36, 0, 103, 120 + 440 + 406},
      {"sampled at level 1", -1, 16, 200, 215, 16 * 200 + 120},
      {"a deeper level than the band has: its last", -9, 16, 200, 215, 16 * 200 + 120},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TZ_RASTERBAND_STATS options{};
    options.histogram_kind = 1;
    options.bins = k.bins;
    b.references[0] = &options;
    RasterBandUtil util(&server, &b, 0);
    TzeStatistics* s = nullptr;
    ASSERT_EQ(stats_code(util, &s), 0) << conn.log();
    EXPECT_EQ(double(s->count), k.count);
    EXPECT_EQ(s->minimum, k.min);
    EXPECT_EQ(s->maximum, k.max);
    EXPECT_EQ(s->sum, k.sum);
    EXPECT_EQ(s->histogram[size_t(k.min)], 1.0);
    EXPECT_EQ(s->histogram[240], 0.0) << "another band's pixel";
  }
  b.references[0] = nullptr;

  // A band without a stored tile has no valid pixel; a raster column the store cannot find answers its code.
  _TZ_RasterBandRecord empty = band(13, 1, 3, 0);
  RasterBandUtil none(&server, &empty, 0);
  EXPECT_EQ(stats_code(none, nullptr), TZE_INVALID_RASTERBAND_STATS);
  _TZ_RasterBandRecord elsewhere = b;
  elsewhere.rastercolumn_id = 99;
  RasterBandUtil missing(&server, &elsewhere, 0);
  EXPECT_EQ(stats_code(missing, nullptr), TZE_RASTER_COLUMN_NOEXIST);
}

TEST_F(BandStatisticsStore, DamagedStoredTilesAnswerACodeThroughTheSessionStore) {
  _TZ_RasterBandRecord b = band(11, 1, 1, 0);
  ASSERT_NO_FATAL_FAILURE(insert(1, {b}));
  std::vector<char> good = stored(b, std::vector<char>(size_t(kTile * kTile), char(7)));
  struct Case {
    const char* what;
    std::vector<char> bytes;  // what follows the length prefix
    std::string sql;          // or a value written behind the layer's back
  };
  std::vector<char> cut(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
  std::vector<char> longer = good;
  longer.insert(longer.end(), 40, char(1));
  std::vector<char> mark = good, method = good;
  mark[0] = char(0x7F);
  method[2] = char(9);
  const Case cases[] = {
      {"a truncated codec stream", cut, ""},
      {"bytes after the codec stream", longer, ""},
      {"a header without its mark", mark, ""},
      {"an unknown codec method", method, ""},
      {"a length prefix larger than the value", {}, "decode('ff00000001020304', 'hex')"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.sql.empty()) {
      ASSERT_EQ(db_rasterband_put_tile(conn.get(), &b, 0, 0, 0, k.bytes.data(), int32_t(k.bytes.size())), 0);
    } else {
      ASSERT_EQ(db_rasterband_put_tile(conn.get(), &b, 0, 0, 0, good.data(), int32_t(good.size())), 0);
      ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
      db.exec("UPDATE " + q("tze_blk_3") + " SET block_data = " + k.sql);
    }
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
    RasterBandUtil util(&server, &b, 0);
    EXPECT_EQ(stats_code(util, nullptr), TZE_INVALID_RASTER_DATA);
  }
}

}  // namespace
