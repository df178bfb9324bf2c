// hx_coordref_test.cpp: coordinate references: life cycle, equality, duplicate, the get/set calls, the
// description text round trip and the coordinate system behind srtext.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "hx/hx.h"

namespace {

// Checks the coordinate reference calls through the public header, with this deleter freeing each
// created reference when its test ends. make_ref supplies a reference in its created state and
// full_ref one with distinct values; tests then change single fields directly or through setters
// and compare. The description tests go through description_of, which turns the filled buffer into
// a plain string. Several tests also depend on a memory sanitizer to notice a double free or a
// leak of the cached coordinate system.
struct CoordRefDeleter {
  void operator()(HxCoordRef* cr) const { HxCoordRefFree(cr); }
};
using CoordRefPtr = std::unique_ptr<HxCoordRef, CoordRefDeleter>;

// EXPECT is used because ASSERT returns without a value, which a function returning CoordRefPtr
// does not allow.
CoordRefPtr make_ref() {
  HxCoordRef* cr = nullptr;
  EXPECT_EQ(0, HxCoordRefCreate(&cr));
  return CoordRefPtr(cr);
}

// A reference with every value set to something distinct.
CoordRefPtr full_ref() {
  // Fields are written directly, past the setters, so the derived rounding values stay 0;
  // HxCoordRefIsEqual does not look at them.
  CoordRefPtr cr = make_ref();
  cr->falsex = -400.125;
  cr->falsey = -300.5;
  cr->xyunits = 1e9;
  cr->falsez = -1000.0;
  cr->zunits = 1000.0;
  cr->falsem = -5.0;
  cr->munits = 0.1;
  cr->xycluster_tol = 1e-9;
  cr->zcluster_tol = 0.001;
  // Zero on purpose: the equality table sets this tolerance to -1.0 and expects it to count as the
  // same.
  cr->mcluster_tol = 0.0;
  cr->srid = 7;
  cr->object_flags = 3;
  cr->precision = 64;
  std::strcpy(cr->srtext, "EPSG:4326");
  return cr;
}

// A new reference has units of 0, so it needs a setter before its ranges can be asked for.
TEST(HxCoordRef, CreateGivesDefaults) {
  CoordRefPtr cr = make_ref();
  EXPECT_EQ(0.0, cr->falsex);
  EXPECT_EQ(0.0, cr->xyunits);
  EXPECT_EQ(64, cr->precision);
  EXPECT_EQ(0, cr->srid);
  EXPECT_EQ('\0', cr->srtext[0]);
  EXPECT_EQ(HX_INVALID_POINTER, HxCoordRefCreate(nullptr));
  HxCoordRefFree(nullptr);  // accepted
}

TEST(HxCoordRef, RoundingHelpers) {
  EXPECT_DOUBLE_EQ(0.001, HxsCalcCRound(1000.0));
  EXPECT_DOUBLE_EQ(0.0005, HxsCalcHalfSU(HxsCalcCRound(1000.0)));
  // Units of 0, below 0 or NaN must give 0, not an infinite, negative or NaN rounding value.
  EXPECT_EQ(0.0, HxsCalcCRound(0.0));
  EXPECT_EQ(0.0, HxsCalcCRound(-3.0));
  EXPECT_EQ(0.0, HxsCalcCRound(std::numeric_limits<double>::quiet_NaN()));
}

TEST(HxCoordRef, SettersKeepTheDerivedValues) {
  CoordRefPtr cr = make_ref();
  // Units of 1000 make one system unit 0.001 wide, and half of that is 0.0005.
  ASSERT_EQ(0, HxCoordRefSetXY(cr.get(), 1.0, 2.0, 1000.0));
  EXPECT_DOUBLE_EQ(0.001, cr->xyround);
  EXPECT_DOUBLE_EQ(0.0005, cr->xyhalfsu);
  // units below 1.0 give no rounding values (the layer cache's rule)
  ASSERT_EQ(0, HxCoordRefSetZ(cr.get(), 0.0, 0.5));
  EXPECT_EQ(0.0, cr->zround);
  EXPECT_EQ(0.0, cr->zhalfsu);
  ASSERT_EQ(0, HxCoordRefSetM(cr.get(), -1.0, 10.0));
  EXPECT_DOUBLE_EQ(0.1, cr->mround);
  double f = 0, u = 0, g = 0;
  ASSERT_EQ(0, HxCoordRefGetXY(cr.get(), &f, &g, &u));
  EXPECT_EQ(1.0, f);
  EXPECT_EQ(2.0, g);
  EXPECT_EQ(1000.0, u);
  ASSERT_EQ(0, HxCoordRefGetM(cr.get(), &f, &u));
  EXPECT_EQ(-1.0, f);
  EXPECT_EQ(10.0, u);
  // Each refused call fails in the checks that precede the first write, which the last line
  // confirms for xyunits.
  EXPECT_EQ(HX_INVALID_PARAMETER, HxCoordRefSetXY(cr.get(), 0, 0, 0.0));
  EXPECT_EQ(HX_INVALID_PARAMETER, HxCoordRefSetZ(cr.get(), std::numeric_limits<double>::infinity(), 1.0));
  EXPECT_EQ(HX_INVALID_PARAMETER, HxCoordRefSetPrecision(cr.get(), 48));
  EXPECT_EQ(1000.0, cr->xyunits);  // unchanged by the refused call
}

// The upper end is the origin plus the largest system value over units: 2^53 - 1 at 64 bits, 2^31
// - 1 at 32 bits. With units of 1e6 the 32-bit range ends at 1967.483647.
TEST(HxCoordRef, RangesFollowPrecision) {
  CoordRefPtr cr = make_ref();
  ASSERT_EQ(0, HxCoordRefSetXY(cr.get(), -180.0, -90.0, 1e6));
  HxShapeEnvelope env;
  ASSERT_EQ(0, HxCoordRefGetXYEnvelope(cr.get(), &env));
  EXPECT_EQ(-180.0, env.minx);
  EXPECT_EQ(-90.0, env.miny);
  EXPECT_DOUBLE_EQ(-180.0 + 9007199254740991.0 / 1e6, env.maxx);
  // Only the precision changes here; the units of 1e6 stay, so the same reference now covers a
  // much smaller range.
  ASSERT_EQ(0, HxCoordRefSetPrecision(cr.get(), 32));
  ASSERT_EQ(0, HxCoordRefGetXYEnvelope(cr.get(), &env));
  EXPECT_DOUBLE_EQ(-180.0 + 2147483647.0 / 1e6, env.maxx);
  double lo, hi;
  EXPECT_EQ(HX_INVALID_COORDREF, HxCoordRefGetZRange(cr.get(), &lo, &hi));  // z units unset
}

// The origin is the lower end, and the units are the largest power of ten that keeps the span
// within the limit. The precision is switched between steps because it sets that limit.
TEST(HxCoordRef, ByRangeChoosesOriginAndPowerOfTenUnits) {
  CoordRefPtr cr = make_ref();
  ASSERT_EQ(0, HxCoordRefSetZByRange(cr.get(), -100.0, 9000.0));
  EXPECT_EQ(-100.0, cr->falsez);
  EXPECT_EQ(1e11, cr->zunits);  // 9100 * 1e12 = 9.1e15 passes 2^53 - 1; 9100 * 1e11 does not
  double lo, hi;
  ASSERT_EQ(0, HxCoordRefGetZRange(cr.get(), &lo, &hi));
  // The range read back must still include the requested maximum.
  EXPECT_LE(9000.0, hi);
  ASSERT_EQ(0, HxCoordRefSetPrecision(cr.get(), 32));
  ASSERT_EQ(0, HxCoordRefSetMByRange(cr.get(), 0.0, 1000.0));
  EXPECT_EQ(1e6, cr->munits);  // 1000 * 1e6 = 1e9 <= 2^31 - 1
  const HxShapeEnvelope env{-180.0, -90.0, 180.0, 90.0};
  ASSERT_EQ(0, HxCoordRefSetPrecision(cr.get(), 64));
  ASSERT_EQ(0, HxCoordRefSetXYByEnvelope(cr.get(), &env));
  EXPECT_EQ(-180.0, cr->falsex);
  EXPECT_EQ(-90.0, cr->falsey);
  EXPECT_EQ(1e13, cr->xyunits);  // fits the 360-wide side
  // A lower end above the upper one is refused, here for a single range and below for both axes of
  // an envelope.
  EXPECT_EQ(HX_INVALID_PARAMETER, HxCoordRefSetZByRange(cr.get(), 5.0, 1.0));
  const HxShapeEnvelope inverted{1, 1, 0, 0};
  EXPECT_EQ(HX_INVALID_PARAMETER, HxCoordRefSetXYByEnvelope(cr.get(), &inverted));
}

TEST(HxCoordRef, DuplicateCopiesValuesAndText) {
  CoordRefPtr src = full_ref();
  CoordRefPtr dst = make_ref();
  // srid is checked separately below, because HxCoordRefIsEqual ignores it.
  ASSERT_EQ(0, HxCoordRefDuplicate(src.get(), dst.get()));
  EXPECT_EQ(1, HxCoordRefIsEqual(src.get(), dst.get()));
  EXPECT_EQ(src->srid, dst->srid);
  EXPECT_STREQ("EPSG:4326", dst->srtext);
  // The copy is independent: changing it leaves the source alone.
  dst->srtext[0] = 'X';
  EXPECT_STREQ("EPSG:4326", src->srtext);
  EXPECT_EQ(HX_INVALID_POINTER, HxCoordRefDuplicate(nullptr, dst.get()));
}

// The source has a filled cache when it is copied, which is the case where copying the raw struct
// would share priv.
TEST(HxCoordRef, DuplicateNeverSharesTheCachedCoordinateSystem) {
  CoordRefPtr src = full_ref();
  RqCoordSys* cs_src = nullptr;
  ASSERT_EQ(0, HxCoordRefGetCoordSys(src.get(), &cs_src));
  CoordRefPtr dst = make_ref();
  ASSERT_EQ(0, HxCoordRefDuplicate(src.get(), dst.get()));
  // The copy keeps the null priv it had before, not the source's pointer.
  EXPECT_EQ(nullptr, dst->priv);
  RqCoordSys* cs_dst = nullptr;
  ASSERT_EQ(0, HxCoordRefGetCoordSys(dst.get(), &cs_dst));
  // Both objects are alive at this point, so different addresses prove that there are two of them.
  EXPECT_NE(cs_src, cs_dst);
  // Freeing both must not free one object twice (the sanitizer would tell).
}

// Each case changes one thing in the second of two identical references. The change to false x is
// only 1e-9, which shows that origins are compared without a tolerance.
TEST(HxCoordRef, EqualityTable) {
  struct Case {
    const char* what;
    std::function<void(HxCoordRef*)> change;
    int equal;
  } cases[] = {
      {"same values", [](HxCoordRef*) {}, 1},
      {"srid is not compared", [](HxCoordRef* c) { c->srid = 99; }, 1},
      {"flag word is not compared", [](HxCoordRef* c) { c->flags = 0x10; }, 1},
      {"negative tolerance counts as 0", [](HxCoordRef* c) { c->mcluster_tol = -1.0; }, 1},
      {"false x", [](HxCoordRef* c) { c->falsex += 1e-9; }, 0},
      {"xy units", [](HxCoordRef* c) { c->xyunits = 1e8; }, 0},
      {"false z", [](HxCoordRef* c) { c->falsez = 0.0; }, 0},
      {"z units", [](HxCoordRef* c) { c->zunits = 1.0; }, 0},
      {"false m", [](HxCoordRef* c) { c->falsem = 0.0; }, 0},
      {"m units", [](HxCoordRef* c) { c->munits = 1.0; }, 0},
      {"xy tolerance", [](HxCoordRef* c) { c->xycluster_tol = 2e-9; }, 0},
      {"z tolerance", [](HxCoordRef* c) { c->zcluster_tol = 0.0; }, 0},
      {"object flags", [](HxCoordRef* c) { c->object_flags = 0; }, 0},
      {"srtext", [](HxCoordRef* c) { std::strcpy(c->srtext, "EPSG:3857"); }, 0},
      {"no srtext", [](HxCoordRef* c) { c->srtext[0] = '\0'; }, 0},
  };
  for (const Case& c : cases) {
    CoordRefPtr a = full_ref();
    CoordRefPtr b = full_ref();
    c.change(b.get());
    EXPECT_EQ(c.equal, HxCoordRefIsEqual(a.get(), b.get())) << c.what;
    // The comparison must give the same answer with its operands swapped.
    EXPECT_EQ(c.equal, HxCoordRefIsEqual(b.get(), a.get())) << c.what;
  }
  CoordRefPtr a = full_ref();
  EXPECT_EQ(0, HxCoordRefIsEqual(a.get(), nullptr));
  // Two null pointers are not equal, although identical non-null pointers are.
  EXPECT_EQ(0, HxCoordRefIsEqual(nullptr, nullptr));
}

TEST(HxCoordRef, ResetReturnsToCreatedState) {
  CoordRefPtr cr = full_ref();
  RqCoordSys* cs = nullptr;
  // Fills the cache first, so that the reset has something to release; cs must not be used after
  // it.
  ASSERT_EQ(0, HxCoordRefGetCoordSys(cr.get(), &cs));
  ASSERT_EQ(0, HxsCoordRefReset(cr.get()));
  CoordRefPtr fresh = make_ref();
  EXPECT_EQ(1, HxCoordRefIsEqual(cr.get(), fresh.get()));
  // Precision, srid and priv are outside HxCoordRefIsEqual, so they need checks of their own.
  EXPECT_EQ(64, cr->precision);
  EXPECT_EQ(0, cr->srid);
  EXPECT_EQ(nullptr, cr->priv);
}

TEST(HxCoordRef, CallerHeldReferenceWorksAndResetReleasesItsCache) {
  // The braces matter: priv must start as null, since HxCoordRefGetCoordSys reads it. This struct
  // is on the stack, so it is emptied by a reset and must not go to HxCoordRefFree.
  HxCoordRef held{};
  held.xyunits = 1.0;
  std::strcpy(held.srtext, "EPSG:3857");
  int32_t id = 0;
  ASSERT_EQ(0, HxCoordRefGetId(&held, &id));
  EXPECT_EQ(3857, id);
  ASSERT_EQ(0, HxsCoordRefReset(&held));  // frees the cached system; the sanitizer checks for a leak
}

std::string description_of(const HxCoordRef* cr) {
  // The call gets no length, so the buffer has the full HX_DESCRIPTION_SIZE.
  std::string buf(HX_DESCRIPTION_SIZE, '\0');
  EXPECT_EQ(0, HxCoordRefGetDescription(cr, buf.data()));
  // Cuts off the unused zero bytes, which would otherwise make string comparisons fail.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Pins the exact format: field order, -180 without trailing zeros, 1e7 written as 10000000, and no
// ';' after the last field.
TEST(HxCoordRefDescription, KnownText) {
  CoordRefPtr cr = make_ref();
  ASSERT_EQ(0, HxCoordRefSetXY(cr.get(), -180.0, -90.0, 1e7));
  cr->srid = 4;
  std::strcpy(cr->srtext, "EPSG:4326");
  EXPECT_EQ(
      "TZCR/1;fx=-180;fy=-90;xyu=10000000;fz=0;zu=0;fm=0;mu=0;xyc=0;zc=0;mc=0;prec=64;srid=4;cs=EPSG:4326",
      description_of(cr.get()));
}

// The cases aim at what could be lost: doubles with no short decimal form, the smallest denormal,
// the sign of -0.0, values near the double limit, and semicolons or "cs=" inside srtext.
TEST(HxCoordRefDescription, RoundTripsExactly) {
  const char* wkt_with_semicolons =
      "PROJCRS[\"odd;name\",BASEGEOGCRS[\"WGS 84\",DATUM[\"World Geodetic System 1984\",ELLIPSOID[\"WGS "
      "84\",6378137,298.257223563]]],CONVERSION[\"c;1\",METHOD[\"Popular Visualisation Pseudo Mercator\"]],"
      "CS[Cartesian,2],AXIS[\"x\",east],AXIS[\"y\",north],LENGTHUNIT[\"metre\",1]];";
  struct Case {
    const char* what;
    double fx, units, tol;
    int32_t prec, srid;
    std::string cs;
  } cases[] = {
      {"epsg", -400.0, 1e9, 1e-9, 64, 1, "EPSG:4326"},
      {"awkward doubles", 0.1 + 0.2, 1.0 / 3.0, 5e-324, 32, -1, ""},
      {"wkt with ';' and 'cs=' inside", -2.0037508342789244e7, 1e4, 0.001, 64, 2147483647,
       wkt_with_semicolons},
      {"huge values", 1.7976931348623157e308, 1e-300, -0.0, 64, 0, "cs=;x=1;"},
      {"longest srtext", 1.0, 2.0, 3.0, 64, 5, std::string(HX_SRTEXT_SIZE - 1, ';')},
  };
  for (const Case& c : cases) {
    CoordRefPtr a = make_ref();
    // Direct writes bypass the setters' checks, so the extreme values reach the text unaltered.
    a->falsex = c.fx;
    a->falsey = -c.fx;
    a->xyunits = c.units;
    a->falsez = c.fx / 7.0;
    a->zunits = c.units * 3.0;
    a->falsem = -1.5;
    a->munits = 1e-3;
    a->xycluster_tol = c.tol;
    a->zcluster_tol = c.tol * 2;
    a->mcluster_tol = 0.125;
    a->precision = c.prec;
    a->srid = c.srid;
    std::strcpy(a->srtext, c.cs.c_str());
    std::string text = description_of(a.get());
    // Strictly less, as the terminator needs a byte too; the longest srtext is the case that tests
    // this.
    EXPECT_LT(text.size(), static_cast<size_t>(HX_DESCRIPTION_SIZE)) << c.what;

    CoordRefPtr b = make_ref();
    ASSERT_EQ(0, HxCoordRefSetByDescription(b.get(), text.c_str())) << c.what;
    // Relies on the ten doubles lying next to each other from falsex on. Comparing bytes also
    // tells -0.0 from 0.0, which == would not.
    EXPECT_EQ(0, std::memcmp(&a->falsex, &b->falsex, sizeof(double) * 10)) << c.what;  // bit for bit
    EXPECT_EQ(a->precision, b->precision) << c.what;
    EXPECT_EQ(a->srid, b->srid) << c.what;
    EXPECT_STREQ(a->srtext, b->srtext) << c.what;
    // Describing the copy again must give the same text.
    EXPECT_EQ(text, description_of(b.get())) << c.what;
  }
}

// The text carries only units, so the rounding values must be worked out on reading: 1000 gives
// 0.001, 0.5 is below 1.0 and gives 0, and 10 gives 0.1 with a half of 0.05.
TEST(HxCoordRefDescription, SetComputesDerivedValues) {
  CoordRefPtr cr = make_ref();
  ASSERT_EQ(0, HxCoordRefSetByDescription(
                   cr.get(), "TZCR/1;fx=0;fy=0;xyu=1000;fz=0;zu=0.5;fm=0;mu=10;xyc=0;zc=0;mc=0;prec=64;srid=0;cs="));
  EXPECT_DOUBLE_EQ(0.001, cr->xyround);
  EXPECT_EQ(0.0, cr->zround);
  EXPECT_DOUBLE_EQ(0.05, cr->mhalfsu);
  // An empty text after "cs=" is valid and means no coordinate system.
  EXPECT_EQ('\0', cr->srtext[0]);
}

TEST(HxCoordRefDescription, MalformedTextsLeaveTheReferenceUnchanged) {
  // Written just as HxCoordRefGetDescription prints it, so it can be compared directly with
  // description_of.
  const std::string good = "TZCR/1;fx=1;fy=2;xyu=3;fz=4;zu=5;fm=6;mu=7;xyc=8;zc=9;mc=10;prec=64;srid=11;cs=EPSG:4326";
  // In order: empty text, other prefix, swapped fields, missing "cs=", trailing character in a
  // number, empty number, precision other than 32 or 64, srid beyond int32_t, and a cut-off text.
  const std::string bad[] = {
      "",
      "TZCR/2;fx=1;fy=2;xyu=3;fz=4;zu=5;fm=6;mu=7;xyc=8;zc=9;mc=10;prec=64;srid=11;cs=",
      "TZCR/1;fy=2;fx=1;xyu=3;fz=4;zu=5;fm=6;mu=7;xyc=8;zc=9;mc=10;prec=64;srid=11;cs=",
      "TZCR/1;fx=1;fy=2;xyu=3;fz=4;zu=5;fm=6;mu=7;xyc=8;zc=9;mc=10;prec=64;srid=11;",
      "TZCR/1;fx=1x;fy=2;xyu=3;fz=4;zu=5;fm=6;mu=7;xyc=8;zc=9;mc=10;prec=64;srid=11;cs=",
      "TZCR/1;fx=;fy=2;xyu=3;fz=4;zu=5;fm=6;mu=7;xyc=8;zc=9;mc=10;prec=64;srid=11;cs=",
      "TZCR/1;fx=1;fy=2;xyu=3;fz=4;zu=5;fm=6;mu=7;xyc=8;zc=9;mc=10;prec=16;srid=11;cs=",
      "TZCR/1;fx=1;fy=2;xyu=3;fz=4;zu=5;fm=6;mu=7;xyc=8;zc=9;mc=10;prec=64;srid=99999999999;cs=",
      "TZCR/1;fx=1;fy=2;xyu=3",
  };
  CoordRefPtr cr = make_ref();
  ASSERT_EQ(0, HxCoordRefSetByDescription(cr.get(), good.c_str()));
  for (const std::string& text : bad) {
    EXPECT_EQ(HX_INVALID_DESCRIPTION, HxCoordRefSetByDescription(cr.get(), text.c_str())) << text;
    // An unchanged description shows that no field was written before the fault was found.
    EXPECT_EQ(good, description_of(cr.get())) << text;
  }
  // One character more than srtext can hold beside its terminator; this has its own error code.
  std::string too_long = "TZCR/1;fx=1;fy=2;xyu=3;fz=4;zu=5;fm=6;mu=7;xyc=8;zc=9;mc=10;prec=64;srid=11;cs=" +
                         std::string(HX_SRTEXT_SIZE, 'W');
  EXPECT_EQ(HX_TEXT_TOO_LONG, HxCoordRefSetByDescription(cr.get(), too_long.c_str()));
  EXPECT_EQ(good, description_of(cr.get()));
  EXPECT_EQ(HX_INVALID_POINTER, HxCoordRefSetByDescription(cr.get(), nullptr));
}

TEST(HxCoordRefCoordSys, IdsThroughEpsg) {
  CoordRefPtr cr = make_ref();
  // Starts at -1, so the 0 expected below must have been written by the call.
  int32_t id = -1;
  ASSERT_EQ(0, HxCoordRefGetId(cr.get(), &id));
  EXPECT_EQ(0, id);  // no coordinate system
  ASSERT_EQ(0, HxCoordRefSetById(cr.get(), 3857));
  EXPECT_STREQ("EPSG:3857", cr->srtext);
  ASSERT_EQ(0, HxCoordRefGetId(cr.get(), &id));
  EXPECT_EQ(3857, id);
  EXPECT_EQ(HX_NO_COORDSYS, HxCoordRefSetById(cr.get(), 999999));
  EXPECT_EQ(HX_INVALID_PARAMETER, HxCoordRefSetById(cr.get(), 0));
  // Neither refused id may replace the text stored earlier.
  EXPECT_STREQ("EPSG:3857", cr->srtext);
}

TEST(HxCoordRefCoordSys, CacheFollowsDirectWritesOfSrtext) {
  CoordRefPtr cr = make_ref();
  std::strcpy(cr->srtext, "EPSG:4326");
  RqCoordSys* cs = nullptr;
  ASSERT_EQ(0, HxCoordRefGetCoordSys(cr.get(), &cs));
  EXPECT_EQ(1, rq_geogcs_p(cs));
  RqCoordSys* again = nullptr;
  ASSERT_EQ(0, HxCoordRefGetCoordSys(cr.get(), &again));
  // The same address shows that the second call reused the cached object.
  EXPECT_EQ(cs, again);  // cached
  std::strcpy(cr->srtext, "EPSG:3857");  // as the database layer does
  // The text no longer matches the cache, so the old object is freed and a new one built; again is
  // dangling from here on.
  ASSERT_EQ(0, HxCoordRefGetCoordSys(cr.get(), &cs));
  EXPECT_EQ(0, rq_geogcs_p(cs));
  EXPECT_EQ(3857, rq_cs_epsg(cs));
  std::strcpy(cr->srtext, "not a coordinate system");
  EXPECT_EQ(HX_NO_COORDSYS, HxCoordRefGetCoordSys(cr.get(), &cs));
  // A failed call must clear the caller's pointer, which still held the object just freed.
  EXPECT_EQ(nullptr, cs);
  cr->srtext[0] = '\0';
  EXPECT_EQ(HX_NO_COORDSYS, HxCoordRefGetCoordSys(cr.get(), &cs));
}

TEST(HxCoordRefCoordSys, SetCoordSysStoresNormalisedText) {
  RqCoordSys* cs = nullptr;
  ASSERT_EQ(RQ_OK, rq_cs_from_text("+proj=longlat +datum=WGS84 +no_defs +type=crs", &cs));
  CoordRefPtr cr = make_ref();
  ASSERT_EQ(0, HxCoordRefSetCoordSys(cr.get(), cs));
  // Freed before the text is read back, which is fine because the reference stored only text, not
  // the object.
  rq_cs_free(cs);
  // the text reads back as a coordinate system of the same kind
  RqCoordSys* back = nullptr;
  ASSERT_EQ(0, HxCoordRefGetCoordSys(cr.get(), &back));
  EXPECT_EQ(1, rq_geogcs_p(back));
  int32_t precision = 0;
  ASSERT_EQ(0, HxCoordRefGetPrecision(cr.get(), &precision));
  // Setting a coordinate system leaves the default precision alone.
  EXPECT_EQ(64, precision);
}

}  // namespace
