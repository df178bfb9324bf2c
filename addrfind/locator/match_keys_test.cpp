// match_keys_test.cpp: match keys and standardisers over the shipped US rule files (typed addresses and
// intersections into key fields), MAT files read into field lists with their maximum scores and marks, extra output
// fields, normalised scores, and the four places the engine reads rule files from.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "build_paths.h"
#include "locator/match_keys.h"
#include "locator/rule_table_files.h"
#include "memory_seq_file.h"
#include "testcomp.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::MemorySeqFile;
using addrfind_test::Props;
using addrfind_test::TempDir;
using addrfind_test::write_file;

class MatchKeysTest : public EngineTest {
 protected:
  void TearDown() override {
    Stan_close(&stan);
    MKey_free(mkey);
    ZOLK_LibExit(lib);
    EngineTest::TearDown();
  }
  // The engine reading the shipped rule files (and a second folder, when given).
  void start(const std::string& extra = "") {
    path = std::string(ADDRFIND_GEOCODE_DIR) + (extra.empty() ? "" : ";" + extra);
    ASSERT_EQ(init_zolk_with_props_and_gcd_path(&lib, path.c_str(), nullptr, 0, nullptr), 0);
  }
  void compile(const char* stn) {
    ASSERT_EQ(MKey_create(lib, stn, &mkey), 0);
    ASSERT_EQ(Stan_init(lib, &stan, mkey, stn), 0) << stn;
  }
  // A text and the key's fields the rules give it (standardise's form).
  struct Standardised {
    const char* text;
    const char* fields;
  };
  // The shipped rule file stn compiled, and each text standardised to its fields.
  void expect_standardised(const char* stn, std::initializer_list<Standardised> cases) {
    start();
    compile(stn);
    for (const Standardised& c : cases) EXPECT_EQ(standardise(c.text), c.fields) << c.text;
  }
  // The key's non-empty fields after standardising text, as "HN=123 SN=MAIN ...", in key order.
  std::string standardise(const char* text) {
    EXPECT_EQ(Stan_standardize(stan, mkey, text), 0);
    int count = 0;
    EXPECT_EQ(MKey_get_num_vars(mkey, &count), 0);
    std::string out;
    for (int i = 0; i < count; ++i) {
      char name[ZOLK_FIELD_NAME_SIZE], value[256];
      int size = 0;
      EXPECT_EQ(MKey_get_var_info(mkey, i, name, &size), 0);
      EXPECT_EQ(MKey_get_field_value(mkey, name, value, sizeof value), 0);
      if (value[0] == '\0') continue;
      if (!out.empty()) out += ' ';
      out += std::string(name) + "=" + value;
    }
    return out;
  }
  std::string path;
  ZOLK_LIB* lib = nullptr;
  MKey* mkey = nullptr;
  ZOLK_STAN* stan = nullptr;
};

TEST_F(MatchKeysTest, ShippedAddressRulesStandardiseWhatUsersType) {
  expect_standardised("us_addr.stn", {
      {"123 N Main St", "HN=123 PD=N SN=MAIN ST=ST"},
      {"123 north main street, springfield, il 62701", "HN=123 PD=N SN=MAIN ST=ST CT=SPRINGFIELD ZP=62701 SA=IL"},
      {"123 N. Main St., Springfield, Illinois 62701-1234",
       "HN=123 PD=N SN=MAIN ST=ST CT=SPRINGFIELD ZP=62701 SA=IL"},
      {"123 Main St Springfield IL 62701", "HN=123 SN=MAIN ST=ST CT=SPRINGFIELD ZP=62701 SA=IL"},
      {"4500 W 42nd Street Apt 5B", "HN=4500 PD=W SN=42ND ST=ST UT=APT UN=5B"},
      {"77 Fifth Avenue", "HN=77 SN=5TH ST=AVE"},
      {"77 5 Ave", "HN=77 SN=5TH ST=AVE"},
      {"10 twenty-third st", "HN=10 SN=23RD ST=ST"},
      {"10 23rd St", "HN=10 SN=23RD ST=ST"},
      {"1600 Pennsylvania Ave NW, Washington, DC 20500",
       "HN=1600 SN=PENNSYLVANIA ST=AVE SD=NW CT=WASHINGTON ZP=20500 SA=DC"},
      {"1600 pennsylvania avenue northwest washington dc", "HN=1600 SN=PENNSYLVANIA ST=AVE SD=NW CT=WASHINGTON SA=DC"},
      {"500 Highway 66", "HN=500 PT=HWY SN=66"},
      {"12 Elm Blvd Suite 200", "HN=12 SN=ELM ST=BLVD UT=STE UN=200"},
      {"12 Elm Boulevard, Ste 200, Dayton", "HN=12 SN=ELM ST=BLVD UT=STE UN=200 CT=DAYTON"},
      {"12 Oak Court Rear", "HN=12 SN=OAK ST=CT UT=REAR"},
      {"12 Park Pl # 3", "HN=12 SN=PARK ST=PL UT=# UN=3"},
      {"12 Park Pl., Apt. #3", "HN=12 SN=PARK ST=PL UT=APT UN=3"},
      {"9 N W Maple Dr", "HN=9 PD=NW SN=MAPLE ST=DR"},
      {"9 Maple Drive, Oak Park", "HN=9 SN=MAPLE ST=DR CT=OAK PARK"},
      {"9 MAPLE DR, OAK PARK, IL", "HN=9 SN=MAPLE ST=DR CT=OAK PARK SA=IL"},
      {"31a O'Connor Lane", "HN=31A SN=OCONNOR ST=LN"},
      {"", ""},
  });
  EXPECT_STREQ(mkey->KeyName, "us_addr");
}

