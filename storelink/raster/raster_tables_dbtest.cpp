// raster_tables_dbtest.cpp: a raster column's four tables made and dropped with nothing left behind, the history
// column's block index, the user triggers on the business table, truncation, and the views of a column shown
// through a view.
#include "raster/raster_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "core/raw_statements.h"
#include "test_raster.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// These tests change a raster column through the DB_rastercolumn_ calls, then compare the returned
// status with what the PostgreSQL catalogs and the tables themselves report. Column ids run from 5
// to 10, so the names of one test's relations do not mix with another's.
class RasterTables : public RasterDb {
 protected:
  // Relations of raster column n (tables, views, indexes and constraint indexes) in the user's schema.
  std::string relations(int n) const {
    // The ending "(_|$)" closes the number: id 1 matches tze_ras_1 and tze_ras_1_uk but not
    // tze_ras_10. pg_class holds tables, views and indexes alike, so one count shows any leftover.
    return one("SELECT count(*) FROM pg_class c JOIN pg_namespace s ON s.oid = c.relnamespace WHERE s.nspname = '" +
               user() + "' AND c.relname ~ '^tze_(ras|bnd|aux|blk)_" + std::to_string(n) + "(_|$)'");
  }
  // Hands back the status instead of asserting on it, so that a test can expect a particular
  // refusal.
  int sql(const std::string& text) {
    return db_execute_ddlsql(conn.get(), u16(text).c_str(), 1, DB_DDL_COMMIT);
  }
};

TEST_F(RasterTables, TablesAreMadeWithTheirKeysAndGrantsAndDroppedWithoutTrace) {
  const TestRole& reader = role("reader");
  _TZ_RasterColumnRecord r = column(5, "images");
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("CREATE TABLE " + q("images") + " (id integer, img integer)")));
  ASSERT_NO_FATAL_FAILURE(
      layer_exec(conn.get(), u16("GRANT SELECT ON " + q("images") + " TO \"" + reader.name() + "\"")));
  // The keyword is set before the definition is inserted, so the creation that follows has a bad
  // keyword to refuse and must not leave some of the tables behind.
  TZS_wstrncpy(r.config_keyword, u"NO_SUCH_KEYWORD", TZ_RASTER_KEYWORD_LEN - 1);
  ASSERT_EQ(DB_rastercolumn_def_insert(conn.get(), &r), 0);
  EXPECT_EQ(DB_rastercolumn_create_tables(conn.get(), &r), TZE_INVALID_RASTER_KEYWORD);
  EXPECT_EQ(relations(5), "0");
  // Only the catalog row changes here; r still carries the bad keyword. The next creation is
  // expected to succeed, so the keyword that counts is the stored one.
  db.exec("UPDATE tze.raster_columns SET config_keyword = NULL");
  ++stamp();
  ASSERT_EQ(DB_rastercolumn_create_tables(conn.get(), &r), 0) << conn.log();
  // Four tables, the constraint indexes and the unique block index.
  EXPECT_EQ(one("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class WHERE relname ~ '^tze_..._5(_|$)'"),
            "tze_aux_5,tze_aux_5_uk,tze_blk_5,tze_blk_5_uk,tze_bnd_5,tze_bnd_5_uk1,tze_bnd_5_uk2,tze_ras_5,"
            "tze_ras_5_uk");
  // A boolean comes back from one() as 1 or 0, not as the t or f that psql prints.
  EXPECT_EQ(one("SELECT indisunique FROM pg_index WHERE indexrelid = '" + q("tze_blk_5_uk") + "'::regclass"), "1");
  // The reader was granted SELECT on the business table alone, before these tables existed; the
  // creation has to carry that grant over to each of the four.
  for (const char* t : {"tze_ras_5", "tze_bnd_5", "tze_aux_5", "tze_blk_5"})
    EXPECT_EQ(one("SELECT has_table_privilege('" + reader.name() + "', '" + q(t) + "', 'SELECT')"), "1") << t;
  // The keys refuse duplicates.
  EXPECT_EQ(sql("INSERT INTO " + q("tze_blk_5") + " VALUES (1, 0, 0, 0, '\\x01'), (1, 0, 0, 0, '\\x02')"),
            TZE_TABLE_EXISTS);
  // A second creation fails and leaves the first set as it was.
  EXPECT_NE(DB_rastercolumn_create_tables(conn.get(), &r), 0);
  // Nine relations are the four tables plus five indexes: one each for ras, aux and blk, and two
  // for bnd.
  EXPECT_EQ(relations(5), "9");

  ASSERT_EQ(DB_rastercolumn_drop_tables(conn.get(), &r), 0) << conn.log();
  EXPECT_EQ(relations(5), "0");
  // Dropping tables that are gone counts as success, so a drop can be repeated.
  EXPECT_EQ(DB_rastercolumn_drop_tables(conn.get(), &r), 0);  // gone already
}

