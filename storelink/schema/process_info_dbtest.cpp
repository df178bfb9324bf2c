// process_info_dbtest.cpp: process rows of two real connections: distinct ids and rows, reads and scans,
// the refresh interval, the purge of a terminated backend's row and locks, and the routines' caller checks.
#include "schema/process_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/id_generators.h"
#include "schema/shared_state.h"
#include "schema/sql_templates.h"
#include "core/stmt_api.h"
#include "schema/system_tables.h"
#include "schema_dbtest.h"
#include "shared_state_tables.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

struct Session {
  _SM_ServerHandle* handle = nullptr;
  ~Session() { SM_server_close(handle); }
  void open(LayerConnection& c, const char* sysname) {
    ASSERT_EQ(SM_server_open(c.get(), "inst", nullptr, 1, 0, 1, nullptr, &handle, c->errlog), 0) << c.log();
    ASSERT_EQ(SM_pinfo_add(handle, SM_shared_info(handle, 28), sysname, "node", 1, 0), 0) << c.log();
  }
};

// The backend pid of the connection's secondary, as its row records it.
std::string spid_of(const TestDatabase& db, int tze_id) {
  return first_value(db, "SELECT spid FROM tze.process_information WHERE tze_id = " + std::to_string(tze_id));
}

}  // namespace

// Adding the connection's row takes one round trip, its commit included, and keeps the row as stored, so that
// finding it costs none; reading another connection's row takes one.
TEST(ProcessInfo, AddAndFindCommitInTheirOwnRoundTrip) {
  InstanceDatabase db;
  LayerConnection a{db}, b{db};
  install_whole_instance(a.get());
  _SM_ServerHandle* handle = nullptr;
  ASSERT_EQ(SM_server_open(a.get(), "inst", nullptr, 1, 0, 1, nullptr, &handle, a->errlog), 0) << a.log();
  const int id = SM_shared_info(handle, 28);
  long trips = db_conn_round_trips(a->secondary.hdbc);
  ASSERT_EQ(SM_pinfo_add(handle, id, "sys", "node", 0, 0), 0) << a.log();
  EXPECT_EQ(db_conn_round_trips(a->secondary.hdbc) - trips, 1);
  EXPECT_EQ(first_value(db, "SELECT sysname FROM tze.process_information WHERE tze_id = " + std::to_string(id)), "sys")
      << "committed";
  trips = db_conn_round_trips(a->secondary.hdbc);
  _SM_PinfoRecord* own = SM_pinfo_find(handle, id);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(db_conn_round_trips(a->secondary.hdbc) - trips, 0);
  // What the add kept is what a read of the row gives.
  _SM_PinfoRecord stored{};
  ASSERT_EQ(DBS_pinfo_get(a.get(), id, &stored), 0) << a.log();
  EXPECT_EQ(own->tze_id, stored.tze_id);
  EXPECT_EQ(own->server_id, stored.server_id);
  EXPECT_EQ(own->start_time, stored.start_time);
  EXPECT_EQ(narrow(own->owner), narrow(stored.owner));
  EXPECT_EQ(std::string(own->sysname), std::string(stored.sysname));
  EXPECT_EQ(std::string(own->nodename), std::string(stored.nodename));
  EXPECT_EQ(own->direct_connect, stored.direct_connect);
  EXPECT_EQ(own->xdr_needed, stored.xdr_needed);
  trips = db_conn_round_trips(a->secondary.hdbc);
  EXPECT_EQ(SM_pinfo_find(handle, id + 1000), nullptr) << "no such row";
  EXPECT_EQ(db_conn_round_trips(a->secondary.hdbc) - trips, 1);
  EXPECT_EQ(db_conn_in_transaction(a->secondary.hdbc), 0);
  // A second row for the same live id is refused and leaves nothing behind.
  _SM_ServerHandle* other = nullptr;
  ASSERT_EQ(SM_server_open(b.get(), "inst", nullptr, 1, 0, 1, nullptr, &other, b->errlog), 0) << b.log();
  EXPECT_NE(SM_pinfo_add(other, id, "sys-b", "node", 0, 0), 0);
  EXPECT_EQ(db_conn_in_transaction(b->secondary.hdbc), 0);
  EXPECT_EQ(first_value(db, "SELECT count(*) FROM tze.process_information"), "1");
  SM_server_close(other);
  // Once its row is gone, the connection's own record is no longer found.
  ASSERT_EQ(SM_pinfo_delete(handle, id), 0) << a.log();
  EXPECT_EQ(SM_pinfo_find(handle, id), nullptr);
  SM_server_close(handle);
}

