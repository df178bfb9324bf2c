// threads_test.cpp: engine libraries driven on several threads at once, each its own library, key set,
// standardiser and matcher over the same rule texts: the results are those of one thread alone. Also run by the
// ThreadSanitizer stage.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "memory_rule_files.h"

namespace {

using zolk_test::Engine;

const char* kThreadRules =
    "VAR NAME 1 10 S\nVAR LOW 11 5 N\nVAR HIGH 16 5 N\n"
    "MATCH UNCERT SN NAME 0.95 0.01\nMATCH INTERVAL_PAR HN LOW HIGH 0.95 0.05\n";

// Standardises and matches rounds times; the best record's raw score each time.
std::vector<int> run(int rounds) {
  Engine engine;
  engine.files.files["addr.stn"] = zolk_test::kTestStn;
  engine.files.files["tokens.tbl"] = zolk_test::kTestTokens;
  engine.files.files["addr.mat"] = kThreadRules;
  zolk_test::Loaded k;
  std::vector<int> scores;
  if (k.load(engine.lib, "addr.stn", "addr.mat", "addr") != 0) return scores;
  ZOLK_STAN* stan = k.stan;
  ZOLK_MATCHER* mt = k.mt;
  ZOLK_RULES* rules = k.rules;
  const char* records[] = {"MAIN        100  198", "MAINE       100  198", "ELM         100  198"};
  for (int i = 0; i < rounds; ++i) {
    std::string text = std::to_string(100 + 2 * (i % 40)) + (i % 2 ? " Mian St" : " main street");
    int16_t flags = 1;
    char in[256], out[256];
    ZOLK_asProcStan(stan, text.c_str(), in, out, &flags, text.c_str());
    ZOLK_CANDLIST* list = nullptr;
    ZOLK_RESULT* result = nullptr;
    ZOLK_mtNewList(mt, 20, &list);
    for (const char* r : records) ZOLK_mtNewCand(mt, list, r);
    ZOLK_mtMatch(mt, rules, list, &result);
    char buffer[21];
    int16_t raw = 0;
    char side = 0;
    float percent = 0;
    ZOLK_mtGetCand(mt, result, -1, buffer, &raw, &side, &percent);
    scores.push_back(raw);
    ZOLK_mtEndMatch(mt, &result);
    ZOLK_mtFreeCands(mt, &list);
  }
  return scores;
}

TEST(ZolkThreads, LibrariesOnSeveralThreadsShareNothing) {
  const int rounds = 200;
  std::vector<int> alone = run(rounds);
  ASSERT_EQ(alone.size(), static_cast<size_t>(rounds));
  EXPECT_EQ(alone[0], 657 + 425);  // MAIN, a number on its range of the right parity
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g, rounds] { g = run(rounds); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, alone);
}

}  // namespace
