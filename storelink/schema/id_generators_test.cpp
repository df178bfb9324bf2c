// id_generators_test.cpp: generator and routine names, and the quoting of names handed in.
#include "schema/id_generators.h"

#include <gtest/gtest.h>

#include <string>

#include "tze/tze_errors.h"

namespace {
// Makes UTF-16 output printable in failure messages: a unit outside ASCII becomes '?', and a null
// pointer gives an empty string.
std::string ascii_of(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}
}  // namespace

TEST(IdGeneratorNames, NamesAreQuoted) {
  char16_t out[DBS_GENERATOR_NAME_LEN];
  // A quote inside a name is doubled, so o"x stays one identifier. The database argument "db" does
  // not show in the result.
  db_make_id_table_name(12, u"db", u"o\"x", out);
  EXPECT_EQ(ascii_of(out), "\"o\"\"x\".\"i12\"");
  db_make_generator_get_range_name(nullptr, nullptr, 7, out);
  EXPECT_EQ(ascii_of(out), "\"i7_get_ids\"");
  db_make_generator_return_range_name(nullptr, u"Bob", 7, out);
  EXPECT_EQ(ascii_of(out), "\"Bob\".\"i7_return_ids\"");
}

// Unquoted parts are folded to lower case, while parts in single or double quotes keep their case
// and may hold spaces or semicolons.
TEST(IdGeneratorNames, QualifiedNamesAreSplitFoldedAndQuoted) {
  struct Case {
    const char16_t* in;
    int status;
    const char* out;
  } cases[] = {
      {u"TZE.State_Id", 0, "\"tze\".\"state_id\""},
      {u"\"Mixed\".t", 0, "\"Mixed\".\"t\""},
      {u"'owner'.t", 0, "\"owner\".\"t\""},
      {u"tze.\"a\"\"b; drop\"", 0, "\"tze\".\"a\"\"b; drop\""},
      {u"t", 0, "\"t\""},
      {u"a.b.c", TZE_INVALID_PARAM_VALUE, ""},
      {u"a.", TZE_INVALID_PARAM_VALUE, ""},
      {u"", TZE_INVALID_PARAM_VALUE, ""},
      {u"tze.\"open", TZE_INVALID_PARAM_VALUE, ""},
  };
  for (const Case& c : cases) {
    std::u16string out;
    EXPECT_EQ(dbs_quote_qualified_name(nullptr, c.in, &out), c.status) << ascii_of(c.in);
    // The output is compared on success only; after an error just the status counts.
    if (c.status == 0) {
      EXPECT_EQ(ascii_of(out.c_str()), c.out) << ascii_of(c.in);
    }
  }
}
