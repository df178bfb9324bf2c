// raster_band_e2e_test.cpp: the raster band requests through the listener, a session and the client calls: band
// statistics computed by the band alteration (137) over the tiles of rasters a client loaded through the insert
// exchange, from the pixels of images that GDAL writes as GeoTIFFs (8-bit with nodata, 16-bit, float32 with nodata,
// 3-band RGB), read back through the band object request (249) and compared with gdalinfo -stats -hist; band
// objects stored and replaced by 137; and the refusals of 137, 138 and 139, each read whole and followed by a
// request the session still serves, with the band row and its objects as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_gdal.h"
#include "test_listener.h"
#include "test_raster_client.h"
#include "testdb.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_session.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster.h"
#include "tze/tze_string.h"

namespace pelmar::testing {
namespace {

constexpr int kSize = 100;  // image width and height
constexpr int kTile = 50;   // 2 x 2 tiles at level 0
constexpr int32_t kSlot = 65536;  // the session's raster buffer: a load holds a few tiles
constexpr int32_t kRestrictBandEdits = 0x400;  // registration flag: band edits reserved to the table's application

// A band object as serializers write it: its length (big-endian) first, then `fill`.
std::string object(int32_t length, char fill) {
  std::string o(size_t(length), fill);
  for (int i = 0; i < 4; ++i) o[size_t(i)] = char((uint32_t(length) >> (24 - 8 * i)) & 0xff);
  return o;
}

// The login user's table "scenes" (id, img) with a raster column on img; TLMINTERVAL 0, so that registration flags
// set behind the sessions' backs are seen by the next session.
class RasterBandRequests : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    ListenerBase::SetUp();
    schema = "\"" + pg_settings().user + "\"";
    inst.db.exec("DELETE FROM tze.server_config WHERE prop_name = 'TLMINTERVAL'; "
                 "INSERT INTO tze.server_config VALUES ('TLMINTERVAL', NULL, 0); "
                 "CREATE SCHEMA IF NOT EXISTS " + schema + "; "
                 "CREATE TABLE " + schema + ".scenes (id integer NOT NULL, img integer)");
    ASSERT_EQ(connect(&conn), 0);
    ASSERT_EQ(client_raster_column(conn, u"scenes", u"img", &column_id), 0) << why(conn);
    ASSERT_EQ(use_slot(), 0) << why(conn);
  }
  void TearDown() override {
    TZ_connection_free(conn);
    ListenerBase::TearDown();
  }

  // Registers `table` and gives it the raster column img with the mask given; the column's id.
  int32_t raster_column(const char16_t* table, int32_t mask) {
    _TZ_Registration r{};
    std::memcpy(r.tag, "ReG", 4);
    TZS_wstrcpy(r.table_name, table);
    r.minimum_id = 1;
    EXPECT_EQ(TZ_registration_create(conn, &r), 0) << why(conn);
    _TZ_RasterColumnRecord c{};
    TZS_wstrcpy(c.table_name, table);
    TZS_wstrcpy(c.raster_column, u"img");
    c.minimum_id = 1;
    c.rastercolumn_mask = mask;
    EXPECT_EQ(TZ_rastercolumn_create(conn, &c), 0) << why(conn);
    std::string name(table, table + std::char_traits<char16_t>::length(table));
    EXPECT_EQ(TZ_rastercolumn_get_by_name(conn, name.c_str(), "img", &c), 0) << why(conn);
    TZ_rastercolumn_free(&c);
    return c.rastercolumn_id;
  }

  int use_slot() {
    int32_t spec[10];
    if (int rc = TZ_connection_get_stream_spec(conn, spec)) return rc;
    spec[9] = kSlot;
    return TZ_connection_set_stream_spec(conn, spec);
  }

  void reconnect() {
    TZ_connection_free(conn);
    ASSERT_EQ(connect(&conn), 0);
    ASSERT_EQ(use_slot(), 0) << why(conn);
  }

  // A band of kSize x kSize pixels in kTile x kTile tiles; samples 3 makes it pixel-interleaved.
  _TZ_RasterBandRecord band_record(int32_t pixel_type, int32_t compression, int samples, int seq) const {
    _TZ_RasterBandRecord b{};
    b.rastercolumn_id = column_id;
    b.sequence_nbr = seq;
    b.band_types = raster_types_word(pixel_type, compression, samples == 3 ? 1 : 0);
    b.band_width = b.band_height = kSize;
    b.block_width = b.block_height = kTile;
    b.eminx = b.eminy = 1;  // no map extent: the tile grid starts at the band's first tile
    return b;
  }

