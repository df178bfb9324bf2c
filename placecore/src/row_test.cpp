// row_test.cpp: Row built from definitions and descriptions: values of every column type with nulls, text
// renderings, the conversion table, copies from another row, blobs and shapes held by the row, and the failures of
// indexes, types and second builds.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>

#include "le_test_support.h"
#include "placecore/le_row.h"

using placecore_test::EngineTest;

namespace {

// Builds a column definition from zeroed memory, so fields not set here are 0, and snprintf cuts a
// name too long for the column_name array instead of overrunning it. Each column allows nulls,
// which the null tests rely on.
TZ_COLUMN_DEF def(const char* name, int32_t type, int32_t size = 0, int16_t digits = 0) {
  TZ_COLUMN_DEF d{};
  std::snprintf(d.column_name, sizeof d.column_name, "%s", name);
  d.tze_type = type;
  d.size = size;
  d.decimal_digits = digits;
  d.nulls_allowed = 1;
  d.row_id_type = 3;
  return d;
}

// Holds one row through two interfaces, irow for values and row for building and direct access.
// Each pointer carries its own reference, so both are released. A test that makes further rows
// must release both of their pointers as well, or the count checked in TearDown stays above zero.
class RowTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    irow = NewRow();
    ASSERT_NE(irow, nullptr);
    ASSERT_EQ(IRow_query_interface(irow, &IID_ITzeRow, reinterpret_cast<void**>(&row)), 0);
  }
  void TearDown() override {
    ITzeRow_release(row);
    IRow_release(irow);
    // Checked after both releases and before the engine goes down: a row reference leaked by the
    // test body shows up here.
    EXPECT_EQ(LE_row_library_ref_count(), 0);
    EngineTest::TearDown();
  }
  // Passes the definitions as a single column set; init takes parallel arrays of sets and counts.
  // It can succeed only once per row, so a test needing another layout makes a new row.
  void build(const std::vector<TZ_COLUMN_DEF>& defs) {
    const TZ_COLUMN_DEF* sets[] = {defs.data()};
    const int16_t counts[] = {static_cast<int16_t>(defs.size())};
    ASSERT_EQ(ITzeRow_init(row, inst, 1, counts, sets), 0);
  }
  // Folds the return code into the result, so one comparison covers both: a failure reads "rc=-1"
  // and not as a column text. The size is what the row is told, and must not exceed the 300 bytes
  // of b.
  std::string text(int16_t i, int16_t size = 128) {
    char b[300] = "?";
    int rc = IRow_get_string_value(irow, i, b, size);
    return rc == 0 ? std::string(b) : "rc=" + std::to_string(rc);
  }
  IRow* irow = nullptr;
  ITzeRow* row = nullptr;
};

