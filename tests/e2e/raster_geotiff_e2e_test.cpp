// raster_geotiff_e2e_test.cpp: GeoTIFFs made by GDAL's tools (8-bit with nodata, 16-bit, float32 with nodata,
// 3-band RGB) stored as tiles with one pyramid level and read back through a client's raster query: level 0 comes
// back as the GeoTIFF's pixels (within the codec's error for the lossy one), level 1 as gdaladdo's overview within
// the resampling tolerance, nodata stays invalid through the pyramid, and band statistics over the stored tiles
// agree with gdalinfo -stats -hist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/raster_column_cache.h"
#include "raster/raster_columns.h"
#include "features/raster_streams.h"
#include "raster/band_statistics.h"
#include "raster/raster_band.h"
#include "raster/raster_tile.h"
#include "schema/registration_lookup.h"
#include "server/srvr_info.h"
#include "test_connection.h"
#include "test_gdal.h"
#include "test_listener.h"
#include "test_raster_client.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_errors.h"
#include "tze/tze_rasterbuf.h"
#include "tze/tze_string.h"

namespace pelmar::testing {
namespace {

constexpr int kSize = 100;  // image width and height
constexpr int kTile = 50;   // 2 x 2 tiles at level 0, one at level 1
constexpr int32_t kSlot = 262144;

// One kind of image: its pixel type, codec, pyramid kernel and nodata, and its pixel values per band.
struct ImageKind {
  const char* name;
  int32_t pixel_type;
  EnviType envi;
  int bands;
  int32_t compression;
  int32_t quality;     // of a lossy code
  double max_error;    // of the code: 0 for the lossless ones, whose tiles come back bit for bit
  int32_t interpolation;
  const char* gdal_method;
  const char* nodata;  // "" without
  double amplitude;    // of the smooth surface, for the resampling tolerance
  std::function<double(int band, int y, int x)> value;
};

bool hole(int y, int x) { return (y - 30) * (y - 30) + (x - 60) * (x - 60) < 150 || (x >= 80 && x < 85); }

// A smooth surface (so that the kernels' differences stay small) around `mid`.
double smooth(double mid, double amplitude, int band, int y, int x) {
  return mid + amplitude * std::sin((x + 7 * band) / 20.0) * std::cos((y + 3 * band) / 25.0);
}

const ImageKind kKinds[] = {
    {"8-bit with nodata", RASTER_PIXEL_UINT8, EnviType::Byte, 1, 1, 0, 0, RASTER_INTERPOLATION_NEAREST, "nearest", "0", 100,
     [](int b, int y, int x) { return hole(y, x) ? 0.0 : std::round(std::max(1.0, smooth(128, 100, b, y, x))); }},
    {"16-bit", RASTER_PIXEL_UINT16, EnviType::UInt16, 1, 4, 0, 0, RASTER_INTERPOLATION_BILINEAR, "bilinear", "", 20000,
     [](int b, int y, int x) { return std::round(smooth(30000, 20000, b, y, x)); }},
    {"float32 with nodata", RASTER_PIXEL_FLOAT32, EnviType::Float32, 1, 5, 0, 0, RASTER_INTERPOLATION_BICUBIC, "cubic",
     "-9999", 50, [](int b, int y, int x) { return hole(y, x) ? -9999.0 : double(float(smooth(10, 50, b, y, x))); }},
    // JPEG 4:4:4 at quality 90: within 6 grey levels, the codec tests' bound for one-sample 8-bit tiles.
    {"3-band RGB, JPEG", RASTER_PIXEL_UINT8, EnviType::Byte, 3, 6, 90, 6, RASTER_INTERPOLATION_NEAREST, "nearest", "", 100,
     [](int b, int y, int x) { return std::round(smooth(128, 100, b, y, x)); }},
};

class RasterGeoTiff : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    ListenerBase::SetUp();
    const std::string schema = "\"" + pg_settings().user + "\"";
    inst.db.exec("CREATE SCHEMA IF NOT EXISTS " + schema + "; CREATE TABLE " + schema +
                 ".scenes (id integer NOT NULL, img integer)");
    ASSERT_EQ(connect(&conn), 0);
    ASSERT_EQ(client_raster_column(conn, u"scenes", u"img", &column_id), 0) << why(conn);
    int32_t spec[10];
    ASSERT_EQ(TZ_connection_get_stream_spec(conn, spec), 0);
    spec[9] = kSlot;
    ASSERT_EQ(TZ_connection_set_stream_spec(conn, spec), 0);
    std::copy(std::begin(spec), std::end(spec), stream_spec);