  // A raster with the bands given (created, then attached); their ids and raster id go into the records.
  int32_t make_raster(std::vector<_TZ_RasterBandRecord>& bands) {
    _TZ_RasterRecord r{0, 0, column_id, u"scene"};
    int32_t raster = 0;
    EXPECT_EQ(TZ_raster_create(conn, &r, &raster), 0) << why(conn);
    for (_TZ_RasterBandRecord& b : bands) {
      EXPECT_EQ(TZ_rasterband_create(conn, &b, nullptr, 0, &b.rasterband_id), 0) << why(conn);
      EXPECT_EQ(TZ_raster_add_band(conn, column_id, b.rasterband_id, raster), 0) << why(conn);
      b.raster_id = raster;
    }
    return raster;
  }

  // Loads row `id` of scenes: a raster of kSize x kSize pixels in kTile tiles with `count` bands of a pixel type
  // and compression code, value(band, y, x) for each pixel, invalid where it equals the nodata value given; the
  // session builds its pyramid. The bands as stored (request 140), in the order of the band list.
  std::vector<_TZ_RasterBandRecord> load(int32_t id, int32_t pixel_type, int32_t compression, int count,
                                         const std::function<double(int, int, int)>& value, const double* nodata) {
    _TZ_RasterAttrRecord a{};
    a.tile_width = a.tile_height = kTile;
    a.raster_width = a.raster_height = kSize;
    a.band_count = count;
    a.pixel_type = pixel_type;
    a.compression = compression;
    a.max_level = -1;
    a.interpolation = RASTER_INTERPOLATION_NEAREST;
    a.extent[0] = a.extent[1] = 1;  // no map extent: the tile grid starts at the raster's first tile
    std::vector<int32_t> ids;
    int32_t band_index = -1, last_band = 0;
    const int rc = client_load_raster(
        conn, "scenes", "img", column_id, id, a,
        [&](const _TZ_RasterBandRecord& band, int row, int col) {
          if (band.rasterband_id != last_band) last_band = band.rasterband_id, ++band_index;
          auto at = [&](int i) { return value(band_index, row * kTile + i / kTile, col * kTile + i % kTile); };
          return client_encode_tile(band.band_types, kTile, kTile, 0, at,
                                    [&](int i) { return nodata == nullptr || at(i) != *nodata; });
        },
        &ids);
    EXPECT_EQ(rc, 0) << why(conn);
    std::vector<_TZ_RasterBandRecord> bands(ids.size());
    for (size_t b = 0; b < ids.size(); ++b) {
      EXPECT_EQ(TZ_rasterband_get_by_id(conn, column_id, ids[b], &bands[b]), 0) << why(conn);
    }
    return bands;
  }

  // The band's object of `kind` through request 249 ("" when it has none); -1 into *rc on failure.
  std::string get_object(int32_t band_id, int32_t kind, int32_t raster, int* rc = nullptr) {
    std::vector<char> buf(1 << 20);
    int32_t len = -1;
    const int code = TZ_rasterband_get_object(conn, column_id, band_id, kind, raster, buf.data(),
                                              int32_t(buf.size()), &len);
    if (rc != nullptr) *rc = code;
    if (rc == nullptr) {
      EXPECT_EQ(code, 0) << why(conn);
    }
    return code == 0 ? std::string(buf.data(), size_t(len)) : "";
  }

  std::string table_of(const char* kind) const { return schema + ".tze_" + kind + "_" + std::to_string(column_id); }
  std::string one(const std::string& sql) { return inst.db.query(sql).at(0); }
  // Every band row and band object as stored, for a check that a refusal changed nothing.
  std::string stored() {
    return one("SELECT (SELECT string_agg(row_to_json(b)::text, ',' ORDER BY rasterband_id) FROM " + table_of("bnd") +
               " b) || ' / ' || (SELECT coalesce(string_agg(rasterband_id || ':' || type || ':' || md5(object), ',' "
               "ORDER BY rasterband_id, type), '') FROM " + table_of("aux") + ")");
  }

  // The session still serves requests, in step: the raster column read back by id.
  void expect_serving() {
    _TZ_RasterColumnRecord c{};
    EXPECT_EQ(TZ_rastercolumn_get_by_id(conn, column_id, &c), 0) << why(conn);
    EXPECT_EQ(std::u16string(c.table_name), u"scenes");
    TZ_rastercolumn_free(&c);
  }

