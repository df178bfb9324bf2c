// raster_band.cpp: tile ranges of a band and of map envelopes per pyramid level, and the band's pixel
// functions. Levels halve tile indices with an arithmetic shift, so -1 stays -1.
#include "raster/raster_band.h"

#include <algorithm>
#include <limits>

namespace {

// Both minima lie above the maxima, so is_empty is true. This marks a cached range as not yet
// computed.
constexpr ENVELOPE kEmpty{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 0, 0};

bool is_empty(const ENVELOPE& e) { return e.minx > e.maxx || e.miny > e.maxy; }

// The right shift rounds toward minus infinity: columns 5..12 at level 2 become 1..3, and -3 at
// level 1 becomes -2. A level of 0 or below leaves the range as it is.
void shift_levels(ENVELOPE& e, int32_t level) {
  for (int32_t i = 0; i < level; ++i) {
    e.minx >>= 1;
    e.miny >>= 1;
    e.maxx >>= 1;
    e.maxy >>= 1;
  }
}

struct PixelFuncs {
  int32_t pixel_type;
  TZS_PixelReadFunc read;
  TZS_PixelWriteFunc write;
};
// Each row pairs the reader and writer of one pixel type. A type without a row here gets null from
// both getReadPixelFunc and getWritePixelFunc.
constexpr PixelFuncs kPixelFuncs[] = {
    {RASTER_PIXEL_1BIT, TZS_pixel_read_1bit, TZS_pixel_write_1bit},
    {RASTER_PIXEL_4BIT, TZS_pixel_read_4bit, TZS_pixel_write_4bit},
    {RASTER_PIXEL_UINT8, TZS_pixel_read_uchar, TZS_pixel_write_uchar},
    {RASTER_PIXEL_INT8, TZS_pixel_read_char, TZS_pixel_write_char},
    {RASTER_PIXEL_UINT16, TZS_pixel_read_ushort, TZS_pixel_write_ushort},
    {RASTER_PIXEL_INT16, TZS_pixel_read_short, TZS_pixel_write_short},
    {RASTER_PIXEL_UINT32, TZS_pixel_read_ulong, TZS_pixel_write_ulong},
    {RASTER_PIXEL_INT32, TZS_pixel_read_long, TZS_pixel_write_long},
    {RASTER_PIXEL_FLOAT32, TZS_pixel_read_float, TZS_pixel_write_float},
    {RASTER_PIXEL_FLOAT64, TZS_pixel_read_double, TZS_pixel_write_double},
};

const PixelFuncs* pixel_funcs(int32_t band_types) {
  int32_t type = raster_types_pixel_type(band_types);
  for (const PixelFuncs& f : kPixelFuncs)
    if (f.pixel_type == type) return &f;
  return nullptr;
}

}  // namespace

// The envelope range starts as all zeros, which is_empty takes for a filled one-tile range;
// setHandle replaces it with kEmpty.
TzeRasterBand::TzeRasterBand() : block_extent_(kEmpty), envelope_block_extent_{} {}

TzeRasterBand::TzeRasterBand(const _TZ_RasterBandRecord* band)
    : band_(band), block_extent_(kEmpty), envelope_block_extent_(kEmpty) {}

// Both ranges go back to kEmpty because they were computed from the previous record. The origin
// offsets are refreshed when getBlockExtent next fills the band's range.
void TzeRasterBand::setHandle(const _TZ_RasterBandRecord* band) {
  band_ = band;
  block_extent_ = kEmpty;
  envelope_block_extent_ = kEmpty;
}

void TzeRasterBand::cellSize(double* width, double* height) const {
  TZS_rasterband_cell_size(band_, width, height);
}

// The same call that fills the range also sets the origin offsets, so code that needs the offsets
// has to come through here first.
const ENVELOPE* TzeRasterBand::getBlockExtent() {
  if (!is_empty(block_extent_)) return &block_extent_;
  TZS_rasterband_block_extent(band_, &block_extent_, &origin_offset_x_, &origin_offset_y_);
  return &block_extent_;
}

const ENVELOPE* TzeRasterBand::getBlockExtent(const HxShapeEnvelope& envelope, bool recompute) {
  // The cache does not remember which envelope it was computed for: without recompute, a different
  // envelope gets the earlier one's range.
  if (!recompute && !is_empty(envelope_block_extent_)) return &envelope_block_extent_;
  double cell_w, cell_h;
  cellSize(&cell_w, &cell_h);
  const double env[4] = {envelope.minx, envelope.miny, envelope.maxx, envelope.maxy};
  TZS_get_block_extent(env, band_->block_origin_x, band_->block_origin_y, cell_w, cell_h, band_->block_width,
                       band_->block_height, &envelope_block_extent_.minx, &envelope_block_extent_.miny,
                       &envelope_block_extent_.maxx, &envelope_block_extent_.maxy);
  return &envelope_block_extent_;
}

