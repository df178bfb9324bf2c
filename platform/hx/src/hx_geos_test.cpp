// hx_geos_test.cpp: the GEOS bridge: one context per thread, geometries of shapes in system units, and the
// refusal of shapes GEOS cannot represent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "hx/hx.h"
#include "hx_geos.h"

namespace {

TEST(HxGeos, OneContextPerThread) {
  GEOSContextHandle_t here = hx::geos_context();
  ASSERT_NE(nullptr, here);
  EXPECT_EQ(here, hx::geos_context());
  GEOSContextHandle_t there = nullptr;
  std::thread([&] { there = hx::geos_context(); }).join();
  EXPECT_NE(nullptr, there);
  EXPECT_NE(here, there);
}

TEST(HxGeos, NilShapeIsAnEmptyGeometry) {
  HxShape nil{};
  GEOSContextHandle_t ctx = hx::geos_context();
  GEOSGeometry* g = nullptr;
  ASSERT_EQ(0, hx::shape_to_geos(ctx, &nil, &g));
  hx::GeosGeometryPtr holder(g);
  EXPECT_EQ(1, GEOSisEmpty_r(ctx, g));
  EXPECT_EQ(HX_INVALID_POINTER, hx::shape_to_geos(ctx, &nil, nullptr));
  EXPECT_EQ(HX_INVALID_SHAPE, hx::shape_to_geos(ctx, nullptr, &g));
}

TEST(HxGeos, CoordinatesAreSystemUnitsExactly) {
  // a hand-built point far from the origin: 2^53 - 1 must reach GEOS unchanged
  HxSystemPoint pt{(int64_t{1} << 53) - 1, -((int64_t{1} << 53) - 1)};
  int32_t zero = 0;
  HxShape s{};
  s.entity = HX_ENTITY_POINT;
  s.numofpts = 1;
  s.points = &pt;
  s.numofparts = s.numofsubparts = 1;
  s.parts = &zero;
  s.subparts = &zero;
  GEOSContextHandle_t ctx = hx::geos_context();
  GEOSGeometry* g = nullptr;
  ASSERT_EQ(0, hx::shape_to_geos(ctx, &s, &g));
  hx::GeosGeometryPtr holder(g);
  double x = 0, y = 0;
  ASSERT_EQ(1, GEOSGeomGetX_r(ctx, g, &x));
  ASSERT_EQ(1, GEOSGeomGetY_r(ctx, g, &y));
  EXPECT_EQ(9007199254740991.0, x);
  EXPECT_EQ(-9007199254740991.0, y);
}

TEST(HxGeos, ShapesGEOSCannotHoldAreRefused) {
  // an area ring of three points (not closed): GEOS refuses the ring
  HxSystemPoint pts[3] = {{0, 0}, {1, 0}, {1, 1}};
  int32_t zero = 0;
  HxShape s{};
  s.entity = HX_ENTITY_AREA;
  s.numofpts = 3;
  s.points = pts;
  s.numofparts = s.numofsubparts = 1;
  s.parts = &zero;
  s.subparts = &zero;
  GEOSContextHandle_t ctx = hx::geos_context();
  GEOSGeometry* g = nullptr;
  EXPECT_EQ(HX_GEOS_FAILURE, hx::shape_to_geos(ctx, &s, &g));
  EXPECT_EQ(nullptr, g);
  s.entity = 5;
  EXPECT_EQ(HX_INVALID_ENTITY_TYPE, hx::shape_to_geos(ctx, &s, &g));
  s.entity = HX_ENTITY_LINE;
  int32_t bad = 4;  // subpart starting past the points
  s.subparts = &bad;
  EXPECT_EQ(HX_GEOS_FAILURE, hx::shape_to_geos(ctx, &s, &g));
}

}  // namespace
