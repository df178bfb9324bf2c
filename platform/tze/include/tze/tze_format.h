// tze_format.h: printf-style formatting into UTF-16 and UTF-8 text, and a small UTF-16 sscanf.
// One formatting core serves every function here; the error log (tze_errlog.h) formats through it too.
//
// Conversions, as C on LP64 unless said: %d %i %u %x %X %o %c %f %F %e %E %g %G %a %A %p %% with flags
// (- + space # 0), width and precision (numbers or *), and length modifiers hh h l ll z j t (L for floating).
// Added: %U takes a const char16_t* (UTF-16) argument; %s takes an 8-bit const char* argument, read as
// windows-1252 for UTF-16 output and passed through as UTF-8 bytes for UTF-8 output. Width and precision of
// %U and %s count units of the argument (UTF-16 units for %U, bytes for %s); a cut never splits a code
// point. A null %U/%s argument prints "(null)". %c prints the argument as one character: a UTF-16 unit (or
// the pair of a code point above U+FFFF) in UTF-16 output, the byte (unsigned char) in UTF-8 output, where
// %lc encodes the code point as UTF-8. %n is not supported. An unknown directive is copied as it stands and
// consumes no argument.
// Bounded forms always terminate a non-empty buffer, never leave half a code point at the cut, and return the
// number of units the full result needs (excluding the terminator), like vsnprintf; -1 when that exceeds INT_MAX.
#pragma once

#include <cstdarg>
#include <cstddef>

extern "C" {

// Unbounded: out must hold the whole result. Returns the units written (terminator excluded).
int TZS_wsprintf(char16_t* out, const char16_t* fmt, ...);
// Bounded UTF-16 output; cap_units counts the terminator. out may be null when cap_units is 0.
int TZS_wsnprintf(char16_t* out, size_t cap_units, const char16_t* fmt, ...);
int TZS_vwsnprintf(char16_t* out, size_t cap, const char16_t* fmt, va_list ap);
// Bounded UTF-8 output from an 8-bit format; cap counts the terminator.
int TZS_vsnprintf_utf8(char* out, size_t cap, const char* fmt, va_list ap);
int TZS_snprintf_utf8(char* out, size_t cap, const char* fmt, ...);

// Reads in as sscanf would with fmt. Conversions: %d %i %u %x %o (with h hh l ll z j), %f %e %g (float),
// %lf %le %lg (double), %Lf (long double), %* suppression, widths, %%; blanks in fmt match any white space;
// other units must match. Returns the number of assigned conversions, or -1 (EOF) when the input ends
// before the first conversion.
int TZS_wsscanf(const char16_t* in, const char16_t* fmt, ...);

}  // extern "C"
