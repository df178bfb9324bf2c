// rq.h: librq, the projection layer over PROJ 9: coordinate systems from text or EPSG codes, their kind and
// unit, and x/y-ordered transformations between them. The shape library re-projects through it.
//
// Rules for the whole header:
// - Results are int: 0 success or one of the RQ_ codes below; the predicates answer 1 / 0.
// - A coordinate system (RqCoordSys) is immutable once made: its normalised text, EPSG code, kind and unit are
//   worked out at creation, so one handle may be read from any number of threads at once. Free it with
//   rq_cs_free.
// - PROJ contexts are per thread. A transformation (RqTransform) belongs to the thread that created it; another
//   thread makes its own from the same two coordinate systems.
// - Axis order is always x/y (longitude, latitude for geographic systems; easting, northing for projected ones),
//   whatever the authority's definition says.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum RqResult {
  RQ_OK = 0,
  RQ_INVALID_ARGUMENT = -1,  // null pointer, empty text, non-positive code, too small a buffer
  RQ_UNKNOWN_CS = -2,        // PROJ does not know the text or code, it is not a coordinate system, or PROJ
                             // cannot be loaded
  RQ_NO_MEMORY = -3,
  RQ_TRANSFORM_FAILED = -4,  // no operation between the two systems, a point could not be transformed, or
                             // PROJ cannot be loaded
};

// Unit kinds.
enum RqUnitKind { RQ_UNIT_LINEAR = 1, RQ_UNIT_ANGULAR = 2 };

// A unit of a coordinate system's axes. factor = metres per unit (linear) or radians per unit (angular).
// Lives inside its coordinate system: valid until that is freed.
typedef struct RqUnit {
  const char* name;  // as PROJ names it, e.g. "metre", "degree", "US survey foot"
  double factor;
  int kind;  // RqUnitKind
} RqUnit;

typedef struct RqCoordSys RqCoordSys;  // opaque
typedef struct RqTransform RqTransform;  // opaque

// Makes a coordinate system from any text PROJ reads as a CRS: WKT1, WKT2, "EPSG:n", a PROJ string, PROJJSON.
// *cs receives the new handle (null on failure). RQ_INVALID_ARGUMENT, RQ_UNKNOWN_CS, RQ_NO_MEMORY.
int rq_cs_from_text(const char* text, RqCoordSys** cs);

// Makes a coordinate system from an EPSG code. RQ_INVALID_ARGUMENT (code < 1), RQ_UNKNOWN_CS, RQ_NO_MEMORY.
int rq_cs_from_epsg(int32_t code, RqCoordSys** cs);

// The normalised text of a coordinate system: "EPSG:n" when the system is an EPSG one (its own identifier, or
// PROJ identifies it with full confidence), else one-line WKT2. Writes it with its terminator into buffer;
// RQ_INVALID_ARGUMENT when buffer is null or size cannot hold it (rq_cs_text_length() + 1 bytes are enough).
int rq_cs_to_text(const RqCoordSys* cs, char* buffer, size_t size);

// Length in bytes of the normalised text (without terminator); 0 for a null cs.
size_t rq_cs_text_length(const RqCoordSys* cs);

// The EPSG code of the coordinate system (see rq_cs_to_text), or 0 when it has none.
int32_t rq_cs_epsg(const RqCoordSys* cs);

// Frees a coordinate system; nothing for null.
void rq_cs_free(RqCoordSys* cs);

// 1 when the coordinate system is geographic (2D or 3D), else 0 (also for null).
int rq_geogcs_p(const RqCoordSys* cs);

// The angular unit of a geographic system; null for a projected system or null cs.
const RqUnit* rq_geogcs_unit(const RqCoordSys* cs);

// The linear unit of a projected (or any non-geographic) system; null for a geographic system or null cs.
const RqUnit* rq_projcs_unit(const RqCoordSys* cs);

// Metres per unit for a linear unit, radians per unit for an angular one; 0.0 for null.
double rq_unit_factor(const RqUnit* unit);

// Makes the transformation from src to dst (PROJ's crs_to_crs, normalised to x/y order) in the calling
// thread's context. RQ_INVALID_ARGUMENT, RQ_TRANSFORM_FAILED (no operation), RQ_NO_MEMORY.
int rq_transform_create(const RqCoordSys* src, const RqCoordSys* dst, RqTransform** t);

// Transforms count points in place; z may be null (then 0.0 is used as height and nothing is written back).
// Angular coordinates are in the system's own unit (degrees for EPSG:4326), never radians.
// RQ_TRANSFORM_FAILED when any point fails (the arrays may then be partly transformed), RQ_INVALID_ARGUMENT.
// Requires: the calling thread created t.
int rq_transform(RqTransform* t, int32_t count, double* x, double* y, double* z);

// Frees a transformation; nothing for null. Requires: the calling thread created t.
void rq_transform_free(RqTransform* t);

}  // extern "C"
