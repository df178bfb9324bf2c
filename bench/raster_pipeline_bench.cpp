// raster_pipeline_bench: an 8192 x 8192 unsigned 8-bit band loaded by a client through a session's raster insert
// (deflate tiles of 256 x 256 encoded by the client on the machine's processors, stored by the session's tile
// writer, then the nearest pyramid built by the session's pyramid threads), beside GDAL in this process writing the
// same array from memory as a tiled DEFLATE GeoTIFF with its nearest overviews (GDALCreateCopy +
// GDALBuildOverviews), once single-threaded and once with its threads (GDAL_NUM_THREADS=ALL_CPUS,
// NUM_THREADS=ALL_CPUS), and beside PostGIS raster loading the same band from an uncompressed GeoTIFF with the same
// overviews (`raster2pgsql -t 256x256 -l 2,4,.. -Y | psql`, timed whole less the two programs' start-ups, measured
// apart); then windows of 1024 x 1024 and 4096 x 4096 pixels of the stored band read by the client (the row
// queried, then the window in one request, decoded on the machine's processors) beside GDAL in this process
// opening that GeoTIFF and reading the same window (GDALOpen, RasterIO, GDALClose), without and with its threads,
// and beside PostGIS raster answering the query a DBA would write (ST_Union of ST_Clip over the tiles a GiST index
// on their hulls finds, as WKB) on a connection made before. Windows checked equal on every side; the side that
// goes first turns from round to round; medians; ratios reference / ours (above 1: ours is faster); the machine's
// load printed beside the figures; a split line beside them: the window call alone against GDAL's RasterIO alone.
//   raster_pipeline_bench port database [repetitions [band size]]   (5 repetitions, 8192 pixels by default; 1024
//                                                                    pixels in the tiny run)
#include <cpl_conv.h>
#include <gdal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_size.h"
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
constexpr int kTile = 256;
constexpr int32_t kRasterBuf = 1 << 20;
constexpr const char* kTable = "bench_pipeline";
constexpr const char* kPostgisTable = "bench_pipeline_pg";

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

int32_t band_types() { return raster_types_word(RASTER_PIXEL_UINT8, 1, 0); }

// The client's threads, as GDAL's ALL_CPUS: the machine's processors.
int machine_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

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
  PQclear(PQexec(pg, ("SET client_min_messages = warning; CREATE SCHEMA IF NOT EXISTS " + schema).c_str()));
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

// The client's load: the row and the raster's record, then its tiles, encoded here on the machine's processors in
// tile order, a bounded window ahead of the loads that send them, and the last load; the session builds the pyramid
// before it answers.
void load(TZ_CONNECTION* conn, int32_t column_id, int32_t id, const std::vector<unsigned char>& band, int size) {
  const int tiles = size / kTile, total = tiles * tiles;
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
  a.raster_width = a.raster_height = size;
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
  const int32_t pixels = kTile * kTile, slot = RasterCodec::slotSize(pixels);
  const int threads = machine_threads(), ahead = 4 * threads;
  // Tile i is encoded into slot i % ahead once tile i - ahead has gone; done[slot] names the tile it holds.
  std::vector<std::vector<char>> encoded(static_cast<size_t>(ahead), std::vector<char>(static_cast<size_t>(slot)));
  std::vector<int32_t> lengths(static_cast<size_t>(ahead));
  std::vector<int> done(static_cast<size_t>(ahead), -1);
  std::mutex mutex;
  std::condition_variable ready, room;
  int sent = 0;
  std::atomic<int> next{0};
  std::vector<std::thread> encoders;
  for (int w = 0; w < threads; ++w)
    encoders.emplace_back([&] {
      RasterCodec codec(nullptr);
      std::vector<char> t(static_cast<size_t>(pixels));
      for (int i; (i = next++) < total;) {
        {
          std::unique_lock<std::mutex> hold(mutex);
          room.wait(hold, [&] { return i < sent + ahead; });
        }
        const int ty = i / tiles, tx = i % tiles, at = i % ahead;
        for (int r = 0; r < kTile; ++r)
          std::copy_n(band.data() + size_t(ty * kTile + r) * size + size_t(tx) * kTile, kTile, t.data() + r * kTile);
        int32_t n = pixels;
        if (codec.encode(encoded[size_t(at)].data(), t.data(), &n, pixels, pixels, band_types(), kTile, kTile, 0,
                         nullptr, 0) != 0)
          n = -1;
        {
          std::lock_guard<std::mutex> hold(mutex);
          lengths[size_t(at)] = n;
          done[size_t(at)] = i;
        }
        ready.notify_all();
      }
    });
  RB_BUFFER* rb = nullptr;
  if ((rc = RB_init(kRasterBuf, nullptr, &rb)) != 0) failed("buffer", rc);
  for (int i = 0; i < total; ++i) {
    const int at = i % ahead;
    {
      std::unique_lock<std::mutex> hold(mutex);
      ready.wait(hold, [&] { return done[size_t(at)] == i; });
    }
    if (lengths[size_t(at)] < 0) failed("encode", -1);
    _TZ_RasterTileRecord tile{};
    tile.rasterband_id = band_id;
    tile.band_types = band_types();
    tile.row = i / tiles;
    tile.col = i % tiles;
    tile.data = reinterpret_cast<const unsigned char*>(encoded[size_t(at)].data());
    tile.length = lengths[size_t(at)];
    tile.pixels = pixels;
    rc = RB_put_tile(rb, &tile);
    if (rc == RB_LOAD_FULL) {
      if ((rc = TZ_stream_put_raster_buffer(s, rb, 0)) != 0) failed("load", rc);
      rc = RB_put_tile(rb, &tile);
    }
    if (rc != 0) failed("tile", rc);
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++sent;
    }
    room.notify_all();
  }
  for (auto& t : encoders) t.join();
  if ((rc = TZ_stream_put_raster_buffer(s, rb, 1)) != 0) failed("last load", rc);
  RB_free(rb);
  TZ_stream_free(s);
}

