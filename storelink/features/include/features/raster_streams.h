// raster_streams.h: the raster column of a stream and its tiles: finding the raster column a query or edit names,
// writing tiles through the stream's tile insert (commit every 4 MiB of tile bytes outside a user transaction),
// marking conflicting tiles, and reading tiles back: the tile query of a raster constraint (bands, level, tile
// range) and the pixel query of one band and level, both fetched in arrays into one buffer and handed out by
// pointer.
//
// A stored tile (block_data) is a 4-byte little-endian length, then that many bytes. Tiles read back are checked
// against their slot and the bytes fetched: a damaged value answers -295 and nothing is handed out.
// Shared rules: 0 = success, -4 after the last tile, a negative TZ_ERROR_CODES value otherwise; a DBMS failure
// fills the stream's extended error and logs one line. One thread at a time per stream.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/db_stream.h"
#include "tze/tze_raster_records.h"

// The tile constraint of a raster query: pyramid level, band sequence numbers, an optional tile range (columns x,
// rows y, inclusive) and the interleave word (1 = tiles ordered by row, column, band).
struct _DB_RasterConstraint {
  int32_t level;
  int32_t band_count;
  const int32_t* bands;  // band_count sequence numbers (copied by DB_stream_set_raster_constraint)
  int32_t has_range;
  int32_t min_col, min_row, max_col, max_row;
  int32_t interleave;
};

// A tile position of a raster update, as the raster pipelines hand it over.
struct _DB_TilePosition {
  int32_t rasterband_id;
  int32_t row;
  int32_t col;
  int32_t level;
};

// One tile of an array of tile writes: the 4 bytes at prefix receive the length, the tile's bytes follow them.
struct _DB_TileBlock {
  int32_t rasterband_id;
  int32_t row;
  int32_t col;
  int32_t level;
  unsigned char* prefix;
  int32_t length;
};

constexpr int64_t DB_RASTER_TILE_COMMIT_BYTES = 4194304;

