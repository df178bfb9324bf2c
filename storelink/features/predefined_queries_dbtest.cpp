// predefined_queries_dbtest.cpp: the predefined summary queries run against a versioned table's delta tables
// and a history table, their rows compared with what the edits made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/db_stream.h"
#include "core/statement.h"
#include "features/predefined_queries.h"
#include "schema/registration_lookup.h"
#include "test_callbacks.h"
#include "test_versioned_table.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

struct Fixture {
  Fixture() {
    stream.conn = v.conn.get();
    std::memset(&reg, 0, sizeof reg);
    reg.registration_id = VersionedDb::kReg;
    TZS_wstrcpy(reg.owner, v.user.c_str());
    TZS_wstrcpy(reg.table_name, u"parcels");
    TZS_wstrcpy(reg.rowid_column, u"id");
  }
  // Runs the text with its parameters: one line of the columns' texts per row.
  std::vector<std::string> run(const char16_t* text, std::vector<int64_t> params, int columns = 4) {
    std::vector<std::string> out;
    db::Statement st(v.conn.get());
    st.prepare(text);
    for (int64_t p : params) st.bind(p);
    int rc = st.for_each_row([&] {
      std::string line;
      for (int c = 1; c <= columns; ++c) line += (c > 1 ? " " : "") + narrow(st.text(c).c_str());
      out.push_back(line);
      return 0;
    });
    EXPECT_EQ(rc, 0) << narrow(text) << ": " << narrow(v.conn->xerr.message);
    return out;
  }
  VersionedDb v;
  _DB_StreamRecord stream{};
  _TZ_Registration reg;
};

using Lines = std::vector<std::string>;

// Row versions added and deleted along lineage 1 (states 1 < 2 < 3), in parts of the lineage.
TEST(PredefinedQueries, DeltaSummariesOverAPartOfALineage) {
  Fixture f;
  VersionedDb& v = f.v;
  for (int r = 1; r <= 4; ++r) v.insert_base(r, r * 10);
  int64_t s1 = v.create_state(0), s2 = v.create_state(s1), s3 = v.create_state(s2);
  int64_t other = v.create_state(s1);  // a lineage of its own: never counted
  v.update(s1, 1, 11);
  v.update(s2, 1, 12);  // the base row deleted at s1, s1's add at s2
  v.remove(s2, 2);
  v.insert(s3, 5, 50);
  v.update(s3, 3, 33);
  v.update(other, 4, 44);
  ASSERT_EQ(v.lineage[s3], v.lineage[s1]);
  ASSERT_NE(v.lineage[other], v.lineage[s1]);
  const int64_t L = v.lineage[s1];
  struct Case {
    int kind;
    int64_t lower, upper;
    Lines want;
  } cases[] = {
      {1, 0, s3, {"1 2 1 2", "3 1 3 3", "5 1 3 3"}},
      {1, s1, s3, {"1 1 2 2", "3 1 3 3", "5 1 3 3"}},  // the lower state is left out
      {1, 0, s1, {"1 1 1 1"}},                         // the upper one is in
      {1, s3, s3, {}},
      {2, 0, s3, {"1 2 1 2", "2 1 2 2", "3 1 3 3"}},
      {2, s2, s3, {"3 1 3 3"}},
  };
  for (int wide : {1, 0}) {
    v.conn->int64_types = wide;
    for (const Case& c : cases) {
      char16_t* text = nullptr;
      ASSERT_EQ(DB_registered_table_make_predefined_query(&f.stream, &f.reg, nullptr, c.kind, &text), 0);
      EXPECT_EQ(f.run(text, {L, c.lower, c.upper}), c.want)
          << "kind " << c.kind << " (" << c.lower << ", " << c.upper << "] INT64TYPES " << wide;
      // The aggregates are cast to integer only with INT64TYPES off.
      EXPECT_EQ(U16(text).find(u" , CAST (COUNT ( ") != U16::npos, wide == 0) << narrow(text);
      EXPECT_EQ(U16(text).find(u" , COUNT ( ") != U16::npos, wide == 1) << narrow(text);
      std::free(text);
    }
  }
}

