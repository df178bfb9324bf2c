// geometry_test.cpp: polyline length and the point at a position along a line, offset to its side, on shapes of
// the engine's default package.
#include <gtest/gtest.h>

#include <cmath>

#include "af_test_support.h"
#include "locator/geometry.h"

namespace {

class GeometryTest : public addrfind_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(LE_coordref_create(inst, &cr), 0);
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
  EXPECT_EQ(arc_calc_along(shape, &p, nullptr, 0.0001, 0.5, 1.0, 1), 0);
  EXPECT_NEAR(p.x, -70 - 0.0001 / std::cos(60.0005 * M_PI / 180.0), 1e-12);
  EXPECT_NEAR(p.y, 60.0005, 1e-9);
  EXPECT_EQ(arc_calc_along(shape, nullptr, nullptr, 0, 0.5, 1.0, 0), LE_INVALID_POINTER);
}

TEST(Geometry, LengthOfParts) {
  const LE_POINT points[] = {{0, 0}, {3, 4}, {100, 100}, {100, 110}};
  const int32_t starts[] = {0, 2};
  EXPECT_DOUBLE_EQ(arc_get_length(2, starts, 4, points, 1.0), 15.0);  // no segment joins the two parts
  EXPECT_DOUBLE_EQ(arc_get_length(1, starts, 2, points, 0.5), std::sqrt(1.5 * 1.5 + 16.0));
}

}  // namespace
