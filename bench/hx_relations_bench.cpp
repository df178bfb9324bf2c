// hx_relations_bench.cpp: the exact spatial test of candidate rows through libhx (HxsEnvSect, then HxsSrchComp
// for the undecided rows, as the query road calls them) beside GEOS's prepared-geometry predicate called
// directly on the same coordinates (geometry built per row, prepared filter kept), as a ratio of median CPU times
// (hx time / GEOS time, lower is better; goal <= 1.5).
//   hx_relations_bench [repetitions]
#include <geos_c.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_size.h"
#include "hx/hx.h"
#include "hx/hx_relations.h"

namespace {

const int kRows = bench_size::pick(100000, 500);
constexpr int64_t kWorld = 10000000;  // candidates lie in [0, kWorld) on both axes (system units)

// Shapes with their own storage, handed to hx as records and to GEOS as the same coordinates in doubles.
struct Shapes {
  std::vector<HxShape> records;
  std::vector<HxSystemPoint> points;
  std::vector<int32_t> offsets;  // per shape: first point in `points`; the last entry ends the array
  std::vector<double> xy;        // the points as doubles, for GEOS
  std::vector<int32_t> starts;   // parts and subparts: one each per shape, always 0

  void add(const std::vector<HxSystemPoint>& pts, int16_t entity) {
    if (offsets.empty()) offsets.push_back(0);
    points.insert(points.end(), pts.begin(), pts.end());
    for (const HxSystemPoint& p : pts) {
      xy.push_back(double(p.x));
      xy.push_back(double(p.y));
    }
    offsets.push_back(int32_t(points.size()));
    HxShape s{};
    s.entity = entity;
    s.numofpts = int32_t(pts.size());
    s.numofparts = s.numofsubparts = 1;
    records.push_back(s);
  }

  // Points into the pools once they stop growing, and the envelopes.
  void finish() {
    starts.assign(1, 0);
    for (size_t i = 0; i < records.size(); ++i) {
      HxShape& s = records[i];
      s.points = points.data() + offsets[i];
      s.parts = s.subparts = starts.data();
      if (HxsNvelop(&s) != 0) throw std::runtime_error("HxsNvelop failed");
    }
  }
};

// A closed ring of n points around (cx, cy), radius alternating between r1 and r2.
std::vector<HxSystemPoint> ring(int64_t cx, int64_t cy, double r1, double r2, int n, double turn) {
  std::vector<HxSystemPoint> pts;
  for (int i = 0; i <= n; ++i) {
    double a = turn + 2 * M_PI * (i % n) / n, r = i % 2 ? r2 : r1;
    pts.push_back({cx + int64_t(std::lround(r * std::cos(a))), cy + int64_t(std::lround(r * std::sin(a)))});
  }
  return pts;
}

// Half small hexagons, half points, uniform over [lo, hi) on both axes.
Shapes candidates(int64_t lo, int64_t hi, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> pos(lo, hi - 1);
  std::uniform_real_distribution<double> radius(500, 20000), turn(0, 2 * M_PI);
  Shapes s;
  for (int i = 0; i < kRows; ++i) {
    if (i % 2 == 0) {
      double r = radius(rng);
      s.add(ring(pos(rng), pos(rng), r, r, 6, turn(rng)), HX_ENTITY_AREA);
    } else {
      s.add({{pos(rng), pos(rng)}}, HX_ENTITY_POINT);
    }
  }
  s.finish();
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The thread's CPU time of one run, so that other load on the machine counts less than wall time would.
double time_ms(const std::function<int()>& run, int* result) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
  };
  double t0 = now();
  *result = run();
  return now() - t0;
}

struct Bench {
  GEOSContextHandle_t ctx;
  HxShape* filter;
  GEOSGeometry* filter_geom;
  const GEOSPreparedGeometry* prepared;

  // hx: the envelope stage, then the exact stage for what it leaves undecided; rows that pass.
  int hx(HxFeatureSpec* spec, Shapes& c, int32_t method) {
    int passed = 0;
    for (HxShape& s : c.records) {
      int32_t entry = 0, work = 0;
      int r = HxsEnvSect(spec, &s.envelope, method);
      if (r == HX_ENVSECT_UNDECIDED) {
        r = HxsSrchComp(spec, &s, method, &entry, &work, 0);
        if (r != 0 && r != -1) throw std::runtime_error("HxsSrchComp failed: " + std::to_string(r));
        passed += r == 0;
      } else if (r < 0) {
        throw std::runtime_error("HxsEnvSect failed: " + std::to_string(r));
      } else {
        passed += r != HX_ENVSECT_FAILS;
      }
    }
    return passed;
  }

  GEOSGeometry* build(const Shapes& c, size_t i) {
    const double* xy = c.xy.data() + 2 * size_t(c.offsets[i]);
    unsigned int n = unsigned(c.offsets[i + 1] - c.offsets[i]);
    if (c.records[i].entity == HX_ENTITY_POINT) return GEOSGeom_createPointFromXY_r(ctx, xy[0], xy[1]);
    GEOSGeometry* shell = GEOSGeom_createLinearRing_r(ctx, GEOSCoordSeq_copyFromBuffer_r(ctx, xy, n, 0, 0));
    return GEOSGeom_createPolygon_r(ctx, shell, nullptr, 0);
  }

