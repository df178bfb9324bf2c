// raster_band_test.cpp: tile ranges of a band per level (real and virtual origin), envelope ranges, the
// caching rule, envelope union and intersection, and the compression and pixel-function choices.
#include "raster/raster_band.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int64_t> v(const ENVELOPE* e) { return {e->minx, e->miny, e->maxx, e->maxy}; }

// 1000 x 600 pixels of cell size 1, tiles of 128, extent (0, 0)-(999, 599), grid origin at (origin_x, 599).
_TZ_RasterBandRecord band(double origin_x, int32_t flags) {
  _TZ_RasterBandRecord b{};
  b.band_width = 1000;
  b.band_height = 600;
  b.block_width = b.block_height = 128;
  b.eminx = 0;
  b.eminy = 0;
  b.emaxx = 999;
  b.emaxy = 599;
  b.block_origin_x = origin_x;
  b.block_origin_y = 599;
  b.band_flags = flags;
  b.band_types = raster_types_word(RASTER_PIXEL_UINT8, 1, 0);
  return b;
}

TEST(RasterBand, InvertedExtentCountsTilesFromTheSize) {
  _TZ_RasterBandRecord b = band(0, 0);
  b.eminx = 5;
  b.emaxx = 1;
  TzeRasterBand view(&b);
  EXPECT_EQ(v(view.getBlockExtent()), (std::vector<int64_t>{0, 0, 7, 4}));
  EXPECT_EQ(view.originOffsetX(), 0);
  EXPECT_EQ(view.originOffsetY(), 0);
}

