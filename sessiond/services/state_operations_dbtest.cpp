// state_operations_dbtest.cpp: the state-tree workers on a versioned table: the refusals of each, what a lock of
// another session does to them, and merge, save to base, trim and compress compared with the test's model.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "schema/object_locks.h"
#include "schema/shared_state.h"
#include "schema/state_locks.h"
#include "services/state_compress.h"
#include "services/state_merge.h"
#include "services/state_operations.h"
#include "services/state_trim_tree.h"
#include "services/states.h"
#include "test_versioned_table.h"
#include "test_worker_session.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/delta_rows.h"
#include "versions/states.h"
#include "versions/versions.h"

using namespace pelmar::testing;

namespace {

class StateOps : public ::testing::Test {
 protected:
  StateOps() {
    v.exec(u"INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '') ON CONFLICT DO NOTHING");
    // States the workers make draw ids after those the model lays out.
    v.exec(u"SELECT setval('tze.state_id_generator', 500)");
    s = std::make_unique<WorkerSession>(v.db);
  }
  ~StateOps() override {
    db_versions_release(s->info.conn);  // as the instance close does
    s.reset();
  }

  // Marks the table modified in the state, as the write road does after an edit there.
  void mark(int64_t state) {
    _TZ_Registration reg = v.registration();
    _TZ_StateInfo st{};
    st.state_id = state;
    ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
    ASSERT_EQ(DB_registered_table_mark_modified(v.conn.get(), &reg, &st), 0) << narrow(v.conn->xerr.message);
  }
  // A state under p with edits (marked), closed.
  int64_t edited(int64_t p, const Rows& set, const std::vector<int32_t>& removed = {}) {
    int64_t id = v.edited(p, set, removed);
    close(id);
    if (!set.empty() || !removed.empty()) mark(id);
    return id;
  }
  void close(int64_t id) { v.exec(u"UPDATE tze.states SET closing_time = LOCALTIMESTAMP(0) WHERE state_id = " + num(id)); }
  // A state the workers made, taken into the model under its parent.
  void adopt(int64_t id, int64_t parent) {
    _TZ_StateInfo rec = v.state(id);
    v.parent[id] = parent;
    v.lineage[id] = rec.lineage_name;
    v.rows[id] = v.rows[parent];
    db_lineage_free(rec.lineage);
    if (id >= v.next_id) v.next_id = id + 1;
  }
  // A version on the state, committed so that the session sees it.
  void version(const std::string& name, int64_t state) {
    static int id = 100;
    v.exec(u"INSERT INTO tze.versions VALUES ('" + u16(name) + u"', current_user, " + num(++id) + u", 1, " +
           num(state) + u", NULL, NULL, NULL, NULL, LOCALTIMESTAMP(0))");
    ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  }
  int64_t states() { return v.number(u"SELECT count(*) FROM tze.states"); }
  bool exists(int64_t id) { return v.number(u"SELECT count(*) FROM tze.states WHERE state_id = " + num(id)) == 1; }
  // Every listed state's rows as the standard clause reads them.
  std::map<int64_t, Rows> reads(const std::vector<int64_t>& ids) {
    db_free_lineage_cache(v.conn.get());
    std::map<int64_t, Rows> out;
    for (int64_t id : ids) out[id] = read_state(v, id, true);
    return out;
  }
  std::string why() { return s->why() + narrow(s->info.xerr.message); }

