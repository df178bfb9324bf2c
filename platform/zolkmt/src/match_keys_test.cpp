// match_keys_test.cpp: key values: upper-cased and cut to their field, read whole or into a short buffer, cleared,
// copied to one blank-padded text in key order and back; codes for unknown keys and fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memory_rule_files.h"

namespace {

using zolk_test::Engine;

// Opens one key with three fields and a standardiser attached to it for each test, so values set
// here pass through the standardiser's hook.
class ZolkKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.files.files["k.stn"] = "FIELD HN N 6\nFIELD SN C 10\nFIELD CT C 4\n";
    ASSERT_EQ(ZOLK_mkInit(engine.lib, &mk), 0);
    ASSERT_EQ(ZOLK_asStanComp("k.stn", &stan, mk, &length), 0);
  }
  // The order matters: ZOLK_mkFree refuses a key while its standardiser is open, so the
  // standardiser is closed first.
  void TearDown() override {
    EXPECT_EQ(ZOLK_asCloseStan(stan), 0);
    EXPECT_EQ(ZOLK_mkFree(mk, "k"), 0);
    EXPECT_EQ(ZOLK_mkClose(mk), 0);
  }
  std::string get(const char* field) {
    // Sized for the largest field, as ZOLK_mkGet is not told how much room there is.
    char buffer[ZOLK_MAX_FIELD_SIZE + 1];
    EXPECT_EQ(ZOLK_mkGet(mk, "k", field, buffer), 0);
    return buffer;
  }
  Engine engine;
  ZOLK_MKEY* mk = nullptr;
  ZOLK_STAN* stan = nullptr;
  int16_t length = 0;
};

TEST_F(ZolkKeys, FieldsAreLaidOutInOrder) {
  EXPECT_EQ(length, 20);
  int16_t count = 0;
  ASSERT_EQ(ZOLK_mkGetNumFields(mk, "k", &count), 0);
  EXPECT_EQ(count, 3);
  struct Def {
    const char* name;
    uint8_t type;
    // Each start is the sum of the sizes before it: 0, 6, then 6 + 10 = 16.
    int16_t start, size;
  } defs[] = {{"HN", 'N', 0, 6}, {"SN", 'C', 6, 10}, {"CT", 'C', 16, 4}};
  for (int i = 0; i < 3; ++i) {
    char name[ZOLK_FIELD_NAME_SIZE];
    uint8_t type = 0;
    int16_t start = -1, size = -1;
    ASSERT_EQ(ZOLK_mkGetFieldDef(mk, "k", static_cast<int16_t>(i + 1), name, &type, &start, &size), 0);
    EXPECT_STREQ(name, defs[i].name);
    EXPECT_EQ(type, defs[i].type);
    EXPECT_EQ(start, defs[i].start);
    EXPECT_EQ(size, defs[i].size);
  }
  char name[ZOLK_FIELD_NAME_SIZE];
  // 0 and 4 lie just outside the valid numbers 1 to 3.
  EXPECT_EQ(ZOLK_mkGetFieldDef(mk, "k", 0, name, nullptr, nullptr, nullptr), ZOLK_UNKNOWN_FIELD);
  EXPECT_EQ(ZOLK_mkGetFieldDef(mk, "k", 4, name, nullptr, nullptr, nullptr), ZOLK_UNKNOWN_FIELD);
}

// Field sizes count bytes. "éééé" takes 8 bytes in UTF-8, so a field of 4 keeps two letters; "aéé"
// takes 5 and is cut to 3, because the fourth byte would split the last letter. "straße" grows to
// seven letters, which still fit in 10.
TEST_F(ZolkKeys, ValuesAreUpperCasedTrimmedAndCutToTheirField) {
  struct Case {
    const char* field;
    const char* value;
    const char* stored;
  } cases[] = {
      {"SN", "main st", "MAIN ST"},    {"sn", "  elm  ", "ELM"},    {"SN", "washington heights", "WASHINGTON"},
      {"CT", "abcdef", "ABCD"},        {"HN", "123a", "123A"},      {"SN", "", ""},
      // Every letter by Unicode's rules, cut at a whole character; bytes that are not UTF-8 as they are.
      {"SN", "élysée", "ÉLYSÉE"},      {"SN", "Élysée", "ÉLYSÉE"},  {"SN", "straße", "STRASSE"},
      {"CT", "éééé", "ÉÉ"},            {"CT", "aéé", "AÉ"},         {"SN", "caf\xE9", "CAF\xE9"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ZOLK_mkSet(mk, "k", c.field, c.value), 0) << c.value;
    EXPECT_EQ(get(c.field), c.stored) << c.value;
  }
  ASSERT_EQ(ZOLK_mkSet(mk, "k", "SN", "broadway"), 0);
  // Room for three letters and the terminator, so "BROADWAY" is cut to "BRO" and the call still
  // succeeds.
  char small[4];
  EXPECT_EQ(ZOLK_mkGetBuf(mk, "k", "SN", small, sizeof small), 0);
  EXPECT_STREQ(small, "BRO");
  EXPECT_EQ(ZOLK_mkGetBuf(mk, "k", "SN", small, 0), ZOLK_BAD_ARGUMENT);
}

