// raster_pipeline_e2e_test.cpp: rasters loaded by a client through the session's insert pipeline (the client's
// tile loads, the tile writer, the pyramid built by the session's decoder, encoder and writer threads) and read
// back through the query stream's loader: GeoTIFFs made by GDAL (8-bit with nodata, 16-bit, float32 with nodata,
// 3-band RGB in JPEG, 1-bit) come back tile by tile and pixel by pixel, their level 1 against gdaladdo's overview;
// a refused tile, a tile that does not decode and a client killed mid-load or mid-query leave nothing stored and
// no session behind; a load left unfinished by a client that goes on is undone and the connection serves on. The
// same story runs on a direct connection (sessions on this process's threads), which the ThreadSanitizer stage
// runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "hx/hx.h"
#include "raster/raster_pipeline.h"
#include "test_deadline.h"
#include "test_direct.h"
#include "test_gdal.h"
#include "test_listener.h"
#include "test_phase_kill.h"
#include "test_raster_client.h"
#include "test_raster_table.h"
#include "test_version_client.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_states.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster.h"
#include "tze/tze_raster_codec.h"
#include "tze/tze_rasterbuf.h"
#include "tze/tze_string.h"

namespace pelmar::testing {
namespace {

constexpr int kWidth = 256, kHeight = 192;  // 4 x 3 tiles at level 0, 2 x 2 at level 1, one at level 2
constexpr int kTile = 64;

// The size of an image in pixels and its highest pyramid level (-1: automatic).
struct Grid {
  int width, height, max_level;
};
constexpr Grid kGrid{kWidth, kHeight, -1};
constexpr int32_t kSlot = 65536;  // a few tiles a load: the loads follow one another

struct ImageKind {
  const char* name;
  int32_t pixel_type;
  EnviType envi;
  const char* creation;  // gdal_translate options of the GeoTIFF
  int bands;
  int32_t compression;
  int32_t quality;
  double max_error;  // of the code at level 0: 0 for the lossless ones
  int32_t interpolation;
  const char* gdal_method;
  const char* nodata;
  double amplitude;
  std::function<double(int band, int y, int x)> value;
};

bool hole(int y, int x) { return (y - 60) * (y - 60) + (x - 90) * (x - 90) < 300 || (x >= 170 && x < 176); }
double smooth(double mid, double amplitude, int band, int y, int x) {
  return mid + amplitude * std::sin((x + 7 * band) / 30.0) * std::cos((y + 3 * band) / 35.0);
}

const ImageKind kKinds[] = {
    {"8-bit with nodata", RASTER_PIXEL_UINT8, EnviType::Byte, "", 1, 1, 0, 0, RASTER_INTERPOLATION_NEAREST, "nearest",
     "0", 100, [](int b, int y, int x) { return hole(y, x) ? 0.0 : std::round(std::max(1.0, smooth(128, 100, b, y, x))); }},
    {"16-bit", RASTER_PIXEL_UINT16, EnviType::UInt16, "", 1, 4, 0, 0, RASTER_INTERPOLATION_BILINEAR, "bilinear", "",
     20000, [](int b, int y, int x) { return std::round(smooth(30000, 20000, b, y, x)); }},
    {"float32 with nodata", RASTER_PIXEL_FLOAT32, EnviType::Float32, "", 1, 5, 0, 0, RASTER_INTERPOLATION_BICUBIC,
     "cubic", "-9999", 50,
     [](int b, int y, int x) { return hole(y, x) ? -9999.0 : double(float(smooth(10, 50, b, y, x))); }},
    // JPEG 4:4:4 at quality 90: within 6 grey levels, the codec's bound for one-sample 8-bit tiles.
    {"3-band RGB, JPEG", RASTER_PIXEL_UINT8, EnviType::Byte, "", 3, 6, 90, 6, RASTER_INTERPOLATION_NEAREST, "nearest",
     "", 100, [](int b, int y, int x) { return std::round(smooth(128, 100, b, y, x)); }},
    {"1-bit", RASTER_PIXEL_1BIT, EnviType::Byte, "-co NBITS=1", 1, 1, 0, 0, RASTER_INTERPOLATION_NEAREST, "nearest", "",
     1, [](int, int y, int x) { return ((x / 5 + y / 7) % 3 == 0 || hole(y, x)) ? 1.0 : 0.0; }},
};

// Sizes of one tile of a band type.
struct TileSizes {
  int32_t types, pixels, data, total;
  explicit TileSizes(int32_t band_types) : types(band_types), pixels(kTile * kTile) {
    data = int32_t((int64_t(pixels) * raster_types_bits_per_pixel(band_types) + 7) / 8);
    total = data + (pixels + 7) / 8;
  }
};

double read_pixel(int32_t pixel_type, const void* data, int i) {
  double v = 0;
  char* p = static_cast<char*>(const_cast<void*>(data));
  switch (pixel_type) {
    case RASTER_PIXEL_1BIT: TZS_pixel_read_1bit(p, i, &v); break;
    case RASTER_PIXEL_UINT8: TZS_pixel_read_uchar(p, i, &v); break;
    case RASTER_PIXEL_UINT16: TZS_pixel_read_ushort(p, i, &v); break;
    default: TZS_pixel_read_float(p, i, &v); break;
  }
  return v;
}
void write_pixel(int32_t pixel_type, void* data, int i, double v) {
  char* p = static_cast<char*>(data);
  switch (pixel_type) {
    case RASTER_PIXEL_1BIT: TZS_pixel_write_1bit(p, i, v); break;
    case RASTER_PIXEL_UINT8: TZS_pixel_write_uchar(p, i, v); break;
    case RASTER_PIXEL_UINT16: TZS_pixel_write_ushort(p, i, v); break;
    default: TZS_pixel_write_float(p, i, v); break;
  }
}

class RasterPipeline : public RasterTableBase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RasterTableBase::SetUp());
    ASSERT_EQ(use_slot(conn), 0);
  }

  static int use_slot(TZ_CONNECTION* c) {
    int32_t spec[10];
    if (int rc = TZ_connection_get_stream_spec(c, spec)) return rc;
    spec[9] = kSlot;
    return TZ_connection_set_stream_spec(c, spec);
  }

  // Rows of the raster column's tables: rasters, bands, band objects, tiles.
  std::string counts() {
    const std::string n = std::to_string(column_id);
    return one("SELECT (SELECT count(*) FROM " + schema + ".tze_ras_" + n + ") || '/' || (SELECT count(*) FROM " +
               schema + ".tze_bnd_" + n + ") || '/' || (SELECT count(*) FROM " + schema + ".tze_aux_" + n +
               ") || '/' || (SELECT count(*) FROM " + schema + ".tze_blk_" + n + ") || '/' || (SELECT count(*) FROM " +
               schema + ".scenes)");
  }
  // Backends of the instance's database other than the test's own ones.
  int backends() { return std::stoi(one("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() AND backend_type = 'client backend'")); }

  // The attribute record of an image of a kind in kTile tiles (kWidth x kHeight, automatic levels by default).
  _TZ_RasterAttrRecord attr_of(const ImageKind& k, const Grid& g = kGrid) const {
    _TZ_RasterAttrRecord a{};
    a.tile_width = a.tile_height = kTile;
    a.raster_width = g.width;
    a.raster_height = g.height;
    a.band_count = k.bands;
    a.pixel_type = k.pixel_type;
    a.compression = k.compression | (k.quality << 16);
    a.max_level = g.max_level;
    a.interpolation = k.interpolation;
    a.extent[0] = a.extent[1] = 1;  // no map extent: the tile grid starts at the raster's first tile
    return a;
  }

  // The encoded level-0 tile (row, col) of band b of an image (pixels band after band, nodata invalid).
  static std::vector<char> encode_tile(const ImageKind& k, int b, int row, int col,
                                       const std::function<double(int, int, int)>& px, int32_t band_types,
                                       bool corrupt = false) {
    const TileSizes t(band_types);
    std::vector<char> decoded(size_t(t.total), 0);
    bool all = true;
    const double nodata = k.nodata[0] ? std::stod(k.nodata) : 0;
    for (int y = 0; y < kTile; ++y)
      for (int x = 0; x < kTile; ++x) {
        const int i = y * kTile + x;
        const double v = px(b, row * kTile + y, col * kTile + x);
        write_pixel(k.pixel_type, decoded.data(), i, v);
        const bool ok = !k.nodata[0] || v != nodata;
        all = all && ok;
        if (ok) decoded[size_t(t.data + i / 8)] = char(decoded[size_t(t.data + i / 8)] | (0x80 >> (i % 8)));
      }
    int32_t length = all ? t.data : t.total;
    std::vector<char> out(size_t(RasterCodec::slotSize(t.total)));
    RasterCodec codec(nullptr);
    EXPECT_EQ(codec.encode(out.data(), decoded.data(), &length, t.pixels, t.data, band_types, kTile, kTile,
                           k.quality, nullptr, 0),
              0);
    out.resize(size_t(length));
    if (corrupt) std::fill(out.begin() + 16, out.end(), char(0x5a));
    return out;
  }

  // Puts an encoded tile of the band (under band_id) into the load; a full load goes first (0 when the session
  // wants the next one).
  static int put_tile(TZ_STREAM* s, RB_BUFFER* rb, const _TZ_RasterBandRecord& band, int32_t band_id, int row, int col,
                      const std::vector<char>& bytes) {
    _TZ_RasterTileRecord t{};
    t.rasterband_id = band_id;
    t.band_types = band.band_types;
    t.row = row;
    t.col = col;
    t.data = reinterpret_cast<const unsigned char*>(bytes.data());
    t.length = int32_t(bytes.size());
    t.pixels = kTile * kTile;
    int rc = RB_put_tile(rb, &t);
    if (rc == RB_LOAD_FULL) {
      rc = TZ_stream_put_raster_buffer(s, rb, 0);
      if (rc == 0) rc = RB_put_tile(rb, &t);
    }
    return rc;
  }

  // Loads an image as row `id` through the insert pipeline; the code of the exchange. spoil(band, row, col)
  // returns 1 to send the tile under another band's id, 2 to send it corrupt.
  int load(TZ_CONNECTION* c, int32_t id, const ImageKind& k, const std::function<double(int, int, int)>& px,
           const std::function<int(int, int, int)>& spoil = nullptr, const Grid& g = kGrid,
           std::string* said = nullptr) {
    TZ_STREAM* s = nullptr;
    int rc = open_stream(c, &s);
    const char* columns[] = {"id", "img"};
    if (rc == 0) rc = TZ_stream_insert_table(s, "scenes", 2, columns);
    int32_t zero = 0;
    if (rc == 0) rc = TZ_stream_set_value(s, 1, &id);
    if (rc == 0) rc = TZ_stream_set_value(s, 2, &zero);
    const _TZ_RasterAttrRecord a = attr_of(k, g);
    _TZ_RasterBandRecord* bands = nullptr;
    int32_t count = 0;
    if (rc == 0) rc = TZ_stream_execute_insert_raster(s, column_id, &a, nullptr, &bands, &count);
    if (rc == 0 && count != k.bands) rc = -1000;
    RB_BUFFER* rb = nullptr;
    if (rc == 0) rc = RB_init(kSlot, nullptr, &rb);
    for (int b = 0; rc == 0 && b < k.bands; ++b)
      for (int row = 0; rc == 0 && row < g.height / kTile; ++row)
        for (int col = 0; rc == 0 && col < g.width / kTile; ++col) {
          const int how = spoil ? spoil(b, row, col) : 0;
          std::vector<char> bytes = encode_tile(k, b, row, col, px, bands[b].band_types, how == 2);
          rc = put_tile(s, rb, bands[b], how == 1 ? bands[b].rasterband_id + 1000 : bands[b].rasterband_id, row, col,
                        bytes);
        }
    if (rc == 0) rc = TZ_stream_put_raster_buffer(s, rb, 1);
    TZ_EXTENDED_ERROR e{};
    if (said != nullptr && rc != 0 && TZ_stream_get_ext_error(s, &e) == rc)
      *said = std::string(e.err_msg1) + " | " + e.err_msg2;
    RB_free(rb);
    TZ_rasterband_free_list(bands);
    TZ_stream_free(s);
    return rc;
  }

  // Every tile of band `seq` of row `id`'s raster at `level` through the query stream, decoded, by (row, col).
  // The raster's value comes with its bands (TZ_stream_get_raster).
  std::map<std::pair<int, int>, std::vector<char>> read_tiles(TZ_CONNECTION* c, int32_t id, int seq, int level,
                                                              _TZ_RasterAttrRecord* value, int32_t* last_error) {
    std::map<std::pair<int, int>, std::vector<char>> out;
    TZ_STREAM* s = nullptr;
    _TZ_QueryInfo* q = nullptr;
    EXPECT_EQ(open_stream(c, &s), 0) << why(c);
    EXPECT_EQ(TZ_queryinfo_create(&q), 0);
    const char* tables[] = {"scenes"};
    const char* columns[] = {"img"};
    const std::string where = "id = " + std::to_string(id);
    EXPECT_EQ(TZ_queryinfo_set_tables(q, 1, tables), 0);
    EXPECT_EQ(TZ_queryinfo_set_columns(q, 1, columns), 0);
    EXPECT_EQ(TZ_queryinfo_set_where_clause(q, where.c_str()), 0);
    EXPECT_EQ(TZ_stream_query_with_info(s, q), 0) << why(c);
    EXPECT_EQ(TZ_stream_execute(s), 0) << why(c);
    EXPECT_EQ(TZ_stream_fetch(s), 0) << why(c);
    EXPECT_EQ(TZ_stream_get_raster(s, 1, value), 0) << why(c);
    if (value->band_count < seq) {
      ADD_FAILURE() << "bands: " << value->band_count;
      TZ_queryinfo_free(q);
      TZ_stream_free(s);
      return out;
    }
    const _TZ_RasterBandRecord& band = value->bands[seq - 1];
    const TileSizes t(band.band_types);
    int32_t bands[] = {seq};
    _TZ_RasConstraint cons{level, 1, bands, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(TZ_stream_query_raster_tile(s, value->raster_id, &cons, 0, 0, t.total), 0) << why(c);
    RB_BUFFER* rb = nullptr;
    EXPECT_EQ(RB_init(kSlot, nullptr, &rb), 0);
    RasterCodec codec(nullptr);
    for (int loads = 0; loads < 1000; ++loads) {
      int rc = TZ_stream_next_raster_buffer(s, rb);
      EXPECT_EQ(rc, 0);
      if (rc != 0) break;
      _TZ_RasterTileRecord tile{};
      while (RB_get_tile(rb, &tile, 0) == 0) {
        std::vector<char> decoded(size_t(t.total));
        int32_t n = tile.length;
        EXPECT_EQ(codec.decode(decoded.data(), reinterpret_cast<const char*>(tile.data), &n, t.pixels, t.total, t.data,
                               band.band_types, kTile, kTile, nullptr, 0),
                  0);
        decoded.resize(size_t(n));
        EXPECT_TRUE(out.emplace(std::make_pair(tile.row, tile.col), decoded).second) << "tile sent twice";
      }
      if (RB_is_last(rb)) {
        *last_error = RB_get_error(rb);
        break;
      }
    }
    RB_free(rb);
    TZ_queryinfo_free(q);
    TZ_stream_free(s);
    return out;
  }

  // The story of one kind: GDAL's GeoTIFF and overview, the load, the tiles and level 1 read back.
  void roundtrip(TZ_CONNECTION* c, const ImageKind& k, int32_t id) {
    SCOPED_TRACE(k.name);
    const bool nodata = k.nodata[0] != 0;
    const double nodata_value = nodata ? std::stod(k.nodata) : 0;
    GdalFolder dir;
    ASSERT_TRUE(dir.ok());
    const int pixel_bytes = std::max(1, (k.pixel_type >> 3) / 8);
    std::vector<char> raw(size_t(k.bands) * kWidth * kHeight * size_t(pixel_bytes));
    const int32_t raw_type = k.pixel_type == RASTER_PIXEL_1BIT ? RASTER_PIXEL_UINT8 : k.pixel_type;
    for (int b = 0; b < k.bands; ++b)
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) write_pixel(raw_type, raw.data(), (b * kHeight + y) * kWidth + x, k.value(b, y, x));
    dir.write_envi("src", raw.data(), raw.size(), kWidth, kHeight, k.envi, k.nodata, k.bands);
    int status = 0;
    // Nearest takes the upper-left pixel of each 2 x 2 block, as gdaladdo does; bilinear and cubic are compared
    // with gdaladdo's overview within the resampling tolerance.
    const bool nearest = k.interpolation == RASTER_INTERPOLATION_NEAREST;
    const std::string as_bytes = k.pixel_type == RASTER_PIXEL_1BIT ? "-ot Byte " : "";
    const std::string log = dir.run("gdal_translate -q -of GTiff " + std::string(k.creation) +
                                    " src.raw img.tif && gdal_translate -q -of ENVI " + as_bytes +
                                    "img.tif pixels.raw && cp img.tif ovr.tif && gdaladdo -q -r " + k.gdal_method +
                                    " ovr.tif 2 && gdal_translate -q -ovr 0 -of ENVI " + as_bytes +
                                    "ovr.tif ovr.raw",
                                    &status);
    ASSERT_EQ(status, 0) << log;
    const std::vector<unsigned char> pixels = dir.read("pixels.raw"), overview = dir.read("ovr.raw");
    const int ow = kWidth / 2, oh = kHeight / 2;
    ASSERT_EQ(pixels.size(), raw.size());
    ASSERT_EQ(overview.size(), size_t(k.bands) * size_t(ow) * size_t(oh) * size_t(pixel_bytes));
    auto geotiff = [&](const std::vector<unsigned char>& image, int w, int h, int b, int y, int x) {
      return read_pixel(raw_type, image.data(), (b * h + y) * w + x);
    };
    auto px = [&](int b, int y, int x) { return geotiff(pixels, kWidth, kHeight, b, y, x); };

    ASSERT_EQ(load(c, id, k, px), 0) << why(c);

    for (int b = 0; b < k.bands; ++b) {
      SCOPED_TRACE("band " + std::to_string(b + 1));
      _TZ_RasterAttrRecord value{};
      int32_t error = -1;
      auto level0 = read_tiles(c, id, b + 1, 0, &value, &error);
      EXPECT_EQ(error, 0);
      ASSERT_EQ(level0.size(), size_t(kWidth / kTile * kHeight / kTile));
      ASSERT_GE(value.band_count, 1);
      EXPECT_EQ(value.raster_width, kWidth);
      EXPECT_EQ(value.max_level, 2);  // automatic: 256 x 192 gives two levels
      const _TZ_RasterBandRecord band = value.bands[b];
      TZ_raster_attr_free(&value);
      const TileSizes t(band.band_types);
      auto valid = [&](const std::vector<char>& tile, int i) {
        return int32_t(tile.size()) == t.data || ((uint8_t(tile[size_t(t.data + i / 8)]) >> (7 - i % 8)) & 1);
      };
      double worst0 = 0;
      for (auto& [pos, tile] : level0)
        for (int y = 0; y < kTile; ++y)
          for (int x = 0; x < kTile; ++x) {
            const int gy = pos.first * kTile + y, gx = pos.second * kTile + x, i = y * kTile + x;
            const double want = px(b, gy, gx);
            const bool want_valid = !nodata || want != nodata_value;
            ASSERT_EQ(bool(valid(tile, i)), want_valid) << gy << "," << gx;
            if (!want_valid) continue;
            const double got = read_pixel(k.pixel_type, tile.data(), i);
            ASSERT_LE(std::fabs(got - want), k.max_error) << gy << "," << gx;
            worst0 = std::max(worst0, std::fabs(got - want));
          }
      if (k.max_error > 0) {
        EXPECT_GT(worst0, 0) << "a lossy code that changes nothing was not applied";
      }

      // Level 1 against gdaladdo, with the bounds the tile engine's resampling states: nearest exact where the
      // upper-left source pixel is valid; bilinear and cubic within 0.5% of the amplitude (plus one unit of
      // rounding for integers) inside, 3% on the two outermost rows and columns, where no nodata lies under
      // GDAL's kernel.
      auto level1 = read_tiles(c, id, b + 1, 1, &value, &error);
      TZ_raster_attr_free(&value);
      EXPECT_EQ(error, 0);
      ASSERT_EQ(level1.size(), 4u);
      const int w1 = kWidth / 2, h1 = kHeight / 2;
      auto invalid = [&](int y, int x) {
        return nodata && px(b, std::clamp(y, 0, kHeight - 1), std::clamp(x, 0, kWidth - 1)) == nodata_value;
      };
      double worst_inside = 0, worst_border = 0;
      for (int r = 0; r < h1; ++r)
        for (int cc = 0; cc < w1; ++cc) {
          const std::vector<char>& tile = level1.at({r / kTile, cc / kTile});
          const int i = (r % kTile) * kTile + cc % kTile;
          const bool any = !invalid(2 * r, 2 * cc) || !invalid(2 * r, 2 * cc + 1) || !invalid(2 * r + 1, 2 * cc) ||
                           !invalid(2 * r + 1, 2 * cc + 1);
          ASSERT_EQ(bool(valid(tile, i)), any) << "nodata stays invalid: " << r << "," << cc;
          if (r >= oh || cc >= ow) continue;
          const double got = read_pixel(k.pixel_type, tile.data(), i), gdal = geotiff(overview, ow, oh, b, r, cc);
          if (nearest) {
            if (!invalid(2 * r, 2 * cc)) {
              ASSERT_LE(std::fabs(got - gdal), k.max_error) << r << "," << cc;
            }
            continue;
          }
          bool clear = true;
          for (int y = 2 * r - 3; y <= 2 * r + 4 && clear; ++y)
            for (int x = 2 * cc - 3; x <= 2 * cc + 4 && clear; ++x) clear = !invalid(y, x);
          if (!clear) continue;
          const bool border = r < 2 || cc < 2 || r >= h1 - 2 || cc >= w1 - 2;
          (border ? worst_border : worst_inside) = std::max(border ? worst_border : worst_inside, std::fabs(got - gdal));
        }
      const double rounding = k.pixel_type == RASTER_PIXEL_FLOAT32 ? 0 : 1;
      EXPECT_LE(worst_inside, 0.005 * k.amplitude + rounding);
      EXPECT_LE(worst_border, 0.03 * k.amplitude + rounding);
      // Level 2: the one tile of the top level exists.
      auto level2 = read_tiles(c, id, b + 1, 2, &value, &error);
      TZ_raster_attr_free(&value);
      EXPECT_EQ(level2.size(), 1u);
    }
  }

  // Opens a stream of c in the state the test edits (edit_state; TZ_STATE_CURRENT: the default version's).
  int open_stream(TZ_CONNECTION* c, TZ_STREAM** s) {
    int rc = TZ_stream_create(c, s);
    if (rc == 0 && edit_state != TZ_STATE_CURRENT) rc = TZ_stream_set_state64(*s, edit_state, 0, TZ_STATE_DIFF_NOCHECK);
    return rc;
  }

  int64_t edit_state = TZ_STATE_CURRENT;
};