  VersionedDb v;
  std::unique_ptr<WorkerSession> s;
};

TEST_F(StateOps, RefusalsAnswerTheirCodesAndChangeNothing) {
  v.fill_base(3);
  int64_t open_state = v.create_state(0);
  int64_t a = edited(0, {{1, 11}});
  int64_t child = edited(a, {{2, 22}});
  int64_t used = edited(0, {{3, 33}});
  version("uses", used);
  // A chain of the user's whose middle state another user owns.
  int64_t low = edited(0, {{1, 15}}), theirs = edited(low, {{2, 25}}), high = edited(theirs, {{3, 35}});
  v.exec(u"UPDATE tze.states SET owner = 'someone' WHERE state_id = " + num(theirs));
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
  };
  srvr_info* si = s->get();
  _TZ_StateInfo made{};
  const std::vector<Case> cases = {
      {"child of an open state", [&] { return state_create(si, &made, open_state); }, TZE_PARENT_NOT_CLOSED},
      {"child of a missing state", [&] { return state_create(si, &made, 999); }, TZE_STATE_NOEXIST},
      {"open a state with a child", [&] { return state_open(si, a); }, TZE_STATE_HAS_CHILDREN},
      {"open an open state", [&] { return state_open(si, open_state); }, 0},
      {"close a closed state", [&] { return state_close(si, a); }, 0},
      {"remove a state a version uses", [&] { return state_remove(si, used, 1); }, TZE_STATE_USED_BY_VERSION},
      {"remove a state with a child", [&] { return state_remove(si, a, 1); }, TZE_STATE_HAS_CHILDREN},
      {"delete the range from a state to itself", [&] { return state_delete_range(si, a, a); },
       TZE_STATE_NOT_IN_LINEAGE},
      {"delete a range across branches", [&] { return state_delete_range(si, used, child); },
       TZE_STATE_NOT_IN_LINEAGE},
      {"merge into an open target", [&] { return state_merge(si, open_state, a, &made); }, TZE_PARENT_NOT_CLOSED},
      {"merge from the base state", [&] { return state_merge(si, a, 0, &made); }, TZE_INVALID_STATE_ID},
      {"save to base outside a user transaction", [&] { return state_save_to_base(si, a, 0); },
       TZE_NO_USER_TRANSACTION},
      {"trim into the base state by a user", [&] { return state_trim_tree(si, 0, child, 1); }, TZE_NO_PERMISSIONS},
      {"trim a low state a version uses", [&] { return state_trim_tree(si, used, used, 1); }, TZE_STATE_USED_BY_VERSION},
      {"trim across branches", [&] { return state_trim_tree(si, open_state, child, 1); }, TZE_STATE_NOT_IN_LINEAGE},
      {"trim over another user's state", [&] { return state_trim_tree(si, low, high, 1); }, TZE_NO_PERMISSIONS},
      {"compress by a user", [&] { return state_compress_tree(si); }, TZE_NO_PERMISSIONS},
  };
  const std::string before = v.dump();
  const int64_t count = states();
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.what << ": " << why();
    EXPECT_EQ(v.dump(), before) << c.what;
    EXPECT_EQ(states(), count) << c.what;
  }
  // Read-only: the writing workers answer the read-only code, a shared lock is granted without a lock.
  s->info.read_only = 1;
  EXPECT_EQ(state_open(si, a), s->info.read_only_code);
  EXPECT_EQ(state_create(si, &made, a), s->info.read_only_code);
  EXPECT_EQ(state_lock(si, a, SM_STATE_LOCK_EXCLUSIVE_STATE), s->info.read_only_code);
  EXPECT_EQ(state_lock(si, a, SM_STATE_LOCK_SHARED_STATE), 0);
  EXPECT_EQ(v.number(u"SELECT count(*) FROM tze.state_locks WHERE state_id = " + num(a)), 0);
  EXPECT_EQ(states(), count);
}

// A trim refused for two reasons (a state another user owns and a state a version uses, among those it would
// delete) answers for the first such state in id order, the order of its state scan: another user's state is
// refused before a state a version uses only when it comes first.
TEST_F(StateOps, ATrimRefusedForTwoReasonsAnswersForItsFirstStateInIdOrder) {
  v.fill_base(3);
  auto theirs = [&](int64_t id) {
    v.exec(u"UPDATE tze.states SET owner = 'someone' WHERE state_id = " + num(id));
    ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  };
  struct Case {
    const char* what;
    std::function<std::pair<int64_t, int64_t>()> lay;  // the trim's low and high states
    int want;
  };
  int n = 0;
  const std::vector<Case> cases = {
      {"a used state of the chain, then another user's side branch",
       [&] {
         int64_t low = edited(0, {{1, 11}}), used = edited(low, {{2, 22}}), high = edited(used, {{3, 33}});
         int64_t side = edited(low, {{2, 92}});
         version("v" + std::to_string(++n), used);
         theirs(side);
         return std::make_pair(low, high);
       },
       TZE_STATE_USED_BY_VERSION},
      {"another user's state of the chain, then a used one",
       [&] {
         int64_t low = edited(0, {{1, 12}}), other = edited(low, {{2, 23}}), used = edited(other, {{3, 34}});
         int64_t high = edited(used, {{1, 45}});
         version("v" + std::to_string(++n), used);
         theirs(other);
         return std::make_pair(low, high);
       },
       TZE_NO_PERMISSIONS},
      {"another user's side branch, then a used state of the chain",
       [&] {
         int64_t low = edited(0, {{1, 13}}), side = edited(low, {{2, 93}}), used = edited(low, {{2, 24}});
         int64_t high = edited(used, {{3, 35}});
         version("v" + std::to_string(++n), used);
         theirs(side);
         return std::make_pair(low, high);
       },
       TZE_NO_PERMISSIONS},
      {"a used side branch, then another user's state of the chain",
       [&] {
         int64_t low = edited(0, {{1, 14}}), side = edited(low, {{2, 94}}), other = edited(low, {{2, 25}});
         int64_t high = edited(other, {{3, 36}});
         version("v" + std::to_string(++n), side);
         theirs(other);
         return std::make_pair(low, high);
       },
       TZE_STATE_USED_BY_VERSION},
  };
  for (const Case& c : cases) {
    const auto [low, high] = c.lay();
    ASSERT_FALSE(HasFatalFailure()) << c.what;
    const std::string before = v.dump();
    const int64_t count = states();
    EXPECT_EQ(state_trim_tree(s->get(), low, high, 1), c.want) << c.what << ": " << why();
    EXPECT_EQ(v.dump(), before) << c.what;
    EXPECT_EQ(states(), count) << c.what;
    EXPECT_EQ(v.number(u"SELECT count(*) FROM tze.state_locks"), 0) << c.what;
  }
}

