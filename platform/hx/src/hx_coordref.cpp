// hx_coordref.cpp: coordinate references: life cycle, equality, the get/set calls, the description text.
// The coordinate-system object is built from srtext through librq on first use and cached beside the text it
// came from, so a caller that writes srtext directly never sees a stale one.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>

#include "hx_internal.h"

// Keeps a coordinate reference's origins, units, tolerances and text, and converts them to and
// from a description text. The numeric setters check their arguments before writing, then
// recompute the rounding values from the new units; the range setters pick an origin and units in
// units_for_range and pass them on to the plain setters. This struct, held by priv, pairs a librq
// object with the srtext it was built from. HxCoordRefGetCoordSys compares that text with the
// current one, so functions that write srtext can leave the cache alone. Precision must be set
// before units are chosen by range.
struct HxCoordRefPrivate {
  RqCoordSys* cs = nullptr;
  std::string text;  // srtext the cached cs was made from
};

namespace hx {

// Clears priv after freeing, so a second call does nothing. Pointers handed out by
// HxCoordRefGetCoordSys die here.
void drop_coordsys_cache(HxCoordRef* cr) {
  if (!cr || !cr->priv) return;
  rq_cs_free(cr->priv->cs);
  delete cr->priv;
  cr->priv = nullptr;
}

}  // namespace hx

namespace {

// Puts priv back after the memset, as a cached object would otherwise leak; priv must therefore be
// null or a real cache on entry. Units end up 0, which counts as unset.
void set_defaults(HxCoordRef* cr) {
  HxCoordRefPrivate* keep = cr->priv;
  std::memset(static_cast<void*>(cr), 0, sizeof *cr);
  cr->precision = 64;
  cr->priv = keep;
}

// Copies text into srtext; HX_TEXT_TOO_LONG when it does not fit.
int store_text(HxCoordRef* cr, const char* text, size_t len) {
  // A length equal to HX_SRTEXT_SIZE is already too long, because the terminator needs a byte.
  if (len >= HX_SRTEXT_SIZE) return HX_TEXT_TOO_LONG;
  std::memcpy(cr->srtext, text, len);
  cr->srtext[len] = '\0';
  return 0;
}

// Picks the false origin at min and the largest power of ten as units that keeps max within the system range.
int units_for_range(double min, double max, int32_t precision, double* false_origin, double* units) {
  // A NaN makes min > max false, so it is the isfinite tests that turn it away.
  if (!std::isfinite(min) || !std::isfinite(max) || min > max) return HX_INVALID_PARAMETER;
  double span = max - min;
  // A single value has no width; a span of 1 avoids a division by zero and gives units of 1e15 at
  // 64 bits.
  if (span == 0.0) span = 1.0;
  double limit = hx::max_system_value(precision);
  // For 0 to 1000 at 32 bits the quotient is 2147483647 / 1000, its log10 about 6.33, so u becomes
  // 1e6. The loop below corrects a u that rounding left one power too high.
  double u = std::pow(10.0, std::floor(std::log10(limit / span)));
  while (u > 0.0 && span * u > limit) u /= 10.0;
  // Two finite ends can still have an infinite span, as -1.7e308 and 1.7e308 do; u is then 0 and
  // is refused before the outputs are written.
  if (!hx::units_ok(u)) return HX_INVALID_PARAMETER;
  *false_origin = min;
  *units = u;
  return 0;
}

// The widest storable distance is the largest system value divided by units: at 32 bits with units
// of 1e6 it is 2147.483647, so an origin of -180 ends at 1967.483647.
int range_of(const HxCoordRef* cr, double false_origin, double units, double* lo, double* hi) {
  if (!cr || !lo || !hi) return HX_INVALID_POINTER;
  if (!hx::units_ok(units)) return HX_INVALID_COORDREF;
  *lo = false_origin;
  *hi = false_origin + hx::max_system_value(cr->precision) / units;
  return 0;
}

// ---- description text ----

void append_double(std::string& out, const char* key, double v) {
  char buf[64];
  // Seventeen significant digits bring a finite double back bit for bit, and to_chars ignores the
  // locale, so the decimal mark stays a point.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  out += key;
  out += '=';
  out.append(buf, res.ptr);
  out += ';';
}

void append_int(std::string& out, const char* key, int32_t v) {
  out += key;
  out += '=';
  out += std::to_string(v);
  out += ';';
}

// Reads "key=value;" at *p (value up to the next ';'); advances *p past the ';'.
bool take_field(const char** p, const char* key, std::string_view* value) {
  size_t klen = std::strlen(key);
  // The '=' test runs only after the whole key matched, so it cannot read past the terminator.
  if (std::strncmp(*p, key, klen) != 0 || (*p)[klen] != '=') return false;
  const char* start = *p + klen + 1;
  const char* end = std::strchr(start, ';');
  // A value must be closed by ';', so a text cut off after "xyu=3" is refused, with *p and *value
  // unchanged.
  if (!end) return false;
  *value = std::string_view(start, static_cast<size_t>(end - start));
  *p = end + 1;
  return true;
}

bool parse_double(std::string_view s, double* v) {
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), *v, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so "1x" is caught by comparing ptr with
  // the end.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool parse_int(std::string_view s, int32_t* v) {
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), *v);
  // A number beyond int32_t, such as 99999999999, comes back as an error code and does not wrap.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

