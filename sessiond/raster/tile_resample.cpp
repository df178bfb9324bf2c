// tile_resample.cpp: pyramid resampling: one output tile from the 2 x 2 tiles below it (0 upper left,
// 1 upper right, 2 lower left, 3 lower right) by nearest neighbour, bilinear box mean or cubic B-spline.
// Invalid source pixels never contribute; a NaN or infinite pixel of a float band is an invalid pixel to every
// kernel, so that a block gives one answer whether its pixel is masked or not finite. An output pixel with nothing
// valid to draw on stays invalid and 0. Nearest takes the upper-left pixel of each block whatever the tile size, as
// GDAL's overviews do, and where that one is invalid the next valid one (GDAL keeps the nodata). Unsigned 8-bit data
// take integer paths only; every other type goes through the band's pixel functions.
#include <cmath>
#include <cstring>

#include "raster/raster_tile.h"
#include "tze/tze_errors.h"

namespace nodax {

namespace {

bool bit_set(const char* bits, int32_t i) { return (uint8_t(bits[i >> 3]) >> (7 - (i & 7))) & 1; }

// Where a sample of the 2W x 2H mosaic lies, and whether it is valid.
struct Sample {
  const TzeTileData* tile = nullptr;
  int32_t index = 0;
  bool valid = false;
};

// The 2W x 2H grid of the four source tiles: sample (y, x) with its tile, local index and validity; a
// coordinate outside the grid gives an invalid sample.
struct Mosaic {
  const TzeTileData* src;
  int32_t W, H, data_size, data_and_mask_size;
  Sample operator()(int32_t y, int32_t x) const {
    Sample s;
    if (y < 0 || x < 0 || y >= 2 * H || x >= 2 * W) return s;
    const TzeTileData& t = src[(y >= H ? 2 : 0) + (x >= W ? 1 : 0)];
    s.tile = &t;
    s.index = (y % H) * W + x % W;
    s.valid = t.length == data_size || (t.length == data_and_mask_size && t.mask && bit_set(t.mask, s.index));
    return s;
  }
};

// Source q fills output quadrant q (rows (q >= 2 ? H/2 : 0) + i, columns (q odd ? W/2 : 0) + j) from its own
// block of rows 2i, 2i + 1 and columns 2j, 2j + 1: `pixel` gets the block's samples (upper left, upper right,
// lower left, lower right) and answers whether the output pixel is valid, else `invalid` is called. The
// quadrant of a source of neither size (absent, or a length that carries no trustworthy mask) is cleared
// with one `clear`.
template <typename Clear, typename Pixel, typename Invalid>
void quadrant_kernel(const TzeTileData* src, int32_t W, int32_t H, int32_t data_size, int32_t data_and_mask_size,
                     Clear clear, Pixel pixel, Invalid invalid) {
  for (int q = 0; q < 4; ++q) {
    const int32_t r0 = q >= 2 ? H / 2 : 0, c0 = q & 1 ? W / 2 : 0;
    const TzeTileData& t = src[q];
    if (t.length != data_size && t.length != data_and_mask_size) {
      clear(c0, r0, c0 + W / 2 - 1, r0 + H / 2 - 1);
      continue;
    }
    const bool full = t.length == data_size;
    for (int32_t i = 0; i < H / 2; ++i)
      for (int32_t j = 0; j < W / 2; ++j) {
        const int32_t ul = 2 * i * W + 2 * j;
        const int32_t idx[4] = {ul, ul + 1, ul + W, ul + W + 1};
        Sample s[4];
        for (int k = 0; k < 4; ++k) {
          s[k].tile = &t;
          s[k].index = idx[k];
          s[k].valid = full || (t.mask && bit_set(t.mask, idx[k]));
        }
        const int32_t to = (r0 + i) * W + c0 + j;
        if (!pixel(s, to)) invalid(to);
      }
  }
}

// Visits the output pixels that the general kernels compute, with the block samples (2r, 2c), (2r, 2c + 1),
// (2r + 1, 2c), (2r + 1, 2c + 1), after clearing the output parts of absent sources. Rows and columns of
// absent sources are skipped; the middle row of an odd height draws on both tile rows, so every column of
// it is visited.
template <typename Clear, typename Pixel>
void general_kernel(const TzeTileData* src, int32_t W, int32_t H, const Mosaic& sample, Clear clear, Pixel pixel) {
  const bool absent[4] = {src[0].length == 0, src[1].length == 0, src[2].length == 0, src[3].length == 0};
  if (absent[0] && absent[1]) clear(0, 0, W - 1, H / 2 - 1);
  else if (absent[0]) clear(0, 0, W / 2 - 1, H / 2 - 1);
  else if (absent[1]) clear((W + 1) / 2, 0, W - 1, H / 2 - 1);
  if (absent[2] && absent[3]) clear(0, (H + 1) / 2, W - 1, H - 1);
  else if (absent[2]) clear(0, (H + 1) / 2, W / 2 - 1, H - 1);
  else if (absent[3]) clear((W + 1) / 2, (H + 1) / 2, W - 1, H - 1);
  const int32_t r_begin = (absent[0] && absent[1]) ? H / 2 : 0;
  const int32_t r_end = (absent[2] && absent[3]) ? (H + 1) / 2 : H;
  for (int32_t r = r_begin; r < r_end; ++r) {
    int32_t c_begin = 0, c_end = W;
    if (!(H % 2 == 1 && r == H / 2)) {
      const bool upper = 2 * r < H;
      if (absent[upper ? 0 : 2]) c_begin = W / 2;
      if (absent[upper ? 1 : 3]) c_end = (W + 1) / 2;
    }
    for (int32_t c = c_begin; c < c_end; ++c) {
      const Sample s[4] = {sample(2 * r, 2 * c), sample(2 * r, 2 * c + 1), sample(2 * r + 1, 2 * c),
                           sample(2 * r + 1, 2 * c + 1)};
      pixel(r * W + c, s);
    }
  }
}

void clear_bit(char* bits, int32_t i) { bits[i >> 3] = char(uint8_t(bits[i >> 3]) & ~(0x80 >> (i & 7))); }

// Integer bilinear value of a 2 x 2 block a, b (upper), c, d (lower); false when no sample is valid.
bool bilinear_int(const int32_t s[4], const bool ok[4], int32_t& out) {
  int n = ok[0] + ok[1] + ok[2] + ok[3];
  if (n == 0) return false;
  int32_t su = (ok[0] ? s[0] : 0) + (ok[1] ? s[1] : 0);
  int32_t sl = (ok[2] ? s[2] : 0) + (ok[3] ? s[3] : 0);
  switch (n) {
    case 4: out = (s[0] + s[1] + s[2] + s[3] + 2) >> 2; break;
    case 1: out = su + sl; break;
    case 2: out = (su + sl + 1) >> 1; break;
    default:
      // The row with one valid sample counts it twice.
      if (!(ok[0] && ok[1])) su *= 2; else sl *= 2;
      out = (su + sl + 2) >> 2;
  }
  return true;
}

// Floating bilinear value; *single is the one valid sample's slot when n = 1, else -1.
bool bilinear_float(const double s[4], const bool ok[4], double& out, int& single) {
  int n = ok[0] + ok[1] + ok[2] + ok[3];
  single = -1;
  if (n == 0) return false;
  double su = (ok[0] ? s[0] : 0.0) + (ok[1] ? s[1] : 0.0);
  double sl = (ok[2] ? s[2] : 0.0) + (ok[3] ? s[3] : 0.0);
  switch (n) {
    case 4: out = ((s[0] + s[1]) + s[2] + s[3]) * 0.25; break;
    case 1:
      for (int k = 0; k < 4; ++k)
        if (ok[k]) single = k;
      out = s[single];
      break;
    case 2: out = (su + sl) * 0.5; break;
    default:
      if (!(ok[0] && ok[1])) su *= 2; else sl *= 2;
      out = (su + sl) * 0.25;
  }
  return true;
}

// One row (or column) of the cubic B-spline over four slots, 16.16 fixed point (or 32.32 on row values).
bool cubic_fixed(int64_t s[4], const bool ok[4], int64_t& out) {
  int m = ok[0] + ok[1] + ok[2] + ok[3];
  if (m == 0) return false;
  if (m == 1) {
    for (int k = 0; k < 4; ++k)
      if (ok[k]) out = s[k] * 65536;
    return true;
  }
  for (int k = 0; k < 4; ++k)
    if (!ok[k]) s[k] = 0;
  if (m == 2) {
    bool outer = ok[0] || ok[3], inner = ok[1] || ok[2];
    out = (outer && inner) ? (s[0] + s[3]) * 2730 + (s[1] + s[2]) * 62806 : (s[0] + s[1] + s[2] + s[3]) * 32768;
    return true;
  }
  if (m == 3)
    for (int k = 0; k < 4; ++k)
      if (!ok[k]) s[k] = s[3 - k];
  out = (s[0] + s[3]) * 1365 + (s[1] + s[2]) * 31403;
  return true;
}

const double kOuterWeight = ((-0.16666666667 * 1.5 + 1.0) * 1.5 - 2.0) * 1.5 + 1.33333333333;
const double kInnerWeight = -0.75 * 0.25 + 0.6666666667;

bool cubic_float(double s[4], const bool ok[4], double& out) {
  int m = ok[0] + ok[1] + ok[2] + ok[3];
  if (m == 0) return false;
  if (m == 1) {
    for (int k = 0; k < 4; ++k)
      if (ok[k]) out = s[k];
    return true;
  }
  for (int k = 0; k < 4; ++k)
    if (!ok[k]) s[k] = 0.0;
  if (m == 2) {
    bool outer = ok[0] || ok[3], inner = ok[1] || ok[2];
    out = (outer && inner) ? 2 * kOuterWeight * (s[0] + s[3]) + 2 * kInnerWeight * (s[1] + s[2])
                           : (s[0] + s[1] + s[2] + s[3]) * 0.5;
    return true;
  }
  if (m == 3)
    for (int k = 0; k < 4; ++k)
      if (!ok[k]) s[k] = s[3 - k];
  out = kOuterWeight * (s[0] + s[3]) + kInnerWeight * (s[1] + s[2]);
  return true;
}

}  // namespace

void TzeRasterTile::invalidate(int32_t c0, int32_t r0, int32_t c1, int32_t r1, bool& all_valid) {
  TZS_raster_bitmap_set_range(output_mask_, c0, r0, c1, r1, 0);
  all_valid = false;
}

void TzeRasterTile::copyResampled(char* out, int32_t to, const char* src, int32_t from) {
  switch (bits_per_pixel_) {
    case 1: {
      auto mask = uint8_t(0x80 >> (to & 7));
      auto& d = reinterpret_cast<uint8_t&>(out[to >> 3]);
      d = bit_set(src, from) ? uint8_t(d | mask) : uint8_t(d & ~mask);
      break;
    }
    case 8:
    case 16:
    case 24:
    case 32:
    case 64: {
      int64_t bytes = bits_per_pixel_ / 8;
      std::memcpy(out + to * bytes, src + from * bytes, size_t(bytes));
      break;
    }
    default:
      // 4-bit pixels, and each sample of an interleaved band of other widths, go through the band's functions.
      if (read_pixel_ && write_pixel_) {
        const int32_t spp = samplesPerPixel();
        for (int32_t k = 0; k < spp; ++k) {
          double v;
          read_pixel_(const_cast<char*>(src), from * spp + k, &v);
          write_pixel_(out, to * spp + k, v);
        }
      }
  }
}

TzeTileData TzeRasterTile::finiteTile(const TzeTileData& s, char* mask_room) const {
  if (pixel_type_ != RASTER_PIXEL_FLOAT32 && pixel_type_ != RASTER_PIXEL_FLOAT64) return s;
  // Absent tiles, and those whose mask cannot be read, count as the kernels and the merge count them.
  const bool masked = s.length == data_and_mask_size_;
  if ((s.length != data_size_ && !masked) || (masked && !s.mask)) return s;
  const int32_t spp = samplesPerPixel();
  const int64_t sample_bytes = pixel_type_ == RASTER_PIXEL_FLOAT32 ? 4 : 8;
  auto finite = [&](const char* p) {
    if (sample_bytes == 4) {
      float f;
      std::memcpy(&f, p, 4);
      return std::isfinite(f);
    }
    double d;
    std::memcpy(&d, p, 8);
    return std::isfinite(d);
  };
  TzeTileData out = s;
  for (int32_t i = 0; i < pixel_count_; ++i) {
    if (masked && !bit_set(s.mask, i)) continue;
    bool all = true;
    for (int32_t k = 0; k < spp && all; ++k) all = finite(s.data + (int64_t(i) * spp + k) * sample_bytes);
    if (all) continue;
    if (out.mask != mask_room) {
      // The first such pixel: the tile gets the mask in mask_room, starting from its own validity.
      if (masked)
        std::memmove(mask_room, s.mask, size_t(mask_size_));
      else
        std::memset(mask_room, 0xFF, size_t(mask_size_));
      out.mask = mask_room;
      out.length = data_and_mask_size_;
    }
    clear_bit(mask_room, i);
  }
  return out;
}

TzeTileData* TzeRasterTile::finiteSources(TzeTileData* sources) {
  if (pixel_type_ != RASTER_PIXEL_FLOAT32 && pixel_type_ != RASTER_PIXEL_FLOAT64) return sources;
  // Each source gets a mask of the tile's own where it needs one; the caller's masks stay as they are.
  char* store = finite_masks_.alloc(4 * int64_t(mask_size_));
  if (!store) throw int(TZE_OUT_OF_SVMEM);
  for (int q = 0; q < 4; ++q) finite_sources_[q] = finiteTile(sources[q], store + q * int64_t(mask_size_));
  return finite_sources_;
}

void TzeRasterTile::interpolate(TzeTileData* sources, TzeTileData& out) {
  if (!out.data || !out.mask) throw int(TZE_INVALID_POINTER);
  auto* mask = reinterpret_cast<uint8_t*>(out.mask);
  if (output_mask_) {
    TZS_raster_bitmap_set_buffer(output_mask_, mask, mask_size_);
    std::memset(mask, 0xFF, size_t(mask_size_));
  } else {
    output_mask_ = TZS_raster_bitmap_create(width_, height_, mask, 1, 1);
    if (!output_mask_) throw int(TZE_OUT_OF_SVMEM);
  }
  std::memset(out.data, 0, size_t(data_size_));
  if (!resample_ || !sources) return;
  // The kernels see a non-finite pixel as masked: one rule for both, whichever kernel and code path runs.
  (this->*resample_)(finiteSources(sources), out);
}

// ---- nearest neighbour ------------------------------------------------------------------------------

void TzeRasterTile::interpolateNearest(TzeTileData* src, TzeTileData& out) {
  const int32_t W = width_, H = height_;
  bool all_full = true;
  for (int q = 0; q < 4; ++q) all_full = all_full && src[q].length == data_size_;
  if (bits_per_pixel_ == 1 && W % 16 == 0 && H % 4 == 0)
    interpolateNearest_1bit(src, out);
  else if (bits_per_pixel_ == 8 && all_full && W % 8 == 0 && H % 4 == 0)
    interpolateNearest_8bit(src, out);
  else if (W % 4 == 0 && H % 4 == 0)
    interpolateNearest_4x(src, out);
  else
    interpolateNearest_other(src, out);
}

void TzeRasterTile::interpolateNearest_8bit(TzeTileData* src, TzeTileData& out) {
  const int32_t W = width_, H = height_;
  for (int q = 0; q < 4; ++q) {
    const char* s = src[q].data;
    char* o = out.data + (q >= 2 ? H / 2 : 0) * W + (q & 1 ? W / 2 : 0);
    for (int32_t i = 0; i < H / 2; ++i) {
      const char* row = s + (2 * i) * W;
      char* orow = o + i * W;
      for (int32_t j = 0; j < W / 2; ++j) orow[j] = row[2 * j];
    }
  }
  out.length = data_size_;
}

void TzeRasterTile::interpolateNearest_4x(TzeTileData* src, TzeTileData& out) {
  bool all_valid = true;
  quadrant_kernel(
      src, width_, height_, data_size_, data_and_mask_size_,
      [&](int32_t c0, int32_t r0, int32_t c1, int32_t r1) { invalidate(c0, r0, c1, r1, all_valid); },
      [&](const Sample* s, int32_t to) {
        // Upper left first, then upper right, lower left, lower right (the general kernel's order).
        for (int k = 0; k < 4; ++k)
          if (s[k].valid) {
            copyResampled(out.data, to, s[k].tile->data, s[k].index);
            return true;
          }
        return false;
      },
      [&](int32_t to) {
        clear_bit(out.mask, to);
        all_valid = false;
      });
  out.length = all_valid ? data_size_ : data_and_mask_size_;
}

void TzeRasterTile::interpolateNearest_1bit(TzeTileData* src, TzeTileData& out) {
  const int32_t W = width_, H = height_;
  bool full_only = true;
  for (int q = 0; q < 4; ++q) full_only = full_only && src[q].length == data_size_;
  // Masked or absent sources take the per-pixel rules; full ones a byte of output per step.
  if (!full_only) {
    interpolateNearest_4x(src, out);
    return;
  }
  // Pixels 0, 2, 4 and 6 of a byte (most significant first) into its low four bits.
  auto even_bits = [](uint8_t b) {
    return uint8_t(((b >> 4) & 0x08) | ((b >> 3) & 0x04) | ((b >> 2) & 0x02) | ((b >> 1) & 0x01));
  };
  const int32_t row_bytes = W / 8;
  for (int q = 0; q < 4; ++q) {
    const auto* s = reinterpret_cast<const uint8_t*>(src[q].data);
    auto* o = reinterpret_cast<uint8_t*>(out.data) + ((q >= 2 ? H / 2 : 0) * W + (q & 1 ? W / 2 : 0)) / 8;
    for (int32_t i = 0; i < H / 2; ++i) {
      const uint8_t* row = s + (2 * i) * row_bytes;
      uint8_t* orow = o + i * row_bytes;
      for (int32_t k = 0; k < W / 16; ++k) orow[k] = uint8_t((even_bits(row[2 * k]) << 4) | even_bits(row[2 * k + 1]));
    }
  }
  out.length = data_size_;
}

void TzeRasterTile::interpolateNearest_other(TzeTileData* src, TzeTileData& out) {
  const int32_t W = width_, H = height_;
  bool all_valid = true;
  auto clear = [&](int32_t c0, int32_t r0, int32_t c1, int32_t r1) { invalidate(c0, r0, c1, r1, all_valid); };
  general_kernel(src, W, H, Mosaic{src, W, H, data_size_, data_and_mask_size_}, clear,
                 [&](int32_t to, const Sample* cand) {
                   const Sample* pick = nullptr;
                   for (int k = 0; k < 4 && !pick; ++k)
                     if (cand[k].valid) pick = &cand[k];
                   if (!pick) {
                     clear_bit(out.mask, to);
                     all_valid = false;
                   } else if (bits_per_pixel_ == 24) {
                     std::memcpy(out.data + 3 * int64_t(to), pick->tile->data + 3 * int64_t(pick->index), 3);
                   } else if (read_pixel_ && write_pixel_) {
                     const int32_t spp = samplesPerPixel();
                     for (int32_t k = 0; k < spp; ++k) {
                       double v;
                       read_pixel_(pick->tile->data, pick->index * spp + k, &v);
                       write_pixel_(out.data, to * spp + k, v);
                     }
                   }
                 });
  out.length = all_valid ? data_size_ : data_and_mask_size_;
}

// ---- bilinear ---------------------------------------------------------------------------------------

namespace {

// The resampled value of one output pixel from the four samples a, b, c', d; false when none is valid.
struct BilinearPixel {
  int32_t pixel_type;
  int32_t bpp;
  int32_t spp;  // samples a pixel: 3 for an interleaved band
  TZS_PixelReadFunc read;
  TZS_PixelWriteFunc write;

