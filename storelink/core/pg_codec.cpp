// pg_codec.cpp: PostgreSQL field values in their binary and text wire formats, and their conversion to and
// from the C buffers callers bind. Runs for every field of every fetched row, so fixed-size values never
// allocate and text only goes through the caller's scratch.
#include "pg_codec.h"

#include "core/stmt_api.h"
#include "tze/tze_rows.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using sv = std::string_view;

// Dates in this file are day counts and timestamps microsecond counts, both from 2000-01-01, the
// epoch of the server's binary format. The calendar functions work from 1970 and shift by
// kDaysTo1970.
constexpr int64_t kUsPerSec = 1000000;
constexpr int64_t kUsPerDay = 86400 * kUsPerSec;
constexpr int64_t kDaysTo1970 = 10957;      // 2000-01-01 is day 10957 of the Unix epoch
// check_date applies this bound to dates bound as C structures; dates parsed from text are held to
// kDayLimit instead.
constexpr int64_t kFirstDay = -2451545;     // 4714-11-24 BC (Julian day 0), the server's first date
// 100000000 days times 86400000000 microseconds is 8.64e18, just under the int64 limit of about
// 9.22e18, so a day count within the limit can be multiplied out and a time of day added.
constexpr int64_t kDayLimit = 100000000;    // beyond every valid date; keeps microsecond sums in int64

// Sign words of a binary numeric. For NaN and the infinities the sign word alone carries the
// value, and put_numeric_special leaves the other header words zero.
constexpr uint16_t kNumPos = 0x0000, kNumNeg = 0x4000, kNumNaN = 0xC000, kNumPInf = 0xD000, kNumNInf = 0xF000;

// ---- Small helpers ----

inline SQLRETURN ret(const char** sqlstate, const char* state, SQLRETURN rc) {
  // The state is handed on as a pointer, not copied, so it has to be a string literal or something
  // that lives as long. A caller that does not want the state passes null.
  if (sqlstate) *sqlstate = state;
  return rc;
}
inline SQLRETURN ok(const char** sqlstate) { return ret(sqlstate, "00000", SQL_SUCCESS); }
inline SQLRETURN err(const char** sqlstate, const char* state) { return ret(sqlstate, state, SQL_ERROR); }

inline uint16_t rd16(const char* p) {
  // Reading through unsigned char keeps a byte such as 0x80 from being sign-extended where char is
  // signed. Going byte by byte makes the result independent of alignment and host byte order: 01
  // 02 gives 258.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint16_t(b[0] << 8 | b[1]);
}
inline uint32_t rd32(const char* p) { return uint32_t(rd16(p)) << 16 | rd16(p + 2); }
inline uint64_t rd64(const char* p) { return uint64_t(rd32(p)) << 32 | rd32(p + 4); }

// The writers mirror rd16, rd32 and rd64: high byte first, one byte at a time, so the target needs
// no alignment.
inline void wr16(char* p, uint16_t v) {
  p[0] = char(v >> 8);
  p[1] = char(v);
}
inline void wr32(char* p, uint32_t v) {
  wr16(p, uint16_t(v >> 16));
  wr16(p + 2, uint16_t(v));
}
inline void wr64(char* p, uint64_t v) {
  wr32(p, uint32_t(v >> 32));
  wr32(p + 4, uint32_t(v));
}

// Writes one UTF-16 unit into a caller buffer that need not be aligned.
inline void put_unit(char* p, char16_t u) { std::memcpy(p, &u, 2); }

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns a view into the same bytes, so the result lives as long as the argument's storage. Text
// of nothing but blanks becomes an empty view.
sv trim(sv s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only `a` is folded, and only its ASCII letters, so the second argument must already be lower
// case or nothing will match.
bool ieq(sv a, sv lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// C++ division truncates toward zero, which would put moments before 2000 on the wrong day. Here
// -1 microsecond divided by a day gives -1, leaving a time of day of 86399999999 microseconds.
inline int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Writes exactly two digits, so v must be below 100; a larger value would put a character beyond
// '9' in the first place.
inline void put2(char* p, unsigned v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
}
// As put2, with four digits: v must be below 10000. decode_numeric checks its base-10000 groups
// before it comes here.
inline void put4(char* p, unsigned v) {
  p[0] = char('0' + v / 1000);
  p[1] = char('0' + v / 100 % 10);
  p[2] = char('0' + v / 10 % 10);
  p[3] = char('0' + v % 10);
}

constexpr char kHex[] = "0123456789abcdef";

// ---- UTF-8 ----

// Decodes the sequence at p (n > 0 bytes available) and returns the bytes it takes. An invalid or cut
// sequence yields U+FFFD and consumes its longest valid prefix (at least one byte).
inline size_t u8_next(const unsigned char* p, size_t n, char32_t* cp) {
  unsigned c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t need;
  char32_t v;
  // The range allowed for the second byte. Some lead bytes narrow it below; later bytes are always
  // held to 80..BF.
  unsigned lo = 0x80, hi = 0xBF;
  // 80..BF are continuation bytes and cannot start a sequence, and C0 and C1 could only begin
  // overlong forms of ASCII.
  if (c < 0xC2) {
    *cp = 0xFFFD;
    return 1;
  } else if (c < 0xE0) {
    need = 1;
    v = c & 0x1F;
  } else if (c < 0xF0) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;         // overlong
    else if (c == 0xED) hi = 0x9F;    // surrogates
  } else if (c < 0xF5) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;         // overlong
    else if (c == 0xF4) hi = 0x8F;    // above U+10FFFF
  } else {
    *cp = 0xFFFD;
    return 1;
  }
  for (size_t i = 1; i <= need; ++i) {
    // The input ends inside the sequence: the bytes seen so far become one U+FFFD. E2 82 at the
    // end of the text returns 2.
    if (i >= n) {
      *cp = 0xFFFD;
      return i;
    }
    unsigned b = p[i];
    // The byte that does not fit is not consumed, so the next call decodes it afresh. E2 followed
    // by 'A' returns 1 and the 'A' survives.
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      return i;
    }
    // Each continuation byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    v = v << 6 | (b & 0x3F);
  }
  *cp = v;
  return need + 1;
}

// Reads eight bytes whatever follows, so callers test that eight remain. The mask looks at the
// high bit of each byte, which makes the host's byte order irrelevant.
inline bool ascii8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ull) == 0;
}

// UTF-16 units of [p, e).
size_t u16_units(const unsigned char* p, const unsigned char* e) {
  // Malformed sequences count as the one unit of their U+FFFD, because u8_next decides here just
  // as it does in the conversions. That agreement is what makes the lengths reported by
  // deliver_wchar match the units it delivers.
  size_t n = 0;
  while (p < e) {
    // Eight ASCII bytes are eight units, so plain text is counted without decoding.
    while (e - p >= 8 && ascii8(p)) {
      p += 8;
      n += 8;
    }
    if (p >= e) break;
    if (*p < 0x80) {
      ++p;
      ++n;
      continue;
    }
    char32_t cp;
    p += u8_next(p, size_t(e - p), &cp);
    n += cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

// ---- Calendar (proleptic Gregorian, astronomical years) ----

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end of a year and needs no special
  // case; January and February belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. Subtracting 399 first
  // makes the division round down for negative years, which keeps yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // (153 * k + 2) / 5 is the number of days before the k-th month from March: 31 for April (k =
  // 1), 61 for May (k = 2).
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days lie between 0000-03-01 and 1970-01-01. For 2000-01-01 the era is 4 and doe 146037,
  // so 584388 + 146037 - 719468 - 10957 gives 0.
  return era * 146097 + int64_t(doe) - 719468 - kDaysTo1970;
}

// The inverse of days_from_civil, using the same March-based years. Day 0 gives era 4, doe 146037,
// yoe 399 and doy 306, which is January 1 of 2000.
void civil_from_days(int64_t days, int64_t* y, unsigned* m, unsigned* d) {
  const int64_t z = days + kDaysTo1970 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term keeps day 146096, the leap day
  // that closes an era, in year 399 instead of spilling into year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

// Years are astronomical, so year 0 (1 BC) is a leap year and the rule holds unchanged for
// negative years.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table, so it must be 1..12. Callers test the month earlier in the same condition
// and rely on || stopping there.
unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : dim[m - 1];
}

// ---- Text forms as the server writes them (ISO DateStyle) ----

size_t put_str(char* o, sv s) {
  // Adds no terminator and checks no room: the formatting functions return lengths, and their
  // callers supply a buffer large enough for the longest form.
  std::memcpy(o, s.data(), s.size());
  return s.size();
}

// "HH:MM:SS" plus ".ffffff" without trailing zeros.
size_t fmt_hms(char* o, int64_t us) {
  char* p = o;
  if (us < 0) {  // not a server value, but print something truthful
    *p++ = '-';
    us = -us;
  }
  // Hours are not wrapped at 24, so a time of exactly one day prints as 24:00:00.
  int64_t h = us / (3600 * kUsPerSec);
  if (h < 10) *p++ = '0';
  p = std::to_chars(p, p + 20, h).ptr;
  int64_t rest = us % (3600 * kUsPerSec);
  *p++ = ':';
  put2(p, unsigned(rest / (60 * kUsPerSec)));
  p += 2;
  *p++ = ':';
  put2(p, unsigned(rest / kUsPerSec % 60));
  p += 2;
  unsigned frac = unsigned(rest % kUsPerSec);
  if (frac) {
    *p++ = '.';
    char f[6];
    // Filling from the last place keeps the leading zeros: 1500 microseconds become "001500" and,
    // once the trailing zeros go, ".0015". The trimming loop needs no lower bound because frac was
    // nonzero.
    for (int i = 5; i >= 0; --i, frac /= 10) f[i] = char('0' + frac % 10);
    int n = 6;
    while (f[n - 1] == '0') --n;
    std::memcpy(p, f, size_t(n));
    p += n;
  }
  return size_t(p - o);
}

// "YYYY-MM-DD" (at least four year digits); years before 1 are written as the server does, with " BC"
// left for the caller to append after any time part.
size_t fmt_ymd(char* o, int64_t days, bool* bc) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  *bc = y <= 0;
  // Astronomical year 0 is 1 BC and -43 is 44 BC, hence 1 - y.
  if (*bc) y = 1 - y;
  char* p = o;
  // Only years below 1000 need padding; longer ones print with as many digits as they have.
  if (y < 1000) {
    put4(p, unsigned(y));
    p += 4;
  } else {
    p = std::to_chars(p, p + 20, y).ptr;
  }
  *p++ = '-';
  put2(p, m);
  p += 2;
  *p++ = '-';
  put2(p, d);
  p += 2;
  return size_t(p - o);
}

size_t fmt_date(char* o, int64_t days) {
  // The extremes of int32 are the server's infinities for dates. They must be caught before the
  // calendar code, which would turn them into ordinary dates.
  if (days <= INT32_MIN) return put_str(o, "-infinity");
  if (days >= INT32_MAX) return put_str(o, "infinity");
  bool bc;
  size_t n = fmt_ymd(o, days, &bc);
  if (bc) n += put_str(o + n, " BC");
  return n;
}

