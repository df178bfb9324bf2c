// layer_envelope_dbtest.cpp: layer extents against PostGIS's ST_Extent (and the z range of the 3D shapes)
// over the whole table, a where clause, a join and log files; the empty envelope; the spatial index's box;
// the failure codes.
#include "features/layer_envelope.h"

#include <gtest/gtest.h>

#include "core/db_stream.h"

#include <cstdio>
#include <string>
#include <vector>

#include "test_feature_data.h"

using pelmar::testing::FeatureData;
using pelmar::testing::u16;

namespace {

constexpr double kEmpty = 9223372036854775808.0;  // 2^63

class LayerEnvelope : public ::testing::Test {
 protected:
  void SetUp() override {
    d.exec("CREATE TABLE " + d.schema() + "parcels (objectid integer, zone varchar(8), shape geometry);"
           "INSERT INTO " + d.schema() + "parcels VALUES "
           "(1, 'north', 'POINT(1 2)'),"
           "(2, 'north', 'LINESTRING(-5 3, 4 8)'),"
           "(3, 'south', 'POLYGON((10 10, 30 10, 30 25, 10 25, 10 10))'),"
           "(4, 'south', 'POINT Z (7 -4 12.5)'),"
           "(5, 'east', 'LINESTRING Z (0 0 -3, 2 2 4)'),"
           "(6, 'east', NULL),"
           "(7, 'west', 'POLYGON EMPTY');"
           "CREATE TABLE " + d.schema() + "owners (parcel integer, name varchar(20));"
           "INSERT INTO " + d.schema() + "owners VALUES (2, 'ann'), (3, 'bob'), (5, 'ann');"
           "CREATE TABLE " + d.schema() + "empty (objectid integer, shape geometry);"
           "CREATE TABLE " + d.schema() + "origin (objectid integer, shape geometry);"
           "INSERT INTO " + d.schema() + "origin VALUES (1, 'POINT(0 0)')");
    d.register_table(1, "parcels", "objectid", 1);
    d.register_table(2, "owners", "");
    d.register_table(3, "empty", "objectid", 2);
    d.register_table(4, "origin", "objectid", 3);
  }