// Addresses as people write them, each with the parts the shipped rules give it. Where PostGIS's
// standardize_address (us_lex, us_gaz, us_rules) answers otherwise, its answer is in the comment and why ours differs.
TEST_F(MatchKeysTest, ShippedAddressRulesStandardiseHouseNumbersBoxesAndNamesAsWritten) {
  expect_standardised("us_addr.stn", {
      // House numbers with a letter, typed with or without a hyphen, are one number. Peer: house 431, name A and
      // "MAIN AVE USA" as the city for both.
      {"431-A N Main Ave", "HN=431A PD=N SN=MAIN ST=AVE"},
      {"431A N Main Ave", "HN=431A PD=N SN=MAIN ST=AVE"},
      // A unit with a hyphen stays one value. Peer: unit "APARTMENT 4 B".
      {"431 N Main Ave Apt 4-B", "HN=431 PD=N SN=MAIN ST=AVE UT=APT UN=4B"},
      {"123 Main St Apt 4-B, Springfield, IL", "HN=123 SN=MAIN ST=ST UT=APT UN=4B CT=SPRINGFIELD SA=IL"},
      // House numbers in words (peer: the same numbers); an ordinal after the word is a street name.
      {"One Main St", "HN=1 SN=MAIN ST=ST"},
      {"Two Notch Rd, Columbia, SC", "HN=2 SN=NOTCH ST=RD CT=COLUMBIA SA=SC"},
      {"Twenty First St", "SN=21ST ST=ST"},
      {"One St", "SN=ONE ST=ST"},
      // A number word before a word it counts names the street (peer: house 10, street MILE).
      {"Ten Mile Rd", "SN=TEN MILE ST=RD"},
      {"4321 Ten Mile Rd, Warren, MI", "HN=4321 SN=TEN MILE ST=RD CT=WARREN SA=MI"},
      // Grid numbers are the house number whole. Peer: house 456, unit "# N 123 W".
      {"N123W456 Main St", "HN=N123W456 SN=MAIN ST=ST"},
      {"W156N8480 Pilgrim Rd, Menomonee Falls, WI 53051",
       "HN=W156N8480 SN=PILGRIM ST=RD CT=MENOMONEE FALLS ZP=53051 SA=WI"},
      // ZIP+4 typed with a blank (peer: postcode 62701 for the comma form).
      {"123 Main St, Springfield, IL 62701 1234", "HN=123 SN=MAIN ST=ST CT=SPRINGFIELD ZP=62701 SA=IL"},
      {"123 Main St Springfield IL 62701 1234", "HN=123 SN=MAIN ST=ST CT=SPRINGFIELD ZP=62701 SA=IL"},
      // Post-office boxes and rural routes in fields of their own. Peer: box "POST OFFICE BOX 123"; for rural routes
      // house 2, name "BOX 15", rural route "RURAL ROUTE", which leaves the box number in the street name.
      {"PO Box 123", "BX=123"},
      {"P.O. Box 123, Springfield, IL 62701", "CT=SPRINGFIELD ZP=62701 SA=IL BX=123"},
      {"PO Box 123 Springfield IL 62701", "CT=SPRINGFIELD ZP=62701 SA=IL BX=123"},
      {"RR 2 Box 15", "BX=15 RR=RR 2"},
      {"Rural Route 2 Box 15, Springfield, IL 62701", "CT=SPRINGFIELD ZP=62701 SA=IL BX=15 RR=RR 2"},
      {"HC 1 Box 5", "BX=5 RR=HC 1"},
      // A route that is a street as well (RT, ROUTE) is a rural route where a box follows its number.
      {"RT 2 Box 15", "BX=15 RR=RR 2"},
      {"Route 2 Box 15, Springfield, IL", "CT=SPRINGFIELD SA=IL BX=15 RR=RR 2"},
      {"123 Route 9", "HN=123 PT=RTE SN=9"},
      {"Rt 9, Springfield", "PT=RTE SN=9 CT=SPRINGFIELD"},
      {"123 Main St, PO Box 5, Springfield, IL", "HN=123 SN=MAIN ST=ST CT=SPRINGFIELD SA=IL BX=5"},
      {"PO Box 5, 123 Main St, Springfield", "HN=123 SN=MAIN ST=ST CT=SPRINGFIELD BX=5"},
      {"123 Box Elder Rd", "HN=123 SN=BOX ELDER ST=RD"},
      // Saint, Mount and Fort spelled out in street and city names. Peer, for the street forms: "SAINT", "MOUNT",
      // "FORT" as the name and the rest as the city (it spells them the same way when it reads them right); for
      // "Mt Vernon" as a city "MONTANA VERNON", for "Ft Wayne" the city WAYNE and the postcode FT.
      {"123 St Louis Ave", "HN=123 SN=SAINT LOUIS ST=AVE"},
      {"123 Saint Louis Ave", "HN=123 SN=SAINT LOUIS ST=AVE"},
      {"123 Main St, St Louis, MO", "HN=123 SN=MAIN ST=ST CT=SAINT LOUIS SA=MO"},
      {"123 Main St St Louis MO", "HN=123 SN=MAIN ST=ST CT=SAINT LOUIS SA=MO"},
      {"123 Main St, Saint Louis, MO 63101", "HN=123 SN=MAIN ST=ST CT=SAINT LOUIS ZP=63101 SA=MO"},
      {"123 Mt Vernon Rd", "HN=123 SN=MOUNT VERNON ST=RD"},
      {"123 Mount Vernon Rd", "HN=123 SN=MOUNT VERNON ST=RD"},
      {"123 Main St, Mt Vernon, IL", "HN=123 SN=MAIN ST=ST CT=MOUNT VERNON SA=IL"},
      {"123 Ft Wayne Ave", "HN=123 SN=FORT WAYNE ST=AVE"},
      {"123 Main St, Ft Wayne, IN", "HN=123 SN=MAIN ST=ST CT=FORT WAYNE SA=IN"},
      {"123 Oak St", "HN=123 SN=OAK ST=ST"},
      // A qualifier before a prefix type. Peer: name OLD, type HIGHWAY and postcode 66; with a city after it,
      // qualifier OLD, type HIGHWAY, name 66.
      {"123 Old Highway 66", "HN=123 PT=OLD HWY SN=66"},
      {"123 Old Highway 66 Springfield IL", "HN=123 PT=OLD HWY SN=66 CT=SPRINGFIELD SA=IL"},
      // A unit designator without its value (peer: unit "APARTMENT", the same city).
      {"123 Main St Apt Springfield IL", "HN=123 SN=MAIN ST=ST UT=APT CT=SPRINGFIELD SA=IL"},
      {"123 Main St Apt", "HN=123 SN=MAIN ST=ST UT=APT"},
  });
}

