// tze_bitmap.cpp: bit sets in 64-bit words: create, set, clear, test, grow, scan and destroy.
// Plain C allocation, so a failed allocation is a code and nothing throws across the library boundary.
#include "tze/tze_bitmap.h"

#include <cstdlib>
#include <cstring>

#include "tze/tze_errors.h"

namespace {

// Packs a set of bit positions 64 to a word, bit i living in word i / 64 at position i % 64.
// Creation zeroes a header and a separate word array, which set, clear, test and scan then share.
// Growing may move that array, so a words pointer kept across a grow goes stale. Nothing here
// locks, so threads sharing a bitmap must serialise their changes.
int64_t words_for(int64_t nbits) { return nbits / 64 + (nbits % 64 != 0 ? 1 : 0); }

bool in_range(const TZS_Bitmap* bitmap, int64_t index) { return index >= 0 && index < bitmap->nbits; }

}  // namespace

extern "C" {

int TZS_Bitmap_Create(int64_t nbits, TZS_Bitmap** bitmap) {
  if (bitmap == nullptr) return TZE_INVALID_POINTER;
  *bitmap = nullptr;
  if (nbits < 0 || nbits > TZS_BITMAP_MAX_BITS) return TZE_INVALID_PARAM_VALUE;
  auto* bm = static_cast<TZS_Bitmap*>(std::calloc(1, sizeof(TZS_Bitmap)));
  if (bm == nullptr) return TZE_OUT_OF_SVMEM;
  bm->nbits = nbits;
  // 65 bits need 65 / 64 = 1 word plus 1 for the remainder, so 2; 0 bits need none and words stays
  // null.
  bm->nwords = words_for(nbits);
  if (bm->nwords > 0) {
    bm->words = static_cast<uint64_t*>(std::calloc(size_t(bm->nwords), sizeof(uint64_t)));
    if (bm->words == nullptr) {
      std::free(bm);
      return TZE_OUT_OF_SVMEM;
    }
  }
  *bitmap = bm;
  return 0;
}

int TZS_Bitmap_Set(TZS_Bitmap* bitmap, int64_t index) {
  if (bitmap == nullptr) return TZE_INVALID_POINTER;
  if (!in_range(bitmap, index)) return TZE_INVALID_PARAM_VALUE;
  // The 1 must be 64 bits wide, since the shift reaches 63.
  bitmap->words[index / 64] |= uint64_t(1) << (index % 64);
  return 0;
}

int TZS_Bitmap_Clear(TZS_Bitmap* bitmap, int64_t index) {
  if (bitmap == nullptr) return TZE_INVALID_POINTER;
  if (!in_range(bitmap, index)) return TZE_INVALID_PARAM_VALUE;
  bitmap->words[index / 64] &= ~(uint64_t(1) << (index % 64));
  return 0;
}

int TZS_Bitmap_Test(const TZS_Bitmap* bitmap, int64_t index) {
  if (bitmap == nullptr || !in_range(bitmap, index)) return 0;
  return (bitmap->words[index / 64] >> (index % 64)) & 1 ? 1 : 0;
}

int64_t TZS_Bitmap_Size(const TZS_Bitmap* bitmap) { return bitmap != nullptr ? bitmap->nbits : 0; }

int TZS_Bitmap_Grow(TZS_Bitmap* bitmap, int64_t nbits) {
  if (bitmap == nullptr) return TZE_INVALID_POINTER;
  if (nbits < 0 || nbits > TZS_BITMAP_MAX_BITS) return TZE_INVALID_PARAM_VALUE;
  if (nbits <= bitmap->nbits) return 0;
  int64_t nwords = words_for(nbits);
  if (nwords > bitmap->nwords) {
    // realloc accepts the null words of an empty bitmap. On failure the old block survives, and
    // the bitmap still points to it with its old size.
    auto* words = static_cast<uint64_t*>(std::realloc(bitmap->words, size_t(nwords) * sizeof(uint64_t)));
    if (words == nullptr) return TZE_OUT_OF_SVMEM;
    std::memset(words + bitmap->nwords, 0, size_t(nwords - bitmap->nwords) * sizeof(uint64_t));
    bitmap->words = words;
    bitmap->nwords = nwords;
  }
  // Bits past the old size in its last word are already clear: Set and Clear never reach them.
  bitmap->nbits = nbits;
  return 0;
}

int64_t TZS_Bitmap_Next_Set(const TZS_Bitmap* bitmap, int64_t from) {
  if (bitmap == nullptr) return -1;
  if (from < 0) from = 0;
  if (from >= bitmap->nbits) return -1;
  int64_t word = from / 64;
  // Drops the bits below from in its word: from = 70 gives word 1 and shift 6, masking out bits 64
  // to 69.
  uint64_t bits = bitmap->words[word] & (~uint64_t(0) << (from % 64));
  while (true) {
    if (bits != 0) {
      // __builtin_ctzll is undefined for 0, hence the test above.
      int64_t index = word * 64 + __builtin_ctzll(bits);
      return index < bitmap->nbits ? index : -1;
    }
    if (++word >= bitmap->nwords) return -1;
    bits = bitmap->words[word];
  }
}

void TZS_Bitmap_Destroy(TZS_Bitmap* bitmap) {
  if (bitmap == nullptr) return;
  std::free(bitmap->words);
  std::free(bitmap);
}

}  // extern "C"
