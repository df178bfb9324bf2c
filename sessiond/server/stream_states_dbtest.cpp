// stream_states_dbtest.cpp: a stream's choice of states (reads spared, blocks exchanged, refusals that change
// nothing), write access to a state, and the automatic state locks against another session's lock.
#include <gtest/gtest.h>

#include <ctime>

#include "schema/stamps.h"
#include "schema/state_locks.h"
#include "server/core_requests.h"
#include "server/query_setup.h"
#include "server/stream_states.h"
#include "test_versioned_table.h"
#include "test_worker_stream.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// A tree 0 - s1 - s2 and a sibling s3 of s2, owned by the login user, and a session with a stream on it.
class StreamStates : public ::testing::Test {
 protected:
  void SetUp() override {
    s1 = v.create_state(0);
    s2 = v.create_state(s1);
    s3 = v.create_state(s1);
    ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);
    ASSERT_TRUE(session.open()) << session.why();
  }
  // Stamps the state's lineage later than any stamp before, as another session's edit does.
  void stamp(int64_t state) {
    const int64_t lineage = v.lineage[state];
    ASSERT_EQ(SM_lineage_set_last_modified(session->shared, int32_t(uint64_t(lineage) >> 32),
                                           int32_t(uint32_t(uint64_t(lineage))), std::time(nullptr) + 100),
              0);
  }

  VersionedDb v;
  WorkerSession session{v.db};
  WorkerStream ws{session.get()};
  int64_t s1 = 0, s2 = 0, s3 = 0;
};

TEST_F(StreamStates, ChoiceReadsOnlyWhatChanged) {
  _SV_StreamRecord* s = ws.s;
  // The default version's current state: followed, read at the next operation.
  ASSERT_EQ(set_state(s, SV_DEFAULT_STATE, SV_DEFAULT_STATE, 0), 0);
  EXPECT_EQ(s->filter_state.in_use, 1);
  EXPECT_EQ(s->filter_state.refresh_mode, 1);
  EXPECT_EQ(s->second_state.in_use, 0);
  ASSERT_EQ(set_state(s, s2, s3, 4), 0) << session.why();
  EXPECT_EQ(s->filter_state.record.state_id, s2);
  EXPECT_EQ(s->second_state.record.state_id, s3);
  EXPECT_EQ(s->filter_state.refresh_mode, 2);
  EXPECT_EQ(s->difference_type, 4);
  // The same states again: nothing is read (the records keep their lineage blocks).
  const unsigned char* first = s->filter_state.record.lineage;
  const unsigned char* second = s->second_state.record.lineage;
  ASSERT_EQ(set_state(s, s2, s3, 4), 0);
  EXPECT_EQ(s->filter_state.record.lineage, first);
  EXPECT_EQ(s->second_state.record.lineage, second);
  // The second state as the first: the blocks change places, still without a read.
  ASSERT_EQ(set_state(s, s3, s2, 1), 0);
  EXPECT_EQ(s->filter_state.record.lineage, second);
  EXPECT_EQ(s->second_state.record.lineage, first);
  EXPECT_EQ(s->filter_state.state_id, s3);
  // A lineage stamped since is read again.
  const int64_t seen = s->filter_state.last_modified;
  ASSERT_NO_FATAL_FAILURE(stamp(s3));
  ASSERT_EQ(set_state(s, s3, s2, 1), 0);
  EXPECT_GT(s->filter_state.last_modified, seen);
  // Refusals change nothing: a missing state, a difference type the client may not ask for.
  struct {
    int64_t a, b;
    int32_t d;
    int code;
  } refused[] = {{999, 0, 0, TZE_STATE_NOEXIST}, {s1, 999, 2, TZE_STATE_NOEXIST}, {s1, s2, 12, TZE_INVALID_PARAM_VALUE},
                 {s1, s2, -1, TZE_INVALID_PARAM_VALUE}};
  for (auto& r : refused) {
    EXPECT_EQ(set_state(s, r.a, r.b, r.d), r.code) << r.a << " " << r.b << " " << r.d;
    EXPECT_EQ(s->filter_state.state_id, s3);
    EXPECT_EQ(s->second_state.state_id, s2);
    EXPECT_EQ(s->difference_type, 1);
  }
  // Without a difference the second state goes.
  ASSERT_EQ(set_state(s, s1, s2, 0), 0);
  EXPECT_EQ(s->second_state.in_use, 0);
  EXPECT_EQ(s->second_state.record.lineage, nullptr);
}

