// raster_tile_test.cpp: tile sizes and operation choice, the encode/decode round trip with its length
// prefix and mask rule, and the two merge modes.
#include "raster/raster_tile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tze/tze_errors.h"

namespace {

// Builds a zeroed band record with just the fields these tests need. The band is four tiles wide
// and high, code 0 stores tiles uncompressed, and the interpolation code fills the low bits of
// band_flags, so the pyramid level in the upper 16 bits stays 0.
_TZ_RasterBandRecord record(int32_t pixel_type, int32_t interleave, int32_t w, int32_t h, int32_t code = 0,
                            int32_t interpolation = 1) {
  _TZ_RasterBandRecord b{};
  b.block_width = w;
  b.block_height = h;
  b.band_width = 4 * w;
  b.band_height = 4 * h;
  b.band_types = raster_types_word(pixel_type, code, interleave);
  b.band_flags = interpolation;
  return b;
}

TEST(RasterTile, SizesFollowTheBandsDepthAndLayout) {
  struct Case {
    int32_t type, interleave, w, h;
    int32_t bpp, data, mask, both, bound;
  };
  // The mask has one bit per pixel, not per sample, so the 24-bit band keeps the 2048 bytes of the
  // 8-bit one. Rows are not padded to whole bytes: 100 x 100 one-bit pixels take 10000 / 8 = 1250
  // bytes, where padded rows would take 1300. The bound is that of data plus mask: 18432 x 1.001 +
  // 12.5 = 18462.9, cut to 18462, plus 20 gives 18482.
  const Case cases[] = {
      {RASTER_PIXEL_UINT8, 0, 128, 128, 8, 16384, 2048, 18432, 18482},
      {RASTER_PIXEL_UINT8, 1, 128, 128, 24, 49152, 2048, 51200, 51283},
      {RASTER_PIXEL_1BIT, 0, 100, 100, 1, 1250, 1250, 2500, 2534},
      {RASTER_PIXEL_FLOAT64, 0, 16, 8, 64, 1024, 16, 1040, 1073},
  };
  for (const Case& c : cases) {
    _TZ_RasterBandRecord b = record(c.type, c.interleave, c.w, c.h);
    nodax::TzeRasterTile tile(b, nullptr);
    EXPECT_EQ(tile.bitsPerPixel(), c.bpp);
    EXPECT_EQ(tile.dataSize(), c.data);
    EXPECT_EQ(tile.maskSize(), c.mask);
    EXPECT_EQ(tile.dataAndMaskSize(), c.both);
    EXPECT_EQ(tile.compressedBound(), c.bound);
  }
  // The fraction is cut before 20 is added: 100 gives 112.6, so 112 + 20 = 132. Even an empty
  // input needs 32 bytes.
  const std::pair<int32_t, int32_t> bounds[] = {{0, 32}, {100, 132}, {1000, 1033}, {18432, 18482}, {73728, 73834}};
  for (auto [n, bound] : bounds) EXPECT_EQ(nodax::TzeRasterTile::safeZipBufSize(n), bound) << n;
}

TEST(RasterTile, TileSizesThatOverflowOrAreNotPositiveAreRefused) {
  // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits, and 46341 squared is 2147488281, just past
  // the int32 limit of 2147483647. A check on a 32-bit product could miss the first.
  const std::pair<int32_t, int32_t> sizes[] = {{0, 128}, {128, -1}, {65536, 65536}, {46341, 46341}};
  for (auto [w, h] : sizes) {
    _TZ_RasterBandRecord b = record(RASTER_PIXEL_FLOAT64, 0, w, h, 1);
    try {
      nodax::TzeRasterTile tile(b, nullptr);
      ADD_FAILURE() << w << " x " << h << " accepted";
    } catch (int rc) {
      EXPECT_EQ(rc, TZE_INVALID_PARAM_VALUE) << w << " x " << h;
    }
  }
  // A large compressed tile still passes: data and mask take 136314880 bytes, and twice their
  // encoded bound stays near 273 million, well within int32.
  _TZ_RasterBandRecord fits = record(RASTER_PIXEL_FLOAT64, 0, 4096, 4096, 1);
  EXPECT_EQ(nodax::TzeRasterTile(fits, nullptr).dataSize(), 4096 * 4096 * 8);
}

TEST(RasterTile, OperationsAreChosenByDepthAndInterpolationCode) {
  _TZ_RasterBandRecord b24 = record(RASTER_PIXEL_UINT8, 1, 8, 8);
  nodax::TzeRasterTile t24(b24, nullptr);
  std::vector<char> src(192), dst(192);
  for (size_t i = 0; i < src.size(); ++i) src[i] = char(i);
  // Pixel 5 of a 3-byte band covers bytes 15 to 17; the zeros expected on both sides show that
  // nothing else is written.
  t24.copyPixel(dst.data(), src.data(), 5);
  EXPECT_EQ(std::vector<char>(dst.begin() + 15, dst.begin() + 18), std::vector<char>(src.begin() + 15, src.begin() + 18));
  EXPECT_EQ(dst[14], 0);
  EXPECT_EQ(dst[18], 0);

  _TZ_RasterBandRecord b48 = record(RASTER_PIXEL_UINT16, 1, 8, 8);
  EXPECT_FALSE(nodax::TzeRasterTile(b48, nullptr).hasCopyPixel());
  // Neither code selects a resampling kernel, so such a band has no operation to build pyramid
  // tiles with.
  for (int32_t code : {0, 4}) {
    _TZ_RasterBandRecord b = record(RASTER_PIXEL_UINT8, 0, 8, 8, 0, code);
    EXPECT_FALSE(nodax::TzeRasterTile(b, nullptr).hasResample()) << code;
  }
  // A tile built from the record has no pixel functions; one built from the band has the band's.
  _TZ_RasterBandRecord b16 = record(RASTER_PIXEL_INT16, 0, 8, 8);
  nodax::TzeRasterTile from_record(b16, nullptr);
  EXPECT_EQ(from_record.readPixelFunc(), nullptr);
  TzeRasterBand band(&b16);
  nodax::TzeRasterTile from_band(band, nullptr);
  EXPECT_EQ(from_band.readPixelFunc(), &TZS_pixel_read_short);
  EXPECT_EQ(from_band.writePixelFunc(), &TZS_pixel_write_short);
}

TEST(RasterTile, EncodeAndDecodeKeepTheMaskRule) {
  for (int32_t code : {0, 1}) {
    _TZ_RasterBandRecord b = record(RASTER_PIXEL_UINT8, 0, 16, 16, code);
    nodax::TzeRasterTile tile(b, nullptr);
    std::vector<char> full(256 + 32);
    for (int i = 0; i < 256; ++i) full[size_t(i)] = char(i / 3);
    std::memset(full.data() + 256, 0xFF, 32);
    full[256] = 0x7F;  // pixel 0 invalid
    // The length alone says whether a mask follows the pixels: 256 is data only, 288 is data plus
    // the 32 mask bytes.
    for (int32_t len : {256, 256 + 32}) {
      int32_t enc = tile.encode(full.data(), len, 0);
      const char* stored = tile.encodedData();
      int32_t prefix = int32_t(uint8_t(stored[0]) | uint8_t(stored[1]) << 8 | uint8_t(stored[2]) << 16 |
                               uint8_t(stored[3]) << 24);
      EXPECT_EQ(prefix, enc);
      // decode takes the encoded bytes without their 4-byte prefix. The copy keeps its input apart
      // from the tile's own encode area.
      std::vector<char> copy(stored + 4, stored + 4 + enc);
      int32_t length = enc;
      // Starts as a non-null marker that is never dereferenced, so the null expected for a whole
      // tile proves that decode wrote it.
      _RasterBitMapRec* mask = reinterpret_cast<_RasterBitMapRec*>(1);
      char* decoded = tile.decode(copy.data(), length, &mask);
      EXPECT_EQ(length, len);
      EXPECT_EQ(0, std::memcmp(decoded, full.data(), size_t(len)));
      if (len == 256) {
        EXPECT_EQ(mask, nullptr);
      } else {
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(mask->bits[0], 0x7F);
      }
    }
    // A decoded tile of neither size is refused.
    try {
      tile.setDecodedData(full.data(), 100, nullptr);
      ADD_FAILURE() << "no throw";
    } catch (int rc) {
      EXPECT_EQ(rc, TZE_FAILURE);
    }
  }
  // A corrupt stored tile answers the codec's code.
  _TZ_RasterBandRecord b = record(RASTER_PIXEL_UINT8, 0, 16, 16, 1);
  nodax::TzeRasterTile tile(b, nullptr);
  std::vector<char> junk(40, 0x11);
  int32_t length = 40;
  try {
    tile.decode(junk.data(), length, nullptr);
    ADD_FAILURE() << "no throw";
  } catch (int rc) {
    EXPECT_EQ(rc, TZE_INVALID_RASTER_DATA);
  }
}

TEST(RasterTile, MergesFillHolesOrClearWhatWasInvalid) {
  _TZ_RasterBandRecord b = record(RASTER_PIXEL_UINT8, 0, 8, 2);  // 16 pixels, a 2-byte mask
  nodax::TzeRasterTile tile(b, nullptr);
  // Mask byte 0xF0 leaves pixels 4 to 7 invalid; the second byte makes pixels 8 to 15 valid.
  const std::vector<char> base = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, char(0xF0), char(0xFF)};
  const std::vector<char> src = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

