// geocode_example_e2e_test.cpp: the worked example of the README run as a user runs it, against a listener, an
// instance's home laid out as the README says and the private cluster: every step's line and what it answers, a
// second run over the first one's tables, and a home without the location functions refused with the step named.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "build_paths.h"
#include "hx/hx.h"
#include "street_layer.h"
#include "test_program.h"
#include "test_query_session.h"
#include "town_locator.h"
#include "tze/tze_client_location.h"
#include "town_variant_scores.h"

namespace {

namespace fs = std::filesystem;

// The example program with `args`, its standard output and error together.
pelmar::testing::ProgramRun run_example(const std::vector<std::string>& args) {
  return pelmar::testing::run_program(GEOCODE_EXAMPLE_PROGRAM, args);
}

class GeocodeExample : public pelmar::testing::QuerySession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuerySession::SetUp());
    prepare_catalog(user);
    // The login for the client and for viabuild, as a user sets them.
    const auto& pg = pelmar::testing::pg_settings();
    setenv("PGUSER", pg.user.c_str(), 1);
    setenv("PGPASSWORD", pg.password.c_str(), 1);
  }
  // The home as the README lays it out: the location functions in ssa/, the shipped rules in geocode/.
  void lay_home() {
    fs::create_directories(inst.home + "/ssa");
    fs::copy_file(PLACESVC_PLUGIN, inst.home + "/ssa/libplacesvc.so", fs::copy_options::overwrite_existing);
    ASSERT_EQ(placesvc_test::lay_rules(inst.home, ADDRFIND_GEOCODE_DIR), "");
  }
  std::vector<std::string> args() const {
    return {"--port", port_, "--instance", inst.name, "--database", inst.db.name(), "--home", inst.home,
            "--viabuild", VIABUILD_PROGRAM};
  }
};

// The line of the output that starts with `start` ("" when none).
std::string line_of(const std::string& output, const std::string& start) {
  size_t at = output.find("\n" + start);
  if (output.compare(0, start.size(), start) == 0) at = 0;
  else if (at != std::string::npos) ++at;
  else return "";
  return output.substr(at, output.find('\n', at) - at);
}

