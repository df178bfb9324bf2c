// band_statistics_test.cpp: the statistics accumulator, the histogram kinds and sampling levels chosen per
// band, the three-band and error paths, and statistics and histograms compared with gdalinfo -stats -hist.
#include "raster/band_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "raster/raster_band.h"
#include "raster/raster_tile.h"
#include "raster/testing_band_store.h"
#include "test_gdal.h"
#include "tze/tze_errors.h"

namespace {

using pelmar::testing::MemoryStore;
using pelmar::testing::stored;

_TZ_RasterBandRecord band_record(int32_t pixel_type, int32_t interleave, int32_t tile, int32_t flags = 0) {
  _TZ_RasterBandRecord b{};
  b.rasterband_id = 7;
  b.sequence_nbr = 1;
  b.raster_id = 3;
  b.rastercolumn_id = 2;
  b.block_width = b.block_height = tile;
  b.band_width = b.band_height = 2 * tile;
  b.eminx = 1;
  b.emaxx = 0;  // no extent: tiles are counted from the size
  b.band_types = raster_types_word(pixel_type, 1, interleave);
  b.band_flags = flags;
  return b;
}

// The tiles of an image of 2 x 2 tiles (values from `value`, invalid where `valid` says so) into the store.
template <typename Value, typename Valid>
void add_tiles(MemoryStore& store, const _TZ_RasterBandRecord& b, Value value, Valid valid) {
  TzeRasterBand band(&b);
  nodax::TzeRasterTile tile(band, nullptr);
  const int t = b.block_width;
  for (int q = 0; q < 4; ++q) {
    std::vector<char> data(size_t(tile.dataAndMaskSize()), 0);
    bool all = true;
    for (int i = 0; i < t * t; ++i) {
      int y = i / t + (q / 2) * t, x = i % t + (q % 2) * t;
      tile.writePixelFunc()(data.data(), i, value(y, x));
      if (valid(y, x))
        data[size_t(tile.dataSize() + i / 8)] |= char(0x80 >> (i % 8));
      else
        all = false;
    }
    if (all) data.resize(size_t(tile.dataSize()));
    store.tiles.push_back(stored(b, data));
  }
  store.tiles.push_back({});  // an empty stored tile is skipped
}

TEST(TzeStatistics, AccumulatesLikeTheTextbook) {
  TzeStatistics a, b;
  a.add(int32_t(70000));
  b.add(70000.0);
  EXPECT_EQ(a.sum_of_squares, b.sum_of_squares);
  EXPECT_EQ(a.minimum, 70000);
  EXPECT_EQ(a.maximum, 70000);
  EXPECT_EQ(a.getStdDev(), 0.0);
  TzeStatistics c;
  for (int v : {1, 2, 3}) c.add(v);
  EXPECT_EQ(c.getMean(), 2.0);
  EXPECT_EQ(c.getStdDev(), 1.0);
  // NaN and the infinities are left out: no count, no sum, no bound.
  for (double v : {double(NAN), double(INFINITY), -double(INFINITY)}) c.add(v);
  EXPECT_EQ(c.count, 3);
  EXPECT_EQ(c.minimum, 1);
  EXPECT_EQ(c.maximum, 3);
  EXPECT_EQ(c.getMean(), 2.0);
  EXPECT_EQ(c.getStdDev(), 1.0);
  TzeStatistics first_nan;
  first_nan.add(NAN);
  first_nan.add(5.0);
  EXPECT_EQ(first_nan.count, 1);
  EXPECT_EQ(first_nan.minimum, 5);
  EXPECT_EQ(first_nan.maximum, 5);
  // Equal values whose sums round the numerator below zero: 0, not NaN.
  TzeStatistics e;
  for (int i = 0; i < 3; ++i) e.add(1000000000.1);
  EXPECT_LT(e.sum_of_squares - e.sum * e.sum / 3, 0.0);
  EXPECT_EQ(e.getStdDev(), 0.0);
  TzeStatistics d;
  ASSERT_NE(d.histogramAlloc(4), nullptr);
  d.histogram_kind = 3;
  d.add(5.0);
  char* first = nullptr;
  d.getSerializedObject(&first, nullptr);
  char* second = nullptr;
  int32_t len = 0;
  d.getSerializedObject(&second, &len);
  EXPECT_EQ(len, 4 + 48 + 8 + 9 * 8);
  TZ_RASTERBAND_STATS back{};
  ASSERT_EQ(TZS_rasterband_stats_deserialize(second, len, &back), 0);
  EXPECT_EQ(back.min, 5);
  EXPECT_EQ(back.bins, 4);
  TZS_rasterband_stats_free(&back);
  d.clear();
  EXPECT_EQ(d.count, 0);
  EXPECT_EQ(d.bin_count, 4);
}

TEST(RasterBandUtil, HistogramKindsAndSamplingLevelsFollowTheBand) {
  struct Case {
    int32_t type;
    double lo, hi;       // values run over this range
    int32_t options_bins;  // automatic options (kind 1) with this bin count
    int32_t max_level;
    int32_t kind, bins, level, passes;
  };
  const Case cases[] = {
      {RASTER_PIXEL_UINT8, 0, 255, 0, 0, 2, 256, 0, 1},     {RASTER_PIXEL_1BIT, 0, 1, 0, 0, 2, 2, 0, 1},
      {RASTER_PIXEL_4BIT, 0, 15, 0, 0, 2, 16, 0, 1},        {RASTER_PIXEL_UINT16, 1000, 1099, 0, 0, 2, 100, 0, 2},
      {RASTER_PIXEL_UINT16, 0, 4000, 0, 0, 3, 256, 0, 2},   {RASTER_PIXEL_FLOAT32, 0, 10, 0, 0, 3, 256, 0, 2},
      {RASTER_PIXEL_INT32, -5, 5, -2, 5, 2, 11, 2, 2},     {RASTER_PIXEL_UINT8, 0, 9, -9, 5, 2, 256, 5, 1},
      {RASTER_PIXEL_UINT8, 0, 9, INT32_MIN, 3, 2, 256, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " range " + std::to_string(c.hi));
    _TZ_RasterBandRecord b = band_record(c.type, 0, 16, (c.max_level << 16) | RASTER_FLAG_STATISTICS);
    TZ_RASTERBAND_STATS options{};
    options.histogram_kind = 1;
    options.bins = c.options_bins;
    b.references[0] = &options;
    MemoryStore store;
    add_tiles(store, b, [&](int y, int x) { return c.lo + double(std::lround((y * 32 + x) * (c.hi - c.lo) / 1023)); },
              [](int, int) { return true; });
    RasterBandUtil util(&store, nullptr, &b, 0);
    TzeStatistics* stats = nullptr;
    int32_t count = -1;
    util.calculateStats(&stats, count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(stats->histogram_kind, c.kind);
    EXPECT_EQ(stats->bin_count, c.bins);
    EXPECT_EQ(stats->minimum, c.lo);
    EXPECT_EQ(stats->maximum, c.hi);
    EXPECT_EQ(store.levels, std::vector<int32_t>(size_t(c.passes), c.level));
    double total = 0;
    for (int i = 0; i < stats->bin_count; ++i) total += stats->histogram[i];
    EXPECT_EQ(total, double(stats->count));
    util.saveStats(stats, count);
    ASSERT_EQ(store.objects.count(7), 1u);
  }
}

TEST(RasterBandUtil, InterleavedRastersGiveThreeStatisticsFromTheFirstBand) {
  _TZ_RasterBandRecord b = band_record(RASTER_PIXEL_UINT8, 1, 8);
  MemoryStore store;
  nodax::TzeRasterTile tile(b, nullptr);
  std::vector<char> data(size_t(tile.dataSize()));
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 3 == 0 ? 10 : i % 3 == 1 ? 20 : 30 + int(i % 2));
  store.tiles.push_back(stored(b, data));
  b.sequence_nbr = 2;
  {
    RasterBandUtil util(&store, nullptr, &b, 0);
    int32_t count = -1;
    util.calculateStats(nullptr, count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(store.levels.empty());
  }
  b.sequence_nbr = 1;
  for (int32_t n : {3, 2}) {
    store.list.assign(size_t(n), _TZ_RasterBandRecord{});
    for (int32_t i = 0; i < n; ++i) store.list[size_t(i)].rasterband_id = 40 + i;
    store.objects.clear();
    RasterBandUtil util(&store, nullptr, &b, 0);
    TzeStatistics* stats = nullptr;
    int32_t count = 0;
    util.calculateStats(&stats, count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(stats[0].maximum, 10);
    EXPECT_EQ(stats[1].histogram[20], 64);
    EXPECT_EQ(stats[2].minimum, 30);
    EXPECT_EQ(stats[2].maximum, 31);
    if (n == 3) {
      util.saveStats(stats, count);
      EXPECT_EQ(store.objects.size(), 3u);
      EXPECT_EQ(store.objects.count(42), 1u);
    } else {
      EXPECT_THROW(util.saveStats(stats, count), int);
    }
  }
}

// A float band's NaN and infinite pixels, valid in the mask or not, count nowhere: not in the statistics, not
// in any histogram kind.
TEST(RasterBandUtil, NonFinitePixelsAreLeftOutOfStatisticsAndHistograms) {
  auto value = [](int y, int x) {
    switch ((y * 7 + x * 3) % 11) {
      case 0: return double(NAN);
      case 1: return double(INFINITY);
      case 2: return -double(INFINITY);
      default: return double((y * 5 + x) % 40) - 10.0;
    }
  };
  for (int32_t type : {RASTER_PIXEL_FLOAT32, RASTER_PIXEL_FLOAT64}) {
    for (int32_t kind : {1, 3, 4}) {
      SCOPED_TRACE("type " + std::to_string(type) + " kind " + std::to_string(kind));
      _TZ_RasterBandRecord b = band_record(type, 0, 16);
      TZ_RASTERBAND_STATS options{};
      options.histogram_kind = kind;
      options.bins = 32;
      b.references[0] = &options;
      MemoryStore store;
      add_tiles(store, b, value, [](int y, int) { return y != 5; });
      RasterBandUtil util(&store, nullptr, &b, 0);
      TzeStatistics* stats = nullptr;
      int32_t count = 0;
      util.calculateStats(&stats, count);
      ASSERT_EQ(count, 1);
      int64_t n = 0;
      double sum = 0;
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
          if (y != 5 && std::isfinite(value(y, x))) ++n, sum += value(y, x);
      EXPECT_EQ(stats->count, n);
      EXPECT_EQ(stats->minimum, -10);
      EXPECT_EQ(stats->maximum, 29);
      EXPECT_DOUBLE_EQ(stats->getMean(), sum / double(n));
      EXPECT_TRUE(std::isfinite(stats->getStdDev()));
      double total = 0;
      for (int i = 0; i < stats->bin_count; ++i) total += stats->histogram[i];
      EXPECT_EQ(total, double(n));
    }
  }
}

TEST(RasterBandUtil, EmptyBandsAndUnknownCodecsFail) {
  // Every pixel invalid; every pixel of a float band valid but NaN or infinite.
  _TZ_RasterBandRecord nan_band = band_record(RASTER_PIXEL_FLOAT32, 0, 8);
  MemoryStore nan_store;
  add_tiles(nan_store, nan_band, [](int y, int) { return y % 2 ? double(NAN) : double(INFINITY); },
            [](int, int) { return true; });
  _TZ_RasterBandRecord b = band_record(RASTER_PIXEL_UINT16, 0, 8);
  MemoryStore store;
  store.tiles.push_back({});
  add_tiles(store, b, [](int, int) { return 5; }, [](int, int) { return false; });
  int32_t count = -1;
  for (auto [band, tiles] : {std::pair{&nan_band, &nan_store}, std::pair{&b, &store}}) {
    RasterBandUtil util(tiles, nullptr, band, 0);
    count = -1;
    try {
      util.calculateStats(nullptr, count);
      ADD_FAILURE() << "no throw";
    } catch (int rc) {
      EXPECT_EQ(rc, TZE_INVALID_RASTERBAND_STATS);
    }
    EXPECT_EQ(count, 0);
  }
  b.band_types = raster_types_word(RASTER_PIXEL_UINT16, 7, 0);
  RasterBandUtil bad(&store, nullptr, &b, 0);
  try {
    bad.calculateStats(nullptr, count);
    ADD_FAILURE() << "no throw";
  } catch (int rc) {
    EXPECT_EQ(rc, TZE_INVALID_COMPRESSION_TYPE);
  }
}

// ---- against gdalinfo --------------------------------------------------------------------------------

// The same 64 x 64 image (tiles of 32, nodata where `hole`) through RasterBandUtil and gdalinfo. GDAL's
// standard deviation is the population one, ours the sample one: they differ by sqrt(n / (n - 1)). GDAL's
// 256 buckets of a non-byte band run from min - w/2 to max + w/2 with w = (max - min) / 255, so value v
// lands in bucket round((v - min) / (max - min) x 255); the test images use values whose bucket is the
// same in both binnings (unit bins of 16-bit data, the bucket centres of float data).
template <typename Value>
void compare_with_gdal(int32_t type, pelmar::testing::EnviType envi, const std::string& nodata, Value value) {
  auto hole = [](int y, int x) { return (y - 20) * (y - 20) + (x - 40) * (x - 40) < 90 || y == 63; };
  _TZ_RasterBandRecord b = band_record(type, 0, 32);
  MemoryStore store;
  add_tiles(store, b, [&](int y, int x) { return hole(y, x) ? std::stod(nodata) : value(y, x); }, [&](int y, int x) { return !hole(y, x); });
  RasterBandUtil util(&store, nullptr, &b, 0);
  TzeStatistics* stats = nullptr;
  int32_t count = 0;
  util.calculateStats(&stats, count);
  ASSERT_EQ(count, 1);

  pelmar::testing::GdalFolder dir;
  ASSERT_TRUE(dir.ok());
  TzeRasterBand band(&b);
  nodax::TzeRasterTile tile(band, nullptr);
  const int bytes = (type >> 3) / 8;
  std::vector<char> image(size_t(64 * 64 * bytes));
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) tile.writePixelFunc()(image.data(), y * 64 + x, hole(y, x) ? std::stod(nodata) : value(y, x));
  dir.write_envi("img", image.data(), image.size(), 64, 64, envi, nodata);
  pelmar::testing::GdalStats g = pelmar::testing::gdalinfo_stats(dir, "img.raw");

  const double n = double(stats->count);
  EXPECT_NEAR(n / 4096 * 100, g.valid_percent, 0.006);
  EXPECT_EQ(stats->minimum, g.min);
  EXPECT_EQ(stats->maximum, g.max);
  EXPECT_NEAR(stats->getMean(), g.mean, 1e-9 * std::max(1.0, std::fabs(g.mean)));
  EXPECT_NEAR(stats->getStdDev(), g.stddev * std::sqrt(n / (n - 1)), 1e-9 * g.stddev);
  ASSERT_EQ(g.buckets.size(), 256u);
  std::vector<double> ours(256, 0.0);
  for (int i = 0; i < stats->bin_count; ++i) {
    // Byte bins are the values themselves, as GDAL's; unit bins hold min + i; equal-width bins hold the
    // test's bucket centres one each.
    int bucket = i;
    if (type != RASTER_PIXEL_UINT8 && stats->histogram_kind == 2)
      bucket = int(std::lround(i * 255.0 / (g.max - g.min)));
    ours[size_t(std::clamp(bucket, 0, 255))] += stats->histogram[i];
  }
  EXPECT_EQ(ours, g.buckets);
  // The stored object labels the bins as counted: byte bins by their value, unit bins from the minimum.
  char* buffer = nullptr;
  int32_t length = 0;
  stats->getSerializedObject(&buffer, &length);
  TZ_RASTERBAND_STATS back{};
  ASSERT_EQ(TZS_rasterband_stats_deserialize(buffer, length, &back), 0);
  EXPECT_EQ(back.min, g.min);
  EXPECT_NEAR(back.stddev, stats->getStdDev(), 0);
  ASSERT_EQ(back.bins, stats->bin_count);
  EXPECT_EQ(back.breaks[5], type == RASTER_PIXEL_UINT8 ? 5 : stats->histogram_kind == 2 ? g.min + 5 : g.min + (g.max - g.min) * 5 / 256);
  EXPECT_EQ(back.histogram[7], stats->histogram[7]);
  TZS_rasterband_stats_free(&back);
}

TEST(RasterBandStatisticsAgainstGdal, EightBitWithNodata) {
  if (!pelmar::testing::have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  compare_with_gdal(RASTER_PIXEL_UINT8, pelmar::testing::EnviType::Byte, "0",
                    [](int y, int x) { return double(1 + (y * 37 + x * 11) % 250); });
}

TEST(RasterBandStatisticsAgainstGdal, SixteenBitWithNodata) {
  if (!pelmar::testing::have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  compare_with_gdal(RASTER_PIXEL_UINT16, pelmar::testing::EnviType::UInt16, "0",
                    [](int y, int x) { return double(1000 + (y * 7 + x * 13) % 100); });
}

// A float grid with NaN over a third of it (as a geoid grid over the oceans), besides its nodata holes: GDAL
// leaves the NaN out of its statistics, its valid share and its histogram, and so do we.
TEST(RasterBandStatisticsAgainstGdal, FloatWithNaN) {
  if (!pelmar::testing::have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  const std::pair<int32_t, pelmar::testing::EnviType> types[] = {
      {RASTER_PIXEL_FLOAT32, pelmar::testing::EnviType::Float32},
      {RASTER_PIXEL_FLOAT64, pelmar::testing::EnviType::Float64}};
  for (auto [type, envi] : types) {
    SCOPED_TRACE(type);
    compare_with_gdal(type, envi, "-9999", [](int y, int x) {
      return x + 2 * y > 120 || (x > 50 && y < 8) ? double(NAN) : -16.0 + ((y * 64 + x) % 256) * 51.0 / 255.0;
    });
  }
}

TEST(RasterBandStatisticsAgainstGdal, Float32WithNodata) {
  if (!pelmar::testing::have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  // Values at GDAL's bucket centres min + k (max - min) / 255, k = 0..255: each sits inside one bin of both.
  compare_with_gdal(RASTER_PIXEL_FLOAT32, pelmar::testing::EnviType::Float32, "-9999",
                    [](int y, int x) { return -16.0 + ((y * 64 + x) % 256) * 51.0 / 255.0; });
}

}  // namespace
