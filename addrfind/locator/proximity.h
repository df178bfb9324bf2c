// proximity.h: spelling-tolerant comparison of names: a similarity on 0..900 (900: equal) and the limit derived
// from the "SpellingSensitivity" property (0..100) above which two texts count as the same.
//
// S_MaxCmpWeight is one value for the process, written without a lock by PROX_SetMaxCompareWeight (the last call
// wins) and read only by strprox; candidate generators keep the limit they were given and pass it to _strprox.
#pragma once

#include <stdint.h>

extern "C" {

enum { PROX_EQUAL = 900, PROX_MIN_LIMIT = 450, PROX_TERM = 300, PROX_MAX_TEXT = 255 };

// Similarity of two texts (900 for equal texts, letter case aside). Texts of 256 characters or more are compared on
// their first 255 (and "String size" is logged).
int32_t PROX_Compare(const char* a, const char* b);
// The same comparison as PROX_Compare.
int32_t PROX_OCRCompare(const char* a, const char* b);
// The limit of sensitivity s: 450 + s x 450 / 100, within 450..900; also stored for strprox.
int32_t PROX_SetMaxCompareWeight(int32_t s);
// 0 when PROX_Compare(a, b) >= limit (close enough), else 1.
int _strprox(const char* a, const char* b, int32_t limit);
// _strprox with the process-wide limit.
int strprox(const char* a, const char* b);

// A test that a database can apply to a stored text t before _strprox(t, value, limit) runs on it, keeping every t
// the comparison would keep. The comparison scores 300 m/n + 300 m/L + 300 (m - transpositions/2)/m, n and L the
// characters it compares of t and of value, m the characters matched, m <= min(n, L); it keeps t when the score is
// at least limit. n is at least c, t's own character count (upper case makes no character fewer), while c stays
// below the cuts of the comparison (PROX_PREFILTER_LONGEST characters and fewer are never cut). A character of t
// can match only when it is ASCII and its upper case is among value's characters, or when it is not ASCII (then
// up to three characters of its upper case may match, and it takes at least two bytes). So with
//   M = (ASCII characters of t among `letters`) + 3 x (bytes of t beyond its character count)
// t can be kept only if 300 min(M, c)/c + 300 min(M, L)/L >= floor, floor being limit - 301 (a point below the
// exact bound, for the comparison's single-precision arithmetic). That sum grows with M, so the test is M >= least[c]
// for c up to PROX_PREFILTER_LONGEST (longer texts always kept). length is L; letters holds each ASCII character of
// value as compared, and the lower case of its letters.
enum { PROX_PREFILTER_LONGEST = 62, PROX_PREFILTER_NEVER = 1000 };
typedef struct PROX_Prefilter {
  int32_t length;
  int32_t floor;
  char letters[129];
  int32_t least[PROX_PREFILTER_LONGEST + 1];  // PROX_PREFILTER_NEVER: no text of c characters passes
} PROX_Prefilter;
// 1 and the test's terms for value at limit; 0 when no text can be left out (value compares as no character).
int PROX_prefilter(const char* value, int32_t limit, PROX_Prefilter* out);
// The test on t as the database computes it: 1 when t may be kept. NULL is the empty text.
int PROX_prefilter_keeps(const PROX_Prefilter* p, const char* t);

}  // extern "C"