  bool operator()(const Sample s[4], char* out, int32_t to) const {
    bool ok[4] = {s[0].valid, s[1].valid, s[2].valid, s[3].valid};
    if (!(ok[0] || ok[1] || ok[2] || ok[3])) return false;
    if (bpp == 8 && pixel_type == RASTER_PIXEL_UINT8) {
      int32_t v[4], r;
      for (int k = 0; k < 4; ++k) v[k] = ok[k] ? uint8_t(s[k].tile->data[s[k].index]) : 0;
      bilinear_int(v, ok, r);
      out[to] = char(uint8_t(r));
    } else if (bpp == 24) {
      for (int32_t k3 = 0; k3 < 3; ++k3) {
        if (pixel_type == RASTER_PIXEL_UINT8) {
          int32_t v[4], r;
          for (int k = 0; k < 4; ++k) v[k] = ok[k] ? uint8_t(s[k].tile->data[3 * s[k].index + k3]) : 0;
          bilinear_int(v, ok, r);
          out[3 * to + k3] = char(uint8_t(r));
        } else {
          double v[4], r;
          int single;
          for (int k = 0; k < 4; ++k) v[k] = ok[k] ? int8_t(s[k].tile->data[3 * s[k].index + k3]) : 0;
          bilinear_float(v, ok, r, single);
          if (single >= 0)
            out[3 * to + k3] = s[single].tile->data[3 * s[single].index + k3];
          else if (write)
            write(out, 3 * to + k3, r);
        }
      }
    } else if (read && write) {
      for (int32_t k3 = 0; k3 < spp; ++k3) {
        double v[4], r;
        int single;
        for (int k = 0; k < 4; ++k) {
          v[k] = 0.0;
          if (ok[k]) read(s[k].tile->data, s[k].index * spp + k3, &v[k]);
        }
        bilinear_float(v, ok, r, single);
        write(out, to * spp + k3, r);
      }
    }
    return true;
  }
};

}  // namespace

void TzeRasterTile::interpolateBilinear(TzeTileData* src, TzeTileData& out) {
  const int32_t W = width_, H = height_;
  bool all_full = true;
  for (int q = 0; q < 4; ++q) all_full = all_full && src[q].length == data_size_;
  if (pixel_type_ == RASTER_PIXEL_UINT8 && all_full && W % 8 == 0 && H % 4 == 0)
    interpolateBilinear_uint8(src, out);
  else if (W % 4 == 0 && H % 4 == 0)
    interpolateBilinear_4x(src, out);
  else
    interpolateBilinear_other(src, out);
}

void TzeRasterTile::interpolateBilinear_uint8(TzeTileData* src, TzeTileData& out) {
  const int32_t W = width_, H = height_;
  const int32_t spp = bits_per_pixel_ / 8;  // 1, or 3 when interleaved
  for (int q = 0; q < 4; ++q) {
    const auto* s = reinterpret_cast<const uint8_t*>(src[q].data);
    const int32_t r0 = q >= 2 ? H / 2 : 0, c0 = q & 1 ? W / 2 : 0;
    for (int32_t i = 0; i < H / 2; ++i) {
      const uint8_t* up = s + int64_t(2 * i) * W * spp;
      const uint8_t* lo = up + int64_t(W) * spp;
      auto* o = reinterpret_cast<uint8_t*>(out.data) + (int64_t(r0 + i) * W + c0) * spp;
      for (int32_t j = 0; j < W / 2; ++j)
        for (int32_t k = 0; k < spp; ++k) {
          int64_t a = int64_t(2 * j) * spp + k, b = a + spp;
          o[int64_t(j) * spp + k] = uint8_t((up[a] + up[b] + lo[a] + lo[b] + 2) >> 2);
        }
    }
  }
  out.length = data_size_;
}

void TzeRasterTile::interpolateBilinear_4x(TzeTileData* src, TzeTileData& out) {
  bool all_valid = true;
  const BilinearPixel pixel{pixel_type_, bits_per_pixel_, samplesPerPixel(), read_pixel_, write_pixel_};
  quadrant_kernel(
      src, width_, height_, data_size_, data_and_mask_size_,
      [&](int32_t c0, int32_t r0, int32_t c1, int32_t r1) { invalidate(c0, r0, c1, r1, all_valid); },
      [&](const Sample* s, int32_t to) { return pixel(s, out.data, to); },
      [&](int32_t to) {
        clear_bit(out.mask, to);
        all_valid = false;
      });
  out.length = all_valid ? data_size_ : data_and_mask_size_;
}

void TzeRasterTile::interpolateBilinear_other(TzeTileData* src, TzeTileData& out) {
  const int32_t W = width_, H = height_;
  bool all_valid = true;
  // Unsigned 8-bit one-sample bands take the band's functions here too.
  const BilinearPixel pixel{bits_per_pixel_ == 24 ? pixel_type_ : -1, bits_per_pixel_, samplesPerPixel(),
                            read_pixel_, write_pixel_};
  auto clear = [&](int32_t c0, int32_t r0, int32_t c1, int32_t r1) { invalidate(c0, r0, c1, r1, all_valid); };
  general_kernel(src, W, H, Mosaic{src, W, H, data_size_, data_and_mask_size_}, clear,
                 [&](int32_t to, const Sample* s) {
                   if (!pixel(s, out.data, to)) {
                     clear_bit(out.mask, to);
                     all_valid = false;
                   }
                 });
  out.length = all_valid ? data_size_ : data_and_mask_size_;
}

// ---- bicubic ----------------------------------------------------------------------------------------

void TzeRasterTile::interpolateBicubic(TzeTileData* src, TzeTileData& out) {
  if (pixel_type_ == RASTER_PIXEL_UINT8)
    interpolateBicubic_uint8(src, out);
  else
    interpolateBicubic_other(src, out);
}

namespace {

// Runs the cubic B-spline over every output pixel, row by row, on the 4 x 4 mosaic neighbourhood of rows
// 2r - 1 .. 2r + 2 and columns 2c - 1 .. 2c + 2: `load` reads sample k of a valid mosaic sample, `cubic`
// combines four slots (rows, then the row values), `store` writes sample k of output pixel `to`. A pixel
// whose central four samples are all invalid is cleared in the output mask. Returns the all-valid flag.
template <typename T, typename Load, typename Cubic, typename Store>
bool bicubic_pixels(const TzeTileData* src, int32_t W, int32_t H, int32_t data_size, int32_t data_and_mask_size,
                    int32_t spp, char* out_mask, Load load, Cubic cubic, Store store) {
  bool all_valid = src[0].length && src[1].length && src[2].length && src[3].length;
  const Mosaic sample_at{src, W, H, data_size, data_and_mask_size};
  Sample n[4][4];
  T v[3][4][4];
  bool ok[4][4];
  for (int32_t r = 0; r < H; ++r)
    for (int32_t c = 0; c < W; ++c) {
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          n[y][x] = sample_at(2 * r - 1 + y, 2 * c - 1 + x);
          ok[y][x] = n[y][x].valid;
          for (int32_t k = 0; k < spp; ++k) v[k][y][x] = ok[y][x] ? load(n[y][x], k) : T(0);
        }
      const int32_t to = r * W + c;
      if (!(ok[1][1] || ok[1][2] || ok[2][1] || ok[2][2])) {
        clear_bit(out_mask, to);
        all_valid = false;
        continue;
      }
      for (int32_t k = 0; k < spp; ++k) {
        T rows[4];
        bool row_ok[4];
        for (int y = 0; y < 4; ++y) {
          T row[4];
          for (int x = 0; x < 4; ++x) row[x] = v[k][y][x];
          row_ok[y] = cubic(row, ok[y], rows[y]);
        }
        T total{};
        cubic(rows, row_ok, total);
        store(to, k, total);
      }
    }
  return all_valid;
}

}  // namespace

