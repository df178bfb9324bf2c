// raster_tiles_dbtest.cpp: tiles written and read back with their length prefix checked; hiding, restoring and
// deleting ranges of levels (batches and commits, halving of negative bounds, user transactions, an update's work
// held in one transaction); deleting every tile or every hidden copy of a band.
#include "raster/raster_tiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "catalog/transactions.h"
#include "core/raw_statements.h"
#include "raster/raster_rows.h"
#include "test_raster.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class RasterTiles : public RasterColumnDb<4> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RasterColumnDb::SetUp());
    b.rasterband_id = 7;
    b.rastercolumn_id = 4;
    b.band_types = raster_types_word(RASTER_PIXEL_UINT8, 1, 0);
    b.band_width = b.band_height = 1024;
    b.block_width = b.block_height = 256;
    b.eminx = b.eminy = 1;  // empty extent: the grid counts from 0
  }
  // Tiles of level `level` for rows r0..r1 and columns c0..c1, one SQL statement, with band id `id`.
  void fill(int id, int level, int r0, int r1, int c0, int c1, const std::string& data = "\\x01000000aa") const {
    db.exec("INSERT INTO " + q("tze_blk_4") + " SELECT " + std::to_string(id) + ", " + std::to_string(level) +
            ", r, c, '" + data + "' FROM generate_series(" + std::to_string(r0) + ", " + std::to_string(r1) +
            ") r, generate_series(" + std::to_string(c0) + ", " + std::to_string(c1) + ") c");
  }
  std::string tiles(const std::string& where = "true") const { return rows("tze_blk_4", where); }
  std::string snapshot() const {
    return one("SELECT md5(string_agg(rasterband_id || ',' || rrd_factor || ',' || row_nbr || ',' || col_nbr || "
               "',' || encode(block_data, 'hex'), ';' ORDER BY rasterband_id, rrd_factor, row_nbr, col_nbr)) FROM " + q("tze_blk_4"));
  }
  _TZ_RasterBandRecord b{};
};

TEST_F(RasterTiles, TilesAreReadBackOnlyWhenTheirLengthPrefixHolds) {
  const std::string tile = "encoded tile bytes";
  ASSERT_EQ(db_rasterband_put_tile(conn.get(), &b, 0, 2, 3, tile.data(), tile.size()), 0) << conn.log();
  ASSERT_EQ(db_rasterband_put_tile(conn.get(), &b, 0, 2, 3, tile.data(), 7), 0);  // replaced
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);  // the writer leaves the commit to its caller
  EXPECT_EQ(one("SELECT encode(substr(block_data, 1, 4), 'hex') FROM " + q("tze_blk_4")), "07000000");
  char* data = nullptr;
  size_t length = 0;
  ASSERT_EQ(db_rasterband_get_tile(conn.get(), &b, 0, 2, 3, &data, &length), 0);
  EXPECT_EQ(std::string(data, length), tile.substr(0, 7));
  std::free(data);
  EXPECT_EQ(db_rasterband_get_tile(conn.get(), &b, 1, 2, 3, &data, &length), TZE_FINISHED);

  fill(7, 0, 5, 5, 0, 0, "\\x0900000041");  // claims 9 bytes, holds 1
  fill(7, 0, 6, 6, 0, 0, "\\x01000000414243");  // claims 1, holds 3
  fill(7, 0, 7, 7, 0, 0, "\\x0100");
  for (int row : {5, 6, 7}) {
    EXPECT_EQ(db_rasterband_get_tile(conn.get(), &b, 0, row, 0, &data, &length), TZE_INVALID_RASTER_DATA) << row;
    EXPECT_EQ(data, nullptr);
  }
}

