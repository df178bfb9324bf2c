// db_services_test.cpp: date conversions, identifier checks and integer IN lists, without a database.
#include "core/db_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(DbServices, DatesRoundTrip) {
  SQL_DATE_STRUCT d{2024, 2, 29};
  struct tm t {};
  ASSERT_EQ(db_dbms_to_tze_date(&d, &t, SQL_C_DATE), 0);
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_isdst, -1);
  EXPECT_EQ(t.tm_wday, 4);   // a Thursday
  EXPECT_EQ(t.tm_yday, 59);
  SQL_DATE_STRUCT back{};
  db_tze_date_to_dbms(&t, &back, SQL_C_TYPE_DATE);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.day, 29);

  SQL_TIME_STRUCT tm1{13, 5, 59};
  ASSERT_EQ(db_dbms_to_tze_date(&tm1, &t, SQL_C_TIME), 0);
  EXPECT_EQ(t.tm_year, 0);
  EXPECT_EQ(t.tm_mday, 0);
  EXPECT_EQ(t.tm_hour, 13);
  SQL_TIME_STRUCT tm2{};
  db_tze_date_to_dbms(&t, &tm2, SQL_C_TIME);
  EXPECT_EQ(tm2.hour, 13);
  EXPECT_EQ(tm2.minute, 5);
  EXPECT_EQ(tm2.second, 59);

  SQL_TIMESTAMP_STRUCT ts{1999, 12, 31, 23, 59, 58, 123};
  ASSERT_EQ(db_dbms_to_tze_date(&ts, &t, SQL_C_TIMESTAMP), 0);
  EXPECT_EQ(t.tm_yday, 364);
  SQL_TIMESTAMP_STRUCT ts2{};
  db_tze_date_to_dbms(&t, &ts2, 11);
  EXPECT_EQ(ts2.year, 1999);
  EXPECT_EQ(ts2.second, 58);
  EXPECT_EQ(ts2.fraction, 0u);
}

TEST(DbServices, RegularIdentifiers) {
  struct Case {
    std::u16string name;
    int rc;
  } cases[] = {
      {u"_a1", 0}, {u"abc$", 0}, {u"1abc", -322}, {u"a-b", -322}, {u"a\u0E01", 0}, {u"a\u200Db", 0},
      {u"a\u2010", -322}, {u"", 0}, {u"\u00e9t\u00e9", 0}, {u"\U00010400x", 0},  // a supplementary letter
      {std::u16string(63, u'a'), 0}, {std::u16string(64, u'a'), -322},
  };
  for (const auto& k : cases) EXPECT_EQ(DB_check_identifier(nullptr, k.name.c_str()), k.rc);
  EXPECT_EQ(DB_check_identifier(nullptr, nullptr), 0);
}

TEST(DbServices, IntegerInListsBecomeMarkers) {
  int count = -1, *values = nullptr;
  char16_t** markers = nullptr;
  char16_t* sql = nullptr;
  ASSERT_EQ(db_gen_bind_string(u"WHERE id IN (3,4,5)", u"id", &count, &values, &markers, &sql), 0);
  EXPECT_EQ(std::u16string(sql), u"WHERE id IN (?,?,?) ");
  ASSERT_EQ(count, 3);
  EXPECT_EQ(values[0], 3);
  EXPECT_EQ(values[2], 5);
  EXPECT_EQ(std::u16string(markers[1]), u"?");
  db_free_integer_bind_array(&values, markers, count);
  EXPECT_EQ(values, nullptr);
  std::free(sql);

  // A subquery is skipped; a later literal list is still found.
  count = -1;
  sql = nullptr;
  ASSERT_EQ(db_gen_bind_string(u"WHERE id IN (SELECT x FROM t)", u"id", &count, &values, &markers, &sql), 0);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(sql, nullptr);
  ASSERT_EQ(db_gen_bind_string(u"a IN (SELECT 1) AND id IN (7) AND b IN (SELECT 2)", u"id", &count, &values,
                               &markers, &sql),
            0);
  EXPECT_EQ(std::u16string(sql), u"a IN (SELECT 1) AND id IN (?)  AND b IN (SELECT 2)");
  db_free_integer_bind_array(&values, markers, count);
  std::free(sql);

  // Text inside the list never reaches the statement: only the numbers are bound.
  ASSERT_EQ(db_gen_bind_string(u"id IN (1, 2'--) AND x=1", u"id", &count, &values, &markers, &sql), 0);
  EXPECT_EQ(std::u16string(sql), u"id IN (?,?)  AND x=1");
  EXPECT_EQ(values[1], 2);
  db_free_integer_bind_array(&values, markers, count);
  std::free(sql);

  EXPECT_EQ(db_gen_bind_string(u"id IN (99999999999)", u"id", &count, &values, &markers, &sql), -66);
  EXPECT_EQ(db_gen_integer_bind_array(nullptr, &count, &values, &markers), -1);
}

TEST(DbServices, UnqualifiedSpatialColumn) {
  EXPECT_EQ(std::u16string(db_unqualified_spatial_column(u"bob.parcels.shape")), u"shape");
  EXPECT_EQ(std::u16string(db_unqualified_spatial_column(u"shape")), u"shape");
}

}  // namespace
