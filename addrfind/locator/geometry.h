// geometry.h: walking polylines: length (with x scaled for data in geographic coordinates) and the point at a
// position along a line, offset to its side. Reentrant.
#pragma once

#include <stdint.h>

#include "placecore/le_packages.h"

extern "C" {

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

}  // extern "C"