size_t fmt_timestamp(char* o, int64_t us) {
  if (us == INT64_MIN) return put_str(o, "-infinity");
  if (us == INT64_MAX) return put_str(o, "infinity");
  // Rounding down keeps the time of day from being negative: -1 microsecond prints as 1999-12-31
  // 23:59:59.999999.
  int64_t days = floor_div(us, kUsPerDay);
  bool bc;
  size_t n = fmt_ymd(o, days, &bc);
  o[n++] = ' ';
  n += fmt_hms(o + n, us - days * kUsPerDay);
  // The era mark comes after the time, not after the date, which is why fmt_ymd reports it instead
  // of writing it.
  if (bc) n += put_str(o + n, " BC");
  return n;
}

// Shortest round-trip digits in the server's layout: fixed notation for decimal exponents in [-4, 15)
// ([-4, 6) for float4), otherwise "d.ddde+XX".
// The shortest digits that read back as the same float (or double), with the sign and decimal exponent
// apart, and their scientific form "d.ddde+XX".
struct ShortestDigits {
  // shortest_digits adds to nd and exp instead of setting them, so each conversion needs a freshly
  // constructed object.
  char sci[48];
  size_t sci_len = 0;
  bool neg = false;
  char dig[24];
  // Number of digits in dig. The decimal point belongs after the first one, scaled by exp: 12.5 is
  // "125" with nd 3 and exp 1.
  int nd = 0;
  int exp = 0;
};

// The value must be finite: the digit loop runs until it meets an 'e', which "nan" and "inf" do
// not have. Both callers deal with those first.
void shortest_digits(double d, bool f4, ShortestDigits* out) {
  // A float4 has to be narrowed before printing. As a double, the float nearest 0.1 would print as
  // 0.10000000149011612 instead of 0.1.
  char* se = f4 ? std::to_chars(out->sci, out->sci + sizeof out->sci, float(d), std::chars_format::scientific).ptr
                : std::to_chars(out->sci, out->sci + sizeof out->sci, d, std::chars_format::scientific).ptr;
  out->sci_len = size_t(se - out->sci);
  const char* p = out->sci;
  out->neg = *p == '-';
  if (out->neg) ++p;
  for (; *p != 'e'; ++p)
    if (*p != '.') out->dig[out->nd++] = *p;
  ++p;
  bool eneg = *p == '-';
  // The scientific form has a sign after the 'e' in every case, so stepping over one character
  // lands on the exponent's first digit.
  for (++p; p < se; ++p) out->exp = out->exp * 10 + (*p - '0');
  if (eneg) out->exp = -out->exp;
}

size_t fmt_float(char* o, double d, bool f4) {
  if (std::isnan(d)) return put_str(o, "NaN");
  if (std::isinf(d)) return put_str(o, d > 0 ? "Infinity" : "-Infinity");
  ShortestDigits sd;
  shortest_digits(d, f4, &sd);
  const bool neg = sd.neg;
  const char* dig = sd.dig;
  const int nd = sd.nd, exp = sd.exp;
  // Outside the fixed-notation range the scientific text is used as it is: 1e15 as a float8 prints
  // as "1e+15", whereas 123456 as a float4 (exponent 5) still prints in full.
  if (exp < -4 || exp >= (f4 ? 6 : 15)) return put_str(o, sv(sd.sci, sd.sci_len));
  char* w = o;
  if (neg) *w++ = '-';
  if (exp < 0) {
    *w++ = '0';
    *w++ = '.';
    // 0.00012 has digits "12" and exponent -4, so three zeros follow the point before the digits.
    for (int i = 0; i < -exp - 1; ++i) *w++ = '0';
    std::memcpy(w, dig, size_t(nd));
    w += nd;
  } else {
    // Places beyond the known digits are zeros: 1500 is "15" with exponent 3 and prints 1, 5, 0,
    // 0. For 12.5 this writes "12" and the branch below adds ".5".
    for (int i = 0; i <= exp; ++i) *w++ = i < nd ? dig[i] : '0';
    if (nd > exp + 1) {
      *w++ = '.';
      std::memcpy(w, dig + exp + 1, size_t(nd - exp - 1));
      w += nd - exp - 1;
    }
  }
  return size_t(w - o);
}

// ---- Parsing of the server's text forms (also used for ISO text given by callers) ----

enum Parse { P_OK, P_SYNTAX, P_VALUE };

// Walks [p, e) without reading at or past e. A failed num leaves the digits it read consumed, so
// callers give up on failure instead of trying another form from the same place.
struct Cursor {
  const char* p;
  const char* e;
  bool eat(char c) {
    if (p < e && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  // Reads min..max digits into *v.
  bool num(int min, int max, int64_t* v) {
    int n = 0;
    int64_t x = 0;
    while (p < e && n < max && is_digit(*p)) {
      x = x * 10 + (*p++ - '0');
      ++n;
    }
    *v = x;
    return n >= min;
  }
};

// A date, a time or both, as parsed from ISO text.
struct IsoValue {
  bool has_date = false, has_time = false;
  // When this is set, has_date and has_time stay false, so users of the result must look at it
  // separately.
  int inf = 0;        // -1 / 1 for "-infinity" / "infinity"
  int64_t days = 0;   // from 2000-01-01
  int64_t us = 0;     // time of day
};

// Advances the cursor past the time and leaves any zone for skip_zone. A well-formed time out of
// range gives P_VALUE and not P_SYNTAX, a difference to_datetime turns into separate states.
Parse parse_hms(Cursor* c, int64_t* us) {
  int64_t h, m, s = 0, frac = 0;
  if (!c->num(1, 2, &h) || !c->eat(':') || !c->num(2, 2, &m)) return P_SYNTAX;
  if (c->eat(':')) {
    if (!c->num(2, 2, &s)) return P_SYNTAX;
    if (c->eat('.')) {
      int n = 0;
      if (c->p >= c->e || !is_digit(*c->p)) return P_SYNTAX;
      // Digits after the sixth are read but dropped, so .1234567 becomes 123456 microseconds; the
      // next loop pads short fractions, so .5 becomes 500000.
      for (; c->p < c->e && is_digit(*c->p); ++c->p, ++n)
        if (n < 6) frac = frac * 10 + (*c->p - '0');
      for (; n < 6; ++n) frac *= 10;
    }
  }
  // Hour 24 is accepted only as exactly 24:00:00, which yields a full day of microseconds.
  if (m > 59 || s > 59 || h > 24 || (h == 24 && (m || s || frac))) return P_VALUE;
  *us = ((h * 60 + m) * 60 + s) * kUsPerSec + frac;
  return P_OK;
}

// Skips a zone offset "+HH", "-HH:MM" or "+HH:MM:SS"; the value stays the wall time.
bool skip_zone(Cursor* c) {
  // Having no sign here means there is no zone, which is a success and consumes nothing.
  if (c->p >= c->e || (*c->p != '+' && *c->p != '-')) return true;
  ++c->p;
  int64_t v;
  if (!c->num(1, 2, &v)) return false;
  for (int i = 0; i < 2 && c->eat(':'); ++i)
    if (!c->num(2, 2, &v)) return false;
  return true;
}

// "infinity", "-infinity", "YYYY-MM-DD[( |T)HH:MM[:SS[.f]][zone]][ BC]" or "HH:MM[:SS[.f]][zone]".
Parse parse_iso(sv s, IsoValue* out) {
  s = trim(s);
  if (ieq(s, "infinity") || ieq(s, "+infinity")) {
    out->inf = 1;
    return P_OK;
  }
  if (ieq(s, "-infinity")) {
    out->inf = -1;
    return P_OK;
  }
  Cursor c{s.data(), s.data() + s.size()};
  // Looks past the leading digits without moving the cursor: a ':' after them means a time alone,
  // anything else is tried as a date. Digits with nothing after them are neither.
  const char* q = c.p;
  while (q < c.e && is_digit(*q)) ++q;
  if (q == c.p || q == c.e) return P_SYNTAX;
  if (*q == ':') {
    Parse r = parse_hms(&c, &out->us);
    if (r != P_OK) return r;
    if (!skip_zone(&c) || c.p != c.e) return P_SYNTAX;
    out->has_time = true;
    return P_OK;
  }
  int64_t y, m, d;
  if (!c.num(1, 9, &y) || !c.eat('-') || !c.num(1, 2, &m) || !c.eat('-') || !c.num(1, 2, &d)) return P_SYNTAX;
  // A time out of range is remembered while the rest of the text is still checked, so malformed
  // text is reported as P_SYNTAX even when its time is also wrong.
  Parse tr = P_OK;
  // A blank opens a time only when a digit follows; otherwise it may belong to the " BC" looked
  // for below.
  if (c.p < c.e && (*c.p == ' ' || *c.p == 'T') && c.p + 1 < c.e && is_digit(c.p[1])) {
    ++c.p;
    tr = parse_hms(&c, &out->us);
    if (tr == P_SYNTAX) return tr;
    if (!skip_zone(&c)) return P_SYNTAX;
    out->has_time = true;
  }
  bool bc = false;
  if (c.e - c.p == 3 && c.p[0] == ' ' && ieq(sv(c.p + 1, 2), "bc")) {
    bc = true;
    c.p += 3;
  }
  if (c.p != c.e) return P_SYNTAX;
  if (tr != P_OK) return tr;
  // The order matters: days_in_month may only be called once the month is known to be 1..12.
  // Written years have no year 0, and 1 BC is passed on as astronomical year 0.
  if (y == 0 || m < 1 || m > 12 || d < 1 || d > days_in_month(bc ? 1 - y : y, unsigned(m))) return P_VALUE;
  out->days = days_from_civil(bc ? 1 - y : y, unsigned(m), unsigned(d));
  // The year may have nine digits, so the day count is bounded here, before decode_text multiplies
  // it into microseconds.
  if (out->days < -kDayLimit || out->days > kDayLimit) return P_VALUE;
  out->has_date = true;
  return P_OK;
}

// A number in text: [ws][+-]digits[.digits][e[+-]digits][ws], or NaN / Infinity.
struct Num {
  enum { Finite, NaN, PInf, NInf } special = Finite;
  bool neg = false;
  // ip, fp and text are views into the parsed string, which must outlive the Num.
  sv ip, fp;        // integer and fraction digits
  int64_t exp = 0;  // decimal exponent
  sv text;          // for from_chars: no leading '+', no spaces
};

// Expects a fresh Num: exp is assigned only when the text has an exponent. On false the fields may
// be partly filled and must not be used.
bool parse_num(sv s, Num* n) {
  s = trim(s);
  if (s.empty()) return false;
  sv body = s;
  if (body[0] == '+' || body[0] == '-') {
    n->neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "nan")) {
    n->special = Num::NaN;
    return true;
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    n->special = n->neg ? Num::NInf : Num::PInf;
    return true;
  }
  const char* p = body.data();
  const char* e = p + body.size();
  const char* b = p;
  while (p < e && is_digit(*p)) ++p;
  n->ip = sv(b, size_t(p - b));
  if (p < e && *p == '.') {
    b = ++p;
    while (p < e && is_digit(*p)) ++p;
    n->fp = sv(b, size_t(p - b));
  }
  // Digits may be missing on one side of the point, so "5." and ".5" are numbers, but "." is not.
  if (n->ip.empty() && n->fp.empty()) return false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < e && (*p == '+' || *p == '-')) eneg = *p++ == '-';
    if (p >= e || !is_digit(*p)) return false;
    // The value stops growing once it reaches 1000000000, so it stays below 1e10 however many
    // digits the exponent has; later digits are still consumed. Such exponents are already far
    // outside each target range.
    int64_t x = 0;
    for (; p < e && is_digit(*p); ++p)
      if (x < 1000000000) x = x * 10 + (*p - '0');
    n->exp = eneg ? -x : x;
  }
  if (p != e) return false;
  // from_chars refuses a leading '+', so it is cut off here; a '-' stays.
  n->text = s[0] == '+' ? s.substr(1) : s;
  return true;
}

