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

TEST(ZolkSimilarity, LongTextsComparedOnTheirFirst255Characters) {
  std::string a(300, 'A'), b(300, 'A');
  b[290] = 'B';  // beyond what is compared
  EXPECT_EQ(ZOLK_strSimilarity(a.c_str(), b.c_str()), 900);
  b[10] = 'B';
  EXPECT_LT(ZOLK_strSimilarity(a.c_str(), b.c_str()), 900);
  EXPECT_GT(ZOLK_strSimilarity(a.c_str(), b.c_str()), 850);
}

}  // namespace
