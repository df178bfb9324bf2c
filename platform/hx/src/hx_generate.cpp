// hx_generate.cpp: shapes from plane points (point, simple line, line, polygon, rectangle) and label points.
// Each call builds the geometry apart and stores it only when it is valid, so a refused input leaves the
// output shape as it was.
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "hx_geos.h"
#include "hx_internal.h"

namespace {

// Plane points [0, n) into data's points (with z and m), converted to cr's system units.
int convert_points(const HxCoordRef* cr, int32_t n, const HxPoint* points, const double* z, const double* m,
                   hx::ShapeData* data) {
  bool out_of_range = false;
  data->points.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    data->points[i].x = hx::to_system(points[i].x, cr->falsex, cr->xyunits, &out_of_range);
    data->points[i].y = hx::to_system(points[i].y, cr->falsey, cr->xyunits, &out_of_range);
  }
  if (out_of_range) return HX_COORD_OUT_OF_RANGE;
  data->has_z = z != nullptr;
  data->has_m = m != nullptr;
  if (z) data->z.assign(z, z + n);
  if (m) data->m.assign(m, m + n);
  return 0;
}

// Checks the common arguments and converts the points; part offsets become one subpart per part.
int start_shape(int16_t entity, int32_t n, int32_t num_parts, const int32_t* part_offsets, const HxPoint* points,
                const double* z, const double* m, const HxShape* shape, hx::ShapeData* data) {
  if (!shape) return HX_INVALID_SHAPE;
  if (n > 0 && !points) return HX_INVALID_POINTER;
  if (n < 1) return HX_TOO_FEW_POINTS;
  if (num_parts < 1 || num_parts > n) return HX_INVALID_PARAMETER;
  if (num_parts > 1 && !part_offsets) return HX_INVALID_POINTER;
  if (!shape->coordref || !hx::units_ok(shape->coordref->xyunits)) return HX_INVALID_COORDREF;
  int rc = convert_points(shape->coordref, n, points, z, m, data);
  if (rc != 0) return rc;
  data->entity = entity;
  for (int32_t p = 0; p < num_parts; ++p) {
    int32_t offset = part_offsets ? part_offsets[p] : 0;
    if (offset < 0 || offset >= n || (p == 0 && offset != 0) || (p > 0 && offset <= data->subparts.back()))
      return HX_INVALID_PART_OFFSETS;
    data->parts.push_back(p);
    data->subparts.push_back(offset);
  }
  return 0;
}

// The rings of an area being generated, each as a polygon of its own, and which of them lie inside which.
// Ring j holds ring i when j's area covers i's (touching its boundary from inside is still inside); of two equal
// rings the earlier holds the later, so that GEOS sees them and refuses the pair.
class RingNest {
 public:
  explicit RingNest(GEOSContextHandle_t ctx) : ctx_(ctx) {}
  RingNest(const RingNest&) = delete;
  RingNest& operator=(const RingNest&) = delete;
  ~RingNest() {
    if (tree_) GEOSSTRtree_destroy_r(ctx_, tree_);
    for (const GEOSPreparedGeometry* p : prepared_) {
      if (p) GEOSPreparedGeom_destroy_r(ctx_, p);
    }
  }

  // One polygon per subpart of view (closed rings of at least four points), indexed by their envelopes.
  int build(const HxShape& view) {
    const auto n = static_cast<size_t>(view.numofsubparts);
    polygons_.reserve(n);
    envelopes_.reserve(n);
    prepared_.assign(n, nullptr);
    tree_ = GEOSSTRtree_create_r(ctx_, 10);
    if (!tree_) return HX_GEOS_FAILURE;
    for (int32_t s = 0; s < view.numofsubparts; ++s) {
      int32_t first = 0, count = 0;
      hx::subpart_span(&view, s, &first, &count);
      GEOSCoordSequence* seq = hx::shape_sequence(ctx_, &view, first, count);
      GEOSGeometry* ring = seq ? GEOSGeom_createLinearRing_r(ctx_, seq) : nullptr;
      GEOSGeometry* polygon = ring ? GEOSGeom_createPolygon_r(ctx_, ring, nullptr, 0) : nullptr;
      if (!polygon) {
        if (ring) GEOSGeom_destroy_r(ctx_, ring);
        return HX_INVALID_GEOMETRY;
      }
      polygons_.emplace_back(polygon);
      envelopes_.push_back(hx::points_envelope(view.points, first, count));
      // The tree hands back the item pointer: the ring's number, never dereferenced.
      GEOSSTRtree_insert_r(ctx_, tree_, polygon, reinterpret_cast<void*>(static_cast<intptr_t>(s)));
    }
    return 0;
  }

