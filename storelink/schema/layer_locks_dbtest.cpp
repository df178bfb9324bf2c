// layer_locks_dbtest.cpp: layer locks of two live connections: conflicts by type and area, replacement of a
// connection's own lock, automatic locks covered by Update Layer, release, modification, dead holders, caller
// checks, read-only handles, scans and their display.
#include "schema/layer_locks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lock_test_session.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Takes layer locks from competing sessions and compares the outcome with two records of it: the
// rows of tze.layer_locks, read back as text, and the handle's local list, whose in_table flag
// tells whether an entry has a row of its own. Some tests go below the handle, to the DBS_ calls
// or the SQL routine, to check the table side alone. Expected strings depend on the helpers'
// order: rows by connection id, local entries newest first.
HxSystemEnvelope box(int64_t minx, int64_t miny, int64_t maxx, int64_t maxy) { return {minx, miny, maxx, maxy}; }

class LayerLocks : public TwoLockSessions {
 protected:
  // The rows of the lock table as "tze/layer/autolock/type/minx,miny,maxx,maxy", ordered.
  std::vector<std::string> rows() {
    // Concatenating a NULL coordinate makes the whole area text NULL, so coalesce shows a lock
    // without an area as '-'.
    return db.query(
        "SELECT tze_id || '/' || layer_id || '/' || autolock || '/' || lock_type || '/' || "
        "coalesce(minx || ',' || miny || ',' || maxx || ',' || maxy, '-') FROM tze.layer_locks "
        "ORDER BY tze_id, layer_id, autolock, lock_type");
  }
  // The local list as "layer/type:in_table", newest first.
  static std::string local(const LockSession& s) {
    // An update layer lock with a row reads "5/1:1"; an automatic lock without one reads "5/4:0".
    return local_list(s.handle->layer_locks, [](const _SM_LayerLockEntry* e) {
      return std::pair{e->layer_id, e->lock_type};
    });
  }
};

