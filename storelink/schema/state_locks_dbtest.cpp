// state_locks_dbtest.cpp: state locks of two live connections: conflicts by type, state and tree, automatic
// locks covered by the connection's own locks, refused requests that keep the old lock, State Marks, dead
// holders, caller checks, scans and their display.
#include "schema/state_locks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lock_test_session.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// The fixture works with two sessions, sa and sb, on connections a and b, so one can hold a lock
// while the other asks for it. Tests look at two places after a call: the tze.state_locks table
// through rows(), and the handle's own list through local(). The two may differ on purpose, since
// an automatic lock covered by a stronger one lives only in the list. The numbers in the expected
// texts are lock types: 2 shared state, 3 exclusive state, 4 automatic shared, 5 automatic
// exclusive.
class StateLocks : public TwoLockSessions {
 protected:
  // The lock rows as "tze/state/autolock/type", ordered.
  std::vector<std::string> rows() {
    // Sorting by tze_id first means the tests that list sa's row before sb's rely on sa having the
    // lower id. The text has to match what row_of builds, for example "N" and "S" for an explicit
    // shared lock.
    return db.query("SELECT tze_id || '/' || state_id || '/' || autolock || '/' || lock_type FROM tze.state_locks "
                    "ORDER BY tze_id, state_id, autolock, lock_type");
  }
  // The local list as "state/type:in_table", newest first.
  static std::string local(const LockSession& s) {
    return local_list(s.handle->state_locks, [](const _SM_StateLockEntry* e) {
      return std::pair{e->lock.state_id, e->lock.lock_type};
    });
  }
};

TEST_F(StateLocks, ConflictsFollowTypeStateAndTree) {
  // sa takes held on held_state first, then sb asks for asked on asked_state; want is the code sb
  // must get, 0 when granted.
  struct Case {
    const char* what;
    int held, held_state, asked, asked_state, want;
  };
  const Case cases[] = {
      {"two shared locks", SM_STATE_LOCK_SHARED_STATE, 7, SM_STATE_LOCK_SHARED_STATE, 7, 0},
      {"exclusive over shared", SM_STATE_LOCK_SHARED_STATE, 7, SM_STATE_LOCK_EXCLUSIVE_STATE, 7, TZE_LOCK_CONFLICT},
      {"automatic shared over exclusive", SM_STATE_LOCK_EXCLUSIVE_STATE, 7, SM_STATE_LOCK_AUTO_SHARED_STATE, 7,
       TZE_LOCK_CONFLICT},
      {"another state", SM_STATE_LOCK_EXCLUSIVE_STATE, 7, SM_STATE_LOCK_EXCLUSIVE_STATE, 8, 0},
      {"exclusive tree over a lock on any state", SM_STATE_LOCK_SHARED_STATE, 7, SM_STATE_LOCK_EXCLUSIVE_TREE, 1,
       TZE_LOCK_CONFLICT},
      {"any lock under an exclusive tree", SM_STATE_LOCK_EXCLUSIVE_TREE, 1, SM_STATE_LOCK_SHARED_STATE, 9,
       TZE_LOCK_CONFLICT},
      {"shared trees", SM_STATE_LOCK_SHARED_TREE, 1, SM_STATE_LOCK_SHARED_TREE, 1, 0},
      {"a State Mark conflicts with nothing", SM_STATE_LOCK_STATE_MARK, 7, SM_STATE_LOCK_EXCLUSIVE_TREE, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A failure here ends the test rather than the case, because without the held lock the answer
    // to sb would prove nothing.
    ASSERT_EQ(SM_state_lock_add(sa.handle, c.held_state, c.held), 0) << a.log();
    EXPECT_EQ(SM_state_lock_add(sb.handle, c.asked_state, c.asked), c.want) << b.log();
    // A granted request adds sb's row to sa's, making 2; a refused one must write nothing, so only
    // sa's row remains. The next check asks the same of sb's list, which has to stay empty after a
    // refusal.
    EXPECT_EQ(rows().size(), c.want == 0 ? 2u : 1u);
    EXPECT_EQ(local(sb), c.want == 0 ? std::to_string(c.asked_state) + "/" + std::to_string(c.asked) + ":1" : "");
    ASSERT_EQ(SM_state_locks_delete_user(sa.handle, sa.id()), 0);
    // After a refused case sb holds nothing, and the release of all its locks must still answer 0,
    // unlike a single release, which reports TZE_NO_LOCKS. Both cleanups are needed so that no row
    // leaks into the next case.
    ASSERT_EQ(SM_state_locks_delete_user(sb.handle, sb.id()), 0);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(local(sa), "");
  }
  // The requester's own rows on other states count against its exclusive tree request.
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_SHARED_STATE), 0);
  EXPECT_EQ(SM_state_lock_add(sa.handle, 1, SM_STATE_LOCK_EXCLUSIVE_TREE), TZE_LOCK_CONFLICT);
}

