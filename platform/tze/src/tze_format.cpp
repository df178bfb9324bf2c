// tze_format.cpp: the one formatting core (templated on the output unit) behind the TZS_ printf family,
// and TZS_wsscanf. Numeric conversions are delegated to the C library so that they match C exactly.
#include "tze/tze_format.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>

#include "tze/tze_string.h"
#include "tze_text_internal.h"

namespace {

using tze_text::cp1252_to_unit;
using tze_text::utf8_encode;

// Printed for a null string argument by both output types. Being UTF-16, it goes through
// wide_slice and emit_wide_arg like a %U argument.
constexpr char16_t kNullText[] = u"(null)";

// Output cursor shared by all conversions. It stores units only while they fit but counts each
// one, so after the run `count` is the full untruncated length and finish can tell from it whether
// the text was cut.
template <typename T>
struct Sink {
  T* buf;
  size_t cap;  // units incl. terminator; SIZE_MAX = unbounded
  size_t count = 0;

  void put(T c) {
    // The last unit of the buffer stays free for the terminator: with cap 5 only indexes 0 to 3
    // are filled here. A cap of 0 stores nothing, which is also how a null buffer is kept from
    // being written.
    if (cap == SIZE_MAX || count + 1 < cap) buf[count] = c;
    ++count;
  }
  void pad(int n) {
    for (int i = 0; i < n; ++i) put(static_cast<T>(' '));
  }
  void ascii(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) put(static_cast<T>(static_cast<unsigned char>(s[i])));
  }
  void code_point(char32_t cp);
};

template <>
void Sink<char16_t>::code_point(char32_t cp) {
  // Above the BMP a code point becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose top
  // bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
  if (cp >= 0x10000 && cp <= 0x10FFFF) {
    cp -= 0x10000;
    put(static_cast<char16_t>(0xD800 + (cp >> 10)));
    put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    put(static_cast<char16_t>(cp));
  }
}

template <>
void Sink<char>::code_point(char32_t cp) {
  char tmp[4];
  // Surrogate values and values past U+10FFFF have no UTF-8 form, so they are replaced before
  // encoding.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  size_t n = utf8_encode(cp, tmp);
  for (size_t i = 0; i < n; ++i) put(tmp[i]);
}

bool is_high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Judges by the lead byte alone. Continuation bytes and other values that cannot lead count as 1,
// so the cutting code treats a stray byte as complete.
size_t utf8_seq_len(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 1;
}

// Units of a UTF-16 argument to print under precision prec (-1 = all), not splitting a pair.
size_t wide_slice(const char16_t* s, int prec) {
  size_t n = 0;
  while (s[n] != 0 && (prec < 0 || n < static_cast<size_t>(prec))) ++n;
  // The cut landed between the two halves of a pair, so the high half is given up as well:
  // precision 1 on U+1F600 yields 0 units.
  if (prec >= 0 && n > 0 && s[n] != 0 && is_high(s[n - 1]) && is_low(s[n])) --n;
  return n;
}

// Bytes of an 8-bit argument under precision prec; for UTF-8 output a cut keeps whole sequences.
size_t narrow_slice(const char* s, int prec, bool utf8) {
  size_t n = 0;
  while (s[n] != 0 && (prec < 0 || n < static_cast<size_t>(prec))) ++n;
  if (utf8 && prec >= 0 && s[n] != 0 && n > 0) {
    // Walk back from the last kept byte to its lead byte, at most four bytes, then drop the
    // sequence if it runs past the cut. For 61 E2 82 AC with precision 3, j stops at 1, 1 + 3 > 3,
    // and n becomes 1.
    size_t j = n - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && n - j < 4) --j;
    if (j + utf8_seq_len(static_cast<unsigned char>(s[j])) > n) n = j;
  }
  return n;
}

