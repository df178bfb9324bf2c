// lock_e2e_test.cpp: locks through the listener, two sessions of two users and the client calls of
// tze/tze_client_locks.h: layer, area and table locks as tables of cases between the two users (conflict code or
// success), the lists naming both holders, automatic locks of a write under an explicit area lock, a holder
// killed outright that blocks nobody after, a session on one backend until it locks in a user transaction, a login
// refused at the second backend (the lock fails in words, the session goes on), releases that never
// touch another user's lock, and the instance's lists of every lock, connection and user.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "hx/hx.h"
#include "test_catalog.h"
#include "test_client_layers.h"
#include "test_deadline.h"
#include "test_listener.h"
#include "tze/tze_client.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_client_locks.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

constexpr int32_t kS = TZ_LAYER_LOCK_SHARED, kE = TZ_LAYER_LOCK_EXCLUSIVE;
constexpr int32_t kTableS = 1, kTableE = 2;
constexpr double kWhole[4] = {0, 0, 0, 0};  // marks a whole-layer lock in the cases

// Table "parcels" of the login user, registered with system row ids and made a point layer on "shape" (degrees,
// false origin -400, a millionth of a degree the system unit); a second login may read, update and insert it.
// Writes take automatic area locks.
class Locks : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    user = pg_settings().user;
    prepare_catalog();
    inst.db.exec("INSERT INTO tze.server_config (prop_name, num_prop_value) VALUES ('LAYERAUTOLOCKING', 1) "
                 "ON CONFLICT (prop_name) DO UPDATE SET num_prop_value = EXCLUDED.num_prop_value");
    ListenerBase::SetUp();
    a = client();
    ASSERT_NE(a, nullptr);
    const _DB_ColumnDefinition cols[] = {column_def(u"id", 2), column_def(u"name", 5, 20)};
    ASSERT_EQ(TZ_table_create(a, "parcels", 2, cols, ""), 0) << inst.session_log();
    _TZ_Registration reg{};
    ASSERT_EQ(TZ_registration_get_by_name(a, "parcels", &reg), 0);
    TZS_wstrncpy(reg.rowid_column, u"objectid", TZ_REG_COLUMN_LEN - 1);
    reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
    reg.minimum_id = 1;
    ASSERT_EQ(TZ_registration_alter(a, &reg), 0) << inst.session_log();
    ASSERT_EQ(create_point_layer(a, "parcels", "shape"), 0) << inst.session_log();
    inst.db.exec("GRANT USAGE ON SCHEMA \"" + user + "\" TO \"" + other.name() + "\"");
    ASSERT_EQ(TZ_table_grant_access(a, "parcels", 0x2 | 0x4 | 0x8, 0, other.name().c_str()), 0);
    b = client(other.name(), other.password());
    ASSERT_NE(b, nullptr);
    theirs = user + ".parcels";
  }
  void TearDown() override {
    if (b != nullptr) TZ_connection_free(b);
    if (a != nullptr) TZ_connection_free(a);
    ListenerBase::TearDown();
    inst.db.exec("DROP OWNED BY \"" + other.name() + "\"");
  }

  // The table as connection c names it: the owner's bare name, the other user's qualified one.
  const char* table(TZ_CONNECTION* c) const { return c == a ? "parcels" : theirs.c_str(); }

  // A layer or area lock of connection c: kWhole for the whole layer.
  int lock(TZ_CONNECTION* c, int32_t type, const double* area) {
    if (area == kWhole) return TZ_layer_lock(c, table(c), "shape", type);
    return TZ_layer_lock_area(c, table(c), "shape", type, area);
  }
  // The layer's locks as seen by connection c, each "owner type minx miny maxx maxy", sorted.
  std::vector<std::string> layer_locks(TZ_CONNECTION* c) {
    int32_t n = 0;
    LayerLockInfo* list = nullptr;
    EXPECT_EQ(TZ_layer_get_locks(c, table(c), "shape", &n, &list), 0);
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i) {
      char text[200];
      std::snprintf(text, sizeof text, " %d %g %g %g %g", list[i].lock_type, list[i].minx, list[i].miny,
                    list[i].maxx, list[i].maxy);
      out.push_back(narrow(list[i].owner) + text);
    }
    std::free(list);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Inserts and commits one feature at (x, y) through a fresh stream of connection c; the first failure's code.
  int insert_at(TZ_CONNECTION* c, double x, double y) {
    TZ_STREAM* s = nullptr;
    const char* cols[] = {"name", "shape"};
    int rc = TZ_stream_create(c, &s);
    if (rc == 0) rc = TZ_stream_insert_table(s, table(c), 2, cols);
    HxCoordRef* cr = nullptr;
    HxShape point{};
    if (rc == 0 && (rc = HxCoordRefCreate(&cr)) == 0 && (rc = TZ_stream_get_coordref(s, 2, cr)) == 0)
      rc = HxsShapeInit(&point, cr);
    HxPoint p{x, y};
    if (rc == 0) rc = HxShapeGeneratePoint(1, &p, nullptr, nullptr, &point);
    if (rc == 0) rc = TZS_feature_compress(&point, 0);
    if (rc == 0) rc = TZ_stream_set_value(s, 1, u"p");
    if (rc == 0) rc = TZ_stream_set_value(s, 2, &point);
    if (rc == 0) rc = TZ_stream_execute_insert(s);
    if (rc == 0) rc = TZ_stream_close(s, 1);  // committed
    HxsShapeClear(&point);
    HxCoordRefFree(cr);
    if (s != nullptr) TZ_stream_free(s);
    return rc;
  }
  int count(const std::string& sql) { return inst.count(sql); }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // One of the instance's lists as connection c reads it, each record described, sorted.
  template <typename Record, typename Describe>
  std::vector<std::string> listed(TZ_CONNECTION* c, int (*call)(TZ_CONNECTION*, int32_t*, Record**),
                                  Describe describe) {
    int32_t n = 0;
    Record* list = nullptr;
    EXPECT_EQ(call(c, &n, &list), 0) << inst.session_log();
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i) out.push_back(describe(list[i]));
    std::free(list);
    return sorted(out);
  }

  std::string user, theirs;
  TestRole other{"locker"};
  TZ_CONNECTION* a = nullptr;  // the owner
  TZ_CONNECTION* b = nullptr;  // the second user
};