TEST_F(StreamStates, WriteAccessByOwnerAndState) {
  v.exec(u"UPDATE tze.states SET owner = 'someone_else' WHERE state_id = " + num(s3));
  v.exec(u"UPDATE tze.states SET closing_time = '2026-01-03 00:00:00' WHERE state_id = " + num(s2));
  ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);
  struct {
    int64_t state;
    int release;
    int code;
  } cases[] = {
      {s1, 92011, 0},
      {0, 92011, TZE_NO_DIFFERENCE_STATES},  // the base state is never written through a stream
      {s3, 92011, TZE_NO_PERMISSIONS},       // another user's state
      {s2, 92011, TZE_STATE_CLOSED},
      {s2, 89001, TZE_NO_PERMISSIONS},  // an older client knows no code for a closed state
  };
  for (auto& k : cases) {
    session->client_release = k.release;
    ASSERT_EQ(set_state(ws.s, k.state, 0, 0), 0) << session.why();
    EXPECT_EQ(user_state_write_access(ws.s, 0), k.code) << "state " << k.state << ", release " << k.release;
    // Reading is open to every user.
    EXPECT_EQ(user_state_read_access(ws.s), 0);
  }
}

TEST_F(StreamStates, AutomaticLocksYieldToAnotherSessionsLock) {
  WorkerSession other(v.db);
  ASSERT_EQ(SM_state_lock_add(other->shared, s1, SM_STATE_LOCK_EXCLUSIVE_STATE), 0);
  session->state_autolocking = 1;
  _SV_StreamRecord* s = ws.s;
  // Filter state locked by the other session.
  ASSERT_EQ(set_state(s, s1, 0, 0), 0);
  EXPECT_EQ(stream_lock_filter_state(s), TZE_STATE_INUSE);
  EXPECT_EQ(do_we_have_this_state_locked(session.get(), s1), 0);
  // The second state locked: the filter state's lock taken first goes again.
  ASSERT_EQ(set_state(s, s2, s1, 1), 0);
  EXPECT_EQ(stream_lock_filter_state(s), TZE_STATE_INUSE);
  EXPECT_EQ(do_we_have_this_state_locked(session.get(), s2), 0);
  // Free states: both held until the stream lets them go.
  ASSERT_EQ(set_state(s, s2, s3, 1), 0);
  ASSERT_EQ(stream_lock_filter_state(s), 0);
  EXPECT_EQ(do_we_have_this_state_locked(session.get(), s2), 1);
  EXPECT_EQ(do_we_have_this_state_locked(session.get(), s3), 1);
  stream_unlock_filter_state(s);
  EXPECT_EQ(do_we_have_this_state_locked(session.get(), s2), 0);
  EXPECT_EQ(do_we_have_this_state_locked(session.get(), s3), 0);
}

// A stream made by request 44 takes the default version's state at its first use of it, as it stands then: a query
// of a table that is not versioned never reads it, and a stream made before another session moved the version
// follows the version where it went.
TEST_F(StreamStates, ARequestMadeStreamTakesTheDefaultVersionsStateAtItsFirstUse) {
  auto create = [&](int32_t expected_id) -> _SV_StreamRecord* {
    SM_lineage_stamps_new_round(session->shared);  // as the command loop does before each request
    EXPECT_EQ(SV_stream_create(session.get()), 0);
    EXPECT_EQ(CH_flush(ws.channel()), 0);  // as the command loop does after each request
    EXPECT_EQ(ws.reply(), expected_id);
    for (int32_t expected : {16384, 32768, 200, 102400}) EXPECT_EQ(ws.reply(), expected) << "the reply's spec";
    _SV_StreamRecord* made = nullptr;
    EXPECT_EQ(get_stream_handle(expected_id, session.get(), &made), 0);
    return made;
  };
  _SV_StreamRecord* first = create(2);
  _SV_StreamRecord* second = create(3);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->default_state_unread, 1);
  // The set-up of a query of tables that are not versioned (or not registered) leaves it unread.
  char16_t plain[] = u"not_versioned";
  char16_t* tables[] = {plain};
  ASSERT_EQ(state_select_initialize(first, 1, tables, 0, nullptr, 0), 0) << session.why();
  EXPECT_EQ(first->default_state_unread, 1);
  // Read while the version stands at the base state: not in use, following the version.
  stream_follow_default_state(first);
  EXPECT_EQ(first->default_state_unread, 0);
  EXPECT_EQ(first->filter_state.in_use, 0);
  EXPECT_EQ(first->filter_state.refresh_mode, 1);
  // Another session moves the version: its row, then the shared state's item (which stamps its lineage). The
  // stream made before takes the state the version stands at now.
  WorkerSession other(v.db);
  v.exec(u"UPDATE tze.versions SET state_id = " + num(s2) + u" WHERE name = 'DEFAULT'");
  ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);
  ASSERT_EQ(SM_default_state_id_set(other->shared, 0, int(s2)), 0);
  SM_lineage_stamps_new_round(session->shared);
  ASSERT_EQ(stream_lock_filter_state(second), 0) << session.why();
  EXPECT_EQ(second->default_state_unread, 0);
  EXPECT_EQ(second->filter_state.in_use, 1);
  EXPECT_EQ(second->filter_state.state_id, s2);
  EXPECT_EQ(second->filter_state.record.state_id, s2) << "the state's record read at the lock";
  EXPECT_EQ(second->second_state.in_use, 1);
  EXPECT_EQ(second->second_state.state_id, s2);
  stream_unlock_filter_state(second);
}

}  // namespace