// GDAL's load from the array in memory: a tiled DEFLATE GeoTIFF of 256 x 256 blocks and its nearest overviews
// (the session's automatic levels), with or without GDAL's own threads; the file is closed (written) in the time.
double gdal_load(GDALDatasetH mem, const std::string& file, int levels, bool threads) {
  CPLSetConfigOption("GDAL_NUM_THREADS", threads ? "ALL_CPUS" : nullptr);
  std::vector<const char*> options = {"COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"};
  if (threads) options.push_back("NUM_THREADS=ALL_CPUS");
  options.push_back(nullptr);
  std::vector<int> factors;
  for (int i = 1; i <= levels; ++i) factors.push_back(1 << i);
  std::filesystem::remove(file);
  const auto t0 = Clock::now();
  GDALDatasetH ds = GDALCreateCopy(GDALGetDriverByName("GTiff"), file.c_str(), mem, FALSE,
                                   const_cast<char**>(options.data()), nullptr, nullptr);
  if (ds == nullptr) failed("GDALCreateCopy", -1);
  if (GDALBuildOverviews(ds, "NEAREST", int(factors.size()), factors.data(), 0, nullptr, nullptr, nullptr) != CE_None)
    failed("GDALBuildOverviews", -1);
  GDALClose(ds);
  const double t = seconds_since(t0);
  CPLSetConfigOption("GDAL_NUM_THREADS", nullptr);
  return t;
}

// The row's raster with its band through a query stream (the first half of a window read).
struct Row {
  TZ_STREAM* stream = nullptr;
  _TZ_QueryInfo* query = nullptr;
  _TZ_RasterAttrRecord value{};
};

void open_row(TZ_CONNECTION* conn, Row* row) {
  const char* tables[] = {kTable};
  const char* columns[] = {"img"};
  int rc = TZ_stream_create(conn, &row->stream);
  if (rc == 0) rc = TZ_queryinfo_create(&row->query);
  if (rc == 0) rc = TZ_queryinfo_set_tables(row->query, 1, tables);
  if (rc == 0) rc = TZ_queryinfo_set_columns(row->query, 1, columns);
  if (rc == 0) rc = TZ_stream_query_with_info(row->stream, row->query);
  if (rc == 0) rc = TZ_stream_execute(row->stream);
  if (rc == 0) rc = TZ_stream_fetch(row->stream);
  if (rc == 0) rc = TZ_stream_get_raster(row->stream, 1, &row->value);
  if (rc != 0) failed("query", rc);
}

// The window of the row's band in one request, decoded on the client's threads.
void row_window(Row& row, int x, int y, int side, std::vector<unsigned char>& window) {
  if (int rc = TZ_stream_read_raster_window(row.stream, row.value.raster_id, &row.value.bands[0], 0, x, y, side, side,
                                            window.data(), nullptr, machine_threads()))
    failed("window", rc);
}

