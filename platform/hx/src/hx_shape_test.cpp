// hx_shape_test.cpp: shape generation and verification of every entity type (multiparts, z and m, empty and
// huge shapes), the simplicity of lines in plane coordinates, the queries, duplicates, caller-held records,
// re-projection and the summary-byte writers.
#include <gtest/gtest.h>

#include <geos_c.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "hx/hx.h"
#include "hx_geos.h"

namespace {

// Exercises the shape library through its C interface, with GEOS as a second opinion on structure
// and ring direction. Most cases create a shape on a millimetre grid with metric_ref and
// make_shape, fill it with one of the generators, and then compare queries, raw fields or GEOS's
// reading with hand-computed values. Raw points and GEOS geometries are in system units, (plane +
// 1000) * 1000 on that grid, while the queries answer in plane units. Smart pointers own the
// shapes and references, so a failed assertion that leaves a test early still frees them.
struct ShapeDeleter {
  void operator()(HxShape* s) const { HxShapeFree(s); }
};
using ShapePtr = std::unique_ptr<HxShape, ShapeDeleter>;
struct ShapeCoordRefDeleter {
  void operator()(HxCoordRef* cr) const { HxCoordRefFree(cr); }
};
using ShapeCoordRefPtr = std::unique_ptr<HxCoordRef, ShapeCoordRefDeleter>;

// A reference with millimetre units and the false origin at (-1000, -1000).
ShapeCoordRefPtr metric_ref(const char* cs = "EPSG:3857") {
  HxCoordRef* cr = nullptr;
  EXPECT_EQ(0, HxCoordRefCreate(&cr));
  EXPECT_EQ(0, HxCoordRefSetXY(cr, -1000.0, -1000.0, 1000.0));
  std::strcpy(cr->srtext, cs);
  return ShapeCoordRefPtr(cr);
}

// A null cr gives a shape without a reference, used as an output shape or to provoke errors.
ShapePtr make_shape(const HxCoordRef* cr) {
  HxShape* s = nullptr;
  EXPECT_EQ(0, HxShapeCreate(cr, &s));
  return ShapePtr(s);
}

// The shape's plane points.
std::vector<HxPoint> points_of(const HxShape* s) {
  // Asks for the count first and then fetches. The fetch is skipped for 0 points, because an empty
  // vector may give a null pointer, which HxShapeGetPoints refuses.
  int32_t n = 0;
  EXPECT_EQ(0, HxShapeGetNumPoints(s, 0, 0, &n));
  std::vector<HxPoint> pts(static_cast<size_t>(n));
  int32_t got = 0;
  if (n > 0) {
    EXPECT_EQ(0, HxShapeGetPoints(s, 0, 0, &got, pts.data(), nullptr, nullptr));
  }
  EXPECT_EQ(n, got);
  return pts;
}

// GEOS's reading of the shape in plane coordinates as WKT (for comparisons with GEOS's own answers).
bool geos_equals_wkt(const HxShape* s, const char* wkt) {
  // The WKT must be written in system units, since that is what shape_to_geos produces. Returns
  // false if either geometry cannot be built.
  GEOSContextHandle_t ctx = hx::geos_context();
  GEOSGeometry* g = nullptr;
  if (hx::shape_to_geos(ctx, s, &g) != 0) return false;
  hx::GeosGeometryPtr ours(g);
  GEOSWKTReader* reader = GEOSWKTReader_create_r(ctx);
  hx::GeosGeometryPtr theirs(GEOSWKTReader_read_r(ctx, reader, wkt));
  GEOSWKTReader_destroy_r(ctx, reader);
  // GEOSEquals compares the point sets, not the vertex lists: ring direction, start vertex, extra
  // collinear points and repeated points make no difference. Those need checks of their own.
  return theirs && GEOSEquals_r(ctx, ours.get(), theirs.get()) == 1;
}

// Each test gets a new fixture and so its own cr_, which means a test may change it without
// affecting the others.
class HxShapes : public ::testing::Test {
 protected:
  ShapeCoordRefPtr cr_ = metric_ref();
};

TEST_F(HxShapes, CreatedShapeIsNilWithItsOwnReference) {
  ShapePtr s = make_shape(cr_.get());
  EXPECT_EQ(1, HxShapeIsNil(s.get()));
  EXPECT_EQ(-1, s->fid);
  // Different pointers but equal contents show that the shape copied the reference instead of
  // keeping the caller's.
  EXPECT_NE(cr_.get(), s->coordref);
  EXPECT_EQ(1, HxCoordRefIsEqual(cr_.get(), s->coordref));
  // The empty envelope is recognisable by a minimum of INT64_MAX together with a maximum of 0, not
  // by a fully inverted box.
  EXPECT_EQ(INT64_MAX, s->envelope.minx);
  EXPECT_EQ(0, s->envelope.maxx);
  int32_t type = -1;
  ASSERT_EQ(0, HxShapeGetType(s.get(), &type));
  EXPECT_EQ(HX_TYPE_NIL, type);
  HxShapeEnvelope env;
  ASSERT_EQ(0, HxShapeGetExtent(s.get(), 0, &env));
  // INT64_MAX has no exact double, and the nearest one is 2^63 = 9223372036854775808, which is
  // what the plane envelope of an empty shape holds.
  EXPECT_EQ(9223372036854775808.0, env.minx);
  EXPECT_EQ(0.0, env.maxx);
  double lo = 0, hi = 0;
  ASSERT_EQ(0, HxShapeGetZRange(s.get(), 0, &lo, &hi));
  EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
  double area = 1, length = 1;
  ASSERT_EQ(0, HxShapeGetArea(s.get(), &area, &length));
  EXPECT_EQ(0.0, area);
  EXPECT_EQ(HX_INVALID_POINTER, HxShapeCreate(cr_.get(), nullptr));
}

// One generator call and the state it must lead to. The counts are those after clean-up, so they
// can differ from the input: an open ring gains a closing point and a repeated line point is lost.
struct GenCase {
  const char* what;
  int kind;  // 0 point, 1 simple line, 2 line, 3 polygon
  std::vector<HxPoint> pts;
  std::vector<int32_t> offsets;
  int16_t entity;
  int32_t type;
  int32_t parts, subparts, points;  // after generation
  double area, length;
  const char* wkt;  // GEOS's reading, system units = (plane + 1000) * 1000
};

// Picks the generator by kind. Empty offsets stand for a single part and are passed as null with a
// part count of 1; points take no offsets at all.
int generate(int kind, const std::vector<HxPoint>& pts, const std::vector<int32_t>& offsets, const double* z,
             const double* m, HxShape* s) {
  int32_t n = static_cast<int32_t>(pts.size());
  int32_t parts = offsets.empty() ? 1 : static_cast<int32_t>(offsets.size());
  const int32_t* off = offsets.empty() ? nullptr : offsets.data();
  switch (kind) {
    case 0: return HxShapeGeneratePoint(n, pts.data(), z, m, s);
    case 1: return HxShapeGenerateSimpleLine(n, parts, off, pts.data(), z, m, s);
    case 2: return HxShapeGenerateLine(n, parts, off, pts.data(), z, m, s);
    default: return HxShapeGeneratePolygon(n, parts, off, pts.data(), z, m, s);
  }
}

TEST_F(HxShapes, GenerationOfEveryEntityType) {
  // Expected figures follow from the input. The holed polygon has area 100 - 4 = 96 and length 40
  // + 8 = 48, and its 9 points become 10 as the hole is closed. The crossing line measures 2 *
  // sqrt(2) + 2 + 2 * sqrt(2). In the multipoint each point is a part, and the repeated one is
  // kept.
  const GenCase cases[] = {
      {"point", 0, {{1, 2}}, {}, HX_ENTITY_POINT, HX_TYPE_POINT, 1, 1, 1, 0, 0, "POINT (1001000 1002000)"},
      {"multipoint", 0, {{1, 2}, {3, 4}, {1, 2}}, {}, HX_ENTITY_POINT, HX_TYPE_POINT | HX_TYPE_MULTIPART, 3, 3, 3,
       0, 0, "MULTIPOINT ((1001000 1002000), (1003000 1004000), (1001000 1002000))"},
      {"simple line, repeated point dropped", 1, {{0, 0}, {1, 0}, {1, 0}, {1, 1}}, {}, HX_ENTITY_SIMPLE_LINE,
       HX_TYPE_SIMPLE_LINE, 1, 1, 3, 0, 2, "LINESTRING (1000000 1000000, 1001000 1000000, 1001000 1001000)"},
      {"self-crossing line", 2, {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, {}, HX_ENTITY_LINE, HX_TYPE_LINE, 1, 1, 4, 0,
       2 + 4 * std::sqrt(2.0), nullptr},
      {"multi line", 2, {{0, 0}, {1, 0}, {5, 5}, {5, 6}, {5, 7}}, {0, 2}, HX_ENTITY_LINE,
       HX_TYPE_LINE | HX_TYPE_MULTIPART, 2, 2, 5, 0, 3,
       "MULTILINESTRING ((1000000 1000000, 1001000 1000000), (1005000 1005000, 1005000 1007000))"},
      {"polygon closed for us, clockwise input turned", 3, {{0, 0}, {0, 4}, {4, 4}, {4, 0}}, {}, HX_ENTITY_AREA,
       HX_TYPE_POLYGON, 1, 1, 5, 16, 16,
       "POLYGON ((1000000 1000000, 1004000 1000000, 1004000 1004000, 1000000 1004000, 1000000 1000000))"},
      {"polygon with a hole", 3, {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {2, 2}, {4, 2}, {4, 4}, {2, 4}},
       {0, 5}, HX_ENTITY_AREA, HX_TYPE_POLYGON, 1, 2, 10, 96, 48,
       "POLYGON ((1000000 1000000, 1010000 1000000, 1010000 1010000, 1000000 1010000, 1000000 1000000),"
       " (1002000 1002000, 1002000 1004000, 1004000 1004000, 1004000 1002000, 1002000 1002000))"},
      {"two polygons", 3, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {5, 5}, {7, 5}, {7, 7}, {5, 7}}, {0, 4},
       HX_ENTITY_AREA, HX_TYPE_POLYGON | HX_TYPE_MULTIPART, 2, 2, 10, 5, 12, nullptr},
  };
  for (const GenCase& c : cases) {
    ShapePtr s = make_shape(cr_.get());
    ASSERT_EQ(0, generate(c.kind, c.pts, c.offsets, nullptr, nullptr, s.get())) << c.what;
    EXPECT_EQ(c.entity, s->entity) << c.what;
    int32_t type = 0, parts = 0, subparts = 0, points = 0;
    ASSERT_EQ(0, HxShapeGetType(s.get(), &type));
    EXPECT_EQ(c.type, type) << c.what;
    ASSERT_EQ(0, HxShapeGetNumParts(s.get(), &parts, &subparts));
    EXPECT_EQ(c.parts, parts) << c.what;
    EXPECT_EQ(c.subparts, subparts) << c.what;
    ASSERT_EQ(0, HxShapeGetNumPoints(s.get(), 0, 0, &points));
    EXPECT_EQ(c.points, points) << c.what;
    double area = -1, length = -1;
    // Areas and lengths are in plane units, although the WKT column is in system units.
    ASSERT_EQ(0, HxShapeGetArea(s.get(), &area, &length));
    EXPECT_NEAR(c.area, area, 1e-9) << c.what;
    EXPECT_NEAR(c.length, length, 1e-9) << c.what;
    // Cases without WKT rely on the counts, area and length alone.
    if (c.wkt) {
      EXPECT_TRUE(geos_equals_wkt(s.get(), c.wkt)) << c.what;
    }
    EXPECT_EQ(0, s->flags & HX_SHAPE_UNVERIFIED) << c.what;
    EXPECT_EQ(c.parts > 1 ? 1 : 0, HxShapeIsMultipart(s.get())) << c.what;
    EXPECT_EQ(c.kind == 3 ? 1 : 0, HxShapeIsPolygon(s.get())) << c.what;
    EXPECT_EQ(c.kind == 1 || c.kind == 2 ? 1 : 0, HxShapeIsLine(s.get())) << c.what;
    EXPECT_EQ(c.kind == 1 ? 1 : 0, HxShapeIsSimpleLine(s.get())) << c.what;
    EXPECT_EQ(c.kind == 0 ? 1 : 0, HxShapeIsPoint(s.get())) << c.what;
    // a generated shape passes verification unchanged
    std::vector<HxPoint> before = points_of(s.get());
    ASSERT_EQ(0, HxsShapeVerify(s.get())) << c.what;
    std::vector<HxPoint> after = points_of(s.get());
    ASSERT_EQ(before.size(), after.size()) << c.what;
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].x, after[i].x) << c.what;
  }
}