  std::string schema;
  TZ_CONNECTION* conn = nullptr;
  int32_t column_id = 0;
};

bool hole(int y, int x) { return (y - 30) * (y - 30) + (x - 60) * (x - 60) < 150 || (x >= 80 && x < 85); }
double smooth(double mid, double amplitude, int s, int y, int x) {
  return mid + amplitude * std::sin((x + 7 * s) / 20.0) * std::cos((y + 3 * s) / 25.0);
}

// One kind of image: pixel type, bands, codec, nodata and pixels; limits: the statistics request asks for GDAL's 256
// buckets as its break values (kind 5) rather than the automatic histogram (of unit bins for 8-bit bands).
struct ImageKind {
  const char* name;
  int32_t pixel_type;
  EnviType envi;
  int bands;
  int32_t compression;
  const char* nodata;
  bool limits;
  std::function<double(int, int, int)> value;
};

const ImageKind kKinds[] = {
    {"8-bit with nodata", RASTER_PIXEL_UINT8, EnviType::Byte, 1, 1, "0", false,
     [](int s, int y, int x) { return hole(y, x) ? 0.0 : std::round(std::max(1.0, smooth(128, 100, s, y, x))); }},
    {"16-bit", RASTER_PIXEL_UINT16, EnviType::UInt16, 1, 4, "", true,
     [](int s, int y, int x) { return std::round(smooth(30000, 20000, s, y, x)); }},
    // NaN pixels stay valid in the tiles' masks; statistics leave them out, as GDAL does.
    {"float32 with nodata and NaN", RASTER_PIXEL_FLOAT32, EnviType::Float32, 1, 5, "-9999", true,
     [](int s, int y, int x) {
       return hole(y, x) ? -9999.0 : (x * 7 + y * 3) % 97 == 0 ? double(NAN) : double(float(smooth(10, 50, s, y, x)));
     }},
    {"3-band RGB", RASTER_PIXEL_UINT8, EnviType::Byte, 3, 1, "", false,
     [](int s, int y, int x) { return std::round(smooth(128, 100, s, y, x)); }},
};