TEST_F(RasterPipeline, GeoTiffsLoadedThroughTheClientComeBackTileByTileWithTheirPyramids) {
  if (!have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  int32_t id = 1;
  for (const ImageKind& k : kKinds) ASSERT_NO_FATAL_FAILURE(roundtrip(conn, k, id++));
  // Rasters, bands and rows: one of each per image (5 images, 7 bands).
  EXPECT_EQ(counts().substr(0, 4), "5/7/");
}

TEST_F(RasterPipeline, ARefusedTileOrATileThatDoesNotDecodeLeavesNothingStored) {
  const ImageKind& k = kKinds[1];
  // A tile for a band of another raster: refused with its load (the load in hand is answered), by the tile writer's
  // thread, in words naming the tile.
  std::string said;
  EXPECT_EQ(load(conn, 1, k, k.value, [](int, int row, int col) { return row == 1 && col == 2 ? 1 : 0; }, kGrid, &said),
            TZE_INVALID_RASTER_DATA);
  EXPECT_NE(said.find("Tile (column 2, row 1) names band "), std::string::npos) << said;
  EXPECT_NE(said.find(", which is not a band of this raster."), std::string::npos) << said;
  EXPECT_EQ(counts(), "0/0/0/0/0");
  // A tile whose bytes do not decode is stored as sent, and found by the pyramid's decoders: the insert fails.
  EXPECT_EQ(load(conn, 2, k, k.value, [](int, int row, int col) { return row == 2 && col == 3 ? 2 : 0; }),
            TZE_INVALID_RASTER_DATA);
  EXPECT_EQ(counts(), "0/0/0/0/0");
  // The session goes on: the same image without the spoilt tiles loads.
  EXPECT_EQ(load(conn, 3, k, k.value), 0) << why(conn);
  EXPECT_EQ(counts().substr(0, 4), "1/1/");
  EXPECT_EQ(counts().substr(counts().size() - 2), "/1");
}

// A raster sent behind a row the session would take for a plain one (a table without a raster column, a raster
// column not given 0, an insert's or an update's) is refused before anything is sent: no row is written or
// changed, the stream's extended error names what is at fault, the link stays in step. A raster column id that is
// not the stream's, or no raster column's, the session refuses in words naming both columns, and nothing stays.
TEST_F(RasterPipeline, ARasterBehindARowThatCannotTakeItIsRefusedAndNothingIsWritten) {
  inst.db.exec("CREATE TABLE " + schema + ".plain (id integer NOT NULL, img integer); INSERT INTO " + schema +
               ".plain VALUES (1, NULL); CREATE TABLE " + schema + ".other (id integer NOT NULL, img integer)");
  int32_t other_id = 0;
  ASSERT_EQ(client_raster_column(conn, u"other", u"img", &other_id), 0) << why(conn);
  const ImageKind& k = kKinds[1];
  const _TZ_RasterAttrRecord a = attr_of(k);
  constexpr int32_t kNull = INT32_MIN;  // the raster column's value left null
  struct Case {
    const char* table;
    bool update;
    int32_t column, value;
    int code;
    std::string words;
  };
  const std::string owner = pg_settings().user;
  const std::string not_the_streams = "Raster column " + std::to_string(other_id) + " (img of " + owner +
                                      ".other) is not the stream's raster column (table " + owner +
                                      ".scenes, raster column " + std::to_string(column_id) + ").";
  const Case cases[] = {
      {"plain", false, 0, 0, TZE_RASTER_COLUMN_NOEXIST, "No raster column among the stream's columns (id, img)"},
      {"plain", false, 9999, 0, TZE_RASTER_COLUMN_NOEXIST, "(id, img)"},
      {"plain", false, -5, 0, TZE_RASTER_COLUMN_NOEXIST, "(id, img)"},
      {"plain", true, 0, 0, TZE_RASTER_COLUMN_NOEXIST, "(id, img)"},
      {"scenes", false, column_id, kNull, TZE_INVALID_PARAM_VALUE, "The raster column img is not given the value 0"},
      {"scenes", false, column_id, 7, TZE_INVALID_PARAM_VALUE, "The raster column img is not given the value 0"},
      {"scenes", false, 9999, 0, TZE_RASTER_COLUMN_NOEXIST, "Raster column 9999 does not exist."},
      {"scenes", false, other_id, 0, TZE_INVALID_RASTERCOLUMN_NUMBER, not_the_streams},
      {"scenes", true, other_id, 0, TZE_INVALID_RASTERCOLUMN_NUMBER, not_the_streams},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + (c.update ? " update" : " insert") + ", raster column id " +
                 std::to_string(c.column) + ", value " + std::to_string(c.value));
    TZ_STREAM* s = nullptr;
    ASSERT_EQ(open_stream(conn, &s), 0);
    const char* columns[] = {"id", "img"};
    const int32_t id = 1;
    ASSERT_EQ(c.update ? TZ_stream_update_table(s, c.table, 2, columns, "id = 1")
                       : TZ_stream_insert_table(s, c.table, 2, columns),
              0)
        << why(conn);
    ASSERT_EQ(TZ_stream_set_value(s, 1, &id), 0);
    ASSERT_EQ(c.value == kNull ? TZ_stream_set_null(s, 2) : TZ_stream_set_value(s, 2, &c.value), 0);
    _TZ_RasterBandRecord* bands = nullptr;
    int32_t count = -1;
    EXPECT_EQ(c.update ? TZ_stream_execute_update_raster(s, c.column, &a, nullptr, &bands, &count)
                       : TZ_stream_execute_insert_raster(s, c.column, &a, nullptr, &bands, &count),
              c.code);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(bands, nullptr);
    TZ_EXTENDED_ERROR x{};
    EXPECT_EQ(TZ_stream_get_ext_error(s, &x), c.code);
    EXPECT_NE(std::string(x.err_msg2).find(c.words), std::string::npos) << x.err_msg2;
    TZ_stream_free(s);
    EXPECT_EQ(counts(), "0/0/0/0/0");
    EXPECT_EQ(one("SELECT count(*) || '/' || count(img) FROM " + schema + ".plain"), "1/0");
  }
  // The link is in step: an image loads, and the refused row ids hold nothing.
  EXPECT_EQ(load(conn, 3, k, k.value), 0) << why(conn);
  EXPECT_EQ(counts().substr(0, 4), "1/1/");
  EXPECT_EQ(one("SELECT string_agg(id::text, ',') FROM " + schema + ".scenes"), "3");
}

// One stream, three queries: the first left after its first load (its loader still filling the next), a second
// whose constraint matches no tile (one empty load, last, without error), a third read whole: each answers its
// own tiles, none twice, none lost at a load's edge.
TEST_F(RasterPipeline, QueriesOnOneStreamJoinTheLoaderBeforeAndAnswerTheirOwnTiles) {
  const ImageKind& k = kKinds[2];  // float tiles: a few a load
  ASSERT_EQ(load(conn, 1, k, k.value), 0) << why(conn);
  TZ_STREAM* s = nullptr;
  _TZ_QueryInfo* q = nullptr;
  const char* tables[] = {"scenes"};
  const char* columns[] = {"img"};
  _TZ_RasterAttrRecord value{};
  ASSERT_EQ(TZ_stream_create(conn, &s), 0);
  ASSERT_EQ(TZ_queryinfo_create(&q), 0);
  ASSERT_EQ(TZ_queryinfo_set_tables(q, 1, tables), 0);
  ASSERT_EQ(TZ_queryinfo_set_columns(q, 1, columns), 0);
  ASSERT_EQ(TZ_stream_query_with_info(s, q), 0) << why(conn);
  ASSERT_EQ(TZ_stream_execute(s), 0);
  ASSERT_EQ(TZ_stream_fetch(s), 0);
  ASSERT_EQ(TZ_stream_get_raster(s, 1, &value), 0);
  ASSERT_EQ(value.band_count, 1);
  const int32_t total = TileSizes(value.bands[0].band_types).total;
  RB_BUFFER* rb = nullptr;
  ASSERT_EQ(RB_init(kSlot, nullptr, &rb), 0);
  int32_t bands[] = {1};
  auto read_all = [&](int level) {
    std::map<std::pair<int, int>, int> seen;
    int loads = 0;
    for (; loads < 100; ++loads) {
      EXPECT_EQ(TZ_stream_next_raster_buffer(s, rb), 0);
      _TZ_RasterTileRecord t{};
      while (RB_get_tile(rb, &t, 0) == 0) ++seen[{t.row, t.col}];
      if (RB_is_last(rb)) {
        EXPECT_EQ(RB_get_error(rb), 0);
        break;
      }
    }
    for (auto& [pos, n] : seen) EXPECT_EQ(n, 1) << "tile " << pos.first << "," << pos.second << " level " << level;
    return std::make_pair(seen.size(), loads + 1);
  };
  _TZ_RasConstraint first{0, 1, bands, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(TZ_stream_query_raster_tile(s, value.raster_id, &first, 0, 0, total), 0) << why(conn);
  ASSERT_EQ(TZ_stream_next_raster_buffer(s, rb), 0);
  EXPECT_FALSE(RB_is_last(rb));
  _TZ_RasConstraint none{5, 1, bands, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(TZ_stream_query_raster_tile(s, value.raster_id, &none, 0, 0, total), 0) << why(conn);
  auto [empty_tiles, empty_loads] = read_all(5);
  EXPECT_EQ(empty_tiles, 0u);
  EXPECT_EQ(empty_loads, 1);
  ASSERT_EQ(TZ_stream_query_raster_tile(s, value.raster_id, &first, 0, 0, total), 0) << why(conn);
  auto [tiles, loads] = read_all(0);
  EXPECT_EQ(tiles, 12u);
  EXPECT_GT(loads, 2) << "the tiles were meant to take several loads";
  // The last load went: a further request gets it again, empty and last.
  ASSERT_EQ(TZ_stream_next_raster_buffer(s, rb), 0);
  EXPECT_TRUE(RB_is_last(rb));
  EXPECT_EQ(RB_get_num_tiles(rb), 0);
  RB_free(rb);
  TZ_raster_attr_free(&value);
  TZ_queryinfo_free(q);
  TZ_stream_free(s);
}

// A child process loads (or queries) and is killed in the middle: its session ends, nothing is left half-stored.
TEST_F(RasterPipeline, AClientKilledMidLoadOrMidQueryLeavesNoSessionAndNothingStored) {
  // Float tiles barely compress: a load holds a few of them, so the exchange and the query take several loads.
  const ImageKind& k = kKinds[2];
  ASSERT_EQ(load(conn, 1, k, k.value), 0) << why(conn);
  const std::string before = counts();
  const int baseline = backends();
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode == 0 ? "mid-load" : "mid-query");
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TZ_CONNECTION* c = nullptr;
      if (connect(&c) != 0 || use_slot(c) != 0) _exit(2);
      if (mode == 0) {
        // Two loads go (the writer stores them), then the client dies with the exchange open.
        int tiles = 0;
        load(c, 9, k, k.value, [&](int, int, int) {
          if (++tiles == 12) raise(SIGKILL);
          return 0;
        });
        _exit(3);
      }
      // The query's loader fills the next load while the client holds the first: then the client dies.
      TZ_STREAM* s = nullptr;
      _TZ_QueryInfo* q = nullptr;
      const char* tables[] = {"scenes"};
      const char* columns[] = {"img"};
      _TZ_RasterAttrRecord value{};
      if (TZ_stream_create(c, &s) != 0 || TZ_queryinfo_create(&q) != 0 || TZ_queryinfo_set_tables(q, 1, tables) != 0 ||
          TZ_queryinfo_set_columns(q, 1, columns) != 0 || TZ_stream_query_with_info(s, q) != 0 ||
          TZ_stream_execute(s) != 0 || TZ_stream_fetch(s) != 0 || TZ_stream_get_raster(s, 1, &value) != 0)
        _exit(4);
      int32_t bands[] = {1};
      _TZ_RasConstraint cons{0, 1, bands, 0, 0, 0, 0, 0, 0};
      RB_BUFFER* rb = nullptr;
      if (TZ_stream_query_raster_tile(s, value.raster_id, &cons, 0, 0, TileSizes(value.bands[0].band_types).total) != 0 ||
          RB_init(kSlot, nullptr, &rb) != 0 || TZ_stream_next_raster_buffer(s, rb) != 0 || RB_is_last(rb))
        _exit(5);
      raise(SIGKILL);
      _exit(6);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the child ended with " << WEXITSTATUS(st) << " before it was killed";
    EXPECT_TRUE(eventually([&] { return backends() <= baseline; })) << "the session did not end";
    EXPECT_TRUE(eventually([&] { return counts() == before; })) << counts() << " against " << before;
  }
  // The session of the test's own client goes on.
  _TZ_RasterAttrRecord value{};
  int32_t error = -1;
  EXPECT_EQ(read_tiles(conn, 1, 1, 0, &value, &error).size(), 12u);
  EXPECT_EQ(error, 0);
  TZ_raster_attr_free(&value);
}

