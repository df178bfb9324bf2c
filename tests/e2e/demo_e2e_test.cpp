// demo_e2e_test.cpp: the steps scripts/demo shows, run by the same program (tools/demo's pelmar_demo of this build)
// against a listener of the test's own: each step's answer is read from its line and checked against the
// reference it names (PostGIS's count and extent, the rows the edits give and the saved base table, GDAL's pixels
// and gdalinfo -stats), and the program must say so with its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "build_paths.h"
#include "test_gdal.h"
#include "test_listener.h"

namespace pelmar::testing {
namespace {

class DemoSteps : public ListenerBase {
 protected:
  bool spares() const override { return false; }
  void SetUp() override {
    prepare_catalog();
    ListenerBase::SetUp();
    // The program's clients ask for this instance, as the login user of the cluster (PGUSER, PGPASSWORD).
    setenv("PELMAR_DEMO_INSTANCE", inst.name.c_str(), 1);
  }

  struct Run {
    int status;
    std::string out;
  };
  // The demo program with the arguments (plain words), its output and exit status.
  Run demo(const std::vector<std::string>& args) {
    std::string command = DEMO_PROGRAM;
    for (const std::string& a : args) command += " " + a;
    Run r{-1, ""};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::printf("%s", r.out.c_str());  // the demo's lines, in the test's log
    return r;
  }
  // The groups of the pattern in the output (a failure when it is not there).
  std::vector<std::string> find(const Run& r, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(pattern))) {
      ADD_FAILURE() << "no match for " << pattern << " in:\n" << r.out;
      return std::vector<std::string>(10);
    }
    return std::vector<std::string>(m.begin(), m.end());
  }
  std::string db() { return inst.db.name(); }
};

TEST_F(DemoSteps, EachStepsAnswerIsItsReferences) {
  // A layer of squares and a spatial query through a session beside PostGIS's count.
  Run made = demo({"make-layer", db(), "demo_squares", "polygons", "20000", "9001", "9001"});
  ASSERT_EQ(made.status, 0) << made.out;
  Run r = demo({"query", port_, db(), "demo_squares"});
  EXPECT_EQ(r.status, 0) << r.out << inst.session_log();
  auto q = find(r, R"(session: (\d+) rows; PostGIS's ST_Intersects counts (\d+): (\w+))");
  EXPECT_EQ(q[1], q[2]);
  EXPECT_GT(std::atoi(q[1].c_str()), 100);
  EXPECT_EQ(q[3], "equal");
  EXPECT_EQ(q[2], one("SELECT count(*) FROM \"" + pg_settings().user + "\".demo_squares WHERE "
                      "ST_Intersects(shape, ST_MakeEnvelope(2000, 50, 2600, 150, 3857))"));

  // A buffered load, updates and deletes through a session beside PostGIS's extent and count.
  made = demo({"make-layer", db(), "demo_edits", "points", "0", "9002", "9002"});
  ASSERT_EQ(made.status, 0) << made.out;
  r = demo({"edit", port_, db(), "demo_edits"});
  EXPECT_EQ(r.status, 0) << r.out << inst.session_log();
  auto e = find(r, R"(extent \(([^)]*)\) and (\d+) rows read through a session; PostGIS's ST_Extent \(([^)]*)\) and )"
                   R"(count (\d+): (\w+))");
  EXPECT_EQ(e[1], e[3]);
  EXPECT_EQ(e[1], "5, 5, 800, 300");  // the grid's corner and the point moved out
  EXPECT_EQ(e[2], "994");
  EXPECT_EQ(e[4], "994");
  EXPECT_EQ(e[5], "equal");

  // Two versions edited by two sessions, reconciled, posted and saved: every version reads what the edits give.
  r = demo({"versions", port_, db(), "demo_versioned"});
  EXPECT_EQ(r.status, 0) << r.out << inst.session_log();
  auto v = find(r, R"(DEFAULT reads (\d+) rows, both edits give (\d+); the saved base table read by PostgreSQL )"
                   R"(holds the same: (\w+))");
  EXPECT_EQ(v[1], "6");
  EXPECT_EQ(v[2], "6");
  EXPECT_EQ(v[3], "equal");
  EXPECT_EQ(find(r, R"(DEFAULT, both posted: +(.*))")[1],
            "1 mill, 2 north school, 4 church, 5 south inn, 7 north well, 8 south barn");
  EXPECT_EQ(one("SELECT string_agg(code || ' ' || name, ', ' ORDER BY code) FROM \"" + pg_settings().user +
                "\".demo_versioned"),
            "1 mill, 2 north school, 4 church, 5 south inn, 7 north well, 8 south barn");

  // A GeoTIFF made by GDAL, loaded with its pyramid, a window read back beside GDAL's pixels, its statistics.
  if (!have_gdal()) GTEST_SKIP() << "GDAL tools not installed";
  GdalFolder folder;
  ASSERT_TRUE(folder.ok());
  r = demo({"raster", port_, db(), "demo_scenes", folder.file(".")});
  EXPECT_EQ(r.status, 0) << r.out << inst.session_log();
  auto w = find(r, R"(pyramid of (\d+) levels built by the session; a 400 x 300 window read back: (\d+) of (\d+) )"
                   R"(pixels differ from GDAL's: (\w+))");
  EXPECT_GE(std::atoi(w[1].c_str()), 2);
  EXPECT_EQ(w[2], "0");
  EXPECT_EQ(w[3], "120000");
  EXPECT_EQ(w[4], "equal");
  auto s = find(r, R"(Raster statistics by the session: min (\S+), max (\S+), mean (\S+), std dev (\S+); gdalinfo )"
                   R"(-stats: min (\S+), max (\S+), mean (\S+), std dev (\S+): (\w+))");
  for (int i = 1; i <= 4; ++i) {
    const double ours = std::atof(s[i].c_str()), gdal = std::atof(s[i + 4].c_str());
    EXPECT_NEAR(ours, gdal, 1e-3 * std::max(1.0, gdal)) << i;
  }
  EXPECT_GT(std::atof(s[4].c_str()), 10);  // a surface, not a constant
  EXPECT_EQ(s[9], "equal");

  // The geocoding step runs the worked example program, which geocode_example_e2e_test.cpp runs and checks as the
  // demo does.
}

}  // namespace
}  // namespace pelmar::testing
