// hx_geos.h: the bridge from shapes to GEOS inside libhx: the thread's GEOS context and GEOS geometries built
// from a shape's points in system units (exact below 2^53). Private to platform/hx/src (shapes, verification,
// relations).
#pragma once

#include <geos_c.h>

#include <memory>

#include "hx/hx.h"

namespace hx {

// The calling thread's GEOS context (made on first use, finished when the thread ends); null only when GEOS
// could not allocate one. Its error handler keeps the last message for geos_last_error().
GEOSContextHandle_t geos_context();

// The last error GEOS reported on this thread ("" when none).
const char* geos_last_error();

// Frees a geometry with the calling thread's context.
struct GeosGeometryDeleter {
  void operator()(GEOSGeometry* g) const;
};
using GeosGeometryPtr = std::unique_ptr<GEOSGeometry, GeosGeometryDeleter>;

// Builds the GEOS geometry of a shape in its system units (x/y only): nil -> empty collection; point ->
// Point or MultiPoint; line and simple line -> LineString or MultiLineString; area -> Polygon or MultiPolygon
// (first subpart of each part is the shell). *out receives it, owned by the caller (GEOSGeom_destroy_r with
// ctx). HX_INVALID_SHAPE, HX_INVALID_POINTER, HX_INVALID_ENTITY_TYPE, HX_INVALID_PART_OFFSETS,
// HX_GEOS_FAILURE (GEOS refused the coordinates, e.g. a ring with fewer than 4 points), HX_OUT_OF_MEMORY.
int shape_to_geos(GEOSContextHandle_t ctx, const HxShape* shape, GEOSGeometry** out);

// The coordinate sequence of points [first, first + count) of a shape, in system units.
GEOSCoordSequence* shape_sequence(GEOSContextHandle_t ctx, const HxShape* shape, int32_t first, int32_t count);

// First point index and point count of subpart s; false when the offsets are out of order or range.
bool subpart_span(const HxShape* shape, int32_t s, int32_t* first, int32_t* count);
// First subpart index and subpart count of part p; false when the offsets are out of order or range.
bool part_span(const HxShape* shape, int32_t p, int32_t* first, int32_t* count);

}  // namespace hx