// Statistics through request 137 and read back through request 249 agree with gdalinfo -stats -hist on the
// GeoTIFF of the same pixels: the count of valid pixels, the bounds, the mean and the standard deviation (GDAL's
// is the population one, ours the sample one), and the histogram bucket by bucket (8-bit: unit bins; wider: GDAL's
// bucket limits asked for as break values, where a pixel on a limit may fall either side).
TEST_F(RasterBandRequests, StatisticsOfTheBandAlterationAgreeWithGdalinfo) {
  if (!have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  for (const ImageKind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const bool nodata = k.nodata[0] != 0;
    const double nodata_value = nodata ? std::stod(k.nodata) : 0;
    GdalFolder dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<_TZ_RasterBandRecord> bands =
        load(int32_t(&k - kKinds) + 1, k.pixel_type, k.compression, k.bands, k.value, nodata ? &nodata_value : nullptr);
    ASSERT_EQ(bands.size(), size_t(k.bands));
    const int32_t raster = bands[0].raster_id;

    // The same pixels as a GeoTIFF, band after band.
    const auto write = client_pixel_writer(k.pixel_type);
    ASSERT_NE(write, nullptr);
    const int pixel_bytes = (k.pixel_type >> 3) / 8;
    std::vector<char> raw(size_t(k.bands) * kSize * kSize * size_t(pixel_bytes));
    for (int s = 0; s < k.bands; ++s)
      for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) write(raw.data(), (s * kSize + y) * kSize + x, k.value(s, y, x));
    dir.write_envi("src", raw.data(), raw.size(), kSize, kSize, k.envi, k.nodata, k.bands);
    int status = 0;
    const std::string log = dir.run("gdal_translate -q -of GTiff src.raw img.tif", &status);
    ASSERT_EQ(status, 0) << log;

    for (int s = 0; s < k.bands; ++s) {
      SCOPED_TRACE("band " + std::to_string(s + 1));
      double lo = INFINITY, hi = -INFINITY;
      for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
          const double v = k.value(s, y, x);
          if (!std::isnan(v) && (!nodata || v != nodata_value)) lo = std::min(lo, v), hi = std::max(hi, v);
        }
      // GDAL's buckets of a band wider than 8 bits: 256 from the minimum to the maximum, widened by half a bucket.
      const double half = (hi - lo) / (2 * 255), from = lo - half, to = hi + half;
      std::vector<double> inner;
      for (int i = 1; i < 256; ++i) inner.push_back(from + i * (to - from) / 256);
      TZ_RasterBandObjects request{};
      request.bin_function = k.limits ? 5 : 1;
      request.bin_count = k.limits ? 256 : 0;
      request.breaks = inner.data();
      _TZ_RasterBandRecord alter = bands[size_t(s)];
      alter.band_flags |= RASTER_FLAG_STATISTICS;
      ASSERT_EQ(TZ_rasterband_alter(conn, &alter, TZ_BAND_ALTER_COMPUTE_STATS, &request), 0) << why(conn);

      const std::string bytes = get_object(bands[size_t(s)].rasterband_id, RASTER_OBJECT_STATISTICS, raster);
      TZ_RASTERBAND_STATS got{};
      ASSERT_EQ(TZS_rasterband_stats_deserialize(bytes.data(), int32_t(bytes.size()), &got), 0);
      const GdalStats g = gdalinfo_stats(dir, "img.tif", s + 1);
      double n = 0;
      for (int i = 0; i < got.bins; ++i) n += got.histogram[i];
      EXPECT_NEAR(n / (kSize * kSize) * 100, g.valid_percent, 0.006);
      EXPECT_NEAR(got.min, g.min, 1e-6 * std::fabs(g.min));
      EXPECT_NEAR(got.max, g.max, 1e-6 * std::fabs(g.max));
      EXPECT_NEAR(got.mean, g.mean, 1e-9 * std::max(1.0, std::fabs(g.mean)));
      EXPECT_NEAR(got.stddev, g.stddev * std::sqrt(n / (n - 1)), 1e-7 * g.stddev);
      ASSERT_EQ(got.bins, 256);
      std::vector<double> histogram(got.histogram, got.histogram + got.bins);
      if (!k.limits) {
        EXPECT_EQ(got.histogram_kind, 2);
        EXPECT_EQ(histogram, g.buckets);
      } else {
        EXPECT_EQ(got.histogram_kind, 5);
        EXPECT_EQ(got.breaks[0], got.min);
        EXPECT_EQ(got.breaks[256], got.max);
        EXPECT_EQ(std::vector<double>(got.breaks + 1, got.breaks + 256), inner);
        // Pixels within rounding of a limit may fall on either side of it, in GDAL as here.
        int on_limit = 0;
        for (int y = 0; y < kSize; ++y)
          for (int x = 0; x < kSize; ++x) {
            const double v = k.value(s, y, x), at = (v - from) * 256 / (to - from);
            if ((!nodata || v != nodata_value) && std::fabs(at - std::round(at)) < 1e-6) ++on_limit;
          }
        double moved = 0;
        ASSERT_EQ(g.buckets.size(), 256u);
        for (int i = 0; i < 256; ++i) moved += std::fabs(histogram[size_t(i)] - g.buckets[size_t(i)]);
        EXPECT_LE(moved, 2 * on_limit);
      }
      TZS_rasterband_stats_free(&got);
    }
  }
}

