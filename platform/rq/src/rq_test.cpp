// rq_test.cpp: coordinate systems from codes and texts, their kind and units, x/y-ordered transformations.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rq/rq.h"

namespace {

// A unique_ptr calls its deleter just for a non-null pointer, so a CsPtr left empty by a failed
// creation frees nothing. Raw pointers from get() stay usable only while the CsPtr that owns them
// lives.
struct CsDeleter {
  void operator()(RqCoordSys* cs) const { rq_cs_free(cs); }
};
using CsPtr = std::unique_ptr<RqCoordSys, CsDeleter>;

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result. After a failure
// the CsPtr may be empty, which is why several callers test it with ASSERT_TRUE before going on.
CsPtr from_epsg(int32_t code) {
  RqCoordSys* cs = nullptr;
  EXPECT_EQ(RQ_OK, rq_cs_from_epsg(code, &cs)) << code;
  return CsPtr(cs);
}

CsPtr from_text(const char* text) {
  RqCoordSys* cs = nullptr;
  EXPECT_EQ(RQ_OK, rq_cs_from_text(text, &cs)) << text;
  return CsPtr(cs);
}

// One point (x, y) taken from one system into another lands within `tolerance` of `want`.
void expect_point_transformed(const RqCoordSys* from, const RqCoordSys* to, std::pair<double, double> point,
                              std::pair<double, double> want, double tolerance) {
  RqTransform* t = nullptr;
  // A failed ASSERT leaves this helper but not the test that called it; it also keeps the steps
  // below from running without a transformation.
  ASSERT_EQ(RQ_OK, rq_transform_create(from, to, &t));
  // The results are written over the inputs. The point was passed by value, so the caller's
  // numbers stay as they were.
  EXPECT_EQ(RQ_OK, rq_transform(t, 1, &point.first, &point.second, nullptr));
  EXPECT_NEAR(want.first, point.first, tolerance);
  EXPECT_NEAR(want.second, point.second, tolerance);
  rq_transform_free(t);
}

std::string text_of(const RqCoordSys* cs) {
  // The reported length leaves out the terminator, so one byte is added for it and cut off again
  // below: "EPSG:4326" has length 9, is written into 10 bytes and is returned as 9.
  std::string buf(rq_cs_text_length(cs) + 1, '\0');
  EXPECT_EQ(RQ_OK, rq_cs_to_text(cs, buf.data(), buf.size()));
  buf.resize(buf.size() - 1);
  return buf;
}

TEST(RqCoordSys, KindAndUnitTable) {
  struct Case {
    int32_t code;
    int geographic;
    const char* unit;
    // Radians per unit for angles, metres per unit for lengths. A grad is 1/400 of a circle, hence
    // pi / 200, about 0.015708.
    double factor;
  } cases[] = {
      {4326, 1, "degree", M_PI / 180.0},
      {4269, 1, "degree", M_PI / 180.0},
      {4807, 1, "grad", M_PI / 200.0},  // NTF (Paris), in grads
      {3857, 0, "metre", 1.0},
      {32633, 0, "metre", 1.0},
      {2263, 0, "US survey foot", 1200.0 / 3937.0},  // NY Long Island, US feet
      {4979, 1, "degree", M_PI / 180.0},  // geographic 3D
  };
  for (const Case& c : cases) {
    CsPtr cs = from_epsg(c.code);
    ASSERT_TRUE(cs) << c.code;
    EXPECT_EQ(c.geographic, rq_geogcs_p(cs.get())) << c.code;
    const RqUnit* unit = c.geographic ? rq_geogcs_unit(cs.get()) : rq_projcs_unit(cs.get());
    ASSERT_NE(nullptr, unit) << c.code;
    EXPECT_STREQ(c.unit, unit->name) << c.code;
    // The tolerance is tight enough to tell neighbouring units apart: the US survey foot (1200 /
    // 3937, about 0.3048006 m) and the international foot (0.3048 m) differ by about 6e-7.
    EXPECT_NEAR(c.factor, rq_unit_factor(unit), 1e-15) << c.code;
    EXPECT_EQ(c.geographic ? RQ_UNIT_ANGULAR : RQ_UNIT_LINEAR, unit->kind) << c.code;
    // the other question has no answer
    EXPECT_EQ(nullptr, c.geographic ? rq_projcs_unit(cs.get()) : rq_geogcs_unit(cs.get())) << c.code;
    EXPECT_EQ(c.code, rq_cs_epsg(cs.get()));
    EXPECT_EQ("EPSG:" + std::to_string(c.code), text_of(cs.get()));
  }
}

TEST(RqCoordSys, NullAndUnknownInputs) {
  // A non-null marker that is never dereferenced. The null found after the first failing call must
  // then have been written by that call.
  RqCoordSys* cs = reinterpret_cast<RqCoordSys*>(1);
  EXPECT_EQ(RQ_INVALID_ARGUMENT, rq_cs_from_epsg(0, &cs));
  EXPECT_EQ(nullptr, cs);
  EXPECT_EQ(RQ_UNKNOWN_CS, rq_cs_from_epsg(999999, &cs));
  EXPECT_EQ(RQ_UNKNOWN_CS, rq_cs_from_text("not a crs", &cs));
  EXPECT_EQ(RQ_UNKNOWN_CS, rq_cs_from_text("+proj=merc", &cs));  // an operation, not a CRS
  EXPECT_EQ(RQ_INVALID_ARGUMENT, rq_cs_from_text("", &cs));
  EXPECT_EQ(RQ_INVALID_ARGUMENT, rq_cs_from_text(nullptr, &cs));
  EXPECT_EQ(RQ_INVALID_ARGUMENT, rq_cs_from_text("EPSG:4326", nullptr));
  EXPECT_EQ(0, rq_geogcs_p(nullptr));
  EXPECT_EQ(nullptr, rq_geogcs_unit(nullptr));
  EXPECT_EQ(0.0, rq_unit_factor(nullptr));
  rq_cs_free(nullptr);
}

// A text read again gives a handle of its own with the same answers (the first one made is kept for the process):
// freeing either leaves the other whole, and a text that fails fails again.
TEST(RqCoordSys, TheSameTextAgainIsAHandleOfItsOwn) {
  for (const char* text : {"EPSG:4326", "EPSG:3857", "+proj=tmerc +lon_0=13.1 +ellps=GRS80 +units=m +type=crs"}) {
    CsPtr first = from_text(text);
    ASSERT_TRUE(first) << text;
    // The answers are copied into values of the test's own, so the comparisons made after the
    // first handle is freed read nothing from it.
    const std::string first_text = text_of(first.get());
    const int32_t epsg = rq_cs_epsg(first.get());
    const int geographic = rq_geogcs_p(first.get());
    auto unit_of = [](const RqCoordSys* cs) {
      const RqUnit* u = rq_geogcs_p(cs) ? rq_geogcs_unit(cs) : rq_projcs_unit(cs);
      // A std::string must not be built from a null pointer, so a missing unit gets a text that
      // can still be compared.
      return u != nullptr ? std::string(u->name) : std::string("(none)");
    };
    const std::string unit = unit_of(first.get());
    CsPtr again = from_text(text);
    ASSERT_TRUE(again) << text;
    // Compared while both handles are alive. Once the first is freed, its address could be given
    // out again and the comparison would prove nothing.
    EXPECT_NE(first.get(), again.get());
    first.reset();
    EXPECT_EQ(text_of(again.get()), first_text) << text;
    EXPECT_EQ(rq_cs_epsg(again.get()), epsg) << text;
    EXPECT_EQ(rq_geogcs_p(again.get()), geographic) << text;
    EXPECT_EQ(unit_of(again.get()), unit) << text;
  }
  // The second round asks for a text that has already failed once; the answer must be the same
  // error again, with no handle.
  for (int round = 0; round < 2; ++round) {
    RqCoordSys* cs = nullptr;
    EXPECT_EQ(RQ_UNKNOWN_CS, rq_cs_from_text("EPSG:999999", &cs)) << round;
    EXPECT_EQ(nullptr, cs);
  }
}

TEST(RqCoordSys, WktIsIdentifiedAsEpsgWhenPROJIsSure) {
  CsPtr mercator = from_epsg(3857);
  std::string wkt2 = "";
  {
    // A WKT2 text without any identifier of the same system.
    wkt2 =
        "PROJCRS[\"WGS 84 / Pseudo-Mercator\",BASEGEOGCRS[\"WGS 84\",DATUM[\"World Geodetic System 1984\","
        "ELLIPSOID[\"WGS 84\",6378137,298.257223563,LENGTHUNIT[\"metre\",1]]],PRIMEM[\"Greenwich\",0,"
        "ANGLEUNIT[\"degree\",0.0174532925199433]]],CONVERSION[\"Popular Visualisation Pseudo-Mercator\","
        "METHOD[\"Popular Visualisation Pseudo Mercator\",ID[\"EPSG\",1024]],PARAMETER[\"Latitude of natural "
        "origin\",0,ANGLEUNIT[\"degree\",0.0174532925199433]],PARAMETER[\"Longitude of natural origin\",0,"
        "ANGLEUNIT[\"degree\",0.0174532925199433]],PARAMETER[\"False easting\",0,LENGTHUNIT[\"metre\",1]],"
        "PARAMETER[\"False northing\",0,LENGTHUNIT[\"metre\",1]]],CS[Cartesian,2],AXIS[\"easting (X)\",east,"
        "ORDER[1],LENGTHUNIT[\"metre\",1]],AXIS[\"northing (Y)\",north,ORDER[2],LENGTHUNIT[\"metre\",1]]]";
  }
  CsPtr cs = from_text(wkt2.c_str());
  ASSERT_TRUE(cs);
  // The one identifier in the text belongs to the projection method (1024), so 3857 cannot be read
  // from it and has to come from matching the definition.
  EXPECT_EQ(3857, rq_cs_epsg(cs.get()));
  EXPECT_EQ("EPSG:3857", text_of(cs.get()));
}

TEST(RqCoordSys, UnidentifiedSystemNormalisesToOneLineWkt2) {
  CsPtr cs = from_text("+proj=tmerc +lat_0=0 +lon_0=13.1 +k=0.9996 +x_0=512345 +y_0=0 +ellps=GRS80 "
                       "+units=m +no_defs +type=crs");
  ASSERT_TRUE(cs);
  // 0 means that no EPSG code was found; the text form is then the full WKT2 rather than "EPSG:"
  // and a number.
  EXPECT_EQ(0, rq_cs_epsg(cs.get()));
  std::string text = text_of(cs.get());
  // rfind with position 0 can match only at the very start, which makes this a test for the
  // prefix.
  EXPECT_EQ(0u, text.rfind("PROJCRS[", 0)) << text;
  EXPECT_EQ(std::string::npos, text.find('\n'));
  // and the text reads back as the same kind of system
  CsPtr again = from_text(text.c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(0, rq_geogcs_p(again.get()));
  // Writing, reading and writing again must give the identical text, so the normalised form is
  // stable.
  EXPECT_EQ(text, text_of(again.get()));
  char small[8];
  // Eight bytes cannot hold even the opening "PROJCRS[", which needs nine with its terminator. The
  // call must refuse rather than cut the text.
  EXPECT_EQ(RQ_INVALID_ARGUMENT, rq_cs_to_text(cs.get(), small, sizeof small));
}

TEST(RqTransform, Wgs84ToWebMercatorInXYOrder) {
  CsPtr geo = from_epsg(4326);
  CsPtr merc = from_epsg(3857);
  RqTransform* t = nullptr;
  ASSERT_EQ(RQ_OK, rq_transform_create(geo.get(), merc.get(), &t));
  // x = longitude, y = latitude, although EPSG:4326 lists latitude first
  double x[2] = {13.4050, -180.0};
  double y[2] = {52.5200, 0.0};
  // Both points go through one call and are replaced in place: x[i] and y[i] are degrees before it
  // and metres after it.
  ASSERT_EQ(RQ_OK, rq_transform(t, 2, x, y, nullptr));
  EXPECT_NEAR(1492237.774083832, x[0], 1e-6);
  EXPECT_NEAR(6894699.801282422, y[0], 1e-6);
  EXPECT_NEAR(-20037508.342789244, x[1], 1e-6);
  EXPECT_NEAR(0.0, y[1], 1e-6);
  rq_transform_free(t);

  // and back
  expect_point_transformed(merc.get(), geo.get(), {1492237.774083832, 6894699.801282422}, {13.4050, 52.5200}, 1e-9);
}

TEST(RqTransform, FailuresAreReported) {
  CsPtr geo = from_epsg(4326);
  CsPtr merc = from_epsg(3857);
  RqTransform* t = nullptr;
  ASSERT_EQ(RQ_OK, rq_transform_create(geo.get(), merc.get(), &t));
  double x = 0.0, y = 100.0;  // no such latitude
  EXPECT_EQ(RQ_TRANSFORM_FAILED, rq_transform(t, 1, &x, &y, nullptr));
  // With a count of 0 the arrays are not needed and null is accepted; the next call shows that one
  // point with a null x is refused.
  EXPECT_EQ(RQ_OK, rq_transform(t, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(RQ_INVALID_ARGUMENT, rq_transform(t, 1, nullptr, &y, nullptr));
  // another thread may not use this thread's transformation
  int other = RQ_OK;
  // Joined at once, so the two threads never use the transformation at the same time: the refusal
  // is about which thread calls, not about a race. The join also makes it correct to read the
  // result afterwards.
  std::thread([&] {
    double ox = 1.0, oy = 1.0;
    other = rq_transform(t, 1, &ox, &oy, nullptr);
  }).join();
  EXPECT_EQ(RQ_INVALID_ARGUMENT, other);
  rq_transform_free(t);
  // The variable still holds the address freed above, so the null check that follows proves that a
  // failed creation clears it.
  EXPECT_EQ(RQ_INVALID_ARGUMENT, rq_transform_create(nullptr, merc.get(), &t));
  EXPECT_EQ(nullptr, t);
}

TEST(RqTransform, HandlesAreUsableFromOtherThreads) {
  CsPtr geo = from_epsg(4326);
  CsPtr merc = from_epsg(3857);
  double results[4] = {};
  std::thread workers[4];
  for (int i = 0; i < 4; ++i) {
    // The coordinate systems are shared by the workers, while each one creates, uses and frees its
    // own transformation, which is tied to its thread. The index is captured by value because the
    // loop goes on changing it; each worker writes just its own result slot, so no lock is needed.
    workers[i] = std::thread([&, i] {
      RqTransform* t = nullptr;
      if (rq_transform_create(geo.get(), merc.get(), &t) != RQ_OK) return;
      double x = 10.0 * i, y = 0.0;
      if (rq_transform(t, 1, &x, &y, nullptr) == RQ_OK) results[i] = x;
      rq_transform_free(t);
    });
  }
  for (auto& w : workers) w.join();
  // Web Mercator x grows linearly with longitude: worker 3 takes 30 degrees, and
  // 20037508.342789244 * 30 / 180 is about 3339584.7238. A worker that failed leaves 0 in its
  // slot.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(20037508.342789244 * (10.0 * i) / 180.0, results[i], 1e-6) << i;
}

// Whether a file whose name begins with PROJ's SONAME is mapped into this process.
bool proj_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.rfind('/');
    // Only the start of the file name is compared, since the mapped file's name may go on after
    // the SONAME with further version digits. Mappings without a path have no slash and are
    // skipped.
    if (slash != std::string::npos && line.compare(slash + 1, std::strlen(RQ_PROJ_SONAME), RQ_PROJ_SONAME) == 0)
      return true;
  }
  return false;
}

// Marks the child process. Without it the child would take the parent's branch and start another
// child, without end.
constexpr const char* kLoadChildVar = "RQ_TEST_LOAD_CHILD";

// PROJ is loaded by the first call that needs it, not at start nor by calls answered without it. Another test
// of this program may have loaded it already, so the checks run in a fresh copy of the program.
TEST(RqLoading, ProjIsMappedOnFirstUse) {
  if (std::getenv(kLoadChildVar) == nullptr) {
    // Limits the child to this one test, so no other test can load PROJ there first.
    std::string filter = "--gtest_filter=RqLoading.ProjIsMappedOnFirstUse";
    std::string program = "/proc/self/exe";
    char* argv[] = {program.data(), filter.data(), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kLoadChildVar) + "=1");
    // The pointers are collected only once env_text is complete: a growing vector moves its
    // strings, and pointers taken earlier could be left dangling.
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // An exit status exists only after a normal exit, so a child killed by a signal has to be
    // caught here first.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the checks failed in the child; its output is above";
    // The parent stops here, because PROJ may already be mapped in its own process and the checks
    // below would then mean nothing.
    return;
  }
  ASSERT_FALSE(proj_mapped()) << RQ_PROJ_SONAME << " is mapped at start";
  // answered from the arguments alone
  RqCoordSys* none = nullptr;
  EXPECT_EQ(RQ_INVALID_ARGUMENT, rq_cs_from_epsg(0, &none));
  EXPECT_EQ(RQ_INVALID_ARGUMENT, rq_cs_from_text("", &none));
  RqTransform* no_t = nullptr;
  EXPECT_EQ(RQ_INVALID_ARGUMENT, rq_transform_create(nullptr, nullptr, &no_t));
  EXPECT_EQ(0, rq_geogcs_p(nullptr));
  ASSERT_FALSE(proj_mapped()) << RQ_PROJ_SONAME << " is mapped before any call needs it";

  // The first call here that needs PROJ. The checks that expect it unmapped must stay above this
  // line.
  CsPtr geo = from_epsg(4326);
  ASSERT_TRUE(geo);
  EXPECT_TRUE(proj_mapped()) << RQ_PROJ_SONAME << " is not mapped after a coordinate system was made";
  EXPECT_EQ(1, rq_geogcs_p(geo.get()));
  EXPECT_EQ("EPSG:4326", text_of(geo.get()));
  CsPtr merc = from_epsg(3857);
  expect_point_transformed(geo.get(), merc.get(), {13.4050, 52.5200}, {1492237.774083832, 6894699.801282422}, 1e-6);
}

}  // namespace
