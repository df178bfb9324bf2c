// raster_pyramid_e2e_test.cpp: the pyramid settings of a raster load through a client and a session: levels the
// raster's size does not allow and unknown resampling kinds refused before anything is stored, the band never
// marked with a level that was not built, a claimed size far beyond the tiles sent costing what the tiles cost;
// and the levels the session builds for every resampling kind against gdaladdo's overviews of the same kind, on
// even and odd sizes and two tile sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_deadline.h"
#include "test_gdal.h"
#include "test_raster_table.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster.h"
#include "tze/tze_rasterbuf.h"

namespace pelmar::testing {
namespace {

class RasterPyramids : public RasterTableBase {
 protected:
  // Rows of the raster column's tables and of the business table: rasters/bands/objects/tiles/rows.
  std::string counts() {
    return one("SELECT (SELECT count(*) FROM " + table("ras") + ") || '/' || (SELECT count(*) FROM " + table("bnd") +
               ") || '/' || (SELECT count(*) FROM " + table("aux") + ") || '/' || (SELECT count(*) FROM " +
               table("blk") + ") || '/' || (SELECT count(*) FROM " + schema + ".scenes)");
  }

  // An 8-bit single-band raster of w x h pixels in tiles of `tile`, every pixel valid.
  static _TZ_RasterAttrRecord attr(int32_t w, int32_t h, int32_t tile, int32_t max_level, int32_t interpolation) {
    return uint8_raster_attr(w, h, tile, 1, max_level, interpolation);
  }
  static std::vector<char> flat_tile(const _TZ_RasterBandRecord& band, int tile) {
    return client_encode_tile(band.band_types, tile, tile, 0, [](int i) { return i % 251; }, [](int) { return true; });
  }
  int load(int32_t id, const _TZ_RasterAttrRecord& a) {
    return client_load_raster(conn, "scenes", "img", column_id, id, a,
                              [&](const _TZ_RasterBandRecord& b, int, int) { return flat_tile(b, a.tile_width); });
  }

};

// Levels beyond the one where the raster is a single pixel (8 for 256 x 192), negative levels other than the
// automatic -1, and resampling kinds other than nearest, bilinear and bicubic (none at all only without a
// pyramid) are refused with -66 before a raster, band or tile is stored; the session goes on serving.
TEST_F(RasterPyramids, LevelsAndKindsTheRasterCannotHaveAreRefusedBeforeAnythingIsStored) {
  struct Case {
    int32_t max_level, interpolation;
  };
  const Case refused[] = {{2, 7}, {-1, 0}, {1, 4}, {0, 9}, {2, -1}, {40, 1}, {-7, 1}, {9, 2}};
  for (const Case& c : refused) {
    SCOPED_TRACE("max_level " + std::to_string(c.max_level) + " interpolation " + std::to_string(c.interpolation));
    EXPECT_EQ(load(1, attr(256, 192, 64, c.max_level, c.interpolation)), TZE_INVALID_PARAM_VALUE) << why(conn);
    EXPECT_EQ(counts(), "0/0/0/0/0");
  }
  // At the bound every level is built: levels 3 to 8 from the single tile of level 2.
  ASSERT_EQ(load(1, attr(256, 192, 64, 8, RASTER_INTERPOLATION_BILINEAR)), 0) << why(conn);
  EXPECT_EQ(one("SELECT string_agg(DISTINCT rrd_factor::text, ',' ORDER BY rrd_factor::text) FROM " + table("blk")),
            "0,1,2,3,4,5,6,7,8");
  EXPECT_EQ(one("SELECT band_flags >> 16 FROM " + table("bnd")), "8");
  // No pyramid, no resampling kind needed.
  ASSERT_EQ(load(2, attr(256, 192, 64, 0, 0)), 0) << why(conn);
}

// The band's highest level is the highest level stored: a raster whose pyramid is not built (a fixed origin, one
// pixel) says 0, whatever was asked.
TEST_F(RasterPyramids, TheBandNeverSaysALevelThatWasNotBuilt) {
  struct Case {
    const char* what;
    _TZ_RasterAttrRecord a;
    const char* levels;
  };
  _TZ_RasterAttrRecord fixed = attr(256, 192, 64, 2, RASTER_INTERPOLATION_NEAREST);
  fixed.fixed_origin = 1;
  _TZ_RasterAttrRecord pixel = attr(1, 1, 64, -1, RASTER_INTERPOLATION_NEAREST);
  pixel.extent[0] = pixel.extent[1] = pixel.extent[2] = pixel.extent[3] = 0;  // a point: a valid extent
  const Case cases[] = {
      {"automatic", attr(256, 192, 64, -1, RASTER_INTERPOLATION_NEAREST), "2"},
      {"one pixel, automatic", pixel, "0"},
      {"fixed origin", fixed, "0"},
  };
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(load(++id, c.a), 0) << why(conn);
    const std::string band = "(SELECT rasterband_id FROM " + table("bnd") + " WHERE raster_id = (SELECT img FROM " +
                             schema + ".scenes WHERE id = " + std::to_string(id) + "))";
    EXPECT_EQ(one("SELECT band_flags >> 16 FROM " + table("bnd") + " WHERE rasterband_id = " + band), c.levels);
    EXPECT_EQ(one("SELECT max(rrd_factor) FROM " + table("blk") + " WHERE rasterband_id = " + band), c.levels);
  }
}

// A raster claimed 2^31 - 1 pixels wide with six tiles sent costs about what the six tiles cost in a raster of
// their own size: the pyramid walks the tiles stored, not the claimed grid. Both loads alternate, so the machine's
// load weighs on both alike.
TEST_F(RasterPyramids, AClaimedSizeBeyondTheTilesSentCostsWhatTheTilesCost) {
  const int tile = 64;
  auto timed = [&](int32_t id, int32_t width) {
    _TZ_RasterAttrRecord a = attr(width, tile, tile, -1, RASTER_INTERPOLATION_BILINEAR);
    const auto t0 = std::chrono::steady_clock::now();
    int32_t spec[10] = {};
    EXPECT_EQ(TZ_connection_get_stream_spec(conn, spec), 0);
    // Six tiles, whatever the width says.
    TZ_STREAM* s = nullptr;
    const char* columns[] = {"id", "img"};
    int32_t zero = 0;
    _TZ_RasterBandRecord* bands = nullptr;
    int32_t count = 0;
    RB_BUFFER* rb = nullptr;
    int rc = TZ_stream_create(conn, &s);
    if (rc == 0) rc = TZ_stream_insert_table(s, "scenes", 2, columns);
    if (rc == 0) rc = TZ_stream_set_value(s, 1, &id);
    if (rc == 0) rc = TZ_stream_set_value(s, 2, &zero);
    if (rc == 0) rc = TZ_stream_execute_insert_raster(s, column_id, &a, nullptr, &bands, &count);
    if (rc == 0) rc = RB_init(spec[9], nullptr, &rb);
    for (int col = 0; rc == 0 && col < 6; ++col) {
      const std::vector<char> bytes = flat_tile(bands[0], tile);
      _TZ_RasterTileRecord t{};
      t.rasterband_id = bands[0].rasterband_id;
      t.band_types = bands[0].band_types;
      t.col = col;
      t.data = reinterpret_cast<const unsigned char*>(bytes.data());
      t.length = int32_t(bytes.size());
      t.pixels = tile * tile;
      rc = RB_put_tile(rb, &t);
    }
    if (rc == 0) rc = TZ_stream_put_raster_buffer(s, rb, 1);
    EXPECT_EQ(rc, 0) << why(conn);
    RB_free(rb);
    TZ_rasterband_free_list(bands);
    TZ_stream_free(s);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> honest, claimed;
  for (int round = 0; round < 2; ++round) {
    honest.push_back(timed(10 + round, 6 * tile));
    claimed.push_back(timed(20 + round, 2147483647));
  }
  const double h = *std::min_element(honest.begin(), honest.end());
  const double c = *std::min_element(claimed.begin(), claimed.end());
  EXPECT_LT(c, 4 * h + 0.5 * time_factor()) << "honest " << h << " s, claimed " << c << " s";
  // The claimed raster's pyramid holds the tiles over what was sent, up to its automatic level.
  EXPECT_EQ(one("SELECT count(*) || '/' || max(rrd_factor) FROM " + table("blk") + " WHERE rasterband_id = "
                "(SELECT rasterband_id FROM " + table("bnd") + " WHERE raster_id = (SELECT img FROM " + schema +
                ".scenes WHERE id = 20)) AND rrd_factor > 0"),
            "8/5");
}

// Levels 1 and 2 of every resampling kind, built by the session from a client's load and read back as whole
// windows, against gdaladdo's overviews of the same image, on an even size (256 x 192) and an odd one (203 x 157),
// each in tiles of 64 and of 50 (partial tiles at the edges). GDAL's overview k of a side of W pixels is
// Wk = ceil(W / 2^k) wide and takes its pixels at the ratio W / Wk, which is 2^k on sizes divisible by 2^k and
// less on others; the pyramid keeps its 2^k grid, the tiles of each level over those below. So:
// - nearest: each pixel is level 0's (2^k r, 2^k c), which is GDAL's wherever GDAL's own source is 2^k i along each
//   axis. GDAL samples each overview from the one below at floor(0.5 + i x ratio): everywhere 2^k i on the even
//   size; on the odd one up to about i <= (W + 1) / 4 at level 1, and beyond that GDAL's pixel lies up to 2^k - 1
//   source pixels nearer the origin (checked as such: the bound's statement);
// - bilinear: the exact 2 x 2 mean of `gdaladdo -r average` at level 1 of the even size, within 1 at level 2 (a
//   mean of rounded means); on the odd size GDAL's boxes are W / Wk wide and their centres drift from the pyramid's
//   by (i + 1/2)(2^k - W / Wk) pixels: within the surface's steepest change over that drift, plus 1;
// - bicubic against `gdaladdo -r cubic`, whose kernel is stretched to the factor: within 2 inside and 4 on the
//   two outermost rows and columns (edge pixels repeated by GDAL, left out by the pyramid), plus the drift as above.
// Seen: nearest equal at every pixel of the even size, and of the odd one at 2080 of 8058 level-1 pixels and 520
// of 2040 level-2 ones; bilinear equal at both levels of the even size, within 5 (level 1) and 9 (level 2) on the
// odd one; bicubic within 1 and 2, and 5 and 9; the same with either tile size.
TEST_F(RasterPyramids, LevelsOfEveryKindAgainstGdaladdo) {
  if (!have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  struct Kind {
    int32_t interpolation;
    const char* method;
  };
  const Kind kinds[] = {{RASTER_INTERPOLATION_NEAREST, "nearest"},
                        {RASTER_INTERPOLATION_BILINEAR, "average"},
                        {RASTER_INTERPOLATION_BICUBIC, "cubic"}};
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{256, 192}, {203, 157}};
  // Nearest on a pattern whose every pixel tells its place; the smoothing kinds on a smooth surface, whose steepest
  // change is 100 / 20 = 5 grey levels a pixel.
  auto pattern = [](int y, int x) { return double((y * 37 + x * 11 + (x * y) % 7) % 256); };
  auto smooth = [](int y, int x) { return std::round(128 + 100 * std::sin(x / 20.0) * std::cos(y / 25.0)); };
  const double steepest = 5;
  int32_t id = 0;
  for (const Kind& k : kinds)
    for (const Size& sz : sizes)
      for (int tile : {64, 50}) {
        SCOPED_TRACE(std::string(k.method) + " " + std::to_string(sz.w) + "x" + std::to_string(sz.h) + " tiles " +
                     std::to_string(tile));
        const bool nearest = k.interpolation == RASTER_INTERPOLATION_NEAREST;
        auto image = [&](int y, int x) { return nearest ? pattern(y, x) : smooth(y, x); };
        _TZ_RasterAttrRecord a = attr(sz.w, sz.h, tile, 2, k.interpolation);
        ASSERT_EQ(client_load_image(conn, "scenes", "img", column_id, ++id, a,
                                    [&](int, int y, int x) { return image(y, x); }, [](int, int) { return true; }),
                  0)
            << why(conn);
        GdalFolder dir;
        ASSERT_TRUE(dir.ok());
        std::vector<unsigned char> raw(size_t(sz.w) * sz.h);
        for (int y = 0; y < sz.h; ++y)
          for (int x = 0; x < sz.w; ++x) raw[size_t(y) * sz.w + x] = (unsigned char)image(y, x);
        dir.write_envi("img", raw.data(), raw.size(), sz.w, sz.h, EnviType::Byte);
        int status = 0;
        const std::string log = dir.run("gdal_translate -q -of GTiff img.raw img.tif && gdaladdo -q -r " +
                                            std::string(k.method) + " img.tif 2 4 && gdal_translate -q -ovr 0 -of ENVI "
                                            "img.tif l1.raw && gdal_translate -q -ovr 1 -of ENVI img.tif l2.raw",
                                        &status);
        ASSERT_EQ(status, 0) << log;
        TZ_STREAM* s = nullptr;
        _TZ_RasterAttrRecord value{};
        ASSERT_EQ(client_query_raster(conn, "scenes", "img", id, &s, &value), 0) << why(conn);
        for (int level : {1, 2}) {
          SCOPED_TRACE("level " + std::to_string(level));
          const int f = 1 << level, w = (sz.w + f - 1) / f, h = (sz.h + f - 1) / f;
          const std::vector<unsigned char> gdal = dir.read(level == 1 ? "l1.raw" : "l2.raw");
          ASSERT_EQ(gdal.size(), size_t(w) * h);
          std::vector<unsigned char> ours(size_t(w) * h), valid(size_t(w) * h);
          ASSERT_EQ(TZ_stream_read_raster_window(s, value.raster_id, &value.bands[0], level, 0, 0, w, h, ours.data(),
                                                 valid.data(), 4),
                    0)
              << why(conn);
          // GDAL's source pixel along an axis of n pixels: each overview sampled from the one below it, of
          // ceil(n / 2^l) pixels, at floor(0.5 + i x its ratio); and how far its box centre lies from the pyramid's.
          auto gdal_source = [&](int i, int n, int) {
            for (int l = level; l >= 1; --l) {
              const int below = (n + (1 << (l - 1)) - 1) >> (l - 1), here = (n + (1 << l) - 1) >> l;
              i = int(std::floor(0.5 + i * double(below) / here));
            }
            return i;
          };
          auto drift = [&](int i, int n, int wide) { return (i + 0.5) * (f - double(n) / wide); };
          int exact = 0;
          for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
              const size_t i = size_t(r) * w + c;
              ASSERT_EQ(valid[i], 1) << r << "," << c;
              const int got = ours[i], theirs = gdal[i];
              if (nearest) {
                ASSERT_EQ(got, pattern(r * f, c * f)) << r << "," << c;
                const int gy = gdal_source(r, sz.h, h), gx = gdal_source(c, sz.w, w);
                ASSERT_EQ(theirs, pattern(gy, gx)) << "GDAL's source " << r << "," << c;
                if (gy == r * f && gx == c * f) {
                  ASSERT_EQ(got, theirs) << r << "," << c;
                  ++exact;
                } else {
                  ASSERT_TRUE(gy >= r * f - (f - 1) && gy <= r * f && gx >= c * f - (f - 1) && gx <= c * f)
                      << r << "," << c;
                }
                continue;
              }
              const double off = steepest * (drift(r, sz.h, h) + drift(c, sz.w, w));
              const bool even = sz.w % f == 0 && sz.h % f == 0;
              double bound;
              if (k.interpolation == RASTER_INTERPOLATION_BILINEAR) {
                bound = even ? (level == 1 ? 0 : 1) : off + 1;
              } else {
                bound = (r < 2 || c < 2 || r >= h - 2 || c >= w - 2 ? 4 : 2) + off;
              }
              ASSERT_LE(std::abs(got - theirs), bound) << r << "," << c;
            }
          if (nearest && sz.w % f == 0 && sz.h % f == 0) {
            EXPECT_EQ(exact, w * h);
          }
        }
        TZ_raster_attr_free(&value);
        TZ_stream_free(s);
      }
}

}  // namespace
}  // namespace pelmar::testing