// Band objects through request 137 and back through 249: each object travels only when its mask bit is given and
// the band has its flag; a later one replaces the stored one; the band row is rewritten, but its raster stays the
// one it is attached to whatever raster id the record carries. A statistics object given as it is is stored as it
// is.
TEST_F(RasterBandRequests, BandObjectsAreStoredAndReplaced) {
  std::vector<_TZ_RasterBandRecord> bands = {band_record(RASTER_PIXEL_UINT8, 1, 1, 1)};
  const int32_t raster = make_raster(bands);
  _TZ_RasterBandRecord b = bands[0];
  const std::string colormap = object(40, 'c'), transform = object(24, 't'), metadata = object(1000, 'm'),
                    statistics = object(96, 's');
  TZ_RasterBandObjects o{};
  o.colormap = colormap.data();
  o.colormap_len = int32_t(colormap.size());
  o.transform = transform.data();
  o.transform_len = int32_t(transform.size());
  o.metadata = metadata.data();
  o.metadata_len = int32_t(metadata.size());
  o.statistics = statistics.data();
  o.statistics_len = int32_t(statistics.size());
  const int32_t all = TZ_BAND_ALTER_COLORMAP | TZ_BAND_ALTER_STATS_OBJECT | TZ_BAND_ALTER_TRANSFORM |
                      TZ_BAND_ALTER_METADATA;

  // The flags name the objects that travel: without them nothing is stored.
  ASSERT_EQ(TZ_rasterband_alter(conn, &b, all, &o), 0) << why(conn);
  EXPECT_EQ(one("SELECT count(*) FROM " + table_of("aux")), "0");
  b.band_flags |= RASTER_FLAG_COLORMAP | RASTER_FLAG_TRANSFORM | RASTER_FLAG_METADATA | RASTER_FLAG_STATISTICS;
  TZS_wstrcpy(b.name, u"near infrared");
  b.raster_id = raster + 7;
  ASSERT_EQ(TZ_rasterband_alter(conn, &b, all, &o), 0) << why(conn);
  EXPECT_EQ(get_object(b.rasterband_id, RASTER_OBJECT_COLORMAP, raster), colormap);
  EXPECT_EQ(get_object(b.rasterband_id, RASTER_OBJECT_TRANSFORM, raster), transform);
  EXPECT_EQ(get_object(b.rasterband_id, RASTER_OBJECT_METADATA, raster), metadata);
  EXPECT_EQ(get_object(b.rasterband_id, RASTER_OBJECT_STATISTICS, raster), statistics);
  _TZ_RasterBandRecord back{};
  ASSERT_EQ(TZ_rasterband_get_by_id(conn, column_id, b.rasterband_id, &back), 0) << why(conn);
  EXPECT_EQ(std::u16string(back.name), u"near infrared");
  EXPECT_EQ(back.band_flags, b.band_flags);
  EXPECT_EQ(back.raster_id, raster);

  // Only the objects the mask names are replaced.
  const std::string second = object(48, 'C');
  o.colormap = second.data();
  o.colormap_len = int32_t(second.size());
  ASSERT_EQ(TZ_rasterband_alter(conn, &b, TZ_BAND_ALTER_COLORMAP, &o), 0) << why(conn);
  EXPECT_EQ(get_object(b.rasterband_id, RASTER_OBJECT_COLORMAP, raster), second);
  EXPECT_EQ(get_object(b.rasterband_id, RASTER_OBJECT_METADATA, raster), metadata);
  EXPECT_EQ(one("SELECT count(*) FROM " + table_of("aux")), "4");
}