TEST_F(StateLocks, RefusedRequestKeepsTheOldLockAndGrantedOneReplacesIt) {
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_SHARED_STATE), 0);
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_SHARED_STATE), 0);  // one row, one entry
  EXPECT_EQ(local(sa), "7/2:1");
  ASSERT_EQ(SM_state_lock_add(sb.handle, 7, SM_STATE_LOCK_SHARED_STATE), 0);
  // sb's shared lock on state 7 blocks the change from shared to exclusive. The old shared lock
  // must survive in both the table and the list, or a refused upgrade would leave sa with no lock
  // at all.
  EXPECT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_EXCLUSIVE_STATE), TZE_LOCK_CONFLICT);
  EXPECT_EQ(rows(), (std::vector<std::string>{row_of(sa, 7, "N", "S"), row_of(sb, 7, "N", "S")}));
  EXPECT_EQ(local(sa), "7/2:1");

  // The last argument picks which kind of lock goes: 0 the explicit one, 1 the automatic one. With
  // sb's shared row gone, the same upgrade succeeds and the E row takes the place of sa's S row.
  ASSERT_EQ(SM_state_lock_delete(sb.handle, 7, 0), 0);
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_EXCLUSIVE_STATE), 0);
  EXPECT_EQ(rows(), std::vector<std::string>{row_of(sa, 7, "N", "E")});
  EXPECT_EQ(local(sa), "7/3:1");
  // An automatic lock that replaces the connection's other automatic row leaves one entry.
  ASSERT_EQ(SM_state_lock_add(sb.handle, 8, SM_STATE_LOCK_AUTO_SHARED_STATE), 0);
  ASSERT_EQ(SM_state_lock_add(sb.handle, 8, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE), 0);
  EXPECT_EQ(local(sb), "8/5:1");
  EXPECT_EQ(SM_state_lock_delete(sb.handle, 8, 1), 0);
  EXPECT_EQ(SM_state_lock_delete(sb.handle, 8, 1), TZE_NO_LOCKS);
  // sb's explicit lock on state 7 was released earlier in this test, so a second release finds
  // nothing to remove.
  EXPECT_EQ(SM_state_lock_delete(sb.handle, 7, 0), TZE_NO_LOCKS);
  EXPECT_EQ(SM_state_lock_add(sa.handle, 7, 7), TZE_INVALID_PARAM_VALUE);
}

TEST_F(StateLocks, AutomaticLocksCoveredByTheConnectionsOwnLocks) {
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_EXCLUSIVE_STATE), 0);
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_AUTO_SHARED_STATE), 0);
  // The automatic shared lock is newest and ends in 0 because the exclusive lock of the same
  // connection already covers it; only the explicit entry ends in 1, and the table holds that
  // single row.
  EXPECT_EQ(local(sa), "7/4:0 7/3:1");
  EXPECT_EQ(rows(), std::vector<std::string>{row_of(sa, 7, "N", "E")});
  // Released without a table call: the explicit row stays.
  ASSERT_EQ(SM_state_lock_delete(sa.handle, 7, 1), 0);
  EXPECT_EQ(local(sa), "7/3:1");
  EXPECT_EQ(rows().size(), 1u);

  // Releasing the explicit lock gives the covered Auto Shared State its own row first.
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_AUTO_SHARED_STATE), 0);
  // The order matters inside this release: if the explicit row went before the covered lock had
  // its own row, another connection could take state 7 in between. Afterwards the entry changes
  // from 7/4:0 to 7/4:1 and the row reads Y and S.
  ASSERT_EQ(SM_state_lock_delete(sa.handle, 7, 0), 0);
  EXPECT_EQ(local(sa), "7/4:1");
  EXPECT_EQ(rows(), std::vector<std::string>{row_of(sa, 7, "Y", "S")});
  // An automatic exclusive lock covers a shared one: nothing is written.
  ASSERT_EQ(SM_state_lock_delete(sa.handle, 7, 1), 0);
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE), 0);
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_AUTO_SHARED_STATE), 0);
  EXPECT_EQ(local(sa), "7/5:1");

  // A covered lock whose own row would conflict is dropped, and the explicit lock still goes.
  ASSERT_EQ(SM_state_lock_delete(sa.handle, 7, 1), 0);
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_SHARED_STATE), 0);
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_AUTO_SHARED_STATE), 0);
  // The direct insert skips the conflict test, which would have refused sb an exclusive lock
  // beside sa's shared one. It sets up the case in which the covered automatic lock cannot get a
  // row of its own when the explicit lock goes.
  db.exec("INSERT INTO tze.state_locks VALUES (" + std::to_string(sb.id()) + ", 7, 'N', 'E')");
  ASSERT_EQ(SM_state_lock_delete(sa.handle, 7, 0), 0);
  EXPECT_EQ(local(sa), "");
  EXPECT_EQ(rows(), std::vector<std::string>{row_of(sb, 7, "N", "E")});
}

