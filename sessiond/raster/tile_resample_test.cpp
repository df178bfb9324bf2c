// tile_resample_test.cpp: pyramid resampling: which pixel nearest takes, bilinear and bicubic values, masks
// and absent tiles, and the levels compared with GDAL's gdaladdo on the same image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "raster/raster_band.h"
#include "raster/raster_tile.h"
#include "test_gdal.h"

namespace {

using Value = std::function<double(int y, int x, int sample)>;
using Valid = std::function<bool(int y, int x)>;

// Four source tiles of one band (the 2W x 2H mosaic) and the output tile above them.
struct Pyramid {
  _TZ_RasterBandRecord rec{};
  TzeRasterBand band;
  nodax::TzeRasterTile* tile = nullptr;
  int W, H, samples;
  std::vector<char> data[4], mask[4], out_data, out_mask;
  TzeTileData src[4], out;

  Pyramid(int32_t pixel_type, int32_t interleave, int w, int h, int interpolation) : W(w), H(h) {
    rec.block_width = w;
    rec.block_height = h;
    rec.band_types = raster_types_word(pixel_type, 0, interleave);
    rec.band_flags = interpolation;
    band.setHandle(&rec);
    tile = new nodax::TzeRasterTile(band, nullptr);
    samples = interleave == 1 ? 3 : 1;
    out_data.assign(size_t(tile->dataSize()), char(0x5A));
    out_mask.assign(size_t(tile->maskSize()), 0);
    out.data = out_data.data();
    out.mask = out_mask.data();
  }
  ~Pyramid() { delete tile; }

