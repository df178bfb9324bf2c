// tze_client_raster.h: the client calls of the raster catalogue requests (raster columns, bands, rasters), one
// per request, named for its handler.
//
// Shared rules (as tze_client.h): results are 0, the session's code, -10 when the link broke, -65 for a null
// argument, -13 when the client cannot allocate a reply. Names are UTF-8 on this side. Records handed out are
// the caller's: a raster column's spatial reference with TZ_rastercolumn_free, lists with the matching free call.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_raster_records.h"

extern "C" {

// Request 130: adds the raster column the record describes (table_name "[owner.]table", raster_column,
// description, config_keyword ("" for DEFAULTS), minimum_id, mask, spatial reference or null).
int TZ_rastercolumn_create(TZ_CONNECTION* conn, const _TZ_RasterColumnRecord* rec);
// Request 129: rewrites the definition of the raster column the record's table and column name.
int TZ_rastercolumn_alter(TZ_CONNECTION* conn, const _TZ_RasterColumnRecord* rec);
// Request 131: drop_flag 0 empties the raster column, any other value removes it.
int TZ_rastercolumn_delete(TZ_CONNECTION* conn, const char* table, const char* column, int32_t drop_flag);
// Requests 132 and 133: one raster column into *rec (zero-filled first; a spatial reference is allocated).
int TZ_rastercolumn_get_by_id(TZ_CONNECTION* conn, int32_t rastercolumn_id, _TZ_RasterColumnRecord* rec);
int TZ_rastercolumn_get_by_name(TZ_CONNECTION* conn, const char* table, const char* column,
                                _TZ_RasterColumnRecord* rec);
// Request 134: the raster columns the session user may see: *list (count *count, null when none).
int TZ_rastercolumn_get_list(TZ_CONNECTION* conn, _TZ_RasterColumnRecord** list, int32_t* count);
void TZ_rastercolumn_free(_TZ_RasterColumnRecord* rec);
void TZ_rastercolumn_free_list(_TZ_RasterColumnRecord* list, int32_t count);
// Requests 135 and 136: privileges TZ_RASTER_PERM_* on the raster column's tables, to or from user.
int TZ_rastercolumn_grant_access(TZ_CONNECTION* conn, const char* table, const char* column, int32_t privileges,
                                 int32_t grant_option, const char* user);
int TZ_rastercolumn_revoke_access(TZ_CONNECTION* conn, const char* table, const char* column, int32_t privileges,
                                  const char* user);

// The objects request 137 may carry. Each travels when its alter-mask bit is given and the band record has the
// flag the object needs (colormap 0x2000, statistics 0x8000, transform list 0x1000, metadata 0x400).
struct TZ_RasterBandObjects {
  const void* colormap;  // mask 2
  int32_t colormap_len;
  int32_t bin_function;  // mask 1: statistics to compute; breaks hold bin_count - 1 values for function 5
  int32_t bin_count;
  const double* breaks;
  const void* statistics;  // mask 4 (without mask 1): a statistics object
  int32_t statistics_len;
  const void* transform;  // mask 8
  int32_t transform_len;
  const void* metadata;  // mask 0x10
  int32_t metadata_len;
};
enum {
  TZ_BAND_ALTER_COMPUTE_STATS = 0x1,
  TZ_BAND_ALTER_COLORMAP = 0x2,
  TZ_BAND_ALTER_STATS_OBJECT = 0x4,
  TZ_BAND_ALTER_TRANSFORM = 0x8,
  TZ_BAND_ALTER_METADATA = 0x10,
};
// Request 137: rewrites the band and the objects the mask names (objects may be null when none travels).
int TZ_rasterband_alter(TZ_CONNECTION* conn, const _TZ_RasterBandRecord* band, int32_t mask,
                        const TZ_RasterBandObjects* objects);
// Request 138: adds a band (its colormap travels when the band flags have 0x2000); *band_id receives its id.
int TZ_rasterband_create(TZ_CONNECTION* conn, const _TZ_RasterBandRecord* band, const void* colormap,
                         int32_t colormap_len, int32_t* band_id);
// Requests 139 and 140.
int TZ_rasterband_delete(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t band_id);
int TZ_rasterband_get_by_id(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t band_id,
                            _TZ_RasterBandRecord* band);
// Request 141: the bands of a raster, by band id (*list freed with TZ_rasterband_free_list).
int TZ_rasterband_get_list(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t raster_id,
                           _TZ_RasterBandRecord** list, int32_t* count);
void TZ_rasterband_free_list(_TZ_RasterBandRecord* list);
// Request 249: the object of kind RASTER_OBJECT_* of a band of a raster into buf (cap bytes); *len receives its
// length. An object longer than cap is read past and answered -66.
int TZ_rasterband_get_object(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t band_id, int32_t kind,
                             int32_t raster_id, void* buf, int32_t cap, int32_t* len);

// Request 142: a new raster of the record's raster column with its description; *raster_id receives its id.
int TZ_raster_create(TZ_CONNECTION* conn, const _TZ_RasterRecord* raster, int32_t* raster_id);
// Requests 143 to 146.
int TZ_raster_delete(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t raster_id);
int TZ_raster_get_by_id(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t raster_id, _TZ_RasterRecord* raster);
int TZ_raster_add_band(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t band_id, int32_t raster_id);
int TZ_raster_drop_band(TZ_CONNECTION* conn, int32_t rastercolumn_id, int32_t band_id, int32_t raster_id);

// ---- A raster value with its tiles (request 60 and the raster exchange) ----
//
// A client loads a raster as the value of a row's raster column: it sets up an insert on the table (the raster
// column among the columns), gives the row's other values and the raster column the value 0 (TZ_stream_set_value
// of an int32 0, which announces the exchange; the session replaces it by the raster's id; any other value is a
// raster id the plain calls write as it is), then:
//   1. TZ_stream_execute_insert_raster: the row and the raster's attribute record (and colormap) go; the session
//      creates the raster and its bands and answers the band list (band ids for the tiles);
//   2. TZ_stream_put_raster_buffer, load after load (RB_put_tile into an RB_BUFFER of the session's raster buffer
//      size, TZ_connection_get_stream_spec entry 9), the last one with last = 1: the session stores the tiles,
//      builds the pyramid, writes the row and answers.
// A failure on the way answers its code; the session has then deleted what it stored of the raster. A client that
// stops before its last load (a tile RB_put_tile refused, or it gives up) may free the stream or go on with any
// other call: the first thing sent on the connection after that ends the exchange as a failed load (the session
// deletes what it stored, and its answer is read there), then goes as usual.

// Step 1. *bands (free with TZ_rasterband_free_list) and *band_count receive the band list. The stream must be set
// up for an insert (any write mode: rows it gathered go first). A stream without a raster column among its columns
// answers -226, one whose raster column is not given the value 0 -66, before anything is sent (nothing is written;
// TZ_stream_get_ext_error gives the words): the session would take such a row for a plain one. Update: the same.
int TZ_stream_execute_insert_raster(TZ_STREAM* stream, int32_t rastercolumn_id, const _TZ_RasterAttrRecord* attr,
                                    const void* colormap, _TZ_RasterBandRecord** bands, int32_t* band_count);
// A raster value given by an update: the stream is set up for an update of rows by row id (TZ_stream_execute_
// update_row's) or by where clause (TZ_stream_execute_update's; the clause must select one row), the raster column
// among its columns with the int32 value 0. attr->update_mode: 0 replaces the raster's bands (a row without a
// raster gets a new one), 1 mosaics the tiles sent into the raster (their pixels laid over the stored ones; the
// extent grows to take them), 2 deletes the stored pixels the tiles sent mark invalid (a tile without data deletes
// the stored tile); any other mode answers -66. A mosaic's tiles lie inside the window its extent declares (else
// -295), and a window that would grow the raster past 2^31 - 1 pixels a side answers -66. The band list comes back and the loads follow with TZ_stream_put_raster_buffer, as for an
// insert. attr->pyramid_request non-zero with a raster size of 0 asks for the pyramid only (max_level,
// interpolation and the skip-level-1 flag as given): no band list, no loads; the answer is the update's.
// A failure answers its code; the session has then put back the raster as it was.
int TZ_stream_execute_update_raster(TZ_STREAM* stream, int32_t rastercolumn_id, const _TZ_RasterAttrRecord* attr,
                                    const void* colormap, _TZ_RasterBandRecord** bands, int32_t* band_count);
// Step 2: sends one load (its tiles' band ids from the band list). For a load that is not the last: 0 when the
// session wants the next one, else the code that ended the exchange. For the last: the answer of the insert.
// The load is emptied after it went.
int TZ_stream_put_raster_buffer(TZ_STREAM* stream, RB_BUFFER* load, int last);

// A window of one band of a raster at one pyramid level, in one request: the streamed form of request 149 (the
// session sends the window's tiles load after load as it reads them, without a request 147 for each), decoded on
// `threads` threads of this process (1 to 16; below 1 one) while the loads still arrive, the calling thread
// joining them once the last load is in. The stream's query
// names the raster column (as for TZ_stream_query_raster_tile); band is a band record of the raster (its
// sequence number, tile size and band types, as TZ_stream_get_raster gives them). x, y, width and height are in
// pixels of the level's tile grid, tile (row, col) covering pixels col x block_width .. and row x block_height
// .. (at level 0 as the stored tile positions count them). pixels receives width x height pixels row by row, each
// as the band stores its samples (1, 2, 4 or 8 bytes; 3 for an interleaved 8-bit band; one byte for 1- and 4-bit
// pixels); valid (may be null) one byte a pixel, 1 where it is valid. Pixels without a stored tile or invalid
// in theirs are 0 (and 0 in valid), so a window partly or wholly past the band's tiles answers 0. 0; -66 for a
// level below 0 or above the band's highest (its band_flags), an origin below 0 or a size below 1 x 1, refused
// before anything is sent (TZ_stream_get_ext_error gives the words naming the argument); the session's code; the
// code that ended its reading (-51: the stream's extended error holds the database's text); -295 for a tile that does
// not decode (the rest of the window is still read and placed); -10 when the link broke.
int TZ_stream_read_raster_window(TZ_STREAM* stream, int32_t raster_id, const _TZ_RasterBandRecord* band,
                                 int32_t level, int32_t x, int32_t y, int32_t width, int32_t height, void* pixels,
                                 unsigned char* valid, int32_t threads);

// The raster value of the stream's current row in result column `column` (1-based, as TZ_stream_get_integer) with its bands (request 141):
// value->raster_id, band_count, bands (grown as value->band_capacity allows; free with TZ_raster_attr_free),
// tile and raster sizes, pixel type and compression of the first band. A null value answers -1004 (the
// record is left empty).
int TZ_stream_get_raster(TZ_STREAM* stream, int16_t column, _TZ_RasterAttrRecord* value);
void TZ_raster_attr_free(_TZ_RasterAttrRecord* value);

}

