// states_dbtest.cpp: state reads of a session over a real instance: the base state read once, states this session
// created served from its cache until their lineage is stamped (whether or not it holds a lock on them), state
// lists, the access rule, and the lineage texts as the database layer answers them.
#include "services/states.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "schema/stamps.h"
#include "schema/state_locks.h"
#include "services/state_cache.h"
#include "test_deadline.h"
#include "test_worker_session.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class SessionStates : public WorkerDb {
 protected:
  // A state row under parent with the lineage (ancestors, root first) as the lineages table holds it.
  void add_state(int64_t id, int64_t parent, int64_t name, const std::vector<int64_t>& ancestors,
                 const std::string& owner = "current_user") {
    for (int64_t a : ancestors) lineage_row(name, a);
    lineage_row(name, id);
    db.exec("INSERT INTO tze.states (state_id, owner, creation_time, closing_time, parent_state_id, lineage_name) "
            "VALUES (" + std::to_string(id) + ", " + owner + ", now(), NULL, " + std::to_string(parent) + ", " +
            std::to_string(name) + ")");
  }
  void lineage_row(int64_t name, int64_t id) {
    db.exec("INSERT INTO tze.state_lineages VALUES (" + std::to_string(name) + ", " + std::to_string(id) +
            ") ON CONFLICT DO NOTHING");
  }
  void drop_state_row(int64_t id) { db.exec("DELETE FROM tze.states WHERE state_id = " + std::to_string(id)); }

  // Reads a state as the session does; the record's lineage ids in *ids.
  int get(int64_t id, int with_lineage, _TZ_StateInfo* r, std::vector<int64_t>* ids = nullptr) {
    int rc = state_get(s->get(), id, with_lineage, r);
    if (ids != nullptr) *ids = db_lineage_ids(r->lineage);
    db_lineage_free(r->lineage);
    r->lineage = nullptr;
    return rc;
  }
  time_t stamp_of(int64_t lineage_name) {
    time_t t = 0;
    EXPECT_EQ(SM_lineage_get_last_modified((*s)->shared, int(lineage_name >> 32), int(lineage_name), &t), 0);
    return t;
  }
  // A stamp after `t` and after now.
  static time_t later_than(time_t t) { return std::max(t, ::time(nullptr)) + 10; }
  // Creates state id in lineage `name` (below the base state) as a state operation does, and caches it.
  void create_and_cache(int64_t id, int64_t name) {
    add_state(id, 0, name, {0});
    _TZ_StateInfo r{};
    ASSERT_EQ(state_get(s->get(), id, 1, &r), 0) << s->why();
    EXPECT_EQ(S_set_stream_state_filters(s->get(), &r, stamp_of(name)), 0);
    db_lineage_free(r.lineage);
  }
};

TEST_F(SessionStates, BaseStateIsReadOnceAndLaterGivesAnEmptyLineage) {
  _TZ_StateInfo r{};
  ASSERT_EQ(get(0, 0, &r), 0) << s->why();
  EXPECT_EQ(r.state_id, 0);
  const std::u16string owner = r.owner;
  // A change behind the session's back is not seen: the base state is not read again.
  db.exec("UPDATE tze.states SET owner = 'someone_else' WHERE state_id = 0");
  _TZ_StateInfo again{};
  ASSERT_EQ(state_get(s->get(), 0, 1, &again), 0);
  EXPECT_EQ(std::u16string(again.owner), owner);
  ASSERT_NE(again.lineage, nullptr);
  EXPECT_EQ(again.lineage[0], 0);
  EXPECT_EQ(again.lineage_count, 0);
  db_lineage_free(again.lineage);
  time_t t = 1;
  ASSERT_EQ(state_with_tlm_get(s->get(), 0, 0, &again, &t), 0);
  EXPECT_EQ(again.lineage, nullptr);
  EXPECT_NE(t, 0);
}

TEST_F(SessionStates, CreatedStateIsServedFromTheCacheUntilItsLineageIsStamped) {
  create_and_cache(5, 5);
  drop_state_row(5);
  _TZ_StateInfo r{};
  std::vector<int64_t> ids;
  ASSERT_EQ(get(5, 1, &r, &ids), 0) << "the cached state was read from the database";
  EXPECT_EQ(r.state_id, 5);
  EXPECT_EQ(r.lineage_name, 5);
  EXPECT_EQ(ids, (std::vector<int64_t>{0}));
  // Another session stamps the lineage later: the cached record no longer serves.
  WorkerSession other(db);
  ASSERT_TRUE(other.open());
  ASSERT_EQ(SM_lineage_set_last_modified(other->shared, 0, 5, later_than(stamp_of(5))), 0);
  EXPECT_TRUE(eventually([&] { return get(5, 1, &r) == TZE_STATE_NOEXIST; }));
}

// A lock keeps the state, not its lineage: the cached copy of a locked state serves only while the lineage's stamp
// stands, like any other.
TEST_F(SessionStates, ALockOnAStateDoesNotKeepItsCachedCopyServing) {
  create_and_cache(6, 6);
  ASSERT_EQ(SM_state_lock_add((*s)->shared, 6, SM_STATE_LOCK_SHARED_STATE), 0);
  EXPECT_EQ(do_we_have_this_state_locked(s->get(), 6), 1);
  EXPECT_EQ(do_we_have_this_state_locked(s->get(), 7), 0);
  drop_state_row(6);
  _TZ_StateInfo r{};
  EXPECT_EQ(get(6, 0, &r), 0) << "the cached state was read from the database";
  WorkerSession other(db);
  ASSERT_EQ(SM_lineage_set_last_modified(other->shared, 0, 6, later_than(stamp_of(6))), 0);
  EXPECT_EQ(get(6, 0, &r), TZE_STATE_NOEXIST);
  ASSERT_EQ(SM_state_lock_delete((*s)->shared, 6, 0), 0);
}

