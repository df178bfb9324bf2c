// band_statistics_dbtest.cpp: statistics computed over a band's tiles and saved through the session's store land
// in the raster column's auxiliary table as the band's statistics object, one per band of an interleaved raster
// (all of them or none), and a store failure reaches the caller.
#include "raster/band_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