TEST_F(MatchKeysTest, ShippedIntersectionRulesSplitTheTwoStreets) {
  expect_standardised("us_intsec.stn", {
      {"W 42nd St & 5th Ave, New York, NY 10036", "P1=W S1=42ND T1=ST S2=5TH T2=AVE CT=NEW YORK ZP=10036 SA=NY"},
      {"main street & elm avenue", "S1=MAIN T1=ST S2=ELM T2=AVE"},
      {"Main & Elm", "S1=MAIN S2=ELM"},
      {"Highway 66 & N First St, Springfield", "E1=HWY S1=66 P2=N S2=1ST T2=ST CT=SPRINGFIELD"},
  });
}

// The shipped MAT files read as the engine reads them: their fields and maximum scores are those their comments
// state, and the engine loads them for their keys.
TEST_F(MatchKeysTest, ShippedMatchRulesReadWithTheirMaximumScores) {
  start();
  struct Case {
    const char* stn;
    const char* mat;
    int32_t max;
    int fields;
  } cases[] = {{"us_addr.stn", "us_addr.mat", 2767, 15}, {"us_intsec.stn", "us_intsec.mat", 3967, 14}};
  for (const Case& c : cases) {
    List* list = NewMFieldList();
    int32_t max = 0, mat_fields = -1;
    EXPECT_EQ(MFieldList_read_match_rules(list, c.mat, lib, &max, 0, nullptr, &mat_fields), 0) << c.mat;
    EXPECT_EQ(max, c.max) << c.mat;
    EXPECT_EQ(mat_fields, c.fields) << c.mat;
    ListDelete(list);
    MKey* key = nullptr;
    ZOLK_STAN* s = nullptr;
    ZOLK_MATCHER* mt = nullptr;
    ZOLK_RULES* rules = nullptr;
    ASSERT_EQ(MKey_create(lib, c.stn, &key), 0);
    ASSERT_EQ(Stan_init(lib, &s, key, c.stn), 0);
    ASSERT_EQ(ZOLK_mtInit(&mt, key->MkHandle), 0);
    EXPECT_EQ(ZOLK_mtLoad(mt, c.mat, key->KeyName, 0, &rules), 0) << c.mat;
    ZOLK_mtFreeRules(&rules);
    ZOLK_mtClose(mt);
    Stan_close(&s);
    EXPECT_EQ(s, nullptr);
    MKey_free(key);
  }
  // The address file's house-number fields form one interpolation group over both sides.
  List* list = NewMFieldList();
  ASSERT_EQ(MFieldList_read_match_rules(list, "us_addr.mat", lib, nullptr, 0, nullptr, nullptr), 0);
  const MField* from_right = MFieldList_find_by_name(list, "fromright");
  ASSERT_NE(from_right, nullptr);
  EXPECT_EQ(from_right->Offset, 24);
  EXPECT_EQ(from_right->Size, 12);
  EXPECT_EQ(from_right->InterpolateSide, unsigned{MFIELD_SIDE_RIGHT});
  EXPECT_EQ(from_right->InterpolateEnd, unsigned{MFIELD_END_LOW});
  EXPECT_EQ(from_right->InterpolateGroup, 1u);
  EXPECT_EQ(from_right->InterpolateParity, 1u);
  EXPECT_STREQ(from_right->MKeyVarName, "HN");
  // City and ZIP are chosen by the side of the match, and are text of the matched address: no field only tells a side.
  for (int i = 0; i < ListGetCount(list); ++i) EXPECT_EQ(static_cast<const MField*>(ListGet(list, i))->IsSide, 0u);
  EXPECT_EQ(MFieldList_find_by_name(list, "STNAME")->IsString, 1u);
  ListDelete(list);
}

