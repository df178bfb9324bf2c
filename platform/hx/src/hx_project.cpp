// hx_project.cpp: re-projection of a shape onto another coordinate reference through librq (PROJ, x/y order).
// z and m values are carried over as they are; only x and y are transformed.
#include <new>

#include "hx_internal.h"

namespace {

struct CsHolder {
  RqCoordSys* cs = nullptr;
  ~CsHolder() { rq_cs_free(cs); }
};

struct TransformHolder {
  RqTransform* t = nullptr;
  ~TransformHolder() { rq_transform_free(t); }
};

int open_cs(const char* text, CsHolder* holder) {
  int rc = rq_cs_from_text(text, &holder->cs);
  if (rc == RQ_NO_MEMORY) return HX_OUT_OF_MEMORY;
  return rc == RQ_OK ? 0 : HX_NO_COORDSYS;
}

// Plane x/y of the shape moved from the source system to the target one (same system: unchanged).
int transform_plane(const HxCoordRef* from, const HxCoordRef* to, std::vector<double>* x, std::vector<double>* y) {
  bool from_cs = from->srtext[0] != '\0', to_cs = to->srtext[0] != '\0';
  if (!from_cs && !to_cs) return 0;
  if (from_cs != to_cs) return HX_NO_COORDSYS;
  if (std::strcmp(from->srtext, to->srtext) == 0) return 0;
  CsHolder src, dst;
  int rc = open_cs(from->srtext, &src);
  if (rc == 0) rc = open_cs(to->srtext, &dst);
  if (rc != 0) return rc;
  TransformHolder t;
  rc = rq_transform_create(src.cs, dst.cs, &t.t);
  if (rc == RQ_NO_MEMORY) return HX_OUT_OF_MEMORY;
  if (rc != RQ_OK) return HX_PROJECTION_FAILED;
  rc = rq_transform(t.t, static_cast<int32_t>(x->size()), x->data(), y->data(), nullptr);
  return rc == RQ_OK ? 0 : HX_PROJECTION_FAILED;
}

}  // namespace

extern "C" {

int HxShapeChangeCoordRef(const HxShape* shape, const HxCoordRef* cr, void* transformation, HxShape* out) {
  if (!shape || !out) return HX_INVALID_SHAPE;
  if (transformation) return HX_INVALID_PARAMETER;
  const HxCoordRef* from = shape->coordref;
  const HxCoordRef* to = cr ? cr : from;
  if (!from || !to || !hx::units_ok(from->xyunits) || !hx::units_ok(to->xyunits)) return HX_INVALID_COORDREF;
  try {
    hx::ShapeData data;
    int rc = hx::load_shape(shape, &data);
    if (rc != 0) return rc;
    size_t n = data.points.size();
    std::vector<double> x(n), y(n);
    for (size_t i = 0; i < n; ++i) {
      x[i] = hx::to_plane(data.points[i].x, from->falsex, from->xyunits);
      y[i] = hx::to_plane(data.points[i].y, from->falsey, from->xyunits);
    }
    rc = transform_plane(from, to, &x, &y);
    if (rc != 0) return rc;
    bool out_of_range = false;
    for (size_t i = 0; i < n; ++i) {
      data.points[i].x = hx::to_system(x[i], to->falsex, to->xyunits, &out_of_range);
      data.points[i].y = hx::to_system(y[i], to->falsey, to->xyunits, &out_of_range);
    }
    if (out_of_range) return HX_COORD_OUT_OF_RANGE;
    // A new grid can merge neighbouring points or turn a ring: normalise again.
    rc = hx::normalize(&data);
    if (rc != 0) return rc;

    // Build the result apart, then move it into out (which may be shape itself).
    HxShape result{};
    rc = HxShapeDuplicate(shape, &result);
    if (rc != 0) return rc;
    rc = HxShapeSetCoordRef(&result, nullptr);
    if (rc == 0) {
      HxCoordRef* copy = nullptr;
      rc = HxCoordRefCreate(&copy);
      if (rc == 0) {
        HxCoordRefDuplicate(to, copy);
        result.coordref = copy;
      }
    }
    if (rc == 0) rc = hx::store_shape(data, &result);
    if (rc != 0) {
      hx::release_shape(&result);
      return rc;
    }
    hx::release_shape(out);
    *out = result;
    return 0;
  } catch (const std::bad_alloc&) {
    return HX_OUT_OF_MEMORY;
  }
}

}  // extern "C"
