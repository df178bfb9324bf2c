// tze_utf8_test.cpp: the exact UTF-8 conversions: every script kept whole, cuts at whole characters, and text that
// cannot be carried refused rather than replaced.
#include <gtest/gtest.h>

#include <string>

#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

TEST(TzsUtf8Exact, EveryScriptRoundTripsAndCutsAtWholeCharacters) {
  struct Case {
    std::u16string wide;
    std::string narrow;
    int chars;  // characters of the text
  };
  const Case cases[] = {
      {u"plain", "plain", 5},
      {u"\u00e9l\u00e8ve", "\xc3\xa9l\xc3\xa8ve", 5},
      {u"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac", 2},
      {u"\U0001F600x", "\xf0\x9f\x98\x80x", 2},
      {u"e\u0301t\u00e9", "e\xcc\x81t\xc3\xa9", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narrow);
    char narrow[64];
    ASSERT_EQ(TZS_wstr_to_utf8_exact(narrow, sizeof narrow, c.wide.c_str(), -1), 0);
    EXPECT_EQ(std::string(narrow), c.narrow);
    char16_t wide[64];
    ASSERT_EQ(TZS_utf8_to_wstr_exact(wide, 64, c.narrow.c_str(), -1), 0);
    EXPECT_EQ(std::u16string(wide), c.wide);
    EXPECT_EQ(TZS_utf8_valid(c.narrow.c_str()), 1);
    // One character fewer: never half of one.
    ASSERT_EQ(TZS_utf8_copy_chars(narrow, sizeof narrow, c.narrow.c_str(), c.chars - 1), 0);
    EXPECT_EQ(TZS_utf8_valid(narrow), 1);
    ASSERT_EQ(TZS_utf8_to_wstr_exact(wide, 64, narrow, -1), 0);
    EXPECT_EQ(TZS_wstr_char_count(wide, TZS_wstrlen(wide)), size_t(c.chars - 1));
    // A buffer one byte short of the whole text keeps whole characters only.
    ASSERT_EQ(TZS_utf8_copy_chars(narrow, c.narrow.size(), c.narrow.c_str(), -1), 0);
    EXPECT_EQ(TZS_utf8_valid(narrow), 1);
    EXPECT_LT(std::string(narrow).size(), c.narrow.size());
    EXPECT_EQ(TZS_wstr_to_utf8_exact(narrow, c.narrow.size(), c.wide.c_str(), -1), TZE_BUFFER_TOO_SMALL);
  }
  EXPECT_EQ(TZS_utf8_bytes_for(12), 49);
}

TEST(TzsUtf8Exact, TextThatCannotBeCarriedIsRefusedNeverReplaced) {
  char narrow[16];
  const char16_t lone_high[] = {u'a', 0xD83D, u'b', 0};
  const char16_t lone_low[] = {0xDE00, 0};
  EXPECT_EQ(TZS_wstr_to_utf8_exact(narrow, sizeof narrow, lone_high, -1), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_wstr_to_utf8_exact(narrow, sizeof narrow, lone_low, -1), TZE_INVALID_PARAM_VALUE);
  char16_t wide[16];
  for (const char* bad : {"\xe9t\xe9", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(TZS_utf8_valid(bad), 0);
    EXPECT_EQ(TZS_utf8_to_wstr_exact(wide, 16, bad, -1), TZE_INVALID_PARAM_VALUE);
    EXPECT_EQ(TZS_utf8_copy_chars(narrow, sizeof narrow, bad, -1), TZE_INVALID_PARAM_VALUE);
  }
}

}  // namespace
