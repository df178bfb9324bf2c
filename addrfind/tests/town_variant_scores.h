// town_variant_scores.h: the scores the shipped address rules give the test town's typed variants.
#pragma once

#include <gtest/gtest.h>

#include "locator/match_keys.h"
#include "test_town.h"

namespace addrfind_test {

// Weights of the shipped address rules (us_addr.mat): the maximum and the parts the variants lose; the maximum of
// the intersection rules (us_intsec.mat).
constexpr int kMaxAddr = 2767, kZipAgree = 317, kCityAgree = 200, kStateAgree = 200, kHnAgree = 425,
              kHnWrongParity = 212, kDirAgree = 217, kPreTypeAgree = 217, kPreTypeDisagree = 300, kTypeAgree = 317,
              kMaxIntsec = 3967;

// What the parts a street does not have cost a correct address of it: a part typed nowhere earns nothing, also
// where the street has none (no direction, no prefix type, no street type).
inline int blank_parts_loss(const TownSegment& s) {
  return (s.pd.empty() ? kDirAgree : 0) + (s.pt.empty() ? kPreTypeAgree : 0) + (s.st.empty() ? kTypeAgree : 0) +
         (s.sd.empty() ? kDirAgree : 0);
}

// The score of an address of segment s typed whole, with its city, ZIP and state.
inline int full_score(const TownSegment& s) { return MatchNormalizeScore(kMaxAddr - blank_parts_loss(s), kMaxAddr); }

// The score of a junction of streets a and b of the grid typed whole, with its city, ZIP and state: the streets'
// directions and prefix types that neither has earn nothing.
inline int junction_score(const TownStreet& a, const TownStreet& b) {
  int blanks = 2;  // the grid's streets have no prefix types
  for (const TownStreet* t : {&a, &b}) blanks += (t->pd.empty() ? 1 : 0) + (t->sd.empty() ? 1 : 0);
  return MatchNormalizeScore(kMaxIntsec - blanks * kDirAgree, kMaxIntsec);
}

// The score of a variant kind on segment s (-1 for kPartial, which has a range instead).
inline int variant_score(VariantScore kind, const TownSegment& s) {
  const int best = kMaxAddr - blank_parts_loss(s);
  switch (kind) {
    case VariantScore::kFull: return MatchNormalizeScore(best, kMaxAddr);
    case VariantScore::kNoZip: return MatchNormalizeScore(best - kZipAgree, kMaxAddr);
    case VariantScore::kNoCity: return MatchNormalizeScore(best - kCityAgree, kMaxAddr);
    case VariantScore::kWrongParity: return MatchNormalizeScore(best - kHnAgree + kHnWrongParity, kMaxAddr);
    case VariantScore::kNoSuffixDir: return MatchNormalizeScore(best - kDirAgree, kMaxAddr);
    case VariantScore::kOtherPretype: return MatchNormalizeScore(best - kPreTypeAgree - kPreTypeDisagree, kMaxAddr);
    case VariantScore::kPartial: return -1;
  }
  return -1;
}

// Checks one located variant: its segment, its score (a range for a near spelling) and its position.
inline void expect_variant(const TownVariant& v, double ref_id, double score, double x, double y, double offset) {
  EXPECT_EQ(ref_id, v.seg->fid);
  if (v.score != VariantScore::kPartial) {
    EXPECT_EQ(score, variant_score(v.score, *v.seg));
  } else {
    EXPECT_GE(score, 60);
    EXPECT_LT(score, full_score(*v.seg));
  }
  const TownAddress a = variant_position(v, offset);
  EXPECT_NEAR(x, a.x, 1e-6);
  EXPECT_NEAR(y, a.y, 1e-6);
}

}  // namespace addrfind_test