TEST_F(GeocodeExample, EveryStepAnswersAndASecondRunDoesTheSame) {
  ASSERT_NO_FATAL_FAILURE(lay_home());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first run" : "second run");
    const pelmar::testing::ProgramRun r = run_example(args());
    ASSERT_EQ(r.exit_code, 0) << r.output << inst.session_log();
    EXPECT_EQ(r.output.find("FAILED"), std::string::npos) << r.output;
    EXPECT_NE(line_of(r.output, "street layer example_streets: 8 segments"), "") << r.output;
    EXPECT_NE(line_of(r.output, "street file by viabuild: 8 segments written to " + inst.home +
                                    "/etc/example_streets.via"),
              "")
        << r.output;
    EXPECT_NE(line_of(r.output, "locators defined and validated"), "") << r.output;
    // Each address: status, score and position, the same from both locators.
    struct Want {
      const char* address;
      std::regex answer;
    };
    // Scores, from the shipped rules' weights: every part of an exact address agrees (the parts these streets lack,
    // directions and prefix types, are typed nowhere either and left out), so it scores 100. Positions: interpolated
    // along the block and put 0.00005 degrees to the number's side (east-west scaled by the cosine of the latitude).
    using namespace addrfind_test;
    // LINCON against LINCOLN: six letters alike, in order, of six and seven: 300 + 257 + 300 = 857 of 900. N Lincoln
    // Ave lacks a prefix type and a suffix direction, Main St and Elm St a prefix direction too.
    const std::string misspelt = std::to_string(address_score(kNameAgree - near_name_weight(857), kPt | kSd));
    const std::string no_zip = std::to_string(address_score(kZipAgree, kPd | kPt | kSd));
    const Want wants[] = {
        {"150 Main St, Millbrook 62701", std::regex(R"(: M score 100 at \(-89\.648980, 39\.779950\) "150 MAIN ST, MILLBROOK, 62701, IL")")},
        {"250 Oak Avenue, Millbrook 62701", std::regex(R"(: M score 100 at \(-89\.647935, 39\.781020\) "250 OAK AVE, MILLBROOK, 62701, IL")")},
        // Misspelt: found, the name earning part of its agreement.
        {"125 N Lincon Ave, Millbrook 62701",
         std::regex(": M score " + misspelt + R"( at \(-89\.650065, 39\.778490\) "125 N LINCOLN AVE)")},
        // The junction of the two streets, at their common node.
        {"Main St & Oak Ave, Millbrook 62701", std::regex(R"(: M score 100 at \(-89\.648000, 39\.780000\) "MAIN ST & OAK AVE, MILLBROOK, 62701, IL")")},
        // No ZIP: found by its city, the ZIP's agreement not earned.
        {"213 Elm St, Millbrook", std::regex(": M score " + no_zip + R"( at \(-89\.647755, 39\.782050\) "213 ELM ST)")},
    };
    for (const Want& w : wants) {
      const std::string line = line_of(r.output, std::string("locate \"") + w.address + "\"");
      EXPECT_TRUE(std::regex_search(line, w.answer)) << line << "\n" << r.output;
      EXPECT_NE(line.find("(the table locator: the same)"), std::string::npos) << line;
    }
    // The table: the five addresses located where the single locates put them, and one on no street unmatched.
    EXPECT_NE(line_of(r.output, "table locate of example_addresses into example_located: 7 rows, 5 matched"), "")
        << r.output;
    EXPECT_NE(r.output.find("  row 6 \"12 Nowhere Ln\": U score 0, no position\n"), std::string::npos) << r.output;
    // Beyond every range of its street: only the house number disagrees, which leaves both blocks of Main St above
    // the minimum score with one score: a tie, without a position.
    ASSERT_GE(address_score(kHnAgree - kHnDisagree, kPd | kPt | kSd), 60);
    EXPECT_NE(r.output.find("  row 7 \"958 Main St\": T score 0, no position\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  row 1 \"150 Main St\": M score 100 at (-89.648980, 39.779950)"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("  row 4 \"Main St & Oak Ave\": M score 100 at (-89.648000, 39.780000)"),
              std::string::npos)
        << r.output;
    const std::string reverse = line_of(r.output, "reverse locate (-89.648980, 39.779950): \"150 MAIN ST");
    EXPECT_NE(reverse.find("at (-89.648980, 39.779950)"), std::string::npos) << r.output;
    EXPECT_NE(reverse.find("(the table locator: the same)"), std::string::npos) << reverse;
  }
  // What the example made is there to look at.
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + ".example_streets"), 8);
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + ".example_located"), 7);
}

// A fresh database holds no schema of the login's yet: the example's first step (dropping what an earlier run left)
// finds no table, and its first table makes the schema, with nothing made by hand.
TEST_F(GeocodeExample, RunsOnADatabaseWithoutTheLoginsSchema) {
  ASSERT_NO_FATAL_FAILURE(lay_home());
  inst.db.exec("DROP SCHEMA IF EXISTS \"" + user + "\" CASCADE");
  const pelmar::testing::ProgramRun r = run_example(args());
  ASSERT_EQ(r.exit_code, 0) << r.output << inst.session_log();
  EXPECT_EQ(r.output.find("FAILED"), std::string::npos) << r.output;
  EXPECT_EQ(one("SELECT count(*) FROM pg_namespace WHERE nspname = '" + user + "'"), "1");
}