TEST_F(RowTest, ValuesOfEveryTypeWithNullsAndTexts) {
  // The order fixes the indexes used below, from 0 for "s" to 10 for "none". The sizes 3 and 4 on
  // "t" and "w" are short on purpose, so that longer values get cut.
  build({def("s", 1), def("i", 2), def("f", 3, 0, 3), def("d", 4, 0, 4), def("t", 5, 3), def("b", 6), def("dt", 7),
         def("sh", 8), def("l", 11), def("w", 14, 4), def("none", 0)});
  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  ASSERT_EQ(IRow_get_fields(irow, &count, &defs), 0);
  EXPECT_EQ(count, 11);
  // The vector given to build is gone by now, so the name has to come from memory the row keeps
  // itself.
  EXPECT_STREQ(defs[7].column_name, "sh");
  // A fresh row's values are present and zero.
  void* v = nullptr;
  ASSERT_EQ(IRow_get_value(irow, 1, &v), 0);
  EXPECT_EQ(*static_cast<int32_t*>(v), 0);
  int16_t s = -7;
  int32_t i = 123456;
  float f = 1.25f;
  double d = 12.34;
  int64_t l = -5;
  const char16_t w[] = u"stra\u00dfe";
  // Fields run from seconds up to years, with months counted from 0 and years from 1900: 5 reads
  // as June and 120 as 2020, giving 2020-06-04 03:02:01.
  TZ_DATE date{1, 2, 3, 4, 5, 120, 0, 0, 0};
  ASSERT_EQ(IRow_set_value(irow, 0, &s), 0);
  ASSERT_EQ(IRow_set_value(irow, 1, &i), 0);
  ASSERT_EQ(IRow_set_value(irow, 2, &f), 0);
  ASSERT_EQ(IRow_set_value(irow, 3, &d), 0);
  ASSERT_EQ(IRow_set_value(irow, 4, const_cast<char*>("abcdef")), 0);  // size 3: abc
  ASSERT_EQ(IRow_set_value(irow, 6, &date), 0);
  ASSERT_EQ(IRow_set_value(irow, 8, &l), 0);
  ASSERT_EQ(IRow_set_value(irow, 9, const_cast<char16_t*>(w)), 0);  // size 4: stra
  EXPECT_EQ(text(0), "-7");
  EXPECT_EQ(text(1), "123456");
  EXPECT_EQ(text(2), "1.25");
  EXPECT_EQ(text(3), "12.34");
  EXPECT_EQ(text(4), "abc");
  EXPECT_EQ(text(5), "blob");
  EXPECT_EQ(text(6), "2020-06-04 03:02:01");
  EXPECT_EQ(text(8), "-5");
  EXPECT_EQ(text(9), "stra");
  EXPECT_EQ(text(10), "");
  EXPECT_EQ(text(1, 4), "123");     // cut to size - 1
  EXPECT_EQ(text(7, 10), "rc=-1");  // a shape needs 11 bytes
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(text(7, 11).rfind("0x", 0), 0u);
  // The shape slot holds the row's shape; get_value answers the handle.
  ASSERT_EQ(IRow_get_value(irow, 7, &v), 0);
  auto* shape = static_cast<LE_SHAPE*>(v);
  EXPECT_EQ(LE_shape_is_nil(shape), 1);
  void* direct = nullptr;
  ASSERT_EQ(ITzeRow_get_value_direct(row, 7, &direct), 0);
  EXPECT_EQ(direct, v);
  // Nulls: an integer reads -1004 and renders empty; a shape set to null is a nil shape that is present.
  ASSERT_EQ(IRow_set_value(irow, 1, nullptr), 0);
  // v still holds the shape handle from above, so the null checked next proves that reading a null
  // value clears the output.
  EXPECT_EQ(IRow_get_value(irow, 1, &v), LE_NULL_VALUE);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(text(1), "");
  ASSERT_EQ(IRow_set_value(irow, 7, nullptr), 0);
  EXPECT_EQ(IRow_get_value(irow, 7, &v), 0);
  int16_t* indicators = nullptr;
  ASSERT_EQ(ITzeRow_get_indicators_direct(row, &indicators), 0);
  EXPECT_EQ(indicators[7], LE_IND_VALUE);
  EXPECT_EQ(indicators[1], LE_IND_NULL);
  ASSERT_EQ(ITzeRow_get_value_direct(row, 1, &direct), 0);  // ignores the indicator
  // Indexes outside the row.
  for (int16_t bad : {static_cast<int16_t>(-1), static_cast<int16_t>(11)}) {
    // A marker that get_value must leave alone on a bad index. get_value_direct differs: it sets
    // its output to null.
    v = reinterpret_cast<void*>(1);
    EXPECT_EQ(IRow_get_value(irow, bad, &v), LE_ROW_INVALID_COLUMN_INDEX);
    EXPECT_EQ(v, reinterpret_cast<void*>(1));
    EXPECT_EQ(IRow_set_value(irow, bad, &i), LE_ROW_INVALID_COLUMN_INDEX);
    EXPECT_EQ(ITzeRow_get_value_direct(row, bad, &direct), LE_ROW_INVALID_COLUMN_INDEX);
    EXPECT_EQ(direct, nullptr);
    TZ_COLUMN_DEF src = def("x", 2);
    EXPECT_EQ(ITzeRow_set_value_convert(row, bad, &i, &src), LE_ROW_INVALID_COLUMN_INDEX);
  }
}

TEST_F(RowTest, TextsOfRealsLoseTrailingZeros) {
  // With four decimals 12.34 would read 12.3400 and lose two zeros; 5.000 loses its point too. The
  // 100 with no decimals guards the other side: zeros before the point must stay.
  build({def("a", 4, 0, 4), def("b", 4, 0, 3), def("c", 4, 0, 0), def("f", 3, 0, 2)});
  double a = 12.34, b = 5.0, c = 100.0;
  float f = 0.5f;
  IRow_set_value(irow, 0, &a);
  IRow_set_value(irow, 1, &b);
  IRow_set_value(irow, 2, &c);
  IRow_set_value(irow, 3, &f);
  EXPECT_EQ(text(0), "12.34");
  EXPECT_EQ(text(1), "5");
  EXPECT_EQ(text(2), "100");
  EXPECT_EQ(text(3), "0.5");
}

// One conversion: from and digits describe the source, and value must point at data of the from
// type. The destination is the same for each case apart from its type.
struct ConvertCase {
  int32_t from, to;
  int16_t digits;
  const void* value;
  int rc;
  std::string text;  // the destination column's text after the store
};