  // Fills the sources from mosaic values; a tile whose pixels are all valid carries no mask.
  void fill(const Value& value, const Valid& valid = nullptr, std::vector<bool> present = {true, true, true, true}) {
    for (int q = 0; q < 4; ++q) {
      data[q].assign(size_t(tile->dataSize()), 0);
      mask[q].assign(size_t(tile->maskSize()), 0);
      bool all = true;
      for (int ly = 0; ly < H; ++ly)
        for (int lx = 0; lx < W; ++lx) {
          int y = ly + (q >= 2 ? H : 0), x = lx + (q & 1 ? W : 0), i = ly * W + lx;
          for (int s = 0; s < samples; ++s) tile->writePixelFunc()(data[q].data(), i * samples + s, value(y, x, s));
          bool ok = !valid || valid(y, x);
          all = all && ok;
          if (ok) mask[q][size_t(i / 8)] = char(mask[q][size_t(i / 8)] | (0x80 >> (i % 8)));
        }
      src[q].data = data[q].data();
      src[q].mask = mask[q].data();
      src[q].length = !present[size_t(q)] ? 0 : all ? tile->dataSize() : tile->dataAndMaskSize();
    }
  }
  void run() { tile->interpolate(src, out); }
  double at(int r, int c, int s = 0) {
    double v;
    tile->readPixelFunc()(out_data.data(), (r * W + c) * samples + s, &v);
    return v;
  }
  bool valid(int r, int c) { return (uint8_t(out_mask[size_t((r * W + c) / 8)]) >> (7 - (r * W + c) % 8)) & 1; }
};

double pattern(int y, int x, int s) { return (y * 7 + x * 13 + s * 31) % 251; }

// One rule whatever the tiles, GDAL's: each output pixel is the upper-left pixel of its block, through the
// quadrant kernels (sizes of a multiple of 4), the byte and bit kernels and the general one alike.
TEST(NearestResampling, EveryKernelTakesTheUpperLeftPixelWhateverTheTileSize) {
  struct Case {
    int32_t type;
    int w, h;
  };
  const Case cases[] = {
      {RASTER_PIXEL_UINT8, 128, 128}, {RASTER_PIXEL_UINT8, 130, 128}, {RASTER_PIXEL_UINT8, 64, 64},
      {RASTER_PIXEL_UINT8, 50, 50},   {RASTER_PIXEL_1BIT, 64, 64},    {RASTER_PIXEL_1BIT, 72, 64},
      {RASTER_PIXEL_1BIT, 66, 64},    {RASTER_PIXEL_4BIT, 8, 8},      {RASTER_PIXEL_4BIT, 6, 6},
      {RASTER_PIXEL_INT16, 8, 4},     {RASTER_PIXEL_FLOAT64, 6, 5},   {RASTER_PIXEL_FLOAT32, 64, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    Pyramid p(c.type, 0, c.w, c.h, RASTER_INTERPOLATION_NEAREST);
    const double range = c.type == RASTER_PIXEL_1BIT ? 2 : c.type == RASTER_PIXEL_4BIT ? 16 : 251;
    auto value = [&](int y, int x, int) { return std::fmod(pattern(y, x, 0) * 1.0 + (y * x) % 3, range); };
    p.fill(value);
    p.run();
    EXPECT_EQ(p.out.length, p.tile->dataSize());
    for (int r = 0; r < c.h; ++r)
      for (int col = 0; col < c.w; ++col) ASSERT_EQ(p.at(r, col), value(2 * r, 2 * col, 0)) << r << "," << col;
  }
}

TEST(NearestResampling, MasksAndAbsentTilesLeaveInvalidZeroPixels) {
  // 8 x 8 tiles: in source 0 only the upper left pixel of each block is valid, except block (1, 1) which has
  // none; source 3 is absent.
  Pyramid p(RASTER_PIXEL_UINT8, 0, 8, 8, RASTER_INTERPOLATION_NEAREST);
  p.fill(pattern,
         [](int y, int x) { return y >= 8 || x >= 8 || (y % 2 == 0 && x % 2 == 0 && !(y / 2 == 1 && x / 2 == 1)); },
         {true, true, true, false});
  p.run();
  EXPECT_EQ(p.out.length, p.tile->dataAndMaskSize());
  EXPECT_EQ(p.at(0, 0), pattern(0, 0, 0));
  EXPECT_EQ(p.at(2, 3), pattern(4, 6, 0));
  EXPECT_FALSE(p.valid(1, 1));
  EXPECT_EQ(p.at(1, 1), 0);
  for (int r = 4; r < 8; ++r)
    for (int c = 4; c < 8; ++c) {
      EXPECT_FALSE(p.valid(r, c));
      EXPECT_EQ(p.at(r, c), 0);
    }
  EXPECT_TRUE(p.valid(5, 2));
  EXPECT_EQ(p.at(5, 2), pattern(10, 4, 0));

  // Where the upper-left pixel is invalid the next valid one in the order upper right, lower left, lower right is
  // taken, by the quadrant kernel (8 x 8) and the general one (10 x 8) alike.
  for (int w : {8, 10}) {
    SCOPED_TRACE(w);
    Pyramid q(RASTER_PIXEL_UINT8, 0, w, 8, RASTER_INTERPOLATION_NEAREST);
    // Block column c keeps valid: c % 3 == 0 the upper right and below, 1 the lower row, 2 the lower right only.
    q.fill(pattern, [](int y, int x) {
      const int k = (x / 2) % 3, dy = y % 2, dx = x % 2;
      return k == 0 ? (dy || dx) : k == 1 ? dy == 1 : (dy && dx);
    });
    q.run();
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < w; ++c) {
        const int k = c % 3;
        const int y = 2 * r + (k == 0 ? 0 : 1), x = 2 * c + (k == 1 ? 0 : 1);
        ASSERT_TRUE(q.valid(r, c)) << r << "," << c;
        ASSERT_EQ(q.at(r, c), pattern(y, x, 0)) << r << "," << c;
      }
  }

  // The general kernel with sources 0 and 1 absent never draws on the upper half.
  Pyramid g(RASTER_PIXEL_UINT8, 0, 10, 8, RASTER_INTERPOLATION_NEAREST);
  g.fill(pattern, nullptr, {false, false, true, true});
  g.run();
  for (int c = 0; c < 10; ++c) {
    EXPECT_FALSE(g.valid(0, c));
    EXPECT_TRUE(g.valid(7, c));
    EXPECT_EQ(g.at(7, c), pattern(14, 2 * c, 0));
  }
}

TEST(NearestResampling, InterleavedBandsCopyWholePixels) {
  for (int w : {8, 10}) {
    Pyramid p(RASTER_PIXEL_UINT8, 1, w, 8, RASTER_INTERPOLATION_NEAREST);
    p.fill(pattern);
    p.run();
    for (int s = 0; s < 3; ++s) EXPECT_EQ(p.at(3, 2, s), pattern(6, 4, s)) << w;
  }
}

// Block values a, b (upper row) and c, d (lower row) repeated over the mosaic.
Value blocks(double a, double b, double c, double d) {
  return [=](int y, int x, int) { return y % 2 ? (x % 2 ? d : c) : (x % 2 ? b : a); };
}

TEST(BilinearResampling, BlockMeansFollowTheValidSamples) {
  struct Case {
    int32_t type;
    int w;
    Value value;
    Valid valid;
    double expect;
  };
  auto upper = [](int y, int) { return y % 2 == 0; };
  auto three = [](int y, int x) { return !(y % 2 == 1 && x % 2 == 1); };
  auto one = [](int y, int x) { return y % 2 == 1 && x % 2 == 0; };
  const Case cases[] = {
      {RASTER_PIXEL_UINT8, 8, blocks(1, 2, 3, 4), nullptr, 3},      // (10 + 2) >> 2
      {RASTER_PIXEL_UINT8, 8, blocks(1, 2, 2, 2), nullptr, 2},      // (7 + 2) >> 2
      {RASTER_PIXEL_UINT8, 8, blocks(10, 11, 0, 0), upper, 11},     // (21 + 1) >> 1
      {RASTER_PIXEL_UINT8, 8, blocks(10, 20, 40, 0), three, 28},    // (30 + 80 + 2) >> 2
      {RASTER_PIXEL_UINT8, 10, blocks(10, 20, 40, 0), three, 28},   // the general kernel, through the writer
      {RASTER_PIXEL_FLOAT32, 8, blocks(1, 2, 3, 5), nullptr, 2.75}, // the writer gets 0.25 x the sum
      {RASTER_PIXEL_FLOAT32, 10, blocks(1, 2, 3, 5), nullptr, 2.75},
      {RASTER_PIXEL_FLOAT32, 8, blocks(0, 0, 7.25, 0), one, 7.25},  // one valid sample passes unchanged
      {RASTER_PIXEL_INT8, 8, blocks(-10, -20, -40, 0), three, -28},
      {RASTER_PIXEL_FLOAT32, 8, blocks(10, 20, 40, 0), three, 27.5},  // the masked rule holds for floats: 110 / 4
      // One block, masked or NaN in the same place: the mean of the row means, (25 + 154 + 2 x 66) / 4 (78 when
      // rounded as bytes), never the plain mean of the three (81.67).
      {RASTER_PIXEL_UINT8, 8, blocks(25, 154, 66, 0), three, 78},
      {RASTER_PIXEL_FLOAT32, 8, blocks(25, 154, 66, 0), three, 77.75},
      {RASTER_PIXEL_FLOAT32, 8, blocks(25, 154, 66, NAN), nullptr, 77.75},
      {RASTER_PIXEL_FLOAT64, 10, blocks(25, 154, 66, NAN), nullptr, 77.75},
      // A NaN or infinite sample is an invalid sample wherever it lies: (1 + 2 + 2 x 5) / 4.
      {RASTER_PIXEL_FLOAT32, 8, blocks(1, 2, NAN, 5), nullptr, 3.25},
      {RASTER_PIXEL_FLOAT64, 10, blocks(1, 2, NAN, 5), nullptr, 3.25},
      {RASTER_PIXEL_FLOAT32, 8, blocks(NAN, -166.09f, -322.21f, -435.50f), nullptr,
       double(float((2 * double(-166.09f) + (double(-322.21f) + double(-435.50f))) * 0.25))},  // -272.4725
      {RASTER_PIXEL_FLOAT64, 8, blocks(INFINITY, 2, 3, -INFINITY), nullptr, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " width " + std::to_string(c.w) + " expect " +
                 std::to_string(c.expect));
    Pyramid p(c.type, 0, c.w, 8, RASTER_INTERPOLATION_BILINEAR);
    p.fill(c.value, c.valid);
    p.run();
    for (int r = 0; r < 8; ++r)
      for (int col = 0; col < c.w; ++col) {
        ASSERT_TRUE(p.valid(r, col));
        ASSERT_EQ(p.at(r, col), c.expect) << r << "," << col;
      }
  }
  // Interleaved bytes: each sample by itself; signed samples by the floating rules.
  Pyramid p(RASTER_PIXEL_UINT8, 1, 8, 8, RASTER_INTERPOLATION_BILINEAR);
  p.fill([](int y, int x, int s) { return blocks(1, 2, 3, 4)(y, x, s) * (s + 1); });
  p.run();
  EXPECT_EQ(p.at(3, 3, 0), 3);
  EXPECT_EQ(p.at(3, 3, 1), 5);  // (20 + 2) >> 2
  EXPECT_EQ(p.at(3, 3, 2), 8);  // (30 + 2) >> 2
}

TEST(BilinearResampling, TheGeneralKernelTakesTheLowerSamplesFromTheNextMosaicRow) {
  Pyramid p(RASTER_PIXEL_UINT8, 0, 130, 6, RASTER_INTERPOLATION_BILINEAR);
  p.fill(pattern);
  p.run();
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 130; ++c) {
      double sum = pattern(2 * r, 2 * c, 0) + pattern(2 * r, 2 * c + 1, 0) + pattern(2 * r + 1, 2 * c, 0) +
                   pattern(2 * r + 1, 2 * c + 1, 0);
      ASSERT_EQ(p.at(r, c), std::round(sum * 0.25)) << r << "," << c;
    }
}