// The first session holds a lock on layer 5 and the second asks for another. Whole-layer cases
// pass a zeroed envelope, which must not count as an area at the origin: the shared layer lock
// still conflicts with an update at 100 to 200.
TEST_F(LayerLocks, ConflictsFollowTypeAreaAndLayer) {
  struct Case {
    const char* what;
    int held_type;
    HxSystemEnvelope held;
    int layer;
    int asked_type;
    HxSystemEnvelope asked;
    int want;
  };
  const Case cases[] = {
      {"disjoint areas", SM_LAYER_LOCK_UPDATE_AREA, box(0, 0, 10, 10), 5, SM_LAYER_LOCK_SHARED_AREA,
       box(11, 11, 20, 20), 0},
      {"touching areas overlap", SM_LAYER_LOCK_UPDATE_AREA, box(0, 0, 10, 10), 5, SM_LAYER_LOCK_SHARED_AREA,
       box(10, 10, 20, 20), TZE_LOCK_CONFLICT},
      {"two shared locks", SM_LAYER_LOCK_SHARED_LAYER, {}, 5, SM_LAYER_LOCK_SHARED_AREA, box(-5, -5, 5, 5), 0},
      {"update inside a shared layer", SM_LAYER_LOCK_SHARED_LAYER, {}, 5, SM_LAYER_LOCK_UPDATE_AREA,
       box(100, 100, 200, 200), TZE_LOCK_CONFLICT},
      {"whole layer over an update area", SM_LAYER_LOCK_UPDATE_AREA, box(0, 0, 10, 10), 5,
       SM_LAYER_LOCK_SHARED_LAYER, {}, TZE_LOCK_CONFLICT},
      {"automatic lock inside an update area", SM_LAYER_LOCK_UPDATE_AREA, box(0, 0, 10, 10), 5,
       SM_LAYER_LOCK_AUTO_AREA, box(2, 2, 3, 3), TZE_LOCK_CONFLICT},
      {"another layer", SM_LAYER_LOCK_UPDATE_LAYER, {}, 6, SM_LAYER_LOCK_UPDATE_LAYER, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(SM_lock_add(sa.handle, 5, c.held_type, &c.held), 0) << a.log();
    EXPECT_EQ(SM_lock_add(sb.handle, c.layer, c.asked_type, &c.asked), c.want) << b.log();
    // A refused request must add no row, so only the holder's remains.
    EXPECT_EQ(rows().size(), c.want == 0 ? 2u : 1u);
    // Both sessions drop their locks so that the next case starts from an empty table; a leftover
    // lock could decide its result.
    ASSERT_EQ(SM_locks_delete_user(sa.handle, sa.id()), 0);
    ASSERT_EQ(SM_locks_delete_user(sb.handle, sb.id()), 0);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(local(sa), "");
  }
}

TEST_F(LayerLocks, ExplicitRequestReplacesOwnLockOnlyWhenGranted) {
  // The update up to 25 overlaps the other session's area, which starts at 20, while the shared
  // area ends at 10 and leaves room for it.
  HxSystemEnvelope shared = box(0, 0, 10, 10), other = box(20, 20, 30, 30), wider = box(0, 0, 25, 25);
  ASSERT_EQ(SM_lock_add(sa.handle, 5, SM_LAYER_LOCK_SHARED_LAYER, nullptr), 0);
  // The connection's own shared lock does not conflict with its update request; the new lock takes
  // its place, leaving one row and one entry.
  ASSERT_EQ(SM_lock_add(sa.handle, 5, SM_LAYER_LOCK_UPDATE_LAYER, nullptr), 0);
  EXPECT_EQ(rows(), std::vector<std::string>{row_of(sa, 5, "N", "E", "-")});
  EXPECT_EQ(local(sa), "5/1:1");

  // Going down from the whole layer to an area is also a replacement, and it is what lets the
  // second session lock 20 to 30 next.
  ASSERT_EQ(SM_lock_add(sa.handle, 5, SM_LAYER_LOCK_SHARED_AREA, &shared), 0);
  ASSERT_EQ(SM_lock_add(sb.handle, 5, SM_LAYER_LOCK_UPDATE_AREA, &other), 0);
  // A refused request leaves the connection's lock as it was, in the table and in its list.
  EXPECT_EQ(SM_lock_add(sa.handle, 5, SM_LAYER_LOCK_UPDATE_AREA, &wider), TZE_LOCK_CONFLICT);
  EXPECT_EQ(rows(), (std::vector<std::string>{row_of(sa, 5, "N", "S", "0,0,10,10"),
                                              row_of(sb, 5, "N", "E", "20,20,30,30")}));
  EXPECT_EQ(local(sa), "5/2:1");
}

TEST_F(LayerLocks, AutomaticLockCoveredByUpdateLayerHasNoRowUntilTheLayerLockGoes) {
  HxSystemEnvelope area = box(1, 1, 2, 2);
  ASSERT_EQ(SM_lock_add(sa.handle, 5, SM_LAYER_LOCK_UPDATE_LAYER, nullptr), 0);
  // The update layer lock already keeps others out, so the automatic lock is noted only locally,
  // with in_table 0.
  ASSERT_EQ(SM_autolock_add(sa.handle, 5, &area), 0);
  EXPECT_EQ(local(sa), "5/4:0 5/1:1");
  EXPECT_EQ(rows().size(), 1u);
  // Released while covered: only the local entry goes.
  EXPECT_EQ(SM_autolock_delete(sa.handle, 5), 0);
  EXPECT_EQ(local(sa), "5/1:1");
  EXPECT_EQ(rows().size(), 1u);

  // The layer lock goes while a covered automatic lock exists: that lock gets its row first.
  ASSERT_EQ(SM_autolock_add(sa.handle, 5, &area), 0);
  // The order matters: were the layer lock deleted before the automatic lock had its row, another
  // connection could lock the area in between.
  EXPECT_EQ(SM_lock_delete(sa.handle, 5), 0) << a.log();
  EXPECT_EQ(rows(), std::vector<std::string>{row_of(sa, 5, "Y", "E", "1,1,2,2")});
  EXPECT_EQ(local(sa), "5/4:1");
  // With in_table now 1, the release has to delete the row as well as the local entry.
  EXPECT_EQ(SM_autolock_delete(sa.handle, 5), 0);
  EXPECT_TRUE(rows().empty());

  // After the connection freed all its locks, an automatic lock is no longer covered.
  ASSERT_EQ(SM_lock_add(sa.handle, 5, SM_LAYER_LOCK_UPDATE_LAYER, nullptr), 0);
  ASSERT_EQ(SM_locks_delete_user(sa.handle, sa.id()), 0);
  ASSERT_EQ(SM_autolock_add(sa.handle, 5, &area), 0);
  // Freeing the locks must also empty the local list; a stale update layer entry would make this
  // lock look covered and leave it without a row.
  EXPECT_EQ(local(sa), "5/4:1");
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(LayerLocks, ReleasingOrChangingWhatIsNotHeldAnswersNoLocks) {
  EXPECT_EQ(SM_lock_delete(sa.handle, 5), TZE_NO_LOCKS);
  EXPECT_EQ(SM_autolock_delete(sa.handle, 5), TZE_NO_LOCKS);
  EXPECT_EQ(SM_lock_modify(sa.handle, 5, SM_LAYER_LOCK_SHARED_LAYER, nullptr), TZE_NO_LOCKS);
  // Called directly, the table routine finds no row to delete and gives the same answer without
  // consulting a local list.
  EXPECT_EQ(DBS_layer_lock_delete(a.get(), sa.id(), 5, 0), TZE_NO_LOCKS);
  EXPECT_EQ(SM_lock_add(sa.handle, 5, 7, nullptr), TZE_INVALID_PARAM_VALUE);
}

TEST_F(LayerLocks, ModifyChangesTheRowOrKeepsItOnConflict) {
  // The moved area ends at 55 and so runs into the other session's update area, which starts at
  // 50.
  HxSystemEnvelope mine = box(0, 0, 10, 10), theirs = box(50, 50, 60, 60), moved = box(40, 40, 55, 55);
  ASSERT_EQ(SM_lock_add(sa.handle, 5, SM_LAYER_LOCK_SHARED_AREA, &mine), 0);
  ASSERT_EQ(SM_lock_add(sb.handle, 5, SM_LAYER_LOCK_UPDATE_AREA, &theirs), 0);
  EXPECT_EQ(SM_lock_modify(sa.handle, 5, SM_LAYER_LOCK_SHARED_AREA, &moved), TZE_LOCK_CONFLICT);
  // The first session's row sorts first because its connection id is the lower one.
  EXPECT_EQ(rows()[0], row_of(sa, 5, "N", "S", "0,0,10,10"));
  EXPECT_EQ(SM_lock_modify(sa.handle, 5, SM_LAYER_LOCK_UPDATE_LAYER, nullptr), TZE_LOCK_CONFLICT);
  HxSystemEnvelope far = box(-30, -30, -20, -20);
  // A granted change can replace type and area together: shared becomes update, and the box moves
  // clear of the other lock.
  EXPECT_EQ(SM_lock_modify(sa.handle, 5, SM_LAYER_LOCK_UPDATE_AREA, &far), 0);
  EXPECT_EQ(rows()[0], row_of(sa, 5, "N", "E", "-30,-30,-20,-20"));
  EXPECT_EQ(local(sa), "5/2:1");  // the local entry keeps what was taken
}

TEST_F(LayerLocks, AreasReadBackWithSignAndAreClampedOutwardToInt32) {
  HxSystemEnvelope negative = box(-7, -8, -1, -2), huge = box(-5000000000LL, 3, 4, 9000000000LL);
  ASSERT_EQ(SM_lock_add(sa.handle, 1, SM_LAYER_LOCK_SHARED_AREA, &negative), 0);
  ASSERT_EQ(SM_lock_add(sa.handle, 2, SM_LAYER_LOCK_UPDATE_AREA, &huge), 0);
  ASSERT_EQ(SM_lock_add(sa.handle, 3, SM_LAYER_LOCK_SHARED_LAYER, nullptr), 0);
  // Another connection's area far beyond int32 still meets the clamped one.
  HxSystemEnvelope beyond = box(-8000000000LL, 5, -7000000000LL, 6);
  // Unclamped, the x ranges -8e9 to -7e9 and -5e9 to 4 would not meet. Clamped, the asked range
  // shrinks to INT32_MIN, which is also the held minimum, and y 5 to 6 lies inside 3 to INT32_MAX.
  EXPECT_EQ(SM_lock_add(sb.handle, 2, SM_LAYER_LOCK_SHARED_AREA, &beyond), TZE_LOCK_CONFLICT);

  std::vector<_SM_LayerLockRecord> seen;
  // The callback copies each record, because a record handed out by a scan need not outlive the
  // call.
  ASSERT_EQ(SM_layer_locks_get_all(nullptr, sa.handle, &seen, [](void* ud, const _SM_LayerLockRecord* r) {
              static_cast<std::vector<_SM_LayerLockRecord>*>(ud)->push_back(*r);
              return 0;
            }),
            0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].lock_type, SM_LAYER_LOCK_SHARED_AREA);
  EXPECT_EQ(std::vector<int64_t>({seen[0].minx, seen[0].miny, seen[0].maxx, seen[0].maxy}),
            std::vector<int64_t>({-7, -8, -1, -2}));
  EXPECT_EQ(seen[1].lock_type, SM_LAYER_LOCK_UPDATE_AREA);
  EXPECT_EQ(std::vector<int64_t>({seen[1].minx, seen[1].miny, seen[1].maxx, seen[1].maxy}),
            std::vector<int64_t>({INT32_MIN, 3, 4, INT32_MAX}));
  EXPECT_EQ(seen[2].lock_type, SM_LAYER_LOCK_SHARED_LAYER);
  // A whole-layer lock reads back with minimum above maximum, so code that uses the coordinates
  // must look at lock_type first.
  EXPECT_EQ(std::vector<int64_t>({seen[2].minx, seen[2].miny, seen[2].maxx, seen[2].maxy}),
            std::vector<int64_t>({2147483647, 2147483647, 0, 0}));
}

TEST_F(LayerLocks, ConflictTestRemovesLocksOfGoneConnections) {
  // A row of a connection whose backend is gone, and one of a connection that never had a process row.
  db.exec(gone_process_row(9001));
  // The layer 6 row does not conflict with the request, yet it must go too: cleanup covers all
  // locks of a gone connection, along with its process row.
  db.exec("INSERT INTO tze.layer_locks VALUES (9001, 5, 'N', 'E', NULL, NULL, NULL, NULL),"
          "(9002, 5, 'N', 'E', 0, 0, 1, 1), (9001, 6, 'N', 'S', NULL, NULL, NULL, NULL)");
  EXPECT_EQ(SM_lock_add(sa.handle, 5, SM_LAYER_LOCK_UPDATE_LAYER, nullptr), 0) << a.log();
  EXPECT_EQ(rows(), std::vector<std::string>{row_of(sa, 5, "N", "E", "-")});
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.process_information WHERE tze_id = 9001"),
            std::vector<std::string>{"0"});
  // A live holder stops the test, also for the routine alone.
  EXPECT_EQ(db.query("SELECT tze.check_layer_lock_conflicts(" + std::to_string(sb.id()) +
                     ", 5, 'N', 'S', NULL, NULL, NULL, NULL)"),
            std::vector<std::string>{"1"});
}