TEST_F(HxShapes, RingsAreOrientedShellCounterClockwiseHolesClockwise) {
  // shell given clockwise, hole given counter-clockwise: both turned
  std::vector<HxPoint> pts = {{0, 0}, {0, 10}, {10, 10}, {10, 0}, {2, 2}, {4, 2}, {4, 4}, {2, 4}};
  ShapePtr s = make_shape(cr_.get());
  ASSERT_EQ(0, generate(3, pts, {0, 4}, nullptr, nullptr, s.get()));
  GEOSContextHandle_t ctx = hx::geos_context();
  // Subpart 0 is the shell and subpart 1 its hole. GEOS judges the direction from the stored
  // coordinates, which geos_equals_wkt could not show, as it ignores ring direction.
  for (int32_t sub = 0; sub < 2; ++sub) {
    int32_t first = 0, count = 0;
    ASSERT_TRUE(hx::subpart_span(s.get(), sub, &first, &count));
    GEOSCoordSequence* seq = hx::shape_sequence(ctx, s.get(), first, count);
    char ccw = 0;
    ASSERT_EQ(1, GEOSCoordSeq_isCCW_r(ctx, seq, &ccw));
    // The sequence was not handed to a geometry, so it has to be destroyed here.
    GEOSCoordSeq_destroy_r(ctx, seq);
    EXPECT_EQ(sub == 0 ? 1 : 0, ccw) << sub;
  }
}