TEST_F(MatchKeysTest, MatFilesReadIntoFieldsScoresAndMarks) {
  TempDir folder;
  start(folder.path);
  struct Case {
    const char* what;
    std::string text;
    int code;
    int32_t max;
    int fields;
  } cases[] = {
      {"comments and blank lines only", "; nothing\n\n   \n;VAR HN 1 6 N\n", 0, 0, 0},
      {"a numeric VAR", "VAR HN 1 6 N\n", 0, 0, 1},
      {"a type longer than one character", "VAR HN 1 6 N\nVAR SN 7 6 NUM\nVAR ZIP 13 5 S\n", LE_INVALID_MAT_FILE, 0,
       1},
      {"start 0", "VAR HN 0 6 N\n", LE_INVALID_MAT_FILE, 0, 0},
      {"length not a number", "VAR HN 1 six N\n", LE_INVALID_MAT_FILE, 0, 0},
      {"VAR lines of four or six tokens are not VAR lines", "VAR HN 1 6\nVAR HN 1 6 N x\n", 0, 0, 0},
      {"MATCH 0.9 / 0.01 weighs 649", "MATCH UNCERT SN NAME 0.9 0.01\n", 0, 649, 0},
      {"weights add up; a MATCH line without m and u adds nothing",
       "MATCH CHAR ZP ZIP 0.9 0.1\nMATCH CHAR SA STATE\nMATCH D_INT HN A B C D 0.95 0.05\n", 0, 317 + 425, 0},
  };
  for (const Case& c : cases) {
    std::string name = std::string("case") + std::to_string(&c - cases) + ".mat";
    write_file(folder.file(name), c.text);
    List* list = NewMFieldList();
    int32_t max = 0, fields = -1;
    inst->error_count = 0;
    EXPECT_EQ(MFieldList_read_match_rules(list, name.c_str(), lib, &max, 0, nullptr, &fields), c.code) << c.what;
    EXPECT_EQ(max, c.max) << c.what;
    EXPECT_EQ(fields, c.fields) << c.what;
    ListDelete(list);
  }
  // Field layout of a VAR line; intersection streets from the last digit of the name.
  write_file(folder.file("layout.mat"), "VAR HN 1 6 N\nVAR NAME2 7 20 s\n");
  List* list = NewMFieldList();
  ASSERT_EQ(MFieldList_read_match_rules(list, "layout.mat", lib, nullptr, 0, nullptr, nullptr), 0);
  const MField* hn = MFieldList_find_by_name(list, "hn");
  ASSERT_NE(hn, nullptr);
  EXPECT_EQ(hn->Offset, 0);
  EXPECT_EQ(hn->Size, 6);
  EXPECT_EQ(hn->IsString, 0u);
  EXPECT_EQ(hn->IntersectionStreet, 0u);
  const MField* name2 = MFieldList_find_by_name(list, "NAME2");
  EXPECT_EQ(name2->IsString, 1u);
  EXPECT_EQ(name2->IntersectionStreet, 2u);
  int size = 0;
  EXPECT_EQ(MFieldList_calc_candidate_buffer(list, &size), 0);
  EXPECT_EQ(size, 26);
  ListDelete(list);
  // A missing file names itself.
  list = NewMFieldList();
  inst->error_count = 0;
  EXPECT_EQ(MFieldList_read_match_rules(list, "absent.mat", lib, nullptr, 0, nullptr, nullptr),
            LE_CANNOT_OPEN_MAT_FILE);
  EXPECT_STREQ(inst->errors[inst->error_count - 1].text, "absent.mat");
  ListDelete(list);
}

TEST_F(MatchKeysTest, IntervalLinesNumberTheirGroups) {
  TempDir folder;
  start(folder.path);
  write_file(folder.file("groups.mat"),
             "VAR LF 1 5 N\nVAR LT 6 5 N\nVAR RF 11 5 N\nVAR RT 16 5 N\nVAR LO 21 5 N\nVAR HI 26 5 N\n"
             "VAR LC 31 5 S\nVAR RC 36 5 S\nVAR NM 41 5 S\n"
             "MATCH D_INT HN LF LT RF RT 0.9 0.1\n"
             "MATCH INTERVAL_NO XN GONE1 GONE2 0.9 0.1\n"  // no field present: no group number used
             "MATCH INTERVAL_PAR HN LO HI 0.9 0.1\n"
             "MATCH LR_CHAR CT LC RC 0.8 0.2\n"
             "MATCH UNCERT SNAME NM 0.9 0.1\n");
  List* list = NewMFieldList();
  ASSERT_EQ(MFieldList_read_match_rules(list, "groups.mat", lib, nullptr, 0, nullptr, nullptr), 0);
  struct Expect {
    const char* field;
    unsigned group, end, side, parity;
    const char* var;
  } expect[] = {
      {"LF", 1, MFIELD_END_LOW, MFIELD_SIDE_LEFT, 1, "HN"},   {"LT", 1, MFIELD_END_HIGH, MFIELD_SIDE_LEFT, 1, "HN"},
      {"RF", 1, MFIELD_END_LOW, MFIELD_SIDE_RIGHT, 1, "HN"},  {"RT", 1, MFIELD_END_HIGH, MFIELD_SIDE_RIGHT, 1, "HN"},
      {"LO", 2, MFIELD_END_LOW, MFIELD_SIDE_NONE, 1, "HN"},   {"HI", 2, MFIELD_END_HIGH, MFIELD_SIDE_NONE, 1, "HN"},
      {"LC", 0, MFIELD_END_NONE, MFIELD_SIDE_LEFT, 0, "CT"},  {"RC", 0, MFIELD_END_NONE, MFIELD_SIDE_RIGHT, 0, "CT"},
      {"NM", 0, MFIELD_END_NONE, MFIELD_SIDE_NONE, 0, "SNA"},
  };
  for (const Expect& e : expect) {
    const MField* f = MFieldList_find_by_name(list, e.field);
    ASSERT_NE(f, nullptr) << e.field;
    EXPECT_EQ(f->InterpolateGroup, e.group) << e.field;
    EXPECT_EQ(f->InterpolateEnd, e.end) << e.field;
    EXPECT_EQ(f->InterpolateSide, e.side) << e.field;
    EXPECT_EQ(f->InterpolateParity, e.parity) << e.field;
    EXPECT_STREQ(f->MKeyVarName, e.var) << e.field;
  }
  char hn[] = "hn", ct[] = "XY";
  char* inputs[] = {hn, ct};
  EXPECT_EQ(MFieldList_update_mfields_inp_key_names(list, 2, inputs), 0);
  EXPECT_STREQ(MFieldList_find_by_name(list, "LF")->InpKeyName, "HN");
  EXPECT_STREQ(MFieldList_find_by_name(list, "LC")->InpKeyName, "XX");
  ListDelete(list);
}

