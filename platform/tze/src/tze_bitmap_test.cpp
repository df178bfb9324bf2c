// tze_bitmap_test.cpp: bit sets: word boundaries, range checks, growth and the next-set-bit scan.
// Unit tests of tze_bitmap.cpp.
#include "tze/tze_bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tze/tze_errors.h"

namespace {

// Every set bit, in order, through the scan.
std::vector<int64_t> scan_all(const TZS_Bitmap* bm) {
  std::vector<int64_t> out;
  // The scan answers -1 when no set bit is left, and resuming at i + 1 keeps it from finding the
  // same bit again.
  for (int64_t i = TZS_Bitmap_Next_Set(bm, 0); i >= 0; i = TZS_Bitmap_Next_Set(bm, i + 1)) out.push_back(i);
  return out;
}

TEST(TzsBitmap, SetTestAndScanAcrossWordBoundaries) {
  TZS_Bitmap* bm = nullptr;
  ASSERT_EQ(TZS_Bitmap_Create(200, &bm), 0);
  ASSERT_NE(bm, nullptr);
  EXPECT_EQ(TZS_Bitmap_Size(bm), 200);
  EXPECT_EQ(TZS_Bitmap_Next_Set(bm, 0), -1);  // all clear at creation
  // The indexes sit on both sides of the multiples of 64 (63 and 64, 127 and 128), plus the first
  // and last valid ones, 0 and 199.
  const std::vector<int64_t> bits = {0, 1, 62, 63, 64, 127, 128, 199};
  for (int64_t b : bits) EXPECT_EQ(TZS_Bitmap_Set(bm, b), 0) << b;
  // Every index is compared, not just the chosen ones, so a bit set by mistake in a neighbouring
  // word shows up too.
  for (int64_t i = 0; i < 200; ++i) {
    bool expected = false;
    for (int64_t b : bits) expected = expected || b == i;
    EXPECT_EQ(TZS_Bitmap_Test(bm, i) != 0, expected) << i;
  }
  EXPECT_EQ(scan_all(bm), bits);
  // The start index is inclusive and need not be valid: 65 passes over bit 64 and finds 127, a
  // negative start counts as 0, and a start at or beyond the size finds nothing.
  EXPECT_EQ(TZS_Bitmap_Next_Set(bm, 65), 127);
  EXPECT_EQ(TZS_Bitmap_Next_Set(bm, -5), 0);
  EXPECT_EQ(TZS_Bitmap_Next_Set(bm, 200), -1);
  EXPECT_EQ(TZS_Bitmap_Next_Set(bm, INT64_MAX), -1);
  EXPECT_EQ(TZS_Bitmap_Clear(bm, 63), 0);
  EXPECT_EQ(TZS_Bitmap_Test(bm, 63), 0);
  // With 63 cleared, a scan from 62 or below still stops at 62, while one from 63 has to cross
  // into the next word to reach 64.
  EXPECT_EQ(TZS_Bitmap_Next_Set(bm, 2), 62);
  EXPECT_EQ(TZS_Bitmap_Next_Set(bm, 63), 64);
  TZS_Bitmap_Destroy(bm);
}

TEST(TzsBitmap, OutOfRangeIndexesAreRefusedWithoutTouchingTheBits) {
  TZS_Bitmap* bm = nullptr;
  ASSERT_EQ(TZS_Bitmap_Create(64, &bm), 0);
  // 64 is the first index past the end. 1 << 40 has 32 zero low bits, so an index cut to 32 bits
  // would pass for the valid index 0.
  for (int64_t bad : {int64_t(-1), int64_t(64), int64_t(65), INT64_MAX, INT64_MIN, int64_t(1) << 40}) {
    EXPECT_EQ(TZS_Bitmap_Set(bm, bad), TZE_INVALID_PARAM_VALUE) << bad;
    EXPECT_EQ(TZS_Bitmap_Clear(bm, bad), TZE_INVALID_PARAM_VALUE) << bad;
    EXPECT_EQ(TZS_Bitmap_Test(bm, bad), 0) << bad;
  }
  EXPECT_EQ(TZS_Bitmap_Next_Set(bm, 0), -1);
  EXPECT_EQ(TZS_Bitmap_Set(bm, 63), 0);  // the last bit exists
  EXPECT_EQ(scan_all(bm), std::vector<int64_t>{63});
  TZS_Bitmap_Destroy(bm);
}

TEST(TzsBitmap, CreateChecksItsArguments) {
  // A non-null start value proves that a failed create overwrites the caller's pointer with null.
  TZS_Bitmap* bm = reinterpret_cast<TZS_Bitmap*>(1);
  EXPECT_EQ(TZS_Bitmap_Create(-1, &bm), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(bm, nullptr);
  EXPECT_EQ(TZS_Bitmap_Create(INT64_MAX, &bm), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_Bitmap_Create(TZS_BITMAP_MAX_BITS + 1, &bm), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_Bitmap_Create(10, nullptr), TZE_INVALID_POINTER);
  // An empty bitmap has no bits at all.
  ASSERT_EQ(TZS_Bitmap_Create(0, &bm), 0);
  EXPECT_EQ(TZS_Bitmap_Set(bm, 0), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_Bitmap_Next_Set(bm, 0), -1);
  TZS_Bitmap_Destroy(bm);
  // Null bitmaps.
  EXPECT_EQ(TZS_Bitmap_Set(nullptr, 0), TZE_INVALID_POINTER);
  EXPECT_EQ(TZS_Bitmap_Grow(nullptr, 5), TZE_INVALID_POINTER);
  EXPECT_EQ(TZS_Bitmap_Test(nullptr, 0), 0);
  EXPECT_EQ(TZS_Bitmap_Next_Set(nullptr, 0), -1);
  EXPECT_EQ(TZS_Bitmap_Size(nullptr), 0);
  TZS_Bitmap_Destroy(nullptr);
}

TEST(TzsBitmap, GrowKeepsBitsAndAddsClearOnes) {
  TZS_Bitmap* bm = nullptr;
  ASSERT_EQ(TZS_Bitmap_Create(10, &bm), 0);
  ASSERT_EQ(TZS_Bitmap_Set(bm, 3), 0);
  ASSERT_EQ(TZS_Bitmap_Set(bm, 9), 0);
  // Bit 10 would fit in the same 64-bit word as bit 9, so this shows that the limit is the size
  // asked for, not the storage.
  EXPECT_EQ(TZS_Bitmap_Set(bm, 10), TZE_INVALID_PARAM_VALUE);
  // Within the same word, then across several new words.
  for (int64_t size : {int64_t(40), int64_t(64), int64_t(1000)}) {
    ASSERT_EQ(TZS_Bitmap_Grow(bm, size), 0) << size;
    EXPECT_EQ(TZS_Bitmap_Size(bm), size);
    EXPECT_EQ(scan_all(bm), (std::vector<int64_t>{3, 9})) << size;
  }
  EXPECT_EQ(TZS_Bitmap_Set(bm, 999), 0);
  EXPECT_EQ(TZS_Bitmap_Test(bm, 999), 1);
  // A smaller or equal size changes nothing; a bad size is refused.
  EXPECT_EQ(TZS_Bitmap_Grow(bm, 5), 0);
  EXPECT_EQ(TZS_Bitmap_Size(bm), 1000);
  EXPECT_EQ(TZS_Bitmap_Test(bm, 9), 1);
  EXPECT_EQ(TZS_Bitmap_Grow(bm, -1), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_Bitmap_Grow(bm, INT64_MAX), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(scan_all(bm), (std::vector<int64_t>{3, 9, 999}));
  TZS_Bitmap_Destroy(bm);

  // Growing an empty bitmap allocates its first words.
  ASSERT_EQ(TZS_Bitmap_Create(0, &bm), 0);
  // 65 bits need a second word, and bit 64 is the only one in it.
  ASSERT_EQ(TZS_Bitmap_Grow(bm, 65), 0);
  EXPECT_EQ(TZS_Bitmap_Set(bm, 64), 0);
  EXPECT_EQ(scan_all(bm), std::vector<int64_t>{64});
  TZS_Bitmap_Destroy(bm);
}

}  // namespace