// The overloads of emit_wide_arg and emit_narrow_arg are chosen by the sink's unit, which lets
// emit_padded_string stay one template. UTF-16 to UTF-16 is a plain copy, lone surrogates
// included.
void emit_wide_arg(Sink<char16_t>& out, const char16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) out.put(s[i]);
}

void emit_wide_arg(Sink<char>& out, const char16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The bound on i + 1 keeps the look-ahead inside the slice. D83D DE00 joins to 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600, and the extra ++i skips the low half.
    if (is_high(s[i]) && i + 1 < n && is_low(s[i + 1])) {
      out.code_point(0x10000 + ((static_cast<char32_t>(s[i]) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      out.code_point(s[i]);  // a lone surrogate becomes U+FFFD
    }
  }
}

// Eight-bit arguments are read as Windows-1252 when the output is UTF-16, so each byte gives one
// unit and byte 0x80 becomes U+20AC.
void emit_narrow_arg(Sink<char16_t>& out, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) out.put(cp1252_to_unit(static_cast<unsigned char>(s[i])));
}

// For UTF-8 output the bytes pass through unchanged; the argument is expected to be UTF-8 already.
void emit_narrow_arg(Sink<char>& out, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) out.put(s[i]);
}

enum class Length { kNone, kHH, kH, kL, kLL, kZ, kJ, kT, kBigL };

// One parsed directive. -1 in width or prec means "not given", which differs from 0: a precision
// of 0 prints no characters of a string. `left` repeats the '-' in flags for the conversions that
// pad here instead of in the C library.
struct Spec {
  std::string flags;
  int width = -1;
  int prec = -1;
  bool left = false;
  Length len = Length::kNone;
};

// The C format text for a numeric conversion with an explicit length of `len_text`.
std::string c_spec(const Spec& sp, const char* len_text, char conv) {
  // Rebuilds the directive in char form with the caller's length replaced: flags "-", width 8,
  // precision 3 and "ll" give "%-8.3lld". Widths taken from * are already numbers by now, so the C
  // call needs just the one value.
  std::string f = "%" + sp.flags;
  if (sp.width >= 0) f += std::to_string(sp.width);
  if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
  f += len_text;
  f += conv;
  return f;
}

// Formats one value through snprintf and copies the ASCII result to the sink. The spec must match
// the type V, since snprintf cannot check it. A failing snprintf adds nothing to the output.
template <typename T, typename V>
void emit_c(Sink<T>& out, const std::string& spec, V value) {
  char small[128];
  int n = snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.ascii(small, static_cast<size_t>(n));
    return;
  }
  // snprintf reported the length it needed, so a second pass into an exact buffer gets the whole
  // text; wide fields or %f of 1e300 come this way.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  snprintf(big.data(), big.size(), spec.c_str(), value);
  out.ascii(big.data(), static_cast<size_t>(n));
}

// Takes the va_list by pointer so that the caller's position moves on with each argument. Types
// smaller than int arrive promoted, so they are read as int and then narrowed: 300 under %hhd
// becomes 44.
long long read_signed(Length len, va_list* ap) {
  switch (len) {
    case Length::kHH: return static_cast<signed char>(va_arg(*ap, int));
    case Length::kH: return static_cast<short>(va_arg(*ap, int));
    case Length::kL: return va_arg(*ap, long);
    case Length::kLL: return va_arg(*ap, long long);
    case Length::kZ: return va_arg(*ap, ssize_t);
    case Length::kJ: return va_arg(*ap, intmax_t);
    case Length::kT: return va_arg(*ap, ptrdiff_t);
    default: return va_arg(*ap, int);
  }
}

