// lock_requests_dbtest.cpp: requests of row locks and multiversion views at the request level over a real
// instance, the test playing the client on a channel pair: the state id of the row-lock requests read in the
// width the client's release sends, and the multiversion view requests' codes in the order their checks come.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "server/lock_requests.h"
#include "server/table_requests.h"
#include "features/multiversion.h"
#include "services/worker_support.h"
#include "test_worker_stream.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

using pelmar::testing::WorkerSession;
using pelmar::testing::WorkerStreamDb;

namespace {

constexpr int32_t kLockSentinel = 0x5EA1;

// One request of `server`: write() puts the arguments on the client's end of a fresh channel pair, the handler
// runs and what it wrote is flushed, its code is returned and read_rest() reads what follows the code; the session must have read exactly
// what was sent.
int request(srvr_info* server, int (*handler)(srvr_info*), const std::function<void(TZ_CHANNEL*)>& write,
            const std::function<void(TZ_CHANNEL*)>& read_rest = {}) {
  TZ_CHANNEL* client = nullptr;
  EXPECT_EQ(CH_create_pair(nullptr, &client, &server->channel), 0);
  CH_set_client_or_server(client, CH_CLIENT);
  write(client);
  EXPECT_EQ(CH_write_long(client, kLockSentinel), 0);
  EXPECT_EQ(CH_flush(client), 0);
  handler(server);
  CH_flush(server->channel);  // as the command loop does after each request
  int32_t code = INT32_MIN;
  EXPECT_EQ(CH_read_long(client, &code), 0);
  if (read_rest) read_rest(client);
  int32_t next = 0;
  EXPECT_EQ(CH_read_long(server->channel, &next), 0);
  EXPECT_EQ(next, kLockSentinel) << "the session read more or less than the client sent";
  CH_destroy(client);
  CH_destroy(server->channel);
  server->channel = nullptr;
  return code;
}

void write_name(TZ_CHANNEL* ch, const char16_t* name) { EXPECT_EQ(CH_write_string(ch, name), 0); }

// Registered: "roads" with row-id column id, "mv" multiversion, "mv_viewed" multiversion with its view, and
// "other_mv" multiversion with its view, owned by another user.
class LockViewRequests : public WorkerStreamDb {
 protected:
  void SetUp() override {
    WorkerStreamDb::SetUp();
    reader = &role("reader");
    db.exec("CREATE TABLE " + schema() + ".roads (id integer, name text)");
    for (const char* t : {"mv", "mv_viewed"}) db.exec("CREATE TABLE " + schema() + "." + t + " (id integer)");
    db.exec("GRANT SELECT, UPDATE ON ALL TABLES IN SCHEMA " + schema() + " TO \"" + reader->name() + "\"");
    add_registration(1, "roads", TZ_REG_ROWID_COLUMN, "id");
    add_registration(2, "mv", TZ_REG_MULTIVERSION, "id");
    add_registration(3, "mv_viewed", TZ_REG_MULTIVERSION, "id");
    db.exec("UPDATE tze.table_registry SET imv_view_name = 'mv_viewed_mv' WHERE registration_id = 3");
    ASSERT_EQ(SM_shared_registration_touch(s->info.shared, 0), 0);
    // Both versioned tables get their delta tables, and "mv_viewed" its view, through the database layer.
    for (const char16_t* t : {u"mv", u"mv_viewed"}) {
      _TZ_Registration reg{};
      ASSERT_EQ(sv_find_registration(&s->info, t, &reg), 0);
      ASSERT_EQ(DB_registered_table_multiversion(s->info.conn, &reg, 1), 0) << s->log;
      if (reg.imv_view_name[0] != 0) {
        ASSERT_EQ(DB_registered_table_create_imv_view(s->info.conn, &reg), 0) << s->log;
      }
    }
  }
  const pelmar::testing::TestRole* reader = nullptr;
};

// A client below release 89100 sends the state id in 32 bits, a later one in 64: either way the session reads the
// whole request and answers row locking's absence with the value 0 after it, for adding and removing alike.
TEST_F(LockViewRequests, RowLockStateIdIsReadInTheWidthOfTheClientsRelease) {
  struct Case {
    int release;
    int (*handler)(srvr_info*);
  } cases[] = {{89000, SV_row_lock_add}, {89000, SV_row_lock_remove}, {89100, SV_row_lock_add},
               {92011, SV_row_lock_remove}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    s->info.client_release = c.release;
    int32_t value = -7;
    const int code = request(
        &s->info, c.handler,
        [&](TZ_CHANNEL* ch) {
          write_name(ch, u"roads");
          const int32_t ids[] = {1, 2};
          EXPECT_EQ(CH_write_long(ch, 2), 0);
          EXPECT_EQ(CH_write_fid_array(ch, ids, 2), 0);
          // -1, the default state, in the release's width
          EXPECT_EQ(c.release < 89100 ? CH_write_long(ch, -1) : CH_write_int64(ch, -1), 0);
        },
        [&](TZ_CHANNEL* ch) { EXPECT_EQ(CH_read_long(ch, &value), 0); });
    EXPECT_EQ(code, TZE_NOT_AVAILABLE_ON_DBMS) << s->log;
    EXPECT_EQ(value, 0);
  }
}

// Requests 181 and 182: each code where its check first fails, in the order the checks come.
TEST_F(LockViewRequests, MultiversionViewRequestsAnswerEachCheckInOrder) {
  WorkerSession other(db, reader->name(), reader->password());
  const std::string mine = user() + ".";
  const std::u16string other_mv = pelmar::testing::u16(mine + "mv"),
                       other_viewed = pelmar::testing::u16(mine + "mv_viewed");
  struct Case {
    const char* name;
    srvr_info* server;
    bool create;
    std::u16string table;
    const char16_t* view;
    int read_only;
    int want;
  } cases[] = {
      {"create, read-only first", &s->info, true, u"nosuch", u"v", 1, -5},
      {"delete, read-only first", &s->info, false, u"nosuch", nullptr, 1, -5},
      {"create, a view name that is no identifier", &s->info, true, u"mv", u"1v", 0, TZE_INVALID_IDENTIFIER},
      {"create, unregistered", &s->info, true, u"nosuch", u"v", 0, TZE_TABLE_NOREGISTERED},
      {"delete, unregistered", &s->info, false, u"nosuch", nullptr, 0, TZE_TABLE_NOREGISTERED},
      {"create, not multiversion", &s->info, true, u"roads", u"v", 0, TZE_TABLE_NOT_MULTIVERSION},
      {"delete, not multiversion", &s->info, false, u"roads", nullptr, 0, TZE_TABLE_NOT_MULTIVERSION},
      {"create, the view exists", &s->info, true, u"mv_viewed", u"v", 0, TZE_VIEW_EXISTS},
      {"delete, no view", &s->info, false, u"mv", nullptr, 0, TZE_VIEW_NOEXIST},
      {"create by another user", &other.info, true, other_mv, u"v", 0, TZE_NOT_TABLE_OWNER},
      {"delete by another user", &other.info, false, other_viewed, nullptr, 0, TZE_NOT_TABLE_OWNER},
      // Past every check the view is made or dropped, and the registry row names it or no longer does.
      {"create by the owner", &s->info, true, u"mv", u"mv_v", 0, 0},
      {"delete by the owner", &s->info, false, u"mv_viewed", nullptr, 0, 0},
      {"create again", &s->info, true, u"mv", u"mv_w", 0, TZE_VIEW_EXISTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.server->read_only = c.read_only;
    const int code = request(c.server, c.create ? SV_table_create_imv_view : SV_table_delete_imv_view,
                             [&](TZ_CHANNEL* ch) {
                               write_name(ch, c.table.c_str());
                               if (c.create) write_name(ch, c.view);
                             });
    EXPECT_EQ(code, c.want) << s->log << other.log;
    c.server->read_only = 0;
  }
  EXPECT_EQ(one("SELECT string_agg(table_name || ':' || coalesce(imv_view_name, ''), ',' ORDER BY "
                   "registration_id) FROM tze.table_registry WHERE registration_id IN (2, 3)"),
            "mv:mv_v,mv_viewed:");
  EXPECT_EQ(one("SELECT string_agg(viewname, ',' ORDER BY viewname) FROM pg_views WHERE schemaname = '" +
                   user() + "' AND viewname LIKE 'mv%'"),
            "mv_v");
}

}  // namespace