// Updates of a row's raster through a client: a replace, mosaics (merging, deleting, growing the raster), pyramid
// work; what each stores is read back through the query stream and compared with a pixel model of the expected
// image (and its pyramid with that of the model image loaded afresh); a rollback of any of them leaves the
// column's four tables byte for byte as they were, a commit leaves no hidden tile.
class RasterUpdates : public RasterPipeline {
 protected:
  bool spatial() const override { return true; }
  using Px = std::function<double(int, int, int)>;

  // The tiles' kind: 8-bit, 0 the nodata value (a pixel of value 0 is invalid), unless a test sets another.
  const ImageKind* kind = &kKinds[0];

  // The raster's image: 256 x 192, map coordinates of a pixel (x, 191 - y).
  static double first(int, int y, int x) { return x < kWidth && y < kHeight ? 1 + (x * 7 + y * 3) % 250 : 0; }
  static double other(int, int y, int x) { return x < kWidth && y < kHeight ? 1 + (x * 3 + y * 13) % 250 : 0; }
  // A window of the image laid over it: pixels x0 <= x < x1, y0 <= y < y1; windows of another slope tell their
  // pixels apart where they overlap.
  struct Window {
    int x0, y0, x1, y1;
    int slope = 5;
    bool in(int y, int x) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    double value(int, int y, int x) const { return in(y, x) ? 1 + (x * slope + y * 11) % 250 : 0; }
  };
  // An image of side x side pixels whose tiles barely compress (each pixel valid), one per seed.
  static Px noise(uint32_t seed, int side) {
    return [seed, side](int, int y, int x) -> double {
      if (x >= side || y >= side) return 0;
      uint32_t h = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u) ^ seed;
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      return 1 + (h >> 7) % 250;
    };
  }
  // The image px with the window laid over it.
  static Px over(const Px& px, const Window& win) {
    return [px, win](int b, int y, int x) { return win.in(y, x) ? win.value(b, y, x) : px(b, y, x); };
  }

  // The attribute record of an image of w x h pixels whose first pixel is (x0, y0) of the grid.
  _TZ_RasterAttrRecord attr_at(int x0, int y0, int w, int h) const {
    _TZ_RasterAttrRecord a = attr_of(*kind);
    a.raster_width = w;
    a.raster_height = h;
    a.extent[0] = x0;
    a.extent[2] = x0 + w - 1;
    a.extent[3] = kHeight - 1 - y0;
    a.extent[1] = a.extent[3] - (h - 1);
    return a;
  }
  // The tiles of the grid an image of the record covers.
  static std::vector<std::pair<int, int>> tiles_of(int x0, int y0, int w, int h) {
    std::vector<std::pair<int, int>> out;
    for (int row = y0 / kTile; row <= (y0 + h - 1) / kTile; ++row)
      for (int col = x0 / kTile; col <= (x0 + w - 1) / kTile; ++col) out.emplace_back(row, col);
    return out;
  }

  // Writes row id's raster: an insert (where null) or an update of the row the clause selects (refuse_row: the
  // row's id set null, which the table refuses), its tiles at `positions` from px; the tile numbered corrupt_at
  // goes spoilt. Through connection c (the test's own when null, and then the stream's error texts in last_error).
  // The exchange's code.
  int write(int32_t id, const char* where, const _TZ_RasterAttrRecord& a, const std::vector<std::pair<int, int>>& positions,
            const Px& px, int corrupt_at = -1, bool refuse_row = false, TZ_CONNECTION* c = nullptr) {
    TZ_STREAM* s = nullptr;
    int rc = open_stream(c != nullptr ? c : conn, &s);
    const char* columns[] = {"id", "img"};
    if (rc == 0)
      rc = where == nullptr ? TZ_stream_insert_table(s, "scenes", 2, columns)
                            : TZ_stream_update_table(s, "scenes", 2, columns, where);
    int32_t zero = 0;
    if (rc == 0) rc = refuse_row ? TZ_stream_set_null(s, 1) : TZ_stream_set_value(s, 1, &id);
    if (rc == 0) rc = TZ_stream_set_value(s, 2, &zero);
    _TZ_RasterBandRecord* bands = nullptr;
    int32_t count = 0;
    if (rc == 0)
      rc = where == nullptr ? TZ_stream_execute_insert_raster(s, column_id, &a, nullptr, &bands, &count)
                            : TZ_stream_execute_update_raster(s, column_id, &a, nullptr, &bands, &count);
    const bool pyramid_only = a.pyramid_request != 0 && a.raster_width + a.raster_height == 0;
    if (rc == 0 && !pyramid_only) rc = send(s, bands, count, positions, px, corrupt_at);
    if (c == nullptr) {
      last_error.clear();
      TZ_EXTENDED_ERROR e{};
      // The kept error's code comes back in place of a return code.
      if (rc != 0 && TZ_stream_get_ext_error(s, &e) == rc) last_error = std::string(e.err_msg1) + " | " + e.err_msg2;
    }
    TZ_rasterband_free_list(bands);
    TZ_stream_free(s);
    return rc;
  }
  int send(TZ_STREAM* s, const _TZ_RasterBandRecord* bands, int32_t count, const std::vector<std::pair<int, int>>& positions,
           const Px& px, int corrupt_at) {
    RB_BUFFER* rb = nullptr;
    int rc = RB_init(kSlot, nullptr, &rb);
    int n = 0;
    for (int b = 0; rc == 0 && b < count; ++b)
      for (auto [row, col] : positions) {
        // A tile without a valid pixel is not sent, as a client would not.
        bool any = false;
        for (int y = 0; y < kTile && !any; ++y)
          for (int x = 0; x < kTile && !any; ++x) any = px(b, row * kTile + y, col * kTile + x) != 0;
        if (!any) continue;
        std::vector<char> bytes = encode_tile(*kind, b, row, col, px, bands[b].band_types, n++ == corrupt_at);
        if ((rc = put_tile(s, rb, bands[b], bands[b].rasterband_id, row, col, bytes)) != 0) break;
      }
    if (rc == 0) rc = TZ_stream_put_raster_buffer(s, rb, 1);
    RB_free(rb);
    return rc;
  }
  int insert(int32_t id, int w, int h, const Px& px, TZ_CONNECTION* c = nullptr) {
    return write(id, nullptr, attr_at(0, 0, w, h), tiles_of(0, 0, w, h), px, -1, false, c);
  }
  int mosaic(int32_t id, const Window& win, int32_t mode, int corrupt_at = -1, bool refuse_row = false,
             TZ_CONNECTION* c = nullptr) {
    _TZ_RasterAttrRecord a = attr_at(win.x0, win.y0, win.x1 - win.x0, win.y1 - win.y0);
    a.update_mode = mode;
    const std::string where = "id = " + std::to_string(id);
    return write(id, where.c_str(), a, tiles_of(win.x0, win.y0, win.x1 - win.x0, win.y1 - win.y0),
                 [&](int b, int y, int x) { return win.value(b, y, x); }, corrupt_at, refuse_row, c);
  }
  // A row without a raster, through the client.
  int insert_without_raster(int32_t id) {
    TZ_STREAM* s = nullptr;
    int rc = open_stream(conn, &s);
    const char* columns[] = {"id", "img"};
    if (rc == 0) rc = TZ_stream_insert_table(s, "scenes", 2, columns);
    if (rc == 0) rc = TZ_stream_set_value(s, 1, &id);
    if (rc == 0) rc = TZ_stream_set_null(s, 2);
    if (rc == 0) rc = TZ_stream_execute_insert(s);
    TZ_stream_free(s);
    return rc;
  }
  std::string last_error;

  // A client of a session of its own (the test's slot size) and that session's process, which is not this one.
  void own_session(TZ_CONNECTION** c, pid_t* session) {
    ASSERT_EQ(connect(c), 0);
    ASSERT_EQ(use_slot(*c), 0);
    *session = TZ_connection_get_session_pid(*c);
    ASSERT_GT(*session, 0);
    ASSERT_NE(*session, getpid());
  }

  // Every tile of every level of row id's raster (band 1), decoded; the level count in *levels.
  std::map<std::tuple<int, int, int>, std::vector<char>> image(int32_t id, int* levels = nullptr) {
    std::map<std::tuple<int, int, int>, std::vector<char>> out;
    _TZ_RasterAttrRecord value{};
    int32_t error = -1;
    auto l0 = read_tiles(conn, id, 1, 0, &value, &error);
    EXPECT_EQ(error, 0);
    const int top = value.max_level;
    if (levels != nullptr) *levels = top;
    TZ_raster_attr_free(&value);
    for (auto& [pos, t] : l0) out[{0, pos.first, pos.second}] = t;
    for (int level = 1; level <= top; ++level) {
      auto tiles = read_tiles(conn, id, 1, level, &value, &error);
      TZ_raster_attr_free(&value);
      EXPECT_EQ(error, 0);
      for (auto& [pos, t] : tiles) out[{level, pos.first, pos.second}] = t;
    }
    return out;
  }
  // Level 0 of row id's raster against the model: validity and value of every pixel of w x h.
  void expect_pixels(int32_t id, int w, int h, const Px& model) {
    _TZ_RasterAttrRecord value{};
    int32_t error = -1;
    auto tiles = read_tiles(conn, id, 1, 0, &value, &error);
    EXPECT_EQ(value.raster_width, w);
    EXPECT_EQ(value.raster_height, h);
    TZ_raster_attr_free(&value);
    EXPECT_EQ(wrong_pixels(tiles, w, h, model, true), 0);
  }
  // The pixels of w x h in level-0 tiles (row, col) that differ from the model in validity or value; the first
  // few are reported as failures when `report`.
  static int wrong_pixels(const std::map<std::pair<int, int>, std::vector<char>>& tiles, int w, int h, const Px& model,
                          bool report) {
    const TileSizes t(raster_types_word(RASTER_PIXEL_UINT8, 0, 0));
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double want = model(0, y, x);
        auto it = tiles.find({y / kTile, x / kTile});
        const int i = (y % kTile) * kTile + x % kTile;
        bool valid = false;
        double got = 0;
        if (it != tiles.end()) {
          const std::vector<char>& tile = it->second;
          valid = int32_t(tile.size()) == t.data || ((uint8_t(tile[size_t(t.data + i / 8)]) >> (7 - i % 8)) & 1);
          got = read_pixel(RASTER_PIXEL_UINT8, tile.data(), i);
        }
        if (valid != (want != 0) || (valid && got != want)) {
          if (++wrong < 5 && report)
            ADD_FAILURE() << "pixel " << y << "," << x << ": " << (valid ? got : -1) << " for " << want;
        }
      }
    return wrong;
  }

  // The column's four tables whole (band rows without their modification time), in one text.
  std::string tables() {
    const std::string n = std::to_string(column_id), t = schema + ".tze_";
    return one("SELECT string_agg(x, ';' ORDER BY x) FROM (SELECT 'r' || raster_id AS x FROM " + t + "ras_" + n +
               " UNION ALL SELECT concat_ws(':', 'b', rasterband_id, sequence_nbr, raster_id, band_flags, band_width, "
               "band_height, band_types, eminx, eminy, emaxx, emaxy, block_origin_x, block_origin_y) FROM " + t + "bnd_" +
               n + " UNION ALL SELECT concat_ws(':', 'a', rasterband_id, type, md5(object)) FROM " + t + "aux_" + n +
               " UNION ALL SELECT concat_ws(':', 't', rasterband_id, rrd_factor, row_nbr, col_nbr, md5(block_data)) "
               "FROM " + t + "blk_" + n + ") q");
  }
  // The tiles (level, row, col) where two images differ, for a failure's message.
  static std::string differences(const std::map<std::tuple<int, int, int>, std::vector<char>>& got,
                                 const std::map<std::tuple<int, int, int>, std::vector<char>>& want) {
    std::string out;
    for (auto& [key, tile] : want) {
      auto it = got.find(key);
      if (it != got.end() && it->second == tile) continue;
      out += " " + std::to_string(std::get<0>(key)) + ":" + std::to_string(std::get<1>(key)) + ":" +
             std::to_string(std::get<2>(key)) + (it == got.end() ? " missing" : " differs");
    }
    for (auto& [key, tile] : got)
      if (!want.count(key))
        out += " " + std::to_string(std::get<0>(key)) + ":" + std::to_string(std::get<1>(key)) + ":" +
               std::to_string(std::get<2>(key)) + " extra";
    return out;
  }
  int hidden() {
    return std::stoi(one("SELECT count(*) FROM " + schema + ".tze_blk_" + std::to_string(column_id) +
                         " WHERE rasterband_id < 0"));
  }

  // Row 1's raster mosaicked by two clients at once (each opened by `open`, a session of its own), `rounds` times
  // over, with windows over shared tiles (of other values each round): each update waits for the other's end and
  // both commit, in either order. After each round every pixel is that of one order's image, the pyramid that of
  // the image loaded afresh, and no hidden tile stays.
  void mosaic_at_once(const std::function<int(TZ_CONNECTION**)>& open, int rounds) {
    TZ_CONNECTION* c[2] = {};
    for (auto*& client : c) {
      ASSERT_EQ(open(&client), 0);
      ASSERT_EQ(use_slot(client), 0);
    }
    mosaic_rounds(c[0], c[1], rounds);
    for (auto* client : c) TZ_connection_free(client);
  }
  // Row 1's level 1 read over and over by a client while another mosaics (mode 1) or replaces (mode 0) the whole
  // raster (each opened by `open`): each read gives every level-1 tile, each the old pyramid's or the new one's;
  // some reads run while the update does.
  void read_during_update(const std::function<int(TZ_CONNECTION**)>& open, int32_t mode) {
    constexpr int kSide = 512;
    ASSERT_EQ(insert(1, kSide, kSide, noise(1, kSide)), 0) << why(conn);
    ASSERT_EQ(insert(2, kSide, kSide, noise(2, kSide)), 0) << why(conn);
    auto level1 = [&](TZ_CONNECTION* c, int32_t id) {
      _TZ_RasterAttrRecord value{};
      int32_t error = -1;
      auto tiles = read_tiles(c, id, 1, 1, &value, &error);
      TZ_raster_attr_free(&value);
      EXPECT_EQ(error, 0);
      return tiles;
    };
    const auto old_tiles = level1(conn, 1), new_tiles = level1(conn, 2);
    ASSERT_EQ(old_tiles.size(), 16u);
    ASSERT_EQ(new_tiles.size(), old_tiles.size());
    TZ_CONNECTION *reader = nullptr, *writer = nullptr;
    ASSERT_EQ(open(&reader), 0);
    ASSERT_EQ(use_slot(reader), 0);
    ASSERT_EQ(open(&writer), 0);
    ASSERT_EQ(use_slot(writer), 0);
    std::atomic<bool> mosaicking{false}, done{false};
    std::atomic<int> reads{0}, during{0}, incomplete{0};
    std::thread t([&] {
      while (!done) {
        const bool started_during = mosaicking;
        const auto got = level1(reader, 1);
        bool whole = got.size() == old_tiles.size();
        for (const auto& [pos, tile] : got) {
          const auto o = old_tiles.find(pos), n = new_tiles.find(pos);
          whole = whole && ((o != old_tiles.end() && o->second == tile) || (n != new_tiles.end() && n->second == tile));
        }
        if (!whole) ++incomplete;
        ++reads;
        if (started_during && mosaicking) ++during;
      }
    });
    EXPECT_TRUE(eventually([&] { return reads > 0; }));
    mosaicking = true;
    _TZ_RasterAttrRecord whole = attr_at(0, 0, kSide, kSide);
    whole.update_mode = mode;
    EXPECT_EQ(write(1, "id = 1", whole, tiles_of(0, 0, kSide, kSide), noise(2, kSide), -1, false, writer), 0)
        << why(writer);
    mosaicking = false;
    // A read or two after the commit, then the reader stops.
    const int after = reads;
    EXPECT_TRUE(eventually([&] { return reads > after + 1; }));
    done = true;
    t.join();
    TZ_connection_free(reader);
    TZ_connection_free(writer);
    EXPECT_EQ(incomplete, 0) << "of " << reads << " reads, " << during << " while the update ran";
    EXPECT_GT(during, 0) << "no read ran while the update did";
    EXPECT_TRUE(level1(conn, 1) == new_tiles);
  }
  void mosaic_rounds(TZ_CONNECTION* c0, TZ_CONNECTION* c1, int rounds) {
    ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
    Px now = first;
    for (int r = 0; r < rounds; ++r) {
      SCOPED_TRACE("round " + std::to_string(r));
      const Window w[2] = {{32, 32, 160, 128, 3 + 2 * r}, {96, 64, 224, 160, 4 + 2 * r}};
      TZ_CONNECTION* c[2] = {c0, c1};
      int rc[2] = {-1, -1};
      std::thread threads[2];
      for (int i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { rc[i] = mosaic(1, w[i], 1, -1, false, c[i]); });
      for (auto& t : threads) t.join();
      ASSERT_EQ(rc[0], 0) << why(c0);
      ASSERT_EQ(rc[1], 0) << why(c1);
      _TZ_RasterAttrRecord value{};
      int32_t error = -1;
      const auto tiles = read_tiles(conn, 1, 1, 0, &value, &error);
      TZ_raster_attr_free(&value);
      // Where the windows overlap, the later update's pixels show.
      const Px first_then_second = over(over(now, w[0]), w[1]), second_then_first = over(over(now, w[1]), w[0]);
      now = wrong_pixels(tiles, kWidth, kHeight, first_then_second, false) == 0 ? first_then_second : second_then_first;
      ASSERT_EQ(wrong_pixels(tiles, kWidth, kHeight, now, true), 0);
      EXPECT_EQ(hidden(), 0);
      ASSERT_EQ(insert(10 + r, kWidth, kHeight, now), 0) << why(conn);
      auto got = image(1), want = image(10 + r);
      ASSERT_TRUE(got == want) << "the levels differ from those of the image loaded afresh:" << differences(got, want);
    }
  }
};