  char predicate(const GEOSGeometry* g, int32_t method) {
    return method == HX_SM_CONTAINS ? GEOSPreparedContains_r(ctx, prepared, g)
                                    : GEOSPreparedIntersects_r(ctx, prepared, g);
  }

  // GEOS alone: each row's geometry from its coordinates, the prepared predicate, the geometry freed.
  int geos(const Shapes& c, int32_t method) {
    int passed = 0;
    for (size_t i = 0; i < c.records.size(); ++i) {
      GEOSGeometry* g = build(c, i);
      passed += predicate(g, method) == 1;
      GEOSGeom_destroy_r(ctx, g);
    }
    return passed;
  }

  // GEOS's predicate alone on geometries built beforehand (for scale only).
  int geos_prebuilt(const std::vector<GEOSGeometry*>& geoms, int32_t method) {
    int passed = 0;
    for (const GEOSGeometry* g : geoms) passed += predicate(g, method) == 1;
    return passed;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 7;
  if (reps < 1) reps = 1;
  try {
    // The filter: a 64-point star in the middle of the world, its envelope about a third of the world's.
    Shapes filter_shapes;
    filter_shapes.add(ring(kWorld / 2, kWorld / 2, 3000000, 1800000, 64, 0.1), HX_ENTITY_AREA);
    filter_shapes.finish();
    HxShape* filter = &filter_shapes.records[0];
    GEOSContextHandle_t ctx = GEOS_init_r();
    Bench b{ctx, filter, nullptr, nullptr};
    {
      const std::vector<double>& xy = filter_shapes.xy;
      b.filter_geom = GEOSGeom_createPolygon_r(
          ctx, GEOSGeom_createLinearRing_r(ctx, GEOSCoordSeq_copyFromBuffer_r(ctx, xy.data(), unsigned(xy.size() / 2), 0, 0)),
          nullptr, 0);
      b.prepared = GEOSPrepare_r(ctx, b.filter_geom);
    }
    const HxSystemEnvelope& fe = filter->envelope;
    struct Set {
      const char* name;
      Shapes shapes;
    } sets[] = {
        {"whole world", candidates(0, kWorld, 1)},
        {"in filter envelope", candidates(std::max(fe.minx, fe.miny), std::min(fe.maxx, fe.maxy), 2)},
    };
    std::printf("hx_relations_bench: %d candidate rows (half hexagons, half points) against a 64-point star;\n"
                "medians of %d runs (thread CPU time) after a warm-up; ratio = hx time / GEOS time (goal <= 1.5)\n",
                kRows, reps);
    for (Set& set : sets) {
      std::vector<GEOSGeometry*> prebuilt;
      for (size_t i = 0; i < set.shapes.records.size(); ++i) prebuilt.push_back(b.build(set.shapes, i));
      for (int32_t method : {HX_SM_INTERSECTS, HX_SM_CONTAINS}) {
        HxFeatureSpec spec{};
        spec.shape = filter;
        int by_hx = 0, by_geos = 0, by_prebuilt = 0;
        time_ms([&] { return b.hx(&spec, set.shapes, method); }, &by_hx);  // warm-up; prepares the filter
        time_ms([&] { return b.geos(set.shapes, method); }, &by_geos);
        if (by_hx != by_geos) {
          std::fprintf(stderr, "hx_relations_bench: hx passed %d rows, GEOS %d\n", by_hx, by_geos);
          return 1;
        }
        std::vector<double> hx_ms, geos_ms, pre_ms;
        for (int i = 0; i < reps; ++i) {
          int r = 0;
          if (i % 2 == 0) hx_ms.push_back(time_ms([&] { return b.hx(&spec, set.shapes, method); }, &r));
          geos_ms.push_back(time_ms([&] { return b.geos(set.shapes, method); }, &r));
          if (i % 2 == 1) hx_ms.push_back(time_ms([&] { return b.hx(&spec, set.shapes, method); }, &r));
          pre_ms.push_back(time_ms([&] { return b.geos_prebuilt(prebuilt, method); }, &by_prebuilt));
        }
        HxsFreeSpecWork(&spec);
        double h = median(hx_ms), g = median(geos_ms), ratio = h / g;
        std::printf("%-19s %-10s passed %6d  hx %8.2f ms  GEOS %8.2f ms  ratio %5.2f  %s"
                    "  (GEOS predicate on prebuilt geometries %.2f ms)\n",
                    set.name, method == HX_SM_CONTAINS ? "contains" : "intersects", by_hx, h, g, ratio,
                    ratio <= 1.5 ? "ok" : "above goal", median(pre_ms));
        std::fflush(stdout);
      }
      for (GEOSGeometry* g : prebuilt) GEOSGeom_destroy_r(ctx, g);
    }
    GEOSPreparedGeom_destroy_r(ctx, b.prepared);
    GEOSGeom_destroy_r(ctx, b.filter_geom);
    GEOS_finish_r(ctx);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hx_relations_bench: %s\n", e.what());
    return 1;
  }
}
