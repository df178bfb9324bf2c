// locks_dbtest.cpp: what every lock kind shares: a closing connection deletes its own locks through the
// routines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lock_test_session.h"
#include "schema/layer_locks.h"
#include "schema/object_locks.h"
#include "schema/state_locks.h"
#include "schema/table_locks.h"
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

TEST_F(Locks, ClosingConnectionDeletesItsOwnLocksThroughTheRoutines) {
  for (LockSession* s : {&sa, &sb}) {
    _SM_ObjectLockRecord object{s->id(), 5, 1, 999, 0};
    ASSERT_EQ(SM_lock_add(s->handle, 5, SM_LAYER_LOCK_SHARED_LAYER, nullptr), 0);
    ASSERT_EQ(SM_state_lock_add(s->handle, 7, SM_STATE_LOCK_SHARED_STATE), 0);
    ASSERT_EQ(SM_state_lock_add(s->handle, 7, SM_STATE_LOCK_STATE_MARK), 0);
    ASSERT_EQ(SM_table_lock_add(s->handle, 3, SM_TABLE_LOCK_SHARED), 0);
    ASSERT_EQ(SM_object_lock_add(s->handle, &object, SM_OBJECT_LOCK_SHARED), 0);
  }
  // Every lock row deleted notes the statement that deleted it.
  db.exec("CREATE TABLE public.lock_deletions (query text)");
  db.exec("GRANT INSERT ON public.lock_deletions TO PUBLIC");
  db.exec("CREATE FUNCTION public.note_lock_deletion() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "INSERT INTO public.lock_deletions VALUES (current_query()); RETURN NULL; END $$");
  for (const char* t : kLockTables)
    db.exec(std::string("CREATE TRIGGER note AFTER DELETE ON tze.") + t +
            " FOR EACH ROW EXECUTE FUNCTION public.note_lock_deletion()");

  sa.close();
  EXPECT_EQ(count_rows(db), (std::vector<std::string>{"1", "2", "1", "1"}));  // b's, and b's mark
  std::vector<std::string> by = db.query("SELECT query FROM public.lock_deletions ORDER BY 1");
  ASSERT_EQ(by.size(), 5u);
  for (const std::string& q : by) EXPECT_NE(q.find("delete_user_"), std::string::npos) << q;
}

}  // namespace
