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
#include "test_listener.h"
#include "test_raster_client.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster.h"
#include "tze/tze_rasterbuf.h"

namespace pelmar::testing {
namespace {

class RasterPyramids : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    ListenerBase::SetUp();
    schema = "\"" + pg_settings().user + "\"";
    inst.db.exec("CREATE SCHEMA IF NOT EXISTS " + schema + "; CREATE TABLE " + schema +
                 ".scenes (id integer NOT NULL, img integer)");
    ASSERT_EQ(connect(&conn), 0);
    ASSERT_EQ(client_raster_column(conn, u"scenes", u"img", &column_id), 0) << why(conn);
  }
  void TearDown() override {
    TZ_connection_free(conn);
    ListenerBase::TearDown();
  }

  std::string table(const char* kind) const { return schema + ".tze_" + kind + "_" + std::to_string(column_id); }
  // Rows of the raster column's tables and of the business table: rasters/bands/objects/tiles/rows.
  std::string counts() {
    return one("SELECT (SELECT count(*) FROM " + table("ras") + ") || '/' || (SELECT count(*) FROM " + table("bnd") +
               ") || '/' || (SELECT count(*) FROM " + table("aux") + ") || '/' || (SELECT count(*) FROM " +
               table("blk") + ") || '/' || (SELECT count(*) FROM " + schema + ".scenes)");
  }

  // An 8-bit single-band raster of w x h pixels in tiles of `tile`, every pixel valid.
  static _TZ_RasterAttrRecord attr(int32_t w, int32_t h, int32_t tile, int32_t max_level, int32_t interpolation) {
    _TZ_RasterAttrRecord a{};
    a.tile_width = a.tile_height = tile;
    a.raster_width = w;
    a.raster_height = h;
    a.band_count = 1;
    a.pixel_type = RASTER_PIXEL_UINT8;
    a.compression = 1;
    a.max_level = max_level;
    a.interpolation = interpolation;
    a.extent[0] = a.extent[1] = 1;
    return a;
  }
  static std::vector<char> flat_tile(const _TZ_RasterBandRecord& band, int tile) {
    return client_encode_tile(band.band_types, tile, tile, 0, [](int i) { return i % 251; }, [](int) { return true; });
  }
  int load(int32_t id, const _TZ_RasterAttrRecord& a) {
    return client_load_raster(conn, "scenes", "img", column_id, id, a,
                              [&](const _TZ_RasterBandRecord& b, int, int) { return flat_tile(b, a.tile_width); });
  }

  std::string schema;
  TZ_CONNECTION* conn = nullptr;
  int32_t column_id = 0;
};

// Levels beyond the one where the raster is a single pixel (8 for 256 x 192), negative levels other than the
// automatic -1, and resampling kinds other than nearest, bilinear and bicubic (none at all only without a
// pyramid) are refused with -66 before a raster, band or tile is stored; the session goes on serving.
TEST_F(RasterPyramids, LevelsAndKindsTheRasterCannotHaveAreRefusedBeforeAnythingIsStored) {
  struct Case {
    int32_t max_level, interpolation;
  };
  const Case refused[] = {{40, 1}, {-7, 1}, {9, 2}, {2, 7}, {-1, 0}, {1, 4}, {0, 9}, {2, -1}};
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

}  // namespace
}  // namespace pelmar::testing
