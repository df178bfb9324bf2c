// town_variant_scores.h: the scores the shipped address rules give the test town's typed variants.
#pragma once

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

}  // namespace addrfind_test
