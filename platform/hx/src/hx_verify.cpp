// hx_verify.cpp: normalising and checking a shape's geometry (repeated points, ring closing and orientation,
// offsets, point counts) with GEOS deciding orientation, area validity and line simplicity; the simplicity of
// lines given in plane coordinates.
#include <algorithm>
#include <new>

#include "hx_geos.h"
#include "hx_internal.h"

namespace hx {

namespace {

// Brings a shape's points and offsets into one normal form and asks GEOS whether the result holds
// up. HxsShapeVerify loads the caller's shape into a ShapeData copy, normalize runs clean_subparts
// and then orient_and_check on that copy, and the shape is stored again only when points or
// offsets came out different. The order matters: cleaning checks the offsets and closes the rings
// that the orientation step and the GEOS checks then read. HxsLinesAreSimple takes its own path
// and builds GEOS lines straight from plane coordinates.
bool same_xy(const HxSystemPoint& a, const HxSystemPoint& b) { return a.x == b.x && a.y == b.y; }

// Offsets start at 0, strictly increase and stay below the counts they index.
bool offsets_ok(const std::vector<int32_t>& offsets, size_t limit) {
  if (offsets.empty() || offsets[0] != 0) return false;
  for (size_t i = 1; i < offsets.size(); ++i) {
    // Equal neighbours would mean an empty range: {0, 4, 4} is refused because its second range
    // holds nothing.
    if (offsets[i] <= offsets[i - 1]) return false;
  }
  // The values rise from 0, so the last one is the largest and not negative; testing it alone
  // bounds them all.
  return static_cast<size_t>(offsets.back()) < limit;
}

// Point range of subpart s in data.
void span(const ShapeData& d, size_t s, size_t* first, size_t* end) {
  *first = static_cast<size_t>(d.subparts[s]);
  *end = s + 1 < d.subparts.size() ? static_cast<size_t>(d.subparts[s + 1]) : d.points.size();
}

// Subpart range of part p in data.
void part_range(const ShapeData& d, size_t p, size_t* first, size_t* end) {
  *first = static_cast<size_t>(d.parts[p]);
  *end = p + 1 < d.parts.size() ? static_cast<size_t>(d.parts[p + 1]) : d.subparts.size();
}

// The range is half-open. z and m are turned with the points so that each point keeps its own
// values.
void reverse_range(ShapeData* d, size_t first, size_t end) {
  std::reverse(d->points.begin() + static_cast<long>(first), d->points.begin() + static_cast<long>(end));
  if (d->has_z) std::reverse(d->z.begin() + static_cast<long>(first), d->z.begin() + static_cast<long>(end));
  if (d->has_m) std::reverse(d->m.begin() + static_cast<long>(first), d->m.begin() + static_cast<long>(end));
}

// Orients every ring: shells counter-clockwise, holes clockwise, as GEOS judges them.
int orient_rings(ShapeData* d) {
  GEOSContextHandle_t ctx = geos_context();
  if (!ctx) return HX_OUT_OF_MEMORY;
  // Taken once for all rings: reverse_range works in place, so the vectors are not reallocated
  // while view is in use.
  HxShape view = view_of(*d);
  for (size_t p = 0; p < d->parts.size(); ++p) {
    size_t sfirst = 0, send = 0;
    part_range(*d, p, &sfirst, &send);
    for (size_t s = sfirst; s < send; ++s) {
      size_t first = 0, end = 0;
      span(*d, s, &first, &end);
      GEOSCoordSequence* seq =
          shape_sequence(ctx, &view, static_cast<int32_t>(first), static_cast<int32_t>(end - first));
      if (!seq) return HX_OUT_OF_MEMORY;
      char ccw = 0;
      int ok = GEOSCoordSeq_isCCW_r(ctx, seq, &ccw);
      GEOSCoordSeq_destroy_r(ctx, seq);
      if (!ok) return HX_GEOS_FAILURE;
      // The first subpart of a part is its shell, the later ones are its holes.
      bool want_ccw = s == sfirst;
      if ((ccw != 0) != want_ccw) reverse_range(d, first, end);
    }
  }
  return 0;
}

// GEOS validity of areas, simplicity of simple lines.
int check_geometry(const ShapeData& d) {
  if (d.entity != HX_ENTITY_AREA && d.entity != HX_ENTITY_SIMPLE_LINE) return 0;
  GEOSContextHandle_t ctx = geos_context();
  HxShape view = view_of(d);
  GEOSGeometry* g = nullptr;
  int rc = shape_to_geos(ctx, &view, &g);
  // A geometry GEOS refuses to build is the input's fault here, so it is reported as invalid and
  // not as a GEOS failure.
  if (rc != 0) return rc == HX_GEOS_FAILURE ? HX_INVALID_GEOMETRY : rc;
  GeosGeometryPtr holder(g);
  char answer = d.entity == HX_ENTITY_AREA ? GEOSisValid_r(ctx, g) : GEOSisSimple_r(ctx, g);
  // The GEOS predicates answer 0 or 1, and 2 when they hit an exception.
  if (answer == 2) return HX_GEOS_FAILURE;
  return answer == 1 ? 0 : HX_INVALID_GEOMETRY;
}

}  // namespace

// Builds the cleaned shape in out and replaces *d only at the end, so a refused shape leaves *d as
// it was.
int clean_subparts(ShapeData* d) {
  if (d->points.empty()) {
    *d = ShapeData{};
    return 0;
  }
  switch (d->entity) {
    case HX_ENTITY_POINT:
    case HX_ENTITY_LINE:
    case HX_ENTITY_SIMPLE_LINE:
    case HX_ENTITY_AREA: break;
    default: return HX_INVALID_ENTITY_TYPE;
  }
  // take reads z and m at the point's index, so their lengths must match first.
  if ((d->has_z && d->z.size() != d->points.size()) || (d->has_m && d->m.size() != d->points.size()))
    return HX_INVALID_PART_OFFSETS;
  if (!offsets_ok(d->parts, d->subparts.size()) || !offsets_ok(d->subparts, d->points.size()))
    return HX_INVALID_PART_OFFSETS;
  // Outside areas a part has exactly one subpart: with equal counts, offsets that rise from 0 and
  // stay below the count can only be 0, 1, 2 and so on.
  if (d->entity != HX_ENTITY_AREA && d->parts.size() != d->subparts.size()) return HX_INVALID_PART_OFFSETS;

  ShapeData out;
  out.entity = d->entity;
  out.has_z = d->has_z;
  out.has_m = d->has_m;
  // Closing adds at most one point per subpart, which bounds the growth.
  out.points.reserve(d->points.size() + d->subparts.size());
  auto take = [&](size_t i) {
    out.points.push_back(d->points[i]);
    if (d->has_z) out.z.push_back(d->z[i]);
    if (d->has_m) out.m.push_back(d->m[i]);
  };
  for (size_t p = 0; p < d->parts.size(); ++p) {
    size_t sfirst = 0, send = 0;
    part_range(*d, p, &sfirst, &send);
    out.parts.push_back(static_cast<int32_t>(out.subparts.size()));
    for (size_t s = sfirst; s < send; ++s) {
      size_t first = 0, end = 0;
      span(*d, s, &first, &end);
      size_t start = out.points.size();
      out.subparts.push_back(static_cast<int32_t>(start));
      // Points skip the repeat test below, so two points at the same place both stay.
      if (d->entity == HX_ENTITY_POINT) {
        if (end - first != 1) return HX_INVALID_PART_OFFSETS;
        take(first);
        continue;
      }
      for (size_t i = first; i < end; ++i) {
        // Compares with the last point kept, and only within this subpart, so (0,0) (0,0) (1,0)
        // becomes (0,0) (1,0). The first of a run stays, with its z and m.
        if (out.points.size() > start && same_xy(out.points.back(), d->points[i])) continue;
        take(i);
      }
      if (d->entity == HX_ENTITY_AREA) {
        // The first source point is always kept, so repeating it closes the ring, z and m
        // included.
        if (out.points.size() - start >= 2 && !same_xy(out.points[start], out.points.back())) take(first);
        // A triangle A B C closes to A B C A, four points, and passes; A B closes to A B A, three,
        // and is refused.
        if (out.points.size() - start < 4) return HX_TOO_FEW_POINTS;
      } else if (out.points.size() - start < 2) {
        return HX_TOO_FEW_POINTS;
      }
    }
  }
  *d = std::move(out);
  return 0;
}

// Expects data that clean_subparts has accepted. Rings may already be reversed when the check then
// fails.
int orient_and_check(ShapeData* d) {
  if (d->points.empty()) return 0;
  if (d->entity == HX_ENTITY_AREA) {
    int rc = orient_rings(d);
    if (rc != 0) return rc;
  }
  return check_geometry(*d);
}

// After a failure *d may be partly normalised, so callers should not use it.
int normalize(ShapeData* d) {
  try {
    int rc = clean_subparts(d);
    return rc != 0 ? rc : orient_and_check(d);
  } catch (const std::bad_alloc&) {
    return HX_OUT_OF_MEMORY;
  }
}

}  // namespace hx

