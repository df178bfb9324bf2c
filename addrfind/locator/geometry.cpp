// geometry.cpp: polyline length and the point at a position along a polyline, offset to its side.
#include "locator/geometry.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "library/af_component.h"

extern "C" double arc_get_length(int32_t num_parts, const int32_t* part_starts, int32_t num_points,
                                 const LE_POINT* points, double scale) {
  double total = 0.0;
  for (int32_t p = 0; p < num_parts; ++p) {
    int32_t first = part_starts[p];
    int32_t end = p + 1 < num_parts ? part_starts[p + 1] : num_points;
    for (int32_t i = first + 1; i < end; ++i) {
      double dx = (points[i].x - points[i - 1].x) * scale;
      double dy = points[i].y - points[i - 1].y;
      total += std::sqrt(dx * dx + dy * dy);
    }
  }
  return total;
}

namespace {

int calc_along(LE_SHAPE* shape, LE_POINT* point, double* z, double offset, double position, int32_t geographic) {
  point->x = point->y = 0.0;
  if (z != nullptr) *z = 0.0;
  int32_t num_points = 0, num_parts = 0, num_subparts = 0;
  int rc = LE_shape_get_num_points(shape, 0, 0, &num_points);
  if (rc == 0) rc = LE_shape_get_num_parts(shape, &num_parts, &num_subparts);
  if (rc != 0) return rc;
  if (num_points <= 0 || num_parts <= 0) return LE_INVALID_VALUE;
  if (num_subparts <= 0) num_subparts = num_parts;
  bool has_z = LE_shape_is_3D(shape) != 0;
  // Work areas sized for the common case; larger shapes take what they need.
  std::vector<int32_t> parts(static_cast<size_t>(num_parts) + 1, 0);
  std::vector<int32_t> subparts(static_cast<size_t>(num_subparts) + 1, 0);
  std::vector<LE_POINT> pts(static_cast<size_t>(num_points));
  std::vector<double> zs(has_z ? static_cast<size_t>(num_points) : 0);
  rc = LE_shape_get_all_points(shape, 0, parts.data(), subparts.data(), pts.data(), has_z ? zs.data() : nullptr,
                               nullptr);
  if (rc != 0) return rc;
  double s = geographic ? std::cos((pts.front().y + pts.back().y) * 0.5 * M_PI / 180.0) : 1.0;
  // The walk runs over the paths (subparts): each holds its own run of points.
  const int32_t* starts = subparts.data();
  int32_t runs = num_subparts;
  double length = arc_get_length(runs, starts, num_points, pts.data(), s);
  if (length == 0.0) {
    *point = pts.front();
    if (z != nullptr && has_z) *z = zs.front();
    return 0;
  }
  double target = length * position;
  if (target > length) target = length;
  double walked = 0.0;
  int32_t seg_end = -1;
  for (int32_t p = 0; p < runs && seg_end < 0; ++p) {
    int32_t first = starts[p];
    int32_t end = p + 1 < runs ? starts[p + 1] : num_points;
    for (int32_t i = first + 1; i < end; ++i) {
      double dx = (pts[i].x - pts[i - 1].x) * s;
      double dy = pts[i].y - pts[i - 1].y;
      double l = std::sqrt(dx * dx + dy * dy);
      if (l == 0.0) continue;
      walked += l;
      if (walked >= target) {
        double f = (walked - target) / l;
        point->x = pts[i].x - f * (pts[i].x - pts[i - 1].x);
        point->y = pts[i].y - f * (pts[i].y - pts[i - 1].y);
        if (z != nullptr && has_z) *z = zs[i] - f * (zs[i] - zs[i - 1]);
        if (offset != 0.0) {
          double ux = pts[i].x - pts[i - 1].x, uy = pts[i].y - pts[i - 1].y;
          point->x -= offset * uy / l / s;
          point->y += offset * ux * s / l;
        }
        seg_end = i;
        break;
      }
    }
  }
  if (seg_end < 0) {
    // Rounding left the target just past the summed lengths: the last point.
    *point = pts.back();
    if (z != nullptr && has_z) *z = zs.back();
  }
  return 0;
}

}  // namespace

extern "C" int arc_calc_along(LE_SHAPE* shape, LE_POINT* point, double* z, double offset, double position,
                              double unit_factor, int32_t geographic) {
  (void)unit_factor;
  if (point == nullptr) return LE_INVALID_POINTER;
  return addrfind::guarded("arc_calc_along",
                           [&] { return calc_along(shape, point, z, offset, position, geographic); });
}
