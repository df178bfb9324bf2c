// tze_raster_records.h: the records the raster side exchanges (raster column, band, raster) and the bit layouts
// of their words (pixel type, band types, band flags, band object kinds, raster column mask).
//
// Texts are zero-terminated UTF-16 arrays, sizes in units with the terminator; an empty text stands for NULL.
// Records are zero-filled by whoever makes them; the leading word of each record is never stored.
#pragma once

#include <cstdint>

struct HxCoordRef;

constexpr int TZ_RASTER_DESCRIPTION_LEN = 64;
constexpr int TZ_RASTER_DATABASE_LEN = 32;
constexpr int TZ_RASTER_OWNER_LEN = 32;
constexpr int TZ_RASTER_TABLE_LEN = 160;
constexpr int TZ_RASTER_COLUMN_LEN = 32;
constexpr int TZ_RASTER_KEYWORD_LEN = 32;
constexpr int TZ_RASTER_NAME_LEN = 65;  // band name and raster description: 64 characters

// Privileges in a raster column record's permissions word; the owner has all four (30).
constexpr int32_t TZ_RASTER_PERM_SELECT = 0x2;
constexpr int32_t TZ_RASTER_PERM_UPDATE = 0x4;
constexpr int32_t TZ_RASTER_PERM_INSERT = 0x8;
constexpr int32_t TZ_RASTER_PERM_DELETE = 0x10;
constexpr int32_t TZ_RASTER_PERM_ALL = 0x1e;

// One raster column: its row of raster_columns with the current user's permissions and, when the caller gives
// one, its spatial reference (a libhx coordinate reference owned by the caller; null when there is none).
struct _TZ_RasterColumnRecord {
  int32_t reserved;
  int32_t rastercolumn_id;
  char16_t description[TZ_RASTER_DESCRIPTION_LEN];
  char16_t database_name[TZ_RASTER_DATABASE_LEN];
  char16_t owner[TZ_RASTER_OWNER_LEN];
  char16_t table_name[TZ_RASTER_TABLE_LEN];     // without owner
  char16_t raster_column[TZ_RASTER_COLUMN_LEN];
  int32_t cdate;                                // seconds since 1970; the writers store the current time
  int32_t permissions;                          // TZ_RASTER_PERM_*, filled by every reader
  char16_t config_keyword[TZ_RASTER_KEYWORD_LEN];
  uint32_t minimum_id;                          // 1 when NULL
  int32_t base_rastercolumn_id;                 // the column whose tables a view column shows
  int32_t rastercolumn_mask;                    // RasterColumnMask
  HxCoordRef* coordref;                         // spatial reference part, owned by the caller, or null
};

// One band; lists of bands are contiguous arrays. raster_id is minus the band id while the band is detached.
struct _TZ_RasterBandRecord {
  int32_t reserved;
  int32_t rasterband_id;
  int32_t sequence_nbr;
  int32_t cdate;
  int32_t mdate;
  int32_t band_flags;   // RasterBandFlags
  int32_t band_types;   // RasterBandTypesWord
  int32_t band_width, band_height;
  int32_t block_width, block_height;
  double block_origin_x, block_origin_y;
  int32_t raster_id;
  int32_t rastercolumn_id;  // selects the band table; not stored in it
  double eminx, eminy, emaxx, emaxy;
  char16_t name[TZ_RASTER_NAME_LEN];
  // Objects that travel with the band inside the raster server; never stored. A band read clears 0, 1, 4, 5.
  void* references[6];
};

// One raster row (raster_flags of the raster table is not part of it).
struct _TZ_RasterRecord {
  int32_t reserved;
  int32_t raster_id;
  int32_t rastercolumn_id;  // selects the raster table
  char16_t description[TZ_RASTER_NAME_LEN];
};

// One stored tile handed out by a tile read or taken from a raster buffer. data points into the buffer it came
// from and stays valid until that buffer's next fill.
struct _TZ_RasterTileRecord {
  int32_t rasterband_id;
  int32_t band_types;
  int32_t row;
  int32_t col;
  int32_t level;
  const unsigned char* data;
  int32_t length;
  int32_t pixels;
  int32_t data_bytes;  // bytes of the decoded pixel data without mask (the pipelines set it; 0 elsewhere)
};

// Most bands one raster constraint may name.
constexpr int32_t TZ_RASCONSTRAINT_MAX_BANDS = 1024;

// The tiles a raster query reads: pyramid level, band sequence numbers (band_count of them, owned), an optional
// tile range (columns x, rows y, inclusive) and the interleave word (1 = tiles ordered by row, column, band).
struct _TZ_RasConstraint {
  int32_t level;
  int32_t band_count;
  int32_t* bands;
  int32_t has_range;
  int32_t min_col, min_row, max_col, max_row;
  int32_t interleave;
};

// RasterPixelTypeCode: bits 16-31 of band_types; bits per pixel = code >> 3.
enum RasterPixelTypeCode : int32_t {
  RASTER_PIXEL_1BIT = 8,
  RASTER_PIXEL_4BIT = 32,
  RASTER_PIXEL_UINT8 = 64,
  RASTER_PIXEL_INT8 = 65,
  RASTER_PIXEL_UINT16 = 128,
  RASTER_PIXEL_INT16 = 129,
  RASTER_PIXEL_UINT32 = 256,
  RASTER_PIXEL_INT32 = 257,
  RASTER_PIXEL_FLOAT32 = 258,
  RASTER_PIXEL_FLOAT64 = 512,
};

