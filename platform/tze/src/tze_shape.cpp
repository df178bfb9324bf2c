// tze_shape.cpp: the compressed body of a shape: writing it from a feature record, reading it back with every
// length checked first, the shape-library code map, and coordinate systems made ready for the channel.
// The layout is in tze_shape.h; the database's functions (schema tze) read and write the same bytes.
#include "tze/tze_shape.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tze/tze_errors.h"
#include "tze/tze_varint.h"

namespace {

constexpr int32_t kKnownOptions =
    TZS_OPTION_Z | TZS_OPTION_M | TZS_OPTION_ANNOTATION | TZS_OPTION_SECOND_BLOCK;
constexpr int kPayloadHeader = 12;             // version, 3 zero bytes, option word, WKB length
constexpr int64_t kMaxBody = INT32_MAX - 16;   // the exchange value (header + body) must fit an int32 length
constexpr int kMaxAnnotationUnits = 255;
constexpr int kMaxNesting = 16;                // collections inside collections; deeper input is refused

enum Kind { kNone = 0, kPoints = 1, kLines = 2, kAreas = 3 };

Kind kind_of_entity(int32_t entity) {
  switch (entity) {
    case HX_ENTITY_POINT: return kPoints;
    case HX_ENTITY_LINE:
    case HX_ENTITY_SIMPLE_LINE: return kLines;
    case HX_ENTITY_AREA: return kAreas;
    default: return kNone;
  }
}

bool valid_entity(int32_t entity) { return entity == HX_ENTITY_NIL || kind_of_entity(entity) != kNone; }

struct Dims {
  bool z = false, m = false;
  int point_bytes() const { return 16 + (z ? 8 : 0) + (m ? 8 : 0); }
  uint32_t iso() const { return (z ? 1000u : 0u) + (m ? 2000u : 0u); }
};

int map_hx(int code) { return code == HX_OUT_OF_MEMORY ? TZE_NO_MEMORY : TZS_map_shape_error_to_tze(code); }

// ---- Plane and system units ---------------------------------------------------------------------------

// X = floor((v - false) * units + 0.5), refused (false) when it does not fit an int64. The half is compared,
// not added: adding it would round odd values above 2^52 up to the next even one. libhx converts generated
// points the same way, so every plane value a shape was made from reads back to its own system value.
bool to_system(double v, double false_origin, double units, int64_t* out) {
  double x = HxsRoundHalfUp((v - false_origin) * units);
  if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return false;
  *out = static_cast<int64_t>(x);
  return true;
}

// The same for a value between two that to_system took: the rounding is monotonic, so it fits as they do.
// The floor is taken in integers (the double floor is a library call on the baseline instruction set); it is
// exact, as every double at or above 2^52 is whole, and so is the carry.
inline int64_t to_system_between(double v, double false_origin, double units) {
  // Without branches: the half's test goes either way at random from point to point.
  const double t = (v - false_origin) * units;
  int64_t d = static_cast<int64_t>(t);
  d -= static_cast<int64_t>(static_cast<double>(d) > t);
  return d + static_cast<int64_t>(t - static_cast<double>(d) >= 0.5);
}

#if defined(__SSE2__)
// Points whose corners (the bounds in system units) lie within 2^50 of zero: every value between them converts
// through round_half_up_pair, whose arithmetic is exact below 2^51.
bool fits_whole_pairs(const int64_t corners[4]) {
  constexpr int64_t kLimit = int64_t(1) << 50;
  for (int c = 0; c < 4; ++c)
    if (corners[c] <= -kLimit || corners[c] >= kLimit) return false;
  return true;
}

// to_system_between of both values of t (each within 2^51 of zero) at once, as 64-bit integers: the same floor
// and the same half's test on the same doubles. Adding and taking away 1.5 * 2^52 rounds t to a whole number
// (every double from 2^52 to 2^53 is whole), which the floor is one below when it lies above t; a whole number
// w has the integer's bits in the low bits of w + 1.5 * 2^52.
inline __m128i round_half_up_pair(__m128d t) {
  const __m128d magic = _mm_set1_pd(6755399441055744.0), one = _mm_set1_pd(1.0), half = _mm_set1_pd(0.5);
  const __m128d nearest = _mm_sub_pd(_mm_add_pd(t, magic), magic);
  const __m128d floor = _mm_sub_pd(nearest, _mm_and_pd(_mm_cmpgt_pd(nearest, t), one));
  const __m128d whole = _mm_add_pd(floor, _mm_and_pd(_mm_cmpge_pd(_mm_sub_pd(t, floor), half), one));
  return _mm_sub_epi64(_mm_castpd_si128(_mm_add_pd(whole, magic)), _mm_castpd_si128(magic));
}
#endif

// Doubles in their numeric order as integers (-0.0 and 0.0 meet at 0), so that a search can step over them.
int64_t order_key(double v) {
  int64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits < 0 ? INT64_MIN - bits : bits;
}

double from_order_key(int64_t key) {
  int64_t bits = key < 0 ? INT64_MIN - key : key;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The plane value written for system value X: X / units + false when it reads back to X, as it does for small
// values; else the nearest double that does (above 2^50 the two roundings of the quotient and of the way back
// can miss X by a unit). False when no double reads back to X: the plane grid there is coarser than a system
// unit, which a value made from a plane coordinate never meets. The way back is monotonic in the double, so
// the search gallops away from the quotient until it passes X, then halves the bracket. Keys are stepped in
// unsigned arithmetic: two finite doubles can lie further apart than an int64 reaches.
bool plane_of(int64_t X, double false_origin, double units, double* out) {
  // -1 below X, 0 at X, 1 above (a double past the int64 range counts as beyond it on its side).
  auto side = [&](int64_t key) {
    double v = from_order_key(key);
    int64_t back;
    if (!to_system(v, false_origin, units, &back)) return (v - false_origin) * units < 0 ? -1 : 1;
    return back < X ? -1 : back > X ? 1 : 0;
  };
  const double first = static_cast<double>(X) / units + false_origin;
  if (!std::isfinite(first)) return false;
  const int64_t first_key = order_key(first);
  const int start = side(first_key);
  if (start == 0) {
    *out = first;
    return true;
  }
  const bool up = start < 0;
  const int64_t limit = order_key(up ? DBL_MAX : -DBL_MAX);
  auto gap = [&](int64_t from, int64_t to) {
    return up ? uint64_t(to) - uint64_t(from) : uint64_t(from) - uint64_t(to);
  };
  auto step = [&](int64_t key, uint64_t n) { return int64_t(up ? uint64_t(key) + n : uint64_t(key) - n); };
  int64_t near = first_key, far = first_key;  // side(near) == start; side(far) != start once found
  for (uint64_t stride = 1;; stride = stride < (uint64_t(1) << 62) ? 2 * stride : stride) {
    if (far == limit) return false;
    far = gap(far, limit) <= stride ? limit : step(far, stride);
    if (side(far) != start) break;
    near = far;
  }
  while (gap(near, far) > 1) {
    int64_t mid = step(near, gap(near, far) / 2);
    (side(mid) == start ? near : far) = mid;
  }
  if (side(far) != 0) return false;
  *out = from_order_key(far);
  return true;
}

// Plane x and y of point i of a record whose reference plan_compression accepted.
bool plane_point(const HxShape* s, int32_t i, double* x, double* y) {
  const HxCoordRef* cr = s->coordref;
  return plane_of(s->points[i].x, cr->falsex, cr->xyunits, x) &&
         plane_of(s->points[i].y, cr->falsey, cr->xyunits, y);
}

// ---- Writing ------------------------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(unsigned char* p) : p_(p) {}
  void u8(unsigned v) { *p_++ = static_cast<unsigned char>(v); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<unsigned char>(v >> (8 * i));
  }
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) *p_++ = static_cast<unsigned char>(bits >> (8 * i));
  }
  void bytes(const void* src, size_t n) {
    if (n != 0) std::memcpy(p_, src, n);
    p_ += n;
  }
  unsigned char* at() const { return p_; }

 private:
  unsigned char* p_;
};