  // PostGIS's extent (and the z range of the shapes with z) of the parcels a condition selects.
  std::vector<double> postgis(const std::string& condition, const std::string& from = "") {
    std::string p = d.schema() + "parcels";
    auto r = d.query("SELECT concat_ws(' ', ST_XMin(e), ST_YMin(e), ST_XMax(e), ST_YMax(e), "
                     "coalesce(zmin, 0), coalesce(zmax, 0)) FROM (SELECT ST_Extent(" + p + ".shape) e, "
                     "min(ST_ZMin(" + p + ".shape)) FILTER (WHERE ST_Zmflag(" + p + ".shape) IN (2, 3)) zmin, "
                     "max(ST_ZMax(" + p + ".shape)) FILTER (WHERE ST_Zmflag(" + p + ".shape) IN (2, 3)) zmax "
                     "FROM " + p + from + " WHERE " + condition + ") x");
    std::vector<double> v(6);
    EXPECT_EQ(std::sscanf(r.at(0).c_str(), "%lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6)
        << r.at(0);
    return v;
  }

  int envelope(const std::string& tables, const std::u16string& where, const _TZ_LogInfo* log = nullptr,
               int layer_id = 1, int use_spatial_index = 0) {
    _DB_LayerRecord* layer = d.layer(layer_id);
    if (layer == nullptr) return -1;
    const _TZ_Construct* list = tables.empty() ? nullptr : d.tables(tables, where);
    return log != nullptr ? DB_envelope_get_by_logfile(d.conn(), layer, log, list, nullptr, env, &zmin, &zmax)
                          : DB_layer_calculate_envelope(d.conn(), layer, list, nullptr, use_spatial_index, env, &zmin,
                                                        &zmax);
  }
  std::vector<double> got() const { return {env[0], env[1], env[2], env[3], zmin, zmax}; }
  bool empty() const { return env[0] == kEmpty && env[1] == kEmpty && env[2] == 0 && env[3] == 0 && zmin == 0 && zmax == 0; }

  FeatureData d{1};
  double env[4] = {1, 2, 3, 4}, zmin = 5, zmax = 6;
};

TEST_F(LayerEnvelope, AgreesWithPostgis) {
  struct Case {
    const char* tables;
    const char* where;
    const char* condition;  // the same rows for PostGIS
    const char* from;
  } cases[] = {
      {"", "", "true", ""},
      {"parcels", "", "true", ""},
      {"parcels", "  where zone = 'north'", "zone = 'north'", ""},
      {"parcels", "objectid IN (3, 4, 6)", "objectid IN (3, 4, 6)", ""},
      {"parcels", "zone <> 'north'", "zone <> 'north'", ""},  // z from both 3D shapes
      {"owners,parcels", "parcels.objectid = owners.parcel AND owners.name = 'ann'",
       "objectid = o.parcel AND o.name = 'ann'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tables) + " / " + c.where);
    ASSERT_EQ(envelope(c.tables, u16(c.where)), 0) << d.connection().log();
    std::string from = std::string(c.tables) == "owners,parcels" ? ", " + d.schema() + "owners o" : c.from;
    EXPECT_EQ(got(), postgis(c.condition, from));
  }
}

TEST_F(LayerEnvelope, RowsWithoutShapesLeaveItEmpty) {
  ASSERT_EQ(envelope("parcels", u"objectid IN (6, 7)"), 0) << d.connection().log();
  EXPECT_TRUE(empty());
  ASSERT_EQ(envelope("parcels", u"objectid > 100"), 0);
  EXPECT_TRUE(empty());
  ASSERT_EQ(envelope("", u"", nullptr, 2), 0);
  EXPECT_TRUE(empty());
}

// The spatial index's box covers every row: rows written after the statistics were gathered too. Without a
// GiST index it is the rows' own extent; with one, the index's root, whose keys are the rows' boxes rounded
// outwards to single precision.
TEST_F(LayerEnvelope, SpatialIndexBoxCoversEveryRow) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "GiST index" : "no index");
    if (indexed) d.exec("CREATE INDEX parcels_shape ON " + d.schema() + "parcels USING GIST (shape)");
    d.exec("ANALYZE " + d.schema() + "parcels");
    // Beyond what the statistics saw.
    const std::string far = indexed ? "'POINT(-7000.123 9000.456)'" : "'POINT(500.5 -600.25)'";
    d.exec("INSERT INTO " + d.schema() + "parcels VALUES (" + std::string(indexed ? "9" : "8") + ", 'far', " + far + ")");
    ASSERT_EQ(envelope("", u"", nullptr, 1, 1), 0) << d.connection().log();
    std::vector<double> want = postgis("true");
    if (!indexed) {
      EXPECT_EQ(std::vector<double>(env, env + 4), std::vector<double>(want.begin(), want.begin() + 4));
    } else {
      for (int i = 0; i < 4; ++i) {
        if (i < 2) EXPECT_LE(env[i], want[size_t(i)]) << i;
        else EXPECT_GE(env[i], want[size_t(i)]) << i;
        EXPECT_NEAR(env[i], want[size_t(i)], 1e-3) << i;
      }
    }
    EXPECT_EQ(zmin, 0);
    EXPECT_EQ(zmax, 0);
  }
  // Four zeros from the routine: a table holding only the origin, and an empty one.
  ASSERT_EQ(envelope("", u"", nullptr, 3, 1), 0);
  EXPECT_TRUE(empty());
  ASSERT_EQ(envelope("", u"", nullptr, 2, 1), 0);
  EXPECT_TRUE(empty());
}

// The rows of a log file, kept in a table of its own or in the shared data table.
TEST_F(LayerEnvelope, LogFilesRestrictTheRows) {
  _TZ_LogInfo own = d.log_file("mine", "parcels", {1, 4, 4});
  _TZ_LogInfo shared = d.log_file("ours", "parcels", {2, 3, 5, 6});
  _TZ_LogInfo none = d.log_file("nothing", "parcels", {6, 7});
  ASSERT_NE(own.flags & TZ_LOG_STANDALONE, 0);
  ASSERT_EQ(shared.flags & TZ_LOG_STANDALONE, 0);
  ASSERT_EQ(envelope("parcels", u"", &own), 0) << d.connection().log();
  EXPECT_EQ(got(), postgis("objectid IN (1, 4)"));
  ASSERT_EQ(envelope("parcels", u"", &shared), 0);
  EXPECT_EQ(got(), postgis("objectid IN (2, 3, 5, 6)"));
  ASSERT_EQ(envelope("parcels", u"zone = 'south'", &shared), 0);
  EXPECT_EQ(got(), postgis("objectid = 3"));
  ASSERT_EQ(envelope("", u"", &shared), 0);  // no table list: the layer's table
  EXPECT_EQ(got(), postgis("objectid IN (2, 3, 5, 6)"));
  ASSERT_EQ(envelope("parcels", u"", &none), 0);
  EXPECT_TRUE(empty());
}

TEST_F(LayerEnvelope, FailureCodes) {
  d.exec("CREATE TABLE " + d.schema() + "plain (id integer); INSERT INTO " + d.schema() + "plain VALUES (1)");
  d.register_table(5, "plain", "");
  _TZ_LogInfo no_id = d.log_file("noid", "plain", {1});
  struct Case {
    const char* name;
    const char* tables;
    const char16_t* where;
    const _TZ_LogInfo* log;
    int want;
  } cases[] = {
      {"syntax", "parcels", u"zone =", nullptr, TZE_INVALID_SQL},
      {"no such column", "parcels", u"nosuch = 1", nullptr, TZE_INVALID_SQL},
      {"leaving its condition", "parcels", u"true) OR (true", nullptr, TZE_INVALID_SQL},
      {"a second statement", "parcels", u"true; DELETE FROM parcels", nullptr, TZE_INVALID_SQL},
      {"a listed table missing", "parcels,nosuch", u"", nullptr, TZE_NO_LAYERS},
      {"log of a table without row ids", "parcels", u"", &no_id, TZE_NO_ROWID_COLUMN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelope(c.tables, c.where, c.log), c.want) << d.connection().log();
  }
  EXPECT_NE(d.connection().log().find("DB_exec_get_envelope() SQL Error("), std::string::npos);
  EXPECT_EQ(d.query("SELECT count(*) FROM " + d.schema() + "parcels").at(0), "7");

  _DB_LayerRecord* layer = d.layer(1);
  ASSERT_NE(layer, nullptr);
  // The layer's own table gone (the connection's transaction, which read it, ends first).
  ASSERT_EQ(db_rollback_ddlsql(d.conn()), 0);
  d.exec("ALTER TABLE " + d.schema() + "parcels RENAME TO gone");
  EXPECT_EQ(DB_layer_calculate_envelope(d.conn(), layer, nullptr, nullptr, 0, env, &zmin, &zmax), TZE_NO_LAYERS);
  // A versioned read of a kind that makes no clause is refused (reads in a state: versioned_selection_dbtest).
  _SV_StateSelectTable entry{};
  TZS_wstrcpy(entry.table_name, u"gone");
  entry.registration_id = 1;
  _SV_StateSelectInfo versioned{};
  versioned.kind = 1;
  versioned.table_count = 1;
  versioned.tables = &entry;
  char16_t gone[] = u"gone";
  char16_t* gone_list[] = {gone};
  _TZ_Construct construct{1, gone_list, nullptr};
  EXPECT_EQ(DB_layer_calculate_envelope(d.conn(), layer, &construct, &versioned, 0, env, &zmin, &zmax),
            TZE_NOT_IMPLEMENTED);
  EXPECT_EQ(DB_envelope_get_by_logfile(d.conn(), layer, &no_id, &construct, &versioned, env, &zmin, &zmax),
            TZE_NOT_IMPLEMENTED);
  db_free_stream_building(d.conn());  // the clause's parameter entry
  EXPECT_EQ(DB_layer_calculate_envelope(d.conn(), nullptr, nullptr, nullptr, 0, env, &zmin, &zmax),
            TZE_INVALID_POINTER);
  EXPECT_EQ(DB_envelope_get_by_logfile(d.conn(), layer, nullptr, nullptr, nullptr, env, &zmin, &zmax),
            TZE_INVALID_POINTER);
}

}  // namespace
