// tze_string_test.cpp: UTF-16 string routines, case mapping, code-page conversions and their limits.
// Unit tests of tze_string.cpp; the allocation-failure hook drives the -999 paths.
#include "tze/tze_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tze/tze_errors.h"

namespace {

// Runs the string, conversion and buffer routines on fixed inputs and compares them with expected
// results, mostly from tables of cases walked in a loop. W copies a unit string into a
// std::u16string, so that gtest compares contents instead of addresses and a null shows up as
// text; sign reduces a comparison result to -1, 0 or 1. The tests share no data, but the
// allocation-failure hook outlives the statement that arms it, so it is armed directly before the
// calls it is meant for. Strings from the duplicating and allocating routines belong to the test
// and are released with free.
std::u16string W(const char16_t* s) { return s == nullptr ? u"<null>" : std::u16string(s); }

int sign(int v) { return (v > 0) - (v < 0); }

TEST(TzsString, CopyConcatDupAndSearch) {
  char16_t buf[32];
  EXPECT_EQ(TZS_wstrlen(u""), 0u);
  // Lengths are in UTF-16 units, not characters: h and U+00E9 take one each and U+1F600 takes a
  // surrogate pair, 1 + 1 + 2 = 4.
  EXPECT_EQ(TZS_wstrlen(u"h\u00e9\U0001F600"), 4u);
  EXPECT_EQ(W(TZS_wstrcat(TZS_wstrcpy(buf, u"ab"), u"cd")), u"abcd");

  // strncpy: pads with zeros, and leaves the buffer unterminated when the source fills it.
  char16_t pad[6] = {9, 9, 9, 9, 9, 9};
  // Two letters and three zeros make up the count of 5; the 9 left at index 5 shows that padding
  // stops at the count.
  TZS_wstrncpy(pad, u"ab", 5);
  EXPECT_EQ(pad[1], u'b');
  EXPECT_EQ(pad[2], 0);
  EXPECT_EQ(pad[4], 0);
  EXPECT_EQ(pad[5], 9);
  char16_t full[4] = {9, 9, 9, 9};
  // No terminator is written here, so single units are checked; passing full to W would read
  // beyond the array.
  TZS_wstrncpy(full, u"abcdef", 3);
  EXPECT_EQ(full[2], u'c');
  EXPECT_EQ(full[3], 9);

  char16_t* dup = TZS_wstrdup(u"copy me");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(W(dup), u"copy me");
  free(dup);
  EXPECT_EQ(TZS_wstrdup(nullptr), nullptr);

  const char16_t* hay = u"a.b.c";
  EXPECT_EQ(TZS_wstrchr(hay, u'.'), hay + 1);
  EXPECT_EQ(TZS_wstrrchr(hay, u'.'), hay + 3);
  EXPECT_EQ(TZS_wstrchr(hay, u'x'), nullptr);
  // The terminator counts as part of the searched text, so looking for 0 gives the end of the five
  // units and not null.
  EXPECT_EQ(TZS_wstrchr(hay, 0), hay + 5);
  EXPECT_EQ(TZS_wstrstr(hay, u"b.c"), hay + 2);
  EXPECT_EQ(TZS_wstrstr(hay, u""), hay);
  EXPECT_EQ(TZS_wstrstr(hay, u"c.d"), nullptr);
}

TEST(TzsString, CompareOrdersByUnsignedUnits) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    // Only the ncmp column uses n; cmp and casecmp cover whole strings. With n = 2, "abc" and
    // "abd" are equal for ncmp but ordered for the other two.
    size_t n;
    int cmp, ncmp, casecmp;
  } cases[] = {
      {u"abc", u"abc", 3, 0, 0, 0},
      {u"abc", u"abd", 2, -1, 0, -1},
      {u"ab", u"abc", 5, -1, -1, -1},
      {u"ABC", u"abc", 3, -1, -1, 0},
      {u"\uFFFF", u"a", 1, 1, 1, 1},                // unsigned: U+FFFF sorts last
      {u"\u00C9t\u00C9", u"\u00E9T\u00E9", 3, -1, -1, 0},
      {u"\u03A3\u03C3\u03C2", u"\u03C3\u03A3\u03A3", 3, -1, -1, 0},  // sigma, final sigma
      {u"\u0416\u0451", u"\u0436\u0401", 2, -1, -1, 0},
      {u"Stra\u00DFe", u"STRASSE", 7, 1, 1, 1},     // no one-to-many folding
  };
  for (const Case& c : cases) {
    // The trace shows the raw bytes of the units. The explicit length, units times 2, is needed
    // because ASCII text in UTF-16 has zero bytes that would end a C string early.
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(c.a), TZS_wstrlen(c.a) * 2));
    EXPECT_EQ(sign(TZS_wstrcmp(c.a, c.b)), c.cmp);
    EXPECT_EQ(sign(TZS_wstrncmp(c.a, c.b, c.n)), c.ncmp);
    EXPECT_EQ(sign(TZS_wstrcasecmp(c.a, c.b)), c.casecmp);
    // Swapping the arguments must flip the sign, so folding has to treat both sides alike.
    EXPECT_EQ(sign(TZS_wstrcasecmp(c.b, c.a)), -c.casecmp);
  }
  EXPECT_EQ(TZS_wstrncasecmp(u"ABCx", u"abcy", 3), 0);
  EXPECT_NE(TZS_wstrncasecmp(u"ABCx", u"abcy", 4), 0);
}

