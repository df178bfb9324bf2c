// tze_shape_test.cpp: shape compression without a database: round trips of every entity type with Z and M,
// nil, empty and huge shapes, the bytes the database's functions share, a table of cut and lying bodies,
// plane/system conversion at the int64 limits, the reference a decompression takes, the shape code map; bodies
// made around a WKB with the counts of the exchange value's header, and malformed WKB refused.
#include "tze/tze_shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tze/tze_errors.h"
#include "tze/tze_varint.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime calls these on every allocation and release (its header is not installed here).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

namespace {

using Path = std::vector<HxSystemPoint>;
using Part = std::vector<Path>;  // a point or a line: one path; an area: its rings

// A caller-held feature record with its own reference, released with everything the library put into it.
struct Record {
  // Value-initialised so that every count, pointer and flag starts at zero. A record with entity 0
  // is the one "that says nothing", and a decompression may then set the kind itself.
  HxShape s{};
  // The defaults, false origin 0 and one unit, make system and plane values the same number, which
  // lets a test write plain integers and predict the doubles in the WKB. EXPECT is used here
  // because the ASSERT macros return from the function and do not compile in a constructor.
  explicit Record(double falsex = 0, double falsey = 0, double units = 1) {
    EXPECT_EQ(HxCoordRefCreate(&s.coordref), 0);
    EXPECT_EQ(HxCoordRefSetXY(s.coordref, falsex, falsey, units), 0);
  }
  // The destructor releases what the pointers in s refer to, so a copied record would release the
  // same memory twice.
  Record(const Record&) = delete;
  ~Record() { HxsShapeClear(&s); }

  // Fills parts and points; z and m values follow the point index when asked.
  void fill(int16_t entity, const std::vector<Part>& parts, bool z = false, bool m = false) {
    // Offsets work on two levels: a part's offset counts subparts, a subpart's offset counts
    // points. For one ring of 4 points followed by a part with rings of 5 and 4 points,
    // part_offsets is {0, 1}, sub_offsets is {0, 4, 9} and there are 13 points. Meant for a fresh
    // record: the pointers below are set without releasing earlier arrays.
    std::vector<int32_t> part_offsets, sub_offsets;
    std::vector<HxSystemPoint> points;
    for (const Part& part : parts) {
      part_offsets.push_back(static_cast<int32_t>(sub_offsets.size()));
      for (const Path& path : part) {
        sub_offsets.push_back(static_cast<int32_t>(points.size()));
        points.insert(points.end(), path.begin(), path.end());
      }
    }
    // Stored as given, without a look at the points, so a test can declare a simple line that
    // crosses itself or a point part with two points.
    s.entity = entity;
    s.numofparts = static_cast<int32_t>(part_offsets.size());
    s.numofsubparts = static_cast<int32_t>(sub_offsets.size());
    s.numofpts = static_cast<int32_t>(points.size());
    s.parts = copy(part_offsets);
    s.subparts = copy(sub_offsets);
    s.points = copy(points);
    // The capacities equal the counts, so the library is told exactly how much each array holds.
    // The test of records that do not add up relies on this: a count raised above its capacity
    // must be noticed.
    s.points_capacity = s.numofpts;
    s.parts_capacity = s.numofparts;
    s.subparts_capacity = s.numofsubparts;
    if (z) {
      std::vector<double> values;
      // Gives -3.25, -2.75, -2.25 and so on: each point has its own value, so swapped or shifted
      // entries show. Halves are exact in binary, which allows comparison with plain equality.
      for (int32_t i = 0; i < s.numofpts; ++i) values.push_back(0.5 * i - 3.25);
      s.z = copy(values);
      s.flags |= HX_SHAPE_HAS_Z;
    }
    if (m) {
      std::vector<double> values;
      // Starts at 100 and rises by eighths, also exact in binary, and for the small shapes well
      // away from the z values, so that Z and M changing places would show.
      for (int32_t i = 0; i < s.numofpts; ++i) values.push_back(100 + 0.125 * i);
      s.m = copy(values);
      s.flags |= HX_SHAPE_HAS_M;
    }
  }

  // Puts a body into the compressed buffer the way a fetched row does.
  void take_body(const std::string& body) {
    // The size is not set here, so the allocation call has to record it along with the buffer;
    // body() and the decompression depend on it. A failed ASSERT leaves only this helper, not the
    // calling test.
    ASSERT_EQ(TZS_comp_feature_alloc_by_size(&s, 0, static_cast<int32_t>(body.size())), 0);
    // An empty body has nothing to copy, and the buffer pointer need not be valid then; memcpy
    // with a null pointer is undefined even for zero bytes.
    if (!body.empty()) std::memcpy(s.comp.data, body.data(), body.size());
  }
  // Copies by size, not up to a terminator, since bodies are full of zero bytes. The result is
  // independent of the record, so it still holds the old bytes after the record is compressed
  // again.
  std::string body() const { return std::string(reinterpret_cast<const char*>(s.comp.data), s.comp.size); }