// The record's parts walked as the header of hx.h lays them out, after they were checked.
struct Layout {
  const HxShape* s;
  int32_t sub_begin(int32_t part) const { return s->parts[part]; }
  int32_t sub_end(int32_t part) const { return part + 1 < s->numofparts ? s->parts[part + 1] : s->numofsubparts; }
  int32_t pt_begin(int32_t sub) const { return s->subparts[sub]; }
  int32_t pt_end(int32_t sub) const { return sub + 1 < s->numofsubparts ? s->subparts[sub + 1] : s->numofpts; }
};

// Checks that the record's counts and offsets describe a shape of `kind` without reaching outside its arrays.
bool structure_fits(const HxShape* s, Kind kind) {
  if (s->numofpts < 0 || s->numofparts < 0 || s->numofsubparts < 0) return false;
  if (s->numofparts == 0) return s->numofpts == 0 && s->numofsubparts == 0;
  if (s->parts == nullptr || s->subparts == nullptr || s->points == nullptr) return false;
  if (s->numofparts > s->parts_capacity || s->numofsubparts > s->subparts_capacity ||
      s->numofpts > s->points_capacity)
    return false;
  Layout l{s};
  if (s->parts[0] != 0 || s->subparts[0] != 0) return false;
  for (int32_t part = 0; part < s->numofparts; ++part) {
    int32_t b = l.sub_begin(part), e = l.sub_end(part);
    if (b < 0 || e > s->numofsubparts || e <= b) return false;
    if (kind != kAreas && e - b != 1) return false;
  }
  for (int32_t sub = 0; sub < s->numofsubparts; ++sub) {
    int32_t b = l.pt_begin(sub), e = l.pt_end(sub);
    if (b < 0 || e > s->numofpts || e <= b) return false;
    if (kind == kPoints && e - b != 1) return false;
  }
  return true;
}

// Bytes of the WKB of a checked record.
int64_t wkb_size(const HxShape* s, Kind kind, Dims d) {
  if (s->numofparts == 0) return 9;
  Layout l{s};
  const int64_t pb = d.point_bytes();
  const bool multi = s->numofparts > 1;
  int64_t size = multi ? 9 : 0;
  for (int32_t part = 0; part < s->numofparts; ++part) {
    switch (kind) {
      case kPoints: size += 5 + pb; break;
      case kLines: size += 9 + pb * (l.pt_end(l.sub_begin(part)) - l.pt_begin(l.sub_begin(part))); break;
      default:
        size += 9;
        for (int32_t sub = l.sub_begin(part); sub < l.sub_end(part); ++sub)
          size += 4 + pb * (l.pt_end(sub) - l.pt_begin(sub));
    }
  }
  return size;
}

int annotation_units(const HxShape* s) {
  const char16_t* text = reinterpret_cast<const char16_t*>(static_cast<const char*>(s->annotation) +
                                                           HX_ANNOTATION_TEXT_OFFSET);
  int n = 0;
  while (n < kMaxAnnotationUnits && text[n] != 0) ++n;
  return n;
}

// The option word a compression writes, or -1 when a requested part is missing.
int32_t options_to_write(const HxShape* s, int32_t requested) {
  int32_t present = 0;
  if ((s->flags & HX_SHAPE_HAS_Z) != 0 && s->z != nullptr) present |= TZS_OPTION_Z;
  if ((s->flags & HX_SHAPE_HAS_M) != 0 && s->m != nullptr) present |= TZS_OPTION_M;
  if ((s->flags & HX_SHAPE_HAS_ANNOTATION) != 0 && s->annotation != nullptr) present |= TZS_OPTION_ANNOTATION;
  if (s->second_block != nullptr && s->second_block_size > 0) present |= TZS_OPTION_SECOND_BLOCK;
  if (requested == 0) return present;
  return (requested & ~present) != 0 ? -1 : requested;
}

int64_t body_size(const HxShape* s, Kind kind, int32_t options) {
  Dims d{(options & TZS_OPTION_Z) != 0, (options & TZS_OPTION_M) != 0};
  int64_t size = TZS_BODY_HEADER_BYTES + kPayloadHeader + wkb_size(s, kind, d);
  if ((options & TZS_OPTION_ANNOTATION) != 0) size += 4 + 2 * annotation_units(s);
  if ((options & TZS_OPTION_SECOND_BLOCK) != 0) size += 4 + int64_t(s->second_block_size);
  return size;
}

int reserve(HxCompressedBuffer* comp, int64_t bytes) {
  if (bytes < 0 || bytes > kMaxBody + TZS_BODY_HEADER_BYTES) return TZE_INVALID_PARAM_VALUE;
  if (comp->data != nullptr && comp->capacity >= bytes) return 0;
  size_t want = static_cast<size_t>(bytes == 0 ? 1 : bytes);
  void* grown = std::realloc(comp->data, want);
  if (grown == nullptr) return TZE_NO_MEMORY;
  comp->data = static_cast<unsigned char*>(grown);
  comp->capacity = static_cast<int32_t>(bytes);
  return 0;
}