TEST(TzsString, SimpleCaseMappingOfCoveredRanges) {
  // Each row is {upper, lower}. The distance differs by range, so no single offset serves: 0x00C0
  // to 0x00E0 is 0x20, 0x0400 to 0x0450 is 0x50, 0x0100 to 0x0101 is 1, and 0x0178 maps down to
  // 0x00FF.
  const char16_t pairs[][2] = {
      {u'A', u'a'},         {u'Z', u'z'},         {0x00C0, 0x00E0}, {0x00DE, 0x00FE}, {0x0178, 0x00FF},
      {0x0100, 0x0101},     {0x0141, 0x0142},     {0x014A, 0x014B}, {0x017D, 0x017E}, {0x0386, 0x03AC},
      {0x0388, 0x03AD},     {0x038F, 0x03CE},     {0x0391, 0x03B1}, {0x03A9, 0x03C9}, {0x0400, 0x0450},
      {0x0410, 0x0430},     {0x042F, 0x044F},     {0x0462, 0x0463}, {0x04C0, 0x04CF}, {0x04C1, 0x04C2},
      {0x04D0, 0x04D1},     {0x052E, 0x052F},
  };
  for (const auto& p : pairs) {
    // Besides mapping each way, a unit already in the wanted case must come back unchanged.
    EXPECT_EQ(TZS_wtolower(p[0]), p[1]) << std::hex << int(p[0]);
    EXPECT_EQ(TZS_wtoupper(p[1]), p[0]) << std::hex << int(p[1]);
    EXPECT_EQ(TZS_wtoupper(p[0]), p[0]) << std::hex << int(p[0]);
    EXPECT_EQ(TZS_wtolower(p[1]), p[1]) << std::hex << int(p[1]);
  }
  // One-way and caseless units.
  EXPECT_EQ(TZS_wtoupper(0x03C2), 0x03A3);  // final sigma
  EXPECT_EQ(TZS_wtoupper(0x0131), u'I');    // dotless i
  EXPECT_EQ(TZS_wtolower(0x0130), u'i');
  EXPECT_EQ(TZS_wtoupper(0x017F), u'S');    // long s
  // Several of these sit among letters that do map. U+00D7 and U+00F7 are 0x20 apart like the
  // accented letters around them, so a plain range shift would turn one sign into the other.
  for (char16_t c : {u'1', u'@', char16_t(0x00D7), char16_t(0x00F7), char16_t(0x00DF), char16_t(0x0138),
                     char16_t(0x20AC), char16_t(0x4E2D)}) {
    EXPECT_EQ(TZS_wtoupper(c), c) << std::hex << int(c);
    EXPECT_EQ(TZS_wtolower(c), c) << std::hex << int(c);
  }
}

