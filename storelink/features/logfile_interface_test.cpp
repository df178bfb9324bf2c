// logfile_interface_test.cpp: log-file name parsing and the data-table names derived from a record.
#include <gtest/gtest.h>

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
  EXPECT_EQ(lf_sequence(owner), u"");  // owner + "_tze_logfile_lid_gen" is 70 bytes
  EXPECT_EQ(lf_pool_table(12), u"\"tze\".\"tze_tze_logpool_12\"");
}
