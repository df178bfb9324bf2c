// raster_tile.h: nodax::TzeRasterTile, the working object for the tiles of one band: its sizes, decode and
// encode buffers and codec, mask merging, pixel copy and clear, per-tile statistics and the resampling
// kernels that build a pyramid tile from the 2 x 2 tiles below it.
//
// Tile layout: pixels row by row at the band's bits per pixel (1- and 4-bit packed most significant first),
// then, unless every pixel is valid, a validity mask of one bit per pixel (most significant first, set =
// valid). Methods throw an int error code (-12 no memory, -1 a decoded tile of neither size, codec codes);
// the callers that are entries of the session catch it. One tile is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raster/raster_band.h"
#include "tze/tze_errlog.h"
#include "tze/tze_raster.h"
#include "tze/tze_raster_codec.h"
#include "tze/tze_raster_records.h"

class TzeStatistics;

// One tile handed to and produced by resampling. length 0: absent; the data size: no mask (all valid);
// data size + mask size: mask points at its validity bits.
struct TzeTileData {
  char* data = nullptr;
  char* mask = nullptr;
  int32_t length = 0;
};

namespace nodax {

class TzeRasterTile {
 public:
  // Band forms: the tile gets the band's pixel reader and writer. Record form: it has none and serves
  // decoding, encoding, copying and merging only.
  TzeRasterTile(TzeRasterBand& band, TZ_ERRLOG* errlog);
  TzeRasterTile(TzeRasterBand* band, TZ_ERRLOG* errlog);
  TzeRasterTile(const _TZ_RasterBandRecord& band, TZ_ERRLOG* errlog);
  ~TzeRasterTile();
  TzeRasterTile(const TzeRasterTile&) = delete;
  TzeRasterTile& operator=(const TzeRasterTile&) = delete;

  // Sizes the tile from the band record and chooses its resampling, merge, copy and clear operations.
  // Throws -66 for a tile size checkTileSize refuses (so do the constructors).
  void initialize(const _TZ_RasterBandRecord* band);
  // Whether the band's tiles fit this engine: width and height above 0, a pixel count and buffers (twice the
  // encoded bound for a compressed band) within int32 sizes. 0, or -66.
  static int checkTileSize(const _TZ_RasterBandRecord* band);
  // The byte bound of an encoded tile of n input bytes: (int)(n x 1.001 + 12.5) + 20.
  static int32_t safeZipBufSize(int32_t n);

  // Buffers for decoding and encoding; created by the first decode or encode.
  void decoderInit();
  void encoderInit();
  // Decodes `length` encoded bytes into the tile's decoded buffer and returns it; length becomes the decoded
  // length. *mask (when given) receives the current mask: the tile's mask bitmap, or null when every pixel is
  // valid. Throws the codec's code (-295 for a corrupt tile), or -1 when the decoded length is neither size.
  char* decode(const char* encoded, int32_t& length, _RasterBitMapRec** mask);
  char* decode(const char* encoded, int32_t& length, std::nullptr_t) {
    return decode(encoded, length, static_cast<_RasterBitMapRec**>(nullptr));
  }
  // Decodes into a caller's buffer of data-and-mask size bytes and returns the decoded length.
  int32_t decode(const char* encoded, int32_t length, char* dest);
  // Copies an already decoded tile into the decoded buffer, with decode's mask rule.
  char* setDecodedData(const char* decoded, int32_t length, _RasterBitMapRec** mask);
  // Encodes a decoded tile of `length` bytes behind a 4-byte little-endian length prefix in the encode
  // area (encodedData()), or in `dest` (room for safeZipBufSize(length) + 4 bytes); returns the encoded
  // length without the prefix.
  int32_t encode(const char* decoded, int32_t length, int32_t quality);
  int32_t encode(const char* decoded, int32_t length, int32_t quality, char* dest);
  char* encodedData() const { return encode_buffer_; }
  char* decodedData() const { return decoded_buffer_; }
  _RasterBitMapRec* currentMask() const { return current_mask_; }