// Separate from read_signed because the value is widened for "ll" afterwards: an int of -1 under
// %x must become 0xFFFFFFFF and not sixteen f digits.
unsigned long long read_unsigned(Length len, va_list* ap) {
  switch (len) {
    case Length::kHH: return static_cast<unsigned char>(va_arg(*ap, unsigned));
    case Length::kH: return static_cast<unsigned short>(va_arg(*ap, unsigned));
    case Length::kL: return va_arg(*ap, unsigned long);
    case Length::kLL: return va_arg(*ap, unsigned long long);
    case Length::kZ: return va_arg(*ap, size_t);
    case Length::kJ: return va_arg(*ap, uintmax_t);
    case Length::kT: return static_cast<unsigned long long>(va_arg(*ap, ptrdiff_t));
    default: return va_arg(*ap, unsigned);
  }
}

// Handles %s and %U: slice by precision, then pad around the result. The slice is measured first
// because right alignment has to write its blanks before the text.
template <typename T>
void emit_padded_string(Sink<T>& out, const Spec& sp, bool wide_arg, const void* arg) {
  constexpr bool kUtf8Out = sizeof(T) == 1;
  const char16_t* w = nullptr;
  const char* a = nullptr;
  size_t n;
  // Null is tested before the argument kind, so both kinds print the same text, and precision
  // applies to it too: %.3s gives "(nu".
  if (arg == nullptr) {
    w = kNullText;
    n = wide_slice(w, sp.prec);
  } else if (wide_arg) {
    w = static_cast<const char16_t*>(arg);
    n = wide_slice(w, sp.prec);
  } else {
    a = static_cast<const char*>(arg);
    n = narrow_slice(a, sp.prec, kUtf8Out);
  }
  // Width counts units of the argument, not of the output. Two U+00E9 under %4U get two blanks
  // even where they take four UTF-8 bytes. The cast of n is in range because n is below the width
  // here.
  int fill = (sp.width > 0 && static_cast<size_t>(sp.width) > n) ? sp.width - static_cast<int>(n) : 0;
  if (!sp.left) out.pad(fill);
  if (w != nullptr) emit_wide_arg(out, w, n);
  else emit_narrow_arg(out, a, n);
  if (sp.left) out.pad(fill);
}

