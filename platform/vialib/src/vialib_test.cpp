// vialib_test.cpp: data files read and refused, address and intersection requests with their candidate layouts, the
// name comparison callback, rectangle walks in step, and the writer's round trip.
#include "vialib/vialib.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A temporary folder with files written by the test.
struct TempDir {
  // Has no trailing slash, so names are joined to it with "/".
  std::string path;
  TempDir() {
    // An array and not a pointer to a literal, because mkdtemp overwrites the six X characters in
    // place with the name it made.
    char tmpl[] = "/tmp/vialib_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  // The folder goes with everything in it, so a path returned by write() is valid only while this
  // object lives.
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  // Writes the bytes exactly as given, in binary mode, so line numbers and UTF-8 letters reach the
  // reader unchanged. A second write under the same name replaces the first. Returns the full
  // path, ready for EDGEInit.
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return p;
  }
};

// Main St runs east along y = 0 from x = 0 to 2000 in two segments; Oak Ave runs north along x = 1000 from 0 to
// 1000; 1st St in another ZIP and city.
const char* kTown =
    "VIALIB 1 4326\n"
    "# comment lines are skipped\n"
    "101|1|99|2|98|N||Main|St||Springfield|Springfield|12345|12345|IL|0 0;500 0;1000 0\n"
    "102|101|199|100|198|N||Main|St||Springfield|Springfield|12345|12345|IL|1000 0;2000 0\n"
    "201|1|49|2|48|||Oak|Ave||Springfield|Springfield|12345|12345|IL|1000 0;1000 1000\n"
    "301|1|99|2|98|||1st|St|E|Shelby|Shelby|54321|54322|IL|5000 5000;6000 5000\n";

// Builds a request from a zeroed block, so whatever is not set here reads as empty or 0. Pass ""
// for the key a search does not use: the city in a ZIP search, the ZIP in a city search. sn2
// matters to intersection searches. The texts are copied with strcpy, so each must fit its field
// together with its terminator.
EdgeGeocodeRequest request(int kind, const char* sn, const char* zip, const char* city, const char* sn2 = "") {
  EdgeGeocodeRequest r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(reinterpret_cast<char*>(r.bytes + EDGE_REQ_SN), sn);
  std::strcpy(reinterpret_cast<char*>(r.bytes + EDGE_REQ_SN2), sn2);
  std::strcpy(reinterpret_cast<char*>(r.bytes + EDGE_REQ_ZP), zip);
  std::strcpy(reinterpret_cast<char*>(r.bytes + EDGE_REQ_CT), city);
  // The request is a plain byte block, so the kind is copied in as four bytes and not stored
  // through an int pointer.
  std::memcpy(r.bytes + EDGE_REQ_KIND, &kind, 4);
  return r;
}

// Each test gets its own library instance with kTown open in it. The folder is a member, so it is
// removed after TearDown has closed the data file.
class Vialib : public ::testing::Test {
 protected:
  void SetUp() override {
    // The instance comes first because EDGEInit opens the file within it. The ASSERT forms stop a
    // test whose setup failed before it uses a null handle.
    ASSERT_EQ(EDGELibInit(&inst), 0);
    path = dir.write("town.via", kTown);
    ASSERT_EQ(EDGEInit(inst, &data, path.c_str()), 0);
  }
  // Closes in the reverse order of opening: result, then data, then instance. A test may leave its
  // last result open, or leave it null, but has to close one before it puts another in the same
  // variable.
  void TearDown() override {
    EDGEGeocodeExClose(data, &result);
    EXPECT_EQ(EDGEClose(&data), 0);
    EXPECT_EQ(data, nullptr);
    EDGELibFree(&inst);
  }
  // Drains the result from its current position: each call hands out the next candidate until one
  // returns nonzero. To read the same candidates again, close the result and repeat the request.
  std::vector<std::string> candidates(bool intersection) {
    std::vector<std::string> out;
    char* text = nullptr;
    // Copies the full fixed size and does not stop at a terminator, so tests can check bytes
    // behind the text. The unary plus turns both sizes into plain integers before the conditional
    // picks one.
    while ((intersection ? EDGEGeocodeExGetIntersectionCandidate(data, result, &text)
                         : EDGEGeocodeExGetCandidate(data, result, &text)) == 0)
      out.emplace_back(text, static_cast<size_t>(intersection ? +EDGE_INT_CAND_SIZE : +EDGE_ADDR_CAND_SIZE));
    return out;
  }
  TempDir dir;
  std::string path;
  void* inst = nullptr;
  void* data = nullptr;
  void* result = nullptr;
};