void close_row(Row& row) {
  TZ_raster_attr_free(&row.value);
  TZ_queryinfo_free(row.query);
  TZ_stream_free(row.stream);
}

// The window through the session: the row queried, then the window; with `row_ms`, the milliseconds of the row's
// query and of the stream's free within it.
void read_window(TZ_CONNECTION* conn, int x, int y, int side, std::vector<unsigned char>& window,
                 double* row_ms = nullptr) {
  const auto t0 = Clock::now();
  Row row;
  open_row(conn, &row);
  const double queried = seconds_since(t0);
  row_window(row, x, y, side, window);
  const auto t1 = Clock::now();
  close_row(row);
  if (row_ms != nullptr) *row_ms = (queried + seconds_since(t1)) * 1000;
}

// GDAL in this process: the GeoTIFF opened, the window read, the file closed; with its threads, GTiff decodes the
// window's blocks on them.
void gdal_window(const std::string& file, int x, int y, int side, std::vector<unsigned char>& window, bool threads) {
  CPLSetConfigOption("GDAL_NUM_THREADS", threads ? "ALL_CPUS" : nullptr);
  GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
  if (ds == nullptr) failed("GDALOpen", -1);
  if (GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, x, y, side, side, window.data(), side, side, GDT_Byte, 0, 0) !=
      CE_None)
    failed("GDALRasterIO", -1);
  GDALClose(ds);
  CPLSetConfigOption("GDAL_NUM_THREADS", nullptr);
}

// ---- PostGIS raster ----

// What running `command` through bash (pipefail) costs, in seconds; the benchmark ends when it fails.
double run_timed(const std::string& command, const char* what) {
  const std::string line = "bash -o pipefail -c '" + command + "'";
  const auto t0 = Clock::now();
  const int rc = std::system(line.c_str());
  const double t = seconds_since(t0);
  if (rc != 0) failed(what, rc);
  return t;
}

// The start-ups of raster2pgsql (its format list: GDAL registered, nothing read) and of psql (connected, nothing
// run) one after the other: what the load's timed pipe spends before any work.
double postgis_startups(const std::string& database) {
  std::vector<double> t;
  for (int i = 0; i < 3; ++i)
    t.push_back(run_timed("raster2pgsql -G > /dev/null && psql -X -q -d \"" + database + "\" -c \"\" > /dev/null",
                          "start-ups of raster2pgsql and psql"));
  return client_bench::median(t);
}

// The PostGIS table and the overview tables raster2pgsql makes beside it (o_<factor>_<table>), gone.
void postgis_drop(PGconn* pg, const std::string& schema, int levels) {
  std::string sql = "SET client_min_messages = warning; DROP TABLE IF EXISTS " + schema + "." + kPostgisTable;
  for (int i = 1; i <= levels; ++i) sql += ", " + schema + ".o_" + std::to_string(1 << i) + "_" + kPostgisTable;
  PQclear(PQexec(pg, sql.c_str()));
}

// PostGIS raster's load as a DBA runs it: raster2pgsql's tiles of 256 x 256 and overviews of the same factors
// (COPY statements, -Y) piped into psql; seconds, less the programs' start-ups.
double postgis_load(const std::string& source, const std::string& database, const std::string& schema, int levels,
                    double startups) {
  std::string factors;
  for (int i = 1; i <= levels; ++i) {
    if (i > 1) factors += ',';
    factors += std::to_string(1 << i);
  }
  return run_timed("raster2pgsql -q -t 256x256 -l " + factors + " -Y \"" + source + "\" " + schema + "." +
                       kPostgisTable + " 2> /dev/null | psql -X -q -v ON_ERROR_STOP=1 -d \"" + database + "\" > /dev/null",
                   "raster2pgsql | psql") -
         startups;
}

