// spelling_bound_dbtest.cpp: the condition a candidate query adds to its where clause for a spelling filter, run by
// PostgreSQL over stored names (text and fixed-width columns, NULL, accented, expanding and non-Latin letters):
// it keeps exactly the rows the engine's own test keeps on the text a client reads, so every row the spelling
// comparison keeps.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "locator/proximity.h"
#include "tableacg/table_acg.h"
#include "testdb.h"

namespace {

using pelmar::testing::TestDatabase;

// A text as an SQL literal.
std::string literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The condition for column, its markers replaced by the terms' values in their order (the fewest matches up to
// longest characters).
std::string condition(const char* column, bool padded, int longest, const PROX_Prefilter& p) {
  Buffer b;
  Buffer_init(&b);
  EXPECT_EQ(Query_spelling_bound_sql(column, padded, &b), 0);
  const std::string sql = Buffer_get(&b);
  Buffer_done(&b);
  std::string least = "{";
  for (int c = 0; c <= longest; ++c) least += (c > 0 ? "," : "") + std::to_string(p.least[c]);
  const std::string values[] = {literal(p.letters), literal(least + "}")};
  std::string out;
  size_t k = 0;
  for (char c : sql) {
    if (c == '?' && k < 2) out += values[k++];
    else out += c;
  }
  EXPECT_EQ(k, 2u);
  return out;
}

TEST(SpellingBound, TheDatabaseKeepsWhatTheEngineWouldKeep) {
  TestDatabase db("spell", false);
  const std::vector<std::string> names = {
      "MAIN", "Main", "MIAN", "MAINE", "MAPLE", "OAK", "JEFFERSON", "JEFERSON", "1ST", "10TH", "O'CONNOR",
      "DE LA VINA", "stra\xc3\x9f" "e", "STRASSE", "\xc4\xb1stanbul", "\xef\xac\x81" "eld", "\xce\x90",
      "M\xc3\xa1in", "\xe5\xa4\xa7\xe9\x80\x9a\xe3\x82\x8a", "\xf0\x9f\x8f\xa0 MAIN", std::string(70, 'Q'),
      std::string(20, 'Q'), "", "A", "M A I N"};
  db.exec("CREATE TABLE names (id integer, name text, fixed char(12), short varchar(8))");
  std::string rows;
  for (size_t i = 0; i < names.size(); ++i)
    rows += (i ? ", (" : "(") + std::to_string(i) + ", " + literal(names[i]) + ", left(" + literal(names[i]) +
            ", 12), left(" + literal(names[i]) + ", 8))";
  db.exec("INSERT INTO names VALUES " + rows + ", (" + std::to_string(names.size()) + ", NULL, NULL, NULL)");
  struct Column {
    const char* name;
    int longest;
  } columns[] = {{"name", PROX_PREFILTER_LONGEST}, {"fixed", 12}, {"short", 8}};
  const char* values[] = {"MAIN", "main", "JEFFERSON", "STRASSE", "FIELD", "Q", "O'CONNOR", "M\xc3\x81IN",
                          "DE LA VINA"};
  int left_out = 0;
  for (const Column& col : columns) {
    // The texts a client reads of the column, in id order (NULL as the empty text, the fixed width padded).
    const std::vector<std::string> read = db.query(std::string("SELECT ") + col.name + " FROM names ORDER BY id");
    ASSERT_EQ(read.size(), names.size() + 1);
    for (const char* value : values) {
      for (int32_t limit : {450, 720, 765, 900}) {
        SCOPED_TRACE(std::string(col.name) + " against " + value + " at " + std::to_string(limit));
        PROX_Prefilter p;
        ASSERT_EQ(PROX_prefilter(value, limit, &p), 1);
        std::set<std::string> want, got, kept;
        for (size_t i = 0; i < read.size(); ++i) {
          if (PROX_prefilter_keeps(&p, read[i].c_str())) want.insert(std::to_string(i));
          if (_strprox(read[i].c_str(), value, limit) == 0) kept.insert(std::to_string(i));
        }
        // The engine's choice of form: the output form where blanks are among the letters.
        const bool padded = std::string(p.letters).find(' ') != std::string::npos;
        for (const std::string& id : db.query("SELECT id FROM names WHERE true" +
                                              condition(col.name, padded, col.longest, p) + " ORDER BY id"))
          got.insert(id);
        // Whatever the comparison keeps, the condition keeps; the cast of a fixed-width text (its padding dropped)
        // may keep more than the test on the text as read, the other forms exactly what it keeps.
        for (const std::string& id : kept) EXPECT_TRUE(got.count(id)) << read[std::stoul(id)];
        if (std::string(col.name) == "fixed" && !padded) {
          for (const std::string& id : want) EXPECT_TRUE(got.count(id)) << read[std::stoul(id)];
        } else {
          EXPECT_EQ(got, want);
        }
        left_out += static_cast<int>(read.size() - got.size());
      }
    }
  }
  // The condition leaves rows out, not only keeps them.
  EXPECT_GT(left_out, 100);
}

}  // namespace
