// tze_format_test.cpp: the TZS_ printf family against C's snprintf, the %U/%s conversions, truncation,
// and TZS_wsscanf. Unit tests of tze_format.cpp.
#include "tze/tze_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Makes UTF-16 results comparable with C's char output and printable in failure messages.
// Non-ASCII units become '#', so an unexpected one shows up as a difference.
std::string narrow(const std::u16string& w) {
  std::string s;
  for (char16_t c : w) s += c < 0x80 ? static_cast<char>(c) : '#';
  return s;
}

// Formats the same directives through C's snprintf, TZS_wsprintf, TZS_wsnprintf and TZS_snprintf_utf8 and
// compares all of them (numeric conversions must be exactly C).
#define EXPECT_LIKE_C(fmt, ...)                                                          \
  do {                                                                                   \
    char c_out[1024];                                                                    \
    int c_n = snprintf(c_out, sizeof c_out, fmt, __VA_ARGS__);                           \
    char16_t w_out[1024];                                                                \
    EXPECT_EQ(TZS_wsprintf(w_out, u"" fmt, __VA_ARGS__), c_n) << fmt;                    \
    EXPECT_EQ(narrow(w_out), c_out) << fmt;                                              \
    char16_t wn_out[1024];                                                               \
    EXPECT_EQ(TZS_wsnprintf(wn_out, 1024, u"" fmt, __VA_ARGS__), c_n) << fmt;            \
    EXPECT_EQ(narrow(wn_out), c_out) << fmt;                                             \
    char u_out[1024];                                                                    \
    EXPECT_EQ(TZS_snprintf_utf8(u_out, sizeof u_out, fmt, __VA_ARGS__), c_n) << fmt;     \
    EXPECT_STREQ(u_out, c_out) << fmt;                                                   \
  } while (0)

TEST(TzsFormat, IntegersMatchC) {
  // INT_MIN has no positive counterpart, so it would expose a conversion that negates the value.
  EXPECT_LIKE_C("%d|%i|%5d|%-5d|%05d|%+d|% d", INT_MIN, 42, 42, 42, -42, 7, 7);
  EXPECT_LIKE_C("%02d:%02d:%02d", 3, 14, 159);
  EXPECT_LIKE_C("%lld|%lld|%llu", LLONG_MIN, LLONG_MAX, ULLONG_MAX);
  EXPECT_LIKE_C("%ld|%lu|%zu|%zd|%jd", -5L, 6UL, size_t{SIZE_MAX}, ssize_t{-3}, intmax_t{INT64_MIN});
  EXPECT_LIKE_C("%x|%X|%#x|%08x|%02x|%#o|%o", 0xBEEFu, 0xBEEFu, 255u, 0xABu, 7u, 8u, 0u);
  // Each value is too big for its length and must be narrowed first: 300 becomes 44, 70000 becomes
  // 4464 and 0x12345 prints as 2345.
  EXPECT_LIKE_C("%hhd|%hhu|%hd|%hu|%hx", 300, 300, 70000, 70000, 0x12345);
  // %.0d of 0 prints no digits at all in C, which relies on precision 0 being kept apart from no
  // precision.
  EXPECT_LIKE_C("%.5d|%8.3d|%-8.3d|%.0d|%u", 42, -7, 7, 0, 4000000000u);
  // The last width is -6, so the 3 is left-aligned in six columns.
  EXPECT_LIKE_C("%*d|%-*d|%*d", 6, 1, 6, 2, -6, 3);
  EXPECT_LIKE_C("%300d", 1);  // longer than the core's small buffer
}

TEST(TzsFormat, FloatingAndPointersMatchC) {
  EXPECT_LIKE_C("%f|%.3f|%10.2f|%-10.2f|%+.1f", 3.14159, 2.0 / 3, -1.005, 1e3, 0.05);
  EXPECT_LIKE_C("%e|%E|%.0e|%g|%G|%g", 123456.789, 1e-10, 5e300, 0.0001, 1e20, 100000.0);
  // 2.5 and 3.5 are exact ties and round to the even neighbours 2 and 4.
  EXPECT_LIKE_C("%.0f|%.0f|%#.0f|%a", 2.5, 3.5, 1.0, 1.0);
  // 1e300 takes over 300 digits under %f, so it also runs through emit_c's second pass; -0.0 must
  // keep its sign.
  EXPECT_LIKE_C("%f|%f|%.*f", 1e300, -0.0, 2, 1.23456);
  EXPECT_LIKE_C("%Lf|%.2Le", 1.25L, 1e100L);
  int x = 0;
  // The text of a pointer, null above all, is up to the C library, so it is compared with snprintf
  // and not spelled out.
  EXPECT_LIKE_C("%p|%p", static_cast<void*>(&x), static_cast<void*>(nullptr));
  EXPECT_LIKE_C("%%|%c%c", 'o', 'k');
}

