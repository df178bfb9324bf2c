// layer_locks_dbtest.cpp: the layer and area lock workers over a real instance with two sessions of two users: the
// checks before the shared state in their order, the list of a layer's locks (holders, types, areas in the layer's
// coordinates, automatic locks left out), changes of an area lock, releases that only touch the caller's own locks,
// and the release of everything a connection holds.
#include "services/layer_locks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "schema/stamps.h"
#include "schema/table_locks.h"
#include "services/layers.h"
#include "services/tables.h"
#include "test_worker_session.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

constexpr int kShared = TZ_LAYER_LOCK_SHARED;
constexpr int kExclusive = TZ_LAYER_LOCK_EXCLUSIVE;

// One listed lock as text: "owner type minx miny maxx maxy".
std::string text(const LayerLockInfo& l) {
  char area[160];
  std::snprintf(area, sizeof area, " %d %g %g %g %g", l.lock_type, l.minx, l.miny, l.maxx, l.maxy);
  return narrow(l.owner) + area;
}

// Layer "a" (points, the login user's) on the worker layer's reference: false origin (-400, -400), a millionth the
// system unit. A second user may read and update it.
class LayerLockWorkers : public WorkerDb {
 protected:
  void SetUp() override {
    WorkerDb::SetUp();
    const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2), worker_column(u"name", 5, 20)};
    ASSERT_EQ(table_create(s->get(), u"a", 2, cols, u""), 0) << s->log;
    pelmar::testing::WorkerLayerDef def(u"a");
    ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->why();
    other_role = &role("ll");
    db.exec("GRANT SELECT, UPDATE ON " + schema() + ".a TO \"" + other_role->name() + "\"");
    other = std::make_unique<WorkerSession>(db, other_role->name(), other_role->password());
    ASSERT_TRUE(other->open());
    theirs = u16(user() + ".a");
  }
  void TearDown() override {
    other.reset();
    WorkerDb::TearDown();
  }
  std::vector<std::string> listed(srvr_info* server, const char16_t* table) {
    int count = -1;
    LayerLockInfo* list = nullptr;
    EXPECT_EQ(get_layer_locks(server, table, u"shape", &count, &list), 0);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(text(list[i]));
    std::free(list);
    return out;
  }
  std::string mine() const { return user(); }
  std::string their() const { return other_role->name(); }

  const TestRole* other_role = nullptr;
  std::unique_ptr<WorkerSession> other;
  std::u16string theirs;  // the table as the second user names it
};

TEST_F(LayerLockWorkers, ChecksComeInOrderBeforeAnyLock) {
  db.exec("CREATE TABLE " + schema() + ".v_src (id integer); CREATE VIEW " + schema() + ".v AS SELECT * FROM " +
          schema() + ".v_src; CREATE TABLE " + schema() + ".rl (id integer)");
  db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
          "object_flags, registration_date, minimum_id) VALUES (901, '" + db.name() + "', '" + user() +
          "', 'v', NULL, 128, 0, 1), (902, '" + db.name() + "', '" + user() + "', 'rl', 'id', 33, 0, 1)");
  ASSERT_EQ(SM_shared_registration_touch((*s)->shared, 0), 0);
  const HxShapeEnvelope area{0, 0, 1, 1};
  struct Case {
    const char* what;
    srvr_info* server;
    const char16_t* table;
    const char16_t* column;
    int type;
    int want;
  } cases[] = {
      {"a view", s->get(), u"v", u"shape", kShared, TZE_OPERATION_ON_VIEW},
      {"a table with row locking", s->get(), u"rl", u"shape", kShared, TZE_ROW_LOCKING_TABLE},
      {"an unregistered table", s->get(), u"nothere", u"shape", kShared, TZE_TABLE_NOREGISTERED},
      {"a column without a layer", s->get(), u"a", u"name", kShared, TZE_NO_LAYERS},
      {"a type other than shared and exclusive", s->get(), u"a", u"shape", 3, TZE_INVALID_PARAM_VALUE},
      {"exclusive with select and update rights", other->get(), theirs.c_str(), u"shape", kExclusive, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lock_layer(c.server, c.table, c.column, c.type), c.want) << c.what;
    EXPECT_EQ(lock_area(c.server, c.table, c.column, c.type, &area), c.want) << c.what;
  }
  EXPECT_EQ(free_all_locks(other->get()), 0);
  // With select alone only shared locks are allowed.
  db.exec("REVOKE UPDATE ON " + schema() + ".a FROM \"" + their() + "\"");
  // Rights are read again once the stamps move, as a revoke through the session moves them.
  ASSERT_EQ(SM_shared_registration_touch((*s)->shared, 0), 0);
  ASSERT_EQ(SM_layer_touch((*s)->shared, 0), 0);
  EXPECT_EQ(lock_layer(other->get(), theirs.c_str(), u"shape", kExclusive), TZE_NO_PERMISSIONS);
  EXPECT_EQ(modify_area_lock(other->get(), theirs.c_str(), u"shape", kExclusive, &area), TZE_NO_PERMISSIONS);
  EXPECT_EQ(lock_area(other->get(), theirs.c_str(), u"shape", kShared, &area), 0);
  EXPECT_EQ(listed(s->get(), u"a"), std::vector<std::string>{their() + " 2 0 0 1 1"});

  // A read-only connection: exclusive requests answer its code, shared ones 0, and nothing is locked.
  (*s)->read_only = 1;
  EXPECT_EQ(lock_layer(s->get(), u"a", u"shape", kExclusive), -5);
  EXPECT_EQ(lock_area(s->get(), u"a", u"shape", kShared, &area), 0);
  EXPECT_EQ(free_lock(s->get(), u"a", u"shape"), -5);
  (*s)->read_only = 0;
  EXPECT_EQ(listed(s->get(), u"a").size(), 1u);
}

