// town_variant_scores.h: the scores the shipped address rules give the test town's typed variants, computed from the
// rules' weights.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "locator/match_keys.h"
#include "test_town.h"

namespace addrfind_test {

// Weights of the shipped address rules (us_addr.mat), 100 log2(m/u) when a part agrees and 100 log2((1-m)/(1-u))
// when it disagrees, and their maximum; the maximum of the intersection rules (us_intsec.mat). A part typed nowhere
// (in the address and on the street alike) agrees, so every correct whole address reaches the maximum; a part on
// one side only earns nothing.
constexpr int kHnAgree = 425, kHnDisagree = -425, kDirAgree = 217, kDirDisagree = -300, kPreTypeAgree = 217,
              kPreTypeDisagree = -300, kNameAgree = 657, kNameDisagree = -431, kTypeAgree = 317, kTypeDisagree = -317,
              kCityAgree = 200, kCityDisagree = -200, kZipAgree = 317, kZipDisagree = -317, kStateAgree = 200,
              kStateDisagree = -200;
constexpr int kMaxAddr = kHnAgree + 2 * kDirAgree + kPreTypeAgree + kNameAgree + kTypeAgree + kCityAgree + kZipAgree +
                         kStateAgree;
static_assert(kMaxAddr == 2767, "the maximum us_addr.mat states");
constexpr int kMaxIntsec = 2 * (2 * kDirAgree + kPreTypeAgree + kNameAgree + kTypeAgree) + kCityAgree + kZipAgree +
                           kStateAgree;
static_assert(kMaxIntsec == 3967, "the maximum us_intsec.mat states");
// A number on the range of the other parity earns half the house number's agreement.
constexpr int kHnWrongParity = kHnAgree / 2;

// The name's weight for a near spelling whose similarity is `similarity` of 900: disagreement at 450 or below,
// agreement at 900, in between in proportion.
inline int near_name_weight(int similarity) {
  return kNameDisagree + static_cast<int>(std::lround((kNameAgree - kNameDisagree) * (similarity - 450) / 450.0));
}

// The score of an address that loses `lost` raw points of the maximum.
inline int address_score(int lost) { return MatchNormalizeScore(kMaxAddr - lost, kMaxAddr); }

// The score of an address of segment s typed whole, with its city, ZIP and state: every part agrees.
inline int full_score(const TownSegment&) { return address_score(0); }

// The score of a junction of two streets of the grid typed whole, with its city, ZIP and state.
inline int junction_score(const TownStreet&, const TownStreet&) { return MatchNormalizeScore(kMaxIntsec, kMaxIntsec); }

// What a variant kind loses of the maximum.
inline int variant_loss(VariantScore kind) {
  switch (kind) {
    case VariantScore::kFull: return 0;
    case VariantScore::kNoZip: return kZipAgree;
    case VariantScore::kNoCity: return kCityAgree;
    case VariantScore::kWrongParity: return kHnAgree - kHnWrongParity;
    case VariantScore::kNoDirection: return kDirAgree;
    case VariantScore::kOtherPretype: return kPreTypeAgree - kPreTypeDisagree;
    // MIAN against MAIN: four letters alike, two of them swapped: 300 + 300 + 225 = 825 of 900.
    case VariantScore::kMisspelt: return kNameAgree - near_name_weight(825);
  }
  return kMaxAddr;
}

// The score of a variant kind on segment s.
inline int variant_score(VariantScore kind, const TownSegment&) { return address_score(variant_loss(kind)); }

// Checks one located variant: its segment, its score and its position.
inline void expect_variant(const TownVariant& v, double ref_id, double score, double x, double y, double offset) {
  EXPECT_EQ(ref_id, v.seg->fid);
  EXPECT_EQ(score, variant_score(v.score, *v.seg));
  const TownAddress a = variant_position(v, offset);
  EXPECT_NEAR(x, a.x, 1e-6);
  EXPECT_NEAR(y, a.y, 1e-6);
}

}  // namespace addrfind_test