TEST(TzsString, MixedCompareReadsBytesAsWindows1252) {
  EXPECT_EQ(TZS_wa_strcmp(u"\u20ACuro", "\x80uro"), 0);
  EXPECT_EQ(TZS_wa_strcmp(u"caf\u00E9", "caf\xE9"), 0);
  EXPECT_LT(TZS_wa_strcmp(u"ab", "abc"), 0);
  EXPECT_GT(TZS_wa_strcmp(u"\u20AC", "\xFF"), 0);  // U+20AC > U+00FF unit by unit
  EXPECT_NE(TZS_wa_strcmp(u"ABC", "abc"), 0);
  EXPECT_EQ(TZS_wa_strcasecmp(u"\u0160KODA", "\x9Akoda"), 0);  // 0x9A = s caron
  EXPECT_EQ(TZS_wa_strcasecmp(u"\u00C9T\u00C9", "\xE9t\xE9"), 0);
  EXPECT_NE(TZS_wa_strcasecmp(u"abc", "abcd"), 0);
  EXPECT_EQ(TZS_wa_strncasecmp(u"SELECT x", "select y", 6), 0);
  // With a limit of 8 the comparison reaches x against y; the limit of 6 above stops after
  // "SELECT".
  EXPECT_NE(TZS_wa_strncasecmp(u"SELECT x", "select y", 8), 0);
  // A limit beyond both strings is harmless: the comparison ends at the terminators.
  EXPECT_EQ(TZS_wa_strncasecmp(u"abc", "ABC", 10), 0);
}

TEST(TzsString, RemoveSpacesStripsBlanksAndTabsInPlace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"   ", ""}, {"\t a b \t", "a b"}, {"x", "x"}, {" \nx", "\nx"}, {"ab  ", "ab"}};
  for (const Case& c : cases) {
    char a[32];
    strcpy(a, c.in);
    // The returned pointer must be the argument itself, so text after leading blanks has to move
    // to the front of the buffer. Inner blanks stay, and a newline is not stripped: " \nx" becomes
    // "\nx".
    EXPECT_EQ(TZS_RemoveSpacesA(a), a);
    EXPECT_STREQ(a, c.out) << "[" << c.in << "]";
    char16_t w[32];
    // The wide input and expectation are built from the same byte table, so this part also depends
    // on TZS_WCharsFromAChars.
    TZS_WCharsFromAChars(w, c.in, 32);
    char16_t expect[32];
    TZS_WCharsFromAChars(expect, c.out, 32);
    EXPECT_EQ(TZS_RemoveSpaces(w), w);
    EXPECT_EQ(W(w), W(expect)) << "[" << c.in << "]";
  }
  EXPECT_EQ(TZS_RemoveSpaces(nullptr), nullptr);
  EXPECT_EQ(TZS_RemoveSpacesA(nullptr), nullptr);
}

TEST(TzsString, DstrrchrSkipsQuotedRuns) {
  struct Case {
    const char16_t* s;
    char16_t open, close;
    int at;  // -1 = none
  } cases[] = {
      {u"a.b.c", u'"', u'"', 3},
      {u"a.\"b.c\"", u'"', u'"', 1},
      {u"[x.y].z", u'[', u']', 5},
      {u"[x.y]z", u'[', u']', -1},
      {u"a.[b.c", u'[', u']', 1},  // unclosed run lasts to the end
      {u"", u'"', u'"', -1},
  };
  for (const Case& c : cases) {
    // Separators between the open and close marks do not count. In a."b.c" the dots are at 1 and
    // 4, the second is quoted, and the answer is 1. Both marks may be the same character.
    const char16_t* r = TZS_dstrrchr(c.s, u'.', c.open, c.close);
    EXPECT_EQ(r == nullptr ? -1 : int(r - c.s), c.at);
  }
}

TEST(TzsString, PathcatJoinsWithOneSlash) {
  struct Case {
    const char* dir;
    const char* name;
    const char* out;
  } cases[] = {{"/var/log", "a.log", "/var/log/a.log"},
               {"/var/log/", "a.log", "/var/log/a.log"},
               {"/var/log//", "/a.log", "/var/log/a.log"},
               {"/", "a.log", "/a.log"},
               {"", "a.log", "a.log"},
               {"rel", "sub/x", "rel/sub/x"}};
  for (const Case& c : cases) {
    char out[64];
    // Slashes meeting at the join collapse to one, the root "/" keeps its own, and an empty
    // directory adds none, so "a.log" stays relative.
    EXPECT_EQ(TZS_pathcat(out, sizeof out, c.dir, c.name), 0);
    EXPECT_STREQ(out, c.out);
  }
  char exact[8];  // "ab/cdef" + terminator = 8
  EXPECT_EQ(TZS_pathcat(exact, 8, "ab", "cdef"), 0);
  // One byte short of the 8 needed, the call fails and empties the destination instead of leaving
  // a cut path.
  EXPECT_EQ(TZS_pathcat(exact, 7, "ab", "cdef"), TZE_BUFFER_TOO_SMALL);
  EXPECT_STREQ(exact, "");
  char same[16] = "dir";
  EXPECT_EQ(TZS_pathcat(same, sizeof same, same, "f"), 0);
  EXPECT_STREQ(same, "dir/f");
  // "dir/f/long" needs 11 bytes with its terminator, against the 4 offered. Emptying the
  // destination, as happened to exact above, would here destroy the caller's directory.
  EXPECT_EQ(TZS_pathcat(same, 4, same, "long"), TZE_BUFFER_TOO_SMALL);
  EXPECT_STREQ(same, "dir/f");  // dst is dir: left as it was
  EXPECT_EQ(TZS_pathcat(nullptr, 8, "a", "b"), TZE_INVALID_POINTER);
  EXPECT_EQ(TZS_pathcat(exact, 8, nullptr, "b"), TZE_INVALID_POINTER);
}