TEST_F(StateLocks, StateMarksStayUntilTheConnectionEndsAndAreFoundByQuery) {
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_STATE_MARK), 0);
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_STATE_MARK), 0);
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_AUTO_EXCLUSIVE_STATE), 0);  // a mark covers nothing
  // Marking twice leaves one M row. The automatic exclusive lock is written as its own row because
  // the mark does not cover it, and E sorts before M.
  EXPECT_EQ(rows(), (std::vector<std::string>{row_of(sa, 7, "Y", "E"), row_of(sa, 7, "Y", "M")}));
  EXPECT_EQ(SM_state_is_marked(sb.handle, 7), 1);
  EXPECT_EQ(SM_state_is_marked(sb.handle, 8), 0);
  // Single releases never take the mark.
  EXPECT_EQ(SM_state_lock_delete(sa.handle, 7, 1), 0);
  EXPECT_EQ(SM_state_lock_delete(sa.handle, 7, 1), TZE_NO_LOCKS);
  EXPECT_EQ(rows(), std::vector<std::string>{row_of(sa, 7, "Y", "M")});
  // The listing leaves marks out.
  ASSERT_EQ(SM_state_lock_add(sb.handle, 8, SM_STATE_LOCK_SHARED_STATE), 0);
  a.clear_log();
  // The display is called with a null target and its text is read back through a.log(), so the
  // handle's error_log is pointed at that log first.
  sa.handle->error_log = a->errlog;
  EXPECT_EQ(SM_state_locks_display_used(sa.handle, nullptr), 1);
  // The id is right-aligned in five columns: an id of 42 gets three spaces before it. The pad is
  // computed here because the id differs from run to run.
  EXPECT_EQ(a.log(), "STATE LOCKS IN USE:\nTZE Id: " + std::string(5 - std::to_string(sb.id()).size(), ' ') +
                         std::to_string(sb.id()) + ", State:   8, Lock Type: Shared State\n");

  // A failed query is an error, never "not marked".
  ASSERT_EQ(DBS_state_is_marked(b.get(), -1, nullptr), 0);  // the kept query goes, so the next one prepares
  db.exec("ALTER TABLE tze.state_locks RENAME TO state_locks_away");
  EXPECT_LT(SM_state_is_marked(sb.handle, 7), 0);
  db.exec("ALTER TABLE tze.state_locks_away RENAME TO state_locks");
  // With the table back under its name the same call must find the mark again, so one failed query
  // does not spoil later ones on this connection.
  EXPECT_EQ(SM_state_is_marked(sb.handle, 7), 1) << b.log();

  ASSERT_EQ(SM_state_locks_delete_user(sa.handle, sa.id()), 0);
  EXPECT_EQ(SM_state_is_marked(sb.handle, 7), 0);
  EXPECT_EQ(local(sa), "");
}

TEST_F(StateLocks, ConflictTestRemovesLocksOfGoneConnections) {
  // A holder whose backend is gone and one that never had a process row; their other locks go with them.
  db.exec(gone_process_row(9001));
  db.exec("INSERT INTO tze.state_locks VALUES (9001, 7, 'N', 'E'), (9002, 7, 'N', 'S'), (9001, 8, 'Y', 'M')");
  db.exec("INSERT INTO tze.table_locks VALUES (9001, 3, 'E')");
  // Both the E row of 9001 and the S row of 9002 would refuse this exclusive request, so a 0
  // proves that the conflict test removed them first. The checks below show that 9001 also loses
  // its mark on state 8, its table lock and its process row.
  EXPECT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_EXCLUSIVE_STATE), 0) << a.log();
  EXPECT_EQ(rows(), std::vector<std::string>{row_of(sa, 7, "N", "E")});
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.table_locks"), std::vector<std::string>{"0"});
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.process_information WHERE tze_id = 9001"),
            std::vector<std::string>{"0"});
  // sa is alive, so its exclusive row is kept and still counts against a shared request made for
  // sb.
  EXPECT_EQ(db.query("SELECT tze.check_state_lock_conflicts(" + std::to_string(sb.id()) + ", 7, 'N', 'S')"),
            std::vector<std::string>{"1"});
}