TEST_F(MatchKeysTest, AdditionalOutputFieldsFollowTheMatFields) {
  TempDir folder;
  start(folder.path);
  std::string vars;
  for (int i = 0; i < 10; ++i) vars += "VAR F" + std::to_string(i) + " " + std::to_string(i * 12 + 1) + " 12 S\n";
  write_file(folder.file("extra.mat"), vars);  // fields end at byte 120
  struct Case {
    const char* what;
    std::vector<std::string> values;
    int code;
    std::vector<std::pair<std::string, int>> added;  // name, offset
  } cases[] = {
      {"one field", {"ALIAS,20"}, 0, {{"ALIAS", 120}}},
      {"in property order, trimmed", {" ALIAS ,20", "NOTE,5"}, 0, {{"ALIAS", 120}, {"NOTE", 140}}},
      {"no length", {"ALIAS"}, LE_INVALID_PROPERTY_VALUE, {}},
      {"length 0", {"ALIAS,0"}, LE_INVALID_PROPERTY_VALUE, {}},
      {"empty name", {",4"}, LE_INVALID_PROPERTY_VALUE, {}},
      {"the first bad value ends the adding", {"A,3", "B,-1", "C,3"}, LE_INVALID_PROPERTY_VALUE, {{"A", 120}}},
  };
  for (const Case& c : cases) {
    Props props;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& v : c.values) pairs.emplace_back("AdditionalOutputField", v);
    addrfind_test::make_props(inst, pairs, &props);
    List* list = NewMFieldList();
    int32_t mat_fields = 0;
    inst->error_count = 0;
    EXPECT_EQ(MFieldList_read_match_rules(list, "extra.mat", lib, nullptr, props.count, props.list, &mat_fields),
              c.code)
        << c.what;
    EXPECT_EQ(mat_fields, 10) << c.what;
    ASSERT_EQ(ListGetCount(list), 10 + static_cast<int>(c.added.size())) << c.what;
    for (size_t i = 0; i < c.added.size(); ++i) {
      const MField* f = static_cast<const MField*>(ListGet(list, 10 + static_cast<int>(i)));
      EXPECT_EQ(f->Name, c.added[i].first) << c.what;
      EXPECT_EQ(f->Offset, c.added[i].second) << c.what;
      EXPECT_EQ(f->IsExtra, 1u) << c.what;
    }
    if (c.code != 0) {
      EXPECT_EQ(std::string(inst->errors[inst->error_count - 1].text).rfind("AdditionalOutputField = ", 0), 0u)
          << c.what;
    }
    ListDelete(list);
  }
}

TEST(MatchNormalizeScore, ScalesRawScoresToAHundred) {
  struct Case {
    int32_t raw, max;
    int16_t score;
  } cases[] = {{500, 1000, 50}, {1000, 1000, 100}, {1200, 1000, 100}, {0, 1000, 0}, {-50, 1000, 0},
               {2767, 2767, 100}, {2342, 2767, 85}, {1, 0, 0}, {100, -5, 0}, {994, 1000, 99}, {995, 1000, 100}};
  for (const Case& c : cases) EXPECT_EQ(MatchNormalizeScore(c.raw, c.max), c.score) << c.raw << " / " << c.max;
}

TEST_F(MatchKeysTest, KeyValuesAreUpperCasedCutAndSaved) {
  start();
  compile("us_addr.stn");
  EXPECT_EQ(MKey_set_field_value(mkey, "SN", "main st"), 0);
  char value[256];
  EXPECT_EQ(MKey_get_field_value(mkey, "SN", value, sizeof value), 0);
  EXPECT_STREQ(value, "MAIN ST");
  // 300 characters: cut to 255 on the way in, then to the field's 32 by the engine.
  EXPECT_EQ(MKey_set_field_value(mkey, "SN", std::string(300, 'x').c_str()), 0);
  EXPECT_EQ(MKey_get_field_value(mkey, "SN", value, sizeof value), 0);
  EXPECT_EQ(std::string(value), std::string(32, 'X'));
  // A state spelled out and a ZIP+4 in fields of their own, as the shipped rules read them inside an address; a
  // name beyond ASCII upper-cased whole.
  const std::pair<const char*, const char*> fields[][2] = {
      {{"SA", "Massachusetts"}, {"SA", "MA"}},      {{"SA", "new hampshire"}, {"SA", "NH"}},
      {{"ZP", "02139-4307"}, {"ZP", "02139"}},       {{"SN", "rue de l'élysée"}, {"SN", "RUE DE L'ÉLYSÉE"}},
  };
  for (const auto& f : fields) {
    EXPECT_EQ(MKey_set_field_value(mkey, f[0].first, f[0].second), 0);
    EXPECT_EQ(MKey_get_field_value(mkey, f[1].first, value, sizeof value), 0);
    EXPECT_STREQ(value, f[1].second) << f[0].second;
  }
  inst->error_count = 0;
  EXPECT_EQ(MKey_set_field_value(mkey, "NOPE", "x"), LE_MKEY_SET_FAILED);
  EXPECT_STREQ(inst->errors[0].text, "NOPE = X");
  EXPECT_EQ(MKey_get_field_value(mkey, "NOPE", value, sizeof value), -1);
  EXPECT_STREQ(value, "");
  // Saved values come back after the key was standardised anew.
  EXPECT_EQ(Stan_standardize(stan, mkey, "123 N Main St"), 0);
  int size = 0;
  ASSERT_EQ(MKey_get_values_size(mkey, &size), 0);
  EXPECT_EQ(size, 12 + 4 + 8 + 32 + 8 + 4 + 4 + 8 + 28 + 12 + 24 + 12 + 12 + 1);
  std::vector<char> saved(static_cast<size_t>(size));
  ASSERT_EQ(MKey_save_values(mkey, saved.data()), 0);
  EXPECT_EQ(Stan_standardize(stan, mkey, "9 Elm Ave"), 0);
  ASSERT_EQ(MKey_load_values(mkey, saved.data()), 0);
  EXPECT_EQ(MKey_get_field_value(mkey, "SN", value, sizeof value), 0);
  EXPECT_STREQ(value, "MAIN");
  // Output of selected fields: at most the field's size, indicators only where a buffer is given.
  int count = 0;
  ASSERT_EQ(MKey_get_num_vars(mkey, &count), 0);
  ASSERT_EQ(count, 13);
  std::vector<char*> outputs(static_cast<size_t>(count), nullptr);
  std::vector<int16_t> indicators(static_cast<size_t>(count), 0);
  char hn[13], sn[33];
  outputs[0] = hn;
  outputs[3] = sn;
  EXPECT_EQ(MKey_output_mkey_fields(mkey, outputs.data(), indicators.data()), 0);
  EXPECT_STREQ(hn, "123");
  EXPECT_STREQ(sn, "MAIN");
  EXPECT_EQ(indicators[0], LE_IND_VALUE);
  EXPECT_EQ(indicators[1], 0);
  EXPECT_EQ(indicators[3], LE_IND_VALUE);
  EXPECT_EQ(MKey_reset(mkey), 0);
  EXPECT_EQ(MKey_get_field_value(mkey, "HN", value, sizeof value), 0);
  EXPECT_STREQ(value, "");
  char name[ZOLK_FIELD_NAME_SIZE] = "x";
  EXPECT_EQ(MKey_get_var_info(mkey, 13, name, &size), -1);
  EXPECT_STREQ(name, "");
}