  // Regular, no source mask: the four invalid pixels are filled and the tile becomes whole.
  _RasterBitMapRec* mask = nullptr;
  // d stays in use after the later setDecodedData calls, which fill the same decoded buffer. Each
  // case loads the base again because a merge changes the pixels and the mask in place.
  char* d = tile.setDecodedData(base.data(), 18, &mask);
  int32_t len = 0;
  tile.merge(src.data(), nullptr, len);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(std::vector<char>(d, d + 8), (std::vector<char>{1, 1, 1, 1, 9, 9, 9, 9}));

  // Regular with a source mask that covers only pixel 4: the others stay holes.
  tile.setDecodedData(base.data(), 18, &mask);
  // Bits count from the most significant, so 0x08 is pixel 4. Merged into 0xF0 it gives 0xF8, and
  // with pixels 5 to 7 still invalid the length keeps the mask.
  std::vector<uint8_t> src_bits = {0x08, 0x00};
  // The later cases assign new bits to src_bits and expect sm to show them, so the vector must
  // keep its size and storage while sm is in use.
  _RasterBitMapRec* sm = TZS_raster_bitmap_create(8, 2, src_bits.data(), 0, 0);
  tile.merge(src.data(), sm, len);
  EXPECT_EQ(len, 18);
  EXPECT_EQ(std::vector<char>(d, d + 8), (std::vector<char>{1, 1, 1, 1, 9, 1, 1, 1}));
  EXPECT_EQ(uint8_t(d[16]), 0xF8);

  // Delete mode: the source replaces the data, and what was invalid is cleared in data and source mask.
  tile.setMergeMode(2);
  tile.setDecodedData(base.data(), 18, &mask);
  // The resulting mask is the source mask and the base mask combined by AND: 0xFF with 0xF0 gives
  // 0xF0, and 0x00 with 0xFF gives 0x00.
  src_bits = {0xFF, 0x00};
  tile.merge(src.data(), sm, len);
  EXPECT_EQ(len, 18);
  EXPECT_EQ(std::vector<char>(d, d + 8), (std::vector<char>{9, 9, 9, 9, 0, 0, 0, 0}));
  EXPECT_EQ(uint8_t(d[16]), 0xF0);
  EXPECT_EQ(uint8_t(d[17]), 0x00);
  // A source mask that ends up empty leaves nothing to store.
  tile.setDecodedData(base.data(), 18, &mask);
  // 0x0F and 0xF0 share no bit, so no valid pixel is left and the length becomes 0, which the
  // mosaic takes as no tile to insert.
  src_bits = {0x0F, 0x00};
  tile.merge(src.data(), sm, len);
  EXPECT_EQ(len, 0);
  TZS_raster_bitmap_destroy(sm, 0);
}

}  // namespace
