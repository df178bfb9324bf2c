// raster_bench_support.h: what the raster benchmarks share: the 8192 x 8192 byte band they store and read, a
// terrain-like surface with some noise, so that deflate has work to do.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace raster_bench {

constexpr int kBandSize = 8192;

inline std::vector<unsigned char> make_band() {
  std::vector<unsigned char> band(size_t(kBandSize) * kBandSize);
  unsigned seed = 7;
  for (int y = 0; y < kBandSize; ++y)
    for (int x = 0; x < kBandSize; ++x) {
      seed = seed * 1103515245u + 12345u;
      double v = 128 + 60 * std::sin(x / 300.0) * std::cos(y / 170.0) + 30 * std::sin((x + y) / 45.0) + (seed >> 29);
      band[size_t(y) * kBandSize + x] = (unsigned char)std::clamp(v, 0.0, 255.0);
    }
  return band;
}

}  // namespace raster_bench
