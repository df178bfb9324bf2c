// raster_band.h: TzeRasterBand, a non-owning view over one band record that answers the band's tile ranges
// per pyramid level, its compression check, its pixel functions and envelope union and intersection.
// None of its operations fails. Returned ENVELOPE pointers point into the view and are overwritten by the
// next call of the same operation; the band record must outlive the view.
#pragma once

#include <cstdint>

#include "hx/hx.h"
#include "tze/tze_raster.h"
#include "tze/tze_raster_records.h"

class TzeRasterBand {
 public:
  // A view without a record: setHandle must come before any other operation.
  TzeRasterBand();
  explicit TzeRasterBand(const _TZ_RasterBandRecord* band);
  ~TzeRasterBand() {}

  // Points the view at another record and forgets both cached tile ranges.
  void setHandle(const _TZ_RasterBandRecord* band);
  const _TZ_RasterBandRecord* getHandle() const { return band_; }

  // The band's tile range at level 0 (computed once, then cached until setHandle).
  const ENVELOPE* getBlockExtent();
  // The tile range that a map envelope touches; cached unless recompute is true.
  const ENVELOPE* getBlockExtent(const HxShapeEnvelope& envelope, bool recompute);
  // The highest pyramid level (band_flags bits 16-31).
  int32_t getMaxLevel() const;
  // The band's tile range relative to its first tile (unless the origin is virtual), at `level`.
  const ENVELOPE* getBlockExtentByLevel(int32_t level);
  // An envelope's relative tile range at `level`.
  const ENVELOPE* getBlockExtentByLevel(const HxShapeEnvelope& envelope, int32_t level);
  // True for the compression codes the server handles (0 to 6).
  bool checkCompressionType() const;
  // The pixel reader and writer of the band's pixel type; null for an unknown type.
  TZS_PixelReadFunc getReadPixelFunc() const;
  TZS_PixelWriteFunc getWritePixelFunc() const;
  // The band's extent widened to / narrowed by the envelope (a disjoint envelope gives an inverted result).
  HxShapeEnvelope unions(const HxShapeEnvelope& envelope) const;
  HxShapeEnvelope intersects(const HxShapeEnvelope& envelope) const;
  // True when the envelope reaches left of or above the tile grid's origin.
  bool isOriginMoved(const HxShapeEnvelope& envelope) const;

  int64_t originOffsetX() const { return origin_offset_x_; }
  int64_t originOffsetY() const { return origin_offset_y_; }

 private:
  void cellSize(double* width, double* height) const;

  const _TZ_RasterBandRecord* band_ = nullptr;
  ENVELOPE block_extent_;
  ENVELOPE level_extent_{};
  ENVELOPE envelope_block_extent_;
  ENVELOPE envelope_level_extent_{};
  int64_t origin_offset_x_ = 0;
  int64_t origin_offset_y_ = 0;
};
