// object_locks_dbtest.cpp: object locks of two live connections: conflicts by type, key and automatic kind,
// refused requests that keep the old lock, dead holders, caller checks, finds by example and the display.
#include "schema/object_locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lock_test_session.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Two sessions, sa and sb, compete for the same lock table, with a and b as the connections whose
// logs explain a failure. The tests check both return codes and stored rows, because a refused
// request must also leave the table as it was.
class ObjectLocks : public TwoLockSessions {
 protected:
  // The lock rows as "tze/object/type/application/autolock/lock type", ordered.
  std::vector<std::string> rows() {
    // The order is that of the joined text, not of the numeric ids: a holder 10 can sort before a
    // holder 9. Only rows of a single holder have a predictable order.
    return db.query("SELECT tze_id || '/' || object_id || '/' || object_type || '/' || application_id || '/' || "
                    "autolock || '/' || lock_type FROM tze.object_locks ORDER BY 1");
  }
  // The lock type stays 0 here because the add call takes it as a separate argument.
  static _SM_ObjectLockRecord key(const LockSession& s, int object, int type = 1, int application = 999) {
    return {s.id(), object, type, application, 0};
  }
};

TEST_F(ObjectLocks, ConflictsFollowTypeKeyAndAutomaticKind) {
  struct Case {
    const char* what;
    int held, asked_object, asked_application, asked, want;
  };
  // sa always holds object 5 of type 1 under application 999. Asking for shared on that key while
  // sa is exclusive conflicts, but the same request under application 1001 is a different key and
  // is granted.
  const Case cases[] = {
      {"two shared locks", SM_OBJECT_LOCK_SHARED, 5, 999, SM_OBJECT_LOCK_SHARED, 0},
      {"shared over exclusive", SM_OBJECT_LOCK_EXCLUSIVE, 5, 999, SM_OBJECT_LOCK_SHARED, TZE_LOCK_CONFLICT},
      {"automatic over shared", SM_OBJECT_LOCK_SHARED, 5, 999, SM_OBJECT_LOCK_AUTO_EXCLUSIVE, TZE_LOCK_CONFLICT},
      {"another application", SM_OBJECT_LOCK_EXCLUSIVE, 5, 1001, SM_OBJECT_LOCK_SHARED, 0},
      {"another object", SM_OBJECT_LOCK_EXCLUSIVE, 6, 999, SM_OBJECT_LOCK_EXCLUSIVE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _SM_ObjectLockRecord held = key(sa, 5), asked = key(sb, c.asked_object, 1, c.asked_application);
    ASSERT_EQ(SM_object_lock_add(sa.handle, &held, c.held), 0) << a.log();
    EXPECT_EQ(SM_object_lock_add(sb.handle, &asked, c.asked), c.want) << b.log();
    // A granted request adds a second row; a refused one leaves just the holder's.
    EXPECT_EQ(rows().size(), c.want == 0 ? 2u : 1u);
    // Each case reuses sa's key, so both sessions must be emptied first. Deleting all locks of a
    // user that holds none returns 0, as happens for sb after a conflict.
    ASSERT_EQ(SM_object_locks_delete_user(sa.handle, sa.id()), 0);
    ASSERT_EQ(SM_object_locks_delete_user(sb.handle, sb.id()), 0);
    EXPECT_TRUE(rows().empty());
  }
}

TEST_F(ObjectLocks, OwnLocksOfBothKindsStandTogetherAndARefusalKeepsTheOldOne) {
  _SM_ObjectLockRecord mine = key(sa, 5), theirs = key(sb, 5);
  ASSERT_EQ(SM_object_lock_add(sa.handle, &mine, SM_OBJECT_LOCK_EXCLUSIVE), 0);
  // The automatic lock gets its own row beside the explicit one, and a session's own exclusive
  // lock does not block it.
  ASSERT_EQ(SM_object_lock_add(sa.handle, &mine, SM_OBJECT_LOCK_AUTO_EXCLUSIVE), 0);
  ASSERT_EQ(SM_object_lock_add(sa.handle, &mine, SM_OBJECT_LOCK_SHARED), 0);  // replaces the explicit row
  std::string id = std::to_string(sa.id());
  EXPECT_EQ(rows(), (std::vector<std::string>{id + "/5/1/999/N/S", id + "/5/1/999/Y/E"}));
  // The last argument picks the automatic row. While that exclusive row stood, sb's shared request
  // below would conflict.
  ASSERT_EQ(SM_object_lock_delete(sa.handle, &mine, 1), 0);

  ASSERT_EQ(SM_object_lock_add(sb.handle, &theirs, SM_OBJECT_LOCK_SHARED), 0);
  // Raising shared to exclusive fails because sb also holds shared. The old shared row must
  // survive the refusal.
  EXPECT_EQ(SM_object_lock_add(sa.handle, &mine, SM_OBJECT_LOCK_EXCLUSIVE), TZE_LOCK_CONFLICT);
  std::vector<std::string> now = rows();
  EXPECT_EQ(now.size(), 2u);
  // Searched for rather than compared by position, since the order of two holders depends on their
  // ids as text.
  EXPECT_NE(std::find(now.begin(), now.end(), id + "/5/1/999/N/S"), now.end());
  EXPECT_EQ(SM_object_lock_delete(sa.handle, &mine, 0), 0);
  // Deleting one named lock that is gone is an error, unlike deleting all locks of a user.
  EXPECT_EQ(SM_object_lock_delete(sa.handle, &mine, 0), TZE_NO_LOCKS);
  EXPECT_EQ(SM_object_lock_add(sa.handle, &mine, 3), TZE_INVALID_PARAM_VALUE);
}

TEST_F(ObjectLocks, GoneHoldersCallerChecksAndReadOnly) {
  db.exec(gone_process_row(9001));
  // Two kinds of dead holder: 9001 has a process row left by a gone backend, 9002 has no process
  // row. Both exclusive locks, explicit and automatic, must give way to the add below.
  db.exec("INSERT INTO tze.object_locks VALUES (9001, 5, 1, 999, 'N', 'E'), (9002, 5, 1, 999, 'Y', 'E')");
  _SM_ObjectLockRecord mine = key(sa, 5);
  EXPECT_EQ(SM_object_lock_add(sa.handle, &mine, SM_OBJECT_LOCK_EXCLUSIVE), 0) << a.log();
  EXPECT_EQ(rows(), std::vector<std::string>{std::to_string(sa.id()) + "/5/1/999/N/E"});

  // A record naming another connection is refused by the routines.
  TestRole role("olockuser");
  LayerConnection other{db, role.name(), role.password()};
  ASSERT_TRUE(other.connected());
  EXPECT_EQ(DBS_object_lock_add(other.get(), &mine, SM_OBJECT_LOCK_SHARED), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DBS_object_lock_delete(other.get(), &mine, 0), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DBS_object_lock_delete_user(other.get(), sa.id()), TZE_NO_PERMISSIONS);
  db_lock_calls_release(other.get());

  LayerConnection c{db};
  LockSession ro;
  ro.open(c, 1);
  _SM_ObjectLockRecord ro_key = key(ro, 6);
  // Object 6 is free, so a writing session would store a second row. This session reports success
  // and stores nothing; its delete likewise leaves sa's row, hence one row at the end.
  EXPECT_EQ(SM_object_lock_add(ro.handle, &ro_key, SM_OBJECT_LOCK_EXCLUSIVE), 0);
  EXPECT_EQ(SM_object_lock_delete(ro.handle, &mine, 0), 0);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ObjectLocks, FindByExampleMatchesTheNonZeroFieldsAndDisplayNamesTheApplication) {
  // v1 and user share object 5 and type 1 and differ by application, so both can stand and only
  // the application field tells them apart.
  _SM_ObjectLockRecord v1 = key(sa, 5), v2 = key(sb, 6), tree = key(sa, -1, 2), user = key(sb, 5, 1, 1);
  ASSERT_EQ(SM_object_lock_add(sa.handle, &v1, SM_OBJECT_LOCK_SHARED), 0);
  ASSERT_EQ(SM_object_lock_add(sb.handle, &v2, SM_OBJECT_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(SM_object_lock_add(sa.handle, &tree, SM_OBJECT_LOCK_AUTO_EXCLUSIVE), 0);
  ASSERT_EQ(SM_object_lock_add(sb.handle, &user, SM_OBJECT_LOCK_SHARED), 0);

  // Returning 0 keeps the scan going.
  auto collect = [](void* ud, const _SM_ObjectLockRecord* r) {
    static_cast<std::vector<int>*>(ud)->push_back(r->object_id);
    return 0;
  };
  struct Case {
    const char* what;
    _SM_ObjectLockRecord example;
    std::vector<int> want;
  };
  // Zero in a field matches anything. The first example leaves out tree by its type 2 and user by
  // its application 1, which leaves objects 5 and 6.
  const Case cases[] = {
      {"every version", {0, 0, 1, 999, 0}, {5, 6}},
      {"an object of any application", {0, 5, 0, 0, 0}, {5, 5}},
      {"everything", {0, 0, 0, 0, 0}, {-1, 5, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> seen;
    ASSERT_EQ(SM_object_locks_find_by_example(sa.handle, &c.example, nullptr, collect, &seen), 0);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.want);
  }
  auto stop = [](_SM_ServerHandle*, void* ud, const _SM_ObjectLockRecord*) { return *static_cast<int*>(ud); };
  int code = 77;
  // A nonzero callback result ends the scan and comes back unchanged; the scan slot must be empty
  // afterwards.
  EXPECT_EQ(SM_object_locks_get_all(nullptr, sa.handle, &code, stop), 77);
  EXPECT_EQ(sa.handle->lock_scans[SM_LOCK_SCAN_OBJECT], nullptr);

  // A failing scan is an error, never "nothing found".
  db.exec("ALTER TABLE tze.object_locks RENAME TO object_locks_away");
  std::vector<int> seen;
  _SM_ObjectLockRecord all{};
  EXPECT_LT(SM_object_locks_find_by_example(sa.handle, &all, nullptr, collect, &seen), 0);
  db.exec("ALTER TABLE tze.object_locks_away RENAME TO object_locks");

  a.clear_log();
  sa.handle->error_log = a->errlog;
  // The result is the number of locks shown, here the four added above.
  EXPECT_EQ(SM_object_locks_display_used(sa.handle, nullptr), 4);
  EXPECT_NE(a.log().find("OBJECT LOCKS IN USE:\n"), std::string::npos) << a.log();
  a.clear_log();
  _SM_ObjectLockRecord r{7, -1, 2, 999, SM_OBJECT_LOCK_AUTO_EXCLUSIVE};
  SM_object_lock_display(&r, a->errlog, 0, 0);
  // Application 999 has a name of its own, while 42 falls to the general one. The argument 2 puts
  // a row number in front; 0 leaves it out.
  r.application_id = 42;
  r.lock_type = SM_OBJECT_LOCK_SHARED;
  SM_object_lock_display(&r, a->errlog, 2, 0);
  EXPECT_EQ(a.log(),
            "TZE Id:     7, Object Id:  -1, Object Type:   2 Application: [Pelmar Internal]  Lock Type: Auto Exclusive "
            "Object\n"
            "  2  TZE Id:     7, Object Id:  -1, Object Type:   2 Application: [Other]  Lock Type: Shared Object\n");
}

}  // namespace