TEST(Resampling, ATileOfNeitherSizeCountsAsAbsent) {
  for (int code : {1, 2, 3}) {
    Pyramid p(RASTER_PIXEL_UINT8, 0, 8, 8, code);
    p.fill(pattern);
    p.src[1].length = 7;  // no mask behind it
    p.src[1].mask = nullptr;
    p.run();
    EXPECT_EQ(p.out.length, p.tile->dataAndMaskSize()) << code;
    EXPECT_FALSE(p.valid(0, 7)) << code;
    EXPECT_EQ(p.at(0, 7), 0) << code;
    EXPECT_TRUE(p.valid(7, 7)) << code;
  }
}

TEST(Resampling, EachSampleOfAWideInterleavedBandIsResampledByItself) {
  // Three 16-bit samples a pixel: sample k holds (k + 1) x 1000 + a block pattern.
  auto value = [](int y, int x, int k) { return (k + 1) * 1000.0 + blocks(1, 2, 3, 6)(y, x, k); };
  struct Case {
    int code, w;
    double expect[3];
  };
  const Case cases[] = {{1, 8, {1001, 2001, 3001}},   // quadrant kernel: the upper left sample
                        {1, 10, {1001, 2001, 3001}},  // general kernel: the same
                        {2, 8, {1003, 2003, 3003}},   // 12 / 4 rounds from 3
                        {3, 8, {1003, 2003, 3003}}};
  for (const Case& c : cases) {
    Pyramid p(RASTER_PIXEL_UINT16, 1, c.w, 8, c.code);
    p.fill(value);
    p.run();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(p.at(3, 3, k), c.expect[k]) << c.code << " " << c.w << " sample " << k;
  }
}

