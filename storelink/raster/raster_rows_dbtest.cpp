// raster_rows_dbtest.cpp: raster rows inserted, read, copied and deleted with their bands, objects and tiles; the
// highest id; orphan rasters; a raster id held twice across the business and adds tables; the lock that keeps
// updates of one raster in turn.
#include "raster/raster_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/raw_statements.h"
#include "core/statement.h"
#include "raster/raster_bands.h"
#include "catalog/transactions.h"
#include "raster/raster_tiles.h"
#include "test_raster.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class RasterRows : public RasterColumnDb<2> {
 protected:
  std::string left() const {
    return rows("tze_ras_2") + "/" + rows("tze_bnd_2") + "/" + rows("tze_aux_2") + "/" + rows("tze_blk_2");
  }
};

TEST_F(RasterRows, RastersAreInsertedReadAndDeletedWithEverythingTheyHold) {
  uint32_t max = 9;
  ASSERT_EQ(DB_raster_get_max_id(conn.get(), 2, &max), 0);
  EXPECT_EQ(max, 0u);
  ASSERT_NO_FATAL_FAILURE(add_raster(2, 5, 2));
  ASSERT_NO_FATAL_FAILURE(add_raster(2, 6, 1));
  ASSERT_NO_FATAL_FAILURE(add_raster(2, 7, 0));
  EXPECT_EQ(one("SELECT count(*) FROM " + q("tze_ras_2") + " WHERE description IS NULL"), "3");
  _TZ_RasterRecord dup{};
  dup.raster_id = 5;
  dup.rastercolumn_id = 2;
  EXPECT_EQ(DB_raster_def_insert(conn.get(), &dup), TZE_RASTER_EXISTS);
  ASSERT_EQ(DB_raster_get_max_id(conn.get(), 2, &max), 0);
  EXPECT_EQ(max, 7u);

  _TZ_RasterRecord got{};
  TZS_wstrncpy(got.description, u"stale", TZ_RASTER_NAME_LEN - 1);
  ASSERT_EQ(DB_raster_get_info_by_id(conn.get(), nullptr, 2, 5, &got), 0);
  EXPECT_EQ(db_fixed_text(got.description), u"");
  EXPECT_EQ(got.rastercolumn_id, 2);
  EXPECT_EQ(DB_raster_get_info_by_id(conn.get(), nullptr, 2, 99, &got), TZE_RASTER_NOEXIST);

  ASSERT_EQ(left(), "3/3/3/3");
  ASSERT_EQ(DB_raster_def_delete(conn.get(), 2, 5, 1), 0) << conn.log();
  EXPECT_EQ(left(), "2/1/1/1");  // raster 6 keeps its band, object and tile
  ASSERT_EQ(DB_raster_def_delete(conn.get(), 2, 7, 1), 0);  // no bands: only its row
  EXPECT_EQ(left(), "1/1/1/1");
  EXPECT_EQ(DB_raster_def_delete(conn.get(), 2, 99, 1), 0);  // nothing to delete
}

TEST_F(RasterRows, OrphanRastersGoAndReferencedOnesStay) {
  for (int id : {1, 2, 3}) ASSERT_NO_FATAL_FAILURE(add_raster(2, id, 1));
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("images") + " VALUES (1, 1), (2, NULL)")));
  ASSERT_EQ(db_rastercolumn_delete_orphan_rasters(conn.get(), nullptr, &rc, 0), 0) << conn.log();
  EXPECT_EQ(left(), "1/1/1/1");
  EXPECT_EQ(one("SELECT raster_id FROM " + q("tze_ras_2")), "1");
  ASSERT_EQ(db_rastercolumn_delete_orphan_rasters(conn.get(), nullptr, &rc, 0), 0);  // none left
  EXPECT_EQ(left(), "1/1/1/1");
}

TEST_F(RasterRows, ARasterHeldByTwoRowsIsMultiplyUsed) {
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("CREATE TABLE " + q("a1") +
                                                     " (objectid integer, img integer, tze_state_id bigint)")));
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("images") + " VALUES (1, 1), (2, 2)")));
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("a1") + " VALUES (1, 1, 5), (3, 3, 5)")));
  const std::u16string business = u16(user() + ".images"), adds = u16(user() + ".a1");
  int flag = -1;
  ASSERT_EQ(db_is_raster_multiply_used(conn.get(), business.c_str(), adds.c_str(), u"objectid", u"img", 1, &flag), 0);
  EXPECT_EQ(flag, 1);
  for (int id : {2, 3, 9}) {
    ASSERT_EQ(db_is_raster_multiply_used(conn.get(), business.c_str(), adds.c_str(), u"objectid", u"img", id, &flag),
              0);
    EXPECT_EQ(flag, 0) << id;
  }
}

