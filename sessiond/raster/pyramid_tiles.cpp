// pyramid_tiles.cpp: the tile envelope's level shift and bounding square (see pyramid_tiles.h).
#include "raster/pyramid_tiles.h"

TzeEnvelope& TzeEnvelope::getByLevel(int levels, TzeEnvelope& out) const {
  // No level shifts a 32-bit index further than 31 places (0 or -1 by then); none below 0 shifts at all.
  const int n = levels <= 0 ? 0 : levels > 31 ? 31 : levels;
  out = TzeEnvelope(minx >> n, miny >> n, maxx >> n, maxy >> n);
  return out;
}

TzeEnvelope& TzeEnvelope::getBoundingSquare(TzeEnvelope& out) const {
  const int64_t s = int64_t(maxx > maxy ? maxx : maxy) + 1;
  if (s <= 0) {
    out = TzeEnvelope();
    return out;
  }
  int64_t side = 1;
  while (side < s) side <<= 1;
  out = TzeEnvelope(0, 0, int32_t(side - 1), int32_t(side - 1));
  return out;
}