// Walks the format once: literal units are copied, and each directive is parsed into a Spec in C's
// order of flags, width, precision, length and conversion. Arguments are taken in that same order,
// so a * must be read before the value it applies to.
template <typename T>
void format_core(Sink<T>& out, const T* fmt, va_list* ap) {
  while (*fmt != 0) {
    if (*fmt != '%') {
      out.put(*fmt++);
      continue;
    }
    const T* start = fmt++;
    Spec sp;
    // Flags may come in any order and repeat. They are kept verbatim for the C library, and a
    // leading 0 is taken here, so it never starts a width.
    while (*fmt == '-' || *fmt == '+' || *fmt == ' ' || *fmt == '#' || *fmt == '0') {
      if (*fmt == '-') sp.left = true;
      sp.flags += static_cast<char>(*fmt++);
    }
    if (*fmt == '*') {
      sp.width = va_arg(*ap, int);
      if (sp.width < 0) {
        // A negative * width means left adjustment, as in C.
        sp.left = true;
        sp.flags += '-';
        // Negating INT_MIN would overflow, so it is clamped to INT_MAX.
        sp.width = sp.width == INT_MIN ? INT_MAX : -sp.width;
      }
      ++fmt;
    } else {
      while (*fmt >= '0' && *fmt <= '9') {
        if (sp.width < 0) sp.width = 0;
        // Saturates instead of overflowing: above 214748363 another digit gives INT_MAX, and
        // further digits leave it there.
        sp.width = sp.width > (INT_MAX - 9) / 10 ? INT_MAX : sp.width * 10 + (*fmt - '0');
        ++fmt;
      }
    }
    if (*fmt == '.') {
      ++fmt;
      // A point without digits means precision 0, as in C.
      sp.prec = 0;
      if (*fmt == '*') {
        sp.prec = va_arg(*ap, int);
        // A negative * precision counts as not given, unlike a negative width, which turns into a
        // flag.
        if (sp.prec < 0) sp.prec = -1;
        ++fmt;
      } else {
        while (*fmt >= '0' && *fmt <= '9') {
          sp.prec = sp.prec > (INT_MAX - 9) / 10 ? INT_MAX : sp.prec * 10 + (*fmt - '0');
          ++fmt;
        }
      }
    }
    switch (*fmt) {
      case 'h':
        ++fmt;
        if (*fmt == 'h') ++fmt, sp.len = Length::kHH;
        else sp.len = Length::kH;
        break;
      case 'l':
        ++fmt;
        if (*fmt == 'l') ++fmt, sp.len = Length::kLL;
        else sp.len = Length::kL;
        break;
      case 'z': ++fmt, sp.len = Length::kZ; break;
      case 'j': ++fmt, sp.len = Length::kJ; break;
      case 't': ++fmt, sp.len = Length::kT; break;
      case 'L': ++fmt, sp.len = Length::kBigL; break;
      default: break;
    }
    // Units outside ASCII map to 0 and reach the default case. A bare cast would drop the high
    // byte and could turn U+0164 into 'd'.
    char conv = (*fmt > 0 && *fmt < 0x80) ? static_cast<char>(*fmt) : '\0';
    switch (conv) {
      case 'd':
      case 'i':
        // The argument is read at its own length and then widened, so one "ll" spec serves all
        // integer sizes.
        emit_c(out, c_spec(sp, "ll", conv), read_signed(sp.len, ap));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        emit_c(out, c_spec(sp, "ll", conv), read_unsigned(sp.len, ap));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // Only L changes the argument type; float arguments arrive as double, so %f and %lf read
        // the same thing.
        if (sp.len == Length::kBigL) emit_c(out, c_spec(sp, "L", conv), va_arg(*ap, long double));
        else emit_c(out, c_spec(sp, "", conv), va_arg(*ap, double));
        break;
      case 'p':
        emit_c(out, c_spec(sp, "", 'p'), va_arg(*ap, void*));
        break;
      case 'c': {
        int v = va_arg(*ap, int);
        // The character counts as one column even if it becomes a surrogate pair or several UTF-8
        // bytes.
        int fill = sp.width > 1 ? sp.width - 1 : 0;
        if (!sp.left) out.pad(fill);
        if constexpr (sizeof(T) == 1) {
          // In UTF-8 output plain %c writes one raw byte, while %lc encodes a code point: 0x20AC
          // gives E2 82 AC.
          if (sp.len == Length::kL) out.code_point(static_cast<char32_t>(v));
          else out.put(static_cast<char>(static_cast<unsigned char>(v)));
        } else {
          out.code_point(static_cast<char32_t>(static_cast<unsigned>(v)));
        }
        if (sp.left) out.pad(fill);
        break;
      }
      case 's':
        // The length modifier plays no part for strings: %s takes 8-bit text and %U takes UTF-16,
        // whatever the output type.
        emit_padded_string(out, sp, false, va_arg(*ap, const char*));
        break;
      case 'U':
        emit_padded_string(out, sp, true, va_arg(*ap, const char16_t*));
        break;
      case '%':
        out.put(static_cast<T>('%'));
        break;
      default:
        // Unknown or unsupported (%n): copy the directive, consume nothing.
        for (const T* p = start; p != fmt; ++p) out.put(*p);
        // The format ended inside the directive, as in "end%". Returning here keeps the ++fmt
        // below from stepping over the terminator.
        if (*fmt == 0) return;
        out.put(*fmt);
        break;
    }
    ++fmt;
  }
}