TEST_F(StateOps, AnotherSessionsExclusiveLockKeepsTheStateFromEveryOperation) {
  v.fill_base(2);
  int64_t a = edited(0, {{1, 11}});
  int64_t b = v.create_state(a);
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  WorkerSession other(v.db);
  ASSERT_EQ(state_lock(other.get(), b, SM_STATE_LOCK_EXCLUSIVE_STATE), 0) << other.why();
  _TZ_StateInfo made{};
  EXPECT_EQ(state_close(s->get(), b), TZE_STATE_INUSE);
  EXPECT_EQ(state_remove(s->get(), b, 1), TZE_STATE_INUSE);
  EXPECT_EQ(state_new_edit(s->get(), &made, b), TZE_STATE_INUSE);
  EXPECT_EQ(state_lock(s->get(), b, SM_STATE_LOCK_SHARED_STATE), TZE_LOCK_CONFLICT);
  EXPECT_TRUE(exists(b));
  // Once released, the same operation goes through and leaves no lock behind.
  ASSERT_EQ(state_unlock(other.get(), b), 0);
  EXPECT_EQ(state_unlock(other.get(), b), TZE_NO_LOCKS);
  EXPECT_EQ(state_close(s->get(), b), 0) << why();
  EXPECT_EQ(v.number(u"SELECT count(*) FROM tze.states WHERE closing_time IS NOT NULL AND state_id = " + num(b)), 1);
  EXPECT_EQ(v.number(u"SELECT count(*) FROM tze.state_locks WHERE state_id = " + num(b)), 0);
}

TEST_F(StateOps, StatesAreMadeOpenedClosedAndRemovedWithTheirRows) {
  v.fill_base(3);
  int64_t open_parent = v.create_state(0);
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  // A new edit state under an open parent of the user's closes the parent and holds the exclusive lock.
  _TZ_StateInfo edit{};
  ASSERT_EQ(state_new_edit(s->get(), &edit, open_parent), 0) << why();
  EXPECT_EQ(edit.closing_time, 0);
  EXPECT_EQ(db_lineage_ids(edit.lineage), (std::vector<int64_t>{0, open_parent}));
  db_lineage_free(edit.lineage);
  EXPECT_EQ(v.number(u"SELECT count(*) FROM tze.states WHERE closing_time IS NULL AND state_id = " +
                     num(open_parent)),
            0);
  WorkerSession other(v.db);
  EXPECT_EQ(state_lock(other.get(), edit.state_id, SM_STATE_LOCK_SHARED_STATE), TZE_LOCK_CONFLICT);
  // A closed child, then rows in it: the removal takes them with the state.
  _TZ_StateInfo made{};
  made.closing_time = 1;
  ASSERT_EQ(state_create(s->get(), &made, open_parent), 0) << why();
  EXPECT_NE(made.closing_time, 0);
  db_lineage_free(made.lineage);
  adopt(made.state_id, open_parent);
  v.update(made.state_id, 1, 91);
  v.insert(made.state_id, 7, 70);
  mark(made.state_id);
  EXPECT_EQ(state_open(s->get(), made.state_id), 0) << why();
  EXPECT_EQ(state_close(s->get(), made.state_id), 0) << why();
  expect_reads(v, made.state_id, Rows{{1, 91}, {2, 20}, {3, 30}, {7, 70}});
  ASSERT_EQ(state_remove(s->get(), made.state_id, 1), 0) << why();
  EXPECT_FALSE(exists(made.state_id));
  EXPECT_EQ(v.number(u"SELECT count(*) FROM " + v.A + u" WHERE tze_state_id = " + num(made.state_id)), 0);
  EXPECT_EQ(v.number(u"SELECT count(*) FROM " + v.D + u" WHERE deleted_at = " + num(made.state_id)), 0);
}

