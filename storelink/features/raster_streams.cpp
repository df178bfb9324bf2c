// raster_streams.cpp: a stream's raster column: finding it, writing and hiding tiles, and the tile and pixel
// queries that read tiles back in arrays.
#include "features/raster_streams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/db_services.h"
#include "core/layer_cache.h"
#include "core/layer_hooks.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "core/statement.h"
#include "edit_values.h"
#include "query_internal.h"
#include "raster/raster_bands.h"
#include "raster_versions.h"
#include "raster/raster_columns.h"
#include "raster/raster_tables.h"
#include "raster/raster_tiles.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_string.h"

// One tile row of the fetch buffer: its integers and where its bytes lie (in the buffer at offset, or, when each
// fetch takes one row, in the statement's current row itself: direct).
struct RasterFetchRow {
  // In pixel mode band and level are copied from the request, and types and pixels stay 0, because
  // that query does not select them.
  int32_t band, level, row, col, types, pixels;
  // Points past the 4-byte length prefix, to the first tile byte.
  size_t offset;
  // The tile's bytes without the prefix.
  int32_t length;
  // Unlike offset, this points at the prefix itself, so readers add 4. Null when the bytes were
  // copied into the buffer.
  const unsigned char* direct;
};

// All raster state of one stream: its column, the prepared writes and reads, and the fetch buffer.
// raster_state makes it on first use and release_raster_stream frees it. The tile query and the
// pixel query share one statement and one buffer, so setting up one ends the other.
struct _DB_RasterStream {
  // The raster column (no spatial reference) and its tables in SQL form; id 0: none.
  _TZ_RasterColumnRecord column{};
  std::u16string band_table, block_table;
  // Tile insert and its commit count.
  std::unique_ptr<db::Statement> insert;
  // The same insert over parameter arrays (column-wise, the blocks at a fixed stride), and their room.
  std::unique_ptr<db::Statement> insert_array;
  std::vector<int32_t> array_ints;  // band ids, levels, rows, columns: four arrays of the segment's size
  // The byte length of each block with its prefix, and a zero indicator per row that marks the
  // integers as not null.
  std::vector<SQLLEN> array_lengths, array_zero;
  std::vector<unsigned char> array_blocks;
  // Counts tile bytes without their prefixes, and only outside a user transaction.
  int64_t bytes_since_commit = 0;
  int64_t commit_bytes = DB_RASTER_TILE_COMMIT_BYTES;
  // The update that hides a tile by negating its band id.
  std::unique_ptr<db::Statement> conflict;
  std::unique_ptr<db::Statement> positions;  // the tile positions of a band and level
  // The constraint and what the reads subtract and size by.
  bool constrained = false;
  // Its bands pointer is set to the vector below, so it does not depend on the caller's array.
  _DB_RasterConstraint constraint{};
  std::vector<int32_t> bands;
  // The offsets are subtracted from stored tile rows and columns before they are handed out.
  int col_offset = 0, row_offset = 0, tile_bytes = 0;
  // The tile statement shared by the two queries, its text and what it binds.
  std::unique_ptr<db::Statement> tiles;
  // The connection keeps tile queries under this text. Empty means the query has to be built again
  // before use.
  std::u16string tile_text;
  // True while tiles holds the pixel query, whose columns and parameters differ from those of the
  // tile query.
  bool pixel_mode = false;
  // The raster whose tiles are being read; 0 before the first fetch.
  int bound_raster = 0;
  int pixel_band = 0, pixel_level = 0, pixel_range[4] = {0, 0, 0, 0};  // min col, min row, max col, max row
  // The block size the pixel query's buffer was made for; 0 makes the next set-up size it again.
  int block_size = 0;
  // The fetch buffer: rows_per_fetch slots of slot bytes.
  std::vector<unsigned char> buffer;
  std::vector<RasterFetchRow> rows;
  size_t slot = 0;
  int rows_per_fetch = 0;
  int fetch_rows_cap = 0;  // the tile query's rows per fetch at most (0: the buffer's)
  // Running totals since the query was executed, not positions in the buffer; next_fetched_row
  // turns next_row into a slot.
  int rows_fetched = 0, next_row = 0;
  bool executed = false;
  bool at_end = false;  // the query's rows are all fetched (its result is closed)
  int32_t noted_raster = 0;  // the raster id a one-row update set-up noted
  // The band query of a query's rows, the raster of the row fetched last and its bands (none for a null raster),
  // read when they are first asked for.
  std::unique_ptr<db::Statement> band_query;
  int32_t row_raster = 0;
  // Starts true: with no row noted there are no bands to read.
  bool row_bands_read = true;
  std::vector<_TZ_RasterBandRecord> row_bands;
};