// Terminates the output, stepping back over half a code point left at a cut.
template <typename T>
void finish(Sink<T>& out) {
  if (out.cap == 0 || out.buf == nullptr) return;
  if (out.cap == SIZE_MAX || out.count < out.cap) {
    out.buf[out.count] = 0;
    return;
  }
  // The text was cut after cap - 1 units. With cap 4, "ab" plus a pair leaves a high surrogate at
  // index 2, so the terminator goes there. In UTF-8, 61 E2 82 is cut back to 61 in the same way as
  // in narrow_slice.
  size_t n = out.cap - 1;
  if constexpr (sizeof(T) == 2) {
    if (n > 0 && is_high(out.buf[n - 1])) --n;
  } else {
    if (n > 0) {
      size_t j = n - 1;
      while (j > 0 && (static_cast<unsigned char>(out.buf[j]) & 0xC0) == 0x80 && n - j < 4) --j;
      if (j + utf8_seq_len(static_cast<unsigned char>(out.buf[j])) > n) n = j;
    }
  }
  out.buf[n] = 0;
}

// Common path of the printf entry points. Returns the full length without terminator, even when
// the output was cut, so a caller can measure first and allocate later; -1 means a null format or
// a length above INT_MAX.
template <typename T>
int run(T* out, size_t cap, const T* fmt, va_list ap) {
  if (fmt == nullptr) {
    if (out != nullptr && cap > 0) out[0] = 0;
    return -1;
  }
  // Without a buffer the call only measures, even for the unbounded form, whose cap would
  // otherwise let put write.
  if (out == nullptr) cap = 0;
  Sink<T> sink{out, cap};
  // A va_list parameter may have decayed from an array to a pointer, so its address need not be a
  // va_list*. The local copy is a real object to point at, and it leaves the caller's list where
  // it was.
  va_list copy;
  va_copy(copy, ap);
  format_core(sink, fmt, &copy);
  va_end(copy);
  finish(sink);
  return sink.count > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(sink.count);
}

// ---- scanning ----

bool is_space(char16_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Copies up to `width` ASCII units of in (stopping at white space or non-ASCII) into buf.
size_t take_ascii(const char16_t* in, int width, char* buf, size_t cap) {
  size_t n = 0;
  size_t limit = width > 0 ? static_cast<size_t>(width) : cap - 1;
  // Without a width, or with a larger one, the token is limited to what buf holds with its
  // terminator.
  if (limit > cap - 1) limit = cap - 1;
  while (n < limit && in[n] != 0 && in[n] < 0x80 && !is_space(in[n])) {
    buf[n] = static_cast<char>(in[n]);
    ++n;
  }
  buf[n] = 0;
  return n;
}

}  // namespace