// An integer with its sign kept apart so the whole uint64 range is reachable.
struct Exact {
  bool neg = false;
  uint64_t mag = 0;
  bool over = false;  // beyond 64 bits
  bool frac = false;  // a nonzero fraction was dropped (toward zero)
};

// Works on the decimal digits and not through a double, which holds only about 15 to 17
// significant digits and would corrupt large int64 values.
Exact exact_of(const Num& n) {
  Exact x;
  x.neg = n.neg;
  const size_t ni = n.ip.size(), nf = n.fp.size();
  // Treats the integer and fraction digits as one run, so the decimal point becomes just the index
  // `point` into it.
  auto digit = [&](size_t k) { return k < ni ? n.ip[k] : n.fp[k - ni]; };
  size_t first = 0;
  while (first < ni + nf && digit(first) == '0') ++first;
  if (first == ni + nf) return x;  // zero
  // The exponent moves the point. "12.5e1" has digits 125 and point 3, giving 125 exactly; "1.25"
  // has point 1, giving 1 with a dropped fraction. The point may also be negative or lie beyond
  // the last digit.
  const int64_t point = int64_t(ni) + n.exp;  // digits before the decimal point
  // UINT64_MAX has 20 digits, so more than 20 from the first nonzero one cannot fit. The test also
  // keeps the loop below short for text such as "1e999999999".
  if (point - int64_t(first) > 20) {
    x.over = true;
    return x;
  }
  for (int64_t k = int64_t(first); k < point; ++k) {
    // Places past the written digits are zeros supplied by the exponent, as in "1e3".
    unsigned dg = size_t(k) < ni + nf ? unsigned(digit(size_t(k)) - '0') : 0;
    // Tests before multiplying, since unsigned arithmetic would wrap around without a sign of it.
    if (x.mag > (UINT64_MAX - dg) / 10) {
      x.over = true;
      return x;
    }
    x.mag = x.mag * 10 + dg;
  }
  // The start is clamped because the point can be negative: "5e-3" has point -2, and its digit 5
  // is the dropped fraction.
  for (size_t k = size_t(std::max<int64_t>(point, int64_t(first))); k < ni + nf; ++k)
    if (digit(k) != '0') {
      x.frac = true;
      break;
    }
  return x;
}

// Decimal exponent of the leading nonzero digit (0 for zero): tells overflow from underflow, which
// from_chars reports alike.
int64_t lead_exp(const Num& n) {
  // Starts from the place of the first written digit and steps down once for each leading zero:
  // "1e400" gives 400 and "0.001" gives -3.
  const size_t ni = n.ip.size();
  int64_t lead = int64_t(ni) + n.exp - 1;
  size_t k = 0;
  for (; k < ni && n.ip[k] == '0'; ++k) --lead;
  if (k == ni) {
    size_t j = 0;
    for (; j < n.fp.size() && n.fp[j] == '0'; ++j) --lead;
    if (j == n.fp.size()) return 0;
  }
  return lead;
}

// The double nearest to a parsed number; false when beyond the double range.
bool double_of(const Num& n, double* d) {
  if (n.special != Num::Finite) {
    *d = n.special == Num::NaN ? std::numeric_limits<double>::quiet_NaN()
                               : (n.special == Num::PInf ? HUGE_VAL : -HUGE_VAL);
    return true;
  }
  // On a range error from_chars leaves *d unmodified, so every path after it must either assign it
  // or return false.
  auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), *d);
  if (r.ec == std::errc()) return true;
  // A positive leading exponent means the number was too large. Otherwise it was too small for a
  // double and becomes a zero that keeps its sign.
  if (lead_exp(n) > 0) return false;
  *d = n.neg ? -0.0 : 0.0;
  return true;
}

// A double narrowed to float; false when it would round to infinity.
bool narrow(double d, float* f) {
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
    // The constant lies halfway between FLT_MAX and 2^128. From there on rounding gives infinity,
    // ties included; below it the nearest float is FLT_MAX, which is stored explicitly.
    if (std::fabs(d) >= 0x1.ffffffp127) return false;
    *f = d > 0 ? FLT_MAX : -FLT_MAX;
    return true;
  }
  *f = float(d);
  return true;
}

// ---- Binary numeric ----

// The decimal text the server prints for a binary numeric.
bool decode_numeric(const char* p, int len, std::string* scratch, sv* out) {
  // The header is four 16-bit words: number of groups, weight, sign and dscale. The value is the
  // sum of the base-10000 groups, the first scaled by 10000 to the power of weight.
  if (len < 8) return false;
  const int nd = int16_t(rd16(p));
  const int weight = int16_t(rd16(p + 2));
  const uint16_t sign = rd16(p + 4);
  const unsigned dscale = rd16(p + 6);
  // The length must match the group count exactly, which makes every later read of a group stay
  // within the field.
  if (nd < 0 || len != 8 + 2 * nd) return false;
  switch (sign) {
    case kNumNaN: *out = "NaN"; return true;
    case kNumPInf: *out = "Infinity"; return true;
    case kNumNInf: *out = "-Infinity"; return true;
    case kNumPos: case kNumNeg: break;
    default: return false;
  }
  if (dscale > 0x3FFF) return false;
  const char* dg = p + 8;
  bool zero = true;
  // Checks all groups before any output, because put4 relies on values below 10000. It also finds
  // zeros, which print without a minus sign.
  for (int k = 0; k < nd; ++k) {
    unsigned v = rd16(dg + 2 * k);
    if (v >= 10000) return false;
    if (v) zero = false;
  }
  // Groups that were not sent count as zero, on either side of those that were. The printing below
  // may therefore ask for any index, negative ones included.
  auto digit = [&](int k) { return k >= 0 && k < nd ? unsigned(rd16(dg + 2 * k)) : 0u; };
  // Room for a sign, four digits per integer group, the point and dscale digits. The 4 spare bytes
  // take the overhang of put4, which writes whole groups even when dscale is not a multiple of
  // four.
  const size_t int_len = weight >= 0 ? size_t(weight + 1) * 4 : 1;
  scratch->resize(1 + int_len + 1 + dscale + 4);
  char* const start = scratch->data();
  char* c = start;
  if (sign == kNumNeg && !zero) *c++ = '-';
  int k;
  if (weight < 0) {
    // With a negative weight the first groups after the point may be unsent zeros. 0.00001234 has
    // weight -2, so k starts at -1: group -1 prints 0000 and group 0 prints 1234.
    k = weight + 1;
    *c++ = '0';
  } else {
    // The leading group prints without padding and the others with four digits. 12345.6 arrives as
    // groups 1, 2345, 6000 with weight 1 and dscale 1: "1", "2345", ".", then "6000" cut to "6".
    c = std::to_chars(c, c + 4, digit(0)).ptr;
    for (k = 1; k <= weight; ++k, c += 4) put4(c, digit(k));
  }
  if (dscale > 0) {
    *c++ = '.';
    char* end = c + dscale;
    for (unsigned i = 0; i < dscale; ++k, i += 4, c += 4) put4(c, digit(k));
    c = end;
  }
  // The view is taken after the final resize, since resizing a string can invalidate views into
  // it.
  scratch->resize(size_t(c - start));
  *out = *scratch;
  return true;
}

// Appends a binary numeric built from significant decimal digits (no leading or trailing zeros) of which
// `point` precede the decimal point: base-10000 groups aligned on the point, weight and dscale as
// numeric_recv expects.
void put_numeric(std::string* out, bool neg, sv digits, int64_t point) {
  // Zero is sent without groups: eight zero bytes are group count 0, weight 0, positive sign and
  // dscale 0.
  if (digits.empty()) {
    out->assign(8, '\0');
    return;
  }
  // 12.5 comes as digits "125" with point 2: lead is 2, total 5, so two groups 0012 and 5000,
  // weight 0 and dscale 1. The outer modulo keeps the result in 0..3 for positive points too.
  const int64_t lead = ((-point) % 4 + 4) % 4;  // zeros in front so the point falls between groups
  const int64_t total = lead + int64_t(digits.size());
  const int ngroups = int((total + 3) / 4);
  // point + lead is a multiple of four, so the division is exact for negative values as well.
  // 0.001 has point -2 and lead 2, giving weight -1 and the single group 0010.
  const int weight = int((point + lead) / 4 - 1);
  const int dscale = int(std::max<int64_t>(0, int64_t(digits.size()) - point));
  out->resize(8 + 2 * size_t(ngroups));
  char* o = out->data();
  wr16(o, uint16_t(ngroups));
  wr16(o + 2, uint16_t(int16_t(weight)));
  wr16(o + 4, neg ? kNumNeg : kNumPos);
  wr16(o + 6, uint16_t(dscale));
  for (int g = 0; g < ngroups; ++g) {
    unsigned v = 0;
    for (int j = 0; j < 4; ++j) {
      // Positions before the first digit or after the last one are the padding zeros that fill up
      // the outer groups.
      int64_t pos = int64_t(g) * 4 + j - lead;
      v = v * 10 + (pos >= 0 && pos < int64_t(digits.size()) ? unsigned(digits[size_t(pos)] - '0') : 0);
    }
    wr16(o + 8 + 2 * g, uint16_t(v));
  }
}

void put_numeric_special(std::string* out, uint16_t sign) {
  out->assign(8, '\0');
  wr16(out->data() + 4, sign);
}

void put_numeric_int(std::string* out, bool neg, uint64_t mag) {
  char buf[24];
  char* e = std::to_chars(buf, buf + sizeof buf, mag).ptr;
  // The point is fixed before trailing zeros are stripped: 1200 becomes digits "12" with point 4.
  // For 0 the loop strips the only digit, and put_numeric writes its zero form.
  const int64_t point = e - buf;
  while (e > buf && e[-1] == '0') --e;
  put_numeric(out, neg && mag != 0, sv(buf, size_t(e - buf)), point);
}

void put_numeric_float(std::string* out, double d, bool f4) {
  if (std::isnan(d)) return put_numeric_special(out, kNumNaN);
  if (std::isinf(d)) return put_numeric_special(out, d > 0 ? kNumPInf : kNumNInf);
  // Catches -0.0 as well, so its sign is not sent.
  if (d == 0) return put_numeric(out, false, sv(), 0);
  ShortestDigits sd;
  shortest_digits(d, f4, &sd);
  while (sd.nd > 1 && sd.dig[sd.nd - 1] == '0') --sd.nd;
  // Scientific notation has one digit before the point, hence exp + 1: 12.5 is 1.25e1, which makes
  // the point 2.
  put_numeric(out, sd.neg, sv(sd.dig, size_t(sd.nd)), sd.exp + 1);
}

// ---- Decoding ----