TEST_F(RasterTiles, SavingThenRestoringLevelsLeavesTheTableAsItWas) {
  fill(7, 0, 0, 7, 0, 7);
  fill(7, 1, 0, 3, 0, 3);
  fill(7, 2, 0, 1, 0, 1);
  fill(8, 0, 0, 7, 0, 7);  // another band
  const std::string before = snapshot();
  const ENVELOPE range{2, 2, 5, 5};  // level 0: 2..5, level 1: 1..2, level 2: 0..1
  ASSERT_EQ(DB_rasterband_save_pyramid(conn.get(), &b, &range, 0, 2), 0) << conn.log();
  EXPECT_EQ(tiles("rasterband_id = -7 AND rrd_factor = 0"), "16");
  EXPECT_EQ(tiles("rasterband_id = -7 AND rrd_factor = 1"), "4");
  EXPECT_EQ(tiles("rasterband_id = -7 AND rrd_factor = 2"), "4");
  EXPECT_EQ(tiles("rasterband_id = -8"), "0");
  ASSERT_EQ(DB_rasterband_restore_pyramid(conn.get(), &b, &range, 0, 2), 0);
  EXPECT_EQ(snapshot(), before);

  // Hide level 0, write new live tiles over part of it, then restore: the copies replace them.
  ASSERT_EQ(DB_rasterband_save_pyramid(conn.get(), &b, &range, 0, 0), 0);
  fill(7, 0, 2, 3, 2, 3, "\\x01000000bb");
  ASSERT_EQ(DB_rasterband_restore_tiles(conn.get(), &b, &range), 0) << conn.log();
  EXPECT_EQ(snapshot(), before);

  // Deleting the hidden copies leaves the live tiles; deleting live tiles leaves the copies.
  ASSERT_EQ(DB_rasterband_save_pyramid(conn.get(), &b, &range, 1, 1), 0);
  ASSERT_EQ(DB_rasterband_delete_pyramid(conn.get(), &b, &range, 1, 1, 0), 0);
  EXPECT_EQ(tiles("rasterband_id = -7") + tiles("rasterband_id = 7 AND rrd_factor = 1"), "012");
  ASSERT_EQ(DB_rasterband_delete_tiles(conn.get(), &b, &range, 1), 0);
  EXPECT_EQ(tiles("rasterband_id = 7 AND rrd_factor = 0"), "48");
}

TEST_F(RasterTiles, LongRangesRunInCommittedBatchesAndEmptyRangesRunNothing) {
  const ENVELOPE empty{5, 0, 4, 10};
  ASSERT_EQ(DB_rasterband_delete_tiles(conn.get(), &b, &empty, 1), 0);  // warms the table names
  PrepareCounter trace(conn.get());
  ASSERT_EQ(DB_rasterband_delete_tiles(conn.get(), &b, &empty, 1), 0);
  EXPECT_EQ(trace.trace.total.executes, 0);
  const ENVELOPE wide{0, 0, 99, 199};  // 100 columns, 200 rows: 82 + 82 + 36 rows
  fill(7, 0, 0, 199, 0, 99);
  ASSERT_EQ(DB_rasterband_delete_tiles(conn.get(), &b, &wide, 1), 0);
  EXPECT_EQ(trace.trace.total.executes, 3);
  EXPECT_EQ(trace.trace.total.commits, 3);
  EXPECT_EQ(tiles(), "0");
}

TEST_F(RasterTiles, NegativeBoundsHalveTowardsMinusInfinity) {
  fill(7, 1, -3, 0, -3, 0);
  const ENVELOPE range{-5, -5, -1, -1};  // the range of level 1 itself
  ASSERT_EQ(DB_rasterband_delete_pyramid(conn.get(), &b, &range, 1, 1, 1), 0);
  EXPECT_EQ(tiles(), "7");  // row or column 0 stays
  const ENVELOPE next{-3, -3, -1, -1};  // level 0: -3..-1, level 1: -2..-1
  fill(7, 1, -3, -1, -3, -1);
  ASSERT_EQ(DB_rasterband_delete_pyramid(conn.get(), &b, &next, 0, 1, 1), 0);
  EXPECT_EQ(tiles("row_nbr = -3 OR col_nbr = -3"), "7");
  EXPECT_EQ(tiles("row_nbr IN (-2, -1) AND col_nbr IN (-2, -1)"), "0");
}

TEST_F(RasterTiles, InsideAUserTransactionNothingIsCommitted) {
  fill(7, 0, 0, 3, 0, 3);
  ASSERT_EQ(DB_trans_user_start(conn.get()), 0);
  const ENVELOPE range{0, 0, 3, 3};
  ASSERT_EQ(DB_rasterband_delete_pyramid(conn.get(), &b, &range, 0, 2, 1), 0);
  ASSERT_EQ(db_rasterband_delete_data(conn.get(), &b), 0);
  ASSERT_EQ(DB_trans_user_rollback(conn.get()), 0);
  EXPECT_EQ(tiles(), "16");
}