TEST(BicubicResampling, ConstantsStayConstantAndLoneSamplesPassThrough) {
  for (int32_t type : {RASTER_PIXEL_UINT8, RASTER_PIXEL_INT16}) {
    for (int v = 0; v < 256; v += (type == RASTER_PIXEL_UINT8 ? 1 : 51)) {
      Pyramid p(type, 0, 8, 8, RASTER_INTERPOLATION_BICUBIC);
      p.fill([v](int, int, int) { return v; });
      p.run();
      EXPECT_EQ(p.out.length, p.tile->dataSize());
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) ASSERT_EQ(p.at(r, c), v) << type << ": " << r << "," << c;
    }
  }
  // Only mosaic sample (5, 5) is valid: output (2, 2) sees it as a central sample, (3, 3) only as an outer
  // one, so (2, 2) is 200 and (3, 3) is invalid and 0.
  Pyramid p(RASTER_PIXEL_UINT8, 0, 8, 8, RASTER_INTERPOLATION_BICUBIC);
  p.fill([](int, int, int) { return 200; }, [](int y, int x) { return y == 5 && x == 5; });
  p.run();
  EXPECT_EQ(p.out.length, p.tile->dataAndMaskSize());
  EXPECT_TRUE(p.valid(2, 2));
  EXPECT_EQ(p.at(2, 2), 200);
  EXPECT_FALSE(p.valid(3, 3));
  EXPECT_EQ(p.at(3, 3), 0);
}

// Float tiles may hold NaN and infinities, valid in their masks: every kernel leaves them out as it leaves out
// invalid pixels, so that a pyramid level never spreads them (a mean with one NaN is NaN, inf - inf too). A
// pixel whose 2 x 2 block holds nothing finite is invalid and 0; over a constant field every other pixel keeps the
// constant.
TEST(Resampling, NaNAndInfinitiesAreLeftOutByEveryKernel) {
  auto value = [](int y, int x, int) {
    if (y < 2 || (y >= 8 && y < 10 && x >= 4 && x < 8)) return (x % 3 == 0) ? -double(INFINITY) : double(NAN);
    switch ((y * 5 + x * 3) % 7) {
      case 0: return double(NAN);
      case 3: return double(INFINITY);
      case 5: return -double(INFINITY);
      default: return 7.5;
    }
  };
  auto valid = [](int y, int x) { return !(y == 12 && x == 3); };
  auto usable = [&](int y, int x) { return valid(y, x) && std::isfinite(value(y, x, 0)); };
  for (int32_t type : {RASTER_PIXEL_FLOAT32, RASTER_PIXEL_FLOAT64}) {
    for (int code : {1, 2, 3}) {
      for (int w : {8, 10}) {  // the quadrant kernels, then the general ones
        SCOPED_TRACE("type " + std::to_string(type) + " kernel " + std::to_string(code) + " width " +
                     std::to_string(w));
        Pyramid p(type, 0, w, 8, code);
        p.fill(value, valid);
        p.run();
        EXPECT_EQ(p.out.length, p.tile->dataAndMaskSize());
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < w; ++c) {
            const bool any = usable(2 * r, 2 * c) || usable(2 * r, 2 * c + 1) || usable(2 * r + 1, 2 * c) ||
                             usable(2 * r + 1, 2 * c + 1);
            ASSERT_EQ(p.valid(r, c), any) << r << "," << c;
            if (any)
              ASSERT_NEAR(p.at(r, c), 7.5, 1e-6) << r << "," << c;
            else
              ASSERT_EQ(p.at(r, c), 0) << r << "," << c;
          }
      }
    }
  }
}

