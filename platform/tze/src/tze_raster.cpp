// tze_raster.cpp: pixel readers and writers, tile validity bitmaps, tile-grid arithmetic and the serialized
// statistics and colormap objects of raster bands.
// Serialized objects are outside input: every count is checked against the bytes before it is used.
#include "tze/tze_raster.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tze/tze_errors.h"
#include "tze/tze_raster_records.h"

namespace {

// Copies the bytes out instead of casting the pointer, since pixel data need not be aligned for T.
// The offset is computed in 64 bits, so a large index times eight bytes does not overflow.
template <typename T>
T load(const char* data, int32_t index) {
  T v;
  std::memcpy(&v, data + int64_t(index) * int64_t(sizeof(T)), sizeof(T));
  return v;
}

template <typename T>
void store(char* data, int32_t index, T v) {
  std::memcpy(data + int64_t(index) * int64_t(sizeof(T)), &v, sizeof(T));
}

// Rounds half away from zero and clamps to T's range; NaN gives 0.
template <typename T>
T to_integer(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  constexpr double lo = double(std::numeric_limits<T>::min());
  constexpr double hi = double(std::numeric_limits<T>::max());
  // The limits are tested before the cast because converting a double outside T's range is
  // undefined. Infinities end here too.
  if (r <= lo) return std::numeric_limits<T>::min();
  if (r >= hi) return std::numeric_limits<T>::max();
  return T(r);
}

// Writes the high byte first whatever the machine's own order, and moves the caller's pointer on,
// so that successive calls lay fields out one after another.
void put_be32(char*& p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
  p += 4;
}
void put_be64(char*& p, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  put_be32(p, uint32_t(v >> 32));
  put_be32(p, uint32_t(v));
}
uint32_t get_be32(const char*& p) {
  // Read as unsigned bytes: a plain char may be signed, and a byte of 0x80 or more would then
  // spread its sign over the higher bits.
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  p += 4;
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}
double get_be64(const char*& p) {
  // The two halves are read in separate statements because each moves the pointer; within one
  // expression their order would not be fixed.
  uint64_t hi = get_be32(p);
  uint64_t v = (hi << 32) | get_be32(p);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

// Length, six doubles, histogram kind and bin count: 4 + 48 + 4 + 4 = 60 bytes, the whole record
// when there are no bins.
constexpr int32_t kStatsFixedBytes = 4 + 6 * 8 + 4 + 4;
// Length, version, count and eight bytes written as zero.
constexpr int32_t kColormapHeaderBytes = 5 * 4;
constexpr int32_t kColormapEntryBytes = 16;
// Keeps the total well inside 32 bits: 20 + 65536 * 16 = 1048596 bytes.
constexpr int32_t kColormapMaxEntries = 65536;

// The break values of a histogram whose record carries none, from its kind and range.
double computed_break(const TZ_RASTERBAND_STATS& s, int32_t i) {
  // Break i of bins + 1, so i runs from 0 to bins. Kind 2 steps by one from the minimum, kind 4
  // evenly in the logarithm, the rest evenly in value. From 0 to 99 with two bins, the middle
  // break is 9 for kind 4 and 49.5 for an even split.
  double range = s.max - s.min;
  switch (s.histogram_kind) {
    case 2:
      return s.min + i;
    case 4:
      return s.min + std::expm1(std::log1p(range > 0 ? range : 0) * i / s.bins);
    default:
      return s.min + range * i / s.bins;
  }
}

}  // namespace

extern "C" {

// The first pixel is the highest bit of its byte. Index 10 lies in byte 1 and is shifted down by 7
// - 2 = 5.
void TZS_pixel_read_1bit(char* data, int32_t index, double* value) {
  auto byte = uint8_t(data[index >> 3]);
  *value = (byte >> (7 - (index & 7))) & 1;
}
// Two pixels share a byte, the even index in the high half. Index 3 is the low half of byte 1.
void TZS_pixel_read_4bit(char* data, int32_t index, double* value) {
  auto byte = uint8_t(data[index >> 1]);
  *value = (index & 1) ? (byte & 0x0F) : (byte >> 4);
}
void TZS_pixel_read_uchar(char* data, int32_t index, double* value) { *value = load<uint8_t>(data, index); }
void TZS_pixel_read_char(char* data, int32_t index, double* value) { *value = load<int8_t>(data, index); }
void TZS_pixel_read_ushort(char* data, int32_t index, double* value) { *value = load<uint16_t>(data, index); }
void TZS_pixel_read_short(char* data, int32_t index, double* value) { *value = load<int16_t>(data, index); }
void TZS_pixel_read_ulong(char* data, int32_t index, double* value) { *value = load<uint32_t>(data, index); }
void TZS_pixel_read_long(char* data, int32_t index, double* value) { *value = load<int32_t>(data, index); }
void TZS_pixel_read_float(char* data, int32_t index, double* value) { *value = load<float>(data, index); }
void TZS_pixel_read_double(char* data, int32_t index, double* value) { *value = load<double>(data, index); }

// Any value other than zero sets the bit; there is no rounding, so 0.2 counts as 1. The seven
// neighbouring pixels in the byte are kept.
void TZS_pixel_write_1bit(char* data, int32_t index, double value) {
  auto mask = uint8_t(0x80 >> (index & 7));
  auto& byte = reinterpret_cast<uint8_t&>(data[index >> 3]);
  byte = (value != 0.0) ? (byte | mask) : (byte & uint8_t(~mask));
}
void TZS_pixel_write_4bit(char* data, int32_t index, double value) {
  // Negative values and NaN become 0 and large ones 255 here; the next line then brings the rest
  // down to the 15 that four bits can hold.
  uint8_t v = to_integer<uint8_t>(value);
  if (v > 15) v = 15;
  auto& byte = reinterpret_cast<uint8_t&>(data[index >> 1]);
  byte = (index & 1) ? uint8_t((byte & 0xF0) | v) : uint8_t((byte & 0x0F) | (v << 4));
}
void TZS_pixel_write_uchar(char* data, int32_t index, double value) { store(data, index, to_integer<uint8_t>(value)); }
void TZS_pixel_write_char(char* data, int32_t index, double value) { store(data, index, to_integer<int8_t>(value)); }
void TZS_pixel_write_ushort(char* data, int32_t index, double value) {
  store(data, index, to_integer<uint16_t>(value));
}
void TZS_pixel_write_short(char* data, int32_t index, double value) { store(data, index, to_integer<int16_t>(value)); }
void TZS_pixel_write_ulong(char* data, int32_t index, double value) {
  store(data, index, to_integer<uint32_t>(value));
}
void TZS_pixel_write_long(char* data, int32_t index, double value) { store(data, index, to_integer<int32_t>(value)); }
void TZS_pixel_write_float(char* data, int32_t index, double value) { store(data, index, float(value)); }
void TZS_pixel_write_double(char* data, int32_t index, double value) { store(data, index, value); }

// Rows follow each other without padding: 10 columns by 3 rows are 30 bits in 4 bytes, and row 1
// starts at bit 10. A buffer passed in is used in place and stays the caller's, with its contents
// kept unless init is set; it must hold at least that many bytes.
_RasterBitMapRec* TZS_raster_bitmap_create(int32_t cols, int32_t rows, uint8_t* buffer, int32_t init,
                                           int32_t value) {
  if (cols <= 0 || rows <= 0) return nullptr;
  int64_t nbits = int64_t(cols) * rows;
  // Leaves room for the 7 added when rounding up, so the bit count and the byte count both fit in
  // 32 bits.
  if (nbits > int64_t(std::numeric_limits<int32_t>::max()) - 7) return nullptr;
  auto* bm = static_cast<_RasterBitMapRec*>(std::calloc(1, sizeof(_RasterBitMapRec)));
  if (!bm) return nullptr;
  bm->cols = cols;
  bm->rows = rows;
  bm->bytes = int32_t((nbits + 7) / 8);
  if (buffer) {
    bm->bits = buffer;
  } else {
    bm->bits = static_cast<uint8_t*>(std::calloc(size_t(bm->bytes), 1));
    if (!bm->bits) {
      std::free(bm);
      return nullptr;
    }
    bm->owned = 1;
  }
  if (init) std::memset(bm->bits, value ? 0xFF : 0x00, size_t(bm->bytes));
  return bm;
}

int TZS_raster_bitmap_set_buffer(_RasterBitMapRec* bm, uint8_t* buffer, int32_t length) {
  if (!bm) return TZE_INVALID_POINTER;
  // Checked before the old bits are released, so a refused buffer leaves the bitmap as it was.
  if (!buffer || length < bm->bytes) return TZE_INVALID_PARAM_VALUE;
  // Only bits the bitmap allocated itself are freed. Their contents are not carried over: from
  // here the bitmap shows whatever the new buffer holds.
  if (bm->owned) std::free(bm->bits);
  bm->bits = buffer;
  bm->owned = 0;
  return TZE_SUCCESS;
}

int TZS_raster_bitmap_set_range(_RasterBitMapRec* bm, int32_t minc, int32_t minr, int32_t maxc, int32_t maxr,
                                int32_t value) {
  if (!bm || !bm->bits) return TZE_INVALID_POINTER;
  // The corners are inclusive and cut to the bitmap. A range wholly outside, or one with its
  // corners swapped, leaves the loops nothing to do and still succeeds.
  minc = std::max(minc, 0);
  minr = std::max(minr, 0);
  maxc = std::min(maxc, bm->cols - 1);
  maxr = std::min(maxr, bm->rows - 1);
  for (int32_t row = minr; row <= maxr; ++row) {
    int64_t first = int64_t(row) * bm->cols + minc;
    int64_t last = int64_t(row) * bm->cols + maxc;
    for (int64_t bit = first; bit <= last;) {
      // Whole bytes at once where the run covers them.
      if ((bit & 7) == 0 && bit + 7 <= last) {
        // With 20 columns, row 1 covers bits 20 to 39: bits 20 to 23 are set singly, then (40 -
        // 24) / 8 = 2 bytes at once.
        int64_t nbytes = (last + 1 - bit) / 8;
        std::memset(bm->bits + bit / 8, value ? 0xFF : 0x00, size_t(nbytes));
        bit += nbytes * 8;
        continue;
      }
      auto mask = uint8_t(0x80 >> (bit & 7));
      bm->bits[bit / 8] = value ? uint8_t(bm->bits[bit / 8] | mask) : uint8_t(bm->bits[bit / 8] & ~mask);
      ++bit;
    }
  }
  return TZE_SUCCESS;
}

namespace {
// Compares whole bytes first, then the used bits of the last one. A missing bitmap answers 0 to
// both questions, so "not full" does not mean that there is something in it.
int bitmap_all(const _RasterBitMapRec* bm, uint8_t want) {
  if (!bm || !bm->bits) return 0;
  int64_t nbits = int64_t(bm->cols) * bm->rows;
  int64_t whole = nbits / 8;
  for (int64_t i = 0; i < whole; ++i)
    if (bm->bits[i] != want) return 0;
  int rest = int(nbits & 7);
  if (rest) {
    // For 30 bits, 6 are left over and the mask is 0xFC. The unused low bits must not count:
    // filling at creation sets them, while setting a range leaves them alone.
    auto mask = uint8_t(0xFF << (8 - rest));
    if ((bm->bits[whole] & mask) != (want & mask)) return 0;
  }
  return 1;
}
}  // namespace

int TZS_raster_bitmap_is_full(const _RasterBitMapRec* bm) { return bitmap_all(bm, 0xFF); }
int TZS_raster_bitmap_is_empty(const _RasterBitMapRec* bm) { return bitmap_all(bm, 0x00); }

// A buffer supplied by the caller is freed only on request, and must then have come from malloc.
// One the bitmap owns is freed whatever the flag says.
void TZS_raster_bitmap_destroy(_RasterBitMapRec* bm, int32_t free_buffer) {
  if (!bm) return;
  if (bm->owned || free_buffer) std::free(bm->bits);
  std::free(bm);
}

// The tolerance grows with the larger magnitude but does not fall below 1e-9. Around one million
// it is 0.001, so 1000000 and 1000000.0005 compare as equal.
int TZS_lfloat_compare(double a, double b) {
  double scale = std::max({1.0, std::fabs(a), std::fabs(b)});
  if (std::fabs(a - b) <= 1e-9 * scale) return 0;
  return a < b ? -1 : 1;
}

// Dividing the magnitude by the cell size gives a number of cells; times the difference, that is
// how far two grids drift apart over the distance. They count as equal while the drift is at most
// a thousandth of a cell.
int TZS_cell_size_equal(double c1, double c2, double magnitude) {
  double smaller = std::min(c1, c2);
  return std::fabs(c1 - c2) * std::fabs(magnitude) / smaller <= 1e-3 * smaller;
}

// Columns count to the right from the origin and rows count down from it, so the top edge of the
// envelope gives the smallest row and the bottom edge the largest. With cells of 1 and tiles of
// 128, x from 0 to 255 covers columns 0 and 1.
void TZS_get_block_extent(const double env[4], double origin_x, double origin_y, double cell_w, double cell_h,
                          int32_t tile_w, int32_t tile_h, int64_t* minx, int64_t* miny, int64_t* maxx,
                          int64_t* maxy) {
  double span_x = cell_w * tile_w;
  double span_y = cell_h * tile_h;
  // Written as "not greater" so that NaN is caught as well. The result has its minimum above its
  // maximum, which callers can recognise as holding no tiles.
  if (!(span_x > 0) || !(span_y > 0) || !std::isfinite(span_x) || !std::isfinite(span_y)) {
    *minx = *miny = std::numeric_limits<int64_t>::max();
    *maxx = *maxy = 0;
    return;
  }
  // An offset a hair below a tile edge belongs to the tile above that edge.
  auto tile_of = [](double offset) -> int64_t {
    double nearest = std::round(offset);
    double f = TZS_lfloat_compare(offset, nearest) == 0 ? nearest : std::floor(offset);
    // Well below the largest 64-bit integer, about 9.2e18, so the cast is defined even for far-off
    // envelopes.
    constexpr double lim = 4.0e18;
    return int64_t(std::clamp(f, -lim, lim));
  };
  *minx = tile_of((env[0] - origin_x) / span_x);
  *maxx = tile_of((env[2] - origin_x) / span_x);
  *miny = tile_of((origin_y - env[3]) / span_y);
  *maxy = tile_of((origin_y - env[1]) / span_y);
}

// The envelope runs between the centres of the outer pixels, so the divisor is one less than the
// pixel count: 101 columns from 0 to 100 have cells of 1.
void TZS_rasterband_cell_size(const _TZ_RasterBandRecord* band, double* width, double* height) {
  const bool one_wide = band->band_width <= 1, one_high = band->band_height <= 1;
  *width = one_wide ? 0.0 : (band->emaxx - band->eminx) / double(band->band_width - 1);
  *height = one_high ? 0.0 : (band->emaxy - band->eminy) / double(band->band_height - 1);
  // A single column has no width to measure and borrows the height, a single row the other way
  // round. For one pixel the width must be settled as 1 first, because the next line copies it to
  // the height.
  if (one_wide) *width = one_high ? 1.0 : *height;
  if (one_high) *height = *width;
}

void TZS_rasterband_block_extent(const _TZ_RasterBandRecord* band, ENVELOPE* extent, int64_t* offset_x,
                                 int64_t* offset_y) {
  *offset_x = *offset_y = 0;
  // An inverted envelope means the band has no position, so tiles are counted from the pixel size
  // alone: 300 columns in tiles of 128 end at tile 299 / 128 = 2.
  if (band->eminx > band->emaxx || band->eminy > band->emaxy) {
    // A record without a tile size has no tiles (and must not divide by zero).
    if (band->block_width <= 0 || band->block_height <= 0)
      *extent = ENVELOPE{0, 0, -1, -1};
    else
      *extent = ENVELOPE{0, 0, int64_t((band->band_width - 1) / band->block_width),
                         int64_t((band->band_height - 1) / band->block_height)};
    return;
  }
  double cell_w, cell_h;
  TZS_rasterband_cell_size(band, &cell_w, &cell_h);
  const double env[4] = {band->eminx, band->eminy, band->emaxx, band->emaxy};
  TZS_get_block_extent(env, band->block_origin_x, band->block_origin_y, cell_w, cell_h, band->block_width,
                       band->block_height, &extent->minx, &extent->miny, &extent->maxx, &extent->maxy);
  // The first tile is reported as an offset only for a real origin and a grid that has tiles. The
  // extent itself is not shifted, and otherwise the offsets stay 0.
  if (!(band->band_flags & RASTER_FLAG_VIRTUAL_ORIGIN) && extent->minx <= extent->maxx &&
      extent->miny <= extent->maxy) {
    *offset_x = extent->minx;
    *offset_y = extent->miny;
  }
}

// Low byte first, unlike the statistics and colormap records: 300 is stored as 2C 01 00 00.
void TZS_raster_tile_put_length(char* prefix, int32_t length) {
  const auto n = uint32_t(length);
  for (int i = 0; i < 4; ++i) prefix[i] = char((n >> (8 * i)) & 0xff);
}

// The prefix must account for exactly the bytes after it, so a cut tile and one with trailing
// bytes are both refused, as is an empty one. The error code is returned in place of the length.
int32_t TZS_raster_tile_get_length(const char* stored, int64_t available) {
  if (!stored || available < TZS_RASTER_TILE_PREFIX) return TZE_INVALID_RASTER_DATA;
  const auto* p = reinterpret_cast<const unsigned char*>(stored);
  const uint32_t n = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  if (n == 0 || int64_t(n) != available - TZS_RASTER_TILE_PREFIX) return TZE_INVALID_RASTER_DATA;
  return int32_t(n);
}

// Reads only the length the record claims and does not compare it with what is available; both
// deserializers demand that the two are equal. A claim of 2^31 or more turns negative and is
// refused as too short.
int32_t TZS_rasterband_get_serialized_length(const char* buffer, int32_t available) {
  if (!buffer || available < 4) return TZE_INVALID_PARAM_VALUE;
  const char* p = buffer;
  auto len = int32_t(get_be32(p));
  return len < 4 ? TZE_INVALID_PARAM_VALUE : len;
}

// On success the caller gets a malloc'd buffer to free; on failure neither output is touched.
int TZS_rasterband_stats_serialize(const TZ_RASTERBAND_STATS* stats, char** buffer, int32_t* length) {
  if (!stats || !buffer || !length) return TZE_INVALID_POINTER;
  const int32_t bins = stats->bins;
  if (bins < 0 || bins > TZS_RASTERBAND_STATS_MAX_BINS || (bins > 0 && !stats->histogram))
    return TZE_INVALID_PARAM_VALUE;
  // Two bins carry three breaks and two counts: 60 + 5 * 8 = 100 bytes.
  int32_t total = kStatsFixedBytes + (bins > 0 ? (2 * bins + 1) * 8 : 0);
  auto* out = static_cast<char*>(std::malloc(size_t(total)));
  if (!out) return TZE_OUT_OF_SVMEM;
  char* p = out;
  put_be32(p, uint32_t(total));
  // The two reserved fields are written as zero whatever the source holds.
  for (double d : {stats->min, stats->max, stats->mean, stats->stddev, 0.0, 0.0}) put_be64(p, d);
  put_be32(p, uint32_t(stats->histogram_kind));
  put_be32(p, uint32_t(bins));
  if (bins > 0) {
    // Breaks are stored even when the source has none, so a reader does not need to know how to
    // compute them.
    for (int32_t i = 0; i <= bins; ++i) put_be64(p, stats->breaks ? stats->breaks[i] : computed_break(*stats, i));
    for (int32_t i = 0; i < bins; ++i) put_be64(p, stats->histogram[i]);
  }
  *buffer = out;
  *length = total;
  return TZE_SUCCESS;
}

int TZS_rasterband_stats_deserialize(const char* buffer, int32_t length, TZ_RASTERBAND_STATS* stats) {
  if (!buffer || !stats) return TZE_INVALID_POINTER;
  // The record is cleared, not freed, so arrays it still holds must be released by the caller
  // beforehand.
  std::memset(stats, 0, sizeof(*stats));
  if (length < kStatsFixedBytes || TZS_rasterband_get_serialized_length(buffer, length) != length)
    return TZE_INVALID_PARAM_VALUE;
  const char* p = buffer + 4;
  double* fixed[] = {&stats->min, &stats->max, &stats->mean, &stats->stddev, &stats->reserved1,
                     &stats->reserved2};
  for (double* d : fixed) *d = get_be64(p);
  stats->histogram_kind = int32_t(get_be32(p));
  int32_t bins = int32_t(get_be32(p));
  // Worked out in 64 bits because the bin count is still unchecked here and could overflow 32.
  // Only a count that explains every byte of the record gets past the next line.
  int64_t expect = kStatsFixedBytes + (bins > 0 ? (2 * int64_t(bins) + 1) * 8 : 0);
  if (bins < 0 || bins > TZS_RASTERBAND_STATS_MAX_BINS || expect != length) return TZE_INVALID_PARAM_VALUE;
  stats->bins = bins;
  if (bins == 0) return TZE_SUCCESS;
  stats->breaks = static_cast<double*>(std::malloc(sizeof(double) * size_t(bins + 1)));
  stats->histogram = static_cast<double*>(std::malloc(sizeof(double) * size_t(bins)));
  // Either allocation may have failed; freeing the null one does nothing, so one cleanup serves
  // both cases.
  if (!stats->breaks || !stats->histogram) {
    TZS_rasterband_stats_free(stats);
    return TZE_OUT_OF_SVMEM;
  }
  for (int32_t i = 0; i <= bins; ++i) stats->breaks[i] = get_be64(p);
  for (int32_t i = 0; i < bins; ++i) stats->histogram[i] = get_be64(p);
  return TZE_SUCCESS;
}

// Leaves the pointers null, so a second call does no harm. The record itself stays the caller's.
void TZS_rasterband_stats_free(TZ_RASTERBAND_STATS* stats) {
  if (!stats) return;
  std::free(stats->breaks);
  std::free(stats->histogram);
  stats->breaks = nullptr;
  stats->histogram = nullptr;
}

int TZS_rasterband_colormap_serialize(const TZ_COLORMAP* map, char** buffer, int32_t* length) {
  if (!map || !buffer || !length) return TZE_INVALID_POINTER;
  if (map->count < 0 || map->count > kColormapMaxEntries || (map->count > 0 && !map->entries))
    return TZE_INVALID_PARAM_VALUE;
  int32_t total = kColormapHeaderBytes + map->count * kColormapEntryBytes;
  // Zeroed memory supplies the reserved bytes, which the code below merely steps over.
  auto* out = static_cast<char*>(std::calloc(size_t(total), 1));
  if (!out) return TZE_OUT_OF_SVMEM;
  char* p = out;
  put_be32(p, uint32_t(total));
  put_be32(p, uint32_t(map->version));
  put_be32(p, uint32_t(map->count));
  // Skips the last eight header bytes, completing the 20.
  p += 8;
  for (int32_t i = 0; i < map->count; ++i) {
    const TZ_COLORMAP_ENTRY& e = map->entries[i];
    put_be32(p, uint32_t(e.value));
    p[0] = char(e.red);
    p[1] = char(e.green);
    p[2] = char(e.blue);
    p[3] = char(e.alpha);
    // Passes the four colour bytes just written and eight reserved ones, so each entry takes 16
    // with its value. A map of one entry is 36 bytes long.
    p += 12;
  }
  *buffer = out;
  *length = total;
  return TZE_SUCCESS;
}

int TZS_rasterband_colormap_deserialize(const char* buffer, int32_t length, TZ_COLORMAP* map) {
  if (!buffer || !map) return TZE_INVALID_POINTER;
  std::memset(map, 0, sizeof(*map));
  if (length < kColormapHeaderBytes || TZS_rasterband_get_serialized_length(buffer, length) != length)
    return TZE_INVALID_PARAM_VALUE;
  const char* p = buffer + 4;
  int32_t version = int32_t(get_be32(p));
  int32_t count = int32_t(get_be32(p));
  // The count must match the length exactly before anything is allocated for it; the product is
  // taken in 64 bits.
  if (count < 0 || count > kColormapMaxEntries ||
      int64_t(kColormapHeaderBytes) + int64_t(count) * kColormapEntryBytes != length)
    return TZE_INVALID_PARAM_VALUE;
  p += 8;
  map->version = version;
  if (count == 0) return TZE_SUCCESS;
  map->entries = static_cast<TZ_COLORMAP_ENTRY*>(std::calloc(size_t(count), sizeof(TZ_COLORMAP_ENTRY)));
  if (!map->entries) return TZE_OUT_OF_SVMEM;
  // Set only once the entries exist, so a failed allocation leaves an empty map and not a count
  // without entries.
  map->count = count;
  for (int32_t i = 0; i < count; ++i) {
    TZ_COLORMAP_ENTRY& e = map->entries[i];
    e.value = int32_t(get_be32(p));
    e.red = uint8_t(p[0]);
    e.green = uint8_t(p[1]);
    e.blue = uint8_t(p[2]);
    e.alpha = uint8_t(p[3]);
    p += 12;
  }
  return TZE_SUCCESS;
}

void TZS_rasterband_colormap_free(TZ_COLORMAP* map) {
  if (!map) return;
  std::free(map->entries);
  map->entries = nullptr;
  map->count = 0;
}

}  // extern "C"

TzeMemBuffer::~TzeMemBuffer() { std::free(data_); }

// Grows on demand and does not shrink: a smaller request returns the same memory. Growing keeps
// the earlier bytes but may move them, so pointers from former calls must not be used afterwards.
// The buffer stays owned by the object.
char* TzeMemBuffer::alloc(int64_t size) {
  if (size < 0) return nullptr;
  if (size <= size_ && data_) return data_;
  // A request for 0 still takes one byte, so that null can only mean failure.
  auto* grown = static_cast<char*>(std::realloc(data_, size_t(size > 0 ? size : 1)));
  // When realloc fails the old block remains valid and held by the object, which is why the result
  // goes into a separate variable first.
  if (!grown) return nullptr;
  data_ = grown;
  size_ = size;
  return data_;
}