// An update's work in one transaction: the range engine's batches and the band deletions commit nothing, whatever
// the autocommit interval says; the transaction's id tells whether the work was rolled back or committed. Inside a
// user transaction there is no transaction of the work's own, and the user's interval stands after it.
TEST_F(RasterTiles, WorkInOneTransactionCommitsNothingOnTheWayAndSaysHowItEnded) {
  fill(7, 0, 0, 199, 0, 99);
  _DB_InstanceRecord* c = conn.get();
  c->autocommit_interval = 2;
  const ENVELOPE wide{0, 0, 99, 199};  // three committed batches when not held
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    std::u16string xid;
    ASSERT_EQ(db_raster_work_begin(c, &xid), 0) << conn.log();
    ASSERT_FALSE(xid.empty());
    PrepareCounter trace(c);
    {
      DbRasterWorkInOneTransaction one(c);
      ASSERT_EQ(DB_rasterband_save_pyramid(c, &b, &wide, 0, 0), 0) << conn.log();
      ASSERT_EQ(db_rasterband_delete_hidden(c, &b), 0);
    }
    EXPECT_EQ(trace.trace.total.commits, 0);
    EXPECT_EQ(c->user_trans, 0);
    EXPECT_EQ(c->autocommit_interval, 2);
    int state = 9;
    ASSERT_EQ(db_raster_work_state(c, xid, &state), 0);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(commit ? db_commit_ddlsql(c) : db_rollback_ddlsql(c), 0);
    ASSERT_EQ(db_raster_work_state(c, xid, &state), 0);
    EXPECT_EQ(state, commit ? 1 : -1);
    EXPECT_EQ(tiles(), commit ? "0" : "20000");
  }
  fill(7, 0, 0, 3, 0, 3);
  ASSERT_EQ(DB_trans_user_start(c), 0);
  std::u16string xid = u"x";
  ASSERT_EQ(db_raster_work_begin(c, &xid), 0);
  EXPECT_TRUE(xid.empty());
  {
    DbRasterWorkInOneTransaction one(c);
    EXPECT_EQ(c->autocommit_interval, 2);
  }
  ASSERT_EQ(DB_trans_user_rollback(c), 0);
  EXPECT_EQ(tiles(), "16");
}

// The hidden copies of a band go, every level (level 1 too when the band skips it), its live tiles and other bands'
// copies stay.
TEST_F(RasterTiles, DeletingABandsHiddenCopiesLeavesItsLiveTiles) {
  b.band_flags = (2 << 16) | RASTER_FLAG_SKIP_LEVEL1;
  for (int id : {7, -7, -8}) {
    fill(id, 0, 0, 3, 0, 3);
    fill(id, 1, 0, 1, 0, 1);
    fill(id, 2, 0, 0, 0, 0);
  }
  ASSERT_EQ(db_rasterband_delete_hidden(conn.get(), &b), 0) << conn.log();
  EXPECT_EQ(tiles("rasterband_id = -7"), "0");
  EXPECT_EQ(tiles("rasterband_id = 7"), "21");
  EXPECT_EQ(tiles("rasterband_id = -8"), "21");
}