bool decode_uuid(const char* p, std::string* scratch, sv* out) {
  // 32 hex digits and 4 hyphens. The caller has already checked that 16 bytes are there.
  scratch->resize(36);
  char* o = scratch->data();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
    unsigned char b = static_cast<unsigned char>(p[i]);
    *o++ = kHex[b >> 4];
    *o++ = kHex[b & 15];
  }
  *out = *scratch;
  return true;
}

// Text and bytes become views into `data` without a copy, while numeric and uuid are built in
// scratch. The value is usable only as long as both stay unchanged. On false, v may be partly
// filled.
bool decode_binary(uint32_t oid, const char* data, int len, PgValue* v, std::string* scratch) {
  switch (oid) {
    case PG_BOOL:
      if (len != 1) return false;
      v->kind = PgValue::Bool;
      v->i = data[0] != 0;
      return true;
    case PG_BYTEA:
      v->kind = PgValue::Bytes;
      v->s = sv(data, size_t(len));
      return true;
    case PG_CHAR: case PG_NAME: case PG_TEXT: case PG_JSON: case PG_XML: case PG_BPCHAR: case PG_VARCHAR:
      v->kind = PgValue::Text;
      v->s = sv(data, size_t(len));
      return true;
    case PG_VOID:  // what a routine returning nothing gives: an empty value, in either format
      v->kind = PgValue::Text;
      v->s = sv();
      return len == 0;
    case PG_JSONB:
      // A binary jsonb starts with a version byte, 1, which is not part of the JSON text and is
      // left out of the view.
      if (len < 1 || data[0] != 1) return false;
      v->kind = PgValue::Text;
      v->s = sv(data + 1, size_t(len - 1));
      return true;
    case PG_INT2:
      if (len != 2) return false;
      v->kind = PgValue::Int;
      v->i = int16_t(rd16(data));
      return true;
    case PG_INT4:
      if (len != 4) return false;
      v->kind = PgValue::Int;
      v->i = int32_t(rd32(data));
      return true;
    case PG_OID:
      if (len != 4) return false;
      v->kind = PgValue::Int;
      // Not cast to int32_t, unlike PG_INT4: an OID is unsigned, and those from 2147483648 up must
      // not turn negative.
      v->i = rd32(data);
      return true;
    case PG_INT8:
      if (len != 8) return false;
      v->kind = PgValue::Int;
      v->i = int64_t(rd64(data));
      return true;
    case PG_FLOAT4: {
      if (len != 4) return false;
      uint32_t bits = rd32(data);
      float f;
      std::memcpy(&f, &bits, 4);
      v->kind = PgValue::Float;
      v->d = f;
      v->i = 4;  // prints with float4's shortest digits
      return true;
    }
    case PG_FLOAT8: {
      if (len != 8) return false;
      uint64_t bits = rd64(data);
      v->kind = PgValue::Float;
      std::memcpy(&v->d, &bits, 8);
      return true;
    }
    case PG_DATE:
      if (len != 4) return false;
      v->kind = PgValue::Date;
      v->i = int32_t(rd32(data));
      return true;
    case PG_TIME:
      if (len != 8) return false;
      v->kind = PgValue::Time;
      v->i = int64_t(rd64(data));
      return true;
    case PG_TIMESTAMP:
      if (len != 8) return false;
      v->kind = PgValue::Timestamp;
      v->i = int64_t(rd64(data));
      return true;
    case PG_NUMERIC:
      v->kind = PgValue::Numeric;
      return decode_numeric(data, len, scratch, &v->s);
    case PG_UUID:
      if (len != 16) return false;
      v->kind = PgValue::Text;
      return decode_uuid(data, scratch, &v->s);
    // An unlisted type fails in binary format, whereas decode_text passes it on as text. The cases
    // here and those in pg_binary_decodable have to stay the same set.
    default:
      return false;
  }
}

inline int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_bytea_text(sv s, std::string* scratch, sv* out) {
  scratch->clear();
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    // Allocates for the largest possible result. Whitespace between digit pairs is skipped, so
    // fewer bytes may be written, and the string is cut to the real length afterwards.
    scratch->resize((s.size() - 2) / 2);
    char* o = scratch->data();
    for (size_t i = 2; i < s.size();) {
      if (is_space(s[i])) {
        ++i;
        continue;
      }
      // A digit without a partner makes the whole field invalid.
      if (i + 1 >= s.size()) return false;
      int hi = hexval(s[i]), lo = hexval(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      *o++ = char(hi << 4 | lo);
      i += 2;
    }
    scratch->resize(size_t(o - scratch->data()));
  } else {
    // The older escape form: a doubled backslash stands for one, a backslash with three octal
    // digits for a byte (\101 is 65, 'A'), and other bytes for themselves. The output cannot be
    // longer than the input. A first octal digit of at most 3 keeps the value within one byte.
    scratch->resize(s.size());
    char* o = scratch->data();
    for (size_t i = 0; i < s.size();) {
      if (s[i] != '\\') {
        *o++ = s[i++];
      } else if (i + 1 < s.size() && s[i + 1] == '\\') {
        *o++ = '\\';
        i += 2;
      } else if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
                 s[i + 3] >= '0' && s[i + 3] <= '7') {
        *o++ = char((s[i + 1] - '0') << 6 | (s[i + 2] - '0') << 3 | (s[i + 3] - '0'));
        i += 4;
      } else {
        return false;
      }
    }
    scratch->resize(size_t(o - scratch->data()));
  }
  *out = *scratch;
  return true;
}

bool decode_text(uint32_t oid, sv s, PgValue* v, std::string* scratch) {
  switch (oid) {
    case PG_INT2: case PG_INT4: case PG_INT8: case PG_OID: {
      auto r = std::from_chars(s.data(), s.data() + s.size(), v->i);
      // from_chars stops quietly at the first character it cannot use, so the end pointer must be
      // checked too; otherwise "12x" would pass as 12.
      if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
      v->kind = PgValue::Int;
      return true;
    }
    case PG_FLOAT4: case PG_FLOAT8: {
      v->kind = PgValue::Float;
      if (oid == PG_FLOAT4) {
        // Parsed directly as a float, so the text is rounded once, and marked with 4 so that it
        // prints with float digits again.
        float f;
        auto r = std::from_chars(s.data(), s.data() + s.size(), f);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
        v->d = f;
        v->i = 4;
      } else {
        auto r = std::from_chars(s.data(), s.data() + s.size(), v->d);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
      }
      return true;
    }
    case PG_NUMERIC: {
      // The server writes "-12.50", "NaN", "Infinity": no spaces, no '+', no exponent.
      Num n;
      // parse_num is more lenient than the server's output, since callers' text goes through it
      // too, so the forms it would wrongly accept here are ruled out first.
      if (s.empty() || s[0] == '+' || is_space(s[0]) || is_space(s.back()) || !parse_num(s, &n)) return false;
      if (n.special == Num::Finite && n.exp != 0) return false;
      v->kind = PgValue::Numeric;
      // The special values are replaced by literals with one fixed spelling, the same as
      // decode_numeric gives. Finite numbers stay a view into the field.
      v->s = n.special == Num::NaN ? sv("NaN") : n.special == Num::PInf ? sv("Infinity")
             : n.special == Num::NInf ? sv("-Infinity") : s;
      return true;
    }
    case PG_BOOL:
      v->kind = PgValue::Bool;
      if (s == "t" || s == "true") v->i = 1;
      else if (s == "f" || s == "false") v->i = 0;
      else return false;
      return true;
    case PG_BYTEA:
      v->kind = PgValue::Bytes;
      return decode_bytea_text(s, scratch, &v->s);
    case PG_DATE: case PG_TIME: case PG_TIMESTAMP: case PG_TIMESTAMPTZ: {
      IsoValue iso;
      if (parse_iso(s, &iso) != P_OK) return false;
      if (oid == PG_TIME) {
        // A type gets exactly the parts it has: a time with a date, or below a date with a time,
        // is refused instead of being cut down.
        if (!iso.has_time || iso.has_date || iso.inf) return false;
        v->kind = PgValue::Time;
        v->i = iso.us;
      } else if (oid == PG_DATE) {
        if (iso.has_time) return false;
        if (!iso.has_date && !iso.inf) return false;
        v->kind = PgValue::Date;
        // Infinity maps to the same int32 extremes the binary format uses, so fmt_date and
        // to_datetime need not know which format a value came in.
        v->i = iso.inf ? (iso.inf < 0 ? INT32_MIN : INT32_MAX) : iso.days;
      } else {
        if (!iso.has_date && !iso.inf) return false;
        v->kind = PgValue::Timestamp;
        v->i = iso.inf ? (iso.inf < 0 ? INT64_MIN : INT64_MAX) : iso.days * kUsPerDay + iso.us;
      }
      return true;
    }
    default:
      v->kind = PgValue::Text;
      v->s = s;
      return true;
  }
}

// ---- Delivery into character and binary buffers ----

SQLLEN start_offset(const SQLLEN* offset) { return offset && *offset > 0 ? *offset : 0; }

// UTF-8 bytes, terminated; cuts only between sequences.
SQLRETURN deliver_char(sv src, void* buf, SQLLEN buflen, SQLLEN* ind, SQLLEN* offset, const char** st) {
  // Long values are fetched in pieces: *offset says how many bytes earlier calls delivered and is
  // moved on by what this call copies. Without an offset each call starts at the beginning.
  const SQLLEN off = start_offset(offset);
  // The offset must be positive for "no more data", so an empty value still gives success with
  // length 0 on its first call.
  if (off > 0 && size_t(off) >= src.size()) return ret(st, "02000", SQL_NO_DATA);
  const size_t rem = src.size() - size_t(off);
  // Reports what was left before this call, not what is copied, so a caller can see how much a
  // truncated read still lacks.
  if (ind) *ind = SQLLEN(rem);
  if (!buf) return rem ? ret(st, "01004", SQL_SUCCESS_WITH_INFO) : ok(st);
  if (buflen <= 0) return ret(st, "01004", SQL_SUCCESS_WITH_INFO);
  const char* s = src.data() + off;
  size_t n = rem;
  if (n > size_t(buflen - 1)) {
    n = size_t(buflen - 1);
    // s[n] is the first byte that does not fit. If it is a continuation byte, the cut moves back
    // to the start of its sequence: "ab" plus a euro sign into 4 bytes gives n = 3, then k = 2,
    // and only "ab" is copied.
    size_t k = n;
    while (k > 0 && n - k < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) n = k;  // else not UTF-8: cut where it falls
  }
  char* o = static_cast<char*>(buf);
  std::memcpy(o, s, n);
  o[n] = '\0';
  if (offset) *offset = off + SQLLEN(n);
  return n < rem ? ret(st, "01004", SQL_SUCCESS_WITH_INFO) : ok(st);
}

