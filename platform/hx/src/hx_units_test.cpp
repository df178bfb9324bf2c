// hx_units_test.cpp: plane <-> system conversions of values and envelopes, at the int64 limits too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "hx/hx.h"

namespace {

// Each value is shifted by the false origin and then scaled: (-180 + 400) * 1e9 = 220000000000.
// The tolerance on the way back is one grid step, 1 / 1e9.
TEST(HxUnits, ValueRoundTripsThroughSystemUnits) {
  const double plane[4] = {-180.0, -90.0, 179.999999, 89.5};
  int64_t sys[4];
  ASSERT_EQ(0, HxsValueToSystem(-400.0, -400.0, 1e9, 1e9, 1e-9, 5e-10, plane, sys));
  EXPECT_EQ(220000000000, sys[0]);
  EXPECT_EQ(310000000000, sys[1]);
  EXPECT_EQ(579999999000, sys[2]);
  EXPECT_EQ(489500000000, sys[3]);
  double back[4];
  ASSERT_EQ(0, HxsValueToPlane(-400.0, -400.0, 1e9, 1e9, 1e-9, 5e-10, sys, back));
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(plane[i], back[i], 1e-9) << i;
}

TEST(HxUnits, RoundsHalfUpOnTheGrid) {
  // floor(v * 2 + 0.5): 0.25 -> 1, -0.25 -> 0 (half up, not away from zero), 0.74 -> 1, 0.76 -> 2
  const double plane[4] = {0.25, -0.25, 0.74, 0.76};
  int64_t sys[4];
  // Units of 2 give a grid step of 0.5, coarse enough for the rounding rule to show. Rounding away
  // from zero would give -1 for the second value.
  ASSERT_EQ(0, HxsValueToSystem(0.0, 0.0, 2.0, 2.0, 0.5, 0.25, plane, sys));
  EXPECT_EQ(1, sys[0]);
  EXPECT_EQ(0, sys[1]);
  EXPECT_EQ(1, sys[2]);
  EXPECT_EQ(2, sys[3]);
}

TEST(HxUnits, SaturatesAtTheInt64Limits) {
  const double huge = 1e300;
  // NaN has no nearest limit and is expected as 0. The last value is 2^63, the double nearest to
  // INT64_MAX, so a range check that compares with > against INT64_MAX converted to double would
  // miss it.
  const double plane[4] = {huge, -huge, std::numeric_limits<double>::quiet_NaN(), 9.2233720368547758e18};
  int64_t sys[4];
  ASSERT_EQ(0, HxsValueToSystem(0.0, 0.0, 1.0, 1.0, 1.0, 0.5, plane, sys));
  EXPECT_EQ(INT64_MAX, sys[0]);
  EXPECT_EQ(INT64_MIN, sys[1]);
  EXPECT_EQ(0, sys[2]);
  EXPECT_EQ(INT64_MAX, sys[3]);  // 2^63 itself does not fit

  // The largest and smallest values convert back to finite plane values of the right sign.
  const int64_t limits[4] = {INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN};
  double back[4];
  ASSERT_EQ(0, HxsValueToPlane(10.0, 10.0, 1000.0, 1000.0, 0.001, 0.0005, limits, back));
  // INT64_MAX has no exact double and becomes 2^63, so the expected value starts from 2^63. The
  // false origin is added after the division by the units.
  EXPECT_DOUBLE_EQ(9223372036854775808.0 / 1000.0 + 10.0, back[0]);
  EXPECT_DOUBLE_EQ(-9223372036854775808.0 / 1000.0 + 10.0, back[1]);
}

TEST(HxUnits, ExactBelowTwoToThe53) {
  // The largest odd integer below 2^53 is a hard case for rounding. Adding 0.5 to it in double
  // arithmetic is a tie that goes to 2^53, so a bare floor(v + 0.5) would come back one too high.
  const int64_t big = (int64_t{1} << 53) - 1;
  const int64_t sys[4] = {big, -big, 0, 1};
  double plane[4];
  ASSERT_EQ(0, HxsValueToPlane(0.0, 0.0, 1.0, 1.0, 1.0, 0.5, sys, plane));
  int64_t back[4];
  ASSERT_EQ(0, HxsValueToSystem(0.0, 0.0, 1.0, 1.0, 1.0, 0.5, plane, back));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sys[i], back[i]) << i;
}

// Zero, negative, NaN and infinite units are each refused, with the bad value placed in either the
// a or the b position.
TEST(HxUnits, RefusesUnusableUnitsAndNullArrays) {
  const double plane[4] = {0, 0, 0, 0};
  int64_t sys[4];
  EXPECT_EQ(HX_INVALID_COORDREF, HxsValueToSystem(0, 0, 0.0, 1.0, 0, 0, plane, sys));
  EXPECT_EQ(HX_INVALID_COORDREF, HxsValueToSystem(0, 0, 1.0, -1.0, 0, 0, plane, sys));
  double out[4];
  // No call has filled sys at this point, so these checks rely on the units being tested before
  // any slot is read.
  EXPECT_EQ(HX_INVALID_COORDREF,
            HxsValueToPlane(0, 0, std::numeric_limits<double>::quiet_NaN(), 1.0, 0, 0, sys, out));
  EXPECT_EQ(HX_INVALID_COORDREF,
            HxsValueToPlane(0, 0, 1.0, std::numeric_limits<double>::infinity(), 0, 0, sys, out));
  EXPECT_EQ(HX_INVALID_POINTER, HxsValueToSystem(0, 0, 1.0, 1.0, 0, 0, nullptr, sys));
  EXPECT_EQ(HX_INVALID_POINTER, HxsValueToPlane(0, 0, 1.0, 1.0, 0, 0, sys, nullptr));
}

