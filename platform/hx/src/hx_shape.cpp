// hx_shape.cpp: shape records: life cycle, storage of a built geometry, the active extent and ranges, the
// queries and yes/no answers, and the summary-byte writers.
// Arrays are malloc'd so that the support library's codec may grow or free the compressed buffer as well.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#include "hx_geos.h"
#include "hx_internal.h"

namespace hx {

namespace {

// Keeps shape records: points in integer system units, optional z and m arrays, part and subpart
// offsets, and a compressed form. load_shape copies a record into a ShapeData, store_shape copies
// one back, and view_of lends one out as a record without copying. Part offsets count subparts and
// subpart offsets count points, so select_points turns a 1-based part and subpart into a point
// range, and queries convert that range to plane coordinates through the shape's own coordref. The
// cached envelope and ranges do not follow the arrays by themselves: compute_active has to run
// after the points, z, m or their flags change.
template <typename T>
T* copy_array(const T* src, size_t n) {
  if (n == 0) return nullptr;
  T* p = static_cast<T*>(std::malloc(n * sizeof(T)));
  if (p) std::memcpy(p, src, n * sizeof(T));
  return p;
}

// A null result means either that there was nothing to copy or that malloc failed. Callers must
// look at the source again to tell the two apart, as HxShapeDuplicate does.
void* copy_bytes(const void* src, size_t n) {
  if (!src || n == 0) return nullptr;
  void* p = std::malloc(n);
  if (p) std::memcpy(p, src, n);
  return p;
}

// Frees the point, z, m and offset arrays and the compressed form (pointers left dangling for the caller).
void free_geometry(HxShape* shape) {
  std::free(shape->points);
  std::free(shape->z);
  std::free(shape->m);
  std::free(shape->parts);
  std::free(shape->subparts);
  std::free(shape->comp.data);
  // Reset at once, because store_shape gives the other pointers new arrays right after this call
  // but does not assign comp.
  shape->comp = HxCompressedBuffer{};
}

// Empties the geometry by setting the counts to zero. The points, parts and subparts arrays stay
// allocated with their capacities, and the coordref, fid and annotation stay too. The compressed
// form is left to the caller.
void set_nil_geometry(HxShape* shape) {
  shape->numofpts = 0;
  shape->numofparts = 0;
  shape->numofsubparts = 0;
  shape->entity = HX_ENTITY_NIL;
  shape->flags &= ~(HX_SHAPE_HAS_Z | HX_SHAPE_HAS_M | HX_SHAPE_UNVERIFIED);
  std::free(shape->z);
  std::free(shape->m);
  shape->z = nullptr;
  shape->m = nullptr;
  // Has to come after numofpts became 0, so that the envelope and the ranges take their empty
  // values.
  compute_active(shape);
}

}  // namespace

// The record borrows the vectors' memory: it must not be released, written through or used after
// data changes or dies. It has no coordref and no cached extent, and the vector sizes must fit
// int32_t.
HxShape view_of(const ShapeData& data) {
  HxShape v{};
  v.entity = data.entity;
  v.numofpts = static_cast<int32_t>(data.points.size());
  v.numofparts = static_cast<int32_t>(data.parts.size());
  v.numofsubparts = static_cast<int32_t>(data.subparts.size());
  v.points = const_cast<HxSystemPoint*>(data.points.data());
  v.parts = const_cast<int32_t*>(data.parts.data());
  v.subparts = const_cast<int32_t*>(data.subparts.data());
  v.z = data.has_z ? const_cast<double*>(data.z.data()) : nullptr;
  v.m = data.has_m ? const_cast<double*>(data.m.data()) : nullptr;
  v.flags = (data.has_z ? HX_SHAPE_HAS_Z : 0) | (data.has_m ? HX_SHAPE_HAS_M : 0);
  return v;
}

// Replaces whatever data held before. Only counts and null arrays are checked here; the offset
// values themselves are copied as they are.
int load_shape(const HxShape* shape, ShapeData* data) {
  // Has to precede the casts to size_t below, where a count of -1 would become a huge length.
  if (shape->numofpts < 0 || shape->numofparts < 0 || shape->numofsubparts < 0) return HX_INVALID_PART_OFFSETS;
  if ((shape->numofpts > 0 && !shape->points) || (shape->numofparts > 0 && !shape->parts) ||
      (shape->numofsubparts > 0 && !shape->subparts))
    return HX_INVALID_PART_OFFSETS;
  try {
    data->entity = shape->entity;
    // Both the flag and the array are needed, so a flag without an array loads as a shape without
    // z.
    data->has_z = (shape->flags & HX_SHAPE_HAS_Z) && shape->z;
    data->has_m = (shape->flags & HX_SHAPE_HAS_M) && shape->m;
    size_t n = static_cast<size_t>(shape->numofpts);
    data->points.assign(shape->points, shape->points + n);
    // A pair of null pointers is an empty range, which also clears z values left in data from an
    // earlier load.
    data->z.assign(data->has_z ? shape->z : nullptr, data->has_z ? shape->z + n : nullptr);
    data->m.assign(data->has_m ? shape->m : nullptr, data->has_m ? shape->m + n : nullptr);
    data->parts.assign(shape->parts, shape->parts + shape->numofparts);
    data->subparts.assign(shape->subparts, shape->subparts + shape->numofsubparts);
  } catch (const std::bad_alloc&) {
    // Some of the vectors may already be filled at this point, so data must not be used after this
    // code.
    return HX_OUT_OF_MEMORY;
  }
  return 0;
}

// Copies all arrays before it frees any of the shape's own, so running out of memory leaves the
// shape as it was. With has_z or has_m set, that vector must hold one value per point.
int store_shape(const ShapeData& data, HxShape* shape) {
  size_t n = data.points.size();
  HxSystemPoint* pts = copy_array(data.points.data(), n);
  double* z = data.has_z ? copy_array(data.z.data(), n) : nullptr;
  double* m = data.has_m ? copy_array(data.m.data(), n) : nullptr;
  int32_t* parts = copy_array(data.parts.data(), data.parts.size());
  int32_t* subparts = copy_array(data.subparts.data(), data.subparts.size());
  // copy_array also returns null for an empty array, so a null counts as a failure only where
  // there was something to copy.
  if ((n && !pts) || (data.has_z && n && !z) || (data.has_m && n && !m) || (!data.parts.empty() && !parts) ||
      (!data.subparts.empty() && !subparts)) {
    std::free(pts);
    std::free(z);
    std::free(m);
    std::free(parts);
    std::free(subparts);
    return HX_OUT_OF_MEMORY;
  }
  // From here on nothing can fail. The compressed form goes as well, since it belongs to the
  // geometry being replaced.
  free_geometry(shape);
  shape->points = pts;
  shape->z = z;
  shape->m = m;
  shape->parts = parts;
  shape->subparts = subparts;
  shape->numofpts = static_cast<int32_t>(n);
  shape->numofparts = static_cast<int32_t>(data.parts.size());
  shape->numofsubparts = static_cast<int32_t>(data.subparts.size());
  shape->points_capacity = static_cast<int32_t>(n);
  shape->parts_capacity = shape->numofparts;
  shape->subparts_capacity = shape->numofsubparts;
  // A geometry without points is stored as nil whatever entity the data names.
  shape->entity = n == 0 ? HX_ENTITY_NIL : data.entity;
  // Clearing HX_SHAPE_UNVERIFIED marks the stored geometry as verified, although nothing is
  // checked here: callers must pass data that already meets the rules.
  shape->flags &= ~(HX_SHAPE_HAS_Z | HX_SHAPE_HAS_M | HX_SHAPE_UNVERIFIED);
  if (data.has_z) shape->flags |= HX_SHAPE_HAS_Z;
  if (data.has_m) shape->flags |= HX_SHAPE_HAS_M;
  // Runs after the flags are set, because the z and m ranges are computed only when their flag is
  // present.
  compute_active(shape);
  return 0;
}

// Bounds of count points from the 0-based index first. The caller makes sure that the range lies
// within the array.
HxSystemEnvelope points_envelope(const HxSystemPoint* points, int32_t first, int32_t count) {
  if (count < 1) return empty_system_envelope();
  // Starts inside out, so the first point replaces all four bounds. Without the count check above,
  // this inverted box would be returned for an empty range.
  HxSystemEnvelope env{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  for (int32_t i = first; i < first + count; ++i) {
    env.minx = std::min(env.minx, points[i].x);
    env.miny = std::min(env.miny, points[i].y);
    env.maxx = std::max(env.maxx, points[i].x);
    env.maxy = std::max(env.maxy, points[i].y);
  }
  return env;
}

// Recomputes envelope, its copy in minx to maxy, and the z and m ranges from the arrays. It scans
// all points, so its cost grows with the shape.
void compute_active(HxShape* shape) {
  if (shape->numofpts <= 0 || !shape->points) {
    shape->envelope = empty_system_envelope();
    // The two forms of the extent differ for an empty shape: these four are 0, while envelope
    // holds the special empty value.
    shape->minx = shape->miny = shape->maxx = shape->maxy = 0;
    shape->minz = shape->maxz = shape->minm = shape->maxm = unset_range();
    return;
  }
  HxSystemEnvelope env = points_envelope(shape->points, 0, shape->numofpts);
  shape->envelope = env;
  shape->minx = env.minx;
  shape->miny = env.miny;
  shape->maxx = env.maxx;
  shape->maxy = env.maxy;
  auto range = [&](const double* values, bool present, double* lo, double* hi) {
    if (!present || !values) {
      *lo = *hi = unset_range();
      return;
    }
    // NaN is the neutral start for fmin and fmax. Values {NaN, 1.5, 3} give 1.5 to 3, and a range
    // in which all values are NaN stays NaN, which is not the same as the unset value above.
    double a = std::numeric_limits<double>::quiet_NaN(), b = a;
    for (int32_t i = 0; i < shape->numofpts; ++i) {
      a = std::fmin(a, values[i]);  // fmin/fmax skip NaN values
      b = std::fmax(b, values[i]);
    }
    *lo = a;
    *hi = b;
  };
  range(shape->z, shape->flags & HX_SHAPE_HAS_Z, &shape->minz, &shape->maxz);
  range(shape->m, shape->flags & HX_SHAPE_HAS_M, &shape->minm, &shape->maxm);
}

// Frees what the record owns but not the record itself, which may be on the caller's stack.
// Zeroing it afterwards makes a second release harmless and leaves it fit for HxsShapeInit.
void release_shape(HxShape* shape) {
  free_geometry(shape);
  std::free(shape->annotation);
  std::free(shape->second_block);
  HxCoordRefFree(shape->coordref);
  std::memset(static_cast<void*>(shape), 0, sizeof *shape);
}

}  // namespace hx

namespace {

// Copies cr into a new reference for a shape (null for null).
int own_copy(const HxCoordRef* cr, HxCoordRef** out) {
  *out = nullptr;
  if (!cr) return 0;
  int rc = HxCoordRefCreate(out);
  if (rc != 0) return rc;
  HxCoordRefDuplicate(cr, *out);
  return 0;
}

// First point and count of the selection (part p, subpart s; 0 = all) of a shape.
int select_points(const HxShape* shape, int32_t part, int32_t subpart, int32_t* first, int32_t* count) {
  // Part 0 means the whole shape, so a subpart number has no part to refer to and is refused.
  if (part == 0) {
    if (subpart != 0) return HX_INVALID_PARAMETER;
    *first = 0;
    *count = shape->numofpts;
    return 0;
  }
  int32_t sub_first = 0, sub_count = 0;
  // Callers count parts from 1 while part_span counts from 0. The span it returns is in subparts,
  // not points.
  if (part < 0 || !hx::part_span(shape, part - 1, &sub_first, &sub_count)) return HX_INVALID_PARAMETER;
  if (subpart == 0) {
    int32_t a = 0, na = 0, b = 0, nb = 0;
    // A whole part runs from the start of its first subpart to the end of its last. With rings at
    // points 0 and 5 of 5 points each, a = 0, b = 5 and nb = 5, giving a count of 5 + 5 - 0 = 10.
    if (sub_count < 1 || !hx::subpart_span(shape, sub_first, &a, &na) ||
        !hx::subpart_span(shape, sub_first + sub_count - 1, &b, &nb))
      return HX_INVALID_PART_OFFSETS;
    *first = a;
    *count = b + nb - a;
    return 0;
  }
  // The subpart is numbered within its part. If part 2 starts at subpart index 2, its subpart 1 is
  // index 2 + 1 - 1 = 2.
  if (subpart < 0 || subpart > sub_count) return HX_INVALID_PARAMETER;
  if (!hx::subpart_span(shape, sub_first + subpart - 1, first, count)) return HX_INVALID_PART_OFFSETS;
  return 0;
}

bool shape_units(const HxShape* shape) { return shape->coordref && hx::units_ok(shape->coordref->xyunits); }

// Dereferences coordref unchecked, so callers first make sure of it, through shape_units or a
// check of their own.
HxPoint plane_point(const HxShape* shape, int32_t i) {
  const HxCoordRef* cr = shape->coordref;
  return HxPoint{hx::to_plane(shape->points[i].x, cr->falsex, cr->xyunits),
                 hx::to_plane(shape->points[i].y, cr->falsey, cr->xyunits)};
}

// Writes count values of width bytes each and moves the cursor past them. The width must not
// exceed 8, and the caller provides room for count * width bytes. A refused call leaves the cursor
// where it was.
int write_le(char** cursor, int32_t byte_order, int32_t count, const void* values, size_t width) {
  if (!cursor || !*cursor || (count > 0 && !values)) return HX_INVALID_POINTER;
  if (byte_order != 0 || count < 0) return HX_INVALID_PARAMETER;
  const unsigned char* src = static_cast<const unsigned char*>(values);
  unsigned char* dst = reinterpret_cast<unsigned char*>(*cursor);
  for (int32_t i = 0; i < count; ++i) {
    uint64_t v = 0;
    std::memcpy(&v, src + static_cast<size_t>(i) * width, width);  // host is little-endian; bytes by shift
    for (size_t b = 0; b < width; ++b) *dst++ = static_cast<unsigned char>(v >> (8 * b));
  }
  *cursor = reinterpret_cast<char*>(dst);
  return 0;
}

}  // namespace

extern "C" {

int HxShapeCreate(const HxCoordRef* cr, HxShape** shape) {
  if (!shape) return HX_INVALID_POINTER;
  *shape = static_cast<HxShape*>(std::calloc(1, sizeof(HxShape)));
  if (!*shape) return HX_OUT_OF_MEMORY;
  // The record must already be zeroed by calloc here, because HxsShapeInit releases the old
  // contents before it sets new ones.
  int rc = HxsShapeInit(*shape, cr);
  if (rc != 0) {
    std::free(*shape);
    *shape = nullptr;
  }
  return rc;
}

void HxShapeFree(HxShape* shape) {
  if (!shape) return;
  hx::release_shape(shape);
  std::free(shape);
}

void HxShapeFreeArray(int32_t count, HxShape** shapes) {
  if (!shapes) return;
  for (int32_t i = 0; i < count; ++i) {
    HxShapeFree(shapes[i]);
    // Entries are set to null, so that freeing the same array again does nothing. The array itself
    // stays with the caller.
    shapes[i] = nullptr;
  }
}

// The record must be zeroed or have been initialised before, since the pointers it holds are
// freed. The shape ends up nil, with fid -1 and its own copy of cr, or no reference if cr is null.
int HxsShapeInit(HxShape* shape, const HxCoordRef* cr) {
  if (!shape) return HX_INVALID_SHAPE;
  HxCoordRef* copy = nullptr;
  // Copied before the release, so cr may be the shape's own coordref, and a failure here leaves
  // the shape untouched.
  int rc = own_copy(cr, &copy);
  if (rc != 0) return rc;
  hx::release_shape(shape);
  shape->fid = -1;
  shape->coordref = copy;
  hx::compute_active(shape);
  return 0;
}

void HxsShapeClear(HxShape* shape) {
  if (shape) hx::release_shape(shape);
}

// Keeps the coordref, fid and annotation, so the shape can be filled again on the same grid.
int HxShapeMakeNil(HxShape* shape) {
  if (!shape) return HX_INVALID_SHAPE;
  hx::set_nil_geometry(shape);
  std::free(shape->comp.data);
  shape->comp = HxCompressedBuffer{};
  return 0;
}

// Builds a complete copy in tmp and only then releases dst, so a failure leaves dst as it was. On
// success dst loses all it held, its coordref included.
int HxShapeDuplicate(const HxShape* src, HxShape* dst) {
  if (!src || !dst) return HX_INVALID_POINTER;
  if (src == dst) return 0;
  HxShape tmp = *src;  // scalars; every owned pointer is replaced below
  size_t n = static_cast<size_t>(std::max(src->numofpts, 0));
  tmp.points = hx::copy_array(src->points, src->points ? n : 0);
  tmp.z = hx::copy_array(src->z, src->z ? n : 0);
  tmp.m = hx::copy_array(src->m, src->m ? n : 0);
  tmp.parts = hx::copy_array(src->parts, src->parts ? static_cast<size_t>(std::max(src->numofparts, 0)) : 0);
  tmp.subparts =
      hx::copy_array(src->subparts, src->subparts ? static_cast<size_t>(std::max(src->numofsubparts, 0)) : 0);
  // The copies are allocated to the exact count, so spare capacity in the source must not be
  // carried over.
  tmp.points_capacity = src->points ? src->numofpts : 0;
  tmp.parts_capacity = src->parts ? src->numofparts : 0;
  tmp.subparts_capacity = src->subparts ? src->numofsubparts : 0;
  tmp.comp.data = static_cast<unsigned char*>(hx::copy_bytes(src->comp.data, static_cast<size_t>(std::max(src->comp.size, 0))));
  tmp.comp.capacity = tmp.comp.data ? src->comp.size : 0;
  if (!tmp.comp.data) tmp.comp.size = 0;
  tmp.annotation = hx::copy_bytes(src->annotation, HX_ANNOTATION_SIZE);
  tmp.second_block = hx::copy_bytes(src->second_block, static_cast<size_t>(std::max(src->second_block_size, 0)));
  int rc = own_copy(src->coordref, &tmp.coordref);
  // Each test pairs a source that has content with a copy that is null, because an absent source
  // array gives a null copy too.
  bool failed = rc != 0 || (src->points && n && !tmp.points) || (src->z && n && !tmp.z) ||
                (src->m && n && !tmp.m) || (src->parts && src->numofparts > 0 && !tmp.parts) ||
                (src->subparts && src->numofsubparts > 0 && !tmp.subparts) ||
                (src->comp.data && src->comp.size > 0 && !tmp.comp.data) || (src->annotation && !tmp.annotation) ||
                (src->second_block && src->second_block_size > 0 && !tmp.second_block);
  if (failed) {
    // By now tmp no longer shares a pointer with src, own_copy having set coordref to null or a
    // new object, so this frees only the copies.
    hx::release_shape(&tmp);
    return HX_OUT_OF_MEMORY;
  }
  hx::release_shape(dst);
  *dst = tmp;
  return 0;
}

int HxsShapeSetActive(HxShape* shape) {
  if (!shape) return HX_INVALID_SHAPE;
  hx::compute_active(shape);
  return 0;
}

// Refreshes envelope alone. The minx to maxy copy and the z and m ranges keep their old values,
// unlike after HxsShapeSetActive.
int HxsNvelop(HxShape* feature) {
  if (!feature) return HX_INVALID_SHAPE;
  feature->envelope = feature->points ? hx::points_envelope(feature->points, 0, feature->numofpts)
                                      : hx::empty_system_envelope();
  return 0;
}

// Scans the points of the selected part instead of reading the cached envelope. It needs usable
// units even for an empty shape, which answers part 0 with the empty envelope and refuses other
// parts.
int HxShapeGetExtent(const HxShape* shape, int32_t part, HxShapeEnvelope* env) {
  if (!shape) return HX_INVALID_SHAPE;
  if (!env) return HX_INVALID_POINTER;
  if (!shape_units(shape)) return HX_INVALID_COORDREF;
  if (shape->numofpts <= 0) {
    if (part != 0) return HX_INVALID_PARAMETER;
    *env = hx::empty_double_envelope();
    return 0;
  }
  int32_t first = 0, count = 0;
  int rc = select_points(shape, part, 0, &first, &count);
  if (rc != 0) return rc;
  HxSystemEnvelope sys = hx::points_envelope(shape->points, first, count);
  return HxsEnvelopeToPlane(shape->coordref, &sys, env);
}

// Shared by the z and m queries, which pass null values when the shape lacks them. The results are
// then NaN, but a bad part number is still reported.
static int value_range(const HxShape* shape, int32_t part, const double* values, double* lo, double* hi) {
  if (!shape) return HX_INVALID_SHAPE;
  if (!lo || !hi) return HX_INVALID_POINTER;
  *lo = *hi = std::numeric_limits<double>::quiet_NaN();
  if (shape->numofpts <= 0) return part == 0 ? 0 : HX_INVALID_PARAMETER;
  int32_t first = 0, count = 0;
  int rc = select_points(shape, part, 0, &first, &count);
  if (rc != 0 || !values) return rc;
  for (int32_t i = first; i < first + count; ++i) {
    *lo = std::fmin(*lo, values[i]);
    *hi = std::fmax(*hi, values[i]);
  }
  return 0;
}

int HxShapeGetZRange(const HxShape* shape, int32_t part, double* minz, double* maxz) {
  return value_range(shape, part, shape && (shape->flags & HX_SHAPE_HAS_Z) ? shape->z : nullptr, minz, maxz);
}

int HxShapeGetMRange(const HxShape* shape, int32_t part, double* minm, double* maxm) {
  return value_range(shape, part, shape && (shape->flags & HX_SHAPE_HAS_M) ? shape->m : nullptr, minm, maxm);
}

// Nil shapes and points answer 0 without needing a coordref. For the others, GEOS measures in
// system units and the result is scaled back to plane units.
int HxShapeGetArea(const HxShape* shape, double* area, double* length) {
  if (!shape) return HX_INVALID_SHAPE;
  if (!area || !length) return HX_INVALID_POINTER;
  *area = 0.0;
  *length = 0.0;
  if (shape->entity == HX_ENTITY_NIL || shape->entity == HX_ENTITY_POINT) return 0;
  if (!shape_units(shape)) return HX_INVALID_COORDREF;
  GEOSContextHandle_t ctx = hx::geos_context();
  GEOSGeometry* g = nullptr;
  int rc = hx::shape_to_geos(ctx, shape, &g);
  if (rc != 0) return rc;
  hx::GeosGeometryPtr holder(g);
  double a = 0.0, l = 0.0;
  if (!GEOSArea_r(ctx, g, &a) || !GEOSLength_r(ctx, g, &l)) return HX_GEOS_FAILURE;
  // Area scales with the square of the units and length with the units. A 4 by 4 square at 1000
  // units measures 16,000,000 and 16,000, which become 16 and 16.
  double u = shape->coordref->xyunits;
  *area = a / (u * u);
  *length = l / u;
  return 0;
}

int HxShapeGetNumParts(const HxShape* shape, int32_t* num_parts, int32_t* num_subparts) {
  if (!shape) return HX_INVALID_SHAPE;
  if (!num_parts || !num_subparts) return HX_INVALID_POINTER;
  *num_parts = shape->numofparts;
  *num_subparts = shape->numofsubparts;
  return 0;
}

int HxShapeGetNumPoints(const HxShape* shape, int32_t part, int32_t subpart, int32_t* num_points) {
  if (!shape) return HX_INVALID_SHAPE;
  if (!num_points) return HX_INVALID_POINTER;
  int32_t first = 0;
  return select_points(shape, part, subpart, &first, num_points);
}

int HxShapeGetNumSubParts(const HxShape* shape, int32_t part, int32_t* num_subparts) {
  if (!shape) return HX_INVALID_SHAPE;
  if (!num_subparts) return HX_INVALID_POINTER;
  if (part == 0) {
    *num_subparts = shape->numofsubparts;
    return 0;
  }
  int32_t first = 0;
  if (part < 0 || !hx::part_span(shape, part - 1, &first, num_subparts)) return HX_INVALID_PARAMETER;
  return 0;
}

// The arrays must have room for the selection, whose size HxShapeGetNumPoints gives for the same
// part and subpart. num_points is written only on success.
int HxShapeGetPoints(const HxShape* shape, int32_t part, int32_t subpart, int32_t* num_points, HxPoint* points,
                     double* z, double* m) {
  if (!shape) return HX_INVALID_SHAPE;
  if (!num_points || !points) return HX_INVALID_POINTER;
  int32_t first = 0, count = 0;
  int rc = select_points(shape, part, subpart, &first, &count);
  if (rc != 0) return rc;
  // An empty selection needs no conversion, so a nil shape without a coordref still answers with 0
  // points.
  if (count > 0 && !shape_units(shape)) return HX_INVALID_COORDREF;
  for (int32_t i = 0; i < count; ++i) {
    points[i] = plane_point(shape, first + i);
    if (z) z[i] = shape->z ? shape->z[first + i] : std::numeric_limits<double>::quiet_NaN();
    if (m) m[i] = shape->m ? shape->m[first + i] : std::numeric_limits<double>::quiet_NaN();
  }
  *num_points = count;
  return 0;
}

// The offsets are copied raw: part_offsets index into subpart_offsets, and those index into
// points. Each output needs room for the shape's full count.
int HxShapeGetAllPoints(const HxShape* shape, int32_t order, int32_t* part_offsets, int32_t* subpart_offsets,
                        HxPoint* points, double* z, double* m) {
  if (!shape) return HX_INVALID_SHAPE;
  if (!points) return HX_INVALID_POINTER;
  if (order != 0) return HX_INVALID_PARAMETER;
  int32_t n = 0;
  int rc = HxShapeGetPoints(shape, 0, 0, &n, points, z, m);
  if (rc != 0) return rc;
  if (part_offsets && shape->numofparts > 0)
    std::memcpy(part_offsets, shape->parts, sizeof(int32_t) * static_cast<size_t>(shape->numofparts));
  if (subpart_offsets && shape->numofsubparts > 0)
    std::memcpy(subpart_offsets, shape->subparts, sizeof(int32_t) * static_cast<size_t>(shape->numofsubparts));
  return 0;
}

int HxShapeGetType(const HxShape* shape, int32_t* type) {
  if (!shape) return HX_INVALID_SHAPE;
  if (!type) return HX_INVALID_POINTER;
  int32_t t = 0;
  // A shape without points reports nil even if its entity still names another type.
  switch (shape->numofpts > 0 ? shape->entity : HX_ENTITY_NIL) {
    case HX_ENTITY_NIL: t = HX_TYPE_NIL; break;
    case HX_ENTITY_POINT: t = HX_TYPE_POINT; break;
    case HX_ENTITY_LINE: t = HX_TYPE_LINE; break;
    case HX_ENTITY_SIMPLE_LINE: t = HX_TYPE_SIMPLE_LINE; break;
    case HX_ENTITY_AREA: t = HX_TYPE_POLYGON; break;
    default: return HX_INVALID_ENTITY_TYPE;
  }
  if (shape->numofparts > 1) t |= HX_TYPE_MULTIPART;
  *type = t;
  return 0;
}

int HxShapeGetCoordRef(const HxShape* shape, HxCoordRef* cr) {
  if (!shape) return HX_INVALID_SHAPE;
  if (!cr) return HX_INVALID_POINTER;
  if (!shape->coordref) return HX_INVALID_COORDREF;
  return HxCoordRefDuplicate(shape->coordref, cr);
}

// Keeps the plane coordinates and recomputes the system units for the new grid; it does not
// project between coordinate systems. If the shape had no usable reference before, its stored
// integers stay and simply take their meaning from the new one.
int HxShapeSetCoordRef(HxShape* shape, const HxCoordRef* cr) {
  if (!shape) return HX_INVALID_SHAPE;
  // Passing the shape's own reference changes nothing; a null cr goes on and removes the
  // reference.
  if (cr && shape->coordref == cr) return 0;
  HxCoordRef* copy = nullptr;
  int rc = own_copy(cr, &copy);
  if (rc != 0) return rc;
  const HxCoordRef* old = shape->coordref;
  bool convert = copy && old && shape->numofpts > 0 && hx::units_ok(old->xyunits) &&
                 (old->falsex != copy->falsex || old->falsey != copy->falsey || old->xyunits != copy->xyunits);
  if (convert) {
    if (!hx::units_ok(copy->xyunits)) {
      HxCoordRefFree(copy);
      return HX_INVALID_COORDREF;
    }
    // Convert into a new array first, so that a point out of range leaves the shape as it was.
    size_t n = static_cast<size_t>(shape->numofpts);
    HxSystemPoint* pts = static_cast<HxSystemPoint*>(std::malloc(n * sizeof(HxSystemPoint)));
    if (!pts) {
      HxCoordRefFree(copy);
      return HX_OUT_OF_MEMORY;
    }
    bool out_of_range = false;
    for (size_t i = 0; i < n; ++i) {
      // plane_point reads the shape's old coordref, so the new one may be installed only after
      // this loop.
      HxPoint p = plane_point(shape, static_cast<int32_t>(i));
      pts[i].x = hx::to_system(p.x, copy->falsex, copy->xyunits, &out_of_range);
      pts[i].y = hx::to_system(p.y, copy->falsey, copy->xyunits, &out_of_range);
    }
    if (out_of_range) {
      std::free(pts);
      HxCoordRefFree(copy);
      return HX_COORD_OUT_OF_RANGE;
    }
    std::free(shape->points);
    shape->points = pts;
    shape->points_capacity = shape->numofpts;
    // The compressed form goes with the old coordinates, which no longer match the points.
    std::free(shape->comp.data);
    shape->comp = HxCompressedBuffer{};
  }
  HxCoordRefFree(shape->coordref);
  shape->coordref = copy;
  if (convert) hx::compute_active(shape);
  return 0;
}

int HxShapeIs3D(const HxShape* shape) { return shape && (shape->flags & HX_SHAPE_HAS_Z) ? 1 : 0; }
int HxShapeIsMeasured(const HxShape* shape) { return shape && (shape->flags & HX_SHAPE_HAS_M) ? 1 : 0; }
// A null shape answers 0 here as in the other yes/no queries, so 0 does not prove that there is a
// shape with points.
int HxShapeIsNil(const HxShape* shape) {
  return shape && (shape->numofpts <= 0 || shape->entity == HX_ENTITY_NIL) ? 1 : 0;
}
int HxShapeIsPoint(const HxShape* shape) {
  return shape && shape->numofpts > 0 && shape->entity == HX_ENTITY_POINT ? 1 : 0;
}
int HxShapeIsLine(const HxShape* shape) {
  return shape && shape->numofpts > 0 &&
                 (shape->entity == HX_ENTITY_LINE || shape->entity == HX_ENTITY_SIMPLE_LINE)
             ? 1
             : 0;
}
int HxShapeIsSimpleLine(const HxShape* shape) {
  return shape && shape->numofpts > 0 && shape->entity == HX_ENTITY_SIMPLE_LINE ? 1 : 0;
}
int HxShapeIsPolygon(const HxShape* shape) {
  return shape && shape->numofpts > 0 && shape->entity == HX_ENTITY_AREA ? 1 : 0;
}
int HxShapeIsMultipart(const HxShape* shape) { return shape && shape->numofparts > 1 ? 1 : 0; }

int HxPutInteger(char** cursor, int32_t byte_order, int32_t count, const int32_t* values) {
  return write_le(cursor, byte_order, count, values, sizeof(int32_t));
}

int HxPutDouble(char** cursor, int32_t byte_order, int32_t count, const double* values) {
  return write_le(cursor, byte_order, count, values, sizeof(double));
}

}  // extern "C"