// UTF-8 source to UTF-16 units; offsets and lengths in bytes of UTF-16. One pass: skip to the offset,
// convert what fits, count the rest.
SQLRETURN deliver_wchar(sv src, void* buf, SQLLEN buflen, SQLLEN* ind, SQLLEN* offset, const char** st) {
  const SQLLEN off = start_offset(offset);
  auto p = reinterpret_cast<const unsigned char*>(src.data());
  const auto e = p + src.size();
  // The offset is in output bytes, but the source is UTF-8 of varying width, so the units already
  // delivered have to be found again by decoding from the start.
  const size_t skip = size_t(off / 2);
  size_t u = 0;
  while (u < skip && p < e) {
    if (e - p >= 8 && skip - u >= 8 && ascii8(p)) {
      p += 8;
      u += 8;
      continue;
    }
    char32_t cp;
    p += u8_next(p, size_t(e - p), &cp);
    u += cp >= 0x10000 ? 2 : 1;
  }
  if (off > 0 && p >= e) return ret(st, "02000", SQL_NO_DATA);
  char* o = static_cast<char*>(buf);
  // Whole units that fit with one kept for the terminator: 10 bytes give 4. With no usable buffer
  // it is 0, so the copy loop does not run and o is not written through.
  const size_t cap = (buf && buflen >= 2) ? size_t(buflen / 2 - 1) : 0;
  size_t w = 0;
  while (p < e && w < cap) {
    if (*p < 0x80) {
      put_unit(o + 2 * w++, char16_t(*p++));
      continue;
    }
    char32_t cp;
    size_t used = u8_next(p, size_t(e - p), &cp);
    if (cp >= 0x10000) {
      if (w + 2 > cap) break;  // never split a surrogate pair
      cp -= 0x10000;
      put_unit(o + 2 * w++, char16_t(0xD800 + (cp >> 10)));
      put_unit(o + 2 * w++, char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      put_unit(o + 2 * w++, char16_t(cp));
    }
    p += used;
  }
  // The remainder is counted even once the buffer is full, because the indicator must tell the
  // complete remaining length.
  const size_t rest = u16_units(p, e);
  if (ind) *ind = SQLLEN(w + rest) * 2;
  if (!buf) return rest ? ret(st, "01004", SQL_SUCCESS_WITH_INFO) : ok(st);
  if (buflen < 2) return ret(st, "01004", SQL_SUCCESS_WITH_INFO);
  put_unit(o + 2 * w, 0);
  if (offset) *offset = off + SQLLEN(w) * 2;
  return rest ? ret(st, "01004", SQL_SUCCESS_WITH_INFO) : ok(st);
}

// Raw bytes, no terminator.
SQLRETURN deliver_binary(sv src, void* buf, SQLLEN buflen, SQLLEN* ind, SQLLEN* offset, const char** st) {
  const SQLLEN off = start_offset(offset);
  if (off > 0 && size_t(off) >= src.size()) return ret(st, "02000", SQL_NO_DATA);
  const size_t rem = src.size() - size_t(off);
  if (ind) *ind = SQLLEN(rem);
  if (!buf) return rem ? ret(st, "01004", SQL_SUCCESS_WITH_INFO) : ok(st);
  // A negative buffer length counts as no room at all.
  const size_t n = std::min(rem, size_t(std::max<SQLLEN>(buflen, 0)));
  if (n) std::memcpy(buf, src.data() + off, n);
  if (offset) *offset = off + SQLLEN(n);
  return n < rem ? ret(st, "01004", SQL_SUCCESS_WITH_INFO) : ok(st);
}

// Bytes as lower-case hex digits in units of 1 (char) or 2 (wchar) bytes, generated in place.
SQLRETURN deliver_hex(sv bytes, int unit, void* buf, SQLLEN buflen, SQLLEN* ind, SQLLEN* offset, const char** st) {
  const SQLLEN off = start_offset(offset);
  const size_t total = bytes.size() * 2;
  // Position in hex digits, not in source bytes. The text is never built as a whole, so a large
  // value needs no memory beyond the caller's buffer.
  const size_t at = size_t(off / unit);
  if (off > 0 && at >= total) return ret(st, "02000", SQL_NO_DATA);
  const size_t rem = total - at;
  if (ind) *ind = SQLLEN(rem) * unit;
  if (!buf) return rem ? ret(st, "01004", SQL_SUCCESS_WITH_INFO) : ok(st);
  if (buflen < unit) return ret(st, "01004", SQL_SUCCESS_WITH_INFO);
  // A cut may fall between the two digits of one byte; the next call continues correctly because
  // the parity of the position selects the high or low half.
  const size_t n = std::min(rem, size_t(buflen / unit - 1));
  char* o = static_cast<char*>(buf);
  for (size_t k = 0; k < n; ++k) {
    const size_t pos = at + k;
    const unsigned b = static_cast<unsigned char>(bytes[pos / 2]);
    const char c = kHex[(pos & 1) ? (b & 15) : (b >> 4)];
    if (unit == 1) o[k] = c;
    else put_unit(o + 2 * k, char16_t(c));
  }
  if (unit == 1) o[n] = '\0';
  else put_unit(o + 2 * n, 0);
  if (offset) *offset = off + SQLLEN(n) * unit;
  return n < rem ? ret(st, "01004", SQL_SUCCESS_WITH_INFO) : ok(st);
}

// The text of a non-text value in tmp (at least 64 bytes).
sv text_form(const PgValue& v, char* tmp) {
  // The result may point into tmp, into v or at a literal, so both v and tmp must outlive its use.
  switch (v.kind) {
    case PgValue::Bool: return v.i ? "1" : "0";
    case PgValue::Int: return sv(tmp, size_t(std::to_chars(tmp, tmp + 24, v.i).ptr - tmp));
    case PgValue::Float: return sv(tmp, fmt_float(tmp, v.d, v.i == 4));
    case PgValue::Date: return sv(tmp, fmt_date(tmp, v.i));
    case PgValue::Time: return sv(tmp, fmt_hms(tmp, v.i));
    case PgValue::Timestamp: return sv(tmp, fmt_timestamp(tmp, v.i));
    default: return v.s;  // Text, Numeric, Bytes (raw)
  }
}

SQLRETURN to_character(const PgValue& v, SQLSMALLINT c_type, void* buf, SQLLEN buflen, SQLLEN* ind,
                       SQLLEN* offset, const char** st) {
  // Bytes turn into hex for the character types but pass unchanged through text_form and
  // deliver_binary for SQL_C_BINARY.
  if (v.kind == PgValue::Bytes && c_type != SQL_C_BINARY)
    return deliver_hex(v.s, c_type == SQL_C_WCHAR ? 2 : 1, buf, buflen, ind, offset, st);
  // Text of a non-text value is formatted anew on each call. A fetch in pieces still works,
  // because the same value gives the same text and the offset indexes into it.
  char tmp[64];
  const sv src = text_form(v, tmp);
  switch (c_type) {
    case SQL_C_CHAR: return deliver_char(src, buf, buflen, ind, offset, st);
    case SQL_C_WCHAR: return deliver_wchar(src, buf, buflen, ind, offset, st);
    default: return deliver_binary(src, buf, buflen, ind, offset, st);
  }
}

// ---- Numeric C types ----

// The value as an exact integer (fraction truncated), or an error state.
const char* exact_value(const PgValue& v, Exact* x) {
  switch (v.kind) {
    case PgValue::Int:
      x->neg = v.i < 0;
      // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude 2^63 has no
      // positive int64.
      x->mag = x->neg ? 0 - uint64_t(v.i) : uint64_t(v.i);
      return nullptr;
    case PgValue::Bool:
      x->mag = v.i != 0;
      return nullptr;
    case PgValue::Float: {
      if (std::isnan(v.d)) return "22003";
      const double t = std::trunc(v.d);
      // The limit is 2^64. The test has to come before the cast, because converting a double
      // outside the target range is undefined; infinity ends up here as well.
      if (!(std::fabs(t) < 18446744073709551616.0)) {
        x->over = true;
        return nullptr;
      }
      x->neg = t < 0;
      x->mag = uint64_t(std::fabs(t));
      x->frac = t != v.d;
      return nullptr;
    }
    case PgValue::Numeric:
    // Numeric values are carried as decimal text, so both kinds share one path. Text that is no
    // number is "22018", while NaN and infinity are numbers no integer can hold, "22003".
    case PgValue::Text: {
      Num n;
      if (!parse_num(v.s, &n)) return "22018";
      if (n.special != Num::Finite) return "22003";
      *x = exact_of(n);
      return nullptr;
    }
    default:
      return "07006";
  }
}

template <class T>
SQLRETURN to_integer(const PgValue& v, void* buf, SQLLEN* ind, const char** st) {
  Exact x;
  if (const char* e = exact_value(v, &x)) return err(st, e);
  T out;
  if (x.over) return err(st, "22003");
  // Testing mag as well lets a negative number that truncates to zero through: "-0.5" gives 0 even
  // for unsigned targets, with "01S07" for the lost fraction.
  if (x.neg && x.mag != 0) {
    if constexpr (std::is_unsigned_v<T>) {
      return err(st, "22003");
    } else {
      // The negative range reaches one further than the positive one: for int8_t a magnitude of
      // 128 is accepted and becomes -128.
      if (x.mag > uint64_t(std::numeric_limits<T>::max()) + 1) return err(st, "22003");
      out = T(int64_t(0 - x.mag));
    }
  } else {
    if (x.mag > uint64_t(std::numeric_limits<T>::max())) return err(st, "22003");
    out = T(x.mag);
  }
  // Copied with memcpy because the caller's buffer need not be aligned for T. A null buf still
  // gets the range check and the length.
  if (buf) std::memcpy(buf, &out, sizeof out);
  if (ind) *ind = sizeof out;
  return x.frac ? ret(st, "01S07", SQL_SUCCESS_WITH_INFO) : ok(st);
}

SQLRETURN to_floating(const PgValue& v, bool single, void* buf, SQLLEN* ind, const char** st) {
  double d;
  switch (v.kind) {
    case PgValue::Int: d = double(v.i); break;
    case PgValue::Bool: d = v.i ? 1 : 0; break;
    case PgValue::Float: d = v.d; break;
    case PgValue::Numeric:
    case PgValue::Text: {
      Num n;
      if (!parse_num(v.s, &n)) return err(st, "22018");
      if (single && n.special == Num::Finite) {  // round once, straight to float
        float f;
        auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
        // from_chars reports too large and too small alike; lead_exp separates the error from the
        // value that quietly becomes a signed zero.
        if (r.ec != std::errc()) {
          if (lead_exp(n) > 0) return err(st, "22003");
          f = n.neg ? -0.0f : 0.0f;
        }
        if (buf) std::memcpy(buf, &f, sizeof f);
        if (ind) *ind = sizeof f;
        return ok(st);
      }
      if (!double_of(n, &d)) return err(st, "22003");
      break;
    }
    default:
      return err(st, "07006");
  }
  if (single) {
    // Values that are already doubles are narrowed here. NaN and infinity pass through; a finite
    // value that would round to infinity is refused.
    float f;
    if (!narrow(d, &f)) return err(st, "22003");
    if (buf) std::memcpy(buf, &f, sizeof f);
    if (ind) *ind = sizeof f;
  } else {
    if (buf) std::memcpy(buf, &d, sizeof d);
    if (ind) *ind = sizeof d;
  }
  return ok(st);
}

// ---- Date and time C types ----

SQLRETURN to_datetime(const PgValue& v, SQLSMALLINT c_type, void* buf, SQLLEN* ind, const char** st) {
  IsoValue t;
  switch (v.kind) {
    case PgValue::Date:
      // The extremes stand for infinity, which the C date structures cannot express.
      if (v.i <= INT32_MIN || v.i >= INT32_MAX) return err(st, "22007");
      t.has_date = true;
      t.days = v.i;
      break;
    case PgValue::Time:
      t.has_time = true;
      t.us = v.i;
      break;
    case PgValue::Timestamp:
      if (v.i == INT64_MIN || v.i == INT64_MAX) return err(st, "22007");
      t.has_date = t.has_time = true;
      // Rounding down keeps t.us within a day for moments before 2000, where plain division would
      // give a negative time.
      t.days = floor_div(v.i, kUsPerDay);
      t.us = v.i - t.days * kUsPerDay;
      break;
    case PgValue::Text: {
      Parse r = parse_iso(v.s, &t);
      if (r == P_SYNTAX) return err(st, "22018");
      if (r == P_VALUE || t.inf) return err(st, "22007");
      break;
    }
    default:
      return err(st, "07006");
  }
  const bool to_date = c_type == SQL_C_TYPE_DATE || c_type == SQL_C_DATE;
  const bool to_time = c_type == SQL_C_TYPE_TIME || c_type == SQL_C_TIME;
  // A timestamp target counts as wanting a date but does not require a time, so a plain date
  // converts to midnight.
  const bool want_date = !to_time;
  if ((want_date && !t.has_date) || (to_time && !t.has_time))  // a time has no date: no current-date fill
    return err(st, v.kind == PgValue::Text ? "22018" : "07006");
  int64_t y = 0;
  unsigned m = 0, d = 0;
  if (want_date) {
    civil_from_days(t.days, &y, &m, &d);
    // The year field of the C structures is 16 bits wide, narrower than the server's range of
    // years.
    if (y < INT16_MIN || y > INT16_MAX) return err(st, "22003");
  }
  // A full day is let through, so the server's 24:00:00 comes out as hour 24.
  if (t.us < 0 || t.us > kUsPerDay) return err(st, "22007");
  const unsigned hh = unsigned(t.us / (3600 * kUsPerSec)), mm = unsigned(t.us / (60 * kUsPerSec) % 60),
                 ss = unsigned(t.us / kUsPerSec % 60);
  const uint32_t frac_us = uint32_t(t.us % kUsPerSec);
  bool dropped = false;
  if (to_date) {
    SQL_DATE_STRUCT out{SQLSMALLINT(y), SQLUSMALLINT(m), SQLUSMALLINT(d)};
    // Discarding a nonzero time of day is reported as a truncation, "01S07", and not as an error.
    // A time target treats its fraction the same way.
    dropped = t.us != 0;
    if (buf) std::memcpy(buf, &out, sizeof out);
    if (ind) *ind = sizeof out;
  } else if (to_time) {
    SQL_TIME_STRUCT out{SQLUSMALLINT(hh), SQLUSMALLINT(mm), SQLUSMALLINT(ss)};
    dropped = frac_us != 0;
    if (buf) std::memcpy(buf, &out, sizeof out);
    if (ind) *ind = sizeof out;
  } else {
    // The structure's fraction counts nanoseconds, hence the factor of 1000.
    SQL_TIMESTAMP_STRUCT out{SQLSMALLINT(y), SQLUSMALLINT(m), SQLUSMALLINT(d), SQLUSMALLINT(hh),
                             SQLUSMALLINT(mm), SQLUSMALLINT(ss), frac_us * 1000u};
    if (buf) std::memcpy(buf, &out, sizeof out);
    if (ind) *ind = sizeof out;
  }
  return dropped ? ret(st, "01S07", SQL_SUCCESS_WITH_INFO) : ok(st);
}

// ---- Parameters ----

// A bound C value read out of its buffer.
struct CValue {
  // kind decides which of the fields below are meaningful. pg_from_c fills this from the C type
  // first and encodes it for the server type second, so the two sets of types need no code for
  // each pair.
  enum { Int, Float, Date, Time, Stamp, Bytes } kind;
  Exact x;            // Int
  double d = 0;       // Float
  bool f4 = false;    // Float came from a float
  int64_t days = 0;   // Date, Stamp
  int64_t us = 0;     // Time, Stamp (time of day)
  // A view into the caller's bound buffer, not a copy.
  sv s;               // Bytes
};

template <class T>
Exact exact_from(const void* buf) {
  T v;
  std::memcpy(&v, buf, sizeof v);
  Exact x;
  if constexpr (std::is_signed_v<T>) {
    x.neg = v < 0;
    // Widening to int64_t first extends the sign, so the unsigned negation yields the true
    // magnitude: int8_t -128 gives 128.
    x.mag = x.neg ? 0 - uint64_t(int64_t(v)) : uint64_t(v);
  } else {
    x.mag = v;
  }
  return x;
}

const char* check_date(int64_t y, unsigned m, unsigned d, int64_t* days) {
  // The month is tested before days_in_month uses it as an index. Years are taken as astronomical,
  // so year 0 means 1 BC.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return "22008";
  *days = days_from_civil(y, m, d);
  return *days < kFirstDay ? "22008" : nullptr;
}

const char* check_time(unsigned h, unsigned m, unsigned s, uint32_t frac_ns, int64_t* us) {
  // Stricter than parse_hms: hour 24 is not accepted from a C structure.
  if (h > 23 || m > 59 || s > 59 || frac_ns > 999999999) return "22008";
  *us = ((int64_t(h) * 60 + m) * 60 + s) * kUsPerSec + frac_ns / 1000;  // the server keeps microseconds
  return nullptr;
}

// Writes the C value as text (the server infers or parses the type).
void put_text(const CValue& c, std::string* out) {
  char tmp[96];
  size_t n = 0;
  switch (c.kind) {
    case CValue::Int:
      if (c.x.neg && c.x.mag) tmp[n++] = '-';
      // Digits go after the optional sign, and n then becomes the length of both together.
      n = size_t(std::to_chars(tmp + n, tmp + sizeof tmp, c.x.mag).ptr - tmp);
      break;
    case CValue::Float: n = fmt_float(tmp, c.d, c.f4); break;
    case CValue::Date: n = fmt_date(tmp, c.days); break;
    case CValue::Time: n = fmt_hms(tmp, c.us); break;
    case CValue::Stamp: n = fmt_timestamp(tmp, c.days * kUsPerDay + c.us); break;
    case CValue::Bytes: {
      // The server's hex input form for bytea: a single byte 0x41 is sent as \x41.
      out->resize(2 + 2 * c.s.size());
      char* o = out->data();
      *o++ = '\\';
      *o++ = 'x';
      for (unsigned char b : c.s) {
        *o++ = kHex[b >> 4];
        *o++ = kHex[b & 15];
      }
      return;
    }
  }
  out->assign(tmp, n);
}

SQLSMALLINT default_c_type(uint32_t oid) {
  switch (oid) {
    case PG_INT2: return SQL_C_SSHORT;
    case PG_INT4: return SQL_C_SLONG;
    case PG_INT8: return SQL_C_SBIGINT;
    case PG_FLOAT4: return SQL_C_FLOAT;
    case PG_FLOAT8: return SQL_C_DOUBLE;
    case PG_BOOL: return SQL_C_BIT;
    case PG_BYTEA: return SQL_C_BINARY;
    case PG_DATE: return SQL_C_TYPE_DATE;
    case PG_TIME: return SQL_C_TYPE_TIME;
    case PG_TIMESTAMP: return SQL_C_TYPE_TIMESTAMP;
    default: return SQL_C_CHAR;  // numeric and undeclared types: text
  }
}

SQLLEN resolve_len(SQLSMALLINT c_type, const void* buf, SQLLEN len) {
  // A length is in bytes for both character types. Negative values other than SQL_NTS count as
  // empty.
  if (len >= 0) return len;
  if (len != SQL_NTS || !buf) return 0;
  if (c_type == SQL_C_CHAR) return SQLLEN(std::strlen(static_cast<const char*>(buf)));
  SQLLEN n = 0;
  // Searches for the terminating zero unit by copying each one out, since the buffer may sit at an
  // odd address. The result leaves out the terminator.
  for (auto p = static_cast<const char*>(buf);; p += 2, n += 2) {
    char16_t u;
    std::memcpy(&u, p, 2);
    if (!u) return n;
  }
}

}  // namespace

