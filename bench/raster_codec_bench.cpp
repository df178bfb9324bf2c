// raster_codec_bench: an 8192 x 8192 unsigned 8-bit band deflate-encoded in 128 x 128 tiles with its nearest
// pyramid (every level down to one tile, each tile encoded), beside gdal_translate (tiled GeoTIFF, DEFLATE,
// 128 x 128 blocks) plus gdaladdo -r nearest of the same array.
//   raster_codec_bench [repetitions]   (3 by default)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "raster/raster_band.h"
#include "raster/raster_tile.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSize = 8192;
constexpr int kTile = 128;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A terrain-like surface with some noise, so that deflate has work to do.
std::vector<unsigned char> make_band() {
  std::vector<unsigned char> band(size_t(kSize) * kSize);
  unsigned seed = 7;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      seed = seed * 1103515245u + 12345u;
      double v = 128 + 60 * std::sin(x / 300.0) * std::cos(y / 170.0) + 30 * std::sin((x + y) / 45.0) + (seed >> 29);
      band[size_t(y) * kSize + x] = (unsigned char)std::clamp(v, 0.0, 255.0);
    }
  return band;
}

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
  std::vector<std::vector<char>> level(size_t(tiles) * tiles, std::vector<char>(size_t(kTile) * kTile));
  for (int ty = 0; ty < tiles; ++ty)
    for (int tx = 0; tx < tiles; ++tx) {
      std::vector<char>& t = level[size_t(ty) * tiles + tx];
      for (int r = 0; r < kTile; ++r)
        std::copy_n(band.data() + size_t(ty * kTile + r) * kSize + size_t(tx) * kTile, kTile, t.data() + r * kTile);
      bytes += tile.encode(t.data(), kTile * kTile, 0);
    }
  std::vector<char> mask(size_t(tile.maskSize()));
  while (tiles > 1) {
    int next = tiles / 2;
    std::vector<std::vector<char>> up(size_t(next) * next, std::vector<char>(size_t(kTile) * kTile));
    for (int ty = 0; ty < next; ++ty)
      for (int tx = 0; tx < next; ++tx) {
        TzeTileData src[4];
        for (int q = 0; q < 4; ++q) {
          src[q].data = level[size_t(2 * ty + q / 2) * tiles + 2 * tx + q % 2].data();
          src[q].length = tile.dataSize();
        }
        TzeTileData out;
        out.data = up[size_t(ty) * next + tx].data();
        out.mask = mask.data();
        tile.interpolate(src, out);
        bytes += tile.encode(out.data, out.length, 0);
      }
    level.swap(up);
    tiles = next;
  }
  return bytes;
}

// The reference: the array as a tiled deflate GeoTIFF with its nearest overviews; returns the file's size.
long long gdal(const std::filesystem::path& dir) {
  std::string cmd = "cd '" + dir.string() +
                    "' && rm -f band.tif && gdal_translate -q -of GTiff -co COMPRESS=DEFLATE -co TILED=YES "
                    "-co BLOCKXSIZE=128 -co BLOCKYSIZE=128 band.raw band.tif && gdaladdo -q -r nearest band.tif "
                    "2 4 8 16 32 64";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "raster_codec_bench: GDAL failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return (long long)std::filesystem::file_size(dir / "band.tif");
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<unsigned char> band = make_band();
  auto dir = std::filesystem::temp_directory_path() / ("raster_codec_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "band.raw", std::ios::binary).write(reinterpret_cast<const char*>(band.data()), std::streamsize(band.size()));
  std::ofstream(dir / "band.hdr") << "ENVI\nsamples = " << kSize << "\nlines = " << kSize
                                  << "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 1\n"
                                     "interleave = bsq\nbyte order = 0\n";
  std::vector<double> t_ours, t_gdal;
  long long b_ours = 0, b_gdal = 0;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    b_ours = ours(band);
    auto t1 = Clock::now();
    b_gdal = gdal(dir);
    auto t2 = Clock::now();
    t_ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    t_gdal.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  std::filesystem::remove_all(dir);
  double o = median(t_ours), g = median(t_gdal);
  std::printf("raster_codec_bench: 8192 x 8192 8-bit, deflate tiles + nearest pyramid: %.3f s, %lld bytes\n", o, b_ours);
  std::printf("raster_codec_bench: gdal_translate DEFLATE tiled + gdaladdo nearest:   %.3f s, %lld bytes\n", g, b_gdal);
  std::printf("raster_codec_bench: time ratio ours/gdal %.2f, size ratio %.2f\n", o / g, double(b_ours) / double(b_gdal));
  return 0;
}