TEST_F(LayerLocks, RoutinesActOnlyForTheCallersOwnConnection) {
  TestRole role("lockuser");
  LayerConnection other{db, role.name(), role.password()};
  ASSERT_TRUE(other.connected());
  // Someone else's connection id: refused for every writer.
  EXPECT_EQ(DBS_layer_lock_add(other.get(), sa.id(), 5, SM_LAYER_LOCK_SHARED_LAYER, nullptr), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DBS_layer_lock_delete_user(other.get(), sa.id()), TZE_NO_PERMISSIONS);
  // A real row is needed here, so that the refused delete has something it could have removed.
  ASSERT_EQ(SM_lock_add(sa.handle, 5, SM_LAYER_LOCK_SHARED_LAYER, nullptr), 0);
  EXPECT_EQ(DBS_layer_lock_delete(other.get(), sa.id(), 5, 0), TZE_NO_PERMISSIONS);
  EXPECT_EQ(rows().size(), 1u);
  // Frees the calls kept for this connection while it is still open.
  db_lock_calls_release(other.get());
}

TEST_F(LayerLocks, ReadOnlyHandleTakesNoLock) {
  LayerConnection c{db};
  LockSession ro;
  ro.open(c, 1);
  HxSystemEnvelope area = box(0, 0, 1, 1);
  // Each call reports success without doing anything. Even modify and delete answer 0, where a
  // writable handle holding nothing gets TZE_NO_LOCKS.
  EXPECT_EQ(SM_lock_add(ro.handle, 5, SM_LAYER_LOCK_UPDATE_LAYER, nullptr), 0);
  EXPECT_EQ(SM_autolock_add(ro.handle, 5, &area), 0);
  EXPECT_EQ(SM_lock_modify(ro.handle, 5, SM_LAYER_LOCK_SHARED_LAYER, nullptr), 0);
  EXPECT_EQ(SM_lock_delete(ro.handle, 5), 0);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(local(ro), "");
}