// ---- Results ----

bool pg_binary_decodable(uint32_t oid) {
  // True for exactly the types decode_binary has a case for. An addition to only one of the two
  // would make values of that type fail to decode or stay in text needlessly.
  switch (oid) {
    case PG_BOOL: case PG_BYTEA: case PG_CHAR: case PG_NAME: case PG_INT8: case PG_INT2: case PG_INT4:
    case PG_TEXT: case PG_OID: case PG_JSON: case PG_XML: case PG_FLOAT4: case PG_FLOAT8: case PG_BPCHAR:
    case PG_VARCHAR: case PG_DATE: case PG_TIME: case PG_TIMESTAMP: case PG_NUMERIC: case PG_UUID:
    case PG_JSONB: case PG_VOID:
      return true;
    default:
      return false;
  }
}

// `scratch` is overwritten, not appended to: a value that points into it lives until the next call with
// the same scratch.
bool pg_decode(uint32_t oid, int fmt, const char* data, int len, PgValue* v, std::string* scratch) {
  *v = PgValue{};
  // No data with length 0 is taken as an empty value. SQL NULL is not recognised here; *v merely
  // starts out as a default PgValue.
  if (len < 0 || (!data && len > 0)) return false;
  if (!data) data = "";
  // Format 1 is binary in PostgreSQL's protocol; any other value is read as text.
  return fmt == 1 ? decode_binary(oid, data, len, v, scratch) : decode_text(oid, sv(data, size_t(len)), v, scratch);
}