TEST_F(Vialib, CoordinateSystemFromTheFirstLineOnly) {
  int32_t id = 0;
  EXPECT_EQ(EDGEGetCoordsysIDByFilename(inst, path.c_str(), &id), 0);
  EXPECT_EQ(id, 4326);
  // The header alone decides: a file whose segments are broken still has its id.
  std::string broken = dir.write("b.via", "VIALIB 1 3857\nnot a segment\n");
  EXPECT_EQ(EDGEGetCoordsysIDByFilename(inst, broken.c_str(), &id), 0);
  EXPECT_EQ(id, 3857);
  // A file that cannot be opened gives an error code, and the instance keeps a message that names
  // the path.
  EXPECT_EQ(EDGEGetCoordsysIDByFilename(inst, (dir.path + "/missing.via").c_str(), &id), VIA_ERR_FILE);
  char msg[VIA_MESSAGE_SIZE];
  EDGELibGetErrorMessage(inst, msg, sizeof msg);
  EXPECT_NE(std::string(msg).find("missing.via"), std::string::npos) << msg;
}

TEST_F(Vialib, MalformedFilesAreRefusedNamingFileAndLine) {
  struct Case {
    const char* text;
    const char* expect;  // in the message
  } cases[] = {
      {"", "line 1: empty file"},
      {"VIALIB 2 4326\n", "line 1: unsupported file version"},
      {"STREETS 1 4326\n", "line 1: not a street-network data file"},
      {"VIALIB 1 x\n", "line 1: bad coordinate-system id"},
      {"VIALIB 1 4326\n1|1|9|2|8|||Main|St||A|A|1|1|IL\n", "line 2: expected 16 fields"},
      {"VIALIB 1 4326\n\nx|1|9|2|8|||Main|St||A|A|1|1|IL|0 0\n", "line 3: bad feature id"},
      {"VIALIB 1 4326\n1|1|9|-2|8|||Main|St||A|A|1|1|IL|0 0\n", "line 2: bad address range number in field 4"},
      {"VIALIB 1 4326\n1|1|9|2|8|NORTH||Main|St||A|A|1|1|IL|0 0\n", "line 2: prefix direction longer than 3"},
      {"VIALIB 1 4326\n1|1|9|2|8|||   |St||A|A|1|1|IL|0 0\n", "line 2: empty street name"},
      {"VIALIB 1 4326\n1|1|9|2|8|||Main|St||A|A|123456|1|IL|0 0\n", "line 2: bad ZIP in field 13"},
      {"VIALIB 1 4326\n1|1|9|2|8|||Main|St||A|A|1|1|IL|\n", "line 2: a segment needs 1 to"},
      {"VIALIB 1 4326\n1|1|9|2|8|||Main|St||A|A|1|1|IL|0 0;5\n", "line 2: bad point"},
      {"VIALIB 1 4326\n1|1|9|2|8|||Main|St||A|A|1|1|IL|0 95000000\n", "line 2: bad point"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets a file name of its own, so finding the path in the message proves it belongs
    // to this case and was not left by an earlier one.
    std::string p = dir.write("bad" + std::to_string(n++) + ".via", c.text);
    // Starts as a non-null dummy, so the null check below shows that a failed EDGEInit clears the
    // handle.
    void* d = reinterpret_cast<void*>(1);
    EXPECT_EQ(EDGEInit(inst, &d, p.c_str()), VIA_ERR_FILE) << c.text;
    EXPECT_EQ(d, nullptr);
    char msg[VIA_MESSAGE_SIZE];
    EDGELibGetErrorMessage(inst, msg, sizeof msg);
    EXPECT_NE(std::string(msg).find(p), std::string::npos) << msg;
    EXPECT_NE(std::string(msg).find(c.expect), std::string::npos) << msg << " / " << c.expect;
  }
  // The same instance is used again after all those failures; a refused file does not spoil it.
  void* d = nullptr;
  EXPECT_EQ(EDGEInit(inst, &d, (dir.path + "/none.via").c_str()), VIA_ERR_FILE);
  // A street name too long for its column.
  std::string longname = dir.write("long.via", "VIALIB 1 4326\n1|1|9|2|8|||" + std::string(32, 'A') +
                                                   "|St||A|A|1|1|IL|0 0\n");
  // The name has 32 letters, one more than the 31 that the message gives as the limit.
  EXPECT_EQ(EDGEInit(inst, &d, longname.c_str()), VIA_ERR_FILE);
  char msg[VIA_MESSAGE_SIZE];
  EDGELibGetErrorMessage(inst, msg, sizeof msg);
  EXPECT_NE(std::string(msg).find("street name longer than 31"), std::string::npos) << msg;
}

TEST_F(Vialib, AddressByZipInFileOrderWithTheCandidateLayout) {
  EdgeGeocodeRequest r = request(VIA_SEARCH_ZIP, "MAIN", "12345", "");
  // EDGEGeocodeEx answers nonzero when it found something and 0 when it did not, the reverse of
  // the calls that return 0 for success.
  ASSERT_NE(EDGEGeocodeEx(data, &r, &result), 0);
  std::vector<std::string> c = candidates(false);
  // Both Main St segments lie in ZIP 12345; Oak Ave shares the ZIP but not the name.
  ASSERT_EQ(c.size(), 2u);
  char expect[256];
  // The expected text comes from the shared format, with names in upper case and numbers passed as
  // long to suit its conversions. The length check after it pins the layout at 200 characters, so
  // a changed format fails there first.
  snprintf(expect, sizeof expect, VIA_ADDRESS_CANDIDATE_FORMAT, 1L, 99L, 2L, 98L, "N", "", "MAIN", "ST", "",
           "SPRINGFIELD", "SPRINGFIELD", 12345L, 12345L, "IL", 101L);
  ASSERT_EQ(std::strlen(expect), 200u);
  EXPECT_EQ(c[0].substr(0, 200), expect);
  EXPECT_EQ(c[0][200], '\0');
  EXPECT_EQ(c[0].substr(EDGE_ADDR_CAND_FID, 3), "101");
  EXPECT_EQ(c[1].substr(EDGE_ADDR_CAND_FID, 3), "102");
  // From the terminator at 200 to the end of the candidate there are only zero bytes.
  EXPECT_EQ(c[0].find_first_not_of('\0', 200), std::string::npos);
  // The shape of a candidate: the segment's points, by the result's own text or an equal copy.
  char* text = nullptr;
  // candidates() has read this result to its end, so it is closed and the request repeated to get
  // a text pointer that belongs to an open result.
  EDGEGeocodeExClose(data, &result);
  ASSERT_NE(EDGEGeocodeEx(data, &r, &result), 0);
  ASSERT_EQ(EDGEGeocodeExGetCandidate(data, result, &text), 0);
  EdgeShapePoints pts{};
  ASSERT_EQ(EDGEGeocodeExGetShape(data, result, text, &pts), 0);
  ASSERT_EQ(pts.count, 3);
  EXPECT_EQ(pts.points[1].x, 500);
  // c[1] was copied from the result closed above, so the shape is looked up by the text's content
  // and not by its address.
  ASSERT_EQ(EDGEGeocodeExGetShape(data, result, c[1].c_str(), &pts), 0);
  EXPECT_EQ(pts.count, 2);
  EXPECT_EQ(pts.points[1].x, 2000);
  EXPECT_NE(EDGEGeocodeExGetShape(data, result, "not a candidate", &pts), 0);
}

// Every letter is upper-cased by Unicode's rules, as the matching engine upper-cases the keys: a city asked for in
// upper case finds its segments, and the candidate reads in one case.
TEST_F(Vialib, NamesAndCitiesUpperCaseEveryLetter) {
  const std::string file =
      dir.write("accents.via", "VIALIB 1 4326\n7|1|99|2|98|||élysée|Ave||Montréal|Montréal|12345|12345|QC|0 0;1 1\n");
  // A second data file opened in the same instance, beside the fixture's own, with its own handle
  // to close.
  void* accents = nullptr;
  ASSERT_EQ(EDGEInit(inst, &accents, file.c_str()), 0);
  EdgeGeocodeRequest r = request(VIA_SEARCH_CITY, "ÉLYSÉE", "", "MONTRÉAL");
  void* found = nullptr;
  ASSERT_NE(EDGEGeocodeEx(accents, &r, &found), 0);
  char* text = nullptr;
  ASSERT_EQ(EDGEGeocodeExGetCandidate(accents, found, &text), 0);
  const std::string candidate(text, 200);
  EXPECT_NE(candidate.find("ÉLYSÉE"), std::string::npos) << candidate;
  EXPECT_NE(candidate.find("MONTRÉAL"), std::string::npos) << candidate;
  // The result is closed before the data it came from, as in TearDown.
  EDGEGeocodeExClose(accents, &found);
  EXPECT_EQ(EDGEClose(&accents), 0);
}

TEST_F(Vialib, SearchesThatFindNothingOrAreMalformed) {
  // The error tells a well-formed search without a match from a request that cannot be run.
  // "1234X" has five characters and merely matches nothing, so it is VIA_ERR_NOT_FOUND; "123" is
  // too short and is VIA_ERR_REQUEST.
  struct Case {
    int kind;
    const char* sn;
    const char* zip;
    const char* city;
    int error;
  } cases[] = {
      {VIA_SEARCH_ZIP, "ELM", "12345", "", VIA_ERR_NOT_FOUND},         // no such street
      {VIA_SEARCH_ZIP, "MAIN", "99999", "", VIA_ERR_NOT_FOUND},        // no such ZIP
      {VIA_SEARCH_ZIP, "MAIN", "1234X", "", VIA_ERR_NOT_FOUND},        // not a ZIP
      {VIA_SEARCH_CITY, "MAIN", "", "SHELBY", VIA_ERR_NOT_FOUND},      // street of another city
      {VIA_SEARCH_ZIP, "MAIN", "123", "", VIA_ERR_REQUEST},            // short ZIP
      {VIA_SEARCH_CITY, "MAIN", "", "", VIA_ERR_REQUEST},              // city search without a city
      {0, "MAIN", "12345", "", VIA_ERR_REQUEST},                       // no search kind
      {7, "MAIN", "12345", "", VIA_ERR_REQUEST},                       // unknown kind
  };
  for (const Case& c : cases) {
    EdgeGeocodeRequest r = request(c.kind, c.sn, c.zip, c.city);
    EXPECT_EQ(EDGEGeocodeEx(data, &r, &result), 0) << c.sn << " " << c.zip << " " << c.city;
    // A failed request leaves the result null, so the loop has nothing to close between cases.
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(EDGEGetError(data), c.error) << c.sn << " " << c.zip << " " << c.city << " kind " << c.kind;
  }
  // A successful request clears the error; the other side's ZIP and the city (any case) both find 1st St.
  EdgeGeocodeRequest r = request(VIA_SEARCH_ZIP, "1ST", "54322", "");
  EXPECT_NE(EDGEGeocodeEx(data, &r, &result), 0);
  EXPECT_EQ(EDGEGetError(data), 0);
  EDGEGeocodeExClose(data, &result);
  EDGEGeocodeExClose(data, &result);  // a closed result is tolerated
  r = request(VIA_SEARCH_CITY, "1st", "", "shelby");
  EXPECT_NE(EDGEGeocodeEx(data, &r, &result), 0);
  // Shelby is the city on both sides of 1st St, yet the segment is listed once.
  EXPECT_EQ(candidates(false).size(), 1u);
}

// Follows the strcmp convention, 0 for a match, but looks at the first two letters only: MAYN
// matches MAIN and not OAK. The data pointer is the one given at registration, here a call
// counter.
int prefix_compare(const char* a, const char* b, void* data) {
  ++*static_cast<int*>(data);
  return std::strncmp(a, b, 2) == 0 ? 0 : 1;
}

TEST_F(Vialib, NamesCompareThroughTheCallbackOncePerDistinctName) {
  int calls = 0;
  ASSERT_EQ(EDGESetGeocodeComparisonFunc(data, prefix_compare, &calls), 0);
  EdgeGeocodeRequest r = request(VIA_SEARCH_ZIP, "MAYN", "12345", "");
  ASSERT_NE(EDGEGeocodeEx(data, &r, &result), 0);
  EXPECT_EQ(candidates(false).size(), 2u);
  // Three segments in ZIP 12345 carry two names, so MAIN is not compared again for segment 102.
  // 1ST, in another ZIP, is not compared at all.
  EXPECT_EQ(calls, 2);  // MAIN and OAK, each once
}

TEST_F(Vialib, IntersectionsAtTheSharedNode) {
  EdgeGeocodeRequest r = request(VIA_SEARCH_INTSEC_ZIP, "MAIN", "12345", "", "OAK");
  ASSERT_NE(EDGEGeocodeEx(data, &r, &result), 0);
  char* text = nullptr;
  ASSERT_EQ(EDGEGeocodeExGetIntersectionCandidate(data, result, &text), 0);
  // The fields are blank-padded columns at fixed offsets. Each street takes a block with the
  // prefix direction at 0, the name at 12 and the type at 44; the second street repeats the block
  // from EDGE_INT_CAND_STREET2.
  std::string t(text, EDGE_INT_CAND_SIZE);
  EXPECT_EQ(t.substr(0, 4), "N   ");
  EXPECT_EQ(t.substr(12, 4), "MAIN");
  EXPECT_EQ(t.substr(44, 8), "ST      ");
  EXPECT_EQ(t.substr(EDGE_INT_CAND_STREET2 + 12, 4), "OAK ");
  EXPECT_EQ(t.substr(EDGE_INT_CAND_STREET2 + 44, 3), "AVE");
  EXPECT_EQ(t.substr(EDGE_INT_CAND_CITY, 11), "SPRINGFIELD");
  // Of the two Main St segments that touch the node, the id is that of the first in the file.
  EXPECT_EQ(t.substr(EDGE_INT_CAND_FID, 3), "101");
  EXPECT_EQ(t.substr(EDGE_INT_CAND_ZIP, 5), "12345");
  EXPECT_EQ(t.substr(EDGE_INT_CAND_STATE, 2), "IL");
  // '1' because (1000, 0) is an end point of the segments that meet there. Where the shared point
  // lies inside one of them, as on 6th St in the junction test below, the flag is not '1'.
  EXPECT_EQ(t[EDGE_INT_CAND_AT_END], '1');
  EdgeIntPoint p{};
  ASSERT_EQ(EDGEGeocodeExGetIntersectionCandidateLocation(data, result, text, &p), 0);
  EXPECT_EQ(p.x, 1000);
  EXPECT_EQ(p.y, 0);
  // Both Main St segments meet Oak Ave at the same node: one candidate.
  EXPECT_NE(EDGEGeocodeExGetIntersectionCandidate(data, result, &text), 0);
  // The address reader does not read an intersection result.
  EXPECT_NE(EDGEGeocodeExGetCandidate(data, result, &text), 0);
  EDGEGeocodeExClose(data, &result);
  // Both names exist, but 1st St is in Shelby, so the pair has no junction in Springfield.
  r = request(VIA_SEARCH_INTSEC_CITY, "MAIN", "", "SPRINGFIELD", "1ST");
  EXPECT_EQ(EDGEGeocodeEx(data, &r, &result), 0);
  EXPECT_EQ(EDGEGetError(data), VIA_ERR_NOT_FOUND);
}

// Streets of one name but other types or directions meet (E 8th St and N 8th Ave), and where near spellings let
// both streets of a request match both streets of a junction (26th and 6th), each reading of the junction is a
// candidate of its own for the match rules to score; blocks of one street meeting each other are no junction.
int suffix_compare(const char* a, const char* b, void*) {
  // Matches when the shorter name is the tail of the longer one. For 26TH and 6TH the tail starts
  // at 4 - 3 = 1 and reads 6TH, a match. 8TH and 6TH are equally long, so they are compared whole
  // and differ.
  size_t n = std::strlen(a), m = std::strlen(b);
  const char* longer = n >= m ? a : b;
  const char* shorter = n >= m ? b : a;
  return std::strcmp(longer + std::strlen(longer) - std::strlen(shorter), shorter) == 0 ? 0 : 1;
}

TEST(VialibJunctions, LikeNamedStreetsMeetAndEachPairOfNamesIsACandidate) {
  TempDir dir;
  // 8th St and 8th Ave cross at (1000, 0), where each is split in two, so four pairs of segments
  // share one node. 26th Ave ends at (5000, 5000), the middle point of 6th St.
  std::string path = dir.write(
      "grid.via",
      "VIALIB 1 4326\n"
      "1|1|99|2|98|E||8th|St||Town|Town|12345|12345|IL|0 0;1000 0\n"
      "2|101|199|100|198|E||8th|St||Town|Town|12345|12345|IL|1000 0;2000 0\n"
      "3|1|99|2|98|N||8th|Ave||Town|Town|12345|12345|IL|1000 -1000;1000 0\n"
      "4|101|199|100|198|N||8th|Ave||Town|Town|12345|12345|IL|1000 0;1000 1000\n"
      "5|1|99|2|98|E||6th|St||Town|Town|12345|12345|IL|4000 5000;5000 5000;6000 5000\n"
      "6|1|99|2|98|||26th|Ave|N|Town|Town|12345|12345|IL|5000 4000;5000 5000\n");
  void* inst = nullptr;
  void* data = nullptr;
  ASSERT_EQ(EDGELibInit(&inst), 0);
  ASSERT_EQ(EDGEInit(inst, &data, path.c_str()), 0);
  // The junction's candidates: street 1's full name, street 2's, and the point.
  auto junctions = [&](const char* sn1, const char* sn2) {
    std::vector<std::string> out;
    EdgeGeocodeRequest r = request(VIA_SEARCH_INTSEC_ZIP, sn1, "12345", "", sn2);
    void* result = nullptr;
    // Nothing found means no result to close, and the list stays empty.
    if (EDGEGeocodeEx(data, &r, &result) == 0) return out;
    char* text = nullptr;
    while (EDGEGeocodeExGetIntersectionCandidate(data, result, &text) == 0) {
      auto part = [&](int at, int n) {
        std::string t(text + at, static_cast<size_t>(n));
        // A column of blanks only makes find_last_not_of return npos; adding 1 wraps it to 0,
        // which gives an empty string.
        return t.substr(0, t.find_last_not_of(' ') + 1);
      };
      // An absent part leaves its separator in place, so a prefix direction cannot be taken for a
      // suffix: "E|8TH|ST|" against "|26TH|AVE|N".
      std::string one = part(0, 4) + "|" + part(12, 32) + "|" + part(44, 8) + "|" + part(52, 4);
      std::string two = part(EDGE_INT_CAND_STREET2, 4) + "|" + part(EDGE_INT_CAND_STREET2 + 12, 32) + "|" +
                        part(EDGE_INT_CAND_STREET2 + 44, 8) + "|" + part(EDGE_INT_CAND_STREET2 + 52, 4);
      EdgeIntPoint p{};
      // Asked with the result's own text pointer, before the next read moves on.
      EXPECT_EQ(EDGEGeocodeExGetIntersectionCandidateLocation(data, result, text, &p), 0);
      out.push_back(one + " & " + two + " @" + std::to_string(p.x) + "," + std::to_string(p.y) +
                    (text[EDGE_INT_CAND_AT_END] == '1' ? " end" : ""));
    }
    EDGEGeocodeExClose(data, &result);
    return out;
  };
  // One name asked twice: both readings of the junction where the street and the avenue of that name cross.
  EXPECT_EQ(junctions("8TH", "8TH"), (std::vector<std::string>{"E|8TH|ST| & N|8TH|AVE| @1000,0 end",
                                                               "N|8TH|AVE| & E|8TH|ST| @1000,0 end"}));
  // Near spellings: 26TH matches both streets and so does 6TH; the junction is read both ways, each once.
  ASSERT_EQ(EDGESetGeocodeComparisonFunc(data, suffix_compare, nullptr), 0);
  // With the suffix comparison 26TH also accepts 6th St and 6TH also accepts 26th Ave, so either
  // street can be street 1. There is no " end", since the point is not an end of 6th St.
  EXPECT_EQ(junctions("26TH", "6TH"), (std::vector<std::string>{"E|6TH|ST| & |26TH|AVE|N @5000,5000",
                                                                "|26TH|AVE|N & E|6TH|ST| @5000,5000"}));
  EXPECT_EQ(EDGEClose(&data), 0);
  EDGELibFree(&inst);
}

TEST_F(Vialib, ShapeAndChainWalksMeetTheRectangleInStep) {
  // Segment 101 has the most points of any in the file, three.
  EXPECT_EQ(EDGEGetMaxPointsPerShape(data), 3);
  struct Case {
    // The numbers are left, top, right, bottom, with y growing upward, so top is the larger y.
    // Edges count as inside: the third case is a single point and still selects Oak Ave.
    EdgeRect rect;
    std::vector<int32_t> fids;
  } cases[] = {
      {{900, 100, 1100, -100}, {101, 102, 201}},   // around the junction
      {{1100, 1000, 1200, 900}, {}},               // empty space
      {{1000, 1000, 1000, 1000}, {201}},           // touching Oak Ave's end only
      {{-1e9f, 1e9f, 1e9f, -1e9f}, {101, 102, 201, 301}},
  };
  for (const Case& c : cases) {
    // Two separate walks over one rectangle, one for points and one for attributes. They have to
    // yield the same segments in the same order, because a caller pairs them by position alone.
    void* shape_req = nullptr;
    void* chain_req = nullptr;
    ASSERT_EQ(EDGEShapeReqStart(data, &shape_req, &c.rect), 0);
    ASSERT_EQ(EDGEChainReqStart(data, &chain_req, &c.rect), 0);
    std::vector<int32_t> got;
    for (;;) {
      EdgeIntPoint* pts = nullptr;
      // Set to 0 on each round, so a call that leaves it untouched reads as the end of the walk.
      int32_t count = 0;
      EDGEShapeReqGetSegment(data, shape_req, &pts, &count);
      EDGEStreetChain chain;
      int crc = EDGEChainReqGetSegment(data, chain_req, &chain);
      // The shape walk ends with a count of 0 or less. The attribute walk must end on the same
      // step, or the two are out of step.
      if (count <= 0) {
        EXPECT_NE(crc, 0);
        break;
      }
      ASSERT_EQ(crc, 0);
      int32_t fid = 0;
      // The chain is a byte block too, so its numbers are copied out and not read through a cast
      // pointer.
      std::memcpy(&fid, chain.bytes + EDGE_CHAIN_FID, 4);
      got.push_back(fid);
      if (fid == 201) {
        EXPECT_EQ(count, 2);
        EXPECT_EQ(pts[1].y, 1000);
        EXPECT_STREQ(reinterpret_cast<char*>(chain.bytes + EDGE_CHAIN_SN), "OAK");
        EXPECT_STREQ(reinterpret_cast<char*>(chain.bytes + EDGE_CHAIN_ST), "AVE");
        EXPECT_STREQ(reinterpret_cast<char*>(chain.bytes + EDGE_CHAIN_CITY2), "SPRINGFIELD");
        // The four range numbers stand in the data file's order: 1, 49, 2, 48 for Oak Ave.
        int32_t r[4], zip = 0;
        std::memcpy(r, chain.bytes + EDGE_CHAIN_RANGES, 16);
        std::memcpy(&zip, chain.bytes + EDGE_CHAIN_ZIP2, 4);
        EXPECT_EQ(r[0], 1);
        EXPECT_EQ(r[3], 48);
        EXPECT_EQ(zip, 12345);
      }
    }
    EXPECT_EQ(got, c.fids);
    EXPECT_EQ(EDGEShapeReqStop(data, &shape_req), 0);
    EXPECT_EQ(EDGEChainReqStop(data, &chain_req), 0);
    EXPECT_EQ(shape_req, nullptr);
    // Eight slots are more than the four segments of the town, so the list is not cut short. The
    // one-call selection must agree with the step-by-step walks.
    int32_t ids[8], n = 0;
    ASSERT_EQ(EDGESelectByLocation(data, &c.rect, ids, 8, &n), 0);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + n), c.fids);
  }
  // Neither reaching the end of a walk nor selecting nothing counts as an error.
  EXPECT_EQ(EDGEGetError(data), 0);
}