    // The test's own connection to the instance's database, as a session's: registrations from table_registry.
    layer = std::make_unique<LayerConnection>(inst.db.name());
    ASSERT_TRUE(layer->connected());
    _DB_InstanceRecord* db = layer->get();
    user16 = u16(pg_settings().user);
    TZS_wstrncpy(db->current_user, user16.c_str(), DB_USER_LEN - 1);
    db->callbacks.server = db;
    db->callbacks.registration_get_by_name = [](void* server, const char16_t* table, _TZ_Registration* reg) {
      return DBS_registration_get_by_name(static_cast<_DB_InstanceRecord*>(server), table, reg);
    };
    db->callbacks.rastercolumn_get_time_of_last_DDL = [](void*) { return time_t(1); };
  }
  void TearDown() override {
    if (layer) {
      db_rastercolumn_cache_free(layer->get());
      db_raster_release(layer->get());
      db_registration_lookup_release(layer->get());
    }
    layer.reset();
    TZ_connection_free(conn);
    ListenerBase::TearDown();
  }

  // The band as the client creates it: 100 x 100 in 50 x 50 tiles, one pyramid level by the kind's kernel.
  _TZ_RasterBandRecord band_record(const ImageKind& k, int seq) const {
    _TZ_RasterBandRecord b{};
    b.rastercolumn_id = column_id;
    b.sequence_nbr = seq;
    b.band_types = raster_types_word(k.pixel_type, k.compression, 0);
    b.band_flags = k.interpolation | (1 << 16);
    b.band_width = b.band_height = kSize;
    b.block_width = b.block_height = kTile;
    b.eminx = b.eminy = 1;  // no map extent: the tile grid starts at the band's first tile
    return b;
  }