// A length-only call (buf null) on a character or binary type consumes nothing and, like a call with no
// room, answers "01004" while data remains. SQL_C_DEFAULT reads bytes as SQL_C_BINARY and everything else as SQL_C_WCHAR (the layer's text type):
// a decoded value no longer knows its column's width, so a fixed-size default could overrun the buffer.
// A Null into a call without an indicator is SQL_ERROR "22002". Non-text values into SQL_C_BINARY give
// the bytes of their text form. A Float whose `i` is 4 came from float4 and prints with float4 digits.
SQLRETURN pg_to_c(const PgValue& v, SQLSMALLINT c_type, void* buf, SQLLEN buflen, SQLLEN* ind, SQLLEN* offset,
                  const char** sqlstate) {
  if (v.kind == PgValue::Null) {
    if (!ind) return err(sqlstate, "22002");
    *ind = SQL_NULL_DATA;
    return ok(sqlstate);
  }
  if (c_type == SQL_C_DEFAULT) c_type = v.kind == PgValue::Bytes ? SQL_C_BINARY : SQL_C_WCHAR;
  switch (c_type) {
    case SQL_C_CHAR: case SQL_C_WCHAR: case SQL_C_BINARY:
      return to_character(v, c_type, buf, buflen, ind, offset, sqlstate);
    case SQL_C_STINYINT: case SQL_C_TINYINT: return to_integer<int8_t>(v, buf, ind, sqlstate);
    case SQL_C_UTINYINT: return to_integer<uint8_t>(v, buf, ind, sqlstate);
    case SQL_C_BIT: {
      Exact x;
      if (const char* e = exact_value(v, &x)) return err(sqlstate, e);
      // A bit takes 0 or 1 after truncation: 2 and -1 are "22003", whereas 0.5 gives 0 and
      // to_integer reports the lost fraction.
      if (x.over || x.mag > 1 || (x.neg && x.mag)) return err(sqlstate, "22003");
      return to_integer<uint8_t>(v, buf, ind, sqlstate);
    }
    case SQL_C_SSHORT: case SQL_C_SHORT: return to_integer<int16_t>(v, buf, ind, sqlstate);
    case SQL_C_USHORT: return to_integer<uint16_t>(v, buf, ind, sqlstate);
    case SQL_C_SLONG: case SQL_C_LONG: return to_integer<int32_t>(v, buf, ind, sqlstate);
    case SQL_C_ULONG: return to_integer<uint32_t>(v, buf, ind, sqlstate);
    case SQL_C_SBIGINT: return to_integer<int64_t>(v, buf, ind, sqlstate);
    case SQL_C_UBIGINT: return to_integer<uint64_t>(v, buf, ind, sqlstate);
    case SQL_C_FLOAT: return to_floating(v, true, buf, ind, sqlstate);
    case SQL_C_DOUBLE: return to_floating(v, false, buf, ind, sqlstate);
    case SQL_C_TYPE_DATE: case SQL_C_DATE: case SQL_C_TYPE_TIME: case SQL_C_TIME: case SQL_C_TYPE_TIMESTAMP:
    case SQL_C_TIMESTAMP:
      return to_datetime(v, c_type, buf, ind, sqlstate);
    default:  // SQL_C_NUMERIC has no value structure in this layer
      return err(sqlstate, "07006");
  }
}

// A shortcut for integer columns that skips the PgValue. False means the pair of types is not
// covered and neither buf nor ind was written, so the caller can still take pg_decode and pg_to_c.
bool pg_fixed_to_c(uint32_t oid, int fmt, const char* data, int len, SQLSMALLINT c_type, void* buf, SQLLEN* ind) {
  if (fmt != 1 || data == nullptr) return false;
  int64_t v;
  int width;  // the field's bytes
  switch (oid) {
    case PG_INT2: v = int16_t(rd16(data)), width = 2; break;
    case PG_INT4: v = int32_t(rd32(data)), width = 4; break;
    case PG_INT8: v = int64_t(rd64(data)), width = 8; break;
    default: return false;
  }
  if (len != width) return false;
  auto put = [buf, ind](auto out) {
    if (buf) std::memcpy(buf, &out, sizeof out);
    if (ind) *ind = sizeof out;
    return true;
  };
  switch (c_type) {
    // Only targets at least as wide as the field qualify, so no range check is needed. An int8
    // into SQL_C_SLONG returns false and is left to the path that can report an overflow.
    case SQL_C_SSHORT: case SQL_C_SHORT: return width <= 2 && put(int16_t(v));
    case SQL_C_SLONG: case SQL_C_LONG: return width <= 4 && put(int32_t(v));
    case SQL_C_SBIGINT: return put(v);
    default: return false;
  }
}

// ---- Parameters ----

// The C type does not change the declared type: a character value declared as int4 is sent as text and
// parsed by the server, which is what a declared type is for.
uint32_t pg_param_oid(SQLSMALLINT sql_type, SQLSMALLINT /*c_type*/) {
  switch (sql_type) {
    // PostgreSQL has no one-byte integer type, so the next wider one stands in.
    case SQL_SMALLINT: case SQL_TINYINT: return PG_INT2;
    case SQL_INTEGER: return PG_INT4;
    case SQL_BIGINT: return PG_INT8;
    case SQL_REAL: return PG_FLOAT4;
    case SQL_FLOAT: case SQL_DOUBLE: return PG_FLOAT8;
    case SQL_NUMERIC: case SQL_DECIMAL: return PG_NUMERIC;
    case SQL_BIT: return PG_BOOL;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: return PG_BYTEA;
    case SQL_TYPE_DATE: return PG_DATE;
    case SQL_TYPE_TIME: return PG_TIME;
    case SQL_TYPE_TIMESTAMP: return PG_TIMESTAMP;
    // OID 0 leaves the parameter's type for the server to infer.
    default: return 0;
  }
}

// Beyond the header: OIDs other than the binary-encoded ones are treated like 0 (text); SQL_C_DEFAULT is
// the OID's natural C type (SQL_C_CHAR for numeric and undeclared types); a float into an integer type
// drops its fraction; timestamps keep microseconds (nanoseconds are truncated); a time into a timestamp is
// "07006" (it has no date), a timestamp with a time of day into a date "22008"; SQL_NTS is resolved if
// the caller did not.
SQLRETURN pg_from_c(SQLSMALLINT c_type, const void* buf, SQLLEN len, uint32_t oid, std::string* out, int* fmt,
                    const char** direct, const char** sqlstate) {
  out->clear();
  if (direct) *direct = nullptr;
  if (c_type == SQL_C_DEFAULT) c_type = default_c_type(oid);
  CValue c{};
  switch (c_type) {
    case SQL_C_CHAR: case SQL_C_WCHAR: {
      len = resolve_len(c_type, buf, len);
      *fmt = 0;
      // Character data goes out as text whatever the declared OID, so this branch returns before
      // the binary encoding below. With an explicit length, zero bytes inside the data are kept.
      if (len > 0 && c_type == SQL_C_CHAR) out->assign(static_cast<const char*>(buf), size_t(len));
      if (len > 1 && c_type == SQL_C_WCHAR) {
        const size_t units = size_t(len / 2);  // an odd last byte is not a unit
        // A char16_t pointer must be aligned, so the buffer is viewed in place only when its
        // address allows it and is copied first otherwise.
        if (reinterpret_cast<uintptr_t>(buf) % alignof(char16_t) == 0) {
          pg_utf16_to_utf8(std::u16string_view(static_cast<const char16_t*>(buf), units), out);
        } else {
          std::u16string copy(units, u'\0');
          std::memcpy(copy.data(), buf, units * 2);
          pg_utf16_to_utf8(copy, out);
        }
      }
      return ok(sqlstate);
    }
    case SQL_C_STINYINT: case SQL_C_TINYINT: c.kind = CValue::Int; c.x = exact_from<int8_t>(buf); break;
    case SQL_C_UTINYINT: case SQL_C_BIT: c.kind = CValue::Int; c.x = exact_from<uint8_t>(buf); break;
    case SQL_C_SSHORT: case SQL_C_SHORT: c.kind = CValue::Int; c.x = exact_from<int16_t>(buf); break;
    case SQL_C_USHORT: c.kind = CValue::Int; c.x = exact_from<uint16_t>(buf); break;
    case SQL_C_SLONG: case SQL_C_LONG: c.kind = CValue::Int; c.x = exact_from<int32_t>(buf); break;
    case SQL_C_ULONG: c.kind = CValue::Int; c.x = exact_from<uint32_t>(buf); break;
    case SQL_C_SBIGINT: c.kind = CValue::Int; c.x = exact_from<int64_t>(buf); break;
    case SQL_C_UBIGINT: c.kind = CValue::Int; c.x = exact_from<uint64_t>(buf); break;
    case SQL_C_FLOAT: {
      float f;
      std::memcpy(&f, buf, sizeof f);
      c.kind = CValue::Float;
      c.d = f;
      // Remembers the source width, so that 0.1f becomes "0.1" in text or numeric and not the
      // longer digits of its double value.
      c.f4 = true;
      break;
    }
    case SQL_C_DOUBLE:
      c.kind = CValue::Float;
      std::memcpy(&c.d, buf, sizeof c.d);
      break;
    case SQL_C_TYPE_DATE: case SQL_C_DATE: {
      SQL_DATE_STRUCT s;
      std::memcpy(&s, buf, sizeof s);
      c.kind = CValue::Date;
      if (const char* e = check_date(s.year, s.month, s.day, &c.days)) return err(sqlstate, e);
      break;
    }
    case SQL_C_TYPE_TIME: case SQL_C_TIME: {
      SQL_TIME_STRUCT s;
      std::memcpy(&s, buf, sizeof s);
      c.kind = CValue::Time;
      if (const char* e = check_time(s.hour, s.minute, s.second, 0, &c.us)) return err(sqlstate, e);
      break;
    }
    case SQL_C_TYPE_TIMESTAMP: case SQL_C_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT s;
      std::memcpy(&s, buf, sizeof s);
      c.kind = CValue::Stamp;
      if (const char* e = check_date(s.year, s.month, s.day, &c.days)) return err(sqlstate, e);
      if (const char* e = check_time(s.hour, s.minute, s.second, s.fraction, &c.us)) return err(sqlstate, e);
      break;
    }
    case SQL_C_BINARY:
      c.kind = CValue::Bytes;
      // Any negative length means empty here, SQL_NTS included, since binary data has no
      // terminator to look for. The buffer pointer is not used when the length is 0.
      len = std::max<SQLLEN>(len, 0);
      c.s = sv(len ? static_cast<const char*>(buf) : "", size_t(len));
      break;
    default:
      return err(sqlstate, "07006");
  }

  *fmt = 1;
  // The second half: encodes the value for the declared type in big-endian binary. Branches that
  // find the kind unsuitable return "07006".
  switch (oid) {
    case PG_INT2: case PG_INT4: case PG_INT8: {
      Exact x;
      if (c.kind == CValue::Int) {
        x = c.x;
      } else if (c.kind == CValue::Float) {
        // Wraps the number in a PgValue to share exact_value's truncation and NaN handling; the
        // dropped fraction is not reported.
        PgValue f;
        f.kind = PgValue::Float;
        f.d = c.d;
        if (const char* e = exact_value(f, &x)) return err(sqlstate, e);
      } else {
        return err(sqlstate, "07006");
      }
      const int size = oid == PG_INT2 ? 2 : oid == PG_INT4 ? 4 : 8;
      const uint64_t max = size == 2 ? INT16_MAX : size == 4 ? INT32_MAX : INT64_MAX;
      // The extra 1 admits the lowest negative value: for int2 the limits are 32767 and, with a
      // sign, 32768.
      if (x.over || x.mag > max + (x.neg ? 1 : 0)) return err(sqlstate, "22003");
      // Two's complement by unsigned negation. The narrower writers keep the low bytes, so -2 as
      // int2 is sent as FF FE.
      const uint64_t bits = x.neg ? 0 - x.mag : x.mag;
      out->resize(size_t(size));
      if (size == 2) wr16(out->data(), uint16_t(bits));
      else if (size == 4) wr32(out->data(), uint32_t(bits));
      else wr64(out->data(), bits);
      return ok(sqlstate);
    }
    case PG_FLOAT4: case PG_FLOAT8: {
      double d;
      if (c.kind == CValue::Int) d = c.x.neg ? -double(c.x.mag) : double(c.x.mag);
      else if (c.kind == CValue::Float) d = c.d;
      else return err(sqlstate, "07006");
      out->resize(oid == PG_FLOAT4 ? 4 : 8);
      if (oid == PG_FLOAT4) {
        float f;
        if (!narrow(d, &f)) return err(sqlstate, "22003");
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        wr32(out->data(), bits);
      } else {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        wr64(out->data(), bits);
      }
      return ok(sqlstate);
    }
    case PG_NUMERIC:
      if (c.kind == CValue::Int) put_numeric_int(out, c.x.neg, c.x.mag);
      else if (c.kind == CValue::Float) put_numeric_float(out, c.d, c.f4);
      else return err(sqlstate, "07006");
      return ok(sqlstate);
    case PG_BOOL: {
      bool b;
      if (c.kind == CValue::Int) {
        if (c.x.mag > 1 || (c.x.neg && c.x.mag)) return err(sqlstate, "22003");
        b = c.x.mag == 1;
      } else if (c.kind == CValue::Float) {
        // NaN compares unequal to both and is therefore refused as well.
        if (c.d != 0 && c.d != 1) return err(sqlstate, "22003");
        b = c.d == 1;
      } else {
        return err(sqlstate, "07006");
      }
      out->assign(1, b ? '\1' : '\0');
      return ok(sqlstate);
    }
    case PG_DATE:
      if (c.kind == CValue::Stamp && c.us != 0) return err(sqlstate, "22008");
      if (c.kind != CValue::Date && c.kind != CValue::Stamp) return err(sqlstate, "07006");
      out->resize(4);
      wr32(out->data(), uint32_t(int32_t(c.days)));
      return ok(sqlstate);
    case PG_TIME:
      // A timestamp into a time sends the time of day and drops the date without a report.
      if (c.kind != CValue::Time && c.kind != CValue::Stamp) return err(sqlstate, "07006");
      out->resize(8);
      wr64(out->data(), uint64_t(c.us));
      return ok(sqlstate);
    case PG_TIMESTAMP:
      if (c.kind != CValue::Date && c.kind != CValue::Stamp) return err(sqlstate, "07006");
      out->resize(8);
      // For a plain date c.us is still 0, which makes the result midnight.
      wr64(out->data(), uint64_t(c.days * kUsPerDay + c.us));
      return ok(sqlstate);
    case PG_BYTEA:
      if (c.kind != CValue::Bytes) return err(sqlstate, "07006");
      // With `direct` the caller gets its own buffer back instead of a copy, and out stays empty.
      // The buffer must then stay unchanged until the parameter has been sent.
      if (direct) *direct = c.s.data();
      else out->assign(c.s);
      return ok(sqlstate);
    default:
      *fmt = 0;
      put_text(c, out);
      return ok(sqlstate);
  }
}

