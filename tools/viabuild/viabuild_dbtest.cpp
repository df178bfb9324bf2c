// viabuild_dbtest.cpp: street-network data files written from tables of the private cluster and read back by
// vialib; rows the engine would refuse stop the run and leave no file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testdb.h"
#include "viabuild.h"
#include "vialib/vialib.h"

namespace {

using pelmar::testing::TestDatabase;

// Runs viabuild::run in-process against a PostGIS table in a test database. SetUp passes the
// credentials through the environment, makes a temporary directory and creates the table; each
// test inserts its own rows and calls the run helper, which adds the database and table options.
// One test reads the finished file back through vialib's search calls, the other checks return
// codes, messages and the absence of an output file.
class Viabuild : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& s = pelmar::testing::pg_settings();
    setenv("PGUSER", s.user.c_str(), 1);
    if (!s.password.empty()) setenv("PGPASSWORD", s.password.c_str(), 1);
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/viabuild_XXXXXX";
    dir = mkdtemp(tmpl);
    // The table name has a capital, a space and quotes, so it works only when quoted as an
    // identifier. zipleft is text and zipright an integer, which exercises the cast to text.
    db.exec(
        "CREATE TABLE \"Streets \"\"x\"\"\" (objectid integer, fromleft integer, toleft integer, fromright integer,"
        " toright integer, prefixdir text, prefixtype text, name text, type text, suffixdir text, cityleft text,"
        " cityright text, zipleft text, zipright integer, state text, shape geometry)");
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  // args is taken by value because argv points into its strings; it must be complete before the
  // first pointer is taken.
  int run(std::vector<std::string> args, std::string* err) {
    args.insert(args.begin(), {"viabuild", "--dbname", db.name(), "--table", "Streets \"x\""});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return viabuild::run(static_cast<int>(argv.size()), argv.data(), err);
  }
  TestDatabase db{"viabuild"};
  std::string dir;
};

