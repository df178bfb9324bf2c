// geometry_test.cpp: segment and polyline measures, positions along lines with side offsets (also on shapes of the
// engine's default package), house-number interpolation, tokens, qualified names, the geocode path and distance
// units.
#include "locator/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "locator/matcher.h"
#include "locator/names.h"
#include "locator/tokens.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Props;

// Checks geometry, token, name, path and unit helpers against hand-worked values. The TEST cases
// call plain functions on literal points and strings; the TEST_F cases need an engine, so two
// fixtures build a coordinate reference and a shape in SetUp, tests of lines fill that shape with
// generated points, and TearDown frees both before the base class does its part. Optional outputs
// are passed as null in some calls and read in others, which covers both ways through the helpers.
TEST(Geometry, DistanceToSegmentAndSides) {
  struct Case {
    LE_POINT p;
    double dist, fraction;
    LE_POINT nearest;
  } cases[] = {
      {{0, 1}, 1, 0, {0, 0}},
      {{1, 1}, 1, 0.5, {1, 0}},
      {{3, 0}, 1, 1, {2, 0}},
      {{-1, 0}, 1, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    LE_POINT q{};
    double t = -1;
    // Point (1,1) projects to wd 2 of dd 4, fraction 0.5; for (3,0) wd is 6, more than dd 4, so
    // the end b is taken with fraction 1.
    EXPECT_DOUBLE_EQ(dist_to_seg(c.p, {0, 0}, {2, 0}, 0.0, 1.0, &q, &t, nullptr), c.dist);
    EXPECT_DOUBLE_EQ(t, c.fraction);
    EXPECT_DOUBLE_EQ(q.x, c.nearest.x);
    EXPECT_DOUBLE_EQ(q.y, c.nearest.y);
  }
  // The offset point moves from the nearest point toward p.
  LE_POINT o{};
  dist_to_seg({1, 4}, {0, 0}, {2, 0}, 0.5, 1.0, nullptr, nullptr, &o);
  EXPECT_DOUBLE_EQ(o.x, 1.0);
  EXPECT_DOUBLE_EQ(o.y, 0.5);
  // The cross product is 2 for (1,1), -2 for (1,-1) and 0 on the line.
  EXPECT_EQ(get_segment_side_by_point({1, 1}, {0, 0}, {2, 0}), SIDE_LEFT);
  EXPECT_EQ(get_segment_side_by_point({1, -1}, {0, 0}, {2, 0}), SIDE_RIGHT);
  EXPECT_EQ(get_segment_side_by_point({1, 0}, {0, 0}, {2, 0}), SIDE_NONE);
  EXPECT_EQ(get_segment_side_by_point({0, 0}, {0, 0}, {2, 0}), SIDE_NONE);
  // Offsetting toward the point itself has no direction: the point stays.
  offset_point({3, 3}, {3, 3}, 2.0, 1.0, &o);
  EXPECT_DOUBLE_EQ(o.x, 3.0);
  EXPECT_DOUBLE_EQ(o.y, 3.0);
  EXPECT_FALSE(std::isnan(o.x));
  // Scaled x: at latitude 60 one degree of x is half as long as one of y.
  double s = 0.5;
  EXPECT_DOUBLE_EQ(approx_geo_dist({0, 60}, {2, 60}, &s), 1.0);
  EXPECT_NEAR(approx_geo_dist({0, 60}, {2, 60}, nullptr), 1.0, 1e-12);
  // A geographic offset of 1 (in y units) east moves x by 1 / s.
  offset_point({0, 60}, {10, 60}, 1.0, 0.5, &o);
  EXPECT_DOUBLE_EQ(o.x, 2.0);
  EXPECT_DOUBLE_EQ(o.y, 60.0);
  offset_point({0, 60}, {0, 70}, 1.0, 0.5, &o);
  EXPECT_DOUBLE_EQ(o.x, 0.0);
  EXPECT_DOUBLE_EQ(o.y, 61.0);
}

TEST(Geometry, InterpolationKeepsParity) {
  struct Case {
    int from, to;
    double ratio;
    int parity, number;
    double fraction;
  } cases[] = {
      {100, 198, 0.5, 1, 150, 50.0 / 98.0},
      {101, 199, 0.5, 1, 151, 50.0 / 98.0},
      {100, 199, 0.5, 1, 149, 49.0 / 99.0},  // ends of different parity: plain truncation
      {100, 198, 0.5, 0, 149, 49.0 / 98.0},
      {1, 99, 0.0, 1, 1, 0.0},
      {1, 99, 1.0, 1, 99, 1.0},
      {2, 98, 0.25, 1, 26, 24.0 / 96.0},
      {7, 7, 0.3, 1, 7, 0.5},      // one number: the middle
      {0, 98, 0.5, 1, 50, 50.0 / 98.0},  // 0 keeps the parity of from
      {198, 100, 0.5, 1, 150, 48.0 / 98.0},  // descending ranges
  };
  for (const Case& c : cases) {
    double f = -1;
    // For 2..98 at 0.25, f is 26 and (26 + 1) * 0.5 = 13.5 cuts to 13, giving 26. Falling 198..100
    // at 0.5 goes through 149 to 150, and (150 - 198) / (100 - 198) is 48 / 98.
    EXPECT_EQ(interpolate(c.from, c.to, c.ratio, c.parity, &f), c.number) << c.from << ".." << c.to;
    EXPECT_NEAR(f, c.fraction, 1e-12) << c.from << ".." << c.to;
  }
}

TEST(Geometry, TokensCutInPlace) {
  // The lines are arrays, not literals, because get_tokens writes into them.
  char line[] = "VAR a 1 2 ; note\r\n";
  char* tok[3];
  int n = 0;
  // With room for three tokens the last takes the rest of the line unsplit, up to the comment sign
  // and with its trailing blank.
  ASSERT_EQ(get_tokens(line, 3, " ", ';', tok, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(tok[0], "VAR");
  EXPECT_STREQ(tok[1], "a");
  EXPECT_STREQ(tok[2], "1 2 ");
  char line2[] = "  MATCH\t\tCHAR  SN\n";
  char* t2[6];
  // Runs of blanks and tabs count as one separator, and slots past the third token point at empty
  // strings.
  ASSERT_EQ(get_tokens(line2, 6, " \t", ';', t2, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(t2[2], "SN");
  EXPECT_STREQ(t2[3], "");
  EXPECT_STREQ(t2[5], "");
  char line3[] = "; only a comment";
  ASSERT_EQ(get_tokens(line3, 2, " ", ';', t2, &n), 0);
  EXPECT_EQ(n, 0);
  char text[] = "abc,def";
  // find_tok stops at the first character from the set, or at the terminating zero when none
  // occurs.
  EXPECT_EQ(*find_tok(text, ",;"), ',');
  EXPECT_EQ(*find_tok(text, "|"), '\0');
}

TEST(Geometry, QualifiedNamesWithoutEnvironment) {
  char out[QUALIFIED_NAME_MAX + 1];
  // An empty leading part drops out together with its dot.
  EXPECT_EQ(qualified_name_default("", "o", "t", "c", out), 0);
  EXPECT_STREQ(out, "o.t.c");
  // A database without an owner, or a name without a table, is refused rather than joined with a
  // gap.
  EXPECT_EQ(qualified_name_default("d", "", "t", "", out), -1);
  EXPECT_EQ(qualified_name_default("", "o", "", "c", out), -1);
  EXPECT_EQ(qualified_name(nullptr, "d", "o", "t", "", out), 0);
  EXPECT_STREQ(out, "d.o.t");
  std::string long_table(300, 't');
  EXPECT_EQ(qualified_name_default("", "", long_table.c_str(), "", out), -1);
  EXPECT_EQ(simple_table_name(nullptr, "o.t", out), 0);
  EXPECT_STREQ(out, "t");
  EXPECT_EQ(simple_table_name(nullptr, "t", out), 0);
  EXPECT_STREQ(out, "t");
  EXPECT_EQ(simple_column_name(nullptr, "o.t.c", out), 0);
  EXPECT_STREQ(out, "c");
  EXPECT_EQ(remove_dot_column("o.t.c", out), 0);
  EXPECT_STREQ(out, "o.t");
  // Without a dot there is nothing to cut off: -1, and out is emptied.
  EXPECT_EQ(remove_dot_column("c", out), -1);
  EXPECT_STREQ(out, "");
}

TEST(Geometry, UnitsAndDistances) {
  int code = -1;
  // Lower case is accepted; an unknown name gives -1 and also resets code to 0.
  EXPECT_EQ(GetUnitsFromString("feet", &code), 0);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(GetUnitsFromString("Furlongs", &code), -1);
  EXPECT_EQ(code, 0);
  EXPECT_NEAR(S_ToMeters(100, 3), 30.48006096, 1e-8);
  EXPECT_EQ(S_ToMeters(100, 0), 100);
  EXPECT_EQ(S_ToMeters(100, 99), 100);
  double m = 0, r = 0;
  ToStdUnits(1000, 10, &m, &r);
  // 1000 of unit 10 are 1e6 in the first output; the second holds the same length as an angle in
  // radians.
  EXPECT_DOUBLE_EQ(m, 1e6);
  EXPECT_NEAR(r, 1e6 * 8.993220293e-06 * M_PI / 180, 1e-15);
}

class GeometryShapes : public EngineTest {
 protected:
  // The base set-up comes first because it supplies inst.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(LE_coordref_create(inst, &cr), 0);
    ASSERT_EQ(LE_coordref_set_by_id(cr, 3857), 0);
    LE_ENVELOPE env{-1000, -1000, 1000, 1000};
    ASSERT_EQ(LE_coordref_set_xy_by_envelope(cr, &env), 0);
    ASSERT_EQ(LE_shape_create(inst, cr, &shape), 0);
  }
  void TearDown() override {
    // The shape was created with cr, so it is freed first, and both go before the base class tears
    // down.
    LE_shape_free(shape);
    LE_coordref_free(cr);
    EngineTest::TearDown();
  }
  // Fills the fixture's shape; parts holds the index of each path's first point, one path by
  // default. An ASSERT failing here leaves just this helper, not the test that called it.
  void line(std::vector<LE_POINT> pts, std::vector<int32_t> parts = {0}) {
    ASSERT_EQ(LE_shape_generate_line(static_cast<int32_t>(pts.size()), static_cast<int32_t>(parts.size()),
                                     parts.data(), pts.data(), nullptr, nullptr, shape),
              0);
  }
  LE_COORDREF* cr = nullptr;
  LE_SHAPE* shape = nullptr;
};

TEST_F(GeometryShapes, PointAlongWithOffset) {
  line({{0, 0}, {10, 0}});
  struct Case {
    double position, offset;
    LE_POINT expect;
  } cases[] = {
      {0.25, 2, {2.5, 2}},
      {1.5, 2, {10, 2}},
      {0.0, 0, {0, 0}},
      {0.5, -1, {5, -1}},
  };
  for (const Case& c : cases) {
    LE_POINT p{};
    // Position 1.5 is capped at the line's end, so offset 2 gives (10,2); a negative offset goes
    // to the right, (5,-1).
    ASSERT_EQ(arc_calc_along(shape, &p, nullptr, c.offset, c.position, 1.0, 0), 0);
    EXPECT_NEAR(p.x, c.expect.x, 1e-9);
    EXPECT_NEAR(p.y, c.expect.y, 1e-9);
  }
  // Along a bent line the offset follows the segment the point falls on.
  line({{0, 0}, {10, 0}, {10, 10}});
  LE_POINT p{};
  // 0.75 of length 20 is 15, the point (10,5) on the northward segment, whose left is west: (9,5).
  ASSERT_EQ(arc_calc_along(shape, &p, nullptr, 1, 0.75, 1.0, 0), 0);
  EXPECT_NEAR(p.x, 9, 1e-9);
  EXPECT_NEAR(p.y, 5, 1e-9);
}

TEST_F(GeometryShapes, NearestPointOfAPolyline) {
  line({{0, 0}, {10, 0}, {10, 10}});
  // Zeroed preferences leave UseGeoOffset off, so x is not scaled.
  MatchPref pref{};
  pref.OffsetRefUnits = 1;
  double d = 0, pos = 0;
  LE_POINT q{}, o{};
  int side = -1;
  ASSERT_EQ(dist_to_polyline(&pref, {12, 5}, shape, &d, &q, &pos, &o, &side), 0);
  EXPECT_DOUBLE_EQ(d, 2);
  EXPECT_DOUBLE_EQ(q.x, 10);
  EXPECT_DOUBLE_EQ(q.y, 5);
  EXPECT_DOUBLE_EQ(pos, 0.75);
  EXPECT_DOUBLE_EQ(o.x, 11);
  EXPECT_EQ(side, SIDE_RIGHT);
  // (5,3) is 3 from the first segment and 5 from the second; 5 of 20 along gives 0.25.
  ASSERT_EQ(dist_to_polyline(&pref, {5, 3}, shape, &d, nullptr, &pos, nullptr, &side), 0);
  EXPECT_DOUBLE_EQ(d, 3);
  EXPECT_DOUBLE_EQ(pos, 0.25);
  EXPECT_EQ(side, SIDE_LEFT);
  EXPECT_EQ(dist_to_polyline(&pref, {5, 3}, shape, nullptr, nullptr, nullptr, nullptr, nullptr), LE_INVALID_POINTER);
  // Two paths: no segment joins them.
  line({{0, 0}, {10, 0}, {0, 10}, {10, 10}}, {0, 2});
  // A segment joining (10,0) to (0,10) would pass about 0.71 from (5,6). Without it the second
  // path is nearest at 4, and the position is (10 + 5) / 20.
  ASSERT_EQ(dist_to_polyline(&pref, {5, 6}, shape, &d, &q, &pos, nullptr, nullptr), 0);
  EXPECT_DOUBLE_EQ(d, 4);
  EXPECT_DOUBLE_EQ(q.y, 10);
  EXPECT_DOUBLE_EQ(pos, 0.75);
}

TEST_F(GeometryShapes, GeocodePathAndDistanceProperties) {
  Props props;
  addrfind_test::make_props(inst, {{"GeocodePath", "$PELMAR_GEO_TEST_DIR/rules"}, {"Units", "Feet"}}, &props);
  // Set after the property list was made, so the test also shows that the variable is looked up
  // when the path is asked for.
  setenv("PELMAR_GEO_TEST_DIR", "/srv/x", 1);
  char path[GEOCODE_PATH_MAX + 1];
  ASSERT_EQ(get_geocode_path_by_property(props.count, props.list, path, sizeof path), 0);
  EXPECT_STREQ(path, "/srv/x/rules");
  // The trailing slash must not be doubled, and with the variable unset just the slash and the
  // directory name remain.
  setenv("PELMAR_GEO_HOME", "/opt/tze/", 1);
  GetGeocodePath("PELMAR_GEO_HOME", path, sizeof path);
  EXPECT_STREQ(path, "/opt/tze/geocode");
  unsetenv("PELMAR_GEO_HOME");
  GetGeocodePath("PELMAR_GEO_HOME", path, sizeof path);
  EXPECT_STREQ(path, "/geocode");
  double out = 0;
  ASSERT_EQ(get_distance_in_units(1.0, 0, props.count, props.list, "Units", 100, &out), 0);
  EXPECT_NEAR(out, 30.48006096, 1e-8);
  // A missing units property leaves the value unconverted.
  ASSERT_EQ(get_distance_in_units(1.0, 0, props.count, props.list, "Missing", 100, &out), 0);
  EXPECT_EQ(out, 100);
  // Projected meters through the coordinate reference.
  ASSERT_EQ(coordref_get_distance_in_units(cr, props.count, props.list, "Units", 100, &out), 0);
  EXPECT_NEAR(out, 30.48006096, 1e-8);
  // Geographic: meters become degrees of arc on the earth's surface.
  LE_COORDREF* geo = nullptr;
  ASSERT_EQ(LE_coordref_create(inst, &geo), 0);
  ASSERT_EQ(LE_coordref_set_by_id(geo, 4326), 0);
  Props meters;
  addrfind_test::make_props(inst, {{"Units", "Meters"}, {"RD.LocatorIndex", ""}, {"NoRebuild", "TRUE"}}, &meters);
  ASSERT_EQ(coordref_get_distance_in_units(geo, meters.count, meters.list, "Units", 1000, &out), 0);
  EXPECT_NEAR(out, 1000 * 8.993220293e-06, 1e-12);
  LE_coordref_free(geo);
  // Of the two lists just this one names RD.LocatorIndex and NoRebuild, so each question gets a
  // yes and a no.
  EXPECT_EQ(locator_props_has_booster(meters.count, meters.list), 1);
  EXPECT_EQ(locator_props_has_booster(props.count, props.list), 0);
  EXPECT_EQ(locator_props_is_no_rebuild(meters.count, meters.list), 1);
  EXPECT_EQ(locator_props_is_no_rebuild(props.count, props.list), 0);
}

}  // namespace

namespace {

class GeometryTest : public addrfind_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(LE_coordref_create(inst, &cr), 0);
    // Unlike GeometryShapes, this reference gets its xy grid directly and no coordinate system id.
    ASSERT_EQ(LE_coordref_set_xy(cr, -400, -400, 1000000), 0);
    ASSERT_EQ(LE_shape_create(inst, cr, &shape), 0);
  }
  void TearDown() override {
    LE_shape_free(shape);
    LE_coordref_free(cr);
    EngineTest::TearDown();
  }
  LE_COORDREF* cr = nullptr;
  LE_SHAPE* shape = nullptr;
};

TEST_F(GeometryTest, PointAlongALineOffsetToItsSide) {
  const LE_POINT line[] = {{0, 0}, {10, 0}};
  ASSERT_EQ(LE_shape_generate_line(2, 1, nullptr, line, nullptr, nullptr, shape), 0);
  struct Case {
    double position, offset, x, y;
  } cases[] = {
      {0.25, 2, 2.5, 2},  {1.5, 2, 10, 2},  {0.25, -2, 2.5, -2},  // left of the direction is positive
      {0.0, 0, 0, 0},     {1.0, 0, 10, 0},  {0.5, 0, 5, 0},
  };
  for (const Case& c : cases) {
    LE_POINT p{};
    double z = -1;
    // z is requested although the line was made without z values, which runs the branch where no z
    // array exists.
    EXPECT_EQ(arc_calc_along(shape, &p, &z, c.offset, c.position, 1.0, 0), 0);
    EXPECT_NEAR(p.x, c.x, 1e-12) << c.position << " " << c.offset;
    EXPECT_NEAR(p.y, c.y, 1e-12) << c.position << " " << c.offset;
  }
  // Several segments: the walk crosses into the one that holds the target; offsets turn with the segment.
  const LE_POINT bent[] = {{0, 0}, {4, 0}, {4, 6}};
  ASSERT_EQ(LE_shape_generate_line(3, 1, nullptr, bent, nullptr, nullptr, shape), 0);
  LE_POINT p{};
  EXPECT_EQ(arc_calc_along(shape, &p, nullptr, 1.0, 0.7, 1.0, 0), 0);
  EXPECT_NEAR(p.x, 3.0, 1e-12);  // 7 of 10 along: (4, 3), one to the left of a northward segment
  EXPECT_NEAR(p.y, 3.0, 1e-12);
  // Geographic data: x scaled by the cosine of the mean latitude, so the offset is the same ground distance.
  const LE_POINT north[] = {{-70, 60}, {-70, 60.001}};
  ASSERT_EQ(LE_shape_generate_line(2, 1, nullptr, north, nullptr, nullptr, shape), 0);
  // The cosine at 60.0005 is nearly 0.5, so an offset of 0.0001 moves x by about 0.0002, westward
  // as left of north.
  EXPECT_EQ(arc_calc_along(shape, &p, nullptr, 0.0001, 0.5, 1.0, 1), 0);
  EXPECT_NEAR(p.x, -70 - 0.0001 / std::cos(60.0005 * M_PI / 180.0), 1e-12);
  EXPECT_NEAR(p.y, 60.0005, 1e-9);
  EXPECT_EQ(arc_calc_along(shape, nullptr, nullptr, 0, 0.5, 1.0, 0), LE_INVALID_POINTER);
}

TEST(Geometry, LengthOfParts) {
  const LE_POINT points[] = {{0, 0}, {3, 4}, {100, 100}, {100, 110}};
  const int32_t starts[] = {0, 2};
  EXPECT_DOUBLE_EQ(arc_get_length(2, starts, 4, points, 1.0), 15.0);  // no segment joins the two parts
  // Just the first two points count: dx is 3 * 0.5 = 1.5 and dy is 4, squared 16.
  EXPECT_DOUBLE_EQ(arc_get_length(1, starts, 2, points, 0.5), std::sqrt(1.5 * 1.5 + 16.0));
}

}  // namespace