// RasterBandTypesWord: bits 16-31 pixel type, 10-15 compression code, 8-9 interleave (1: three samples a pixel).
inline int32_t raster_types_pixel_type(int32_t band_types) { return (band_types >> 16) & 0xffff; }
inline int32_t raster_types_compression(int32_t band_types) { return (band_types >> 10) & 0x3f; }
inline int32_t raster_types_interleave(int32_t band_types) { return (band_types >> 8) & 0x3; }
inline int32_t raster_types_word(int32_t pixel_type, int32_t compression, int32_t interleave) {
  return static_cast<int32_t>((static_cast<uint32_t>(pixel_type) << 16) | ((compression & 0x3f) << 10) |
                              ((interleave & 0x3) << 8));
}

// Bits of one pixel: the pixel type's, three samples of it for a pixel-interleaved band.
inline int32_t raster_types_bits_per_pixel(int32_t band_types) {
  const int32_t bits = raster_types_pixel_type(band_types) >> 3;
  return raster_types_interleave(band_types) == 1 ? 3 * bits : bits;
}
// Bytes of a decoded tile of width x height pixels with its validity mask (one bit a pixel); 0 for an empty size.
inline int64_t raster_tile_data_and_mask_bytes(int32_t band_types, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  const int64_t pixels = width * height;
  return (pixels * raster_types_bits_per_pixel(band_types) + 7) / 8 + (pixels + 7) / 8;
}

// RasterBandFlags: bits 0-2 the pyramid interpolation, bits 16-31 the highest pyramid level.
enum RasterBandFlags : int32_t {
  RASTER_FLAG_INTERPOLATION_MASK = 0x7,
  RASTER_INTERPOLATION_NEAREST = 1,
  RASTER_INTERPOLATION_BILINEAR = 2,
  RASTER_INTERPOLATION_BICUBIC = 3,
  RASTER_FLAG_AUTO_LEVEL = 0x200,
  RASTER_FLAG_METADATA = 0x400,
  RASTER_FLAG_VIRTUAL_ORIGIN = 0x800,
  RASTER_FLAG_TRANSFORM = 0x1000,
  RASTER_FLAG_COLORMAP = 0x2000,
  RASTER_FLAG_SKIP_LEVEL1 = 0x4000,
  RASTER_FLAG_STATISTICS = 0x8000,
};
inline int32_t raster_flags_max_level(int32_t band_flags) { return (band_flags >> 16) & 0xffff; }

// RasterBandObjectKind: the type column of the auxiliary table; no other kind is accepted.
enum RasterBandObjectKind : int32_t {
  RASTER_OBJECT_STATISTICS = 2,
  RASTER_OBJECT_COLORMAP = 3,
  RASTER_OBJECT_TRANSFORM = 4,
  RASTER_OBJECT_METADATA = 5,
  RASTER_OBJECT_COMPRESSION = 6,
};

// RasterColumnMask: bits 16-17 the storage kind (2: the database's own raster type, the four tables hold no
// rows; 1: a column copied for a history table).
enum RasterColumnMask : int32_t {
  RASTER_MASK_STORAGE_KIND = 0x30000,
  RASTER_MASK_HISTORY = 0x100000,
  RASTER_MASK_KEEP_TABLES = 0x200000,
  RASTER_MASK_VIEW = 0x20000000,
};
inline int32_t raster_mask_storage_kind(int32_t mask) { return (mask >> 16) & 0x3; }

// RasterAttrFlags: bits of _TZ_RasterAttrRecord::flags.
enum RasterAttrFlags : int32_t {
  RASTER_ATTR_SKIP_LEVEL1 = 0x1,
  RASTER_ATTR_VIRTUAL_ORIGIN = 0x2,
  RASTER_ATTR_INTERLEAVE_MASK = 0x60,  // bits 5-6: the bands' interleave (1 = pixel-interleaved three bands)
};

// The raster a client sends before its tiles (insert or update), and the value of a raster column with its bands
// as a client reads it. Words the server does not read travel all the same.
struct _TZ_RasterAttrRecord {
  int32_t band_capacity;  // records `bands` can hold
  int32_t reserved1;
  int32_t update_mode;    // 0 replace, 1 mosaic with merge, 2 mosaic with delete
  int32_t raster_id;
  int32_t reserved2[4];
  int32_t fixed_origin;   // placed at origin_x/origin_y without checks, no pyramid
  int32_t tile_width, tile_height;
  int32_t raster_width, raster_height;
  int32_t band_count;
  int32_t pixel_type;     // RasterPixelTypeCode
  int32_t compression;    // low 16 bits the compression code, high 16 bits the quality
  int32_t max_level;      // highest pyramid level; -1 the automatic one
  int32_t flags;          // RasterAttrFlags
  int32_t reserved3;
  int32_t pyramid_request;
  int32_t colormap_length;  // bytes of the serialized colormap that follows the record on the channel
  void* colormap;           // not sent: the block follows the record
  int32_t interpolation;    // low 3 bits: 1 nearest, 2 bilinear, 3 bicubic
  int32_t reserved4[3];
  _TZ_RasterBandRecord* bands;  // not sent
  int32_t reserved5;
  double extent[4];             // minimum x, minimum y, maximum x, maximum y
  double reserved6[2];
  double origin_x, origin_y;    // virtual origin (upper-left corner)
};