TEST_F(ZolkKeys, CopyRoundTripsAllValues) {
  ZOLK_mkSet(mk, "k", "HN", "12");
  ZOLK_mkSet(mk, "k", "SN", "OAK");
  ZOLK_mkSet(mk, "k", "CT", "");
  // The three fields add up to 20 bytes, plus the terminator.
  char copy[21];
  ASSERT_EQ(ZOLK_mkCopy(mk, "k", copy), 0);
  EXPECT_STREQ(copy, "12    OAK           ");
  // Cleared in between, so that the values read back below can only come from the text.
  ASSERT_EQ(ZOLK_mkClear(mk, "k"), 0);
  EXPECT_EQ(get("SN"), "");
  ASSERT_EQ(ZOLK_mkCopyFromString(mk, "k", copy), 0);
  EXPECT_EQ(get("HN"), "12");
  EXPECT_EQ(get("SN"), "OAK");
  EXPECT_EQ(get("CT"), "");
  // A shorter text leaves the fields past its end empty.
  ASSERT_EQ(ZOLK_mkCopyFromString(mk, "k", "7"), 0);
  EXPECT_EQ(get("HN"), "7");
  EXPECT_EQ(get("SN"), "");
}

// The fixture's standardiser stays open throughout, which is what makes the last call fail;
// TearDown closes it and then drops the same key successfully.
TEST_F(ZolkKeys, UnknownKeysAndFieldsAnswerTheirCodes) {
  char buffer[64];
  EXPECT_EQ(ZOLK_mkSet(mk, "other", "SN", "X"), ZOLK_UNKNOWN_KEY);
  EXPECT_EQ(ZOLK_mkSet(mk, "k", "ZZ", "X"), ZOLK_UNKNOWN_FIELD);
  EXPECT_NE(engine.error().find("ZZ"), std::string::npos);
  EXPECT_EQ(ZOLK_mkGet(mk, "k", "ZZ", buffer), ZOLK_UNKNOWN_FIELD);
  EXPECT_EQ(ZOLK_mkSet(mk, nullptr, "SN", "X"), ZOLK_BAD_ARGUMENT);
  EXPECT_EQ(ZOLK_mkSet(nullptr, "k", "SN", "X"), ZOLK_BAD_HANDLE);
  // A key whose standardiser is open is not dropped.
  EXPECT_EQ(ZOLK_mkFree(mk, "k"), ZOLK_BAD_ARGUMENT);
}

// Uses its own engine and set instead of the fixture, whose TearDown would go on to use a set
// already closed here. ZOLK_mkClose detaches the standardiser, so processing is refused, yet the
// handle remains valid for ZOLK_asCloseStan and must still be closed.
TEST(ZolkKeySet, ClosingTheSetFirstLeavesTheStandardiserUnusable) {
  Engine engine;
  engine.files.files["k.stn"] = "FIELD SN C 10\n";
  ZOLK_MKEY* mk = nullptr;
  ZOLK_STAN* stan = nullptr;
  ASSERT_EQ(ZOLK_mkInit(engine.lib, &mk), 0);
  ASSERT_EQ(ZOLK_asStanComp("k.stn", &stan, mk, nullptr), 0);
  ASSERT_EQ(ZOLK_mkClose(mk), 0);
  int16_t flags = 1;
  EXPECT_EQ(ZOLK_asProcStan(stan, "MAIN", nullptr, nullptr, &flags, "MAIN"), ZOLK_BAD_HANDLE);
  EXPECT_EQ(ZOLK_asCloseStan(stan), 0);
}

}  // namespace
