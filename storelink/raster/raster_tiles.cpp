// raster_tiles.cpp: the block table's tiles: the stored tile value, the range engine that hides, restores and
// deletes tiles level by level in committed batches, and the deletion of all tiles of a band by its id.
#include "raster/raster_tiles.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "catalog/transactions.h"
#include "core/raw_statements.h"
#include "raster_internal.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

using N = RasterTableNames;

// Writes *out only on success, so callers must check the status before they build SQL from the
// name.
int block_table(_DB_InstanceRecord* conn, int rastercolumn_id, std::u16string* out) {
  N names;
  int status = db_raster_table_names(conn, rastercolumn_id, &names);
  if (status == 0) *out = names.sql[N::BLK];
  return status;
}

// The hint sits inside an SQL comment, so it has no effect on which rows a statement touches.
std::u16string range_text(const char16_t* head, const std::u16string& table) {
  return std::u16string(head) + u" /*+AVOID_FULL(" + table + u")*/ " + table;
}

// Hiding is a change of sign: a tile of band 7 is stored under -7 while hidden, and the same
// statement run on -7 brings it back as 7. The six parameters are id, level, first and last row,
// first and last column, in the order RasterBandOperation_execute binds them.
std::u16string update_text(const std::u16string& table) {
  return range_text(u"UPDATE", table) +
         u" SET    rasterband_id = -rasterband_id WHERE  rasterband_id = ?   AND  rrd_factor = ?   AND  row_nbr >= ?"
         u"   AND  row_nbr <= ?   AND  col_nbr >= ?   AND  col_nbr <= ? ";
}

// Takes the same six parameters in the same order as update_text, so the range engine can run
// either one.
std::u16string delete_text(const std::u16string& table) {
  return u"DELETE /*+AVOID_FULL(" + table + u")*/ FROM " + table +
         u" WHERE rasterband_id = ?   AND rrd_factor = ?   AND row_nbr >= ?   AND row_nbr <= ?   AND col_nbr >= ?"
         u"   AND col_nbr <= ? ";
}

int commit(_DB_InstanceRecord* conn) { return db_commit_ddlsql(conn); }

// Shared front of the range calls: finds the block table, has text build the statement for it and
// passes both to the engine. The range counts tile columns (x) and tile rows (y) at level first,
// not map units.
int range_operation(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band, const ENVELOPE* range,
                    int first, int last, int live, std::u16string (*text)(const std::u16string&)) {
  // The engine reads the range without a check of its own, so null has to stop here.
  if (range == nullptr) return TZE_INVALID_POINTER;
  std::u16string table;
  int status = block_table(conn, band->rastercolumn_id, &table);
  if (status != 0) return status;
  return RasterBandOperation_execute(conn, band->rasterband_id, first, last, range, live, text(table).c_str());
}

// Positive sizes are what S_calculate_offset needs before it divides by a block size.
bool has_grid(const _TZ_RasterBandRecord* b) {
  return b->block_width > 0 && b->block_height > 0 && b->band_width > 0 && b->band_height > 0;
}

// Bytes of one tile (data and mask) of the band.
int64_t tile_bytes(const _TZ_RasterBandRecord* b) {
  return raster_tile_data_and_mask_bytes(b->band_types, b->block_width, b->block_height);
}

}  // namespace

int db_raster_tile_pack(const void* tile, size_t length, std::string* stored) {
  // Taking the prefix off the limit, rather than adding it to length, keeps the comparison from
  // overflowing and the whole stored value within INT32_MAX bytes.
  if (tile == nullptr || length == 0 || length > size_t(INT32_MAX) - TZS_RASTER_TILE_PREFIX)
    return TZE_INVALID_PARAM_VALUE;
  stored->resize(TZS_RASTER_TILE_PREFIX + length);
  TZS_raster_tile_put_length(stored->data(), int32_t(length));
  std::memcpy(stored->data() + TZS_RASTER_TILE_PREFIX, tile, length);
  return 0;
}

// On success *tile points into stored and owns nothing: it is valid only while stored lives
// unchanged.
int db_raster_tile_unpack(const std::string& stored, const char** tile, size_t* length) {
  const int32_t n = TZS_raster_tile_get_length(stored.data(), int64_t(stored.size()));
  // A negative length is itself the error code. A prefix that claims 9 bytes over 1 byte of data,
  // for example, ends as TZE_INVALID_RASTER_DATA.
  if (n < 0) return n;
  *tile = stored.data() + TZS_RASTER_TILE_PREFIX;
  *length = size_t(n);
  return 0;
}

