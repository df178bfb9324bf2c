// versions_dbtest.cpp: the version workers of two users' sessions over a real instance: the life of a version,
// rights by status, names, version locks and their list, the DEFAULT state id in the shared state, and refusals
// that leave no lock behind.
#include "services/versions.h"

#include <gtest/gtest.h>

#include <string>

#include "schema/object_locks.h"
#include "schema/shared_state.h"
#include "schema/state_locks.h"
#include "services/state_cache.h"
#include "test_deadline.h"
#include "test_worker_session.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// Runs the workers through two sessions on one database: s, set up by WorkerDb and called A here,
// and b for a second role. Tests act as A and use b as the other user or as the rival for a lock.
class Versions : public WorkerDb {
 protected:
  void SetUp() override {
    WorkerDb::SetUp();
    // States 5 and 6 below the base state.
    db.exec("INSERT INTO tze.state_lineages VALUES (5, 0), (5, 5), (6, 0), (6, 6)");
    db.exec("INSERT INTO tze.states (state_id, owner, creation_time, closing_time, parent_state_id, lineage_name) "
            "VALUES (5, current_user, now(), NULL, 0, 5), (6, current_user, now(), NULL, 0, 6)");
    const TestRole& r = role("vb");
    b = std::make_unique<WorkerSession>(db, r.name(), r.password());
    ASSERT_TRUE(b->open()) << b->why();
  }
  // The second session has to close before the base class takes down the database it is connected
  // to.
  void TearDown() override {
    b.reset();
    WorkerDb::TearDown();
  }
  // A's version record of that name on a state.
  static _TZ_VersionInfo record(const char16_t* name, int64_t state = 5, uint32_t status = 0) {
    // Zeroing leaves owner and parent empty, so version_create fills in the session user and looks
    // for no parent.
    _TZ_VersionInfo v{};
    TZS_wstrcpy(v.name, name);
    v.state_id = state;
    v.status = status;
    TZS_wstrcpy(v.description, u"a version");
    return v;
  }
  // Taken from the server record, the same field version_create copies the owner from.
  std::u16string a_user() { return (*s)->user_name; }
  std::u16string qualified(const char16_t* name) { return a_user() + u"." + name; }
  // Gives only the status; the refilled record is dropped, so tests that need the id or owner call
  // version_create themselves.
  int create(WorkerSession& w, const char16_t* name, uint32_t status = 0, int rule = 2) {
    _TZ_VersionInfo v = record(name, 5, status);
    return version_create(w.get(), &v, rule, 0);
  }

  std::unique_ptr<WorkerSession> b;
};