TEST_F(RasterTiles, DeletingABandsDataFollowsItsLevels) {
  b.band_flags = (3 << 16) | RASTER_FLAG_SKIP_LEVEL1;
  fill(7, 0, 0, 3, 0, 3);
  fill(7, 1, 0, 1, 0, 1);
  fill(7, 2, 0, 0, 0, 0);
  fill(7, 3, 0, 0, 0, 0);
  fill(-7, 0, 0, 0, 0, 0);  // a hidden copy
  fill(8, 0, 0, 3, 0, 3);   // another band
  ASSERT_EQ(db_rasterband_delete_data(conn.get(), &b), 0) << conn.log();
  EXPECT_EQ(tiles("rasterband_id = 7"), "4");  // level 1 is skipped
  EXPECT_EQ(tiles("rasterband_id = 7 AND rrd_factor <> 1"), "0");
  EXPECT_EQ(tiles("rasterband_id <> 7"), "17");

  // A band with an extent: its grid comes from the extent and the origin (tiles 2..5 here, then from 0 above 0).
  b.band_flags = 1 << 16;
  b.band_width = b.band_height = 1024;
  b.block_origin_x = 0, b.block_origin_y = 4096;
  b.eminx = 512, b.emaxx = 512 + 1023;  // cell size 1
  b.emaxy = 4096 - 512, b.eminy = b.emaxy - 1023;
  db.exec("DELETE FROM " + q("tze_blk_4"));
  fill(7, 0, 2, 5, 2, 5);
  fill(7, 1, 0, 1, 0, 1);
  fill(7, 0, 0, 0, 0, 0);  // outside the band's grid, the band's all the same
  ASSERT_EQ(db_rasterband_delete_data(conn.get(), &b), 0) << conn.log();
  EXPECT_EQ(tiles(), "0");

  // A band of one pixel has no cell size: all its live tiles still go.
  b.band_width = b.band_height = 1;
  b.emaxx = b.eminx, b.emaxy = b.eminy;
  fill(7, 0, 3, 3, 3, 3);
  fill(7, 2, 0, 0, 0, 0);
  ASSERT_EQ(db_rasterband_delete_data(conn.get(), &b), 0);
  EXPECT_EQ(tiles(), "0");

  // Nor has a band many pixels wide over an extent of no width: its tiles go all the same.
  b.band_width = b.band_height = 1024;
  fill(7, 0, 2, 3, 2, 3);
  fill(7, 1, 0, 0, 0, 0);
  ASSERT_EQ(db_rasterband_delete_data(conn.get(), &b), 0);
  EXPECT_EQ(tiles(), "0");
}

// A band's tiles are found by its id, level by level: the statements follow what is stored, whatever grid the
// band declares (a band of one-pixel tiles 2^31 - 1 rows high would otherwise cost a statement a row and level).
TEST_F(RasterTiles, DeletingABandsDataCostsStatementsByWhatIsStored) {
  struct Case {
    const char* what;
    int32_t band_w, band_h, block;
    int32_t levels;      // the highest level the band declares
    int32_t statements;  // at most
    int32_t commits;     // one a batch that deleted tiles
  };
  // Band 7 keeps 6 tiles on two levels. A look for each stored level and one past the last; then one batch a
  // level, or with 4.5 MiB tiles one tile a batch and an empty batch that ends the level.
  const Case cases[] = {
      {"one-pixel tiles, 4096 rows", 1, 4096, 1, 2, 5, 2},
      {"one-pixel tiles, 2^31 - 1 rows", 1, INT32_MAX, 1, 2, 5, 2},
      {"one-pixel tiles, 2^31 - 1 square, 30 levels", INT32_MAX, INT32_MAX, 1, 30, 5, 2},
      {"tiles of 2048 x 2048", 4096, 4096, 2048, 2, 11, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db.exec("DELETE FROM " + q("tze_blk_4"));
    b.band_width = c.band_w;
    b.band_height = c.band_h;
    b.block_width = b.block_height = c.block;
    b.band_flags = c.levels << 16;
    b.eminx = 1, b.emaxx = 0;  // empty extent: the grid counts from 0
    fill(7, 0, 0, 1, 0, 1);
    fill(7, 0, 2000, 2000, 0, 0);
    fill(7, 2, 0, 0, 0, 0);
    fill(-7, 0, 0, 0, 0, 0);  // a hidden copy stays
    fill(8, 0, 0, 3, 0, 3);   // another band's tiles stay
    fill(8, 2, 0, 0, 0, 0);
    PrepareCounter trace(conn.get());
    ASSERT_EQ(db_rasterband_delete_data(conn.get(), &b), 0) << conn.log();
    ASSERT_LE(trace.trace.total.executes, c.statements);
    EXPECT_EQ(trace.trace.total.commits, c.commits);
    EXPECT_EQ(tiles("rasterband_id = 7"), "0");
    EXPECT_EQ(tiles("rasterband_id = -7") + "," + tiles("rasterband_id = 8"), "1,17");
  }
  // Inside a user transaction the batches commit nothing.
  fill(7, 0, 0, 1, 0, 1);
  ASSERT_EQ(DB_trans_user_start(conn.get()), 0);
  PrepareCounter trace(conn.get());
  ASSERT_EQ(db_rasterband_delete_data(conn.get(), &b), 0) << conn.log();
  EXPECT_EQ(trace.trace.total.commits, 0);
  ASSERT_EQ(DB_trans_user_rollback(conn.get()), 0);
  EXPECT_EQ(tiles("rasterband_id = 7"), "4");
}

}  // namespace
