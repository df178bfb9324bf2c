// standardiser_test.cpp: STN compilation (fields, mode, tables and INCLUDE, each file opened once through the
// callbacks), malformed rule files answered with the file and line, and the standardiser's split of typed text into
// key fields on a small table (the full US tables are tested with the locator's rule files).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "memory_rule_files.h"

namespace {

using zolk_test::Engine;
using zolk_test::kTestStn;
using zolk_test::kTestTokens;

TEST(ZolkStanCompile, MalformedFilesNameFileAndLine) {
  struct Case {
    const char* what;
    // File name to content. An empty map makes a.stn itself the file that cannot be opened.
    std::map<std::string, std::string> files;
    int code;
    const char* text;  // expected at the start of the error text
  } cases[] = {
      {"unknown line", {{"a.stn", "FIELD SN C 10\n; note\nBOGUS x\n"}}, ZOLK_SYNTAX, "a.stn line 3: unknown line"},
      {"field type", {{"a.stn", "FIELD SN X 10\n"}}, ZOLK_SYNTAX, "a.stn line 1: field type"},
      {"field size 0", {{"a.stn", "FIELD SN C 0\n"}}, ZOLK_SYNTAX, "a.stn line 1: field size"},
      {"field size 256", {{"a.stn", "FIELD SN C 256\n"}}, ZOLK_SYNTAX, "a.stn line 1: field size"},
      {"field size text", {{"a.stn", "FIELD SN C 1O\n"}}, ZOLK_SYNTAX, "a.stn line 1: field size"},
      {"field words", {{"a.stn", "FIELD SN C\n"}}, ZOLK_SYNTAX, "a.stn line 1: FIELD name"},
      {"field twice", {{"a.stn", "FIELD SN C 4\nFIELD sn C 4\n"}}, ZOLK_SYNTAX, "a.stn line 2: field defined twice"},
      {"field name", {{"a.stn", "FIELD 9X C 4\n"}}, ZOLK_SYNTAX, "a.stn line 1: field name"},
      {"mode", {{"a.stn", "FIELD SN C 4\nMODE STREET\n"}}, ZOLK_SYNTAX, "a.stn line 2: MODE"},
      {"mode twice", {{"a.stn", "MODE ADDRESS\nMODE ADDRESS\n"}}, ZOLK_SYNTAX, "a.stn line 2: MODE given twice"},
      {"token words", {{"a.stn", "FIELD SN C 4\nINCLUDE t.tbl\n"}, {"t.tbl", "DIR N N\nDIR NORTH\n"}}, ZOLK_SYNTAX,
       "t.tbl line 2: CLASS token standard"},
      {"token characters", {{"a.stn", "FIELD SN C 4\nINCLUDE t.tbl\n"}, {"t.tbl", "DIR N-E NE\n"}}, ZOLK_SYNTAX,
       "t.tbl line 1: token"},
      {"token four words", {{"a.stn", "FIELD SN C 4\nSTATE A_B_C_D X\n"}}, ZOLK_SYNTAX, "a.stn line 2: token"},
      {"standard blank first", {{"a.stn", "FIELD SN C 4\nPRETYPE COUNTY_ROAD _CR\n"}}, ZOLK_SYNTAX,
       "a.stn line 2: bad standard form"},
      {"standard blanks doubled", {{"a.stn", "FIELD SN C 4\nPRETYPE COUNTY_ROAD CO__RD\n"}}, ZOLK_SYNTAX,
       "a.stn line 2: bad standard form"},
      {"standard too long", {{"a.stn", "FIELD SN C 4\nTYPE AVENUE AVENUEAVENUEAVENU\n"}}, ZOLK_SYNTAX,
       "a.stn line 2: standard form"},
      {"missing include", {{"a.stn", "FIELD SN C 4\nINCLUDE gone.tbl\n"}}, ZOLK_FILE_OPEN, "gone.tbl: cannot open"},
      {"include loop", {{"a.stn", "INCLUDE a.stn\nFIELD SN C 4\n"}}, ZOLK_SYNTAX, "a.stn line 1: INCLUDE nested"},
      {"two standards", {{"a.stn", "FIELD SN C 4\nTYPE ST ST\nTYPE ST STR\n"}}, ZOLK_SYNTAX,
       "a.stn: TYPE ST has two standard forms"},
      {"no fields", {{"a.stn", "DIR N N\n"}}, ZOLK_SYNTAX, "a.stn: no FIELD lines"},
      {"long line", {{"a.stn", "FIELD SN C 4\n; " + std::string(600, 'x') + "\n"}}, ZOLK_SYNTAX,
       "a.stn line 2: line longer"},
      {"missing file", {}, ZOLK_FILE_OPEN, "a.stn: cannot open"},
  };
  for (const Case& c : cases) {
    // A new engine for each case, so that neither files nor error text from one case can satisfy
    // the next.
    Engine engine;
    engine.files.files = c.files;
    ZOLK_MKEY* mk = nullptr;
    ASSERT_EQ(ZOLK_mkInit(engine.lib, &mk), 0);
    // A deliberately non-null start value: the null check below then proves that a failed compile
    // clears the handle. Starting from null, it would pass even if the compile never wrote to it.
    ZOLK_STAN* stan = reinterpret_cast<ZOLK_STAN*>(&engine);
    EXPECT_EQ(ZOLK_asStanComp("a.stn", &stan, mk, nullptr), c.code) << c.what;
    EXPECT_EQ(stan, nullptr) << c.what;
    // rfind with position 0 can match only at the start, so this is a prefix test; the wording
    // after the prefix is free to change.
    EXPECT_EQ(engine.error().rfind(c.text, 0), 0u) << c.what << ": " << engine.error();
    // Nothing of the failed compile stays: the key was not defined.
    int16_t count = 0;
    // The key would be called "a", the file name up to its first '.'.
    EXPECT_EQ(ZOLK_mkGetNumFields(mk, "a", &count), ZOLK_UNKNOWN_KEY) << c.what;
    EXPECT_EQ(ZOLK_mkClose(mk), 0);
  }
}

// The name is cut at the first '.', not the last: addr.v1.stn defines the key "addr", not
// "addr.v1".
TEST(ZolkStanCompile, EachFileIsOpenedOnceAndTheKeyIsNamedAfterTheFile) {
  Engine engine;
  engine.files.files["addr.v1.stn"] = kTestStn;
  engine.files.files["tokens.tbl"] = kTestTokens;
  ZOLK_MKEY* mk = nullptr;
  ZOLK_STAN* stan = nullptr;
  int16_t length = 0;
  ASSERT_EQ(ZOLK_mkInit(engine.lib, &mk), 0);
  ASSERT_EQ(ZOLK_asStanComp("addr.v1.stn", &stan, mk, &length), 0) << engine.error();
  EXPECT_EQ(ZOLK_asSetNewFormats(stan), 0);
  // The record length is the sum of the field sizes, 144 here, from the same 11 fields that are
  // counted below. A field added to kTestStn or resized there changes this sum, and an added one
  // changes the count too.
  EXPECT_EQ(length, 12 + 4 + 8 + 32 + 8 + 4 + 4 + 8 + 28 + 12 + 24);
  // The log is compared whole and in order: the rule file first, then its include. A second pass
  // that reopened either file would add an entry and fail here.
  EXPECT_EQ(engine.files.opened, (std::vector<std::string>{"addr.v1.stn", "tokens.tbl"}));
  int16_t count = 0;
  EXPECT_EQ(ZOLK_mkGetNumFields(mk, "addr", &count), 0);
  EXPECT_EQ(count, 11);
  // A second standardiser of the same key name is refused.
  ZOLK_STAN* again = nullptr;
  // addr.stn also yields the key name "addr". No file of that name was put in the map, yet the
  // answer is ZOLK_KEY_EXISTS and not ZOLK_FILE_OPEN, so the name has to be checked before the
  // file is opened.
  EXPECT_EQ(ZOLK_asStanComp("addr.stn", &again, mk, nullptr), ZOLK_KEY_EXISTS);
  // The standardiser goes before the key set that holds its key. In the other order it would be
  // detached from its key and answer ZOLK_BAD_HANDLE.
  EXPECT_EQ(ZOLK_asCloseStan(stan), 0);
  EXPECT_EQ(ZOLK_mkClose(mk), 0);
}

// Gives each test its own engine, key set and standardiser for the key "addr", compiled from the
// shared test rules. Within one test the key is reused from case to case, so every result also
// depends on the previous values having been replaced.
class ZolkStandardise : public ::testing::Test {
 protected:
  // Both files must be in place before the compile, which follows the INCLUDE at once. A failed
  // ASSERT here keeps the test body from running on handles that were never made.
  void SetUp() override {
    engine.files.files["addr.stn"] = kTestStn;
    engine.files.files["tokens.tbl"] = kTestTokens;
    ASSERT_EQ(ZOLK_mkInit(engine.lib, &mk), 0);
    ASSERT_EQ(ZOLK_asStanComp("addr.stn", &stan, mk, nullptr), 0) << engine.error();
  }
  void TearDown() override {
    ZOLK_asCloseStan(stan);
    ZOLK_mkClose(mk);
  }
  // The key's non-empty fields as "HN=123 SN=MAIN ...", in key order.
  std::string standardise(const char* text, int16_t* flags_out = nullptr) {
    char in[256], out[256];
    int16_t flags = 1;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in a void function.
    EXPECT_EQ(ZOLK_asProcStan(stan, text, in, out, &flags, text), 0);
    if (flags_out != nullptr) *flags_out = flags;
    std::string fields;
    int16_t count = 0;
    ZOLK_mkGetNumFields(mk, "addr", &count);
    // Field numbers start at 1 in this interface, hence the loop up to and including count.
    for (int16_t i = 1; i <= count; ++i) {
      char name[ZOLK_FIELD_NAME_SIZE], value[256];
      // Only the name is wanted; the other outputs of the field definition are passed as null.
      ZOLK_mkGetFieldDef(mk, "addr", i, name, nullptr, nullptr, nullptr);
      ZOLK_mkGet(mk, "addr", name, value);
      // Empty fields are left out, so an expected string also states that every field it doesn't
      // list is empty: a stray value would show up as an extra pair.
      if (value[0] == '\0') continue;
      if (!fields.empty()) fields += ' ';
      fields += std::string(name) + "=" + value;
    }
    return fields;
  }
  Engine engine;
  ZOLK_MKEY* mk = nullptr;
  ZOLK_STAN* stan = nullptr;
};

// The cases come in near-identical pairs that pin down where a word goes. A direction after the
// type stays with the street at the end of the text (West gives SD=W) but joins a following city
// (WEST SPRINGFIELD), while NW before Springfield stays SD. A street must keep a name: in "N St"
// the N is the name, and in "North West St" only North is the direction. Numbers used as names
// gain the right ending, so 42 and 42th both become 42ND.
TEST_F(ZolkStandardise, SplitsTypedTextIntoFields) {
  struct Case {
    const char* text;
    // Pairs follow the order of the key's fields, not of the text: ZP comes before SA although the
    // state is typed before the ZIP.
    const char* fields;
  } cases[] = {
      {"123 N Main St", "HN=123 PD=N SN=MAIN ST=ST"},
      {"123 north main street", "HN=123 PD=N SN=MAIN ST=ST"},
      {"123 N. Main St., Springfield, IL 62701", "HN=123 PD=N SN=MAIN ST=ST CT=SPRINGFIELD ZP=62701 SA=IL"},
      {"123 Main St Springfield IL 62701-1234", "HN=123 SN=MAIN ST=ST CT=SPRINGFIELD ZP=62701 SA=IL"},
      {"123 Main St Apt 4, Springfield", "HN=123 SN=MAIN ST=ST UT=APT UN=4 CT=SPRINGFIELD"},
      {"123 Main St, Suite B", "HN=123 SN=MAIN ST=ST UT=STE UN=B"},
      {"123 Main St # 12", "HN=123 SN=MAIN ST=ST UT=# UN=12"},
      {"123 Main St., Apt. #5", "HN=123 SN=MAIN ST=ST UT=APT UN=5"},
      {"123 Main St Apt # 5 Springfield", "HN=123 SN=MAIN ST=ST UT=APT UN=5 CT=SPRINGFIELD"},
      {"123 Main St Rear", "HN=123 SN=MAIN ST=ST UT=REAR"},
      {"123 First Ave", "HN=123 SN=1ST ST=AVE"},
      {"123 twenty-first ave", "HN=123 SN=21ST ST=AVE"},
      {"123 21st Ave", "HN=123 SN=21ST ST=AVE"},
      {"123 42 St", "HN=123 SN=42ND ST=ST"},
      {"123 42th St", "HN=123 SN=42ND ST=ST"},
      {"123 N St", "HN=123 SN=N ST=ST"},
      {"123 North West St", "HN=123 PD=N SN=WEST ST=ST"},
      {"123 N W Third St", "HN=123 PD=NW SN=3RD ST=ST"},
      {"123 Main St N", "HN=123 SN=MAIN ST=ST SD=N"},
      {"123 Main St NW Springfield", "HN=123 SN=MAIN ST=ST SD=NW CT=SPRINGFIELD"},
      {"123 Main St West Springfield", "HN=123 SN=MAIN ST=ST CT=WEST SPRINGFIELD"},
      {"123 Main St West", "HN=123 SN=MAIN ST=ST SD=W"},
      {"123 Main St West IL 62701", "HN=123 SN=MAIN ST=ST SD=W ZP=62701 SA=IL"},
      {"123 Park", "HN=123 SN=PARK"},
      {"123 Park Ave", "HN=123 SN=PARK ST=AVE"},
      {"123 Avenue B", "HN=123 PT=AVE SN=B"},
      {"10 Highway 66", "HN=10 PT=HWY SN=66"},
      // Prefix types of several words, the longest first; the street ends at its route number.
      {"10 County Road 5", "HN=10 PT=CO RD SN=5"},
      {"10 county rd 5, Springfield", "HN=10 PT=CO RD SN=5 CT=SPRINGFIELD"},
      {"10 N County Road 5 Springfield IL 62701", "HN=10 PD=N PT=CO RD SN=5 CT=SPRINGFIELD ZP=62701 SA=IL"},
      {"10 US Highway 101 N Springfield", "HN=10 PT=US HWY SN=101 SD=N CT=SPRINGFIELD"},
      {"10 Highway 66 Springfield", "HN=10 PT=HWY SN=66 CT=SPRINGFIELD"},
      {"10 State Highway 12 Apt 4", "HN=10 PT=ST HWY SN=12 UT=APT UN=4"},
      // A street type after the name: these are named streets, not prefix types.
      {"10 County Rd", "HN=10 SN=COUNTY ST=RD"},
      {"10 State Highway Dr", "HN=10 SN=STATE HIGHWAY ST=DR"},
      {"10 County", "HN=10 SN=COUNTY"},
      {"123 Lake Shore Dr, Chicago", "HN=123 SN=LAKE SHORE ST=DR CT=CHICAGO"},
      {"123 Oak Ct", "HN=123 SN=OAK ST=CT"},
      {"123 Oak Ct 06510", "HN=123 SN=OAK ST=CT ZP=06510"},
      {"123 Oak Ct, Hartford, CT", "HN=123 SN=OAK ST=CT CT=HARTFORD SA=CT"},
      {"123 Main St, Washington", "HN=123 SN=MAIN ST=ST CT=WASHINGTON"},
      {"123 Main St, Seattle, Washington", "HN=123 SN=MAIN ST=ST CT=SEATTLE SA=WA"},
      {"123 Main St, New York, New York 10001", "HN=123 SN=MAIN ST=ST CT=NEW YORK ZP=10001 SA=NY"},
      {"123A O'Neil Rd", "HN=123A SN=ONEIL ST=RD"},
      {"12-34 Main St", "HN=12-34 SN=MAIN ST=ST"},
      {"MAIN ST", "SN=MAIN ST=ST"},
      {"12 rue élysée, Montréal", "HN=12 SN=RUE ÉLYSÉE CT=MONTRÉAL"},
      {"", ""},
  };
  // All cases run on one key. The empty text comes last and must give no fields, which shows that
  // a call clears what the case before it stored.
  for (const Case& c : cases) EXPECT_EQ(standardise(c.text), c.fields) << c.text;
}

// A ZIP or a state typed in a field of its own is read as it is read inside an address: the same five digits, the
// same abbreviation, so that it matches the reference as the one-line address does.
TEST_F(ZolkStandardise, ZipAndStateFieldsAreReadAsInsideAnAddress) {
  struct Case {
    const char* field;
    const char* value;
    // What is read back after the set. Only a value that is a ZIP or a state as a whole is
    // converted: 62701-1234 is cut to 62701, but 62701-12 fits no ZIP form and stays. "New York
    // City" isn't a state, so it is merely upper-cased.
    const char* stored;
  } cases[] = {
      {"ZP", "62701", "62701"},          {"ZP", "62701-1234", "62701"},    {"ZP", "627011234", "62701"},
      {"ZP", " 62701 1234 ", "62701"},   {"ZP", "06510", "06510"},         {"ZP", "K1A 0B1", "K1A 0B1"},
      {"ZP", "6270", "6270"},            {"ZP", "62701-12", "62701-12"},   {"ZP", "62701, 1234", "62701, 1234"},
      {"SA", "Illinois", "IL"},          {"SA", "new york", "NY"},         {"SA", "IL", "IL"},
      {"SA", "Ontario", "ONTARIO"},      {"SA", "New York City", "NEW YORK CITY"},
      // Only the ZIP and state fields: a city named like a state stays as typed.
      {"CT", "Washington", "WASHINGTON"}, {"CT", "62701-1234", "62701-1234"},
  };
  for (const Case& c : cases) {
    // No text is standardised here. The conversion happens while the value is set by name, through
    // the hook of the standardiser that defined the key, so that standardiser must still be open.
    // An unrecognised value is stored and is no error.
    ASSERT_EQ(ZOLK_mkSet(mk, "addr", c.field, c.value), 0) << c.value;
    char stored[256];
    ASSERT_EQ(ZOLK_mkGet(mk, "addr", c.field, stored), 0);
    EXPECT_STREQ(stored, c.stored) << c.field << " " << c.value;
  }
}

TEST_F(ZolkStandardise, WorkBuffersShowWordsAndTheirClasses) {
  char in[256], out[256];
  int16_t flags = 1;
  ASSERT_EQ(ZOLK_asProcStan(stan, "123 n. main st, springfield il 62701", in, out, &flags, nullptr), 0);
  // The words as the classes below see them: upper-cased, without the full stop and comma, one
  // blank between words.
  EXPECT_STREQ(in, "123 N MAIN ST SPRINGFIELD IL 62701");
  // One letter for each word, in the same order: 123 H, N D, MAIN N, ST T, SPRINGFIELD C, IL S,
  // 62701 Z. Seven words, seven letters.
  EXPECT_STREQ(out, "HDNTCSZ");
  EXPECT_EQ(flags, 1);
}

// In this mode the fields come in two sets, ending in 1 for the street before the ampersand and in
// 2 for the one after it, with one shared city, ZIP and state. Without an ampersand only the first
// set is filled.
TEST(ZolkStandardiseIntersection, SplitsAtTheAmpersand) {
  Engine engine;
  engine.files.files["x.stn"] =
      "MODE INTERSECTION\nFIELD P1 C 4\nFIELD E1 C 8\nFIELD S1 C 32\nFIELD T1 C 8\nFIELD D1 C 4\nFIELD P2 C 4\n"
      "FIELD E2 C 8\nFIELD S2 C 32\nFIELD T2 C 8\nFIELD D2 C 4\nFIELD CT C 28\nFIELD ZP C 12\nFIELD SA C 24\n"
      "INCLUDE tokens.tbl\n";
  engine.files.files["tokens.tbl"] = kTestTokens;
  ZOLK_MKEY* mk = nullptr;
  ZOLK_STAN* stan = nullptr;
  ASSERT_EQ(ZOLK_mkInit(engine.lib, &mk), 0);
  ASSERT_EQ(ZOLK_asStanComp("x.stn", &stan, mk, nullptr), 0) << engine.error();
  struct Case {
    const char* text;
    // In "main & elm springfield il" neither a street type nor a comma ends the second name, so S2
    // takes ELM SPRINGFIELD. With "Elm Ave Springfield" the type ends the name and the city gets
    // its own field.
    const char* fields;
  } cases[] = {
      {"W 42 St & 5 Ave", "P1=W S1=42ND T1=ST S2=5TH T2=AVE"},
      {"Main St & First Ave, Springfield, IL 62701", "S1=MAIN T1=ST S2=1ST T2=AVE CT=SPRINGFIELD ZP=62701 SA=IL"},
      {"main & elm springfield il", "S1=MAIN S2=ELM SPRINGFIELD SA=IL"},
      {"Main St & Elm Ave Springfield IL", "S1=MAIN T1=ST S2=ELM T2=AVE CT=SPRINGFIELD SA=IL"},
      {"Main St", "S1=MAIN T1=ST"},
      {"County Road 5 & Main St", "E1=CO RD S1=5 S2=MAIN T2=ST"},
  };
  for (const Case& c : cases) {
    int16_t flags = 1;
    // Both work buffers may be null when only the key's fields are wanted.
    ASSERT_EQ(ZOLK_asProcStan(stan, c.text, nullptr, nullptr, &flags, c.text), 0);
    std::string fields;
    int16_t count = 0;
    // The same walk over the fields as in the fixture, which can't be used here because it is tied
    // to addr.stn and the key "addr".
    ZOLK_mkGetNumFields(mk, "x", &count);
    for (int16_t i = 1; i <= count; ++i) {
      char name[ZOLK_FIELD_NAME_SIZE], value[256];
      ZOLK_mkGetFieldDef(mk, "x", i, name, nullptr, nullptr, nullptr);
      ZOLK_mkGet(mk, "x", name, value);
      if (value[0] == '\0') continue;
      if (!fields.empty()) fields += ' ';
      fields += std::string(name) + "=" + value;
    }
    // "Main St" follows cases that filled S2, T2 and CT, so it also checks that those values are
    // gone.
    EXPECT_EQ(fields, c.fields) << c.text;
  }
  ZOLK_asCloseStan(stan);
  ZOLK_mkClose(mk);
}

TEST(ZolkStandardiseFlags, ValuesWithoutAFieldAreReported) {
  // A key without unit fields: a unit is recognised, but has nowhere to go, and the flags say so.
  Engine engine;
  // House number, name and type only: neither a unit nor a city has a field in this key.
  engine.files.files["s.stn"] = "FIELD HN N 6\nFIELD SN C 20\nFIELD ST C 4\nINCLUDE tokens.tbl\n";
  engine.files.files["tokens.tbl"] = kTestTokens;
  ZOLK_MKEY* mk = nullptr;
  ZOLK_STAN* stan = nullptr;
  ASSERT_EQ(ZOLK_mkInit(engine.lib, &mk), 0);
  ASSERT_EQ(ZOLK_asStanComp("s.stn", &stan, mk, nullptr), 0);
  struct Case {
    const char* text;
    // 1 when everything recognised was stored, 3 (1 with 2 added) when some value had no field.
    // The unit and the city each raise it on their own; the empty text loses nothing and stays at
    // 1.
    int16_t flags;
  } cases[] = {{"12 Main St", 1}, {"12 Main St Apt 4", 3}, {"12 Main St, Springfield", 3}, {"", 1}};
  for (const Case& c : cases) {
    // Set afresh for each case, so that a 3 from one text can't carry over into the next.
    int16_t flags = 1;
    ASSERT_EQ(ZOLK_asProcStan(stan, c.text, nullptr, nullptr, &flags, nullptr), 0);
    EXPECT_EQ(flags, c.flags) << c.text;
  }
  ZOLK_asCloseStan(stan);
  ZOLK_mkClose(mk);
}

}  // namespace
