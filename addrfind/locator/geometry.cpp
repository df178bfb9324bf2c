// geometry.cpp: measuring and walking polylines, sides and offsets, house-number interpolation. Reentrant.
#include "locator/geometry.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "locator/match_pref.h"
#include "placecore/le_base.h"

namespace {

// Measures polylines and converts between a point and its position along one. shape_work_read
// copies a shape into a ShapeWork, the walkers dist_to_polyline and arc_calc_along go through its
// paths segment by segment, and shape_work_free ends that use. For geographic data x differences
// are multiplied by a cosine of the latitude before lengths are taken, and x offsets are divided
// by it on the way back. interpolate stands apart and turns a ratio into a house number. No state
// outlives a call.
constexpr double kRadiansPerDegree = M_PI / 180.0;

}  // namespace

extern "C" {

int shape_work_read(LE_SHAPE* shape, ShapeWork* w, int want_z) {
  w->num_paths = 0;
  w->num_points = 0;
  // The pointers start at the record's own arrays, so a filled ShapeWork must not be copied by
  // value: the copy would point into the original.
  w->path_starts = w->local_starts;
  w->points = w->local_points;
  w->z = nullptr;
  int32_t parts = 0, subparts = 0, n = 0;
  int rc = LE_shape_get_num_parts(shape, &parts, &subparts);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_num_parts(shape, &parts, &subparts)");
  rc = LE_shape_get_num_points(shape, 0, 0, &n);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_num_points(shape, 0, 0, &n)");
  if (subparts < 1) subparts = 1;
  if (subparts > GEOMETRY_WORK_PARTS) {
    w->path_starts = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(subparts)));
    if (w->path_starts == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "path starts");
  }
  bool with_z = want_z != 0 && LE_shape_is_3D(shape) != 0;
  if (n > GEOMETRY_WORK_POINTS) {
    w->points = static_cast<LE_POINT*>(std::malloc(sizeof(LE_POINT) * static_cast<size_t>(n)));
    if (w->points == nullptr) {
      shape_work_free(w);
      return LE_FAIL(LE_OUT_OF_MEMORY, "points");
    }
    if (with_z) {
      w->z = static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(n)));
      if (w->z == nullptr) {
        shape_work_free(w);
        return LE_FAIL(LE_OUT_OF_MEMORY, "z values");
      }
    }
  } else if (with_z) {
    w->z = w->local_z;
  }
  int32_t part_starts_local[GEOMETRY_WORK_PARTS];
  int32_t* part_starts = part_starts_local;
  if (parts > GEOMETRY_WORK_PARTS) {
    part_starts = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(parts)));
    if (part_starts == nullptr) {
      shape_work_free(w);
      return LE_FAIL(LE_OUT_OF_MEMORY, "part starts");
    }
  }
  w->path_starts[0] = 0;
  // An empty shape skips the read; with n = 0 both counts end as 0, so a caller's loop over paths
  // does not start.
  rc = n > 0 ? LE_shape_get_all_points(shape, 0, part_starts, w->path_starts, w->points, w->z, nullptr) : 0;
  if (part_starts != part_starts_local) std::free(part_starts);
  if (rc != 0) {
    shape_work_free(w);
    return LE_FAIL_CALL(rc, "LE_shape_get_all_points(shape, 0, parts, subparts, points, z, NULL)");
  }
  w->num_paths = n > 0 ? subparts : 0;
  w->num_points = n;
  return 0;
}

void shape_work_free(ShapeWork* w) {
  // Areas that differ from the in-place arrays came from malloc. Resetting the pointers afterwards
  // makes a second call free nothing.
  if (w->path_starts != w->local_starts) std::free(w->path_starts);
  if (w->points != w->local_points) std::free(w->points);
  if (w->z != nullptr && w->z != w->local_z) std::free(w->z);
  w->path_starts = w->local_starts;
  w->points = w->local_points;
  w->z = nullptr;
}

int get_segment_side_by_point(LE_POINT p, LE_POINT a, LE_POINT b) {
  if ((p.x == a.x && p.y == a.y) || (p.x == b.x && p.y == b.y)) return SIDE_NONE;
  double c = cross_product(p, a, b);
  return c > 0 ? SIDE_LEFT : c < 0 ? SIDE_RIGHT : SIDE_NONE;
}

double approx_geo_dist(LE_POINT p, LE_POINT q, const double* scale) {
  double s = scale != nullptr ? *scale : std::cos((p.y + q.y) * 0.5 * kRadiansPerDegree);
  return norm(LE_POINT{(p.x - q.x) * s, p.y - q.y});
}

