// hx_geos.cpp: the thread's GEOS context and GEOS geometries of shapes in system units.
// System values are handed to GEOS as doubles: exact below 2^53, which every generated shape respects.
#include "hx_geos.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace hx {

namespace {

// Turns a shape's offset arrays and integer points into GEOS geometries, using one GEOS context
// per thread. shape_to_geos chooses the collection type and calls make_part for each part;
// part_span and subpart_span turn offsets into checked ranges, and shape_sequence copies the x/y
// values of a range. The context and its last error text share a thread-local object, created the
// first time a thread asks for either.
struct ThreadGeos {
  GEOSContextHandle_t ctx = nullptr;
  std::string last_error;
  ThreadGeos() {
    ctx = GEOS_init_r();
    // GEOS keeps this pointer for its callbacks, so the object must not move while the context
    // lives; the thread_local in thread_geos() gives it a fixed address.
    if (ctx) GEOSContext_setErrorMessageHandler_r(ctx, &ThreadGeos::on_error, this);
  }
  ~ThreadGeos() {
    if (ctx) GEOS_finish_r(ctx);
  }
  static void on_error(const char* message, void* self) {
    try {
      static_cast<ThreadGeos*>(self)->last_error = message ? message : "";
    } catch (...) {
      // keep the previous message rather than fail inside GEOS
    }
  }
};

ThreadGeos& thread_geos() {
  thread_local ThreadGeos tg;
  return tg;
}

void destroy_all(GEOSContextHandle_t ctx, std::vector<GEOSGeometry*>& geoms) {
  for (GEOSGeometry* g : geoms) GEOSGeom_destroy_r(ctx, g);
  geoms.clear();
}

GEOSGeometry* make_part(GEOSContextHandle_t ctx, const HxShape* shape, int32_t part) {
  int32_t first_sub = 0, nsub = 0;
  // Requiring one subpart here is what makes rings[0] valid in the area case.
  if (!part_span(shape, part, &first_sub, &nsub) || nsub < 1) return nullptr;
  int32_t first = 0, count = 0;
  switch (shape->entity) {
    case HX_ENTITY_POINT: {
      if (!subpart_span(shape, first_sub, &first, &count) || count != 1) return nullptr;
      GEOSCoordSequence* seq = shape_sequence(ctx, shape, first, count);
      return seq ? GEOSGeom_createPoint_r(ctx, seq) : nullptr;
    }
    case HX_ENTITY_LINE:
    case HX_ENTITY_SIMPLE_LINE: {
      if (!subpart_span(shape, first_sub, &first, &count)) return nullptr;
      GEOSCoordSequence* seq = shape_sequence(ctx, shape, first, count);
      return seq ? GEOSGeom_createLineString_r(ctx, seq) : nullptr;
    }
    case HX_ENTITY_AREA: {
      std::vector<GEOSGeometry*> rings;
      for (int32_t s = first_sub; s < first_sub + nsub; ++s) {
        GEOSCoordSequence* seq = nullptr;
        // A bad span leaves seq null, so it takes the same cleanup path as a ring GEOS refuses.
        if (subpart_span(shape, s, &first, &count)) seq = shape_sequence(ctx, shape, first, count);
        GEOSGeometry* ring = seq ? GEOSGeom_createLinearRing_r(ctx, seq) : nullptr;
        if (!ring) {
          destroy_all(ctx, rings);
          return nullptr;
        }
        rings.push_back(ring);
      }
      GEOSGeometry* shell = rings[0];
      // With three subparts, rings[0] is the shell and two holes start at &rings[1]; with one
      // there is no rings[1] to point at, hence the null.
      GEOSGeometry* poly = GEOSGeom_createPolygon_r(ctx, shell, rings.size() > 1 ? &rings[1] : nullptr,
                                                   static_cast<unsigned>(rings.size() - 1));
      if (!poly) destroy_all(ctx, rings);  // ownership passes to GEOS only on success
      return poly;
    }
    default:
      return nullptr;
  }
}

}  // namespace

GEOSContextHandle_t geos_context() { return thread_geos().ctx; }

// The pointer refers to the thread's own string, so a later error can invalidate it. Success does
// not clear the text, so it may stem from an earlier call.
const char* geos_last_error() { return thread_geos().last_error.c_str(); }

void GeosGeometryDeleter::operator()(GEOSGeometry* g) const {
  if (g) GEOSGeom_destroy_r(geos_context(), g);
}