void TzeRasterTile::interpolateBicubic_uint8(TzeTileData* src, TzeTileData& out) {
  const int32_t spp = bits_per_pixel_ == 24 ? 3 : 1;
  const bool all_valid = bicubic_pixels<int64_t>(
      src, width_, height_, data_size_, data_and_mask_size_, spp, out.mask,
      [&](const Sample& s, int32_t k) { return int64_t(uint8_t(s.tile->data[int64_t(s.index) * spp + k])); },
      cubic_fixed,
      [&](int32_t to, int32_t k, int64_t total) {
        int64_t x16 = (total + 32768) >> 16;
        out.data[int64_t(to) * spp + k] = char(uint8_t((x16 + 32768) >> 16));
      });
  out.length = all_valid ? data_size_ : data_and_mask_size_;
}

void TzeRasterTile::interpolateBicubic_other(TzeTileData* src, TzeTileData& out) {
  const bool bytes24 = bits_per_pixel_ == 24;
  // A tile without the band's functions has nothing to compute with.
  if (!write_pixel_ || (!bytes24 && !read_pixel_)) return;
  const int32_t spp = samplesPerPixel();
  const bool all_valid = bicubic_pixels<double>(
      src, width_, height_, data_size_, data_and_mask_size_, spp, out.mask,
      [&](const Sample& s, int32_t k) {
        double v;
        if (bytes24)
          v = int8_t(s.tile->data[3 * int64_t(s.index) + k]);
        else
          read_pixel_(s.tile->data, s.index * spp + k, &v);
        return v;
      },
      cubic_float, [&](int32_t to, int32_t k, double total) { write_pixel_(out.data, to * spp + k, total); });
  out.length = all_valid ? data_size_ : data_and_mask_size_;
}

}  // namespace nodax
