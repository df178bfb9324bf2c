// locator_scores_e2e_test.cpp: the scores users read, through the listener, a session and the client calls, from a
// street-file locator and a table locator over one small street layer: one table of typed inputs (exact, abbreviated,
// in words, misspelt, partial, wrong parity, ZIP+4, a state spelled out, a one-line address, another case) over
// streets with and without directions, prefix types, street types and ZIPs, each score computed from the shipped
// rules' weights (parts neither the input nor the street has left out) and the same from both locators; a wrong
// street matching through neither, nor one of an unlike name where a table locator scores every street of a ZIP;
// rule files, and rows of the rule table, edited under the running session; definitions refused where they are
// made, naming what is at fault as the user gave it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client_layer_home.h"
#include "street_layer.h"
#include "town_variant_scores.h"
#include "tze/tze_client_location.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_errors.h"

// A namespace of its own: the program's test files are compiled together.
namespace locator_scores {

using geocode_example::Address;
using geocode_example::Candidate;
using geocode_example::locator_info;
using geocode_example::Segment;
using namespace addrfind_test;  // the shipped rules' weights

// Streets of Millbrook, IL, one block each (101..199 odd on the left, 100..198 even on the right), each on a row of
// its own; Cedar Rd leaves Main St's east end northward, their one junction.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

enum Street { kMain, kLincoln, kOak, kBroadway, kHighway, kElm, kElysee, kPine, kTenMile, kCedar, kStreets };

struct Parts {
  const char *pd, *pt, *name, *type, *sd, *zip;
};
const Parts kParts[kStreets] = {
    {"", "", "MAIN", "ST", "", "62701"},   {"N", "", "LINCOLN", "AVE", "", "62701"},
    {"", "", "OAK", "BLVD", "SW", "62701"}, {"", "", "BROADWAY", "", "", "62701"},
    {"", "HWY", "12", "", "", "62701"},     {"", "", "ELM", "ST", "", ""},  // a street without a ZIP
    {"", "", "Élysée", "Ave", "", "62701"},  // as a table may hold it
    {"", "", "PINE", "DR", "", "62701"},    {"", "", "TEN MILE", "RD", "", "62701"},
    {"", "", "CEDAR", "RD", "", "62701"},
};

// What street k lacks of the parts the rules weigh.
unsigned lacks(Street k) {
  const Parts& p = kParts[k];
  return (*p.pd == '\0' ? kPd : 0u) | (*p.pt == '\0' ? kPt : 0u) | (*p.type == '\0' ? kSt : 0u) |
         (*p.sd == '\0' ? kSd : 0u) | (*p.zip == '\0' ? kZp : 0u);
}

std::vector<Segment> streets() {
  std::vector<Segment> out;
  for (int k = 0; k < kStreets; ++k) {
    Segment s;
    s.from_left = 101, s.to_left = 199, s.from_right = 100, s.to_right = 198;
    if (k == kPine) s.from_right = s.to_right = 0;  // houses on the left (odd) side only
    s.prefix_dir = kParts[k].pd, s.prefix_type = kParts[k].pt, s.name = kParts[k].name, s.type = kParts[k].type;
    s.suffix_dir = kParts[k].sd, s.city = "MILLBROOK", s.zip = kParts[k].zip, s.state = "IL";
    const double y = 39.78 + 0.002 * k;
    s.line = {{-89.650, y}, {-89.648, y}};
    if (k == kCedar) s.line = {{-89.648, 39.78}, {-89.648, 39.782}};
    out.push_back(s);
  }
  return out;
}

class LocatorScores : public pelmar::testing::ClientLayerHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClientLayerHome::SetUp());
    std::string why;
    ASSERT_EQ(geocode_example::make_street_layer(conn, "streets", streets(), &why), 0) << why << inst.session_log();
    ASSERT_NE(write_street_file("streets").find(std::to_string(kStreets) + " segments written"), std::string::npos);
    for (const std::string* info : {&by_file, &by_table})
      for (int32_t op : {TZ_LOCATOR_DEFINE, TZ_LOCATOR_VALIDATE})
        ASSERT_EQ(TZ_locator_manage(stream, info->c_str(), op, nullptr), 0) << op << ": " << stream_error();
  }

  // The best candidate of a locate, or an empty one for no row.
  Candidate locate(const std::string& info, const Address& a) {
    const char* fields[] = {a.address.c_str(), a.city.c_str(), a.zip.c_str(), a.state.c_str()};
    std::vector<Candidate> rows;
    EXPECT_EQ(TZ_locate_address(stream, info.c_str(), 4, fields), 0) << stream_error();
    EXPECT_EQ(geocode_example::read_candidates(stream, &rows), 0) << stream_error();
    return rows.empty() ? Candidate{} : rows[0];
  }

  std::string stream_error() { return geocode_example::stream_error(stream); }

  const std::string by_file = locator_info(geocode_example::street_file_locator("streets.via"));
  const std::string by_table = locator_info(geocode_example::table_locator("streets"));
};

