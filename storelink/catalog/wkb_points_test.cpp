// wkb_points_test.cpp: point offsets of every WKB kind and dimension, both byte orders, extended WKB, and the
// refusal of truncated or lying values.
#include "catalog/wkb_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace {

// A tiny writer for test values.
struct Wkb {
  std::string bytes;
  bool big;
  explicit Wkb(bool big_endian = false) : big(big_endian) {}
  Wkb& header(uint32_t type) {
    bytes += char(big ? 0 : 1);
    return u32(type);
  }
  Wkb& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += char(big ? (v >> (24 - 8 * i)) & 0xff : (v >> (8 * i)) & 0xff);
    return *this;
  }
  Wkb& d(double v) {
    std::string s(8, '\0');
    db_wkb_set(s, 0, big, v);
    bytes += s;
    return *this;
  }
};

std::vector<DB_WkbPoint> points_of(const std::string& b, int* status) {
  std::vector<DB_WkbPoint> pts;
  *status = db_wkb_points(reinterpret_cast<const unsigned char*>(b.data()), b.size(), &pts);
  return pts;
}

TEST(WkbPoints, FindsEveryPointOfEveryKind) {
  for (bool big : {false, true}) {
    int status = 0;
    // POINT ZM (ISO 3001): x at 5, then y, z, m.
    Wkb p(big);
    p.header(3001).d(1).d(2).d(3).d(4);
    auto pts = points_of(p.bytes, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(db_wkb_get(p.bytes, pts[0].offset, big), 1);
    EXPECT_EQ(db_wkb_get(p.bytes, pts[0].offset + 8, big), 2);

    // POLYGON M with a hole (ISO 2003): 4 + 4 points of 3 doubles.
    Wkb poly(big);
    poly.header(2003).u32(2).u32(4);
    for (int i = 0; i < 4; ++i) poly.d(i).d(10 + i).d(100);
    poly.u32(4);
    for (int i = 0; i < 4; ++i) poly.d(20 + i).d(30 + i).d(100);
    pts = points_of(poly.bytes, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(pts.size(), 8u);
    EXPECT_EQ(db_wkb_get(poly.bytes, pts[5].offset + 8, big), 31);

    // GEOMETRYCOLLECTION (extended WKB with srid and Z) holding a multipoint of the other byte order and an
    // empty point.
    Wkb gc(big);
    gc.header(0x80000000u | 0x20000000u | 7).u32(4326).u32(2);
    Wkb mp(!big);
    mp.header(1004).u32(2).header(1001).d(5).d(6).d(7).header(1001).d(8).d(9).d(10);
    gc.bytes += mp.bytes;
    Wkb empty(big);
    empty.header(1).d(std::nan("")).d(std::nan(""));
    gc.bytes += empty.bytes;
    pts = points_of(gc.bytes, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(pts.size(), 2u);
    EXPECT_EQ(pts[1].big_endian, !big);
    EXPECT_EQ(db_wkb_get(gc.bytes, pts[1].offset, !big), 8);
  }
}

TEST(WkbPoints, RefusesTruncatedAndLyingValues) {
  Wkb line;
  line.header(2).u32(3).d(0).d(0).d(1).d(1).d(2).d(2);
  int status = 0;
  points_of(line.bytes, &status);
  ASSERT_EQ(status, 0);
  for (size_t cut = 0; cut < line.bytes.size(); ++cut) {
    points_of(line.bytes.substr(0, cut), &status);
    EXPECT_EQ(status, -1) << cut;
  }
  Wkb lying;
  lying.header(2).u32(0x7fffffff).d(0).d(0);
  points_of(lying.bytes, &status);
  EXPECT_EQ(status, -1);
  Wkb many;
  many.header(6).u32(0xffffffffu);
  points_of(many.bytes, &status);
  EXPECT_EQ(status, -1);
  Wkb unknown;
  unknown.header(17).d(0).d(0);
  points_of(unknown.bytes, &status);
  EXPECT_EQ(status, -1);
  points_of(line.bytes + "x", &status);  // bytes left over
  EXPECT_EQ(status, -1);
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += Wkb().header(7).u32(1).bytes;
  deep += Wkb().header(1).d(0).d(0).bytes;
  points_of(deep, &status);
  EXPECT_EQ(status, -1);
}

}  // namespace
