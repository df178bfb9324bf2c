// tze_channel_admin_test.cpp: the records of the administration requests written and read back over an in-process
// pair (server configuration, DBTUNE keyword lists, instance status), and readers that meet values too long for
// their record, a tag that lies, and more keywords than one list may carry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_channel_pair.h"
#include "tze/tze_channel.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using Pair = pelmar::testing::ChannelPair;

std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s);
  return out;
}

TEST(AdminRecords, ServerConfigurationAndStatusRoundTrip) {
  Pair p;
  _DB_ServerConfigRecord config{};
  config.CONNECTIONS = 48, config.TLMINTERVAL = -1, config.MAXGRIDSPERFEAT = 8000, config.READONLY = 1;
  // Reserved fields do not travel, nor do the listener's pool settings kept in two of them.
  config.reserved1[1] = 99, config.WARMSESSIONS = 5, config.WARMIDLESECONDS = 30;
  TZS_wstrcpy(config.TEMP, u"/var/tmp");
  TZS_wstrcpy(config.LOGS, u"UNUSED");
  TZS_wstrncpy(config.home_path, std::u16string(DB_SVR_CONFIG_HOME_UNITS - 1, u'h').c_str(),
               DB_SVR_CONFIG_HOME_UNITS - 1);
  _TZ_InstanceStatus status{};
  status.major = 9, status.minor = 2, status.release = 92011, status.process_count = 3, status.status = 1;
  TZS_wstrcpy(status.description, u" for PostgreSQL Build 1271 2026");
  ASSERT_EQ(CH_write_serverInfo(p.w, &config), 0);
  ASSERT_EQ(CH_write_tz_instance_status(p.w, &status), 0);
  p.send();

  _DB_ServerConfigRecord got;
  std::memset(&got, 0x55, sizeof got);
  ASSERT_EQ(CH_read_serverInfo(p.r, &got), 0);
  config.reserved1[1] = config.WARMSESSIONS = config.WARMIDLESECONDS = 0;
  EXPECT_EQ(std::memcmp(&got, &config, sizeof got), 0);
  _TZ_InstanceStatus back;
  ASSERT_EQ(CH_read_tz_instance_status(p.r, &back), 0);
  EXPECT_EQ(std::memcmp(&back, &status, sizeof back), 0);
  EXPECT_TRUE(p.in_step());

  pelmar::testing::expect_foreign_tag_breaks(CH_read_serverInfo);
  pelmar::testing::expect_foreign_tag_breaks(CH_read_tz_instance_status);
}

TEST(AdminRecords, KeywordListsRoundTripAndRefuseWhatDoesNotFit) {
  Pair p;
  _TZ_DbtuneKeywordInfo** list = nullptr;
  ASSERT_EQ(TZS_dbtunekeywordinfo_alloc_list(3, &list), 0);
  TZS_wstrcpy(list[0]->keyword, u"DEFAULTS");
  list[0]->params = static_cast<_TZ_DbtuneParamInfo*>(std::calloc(2, sizeof(_TZ_DbtuneParamInfo)));
  list[0]->param_count = 2;
  TZS_wstrcpy(list[0]->params[0].parameter_name, u"B_STORAGE");
  list[0]->params[0].config_string = TZS_wstrdup(u"WITH (fillfactor=70)");
  TZS_wstrcpy(list[0]->params[1].parameter_name, u"UI_TEXT");  // a null string travels as null
  TZS_wstrcpy(list[1]->keyword, u"EMPTY");                       // a keyword without parameters
  TZS_wstrcpy(list[2]->keyword, u"LONG");
  list[2]->params = static_cast<_TZ_DbtuneParamInfo*>(std::calloc(1, sizeof(_TZ_DbtuneParamInfo)));
  list[2]->param_count = 1;
  TZS_wstrcpy(list[2]->params[0].parameter_name, u"COMMENT");
  list[2]->params[0].config_string = TZS_wstrdup(std::u16string(TZ_DBTUNE_CONFIG_LEN, u'c').c_str());

  ASSERT_EQ(CH_write_dbtuneKeywordInfo_list(p.w, list, 2), 0);
  ASSERT_EQ(CH_write_dbtuneKeywordInfo_list(p.w, list + 2, 1), 0);  // one unit too long
  ASSERT_EQ(CH_write_dbtuneKeywordInfo_list(p.w, nullptr, 0), 0);
  p.send();
  TZS_dbtunekeywordinfo_free_list(list, 3);

  _TZ_DbtuneKeywordInfo** got = nullptr;
  int count = -1;
  ASSERT_EQ(CH_read_dbtuneKeywordInfo_list(p.r, &got, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(narrow(got[0]->keyword), "DEFAULTS");
  ASSERT_EQ(got[0]->param_count, 2);
  EXPECT_EQ(narrow(got[0]->params[0].parameter_name) + "=" + narrow(got[0]->params[0].config_string),
            "B_STORAGE=WITH (fillfactor=70)");
  EXPECT_EQ(got[0]->params[1].config_string, nullptr);
  EXPECT_EQ(narrow(got[1]->keyword), "EMPTY");
  EXPECT_EQ(got[1]->param_count, 0);
  TZS_dbtunekeywordinfo_free_list(got, count);
  EXPECT_EQ(CH_read_dbtuneKeywordInfo_list(p.r, &got, &count), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(CH_read_dbtuneKeywordInfo_list(p.r, &got, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(p.in_step());

  // More keywords than a list may carry are read through, dropped and refused; a keyword name of 32 units too.
  Pair q;
  ASSERT_EQ(CH_write_long(q.w, CH_MAX_LIST_ITEMS + 1), 0);
  for (int i = 0; i <= CH_MAX_LIST_ITEMS; ++i) {
    ASSERT_EQ(CH_write_string(q.w, u"K"), 0);
    ASSERT_EQ(CH_write_long(q.w, 0), 0);
  }
  ASSERT_EQ(CH_write_long(q.w, 1), 0);
  ASSERT_EQ(CH_write_string(q.w, std::u16string(TZ_DBTUNE_NAME_LEN, u'k').c_str()), 0);
  ASSERT_EQ(CH_write_long(q.w, 0), 0);
  q.send();
  EXPECT_EQ(CH_read_dbtuneKeywordInfo_list(q.r, &got, &count), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(CH_read_dbtuneKeywordInfo_list(q.r, &got, &count), TZE_INVALID_PARAM_VALUE);
  EXPECT_TRUE(q.in_step());
}

}  // namespace