TEST_F(Locks, LayerAndAreaLocksOfTwoUsersConflictAsTheirKindsAndAreasSay) {
  const double low[4] = {0, 0, 10, 10}, overlapping[4] = {5, 5, 15, 15}, apart[4] = {20, 20, 30, 30};
  struct Case {
    const char* name;
    int32_t first_type;
    const double* first_area;
    int32_t second_type;
    const double* second_area;
    int expected;
  };
  const Case cases[] = {
      {"layer shared / layer shared", kS, kWhole, kS, kWhole, 0},
      {"layer shared / layer exclusive", kS, kWhole, kE, kWhole, TZE_LOCK_CONFLICT},
      {"layer exclusive / layer shared", kE, kWhole, kS, kWhole, TZE_LOCK_CONFLICT},
      {"layer exclusive / layer exclusive", kE, kWhole, kE, kWhole, TZE_LOCK_CONFLICT},
      {"area shared / overlapping area shared", kS, low, kS, overlapping, 0},
      {"area shared / overlapping area exclusive", kS, low, kE, overlapping, TZE_LOCK_CONFLICT},
      {"area exclusive / overlapping area exclusive", kE, low, kE, overlapping, TZE_LOCK_CONFLICT},
      {"area exclusive / area apart exclusive", kE, low, kE, apart, 0},
      {"area exclusive / layer shared", kE, low, kS, kWhole, TZE_LOCK_CONFLICT},
      {"layer shared / area exclusive", kS, kWhole, kE, low, TZE_LOCK_CONFLICT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(lock(a, c.first_type, c.first_area), 0) << inst.session_log();
    EXPECT_EQ(lock(b, c.second_type, c.second_area), c.expected);
    std::vector<std::string> holders = layer_locks(b);
    if (c.expected == 0) {
      ASSERT_EQ(holders.size(), 2u);
      // Both holders with their users and types; an area in degrees, a whole layer as the empty area.
      for (auto [conn, type, area] : {std::tuple{a, c.first_type, c.first_area},
                                      std::tuple{b, c.second_type, c.second_area}}) {
        const std::string who = conn == a ? user : other.name();
        char text[200];
        if (area == kWhole)
          std::snprintf(text, sizeof text, " %d 9.9e+99 9.9e+99 -9.9e+99 -9.9e+99", type);
        else
          std::snprintf(text, sizeof text, " %d %g %g %g %g", type, area[0], area[1], area[2], area[3]);
        EXPECT_NE(std::find(holders.begin(), holders.end(), who + text), holders.end()) << who + text;
      }
    } else {
      EXPECT_EQ(holders.size(), 1u);  // a refused lock leaves nothing behind
    }
    ASSERT_EQ(TZ_connection_free_all_locks(a), 0);
    ASSERT_EQ(TZ_connection_free_all_locks(b), 0);
    EXPECT_TRUE(layer_locks(a).empty());
  }
  // Changing an area lock to an inside-out area makes it a whole-layer lock of the same kind, which then
  // conflicts with the other user's lock anywhere.
  ASSERT_EQ(lock(a, kE, low), 0);
  ASSERT_EQ(lock(b, kE, apart), 0);
  const double inside_out[4] = {10, 10, 0, 0};
  EXPECT_EQ(TZ_layer_modify_area_lock(a, "parcels", "shape", kE, inside_out), TZE_LOCK_CONFLICT);
  ASSERT_EQ(TZ_layer_free_lock(b, theirs.c_str(), "shape"), 0);
  EXPECT_EQ(TZ_layer_modify_area_lock(a, "parcels", "shape", kE, inside_out), 0);
  EXPECT_EQ(lock(b, kS, apart), TZE_LOCK_CONFLICT);
  EXPECT_EQ(layer_locks(b), (std::vector<std::string>{user + " 1 9.9e+99 9.9e+99 -9.9e+99 -9.9e+99"}));
}

TEST_F(Locks, TableLocksOfTwoUsersConflictAsTheirKindsSay) {
  struct Case {
    int32_t first, second;
    int expected;
  };
  const Case cases[] = {{kTableS, kTableS, 0},
                        {kTableS, kTableE, TZE_LOCK_CONFLICT},
                        {kTableE, kTableS, TZE_LOCK_CONFLICT},
                        {kTableE, kTableE, TZE_LOCK_CONFLICT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    ASSERT_EQ(TZ_table_lock(a, "parcels", c.first), 0) << inst.session_log();
    EXPECT_EQ(TZ_table_lock(b, theirs.c_str(), c.second), c.expected);
    EXPECT_EQ(count("SELECT count(*) FROM tze.table_locks"), c.expected == 0 ? 2 : 1);
    ASSERT_EQ(TZ_table_free_lock(a, "parcels"), 0);
    EXPECT_EQ(TZ_table_free_lock(b, theirs.c_str()), c.expected == 0 ? 0 : TZE_NO_LOCKS);
  }
  // Types other than shared and exclusive, and a table that is not registered, are refused.
  EXPECT_EQ(TZ_table_lock(a, "parcels", 3), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZ_table_lock(a, "nosuch", kTableS), TZE_TABLE_NOREGISTERED);
  EXPECT_EQ(count("SELECT count(*) FROM tze.table_locks"), 0);
  // With select alone the second user may lock shared but not exclusive, on the table as on its layer.
  ASSERT_EQ(TZ_table_revoke_access(a, "parcels", 0x4 | 0x8, other.name().c_str()), 0);
  // The other session reads the rights again once it sees the registrations' stamp move, a stored second: until
  // then an exclusive lock it gets is given back.
  EXPECT_TRUE(pelmar::testing::eventually([&] {
    int rc = TZ_table_lock(b, theirs.c_str(), kTableE);
    if (rc == 0) TZ_table_free_lock(b, theirs.c_str());
    return rc == TZE_NO_PERMISSIONS;
  }));
  EXPECT_EQ(lock(b, kE, kWhole), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_table_lock(b, theirs.c_str(), kTableS), 0);
  EXPECT_EQ(lock(b, kS, kWhole), 0);
}

// The table's lock list names both holders of shared locks with their users and types, and only the remaining one
// after a release.
TEST_F(Locks, TableLockListNamesEveryHolder) {
  ASSERT_EQ(TZ_table_lock(a, "parcels", kTableS), 0);
  ASSERT_EQ(TZ_table_lock(b, theirs.c_str(), kTableS), 0);
  auto holders = [&](TZ_CONNECTION* c) {
    int32_t n = 0;
    _TZ_TableLockHolder* list = nullptr;
    EXPECT_EQ(TZ_table_get_locks(c, table(c), &n, &list), 0) << inst.session_log();
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i) out.push_back(narrow(list[i].owner) + " " + std::to_string(list[i].lock_type));
    std::free(list);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> both = {user + " 1", other.name() + " 1"};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(holders(a), both);
  ASSERT_EQ(TZ_table_free_lock(a, "parcels"), 0);
  ASSERT_EQ(TZ_table_lock(a, "parcels", kTableE), TZE_LOCK_CONFLICT);
  EXPECT_EQ(holders(b), std::vector<std::string>{other.name() + " 1"});
  ASSERT_EQ(TZ_table_free_lock(b, theirs.c_str()), 0);
  EXPECT_TRUE(holders(a).empty());
  int32_t n = -1;
  _TZ_TableLockHolder* list = nullptr;
  EXPECT_EQ(TZ_table_get_locks(a, "nosuch", &n, &list), TZE_TABLE_NOREGISTERED);
}

// Object locks on keys of the clients' own choosing conflict as their kinds say; a search by example lists the
// holders, and neither user can release the other's lock.
TEST_F(Locks, ObjectLocksOfTwoUsersConflictAndAreListedByExample) {
  auto key = [](int32_t id) {
    _TZ_ObjectLockInfo k{};
    k.object_id = id, k.object_type = 7, k.application_id = 1;
    return k;
  };
  struct Case {
    int16_t first, second;
    int expected;
  };
  const Case cases[] = {{0, 0, 0}, {0, 1, TZE_LOCK_CONFLICT}, {1, 0, TZE_LOCK_CONFLICT}, {1, 1, TZE_LOCK_CONFLICT}};
  const _TZ_ObjectLockInfo k1 = key(1), k2 = key(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    ASSERT_EQ(TZ_object_lock(a, &k1, c.first), 0) << inst.session_log();
    EXPECT_EQ(TZ_object_lock(b, &k1, c.second), c.expected);
    EXPECT_EQ(TZ_object_lock(b, &k2, 1), 0);  // another key is free
    int32_t n = 0;
    _TZ_ObjectLockInfo* list = nullptr;
    _TZ_ObjectLockInfo example = key(0);  // every object of type 7 of application 1
    ASSERT_EQ(TZ_object_get_locks(a, &example, &n, &list), 0) << inst.session_log();
    std::vector<std::string> got;
    for (int32_t i = 0; i < n; ++i)
      got.push_back(narrow(list[i].owner) + " " + std::to_string(list[i].object_id) + " " +
                    std::to_string(list[i].lock_type));
    std::free(list);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {user + " 1 " + std::to_string(c.first), other.name() + " 2 1"};
    if (c.expected == 0) want.push_back(other.name() + " 1 " + std::to_string(c.second));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // b's release of k1 touches only its own lock, if any.
    EXPECT_EQ(TZ_object_unlock(b, &k1), c.expected == 0 ? 0 : TZE_NO_LOCKS);
    EXPECT_EQ(TZ_object_unlock(a, &k1), 0);
    EXPECT_EQ(TZ_object_unlock(b, &k2), 0);
    EXPECT_EQ(count("SELECT count(*) FROM tze.object_locks"), 0);
  }
}

// An explicit exclusive area lock of the second user keeps the writes of every other connection out of its area
// (their automatic locks meet it), not elsewhere; the lock stays through them.
TEST_F(Locks, AutomaticLocksOfWritesMeetTheExplicitAreaLock) {
  const double area[4] = {0, 0, 10, 10};
  ASSERT_EQ(lock(b, kE, area), 0);
  EXPECT_EQ(insert_at(a, 5, 5), TZE_LOCK_CONFLICT);
  EXPECT_EQ(insert_at(a, 50, 50), 0) << inst.session_log();
  EXPECT_EQ(layer_locks(a), (std::vector<std::string>{other.name() + " 1 0 0 10 10"}));
  EXPECT_EQ(insert_at(a, 7, 7), TZE_LOCK_CONFLICT);
  EXPECT_EQ(count("SELECT count(*) FROM \"" + user + "\".parcels"), 1);
  // Once it is released, the area takes writes again.
  ASSERT_EQ(TZ_layer_free_lock(b, theirs.c_str(), "shape"), 0);
  EXPECT_EQ(insert_at(a, 5, 5), 0) << inst.session_log();
}

// A session killed outright leaves locks that block nobody: the other user's next attempts succeed.
TEST_F(Locks, ALockOfAKilledSessionBlocksNobody) {
  TZ_CONNECTION* doomed = client(other.name(), other.password());
  ASSERT_NE(doomed, nullptr);
  ASSERT_EQ(TZ_layer_lock(doomed, theirs.c_str(), "shape", kE), 0);
  ASSERT_EQ(TZ_table_lock(doomed, theirs.c_str(), kTableE), 0);
  _TZ_ObjectLockInfo key{};
  key.object_id = 5, key.object_type = 7, key.application_id = 1;
  ASSERT_EQ(TZ_object_lock(doomed, &key, 1), 0) << inst.session_log();
  ASSERT_EQ(TZ_layer_lock(a, "parcels", "shape", kS), TZE_LOCK_CONFLICT);
  ASSERT_EQ(TZ_table_lock(a, "parcels", kTableS), TZE_LOCK_CONFLICT);
  const int pid = TZ_connection_get_session_pid(doomed);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return kill(pid, 0) != 0; }));
  // The killed session's database backend ends a moment after it, once it reads the closed socket: until then its
  // locks are still a live holder's.
  int taken = TZE_LOCK_CONFLICT;
  EXPECT_TRUE(eventually([&] { return (taken = TZ_layer_lock(a, "parcels", "shape", kE)) != TZE_LOCK_CONFLICT; }));
  EXPECT_EQ(taken, 0) << inst.session_log();
  EXPECT_EQ(TZ_table_lock(a, "parcels", kTableE), 0) << inst.session_log();
  EXPECT_EQ(TZ_object_lock(a, &key, 1), 0) << inst.session_log();
  EXPECT_EQ(layer_locks(a), (std::vector<std::string>{user + " 1 9.9e+99 9.9e+99 -9.9e+99 -9.9e+99"}));
  TZ_connection_free(doomed);
}

