// hx_relations_test.cpp: every search method against GEOS's own predicate on the same geometries, the
// envelope stage's proofs against the exact stage, result masks, DE-9IM patterns and the filter record's work buffer.
#include "hx/hx_relations.h"

#include <geos_c.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hx_geos.h"
#include "hx_relations_internal.h"

namespace {

GEOSContextHandle_t ctx() { return hx::geos_context(); }

struct GeomDeleter {
  void operator()(GEOSGeometry* g) const { GEOSGeom_destroy_r(ctx(), g); }
};
using Geom = std::unique_ptr<GEOSGeometry, GeomDeleter>;

Geom from_wkt(const std::string& wkt) {
  GEOSWKTReader* r = GEOSWKTReader_create_r(ctx());
  Geom g(GEOSWKTReader_read_r(ctx(), r, wkt.c_str()));
  GEOSWKTReader_destroy_r(ctx(), r);
  EXPECT_NE(g, nullptr) << wkt;
  return g;
}

// A shape record with its own storage, filled from a GEOS geometry in system units.
struct TestShape {
  HxShape shape{};
  std::vector<HxSystemPoint> points;
  std::vector<int32_t> parts, subparts;

  explicit TestShape(const GEOSGeometry* g) {
    int type = GEOSGeomTypeId_r(ctx(), g);
    int n = GEOSisEmpty_r(ctx(), g) == 1 ? 0 : GEOSGetNumGeometries_r(ctx(), g);
    for (int i = 0; i < n; ++i) {
      const GEOSGeometry* part = GEOSGetGeometryN_r(ctx(), g, i);
      parts.push_back(int32_t(subparts.size()));
      if (type == GEOS_POINT || type == GEOS_MULTIPOINT) {
        add_subpart(part);
        shape.entity = HX_ENTITY_POINT;
      } else if (type == GEOS_LINESTRING || type == GEOS_MULTILINESTRING) {
        add_subpart(part);
        shape.entity = HX_ENTITY_LINE;
      } else {
        add_subpart(GEOSGetExteriorRing_r(ctx(), part));
        for (int h = 0; h < GEOSGetNumInteriorRings_r(ctx(), part); ++h) {
          add_subpart(GEOSGetInteriorRingN_r(ctx(), part, h));
        }
        shape.entity = HX_ENTITY_AREA;
      }
    }
    shape.numofpts = int32_t(points.size());
    shape.numofparts = int32_t(parts.size());
    shape.numofsubparts = int32_t(subparts.size());
    shape.parts = parts.data();
    shape.subparts = subparts.data();
    shape.points = points.data();
    EXPECT_EQ(HxsNvelop(&shape), 0);
  }

