// shape_functions_dbtest.cpp: the shape functions of schema tze: their answers on a table of shapes (entity codes,
// bounds, Z and M ranges, area, length, point count), and the envelope prefilter that keeps the GiST index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/statement.h"
#include "test_connection.h"
#include "test_instance.h"

using namespace pelmar::testing;

namespace {

// Runs SQL shape functions against a live connection and compares what the server answers with
// fixed expectations. One test folds the answers for a shape into one delimited string, so a table
// row holds the whole expectation. The other fills a grid of parcels, encodes a search box once,
// and then, under each plan-cache mode, checks both the plan and the row count of the same
// predicate.
class ShapeFunctions : public InstanceTest {
 protected:
  ShapeFunctions() : InstanceTest(u"") {}
};

TEST_F(ShapeFunctions, AnswersOnATableOfShapes) {
  struct Case {
    const char* wkt;
    // entity|points|xmin ymin xmax ymax|zmin zmax|mmin mmax|area|length (a NULL leaves its place empty)
    const char* answers;
  };
  // Multipart codes are the single-part ones plus 256: 4 becomes 260. A line that crosses itself
  // gives 2 instead of 4. The polygon with a hole has area 100 - 4 = 96 and length 40 + 8 = 48,
  // since the inner ring counts towards the length.
  const Case cases[] = {
      {"POINT(1 2)", "1|1|1 2 1 2|||0|0"},
      {"MULTIPOINT(1 2,3 -4)", "257|2|1 -4 3 2|||0|0"},
      {"LINESTRING(0 0,3 4)", "4|2|0 0 3 4|||0|5"},
      {"LINESTRING(0 0,2 2,0 2,2 0)", "2|4|0 0 2 2|||0|7.65685424949238"},
      {"MULTILINESTRING((0 0,3 4),(10 0,10 1))", "260|4|0 0 10 4|||0|6"},
      {"MULTILINESTRING((0 0,2 2),(0 2,2 0))", "258|4|0 0 2 2|||0|5.656854249492381"},
      {"POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,4 2,4 4,2 4,2 2))", "8|10|0 0 10 10|||96|48"},
      {"MULTIPOLYGON(((0 0,1 0,1 1,0 1,0 0)),((5 5,7 5,7 7,5 7,5 5)))", "264|10|0 0 7 7|||5|12"},
      {"POINT Z (1 2 3)", "1|1|1 2 1 2|3 3||0|0"},
      {"LINESTRING M (0 0 7,3 4 -2,3 5 4)", "4|3|0 0 3 5||-2 7|0|6"},
      {"POLYGON ZM ((0 0 1 9,4 0 2 8,4 3 5 7,0 0 1 9))", "8|4|0 0 4 3|1 5|7 9|6|12"},
      {"GEOMETRYCOLLECTION(POINT(1 1),LINESTRING(0 0,3 4))", "261|3|0 0 3 4|||0|5"},
      {"POINT EMPTY", "0|0||||0|0"},
      {"GEOMETRYCOLLECTION EMPTY", "0|0||||0|0"},
      {"CIRCULARSTRING(0 0,1 1,2 0)", "-1|3|0 0 2 1|||0|3.141592653589793"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.wkt);
    db::Statement st(c.get());
    // concat_ws skips NULL arguments but returns an empty string when all its values are NULL. The
    // inner calls therefore keep the place of missing bounds, while a NULL area or length would
    // drop its separator too.
    st.prepare(
        u"SELECT concat_ws('|', tze.tz_tzeentity(g), tze.st_numpoints(g), "
        u"concat_ws(' ', TZ_Xmin(g), tze.tz_ymin(g), TZ_XMAX(g), tze.tz_ymax(g)), "
        u"concat_ws(' ', tze.tz_zmin(g), tze.tz_zmax(g)), concat_ws(' ', tze.tz_mmin(g), tze.tz_mmax(g)), "
        u"tze.tz_area(g), tze.tz_length(g)) FROM (SELECT ST_GeomFromText(?) g) s");
    st.bind(u16(k.wkt));
    ASSERT_EQ(st.fetch_one(), 0) << narrow(c->xerr.message);
    EXPECT_EQ(narrow(st.text(1).c_str()), k.answers);
  }
  // A missing shape: entity 0, everything else NULL.
  EXPECT_EQ(db.query("SELECT concat_ws('|', tze.tz_tzeentity(NULL), tze.st_numpoints(NULL), tze.tz_xmin(NULL), "
                      "tze.tz_zmin(NULL), tze.tz_mmax(NULL), tze.tz_area(NULL), tze.tz_length(NULL))"),
            std::vector<std::string>{"0"});
}

TEST_F(ShapeFunctions, EnvelopePrefilterUsesTheGistIndex) {
  // Parcel i sits at column i % 100 and row i / 100 (integer division), half a unit wide with
  // half-unit gaps: i = 2010 covers 10..10.5 by 20..20.5. ANALYZE gives the planner the statistics
  // it needs to weigh the index against a full scan.
  db.exec(
      "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, srtext, "
      "auth_name, auth_srid, object_flags) VALUES (5, -400, -400, 1e9, 0, 1, 0, 1, 'GEOGCS', 'EPSG', 4326, 1); "
      "CREATE SCHEMA owner1; "
      "CREATE TABLE owner1.parcels (objectid integer PRIMARY KEY, shape geometry(Polygon, 4326)); "
      "INSERT INTO owner1.parcels SELECT i, ST_MakeEnvelope(i % 100, i / 100, i % 100 + 0.5, i / 100 + 0.5, 4326) "
      "FROM generate_series(0, 9999) i; "
      "CREATE INDEX parcels_shape_ix ON owner1.parcels USING GIST (shape); ANALYZE owner1.parcels");
  std::string search;
  {
    db::Statement st(c.get());
    st.prepare(u"SELECT tze.tz_astze(ST_MakeEnvelope(10.2, 20.2, 12.7, 21.9))");
    ASSERT_EQ(st.fetch_one(), 0) << narrow(c->xerr.message);
    search = st.bytes(1);
  }
  // The prefilter as the query streams write it: unqualified names through the session's search path.
  const std::u16string where =
      u" FROM owner1.parcels WHERE TZ_EnvelopesIntersect(owner1.parcels.shape, TZ_GeomFromTze(?,NULL,5))";
  // A generic plan is made without the parameter's value, a custom one with it; the index has to
  // be chosen either way.
  for (const char* mode : {"auto", "force_generic_plan", "force_custom_plan"}) {
    SCOPED_TRACE(mode);
    db::Statement set(c.get());
    // SET accepts no bound parameters, set_config does; false makes the setting last for the
    // session, so it reaches the statements below.
    set.prepare(u"SELECT set_config('plan_cache_mode', ?, false)");
    set.bind(u16(mode));
    ASSERT_EQ(set.fetch_one(), 0) << narrow(c->xerr.message);

    std::string plan;
    db::Statement explain(c.get());
    explain.prepare(u"EXPLAIN SELECT objectid" + where);
    explain.bind_bytes(search.data(), search.size());
    int status = explain.for_each_row([&] {
      plan += narrow(explain.text(1).c_str()) + "\n";
      return 0;
    });
    ASSERT_EQ(status, 0) << narrow(c->xerr.message);
    // This text also matches a Bitmap Index Scan; the index name checked next rules out the
    // primary key's index.
    EXPECT_NE(plan.find("Index Scan"), std::string::npos) << plan;
    EXPECT_NE(plan.find("parcels_shape_ix"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;

    db::Statement count(c.get());
    // count(*) is a bigint, so it is cast to suit the int32 read.
    count.prepare(u"SELECT count(*)::integer" + where);
    count.bind_bytes(search.data(), search.size());
    ASSERT_EQ(count.fetch_one(), 0) << narrow(c->xerr.message);
    // Columns 10-12 of rows 20 and 21 touch the box (10.2..12.7 x 20.2..21.9).
    EXPECT_EQ(count.int32(1), 6);
  }
}

}  // namespace
