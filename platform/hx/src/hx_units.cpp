// hx_units.cpp: values and envelopes between plane coordinates and int64 system units.
// To system units values saturate at the int64 limits: envelopes stay usable bounds whatever they hold.
#include "hx_internal.h"

namespace {

// The comparisons are negated so that a NaN bound counts as empty: any comparison with NaN is
// false, and minx > maxx would let it through. Equal bounds, as in a point or a vertical line, are
// not empty.
bool is_empty(const HxShapeEnvelope* e) { return !(e->minx <= e->maxx) || !(e->miny <= e->maxy); }

// Integers have no NaN, so plain comparisons are enough here.
bool is_empty(const HxSystemEnvelope* e) { return e->minx > e->maxx || e->miny > e->maxy; }

}  // namespace

extern "C" {

// Slots 0 and 2 use the a origin and units, slots 1 and 3 the b pair. The two unnamed parameters
// have no effect on the result, and a refused call leaves plane untouched.
int HxsValueToPlane(double false_a, double false_b, double units_a, double units_b, double /*rounding*/,
                    double /*half_unit*/, const int64_t system[4], double plane[4]) {
  if (!system || !plane) return HX_INVALID_POINTER;
  if (!hx::units_ok(units_a) || !hx::units_ok(units_b)) return HX_INVALID_COORDREF;
  plane[0] = hx::to_plane(system[0], false_a, units_a);
  plane[1] = hx::to_plane(system[1], false_b, units_b);
  plane[2] = hx::to_plane(system[2], false_a, units_a);
  plane[3] = hx::to_plane(system[3], false_b, units_b);
  return 0;
}

int HxsValueToSystem(double false_a, double false_b, double units_a, double units_b, double /*rounding*/,
                     double /*half_unit*/, const double plane[4], int64_t system[4]) {
  if (!system || !plane) return HX_INVALID_POINTER;
  if (!hx::units_ok(units_a) || !hx::units_ok(units_b)) return HX_INVALID_COORDREF;
  system[0] = hx::to_system(plane[0], false_a, units_a, nullptr);
  system[1] = hx::to_system(plane[1], false_b, units_b, nullptr);
  system[2] = hx::to_system(plane[2], false_a, units_a, nullptr);
  system[3] = hx::to_system(plane[3], false_b, units_b, nullptr);
  return 0;
}

int HxsEnvelopeToSystem(const HxCoordRef* cr, const HxShapeEnvelope* env, HxSystemEnvelope* out) {
  if (!cr || !env || !out) return HX_INVALID_POINTER;
  if (!hx::units_ok(cr->xyunits)) return HX_INVALID_COORDREF;
  // This must come before the conversion, which treats each bound alone and would turn a NaN or
  // inverted bound into an ordinary-looking number.
  if (is_empty(env)) {
    *out = hx::empty_system_envelope();
    return 0;
  }
  out->minx = hx::to_system(env->minx, cr->falsex, cr->xyunits, nullptr);
  out->miny = hx::to_system(env->miny, cr->falsey, cr->xyunits, nullptr);
  out->maxx = hx::to_system(env->maxx, cr->falsex, cr->xyunits, nullptr);
  out->maxy = hx::to_system(env->maxy, cr->falsey, cr->xyunits, nullptr);
  return 0;
}

int HxsEnvelopeToPlane(const HxCoordRef* cr, const HxSystemEnvelope* env, HxShapeEnvelope* out) {
  if (!cr || !env || !out) return HX_INVALID_POINTER;
  if (!hx::units_ok(cr->xyunits)) return HX_INVALID_COORDREF;
  // Empty bounds are markers, not coordinates: with falsex -1000 and xyunits 100, a maxx of 0
  // would otherwise come out as -1000.
  if (is_empty(env)) {
    *out = hx::empty_double_envelope();
    return 0;
  }
  out->minx = hx::to_plane(env->minx, cr->falsex, cr->xyunits);
  out->miny = hx::to_plane(env->miny, cr->falsey, cr->xyunits);
  out->maxx = hx::to_plane(env->maxx, cr->falsex, cr->xyunits);
  out->maxy = hx::to_plane(env->maxy, cr->falsey, cr->xyunits);
  return 0;
}

// The unset mark is the double with all 64 bits set. That is a NaN, which never equals itself, so
// the bits are compared; NaNs with other bits return 0.
int HxsRangeIsUnset(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits == ~uint64_t{0} ? 1 : 0;
}

}  // extern "C"
