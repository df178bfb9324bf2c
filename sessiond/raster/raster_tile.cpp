// raster_tile.cpp: construction, sizing and operation choice of a tile, its decode and encode paths, mask
// merging, pixel copy and clear, and the per-tile statistics and histograms.
// A decoded tile is data then mask; the decode mask bitmap lies over the mask part of the decoded buffer.
#include "raster/raster_tile.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "raster/pixel_statistics.h"
#include "tze/tze_errors.h"

namespace nodax {

namespace {
// Pixels run from the most significant bit down: pixel 10 is in byte 1 under 0x20. A set bit means
// a valid pixel.
bool bit_set(const uint8_t* bits, int32_t i) { return (bits[i >> 3] >> (7 - (i & 7))) & 1; }
}  // namespace

TzeRasterTile::TzeRasterTile(TzeRasterBand& band, TZ_ERRLOG* errlog) : TzeRasterTile(&band, errlog) {}

// The pixel reader and writer come from the band object. The band itself is not kept, only what
// initialize copies out of its record. A size refused there is thrown before anything is
// allocated.
TzeRasterTile::TzeRasterTile(TzeRasterBand* band, TZ_ERRLOG* errlog) : errlog_(errlog) {
  read_pixel_ = band->getReadPixelFunc();
  write_pixel_ = band->getWritePixelFunc();
  initialize(band->getHandle());
}

// A bare record brings no pixel reader or writer. Statistics that need a reader throw TZE_FAILURE
// while none is set.
TzeRasterTile::TzeRasterTile(const _TZ_RasterBandRecord& band, TZ_ERRLOG* errlog) : errlog_(errlog) {
  initialize(&band);
}

TzeRasterTile::~TzeRasterTile() {
  // The decode bitmap's bits lie inside decode_store_, a member that still exists while this body
  // runs, so the bitmap goes first.
  TZS_raster_bitmap_destroy(decode_mask_, 0);
  TZS_raster_bitmap_destroy(output_mask_, 0);
  delete codec_;
}

int32_t TzeRasterTile::safeZipBufSize(int32_t n) { return RasterCodec::slotSize(n); }

int TzeRasterTile::checkTileSize(const _TZ_RasterBandRecord* band) {
  // Tile sizes come from clients: refuse any whose buffers (twice the encoded bound for a compressed band)
  // would not fit the int32 sizes of the tile, before anything is sized from them.
  const int64_t w = band->block_width, h = band->block_height;
  // Multiplied in 64 bits, since the product of two int32 sides can pass the int32 range.
  const int64_t pixels = w * h;
  const int64_t both = raster_tile_data_and_mask_bytes(band->band_types, w, h);
  // The signs are tested on their own because two negative sides give a positive product: -256 by
  // -256 would look like 65536 pixels. The doubled bound is applied to uncompressed bands too,
  // which keeps data plus mask below about 1.07 billion bytes.
  if (w <= 0 || h <= 0 || pixels > INT32_MAX ||
      2 * (int64_t(double(both) * 1.001 + 12.5) + 20) + TZS_RASTER_TILE_PREFIX > INT32_MAX)
    return TZE_INVALID_PARAM_VALUE;
  return 0;
}

// Derives every size and picks the per-pixel functions once, so the loops need no switch on the
// pixel width. It allocates nothing; the buffers wait for the first decode or encode.
void TzeRasterTile::initialize(const _TZ_RasterBandRecord* band) {
  if (int rc = checkTileSize(band)) throw rc;
  width_ = band->block_width;
  height_ = band->block_height;
  pixel_count_ = width_ * height_;
  band_types_ = band->band_types;
  pixel_type_ = raster_types_pixel_type(band_types_);
  bits_per_pixel_ = raster_types_bits_per_pixel(band_types_);
  // Pixels are packed through row ends and only the total is rounded up to a byte. A 10 by 10 tile
  // of 4-bit pixels has 50 bytes of data and 13 of mask, 63 together.
  data_size_ = (pixel_count_ * bits_per_pixel_ + 7) >> 3;
  mask_size_ = (pixel_count_ + 7) >> 3;
  data_and_mask_size_ = data_size_ + mask_size_;
  compressed_bound_ = safeZipBufSize(data_and_mask_size_);
  compression_ = raster_types_compression(band_types_);
  switch (band->band_flags & RASTER_FLAG_INTERPOLATION_MASK) {
    case RASTER_INTERPOLATION_NEAREST: resample_ = &TzeRasterTile::interpolateNearest; break;
    case RASTER_INTERPOLATION_BILINEAR: resample_ = &TzeRasterTile::interpolateBilinear; break;
    case RASTER_INTERPOLATION_BICUBIC: resample_ = &TzeRasterTile::interpolateBicubic; break;
    default: resample_ = nullptr;
  }
  // Regular merging is the default until setMergeMode says otherwise.
  merge_ = &TzeRasterTile::mergeRegular;
  // A width not listed leaves both functions null, and the merge loops test for that before they
  // call them.
  switch (bits_per_pixel_) {
    case 1: copy_pixel_ = &TzeRasterTile::copyPixel_1bit; clear_pixel_ = &TzeRasterTile::clearPixel_1bit; break;
    case 4: copy_pixel_ = &TzeRasterTile::copyPixel_4bit; clear_pixel_ = &TzeRasterTile::clearPixel_4bit; break;
    case 8: copy_pixel_ = &TzeRasterTile::copyPixel_1byte; clear_pixel_ = &TzeRasterTile::clearPixel_1byte; break;
    case 16: copy_pixel_ = &TzeRasterTile::copyPixel_2byte; clear_pixel_ = &TzeRasterTile::clearPixel_2byte; break;
    case 24: copy_pixel_ = &TzeRasterTile::copyPixel_3byte; clear_pixel_ = &TzeRasterTile::clearPixel_3byte; break;
    case 32: copy_pixel_ = &TzeRasterTile::copyPixel_4byte; clear_pixel_ = &TzeRasterTile::clearPixel_4byte; break;
    case 64: copy_pixel_ = &TzeRasterTile::copyPixel_8byte; clear_pixel_ = &TzeRasterTile::clearPixel_8byte; break;
    default: copy_pixel_ = nullptr; clear_pixel_ = nullptr;
  }
}

void TzeRasterTile::decoderInit() {
  // A compressed band gets a second part of the same size as scratch space for the codec. A 256 by
  // 256 tile of 8-bit pixels takes 65536 + 8192 = 73728 bytes, so 147456 are allocated.
  int64_t size = compression_ != 0 ? 2 * int64_t(data_and_mask_size_) : data_and_mask_size_;
  char* store = decode_store_.alloc(size);
  if (!store) throw int(TZE_OUT_OF_SVMEM);
  decoded_buffer_ = store;
  codec_scratch_ = compression_ != 0 ? store + data_and_mask_size_ : nullptr;
  // Decoder and encoder share one codec, so whichever is set up first creates it.
  if (!codec_) codec_ = new (std::nothrow) RasterCodec(errlog_);
  if (!codec_) throw int(TZE_OUT_OF_SVMEM);
  if (!decode_mask_) {
    // The bitmap is laid over the bytes behind the pixel data. A decoded mask is therefore
    // readable as soon as the codec has written it, without a copy.
    decode_mask_ = TZS_raster_bitmap_create(width_, height_, reinterpret_cast<uint8_t*>(store + data_size_), 0, 0);
    if (!decode_mask_) throw int(TZE_OUT_OF_SVMEM);
  } else if (TZS_raster_bitmap_set_buffer(decode_mask_, reinterpret_cast<uint8_t*>(store + data_size_),
                                          mask_size_) != 0) {
    throw int(TZE_OUT_OF_SVMEM);
  }
}

void TzeRasterTile::encoderInit() {
  // The 4 bytes of the length prefix come in front of the encoded tile, also for an uncompressed band.
  int64_t size = compression_ == 0 ? int64_t(data_and_mask_size_) + TZS_RASTER_TILE_PREFIX
                                     : 2 * int64_t(compressed_bound_) + TZS_RASTER_TILE_PREFIX;
  // The codec writes behind the prefix, so the buffer must hold the prefix on top of the encoded
  // bytes.
  char* store = encode_store_.alloc(size);
  if (!store) throw int(TZE_OUT_OF_SVMEM);
  encode_buffer_ = store;
  if (!codec_) codec_ = new (std::nothrow) RasterCodec(errlog_);
  if (!codec_) throw int(TZE_OUT_OF_SVMEM);
}

// The length is the only sign of whether a mask came along. For 256 by 256 pixels of 8 bits, 73728
// means data and mask, 65536 means data alone with every pixel valid, and anything else is
// refused.
void TzeRasterTile::takeDecodedLength(int32_t length) {
  if (length == data_and_mask_size_)
    current_mask_ = decode_mask_;
  else if (length == data_size_)
    current_mask_ = nullptr;
  else
    throw int(TZE_FAILURE);
}

// length goes in as the encoded size and comes back as the decoded one. The returned buffer and
// mask belong to the tile and are overwritten by the next decode; a null mask means that all
// pixels are valid.
char* TzeRasterTile::decode(const char* encoded, int32_t& length, _RasterBitMapRec** mask) {
  if (!decoded_buffer_) decoderInit();
  // An uncompressed band has no scratch space, so the codec gets null with size 0.
  int rc = codec_->decode(decoded_buffer_, encoded, &length, pixel_count_, data_and_mask_size_, data_size_,
                          band_types_, width_, height_, codec_scratch_, codec_scratch_ ? data_and_mask_size_ : 0);
  if (rc != 0) throw rc;
  takeDecodedLength(length);
  if (mask) *mask = current_mask_;
  return decoded_buffer_;
}

// Decodes into the caller's memory, which needs room for data and mask. The tile's own pixels and
// current mask stay as they were, so the caller tells from the returned length whether a mask
// follows the data.
int32_t TzeRasterTile::decode(const char* encoded, int32_t length, char* dest) {
  // Still needed here, as it creates the codec and the scratch space.
  if (!decoded_buffer_) decoderInit();
  int rc = codec_->decode(dest, encoded, &length, pixel_count_, data_and_mask_size_, data_size_, band_types_,
                          width_, height_, codec_scratch_, codec_scratch_ ? data_and_mask_size_ : 0);
  if (rc != 0) throw rc;
  if (length != data_size_ && length != data_and_mask_size_) throw int(TZE_FAILURE);
  return length;
}

char* TzeRasterTile::setDecodedData(const char* decoded, int32_t length, _RasterBitMapRec** mask) {
  if (!decoded_buffer_) decoderInit();
  // Comes before the copy: a wrong length throws here, before it can be used to write into the
  // buffer.
  takeDecodedLength(length);
  std::memcpy(decoded_buffer_, decoded, size_t(length));
  if (mask) *mask = current_mask_;
  return decoded_buffer_;
}

// The result stays in the tile's encode buffer until the next such call. The encoded bytes start
// behind the length prefix there.
int32_t TzeRasterTile::encode(const char* decoded, int32_t length, int32_t quality) {
  if (!encode_buffer_) encoderInit();
  return encode(decoded, length, quality, encode_buffer_);
}

// dest takes the prefix and then the encoded bytes. The returned length leaves the prefix out, so
// the space used is larger by TZS_RASTER_TILE_PREFIX.
int32_t TzeRasterTile::encode(const char* decoded, int32_t length, int32_t quality, char* dest) {
  if (!codec_) encoderInit();
  int32_t encoded = length;
  int rc = codec_->encode(dest + TZS_RASTER_TILE_PREFIX, decoded, &encoded, pixel_count_, data_size_, band_types_, width_, height_,
                          quality, nullptr, 0);
  if (rc != 0) throw rc;
  // Written last because the encoded length is known only after the codec has run.
  TZS_raster_tile_put_length(dest, encoded);
  return encoded;
}

void TzeRasterTile::merge(const char* src, _RasterBitMapRec* src_mask, int32_t& length) {
  if (merge_) (this->*merge_)(src, src_mask, length);
}

void TzeRasterTile::setMergeMode(int32_t mode) {
  // Mode 2 selects the delete merge; every other value falls back to the regular one.
  merge_ = mode == 2 ? &TzeRasterTile::mergeDelete : &TzeRasterTile::mergeRegular;
}

// The decoded tile wins, and src only fills pixels that are invalid in it. With masks 11110000
// here and 00111100 in src, pixels 4 and 5 are taken over and the mask becomes 11111100. The
// caller must use the length set here when it stores the tile.
void TzeRasterTile::mergeRegular(const char* src, _RasterBitMapRec* src_mask, int32_t& length) {
  length = data_size_;
  // A tile without a mask has no invalid pixel to fill.
  if (!current_mask_ || !copy_pixel_) return;
  uint8_t* cur = current_mask_->bits;
  for (int32_t i = 0; i < pixel_count_; ++i) {
    if (bit_set(cur, i)) continue;
    // A null source mask means that every source pixel is valid.
    if (src_mask && !bit_set(src_mask->bits, i)) continue;
    (this->*copy_pixel_)(decoded_buffer_, src, i);
    // Marking the pixel valid at once is what lets the test after the loop see whether the tile
    // became full.
    cur[i >> 3] = uint8_t(cur[i >> 3] | (0x80 >> (i & 7)));
  }
  // A full mask says nothing, so the length then stays at the data alone and the mask is dropped.
  if (!TZS_raster_bitmap_is_full(current_mask_)) length = data_and_mask_size_;
}

// Here the tile's mask picks which source pixels survive. The pixels become those of src, then
// each one that is invalid in the tile is cleared, so masks 11110000 here and 00111100 in src
// leave 00110000. The caller's src_mask is changed in place.
void TzeRasterTile::mergeDelete(const char* src, _RasterBitMapRec* src_mask, int32_t& length) {
  // Only the data part is replaced. The tile's mask behind it must stay intact, as the loop below
  // still reads it.
  std::memmove(decoded_buffer_, src, size_t(data_size_));
  length = data_and_mask_size_;
  if (current_mask_ && clear_pixel_) {
    const uint8_t* cur = current_mask_->bits;
    for (int32_t i = 0; i < pixel_count_; ++i) {
      if (bit_set(cur, i)) continue;
      (this->*clear_pixel_)(decoded_buffer_, i);
      if (src_mask) src_mask->bits[i >> 3] = uint8_t(src_mask->bits[i >> 3] & ~(0x80 >> (i & 7)));
    }
  } else if (!current_mask_) {
    // Nothing of the tile was invalid: the source stays whole.
    length = src_mask ? data_and_mask_size_ : data_size_;
  }
  if (src_mask) {
    // Has to follow the loop, because it overwrites the bits that the loop reads through
    // current_mask_.
    std::memmove(decoded_buffer_ + data_size_, src_mask->bits, size_t(mask_size_));
    // Length 0 tells the caller that no valid pixel is left.
    if (TZS_raster_bitmap_is_empty(src_mask)) length = 0;
  }
}

// The byte is shared by eight pixels, so only the masked bit changes. Pixel 10 is bit 0x20 of byte
// 1 in both buffers.
void TzeRasterTile::copyPixel_1bit(char* dst, const char* src, int32_t index) {
  auto mask = uint8_t(0x80 >> (index & 7));
  auto& d = reinterpret_cast<uint8_t&>(dst[index >> 3]);
  d = (uint8_t(src[index >> 3]) & mask) ? uint8_t(d | mask) : uint8_t(d & ~mask);
}
// Even pixels sit in the high half of the byte: pixel 4 is the high and pixel 5 the low half of
// byte 2.
void TzeRasterTile::copyPixel_4bit(char* dst, const char* src, int32_t index) {
  uint8_t mask = (index & 1) ? 0x0F : 0xF0;
  auto& d = reinterpret_cast<uint8_t&>(dst[index >> 1]);
  d = uint8_t((d & ~mask) | (uint8_t(src[index >> 1]) & mask));
}
void TzeRasterTile::copyPixel_1byte(char* dst, const char* src, int32_t index) { dst[index] = src[index]; }
void TzeRasterTile::copyPixel_2byte(char* dst, const char* src, int32_t index) {
  std::memcpy(dst + 2 * int64_t(index), src + 2 * int64_t(index), 2);
}
void TzeRasterTile::copyPixel_3byte(char* dst, const char* src, int32_t index) {
  std::memcpy(dst + 3 * int64_t(index), src + 3 * int64_t(index), 3);
}
void TzeRasterTile::copyPixel_4byte(char* dst, const char* src, int32_t index) {
  std::memcpy(dst + 4 * int64_t(index), src + 4 * int64_t(index), 4);
}
void TzeRasterTile::copyPixel_8byte(char* dst, const char* src, int32_t index) {
  std::memcpy(dst + 8 * int64_t(index), src + 8 * int64_t(index), 8);
}
void TzeRasterTile::clearPixel_1bit(char* buf, int32_t index) {
  buf[index >> 3] = char(uint8_t(buf[index >> 3]) & ~(0x80 >> (index & 7)));
}
void TzeRasterTile::clearPixel_4bit(char* buf, int32_t index) {
  // The mask names the half to keep, the reverse of the one in copyPixel_4bit.
  buf[index >> 1] = char(uint8_t(buf[index >> 1]) & ((index & 1) ? 0xF0 : 0x0F));
}
void TzeRasterTile::clearPixel_1byte(char* buf, int32_t index) { buf[index] = 0; }
void TzeRasterTile::clearPixel_2byte(char* buf, int32_t index) { std::memset(buf + 2 * int64_t(index), 0, 2); }
void TzeRasterTile::clearPixel_3byte(char* buf, int32_t index) { std::memset(buf + 3 * int64_t(index), 0, 3); }
void TzeRasterTile::clearPixel_4byte(char* buf, int32_t index) { std::memset(buf + 4 * int64_t(index), 0, 4); }
void TzeRasterTile::clearPixel_8byte(char* buf, int32_t index) { std::memset(buf + 8 * int64_t(index), 0, 8); }

// Works on the last decoded or merged pixels and adds to stats and histogram, so a band is summed
// up by calling it tile after tile. histogram may be null.
void TzeRasterTile::calculateStats(TzeStatistics* stats, double* histogram) {
  const auto* data = reinterpret_cast<const uint8_t*>(decoded_buffer_);
  const uint8_t* mask = current_mask_ ? current_mask_->bits : nullptr;
  // Moves signed values to bins from 0 on: -128 falls in bin 0 and 127 in bin 255.
  const int32_t offset = pixel_type_ == RASTER_PIXEL_INT8 ? 128 : 0;
  const int32_t bins = stats->bin_count;
  // Unmasked 8-bit tiles are read straight from the buffer, so this path works without a pixel
  // reader.
  if (bits_per_pixel_ == 8 && !mask) {
    for (int32_t i = 0; i < pixel_count_; ++i) {
      int32_t v = offset ? int32_t(int8_t(data[i])) : int32_t(data[i]);
      stats->add(v);
      if (histogram && v + offset >= 0 && v + offset < bins) histogram[v + offset] += 1.0;
    }
    return;
  }
  if (!read_pixel_) throw int(TZE_FAILURE);
  for (int32_t i = 0; i < pixel_count_; ++i) {
    if (mask && !bit_set(mask, i)) continue;
    double v;
    read_pixel_(decoded_buffer_, i, &v);
    if (!TzeStatistics::counts(v)) continue;
    stats->add(v);
    if (histogram) {
      double bin = v + offset;
      // The range is tested on the double, before the cast, since converting a value that does not
      // fit an int32 is undefined.
      if (bin >= 0 && bin < bins) histogram[int32_t(bin)] += 1.0;
    }
  }
}

// For pixels of three 8-bit samples stored side by side; one mask bit covers all three. The
// histograms must not be null and need 256 entries each, because they are indexed without looking
// at bin_count.
void TzeRasterTile::calculateStats(TzeStatistics* s1, TzeStatistics* s2, TzeStatistics* s3, double* h1, double* h2,
                                   double* h3) {
  const auto* data = reinterpret_cast<const uint8_t*>(decoded_buffer_);
  const uint8_t* mask = current_mask_ ? current_mask_->bits : nullptr;
  const bool is_signed = pixel_type_ == RASTER_PIXEL_INT8;
  TzeStatistics* stats[3] = {s1, s2, s3};
  double* hist[3] = {h1, h2, h3};
  for (int32_t i = 0; i < pixel_count_; ++i) {
    if (mask && !bit_set(mask, i)) continue;
    for (int s = 0; s < 3; ++s) {
      uint8_t raw = data[3 * int64_t(i) + s];
      int32_t v = is_signed ? int32_t(int8_t(raw)) : int32_t(raw);
      stats[s]->add(v);
      hist[s][is_signed ? v + 128 : v] += 1.0;
    }
  }
}

// A second pass: bin count, kind, minimum and maximum must already be in stats, as they decide
// where each value falls.
void TzeRasterTile::getHistogram(TzeStatistics* stats, double* histogram, const double* breaks) {
  if (!read_pixel_) throw int(TZE_FAILURE);
  const uint8_t* mask = current_mask_ ? current_mask_->bits : nullptr;
  const int32_t bins = stats->bin_count;
  const double lo = stats->minimum;
  const double range = stats->maximum - stats->minimum;
  // A band with a single value has range 0. The logarithm is then 0 too, and the switch puts its
  // values in bin 0 instead of dividing by zero.
  const double log_range = std::log1p(range > 0 ? range : 0);
  for (int32_t i = 0; i < pixel_count_; ++i) {
    if (mask && !bit_set(mask, i)) continue;
    double v;
    read_pixel_(decoded_buffer_, i, &v);
    if (!TzeStatistics::counts(v)) continue;
    // Stays -1 when no bin applies, and the test after the switch then leaves the value uncounted.
    double pos = -1;
    switch (stats->histogram_kind) {
      case 2: pos = std::floor(v - lo); break;
      // With minimum 0, maximum 100 and 10 bins, 25 goes to bin 2. The maximum itself would give
      // bin 10, so it is pulled back to 9.
      case 3: pos = range > 0 ? std::min(std::floor((v - lo) / range * bins), double(bins - 1)) : 0; break;
      case 4:
        // The same on a log scale: minimum 0, maximum 99 and 10 bins put 20 in bin 6 (3.04 / 4.61
        // * 10).
        pos = log_range > 0 ? std::min(std::floor(std::log1p(v - lo) / log_range * bins), double(bins - 1)) : 0;
        break;
      case 5:
        // breaks holds bins + 1 ascending limits, and values outside them are not counted.
        if (breaks && v >= breaks[0] && v <= breaks[bins]) {
          // The last bin also takes its upper limit.
          int32_t a = 0, b = bins;
          // Halves the span while breaks[a] <= v holds. With limits 0, 10, 50, 100 the value 50
          // moves a to 1 and then to 2, so a value on an inner limit belongs to the bin above it.
          while (b - a > 1) {
            int32_t m = (a + b) / 2;
            (v >= breaks[m] ? a : b) = m;
          }
          pos = a;
        }
        break;
      default: break;
    }
    if (pos >= 0 && pos < bins) histogram[int32_t(pos)] += 1.0;
  }
}

}  // namespace nodax

// Reports by return code, 0 when all is well, so a record can be tested before a tile is built
// from it, where the same tile size would throw.
int raster_band_check_sizes(const _TZ_RasterBandRecord* band) {
  if (band->band_width <= 0 || band->band_height <= 0) return TZE_INVALID_PARAM_VALUE;
  return nodax::TzeRasterTile::checkTileSize(band);
}