// Issue 64: a tile beyond the window a mosaic declares is refused (-295) before it or a hidden copy of the tile
// there is stored: over stored tiles (the window x 32-160, y 32-128 and tile (2, 3) beside it), merging and
// deleting, and beside the raster (a window that grows it, stored as an insert or, deleting, nothing stored at
// all), each in words that name the tile and the window in tiles. The column's four tables stay as they were,
// with no hidden copy, the pyramid that of the image loaded afresh; an honest mosaic over tile (2, 3) then commits.
TEST_F(RasterUpdates, AMosaicTileOutsideItsWindowIsRefusedAndNothingStays) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  ASSERT_EQ(insert(2, kWidth, kHeight, first), 0) << why(conn);
  const std::string before = tables();
  const struct {
    const char* what;
    Window win;
    std::pair<int, int> outside;  // (row, col)
    int32_t mode;
  } cases[] = {
      {"merge over stored tiles", {32, 32, 160, 128}, {2, 3}, 1},
      {"delete over stored tiles", {32, 32, 160, 128}, {2, 3}, 2},
      {"a window beside the raster, stored as an insert", {256, 128, 320, 192}, {0, 4}, 1},
      {"a window beside the raster, deleting (nothing to store)", {256, 128, 320, 192}, {0, 4}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _TZ_RasterAttrRecord a = attr_at(c.win.x0, c.win.y0, c.win.x1 - c.win.x0, c.win.y1 - c.win.y0);
    a.update_mode = c.mode;
    std::vector<std::pair<int, int>> positions = tiles_of(c.win.x0, c.win.y0, c.win.x1 - c.win.x0, c.win.y1 - c.win.y0);
    positions.push_back(c.outside);
    const Window& win = c.win;
    EXPECT_EQ(write(1, "id = 1", a, positions, [&](int b, int y, int x) { return win.in(y, x) ? win.value(b, y, x) : 1.0 + (x + y) % 250; }),
              TZE_INVALID_RASTER_DATA);
    // One refusal, one answer, whichever path the window takes: the tile as sent, the window in tiles.
    const std::string tile =
        "Tile (column " + std::to_string(c.outside.second) + ", row " + std::to_string(c.outside.first) + ") of band ";
    const std::string window = " lies outside the update window: tile columns " + std::to_string(c.win.x0 / kTile) +
                               " to " + std::to_string((c.win.x1 - 1) / kTile) + ", rows " +
                               std::to_string(c.win.y0 / kTile) + " to " + std::to_string((c.win.y1 - 1) / kTile) + ".";
    EXPECT_NE(last_error.find(tile), std::string::npos) << last_error;
    EXPECT_NE(last_error.find(window), std::string::npos) << last_error;
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(hidden(), 0);
  }
  auto got = image(1), want = image(2);
  EXPECT_TRUE(got == want) << "the levels differ from those of the image loaded afresh:" << differences(got, want);

  const Window honest{160, 128, 256, 192};
  ASSERT_EQ(mosaic(1, honest, 1), 0) << why(conn);
  const Px merged = over(first, honest);
  expect_pixels(1, kWidth, kHeight, merged);
  EXPECT_EQ(hidden(), 0);
  ASSERT_EQ(insert(3, kWidth, kHeight, merged), 0) << why(conn);
  got = image(1);
  want = image(3);
  EXPECT_TRUE(got == want) << differences(got, want);
}

// Issue 64: windows a raster cannot take and unknown update modes are refused with -66 and their reason at once,
// before anything is written, while another client's update of the raster stands in its open transaction: a
// refusal never waits for that update's lock. A window 2^31 - 1 pixels high or wide starting inside the raster, or
// one far off, would grow it past 2^31 - 1 pixels a side; levels the grown raster cannot have; pyramid work asking
// for levels the raster cannot have; a replace by a raster of no width; a mosaic window of a negative or no width
// or height (no cell size to compare: named by its size, not as a cell size that differs); modes other than 0, 1
// and 2. The four tables stay as they were and the session serves on. Once the other update commits, a window that
// grows the raster to 2^31 - 1 pixels, the most a side can be, is taken, and the band says that width.
TEST_F(RasterUpdates, ImpossibleWindowsAndUnknownModesAreRefusedAtOnce) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  // The holder's mosaic holds the raster's lock until its transaction ends.
  TZ_CONNECTION* holder = nullptr;
  ASSERT_EQ(connect(&holder), 0);
  ASSERT_EQ(use_slot(holder), 0);
  ASSERT_EQ(TZ_connection_start_transaction(holder), 0) << why(holder);
  const Window held{32, 32, 160, 128, 3};
  ASSERT_EQ(mosaic(1, held, 1, -1, false, holder), 0) << why(holder);
  const std::string before = tables();
  // A window of w x h pixels whose first pixel is (x0, y0) of the grid, sized beyond int32 arithmetic.
  auto window = [&](double x0, double y0, int32_t w, int32_t h, int32_t mode) {
    _TZ_RasterAttrRecord a = attr_at(0, 0, 64, 64);
    a.raster_width = w;
    a.raster_height = h;
    a.extent[0] = x0;
    a.extent[2] = x0 + w - 1;
    a.extent[3] = kHeight - 1 - y0;
    a.extent[1] = a.extent[3] - (double(h) - 1);
    a.update_mode = mode;
    return a;
  };
  _TZ_RasterAttrRecord too_deep = window(224, 128, 64, 64, 1);  // grows it to 288 x 192: nine levels at most
  too_deep.max_level = 12;
  _TZ_RasterAttrRecord pyramid_too_deep = attr_of(*kind);  // 256 x 192: eight levels at most
  pyramid_too_deep.raster_width = pyramid_too_deep.raster_height = 0;
  pyramid_too_deep.pyramid_request = 1;
  pyramid_too_deep.max_level = 12;
  const struct {
    const char* what;
    _TZ_RasterAttrRecord a;
    const char* reason;
  } cases[] = {
      {"2^31 - 1 pixels high, from row 32", window(32, 32, 64, INT32_MAX, 1),
       "the window grows the raster to 256 x 2147483679 pixels"},
      {"2^31 - 1 pixels wide, from column 32", window(32, 32, INT32_MAX, 64, 1),
       "the window grows the raster to 2147483679 x 192 pixels"},
      {"10^12 pixels off", window(1e12, 0, 64, 64, 1), "a raster is 1 to 2147483647 pixels a side"},
      {"levels the grown raster cannot have", too_deep, "Invalid image pyramid level for the raster's size."},
      {"pyramid work, levels the raster cannot have", pyramid_too_deep,
       "Invalid image pyramid level for the raster's size."},
      {"a replace by a raster of no width", window(0, 0, 0, 64, 0), "a raster is 1 to 2147483647 pixels a side"},
      {"a mosaic of a negative width", window(32, 32, -64, 64, 1), "Invalid window size: -64 x 64 pixels"},
      {"a mosaic of no height", window(32, 32, 64, 0, 1), "Invalid window size: 64 x 0 pixels"},
      {"a deleting mosaic of no width", window(32, 32, 0, 64, 2), "Invalid window size: 0 x 64 pixels"},
      {"update mode 7", window(32, 32, 128, 96, 7), "Invalid update mode."},
      {"update mode -1", window(32, 32, 128, 96, -1), "Invalid update mode."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(write(1, "id = 1", c.a, {}, first), TZE_INVALID_PARAM_VALUE);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5 * time_factor());
    EXPECT_NE(last_error.find(c.reason), std::string::npos) << last_error;
    EXPECT_EQ(tables(), before);
  }
  ASSERT_EQ(TZ_connection_commit_transaction(holder), 0) << why(holder);
  TZ_connection_free(holder);
  // The most a side can be: from column 32, 2^31 - 33 pixels wide.
  const _TZ_RasterAttrRecord widest = window(32, 32, INT32_MAX - 32, 64, 1);
  ASSERT_EQ(write(1, "id = 1", widest, tiles_of(32, 32, 64, 64), [](int, int y, int x) { return 1.0 + (x + y) % 250; }), 0)
      << why(conn);
  EXPECT_EQ(one("SELECT band_width || ' x ' || band_height FROM " + schema + ".tze_bnd_" + std::to_string(column_id)),
            "2147483647 x 192");
  EXPECT_EQ(hidden(), 0);
}

// A NaN pixel and a nodata pixel are one invalid pixel to the pyramid, in a load and in a mosaic alike: a float32
// image with NaN and infinities scattered over it and the same image with nodata in their places give the same
// tiles at every level above 0, by each resampling kind; a window mosaicked into both rebuilds their pyramids
// alike. (On this curved surface, leaving NaN out by another rule than the masked one gives other values.)
TEST_F(RasterUpdates, NaNAndNodataGiveOnePyramidInALoadAndInAMosaic) {
  ImageKind f = kKinds[2];  // float32, nodata -9999
  kind = &f;
  auto bad = [](int y, int x) { return (y * 5 + x * 3) % 7 == 0; };
  auto surface = [](int y, int x) { return double(float(10 + 0.3 * x + 0.7 * y + 0.002 * x * x)); };
  auto image_with = [&](bool nan) -> Px {
    return [=](int, int y, int x) {
      if (x >= kWidth || y >= kHeight) return -9999.0;
      if (!bad(y, x)) return surface(y, x);
      return !nan ? -9999.0 : (x % 3 == 0) ? double(NAN) : (x % 3 == 1) ? double(INFINITY) : -double(INFINITY);
    };
  };
  auto above_zero = [&](int32_t id) {
    auto levels = image(id);
    for (auto it = levels.begin(); it != levels.end();) it = std::get<0>(it->first) == 0 ? levels.erase(it) : std::next(it);
    return levels;
  };
  const Window win{96, 32, 224, 96};
  int32_t id = 0;
  for (int32_t interpolation : {RASTER_INTERPOLATION_NEAREST, RASTER_INTERPOLATION_BILINEAR, RASTER_INTERPOLATION_BICUBIC}) {
    SCOPED_TRACE("resampling " + std::to_string(interpolation));
    f.interpolation = interpolation;
    const int32_t nan_id = ++id, nodata_id = ++id;
    ASSERT_EQ(insert(nan_id, kWidth, kHeight, image_with(true)), 0) << why(conn);
    ASSERT_EQ(insert(nodata_id, kWidth, kHeight, image_with(false)), 0) << why(conn);
    auto got = above_zero(nan_id), want = above_zero(nodata_id);
    EXPECT_EQ(got.size(), 4u + 1u);
    EXPECT_TRUE(got == want) << "load:" << differences(got, want);
    for (int32_t row : {nan_id, nodata_id}) {
      _TZ_RasterAttrRecord a = attr_at(win.x0, win.y0, win.x1 - win.x0, win.y1 - win.y0);
      a.update_mode = 1;
      const std::string where = "id = " + std::to_string(row);
      ASSERT_EQ(write(row, where.c_str(), a, tiles_of(win.x0, win.y0, win.x1 - win.x0, win.y1 - win.y0),
                      [&](int b, int y, int x) { return win.in(y, x) ? win.value(b, y, x) : -9999.0; }),
                0)
          << why(conn);
    }
    got = above_zero(nan_id);
    want = above_zero(nodata_id);
    EXPECT_TRUE(got == want) << "mosaic:" << differences(got, want);
  }
}

// Issue 64: a mosaic's NaN or infinite pixel of a float band is an invalid pixel of the incoming tile, as a masked
// one is. Over a float32 raster of 7.0, a window of 99 with NaN, +inf and -inf at every third pixel and the same
// window with those pixels masked (the window covers one tile whole: a tile that carries no mask of its own, and
// parts of others): merged, both give at every level the raster of 7.0 with the window's valid pixels laid over
// it, loaded afresh (the stored pixel under a NaN stays); deleting, both remove the same pixels.
TEST_F(RasterUpdates, AMosaicTakesANaNForAMaskedPixel) {
  ImageKind f = kKinds[2];  // float32, nodata -9999
  f.interpolation = RASTER_INTERPOLATION_BILINEAR;
  kind = &f;
  constexpr int kW = 200, kH = 130;
  const Window win{40, 20, 140, 130};
  auto bad = [](int y, int x) { return (y * 7 + x) % 3 == 0; };
  auto base = [](int, int y, int x) { return x < kW && y < kH ? 7.0 : -9999.0; };
  auto laid = [&](bool nan) -> Px {
    return [&, nan](int, int y, int x) {
      if (!win.in(y, x)) return -9999.0;
      if (!bad(y, x)) return 99.0;
      return !nan ? -9999.0 : x % 3 == 0 ? double(NAN) : x % 3 == 1 ? double(INFINITY) : -double(INFINITY);
    };
  };
  const Px merged = [&](int b, int y, int x) { return win.in(y, x) && !bad(y, x) ? 99.0 : base(b, y, x); };
  ASSERT_EQ(insert(1, kW, kH, merged), 0) << why(conn);
  ASSERT_EQ(insert(2, kW, kH, base), 0) << why(conn);
  const auto fresh = image(1), untouched = image(2);
  EXPECT_EQ(fresh.size(), 12u + 4u + 1u);
  int32_t id = 2;
  for (const int32_t mode : {1, 2}) {
    std::map<std::tuple<int, int, int>, std::vector<char>> got[2];
    for (const bool nan : {true, false}) {
      SCOPED_TRACE(std::string(mode == 1 ? "merging" : "deleting") + (nan ? ", NaN and infinities" : ", masked"));
      ASSERT_EQ(insert(++id, kW, kH, base), 0) << why(conn);
      _TZ_RasterAttrRecord a = attr_at(win.x0, win.y0, win.x1 - win.x0, win.y1 - win.y0);
      a.update_mode = mode;
      const std::string where = "id = " + std::to_string(id);
      ASSERT_EQ(write(id, where.c_str(), a, tiles_of(win.x0, win.y0, win.x1 - win.x0, win.y1 - win.y0), laid(nan)), 0)
          << why(conn);
      EXPECT_EQ(hidden(), 0);
      got[nan] = image(id);
    }
    if (mode == 1)
      for (const auto& g : got) EXPECT_TRUE(g == fresh) << "merging, against the image loaded afresh:" << differences(g, fresh);
    else
      EXPECT_FALSE(got[0] == untouched) << "the masked window deleted nothing";
    EXPECT_TRUE(got[1] == got[0]) << "NaN against masked:" << differences(got[1], got[0]);
  }
}