// A login that may not make its own schema: the failed step carries the session's words, which say what the
// administrator does, not the bare code alone.
TEST_F(GeocodeExample, AFailedStepPrintsTheSessionsWords) {
  ASSERT_NO_FATAL_FAILURE(lay_home());
  const std::string login = "geo_no_create_" + std::to_string(getpid());
  inst.db.exec("DROP ROLE IF EXISTS " + login);
  inst.db.exec("CREATE ROLE " + login + " LOGIN PASSWORD 'pw-" + login + "'");
  setenv("PGUSER", login.c_str(), 1);
  setenv("PGPASSWORD", ("pw-" + login).c_str(), 1);
  const pelmar::testing::ProgramRun r = run_example(args());
  inst.db.exec("DROP ROLE " + login);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  const std::string failed =
      line_of(r.output, "FAILED the street layer example_streets: -25 (Insufficient permissions)");
  EXPECT_NE(failed.find("CREATE SCHEMA \"" + login + "\" AUTHORIZATION \"" + login + "\""), std::string::npos)
      << r.output;
  EXPECT_NE(failed.find("CREATE ON DATABASE \"" + inst.db.name() + "\""), std::string::npos) << r.output;
}

TEST_F(GeocodeExample, RefusesAHomeWithoutTheLocationFunctionsAndABadCommandLine) {
  pelmar::testing::ProgramRun r = run_example(args());
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("FAILED the instance's home: " + inst.home + "/ssa/libplacesvc.so is missing"),
            std::string::npos)
      << r.output;
  r = run_example({"--port", port_});
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_NE(r.output.find("usage: geocode_example"), std::string::npos) << r.output;
}

}  // namespace

// Issue 65: reverse locates of the example's two locators at the points where a user found them naming what is not
// there: a junction of two streets that never meet (streets of two nodes as near as one another), a junction named by
// one street, a point on a node answered once per segment, and an empty address far from every street.
TEST_F(GeocodeExample, ReverseLocatesNameOnlyWhatIsThere) {
  ASSERT_NO_FATAL_FAILURE(lay_home());
  const pelmar::testing::ProgramRun r = run_example(args());
  ASSERT_EQ(r.exit_code, 0) << r.output << inst.session_log();
  open_stream();
  // The example's blocks: Main St and Elm St run east, N Lincoln Ave and Oak Ave north; the nodes where each pair
  // meets.
  const std::map<std::pair<int, int>, std::set<std::string>> nodes = {
      {{-89650, 39780}, {"MAIN ST", "N LINCOLN AVE"}}, {{-89648, 39780}, {"MAIN ST", "OAK AVE"}},
      {{-89650, 39782}, {"ELM ST", "N LINCOLN AVE"}},  {{-89648, 39782}, {"ELM ST", "OAK AVE"}}};
  auto node_at = [&](double x, double y) -> const std::set<std::string>* {
    auto it = nodes.find({static_cast<int>(std::lround(x * 1000)), static_cast<int>(std::lround(y * 1000))});
    return it != nodes.end() && std::fabs(x * 1000 - it->first.first) < 1e-3 &&
                   std::fabs(y * 1000 - it->first.second) < 1e-3
               ? &it->second
               : nullptr;
  };
  const std::string infos[] = {geocode_example::locator_info(geocode_example::street_file_locator("example_streets.via")),
                               geocode_example::locator_info(geocode_example::table_locator("example_streets"))};
  struct Case {
    double x, y;
    int16_t intersections;
    size_t rows, table_rows;  // the street file's and the table locator's
  } cases[] = {
      {0, 0, 0, 0, 0}, {179.9, 89.9, 0, 0, 0},
      // On the node of Main St and Oak Ave: the street file answers the first street found, the table locator
      // every segment at the smallest distance, the four that end there.
      {-89.648, 39.780, 0, 1, 4},
      {-89.6490, 39.7801, 1, 1, 1}, {-89.6490, 39.7810, 1, 1, 1},
  };
  for (const std::string& info : infos) {
    for (const Case& c : cases) {
      SCOPED_TRACE((&info == &infos[0] ? "street file at " : "table at ") + std::to_string(c.x) + ", " +
                   std::to_string(c.y) + (c.intersections ? " (junctions)" : ""));
      HxShape* point = placesvc_test::degree_shape();
      const HxPoint p{c.x, c.y};
      ASSERT_EQ(HxShapeGeneratePoint(1, &p, nullptr, nullptr, point), 0);
      std::vector<geocode_example::Candidate> rows;
      EXPECT_EQ(TZ_reverse_locate(stream, info.c_str(), point, c.intersections), 0) << stream_error();
      EXPECT_EQ(geocode_example::read_candidates(stream, &rows), 0) << stream_error();
      HxShapeFree(point);
      std::string shown;
      for (const auto& row : rows) shown += " [" + row.match_addr + "]";
      SCOPED_TRACE(shown);
      EXPECT_EQ(rows.size(), &info == &infos[0] ? c.rows : c.table_rows);
      for (const auto& row : rows) {
        EXPECT_FALSE(row.match_addr.empty() || row.match_addr[0] == ',');
        if (!c.intersections) {
          // A street of the node the point lies on, after the house number if one stands before it.
          std::string street = row.match_addr.substr(0, row.match_addr.find(','));
          const size_t digits = street.find_first_not_of("0123456789");
          if (digits > 0 && digits < street.size() && street[digits] == ' ') street.erase(0, digits + 1);
          const std::set<std::string>* there = node_at(c.x, c.y);
          ASSERT_NE(there, nullptr);
          EXPECT_EQ(there->count(street), 1u) << row.match_addr;
          continue;
        }
        const std::string text = row.match_addr.substr(0, row.match_addr.find(','));
        const size_t at = text.find(" & ");
        ASSERT_NE(at, std::string::npos) << text;
        const std::set<std::string>* there = node_at(row.x, row.y);
        ASSERT_NE(there, nullptr) << row.x << ", " << row.y;
        EXPECT_EQ(*there, (std::set<std::string>{text.substr(0, at), text.substr(at + 3)})) << text;
      }
    }
  }
}