TEST(ProcessInfo, TwoConnectionsGetDistinctIdsAndRows) {
  InstanceDatabase db;
  LayerConnection a{db}, b{db};
  install_whole_instance(a.get());
  Session sa, sb;
  sa.open(a, "sys-a");
  sb.open(b, "sys-b");
  ASSERT_NE(sa.handle->tze_id, sb.handle->tze_id);
  EXPECT_EQ(a->process_id, sa.handle->tze_id);

  _SM_PinfoRecord* own = SM_pinfo_find(sa.handle, sa.handle->tze_id);
  ASSERT_NE(own, nullptr) << a.log();
  EXPECT_EQ(own, &sa.handle->own_process_record);
  EXPECT_EQ(std::string(own->sysname), "sys-a");
  EXPECT_EQ(std::string(own->nodename), "node");
  EXPECT_EQ(own->xdr_needed, 1);
  EXPECT_EQ(own->direct_connect, 0);
  EXPECT_EQ(own->server_id, int(getpid()));
  EXPECT_LE(std::abs(long(own->start_time - time(nullptr))), 5L);
  EXPECT_FALSE(narrow(own->owner).empty());

  // The other connection reads the first one's row into its other record.
  _SM_PinfoRecord* other = SM_pinfo_find(sb.handle, sa.handle->tze_id);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other, &sb.handle->other_process_record);
  EXPECT_EQ(std::string(other->sysname), "sys-a");
  EXPECT_EQ(SM_pinfo_find(sb.handle, 999999), nullptr);
  EXPECT_EQ(DBS_pinfo_get(b.get(), 999999, &sb.handle->other_process_record), TZE_PROCESS_NOT_FOUND);
  ASSERT_NE(SM_pinfo_find_by_server(sb.handle, int(getpid())), nullptr);

  EXPECT_EQ(SM_shared_info(sa.handle, 1), 2);
  int count = 0;
  EXPECT_EQ(DB_instance_get_process_count(a.get(), nullptr, &count), 0);
  EXPECT_EQ(count, 2);

  // A scan sees both rows, then ends; next without a scan is out of context.
  _SM_PinfoRecord rec{};
  std::vector<int> seen;
  for (int status = SM_pinfo_scan(sa.handle, 1, &rec); status == 0; status = SM_pinfo_scan(sa.handle, 2, &rec))
    seen.push_back(rec.tze_id);
  EXPECT_EQ(seen, (std::vector<int>{sa.handle->tze_id, sb.handle->tze_id}));
  EXPECT_EQ(SM_pinfo_scan(sa.handle, 2, &rec), TZE_OUT_OF_CONTEXT);
  ASSERT_EQ(SM_pinfo_scan(sa.handle, 1, &rec), 0);
  EXPECT_EQ(SM_pinfo_scan(sa.handle, 3, &rec), 0);
  EXPECT_EQ(sa.handle->process_scan, nullptr);
}

TEST(ProcessInfo, PurgeRemovesTerminatedBackendsRowAndLocksOnly) {
  InstanceDatabase db;
  LayerConnection a{db}, b{db}, admin{db};
  install_whole_instance(a.get());
  Session sa, sb;
  sa.open(a, "a");
  sb.open(b, "b");
  int ida = sa.handle->tze_id, idb = sb.handle->tze_id;
  for (int id : {ida, idb}) {
    std::string n = std::to_string(id);
    db.exec("INSERT INTO tze.layer_locks VALUES (" + n + ", 7, 'N', 'S', 0, 0, 1, 1)");
    db.exec("INSERT INTO tze.state_locks VALUES (" + n + ", 9, 'N', 'S')");
    db.exec("INSERT INTO tze.table_locks VALUES (" + n + ", 3, 'S')");
    db.exec("INSERT INTO tze.object_locks VALUES (" + n + ", 1, 1, 999, 'N', 'S')");
  }
  admin_exec("SELECT pg_terminate_backend(" + spid_of(db, ida) + ")");
  for (int i = 0; i < 50 && first_value(db, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + spid_of(db, ida)) != "0"; ++i)
    usleep(100000);

  // Dead rows are not counted even before the purge.
  int count = 0;
  EXPECT_EQ(DB_instance_get_process_count(b.get(), nullptr, &count), 0);
  EXPECT_EQ(count, 1);

  // The purge runs where the master handle runs it: on another connection than the live session's.
  ASSERT_EQ(DBS_lock_and_process_tables_purge(admin.get()), 0) << admin.log();
  EXPECT_EQ(first_value(db, "SELECT string_agg(tze_id::text, ',') FROM tze.process_information"), std::to_string(idb));
  for (const char* t : {"layer_locks", "state_locks", "table_locks", "object_locks"})
    EXPECT_EQ(first_value(db, std::string("SELECT string_agg(tze_id::text, ',') FROM tze.") + t), std::to_string(idb)) << t;
}