TEST_F(RasterRows, ACopyTakesTheRowTheBandsTheirObjectsAndLiveTilesUnderNewIds) {
  ASSERT_NO_FATAL_FAILURE(add_raster(2, 5, 2));
  ASSERT_NO_FATAL_FAILURE(add_raster(2, 6, 1));
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("UPDATE " + q("tze_ras_2") + " SET description = 'scene' WHERE "
                                                     "raster_id = 5")));
  // Band 51 gets a level-1 tile; band 52's only tile is a hidden copy an update keeps.
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("tze_blk_2") + " SELECT rasterband_id, 1, 0, "
                                                     "0, block_data FROM " + q("tze_blk_2") + " WHERE rasterband_id = 51")));
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("UPDATE " + q("tze_blk_2") + " SET rasterband_id = -52 WHERE "
                                                     "rasterband_id = 52")));
  // As after the instance open: the default rollback of a refused copy reaches the server.
  conn->ready = 1;
  const std::string before = left();
  const int32_t from[] = {51, 52}, to[] = {81, 82};
  ASSERT_EQ(DB_raster_def_copy(conn.get(), 2, 5, 8, from, to, 2), 0) << conn.log();
  EXPECT_EQ(one("SELECT description FROM " + q("tze_ras_2") + " WHERE raster_id = 8"), "scene");
  // The copy's bands are the old ones under new ids, in the copy; their objects and live tiles alike.
  const std::string band = "sequence_nbr, name, band_flags, band_width, band_height, band_types, block_width, "
                           "block_height, block_origin_x, block_origin_y, eminx, eminy, emaxx, emaxy, cdate, mdate";
  for (auto [a, b] : {std::pair{51, 81}, std::pair{52, 82}}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(one("SELECT raster_id FROM " + q("tze_bnd_2") + " WHERE rasterband_id = " + std::to_string(b)), "8");
    for (const std::string& what :
         {"SELECT ROW(" + band + ")::text FROM " + q("tze_bnd_2") + " WHERE rasterband_id = ",
          "SELECT string_agg(type || ':' || md5(object), ',') FROM " + q("tze_aux_2") + " WHERE rasterband_id = ",
          "SELECT string_agg(rrd_factor || ':' || row_nbr || ':' || col_nbr || ':' || md5(block_data), ',' ORDER BY "
          "rrd_factor) FROM " + q("tze_blk_2") + " WHERE rasterband_id = "})
      EXPECT_EQ(one(what + std::to_string(a)), one(what + std::to_string(b))) << what;
  }
  EXPECT_EQ(rows("tze_blk_2", "rasterband_id IN (81, 82)"), "2") << "the hidden copy stays behind";
  EXPECT_EQ(rows("tze_blk_2", "rasterband_id IN (51, -52)"), "3") << "the raster copied is as it was";

  // Refused copies leave nothing: no such raster, a raster id taken, bands that are not the raster's.
  const std::string copied = left();
  const int32_t strange[] = {51, 61}, mine[] = {91, 92};
  const struct {
    int from, to, bands;
    const int32_t* from_bands;
    int code;
  } refusals[] = {{99, 9, 0, nullptr, TZE_RASTER_NOEXIST},
                  {5, 6, 0, nullptr, TZE_RASTER_EXISTS},
                  {5, 9, 2, strange, TZE_RASTERBAND_NOEXIST},
                  {5, 9, 1, strange + 1, TZE_RASTERBAND_NOEXIST}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::to_string(r.from) + " as " + std::to_string(r.to));
    EXPECT_EQ(DB_raster_def_copy(conn.get(), 2, r.from, r.to, r.from_bands, mine, r.bands), r.code) << conn.log();
    EXPECT_EQ(left(), copied);
  }
  EXPECT_NE(before, copied);
}

TEST_F(RasterRows, UpdatesOfOneRasterWaitForEachOtherAtMostTheLockWait) {
  LayerConnection other(db);
  ASSERT_TRUE(other.connected());
  setenv("TZE_SECONDARY_LOCK_TIMEOUT", "1", 1);
  auto timeout = [](_DB_InstanceRecord* c) {
    db::Statement st(c);
    st.prepare(u"SELECT current_setting('lock_timeout')");
    return st.fetch_one() == 0 ? narrow(st.text(1).c_str()) : std::string("?");
  };
  const std::string setting = timeout(other.get());
  int held = -1;
  ASSERT_EQ(DB_raster_update_lock(conn.get(), 2, 5, &held), 0) << conn.log();
  EXPECT_EQ(held, 1);
  // Another connection waits for raster 5 and gives up with -49 (its own lock wait as it was); raster 6 of the
  // column and raster 5 of another column are free.
  int waited = -1;
  EXPECT_EQ(DB_raster_update_lock(other.get(), 2, 5, &waited), TZE_LOCK_CONFLICT);
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(timeout(other.get()), setting);
  for (auto [column, raster] : {std::pair{2, 6}, std::pair{3, 5}}) {
    ASSERT_EQ(DB_raster_update_lock(other.get(), column, raster, &waited), 0) << other.log();
    ASSERT_EQ(DB_raster_update_unlock(other.get(), column, raster), 0);
  }
  // A commit does not let it go; the unlock does.
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(DB_raster_update_lock(other.get(), 2, 5, &waited), TZE_LOCK_CONFLICT);
  ASSERT_EQ(DB_raster_update_unlock(conn.get(), 2, 5), 0);
  ASSERT_EQ(DB_raster_update_lock(other.get(), 2, 5, &waited), 0);
  ASSERT_EQ(DB_raster_update_unlock(other.get(), 2, 5), 0);

  // Inside a user transaction the lock is the transaction's: its end lets it go.
  ASSERT_EQ(DB_trans_user_start(conn.get()), 0);
  ASSERT_EQ(DB_raster_update_lock(conn.get(), 2, 5, &held), 0) << conn.log();
  EXPECT_EQ(held, 2);
  EXPECT_EQ(DB_raster_update_lock(other.get(), 2, 5, &waited), TZE_LOCK_CONFLICT);
  conn->user_trans = 0;
  ASSERT_EQ(db_rollback_ddlsql(conn.get()), 0);
  EXPECT_EQ(DB_raster_update_lock(other.get(), 2, 5, &waited), 0);
  ASSERT_EQ(DB_raster_update_unlock(other.get(), 2, 5), 0);
  unsetenv("TZE_SECONDARY_LOCK_TIMEOUT");
}

}  // namespace
