// raster_bench_support.h: what the raster benchmarks share: the 8192 x 8192 byte band they store and read, a
// terrain-like surface with some noise, so that deflate has work to do, and the window they read of it.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace raster_bench {

constexpr int kBandSize = 8192;

// The band, `size` pixels a side (a smaller one for a benchmark's tiny run: at least the window's far corner).
inline std::vector<unsigned char> make_band(int size = kBandSize) {
  std::vector<unsigned char> band(size_t(size) * size);
  unsigned seed = 7;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      seed = seed * 1103515245u + 12345u;
      double v = 128 + 60 * std::sin(x / 300.0) * std::cos(y / 170.0) + 30 * std::sin((x + y) / 45.0) + (seed >> 29);
      band[size_t(y) * size + x] = (unsigned char)std::clamp(v, 0.0, 255.0);
    }
  return band;
}

// The window both benchmarks read: 1024 x 1024 pixels from (3000, 2000), off the tile edges.
constexpr int kWindow = 1024, kWindowX = 3000, kWindowY = 2000;

// Copies what of a decoded byte tile of side `tile` at (row, col) lies inside the window into `window`.
inline void copy_into_window(const char* decoded, int tile, int row, int col, std::vector<unsigned char>& window) {
  const int x0 = std::max(kWindowX, col * tile), x1 = std::min(kWindowX + kWindow, (col + 1) * tile);
  const int y0 = std::max(kWindowY, row * tile), y1 = std::min(kWindowY + kWindow, (row + 1) * tile);
  for (int y = y0; y < y1; ++y)
    std::copy_n(decoded + (y - row * tile) * tile + (x0 - col * tile), x1 - x0,
                window.data() + size_t(y - kWindowY) * kWindow + (x0 - kWindowX));
}

}  // namespace raster_bench