// Rings nested in each other: even depth makes a polygon, odd depth a hole of the innermost ring around it.
TEST_F(HxShapes, PolygonRingsAreSortedByNestingDepth) {
  using Ring = std::vector<HxPoint>;
  // Both helpers return open, counter-clockwise rings of four points. Closing them and turning the
  // holes is left to the generator.
  auto square = [](double lo, double hi) { return Ring{{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}}; };
  auto box = [](double x0, double y0, double x1, double y1) { return Ring{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; };
  const Ring shell = square(0, 20), lake = square(4, 16), island = square(7, 13), pond = square(9, 11);
  // Areas add the rings at even depth and subtract those at odd depth: shell 400, lake 144, island
  // 36 and pond 4 give 400 - 144 + 36 - 4 = 288. The diamonds have diagonals of 6 and 6, so their
  // area is 18. Refused cases carry zeros that are not looked at.
  struct Case {
    const char* what;
    std::vector<Ring> rings;
    int code;
    int32_t parts, subparts;
    double area;
  } cases[] = {
      {"island in a hole", {shell, lake, island}, 0, 2, 3, 400 - 144 + 36},
      {"hole in an island in a hole", {shell, lake, island, pond}, 0, 2, 4, 400 - 144 + 36 - 4},
      {"two islands in one hole", {shell, lake, square(5, 8), square(10, 14)}, 0, 3, 4, 400 - 144 + 9 + 16},
      {"rings in any order", {pond, island, shell, lake}, 0, 2, 4, 400 - 144 + 36 - 4},
      {"two holes, then a polygon beside", {shell, box(2, 2, 6, 6), box(10, 10, 18, 18), square(30, 31)}, 0, 2, 4,
       400 - 16 - 64 + 1},
      {"hole touching its shell at a point", {shell, Ring{{10, 0}, {13, 3}, {10, 6}, {7, 3}}}, 0, 1, 2, 400 - 18},
      {"island touching its hole at a point", {shell, lake, Ring{{4, 10}, {7, 7}, {10, 10}, {7, 13}}}, 0, 2, 3,
       400 - 144 + 18},
      {"polygons touching at a corner", {square(0, 4), square(4, 8)}, 0, 2, 2, 32},
      {"hole sharing an edge with its shell", {shell, box(0, 5, 5, 10)}, HX_INVALID_GEOMETRY, 0, 0, 0},
      {"island sharing edges with its hole", {shell, lake, box(4, 4, 10, 10)}, HX_INVALID_GEOMETRY, 0, 0, 0},
      {"island the same as its hole", {shell, lake, lake}, HX_INVALID_GEOMETRY, 0, 0, 0},
      {"island across the rim of its hole", {shell, lake, box(10, 8, 19, 12)}, HX_INVALID_GEOMETRY, 0, 0, 0},
      // two triangles on the diagonal of a square: parts of a multipolygon may meet at points only
      {"polygons sharing an edge", {Ring{{0, 0}, {0, 10}, {10, 10}}, Ring{{0, 0}, {10, 10}, {10, 0}}},
       HX_INVALID_GEOMETRY, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HxPoint> pts;
    std::vector<int32_t> offsets;
    for (const Ring& r : c.rings) {
      // Taken before the ring is appended, so the offset is the index of the ring's first point.
      // Three squares give 0, 4, 8.
      offsets.push_back(static_cast<int32_t>(pts.size()));
      pts.insert(pts.end(), r.begin(), r.end());
    }
    ShapePtr s = make_shape(cr_.get());
    ASSERT_EQ(c.code, generate(3, pts, offsets, nullptr, nullptr, s.get()));
    // A refused input leaves no new geometry to measure.
    if (c.code != 0) continue;
    int32_t parts = 0, subparts = 0;
    ASSERT_EQ(0, HxShapeGetNumParts(s.get(), &parts, &subparts));
    EXPECT_EQ(c.parts, parts);
    EXPECT_EQ(c.subparts, subparts);
    double area = 0, length = 0;
    ASSERT_EQ(0, HxShapeGetArea(s.get(), &area, &length));
    EXPECT_NEAR(c.area, area, 1e-9);
    // The rings as sorted by the generator must also be accepted by the verifier.
    ASSERT_EQ(0, HxsShapeVerify(s.get()));
  }

  // The structure GEOS reads (system units (v + 1000) * 1000): the island is a polygon of its own with the pond
  // as its hole, even when the rings came innermost first; z and m travel with their rings.
  const std::vector<HxPoint> nested = [&] {
    std::vector<HxPoint> all;
    for (const Ring& r : {pond, island, shell, lake}) all.insert(all.end(), r.begin(), r.end());
    return all;
  }();
  std::vector<double> z(nested.size());
  // Each z encodes its own point, x * 1000 + y, so the z of (7, 13) is 7013. A value left behind
  // when rings are reordered, turned or closed would no longer match its point.
  for (size_t i = 0; i < z.size(); ++i) z[i] = nested[i].x * 1000 + nested[i].y;
  ShapePtr s = make_shape(cr_.get());
  ASSERT_EQ(0, generate(3, nested, {0, 4, 8, 12}, z.data(), nullptr, s.get()));
  EXPECT_TRUE(geos_equals_wkt(
      s.get(),
      "MULTIPOLYGON (((1007000 1007000, 1013000 1007000, 1013000 1013000, 1007000 1013000, 1007000 1007000),"
      " (1009000 1009000, 1011000 1009000, 1011000 1011000, 1009000 1011000, 1009000 1009000)),"
      " ((1000000 1000000, 1020000 1000000, 1020000 1020000, 1000000 1020000, 1000000 1000000),"
      " (1004000 1004000, 1016000 1004000, 1016000 1016000, 1004000 1016000, 1004000 1004000)))"));
  for (int32_t i = 0; i < s->numofpts; ++i) {
    // Turns system units back into plane coordinates: 1007000 / 1000 - 1000 = 7. The closing
    // points are covered too, as the loop runs over all stored points.
    const double x = s->points[i].x / 1000.0 - 1000, y = s->points[i].y / 1000.0 - 1000;
    EXPECT_EQ(x * 1000 + y, s->z[i]) << "point " << i;
  }
}

TEST_F(HxShapes, RefusedInputsLeaveTheShapeAsItWas) {
  // Each entry pairs an input with the code it must give. They cover broken topology, too few
  // distinct points, bad offsets and coordinates that do not fit the grid.
  struct Bad {
    const char* what;
    int kind;
    std::vector<HxPoint> pts;
    std::vector<int32_t> offsets;
    int code;
  } cases[] = {
      {"self-crossing simple line", 1, {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, {}, HX_INVALID_GEOMETRY},
      {"bow-tie polygon", 3, {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, {}, HX_INVALID_GEOMETRY},
      {"overlapping polygons", 3, {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {2, 2}, {6, 2}, {6, 6}, {2, 6}}, {0, 4},
       HX_INVALID_GEOMETRY},
      {"line of one repeated point", 2, {{1, 1}, {1, 1}}, {}, HX_TOO_FEW_POINTS},
      {"ring of two points", 3, {{0, 0}, {1, 1}, {0, 0}}, {}, HX_TOO_FEW_POINTS},
      {"offsets not increasing", 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, {0, 3, 2}, HX_INVALID_PART_OFFSETS},
      {"first offset not 0", 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, {1, 3}, HX_INVALID_PART_OFFSETS},
      {"offset past the points", 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, {0, 4}, HX_INVALID_PART_OFFSETS},
      {"coordinate beyond the int64 range", 0, {{1e300, 0}}, {}, HX_COORD_OUT_OF_RANGE},
      // system units (v + 1000) * 1000: one past 2^53 - 1 by 9 units, either way
      {"coordinate past the exact system range", 0, {{0, 9007199253741.0}}, {}, HX_COORD_OUT_OF_RANGE},
      {"negative coordinate past it", 2, {{0, 0}, {-9007199255741.0, 0}}, {}, HX_COORD_OUT_OF_RANGE},
      {"no points", 2, {}, {}, HX_TOO_FEW_POINTS},
  };
  for (const Bad& c : cases) {
    ShapePtr s = make_shape(cr_.get());
    // The shape starts out holding the point (7, 7), so a generator that changed it before
    // noticing the bad input would be caught below.
    const HxPoint keep[] = {{7, 7}};
    ASSERT_EQ(0, HxShapeGeneratePoint(1, keep, nullptr, nullptr, s.get()));
    EXPECT_EQ(c.code, generate(c.kind, c.pts, c.offsets, nullptr, nullptr, s.get())) << c.what;
    std::vector<HxPoint> pts = points_of(s.get());
    ASSERT_EQ(1u, pts.size()) << c.what;
    EXPECT_EQ(7.0, pts[0].x) << c.what;
    EXPECT_EQ(HX_ENTITY_POINT, s->entity) << c.what;
  }
  // the last thousand units below the limit are still exact
  ShapePtr edge = make_shape(cr_.get());
  // These are the largest whole plane values that still fit: (9007199253740 + 1000) * 1000 =
  // 9007199254740000, which is 991 below 2^53 - 1. One more plane unit adds 1000 and goes past it.
  const HxPoint near_limit[] = {{9007199253740.0, -9007199255740.0}};
  ASSERT_EQ(0, HxShapeGeneratePoint(1, near_limit, nullptr, nullptr, edge.get()));
  EXPECT_EQ(INT64_C(9007199254740000), edge->points[0].x);
  EXPECT_EQ(INT64_C(-9007199254740000), edge->points[0].y);
  // Without a reference there is no grid to convert plane coordinates to, so generating into this
  // shape has to fail.
  ShapePtr bare = make_shape(nullptr);
  const HxPoint p[] = {{1, 1}};
  EXPECT_EQ(HX_INVALID_COORDREF, HxShapeGeneratePoint(1, p, nullptr, nullptr, bare.get()));
  EXPECT_EQ(HX_INVALID_SHAPE, HxShapeGeneratePoint(1, p, nullptr, nullptr, nullptr));
  // Two parts need offsets, so null is refused. The code also shows that this is reported ahead of
  // the missing reference, and p holds just one point, so the points must not be read before that
  // check.
  EXPECT_EQ(HX_INVALID_POINTER, HxShapeGenerateLine(2, 2, nullptr, p, nullptr, nullptr, bare.get()));
}

TEST_F(HxShapes, ZAndMAreKeptPerPointAndGiveTheRanges) {
  std::vector<HxPoint> pts = {{0, 0}, {1, 0}, {1, 0}, {2, 0}};
  // The 99 belongs to the repeated point. If it survived the clean-up, the maximum z would be 99
  // and not 20.
  const double z[] = {10, 20, 99, -5};
  // A NaN in first place would spoil a minimum that starts from the first value, and the 7 belongs
  // to the point that is dropped.
  const double m[] = {std::numeric_limits<double>::quiet_NaN(), 1.5, 7, 3};
  ShapePtr s = make_shape(cr_.get());
  ASSERT_EQ(0, generate(1, pts, {}, z, m, s.get()));
  EXPECT_EQ(1, HxShapeIs3D(s.get()));
  EXPECT_EQ(1, HxShapeIsMeasured(s.get()));
  int32_t n = 0;
  ASSERT_EQ(0, HxShapeGetNumPoints(s.get(), 0, 0, &n));
  ASSERT_EQ(3, n);  // the repeated (1, 0) went, with its z and m
  std::vector<HxPoint> p(3);
  double zo[3], mo[3];
  ASSERT_EQ(0, HxShapeGetPoints(s.get(), 0, 0, &n, p.data(), zo, mo));
  EXPECT_EQ(10, zo[0]);
  EXPECT_EQ(20, zo[1]);
  EXPECT_EQ(-5, zo[2]);
  EXPECT_TRUE(std::isnan(mo[0]));
  EXPECT_EQ(3, mo[2]);
  double lo = 0, hi = 0;
  ASSERT_EQ(0, HxShapeGetZRange(s.get(), 0, &lo, &hi));
  EXPECT_EQ(-5, lo);
  EXPECT_EQ(20, hi);
  ASSERT_EQ(0, HxShapeGetMRange(s.get(), 0, &lo, &hi));  // a NaN measure does not hide the others
  EXPECT_EQ(1.5, lo);
  EXPECT_EQ(3, hi);
  // The cached fields must agree with the ranges that the queries compute.
  EXPECT_EQ(-5, s->minz);
  EXPECT_EQ(3, s->maxm);
  // without m the stored m range is "not set"
  ShapePtr flat = make_shape(cr_.get());
  ASSERT_EQ(0, generate(1, pts, {}, z, nullptr, flat.get()));
  // A missing dimension is stored as the unset value, while z, which is present, must not look
  // unset.
  EXPECT_EQ(1, HxsRangeIsUnset(flat->minm));
  EXPECT_EQ(1, HxsRangeIsUnset(flat->maxm));
  EXPECT_EQ(0, HxsRangeIsUnset(flat->minz));
  EXPECT_EQ(0, HxShapeIsMeasured(flat.get()));
}

TEST_F(HxShapes, PartsAndSubpartsAreAddressable) {
  // two polygons, the first with a hole
  std::vector<HxPoint> pts = {{0, 0},  {10, 0}, {10, 10}, {0, 10}, {2, 2},   {4, 2},
                              {4, 4},  {2, 4},  {20, 0},  {30, 0}, {30, 10}, {20, 10}};
  // The 12 input points become 15, since each of the three rings is closed: subparts start at 0, 5
  // and 10, and parts start at subparts 0 and 2.
  ShapePtr s = make_shape(cr_.get());
  ASSERT_EQ(0, generate(3, pts, {0, 4, 8}, nullptr, nullptr, s.get()));
  int32_t count = 0;
  ASSERT_EQ(0, HxShapeGetNumSubParts(s.get(), 1, &count));
  EXPECT_EQ(2, count);
  ASSERT_EQ(0, HxShapeGetNumSubParts(s.get(), 2, &count));
  EXPECT_EQ(1, count);
  // Subpart 0 selects the whole part, shell and hole together: 5 + 5 = 10 points.
  ASSERT_EQ(0, HxShapeGetNumPoints(s.get(), 1, 0, &count));
  EXPECT_EQ(10, count);
  ASSERT_EQ(0, HxShapeGetNumPoints(s.get(), 1, 2, &count));
  EXPECT_EQ(5, count);
  ASSERT_EQ(0, HxShapeGetNumPoints(s.get(), 2, 1, &count));
  EXPECT_EQ(5, count);
  // Numbers one past the end are refused for parts and for subparts, and so is a subpart given
  // without a part.
  EXPECT_EQ(HX_INVALID_PARAMETER, HxShapeGetNumPoints(s.get(), 3, 0, &count));
  EXPECT_EQ(HX_INVALID_PARAMETER, HxShapeGetNumPoints(s.get(), 2, 2, &count));
  EXPECT_EQ(HX_INVALID_PARAMETER, HxShapeGetNumPoints(s.get(), 0, 1, &count));
  HxShapeEnvelope env;
  // Part 2 must leave out the first polygon, which starts at x = 0; the whole-shape extent below
  // includes both.
  ASSERT_EQ(0, HxShapeGetExtent(s.get(), 2, &env));
  EXPECT_EQ(20.0, env.minx);
  EXPECT_EQ(30.0, env.maxx);
  ASSERT_EQ(0, HxShapeGetExtent(s.get(), 0, &env));
  EXPECT_EQ(0.0, env.minx);
  EXPECT_EQ(30.0, env.maxx);
  EXPECT_EQ(10.0, env.maxy);

  std::vector<int32_t> part_offsets(2), subpart_offsets(3);
  std::vector<HxPoint> all(15);
  ASSERT_EQ(0, HxShapeGetAllPoints(s.get(), 0, part_offsets.data(), subpart_offsets.data(), all.data(), nullptr,
                                   nullptr));
  // Part offsets come back as subpart indexes, not as point indexes; the second polygon is
  // therefore at 2 and not at 10.
  EXPECT_EQ((std::vector<int32_t>{0, 2}), part_offsets);
  EXPECT_EQ((std::vector<int32_t>{0, 5, 10}), subpart_offsets);
  EXPECT_EQ(20.0, all[10].x);
  EXPECT_EQ(all[10].x, all[14].x);  // rings come back closed
  // Order 0 is the one point order accepted.
  EXPECT_EQ(HX_INVALID_PARAMETER, HxShapeGetAllPoints(s.get(), 1, nullptr, nullptr, all.data(), nullptr, nullptr));
}

TEST_F(HxShapes, RectangleAndItsEnvelope) {
  ShapePtr s = make_shape(cr_.get());
  // The corners are whole numbers of millimetres and exact in binary, so they survive the grid and
  // can be compared with EXPECT_EQ.
  const HxShapeEnvelope env{-10.5, 2.25, 30.0, 40.125};
  ASSERT_EQ(0, HxShapeGenerateRectangle(&env, s.get()));
  EXPECT_EQ(HX_ENTITY_AREA, s->entity);
  HxShapeEnvelope back;
  ASSERT_EQ(0, HxShapeGetExtent(s.get(), 0, &back));
  EXPECT_EQ(env.minx, back.minx);
  EXPECT_EQ(env.miny, back.miny);
  EXPECT_EQ(env.maxx, back.maxx);
  EXPECT_EQ(env.maxy, back.maxy);
  EXPECT_EQ(989500, s->envelope.minx);  // (-10.5 + 1000) * 1000
  EXPECT_EQ(1040125, s->envelope.maxy);
  EXPECT_EQ(s->envelope.minx, s->minx);
  // A rectangle without height has no area and is refused.
  const HxShapeEnvelope flat{0, 0, 5, 0};
  EXPECT_EQ(HX_INVALID_PARAMETER, HxShapeGenerateRectangle(&flat, s.get()));
}

TEST_F(HxShapes, VerifyRepairsWhatItMayAndRefusesTheRest) {
  // A decoded shape as the codec leaves it: unverified, ring open, repeated points, clockwise.
  HxShape s{};
  ASSERT_EQ(0, HxsShapeInit(&s, cr_.get()));
  s.entity = HX_ENTITY_AREA;
  s.numofpts = 5;
  // Allocated with malloc, like the offsets with calloc below, because the library frees these
  // arrays when it replaces or clears the geometry.
  s.points = static_cast<HxSystemPoint*>(std::malloc(5 * sizeof(HxSystemPoint)));
  const HxSystemPoint raw[] = {{0, 0}, {0, 100}, {0, 100}, {100, 100}, {100, 0}};
  std::memcpy(s.points, raw, sizeof raw);
  s.numofparts = s.numofsubparts = 1;
  s.parts = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
  s.subparts = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
  s.flags |= HX_SHAPE_UNVERIFIED;
  ASSERT_EQ(0, HxsShapeVerify(&s));
  EXPECT_EQ(0, s.flags & HX_SHAPE_UNVERIFIED);
  // The 5 raw points lose one repeated (0, 100) and gain a closing point, so the count is 5 again
  // although the array is a different one.
  EXPECT_EQ(5, s.numofpts);  // one repeat dropped, ring closed
  EXPECT_EQ(s.points[0].x, s.points[4].x);
  EXPECT_EQ(s.points[0].y, s.points[4].y);
  EXPECT_EQ(100, s.envelope.maxx);
  double area = 0, length = 0;
  ASSERT_EQ(0, HxShapeGetArea(&s, &area, &length));
  EXPECT_NEAR(0.01, area, 1e-15);  // 100 x 100 system units of 1 mm

  // part offsets pointing past the points are refused
  s.subparts[0] = 7;
  EXPECT_EQ(HX_INVALID_PART_OFFSETS, HxsShapeVerify(&s));
  s.subparts[0] = 0;
  // Not an entity type that the verifier accepts. The offset was restored first, so that this is
  // the one thing wrong.
  s.entity = 3;
  EXPECT_EQ(HX_INVALID_ENTITY_TYPE, HxsShapeVerify(&s));
  HxsShapeClear(&s);
  // Clearing zeroes the record and does not just free its arrays, so no pointer is left dangling.
  EXPECT_EQ(nullptr, s.points);
  EXPECT_EQ(HX_INVALID_SHAPE, HxsShapeVerify(nullptr));
}

TEST(HxLinesAreSimple, GeosSimplicityOfOneLineOrSeveral) {
  // The flag multi chooses between one line and a multi-line, and this matters for how paths may
  // meet: shared end points are simple, while an end on the inside of another path is not. A
  // closed ring and degenerate input, such as one point or a segment of no length, count as
  // simple.
  struct Case {
    const char* what;
    std::vector<HxPoint> points;
    std::vector<int32_t> offsets;  // one entry per path
    int32_t multi;
    int32_t simple;
  } cases[] = {
      {"zigzag", {{0, 0}, {1, 1}, {2, 0}}, {0}, 0, 1},
      {"crosses itself", {{0, 0}, {2, 2}, {0, 2}, {2, 0}}, {0}, 0, 0},
      {"closed ring", {{0, 0}, {1, 0}, {1, 1}, {0, 0}}, {0}, 0, 1},
      {"one point", {{3, 3}}, {0}, 0, 1},
      {"one segment", {{0, 0}, {3, 4}}, {0}, 0, 1},
      {"one segment as a multi-line", {{0, 0}, {3, 4}}, {0}, 1, 1},
      {"a segment of no length", {{3, 3}, {3, 3}}, {0}, 0, 1},
      {"a segment back along another", {{0, 0}, {2, 0}, {1, 0}}, {0}, 0, 0},
      {"disjoint lines", {{0, 0}, {1, 1}, {5, 5}, {6, 6}}, {0, 2}, 1, 1},
      {"lines meeting at their ends", {{0, 0}, {1, 1}, {1, 1}, {2, 0}}, {0, 2}, 1, 1},
      {"lines crossing", {{0, 0}, {2, 2}, {0, 2}, {2, 0}}, {0, 2}, 1, 0},
      {"an end on the other's inside", {{0, 0}, {2, 0}, {1, 0}, {1, 5}}, {0, 2}, 1, 0},
  };
  for (const Case& c : cases) {
    int32_t simple = -1;
    ASSERT_EQ(0, HxsLinesAreSimple(int32_t(c.points.size()), int32_t(c.offsets.size()), c.offsets.data(),
                                   c.points.data(), c.multi, &simple))
        << c.what;
    EXPECT_EQ(c.simple, simple) << c.what;
  }
  const HxPoint p[] = {{0, 0}, {1, 1}, {2, 2}};
  const int32_t backwards[] = {0, 2, 1};
  int32_t simple = -1;
  // No paths at all, and two paths without the multi flag, are both parameter errors; with the
  // flag set, offsets that run backwards are reported as bad offsets.
  EXPECT_EQ(HX_INVALID_PARAMETER, HxsLinesAreSimple(3, 0, nullptr, p, 1, &simple));
  EXPECT_EQ(HX_INVALID_PARAMETER, HxsLinesAreSimple(3, 2, backwards, p, 0, &simple));
  EXPECT_EQ(HX_INVALID_PART_OFFSETS, HxsLinesAreSimple(3, 3, backwards, p, 1, &simple));
  EXPECT_EQ(HX_INVALID_POINTER, HxsLinesAreSimple(3, 2, nullptr, p, 1, &simple));
  // Failed calls must not write the result, so it still has its starting value.
  EXPECT_EQ(-1, simple);
}

TEST_F(HxShapes, VerifyOfAnUnchangedShapeKeepsItsCompressedForm) {
  ShapePtr s = make_shape(cr_.get());
  const HxPoint p[] = {{1, 1}, {2, 2}};
  ASSERT_EQ(0, HxShapeGenerateLine(2, 1, nullptr, p, nullptr, nullptr, s.get()));
  // The bytes are never filled in, as just their presence and size are checked. They come from
  // malloc because the shape takes ownership and frees them.
  s->comp.data = static_cast<unsigned char*>(std::malloc(16));
  s->comp.size = s->comp.capacity = 16;
  // Marks the shape as unverified by hand. The line is already in order, so verification has
  // nothing to change and no reason to drop the compressed form.
  s->flags |= HX_SHAPE_UNVERIFIED;
  ASSERT_EQ(0, HxsShapeVerify(s.get()));
  EXPECT_NE(nullptr, s->comp.data);
  EXPECT_EQ(16, s->comp.size);
}

TEST_F(HxShapes, HugeShapeWithCoordinatesNearTheExactLimit) {
  // 100,000 points on a reference whose units put the far corner near 2^53 system units
  ShapeCoordRefPtr fine = metric_ref();
  const HxShapeEnvelope world{-20037508.3427892, -20037508.3427892, 20037508.3427892, 20037508.3427892};
  // Replaces the millimetre grid with one fitted to the envelope, which is what spreads the
  // coordinates out to between 2^51 and 2^53 system units.
  ASSERT_EQ(0, HxCoordRefSetXYByEnvelope(fine.get(), &world));
  ShapePtr s = make_shape(fine.get());
  const int32_t n = 100000;
  std::vector<HxPoint> pts(n);
  for (int32_t i = 0; i < n; ++i) {
    // The angle grows with i, so the circle runs counter-clockwise and is left open. The ring
    // needs no turning, which keeps point 12345 at its index for the check at the end.
    double t = 2 * M_PI * i / n;
    pts[i] = {20037508.0 * std::cos(t), 20037508.0 * std::sin(t)};
  }
  ASSERT_EQ(0, HxShapeGeneratePolygon(n, 1, nullptr, pts.data(), nullptr, nullptr, s.get()));
  EXPECT_EQ(n + 1, s->numofpts);
  EXPECT_LT(s->envelope.maxx, int64_t{1} << 53);
  EXPECT_GT(s->envelope.maxx, int64_t{1} << 51);
  double area = 0, length = 0;
  ASSERT_EQ(0, HxShapeGetArea(s.get(), &area, &length));
  // An inscribed polygon is slightly smaller than its circle, but with 100,000 corners the
  // relative difference is about 7e-10, far inside the tolerance of 1e-6.
  EXPECT_NEAR(M_PI * 20037508.0 * 20037508.0, area, area * 1e-6);
  std::vector<HxPoint> back = points_of(s.get());
  EXPECT_NEAR(pts[12345].x, back[12345].x, 1e-6);
}

TEST_F(HxShapes, DuplicateIsDeepAndIndependent) {
  ShapePtr a = make_shape(cr_.get());
  const HxPoint p[] = {{1, 1}, {2, 2}, {3, 1}};
  const double m[] = {1, 2, 3};
  ASSERT_EQ(0, HxShapeGenerateLine(3, 1, nullptr, p, nullptr, m, a.get()));
  a->fid = 42;
  // The shape owns this block and frees it with std::free, hence calloc. It must be
  // HX_ANNOTATION_SIZE bytes, since that many are copied whatever the text length.
  a->annotation = std::calloc(1, HX_ANNOTATION_SIZE);
  a->flags |= HX_SHAPE_HAS_ANNOTATION;
  // Six bytes are two UTF-16 characters and the terminator.
  std::memcpy(static_cast<char*>(a->annotation) + HX_ANNOTATION_TEXT_OFFSET, u"hi", 6);
  ShapePtr b = make_shape(nullptr);
  ASSERT_EQ(0, HxShapeDuplicate(a.get(), b.get()));
  EXPECT_EQ(42, b->fid);
  EXPECT_NE(a->points, b->points);
  EXPECT_NE(a->coordref, b->coordref);
  EXPECT_NE(a->annotation, b->annotation);
  EXPECT_EQ(0, std::memcmp(a->annotation, b->annotation, HX_ANNOTATION_SIZE));
  // Writes to the source after copying. The duplicate must keep 1001000 for x and 1 for m, or the
  // two still share an array.
  a->points[0].x = 0;
  a->m[0] = 99;
  EXPECT_NE(0, b->points[0].x);
  EXPECT_EQ(1, b->m[0]);
  // Emptying the shape removes m and its flag but, unlike HxsShapeClear, keeps the reference.
  ASSERT_EQ(0, HxShapeMakeNil(b.get()));
  EXPECT_EQ(1, HxShapeIsNil(b.get()));
  EXPECT_EQ(0, HxShapeIsMeasured(b.get()));
  EXPECT_NE(nullptr, b->coordref);  // the reference stays
}

TEST_F(HxShapes, CallerHeldRecordsAndArrays) {
  HxShape held{};
  ASSERT_EQ(0, HxsShapeInit(&held, cr_.get()));
  const HxPoint p[] = {{5, 5}};
  ASSERT_EQ(0, HxShapeGeneratePoint(1, p, nullptr, nullptr, &held));
  // Null is allowed here and leaves the record without a reference. The point and the old
  // reference from above are released.
  ASSERT_EQ(0, HxsShapeInit(&held, nullptr));  // re-initialising releases what it held
  EXPECT_EQ(nullptr, held.coordref);
  EXPECT_EQ(1, HxShapeIsNil(&held));
  // Frees the contents only, as the record itself lives on the stack.
  HxsShapeClear(&held);
  HxsShapeClear(nullptr);

  HxShape* many[3] = {};
  for (auto& s : many) ASSERT_EQ(0, HxShapeCreate(cr_.get(), &s));
  HxShapeFreeArray(3, many);
  // The array's entries are cleared along with the shapes, so no stale pointers remain.
  EXPECT_EQ(nullptr, many[0]);
}

TEST_F(HxShapes, SetCoordRefKeepsPlaneCoordinates) {
  ShapePtr s = make_shape(cr_.get());
  const HxPoint p[] = {{12.345, -6.789}};
  ASSERT_EQ(0, HxShapeGeneratePoint(1, p, nullptr, nullptr, s.get()));
  ShapeCoordRefPtr other = metric_ref();
  // The new grid has ten times finer units and another origin, so both the scale and the offset of
  // the conversion are put to the test.
  ASSERT_EQ(0, HxCoordRefSetXY(other.get(), 0.0, -100.0, 10000.0));
  ASSERT_EQ(0, HxShapeSetCoordRef(s.get(), other.get()));
  // The plane position stays and the integers change: (12.345 - 0) * 10000 = 123450, where the old
  // grid had 1012345. For y, (-6.789 + 100) * 10000 = 932110.
  EXPECT_EQ(123450, s->points[0].x);
  EXPECT_EQ(932110, s->points[0].y);
  std::vector<HxPoint> back = points_of(s.get());
  EXPECT_NEAR(12.345, back[0].x, 1e-9);
  EXPECT_NEAR(-6.789, back[0].y, 1e-9);
  HxCoordRef got{};
  ASSERT_EQ(0, HxShapeGetCoordRef(s.get(), &got));
  EXPECT_EQ(1, HxCoordRefIsEqual(other.get(), &got));
  // a reference whose grid cannot hold the point is refused and changes nothing
  ShapeCoordRefPtr tiny = metric_ref();
  ASSERT_EQ(0, HxCoordRefSetXY(tiny.get(), 0.0, 0.0, 1e300));
  EXPECT_EQ(HX_COORD_OUT_OF_RANGE, HxShapeSetCoordRef(s.get(), tiny.get()));
  EXPECT_EQ(123450, s->points[0].x);
  // so is one that puts it past 2^53 - 1 units, where the conversion is no longer exact to the unit
  ASSERT_EQ(0, HxCoordRefSetXY(tiny.get(), 0.0, 0.0, 1e15));
  // 12.345 * 1e15 is about 1.2e16, past the limit of about 9.0e15 but well within int64, so this
  // catches a check that looks for integer overflow alone.
  EXPECT_EQ(HX_COORD_OUT_OF_RANGE, HxShapeSetCoordRef(s.get(), tiny.get()));
  EXPECT_EQ(123450, s->points[0].x);
}

TEST_F(HxShapes, LabelPointLiesInsideTheArea) {
  // a U shape: its centroid is outside, the label point must not be
  std::vector<HxPoint> u = {{0, 0}, {10, 0}, {10, 10}, {8, 10}, {8, 2}, {2, 2}, {2, 10}, {0, 10}};
  ShapePtr s = make_shape(cr_.get());
  ASSERT_EQ(0, generate(3, u, {}, nullptr, nullptr, s.get()));
  // Made without a reference; the call is expected to give it that of the source shape.
  ShapePtr label = make_shape(nullptr);
  ASSERT_EQ(0, HxShapeGenerateLabelPoint(s.get(), label.get()));
  EXPECT_EQ(1, HxShapeIsPoint(label.get()));
  EXPECT_EQ(1, HxCoordRefIsEqual(s->coordref, label->coordref));
  GEOSContextHandle_t ctx = hx::geos_context();
  GEOSGeometry *area = nullptr, *pt = nullptr;
  ASSERT_EQ(0, hx::shape_to_geos(ctx, s.get(), &area));
  ASSERT_EQ(0, hx::shape_to_geos(ctx, label.get(), &pt));
  hx::GeosGeometryPtr ha(area), hp(pt);
  // Contains is strict about the boundary: a point lying just on the outline would not pass. Both
  // geometries are in system units of equal references, so they can be compared directly.
  EXPECT_EQ(1, GEOSContains_r(ctx, area, pt));
  // The arguments are swapped on purpose: a point has no area to place a label in.
  EXPECT_EQ(HX_INVALID_ENTITY_TYPE, HxShapeGenerateLabelPoint(label.get(), s.get()));
}

TEST(HxReprojection, Wgs84PointToWebMercator) {
  HxCoordRef* geo = nullptr;
  ASSERT_EQ(0, HxCoordRefCreate(&geo));
  ShapeCoordRefPtr hold_geo(geo);
  // The units are per degree here, so 1e9 gives a grid far finer than the tolerances used below.
  ASSERT_EQ(0, HxCoordRefSetXY(geo, -400.0, -400.0, 1e9));
  ASSERT_EQ(0, HxCoordRefSetById(geo, 4326));
  ShapeCoordRefPtr merc = metric_ref("EPSG:3857");
  // The false origin has to lie below all the coordinates expected, in metres, and one unit is a
  // millimetre; this explains the tolerance of 0.001.
  ASSERT_EQ(0, HxCoordRefSetXY(merc.get(), -30000000.0, -30000000.0, 1000.0));

  ShapePtr s = make_shape(geo);
  const HxPoint berlin[] = {{13.405, 52.52}};
  const double z[] = {34.0};
  ASSERT_EQ(0, HxShapeGeneratePoint(1, berlin, z, nullptr, s.get()));
  s->fid = 9;
  ShapePtr out = make_shape(nullptr);
  ASSERT_EQ(0, HxShapeChangeCoordRef(s.get(), merc.get(), nullptr, out.get()));
  std::vector<HxPoint> p = points_of(out.get());
  ASSERT_EQ(1u, p.size());
  EXPECT_NEAR(1492237.774, p[0].x, 0.001);
  EXPECT_NEAR(6894699.801, p[0].y, 0.001);
  EXPECT_EQ(1, HxCoordRefIsEqual(merc.get(), out->coordref));
  // The height and fid travel with the point; just x and y are projected.
  EXPECT_EQ(34.0, out->z[0]);
  EXPECT_EQ(9, out->fid);

  // in place, and back again
  ASSERT_EQ(0, HxShapeChangeCoordRef(out.get(), geo, nullptr, out.get()));
  p = points_of(out.get());
  // Rounding to half a millimetre in the projected grid is about 4.5e-9 degrees, so the way back
  // cannot be exact but stays within 1e-8.
  EXPECT_NEAR(13.405, p[0].x, 1e-8);
  EXPECT_NEAR(52.52, p[0].y, 1e-8);

  // a reference without coordinate system cannot be projected to
  ShapeCoordRefPtr none = metric_ref("");
  EXPECT_EQ(HX_NO_COORDSYS, HxShapeChangeCoordRef(s.get(), none.get(), nullptr, out.get()));
  int dummy = 0;
  // This argument must be null; passing any address, even of a valid int, is refused.
  EXPECT_EQ(HX_INVALID_PARAMETER, HxShapeChangeCoordRef(s.get(), merc.get(), &dummy, out.get()));
}

TEST(HxReprojection, SameSystemOnlyChangesTheGrid) {
  ShapeCoordRefPtr a = metric_ref();
  ShapeCoordRefPtr b = metric_ref();
  // One unit per metre and no offset, so the coarser grid forces rounding that can be read off
  // directly.
  ASSERT_EQ(0, HxCoordRefSetXY(b.get(), 0.0, 0.0, 1.0));
  ShapePtr s = make_shape(a.get());
  const HxPoint p[] = {{10.4, 20.6}, {30.0, 40.0}};
  ASSERT_EQ(0, HxShapeGenerateLine(2, 1, nullptr, p, nullptr, nullptr, s.get()));
  ShapePtr out = make_shape(nullptr);
  ASSERT_EQ(0, HxShapeChangeCoordRef(s.get(), b.get(), nullptr, out.get()));
  // Rounded to the nearest unit and not cut off: 10.4 gives 10 and 20.6 gives 21.
  EXPECT_EQ(10, out->points[0].x);
  EXPECT_EQ(21, out->points[0].y);
}

TEST(HxSummaryBytes, LittleEndianAndCursorAdvanced) {
  char buf[32] = {};
  char* cur = buf;
  // Four different bytes, so that any wrong order shows up in the comparison.
  const int32_t id = 0x01020304;
  const double d[2] = {1.0, -2.5};
  ASSERT_EQ(0, HxPutInteger(&cur, 0, 1, &id));
  ASSERT_EQ(0, HxPutDouble(&cur, 0, 2, d));
  // One integer and two doubles take 4 + 2 * 8 = 20 bytes, and both writers advance the same
  // cursor.
  EXPECT_EQ(buf + 20, cur);
  // The least significant byte comes first: 1.0 is 3FF0 followed by zeros and ends in F0 3F, and
  // -2.5 is C004 followed by zeros and ends in 04 C0.
  const unsigned char want[20] = {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,
                                  0,    0,    0,    0,    0, 0, 0x04, 0xC0};
  EXPECT_EQ(0, std::memcmp(want, buf, sizeof want));
  EXPECT_EQ(HX_INVALID_PARAMETER, HxPutInteger(&cur, 1, 1, &id));
  EXPECT_EQ(HX_INVALID_POINTER, HxPutDouble(nullptr, 0, 1, d));
  // The refused big-endian call must neither write nor move the cursor.
  EXPECT_EQ(buf + 20, cur);
}

}  // namespace
