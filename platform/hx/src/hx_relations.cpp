// hx_relations.cpp: the envelope and exact stages of a spatial filter. The exact stage keeps the filter's
// GEOS geometry and prepared geometry in the filter record's work buffer between rows; every relation is GEOS's
// (prepared predicates, or one DE-9IM matrix when all relations or a pattern are wanted).
#include "hx/hx_relations.h"

#include <geos_c.h>

#include <new>

#include "hx_geos.h"
#include "hx_relations_internal.h"

namespace {

constexpr int kHolds = 0;
constexpr int kHoldsNot = -1;

using Envelope = HxSystemEnvelope;

bool empty_envelope(const Envelope& e) { return e.minx > e.maxx || e.miny > e.maxy; }

// Disjoint on signed 64-bit comparisons; an empty envelope meets nothing.
bool envelopes_disjoint(const Envelope& a, const Envelope& b) {
  return empty_envelope(a) || empty_envelope(b) || a.minx > b.maxx || a.miny > b.maxy || a.maxx < b.minx ||
         a.maxy < b.miny;
}

// inner lies in outer, edges included.
bool envelope_within(const Envelope& inner, const Envelope& outer) {
  return inner.minx >= outer.minx && inner.miny >= outer.miny && inner.maxx <= outer.maxx &&
         inner.maxy <= outer.maxy;
}

// inner lies in outer's interior.
bool envelope_inside(const Envelope& inner, const Envelope& outer) {
  return inner.minx > outer.minx && inner.miny > outer.miny && inner.maxx < outer.maxx && inner.maxy < outer.maxy;
}

bool envelopes_equal(const Envelope& a, const Envelope& b) {
  return a.minx == b.minx && a.miny == b.miny && a.maxx == b.maxx && a.maxy == b.maxy;
}

// A filter is a rectangle when its geometry is one polygon without holes whose closed ring of five points
// visits the four corners of the filter's envelope along axis-parallel edges.
bool is_rectangle(GEOSContextHandle_t ctx, const GEOSGeometry* geom, const Envelope& env) {
  const GEOSGeometry* poly = geom;
  int type = GEOSGeomTypeId_r(ctx, geom);
  if (type == GEOS_MULTIPOLYGON) {
    if (GEOSGetNumGeometries_r(ctx, geom) != 1) return false;
    poly = GEOSGetGeometryN_r(ctx, geom, 0);
  } else if (type != GEOS_POLYGON) {
    return false;
  }
  if (empty_envelope(env) || env.minx == env.maxx || env.miny == env.maxy) return false;
  if (GEOSGetNumInteriorRings_r(ctx, poly) != 0) return false;
  const GEOSGeometry* ring = GEOSGetExteriorRing_r(ctx, poly);
  const GEOSCoordSequence* seq = ring != nullptr ? GEOSGeom_getCoordSeq_r(ctx, ring) : nullptr;
  unsigned int n = 0;
  if (seq == nullptr || GEOSCoordSeq_getSize_r(ctx, seq, &n) == 0 || n != 5) return false;
  double x[5], y[5];
  unsigned corners = 0;
  for (unsigned int i = 0; i < 5; ++i) {
    if (GEOSCoordSeq_getXY_r(ctx, seq, i, &x[i], &y[i]) == 0) return false;
    bool xmax = x[i] == double(env.maxx), ymax = y[i] == double(env.maxy);
    if (!(xmax || x[i] == double(env.minx)) || !(ymax || y[i] == double(env.miny))) return false;
    corners |= 1u << (int(xmax) | int(ymax) << 1);
  }
  for (unsigned int i = 0; i < 4; ++i) {
    if ((x[i] == x[i + 1]) == (y[i] == y[i + 1])) return false;
  }
  return corners == 0xF;
}

}  // namespace

namespace hx {

void release_spec_work(GEOSContextHandle_t ctx, SpecWork* w) {
  if (w->prepared != nullptr) GEOSPreparedGeom_destroy_r(ctx, w->prepared);
  if (w->geom != nullptr) GEOSGeom_destroy_r(ctx, w->geom);
  w->prepared = nullptr;
  w->geom = nullptr;
  w->shape = nullptr;
}

// The filter record's work buffer with the filter's geometry, prepared once per filter shape; a record whose word 0 now
// names another shape gets its geometry rebuilt.
int spec_work(HxFeatureSpec* spec, GEOSContextHandle_t ctx, SpecWork** out) {
  auto* w = static_cast<SpecWork*>(spec->work);
  if (w == nullptr) {
    w = new (std::nothrow) SpecWork();
    if (w == nullptr) return HX_OUT_OF_MEMORY;
    spec->work = w;
  }
  if (w->shape != spec->shape || w->prepared == nullptr) {
    release_spec_work(ctx, w);
    GEOSGeometry* geom = nullptr;
    int rc = hx::shape_to_geos(ctx, spec->shape, &geom);
    if (rc != 0) return rc;
    const GEOSPreparedGeometry* prepared = GEOSPrepare_r(ctx, geom);
    if (prepared == nullptr) {
      GEOSGeom_destroy_r(ctx, geom);
      return HX_GEOS_FAILURE;
    }
    w->geom = geom;
    w->prepared = prepared;
    w->shape = spec->shape;
    w->dimension = GEOSGeom_getDimensions_r(ctx, geom);
    w->empty = GEOSisEmpty_r(ctx, geom) == 1;
    w->rectangle = !w->empty && is_rectangle(ctx, geom, spec->shape->envelope);
    ++w->prepared_builds;
  }
  *out = w;
  return 0;
}

}  // namespace hx