// The refusals of request 137, each after its whole record and objects are read: the session goes on in step, and
// the band row and every band object are as they were, also inside a user transaction that is then committed.
TEST_F(RasterBandRequests, RefusedAlterationsChangeNothing) {
  // A raster of two 8-bit bands, a 16-bit one (whose histogram follows the request), both loaded with their tiles,
  // and a band without tiles.
  const std::vector<_TZ_RasterBandRecord> bands =
      load(1, RASTER_PIXEL_UINT8, 1, 2, [](int, int y, int x) { return double((x + y) % 200); }, nullptr);
  const std::vector<_TZ_RasterBandRecord> wides =
      load(2, RASTER_PIXEL_UINT16, 1, 1, [](int, int y, int x) { return 100.0 * (x + y); }, nullptr);
  ASSERT_EQ(bands.size(), 2u);
  ASSERT_EQ(wides.size(), 1u);
  std::vector<_TZ_RasterBandRecord> empty = {band_record(RASTER_PIXEL_UINT8, 1, 1, 1)};
  make_raster(empty);
  const int32_t raster = bands[0].raster_id;
  _TZ_RasterBandRecord b = bands[0];
  b.band_flags |= RASTER_FLAG_COLORMAP | RASTER_FLAG_METADATA | RASTER_FLAG_STATISTICS;
  const std::string colormap = object(40, 'c'), metadata = object(64, 'm');
  TZ_RasterBandObjects o{};
  o.colormap = colormap.data();
  o.colormap_len = int32_t(colormap.size());
  o.metadata = metadata.data();
  o.metadata_len = int32_t(metadata.size());
  ASSERT_EQ(TZ_rasterband_alter(conn, &b, TZ_BAND_ALTER_COLORMAP | TZ_BAND_ALTER_METADATA, &o), 0) << why(conn);
  _TZ_RasterBandRecord wide = wides[0];
  wide.band_flags |= RASTER_FLAG_STATISTICS;

  const std::string other_colormap = object(40, 'x');
  std::string lying = object(64, 'y');
  lying[3] = 60;
  const double descending[] = {500, 400, 600};
  const double ascending[] = {20, 40, 60};
  struct Case {
    const char* what;
    std::function<void(_TZ_RasterBandRecord&, TZ_RasterBandObjects&)> change;
    int32_t mask;
    int expect;
  };
  const Case cases[] = {
      {"statistics over a band of another width", [](auto& r, auto&) { r.band_width = 120; },
       TZ_BAND_ALTER_COMPUTE_STATS | TZ_BAND_ALTER_COLORMAP, TZE_RASTER_STORAGE_UNSUPPORTED},
      {"statistics over a band of another tile origin", [](auto& r, auto&) { r.block_origin_x = 3; },
       TZ_BAND_ALTER_COMPUTE_STATS, TZE_RASTER_STORAGE_UNSUPPORTED},
      {"a metadata block whose length word lies",
       [&](auto&, auto& x) {
         x.metadata = lying.data();
         x.metadata_len = int32_t(lying.size());
       },
       TZ_BAND_ALTER_COLORMAP | TZ_BAND_ALTER_METADATA, TZE_INVALID_RASTER_DATA},
      {"break values that do not ascend",
       [&](auto& r, auto& x) {
         r = wide;
         x.bin_function = 5;
         x.bin_count = 4;
         x.breaks = descending;
       },
       TZ_BAND_ALTER_COMPUTE_STATS, TZE_INVALID_RASTERBAND_STATS},
      {"more bins than a statistics object holds",
       [&](auto& r, auto& x) {
         r = wide;
         x.bin_function = 3;
         x.bin_count = 5000;
       },
       TZ_BAND_ALTER_COMPUTE_STATS, TZE_INVALID_RASTERBAND_STATS},
      {"a sequence number another band has", [](auto& r, auto&) { r.sequence_nbr = 2; },
       TZ_BAND_ALTER_COLORMAP | TZ_BAND_ALTER_METADATA, TZE_RASTERBAND_SEQUENCE_EXISTS},
      {"a band that does not exist", [](auto& r, auto&) { r.rasterband_id += 100; }, TZ_BAND_ALTER_COLORMAP,
       TZE_RASTERBAND_NOEXIST},
      {"statistics of a band without tiles",
       [&](auto& r, auto& x) {
         r = empty[0];
         r.band_flags |= RASTER_FLAG_STATISTICS;
         x.bin_function = 5;
         x.bin_count = 4;
         x.breaks = ascending;
       },
       TZ_BAND_ALTER_COMPUTE_STATS, TZE_INVALID_RASTERBAND_STATS},
  };
  for (bool in_transaction : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (in_transaction ? ", in a user transaction" : ""));
      const std::string before = stored();
      _TZ_RasterBandRecord r = b;
      TZS_wstrcpy(r.name, u"changed");
      TZ_RasterBandObjects x{};
      x.colormap = other_colormap.data();
      x.colormap_len = int32_t(other_colormap.size());
      x.metadata = other_colormap.data();
      x.metadata_len = int32_t(other_colormap.size());
      x.bin_function = 1;
      k.change(r, x);
      if (in_transaction) {
        ASSERT_EQ(TZ_connection_start_transaction(conn), 0) << why(conn);
      }
      EXPECT_EQ(TZ_rasterband_alter(conn, &r, k.mask, &x), k.expect) << why(conn);
      if (in_transaction) {
        ASSERT_EQ(TZ_connection_commit_transaction(conn), 0) << why(conn);
      }
      // A later request of the session commits whatever it left open.
      expect_serving();
      _TZ_RasterRecord unused{0, 0, column_id, u"later"};
      int32_t later = 0;
      ASSERT_EQ(TZ_raster_create(conn, &unused, &later), 0) << why(conn);
      EXPECT_EQ(stored(), before);
    }
  }
  EXPECT_EQ(get_object(b.rasterband_id, RASTER_OBJECT_COLORMAP, raster), colormap);
  // The wide band takes a histogram of the bins asked for once the request is sound.
  TZ_RasterBandObjects x{};
  x.bin_function = 5;
  x.bin_count = 4;
  x.breaks = ascending;
  ASSERT_EQ(TZ_rasterband_alter(conn, &wide, TZ_BAND_ALTER_COMPUTE_STATS, &x), 0) << why(conn);
  const std::string bytes = get_object(wide.rasterband_id, RASTER_OBJECT_STATISTICS, wide.raster_id);
  TZ_RASTERBAND_STATS got{};
  ASSERT_EQ(TZS_rasterband_stats_deserialize(bytes.data(), int32_t(bytes.size()), &got), 0);
  ASSERT_EQ(got.bins, 4);
  // Pixels 100 * (x + y) for x, y in 0..99: one (0) below 20, none up to 60, every other one above.
  EXPECT_EQ(std::vector<double>(got.breaks, got.breaks + 5), (std::vector<double>{0, 20, 40, 60, 19800}));
  EXPECT_EQ(std::vector<double>(got.histogram, got.histogram + 4), (std::vector<double>{1, 0, 0, 9999}));
  TZS_rasterband_stats_free(&got);
}