// Everything a compression needs, checked: the kind written and the option word. 0 or a layer code.
int plan_compression(const HxShape* s, int32_t entity_or_options, Kind* kind, int32_t* options) {
  int32_t entity = entity_or_options & 0xFFFF;
  int32_t requested = entity_or_options & ~0xFFFF;
  if ((requested & ~kKnownOptions) != 0) return TZE_INVALID_PARAM_VALUE;
  if (!valid_entity(entity) || !valid_entity(s->entity)) return TZE_INVALID_ENTITY_TYPE;
  if (entity == 0) entity = s->entity;
  if (entity != s->entity && kind_of_entity(entity) != kind_of_entity(s->entity)) return TZE_INVALID_ENTITY_TYPE;
  *kind = kind_of_entity(entity);
  if ((*kind == kNone) != (s->numofparts == 0)) return TZE_INVALID_PARAM_VALUE;
  if (!structure_fits(s, *kind)) return TZE_INVALID_PARAM_VALUE;
  *options = options_to_write(s, requested);
  if (*options < 0) return TZE_INVALID_PARAM_VALUE;
  if (s->numofpts > 0) {
    const HxCoordRef* cr = s->coordref;
    if (cr == nullptr) return TZE_INVALID_POINTER;
    if (!(cr->xyunits > 0) || !std::isfinite(cr->xyunits) || !std::isfinite(cr->falsex) ||
        !std::isfinite(cr->falsey))
      return TZE_INVALID_PARAM_VALUE;
    // A point that no plane value carries exactly is refused, never sent as a neighbour.
    for (int32_t i = 0; i < s->numofpts; ++i) {
      double x, y;
      if (!plane_point(s, i, &x, &y)) return map_hx(HX_COORD_OUT_OF_RANGE);
    }
  }
  if (body_size(s, *kind, *options) > kMaxBody + TZS_BODY_HEADER_BYTES) return TZE_INVALID_PARAM_VALUE;
  return 0;
}

// The body's head: varLONG n (the payload's length) zero-filled to 8 bytes, then the payload's version, three
// zero bytes, the option word and the WKB's length. Every body is begun here. Returns the writer after it.
Writer write_body_head(unsigned char* p, int64_t body_bytes, int32_t options, uint32_t wkb_bytes) {
  std::memset(p, 0, TZS_BODY_HEADER_BYTES);
  TZS_encode_varLONG(static_cast<int32_t>(body_bytes - TZS_BODY_HEADER_BYTES), p);
  Writer w(p + TZS_BODY_HEADER_BYTES);
  w.u8(1);
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.u32(static_cast<uint32_t>(options));
  w.u32(wkb_bytes);
  return w;
}

void write_point(Writer& w, const HxShape* s, Dims d, int32_t i) {
  double x = 0, y = 0;
  plane_point(s, i, &x, &y);  // checked by plan_compression
  w.f64(x);
  w.f64(y);
  if (d.z) w.f64(s->z[i]);
  if (d.m) w.f64(s->m[i]);
}

void write_path(Writer& w, const HxShape* s, Dims d, int32_t sub) {
  Layout l{s};
  w.u32(static_cast<uint32_t>(l.pt_end(sub) - l.pt_begin(sub)));
  for (int32_t i = l.pt_begin(sub); i < l.pt_end(sub); ++i) write_point(w, s, d, i);
}

void write_part(Writer& w, const HxShape* s, Kind kind, Dims d, int32_t part) {
  Layout l{s};
  w.u8(1);
  switch (kind) {
    case kPoints:
      w.u32(1 + d.iso());
      write_point(w, s, d, l.pt_begin(l.sub_begin(part)));
      break;
    case kLines:
      w.u32(2 + d.iso());
      write_path(w, s, d, l.sub_begin(part));
      break;
    default:
      w.u32(3 + d.iso());
      w.u32(static_cast<uint32_t>(l.sub_end(part) - l.sub_begin(part)));
      for (int32_t sub = l.sub_begin(part); sub < l.sub_end(part); ++sub) write_path(w, s, d, sub);
  }
}

void write_wkb(Writer& w, const HxShape* s, Kind kind, Dims d) {
  if (s->numofparts == 0) {
    w.u8(1);
    w.u32(7 + d.iso());
    w.u32(0);
  } else if (s->numofparts == 1) {
    write_part(w, s, kind, d, 0);
  } else {
    w.u8(1);
    w.u32(static_cast<uint32_t>(kind) + 3 + d.iso());  // MultiPoint 4, MultiLineString 5, MultiPolygon 6
    w.u32(static_cast<uint32_t>(s->numofparts));
    for (int32_t part = 0; part < s->numofparts; ++part) write_part(w, s, kind, d, part);
  }
}

// ---- Reading ------------------------------------------------------------------------------------------

// A little-endian double at p, which the caller has checked is within its bytes.
inline double le_f64(const unsigned char* p) {
  double v;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
    std::memcpy(&v, &bits, sizeof v);
  }
  return v;
}