TEST_F(RasterUpdates, AMosaicLaysItsWindowOverTheRasterAndRebuildsThePyramid) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  // A window inside the raster over six tiles, none of them whole.
  const Window inside{96, 32, 224, 96};
  ASSERT_EQ(mosaic(1, inside, 1), 0) << why(conn);
  Px merged = [&](int b, int y, int x) { return inside.in(y, x) ? inside.value(b, y, x) : first(b, y, x); };
  expect_pixels(1, kWidth, kHeight, merged);
  EXPECT_EQ(hidden(), 0) << "the commit leaves no hidden copy";
  // The pyramid is that of the merged image loaded afresh.
  ASSERT_EQ(insert(2, kWidth, kHeight, merged), 0) << why(conn);
  int levels = 0;
  auto got = image(1, &levels), want = image(2);
  EXPECT_EQ(levels, 2);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the mosaicked raster's levels differ from those of its image:" << differences(got, want);

  // A window reaching past the raster's right edge: the raster grows by a column of tiles.
  const Window beyond{224, 128, 288, 192};
  ASSERT_EQ(mosaic(1, beyond, 1), 0) << why(conn);
  Px grown = [&](int b, int y, int x) { return beyond.in(y, x) ? beyond.value(b, y, x) : merged(b, y, x); };
  expect_pixels(1, 288, kHeight, grown);
  EXPECT_EQ(hidden(), 0);
  ASSERT_EQ(insert(3, 288, kHeight, grown), 0) << why(conn);
  got = image(1);
  want = image(3);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the grown raster's levels differ from those of its image:" << differences(got, want);

  // Deleting: the window's invalid pixels are deleted from the stored tiles it covers, its valid ones kept.
  const Window keep{64, 64, 128, 128};  // one whole tile: nothing of it deleted
  const Window cut{0, 0, 96, 64};       // tile (0, 0) whole, half of (0, 1)
  ASSERT_EQ(mosaic(1, keep, 2), 0) << why(conn);
  ASSERT_EQ(mosaic(1, cut, 2), 0) << why(conn);
  Px deleted = [&](int b, int y, int x) {
    const bool covered = y < 64 && x < 128;  // the tiles the cut window's tiles cover
    return covered && !cut.in(y, x) ? 0.0 : grown(b, y, x);
  };
  expect_pixels(1, 288, kHeight, deleted);
  EXPECT_EQ(hidden(), 0);
}

TEST_F(RasterUpdates, ARollbackPutsEveryTileAndLevelBackByteForByte) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  const std::string before = tables();
  const Window inside{96, 32, 224, 96}, beyond{224, 128, 288, 192};
  const struct {
    const char* what;
    std::function<int()> update;
  } cases[] = {
      // The row's write fails after the raster's update is done: the update's rollback undoes it whole.
      {"replace, row refused", [&] { return write(1, "id = 1", attr_at(0, 0, kWidth, kHeight), tiles_of(0, 0, kWidth, kHeight), other, -1, true); }},
      {"merge, row refused", [&] { return mosaic(1, inside, 1, -1, true); }},
      {"growing merge, row refused", [&] { return mosaic(1, beyond, 1, -1, true); }},
      {"delete, row refused", [&] { return mosaic(1, inside, 2, -1, true); }},
      // A merge with a fixed origin hides every level, as it builds none.
      {"fixed-origin merge, row refused",
       [&] {
         _TZ_RasterAttrRecord a = attr_at(inside.x0, inside.y0, inside.x1 - inside.x0, inside.y1 - inside.y0);
         a.update_mode = 1;
         a.fixed_origin = 1;
         return write(1, "id = 1", a, tiles_of(inside.x0, inside.y0, inside.x1 - inside.x0, inside.y1 - inside.y0),
                      [&](int b, int y, int x) { return inside.value(b, y, x); }, -1, true);
       }},
      // A tile that does not decode, met by the merge after other tiles were merged and stored.
      {"merge, spoilt tile", [&] { return mosaic(1, inside, 1, 4); }},
      {"replace, spoilt tile", [&] { return write(1, "id = 1", attr_at(0, 0, kWidth, kHeight), tiles_of(0, 0, kWidth, kHeight), other, 11); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(c.update(), 0);
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(hidden(), 0);
  }
  // The session goes on: the same updates without a fault commit.
  EXPECT_EQ(mosaic(1, inside, 1), 0) << why(conn);
  EXPECT_EQ(hidden(), 0);
}

// Tiles that barely compress, more than the tile writer stores between two commits of a load outside an update
// (4 MiB): the update holds them all in its transaction, so the row's write failing after the merge leaves the
// raster as it was, byte for byte, with no hidden copy; the raster is wider than the merge's probes' threshold.
TEST_F(RasterUpdates, ARollbackAfterTheMergeCommittedOnTheWay) {
  constexpr int kSide = 2304;  // 36 x 36 tiles
  ASSERT_EQ(insert(1, kSide, kSide, noise(1, kSide)), 0) << why(conn);
  const std::string before = tables();
  _TZ_RasterAttrRecord a = attr_at(0, 0, kSide, kSide);
  a.update_mode = 1;
  EXPECT_NE(write(1, "id = 1", a, tiles_of(0, 0, kSide, kSide), noise(2, kSide), -1, true), 0);
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(hidden(), 0);
}

TEST_F(RasterUpdates, AReplaceOrPyramidWorkLeavesOnlyTheNewRaster) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  // Replaced: the same raster id, new bands holding the other image; the old bands and tiles are gone.
  ASSERT_EQ(write(1, "id = 1", attr_at(0, 0, kWidth, kHeight), tiles_of(0, 0, kWidth, kHeight), other), 0) << why(conn);
  expect_pixels(1, kWidth, kHeight, other);
  ASSERT_EQ(insert(2, kWidth, kHeight, other), 0) << why(conn);
  EXPECT_TRUE(image(1) == image(2));
  EXPECT_EQ(one("SELECT count(DISTINCT img) FROM " + schema + ".scenes"), "2");
  EXPECT_EQ(counts().substr(0, 4), "2/2/") << "rasters and bands: the replaced band went";
  EXPECT_EQ(hidden(), 0);
  // Pyramid work: one level instead of two (level 2 goes), then automatic again (it comes back as built afresh).
  _TZ_RasterAttrRecord pyramid = attr_of(*kind);
  pyramid.raster_width = pyramid.raster_height = 0;
  pyramid.pyramid_request = 1;
  pyramid.max_level = 1;
  ASSERT_EQ(write(1, "id = 1", pyramid, {}, nullptr), 0) << why(conn);
  int levels = 0;
  auto one_level = image(1, &levels);
  EXPECT_EQ(levels, 1);
  EXPECT_EQ(one_level.size(), 12u + 4u);
  EXPECT_EQ(hidden(), 0);
  pyramid.max_level = -1;
  ASSERT_EQ(write(1, "id = 1", pyramid, {}, nullptr), 0) << why(conn);
  EXPECT_TRUE(image(1, &levels) == image(2));
  EXPECT_EQ(levels, 2);
  EXPECT_EQ(hidden(), 0);
}


// An update that touches the pyramid leaves the band saying exactly the levels stored, and each level is that of
// the same image loaded afresh with the update's settings: a mosaic with a fixed origin builds no pyramid (the
// old levels go), a one-pixel raster has none to build, and a band that now skips level 1 keeps no level-1 tile.
TEST_F(RasterUpdates, AnUpdateMarksOnlyTheLevelsItBuilt) {
  // The band's highest level and the levels its tiles are stored at, for row id.
  auto levels = [&](int32_t id) {
    const std::string n = std::to_string(column_id), t = schema + ".tze_";
    const std::string raster = "(SELECT img FROM " + schema + ".scenes WHERE id = " + std::to_string(id) + ")";
    return one("SELECT (SELECT band_flags >> 16 FROM " + t + "bnd_" + n + " WHERE raster_id = " + raster +
               ") || ' / ' || (SELECT string_agg(DISTINCT rrd_factor::text, ',' ORDER BY rrd_factor::text) FROM " + t +
               "blk_" + n + " WHERE rasterband_id IN (SELECT rasterband_id FROM " + t + "bnd_" + n +
               " WHERE raster_id = " + raster + "))");
  };
  _TZ_RasterAttrRecord pyramid = attr_of(*kind);
  pyramid.raster_width = pyramid.raster_height = 0;
  pyramid.pyramid_request = 1;

  {
    SCOPED_TRACE("mosaic with a fixed origin");
    ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
    ASSERT_EQ(levels(1), "2 / 0,1,2");
    const Window inside{96, 32, 224, 96};
    _TZ_RasterAttrRecord a = attr_at(inside.x0, inside.y0, inside.x1 - inside.x0, inside.y1 - inside.y0);
    a.update_mode = 1;
    a.fixed_origin = 1;
    ASSERT_EQ(write(1, "id = 1", a, tiles_of(inside.x0, inside.y0, inside.x1 - inside.x0, inside.y1 - inside.y0),
                    [&](int b, int y, int x) { return inside.value(b, y, x); }),
              0)
        << why(conn);
    const Px merged = over(first, inside);
    expect_pixels(1, kWidth, kHeight, merged);
    EXPECT_EQ(hidden(), 0);
    _TZ_RasterAttrRecord fresh = attr_at(0, 0, kWidth, kHeight);
    fresh.fixed_origin = 1;  // at the grid's own origin, the raster's upper left corner
    fresh.origin_x = fresh.extent[0];
    fresh.origin_y = fresh.extent[3];
    ASSERT_EQ(write(2, nullptr, fresh, tiles_of(0, 0, kWidth, kHeight), merged), 0) << why(conn);
    EXPECT_EQ(levels(2), "0 / 0");
    EXPECT_EQ(levels(1), levels(2));
    auto got = image(1), want = image(2);
    EXPECT_TRUE(got == want) << differences(got, want);
  }
  {
    SCOPED_TRACE("pyramid work on a one-pixel raster");
    ASSERT_EQ(insert(3, 1, 1, first), 0) << why(conn);
    ASSERT_EQ(levels(3), "0 / 0");
    pyramid.max_level = -1;
    ASSERT_EQ(write(3, "id = 3", pyramid, {}, nullptr), 0) << why(conn);
    EXPECT_EQ(levels(3), "0 / 0");
    EXPECT_EQ(hidden(), 0);
  }
  {
    SCOPED_TRACE("pyramid work that skips level 1 from now on");
    ASSERT_EQ(insert(4, kWidth, kHeight, other), 0) << why(conn);
    ASSERT_EQ(levels(4), "2 / 0,1,2");
    pyramid.max_level = 2;
    pyramid.flags |= RASTER_ATTR_SKIP_LEVEL1;
    ASSERT_EQ(write(4, "id = 4", pyramid, {}, nullptr), 0) << why(conn);
    EXPECT_EQ(hidden(), 0);
    _TZ_RasterAttrRecord fresh = attr_at(0, 0, kWidth, kHeight);
    fresh.max_level = 2;
    fresh.flags |= RASTER_ATTR_SKIP_LEVEL1;
    ASSERT_EQ(write(5, nullptr, fresh, tiles_of(0, 0, kWidth, kHeight), other), 0) << why(conn);
    EXPECT_EQ(levels(5), "2 / 0,2");
    EXPECT_EQ(levels(4), levels(5));
    auto got = image(4), want = image(5);
    EXPECT_TRUE(got == want) << differences(got, want);
  }
}
TEST_F(RasterUpdates, RefusedMosaicsAndRowsWithoutARaster) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  const std::string before = tables();
  // Checks before any band row changes, each with its reason.
  auto refused = [&](_TZ_RasterAttrRecord a, const char* reason) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(write(1, "id = 1", a, tiles_of(0, 0, 64, 64), first), TZE_MOSAIC_REFUSED);
    EXPECT_NE(last_error.find(reason), std::string::npos) << last_error;
    EXPECT_EQ(tables(), before);
  };
  _TZ_RasterAttrRecord a = attr_at(0, 0, 64, 64);
  a.update_mode = 1;
  a.band_count = 2;
  refused(a, "Different band count.");
  a = attr_at(0, 0, 64, 64);
  a.update_mode = 1;
  a.pixel_type = RASTER_PIXEL_UINT16;
  refused(a, "Pixel type mismatch.");
  a = attr_at(0, 0, 64, 64);
  a.update_mode = 1;
  a.extent[2] = 126;  // cells of two map units
  refused(a, "Different pixel/cell size.");
  a = attr_at(0, 0, 64, 64);
  a.update_mode = 1;
  a.flags |= RASTER_ATTR_SKIP_LEVEL1;
  refused(a, "Different skip level1 option.");
  // No row selected.
  EXPECT_EQ(write(7, "id = 7", attr_at(0, 0, kWidth, kHeight), tiles_of(0, 0, kWidth, kHeight), other), TZE_NO_UPDATE);
  EXPECT_EQ(tables(), before);
  // A row whose raster is null gets a new raster; a failed row write takes it away again.
  ASSERT_EQ(insert_without_raster(2), 0) << why(conn);
  EXPECT_NE(write(2, "id = 2", attr_at(0, 0, kWidth, kHeight), tiles_of(0, 0, kWidth, kHeight), other, -1, true), 0);
  EXPECT_EQ(tables(), before);
  ASSERT_EQ(write(2, "id = 2", attr_at(0, 0, kWidth, kHeight), tiles_of(0, 0, kWidth, kHeight), other), 0) << why(conn);
  expect_pixels(2, kWidth, kHeight, other);
  EXPECT_EQ(counts().substr(0, 4), "2/2/");
}

// A client killed while its update's tiles arrive, a replace and a mosaic growing the raster, each after several
// loads went (the tile writer stored them): the session ends and undoes the update, the column's four tables
// byte for byte as before, no hidden copy left; the test's own session goes on.
TEST_F(RasterUpdates, AClientKilledMidUpdateLeavesTheRasterAsItWas) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  const std::string before = tables();
  const int baseline = backends();
  // Tiles that barely compress: a load holds about fifteen of the 64 tiles of a 512 x 512 image.
  constexpr int kSide = 512;
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode == 0 ? "replace" : "mosaic");
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TZ_CONNECTION* c = nullptr;
      if (connect(&c) != 0 || use_slot(c) != 0) _exit(2);
      int origins = 0;
      Px noise = [&](int, int y, int x) -> double {
        // Each tile's first pixel is asked twice (whether it holds a valid pixel, then its code): the client dies
        // while the 41st tile is made.
        if (y % kTile == 0 && x % kTile == 0 && ++origins == 81) raise(SIGKILL);
        if (x >= kSide || y >= kSide) return 0;
        uint32_t h = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u);
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        return 1 + (h >> 7) % 250;
      };
      _TZ_RasterAttrRecord a = attr_at(0, 0, kSide, kSide);
      a.update_mode = mode;
      write(1, "id = 1", a, tiles_of(0, 0, kSide, kSide), noise, -1, false, c);
      _exit(3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the child ended with " << WEXITSTATUS(st) << " before it was killed";
    EXPECT_TRUE(eventually([&] { return backends() <= baseline; })) << "the session did not end";
    EXPECT_TRUE(eventually([&] { return tables() == before; })) << "the raster's tables differ from before";
    EXPECT_EQ(hidden(), 0);
  }
  expect_pixels(1, kWidth, kHeight, first);
}