// Hands the connection's one kept statement to the caller, who then owns it. With another text the
// kept statement stays where it is and the caller gets null, so it has to prepare its own.
std::unique_ptr<db::Statement> db_raster_take_tile_query(_DB_InstanceRecord* conn, const std::u16string& text) {
  _DB_RasterCursors* cur = conn != nullptr ? conn->raster_cursors : nullptr;
  if (cur == nullptr || cur->tile_query == nullptr || cur->tile_query_text != text) return nullptr;
  cur->tile_query_text.clear();
  return std::move(cur->tile_query);
}

// Counterpart of db_raster_take_tile_query. There is a single slot: a statement already in it is
// destroyed and replaced. When nothing can be kept, st is destroyed on return.
void db_raster_keep_tile_query(_DB_InstanceRecord* conn, std::u16string text, std::unique_ptr<db::Statement> st) {
  _DB_RasterCursors* cur = conn != nullptr && st != nullptr ? db_raster_cursors(conn) : nullptr;
  if (cur == nullptr) return;
  // Reset before it is stored, so that no open result waits in the slot between uses.
  st->reset();
  cur->tile_query = std::move(st);
  cur->tile_query_text = std::move(text);
}

extern "C" {

// Replaces or adds one tile and leaves the commit to the caller.
int db_rasterband_put_tile(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band, int level, int row, int col,
                           const void* tile, size_t length) {
  std::string stored;
  int status = db_raster_tile_pack(tile, length, &stored);
  std::u16string table;
  if (status == 0) status = block_table(conn, band->rastercolumn_id, &table);
  if (status != 0) return status;
  // The block table of a history column has no unique key to resolve a conflict on: update, else insert.
  db::Statement up(conn);
  up.prepare(u"UPDATE " + table +
             u" SET block_data = ? WHERE rasterband_id = ? AND rrd_factor = ? AND row_nbr = ? AND col_nbr = ?");
  // The tile data is bound first because SET comes before WHERE in the text; the insert below
  // takes it last.
  up.bind_bytes(stored.data(), stored.size()).bind(int32_t(band->rasterband_id)).bind(int32_t(level));
  up.bind(int32_t(row)).bind(int32_t(col));
  if ((status = up.execute()) != 0) return status;
  // No row updated means that the tile is not there yet. In a history column the update rewrites
  // every stored duplicate of the tile, not just one.
  if (up.row_count() > 0) return 0;
  db::Statement in(conn);
  in.prepare(u"INSERT INTO " + table + u" (rasterband_id, rrd_factor, row_nbr, col_nbr, block_data) "
             u"VALUES (?, ?, ?, ?, ?)");
  in.bind(int32_t(band->rasterband_id)).bind(int32_t(level)).bind(int32_t(row)).bind(int32_t(col));
  in.bind_bytes(stored.data(), stored.size());
  return in.execute();
}

// The caller gets a malloc'ed copy and must release it with free(). After the pointer check, any
// failure leaves *tile null and *length 0.
int db_rasterband_get_tile(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band, int level, int row, int col,
                           char** tile, size_t* length) {
  if (tile == nullptr || length == nullptr) return TZE_INVALID_POINTER;
  *tile = nullptr;
  *length = 0;
  std::u16string table;
  int status = block_table(conn, band->rastercolumn_id, &table);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"SELECT block_data FROM " + table +
             u" WHERE rasterband_id = ? AND rrd_factor = ? AND row_nbr = ? AND col_nbr = ?");
  st.bind(int32_t(band->rasterband_id)).bind(int32_t(level)).bind(int32_t(row)).bind(int32_t(col));
  // A missing tile ends here with the status of the fetch, TZE_FINISHED, rather than with success
  // and no data.
  if ((status = st.fetch_one()) != 0) return status;
  // This local copy keeps the bytes that data points into alive until the memcpy.
  const std::string stored = st.bytes(1);
  const char* data = nullptr;
  size_t n = 0;
  if ((status = db_raster_tile_unpack(stored, &data, &n)) != 0) return status;
  *tile = static_cast<char*>(std::malloc(n));
  if (*tile == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(*tile, data, n);
  *length = n;
  return 0;
}

// Runs one six-parameter statement over levels first to last. The range is that of level first and
// is halved for each further level: 2..5 becomes 1..2, then 0..1. Outside a user transaction each
// batch is committed, so batches done before a failure stay done.
int RasterBandOperation_execute(_DB_InstanceRecord* conn, int rasterband_id, int first, int last,
                                const ENVELOPE* range, int live, const char16_t* sql) {
  if (first > last) return 0;
  int32_t minx = static_cast<int32_t>(range->minx), miny = static_cast<int32_t>(range->miny);
  int32_t maxx = static_cast<int32_t>(range->maxx), maxy = static_cast<int32_t>(range->maxy);
  const bool in_user_trans = db_is_user_trans(conn) != 0;
  db::Statement st(conn);
  int status = st.prepare(sql);
  // minx and maxx are captured by reference, so each level binds its own halved columns. A live
  // value other than 1 selects the hidden tiles, stored under the negated id.
  auto run = [&](int level, int64_t row_from, int64_t row_to) {
    st.reset();
    st.bind(int32_t(live == 1 ? rasterband_id : -rasterband_id)).bind(int32_t(level));
    st.bind(int32_t(row_from)).bind(int32_t(row_to)).bind(minx).bind(maxx);
    int s = st.execute();
    // Inside a user transaction the user's commit decides; a batch commits only outside one.
    if (s == 0 && !in_user_trans) s = commit(conn);
    return s;
  };
  for (int level = first; status == 0 && level <= last; ++level) {
    if (in_user_trans) {
      status = run(level, miny, maxy);
    } else {
      // Computed in 64 bits, since the width of a range of 32-bit bounds may not fit in 32 bits.
      const int64_t per_row = int64_t(maxx) - minx + 1;
      int64_t count = 0, batch_start = miny;
      for (int64_t row = miny; status == 0 && row <= maxy; ++row) {
        count += per_row;
        // Batches are measured in grid cells, whether or not tiles are stored there. The row that
        // passes the limit still belongs to its batch: with 100 columns and 200 rows the batches
        // are 82, 82 and 36 rows.
        if (count > DB_RASTER_ROWS_PER_COMMIT) {
          status = run(level, batch_start, row);
          count = 0;
          batch_start = row + 1;
        }
      }
      // The count is 0 when the last batch ended exactly at maxy, and also for an empty range such
      // as columns 5..4, so no needless statement runs.
      if (status == 0 && count > 0) status = run(level, batch_start, maxy);
    }
    // The shift rounds towards minus infinity, as the tile grid needs: -5 becomes -3, and -1 stays
    // -1. Division by 2 would give -2 and 0 and so miss or add tiles.
    minx >>= 1, miny >>= 1, maxx >>= 1, maxy >>= 1;
  }
  if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "Error: RasterBandOperation_execute (%d)\n", status);
  return status;
}

