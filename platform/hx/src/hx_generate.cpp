// hx_generate.cpp: shapes from plane points (point, simple line, line, polygon, rectangle) and label points.
// Each call builds the geometry apart and stores it only when it is valid, so a refused input leaves the
// output shape as it was.
#include <cmath>
#include <new>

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

// Groups rings (one per part so far) into polygons: a ring that the shell of the polygon being built covers
// is a hole of it, any other ring starts the next polygon. Rings are cleaned (closed) already.
int group_rings(hx::ShapeData* data) {
  GEOSContextHandle_t ctx = hx::geos_context();
  if (!ctx) return HX_OUT_OF_MEMORY;
  HxShape view = hx::view_of(*data);
  std::vector<int32_t> parts{0};
  hx::GeosGeometryPtr shell;
  const GEOSPreparedGeometry* prepared = nullptr;
  auto drop_prepared = [&] {
    if (prepared) GEOSPreparedGeom_destroy_r(ctx, prepared);
    prepared = nullptr;
  };
  int rc = 0;
  for (int32_t s = 0; s < view.numofsubparts && rc == 0; ++s) {
    int32_t first = 0, count = 0;
    hx::subpart_span(&view, s, &first, &count);
    GEOSCoordSequence* seq = hx::shape_sequence(ctx, &view, first, count);
    GEOSGeometry* ring = seq ? GEOSGeom_createLinearRing_r(ctx, seq) : nullptr;
    if (!ring) {
      rc = HX_INVALID_GEOMETRY;
      break;
    }
    bool hole = false;
    if (prepared) {
      char covered = GEOSPreparedCovers_r(ctx, prepared, ring);
      if (covered == 2) rc = HX_GEOS_FAILURE;
      hole = covered == 1;
    }
    if (hole || rc != 0) {
      GEOSGeom_destroy_r(ctx, ring);
      continue;
    }
    if (s > 0) parts.push_back(s);
    drop_prepared();
    shell.reset(GEOSGeom_createPolygon_r(ctx, ring, nullptr, 0));
    if (!shell) {
      GEOSGeom_destroy_r(ctx, ring);
      rc = HX_INVALID_GEOMETRY;
      break;
    }
    prepared = GEOSPrepare_r(ctx, shell.get());
    if (!prepared) rc = HX_GEOS_FAILURE;
  }
  drop_prepared();
  if (rc == 0) data->parts = std::move(parts);
  return rc;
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
    data.points.push_back(HxSystemPoint{static_cast<int64_t>(std::llround(x)), static_cast<int64_t>(std::llround(y))});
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
