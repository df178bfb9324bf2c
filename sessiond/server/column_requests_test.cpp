// column_requests_test.cpp: the column and DBMS-information request handlers on a session without a database:
// the DBMS facts as they travel, and the column alteration that reads its record through on a read-only server.
#include "server/column_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/dbms_properties.h"
#include "test_session.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using sessiond_test::TestSession;

namespace {

std::u16string read_string(TZ_CHANNEL* ch) {
  char16_t buf[64] = {0};
  EXPECT_EQ(CH_read_string(ch, buf, 64), 0);
  return buf;
}

TEST(ColumnRequests, DbmsFactsTravelWithTheirCodes) {
  TestSession s;
  s.Start();
  s.Send(125);
  EXPECT_EQ(s.ReadLong(), 0);
  EXPECT_EQ(s.ReadLong(), 2);                          // this database layer's id
  EXPECT_EQ(s.ReadLong(), DB_dbms_get_properties());  // identifiers are not case-sensitive: no 0x10

  s.Send(180);
  EXPECT_EQ(s.ReadLong(), 0);
  EXPECT_EQ(s.ReadLong(), 63);
  EXPECT_EQ(read_string(s.client), u":..");

  for (int code : {167, 203}) {
    s.Send(code);
    EXPECT_EQ(s.ReadLong(), 0) << code;
    int32_t n = s.ReadLong();
    EXPECT_EQ(n, code == 167 ? DB_FUNCTION_NAME_COUNT : KeywordCount);
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < n; ++i) names.push_back(read_string(s.client));
    if (code == 203) {
      EXPECT_EQ(names.front(), u"ABSOLUTE");  // the DBMS's own list first
      EXPECT_NE(std::find(names.begin(), names.end(), u"LIMIT"), names.end());
    }
  }
  s.Send(23);
  EXPECT_EQ(s.Join(), 0);
}

TEST(ColumnRequests, AlterOnAReadOnlyServerReadsTheWholeRecordThenAnswersItsCode) {
  TestSession s;
  s.server->read_only = 1;
  s.server->read_only_code = -1031;
  s.Start();
  s.Send(229);
  ASSERT_EQ(CH_write_string(s.client, u"roads"), 0);
  _TZ_RegisteredColumn c{};
  TZS_wstrncpy(c.column_name, u" NAME", TZ_REG_COLUMN_LEN - 1);
  ASSERT_EQ(CH_write_registered_column(s.client, &c), 0);
  s.Send(125);
  EXPECT_EQ(s.ReadLong(), -1031);
  EXPECT_EQ(s.ReadLong(), 0);  // request 125 answers in step
  EXPECT_EQ(s.ReadLong(), 2);
  s.ReadLong();
  s.Send(23);
  EXPECT_EQ(s.Join(), 0);
}

}  // namespace