extern "C" {

// Finds among the tables the raster column one of the names designates (a name matches by its column, or "*",
// and by its table when it names one) and makes it the stream's, after checking the current user's access
// (access 0x2 select, 0x4 update, 0x8 insert: -25 without it). Clears the stream's raster column first; tables
// that are unregistered, without the raster flag or without a raster column are skipped. -247 when two tables'
// raster columns are named.
int db_raster_column_init(_DB_StreamRecord* stream, int column_count, char16_t** columns, int table_count,
                          char16_t** tables, int access);
// Prepares the stream's tile insert into its raster column's block table (nothing when it is open). -226 without
// a raster column.
int db_init_insert_raster(_DB_StreamRecord* stream);
// Writes one tile: length bytes at prefix + 4; the 4 bytes at prefix receive the length (little-endian). A length
// of 0 writes nothing. Counts the bytes toward the commit of tile loads.
int DB_execute_insert_tile(_DB_StreamRecord* stream, int unused, int rasterband_id, int row, int col, int level,
                           unsigned char* prefix, int length);
// Writes `count` tiles as that many DB_execute_insert_tile calls would, with the same commits after the same
// tiles, but many tiles per round trip (binary COPY from 32 tiles on). Tiles of length 0 are skipped. 0, or the
// first failure's code (the tiles before the failing array's first tile stay written, as one by one).
int DB_execute_insert_tiles(_DB_StreamRecord* stream, const _DB_TileBlock* tiles, int count);
// Hides the live tile at the position (its band id becomes negative), so that an update can replace it.
int DB_stream_save_conflict_tile(_DB_StreamRecord* stream, const _DB_TilePosition* tile);

// Stores the stream's raster constraint (copied; null clears it), the column and row offsets the tile reads
// subtract from positions, and the tile byte size. The built tile query is kept only while the band count, the
// range flag and the interleave word stay the same. 0, or -12.
int DB_stream_set_raster_constraint(_DB_StreamRecord* stream, const _DB_RasterConstraint* constraint, int col_offset,
                                    int row_offset, int tile_bytes);
// Builds (once) and prepares the tile query of the constraint. -226 without a raster column, -65 without a
// constraint, -294 when the fetch buffer (4 x RASTERBUFSIZE) holds no row.
int DB_stream_init_raster_query(_DB_StreamRecord* stream);
// The next tile of raster_id (another id than the last restarts the query for it). 0, -4, -295, or a fetch error.
int DB_stream_fetch_tile(_DB_StreamRecord* stream, int raster_id, _TZ_RasterTileRecord* tile);
// At most `rows` tile rows in each array fetch of the tile query from its next DB_stream_init_raster_query on (0:
// as many as the fetch buffer holds), so that a reader streaming tiles hands the first ones on before the last
// have come from the server. With 1, each tile is handed out where the server's row holds it, without a copy:
// its bytes stay valid until the stream's next fetch, and nothing else may run on the connection before then.
void DB_stream_set_raster_fetch_rows(_DB_StreamRecord* stream, int rows);
// Prepares (once) and binds the pixel query of one band and level over range (min col, min row, max col, max row;
// at level 0 the offsets are added to it). A stream given only a raster column id (DB_stream_set_rastercolumn_id)
// takes that column first (-226 unknown, -25 without SELECT). -65 without a range, -294 when the buffer holds no
// row.
int DB_stream_query_pixel_data(_DB_StreamRecord* stream, int unused, int rasterband_id, int level,
                               const int64_t range[4], int col_offset, int row_offset, int tile_bytes);
// The next block of the pixel query (row and col may be null). 0, -4, -65 without data outputs, -295, or a fetch
// error.
int DB_stream_next_pixel_data(_DB_StreamRecord* stream, int* row, int* col, const unsigned char** data,
                              int* length);
// The raster id a raster update of the stream's update targets (*raster_id 0 first). With raster_column naming the
// stream's raster column: the row's last value (use_row_id) or the id the one-row set-up noted. Otherwise the rows
// the update selects are read: -235 when none, with raster_column given the first one's id, else -83 when the
// selection names more than one. A multiversion table edited in a state (ssi, state above 0) is read as that
// state sees it (db_stream_state_raster_id): the row of the row id (the set-up's, or the last value with
// use_row_id or a one-row update of id -1), else the rows of the update's where clause; -235 when none, -83
// when more than one, whether raster_column is given or not. -226 without a raster column, -14 without an update
// set-up.
int DB_stream_query_raster_id(_DB_StreamRecord* stream, const _TZ_Registration* reg, struct _SV_StateSelectInfo* ssi,
                              const char16_t* raster_column, void** values, const int16_t* indicators,
                              int use_row_id, int32_t* raster_id);
// Whether an update of a versioned table in state state_id must copy the raster (raster_id) the row it updates
// holds before writing it: *shared 1 when a row version other than the state's own version of that row holds it
// too (a business row, an adds row of another state, or a second adds row of the state), so that the base and
// every other state go on reading it as it is; 0 when the state's own version alone holds it. 0, -226 without a
// raster column, or a statement's code (the stream's extended error set).
int DB_stream_state_raster_shared(_DB_StreamRecord* stream, const _TZ_Registration* reg, int64_t state_id,
                                  int32_t raster_id, int* shared);
// Notes the raster id a one-row update whose row-id column is the raster column targets.
void db_raster_note_raster_id(_DB_StreamRecord* stream, int32_t raster_id);
// The array fetch shared by both queries: executes at the first call of a query, then fetches up to rows-per-fetch
// rows into the buffer. 0, -4 at the end, -295, or the statement's code.
int db_array_fetch_tiles(_DB_StreamRecord* stream);

// Notes the raster a fetched query row names (raster id; 0 or less: a null raster, no bands): its bands are read
// when DB_stream_get_row_bands first asks for them. Nothing when the stream has no raster column.
void db_stream_note_row_raster(_DB_StreamRecord* stream, int32_t raster_id);
// The bands of the raster a query row names, read through the stream's band query (prepared at its first use) and
// kept for DB_stream_get_row_bands until the next row. Nothing when the stream has no raster column. 0, -12, or
// the band query's code (the stream's error filled).
int db_stream_fetch_row_bands(_DB_StreamRecord* stream, int32_t raster_id);
// The bands of the stream's current row, in sequence order, into *bands: a malloc'd array of *count records that
// grows (realloc) when it holds fewer; the caller frees it. *count is 0 for a row without bands. 0, -12, -65, or
// the band query's code when the row's bands are read here.
int DB_stream_get_row_bands(_DB_StreamRecord* stream, _TZ_RasterBandRecord** bands, int32_t* count);
// The raster id the stream's current query row names (0 without one, or without a raster column): a reader of that
// raster's bands takes them from DB_stream_get_row_bands, read at most once a row.
int32_t DB_stream_row_raster_id(const _DB_StreamRecord* stream);
}

// The positions of every stored tile of one band at one level, without their bytes: rows and columns less the
// offsets (given at level 0, as the pixel query takes them), as pairs (row, col) appended to *positions. Bounded by
// what is stored, whatever the band's size says. 0, -12, -226 as the pixel query, or the query's code.
int DB_stream_get_tile_positions(_DB_StreamRecord* stream, int rasterband_id, int level, int col_offset,
                                 int row_offset, std::vector<std::pair<int32_t, int32_t>>* positions);

// An edit stream's set-up (insert, update): makes the raster column that the names designate in the table (client
// form, or the registration's owner.table when null) the stream's, with the access bit checked, and prepares its
// tile insert; a table without the raster flag clears the stream's raster column. 0 or the raster column's code.
int edit_raster_column(_DB_StreamRecord* stream, const char16_t* table, const _TZ_Registration* reg, int count,
                       char16_t** names, int access);
