// pyramid_tiles.h: what a pyramid build stands on, apart from the operation that drives it: the integer tile
// envelope, the operation's side of the build (where source tiles are read and new tiles go, PyramidTiles) and
// the rest a pyramid reads (PyramidSetting). The operation implements PyramidTiles and makes the pyramid; the
// pyramid calls only this interface, so the calls go one way.
#pragma once

#include <cstdint>

#include "raster/raster_band.h"
#include "raster/raster_tile.h"
#include "tze/tze_raster_records.h"

struct _DB_StreamRecord;
struct TZ_ERRLOG;
class SvDbGate;

// An integer tile envelope: columns minx..maxx, rows miny..maxy, inclusive. Empty: (0, 0, -1, -1).
struct TzeEnvelope {
  int32_t minx = 0, miny = 0, maxx = -1, maxy = -1;
  TzeEnvelope() = default;
  TzeEnvelope(int32_t x0, int32_t y0, int32_t x1, int32_t y1) : minx(x0), miny(y0), maxx(x1), maxy(y1) {}
  explicit TzeEnvelope(const ENVELOPE& e)
      : minx(int32_t(e.minx)), miny(int32_t(e.miny)), maxx(int32_t(e.maxx)), maxy(int32_t(e.maxy)) {}
  // This envelope shifted right arithmetically by `levels` into out; returns out.
  TzeEnvelope& getByLevel(int levels, TzeEnvelope& out) const;
  // (0, 0, side - 1, side - 1), side the smallest power of two not below max(maxx, maxy) + 1.
  TzeEnvelope& getBoundingSquare(TzeEnvelope& out) const;
  bool disjoint(const TzeEnvelope& o) const {
    return o.maxx < minx || maxx < o.minx || o.maxy < miny || maxy < o.miny;
  }
  bool contains(int32_t x, int32_t y) const { return minx <= x && x <= maxx && miny <= y && y <= maxy; }
};

// The tiles of a pyramid build: read from storage and handed on to be stored. Calls of the full build's pyramid
// threads (insertTile) come from several threads at once.
class PyramidTiles {
 public:
  virtual ~PyramidTiles() = default;
  // The four stored tiles under env at level (upper left, upper right, lower left, lower right), decoded into
  // array (length 0 where there is none).
  virtual void fetchPyramidSources(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env,
                                   int level, TzeTileData* array) = 0;
  // The stored tile of env (one tile) at level, decoded into data (length 0 when there is none).
  virtual void fetchPyramidTile(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env, int level,
                                TzeTileData& data) = 0;
  // A new tile of the band at level, row and column (band_id 0: the band's own id), encoded and stored.
  virtual void insertTile(const TzeTileData& data, TzeRasterBand& band, int32_t row, int32_t col, int32_t level,
                          int32_t band_id) = 0;
};

// What a pyramid is built over and with: its tiles, the first band (the others share its tile size, extent and
// levels), the error log of its tile views, the database stream and gate of its reads of stored tiles, its threads
// (1: the walk on the calling thread) and the largest stored tile.
struct PyramidSetting {
  PyramidTiles* tiles = nullptr;
  const _TZ_RasterBandRecord* band = nullptr;
  TZ_ERRLOG* errlog = nullptr;
  _DB_StreamRecord* dbStream = nullptr;
  SvDbGate* gate = nullptr;
  int32_t threads = 1;
  int32_t slotSize = 0;
};
