// raster_pipeline_bench: an 8192 x 8192 unsigned 8-bit band loaded by a client through a session's raster insert
// (deflate tiles of 256 x 256 encoded by the client, stored by the session's tile writer, then the nearest pyramid
// built by the session's decoder, encoder and writer threads), beside gdal_translate -co COMPRESS=DEFLATE -co
// TILED=YES plus gdaladdo -r nearest of the same array; then a 1024 x 1024 window of the stored band read by the
// client through the session's query stream (its loader thread) and decoded, beside GDAL reading the same window
// of that GeoTIFF in this process (GDALOpen and RasterIO). Medians; ratios GDAL / ours (above 1: ours is faster).
//   raster_pipeline_bench port database [repetitions]   (3 repetitions by default)
#include <gdal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_bench_support.h"
#include "raster_bench_support.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_raster_codec.h"
#include "tze/tze_rasterbuf.h"
#include "tze/tze_string.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSize = raster_bench::kBandSize;
constexpr int kTile = 256;
constexpr int kTiles = kSize / kTile;
using raster_bench::kWindow;
using raster_bench::kWindowX;
using raster_bench::kWindowY;
constexpr int32_t kRasterBuf = 1 << 20;
constexpr const char* kTable = "bench_pipeline";

[[noreturn]] void failed(const char* what, int rc) {
  std::fprintf(stderr, "raster_pipeline_bench: %s failed: %d\n", what, rc);
  std::exit(1);
}