// Issue 65: where a user found an accented letter losing the address, through both of the example's locators: the
// letter costs what any other misspelt letter costs, in the street name and in the city.
TEST_F(GeocodeExample, AnAccentedLetterCostsAsAnyMisspeltLetter) {
  ASSERT_NO_FATAL_FAILURE(lay_home());
  const pelmar::testing::ProgramRun r = run_example(args());
  ASSERT_EQ(r.exit_code, 0) << r.output << inst.session_log();
  open_stream();
  const std::string infos[] = {geocode_example::locator_info(geocode_example::street_file_locator("example_streets.via")),
                               geocode_example::locator_info(geocode_example::table_locator("example_streets"))};
  struct Case {
    const char *address, *city;  // accented
    const char *plain_address, *plain_city;  // another letter in its place
  } cases[] = {
      {"150 M\u00E1in St", "Millbrook", "150 Mbin St", "Millbrook"},
      {"150 M\u00E4in St", "Millbrook", "150 Mbin St", "Millbrook"},
      {"150 Main St", "Millbr\u00F6ok", "150 Main St", "Millbrxok"},
  };
  auto locate = [&](const std::string& info, const char* address, const char* city) {
    const char* fields[] = {address, city, "62701", "IL"};
    std::vector<geocode_example::Candidate> rows;
    EXPECT_EQ(TZ_locate_address(stream, info.c_str(), 4, fields), 0) << stream_error();
    EXPECT_EQ(geocode_example::read_candidates(stream, &rows), 0) << stream_error();
    return rows;
  };
  for (const std::string& info : infos) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(&info == &infos[0] ? "street file: " : "table: ") + c.address + ", " + c.city);
      const auto plain = locate(info, c.plain_address, c.plain_city);
      const auto got = locate(info, c.address, c.city);
      if (plain.empty() || got.empty()) {
        ADD_FAILURE() << "no row: " << plain.size() << " with another letter, " << got.size() << " accented";
        continue;
      }
      EXPECT_EQ(got[0].status, "M");
      EXPECT_EQ(got[0].score, plain[0].score);
      EXPECT_EQ(got[0].ref_id, plain[0].ref_id);
    }
  }
}