// A band created with its colormap: when the band row fails, the colormap goes too (outside a user transaction
// and inside one that is then committed), and a later request commits nothing of it.
TEST_F(RasterBandRequests, ACreatedBandTakesItsColormapOrNothing) {
  const std::string colormap = object(40, 'c');
  _TZ_RasterBandRecord b = band_record(RASTER_PIXEL_UINT8, 1, 1, 1);
  b.band_flags = RASTER_FLAG_COLORMAP;
  int32_t id = 0;
  ASSERT_EQ(TZ_rasterband_create(conn, &b, colormap.data(), int32_t(colormap.size()), &id), 0) << why(conn);
  EXPECT_EQ(get_object(id, RASTER_OBJECT_COLORMAP, 0), colormap);

  inst.db.exec("CREATE FUNCTION public.refuse_band() RETURNS trigger LANGUAGE plpgsql AS "
               "$$BEGIN RAISE EXCEPTION 'band row refused'; END$$; "
               "CREATE TRIGGER refuse_band BEFORE INSERT ON " + table_of("bnd") +
               " FOR EACH ROW EXECUTE FUNCTION public.refuse_band()");
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a user transaction" : "alone");
    if (in_transaction) {
      ASSERT_EQ(TZ_connection_start_transaction(conn), 0) << why(conn);
    }
    EXPECT_EQ(TZ_rasterband_create(conn, &b, colormap.data(), int32_t(colormap.size()), &id), TZE_DBMS_ERROR);
    if (in_transaction) {
      ASSERT_EQ(TZ_connection_commit_transaction(conn), 0) << why(conn);
    }
    _TZ_RasterRecord r{0, 0, column_id, u"later"};
    int32_t raster = 0;
    ASSERT_EQ(TZ_raster_create(conn, &r, &raster), 0) << why(conn);
    EXPECT_EQ(one("SELECT count(*) FROM " + table_of("aux")) + "/" + one("SELECT count(*) FROM " + table_of("bnd")),
              "1/1");
  }
  inst.db.exec("DROP TRIGGER refuse_band ON " + table_of("bnd") + "; DROP FUNCTION public.refuse_band()");
}

// Deleting a band of a table whose band edits are reserved to its application is refused until the session declares application ids;
// then the band goes with its tiles and objects. A table whose registration is gone answers the registration
// lookup's code, not -289.
TEST_F(RasterBandRequests, BandDeletionFollowsTheTablesRestriction) {
  const std::vector<_TZ_RasterBandRecord> bands =
      load(1, RASTER_PIXEL_UINT8, 1, 1, [](int, int y, int x) { return double(x ^ y); }, nullptr);
  ASSERT_EQ(bands.size(), 1u);
  const int32_t raster = bands[0].raster_id, band = bands[0].rasterband_id;
  _TZ_RasterBandRecord b = bands[0];
  b.band_flags |= RASTER_FLAG_STATISTICS;
  TZ_RasterBandObjects o{};
  o.bin_function = 1;
  ASSERT_EQ(TZ_rasterband_alter(conn, &b, TZ_BAND_ALTER_COMPUTE_STATS, &o), 0) << why(conn);
  auto rows = [&] {
    const std::string id = std::to_string(band);
    return one("SELECT count(*) FROM " + table_of("bnd") + " WHERE rasterband_id = " + id) + "/" +
           one("SELECT count(*) FROM " + table_of("blk") + " WHERE rasterband_id = " + id) + "/" +
           one("SELECT count(*) FROM " + table_of("aux") + " WHERE rasterband_id = " + id);
  };
  // Level 0's four tiles and the pyramid's.
  const std::string tiles = one("SELECT count(*) FROM " + table_of("blk") + " WHERE rasterband_id = " +
                                std::to_string(band));
  ASSERT_GE(std::stoi(tiles), 4);
  ASSERT_EQ(rows(), "1/" + tiles + "/1");

  inst.db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " + std::to_string(kRestrictBandEdits) +
               " WHERE table_name = 'scenes'");
  ASSERT_NO_FATAL_FAILURE(reconnect());
  EXPECT_EQ(TZ_rasterband_delete(conn, column_id, band), TZE_OPERATION_RESTRICTED);
  EXPECT_EQ(rows(), "1/" + tiles + "/1");
  expect_serving();
  const int32_t ids[1] = {7};
  ASSERT_EQ(TZ_connection_set_application_ids(conn, 1, ids), 0) << why(conn);
  ASSERT_EQ(TZ_rasterband_delete(conn, column_id, band), 0) << why(conn);
  EXPECT_EQ(rows(), "0/0/0");
  _TZ_RasterBandRecord* list = nullptr;
  int32_t count = -1;
  ASSERT_EQ(TZ_rasterband_get_list(conn, column_id, raster, &list, &count), 0) << why(conn);
  EXPECT_EQ(count, 0);
  TZ_rasterband_free_list(list);

  std::vector<_TZ_RasterBandRecord> more = {band_record(RASTER_PIXEL_UINT8, 1, 1, 1)};
  make_raster(more);
  inst.db.exec("DELETE FROM tze.table_registry WHERE table_name = 'scenes'");
  ASSERT_NO_FATAL_FAILURE(reconnect());
  EXPECT_EQ(TZ_rasterband_delete(conn, column_id, more[0].rasterband_id), TZE_TABLE_NOREGISTERED);
  expect_serving();
}