TEST_F(SessionStates, ASecondNewStateReplacesTheRecordsBlockWhenNoStreamBlockIsFree) {
  create_and_cache(8, 8);
  create_and_cache(9, 9);
  drop_state_row(8);
  drop_state_row(9);
  _TZ_StateInfo r{};
  EXPECT_EQ(get(8, 0, &r), TZE_STATE_NOEXIST);
  EXPECT_EQ(get(9, 0, &r), 0);
  // A state removed by this session is forgotten with it.
  EXPECT_EQ(S_record_state_removed(s->get(), 9), 0);
  EXPECT_EQ(get(9, 0, &r), TZE_STATE_NOEXIST);
}

TEST_F(SessionStates, ListsHoldEachStateWithItsOwnLineage) {
  add_state(3, 0, 3, {0});
  add_state(4, 3, 3, {0});
  add_state(10, 3, 10, {0, 3});
  _TZ_StateInfo* list = reinterpret_cast<_TZ_StateInfo*>(1);
  int count = -1;
  ASSERT_EQ(state_get_list(s->get(), u"state_id > 100", &list, &count), 0) << s->why();
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(state_get_list(s->get(), u"state_id IN (4, 10)", &list, &count), 0) << s->why();
  ASSERT_EQ(count, 2);
  EXPECT_NE(list[0].lineage, list[1].lineage);
  EXPECT_EQ(list[0].state_id + list[1].state_id, 14);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(db_lineage_ids(list[i].lineage), (std::vector<int64_t>{0, 3})) << list[i].state_id;
    EXPECT_EQ(list[i].lineage_count, 2);
  }
  state_free_list(count, list);
  // A refused clause answers its code and hands nothing out.
  list = reinterpret_cast<_TZ_StateInfo*>(1);
  EXPECT_LT(state_get_list(s->get(), u"no_such_column = 1", &list, &count), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_NE((*s)->xerr.code, 0);
}

TEST_F(SessionStates, OnlyTheOwnerOrTheAdministratorMayWriteAState) {
  _TZ_StateInfo mine{}, theirs{};
  TZS_wstrcpy(mine.owner, (*s)->user_name);
  TZS_wstrcpy(theirs.owner, u"somebody");
  struct Case {
    const char16_t* user;
    const _TZ_StateInfo* state;
    int mode;
    int want;
  } cases[] = {
      {nullptr, &theirs, SV_STATE_ACCESS_READ, 1},  {nullptr, &mine, SV_STATE_ACCESS_WRITE, 1},
      {nullptr, &theirs, SV_STATE_ACCESS_WRITE, 0}, {u"tze", &theirs, SV_STATE_ACCESS_WRITE, 1},
      {u"tze", &mine, 2, 0},                        {nullptr, &mine, -1, 0},
  };
  const std::u16string login = (*s)->user_name;
  for (const Case& c : cases) {
    TZS_wstrcpy((*s)->user_name, c.user != nullptr ? c.user : login.c_str());
    EXPECT_EQ(state_user_has_access(s->get(), c.state, c.mode), c.want)
        << (c.user != nullptr ? "tze" : "owner") << " mode " << c.mode;
  }
  TZS_wstrcpy((*s)->user_name, login.c_str());
}

TEST_F(SessionStates, LineageTextsAreTheDatabaseLayersAnswers) {
  add_state(3, 0, 3, {0});
  _TZ_StateInfo r{};
  ASSERT_EQ(state_get(s->get(), 3, 1, &r), 0);
  char16_t* text = nullptr;
  EXPECT_EQ(state_partial_lineage_string(s->get(), &r, 8, &text), TZE_STATE_NOT_IN_LINEAGE);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(state_lineage_string(s->get(), &r, 7, &text, 0, 0), 0);
  ASSERT_NE(text, nullptr);
  // The text selects the lineage's ids.
  auto ids = db.query(narrow(text) + " ORDER BY 1");
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "3"}));
  EXPECT_EQ(state_list_string_free(s->get(), text), 0);
  EXPECT_EQ(state_list_string_free(s->get(), nullptr), 0);
  const int64_t list[] = {0, 3, 12};
  ASSERT_EQ(state_list_string(s->get(), list, 3, &text), 0);
  EXPECT_EQ(narrow(text), "0,3,12");
  state_list_string_free(s->get(), text);
  const int64_t bad[] = {3, -7};
  EXPECT_EQ(state_list_string(s->get(), bad, 2, &text), TZE_INVALID_STATE_ID);
  db_lineage_free(r.lineage);
}

TEST_F(SessionStates, ALentTreeGivesTheLineageInsteadOfTheDatabase) {
  add_state(3, 0, 3, {0});
  std::vector<SV_StateTreeNode> nodes = {{0, 1, 1, 1, 0, 1}, {2, 1, 1, 1, 0, 1}, {3, 1, 1, 1, 1, 0}};
  (*s)->state_tree = nodes.data();
  (*s)->state_tree_count = int(nodes.size());
  _TZ_StateInfo r{};
  std::vector<int64_t> ids;
  EXPECT_EQ(get(3, 1, &r, &ids), 0) << s->why();
  EXPECT_EQ(ids, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(r.lineage_count, 2);
  (*s)->state_tree = nullptr;
  (*s)->state_tree_count = 0;
  EXPECT_EQ(get(3, 1, &r, &ids), 0);
  EXPECT_EQ(ids, (std::vector<int64_t>{0}));
}

}  // namespace
