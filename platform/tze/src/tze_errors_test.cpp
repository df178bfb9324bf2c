// tze_errors_test.cpp: the error table has one text per code and no code twice.
#include "tze/tze_errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

// Walks the error table up to its end entry, whose text is null, and then tries lookups with
// listed and unlisted codes.
TEST(ErrorTable, EveryCodeIsNegativeUniqueAndHasText) {
  std::set<int> seen;
  for (const TZE_ErrorMessage* m = TZE_Error_Messages; m->text != nullptr; ++m) {
    EXPECT_LT(m->code, 0) << m->text;
    EXPECT_TRUE(seen.insert(m->code).second) << "duplicate code " << m->code;
    EXPECT_FALSE(std::string(m->text).empty()) << m->code;
  }
  // Keeps an empty or cut-off table from passing unnoticed.
  EXPECT_GT(seen.size(), 50u);
}

TEST(ErrorTable, LookupByCode) {
  EXPECT_STREQ(TZ_error_get_string(TZE_DBMS_ERROR), "Underlying DBMS error");
  // Pins the number itself, so renumbering the code fails here.
  EXPECT_STREQ(TZ_error_get_string(-51), "Underlying DBMS error");
  EXPECT_STREQ(TZ_error_get_string(-424242), "Unknown error");
}
