// layer_stats_dbtest.cpp: layer statistics over a table of mixed shapes, restricted by a where clause and by
// a log file, and the largest feature id.
#include "catalog/layer_stats.h"

#include <gtest/gtest.h>

#include "core/db_stream.h"

#include <cstring>
#include <string>

#include "catalog/layer_loader.h"
#include "core/layer_cache.h"
#include "schema/registration_lookup.h"
#include "test_callbacks.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class LayerStats : public InstanceTest {
 protected:
  LayerStats() : InstanceTest(u"pelmar") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InstanceTest::SetUp());
    c->callbacks.server = c.get();
    c->callbacks.registration_get_by_name = registry_registration;
    db.exec(
        "CREATE SCHEMA pelmar;"
        "CREATE TABLE pelmar.parcels (objectid integer, shape geometry);"
        "CREATE TABLE pelmar.empty (objectid integer, shape geometry);"
        "CREATE TABLE pelmar.norowid (shape geometry);"
        "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
        "srtext, object_flags) VALUES (1, 0, 0, 1000, 0, 1, 0, 1, '', 1);"
        "INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
        "minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES "
        "(1, lower(current_database()), 'pelmar', 'parcels', 'shape', 30, 0, 0, 0, 100, 100, 0, 1, 0),"
        "(2, lower(current_database()), 'pelmar', 'empty', 'shape', 30, 0, 0, 0, 1, 1, 0, 1, 0),"
        "(3, lower(current_database()), 'pelmar', 'norowid', 'shape', 30, 0, 0, 0, 1, 1, 0, 1, 0);"
        "INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
        "object_flags, registration_date) VALUES "
        "(1, lower(current_database()), 'pelmar', 'parcels', 'objectid', 7, 0),"
        "(2, lower(current_database()), 'pelmar', 'empty', 'objectid', 7, 0),"
        "(3, lower(current_database()), 'pelmar', 'norowid', NULL, 4, 0);"
        "INSERT INTO pelmar.parcels VALUES "
        "(3, 'POINT(1 2)'),"
        "(4, 'MULTIPOINT(0 0, 5 5)'),"
        "(5, 'LINESTRING(0 0, 3 4)'),"                                // simple line, length 5
        "(6, 'LINESTRING(0 0, 2 2, 2 0, 0 2)'),"                      // crosses itself: line
        "(7, 'POLYGON((10 10, 20 10, 20 20, 10 20, 10 10))'),"        // area 100, perimeter 40
        "(8, 'MULTIPOLYGON(((0 0, 1 0, 1 1, 0 1, 0 0)),((50 50, 52 50, 52 52, 50 52, 50 50)))'),"
        "(9, NULL),"                                                   // no shape: nil
        "(10, 'GEOMETRYCOLLECTION(POINT(90 90), LINESTRING(0 0, 1 1))'),"  // no single kind
        "(NULL, 'POINT(7 7)');"                                        // no row id: not counted
        "CREATE TABLE pelmar.pelmar_tze_logfile_data (logfile_data_id integer, tze_row_id integer);"
        "INSERT INTO pelmar.pelmar_tze_logfile_data VALUES (5, 7), (5, 7), (5, 3), (6, 4);");
  }
  void TearDown() override {
    db_layer_loader_release(c.get());
    db_free_layers_cache(c.get());
    db_registration_lookup_release(c.get());
  }
};

TEST_F(LayerStats, WholeLayerCountsEveryKind) {
  _TZ_LayerStats s;
  ASSERT_EQ(DB_layer_get_stats(c.get(), 1, &s), 0) << c.log();
  EXPECT_EQ(s.layer_id, 1);
  EXPECT_EQ(s.total_count, 8);
  EXPECT_EQ(s.point_count, 1);
  EXPECT_EQ(s.multipoint_count, 1);
  EXPECT_EQ(s.simple_line_count, 1);
  EXPECT_EQ(s.line_count, 1);
  EXPECT_EQ(s.area_count, 1);
  EXPECT_EQ(s.multi_area_count, 1);
  EXPECT_EQ(s.nil_count, 1);
  EXPECT_EQ(s.minimum_id, 3);
  EXPECT_EQ(s.maximum_id, 10);
  // The collection is in the total and the id range only: the extent stops at 52.
  EXPECT_EQ(s.minx, 0);
  EXPECT_EQ(s.miny, 0);
  EXPECT_EQ(s.maxx, 52);
  EXPECT_EQ(s.maxy, 52);
  EXPECT_EQ(s.minimum_points, 1);
  EXPECT_EQ(s.maximum_points, 10);
  EXPECT_EQ(s.minimum_area, 5);  // the multipolygon: 1 + 4
  EXPECT_EQ(s.maximum_area, 100);
  EXPECT_EQ(s.minimum_length, 5);  // the simple line
  EXPECT_EQ(s.maximum_length, 40);
  // Means over all counted rows: points 1+2+2+4+5+10 = 24, area 100+5 = 105, each over 8.
  EXPECT_DOUBLE_EQ(s.mean_points, 24.0 / 8);
  EXPECT_DOUBLE_EQ(s.mean_area, 105.0 / 8);
}

