// image_pyramid.h: the pyramid levels of a band built from its stored tiles: each tile of level n + 1 from the 2 x 2
// tiles of level n below it, walked as a quadtree over integer tile envelopes: only the parts over tiles stored
// at the source level are visited, so the work follows the tiles, whatever size the band claims. ImagePyramid
// builds every level above a source level; PartialImagePyramid rebuilds only the tiles over an updated area and reads the others
// back from storage. Source tiles are read through the setting's PyramidTiles (the operation's: decoded on its
// decoder threads), new tiles go to its insertTile (encoded on its encoder threads, stored by its writer); the
// pyramid never sees the operation itself. Failures are thrown as int codes.
//
// One pyramid serves one driving call on the request thread; all bands given to it (setBand) share tile size,
// extent and levels, as the bands of one raster do. The full build runs on the setting's pyramid threads
// when there are two or more: the request thread reads the source tiles a block at
// a time and the threads decode them and build the tiles of every level as their four sources are ready, in any
// order; the tiles and their bytes are those the walk on one thread builds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hx/hx.h"
#include "raster/pyramid_tiles.h"

class ImagePyramid {
 public:
  // Over the setting's band. Throws -12.
  explicit ImagePyramid(const PyramidSetting& setting);
  virtual ~ImagePyramid();
  ImagePyramid(const ImagePyramid&) = delete;
  ImagePyramid& operator=(const ImagePyramid&) = delete;

  void setBand(const _TZ_RasterBandRecord* band) { band_->setHandle(band); }
  // Every level above `level` for the band (the partial form: levels 1..level over the area).
  virtual void build(int32_t level);
  // The same levels on the pyramid threads (after readStoredTiles for the source level).
  void buildOnThreads();
  // The single-tile stage: the levels from..to where the whole band is one tile.
  void build(int32_t from, int32_t to);
  // ceil(log2(max(maxx, maxy) + 1)): the level at which the envelope's tiles fit in one.
  static int32_t getMaxLevel(const TzeEnvelope& env);

  int32_t bandMaxLevel() const { return bandMaxLevel_; }
  int32_t envMaxLevel() const { return envMaxLevel_; }

 protected:
  // The quadtree stage: env, in tiles of level a, covers one tile of level b, built into out.
  virtual void stage(TzeEnvelope env, int32_t a, int32_t b, TzeTileData& out);
  // Reads the positions of the band's stored tiles at the source level; the walk visits only what lies over them.
  void readStoredTiles();
  // Whether a stored tile of the source level lies under env, which covers one tile of level b.
  bool holdsTiles(const TzeEnvelope& env, int32_t b) const;
  // Clears out (where level b keeps tiles); whether the walk under env ends there: no stored source tile below it,
  // or no part of level a below b over it. Only the first step of a walk is at the source level.
  bool walkEnds(const TzeEnvelope& env, int32_t a, int32_t b, TzeTileData& out) const;
  // One tile of level b from the four of level a = b - 1 under env: read, interpolated into out, queued.
  void combine(const TzeEnvelope& env, int32_t a, int32_t b, TzeTileData& out);
  // The four quadrants of env built one level lower (stage), then env and a moved to level b - 1.
  void descend(TzeEnvelope& env, int32_t& a, int32_t b);
  // The four source tiles of env at `level` (read at the source level, else the level's slots); null when none.
  TzeTileData* readTileArray(const TzeEnvelope& env, int32_t level);
  void initTileArray();
  TzeTileData& levelSlot(int32_t level, int k) { return levelTiles_[size_t(level) * 4 + size_t(k)]; }
  static void quadrant(const TzeEnvelope& e, int k, TzeEnvelope& out);

  PyramidSetting setting_;
  PyramidTiles& tiles_;
  TzeMemBuffer baseMemory_;
  TzeMemBuffer levelMemory_;
  int32_t arraySide_ = 4;
  std::unique_ptr<TzeRasterBand> band_;
  std::unique_ptr<TzeTileData[]> sourceTiles_;
  std::unique_ptr<TzeTileData[]> levelTiles_;
  std::unique_ptr<TzeEnvelope[]> levelExtents_;
  std::unique_ptr<TzeEnvelope[]> quadrants_;
  std::unique_ptr<nodax::TzeRasterTile> tileView_;
  int32_t bandMaxLevel_ = 0;
  int32_t envMaxLevel_ = 0;
  int32_t levels_ = 0;  // slot groups: max(bandMaxLevel, envMaxLevel) + 1
  int32_t sourceLevel_ = 0;
  // Per level b from the source level up (index b - sourceLevel): the sorted positions (row << 32 | column) of
  // the level-b tiles that have a stored source tile under them.
  std::vector<std::vector<uint64_t>> occupied_;
};

class PartialImagePyramid : public ImagePyramid {
 public:
  // Over the setting's band and the updated area (map units). Throws -12.
  PartialImagePyramid(const PyramidSetting& setting, const HxShapeEnvelope& area);
  // Rebuilds the levels 1..highest over the area.
  void build(int32_t highest) override;

 protected:
  void stage(TzeEnvelope env, int32_t a, int32_t b, TzeTileData& out) override;

 private:
  void readTile(const TzeEnvelope& env, int32_t level, TzeTileData& out);

  std::unique_ptr<TzeEnvelope[]> areaExtents_;
  int32_t partialMaxLevel_ = 0;
};
