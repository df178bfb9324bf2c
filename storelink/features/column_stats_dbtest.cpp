// column_stats_dbtest.cpp: column statistics against SQL's own aggregates and GROUP BY over a table of mixed
// columns, with a where clause, a join and log files; the distinct limit; the failure codes; and the nulling
// of a layer's spatial column in its table and adds table.
#include "features/column_stats.h"

#include <gtest/gtest.h>

#include "core/db_stream.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "test_feature_data.h"

using pelmar::testing::FeatureData;
using pelmar::testing::narrow;
using pelmar::testing::u16;

namespace {

// Fixture for the statistics tests. stats() leaves its results in s and size, which the tests then
// check, so a value must be read before the next stats() call replaces it.
class ColumnStats : public ::testing::Test {
 protected:
  // The rows are picked for their edge cases. Areas 10.50 and 7.25 each occur twice, row 4 is null
  // in most columns so that row counts and value counts differ, and rows 1 and 2 have timestamps
  // half a second apart. Only parcels is registered with a row id column.
  void SetUp() override {
    d.exec("CREATE TABLE " + d.schema() + "parcels (objectid integer, area numeric(10,2), ratio double precision, "
           "n smallint, zone varchar(8), built date, seen timestamp, opens time, big bigint, note text, "
           "shape geometry);"
           "INSERT INTO " + d.schema() + "parcels VALUES "
           "(1, 10.50, 0.25, 3, 'north', '2020-01-02', '2020-01-02 10:00:00', '08:00', 5, 'a', 'POINT(1 1)'),"
           "(2, 10.50, 0.5, 3, 'south', '2020-01-02', '2020-01-02 10:00:00.5', '08:00', 5, 'b', 'POINT(2 2)'),"
           "(3, 7.25, NULL, 1, 'north', '2019-12-31', '2021-06-01 00:00:00', '17:30', 6, NULL, NULL),"
           "(4, NULL, 1.5, NULL, NULL, NULL, NULL, NULL, NULL, 'c', 'POINT(4 4)'),"
           "(5, 99.99, -2, 7, 'éast', '2020-01-02', '2020-01-02 10:00:00', '23:59:59', 7, 'd', 'POINT(5 5)'),"
           "(6, 7.25, 0.25, 1, 'north', '1999-07-04', '1999-07-04 12:30:15', '08:00', 5, 'e', 'POINT(6 6)');"
           "CREATE TABLE " + d.schema() + "owners (parcel integer, name varchar(20), share integer);"
           "INSERT INTO " + d.schema() + "owners VALUES (1, 'ann', 50), (1, 'bob', 50), (3, 'cy', 100), "
           "(5, 'ann', 100), (9, 'dee', 1);"
           "CREATE TABLE " + d.schema() + "steps (v integer);"
           "INSERT INTO " + d.schema() + "steps VALUES (1), (1), (2), (3), (4), (NULL)");
    d.register_table(1, "parcels", "objectid", 1);
    d.register_table(2, "owners", "");
    d.register_table(3, "steps", "");
  }
  // Releases the list of the last stats() call, also when a fatal assertion has left the test body
  // early.
  void TearDown() override { db_free_distinct_list(&s); }

  // First row of a query's result, or an empty string when there is none, so a missing row shows
  // up as a failed comparison and not as a read past the end.
  std::string q1(const std::string& sql) {
    auto r = d.query(sql);
    return r.empty() ? "" : r[0];
  }
  // Statistics over `tables` (comma-separated) with the where clause.
  int stats(const std::u16string& column, int32_t mask, const std::string& tables, const std::u16string& where = u"",
            int32_t limit = 0, const _TZ_LogInfo* log = nullptr) {
    // s is reused from call to call, so the previous list has to be released before a new one can
    // take its place.
    db_free_distinct_list(&s);
    // An empty column name is passed as a null pointer, which is how the tests ask for statistics
    // without a column. The null after the tables is the versioned selection, so these reads are
    // unversioned.
    return DB_table_calculate_stats_by_logfile(d.conn(), column.empty() ? nullptr : column.c_str(), mask,
                                               d.tables(tables, where), nullptr, log, limit, &size, &s);
  }