TEST_F(MatchKeysTest, BadRuleFilesAndNullArgumentsAreNamed) {
  TempDir folder;
  start(folder.path);
  write_file(folder.file("bad.stn"), "FIELD SN C 10\nFIELD SN C 4\n");
  ASSERT_EQ(MKey_create(lib, "bad.stn", &mkey), 0);
  inst->error_count = 0;
  EXPECT_EQ(Stan_init(lib, &stan, mkey, "bad.stn"), LE_STAN_INIT_FAILED);
  EXPECT_EQ(stan, nullptr);
  EXPECT_STREQ(inst->errors[0].text, "bad.stn (bad.stn line 2: field defined twice)");
  EXPECT_EQ(Stan_init(lib, &stan, mkey, "missing.stn"), LE_STAN_INIT_FAILED);
  MKey* other = nullptr;
  EXPECT_EQ(MKey_create(nullptr, "x.stn", &other), LE_INVALID_VALUE);
  EXPECT_EQ(MKey_create(lib, nullptr, &other), LE_INVALID_VALUE);
  EXPECT_EQ(MKey_create(lib, "x.stn", nullptr), LE_INVALID_POINTER);
  EXPECT_EQ(Stan_init(lib, nullptr, mkey, "x.stn"), LE_INVALID_POINTER);
  EXPECT_EQ(Stan_init(lib, &stan, mkey, nullptr), LE_INVALID_VALUE);
  // An empty file name gives an empty key name.
  ASSERT_EQ(MKey_create(lib, "", &other), 0);
  EXPECT_STREQ(other->KeyName, "");
  MKey_free(other);
  MKey_free(nullptr);
}

// Rule files are searched on the path's folders only: absolute names and ".." parts do not open, whatever the
// folders hold. With "EmbedGeocodingRules" but no storage, and no "UseRuleTables", the path is searched.
TEST_F(MatchKeysTest, GeocodePathModeSearchesItsFoldersOnly) {
  TempDir outside;
  write_file(outside.file("outside.mat"), "VAR HN 1 6 N\n");
  TempDir folder;
  write_file(folder.file("inside.mat"), "VAR HN 1 6 N\n");
  Props props;
  addrfind_test::make_props(inst, {{"EmbedGeocodingRules", "TRUE"}}, &props);
  std::string search = folder.path + ";" + ADDRFIND_GEOCODE_DIR;
  ASSERT_EQ(init_zolk_with_props_and_gcd_path(&lib, search.c_str(), nullptr, props.count, props.list), 0);
  struct Case {
    std::string name;
    int code;
  } cases[] = {
      {"inside.mat", 0},
      {"us_addr.mat", 0},  // the second folder
      {outside.path + "/outside.mat", LE_CANNOT_OPEN_MAT_FILE},
      {"../" + outside.path.substr(5) + "/outside.mat", LE_CANNOT_OPEN_MAT_FILE},
      {"sub/../inside.mat", LE_CANNOT_OPEN_MAT_FILE},
  };
  for (const Case& c : cases) {
    List* list = NewMFieldList();
    EXPECT_EQ(MFieldList_read_match_rules(list, c.name.c_str(), lib, nullptr, 0, nullptr, nullptr), c.code) << c.name;
    ListDelete(list);
  }
  ZOLK_LIB* none = nullptr;
  EXPECT_EQ(init_zolk_with_props_and_gcd_path(&none, nullptr, nullptr, 0, nullptr), LE_INVALID_VALUE);
  ZOLK_LibExit(none);
}