TEST_F(RasterTables, AHistoryColumnKeepsDuplicateTiles) {
  _TZ_RasterColumnRecord r = column(6, "history");
  // The mask has to be in the record before the column is made, because it decides which kind of
  // block index is built.
  r.rastercolumn_mask = RASTER_MASK_HISTORY;
  ASSERT_NO_FATAL_FAILURE(make_column(r, "history"));
  // The same two rows are refused for column 5. Here both stay, and the index keeps its _uk name
  // although it is not unique.
  EXPECT_EQ(sql("INSERT INTO " + q("tze_blk_6") + " VALUES (1, 0, 0, 0, '\\x01'), (1, 0, 0, 0, '\\x02')"), 0);
  EXPECT_EQ(one("SELECT indisunique FROM pg_index WHERE indexrelid = '" + q("tze_blk_6_uk") + "'::regclass"), "0");
}

TEST_F(RasterTables, TriggersTieTheBusinessRowsToTheRasterTable) {
  _TZ_RasterColumnRecord r = column(7, "images");
  ASSERT_NO_FATAL_FAILURE(make_column(r, "images"));
  ASSERT_EQ(DB_rastercolumn_create_user_trigger(conn.get(), &r), 0) << conn.log();
  // Only rasters 1 and 2 exist, which makes 9 below an unknown id.
  ASSERT_EQ(sql("INSERT INTO " + q("tze_ras_7") + " (raster_id) VALUES (1), (2)"), 0);

  // The trigger's refusal reaches the caller as a general DBMS status; the native code and the
  // message text tell it apart from other server errors.
  EXPECT_EQ(sql("INSERT INTO " + q("images") + " VALUES (1, 9)"), TZE_DBMS_ERROR);
  EXPECT_EQ(conn->xerr.native_code, -746);
  EXPECT_NE(narrow(conn->xerr.message).find("Invalid raster ID"), std::string::npos);
  EXPECT_EQ(sql("INSERT INTO " + q("images") + " VALUES (1, 1), (2, 2), (3, NULL)"), 0);
  // Row 1 already holds raster 1, so moving it to raster 2 is refused even though raster 2 exists.
  // Setting a NULL to an existing id, or an id to NULL, is allowed.
  EXPECT_EQ(sql("UPDATE " + q("images") + " SET img = 2 WHERE objectid = 1"), TZE_DBMS_ERROR);
  EXPECT_EQ(sql("UPDATE " + q("images") + " SET img = 2 WHERE objectid = 3"), 0);  // from NULL to an existing raster
  EXPECT_EQ(sql("UPDATE " + q("images") + " SET img = NULL WHERE objectid = 1"), 0);
  EXPECT_EQ(sql("DELETE FROM " + q("images") + " WHERE objectid IN (2, 3)"), 0);
  // Raster rows are flagged, not removed. Raster 1 got flag 1 when its reference was set to NULL,
  // raster 2 got flag 2 when the rows holding it were deleted. Two such rows went, yet the flag is
  // still 2, so it does not add up.
  EXPECT_EQ(one("SELECT string_agg(raster_id || ':' || raster_flags, ',' ORDER BY raster_id) FROM " + q("tze_ras_7")),
            "1:1,2:2");

  // Made again over the old ones; then dropped, twice.
  ASSERT_EQ(DB_rastercolumn_create_user_trigger(conn.get(), &r), 0) << conn.log();
  ASSERT_EQ(DB_rastercolumn_drop_user_trigger(conn.get(), 7), 0) << conn.log();
  EXPECT_EQ(one("SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'raster_layer_%'"), "0");
  // The triggers call a function of their own, which has to go with them.
  EXPECT_EQ(one("SELECT count(*) FROM pg_proc WHERE proname = 'raster_layer_sp_7'"), "0");
  EXPECT_EQ(DB_rastercolumn_drop_user_trigger(conn.get(), 7), 0);
  // Raster 99 has no row in the raster table, so this insert passes only if the check is really
  // gone.
  EXPECT_EQ(sql("INSERT INTO " + q("images") + " VALUES (4, 99)"), 0);  // nothing checks any more
}

