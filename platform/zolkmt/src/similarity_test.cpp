// similarity_test.cpp: the similarity scale of ZOLK_strSimilarity on known pairs.
#include <gtest/gtest.h>

#include <string>

#include "zolkmt/zolkmt.h"

namespace {

TEST(ZolkSimilarity, KnownPairs) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"MAIN", "MAIN", 900},       {"", "", 900},           {"", "MAIN", 0},           {"MAIN", "", 0},
      {"Main", "MAIN", 900},       {"MAIN", "MIAN", 825},   {"MARTHA", "MARHTA", 850}, {"ELM", "ELMS", 825},
      {"MAIN", "MAINE", 840},      {"WASHINGTON", "WASHINTON", 870}, {"BROADWAY", "BRODWAY", 862},
      {"OAK", "OKA", 800},         {"ST", "AVE", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ZOLK_strSimilarity(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

// Characters are compared, not UTF-8 bytes: an accented letter is one letter, so it costs what any one-letter
// misspelling costs (not the two or three bytes it is written in), and case is folded beyond ASCII.
TEST(ZolkSimilarity, AnAccentedLetterIsOneLetter) {
  const int one_letter = ZOLK_strSimilarity("MBIN", "MAIN");
  EXPECT_EQ(one_letter, 750);
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"M\u00C1IN", "MAIN", one_letter},                 // MÁIN
      {"M\u00E4in", "MAIN", one_letter},                 // Mäin
      {"MILLBR\u00D6OK", "MILLBROOK", ZOLK_strSimilarity("MILLBRXOK", "MILLBROOK")},
      {"\u00E9lys\u00E9e", "\u00C9LYS\u00C9E", 900},  // élysée, ÉLYSÉE
      {"M\u20ACIN", "MAIN", one_letter},                 // a character of three bytes
      {"M\xFFIN", "MAIN", one_letter},                   // a byte that begins no character
      {"M\xFFIN", "M\xFEIN", one_letter},
  };
  for (const Case& c : cases) EXPECT_EQ(ZOLK_strSimilarity(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(ZolkSimilarity, LongTextsComparedOnTheirFirst255Characters) {
  std::string a(300, 'A'), b(300, 'A');
  b[290] = 'B';  // beyond what is compared
  EXPECT_EQ(ZOLK_strSimilarity(a.c_str(), b.c_str()), 900);
  b[10] = 'B';
  EXPECT_LT(ZOLK_strSimilarity(a.c_str(), b.c_str()), 900);
  EXPECT_GT(ZOLK_strSimilarity(a.c_str(), b.c_str()), 850);
}

}  // namespace