void offset_point(LE_POINT src, LE_POINT toward, double offset, double s, LE_POINT* dst) {
  if (dst == nullptr) return;
  *dst = src;
  if (offset == 0.0 || s == 0.0) return;
  // For src (0,60), toward (10,60), offset 1 and s 0.5, v is (5,0) and n is 5; x moves by 1 * 5 /
  // 5 / 0.5 = 2.
  LE_POINT v{(toward.x - src.x) * s, toward.y - src.y};
  double n = norm(v);
  if (n == 0.0) return;  // no direction to move in
  // v is in the scaled measure: x goes back to coordinate units through s, y is unscaled.
  dst->x = src.x + offset * v.x / n / s;
  dst->y = src.y + offset * v.y / n;
}

double dist_to_seg(LE_POINT p, LE_POINT a, LE_POINT b, double offset, double s, LE_POINT* nearest, double* fraction,
                   LE_POINT* offset_pt) {
  LE_POINT d{(b.x - a.x) * s, b.y - a.y};
  LE_POINT w{(p.x - a.x) * s, p.y - a.y};
  double wd = dot(w, d), dd = dot(d, d);
  LE_POINT q;
  double t;
  // wd / dd is the projection of p on the segment. Comparing before dividing clamps it to the ends
  // and also keeps dd = 0, a segment of no length, out of the division: wd is 0 then and a is
  // taken.
  if (wd <= 0) {
    q = a;
    t = 0.0;
  } else if (dd <= wd) {
    q = b;
    t = 1.0;
  } else {
    t = wd / dd;
    q = LE_POINT{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
  }
  if (nearest != nullptr) *nearest = q;
  if (fraction != nullptr) *fraction = t;
  offset_point(q, p, offset, s, offset_pt);
  return dist(p, q);
}

int dist_to_polyline(const MatchPref* pref, LE_POINT p, LE_SHAPE* shape, double* distance, LE_POINT* nearest,
                     double* position, LE_POINT* offset_pt, int* side) {
  if (distance == nullptr) return LE_FAIL(LE_INVALID_POINTER, "distance != NULL");
  if (pref == nullptr) return LE_FAIL(LE_INVALID_VALUE, "pref != NULL");
  double s = pref->UseGeoOffset ? std::cos(pref->UnitFactor * p.y) : 1.0;
  *distance = DBL_MAX;
  ShapeWork w;
  int rc = shape_work_read(shape, &w, 0);
  if (rc != 0) return LE_FAIL_CALL(rc, "shape_work_read(shape, &w, 0)");
  double running = 0.0, best_along = 0.0;
  LE_POINT best_a{0, 0}, best_b{0, 0};
  for (int32_t k = 0; k < w.num_paths; ++k) {
    int32_t first = w.path_starts[k];
    int32_t last = k + 1 < w.num_paths ? w.path_starts[k + 1] : w.num_points;
    for (int32_t i = first + 1; i < last; ++i) {
      LE_POINT a = w.points[i - 1], b = w.points[i], q, o;
      double t = 0.0;
      double dd = dist_to_seg(p, a, b, pref->OffsetRefUnits, s, &q, &t, &o);
      double len = approx_geo_dist(a, b, &s);
      if (dd < *distance) {
        *distance = dd;
        if (nearest != nullptr) *nearest = q;
        if (offset_pt != nullptr) *offset_pt = o;
        // For p (12,5) and the line (0,0), (10,0), (10,10) the second segment wins with t 0.5: 10
        // + 10 * 0.5 = 15 of 20, position 0.75.
        best_along = running + len * t;
        best_a = a;
        best_b = b;
      }
      running += len;
    }
  }
  shape_work_free(&w);
  // When the shape has no segment, best_a and best_b are both the origin, which gives SIDE_NONE;
  // distance then stays DBL_MAX and position is 0.
  if (side != nullptr) *side = get_segment_side_by_point(p, best_a, best_b);
  if (position != nullptr) *position = running > 0.0 ? best_along / running : 0.0;
  return 0;
}

double arc_get_length(int32_t num_parts, const int32_t* part_starts, int32_t num_points, const LE_POINT* points,
                      double scale) {
  double total = 0.0;
  for (int32_t k = 0; k < num_parts; ++k) {
    int32_t first = part_starts != nullptr ? part_starts[k] : 0;
    int32_t last = k + 1 < num_parts && part_starts != nullptr ? part_starts[k + 1] : num_points;
    for (int32_t i = first + 1; i < last; ++i) {
      double dx = (points[i].x - points[i - 1].x) * scale, dy = points[i].y - points[i - 1].y;
      total += std::sqrt(dx * dx + dy * dy);
    }
  }
  return total;
}

int arc_calc_along(LE_SHAPE* shape, LE_POINT* point, double* z, double offset, double position, double unit_factor,
                   int32_t geographic) {
  (void)unit_factor;
  if (point == nullptr) return LE_FAIL(LE_INVALID_POINTER, "point != NULL");
  ShapeWork w;
  int rc = shape_work_read(shape, &w, z != nullptr);
  if (rc != 0) {
    if (point != nullptr) *point = LE_POINT{0.0, 0.0};
    if (z != nullptr) *z = 0.0;
    return LE_FAIL_CALL(rc, "shape_work_read(shape, &w, z != NULL)");
  }
  if (w.num_points == 0) {
    shape_work_free(&w);
    if (point != nullptr) *point = LE_POINT{0.0, 0.0};
    if (z != nullptr) *z = 0.0;
    return LE_FAIL(-1, "shape has points");
  }
  double s = geographic ? std::cos((w.points[0].y + w.points[w.num_points - 1].y) * 0.5 * kRadiansPerDegree) : 1.0;
  double total = arc_get_length(w.num_paths, w.path_starts, w.num_points, w.points, s);
  LE_POINT out = w.points[0];
  double out_z = w.z != nullptr ? w.z[0] : 0.0;
  if (total > 0.0) {
    // A position above 1 ends at the end of the line: min caps target at total, and acc adds the
    // same lengths in the same order as arc_get_length, so it reaches total at the last segment.
    double target = std::min(total * position, total);
    double acc = 0.0;
    bool found = false;
    LE_POINT last_a{0, 0}, last_b{0, 0};
    double last_len = 0.0;
    for (int32_t k = 0; k < w.num_paths && !found; ++k) {
      int32_t first = w.path_starts[k];
      int32_t last = k + 1 < w.num_paths ? w.path_starts[k + 1] : w.num_points;
      for (int32_t i = first + 1; i < last; ++i) {
        LE_POINT a = w.points[i - 1], b = w.points[i];
        double dx = (b.x - a.x) * s, dy = b.y - a.y;
        double len = std::sqrt(dx * dx + dy * dy);
        // Segments of no length are passed over, so the divisions by len and last_len below have a
        // positive divisor and last_a to last_b has a direction.
        if (len <= 0.0) continue;
        acc += len;
        last_a = a;
        last_b = b;
        last_len = len;
        if (acc >= target) {
          // f is the share of the segment past the target. On (0,0), (4,0), (4,6) at position 0.7,
          // target is 7 and acc goes 4, 10: f = 3 / 6 and the point is (4,3).
          double f = (acc - target) / len;
          out = LE_POINT{b.x - f * (b.x - a.x), b.y - f * (b.y - a.y)};
          if (w.z != nullptr) out_z = w.z[i] - f * (w.z[i] - w.z[i - 1]);
          found = true;
          break;
        }
      }
    }
    if (offset != 0.0 && last_len > 0.0 && s != 0.0) {
      double ddx = last_b.x - last_a.x, ddy = last_b.y - last_a.y;
      // The left normal of the scaled direction (ddx * s, ddy) is (-ddy, ddx * s); the x part is
      // divided by s to return to coordinate units.
      out.x = out.x - offset * ddy / last_len / s;
      out.y = out.y + offset * ddx * s / last_len;
    }
  }
  shape_work_free(&w);
  if (point != nullptr) *point = out;
  if (z != nullptr) *z = out_z;
  return 0;
}

int interpolate(int from, int to, double ratio, int parity, double* fraction) {
  double f = from + (to - from) * ratio;
  auto to_int = [](double v) -> int {
    // Casting a double outside the int range is undefined, so such values, infinities and NaN
    // become INT_MAX, which the branches below pass on instead of doubling.
    if (!std::isfinite(v) || v >= static_cast<double>(INT_MAX) || v <= static_cast<double>(INT_MIN)) return INT_MAX;
    return static_cast<int>(std::trunc(v));
  };
  int result;
  // Ends of different parity cannot keep one, so 100..199 at 0.5 gives plain 149. An end of 0 does
  // not count as a disagreement.
  bool differ = ((from & 1) != (to & 1)) && from != 0 && to != 0;
  if (!parity || differ) {
    result = to_int(f);
  } else if (from & 1) {
    result = to_int(f * 0.5) == INT_MAX ? INT_MAX : 2 * to_int(f * 0.5) + 1;
  } else {
    // Even numbers: 100..198 at 0.5 gives f 149, (149 + 1) * 0.5 = 75, result 150. Odd ones halve
    // without the 1 and add it last: 101..199 gives f 150, 75, result 151.
    result = to_int((f + 1.0) * 0.5) == INT_MAX ? INT_MAX : 2 * to_int((f + 1.0) * 0.5);
  }
  if (fraction != nullptr)
    *fraction = from == to ? 0.5 : (static_cast<double>(result) - from) / (static_cast<double>(to) - from);
  return result;
}

}  // extern "C"