TEST_F(LayerLocks, ScansStopOnTheCallbackAndDisplayTheLocks) {
  HxSystemEnvelope area = box(-1, 2, 3, 4);
  ASSERT_EQ(SM_lock_add(sa.handle, 5, SM_LAYER_LOCK_SHARED_AREA, &area), 0);
  ASSERT_EQ(SM_lock_add(sb.handle, 5, SM_LAYER_LOCK_SHARED_LAYER, nullptr), 0);
  ASSERT_EQ(SM_lock_add(sb.handle, 6, SM_LAYER_LOCK_UPDATE_LAYER, nullptr), 0);

  // The lambda captures nothing so that it converts to a plain function pointer; its counter
  // travels through the user data.
  auto count = [](void* ud, const _SM_LayerLockRecord*) {
    ++*static_cast<int*>(ud);
    return 0;
  };
  int n = 0;
  EXPECT_EQ(SM_locks_find_on_layer(sa.handle, 5, nullptr, count, &n), 0);
  EXPECT_EQ(n, 2);
  // The callback's answer ends the scan and is returned; -4 counts as 0. Mode 2 after the end: -14.
  auto stop = [](void* ud, const _SM_LayerLockRecord*) { return *static_cast<int*>(ud); };
  int code = 77;
  EXPECT_EQ(SM_locks_find_on_layer(sa.handle, 5, nullptr, stop, &code), 77);
  code = TZE_FINISHED;
  EXPECT_EQ(SM_locks_find_on_layer(sa.handle, 5, nullptr, stop, &code), 0);
  _SM_LayerLockRecord rec{};
  // Mode 2 can only continue a scan kept in the slot, and an ended scan leaves the slot null.
  EXPECT_EQ(DBS_layer_lock_scan(a.get(), 2, nullptr, &rec, &sa.handle->lock_scans[0]), TZE_OUT_OF_CONTEXT);

  a.clear_log();
  // Sends the handle's listing to the log that is read back below.
  sa.handle->error_log = a->errlog;
  EXPECT_EQ(SM_locks_display_used(sa.handle, nullptr), 3);
  std::string shown = a.log();
  EXPECT_NE(shown.find("LOCKS IN USE:\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Map Layer:   5, Lock Type: Shared Area\n    Lock Area: minx: -1, miny: 2, maxx: 3, maxy: 4\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Map Layer:   6, Lock Type: Update Layer\n"), std::string::npos) << shown;
  // This callback gets no user data, so the counter is static, and it is reset because a static
  // keeps its value if the test runs again in one process.
  static int listed = 0;
  listed = 0;
  // The answers 1, 2 and 3 do not stop the listing, unlike those of a find callback.
  EXPECT_EQ(SM_locks_display_used(sa.handle, [](const _SM_LayerLockRecord*) { return ++listed; }), 3);
  EXPECT_EQ(listed, 3);

  a.clear_log();
  _SM_LayerLockRecord r{7, 5, SM_LAYER_LOCK_AUTO_AREA, 1, 2, 3, 4};
  SM_lock_display(&r, a->errlog, 12, 0);
  // The number 12 fills three columns followed by two spaces, and with a last argument of 0 the
  // area 1, 2, 3, 4 is not printed.
  EXPECT_EQ(a.log(), " 12  TZE Id:     7, Map Layer:   5, Lock Type: Auto Area\n");
}

}  // namespace
