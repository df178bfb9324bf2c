// registration_differences_dbtest.cpp: the registrations modified between two states of a versioned instance:
// states of one lineage, branches, an ancestor, long branches (more states than one query takes), no difference,
// and the state locks taken for the comparison.
#include "services/registration_differences.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "schema/state_locks.h"
#include "services/state_cache.h"
#include "test_versioned_table.h"
#include "test_worker_session.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class RegistrationDifferences : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two more registrations beside the versioned table's (7).
    for (int id : {8, 9}) {
      v.exec(u"CREATE TABLE \"" + v.user + u"\".t" + num(id) + u" (id integer)");
      v.exec(u"INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
             u"registration_date) VALUES (" + num(id) + u", '" + v.database + u"', '" + v.user + u"', 't" + num(id) +
             u"', 0, 0)");
    }
    s = std::make_unique<WorkerSession>(v.db);
    ASSERT_TRUE(s->open());
  }
  void mark(int64_t state, int reg) {
    v.exec(u"INSERT INTO tze.mvtables_modified VALUES (" + num(state) + u", " + num(reg) + u")");
  }
  // The registration ids modified between a and b, or the code. What the tree's connection made is committed
  // first, for the session to see.
  std::set<int> differ(int64_t a, int64_t b, int* rc = nullptr) {
    EXPECT_EQ(db_commit_ddlsql(v.conn.get()), 0);
    _TZ_Registration* list = nullptr;
    int count = -1;
    int status = registration_get_difference_list(s->cache(), int(a >> 32), int(a), int(b >> 32), int(b), &list,
                                                  &count);
    if (rc != nullptr) *rc = status;
    EXPECT_TRUE(rc != nullptr || status == 0) << status << " " << s->why();
    std::set<int> ids;
    for (int i = 0; i < count; ++i) ids.insert(list[i].registration_id);
    if (count == 0) {
      EXPECT_EQ(list, nullptr);
    }
    registration_free_list(count, list);
    // The comparison's state locks are gone.
    EXPECT_EQ(do_we_have_this_state_locked(s->get(), a), 0);
    EXPECT_EQ(do_we_have_this_state_locked(s->get(), b), 0);
    return ids;
  }

  VersionedDb v;
  std::unique_ptr<WorkerSession> s;
};

TEST_F(RegistrationDifferences, StatesPastTheForkCountAndCommonOnesDoNot) {
  const int64_t a = v.create_state(0), a2 = v.create_state(a);  // lineage 0
  const int64_t b = v.create_state(a), b2 = v.create_state(b);  // a branch of its own below a
  mark(a, 9);   // shared by both paths
  mark(a2, 7);
  mark(b2, 8);
  ASSERT_EQ(v.lineage[a], v.lineage[a2]);
  ASSERT_NE(v.lineage[b], v.lineage[a2]);
  struct Case {
    int64_t one, two;
    std::set<int> want;
  } cases[] = {
      {a2, b2, {7, 8}},
      {b2, a2, {7, 8}},
      {a, a2, {7}},     // one lineage: the states after the lower id up to the higher
      {0, a, {9}},
      {a, b2, {8}},     // a is an ancestor of b2: only b2's side
      {b2, a, {8}},
      {b, a, {}},       // nothing modified below a on b's side
      {a2, a2, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(differ(c.one, c.two), c.want) << c.one << " against " << c.two;
}

TEST_F(RegistrationDifferences, LongBranchesAreReadInParts) {
  const int64_t a = v.create_state(0), a2 = v.create_state(a);
  int64_t tip = v.create_state(a);
  std::vector<int64_t> chain{tip};
  for (int i = 0; i < 60; ++i) chain.push_back(tip = v.create_state(tip));
  mark(chain[55], 8);  // beyond the first part of 48 states
  mark(chain[3], 7);
  EXPECT_EQ(differ(tip, a2), (std::set<int>{7, 8}));
  EXPECT_EQ(differ(a2, tip), (std::set<int>{7, 8}));
}

TEST_F(RegistrationDifferences, RefusalsReleaseWhatWasTaken) {
  const int64_t a = v.create_state(0), b = v.create_state(0);
  WorkerSession other(v.db);
  ASSERT_EQ(SM_state_lock_add(other->shared, b, SM_STATE_LOCK_EXCLUSIVE_STATE), 0);
  int rc = 0;
  EXPECT_TRUE(differ(a, b, &rc).empty());
  EXPECT_EQ(rc, TZE_STATE_INUSE);
  EXPECT_TRUE(differ(b, a, &rc).empty());
  EXPECT_EQ(rc, TZE_STATE_INUSE);
  EXPECT_TRUE(differ(a, 4242, &rc).empty());
  EXPECT_EQ(rc, TZE_STATE_NOEXIST);
}

}  // namespace