  // A decoded tile as the kernels and the mosaic's merge see it: in a float band a pixel with a NaN or infinite
  // sample is an invalid pixel, as a masked one is. When the tile has such a pixel that its mask leaves valid,
  // the answer has the tile's validity with those pixels cleared in mask_room (mask size bytes; it may be the
  // tile's own mask) and the data-and-mask length; otherwise it is the tile as given.
  TzeTileData finiteTile(const TzeTileData& tile, char* mask_room) const;
  // Merges a source tile into the decoded one by the merge mode; length is set to the merged length.
  void merge(const char* src, _RasterBitMapRec* src_mask, int32_t& length);
  // 2: deletion merge; any other value: the regular merge.
  void setMergeMode(int32_t mode);
  void mergeRegular(const char* src, _RasterBitMapRec* src_mask, int32_t& length);
  void mergeDelete(const char* src, _RasterBitMapRec* src_mask, int32_t& length);

  // One pixel of the given depth copied from src to dst, or zeroed, at a pixel index.
  void copyPixel_1bit(char* dst, const char* src, int32_t index);
  void copyPixel_4bit(char* dst, const char* src, int32_t index);
  void copyPixel_1byte(char* dst, const char* src, int32_t index);
  void copyPixel_2byte(char* dst, const char* src, int32_t index);
  void copyPixel_3byte(char* dst, const char* src, int32_t index);
  void copyPixel_4byte(char* dst, const char* src, int32_t index);
  void copyPixel_8byte(char* dst, const char* src, int32_t index);
  void clearPixel_1bit(char* buf, int32_t index);
  void clearPixel_4bit(char* buf, int32_t index);
  void clearPixel_1byte(char* buf, int32_t index);
  void clearPixel_2byte(char* buf, int32_t index);
  void clearPixel_3byte(char* buf, int32_t index);
  void clearPixel_4byte(char* buf, int32_t index);
  void clearPixel_8byte(char* buf, int32_t index);
  // The copy and clear operations chosen for the band's depth (no-ops when it has none).
  void copyPixel(char* dst, const char* src, int32_t index) {
    if (copy_pixel_) (this->*copy_pixel_)(dst, src, index);
  }
  void clearPixel(char* buf, int32_t index) {
    if (clear_pixel_) (this->*clear_pixel_)(buf, index);
  }
  bool hasCopyPixel() const { return copy_pixel_ != nullptr; }

  // Adds every valid pixel of the decoded tile to stats and, when given, counts it in histogram (bin =
  // value, + 128 for signed 8-bit pixels; values outside the histogram are not counted). NaN and infinite
  // pixels are left out (TzeStatistics::counts).
  void calculateStats(TzeStatistics* stats, double* histogram);
  // The three samples of a pixel-interleaved 8-bit tile into three statistics and 256-bin histograms.
  void calculateStats(TzeStatistics* s1, TzeStatistics* s2, TzeStatistics* s3, double* h1, double* h2, double* h3);
  // Counts every valid finite pixel of the decoded tile in histogram by the statistics' histogram kind (2 unit
  // steps above the minimum, 3 equal widths, 4 logarithmic, 5 between break values).
  void getHistogram(TzeStatistics* stats, double* histogram, const double* breaks);

