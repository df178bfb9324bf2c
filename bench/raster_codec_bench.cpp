// raster_codec_bench: an 8192 x 8192 unsigned 8-bit band deflate-encoded in 128 x 128 tiles with its nearest
// pyramid (every level down to one tile, each tile encoded), beside gdal_translate (tiled GeoTIFF, DEFLATE,
// 128 x 128 blocks) plus gdaladdo -r nearest of the same array. Given a listener's port and its database, then a
// 1024 x 1024 window of the band stored in a raster column, read by a client through a session's raster query and
// decoded to pixels, beside gdal_translate -srcwin of the same window from that GeoTIFF.
//   raster_codec_bench [repetitions [port database]]   (3 repetitions by default)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "client_bench_support.h"
#include "raster_bench_support.h"
#include "core/db_stream.h"
#include "core/raster_column_cache.h"
#include "features/raster_streams.h"
#include "raster/raster_band.h"
#include "raster/raster_columns.h"
#include "raster/raster_tile.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_rasterbuf.h"

namespace {

using Clock = std::chrono::steady_clock;
// The band's side: a quarter of the pixels in the tiny run, still holding the window.
const int kSize = bench_size::pick(raster_bench::kBandSize, 4096);
// Both band sizes are a power of two times this side, 64 or 32 tiles a row, so the pyramid in
// ours() halves evenly down to one tile.
constexpr int kTile = 128;

// Sorts its own copy, so the caller's timings keep their order. An even count gives the upper of
// the two middle values: of 4 runs, the third smallest. The vector must not be empty, which main
// ensures by running at least one repetition.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using raster_bench::make_band;

// Encodes every tile of level 0, then builds and encodes each pyramid level from the one below. Returns the
// encoded bytes in total.
long long ours(const std::vector<unsigned char>& band) {
  _TZ_RasterBandRecord rec{};
  rec.block_width = rec.block_height = kTile;
  rec.band_width = rec.band_height = kSize;
  rec.band_types = raster_types_word(RASTER_PIXEL_UINT8, 1, 0);
  rec.band_flags = RASTER_INTERPOLATION_NEAREST;
  TzeRasterBand view(&rec);
  nodax::TzeRasterTile tile(view, nullptr);
  long long bytes = 0;
  int tiles = kSize / kTile;
  // Raw tiles of the current level, row by row: tile (ty, tx) is at ty * tiles + tx. Raw pixels
  // are kept beside the encoding because the next level is built from them.
  std::vector<std::vector<char>> level(size_t(tiles) * tiles, std::vector<char>(size_t(kTile) * kTile));
  for (int ty = 0; ty < tiles; ++ty)
    for (int tx = 0; tx < tiles; ++tx) {
      std::vector<char>& t = level[size_t(ty) * tiles + tx];
      // A tile's rows lie a whole band row apart in the source. Row 3 of tile (1, 2) in the 8192
      // band starts at (128 + 3) * 8192 + 256.
      for (int r = 0; r < kTile; ++r)
        std::copy_n(band.data() + size_t(ty * kTile + r) * kSize + size_t(tx) * kTile, kTile, t.data() + r * kTile);
      bytes += tile.encode(t.data(), kTile * kTile, 0);
    }
  // One mask buffer serves all output tiles, as nothing here reads it back; only the pixels are
  // encoded.
  std::vector<char> mask(size_t(tile.maskSize()));
  // At 8192 pixels `tiles` goes 64, 32, 16, 8, 4, 2, 1: six reduced levels, the same as the
  // factors 2 to 64 given to gdaladdo.
  while (tiles > 1) {
    int next = tiles / 2;
    std::vector<std::vector<char>> up(size_t(next) * next, std::vector<char>(size_t(kTile) * kTile));
    for (int ty = 0; ty < next; ++ty)
      for (int tx = 0; tx < next; ++tx) {
        TzeTileData src[4];
        // The four source tiles go in as upper left, upper right, lower left, lower right. For tx
        // = 1, ty = 0 and 64 tiles a row, q = 3 picks index (0 + 1) * 64 + 2 + 1 = 67.
        for (int q = 0; q < 4; ++q) {
          src[q].data = level[size_t(2 * ty + q / 2) * tiles + 2 * tx + q % 2].data();
          src[q].length = tile.dataSize();
        }
        TzeTileData out;
        out.data = up[size_t(ty) * next + tx].data();
        out.mask = mask.data();
        // Has to run before the encode below, which takes both the pixels and out.length from its
        // result.
        tile.interpolate(src, out);
        bytes += tile.encode(out.data, out.length, 0);
      }
    // The new level becomes the source of the next pass, and the old one is freed with `up` at the
    // end of this pass. `tiles` must change along with it, being the row stride of `level`.
    level.swap(up);
    tiles = next;
  }
  return bytes;
}

// The reference: the array as a tiled deflate GeoTIFF with its nearest overviews; returns the file's size.
long long gdal(const std::filesystem::path& dir) {
  // The old file is removed first so that each repetition starts from nothing. The && chain makes
  // a failure of any step the command's status. band.tif stays in the directory afterwards,
  // because gdal_window reads its window from it.
  std::string cmd = "cd '" + dir.string() +
                    "' && rm -f band.tif && gdal_translate -q -of GTiff -co COMPRESS=DEFLATE -co TILED=YES "
                    "-co BLOCKXSIZE=128 -co BLOCKYSIZE=128 band.raw band.tif && gdaladdo -q -r nearest band.tif "
                    "2 4 8 16 32 64";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "raster_codec_bench: GDAL failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  // gdaladdo puts the overviews inside the TIFF, so this size covers them. It also includes the
  // file's header and tile index, while ours() adds up encoded tiles alone.
  return (long long)std::filesystem::file_size(dir / "band.tif");
}

// ---- the window read through a session ----

// The window is not on tile edges: 9 x 9 tiles are read.
using raster_bench::kWindow;
using raster_bench::kWindowX;
using raster_bench::kWindowY;
// Shared by the client's raster buffer and the last entry of both stream specs.
constexpr int32_t kRasterBuf = 1 << 20;
// Plain ASCII, which is why the loops below can widen it to UTF-16 one character at a time.
const char* const kTable = "bench_raster";

// The raster and band ids stay 0 here; store_band fills them in from a stored band or from the
// create calls.
_TZ_RasterBandRecord band_record(int32_t column_id) {
  _TZ_RasterBandRecord b{};
  b.rastercolumn_id = column_id;
  b.sequence_nbr = 1;
  b.band_types = raster_types_word(RASTER_PIXEL_UINT8, 1, 0);
  b.band_flags = RASTER_INTERPOLATION_NEAREST;
  b.band_width = b.band_height = kSize;
  b.block_width = b.block_height = kTile;
  b.eminx = b.eminy = 1;  // no map extent: tiles count from the band's first
  return b;
}

// Exits at once with status 1, so code after a failed call may count on its success.
[[noreturn]] void failed(const char* what, int rc) {
  std::fprintf(stderr, "raster_codec_bench: %s: %d\n", what, rc);
  std::exit(1);
}

// The band's level-0 tiles in bench_raster.img, written through the database layer's tile insert (the raster
// insert pipeline's road to the block table); a column an earlier run filled whole is kept. *band receives the
// stored band and *raster_id its raster.
void store_band(TZ_CONNECTION* conn, const std::string& database, const std::vector<unsigned char>& pixels,
                _TZ_RasterBandRecord* band, int32_t* raster_id) {
  // A plain connection next to the session, for the table's DDL and for looking into the block and
  // band tables. Both ways out of this function close it.
  PGconn* pg = client_bench::open_libpq(database);
  const std::string schema = "\"" + std::string(client_bench::env("PGUSER")) + "\"";
  bench::pq_exec(pg, ("SET client_min_messages = warning; CREATE SCHEMA IF NOT EXISTS " + schema + "; CREATE TABLE IF NOT EXISTS " + schema + "." +
                      kTable + " (id integer NOT NULL, img integer)").c_str());
  _TZ_Registration reg{};
  // Any non-zero result is taken as "not registered yet". The record was zeroed, so the name
  // copied in stays terminated.
  if (TZ_registration_get_by_name(conn, kTable, &reg) != 0) {
    std::memcpy(reg.tag, "ReG", 4);
    for (int i = 0; kTable[i] != 0; ++i) reg.table_name[i] = char16_t(kTable[i]);
    reg.minimum_id = 1;
    if (int rc = TZ_registration_create(conn, &reg)) failed("registration", rc);
  }
  _TZ_RasterColumnRecord c{};
  if (TZ_rastercolumn_get_by_name(conn, kTable, "img", &c) == 0) {
    // The id is copied out before the record is released, as it names the block and band tables
    // queried next.
    const std::string id = std::to_string(c.rastercolumn_id);
    TZ_rastercolumn_free(&c);
    const std::string tiles = bench::pq_row(pg, ("SELECT count(*) FROM " + schema + ".tze_blk_" + id).c_str());
    // 64 * 64 = 4096 tiles for the full band, 32 * 32 = 1024 for the tiny run. A column left by a
    // run of the other size, or by one that stopped midway, has another count and is built anew.
    // Pixels are not compared here; window_bench does that for the window.
    const int expected = (kSize / kTile) * (kSize / kTile);
    if (tiles == std::to_string(expected)) {
      *band = band_record(std::stoi(id));
      band->raster_id = std::stoi(bench::pq_row(pg, ("SELECT min(raster_id) FROM " + schema + ".tze_bnd_" + id).c_str()));
      band->rasterband_id = std::stoi(
          bench::pq_row(pg, ("SELECT min(rasterband_id) FROM " + schema + ".tze_bnd_" + id).c_str()));
      *raster_id = band->raster_id;
      PQfinish(pg);
      return;
    }
    // Reached only when the column exists with the wrong number of tiles. It must go before a
    // column of the same name is created below.
    if (int rc = TZ_rastercolumn_delete(conn, kTable, "img", 1)) failed("raster column removal", rc);
  }
  PQfinish(pg);
  c = _TZ_RasterColumnRecord{};
  for (int i = 0; kTable[i] != 0; ++i) c.table_name[i] = char16_t(kTable[i]);
  c.raster_column[0] = u'i', c.raster_column[1] = u'm', c.raster_column[2] = u'g';
  c.minimum_id = 1;
  if (int rc = TZ_rastercolumn_create(conn, &c)) failed("raster column", rc);
  // The new column's id is obtained by looking the column up again by name. Everything below
  // depends on it.
  if (int rc = TZ_rastercolumn_get_by_name(conn, kTable, "img", &c)) failed("raster column", rc);
  const int32_t column_id = c.rastercolumn_id;
  TZ_rastercolumn_free(&c);
  _TZ_RasterRecord r{0, 0, column_id, u"bench"};
  // The order matters: the raster and the band each need the column's id, and joining them needs
  // the ids that both creations return.
  if (int rc = TZ_raster_create(conn, &r, raster_id)) failed("raster", rc);
  *band = band_record(column_id);
  if (int rc = TZ_rasterband_create(conn, band, nullptr, 0, &band->rasterband_id)) failed("band", rc);
  if (int rc = TZ_raster_add_band(conn, column_id, band->rasterband_id, *raster_id)) failed("band", rc);
  band->raster_id = *raster_id;

  // Tiles are written through a database connection opened here, not through the client session,
  // so filling the column sends no tiles over the session.
  bench::Layer layer(database);
  const std::u16string user = bench::env16("PGUSER");
  TZS_wstrncpy(layer.conn->current_user, user.c_str(), DB_USER_LEN - 1);
  layer.conn->callbacks.server = layer.conn;
  layer.conn->callbacks.registration_get_by_name = bench::registration_by_name;
  // A constant time, so the column never appears to have changed between two calls.
  layer.conn->callbacks.rastercolumn_get_time_of_last_DDL = [](void*) { return time_t(1); };
  _DB_StreamCaller caller{user.c_str(), "bench"};
  int spec[DB_STREAM_SPEC_LEN] = {1024, 65536, 100, 100, 8192, 65536, 0, 0, 10, kRasterBuf};
  _DB_StreamRecord* s = nullptr;
  if (int rc = DB_stream_init(&s, layer.conn, &caller, spec)) failed("stream", rc);
  char16_t img[] = u"img", table[32] = {};
  for (int i = 0; kTable[i] != 0; ++i) table[i] = char16_t(kTable[i]);
  char16_t* names[] = {img};
  char16_t* tables[] = {table};
  // Opens `img` for inserting as the stream's only raster column, the index 0 that each tile
  // insert below passes.
  if (int rc = db_raster_column_init(s, 1, names, 1, tables, TZ_RASTER_PERM_INSERT)) failed("stream column", rc);
  TzeRasterBand view(band);
  nodax::TzeRasterTile tile(view, nullptr);
  std::vector<char> t(size_t(kTile) * kTile);
  for (int ty = 0; ty < kSize / kTile; ++ty)
    for (int tx = 0; tx < kSize / kTile; ++tx) {
      for (int row = 0; row < kTile; ++row)
        std::copy_n(pixels.data() + size_t(ty * kTile + row) * kSize + size_t(tx) * kTile, kTile, t.data() + row * kTile);
      // The encoded bytes are taken from the one tile object, so each tile is inserted before the
      // next is encoded.
      const int32_t n = tile.encode(t.data(), kTile * kTile, 0);
      if (int rc = DB_execute_insert_tile(s, 0, band->rasterband_id, ty, tx, 0,
                                          reinterpret_cast<unsigned char*>(tile.encodedData()), n))
        failed("tile insert", rc);
    }
  // One commit after the loop covers all the tiles.
  layer.commit();
  DB_stream_close(s, 1, 1);
  std::free(s);
  // These release what is kept for layer.conn, so they run while `layer` still holds the
  // connection.
  db_rastercolumn_cache_free(layer.conn);
  db_raster_release(layer.conn);
  db_registration_lookup_release(layer.conn);
}

// The window through the session: the tile query of its tile range (request 149), the loads (request 147), each
// tile decoded and its part of the window copied out.
void read_window(TZ_STREAM* stream, const _TZ_RasterBandRecord& band, RB_BUFFER* rb, std::vector<unsigned char>& window) {
  TzeRasterBand view(&band);
  nodax::TzeRasterTile tile(view, nullptr);
  int32_t bands[] = {1};
  // The tile range is inclusive at both ends: columns 3000 / 128 = 23 to 4023 / 128 = 31, rows
  // 2000 / 128 = 15 to 3023 / 128 = 23. The - 1 takes the last pixel inside the window; without
  // it, a window ending on a tile edge would ask for one more row or column of tiles.
  _TZ_RasConstraint c{0, 1, bands, 1, kWindowX / kTile, kWindowY / kTile, (kWindowX + kWindow - 1) / kTile,
                      (kWindowY + kWindow - 1) / kTile, 0};
  if (int rc = TZ_stream_query_raster_tile(stream, band.raster_id, &c, 0, 0, tile.dataAndMaskSize()))
    failed("tile query", rc);
  // Has room for pixels and mask, though only the leading 128 * 128 pixel bytes are copied to the
  // window.
  std::vector<char> decoded(size_t(tile.dataAndMaskSize()));
  for (;;) {
    if (int rc = TZ_stream_next_raster_buffer(stream, rb)) failed("load", rc);
    _TZ_RasterTileRecord t{};
    // Tiles may come in any order, since each carries its row and column. Edge tiles are clipped
    // by the copy: column 23 starts at pixel 2944, so its first 56 pixels are dropped.
    while (RB_get_tile(rb, &t, 0) == 0) {
      tile.decode(reinterpret_cast<const char*>(t.data), t.length, decoded.data());
      raster_bench::copy_into_window(decoded.data(), kTile, t.row, t.col, window);
    }
    // Tested after the buffer is drained, because the last buffer can hold tiles too. A query
    // error is picked up here, at the end of the stream.
    if (RB_is_last(rb)) {
      if (RB_get_error(rb) != 0) failed("tile query", RB_get_error(rb));
      return;
    }
  }
}

// A size x size window at the window's corner by gdal_translate from the GeoTIFF the first half wrote.
std::vector<unsigned char> gdal_window(const std::filesystem::path& dir, int size = kWindow) {
  // ENVI output keeps its header in a separate file, so window.raw holds nothing but size * size
  // pixel bytes and can be compared directly with the session's window.
  std::string cmd = "cd '" + dir.string() + "' && gdal_translate -q -of ENVI -srcwin " + std::to_string(kWindowX) +
                    " " + std::to_string(kWindowY) + " " + std::to_string(size) + " " + std::to_string(size) +
                    " band.tif window.raw";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "raster_codec_bench: GDAL failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  std::ifstream in(dir / "window.raw", std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void window_bench(const std::string& port, const std::string& database, const std::vector<unsigned char>& pixels,
                  const std::filesystem::path& dir, int reps) {
  const int32_t spec[10] = {1024, 65536, 100, 100, 8192, 65536, 0, 0, 10, kRasterBuf};
  TZ_CONNECTION* conn = client_bench::open_session(port, database, spec);
  _TZ_RasterBandRecord band{};
  int32_t raster_id = 0;
  store_band(conn, database, pixels, &band, &raster_id);
  TZ_STREAM* stream = nullptr;
  _TZ_QueryInfo* q = nullptr;
  const char* tables[] = {kTable};
  const char* columns[] = {"img"};
  if (TZ_stream_create(conn, &stream) != 0 || TZ_queryinfo_create(&q) != 0 || TZ_queryinfo_set_tables(q, 1, tables) != 0 ||
      TZ_queryinfo_set_columns(q, 1, columns) != 0)
    failed("stream", -1);
  // Run once, before the timing: it ties the stream to the raster column, and each repetition then
  // issues its own tile query on the same stream.
  if (int rc = TZ_stream_query_with_info(stream, q)) failed("query", rc);
  RB_BUFFER* rb = nullptr;
  if (int rc = RB_init(kRasterBuf, nullptr, &rb)) failed("raster buffer", rc);
  std::vector<unsigned char> window(size_t(kWindow) * kWindow), reference;
  std::vector<double> t_ours, t_gdal, t_start;
  for (int i = 0; i < reps; ++i) {
    // Clears the previous repetition's pixels, outside the timed part, so that a tile which failed
    // to arrive cannot be hidden by an older copy.
    std::fill(window.begin(), window.end(), 0);
    auto t0 = Clock::now();
    read_window(stream, band, rb, window);
    auto t1 = Clock::now();
    reference = gdal_window(dir);
    auto t2 = Clock::now();
    // Times what gdal_translate costs with almost no pixels to read. It overwrites window.raw,
    // which does no harm as `reference` is already in memory.
    gdal_window(dir, 1);
    auto t3 = Clock::now();
    t_ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    t_gdal.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    t_start.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  // Deflate is lossless, so the two must agree byte for byte. The windows compared are those of
  // the last repetition.
  if (reference != window) {
    std::fprintf(stderr, "raster_codec_bench: the session's window differs from gdal_translate's\n");
    std::exit(1);
  }
  RB_free(rb);
  TZ_queryinfo_free(q);
  TZ_stream_free(stream);
  TZ_connection_free(conn);
  const double o = median(t_ours), g = median(t_gdal);
  // The same inclusive range as in read_window: 9 * 9 = 81 tiles.
  const int tiles = ((kWindowX + kWindow - 1) / kTile - kWindowX / kTile + 1) * ((kWindowY + kWindow - 1) / kTile - kWindowY / kTile + 1);
  std::printf("raster_codec_bench: 1024 x 1024 window through a session (%d tiles decoded): %.1f ms\n", tiles, o);
  std::printf("raster_codec_bench: gdal_translate -srcwin of the same window from the GeoTIFF: %.1f ms "
              "(a 1 x 1 window, its start-up and open: %.1f ms)\n", g, median(t_start));
  std::printf("raster_codec_bench: window time ratio ours/gdal %.2f\n", o / g);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the medians always have a value.
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<unsigned char> band = make_band(kSize);
  // The process id keeps the files of runs going on at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("raster_codec_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the whole band is on disk
  // before GDAL opens it. The header written next tells GDAL the size and byte type of these bare
  // pixels.
  std::ofstream(dir / "band.raw", std::ios::binary).write(reinterpret_cast<const char*>(band.data()), std::streamsize(band.size()));
  std::ofstream(dir / "band.hdr") << "ENVI\nsamples = " << kSize << "\nlines = " << kSize
                                  << "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 1\n"
                                     "interleave = bsq\nbyte order = 0\n";
  std::vector<double> t_ours, t_gdal;
  long long b_ours = 0, b_gdal = 0;
  for (int i = 0; i < reps; ++i) {
    // The side that goes first alternates.
    auto run_ours = [&] {
      auto t0 = Clock::now();
      b_ours = ours(band);
      t_ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    };
    // Even repetitions run ours first, odd ones GDAL first. Each side takes its own start time, so
    // neither includes the other.
    if (i % 2 == 0) run_ours();
    auto t1 = Clock::now();
    b_gdal = gdal(dir);
    t_gdal.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
    if (i % 2 == 1) run_ours();
  }
  double o = median(t_ours), g = median(t_gdal);
  std::printf("raster_codec_bench: %d x %d 8-bit, deflate tiles + nearest pyramid: %.3f s, %lld bytes\n", kSize, kSize, o,
              b_ours);
  std::printf("raster_codec_bench: gdal_translate DEFLATE tiled + gdaladdo nearest:   %.3f s, %lld bytes\n", g, b_gdal);
  // Below 1 means faster, or smaller, than GDAL.
  std::printf("raster_codec_bench: time ratio ours/gdal %.2f, size ratio %.2f\n", o / g, double(b_ours) / double(b_gdal));
  std::fflush(stdout);
  // Needs both port and database; with only a port the window half is skipped. The directory is
  // removed after this call, since the window reference is cut from its band.tif.
  if (argc > 3) window_bench(argv[2], argv[3], band, dir, reps);
  std::filesystem::remove_all(dir);
  return 0;
}