  void add_subpart(const GEOSGeometry* g) {
    subparts.push_back(int32_t(points.size()));
    const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(ctx(), g);
    unsigned int n = 0;
    GEOSCoordSeq_getSize_r(ctx(), seq, &n);
    for (unsigned int i = 0; i < n; ++i) {
      double x, y;
      GEOSCoordSeq_getXY_r(ctx(), seq, i, &x, &y);
      points.push_back({int64_t(x), int64_t(y)});
    }
  }
};

struct Spec {
  HxFeatureSpec spec{};
  explicit Spec(HxShape* filter) { spec.shape = filter; }
  ~Spec() { HxsFreeSpecWork(&spec); }
  uint64_t builds() const {
    return spec.work == nullptr ? 0 : static_cast<hx::SpecWork*>(spec.work)->prepared_builds;
  }
};

constexpr const char* kSquare = "POLYGON((0 0,10 0,10 10,0 10,0 0))";
constexpr const char* kHoled = "POLYGON((0 0,10 0,10 10,0 10,0 0),(3 3,7 3,7 7,3 7,3 3))";
constexpr const char* kTwoSquares = "MULTIPOLYGON(((0 0,4 0,4 4,0 4,0 0)),((6 6,10 6,10 10,6 10,6 6)))";
constexpr const char* kVee = "LINESTRING(0 0,5 5,10 0)";

// Filter, candidate; every pair is also tested the other way round.
const std::vector<std::pair<std::string, std::string>> kCases = {
    {kSquare, "POINT(10 5)"},                                              // point on an edge
    {kSquare, "POINT(0 0)"},                                               // on a vertex
    {kSquare, "POINT(5 5)"},
    {kSquare, "POINT(11 5)"},                                              // envelopes apart
    {kSquare, "POLYGON((10 0,20 0,20 10,10 10,10 0))"},                    // shared edge
    {kSquare, "POLYGON((10 10,20 10,20 20,10 20,10 10))"},                 // shared corner
    {kSquare, "POLYGON((5 5,15 5,15 15,5 15,5 5))"},                       // overlap
    {kSquare, "POLYGON((2 2,8 2,8 8,2 8,2 2))"},                           // inside
    {kSquare, "POLYGON((0 0,10 0,10 5,0 5,0 0))"},                         // inside, sharing edges
    {kSquare, kSquare},                                                    // identical
    {kSquare, "POLYGON((0 0,0 10,10 10,10 0,5 0,0 0))"},                   // same set, other ring order
    {kSquare, "POLYGON((30 30,40 30,40 40,30 40,30 30))"},                 // disjoint envelopes
    {kSquare, "LINESTRING(-5 5,15 5)"},                                    // crosses
    {kSquare, "LINESTRING(2 2,8 8)"},                                      // inside
    {kSquare, "LINESTRING(0 0,10 0)"},                                     // along an edge
    {kSquare, "LINESTRING(10 5,20 5)"},                                    // ends on the boundary
    {kSquare, "MULTIPOINT((1 1),(20 20))"},
    {kSquare, "MULTIPOINT((1 1),(9 9))"},
    {kHoled, "POINT(5 5)"},                                                // in the hole
    {kHoled, "POINT(3 5)"},                                                // on the hole's edge
    {kHoled, "POLYGON((3 3,7 3,7 7,3 7,3 3))"},                            // fills the hole
    {kHoled, "POLYGON((4 4,6 4,6 6,4 6,4 4))"},                            // inside the hole
    {kHoled, "LINESTRING(1 5,9 5)"},                                       // across the hole
    {kTwoSquares, "POINT(5 5)"},                                           // between the parts
    {kTwoSquares, "POINT(8 8)"},
    {kTwoSquares, "LINESTRING(2 2,8 8)"},
    {kTwoSquares, "POLYGON((3 3,7 3,7 7,3 7,3 3))"},
    {kTwoSquares, "MULTILINESTRING((-1 2,5 2),(7 -3,7 20))"},
    {kVee, "LINESTRING(0 10,5 5,10 10)"},                                  // meet at both vertices
    {kVee, "LINESTRING(0 5,10 5)"},                                        // cross inside segments
    {"LINESTRING(0 0,10 10)", "LINESTRING(0 10,5 5,10 0)"},                // cross at a vertex of one
    {"LINESTRING(0 0,10 10)", "LINESTRING(5 5,5 20)"},                     // end on the other's interior
    {"LINESTRING(0 0,10 10)", "LINESTRING(10 10,5 5,0 0)"},                // equal, other vertices
    {"LINESTRING(0 0,10 10)", "LINESTRING(5 5,15 15)"},                    // collinear overlap
    {"LINESTRING(0 0,10 10)", "LINESTRING(20 20,30 30)"},                  // disjoint envelopes
    {"POINT(5 5)", "POINT(5 5)"},
    {"POINT(5 5)", "MULTIPOINT((5 5),(6 6))"},
    {kSquare, "GEOMETRYCOLLECTION EMPTY"},                                 // a nil shape
};

using Predicate = char (*)(GEOSContextHandle_t, const GEOSGeometry*, const GEOSGeometry*);
struct Method {
  int32_t method;
  int32_t bit;
  Predicate geos;
};
const Method kMethods[] = {
    {HX_SM_INTERSECTS, HX_MASK_INTERSECTS, GEOSIntersects_r},
    {HX_SM_CROSSES, HX_MASK_CROSSES, GEOSCrosses_r},
    {HX_SM_TOUCHES, HX_MASK_TOUCHES, GEOSTouches_r},
    {HX_SM_OVERLAPS, HX_MASK_OVERLAPS, GEOSOverlaps_r},
    {HX_SM_COMPUTE_ALL, HX_MASK_INTERSECTS, GEOSIntersects_r},
    {HX_SM_WITHIN, HX_MASK_WITHIN, GEOSWithin_r},
    {HX_SM_CONTAINS, HX_MASK_CONTAINS, GEOSContains_r},
    {HX_SM_EQUALS, HX_MASK_EQUALS, GEOSEquals_r},
    {HX_SM_DISJOINT, HX_MASK_DISJOINT, GEOSDisjoint_r},
};

std::string label(const std::string& f, const std::string& c, int32_t method) {
  return f + " / " + c + " method " + std::to_string(method);
}

// Every pair both ways round: the exact stage with and without the mask against GEOS's predicate, the mask
// word against every predicate, and the envelope stage's answer against the exact one.
TEST(HxRelations, EveryMethodAgreesWithGeosOnTheCaseTable) {
  int proofs = 0, failures = 0;
  for (const auto& [first, second] : kCases) {
    for (int swap = 0; swap < 2; ++swap) {
      const std::string& fw = swap ? second : first;
      const std::string& cw = swap ? first : second;
      Geom fg = from_wkt(fw), cg = from_wkt(cw);
      TestShape filter(fg.get()), cand(cg.get());
      Spec spec(&filter.shape);
      for (const Method& m : kMethods) {
        SCOPED_TRACE(label(fw, cw, m.method));
        bool expected = m.geos(ctx(), fg.get(), cg.get()) == 1;
        int32_t entry = 0, work = 0;
        int rc = HxsSrchComp(&spec.spec, &cand.shape, m.method, &entry, &work, 0);
        EXPECT_EQ(rc, expected ? 0 : -1);
        EXPECT_EQ(entry != 0, m.method == HX_SM_COMPUTE_ALL);
        entry = 0;
        EXPECT_EQ(HxsSrchComp(&spec.spec, &cand.shape, m.method, &entry, &work, 1), expected ? 0 : -1);
        for (const Method& other : kMethods) {
          EXPECT_EQ((entry & other.bit) != 0, other.geos(ctx(), fg.get(), cg.get()) == 1)
              << "bit " << other.bit << " of mask " << entry;
        }
        EXPECT_EQ((entry & HX_MASK_INTERIORS_INTERSECT) != 0,
                  GEOSRelatePattern_r(ctx(), fg.get(), cg.get(), "T********") == 1);

        int env = HxsEnvSect(&spec.spec, &cand.shape.envelope, m.method);
        ASSERT_TRUE(env == HX_ENVSECT_FAILS || env == HX_ENVSECT_UNDECIDED || env == HX_ENVSECT_PROVES) << env;
        if (env == HX_ENVSECT_PROVES) {
          EXPECT_TRUE(expected) << "envelope stage proved a relation that does not hold";
          ++proofs;
        }
        if (env == HX_ENVSECT_FAILS) {
          EXPECT_FALSE(expected) << "envelope stage failed a relation that holds";
          ++failures;
        }
      }
    }
  }
  EXPECT_GT(proofs, 0);
  EXPECT_GT(failures, 0);
}

// The matrix that method 16 leaves in the work word answers patterns as GEOS's own pattern test does.
TEST(HxRelations, RelationPatternsAgreeWithGeos) {
  const char16_t* patterns16[] = {u"T*F**F***", u"FF*FF****", u"F***T****", u"0********", u"T*T***T**",
                                  u"1*T***T**", u"t*****ff*", u"2FFF1FFF2", u"*********", u"FT*******"};
  const char* patterns[] = {"T*F**F***", "FF*FF****", "F***T****", "0********", "T*T***T**",
                            "1*T***T**", "T*****FF*", "2FFF1FFF2", "*********", "FT*******"};
  for (const auto& [fw, cw] : kCases) {
    Geom fg = from_wkt(fw), cg = from_wkt(cw);
    TestShape filter(fg.get()), cand(cg.get());
    Spec spec(&filter.shape);
    int32_t entry = 0, work = 0;
    ASSERT_EQ(HxsEnvSect(&spec.spec, &cand.shape.envelope, HX_SM_RELATION), HX_ENVSECT_UNDECIDED);
    ASSERT_EQ(HxsSrchComp(&spec.spec, &cand.shape, HX_SM_RELATION, &entry, &work, 0), 0) << fw << " / " << cw;
    ASSERT_NE(work, 0);
    for (size_t i = 0; i < std::size(patterns); ++i) {
      EXPECT_EQ(HxEvaluateRelation(filter.shape.entity, cand.shape.entity, &entry, &work, patterns16[i]),
                GEOSRelatePattern_r(ctx(), fg.get(), cg.get(), patterns[i]))
          << fw << " / " << cw << " " << patterns[i];
    }
  }
}

TEST(HxRelations, BadArgumentsAreRefused) {
  Geom g = from_wkt(kSquare);
  TestShape shape(g.get());
  Spec spec(&shape.shape);
  int32_t entry = 0, work = 0;
  HxFeatureSpec empty_spec{};
  for (int32_t method : {-1, 11, 15, 17}) {
    EXPECT_EQ(HxsEnvSect(&spec.spec, &shape.shape.envelope, method), HX_INVALID_SEARCH_METHOD) << method;
    EXPECT_EQ(HxsSrchComp(&spec.spec, &shape.shape, method, &entry, &work, 0), HX_INVALID_SEARCH_METHOD) << method;
  }
  EXPECT_EQ(HxsEnvSect(nullptr, &shape.shape.envelope, 2), HX_INVALID_POINTER);
  EXPECT_EQ(HxsEnvSect(&empty_spec, &shape.shape.envelope, 2), HX_INVALID_POINTER);
  EXPECT_EQ(HxsEnvSect(&spec.spec, nullptr, 2), HX_INVALID_POINTER);
  EXPECT_EQ(HxsSrchComp(&spec.spec, nullptr, 2, &entry, &work, 0), HX_INVALID_POINTER);
  EXPECT_EQ(HxsSrchComp(&empty_spec, &shape.shape, 2, &entry, &work, 0), HX_INVALID_POINTER);
  EXPECT_EQ(HxsSrchComp(&spec.spec, &shape.shape, 2, nullptr, &work, 0), HX_INVALID_POINTER);
  EXPECT_EQ(HxsSrchComp(&spec.spec, &shape.shape, HX_SM_RELATION, &entry, nullptr, 0), HX_INVALID_POINTER);

  // A relation text must be nine pattern characters, and a matrix must be there to test.
  int32_t none = 0;
  EXPECT_EQ(HxEvaluateRelation(16, 16, &entry, &none, u"T********"), HX_INVALID_PARAMETER);
  ASSERT_EQ(HxsSrchComp(&spec.spec, &shape.shape, HX_SM_RELATION, &entry, &work, 0), 0);
  for (const char16_t* bad : {u"T*F**F**", u"T*F**F***T", u"TXF**F***", u"", u"T*F**F*3*"}) {
    EXPECT_EQ(HxEvaluateRelation(16, 16, &entry, &work, bad), HX_INVALID_SEARCH_METHOD);
  }
  EXPECT_EQ(HxEvaluateRelation(16, 16, &entry, &work, nullptr), HX_INVALID_POINTER);
  EXPECT_EQ(HxEvaluateRelation(16, 16, &entry, nullptr, u"T********"), HX_INVALID_POINTER);
  EXPECT_EQ(HxEvaluateRelation(16, 16, &entry, &work, u"2FFF1FFF2"), 1);  // equal squares
}

// Envelope proofs of a rectangle filter: containment proves intersects, interior containment proves
// contains and rules out crossing, touching and overlapping; a polygon filter of the same envelope proves
// nothing; disjoint envelopes fail every method but disjoint, which they prove.
TEST(HxRelations, EnvelopeStageProofs) {
  Geom rect = from_wkt(kSquare), diamond = from_wkt("POLYGON((5 0,10 5,5 10,0 5,5 0))");
  TestShape r(rect.get()), d(diamond.get());
  // The diamond's envelope equals the square's.
  ASSERT_EQ(std::memcmp(&r.shape.envelope, &d.shape.envelope, sizeof(HxSystemEnvelope)), 0);
  Spec rs(&r.shape), ds(&d.shape);
  const HxSystemEnvelope inside = {2, 2, 8, 8}, on_edge = {0, 2, 8, 8}, across = {-5, 2, 8, 8},
                         apart = {11, 0, 20, 10}, unset = {INT64_MAX, INT64_MAX, 0, 0};
  struct Row {
    const HxSystemEnvelope* env;
    int32_t method;
    int rect, poly;
  } rows[] = {
      {&inside, HX_SM_INTERSECTS, 4096, 1},  {&on_edge, HX_SM_INTERSECTS, 4096, 1},
      {&across, HX_SM_INTERSECTS, 1, 1},     {&inside, HX_SM_COMPUTE_ALL, 4096, 1},
      {&inside, HX_SM_CONTAINS, 4096, 1},    {&on_edge, HX_SM_CONTAINS, 1, 1},
      {&across, HX_SM_CONTAINS, 0, 0},       {&inside, HX_SM_CROSSES, 0, 1},
      {&on_edge, HX_SM_TOUCHES, 1, 1},       {&inside, HX_SM_TOUCHES, 0, 1},
      {&inside, HX_SM_OVERLAPS, 0, 1},       {&inside, HX_SM_DISJOINT, 0, 1},
      {&inside, HX_SM_WITHIN, 0, 0},         {&inside, HX_SM_EQUALS, 0, 0},
      {&r.shape.envelope, HX_SM_EQUALS, 1, 1}, {&apart, HX_SM_INTERSECTS, 0, 0},
      {&apart, HX_SM_DISJOINT, 4096, 4096},  {&apart, HX_SM_RELATION, 1, 1},
      {&apart, HX_SM_ENVP, 0, 0},            {&inside, HX_SM_ENVP, 4096, 4096},
      {&unset, HX_SM_INTERSECTS, 0, 0},      {&unset, HX_SM_DISJOINT, 4096, 4096},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(HxsEnvSect(&rs.spec, row.env, row.method), row.rect) << "rectangle, method " << row.method;
    EXPECT_EQ(HxsEnvSect(&ds.spec, row.env, row.method), row.poly) << "diamond, method " << row.method;
  }
}

// Random small polygons, lines and points against a rectangle and a star: whatever the envelope stage
// decides, the exact stage agrees, and both stages agree with GEOS.
TEST(HxRelations, EnvelopeStageAgreesWithExactStageOnRandomShapes) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pos(-200, 1200), size(1, 120);
  std::string star = "POLYGON((";
  for (int i = 0; i <= 16; ++i) {
    double a = (i % 16) * 3.14159265358979 / 8, rad = i % 2 ? 250 : 500;
    star += std::to_string(int(500 + rad * std::cos(a))) + " " + std::to_string(int(500 + rad * std::sin(a)));
    star += i < 16 ? "," : "))";
  }
  int decided = 0;
  for (const std::string& fw : {std::string("POLYGON((100 100,900 100,900 900,100 900,100 100))"), star}) {
    Geom fg = from_wkt(fw);
    TestShape filter(fg.get());
    Spec spec(&filter.shape);
    for (int i = 0; i < 400; ++i) {
      int x = pos(rng), y = pos(rng), w = size(rng), h = size(rng);
      std::string cw;
      switch (i % 3) {
        case 0:
          cw = "POLYGON((" + std::to_string(x) + " " + std::to_string(y) + "," + std::to_string(x + w) + " " +
               std::to_string(y) + "," + std::to_string(x + w / 2) + " " + std::to_string(y + h) + "," +
               std::to_string(x) + " " + std::to_string(y) + "))";
          break;
        case 1:
          cw = "LINESTRING(" + std::to_string(x) + " " + std::to_string(y) + "," + std::to_string(x + w) + " " +
               std::to_string(y + h) + ")";
          break;
        default: cw = "POINT(" + std::to_string(x) + " " + std::to_string(y) + ")";
      }
      Geom cg = from_wkt(cw);
      TestShape cand(cg.get());
      for (const Method& m : kMethods) {
        bool expected = m.geos(ctx(), fg.get(), cg.get()) == 1;
        int32_t entry = 0, work = 0;
        int env = HxsEnvSect(&spec.spec, &cand.shape.envelope, m.method);
        if (env == HX_ENVSECT_PROVES) {
          EXPECT_TRUE(expected) << label(fw, cw, m.method);
        }
        if (env == HX_ENVSECT_FAILS) {
          EXPECT_FALSE(expected) << label(fw, cw, m.method);
        }
        if (env != HX_ENVSECT_UNDECIDED) ++decided;
        EXPECT_EQ(HxsSrchComp(&spec.spec, &cand.shape, m.method, &entry, &work, 0), expected ? 0 : -1)
            << label(fw, cw, m.method);
      }
    }
    EXPECT_EQ(spec.builds(), 1u);
  }
  EXPECT_GT(decided, 1000);
}