// Unknown kinds and missing arguments hand out no text; TZEPRETTYSQL breaks lines outside the lineage range.
TEST(PredefinedQueries, RefusalsAndLineEnds) {
  Fixture f;
  struct {
    int kind;
    bool stream, reg;
    int want;
  } cases[] = {{4, true, true, TZE_UNSUPPORTED},      {0, true, true, TZE_UNSUPPORTED},
               {1, false, true, TZE_INVALID_POINTER}, {2, true, false, TZE_INVALID_POINTER},
               {3, true, true, TZE_INVALID_POINTER}};  // kind 3 without an archive record
  for (auto& c : cases) {
    char16_t* text = reinterpret_cast<char16_t*>(&f);
    EXPECT_EQ(DB_registered_table_make_predefined_query(c.stream ? &f.stream : nullptr, c.reg ? &f.reg : nullptr,
                                                        nullptr, c.kind, &text),
              c.want)
        << c.kind;
    EXPECT_EQ(text, nullptr);
  }
  EXPECT_EQ(DB_registered_table_make_predefined_query(&f.stream, &f.reg, nullptr, 1, nullptr), TZE_INVALID_POINTER);
  setenv("TZEPRETTYSQL", "1", 1);
  for (int kind : {1, 2}) {
    char16_t* text = nullptr;
    ASSERT_EQ(DB_registered_table_make_predefined_query(&f.stream, &f.reg, nullptr, kind, &text), 0);
    U16 t = text;
    size_t open = t.find(u"( SELECT l.lineage_id"), close = t.find(u"<= ? )");
    ASSERT_NE(open, U16::npos);
    ASSERT_NE(close, U16::npos);
    EXPECT_EQ(t.substr(open, close - open).find(u'\n'), U16::npos) << narrow(text);
    EXPECT_NE(t.find(u"\n"), U16::npos);
    EXPECT_EQ(f.run(text, {0, 0, 0}), Lines{});
    std::free(text);
  }
  unsetenv("TZEPRETTYSQL");
}

// A history table: the rows of ids whose from-date or to-date falls into a window, grouped by the archiving
// table's row id; the archiving table's registration comes through the session's callback.
TEST(PredefinedQueries, HistoryRowsChangedInAWindow) {
  Fixture f;
  VersionedDb& v = f.v;
  const U16 H = U16(u"\"") + v.user + u"\".parcels_h";
  v.exec(u"CREATE TABLE " + H + u" (id integer, val integer, valid_from timestamp(0), valid_to timestamp(0))");
  // Times as seconds since 1970 in the session's zone: 1000, 2000, 3000 and the open end.
  auto at = [](int64_t t) { return u"CAST(to_timestamp(" + num(t) + u") AS timestamp(0))"; };
  const U16 open = u"'9999-12-31 23:59:59'";
  v.exec(u"INSERT INTO " + H + u" VALUES (1, 10, " + at(1000) + u", " + at(2000) + u"), (1, 11, " + at(2000) + u", " +
         open + u"), (2, 20, " + at(1000) + u", " + open + u"), (3, 30, " + at(1000) + u", " + at(3000) +
         u"), (3, 31, " + at(3000) + u", " + open + u")");
  _TZ_ArchiveInfo archive{};
  TZS_wstrcpy(archive.archiving_table, (v.user + u".parcels").c_str());
  TZS_wstrcpy(archive.history_table, (v.user + u".parcels_h").c_str());
  TZS_wstrcpy(archive.from_date_column, u"valid_from");
  TZS_wstrcpy(archive.to_date_column, u"valid_to");
  _TZ_Registration hist = f.reg;
  hist.registration_id = 8;
  TZS_wstrcpy(hist.table_name, u"parcels_h");
  TZS_wstrcpy(hist.rowid_column, u"");  // the row id comes from the archiving table's registration
  char16_t* text = nullptr;
  // Without a session's callbacks the archiving table's registration cannot be read.
  EXPECT_EQ(DB_registered_table_make_predefined_query(&f.stream, &hist, &archive, 3, &text), TZE_TABLE_NOREGISTERED);
  EXPECT_EQ(text, nullptr);
  v.exec(u"UPDATE tze.table_registry SET object_flags = 11 WHERE registration_id = 7");
  use_registry_callbacks(v.conn.get());
  ASSERT_EQ(DB_registered_table_make_predefined_query(&f.stream, &hist, &archive, 3, &text), 0)
      << narrow(v.conn->xerr.message);
  // Each row: id, earliest from-date, latest to-date (as text), and the window (from, to) that finds it.
  auto ts = [&](int64_t t) {
    db::Statement st(v.conn.get());
    st.prepare(U16(u"SELECT ") + at(t));
    EXPECT_EQ(st.fetch_one(), 0);
    return narrow(st.text(1).c_str());
  };
  const std::string r1 = "1 " + ts(1000) + " 9999-12-31 23:59:59", r2 = "2 " + ts(1000) + " 9999-12-31 23:59:59",
                    r3 = "3 " + ts(1000) + " 9999-12-31 23:59:59";
  struct {
    std::vector<int64_t> window;  // from-date lower, upper; to-date lower, upper
    std::vector<std::string> want;
  } cases[] = {
      {{1500, 2500, 0, 0}, {r1}},                 // id 1's second version starts in it
      {{0, 0, 2500, 3000}, {r3}},                 // id 3's first version ends at its upper bound
      {{999, 1000, 0, 0}, {r1, r2, r3}},          // every first version starts at 1000
      {{1000, 1999, 2999, 3000}, {r3}},           // a from-date at the lower bound is out, a to-date at the upper in
      {{4000, 5000, 4000, 5000}, {}},
  };
  for (auto& c : cases) {
    std::vector<std::string> got;
    for (const std::string& line : f.run(text, c.window, 3)) got.push_back(line);
    EXPECT_EQ(got, c.want) << c.window[0] << "," << c.window[1] << " / " << c.window[2] << "," << c.window[3];
  }
  std::free(text);
  db_registration_lookup_release(v.conn.get());
}

}  // namespace
