// raster_logfiles_dbtest.cpp: deleted-raster log files of a multiversioned raster column's rows (by state, by a
// log file of row ids, by delete and adds states), the orphans of such a file, and the file a failure leaves none of.
#include "features/raster_logfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "features/logfile_interface.h"
#include "features/raster_repair_logfile.h"
#include "schema/registration_lookup.h"
#include "test_raster.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class RasterLogfiles : public RasterColumnDb<2> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RasterColumnDb::SetUp());
    register_table(1, user(), "images", TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION, "objectid");
    ASSERT_EQ(DBS_registration_get_by_id(conn.get(), 1, &reg), 0);
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("CREATE TABLE " + q("a1") +
                                                       " (objectid integer, img integer, tze_state_id bigint)")));
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("CREATE TABLE " + q("d1") +
                                                       " (tze_state_id bigint, tze_deletes_row_id integer, "
                                                       "deleted_at bigint)")));
    for (int id : {1, 2, 3, 4}) ASSERT_NO_FATAL_FAILURE(add_raster(2, id, 0));
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("images") + " VALUES (1, 1), (2, 2)")));
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("a1") + " VALUES (1, 1, 5), (3, 3, 5), "
                                                       "(4, 4, 6)")));
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("d1") + " VALUES (0, 2, 8)")));
    ASSERT_EQ(DB_log_init(conn.get()), 0);
  }
  void TearDown() override {
    DB_log_end(conn.get());
    RasterDb::TearDown();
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

// The repair's log file: the distinct rasters of the rows a condition selects, rows without one left out, and
// counted; a condition that fails leaves no file and keeps the statement's error.
TEST_F(RasterLogfiles, TheRastersOfTheRowsAConditionSelectsAreCounted) {
  const std::u16string business = u16(user() + ".images"), adds = u16(user() + ".a1");
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("a1") + " VALUES (5, NULL, 5), (6, 3, 5)")));
  _TZ_LogInfo log{};
  int count = -1;
  ASSERT_EQ(S_raster_create_deleted_logfile_by_sql(conn.get(), &reg, business.c_str(), adds.c_str(),
                                                   u"tze_state_id = 5", &log, &count), 0)
      << narrow(conn->xerr.message);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ids_of(&log), "1,3");
  ASSERT_EQ(DB_log_delete(conn.get(), log.name), 0);

  ASSERT_EQ(S_raster_create_deleted_logfile_by_sql(conn.get(), &reg, business.c_str(), adds.c_str(),
                                                   u"tze_state_id = 99", &log, &count), 0);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(DB_log_delete(conn.get(), log.name), 0);

  count = 7;
  EXPECT_NE(S_raster_create_deleted_logfile_by_sql(conn.get(), &reg, business.c_str(), adds.c_str(),
                                                   u"no_such_column = 1", &log, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_NE(narrow(conn->xerr.message).find("no_such_column"), std::string::npos) << narrow(conn->xerr.message);
  _TZ_LogInfo none{};
  EXPECT_EQ(DB_log_get_by_name(conn.get(), log.name, &none), TZE_LOG_NOEXIST);
  EXPECT_EQ(S_raster_create_deleted_logfile_by_sql(conn.get(), nullptr, business.c_str(), adds.c_str(), u"true", &log,
                                                   &count), TZE_INVALID_POINTER);
}

TEST_F(RasterLogfiles, DeletedRasterLogFilesHoldTheRastersTheirRowsRelease) {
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