extern "C" {

int HxsShapeVerify(HxShape* shape) {
  if (!shape) return HX_INVALID_SHAPE;
  // A shape without points becomes a verified nil shape without being loaded; a negative count is
  // an error.
  if (shape->numofpts <= 0) {
    if (shape->numofpts < 0) return HX_INVALID_PART_OFFSETS;
    shape->entity = HX_ENTITY_NIL;
    shape->flags &= ~HX_SHAPE_UNVERIFIED;
    hx::compute_active(shape);
    return 0;
  }
  hx::ShapeData data;
  int rc = hx::load_shape(shape, &data);
  if (rc != 0) return rc;
  // Kept to tell whether normalising changed anything.
  hx::ShapeData before;
  try {
    before = data;
  } catch (const std::bad_alloc&) {
    return HX_OUT_OF_MEMORY;
  }
  rc = hx::normalize(&data);
  if (rc != 0) return rc;
  // z and m need no comparison of their own, as normalising moves, drops or repeats them only
  // together with their points.
  bool unchanged = data.points.size() == before.points.size() &&
                   std::equal(data.points.begin(), data.points.end(), before.points.begin(),
                              [](const HxSystemPoint& a, const HxSystemPoint& b) { return a.x == b.x && a.y == b.y; }) &&
                   data.parts == before.parts && data.subparts == before.subparts;
  if (unchanged) {
    // Nothing moved: keep the arrays and the compressed form, which still describes the shape.
    shape->flags &= ~HX_SHAPE_UNVERIFIED;
    hx::compute_active(shape);
    return 0;
  }
  return hx::store_shape(data, shape);
}

// Path i runs from its offset up to the next one, the last path up to num_points: offsets {0, 3}
// with 5 points give points 0 to 2 and 3 to 4. path_offsets may be null for a single path. *simple
// is written only on success.
int HxsLinesAreSimple(int32_t num_points, int32_t num_paths, const int32_t* path_offsets, const HxPoint* points,
                      int32_t multi, int32_t* simple) {
  if (!points || !simple || (num_paths > 1 && !path_offsets)) return HX_INVALID_POINTER;
  if (num_paths < 1 || num_points < 1 || (multi == 0 && num_paths != 1)) return HX_INVALID_PARAMETER;
  // One segment cannot cross itself (one of no length is simple too): the common street segment is answered
  // without building it for GEOS.
  if (num_paths == 1 && num_points == 2 && (path_offsets == nullptr || path_offsets[0] == 0)) {
    *simple = 1;
    return 0;
  }
  GEOSContextHandle_t ctx = hx::geos_context();
  if (!ctx) return HX_OUT_OF_MEMORY;
  try {
    std::vector<GEOSGeometry*> lines;
    // Until a collection or the holder takes them, the lines belong to this function, so the early
    // returns in the loop must free those already built.
    auto release = [&] {
      for (GEOSGeometry* g : lines) GEOSGeom_destroy_r(ctx, g);
    };
    std::vector<double> xy;
    for (int32_t i = 0; i < num_paths; ++i) {
      int32_t first = path_offsets ? path_offsets[i] : 0;
      int32_t end = i + 1 < num_paths ? path_offsets[i + 1] : num_points;
      // Checked before any point is read, so a bad offset cannot index outside points.
      if (first < 0 || end <= first || end > num_points) {
        release();
        return HX_INVALID_PART_OFFSETS;
      }
      xy.clear();
      for (int32_t k = first; k < end; ++k) {
        xy.push_back(points[k].x);
        xy.push_back(points[k].y);
      }
      // GEOS takes no one-point line: the point twice is the same zero-length line.
      if (end - first == 1) {
        xy.push_back(points[first].x);
        xy.push_back(points[first].y);
      }
      GEOSCoordSequence* seq = GEOSCoordSeq_copyFromBuffer_r(ctx, xy.data(), static_cast<unsigned>(xy.size() / 2), 0, 0);
      // The line string takes over seq, so seq is not destroyed separately.
      GEOSGeometry* line = seq ? GEOSGeom_createLineString_r(ctx, seq) : nullptr;
      if (!line) {
        release();
        return HX_GEOS_FAILURE;
      }
      lines.push_back(line);
    }
    // With multi 0 there is exactly one path, so its line is the whole geometry.
    GEOSGeometry* g = lines[0];
    if (multi != 0) {
      // The lines belong to the collection from here on, also when GEOS fails to make it.
      g = GEOSGeom_createCollection_r(ctx, GEOS_MULTILINESTRING, lines.data(), static_cast<unsigned>(lines.size()));
      if (!g) return HX_GEOS_FAILURE;
    }
    hx::GeosGeometryPtr holder(g);
    char answer = GEOSisSimple_r(ctx, g);
    if (answer == 2) return HX_GEOS_FAILURE;
    *simple = answer == 1 ? 1 : 0;
    return 0;
  } catch (const std::bad_alloc&) {
    return HX_OUT_OF_MEMORY;
  }
}

}  // extern "C"