// A new edit state under an open parent closes the parent inside its request. The session that made the parent
// knows it closed from then on: opening it again is refused, and so is a removal of it, before any of its rows goes,
// from a client and from the compress alike; the child still reads the parent's edits.
TEST_F(StateOps, ARefusedRemovalOfAParentANewEditStateClosedKeepsItsRows) {
  v.fill_base(2);
  _TZ_StateInfo parent{};
  ASSERT_EQ(state_create(s->get(), &parent, 0), 0) << why();
  db_lineage_free(parent.lineage);
  EXPECT_EQ(parent.closing_time, 0);
  adopt(parent.state_id, 0);
  v.update(parent.state_id, 1, 11);
  mark(parent.state_id);
  _TZ_StateInfo edit{};
  ASSERT_EQ(state_new_edit(s->get(), &edit, parent.state_id), 0) << why();
  db_lineage_free(edit.lineage);
  adopt(edit.state_id, parent.state_id);
  _TZ_StateInfo seen{};
  ASSERT_EQ(state_get(s->get(), parent.state_id, 0, &seen), 0) << why();
  EXPECT_NE(seen.closing_time, 0) << "the session still reads the parent as open";
  // Opening it again is refused (a copy that said open would answer 0 and leave it closed).
  EXPECT_EQ(state_open(s->get(), parent.state_id), TZE_STATE_HAS_CHILDREN) << why();
  const std::string before = v.dump();
  for (int check : {1, 0}) {
    EXPECT_EQ(state_remove(s->get(), parent.state_id, check), TZE_STATE_HAS_CHILDREN) << check << ": " << why();
    EXPECT_EQ(v.dump(), before) << "check " << check;
    EXPECT_TRUE(exists(parent.state_id));
  }
  expect_reads(v, edit.state_id, Rows{{1, 11}, {2, 20}});
}

// Another session trims the chain above a state this session made and keeps in its cache: the next read here gives
// the state's new lineage, whether the state is on a lineage of its own below the chain (the trim changed it as
// well) or this session holds a lock on it (a lock keeps the state, not its lineage).
TEST_F(StateOps, ATrimByAnotherSessionIsReadHereInEveryLineageItChanged) {
  struct Case {
    const char* what;
    bool own_lineage;  // the cached state starts a lineage of its own under the chain's high state
    bool locked;       // this session holds a Shared State lock on it
  };
  const Case cases[] = {{"a state below the chain on a lineage of its own", true, false},
                        {"a state below the chain that this session locks", false, true}};
  auto made = [&](int64_t p, bool closed) {
    _TZ_StateInfo r{};
    r.closing_time = closed ? 1 : 0;
    EXPECT_EQ(state_create(s->get(), &r, p), 0) << why();
    db_lineage_free(r.lineage);
    return r.state_id;
  };
  WorkerSession other(v.db);
  for (const Case& c : cases) {
    const int64_t low = made(0, true), high = made(low, true);
    if (c.own_lineage) made(high, false);  // the first child continues the chain's lineage
    const int64_t below = made(high, false);
    _TZ_StateInfo r{};
    ASSERT_EQ(state_get(s->get(), below, 1, &r), 0) << why();
    EXPECT_EQ(db_lineage_ids(r.lineage), (std::vector<int64_t>{0, low, high})) << c.what;
    db_lineage_free(r.lineage);
    if (c.locked) {
      ASSERT_EQ(state_lock(s->get(), below, SM_STATE_LOCK_SHARED_STATE), 0) << why();
    }
    ASSERT_EQ(state_trim_tree(other.get(), low, high, 1), 0) << c.what << ": " << other.why();
    r = _TZ_StateInfo{};
    ASSERT_EQ(state_get(s->get(), below, 1, &r), 0) << why();
    EXPECT_EQ(db_lineage_ids(r.lineage), (std::vector<int64_t>{0, high})) << c.what;
    db_lineage_free(r.lineage);
    if (c.locked) {
      EXPECT_EQ(state_unlock(s->get(), below), 0);
    }
  }
}

