// logfile_interface_test.cpp: log-file name parsing and the data-table names derived from a record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "logfile_internal.h"
#include "tze/tze_errors.h"

namespace {

struct Conn {
  _DB_InstanceRecord* c = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  Conn() {
    lf_copy(c->current_user, DB_USER_LEN, u"scott");
    lf_copy(c->database_name, DB_DATABASE_LEN, u"db1");
  }
  ~Conn() { std::free(c); }
};

}  // namespace

TEST(LogfileNames, SeparatorsAndDatabaseAreRead) {
  Conn k;
  for (const char16_t* text : {u"scott\\sel1", u"scott|sel1", u"scott,sel1", u"scott;sel1", u"scott!sel1",
                               u"scott sel1", u"db1:scott.SEL1", u"DB1:'scott'.sel1", u"sel1"}) {
    LfName n;
    ASSERT_EQ(lf_parse_name(k.c, text, u"", &n), 0);
    EXPECT_EQ(n.owner, u"scott");
    EXPECT_EQ(n.name, u"sel1");
  }
  LfName n;
  EXPECT_EQ(lf_parse_name(k.c, u"\"Mixed\".a", u"", &n), 0);
  EXPECT_EQ(n.owner, u"Mixed");
  for (const char16_t* bad : {u"", u"db2:scott.sel1", u"x\"y.a", u"scott.", u"1abc.a"})
    EXPECT_EQ(lf_parse_name(k.c, bad, u"", &n), TZE_INVALID_PARAM_VALUE) << std::string(bad, bad + 0);
}