// Gives each test its own reference with false origin (-1000, -2000) and 100 units per plane unit;
// the expected numbers below follow from these. TearDown also runs when a test stops at a failed
// ASSERT.
class HxEnvelopes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, HxCoordRefCreate(&cr_));
    ASSERT_EQ(0, HxCoordRefSetXY(cr_, -1000.0, -2000.0, 100.0));
  }
  void TearDown() override { HxCoordRefFree(cr_); }
  HxCoordRef* cr_ = nullptr;
};

// minx becomes (1 + 1000) * 100 = 100100 and maxy (4.25 + 2000) * 100 = 200425. All four bounds
// lie on the 0.01 grid, so the way back loses nothing to rounding.
TEST_F(HxEnvelopes, PlaneToSystemAndBack) {
  const HxShapeEnvelope env{1.0, 2.0, 3.5, 4.25};
  HxSystemEnvelope sys;
  ASSERT_EQ(0, HxsEnvelopeToSystem(cr_, &env, &sys));
  EXPECT_EQ(100100, sys.minx);
  EXPECT_EQ(200200, sys.miny);
  EXPECT_EQ(100350, sys.maxx);
  EXPECT_EQ(200425, sys.maxy);
  HxShapeEnvelope back;
  ASSERT_EQ(0, HxsEnvelopeToPlane(cr_, &sys, &back));
  EXPECT_DOUBLE_EQ(env.minx, back.minx);
  EXPECT_DOUBLE_EQ(env.miny, back.miny);
  EXPECT_DOUBLE_EQ(env.maxx, back.maxx);
  EXPECT_DOUBLE_EQ(env.maxy, back.maxy);
}

TEST_F(HxEnvelopes, EmptyStaysEmptyBothWays) {
  // Empty because the minimum, 2^63, is above the maximum, 0. Converted as a number, maxx would be
  // (0 + 1000) * 100 = 100000, so the 0 expected below shows that the empty value was written
  // instead.
  const HxShapeEnvelope empty{9223372036854775808.0, 9223372036854775808.0, 0.0, 0.0};
  HxSystemEnvelope sys;
  ASSERT_EQ(0, HxsEnvelopeToSystem(cr_, &empty, &sys));
  EXPECT_EQ(INT64_MAX, sys.minx);
  EXPECT_EQ(INT64_MAX, sys.miny);
  EXPECT_EQ(0, sys.maxx);
  EXPECT_EQ(0, sys.maxy);
  // Filled with a valid envelope first, so the checks fail if the call returns 0 without writing.
  HxShapeEnvelope back{1, 2, 3, 4};
  ASSERT_EQ(0, HxsEnvelopeToPlane(cr_, &sys, &back));
  EXPECT_EQ(9223372036854775808.0, back.minx);
  EXPECT_EQ(9223372036854775808.0, back.miny);
  EXPECT_EQ(0.0, back.maxx);
  EXPECT_EQ(0.0, back.maxy);
}

// Wrapped bounds could end up with the minimum above the maximum, and the envelope would then read
// as empty; saturated ones still cover the whole int64 range.
TEST_F(HxEnvelopes, HugeEnvelopeSaturatesInsteadOfWrapping) {
  const HxShapeEnvelope env{-1e300, -1e300, 1e300, 1e300};
  HxSystemEnvelope sys;
  ASSERT_EQ(0, HxsEnvelopeToSystem(cr_, &env, &sys));
  EXPECT_EQ(INT64_MIN, sys.minx);
  EXPECT_EQ(INT64_MIN, sys.miny);
  EXPECT_EQ(INT64_MAX, sys.maxx);
  EXPECT_EQ(INT64_MAX, sys.maxy);
}

TEST_F(HxEnvelopes, ReferenceWithoutUnitsIsRefused) {
  HxCoordRef* bare = nullptr;
  ASSERT_EQ(0, HxCoordRefCreate(&bare));
  const HxShapeEnvelope env{0, 0, 1, 1};
  HxSystemEnvelope sys;
  // A reference that never had HxCoordRefSetXY called is refused for its units. EXPECT rather than
  // ASSERT lets the test run on to free bare, which the fixture does not own.
  EXPECT_EQ(HX_INVALID_COORDREF, HxsEnvelopeToSystem(bare, &env, &sys));
  EXPECT_EQ(HX_INVALID_POINTER, HxsEnvelopeToSystem(cr_, nullptr, &sys));
  HxCoordRefFree(bare);
}

}  // namespace
