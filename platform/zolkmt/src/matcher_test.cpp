// matcher_test.cpp: MAT files loaded into rules (malformed ones answered with file and line), and the scores,
// sides, percents and ranks of candidate records against a key, each case with the weights its rules give.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "memory_rule_files.h"

namespace {

using zolk_test::Engine;

// Records of 50 bytes: left from/to, right from/to (5 each), name (10), left and right city (5 each), ZIP (5).
std::string record(int lf, int lt, int rf, int rt, const char* name, const char* lcity, const char* rcity,
                   const char* zip) {
  // The field widths add up to 45 and the five trailing blanks make 50, so the 50 bytes taken
  // below are always formatted text. The widths are minimums: a name longer than 10 characters or
  // a number of more than 5 digits would push every later field out of the columns the VAR lines
  // read.
  char text[64];
  std::snprintf(text, sizeof text, "%5d%5d%5d%5d%-10s%-5s%-5s%-5s     ", lf, lt, rf, rt, name, lcity, rcity, zip);
  return std::string(text, 50);
}

// The four key fields are the ones key() fills and the MATCH lines name, so renaming one means
// changing the rules and key() together. The weights noted below fit 100 * log2(m / u) for
// agreement and 100 * log2((1 - m) / (1 - u)) for disagreement: the name's 0.95 and 0.01 give
// log2(95) = 6.57, so 657, and log2(0.05 / 0.99) = -4.31, so -431.
const char* kKeyStn = "FIELD HN N 8\nFIELD SN C 20\nFIELD CT C 10\nFIELD ZP C 6\n";
// Weights: house number 425 / -425 (a number on a range of the other parity: 212), name 657 / -431, city
// 200 / -200, ZIP 317 / -317. Maximum 1599.
const char* kRules =
    "; test rules\n"
    "VAR LFROM 1 5 N\nVAR LTO 6 5 N\nVAR RFROM 11 5 N\nVAR RTO 16 5 N\nVAR NAME 21 10 S\n"
    "VAR LCITY 31 5 S\nVAR RCITY 36 5 S\nVAR ZIP 41 5 S\nVARTYPE LCITY SIDE LEFT\n"
    "MATCH D_INT HN LFROM LTO RFROM RTO 0.95 0.05\n"
    "MATCH UNCERT SN NAME 0.95 0.01\n"
    "MATCH LR_CHAR CT LCITY RCITY 0.8 0.2\n"
    "MATCH CHAR ZP ZIP 0.9 0.1\n";

// GoogleTest builds a new fixture for each test, so each one starts with its own engine, key and
// loaded rules, and a test may replace them without touching the next one.
class ZolkMatch : public ::testing::Test {
 protected:
  // The order matters: compiling k.stn is what brings the key "k" into mk, and loading k.mat
  // resolves its MATCH lines against that key, so the load comes last.
  void SetUp() override {
    engine.files.files["k.stn"] = kKeyStn;
    engine.files.files["k.mat"] = kRules;
    ASSERT_EQ(ZOLK_mkInit(engine.lib, &mk), 0);
    ASSERT_EQ(ZOLK_asStanComp("k.stn", &stan, mk, nullptr), 0);
    ASSERT_EQ(ZOLK_mtInit(&mt, mk), 0);
    ASSERT_EQ(ZOLK_mtLoad(mt, "k.mat", "k", 0, &rules), 0) << engine.error();
  }
  // Releases run from the rules back to mk, all while the engine member is still alive. A test
  // that closes stan or frees "k" itself has to put a new one in its place, because both are
  // released here again and must answer 0.
  void TearDown() override {
    EXPECT_EQ(ZOLK_mtFreeRules(&rules), 0);
    EXPECT_EQ(rules, nullptr);
    EXPECT_EQ(ZOLK_mtClose(mt), 0);
    EXPECT_EQ(ZOLK_asCloseStan(stan), 0);
    EXPECT_EQ(ZOLK_mkFree(mk, "k"), 0);
    EXPECT_EQ(ZOLK_mkClose(mk), 0);
  }
  // Sets all four fields on each call, so nothing typed for an earlier case lingers. An empty
  // string stands for a field that was not typed.
  void key(const char* hn, const char* sn, const char* ct, const char* zp) {
    ZOLK_mkSet(mk, "k", "HN", hn);
    ZOLK_mkSet(mk, "k", "SN", sn);
    ZOLK_mkSet(mk, "k", "CT", ct);
    ZOLK_mkSet(mk, "k", "ZP", zp);
  }
  // One candidate as ZOLK_mtGetCand hands it back. The code is the candidate's own and may be
  // ZOLK_WARNING; percent is -1 when the house number could not be placed on a range.
  struct Scored {
    int code;
    std::string record;
    int16_t raw;
    char side;
    float percent;
  };
  // Scores the records; the ranked results, best first.
  std::vector<Scored> match(const std::vector<std::string>& records, int* match_code = nullptr) {
    // The record length given here must match the 50 bytes record() builds.
    ZOLK_CANDLIST* list = nullptr;
    EXPECT_EQ(ZOLK_mtNewList(mt, 50, &list), 0);
    for (const std::string& r : records) EXPECT_EQ(ZOLK_mtNewCand(mt, list, r.c_str()), 0);
    ZOLK_RESULT* result = nullptr;
    int rc = ZOLK_mtMatch(mt, rules, list, &result);
    if (match_code != nullptr) *match_code = rc;
    // A warning still yields a full ranking, as when a key field is blank, so both codes are
    // accepted here and callers that care check match_code.
    EXPECT_TRUE(rc == 0 || rc == ZOLK_WARNING) << rc;
    std::vector<Scored> out;
    for (int rank = 1;; ++rank) {
      // Fifty bytes of record and the terminating null, which the assignment to s.record relies
      // on.
      char buffer[51];
      Scored s{};
      // A negative index asks for a rank, with -1 the best. Asking past the last one answers
      // ZOLK_NO_CANDIDATE, which ends the loop, and the size check below then proves that no
      // record was lost or repeated.
      s.code = ZOLK_mtGetCand(mt, result, static_cast<int16_t>(-rank), buffer, &s.raw, &s.side, &s.percent);
      if (s.code == ZOLK_NO_CANDIDATE) break;
      s.record = buffer;
      out.push_back(s);
    }
    EXPECT_EQ(out.size(), records.size());
    // The record texts have been copied into out by now, so the results and then the list can go.
    // Both calls also clear the caller's pointer.
    EXPECT_EQ(ZOLK_mtEndMatch(mt, &result), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(ZOLK_mtFreeCands(mt, &list), 0);
    EXPECT_EQ(list, nullptr);
    return out;
  }
  Engine engine;
  ZOLK_MKEY* mk = nullptr;
  ZOLK_STAN* stan = nullptr;
  ZOLK_MATCHER* mt = nullptr;
  ZOLK_RULES* rules = nullptr;
};

TEST_F(ZolkMatch, ScoresSidesAndPercentsPerCase) {
  // The percent is the distance of the number from the range's first end: 150 on 100 to 198 is 50
  // of 98, hence 5000 / 98, while on 198 down to 100 it is 48 of 98. The side comes from the range
  // that fits by parity. With the number on no range the city decides, so a match on the right
  // city alone gives 'R', and a match on both gives 'L'.
  struct Case {
    const char* what;
    const char* hn;
    const char* sn;
    const char* ct;
    const char* zp;
    // The two near-name rows lie on one straight line from 657 at a similarity of 900 down to -431
    // at 450. For 825 that is 657 - 1088 * 75 / 450 = 476, and for 475 it is 657 - 1088 * 425 /
    // 450 = -371.
    std::string rec;
    // ZOLK_WARNING goes with a key field left blank. A blank on the record alone lowers the score
    // but leaves the code at 0.
    int code;
    int earned;  // the sum of the lines' weights
    char side;
    float percent;
    // Rows that leave a line out lower this, which scales the score up. With no ZIP on either side
    // and MIAN typed for MAIN, 425 + 476 + 200 = 1101 of 1282 becomes 1101 * 1599 / 1282, a raw
    // score of 1373.
    int counted = 1599;  // the agreements of the lines that count: all but those blank in the key and the record
  } cases[] = {
      {"all agree, odd number on the right", "101", "MAIN", "AAA", "11111",
       record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111"), 0, 425 + 657 + 200 + 317, 'R', 0.0f},
      {"even number on the left", "150", "MAIN", "AAA", "11111",
       record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111"), 0, 1599, 'L', 5000.0f / 98.0f},
      {"descending range", "150", "MAIN", "AAA", "11111", record(198, 100, 199, 101, "MAIN", "AAA", "AAA", "11111"),
       0, 1599, 'L', 4800.0f / 98.0f},
      {"one-number range", "100", "MAIN", "AAA", "11111", record(100, 100, 0, 0, "MAIN", "AAA", "AAA", "11111"), 0,
       1599, 'L', 50.0f},
      {"wrong parity: half the agreement", "151", "MAIN", "AAA", "11111",
       record(100, 198, 0, 0, "MAIN", "AAA", "AAA", "11111"), 0, 212 + 657 + 200 + 317, 'L', 5100.0f / 98.0f},
      {"number off every range; city on the right", "500", "MAIN", "AAA", "11111",
       record(100, 198, 101, 199, "MAIN", "BBB", "AAA", "11111"), 0, -425 + 657 + 200 + 317, 'R', -1.0f},
      {"misspelt name: 825 of 900 alike", "150", "MIAN", "AAA", "11111",
       record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111"), 0, 425 + 476 + 200 + 317, 'L', 5000.0f / 98.0f},
      {"other name: 475 of 900 alike, little credit", "150", "ELM", "AAA", "11111",
       record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111"), 0, 425 - 371 + 200 + 317, 'L', 5000.0f / 98.0f},
      {"no ZIP typed: no credit, a warning", "150", "MAIN", "AAA", "",
       record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111"), ZOLK_WARNING, 425 + 657 + 200, 'L',
       5000.0f / 98.0f},
      {"no ZIP typed and none on the record: left out", "150", "MAIN", "AAA", "",
       record(100, 198, 101, 199, "MAIN", "AAA", "AAA", ""), ZOLK_WARNING, 425 + 657 + 200, 'L', 5000.0f / 98.0f,
       1599 - 317},
      {"no ZIP on either side, a misspelt name: its share of what counts", "150", "MIAN", "AAA", "",
       record(100, 198, 101, 199, "MAIN", "AAA", "AAA", ""), ZOLK_WARNING, 425 + 476 + 200, 'L', 5000.0f / 98.0f,
       1599 - 317},
      {"no ZIP on either side, another name: the blanks gain it nothing", "150", "ELM", "AAA", "",
       record(100, 198, 101, 199, "MAIN", "AAA", "AAA", ""), ZOLK_WARNING, 425 - 371 + 200, 'L', 5000.0f / 98.0f,
       1599 - 317},
      {"a ZIP typed and none on the record: no credit", "150", "MAIN", "AAA", "11111",
       record(100, 198, 101, 199, "MAIN", "AAA", "AAA", ""), 0, 425 + 657 + 200, 'L', 5000.0f / 98.0f},
      {"no city typed, the record's left one blank: left out", "150", "MAIN", "", "11111",
       record(100, 198, 101, 199, "MAIN", "", "AAA", "11111"), ZOLK_WARNING, 425 + 657 + 317, 'L', 5000.0f / 98.0f,
       1599 - 200},
      {"no city typed, the record's on both sides: no credit", "150", "MAIN", "", "11111",
       record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111"), ZOLK_WARNING, 425 + 657 + 317, 'L',
       5000.0f / 98.0f},
      {"a city typed, the record's left one blank: the right side's", "151", "MAIN", "AAA", "11111",
       record(100, 198, 101, 199, "MAIN", "", "AAA", "11111"), 0, 1599, 'R', 5000.0f / 98.0f},
      {"ZIP disagrees", "150", "MAIN", "AAA", "22222", record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111"), 0,
       425 + 657 + 200 - 317, 'L', 5000.0f / 98.0f},
      {"no house number typed", "", "MAIN", "AAA", "11111", record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111"),
       ZOLK_WARNING, 657 + 200 + 317, 'L', -1.0f},
      {"no house number typed, no range on the record: left out", "", "MAIN", "AAA", "11111",
       record(0, 0, 0, 0, "MAIN", "AAA", "AAA", "11111"), ZOLK_WARNING, 657 + 200 + 317, 'L', -1.0f, 1599 - 425},
      {"a house number typed, no range on the record: no credit", "150", "MAIN", "AAA", "11111",
       record(0, 0, 0, 0, "MAIN", "AAA", "AAA", "11111"), 0, 657 + 200 + 317, 'L', -1.0f},
      {"case of the record does not matter", "150", "MAIN", "AAA", "11111",
       record(100, 198, 101, 199, "Main", "aaa", "aaa", "11111"), 0, 1599, 'L', 5000.0f / 98.0f},
  };
  for (const Case& c : cases) {
    key(c.hn, c.sn, c.ct, c.zp);
    // Starts at a value no row expects, so a code that was never stored would fail the check.
    int match_code = -1;
    std::vector<Scored> out = match({c.rec}, &match_code);
    ASSERT_EQ(out.size(), 1u) << c.what;
    // With a single candidate the code of the whole match and the candidate's own code must agree.
    EXPECT_EQ(match_code, c.code) << c.what;
    EXPECT_EQ(out[0].code, c.code) << c.what;
    // Raw scores stay in the rules' units: the share earned of what counts, on the whole maximum.
    EXPECT_NEAR(out[0].raw, c.earned * 1599.0 / c.counted, 0.5) << c.what;
    EXPECT_EQ(out[0].side, c.side) << c.what;
    EXPECT_FLOAT_EQ(out[0].percent, c.percent) << c.what;
    // The record comes back byte for byte, padding and lower case included: ignoring case affects
    // the comparison and not the stored text.
    EXPECT_EQ(out[0].record, c.rec) << c.what;
  }
}

TEST_F(ZolkMatch, RanksBestFirstAndKeepsTheOrderOfEqualScores) {
  // The candidates go in neither best first nor worst first, so the expected ranking can't come
  // from the order of entry. Only the two ties, both 425 + 657 + 200 - 317 = 965, must keep that
  // order.
  key("150", "MAIN", "AAA", "11111");
  std::string worst = record(100, 198, 101, 199, "ELM", "BBB", "BBB", "22222");
  std::string tie1 = record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "22222");
  std::string best = record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111");
  std::string tie2 = record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "33333");
  std::vector<Scored> out = match({worst, tie1, best, tie2});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].record, best);
  EXPECT_EQ(out[1].record, tie1);
  EXPECT_EQ(out[2].record, tie2);
  EXPECT_EQ(out[3].record, worst);
  EXPECT_EQ(out[0].raw, 1599);
  EXPECT_EQ(out[1].raw, out[2].raw);
  // The name earns the full -431 here, not the -371 of ELM typed against MAIN, because the
  // similarity depends on which text comes first. Its window looks back two characters but ahead
  // only one: the M of MAIN sees just E and L, while the M of ELM, in third place, can look back
  // to the first letter. The total is -523, so raw scores must stay signed.
  EXPECT_EQ(out[3].raw, 425 - 431 - 200 - 317);
}

// Parts blank in the key and the record are left out: an address typed whole scores the maximum on a record that
// lacks what it lacks. A part on one side only earns nothing and counts, so the record that has what was typed ranks
// first.
TEST_F(ZolkMatch, BlanksOnBothSidesAreLeftOutAndOnOneSideEarnNothing) {
  key("150", "MAIN", "", "");
  std::string empty = record(100, 198, 101, 199, "MAIN", "", "", "");
  std::string complete = record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111");
  int code = 0;
  // The record expected to win is entered second, here and in the second half, so keeping the
  // order of entry would not pass.
  std::vector<Scored> out = match({complete, empty}, &code);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(code, ZOLK_WARNING);
  EXPECT_EQ(out[0].record, empty);
  // City and ZIP are blank on both sides, so only 425 + 657 = 1082 counts and all of it is earned,
  // which scales to the full 1599. The complete record earns the same 1082, but out of 1599.
  EXPECT_EQ(out[0].raw, 1599);
  EXPECT_EQ(out[1].raw, 425 + 657);
  for (const Scored& s : out) EXPECT_EQ(s.code, ZOLK_WARNING);
  // Typed, the city and ZIP rank the complete record first; the blank one earns nothing for them, loses nothing.
  key("150", "MAIN", "AAA", "11111");
  out = match({empty, complete}, &code);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out[0].record, complete);
  EXPECT_EQ(out[0].raw, 1599);
  EXPECT_EQ(out[1].raw, 425 + 657);
}

TEST_F(ZolkMatch, ListLimitsAndEmptyLists) {
  key("150", "MAIN", "AAA", "11111");
  ZOLK_CANDLIST* list = nullptr;
  ASSERT_EQ(ZOLK_mtNewList(mt, 50, &list), 0);
  ZOLK_RESULT* result = nullptr;
  // An empty list gives no result object, so there is nothing to end before the same list is
  // filled and matched again.
  EXPECT_EQ(ZOLK_mtMatch(mt, rules, list, &result), ZOLK_NO_CANDIDATE);
  EXPECT_EQ(result, nullptr);
  std::string r = record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111");
  // The ranks read below, -1000 found and -1001 not, hold only while ZOLK_LIST_CAPACITY is 1000.
  // Changing the constant means changing them too.
  for (int i = 0; i < ZOLK_LIST_CAPACITY; ++i) ASSERT_EQ(ZOLK_mtNewCand(mt, list, r.c_str()), 0) << i;
  EXPECT_EQ(ZOLK_mtNewCand(mt, list, r.c_str()), ZOLK_MAX_CANDIDATES);
  ASSERT_EQ(ZOLK_mtMatch(mt, rules, list, &result), 0);
  char buffer[51];
  int16_t raw = 0;
  EXPECT_EQ(ZOLK_mtGetCand(mt, result, -1000, buffer, &raw, nullptr, nullptr), 0);
  EXPECT_EQ(ZOLK_mtGetCand(mt, result, -1001, buffer, &raw, nullptr, nullptr), ZOLK_NO_CANDIDATE);
  // Rank 0 is a bad argument and not a missing candidate, since ranks start at 1.
  EXPECT_EQ(ZOLK_mtGetCand(mt, result, 0, buffer, &raw, nullptr, nullptr), ZOLK_BAD_ARGUMENT);
  EXPECT_EQ(ZOLK_mtEndMatch(mt, &result), 0);
  EXPECT_EQ(ZOLK_mtFreeCands(mt, &list), 0);
  // Records shorter than the rules read are refused before anything is scored.
  ASSERT_EQ(ZOLK_mtNewList(mt, 40, &list), 0);
  ASSERT_EQ(ZOLK_mtNewCand(mt, list, r.c_str()), 0);
  EXPECT_EQ(ZOLK_mtMatch(mt, rules, list, &result), ZOLK_BAD_ARGUMENT);
  EXPECT_EQ(ZOLK_mtFreeCands(mt, &list), 0);
  EXPECT_EQ(ZOLK_mtNewList(mt, 0, &list), ZOLK_BAD_ARGUMENT);
}

TEST_F(ZolkMatch, RulesOfAKeyThatWasReplacedAreRefused) {
  // Frees the key the fixture's rules were loaded against and compiles the same k.stn again. The
  // new key has the same name and fields, yet the old rules must not be used with it. The new
  // standardiser goes into the fixture's own pointer, so TearDown releases it.
  ASSERT_EQ(ZOLK_asCloseStan(stan), 0);
  ASSERT_EQ(ZOLK_mkFree(mk, "k"), 0);
  ASSERT_EQ(ZOLK_asStanComp("k.stn", &stan, mk, nullptr), 0);
  ZOLK_CANDLIST* list = nullptr;
  ASSERT_EQ(ZOLK_mtNewList(mt, 50, &list), 0);
  std::string r = record(100, 198, 101, 199, "MAIN", "AAA", "AAA", "11111");
  ASSERT_EQ(ZOLK_mtNewCand(mt, list, r.c_str()), 0);
  ZOLK_RESULT* result = nullptr;
  EXPECT_EQ(ZOLK_mtMatch(mt, rules, list, &result), ZOLK_RULES_KEY);
  EXPECT_EQ(ZOLK_mtFreeCands(mt, &list), 0);
}

// INTERVAL_NO looks at the range alone, so 101 on 100 to 198 agrees. INTERVAL_PAR also wants the
// parity of the range, and a miss costs the full -425, where D_INT still gives half the agreement.
// Letters after the digits don't count: 150B is on the range as 150, and 12A is off it as 12.
TEST(ZolkMatchIntervals, IntervalKindsTestRangeAndParity) {
  struct Case {
    const char* kind;
    const char* hn;
    int raw;
    // Ten bytes, the two VAR fields of five and nothing else, matching the record length given to
    // ZOLK_mtNewList below.
    const char* record = "  100  198";
  } cases[] = {
      {"INTERVAL_NO", "101", 425},  {"INTERVAL_NO", "150", 425},  {"INTERVAL_NO", "300", -425},
      {"INTERVAL_PAR", "150", 425}, {"INTERVAL_PAR", "151", -425}, {"INTERVAL_PAR", "", 0},
      {"INTERVAL_NO", "12A", -425},  {"INTERVAL_NO", "150B", 425},
      // A record without a range: with no number the only line is left out and nothing scores; a number earns
      // nothing.
      {"INTERVAL_NO", "", 0, "          "}, {"INTERVAL_PAR", "150", 0, "          "},
  };
  for (const Case& c : cases) {
    // A new engine for each row, because the row's kind is written into its k.mat. It is declared
    // before k, so k is destroyed first, while the engine still exists.
    Engine engine;
    engine.files.files["k.stn"] = kKeyStn;
    engine.files.files["k.mat"] = std::string("VAR LFROM 1 5 N\nVAR LTO 6 5 N\nMATCH ") + c.kind +
                                  " HN LFROM LTO 0.95 0.05\n";
    zolk_test::Loaded k;
    ASSERT_EQ(k.load(engine.lib, "k.stn", "k.mat", "k"), 0) << engine.error();
    ZOLK_MATCHER* mt = k.mt;
    ZOLK_RULES* rules = k.rules;
    ZOLK_mkSet(k.mk, "k", "HN", c.hn);
    ZOLK_CANDLIST* list = nullptr;
    ASSERT_EQ(ZOLK_mtNewList(mt, 10, &list), 0);
    ASSERT_EQ(ZOLK_mtNewCand(mt, list, c.record), 0);
    ZOLK_RESULT* result = nullptr;
    // Accepts success as well as the warning a blank house number brings.
    ASSERT_LE(ZOLK_mtMatch(mt, rules, list, &result), ZOLK_WARNING);
    // Starts at 1, which no row expects, so the rows expecting 0 pass only if the call really
    // writes the score.
    int16_t raw = 1;
    EXPECT_LE(ZOLK_mtGetCand(mt, result, -1, nullptr, &raw, nullptr, nullptr), ZOLK_WARNING);
    EXPECT_EQ(raw, c.raw) << c.kind << " " << c.hn;
    ZOLK_mtEndMatch(mt, &result);
    ZOLK_mtFreeCands(mt, &list);
  }
}

// An engine holding the key rules "k.stn" and `mat` as "r.mat", with a key, a standardiser and a matcher open on
// them (closed at the end).
struct OpenMatcher {
  Engine engine;
  ZOLK_MKEY* mk = nullptr;
  ZOLK_STAN* stan = nullptr;
  ZOLK_MATCHER* mt = nullptr;
  // A failed ASSERT only leaves this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void open(const std::string& mat) {
    engine.files.files["k.stn"] = kKeyStn;
    engine.files.files["r.mat"] = mat;
    ASSERT_EQ(ZOLK_mkInit(engine.lib, &mk), 0);
    ASSERT_EQ(ZOLK_asStanComp("k.stn", &stan, mk, nullptr), 0);
    ASSERT_EQ(ZOLK_mtInit(&mt, mk), 0);
  }
  // The body runs before the engine member is destroyed, so the handles close while their engine
  // is alive. The null checks cover an open() that stopped halfway. Rules are not held here, so a
  // test that loads some frees them itself.
  ~OpenMatcher() {
    if (mt != nullptr) ZOLK_mtClose(mt);
    if (stan != nullptr) ZOLK_asCloseStan(stan);
    if (mk != nullptr) ZOLK_mkClose(mk);
  }
};