namespace {

using hx::SpecWork;

// DE-9IM cells in a 32-bit word: two bits per cell (F, 0, 1, 2), cell 0 lowest, and a presence bit so that a
// zero word reads "no matrix".
constexpr int32_t kMatrixPresent = 0x40000000;

int32_t encode_matrix(const char* im) {
  int32_t word = kMatrixPresent;
  for (int i = 0; i < 9; ++i) {
    int code = im[i] == '0' ? 1 : im[i] == '1' ? 2 : im[i] == '2' ? 3 : 0;
    word |= code << (2 * i);
  }
  return word;
}

void decode_matrix(int32_t word, char* im) {
  static const char kCell[] = {'F', '0', '1', '2'};
  for (int i = 0; i < 9; ++i) im[i] = kCell[(word >> (2 * i)) & 3];
  im[9] = 0;
}

// -1 when GEOS failed, else the match.
int matches(GEOSContextHandle_t ctx, const char* im, const char* pattern) {
  char r = GEOSRelatePatternMatch_r(ctx, im, pattern);
  return r == 2 ? -1 : r;
}

// The relation mask of two non-empty geometries from their DE-9IM matrix (envelopes overlap at least when the
// shapes meet; the caller adds what the envelopes say otherwise), by the same rules as GEOS's own
// named predicates (crosses, overlaps, touches and equals depend on the dimensions).
int mask_from_matrix(GEOSContextHandle_t ctx, const char* im, int dim_a, int dim_b, int32_t* mask) {
  struct Rule {
    int32_t bit;
    const char* pattern;
    bool applies;
  };
  const Rule rules[] = {
      {HX_MASK_DISJOINT, "FF*FF****", true},
      {HX_MASK_WITHIN, "T*F**F***", true},
      {HX_MASK_CONTAINS, "T*****FF*", true},
      {HX_MASK_EQUALS, "T*F**FFF*", dim_a == dim_b},
      {HX_MASK_TOUCHES, "FT*******", !(dim_a == 0 && dim_b == 0)},
      {HX_MASK_TOUCHES, "F**T*****", !(dim_a == 0 && dim_b == 0)},
      {HX_MASK_TOUCHES, "F***T****", !(dim_a == 0 && dim_b == 0)},
      {HX_MASK_CROSSES, "T*T******", dim_a < dim_b},
      {HX_MASK_CROSSES, "T*****T**", dim_a > dim_b},
      {HX_MASK_CROSSES, "0********", dim_a == 1 && dim_b == 1},
      {HX_MASK_OVERLAPS, "T*T***T**", dim_a == dim_b && dim_a != 1},
      {HX_MASK_OVERLAPS, "1*T***T**", dim_a == 1 && dim_b == 1},
  };
  int32_t m = 0;
  for (const Rule& r : rules) {
    if (!r.applies || (m & r.bit) != 0) continue;
    int hit = matches(ctx, im, r.pattern);
    if (hit < 0) return HX_GEOS_FAILURE;
    if (hit == 1) m |= r.bit;
  }
  if ((m & HX_MASK_DISJOINT) == 0) m |= HX_MASK_INTERSECTS | HX_MASK_ENVELOPES_OVERLAP;
  if (im[0] != 'F') m |= HX_MASK_INTERIORS_INTERSECT;
  *mask = m;
  return 0;
}

// The mask when either geometry is empty: GEOS's own predicates decide (a matrix says nothing of equality).
int mask_of_empty(GEOSContextHandle_t ctx, const GEOSGeometry* a, const GEOSGeometry* b, int32_t* mask) {
  char disjoint = GEOSDisjoint_r(ctx, a, b), equals = GEOSEquals_r(ctx, a, b);
  if (disjoint == 2 || equals == 2) return HX_GEOS_FAILURE;
  *mask = (disjoint == 1 ? HX_MASK_DISJOINT : 0) | (equals == 1 ? HX_MASK_EQUALS : 0);
  return 0;
}

int32_t method_bit(int32_t method) {
  switch (method) {
    case HX_SM_ENVP:
    case HX_SM_ENVELOPE_ONLY: return HX_MASK_ENVELOPES_OVERLAP;
    case HX_SM_INTERSECTS:
    case HX_SM_COMPUTE_ALL: return HX_MASK_INTERSECTS;
    case HX_SM_CROSSES: return HX_MASK_CROSSES;
    case HX_SM_TOUCHES: return HX_MASK_TOUCHES;
    case HX_SM_OVERLAPS: return HX_MASK_OVERLAPS;
    case HX_SM_WITHIN: return HX_MASK_WITHIN;
    case HX_SM_CONTAINS: return HX_MASK_CONTAINS;
    case HX_SM_EQUALS: return HX_MASK_EQUALS;
    case HX_SM_DISJOINT: return HX_MASK_DISJOINT;
    default: return 0;
  }
}

// One relation through the filter's prepared geometry (equals has no prepared form).
int prepared_predicate(GEOSContextHandle_t ctx, const SpecWork* w, const GEOSGeometry* g, int32_t method) {
  switch (method) {
    case HX_SM_INTERSECTS:
    case HX_SM_COMPUTE_ALL: return GEOSPreparedIntersects_r(ctx, w->prepared, g);
    case HX_SM_CROSSES: return GEOSPreparedCrosses_r(ctx, w->prepared, g);
    case HX_SM_TOUCHES: return GEOSPreparedTouches_r(ctx, w->prepared, g);
    case HX_SM_OVERLAPS: return GEOSPreparedOverlaps_r(ctx, w->prepared, g);
    case HX_SM_WITHIN: return GEOSPreparedWithin_r(ctx, w->prepared, g);
    case HX_SM_CONTAINS: return GEOSPreparedContains_r(ctx, w->prepared, g);
    case HX_SM_EQUALS: return GEOSEquals_r(ctx, w->geom, g);
    case HX_SM_DISJOINT: return GEOSPreparedDisjoint_r(ctx, w->prepared, g);
    default: return 2;
  }
}

struct GeomGuard {
  GEOSContextHandle_t ctx;
  GEOSGeometry* g = nullptr;
  ~GeomGuard() {
    if (g != nullptr) GEOSGeom_destroy_r(ctx, g);
  }
};

}  // namespace