struct Typed {
  const char* what;
  Street street;
  Address address;
  int lost;  // raw points the rules take off the agreement of the parts that count (0: every part agrees)
  const char* match_addr;
  unsigned typed_beyond = 0;  // parts typed that the street lacks: they count, earning nothing
};

// The score of a typed input on its street: the parts the street lacks and the input leaves out neither earn nor
// count.
int expected_score(const Typed& c) { return address_score(c.lost, lacks(c.street) & ~c.typed_beyond); }

TEST_F(LocatorScores, EveryTypedInputScoresAsTheRulesGiveThroughBothLocators) {
  const Typed cases[] = {
      // Exact: every part agrees, the parts a street lacks typed nowhere either.
      {"no direction", kMain, {"150 Main St", "Millbrook", "62701"}, 0, "150 MAIN ST, MILLBROOK, 62701, IL"},
      {"prefix direction", kLincoln, {"125 N Lincoln Ave", "Millbrook", "62701"}, 0,
       "125 N LINCOLN AVE, MILLBROOK, 62701, IL"},
      {"suffix direction", kOak, {"150 Oak Blvd SW", "Millbrook", "62701"}, 0, "150 OAK BLVD SW, MILLBROOK, 62701, IL"},
      {"no street type", kBroadway, {"150 Broadway", "Millbrook", "62701"}, 0, "150 BROADWAY, MILLBROOK, 62701, IL"},
      {"prefix type", kHighway, {"150 Hwy 12", "Millbrook", "62701"}, 0, "150 HWY 12, MILLBROOK, 62701, IL"},
      {"no ZIP on either side, found by the city", kElm, {"151 Elm St", "Millbrook", ""}, 0,
       "151 ELM ST, MILLBROOK, IL"},
      {"a number word before a word it counts", kTenMile, {"150 Ten Mile Rd", "Millbrook", "62701"}, 0,
       "150 TEN MILE RD, MILLBROOK, 62701, IL"},
      // Typed in full, in words, in other cases: the same address.
      {"in full", kMain, {"150 main street", "millbrook", "62701"}, 0, "150 MAIN ST, MILLBROOK, 62701, IL"},
      {"directions in words", kLincoln, {"125 north lincoln avenue", "Millbrook", "62701"}, 0,
       "125 N LINCOLN AVE, MILLBROOK, 62701, IL"},
      {"suffix direction in words", kOak, {"150 Oak Boulevard Southwest", "Millbrook", "62701"}, 0,
       "150 OAK BLVD SW, MILLBROOK, 62701, IL"},
      {"prefix type in words", kHighway, {"150 Highway 12", "Millbrook", "62701"}, 0,
       "150 HWY 12, MILLBROOK, 62701, IL"},
      {"letters beyond ASCII, lower case", kElysee, {"150 élysée ave", "Millbrook", "62701"}, 0,
       "150 ÉLYSÉE AVE, MILLBROOK, 62701, IL"},
      {"ZIP+4", kMain, {"150 Main St", "Millbrook", "62701-1234"}, 0, "150 MAIN ST, MILLBROOK, 62701, IL"},
      {"ZIP+4 without the dash", kMain, {"150 Main St", "Millbrook", "627011234"}, 0,
       "150 MAIN ST, MILLBROOK, 62701, IL"},
      {"ZIP+4 with a blank", kMain, {"150 Main St", "Millbrook", "62701 1234"}, 0,
       "150 MAIN ST, MILLBROOK, 62701, IL"},
      {"state spelled out", kMain, {"150 Main St", "Millbrook", "62701", "Illinois"}, 0,
       "150 MAIN ST, MILLBROOK, 62701, IL"},
      {"a whole address in the address input", kMain, {"150 Main St, Millbrook, IL 62701", "", "", ""}, 0,
       "150 MAIN ST, MILLBROOK, 62701, IL"},
      // Misspelt: MIAN against MAIN, four letters alike and two swapped, 825 of 900.
      {"misspelt", kMain, {"150 Mian St", "Millbrook", "62701"}, kNameAgree - near_name_weight(825),
       "150 MAIN ST, MILLBROOK, 62701, IL"},
      // Partial: a part the street has, left out, earns nothing; one the street lacks, typed, earns nothing. Both
      // count.
      {"no ZIP", kMain, {"150 Main St", "Millbrook", ""}, kZipAgree, "150 MAIN ST, MILLBROOK, 62701, IL"},
      {"no city", kMain, {"150 Main St", "", "62701"}, kCityAgree, "150 MAIN ST, MILLBROOK, 62701, IL"},
      {"no state", kMain, {"150 Main St", "Millbrook", "62701", ""}, kStateAgree, "150 MAIN ST, MILLBROOK, 62701, IL"},
      {"prefix direction left out", kLincoln, {"125 Lincoln Ave", "Millbrook", "62701"}, kDirAgree,
       "125 N LINCOLN AVE, MILLBROOK, 62701, IL"},
      {"suffix direction left out", kOak, {"150 Oak Blvd", "Millbrook", "62701"}, kDirAgree,
       "150 OAK BLVD SW, MILLBROOK, 62701, IL"},
      {"a direction the street lacks", kMain, {"150 N Main St", "Millbrook", "62701"}, kDirAgree,
       "150 MAIN ST, MILLBROOK, 62701, IL", kPd},
      {"a ZIP the street lacks", kElm, {"151 Elm St", "Millbrook", "62701"}, kZipAgree, "151 ELM ST, MILLBROOK, IL",
       kZp},
      // The matched address then tells the number of the place taken (the middle of the block, on its left side).
      {"no house number", kTenMile, {"Ten Mile Rd", "Millbrook", "62701"}, kHnAgree,
       "151 TEN MILE RD, MILLBROOK, 62701, IL"},
      // Wrong parity: an even number where only the odd side has houses, half the house number's agreement; the
      // place is taken on the odd side, which the matched address tells.
      {"wrong parity", kPine, {"150 Pine Dr", "Millbrook", "62701"}, kHnAgree - kHnWrongParity,
       "151 PINE DR, MILLBROOK, 62701, IL"},
  };
  for (const Typed& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.address.address + ", " + c.address.city + " " + c.address.zip + " " +
                 c.address.state);
    const Candidate file = locate(by_file, c.address), table = locate(by_table, c.address);
    for (const Candidate* got : {&file, &table}) {
      EXPECT_EQ(got->status, "M");
      EXPECT_EQ(got->score, expected_score(c));
      EXPECT_EQ(got->match_addr, c.match_addr);
    }
    EXPECT_EQ(table.ref_id, file.ref_id);
    EXPECT_NEAR(table.x, file.x, 1e-7);
    EXPECT_NEAR(table.y, file.y, 1e-7);
  }
  // A junction typed whole: every part of both streets agrees.
  for (const std::string* info : {&by_file, &by_table}) {
    const Candidate junction = locate(*info, {"Main St & Cedar Rd", "Millbrook", "62701"});
    EXPECT_EQ(junction.status, "M") << *info;
    EXPECT_EQ(junction.score, 100) << *info;
  }
}

