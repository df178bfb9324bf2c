// sql_string_test.cpp: pooled SQL text buffers grow in 2048-byte steps; fixed areas refuse to overflow.
#include "core/sql_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tze/tze_errors.h"

namespace {

struct Conn {
  _DB_InstanceRecord* rec = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  ~Conn() {
    db_free_SQLstring_pool(rec);
    std::free(rec);
  }
};

std::u16string units(int n) { return std::u16string(size_t(n), u'x'); }

}  // namespace

TEST(SqlString, GrowsInSteps) {
  Conn c;
  _DB_SQLString* s = nullptr;
  ASSERT_EQ(db_get_SQLstring(c.rec, &s), 0);
  ASSERT_EQ(db_SQLstring_concatW(s, units(10).c_str()), 0);
  EXPECT_EQ(s->capacity, 2048);
  EXPECT_EQ(s->used, 20);
  ASSERT_EQ(db_SQLstring_concatW(s, units(1010).c_str()), 0);  // 2040 bytes used
  EXPECT_EQ(s->capacity, 2048);
  ASSERT_EQ(db_SQLstring_concatW(s, units(4).c_str()), 0);
  EXPECT_EQ(s->capacity, 4096);
  EXPECT_EQ(std::u16string(s->text), units(1024));
  ASSERT_EQ(db_SQLstring_concat(s, "AB"), 0);
  EXPECT_EQ(s->text[1024], u'A');
  EXPECT_EQ(db_SQLstring_concat(s, ""), 0);
  EXPECT_EQ(db_SQLstring_concatW(s, nullptr), 0);
}

TEST(SqlString, FixedAreaRefusesOverflowAndKeepsText) {
  char16_t area[50];
  _DB_SQLString s;
  db_SQLstring_wrap(&s, area, 100);
  EXPECT_EQ(db_SQLstring_concatW(&s, units(50).c_str()), TZE_SQL_TOO_LONG);
  EXPECT_EQ(area[0], 0);
  EXPECT_EQ(db_SQLstring_concatW(&s, units(49).c_str()), 0);
  EXPECT_EQ(std::u16string(area), units(49));
  EXPECT_EQ(db_SQLstring_concat(&s, "z"), TZE_SQL_TOO_LONG);
  EXPECT_EQ(std::u16string(area), units(49));
}

TEST(SqlString, PrettyLinesAndAddline) {
  Conn c;
  unsetenv("TZEPRETTYSQL");
  _DB_SQLString* plain = nullptr;
  ASSERT_EQ(db_get_SQLstring(c.rec, &plain), 0);
  ASSERT_EQ(db_SQLstring_addline(plain, "SELECT ", "a", static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(std::u16string(plain->text), u"SELECT a");
  db_release_SQLstring(c.rec, plain);

  setenv("TZEPRETTYSQL", "", 1);  // set, even empty, means pretty
  _DB_SQLString* pretty = nullptr;
  ASSERT_EQ(db_get_SQLstring(c.rec, &pretty), 0);
  EXPECT_EQ(pretty, plain);  // the same node comes back
  pretty->pretty = 1;        // the node kept its text, so it was not re-initialised
  ASSERT_EQ(db_SQLstring_addlineW(pretty, u"FROM ", u"t", static_cast<const char16_t*>(nullptr)), 0);
  EXPECT_EQ(std::u16string(pretty->text), u"FROM t\n");
  unsetenv("TZEPRETTYSQL");

  // addline stops at the first failing text and does not end the line
  char16_t area[8];
  _DB_SQLString fixed;
  db_SQLstring_wrap(&fixed, area, 16);
  fixed.pretty = 1;
  EXPECT_EQ(db_SQLstring_addline(&fixed, "abc", "defghij", "k", static_cast<const char*>(nullptr)), TZE_SQL_TOO_LONG);
  EXPECT_EQ(std::u16string(area), u"abc");
}

TEST(SqlString, PoolHandsOutDistinctNodesAndReusesReleasedOnes) {
  Conn c;
  _DB_SQLString *a = nullptr, *b = nullptr, *again = nullptr;
  ASSERT_EQ(db_get_SQLstring(c.rec, &a), 0);
  ASSERT_EQ(db_get_SQLstring(c.rec, &b), 0);
  EXPECT_NE(a, b);
  ASSERT_EQ(db_SQLstring_concatW(b, units(3000).c_str()), 0);
  int capacity = b->capacity;
  db_release_SQLstring(c.rec, b);
  ASSERT_EQ(db_get_SQLstring(c.rec, &again), 0);
  EXPECT_EQ(again, b);
  EXPECT_EQ(again->text[0], 0);
  EXPECT_EQ(again->used, 0);
  EXPECT_EQ(again->capacity, capacity);
  _DB_SQLString foreign;
  db_SQLstring_init(&foreign);
  db_release_SQLstring(c.rec, &foreign);  // not of the pool: ignored
}

TEST(SqlString, UuidText) {
  TZ_UUID_GENERATOR* gen = nullptr;
  ASSERT_EQ(TZS_UUID_create_generator(&gen), 0);
  char16_t a[44] = {0}, b[44] = {0};
  ASSERT_EQ(db_get_uuid(gen, 1, nullptr, a), 0);
  ASSERT_EQ(db_get_uuid(gen, 1, nullptr, b), 0);
  TZS_UUID_free_generator(gen);
  std::u16string ta(a), tb(b);
  EXPECT_EQ(ta.size(), 38u);
  EXPECT_EQ(ta.front(), u'{');
  EXPECT_EQ(ta.back(), u'}');
  EXPECT_NE(ta, tb);
}

TEST(SqlString, FixedAreaOfOddOrTinySizeIsNeverWrittenPast) {
  // Areas on the heap, sized to the byte, so that a write past them is caught by AddressSanitizer.
  struct Case {
    int bytes;
    int fits;  // units that an empty area takes (its terminator counted apart)
  } cases[] = {{101, 49}, {100, 49}, {5, 1}, {3, 0}, {2, 0}, {1, 0}, {0, 0}, {-4, 0}};
  for (const Case& c : cases) {
    const size_t size = c.bytes > 0 ? size_t(c.bytes) : 1;
    auto* raw = static_cast<unsigned char*>(std::malloc(size));
    std::memset(raw, 0xAB, size);
    auto* area = reinterpret_cast<char16_t*>(raw);
    _DB_SQLString s;
    db_SQLstring_wrap(&s, area, c.bytes);
    EXPECT_EQ(s.capacity % 2, 0) << c.bytes;
    EXPECT_EQ(db_SQLstring_concatW(&s, units(c.fits + 1).c_str()), TZE_SQL_TOO_LONG) << c.bytes;
    if (c.fits > 0) {
      ASSERT_EQ(db_SQLstring_concatW(&s, units(c.fits).c_str()), 0) << c.bytes;
      EXPECT_EQ(std::u16string(area), units(c.fits)) << c.bytes;
      EXPECT_EQ(db_SQLstring_concat(&s, "z"), TZE_SQL_TOO_LONG) << c.bytes;
    }
    if (c.bytes < 2) { EXPECT_EQ(raw[0], 0xAB) << c.bytes; }  // no room even for the terminator: untouched
    if (c.bytes % 2 == 1 && c.bytes > 1) { EXPECT_EQ(raw[c.bytes - 1], 0xAB) << c.bytes; }  // the odd byte stays unused
    std::free(raw);
  }
}