extern "C" int HxsEnvSect(HxFeatureSpec* spec, const HxSystemEnvelope* candidate, int32_t method) {
  if (spec == nullptr || spec->shape == nullptr || candidate == nullptr) return HX_INVALID_POINTER;
  if (!HxSearchMethodKnown(method)) return HX_INVALID_SEARCH_METHOD;
  const Envelope& env = *candidate;
  const Envelope& filter = spec->shape->envelope;
  bool disjoint = envelopes_disjoint(env, filter);
  switch (method) {
    case HX_SM_ENVP:
    case HX_SM_ENVELOPE_ONLY: return disjoint ? HX_ENVSECT_FAILS : HX_ENVSECT_PROVES;
    case HX_SM_RELATION: return HX_ENVSECT_UNDECIDED;  // a pattern may ask for anything
    case HX_SM_DISJOINT:
      if (disjoint) return HX_ENVSECT_PROVES;
      break;
    default:
      if (disjoint) return HX_ENVSECT_FAILS;
  }
  // Operands' extents must nest for within and contains, and agree for equals.
  if (method == HX_SM_WITHIN && !envelope_within(filter, env)) return HX_ENVSECT_FAILS;
  if (method == HX_SM_CONTAINS && !envelope_within(env, filter)) return HX_ENVSECT_FAILS;
  if (method == HX_SM_EQUALS && !envelopes_equal(env, filter)) return HX_ENVSECT_FAILS;
  if (method == HX_SM_WITHIN || method == HX_SM_EQUALS || !envelope_within(env, filter)) {
    return HX_ENVSECT_UNDECIDED;
  }
  // The candidate lies in the filter's envelope: a rectangle filter decides on its own.
  SpecWork* w = nullptr;
  int rc = hx::spec_work(spec, hx::geos_context(), &w);
  if (rc != 0) return rc;
  if (!w->rectangle) return HX_ENVSECT_UNDECIDED;
  bool interior = envelope_inside(env, filter);
  switch (method) {
    case HX_SM_INTERSECTS:
    case HX_SM_COMPUTE_ALL: return HX_ENVSECT_PROVES;
    case HX_SM_DISJOINT: return HX_ENVSECT_FAILS;
    case HX_SM_CONTAINS: return interior ? HX_ENVSECT_PROVES : HX_ENVSECT_UNDECIDED;
    default:  // crosses, touches, overlaps: nothing of the candidate reaches the filter's boundary or outside
      return interior ? HX_ENVSECT_FAILS : HX_ENVSECT_UNDECIDED;
  }
}

