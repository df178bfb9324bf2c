// raster_rows_dbtest.cpp: raster rows inserted, read and deleted with their bands, objects and tiles; the highest
// id; orphan rasters; a raster id held twice across the business and adds tables.
#include "raster/raster_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "core/raw_statements.h"
#include "raster/raster_bands.h"
#include "raster/raster_tiles.h"
#include "test_raster.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class RasterRows : public RasterDb {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RasterDb::SetUp());
    rc = column(2, "images");
    ASSERT_NO_FATAL_FAILURE(make_column(rc, "images"));
  }
  std::string left() const {
    return rows("tze_ras_2") + "/" + rows("tze_bnd_2") + "/" + rows("tze_aux_2") + "/" + rows("tze_blk_2");
  }
  _TZ_RasterColumnRecord rc{};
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

}  // namespace
