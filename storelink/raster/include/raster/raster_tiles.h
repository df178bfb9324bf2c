// raster_tiles.h: the tiles of a band in its raster column's block table (tze_blk_<n>): the stored tile value,
// hiding, restoring and deleting the tiles of a range of pyramid levels, and deleting every tile of a band.
//
// A tile row is live (rasterband_id = the band id) or a hidden copy (minus the band id) that an update keeps
// until it commits or rolls back. block_data = a 4-byte little-endian length, then that many bytes of encoded
// tile; the length is never 0. Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a DBMS
// failure is logged and left in the connection's extended error. Outside a user transaction the range
// operations commit every batch of about DB_RASTER_ROWS_PER_COMMIT tiles; inside one they commit nothing.
// Requires: an open connection used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/db_records.h"
#include "tze/tze_raster.h"
#include "tze/tze_raster_records.h"

namespace db {
class Statement;
}

constexpr int DB_RASTER_ROWS_PER_COMMIT = 8192;  // RowsPerCommit

// The stored value of an encoded tile: its length (little-endian) and its bytes. -66 for an empty tile or one
// over 2^31 - 5 bytes.
int db_raster_tile_pack(const void* tile, size_t length, std::string* stored);
// The encoded tile inside a stored value: *tile points into `stored`, *length its size. -295 when the value is
// shorter than its prefix, the prefix is 0, or the prefix does not match the bytes that follow it.
int db_raster_tile_unpack(const std::string& stored, const char** tile, size_t* length);

// A stream's tile query outlives the stream on its connection: a client reading windows sets up a stream for
// each, and the next stream that asks the same query (the same text: the same tables and constraint form) runs
// the statement already prepared, without the server parsing and planning it again. One query is kept, the last
// one let go; the connection's close frees it.
// The kept statement when its text is `text` (the connection keeps none then), else null.
std::unique_ptr<db::Statement> db_raster_take_tile_query(_DB_InstanceRecord* conn, const std::u16string& text);
// Keeps `st` (its result ended and its parameters forgotten) with its text in place of the one kept before.
void db_raster_keep_tile_query(_DB_InstanceRecord* conn, std::u16string text, std::unique_ptr<db::Statement> st);

extern "C" {

// Writes (insert or replace) the live tile of the band at (level, row, col). 0, -66, -51.
int db_rasterband_put_tile(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band, int level, int row, int col,
                           const void* tile, size_t length);
// Reads the live tile at (level, row, col) into a new buffer (*tile, freed with free(); *length its size).
// 0; -4 when there is none; -295 for a stored value whose prefix does not hold (nothing handed out); -51.
int db_rasterband_get_tile(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band, int level, int row, int col,
                           char** tile, size_t* length);

// Tile ranges are ENVELOPEs (x the tile column, y the tile row, bounds inclusive). The operations use the bounds
// as 32-bit values; each level after the first halves them (arithmetic shift: -1 stays -1).

// Hides the live tiles of levels first..last in the range (their rasterband_id becomes negative).
int DB_rasterband_save_pyramid(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band,
                               const ENVELOPE* range, int first, int last);
// Makes the hidden copies of levels first..last in the range live again.
int DB_rasterband_restore_pyramid(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band,
                                  const ENVELOPE* range, int first, int last);
// Deletes the live tiles (live 1) or the hidden copies (live 0) of levels first..last in the range.
int DB_rasterband_delete_pyramid(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band,
                                 const ENVELOPE* range, int first, int last, int live);
// The same at level 0.
int DB_rasterband_delete_tiles(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band,
                               const ENVELOPE* range, int live);
// At level 0: every live tile of the range that has a hidden copy is replaced by that copy.
int DB_rasterband_restore_tiles(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band,
                                const ENVELOPE* range);
// Deletes the live tiles of every stored level of the band (level 1 kept when the band skips it), found by the
// band's id and level, never by its declared grid: a batch of at most 4 MiB of tile data a statement, each batch
// that deleted tiles committed outside a user transaction. The statements follow the tiles stored, whatever
// the band's sizes.
int db_rasterband_delete_data(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band);
// Deletes the hidden copies of the band's tiles, every level, as db_rasterband_delete_data deletes live ones. An
// update hides tiles only while it holds the raster's lock, so hidden copies met under that lock are what a
// session killed between its update's commit and the deletion of what it replaced left behind.
int db_rasterband_delete_hidden(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band);

// The engine of the range operations: `sql` takes (band id, or minus it when live is 0; level; first row; last
// row; first column; last column).
int RasterBandOperation_execute(_DB_InstanceRecord* conn, int rasterband_id, int first, int last,
                                const ENVELOPE* range, int live, const char16_t* sql);

// Where the band's first pixel falls in its tile grid: pixel offsets and tile indices; all 0 for an empty
// extent or a corner on the block origin.
void S_calculate_offset(const _TZ_RasterBandRecord* band, int* x_offset, int* y_offset, int* tile_col,
                        int* tile_row);
}
