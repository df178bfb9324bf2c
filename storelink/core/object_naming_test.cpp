// object_naming_test.cpp: SQL-form builders (quoting, folding, the 63-byte limit, derived names) and the
// client-form parsers and comparers.
#include "core/object_naming.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/common_records.h"
#include "tze/tze_errors.h"
#include "tze/tze_records.h"

namespace {

struct NamingConn {
  _DB_InstanceRecord* rec = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  NamingConn() {
    std::u16string db = u"gis", user = u"bob";
    std::copy(db.begin(), db.end(), rec->database_name);
    std::copy(user.begin(), user.end(), rec->current_user);
    rec->process_id = 7;
  }
  ~NamingConn() { std::free(rec); }
};

std::u16string s(const char16_t* p) { return p; }

// The registration the fake callback answers with; registration_id 0 means "not found".
_TZ_Registration g_reg;
int fake_registration_get_by_id(void*, int id, _TZ_Registration* reg) {
  if (g_reg.registration_id == 0 || id != g_reg.registration_id) return -220;
  *reg = g_reg;
  return 0;
}
void set_reg(int id, const char16_t* database, const char16_t* owner) {
  std::memset(&g_reg, 0, sizeof g_reg);
  g_reg.registration_id = id;
  std::u16string d = database, o = owner;
  std::copy(d.begin(), d.end(), g_reg.database_name);
  std::copy(o.begin(), o.end(), g_reg.owner);
}
std::u16string rep(char16_t c, size_t n) { return std::u16string(n, c); }
std::string narrow_for_test(const char16_t* p) {
  std::string out;
  for (; *p != 0; ++p) out += *p < 128 ? char(*p) : '?';
  return out;
}

TEST(ObjectNaming, SqlTableNamesFoldQuoteAndCheckTheDatabase) {
  NamingConn c;
  struct Case {
    const char16_t* database;
    const char16_t* owner;
    const char16_t* table;
    int rc;
    std::u16string expect;
  } cases[] = {
      {u"gis", u"Bob", u"Parcels", 0, u"\"bob\".\"parcels\""},
      {u"GIS", u"\"Bob\"", u"Parcels", 0, u"\"Bob\".\"parcels\""},          // quoted owner keeps its case
      {nullptr, u"'Bob'", u"t", 0, u"\"bob\".\"t\""},                        // single quotes go
      {nullptr, u"\"we\"\"ird\"", u"t", 0, u"\"we\"\"ird\".\"t\""},        // "" inside delimiters is one quote
      {nullptr, nullptr, u"a\"b", 0, u"\"a\"\"b\""},                        // a bare quote is doubled
      {nullptr, nullptr, u"user", 0, u"\"user\""},                           // PostgreSQL keyword works quoted
      {u"other", u"bob", u"t", -162, u""},
      {nullptr, u"bob", u"", -322, u""},
  };
  for (const auto& k : cases) {
    char16_t out[DB_SQL_NAME_LEN] = u"junk";
    EXPECT_EQ(db_sql_table_name(c.rec, k.database, k.owner, k.table, out, DB_SQL_NAME_LEN), k.rc);
    EXPECT_EQ(s(out), k.expect);
  }
}

TEST(ObjectNaming, Over63BytesIsRefusedNeverCut) {
  NamingConn c;
  char16_t out[DB_SQL_NAME_LEN];
  // 63 ASCII bytes fit; 64 do not.
  EXPECT_EQ(db_sql_table_name(c.rec, nullptr, nullptr, rep(u'a', 63).c_str(), out, DB_SQL_NAME_LEN), 0);
  EXPECT_EQ(s(out), u"\"" + rep(u'a', 63) + u"\"");
  EXPECT_EQ(db_sql_table_name(c.rec, nullptr, nullptr, rep(u'a', 64).c_str(), out, DB_SQL_NAME_LEN), -322);
  EXPECT_EQ(s(out), u"");
  // 21 three-byte characters are 63 bytes; one more two-byte character makes 65.
  std::u16string euro = rep(u'\u20AC', 21);
  EXPECT_EQ(db_sql_identifier(c.rec, euro.c_str(), 1, out, DB_SQL_NAME_LEN), 0);
  EXPECT_EQ(db_sql_identifier(c.rec, (euro + u"\u00e9").c_str(), 1, out, DB_SQL_NAME_LEN), -322);
  // A supplementary character is 4 bytes: 15 of them (60) plus "abc" fit, plus "abcd" do not.
  std::u16string sup;
  for (int i = 0; i < 15; ++i) sup += u"\U0001F600";
  EXPECT_EQ(db_sql_identifier(c.rec, (sup + u"abc").c_str(), 0, out, DB_SQL_NAME_LEN), 0);
  EXPECT_EQ(db_sql_identifier(c.rec, (sup + u"abcd").c_str(), 0, out, DB_SQL_NAME_LEN), -322);
  // Over-long owners in builders and over-long client parts in the parsers are refused as well.
  EXPECT_EQ(db_make_rows_table_name(3, rep(u'o', 64).c_str(), out), -322);
  char16_t db[DB_NAME_DATABASE_LEN], own[DB_NAME_OWNER_LEN], tab[DB_NAME_TABLE_LEN];
  EXPECT_EQ(DB_table_parse_name(c.rec, (u"bob." + rep(u't', 64)).c_str(), db, own, tab), -322);
  EXPECT_EQ(DB_table_parse_name(c.rec, (u"bob." + rep(u't', 63)).c_str(), db, own, tab), 0);
  // A small output buffer is reported, not overrun.
  char16_t small[5];
  EXPECT_EQ(db_sql_identifier(c.rec, u"abcdef", 1, small, 5), -393);
}

TEST(ObjectNaming, DerivedNamesCutTheirBaseToFitTheSuffix) {
  NamingConn c;
  char16_t out[DB_SQL_NAME_LEN];
  ASSERT_EQ(db_make_adds_index_name(u"A12_IX1", out), 0);
  EXPECT_EQ(s(out), u"\"a12_ix1_a\"");
  ASSERT_EQ(db_make_adds_index_name(rep(u'x', 200).c_str(), out), 0);
  EXPECT_EQ(s(out), u"\"" + rep(u'x', 61) + u"_a\"");
  ASSERT_EQ(db_make_adds_index_name(u"   ", out), 0);
  EXPECT_EQ(s(out), u"");
  ASSERT_EQ(db_make_history_index_name(rep(u'h', 40).c_str(), out), 0);
  EXPECT_EQ(s(out), u"\"" + rep(u'h', 28) + u"_h\"");
  // 28 three-byte characters are 84 bytes: the base keeps 20 of them (60 bytes) so "_h" fits.
  ASSERT_EQ(db_make_history_index_name(rep(u'\u20AC', 40).c_str(), out), 0);
  EXPECT_EQ(s(out), u"\"" + rep(u'\u20AC', 20) + u"_h\"");
  // A per-user table of a 63-byte user: the schema keeps the whole name, the table cuts it.
  std::u16string user = rep(u'u', 63);
  ASSERT_EQ(db_make_tze_logfiles_table_name(c.rec, nullptr, user.c_str(), out), 0);
  EXPECT_EQ(s(out), u"\"" + user + u"\".\"" + rep(u'u', 50) + u"_tze_logfiles\"");
  // Never a half character at the cut.
  std::u16string sup;
  for (int i = 0; i < 15; ++i) sup += u"\U0001F600";
  ASSERT_EQ(db_make_tze_logfiles_table_name(c.rec, nullptr, sup.c_str(), out), 0);
  EXPECT_EQ(s(out), u"\"" + sup + u"\".\"" + sup.substr(0, 24) + u"_tze_logfiles\"");
}

TEST(ObjectNaming, BuildersOfSystemAndPerTableObjects) {
  NamingConn c;
  char16_t out[DB_SQL_NAME_LEN], o2[DB_SQL_NAME_LEN], o3[DB_SQL_NAME_LEN], o4[DB_SQL_NAME_LEN];
  db_make_layer_table_name(c.rec, out);
  EXPECT_EQ(s(out), u"\"tze\".\"layers\"");
  db_make_registration_table_name(c.rec, out);
  EXPECT_EQ(s(out), u"\"tze\".\"table_registry\"");
  db_make_proc_name(c.rec, "insert_layer", 1, out);
  EXPECT_EQ(s(out), u"\"tze\".\"insert_layer\"");
  db_make_deletes_index_name(12, u"Bob", out, o2, o3, o4);
  EXPECT_EQ(s(out), u"\"bob\".\"d12_idx1\"");
  EXPECT_EQ(s(o4), u"\"bob\".\"d12_idx4\"");
  db_make_business_rowid_index_name(5, nullptr, out);
  EXPECT_EQ(s(out), u"\"r5_tze_rowid_uk\"");
  db_make_xmldoc_table_name(9, u"gis", u"\"Ann\"", out);
  EXPECT_EQ(s(out), u"\"Ann\".\"tze_xml_doc9\"");
  db_make_logfile_session_table_name(c.rec, nullptr, nullptr, 0, out);
  EXPECT_EQ(s(out), u"\"bob\".\"bob_tze_session7\"");
  db_make_logpool_table_name(c.rec, 3, out);
  EXPECT_EQ(s(out), u"\"tze\".\"tze_tze_logpool_3\"");
  db_make_logpool_table_name(nullptr, 3, out);
  EXPECT_EQ(s(out), u"\"tze_logpool_3\"");
  db_make_keyset_table_name(c.rec, out);
  EXPECT_EQ(s(out), u"\"keyset_7\"");
  EXPECT_EQ(db_make_logfile_session_table_name(c.rec, u"elsewhere", u"bob", 0, out), -162);
  std::u16string before = u"keep";
  std::copy(before.begin(), before.end() + 1, out);
  EXPECT_EQ(db_make_imv_trigger_name(4, 3, out), -66);
  EXPECT_EQ(s(out), u"keep");
  db_make_imv_trigger_name(4, 2, out);
  EXPECT_EQ(s(out), u"\"v4_update\"");
}

TEST(ObjectNaming, ParsesTableReferences) {
  NamingConn c;
  struct Case {
    const char16_t* name;
    std::u16string db, owner, table;
  } cases[] = {
      {u"Parcels", u"gis", u"bob", u"parcels"},
      {u"Gis:'Bob'.Parcels", u"gis", u"bob", u"parcels"},
      {u"\"Bob\".Parcels", u"gis", u"\"Bob\"", u"parcels"},
      {u"bob . parcels", u"gis", u"bob", u"parcels"},
      {u"a.b.c", u"gis", u"\"a.b\"", u"c"},     // an owner holding a dot comes out quoted, so it parses back
      {u"bob.\"Parcels\"", u"gis", u"bob", u"\"Parcels\""},  // a quoted table keeps its case
      {u"bob.\"parcels\"", u"gis", u"bob", u"parcels"},      // and needs no quotes when it is its own fold
      {u"\"x.y\".t", u"gis", u"\"x.y\"", u"t"},
      {u"\"my user\".t", u"gis", u"\"my user\"", u"t"},  // blanks inside quotes belong to the name
  };
  for (const auto& k : cases) {
    char16_t db[DB_NAME_DATABASE_LEN], own[DB_NAME_OWNER_LEN], tab[DB_NAME_TABLE_LEN];
    ASSERT_EQ(DB_table_parse_name(c.rec, k.name, db, own, tab), 0);
    EXPECT_EQ(s(db), k.db);
    EXPECT_EQ(s(own), k.owner);
    EXPECT_EQ(s(tab), k.table);
  }
  char16_t out[DB_SQL_NAME_LEN];
  ASSERT_EQ(db_sql_table_name_from_reference(c.rec, u"\"my user\".T", out, DB_SQL_NAME_LEN), 0);
  EXPECT_EQ(s(out), u"\"my user\".\"t\"");
  EXPECT_EQ(db_sql_table_name_from_reference(c.rec, u"prod:bob.t", out, DB_SQL_NAME_LEN), -162);
}

TEST(ObjectNaming, ParsesColumnReferencesAndComparesThem) {
  NamingConn c;
  char16_t db[DB_NAME_DATABASE_LEN], own[DB_NAME_OWNER_LEN], tab[DB_NAME_TABLE_LEN], col[DB_NAME_COLUMN_LEN];
  ASSERT_EQ(DB_column_parse_name(c.rec, u"Shape", db, own, tab, col), 0);
  EXPECT_EQ(s(own), u"");
  EXPECT_EQ(s(tab), u"");
  EXPECT_EQ(s(col), u"shape");
  EXPECT_EQ(s(db), u"gis");
  ASSERT_EQ(DB_column_parse_name(c.rec, u"Parcels.Shape", db, own, tab, col), 0);
  EXPECT_EQ(s(own), u"bob");
  EXPECT_EQ(s(tab), u"parcels");
  ASSERT_EQ(DB_column_parse_name(c.rec, u"gis:Bob.Parcels.Shape", db, own, tab, col), 0);
  EXPECT_EQ(s(own), u"bob");  // folded as every other part
  ASSERT_EQ(DB_column_parse_name(c.rec, u"\"Bob\".Parcels.\"Shape\"", db, own, tab, col), 0);
  EXPECT_EQ(s(own), u"\"Bob\"");
  EXPECT_EQ(s(col), u"\"Shape\"");
  EXPECT_EQ(s(db), u"gis");
  char16_t fn[DB_NAME_COLUMN_LEN];
  ASSERT_EQ(db_parse_column_with_aggregate(c.rec, u"MAX(t.Val)", u"bob", db, own, tab, col, fn), 0);
  EXPECT_EQ(s(fn), u"MAX");
  EXPECT_EQ(s(col), u"val");
  EXPECT_EQ(db_equal_table_names(c.rec, u"Parcels", u"gis", u"bob", u"parcels"), 1);
  EXPECT_EQ(db_equal_table_names(c.rec, u"ann.Parcels", u"gis", u"bob", u"parcels"), 0);
  EXPECT_EQ(db_equal_column_names(c.rec, u"SHAPE", u"bob", u"gis", u"bob", u"parcels", u"shape"), 1);
  EXPECT_EQ(db_equal_column_names(c.rec, u"roads.shape", u"bob", u"gis", u"bob", u"parcels", u"shape"), 0);
  EXPECT_EQ(db_equal_column_names(c.rec, u"\"SHAPE\"", u"bob", u"gis", u"bob", u"parcels", u"shape"), 0);
  EXPECT_EQ(db_equal_table_names(c.rec, u"\"Parcels\"", u"gis", u"bob", u"parcels"), 0);
  char16_t joined[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(u" gis", u"bob", u"t", joined);
  EXPECT_EQ(s(joined), u"gis:bob.t");
  DB_table_make_name(u"", u"", u"t", joined);
  EXPECT_EQ(s(joined), u"t");
}

TEST(ObjectNaming, QuotingHelpers) {
  struct Case {
    const char16_t* name;
    int needs;
  } cases[] = {{u"1abc", 1}, {u"a-b", 1}, {u"abc$", 0}, {u"Abc", 0}, {u"", 0}, {u"_x", 1}, {u"a b", 1}};
  for (const auto& k : cases) EXPECT_EQ(db_username_needs_quotes(k.name), k.needs);
  char16_t t[16] = u"it's";
  ASSERT_EQ(db_sql_embed_quotes(t, 16), 0);
  EXPECT_EQ(s(t), u"it''s");
  char16_t tight[6] = u"it's";
  EXPECT_EQ(db_sql_embed_quotes(tight, 5), -393);  // "it''s" needs 6 units
  EXPECT_EQ(s(tight), u"it's");
  char16_t d[8] = u"\"Bob\"";
  db_strip_delimiters(d);
  EXPECT_EQ(s(d), u"Bob");
}

// The one name rule: a client-form part (quoted keeps its case, bare folds) and its exact form, both ways and
// back again; the same name whatever the spelling of its client form.
TEST(ObjectNaming, ClientFormAndExactFormOfNames) {
  struct Case {
    const char16_t* client;
    const char16_t* exact;
  } cases[] = {
      {u"pelmar", u"pelmar"},                    // a lower-case name is the same in both
      {u"\"Gis\"", u"Gis"},                      // mixed case
      {u"\"Long-User\"", u"Long-User"},
      {u"\"my table\"", u"my table"},            // a blank, a dot, a colon, a quote do
      {u"\"x.y\"", u"x.y"},
      {u"\"we\"\"ird\"", u"we\"ird"},           // an embedded quote is doubled in the client form
      {u"stra\u00dfe_\u00fc", u"stra\u00dfe_\u00fc"},  // non-ASCII lower case reads back unquoted
      {u"\"STRASSE_\u00dc\"", u"STRASSE_\u00dc"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(n++);
    EXPECT_EQ(db_name_exact(nullptr, k.client), k.exact);
    EXPECT_EQ(db_name_exact(nullptr, db_name_client(k.exact)), k.exact);
  }
  EXPECT_EQ(db_name_client(u"Gis"), u"\"Gis\"");
  EXPECT_EQ(db_name_client(u"long-user"), u"long-user");  // punctuation alone reads back as it is
  // Bare parts fold; a quoted lower-case name is the bare one; single quotes go.
  EXPECT_EQ(db_name_exact(nullptr, u"Parcels"), u"parcels");
  EXPECT_EQ(db_name_exact(nullptr, u"STRASSE_\u00dc"), u"strasse_\u00fc");
  EXPECT_EQ(db_name_exact(nullptr, u"'Bob'"), u"bob");
  EXPECT_EQ(db_name_exact(nullptr, u""), u"");
  struct Same {
    const char16_t* a;
    const char16_t* b;
    bool equal;
  } same[] = {
      {u"abc", u"ABC", true},        {u"\"abc\"", u"abc", true},    {u"\"Abc\"", u"\"aBC\"", false},
      {u"\"Abc\"", u"abc", false},   {u"\"ABC\"", u"ABC", false},   {u"'Bob'", u"bob", true},
      {u"\"my t\"", u"my t", true},  {u"abc", u"abd", false},
  };
  for (const auto& k : same) {
    EXPECT_EQ(db_name_equal(nullptr, k.a, k.b), k.equal) << narrow_for_test(k.a) << " / " << narrow_for_test(k.b);
  }
  EXPECT_EQ(db_name_client_qualified(u"Gis", u"Roads"), u"\"Gis\".\"Roads\"");
  EXPECT_EQ(db_name_client_qualified(u"", u"roads"), u"roads");
  char16_t field[8] = u"\"ab\"";
  ASSERT_EQ(db_name_normalize(nullptr, field, 8), 0);
  EXPECT_EQ(s(field), u"ab");
  char16_t tight[6] = u"ABCDE";
  ASSERT_EQ(db_name_normalize(nullptr, tight, 6), 0);
  EXPECT_EQ(s(tight), u"abcde");
  char16_t keep[6] = u"\"Ab\"";
  ASSERT_EQ(db_name_normalize(nullptr, keep, 6), 0);
  EXPECT_EQ(s(keep), u"\"Ab\"");
}

TEST(ObjectNaming, MalformedReferencesAreToldApart) {
  struct Case {
    const char16_t* reference;
    bool well_formed;
  } cases[] = {
      {u"roads", true},           {u"Roads2", true},            {u"\"Odd Name2\"", true},
      {u"alice.\"Odd Name\"", true}, {u"db:alice.roads", true}, {u"\"we\"\"ird\"", true},
      {u"'Bob'.roads", true},     {u" \"A b\" ", true},
      {u"Ab\"c", true},           {u"x\"\";drop", true},
      {u"\"Abc", false},          {u"\"\"", false},            {u"", false},
      {u"\"Ab\"c\"", false},      {u"\"Ab\"c", false},
      {u"alice.", false},         {u".roads", false},           {u"alice.\"x", false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(db_name_reference_well_formed(k.reference), k.well_formed) << narrow_for_test(k.reference);
}

}  // namespace

namespace {

TEST(ObjectNaming, DeltaTablesTakeTheOwnerFromTheRegistrationThenTheArguments) {
  NamingConn c;
  c.rec->callbacks.registration_get_by_id = fake_registration_get_by_id;
  struct Case {
    bool callback;
    int reg_id;                // registration the callback knows (0: none)
    const char16_t* reg_db;
    const char16_t* reg_owner;
    const char16_t* database;  // arguments
    const char16_t* owner;
    int rc;
    const char16_t* adds;
    const char16_t* deletes;
  } cases[] = {
      // The registration wins over the arguments; its owner follows the name rule (quoted keeps its case).
      {true, 12, u"gis", u"\"Bob\"", u"other", u"carol", 0, u"\"Bob\".\"a12\"", u"\"Bob\".\"d12\""},
      {true, 12, u"gis", u"Bob", u"other", u"carol", 0, u"\"bob\".\"a12\"", u"\"bob\".\"d12\""},
      {true, 12, u"", u"bob", nullptr, nullptr, 0, u"\"bob\".\"a12\"", u"\"bob\".\"d12\""},
      {true, 12, u"GIS", u"bob", nullptr, nullptr, 0, u"\"bob\".\"a12\"", u"\"bob\".\"d12\""},
      {true, 12, u"elsewhere", u"bob", nullptr, nullptr, -162, u"", u""},
      // Lookup fails: the owner argument, checked against the current database.
      {true, 0, u"", u"", u"gis", u"Carol", 0, u"\"carol\".\"a12\"", u"\"carol\".\"d12\""},
      {true, 0, u"", u"", nullptr, u"\"Mixed\"", 0, u"\"Mixed\".\"a12\"", u"\"Mixed\".\"d12\""},
      {true, 0, u"", u"", u"other", u"carol", -162, u"", u""},
      // No callback, no owner: unqualified.
      {false, 12, u"gis", u"bob", nullptr, nullptr, 0, u"\"a12\"", u"\"d12\""},
      {false, 12, u"gis", u"bob", u"other", u"", 0, u"\"a12\"", u"\"d12\""},
  };
  for (const auto& k : cases) {
    set_reg(k.reg_id, k.reg_db, k.reg_owner);
    c.rec->callbacks.registration_get_by_id = k.callback ? fake_registration_get_by_id : nullptr;
    char16_t out[DB_SQL_NAME_LEN] = u"junk";
    EXPECT_EQ(db_make_adds_table_name(c.rec, 12, k.database, k.owner, out), k.rc);
    EXPECT_EQ(s(out), s(k.adds));
    EXPECT_EQ(db_make_deletes_table_name(c.rec, 12, k.database, k.owner, out), k.rc);
    EXPECT_EQ(s(out), s(k.deletes));
  }
  // Without a connection only the arguments count; an over-long owner is refused.
  char16_t out[DB_SQL_NAME_LEN];
  EXPECT_EQ(db_make_adds_table_name(nullptr, 5, nullptr, u"bob", out), 0);
  EXPECT_EQ(s(out), u"\"bob\".\"a5\"");
  EXPECT_EQ(db_make_deletes_table_name(nullptr, 5, nullptr, rep(u'o', 64).c_str(), out), -322);
  EXPECT_EQ(s(out), u"");
}

_TZ_LogInfo log_info(int flags, const char16_t* db, const std::u16string& owner, const std::u16string& table) {
  _TZ_LogInfo info;
  std::memset(&info, 0, sizeof info);
  info.flags = flags;
  std::u16string d = db;
  std::copy(d.begin(), d.end(), info.logfile_data_db);
  std::copy(owner.begin(), owner.end(), info.logfile_data_owner);
  std::copy(table.begin(), table.end(), info.logfile_data_table);
  return info;
}

TEST(ObjectNaming, LogfileDataTableFollowsTheRecordFlags) {
  NamingConn c;
  struct Case {
    int flags;
    const char16_t* data_db;
    std::u16string data_owner;
    std::u16string data_table;
    const char16_t* database;
    std::u16string user;  // empty: none
    int rc;
    std::u16string expect;
  } cases[] = {
      // Temporary table: the stored name as it stands, unqualified without a '.'.
      {TZ_LOG_TEMP_TABLE, u"", u"", u"Tmp_log5", nullptr, u"bob", 0, u"\"tmp_log5\""},
      {TZ_LOG_TEMP_TABLE | TZ_LOG_SESSION, u"", u"", u"gis:bob.t1", nullptr, u"", 0, u"\"bob\".\"t1\""},
      // Session and stand-alone: a stored name with ':' stands; else owner_table in the owner's schema.
      {TZ_LOG_SESSION, u"gis", u"Bob", u"gis:carol.x9", nullptr, u"", 0, u"\"carol\".\"x9\""},
      {TZ_LOG_SESSION, u"gis", u"Bob", u"tze_session7", nullptr, u"", 0, u"\"bob\".\"bob_tze_session7\""},
      {TZ_LOG_STANDALONE, u"", u"bob", u"logdata7_2", u"gis", u"x", 0, u"\"bob\".\"bob_logdata7_2\""},
      {TZ_LOG_STANDALONE, u"other", u"bob", u"logdata7_2", nullptr, u"", -162, u""},
      {TZ_LOG_STANDALONE, u"gis", u"", u"logdata7_2", nullptr, u"", -322, u""},
      // The owner base is cut so that the derived name fits in 63 bytes; a table alone too long is refused.
      {TZ_LOG_SESSION, u"", rep(u'o', 31), rep(u'x', 40), nullptr, u"", 0,
       u"\"" + rep(u'o', 31) + u"\".\"" + rep(u'o', 63 - 41) + u"_" + rep(u'x', 40) + u"\""},
      {TZ_LOG_SESSION, u"", u"bob", rep(u'x', 63), nullptr, u"", -322, u""},
      // Shared table of a user; none without a user.
      {0, u"", u"", u"", nullptr, u"Bob", 0, u"\"bob\".\"bob_tze_logfile_data\""},
      {TZ_LOG_PERSISTENT, u"", u"", u"", u"GIS", u"bob", 0, u"\"bob\".\"bob_tze_logfile_data\""},
      {0, u"", u"", u"", nullptr, u"", 0, u"\"tze_logfile_data\""},
      {0, u"", u"", u"", u"other", u"bob", -162, u""},
      {0, u"", u"", u"", nullptr, rep(u'u', 60), 0,
       u"\"" + rep(u'u', 60) + u"\".\"" + rep(u'u', 63 - 17) + u"_tze_logfile_data\""},
  };
  for (const auto& k : cases) {
    _TZ_LogInfo info = log_info(k.flags, k.data_db, k.data_owner, k.data_table);
    char16_t out[DB_SQL_NAME_LEN] = u"junk";
    EXPECT_EQ(db_make_logfile_data_table_name(c.rec, &info, k.database, k.user.empty() ? nullptr : k.user.c_str(), out),
              k.rc)
        << k.flags;
    EXPECT_EQ(s(out), k.expect) << k.flags;
  }
  char16_t out[DB_SQL_NAME_LEN];
  EXPECT_EQ(db_make_logfile_data_table_name(c.rec, nullptr, nullptr, u"bob", out), -65);
}

}  // namespace

TEST(ObjectNaming, LiteralDoublesQuotesAndKeepsEverythingElse) {
  EXPECT_EQ(db_sql_literal(u""), u"''");
  EXPECT_EQ(db_sql_literal(u"it's"), u"'it''s'");
  EXPECT_EQ(db_sql_literal(u"a\\b'); DROP TABLE t; --"), u"'a\\b''); DROP TABLE t; --'");
}

// The history table's name comes from the session's archive lookup, with the registration's parts; a table that
// does not archive, or a connection without the lookup, answers the lookup's code and leaves the name alone.
TEST(ObjectNaming, HistoryTableNameComesFromTheArchiveLookup) {
  NamingConn c;
  _TZ_Registration reg{};
  auto set = [](char16_t* to, const std::u16string& v) { std::copy(v.begin(), v.end(), to); };
  set(reg.owner, u"bob");
  set(reg.table_name, u"roads");
  char16_t out[TZ_ARCHIVE_TABLE_LEN] = u"untouched";
  EXPECT_EQ(db_make_history_table_name(c.rec, &reg, out), TZE_ARCHIVE_NOT_ENABLED);
  c.rec->callbacks.archive_find = [](void*, const char16_t*, const char16_t* owner, const char16_t* table,
                                     _TZ_ArchiveInfo* a) {
    if (std::u16string(owner) != u"bob" || std::u16string(table) != u"roads") return int(TZE_ARCHIVE_NOT_ENABLED);
    std::u16string h = u"bob.roads_h";
    std::copy(h.begin(), h.end(), a->history_table);
    return 0;
  };
  ASSERT_EQ(db_make_history_table_name(c.rec, &reg, out), 0);
  EXPECT_EQ(s(out), u"bob.roads_h");
  set(reg.table_name, u"parcels");
  EXPECT_EQ(db_make_history_table_name(c.rec, &reg, out), TZE_ARCHIVE_NOT_ENABLED);
  EXPECT_EQ(s(out), u"bob.roads_h");
}