TEST_F(RasterTables, TruncationEmptiesTheTablesAndTheColumnAndKeepsTheTriggers) {
  _TZ_RasterColumnRecord r = column(8, "images");
  ASSERT_NO_FATAL_FAILURE(make_column(r, "images"));
  ASSERT_EQ(DB_rastercolumn_create_user_trigger(conn.get(), &r), 0);
  ASSERT_EQ(sql("INSERT INTO " + q("tze_ras_8") + " (raster_id) VALUES (1)"), 0);
  ASSERT_EQ(sql("INSERT INTO " + q("tze_blk_8") + " VALUES (1, 0, 0, 0, '\\x01')"), 0);
  ASSERT_EQ(sql("INSERT INTO " + q("images") + " VALUES (1, 1)"), 0);
  ASSERT_EQ(DB_rastercolumn_truncate_tables(conn.get(), &r, nullptr), 0) << conn.log();
  // rows() returns text, so the sum is a concatenation: one "0" for each of the three counts.
  EXPECT_EQ(rows("tze_ras_8") + rows("tze_blk_8") + rows("images", "img IS NOT NULL"), "000");
  // The business row itself survives truncation; only its raster reference becomes NULL.
  EXPECT_EQ(rows("images"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'raster_layer_%_8'"), "3");
}

TEST_F(RasterTables, AViewColumnShowsTheBaseTablesAndItsViewsDropCleanly) {
  _TZ_RasterColumnRecord base = column(9, "images");
  ASSERT_NO_FATAL_FAILURE(make_column(base, "images"));
  ASSERT_EQ(sql("INSERT INTO " + q("tze_ras_9") + " (raster_id, description) VALUES (3, 'seen')"), 0);
  _TZ_RasterColumnRecord view = column(10, "images_v");
  // The base id and the view mask must be in the record before the definition is inserted and the
  // views are made.
  view.base_rastercolumn_id = 9;
  view.rastercolumn_mask = RASTER_MASK_VIEW;
  ASSERT_EQ(sql("CREATE VIEW " + q("images_v") + " AS SELECT * FROM " + q("images")), 0);
  ASSERT_EQ(DB_rastercolumn_def_insert(conn.get(), &view), 0);
  ASSERT_EQ(DB_rastercolumn_create_views(conn.get(), &view), 0) << conn.log();
  // The row was put into tze_ras_9; reading it under the name tze_ras_10 shows that the view
  // column stores nothing itself.
  EXPECT_EQ(one("SELECT description FROM " + q("tze_ras_10")), "seen");
  EXPECT_EQ(one("SELECT count(*) FROM pg_views WHERE viewname ~ '^tze_..._10$'"), "4");
  // A repeated creation must fail without removing the four views that are already there.
  EXPECT_NE(DB_rastercolumn_create_views(conn.get(), &view), 0);  // they exist: nothing else is touched
  EXPECT_EQ(one("SELECT count(*) FROM pg_views WHERE viewname ~ '^tze_..._10$'"), "4");
  ASSERT_EQ(DB_rastercolumn_drop_views(conn.get(), &view), 0) << conn.log();
  EXPECT_EQ(relations(10), "0");
  EXPECT_EQ(DB_rastercolumn_drop_views(conn.get(), &view), 0);
  // Dropping the views must not reach through to the base: all nine relations of column 9 remain.
  EXPECT_EQ(relations(9), "9");  // the base keeps its tables
}

}  // namespace