int32_t TzeRasterBand::getMaxLevel() const { return raster_flags_max_level(band_->band_flags); }

const ENVELOPE* TzeRasterBand::getBlockExtentByLevel(int32_t level) {
  if (is_empty(block_extent_)) getBlockExtent();
  // The offset is taken off before the shift, and the order matters. Columns 5..12 with offset 5
  // become 0..7, then 0..1 at level 2; shifting first would group tiles by their absolute index.
  // The result goes to its own member so that the cached level 0 range stays intact.
  level_extent_ = ENVELOPE{block_extent_.minx - origin_offset_x_, block_extent_.miny - origin_offset_y_,
                           block_extent_.maxx - origin_offset_x_, block_extent_.maxy - origin_offset_y_};
  shift_levels(level_extent_, level);
  return &level_extent_;
}

const ENVELOPE* TzeRasterBand::getBlockExtentByLevel(const HxShapeEnvelope& envelope, int32_t level) {
  if (is_empty(block_extent_)) getBlockExtent();
  // Recomputing is needed as the cache may hold another envelope's range. It also replaces what a
  // later call without recompute returns.
  getBlockExtent(envelope, true);
  int64_t offset_x = 0, offset_y = 0;
  // Indices count from the first tile of band and envelope together, so neither turns negative.
  // With the band starting at column 5, an envelope over 3..9 becomes 0..6, and one over 7..9
  // becomes 2..4. With a virtual origin that the envelope does not pass, the offset stays 0 and
  // the grid's own indices are kept.
  if (!(band_->band_flags & RASTER_FLAG_VIRTUAL_ORIGIN) || isOriginMoved(envelope)) {
    offset_x = std::min(block_extent_.minx, envelope_block_extent_.minx);
    offset_y = std::min(block_extent_.miny, envelope_block_extent_.miny);
  }
  envelope_level_extent_ =
      ENVELOPE{envelope_block_extent_.minx - offset_x, envelope_block_extent_.miny - offset_y,
               envelope_block_extent_.maxx - offset_x, envelope_block_extent_.maxy - offset_y};
  shift_levels(envelope_level_extent_, level);
  return &envelope_level_extent_;
}

bool TzeRasterBand::checkCompressionType() const { return raster_types_compression(band_->band_types) <= 6; }

TZS_PixelReadFunc TzeRasterBand::getReadPixelFunc() const {
  const PixelFuncs* f = pixel_funcs(band_->band_types);
  return f ? f->read : nullptr;
}

TZS_PixelWriteFunc TzeRasterBand::getWritePixelFunc() const {
  const PixelFuncs* f = pixel_funcs(band_->band_types);
  return f ? f->write : nullptr;
}

// A NaN bound in the envelope fails its comparison, so the band's own bound stays.
HxShapeEnvelope TzeRasterBand::unions(const HxShapeEnvelope& envelope) const {
  HxShapeEnvelope r{band_->eminx, band_->eminy, band_->emaxx, band_->emaxy};
  if (envelope.minx < r.minx) r.minx = envelope.minx;
  if (envelope.miny < r.miny) r.miny = envelope.miny;
  if (envelope.maxx > r.maxx) r.maxx = envelope.maxx;
  if (envelope.maxy > r.maxy) r.maxy = envelope.maxy;
  return r;
}

HxShapeEnvelope TzeRasterBand::intersects(const HxShapeEnvelope& envelope) const {
  HxShapeEnvelope r{band_->eminx, band_->eminy, band_->emaxx, band_->emaxy};
  if (envelope.minx > r.minx) r.minx = envelope.minx;
  if (envelope.miny > r.miny) r.miny = envelope.miny;
  if (envelope.maxx < r.maxx) r.maxx = envelope.maxx;
  if (envelope.maxy < r.maxy) r.maxy = envelope.maxy;
  return r;
}

// Only minx and maxy are tested, since the grid starts at its upper left corner: growth to the
// right or downward leaves the origin in place.
bool TzeRasterBand::isOriginMoved(const HxShapeEnvelope& envelope) const {
  if (TZS_lfloat_compare(envelope.minx, band_->block_origin_x) < 0) return true;
  return TZS_lfloat_compare(envelope.maxy, band_->block_origin_y) > 0;
}