// A NaN or infinite pixel is an invalid pixel to every kernel: the same image with its non-finite pixels masked
// instead (and one pixel masked in both) gives the same output tile byte for byte, through each kind's quadrant
// and general kernels and an interleaved band (one sample of a pixel not finite makes the pixel invalid, as its
// mask bit would). On this curved surface the rules that left NaN out another way (the plain mean of the finite
// pixels; bicubic's weights renormalised over them) give other values.
TEST(Resampling, ANaNPixelGivesWhatAMaskedPixelGives) {
  auto bad = [](int y, int x) { return (y * 5 + x * 3) % 7 == 0 || (y >= 8 && y < 10 && x >= 4 && x < 8); };
  auto masked_in_both = [](int y, int x) { return y == 12 && x == 3; };
  auto surface = [](int y, int x, int k) { return 3.0 * x + 17.0 * y + 0.25 * x * x + 40.0 * k; };
  struct Case {
    int32_t type, interleave;
    int w;
  };
  const Case cases[] = {{RASTER_PIXEL_FLOAT32, 0, 8}, {RASTER_PIXEL_FLOAT64, 0, 10}, {RASTER_PIXEL_FLOAT32, 1, 8},
                        {RASTER_PIXEL_FLOAT64, 1, 10}};
  for (const Case& c : cases)
    for (int code : {1, 2, 3}) {
      SCOPED_TRACE("type " + std::to_string(c.type) + (c.interleave ? " interleaved" : "") + " kernel " +
                   std::to_string(code) + " width " + std::to_string(c.w));
      Pyramid masked(c.type, c.interleave, c.w, 8, code), nan(c.type, c.interleave, c.w, 8, code);
      masked.fill(surface, [&](int y, int x) { return !bad(y, x) && !masked_in_both(y, x); });
      nan.fill(
          [&](int y, int x, int k) {
            // Interleaved: one sample of the pixel is not finite.
            if (!bad(y, x) || k != (c.interleave ? 1 : 0)) return surface(y, x, k);
            return (x % 3 == 0) ? double(NAN) : (x % 3 == 1) ? double(INFINITY) : -double(INFINITY);
          },
          [&](int y, int x) { return !masked_in_both(y, x); });
      masked.run();
      nan.run();
      EXPECT_EQ(nan.out.length, masked.out.length);
      EXPECT_EQ(nan.out_mask, masked.out_mask);
      EXPECT_EQ(nan.out_data, masked.out_data);
    }
}

TEST(Resampling, WithoutSourcesOrKernelTheOutputIsZeroAndValid) {
  for (int code : {int(RASTER_INTERPOLATION_NEAREST), 0}) {
    Pyramid p(RASTER_PIXEL_UINT8, 0, 8, 8, code);
    p.fill(pattern);
    p.out.length = 77;
    if (code)
      p.tile->interpolate(nullptr, p.out);
    else
      p.run();
    EXPECT_EQ(p.out.length, 77);
    EXPECT_EQ(p.out_data, std::vector<char>(64, 0));
    EXPECT_EQ(p.out_mask, std::vector<char>(8, char(0xFF)));
  }
}

// ---- against GDAL ------------------------------------------------------------------------------------

// An image of the mosaic's size (raw bytes of `type`), run through gdaladdo -r <method>; (dx, dy) crops that many
// pixels from each side first. The first overview comes back as raw bytes of the same type.
std::vector<unsigned char> gdal_overview(const std::vector<unsigned char>& image, int width, int height,
                                         const std::string& method, int dx = 0, int dy = 0,
                                         const std::string& nodata = "",
                                         pelmar::testing::EnviType type = pelmar::testing::EnviType::Byte) {
  pelmar::testing::GdalFolder dir;
  EXPECT_TRUE(dir.ok());
  dir.write_envi("img", image.data(), image.size(), width, height, type, nodata);
  int status = 0;
  std::string log = dir.run("gdal_translate -q -of GTiff -srcwin " + std::to_string(dx) + " " + std::to_string(dy) +
                                " " + std::to_string(width - 2 * dx) + " " + std::to_string(height - 2 * dy) +
                                " img.raw img.tif && gdaladdo -q -r " + method + " img.tif 2 && " +
                                "gdal_translate -q -ovr 0 -of ENVI img.tif ovr.raw",
                            &status);
  EXPECT_EQ(status, 0) << log;
  return dir.read("ovr.raw");
}

// A smooth surface (curvature below 0.3 grey levels a pixel squared) with nodata holes where asked.
unsigned char smooth(int y, int x) {
  return (unsigned char)std::lround(128 + 100 * std::sin(x / 20.0) * std::cos(y / 25.0));
}