TEST_F(LayerStats, EmptyLayerIsAllZero) {
  _TZ_LayerStats s;
  ASSERT_EQ(DB_layer_get_stats(c.get(), 2, &s), 0) << c.log();
  _TZ_LayerStats zero{};
  zero.layer_id = 2;
  EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
  int32_t max = -1;
  ASSERT_EQ(DB_layer_get_max_fid(c.get(), 2, &max), 0);
  EXPECT_EQ(max, 0);
}

TEST_F(LayerStats, WhereClauseAndLogFileRestrictTheRows) {
  char16_t table[] = u"parcels";
  char16_t* tables[] = {table};
  char16_t where[] = u"  objectid < 5";
  _TZ_Construct construct{1, tables, where};
  _TZ_LayerStats s;
  ASSERT_EQ(DB_layer_get_stats_by_logfile(c.get(), 1, &construct, nullptr, nullptr, &s), 0) << c.log();
  EXPECT_EQ(s.total_count, 2);
  EXPECT_EQ(s.point_count + s.multipoint_count, 2);
  EXPECT_EQ(s.maximum_area, 0);   // points only: no area and no length
  EXPECT_EQ(s.minimum_length, 0);
  EXPECT_EQ(s.mean_length, 0);
  // A state select of kind 0, or one that names no table, reads the tables as they are; a versioned read of a
  // kind that makes no clause is refused (reads in a state: features/versioned_selection_dbtest).
  _SV_StateSelectInfo plain{};
  ASSERT_EQ(DB_layer_get_stats_by_logfile(c.get(), 1, &construct, &plain, nullptr, &s), 0) << c.log();
  EXPECT_EQ(s.total_count, 2);
  _SV_StateSelectInfo versioned{};
  versioned.kind = 2;
  ASSERT_EQ(DB_layer_get_stats_by_logfile(c.get(), 1, &construct, &versioned, nullptr, &s), 0) << c.log();
  EXPECT_EQ(s.total_count, 2);
  _SV_StateSelectTable entry{};
  TZS_wstrcpy(entry.table_name, table);
  entry.registration_id = 1;
  versioned.kind = 1;
  versioned.table_count = 1;
  versioned.tables = &entry;
  EXPECT_EQ(DB_layer_get_stats_by_logfile(c.get(), 1, &construct, &versioned, nullptr, &s), TZE_NOT_IMPLEMENTED);
  db_free_stream_building(c.get());  // the clause's parameter entry

  // The ids of log data id 5 (7 twice and 3): each row once.
  _TZ_LogInfo log{};
  TZS_wstrncpy(log.name, u"pelmar.mylog", 13);
  log.flags = TZ_LOG_LAYER;
  log.logfile_data_id = 5;
  ASSERT_EQ(DB_layer_get_stats_by_logfile(c.get(), 1, nullptr, nullptr, &log, &s), 0) << c.log();
  EXPECT_EQ(s.total_count, 2);
  EXPECT_EQ(s.area_count, 1);
  EXPECT_EQ(s.point_count, 1);
  // Both together.
  ASSERT_EQ(DB_layer_get_stats_by_logfile(c.get(), 1, &construct, nullptr, &log, &s), 0) << c.log();
  EXPECT_EQ(s.total_count, 1);
  EXPECT_EQ(s.minimum_id, 3);

  // A clause that would leave its parentheses, or add a statement, is refused.
  const char16_t* bad[] = {u"1=1) OR (1=1", u"1=1; DROP TABLE pelmar.parcels", u"1=1 -- x", u"'a'=')'))"};
  for (const char16_t* b : bad) {
    std::u16string text(b);
    _TZ_Construct evil{1, tables, text.data()};
    EXPECT_EQ(DB_layer_get_stats_by_logfile(c.get(), 1, &evil, nullptr, nullptr, &s), TZE_INVALID_SQL) << narrow(b);
  }
  std::u16string quoted = u"objectid > 0 AND ')' <> '('";
  _TZ_Construct ok{1, tables, quoted.data()};
  EXPECT_EQ(DB_layer_get_stats_by_logfile(c.get(), 1, &ok, nullptr, nullptr, &s), 0) << c.log();
  EXPECT_EQ(DB_layer_get_stats_by_logfile(c.get(), 1, nullptr, nullptr, nullptr, nullptr), TZE_INVALID_PARAM_VALUE);
}

TEST_F(LayerStats, MaximumFeatureId) {
  int32_t max = 0;
  ASSERT_EQ(DB_layer_get_max_fid(c.get(), 1, &max), 0) << c.log();
  EXPECT_EQ(max, 10);
  EXPECT_EQ(DB_layer_get_max_fid(c.get(), 3, &max), TZE_NO_ROWID_COLUMN);
  EXPECT_EQ(DB_layer_get_max_fid(c.get(), 99, &max), TZE_NO_LAYERS);
}

}  // namespace