// The window through PostGIS raster: the tiles the GiST index finds, each clipped, their union as WKB (pixels from
// byte 63 for one 8-bit band: the raster's header of 61 bytes, the band's type and its nodata byte).
void postgis_window(PGconn* pg, int x, int y, int side, std::vector<unsigned char>& window) {
  // World coordinates of the GeoTIFF: x to the right, y up from the origin at the top left; the window's box.
  const std::string box[4] = {std::to_string(x), std::to_string(-(y + side)), std::to_string(x + side),
                              std::to_string(-y)};
  const char* values[4] = {box[0].c_str(), box[1].c_str(), box[2].c_str(), box[3].c_str()};
  PGresult* r = PQexecPrepared(pg, "window", 4, values, nullptr, nullptr, 1);
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0);
  const auto* w = reinterpret_cast<const unsigned char*>(ok ? PQgetvalue(r, 0, 0) : "");
  const size_t length = ok ? size_t(PQgetlength(r, 0, 0)) : 0;
  const auto u16 = [&](size_t at) { return int(w[at] | w[at + 1] << 8); };
  if (!ok || length != 63 + window.size() || w[0] != 1 || u16(57) != side || u16(59) != side || (w[61] & 15) != 4) {
    std::fprintf(stderr, "raster_pipeline_bench: PostGIS window: %s", ok ? "not one 8-bit band of the window\n" : PQerrorMessage(pg));
    std::exit(1);
  }
  std::copy_n(w + 63, window.size(), window.begin());
  PQclear(r);
}

}  // namespace

