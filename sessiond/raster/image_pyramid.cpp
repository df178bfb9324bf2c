// image_pyramid.cpp: the full and the partial pyramid build (see image_pyramid.h).
#include "raster/image_pyramid.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "features/raster_streams.h"
#include "server/db_gate.h"

#include "server/srvr_info.h"
#include "server/streams.h"
#include "tze/tze_errors.h"

ImagePyramid::ImagePyramid(RasterInsert* op) : operation_(op) {
  band_.reset(new (std::nothrow) TzeRasterBand(&op->bandList[0]));
  if (band_ == nullptr) throw int(TZE_OUT_OF_SVMEM);
  tileView_.reset(new (std::nothrow) nodax::TzeRasterTile(*band_, &op->stream->owner->errlog));
  if (tileView_ == nullptr) throw int(TZE_OUT_OF_SVMEM);
  bandMaxLevel_ = band_->getMaxLevel();
  const TzeEnvelope e0(*band_->getBlockExtentByLevel(0));
  envMaxLevel_ = getMaxLevel(e0);
  levels_ = (bandMaxLevel_ > envMaxLevel_ ? bandMaxLevel_ : envMaxLevel_) + 1;
  levelExtents_.reset(new (std::nothrow) TzeEnvelope[size_t(levels_)]);
  quadrants_.reset(new (std::nothrow) TzeEnvelope[size_t(levels_)]);
  if (levelExtents_ == nullptr || quadrants_ == nullptr) throw int(TZE_OUT_OF_SVMEM);
  for (int32_t i = 0; i < levels_; ++i) e0.getByLevel(i, levelExtents_[i]);
  initTileArray();
}

ImagePyramid::~ImagePyramid() = default;

int32_t ImagePyramid::getMaxLevel(const TzeEnvelope& env) {
  const int32_t m = env.maxx > env.maxy ? env.maxx : env.maxy;
  if (m <= 0) return 0;
  return int32_t(std::ceil(std::log(double(m) + 1) / std::log(2.0) - 1e-12));
}

void ImagePyramid::initTileArray() {
  const int64_t slot = tileView_->dataAndMaskSize();
  const int32_t data = tileView_->dataSize();
  sourceTiles_.reset(new (std::nothrow) TzeTileData[size_t(arraySide_) * size_t(arraySide_)]);
  levelTiles_.reset(new (std::nothrow) TzeTileData[size_t(levels_) * 4]);
  if (sourceTiles_ == nullptr || levelTiles_ == nullptr) throw int(TZE_OUT_OF_SVMEM);
  char* base = baseMemory_.alloc(slot * arraySide_ * arraySide_);
  // Slot memory for the levels that can hold a tile: 1..bandMaxLevel.
  char* levels = bandMaxLevel_ > 0 ? levelMemory_.alloc(slot * 4 * bandMaxLevel_) : nullptr;
  if (base == nullptr || (bandMaxLevel_ > 0 && levels == nullptr)) throw int(TZE_OUT_OF_SVMEM);
  for (int i = 0; i < arraySide_ * arraySide_; ++i)
    sourceTiles_[size_t(i)] = TzeTileData{base + slot * i, base + slot * i + data, 0};
  for (int32_t l = 1; l <= bandMaxLevel_; ++l)
    for (int k = 0; k < 4; ++k) {
      char* p = levels + slot * (int64_t(l - 1) * 4 + k);
      levelSlot(l, k) = TzeTileData{p, p + data, 0};
    }
}

TzeTileData* ImagePyramid::readTileArray(const TzeEnvelope& env, int32_t level) {
  TzeTileData* out;
  if (level == sourceLevel_) {
    const auto fetch = operation_->fetchTileArray;
    (operation_->*fetch)(*band_, *tileView_, env, level, sourceTiles_.get());
    out = sourceTiles_.get();
  } else {
    out = &levelSlot(level, 0);
  }
  for (int k = 0; k < 4; ++k)
    if (out[k].length != 0) return out;
  return nullptr;
}

