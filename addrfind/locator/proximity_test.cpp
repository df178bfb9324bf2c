// proximity_test.cpp: the similarity of names on 0..900, the limit of a spelling sensitivity, and the two close-enough
// tests; also the tokenizer of rule-file lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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

// The database's test of a stored name (PROX_prefilter_keeps) keeps every name the comparison keeps, at every
// limit, over real street names, their misspellings and random texts (accented, expanding and dotless letters,
// blanks, digits); and it leaves out most names of another street at the shipped sensitivity.
TEST(Proximity, PrefilterKeepsEveryNameTheComparisonKeeps) {
  const std::vector<std::string> real = {
      "MAIN", "OAK", "MAPLE", "CEDAR", "ELM", "WALNUT", "LINCOLN", "GRAND", "JEFFERSON", "ADAMS", "MADISON",
      "MONROE", "1ST", "2ND", "10TH", "12TH", "5", "101", "WASHINGTON", "BROADWAY", "MARTIN LUTHER KING JR",
      "PENNSYLVANIA", "SAINT LOUIS", "O'CONNOR", "DE LA VINA", "MCARTHUR", "PINE", "PARK", "LAKE", "HILL",
      "Main", "maple", "caf\xc3\xa9", "\xc3\x89lys\xc3\xa9" "e", "stra\xc3\x9f" "e", "STRASSE",
      "\xc4\xb1stanbul", "ISTANBUL", "\xef\xac\x81" "eld", "FIELD", "\xce\x90", "\xc5\x89" "orth", "S\xc3\xa3o Paulo",
      "M\xc3\xbcller", "MUELLER", "\xe5\xa4\xa7\xe9\x80\x9a\xe3\x82\x8a", "A", ""};
  const std::vector<std::string> alphabet = {"A", "E", "I", "N", "M", "S", "T", "R", "a", "e", "n", "s", " ", "1",
                                             "'", "\xc3\xa9", "\xc3\x89", "\xc3\x9f", "\xc4\xb1", "\xce\x90",
                                             "\xef\xac\x81", "\xe5\xa4\xa7", "\xf0\x9f\x8f\xa0"};
  std::mt19937 random(65);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto random_text = [&]() {
    std::string t;
    for (size_t n = pick(14); n > 0; --n) t += alphabet[pick(alphabet.size())];
    return t;
  };
  // One to three edits of a name: a letter dropped, doubled, replaced or swapped with the next.
  auto misspelt = [&](std::string t) {
    for (size_t edits = 1 + pick(3); edits > 0 && !t.empty(); --edits) {
      const size_t at = pick(t.size());
      switch (pick(4)) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, 1, t[at]); break;
        case 2: t[at] = static_cast<char>('A' + pick(26)); break;
        default: if (at + 1 < t.size()) std::swap(t[at], t[at + 1]);
      }
    }
    return t;
  };
  std::vector<std::pair<std::string, std::string>> pairs;  // {stored name, typed value}
  for (const std::string& q : real) {
    for (const std::string& t : real) pairs.push_back({t, q});
    for (int i = 0; i < 40; ++i) pairs.push_back({misspelt(q), q});
    for (int i = 0; i < 40; ++i) pairs.push_back({q, misspelt(q)});
    for (int i = 0; i < 20; ++i) pairs.push_back({random_text(), q});
  }
  for (int i = 0; i < 20000; ++i) pairs.push_back({random_text(), random_text()});
  const int32_t limits[] = {450, 600, 601, 675, 720, 765, 787, 810, 855, 899, 900};
  int kept = 0;
  for (const auto& [t, q] : pairs) {
    const int32_t score = PROX_Compare(t.c_str(), q.c_str());
    for (int32_t limit : limits) {
      PROX_Prefilter p;
      if (!PROX_prefilter(q.c_str(), limit, &p)) {
        // Only a value that compares as no character has no test.
        EXPECT_TRUE(q.empty()) << q;
        continue;
      }
      ASSERT_EQ(_strprox(t.c_str(), q.c_str(), limit) == 0, score >= limit);
      if (score < limit) continue;
      ++kept;
      ASSERT_EQ(PROX_prefilter_keeps(&p, t.c_str()), 1)
          << "\"" << t << "\" against \"" << q << "\", limit " << limit << ", similarity " << score;
    }
  }
  EXPECT_GT(kept, 10000);
  // At the shipped sensitivity (60: limit 720) the test is no formality: of the town's street names, most that
  // fail against another are left out.
  int failing = 0, left_out = 0;
  for (size_t i = 0; i < 18; ++i) {
    PROX_Prefilter p;
    ASSERT_EQ(PROX_prefilter(real[i].c_str(), 720, &p), 1);
    for (size_t j = 0; j < 18; ++j) {
      if (_strprox(real[j].c_str(), real[i].c_str(), 720) == 0) continue;
      ++failing;
      left_out += PROX_prefilter_keeps(&p, real[j].c_str()) ? 0 : 1;
    }
  }
  EXPECT_GT(left_out, failing * 3 / 4) << left_out << " of " << failing;
}