// A street other than the one typed does not match for the parts that neither it nor the input has: not through the
// street file (which searches the names spelled near the typed one) nor the table locator as the example writes it
// (its address query keeps those names too), nor, where its name is unlike the typed one, through a table locator
// that searches the typed ZIP without that name filter and so scores every street of the ZIP (a name sharing
// letters with the typed one can reach the minimum there, which is why the example keeps the filter). A near
// spelling of the street still matches through all three.
TEST_F(LocatorScores, AWrongStreetDoesNotMatchAndANearSpellingDoes) {
  geocode_example::Properties whole_zip = geocode_example::table_locator("streets");
  ASSERT_EQ(std::erase_if(whole_zip, [](const auto& p) { return p.first == "RD.Addr.Filter"; }), 1u);
  const std::string by_zip = locator_info(whole_zip);
  for (int32_t op : {TZ_LOCATOR_DEFINE, TZ_LOCATOR_VALIDATE})
    ASSERT_EQ(TZ_locator_manage(stream, by_zip.c_str(), op, nullptr), 0) << op << ": " << stream_error();
  struct Case {
    const char* what;
    Address address;
    std::vector<const std::string*> through;
    const char* match_addr;  // "" for no row: no candidate reaches the minimum score
    int score;
  } cases[] = {
      {"a street no table has", {"151 Walnut St", "Millbrook", "62701"}, {&by_file, &by_table}, "", 0},
      // Elm St has no ZIP: the ZIP typed gives the table locator every street but it, and none of them matches (151
      // Main St agrees in all but the name); the street file finds Elm St in the city (the scores test above).
      {"a street outside the ZIP typed", {"151 Elm St", "Millbrook", "62701"}, {&by_zip}, "", 0},
      // MIAN against MAIN, 825 of 900 alike.
      {"a near spelling", {"151 Mian St", "Millbrook", "62701"}, {&by_file, &by_table, &by_zip},
       "151 MAIN ST, MILLBROOK, 62701, IL", address_score(kNameAgree - near_name_weight(825), lacks(kMain))},
  };
  for (const Case& c : cases) {
    for (const std::string* info : c.through) {
      SCOPED_TRACE(std::string(c.what) + (info == &by_file    ? ", street file"
                                          : info == &by_table ? ", table locator"
                                                              : ", whole ZIP"));
      const Candidate got = locate(*info, c.address);
      EXPECT_EQ(got.status, *c.match_addr != '\0' ? "M" : "");
      EXPECT_EQ(got.match_addr, c.match_addr);
      EXPECT_EQ(got.score, c.score);
    }
  }
}