// A session runs on one database backend until it first needs its second: its locks taken outside a user
// transaction run on the first (which holds no transaction between requests), the process row naming it, and
// conflict and go with the session as any lock; a lock inside a user transaction, which must commit on its own,
// opens the second, and the row moves to it.
TEST_F(Locks, ASessionLocksOnItsOneBackendUntilItLocksInsideItsTransaction) {
  TestRole loner{"loner"};
  inst.db.exec("GRANT USAGE ON SCHEMA \"" + user + "\" TO \"" + loner.name() + "\"");
  ASSERT_EQ(TZ_table_grant_access(a, "parcels", 0x2 | 0x4 | 0x8, 0, loner.name().c_str()), 0);
  const std::string backends_of = "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + loner.name() + "'";
  TZ_CONNECTION* c = client(loner.name(), loner.password());
  ASSERT_NE(c, nullptr);
  const int pid = TZ_connection_get_session_pid(c);
  ASSERT_GT(pid, 0);
  const std::string row_on = "SELECT count(*) FROM tze.process_information p JOIN pg_stat_activity s ON s.pid = p.spid"
                             " WHERE p.server_id = " + std::to_string(pid) + " AND s.usename = '" + loner.name() + "'";
  EXPECT_EQ(count(backends_of), 1);
  EXPECT_EQ(count(row_on), 1);
  const std::string first = inst.db.query("SELECT spid FROM tze.process_information WHERE server_id = " +
                                          std::to_string(pid))[0];
  const std::string row_moved = "SELECT count(*) FROM tze.process_information WHERE server_id = " +
                                std::to_string(pid) + " AND spid <> " + first;

  ASSERT_EQ(TZ_layer_lock(c, theirs.c_str(), "shape", kE), 0) << inst.session_log();
  EXPECT_EQ(count(backends_of), 1);
  EXPECT_EQ(count(row_moved), 0);
  EXPECT_EQ(TZ_layer_lock(b, theirs.c_str(), "shape", kS), TZE_LOCK_CONFLICT);
  EXPECT_EQ(layer_locks(a), (std::vector<std::string>{loner.name() + " 1 9.9e+99 9.9e+99 -9.9e+99 -9.9e+99"}));
  ASSERT_EQ(TZ_table_lock(c, theirs.c_str(), kTableS), 0) << inst.session_log();
  EXPECT_EQ(TZ_table_lock(b, theirs.c_str(), kTableE), TZE_LOCK_CONFLICT);
  ASSERT_EQ(TZ_table_free_lock(c, theirs.c_str()), 0);
  EXPECT_EQ(TZ_table_lock(b, theirs.c_str(), kTableE), 0) << inst.session_log();
  ASSERT_EQ(TZ_table_free_lock(b, theirs.c_str()), 0);
  EXPECT_EQ(count(backends_of), 1);

  // Inside a user transaction the lock commits on the second backend, which opens for it.
  ASSERT_EQ(TZ_connection_start_transaction(c), 0);
  ASSERT_EQ(TZ_table_lock(c, theirs.c_str(), kTableS), 0) << inst.session_log();
  EXPECT_EQ(count(backends_of), 2);
  EXPECT_EQ(count(row_on), 1);
  EXPECT_EQ(count(row_moved), 1);
  EXPECT_EQ(TZ_table_lock(b, theirs.c_str(), kTableE), TZE_LOCK_CONFLICT);  // committed, not held back
  ASSERT_EQ(TZ_connection_rollback_transaction(c), 0);
  EXPECT_EQ(TZ_table_lock(b, theirs.c_str(), kTableE), TZE_LOCK_CONFLICT);  // a lock outlives the rollback

  TZ_connection_free(c);
  EXPECT_TRUE(eventually([&] { return count(backends_of) == 0; }));
  EXPECT_EQ(count("SELECT count(*) FROM tze.process_information WHERE server_id = " + std::to_string(pid)), 0);
  EXPECT_EQ(TZ_layer_lock(b, theirs.c_str(), "shape", kE), 0) << inst.session_log();
  EXPECT_EQ(TZ_table_lock(b, theirs.c_str(), kTableE), 0) << inst.session_log();
  inst.db.exec("DROP OWNED BY \"" + loner.name() + "\"");
}

