// town_variant_scores.h: the scores the shipped address rules give the test town's typed variants, computed from the
// rules' weights.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "test_town.h"

namespace addrfind_test {

// Weights of the shipped address rules (us_addr.mat), 100 log2(m/u) when a part agrees and 100 log2((1-m)/(1-u))
// when it disagrees, and their maximum; the maximum of the intersection rules (us_intsec.mat).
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

// Parts of an address that the rules weigh, to name those that a street and an address both lack.
enum Part : unsigned {
  kPd = 1u << 0,  // prefix direction
  kPt = 1u << 1,  // prefix type
  kSt = 1u << 2,  // street type
  kSd = 1u << 3,  // suffix direction
  kZp = 1u << 4,
};

// The agreement weights of `parts`.
constexpr int agreement_of(unsigned parts) {
  return ((parts & kPd) != 0 ? kDirAgree : 0) + ((parts & kPt) != 0 ? kPreTypeAgree : 0) +
         ((parts & kSt) != 0 ? kTypeAgree : 0) + ((parts & kSd) != 0 ? kDirAgree : 0) +
         ((parts & kZp) != 0 ? kZipAgree : 0);
}

// The score a user reads: what a candidate earned as a share of the agreements of the parts that count for it, in
// percent, rounded half up; nothing for a candidate that earned nothing.
inline int share_score(int earned, int counted) {
  return earned <= 0 || counted <= 0 ? 0 : (200 * earned + counted) / (2 * counted);
}

// The name's weight for a near spelling whose similarity is `similarity` of 900: disagreement at 450 or below,
// agreement at 900, in between in proportion.
inline int near_name_weight(int similarity) {
  return kNameDisagree + static_cast<int>(std::lround((kNameAgree - kNameDisagree) * (similarity - 450) / 450.0));
}

// The score of an address that earns `lost` raw points less than the agreement of every part that counts: the parts
// `left_out`, which neither the address nor its street has, neither earn nor count.
inline int address_score(int lost, unsigned left_out) {
  const int counted = kMaxAddr - agreement_of(left_out);
  return share_score(counted - lost, counted);
}

// What segment s lacks of the parts the rules weigh.
inline unsigned lacks(const TownSegment& s) {
  return (s.pd.empty() ? kPd : 0u) | (s.pt.empty() ? kPt : 0u) | (s.st.empty() ? kSt : 0u) | (s.sd.empty() ? kSd : 0u);
}

// The score of an address of segment s typed whole, with its city, ZIP and state: every part agrees.
inline int full_score(const TownSegment& s) { return address_score(0, lacks(s)); }

// The score of a junction that earns `lost` raw points less than the agreement of every part that counts: the
// agreement weights `left_out`, of the parts neither the typed junction nor the candidate has, neither earn nor count.
inline int junction_score(int lost, int left_out) {
  const int counted = kMaxIntsec - left_out;
  return share_score(counted - lost, counted);
}

// The score of a junction of two streets of the grid typed whole, with its city, ZIP and state: every part agrees.
inline int junction_score(const TownStreet&, const TownStreet&) { return junction_score(0, 0); }

// What a variant kind loses of the agreement of the parts that count.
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

// The score of a variant kind on segment s: the parts the street lacks are typed nowhere in the variants.
inline int variant_score(VariantScore kind, const TownSegment& s) {
  return address_score(variant_loss(kind), lacks(s));
}

// Checks one located variant: its segment, its score and its position.
inline void expect_variant(const TownVariant& v, double ref_id, double score, double x, double y, double offset) {
  EXPECT_EQ(ref_id, v.seg->fid);
  EXPECT_EQ(score, variant_score(v.score, *v.seg));
  const TownAddress a = variant_position(v, offset);
  EXPECT_NEAR(x, a.x, 1e-6);
  EXPECT_NEAR(y, a.y, 1e-6);
}

}  // namespace addrfind_test
