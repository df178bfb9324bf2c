// table_describe_test.cpp: the default converter without a server: NULL defaults of every spelling, other
// expressions kept as they stand, the type text, and the refusal of missing outputs.
#include "catalog/table_describe.h"

#include <gtest/gtest.h>

#include <string>

#include "test_connection.h"
#include "tze/tze_errors.h"

using pelmar::testing::narrow;

TEST(TableDescribe, DefaultConverterSpellsNullDefaultsAsNullAndKeepsOtherExpressions) {
  struct Case {
    const char16_t* text;
    const char* literal;
  };
  const Case cases[] = {{u"NULL", "NULL"},
                        {u"NULL::character varying", "NULL"},
                        {u"NULLIF(a, 0)", "NULLIF(a, 0)"},  // a call, not a NULL
                        {u"'NULL'::text", "'NULL'::text"},
                        {u"'a b'::bpchar", "'a b'::bpchar"},
                        {u"", ""},
                        {nullptr, ""}};
  for (const Case& c : cases) {
    char16_t literal[DB_DEFAULT_VALUE_LEN];
    char type_text[DB_DEFAULT_TYPE_LEN];
    ASSERT_EQ(S_get_real_column_default(nullptr, c.text, u"character varying(20)", literal, type_text), 0);
    EXPECT_EQ(narrow(literal), c.literal) << (c.text != nullptr ? narrow(c.text) : "null");
    EXPECT_EQ(std::string(type_text), "character varying(20)");
  }
  char16_t literal[DB_DEFAULT_VALUE_LEN];
  char type_text[DB_DEFAULT_TYPE_LEN];
  EXPECT_EQ(S_get_real_column_default(nullptr, u"1", u"integer", nullptr, type_text), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(S_get_real_column_default(nullptr, u"1", u"integer", literal, nullptr), TZE_INVALID_PARAM_VALUE);
}