TEST(TzsFormat, WideAndEightBitStringArguments) {
  char16_t out[128];
  // Each row formats one UTF-16 and one 8-bit argument with the same call, so both slices and both
  // paddings are checked together. In the first row the bytes E9 and 80 are Windows-1252 for
  // U+00E9 and U+20AC.
  struct Case {
    const char16_t* fmt;
    const char16_t* w;
    const char* a;
    const char16_t* expect;
  } cases[] = {
      {u"[%U|%s]", u"h\u00E9llo", "caf\xE9 \x80", u"[h\u00E9llo|caf\u00E9 \u20AC]"},
      {u"[%8U|%-6s]", u"abc", "xy", u"[     abc|xy    ]"},
      {u"[%.2U|%.1s]", u"abcdef", "xyz", u"[ab|x]"},
      {u"[%6.2U|%-4.3s]", u"abcdef", "xyzw", u"[    ab|xyz ]"},
      {u"[%.1U|%s]", u"\U0001F600x", "", u"[|]"},          // precision never splits a pair
      {u"[%3U|%s]", u"\U0001F600", "", u"[ \U0001F600|]"},  // width counts units
      {u"[%U|%s]", nullptr, nullptr, u"[(null)|(null)]"},
      {u"[%8U|%-8s]", nullptr, nullptr, u"[  (null)|(null)  ]"},
      {u"[%U%s]", u"", "", u"[]"},
  };
  for (const Case& c : cases) {
    int n = TZS_wsprintf(out, c.fmt, c.w, c.a);
    EXPECT_EQ(std::u16string(out), c.expect) << narrow(c.fmt);
    // The result counts UTF-16 units, so a surrogate pair adds 2.
    EXPECT_EQ(n, static_cast<int>(std::u16string(c.expect).size())) << narrow(c.fmt);
  }
}

TEST(TzsFormat, Utf8OutputEncodesWideArgumentsAndKeepsBytes) {
  char out[64];
  // Nine bytes: 2 for U+00E9, 4 for U+1F600, 1 for the bar and 2 copied from the %s argument.
  EXPECT_EQ(TZS_snprintf_utf8(out, sizeof out, "%U|%s", u"\u00E9\U0001F600", "\xC3\xA9"), 9);
  EXPECT_STREQ(out, "\xC3\xA9\xF0\x9F\x98\x80|\xC3\xA9");
  // A high surrogate followed by a letter has no partner and must come out as U+FFFD, without
  // swallowing the 'a'.
  const char16_t lone[] = {0xD800, u'a', 0};
  TZS_snprintf_utf8(out, sizeof out, "%U", lone);
  EXPECT_STREQ(out, "\xEF\xBF\xBD" "a");
  // Width and precision count units of the argument; %s precision never cuts a UTF-8 sequence.
  TZS_snprintf_utf8(out, sizeof out, "[%4U|%.1s|%.3s]", u"\u00E9\u00E9", "\xC3\xA9z", "a\xE2\x82\xAC");
  // Two units in a width of 4 leave two blanks. Precision 1 would keep only C3, so nothing is
  // printed, and precision 3 would cut the euro sign after two bytes, so only the 'a' stays.
  EXPECT_STREQ(out, "[  \xC3\xA9\xC3\xA9||a]");
  // The same output takes a raw byte from %c and an encoded code point from %lc.
  TZS_snprintf_utf8(out, sizeof out, "%c%lc|%s", 0xE9, 0x20AC, static_cast<const char*>(nullptr));
  EXPECT_STREQ(out, "\xE9\xE2\x82\xAC|(null)");
}

TEST(TzsFormat, WideCharConversionAndUnknownDirectives) {
  char16_t out[64];
  // 0x1F600 does not fit one unit, so a single %c must produce a pair.
  TZS_wsprintf(out, u"%c%c%c|%3c|%-3c|", 'A', 0x20AC, 0x1F600, 'x', 'y');
  EXPECT_EQ(std::u16string(out), u"A\u20AC\U0001F600|  x|y  |");
  int n = 5;
  // The 9 can reach %d only if the two directives before it leave the argument list alone.
  TZS_wsprintf(out, u"%k|%n|%d", 9);  // unknown and %n consume nothing
  EXPECT_EQ(std::u16string(out), u"%k|%n|9");
  EXPECT_EQ(n, 5);
  // The format ends right after the percent sign; it is copied and the scan must stop at the
  // terminator.
  TZS_wsprintf(out, u"end%");
  EXPECT_EQ(std::u16string(out), u"end%");
}