extern "C" {

// No bound is applied: the caller must provide room for the whole result and its terminator.
int TZS_wsprintf(char16_t* out, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = run(out, SIZE_MAX, fmt, ap);
  va_end(ap);
  return n;
}

// The capacity is in UTF-16 units, terminator included, not in bytes. A result of cap_units or
// more means the text was cut.
int TZS_wsnprintf(char16_t* out, size_t cap_units, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = run(out, cap_units, fmt, ap);
  va_end(ap);
  return n;
}

int TZS_vwsnprintf(char16_t* out, size_t cap, const char16_t* fmt, va_list ap) {
  return run(out, cap, fmt, ap);
}

int TZS_vsnprintf_utf8(char* out, size_t cap, const char* fmt, va_list ap) { return run(out, cap, fmt, ap); }

int TZS_snprintf_utf8(char* out, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = run(out, cap, fmt, ap);
  va_end(ap);
  return n;
}

// Returns the number of values stored, or -1 for a null argument or input that ends before the
// first conversion. A mismatch stops the scan but keeps what was stored so far.
int TZS_wsscanf(const char16_t* in, const char16_t* fmt, ...) {
  if (in == nullptr || fmt == nullptr) return -1;
  va_list ap;
  va_start(ap, fmt);
  int assigned = 0;
  // Suppressed conversions set this as well, so input that ends after a matched %*d returns 0 and
  // not -1.
  bool converted_any = false;
  const char16_t* p = in;
  while (*fmt != 0) {
    if (is_space(*fmt)) {
      while (is_space(*fmt)) ++fmt;
      while (is_space(*p)) ++p;
      continue;
    }
    if (*fmt != '%' || fmt[1] == '%') {
      if (*fmt == '%') ++fmt;
      // The terminator never equals a format unit here, so the next line leaves the loop with this
      // result.
      if (*p == 0 && !converted_any) assigned = -1;
      if (*p != *fmt) break;
      ++p;
      ++fmt;
      continue;
    }
    ++fmt;
    bool suppress = false;
    if (*fmt == '*') suppress = true, ++fmt;
    // 0 stands for no width, which is how take_ascii reads it.
    int width = 0;
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    Length len = Length::kNone;
    if (*fmt == 'h') {
      ++fmt;
      len = Length::kH;
      if (*fmt == 'h') ++fmt, len = Length::kHH;
    } else if (*fmt == 'l') {
      ++fmt;
      len = Length::kL;
      if (*fmt == 'l') ++fmt, len = Length::kLL;
    } else if (*fmt == 'z') {
      ++fmt, len = Length::kZ;
    } else if (*fmt == 'j') {
      ++fmt, len = Length::kJ;
    } else if (*fmt == 'L') {
      ++fmt, len = Length::kBigL;
    }
    char16_t conv = *fmt;
    if (conv == 0) break;
    ++fmt;
    while (is_space(*p)) ++p;
    if (*p == 0) {
      if (!converted_any) assigned = -1;
      break;
    }
    char buf[512];
    // The token may run past the number, since it ends only at white space, a non-ASCII unit or
    // the width. For "5,y=6" the C parser stops at the comma and `end` tells how much was really
    // used.
    take_ascii(p, width, buf, sizeof buf);
    char* end = buf;
    errno = 0;
    if (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o') {
      // Base 0 lets %i recognise the 0x and 0 prefixes itself.
      int base = conv == 'd' || conv == 'u' ? 10 : conv == 'i' ? 0 : conv == 'o' ? 8 : 16;
      unsigned long long bits;
      if (conv == 'd' || conv == 'i') bits = static_cast<unsigned long long>(strtoll(buf, &end, base));
      else bits = strtoull(buf, &end, base);
      if (end == buf) break;
      if (!suppress) {
        void* dst = va_arg(ap, void*);
        // Signed and unsigned targets share these stores, as only the low bits matter: -7 keeps
        // its bit pattern at each size. The four lengths from kL to kJ use one store, so their
        // targets must be as wide as unsigned long long.
        switch (len) {
          case Length::kHH: *static_cast<unsigned char*>(dst) = static_cast<unsigned char>(bits); break;
          case Length::kH: *static_cast<unsigned short*>(dst) = static_cast<unsigned short>(bits); break;
          case Length::kL:
          case Length::kLL:
          case Length::kZ:
          case Length::kJ: *static_cast<unsigned long long*>(dst) = bits; break;
          default: *static_cast<unsigned*>(dst) = static_cast<unsigned>(bits); break;
        }
      }
    } else if (conv == 'f' || conv == 'e' || conv == 'g' || conv == 'E' || conv == 'G' || conv == 'a') {
      // Parse at the target precision so that no double rounding occurs.
      if (len == Length::kBigL) {
        long double v = strtold(buf, &end);
        if (end != buf && !suppress) *va_arg(ap, long double*) = v;
      } else if (len == Length::kL) {
        double v = strtod(buf, &end);
        if (end != buf && !suppress) *va_arg(ap, double*) = v;
      } else {
        float v = strtof(buf, &end);
        if (end != buf && !suppress) *va_arg(ap, float*) = v;
      }
      if (end == buf) break;
    } else {
      break;  // unsupported conversion
    }
    // The token copies the input unit for unit, so an offset in buf is also one in p. With "%2d%d"
    // on "12345" the first step moves by 2 and the second conversion starts at "345".
    p += end - buf;
    converted_any = true;
    if (!suppress) ++assigned;
  }
  va_end(ap);
  return assigned;
}

}  // extern "C"
