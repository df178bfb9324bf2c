// town_variant_scores.h: the scores the shipped address rules give the test town's typed variants.
#pragma once

#include <gtest/gtest.h>

#include "locator/match_keys.h"
#include "test_town.h"

namespace addrfind_test {

// Weights of the shipped address rules (us_addr.mat): the maximum and the parts the variants lose.
constexpr int kMaxAddr = 2767, kZipAgree = 317, kCityAgree = 200, kHnAgree = 425, kHnWrongParity = 212;

// The score of a variant kind (-1 for kPartial, which has a range instead).
inline int variant_score(VariantScore kind) {
  switch (kind) {
    case VariantScore::kFull: return 100;
    case VariantScore::kNoZip: return MatchNormalizeScore(kMaxAddr - kZipAgree, kMaxAddr);
    case VariantScore::kNoCity: return MatchNormalizeScore(kMaxAddr - kCityAgree, kMaxAddr);
    case VariantScore::kWrongParity: return MatchNormalizeScore(kMaxAddr - kHnAgree + kHnWrongParity, kMaxAddr);
    case VariantScore::kPartial: return -1;
  }
  return -1;
}

// Checks one located variant: its segment, its score (a range for a near spelling) and its position.
inline void expect_variant(const TownVariant& v, double ref_id, double score, double x, double y, double offset) {
  EXPECT_EQ(ref_id, v.seg->fid);
  if (v.score != VariantScore::kPartial) {
    EXPECT_EQ(score, variant_score(v.score));
  } else {
    EXPECT_GE(score, 60);
    EXPECT_LT(score, 100);
  }
  const TownAddress a = variant_position(v, offset);
  EXPECT_NEAR(x, a.x, 1e-6);
  EXPECT_NEAR(y, a.y, 1e-6);
}

}  // namespace addrfind_test