int main(int argc, char** argv) {
  client_bench::Args args{argc, argv};
  if (!args.read("raster_pipeline_bench port database [repetitions [band size]]")) return 2;
  const std::string &port = args.port, &database = args.database;
  const int reps = int(args.whole(3, 5, 1));
  const int size = argc > 4 ? std::max(2 * kTile, std::atoi(argv[4]) / kTile * kTile)
                            : bench_size::pick(raster_bench::kBandSize, 1024);
  const std::vector<unsigned char> band = raster_bench::make_band(size);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pelmar_raster_pipeline_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  GDALAllRegister();
  GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "band", size, size, 1, GDT_Byte, nullptr);
  // North up, one unit a pixel, the origin at the top left: PostGIS places the tiles by it.
  double transform[6] = {0, 1, 0, 0, 0, -1};
  if (mem == nullptr || GDALSetGeoTransform(mem, transform) != CE_None ||
      GDALRasterIO(GDALGetRasterBand(mem, 1), GF_Write, 0, 0, size, size, const_cast<unsigned char*>(band.data()),
                   size, size, GDT_Byte, 0, 0) != CE_None)
    failed("MEM dataset", -1);
  int32_t spec[10] = {1024, 65536, 100, 100, 8192, 65536, 0, 0, 10, kRasterBuf};
  TZ_CONNECTION* conn = client_bench::open_session(port, database, spec);
  const int32_t column_id = make_column(conn, database);
  // The session's automatic levels for the band (six for 8192 pixels), which GDAL and PostGIS build as well.
  const int k = size <= 1024 ? 6 : size <= 10240 ? 7 : 8;
  const int levels = size <= 64 ? 1 : int(std::log2(double(size)) - k + 0.5);
  PGconn* pg = client_bench::open_libpq(database);
  const std::string schema = std::string("\"").append(client_bench::env("PGUSER")).append("\"");
  // PostGIS raster goes into PostGIS's own schema, as it must.
  const std::string postgis_schema = pq_one(pg, "SELECT extnamespace::regnamespace FROM pg_extension WHERE extname = 'postgis'");
  PGresult* created = PQexec(pg, ("SET client_min_messages = warning; CREATE EXTENSION IF NOT EXISTS postgis_raster SCHEMA " +
                                  (postgis_schema.empty() ? std::string("public") : postgis_schema)).c_str());
  if (PQresultStatus(created) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "raster_pipeline_bench: postgis_raster: %s", PQerrorMessage(pg));
    return 1;
  }
  PQclear(created);
  // raster2pgsql's source: the band as a tiled GeoTIFF without compression, the cheapest file for it to read.
  const std::string source = (dir / "source.tif").string();
  {
    const char* options[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", nullptr};
    GDALDatasetH ds = GDALCreateCopy(GDALGetDriverByName("GTiff"), source.c_str(), mem, FALSE,
                                     const_cast<char**>(options), nullptr, nullptr);
    if (ds == nullptr) failed("the source GeoTIFF", -1);
    GDALClose(ds);
  }
  const double startups = postgis_startups(database);
  std::printf("machine load averages (1, 5, 15 min) at the start: %s\n", client_bench::load_average().c_str());

  // The load with its pyramid on each side, the side that goes first turning from round to round.
  std::vector<double> ours, gdal1, gdaln, postgis;
  const std::string tif = (dir / "band.tif").string(), tif_threads = (dir / "band_threads.tif").string();
  int loaded = 0;
  for (int r = 0; r < reps; ++r)
    for (int i = 0; i < 4; ++i) switch ((r + i) % 4) {
        case 0:
          gdal1.push_back(gdal_load(mem, tif, levels, false));
          break;
        case 1: {
          if (loaded > 0) {
            // The previous load goes (raster, tiles, row) before the next is timed.
            const std::string table = std::string(schema).append(".").append(kTable);
            const std::string raster = pq_one(pg, "SELECT img FROM " + table);
            if (int rc = TZ_raster_delete(conn, column_id, std::stoi(raster))) failed("raster delete", rc);
            PQclear(PQexec(pg, ("DELETE FROM " + table).c_str()));
          }
          auto t0 = Clock::now();
          load(conn, column_id, ++loaded, band, size);
          ours.push_back(seconds_since(t0));
          break;
        }
        case 2:
          gdaln.push_back(gdal_load(mem, tif_threads, levels, true));
          break;
        default:
          postgis_drop(pg, schema, levels);
          postgis.push_back(postgis_load(source, database, schema, levels, startups));
          break;
      }
  const double o = client_bench::median(ours), g1 = client_bench::median(gdal1), gn = client_bench::median(gdaln),
               pl = client_bench::median(postgis);
  std::printf("raster load %d x %d 8-bit, deflate tiles and nearest pyramid of %d levels: ours %.3f s; GDAL in-process "
              "%.3f s single-threaded, %.3f s with its threads; PostGIS raster %.3f s (raster2pgsql | psql, less "
              "their start-ups of %.0f ms); ratio GDAL/ours %.2fx single-threaded, %.2fx with its threads, PostGIS "
              "raster/ours %.2fx (medians of %d; load %s)\n",
              size, size, levels, o, g1, gn, pl, startups * 1000, g1 / o, gn / o, pl / o, reps,
              client_bench::load_average().c_str());
  std::filesystem::remove(tif_threads);
  // The index a DBA gives PostGIS raster's tiles for windows, and the statistics.
  const std::string pg_table = schema + "." + kPostgisTable;
  PQclear(PQexec(pg, ("CREATE INDEX ON " + pg_table + " USING gist (ST_ConvexHull(rast)); ANALYZE " + pg_table).c_str()));
  PGresult* prepared = PQprepare(pg, "window",
                                 ("SELECT ST_AsBinary(ST_Union(ST_Clip(rast, e))) FROM " + pg_table +
                                  ", ST_MakeEnvelope($1::float8, $2::float8, $3::float8, $4::float8) e "
                                  "WHERE ST_Intersects(rast, e)").c_str(),
                                 4, nullptr);
  if (PQresultStatus(prepared) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "raster_pipeline_bench: %s", PQerrorMessage(pg));
    return 1;
  }
  PQclear(prepared);

  // Windows off the tile edges, checked equal on every side, then timed.
  for (int side : {size / 8, size / 2}) {
    const int x = std::min(3000 * size / 8192, size - side), y = std::min(2000 * size / 8192, size - side);
    std::vector<unsigned char> w_ours(size_t(side) * side), w_other(size_t(side) * side);
    read_window(conn, x, y, side, w_ours);
    gdal_window(tif, x, y, side, w_other, false);
    if (w_ours != w_other) failed("window comparison", -1);
    gdal_window(tif, x, y, side, w_other, true);
    if (w_ours != w_other) failed("window comparison (GDAL's threads)", -1);
    postgis_window(pg, x, y, side, w_other);
    if (w_ours != w_other) failed("window comparison (PostGIS raster)", -1);
    std::vector<double> wo, wg1, wgn, wp, wr;
    // Processor time over the timed reads: this process's on each side, and with PELMAR_BENCH_PIDS (listener and
    // postmaster) the sessions' and the database's on ours.
    const std::vector<long> pids = client_bench::bench_pids();
    const bool trees = pids.size() >= 2;
    double cpu_ours = 0, cpu_gdal1 = 0, cpu_sessions = 0, cpu_database = 0;
    const int rounds = std::max(reps, 5);
    for (int r = 0; r < rounds; ++r)
      for (int i = 0; i < 4; ++i) switch ((r + i) % 4) {
          case 0: {
            const double c0 = client_bench::process_ms(getpid());
            const auto t0 = Clock::now();
            gdal_window(tif, x, y, side, w_other, false);
            wg1.push_back(seconds_since(t0) * 1000);
            cpu_gdal1 += client_bench::process_ms(getpid()) - c0;
            break;
          }
          case 1: {
            const std::multimap<long, long> before = trees ? client_bench::processes_by_parent() : std::multimap<long, long>{};
            const double s0 = trees ? client_bench::tree_ms(pids[0], before) : 0, d0 = trees ? client_bench::tree_ms(pids[1], before) : 0;
            const double c0 = client_bench::process_ms(getpid());
            const auto t0 = Clock::now();
            double row_ms = 0;
            read_window(conn, x, y, side, w_ours, &row_ms);
            wo.push_back(seconds_since(t0) * 1000);
            wr.push_back(row_ms);
            cpu_ours += client_bench::process_ms(getpid()) - c0;
            if (trees) {
              const std::multimap<long, long> after = client_bench::processes_by_parent();
              cpu_sessions += client_bench::tree_ms(pids[0], after) - s0;
              cpu_database += client_bench::tree_ms(pids[1], after) - d0;
            }
            break;
          }
          case 2: {
            const auto t0 = Clock::now();
            gdal_window(tif, x, y, side, w_other, true);
            wgn.push_back(seconds_since(t0) * 1000);
            break;
          }
          default: {
            const auto t0 = Clock::now();
            postgis_window(pg, x, y, side, w_other);
            wp.push_back(seconds_since(t0) * 1000);
            break;
          }
        }
    const double ow = client_bench::median(wo), gw1 = client_bench::median(wg1), gwn = client_bench::median(wgn),
                 pw = client_bench::median(wp);
    std::printf("window %d x %d read: ours %.2f ms (%d client threads); GDAL in-process %.2f ms single-threaded, "
                "%.2f ms with its threads; PostGIS raster %.2f ms; ratio GDAL/ours %.2fx single-threaded, %.2fx with "
                "its threads, PostGIS raster/ours %.2fx (medians of %d; load %s)\n",
                side, side, ow, machine_threads(), gw1, gwn, pw, gw1 / ow, gwn / ow, pw / ow, rounds,
                client_bench::load_average().c_str());
    std::printf("  processor time a window (means, clock ticks): ours %.1f ms in the client", cpu_ours / rounds);
    if (trees) std::printf(", %.1f ms in the session, %.1f ms in the database", cpu_sessions / rounds, cpu_database / rounds);
    std::printf("; GDAL single-threaded %.1f ms\n", cpu_gdal1 / rounds);
    // The split: the window call alone on a row queried before, beside GDAL's RasterIO alone on the file opened
    // before, with its threads; what is left of the whole path is the row's query against the file's open.
    Row row;
    open_row(conn, &row);
    CPLSetConfigOption("GDAL_NUM_THREADS", "ALL_CPUS");
    GDALDatasetH ds = GDALOpen(tif.c_str(), GA_ReadOnly);
    if (ds == nullptr) failed("GDALOpen", -1);
    std::vector<double> so, sg;
    for (int r = 0; r < rounds; ++r)
      for (int i = 0; i < 2; ++i) {
        const auto t0 = Clock::now();
        if ((r + i) % 2 == 0) {
          row_window(row, x, y, side, w_ours);
          so.push_back(seconds_since(t0) * 1000);
        } else {
          // GDAL keeps the blocks it decoded: they go first, untimed, so that each read decodes its window.
          GDALFlushCache(ds);
          const auto t1 = Clock::now();
          if (GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, x, y, side, side, w_other.data(), side, side, GDT_Byte, 0,
                           0) != CE_None)
            failed("GDALRasterIO", -1);
          sg.push_back(seconds_since(t1) * 1000);
        }
      }
    GDALClose(ds);
    CPLSetConfigOption("GDAL_NUM_THREADS", nullptr);
    close_row(row);
    if (w_ours != w_other) failed("window comparison (the split)", -1);
    const double sow = client_bench::median(so), sgw = client_bench::median(sg);
    std::printf("  split: the window call alone %.2f ms, GDAL's RasterIO alone with its threads %.2f ms (%.2fx); the "
                "row's query and GDAL's open and close are the rest of the whole path (medians of %d); the row's query "
                "and the stream's free in our whole path %.2f ms\n",
                sow, sgw, sgw / sow, rounds, client_bench::median(wr));
  }
  postgis_drop(pg, schema, levels);
  PQfinish(pg);
  GDALClose(mem);
  TZ_connection_free(conn);
  std::filesystem::remove_all(dir);
  return 0;
}
