// wkb_points.h: where the points of a WKB value lie (ISO or extended WKB, either byte order), so a value read
// with ST_AsBinary can be re-projected in place: x and y change, z and m and the layout stay as they were.
// Input from the database is outside input: every count is checked against the bytes left before it is used.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct DB_WkbPoint {
  size_t offset;    // of x; y follows 8 bytes later
  bool big_endian;  // byte order of the geometry holding the point
};

// Appends the points of the value to *points (an empty point, stored as NaN coordinates, is left out).
// Returns 0, or -1 for a value that is truncated, holds an unknown type, claims more points than its bytes,
// nests deeper than 32, or has bytes left over.
int db_wkb_points(const unsigned char* wkb, size_t size, std::vector<DB_WkbPoint>* points);

// Reads and writes one coordinate of a point in the value's byte order.
double db_wkb_get(const std::string& wkb, size_t offset, bool big_endian);
void db_wkb_set(std::string& wkb, size_t offset, bool big_endian, double value);