// Rule files edited while the session keeps its locators: the next locate of either reads them again.
TEST_F(LocatorScores, RuleFilesEditedUnderTheSessionAreReadAgain) {
  const Address no_state = {"150 Main St", "Millbrook", "62701", ""};
  const Address new_type = {"150 Main Streeet", "Millbrook", "62701"};
  for (const std::string* info : {&by_file, &by_table}) {
    EXPECT_EQ(locate(*info, no_state).score, address_score(kStateAgree, lacks(kMain))) << *info;
    EXPECT_NE(locate(*info, new_type).score, 100) << *info;
  }
  // The state's MATCH line taken out of the address rules; a spelling of a street type added to the token table
  // they include.
  const std::string rules = inst.home + "/geocode/";
  std::string mat = read_file(rules + "us_addr.mat");
  const size_t state_line = mat.find("MATCH CHAR SA");
  ASSERT_NE(state_line, std::string::npos);
  mat.erase(state_line, mat.find('\n', state_line) + 1 - state_line);
  write_file(rules + "us_addr.mat", mat);
  write_file(rules + "us_tokens.tbl", read_file(rules + "us_tokens.tbl") + "TYPE STREEET ST\n");
  for (const std::string* info : {&by_file, &by_table}) {
    EXPECT_EQ(locate(*info, no_state).score, 100) << *info;
    EXPECT_EQ(locate(*info, new_type).score, 100) << *info;
  }
}

