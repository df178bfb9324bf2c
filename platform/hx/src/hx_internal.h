// hx_internal.h: helpers the sources of libhx share (unit arithmetic, the derived values, shape storage).
// Private to platform/hx/src.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "hx/hx.h"

namespace hx {

// Largest system value whose double is exact (64-bit precision) or the int32 maximum (32-bit precision).
inline double max_system_value(int32_t precision) {
  return precision == 32 ? 2147483647.0 : 9007199254740991.0;
}

inline bool units_ok(double units) { return std::isfinite(units) && units > 0.0; }

// floor((v - false) * units + 0.5) as int64; *saturated is set when the value fell outside int64 (or NaN).
inline int64_t to_system(double v, double false_origin, double units, bool* saturated) {
  // floor(t + 0.5) written as floor(t) plus a carry: adding 0.5 to a large t would round it first.
  double t = (v - false_origin) * units;
  double d = std::floor(t);
  if (t - d >= 0.5) d += 1.0;
  if (std::isnan(d)) {
    if (saturated) *saturated = true;
    return 0;
  }
  if (d >= 9223372036854775808.0) {
    if (saturated) *saturated = true;
    return INT64_MAX;
  }
  if (d < -9223372036854775808.0) {
    if (saturated) *saturated = true;
    return INT64_MIN;
  }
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
