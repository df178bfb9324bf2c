// test_raster_client.h: end-to-end tests of raster columns: a raster with one band made through the client's
// requests, a raster column, and a raster loaded with its tiles through the client's insert exchange, as a
// fixture's starting point.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_raster.h"
#include "tze/tze_raster_codec.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_rasterbuf.h"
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

// An 8-bit single-band raster of w x h pixels in tiles of `tile`, placed at (1, 1), with its compression, levels
// and interpolation.
inline _TZ_RasterAttrRecord uint8_raster_attr(int32_t w, int32_t h, int32_t tile, int32_t compression,
                                              int32_t max_level, int32_t interpolation) {
  _TZ_RasterAttrRecord a{};
  a.tile_width = a.tile_height = tile;
  a.raster_width = w;
  a.raster_height = h;
  a.band_count = 1;
  a.pixel_type = RASTER_PIXEL_UINT8;
  a.compression = compression;
  a.max_level = max_level;
  a.interpolation = interpolation;
  a.extent[0] = a.extent[1] = 1;
  return a;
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

// The pixel writer of a pixel type (RASTER_PIXEL_*; null for the 4-bit one and an unknown code).
inline void (*client_pixel_writer(int32_t pixel_type))(char*, int32_t, double) {
  switch (pixel_type) {
    case RASTER_PIXEL_1BIT: return TZS_pixel_write_1bit;
    case RASTER_PIXEL_UINT8: return TZS_pixel_write_uchar;
    case RASTER_PIXEL_INT8: return TZS_pixel_write_char;
    case RASTER_PIXEL_UINT16: return TZS_pixel_write_ushort;
    case RASTER_PIXEL_INT16: return TZS_pixel_write_short;
    case RASTER_PIXEL_UINT32: return TZS_pixel_write_ulong;
    case RASTER_PIXEL_INT32: return TZS_pixel_write_long;
    case RASTER_PIXEL_FLOAT32: return TZS_pixel_write_float;
    case RASTER_PIXEL_FLOAT64: return TZS_pixel_write_double;
    default: return nullptr;
  }
}

// One level-0 tile of width x height pixels of a band (band_types, pixel functions by its pixel type) encoded as
// the client sends it: value(i) of pixel i, invalid where valid(i) is false (no mask when every pixel is valid).
// Empty when the codec refuses it.
inline std::vector<char> client_encode_tile(int32_t band_types, int32_t width, int32_t height, int32_t quality,
                                            const std::function<double(int)>& value,
                                            const std::function<bool(int)>& valid) {
  const int32_t pixels = width * height;
  const int32_t data = int32_t((int64_t(pixels) * raster_types_bits_per_pixel(band_types) + 7) / 8);
  const int32_t total = data + (pixels + 7) / 8;
  void (*write)(char*, int32_t, double) = client_pixel_writer(raster_types_pixel_type(band_types));
  if (write == nullptr) return {};
  std::vector<char> decoded(size_t(total), 0);
  bool all = true;
  for (int i = 0; i < pixels; ++i) {
    write(decoded.data(), i, value(i));
    if (valid(i))
      decoded[size_t(data + i / 8)] = char(decoded[size_t(data + i / 8)] | (0x80 >> (i % 8)));
    else
      all = false;
  }
  int32_t length = all ? data : total;
  std::vector<char> out(size_t(RasterCodec::slotSize(total)));
  RasterCodec codec(nullptr);
  if (codec.encode(out.data(), decoded.data(), &length, pixels, data, band_types, width, height, quality, nullptr,
                   0) != 0)
    return {};
  out.resize(size_t(length));
  return out;
}

// Loads a raster as row `id` of `table` (its columns "id" and `column`, an integer) through the client's insert
// exchange, in state `state` when it is not negative: the attribute record `a`, then every level-0 tile of every
// band, tile(band, row, col) giving its encoded bytes (band: the band list's record), in loads of the session's
// raster buffer size (the connection's stream specification, entry 9). The code of the first call that fails,
// -1000 when the band list has not a.band_count bands; *band_ids (when given) the band ids of the list.
inline int client_load_raster(TZ_CONNECTION* c, const char* table, const char* column, int32_t rastercolumn_id,
                              int32_t id, const _TZ_RasterAttrRecord& a,
                              const std::function<std::vector<char>(const _TZ_RasterBandRecord&, int, int)>& tile,
                              std::vector<int32_t>* band_ids = nullptr, int64_t state = -1) {
  int32_t spec[10] = {};
  int rc = TZ_connection_get_stream_spec(c, spec);
  TZ_STREAM* s = nullptr;
  if (rc == 0) rc = TZ_stream_create(c, &s);
  if (rc == 0 && state >= 0) rc = TZ_stream_set_state64(s, state, 0, TZ_STATE_DIFF_NOCHECK);
  const char* columns[] = {"id", column};
  if (rc == 0) rc = TZ_stream_insert_table(s, table, 2, columns);
  int32_t zero = 0;
  if (rc == 0) rc = TZ_stream_set_value(s, 1, &id);
  if (rc == 0) rc = TZ_stream_set_value(s, 2, &zero);
  _TZ_RasterBandRecord* bands = nullptr;
  int32_t count = 0;
  if (rc == 0) rc = TZ_stream_execute_insert_raster(s, rastercolumn_id, &a, nullptr, &bands, &count);
  if (rc == 0 && count != a.band_count) rc = -1000;
  RB_BUFFER* rb = nullptr;
  if (rc == 0) rc = RB_init(spec[9], nullptr, &rb);
  const int rows = (a.raster_height + a.tile_height - 1) / a.tile_height;
  const int cols = (a.raster_width + a.tile_width - 1) / a.tile_width;
  for (int b = 0; rc == 0 && b < count; ++b) {
    if (band_ids != nullptr) band_ids->push_back(bands[b].rasterband_id);
    for (int row = 0; rc == 0 && row < rows; ++row)
      for (int col = 0; rc == 0 && col < cols; ++col) {
        const std::vector<char> bytes = tile(bands[b], row, col);
        _TZ_RasterTileRecord t{};
        t.rasterband_id = bands[b].rasterband_id;
        t.band_types = bands[b].band_types;
        t.row = row;
        t.col = col;
        t.data = reinterpret_cast<const unsigned char*>(bytes.data());
        t.length = int32_t(bytes.size());
        t.pixels = a.tile_width * a.tile_height;
        rc = RB_put_tile(rb, &t);
        if (rc == RB_LOAD_FULL) {
          rc = TZ_stream_put_raster_buffer(s, rb, 0);
          if (rc == 0) rc = RB_put_tile(rb, &t);
        }
      }
  }
  if (rc == 0) rc = TZ_stream_put_raster_buffer(s, rb, 1);
  RB_free(rb);
  TZ_rasterband_free_list(bands);
  TZ_stream_free(s);
  return rc;
}

// Loads an image of a.raster_width x a.raster_height pixels as row `id` (as client_load_raster): each band's tiles
// from value(band sequence, y, x), invalid where valid(y, x) is false and past the raster's end.
inline int client_load_image(TZ_CONNECTION* c, const char* table, const char* column, int32_t rastercolumn_id,
                             int32_t id, const _TZ_RasterAttrRecord& a,
                             const std::function<double(int band, int y, int x)>& value,
                             const std::function<bool(int y, int x)>& valid) {
  return client_load_raster(c, table, column, rastercolumn_id, id, a, [&](const _TZ_RasterBandRecord& b, int row, int col) {
    const int tw = a.tile_width, th = a.tile_height;
    auto y_of = [&](int i) { return row * th + i / tw; };
    auto x_of = [&](int i) { return col * tw + i % tw; };
    return client_encode_tile(
        b.band_types, tw, th, 0,
        [&](int i) {
          const int y = y_of(i), x = x_of(i);
          return y < a.raster_height && x < a.raster_width ? value(b.sequence_nbr, y, x) : 0.0;
        },
        [&](int i) {
          const int y = y_of(i), x = x_of(i);
          return y < a.raster_height && x < a.raster_width && valid(y, x);
        });
  });
}

// The raster of row `id` of `table` (raster column `column`, an integer) through a query stream of c, made here
// (*s; the caller frees it with TZ_stream_free): the row fetched and its raster value with its bands (*value;
// TZ_raster_attr_free). The code of the first call that fails.
inline int client_query_raster(TZ_CONNECTION* c, const char* table, const char* column, int32_t id, TZ_STREAM** s,
                               _TZ_RasterAttrRecord* value) {
  _TZ_QueryInfo* q = nullptr;
  const char* tables[] = {table};
  const char* columns[] = {column};
  const std::string where = "id = " + std::to_string(id);
  int rc = TZ_stream_create(c, s);
  if (rc == 0) rc = TZ_queryinfo_create(&q);
  if (rc == 0) rc = TZ_queryinfo_set_tables(q, 1, tables);
  if (rc == 0) rc = TZ_queryinfo_set_columns(q, 1, columns);
  if (rc == 0) rc = TZ_queryinfo_set_where_clause(q, where.c_str());
  if (rc == 0) rc = TZ_stream_query_with_info(*s, q);
  if (rc == 0) rc = TZ_stream_execute(*s);
  if (rc == 0) rc = TZ_stream_fetch(*s);
  if (rc == 0) rc = TZ_stream_get_raster(*s, 1, value);
  TZ_queryinfo_free(q);
  return rc;
}

}  // namespace pelmar::testing