// An owner given between double quotes is the role's exact name; any other is folded. Names written back
// for records carry the session's form, so that a record's owner survives being parsed again.
TEST(LogfileNames, AQuotedOwnerIsTheExactNameAndRoundTrips) {
  Conn k;
  struct Case {
    const char16_t* text;
    const char16_t* owner;  // null: refused
  };
  const std::u16string long_name = u"\"" + std::u16string(64, u'Q') + u"\".a";
  for (const Case& c : {Case{u"Gis_X.a", u"gis_x"}, Case{u"'Gis_X'.a", u"gis_x"}, Case{u"\"Gis_X\".a", u"Gis_X"},
                        Case{u"db1:\"Gi\"\"s\".a", u"Gi\"s"}, Case{u"\"Gis x\".a", u"Gis x"},
                        Case{u"db1:\"G.i:s\"|a", u"G.i:s"}, Case{u"\"Gis\" x", u"Gis"}, Case{u"\"\".a", nullptr}, Case{u"\"G\ts\".a", nullptr},
                        Case{long_name.c_str(), nullptr}}) {
    LfName n;
    std::string trace(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    if (c.owner == nullptr) {
      EXPECT_EQ(lf_parse_name(k.c, c.text, u"", &n), TZE_INVALID_PARAM_VALUE) << trace;
      continue;
    }
    ASSERT_EQ(lf_parse_name(k.c, c.text, u"", &n), 0) << trace;
    EXPECT_EQ(n.owner, c.owner) << trace;
    LfName again;
    ASSERT_EQ(lf_parse_name(k.c, lf_full_name(k.c, n).c_str(), u"", &again), 0) << trace;
    EXPECT_EQ(again.owner, n.owner) << trace;
  }
  // The current user in the session's form is the exact name; its derived tables live in its own schema.
  lf_copy(k.c->current_user, DB_USER_LEN, u"\"Gis_X\"");
  EXPECT_EQ(lf_current_user(k.c), u"Gis_X");
  _TZ_LogInfo r{};
  lf_copy(r.name, TZ_LOGNAME_LEN, u"a");
  EXPECT_EQ(lf_data_table(k.c, r), u"\"Gis_X\".\"Gis_X_tze_logfile_data\"");
  r.flags = TZ_LOG_SESSION;
  r.session_tag = 17;
  EXPECT_EQ(lf_data_table(k.c, r), u"\"Gis_X\".\"Gis_X_tze_session17\"");
}

TEST(LogfileNames, DataTablesComeFromTheNamingRules) {
  Conn k;
  _TZ_LogInfo r{};
  lf_copy(r.name, TZ_LOGNAME_LEN, u"scott.a");
  EXPECT_EQ(lf_data_table(k.c, r), u"\"scott\".\"scott_tze_logfile_data\"");
  r.flags = TZ_LOG_SESSION;
  r.session_tag = 17;
  lf_copy(r.logfile_data_table, TZ_LOGNAME_LEN, u"victim");  // ignored for session tables
  EXPECT_EQ(lf_data_table(k.c, r), u"\"scott\".\"scott_tze_session17\"");
  r.pool_table_id = 3;
  EXPECT_EQ(lf_data_table(k.c, r), u"\"tze\".\"tze_tze_logpool_3\"");
  r.pool_table_id = 0;
  r.flags = TZ_LOG_STANDALONE;
  lf_copy(r.logfile_data_table, TZ_LOGNAME_LEN, u"scott_tze_logdata17_2");
  EXPECT_EQ(lf_data_table(k.c, r), u"\"scott\".\"scott_tze_logdata17_2\"");
  for (const char16_t* planted : {u"victim", u"scott_tze_logdata18_2", u"scott_tze_logdata17_2\"; drop", u"scott_tze_logdata17_"}) {
    lf_copy(r.logfile_data_table, TZ_LOGNAME_LEN, planted);
    EXPECT_EQ(lf_data_table(k.c, r), u"");
  }
}

// Every name reaches SQL through the layer's one identifier quoting: a quote is doubled, and a name the
// server would cut at 63 bytes is refused, so no statement runs on a cut name.
TEST(LogfileNames, IdentifiersAreQuotedOnceAndNeverCut) {
  EXPECT_EQ(db_sql_quote(u"a\"b"), u"\"a\"\"b\"");
  EXPECT_EQ(db_sql_quote(std::u16string(63, u'x')), u"\"" + std::u16string(63, u'x') + u"\"");
  EXPECT_EQ(db_sql_quote(std::u16string(64, u'x')), u"");
  EXPECT_EQ(db_sql_quote(u""), u"");
  const std::u16string owner(50, u'o');
  EXPECT_EQ(lf_catalog_table(owner), u"\"" + owner + u"\".\"" + owner + u"_tze_logfiles\"");
  // owner + "_tze_logfile_lid_gen" would be 70 bytes: a derived name cuts its base (the owner) instead.
  EXPECT_EQ(lf_sequence(owner), u"\"" + owner + u"\".\"" + owner.substr(0, 43) + u"_tze_logfile_lid_gen\"");
  EXPECT_EQ(lf_pool_table(12), u"\"tze\".\"tze_tze_logpool_12\"");
}

// Names derived from an owner keep their whole suffix and cut the owner to fit 63 bytes; they stay in the
// owner's own schema. Names that users give are never cut: an owner of 64 bytes is refused.
TEST(LogfileNames, DerivedNamesCutTheOwnerSoThatTheSuffixFits) {
  struct Case {
    std::u16string suffix;
    std::u16string (*make)(const std::u16string& owner);
  };
  const Case cases[] = {
      {u"_tze_logfiles", [](const std::u16string& o) { return lf_catalog_table(o); }},
      {u"_tze_logfile_lid_gen", [](const std::u16string& o) { return lf_sequence(o); }},
      {u"_tze_logfile_data", [](const std::u16string& o) { return lf_shared_table(o); }},
      {u"_tze_session2147483647", [](const std::u16string& o) { return u"\"" + o + u"\".\"" + lf_session_base(o, 2147483647) + u"\""; }},
      {u"_tze_logdata17_12", [](const std::u16string& o) { return u"\"" + o + u"\".\"" + lf_standalone_base(o, 17, 12) + u"\""; }},
  };
  for (size_t length : {5, 43, 44, 63}) {
    std::u16string owner(length, u'o');
    owner[0] = u'a';
    owner[length - 1] = u'z';
    for (const Case& k : cases) {
      size_t keep = std::min(length, 63 - k.suffix.size());
      EXPECT_EQ(k.make(owner), u"\"" + owner + u"\".\"" + owner.substr(0, keep) + k.suffix + u"\"")
          << length << " " << std::string(k.suffix.begin(), k.suffix.end());
    }
  }
  // A standalone table's stored name is read back in its cut form.
  Conn k;
  std::u16string owner(63, u'q');
  _TZ_LogInfo r{};
  lf_copy(r.name, TZ_LOGNAME_LEN, owner + u".a");
  r.flags = TZ_LOG_STANDALONE;
  r.session_tag = 17;
  lf_copy(r.logfile_data_table, TZ_LOGNAME_LEN, owner.substr(0, 47) + u"_tze_logdata17_2");
  EXPECT_EQ(lf_data_table(k.c, r), u"\"" + owner + u"\".\"" + owner.substr(0, 47) + u"_tze_logdata17_2\"");
  lf_copy(r.logfile_data_table, TZ_LOGNAME_LEN, owner.substr(0, 46) + u"_tze_logdata17_2");  // not the rules' cut
  EXPECT_EQ(lf_data_table(k.c, r), u"");
  LfName n;
  EXPECT_EQ(lf_parse_name(k.c, (owner + u".a").c_str(), u"", &n), 0);
  EXPECT_EQ(n.owner, owner);
  EXPECT_EQ(lf_parse_name(k.c, (owner + u"q.a").c_str(), u"", &n), TZE_INVALID_PARAM_VALUE);
}