int DB_rasterband_save_pyramid(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band,
                               const ENVELOPE* range, int first, int last) {
  return range_operation(conn, band, range, first, last, 1, update_text);
}

// Starts from the hidden ids (live is 0), and the sign change makes them live again. Live tiles at
// the same places are not removed here; DB_rasterband_restore_tiles does that first.
int DB_rasterband_restore_pyramid(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band,
                                  const ENVELOPE* range, int first, int last) {
  return range_operation(conn, band, range, first, last, 0, update_text);
}

int DB_rasterband_delete_pyramid(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band,
                                 const ENVELOPE* range, int first, int last, int live) {
  return range_operation(conn, band, range, first, last, live, delete_text);
}

int DB_rasterband_delete_tiles(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band,
                               const ENVELOPE* range, int live) {
  return range_operation(conn, band, range, 0, 0, live, delete_text);
}

int DB_rasterband_restore_tiles(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band,
                                const ENVELOPE* range) {
  // Live tiles that have a hidden copy go first (one set-based delete per batch), then the copies come back.
  int status = range_operation(conn, band, range, 0, 0, 1, [](const std::u16string& t) {
    return u"DELETE FROM " + t + u" a USING " + t +
           u" b WHERE a.rasterband_id = ?  AND a.rrd_factor = ?  AND a.row_nbr >= ?  AND a.row_nbr <= ? "
           u" AND a.col_nbr >= ?  AND a.col_nbr <= ?  AND a.rasterband_id = -b.rasterband_id "
           u" AND a.rrd_factor = b.rrd_factor  AND a.row_nbr = b.row_nbr  AND a.col_nbr = b.col_nbr";
  });
  // The copies return only after the deletion has succeeded; a live tile still in place would
  // clash with its copy on the block table's unique key.
  if (status != 0) return status;
  return DB_rasterband_restore_pyramid(conn, band, range, 0, 0);
}