// The first value of a query's first row ("" when there is none).
std::string pq_one(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using raster_bench::make_band;

int32_t band_types() { return raster_types_word(RASTER_PIXEL_UINT8, 1, 0); }

// The table with its raster column, made afresh: its column id.
int32_t make_column(TZ_CONNECTION* conn, const std::string& database) {
  PGconn* pg = client_bench::open_libpq(database);
  const std::string schema = "\"" + std::string(client_bench::env("PGUSER")) + "\"";
  _TZ_RasterColumnRecord c{};
  if (TZ_rastercolumn_get_by_name(conn, kTable, "img", &c) == 0) {
    TZ_rastercolumn_free(&c);
    if (int rc = TZ_rastercolumn_delete(conn, kTable, "img", 1)) failed("raster column removal", rc);
  }
  TZ_registration_delete(conn, kTable);
  PQclear(PQexec(pg, ("DROP TABLE IF EXISTS " + schema + "." + kTable).c_str()));
  PQclear(PQexec(pg, ("CREATE TABLE " + schema + "." + kTable + " (id integer NOT NULL, img integer)").c_str()));
  PQfinish(pg);
  _TZ_Registration r{};
  std::memcpy(r.tag, "ReG", 4);
  for (int i = 0; kTable[i] != 0; ++i) r.table_name[i] = char16_t(kTable[i]);
  r.minimum_id = 1;
  if (int rc = TZ_registration_create(conn, &r)) failed("registration", rc);
  c = _TZ_RasterColumnRecord{};
  for (int i = 0; kTable[i] != 0; ++i) c.table_name[i] = char16_t(kTable[i]);
  TZS_wstrcpy(c.raster_column, u"img");
  c.minimum_id = 1;
  if (int rc = TZ_rastercolumn_create(conn, &c)) failed("raster column", rc);
  if (int rc = TZ_rastercolumn_get_by_name(conn, kTable, "img", &c)) failed("raster column", rc);
  const int32_t id = c.rastercolumn_id;
  TZ_rastercolumn_free(&c);
  return id;
}

// The client's load: the row and the raster's record, then its tiles, encoded here by a few threads (a tile row
// at a time, in order) while the loads go, and the last load; the session builds the pyramid before it answers.
void load(TZ_CONNECTION* conn, int32_t column_id, int32_t id, const std::vector<unsigned char>& band) {
  TZ_STREAM* s = nullptr;
  const char* columns[] = {"id", "img"};
  int32_t zero = 0;
  int rc = TZ_stream_create(conn, &s);
  if (rc == 0) rc = TZ_stream_insert_table(s, kTable, 2, columns);
  if (rc == 0) rc = TZ_stream_set_value(s, 1, &id);
  if (rc == 0) rc = TZ_stream_set_value(s, 2, &zero);
  if (rc != 0) failed("insert set-up", rc);
  _TZ_RasterAttrRecord a{};
  a.tile_width = a.tile_height = kTile;
  a.raster_width = a.raster_height = kSize;
  a.band_count = 1;
  a.pixel_type = RASTER_PIXEL_UINT8;
  a.compression = 1;
  a.max_level = -1;
  a.interpolation = RASTER_INTERPOLATION_NEAREST;
  a.extent[0] = a.extent[1] = 1;
  _TZ_RasterBandRecord* bands = nullptr;
  int32_t count = 0;
  if ((rc = TZ_stream_execute_insert_raster(s, column_id, &a, nullptr, &bands, &count)) != 0) failed("raster", rc);
  const int32_t band_id = bands[0].rasterband_id;
  TZ_rasterband_free_list(bands);
  // One row of tiles encoded by several threads at once, then sent in order.
  const int32_t pixels = kTile * kTile, slot = RasterCodec::slotSize(pixels);
  std::vector<std::vector<char>> encoded(kTiles, std::vector<char>(size_t(slot)));
  std::vector<int32_t> lengths(kTiles);
  RB_BUFFER* rb = nullptr;
  if ((rc = RB_init(kRasterBuf, nullptr, &rb)) != 0) failed("buffer", rc);
  const int workers = 4;
  for (int ty = 0; ty < kTiles; ++ty) {
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([&, w] {
        RasterCodec codec(nullptr);
        std::vector<char> t(static_cast<size_t>(pixels));
        for (int tx = w; tx < kTiles; tx += workers) {
          for (int r = 0; r < kTile; ++r)
            std::copy_n(band.data() + size_t(ty * kTile + r) * kSize + size_t(tx) * kTile, kTile, t.data() + r * kTile);
          int32_t n = pixels;
          if (codec.encode(encoded[size_t(tx)].data(), t.data(), &n, pixels, pixels, band_types(), kTile, kTile, 0,
                           nullptr, 0) != 0)
            n = -1;
          lengths[size_t(tx)] = n;
        }
      });
    for (auto& t : threads) t.join();
    for (int tx = 0; tx < kTiles; ++tx) {
      if (lengths[size_t(tx)] < 0) failed("encode", -1);
      _TZ_RasterTileRecord tile{};
      tile.rasterband_id = band_id;
      tile.band_types = band_types();
      tile.row = ty;
      tile.col = tx;
      tile.data = reinterpret_cast<const unsigned char*>(encoded[size_t(tx)].data());
      tile.length = lengths[size_t(tx)];
      tile.pixels = pixels;
      rc = RB_put_tile(rb, &tile);
      if (rc == RB_LOAD_FULL) {
        if ((rc = TZ_stream_put_raster_buffer(s, rb, 0)) != 0) failed("load", rc);
        rc = RB_put_tile(rb, &tile);
      }
      if (rc != 0) failed("tile", rc);
    }
  }
  if ((rc = TZ_stream_put_raster_buffer(s, rb, 1)) != 0) failed("last load", rc);
  RB_free(rb);
  TZ_stream_free(s);
}

// The window through the session's query stream: the row's raster with its band, its tile range (request 149),
// the loads (request 147), each tile decoded and its part of the window copied out.
void read_window(TZ_CONNECTION* conn, std::vector<unsigned char>& window) {
  TZ_STREAM* s = nullptr;
  _TZ_QueryInfo* q = nullptr;
  const char* tables[] = {kTable};
  const char* columns[] = {"img"};
  _TZ_RasterAttrRecord value{};
  int rc = TZ_stream_create(conn, &s);
  if (rc == 0) rc = TZ_queryinfo_create(&q);
  if (rc == 0) rc = TZ_queryinfo_set_tables(q, 1, tables);
  if (rc == 0) rc = TZ_queryinfo_set_columns(q, 1, columns);
  if (rc == 0) rc = TZ_stream_query_with_info(s, q);
  if (rc == 0) rc = TZ_stream_execute(s);
  if (rc == 0) rc = TZ_stream_fetch(s);
  if (rc == 0) rc = TZ_stream_get_raster(s, 1, &value);
  if (rc != 0) failed("query", rc);
  const int32_t pixels = kTile * kTile, total = pixels + pixels / 8;
  int32_t bands[] = {1};
  _TZ_RasConstraint c{0, 1, bands, 1, kWindowX / kTile, kWindowY / kTile, (kWindowX + kWindow - 1) / kTile,
                      (kWindowY + kWindow - 1) / kTile, 0};
  if ((rc = TZ_stream_query_raster_tile(s, value.raster_id, &c, 0, 0, total)) != 0) failed("tile query", rc);
  RB_BUFFER* rb = nullptr;
  if ((rc = RB_init(kRasterBuf, nullptr, &rb)) != 0) failed("buffer", rc);
  RasterCodec codec(nullptr);
  std::vector<char> decoded(static_cast<size_t>(total));
  for (;;) {
    if ((rc = TZ_stream_next_raster_buffer(s, rb)) != 0) failed("load", rc);
    _TZ_RasterTileRecord t{};
    while (RB_get_tile(rb, &t, 0) == 0) {
      int32_t n = t.length;
      if ((rc = codec.decode(decoded.data(), reinterpret_cast<const char*>(t.data), &n, pixels, total, pixels,
                             band_types(), kTile, kTile, nullptr, 0)) != 0)
        failed("decode", rc);
      raster_bench::copy_into_window(decoded.data(), kTile, t.row, t.col, window);
    }
    if (RB_is_last(rb)) {
      if (RB_get_error(rb) != 0) failed("tile query", RB_get_error(rb));
      break;
    }
  }
  RB_free(rb);
  TZ_raster_attr_free(&value);
  TZ_queryinfo_free(q);
  TZ_stream_free(s);
}

// GDAL in this process: the GeoTIFF opened, the window read, the file closed.
void gdal_window(const std::string& file, std::vector<unsigned char>& window) {
  GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
  if (ds == nullptr) failed("GDALOpen", -1);
  if (GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, kWindowX, kWindowY, kWindow, kWindow, window.data(), kWindow,
                   kWindow, GDT_Byte, 0, 0) != CE_None)
    failed("GDALRasterIO", -1);
  GDALClose(ds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: raster_pipeline_bench port database [repetitions]\n");
    return 2;
  }
  const std::string port = argv[1], database = argv[2];
  const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::vector<unsigned char> band = make_band();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pelmar_raster_pipeline_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "band.raw", std::ios::binary).write(reinterpret_cast<const char*>(band.data()), std::streamsize(band.size()));
    std::ofstream hdr(dir / "band.hdr");
    hdr << "ENVI\nsamples = " << kSize << "\nlines = " << kSize << "\nbands = 1\nheader offset = 0\n"
        << "file type = ENVI Standard\ndata type = 1\ninterleave = bsq\nbyte order = 0\n";
  }
  int32_t spec[10] = {1024, 65536, 100, 100, 8192, 65536, 0, 0, 10, kRasterBuf};
  TZ_CONNECTION* conn = client_bench::open_session(port, database, spec);
  const int32_t column_id = make_column(conn, database);

  // The load with its pyramid, and GDAL's GeoTIFF with its overviews (levels 2 to 64, as the session's six).
  std::vector<double> ours, gdal;
  for (int r = 0; r < reps; ++r) {
    const std::string cmd = "cd '" + dir.string() + "' && rm -f band.tif && gdal_translate -q -co COMPRESS=DEFLATE "
                            "-co TILED=YES band.raw band.tif && gdaladdo -q -r nearest band.tif 2 4 8 16 32 64";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) failed("gdal_translate + gdaladdo", -1);
    gdal.push_back(seconds_since(t0));
    if (r > 0) {
      // The previous load goes (raster, tiles, row) before the next is timed.
      PGconn* pg = client_bench::open_libpq(database);
      const std::string table = std::string("\"").append(client_bench::env("PGUSER")).append("\".").append(kTable);
      const std::string raster = pq_one(pg, "SELECT img FROM " + table);
      if (int rc = TZ_raster_delete(conn, column_id, std::stoi(raster))) failed("raster delete", rc);
      PQclear(PQexec(pg, ("DELETE FROM " + table).c_str()));
      PQfinish(pg);
    }
    t0 = Clock::now();
    load(conn, column_id, r + 1, band);
    ours.push_back(seconds_since(t0));
  }
  const double o = client_bench::median(ours), g = client_bench::median(gdal);
  std::printf("raster load 8192 x 8192 8-bit, deflate tiles and nearest pyramid: ours %.3f s, GDAL %.3f s, "
              "ratio GDAL/ours %.2fx\n", o, g, g / o);

  // The window, checked equal, then timed.
  GDALAllRegister();
  std::vector<unsigned char> w_ours(size_t(kWindow) * kWindow), w_gdal(size_t(kWindow) * kWindow);
  const std::string tif = (dir / "band.tif").string();
  read_window(conn, w_ours);
  gdal_window(tif, w_gdal);
  if (w_ours != w_gdal) failed("window comparison", -1);
  std::vector<double> wo, wg;
  for (int r = 0; r < std::max(reps, 5); ++r) {
    auto t0 = Clock::now();
    read_window(conn, w_ours);
    wo.push_back(seconds_since(t0) * 1000);
    t0 = Clock::now();
    gdal_window(tif, w_gdal);
    wg.push_back(seconds_since(t0) * 1000);
  }
  const double ow = client_bench::median(wo), gw = client_bench::median(wg);
  std::printf("window 1024 x 1024 read: ours %.2f ms, GDAL in-process %.2f ms, ratio GDAL/ours %.2fx\n", ow, gw,
              gw / ow);
  TZ_connection_free(conn);
  std::filesystem::remove_all(dir);
  return 0;
}
