// tze_raster.h: raster support routines: pixel readers and writers, tile validity bitmaps, tile-grid
// arithmetic, tolerant comparisons and the serialized band objects (statistics, colormap).
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. Tile pixels lie row by row; 1- and
// 4-bit pixels are packed most significant bits first; wider pixels are in host (little-endian) order.
// A validity mask has one bit per pixel in the same order, most significant bit first, set = valid.
// Serialized band objects are big-endian and start with their int32 total length.
#pragma once

#include <cstdint>

extern "C" {

// An inclusive range of tile columns (x) and tile rows (y); empty when a minimum exceeds its maximum.
struct ENVELOPE {
  int64_t minx;
  int64_t miny;
  int64_t maxx;
  int64_t maxy;
};

// Pixel n of a tile buffer as a double, and back. Writers round half away from zero and clamp to the
// type's range (NaN writes 0); the 1-bit writer stores v != 0, the 4-bit writer clamps to 0..15.
typedef void (*TZS_PixelReadFunc)(char* data, int32_t index, double* value);
typedef void (*TZS_PixelWriteFunc)(char* data, int32_t index, double value);

void TZS_pixel_read_1bit(char* data, int32_t index, double* value);
void TZS_pixel_read_4bit(char* data, int32_t index, double* value);
void TZS_pixel_read_uchar(char* data, int32_t index, double* value);
void TZS_pixel_read_char(char* data, int32_t index, double* value);
void TZS_pixel_read_ushort(char* data, int32_t index, double* value);
void TZS_pixel_read_short(char* data, int32_t index, double* value);
void TZS_pixel_read_ulong(char* data, int32_t index, double* value);
void TZS_pixel_read_long(char* data, int32_t index, double* value);
void TZS_pixel_read_float(char* data, int32_t index, double* value);
void TZS_pixel_read_double(char* data, int32_t index, double* value);
void TZS_pixel_write_1bit(char* data, int32_t index, double value);
void TZS_pixel_write_4bit(char* data, int32_t index, double value);
void TZS_pixel_write_uchar(char* data, int32_t index, double value);
void TZS_pixel_write_char(char* data, int32_t index, double value);
void TZS_pixel_write_ushort(char* data, int32_t index, double value);
void TZS_pixel_write_short(char* data, int32_t index, double value);
void TZS_pixel_write_ulong(char* data, int32_t index, double value);
void TZS_pixel_write_long(char* data, int32_t index, double value);
void TZS_pixel_write_float(char* data, int32_t index, double value);
void TZS_pixel_write_double(char* data, int32_t index, double value);

// A validity bitmap of cols x rows bits over a byte buffer (bit i = bit 7 - i % 8 of byte i / 8).
struct _RasterBitMapRec {
  int32_t cols;
  int32_t rows;
  int32_t bytes;   // (cols * rows + 7) / 8
  uint8_t* bits;   // null until a buffer is laid under it
  int32_t owned;   // 1 when bits was allocated here and is freed with the record
};

// Creates a bitmap over `buffer` (which stays the caller's), or over a buffer of its own when buffer is
// null. When `init` is non-zero every bit is set to `value` (0 or 1). Null when cols or rows is not
// positive, the bit count overflows, or memory cannot be had. Freed by TZS_raster_bitmap_destroy.
_RasterBitMapRec* TZS_raster_bitmap_create(int32_t cols, int32_t rows, uint8_t* buffer, int32_t init,
                                           int32_t value);
// Lays the bitmap over another buffer of `length` bytes (freeing a buffer of its own). -66 when the
// buffer is null or shorter than the bitmap's bytes; -65 for a null bitmap.
int TZS_raster_bitmap_set_buffer(_RasterBitMapRec* bm, uint8_t* buffer, int32_t length);
// Sets (value != 0) or clears the bits of the inclusive rectangle columns minc..maxc, rows minr..maxr,
// clipped to the bitmap. -65 for a null bitmap or one without a buffer.
int TZS_raster_bitmap_set_range(_RasterBitMapRec* bm, int32_t minc, int32_t minr, int32_t maxc, int32_t maxr,
                                int32_t value);
// Non-zero when every bit (every bit clear) of the bitmap is set; 0 otherwise or for a null bitmap.
int TZS_raster_bitmap_is_full(const _RasterBitMapRec* bm);
int TZS_raster_bitmap_is_empty(const _RasterBitMapRec* bm);
// Frees the record and a buffer of its own; a caller's buffer is left alone unless free_buffer is
// non-zero (then it is released with free()). Null is accepted.
void TZS_raster_bitmap_destroy(_RasterBitMapRec* bm, int32_t free_buffer);

// Tolerant comparison: 0 when |a - b| <= 1e-9 * max(1, |a|, |b|), else -1 / 1 as a is below / above b.
int TZS_lfloat_compare(double a, double b);
// Non-zero when two cell sizes are equal within 1e-3 of the smaller at the given magnitude.
int TZS_cell_size_equal(double c1, double c2, double magnitude);
// Inclusive tile-column (x) and tile-row (y) range of the grid anchored at (origin_x, origin_y) (tiles to
// the right of and below the origin) that the envelope env = {minx, miny, maxx, maxy} touches. Offsets
// within the comparison tolerance of a tile edge snap to it. A non-positive cell or tile size gives the
// empty range minx = miny = INT64_MAX, maxx = maxy = 0.
void TZS_get_block_extent(const double env[4], double origin_x, double origin_y, double cell_w, double cell_h,
                          int32_t tile_w, int32_t tile_h, int64_t* minx, int64_t* miny, int64_t* maxx,
                          int64_t* maxy);

struct _TZ_RasterBandRecord;

// Map units of one cell of the band. A band one pixel wide (or high) has no span to divide: its cells are taken
// as square, and a band of a single pixel gets cells of one map unit.
void TZS_rasterband_cell_size(const _TZ_RasterBandRecord* band, double* width, double* height);
// The tile range of the band's own extent at level 0 and, unless the band keeps a virtual origin, the tile
// offsets of its first tile (else 0). A band without an extent counts its tiles from its size ({0, 0, -1, -1}
// without a tile size); an extent without a cell or tile size gives TZS_get_block_extent's empty range.
void TZS_rasterband_block_extent(const _TZ_RasterBandRecord* band, ENVELOPE* extent, int64_t* offset_x,
                                 int64_t* offset_y);

// The stored value of an encoded tile: a 4-byte little-endian length, then that many bytes of encoded tile.
constexpr int32_t TZS_RASTER_TILE_PREFIX = 4;
// Writes the prefix of an encoded tile of `length` bytes.
void TZS_raster_tile_put_length(char* prefix, int32_t length);
// The encoded length a stored value of `available` bytes gives; -295 when the value is shorter than its prefix,
// the length is 0 or not the count of the bytes that follow it.
int32_t TZS_raster_tile_get_length(const char* stored, int64_t available);

// Band statistics record: the client's statistics options and the input of the serializer.
// Histogram kinds: 1 automatic (options only), 2 one bin per unit step above the minimum, 3 equal-width bins
// from minimum to maximum, 4 logarithmic bins, 5 bins bounded by the break values.
struct TZ_RASTERBAND_STATS {
  double min;
  double max;
  double mean;
  double stddev;
  double reserved1;
  double reserved2;
  int32_t histogram_kind;
  int32_t bins;          // options: negative with kind 1 asks for sampling at pyramid level -bins
  double* breaks;        // bins + 1 limits for kind 5 (options only); not owned
  double* histogram;     // bins counts; not owned
};

// The largest histogram a statistics object carries (the object then stays below 64 KiB).
constexpr int32_t TZS_RASTERBAND_STATS_MAX_BINS = 4096;

// Serializes a statistics record into a new buffer (*buffer, freed with free()) of *length bytes:
// int32 length, six doubles, int32 kind, int32 bins, bins + 1 break doubles, bins histogram doubles, all
// big-endian. Break values are written as given, or computed from min, max and the kind when the record
// has none. -65 for null arguments; -66 for a bin count outside 0..TZS_RASTERBAND_STATS_MAX_BINS or bins > 0
// without a histogram; -12 when memory cannot be had.
int TZS_rasterband_stats_serialize(const TZ_RASTERBAND_STATS* stats, char** buffer, int32_t* length);
// Reads a serialized statistics object back: fills *stats and allocates its breaks and histogram (freed
// with TZS_rasterband_stats_free). -66 when the bytes are shorter than they say or the counts disagree.
int TZS_rasterband_stats_deserialize(const char* buffer, int32_t length, TZ_RASTERBAND_STATS* stats);
// Frees the arrays that TZS_rasterband_stats_deserialize allocated and zeroes their pointers.
void TZS_rasterband_stats_free(TZ_RASTERBAND_STATS* stats);
// The total length word of a serialized band object (its first 4 bytes, big-endian); -66 when the buffer
// is null or shorter than 4 bytes, or the word is below 4.
int32_t TZS_rasterband_get_serialized_length(const char* buffer, int32_t available);

// One colormap entry: pixel value and its red, green, blue and alpha.
struct TZ_COLORMAP_ENTRY {
  int32_t value;
  uint8_t red, green, blue, alpha;
};
struct TZ_COLORMAP {
  int32_t version;
  int32_t count;
  TZ_COLORMAP_ENTRY* entries;  // owned; freed by TZS_rasterband_colormap_free
};
// Serialized colormap: int32 length, int32 version, int32 count, two reserved int32, then 16-byte entries
// (int32 value, r, g, b, a, 8 reserved bytes), big-endian.
int TZS_rasterband_colormap_serialize(const TZ_COLORMAP* map, char** buffer, int32_t* length);
// -66 when the length word, the count and the bytes disagree; -12 when memory cannot be had.
int TZS_rasterband_colormap_deserialize(const char* buffer, int32_t length, TZ_COLORMAP* map);
void TZS_rasterband_colormap_free(TZ_COLORMAP* map);

}  // extern "C"

// A growable scratch buffer; contents are kept when it grows.
class TzeMemBuffer {
 public:
  TzeMemBuffer() = default;
  ~TzeMemBuffer();
  TzeMemBuffer(const TzeMemBuffer&) = delete;
  TzeMemBuffer& operator=(const TzeMemBuffer&) = delete;
  // Makes the buffer at least `size` bytes and returns it; null when memory cannot be had or size < 0.
  char* alloc(int64_t size);
  char* data() const { return data_; }
  int64_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  int64_t size_ = 0;
};
