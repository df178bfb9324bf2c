// proximity_test.cpp: the similarity of names on 0..900, the limit of a spelling sensitivity, and the two close-enough
// tests; also the tokenizer of rule-file lines.
#include <gtest/gtest.h>

#include <string>

#include "locator/proximity.h"
#include "locator/tokens.h"

namespace {

TEST(Proximity, SimilarityOfNames) {
  struct Case {
    const char* a;
    const char* b;
    int32_t similarity;
  } cases[] = {
      {"MAIN", "MAIN", 900},        {"", "", 900},
      {"", "MAIN", 0},              {"Main", "MAIN", 900},
      {"MAIN", "MIAN", 825},        {"MARTHA", "MARHTA", 850},
      {"ELM", "ELMS", 825},         {"MAIN", "MAINE", 840},
      {"WASHINGTON", "WASHINTON", 870}, {"BROADWAY", "BRODWAY", 862},
      {"OAK", "OKA", 800},          {"ST", "AVE", 0},
      // Every letter in any case: café and CAFÉ, élysée and ÉLYSÉE alike.
      {"caf\xc3\xa9", "CAF\xc3\xa9", 900},  {"caf\xc3\xa9", "CAF\xc3\x89", 900},
      {"\xc3\xa9lys\xc3\xa9" "e", "\xc3\x89LYS\xc3\x89" "E", 900},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PROX_Compare(c.a, c.b), c.similarity) << c.a << " / " << c.b;
    EXPECT_EQ(PROX_OCRCompare(c.a, c.b), c.similarity) << c.a << " / " << c.b;
  }
  // Texts past 255 characters are compared on their first 255.
  std::string long_a = std::string(255, 'A') + "XYZ", long_b = std::string(255, 'A') + "QRS";
  EXPECT_EQ(PROX_Compare(long_a.c_str(), long_b.c_str()), 900);
  EXPECT_EQ(PROX_Compare(long_a.c_str(), "A"), PROX_Compare(std::string(255, 'A').c_str(), "A"));
}

TEST(Proximity, SensitivityLimitsAndCloseEnough) {
  struct Case {
    int32_t sensitivity, limit;
  } cases[] = {{0, 450}, {50, 675}, {75, 787}, {100, 900}, {-10, 450}, {150, 900}, {2147483647, 900},
               {-2147483647 - 1, 450}};
  for (const Case& c : cases) EXPECT_EQ(PROX_SetMaxCompareWeight(c.sensitivity), c.limit) << c.sensitivity;
  EXPECT_EQ(PROX_SetMaxCompareWeight(70), 765);
  EXPECT_EQ(_strprox("MAIN", "MAINE", 765), 0);
  EXPECT_EQ(strprox("MAIN", "MAINE"), 0);
  EXPECT_EQ(PROX_SetMaxCompareWeight(100), 900);
  EXPECT_EQ(_strprox("MAIN", "MAINE", 900), 1);
  EXPECT_EQ(strprox("MAIN", "MAINE"), 1);
  EXPECT_EQ(strprox("main", "MAIN"), 0);
}

TEST(Tokens, LinesCutIntoTokens) {
  struct Case {
    const char* line;
    int max;
    int count;
    std::vector<std::string> tokens;
  } cases[] = {
      {"VAR a 1 2 ; note", 3, 3, {"VAR", "a", "1 2 "}},
      {"VAR\ta  1 2\r\n", 8, 4, {"VAR", "a", "1", "2", "", "", "", ""}},
      {"  ;only a comment", 4, 0, {"", "", "", ""}},
      {"VAR a", 3, 3, {"VAR", "a", ""}},
      {"", 2, 0, {"", ""}},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    std::vector<char*> tokens(static_cast<size_t>(c.max));
    int count = -1;
    EXPECT_EQ(get_tokens(line.data(), c.max, " \t", ';', tokens.data(), &count), 0);
    EXPECT_EQ(count, c.count) << c.line;
    for (int i = 0; i < c.max; ++i) EXPECT_EQ(tokens[static_cast<size_t>(i)], c.tokens[static_cast<size_t>(i)]) << c.line;
  }
  char text[] = "name,20";
  EXPECT_EQ(*find_tok(text, ",;"), ',');
  EXPECT_EQ(*find_tok(text, "|"), '\0');
}

}  // namespace
