// cursor_limit_test.cpp: the maximum of held and cached statements read from a MAX_CACHED_CURSORS text.
#include "schema/cursor_limit.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(CursorLimit, TextsReadAsTheMaximum) {
  struct Case {
    const char16_t* text;
    int answer;
    int max;  // -7 when untouched
  } cases[] = {
      {nullptr, -1, -7},           // absent: the compiled default stays
      {u"", -1, -7},
      {u"   ", -1, -7},
      {u"150", 0, 150},
      {u"0", 0, 0},
      {u"-5", 0, 0},               // negative: 0
      {u"abc", 0, 0},              // not a number: 0
      {u"12abc", 0, 12},           // the leading number
      {u"  40 ", 0, 40},
      {u"+7", 0, 7},
      {u"99999999999", 0, INT_MAX},  // past int: not wrapped
      {u"-99999999999", 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.text != nullptr ? std::u16string(k.text) : u"(null)"));
    int max = -7;
    EXPECT_EQ(db_parse_max_cached_cursors(k.text, &max), k.answer);
    EXPECT_EQ(max, k.max);
  }
}

}  // namespace
