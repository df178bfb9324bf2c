// tze_raster_codec.h: the raster tile codec: encodes a decoded tile (data, optionally followed by its
// validity mask) by the band's compression code and decodes it back.
//
// Compression codes (bits 10-15 of band_types): 0 none (identity), 1 deflate, 2 JPEG 4:2:0, 3 JPEG 2000,
// 4 deflate after byte shuffle and delta, 5 fast deflate, 6 JPEG 4:4:4. A code above 6 is refused with -316.
// Codes 1-6 write a 16-byte header (0xA5, version 1, method used, flags bit 0 = mask present, bit 1 = mask
// deflated; then uint32 LE decoded length, data-part length, mask-part length), the data part and the mask
// part. Lossy methods apply to the data only: the mask is always kept losslessly. Depths a method cannot
// carry fall back to deflate, and a result that would not fit the slot is stored raw (method 0).
// Encoded streams are outside input: decode checks every length against the tile's sizes before use and
// answers -295 for a stream that is truncated, over-long or otherwise corrupt; it never writes past
// total_bytes of `out`.
#pragma once

#include <cstdint>

#include "tze/tze_errlog.h"

class RasterCodec {
 public:
  explicit RasterCodec(TZ_ERRLOG* errlog) : errlog_(errlog) {}

  // The largest encoded tile of n input bytes: (int)(n x 1.001 + 12.5) + 20. Every encoding fits it.
  static int32_t slotSize(int32_t n);

  // Decodes *length encoded bytes of `in` into `out` (room for total_bytes = data + mask bytes) and sets
  // *length to the decoded length: data_bytes (no mask) or total_bytes. `pixels` is the tile's pixel
  // count, width x height pixels: a JPEG or JPEG 2000 stream must be of that width and height, not merely of
  // that many pixels. work/work_size: scratch of at least total_bytes (null lets the codec use its own).
  // Returns 0; -316 for a compression code outside 0-6; -295 for a corrupt or inconsistent stream; -66 for
  // sizes that do not agree with each other; -12 when memory cannot be had.
  int decode(char* out, const char* in, int32_t* length, int32_t pixels, int32_t total_bytes, int32_t data_bytes,
             int32_t band_types, int32_t width, int32_t height, char* work, int32_t work_size);

  // Encodes *length bytes of `in` (data_bytes, or data_bytes + the mask) into `out`, which has room for
  // slotSize(*length) bytes, and sets *length to the encoded length. quality: 1-100 for JPEG (0 = 75), 0 =
  // reversible for JPEG 2000. work/work_size: scratch (null lets the codec use its own).
  // Returns 0; -316 for a compression code outside 0-6; -66 for inconsistent sizes; -12 without memory.
  int encode(char* out, const char* in, int32_t* length, int32_t pixels, int32_t data_bytes, int32_t band_types,
             int32_t width, int32_t height, int32_t quality, char* work, int32_t work_size);

 private:
  TZ_ERRLOG* errlog_;
};