TEST_F(LayerLockWorkers, ListShowsHoldersTypesAndAreasButNotAutomaticLocks) {
  EXPECT_TRUE(listed(s->get(), u"a").empty());
  // An area at the false origin starts at system coordinate 0: it is still listed with its area.
  const HxShapeEnvelope origin{-400, -400, -390.5, -390};
  ASSERT_EQ(lock_area(s->get(), u"a", u"shape", kShared, &origin), 0) << s->why();
  ASSERT_EQ(lock_layer(other->get(), theirs.c_str(), u"shape", kShared), 0) << other->why();
  _DB_LayerRecord layer{};
  ASSERT_EQ(get_layer_info_by_table_name(s->get(), u"a", u"shape", &layer), 0);
  // The second session's automatic lock of a write, on an area the first one does not share.
  const HxSystemEnvelope written{400000000, 400000000, 401000000, 401000000};
  ASSERT_EQ(SM_autolock_add((*other)->shared, layer.layer_id, &written), 0) << other->conn.log();
  EXPECT_EQ(listed(s->get(), u"a"), (std::vector<std::string>{mine() + " 2 -400 -400 -390.5 -390",
                                                               their() + " 2 9.9e+99 9.9e+99 -9.9e+99 -9.9e+99"}));
  EXPECT_EQ(SM_autolock_delete((*other)->shared, layer.layer_id), 0);
  free_layer_coordrefs(&layer);

  // Changing the area lock: an exclusive change meets the other's shared layer lock; a shared inside-out area
  // makes a whole-layer lock; an exclusive proper area once the other is gone.
  const HxShapeEnvelope inside_out{5, 5, 1, 1}, proper{1, 2, 3, 4};
  EXPECT_EQ(modify_area_lock(s->get(), u"a", u"shape", kExclusive, &proper), TZE_LOCK_CONFLICT);
  EXPECT_EQ((*s)->xerr.code, TZE_LOCK_CONFLICT);
  EXPECT_EQ(modify_area_lock(s->get(), u"a", u"shape", kShared, &inside_out), 0) << s->why();
  EXPECT_EQ(listed(s->get(), u"a").front(), mine() + " 2 9.9e+99 9.9e+99 -9.9e+99 -9.9e+99");
  ASSERT_EQ(free_lock(other->get(), theirs.c_str(), u"shape"), 0);
  EXPECT_EQ(modify_area_lock(s->get(), u"a", u"shape", kExclusive, &proper), 0) << s->why();
  EXPECT_EQ(listed(s->get(), u"a"), std::vector<std::string>{mine() + " 1 1 2 3 4"});
}

TEST_F(LayerLockWorkers, ReleasesTouchOnlyTheCallersOwnLocks) {
  ASSERT_EQ(lock_layer(s->get(), u"a", u"shape", kExclusive), 0) << s->why();
  // The second user holds nothing here: its release answers -48 and leaves the first one's lock.
  EXPECT_EQ(free_lock(other->get(), theirs.c_str(), u"shape"), TZE_NO_LOCKS);
  EXPECT_EQ(free_all_locks(other->get()), 0);
  EXPECT_EQ(listed(s->get(), u"a").size(), 1u);
  EXPECT_EQ(lock_layer(other->get(), theirs.c_str(), u"shape", kShared), TZE_LOCK_CONFLICT);
  EXPECT_EQ(free_lock(s->get(), u"a", u"shape"), 0);
  EXPECT_EQ(free_lock(s->get(), u"a", u"shape"), TZE_NO_LOCKS);
  EXPECT_EQ(lock_layer(other->get(), theirs.c_str(), u"shape", kShared), 0);
}

TEST_F(LayerLockWorkers, FreeingEverythingReleasesEachKindAndReportsAFailedRelease) {
  ASSERT_EQ(lock_layer(s->get(), u"a", u"shape", kExclusive), 0);
  _TZ_Registration reg{};
  ASSERT_EQ(registration_get_by_name((*s)->registry, u"a", &reg), 0);
  ASSERT_EQ(SM_table_lock_add((*s)->shared, reg.registration_id, SM_TABLE_LOCK_EXCLUSIVE), 0);
  // The table locks' routine is gone: that release fails, the others are still made.
  db.exec("ALTER FUNCTION tze.delete_user_table_lock(integer) RENAME TO gone_delete_user_table_lock");
  EXPECT_NE(free_all_locks(s->get()), 0);
  EXPECT_NE((*s)->xerr.code, 0);
  EXPECT_EQ(one("SELECT count(*) FROM tze.layer_locks"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_locks"), "1");
  db.exec("ALTER FUNCTION tze.gone_delete_user_table_lock(integer) RENAME TO delete_user_table_lock");
  EXPECT_EQ(free_all_locks(s->get()), 0) << s->why();
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_locks"), "0");
  EXPECT_EQ(lock_layer(other->get(), theirs.c_str(), u"shape", kExclusive), 0);
}

}  // namespace