// The same through locators that read their rules from the database's rule table: rows another session rewrites
// while this session keeps both locators are read again at the next locate.
TEST_F(LocatorScores, RuleTableRowsEditedByAnotherSessionAreReadAgain) {
  const std::string rules = inst.home + "/geocode/";
  for (const char* name : {"us_addr.stn", "us_addr.mat", "us_intsec.stn", "us_intsec.mat", "us_tokens.tbl"})
    inst.db.exec(std::string("INSERT INTO tze.gcdrules VALUES ('") + name + "', decode('" +
                 pelmar::testing::hex(read_file(rules + name)) + "', 'hex'))");
  // Only the rows are edited below: the files stay as they are.
  auto from_table = [](const geocode_example::Properties& p) {
    return locator_info(placesvc_test::with(p, "UseRuleTables", "TRUE"));
  };
  const std::string file_rows = from_table(geocode_example::street_file_locator("streets.via"));
  const std::string table_rows = from_table(geocode_example::table_locator("streets"));
  const Address no_state = {"150 Main St", "Millbrook", "62701", ""};
  const Address new_type = {"150 Main Streeet", "Millbrook", "62701"};
  for (const std::string* info : {&file_rows, &table_rows}) {
    EXPECT_EQ(locate(*info, no_state).score, address_score(kStateAgree, lacks(kMain))) << *info;
    EXPECT_NE(locate(*info, new_type).score, 100) << *info;
  }
  // The state's MATCH line taken out of the address rules' row; a spelling of a street type added to the row of the
  // token table they include.
  std::string mat = read_file(rules + "us_addr.mat");
  const size_t state_line = mat.find("MATCH CHAR SA");
  ASSERT_NE(state_line, std::string::npos);
  mat.erase(state_line, mat.find('\n', state_line) + 1 - state_line);
  inst.db.exec("UPDATE tze.gcdrules SET rule_data = decode('" + pelmar::testing::hex(mat) +
               "', 'hex') WHERE rule_name = 'us_addr.mat'");
  inst.db.exec("UPDATE tze.gcdrules SET rule_data = rule_data || convert_to(E'TYPE STREEET ST\\n', 'UTF8') "
               "WHERE rule_name = 'us_tokens.tbl'");
  for (const std::string* info : {&file_rows, &table_rows}) {
    EXPECT_EQ(locate(*info, no_state).score, 100) << *info;
    EXPECT_EQ(locate(*info, new_type).score, 100) << *info;
  }
}