// Issue 64: the session itself killed (kill -9) during a load of a new row's raster, during a mosaic of the whole
// raster and during a replace of it, while the tiles arrive after the first loads were stored, half way and at the
// last tile: nothing of the load stays (no raster or band row without its row, no tile) and the mosaicked or
// replaced raster stays as it was at every level, never without its pyramid (the column's four tables byte for
// byte, no hidden copy). The same mosaic and replace then commit, each level that of its image loaded afresh.
TEST_F(RasterUpdates, ASessionKilledMidLoadMosaicOrReplaceLeavesNothingOfIt) {
  constexpr int kSide = 512;  // 64 tiles, about fifteen a load
  const Px old_image = noise(1, kSide), new_image = noise(2, kSide);
  ASSERT_EQ(insert(1, kSide, kSide, old_image), 0) << why(conn);
  const std::string before = tables(), rows = counts();
  const int baseline = backends();
  _TZ_RasterAttrRecord whole = attr_at(0, 0, kSide, kSide);
  whole.update_mode = 1;
  _TZ_RasterAttrRecord replace = attr_at(0, 0, kSide, kSide);
  replace.update_mode = 0;
  const struct {
    const char* what;
    int32_t id;
    const char* where;
    const _TZ_RasterAttrRecord* a;
  } kinds[] = {{"load", 2, nullptr, &replace}, {"mosaic", 1, "id = 1", &whole}, {"replace", 1, "id = 1", &replace}};
  for (const auto& k : kinds) {
    for (const int kill_at : {1, 20, 40, 63}) {
      SCOPED_TRACE(std::string(k.what) + ": the session killed while tile " + std::to_string(kill_at) + " is made");
      TZ_CONNECTION* c = nullptr;
      pid_t session = 0;
      ASSERT_NO_FATAL_FAILURE(own_session(&c, &session));
      int origins = 0;
      // Each tile's first pixel is asked twice (whether it holds a valid pixel, then its code).
      Px killing = [&](int b, int y, int x) {
        if (y % kTile == 0 && x % kTile == 0 && ++origins == 2 * kill_at + 1) kill(session, SIGKILL);
        return new_image(b, y, x);
      };
      EXPECT_NE(write(k.id, k.where, *k.a, tiles_of(0, 0, kSide, kSide), killing, -1, false, c), 0);
      TZ_connection_free(c);
      EXPECT_TRUE(eventually([&] { return backends() <= baseline; })) << "the killed session's backend did not end";
      EXPECT_EQ(counts(), rows);
      EXPECT_EQ(tables(), before);
      EXPECT_EQ(hidden(), 0);
    }
  }
  ASSERT_EQ(insert(2, kSide, kSide, new_image), 0) << why(conn);
  const auto want = image(2);
  for (const auto& k : kinds) {
    if (k.where == nullptr) continue;
    SCOPED_TRACE(k.what);
    ASSERT_EQ(write(1, "id = 1", *k.a, tiles_of(0, 0, kSide, kSide), new_image), 0) << why(conn);
    EXPECT_EQ(hidden(), 0);
    auto got = image(1);
    EXPECT_TRUE(got == want) << "the raster's levels differ from those of its image:" << differences(got, want);
    ASSERT_EQ(write(1, "id = 1", replace, tiles_of(0, 0, kSide, kSide), old_image), 0) << why(conn);
  }
}

// Issue 64: a client reading level 1 over and over while another client mosaics or replaces the whole raster gets
// every level-1 tile at each read, each the old pyramid's or the new one's: never a level without its tiles.
TEST_F(RasterUpdates, AReaderMeetsTheOldPyramidOrTheNewWhileAnotherClientMosaics) {
  read_during_update([&](TZ_CONNECTION** c) { return connect(c); }, 1);
}
TEST_F(RasterUpdates, AReaderMeetsTheOldRasterOrTheNewWhileAnotherClientReplacesIt) {
  read_during_update([&](TZ_CONNECTION** c) { return connect(c); }, 0);
}

// Issue 64: hidden copies of every tile of the raster, as a session killed after an autocommit interval of its user
// transaction committed part of an update leaves them (or one of an earlier release killed between its row's commit
// and the deletion of what the update replaced), are no undo log of any update: the next update of the raster
// deletes them under its lock before it hides anything, then commits (a mosaic over a tile, pyramid work) with no
// hidden copy left and each level that of its image loaded afresh.
TEST_F(RasterUpdates, HiddenCopiesAKilledSessionLeftGoWithTheNextUpdate) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  const std::string blk = schema + ".tze_blk_" + std::to_string(column_id);
  const Window win{64, 64, 128, 128};
  _TZ_RasterAttrRecord pyramid = attr_of(*kind);
  pyramid.raster_width = pyramid.raster_height = 0;
  pyramid.pyramid_request = 1;
  const struct {
    const char* what;
    std::function<int()> update;
    Px image;
  } cases[] = {
      {"a mosaic over one tile", [&] { return mosaic(1, win, 1); }, over(first, win)},
      {"pyramid work", [&] { return write(1, "id = 1", pyramid, {}, nullptr); }, over(first, win)},
  };
  int fresh = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    inst.db.exec("INSERT INTO " + blk + " (rasterband_id, rrd_factor, row_nbr, col_nbr, block_data) SELECT "
                 "-rasterband_id, rrd_factor, row_nbr, col_nbr, block_data FROM " + blk + " WHERE rasterband_id IN "
                 "(SELECT rasterband_id FROM " + schema + ".tze_bnd_" + std::to_string(column_id) +
                 " WHERE raster_id = (SELECT img FROM " + schema + ".scenes WHERE id = 1))");
    ASSERT_EQ(hidden(), 12 + 4 + 1);
    ASSERT_EQ(c.update(), 0) << why(conn);
    EXPECT_EQ(hidden(), 0);
    ASSERT_EQ(insert(fresh, kWidth, kHeight, c.image), 0) << why(conn);
    auto got = image(1), want = image(fresh++);
    EXPECT_TRUE(got == want) << "the levels differ from those of the image loaded afresh:" << differences(got, want);
  }
}

// Issue 64: a commit step that fails (the deletion of what the update replaced refused by a trigger of the test's)
// answers its failure and leaves the raster as it was, the row included: the column's four tables byte for byte,
// no hidden copy, no detached band; once the trigger is gone the same mosaic and replace commit.
TEST_F(RasterUpdates, ACommitStepThatFailsLeavesTheRasterAsItWas) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  const std::string before = tables(), rows = counts();
  const std::string n = std::to_string(column_id);
  inst.db.exec("CREATE FUNCTION " + schema + ".refuse() RETURNS trigger LANGUAGE plpgsql AS "
               "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$; "
               "CREATE TRIGGER refuse_hidden BEFORE DELETE ON " + schema + ".tze_blk_" + n +
               " FOR EACH ROW WHEN (OLD.rasterband_id < 0) EXECUTE FUNCTION " + schema + ".refuse(); "
               "CREATE TRIGGER refuse_detached BEFORE DELETE ON " + schema + ".tze_bnd_" + n +
               " FOR EACH ROW WHEN (OLD.raster_id < 0) EXECUTE FUNCTION " + schema + ".refuse()");
  const Window win{64, 64, 192, 128};
  _TZ_RasterAttrRecord whole = attr_at(0, 0, kWidth, kHeight);
  const auto all = tiles_of(0, 0, kWidth, kHeight);
  const struct {
    const char* what;
    std::function<int()> update;
  } cases[] = {{"a mosaic", [&] { return mosaic(1, win, 1); }},
               {"a replace", [&] { return write(1, "id = 1", whole, all, other); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.update(), TZE_DBMS_ERROR);
    EXPECT_NE(last_error.find("refused by the test"), std::string::npos) << last_error;
    EXPECT_EQ(counts(), rows);
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(hidden(), 0);
  }
  inst.db.exec("DROP TRIGGER refuse_hidden ON " + schema + ".tze_blk_" + n + "; DROP TRIGGER refuse_detached ON " +
               schema + ".tze_bnd_" + n);
  // The same updates refused only at their COMMIT (a deferred check raising, on the tiles or on the business
  // table): the database's words come with -51, and the raster is as it was.
  inst.db.exec("CREATE FUNCTION " + schema + ".refuse_late() RETURNS trigger LANGUAGE plpgsql AS "
               "$$BEGIN RAISE EXCEPTION 'refused at commit by the test'; END$$");
  for (const std::string on : {schema + ".tze_blk_" + n, schema + ".scenes"}) {
    SCOPED_TRACE(on);
    inst.db.exec("CREATE CONSTRAINT TRIGGER refuse_late AFTER INSERT OR UPDATE OR DELETE ON " + on +
                 " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + schema + ".refuse_late()");
    // A load is refused at its COMMIT alike, and leaves no raster behind.
    const std::vector<std::pair<const char*, std::function<int()>>> refused = {
        {cases[0].what, cases[0].update},
        {cases[1].what, cases[1].update},
        {"a load", [&] { return write(2, nullptr, whole, all, other); }}};
    for (const auto& [what, update] : refused) {
      SCOPED_TRACE(what);
      last_error.clear();
      EXPECT_EQ(update(), TZE_DBMS_ERROR);
      EXPECT_NE(last_error.find("refused at commit by the test"), std::string::npos) << last_error;
      EXPECT_EQ(counts(), rows);
      EXPECT_EQ(tables(), before);
      EXPECT_EQ(hidden(), 0);
    }
    inst.db.exec("DROP TRIGGER refuse_late ON " + on);
  }
  ASSERT_EQ(cases[0].update(), 0) << why(conn);
  expect_pixels(1, kWidth, kHeight, over(first, win));
  ASSERT_EQ(cases[1].update(), 0) << why(conn);
  expect_pixels(1, kWidth, kHeight, other);
  EXPECT_EQ(hidden(), 0);
  EXPECT_EQ(one("SELECT count(*) FROM " + schema + ".tze_bnd_" + n + " WHERE raster_id < 0"), "0");
}

// Sessions that stop where the test asks (test_phase_kill.h), so that a test can kill one at a phase of its raster
// work.
class RasterUpdateKills : public RasterUpdates {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pauses.open());
    RasterUpdates::SetUp();
  }
  PhasePauses pauses;
};

// Issue 64: the session killed (kill -9) at each phase of a load's or an update's work after its tiles came: while
// the pyramid is built (the threads running), once the row is written and before what the update replaced is
// deleted, and once that is deleted and before the commit. Each time the raster is as it was, the column's four
// tables byte for byte (no raster or band row of a load without its row, no detached band, no hidden copy), and the
// next client is served: the same updates through a new session commit, each level that of its image loaded
// afresh, with no hidden copy and no band but the raster's own.
TEST_F(RasterUpdateKills, ASessionKilledAtAnyPhaseLeavesTheRasterAsItWasAndTheNextClientIsServed) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  const std::string before = tables(), rows = counts();
  const int baseline = backends();
  const Window win{64, 64, 192, 128};
  _TZ_RasterAttrRecord whole = attr_at(0, 0, kWidth, kHeight);
  // Pyramid work that rebuilds every level: another resampling kind.
  _TZ_RasterAttrRecord pyramid = attr_of(*kind);
  pyramid.raster_width = pyramid.raster_height = 0;
  pyramid.pyramid_request = 1;
  pyramid.interpolation = RASTER_INTERPOLATION_BILINEAR;
  const auto all = tiles_of(0, 0, kWidth, kHeight);
  const std::function<int(TZ_CONNECTION*)> load = [&](TZ_CONNECTION* c) {
    return write(2, nullptr, whole, all, other, -1, false, c);
  };
  const std::function<int(TZ_CONNECTION*)> mosaic_over = [&](TZ_CONNECTION* c) { return mosaic(1, win, 1, -1, false, c); };
  const std::function<int(TZ_CONNECTION*)> replace = [&](TZ_CONNECTION* c) {
    return write(1, "id = 1", whole, all, other, -1, false, c);
  };
  const std::function<int(TZ_CONNECTION*)> pyramid_work = [&](TZ_CONNECTION* c) {
    return write(1, "id = 1", pyramid, {}, nullptr, -1, false, c);
  };
  const struct {
    const char* what;
    const char* phase;
    const std::function<int(TZ_CONNECTION*)>& update;
  } cases[] = {
      {"a load", "pyramid", load},          {"a mosaic", "pyramid", mosaic_over},  {"a mosaic", "row", mosaic_over},
      {"a mosaic", "commit", mosaic_over},  {"a replace", "pyramid", replace},     {"a replace", "row", replace},
      {"a replace", "commit", replace},     {"pyramid work", "pyramid", pyramid_work},
      {"pyramid work", "row", pyramid_work}, {"pyramid work", "commit", pyramid_work},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.what) + ", the session killed at phase " + k.phase);
    TZ_CONNECTION* c = nullptr;
    pid_t session = 0;
    ASSERT_NO_FATAL_FAILURE(own_session(&c, &session));
    int rc = 0;
    const bool reached = pauses.kill_at(k.phase, session, [&] { rc = k.update(c); });
    TZ_connection_free(c);
    ASSERT_TRUE(reached) << "the session never reached the phase";
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(eventually([&] { return backends() <= baseline; })) << "the killed session's backend did not end";
    EXPECT_EQ(counts(), rows);
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(hidden(), 0);
  }
  TZ_CONNECTION* next = nullptr;
  ASSERT_EQ(connect(&next), 0);
  ASSERT_EQ(use_slot(next), 0);
  const std::string bands = schema + ".tze_bnd_" + std::to_string(column_id);
  const struct {
    const char* what;
    const std::function<int(TZ_CONNECTION*)>& update;
    Px image;
    int32_t interpolation;
  } after[] = {{"a mosaic", mosaic_over, over(first, win), whole.interpolation},
               {"pyramid work", pyramid_work, over(first, win), pyramid.interpolation},
               {"a replace", replace, other, whole.interpolation}};
  int fresh = 10;
  for (const auto& a : after) {
    SCOPED_TRACE(std::string(a.what) + " of the next client");
    ASSERT_EQ(a.update(next), 0) << why(next);
    EXPECT_EQ(hidden(), 0);
    EXPECT_EQ(one("SELECT count(*) FROM " + bands + " WHERE raster_id < 0"), "0");
    _TZ_RasterAttrRecord load_afresh = whole;
    load_afresh.interpolation = a.interpolation;
    ASSERT_EQ(write(fresh, nullptr, load_afresh, all, a.image), 0) << why(conn);
    auto got = image(1), want = image(fresh++);
    EXPECT_TRUE(got == want) << "the levels differ from those of the image loaded afresh:" << differences(got, want);
  }
  TZ_connection_free(next);
}

// Runs a client's steps on a thread of their own. When they have not ended in the nominal time (scaled to the
// machine's load) the session is killed, so that a client and session waiting on each other fail the test rather
// than hang it; the answer is then false.
bool ends_in_time(TZ_CONNECTION* c, const std::function<void()>& steps, int nominal_ms = 60000) {
  std::atomic<bool> done{false};
  std::thread client([&] {
    steps();
    done = true;
  });
  const bool ok = eventually([&] { return done.load(); }, nominal_ms);
  const int session = TZ_connection_get_session_pid(c);
  if (!ok && session > 0 && session != getpid()) kill(session, SIGKILL);
  client.join();
  return ok;
}

