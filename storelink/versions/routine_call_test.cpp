// routine_call_test.cpp: how a state or version routine's result code becomes the layer's answer, and the
// time texts the routines write.
#include "routine_call.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace {
// Cutting each unit to a char is right only for ASCII, which is all these tests compare; the text
// must end in a zero unit.
std::string narrow(const char16_t* s) {
  std::string out;
  for (; *s != 0; ++s) out += char(*s);
  return out;
}
}  // namespace

TEST(RoutineCall, ResultCodesMapToLayerCodes) {
  struct Case {
    int result, answer, native;
  };
  // Strictly between -20999 and -20000 the rows shown answer result + 20000 with native code 0:
  // -20172 gives -172. Both limits, and codes outside them, give -51 and keep the result as the
  // native code.
  const Case cases[] = {{0, 0, 0},          {-20001, -1, 0},         {-20998, -998, 0},   {-20172, -172, 0},
                        {-20000, -51, -20000}, {-20999, -51, -20999}, {-268, -51, -268}, {5, -51, 5}};
  std::unique_ptr<_DB_InstanceRecord, decltype(&std::free)> conn(
      static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord))), &std::free);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // Reset for each row, so no code or text left by the row before can satisfy the checks.
    conn->xerr = _DB_ExtendedError{};
    const std::u16string msg = u"the routine's words";
    EXPECT_EQ(dbv::routine_code(conn.get(), c.result, "tze.close_state", &msg), c.answer);
    if (c.result == 0) {
      EXPECT_EQ(conn->xerr.code, 0);
      continue;
    }
    EXPECT_EQ(conn->xerr.code, c.answer);
    EXPECT_EQ(conn->xerr.native_code, c.native);
    EXPECT_EQ(narrow(conn->xerr.message), "Error executing stored procedure tze.close_state");
    EXPECT_EQ(narrow(conn->xerr.detail), "the routine's words");
  }
}

TEST(RoutineCall, TimeTextsAreLocalTimes) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 7;
  tm.tm_min = 40;
  tm.tm_sec = 5;
  // A negative tm_isdst lets mktime work out daylight saving itself, so the expected value follows
  // the machine's time zone.
  tm.tm_isdst = -1;
  const int32_t want = int32_t(std::mktime(&tm));
  EXPECT_EQ(dbv::time_text_seconds(u"2026-12-15 07:40:05"), want);
  EXPECT_EQ(dbv::time_text_seconds(u"not a time"), 0);
}