TEST_F(StateOps, DeleteRangeTakesTheChainAndItsRows) {
  v.fill_base(3);
  int64_t a = edited(0, {{1, 11}});
  int64_t b = edited(a, {{2, 22}});
  int64_t c = edited(b, {{3, 33}}, {1});
  int64_t other = edited(0, {{1, 81}});
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  auto before = reads({0, other});
  ASSERT_EQ(state_delete_range(s->get(), a, c), 0) << why();
  for (int64_t gone : {a, b, c}) EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(v.number(u"SELECT count(*) FROM " + v.A + u" WHERE tze_state_id IN (" + num(a) + u"," + num(b) + u"," +
                     num(c) + u")"),
            0);
  EXPECT_EQ(reads({0, other}), before);
}

// Both branches changed row 1; the merge state under the target takes the source branch's edits over the target's.
TEST_F(StateOps, MergeBringsTheSourceBranchOverTheTarget) {
  v.fill_base(4);
  int64_t common = edited(0, {{4, 44}});
  int64_t target = edited(common, {{1, 11}, {2, 21}});
  int64_t s1 = edited(common, {{1, 12}}, {3});
  int64_t source = edited(s1, {{5, 55}});
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  auto before = reads({0, common, target, s1, source});
  _TZ_StateInfo merged{};
  ASSERT_EQ(state_merge(s->get(), target, source, &merged), 0) << why();
  EXPECT_EQ(merged.closing_time, 0);
  EXPECT_EQ(db_lineage_ids(merged.lineage), (std::vector<int64_t>{0, common, target}));
  db_lineage_free(merged.lineage);
  auto after = reads({0, common, target, s1, source, merged.state_id});
  EXPECT_EQ(after[merged.state_id], (Rows{{1, 12}, {2, 21}, {4, 44}, {5, 55}})) << show(after[merged.state_id]);
  after.erase(merged.state_id);
  EXPECT_EQ(after, before);
  // A source below the target: its branch below the target is copied.
  _TZ_StateInfo below{};
  close(merged.state_id);
  ASSERT_EQ(state_merge(s->get(), common, source, &below), 0) << why();
  db_lineage_free(below.lineage);
  EXPECT_EQ(reads({below.state_id})[below.state_id], before[source]);
}

// The saved lineage's edits go into the base table; a state below the saved one reads as before, and a branch
// beside the lineage sees the new base under its own edits.
TEST_F(StateOps, SaveToBaseWritesTheLineageIntoTheBaseTable) {
  v.fill_base(3);
  v.exec(u"UPDATE tze.table_registry SET object_flags = object_flags | 65536 WHERE registration_id = 7");
  int64_t a = edited(0, {{1, 11}}, {2});
  int64_t b = edited(a, {{4, 40}});
  int64_t below = edited(b, {{1, 12}});
  int64_t side = edited(0, {{3, 33}});
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  auto before = reads({below});
  ASSERT_EQ(state_save_to_base(s->get(), b, 1), 0) << why();
  EXPECT_EQ(v.base_rows(), (Rows{{1, 11}, {3, 30}, {4, 40}}));
  EXPECT_EQ(reads({below}), before);
  EXPECT_EQ(reads({b})[b], v.base_rows());
  EXPECT_EQ(reads({side})[side], (Rows{{1, 11}, {3, 33}, {4, 40}}));
  // Nothing left to save: the second save writes nothing.
  const std::string saved = v.dump();
  EXPECT_EQ(state_save_to_base(s->get(), b, 1), 0) << why();
  EXPECT_EQ(v.dump(), saved);
}

// The trim collapses a..c into c; every state left reads as before and the side branch below a goes.
TEST_F(StateOps, TrimLeavesEveryKeptStateReadingAsBefore) {
  v.fill_base(4);
  int64_t a = edited(0, {{1, 11}});
  int64_t b = edited(a, {{2, 22}}, {1});
  int64_t c = edited(b, {{3, 33}});
  int64_t d = edited(c, {{4, 44}});
  int64_t side = edited(a, {{2, 92}});
  int64_t other = edited(0, {{1, 81}});
  version("kept", c);
  version("below", d);
  version("other", other);
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  // A version on the side branch keeps the trim from deleting it.
  version("side", side);
  const std::string laid = v.dump();
  EXPECT_EQ(state_trim_tree(s->get(), a, c, 1), TZE_STATE_USED_BY_VERSION);
  EXPECT_EQ(v.dump(), laid);
  v.exec(u"DELETE FROM tze.versions WHERE name = 'side'");
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  auto before = reads({0, c, d, other});
  const int64_t count = states();
  ASSERT_EQ(state_trim_tree(s->get(), a, c, 1), 0) << why();
  EXPECT_EQ(reads({0, c, d, other}), before);
  for (int64_t gone : {a, b, side}) EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(states(), count - 3);
  EXPECT_EQ(v.number(u"SELECT parent_state_id FROM tze.states WHERE state_id = " + num(c)), 0);
  // After the trim another session can lock the kept state exclusively.
  WorkerSession next(v.db);
  EXPECT_EQ(state_lock(next.get(), c, SM_STATE_LOCK_EXCLUSIVE_STATE), 0) << next.why();
}