// A stored band object shorter than its own header says is answered with its kind's code, and no length or block
// follows (the session goes on in step).
TEST_F(RasterBandRequests, AShortStoredObjectAnswersItsKindsCode) {
  std::vector<_TZ_RasterBandRecord> bands = {band_record(RASTER_PIXEL_UINT8, 1, 1, 1)};
  const int32_t raster = make_raster(bands);
  const int32_t band = bands[0].rasterband_id;
  const struct {
    int32_t kind;
    int code;
  } cases[] = {{RASTER_OBJECT_STATISTICS, TZE_INVALID_RASTERBAND_STATS},
               {RASTER_OBJECT_COLORMAP, TZE_INVALID_RASTERBAND_COLORMAP},
               {RASTER_OBJECT_TRANSFORM, TZE_INVALID_RASTERBAND_TRANSFORM},
               {RASTER_OBJECT_METADATA, TZE_INVALID_RASTERBAND_METADATA},
               {RASTER_OBJECT_COMPRESSION, TZE_FAILURE}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    inst.db.exec("INSERT INTO " + table_of("aux") + " VALUES (" + std::to_string(band) + ", " +
                 std::to_string(k.kind) + ", '\\x0000001041424344')");
    int rc = 0;
    EXPECT_EQ(get_object(band, k.kind, raster, &rc), "");
    EXPECT_EQ(rc, k.code) << why(conn);
    expect_serving();
  }
}

// A raster column kept in the database's own raster type has no band rows: a band created there answers 0 and
// stores nothing, and a transform list or metadata for one of its bands answers -296. No client can make such a
// column here (its creation is refused): the catalogue row of a column made otherwise is marked so.
TEST_F(RasterBandRequests, BandsOfAColumnInTheDatabasesRasterTypeStoreNoRows) {
  inst.db.exec("CREATE TABLE " + schema + ".geo (id integer NOT NULL, img integer)");
  const int32_t geo = raster_column(u"geo", 0);
  inst.db.exec("UPDATE tze.raster_columns SET rastercolumn_mask = rastercolumn_mask | " + std::to_string(0x20000) +
               " WHERE rastercolumn_id = " + std::to_string(geo));
  ASSERT_NO_FATAL_FAILURE(reconnect());
  _TZ_RasterBandRecord b = band_record(RASTER_PIXEL_UINT8, 1, 1, 1);
  b.rastercolumn_id = geo;
  int32_t id = -1;
  ASSERT_EQ(TZ_rasterband_create(conn, &b, nullptr, 0, &id), 0) << why(conn);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(one("SELECT count(*) FROM " + schema + ".tze_bnd_" + std::to_string(geo)), "0");
  const std::string transform = object(24, 't');
  TZ_RasterBandObjects o{};
  o.transform = transform.data();
  o.transform_len = int32_t(transform.size());
  b.band_flags = RASTER_FLAG_TRANSFORM;
  EXPECT_EQ(TZ_rasterband_alter(conn, &b, TZ_BAND_ALTER_TRANSFORM, &o), TZE_RASTER_STORAGE_UNSUPPORTED);
  expect_serving();
  _TZ_RasterBandRecord* list = nullptr;
  int32_t count = -1;
  ASSERT_EQ(TZ_rasterband_get_list(conn, geo, 1, &list, &count), 0) << why(conn);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
}  // namespace pelmar::testing
