// tze_raster_codec_test.cpp: tile codec round trips for every code and pixel type, the error of the lossy
// codes on a smooth image, and hostile streams (truncated, over-long, wrong code, lying lengths).
#include "tze/tze_raster_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tze/tze_errors.h"
#include "tze/tze_raster.h"
#include "tze/tze_raster_records.h"

namespace {

struct PixelKind {
  int32_t type;
  int32_t interleave;
  TZS_PixelWriteFunc write;
  TZS_PixelReadFunc read;
  double lo, hi;  // the value range the generated tile spans
};

const PixelKind kKinds[] = {
    {RASTER_PIXEL_1BIT, 0, TZS_pixel_write_1bit, TZS_pixel_read_1bit, 0, 1},
    {RASTER_PIXEL_4BIT, 0, TZS_pixel_write_4bit, TZS_pixel_read_4bit, 0, 15},
    {RASTER_PIXEL_UINT8, 0, TZS_pixel_write_uchar, TZS_pixel_read_uchar, 0, 255},
    {RASTER_PIXEL_UINT8, 1, TZS_pixel_write_uchar, TZS_pixel_read_uchar, 0, 255},
    {RASTER_PIXEL_INT8, 0, TZS_pixel_write_char, TZS_pixel_read_char, -128, 127},
    {RASTER_PIXEL_INT8, 1, TZS_pixel_write_char, TZS_pixel_read_char, -128, 127},
    {RASTER_PIXEL_UINT16, 0, TZS_pixel_write_ushort, TZS_pixel_read_ushort, 0, 65535},
    {RASTER_PIXEL_UINT16, 1, TZS_pixel_write_ushort, TZS_pixel_read_ushort, 0, 65535},
    {RASTER_PIXEL_INT16, 0, TZS_pixel_write_short, TZS_pixel_read_short, -32768, 32767},
    {RASTER_PIXEL_UINT32, 0, TZS_pixel_write_ulong, TZS_pixel_read_ulong, 0, 4e9},
    {RASTER_PIXEL_INT32, 0, TZS_pixel_write_long, TZS_pixel_read_long, -2e9, 2e9},
    {RASTER_PIXEL_FLOAT32, 0, TZS_pixel_write_float, TZS_pixel_read_float, -1e6, 1e6},
    {RASTER_PIXEL_FLOAT64, 0, TZS_pixel_write_double, TZS_pixel_read_double, -1e12, 1e12},
};

// A decoded tile: a smooth surface with a little noise, and (with_mask) a mask with a hole.
struct Tile {
  int32_t width, height, pixels, data_bytes, mask_bytes;
  int32_t band_types;
  std::vector<char> bytes;  // data, then the mask when there is one
};

Tile make_tile(const PixelKind& k, int32_t code, int32_t width, int32_t height, bool with_mask) {
  Tile t{width, height, width * height, 0, (width * height + 7) / 8, raster_types_word(k.type, code, k.interleave), {}};
  const int32_t samples = k.interleave == 1 ? 3 : 1;
  t.data_bytes = (t.pixels * (k.type >> 3) * samples + 7) / 8;
  t.bytes.assign(size_t(t.data_bytes + (with_mask ? t.mask_bytes : 0)), 0);
  uint32_t noise = 12345;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      for (int32_t s = 0; s < samples; ++s) {
        noise = noise * 1103515245u + 12345u;
        double f = 0.5 + 0.4 * std::sin(x * 0.05 + s) * std::cos(y * 0.07) + 0.01 * double(noise >> 24) / 255.0;
        k.write(t.bytes.data(), (y * width + x) * samples + s, k.lo + f * (k.hi - k.lo));
      }
  if (with_mask)
    for (int32_t i = 0; i < t.pixels; ++i) {
      bool valid = !((i / width) > height / 3 && (i % width) < width / 4);
      if (valid) t.bytes[size_t(t.data_bytes + i / 8)] |= char(0x80 >> (i % 8));
    }
  return t;
}

std::vector<char> encode(RasterCodec& codec, const Tile& t, int32_t quality, int* rc) {
  std::vector<char> out(size_t(RasterCodec::slotSize(int32_t(t.bytes.size()))));
  int32_t len = int32_t(t.bytes.size());
  *rc = codec.encode(out.data(), t.bytes.data(), &len, t.pixels, t.data_bytes, t.band_types, t.width, t.height,
                     quality, nullptr, 0);
  out.resize(*rc == 0 ? size_t(len) : 0);
  return out;
}

// Decodes into a heap buffer of exactly the tile's size, so that ASan sees any write past it.
int decode(RasterCodec& codec, const Tile& t, const std::vector<char>& enc, std::vector<char>* result,
           int32_t band_types = -1) {
  std::unique_ptr<char[]> out(new char[size_t(t.data_bytes + t.mask_bytes)]);
  int32_t len = int32_t(enc.size());
  std::unique_ptr<char[]> in(new char[enc.size() + 1]);
  if (!enc.empty()) std::memcpy(in.get(), enc.data(), enc.size());
  int rc = codec.decode(out.get(), in.get(), &len, t.pixels, t.data_bytes + t.mask_bytes, t.data_bytes,
                        band_types < 0 ? t.band_types : band_types, t.width, t.height, nullptr, 0);
  if (rc == 0 && result) result->assign(out.get(), out.get() + len);
  return rc;
}

TEST(RasterCodec, LosslessCodesGiveBackEveryPixelTypeExactly) {
  RasterCodec codec(nullptr);
  struct Case {
    int32_t code;
    int32_t quality;
  };
  // 2, 6 (JPEG) and 3 (JPEG 2000 at quality 0) are lossless for the depths they hand on to deflate or
  // carry reversibly.
  const Case cases[] = {{0, 0}, {1, 0}, {4, 0}, {5, 0}, {3, 0}, {2, 75}, {6, 75}};
  for (const Case& c : cases)
    for (const PixelKind& k : kKinds) {
      const bool jpeg_lossy = (c.code == 2 || c.code == 6) && (k.type == RASTER_PIXEL_UINT8 || k.type == RASTER_PIXEL_INT8);
      if (jpeg_lossy) continue;
      for (bool with_mask : {false, true})
        for (int32_t w : {64, 37}) {
          SCOPED_TRACE("code " + std::to_string(c.code) + " type " + std::to_string(k.type) + " interleave " +
                       std::to_string(k.interleave) + " mask " + std::to_string(with_mask) + " width " +
                       std::to_string(w));
          Tile t = make_tile(k, c.code, w, 48, with_mask);
          int rc;
          std::vector<char> enc = encode(codec, t, c.quality, &rc);
          ASSERT_EQ(rc, 0);
          ASSERT_LE(enc.size(), size_t(RasterCodec::slotSize(int32_t(t.bytes.size()))));
          std::vector<char> back;
          ASSERT_EQ(decode(codec, t, enc, &back), 0);
          EXPECT_EQ(back, t.bytes);
        }
    }
}

TEST(RasterCodec, DeflateCodesShrinkSmoothTiles) {
  RasterCodec codec(nullptr);
  for (int32_t code : {1, 4, 5}) {
    Tile t = make_tile(kKinds[6], code, 128, 128, true);  // unsigned 16-bit
    int rc;
    std::vector<char> enc = encode(codec, t, 0, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_LT(enc.size(), t.bytes.size()) << "code " << code;
  }
  // Shuffling the bytes of 16-bit samples beats plain deflate on smooth data.
  Tile plain = make_tile(kKinds[6], 1, 128, 128, false);
  Tile shuffled = make_tile(kKinds[6], 4, 128, 128, false);
  int rc1, rc4;
  EXPECT_LT(encode(codec, shuffled, 0, &rc4).size(), encode(codec, plain, 0, &rc1).size());
}

// A deflated part is a zlib stream: zlib itself inflates it to the tile's bytes (header: 16 bytes, then the data
// part of the length at bytes 8-11, then the mask part), on several threads at once, each with its own deflater.
TEST(RasterCodec, DeflatePartsAreZlibStreamsOnEveryThread) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int n = 0; n < 4; ++n)
    threads.emplace_back([n, &failures] {
      RasterCodec codec(nullptr);
      for (int32_t code : {1, 5}) {
        Tile t = make_tile(kKinds[2 + (n % 2) * 4], code, 64 + 64 * n, 64, true);
        int rc;
        std::vector<char> enc = encode(codec, t, 0, &rc);
        const auto* p = reinterpret_cast<const unsigned char*>(enc.data());
        const uLong part = p[8] | (p[9] << 8) | (p[10] << 16) | (uLong(p[11]) << 24);
        std::vector<char> data(size_t(t.data_bytes));
        uLongf len = uLongf(data.size());
        if (rc != 0 || p[2] == 0 || uncompress(reinterpret_cast<Bytef*>(data.data()), &len, p + 16, part) != Z_OK ||
            len != uLongf(t.data_bytes) || std::memcmp(data.data(), t.bytes.data(), data.size()) != 0)
          ++failures[size_t(n)];
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// JPEG at quality 90 and JPEG 2000 at quality 80 on the smooth test surface: the largest errors seen are 3
// grey levels (one sample) and 7 (three samples, chroma subsampled or not) for JPEG, 3 levels for 8-bit
// and 287 of 65535 for 16-bit JPEG 2000. The bounds are about twice that, for other library versions. The mask
// always comes back exact.
TEST(RasterCodec, LossyCodesStayWithinTheirErrorAndKeepTheMask) {
  RasterCodec codec(nullptr);
  struct Case {
    int32_t code, quality;
    const PixelKind* kind;
    double max_error;  // in units of the pixel type
  };
  const Case cases[] = {{2, 90, &kKinds[2], 6},  {6, 90, &kKinds[2], 6},   {2, 90, &kKinds[3], 14},
                        {6, 90, &kKinds[3], 14}, {2, 90, &kKinds[4], 6},   {3, 80, &kKinds[2], 6},
                        {3, 80, &kKinds[6], 600}, {3, 80, &kKinds[3], 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " type " + std::to_string(c.kind->type) + " interleave " +
                 std::to_string(c.kind->interleave));
    Tile t = make_tile(*c.kind, c.code, 128, 128, true);
    int rc;
    std::vector<char> enc = encode(codec, t, c.quality, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_LT(enc.size(), t.bytes.size() / 2);
    std::vector<char> back;
    ASSERT_EQ(decode(codec, t, enc, &back), 0);
    ASSERT_EQ(back.size(), t.bytes.size());
    const int32_t samples = c.kind->interleave == 1 ? 3 : 1;
    double worst = 0;
    for (int32_t i = 0; i < t.pixels * samples; ++i) {
      double a, b;
      c.kind->read(t.bytes.data(), i, &a);
      c.kind->read(back.data(), i, &b);
      worst = std::max(worst, std::fabs(a - b));
    }
    EXPECT_LE(worst, c.max_error);
    EXPECT_GT(worst, 0) << "a lossy code that changes nothing was not applied";
    EXPECT_EQ(0, std::memcmp(back.data() + t.data_bytes, t.bytes.data() + t.data_bytes, size_t(t.mask_bytes)));
  }
}

TEST(RasterCodec, CompressionCodesAboveSixAreRefused) {
  RasterCodec codec(nullptr);
  Tile t = make_tile(kKinds[2], 1, 16, 16, false);
  for (int32_t code : {7, 63}) {
    Tile bad = t;
    bad.band_types = raster_types_word(RASTER_PIXEL_UINT8, code, 0);
    int rc;
    encode(codec, bad, 0, &rc);
    EXPECT_EQ(rc, TZE_INVALID_COMPRESSION_TYPE);
    int rc1;
    std::vector<char> enc = encode(codec, t, 0, &rc1);
    EXPECT_EQ(decode(codec, t, enc, nullptr, bad.band_types), TZE_INVALID_COMPRESSION_TYPE);
  }
}

TEST(RasterCodec, HostileStreamsAnswerACodeWithoutReadingOrWritingOutside) {
  RasterCodec codec(nullptr);
  for (int32_t code : {0, 1, 2, 3, 4, 5, 6}) {
    const PixelKind& k = code == 4 ? kKinds[6] : kKinds[2];
    for (bool with_mask : {false, true}) {
      SCOPED_TRACE("code " + std::to_string(code) + " mask " + std::to_string(with_mask));
      Tile t = make_tile(k, code, 64, 32, with_mask);
      int rc;
      const std::vector<char> enc = encode(codec, t, 50, &rc);
      ASSERT_EQ(rc, 0);
      // Every truncation.
      for (size_t n = 0; n < enc.size(); ++n) {
        if (code == 0 && with_mask && n == size_t(t.data_bytes)) continue;  // a valid tile without a mask
        std::vector<char> cut(enc.begin(), enc.begin() + long(n));
        ASSERT_EQ(decode(codec, t, cut, nullptr), TZE_INVALID_RASTER_DATA) << "cut at " << n;
      }
      // Trailing bytes.
      std::vector<char> longer = enc;
      longer.insert(longer.end(), {1, 2, 3, 4});
      EXPECT_EQ(decode(codec, t, longer, nullptr), TZE_INVALID_RASTER_DATA);
      if (code == 0) continue;
      // Truncated payloads behind a header that agrees with them: the libraries see a cut stream.
      uint32_t dpart, mpart;
      std::memcpy(&dpart, enc.data() + 8, 4);
      std::memcpy(&mpart, enc.data() + 12, 4);
      for (uint32_t k = 0; k < dpart; ++k) {
        std::vector<char> cut(enc.begin(), enc.begin() + 16 + long(k));
        cut.insert(cut.end(), enc.end() - long(mpart), enc.end());
        std::memcpy(cut.data() + 8, &k, 4);
        int r = decode(codec, t, cut, nullptr);
        ASSERT_EQ(r, TZE_INVALID_RASTER_DATA) << "payload cut at " << k;
      }
      // Each length field lying up and down, and a bad magic, version, method and flags.
      for (int field : {4, 8, 12}) {
        for (int delta : {-1, 1, 1 << 20, -(1 << 30)}) {
          std::vector<char> lie = enc;
          uint32_t v;
          std::memcpy(&v, lie.data() + field, 4);
          v += uint32_t(delta);
          std::memcpy(lie.data() + field, &v, 4);
          EXPECT_EQ(decode(codec, t, lie, nullptr), TZE_INVALID_RASTER_DATA) << "field " << field << " delta " << delta;
        }
      }
      for (auto [at, value] : std::vector<std::pair<int, char>>{{0, 0x5A}, {1, 2}, {2, 7}, {3, 4}}) {
        std::vector<char> bad = enc;
        bad[size_t(at)] = value;
        EXPECT_EQ(decode(codec, t, bad, nullptr), TZE_INVALID_RASTER_DATA) << "byte " << at;
      }
      // Damaged payloads decode to something or fail; they never crash.
      for (size_t at = 16; at < enc.size(); at += 7) {
        std::vector<char> bad = enc;
        bad[at] = char(bad[at] ^ 0x5C);
        int r = decode(codec, t, bad, nullptr);
        EXPECT_TRUE(r == 0 || r == TZE_INVALID_RASTER_DATA) << r;
      }
    }
  }
}

TEST(RasterCodec, AStreamOfAnotherTileGeometryIsRefused) {
  RasterCodec codec(nullptr);
  for (int32_t code : {1, 2, 3}) {
    Tile big = make_tile(kKinds[2], code, 64, 64, false);
    Tile small = make_tile(kKinds[2], code, 32, 32, false);
    int rc;
    std::vector<char> enc = encode(codec, big, 80, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(decode(codec, small, enc, nullptr), TZE_INVALID_RASTER_DATA) << "code " << code;
  }
  // Streams of the same pixel count in other rows and columns: the lossy methods carry their own geometry, and
  // it must be the tile's (a 32 x 128 image is no 64 x 64 tile).
  struct Shape {
    int32_t code, width, height;
    const PixelKind* kind;
  };
  const Shape shapes[] = {{2, 32, 128, &kKinds[2]}, {6, 128, 32, &kKinds[3]}, {2, 16, 256, &kKinds[4]},
                          {3, 32, 128, &kKinds[2]}, {3, 128, 32, &kKinds[6]}, {3, 256, 16, &kKinds[7]}};
  for (const Shape& c : shapes) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " " + std::to_string(c.width) + " x " + std::to_string(c.height));
    Tile stream = make_tile(*c.kind, c.code, c.width, c.height, true);
    Tile tile = make_tile(*c.kind, c.code, 64, 64, true);
    ASSERT_EQ(stream.pixels, tile.pixels);
    int rc;
    std::vector<char> enc = encode(codec, stream, 80, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(enc[2], char(c.code)) << "encoded by the lossy method";
    std::vector<char> back;
    EXPECT_EQ(decode(codec, stream, enc, &back), 0);
    EXPECT_EQ(decode(codec, tile, enc, nullptr), TZE_INVALID_RASTER_DATA);
  }
  // A stream claiming a mask for a tile size whose sizes disagree is refused before any copy.
  Tile t = make_tile(kKinds[2], 1, 16, 16, true);
  int rc;
  std::vector<char> enc = encode(codec, t, 0, &rc);
  std::vector<char> out(size_t(t.data_bytes + t.mask_bytes));
  int32_t len = int32_t(enc.size());
  EXPECT_EQ(codec.decode(out.data(), enc.data(), &len, t.pixels, t.data_bytes, t.data_bytes, t.band_types, t.width,
                         t.height, nullptr, 0),
            TZE_INVALID_PARAM_VALUE);
  // So is a width and height that are not the pixel count.
  for (auto [w, h] : std::vector<std::pair<int32_t, int32_t>>{{16, 8}, {0, 256}, {256, 0}, {-16, -16}}) {
    len = int32_t(enc.size());
    EXPECT_EQ(codec.decode(out.data(), enc.data(), &len, t.pixels, t.data_bytes + t.mask_bytes, t.data_bytes,
                           t.band_types, w, h, nullptr, 0),
              TZE_INVALID_PARAM_VALUE)
        << w << " x " << h;
  }
}

}  // namespace