TEST_F(RowTest, ConversionTable) {
  const int16_t s7 = 7;
  const int32_t i42 = 42;
  const float f = 1.5f;
  const double half = 2.5, three = 3.0;
  // Needs more than 32 bits, and its low 32 bits are all zero, so a conversion that narrowed it
  // would show "0".
  const int64_t big = 1LL << 40;
  const char* str = "12";
  const char16_t* wide = u"\u00e9t\u00e9";
  // Refused cases expect "0", the value of a fresh column, so a failed store must leave the
  // destination untouched. Source type 15 lies just past the 15 by 15 conversion table and has to
  // be turned away without a lookup.
  const ConvertCase cases[] = {
      {1, 4, 0, &s7, 0, "7"},
      {1, 2, 0, &s7, 0, "7"},
      {1, 11, 0, &s7, 0, "7"},
      {1, 5, 0, &s7, 0, "7"},
      {1, 14, 0, &s7, 0, "7"},
      {2, 3, 0, &i42, 0, "42"},
      {2, 11, 0, &i42, 0, "42"},
      {3, 4, 2, &f, 0, "1.5"},
      {4, 5, 2, &half, 0, "2.5"},
      {4, 5, 2, &three, 0, "3"},
      {4, 3, 1, &half, 0, "2.5"},
      {11, 5, 0, &big, 0, "1099511627776"},
      {11, 14, 0, &big, 0, "1099511627776"},
      {5, 14, 0, str, 0, "12"},
      {14, 5, 0, wide, 0, "\xc3\xa9t\xc3\xa9"},  // narrowed to UTF-8, the database's code page
      {5, 2, 0, str, -1, "0"},           // no text to number
      {4, 11, 0, &half, -1, "0"},        // no real to 64-bit integer
      {4, 2, 0, &half, -1, "0"},         // nothing to an integer but a small one
      {0, 2, 0, &i42, -1, "0"},
      {15, 2, 0, &i42, -1, "0"},
      {2, 2, 0, &i42, 0, "42"},  // the same type stores as set_value does
  };
  // A fresh row for each case, since a row is built once and a refused store must be seen against
  // an unwritten column.
  for (const ConvertCase& c : cases) {
    IRow* r = NewRow();
    ASSERT_NE(r, nullptr);
    ITzeRow* t = nullptr;
    ASSERT_EQ(IRow_query_interface(r, &IID_ITzeRow, reinterpret_cast<void**>(&t)), 0);
    const TZ_COLUMN_DEF d = def("c", c.to, 20, 2);
    const TZ_COLUMN_DEF* sets[] = {&d};
    const int16_t counts[] = {1};
    ASSERT_EQ(ITzeRow_init(t, inst, 1, counts, sets), 0);
    const TZ_COLUMN_DEF src = def("v", c.from, 20, c.digits);
    EXPECT_EQ(ITzeRow_set_value_convert(t, 0, const_cast<void*>(c.value), &src), c.rc) << c.from << "->" << c.to;
    char b[64] = "";
    IRow_get_string_value(r, 0, b, sizeof b);
    EXPECT_EQ(std::string(b), c.text) << c.from << "->" << c.to;
    ITzeRow_release(t);
    IRow_release(r);
  }
  // The cases above succeed for fourteen distinct pairs of differing types, fewer than the table
  // holds. The count also notices an entry added or dropped among the pairs they do not try.
  int filled = 0;
  for (int a = 0; a < 15; ++a) {
    for (int b = 0; b < 15; ++b) filled += g_ConversionFunctions[a][b] != nullptr;
  }
  EXPECT_EQ(filled, 21);
}

TEST_F(RowTest, CopiesFromAnotherRow) {
  build({def("a", 2), def("b", 5, 10), def("c", 2), def("d", 4)});
  IRow* src = NewRow();
  ITzeRow* st = nullptr;
  ASSERT_EQ(IRow_query_interface(src, &IID_ITzeRow, reinterpret_cast<void**>(&st)), 0);
  const TZ_COLUMN_DEF sd[] = {def("x", 5, 4), def("y", 2), def("z", 5, 4)};
  const TZ_COLUMN_DEF* sets[] = {sd};
  const int16_t counts[] = {3};
  ASSERT_EQ(ITzeRow_init(st, inst, 1, counts, sets), 0);
  int32_t seven = 7;
  IRow_set_value(src, 0, const_cast<char*>("text"));
  IRow_set_value(src, 1, &seven);
  // z is null, yet the copy into the double column below still fails on its type: a null does not
  // excuse a mismatch.
  IRow_set_value(src, 2, nullptr);
  EXPECT_EQ(ITzeRow_copy_from_irow(row, src, 2), LE_ROW_INVALID_COLUMN_INDEX);  // 3 columns from 2 do not fit
  EXPECT_EQ(ITzeRow_copy_from_irow(row, src, -1), LE_ROW_INVALID_COLUMN_INDEX);
  // From column 1: b <- x, c <- y, d <- z (a string into a double): the first two are copied.
  EXPECT_EQ(ITzeRow_copy_from_irow(row, src, 1), LE_ROW_TYPE_MISMATCH);
  EXPECT_EQ(text(1), "text");
  EXPECT_EQ(text(2), "7");
  // A count of 2 stops before z, the column whose type does not match.
  EXPECT_EQ(ITzeRow_copy_from_irow_no_check(row, src, 1, 2), 0);
  EXPECT_EQ(text(2), "7");
  ITzeRow_release(st);
  IRow_release(src);
}