// ---- Text ----

void pg_utf8_to_utf16(std::string_view in, std::u16string* out) {
  // Appends to out instead of replacing it: the string grows to the largest possible size, is
  // filled through a raw pointer and is cut back at the end.
  const size_t base = out->size();
  out->resize(base + in.size());  // never more units than bytes
  char16_t* o = out->data() + base;
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  const auto e = p + in.size();
  while (p < e) {
    while (e - p >= 8 && ascii8(p)) {
      // Widens each byte to a unit; all eight are known to be ASCII, so no decoding is needed.
      for (int k = 0; k < 8; ++k) o[k] = p[k];
      o += 8;
      p += 8;
    }
    if (p >= e) break;
    if (*p < 0x80) {
      *o++ = *p++;
      continue;
    }
    char32_t cp;
    p += u8_next(p, size_t(e - p), &cp);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *o++ = char16_t(0xD800 + (cp >> 10));
      *o++ = char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      *o++ = char16_t(cp);
    }
  }
  out->resize(size_t(o - out->data()));
}

// Stops at the end of the text, after max_chars characters or before a zero character, whichever
// comes first. Characters are code points, so out needs room for two units each where the input
// can hold characters beyond U+FFFF. Returns units, not characters.
size_t pg_utf8_prefix_to_utf16be(std::string_view in, size_t max_chars, unsigned char* out) {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  const auto e = p + in.size();
  unsigned char* o = out;
  auto put = [&o](char32_t unit) {
    o[0] = static_cast<unsigned char>(unit >> 8);
    o[1] = static_cast<unsigned char>(unit);
    o += 2;
  };
  size_t chars = 0;
#if defined(__SSE2__)
  // Sixteen ASCII characters at a time (no byte with its high bit set, none zero): each byte behind a zero byte is
  // its big-endian unit. A text is read for every row of a query, and most are ASCII.
  const __m128i zero = _mm_setzero_si128();
  while (e - p >= 16 && max_chars - chars >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The first mask finds bytes with the high bit set, the second zero bytes. Either one ends the
    // fast path, and the scalar loop at the bottom finds the exact place to stop.
    if ((_mm_movemask_epi8(bytes) | _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(zero, bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(zero, bytes));
    p += 16, o += 32, chars += 16;
  }
  // Then eight at a time, for the short texts most columns hold.
  constexpr uint64_t kHigh = 0x8080808080808080u, kOnes = 0x0101010101010101u;
  while (e - p >= 8 && max_chars - chars >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    // Subtracting one from every byte sets the high bit where a byte was zero, and & ~word drops
    // bytes that had it already. Together with the word's own high bits this tests for zero and
    // non-ASCII at once.
    if (((word | ((word - kOnes) & ~word)) & kHigh) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(zero, _mm_cvtsi64_si128(int64_t(word))));
    p += 8, o += 16, chars += 8;
  }
#endif
  for (; p < e && chars < max_chars; ++chars) {
    char32_t cp = *p;
    if (cp < 0x80) {
      ++p;
    } else {
      p += u8_next(p, size_t(e - p), &cp);
    }
    // The zero character itself is neither written nor counted in the result.
    if (cp == 0) break;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return size_t(o - out) / 2;
}

void pg_utf16_to_utf8(std::u16string_view in, std::string* out) {
  const size_t base = out->size();
  // A surrogate pair makes 4 bytes from two units, so three per unit is enough for every input.
  // Like the opposite direction, this appends to out.
  out->resize(base + in.size() * 3);  // never more than 3 bytes a unit
  char* o = out->data() + base;
  const char16_t* p = in.data();
  const char16_t* e = p + in.size();
  while (p < e) {
    char32_t c = *p++;
    if (c < 0x80) {
      *o++ = char(c);
      continue;
    }
    // A high surrogate needs a low one right behind it. Either kind alone becomes U+FFFD, and the
    // unit after it is left for the next round.
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && p < e && *p >= 0xDC00 && *p <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
      } else {
        c = 0xFFFD;
      }
    }
    if (c < 0x800) {
      *o++ = char(0xC0 | c >> 6);
      *o++ = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = char(0xE0 | c >> 12);
      *o++ = char(0x80 | (c >> 6 & 0x3F));
      *o++ = char(0x80 | (c & 0x3F));
    } else {
      *o++ = char(0xF0 | c >> 18);
      *o++ = char(0x80 | (c >> 12 & 0x3F));
      *o++ = char(0x80 | (c >> 6 & 0x3F));
      *o++ = char(0x80 | (c & 0x3F));
    }
  }
  out->resize(size_t(o - out->data()));
}

size_t pg_utf16_length(std::string_view in) {
  // Measures without converting, and equals the number of units pg_utf8_to_utf16 would append for
  // the same text.
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  return u16_units(p, p + in.size());
}

// ---- Fields as a client's row carries them ----

namespace {

bool is_nan_bits(const char* p, int bytes) {
  // Big-endian IEEE: every exponent bit set and a mantissa bit set.
  uint64_t bits = 0;
  for (int k = 0; k < bytes; ++k) bits = bits << 8 | static_cast<unsigned char>(p[k]);
  const uint64_t exponent = bytes == 4 ? 0x7F800000u : 0x7FF0000000000000u;
  // The mask leaves out the sign, so NaNs of either sign are found. An infinity has a zero
  // mantissa and is not one: 7F800000 gives false, 7FC00000 true.
  return (bits & exponent) == exponent && (bits & ~(exponent | (bytes == 4 ? 0x80000000u : 0x8000000000000000u))) != 0;
}

// The big-endian bytes of a fixed-width binary field are the client row's bytes of the same value.
int copy_fixed(const char* data, SQLLEN length, int bytes, TZ_RowWriter* w) {
  // 0 means not handled, with the writer untouched. Once the length fits the answer is 1, even if
  // the writer gave no room.
  if (length != bytes) return 0;
  if (unsigned char* out = TZS_row_writer_room(w, bytes)) std::memcpy(out, data, size_t(bytes));
  return 1;
}

}  // namespace

int db_field_to_row_value(const char* data, SQLLEN length, uint32_t oid, int format, int32_t type, int32_t size,
                          int trim_blanks, TZ_RowWriter* w) {
  // Returns 0 before asking the writer for room, so a refused field leaves the row unchanged and
  // the caller can convert it another way.
  if (data == nullptr || length < 0) return 0;
  switch (type) {
    case 1: return oid == PG_INT2 && format == 1 ? copy_fixed(data, length, 2, w) : 0;
    case 2: return oid == PG_INT4 && format == 1 ? copy_fixed(data, length, 4, w) : 0;
    case 11: return oid == PG_INT8 && format == 1 ? copy_fixed(data, length, 8, w) : 0;
    // A NaN takes the bound road, which may quiet it.
    case 3: return oid == PG_FLOAT4 && format == 1 && length == 4 && !is_nan_bits(data, 4) ? copy_fixed(data, 4, 4, w) : 0;
    case 4: return oid == PG_FLOAT8 && format == 1 && length == 8 && !is_nan_bits(data, 8) ? copy_fixed(data, 8, 8, w) : 0;
    case 5: case 14: {
      // No format check is needed for these types: PostgreSQL sends their characters as the same
      // bytes in text and binary format.
      if ((oid != PG_TEXT && oid != PG_VARCHAR && oid != PG_BPCHAR) || size <= 0) return 0;
      // A character is at most two units and takes at least one byte.
      const size_t most = std::min(size_t(length), 2 * size_t(size));
      // Reserves the 4-byte count and the largest possible text in one piece: 6 bytes of input
      // with size 10 reserve 4 + 12 bytes.
      unsigned char* out = TZS_row_writer_room(w, int32_t(4 + 2 * most));
      if (out == nullptr) return 1;
      // size limits characters while the result is in units, so a text with surrogate pairs can
      // return more than size.
      size_t units = pg_utf8_prefix_to_utf16be(sv(data, size_t(length)), size_t(size), out + 4);
      if (trim_blanks) {
        // Puts a unit together from its two big-endian bytes, so that trailing blanks, newlines
        // and tabs can be recognised in the output itself.
        auto unit = [out](size_t k) { return char16_t(out[4 + 2 * k] << 8 | out[4 + 2 * k + 1]); };
        while (units > 0 && (unit(units - 1) == u' ' || unit(units - 1) == u'\n' || unit(units - 1) == u'\t')) --units;
      }
      // The big-endian count of units, not bytes, goes in front. It is written last because
      // trimming may have lowered it.
      out[0] = static_cast<unsigned char>(units >> 24);
      out[1] = static_cast<unsigned char>(units >> 16);
      out[2] = static_cast<unsigned char>(units >> 8);
      out[3] = static_cast<unsigned char>(units);
      // Hands back the unused end of the reservation, so the next field follows directly: with 6
      // units reserved and 4 kept, 4 bytes are returned.
      TZS_row_writer_give_back(w, int32_t(2 * (most - units)));
      return 1;
    }
    default:
      return 0;
  }
}