// A client that stops before its last load, because RB_put_tile refused a tile larger than any load or because it
// simply gives up, then frees its stream, or first makes another request on the connection: its load or mosaic is
// undone (the column's four tables as before, no hidden copy, no row), the request is served, the stream's free
// answers 0 and the connection goes on. The test support's loader, a fair user program, is one of the clients.
TEST_F(RasterUpdates, ALoadLeftUnfinishedIsUndoneAndTheConnectionServesOn) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  const std::string before = tables(), rows = counts();
  const std::vector<std::pair<int, int>> all = tiles_of(0, 0, kWidth, kHeight);  // 12 tiles
  auto unchanged = [&] {
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(counts(), rows);
    EXPECT_EQ(hidden(), 0);
  };
  auto refused_or_not = [&](const _TZ_RasterBandRecord& b, int row, int col) {
    return row == 2 && col == 3 ? std::vector<char>(size_t(kSlot) + 1) : encode_tile(*kind, 0, row, col, other, b.band_types);
  };
  {
    SCOPED_TRACE("the test support's loader, its last tile refused");
    ASSERT_TRUE(ends_in_time(conn, [&] {
      EXPECT_EQ(client_load_raster(conn, "scenes", "img", column_id, 5, attr_at(0, 0, kWidth, kHeight), refused_or_not),
                TZE_RASTER_BUFFER_TOO_SMALL);
    }));
    unchanged();
  }
  const struct {
    const char* what;
    bool mosaic;
    int stop_at;         // the tile at which the client stops (a load goes after every third tile)
    bool refused;        // that tile is larger than any load (RB_put_tile: -294); else the client gives up there
    bool other_request;  // a query on another stream comes before the stream's free
  } cases[] = {
      {"a load, its first tile refused", false, 0, true, false},
      {"a load given up after two loads, then a query", false, 6, false, true},
      {"a mosaic, a tile refused after two loads, then a query", true, 7, true, true},
      {"a mosaic given up after three loads", true, 9, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ends_in_time(conn, [&] {
      TZ_STREAM* s = nullptr;
      const char* columns[] = {"id", "img"};
      int32_t id = c.mosaic ? 1 : 5, zero = 0;
      ASSERT_EQ(open_stream(conn, &s), 0);
      ASSERT_EQ(c.mosaic ? TZ_stream_update_table(s, "scenes", 2, columns, "id = 1")
                         : TZ_stream_insert_table(s, "scenes", 2, columns),
                0);
      ASSERT_EQ(TZ_stream_set_value(s, 1, &id), 0);
      ASSERT_EQ(TZ_stream_set_value(s, 2, &zero), 0);
      _TZ_RasterAttrRecord a = attr_at(0, 0, kWidth, kHeight);
      if (c.mosaic) a.update_mode = 1;
      _TZ_RasterBandRecord* bands = nullptr;
      int32_t count = 0;
      ASSERT_EQ(c.mosaic ? TZ_stream_execute_update_raster(s, column_id, &a, nullptr, &bands, &count)
                         : TZ_stream_execute_insert_raster(s, column_id, &a, nullptr, &bands, &count),
                0)
          << why(conn);
      ASSERT_EQ(count, 1);
      RB_BUFFER* rb = nullptr;
      ASSERT_EQ(RB_init(kSlot, nullptr, &rb), 0);
      for (int n = 0; n < c.stop_at; ++n) {
        const auto [row, col] = all[size_t(n)];
        ASSERT_EQ(put_tile(s, rb, bands[0], bands[0].rasterband_id, row, col,
                           encode_tile(*kind, 0, row, col, other, bands[0].band_types)),
                  0);
        if (n % 3 == 2) {
          ASSERT_EQ(TZ_stream_put_raster_buffer(s, rb, 0), 0) << why(conn);
        }
      }
      if (c.refused) {
        const auto [row, col] = all[size_t(c.stop_at)];
        EXPECT_EQ(put_tile(s, rb, bands[0], bands[0].rasterband_id, row, col, std::vector<char>(size_t(kSlot) + 1)),
                  TZE_RASTER_BUFFER_TOO_SMALL);
      }
      RB_free(rb);
      TZ_rasterband_free_list(bands);
      if (c.other_request) {
        _TZ_RasterAttrRecord value{};
        int32_t error = -1;
        EXPECT_EQ(read_tiles(conn, 1, 1, 0, &value, &error).size(), all.size());
        EXPECT_EQ(error, 0);
        TZ_raster_attr_free(&value);
      }
      EXPECT_EQ(TZ_stream_free(s), 0) << why(conn);
    }));
    unchanged();
  }
  // The connection serves on: a load and a mosaic that finish are stored.
  ASSERT_EQ(insert(2, kWidth, kHeight, other), 0) << why(conn);
  expect_pixels(2, kWidth, kHeight, other);
  const Window win{64, 64, 192, 128};
  ASSERT_EQ(mosaic(1, win, 1), 0) << why(conn);
  expect_pixels(1, kWidth, kHeight, over(first, win));
  EXPECT_EQ(hidden(), 0);
}

// Two clients, each a session of its own, mosaic one raster at once.
TEST_F(RasterUpdates, TwoClientsMosaicOneRasterInTurn) {
  mosaic_at_once([&](TZ_CONNECTION** c) { return connect(c); }, 3);
}

// Sessions that wait at most two seconds for a lock (TZE_SECONDARY_LOCK_TIMEOUT), so that a wait for another
// client's update of a raster runs out within a test.
class RasterUpdateWaits : public RasterUpdates {
 protected:
  void SetUp() override {
    setenv("TZE_SECONDARY_LOCK_TIMEOUT", "2", 1);
    RasterUpdates::SetUp();
  }
};

// An update of a raster that another client's update holds longer than the wait: answered -49 with its reason,
// nothing of the raster touched; the holder's update goes on and commits, the same update afterwards too. The
// holder: a client that stops while it sends its tiles, then one whose update stands in its open transaction.
TEST_F(RasterUpdateWaits, AnUpdateThatWaitsTooLongForAnotherIsRefusedWithItsReason) {
  ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
  TZ_CONNECTION* holder = nullptr;
  ASSERT_EQ(connect(&holder), 0);
  ASSERT_EQ(use_slot(holder), 0);
  const Window held{32, 32, 160, 128, 3}, waiting{96, 64, 224, 160, 4};
  Px expected = first;
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "holder's transaction open" : "holder sending its tiles");
    std::atomic<bool> stopped{false}, answered{false};
    int held_rc = -1;
    std::thread t;
    if (in_transaction) {
      ASSERT_EQ(TZ_connection_start_transaction(holder), 0) << why(holder);
      ASSERT_EQ(mosaic(1, held, 1, -1, false, holder), 0) << why(holder);
      stopped = true;
    } else {
      // The holder's first tile waits until the other update was answered (or a deadline passed, so that a
      // server without the wait does not keep both waiting for ever).
      const auto slow = [&](int b, int y, int x) {
        if (!stopped.exchange(true)) eventually([&] { return answered.load(); }, 10000);
        return held.value(b, y, x);
      };
      _TZ_RasterAttrRecord a = attr_at(held.x0, held.y0, held.x1 - held.x0, held.y1 - held.y0);
      a.update_mode = 1;
      t = std::thread([&] {
        held_rc = write(1, "id = 1", a, tiles_of(held.x0, held.y0, held.x1 - held.x0, held.y1 - held.y0), slow, -1,
                        false, holder);
      });
      ASSERT_TRUE(eventually([&] { return stopped.load(); }));
    }
    const std::string before = tables();
    std::thread commit_later;
    if (in_transaction)
      commit_later = std::thread([&] {
        eventually([&] { return answered.load(); }, 10000);
        held_rc = TZ_connection_commit_transaction(holder);
      });
    const int rc = mosaic(1, waiting, 1);
    const std::string reason = last_error, after = tables();
    answered = true;
    if (t.joinable()) t.join();
    if (commit_later.joinable()) commit_later.join();
    EXPECT_EQ(rc, TZE_LOCK_CONFLICT);
    EXPECT_NE(reason.find("raster"), std::string::npos) << reason;
    EXPECT_EQ(after, before);
    EXPECT_EQ(held_rc, 0) << why(holder);
    expected = over(expected, held);
    expect_pixels(1, kWidth, kHeight, expected);
    ASSERT_EQ(mosaic(1, waiting, 1), 0) << why(conn) << last_error;
    expected = over(expected, waiting);
    expect_pixels(1, kWidth, kHeight, expected);
    EXPECT_EQ(hidden(), 0);
  }
  TZ_connection_free(holder);
}

// A versioned raster table: "scenes" (rows known by their "id", row ids kept by the system in "objectid"), its base
// rows 1 and 2 holding rasters of the two images and row 5 none, made versioned through the registration request.
class RasterVersions : public RasterUpdates {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RasterUpdates::SetUp());
    ASSERT_EQ(insert(1, kWidth, kHeight, first), 0) << why(conn);
    ASSERT_EQ(insert(2, kWidth, kHeight, other), 0) << why(conn);
    ASSERT_EQ(insert_without_raster(5), 0) << why(conn);
    _TZ_Registration reg{};
    ASSERT_EQ(TZ_registration_get_by_name(conn, "scenes", &reg), 0) << why(conn);
    TZS_wstrlcpy(reg.rowid_column, u"objectid");
    reg.object_flags |= TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | TZ_REG_MULTIVERSION | TZ_REG_MV_UNIQUE_INDEXES;
    ASSERT_EQ(TZ_registration_alter(conn, &reg), 0) << why(conn);
    registration = std::to_string(reg.registration_id);
  }

  // The rows state s shows through the query stream: id -> raster id (0 for none).
  std::map<int32_t, int32_t> rows_in(int64_t s) {
    std::map<int32_t, int32_t> out;
    const int64_t keep = edit_state;
    edit_state = s;
    TZ_STREAM* st = nullptr;
    _TZ_QueryInfo* q = nullptr;
    EXPECT_EQ(open_stream(conn, &st), 0) << why(conn);
    EXPECT_EQ(TZ_queryinfo_create(&q), 0);
    const char* tables[] = {"scenes"};
    const char* columns[] = {"id", "img"};
    EXPECT_EQ(TZ_queryinfo_set_tables(q, 1, tables), 0);
    EXPECT_EQ(TZ_queryinfo_set_columns(q, 2, columns), 0);
    int rc = TZ_stream_query_with_info(st, q);
    if (rc == 0) rc = TZ_stream_execute(st);
    while (rc == 0 && (rc = TZ_stream_fetch(st)) == 0) {
      int32_t id = 0, img = 0;
      EXPECT_EQ(TZ_stream_get_integer(st, 1, &id), 0);
      if (TZ_stream_get_integer(st, 2, &img) != 0) img = 0;
      EXPECT_TRUE(out.emplace(id, img).second) << "row " << id << " read twice";
    }
    EXPECT_EQ(rc, TZE_FINISHED) << why(conn);
    TZ_queryinfo_free(q);
    TZ_stream_free(st);
    edit_state = keep;
    return out;
  }
  int delete_row(int32_t id) {
    TZ_STREAM* st = nullptr;
    int rc = open_stream(conn, &st);
    if (rc == 0) rc = TZ_stream_delete_where(st, "scenes", ("id = " + std::to_string(id)).c_str());
    TZ_stream_free(st);
    return rc;
  }
  // The rows of the raster column's tables that no base or adds row reaches: rasters no row holds, bands of no
  // raster, tiles and band objects of no band ("" when none).
  std::string unreached() {
    const std::string n = std::to_string(column_id), t = schema + ".tze_";
    return one("SELECT concat_ws(' ', (SELECT string_agg('r' || raster_id, ' ') FROM " + t + "ras_" + n +
               " r WHERE NOT EXISTS (SELECT 1 FROM " + schema + ".scenes s WHERE s.img = r.raster_id) AND NOT EXISTS "
               "(SELECT 1 FROM " + schema + ".a" + registration + " a WHERE a.img = r.raster_id)), (SELECT "
               "string_agg('b' || rasterband_id, ' ') FROM " + t + "bnd_" + n + " b WHERE NOT EXISTS (SELECT 1 FROM " +
               t + "ras_" + n + " r WHERE r.raster_id = b.raster_id)), (SELECT string_agg(DISTINCT 't' || "
               "rasterband_id, ' ') FROM " + t + "blk_" + n + " k WHERE NOT EXISTS (SELECT 1 FROM " + t + "bnd_" + n +
               " b WHERE b.rasterband_id = abs(k.rasterband_id))), (SELECT string_agg(DISTINCT 'o' || rasterband_id, "
               "' ') FROM " + t + "aux_" + n + " o WHERE NOT EXISTS (SELECT 1 FROM " + t + "bnd_" + n +
               " b WHERE b.rasterband_id = o.rasterband_id)))");
  }
  // The tree compressed by the administrator once the session that made the states has ended (their locks gone
  // with it); the test's client connects again.
  void compress_tree() {
    TZ_connection_free(conn);
    conn = nullptr;
    ASSERT_TRUE(eventually([&] { return one("SELECT count(*) FROM tze.state_locks WHERE state_id > 0") == "0"; }));
    TZ_CONNECTION* dba = admin_client({pg_settings().user});
    ASSERT_NE(dba, nullptr);
    const int rc = TZ_state_compress_tree(dba);
    const std::string reason = rc != 0 ? why(dba) : "";
    TZ_connection_free(dba);
    ASSERT_EQ(rc, 0) << reason;
    ASSERT_EQ(connect(&conn), 0);
    ASSERT_EQ(use_slot(conn), 0);
  }
  // The delta rows of the table: adds and deletes.
  std::string delta() {
    return one("SELECT (SELECT count(*) FROM " + schema + ".a" + registration + ") || '/' || (SELECT count(*) FROM " +
               schema + ".d" + registration + ")");
  }

  std::string registration;
};

// Raster rows edited in two states of the base, each state reading its own: in the first a new row with its
// raster and a row deleted, in the second a row given the raster it lacked and another new row. The first state
// is saved to the base, the second reconciled (merged onto the new base, the merge saved), the tree compressed:
// the base holds each row with the raster its edit left, every pixel as its image; the deleted row's raster is
// gone with its band and tiles; no delta row and nothing of the four raster tables that no row reaches is left.
TEST_F(RasterVersions, RowsEditedInTwoStatesReconciledAndCompressed) {
  const std::map<int32_t, int32_t> base = rows_in(0);
  ASSERT_EQ(base.size(), 3u);
  const int32_t r1 = base.at(1), r2 = base.at(2);
  ASSERT_EQ(base.at(5), 0);
  const int64_t sa = make_state(conn, 0, true), sb = make_state(conn, 0, true);
  ASSERT_GT(sa, 0);
  ASSERT_GT(sb, 0);

  edit_state = sa;
  ASSERT_EQ(insert(3, kWidth, kHeight, other), 0) << why(conn);
  ASSERT_EQ(delete_row(2), 0) << why(conn);
  edit_state = sb;
  ASSERT_EQ(write(5, "id = 5", attr_at(0, 0, kWidth, kHeight), tiles_of(0, 0, kWidth, kHeight), first), 0)
      << why(conn) << last_error;
  ASSERT_EQ(insert(4, kWidth, kHeight, other), 0) << why(conn);
  edit_state = TZ_STATE_CURRENT;

  // Each state reads its own rows and rasters; the base is as it was.
  const std::map<int32_t, int32_t> in_a = rows_in(sa), in_b = rows_in(sb);
  ASSERT_EQ(in_a.size(), 3u);
  EXPECT_EQ(in_a.count(2), 0u);
  EXPECT_EQ(in_a.at(1), r1);
  const int32_t r3 = in_a.at(3);
  ASSERT_EQ(in_b.size(), 4u);
  const int32_t r4 = in_b.at(4), r5 = in_b.at(5);
  EXPECT_EQ(in_b.at(2), r2);
  EXPECT_NE(r5, 0);
  EXPECT_EQ(rows_in(0), base);
  edit_state = sa;
  expect_pixels(3, kWidth, kHeight, other);
  edit_state = sb;
  expect_pixels(5, kWidth, kHeight, first);
  edit_state = TZ_STATE_CURRENT;
  EXPECT_EQ(counts().substr(0, 4), "5/5/");
  EXPECT_EQ(unreached(), "");

  // The first state saved to the base: its rows become base rows, its delta rows go, the deleted row's raster
  // goes with them; the second state reads the new base under its own edits.
  ASSERT_EQ(TZ_state_save_to_base(conn, sa, 1), 0) << why(conn);
  EXPECT_EQ(rows_in(0), (std::map<int32_t, int32_t>{{1, r1}, {3, r3}, {5, 0}}));
  EXPECT_EQ(one("SELECT string_agg(id || ':' || coalesce(img, 0), ',' ORDER BY id) FROM " + schema + ".scenes"),
            "1:" + std::to_string(r1) + ",3:" + std::to_string(r3) + ",5:0");
  EXPECT_EQ(rows_in(sb), (std::map<int32_t, int32_t>{{1, r1}, {3, r3}, {4, r4}, {5, r5}}));
  EXPECT_EQ(counts().substr(0, 4), "4/4/");
  EXPECT_EQ(unreached(), "");

  // The second state reconciled: merged onto the new base, the merge saved to the base.
  _TZ_StateInfo merged{};
  ASSERT_EQ(TZ_state_merge(conn, 0, sb, &merged), 0) << why(conn);
  TZ_state_free_lineage(&merged);
  ASSERT_EQ(TZ_state_save_to_base(conn, merged.state_id, 1), 0) << why(conn);
  const std::map<int32_t, int32_t> reconciled{{1, r1}, {3, r3}, {4, r4}, {5, r5}};
  EXPECT_EQ(rows_in(0), reconciled);

  ASSERT_NO_FATAL_FAILURE(compress_tree());
  EXPECT_EQ(one("SELECT count(*) FROM tze.states WHERE state_id > 0"), "0");

  EXPECT_EQ(delta(), "0/0");
  EXPECT_EQ(rows_in(0), reconciled);
  EXPECT_EQ(counts(), "4/4/0/68/4") << "rasters/bands/band objects/tiles/rows";
  EXPECT_EQ(unreached(), "");
  expect_pixels(1, kWidth, kHeight, first);
  expect_pixels(3, kWidth, kHeight, other);
  expect_pixels(4, kWidth, kHeight, other);
  expect_pixels(5, kWidth, kHeight, first);
}