  FeatureData d{1};
  _TZ_ColumnStats s{};
  // Takes the size reported for a distinct column. stats() does not reset it, so it is only worth
  // checking after a call that is expected to set it.
  int32_t size = -1;
};

// Each aggregate against SQL's, for several columns and selections; a mask gives exactly its values.
TEST_F(ColumnStats, AggregatesAgreeWithSql) {
  // The where texts cover an empty condition, a bare one, and one with leading blanks and its own
  // WHERE keyword. In the first join parcel 1 has two owners, so its area counts twice: parcels 1,
  // 1, 3 and 5 make four rows.
  struct Case {
    const char* column;
    const char* tables;
    const char* where;
  } cases[] = {
      {"area", "parcels", ""},
      {"ratio", "parcels", "objectid > 1"},
      {"n", "parcels", "  WHERE zone = 'north'"},
      {"objectid", "parcels", "objectid > 100"},  // no rows
      {"parcels.area", "parcels,owners", "parcels.objectid = owners.parcel"},
      {"owners.share", "owners,parcels", "parcels.objectid = owners.parcel AND parcels.zone = 'north'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " / " + c.where);
    // The mask bits are 0x1 minimum, 0x2 mean, 0x4 maximum, 0x8 standard deviation and 0x10 row
    // count, together 0x1f. Bit 0x20, the distinct values, is left out, which is why the list must
    // be null below.
    ASSERT_EQ(stats(u16(c.column), 0x1f, c.tables, u16(c.where)), 0) << d.connection().log();
    std::string from;
    // The comma put in front lets the first table get its schema prefix by the same rule as the
    // others. ",parcels,owners" becomes both names, each behind the schema, with ", " between
    // them.
    for (char ch : std::string(",") + c.tables) from += ch == ',' ? (from.empty() ? "" : ", ") + d.schema() : std::string(1, ch);
    std::string where = c.where;
    // The comparison query adds its own WHERE, so a keyword in the case text is cut off together
    // with anything before it; 5 is the length of the word.
    size_t w = where.find("WHERE");
    if (w != std::string::npos) where = where.substr(w + 5);
    // Aggregates over no rows are null in SQL, and the statistics are expected to be 0 then. The
    // coalesce calls also keep the fields in place, because concat_ws skips nulls and sscanf would
    // find fewer than five numbers.
    auto r = d.query("SELECT concat_ws(' ', coalesce(min(" + std::string(c.column) + ")::float8, 0), coalesce(avg(" +
                     c.column + ")::float8, 0), coalesce(max(" + c.column + ")::float8, 0), coalesce(stddev(" +
                     c.column + ")::float8, 0), count(*)) FROM " + from +
                     (where.empty() ? "" : " WHERE " + where));
    ASSERT_EQ(r.size(), 1u);
    double want[5];
    ASSERT_EQ(std::sscanf(r[0].c_str(), "%lf %lf %lf %lf %lf", &want[0], &want[1], &want[2], &want[3], &want[4]), 5);
    EXPECT_NEAR(s.minimum, want[0], 1e-9);
    EXPECT_NEAR(s.mean, want[1], 1e-9);
    EXPECT_NEAR(s.maximum, want[2], 1e-9);
    EXPECT_NEAR(s.stddev, want[3], 1e-9);
    // The count was read as a double like the other four fields, so it is converted back for an
    // exact comparison.
    EXPECT_EQ(s.row_count, int32_t(want[4]));
    EXPECT_EQ(s.distinct, nullptr);
  }
  // Minimum and count only; the others stay 0. Count alone needs no column.
  ASSERT_EQ(stats(u"area", 0x11, "parcels"), 0);
  EXPECT_EQ(s.minimum, 7.25);
  EXPECT_EQ(s.row_count, 6);
  // The last case of the loop left a mean of about 66.7 in s (shares 50, 50 and 100), so 0 here
  // shows that unrequested values are cleared and do not linger from an earlier call.
  EXPECT_EQ(s.mean, 0);
  EXPECT_EQ(s.maximum, 0);
  ASSERT_EQ(stats(u"", 0x10, "parcels", u"objectid < 3"), 0);
  EXPECT_EQ(s.row_count, 2);
}

// The distinct values of each kind of column against GROUP BY: ascending, nulls left out, with their counts.
TEST_F(ColumnStats, DistinctValuesAgreeWithGroupBy) {
  // A size of -1 marks the date and time columns, whose reported size is not checked.
  struct Case {
    const char* column;
    int32_t type;
    int32_t size;
  } cases[] = {
      {"objectid", TZ_DISTINCT_INTEGER, 10}, {"n", TZ_DISTINCT_INTEGER, 5},      {"area", TZ_DISTINCT_DOUBLE, 10},
      {"ratio", TZ_DISTINCT_DOUBLE, 15},     {"zone", TZ_DISTINCT_STRING, 8},     {"built", TZ_DISTINCT_DATE, -1},
      {"seen", TZ_DISTINCT_DATE, -1},        {"opens", TZ_DISTINCT_DATE, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    ASSERT_EQ(stats(u16(c.column), 0x20, "parcels"), 0) << d.connection().log();
    ASSERT_NE(s.distinct, nullptr);
    EXPECT_EQ(s.distinct->type, c.type);
    if (c.size >= 0) {
      EXPECT_EQ(size, c.size);
    }
    std::string col = c.column;
    // Text forms the values are compared in: dates as y m d h mi s, numbers as numbers.
    std::string value = c.type == TZ_DISTINCT_DATE
                            ? "to_char(" + col + (col == "opens" ? "::time" : "::timestamp") +
                                  ", 'YYYY MM DD HH24 MI SS')"
                            : col + "::text";
    // Grouping is by the column itself and not by its text. The two timestamps that differ by half
    // a second therefore stay two rows here, although to_char prints both to the same second.
    auto want = d.query("SELECT " + value + " || '|' || count(*) FROM " + d.schema() + "parcels WHERE " + col +
                        " IS NOT NULL GROUP BY " + col + " ORDER BY " + col);
    // The counts must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(s.distinct->count, int32_t(want.size()));
    for (int32_t i = 0; i < s.distinct->count; ++i) {
      const _TZ_DistinctEntry& e = s.distinct->entries[i];
      std::string got;
      switch (c.type) {
        case TZ_DISTINCT_INTEGER: got = std::to_string(e.value.integer); break;
        case TZ_DISTINCT_DOUBLE: {
          char b[64];
          // The format has to match the server's text form: numeric(10,2) prints 10.50 with both
          // decimals, while the double column prints 0.25 or -2 without padding.
          std::snprintf(b, sizeof b, col == "area" ? "%.2f" : "%g", e.value.real);
          got = b;
          break;
        }
        case TZ_DISTINCT_DATE: {
          char b[64];
          const TZ_DATE& t = e.value.date;
          bool time_only = col == "opens";
          // tm_year counts from 1900 and tm_mon from 0, hence the additions. For a time column the
          // date fields are not looked at.
          std::snprintf(b, sizeof b, "%04d %02d %02d %02d %02d %02d", time_only ? 0 : t.tm_year + 1900,
                        time_only ? 1 : t.tm_mon + 1, time_only ? 1 : t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
          got = b;
          if (time_only) got = "0000 01 01" + got.substr(10);
          break;
        }
        default: got = narrow(e.value.text);
      }
      std::string w = want[size_t(i)];
      // The first ten characters are the "YYYY MM DD" part. A time has no date, so both sides get
      // the same fixed one and only hours, minutes and seconds are compared.
      if (col == "opens") w = "0000 01 01" + w.substr(10);
      if (col == "zone" && w.rfind("\xc3\xa9", 0) == 0) w = "?" + w.substr(2);  // narrow() shows é as '?'
      EXPECT_EQ(got + "|" + std::to_string(e.count), w) << i;
    }
  }
  // Two timestamps half a second apart are two values.
  ASSERT_EQ(stats(u"seen", 0x20, "parcels"), 0);
  // Rows 1 and 5 share a value, rows 2, 3 and 6 have one each, and row 4 is null, which makes
  // four.
  EXPECT_EQ(s.distinct->count, 4);
}

TEST_F(ColumnStats, DistinctLimitKeepsTheFirstValues) {
  // 1, 1, 2, 3, 4 with a limit of 3: 1 (twice), 2, 3, and -1003 with the aggregates already read.
  ASSERT_EQ(stats(u"v", 0x3f, "steps", u"", 3), TZE_MAX_DISTINCT_REACHED);
  ASSERT_NE(s.distinct, nullptr);
  ASSERT_EQ(s.distinct->count, 3);
  EXPECT_EQ(s.distinct->type, TZ_DISTINCT_INTEGER);
  const int32_t values[] = {1, 2, 3}, counts[] = {2, 1, 1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.distinct->entries[i].value.integer, values[i]);
    EXPECT_EQ(s.distinct->entries[i].count, counts[i]);
  }
  // The maximum is 4 although the list stops at 3, so the limit cuts only the distinct values and
  // not the rows the aggregates read. The row count of 6 includes the null.
  EXPECT_EQ(s.maximum, 4);
  EXPECT_EQ(s.row_count, 6);
  // A limit the values do not reach, and none at all.
  EXPECT_EQ(stats(u"v", 0x20, "steps", u"", 4), 0);
  // There are exactly four values, so a limit equal to their number is not an error; the limit
  // code needs a further value beyond it.
  EXPECT_EQ(s.distinct->count, 4);
  EXPECT_EQ(stats(u"v", 0x20, "steps"), 0);
  // Without a limit argument stats() passes 0, which means unlimited.
  EXPECT_EQ(s.distinct->count, 4);
}

TEST_F(ColumnStats, DistinctValuesOfAJoinAndManyValues) {
  ASSERT_EQ(stats(u"owners.name", 0x20, "parcels,owners", u"parcels.objectid = owners.parcel"), 0);
  ASSERT_EQ(s.distinct->count, 3);  // ann twice, bob, cy; dee has no parcel
  EXPECT_EQ(narrow(s.distinct->entries[0].value.text), "ann");
  EXPECT_EQ(s.distinct->entries[0].count, 2);
  // The size is the declared length of owners.name, varchar(20), found although the column belongs
  // to the second table of the join.
  EXPECT_EQ(size, 20);
  // More values than one block of entries.
  d.exec("INSERT INTO " + d.schema() + "steps SELECT g % 137 FROM generate_series(1, 1000) g");
  // g % 137 yields 0 to 136, and the values inserted by SetUp already lie in that range, so there
  // are 137 distinct ones.
  ASSERT_EQ(stats(u"v", 0x20, "steps"), 0);
  EXPECT_EQ(s.distinct->count, 137);
  // The counts differ between values, so a slip at a block boundary can show: 1000 is 7 * 137 +
  // 41, which gives 1 to 41 eight rows and the others seven, and value 1 has two more from SetUp.
  auto counts = d.query("SELECT count(*) FROM " + d.schema() + "steps WHERE v IS NOT NULL GROUP BY v ORDER BY v");
  for (int32_t i = 0; i < s.distinct->count; ++i) EXPECT_EQ(std::to_string(s.distinct->entries[i].count), counts[size_t(i)]);
}

// The rows of a log file, kept in the shared data table or in one of its own, with an id written twice.
TEST_F(ColumnStats, LogFilesRestrictTheRows) {
  _TZ_LogInfo own = d.log_file("mine", "parcels", {2, 3, 3, 5});     // the connection's one stand-alone table
  _TZ_LogInfo shared = d.log_file("ours", "parcels", {1, 2, 3, 6});  // the user's shared data table
  _TZ_LogInfo other = d.log_file("theirs", "parcels", {4});
  // Both checks are preconditions. The cases below cover the two ways of storing ids only if the
  // first file got a table of its own and the second did not.
  ASSERT_NE(own.flags & TZ_LOG_STANDALONE, 0);
  ASSERT_EQ(shared.flags & TZ_LOG_STANDALONE, 0);
  // ids names the rows that should remain after log file and where clause are combined: 1, 2, 3, 6
  // with BETWEEN 2 AND 5 leaves 2 and 3. Id 3 is written twice in the first file but must count
  // once, as it does in the IN list. Row 4 has a null area, so its aggregates are 0 with a count
  // of 1.
  struct Case {
    const _TZ_LogInfo* log;
    const char* ids;
    const char* where;
  } cases[] = {{&own, "2, 3, 5", ""}, {&shared, "1, 2, 3, 6", ""}, {&shared, "2, 3", "objectid BETWEEN 2 AND 5"},
               {&other, "4", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    // 0x17 asks for minimum, mean, maximum and row count, leaving out the standard deviation.
    ASSERT_EQ(stats(u"area", 0x17, "parcels", u16(c.where), 0, c.log), 0) << d.connection().log();
    auto r = d.query("SELECT concat_ws(' ', coalesce(min(area)::float8, 0), coalesce(avg(area)::float8, 0), "
                     "coalesce(max(area)::float8, 0), count(*)) FROM " + d.schema() + "parcels WHERE objectid IN (" +
                     c.ids + ")");
    double want[4];
    ASSERT_EQ(std::sscanf(r[0].c_str(), "%lf %lf %lf %lf", &want[0], &want[1], &want[2], &want[3]), 4);
    EXPECT_NEAR(s.minimum, want[0], 1e-9);
    EXPECT_NEAR(s.mean, want[1], 1e-9);
    EXPECT_NEAR(s.maximum, want[2], 1e-9);
    EXPECT_EQ(s.row_count, int32_t(want[3]));
  }
  ASSERT_EQ(stats(u"zone", 0x20, "parcels", u"", 0, &own), 0);
  ASSERT_EQ(s.distinct->count, 3);  // north (3), south (2), éast (5)
  // This order needs é to sort after the ASCII letters, as it does by byte value; under a
  // linguistic collation éast would come first.
  EXPECT_EQ(narrow(s.distinct->entries[0].value.text), "north");
  EXPECT_EQ(narrow(s.distinct->entries[1].value.text), "south");
}

TEST_F(ColumnStats, FailureCodes) {
  d.exec("CREATE TABLE " + d.schema() + "plain (id integer, g integer); INSERT INTO " + d.schema() + "plain VALUES (1, 2)");
  // The empty name registers plain without a row id column, so the ids of a log file over it have
  // nothing to be matched with.
  d.register_table(4, "plain", "");
  _TZ_LogInfo no_id = d.log_file("noid", "plain", {1});
  // A versioned selection with one entry, used only by the direct calls at the end of the test;
  // the cases in the table go through stats(), which passes none.
  _SV_StateSelectTable entry{};
  entry.registration_id = 1;
  _SV_StateSelectInfo versioned{};
  versioned.kind = 2;
  versioned.table_count = 1;
  versioned.tables = &entry;
  // Each case gives one bad input and the code it must return. The text "1=1) OR (1=1" would be
  // balanced again if simply set between brackets, so wrapping a condition is not enough to reject
  // it.
  struct Case {
    const char* name;
    const char16_t* column;
    int32_t mask;
    const char* tables;
    const char16_t* where;
    const _TZ_LogInfo* log;
    int want;
  } cases[] = {
      {"aggregate without column", u"", 0x1, "parcels", u"", nullptr, TZE_ATTR_NOEXIST},
      {"distinct without column", u"", 0x20, "parcels", u"", nullptr, TZE_ATTR_NOEXIST},
      {"no such column", u"nosuch", 0x2, "parcels", u"", nullptr, TZE_ATTR_NOEXIST},
      {"no such column, distinct", u"nosuch", 0x20, "parcels", u"", nullptr, TZE_ATTR_NOEXIST},
      {"no such table", u"area", 0x1, "nosuch", u"", nullptr, TZE_TABLE_NOEXIST},
      {"syntax", u"area", 0x1, "parcels", u"objectid <", nullptr, TZE_INVALID_SQL},
      {"where leaving its condition", u"area", 0x1, "parcels", u"1=1) OR (1=1", nullptr, TZE_INVALID_SQL},
      {"a second statement", u"area", 0x10, "parcels", u"1=1; DROP TABLE parcels", nullptr, TZE_INVALID_SQL},
      {"a comment", u"area", 0x10, "parcels", u"1=1 -- x", nullptr, TZE_INVALID_SQL},
      {"aggregate of the spatial column", u"shape", 0x4, "parcels", u"", nullptr, TZE_INVALID_STATS_COLUMN},
      {"distinct of the spatial column", u"shape", 0x20, "parcels", u"", nullptr, TZE_INVALID_DISTINCT_TYPE},
      {"minimum of a text", u"zone", 0x1, "parcels", u"", nullptr, TZE_INVALID_STATS_COLUMN},
      {"mean of a date", u"built", 0x2, "parcels", u"", nullptr, TZE_INVALID_STATS_COLUMN},
      {"distinct of a large text", u"note", 0x20, "parcels", u"", nullptr, TZE_INVALID_DISTINCT_TYPE},
      {"distinct of a bigint", u"big", 0x20, "parcels", u"", nullptr, TZE_INVALID_DISTINCT_TYPE},
      {"log of a table without row ids", u"g", 0x10, "plain", u"", &no_id, TZE_NO_ROWID_COLUMN},
      {"a column name that is no name", u"area) FROM x; --", 0x1, "parcels", u"", nullptr, TZE_ATTR_NOEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string column(c.column);
    EXPECT_EQ(stats(column, c.mask, c.tables, c.where, 0, c.log), c.want) << d.connection().log();
    // A refused call must not leave a list behind, whichever step it failed at.
    EXPECT_EQ(s.distinct, nullptr);
  }
  // The six rows are still there, so the DROP TABLE appended to a condition above was refused and
  // never run.
  EXPECT_EQ(q1("SELECT count(*) FROM " + d.schema() + "parcels"), "6");
  // A row count asked with distinct values but no column is counted before the column is missed.
  EXPECT_EQ(stats(u"", 0x10 | 0x20, "parcels"), TZE_ATTR_NOEXIST);
  EXPECT_EQ(s.row_count, 6);
  EXPECT_EQ(s.distinct, nullptr);
  // A failure the server reports is the connection's extended error.
  EXPECT_EQ(stats(u"nosuch", 0x1, "parcels"), TZE_ATTR_NOEXIST);
  // The extended error holds the general database code, while the return value is the more
  // specific one for the missing column.
  EXPECT_EQ(d.conn()->xerr.code, TZE_DBMS_ERROR);
  EXPECT_NE(d.conn()->xerr.message[0], 0);

  // The construct takes pointers to writable text, so the name is kept in a local array and not
  // passed as a literal. These calls bypass stats() because they need a versioned selection; mask
  // 0x1 asks for no distinct list, so there is none to release between them.
  char16_t table[] = u"parcels";
  char16_t* tables[] = {table};
  _TZ_Construct construct{1, tables, nullptr};
  // A versioned read of a kind that makes no clause is refused (reads in a state: versioned_selection_dbtest).
  versioned.kind = 1;
  TZS_wstrcpy(entry.table_name, u"parcels");
  EXPECT_EQ(DB_table_calculate_stats_by_logfile(d.conn(), u"area", 0x1, &construct, &versioned, nullptr, 0, &size, &s),
            TZE_NOT_IMPLEMENTED);
  versioned.kind = 2;
  db_free_stream_building(d.conn());  // the clause's parameter entry
  EXPECT_EQ(DB_table_calculate_stats(d.conn(), u"area", 0x1, &construct, 0, &size, nullptr), TZE_INVALID_POINTER);
  // An unversioned read runs: kind 0, or entries that name no versioned table.
  entry.registration_id = 0;
  // Kind 2 is still set here, so the zero registration id alone makes the read unversioned.
  EXPECT_EQ(DB_table_calculate_stats_by_logfile(d.conn(), u"area", 0x1, &construct, &versioned, nullptr, 0, &size, &s),
            0);
  versioned.kind = 0;
  EXPECT_EQ(DB_table_calculate_stats_by_logfile(d.conn(), u"area", 0x1, &construct, &versioned, nullptr, 0, &size, &s),
            0);
}

// ---- Emptying the spatial column ----

class NullSpatialColumn : public ::testing::Test {
 protected:
  // Sets up roads under registration 5 with a5 as its adds table. The ids do not overlap, 1 to 3
  // in one and 7 and 8 in the other, so a condition can select rows in either table or both.
  void SetUp() override {
    d.exec("CREATE TABLE " + d.schema() + "roads (objectid integer, shape geometry);"
           "INSERT INTO " + d.schema() + "roads VALUES (1, 'POINT(1 1)'), (2, 'POINT(2 2)'), (3, 'POINT(3 3)');"
           "CREATE TABLE " + d.schema() + "a5 (objectid integer, shape geometry, sde_state_id bigint);"
           "INSERT INTO " + d.schema() + "a5 VALUES (7, 'POINT(7 7)', 1), (8, 'POINT(8 8)', 1)");
    d.register_table(5, "roads", "objectid", 2, "shape", TZ_REG_MULTIVERSION);
    d.exec("ALTER TABLE " + d.schema() + "a5 OWNER TO \"" + d.user() + "\"");
    ASSERT_EQ(DBS_registration_get_by_id(d.conn(), 5, &reg), 0);
    layer = d.layer(2);
    // A fatal failure in SetUp keeps the test body from running; a null layer would otherwise only
    // show up as an invalid pointer code in each test.
    ASSERT_NE(layer, nullptr);
  }
  // Lists a table's rows in id order with + for a shape and - for a null one, so that "1+ 2- 3-"
  // means only row 1 still has its shape.
  std::string shapes(const std::string& table) {
    auto r = d.query("SELECT string_agg(objectid::text || (CASE WHEN shape IS NULL THEN '-' ELSE '+' END), ' ' "
                     "ORDER BY objectid) FROM " + d.schema() + table);
    return r.empty() ? "" : r[0];
  }
  FeatureData d;
  _TZ_Registration reg{};
  _DB_LayerRecord* layer = nullptr;
};

TEST_F(NullSpatialColumn, EmptiesTheTableAndTheAddsTable) {
  // The same condition is applied to both tables: it selects 2 and 3 in roads, and 8 but not 7 in
  // a5.
  ASSERT_EQ(DB_layer_null_spatial_column(d.conn(), layer, &reg, u"objectid >= 2 AND objectid <> 7"), 0)
      << d.connection().log();
  ASSERT_EQ(db_commit_ddlsql(d.conn()), 0);
  EXPECT_EQ(shapes("roads"), "1+ 2- 3-");
  EXPECT_EQ(shapes("a5"), "7+ 8-");
  // A null condition selects all rows, so the shapes spared by the first call go as well.
  ASSERT_EQ(DB_layer_null_spatial_column(d.conn(), layer, &reg, nullptr), 0);
  ASSERT_EQ(db_commit_ddlsql(d.conn()), 0);
  EXPECT_EQ(shapes("roads"), "1- 2- 3-");
  EXPECT_EQ(shapes("a5"), "7- 8-");
}

TEST_F(NullSpatialColumn, NoRowInTheTableStillEmptiesTheAddsTable) {
  // Ids above 6 exist only in a5. Matching nothing in roads must neither count as an error nor end
  // the call before the adds table.
  ASSERT_EQ(DB_layer_null_spatial_column(d.conn(), layer, &reg, u"objectid > 6"), 0) << d.connection().log();
  ASSERT_EQ(db_commit_ddlsql(d.conn()), 0);
  EXPECT_EQ(shapes("roads"), "1+ 2+ 3+");
  EXPECT_EQ(shapes("a5"), "7- 8-");
}

TEST_F(NullSpatialColumn, TheFirstFailureIsAnsweredAndTheOtherTableStillRuns) {
  d.exec("DROP TABLE " + d.schema() + "a5");
  // In PostgreSQL a failed statement aborts its transaction. For the change to roads to survive
  // the missing a5, the two updates cannot share one transaction without a savepoint between them.
  EXPECT_EQ(DB_layer_null_spatial_column(d.conn(), layer, &reg, nullptr), TZE_TABLE_NOEXIST);
  ASSERT_EQ(db_commit_ddlsql(d.conn()), 0);
  EXPECT_EQ(shapes("roads"), "1- 2- 3-");
  // The message text is compared literally, so rewording the log line breaks this test.
  EXPECT_NE(d.connection().log().find("DB_layer_null_spatial_column() Error executing SQL (-37)"), std::string::npos);
  // a5 is still missing at this point, yet the answer is the code for bad SQL, so the condition is
  // judged before the missing table can fail the call.
  EXPECT_EQ(DB_layer_null_spatial_column(d.conn(), layer, &reg, u"1=1; DELETE FROM roads"), TZE_INVALID_SQL);
  EXPECT_EQ(DB_layer_null_spatial_column(d.conn(), nullptr, &reg, nullptr), TZE_INVALID_POINTER);
}

}  // namespace