class Reader {
 public:
  Reader(const unsigned char* p, const unsigned char* end) : p_(p), end_(end) {}
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool u8(unsigned* v) {
    if (left() < 1) return false;
    *v = *p_++;
    return true;
  }
  bool u32(uint32_t* v) {
    if (left() < 4) return false;
    *v = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
    p_ += 4;
    return true;
  }
  bool f64(double* v) {
    if (left() < 8) return false;
    *v = le_f64(p_);
    p_ += 8;
    return true;
  }
  bool skip(size_t n, const unsigned char** start) {
    if (left() < n) return false;
    *start = p_;
    p_ += n;
    return true;
  }
  const unsigned char* at() const { return p_; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// A shape as read from WKB, before it goes into the record: plane coordinates, hx's part layout. With keep
// false only the count and the bounds are taken (a summary: nothing is allocated).
struct Staged {
  Kind kind = kNone;
  bool keep = true;
  int32_t count = 0;
  double bounds[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
  double zrange[2] = {NAN, NAN}, mrange[2] = {NAN, NAN};
  std::vector<int32_t> parts, subparts;
  std::vector<double> xy, z, m;
  int32_t points() const { return count; }
  // Empty again, the arrays keeping their room.
  void clear() {
    kind = kNone;
    keep = true;
    count = 0;
    bounds[0] = bounds[1] = INFINITY;
    bounds[2] = bounds[3] = -INFINITY;
    zrange[0] = zrange[1] = mrange[0] = mrange[1] = NAN;
    parts.clear(), subparts.clear(), xy.clear(), z.clear(), m.clear();
  }
};

void widen_range(double range[2], double v) {
  if (std::isnan(v)) return;
  if (std::isnan(range[0]) || v < range[0]) range[0] = v;
  if (std::isnan(range[1]) || v > range[1]) range[1] = v;
}

// One walk over an ISO WKB geometry (little-endian, the same dimensions throughout): the structure and every
// count are checked here, each count against the bytes left before it is used; `Body` takes what the walk
// finds: point() reads a point's coordinates, line(n) a line's n points, polygon(rings) opens a polygon and
// ring(n) reads one of its rings. Kinds other than 1-7 answer `foreign` where any kind may stand (the top, a
// collection's member), -66 inside a multi.
template <typename Body>
class WkbWalk {
 public:
  WkbWalk(Reader& r, Dims d, Body& body, int foreign) : r_(r), d_(d), body_(body), foreign_(foreign) {}

  // One geometry; `want` is the base type a multi's member must have (0: any of 1-7).
  int geometry(uint32_t want, int depth) {
    if (depth > kMaxNesting) return TZE_INVALID_PARAM_VALUE;
    unsigned order;
    uint32_t type;
    if (!r_.u8(&order) || !r_.u32(&type)) return TZE_INVALID_PARAM_VALUE;
    if (order != 1 || type / 1000 * 1000 != d_.iso()) return TZE_INVALID_PARAM_VALUE;
    uint32_t base = type % 1000;
    if (base < 1 || base > 7 || (want != 0 && base != want))
      return want == 0 && base >= 8 && base <= 17 ? foreign_ : TZE_INVALID_PARAM_VALUE;
    uint32_t n;
    switch (base) {
      case 1: return body_.point();
      case 2: return count(&n, d_.point_bytes()) ? body_.line(n) : TZE_INVALID_PARAM_VALUE;
      case 3: {
        if (!count(&n, 4)) return TZE_INVALID_PARAM_VALUE;
        if (int rc = body_.polygon(n)) return rc;
        for (uint32_t ring = 0, rings = n; ring < rings; ++ring) {
          if (!count(&n, d_.point_bytes())) return TZE_INVALID_PARAM_VALUE;
          if (int rc = body_.ring(n)) return rc;
        }
        return 0;
      }
      default: {
        if (!count(&n, 9)) return TZE_INVALID_PARAM_VALUE;  // the smallest member: an empty line
        uint32_t member = base == 7 ? 0 : base - 3;
        for (uint32_t i = 0, members = n; i < members; ++i) {
          if (int rc = geometry(member, depth + 1)) return rc;
        }
        return 0;
      }
    }
  }

 private:
  // A count of items that each take at least `min_bytes`: refused when the bytes left cannot hold them.
  bool count(uint32_t* n, size_t min_bytes) { return r_.u32(n) && *n <= r_.left() / min_bytes; }

  Reader& r_;
  Dims d_;
  Body& body_;
  int foreign_;
};

// The walk's body that stages a WKB for the record: one kind only, plane coordinates, hx's part layout.
class WkbStaging {
 public:
  WkbStaging(Reader& r, Dims d, Staged& st) : r_(r), d_(d), st_(st) {}

  int point() {
    int32_t first = st_.points();
    double x, y;
    int rc = coords(&x, &y);
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    if ((rc = take_kind(kPoints)) != 0) return rc;
    if (!st_.keep) return 0;
    st_.parts.push_back(static_cast<int32_t>(st_.subparts.size()));
    st_.subparts.push_back(first);
    return 0;
  }

  int line(uint32_t n) {
    if (n == 0) return 0;
    if (int rc = take_kind(kLines)) return rc;
    if (st_.keep) st_.parts.push_back(static_cast<int32_t>(st_.subparts.size()));
    return path(n);
  }

  int polygon(uint32_t rings) {
    if (rings == 0) return 0;
    if (int rc = take_kind(kAreas)) return rc;
    if (st_.keep) st_.parts.push_back(static_cast<int32_t>(st_.subparts.size()));
    return 0;
  }

  int ring(uint32_t n) { return n == 0 ? TZE_INVALID_PARAM_VALUE : path(n); }

 private:
  int take_kind(Kind k) {
    if (st_.kind != kNone && st_.kind != k) return TZE_INVALID_ENTITY_TYPE;
    st_.kind = k;
    return 0;
  }

  int coords(double* x, double* y) {
    double z = 0, m = 0;
    if (!r_.f64(x) || !r_.f64(y) || (d_.z && !r_.f64(&z)) || (d_.m && !r_.f64(&m)))
      return TZE_INVALID_PARAM_VALUE;
    if (std::isnan(*x) && std::isnan(*y)) return 1;  // the empty point
    if (!std::isfinite(*x) || !std::isfinite(*y)) return TZE_INVALID_PARAM_VALUE;
    ++st_.count;
    st_.bounds[0] = std::min(st_.bounds[0], *x), st_.bounds[1] = std::min(st_.bounds[1], *y);
    st_.bounds[2] = std::max(st_.bounds[2], *x), st_.bounds[3] = std::max(st_.bounds[3], *y);
    if (d_.z) widen_range(st_.zrange, z);
    if (d_.m) widen_range(st_.mrange, m);
    if (!st_.keep) return 0;
    st_.xy.push_back(*x);
    st_.xy.push_back(*y);
    if (d_.z) st_.z.push_back(z);
    if (d_.m) st_.m.push_back(m);
    return 0;
  }

  // n points, their bytes checked once: the arrays are sized for them first and filled by index, the bounds
  // and ranges kept in locals until the path is read.
  int path(uint32_t n) {
    const size_t step = size_t(d_.point_bytes());
    const unsigned char* p;
    if (!r_.skip(size_t(n) * step, &p)) return TZE_INVALID_PARAM_VALUE;
    double* xy = nullptr;
    double* z = nullptr;
    double* m = nullptr;
    const size_t first = size_t(st_.count);
    if (st_.keep) {
      st_.subparts.push_back(st_.points());
      st_.xy.resize(2 * (first + n));
      xy = st_.xy.data() + 2 * first;
      if (d_.z) st_.z.resize(first + n), z = st_.z.data() + first;
      if (d_.m) st_.m.resize(first + n), m = st_.m.data() + first;
    }
    double b0 = st_.bounds[0], b1 = st_.bounds[1], b2 = st_.bounds[2], b3 = st_.bounds[3];
#if defined(__SSE2__)
    // A plane path, kept: each point's x and y as one pair, in the order the scalar loop below takes them (the
    // same minimum and maximum, a non-finite coordinate refused), at a quarter of its instructions.
    if (!d_.z && !d_.m && xy != nullptr) {
      __m128d lo = _mm_set_pd(b1, b0), hi = _mm_set_pd(b3, b2), bad = _mm_setzero_pd();
      for (uint32_t i = 0; i < n; ++i, p += step) {
        const __m128d v = _mm_loadu_pd(reinterpret_cast<const double*>(p));
        const __m128d zero_if_finite = _mm_sub_pd(v, v);  // NaN for an infinity or a NaN
        bad = _mm_or_pd(bad, _mm_cmpunord_pd(zero_if_finite, zero_if_finite));
        lo = _mm_min_pd(v, lo);  // v < lo ? v : lo, as std::min(lo, v)
        hi = _mm_max_pd(v, hi);  // v > hi ? v : hi, as std::max(hi, v)
        _mm_storeu_pd(xy + 2 * i, v);
      }
      if (_mm_movemask_pd(bad) != 0) return TZE_INVALID_PARAM_VALUE;  // no empty point in a path
      _mm_storel_pd(&st_.bounds[0], lo);
      _mm_storeh_pd(&st_.bounds[1], lo);
      _mm_storel_pd(&st_.bounds[2], hi);
      _mm_storeh_pd(&st_.bounds[3], hi);
      st_.count += static_cast<int32_t>(n);
      return 0;
    }
#endif
    for (uint32_t i = 0; i < n; ++i, p += step) {
      const double x = le_f64(p), y = le_f64(p + 8);
      if (!std::isfinite(x) || !std::isfinite(y)) return TZE_INVALID_PARAM_VALUE;  // no empty point in a path
      b0 = std::min(b0, x), b1 = std::min(b1, y), b2 = std::max(b2, x), b3 = std::max(b3, y);
      if (xy != nullptr) xy[2 * i] = x, xy[2 * i + 1] = y;
      if (d_.z) {
        const double v = le_f64(p + 16);
        widen_range(st_.zrange, v);
        if (z != nullptr) z[i] = v;
      }
      if (d_.m) {
        const double v = le_f64(p + (d_.z ? 24 : 16));
        widen_range(st_.mrange, v);
        if (m != nullptr) m[i] = v;
      }
    }
    st_.bounds[0] = b0, st_.bounds[1] = b1, st_.bounds[2] = b2, st_.bounds[3] = b3;
    st_.count += static_cast<int32_t>(n);
    return 0;
  }

  Reader& r_;
  Dims d_;
  Staged& st_;
};

// The walk's body that gathers what the exchange value's header says of a WKB: the point count (an empty point
// has none), the kinds present (entity bits 2 points, 4 lines, 16 areas) and, since only lines need it, their
// paths for the simple-line test.
class WkbSummary {
 public:
  WkbSummary(Reader& r, Dims d) : r_(r), d_(d) {}

  int64_t points = 0;
  int32_t kinds = 0;
  std::vector<HxPoint> line_points;
  std::vector<int32_t> line_offsets;

  int point() {
    double x, y;
    if (!xy(&x, &y)) return TZE_INVALID_PARAM_VALUE;
    if (std::isnan(x) && std::isnan(y)) return 0;  // the empty point
    points++;
    kinds |= HX_ENTITY_POINT;
    return 0;
  }

  int line(uint32_t n) {
    if (n == 0) return 0;
    points += n;
    kinds |= HX_ENTITY_LINE;
    line_offsets.push_back(static_cast<int32_t>(line_points.size()));
    for (uint32_t i = 0; i < n; ++i) {
      HxPoint p;
      if (!xy(&p.x, &p.y)) return TZE_INVALID_PARAM_VALUE;
      line_points.push_back(p);
    }
    return 0;
  }

  int polygon(uint32_t) { return 0; }

  int ring(uint32_t n) {
    if (!r_.skip(size_t(n) * size_t(d_.point_bytes()), &ignored_)) return TZE_INVALID_PARAM_VALUE;
    points += n;
    if (n > 0) kinds |= HX_ENTITY_AREA;
    return 0;
  }

 private:
  // x and y of one point; its z and m are passed over.
  bool xy(double* x, double* y) { return r_.f64(x) && r_.f64(y) && r_.skip(size_t(d_.point_bytes() - 16), &ignored_); }

  Reader& r_;
  Dims d_;
  const unsigned char* ignored_ = nullptr;
};

// The dimensions of an ISO WKB from its outer type (every member must have the same) and that type; false when
// it is too short, not little-endian or of a dimension ISO WKB does not have.
bool wkb_dims(const unsigned char* wkb, int32_t length, Dims* d, uint32_t* outer) {
  if (length < 9 || wkb[0] != 1) return false;
  *outer = uint32_t(wkb[1]) | uint32_t(wkb[2]) << 8 | uint32_t(wkb[3]) << 16 | uint32_t(wkb[4]) << 24;
  const uint32_t dims = *outer / 1000;
  if (dims > 3) return false;
  *d = Dims{(dims & 1) != 0, (dims & 2) != 0};
  return true;
}

// The walk's body that takes the plane extent of every point of a WKB, whatever the kinds of its members.
class WkbExtent {
 public:
  WkbExtent(Reader& r, Dims d) : r_(r), d_(d) {}

  double bounds[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
  int64_t points = 0;

  int point() { return take(1, true); }
  int line(uint32_t n) { return take(n, false); }
  int polygon(uint32_t) { return 0; }
  int ring(uint32_t n) { return take(n, false); }

 private:
  // n points; one alone may be the empty point (both coordinates NaN).
  int take(uint32_t n, bool may_be_empty) {
    for (uint32_t i = 0; i < n; ++i) {
      double x, y;
      const unsigned char* ignored = nullptr;
      if (!r_.f64(&x) || !r_.f64(&y) || !r_.skip(size_t(d_.point_bytes() - 16), &ignored))
        return TZE_INVALID_PARAM_VALUE;
      if (may_be_empty && std::isnan(x) && std::isnan(y)) continue;
      if (!std::isfinite(x) || !std::isfinite(y)) return TZE_INVALID_PARAM_VALUE;
      points++;
      bounds[0] = std::min(bounds[0], x), bounds[1] = std::min(bounds[1], y);
      bounds[2] = std::max(bounds[2], x), bounds[3] = std::max(bounds[3], y);
    }
    return 0;
  }

  Reader& r_;
  Dims d_;
};

template <typename T>
int grow(T** array, int32_t* capacity, int32_t needed) {
  if (needed <= *capacity && (*array != nullptr || needed == 0)) return 0;
  void* grown = std::realloc(*array, sizeof(T) * static_cast<size_t>(needed > 0 ? needed : 1));
  if (grown == nullptr) return TZE_NO_MEMORY;
  *array = static_cast<T*>(grown);
  *capacity = needed;
  return 0;
}

// z or m array of the record, sized like its points, or freed when the value has none.
int per_point_array(double** array, bool wanted, int32_t capacity) {
  if (!wanted) {
    std::free(*array);
    *array = nullptr;
    return 0;
  }
  void* grown = std::realloc(*array, sizeof(double) * static_cast<size_t>(capacity > 0 ? capacity : 1));
  if (grown == nullptr) return TZE_NO_MEMORY;
  *array = static_cast<double*>(grown);
  return 0;
}

void mark_unset(double* v) { std::memset(v, 0xFF, sizeof *v); }

// Gives the record its own copy of cr, unless it holds an equal one already.
int adopt_reference(HxShape* s, const HxCoordRef* cr) {
  if (s->coordref != nullptr && s->coordref->srid == cr->srid && HxCoordRefIsEqual(s->coordref, cr)) return 0;
  if (s->coordref == nullptr) {
    if (int rc = HxCoordRefCreate(&s->coordref)) return map_hx(rc);
  }
  return map_hx(HxCoordRefDuplicate(cr, s->coordref));
}

int32_t entity_after(Kind kind, int16_t before) {
  switch (kind) {
    case kPoints: return HX_ENTITY_POINT;
    case kLines: return kind_of_entity(before) == kLines ? before : HX_ENTITY_LINE;
    case kAreas: return HX_ENTITY_AREA;
    default: return HX_ENTITY_NIL;
  }
}

// The parsed body: staged shape and its extension blocks, still unconverted.
struct Body {
  int32_t options = 0;
  const unsigned char* wkb = nullptr;
  uint32_t wkb_bytes = 0;
  Staged shape;
  const unsigned char* annotation = nullptr;
  uint32_t annotation_bytes = 0;
  const unsigned char* second = nullptr;
  uint32_t second_bytes = 0;
  void clear() {
    options = 0;
    wkb = annotation = second = nullptr;
    wkb_bytes = annotation_bytes = second_bytes = 0;
    shape.clear();
  }
};

int parse_body(const HxCompressedBuffer& comp, Body* body) {
  if (comp.data == nullptr || comp.size < TZS_BODY_HEADER_BYTES + kPayloadHeader || comp.size > comp.capacity)
    return TZE_INVALID_PARAM_VALUE;
  const unsigned char* p = comp.data;
  int32_t n;
  if (TZS_decode_varLONG_n(p, p + TZS_BODY_HEADER_BYTES, &n) == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (n < kPayloadHeader || int64_t(n) + TZS_BODY_HEADER_BYTES != comp.size) return TZE_INVALID_PARAM_VALUE;
  Reader r(p + TZS_BODY_HEADER_BYTES, p + comp.size);
  unsigned version, pad1, pad2, pad3;
  uint32_t options, w;
  if (!r.u8(&version) || !r.u8(&pad1) || !r.u8(&pad2) || !r.u8(&pad3) || !r.u32(&options) || !r.u32(&w))
    return TZE_INVALID_PARAM_VALUE;
  if (version != 1 || (pad1 | pad2 | pad3) != 0 || (options & ~uint32_t(kKnownOptions)) != 0 || w > r.left())
    return TZE_INVALID_PARAM_VALUE;
  body->options = static_cast<int32_t>(options);
  const unsigned char* wkb;
  r.skip(w, &wkb);
  body->wkb = wkb;
  body->wkb_bytes = w;
  Reader wr(wkb, wkb + w);
  Dims d{(options & TZS_OPTION_Z) != 0, (options & TZS_OPTION_M) != 0};
  WkbStaging staging(wr, d, body->shape);
  if (int rc = WkbWalk<WkbStaging>(wr, d, staging, TZE_INVALID_PARAM_VALUE).geometry(0, 0)) return rc;
  if (wr.left() != 0) return TZE_INVALID_PARAM_VALUE;
  struct Block {
    int32_t option;
    const unsigned char** data;
    uint32_t* bytes;
  };
  const Block blocks[] = {{TZS_OPTION_ANNOTATION, &body->annotation, &body->annotation_bytes},
                          {TZS_OPTION_SECOND_BLOCK, &body->second, &body->second_bytes}};
  for (const Block& b : blocks) {
    if ((options & uint32_t(b.option)) == 0) continue;
    if (!r.u32(b.bytes) || !r.skip(*b.bytes, b.data)) return TZE_INVALID_PARAM_VALUE;
  }
  if (r.left() != 0) return TZE_INVALID_PARAM_VALUE;
  if (body->annotation != nullptr &&
      (body->annotation_bytes % 2 != 0 || body->annotation_bytes > 2 * kMaxAnnotationUnits))
    return TZE_INVALID_PARAM_VALUE;
  if (body->second != nullptr && body->second_bytes == 0) return TZE_INVALID_PARAM_VALUE;
  return 0;
}

// What a decompression keeps of a very large shape's staging arrays for the next (a client reads shape after
// shape).
constexpr size_t kKeptPoints = size_t(1) << 16;

// Moves a parsed body into the record, in the units of `cr`. Nothing of the record changes on failure before
// the points are converted; after that only memory can fail, and the record stays consistent (a nil shape).
// The conversion rounds monotonically, so the bounds' conversion decides for every point: once the bounds
// convert, the points are written straight into the record.
// `corners` takes the bounds in system units: the points' envelope.
int store_body(HxShape* s, const Body& body, const HxCoordRef* cr, bool take_reference, int64_t corners[4]) {
  const Staged& st = body.shape;
  const int32_t npoints = st.points();
  if (npoints > 0) {
    if (cr == nullptr) return TZE_INVALID_POINTER;
    if (!(cr->xyunits > 0) || !std::isfinite(cr->xyunits)) return TZE_INVALID_PARAM_VALUE;
    for (int i = 0; i < 4; ++i) {
      if (!to_system(st.bounds[i], i % 2 == 0 ? cr->falsex : cr->falsey, cr->xyunits, &corners[i]))
        return TZE_INVALID_PARAM_VALUE;
    }
  }
  s->numofpts = s->numofparts = s->numofsubparts = 0;
  s->entity = HX_ENTITY_NIL;
  if (take_reference) {
    if (int rc = adopt_reference(s, cr)) return rc;
  }
  const bool z = (body.options & TZS_OPTION_Z) != 0, m = (body.options & TZS_OPTION_M) != 0;
  int32_t nparts = static_cast<int32_t>(st.parts.size()), nsubs = static_cast<int32_t>(st.subparts.size());
  if (int rc = grow(&s->points, &s->points_capacity, npoints)) return rc;
  if (int rc = grow(&s->parts, &s->parts_capacity, nparts)) return rc;
  if (int rc = grow(&s->subparts, &s->subparts_capacity, nsubs)) return rc;
  if (int rc = per_point_array(&s->z, z, s->points_capacity)) return rc;
  if (int rc = per_point_array(&s->m, m, s->points_capacity)) return rc;
  if (body.annotation != nullptr && s->annotation == nullptr) {
    s->annotation = std::calloc(1, HX_ANNOTATION_SIZE);
    if (s->annotation == nullptr) return TZE_NO_MEMORY;
  }
  if (body.second != nullptr) {
    void* block = std::realloc(s->second_block, body.second_bytes);
    if (block == nullptr) return TZE_NO_MEMORY;
    s->second_block = block;
  }

  if (npoints > 0) {
    // The reference's values in locals: the stores into the points could otherwise alias them.
    const double* xy = st.xy.data();
    const double fx = cr->falsex, fy = cr->falsey, units = cr->xyunits;
    HxSystemPoint* out = s->points;
    int32_t i = 0;
#if defined(__SSE2__)
    if (fits_whole_pairs(corners)) {
      const __m128d origin = _mm_set_pd(fy, fx), scale = _mm_set1_pd(units);
      for (; i < npoints; ++i) {
        const __m128d t = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(xy + 2 * i), origin), scale);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), round_half_up_pair(t));
      }
    }
#endif
    for (; i < npoints; ++i) {
      out[i].x = to_system_between(xy[2 * i], fx, units);
      out[i].y = to_system_between(xy[2 * i + 1], fy, units);
    }
  }
  if (nparts > 0) std::memcpy(s->parts, st.parts.data(), sizeof(int32_t) * static_cast<size_t>(nparts));
  if (nsubs > 0) std::memcpy(s->subparts, st.subparts.data(), sizeof(int32_t) * static_cast<size_t>(nsubs));
  if (z && npoints > 0) std::memcpy(s->z, st.z.data(), sizeof(double) * static_cast<size_t>(npoints));
  if (m && npoints > 0) std::memcpy(s->m, st.m.data(), sizeof(double) * static_cast<size_t>(npoints));
  s->numofpts = npoints;
  s->numofparts = nparts;
  s->numofsubparts = nsubs;

  int32_t flags = s->flags & ~(HX_SHAPE_HAS_Z | HX_SHAPE_HAS_M | HX_SHAPE_HAS_ANNOTATION | HX_SHAPE_HAS_SECOND_BLOCK);
  if (z) flags |= HX_SHAPE_HAS_Z;
  if (m) flags |= HX_SHAPE_HAS_M;
  if (body.annotation != nullptr) {
    flags |= HX_SHAPE_HAS_ANNOTATION;
    char16_t* text =
        reinterpret_cast<char16_t*>(static_cast<char*>(s->annotation) + HX_ANNOTATION_TEXT_OFFSET);
    uint32_t units = body.annotation_bytes / 2;
    for (uint32_t i = 0; i < units; ++i)
      text[i] = static_cast<char16_t>(body.annotation[2 * i] | body.annotation[2 * i + 1] << 8);
    text[units] = 0;
  }
  s->second_block_size = 0;
  if (body.second != nullptr) {
    std::memcpy(s->second_block, body.second, body.second_bytes);
    s->second_block_size = static_cast<int32_t>(body.second_bytes);
    flags |= HX_SHAPE_HAS_SECOND_BLOCK;
  }
  s->flags = flags;
  s->envelope = HxSystemEnvelope{INT64_MAX, INT64_MAX, 0, 0};
  s->minx = s->miny = s->maxx = s->maxy = 0;
  mark_unset(&s->minz);
  mark_unset(&s->maxz);
  mark_unset(&s->minm);
  mark_unset(&s->maxm);
  return 0;
}

// The thread's staging body. Out of line, so that its caller holds a plain reference and does not look the
// thread's storage up again after every call it makes.
[[gnu::noinline]] Body& staging_body() {
  thread_local Body body;
  return body;
}

int uncompress(int32_t mode, HxShape* feature, const HxCoordRef* coordref, int64_t corners[4]) {
  if (feature == nullptr) return TZE_INVALID_POINTER;
  if (mode != 0 && mode != 1) return TZE_INVALID_PARAM_VALUE;
  if (!valid_entity(feature->entity)) return TZE_INVALID_ENTITY_TYPE;
  try {
    // The staging arrays are the thread's, grown once and reused: one lookup of them per shape.
    Body& body = staging_body();
    body.clear();
    struct Release {
      Body& body;
      ~Release() {
        if (body.shape.xy.capacity() > 2 * kKeptPoints) body = Body{};
      }
    } release{body};
    if (int rc = parse_body(feature->comp, &body)) return rc;
    const Kind kind = body.shape.kind;
    if (feature->entity != HX_ENTITY_NIL && kind_of_entity(feature->entity) != kind) return TZE_INVALID_ENTITY_TYPE;
    const int16_t before = feature->entity;
    const bool take = mode == 1 && coordref != nullptr;
    if (int rc = store_body(feature, body, take ? coordref : feature->coordref, take, corners)) return rc;
    feature->entity = static_cast<int16_t>(entity_after(kind, before));
    return 0;
  } catch (const std::bad_alloc&) {
    return TZE_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

int TZS_comp_feature_alloc(HxShape* feature, int32_t num_points, int32_t entity, int32_t reserved) {
  if (feature == nullptr) return TZE_INVALID_POINTER;
  if (num_points < 0 || reserved != 0) return TZE_INVALID_PARAM_VALUE;
  if (!valid_entity(entity)) return TZE_INVALID_ENTITY_TYPE;
  // Enough for any layout of that many points: every point its own part is the widest.
  Dims d{(feature->flags & HX_SHAPE_HAS_Z) != 0, (feature->flags & HX_SHAPE_HAS_M) != 0};
  int64_t bytes = TZS_BODY_HEADER_BYTES + kPayloadHeader + 9 + int64_t(num_points) * (9 + 4 + d.point_bytes());
  if ((feature->flags & HX_SHAPE_HAS_ANNOTATION) != 0) bytes += 4 + 2 * kMaxAnnotationUnits;
  if (feature->second_block != nullptr && feature->second_block_size > 0) bytes += 4 + feature->second_block_size;
  if (bytes > kMaxBody + TZS_BODY_HEADER_BYTES) return TZE_INVALID_PARAM_VALUE;
  return reserve(&feature->comp, bytes);
}

int TZS_comp_feature_alloc_by_size(HxShape* feature, int32_t /*entity_flags*/, int32_t size) {
  if (feature == nullptr) return TZE_INVALID_POINTER;
  if (size < 0) return TZE_INVALID_PARAM_VALUE;
  if (int rc = reserve(&feature->comp, size)) return rc;
  feature->comp.size = size;
  return 0;
}

void TZS_comp_feature_free(HxShape* feature) {
  if (feature == nullptr) return;
  std::free(feature->comp.data);
  feature->comp = HxCompressedBuffer{};
}

int TZS_allocate_for_compression(HxShape* feature, int32_t options) {
  if (feature == nullptr) return TZE_INVALID_POINTER;
  Kind kind;
  int32_t written;
  if (int rc = plan_compression(feature, options, &kind, &written)) return rc;
  return reserve(&feature->comp, body_size(feature, kind, written));
}

int TZS_get_compressed_buffer_size(const HxShape* feature) { return feature == nullptr ? 0 : feature->comp.size; }

int TZS_feature_compress(HxShape* feature, int32_t entity_or_options) {
  if (feature == nullptr) return TZE_INVALID_POINTER;
  try {
    Kind kind;
    int32_t options;
    if (int rc = plan_compression(feature, entity_or_options, &kind, &options)) return rc;
    const int64_t size = body_size(feature, kind, options);
    if (int rc = reserve(&feature->comp, size)) return rc;
    Dims d{(options & TZS_OPTION_Z) != 0, (options & TZS_OPTION_M) != 0};
    const int64_t wkb = wkb_size(feature, kind, d);
    unsigned char* p = feature->comp.data;
    Writer w = write_body_head(p, size, options, static_cast<uint32_t>(wkb));
    write_wkb(w, feature, kind, d);
    if ((options & TZS_OPTION_ANNOTATION) != 0) {
      const int units = annotation_units(feature);
      const char16_t* text = reinterpret_cast<const char16_t*>(static_cast<const char*>(feature->annotation) +
                                                               HX_ANNOTATION_TEXT_OFFSET);
      w.u32(static_cast<uint32_t>(2 * units));
      for (int i = 0; i < units; ++i) {
        w.u8(text[i] & 0xFF);
        w.u8(text[i] >> 8);
      }
    }
    if ((options & TZS_OPTION_SECOND_BLOCK) != 0) {
      w.u32(static_cast<uint32_t>(feature->second_block_size));
      w.bytes(feature->second_block, static_cast<size_t>(feature->second_block_size));
    }
    feature->comp.size = static_cast<int32_t>(w.at() - p);
    return 0;
  } catch (const std::bad_alloc&) {
    return TZE_NO_MEMORY;
  }
}

int TZS_comp_feature_from_wkb(HxShape* feature, const unsigned char* wkb, int32_t length, int32_t* num_points,
                              int32_t* entity) {
  if (feature == nullptr || wkb == nullptr || num_points == nullptr || entity == nullptr) return TZE_INVALID_POINTER;
  if (length < 9 || int64_t(length) > kMaxBody - kPayloadHeader) return TZE_INVALID_PARAM_VALUE;
  try {
    Dims d;
    uint32_t outer = 0;
    if (!wkb_dims(wkb, length, &d, &outer)) return TZE_INVALID_PARAM_VALUE;
    Reader r(wkb, wkb + length);
    // Curves, surfaces and the other kinds of ISO WKB have no shape entity type.
    WkbSummary summary(r, d);
    if (int rc = WkbWalk<WkbSummary>(r, d, summary, TZE_INVALID_ENTITY_TYPE).geometry(0, 0)) return rc;
    if (r.left() != 0 || summary.points > INT32_MAX) return TZE_INVALID_PARAM_VALUE;
    int32_t kinds = summary.kinds;
    if ((kinds & HX_ENTITY_LINE) != 0) {
      // Lines are simple lines when all of them together are: one line as itself, anything else as the
      // multi-line of its lines.
      int32_t simple = 0;
      const bool multi = outer % 1000 != 2;
      int rc = HxsLinesAreSimple(static_cast<int32_t>(summary.line_points.size()),
                                 static_cast<int32_t>(summary.line_offsets.size()), summary.line_offsets.data(),
                                 summary.line_points.data(), multi ? 1 : 0, &simple);
      if (rc != 0) return map_hx(rc);
      if (simple) kinds = (kinds & ~HX_ENTITY_LINE) | HX_ENTITY_SIMPLE_LINE;
    }
    const int64_t size = TZS_BODY_HEADER_BYTES + kPayloadHeader + int64_t(length);
    if (int rc = reserve(&feature->comp, size)) return rc;
    const int32_t options = (d.z ? TZS_OPTION_Z : 0) | (d.m ? TZS_OPTION_M : 0);
    Writer w = write_body_head(feature->comp.data, size, options, static_cast<uint32_t>(length));
    w.bytes(wkb, size_t(length));
    feature->comp.size = static_cast<int32_t>(size);
    *num_points = static_cast<int32_t>(summary.points);
    *entity = kinds;
    return 0;
  } catch (const std::bad_alloc&) {
    return TZE_NO_MEMORY;
  }
}

int TZS_wkb_extent(const unsigned char* wkb, int32_t length, double extent[4]) {
  if (wkb == nullptr || extent == nullptr) return TZE_INVALID_POINTER;
  Dims d;
  uint32_t outer = 0;
  if (!wkb_dims(wkb, length, &d, &outer)) return TZE_INVALID_PARAM_VALUE;
  Reader r(wkb, wkb + length);
  WkbExtent body(r, d);
  if (int rc = WkbWalk<WkbExtent>(r, d, body, TZE_INVALID_ENTITY_TYPE).geometry(0, 0)) return rc;
  if (r.left() != 0) return TZE_INVALID_PARAM_VALUE;
  if (body.points > 0) {
    std::memcpy(extent, body.bounds, sizeof body.bounds);
  } else {
    extent[0] = extent[1] = 9223372036854775808.0;
    extent[2] = extent[3] = 0.0;
  }
  return 0;
}

int TZS_feature_uncompress(int32_t mode, HxShape* feature, const HxCoordRef* coordref) {
  int64_t corners[4];
  return uncompress(mode, feature, coordref, corners);
}

int TZS_feature_uncompress_active(HxShape* feature, const HxCoordRef* coordref) {
  int64_t corners[4];
  if (int rc = uncompress(1, feature, coordref, corners)) return rc;
  // z and m ranges are libhx's to take; without them the envelope is the converted bounds, and a shape without
  // points is left as libhx leaves it (the empty envelope, extents 0, ranges unset).
  if ((feature->flags & (HX_SHAPE_HAS_Z | HX_SHAPE_HAS_M)) != 0)
    return HxsShapeSetActive(feature) == 0 ? 0 : TZE_INVALID_PARAM_VALUE;
  if (feature->numofpts > 0) {
    feature->envelope = HxSystemEnvelope{corners[0], corners[1], corners[2], corners[3]};
    feature->minx = corners[0], feature->miny = corners[1], feature->maxx = corners[2], feature->maxy = corners[3];
  }
  return 0;
}

int TZS_feature_summary(const HxShape* feature, TZS_ShapeSummary* out) {
  if (feature == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  if (!valid_entity(feature->entity)) return TZE_INVALID_ENTITY_TYPE;
  Body body;
  body.shape.keep = false;
  if (int rc = parse_body(feature->comp, &body)) return rc;
  const Kind kind = body.shape.kind;
  if (feature->entity != HX_ENTITY_NIL && kind_of_entity(feature->entity) != kind) return TZE_INVALID_ENTITY_TYPE;
  const Staged& st = body.shape;
  *out = TZS_ShapeSummary{};
  out->options = body.options;
  out->wkb = body.wkb;
  out->wkb_bytes = static_cast<int32_t>(body.wkb_bytes);
  out->num_points = st.count;
  out->entity = entity_after(kind, feature->entity);
  if (st.count > 0) {
    std::memcpy(out->extent, st.bounds, sizeof out->extent);
  } else {
    out->extent[0] = out->extent[1] = 9223372036854775808.0;
    out->extent[2] = out->extent[3] = 0.0;
  }
  std::memcpy(out->zrange, st.zrange, sizeof out->zrange);
  std::memcpy(out->mrange, st.mrange, sizeof out->mrange);
  out->annotation_units = static_cast<int32_t>(body.annotation_bytes / 2);
  out->second_block_bytes = static_cast<int32_t>(body.second_bytes);
  return 0;
}

int TZS_map_shape_error_to_tze(int code) {
  switch (code) {
    case 0: return 0;
#define HX_ERR(symbol, hx_code, client_code) \
  case hx_code: return client_code;
#include "hx/hx_errors.def"
#undef HX_ERR
    default: return TZE_FAILURE;
  }
}

int TZS_prepare_coordsys_for_transmission(HxCoordRef* cr) {
  if (cr == nullptr) return TZE_INVALID_POINTER;
  if (cr->srtext[0] == '\0') return 0;
  RqCoordSys* cs = nullptr;
  if (int rc = HxCoordRefGetCoordSys(cr, &cs)) return map_hx(rc);
  return map_hx(HxCoordRefSetCoordSys(cr, cs));
}

int TZS_rebuild_transmitted_coordsys(HxCoordRef* cr) {
  if (cr == nullptr) return TZE_INVALID_POINTER;
  if (cr->srtext[0] == '\0') return 0;
  RqCoordSys* cs = nullptr;
  return map_hx(HxCoordRefGetCoordSys(cr, &cs));
}

}  // extern "C"