void ImagePyramid::quadrant(const TzeEnvelope& e, int k, TzeEnvelope& q) {
  const int32_t xm = (e.minx + e.maxx) >> 1, ym = (e.miny + e.maxy) >> 1;
  const int32_t x2 = e.minx + ((e.maxx - e.minx + 1) >> 1), y2 = e.miny + ((e.maxy - e.miny + 1) >> 1);
  switch (k) {
    case 0: q = TzeEnvelope(e.minx, e.miny, xm, ym); break;
    case 1: q = TzeEnvelope(x2, e.miny, e.maxx, ym); break;
    case 2: q = TzeEnvelope(e.minx, y2, xm, e.maxy); break;
    default: q = TzeEnvelope(x2, y2, e.maxx, e.maxy); break;
  }
}

void ImagePyramid::readStoredTiles() {
  band_->getBlockExtent();
  const int ox = sourceLevel_ == 0 ? int(band_->originOffsetX()) : 0;
  const int oy = sourceLevel_ == 0 ? int(band_->originOffsetY()) : 0;
  std::vector<std::pair<int32_t, int32_t>> stored;
  int rc;
  {
    SvDbGateHold hold(operation_->gate());
    rc = DB_stream_get_tile_positions(operation_->stream->db_stream, band_->getHandle()->rasterband_id, sourceLevel_,
                                      ox, oy, &stored);
  }
  if (rc != 0) throw rc;
  occupied_.assign(size_t(levels_ > sourceLevel_ ? levels_ - sourceLevel_ : 1), {});
  std::vector<uint64_t> keys;
  keys.reserve(stored.size());
  for (auto [row, col] : stored) keys.push_back(uint64_t(uint32_t(row)) << 32 | uint32_t(col));
  for (size_t d = 0; d < occupied_.size(); ++d) {
    if (d > 0) {
      for (uint64_t& k : keys) {
        const int32_t row = int32_t(uint32_t(k >> 32)) >> 1, col = int32_t(uint32_t(k)) >> 1;
        k = uint64_t(uint32_t(row)) << 32 | uint32_t(col);
      }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    occupied_[d] = keys;
  }
}

bool ImagePyramid::holdsTiles(const TzeEnvelope& env, int32_t b) const {
  const int32_t d = b - sourceLevel_;
  if (d < 0 || size_t(d) >= occupied_.size()) return true;
  // env's corner, in source-level tiles, shifted to level b: the one tile of level b that env covers.
  const int32_t row = d < 31 ? env.miny >> d : env.miny >> 31, col = d < 31 ? env.minx >> d : env.minx >> 31;
  const uint64_t key = uint64_t(uint32_t(row)) << 32 | uint32_t(col);
  return std::binary_search(occupied_[size_t(d)].begin(), occupied_[size_t(d)].end(), key);
}

void ImagePyramid::build(int32_t level) {
  const TzeEnvelope e(*band_->getBlockExtentByLevel(level));
  sourceLevel_ = level;
  readStoredTiles();
  const int32_t top = envMaxLevel_ < bandMaxLevel_ ? envMaxLevel_ : bandMaxLevel_;
  e.getBoundingSquare(quadrants_[envMaxLevel_]);
  TzeTileData none;
  stage(quadrants_[envMaxLevel_], level, envMaxLevel_, top > 0 ? levelSlot(top, 0) : none);
  build(envMaxLevel_, bandMaxLevel_);
}

void ImagePyramid::combine(const TzeEnvelope& env, int32_t a, int32_t b, TzeTileData& out) {
  TzeTileData* src = readTileArray(env, a);
  if (src == nullptr) return;
  tileView_->interpolate(src, out);
  operation_->insertTile(out, *band_, env.miny >> 1, env.minx >> 1, b, 0);
}

void ImagePyramid::descend(TzeEnvelope& env, int32_t& a, int32_t b) {
  TzeTileData none;
  for (int k = 0; k < 4; ++k) {
    quadrant(env, k, quadrants_[b - 1]);
    stage(quadrants_[b - 1], a, b - 1, b - 1 <= bandMaxLevel_ ? levelSlot(b - 1, k) : none);
  }
  env.getByLevel(b - 1 - a, quadrants_[b - 1]);
  env = quadrants_[b - 1];
  a = b - 1;
}

void ImagePyramid::stage(TzeEnvelope env, int32_t a, int32_t b, TzeTileData& out) {
  // Subtrees without a stored source tile are skipped whole: what the tiles hold bounds the walk, not the band's
  // claimed size (the storage probes every few levels would still visit every part of the claimed grid).
  if (a == sourceLevel_ && !holdsTiles(env, b)) {
    if (b <= bandMaxLevel_) out.length = 0;
    return;
  }
  for (;;) {
    if (b <= bandMaxLevel_) out.length = 0;
    if (a >= b || a >= levels_ || levelExtents_[a].disjoint(env)) return;
    if (b == a + 1) {
      if (b <= bandMaxLevel_) combine(env, a, b, out);
      return;
    }
    descend(env, a, b);
  }
}

void ImagePyramid::build(int32_t from, int32_t to) {
  if (from < envMaxLevel_ || from >= to) return;
  const TzeEnvelope e(*band_->getBlockExtentByLevel(from));
  for (int32_t l = from; l < to; ++l) {
    TzeTileData& slot = levelSlot(l + 1, 0);
    slot.length = 0;
    TzeTileData* src = readTileArray(e, l);
    if (src != nullptr) tileView_->interpolate(src, slot);
    operation_->insertTile(slot, *band_, 0, 0, l + 1, 0);
  }
}

PartialImagePyramid::PartialImagePyramid(RasterInsert* op, const HxShapeEnvelope& area) : ImagePyramid(op) {
  areaExtents_.reset(new (std::nothrow) TzeEnvelope[size_t(levels_)]);
  if (areaExtents_ == nullptr) throw int(TZE_OUT_OF_SVMEM);
  const TzeEnvelope a0(*band_->getBlockExtentByLevel(area, 0));
  for (int32_t i = 0; i < levels_; ++i) a0.getByLevel(i, areaExtents_[i]);
}

void PartialImagePyramid::build(int32_t highest) {
  sourceLevel_ = 0;
  partialMaxLevel_ = highest;
  readStoredTiles();
  const TzeEnvelope e(*band_->getBlockExtentByLevel(0));
  const int32_t top = envMaxLevel_ < highest ? envMaxLevel_ : highest;
  e.getBoundingSquare(quadrants_[envMaxLevel_]);
  TzeTileData none;
  stage(quadrants_[envMaxLevel_], 0, envMaxLevel_, top > 0 && top <= bandMaxLevel_ ? levelSlot(top, 0) : none);
  ImagePyramid::build(envMaxLevel_, highest);
}

void PartialImagePyramid::readTile(const TzeEnvelope& env, int32_t level, TzeTileData& out) {
  out.length = 0;
  operation_->fetchTile(*band_, *tileView_, env, level, out);
}

void PartialImagePyramid::stage(TzeEnvelope env, int32_t a, int32_t b, TzeTileData& out) {
  const bool skip1 = (band_->getHandle()->band_flags & RASTER_FLAG_SKIP_LEVEL1) != 0;
  // Without a level-0 tile under it, no tile of the subtree exists, stored or to build.
  if (a == sourceLevel_ && !holdsTiles(env, b)) {
    if (b <= bandMaxLevel_) out.length = 0;
    return;
  }
  for (;;) {
    if (b <= bandMaxLevel_) out.length = 0;
    if (a >= b || a >= levels_ || levelExtents_[a].disjoint(env)) return;
    TzeEnvelope t;
    env.getByLevel(b - a, t);
    // A tile outside the area is read back as stored (a band that skips level 1 keeps no level-1 tiles to read).
    if (areaExtents_[b].disjoint(t) && !(skip1 && b <= 1)) {
      if (b <= partialMaxLevel_ && out.data != nullptr) readTile(t, b, out);
      return;
    }
    if (b == a + 1) {
      if (b <= partialMaxLevel_) combine(env, a, b, out);
      return;
    }
    descend(env, a, b);
  }
}