  // Builds the output tile from the four tiles below it (null: none); see tile_resample.cpp. A NaN or infinite
  // pixel of a float band counts as an invalid pixel, under the same rules as a masked one.
  void interpolate(TzeTileData* sources, TzeTileData& out);
  void interpolateNearest(TzeTileData* src, TzeTileData& out);
  void interpolateNearest_1bit(TzeTileData* src, TzeTileData& out);
  void interpolateNearest_8bit(TzeTileData* src, TzeTileData& out);
  void interpolateNearest_4x(TzeTileData* src, TzeTileData& out);
  void interpolateNearest_other(TzeTileData* src, TzeTileData& out);
  void interpolateBilinear(TzeTileData* src, TzeTileData& out);
  void interpolateBilinear_uint8(TzeTileData* src, TzeTileData& out);
  void interpolateBilinear_4x(TzeTileData* src, TzeTileData& out);
  void interpolateBilinear_other(TzeTileData* src, TzeTileData& out);
  void interpolateBicubic(TzeTileData* src, TzeTileData& out);
  void interpolateBicubic_uint8(TzeTileData* src, TzeTileData& out);
  void interpolateBicubic_other(TzeTileData* src, TzeTileData& out);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t pixelCount() const { return pixel_count_; }
  int32_t bandTypes() const { return band_types_; }
  int32_t compression() const { return compression_; }
  int32_t pixelType() const { return pixel_type_; }
  int32_t dataSize() const { return data_size_; }
  int32_t maskSize() const { return mask_size_; }
  int32_t dataAndMaskSize() const { return data_and_mask_size_; }
  int32_t compressedBound() const { return compressed_bound_; }
  int32_t bitsPerPixel() const { return bits_per_pixel_; }
  TZS_PixelReadFunc readPixelFunc() const { return read_pixel_; }
  TZS_PixelWriteFunc writePixelFunc() const { return write_pixel_; }
  bool hasResample() const { return resample_ != nullptr; }
  // 3 for a pixel-interleaved band, else 1: resampling treats each sample by itself.
  int32_t samplesPerPixel() const { return raster_types_interleave(band_types_) == 1 ? 3 : 1; }

 private:
  using ResampleOp = void (TzeRasterTile::*)(TzeTileData*, TzeTileData&);
  using MergeOp = void (TzeRasterTile::*)(const char*, _RasterBitMapRec*, int32_t&);
  using CopyOp = void (TzeRasterTile::*)(char*, const char*, int32_t);
  using ClearOp = void (TzeRasterTile::*)(char*, int32_t);

  // The decoded tile's mask rule: the current mask follows the decoded length.
  void takeDecodedLength(int32_t length);
  // Copies mosaic/source pixel `from` of src into output pixel `to`, by depth (readers for 4-bit).
  void copyResampled(char* out, int32_t to, const char* src, int32_t from);
  // Clears output rows r0..r1, columns c0..c1 of the output mask and the all-valid flag.
  void invalidate(int32_t c0, int32_t r0, int32_t c1, int32_t r1, bool& all_valid);
  // The sources every kernel sees: each source as finiteTile gives it, with masks of the tile's own
  // (finite_sources_); the caller's sources for a band of integers. Throws -12.
  TzeTileData* finiteSources(TzeTileData* sources);

  TzeMemBuffer decode_store_;
  TzeMemBuffer encode_store_;
  TzeMemBuffer finite_masks_;  // four masks for finiteSources
  TzeTileData finite_sources_[4];
  _RasterBitMapRec* current_mask_ = nullptr;
  _RasterBitMapRec* decode_mask_ = nullptr;
  _RasterBitMapRec* output_mask_ = nullptr;
  RasterCodec* codec_ = nullptr;
  char* decoded_buffer_ = nullptr;
  char* encode_buffer_ = nullptr;
  char* codec_scratch_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t pixel_count_ = 0;
  int32_t band_types_ = 0;
  int32_t compression_ = 0;
  int32_t pixel_type_ = 0;
  int32_t data_size_ = 0;
  int32_t mask_size_ = 0;
  int32_t data_and_mask_size_ = 0;
  int32_t compressed_bound_ = 0;
  int32_t bits_per_pixel_ = 0;
  TZ_ERRLOG* errlog_ = nullptr;
  TZS_PixelReadFunc read_pixel_ = nullptr;
  TZS_PixelWriteFunc write_pixel_ = nullptr;
  ResampleOp resample_ = nullptr;
  MergeOp merge_ = nullptr;
  CopyOp copy_pixel_ = nullptr;
  ClearOp clear_pixel_ = nullptr;
};

}  // namespace nodax

// Whether tiles of the band can ever exist: a band at least one pixel wide and high, of tiles the tile engine
// takes (TzeRasterTile::checkTileSize). 0, or -66. A band is refused with it before anything of it is stored.
int raster_band_check_sizes(const _TZ_RasterBandRecord* band);