// The filter's prepared geometry is made once per filter and kept between rows; a new shape in word 0 makes
// a new one; freeing the work clears word 1 and a later test makes it again.
TEST(HxRelations, PreparedGeometryIsBuiltOncePerFilter) {
  Geom fg = from_wkt(kHoled), other = from_wkt(kSquare), cg = from_wkt("POINT(1 1)");
  TestShape filter(fg.get()), second(other.get()), cand(cg.get());
  Spec spec(&filter.shape);
  EXPECT_EQ(spec.spec.work, nullptr);
  int32_t entry = 0, work = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(HxsEnvSect(&spec.spec, &cand.shape.envelope, HX_SM_INTERSECTS), 1);  // not a rectangle
    ASSERT_EQ(HxsSrchComp(&spec.spec, &cand.shape, kMethods[i % std::size(kMethods)].method, &entry, &work,
                          i % 2),
              kMethods[i % std::size(kMethods)].geos(ctx(), fg.get(), cg.get()) ? 0 : -1);
  }
  EXPECT_EQ(spec.builds(), 1u);
  spec.spec.shape = &second.shape;
  EXPECT_EQ(HxsEnvSect(&spec.spec, &cand.shape.envelope, HX_SM_INTERSECTS), 4096);  // the square is one
  EXPECT_EQ(HxsSrchComp(&spec.spec, &cand.shape, HX_SM_CONTAINS, &entry, &work, 0), 0);
  EXPECT_EQ(spec.builds(), 2u);
  HxsFreeSpecWork(&spec.spec);
  EXPECT_EQ(spec.spec.work, nullptr);
  HxsFreeSpecWork(&spec.spec);
  HxsFreeSpecWork(nullptr);
  EXPECT_EQ(HxsSrchComp(&spec.spec, &cand.shape, HX_SM_INTERSECTS, &entry, &work, 0), 0);
  EXPECT_EQ(spec.builds(), 1u);
}

// Disjoint envelopes decide the exact stage without geometry, and the mask says only "disjoint".
TEST(HxRelations, DisjointEnvelopesDecideTheExactStage) {
  Geom fg = from_wkt(kSquare), cg = from_wkt("POINT(50 50)");
  TestShape filter(fg.get()), cand(cg.get());
  Spec spec(&filter.shape);
  int32_t entry = 0, work = 0;
  EXPECT_EQ(HxsSrchComp(&spec.spec, &cand.shape, HX_SM_INTERSECTS, &entry, &work, 1), -1);
  EXPECT_EQ(entry, HX_MASK_DISJOINT);
  EXPECT_EQ(HxsSrchComp(&spec.spec, &cand.shape, HX_SM_DISJOINT, &entry, &work, 0), 0);
  EXPECT_EQ(spec.spec.work, nullptr);  // no geometry was needed
}

}  // namespace