TEST_F(Vialib, WriterRoundTripsAndRefusesWhatTheReaderWould) {
  std::string p = dir.path + "/written.via";
  FILE* f = fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(VIA_write_header(f, 4326), 0);
  EdgeIntPoint pts[] = {{-87000000, 41000000}, {-86999000, 41000000}};
  // The fields follow the order of a file line, then the point count and the points. A missing
  // text may be null or "", and both forms are used here.
  ViaSegment s{7, 1, 99, 2, 98, "W", nullptr, "Elm", "Ave", "", "Town", "Town", 60601, 60602, "IL", 2, pts};
  // The message buffer is optional; the loop below passes one.
  ASSERT_EQ(VIA_write_segment(f, &s, nullptr), 0);
  // Each entry changes one thing in a valid segment. '|' would split the name into two fields,
  // 100000 has six digits, and 1LL << 40 does not fit a 32-bit id.
  struct Bad {
    ViaSegment seg;
    const char* expect;
  } bad[] = {
      {{7, 1, 99, 2, 98, "W", nullptr, "El|m", "Ave", "", "T", "T", 1, 1, "IL", 2, pts}, "holds '|'"},
      {{7, 1, 99, 2, 98, "WEST", nullptr, "Elm", "Ave", "", "T", "T", 1, 1, "IL", 2, pts}, "longer than 3"},
      {{7, 1, 99, 2, 98, "W", nullptr, "Elm", "Ave", "", "T", "T", 100000, 1, "IL", 2, pts}, "ZIP outside"},
      {{1LL << 40, 1, 99, 2, 98, "W", nullptr, "Elm", "Ave", "", "T", "T", 1, 1, "IL", 2, pts}, "feature id"},
      {{7, 1, 99, 2, 98, "W", nullptr, "", "Ave", "", "T", "T", 1, 1, "IL", 2, pts}, "empty street name"},
      {{7, 1, 99, 2, 98, "W", nullptr, "Elm", "Ave", "", "T", "T", 1, 1, "IL", 0, pts}, "points"},
  };
  for (const Bad& b : bad) {
    char err[VIA_MESSAGE_SIZE];
    // A refused segment must leave no part of a line in the file, since the same file has to open
    // with EDGEInit afterwards.
    EXPECT_EQ(VIA_write_segment(f, &b.seg, err), VIA_ERR_REQUEST) << b.expect;
    EXPECT_NE(std::string(err).find(b.expect), std::string::npos) << err;
  }
  // Closing flushes the buffered text, which has to be on disk before EDGEInit reads it.
  fclose(f);
  void* d = nullptr;
  ASSERT_EQ(EDGEInit(inst, &d, p.c_str()), 0);
  // 60602 is the ZIP of the second side only, so this also shows that the two sides are written
  // separately.
  EdgeGeocodeRequest r = request(VIA_SEARCH_ZIP, "ELM", "60602", "");
  void* res = nullptr;
  ASSERT_NE(EDGEGeocodeEx(d, &r, &res), 0);
  char* text = nullptr;
  ASSERT_EQ(EDGEGeocodeExGetCandidate(d, res, &text), 0);
  // The street block of an address candidate starts at 48 and has the same spacing as in an
  // intersection candidate, so the type is at 48 + 44 = 92.
  EXPECT_EQ(std::string(text + 48, 4), "W   ");
  EXPECT_EQ(std::string(text + 92, 8), "AVE     ");
  EdgeShapePoints sp{};
  ASSERT_EQ(EDGEGeocodeExGetShape(d, res, text, &sp), 0);
  ASSERT_EQ(sp.count, 2);
  // Negative coordinates come back exactly as they were written.
  EXPECT_EQ(sp.points[0].x, -87000000);
  EXPECT_EQ(sp.points[1].x, -86999000);
  EDGEGeocodeExClose(d, &res);
  EDGEClose(&d);
}

// A null handle is answered with a return value, and needs no open library.
TEST(VialibHandles, NullHandlesAnswerBadHandle) {
  void* d = nullptr;
  EXPECT_EQ(EDGEInit(nullptr, &d, "x"), VIA_ERR_HANDLE);
  EXPECT_EQ(EDGEGetError(nullptr), VIA_ERR_HANDLE);
  EXPECT_EQ(EDGEClose(&d), 0);  // never opened
  void* res = nullptr;
  // Here 0 means that nothing was found, while the 0 from EDGEGeocodeExClose on the next line
  // means success.
  EXPECT_EQ(EDGEGeocodeEx(nullptr, nullptr, &res), 0);
  EXPECT_EQ(EDGEGeocodeExClose(nullptr, &res), 0);
  char* text = nullptr;
  EXPECT_NE(EDGEGeocodeExGetCandidate(nullptr, nullptr, &text), 0);
}

}  // namespace
