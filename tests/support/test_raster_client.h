// test_raster_client.h: end-to-end tests of raster columns: a raster with one band made through the client's
// requests, as a fixture's starting point.
#pragma once

#include <cstdint>

#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_string.h"

namespace pelmar::testing {

// A raster described as `description` in raster column `column`, with one 8-bit band of side × side pixels in one
// tile, attached to it. The code of the first call that fails (0 when none does); the ids in *raster and *band.
inline int client_raster_with_band(TZ_CONNECTION* conn, int32_t column, int32_t side, const char16_t* description,
                                   int32_t* raster, int32_t* band) {
  _TZ_RasterRecord r{};
  r.rastercolumn_id = column;
  TZS_wstrlcpy(r.description, description);
  if (int rc = TZ_raster_create(conn, &r, raster)) return rc;
  _TZ_RasterBandRecord b{};
  b.rastercolumn_id = column;
  b.sequence_nbr = 1;
  b.band_types = raster_types_word(RASTER_PIXEL_UINT8, 0, 0);
  b.band_width = b.band_height = b.block_width = b.block_height = side;
  b.emaxx = b.emaxy = side;
  if (int rc = TZ_rasterband_create(conn, &b, nullptr, 0, band)) return rc;
  return TZ_raster_add_band(conn, column, *band, *raster);
}

}  // namespace pelmar::testing