// A trim into the base state by the administrator folds the high state's view into the base table; its versions
// move to the base state and read as before, the DEFAULT version among them, which every session then reads there.
TEST_F(StateOps, TrimIntoTheBaseStateFoldsTheChainIntoTheBaseTable) {
  v.fill_base(3);
  int64_t a = edited(0, {{1, 11}});
  int64_t b = edited(a, {{2, 22}}, {3});
  version("top", b);
  v.exec(u"UPDATE tze.versions SET state_id = " + num(b) + u" WHERE name = 'DEFAULT'");
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  WorkerSession other(v.db);
  EXPECT_EQ(SM_shared_info64(other->shared, 21), b) << "another session follows the DEFAULT version";
  auto before = reads({b});
  TZS_wstrcpy(s->info.user_name, u"tze");  // the administrator's session
  ASSERT_EQ(state_trim_tree(s->get(), 0, b, 1), 0) << why();
  EXPECT_EQ(v.base_rows(), before[b]);
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(v.number(u"SELECT state_id FROM tze.versions WHERE name = 'top'"), 0);
  EXPECT_EQ(reads({0})[0], before[b]);
  // The DEFAULT version went to the base state with the rest: the other session reads it there at once.
  EXPECT_EQ(v.number(u"SELECT state_id FROM tze.versions WHERE name = 'DEFAULT'"), 0);
  EXPECT_EQ(SM_shared_info64(other->shared, 21), 0);
}

// Childless states nothing keeps go, children first; a single-child chain collapses into its bottom; every
// version reads as before.
TEST_F(StateOps, CompressShrinksTheTreeAndKeepsEveryVersionReading) {
  v.fill_base(4);
  int64_t a1 = edited(0, {{1, 11}});
  int64_t a2 = edited(a1, {{2, 22}});
  int64_t a3 = edited(a2, {{3, 33}}, {1});
  int64_t c1 = edited(a2, {{4, 44}});
  int64_t b1 = edited(0, {{1, 81}});
  int64_t b2 = edited(b1, {{2, 82}});
  int64_t kept = edited(0, {{4, 94}});
  version("top", a3);
  version("kept", kept);
  version("base", 0);
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  auto before = reads({0, a3, kept});
  TZS_wstrcpy(s->info.user_name, u"tze");  // the administrator's session
  ASSERT_EQ(state_compress_tree(s->get()), 0) << why();
  EXPECT_EQ(reads({0, a3, kept}), before);
  for (int64_t gone : {a1, a2, c1, b1, b2}) EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(states(), 3);
  EXPECT_EQ(v.number(u"SELECT parent_state_id FROM tze.states WHERE state_id = " + num(a3)), 0);
  EXPECT_EQ(v.number(u"SELECT count(*) FROM tze.compress_log WHERE compress_status = 'SUCCESS'"), 1);
  EXPECT_EQ(v.number(u"SELECT count(*) FROM tze.object_locks"), 0);
  // A second run finds nothing to do.
  ASSERT_EQ(state_compress_tree(s->get()), 0) << why();
  EXPECT_EQ(states(), 3);
}

TEST_F(StateOps, ASecondCompressWhileOneRunsIsRefused) {
  WorkerSession other(v.db);
  _SM_ObjectLockRecord lock{other->tze_id, -1, 2, SM_OBJECT_APPLICATION_INTERNAL, SM_OBJECT_LOCK_AUTO_EXCLUSIVE};
  ASSERT_EQ(SM_object_lock_add(other->shared, &lock, SM_OBJECT_LOCK_AUTO_EXCLUSIVE), 0);
  TZS_wstrcpy(s->info.user_name, u"tze");
  EXPECT_EQ(state_compress_tree(s->get()), TZE_COMPRESS_RUNNING);
  SM_object_lock_delete(other->shared, &lock, 1);
}

}  // namespace