namespace {

// The stream's tile query goes to its connection, prepared, for the next stream that asks it (a client reading
// windows sets up a stream or a query for each).
void let_go_tile_query(_DB_StreamRecord* stream, _DB_RasterStream* r) {
  // A pixel query is not kept: it has no text to be found by. The text and the statement are moved
  // out together, so the stream cannot use a query it gave away.
  if (r->tiles != nullptr && !r->pixel_mode && !r->tile_text.empty() && stream->conn != nullptr)
    db_raster_keep_tile_query(stream->conn, std::move(r->tile_text), std::move(r->tiles));
  r->tiles.reset();
  r->tile_text.clear();
}

// The tile query is handed over before the delete, which would otherwise destroy it with the rest.
void release_raster_stream(_DB_StreamRecord* stream) {
  if (stream->raster_stream != nullptr) let_go_tile_query(stream, stream->raster_stream);
  delete stream->raster_stream;
  stream->raster_stream = nullptr;
}

// The constructor of the static object below installs the hook when the program loads, so the core
// can free this state through a function pointer.
struct HookSetter {
  HookSetter() { db_layer_hooks.release_raster_stream = release_raster_stream; }
} hook_setter;

// Returns null when there is no memory; callers turn that into TZE_OUT_OF_SVMEM.
_DB_RasterStream* raster_state(_DB_StreamRecord* stream) {
  if (stream->raster_stream == nullptr) stream->raster_stream = new (std::nothrow) _DB_RasterStream;
  return stream->raster_stream;
}

bool has_column(const _DB_StreamRecord* stream) {
  return stream->raster_stream != nullptr && stream->raster_stream->column.rastercolumn_id > 0;
}

// Reports the error while the statement still exists, then drops it. The members' users test for
// null, so their next call prepares a new statement instead of reusing the failed one. Returns
// code unchanged, which lets callers return in one step.
int failed(_DB_StreamRecord* stream, std::unique_ptr<db::Statement>& st, const char* who, int code) {
  edit_statement_failed(stream, *st, who, code);
  st.reset();
  return code;
}

// S_contain_raster_column: the position of the first name designating the raster column, or -1.
int contains_raster_column(_DB_StreamRecord* stream, int count, char16_t** names, const _TZ_RasterColumnRecord& rc) {
  _DB_InstanceRecord* conn = stream->conn;
  for (int i = 0; i < count; ++i) {
    // Null entries are passed over; the index returned still counts them.
    if (names[i] == nullptr) continue;
    char16_t db[DB_NAME_DATABASE_LEN] = {0}, owner[DB_NAME_OWNER_LEN] = {0}, table[DB_NAME_TABLE_LEN] = {0},
             column[DB_NAME_COLUMN_LEN] = {0};
    // A name that does not parse as a column, such as an expression, cannot designate the raster
    // column and is no error.
    if (db_parse_column_name(conn, names[i], stream->user, db, owner, table, column) != 0) continue;
    // A star stands for all columns, so "*" matches here, while "t.*" matches only if t is the
    // raster column's table.
    const bool star = column[0] == u'*' && column[1] == 0;
    if (!star && db_compare_names(conn, column, rc.raster_column) != 0) continue;
    // A name without a table matches on the column alone.
    if (table[0] != 0 &&
        !db_are_tables_equal(owner, table, db, rc.owner, rc.table_name, rc.database_name))
      continue;
    return i;
  }
  return -1;
}

// The 32-bit little-endian length in front of a stored tile.
uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift, so a high top byte does not run into the sign bit.
  // Bytes 10 01 00 00 (hex) give 272.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Sizes the fetch buffer for rows of row_size bytes of which slot hold the block, at most `cap` rows (0: as many as
// buffer_size holds). -294 when none fits.
int size_buffer(_DB_StreamRecord* stream, _DB_RasterStream* r, int64_t buffer_size, int64_t row_size, size_t slot,
                int cap = 0) {
  // Also guards the division below against a zero row size.
  if (row_size <= 0 || buffer_size < row_size) return TZE_RASTER_BUFFER_TOO_SMALL;
  // row_size is what a row counts for, slot what is allocated for it. With 65536 bytes and rows of
  // 16484 the result is 3 rows.
  int64_t rows = buffer_size / row_size;
  // rows_per_fetch is an int, so a larger count could not be stored.
  if (rows > INT32_MAX) return TZE_RASTER_BUFFER_TOO_SMALL;
  // A capped reader (a streamed window) gets the room it uses: the buffer is made for every new stream.
  if (cap > 0 && rows > cap) rows = cap;
  try {
    r->buffer.resize(size_t(rows) * slot);
    r->rows.resize(size_t(rows));
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_SVMEM;
  }
  (void)stream;
  r->slot = slot;
  r->rows_per_fetch = int(rows);
  return 0;
}

// Makes the next fetch bind and execute the query again from its first row. The statement and the
// buffer stay. Needed after any change of raster, range or constraint.
void clear_counters(_DB_RasterStream* r) {
  r->rows_fetched = r->next_row = 0;
  r->executed = false;
  r->at_end = false;
}

// The tile query's text for the constraint.
std::u16string tile_query_text(const _DB_RasterStream* r) {
  // The environment variable only adds line breaks. They are part of the text, and so of the key
  // under which the connection keeps the query.
  const char16_t* nl = std::getenv("TZEPRETTYSQL") != nullptr ? u"\n" : u"";
  // db_array_fetch_tiles reads these columns by position, with block_data as the seventh. A change
  // in the order here needs the same change there.
  std::u16string s = u"SELECT   blk.rasterband_id, rrd_factor, row_nbr, col_nbr, band_types, block_width*block_height, "
                     u"block_data, sequence_nbr ";
  s += nl;
  s += u"FROM " + r->band_table + u" bnd, " + r->block_table + u" blk " + nl;
  s += u"WHERE blk.rasterband_id = bnd.rasterband_id AND raster_id = ? ";
  s += nl;
  const _DB_RasterConstraint& c = r->constraint;
  // Band numbers are parameters, so only their count shapes the text: one gives "= ?", three give
  // "IN (?, ?, ?)", and none leaves the bands unrestricted.
  if (c.band_count == 1) {
    s += u"AND sequence_nbr = ? ";
  } else if (c.band_count > 1) {
    s += u"AND (sequence_nbr IN (?";
    for (int i = 1; i < c.band_count; ++i) s += u", ?";
    s += u")) ";
  }
  s += nl;
  s += u"AND rrd_factor = ?";
  // Rows come before columns here, and bind_tile_query has to bind in the same order.
  if (c.has_range) s += u" AND ( row_nbr >= ? AND row_nbr <= ?  AND col_nbr >= ? AND col_nbr <= ?  ) ";
  s += nl;
  // Interleave 1 returns the bands of one tile position next to each other; otherwise a band's
  // tiles come complete before the next band starts.
  s += c.interleave == 1 ? u" ORDER BY row_nbr, col_nbr, sequence_nbr" : u" ORDER BY sequence_nbr, row_nbr, col_nbr";
  return s;
}

// Binds by position, in the order of the question marks in tile_query_text: raster, bands, level,
// then the range. The two functions have to change together.
void bind_tile_query(_DB_RasterStream* r) {
  db::Statement& st = *r->tiles;
  st.reset();
  st.bind(int32_t(r->bound_raster));
  // Holds as many values as the constraint's band_count, which keeps the number of parameters
  // equal to that in the text.
  for (int32_t b : r->bands) st.bind(b);
  st.bind(int32_t(r->constraint.level));
  if (r->constraint.has_range)
    st.bind(r->constraint.min_row).bind(r->constraint.max_row).bind(r->constraint.min_col).bind(r->constraint.max_col);
}

// The range is stored as min col, min row, max col, max row, but the query asks for rows first,
// hence indexes 1 and 3 before 0 and 2. A range of {2, 5, 4, 9} binds rows 5 to 9 and columns 2 to
// 4.
void bind_pixel_query(_DB_RasterStream* r) {
  db::Statement& st = *r->tiles;
  st.reset();
  st.bind(int32_t(r->pixel_band)).bind(int32_t(r->pixel_level));
  st.bind(int32_t(r->pixel_range[1])).bind(int32_t(r->pixel_range[3]));
  st.bind(int32_t(r->pixel_range[0])).bind(int32_t(r->pixel_range[2]));
}

// The next row of the buffer: fetches more when every fetched row is handed out.
int next_fetched_row(_DB_StreamRecord* stream, const RasterFetchRow** out) {
  _DB_RasterStream* r = stream->raster_stream;
  // Each fetch starts again at slot 0, and all but the last fill the buffer, so the remainder of
  // next_row by rows_per_fetch is the slot. With 3 rows per fetch, row 4 (counted from 0) is slot
  // 1 of the second fetch. The pointer handed out holds until the next refill.
  if (r->next_row >= r->rows_fetched) {
    int status = db_array_fetch_tiles(stream);
    if (status != 0) return status;
  }
  *out = &r->rows[size_t(r->next_row % r->rows_per_fetch)];
  ++r->next_row;
  return 0;
}

// Drops the stream's raster column with every statement prepared on its tables (its tile query kept by the connection).
void forget_column(_DB_StreamRecord* stream, _DB_RasterStream* r) {
  // Comes first because the statement can be kept only while its text is still there. The
  // constraint, the offsets and the cap on fetched rows are left alone, as they do not depend on
  // the column.
  let_go_tile_query(stream, r);
  r->column = _TZ_RasterColumnRecord{};
  r->band_table.clear();
  r->block_table.clear();
  r->insert.reset();
  r->insert_array.reset();
  r->conflict.reset();
  r->positions.reset();
  r->tiles.reset();
  r->tile_text.clear();
  // Its text names the old band table, so it cannot serve another column.
  r->band_query.reset();
  r->row_raster = 0;
  r->row_bands_read = true;
  r->row_bands.clear();
  r->pixel_mode = false;
  r->bytes_since_commit = 0;
  r->commit_bytes = DB_RASTER_TILE_COMMIT_BYTES;
}

// Makes rc (no spatial reference kept) the stream's raster column, with its band and block tables.
int take_column(_DB_StreamRecord* stream, _DB_RasterStream* r, const _TZ_RasterColumnRecord& rc) {
  // The table names are made before the column is set, so after a failure has_column still answers
  // no.
  int status = db_raster_band_block_tables(stream->conn, rc, &r->band_table, &r->block_table);
  if (status != 0) return status;
  r->column = rc;
  // The copied pointer refers to a spatial reference that the stream does not own.
  r->column.coordref = nullptr;
  TZS_wstrlcpy(stream->attr.raster_column, rc.raster_column);
  stream->rastercolumn_id = rc.rastercolumn_id;
  return 0;
}

// A stream that was given only a raster column id (DB_stream_set_rastercolumn_id, as a session's private stream
// is) takes that column for its tile reads, when the current user may read it (-25 otherwise).
int column_of_id(_DB_StreamRecord* stream) {
  // Nothing to do without an id, or when the column is already in place, so the readers can call
  // this each time at no cost.
  const int id = stream->rastercolumn_id;
  if (id <= 0 || (stream->raster_stream != nullptr && stream->raster_stream->column.rastercolumn_id == id)) return 0;
  _DB_RasterStream* r = raster_state(stream);
  if (r == nullptr) return TZE_OUT_OF_SVMEM;
  // From here until take_column succeeds the stream has no column, so a refused or failed lookup
  // leaves nothing to read with, and the next call tries again.
  forget_column(stream, r);
  stream->rastercolumn_id = id;
  _TZ_RasterColumnRecord rc{};
  int status = DB_rastercolumn_get_info_by_id(stream->conn, stream, id, &rc);
  if (status != 0) return status;
  // Fills the permissions tested on the next line.
  if ((status = db_rastercolumn_get_access(stream->conn, stream->user, &rc)) != 0) return status;
  if ((rc.permissions & TZ_RASTER_PERM_SELECT) == 0) return TZE_NO_PERMISSIONS;
  return take_column(stream, r, rc);
}

}  // namespace