// A login whose password changes, or whose validity ends, while its sessions run: a session that has its second
// backend already goes on locking; one that must open it now is refused by the server, and the lock answers -9
// with words that say why and what to do. That session, its first backend and its client's transaction go on:
// what the transaction wrote commits, and a lock outside a transaction (on the first backend) is still taken.
// The other user's session is untouched.
TEST_F(Locks, ALoginRefusedAtTheSecondBackendFailsTheLockInWordsAndTheSessionGoesOn) {
  inst.db.exec("CREATE TABLE \"" + user + "\".notes (n integer)");
  const std::string notes = user + ".notes";
  const struct {
    const char* role;
    const char* change;  // what the administrator does to the login, after ALTER ROLE <login>
  } cases[] = {{"changer", " PASSWORD 'a-changed-one'"}, {"expired", " VALID UNTIL '2000-01-01'"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    ++n;
    TestRole login{c.role};
    inst.db.exec("GRANT USAGE ON SCHEMA \"" + user + "\" TO \"" + login.name() + "\"");
    inst.db.exec("GRANT SELECT, INSERT ON " + notes + " TO \"" + login.name() + "\"");
    ASSERT_EQ(TZ_table_grant_access(a, "parcels", 0x2 | 0x4 | 0x8, 0, login.name().c_str()), 0);
    TZ_CONNECTION* opened = client(login.name(), login.password());  // its second backend opened before
    TZ_CONNECTION* fresh = client(login.name(), login.password());   // one backend so far
    ASSERT_NE(opened, nullptr);
    ASSERT_NE(fresh, nullptr);
    // A lock inside a user transaction opens the second backend.
    ASSERT_EQ(TZ_connection_start_transaction(opened), 0);
    ASSERT_EQ(TZ_table_lock(opened, theirs.c_str(), kTableS), 0) << inst.session_log();
    ASSERT_EQ(TZ_connection_commit_transaction(opened), 0);
    ASSERT_EQ(TZ_table_free_lock(opened, theirs.c_str()), 0);
    const int fresh_pid = TZ_connection_get_session_pid(fresh);
    admin_exec("ALTER ROLE \"" + login.name() + "\"" + c.change);

    ASSERT_EQ(TZ_connection_start_transaction(fresh), 0);
    TZ_STREAM* s = nullptr;
    ASSERT_EQ(TZ_stream_create(fresh, &s), 0);
    ASSERT_EQ(TZ_stream_prepare_sql(s, ("INSERT INTO " + notes + " VALUES (" + std::to_string(n) + ")").c_str()), 0);
    ASSERT_EQ(TZ_stream_execute(s), 0) << inst.session_log();
    EXPECT_EQ(TZ_layer_lock(fresh, theirs.c_str(), "shape", kE), TZE_INVALID_USER) << inst.session_log();
    TZ_EXTENDED_ERROR xe{};
    TZ_connection_get_ext_error(fresh, &xe);
    EXPECT_NE(std::string(xe.err_msg1).find("lock connection (its second, on which locks and bookkeeping commit) "
                                            "was refused by the database: the login's password or rights changed"),
              std::string::npos)
        << xe.err_msg1;
    EXPECT_NE(std::string(xe.err_msg1).find("reconnect"), std::string::npos) << xe.err_msg1;
    // No second login is tried: the next need of the second backend answers the same at once.
    EXPECT_EQ(TZ_table_lock(fresh, theirs.c_str(), kTableS), TZE_INVALID_USER);
    EXPECT_EQ(TZ_connection_commit_transaction(fresh), 0) << inst.session_log();
    EXPECT_EQ(count("SELECT count(*) FROM " + notes + " WHERE n = " + std::to_string(n)), 1);
    EXPECT_EQ(kill(fresh_pid, 0), 0);
    EXPECT_EQ(count("SELECT count(*) FROM tze.process_information WHERE server_id = " + std::to_string(fresh_pid)), 1);
    // Outside a transaction a lock commits on the first backend: the session still takes it.
    EXPECT_EQ(TZ_table_lock(fresh, theirs.c_str(), kTableE), 0) << inst.session_log();
    EXPECT_EQ(TZ_table_lock(b, theirs.c_str(), kTableS), TZE_LOCK_CONFLICT);
    EXPECT_EQ(TZ_table_free_lock(fresh, theirs.c_str()), 0);
    TZ_stream_free(s);
    // The session whose second backend was open serves on, its locks with it.
    EXPECT_EQ(TZ_layer_lock(opened, theirs.c_str(), "shape", kE), 0) << inst.session_log();
    EXPECT_EQ(TZ_layer_lock(b, theirs.c_str(), "shape", kS), TZE_LOCK_CONFLICT);
    TZ_connection_free(fresh);
    TZ_connection_free(opened);
    EXPECT_TRUE(eventually([&] {
      return count("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + login.name() + "'") == 0;
    }));
    EXPECT_EQ(count("SELECT count(*) FROM tze.process_information WHERE server_id = " + std::to_string(fresh_pid)), 0);
    EXPECT_EQ(TZ_layer_lock(b, theirs.c_str(), "shape", kS), 0) << inst.session_log();
    ASSERT_EQ(TZ_layer_free_lock(b, theirs.c_str(), "shape"), 0);
    inst.db.exec("DROP OWNED BY \"" + login.name() + "\"");
  }
}

// The instance's lists show what both users' connections hold: every kind of lock with its holder's connection
// (mapped to its user through the users list) and type, the counters of both connections and both users. The
// test writes the state locks itself, as the version services write them.
TEST_F(Locks, InstanceListsShowBothHoldersOfEveryKind) {
  // Before any lock every lock list is empty: count 0 and no array.
  {
    int32_t n = -1;
    _TZ_InstanceLayerLock* none = nullptr;
    ASSERT_EQ(TZ_connection_get_instance_layerlocks(b, &n, &none), 0) << inst.session_log();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(none, nullptr);
  }
  const double apart[4] = {20, 20, 30, 30};
  ASSERT_EQ(lock(a, kS, kWhole), 0);
  ASSERT_EQ(lock(b, kS, apart), 0);
  ASSERT_EQ(TZ_table_lock(a, "parcels", kTableS), 0);
  ASSERT_EQ(TZ_table_lock(b, theirs.c_str(), kTableS), 0);
  _TZ_ObjectLockInfo mine{}, version{};
  mine.object_id = 1, mine.object_type = 7, mine.application_id = 1;
  version.object_id = 5, version.object_type = 1, version.application_id = 999;  // version 5, as versions lock it
  ASSERT_EQ(TZ_object_lock(a, &mine, 0), 0);
  ASSERT_EQ(TZ_object_lock(b, &version, 1), 0);

  // Users: both connections with their users; the ids name the holders below.
  int32_t n = 0;
  _TZ_InstanceUser* users = nullptr;
  ASSERT_EQ(TZ_connection_get_instance_users(a, &n, &users), 0) << inst.session_log();
  std::map<int32_t, std::string> who;
  for (int32_t i = 0; i < n; ++i) {
    who[users[i].tze_id] = narrow(users[i].owner);
    EXPECT_GT(users[i].start_time, 0);
    EXPECT_NE(users[i].nodename[0], 0);
  }
  std::free(users);
  auto ids_of = [&](const std::string& name) {
    return std::count_if(who.begin(), who.end(), [&](const auto& w) { return w.second == name; });
  };
  ASSERT_EQ(ids_of(user), 1);
  ASSERT_EQ(ids_of(other.name()), 1);
  int32_t id_a = 0, id_b = 0;
  for (const auto& [id, name] : who) {
    if (name == user) id_a = id;
    if (name == other.name()) id_b = id;
  }
  inst.db.exec("INSERT INTO tze.state_locks VALUES (" + std::to_string(id_a) + ", 0, 'N', 'S'), (" +
               std::to_string(id_b) + ", 0, 'N', 'S'), (" + std::to_string(id_b) + ", 4294967296, 'N', 'E')");

  const std::string layer = std::to_string(count("SELECT layer_id FROM tze.layers WHERE table_name = 'parcels'"));
  const std::string reg =
      std::to_string(count("SELECT registration_id FROM tze.table_registry WHERE table_name = 'parcels'"));
  auto text = [](auto... v) {
    std::string t;
    ((t += " " + std::to_string(v)), ...);
    return t;
  };
  EXPECT_EQ(listed(b, TZ_connection_get_instance_layerlocks,
                   [&](const _TZ_InstanceLayerLock& l) { return who[l.tze_id] + text(l.layer_id, l.lock_type); }),
            sorted({user + " " + layer + " 0", other.name() + " " + layer + " 2"}));
  EXPECT_EQ(listed(b, TZ_connection_get_instance_statelocks,
                   [&](const _TZ_InstanceStateLock& l) { return who[l.tze_id] + text(l.state_id, l.lock_type); }),
            sorted({user + " 0 2", other.name() + " 0 2", other.name() + " 4294967296 3"}));
  EXPECT_EQ(listed(a, TZ_connection_get_instance_tablelocks,
                   [&](const _TZ_InstanceTableLock& l) {
                     return who[l.tze_id] + text(l.registration_id, l.lock_type);
                   }),
            sorted({user + " " + reg + " 1", other.name() + " " + reg + " 1"}));
  // Object locks carry their holder's connection and user; version locks are the object locks on versions.
  EXPECT_EQ(listed(a, TZ_connection_get_instance_objectlocks,
                   [&](const _TZ_ObjectLockInfo& l) {
                     return who[l.tze_id] + " " + narrow(l.owner) +
                            text(l.object_id, l.object_type, l.application_id, l.lock_type);
                   }),
            sorted({user + " " + user + " 1 7 1 0", other.name() + " " + other.name() + " 5 1 999 1"}));
  EXPECT_EQ(listed(a, TZ_connection_get_instance_versionlocks,
                   [&](const _TZ_InstanceVersionLock& l) { return who[l.tze_id] + text(l.version_id, l.lock_type); }),
            std::vector<std::string>{other.name() + " 5 1"});
  // Statistics: one entry for each of the two connections.
  const auto counters =
      listed(b, TZ_connection_get_instance_statistics, [&](const _TZ_InstanceStatistics& s) { return who[s.tze_id]; });
  EXPECT_EQ(std::count(counters.begin(), counters.end(), user), 1);
  EXPECT_EQ(std::count(counters.begin(), counters.end(), other.name()), 1);
}

// A user releases only its own locks: freeing one it does not hold answers -48, freeing all of its own leaves the
// other user's, and the list shows them untouched.
TEST_F(Locks, NoUserFreesAnotherUsersLock) {
  const double area[4] = {0, 0, 10, 10};
  ASSERT_EQ(lock(a, kE, area), 0);
  ASSERT_EQ(TZ_table_lock(a, "parcels", kTableE), 0);
  EXPECT_EQ(TZ_layer_free_lock(b, theirs.c_str(), "shape"), TZE_NO_LOCKS);
  EXPECT_EQ(TZ_table_free_lock(b, theirs.c_str()), TZE_NO_LOCKS);
  EXPECT_EQ(TZ_connection_free_all_locks(b), 0);
  EXPECT_EQ(layer_locks(b), (std::vector<std::string>{user + " 1 0 0 10 10"}));
  EXPECT_EQ(count("SELECT count(*) FROM tze.table_locks"), 1);
  EXPECT_EQ(lock(b, kS, area), TZE_LOCK_CONFLICT);
  EXPECT_EQ(TZ_table_lock(b, theirs.c_str(), kTableS), TZE_LOCK_CONFLICT);
}

}  // namespace
