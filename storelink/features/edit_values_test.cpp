// edit_values_test.cpp: without a database: a shape's body rewritten as the EWKB of its layer's column (kinds,
// dimensions, srid, the refusals of the typed constructors), what it adds to the running extent, and the running
// extent's rules.
#include "edit_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "catalog/geometry_column.h"
#include "core/layer_record.h"
#include "test_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"

using pelmar::testing::OfflineConnection;
using pelmar::testing::TestStream;

namespace {

// The loop variable is unsigned, so a byte above 0x7f cannot index the digit string with a
// negative number.
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// The shifts put the lowest byte first whatever the host's byte order: 4326 (0x10e6) gives e6 10
// 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

// A shape in client form on a reference of units 1 (plane = system values).
struct Shape {
  HxShape s{};
  HxCoordRef* cr = nullptr;
  // These checks are EXPECT and not ASSERT because a fatal assertion returns from its function,
  // which gtest does not allow in a constructor or in a function that returns a value.
  Shape() {
    EXPECT_EQ(HxCoordRefCreate(&cr), 0);
    EXPECT_EQ(HxCoordRefSetXY(cr, 0, 0, 1), 0);
    EXPECT_EQ(HxsShapeInit(&s, cr), 0);
  }
  ~Shape() {
    // The shape was initialised on the reference, so it is cleared before the reference is freed.
    HxsShapeClear(&s);
    HxCoordRefFree(cr);
  }
  Shape& point(double x, double y) {
    HxPoint p{x, y};
    EXPECT_EQ(HxShapeGeneratePoint(1, &p, nullptr, nullptr, &s), 0);
    EXPECT_EQ(TZS_feature_compress(&s, 0), 0);
    return *this;
  }
  Shape& rectangle() {
    HxShapeEnvelope env{1, 2, 3, 4};
    EXPECT_EQ(HxShapeGenerateRectangle(&env, &s), 0);
    EXPECT_EQ(TZS_feature_compress(&s, 0), 0);
    return *this;
  }
  Shape& nil() {
    EXPECT_EQ(HxShapeMakeNil(&s), 0);
    EXPECT_EQ(TZS_feature_compress(&s, 0), 0);
    return *this;
  }
  // Copies the WKB out by its byte count, since the value holds zero bytes and would end early as
  // a C string.
  std::string iso() const {
    TZS_ShapeSummary sum;
    EXPECT_EQ(TZS_feature_summary(&s, &sum), 0);
    return std::string(reinterpret_cast<const char*>(sum.wkb), size_t(sum.wkb_bytes));
  }
};

EditLayer layer_of(int geo_type, int srid) {
  EditLayer l;
  l.geo_type = geo_type;
  l.postgis_srid = srid;
  return l;
}

TEST(EditShapes, BodiesBecomeTheEwkbOfTheColumnsKind) {
  // The lengths are given because the literals hold zero bytes. The doubles are little-endian: 5.0
  // is 0x4014000000000000, so its last two bytes are 14 40.
  const std::string xy = std::string("\0\0\0\0\0\0\x14\x40", 8) + std::string("\0\0\0\0\0\0\x18\x40", 8);  // 5, 6
  struct Case {
    const char* what;
    int geo_type;
    int srid;
    int kind;  // 0 nil, 1 point (5 6), 2 rectangle
    int want;
    std::string prefix;  // the EWKB's first bytes (after which the value's own bytes follow, where it keeps them)
  };
  // Byte order 1, then the type with the EWKB srid flag 0x20000000 added to 1 (point), then the
  // srid itself.
  const std::string point_srid = std::string("\1") + le32(0x20000001u) + le32(4326);
  // Where a point is wrapped in a multipoint (4) or a collection (7), the srid stands in the outer
  // header only, and the inner point keeps the plain type 1 after the count of 1. POINT EMPTY has
  // no count to set to zero, so it is written with two NaN coordinates (f8 7f at the end of each).
  const Case cases[] = {
      {"a point into any geometry", DB_GEO_GEOMETRY, 4326, 1, 0, point_srid + xy},
      {"a point without an srid", DB_GEO_POINT, 0, 1, 0, std::string("\1") + le32(1) + xy},
      {"a point into a multipoint column", DB_GEO_MULTIPOINT, 4326,
       1, 0, std::string("\1") + le32(0x20000004u) + le32(4326) + le32(1) + std::string("\1") + le32(1) + xy},
      {"a point into a collection", DB_GEO_COLLECTION, 4326, 1, 0,
       std::string("\1") + le32(0x20000007u) + le32(4326) + le32(1) + std::string("\1") + le32(1) + xy},
      {"nil into a point column: POINT EMPTY", DB_GEO_POINT, 4326, 0, 0,
       point_srid + std::string("\0\0\0\0\0\0\xf8\x7f", 8) + std::string("\0\0\0\0\0\0\xf8\x7f", 8)},
      {"nil into a multipolygon column", DB_GEO_MULTIPOLYGON, 0, 0, 0, std::string("\1") + le32(6) + le32(0)},
      {"nil into any geometry stays a collection", DB_GEO_GEOMETRY, 0, 0, 0, std::string("\1") + le32(7) + le32(0)},
      {"a polygon into a point column", DB_GEO_POINT, 0, 2, TZE_INVALID_ENTITY_TYPE, ""},
      {"a point into a polygon column", DB_GEO_MULTIPOLYGON, 0, 1, TZE_INVALID_ENTITY_TYPE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shape shape;
    if (c.kind == 0) shape.nil();
    else if (c.kind == 1) shape.point(5, 6);
    else shape.rectangle();
    std::string ewkb, why;
    EditExtent ext;
    ASSERT_EQ(edit_shape_ewkb(&shape.s, layer_of(c.geo_type, c.srid), &ewkb, &ext, &why), c.want) << why;
    if (c.want != 0) {
      EXPECT_NE(why.find("cannot go where"), std::string::npos) << why;
      continue;
    }
    // Bytes are compared first, so that a wrong header shows as hex. The size check after it makes
    // the prefix the whole value for these cases.
    EXPECT_EQ(hex(ewkb.substr(0, c.prefix.size())), hex(c.prefix));
    EXPECT_EQ(ewkb.size(), c.prefix.size()) << "nothing follows";
  }
  // A polygon keeps its own bytes behind the new header.
  Shape poly;
  poly.rectangle();
  std::string ewkb, why;
  EditExtent ext;
  ASSERT_EQ(edit_shape_ewkb(&poly.s, layer_of(DB_GEO_POLYGON, 3857), &ewkb, &ext, &why), 0);
  // The shape's own WKB starts with 5 bytes, byte order and type. They are dropped and replaced by
  // 9 that also carry the srid.
  EXPECT_EQ(hex(ewkb), hex(std::string("\1") + le32(0x20000003u) + le32(3857) + poly.iso().substr(5)));
  EXPECT_EQ(std::vector<double>(ext.xy, ext.xy + 4), (std::vector<double>{1, 2, 3, 4}));
}

TEST(EditShapes, HeadersThatDisagreeAndAnnotationAreRefused) {
  Shape shape;
  shape.point(1, 1);
  std::string ewkb, why;
  EditExtent ext;
  // Each refusal is set up alone: the count is put back to 1 before the annotation is tried.
  // Geometry type 0 accepts any kind, so the column's kind plays no part.
  shape.s.numofpts = 2;  // what the exchange header would say
  EXPECT_EQ(edit_shape_ewkb(&shape.s, layer_of(0, 0), &ewkb, &ext, &why), TZE_INVALID_PARAM_VALUE);
  shape.s.numofpts = 1;
  unsigned char annotation[HX_ANNOTATION_SIZE] = {0};
  annotation[HX_ANNOTATION_TEXT_OFFSET] = 'A';
  shape.s.annotation = annotation;
  EXPECT_EQ(edit_shape_ewkb(&shape.s, layer_of(0, 0), &ewkb, &ext, &why), TZE_UNSUPPORTED);
  // The array belongs to this test and not to the shape, so the pointer is taken out before the
  // shape is cleared.
  shape.s.annotation = nullptr;
  shape.s.comp.size -= 1;  // a cut body
  EXPECT_EQ(edit_shape_ewkb(&shape.s, layer_of(0, 0), &ewkb, &ext, &why), TZE_INVALID_PARAM_VALUE);
}

TEST(EditShapes, RunningExtentWidensAndTakesZeroAsAValue) {
  OfflineConnection conn;
  TestStream s(conn.get());
  const double e63 = 9.223372036854775808e18, nan = std::numeric_limits<double>::quiet_NaN();
  // Points into the stream's own array, so each update shows here without reading it again.
  const double* run = s->edit_envelope;  // minx, miny, maxx, maxy, z min, m min, z max, m max
  ASSERT_EQ(run[0], e63);
  const double absent[4] = {9.999e35, 9.999e35, -9.999e35, -9.999e35};
  double xy[4] = {1, 2, 3, 4};
  db_layer_update_extent(s.get(), xy, absent);
  EXPECT_EQ(std::vector<double>(run, run + 8), (std::vector<double>{1, 2, 3, 4, 9.999e35, 9.999e35, -9.999e35, -9.999e35}));
  // Each side widens separately: min x falls from 1 to 0 and max y rises from 4 to 9, while min y
  // 2 and max x 3 stay. NaN measures leave the m sentinels.
  double more[4] = {0, 3, 2, 9}, zm[4] = {0.0, nan, 5.0, nan};  // z from 0.0 to 5.0, no measures
  db_layer_update_extent(s.get(), more, zm);
  EXPECT_EQ(std::vector<double>(run, run + 8), (std::vector<double>{0, 2, 3, 9, 0.0, 9.999e35, 5.0, -9.999e35}));
  // An x/y box with its minimum above its maximum changes nothing, yet the measures that come with
  // it still count.
  double empty[4] = {e63, e63, 0, 0}, m_only[4] = {9.999e35, -1.5, -9.999e35, 7};
  db_layer_update_extent(s.get(), empty, m_only);
  EXPECT_EQ(std::vector<double>(run, run + 8), (std::vector<double>{0, 2, 3, 9, 0.0, -1.5, 5.0, 7}));
  // The box lies inside the extent, so only z min moves, from 0.0 to -1. The 0.0 given as z max
  // does not lower 5.0.
  double inner[4] = {1, 3, 2, 4}, lower_z[4] = {-1, nan, 0.0, nan};
  db_layer_update_extent(s.get(), inner, lower_z);
  EXPECT_EQ(std::vector<double>(run, run + 8), (std::vector<double>{0, 2, 3, 9, -1, -1.5, 5.0, 7}));
}

}  // namespace