// A definition is refused where it is made, in words that name what is at fault as the user gave it.
TEST_F(LocatorScores, DefinitionsAreRefusedNamingWhatIsAtFault) {
  struct Case {
    const char* what;
    geocode_example::Properties properties;
    const char* words;
  } cases[] = {
      {"a unit the locator lacks", placesvc_test::with(geocode_example::street_file_locator("streets.via"),
                                                       "SideOffsetUnits", "Parsecs"),
       "Invalid property value: \"SideOffsetUnits = Parsecs; the unit names are ReferenceDataUnits, Inches, Points, "
       "Feet, Yards, Miles, NauticalMiles, Millimeters, Centimeters, Meters, Kilometers, DecimalDegrees, "
       "ProjectedMeters\""},
      // Values no number stands for, each named as given.
      {"a side offset that is no number",
       placesvc_test::with(geocode_example::street_file_locator("streets.via"), "SideOffset", "nan"),
       "Invalid property value: \"SideOffset = nan\""},
      {"an endless side offset", placesvc_test::with(geocode_example::table_locator("streets"), "SideOffset", "inf"),
       "Invalid property value: \"SideOffset = inf\""},
      {"a score that is not a number",
       placesvc_test::with(geocode_example::street_file_locator("streets.via"), "MinimumMatchScore", "nan"),
       "Invalid property value: \"MinimumMatchScore = nan\""},
      {"a score that is no number",
       placesvc_test::with(geocode_example::table_locator("streets"), "MinimumMatchScore", "abc"),
       "\"MinimumMatchScore = abc\""},
      {"a score beyond 100",
       placesvc_test::with(geocode_example::street_file_locator("streets.via"), "MinimumMatchScore", "150"),
       "Invalid property value: \"MinimumMatchScore = 150\""},
      {"a spelling sensitivity beyond 100",
       placesvc_test::with(geocode_example::street_file_locator("streets.via"), "SpellingSensitivity", "999"),
       "Invalid property value: \"SpellingSensitivity = 999\""},
      {"a spelling sensitivity below 0",
       placesvc_test::with(geocode_example::table_locator("streets"), "SpellingSensitivity", "-3"),
       "Invalid property value: \"SpellingSensitivity = -3\""},
      {"a side offset beyond the earth",
       placesvc_test::with(placesvc_test::with(geocode_example::table_locator("streets"), "SideOffset", "50000"),
                           "SideOffsetUnits", "Kilometers"),
       "Invalid property value: \"SideOffset = 50000 Kilometers\""},
      // In the reference data's own units (degrees here: 360 go once round the earth), measured at define in the
      // coordinate system of the street file's header or of the layer.
      {"a side offset in degrees beyond the earth",
       placesvc_test::with(geocode_example::street_file_locator("streets.via"), "SideOffset", "1000"),
       "Invalid property value: \"SideOffset = 1000\""},
      {"a side offset in the data's units beyond the earth",
       placesvc_test::with(placesvc_test::with(geocode_example::table_locator("streets"), "SideOffset", "400"),
                           "SideOffsetUnits", "ReferenceDataUnits"),
       "Invalid property value: \"SideOffset = 400 ReferenceDataUnits\""},
      {"an expression that does not parse",
       placesvc_test::with(geocode_example::street_file_locator("streets.via"), "ProcessInput", "UN,@SpellSens(%SN%"),
       "Invalid property value: \"ProcessInput = UN,@SpellSens(%SN%\", reason: Invalid expression property"},
      {"a street file that is not there", geocode_example::street_file_locator("missing.via"),
       "Cannot open reference data file: \"missing.via\""},
      // A field the entry sets must be one of each key the rules standardise into: addresses, and intersections.
      {"an input step setting a field no key has",
       placesvc_test::with(geocode_example::street_file_locator("streets.via"), "ProcessInput", "QQ,%SN%"),
       "Invalid property value: \"ProcessInput = QQ,%SN%\", reason: Set match key variable failed: \"us_addr has no "
       "field QQ\""},
      {"an input step setting a field the intersections' key lacks",
       placesvc_test::with(geocode_example::table_locator("streets"), "ProcessInput", "UN, %UN%"),
       "Invalid property value: \"ProcessInput = UN, %UN%\", reason: Set match key variable failed: \"us_intsec has "
       "no field UN\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string info = locator_info(c.properties);
    EXPECT_NE(TZ_locator_manage(stream, info.c_str(), TZ_LOCATOR_DEFINE, nullptr), 0);
    const std::string said = stream_error();
    EXPECT_NE(said.find(c.words), std::string::npos) << said;
    EXPECT_EQ(said.find(inst.home), std::string::npos) << said;  // the server's folders are its own business
  }
  // What both keys hold is defined, and set at each locate: an exact address still scores 100.
  for (const geocode_example::Properties& p :
       {placesvc_test::with(geocode_example::street_file_locator("streets.via"), "ProcessInput", "ZP,%ZP%"),
        placesvc_test::with(geocode_example::table_locator("streets"), "ProcessInput", "CT, %CT%")}) {
    const std::string info = locator_info(p);
    EXPECT_EQ(TZ_locator_manage(stream, info.c_str(), TZ_LOCATOR_DEFINE, nullptr), 0) << stream_error();
    const Candidate got = locate(info, {"150 Main St", "Millbrook", "62701"});
    EXPECT_EQ(got.match_addr, "150 MAIN ST, MILLBROOK, 62701, IL");
    EXPECT_EQ(got.score, 100);
  }
  // The session keeps each locator it located through; given new properties it refuses a bad entry in the same
  // words (an error, not a locate without a row), and serves its own properties on.
  for (const auto& [kept, bad] : {std::pair{geocode_example::street_file_locator("streets.via"), "QQ,%SN%"},
                                  std::pair{geocode_example::table_locator("streets"), "UN,@SpellSens(%SN%"}}) {
    const std::string info = locator_info(kept);
    ASSERT_EQ(locate(info, {"150 Main St", "Millbrook", "62701"}).score, 100) << stream_error();
    const std::string changed = locator_info(placesvc_test::with(kept, "ProcessInput", bad));
    const char* fields[] = {"150 Main St", "Millbrook", "62701", "IL"};
    EXPECT_NE(TZ_locate_address(stream, changed.c_str(), 4, fields), 0);
    const std::string said = stream_error();
    EXPECT_NE(said.find("Invalid property value: \"ProcessInput = " + std::string(bad) + "\""), std::string::npos)
        << said;
    EXPECT_EQ(locate(info, {"150 Main St", "Millbrook", "62701"}).score, 100) << stream_error();
  }
}

// A text that is not UTF-8 is refused by the client call, naming it, and never sent altered (the session would
// locate the text with U+FFFD in place of the bytes); the same inputs well formed are served on.
TEST_F(LocatorScores, TextThatIsNotUtf8IsRefusedNamingIt) {
  const struct {
    const char* what;
    Address address;
    const char* shown;  // the bad field as the refusal names it
  } cases[] = {
      {"a stray byte in the address", {"150 MA\xffIN ST", "Millbrook", "62701"}, "150 MA\\xFFIN ST"},
      {"a city cut short in a character", {"150 Main St", "Millbr\xc3", "62701"}, "Millbr\\xC3"},
      {"a ZIP with a continuation byte alone", {"150 Main St", "Millbrook", "627\x80" "1"}, "627\\x801"},
      {"an overlong state", {"150 Main St", "Millbrook", "62701", "I\xc1\x8c"}, "I\\xC1\\x8C"},
      {"a surrogate's bytes", {"150 Main St \xed\xa0\x80", "Millbrook", "62701"}, "150 Main St \\xED\\xA0\\x80"},
  };
  for (const std::string* info : {&by_file, &by_table}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + *info);
      const char* fields[] = {c.address.address.c_str(), c.address.city.c_str(), c.address.zip.c_str(),
                              c.address.state.c_str()};
      EXPECT_EQ(TZ_locate_address(stream, info->c_str(), 4, fields), TZE_INVALID_PARAM_VALUE);
      const std::string said = stream_error();
      EXPECT_NE(said.find("The text \"" + std::string(c.shown) + "\" is not UTF-8"), std::string::npos) << said;
    }
    EXPECT_EQ(locate(*info, {"150 Main St", "Millbrook", "62701"}).score, 100) << stream_error();
  }
  // A table name through a locate of a table and through a request written on the channel: refused in the same
  // words, and the connection stays in step for the next request.
  EXPECT_EQ(TZ_locate_table(stream, by_table.c_str(), "stre\xff" "ets", nullptr), TZE_INVALID_PARAM_VALUE);
  EXPECT_NE(stream_error().find("The text \"stre\\xFFets\" is not UTF-8"), std::string::npos) << stream_error();
  _TZ_Registration reg{};
  EXPECT_EQ(TZ_registration_get_by_name(conn, "stre\xff" "ets", &reg), TZE_INVALID_PARAM_VALUE);
  const std::string said = geocode_example::session_words(conn, nullptr);
  EXPECT_NE(said.find("The text \"stre\\xFFets\" is not UTF-8"), std::string::npos) << said;
  EXPECT_EQ(TZ_registration_get_by_name(conn, "streets", &reg), 0) << geocode_example::session_words(conn, nullptr);
  EXPECT_EQ(locate(by_table, {"150 Main St", "Millbrook", "62701"}).score, 100) << stream_error();
}

}  // namespace locator_scores