  // The rings that hold ring i, in no particular order.
  int holders(int32_t i, std::vector<int32_t>* out) {
    out->clear();
    std::vector<int32_t> candidates;  // rings whose envelopes meet i's
    GEOSSTRtree_query_r(ctx_, tree_, polygons_[static_cast<size_t>(i)].get(), &RingNest::collect, &candidates);
    for (int32_t j : candidates) {
      if (j == i || !encloses(envelopes_[j], envelopes_[i])) continue;
      bool held = false;
      if (int rc = covers(j, i, &held)) return rc;
      // Equal rings cover each other: only the earlier one holds.
      if (held && j > i && encloses(envelopes_[i], envelopes_[j])) {
        bool back = false;
        if (int rc = covers(i, j, &back)) return rc;
        held = !back;
      }
      if (held) out->push_back(j);
    }
    return 0;
  }

 private:
  static void collect(void* item, void* found) {
    static_cast<std::vector<int32_t>*>(found)->push_back(static_cast<int32_t>(reinterpret_cast<intptr_t>(item)));
  }

  static bool encloses(const HxSystemEnvelope& outer, const HxSystemEnvelope& inner) {
    return outer.minx <= inner.minx && outer.miny <= inner.miny && outer.maxx >= inner.maxx &&
           outer.maxy >= inner.maxy;
  }

  int covers(int32_t j, int32_t i, bool* answer) {
    const GEOSPreparedGeometry*& prepared = prepared_[static_cast<size_t>(j)];
    if (!prepared) prepared = GEOSPrepare_r(ctx_, polygons_[static_cast<size_t>(j)].get());
    if (!prepared) return HX_GEOS_FAILURE;
    char covered = GEOSPreparedCovers_r(ctx_, prepared, polygons_[static_cast<size_t>(i)].get());
    if (covered == 2) return HX_GEOS_FAILURE;
    *answer = covered == 1;
    return 0;
  }

  GEOSContextHandle_t ctx_;
  GEOSSTRtree* tree_ = nullptr;
  std::vector<hx::GeosGeometryPtr> polygons_;
  std::vector<HxSystemEnvelope> envelopes_;
  std::vector<const GEOSPreparedGeometry*> prepared_;  // made on first use as a holder
};

// Lays data's rings out in `order`; parts start at the rings marked in `starts` (indexed by old ring number).
void reorder_rings(hx::ShapeData* data, const std::vector<int32_t>& order, const std::vector<char>& starts) {
  const hx::ShapeData& d = *data;
  hx::ShapeData out;
  out.entity = d.entity;
  out.has_z = d.has_z;
  out.has_m = d.has_m;
  out.points.reserve(d.points.size());
  auto append = [](auto& to, const auto& from, long first, long end) {
    to.insert(to.end(), from.begin() + first, from.begin() + end);
  };
  for (int32_t ring : order) {
    const auto r = static_cast<size_t>(ring);
    const long first = d.subparts[r];
    const long end = r + 1 < d.subparts.size() ? d.subparts[r + 1] : static_cast<long>(d.points.size());
    if (starts[r]) out.parts.push_back(static_cast<int32_t>(out.subparts.size()));
    out.subparts.push_back(static_cast<int32_t>(out.points.size()));
    append(out.points, d.points, first, end);
    if (d.has_z) append(out.z, d.z, first, end);
    if (d.has_m) append(out.m, d.m, first, end);
  }
  *data = std::move(out);
}

// Sorts the rings (one per part so far; cleaned and closed) into polygons by how deep each lies in the others:
// a ring inside an even number of rings is a shell, one inside an odd number a hole of the innermost ring
// around it. So an island in a lake is a polygon of its own, and a pond on the island a hole of that. Shells
// keep their order, each followed by its holes in theirs. Rings that cross or overlap are left for GEOS, which
// refuses the result; a hole whose innermost holder is not a shell can only come of such rings.
int group_rings(hx::ShapeData* data) {
  const auto n = static_cast<int32_t>(data->subparts.size());
  if (n <= 1) {
    data->parts.assign(static_cast<size_t>(n), 0);
    return 0;
  }
  GEOSContextHandle_t ctx = hx::geos_context();
  if (!ctx) return HX_OUT_OF_MEMORY;
  RingNest nest(ctx);
  if (int rc = nest.build(hx::view_of(*data))) return rc;
  std::vector<std::vector<int32_t>> holders(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    if (int rc = nest.holders(i, &holders[static_cast<size_t>(i)])) return rc;
  }
  auto depth = [&](int32_t i) { return holders[static_cast<size_t>(i)].size(); };
  std::vector<std::vector<int32_t>> holes(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    if (depth(i) % 2 == 0) continue;
    int32_t innermost = holders[static_cast<size_t>(i)][0];
    for (int32_t j : holders[static_cast<size_t>(i)]) {
      if (depth(j) > depth(innermost)) innermost = j;
    }
    if (depth(innermost) + 1 != depth(i)) return HX_INVALID_GEOMETRY;
    holes[static_cast<size_t>(innermost)].push_back(i);
  }
  std::vector<int32_t> order;
  std::vector<char> starts(static_cast<size_t>(n), 0);
  order.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    if (depth(i) % 2 != 0) continue;
    starts[static_cast<size_t>(i)] = 1;
    order.push_back(i);
    order.insert(order.end(), holes[static_cast<size_t>(i)].begin(), holes[static_cast<size_t>(i)].end());
  }
  reorder_rings(data, order, starts);
  return 0;
}