// One raster edited in two states under two versions: row 1's raster mosaicked with one window in state A and
// another in state B (twice there), row 2's raster replaced in state A. Each state reads its own edits; the base
// and the other state read what they read before, every pixel, through their versions as through their states.
// A refused mosaic or replace in a third state leaves the four tables as they were. A saved to the base, B
// reconciled (merged onto the new base, so its edit of row 1 stands) and saved, the tree compressed: the base
// holds B's row 1 with the pyramid of its image loaded afresh and A's row 2; nothing of the four raster tables is
// left that no row version reaches, and no hidden tile.
TEST_F(RasterVersions, ARasterEditedInOneStateStaysAsItWasInTheBaseAndTheOtherStates) {
  const std::map<int32_t, int32_t> base = rows_in(0);
  const int32_t r1 = base.at(1), r2 = base.at(2);
  const int64_t sa = make_state(conn, 0, true), sb = make_state(conn, 0, true);
  ASSERT_GT(sa, 0);
  ASSERT_GT(sb, 0);
  make_version(conn, "va", sa, 1);
  make_version(conn, "vb", sb, 1);
  // Windows over shared tiles, none of them whole; B2 over tiles B did not reach.
  const Window a_win{32, 32, 160, 128, 5}, b_win{96, 64, 224, 160, 7}, b2_win{0, 100, 80, 192, 3};
  const Px row1_a = over(first, a_win), row1_b = over(over(first, b_win), b2_win);

  edit_state = sa;
  ASSERT_EQ(mosaic(1, a_win, 1), 0) << why(conn) << last_error;
  ASSERT_EQ(write(2, "id = 2", attr_at(0, 0, kWidth, kHeight), tiles_of(0, 0, kWidth, kHeight), first), 0)
      << why(conn) << last_error;
  edit_state = sb;
  ASSERT_EQ(mosaic(1, b_win, 1), 0) << why(conn) << last_error;
  const int32_t rb = rows_in(sb).at(1);
  // The state's own version of the row: its raster is written where it is.
  ASSERT_EQ(mosaic(1, b2_win, 1), 0) << why(conn) << last_error;
  EXPECT_EQ(rows_in(sb).at(1), rb);
  edit_state = TZ_STATE_CURRENT;

  const std::map<int32_t, int32_t> in_a = rows_in(sa);
  EXPECT_EQ(rows_in(0), base);
  EXPECT_NE(in_a.at(1), r1);
  EXPECT_NE(in_a.at(2), r2);
  EXPECT_NE(rb, r1);
  EXPECT_NE(rb, in_a.at(1));
  EXPECT_EQ(rows_in(sb).at(2), r2);
  // Every pixel of both rows in the base, in each state and at each version.
  auto reads = [&](const char* what, int64_t state, const Px& row1, const Px& row2) {
    SCOPED_TRACE(what);
    edit_state = state;
    expect_pixels(1, kWidth, kHeight, row1);
    expect_pixels(2, kWidth, kHeight, row2);
    edit_state = TZ_STATE_CURRENT;
  };
  reads("base", 0, first, other);
  reads("default version", TZ_STATE_CURRENT, first, other);
  reads("state A", sa, row1_a, first);
  reads("state B", sb, row1_b, other);
  reads("version va", version_state(conn, "va"), row1_a, first);
  reads("version vb", version_state(conn, "vb"), row1_b, other);
  EXPECT_EQ(counts().substr(0, 4), "5/5/") << "the base's two rasters, A's two, B's one";
  EXPECT_EQ(unreached(), "");
  EXPECT_EQ(hidden(), 0);

  // Edits of the base's raster in a third state that fail leave nothing behind: the row refused after a mosaic or
  // a replace, a mosaic meeting a tile that does not decode.
  const std::string before = tables();
  edit_state = make_state(conn, 0, true);
  EXPECT_NE(mosaic(1, a_win, 1, -1, true), 0);
  EXPECT_EQ(tables(), before);
  EXPECT_NE(write(1, "id = 1", attr_at(0, 0, kWidth, kHeight), tiles_of(0, 0, kWidth, kHeight), other, -1, true), 0);
  EXPECT_EQ(tables(), before);
  EXPECT_NE(mosaic(1, b_win, 1, 3), 0);
  EXPECT_EQ(tables(), before);
  edit_state = TZ_STATE_CURRENT;

  // A saved to the base: the base reads A's rows, B its own row 1 over the new base; the base's old rasters go.
  ASSERT_EQ(TZ_state_save_to_base(conn, sa, 1), 0) << why(conn);
  reads("base after A's save", 0, row1_a, first);
  reads("state B after A's save", sb, row1_b, first);
  EXPECT_EQ(counts().substr(0, 4), "3/3/");
  EXPECT_EQ(unreached(), "");

  // B reconciled and saved: its edit of row 1 stands, A's row 2 stays; A's raster of row 1 goes.
  _TZ_StateInfo merged{};
  ASSERT_EQ(TZ_state_merge(conn, 0, sb, &merged), 0) << why(conn);
  TZ_state_free_lineage(&merged);
  ASSERT_EQ(move_version(conn, "vb", merged.state_id), 0) << why(conn);
  reads("version vb reconciled", version_state(conn, "vb"), row1_b, first);
  ASSERT_EQ(TZ_state_save_to_base(conn, merged.state_id, 1), 0) << why(conn);
  reads("base after B's save", 0, row1_b, first);
  EXPECT_EQ(rows_in(0).at(1), rb);
  EXPECT_EQ(counts().substr(0, 4), "2/2/");
  EXPECT_EQ(unreached(), "");

  for (const char* v : {"va", "vb"}) EXPECT_EQ(TZ_version_delete(conn, v), 0) << v << why(conn);
  ASSERT_NO_FATAL_FAILURE(compress_tree());
  EXPECT_EQ(delta(), "0/0");
  EXPECT_EQ(counts(), "2/2/0/34/3") << "rasters/bands/band objects/tiles/rows";
  EXPECT_EQ(unreached(), "");
  EXPECT_EQ(hidden(), 0);
  reads("base compressed", 0, row1_b, first);
  // Row 1's pyramid is that of its image loaded afresh (in a state of its own: the base state takes no edit).
  edit_state = make_state(conn, 0, true);
  ASSERT_EQ(insert(9, kWidth, kHeight, row1_b), 0) << why(conn);
  auto got = image(1), want = image(9);
  EXPECT_TRUE(got == want) << "row 1's levels differ from those of its image:" << differences(got, want);
}

// Pyramid work on a row of the versioned table, in a state: the row gets its new version there; when that row is
// refused the pyramid work is undone, fewer levels or more, and the four raster tables are byte for byte as before.
TEST_F(RasterVersions, PyramidWorkWhoseRowIsRefusedIsUndone) {
  // Row 1 first given one level in the state, so that the automatic pyramid adds one.
  edit_state = make_state(conn, 0, true);
  _TZ_RasterAttrRecord pyramid = attr_of(*kind);
  pyramid.raster_width = pyramid.raster_height = 0;
  pyramid.pyramid_request = 1;
  pyramid.max_level = 1;
  ASSERT_EQ(write(1, "id = 1", pyramid, {}, nullptr), 0) << why(conn) << last_error;
  const std::string before = tables();
  for (int32_t levels : {0, 2, -1}) {
    SCOPED_TRACE("levels " + std::to_string(levels));
    pyramid.max_level = levels;
    EXPECT_NE(write(1, "id = 1", pyramid, {}, nullptr, -1, true), 0);
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(hidden(), 0);
  }
  // The same work with its row accepted stands.
  pyramid.max_level = -1;
  ASSERT_EQ(write(1, "id = 1", pyramid, {}, nullptr), 0) << why(conn) << last_error;
  int levels = 0;
  image(1, &levels);
  EXPECT_EQ(levels, 2);
  EXPECT_EQ(hidden(), 0);
}

// Base with the session library installed, so that sessions run on this process's threads (direct connect).
template <class Base>
class OnThreads : public Base {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Base::SetUp());
    ASSERT_NO_FATAL_FAILURE(install_session_library(this->inst, SESSIOND_LIBRARY));
  }
  // Two direct connections, each on its slot (the caller frees them).
  void connect_two(TZ_CONNECTION* (&direct)[2]) {
    TZ_EXTENDED_ERROR xerr{};
    for (auto*& c : direct) {
      ASSERT_EQ(connect_direct(this->inst, &c, &xerr), 0) << xerr.err_msg1 << direct_log(this->inst);
      ASSERT_EQ(this->use_slot(c), 0);
    }
  }
  // Runs work(0) and work(1) on two threads at once; each must answer 0.
  void at_once(const std::function<int(int)>& work) {
    int rc[2] = {-1, -1};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { rc[i] = work(i); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(rc[0], 0) << direct_log(this->inst);
    EXPECT_EQ(rc[1], 0) << direct_log(this->inst);
  }
};

using RasterUpdatesDirect = OnThreads<RasterUpdates>;

// Sessions on this process's threads mosaic into rasters of their own at once: each merge's decoders, encoders
// and writer share their session's database connection with its request thread (the ThreadSanitizer stage runs
// this).
TEST_F(RasterUpdatesDirect, TwoSessionsOnThreadsMosaicTheirRasters) {
  TZ_CONNECTION* direct[2] = {};
  ASSERT_NO_FATAL_FAILURE(connect_two(direct));
  for (int32_t id = 1; id <= 2; ++id) ASSERT_EQ(insert(id, kWidth, kHeight, first, direct[0]), 0) << direct_log(inst);
  const Window inside{96, 32, 224, 96};
  at_once([&](int i) { return mosaic(1 + i, inside, 1, -1, false, direct[i]); });
  for (auto* c : direct) TZ_connection_free(c);
  Px merged = [&](int b, int y, int x) { return inside.in(y, x) ? inside.value(b, y, x) : first(b, y, x); };
  for (int32_t id = 1; id <= 2; ++id) expect_pixels(id, kWidth, kHeight, merged);
  EXPECT_EQ(hidden(), 0);
}

// Sessions on this process's threads mosaic one raster at once: one waits for the other's update to end (the
// ThreadSanitizer stage runs this).
TEST_F(RasterUpdatesDirect, TwoSessionsOnThreadsMosaicOneRasterInTurn) {
  mosaic_at_once(
      [&](TZ_CONNECTION** c) {
        TZ_EXTENDED_ERROR xerr{};
        const int rc = connect_direct(inst, c, &xerr);
        EXPECT_EQ(rc, 0) << xerr.err_msg1 << direct_log(inst);
        return rc;
      },
      3);
}

// Issue 64: a session on a thread reads level 1 while another mosaics the raster: the old pyramid or the new, each
// read whole.
TEST_F(RasterUpdatesDirect, ASessionOnAThreadReadsTheOldPyramidOrTheNewWhileAnotherMosaics) {
  read_during_update([&](TZ_CONNECTION** c) {
    TZ_EXTENDED_ERROR xerr{};
    const int rc = connect_direct(inst, c, &xerr);
    EXPECT_EQ(rc, 0) << xerr.err_msg1 << direct_log(inst);
    return rc;
  }, 1);
}

using RasterPipelineDirect = OnThreads<RasterPipeline>;

// Sessions on this process's threads: the pipeline's threads and the query's loader share the session's database
// connection with its request thread, and the clients' window decoders run beside both (the ThreadSanitizer stage
// runs this).
TEST_F(RasterPipelineDirect, TwoSessionsOnThreadsLoadAndQueryThroughTheirPipelines) {
  TZ_CONNECTION* direct[2] = {};
  ASSERT_NO_FATAL_FAILURE(connect_two(direct));
  // The column's raster and band ids are set up by a first load, before the two sessions load at once.
  ASSERT_EQ(load(direct[0], 9, kKinds[0], kKinds[0].value), 0) << direct_log(inst);
  at_once([&](int i) {
    const ImageKind& k = kKinds[i == 0 ? 1 : 3];
    return load(direct[i], 10 + i, k, k.value);
  });
  std::map<std::pair<int, int>, std::vector<char>> level0[2];
  for (int i = 0; i < 2; ++i) {
    _TZ_RasterAttrRecord value{};
    int32_t error = -1;
    auto tiles = read_tiles(direct[i], 10 + i, 1, 1, &value, &error);
    EXPECT_EQ(tiles.size(), 4u);
    EXPECT_EQ(error, 0);
    level0[i] = read_tiles(direct[i], 10 + i, 1, 0, &value, &error);
    EXPECT_EQ(level0[i].size(), 12u);
    TZ_raster_attr_free(&value);
  }
  // Both sessions read windows of their rasters at once, each decoded on its connection's decoder threads, kept
  // from one window to the next: the pixels of the tiles the raster query hands out.
  at_once([&](int i) {
    TZ_STREAM* s = nullptr;
    _TZ_RasterAttrRecord value{};
    int rc = client_query_raster(direct[i], "scenes", "img", 10 + i, &s, &value);
    const int bytes = raster_types_bits_per_pixel(value.bands[0].band_types) / 8;
    std::vector<char> window(size_t(kWidth) * kHeight * size_t(bytes));
    for (int round = 0; round < 3 && rc == 0; ++round) {
      rc = TZ_stream_read_raster_window(s, value.raster_id, &value.bands[0], 0, 0, 0, kWidth, kHeight, window.data(),
                                        nullptr, 3);
      for (int y = 0; y < kHeight && rc == 0; ++y)
        for (int x = 0; x < kWidth; ++x) {
          const std::vector<char>& tile = level0[i][{y / kTile, x / kTile}];
          const size_t at = (size_t(y % kTile) * kTile + size_t(x % kTile)) * size_t(bytes);
          if (tile.size() < at + size_t(bytes) ||
              std::memcmp(tile.data() + at, window.data() + (size_t(y) * kWidth + size_t(x)) * size_t(bytes),
                          size_t(bytes)) != 0) {
            rc = -1;  // told on the test's thread
            break;
          }
        }
    }
    TZ_raster_attr_free(&value);
    TZ_stream_free(s);
    return rc;
  });
  for (auto* c : direct) TZ_connection_free(c);
}

// The pyramid built on the session's threads (its levels as their sources are ready, in any order) is the one the
// walk on one thread builds, tile for tile and byte for byte: every kind (masks, three bands, 1-bit, bicubic on
// floats), 20 x 13 tiles (blocks of the threaded read cut at the edges), levels up to the single tile and past it.
TEST_F(RasterPipelineDirect, APyramidBuiltOnThreadsIsTheOneBuiltOnOneThread) {
  TZ_CONNECTION* c = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  ASSERT_EQ(connect_direct(inst, &c, &xerr), 0) << xerr.err_msg1 << direct_log(inst);
  ASSERT_EQ(use_slot(c), 0);
  const Grid grid{20 * kTile, 13 * kTile, 6};
  struct Threads {
    ~Threads() { raster_pipeline_set_threads(0); }
  } restore;
  const std::string n = std::to_string(column_id);
  // Row id's tiles: band sequence, level, row, column and the digest of the stored bytes.
  auto tiles = [&](int id) {
    return "SELECT b.sequence_nbr, k.rrd_factor, k.row_nbr, k.col_nbr, md5(k.block_data) AS digest FROM " + schema +
           ".scenes s JOIN " + schema + ".tze_bnd_" + n + " b ON b.raster_id = s.img JOIN " + schema + ".tze_blk_" +
           n + " k ON k.rasterband_id = b.rasterband_id WHERE s.id = " + std::to_string(id);
  };
  for (int i = 0; i < int(std::size(kKinds)); ++i) {
    const ImageKind& k = kKinds[i];
    SCOPED_TRACE(k.name);
    raster_pipeline_set_threads(1);
    ASSERT_EQ(load(c, 100 + i, k, k.value, nullptr, grid), 0) << why(c) << direct_log(inst);
    raster_pipeline_set_threads(6);
    ASSERT_EQ(load(c, 200 + i, k, k.value, nullptr, grid), 0) << why(c) << direct_log(inst);
    // Tiles of one that the other lacks or holds otherwise; the tiles and levels of the one on one thread.
    EXPECT_EQ(one("SELECT count(*) FILTER (WHERE a.digest IS DISTINCT FROM b.digest) || ' ' || count(a.digest) || ' ' || "
                  "count(DISTINCT a.rrd_factor) FROM (" + tiles(100 + i) + ") a FULL JOIN (" + tiles(200 + i) +
                  ") b USING (sequence_nbr, rrd_factor, row_nbr, col_nbr)"),
              "0 " + std::to_string(k.bands * (260 + 70 + 20 + 6 + 2 + 1 + 1)) + " 7");
  }
  TZ_connection_free(c);
}

}  // namespace
}  // namespace pelmar::testing
