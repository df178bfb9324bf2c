// clause_helpers_test.cpp: the shared pieces of the state-select clauses and the where-clause normalisers.
#include "features/clause_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/sql_string.h"
#include "core/state_select_params.h"
#include "test_connection.h"
#include "test_stream.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

using U16 = std::u16string;

// Owns the text that the helpers allocate and frees it at the end of the scope. The text may still
// be null when nothing was appended, which str() shows as an empty string.
struct Text {
  Text() { db_SQLstring_init(&s); }
  ~Text() { std::free(s.text); }
  U16 str() const { return s.text != nullptr ? U16(s.text) : U16(); }
  _DB_SQLString s;
};

TEST(ClauseHelpers, ColumnLists) {
  OfflineConnection conn;
  char16_t st[] = u"TZE_STATE_ID", name[] = u"Name", quoted[] = u"\"Mixed\"";
  char16_t* one[] = {st};
  char16_t* two[] = {name, quoted};
  _SV_StateSelectTable e{};
  // The first two rows differ only in the alias, which decides between the constant 0 and the real
  // state id. The " x" row shows that a leading blank drops the whole alias.
  struct {
    char16_t** names;
    int count;
    const char16_t* alias;
    const char16_t* want;
  } cases[] = {
      {one, 1, u"b", u"0 \"tze_state_id\" "},
      {one, 1, u"a", u"a.\"tze_state_id\" "},
      {two, 2, u"a", u"a.\"name\",a.\"Mixed\" "},
      {two, 2, u" x", u" \"name\", \"Mixed\" "},
      {two, 0, u"a", u""},
  };
  for (auto& c : cases) {
    e.column_names = c.names;
    e.column_count = c.count;
    Text t;
    ASSERT_EQ(S_add_column_list(conn.get(), nullptr, &e, c.alias, &t.s), 0);
    EXPECT_EQ(t.str(), c.want);
  }
}

TEST(ClauseHelpers, LogFileAndKeysetPieces) {
  OfflineConnection conn;
  TZS_wstrcpy(conn->current_user, u"gis");
  _TZ_LogInfo log{};
  TZS_wstrcpy(log.name, u"gis.XX1");
  // The log's flags are still zero here, and this number has to reappear in the WHERE of the
  // subquery.
  log.logfile_data_id = 42;
  Text q;
  ASSERT_EQ(S_add_logfile_query_expression(conn.get(), &log, &q.s, 0, 0), 0);
  EXPECT_EQ(q.str(), u" ( SELECT DISTINCT tze_row_id  FROM \"gis\".\"gis_tze_logfile_data\" WHERE "
                     u"\"gis\".\"gis_tze_logfile_data\".logfile_data_id = 42 ) LF,");
  // Both elements go into one string: the first uses the objectid passed in, the second the log's
  // own column, because the flag is set between the calls.
  Text w;
  ASSERT_EQ(S_add_logfile_where_element(conn.get(), &log, u"a", u"objectid", &w.s), 0);
  log.flags = TZ_LOG_NAMED_COLUMN;
  TZS_wstrcpy(log.column_name, u"parcel");
  ASSERT_EQ(S_add_logfile_where_element(conn.get(), &log, u"b", u"objectid", &w.s), 0);
  EXPECT_EQ(w.str(), u" AND LF.tze_row_id = a.\"objectid\" AND LF.tze_row_id = b.\"parcel\"");
  _TZ_KeysetRef ks{};
  // This value must not show in the SQL, where a marker stands in its place.
  ks.keyset_id = 3;
  TZS_wstrcpy(ks.column, u"id");
  // Qualified on purpose: only "objectid" may follow the b alias in the where element.
  TZS_wstrcpy(ks.key_column, u"gis.parcels.objectid");
  Text k;
  ASSERT_EQ(S_add_keyset_query_expression(conn.get(), 9, &ks, &k.s), 0);
  ASSERT_EQ(S_add_keyset_where_element(conn.get(), &ks, u"b", &k.s), 0);
  // Searched for rather than compared whole, so the test does not depend on the name of the keyset
  // table.
  EXPECT_NE(k.str().find(u" WHERE keyset_id = ? ) KS, AND ( KS.\"id\" = b.\"objectid\") "), U16::npos) << narrow(k.str().c_str());
  // The keyset id is registered for the registration.
  ASSERT_EQ(conn->state_select_count, 1);
  EXPECT_EQ(conn->state_select_params[0].key, 9);
  EXPECT_EQ(conn->state_select_params[0].kind_count, 1);
  EXPECT_EQ(conn->state_select_params[0].kinds[0], DB_SSP_KEYSET);
}

TEST(ClauseHelpers, WhereClauseNormalisers) {
  const char16_t* text = u"  WHERE  x = 1";
  // Two blanks, the six characters of "WHERE " and one more blank make nine, and the result points
  // into the same text.
  EXPECT_EQ(db_leftjust_where_clause(text), text + 9);
  // Without a blank behind it the word is not taken as a keyword, so the same pointer comes back.
  const char16_t* bare = u"WHERE";
  EXPECT_EQ(db_leftjust_where_clause(bare), bare);
  EXPECT_EQ(db_leftjust_where_clause(u"  \t "), nullptr);
  EXPECT_EQ(db_leftjust_where_clause(nullptr), nullptr);
  struct {
    const char16_t* constraint;
    const char16_t* want;
  } cases[] = {{u"  where y = 2", u"x = 1 and y = 2"},
               {u"ORDER BY y", u"x = 1 ORDER BY y"},
               {u"y = 2", u"x = 1 and y = 2"},
               {u" \t\n", u"x = 1"}};
  for (auto& c : cases) {
    // Each case starts from a fresh buffer, because the call rewrites it in place. The blank
    // constraint must leave it as it was.
    char16_t where[64] = u"x = 1";
    EXPECT_EQ(DB_sql_append_constraint(where, c.constraint), 0);
    EXPECT_EQ(U16(where), c.want);
  }
}

}  // namespace