int db_rasterband_delete_data(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band) {
  std::u16string table;
  int status = block_table(conn, band->rastercolumn_id, &table);
  if (status != 0) return status;
  const bool in_user_trans = db_is_user_trans(conn) != 0;
  // At most 4 MiB of tile data a statement.
  const int64_t per_statement = std::max<int64_t>(1, 4194304 / std::max<int64_t>(1, tile_bytes(band)));
  // The band's sizes come from its client: its tiles are found by its id, stored level after stored level, never
  // by walking the grid it declares (a statement a row of it). Every level goes, also one above the highest the
  // band declares, so that nothing of the band is left behind; level 1 stays when the band skips it.
  db::Statement next(conn);
  // min() gives one row even when nothing matches, with NULL in it; that NULL is how the loop
  // below learns there are no more levels.
  next.few_rows().prepare(u"SELECT min(rrd_factor) FROM " + table + u" WHERE rasterband_id = ? AND rrd_factor >= ?");
  db::Statement batch(conn);
  // PostgreSQL's DELETE has no LIMIT, so a subquery picks a limited number of row addresses (ctid)
  // and the delete takes just those.
  batch.prepare(u"DELETE FROM " + table + u" WHERE ctid = ANY (ARRAY (SELECT ctid FROM " + table +
                u" WHERE rasterband_id = ? AND rrd_factor = ? LIMIT ?))");
  // from is 64 bits wide so that the step past level INT32_MAX cannot overflow.
  for (int64_t from = INT32_MIN; status == 0;) {
    next.reset();
    next.bind(int32_t(band->rasterband_id)).bind(from);
    if ((status = next.fetch_one()) != 0 || next.is_null(1)) break;
    const int32_t level = next.int32(1);
    // Has to move on before the skip below; otherwise a kept level 1 would be found again without
    // end.
    from = int64_t(level) + 1;
    if (level == 1 && (band->band_flags & RASTER_FLAG_SKIP_LEVEL1) != 0) continue;
    // A batch that deletes fewer tiles than allowed ends the level. With 4.5 MiB tiles the limit
    // is one tile, so five tiles take five batches and a sixth, empty one.
    for (long deleted = per_statement; status == 0 && deleted == per_statement;) {
      batch.reset();
      batch.bind(int32_t(band->rasterband_id)).bind(int32_t(level)).bind(per_statement);
      if ((status = batch.execute()) != 0) break;
      deleted = batch.row_count();
      // The empty batch that ends a level is not committed, as it changed nothing.
      if (deleted > 0 && !in_user_trans) status = commit(conn);
    }
  }
  if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "Error: S_delete_tiles (%d)\n", status);
  return status;
}

// Works on a copy of the record with the id negated, so the ordinary deletion finds the hidden
// tiles of band 7 under -7 while the caller's record stays unchanged.
int db_rasterband_delete_hidden(_DB_InstanceRecord* conn, const _TZ_RasterBandRecord* band) {
  _TZ_RasterBandRecord hidden = *band;
  hidden.rasterband_id = -band->rasterband_id;
  // A hidden level 1 goes too, whatever the band says of it now.
  hidden.band_flags &= ~RASTER_FLAG_SKIP_LEVEL1;
  return db_rasterband_delete_data(conn, &hidden);
}

// Tells where the band's upper left corner lies from the block origin, as whole tiles plus
// remaining pixels. Rows count downwards, so y is taken as origin minus emaxy.
void S_calculate_offset(const _TZ_RasterBandRecord* band, int* x_offset, int* y_offset, int* tile_col,
                        int* tile_row) {
  *x_offset = *y_offset = *tile_col = *tile_row = 0;
  // These cases leave all four results at 0. A band one pixel wide or high has no cell size,
  // because the division below is by the size less one.
  if (band->eminx > band->emaxx || band->eminy > band->emaxy || !has_grid(band) || band->band_width < 2 ||
      band->band_height < 2)
    return;
  if (band->eminx == band->block_origin_x && band->emaxy == band->block_origin_y) return;
  // The extent spans the steps between the first and last pixels, one fewer than the pixels: 1024
  // pixels over a width of 1023 give a cell of 1.
  const double cell_x = (band->emaxx - band->eminx) / (band->band_width - 1);
  const double cell_y = (band->emaxy - band->eminy) / (band->band_height - 1);
  // round() takes halves away from zero.
  const long px = std::lround((band->eminx - band->block_origin_x) / cell_x);
  const long py = std::lround((band->block_origin_y - band->emaxy) / cell_y);
  auto split = [](long pixels, int size, int* tile, int* offset) {
    long t = pixels / size, r = pixels % size;
    // C++ division rounds towards zero, so a negative remainder is moved into the tile before: -1
    // pixel with tiles of 256 becomes tile -1, offset 255.
    if (r < 0) r += size, --t;
    *tile = static_cast<int>(t);
    *offset = static_cast<int>(r);
  };
  // With the origin at x 0, eminx 512, cell size 1 and blocks of 256, px is 512, which gives
  // column 2 and offset 0.
  split(px, band->block_width, tile_col, x_offset);
  split(py, band->block_height, tile_row, y_offset);
}
}
