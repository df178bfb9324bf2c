// table_locks_dbtest.cpp: table locks of two live connections: conflicts by type and table, replacement of a
// connection's own lock, release, dead holders, the caller check and read-only handles.
#include "schema/table_locks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lock_test_session.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Runs the table lock functions against a real database with two sessions, sa and sb, that compete
// for the same tables. The tests compare up to three views of one action: the returned status, the
// rows read back through the separate db connection, and the handle's local list. The fixture's
// query returns rows in a fixed order, so whole vectors can be compared.
class TableLocks : public TwoLockSessions {
 protected:
  // The lock rows as "tze/registration/type", ordered.
  std::vector<std::string> rows() {
    return db.query("SELECT tze_id || '/' || registration_id || '/' || lock_type FROM tze.table_locks "
                    "ORDER BY tze_id, registration_id");
  }
};

TEST_F(TableLocks, ConflictsFollowTypeAndTable) {
  struct Case {
    const char* what;
    int held, table, asked, want;
  };
  // In each case sa first holds a lock on table 3, then sb asks for the given table and type. The
  // last case asks for table 4, so even two exclusive locks are both granted.
  const Case cases[] = {
      {"two shared locks", SM_TABLE_LOCK_SHARED, 3, SM_TABLE_LOCK_SHARED, 0},
      {"exclusive over shared", SM_TABLE_LOCK_SHARED, 3, SM_TABLE_LOCK_EXCLUSIVE, TZE_LOCK_CONFLICT},
      {"shared over exclusive", SM_TABLE_LOCK_EXCLUSIVE, 3, SM_TABLE_LOCK_SHARED, TZE_LOCK_CONFLICT},
      {"another table", SM_TABLE_LOCK_EXCLUSIVE, 4, SM_TABLE_LOCK_EXCLUSIVE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(SM_table_lock_add(sa.handle, 3, c.held), 0) << a.log();
    EXPECT_EQ(SM_table_lock_add(sb.handle, c.table, c.asked), c.want) << b.log();
    // A granted request leaves two rows, one for each session; a refused one leaves only sa's.
    EXPECT_EQ(rows().size(), c.want == 0 ? 2u : 1u);
    EXPECT_EQ(SM_table_lock_held(sb.handle, c.table), c.want == 0 ? c.asked : 0);
    // Both sessions drop their locks so that the next case starts from an empty table.
    ASSERT_EQ(SM_table_locks_delete_user(sa.handle, sa.id()), 0);
    ASSERT_EQ(SM_table_locks_delete_user(sb.handle, sb.id()), 0);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(sa.handle->table_locks, nullptr);
  }
}

TEST_F(TableLocks, OwnLockIsReplacedOnlyWhenGrantedAndReleasedOnce) {
  ASSERT_EQ(SM_table_lock_add(sa.handle, 3, SM_TABLE_LOCK_SHARED), 0);
  ASSERT_EQ(SM_table_lock_add(sa.handle, 3, SM_TABLE_LOCK_SHARED), 0);  // held already: nothing more
  ASSERT_EQ(SM_table_lock_add(sa.handle, 3, SM_TABLE_LOCK_EXCLUSIVE), 0);
  // One row remains after three adds: the upgrade replaced the shared row instead of adding a
  // second one.
  EXPECT_EQ(rows(), std::vector<std::string>{row_of(sa, 3, "E")});

  ASSERT_EQ(SM_table_lock_delete(sa.handle, 3), 0);
  ASSERT_EQ(SM_table_lock_add(sa.handle, 3, SM_TABLE_LOCK_SHARED), 0);
  // With both sessions sharing table 3, sb's lock is what blocks sa's upgrade below.
  ASSERT_EQ(SM_table_lock_add(sb.handle, 3, SM_TABLE_LOCK_SHARED), 0);
  // A refused upgrade leaves the shared lock in the table and in the list.
  EXPECT_EQ(SM_table_lock_add(sa.handle, 3, SM_TABLE_LOCK_EXCLUSIVE), TZE_LOCK_CONFLICT);
  EXPECT_EQ(SM_table_lock_held(sa.handle, 3), SM_TABLE_LOCK_SHARED);
  EXPECT_EQ(rows(), (std::vector<std::string>{row_of(sa, 3, "S"), row_of(sb, 3, "S")}));

  EXPECT_EQ(SM_table_lock_delete(sa.handle, 3), 0);
  // The first delete removed the row, so the second finds nothing to release and says so.
  EXPECT_EQ(SM_table_lock_delete(sa.handle, 3), TZE_NO_LOCKS);
  EXPECT_EQ(SM_table_lock_add(sa.handle, 3, 7), TZE_INVALID_PARAM_VALUE);
}

TEST_F(TableLocks, LocksOfGoneConnectionsDoNotConflict) {
  // Holder 9001 has a process row whose spid stands for a process that is gone, while 9002, used
  // below, has no process row at all.
  db.exec("INSERT INTO tze.process_information (tze_id, spid, server_id, start_time, rcount, wcount, opcount, "
          "numlocks, fb_partial, fb_count, fb_fcount, fb_kbytes, owner, direct_connect, sysname, nodename, "
          "xdr_needed) VALUES (9001, 2000000000, 1, LOCALTIMESTAMP(0), 0, 0, 0, 0, 0, 0, 0, 0, 'x', 'N', 's', 'n', 'N')");
  // Either row would refuse an exclusive request on table 3 if its holder were alive.
  db.exec("INSERT INTO tze.table_locks VALUES (9001, 3, 'E'), (9002, 3, 'S')");
  EXPECT_EQ(SM_table_lock_add(sa.handle, 3, SM_TABLE_LOCK_EXCLUSIVE), 0) << a.log();
  // Both stale rows are gone as well, so the add clears them rather than just passing over them.
  EXPECT_EQ(rows(), std::vector<std::string>{row_of(sa, 3, "E")});
}

TEST_F(TableLocks, RoutinesActOnlyForTheCallersOwnConnectionAndReadOnlyTakesNone) {
  TestRole role("tlockuser");
  LayerConnection other{db, role.name(), role.password()};
  ASSERT_TRUE(other.connected());
  // The DBS_ functions take the tze_id as an argument, so a connection of another role can name
  // sa's id; the refusal has to come from the database side.
  EXPECT_EQ(DBS_table_lock_add(other.get(), sa.id(), 3, SM_TABLE_LOCK_SHARED), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DBS_table_lock_delete_user(other.get(), sa.id()), TZE_NO_PERMISSIONS);
  // This connection is used directly, without a LockSession, so the test itself releases the lock
  // calls obtained by the add above.
  db_lock_calls_release(other.get());

  LayerConnection c{db};
  LockSession ro;
  ro.open(c, 1);
  EXPECT_EQ(SM_table_lock_add(ro.handle, 3, SM_TABLE_LOCK_EXCLUSIVE), 0);
  EXPECT_EQ(SM_table_lock_delete(ro.handle, 3), 0);
  EXPECT_TRUE(rows().empty());
}

TEST_F(TableLocks, ScansFindTheLocksOfATableAndDisplayThem) {
  ASSERT_EQ(SM_table_lock_add(sa.handle, 3, SM_TABLE_LOCK_SHARED), 0);
  ASSERT_EQ(SM_table_lock_add(sb.handle, 3, SM_TABLE_LOCK_SHARED), 0);
  ASSERT_EQ(SM_table_lock_add(sb.handle, 4, SM_TABLE_LOCK_EXCLUSIVE), 0);
  // The lambda captures nothing, so it can convert to a plain callback pointer; the vector travels
  // through the user data. Returning 0 lets the scan go on.
  auto collect = [](void* ud, const _SM_TableLockRecord* r) {
    static_cast<std::vector<_SM_TableLockRecord>*>(ud)->push_back(*r);
    return 0;
  };
  std::vector<_SM_TableLockRecord> seen;
  ASSERT_EQ(SM_locks_find_on_table(sa.handle, 4, nullptr, collect, &seen), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tze_id, sb.id());
  EXPECT_EQ(seen[0].lock_type, SM_TABLE_LOCK_EXCLUSIVE);
  seen.clear();
  ASSERT_EQ(SM_table_locks_get_all(nullptr, sa.handle, &seen, collect), 0);
  EXPECT_EQ(seen.size(), 3u);
  auto stop = [](void* ud, const _SM_TableLockRecord*) { return *static_cast<int*>(ud); };
  // The callback returns this code on the first row. TZE_FINISHED ends the scan early yet counts
  // as success, so the caller sees 0.
  int code = TZE_FINISHED;
  EXPECT_EQ(SM_table_locks_get_all(nullptr, sa.handle, &code, stop), 0);
  // An early stop must also clear the handle's scan slot, not only a scan that ran to its end.
  EXPECT_EQ(sa.handle->lock_scans[SM_LOCK_SCAN_TABLE], nullptr);

  a.clear_log();
  // Points the handle at a's error log, so the listing printed without a callback can be read back
  // through a.log().
  sa.handle->error_log = a->errlog;
  EXPECT_EQ(SM_table_locks_display_used(sa.handle, nullptr), 3);
  EXPECT_NE(a.log().find("TABLE LOCKS IN USE:\n"), std::string::npos) << a.log();
  a.clear_log();
  _SM_TableLockRecord r{7, 12, SM_TABLE_LOCK_EXCLUSIVE};
  SM_table_lock_display(&r, a->errlog, 1, 0);
  // The number 1 becomes the line prefix, and the fixed widths pad 7 to five places and 12 to
  // three.
  EXPECT_EQ(a.log(), "  1  TZE Id:     7, table:  12, Lock Type: Exclusive Table\n");
}

}  // namespace