const char kDescriptionPrefix[] = "TZCR/1;";

}  // namespace

extern "C" {

// The memory must be zeroed, because set_defaults reads priv before clearing the struct.
int HxCoordRefCreate(HxCoordRef** cr) {
  if (!cr) return HX_INVALID_POINTER;
  *cr = static_cast<HxCoordRef*>(std::calloc(1, sizeof(HxCoordRef)));
  if (!*cr) return HX_OUT_OF_MEMORY;
  set_defaults(*cr);
  return 0;
}

// Only for references made by HxCoordRefCreate, since the struct itself is freed; one held by the
// caller is emptied with HxsCoordRefReset.
void HxCoordRefFree(HxCoordRef* cr) {
  if (!cr) return;
  hx::drop_coordsys_cache(cr);
  std::free(cr);
}

int HxCoordRefDuplicate(const HxCoordRef* src, HxCoordRef* dst) {
  if (!src || !dst) return HX_INVALID_POINTER;
  // memcpy must not be given overlapping memory.
  if (src == dst) return 0;
  // dst keeps its own cache, as a shared priv would be freed twice. If the copied text differs
  // from the cached one, the next HxCoordRefGetCoordSys rebuilds the object.
  HxCoordRefPrivate* keep = dst->priv;
  std::memcpy(static_cast<void*>(dst), src, sizeof *dst);
  dst->priv = keep;
  return 0;
}

int HxCoordRefIsEqual(const HxCoordRef* a, const HxCoordRef* b) {
  if (!a || !b) return 0;
  if (a == b) return 1;
  auto tol = [](double t) { return t > 0.0 ? t : 0.0; };
  // Numbers are compared exactly, and tolerances of 0 or less count as equal. srid, flags,
  // precision and the derived rounding values take no part.
  return a->falsex == b->falsex && a->falsey == b->falsey && a->xyunits == b->xyunits &&
                 a->falsez == b->falsez && a->zunits == b->zunits && a->falsem == b->falsem &&
                 a->munits == b->munits && a->object_flags == b->object_flags &&
                 tol(a->xycluster_tol) == tol(b->xycluster_tol) &&
                 tol(a->zcluster_tol) == tol(b->zcluster_tol) &&
                 tol(a->mcluster_tol) == tol(b->mcluster_tol) &&
                 std::strncmp(a->srtext, b->srtext, HX_SRTEXT_SIZE) == 0
             ? 1
             : 0;
}

int HxsCoordRefReset(HxCoordRef* cr) {
  if (!cr) return HX_INVALID_POINTER;
  // set_defaults preserves priv, so the cache has to be released separately.
  hx::drop_coordsys_cache(cr);
  set_defaults(cr);
  return 0;
}

// Units of 1000 give 0.001; units that units_ok refuses, such as 0 or NaN, give 0.
double HxsCalcCRound(double units) { return hx::units_ok(units) ? 1.0 / units : 0.0; }

double HxsCalcHalfSU(double rounding) { return rounding / 2.0; }

// *cs is borrowed: the reference owns it, and it lasts until the cache is dropped by a reset, a
// free or a later call that finds srtext changed. On failure *cs is null.
int HxCoordRefGetCoordSys(HxCoordRef* cr, RqCoordSys** cs) {
  if (!cr || !cs) return HX_INVALID_POINTER;
  *cs = nullptr;
  if (cr->srtext[0] == '\0') return HX_NO_COORDSYS;
  std::string_view text(cr->srtext, strnlen(cr->srtext, HX_SRTEXT_SIZE));
  if (cr->priv && cr->priv->cs && cr->priv->text == text) {
    *cs = cr->priv->cs;
    return 0;
  }
  // text views srtext and not the cache, so it stays valid across this call.
  hx::drop_coordsys_cache(cr);
  RqCoordSys* made = nullptr;
  int rc = HX_NO_COORDSYS;
  try {
    rc = rq_cs_from_text(std::string(text).c_str(), &made);
  } catch (const std::bad_alloc&) {
    return HX_OUT_OF_MEMORY;
  }
  if (rc == RQ_NO_MEMORY) return HX_OUT_OF_MEMORY;
  if (rc != RQ_OK) return HX_NO_COORDSYS;
  HxCoordRefPrivate* priv = new (std::nothrow) HxCoordRefPrivate;
  if (!priv) {
    // No cache owns the new object yet, so each failure from here on must free it by hand.
    rq_cs_free(made);
    return HX_OUT_OF_MEMORY;
  }
  try {
    priv->text = text;
  } catch (const std::bad_alloc&) {
    rq_cs_free(made);
    delete priv;
    return HX_OUT_OF_MEMORY;
  }
  // priv is attached only when complete, so a non-null priv holds an object together with its
  // matching text.
  priv->cs = made;
  cr->priv = priv;
  *cs = made;
  return 0;
}

// No length is passed, so buffer must hold HX_DESCRIPTION_SIZE bytes. It is written only once the
// whole text is built.
int HxCoordRefGetDescription(const HxCoordRef* cr, char* buffer) {
  if (!cr || !buffer) return HX_INVALID_POINTER;
  try {
    std::string out = kDescriptionPrefix;
    append_double(out, "fx", cr->falsex);
    append_double(out, "fy", cr->falsey);
    append_double(out, "xyu", cr->xyunits);
    append_double(out, "fz", cr->falsez);
    append_double(out, "zu", cr->zunits);
    append_double(out, "fm", cr->falsem);
    append_double(out, "mu", cr->munits);
    append_double(out, "xyc", cr->xycluster_tol);
    append_double(out, "zc", cr->zcluster_tol);
    append_double(out, "mc", cr->mcluster_tol);
    append_int(out, "prec", cr->precision);
    append_int(out, "srid", cr->srid);
    // This field comes last and has no closing ';', because srtext may itself contain semicolons.
    out += "cs=";
    out.append(cr->srtext, strnlen(cr->srtext, HX_SRTEXT_SIZE - 1));
    // The fields take well under 600 bytes and srtext at most 2048, so the text always fits.
    std::memcpy(buffer, out.c_str(), out.size() + 1);
  } catch (const std::bad_alloc&) {
    return HX_OUT_OF_MEMORY;
  }
  return 0;
}

// Everything is parsed into locals first, so a refused text leaves the reference unchanged. Units
// of 0 are taken, as the description of a new reference contains them.
int HxCoordRefSetByDescription(HxCoordRef* cr, const char* description) {
  if (!cr || !description) return HX_INVALID_POINTER;
  const char* p = description;
  if (std::strncmp(p, kDescriptionPrefix, sizeof kDescriptionPrefix - 1) != 0) return HX_INVALID_DESCRIPTION;
  p += sizeof kDescriptionPrefix - 1;
  struct DoubleField {
    const char* key;
    double value;
  } doubles[] = {{"fx", 0}, {"fy", 0}, {"xyu", 0}, {"fz", 0}, {"zu", 0},
                 {"fm", 0}, {"mu", 0}, {"xyc", 0}, {"zc", 0}, {"mc", 0}};
  std::string_view value;
  // The table order must match HxCoordRefGetDescription and the indexes used below.
  for (auto& f : doubles) {
    if (!take_field(&p, f.key, &value) || !parse_double(value, &f.value)) return HX_INVALID_DESCRIPTION;
  }
  int32_t precision = 0, srid = 0;
  if (!take_field(&p, "prec", &value) || !parse_int(value, &precision)) return HX_INVALID_DESCRIPTION;
  if (precision != 32 && precision != 64) return HX_INVALID_DESCRIPTION;
  if (!take_field(&p, "srid", &value) || !parse_int(value, &srid)) return HX_INVALID_DESCRIPTION;
  if (std::strncmp(p, "cs=", 3) != 0) return HX_INVALID_DESCRIPTION;
  p += 3;
  size_t len = std::strlen(p);
  // Checked before the first write, so store_text below cannot fail on a half-changed reference.
  if (len >= HX_SRTEXT_SIZE) return HX_TEXT_TOO_LONG;

  cr->falsex = doubles[0].value;
  cr->falsey = doubles[1].value;
  cr->xyunits = doubles[2].value;
  cr->falsez = doubles[3].value;
  cr->zunits = doubles[4].value;
  cr->falsem = doubles[5].value;
  cr->munits = doubles[6].value;
  cr->xycluster_tol = doubles[7].value;
  cr->zcluster_tol = doubles[8].value;
  cr->mcluster_tol = doubles[9].value;
  cr->precision = precision;
  cr->srid = srid;
  store_text(cr, p, len);
  hx::derive_all(cr);
  return 0;
}

int HxCoordRefGetId(HxCoordRef* cr, int32_t* id) {
  if (!cr || !id) return HX_INVALID_POINTER;
  *id = 0;
  // No text means id 0 and success, whereas HxCoordRefGetCoordSys reports HX_NO_COORDSYS.
  if (cr->srtext[0] == '\0') return 0;
  RqCoordSys* cs = nullptr;
  int rc = HxCoordRefGetCoordSys(cr, &cs);
  if (rc != 0) return rc;
  *id = rq_cs_epsg(cs);
  return 0;
}

int HxCoordRefGetM(const HxCoordRef* cr, double* falsem, double* munits) {
  if (!cr || !falsem || !munits) return HX_INVALID_POINTER;
  *falsem = cr->falsem;
  *munits = cr->munits;
  return 0;
}

int HxCoordRefGetZ(const HxCoordRef* cr, double* falsez, double* zunits) {
  if (!cr || !falsez || !zunits) return HX_INVALID_POINTER;
  *falsez = cr->falsez;
  *zunits = cr->zunits;
  return 0;
}

int HxCoordRefGetXY(const HxCoordRef* cr, double* falsex, double* falsey, double* xyunits) {
  if (!cr || !falsex || !falsey || !xyunits) return HX_INVALID_POINTER;
  *falsex = cr->falsex;
  *falsey = cr->falsey;
  *xyunits = cr->xyunits;
  return 0;
}

int HxCoordRefGetMRange(const HxCoordRef* cr, double* minm, double* maxm) {
  if (!cr) return HX_INVALID_POINTER;
  return range_of(cr, cr->falsem, cr->munits, minm, maxm);
}

int HxCoordRefGetZRange(const HxCoordRef* cr, double* minz, double* maxz) {
  if (!cr) return HX_INVALID_POINTER;
  return range_of(cr, cr->falsez, cr->zunits, minz, maxz);
}

int HxCoordRefGetXYEnvelope(const HxCoordRef* cr, HxShapeEnvelope* env) {
  if (!cr || !env) return HX_INVALID_POINTER;
  // Both axes share xyunits, so bad units fail here, before env is touched.
  int rc = range_of(cr, cr->falsex, cr->xyunits, &env->minx, &env->maxx);
  if (rc != 0) return rc;
  return range_of(cr, cr->falsey, cr->xyunits, &env->miny, &env->maxy);
}

int HxCoordRefGetPrecision(const HxCoordRef* cr, int32_t* precision) {
  if (!cr || !precision) return HX_INVALID_POINTER;
  *precision = cr->precision;
  return 0;
}

// Only the text is taken; cs stays the caller's.
int HxCoordRefSetCoordSys(HxCoordRef* cr, const RqCoordSys* cs) {
  if (!cr || !cs) return HX_INVALID_POINTER;
  size_t len = rq_cs_text_length(cs);
  if (len >= HX_SRTEXT_SIZE) return HX_TEXT_TOO_LONG;
  rq_cs_to_text(cs, cr->srtext, HX_SRTEXT_SIZE);
  return 0;
}

int HxCoordRefSetById(HxCoordRef* cr, int32_t id) {
  if (!cr) return HX_INVALID_POINTER;
  if (id < 1) return HX_INVALID_PARAMETER;
  RqCoordSys* cs = nullptr;
  // The object is built only to prove that the id is known, then freed; srtext receives just
  // "EPSG:" and the number.
  int rc = rq_cs_from_epsg(id, &cs);
  if (rc == RQ_NO_MEMORY) return HX_OUT_OF_MEMORY;
  if (rc != RQ_OK) return HX_NO_COORDSYS;
  char text[32];
  int n = std::snprintf(text, sizeof text, "EPSG:%d", static_cast<int>(id));
  rq_cs_free(cs);
  return store_text(cr, text, static_cast<size_t>(n));
}

int HxCoordRefSetM(HxCoordRef* cr, double falsem, double munits) {
  if (!cr) return HX_INVALID_POINTER;
  if (!std::isfinite(falsem) || !hx::units_ok(munits)) return HX_INVALID_PARAMETER;
  cr->falsem = falsem;
  cr->munits = munits;
  hx::derive(munits, &cr->mround, &cr->mhalfsu);
  return 0;
}

int HxCoordRefSetZ(HxCoordRef* cr, double falsez, double zunits) {
  if (!cr) return HX_INVALID_POINTER;
  if (!std::isfinite(falsez) || !hx::units_ok(zunits)) return HX_INVALID_PARAMETER;
  cr->falsez = falsez;
  cr->zunits = zunits;
  hx::derive(zunits, &cr->zround, &cr->zhalfsu);
  return 0;
}

int HxCoordRefSetXY(HxCoordRef* cr, double falsex, double falsey, double xyunits) {
  if (!cr) return HX_INVALID_POINTER;
  if (!std::isfinite(falsex) || !std::isfinite(falsey) || !hx::units_ok(xyunits)) return HX_INVALID_PARAMETER;
  cr->falsex = falsex;
  cr->falsey = falsey;
  cr->xyunits = xyunits;
  hx::derive(xyunits, &cr->xyround, &cr->xyhalfsu);
  return 0;
}

int HxCoordRefSetMByRange(HxCoordRef* cr, double minm, double maxm) {
  if (!cr) return HX_INVALID_POINTER;
  double f = 0, u = 0;
  // Units depend on the precision at this moment; changing it later does not recompute them.
  int rc = units_for_range(minm, maxm, cr->precision, &f, &u);
  return rc != 0 ? rc : HxCoordRefSetM(cr, f, u);
}

int HxCoordRefSetZByRange(HxCoordRef* cr, double minz, double maxz) {
  if (!cr) return HX_INVALID_POINTER;
  double f = 0, u = 0;
  int rc = units_for_range(minz, maxz, cr->precision, &f, &u);
  return rc != 0 ? rc : HxCoordRefSetZ(cr, f, u);
}

int HxCoordRefSetXYByEnvelope(HxCoordRef* cr, const HxShapeEnvelope* env) {
  if (!cr || !env) return HX_INVALID_POINTER;
  // Written as negated <= so that a NaN side is refused too.
  if (!(env->minx <= env->maxx) || !(env->miny <= env->maxy)) return HX_INVALID_PARAMETER;
  // One unit for both axes: the one that fits the wider side.
  double fx = 0, fy = 0, ux = 0, uy = 0;
  int rc = units_for_range(env->minx, env->maxx, cr->precision, &fx, &ux);
  if (rc == 0) rc = units_for_range(env->miny, env->maxy, cr->precision, &fy, &uy);
  if (rc != 0) return rc;
  // At 32 bits a 360 by 180 envelope gives 1e6 and 1e7; the smaller is taken, since 360 * 1e7
  // passes 2147483647.
  return HxCoordRefSetXY(cr, fx, fy, ux < uy ? ux : uy);
}

int HxCoordRefSetPrecision(HxCoordRef* cr, int32_t precision) {
  if (!cr) return HX_INVALID_POINTER;
  if (precision != 32 && precision != 64) return HX_INVALID_PARAMETER;
  // Stored units stay as they are; only the ranges computed from them change.
  cr->precision = precision;
  return 0;
}

}  // extern "C"
