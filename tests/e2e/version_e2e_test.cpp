// version_e2e_test.cpp: versions through the listener, sessions of two users and the client calls of
// tze/tze_client_versions.h: a version's life (create, read by name and id, list, alter, move, rename, lock, list
// its locks, delete), the other user's rights by status, the codes of bad names (a "." in a new version's name
// among them) and unknown versions, and the in-transaction forms kept or undone with the user's transaction.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_listener.h"
#include "tze/tze_client.h"
#include "tze/tze_client_versions.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace pelmar::testing {
namespace {

// Two clients of one listener work on the same versions: a, whose login owns them, and b, a
// separate role whose rights are tested against them. Each test makes its versions on state 5, so
// that state 6, its sibling under the base state, is free as the target of a move. Answers are
// checked by return code, and what was really stored is then read from tze.versions by SQL. b
// names a's versions with the owner in front, through qualified().
class Versions : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  // The base fixture must be up first, because the state rows go in through its database
  // connection. They are there before either client connects.
  void SetUp() override {
    ListenerBase::SetUp();
    user = pg_settings().user;
    // States 5 and 6 below the base state (the state requests are not what this test is about).
    inst.db.exec("INSERT INTO tze.state_lineages VALUES (5, 0), (5, 5), (6, 0), (6, 6); "
                 "INSERT INTO tze.states (state_id, owner, creation_time, closing_time, parent_state_id, "
                 "lineage_name) VALUES (5, current_user, now(), NULL, 0, 5), (6, current_user, now(), NULL, 0, 6)");
    a = client();
    b = client(other.name(), other.password());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
  }
  // Also runs when SetUp stopped at a failed assertion, so either client may still be null. Both
  // are freed while the listener is still up.
  void TearDown() override {
    if (b != nullptr) TZ_connection_free(b);
    if (a != nullptr) TZ_connection_free(a);
    ListenerBase::TearDown();
  }

  // Fills only what a caller supplies; version_id and owner stay zero until a create. The name is
  // copied as given, without a check, so bad names such as "a.b" reach the request.
  static _TZ_VersionInfo record(const char16_t* name, int64_t state, uint32_t status = 0) {
    _TZ_VersionInfo v{};
    TZS_wstrncpy(v.name, name, TZ_VERSION_NAME_LEN - 1);
    v.state_id = state;
    v.status = status;
    TZS_wstrcpy(v.description, u"made by the test");
    return v;
  }
  std::string qualified(const std::string& name) { return user + "." + name; }

  std::string user;
  // A member, so it is made before SetUp and destroyed only after TearDown has freed b's
  // connection.
  TestRole other{"versioner"};
  TZ_CONNECTION* a = nullptr;
  TZ_CONNECTION* b = nullptr;
};

