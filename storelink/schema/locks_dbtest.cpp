// locks_dbtest.cpp: what every lock kind shares: a closing connection deletes its own locks and purges the
// rows of gone connections, in one call or through each kind's routine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lock_test_session.h"
#include "schema/layer_locks.h"
#include "schema/object_locks.h"
#include "schema/state_locks.h"
#include "schema/table_locks.h"
#include "core/stmt_api.h"
#include "tze/tze_errors.h"

using pelmar::testing::LockSession;
using pelmar::testing::TestDatabase;
using pelmar::testing::TwoLockSessions;

namespace {

const char* const kLockTables[] = {"layer_locks", "state_locks", "table_locks", "object_locks"};

std::vector<std::string> count_rows(const TestDatabase& db) {
  std::vector<std::string> counts;
  for (const char* t : kLockTables) counts.push_back(db.query(std::string("SELECT count(*) FROM tze.") + t)[0]);
  return counts;
}

using Locks = TwoLockSessions;

// A closing connection deletes its own locks and row and purges the rows of gone backends with their locks: in
// one round trip on the secondary connection through the closing routine, or, on an instance without it,
// through each kind's routine and the purge.
TEST_F(Locks, ClosingConnectionDeletesItsOwnLocksAndPurgesGoneOnes) {
  struct Case {
    bool routine;
    const char* deleted_by;  // in the text of every statement that deleted a lock row
  };
  sa.close();  // a's connection serves one handle at a time
  ASSERT_EQ(SM_lock_add(sb.handle, 5, SM_LAYER_LOCK_SHARED_LAYER, nullptr), 0);
  for (Case c : {Case{true, "end_connection("}, Case{false, "delete_user_"}}) {
    SCOPED_TRACE(c.routine ? "closing routine" : "separate routines");
    db.exec("DROP TABLE IF EXISTS public.lock_deletions; DELETE FROM tze.process_information WHERE tze_id = 9001");
    if (!c.routine)
      db.exec("DROP FUNCTION tze.end_connection(integer, integer, integer, integer, integer, integer, integer, "
              "integer, integer, boolean, boolean)");
    LockSession s;
    s.open(a);
    _SM_ObjectLockRecord object{s.id(), 5, 1, 999, 0};
    ASSERT_EQ(SM_lock_add(s.handle, 5, SM_LAYER_LOCK_SHARED_LAYER, nullptr), 0);
    ASSERT_EQ(SM_state_lock_add(s.handle, 7, SM_STATE_LOCK_SHARED_STATE), 0);
    ASSERT_EQ(SM_state_lock_add(s.handle, 7, SM_STATE_LOCK_STATE_MARK), 0);
    ASSERT_EQ(SM_table_lock_add(s.handle, 3, SM_TABLE_LOCK_SHARED), 0);
    ASSERT_EQ(SM_object_lock_add(s.handle, &object, SM_OBJECT_LOCK_SHARED), 0);
    if (c.routine) {
      // A connection whose backend is gone, with a lock of its own.
      db.exec(pelmar::testing::gone_process_row(9001));
      db.exec("INSERT INTO tze.layer_locks VALUES (9001, 6, 'N', 'S', NULL, NULL, NULL, NULL)");
    }
    // Every lock row deleted notes the statement that deleted it.
    db.exec("CREATE TABLE public.lock_deletions (query text)");
    db.exec("GRANT INSERT ON public.lock_deletions TO PUBLIC");
    db.exec("CREATE OR REPLACE FUNCTION public.note_lock_deletion() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "INSERT INTO public.lock_deletions VALUES (current_query()); RETURN NULL; END $$");
    for (const char* t : kLockTables)
      db.exec(std::string("CREATE OR REPLACE TRIGGER note AFTER DELETE ON tze.") + t +
              " FOR EACH ROW EXECUTE FUNCTION public.note_lock_deletion()");

    const long trips = db_conn_round_trips(a->secondary.hdbc);
    const int id = s.id();
    s.close();
    if (c.routine) {
      EXPECT_EQ(db_conn_round_trips(a->secondary.hdbc) - trips, 1);
    }
    EXPECT_EQ(db_conn_in_transaction(a->secondary.hdbc), 0);
    // b's lock and b's row stay.
    EXPECT_EQ(count_rows(db), (std::vector<std::string>{"1", "0", "0", "0"}));
    EXPECT_EQ(db.query("SELECT tze_id FROM tze.process_information ORDER BY 1"),
              std::vector<std::string>{std::to_string(sb.id())});
    std::vector<std::string> by = db.query("SELECT query FROM public.lock_deletions ORDER BY 1");
    EXPECT_EQ(by.size(), c.routine ? 6u : 5u);
    for (const std::string& q : by) EXPECT_NE(q.find(c.deleted_by), std::string::npos) << q;
    EXPECT_EQ(db.query("SELECT count(*) FROM tze.layer_locks WHERE tze_id IN (" + std::to_string(id) + ", 9001)")[0],
              "0");
  }
}

}  // namespace