TEST_F(Viabuild, WritesEveryPartAndReadsBack) {
  // Row 1 is a plain line, row 2 has two parts, row 3 is stored in SRID 3857 and row 4 has no
  // geometry, so it is left out.
  db.exec(
      "INSERT INTO \"Streets \"\"x\"\"\" VALUES"
      " (1, 1, 99, 2, 98, 'N', NULL, 'Main', 'St', NULL, 'Springfield', 'Springfield', '62701', 62701, 'IL',"
      "  ST_GeomFromText('LINESTRING(-89.65 39.78, -89.649 39.78)', 4326)),"
      " (2, 101, 199, 100, 198, NULL, NULL, 'Main', 'St', NULL, 'Springfield', 'Springfield', '62701', 62701, 'IL',"
      "  ST_GeomFromText('MULTILINESTRING((-89.649 39.78, -89.648 39.78), (-89.648 39.78, -89.647 39.781))', 4326)),"
      " (3, 0, 0, 0, 0, NULL, NULL, 'Oak', 'Ave', NULL, 'Springfield', NULL, NULL, 62702, 'IL',"
      "  ST_Transform(ST_GeomFromText('LINESTRING(-89.65 39.78, -89.65 39.781)', 4326), 3857)),"
      " (4, 1, 9, 2, 8, NULL, NULL, 'Gone', 'Rd', NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  std::string out = dir + "/streets.via", err;
  ASSERT_EQ(run({"--output", out}, &err), 0) << err;
  EXPECT_NE(err.find("4 segments written"), std::string::npos) << err;  // rows 1 and 3, and row 2's two parts
  void* inst = nullptr;
  void* data = nullptr;
  ASSERT_EQ(EDGELibInit(&inst), 0);
  ASSERT_EQ(EDGEInit(inst, &data, out.c_str()), 0);
  EdgeGeocodeRequest r;
  std::memset(&r, 0, sizeof r);
  // Capitals here still have to find the stored name Main.
  std::strcpy(reinterpret_cast<char*>(r.bytes + EDGE_REQ_SN), "MAIN");
  std::strcpy(reinterpret_cast<char*>(r.bytes + EDGE_REQ_ZP), "62701");
  int32_t kind = VIA_SEARCH_ZIP;
  std::memcpy(r.bytes + EDGE_REQ_KIND, &kind, 4);
  void* res = nullptr;
  ASSERT_NE(EDGEGeocodeEx(data, &r, &res), 0);
  std::vector<std::string> fids;
  char* text = nullptr;
  while (EDGEGeocodeExGetCandidate(data, res, &text) == 0) {
    // One character is enough to compare, as the ids in this test have one digit.
    fids.push_back(std::string(text + EDGE_ADDR_CAND_FID, 1));
    if (fids.size() == 1) {
      // Row 1 is the only one with a prefix direction; its N comes back padded to four characters.
      EXPECT_EQ(std::string(text + 48, 4), "N   ");
    }
  }
  // Id 2 appears once per part. Row 3 differs in both name and ZIP, so it is not found.
  EXPECT_EQ(fids, (std::vector<std::string>{"1", "2", "2"}));
  EDGEGeocodeExClose(data, &res);
  // The row in another coordinate system comes back in degrees.
  EdgeRect rect{-89650100.0f, 39781100.0f, -89649900.0f, 39779900.0f};
  int32_t ids[8], n = 0;
  ASSERT_EQ(EDGESelectByLocation(data, &rect, ids, 8, &n), 0);
  EXPECT_EQ(std::vector<int32_t>(ids, ids + n), (std::vector<int32_t>{1, 3}));
  EDGEClose(&data);
  EDGELibFree(&inst);
}

// Each case is refused at a different stage: 123456 exceeds the ZIP limit of 99999 in to_int, the
// '|' is refused by vialib's writer, and the point fails in parse_line.
TEST_F(Viabuild, RefusedRowsLeaveNoFile) {
  struct Case {
    const char* row;
    const char* expect;
  } cases[] = {
      {"(7, 1, 9, 2, 8, NULL, NULL, 'Elm', 'St', NULL, NULL, NULL, '123456', NULL, NULL,"
       " ST_GeomFromText('LINESTRING(0 0, 1 1)', 4326))",
       "not a whole number in range"},
      {"(8, 1, 9, 2, 8, NULL, NULL, 'Elm|St', 'St', NULL, NULL, NULL, NULL, NULL, NULL,"
       " ST_GeomFromText('LINESTRING(0 0, 1 1)', 4326))",
       "holds '|'"},
      {"(9, 1, 9, 2, 8, NULL, NULL, 'Elm', 'St', NULL, NULL, NULL, NULL, NULL, NULL,"
       " ST_GeomFromText('POINT(0 0)', 4326))",
       "not a line"},
  };
  for (const Case& c : cases) {
    // Leaves only the case's own row in the table, so the message can come from no other.
    db.exec("DELETE FROM \"Streets \"\"x\"\"\"");
    db.exec(std::string("INSERT INTO \"Streets \"\"x\"\"\" VALUES ") + c.row);
    std::string out = dir + "/bad.via", err;
    EXPECT_EQ(run({"--output", out}, &err), 1) << err;
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
  std::string err;
  // Both command lines fail while options are parsed, before any connection, hence 2 and not 1.
  EXPECT_EQ(run({"--output", dir + "/x.via", "--colour", "red"}, &err), 2);
  EXPECT_EQ(run({"--output"}, &err), 2);
  // A column that does not exist is the database's error, reported.
  err.clear();
  // The name can be quoted, so it passes the command-line checks and fails only when the query
  // runs, which gives 1.
  EXPECT_EQ(run({"--output", dir + "/x.via", "--name", "street_name"}, &err), 1);
  EXPECT_NE(err.find("street_name"), std::string::npos) << err;
}

}  // namespace