int finish(hx::ShapeData* data, HxShape* shape) {
  int rc = hx::normalize(data);
  return rc != 0 ? rc : hx::store_shape(*data, shape);
}

int generate(int16_t entity, int32_t n, int32_t num_parts, const int32_t* part_offsets, const HxPoint* points,
             const double* z, const double* m, HxShape* shape) {
  try {
    hx::ShapeData data;
    int rc = start_shape(entity, n, num_parts, part_offsets, points, z, m, shape, &data);
    if (rc != 0) return rc;
    if (entity == HX_ENTITY_AREA) {
      rc = hx::clean_subparts(&data);
      if (rc == 0) rc = group_rings(&data);
      if (rc == 0) rc = hx::orient_and_check(&data);
      return rc != 0 ? rc : hx::store_shape(data, shape);
    }
    return finish(&data, shape);
  } catch (const std::bad_alloc&) {
    return HX_OUT_OF_MEMORY;
  }
}

}  // namespace

extern "C" {

int HxShapeGeneratePoint(int32_t num_points, const HxPoint* points, const double* z, const double* m,
                         HxShape* shape) {
  if (num_points < 1) return shape ? HX_TOO_FEW_POINTS : HX_INVALID_SHAPE;
  try {
    std::vector<int32_t> offsets(static_cast<size_t>(num_points));
    for (int32_t i = 0; i < num_points; ++i) offsets[i] = i;
    return generate(HX_ENTITY_POINT, num_points, num_points, offsets.data(), points, z, m, shape);
  } catch (const std::bad_alloc&) {
    return HX_OUT_OF_MEMORY;
  }
}

int HxShapeGenerateSimpleLine(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                              const HxPoint* points, const double* z, const double* m, HxShape* shape) {
  return generate(HX_ENTITY_SIMPLE_LINE, num_points, num_parts, part_offsets, points, z, m, shape);
}

int HxShapeGenerateLine(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                        const HxPoint* points, const double* z, const double* m, HxShape* shape) {
  return generate(HX_ENTITY_LINE, num_points, num_parts, part_offsets, points, z, m, shape);
}

int HxShapeGeneratePolygon(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                           const HxPoint* points, const double* z, const double* m, HxShape* shape) {
  return generate(HX_ENTITY_AREA, num_points, num_parts, part_offsets, points, z, m, shape);
}

int HxShapeGenerateRectangle(const HxShapeEnvelope* env, HxShape* shape) {
  if (!env) return HX_INVALID_POINTER;
  if (!(env->minx < env->maxx) || !(env->miny < env->maxy)) return HX_INVALID_PARAMETER;
  const HxPoint corners[4] = {{env->minx, env->miny}, {env->maxx, env->miny}, {env->maxx, env->maxy},
                              {env->minx, env->maxy}};
  return HxShapeGeneratePolygon(4, 1, nullptr, corners, nullptr, nullptr, shape);
}

int HxShapeGenerateLabelPoint(const HxShape* polygon, HxShape* point) {
  if (!polygon || !point) return HX_INVALID_SHAPE;
  if (polygon->entity != HX_ENTITY_AREA || polygon->numofpts <= 0) return HX_INVALID_ENTITY_TYPE;
  GEOSContextHandle_t ctx = hx::geos_context();
  GEOSGeometry* g = nullptr;
  int rc = hx::shape_to_geos(ctx, polygon, &g);
  if (rc != 0) return rc;
  hx::GeosGeometryPtr area(g);
  hx::GeosGeometryPtr inside(GEOSPointOnSurface_r(ctx, g));
  double x = 0.0, y = 0.0;
  if (!inside || !GEOSGeomGetX_r(ctx, inside.get(), &x) || !GEOSGeomGetY_r(ctx, inside.get(), &y))
    return HX_GEOS_FAILURE;
  try {
    hx::ShapeData data;
    data.entity = HX_ENTITY_POINT;
    data.points.push_back(HxSystemPoint{static_cast<int64_t>(HxsRoundHalfUp(x)), static_cast<int64_t>(HxsRoundHalfUp(y))});
    data.parts.push_back(0);
    data.subparts.push_back(0);
    if (point != polygon) {
      rc = HxShapeSetCoordRef(point, nullptr);  // the point takes the polygon's reference as it is
      if (rc == 0 && polygon->coordref) {
        HxCoordRef* copy = nullptr;
        rc = HxCoordRefCreate(&copy);
        if (rc == 0) {
          HxCoordRefDuplicate(polygon->coordref, copy);
          point->coordref = copy;
        }
      }
      if (rc != 0) return rc;
    }
    return hx::store_shape(data, point);
  } catch (const std::bad_alloc&) {
    return HX_OUT_OF_MEMORY;
  }
}

}  // extern "C"