TEST(ProcessInfo, AddReplacesLeftoverOfSameBackendAndRefusesLiveId) {
  InstanceDatabase db;
  LayerConnection a{db}, b{db};
  install_whole_instance(a.get());
  Session sa;
  sa.open(a, "a");
  std::string pid = first_value(db, "SELECT spid FROM tze.process_information");
  // A row left behind under the backend pid that this connection's secondary now has.
  db.exec("UPDATE tze.process_information SET tze_id = 4242 WHERE spid = " + pid);
  db.exec("INSERT INTO tze.table_locks VALUES (4242, 3, 'S')");
  ASSERT_EQ(DBS_pinfo_add(a.get(), sa.handle->tze_id, 1, 0, u"s", u"n", 0), 0) << a.log();
  EXPECT_EQ(first_value(db, "SELECT string_agg(tze_id::text, ',') FROM tze.process_information"),
            std::to_string(sa.handle->tze_id));
  EXPECT_EQ(first_value(db, "SELECT count(*) FROM tze.table_locks"), "0");

  // The id of a live connection cannot be taken over: the start of the session fails.
  EXPECT_NE(DBS_pinfo_add(b.get(), sa.handle->tze_id, 1, 0, u"s", u"n", 0), 0);
  EXPECT_EQ(first_value(db, "SELECT spid FROM tze.process_information"), pid);
}

TEST(ProcessInfo, UpdateFollowsTheInterval) {
  InstanceDatabase db;
  LayerConnection a{db};
  install_whole_instance(a.get());
  Session sa;
  sa.open(a, "a");
  _SM_PinfoRecord* own = SM_pinfo_find(sa.handle, sa.handle->tze_id);
  ASSERT_NE(own, nullptr);
  std::string where = " FROM tze.process_information WHERE tze_id = " + std::to_string(sa.handle->tze_id);

  struct Case {
    int interval;
    int expected_after_two;  // opcount stored after two updates with opcount 1 then 2
  } cases[] = {{-1, 0}, {60, 1}, {0, 2}};
  for (const Case& c : cases) {
    db.exec("UPDATE tze.process_information SET opcount = 0");
    sa.handle->process_record_interval = c.interval;
    sa.handle->process_record_updated = 0;
    own->opcount = 1;
    EXPECT_EQ(SM_pinfo_update(sa.handle, own), 0) << a.log();
    own->opcount = 2;
    EXPECT_EQ(SM_pinfo_update(sa.handle, own), 0);
    EXPECT_EQ(first_value(db, "SELECT opcount" + where), std::to_string(c.expected_after_two)) << c.interval;
  }
  own->fb_kbytes = 77;
  own->wcount = 5;
  ASSERT_EQ(DBS_pinfo_update(a.get(), own), 0);
  EXPECT_EQ(first_value(db, "SELECT wcount || ',' || fb_kbytes" + where), "5,77");
}

TEST(ProcessInfo, WritersRefuseOtherUsersLiveRows) {
  TestRole user("pinfo_user", "nosuperuser");
  InstanceDatabase db;
  LayerConnection a{db};
  install_whole_instance(a.get());
  Session sa;
  sa.open(a, "a");
  db.exec("GRANT USAGE, SELECT ON SEQUENCE tze.connection_id_generator TO \"" + user.name() + "\"");
  LayerConnection u{db, user.name(), user.password()};
  ASSERT_TRUE(u.connected());

  EXPECT_EQ(DBS_pinfo_delete(u.get(), sa.handle->tze_id), TZE_NO_PERMISSIONS);
  _SM_PinfoRecord rec = sa.handle->own_process_record;
  rec.tze_id = sa.handle->tze_id;
  rec.opcount = 99;
  EXPECT_EQ(DBS_pinfo_update(u.get(), &rec), TZE_NO_PERMISSIONS);
  EXPECT_EQ(first_value(db, "SELECT count(*) FROM tze.process_information"), "1");
  // The tables themselves are read-only for everyone else.
  EXPECT_NE(db_execute_ddlsql(u.get(), u"DELETE FROM tze.process_information", 0, DB_DDL_COMMIT), 0);

  // A user adds, refreshes and deletes its own row.
  int id = DBS_tze_id_get(u.get());
  ASSERT_GT(id, 0) << u.log();
  ASSERT_EQ(DBS_pinfo_add(u.get(), id, 1, 1, u"x'); DELETE FROM tze.process_information; --", u"n", 0), 0) << u.log();
  EXPECT_EQ(first_value(db, "SELECT count(*) FROM tze.process_information"), "2");
  rec.tze_id = id;
  EXPECT_EQ(DBS_pinfo_update(u.get(), &rec), 0);
  EXPECT_EQ(DBS_pinfo_delete(u.get(), id), 0);
  EXPECT_EQ(first_value(db, "SELECT count(*) FROM tze.process_information"), "1");
}