extern "C" int HxsSrchComp(HxFeatureSpec* spec, HxShape* feature, int32_t method, int32_t* entry,
                           int32_t* work, int32_t mask_flag) {
  if (spec == nullptr || spec->shape == nullptr || feature == nullptr || entry == nullptr) {
    return HX_INVALID_POINTER;
  }
  if (!HxSearchMethodKnown(method)) return HX_INVALID_SEARCH_METHOD;
  if (method == HX_SM_RELATION && work == nullptr) return HX_INVALID_POINTER;
  bool want_mask = mask_flag != 0 || method == HX_SM_COMPUTE_ALL;
  const Envelope& fenv = spec->shape->envelope;
  const Envelope& cenv = feature->envelope;
  if ((method == HX_SM_ENVP || method == HX_SM_ENVELOPE_ONLY) && !want_mask) {
    return envelopes_disjoint(fenv, cenv) ? kHoldsNot : kHolds;
  }
  // Disjoint envelopes decide without geometry, unless a matrix is asked for. An empty (unset) envelope
  // decides nothing here: the geometry does.
  bool envelopes_known = !empty_envelope(fenv) && !empty_envelope(cenv);
  if (method != HX_SM_RELATION && envelopes_known && envelopes_disjoint(fenv, cenv)) {
    if (want_mask) *entry = HX_MASK_DISJOINT;
    return method == HX_SM_DISJOINT ? kHolds : kHoldsNot;
  }
  GEOSContextHandle_t ctx = hx::geos_context();
  SpecWork* w = nullptr;
  int rc = hx::spec_work(spec, ctx, &w);
  if (rc != 0) return rc;
  GeomGuard candidate{ctx};
  rc = hx::shape_to_geos(ctx, feature, &candidate.g);
  if (rc != 0) return rc;

  if (method == HX_SM_RELATION || want_mask) {
    char* im = GEOSRelate_r(ctx, w->geom, candidate.g);
    if (im == nullptr) return HX_GEOS_FAILURE;
    int32_t mask = 0;
    if (w->empty || GEOSisEmpty_r(ctx, candidate.g) == 1) {
      rc = mask_of_empty(ctx, w->geom, candidate.g, &mask);
    } else {
      rc = mask_from_matrix(ctx, im, w->dimension, GEOSGeom_getDimensions_r(ctx, candidate.g), &mask);
      if (envelopes_known && !envelopes_disjoint(fenv, cenv)) mask |= HX_MASK_ENVELOPES_OVERLAP;
    }
    if (method == HX_SM_RELATION) *work = encode_matrix(im);
    GEOSFree_r(ctx, im);
    if (rc != 0) return rc;
    if (want_mask) *entry = mask;
    if (method == HX_SM_RELATION) return kHolds;
    return (mask & method_bit(method)) != 0 ? kHolds : kHoldsNot;
  }
  int r = prepared_predicate(ctx, w, candidate.g, method);
  if (r == 2) return HX_GEOS_FAILURE;
  return r == 1 ? kHolds : kHoldsNot;
}

extern "C" int HxEvaluateRelation(int32_t, int32_t, int32_t*, int32_t* work, const char16_t* relation) {
  if (work == nullptr || relation == nullptr) return HX_INVALID_POINTER;
  char pattern[10];
  for (int i = 0; i < 9; ++i) {
    char16_t c = relation[i];
    if (c == u't' || c == u'f') c = char16_t(c - 32);
    if (c != u'T' && c != u'F' && c != u'*' && c != u'0' && c != u'1' && c != u'2') {
      return HX_INVALID_SEARCH_METHOD;
    }
    pattern[i] = char(c);
  }
  if (relation[9] != 0) return HX_INVALID_SEARCH_METHOD;
  pattern[9] = 0;
  if ((*work & kMatrixPresent) == 0) return HX_INVALID_PARAMETER;
  char im[10];
  decode_matrix(*work, im);
  int hit = matches(hx::geos_context(), im, pattern);
  return hit < 0 ? HX_GEOS_FAILURE : hit;
}

extern "C" void HxsFreeSpecWork(HxFeatureSpec* spec) {
  if (spec == nullptr || spec->work == nullptr) return;
  auto* w = static_cast<SpecWork*>(spec->work);
  hx::release_spec_work(hx::geos_context(), w);
  delete w;
  spec->work = nullptr;
}