TEST(TzsFormat, BoundedFormsTerminateAndReportFullLength) {
  char16_t w[8];
  // Capacity 5 leaves room for four digits, yet the result is the full length 7.
  EXPECT_EQ(TZS_wsnprintf(w, 5, u"%d", 1234567), 7);
  EXPECT_EQ(std::u16string(w), u"1234");
  // Measuring call: no buffer, and 3 + 1 + 2 units are still counted.
  EXPECT_EQ(TZS_wsnprintf(nullptr, 0, u"%s-%d", "abc", 12), 6);
  // The 'z' shows that the terminator was really written when there is room for nothing else.
  w[0] = u'z';
  EXPECT_EQ(TZS_wsnprintf(w, 1, u"abc"), 3);
  EXPECT_EQ(w[0], 0);
  // A cut between the units of a pair drops the high surrogate.
  EXPECT_EQ(TZS_wsnprintf(w, 4, u"ab%U", u"\U0001F600"), 4);
  EXPECT_EQ(std::u16string(w), u"ab");
  // One more unit of capacity and the pair fits exactly: 2 + 2 units and the terminator.
  EXPECT_EQ(TZS_wsnprintf(w, 5, u"ab%U", u"\U0001F600"), 4);
  EXPECT_EQ(std::u16string(w), u"ab\U0001F600");

  char a[8];
  EXPECT_EQ(TZS_snprintf_utf8(a, 4, "a%U", u"\u20AC"), 4);  // the euro needs 3 bytes, 2 are left
  EXPECT_STREQ(a, "a");
  EXPECT_EQ(TZS_snprintf_utf8(a, 5, "a%U", u"\u20AC"), 4);
  EXPECT_STREQ(a, "a\xE2\x82\xAC");
  // The two bytes that fit form a whole sequence, so the cut falls on a boundary and nothing more
  // is dropped.
  EXPECT_EQ(TZS_snprintf_utf8(a, 3, "%s", "\xC3\xA9\xC3\xA9"), 4);
  EXPECT_STREQ(a, "\xC3\xA9");
}

TEST(TzsScan, NumbersLiteralsAndCounts) {
  int i = 0;
  long l = 0;
  long long ll = 0;
  float f = 0;
  double d = 0;
  // The one blank in the format also matches the tab, and the leading blank is skipped by %d
  // itself. The last value needs more than 32 bits, so a store of the wrong size would show.
  EXPECT_EQ(TZS_wsscanf(u" 12 -7\t3.5 2.25e2 -9000000000", u"%d %ld %f %lf %lld", &i, &l, &f, &d, &ll), 5);
  EXPECT_EQ(i, 12);
  EXPECT_EQ(l, -7);
  EXPECT_FLOAT_EQ(f, 3.5f);
  EXPECT_DOUBLE_EQ(d, 225.0);
  EXPECT_EQ(ll, -9000000000LL);

  EXPECT_EQ(TZS_wsscanf(u"0.1", u"%lf", &d), 1);
  EXPECT_EQ(d, 0.1);  // parsed as double, not through a wider type

  int a = -1, b = -1;
  EXPECT_EQ(TZS_wsscanf(u"x=5,y=6", u"x=%d,y=%d", &a, &b), 2);
  // Checks both values at once: 5 * 10 + 6.
  EXPECT_EQ(a * 10 + b, 56);
  // A literal mismatch with input left gives 0, while the exhausted inputs below give -1.
  EXPECT_EQ(TZS_wsscanf(u"z=5", u"x=%d", &a), 0);
  // The first value still counts when the second finds no digits.
  EXPECT_EQ(TZS_wsscanf(u"5 q", u"%d %d", &a, &b), 1);
  EXPECT_EQ(TZS_wsscanf(u"", u"%d", &a), -1);
  EXPECT_EQ(TZS_wsscanf(u"   ", u"%d", &a), -1);
  // The width ends the first number after two digits, and the next conversion goes on at the 3
  // without any separator.
  EXPECT_EQ(TZS_wsscanf(u"12345", u"%2d%d", &a, &b), 2);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 345);
  // The suppressed number is read but takes no pointer and is not counted, so `a` receives the 2.
  EXPECT_EQ(TZS_wsscanf(u"1 2", u"%*d %d", &a), 1);
  EXPECT_EQ(a, 2);
  unsigned u = 0;
  // %x needs no 0x prefix, and %% has to match the percent sign in the input.
  EXPECT_EQ(TZS_wsscanf(u"ff 50%", u"%x %d%%", &u, &a), 2);
  EXPECT_EQ(u, 0xFFu);
  EXPECT_EQ(a, 50);
}

}  // namespace
