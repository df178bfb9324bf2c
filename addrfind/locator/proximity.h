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

}  // extern "C"