bool subpart_span(const HxShape* shape, int32_t s, int32_t* first, int32_t* count) {
  if (s < 0 || s >= shape->numofsubparts || !shape->subparts) return false;
  int32_t begin = shape->subparts[s];
  // The last subpart runs to the end of the points: offsets {0, 5} with 9 points give subpart 1
  // first = 5, count = 4.
  int32_t end = s + 1 < shape->numofsubparts ? shape->subparts[s + 1] : shape->numofpts;
  // Equal offsets pass and give a count of 0, so callers that need points must check the count.
  if (begin < 0 || end < begin || end > shape->numofpts) return false;
  *first = begin;
  *count = end - begin;
  return true;
}

bool part_span(const HxShape* shape, int32_t p, int32_t* first, int32_t* count) {
  if (p < 0 || p >= shape->numofparts || !shape->parts) return false;
  int32_t begin = shape->parts[p];
  // Same scheme one level up: parts {0, 2} with 3 subparts give part 0 two subparts and part 1 the
  // last one.
  int32_t end = p + 1 < shape->numofparts ? shape->parts[p + 1] : shape->numofsubparts;
  if (begin < 0 || end < begin || end > shape->numofsubparts) return false;
  *first = begin;
  *count = end - begin;
  return true;
}

GEOSCoordSequence* shape_sequence(GEOSContextHandle_t ctx, const HxShape* shape, int32_t first, int32_t count) {
  if (count < 0 || first < 0 || first + count > shape->numofpts) return nullptr;
  try {
    std::vector<double> xy(static_cast<size_t>(count) * 2);
    for (int32_t i = 0; i < count; ++i) {
      // Layout is x0, y0, x1, y1; widening the index before doubling keeps it from overflowing
      // int32_t.
      xy[2 * static_cast<size_t>(i)] = static_cast<double>(shape->points[first + i].x);
      xy[2 * static_cast<size_t>(i) + 1] = static_cast<double>(shape->points[first + i].y);
    }
    // GEOS copies the buffer, so xy may go out of scope; the two zeros say it holds no z or m.
    return GEOSCoordSeq_copyFromBuffer_r(ctx, xy.data(), static_cast<unsigned>(count), 0, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int shape_to_geos(GEOSContextHandle_t ctx, const HxShape* shape, GEOSGeometry** out) {
  if (!out) return HX_INVALID_POINTER;
  *out = nullptr;
  if (!shape) return HX_INVALID_SHAPE;
  if (!ctx) return HX_OUT_OF_MEMORY;
  int collection = 0;
  switch (shape->entity) {
    // Nil returns before the count checks below, which would refuse a shape without parts or
    // points.
    case HX_ENTITY_NIL:
      *out = GEOSGeom_createEmptyCollection_r(ctx, GEOS_GEOMETRYCOLLECTION);
      return *out ? 0 : HX_OUT_OF_MEMORY;
    case HX_ENTITY_POINT: collection = GEOS_MULTIPOINT; break;
    case HX_ENTITY_LINE:
    case HX_ENTITY_SIMPLE_LINE: collection = GEOS_MULTILINESTRING; break;
    case HX_ENTITY_AREA: collection = GEOS_MULTIPOLYGON; break;
    default: return HX_INVALID_ENTITY_TYPE;
  }
  if (shape->numofparts < 1 || shape->numofpts < 1 || !shape->points) return HX_INVALID_PART_OFFSETS;
  std::vector<GEOSGeometry*> parts;
  try {
    // Reserving up front means push_back in the loop cannot throw and strand geometries already
    // built.
    parts.reserve(static_cast<size_t>(shape->numofparts));
  } catch (const std::bad_alloc&) {
    return HX_OUT_OF_MEMORY;
  }
  for (int32_t p = 0; p < shape->numofparts; ++p) {
    GEOSGeometry* g = make_part(ctx, shape, p);
    if (!g) {
      destroy_all(ctx, parts);
      return HX_GEOS_FAILURE;
    }
    parts.push_back(g);
  }
  // One part is returned bare, such as a Polygon rather than a MultiPolygon of one.
  if (parts.size() == 1) {
    *out = parts[0];
    return 0;
  }
  *out = GEOSGeom_createCollection_r(ctx, collection, parts.data(), static_cast<unsigned>(parts.size()));
  if (!*out) {
    destroy_all(ctx, parts);
    return HX_GEOS_FAILURE;
  }
  return 0;
}

}  // namespace hx
