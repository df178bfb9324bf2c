// hx_internal.h: helpers the sources of libhx share (unit arithmetic, the derived values, shape storage).
// Private to platform/hx/src.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "hx/hx.h"

namespace hx {

// Largest system value whose double is exact (2^53 - 1): a point made from a plane coordinate stays within it.
constexpr double kMaxExactSystem = 9007199254740991.0;

// Largest system value of a precision: the exact limit (64 bits) or the int32 maximum (32 bits).
inline double max_system_value(int32_t precision) { return precision == 32 ? 2147483647.0 : kMaxExactSystem; }

inline bool units_ok(double units) { return std::isfinite(units) && units > 0.0; }

// floor((v - false) * units + 0.5) as int64, saturated at the int64 limits (NaN gives 0). *out_of_range is set
// when the value is NaN or beyond 2^53 - 1 either way: there the product is no longer exact to the unit (it
// can miss by more than a thousand units), so a point made from it would not be the point asked for.
inline int64_t to_system(double v, double false_origin, double units, bool* out_of_range) {
  double d = HxsRoundHalfUp((v - false_origin) * units);
  if (out_of_range && !(std::fabs(d) <= kMaxExactSystem)) *out_of_range = true;
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

inline double to_plane(int64_t v, double false_origin, double units) {
  return static_cast<double>(v) / units + false_origin;
}

// Rounding and half unit of a unit value: both 0.0 unless the units are a number and at least 1.0.
inline void derive(double units, double* rounding, double* half) {
  if (std::isfinite(units) && units >= 1.0) {
    *rounding = HxsCalcCRound(units);
    *half = HxsCalcHalfSU(*rounding);
  } else {
    *rounding = 0.0;
    *half = 0.0;
  }
}

inline void derive_all(HxCoordRef* cr) {
  derive(cr->xyunits, &cr->xyround, &cr->xyhalfsu);
  derive(cr->zunits, &cr->zround, &cr->zhalfsu);
  derive(cr->munits, &cr->mround, &cr->mhalfsu);
}

// The "not set" value of stored ranges: all 64 bits set.
inline double unset_range() {
  uint64_t bits = ~uint64_t{0};
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline HxSystemEnvelope empty_system_envelope() { return HxSystemEnvelope{INT64_MAX, INT64_MAX, 0, 0}; }

inline HxShapeEnvelope empty_double_envelope() {
  return HxShapeEnvelope{9223372036854775808.0, 9223372036854775808.0, 0.0, 0.0};
}

// Drops the reference's cached coordinate system (hx_coordref.cpp).
void drop_coordsys_cache(HxCoordRef* cr);

}  // namespace hx

#include <vector>

namespace hx {

// The geometry of a shape while it is built or normalised: the same layout as HxShape's arrays, in vectors.
struct ShapeData {
  int16_t entity = HX_ENTITY_NIL;
  bool has_z = false, has_m = false;
  std::vector<HxSystemPoint> points;
  std::vector<double> z, m;         // one per point when has_z / has_m
  std::vector<int32_t> parts;       // first subpart of each part
  std::vector<int32_t> subparts;    // first point of each subpart
};

// A read-only HxShape over data's vectors (for GEOS and the extent code); owns nothing.
HxShape view_of(const ShapeData& data);

// Copies the geometry of shape into data. HX_INVALID_PART_OFFSETS when the offsets are out of order.
int load_shape(const HxShape* shape, ShapeData* data);

// Replaces shape's geometry by data's (points, z, m, offsets, entity, the z/m flags), drops the compressed
// form (stale now) and makes the shape active. HX_OUT_OF_MEMORY (the shape is then unchanged).
int store_shape(const ShapeData& data, HxShape* shape);

// Normalises data in place and checks it (see HxsShapeVerify): clean_subparts, then orient_and_check.
int normalize(ShapeData* data);
// Checks offsets and point counts, drops repeated points, closes area rings.
int clean_subparts(ShapeData* data);
// Orients area rings; checks area validity and line simplicity with GEOS.
int orient_and_check(ShapeData* data);

// Envelope of points [first, first + count); the empty system envelope when count < 1.
HxSystemEnvelope points_envelope(const HxSystemPoint* points, int32_t first, int32_t count);

// Envelope, stored extent and z/m ranges of a shape from its arrays.
void compute_active(HxShape* shape);

// Frees what a shape owns (not the record) and zero-fills it.
void release_shape(HxShape* shape);

}  // namespace hx
