// test_raster_client.h: end-to-end tests of raster columns: a raster with one band made through the client's
// requests, as a fixture's starting point.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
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

// The table registered (minimum row id 1) and given the raster column `column` (with the spatial reference cr
// when given); its id in *id. The code of the first call that fails.
inline int client_raster_column(TZ_CONNECTION* conn, const char16_t* table, const char16_t* column, int32_t* id,
                                HxCoordRef* cr = nullptr) {
  _TZ_Registration r{};
  std::memcpy(r.tag, "ReG", 4);
  TZS_wstrlcpy(r.table_name, table);
  r.minimum_id = 1;
  if (int rc = TZ_registration_create(conn, &r)) return rc;
  _TZ_RasterColumnRecord c{};
  TZS_wstrlcpy(c.table_name, table);
  TZS_wstrlcpy(c.raster_column, column);
  c.minimum_id = 1;
  c.coordref = cr;
  if (int rc = TZ_rastercolumn_create(conn, &c)) return rc;
  std::string t, n;
  for (const char16_t* p = table; *p; ++p) t += char(*p);
  for (const char16_t* p = column; *p; ++p) n += char(*p);
  if (int rc = TZ_rastercolumn_get_by_name(conn, t.c_str(), n.c_str(), &c)) return rc;
  *id = c.rastercolumn_id;
  TZ_rastercolumn_free(&c);
  return 0;
}

}  // namespace pelmar::testing