// Rule files kept in memory: every open of a name gives the same file rewound; names not kept, and modes other than
// reading, do not open. Lines end in CR LF as well as LF.
TEST_F(MatchKeysTest, MemoryFilesModeReadsKeptFiles) {
  ASSERT_EQ(init_zolk_base(&lib), 0);
  ListOfMemoryFiles* files = nullptr;
  ASSERT_EQ(list_of_memory_files_create(&files), 0);
  std::ifstream stn(std::string(ADDRFIND_GEOCODE_DIR) + "/us_addr.stn"), tbl(std::string(ADDRFIND_GEOCODE_DIR) +
                                                                             "/us_tokens.tbl");
  std::string stn_text((std::istreambuf_iterator<char>(stn)), std::istreambuf_iterator<char>());
  std::string tbl_text((std::istreambuf_iterator<char>(tbl)), std::istreambuf_iterator<char>());
  std::string crlf;
  for (char ch : stn_text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  struct Kept {
    const char* name;
    std::string text;
  } kept[] = {{"us_addr.stn", crlf}, {"us_tokens.tbl", tbl_text}, {"r.mat", "VAR HN 1 6 N\r\nVARTYPE HN SIDE L\r\n"}};
  for (const Kept& k : kept) {
    ASSERT_EQ(StrListAdd(files->names, k.name), 0);
    ASSERT_EQ(ListAdd(files->files, MemorySeqFile::make(k.text)), 0);
  }
  ASSERT_EQ(zolk_use_list_of_memory_files(lib, files), 0);
  for (int round = 0; round < 2; ++round) {
    List* list = NewMFieldList();
    EXPECT_EQ(MFieldList_read_match_rules(list, "r.mat", lib, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(ListGetCount(list), 1);
    EXPECT_EQ(MFieldList_find_by_name(list, "HN")->IsSide, 1u);
    ListDelete(list);
  }
  compile("us_addr.stn");
  EXPECT_EQ(standardise("123 N Main St"), "HN=123 PD=N SN=MAIN ST=ST");
  auto fopen_cb = reinterpret_cast<ZOLK_FOPEN_FN>(ZOLK_cbGet(lib, ZOLK_CB_FOPEN));
  auto fseek_cb = reinterpret_cast<ZOLK_FSEEK_FN>(ZOLK_cbGet(lib, ZOLK_CB_FSEEK));
  auto fread_cb = reinterpret_cast<ZOLK_FREAD_FN>(ZOLK_cbGet(lib, ZOLK_CB_FREAD));
  auto fgetc_cb = reinterpret_cast<ZOLK_FGETC_FN>(ZOLK_cbGet(lib, ZOLK_CB_FGETC));
  auto feof_cb = reinterpret_cast<ZOLK_FEOF_FN>(ZOLK_cbGet(lib, ZOLK_CB_FEOF));
  auto fclose_cb = reinterpret_cast<ZOLK_FCLOSE_FN>(ZOLK_cbGet(lib, ZOLK_CB_FCLOSE));
  EXPECT_EQ(fopen_cb(lib, "r.mat", "wb"), nullptr);
  EXPECT_EQ(fopen_cb(lib, "other.mat", "rt"), nullptr);
  void* f = fopen_cb(lib, "r.mat", "rb");
  ASSERT_NE(f, nullptr);
  // C stdio's results: element counts, SEEK_END from the end, no seek past it.
  char bytes[8] = {};
  EXPECT_EQ(fseek_cb(lib, f, -4, SEEK_END), 0);
  EXPECT_EQ(fread_cb(lib, bytes, 2, 3, f), 2u);
  EXPECT_STREQ(bytes, " L\r\n");
  EXPECT_NE(feof_cb(lib, f), 0);
  EXPECT_EQ(fgetc_cb(lib, f), EOF);
  EXPECT_NE(fseek_cb(lib, f, 1, SEEK_END), 0);
  EXPECT_EQ(fseek_cb(lib, f, 0, SEEK_SET), 0);
  EXPECT_EQ(fgetc_cb(lib, f), 'V');
  EXPECT_EQ(fclose_cb(lib, f), 0);
  Stan_close(&stan);
  MKey_free(mkey);
  mkey = nullptr;
  ZOLK_LibExit(lib);
  lib = nullptr;
  list_of_memory_files_free(files);
}

// Storage mode copies each rule file of the storage's sub-storage "Geocode" into a memory file of this library.
TEST_F(MatchKeysTest, StorageModeReadsTheGeocodeSubStorage) {
  ASSERT_EQ(LE_library_allow("placecore_testcomp"), 0);
  GUID storage_class{};
  ASSERT_NE(CO_convert_string_to_guid(kTestStorageClsid, &storage_class), nullptr);
  addrfind_test::Ref<IStorage> storage, geocode;
  addrfind_test::Ref<ISequentialFile> file;
  ASSERT_EQ(LE_create_instance_from_lib("placecore_testcomp", &storage_class, &IID_IStorage, storage.vout()), 0);
  ASSERT_EQ(IStorage_open_storage(storage.get(), "Geocode", "wb", geocode.out()), 0);
  ASSERT_EQ(IStorage_open_file(geocode.get(), "r.mat", "wb", file.out()), 0);
  const std::string text = "VAR HN 1 6 N\r\nVAR SN 7 20 S\n";
  ASSERT_EQ(ISequentialFile_write(file.get(), text.data(), 1, static_cast<int32_t>(text.size())), 0);
  file.reset();
  Props props;
  addrfind_test::make_props(inst, {{"EmbedGeocodingRules", "TRUE"}, {"UseRuleTables", "TRUE"}}, &props);
  ASSERT_EQ(init_zolk_with_props_and_gcd_path(&lib, ADDRFIND_GEOCODE_DIR, storage.get(), props.count, props.list),
            0);
  // The memory file class belongs to the reference-index part of this library.
  addrfind_test::Ref<ISequentialFile> probe;
  bool memory_files =
      CO_create_instance_from_lib("addrfind", &CLSID_MemFile, &IID_ISequentialFile, probe.vout()) == 0;
  inst->error_count = 0;
  List* list = NewMFieldList();
  if (memory_files) {
    EXPECT_EQ(MFieldList_read_match_rules(list, "r.mat", lib, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ListGetCount(list), 2);
  } else {
    EXPECT_EQ(MFieldList_read_match_rules(list, "r.mat", lib, nullptr, 0, nullptr, nullptr), LE_CANNOT_OPEN_MAT_FILE);
    EXPECT_TRUE(has_error(LE_CREATE_INSTANCE_FAILED));
  }
  ListDelete(list);
  // Files the sub-storage lacks, and modes other than reading, do not open.
  auto fopen_cb = reinterpret_cast<ZOLK_FOPEN_FN>(ZOLK_cbGet(lib, ZOLK_CB_FOPEN));
  EXPECT_EQ(fopen_cb(lib, "absent.mat", "rt"), nullptr);
  EXPECT_EQ(fopen_cb(lib, "r.mat", "w"), nullptr);
  EXPECT_TRUE(has_error(-1));
}

// Rule-table mode reads each file through the connection of the thread's instance.
TEST_F(MatchKeysTest, RuleTableModeExportsThroughTheInstanceConnection) {
  Props props;
  addrfind_test::make_props(inst, {{"UseRuleTables", "TRUE"}, {"EmbedGeocodingRules", "TRUE"}}, &props);
  ASSERT_EQ(init_zolk_with_props_and_gcd_path(&lib, ADDRFIND_GEOCODE_DIR, nullptr, props.count, props.list), 0);
  EXPECT_EQ(ZOLK_cbGet(lib, ZOLK_CB_FOPEN), reinterpret_cast<void*>(_tbl_fopen));
  // No connection on the instance: nothing opens, and the reason is recorded.
  inst->error_count = 0;
  ASSERT_EQ(MKey_create(lib, "us_addr.stn", &mkey), 0);
  EXPECT_EQ(Stan_init(lib, &stan, mkey, "us_addr.stn"), LE_STAN_INIT_FAILED);
  EXPECT_FALSE(error_codes().empty());
  EXPECT_FALSE(has_error(LE_GCDRULE_NOT_FOUND));
  // Reading the rule table through a session's connection is tested end to end (location_client_e2e_test.cpp).
}

TEST(RuleTableFiles, StdioOperationsOverAFileInMemory) {
  auto make = [](const std::string& text) {
    TblFile* f = static_cast<TblFile*>(calloc(1, sizeof(TblFile)));
    f->capacity = TBLFILE_INITIAL_CAPACITY;
    f->buf = static_cast<char*>(calloc(1, TBLFILE_INITIAL_CAPACITY));
    EXPECT_EQ(tbl_fwrite(text.data(), 1, text.size(), f), text.size());
    tbl_rewind(f);
    return f;
  };
  // Lines: CR LF ends as LF; a line longer than the buffer is cut and its rest skipped.
  TblFile* f = make("AB\r\nC");
  char line[600];
  EXPECT_STREQ(tbl_fgets(line, 10, f), "AB\n");
  EXPECT_STREQ(tbl_fgets(line, 10, f), "C");
  EXPECT_EQ(tbl_fgets(line, 10, f), nullptr);
  EXPECT_EQ(tbl_feof(f), 1);
  tbl_fclose(f);
  f = make(std::string(600, 'x') + "\nnext\n");
  EXPECT_EQ(std::strlen(tbl_fgets(line, 512, f)), 511u);
  EXPECT_STREQ(tbl_fgets(line, 512, f), "next\n");
  tbl_fclose(f);
  // Seeks as C stdio: SEEK_END counts from the end, the end itself is a place, past it is not.
  f = make("0123456789");
  struct Seek {
    long offset;
    int whence;
    int code;
    int32_t pos;
  } seeks[] = {{-1, SEEK_END, 0, 9}, {0, SEEK_END, 0, 10}, {1, SEEK_END, -1, 10}, {3, SEEK_SET, 0, 3},
               {-4, SEEK_CUR, -1, 3}, {2, SEEK_CUR, 0, 5},   {0, 7, -1, 5},        {-1, SEEK_SET, -1, 5}};
  for (const Seek& s : seeks) {
    EXPECT_EQ(tbl_fseek(f, s.offset, s.whence), s.code) << s.offset << "," << s.whence;
    EXPECT_EQ(f->pos, s.pos) << s.offset << "," << s.whence;
  }
  // Whole elements are read; a byte 0xFF is a byte, not the end.
  char buffer[16] = {};
  tbl_rewind(f);
  EXPECT_EQ(tbl_fread(buffer, 4, 3, f), 2u);
  EXPECT_EQ(f->pos, 8);
  EXPECT_EQ(tbl_fread(buffer, 0, 3, f), 0u);
  unsigned char ff = 0xFF;
  EXPECT_EQ(tbl_fwrite(&ff, 1, 1, f), 1u);
  EXPECT_EQ(tbl_fseek(f, -1, SEEK_CUR), 0);
  EXPECT_EQ(tbl_fgetc(f), 0xFF);
  EXPECT_EQ(tbl_fgetc(f), '9');
  EXPECT_EQ(tbl_fgetc(f), EOF);
  tbl_fclose(f);
  // Growth: 3000 bytes into a new file take 3000, 100 more double it.
  f = make("");
  std::string big(3000, 'a');
  EXPECT_EQ(tbl_fwrite(big.data(), 1, big.size(), f), 3000u);
  EXPECT_EQ(f->capacity, 3000);
  EXPECT_EQ(tbl_fwrite(big.data(), 10, 10, f), 10u);
  EXPECT_EQ(f->capacity, 6000);
  EXPECT_EQ(f->size, 3100);
  tbl_fclose(f);
  EXPECT_EQ(tbl_fclose(nullptr), -1);
  EXPECT_EQ(tbl_fprintf(7), 7);
  // Digests as the database's md5() writes them, of the bytes written only (not the room beyond them).
  for (const auto& [text, digest] : {std::pair<std::string, const char*>{"", "d41d8cd98f00b204e9800998ecf8427e"},
                                     {"abc", "900150983cd24fb0d6963f7d28e17f72"}}) {
    f = make(text);
    char got[TBLFILE_DIGEST_SIZE] = "?";
    tbl_file_digest(f, got);
    EXPECT_STREQ(got, digest) << text;
    tbl_fclose(f);
  }
  char16_t wide[8];
  EXPECT_EQ(wastrcpy_with_default_cpg(wide, "ab\xe9"), wide);
  EXPECT_EQ(std::u16string(wide), u"ab\u00e9");
}

}  // namespace