// The test's terms and decisions on chosen names: MAPLE and JEFFERSON are no MAIN; accents, ß and ligatures count as
// possible letters; a text past the cut is always kept.
TEST(Proximity, PrefilterTermsAndDecisions) {
  PROX_Prefilter p;
  ASSERT_EQ(PROX_prefilter("Main", 720, &p), 1);
  EXPECT_EQ(p.length, 4);
  EXPECT_EQ(p.floor, 419);
  EXPECT_STREQ(p.letters, "MmAaIiNn");
  EXPECT_EQ(PROX_prefilter("", 720, &p), 0);
  ASSERT_EQ(PROX_prefilter("STRASSE", 720, &p), 1);
  const std::string q63(63, 'Q'), q62(62, 'Q');
  struct Case {
    const char* value;
    int32_t limit;
    const char* name;
    int keeps;
  } cases[] = {
      {"MAIN", 720, "MAIN", 1},           {"MAIN", 720, "main", 1},       {"MAIN", 720, "MIAN", 1},
      {"MAIN", 720, "MAPLE", 0},          {"MAIN", 720, "JEFFERSON", 0},  {"MAIN", 720, "OAK", 0},
      {"MAIN", 720, nullptr, 0},          {"MAIN", 450, "OAK", 1},        {"JEFFERSON", 720, "JEFERSON", 1},
      {"STRASSE", 720, "stra\xc3\x9f" "e", 1},  {"ISTANBUL", 720, "\xc4\xb1stanbul", 1},
      {"FIELD", 900, "\xef\xac\x81" "eld", 1},  {"MAIN", 720, q63.c_str(), 1},
      {"MAIN", 720, q62.c_str(), 0},
  };
  // The fewest matches by length are those of the bound itself, each found by trying every count.
  for (const char* value : {"MAIN", "OAK", "JEFFERSON", "MARTIN LUTHER KING JR"}) {
    for (int32_t limit : {450, 720, 900}) {
      ASSERT_EQ(PROX_prefilter(value, limit, &p), 1);
      for (int c = 0; c <= PROX_PREFILTER_LONGEST; ++c) {
        int fewest = PROX_PREFILTER_NEVER;
        for (int m = 0; m <= (c > 0 ? std::max(c, p.length) : 0) && fewest == PROX_PREFILTER_NEVER; ++m)
          if (300.0 * std::min(m, c) / std::max(c, 1) + 300.0 * std::min(m, p.length) / p.length >= p.floor)
            fewest = m;
        EXPECT_EQ(p.least[c], fewest) << value << " at " << limit << ", " << c << " characters";
      }
    }
  }
  for (const Case& c : cases) {
    ASSERT_EQ(PROX_prefilter(c.value, c.limit, &p), 1) << c.value;
    EXPECT_EQ(PROX_prefilter_keeps(&p, c.name), c.keeps) << c.value << " / " << (c.name != nullptr ? c.name : "NULL");
  }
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