TEST(ResamplingAgainstGdal, NearestMatchesGdaladdoExactly) {
  if (!pelmar::testing::have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  // 66 x 66 tiles take the general kernel, 64 x 64 the quadrant one: both take the upper left of each block, as
  // gdaladdo does.
  for (int w : {66, 64}) {
    SCOPED_TRACE(w);
    Pyramid p(RASTER_PIXEL_UINT8, 0, w, w, RASTER_INTERPOLATION_NEAREST);
    auto value = [](int y, int x, int) { return double((y * 37 + x * 11 + (x * y) % 7) % 256); };
    p.fill(value);
    p.run();
    std::vector<unsigned char> image(size_t(4 * w * w));
    for (int y = 0; y < 2 * w; ++y)
      for (int x = 0; x < 2 * w; ++x) image[size_t(y * 2 * w + x)] = (unsigned char)value(y, x, 0);
    std::vector<unsigned char> ovr = gdal_overview(image, 2 * w, 2 * w, "nearest");
    ASSERT_EQ(ovr.size(), size_t(w * w));
    for (int r = 0; r < w; ++r)
      for (int c = 0; c < w; ++c) ASSERT_EQ(p.at(r, c), ovr[size_t(r * w + c)]) << r << "," << c;
  }
}

// gdaladdo's bilinear and cubic stretch their kernels to the factor 2 (4 and 8 taps a direction) where the
// pyramid uses the 2 x 2 block and the 4 x 4 cubic B-spline. On the smooth surface the two differ by the
// surface's curvature times the difference of the kernels' second moments (under 0.4 grey levels) plus
// rounding, so inside the image they agree within 1 grey level (1 seen); at the image border GDAL repeats
// edge pixels where the pyramid leaves samples out, so the two outermost output rows and columns get 3 levels
// (2 seen).
TEST(ResamplingAgainstGdal, BilinearAndBicubicMatchGdaladdoWithinOneLevel) {
  if (!pelmar::testing::have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  struct Case {
    int code;
    const char* method;
    int w;
  };
  const Case cases[] = {{RASTER_INTERPOLATION_BILINEAR, "bilinear", 64}, {RASTER_INTERPOLATION_BILINEAR, "bilinear", 66},
                        {RASTER_INTERPOLATION_BICUBIC, "cubic", 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.w));
    Pyramid p(RASTER_PIXEL_UINT8, 0, c.w, c.w, c.code);
    p.fill([](int y, int x, int) { return smooth(y, x); });
    p.run();
    std::vector<unsigned char> image(size_t(4 * c.w * c.w));
    for (int y = 0; y < 2 * c.w; ++y)
      for (int x = 0; x < 2 * c.w; ++x) image[size_t(y * 2 * c.w + x)] = smooth(y, x);
    std::vector<unsigned char> ovr = gdal_overview(image, 2 * c.w, 2 * c.w, c.method);
    ASSERT_EQ(ovr.size(), size_t(c.w * c.w));
    int worst_inside = 0, worst_border = 0;
    for (int r = 0; r < c.w; ++r)
      for (int col = 0; col < c.w; ++col) {
        int diff = std::abs(int(p.at(r, col)) - int(ovr[size_t(r * c.w + col)]));
        bool border = r < 2 || col < 2 || r >= c.w - 2 || col >= c.w - 2;
        (border ? worst_border : worst_inside) = std::max(border ? worst_border : worst_inside, diff);
      }
    EXPECT_LE(worst_inside, 1);
    EXPECT_LE(worst_border, 3);
  }
}

TEST(ResamplingAgainstGdal, NodataStaysInvalidThroughEveryKernel) {
  if (!pelmar::testing::have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  // Nodata (0 in GDAL's image) fills a disc and a band of columns; some blocks are half covered.
  const int w = 66;
  auto hole = [](int y, int x) { return (y - 40) * (y - 40) + (x - 50) * (x - 50) < 300 || (x >= 90 && x < 97); };
  std::vector<unsigned char> image(size_t(4 * w * w));
  for (int y = 0; y < 2 * w; ++y)
    for (int x = 0; x < 2 * w; ++x) image[size_t(y * 2 * w + x)] = hole(y, x) ? 0 : std::max<unsigned char>(1, smooth(y, x));
  std::vector<unsigned char> ovr = gdal_overview(image, 2 * w, 2 * w, "nearest", 0, 0, "0");
  ASSERT_EQ(ovr.size(), size_t(w * w));
  for (int code : {1, 2, 3}) {
    SCOPED_TRACE(code);
    Pyramid p(RASTER_PIXEL_UINT8, 0, w, w, code);
    p.fill([&](int y, int x, int) { return image[size_t(y * 2 * w + x)]; }, [&](int y, int x) { return !hole(y, x); });
    p.run();
    EXPECT_EQ(p.out.length, p.tile->dataAndMaskSize());
    for (int r = 0; r < w; ++r)
      for (int c = 0; c < w; ++c) {
        // The pixels the output draws on: the 2 x 2 block, which is also bicubic's central four.
        bool any = !hole(2 * r, 2 * c) || !hole(2 * r, 2 * c + 1) || !hole(2 * r + 1, 2 * c) || !hole(2 * r + 1, 2 * c + 1);
        ASSERT_EQ(p.valid(r, c), any) << r << "," << c;
        if (!any) {
          ASSERT_EQ(p.at(r, c), 0);
        }
        if (code == RASTER_INTERPOLATION_NEAREST && !hole(2 * r, 2 * c)) {
          ASSERT_EQ(p.at(r, c), ovr[size_t(r * w + c)]);
        }
      }
  }
}

// Scattered nodata (about 30% of the pixels, 0 in GDAL's image), so that every count of valid pixels in a block
// occurs. Bilinear against `gdaladdo -r average`: GDAL takes the plain mean of a block's valid pixels, the pyramid
// the same for one, two and four of them, but with three the mean of the two row means (the lone pixel of its row
// counted twice): the two then differ by (lone - mean of the full row) / 6, up to 42 grey levels. Nearest against
// `gdaladdo -r nearest`: the same pixel where the block's upper-left one is valid; where it is nodata GDAL keeps
// nodata and the pyramid takes the next valid pixel (upper right, lower left, lower right). A block without a valid
// pixel is nodata in both. Through the quadrant kernels (64) and the general ones (66).
TEST(ResamplingAgainstGdal, ScatteredNodataAgreesWhereTheRulesAgreeAndDiffersAsStated) {
  if (!pelmar::testing::have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  auto hole = [](int y, int x) {
    uint32_t h = uint32_t(y) * 2654435761u ^ uint32_t(x) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return (h >> 9) % 10 < 3;
  };
  auto value = [](int y, int x) { return 1 + (y * 37 + x * 11 + (x * y) % 7) % 255; };
  for (int w : {64, 66}) {
    std::vector<unsigned char> image(size_t(4 * w * w));
    for (int y = 0; y < 2 * w; ++y)
      for (int x = 0; x < 2 * w; ++x) image[size_t(y * 2 * w + x)] = (unsigned char)(hole(y, x) ? 0 : value(y, x));
    auto px = [&](int y, int x) { return int(image[size_t(y * 2 * w + x)]); };
    for (int code : {RASTER_INTERPOLATION_BILINEAR, RASTER_INTERPOLATION_NEAREST}) {
      const bool bilinear = code == RASTER_INTERPOLATION_BILINEAR;
      SCOPED_TRACE(std::string(bilinear ? "bilinear" : "nearest") + " " + std::to_string(w));
      Pyramid p(RASTER_PIXEL_UINT8, 0, w, w, code);
      p.fill([&](int y, int x, int) { return px(y, x); }, [&](int y, int x) { return !hole(y, x); });
      p.run();
      const std::vector<unsigned char> ovr = gdal_overview(image, 2 * w, 2 * w, bilinear ? "average" : "nearest", 0, 0, "0");
      ASSERT_EQ(ovr.size(), size_t(w * w));
      int differing = 0;
      for (int r = 0; r < w; ++r)
        for (int c = 0; c < w; ++c) {
          const int v[4] = {px(2 * r, 2 * c), px(2 * r, 2 * c + 1), px(2 * r + 1, 2 * c), px(2 * r + 1, 2 * c + 1)};
          const int n = (v[0] > 0) + (v[1] > 0) + (v[2] > 0) + (v[3] > 0);
          const int gdal = ovr[size_t(r * w + c)];
          SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c) + ": " + std::to_string(n) + " valid");
          ASSERT_EQ(p.valid(r, c), n > 0);
          if (n == 0) {
            ASSERT_EQ(gdal, 0);
            continue;
          }
          const int ours = int(p.at(r, c));
          differing += ours != gdal;
          if (!bilinear) {
            const int next = v[0] ? v[0] : v[1] ? v[1] : v[2] ? v[2] : v[3];
            ASSERT_EQ(ours, next);
            ASSERT_EQ(gdal, v[0]);  // 0 (nodata) where the upper-left pixel is
            continue;
          }
          if (n != 3) {
            ASSERT_EQ(ours, gdal);
            continue;
          }
          const bool upper_full = v[0] && v[1];
          const int lone = upper_full ? v[2] + v[3] : v[0] + v[1];
          const int full_row = upper_full ? v[0] + v[1] : v[2] + v[3];
          ASSERT_EQ(ours, (2 * lone + full_row + 2) >> 2);
          ASSERT_LT(std::fabs(ours - gdal - (lone - full_row / 2.0) / 6), 1.0) << "gdal " << gdal;
        }
      EXPECT_GT(differing, w * w / 10) << "the image holds the blocks where the rules differ";
    }
  }
}

// The overview gdaladdo makes of a w x w float image of type T given by value(y, x) over its 2w x 2w pixels.
template <typename T>
std::vector<T> gdal_float_overview(int w, const std::function<T(int, int)>& value, const std::string& method) {
  std::vector<T> image(size_t(4 * w * w));
  for (int y = 0; y < 2 * w; ++y)
    for (int x = 0; x < 2 * w; ++x) image[size_t(y * 2 * w + x)] = value(y, x);
  std::vector<unsigned char> bytes(image.size() * sizeof(T));
  std::memcpy(bytes.data(), image.data(), bytes.size());
  const auto type = sizeof(T) == 4 ? pelmar::testing::EnviType::Float32 : pelmar::testing::EnviType::Float64;
  const std::vector<unsigned char> got = gdal_overview(bytes, 2 * w, 2 * w, method, 0, 0, "", type);
  std::vector<T> out(got.size() / sizeof(T));
  std::memcpy(out.data(), got.data(), out.size() * sizeof(T));
  return out;
}

// NaN in place of the scattered invalid pixels of a float32 image (no nodata value declared). The pyramid leaves a
// NaN out as it leaves out a masked pixel (the same rules as above); GDAL does not: `gdaladdo -r average` keeps NaN
// for every block holding a NaN (about three blocks in four here) and the mean elsewhere, where the two agree;
// `-r nearest` takes the upper-left pixel, NaN or not.
TEST(ResamplingAgainstGdal, NaNIsLeftOutWhereGdalKeepsIt) {
  if (!pelmar::testing::have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  const int w = 64;
  auto value = [](int y, int x) -> float {
    uint32_t h = uint32_t(y) * 2654435761u ^ uint32_t(x) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return (h >> 9) % 10 < 3 ? NAN : float(1 + (y * 37 + x * 11 + (x * y) % 7) % 255) + 0.25f;
  };
  for (int code : {RASTER_INTERPOLATION_BILINEAR, RASTER_INTERPOLATION_NEAREST}) {
    const bool bilinear = code == RASTER_INTERPOLATION_BILINEAR;
    SCOPED_TRACE(bilinear ? "bilinear" : "nearest");
    Pyramid p(RASTER_PIXEL_FLOAT32, 0, w, w, code);
    p.fill([&](int y, int x, int) { return value(y, x); });
    p.run();
    const std::vector<float> gdal = gdal_float_overview<float>(w, value, bilinear ? "average" : "nearest");
    ASSERT_EQ(gdal.size(), size_t(w * w));
    int gdal_nan = 0;
    for (int r = 0; r < w; ++r)
      for (int c = 0; c < w; ++c) {
        const double v[4] = {value(2 * r, 2 * c), value(2 * r, 2 * c + 1), value(2 * r + 1, 2 * c),
                             value(2 * r + 1, 2 * c + 1)};
        int n = 0;
        double sum = 0;
        for (double one : v)
          if (!std::isnan(one)) ++n, sum += one;
        const float g = gdal[size_t(r * w + c)];
        SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c) + ": " + std::to_string(n) + " valid");
        gdal_nan += std::isnan(g);
        ASSERT_EQ(p.valid(r, c), n > 0);
        const double ours = p.at(r, c);
        if (!bilinear) {
          ASSERT_EQ(std::isnan(g), std::isnan(v[0]));
          if (!std::isnan(v[0])) {
            ASSERT_EQ(g, v[0]);
          }
          if (n > 0) {
            ASSERT_EQ(ours, !std::isnan(v[0]) ? v[0] : !std::isnan(v[1]) ? v[1] : !std::isnan(v[2]) ? v[2] : v[3]);
          }
          continue;
        }
        ASSERT_EQ(std::isnan(g), n < 4);
        if (n == 0) continue;
        double expected = sum / n;
        if (n == 3) {
          // The mean of the two row means: the lone pixel of its row counted twice.
          const bool upper_full = !std::isnan(v[0]) && !std::isnan(v[1]);
          const double lone = upper_full ? (std::isnan(v[2]) ? v[3] : v[2]) : (std::isnan(v[0]) ? v[1] : v[0]);
          const double full_row = upper_full ? (v[0] + v[1]) / 2 : (v[2] + v[3]) / 2;
          expected = (lone + full_row) / 2;
        }
        ASSERT_NEAR(ours, expected, 1e-4);
        if (n == 4) {
          ASSERT_NEAR(ours, g, 1e-4);
        }
      }
    if (bilinear) {
      EXPECT_GT(gdal_nan, w * w / 2) << "most blocks hold a NaN";
    }
  }
}