TEST(RasterBand, LevelRangesStartAtTheFirstTileUnlessTheOriginIsVirtual) {
  // Three tiles of the grid lie left of the band.
  _TZ_RasterBandRecord real = band(-384, 0);
  TzeRasterBand view(&real);
  EXPECT_EQ(v(view.getBlockExtent()), (std::vector<int64_t>{3, 0, 10, 4}));
  EXPECT_EQ(v(view.getBlockExtentByLevel(0)), (std::vector<int64_t>{0, 0, 7, 4}));
  EXPECT_EQ(v(view.getBlockExtentByLevel(1)), (std::vector<int64_t>{0, 0, 3, 2}));
  EXPECT_EQ(v(view.getBlockExtentByLevel(2)), (std::vector<int64_t>{0, 0, 1, 1}));
  EXPECT_EQ(v(view.getBlockExtentByLevel(3)), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(v(view.getBlockExtentByLevel(7)), (std::vector<int64_t>{0, 0, 0, 0}));

  _TZ_RasterBandRecord virt = band(-384, RASTER_FLAG_VIRTUAL_ORIGIN);
  TzeRasterBand vview(&virt);
  EXPECT_EQ(v(vview.getBlockExtentByLevel(0)), (std::vector<int64_t>{3, 0, 10, 4}));

  // A band starting left of a virtual origin: -3 halves to -2, then -1, and stays -1.
  _TZ_RasterBandRecord left = band(384, RASTER_FLAG_VIRTUAL_ORIGIN);
  TzeRasterBand lview(&left);
  EXPECT_EQ(v(lview.getBlockExtentByLevel(0)), (std::vector<int64_t>{-3, 0, 4, 4}));
  EXPECT_EQ(v(lview.getBlockExtentByLevel(1)), (std::vector<int64_t>{-2, 0, 2, 2}));
  EXPECT_EQ(v(lview.getBlockExtentByLevel(2)), (std::vector<int64_t>{-1, 0, 1, 1}));
  EXPECT_EQ(v(lview.getBlockExtentByLevel(3)), (std::vector<int64_t>{-1, 0, 0, 0}));
  EXPECT_EQ(v(lview.getBlockExtentByLevel(4)), (std::vector<int64_t>{-1, 0, 0, 0}));
}

TEST(RasterBand, TheBlockExtentIsCachedUntilSetHandle) {
  _TZ_RasterBandRecord b = band(0, 0);
  TzeRasterBand view(&b);
  EXPECT_EQ(view.getBlockExtent()->maxx, 7);
  b.band_width = 2000;
  b.emaxx = 1999;
  EXPECT_EQ(view.getBlockExtent()->maxx, 7);
  view.setHandle(&b);
  EXPECT_EQ(view.getBlockExtent()->maxx, 15);
}

TEST(RasterBand, EnvelopeRangesSubtractTheFirstTileOnlyWhenNeeded) {
  _TZ_RasterBandRecord b = band(0, RASTER_FLAG_VIRTUAL_ORIGIN);
  TzeRasterBand view(&b);
  const HxShapeEnvelope inside{10, 10, 300, 500};
  EXPECT_FALSE(view.isOriginMoved(inside));
  EXPECT_EQ(v(view.getBlockExtentByLevel(inside, 0)), (std::vector<int64_t>{0, 0, 2, 4}));
  const HxShapeEnvelope left{-300, 10, 300, 500};
  EXPECT_TRUE(view.isOriginMoved(left));
  EXPECT_EQ(v(view.getBlockExtentByLevel(left, 0)), (std::vector<int64_t>{0, 0, 5, 4}));
  EXPECT_EQ(v(view.getBlockExtentByLevel(left, 1)), (std::vector<int64_t>{0, 0, 2, 2}));
  // Within the comparison tolerance of the origin is not left of it.
  EXPECT_FALSE(view.isOriginMoved(HxShapeEnvelope{-1e-12, 10, 300, 599 + 1e-10}));
  EXPECT_TRUE(view.isOriginMoved(HxShapeEnvelope{0, 10, 300, 600}));
  // The cached envelope range is kept unless recomputed.
  view.getBlockExtent(inside, true);
  EXPECT_EQ(v(view.getBlockExtent(left, false)), (std::vector<int64_t>{0, 0, 2, 4}));
  EXPECT_EQ(v(view.getBlockExtent(left, true)), (std::vector<int64_t>{-3, 0, 2, 4}));
}

TEST(RasterBand, UnionsNeverShrinkAndDisjointIntersectionsInvert) {
  _TZ_RasterBandRecord b = band(0, 0);
  TzeRasterBand view(&b);
  HxShapeEnvelope u = view.unions(HxShapeEnvelope{100, -50, 200, 300});
  EXPECT_EQ((std::vector<double>{u.minx, u.miny, u.maxx, u.maxy}), (std::vector<double>{0, -50, 999, 599}));
  HxShapeEnvelope i = view.intersects(HxShapeEnvelope{2000, 100, 3000, 200});
  EXPECT_GT(i.minx, i.maxx);
  EXPECT_EQ(i.miny, 100);
  HxShapeEnvelope n = view.intersects(HxShapeEnvelope{NAN, 10, 500, NAN});
  EXPECT_EQ((std::vector<double>{n.minx, n.miny, n.maxx, n.maxy}), (std::vector<double>{0, 10, 500, 599}));
}

TEST(RasterBand, OnePixelBandsAndZeroTileSizesGiveDefinedRanges) {
  // One pixel wide: the cells are square, so the column comes from the row spacing (no 0 / 0).
  _TZ_RasterBandRecord narrow = band(0, 0);
  narrow.band_width = 1;
  narrow.eminx = narrow.emaxx = 300;
  TzeRasterBand view(&narrow);
  EXPECT_EQ(v(view.getBlockExtent()), (std::vector<int64_t>{2, 0, 2, 4}));
  // A single pixel gets cells of one map unit.
  _TZ_RasterBandRecord dot = narrow;
  dot.band_height = 1;
  dot.eminy = dot.emaxy = 10;
  TzeRasterBand dview(&dot);
  EXPECT_EQ(v(dview.getBlockExtent()), (std::vector<int64_t>{2, 4, 2, 4}));
  // Tiles of no size cover nothing, with or without an extent.
  for (bool extent : {true, false}) {
    _TZ_RasterBandRecord zero = band(0, 0);
    zero.block_width = 0;
    if (!extent) zero.eminx = 5000;
    TzeRasterBand zview(&zero);
    const ENVELOPE* e = zview.getBlockExtent();
    EXPECT_TRUE(e->minx > e->maxx || e->miny > e->maxy);
  }
}

TEST(RasterBand, CompressionCodesLevelsAndPixelFunctions) {
  _TZ_RasterBandRecord b = band(0, (5 << 16) | RASTER_FLAG_STATISTICS);
  TzeRasterBand view(&b);
  EXPECT_EQ(view.getMaxLevel(), 5);
  b.band_types = raster_types_word(RASTER_PIXEL_INT16, 6, 0);
  EXPECT_TRUE(view.checkCompressionType());
  EXPECT_EQ(view.getReadPixelFunc(), &TZS_pixel_read_short);
  EXPECT_EQ(view.getWritePixelFunc(), &TZS_pixel_write_short);
  b.band_types = raster_types_word(16, 7, 0);
  EXPECT_FALSE(view.checkCompressionType());
  EXPECT_EQ(view.getReadPixelFunc(), nullptr);
  EXPECT_EQ(view.getWritePixelFunc(), nullptr);
}

}  // namespace