 private:
  // Moves a vector's contents into malloc memory, because the record's arrays are handed to the
  // library to release and cannot stay owned by a vector. The bytes are copied raw, so T must be
  // trivially copyable.
  template <typename T>
  static T* copy(const std::vector<T>& v) {
    // At least one element is allocated, so an empty shape still has non-null arrays; malloc(0)
    // may return null.
    T* p = static_cast<T*>(std::malloc(sizeof(T) * (v.empty() ? 1 : v.size())));
    if (!v.empty()) std::memcpy(p, v.data(), sizeof(T) * v.size());
    return p;
  }
};

Path path(std::initializer_list<std::pair<int64_t, int64_t>> xy) {
  Path p;
  for (auto [x, y] : xy) p.push_back({x, y});
  return p;
}

// Compares counts, kind, offsets, points and the Z and M values. Extents, references, annotation
// and second block are left to the tests that care about them. The counts are asserted first
// because the loops index both records by a's counts; a mismatch returns before anything is read
// beyond b's arrays.
void expect_same_shape(const HxShape& a, const HxShape& b) {
  ASSERT_EQ(a.numofpts, b.numofpts);
  ASSERT_EQ(a.numofparts, b.numofparts);
  ASSERT_EQ(a.numofsubparts, b.numofsubparts);
  EXPECT_EQ(a.entity, b.entity);
  for (int32_t i = 0; i < a.numofparts; ++i) EXPECT_EQ(a.parts[i], b.parts[i]) << "part " << i;
  for (int32_t i = 0; i < a.numofsubparts; ++i) EXPECT_EQ(a.subparts[i], b.subparts[i]) << "subpart " << i;
  for (int32_t i = 0; i < a.numofpts; ++i) {
    EXPECT_EQ(a.points[i].x, b.points[i].x) << "point " << i;
    EXPECT_EQ(a.points[i].y, b.points[i].y) << "point " << i;
  }
  // Only these two bits are compared; other flags may differ between a filled record and a
  // decompressed one.
  const int32_t zm = HX_SHAPE_HAS_Z | HX_SHAPE_HAS_M;
  EXPECT_EQ(a.flags & zm, b.flags & zm);
  for (int32_t i = 0; (a.flags & HX_SHAPE_HAS_Z) && i < a.numofpts; ++i) EXPECT_EQ(a.z[i], b.z[i]);
  for (int32_t i = 0; (a.flags & HX_SHAPE_HAS_M) && i < a.numofpts; ++i) EXPECT_EQ(a.m[i], b.m[i]);
}

// Reads the variable-length payload size from the first 8 bytes of a body; the field always takes
// 8 bytes however short the number is. The body must have at least those 8. A complete body is
// this value plus 8 bytes long.
int32_t declared_payload(const std::string& body) {
  int32_t n = -1;
  auto* p = reinterpret_cast<const unsigned char*>(body.data());
  EXPECT_NE(TZS_decode_varLONG_n(p, p + 8, &n), nullptr);
  return n;
}

// ---- Hand-made bodies -------------------------------------------------------------------------------

std::string le32(uint32_t v) {
  // Shifts instead of copying memory, so the bytes are little-endian on any host: 0x20000001
  // becomes 01 00 00 20.
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

// Goes through the bit pattern so that NaN, infinity and -0.0 keep their exact bits; memcpy is the
// defined way to view a double as an integer. 1.0 becomes six zero bytes, then F0 3F.
std::string f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(bits >> (8 * i));
  return s;
}

// Five bytes: byte order 1 (little-endian) and the type. The ISO type codes add 1000 for Z, 2000
// for M and 3000 for ZM, so 3002 is a line with both.
std::string wkb_head(uint32_t type) { return std::string(1, '\1') + le32(type); }

// 21 bytes in two dimensions. NaN for both coordinates is the usual WKB spelling of an empty
// point, and the tests use it that way.
std::string wkb_point(double x, double y, uint32_t dims = 0) { return wkb_head(1 + dims) + f64(x) + f64(y); }

// A head of 9 bytes (order, type, point count) and 16 bytes per point, so two points make 41
// bytes. The test that patches the count relies on it starting at byte 5.
std::string wkb_line(const std::vector<std::pair<double, double>>& xy) {
  std::string s = wkb_head(2) + le32(uint32_t(xy.size()));
  for (auto [x, y] : xy) s += f64(x) + f64(y);
  return s;
}

// One ring of five points, counter-clockwise and closed on its first corner: 5 + 4 + 4 + 80 = 93
// bytes.
std::string wkb_square(double x0, double y0, double side) {
  return wkb_head(3) + le32(1) + le32(5) + f64(x0) + f64(y0) + f64(x0 + side) + f64(y0) + f64(x0 + side) +
         f64(y0 + side) + f64(x0) + f64(y0 + side) + f64(x0) + f64(y0);
}

// A body around a WKB, with lengths that can be made to lie.
std::string make_body(uint32_t options, const std::string& wkb, const std::string& blocks = "", int32_t n_adjust = 0,
                      int32_t w_adjust = 0, unsigned char version = 1) {
  // The payload is a version byte, three zero bytes, the options and the WKB length, 12 bytes in
  // all, then the WKB and any extension blocks. With the 8-byte length in front, the WKB starts at
  // byte 20, which is where the tests cut it out. w_adjust falsifies the WKB length only; the
  // bytes stay as they are.
  std::string payload = std::string(1, char(version)) + std::string(3, '\0') + le32(options) +
                        le32(uint32_t(int64_t(wkb.size()) + w_adjust)) + wkb + blocks;
  // Zeroed because the encoded length may need fewer than 8 bytes and the rest of the field is
  // still part of the body.
  unsigned char head[8] = {0};
  // n_adjust changes the declared size, not the payload. A square gives 12 + 93 = 105, so an
  // adjustment of -500 declares -395.
  TZS_encode_varLONG(static_cast<int32_t>(payload.size()) + n_adjust, head);
  return std::string(reinterpret_cast<char*>(head), 8) + payload;
}

// ---- Round trips --------------------------------------------------------------------------------------

TEST(ShapeCompression, EveryEntityTypeWithZAndMComesBackUnchanged) {
  struct Case {
    const char* name;
    int16_t entity;
    std::vector<Part> parts;
  };
  const std::vector<Case> cases = {
      {"point", HX_ENTITY_POINT, {{path({{10, 20}})}}},
      {"multipoint", HX_ENTITY_POINT, {{path({{10, 20}})}, {path({{-5, 7}})}, {path({{0, 0}})}}},
      {"line", HX_ENTITY_LINE, {{path({{0, 0}, {10, 10}, {0, 10}, {10, 0}})}}},
      {"simple line in two parts", HX_ENTITY_SIMPLE_LINE,
       {{path({{0, 0}, {5, 5}})}, {path({{10, 0}, {15, 5}, {20, 0}})}}},
      {"polygon with a hole", HX_ENTITY_AREA,
       {{path({{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}}), path({{20, 20}, {20, 40}, {40, 40}, {20, 20}})}}},
      {"two polygons, the second with a hole", HX_ENTITY_AREA,
       {{path({{0, 0}, {10, 0}, {10, 10}, {0, 0}})},
        {path({{50, 50}, {90, 50}, {90, 90}, {50, 90}, {50, 50}}), path({{60, 60}, {60, 70}, {70, 70}, {60, 60}})}}},
      {"nil", HX_ENTITY_NIL, {}},
  };
  for (const Case& c : cases) {
    // The four values are two bits, 1 for Z and 2 for M, so each shape is tried plain, with Z,
    // with M and with both.
    for (int dims = 0; dims < 4; ++dims) {
      const bool z = dims & 1, m = dims & 2;
      SCOPED_TRACE(std::string(c.name) + (z ? " Z" : "") + (m ? " M" : ""));
      Record in(-400, -300, 1e9);
      in.fill(c.entity, c.parts, z, m);
      ASSERT_EQ(TZS_feature_compress(&in.s, c.entity), 0);
      std::string body = in.body();
      EXPECT_EQ(TZS_get_compressed_buffer_size(&in.s), static_cast<int>(body.size()));
      EXPECT_EQ(declared_payload(body) + 8, static_cast<int32_t>(body.size()));
      // The options follow the 8-byte length, the version byte and three zero bytes, hence offset
      // 12. Z must show as 0x10000 and M as 0x80000, together 0x90000, with no other bit set in
      // these three bytes.
      const uint32_t options = uint32_t(uint8_t(body[12])) | uint32_t(uint8_t(body[13])) << 8 |
                               uint32_t(uint8_t(body[14])) << 16;
      EXPECT_EQ(options, (z ? 0x10000u : 0u) | (m ? 0x80000u : 0u));

      Record out(-400, -300, 1e9);
      // Set before the read because the body does not tell a simple line from a line; without it
      // the simple line case would come back as a line and fail the entity comparison.
      out.s.entity = c.entity;
      out.take_body(body);
      ASSERT_EQ(TZS_feature_uncompress(1, &out.s, in.s.coordref), 0);
      expect_same_shape(in.s, out.s);
      // A plain decompression leaves the extents at their unset marks; HxsShapeSetActive or the
      // active variant of the call fills them in.
      EXPECT_EQ(out.s.envelope.minx, INT64_MAX) << "the envelope is HxsNvelop's to compute";
      EXPECT_TRUE(HxsRangeIsUnset(out.s.minz));
    }
  }
}

TEST(ShapeCompression, BodyIsTheBytesTheDatabaseFunctionsShare) {
  // tz_astze('POINT(1 2)') gives this body after its 8-byte header; see schema/sql/shape_exchange.sql.
  const unsigned char expected[] = {0x21, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x15, 0, 0, 0,
                                    1,    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0x40};
  // With the default reference the system point (1, 2) is the plane point (1, 2), so the expected
  // coordinates need no conversion.
  Record in;
  in.fill(HX_ENTITY_POINT, {{path({{1, 2}})}});
  ASSERT_EQ(TZS_feature_compress(&in.s, HX_ENTITY_POINT), 0);
  // Built with an explicit length, because the expected bytes contain zeros that would end a C
  // string early.
  EXPECT_EQ(in.body(), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(ShapeFromWkb, BodyIsTheOneCompressionWritesWithTheHeadersCounts) {
  // The WKB a compression writes, taken back through the WKB path: the same body, and the header's counts.
  struct Case {
    const char* name;
    int16_t entity;
    std::vector<Part> parts;
    bool z, m;
    // The kind reported for the header comes from the geometry, not from what the record claimed.
    // Two rows show it: a line that does not cross itself is reported as a simple line, and a
    // self-crossing one compressed as a simple line is reported as a line.
    int32_t points, header_entity;
  };
  const std::vector<Case> cases = {
      {"point", HX_ENTITY_POINT, {{path({{1, 2}})}}, false, false, 1, HX_ENTITY_POINT},
      {"multipoint ZM", HX_ENTITY_POINT, {{path({{1, 2}})}, {path({{3, 4}})}}, true, true, 2, HX_ENTITY_POINT},
      {"simple line M", HX_ENTITY_LINE, {{path({{0, 0}, {5, 5}, {10, 0}})}}, false, true, 3, HX_ENTITY_SIMPLE_LINE},
      {"line crossing itself", HX_ENTITY_SIMPLE_LINE, {{path({{0, 0}, {10, 10}, {0, 10}, {10, 0}})}}, false, false, 4,
       HX_ENTITY_LINE},
      {"two lines crossing", HX_ENTITY_LINE, {{path({{0, 0}, {10, 10}})}, {path({{0, 10}, {10, 0}})}}, true, false, 4,
       HX_ENTITY_LINE},
      {"polygon with a hole Z", HX_ENTITY_AREA,
       {{path({{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}}), path({{20, 20}, {20, 40}, {40, 40}, {20, 20}})}},
       true, false, 9, HX_ENTITY_AREA},
      {"nil", HX_ENTITY_NIL, {}, false, false, 0, HX_ENTITY_NIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record in(-400, -300, 1e9);
    in.fill(c.entity, c.parts, c.z, c.m);
    ASSERT_EQ(TZS_feature_compress(&in.s, c.entity), 0);
    const std::string body = in.body();
    // Skips the 8-byte length and the 12-byte payload header. No extension blocks are present
    // here, so the rest is the WKB alone.
    const std::string wkb = body.substr(20);
    // This record's reference differs from the one used to compress. The body must match all the
    // same, since the WKB already holds plane coordinates and needs no conversion on this path.
    Record out;
    int32_t points = -1, entity = -1;
    ASSERT_EQ(TZS_comp_feature_from_wkb(&out.s, reinterpret_cast<const unsigned char*>(wkb.data()),
                                        int32_t(wkb.size()), &points, &entity),
              0);
    // EXPECT_TRUE around the comparison keeps binary bodies out of the failure message.
    EXPECT_TRUE(out.body() == body);
    EXPECT_EQ(points, c.points);
    EXPECT_EQ(entity, c.header_entity);
  }
  // A collection: its members' points and kinds, its lines tested together; an empty point counts nothing.
  const std::string mixed = wkb_head(7) + le32(4) + wkb_point(1, 1) + wkb_point(std::nan(""), std::nan("")) +
                            wkb_line({{0, 0}, {2, 2}}) + wkb_line({{0, 2}, {2, 0}});
  Record out;
  int32_t points = -1, entity = -1;
  ASSERT_EQ(TZS_comp_feature_from_wkb(&out.s, reinterpret_cast<const unsigned char*>(mixed.data()),
                                      int32_t(mixed.size()), &points, &entity),
            0);
  // One for the point, none for the empty point and two for each line: 1 + 0 + 2 + 2.
  EXPECT_EQ(points, 5);
  // The kinds of the members are combined as bits. The line bit stands rather than the simple line
  // one because the two lines cross at (1, 1), although neither crosses itself; testing the lines
  // one by one would miss that.
  EXPECT_EQ(entity, HX_ENTITY_POINT | HX_ENTITY_LINE);
}

TEST(ShapeFromWkb, MalformedWkbIsRefusedAndTheRecordKept) {
  const std::string point = wkb_point(1, 2);
  std::string xdr = point;
  // Only the order byte changes; the numbers behind it stay little-endian. The refusal must come
  // from the order byte itself.
  xdr[0] = 0;
  const std::string line = wkb_line({{0, 0}, {1, 1}});
  std::string many = line;
  many[5] = char(0xFF);  // 255 points in 32 bytes
  struct Case {
    const char* name;
    std::string wkb;
    // Two codes are told apart: broken or inconsistent WKB is an invalid parameter, while a
    // circular string, a known WKB type that no shape kind can hold, is an invalid entity type.
    int code;
  } cases[] = {
      {"cut", point.substr(0, point.size() - 1), TZE_INVALID_PARAM_VALUE},
      {"bytes after the structure", point + '\0', TZE_INVALID_PARAM_VALUE},
      {"big-endian", xdr, TZE_INVALID_PARAM_VALUE},
      {"extended type", wkb_head(0x20000001) + f64(1) + f64(2), TZE_INVALID_PARAM_VALUE},
      {"more points than bytes", many, TZE_INVALID_PARAM_VALUE},
      {"member of other dimensions", wkb_head(1004) + le32(1) + wkb_point(1, 2), TZE_INVALID_PARAM_VALUE},
      {"multipoint holding a line", wkb_head(4) + le32(1) + line, TZE_INVALID_PARAM_VALUE},
      {"circular string", wkb_head(8) + le32(0), TZE_INVALID_ENTITY_TYPE},
      {"nothing", "", TZE_INVALID_PARAM_VALUE},
  };
  for (const Case& c : cases) {
    Record r;
    // A valid body goes in first, so that the comparison below can prove a refused call neither
    // replaced nor cleared it.
    r.take_body(make_body(0, point));
    const std::string before = r.body();
    int32_t points = -1, entity = -1;
    EXPECT_EQ(TZS_comp_feature_from_wkb(&r.s, reinterpret_cast<const unsigned char*>(c.wkb.data()),
                                        int32_t(c.wkb.size()), &points, &entity),
              c.code)
        << c.name;
    EXPECT_TRUE(r.body() == before) << c.name;
    // The output counts must be untouched too: the -1 they started with is not a count the call
    // could report.
    EXPECT_EQ(points, -1) << c.name;
  }
  int32_t points = 0, entity = 0;
  EXPECT_EQ(TZS_comp_feature_from_wkb(nullptr, reinterpret_cast<const unsigned char*>(point.data()),
                                      int32_t(point.size()), &points, &entity),
            TZE_INVALID_POINTER);
}

// The extent of every point of a WKB, members of every kind together; an empty point adds nothing.
TEST(ShapeFromWkb, ExtentCoversEveryPointOfEveryMember) {
  // The unset extent: minima of 2^63, which is what INT64_MAX becomes as a double, and maxima of
  // 0. The minima lie above the maxima, so the result cannot be taken for a real box.
  const double kEmpty[4] = {9223372036854775808.0, 9223372036854775808.0, 0, 0};
  struct Case {
    const char* name;
    std::string wkb;
    int code;
    // In the order min x, min y, max x, max y. The line (3,4), (-1,9), (2,0) gives {-1, 0, 3, 9},
    // with bounds taken from different points. The ZM point carries -50 and 99 as its extra values
    // to show that they do not leak into the box.
    std::vector<double> extent;
  } cases[] = {
      {"point", wkb_point(1.5, -2), 0, {1.5, -2, 1.5, -2}},
      {"point ZM", wkb_head(3001) + f64(1) + f64(2) + f64(-50) + f64(99), 0, {1, 2, 1, 2}},
      {"line", wkb_line({{3, 4}, {-1, 9}, {2, 0}}), 0, {-1, 0, 3, 9}},
      {"polygon", wkb_square(10, 20, 5), 0, {10, 20, 15, 25}},
      {"mixed collection", wkb_head(7) + le32(3) + wkb_point(100, 1) + wkb_point(std::nan(""), std::nan("")) +
                               wkb_line({{0, -7}, {2, 2}}),
       0, {0, -7, 100, 2}},
      {"empty point", wkb_point(std::nan(""), std::nan("")), 0, {kEmpty[0], kEmpty[1], kEmpty[2], kEmpty[3]}},
      {"empty collection", wkb_head(7) + le32(0), 0, {kEmpty[0], kEmpty[1], kEmpty[2], kEmpty[3]}},
      {"cut", wkb_point(1, 2).substr(0, 20), TZE_INVALID_PARAM_VALUE, {}},
      {"infinite", wkb_point(INFINITY, 2), TZE_INVALID_PARAM_VALUE, {}},
      {"circular string", wkb_head(8) + le32(0), TZE_INVALID_ENTITY_TYPE, {}},
  };
  for (const Case& c : cases) {
    double extent[4] = {-1, -1, -1, -1};
    EXPECT_EQ(TZS_wkb_extent(reinterpret_cast<const unsigned char*>(c.wkb.data()), int32_t(c.wkb.size()), extent),
              c.code)
        << c.name;
    // Compared on success only; what the array holds after a refusal is not part of the contract
    // tested here.
    if (c.code == 0) { EXPECT_EQ(std::vector<double>(extent, extent + 4), c.extent) << c.name; }
  }
}

TEST(ShapeCompression, LineAndSimpleLineStandForEachOtherOtherKindsDoNot) {
  Record in;
  in.fill(HX_ENTITY_LINE, {{path({{0, 0}, {1, 1}})}});
  // The second argument can name the kind the caller expects; 0, used elsewhere, takes the record
  // as it stands. The two refusals that follow leave this call's body in place, and that body is
  // what the rest of the test reads.
  EXPECT_EQ(TZS_feature_compress(&in.s, HX_ENTITY_SIMPLE_LINE), 0);
  EXPECT_EQ(TZS_feature_compress(&in.s, HX_ENTITY_AREA), TZE_INVALID_ENTITY_TYPE);
  EXPECT_EQ(TZS_feature_compress(&in.s, 3), TZE_INVALID_ENTITY_TYPE);
  // A record that says simple line keeps saying it; one that says nothing learns "line".
  for (int16_t before : {int16_t(HX_ENTITY_SIMPLE_LINE), int16_t(HX_ENTITY_NIL)}) {
    Record out;
    out.s.entity = before;
    out.take_body(in.body());
    // Mode 0 needs no reference argument, since it converts with the record's own.
    ASSERT_EQ(TZS_feature_uncompress(0, &out.s, nullptr), 0);
    EXPECT_EQ(out.s.entity, before == HX_ENTITY_NIL ? HX_ENTITY_LINE : before);
  }
  Record area;
  area.s.entity = HX_ENTITY_AREA;
  area.take_body(in.body());
  EXPECT_EQ(TZS_feature_uncompress(0, &area.s, nullptr), TZE_INVALID_ENTITY_TYPE);
}

TEST(ShapeCompression, ExtensionBlocksTravelWithTheShape) {
  Record in;
  in.fill(HX_ENTITY_POINT, {{path({{3, 4}})}});
  // Zeroed memory supplies the terminator: the copy below writes only the text's own units, two
  // bytes each. Record's destructor releases the block with the shape.
  in.s.annotation = std::calloc(1, HX_ANNOTATION_SIZE);
  std::u16string text = u"Main St \u00e9\u4e2d";
  std::memcpy(static_cast<char*>(in.s.annotation) + HX_ANNOTATION_TEXT_OFFSET, text.data(), 2 * text.size());
  in.s.flags |= HX_SHAPE_HAS_ANNOTATION;
  in.s.second_block = std::malloc(5);
  // The zero byte in the middle is deliberate. The block is counted data, so anything treating it
  // as a string would stop after two bytes; hence memcpy and memcmp with the length 5.
  std::memcpy(in.s.second_block, "\x01\x02\x00\x03\x04", 5);
  in.s.second_block_size = 5;

  // Reserves with the same option argument as the compression that follows. The size is then
  // compared with the reserved capacity, so the size calculation and the writer must agree to the
  // byte, blocks included.
  ASSERT_EQ(TZS_allocate_for_compression(&in.s, 0), 0);
  const int32_t reserved = in.s.comp.capacity;
  ASSERT_EQ(TZS_feature_compress(&in.s, 0), 0);
  EXPECT_EQ(in.s.comp.size, reserved) << "the reservation is exact";
  Record out;
  out.take_body(in.body());
  ASSERT_EQ(TZS_feature_uncompress(0, &out.s, nullptr), 0);
  EXPECT_NE(out.s.flags & HX_SHAPE_HAS_ANNOTATION, 0);
  // Reads up to a zero unit, so the decompressed annotation must be terminated as well as hold the
  // right text.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(static_cast<char*>(out.s.annotation) +
                                                             HX_ANNOTATION_TEXT_OFFSET)),
            text);
  ASSERT_EQ(out.s.second_block_size, 5);
  EXPECT_EQ(std::memcmp(out.s.second_block, "\x01\x02\x00\x03\x04", 5), 0);

  // Option bits choose the parts: the annotation alone, and a part the record lacks is refused.
  ASSERT_EQ(TZS_feature_compress(&in.s, TZS_OPTION_ANNOTATION), 0);
  // A fresh record, so that a second block left over from the earlier read cannot hide the fact
  // that none was sent.
  Record only;
  only.take_body(in.body());
  ASSERT_EQ(TZS_feature_uncompress(0, &only.s, nullptr), 0);
  EXPECT_EQ(only.s.second_block_size, 0);
  // The record was filled without Z, so asking for it is refused instead of sending a shape with
  // made-up values. The next line sets a bit that belongs to no known part.
  EXPECT_EQ(TZS_feature_compress(&in.s, TZS_OPTION_Z), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_feature_compress(&in.s, 0x1000000), TZE_INVALID_PARAM_VALUE);
}

TEST(ShapeCompression, HugeShapesRoundTripAndTheSizeLimitHolds) {
  Path line;
  // x rises steadily while y jumps about between -50000 and 50002, since the remainder runs from 0
  // to 100002. Neighbouring points differ clearly, so a lost or repeated one would show.
  for (int64_t i = 0; i < 1000000; ++i) line.push_back({i * 3, (i * 7919) % 100003 - 50000});
  Record in(1000, -1000, 100);
  in.fill(HX_ENTITY_LINE, {{line}}, true, true);
  ASSERT_EQ(TZS_feature_compress(&in.s, 0), 0);
  // Length field, payload header, WKB line head, then four doubles of 8 bytes per point:
  // 32,000,029 bytes.
  EXPECT_EQ(in.s.comp.size, 8 + 12 + 9 + 1000000 * 32);
  Record out(1000, -1000, 100);
  out.take_body(in.body());
  ASSERT_EQ(TZS_feature_uncompress(0, &out.s, nullptr), 0);
  expect_same_shape(in.s, out.s);

  Record big;
  // At 16 bytes per point this many points need about 34 GB, far beyond an int32 size. The call
  // has to refuse before the product wraps to a small number.
  EXPECT_EQ(TZS_comp_feature_alloc(&big.s, INT32_MAX, HX_ENTITY_LINE, 0), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_comp_feature_alloc(&big.s, 5, HX_ENTITY_AREA, 0), 0);
  // Only a lower bound, 109 bytes for five points: an area also needs room for its ring counts.
  EXPECT_GE(big.s.comp.capacity, 8 + 12 + 9 + 5 * 16);
  // Allocation reserves space without declaring any content; the size stays 0 until a body is
  // written.
  EXPECT_EQ(big.s.comp.size, 0);
  EXPECT_EQ(TZS_comp_feature_alloc(&big.s, 5, 3, 0), TZE_INVALID_ENTITY_TYPE);
  EXPECT_EQ(TZS_comp_feature_alloc_by_size(&big.s, 0, -1), TZE_INVALID_PARAM_VALUE);
  TZS_comp_feature_free(&big.s);
  // The pointer has to be null after the release, because the record's destructor will still clear
  // the shape.
  EXPECT_EQ(big.s.comp.data, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// Allocations of this thread while it counts (-1: not counting); the sanitizer's hook sees malloc and new alike.
thread_local long allocations = -1;
// Runs inside the allocator, so it must not allocate itself. The thread-local counter keeps other
// threads' allocations out, and the -1 state lets the hook stay installed for the rest of the run
// at no effect.
void count_allocation(const volatile void*, size_t) {
  if (allocations >= 0) ++allocations;
}
// The install call takes a pair of hooks; releases are not counted.
void count_nothing(const volatile void*) {}
#endif

TEST(ShapeCompression, ReadingShapeAfterShapeAllocatesNothingOnceWarm) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "allocations are counted through the address sanitizer's hooks";
#else
  // Static so that the hooks are installed once per process even if the test is repeated; a second
  // installation would count each allocation twice. Zero means the installation failed.
  static const int hooked = __sanitizer_install_malloc_and_free_hooks(count_allocation, count_nothing);
  ASSERT_NE(hooked, 0);
  // A polygon with a hole and a larger one in two parts, read into one record in turn as a client reads rows
  // (plane shapes: a Z or M array is resized in place with each shape).
  Path ring;
  // 40 points plus the closing one, ten times as many as either ring of the first shape, so the
  // two bodies need clearly different buffer sizes.
  for (int64_t i = 0; i < 40; ++i) ring.push_back({i * 10, (i * 37) % 101});
  ring.push_back(ring.front());
  Record a(-400, -300, 1e9), b(-400, -300, 1e9);
  a.fill(HX_ENTITY_AREA, {{path({{0, 0}, {100, 0}, {100, 100}, {0, 0}}), path({{20, 20}, {20, 40}, {40, 40}, {20, 20}})}});
  b.fill(HX_ENTITY_AREA, {{ring}, {path({{500, 500}, {900, 500}, {900, 900}, {500, 500}})}});
  ASSERT_EQ(TZS_feature_compress(&a.s, 0), 0);
  ASSERT_EQ(TZS_feature_compress(&b.s, 0), 0);
  // The bodies are copied out before counting starts; body() builds a string and would be counted
  // if called inside the loop.
  const std::string bodies[] = {a.body(), b.body()};
  Record out(-400, -300, 1e9);
  // Returns the code instead of asserting, so the counted loop can note a failure without the test
  // framework building a message.
  auto read = [&](int i) {
    out.s.entity = HX_ENTITY_AREA;
    out.take_body(bodies[i % 2]);
    return TZS_feature_uncompress(0, &out.s, nullptr);
  };
  // Both shapes are read once before counting, so each buffer has already grown to the larger
  // need. From then on, going back and forth between them must reuse that memory.
  ASSERT_EQ(read(0), 0);
  ASSERT_EQ(read(1), 0);
  allocations = 0;
  int failed = 0;
  for (int i = 0; i < 100; ++i) failed += read(i) != 0;
  // Taken before the checks below, whose failure messages may allocate on this thread.
  const long counted = allocations;
  allocations = -1;
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(counted, 0) << "allocations while reading 100 shapes";
  // The last round has i = 99, an odd number, so the record must hold the second shape.
  expect_same_shape(b.s, out.s);
#endif
}

TEST(ShapeCompression, EmptyGeometriesReadAsNil) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // Must agree with the dimensions in the WKB type even when there are no points: 3006 goes with
    // 0x90000, 1007 with 0x10000. A mismatch would be refused for that reason instead of being
    // read as nil.
    uint32_t options;
    std::string wkb;
  };
  const Case cases[] = {
      {"POINT EMPTY", 0, wkb_point(nan, nan)},
      {"LINESTRING EMPTY", 0, wkb_head(2) + le32(0)},
      {"POLYGON EMPTY", 0, wkb_head(3) + le32(0)},
      {"MULTIPOLYGON ZM EMPTY", 0x90000, wkb_head(3006) + le32(0)},
      {"GEOMETRYCOLLECTION Z EMPTY", 0x10000, wkb_head(1007) + le32(0)},
      {"MULTIPOINT(EMPTY)", 0, wkb_head(4) + le32(1) + wkb_point(nan, nan)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.take_body(make_body(c.options, c.wkb));
    ASSERT_EQ(TZS_feature_uncompress(0, &r.s, nullptr), 0);
    EXPECT_EQ(r.s.entity, HX_ENTITY_NIL);
    EXPECT_EQ(r.s.numofpts, 0);
    EXPECT_EQ(r.s.numofparts, 0);
    // An empty shape still remembers that it was announced with Z, although it has no values.
    EXPECT_EQ((r.s.flags & HX_SHAPE_HAS_Z) != 0, (c.options & 0x10000) != 0);
  }
}

TEST(ShapeCompression, CollectionsOfOneKindReadAsThatKind) {
  // One plain polygon and a multipolygon with one member. Both flatten into the same list of
  // parts, giving 2 parts of 5 points each.
  std::string wkb = wkb_head(7) + le32(2) + wkb_square(0, 0, 1) + wkb_head(6) + le32(1) + wkb_square(5, 5, 2);
  Record r;
  r.take_body(make_body(0, wkb));
  ASSERT_EQ(TZS_feature_uncompress(0, &r.s, nullptr), 0);
  EXPECT_EQ(r.s.entity, HX_ENTITY_AREA);
  EXPECT_EQ(r.s.numofparts, 2);
  EXPECT_EQ(r.s.numofpts, 10);
  // Point 5 is the first corner of the second square, (5, 5), and point 6 its next corner at x = 5
  // + 2. This shows the members were appended in order.
  EXPECT_EQ(r.s.points[5].x, 5);
  EXPECT_EQ(r.s.points[6].x, 7);

  Record mixed;
  // A shape record has one kind, so points and lines together cannot be read into it, although the
  // WKB is well formed and TZS_comp_feature_from_wkb accepts such a mixture.
  mixed.take_body(make_body(0, wkb_head(7) + le32(2) + wkb_point(1, 1) + wkb_line({{0, 0}, {1, 1}})));
  EXPECT_EQ(TZS_feature_uncompress(0, &mixed.s, nullptr), TZE_INVALID_ENTITY_TYPE);

  // Each level wraps the last in a collection of one member, adding 9 bytes. All the counts are
  // true, so the refusal can only come from a limit on nesting, which keeps a small body from
  // driving a recursive reader deep into the stack.
  std::string nested = wkb_point(1, 1);
  for (int i = 0; i < 40; ++i) nested = wkb_head(7) + le32(1) + nested;
  Record deep;
  deep.take_body(make_body(0, nested));
  EXPECT_EQ(TZS_feature_uncompress(0, &deep.s, nullptr), TZE_INVALID_PARAM_VALUE);
}

// The summary reads what a decompression would, without building the shape or touching the record.
TEST(ShapeCompression, SummaryGivesCountsBoundsAndTheWkbOfTheBody) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The points are (1, -2), (-4, 5) and (2, 3) with z 0, NaN, -1 and m 7, 8, 9. The NaN must be
  // skipped, giving a z range of -1 to 0, while its point still counts for the x and y extent and
  // the m range.
  std::string zm_line = wkb_head(3002) + le32(3) + f64(1) + f64(-2) + f64(0) + f64(7) + f64(-4) + f64(5) + f64(nan) +
                        f64(8) + f64(2) + f64(3) + f64(-1) + f64(9);
  struct Case {
    const char* name;
    int16_t entity;
    uint32_t options;
    std::string wkb;
    int32_t points, want_entity;
    // Pairs of minimum and maximum; two NaNs mean that the shape has no such values.
    std::vector<double> extent, z, m;
  };
  const double e63 = 9223372036854775808.0;
  const Case cases[] = {
      {"point", 0, 0, wkb_point(3, 4), 1, HX_ENTITY_POINT, {3, 4, 3, 4}, {nan, nan}, {nan, nan}},
      {"simple line keeps its entity", HX_ENTITY_SIMPLE_LINE, 0x90000, zm_line, 3, HX_ENTITY_SIMPLE_LINE,
       {-4, -2, 2, 5}, {-1, 0}, {7, 9}},
      {"multipolygon", HX_ENTITY_AREA, 0, wkb_head(6) + le32(2) + wkb_square(0, 0, 1) + wkb_square(-5, 2, 2), 10,
       HX_ENTITY_AREA, {-5, 0, 1, 4}, {nan, nan}, {nan, nan}},
      {"nil", 0, 0, wkb_head(7) + le32(0), 0, HX_ENTITY_NIL, {e63, e63, 0, 0}, {nan, nan}, {nan, nan}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.s.entity = c.entity;
    r.take_body(make_body(c.options, c.wkb));
    TZS_ShapeSummary sum;
    ASSERT_EQ(TZS_feature_summary(&r.s, &sum), 0);
    EXPECT_EQ(sum.options, int32_t(c.options));
    // The summary gives a pointer and a length with no terminator, so the length must be used to
    // compare it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sum.wkb), size_t(sum.wkb_bytes)), c.wkb);
    EXPECT_EQ(sum.num_points, c.points);
    EXPECT_EQ(sum.entity, c.want_entity);
    EXPECT_EQ(std::vector<double>(sum.extent, sum.extent + 4), c.extent);
    for (int i = 0; i < 2; ++i) {
      // NaN is not equal to itself, so a plain equality would fail exactly where "no values" is
      // expected; two NaNs are accepted as a match.
      EXPECT_TRUE(sum.zrange[i] == c.z[i] || (std::isnan(sum.zrange[i]) && std::isnan(c.z[i])));
      EXPECT_TRUE(sum.mrange[i] == c.m[i] || (std::isnan(sum.mrange[i]) && std::isnan(c.m[i])));
    }
    EXPECT_EQ(r.s.numofpts, 0) << "the record is not changed";
  }
  // The decompression's refusals: a body that lies, a record whose entity names another kind.
  Record lying;
  // Declares a WKB of 22 bytes where 21 are present.
  lying.take_body(make_body(0, wkb_point(1, 1), "", 0, 1));
  TZS_ShapeSummary sum;
  EXPECT_EQ(TZS_feature_summary(&lying.s, &sum), TZE_INVALID_PARAM_VALUE);
  Record other;
  other.s.entity = HX_ENTITY_AREA;
  other.take_body(make_body(0, wkb_point(1, 1)));
  EXPECT_EQ(TZS_feature_summary(&other.s, &sum), TZE_INVALID_ENTITY_TYPE);
  EXPECT_EQ(TZS_feature_summary(nullptr, &sum), TZE_INVALID_POINTER);
}

// ---- Refusals -----------------------------------------------------------------------------------------

TEST(ShapeCompression, EveryCutOfABodyIsRefusedWithoutReadingPastIt) {
  Record in;
  in.fill(HX_ENTITY_AREA,
          {{path({{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}}), path({{20, 20}, {20, 40}, {40, 40}, {20, 20}})},
           {path({{200, 200}, {300, 200}, {300, 300}, {200, 200}})}},
          true, false);
  ASSERT_EQ(TZS_feature_compress(&in.s, 0), 0);
  const std::string body = in.body();
  const std::string wkb = body.substr(20);
  // Tries every proper prefix, from no bytes at all to all but the last, so the cut falls at least
  // once inside each length, count and coordinate. Any error code will do, since different checks
  // may notice first.
  for (size_t k = 0; k < body.size(); ++k) {
    Record r;
    // With the kind already set, a refusal cannot be put down to the record.
    r.s.entity = HX_ENTITY_AREA;
    r.take_body(body.substr(0, k));  // sized exactly: a read past the cut is a heap overflow under ASan
    EXPECT_NE(TZS_feature_uncompress(0, &r.s, nullptr), 0) << "cut at " << k;
  }
  // The WKB cut at every byte while every length around it agrees: only the WKB's own counts can tell.
  for (size_t k = 0; k < wkb.size(); ++k) {
    Record r;
    // make_body recomputes both lengths for each cut, so they are true. The Z option has to stay
    // because the shape was compressed with z; without it the dimensions would not match and the
    // cut would not be what is tested.
    r.take_body(make_body(0x10000, wkb.substr(0, k)));
    EXPECT_EQ(TZS_feature_uncompress(0, &r.s, nullptr), TZE_INVALID_PARAM_VALUE) << "WKB cut at " << k;
  }
}

TEST(ShapeCompression, LyingBodiesAreRefused) {
  const std::string square = wkb_square(0, 0, 10);
  std::string long_n = make_body(0, square);
  // Fills the whole length field with 0xFF, so that no byte in it ends the number. The decoder has
  // to stop at the field's end and not run on into the payload.
  for (int i = 0; i < 8; ++i) long_n[i] = char(0xFF);
  struct Case {
    const char* name;
    std::string body;
    int16_t entity;
    int expected;
  };
  // Where a row combines settings they isolate one lie. "Bytes after the WKB" appends 8 zeros and
  // takes 8 off the length, so the declared 93 bytes are right and the strays lie behind them.
  // Annotation lengths are bytes of two-byte units: 3 cannot be whole units, and 512 bytes are 256
  // units, one over the limit.
  const std::vector<Case> cases = {
      {"payload length one more", make_body(0, square, "", 1), 0, TZE_INVALID_PARAM_VALUE},
      {"payload length one less", make_body(0, square, "", -1), 0, TZE_INVALID_PARAM_VALUE},
      {"payload length never ends", long_n, 0, TZE_INVALID_PARAM_VALUE},
      {"negative payload length", make_body(0, square, "", -500), 0, TZE_INVALID_PARAM_VALUE},
      {"version 2", make_body(0, square, "", 0, 0, 2), 0, TZE_INVALID_PARAM_VALUE},
      {"unknown option", make_body(0x100, square), 0, TZE_INVALID_PARAM_VALUE},
      {"Z announced, 2D WKB", make_body(0x10000, square), 0, TZE_INVALID_PARAM_VALUE},
      {"WKB length past the payload", make_body(0, square, "", 0, 64), 0, TZE_INVALID_PARAM_VALUE},
      {"WKB length short of its structure", make_body(0, square, "", 0, -16), 0, TZE_INVALID_PARAM_VALUE},
      {"bytes after the WKB", make_body(0, square + std::string(8, '\0'), "", 0, -8), 0, TZE_INVALID_PARAM_VALUE},
      {"big-endian WKB", make_body(0, std::string(1, '\0') + square.substr(1)), 0, TZE_INVALID_PARAM_VALUE},
      {"EWKB with an srid flag", make_body(0, wkb_head(0x20000001) + le32(4326) + f64(1) + f64(2)), 0,
       TZE_INVALID_PARAM_VALUE},
      {"unknown WKB type", make_body(0, wkb_head(15) + le32(0)), 0, TZE_INVALID_PARAM_VALUE},
      {"ring count beyond the bytes", make_body(0, wkb_head(3) + le32(0xFFFFFFFF)), 0, TZE_INVALID_PARAM_VALUE},
      {"point count beyond the bytes", make_body(0, wkb_head(2) + le32(0x7FFFFFFF) + f64(0) + f64(0)), 0,
       TZE_INVALID_PARAM_VALUE},
      {"member count beyond the bytes", make_body(0, wkb_head(4) + le32(1000) + wkb_point(1, 1)), 0,
       TZE_INVALID_PARAM_VALUE},
      {"multipoint holding a line", make_body(0, wkb_head(4) + le32(1) + wkb_line({{0, 0}, {1, 1}})), 0,
       TZE_INVALID_PARAM_VALUE},
      {"empty ring", make_body(0, wkb_head(3) + le32(1) + le32(0)), 0, TZE_INVALID_PARAM_VALUE},
      {"NaN inside a line", make_body(0, wkb_line({{0, 0}, {std::nan(""), 1}})), 0, TZE_INVALID_PARAM_VALUE},
      {"infinite y at a line's end", make_body(0, wkb_line({{0, 0}, {1, 2}, {3, -INFINITY}})), 0,
       TZE_INVALID_PARAM_VALUE},
      {"infinite coordinate", make_body(0, wkb_point(INFINITY, 1)), 0, TZE_INVALID_PARAM_VALUE},
      {"coordinate beyond the system range", make_body(0, wkb_point(1e30, 1)), 0, TZE_INVALID_PARAM_VALUE},
      {"annotation of odd length", make_body(0x200000, wkb_point(1, 1), le32(3) + "abc"), 0, TZE_INVALID_PARAM_VALUE},
      {"annotation over 255 units", make_body(0x200000, wkb_point(1, 1), le32(512) + std::string(512, 'a')), 0,
       TZE_INVALID_PARAM_VALUE},
      {"block length past the body", make_body(0x200000, wkb_point(1, 1), le32(40) + "ab"), 0,
       TZE_INVALID_PARAM_VALUE},
      {"announced block missing", make_body(0x400000, wkb_point(1, 1)), 0, TZE_INVALID_PARAM_VALUE},
      {"empty second block", make_body(0x400000, wkb_point(1, 1), le32(0)), 0, TZE_INVALID_PARAM_VALUE},
      {"record says point, body is an area", make_body(0, square), HX_ENTITY_POINT, TZE_INVALID_ENTITY_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    // Zero in most rows, which accepts whatever kind the body has; the last row names a kind that
    // the valid body contradicts.
    r.s.entity = c.entity;
    r.take_body(c.body);
    EXPECT_EQ(TZS_feature_uncompress(0, &r.s, nullptr), c.expected);
  }
  EXPECT_EQ(TZS_feature_uncompress(0, nullptr, nullptr), TZE_INVALID_POINTER);
  Record r;
  r.take_body(make_body(0, square));
  // The body is valid, so the refusal is due to the mode; other tests use 0 and 1.
  EXPECT_EQ(TZS_feature_uncompress(2, &r.s, nullptr), TZE_INVALID_PARAM_VALUE);
  // A record whose own fields disagree: trusting this size would read one byte past the buffer.
  r.s.comp.size = r.s.comp.capacity + 1;
  EXPECT_EQ(TZS_feature_uncompress(0, &r.s, nullptr), TZE_INVALID_PARAM_VALUE);
}

TEST(ShapeCompression, RecordsWhosePartsDoNotAddUpAreNotCompressed) {
  Record r;
  r.fill(HX_ENTITY_AREA, {{path({{0, 0}, {1, 0}, {1, 1}, {0, 0}})}});
  r.s.subparts[0] = 2;  // a ring that starts after the shape's first point
  EXPECT_EQ(TZS_feature_compress(&r.s, 0), TZE_INVALID_PARAM_VALUE);
  // Put back before the next change, so that each refusal has one cause.
  r.s.subparts[0] = 0;
  r.s.numofsubparts = 3;  // more rings than the record's offsets array holds
  EXPECT_EQ(TZS_feature_compress(&r.s, 0), TZE_INVALID_PARAM_VALUE);
  r.s.numofsubparts = 1;
  // With both fields restored the same record compresses, which shows that the refusals came from
  // the altered offsets and not from the shape.
  ASSERT_EQ(TZS_feature_compress(&r.s, 0), 0);

  Record points;
  // Each point of a multipoint is a part of its own, so two points under one part do not form a
  // valid record.
  points.fill(HX_ENTITY_POINT, {{path({{0, 0}, {1, 1}})}});  // a point part of two points
  EXPECT_EQ(TZS_feature_compress(&points.s, 0), TZE_INVALID_PARAM_VALUE);
  Record lost;
  lost.fill(HX_ENTITY_POINT, {{path({{0, 0}})}});
  HxCoordRefFree(lost.s.coordref);
  // The pointer is cleared after the release, both to test the missing reference and so that the
  // destructor does not release it again.
  lost.s.coordref = nullptr;
  EXPECT_EQ(TZS_feature_compress(&lost.s, 0), TZE_INVALID_POINTER);
}

// ---- Units and references -----------------------------------------------------------------------------

TEST(ShapeCompression, PlaneAndSystemUnitsMeetAtTheInt64Limits) {
  // Every integer up to this magnitude has a double of its own, so such values survive the trip
  // exactly when the units are 1.
  const int64_t exact = (int64_t(1) << 53) - 1;
  Record in;  // false origin 0, one unit per coordinate unit
  // INT64_MIN belongs here although it is far beyond 2^53: it is -2^63, a power of two, and
  // therefore exact as a double.
  in.fill(HX_ENTITY_POINT, {{path({{INT64_MIN, exact}})}, {path({{-exact, 0}})}});
  ASSERT_EQ(TZS_feature_compress(&in.s, 0), 0);
  Record out;
  out.take_body(in.body());
  ASSERT_EQ(TZS_feature_uncompress(0, &out.s, nullptr), 0);
  expect_same_shape(in.s, out.s);

  // INT64_MAX has no double of its own: 2^63 is one past the range and the double below it reads back 1023
  // short, so the compression refuses it (-82) rather than send a neighbour. The plane value 2^63 itself is
  // refused on the way back rather than saturated; the largest double below 2^63 still fits.
  Record top;
  top.fill(HX_ENTITY_POINT, {{path({{INT64_MAX, 0}})}});
  EXPECT_EQ(TZS_feature_compress(&top.s, 0), -82);
  Record back;
  back.take_body(make_body(0, wkb_point(9223372036854775808.0, 0)));
  EXPECT_EQ(TZS_feature_uncompress(0, &back.s, nullptr), TZE_INVALID_PARAM_VALUE);
  Record below;
  // 2^63 - 1024, the nearest double below the limit, paired with -2^63. The accepted range
  // includes its lower end and excludes its upper one.
  below.take_body(make_body(0, wkb_point(9223372036854774784.0, -9223372036854775808.0)));
  ASSERT_EQ(TZS_feature_uncompress(0, &below.s, nullptr), 0);
  EXPECT_EQ(below.s.points[0].x, INT64_C(9223372036854774784));
  EXPECT_EQ(below.s.points[0].y, INT64_MIN);

  // Geographic units (1e9 per degree, false origin -400) keep every system value over the whole globe.
  Record geo(-400, -400, 1e9);
  std::vector<Part> parts;
  // Each point becomes a part of its own, as a multipoint requires.
  for (int64_t i = 0; i < 1000; ++i) parts.push_back({path({{i * 760000000037LL % 760000000000LL, i * 1234567891LL}})});
  geo.fill(HX_ENTITY_POINT, parts);
  ASSERT_EQ(TZS_feature_compress(&geo.s, 0), 0);
  Record geo_back(-400, -400, 1e9);
  geo_back.take_body(geo.body());
  ASSERT_EQ(TZS_feature_uncompress(0, &geo_back.s, nullptr), 0);
  expect_same_shape(geo.s, geo_back.s);
}

TEST(ShapeCompression, EveryPointOfAPathRoundsAsTheReferenceRoundingDoes) {
  // Halves on both sides of zero, values a hair either side of them, and magnitudes where every double is whole,
  // all inside one line, so that the ones between its extremes are converted as the extremes are; and the same
  // within 2^50 of zero, where the points convert two values at a time.
  const std::vector<double> all = {0.5,  -0.5,  -1.5,  1.5,  2.5,  -2.5,  0.49999999999999994, -0.49999999999999994,
                                   -0.0, 0.0,   1e-300, -1e-300, 4503599627370495.5, -4503599627370495.5,
                                   4503599627370497.0, -9007199254740993.0, 9223372036854774784.0,
                                   -9223372036854775808.0, 123456.7890, -98765.4321};
  // The limit here is 2^50 = 1125899906842624, and the largest entries lie 1.5 and 2.5 below it,
  // where doubles still carry quarters. Adding 0.5 to 0.49999999999999994 already gives 1.0 in
  // double arithmetic, so that value shows how the rounding is computed.
  const std::vector<double> within = {0.5, -0.5, -1.5, 1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                                      -0.0, 0.0, 1e-300, -1e-300, 1125899906842622.5, -1125899906842622.5,
                                      1125899906842621.5, -1125899906842621.5, 1e15 + 0.25, -1e15 - 0.75,
                                      562949953421311.75, -562949953421311.25, 123456.7890, -98765.4321};
  struct Units {
    double falsex, falsey, units;
  };
  for (const std::vector<double>* values : {&all, &within}) {
    for (const Units u : {Units{0, 0, 1}, Units{-400, -400, 1e9}, Units{123456.789, -1e6, 7.5}}) {
      SCOPED_TRACE(std::string(values == &all ? "every magnitude, " : "within 2^50, ") + std::to_string(u.units));
      std::vector<std::pair<double, double>> line;
      for (double v : *values) {
        // Solves for the plane value that converts back to about v, and gives y the opposite sign
        // so that each value is tried on both sides of zero. The division rounds, so the result
        // may miss v slightly; the expected value is therefore worked out from x and y, not from
        // v.
        const double x = v / u.units + u.falsex, y = -v / u.units + u.falsey;
        const double rx = HxsRoundHalfUp((x - u.falsex) * u.units), ry = HxsRoundHalfUp((y - u.falsey) * u.units);
        // Keeps only pairs whose both coordinates fit an int64; a single one outside would refuse
        // the whole line. With units of 1, v = -2^63 drops out because its negated y is +2^63.
        if (rx >= -9223372036854775808.0 && rx < 9223372036854775808.0 && ry >= -9223372036854775808.0 &&
            ry < 9223372036854775808.0)
          line.emplace_back(x, y);
      }
      // Guards against the filter emptying the test: at least 16 of the 20 or 22 values have to
      // remain.
      ASSERT_GE(line.size(), 16u);
      Record r(u.falsex, u.falsey, u.units);
      r.take_body(make_body(0, wkb_line(line)));
      ASSERT_EQ(TZS_feature_uncompress_active(&r.s, r.s.coordref), 0);
      ASSERT_EQ(r.s.numofpts, static_cast<int32_t>(line.size()));
      int64_t lo = INT64_MAX, hi = INT64_MIN;
      for (size_t i = 0; i < line.size(); ++i) {
        const auto [x, y] = line[i];
        // Uses the same expression, in the same order of operations, as the filter above.
        // Rearranging it could change the last bit of a double and with it the rounding of a half.
        EXPECT_EQ(r.s.points[i].x, static_cast<int64_t>(HxsRoundHalfUp((x - u.falsex) * u.units))) << x;
        EXPECT_EQ(r.s.points[i].y, static_cast<int64_t>(HxsRoundHalfUp((y - u.falsey) * u.units))) << y;
        lo = std::min(lo, r.s.points[i].x), hi = std::max(hi, r.s.points[i].x);
      }
      // The extent must come from the converted system values, so it is compared with the extremes
      // of the points read back.
      EXPECT_EQ(r.s.envelope.minx, lo);
      EXPECT_EQ(r.s.envelope.maxx, hi);
    }
  }
  // One point of a line beyond the range refuses the line, and the record keeps what it held.
  Record r;
  r.take_body(make_body(0, wkb_line({{1, 2}, {3, 4}})));
  ASSERT_EQ(TZS_feature_uncompress(0, &r.s, nullptr), 0);
  // Replaces only the compressed body. The points decoded from the first line stay in the record,
  // and the checks below expect them intact after the refusal: two points, the second at x = 3.
  r.take_body(make_body(0, wkb_line({{0, 0}, {5, 5}, {9223372036854775808.0, 1}})));
  EXPECT_EQ(TZS_feature_uncompress(0, &r.s, nullptr), TZE_INVALID_PARAM_VALUE);
  ASSERT_EQ(r.s.numofpts, 2);
  EXPECT_EQ(r.s.points[1].x, 3);
  EXPECT_EQ(r.s.entity, HX_ENTITY_LINE);
}

// The client's read: the decompression and the active extents in one call give what the two calls give.
TEST(ShapeCompression, ActiveDecompressionMatchesDecompressionThenSetActive) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Writes a ring without a head: its point count, then points (at + i, at - 2i). These rings are
  // not closed, and a decompression accepts them; the lengths 1 to 4 exercise both odd and even
  // point counts.
  auto ring = [](int n, double at) {
    std::string s = le32(uint32_t(n));
    for (int i = 0; i < n; ++i) s += f64(at + i) + f64(at - 2 * i);
    return s;
  };
  auto zm_line = [](uint32_t dims, int values) {
    // dims is the thousands part of the WKB type and values the number of extra doubles per point;
    // they have to agree, 1 for Z or M and 2 for ZM.
    std::string s = wkb_head(2 + dims) + le32(3);
    for (int i = 0; i < 3; ++i) {
      s += f64(10 * i) + f64(-5 * i);
      // The middle point gets -1e300 for each extra value while its neighbours stay near zero, so
      // the ranges meet an extreme that is at neither end of the line.
      for (int k = 0; k < values; ++k) s += f64(i == 1 ? -1e300 : 0.25 * i - k);
    }
    return s;
  };
  struct Case {
    const char* name;
    uint32_t options;
    std::string wkb;
  };
  const Case cases[] = {
      {"point", 0, wkb_point(-7.5, 3.25)},
      {"rings of 1 to 4 points", 0, wkb_head(3) + le32(4) + ring(1, 0) + ring(2, 10) + ring(3, -20) + ring(4, 30)},
      {"multipolygon with an empty member", 0,
       wkb_head(6) + le32(3) + wkb_square(0, 0, 1) + wkb_head(3) + le32(0) + wkb_square(-9, 4, 2)},
      {"multipoint with an empty member", 0, wkb_head(4) + le32(2) + wkb_point(nan, nan) + wkb_point(4, -4)},
      {"line Z", 0x10000, zm_line(1000, 1)},
      {"line M", 0x80000, zm_line(2000, 1)},
      {"line ZM", 0x90000, zm_line(3000, 2)},
      {"empty polygon", 0, wkb_head(3) + le32(0)},
      {"empty line ZM", 0x90000, wkb_head(3002) + le32(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Equal references, so that any difference between the records comes from the two ways of
    // reading.
    Record two(-50, -50, 1000), one(-50, -50, 1000);
    two.take_body(make_body(c.options, c.wkb));
    one.take_body(make_body(c.options, c.wkb));
    ASSERT_EQ(TZS_feature_uncompress(1, &two.s, two.s.coordref), 0);
    ASSERT_EQ(HxsShapeSetActive(&two.s), 0);
    ASSERT_EQ(TZS_feature_uncompress_active(&one.s, one.s.coordref), 0);
    expect_same_shape(two.s, one.s);
    // Compared as raw bytes, so that all the bounds have to agree, unset ones included.
    EXPECT_EQ(std::memcmp(&two.s.envelope, &one.s.envelope, sizeof one.s.envelope), 0);
    EXPECT_EQ(two.s.minx, one.s.minx);
    EXPECT_EQ(two.s.miny, one.s.miny);
    EXPECT_EQ(two.s.maxx, one.s.maxx);
    EXPECT_EQ(two.s.maxy, one.s.maxy);
    const double* a[] = {&two.s.minz, &two.s.maxz, &two.s.minm, &two.s.maxm};
    const double* b[] = {&one.s.minz, &one.s.maxz, &one.s.minm, &one.s.maxm};
    // Compared bit by bit because a range without values may hold NaN, which plain equality would
    // report as a difference.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(a[i], b[i], sizeof(double)), 0) << "range bound " << i;
  }
  Record lying;
  // The ring claims 6 points and brings one. The call that also computes extents has to check the
  // count before it walks the points.
  lying.take_body(make_body(0, wkb_head(3) + le32(1) + le32(6) + f64(0) + f64(0)));
  EXPECT_EQ(TZS_feature_uncompress_active(&lying.s, lying.s.coordref), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_feature_uncompress_active(nullptr, nullptr), TZE_INVALID_POINTER);
}

TEST(ShapeCompression, PointsMadeFromPlaneCoordinatesComeBackExactlyBelow2To53) {
  // Points generated from plane coordinates on references whose units are not powers of two, at every
  // magnitude from 2^44 up to the exact limit: the quotient X / units + false alone reads back a unit off for
  // many of them above 2^50.
  struct Units {
    double falsex, falsey, units;
  };
  const Units refs[] = {{0, 0, 10}, {0, 0, 1000}, {-400, -400, 1e9}, {123456.789, -1e6, 7.5}, {0, 0, 3}};
  // A fixed start value makes the generated points the same on each run, so a failure can be
  // repeated. It must not be zero: the shifts and exclusive ors below would then give zero for
  // ever.
  uint64_t seed = 88172645463325252u;
  auto next = [&seed] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  for (const Units& u : refs) {
    SCOPED_TRACE("units " + std::to_string(u.units) + " from " + std::to_string(u.falsex));
    std::vector<HxPoint> plane;
    for (int bits = 44; bits <= 53; ++bits) {
      for (int i = 0; i < 200; ++i) {
        // |X| in [2^(bits-1), 2^bits), kept a unit inside the limit so the rounding stays within it
        const int64_t low = int64_t(1) << (bits - 1);
        // The remainder is at most low - 2, so X runs from 2^(bits-1) to 2^bits - 2. For 53 bits
        // the largest value is 2^53 - 2, which leaves the unit of room mentioned above.
        const int64_t X = low + int64_t(next() % uint64_t(low - 1));
        const int64_t Y = low + int64_t(next() % uint64_t(low - 1));
        // Signs alternate with different periods, x every second point and y every third, so all
        // four quadrants occur.
        plane.push_back({(i % 2 ? -double(X) : double(X)) / u.units + u.falsex,
                         (i % 3 ? double(Y) : -double(Y)) / u.units + u.falsey});
      }
    }
    Record in(u.falsex, u.falsey, u.units);
    // Converts the plane values to system values inside the library, as a client would make a
    // shape; 10 magnitudes of 200 points give 2000 parts.
    ASSERT_EQ(HxShapeGeneratePoint(int32_t(plane.size()), plane.data(), nullptr, nullptr, &in.s), 0);
    ASSERT_EQ(TZS_feature_compress(&in.s, 0), 0);
    Record out(u.falsex, u.falsey, u.units);
    out.take_body(in.body());
    ASSERT_EQ(TZS_feature_uncompress(0, &out.s, nullptr), 0);
    expect_same_shape(in.s, out.s);

    // Below 2^50 the plain quotient always read back exactly: those values keep the bytes they always had.
    TZS_ShapeSummary summary;
    ASSERT_EQ(TZS_feature_summary(&in.s, &summary), 0);
    for (int32_t i = 0; i < in.s.numofpts; ++i) {
      const HxSystemPoint p = in.s.points[i];
      // Larger values may be sent as a neighbouring double that reads back correctly, so the plain
      // quotient is no longer guaranteed for them.
      if (std::abs(p.x) >= (int64_t(1) << 50) || std::abs(p.y) >= (int64_t(1) << 50)) continue;
      double x, y;  // multipoint: 9 bytes of head, then 21 per point (order, type, x, y)
      // memcpy because the 21-byte stride leaves the doubles unaligned. For point 1, x is at byte
      // 9 + 21 + 5 = 35 and y at byte 43.
      std::memcpy(&x, summary.wkb + 9 + 21 * i + 5, 8);
      std::memcpy(&y, summary.wkb + 9 + 21 * i + 13, 8);
      EXPECT_EQ(x, double(p.x) / u.units + u.falsex) << "point " << i;
      EXPECT_EQ(y, double(p.y) / u.units + u.falsey) << "point " << i;
    }
  }
}

TEST(ShapeCompression, SystemValuesNoPlaneValueCarriesAreRefused) {
  // With tenths as units the doubles just below 2^53 / 10 lie an eighth apart: of eight neighbouring system
  // values at least one has no double that reads back to it. Those are refused and leave the body as it was;
  // every other one comes back exactly.
  const int64_t top = (int64_t(1) << 53) - 1;
  int refused = 0;
  // The eight largest system values below 2^53.
  for (int64_t X = top - 7; X <= top; ++X) {
    SCOPED_TRACE(X);
    Record in(0, 0, 10);
    in.fill(HX_ENTITY_POINT, {{path({{1, 2}})}});
    // Compresses a harmless point first, so that there is an earlier body which a refusal could
    // damage.
    ASSERT_EQ(TZS_feature_compress(&in.s, 0), 0);
    const std::string before = in.body();
    // Changes the point in place. The next compression works from the points, while the compressed
    // buffer still holds the old body.
    in.s.points[0].x = X;
    const int rc = TZS_feature_compress(&in.s, 0);
    if (rc != 0) {
      EXPECT_EQ(rc, -82);
      EXPECT_EQ(in.body(), before);
      ++refused;
      continue;
    }
    Record out(0, 0, 10);
    out.take_body(in.body());
    ASSERT_EQ(TZS_feature_uncompress(0, &out.s, nullptr), 0);
    EXPECT_EQ(out.s.points[0].x, X);
    EXPECT_EQ(out.s.points[0].y, 2);
  }
  // At least one value has to be refused and at least one has to pass, so neither refusing nothing
  // nor refusing everything would satisfy the test.
  EXPECT_GE(refused, 1);
  EXPECT_LT(refused, 8);
}

TEST(ShapeCompression, ModeOneTakesTheLayersReference) {
  Record in(0, 0, 1000);
  in.fill(HX_ENTITY_POINT, {{path({{12345, -67890}})}});
  ASSERT_EQ(TZS_feature_compress(&in.s, 0), 0);

  HxCoordRef* layer = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&layer), 0);
  ASSERT_EQ(HxCoordRefSetXY(layer, -100, -100, 10), 0);
  // Set to show that the copy carries the whole reference, not just its origin and units.
  layer->srid = 7;
  Record out(0, 0, 1000);
  out.take_body(in.body());
  ASSERT_EQ(TZS_feature_uncompress(1, &out.s, layer), 0);
  // 12.345 and -67.89 in units of 0.1 from -100: 1123.45 -> 1123, 321.1 -> 321.
  EXPECT_EQ(out.s.points[0].x, 1123);
  EXPECT_EQ(out.s.points[0].y, 321);
  EXPECT_EQ(HxCoordRefIsEqual(out.s.coordref, layer), 1);
  EXPECT_EQ(out.s.coordref->srid, 7);
  EXPECT_NE(out.s.coordref, layer) << "the record keeps a copy of its own";

  // Mode 0 reads with the record's own reference, and so does mode 1 without one.
  Record own(0, 0, 1000);
  own.take_body(in.body());
  // The layer's reference is passed in but must be ignored in mode 0.
  ASSERT_EQ(TZS_feature_uncompress(0, &own.s, layer), 0);
  EXPECT_EQ(own.s.points[0].x, 12345);
  // Reads the same buffer a second time: a decompression does not use up the compressed body.
  ASSERT_EQ(TZS_feature_uncompress(1, &own.s, nullptr), 0);
  EXPECT_EQ(own.s.points[0].x, 12345);
  // The record that read with this reference keeps its own copy, so the layer's can be released
  // while that record is still alive.
  HxCoordRefFree(layer);

  Record none;
  HxCoordRefFree(none.s.coordref);
  // Cleared so that the record's destructor does not release the reference again, and so that mode
  // 0 finds none to convert with.
  none.s.coordref = nullptr;
  none.take_body(in.body());
  EXPECT_EQ(TZS_feature_uncompress(0, &none.s, nullptr), TZE_INVALID_POINTER);
}

TEST(ShapeCompression, ShapeCodesMapToLayerCodes) {
  struct Case {
    int hx, tze;
  };
  // 0 stays 0, and codes without an entry of their own, such as -2050 or the positive 5, become
  // the general -1. The -82 for -2008 is the code the compression tests expect for values that no
  // double carries.
  const Case cases[] = {{0, 0},         {-2001, -134}, {-2002, -65}, {-2003, -66}, {-2006, -29},
                        {-2008, -82},   {-2018, -12},  {-2023, -141}, {-2049, -217}, {-2999, -83},
                        {-2050, -1},    {-2000, -1},   {5, -1},       {-999, -1}};
  for (const Case& c : cases) EXPECT_EQ(TZS_map_shape_error_to_tze(c.hx), c.tze) << c.hx;
}

TEST(ShapeCompression, CoordinateSystemsAreNormalisedAndRebuilt) {
  HxCoordRef* cr = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&cr), 0);
  EXPECT_EQ(TZS_prepare_coordsys_for_transmission(cr), 0) << "no text, nothing to do";
  EXPECT_EQ(TZS_rebuild_transmitted_coordsys(cr), 0);
  std::strcpy(cr->srtext, "EPSG:4326");
  ASSERT_EQ(TZS_prepare_coordsys_for_transmission(cr), 0);
  int32_t id = 0;
  ASSERT_EQ(HxCoordRefGetId(cr, &id), 0);
  EXPECT_EQ(id, 4326);
  // A text read in place of the old one is what the rebuilt system stands for.
  std::strcpy(cr->srtext, "EPSG:3857");
  ASSERT_EQ(TZS_rebuild_transmitted_coordsys(cr), 0);
  ASSERT_EQ(HxCoordRefGetId(cr, &id), 0);
  EXPECT_EQ(id, 3857);
  std::strcpy(cr->srtext, "not a coordinate system");
  // Text that cannot be parsed is reported by both calls through the same mapping as other shape
  // library errors.
  EXPECT_EQ(TZS_rebuild_transmitted_coordsys(cr), TZS_map_shape_error_to_tze(HX_NO_COORDSYS));
  EXPECT_EQ(TZS_prepare_coordsys_for_transmission(cr), TZS_map_shape_error_to_tze(HX_NO_COORDSYS));
  EXPECT_EQ(TZS_prepare_coordsys_for_transmission(nullptr), TZE_INVALID_POINTER);
  HxCoordRefFree(cr);
}

}  // namespace