// A float64 image without invalid pixels, of values float32 cannot hold: the pyramid's levels are exact (the
// upper-left pixel; the mean of the block), gdaladdo's are rounded through float32, so the two agree within that
// rounding (one float32 step) and no closer.
TEST(ResamplingAgainstGdal, Float64LevelsAreExactWhereGdalRoundsThroughFloat32) {
  if (!pelmar::testing::have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  const int w = 64;
  auto value = [](int y, int x) { return 1000.0 + (y * 37 + x * 11 + (x * y) % 7) % 9973 / 7.0; };
  for (int code : {RASTER_INTERPOLATION_BILINEAR, RASTER_INTERPOLATION_NEAREST}) {
    const bool bilinear = code == RASTER_INTERPOLATION_BILINEAR;
    SCOPED_TRACE(bilinear ? "bilinear" : "nearest");
    Pyramid p(RASTER_PIXEL_FLOAT64, 0, w, w, code);
    p.fill([&](int y, int x, int) { return value(y, x); });
    p.run();
    const std::vector<double> gdal =
        gdal_float_overview<double>(w, std::function<double(int, int)>(value), bilinear ? "average" : "nearest");
    ASSERT_EQ(gdal.size(), size_t(w * w));
    int rounded = 0;
    for (int r = 0; r < w; ++r)
      for (int c = 0; c < w; ++c) {
        const double exact = bilinear ? (value(2 * r, 2 * c) + value(2 * r, 2 * c + 1) + value(2 * r + 1, 2 * c) +
                                         value(2 * r + 1, 2 * c + 1)) / 4
                                      : value(2 * r, 2 * c);
        const double ours = p.at(r, c), g = gdal[size_t(r * w + c)];
        ASSERT_NEAR(ours, exact, 1e-9 * exact) << r << "," << c;
        // GDAL rounds the samples and their mean to float32: within one float32 step of the exact value.
        ASSERT_LE(std::fabs(g - exact), 0x1p-23 * exact) << r << "," << c;
        rounded += g != ours;
      }
    EXPECT_GT(rounded, w * w / 2) << "GDAL rounds through float32";
  }
}

}  // namespace
