// dbms_properties_test.cpp: the constant answers about the DBMS (function spellings, reserved words,
// qualification rules); the DBMS clock is tested against PostgreSQL in db_services_dbtest.cpp.
#include "core/dbms_properties.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DbmsProperties, ConstantAnswers) {
  int count = -1;
  char16_t** list = nullptr;
  ASSERT_EQ(DB_dbms_get_function_name(&count, &list), 0);
  ASSERT_EQ(count, 57);
  EXPECT_EQ(std::u16string(list[7]), u"TRIM(LEADING");
  EXPECT_EQ(std::u16string(list[8]), u"NONE(TRAILING");
  EXPECT_EQ(std::u16string(list[53]), u"\\");
  EXPECT_EQ(std::u16string(list[56]), u"");
  DB_dbms_free_name_list(list, count);
  EXPECT_EQ(DB_dbms_get_function_name(&count, nullptr), -66);

  ASSERT_EQ(DB_dbms_get_reserved_keyword_list(&count, &list), 0);
  ASSERT_GT(count, 466);
  EXPECT_EQ(std::u16string(list[0]), u"ABSOLUTE");
  EXPECT_EQ(std::u16string(list[465]), u"YEAR");  // the client list stays whole, in its order
  bool extern_ = false, external = false, limit = false, window = false;
  for (int i = 0; i < count; ++i) {
    std::u16string w = list[i];
    extern_ |= w == u"EXTERN";
    external |= w == u"EXTERNAL";
    limit |= w == u"LIMIT";
    window |= w == u"WINDOW";
  }
  EXPECT_TRUE(extern_ && external && limit && window);
  DB_dbms_free_name_list(list, count);

  int mask = 0;
  char16_t sep[4];
  EXPECT_EQ(DB_dbms_get_qualify_rules(&mask, nullptr), -66);
  ASSERT_EQ(DB_dbms_get_qualify_rules(&mask, sep), 0);
  EXPECT_EQ(mask, 63);
  EXPECT_EQ(std::u16string(sep), u":..");
  EXPECT_EQ(DB_dbms_get_properties(), 107);
}

}  // namespace
