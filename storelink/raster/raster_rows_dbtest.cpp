// raster_rows_dbtest.cpp: raster rows inserted, read and deleted with their bands, objects and tiles; the highest
// id; orphan rasters; a raster id held twice across the business and adds tables; deleted-raster log files.
#include "raster/raster_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/raw_statements.h"
#include "features/logfile_interface.h"
#include "raster/raster_bands.h"
#include "raster/raster_tiles.h"
#include "schema/registration_lookup.h"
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
  // Raster `id` with `bands` bands (ids id*10 + k), each with a tile and a metadata object.
  void raster(int id, int bands) {
    _TZ_RasterRecord r{};
    r.raster_id = id;
    r.rastercolumn_id = 2;
    ASSERT_EQ(DB_raster_def_insert(conn.get(), &r), 0) << conn.log();
    for (int k = 1; k <= bands; ++k) {
      _TZ_RasterBandRecord b{};
      b.rasterband_id = id * 10 + k;
      b.raster_id = id;
      b.sequence_nbr = k;
      b.rastercolumn_id = 2;
      b.band_types = raster_types_word(RASTER_PIXEL_UINT8, 1, 0);
      b.band_width = b.band_height = b.block_width = b.block_height = 64;
      b.eminx = b.eminy = 1;
      ASSERT_EQ(DB_rasterband_def_insert(conn.get(), &b), 0) << conn.log();
      ASSERT_EQ(db_rasterband_put_tile(conn.get(), &b, 0, 0, 0, "t", 1), 0);
      const char object[8] = {0, 0, 0, 8, 1, 2, 3, 4};
      ASSERT_EQ(DB_rasterband_set_serialized_object(conn.get(), 2, id, b.rasterband_id, RASTER_OBJECT_METADATA,
                                                    object, 8, 1), 0);
    }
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
  ASSERT_NO_FATAL_FAILURE(raster(5, 2));
  ASSERT_NO_FATAL_FAILURE(raster(6, 1));
  ASSERT_NO_FATAL_FAILURE(raster(7, 0));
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
  for (int id : {1, 2, 3}) ASSERT_NO_FATAL_FAILURE(raster(id, 1));
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("images") + " VALUES (1, 1), (2, NULL)")));
  ASSERT_EQ(db_rastercolumn_delete_orphan_rasters(conn.get(), nullptr, &rc, 0), 0) << conn.log();
  EXPECT_EQ(left(), "1/1/1/1");
  EXPECT_EQ(one("SELECT raster_id FROM " + q("tze_ras_2")), "1");
  ASSERT_EQ(db_rastercolumn_delete_orphan_rasters(conn.get(), nullptr, &rc, 0), 0);  // none left
  EXPECT_EQ(left(), "1/1/1/1");
}

class VersionedRasterRows : public RasterRows {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RasterRows::SetUp());
    register_table(1, user(), "images", TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION, "objectid");
    ASSERT_EQ(DBS_registration_get_by_id(conn.get(), 1, &reg), 0);
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("CREATE TABLE " + q("a1") +
                                                       " (objectid integer, img integer, tze_state_id bigint)")));
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("CREATE TABLE " + q("d1") +
                                                       " (tze_state_id bigint, tze_deletes_row_id integer, "
                                                       "deleted_at bigint)")));
    for (int id : {1, 2, 3, 4}) ASSERT_NO_FATAL_FAILURE(raster(id, 0));
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("images") + " VALUES (1, 1), (2, 2)")));
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("a1") + " VALUES (1, 1, 5), (3, 3, 5), "
                                                       "(4, 4, 6)")));
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("d1") + " VALUES (0, 2, 8)")));
    ASSERT_EQ(DB_log_init(conn.get()), 0);
  }
  void TearDown() override {
    DB_log_end(conn.get());
    RasterRows::TearDown();
  }
  // The ids of a closed log file, in order.
  std::string ids_of(_TZ_LogInfo* log) {
    int fd = 0;
    EXPECT_EQ(DB_log_open(conn.get(), log, 0, &fd), 0) << narrow(conn->xerr.message);
    int32_t ids[16];
    int n = 0;
    std::string out;
    if (DB_log_get_id_list(conn.get(), fd, 16, ids, &n) >= TZE_FINISHED) {
      std::sort(ids, ids + n);
      for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    }
    DB_log_close(conn.get(), fd);
    return out;
  }
  _TZ_Registration reg{};
};

TEST_F(VersionedRasterRows, ARasterHeldByTwoRowsIsMultiplyUsed) {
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

TEST_F(VersionedRasterRows, DeletedRasterLogFilesHoldTheRastersTheirRowsRelease) {
  const std::u16string adds = u16(user() + ".a1"), deletes = u16(user() + ".d1");
  _TZ_LogInfo log{};
  const int64_t five[] = {5};
  ASSERT_EQ(db_raster_create_deleted_logfile_by_state(conn.get(), &reg, adds.c_str(), five, 1, &log), 0)
      << narrow(conn->xerr.message);
  EXPECT_EQ(log.flags & (TZ_LOG_NEEDS_ROWID | TZ_LOG_DELETE_BY_ID), TZ_LOG_NEEDS_ROWID | TZ_LOG_DELETE_BY_ID);
  EXPECT_EQ(ids_of(&log), "1,3");
  // That log file as a set of row ids: the state-6 row 4 is not among them, the state-5 rows 1 and 3 are.
  _TZ_LogInfo by_rowid{};
  ASSERT_EQ(db_raster_create_deleted_logfile(conn.get(), &reg, adds.c_str(), &log, 5, &by_rowid), 0)
      << narrow(conn->xerr.message);
  EXPECT_EQ(ids_of(&by_rowid), "1,3");
  ASSERT_EQ(DB_log_delete(conn.get(), by_rowid.name), 0);
  ASSERT_EQ(DB_log_delete(conn.get(), log.name), 0);

  const int64_t eight[] = {8}, six[] = {6};
  ASSERT_EQ(db_raster_create_deleted_logfile_by_query(conn.get(), &reg, adds.c_str(), deletes.c_str(), eight, 1, six, 1,
                                                      &log), 0) << narrow(conn->xerr.message);
  EXPECT_EQ(ids_of(&log), "2,4");

  // Once the rows that hold rasters 2 and 4 are gone, the log file's rasters are orphans and go.
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("DELETE FROM " + q("images") + " WHERE objectid = 2")));
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("DELETE FROM " + q("a1") + " WHERE objectid = 4")));
  ASSERT_EQ(db_rastercolumn_delete_orphan_rasters_by_log(conn.get(), &reg, &rc, &log), 0) << conn.log();
  EXPECT_EQ(one("SELECT string_agg(raster_id::text, ',' ORDER BY raster_id) FROM " + q("tze_ras_2")), "1,3");
  ASSERT_EQ(DB_log_delete(conn.get(), log.name), 0);

  // Nothing to fill it from: -1, and no log file is left.
  EXPECT_EQ(db_raster_create_deleted_logfile_by_state(conn.get(), &reg, adds.c_str(), nullptr, 0, &log), TZE_FAILURE);
  _TZ_LogInfo none{};
  EXPECT_EQ(DB_log_get_by_name(conn.get(), log.name, &none), TZE_LOG_NOEXIST);
}

}  // namespace
