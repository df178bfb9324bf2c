// raster_tiles_test.cpp: the stored tile value: its little-endian length prefix written and checked.
#include "raster/raster_tiles.h"

#include <gtest/gtest.h>

#include <string>

#include "tze/tze_errors.h"

namespace {

// Checks the stored tile format in both directions: packing 300 bytes and unpacking them gives the
// same bytes back, and values whose prefix disagrees with the bytes that follow are refused
// without handing out a pointer.
TEST(RasterTileValue, PackedTilesUnpackToTheSameBytes) {
  const std::string tile(300, 'q');
  std::string stored;
  ASSERT_EQ(db_raster_tile_pack(tile.data(), tile.size(), &stored), 0);
  EXPECT_EQ(stored.substr(0, 4), std::string("\x2c\x01\x00\x00", 4));  // 300, little-endian
  const char* data = nullptr;
  size_t length = 0;
  ASSERT_EQ(db_raster_tile_unpack(stored, &data, &length), 0);
  EXPECT_EQ(std::string(data, length), tile);
  EXPECT_EQ(db_raster_tile_pack(tile.data(), 0, &stored), TZE_INVALID_PARAM_VALUE);  // length 0 is never stored
}

TEST(RasterTileValue, StoredValuesWhosePrefixDoesNotHoldAreRefused) {
  const struct {
    const char* name;
    // Built with explicit lengths, because the prefixes contain zero bytes that would otherwise
    // end the text early.
    std::string stored;
  } cases[] = {
      {"empty", std::string()},
      {"shorter than the prefix", std::string("\x01\x00", 2)},
      {"zero prefix", std::string("\x00\x00\x00\x00", 4)},
      {"truncated", std::string("\x05\x00\x00\x00" "abc", 7)},
      {"over-long", std::string("\x02\x00\x00\x00" "abc", 7)},
      {"prefix far beyond the value", std::string("\xff\xff\xff\x7f" "a", 5)},
  };
  for (const auto& c : cases) {
    // Starts null so that the check below shows a refused unpack leaves it so.
    const char* data = nullptr;
    size_t length = 0;
    EXPECT_EQ(db_raster_tile_unpack(c.stored, &data, &length), TZE_INVALID_RASTER_DATA) << c.name;
    EXPECT_EQ(data, nullptr) << c.name;
  }
}

}  // namespace