TEST_F(RowTest, BlobsAreAttachedAndResetByOwnership) {
  build({def("b", 6), def("n", 2)});
  LE_BLOB* mine = nullptr;
  ASSERT_EQ(LE_blob_create(&mine), 0);
  char bytes[] = "payload";
  // Length 7 covers the letters of "payload" without the terminator.
  LE_blob_attach_mem(mine, 7, bytes);
  ASSERT_EQ(IRow_set_value(irow, 0, mine), 0);
  void* v = nullptr;
  ASSERT_EQ(IRow_get_value(irow, 0, &v), 0);
  auto* held = static_cast<LE_BLOB*>(v);
  EXPECT_EQ(held->ownership, LE_BLOB_ATTACHED);
  EXPECT_EQ(held->blob.blob_buffer, bytes);  // the caller's bytes, not a copy
  // Bytes the client library fetched are released through it at the next reset.
  LE_blob_reset(held, LE_BLOB_TZE_OWNS);
  held->blob.blob_buffer = static_cast<char*>(malloc(5));
  held->blob.blob_length = 5;
  ASSERT_EQ(ITzeRow_reset_blobs(row, LE_BLOB_TZE_OWNS), 0);
  EXPECT_EQ(held->blob.blob_buffer, nullptr);
  EXPECT_EQ(held->ownership, LE_BLOB_TZE_OWNS);
  LE_blob_free(mine);
}

TEST_F(RowTest, BuildsFromDescriptionsAndRefusesBadTypesAndASecondBuild) {
  const LE_INPUT_DESC descs[] = {{5, 10}, {2, 4}, {14, 3}};
  ASSERT_EQ(ITzeRow_init_on_desc(row, inst, 3, descs), 0);
  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  IRow_get_fields(irow, &count, &defs);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(defs[0].column_name, "");
  EXPECT_EQ(defs[0].size, 10);
  EXPECT_EQ(ITzeRow_init_on_desc(row, inst, 3, descs), -1);  // built once
  // The bad type comes second, after a valid column, so the build fails partway through. Releasing
  // the row must still bring the library's count back to zero.
  for (int32_t type : {9, 10, 12, 13, 15, -2}) {
    IRow* r = NewRow();
    ITzeRow* t = nullptr;
    IRow_query_interface(r, &IID_ITzeRow, reinterpret_cast<void**>(&t));
    const LE_INPUT_DESC bad[] = {{2, 4}, {type, 4}};
    EXPECT_EQ(ITzeRow_init_on_desc(t, inst, 2, bad), LE_ROW_INVALID_COLUMN_TYPE) << type;
    ITzeRow_release(t);
    IRow_release(r);
  }
  IRow* empty = NewRow();
  ITzeRow* et = nullptr;
  IRow_query_interface(empty, &IID_ITzeRow, reinterpret_cast<void**>(&et));
  // No columns is a valid layout, even with a null description array; index 0 is then already out
  // of range.
  ASSERT_EQ(ITzeRow_init_on_desc(et, inst, 0, nullptr), 0);
  void* v = nullptr;
  EXPECT_EQ(IRow_get_value(empty, 0, &v), LE_ROW_INVALID_COLUMN_INDEX);
  IRow_get_fields(empty, &count, &defs);
  EXPECT_EQ(count, 0);
  ITzeRow_release(et);
  IRow_release(empty);
}

TEST_F(RowTest, CalcColumnSizes) {
  // 10 characters at four bytes plus a one-byte terminator: 10 * 4 + 1 = 41.
  EXPECT_EQ(calc_column_size(5, 10), 41);   // UTF-8: four bytes a character at most
  // 10 characters at two units of two bytes, plus a two-byte terminator: 10 * 4 + 2 = 42.
  EXPECT_EQ(calc_column_size(14, 10), 42);  // UTF-16: two units a character at most
  EXPECT_EQ(calc_column_size(7, 0), 36);
  EXPECT_EQ(calc_column_size(8, 0), static_cast<int>(sizeof(void*)));
  // -1 answers both a type without a size and a negative length, so callers must test for it
  // before using the result as a byte count.
  EXPECT_EQ(calc_column_size(13, 0), -1);
  EXPECT_EQ(calc_column_size(5, -1), -1);
}

}  // namespace
