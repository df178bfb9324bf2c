// tze_bitmap.h: fixed-size bit sets numbered from 0, kept in 64-bit words, for sets of ids in use.
// Callers that store ids numbered from 1 put id n at bit n - 1; the bitmap itself knows only bit numbers.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. A bitmap is owned by whoever
// created it and freed with TZS_Bitmap_Destroy. Bit numbers are 64-bit; any number outside [0, size) is
// refused (never wraps). No locking: one thread uses a bitmap at a time, or all of them only read.
#pragma once

#include <cstdint>

// The largest bitmap: every 32-bit id fits twice over (1 GiB of words).
constexpr int64_t TZS_BITMAP_MAX_BITS = int64_t(1) << 33;

extern "C" {

struct TZS_Bitmap {
  int64_t nbits;    // bits 0 .. nbits - 1 exist
  int64_t nwords;   // words allocated (nbits rounded up to 64, divided by 64)
  uint64_t* words;  // bit i is bit i % 64 of words[i / 64]; null when nwords is 0
};

// Creates a bitmap of nbits bits, all clear, into *bitmap (null on failure).
// Returns 0; -65 when bitmap is null; -66 when nbits < 0 or above TZS_BITMAP_MAX_BITS; -12 when the
// memory cannot be had.
int TZS_Bitmap_Create(int64_t nbits, TZS_Bitmap** bitmap);
// Sets bit `index`. Returns 0; -65 for a null bitmap; -66 when index is outside [0, nbits).
int TZS_Bitmap_Set(TZS_Bitmap* bitmap, int64_t index);
// Clears bit `index`. Same results as TZS_Bitmap_Set.
int TZS_Bitmap_Clear(TZS_Bitmap* bitmap, int64_t index);
// Non-zero (1) when bit `index` is set; 0 when it is clear, outside [0, nbits), or the bitmap is null.
int TZS_Bitmap_Test(const TZS_Bitmap* bitmap, int64_t index);
// The number of bits of the bitmap (0 for null).
int64_t TZS_Bitmap_Size(const TZS_Bitmap* bitmap);
// Widens the bitmap to nbits bits; the new bits are clear, the old ones keep their values. A size not
// above the current one changes nothing. Returns 0; -65 for a null bitmap; -66 when nbits < 0 or above TZS_BITMAP_MAX_BITS; -12 when
// the memory cannot be had (the bitmap is then unchanged).
int TZS_Bitmap_Grow(TZS_Bitmap* bitmap, int64_t nbits);
// The lowest set bit at or after `from` (from < 0 counts as 0), or -1 when there is none or the bitmap is
// null. Iterate with from = previous result + 1.
int64_t TZS_Bitmap_Next_Set(const TZS_Bitmap* bitmap, int64_t from);
// Frees the bitmap; null is accepted.
void TZS_Bitmap_Destroy(TZS_Bitmap* bitmap);

}  // extern "C"