extern "C" {

// Finds the one raster column that an operation on these tables and columns touches, and makes it
// the stream's. Tables that are not registered, have no raster column, or whose raster column is
// not named are passed over. Finding none is a success that leaves rastercolumn_id 0.
int db_raster_column_init(_DB_StreamRecord* stream, int column_count, char16_t** columns, int table_count,
                          char16_t** tables, int access) {
  if (stream == nullptr || stream->conn == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = stream->conn;
  // The old column is cleared before any check that can fail, so an error does not leave the
  // stream on the column of its last operation.
  stream->attr.raster_column[0] = 0;
  stream->rastercolumn_id = 0;
  _DB_RasterStream* r = raster_state(stream);
  if (r == nullptr) return TZE_OUT_OF_SVMEM;
  forget_column(stream, r);
  if (columns == nullptr && column_count > 0) return TZE_INVALID_POINTER;
  for (int t = 0; t < table_count; ++t) {
    if (tables == nullptr || tables[t] == nullptr) return TZE_INVALID_POINTER;
    _TZ_Registration reg{};
    // Any failure of this lookup is taken to mean that the table is not a registered one.
    if (db_registration_get_by_name(conn, tables[t], &reg) != 0) continue;
    if ((reg.object_flags & TZ_REG_RASTER) == 0) continue;
    _TZ_RasterColumnRecord rc{};
    int status = DB_rastercolumn_get_info_by_name(conn, stream, tables[t], nullptr, stream->user, &rc);
    if (status == TZE_RASTER_COLUMN_NOEXIST) continue;
    // A missing permission is let through for now: it matters only if the operation names the
    // raster column, which is tested next.
    if (status != 0 && status != TZE_NO_PERMISSIONS) return status;
    if (contains_raster_column(stream, column_count, columns, rc) < 0) continue;
    if ((status = db_rastercolumn_get_access(conn, stream->user, &rc)) != 0) return status;
    // One of the bits in access is enough.
    if ((rc.permissions & access) == 0) return TZE_NO_PERMISSIONS;
    // A stream holds a single raster column, so a second match is an error.
    if (r->column.rastercolumn_id > 0) return TZE_MULTIPLE_RASTER_COLS;
    if ((status = take_column(stream, r, rc)) != 0) return status;
  }
  return 0;
}

// Prepares the single-tile insert once and returns at once on later calls, so each tile write can
// call it. forget_column and a failed insert drop the statement, which makes the next call prepare
// it again.
int db_init_insert_raster(_DB_StreamRecord* stream) {
  if (stream == nullptr || stream->conn == nullptr) return TZE_INVALID_POINTER;
  if (!has_column(stream)) return TZE_RASTER_COLUMN_NOEXIST;
  _DB_RasterStream* r = stream->raster_stream;
  if (r->insert != nullptr) return 0;
  r->insert.reset(new (std::nothrow) db::Statement(stream->conn));
  if (r->insert == nullptr) return TZE_OUT_OF_SVMEM;
  int status = r->insert->prepare(u"INSERT INTO " + r->block_table +
                                  u" (rasterband_id, rrd_factor, row_nbr, col_nbr, block_data) VALUES (?, ?, ?, ?, ?)");
  return status != 0 ? failed(stream, r->insert, "db_bind_insert_raster Bind Error (%d)\n", status) : 0;
}

// Writes one tile. prefix points at 4 free bytes followed by length bytes of tile data; the length
// is written into those bytes and the whole stored as the block, which db_array_fetch_tiles checks
// on reading. The unnamed argument is not used.
int DB_execute_insert_tile(_DB_StreamRecord* stream, int, int rasterband_id, int row, int col, int level,
                           unsigned char* prefix, int length) {
  if (stream == nullptr || stream->conn == nullptr) return TZE_INVALID_POINTER;
  // An empty tile is not stored. Readers would reject a block with a length of 0.
  if (length == 0) return 0;
  // Leaves room for the prefix, so length + 4 still fits 32 bits.
  if (length < 0 || length > INT32_MAX - 4) return TZE_INVALID_PARAM_VALUE;
  if (prefix == nullptr) return TZE_INVALID_POINTER;
  int status = db_init_insert_raster(stream);
  if (status != 0) return status;
  _DB_RasterStream* r = stream->raster_stream;
  // Lowest byte first, as le32 reads it: 272 is stored as 10 01 00 00 (hex).
  for (int i = 0; i < 4; ++i) prefix[i] = static_cast<unsigned char>((uint32_t(length) >> (8 * i)) & 0xff);
  db::Statement& st = *r->insert;
  st.reset();
  st.bind(int32_t(rasterband_id)).bind(int32_t(level)).bind(int32_t(row)).bind(int32_t(col));
  st.bind_bytes(prefix, size_t(length) + 4);
  if ((status = st.execute()) != 0) return failed(stream, r->insert, "DB_execute_insert_tile Error (%d)\n", status);
  _DB_InstanceRecord* conn = stream->conn;
  // Outside a user transaction the commit control is called once commit_bytes of tile data have
  // gathered. Inside one it is called for each tile, so that each counts as an operation.
  if (!db_is_user_trans(conn)) {
    r->bytes_since_commit += length;
    if (r->bytes_since_commit < r->commit_bytes) return 0;
    r->bytes_since_commit = 0;
  }
  if ((status = DB_trans_auto_commit_control(conn)) != 0) {
    db_copy_dberrno_to_stream(conn, stream);
    TZS_print_tzeerr(conn->errlog, 1, "DB_execute_insert_tile Error (%d)\n", status);
    r->insert.reset();
  }
  return status;
}

// Writes many tiles with array inserts, while keeping the commit points that
// DB_execute_insert_tile would have reached tile by tile. The tiles are split into arrays that end
// where a commit is due or the room is used up.
int DB_execute_insert_tiles(_DB_StreamRecord* stream, const _DB_TileBlock* tiles, int count) {
  if (stream == nullptr || stream->conn == nullptr) return TZE_INVALID_POINTER;
  if (count <= 0) return 0;
  if (tiles == nullptr) return TZE_INVALID_POINTER;
  // The whole list is checked before the first insert, so a bad entry does not leave part of the
  // tiles written.
  for (int i = 0; i < count; ++i) {
    if (tiles[i].length < 0 || tiles[i].length > INT32_MAX - 4) return TZE_INVALID_PARAM_VALUE;
    if (tiles[i].length > 0 && tiles[i].prefix == nullptr) return TZE_INVALID_POINTER;
  }
  // Reports a stream without a raster column; the writes below use insert_array.
  int status = db_init_insert_raster(stream);
  if (status != 0) return status;
  _DB_RasterStream* r = stream->raster_stream;
  _DB_InstanceRecord* conn = stream->conn;
  if (r->insert_array == nullptr) {
    r->insert_array.reset(new (std::nothrow) db::Statement(conn));
    if (r->insert_array == nullptr) return TZE_OUT_OF_SVMEM;
    status = r->insert_array->prepare(u"INSERT INTO " + r->block_table +
                                      u" (rasterband_id, rrd_factor, row_nbr, col_nbr, block_data) VALUES (?, ?, ?, ?, ?)");
    if (status != 0) return failed(stream, r->insert_array, "db_bind_insert_raster Bind Error (%d)\n", status);
  }
  // The room of one array: its blocks copied at the stride of its largest, so the arrays stay a few MiB whatever
  // the tiles' sizes.
  constexpr size_t kArrayBytes = size_t(8) << 20;
  int next = 0;
  while (next < count) {
    // One array: the tiles up to the one after which the tile-by-tile writes would commit (4 MiB of tile bytes
    // outside a user transaction, the autocommit interval's operations inside one), or up to the room.
    const bool user = db_is_user_trans(conn) != 0;
    // Starts from what earlier calls left uncommitted, so the commit point does not depend on how
    // the tiles are split over calls.
    int64_t bytes = r->bytes_since_commit;
    // With an interval of 1000 and a counter at 990, the array ends after 10 tiles. Without an
    // interval there is no such limit.
    const int64_t ops_left =
        user && conn->autocommit_interval > 0 ? int64_t(conn->autocommit_interval) - conn->op_counter : INT64_MAX;
    int64_t ops = 0;
    size_t stride = 0;
    std::vector<int> rows;
    int end = next;
    while (end < count) {
      const _DB_TileBlock& t = tiles[end];
      // Empty tiles are passed over, as in the single insert, and take no place in the array.
      if (t.length == 0) {
        ++end;
        continue;
      }
      // One larger tile widens the stride for the whole array, so the room is tested with the new
      // stride. Three tiles of 1 MiB and one of 3 MiB would need 4 times 3 MiB, more than the 8
      // allowed, and the large tile starts the next array.
      const size_t need = std::max(stride, size_t(t.length) + 4);
      // The first tile is taken whatever its size. Otherwise a tile larger than the room would
      // keep the loop from advancing.
      if (!rows.empty() && need * (rows.size() + 1) > kArrayBytes) break;
      stride = need;
      rows.push_back(end++);
      // Tested after the tile is added: the tile that reaches the limit belongs to this array, and
      // the commit follows it.
      if (user ? ++ops >= ops_left : (bytes += t.length) >= r->commit_bytes) break;
    }
    next = end;
    // Only empty tiles were left, so the outer loop ends here.
    if (rows.empty()) continue;
    const size_t n = rows.size();
    try {
      r->array_ints.resize(4 * n);
      r->array_lengths.resize(n);
      r->array_zero.assign(n, 0);
      // Grows but does not shrink, so later arrays reuse the room.
      if (r->array_blocks.size() < n * stride) r->array_blocks.resize(n * stride);
    } catch (const std::bad_alloc&) {
      return TZE_OUT_OF_SVMEM;
    }
    for (size_t k = 0; k < n; ++k) {
      const _DB_TileBlock& t = tiles[rows[k]];
      // Written into the caller's buffer, as in the single insert, and then copied along with the
      // tile.
      for (int b = 0; b < 4; ++b) t.prefix[b] = static_cast<unsigned char>((uint32_t(t.length) >> (8 * b)) & 0xff);
      // Four arrays one after the other. With n = 3 the bands are at 0 to 2, the levels at 3 to 5,
      // the rows at 6 to 8 and the columns at 9 to 11.
      r->array_ints[k] = t.rasterband_id;
      r->array_ints[n + k] = t.level;
      r->array_ints[2 * n + k] = t.row;
      r->array_ints[3 * n + k] = t.col;
      r->array_lengths[k] = SQLLEN(t.length) + 4;
      std::memcpy(r->array_blocks.data() + k * stride, t.prefix, size_t(t.length) + 4);
    }
    db::Statement& st = *r->insert_array;
    // The buffers are bound again for each array, because resizing may have moved them and the
    // stride and n change.
    st.reset();
    for (int c = 0; c < 4; ++c)
      st.bind_buffer(SQL_C_SLONG, SQL_INTEGER, 0, r->array_ints.data() + size_t(c) * n, 0, r->array_zero.data());
    // The driver steps from block to block by the stride and takes each one's real size from
    // array_lengths, so the filler behind a short tile is not stored.
    st.bind_buffer(SQL_C_BINARY, SQL_LONGVARBINARY, SQLULEN(stride), r->array_blocks.data(), SQLLEN(stride),
                   r->array_lengths.data());
    if ((status = n == 1 ? st.execute() : st.execute_array(n)) != 0)
      return failed(stream, r->insert_array, "DB_execute_insert_tile Error (%d)\n", status);
    // The commit counting of the tiles one by one: only the array's last tile can reach a commit.
    if (!user) {
      // Kept even when no commit is due, so that the next array or call counts on from it.
      r->bytes_since_commit = bytes;
      if (bytes < r->commit_bytes) continue;
      r->bytes_since_commit = 0;
      status = DB_trans_auto_commit_control(conn);
    } else {
      // One call per tile, so the operation count advances by n just as with single inserts.
      for (size_t k = 0; k < n && status == 0; ++k) status = DB_trans_auto_commit_control(conn);
    }
    if (status != 0) {
      db_copy_dberrno_to_stream(conn, stream);
      TZS_print_tzeerr(conn->errlog, 1, "DB_execute_insert_tile Error (%d)\n", status);
      r->insert_array.reset();
      return status;
    }
  }
  return 0;
}

// Hides a tile without deleting it: a tile of band 7 gets band id -7, which frees its position in
// band 7 for another tile. The statement is prepared once per column.
int DB_stream_save_conflict_tile(_DB_StreamRecord* stream, const _DB_TilePosition* tile) {
  if (stream == nullptr || stream->conn == nullptr || tile == nullptr) return TZE_INVALID_POINTER;
  if (!has_column(stream)) return TZE_RASTER_COLUMN_NOEXIST;
  _DB_RasterStream* r = stream->raster_stream;
  int status = 0;
  if (r->conflict == nullptr) {
    r->conflict.reset(new (std::nothrow) db::Statement(stream->conn));
    if (r->conflict == nullptr) return TZE_OUT_OF_SVMEM;
    status = r->conflict->prepare(u"UPDATE /*+AVOID_FULL(" + r->block_table + u")*/ " + r->block_table +
                                  u" SET    rasterband_id = -rasterband_id WHERE  rasterband_id = ?   AND  "
                                  u"rrd_factor = ?   AND  row_nbr = ?   AND  col_nbr = ? ");
    if (status != 0) return failed(stream, r->conflict, "DB_stream_save_conflict_tile Error (%d)\n", status);
  }
  db::Statement& st = *r->conflict;
  st.reset();
  st.bind(int32_t(tile->rasterband_id)).bind(int32_t(tile->level)).bind(int32_t(tile->row)).bind(int32_t(tile->col));
  if ((status = st.execute()) != 0)
    return failed(stream, r->conflict, "DB_stream_save_conflict_tile Error (%d)\n", status);
  return 0;
}

// Sets what the tile query selects and how its results are shifted and sized. Call it before
// DB_stream_init_raster_query, which refuses a stream without a constraint. A null c removes the
// constraint.
int DB_stream_set_raster_constraint(_DB_StreamRecord* stream, const _DB_RasterConstraint* c, int col_offset,
                                    int row_offset, int tile_bytes) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  if (c != nullptr && (c->band_count < 0 || (c->band_count > 0 && c->bands == nullptr)))
    return TZE_INVALID_PARAM_VALUE;
  _DB_RasterStream* r = raster_state(stream);
  if (r == nullptr) return TZE_OUT_OF_SVMEM;
  // Compares only what changes the query's text: the band count, the presence of a range and the
  // order. Band numbers, level and range limits are bound, so new values can use the prepared
  // statement.
  const bool same_shape = (c == nullptr && !r->constrained) ||
                          (c != nullptr && r->constrained && c->band_count == r->constraint.band_count &&
                           (c->has_range != 0) == (r->constraint.has_range != 0) &&
                           c->interleave == r->constraint.interleave);
  // An empty text makes the next set-up build the query again.
  if (!same_shape) r->tile_text.clear();
  r->constrained = c != nullptr;
  r->bands.clear();
  if (c != nullptr) {
    r->constraint = *c;
    try {
      r->bands.assign(c->bands, c->bands + c->band_count);
    } catch (const std::bad_alloc&) {
      // Without its bands the constraint would not fit the query's parameters, so the stream
      // counts as unconstrained.
      r->constrained = false;
      return TZE_OUT_OF_SVMEM;
    }
    r->constraint.bands = r->bands.data();
  }
  r->col_offset = col_offset;
  r->row_offset = row_offset;
  r->tile_bytes = tile_bytes;
  return 0;
}

// Prepares the tile query and its buffer; nothing is executed before the first
// DB_stream_fetch_tile. The column and the constraint have to be set first.
int DB_stream_init_raster_query(_DB_StreamRecord* stream) {
  if (stream == nullptr || stream->conn == nullptr) return TZE_INVALID_POINTER;
  if (!has_column(stream)) return TZE_RASTER_COLUMN_NOEXIST;
  _DB_RasterStream* r = stream->raster_stream;
  // Without a constraint the query would have no level to bind.
  if (!r->constrained) return TZE_INVALID_POINTER;
  if (r->tile_bytes <= 0) return TZE_INVALID_PARAM_VALUE;
  int status = 0;
  // The statement is used again if the text still holds and the pixel query has not taken its
  // place.
  if (r->tile_text.empty() || r->pixel_mode || r->tiles == nullptr) {
    r->tile_text = tile_query_text(r);
    // A statement that another stream left on the connection with the same text saves the prepare.
    r->tiles = db_raster_take_tile_query(stream->conn, r->tile_text);
    if (r->tiles == nullptr) {
      r->tiles.reset(new (std::nothrow) db::Statement(stream->conn));
      if (r->tiles == nullptr) return TZE_OUT_OF_SVMEM;
      r->tiles->prepared_stream();
      if ((status = r->tiles->prepare(r->tile_text)) != 0)
        return failed(stream, r->tiles, "S_prepare_raster_query Error (%d)\n", status);
    }
  }
  r->pixel_mode = false;
  // Any raster id other than 0 now counts as new in DB_stream_fetch_tile.
  r->bound_raster = 0;
  clear_counters(r);
  const int64_t buffer_size = 4 * int64_t(stream->spec[DB_STREAM_SPEC_LEN - 1]);
  // A row counts as its tile plus 100 bytes, while its slot holds the tile and the 4-byte prefix.
  // With tile_bytes 16384 and 65536 bytes of buffer, 3 rows are fetched at a time.
  const int64_t row_size = int64_t(r->tile_bytes) + 100;
  status = size_buffer(stream, r, buffer_size, row_size, size_t(r->tile_bytes) + 4, r->fetch_rows_cap);
  return status;
}

// Takes effect at the next DB_stream_init_raster_query, where the buffer is sized. A cap of 1 also
// lets the tile query hand out a tile without copying it; 0 or less removes the cap.
void DB_stream_set_raster_fetch_rows(_DB_StreamRecord* stream, int rows) {
  _DB_RasterStream* r = stream != nullptr ? raster_state(stream) : nullptr;
  if (r != nullptr) r->fetch_rows_cap = rows > 0 ? rows : 0;
}

// Returns the next tile of raster_id and TZE_FINISHED after the last. The tile's data points into
// the stream's buffer or the statement's row, so it has to be used or copied before the next
// fetch.
int DB_stream_fetch_tile(_DB_StreamRecord* stream, int raster_id, _TZ_RasterTileRecord* tile) {
  if (stream == nullptr || tile == nullptr) return TZE_INVALID_POINTER;
  _DB_RasterStream* r = stream->raster_stream;
  if (r == nullptr || r->tiles == nullptr || r->pixel_mode || r->rows_per_fetch <= 0) return TZE_INVALID_POINTER;
  // Another id starts a new read. The same id goes on where the last call stopped, and after the
  // end it keeps giving TZE_FINISHED until the query is set up again.
  if (raster_id != r->bound_raster) {
    r->bound_raster = raster_id;
    clear_counters(r);
  }
  const RasterFetchRow* row = nullptr;
  int status = next_fetched_row(stream, &row);
  if (status != 0) return status;
  tile->rasterband_id = row->band;
  tile->level = row->level;
  tile->band_types = row->types;
  tile->pixels = row->pixels;
  tile->row = row->row - r->row_offset;
  tile->col = row->col - r->col_offset;
  tile->data = row->direct != nullptr ? row->direct + 4 : r->buffer.data() + row->offset;
  tile->length = row->length;
  return 0;
}

// Sets up the read of one band's tiles at one level, within a range of min col, min row, max col,
// max row in tile positions. DB_stream_next_pixel_data then returns them, in no fixed order, since
// the query has no ORDER BY.
int DB_stream_query_pixel_data(_DB_StreamRecord* stream, int, int rasterband_id, int level, const int64_t range[4],
                               int col_offset, int row_offset, int tile_bytes) {
  if (stream == nullptr || stream->conn == nullptr || range == nullptr) return TZE_INVALID_POINTER;
  if (int status = column_of_id(stream)) return status;
  if (!has_column(stream)) return TZE_RASTER_COLUMN_NOEXIST;
  if (tile_bytes <= 0) return TZE_INVALID_PARAM_VALUE;
  _DB_RasterStream* r = stream->raster_stream;
  r->col_offset = col_offset;
  r->row_offset = row_offset;
  r->pixel_band = rasterband_id;
  r->pixel_level = level;
  for (int i = 0; i < 4; ++i) r->pixel_range[i] = int32_t(range[i]);
  // At level 0 the caller's range lacks the offset that the stored positions carry: columns 2 to 4
  // with col_offset 10 are asked for as 12 to 14.
  if (level == 0) {
    r->pixel_range[0] += col_offset, r->pixel_range[2] += col_offset;
    r->pixel_range[1] += row_offset, r->pixel_range[3] += row_offset;
  }
  int status = 0;
  // Band, level and range are parameters, so further requests on the same column reuse the
  // statement.
  if (!r->pixel_mode || r->tiles == nullptr) {
    r->tiles.reset(new (std::nothrow) db::Statement(stream->conn));
    if (r->tiles == nullptr) return TZE_OUT_OF_SVMEM;
    r->tile_text.clear();  // the tile query is built again when it is asked for next
    status = r->tiles->prepare(u"SELECT /*+AVOID_FULL(" + r->block_table + u")*/ row_nbr, col_nbr, block_data FROM   " +
                               r->block_table +
                               u" WHERE  rasterband_id = ?        AND rrd_factor = ?        AND row_nbr >= ?        "
                               u"AND row_nbr <= ?        AND col_nbr >= ?        AND col_nbr <= ? ");
    if (status != 0) return failed(stream, r->tiles, "DB_stream_query_pixel_data Error (%d)\n", status);
    r->pixel_mode = true;
    // The buffer may still have the tile query's slots, so it has to be sized again.
    r->block_size = 0;
  }
  // The compression bound of the tile, with room for the length and a header.
  const int64_t block = int64_t(double(tile_bytes) * 1.001 + 12.5) + 20;
  // For tile_bytes 16384 the block is 16412 + 20 = 16432 bytes. A smaller tile size later fits the
  // same slots, so the buffer is made again only for a larger one.
  if (block > r->block_size) {
    const int64_t buffer_size = 4 * int64_t(stream->spec[DB_STREAM_SPEC_LEN - 1]) + 32;
    if ((status = size_buffer(stream, r, buffer_size, block + 48, size_t(block))) != 0) return status;
    r->block_size = int(block);
  }
  // The range has changed even where the statement has not, so the query has to be executed again.
  clear_counters(r);
  return 0;
}

// Returns the next tile of the pixel query, TZE_FINISHED after the last. row and col may be null;
// data stays the stream's and holds until the next fetch.
int DB_stream_next_pixel_data(_DB_StreamRecord* stream, int* row, int* col, const unsigned char** data,
                              int* length) {
  if (stream == nullptr || data == nullptr || length == nullptr) return TZE_INVALID_POINTER;
  _DB_RasterStream* r = stream->raster_stream;
  if (r == nullptr || r->tiles == nullptr || !r->pixel_mode) return TZE_INVALID_POINTER;
  const RasterFetchRow* f = nullptr;
  int status = next_fetched_row(stream, &f);
  if (status != 0) return status;
  if (row != nullptr) *row = f->row - r->row_offset;
  if (col != nullptr) *col = f->col - r->col_offset;
  *data = f->direct != nullptr ? f->direct + 4 : r->buffer.data() + f->offset;
  *length = f->length;
  return 0;
}

// Fills the buffer from slot 0 with up to rows_per_fetch tiles, executing the query first if
// needed. It overwrites the rows there, so next_fetched_row calls it only when all of them are
// handed out.
int db_array_fetch_tiles(_DB_StreamRecord* stream) {
  if (stream == nullptr || stream->raster_stream == nullptr) return TZE_INVALID_POINTER;
  _DB_RasterStream* r = stream->raster_stream;
  if (r->tiles == nullptr || r->rows_per_fetch <= 0) return TZE_INVALID_POINTER;
  // The result is already closed, so it is not fetched from again.
  if (r->at_end) return TZE_FINISHED;
  db::Statement& st = *r->tiles;
  int status = 0;
  // Binding waits until now because the raster id is known only at the first fetch.
  if (!r->executed) {
    if (r->pixel_mode) bind_pixel_query(r);
    else bind_tile_query(r);
    if ((status = st.execute()) != 0) return failed(stream, r->tiles, "Error: db_array_fetch_tiles (%d)\n", status);
    r->executed = true;
  }
  // The position of block_data in the two queries.
  const int block_col = r->pixel_mode ? 3 : 7;
  int delivered = 0;
  // The room is tested before the fetch; the other way round, a row would be taken from the result
  // and lost whenever the buffer is full.
  while (delivered < r->rows_per_fetch && (status = st.fetch()) == 0) {
    RasterFetchRow& f = r->rows[size_t(delivered)];
    if (r->pixel_mode) {
      f = RasterFetchRow{0, r->pixel_level, st.int32(1), st.int32(2), 0, 0, 0, 0, nullptr};
      f.band = r->pixel_band;
    } else {
      f = RasterFetchRow{st.int32(1), st.int32(2), st.int32(3), st.int32(4), st.int32(5), st.int32(6), 0, 0, nullptr};
    }
    // The stored length is outside input: it must match the bytes fetched, and they must fit the slot. The value
    // goes from the result straight into its slot; a fetch of one row hands it out where the result holds it, as
    // it stays until the next fetch.
    const unsigned char* value = nullptr;
    SQLLEN got = -1;
    // If the statement cannot show the value in place, the tile is copied like any other.
    if (!r->pixel_mode && r->fetch_rows_cap == 1 && r->rows_per_fetch == 1 && st.bytes_view(block_col, &value, &got)) {
      f.direct = value;
    } else {
      unsigned char* slot = r->buffer.data() + size_t(delivered) * r->slot;
      got = st.bytes_into(block_col, slot, r->slot);
      value = slot;
    }
    // A null or unreadable value counts as no bytes and is rejected below.
    const size_t n = got > 0 ? size_t(got) : 0;
    // The prefix is read only if at least 4 bytes came and the value fits the slot.
    const uint32_t declared = n >= 4 && n <= r->slot ? le32(value) : 0;
    // A stored length of 272 needs exactly 276 bytes. A length of 0 is refused too, since empty
    // tiles are not written.
    if (n < 4 || n > r->slot || declared == 0 || size_t(declared) != n - 4) {
      TZS_print_tzeerr(stream->conn->errlog, 1, "Error: db_array_fetch_tiles (%d)\n", TZE_INVALID_RASTER_DATA);
      st.reset();
      r->executed = false;
      // No row of this round is handed out, not even those before the bad one, and the next fetch
      // executes the query again.
      r->rows_fetched = r->next_row;
      return TZE_INVALID_RASTER_DATA;
    }
    f.offset = size_t(delivered) * r->slot + 4;
    f.length = int32_t(declared);
    ++delivered;
  }
  if (status != 0 && status != TZE_FINISHED) return failed(stream, r->tiles, "Error: db_array_fetch_tiles (%d)\n", status);
  // The end is reported only when a round brings no row. A last, partly filled round is handed out
  // first.
  if (delivered == 0) {
    st.reset();
    r->at_end = true;
    return TZE_FINISHED;
  }
  r->rows_fetched += delivered;
  return 0;
}

// Keeps the id for DB_stream_query_raster_id, which returns it when asked for the stream's own
// raster column without use_row_id. Without raster state the call does nothing.
void db_raster_note_raster_id(_DB_StreamRecord* stream, int32_t raster_id) {
  if (stream != nullptr && stream->raster_stream != nullptr) stream->raster_stream->noted_raster = raster_id;
}

// Finds the raster id held by the row that an update is about to change. A versioned row is looked
// up in the state given by ssi; a caller that names the stream's raster column gets the noted id
// or the one among its values; otherwise the row is selected from the table.
int DB_stream_query_raster_id(_DB_StreamRecord* stream, const _TZ_Registration* reg, _SV_StateSelectInfo* ssi,
                              const char16_t* raster_column, void** values, const int16_t* indicators,
                              int use_row_id, int32_t* raster_id) {
  if (stream == nullptr || stream->conn == nullptr || reg == nullptr || raster_id == nullptr)
    return TZE_INVALID_POINTER;
  *raster_id = 0;
  _DB_InstanceRecord* conn = stream->conn;
  if (!has_column(stream)) return TZE_RASTER_COLUMN_NOEXIST;
  _DB_EditState* e = stream->edit;
  // Only an update that has been set up with its columns has a row to look up.
  if (e == nullptr || (e->operation != kEditUpdateWhere && e->operation != kEditUpdateRow) || e->columns.empty())
    return TZE_OUT_OF_CONTEXT;
  // The last column of the update is the place from which edit_row_id_value reads an id.
  const int last = int(e->columns.size()) - 1;
  // A versioned row's raster is the one of the version its edit state sees (state 0 sees the business table).
  if (reg->registration_id != 0 && (reg->object_flags & TZ_REG_MULTIVERSION) != 0 && ssi != nullptr &&
      ssi->state_id > 0) {
    // An update by condition has no row id, so the null passed here leaves the choice of rows to
    // the stream's own condition.
    if (e->operation == kEditUpdateWhere && !use_row_id) return db_stream_state_raster_id(stream, reg, ssi, nullptr, raster_id);
    // A row id of -1 in the edit state means that it comes with the caller's values.
    const int32_t id = e->row_id == -1 || use_row_id ? edit_row_id_value(e, indicators, values, last) : e->row_id;
    return db_stream_state_raster_id(stream, reg, ssi, &id, raster_id);
  }
  if (raster_column != nullptr && db_compare_names(conn, raster_column, stream->attr.raster_column) == 0) {
    *raster_id = use_row_id ? edit_row_id_value(e, indicators, values, last) : stream->raster_stream->noted_raster;
    return 0;
  }
  char16_t column[DB_SQL_NAME_LEN], rowid[DB_SQL_NAME_LEN];
  int status = db_sql_identifier(conn, stream->attr.raster_column, 1, column, std::size(column));
  if (status != 0) return status;
  std::u16string where = e->where;
  if (e->operation == kEditUpdateRow) {
    // The row id is an integer the layer prints itself.
    if (e->rowid_column.empty()) return TZE_NO_ROWID_COLUMN;
    if ((status = db_sql_identifier(conn, e->rowid_column.c_str(), 1, rowid, std::size(rowid))) != 0) return status;
    const int32_t id = e->row_id == -1 || use_row_id ? edit_row_id_value(e, indicators, values, last) : e->row_id;
    where = std::u16string(rowid) + u" = ";
    // The digits and sign are ASCII, so each char widens to the same UTF-16 character.
    for (char c : std::to_string(id)) where += char16_t(c);
  }
  std::unique_ptr<db::Statement> st(new (std::nothrow) db::Statement(conn));
  if (st == nullptr) return TZE_OUT_OF_SVMEM;
  st->prepare(u"SELECT " + std::u16string(column) + u" FROM " + e->table_sql +
              (where.empty() ? u"" : u" WHERE (" + where + u")"));
  // The update's condition still has its parameter marks, so its values are bound here from
  // parameter 1. The condition on a row id has none.
  if (e->operation == kEditUpdateWhere && (status = db_stream_bind_parameter_values(stream, st->record(), 1)) != 0)
    return failed(stream, st, "DB_stream_query_raster_id Error (%d)\n", status);
  status = st->execute();
  if (status == 0) status = st->fetch();
  // No row matches. A row whose raster is null is different: it succeeds with id 0.
  if (status == TZE_FINISHED) return TZE_RASTER_NOEXIST;
  if (status != 0) return failed(stream, st, "DB_stream_query_raster_id Error (%d)\n", status);
  *raster_id = st->is_null(1) ? 0 : st->int32(1);
  // A caller that names a column is content with the first row. Without a name the row has to be
  // unique, so a second fetch has to find the end.
  if (raster_column != nullptr) return 0;
  status = st->fetch();
  if (status == TZE_FINISHED) return 0;
  if (status != 0) return failed(stream, st, "DB_stream_query_raster_id Error (%d)\n", status);
  TZS_print_tzeerr(conn->errlog, 1, "DB_stream_query_raster_id: selection not unique.\n");
  *raster_id = 0;
  return TZE_NOT_IMPLEMENTED;
}

// Called for a fetched row: it records the raster and marks its bands unread. The query for them
// waits until DB_stream_get_row_bands asks.
void db_stream_note_row_raster(_DB_StreamRecord* stream, int32_t raster_id) {
  if (stream == nullptr || !has_column(stream)) return;
  _DB_RasterStream* r = stream->raster_stream;
  r->row_raster = raster_id;
  r->row_bands_read = false;
  r->row_bands.clear();
}

// Reads the bands of one raster into row_bands, replacing those of the row before. A stream
// without a raster column succeeds with nothing read.
int db_stream_fetch_row_bands(_DB_StreamRecord* stream, int32_t raster_id) {
  if (stream == nullptr || stream->conn == nullptr) return TZE_INVALID_POINTER;
  if (!has_column(stream)) return 0;
  _DB_RasterStream* r = stream->raster_stream;
  r->row_bands.clear();
  // Set before the early return and the query, so DB_stream_get_row_bands does not ask twice for
  // one row.
  r->row_bands_read = true;
  if (raster_id <= 0) return 0;  // a null raster has no bands
  // Prepared once per column; the raster id is given at each read.
  if (r->band_query == nullptr) {
    r->band_query.reset(new (std::nothrow) db::Statement(stream->conn));
    if (r->band_query == nullptr) return TZE_OUT_OF_SVMEM;
    if (int status = db_rasterband_prepare_row_query(*r->band_query, r->band_table))
      return failed(stream, r->band_query, "S_prepare_band_query Error (%d)\n", status);
  }
  int status = db_rasterband_read_row_bands(*r->band_query, r->column.rastercolumn_id, raster_id, &r->row_bands);
  if (status != 0) {
    r->row_bands.clear();
    return failed(stream, r->band_query, "db_array_fetch_bands Fetch Error (%d)\n", status);
  }
  return 0;
}

// Copies the current row's bands into the caller's array. On entry *count is the room in *bands,
// on return the number of bands. The array may be moved by realloc, so it has to be null or come
// from malloc, and the caller frees it.
int DB_stream_get_row_bands(_DB_StreamRecord* stream, _TZ_RasterBandRecord** bands, int32_t* count) {
  if (stream == nullptr || bands == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  // Read on demand: a plain query of a raster table pays no band query per row.
  if (has_column(stream) && !stream->raster_stream->row_bands_read)
    if (int status = db_stream_fetch_row_bands(stream, stream->raster_stream->row_raster)) return status;
  const std::vector<_TZ_RasterBandRecord>* list = has_column(stream) ? &stream->raster_stream->row_bands : nullptr;
  // Without bands the array is left as it is and only the count becomes 0.
  const size_t n = list != nullptr ? list->size() : 0;
  if (n > 0 && (*bands == nullptr || n > size_t(*count))) {
    // The result goes to a second pointer first: if realloc fails, the caller's array is still
    // valid and still its own.
    auto* grown = static_cast<_TZ_RasterBandRecord*>(std::realloc(*bands, n * sizeof(_TZ_RasterBandRecord)));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    *bands = grown;
  }
  if (n > 0) std::memcpy(*bands, list->data(), n * sizeof(_TZ_RasterBandRecord));
  *count = int32_t(n);
  return 0;
}

// The raster noted for the row fetched last; 0 for a null raster, for no row yet and for a stream
// without a raster column.
int32_t DB_stream_row_raster_id(const _DB_StreamRecord* stream) {
  return stream != nullptr && has_column(stream) ? stream->raster_stream->row_raster : 0;
}

}  // extern "C"

// Appends the (row, col) pairs of the stored tiles of a band and level, less the offsets: a tile
// at row 12, column 7 with offsets 10 and 5 gives (2, 2). The vector is not cleared first, and
// pairs added before an error stay in it.
int DB_stream_get_tile_positions(_DB_StreamRecord* stream, int rasterband_id, int level, int col_offset,
                                 int row_offset, std::vector<std::pair<int32_t, int32_t>>* positions) {
  if (stream == nullptr || stream->conn == nullptr || positions == nullptr) return TZE_INVALID_POINTER;
  if (int status = column_of_id(stream)) return status;
  if (!has_column(stream)) return TZE_RASTER_COLUMN_NOEXIST;
  _DB_RasterStream* r = stream->raster_stream;
  int status = 0;
  // The band and level are parameters, so one statement serves all calls until the column changes.
  if (r->positions == nullptr) {
    r->positions.reset(new (std::nothrow) db::Statement(stream->conn));
    if (r->positions == nullptr) return TZE_OUT_OF_SVMEM;
    status = r->positions->prepare(u"SELECT row_nbr, col_nbr FROM " + r->block_table +
                                   u" WHERE rasterband_id = ? AND rrd_factor = ?");
    if (status != 0) return failed(stream, r->positions, "DB_stream_get_tile_positions Error (%d)\n", status);
  }
  db::Statement& st = *r->positions;
  st.reset();
  st.bind(int32_t(rasterband_id)).bind(int32_t(level));
  if ((status = st.execute()) != 0) return failed(stream, r->positions, "DB_stream_get_tile_positions Error (%d)\n", status);
  try {
    while ((status = st.fetch()) == 0) positions->emplace_back(st.int32(1) - row_offset, st.int32(2) - col_offset);
  } catch (const std::bad_alloc&) {
    // Closes the half-read result, so the statement can be executed again by the next call.
    st.reset();
    return TZE_OUT_OF_SVMEM;
  }
  if (status != TZE_FINISHED) return failed(stream, r->positions, "DB_stream_get_tile_positions Error (%d)\n", status);
  st.reset();
  return 0;
}

// ---- An edit stream's raster column ----

int edit_raster_column(_DB_StreamRecord* stream, const char16_t* table, const _TZ_Registration* reg, int count,
                       char16_t** names, int access) {
  // The table name as given comes first, otherwise owner.table from the registration. With neither
  // the name is empty and no table is searched.
  std::u16string name;
  if (table != nullptr) name = table;
  else if (reg != nullptr) name = std::u16string(reg->owner) + u"." + reg->table_name;
  // Points into name, which has to stay unchanged until the call below is done.
  char16_t* tables[1] = {name.data()};
  const bool raster = reg != nullptr && (reg->object_flags & TZ_REG_RASTER) != 0 && !name.empty();
  // Called even for a table without rasters, with a table count of 0, because it also clears the
  // column of the stream's last operation.
  int status = db_raster_column_init(stream, count, names, raster ? 1 : 0, tables, access);
  // Preparing the insert now makes a failure show when the edit is set up, before any tile is
  // written.
  if (status == 0 && stream->rastercolumn_id > 0) status = db_init_insert_raster(stream);
  return status;
}