TEST(TzsString, CharactersCountAPairAsOneAndNeverSplitIt) {
  // u"a\U0001F600b" is a, a pair, b; lone surrogates count one each.
  const char16_t pair[] = u"a\U0001F600b";
  const char16_t lone_high_end[] = {u'a', 0xD83D, 0};
  const char16_t lone_low[] = {0xDE00, u'x', 0};
  const char16_t high_then_text[] = {0xD83D, u'x', u'y', 0};
  // The two functions differ on an embedded NUL: the count takes it as a character and gives 4 for
  // four units, while the prefix stops before it at 2.
  const char16_t stops_at_nul[] = {u'a', u'b', 0, u'c', 0};
  const char16_t wide[] = u"\u00e9t\u00e9";
  struct Case {
    const char16_t* s;
    size_t units, limit;
    size_t count, prefix;  // characters of the units; units of the prefix of at most `limit` characters
  };
  // The limit is in characters but the prefix is in units: for pair with limit 2, a takes one unit
  // and the emoji two, giving 3. When only 2 units are passed, the high half stands alone and
  // counts as a character.
  const Case cases[] = {
      {pair, 4, 3, 3, 4}, {pair, 4, 2, 3, 3}, {pair, 4, 1, 3, 1}, {pair, 3, 9, 2, 3}, {pair, 2, 9, 2, 2},
      {lone_high_end, 2, 9, 2, 2}, {lone_low, 2, 1, 2, 1}, {high_then_text, 3, 2, 3, 2},
      {stops_at_nul, 4, 9, 4, 2}, {wide, 3, 2, 3, 2}, {wide, 3, 0, 3, 0}, {pair, 0, 9, 0, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(TZS_wstr_char_count(k.s, k.units), k.count) << k.units << " " << k.limit;
    // A limit of 0 means an empty prefix here, whereas the allocating converters further down take
    // 0 as no limit.
    EXPECT_EQ(TZS_wstr_char_prefix(k.s, k.units, k.limit), k.prefix) << k.units << " " << k.limit;
  }
  EXPECT_EQ(TZS_wstr_char_prefix(nullptr, 4, 4), 0u);
}

TEST(TzsConvert, Utf8ToUtf16CutsAtWholeCodePoints) {
  // "a" U+00E9 U+20AC U+1F600: 1 + 1 + 1 + 2 units.
  const char* src = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  char16_t buf[8];
  // The capacity counts the terminator: five units of text need 6.
  EXPECT_EQ(TZS_utf8_to_wstr(buf, 6, src), 0);
  EXPECT_EQ(W(buf), u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(TZS_utf8_to_wstr(buf, 5, src), TZE_BUFFER_TOO_SMALL);  // the pair does not fit whole
  EXPECT_EQ(W(buf), u"a\u00E9\u20AC");
  EXPECT_EQ(TZS_utf8_to_wstr(buf, 1, src), TZE_BUFFER_TOO_SMALL);
  EXPECT_EQ(W(buf), u"");
  // Zero capacity has no room even for a terminator, so it is reported as an invalid pointer and
  // not as too small.
  EXPECT_EQ(TZS_utf8_to_wstr(buf, 0, src), TZE_INVALID_POINTER);
  EXPECT_EQ(TZS_utf8_to_wstr(nullptr, 4, src), TZE_INVALID_POINTER);
  EXPECT_EQ(TZS_utf8_to_wstr(buf, 4, nullptr), TZE_INVALID_POINTER);
}

TEST(TzsConvert, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* in;
    const char16_t* out;
  } cases[] = {
      {"\xC3(", u"\uFFFD("},                              // missing continuation
      {"\xE2\x82", u"\uFFFD"},                            // truncated at the end: one maximal subpart
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98x", u"\uFFFDx"},
      {"\xFF" "ok", u"\uFFFDok"},
  };
  for (const Case& c : cases) {
    char16_t buf[16];
    // Malformed input is not an error here: the call returns 0 and the damage shows only in the
    // text. A cut but otherwise valid start such as F0 9F 98 yields one U+FFFD, while bytes that
    // cannot begin or continue a sequence yield one each.
    EXPECT_EQ(TZS_utf8_to_wstr(buf, 16, c.in), 0);
    EXPECT_EQ(W(buf), W(c.out));
  }
}

TEST(TzsConvert, Utf16ToUtf8CutsAtWholeSequences) {
  const char16_t* src = u"a\u20AC\U0001F600";  // 1 + 3 + 4 bytes
  char buf[16];
  EXPECT_EQ(TZS_wstr_to_utf8(buf, 9, src), 0);
  EXPECT_STREQ(buf, "a\xE2\x82\xAC\xF0\x9F\x98\x80");
  // After a and the three-byte euro sign, 4 bytes are used; the emoji's 4 and the terminator would
  // make 9, so it is dropped whole.
  EXPECT_EQ(TZS_wstr_to_utf8(buf, 8, src), TZE_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buf, "a\xE2\x82\xAC");
  EXPECT_EQ(TZS_wstr_to_utf8(buf, 4, src), TZE_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buf, "a");
  EXPECT_EQ(TZS_wstr_to_utf8(buf, 0, src), TZE_INVALID_POINTER);
  // An area of one byte holds the terminator alone: nothing is written past it.
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(TZS_wstr_to_utf8(buf, 1, u"ab"), TZE_BUFFER_TOO_SMALL);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'z');

  const char16_t lone[] = {u'x', 0xD800, u'y', 0xDC00, 0};  // unpaired high, then unpaired low
  // Each unpaired surrogate becomes EF BF BD, the UTF-8 form of U+FFFD, and the call still
  // succeeds.
  EXPECT_EQ(TZS_wstr_to_utf8(buf, sizeof buf, lone), 0);
  EXPECT_STREQ(buf, "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

TEST(TzsConvert, AllocatingConvertersHonourLimitAndReportNoMemory) {
  char16_t* w = nullptr;
  // The literal is split because c is a hex digit and would otherwise be read as part of the \x80
  // escape.
  EXPECT_EQ(TZS_utf8_to_wstr_alloc("ab\xF0\x9F\x98\x80" "c", 0, &w), 0);
  EXPECT_EQ(W(w), u"ab\U0001F600c");
  free(w);
  EXPECT_EQ(TZS_utf8_to_wstr_alloc("ab\xF0\x9F\x98\x80" "c", 3, &w), 0);  // pair would end at unit 4
  EXPECT_EQ(W(w), u"ab");
  free(w);

  char* a = nullptr;
  // The limit is in bytes: two letters end at byte 4 and a third would end at 6, past 5. Cutting
  // at the limit still returns 0, unlike running out of a caller's buffer.
  EXPECT_EQ(TZS_wstr_to_utf8_alloc(u"\u00E9\u00E9\u00E9", 5, &a), 0);
  EXPECT_STREQ(a, "\xC3\xA9\xC3\xA9");
  free(a);
  EXPECT_EQ(TZS_wstr_to_utf8_alloc(u"", 0, &a), 0);
  EXPECT_STREQ(a, "");
  free(a);

  EXPECT_EQ(TZS_utf8_to_wstr_alloc(nullptr, 0, &w), TZE_INVALID_POINTER);
  // Until this call w held the address freed above, so null proves that a failing call resets the
  // output.
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(TZS_wstr_to_utf8_alloc(u"x", 0, nullptr), TZE_INVALID_POINTER);

  // With 0 the very next allocation fails.
  TZS_test_fail_alloc_after(0);
  w = reinterpret_cast<char16_t*>(&a);  // must be reset to null
  EXPECT_EQ(TZS_utf8_to_wstr_alloc("abc", 0, &w), TZE_NO_MEMORY);
  EXPECT_EQ(w, nullptr);
  TZS_test_fail_alloc_after(1);  // the first allocation succeeds, the second fails
  char16_t* first = TZS_wstrdup(u"one");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(TZS_wstr_to_utf8_alloc(u"abc", 0, &a), TZE_NO_MEMORY);
  EXPECT_EQ(a, nullptr);
  free(first);
  EXPECT_EQ(TZS_wstr_to_utf8_alloc(u"abc", 0, &a), 0);  // the hook disarmed itself
  free(a);
}

TEST(TzsConvert, Windows1252RoundTripsEveryByte) {
  char bytes[256];
  // Byte b goes to index b - 1, because a zero byte would end the string; this is why the checks
  // below index with - 1.
  for (int b = 1; b < 256; ++b) bytes[b - 1] = static_cast<char>(b);
  bytes[255] = 0;
  char16_t wide[256];
  // Code page 0 selects windows-1252, as the euro sign expected for byte 0x80 below shows.
  ASSERT_EQ(TZS_wastrcpy(wide, bytes, 0), wide);
  char back[256];
  ASSERT_EQ(TZS_awstrcpy(back, wide), back);
  EXPECT_EQ(memcmp(back, bytes, 256), 0);

  EXPECT_EQ(wide[0x80 - 1], 0x20AC);
  EXPECT_EQ(wide[0x8A - 1], 0x0160);
  EXPECT_EQ(wide[0x99 - 1], 0x2122);
  EXPECT_EQ(wide[0x9F - 1], 0x0178);
  EXPECT_EQ(wide[0x81 - 1], 0x0081);  // undefined in windows-1252: kept as the C1 control
  EXPECT_EQ(wide[0xE9 - 1], 0x00E9);

  char16_t same[256];
  // The return value leaves out the terminator: 255 units fill a capacity of 256.
  EXPECT_EQ(TZS_WCharsFromAChars(same, bytes, 256), 255);
  EXPECT_EQ(W(same), W(wide));
}

TEST(TzsConvert, EightBitCodePagesAndLimits) {
  char16_t w[16];
  EXPECT_EQ(W(TZS_wastrcpy(w, "\x80\xE9", 28591)), u"\u0080\u00E9");
  EXPECT_EQ(W(TZS_wastrcpy(w, "\x80\xE9", 1252)), u"\u20AC\u00E9");
  EXPECT_EQ(W(TZS_wastrcpy(w, "\xE2\x82\xAC!", 65001)), u"\u20AC!");
  // Failure is a null return, and the text left in w by the previous call is cleared.
  EXPECT_EQ(TZS_wastrcpy(w, "abc", 437), nullptr);  // unknown code page
  EXPECT_EQ(w[0], 0);

  // The count includes the terminator, so 4 leaves three letters, and the result is terminated
  // even when cut, unlike that of TZS_wstrncpy.
  EXPECT_EQ(W(TZS_wastrncpy(w, "abcdef", 4, 0)), u"abc");
  EXPECT_EQ(W(TZS_wastrncpy(w, "ab\xF0\x9F\x98\x80", 4, 65001)), u"ab");  // pair needs units 3-4
  EXPECT_EQ(W(TZS_wastrncpy(w, "ab\xF0\x9F\x98\x80", 5, 65001)), u"ab\U0001F600");

  char a[16];
  // A character without a windows-1252 byte becomes one question mark; the surrogate pair gives
  // one, not two.
  EXPECT_STREQ(TZS_awstrcpy(a, u"a\u4E2D\U0001F600b\u20AC"), "a??b\x80");
  EXPECT_STREQ(TZS_awstrncpy(a, u"abcdef", 4), "abc");
  EXPECT_STREQ(TZS_awstrncpy(a, u"\U0001F600x", 2), "?");

  EXPECT_EQ(TZS_WCharsFromAChars(w, "abcdef", 4), 3);
  EXPECT_EQ(W(w), u"abc");
  // Zero capacity gives a count of 0, while a null destination is an error.
  EXPECT_EQ(TZS_WCharsFromAChars(w, "abc", 0), 0);
  EXPECT_EQ(TZS_WCharsFromAChars(nullptr, "abc", 4), TZE_INVALID_POINTER);
}

TEST(TzsBuffer, ZeroFilledAndFailureGivesNull) {
  auto* p = static_cast<unsigned char*>(TZS_buffer_alloc(4096));
  ASSERT_NE(p, nullptr);
  // ASSERT stops at the first nonzero byte, where EXPECT could report thousands of failures.
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  // Buffers go back through their own release function with the size they were allocated with, not
  // through free.
  TZS_buffer_free(p, 4096);
  TZS_test_fail_alloc_after(0);
  EXPECT_EQ(TZS_buffer_alloc(16), nullptr);
  char16_t* after = TZS_wstrdup(u"x");  // the hook disarmed itself: this one succeeds
  EXPECT_NE(after, nullptr);
  free(after);
}

}  // namespace