TEST_F(Versions, CreateReadAlterMoveRenameAndRemove) {
  _TZ_VersionInfo v = record(u"work");
  ASSERT_EQ(version_create(s->get(), &v, 2, 0), 0) << s->why();
  EXPECT_EQ(std::u16string(v.owner), a_user());
  EXPECT_EQ(v.state_id, 5);
  // A taken name: kept as it is it answers -177, made unique it gets a suffix.
  _TZ_VersionInfo again = record(u"work");
  EXPECT_EQ(version_create(s->get(), &again, 2, 0), TZE_VERSION_EXISTS);
  // A fresh record, because version_create writes into the one it is given even when it then
  // fails.
  again = record(u"work");
  ASSERT_EQ(version_create(s->get(), &again, 1, 0), 0) << s->why();
  EXPECT_NE(std::u16string(again.name), u"work");

  _TZ_VersionInfo got{};
  ASSERT_EQ(version_get(s->get(), u"work", &got), 0);  // no owner: the session user's
  EXPECT_EQ(got.version_id, v.version_id);
  _TZ_VersionInfo by_id{};
  ASSERT_EQ(version_get_by_id(s->get(), v.version_id, &by_id), 0);
  EXPECT_EQ(std::u16string(by_id.name), u"work");

  // v was refilled by version_create, so it carries the id, owner and name that version_alter
  // locks and reads by.
  v.status = SV_VERSION_PUBLIC;
  TZS_wstrcpy(v.description, u"now public");
  ASSERT_EQ(version_alter(s->get(), &v), 0) << s->why();
  // The worker takes the record as const, so v.state_id stays 5 after this move to 6, which the
  // next call depends on.
  ASSERT_EQ(version_alter_state(s->get(), &v, 6, 0), 0) << s->why();
  // The caller's record still names state 5: the version moved meanwhile.
  EXPECT_EQ(version_alter_state(s->get(), &v, 0, 0), TZE_VERSION_HAS_MOVED);
  ASSERT_EQ(version_alter_name(s->get(), qualified(u"work").c_str(), u"renamed"), 0) << s->why();
  ASSERT_EQ(version_get(s->get(), qualified(u"renamed").c_str(), &got), 0);
  // Status, description and state were set before the rename; finding them under the new name
  // shows that it kept the rest of the row.
  EXPECT_EQ(got.status, uint32_t(SV_VERSION_PUBLIC));
  EXPECT_EQ(got.state_id, 6);
  EXPECT_EQ(std::u16string(got.description), u"now public");
  EXPECT_EQ(version_get(s->get(), u"work", &got), TZE_VERSION_NOEXIST);

  _TZ_VersionInfo* list = nullptr;
  int count = 0;
  ASSERT_EQ(version_get_list(s->get(), u"name = 'renamed'", &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].version_id, v.version_id);
  version_free_list(count, list);
  // list still points to the freed block here, so the null check below proves that the worker
  // resets it.
  ASSERT_EQ(version_get_list(s->get(), u"name = 'none'", &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);

  ASSERT_EQ(version_remove(s->get(), u"renamed"), 0) << s->why();
  EXPECT_EQ(version_get(s->get(), u"renamed", &got), TZE_VERSION_NOEXIST);
  EXPECT_EQ(version_remove(s->get(), u"renamed"), TZE_VERSION_NOEXIST);
}

// Each row gives the codes b should get for one status. Reading a hidden version answers that it
// does not exist, whereas the changing calls find the row first and answer that rights are
// missing.
TEST_F(Versions, AnotherUserMayDoWhatTheStatusAllows) {
  ASSERT_EQ(create(*s, u"private", 0), 0) << s->why();
  ASSERT_EQ(create(*s, u"public", SV_VERSION_PUBLIC), 0) << s->why();
  ASSERT_EQ(create(*s, u"protected", SV_VERSION_PROTECTED), 0) << s->why();
  struct Case {
    const char16_t* name;
    int get, move, alter, rename, remove;
  } cases[] = {
      {u"private", TZE_VERSION_NOEXIST, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS},
      {u"public", 0, 0, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS},
      {u"protected", 0, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS},
  };
  for (const Case& c : cases) {
    const std::u16string q = qualified(c.name);
    _TZ_VersionInfo v{};
    EXPECT_EQ(version_get(b->get(), q.c_str(), &v), c.get) << narrow(c.name);
    _TZ_VersionInfo mine{};
    // Read as A because b cannot read the private version, yet the calls below need a record with
    // a valid id, owner and name.
    ASSERT_EQ(version_get(s->get(), q.c_str(), &mine), 0);
    // Only the public version really moves, from 5 to 6; for the other two the rights check comes
    // before any change.
    EXPECT_EQ(version_alter_state(b->get(), &mine, 6, 0), c.move) << narrow(c.name);
    EXPECT_EQ(version_alter(b->get(), &mine), c.alter) << narrow(c.name);
    EXPECT_EQ(version_alter_name(b->get(), q.c_str(), u"taken"), c.rename) << narrow(c.name);
    EXPECT_EQ(version_remove(b->get(), q.c_str()), c.remove) << narrow(c.name);
    // Nothing of a refusal stays locked.
    EXPECT_EQ(do_we_have_this_state_locked(b->get(), 6), 0);
  }
  // The other user's list holds only what it may see.
  _TZ_VersionInfo* list = nullptr;
  int count = 0;
  // The clause leaves out versions owned by tze, such as its DEFAULT, which would add to the
  // count. Of A's three, the private one is filtered out, leaving 2.
  ASSERT_EQ(version_get_list(b->get(), u"owner <> 'tze'", &list, &count), 0) << b->why();
  EXPECT_EQ(count, 2);
  version_free_list(count, list);
}

// The lengths lie one above the limits: 64 units against 63 for a name, 33 against 32 for an
// owner.
TEST_F(Versions, NamesBeyondTheirLimitsOrForAnotherOwnerAreRefused) {
  ASSERT_EQ(create(*s, u"v"), 0) << s->why();
  const std::u16string long_name(64, u'n');
  const std::u16string other_owner = u"someone.x";
  const std::u16string long_owner = std::u16string(33, u'o') + u".v";
  // The cases fail at different checks: the length of a plain new name, the comparison of owners,
  // the split of the old name, and the empty new name. Since none of them renames anything, "v" is
  // still there for each next case.
  struct Case {
    std::u16string old_name, new_name;
  } cases[] = {{u"v", long_name}, {u"v", other_owner}, {long_owner, u"w"}, {u"v", u""}};
  for (const Case& c : cases)
    EXPECT_EQ(version_alter_name(s->get(), c.old_name.c_str(), c.new_name.c_str()), TZE_INVALID_VERSION_NAME)
        << narrow(c.new_name.c_str());
  // A qualified new name that keeps the owner is taken.
  EXPECT_EQ(version_alter_name(s->get(), u"v", qualified(u"w").c_str()), 0) << s->why();
  // version_create has its own length check, apart from the one used for renaming.
  _TZ_VersionInfo v = record(long_name.c_str());
  EXPECT_EQ(version_create(s->get(), &v, 2, 0), TZE_INVALID_VERSION_NAME);
}

TEST_F(Versions, LocksAreObjectLocksListedWithTheirHolders) {
  ASSERT_EQ(create(*s, u"locked", SV_VERSION_PUBLIC), 0);
  const std::u16string q = qualified(u"locked");
  // The impossible start values show that the worker writes both outputs even when there is no
  // lock to list.
  SV_VersionLock* locks = reinterpret_cast<SV_VersionLock*>(1);
  int count = -1;
  ASSERT_EQ(version_get_locks(s->get(), q.c_str(), &locks, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(locks, nullptr);
  ASSERT_EQ(version_lock(s->get(), q.c_str(), SM_OBJECT_LOCK_EXCLUSIVE), 0) << s->why();
  // The version is public, so b finds it and is stopped by A's exclusive lock, not by a lack of
  // rights.
  EXPECT_EQ(version_lock(b->get(), q.c_str(), SM_OBJECT_LOCK_SHARED), TZE_LOCK_CONFLICT);
  // b holds nothing itself, so the entry it gets must be the lock of the other connection.
  ASSERT_EQ(version_get_locks(b->get(), q.c_str(), &locks, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::u16string(locks[0].owner), a_user());
  EXPECT_EQ(locks[0].lock_type, SM_OBJECT_LOCK_EXCLUSIVE);
  version_free_lock_list(count, locks);
  EXPECT_EQ(version_unlock(b->get(), q.c_str()), TZE_NO_LOCKS);  // not the holder
  EXPECT_EQ(version_unlock(s->get(), q.c_str()), 0);
  ASSERT_EQ(version_get_locks(s->get(), q.c_str(), &locks, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(version_get_locks(s->get(), u"nosuch", &locks, &count), TZE_VERSION_NOEXIST);
}

TEST_F(Versions, ReadOnlyRefusesChangesAndTakesNoSharedLock) {
  ASSERT_EQ(create(*s, u"ro"), 0);
  (*s)->read_only = 1;
  _TZ_VersionInfo v = record(u"other");
  EXPECT_EQ(version_create(s->get(), &v, 2, 0), (*s)->read_only_code);
  EXPECT_EQ(version_lock(s->get(), u"ro", SM_OBJECT_LOCK_EXCLUSIVE), (*s)->read_only_code);
  // The shared lock reports success without being taken; the empty list at the end confirms it.
  EXPECT_EQ(version_lock(s->get(), u"ro", SM_OBJECT_LOCK_SHARED), 0);
  // Without read-only mode, releasing a lock that is not held answers TZE_NO_LOCKS, as the lock
  // test shows.
  EXPECT_EQ(version_unlock(s->get(), u"ro"), 0);
  EXPECT_EQ(version_remove(s->get(), u"ro"), (*s)->read_only_code);
  (*s)->read_only = 0;
  SV_VersionLock* locks = nullptr;
  int count = 0;
  // Back in writable mode, this also shows that the refused remove left the version in place.
  ASSERT_EQ(version_get_locks(s->get(), u"ro", &locks, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(Versions, TheTargetStateMustExistBeFreeAndInTransactionFormsNeedATransaction) {
  // b keeps this exclusive lock for the rest of the test, so state 6 stays unavailable to A
  // throughout.
  ASSERT_EQ(SM_state_lock_add((*b)->shared, 6, SM_STATE_LOCK_EXCLUSIVE_STATE), 0);
  _TZ_VersionInfo v = record(u"x", 6);
  EXPECT_EQ(version_create(s->get(), &v, 2, 0), TZE_STATE_INUSE);
  v = record(u"x", 77);
  EXPECT_EQ(version_create(s->get(), &v, 2, 0), TZE_STATE_NOEXIST);
  // The lock on 77 is taken before the state is looked up, so the refusal has to release it again.
  EXPECT_EQ(do_we_have_this_state_locked(s->get(), 77), 0);
  v = record(u"x", 5);
  EXPECT_EQ(version_create(s->get(), &v, 2, 1), TZE_NO_USER_TRANSACTION);
  ASSERT_EQ(version_create(s->get(), &v, 2, 0), 0);
  EXPECT_EQ(version_alter_state(s->get(), &v, 6, 0), TZE_STATE_INUSE);
  // State 6 is still locked by b, but the transaction check comes before the state lock and so
  // decides the answer.
  EXPECT_EQ(version_alter_state(s->get(), &v, 6, 1), TZE_NO_USER_TRANSACTION);
  // State 5 exists and is free, which leaves the missing parent as the only reason to refuse.
  _TZ_VersionInfo parent_missing = record(u"child");
  TZS_wstrcpy(parent_missing.parent_name, u"nosuch");
  EXPECT_EQ(version_create(s->get(), &parent_missing, 2, 0), TZE_VERSION_NOEXIST);
}

TEST_F(Versions, MovingTheAdministratorsDefaultPublishesItsState) {
  _TZ_VersionInfo def{};
  ASSERT_EQ(version_get(s->get(), u"tze.DEFAULT", &def), 0) << s->why();
  EXPECT_EQ(def.state_id, 0);
  ASSERT_EQ(version_alter_state(s->get(), &def, 5, 0), 0) << s->why();
  // Another session sees the new DEFAULT state once it reads the stamp.
  EXPECT_TRUE(eventually([&] { return SM_shared_info64((*b)->shared, 21) == 5; }));
  // The first move left def at state 0; without this update the second one would answer that the
  // version has moved.
  def.state_id = 5;
  ASSERT_EQ(version_alter_state(b->get(), &def, 0, 0), 0) << b->why();
  EXPECT_TRUE(eventually([&] { return SM_shared_info64((*s)->shared, 21) == 0; }));
  // Another user's version of that name is not the DEFAULT.
  _TZ_VersionInfo mine = record(u"DEFAULT", 6);
  ASSERT_EQ(version_create(s->get(), &mine, 2, 0), 0) << s->why();
  // The name matches but the owner does not, so the published id stays 0 and does not become 6.
  EXPECT_EQ(SM_shared_info64((*s)->shared, 21), 0);
}

}  // namespace
