// testing_band_store.h: a RasterBandStore over tiles in memory for the statistics tests, recording the levels
// queried and the objects stored.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "raster/band_statistics.h"
#include "raster/raster_tile.h"
#include "tze/tze_errors.h"

namespace pelmar::testing {

// Tiles from memory, recording the queries and the objects stored.
class MemoryStore : public RasterBandStore {
 public:
  std::vector<std::vector<char>> tiles;  // stored values (encoded tiles), handed out in order
  std::vector<int32_t> levels;           // the level of each query
  std::vector<_TZ_RasterBandRecord> list;
  bool has_list = true;
  std::map<int32_t, std::vector<char>> objects;  // band id -> serialized object

  int queryPixelData(const _TZ_RasterBandRecord&, int32_t level, const ENVELOPE&, int32_t, int32_t, int32_t,
                     int32_t) override {
    levels.push_back(level);
    next_ = 0;
    return 0;
  }
  int nextPixelData(int32_t* row, int32_t* col, const char** data, int32_t* length) override {
    if (next_ >= tiles.size()) return -4;
    *row = int32_t(next_);
    *col = 0;
    *data = tiles[next_].data();
    *length = int32_t(tiles[next_].size());
    ++next_;
    return 0;
  }
  int bandList(int32_t, int32_t, _TZ_RasterBandRecord** out, int32_t* count) override {
    *out = nullptr;
    *count = 0;
    if (!has_list) return 0;
    *out = static_cast<_TZ_RasterBandRecord*>(std::calloc(list.size() + 1, sizeof(_TZ_RasterBandRecord)));
    std::memcpy(*out, list.data(), list.size() * sizeof(_TZ_RasterBandRecord));
    *count = int32_t(list.size());
    return 0;
  }
  int setSerializedObject(int32_t, int32_t, int32_t band_id, int32_t kind, const char* buffer,
                          int32_t length) override {
    if (kind != RASTER_OBJECT_STATISTICS) return TZE_FAILURE;
    objects[band_id].assign(buffer, buffer + length);
    return 0;
  }

 private:
  size_t next_ = 0;
};

// Encodes one decoded tile of the band as the block table keeps it, without the length prefix.
inline std::vector<char> stored(const _TZ_RasterBandRecord& b, const std::vector<char>& decoded) {
  nodax::TzeRasterTile tile(b, nullptr);
  int32_t n = tile.encode(decoded.data(), int32_t(decoded.size()), 0);
  const char* start = tile.encodedData() + TZS_RASTER_TILE_PREFIX;
  return std::vector<char>(start, start + n);
}

}  // namespace pelmar::testing
