// demo_raster.cpp: a GeoTIFF made by GDAL loaded through a client with its pyramid built by the session; a window
// of it read back through a query stream beside GDAL's pixels of the same window, and the band's statistics
// computed by the session beside gdalinfo -stats.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "demo_layers.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster.h"
#include "tze/tze_raster_codec.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_rasterbuf.h"
#include "tze/tze_string.h"

namespace {

// The width and height have to be whole multiples of the tile size, because load cuts the array by
// integer division and has no case for a partial edge tile: 1024 / 256 by 768 / 256 gives 4
// columns by 3 rows, 12 tiles.
constexpr int kWidth = 1024, kHeight = 768, kTile = 256;
// The window read back: off the tile edges, across six tiles.
constexpr int kWinX = 200, kWinY = 150, kWinW = 400, kWinH = 300;

// The encoder, the tile records and the decoder all take this one word, so a change here reaches
// both directions; the compression set in load's attribute record has to be changed along with it.
int32_t band_types() { return raster_types_word(RASTER_PIXEL_UINT8, 1, 0); }  // 8-bit, deflate

// Makes a path one shell word. A quote inside it closes the string, adds an escaped quote and
// opens the string again, so it's.tif becomes 'it'\''s.tif'.
std::string quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a GDAL tool quietly; its output, and its exit status in *status.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  // The pipe is drained to its end before pclose, so a tool with much output cannot block on a
  // full pipe. What pclose gives is a wait status rather than a plain exit code, which is why
  // callers compare it with 0 and nothing else.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// A file that cannot be opened gives an empty vector, not an error; demo_raster notices it by
// comparing the sizes with those it expects.
std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The ENVI header GDAL reads beside a raw 8-bit array.
void write_envi(const std::string& base, const std::vector<unsigned char>& pixels, int width, int height) {
  // Both streams are temporaries, so each file is flushed and closed at the end of its own
  // statement, before any GDAL tool is started on it.
  std::ofstream(base + ".raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
  std::ofstream(base + ".hdr") << "ENVI\nsamples = " << width << "\nlines = " << height
                               << "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 1\n"
                                  "interleave = bsq\nbyte order = 0\n";
}

// A terrain-like surface with some texture, so that the tiles are worth compressing.
std::vector<unsigned char> make_surface() {
  std::vector<unsigned char> out(size_t(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // The terms keep v between 120 - 70 - 25 = 25 and 120 + 70 + 25 + 10 = 225, so the clamp
      // below does not alter a pixel with these constants; it guards the cast to a byte if they
      // are changed. No pixel is 0, which read_window's zero fill benefits from.
      const double v = 120 + 70 * std::sin(x / 90.0) * std::cos(y / 60.0) + 25 * std::sin((x + 2 * y) / 17.0) +
                       ((x * 7 + y * 13) % 11);
      out[size_t(y) * kWidth + x] = (unsigned char)std::lround(std::fmin(255, std::fmax(0, v)));
    }
  return out;
}

// The GDAL statistics of gdalinfo -stats's output (STATISTICS_* metadata).
std::map<std::string, double> gdal_stats(const std::string& text) {
  std::map<std::string, double> out;
  for (const char* key : {"MINIMUM", "MAXIMUM", "MEAN", "STDDEV"}) {
    const std::string tag = std::string("STATISTICS_") + key + "=";
    const size_t at = text.find(tag);
    // A key that is not in the text is left out of the map, so the caller can tell incomplete
    // statistics by a size other than 4. strtod stops at the end of the number, so the rest of the
    // output does no harm.
    if (at != std::string::npos) out[key] = std::strtod(text.c_str() + at + tag.size(), nullptr);
  }
  return out;
}

// The table with raster column "img", made anew by the client (an earlier run's goes with its tiles): its id.
int make_column(TZ_CONNECTION* conn, const char* table, int32_t* id) {
  _TZ_RasterColumnRecord c{};
  // Success here means that an earlier run left the column. It is deleted while its table still
  // exists, and a failure to delete it ends the function.
  if (TZ_rastercolumn_get_by_name(conn, table, "img", &c) == 0) {
    TZ_rastercolumn_free(&c);
    if (int rc = TZ_rastercolumn_delete(conn, table, "img", 1)) return rc;
  }
  // The result is dropped because on a first run there is no such table to delete.
  TZ_table_delete(conn, table, 1);
  _DB_ColumnDefinition cols[2] = {};
  TZS_wstrncpy(cols[0].name, u"id", 31);
  cols[0].type = 2;
  TZS_wstrncpy(cols[1].name, u"img", 31);
  cols[1].type = 2;
  cols[1].nulls = 1;
  if (int rc = TZ_table_create(conn, table, 2, cols, "")) return rc;
  // The table's registration, unless making the table registered it.
  _TZ_Registration r{};
  if (TZ_registration_get_by_name(conn, table, &r) != 0) {
    // Cleared again, so that nothing the failed lookup may have written goes into the new
    // registration.
    r = _TZ_Registration{};
    // Four bytes: the three letters and the terminating null.
    std::memcpy(r.tag, "ReG", 4);
    TZS_utf8_to_wstr(r.table_name, TZ_REG_TABLE_LEN, table);
    r.minimum_id = 1;
    if (int rc = TZ_registration_create(conn, &r)) return rc;
  }
  c = _TZ_RasterColumnRecord{};
  TZS_utf8_to_wstr(c.table_name, TZ_REG_TABLE_LEN, table);
  TZS_wstrlcpy(c.raster_column, u"img");
  c.minimum_id = 1;
  if (int rc = TZ_rastercolumn_create(conn, &c)) return rc;
  // The record is read back by name to obtain the id of the new column, which load, session_stats
  // and the name of the block table all depend on.
  if (int rc = TZ_rastercolumn_get_by_name(conn, table, "img", &c)) return rc;
  *id = c.rastercolumn_id;
  TZ_rastercolumn_free(&c);
  return 0;
}

// The client's load: the row and the raster's record, then its tiles encoded here, in loads of the session's raster
// buffer size; the session builds the whole pyramid before it answers. The band's id in *band.
int load(TZ_CONNECTION* conn, const char* table, int32_t column, const std::vector<unsigned char>& pixels,
         int32_t* band) {
  // Filled by the connection; element 9 is the raster buffer size that RB_init gets further down.
  int32_t spec[10] = {};
  int rc = TZ_connection_get_stream_spec(conn, spec);
  TZ_STREAM* s = nullptr;
  if (rc == 0) rc = TZ_stream_create(conn, &s);
  const char* columns[] = {"id", "img"};
  int32_t id = 1, zero = 0;
  if (rc == 0) rc = TZ_stream_insert_table(s, table, 2, columns);
  if (rc == 0) rc = TZ_stream_set_value(s, 1, &id);
  if (rc == 0) rc = TZ_stream_set_value(s, 2, &zero);
  _TZ_RasterAttrRecord a{};
  a.tile_width = a.tile_height = kTile;
  a.raster_width = kWidth;
  a.raster_height = kHeight;
  a.band_count = 1;
  a.pixel_type = RASTER_PIXEL_UINT8;
  a.compression = 1;
  a.max_level = -1;
  a.interpolation = RASTER_INTERPOLATION_NEAREST;
  a.extent[0] = a.extent[1] = 1;
  _TZ_RasterBandRecord* bands = nullptr;
  int32_t count = 0;
  if (rc == 0) rc = TZ_stream_execute_insert_raster(s, column, &a, nullptr, &bands, &count);
  // One band was asked for, so any other count is turned into an error before bands[0] is read.
  // The band's id is needed before the first tile, since each tile record carries it.
  if (rc == 0 && count != 1) rc = TZE_INVALID_PARAM_VALUE;
  if (rc == 0) *band = bands[0].rasterband_id;
  RB_BUFFER* rb = nullptr;
  if (rc == 0) rc = RB_init(spec[9], nullptr, &rb);
  const int32_t area = kTile * kTile;
  std::vector<char> raw(static_cast<size_t>(area)), encoded(static_cast<size_t>(RasterCodec::slotSize(area)));
  RasterCodec codec(nullptr);
  for (int row = 0; rc == 0 && row < kHeight / kTile; ++row)
    for (int col = 0; rc == 0 && col < kWidth / kTile; ++col) {
      // Gathers one tile from the row-major array, a line at a time. For row 1, column 2 the first
      // line starts at 256 * 1024 + 512 = 262656.
      for (int y = 0; y < kTile; ++y)
        std::memcpy(raw.data() + y * kTile, pixels.data() + size_t(row * kTile + y) * kWidth + size_t(col) * kTile,
                    kTile);
      // Goes in as the raw length and comes back as the encoded one, so it is set afresh for each
      // tile.
      int32_t n = area;
      rc = codec.encode(encoded.data(), raw.data(), &n, area, area, band_types(), kTile, kTile, 0, nullptr, 0);
      _TZ_RasterTileRecord t{};
      t.rasterband_id = *band;
      t.band_types = band_types();
      t.row = row;
      t.col = col;
      t.data = reinterpret_cast<const unsigned char*>(encoded.data());
      t.length = n;
      t.pixels = area;
      if (rc == 0) rc = RB_put_tile(rb, &t);
      // A full load is an expected answer, not a failure: the tile did not fit, so the load is
      // sent with 0 (more to come) and the same tile, still in the encoded buffer, is put again.
      // If it is refused a second time, rc stays set and both loops end.
      if (rc == RB_LOAD_FULL) {
        rc = TZ_stream_put_raster_buffer(s, rb, 0);
        if (rc == 0) rc = RB_put_tile(rb, &t);
      }
    }
  // The remaining tiles go out with 1, which marks the last load. This call is needed even if the
  // loop has already sent some loads.
  if (rc == 0) rc = TZ_stream_put_raster_buffer(s, rb, 1);
  if (rb != nullptr) RB_free(rb);
  if (bands != nullptr) TZ_rasterband_free_list(bands);
  if (s != nullptr) TZ_stream_free(s);
  return rc;
}

// The window through the session's query stream: the row's raster, the tiles it covers (request 149) in the loads
// of request 147, each decoded and its part of the window copied out.
int read_window(TZ_CONNECTION* conn, const char* table, std::vector<unsigned char>* window, int32_t* raster) {
  TZ_STREAM* s = nullptr;
  _TZ_QueryInfo* q = nullptr;
  const char* tables[] = {table};
  const char* columns[] = {"img"};
  _TZ_RasterAttrRecord value{};
  int32_t spec[10] = {};
  int rc = TZ_connection_get_stream_spec(conn, spec);
  if (rc == 0) rc = TZ_stream_create(conn, &s);
  if (rc == 0) rc = TZ_queryinfo_create(&q);
  if (rc == 0) rc = TZ_queryinfo_set_tables(q, 1, tables);
  if (rc == 0) rc = TZ_queryinfo_set_columns(q, 1, columns);
  if (rc == 0) rc = TZ_stream_query_with_info(s, q);
  if (rc == 0) rc = TZ_stream_execute(s);
  if (rc == 0) rc = TZ_stream_fetch(s);
  if (rc == 0) rc = TZ_stream_get_raster(s, 1, &value);
  if (rc == 0) *raster = value.raster_id;
  // The pixels and an eighth as much again: 65536 + 8192 = 73728 bytes. The tile query, the
  // decoder and the decode buffer have to agree on this size.
  const int32_t area = kTile * kTile, total = area + area / 8;
  int32_t bands[] = {1};
  // Tile bounds are inclusive, hence the - 1: columns 200 / 256 = 0 to 599 / 256 = 2 and rows 150
  // / 256 = 0 to 449 / 256 = 1. Without it, a window ending exactly on a tile edge would ask for
  // one more column or row.
  _TZ_RasConstraint c{0, 1, bands, 1, kWinX / kTile, kWinY / kTile, (kWinX + kWinW - 1) / kTile,
                      (kWinY + kWinH - 1) / kTile, 0};
  if (rc == 0) rc = TZ_stream_query_raster_tile(s, value.raster_id, &c, 0, 0, total);
  RB_BUFFER* rb = nullptr;
  if (rc == 0) rc = RB_init(spec[9], nullptr, &rb);
  RasterCodec codec(nullptr);
  std::vector<char> decoded(static_cast<size_t>(total));
  // Pixels of a tile that never arrives stay 0 and are counted as differing, since the surface has
  // no pixel below 25.
  window->assign(size_t(kWinW) * kWinH, 0);
  while (rc == 0) {
    if ((rc = TZ_stream_next_raster_buffer(s, rb)) != 0) break;
    _TZ_RasterTileRecord t{};
    // A nonzero answer means that this load has no more tiles; it is kept out of rc, so that the
    // outer loop goes on to the next load.
    while (rc == 0 && RB_get_tile(rb, &t, 0) == 0) {
      int32_t n = t.length;
      rc = codec.decode(decoded.data(), reinterpret_cast<const char*>(t.data), &n, area, total, area, band_types(),
                        kTile, kTile, nullptr, 0);
      // Clips the tile to the window in raster coordinates. Columns 0, 1 and 2 give x from 200 to
      // 256, 256 to 512 and 512 to 600, the end being exclusive.
      const int x0 = std::max(kWinX, t.col * kTile), x1 = std::min(kWinX + kWinW, (t.col + 1) * kTile);
      const int y0 = std::max(kWinY, t.row * kTile), y1 = std::min(kWinY + kWinH, (t.row + 1) * kTile);
      // Window and tile each have their own origin and line length. For row 1, column 2 the first
      // line goes to (256 - 150) * 400 + (512 - 200) = 42712 in the window and comes from offset 0
      // of the tile.
      for (int y = y0; rc == 0 && y < y1; ++y)
        std::memcpy(window->data() + size_t(y - kWinY) * kWinW + (x0 - kWinX),
                    decoded.data() + (y - t.row * kTile) * kTile + (x0 - t.col * kTile), size_t(x1 - x0));
    }
    // The flag is looked at after the load's tiles are taken, because the last load can carry
    // tiles too. The buffer's own error then becomes the result.
    if (rc == 0 && RB_is_last(rb)) {
      rc = RB_get_error(rb);
      break;
    }
  }
  if (rb != nullptr) RB_free(rb);
  // Called on failure paths too, where the value may still be as it was zeroed at the top.
  TZ_raster_attr_free(&value);
  if (q != nullptr) TZ_queryinfo_free(q);
  if (s != nullptr) TZ_stream_free(s);
  return rc;
}

// The band's statistics computed by the session over its stored tiles (request 137), read back (request 249).
int session_stats(TZ_CONNECTION* conn, int32_t column, int32_t band_id, int32_t raster, TZ_RASTERBAND_STATS* out) {
  _TZ_RasterBandRecord band{};
  int rc = TZ_rasterband_get_by_id(conn, column, band_id, &band);
  TZ_RasterBandObjects request{};
  request.bin_function = 1;
  // The flag is added to those just read from the stored band, so the alter call sends the band's
  // other flags back unchanged.
  band.band_flags |= RASTER_FLAG_STATISTICS;
  if (rc == 0) rc = TZ_rasterband_alter(conn, &band, TZ_BAND_ALTER_COMPUTE_STATS, &request);
  std::vector<char> buf(1 << 16);
  int32_t len = 0;
  if (rc == 0)
    rc = TZ_rasterband_get_object(conn, column, band_id, RASTER_OBJECT_STATISTICS, raster, buf.data(),
                                  int32_t(buf.size()), &len);
  // Unpacks the len bytes received into the caller's structure, which the caller releases with
  // TZS_rasterband_stats_free.
  if (rc == 0) rc = TZS_rasterband_stats_deserialize(buf.data(), len, out);
  return rc;
}

}  // namespace

int demo_raster(const char* port, const char* database, const char* table, const char* folder) {
  // The GeoTIFF, made by GDAL from a raw array; GDAL's pixels of it, whole and of the window.
  const std::string dir = folder;
  write_envi(dir + "/surface", make_surface(), kWidth, kHeight);
  int status = 0;
  const std::string tif = dir + "/surface.tif";
  // Three steps joined by &&, so a failure in any of them gives a nonzero status. The extent of
  // 10240 by 7680 over 1024 by 768 pixels makes each pixel 10 units wide and high. Both reference
  // arrays are taken from the finished GeoTIFF, not from the generated surface.
  std::string said = run("gdal_translate -q -of GTiff -co TILED=YES -co COMPRESS=DEFLATE -a_srs EPSG:3857 -a_ullr "
                         "0 7680 10240 0 " + quoted(dir + "/surface.raw") + " " + quoted(tif) +
                         " && gdal_translate -q -of ENVI " + quoted(tif) + " " + quoted(dir + "/pixels.raw") +
                         " && gdal_translate -q -of ENVI -srcwin " + std::to_string(kWinX) + " " +
                         std::to_string(kWinY) + " " + std::to_string(kWinW) + " " + std::to_string(kWinH) + " " +
                         quoted(tif) + " " + quoted(dir + "/window.raw"),
                         &status);
  if (status != 0) {
    std::printf("  GDAL could not make the GeoTIFF: %s\n", said.c_str());
    return 1;
  }
  const std::vector<unsigned char> pixels = read_file(dir + "/pixels.raw"), gdal_window = read_file(dir + "/window.raw");
  said = run("gdalinfo -stats " + quoted(tif), &status);
  std::map<std::string, double> g = gdal_stats(said);
  // The size checks also protect the comparison below, which indexes gdal_window by the length of
  // the window read through the session.
  if (status != 0 || g.size() != 4 || pixels.size() != size_t(kWidth) * kHeight ||
      gdal_window.size() != size_t(kWinW) * kWinH) {
    std::printf("  GDAL could not read the GeoTIFF back: %s\n", said.c_str());
    return 1;
  }

  TZ_CONNECTION* conn = demo_connect(port, database);
  if (conn == nullptr) return 1;
  int32_t column = 0, band = 0, raster = 0;
  std::vector<unsigned char> window;
  TZ_RASTERBAND_STATS stats{};
  // Each step supplies an id to the later ones: the column for load and session_stats, the band
  // from load, the raster from read_window. The first failure skips the rest.
  int rc = make_column(conn, table, &column);
  if (rc == 0) rc = load(conn, table, column, pixels, &band);
  if (rc == 0) rc = read_window(conn, table, &window, &raster);
  if (rc == 0) rc = session_stats(conn, column, band, raster, &stats);
  // Freed before rc is examined, so success and failure share it; the helpers have freed their
  // streams by now.
  TZ_connection_free(conn);
  if (rc != 0) {
    std::printf("  the raster through a session -> %d (%s)\n", rc, TZ_error_get_string(rc));
    return 1;
  }
  const char* user = std::getenv("PGUSER");
  // Read from the block table over a separate database connection. The count includes the
  // unreduced level, so 1 is taken off when it is printed; it has no part in the result.
  const std::string levels = demo_sql_text(database, "SELECT count(DISTINCT rrd_factor) FROM \"" +
                                                         std::string(user ? user : "") + "\".tze_blk_" +
                                                         std::to_string(column));
  size_t differing = 0;
  for (size_t i = 0; i < window.size(); ++i) differing += window[i] != gdal_window[i];
  // GDAL's standard deviation is the population one, the session's the sample one.
  const double n = double(kWidth) * kHeight, population = stats.stddev * std::sqrt((n - 1) / n);
  // The tolerance is relative to GDAL's value b but never below 5e-4: a mean of 120 may be off by
  // 0.06, a value under 1 by 0.0005.
  auto near = [](double a, double b) { return std::fabs(a - b) <= 5e-4 * std::fmax(1.0, std::fabs(b)); };
  const bool same_stats = near(stats.min, g["MINIMUM"]) && near(stats.max, g["MAXIMUM"]) &&
                          near(stats.mean, g["MEAN"]) && near(population, g["STDDEV"]);
  std::printf("Raster: a %d x %d GeoTIFF made by GDAL, loaded through a client in %d x %d tiles, pyramid of %d levels "
              "built by the session; a %d x %d window read back: %zu of %zu pixels differ from GDAL's: %s\n",
              kWidth, kHeight, kTile, kTile, std::atoi(levels.c_str()) - 1, kWinW, kWinH, differing, window.size(),
              differing == 0 ? "equal" : "DIFFERENT");
  std::printf("Raster statistics by the session: min %g, max %g, mean %.4f, std dev %.4f; gdalinfo -stats: min %g, "
              "max %g, mean %.4f, std dev %.4f: %s\n",
              stats.min, stats.max, stats.mean, population, g["MINIMUM"], g["MAXIMUM"], g["MEAN"], g["STDDEV"],
              same_stats ? "equal" : "DIFFERENT");
  TZS_rasterband_stats_free(&stats);
  return differing == 0 && same_stats ? 0 : 1;
}