  // Every tile of the band at `level` through requests 149 and 147, decoded, by (row, col).
  std::map<std::pair<int, int>, std::vector<char>> read_tiles(TZ_STREAM* stream, int32_t raster_id, int seq,
                                                              const _TZ_RasterBandRecord& b, int level) {
    std::map<std::pair<int, int>, std::vector<char>> out;
    TzeRasterBand view(&b);
    nodax::TzeRasterTile tile(view, nullptr);
    int32_t bands[] = {seq};
    _TZ_RasConstraint c{level, 1, bands, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(TZ_stream_query_raster_tile(stream, raster_id, &c, 0, 0, tile.dataAndMaskSize()), 0) << why(conn);
    RB_BUFFER* rb = nullptr;
    EXPECT_EQ(RB_init(kSlot, nullptr, &rb), 0);
    for (int loads = 0; loads < 100; ++loads) {
      int rc = TZ_stream_next_raster_buffer(stream, rb);
      EXPECT_EQ(rc, 0);
      if (rc != 0) break;
      _TZ_RasterTileRecord t{};
      while (RB_get_tile(rb, &t, 0) == 0) {
        std::vector<char> decoded(size_t(tile.dataAndMaskSize()));
        int32_t n = tile.decode(reinterpret_cast<const char*>(t.data), t.length, decoded.data());
        decoded.resize(size_t(n));
        EXPECT_TRUE(out.emplace(std::make_pair(t.row, t.col), decoded).second) << "tile sent twice";
      }
      if (RB_is_last(rb)) {
        EXPECT_EQ(RB_get_error(rb), 0);
        break;
      }
    }
    RB_free(rb);
    return out;
  }

  TZ_CONNECTION* conn = nullptr;
  int32_t column_id = 0;
  int32_t stream_spec[10] = {};
  std::unique_ptr<LayerConnection> layer;
  std::u16string user16;
};

// The pixels of a decoded tile, with its validity (a tile of data size is all valid).
struct Decoded {
  const std::vector<char>& bytes;
  nodax::TzeRasterTile& tile;
  double at(int r, int c) const {
    double v;
    tile.readPixelFunc()(const_cast<char*>(bytes.data()), r * kTile + c, &v);
    return v;
  }
  bool valid(int r, int c) const {
    if (int32_t(bytes.size()) == tile.dataSize()) return true;
    const int i = r * kTile + c;
    return (uint8_t(bytes[size_t(tile.dataSize() + i / 8)]) >> (7 - i % 8)) & 1;
  }
};

TEST_F(RasterGeoTiff, GeoTiffsComeBackTileByTileWithPyramidsAndStatisticsAsGdalHasThem) {
  if (!have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  for (const ImageKind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const bool nodata = k.nodata[0] != 0;
    const double nodata_value = nodata ? std::stod(k.nodata) : 0;
    // The GeoTIFF, written by GDAL from a raw array; its overview by gdaladdo; its pixels read back by GDAL.
    GdalFolder dir;
    ASSERT_TRUE(dir.ok());
    _TZ_RasterBandRecord first = band_record(k, 1);
    TzeRasterBand first_view(&first);
    nodax::TzeRasterTile writer(first_view, nullptr);
    const int pixel_bytes = (k.pixel_type >> 3) / 8;
    std::vector<char> raw(size_t(k.bands) * kSize * kSize * size_t(pixel_bytes));
    for (int b = 0; b < k.bands; ++b)
      for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) writer.writePixelFunc()(raw.data(), (b * kSize + y) * kSize + x, k.value(b, y, x));
    dir.write_envi("src", raw.data(), raw.size(), kSize, kSize, k.envi, k.nodata, k.bands);
    int status = 0;
    std::string log = dir.run("gdal_translate -q -of GTiff src.raw img.tif && gdal_translate -q -of ENVI img.tif "
                              "pixels.raw && cp img.tif ovr.tif && gdaladdo -q -r " + std::string(k.gdal_method) +
                              " ovr.tif 2 && gdal_translate -q -ovr 0 -of ENVI ovr.tif ovr.raw", &status);
    ASSERT_EQ(status, 0) << log;
    const std::vector<unsigned char> pixels = dir.read("pixels.raw"), overview = dir.read("ovr.raw");
    ASSERT_EQ(pixels.size(), raw.size());
    ASSERT_EQ(overview.size(), raw.size() / 4);
    auto geotiff = [&](const std::vector<unsigned char>& image, int size, int b, int y, int x) {
      double v;
      writer.readPixelFunc()(reinterpret_cast<char*>(const_cast<unsigned char*>(image.data())),
                             (b * size + y) * size + x, &v);
      return v;
    };

    // The raster and its bands through the client's requests.
    _TZ_RasterRecord r{0, 0, column_id, u"scene"};
    int32_t raster_id = 0;
    ASSERT_EQ(TZ_raster_create(conn, &r, &raster_id), 0) << why(conn);
    std::vector<_TZ_RasterBandRecord> bands;
    for (int b = 0; b < k.bands; ++b) {
      _TZ_RasterBandRecord rec = band_record(k, b + 1);
      ASSERT_EQ(TZ_rasterband_create(conn, &rec, nullptr, 0, &rec.rasterband_id), 0) << why(conn);
      ASSERT_EQ(TZ_raster_add_band(conn, column_id, rec.rasterband_id, raster_id), 0) << why(conn);
      rec.raster_id = raster_id;
      bands.push_back(rec);
    }

    // The tiles: what the raster insert pipeline will do from the client's tiles (encode level 0, build and encode
    // the pyramid) is done here with the tile engine, and written through the database layer's tile insert.
    _DB_StreamRecord* s = nullptr;
    _DB_StreamCaller caller{user16.c_str(), "geotiff"};
    int spec[DB_STREAM_SPEC_LEN];
    std::copy(std::begin(stream_spec), std::end(stream_spec), spec);
    ASSERT_EQ(DB_stream_init(&s, layer->get(), &caller, spec), 0);
    char16_t img[] = u"img", scenes[] = u"scenes";
    char16_t* names[] = {img};
    char16_t* tables[] = {scenes};
    ASSERT_EQ(db_raster_column_init(s, 1, names, 1, tables, TZ_RASTER_PERM_INSERT), 0) << layer->log();
    for (const _TZ_RasterBandRecord& rec : bands) {
      TzeRasterBand view(&rec);
      nodax::TzeRasterTile tile(view, nullptr);
      const int b = rec.sequence_nbr - 1;
      std::vector<std::vector<char>> level0(4);
      TzeTileData src[4];
      for (int q = 0; q < 4; ++q) {
        const int row = q / 2, col = q % 2;
        std::vector<char>& t = level0[size_t(q)];
        t.assign(size_t(tile.dataAndMaskSize()), 0);
        bool all = true;
        for (int ty = 0; ty < kTile; ++ty)
          for (int tx = 0; tx < kTile; ++tx) {
            const int i = ty * kTile + tx;
            const double v = geotiff(pixels, kSize, b, row * kTile + ty, col * kTile + tx);
            tile.writePixelFunc()(t.data(), i, v);
            const bool ok = !nodata || v != nodata_value;
            all = all && ok;
            if (ok) t[size_t(tile.dataSize() + i / 8)] = char(t[size_t(tile.dataSize() + i / 8)] | (0x80 >> (i % 8)));
          }
        src[q] = TzeTileData{t.data(), t.data() + tile.dataSize(), all ? tile.dataSize() : tile.dataAndMaskSize()};
        const int32_t n = tile.encode(t.data(), src[q].length, k.quality);
        ASSERT_EQ(DB_execute_insert_tile(s, 0, rec.rasterband_id, row, col, 0,
                                         reinterpret_cast<unsigned char*>(tile.encodedData()), n),
                  0)
            << layer->log();
      }
      std::vector<char> up(size_t(tile.dataAndMaskSize()));
      TzeTileData out{up.data(), up.data() + tile.dataSize(), 0};
      tile.interpolate(src, out);
      const int32_t n = tile.encode(up.data(), out.length, k.quality);
      ASSERT_EQ(DB_execute_insert_tile(s, 0, rec.rasterband_id, 0, 0, 1,
                                       reinterpret_cast<unsigned char*>(tile.encodedData()), n),
                0)
          << layer->log();
    }
    ASSERT_EQ(db_commit_ddlsql(layer->get()), 0);
    DB_stream_close(s, 1, 1);
    std::free(s);

    // Read back through a client's query stream, band by band and level by level.
    TZ_STREAM* stream = nullptr;
    _TZ_QueryInfo* q = nullptr;
    ASSERT_EQ(TZ_stream_create(conn, &stream), 0);
    ASSERT_EQ(TZ_queryinfo_create(&q), 0);
    const char* query_tables[] = {"scenes"};
    const char* query_columns[] = {"img"};
    ASSERT_EQ(TZ_queryinfo_set_tables(q, 1, query_tables), 0);
    ASSERT_EQ(TZ_queryinfo_set_columns(q, 1, query_columns), 0);
    ASSERT_EQ(TZ_stream_query_with_info(stream, q), 0) << why(conn);
    for (const _TZ_RasterBandRecord& rec : bands) {
      const int b = rec.sequence_nbr - 1;
      SCOPED_TRACE("band " + std::to_string(b + 1));
      TzeRasterBand view(&rec);
      nodax::TzeRasterTile tile(view, nullptr);

      // Level 0: the GeoTIFF's pixels (bit for bit for lossless codes), nodata exactly where GDAL has it. What
      // came back is kept as an image for the statistics' reference.
      auto level0 = read_tiles(stream, raster_id, rec.sequence_nbr, rec, 0);
      ASSERT_EQ(level0.size(), 4u);
      std::vector<char> stored(size_t(kSize) * kSize * size_t(pixel_bytes));
      double worst_level0 = 0;
      for (auto& [pos, bytes] : level0) {
        Decoded d{bytes, tile};
        for (int ty = 0; ty < kTile; ++ty)
          for (int tx = 0; tx < kTile; ++tx) {
            const int y = pos.first * kTile + ty, x = pos.second * kTile + tx;
            const double want = geotiff(pixels, kSize, b, y, x);
            const bool want_valid = !nodata || want != nodata_value;
            ASSERT_EQ(d.valid(ty, tx), want_valid) << y << "," << x;
            tile.writePixelFunc()(stored.data(), y * kSize + x, want_valid ? d.at(ty, tx) : want);
            if (want_valid) {
              ASSERT_LE(std::fabs(d.at(ty, tx) - want), k.max_error) << y << "," << x;
              worst_level0 = std::max(worst_level0, std::fabs(d.at(ty, tx) - want));
            }
          }
      }

      // Level 1 against gdaladdo. Nearest: the general kernel (tiles of 50, not a multiple of 4) takes the upper
      // left pixel of each block, as gdaladdo does: exact wherever that pixel is valid. Bilinear and cubic: the
      // pyramid's 2 x 2 box and 4 x 4 B-spline against gdaladdo's kernels stretched to the factor 2 differ by the
      // surface's curvature times the difference of the kernels' second moments, under 0.4% of the surface's
      // amplitude: the bound is 0.5% inside plus one unit of rounding for integer data (seen: 21 of 20000 for
      // 16-bit bilinear, 0.034 of 50 for float cubic), and 3% on the two outermost rows and columns, where GDAL
      // repeats edge pixels and the pyramid leaves samples out (seen: 214 and 0.097). Compared only where no
      // nodata lies under GDAL's kernel (8 x 8 source pixels), since GDAL reweights around nodata.
      if (k.max_error > 0) {
        EXPECT_GT(worst_level0, 0) << "a lossy code that changes nothing was not applied";
      }

      auto level1 = read_tiles(stream, raster_id, rec.sequence_nbr, rec, 1);
      ASSERT_EQ(level1.size(), 1u);
      ASSERT_EQ(level1.begin()->first, std::make_pair(0, 0));
      Decoded d{level1.begin()->second, tile};
      const bool nearest = k.interpolation == RASTER_INTERPOLATION_NEAREST;
      double worst_inside = 0, worst_border = 0;
      for (int r = 0; r < kTile; ++r)
        for (int c = 0; c < kTile; ++c) {
          auto invalid = [&](int y, int x) {
            return nodata && geotiff(pixels, kSize, b, std::clamp(y, 0, kSize - 1), std::clamp(x, 0, kSize - 1)) ==
                                 nodata_value;
          };
          const bool any = !invalid(2 * r, 2 * c) || !invalid(2 * r, 2 * c + 1) || !invalid(2 * r + 1, 2 * c) ||
                           !invalid(2 * r + 1, 2 * c + 1);
          ASSERT_EQ(d.valid(r, c), any) << "nodata stays invalid: " << r << "," << c;
          const double gdal = geotiff(overview, kTile, b, r, c);
          if (nearest) {
            if (!invalid(2 * r, 2 * c)) {
              ASSERT_LE(std::fabs(d.at(r, c) - gdal), k.max_error) << r << "," << c;
            }
            continue;
          }
          bool clear = true;
          for (int y = 2 * r - 3; y <= 2 * r + 4 && clear; ++y)
            for (int x = 2 * c - 3; x <= 2 * c + 4 && clear; ++x) clear = !invalid(y, x);
          if (!clear) continue;
          const bool border = r < 2 || c < 2 || r >= kTile - 2 || c >= kTile - 2;
          double& worst = border ? worst_border : worst_inside;
          worst = std::max(worst, std::fabs(d.at(r, c) - gdal));
        }
      const double rounding = k.pixel_type == RASTER_PIXEL_FLOAT32 ? 0 : 1;
      EXPECT_LE(worst_inside, 0.005 * k.amplitude + rounding);
      EXPECT_LE(worst_border, 0.03 * k.amplitude + rounding);

      // Statistics over the stored tiles through a session's store, against gdalinfo on what is stored: the
      // GeoTIFF itself for lossless codes, the decoded level 0 for lossy ones. GDAL's standard deviation is the
      // population one, ours the sample one. Byte bands: the histogram bin by bin; wider bands are binned apart
      // (ours by the range found), so only their totals are compared.
      srvr_info server{};
      server.conn = layer->get();
      TZS_wstrncpy(server.user_name, user16.c_str(), DB_USER_LEN - 1);
      std::copy(std::begin(stream_spec), std::end(stream_spec), server.stream_spec);
      RasterBandUtil util(&server, &rec, 0);
      TzeStatistics* stats = nullptr;
      int32_t count = 0;
      try {
        util.calculateStats(&stats, count);
      } catch (int code) {
        FAIL() << "statistics: " << code << " " << layer->log();
      }
      ASSERT_EQ(count, 1);
      // A file per band: gdalinfo keeps the statistics it computed beside the file and would answer them again.
      const std::string name = "stored" + std::to_string(b + 1);
      dir.write_envi(name, stored.data(), stored.size(), kSize, kSize, k.envi, k.nodata);
      GdalStats g = k.max_error > 0 ? gdalinfo_stats(dir, name + ".raw") : gdalinfo_stats(dir, "img.tif", b + 1);
      const double n = double(stats->count);
      EXPECT_NEAR(n / (kSize * kSize) * 100, g.valid_percent, 0.006);
      // gdalinfo prints the bounds to about 7 significant digits: integers come out exact, floats nearly.
      EXPECT_NEAR(stats->minimum, g.min, 1e-6 * std::fabs(g.min));
      EXPECT_NEAR(stats->maximum, g.max, 1e-6 * std::fabs(g.max));
      EXPECT_NEAR(stats->getMean(), g.mean, 1e-9 * std::max(1.0, std::fabs(g.mean)));
      EXPECT_NEAR(stats->getStdDev(), g.stddev * std::sqrt(n / (n - 1)), 1e-7 * g.stddev);
      ASSERT_EQ(g.buckets.size(), 256u);
      double total = 0;
      for (int i = 0; i < stats->bin_count; ++i) total += stats->histogram[i];
      EXPECT_EQ(total, n);
      if (k.pixel_type == RASTER_PIXEL_UINT8) {
        EXPECT_EQ(std::vector<double>(stats->histogram, stats->histogram + 256), g.buckets);
      }
    }
    TZ_queryinfo_free(q);
    TZ_stream_free(stream);
  }
}

}  // namespace
}  // namespace pelmar::testing