TEST_F(StateLocks, RoutinesActOnlyForTheCallersOwnConnectionAndReadOnlyTakesNone) {
  TestRole role("slockuser");
  LayerConnection other{db, role.name(), role.password()};
  ASSERT_TRUE(other.connected());
  // The other connection logs in as a different role and passes sa's id in place of its own.
  // Adding, deleting and deleting everything must each be refused, and sa's row must still be
  // there.
  EXPECT_EQ(DBS_state_lock_add(other.get(), sa.id(), 7, SM_STATE_LOCK_SHARED_STATE), TZE_NO_PERMISSIONS);
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_SHARED_STATE), 0);
  EXPECT_EQ(DBS_state_lock_delete(other.get(), sa.id(), 7, 0), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DBS_state_lock_delete_user(other.get(), sa.id()), TZE_NO_PERMISSIONS);
  EXPECT_EQ(rows().size(), 1u);
  db_lock_calls_release(other.get());

  LayerConnection c{db};
  LockSession ro;
  ro.open(c, 1);
  // A read-only session gets 0 for both calls, not an error, yet nothing is written: the one row
  // counted afterwards is sa's shared lock on state 7.
  EXPECT_EQ(SM_state_lock_add(ro.handle, 9, SM_STATE_LOCK_EXCLUSIVE_STATE), 0);
  EXPECT_EQ(SM_state_lock_delete(ro.handle, 9, 0), 0);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(StateLocks, ScansStopOnTheCallbackAndTheLocalWalkOnZero) {
  ASSERT_EQ(SM_state_lock_add(sa.handle, 7, SM_STATE_LOCK_SHARED_STATE), 0);
  ASSERT_EQ(SM_state_lock_add(sa.handle, 8, SM_STATE_LOCK_EXCLUSIVE_STATE), 0);
  ASSERT_EQ(SM_state_lock_add(sb.handle, 7, SM_STATE_LOCK_AUTO_SHARED_STATE), 0);
  std::vector<_SM_StateLockRecord> seen;
  auto collect = [](void* ud, const _SM_StateLockRecord* r) {
    static_cast<std::vector<_SM_StateLockRecord>*>(ud)->push_back(*r);
    return 0;
  };
  ASSERT_EQ(SM_state_locks_get_all(nullptr, sa.handle, &seen, collect), 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].state_id, 8);
  EXPECT_EQ(seen[1].lock_type, SM_STATE_LOCK_EXCLUSIVE_STATE);
  EXPECT_EQ(seen[2].tze_id, sb.id());
  EXPECT_EQ(seen[2].lock_type, SM_STATE_LOCK_AUTO_SHARED_STATE);
  auto stop = [](void* ud, const _SM_StateLockRecord*) { return *static_cast<int*>(ud); };
  int code = 77;
  // A nonzero answer from the callback ends the scan and becomes its result, so 77 comes back
  // unchanged. TZE_FINISHED also ends it but is turned into 0, which lets a callback stop early
  // without reporting an error.
  EXPECT_EQ(SM_state_locks_get_all(nullptr, sa.handle, &code, stop), 77);
  code = TZE_FINISHED;
  EXPECT_EQ(SM_state_locks_get_all(nullptr, sa.handle, &code, stop), 0);
  // The handle's scan slot has to be empty again even though both scans were cut short.
  EXPECT_EQ(sa.handle->lock_scans[SM_LOCK_SCAN_STATE], nullptr);

  // Newest first, until the callback answers 0.
  std::vector<int64_t> walked;
  // The local walk uses the opposite convention to the table scan: 0 stops it here. State 8 was
  // locked after state 7, so it is the only one visited.
  SM_state_locks_scan_local(
      sa.handle,
      [](const _SM_StateLockEntry* e, void* ud) {
        static_cast<std::vector<int64_t>*>(ud)->push_back(e->lock.state_id);
        return 0;
      },
      &walked);
  EXPECT_EQ(walked, std::vector<int64_t>{8});

  a.clear_log();
  // The state id is larger than 32 bits can hold, which checks that the display does not cut it
  // off.
  _SM_StateLockRecord r{7, 12345678901LL, SM_STATE_LOCK_STATE_MARK};
  SM_state_lock_display(&r, a->errlog, 3, 0);
  EXPECT_EQ(a.log(), "  3  TZE Id:     7, State: 12345678901, Lock Type: State Mark\n");
}

TEST_F(StateLocks, RecordedLockIsLocalOnly) {
  // The recorded entry ends in 1 like a lock with a row, although no row exists, so that flag
  // alone does not prove that the table holds the lock.
  ASSERT_EQ(SM_state_lock_record(sa.handle, 7, SM_STATE_LOCK_EXCLUSIVE_STATE), 0);
  EXPECT_EQ(local(sa), "7/3:1");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(SM_state_lock_record(sa.handle, 7, -1), TZE_INVALID_PARAM_VALUE);
}

}  // namespace
