// geometry.h: walking polylines: length (with x scaled for data in geographic coordinates) and the point at a
// position along a line, offset to its side. Reentrant.
#pragma once

#include <stdint.h>

#include <math.h>

#include "placecore/le_packages.h"

struct MatchPref;

// Plane vector arithmetic on points.
inline double dot(LE_POINT a, LE_POINT b) { return a.x * b.x + a.y * b.y; }
inline double norm(LE_POINT a) { return sqrt(dot(a, a)); }
inline double dist(LE_POINT a, LE_POINT b) { return norm(LE_POINT{a.x - b.x, a.y - b.y}); }
// Positive when p lies left of the direction a -> b.
inline double cross_product(LE_POINT p, LE_POINT a, LE_POINT b) {
  return (a.y - b.y) * p.x + (b.x - a.x) * p.y + a.x * b.y - b.x * a.y;
}

extern "C" {

// Side codes.
enum { SIDE_NONE = 0, SIDE_LEFT = 1, SIDE_RIGHT = 2 };

enum { GEOMETRY_WORK_POINTS = 256, GEOMETRY_WORK_PARTS = 32 };

// Sum over the segments inside each part (part_starts[i]: index of part i's first point) of
// sqrt((dx * scale)^2 + dy^2); no segment joins two parts.
double arc_get_length(int32_t num_parts, const int32_t* part_starts, int32_t num_points, const LE_POINT* points,
                      double scale);
// The point (and z, for a shape with z) at position (0..1 of the length) along shape, moved offset to the left of
// the line's direction (negative: right); x scaled by cos of the mean latitude of the end points when geographic.
// unit_factor is not used. 0, or the shape-read failure (point and z then 0.0); -12.
int arc_calc_along(LE_SHAPE* shape, LE_POINT* point, double* z, double offset, double position, double unit_factor,
                   int32_t geographic);

// SIDE_NONE when p equals a or b or lies on the line; SIDE_LEFT / SIDE_RIGHT of the direction a -> b.
int get_segment_side_by_point(LE_POINT p, LE_POINT a, LE_POINT b);
// norm((p.x - q.x) * s, p.y - q.y); s = *scale, or cos of the mean latitude of p and q when scale is null.
double approx_geo_dist(LE_POINT p, LE_POINT q, const double* scale);
// dst = src moved offset toward toward (x scaled by s in the direction's measure); dst = src for offset 0 or when
// toward equals src. Nothing for a null dst.
void offset_point(LE_POINT src, LE_POINT toward, double offset, double s, LE_POINT* dst);
// Distance from p to the nearest point of segment a-b (x scaled by s for finding it, the distance itself
// unscaled); the nearest point, its fraction 0..1 along the segment and that point moved offset toward p, each
// when asked.
double dist_to_seg(LE_POINT p, LE_POINT a, LE_POINT b, double offset, double s, LE_POINT* nearest, double* fraction,
                   LE_POINT* offset_pt);
// The nearest segment of a line shape to p (x scaled by cos(UnitFactor * p.y) when UseGeoOffset): its distance, the
// nearest point, its position 0..1 along the line, that point moved pref->OffsetRefUnits toward p, and the side of
// the segment p lies on, each when asked. -65 null distance; the shape read's code; -12.
int dist_to_polyline(const MatchPref* pref, LE_POINT p, LE_SHAPE* shape, double* distance, LE_POINT* nearest,
                     double* position, LE_POINT* offset_pt, int* side);
// The house number at ratio (0..1) of the range from..to, keeping the parity of from when parity is set and the
// ends agree in parity (or one is 0); *fraction = its position along the range (0.5 when from equals to).
int interpolate(int from, int to, double ratio, int parity, double* fraction);

// A line shape's points read into work areas of GEOMETRY_WORK_POINTS points and GEOMETRY_WORK_PARTS paths in place,
// heap areas for larger shapes.
typedef struct ShapeWork {
  int32_t num_paths;
  int32_t num_points;
  int32_t* path_starts;  // first point of each path
  LE_POINT* points;
  double* z;  // null unless asked for and the shape has z values
  int32_t local_starts[GEOMETRY_WORK_PARTS];
  LE_POINT local_points[GEOMETRY_WORK_POINTS];
  double local_z[GEOMETRY_WORK_POINTS];
} ShapeWork;
// Reads shape into work (with z when want_z and the shape is 3D). 0, the shape read's code, -12.
int shape_work_read(LE_SHAPE* shape, ShapeWork* work, int want_z);
// Frees the heap areas of work (the record itself is the caller's).
void shape_work_free(ShapeWork* work);

}  // extern "C"