TEST(ZolkMatchLoad, MalformedRulesNameFileAndLine) {
  struct Case {
    const char* what;
    std::string mat;
    int code;
    const char* text;
  } cases[] = {
      {"unknown line", "VAR A 1 2 S\nMATCHES x\n", ZOLK_SYNTAX, "r.mat line 2: unknown line"},
      {"unknown kind", "VAR A 1 2 S\nMATCH FUZZY SN A 0.9 0.1\n", ZOLK_SYNTAX, "r.mat line 2: unknown MATCH kind"},
      {"field count", "VAR A 1 2 S\nMATCH LR_CHAR SN A 0.9 0.1\n", ZOLK_SYNTAX, "r.mat line 2: wrong number"},
      {"undefined field", "VAR A 1 2 S\nMATCH CHAR SN B 0.9 0.1\n", ZOLK_SYNTAX, "r.mat line 2: MATCH field"},
      {"key field", "VAR A 1 2 S\n\n; c\nMATCH CHAR QQ A 0.9 0.1\n", ZOLK_UNKNOWN_FIELD, "r.mat line 4: the key"},
      {"m not a number", "VAR A 1 2 S\nMATCH CHAR SN A 0,9 0.1\n", ZOLK_SYNTAX, "r.mat line 2: MATCH m and u"},
      {"m below u", "VAR A 1 2 S\nMATCH CHAR SN A 0.1 0.9\n", ZOLK_SYNTAX, "r.mat line 2: MATCH needs"},
      {"m of 1", "VAR A 1 2 S\nMATCH CHAR SN A 1 0.5\n", ZOLK_SYNTAX, "r.mat line 2: MATCH needs"},
      {"var start 0", "VAR A 0 2 S\n", ZOLK_SYNTAX, "r.mat line 1: VAR start"},
      {"var length", "VAR A 1 x S\n", ZOLK_SYNTAX, "r.mat line 1: VAR length"},
      {"var type", "VAR A 1 2 NUM\n", ZOLK_SYNTAX, "r.mat line 1: VAR type"},
      {"var twice", "VAR A 1 2 S\nVAR a 3 2 S\n", ZOLK_SYNTAX, "r.mat line 2: VAR defined twice"},
      {"var name digit", "VAR 1A 1 2 S\n", ZOLK_SYNTAX, "r.mat line 1: VAR name"},
      {"vartype short", "VARTYPE A\n", ZOLK_SYNTAX, "r.mat line 1: VARTYPE"},
      {"long line", "VAR A 1 2 S ; " + std::string(520, 'x') + "\n", ZOLK_SYNTAX, "r.mat line 1: line longer"},
      // Raw scores are 16-bit: agreement weights that add past 32767 could never be reached and would wrap.
      {"weights past 16 bits", "VAR A 1 2 S\n" + [] {
         std::string lines;
         for (int i = 0; i < 17; ++i) lines += "MATCH CHAR SN A 0.999999 0.000001\n";  // 1993 each
         return lines;
       }(),
       ZOLK_SYNTAX, "r.mat line 18: agreement weights add up past 32767"},
      {"one line past 16 bits", "VAR A 1 2 S\nMATCH CHAR SN A 0.9 1e-300\n", ZOLK_SYNTAX,
       "r.mat line 2: agreement weights add up past 32767"},
  };
  for (const Case& c : cases) {
    OpenMatcher m;
    ASSERT_NO_FATAL_FAILURE(m.open(c.mat));
    // A non-null pointer that is never followed: the check below then proves that a failed load
    // clears the caller's pointer and doesn't just leave it alone.
    ZOLK_RULES* rules = reinterpret_cast<ZOLK_RULES*>(&m.engine);
    EXPECT_EQ(ZOLK_mtLoad(m.mt, "r.mat", "k", 0, &rules), c.code) << c.what;
    EXPECT_EQ(rules, nullptr) << c.what;
    // rfind with position 0 tests for a prefix, so the table needs only the start of each message.
    EXPECT_EQ(m.engine.error().rfind(c.text, 0), 0u) << c.what << ": " << m.engine.error();
  }
  // Lines the locator ignores are ignored here too: VAR lines of other lengths, VARTYPE of any kind.
  OpenMatcher m;
  // The lines for A and B have a word too few and a word too many and are skipped, while a VAR
  // line of the right length with a bad value is an error, as in the table above. Only C is
  // defined, so only C can be matched on.
  ASSERT_NO_FATAL_FAILURE(m.open("VAR A 1 2\nVAR B 1 2 S x\nVAR C 1 2 S\nVARTYPE C SIDE LEFT\nMATCH CHAR SN C 0.9 0.1\n"));
  ZOLK_MATCHER* mt = m.mt;
  ZOLK_RULES* rules = nullptr;
  EXPECT_EQ(ZOLK_mtLoad(mt, "r.mat", "k", 0, &rules), 0) << m.engine.error();
  EXPECT_NE(rules, nullptr);
  ZOLK_RULES* refused = nullptr;
  // An unknown key, a file that can't be opened and a fourth argument other than 0 each have their
  // own code, and none of them leaves rules behind to free.
  EXPECT_EQ(ZOLK_mtLoad(mt, "r.mat", "nokey", 0, &refused), ZOLK_UNKNOWN_KEY);
  EXPECT_EQ(ZOLK_mtLoad(mt, "gone.mat", "k", 0, &refused), ZOLK_FILE_OPEN);
  EXPECT_EQ(ZOLK_mtLoad(mt, "r.mat", "k", 1, &refused), ZOLK_BAD_ARGUMENT);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(ZOLK_mtFreeRules(&rules), 0);
}

}  // namespace
