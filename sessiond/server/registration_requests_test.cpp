// registration_requests_test.cpp: the registration request handlers on a session without a database: what each
// reads before it answers (the record of a write on a read-only server, the state ids of request 81 in the form
// the client's release dictates), and the database name as clients see it.
#include "server/registration_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_session.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using sessiond_test::TestSession;

namespace {

constexpr int32_t kRegistrationReadOnlyCode = -1031;

TEST(RegistrationRequests, WritesOnAReadOnlyServerReadTheirRecordThenAnswerItsCode) {
  _TZ_Registration reg{};
  std::memcpy(reg.tag, "ReG", 4);
  TZS_wstrncpy(reg.table_name, u"roads", TZ_REG_TABLE_LEN - 1);
  for (int code : {76, 77, 78}) {
    TestSession s;
    s.server->read_only = 1;
    s.server->read_only_code = kRegistrationReadOnlyCode;
    s.Start();
    s.Send(code);
    if (code == 78) {
      ASSERT_EQ(CH_write_string(s.client, u"roads"), 0);
    } else {
      ASSERT_EQ(CH_write_registration(s.client, &reg), 0);
    }
    s.Send(48);  // the next request is read in step
    EXPECT_EQ(s.ReadLong(), kRegistrationReadOnlyCode) << code;
    EXPECT_EQ(s.ReadLong(), 16384) << code;  // request 48's first entry
    int32_t spec[9];
    for (int32_t& v : spec) v = s.ReadLong();
    s.Send(23);
    EXPECT_EQ(s.Join(), 0);
  }
}

TEST(RegistrationRequests, StateIdsOfTheDifferenceListFollowTheClientsRelease) {
  struct Case {
    int release;
    bool int64_ids;
  };
  for (const Case& c : {Case{89000, false}, Case{89100, true}}) {
    TestSession s;
    s.server->client_release = c.release;
    s.Start();
    s.Send(81);
    for (int64_t id : {int64_t(5), int64_t(-7)}) {
      ASSERT_EQ(c.int64_ids ? CH_write_int64(s.client, id) : CH_write_long(s.client, int32_t(id)), 0);
    }
    s.Send(48);
    // This session has no database, so no registration cache to answer from; what matters is the next reply.
    EXPECT_EQ(s.ReadLong(), TZE_INVALID_POINTER) << c.release;
    EXPECT_EQ(s.ReadLong(), 16384) << c.release;
    for (int i = 0; i < 9; ++i) s.ReadLong();
    s.Send(23);
    EXPECT_EQ(s.Join(), 0);
  }
}

TEST(RegistrationRequests, ClientsSeeTheDatabaseNameBehindABlank) {
  struct Case {
    std::u16string stored, shown;
  };
  const std::vector<Case> cases = {
      {u"geo", u" geo"},
      {u"", u" "},
      {std::u16string(31, u'd'), u" " + std::u16string(30, u'd')},
  };
  for (const Case& c : cases) {
    _TZ_Registration reg{};
    TZS_wstrncpy(reg.database_name, c.stored.c_str(), TZ_REG_DATABASE_LEN - 1);
    sv_registration_for_client(&reg);
    EXPECT_EQ(std::u16string(reg.database_name), c.shown);
  }
}

}  // namespace