TEST_F(Versions, AVersionsLifeThroughTheRequests) {
  _TZ_VersionInfo v = record(u"work", 5);
  ASSERT_EQ(TZ_version_create(a, &v, 2), 0) << why(a);
  EXPECT_EQ(narrow(v.owner), user);
  EXPECT_EQ(v.state_id, 5);
  // With 2 as the last argument a taken name is refused; the second create does not get another
  // name.
  _TZ_VersionInfo taken = record(u"work", 5);
  EXPECT_EQ(TZ_version_create(a, &taken, 2), TZE_VERSION_EXISTS);

  _TZ_VersionInfo got{};
  ASSERT_EQ(TZ_version_get_info(a, "work", &got), 0) << why(a);
  EXPECT_EQ(got.version_id, v.version_id);
  ASSERT_EQ(TZ_version_get_info_by_id(a, v.version_id, &got), 0) << why(a);
  EXPECT_EQ(narrow(got.name), "work");
  EXPECT_EQ(narrow(got.description), "made by the test");

  v.status = 1;
  TZS_wstrcpy(v.description, u"public now");
  ASSERT_EQ(TZ_version_alter(a, &v), 0) << why(a);
  // The record's state_id is the state the caller believes the version is on. 5 matches, so the
  // version goes to 6, but v is not updated; the same record is therefore refused on the next
  // call.
  ASSERT_EQ(TZ_version_change_state(a, &v, 6), 0) << why(a);
  EXPECT_EQ(TZ_version_change_state(a, &v, 0), TZE_VERSION_HAS_MOVED);  // the record still says 5
  ASSERT_EQ(TZ_version_rename(a, "work", "renamed"), 0) << why(a);
  // One row proves four things: the alter stored status and description, the move to 6 held, the
  // refused move to 0 changed nothing, and the rename kept the rest.
  EXPECT_EQ(one("SELECT status || ' ' || state_id || ' ' || description FROM tze.versions WHERE name = 'renamed'"),
            "1 6 public now");

  _TZ_VersionInfo* list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(TZ_version_get_list(a, "name IN ('renamed', 'DEFAULT')", &list, &count), 0) << why(a);
  ASSERT_EQ(count, 2);
  // The order of the list is not assumed, only that the two names differ.
  EXPECT_NE(narrow(list[0].name), narrow(list[1].name));
  TZ_version_free_list(list);
  // An empty result is a success that sets list to null, replacing the pointer just freed, so
  // there is nothing to free.
  ASSERT_EQ(TZ_version_get_list(a, "name = 'nothing'", &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);

  const std::string q = qualified("renamed");
  ASSERT_EQ(TZ_version_lock(a, q.c_str(), 1), 0) << why(a);
  EXPECT_EQ(TZ_version_lock(b, q.c_str(), 0), TZE_LOCK_CONFLICT);
  _TZ_TableLockHolder* locks = nullptr;
  // b was refused the lock but may still ask who holds it. Its failed attempt leaves no entry,
  // hence a count of 1.
  ASSERT_EQ(TZ_version_get_locks(b, q.c_str(), &locks, &count), 0) << why(b);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(narrow(locks[0].owner), user);
  EXPECT_EQ(locks[0].lock_type, 1);
  TZ_version_free_locks(locks);
  ASSERT_EQ(TZ_version_unlock(a, q.c_str()), 0);
  EXPECT_EQ(TZ_version_lock(b, q.c_str(), 0), 0) << why(b);
  EXPECT_EQ(TZ_version_unlock(b, q.c_str()), 0);

  ASSERT_EQ(TZ_version_delete(a, "renamed"), 0) << why(a);
  EXPECT_EQ(TZ_version_get_info(a, "renamed", &got), TZE_VERSION_NOEXIST);
  EXPECT_EQ(one("SELECT count(*) FROM tze.versions WHERE name = 'renamed'"), "0");
}

TEST_F(Versions, TheOtherUserMayOnlyWhatTheStatusAllows) {
  // std::pair deduces plain pointers from the literals, so names of different lengths still give
  // one element type for the list.
  for (auto [name, status] : {std::pair{u"private", 0u}, std::pair{u"public", 1u}, std::pair{u"protected", 2u}}) {
    _TZ_VersionInfo v = record(name, 5, status);
    ASSERT_EQ(TZ_version_create(a, &v, 2), 0) << why(a);
  }
  // Expected answers to b for each status; rename is held to the alter column. A private version
  // is reported as nonexistent when read, yet changes to it are answered with a permission error.
  struct Case {
    const char* name;
    int get, move, alter, remove;
  } cases[] = {
      {"private", TZE_VERSION_NOEXIST, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS},
      {"public", 0, 0, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS},
      {"protected", 0, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS, TZE_NO_PERMISSIONS},
  };
  for (const Case& c : cases) {
    const std::string q = qualified(c.name);
    _TZ_VersionInfo mine{}, theirs{};
    // Read by a, since b cannot read the private one. The record carries the current state 5, so a
    // refused move is due to permissions and not to a stale record.
    ASSERT_EQ(TZ_version_get_info(a, c.name, &mine), 0);
    EXPECT_EQ(TZ_version_get_info(b, q.c_str(), &theirs), c.get) << c.name;
    EXPECT_EQ(TZ_version_change_state(b, &mine, 6), c.move) << c.name;
    EXPECT_EQ(TZ_version_alter(b, &mine), c.alter) << c.name;
    EXPECT_EQ(TZ_version_rename(b, q.c_str(), "stolen"), c.alter) << c.name;
    EXPECT_EQ(TZ_version_delete(b, q.c_str()), c.remove) << c.name;
  }
  _TZ_VersionInfo* list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(TZ_version_get_list(b, ("owner = '" + user + "'").c_str(), &list, &count), 0) << why(b);
  // Of a's three versions the private one is left out without an error: 3 - 1 = 2.
  EXPECT_EQ(count, 2);
  TZ_version_free_list(list);
}

TEST_F(Versions, BadNamesAndUnknownVersionsAnswerTheirCodes) {
  _TZ_VersionInfo v = record(u"named", 5);
  ASSERT_EQ(TZ_version_create(a, &v, 2), 0) << why(a);
  const std::string long_name(64, 'n');
  _TZ_VersionInfo got{};
  _TZ_TableLockHolder* locks = nullptr;
  int32_t count = 0;
  // The requests run here, in order, while the array is being filled; the loop below only
  // compares. A wrong code therefore stops none of the later requests.
  const struct {
    const char* what;
    int rc, want;
  } cases[] = {
      {"a new name of 64 units", TZ_version_rename(a, "named", long_name.c_str()), TZE_INVALID_VERSION_NAME},
      {"a new name of another owner", TZ_version_rename(a, "named", "someone.else"), TZE_INVALID_VERSION_NAME},
      {"an unknown version", TZ_version_get_info(a, "nosuch", &got), TZE_VERSION_NOEXIST},
      {"an unknown id", TZ_version_get_info_by_id(a, 9999, &got), TZE_VERSION_NOEXIST},
      {"locks of an unknown version", TZ_version_get_locks(a, "nosuch", &locks, &count), TZE_VERSION_NOEXIST},
      {"a version on a missing state", [&] {
         _TZ_VersionInfo x = record(u"x", 77);
         return TZ_version_create(a, &x, 2);
       }(), TZE_STATE_NOEXIST},
      {"an in-transaction create without a transaction", [&] {
         _TZ_VersionInfo x = record(u"x", 5);
         return TZ_version_create_in_trans(a, &x, 2);
       }(), TZE_NO_USER_TRANSACTION},
      // A name with a "." could never be read or deleted: every qualified name is split at its last "." (outside
      // double quotes).
      {"a name holding a point", [&] {
         _TZ_VersionInfo x = record(u"a.b", 5);
         return TZ_version_create(a, &x, 2);
       }(), TZE_INVALID_VERSION_NAME},
      {"a name holding a point, made unique", [&] {
         // Asking for a unique name, with 1 as the last argument, must not get round the check on
         // the point.
         _TZ_VersionInfo x = record(u"a.b", 5);
         return TZ_version_create(a, &x, 1);
       }(), TZE_INVALID_VERSION_NAME},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  // Has to come before the quoted version is made, as that name holds a point too and would be
  // counted.
  EXPECT_EQ(one("SELECT count(*) FROM tze.versions WHERE name LIKE '%.%'"), "0");
  // Inside double quotes a "." splits nothing: such a version is read and deleted by its name, bare or qualified.
  _TZ_VersionInfo quoted = record(u"\"q.r\"", 5);
  ASSERT_EQ(TZ_version_create(a, &quoted, 2), 0) << why(a);
  EXPECT_EQ(TZ_version_get_info(a, "\"q.r\"", &got), 0) << why(a);
  EXPECT_EQ(TZ_version_delete(a, qualified("\"q.r\"").c_str()), 0) << why(a);
  // The session is still in step after every refusal.
  EXPECT_EQ(TZ_version_get_info(a, "named", &got), 0) << why(a);
}

TEST_F(Versions, InTransactionFormsGoWithTheUsersTransaction) {
  ASSERT_EQ(TZ_connection_start_transaction(a), 0) << why(a);
  _TZ_VersionInfo v = record(u"draft", 5);
  // The move finds a version that is not yet committed, since both calls share the transaction.
  // The rollback then takes both away.
  ASSERT_EQ(TZ_version_create_in_trans(a, &v, 2), 0) << why(a);
  ASSERT_EQ(TZ_version_change_state_in_trans(a, &v, 6), 0) << why(a);
  ASSERT_EQ(TZ_connection_rollback_transaction(a), 0) << why(a);
  EXPECT_EQ(one("SELECT count(*) FROM tze.versions WHERE name = 'draft'"), "0");

  ASSERT_EQ(TZ_connection_start_transaction(a), 0) << why(a);
  // A new record, so that nothing the undone create wrote into v is carried over.
  v = record(u"kept", 5);
  ASSERT_EQ(TZ_version_create_in_trans(a, &v, 2), 0) << why(a);
  ASSERT_EQ(TZ_version_change_state_in_trans(a, &v, 6), 0) << why(a);
  ASSERT_EQ(TZ_connection_commit_transaction(a), 0) << why(a);
  // 6 rather than 5 shows that the commit kept the move as well as the create.
  EXPECT_EQ(one("SELECT state_id FROM tze.versions WHERE name = 'kept'"), "6");
}

}  // namespace
}  // namespace pelmar::testing
