// row_locks_dbtest.cpp: the row-lock workers over a real instance: each worker's checks in their order (read-only
// connection, registration, view, rights, row-id column), the answer that row locking is not available, outputs
// cleared, nothing kept as the session's error, and a stream's row locking left off.
#include "services/row_locks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_worker_stream.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Registered: a table with row-id column id, a view over it, a table without row-id column; "loose" is not.
class RowLockWorkers : public WorkerStreamDb {
 protected:
  void SetUp() override {
    WorkerStreamDb::SetUp();
    const std::string u = "\"" + user() + "\".";
    db.exec("CREATE TABLE " + u + "roads (id integer, name text); CREATE VIEW " + u + "roads_v AS SELECT * FROM " +
            u + "roads; CREATE TABLE " + u + "norowid (name text); CREATE TABLE " + u + "loose (id integer)");
    add_registration(1, "roads", 0x1, "id");
    add_registration(2, "roads_v", 0x1 | 0x80, "id");
    add_registration(3, "norowid", 0);
  }

  enum Worker { kAdd, kRemove, kRemoveByQuery, kGetByUser };
  // Runs one worker on the table; its outputs must come back cleared whatever it answers.
  static int run(srvr_info* server, Worker w, const char16_t* table) {
    const int32_t ids[] = {1, 2, 2};
    int32_t out = -7;
    int rc = 0;
    switch (w) {
      case kAdd: rc = row_lock_add(server, table, 3, ids, -1, -1, &out); break;
      case kRemove: rc = row_lock_remove(server, table, 3, ids, -1, -1, &out); break;
      case kRemoveByQuery: return row_lock_remove_by_query(server, table, -1, -1, u"id > 1");
      case kGetByUser: {
        int32_t* list = reinterpret_cast<int32_t*>(&out);
        char16_t** users = reinterpret_cast<char16_t**>(&out);
        int32_t versioned = -7;
        rc = row_lock_get_by_user(server, table, u"", &out, &list, &users, &versioned);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(users, nullptr);
        EXPECT_EQ(versioned, 0);
        break;
      }
    }
    EXPECT_EQ(out, 0);
    return rc;
  }
};

TEST_F(RowLockWorkers, EachWorkersChecksComeInOrderAndEndInNotAvailable) {
  struct Case {
    Worker worker;
    const char16_t* table;
    int want;
  } cases[] = {
      {kAdd, u"roads", TZE_NOT_AVAILABLE_ON_DBMS},
      {kAdd, u"roads_v", TZE_OPERATION_ON_VIEW},
      {kAdd, u"norowid", TZE_NO_ROWID_COLUMN},
      {kAdd, u"loose", TZE_TABLE_NOREGISTERED},
      {kRemove, u"roads", TZE_NOT_AVAILABLE_ON_DBMS},
      {kRemove, u"roads_v", TZE_OPERATION_ON_VIEW},
      {kRemove, u"norowid", TZE_NOT_AVAILABLE_ON_DBMS},  // releasing needs no row-id column
      {kRemoveByQuery, u"roads_v", TZE_NOT_AVAILABLE_ON_DBMS},  // nor a table rather than a view
      {kRemoveByQuery, u"loose", TZE_TABLE_NOREGISTERED},
      {kGetByUser, u"roads", TZE_NOT_AVAILABLE_ON_DBMS},
      {kGetByUser, u"roads_v", TZE_OPERATION_ON_VIEW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.worker) + " on " + pelmar::testing::narrow(c.table));
    s->info.xerr = _DB_ExtendedError{};
    EXPECT_EQ(run(s->get(), c.worker, c.table), c.want);
    // A table that is not registered is named in the kept error; nothing is kept for the other answers.
    if (c.want == TZE_TABLE_NOREGISTERED) {
      EXPECT_EQ(s->info.xerr.code, TZE_TABLE_NOREGISTERED);
      EXPECT_EQ(pelmar::testing::narrow(s->info.xerr.message), "Table not registered: " +
                                                                   pelmar::testing::narrow(c.table) + ".");
    } else {
      EXPECT_EQ(s->info.xerr.code, 0);
    }
  }
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_locks"), "0");
}

TEST_F(RowLockWorkers, AReadOnlyConnectionRefusesLockChangesBeforeTheTableIsLookedUp) {
  s->info.read_only = 1;
  EXPECT_EQ(run(s->get(), kAdd, u"loose"), s->info.read_only_code);
  EXPECT_EQ(run(s->get(), kRemove, u"loose"), s->info.read_only_code);
  // Releasing by query and listing do not look at the read-only setting.
  EXPECT_EQ(run(s->get(), kRemoveByQuery, u"loose"), TZE_TABLE_NOREGISTERED);
  EXPECT_EQ(run(s->get(), kRemoveByQuery, u"roads"), TZE_NOT_AVAILABLE_ON_DBMS);
  EXPECT_EQ(run(s->get(), kGetByUser, u"roads"), TZE_NOT_AVAILABLE_ON_DBMS);
}

TEST_F(RowLockWorkers, AUserWhoMayOnlyReadMayListButNotLockOrRelease) {
  TestRole reader("rl");
  db.exec("GRANT USAGE ON SCHEMA \"" + user() + "\" TO \"" + reader.name() + "\"; GRANT SELECT ON \"" + user() +
          "\".roads TO \"" + reader.name() + "\"");
  {
    WorkerSession other(db, reader.name(), reader.password());
    const std::u16string roads = u16(user()) + u".roads", norowid = u16(user()) + u".norowid";
    EXPECT_EQ(run(other.get(), kAdd, roads.c_str()), TZE_NO_PERMISSIONS);
    EXPECT_EQ(run(other.get(), kRemove, roads.c_str()), TZE_NO_PERMISSIONS);
    EXPECT_EQ(run(other.get(), kRemoveByQuery, roads.c_str()), TZE_NO_PERMISSIONS);
    EXPECT_EQ(run(other.get(), kGetByUser, roads.c_str()), TZE_NOT_AVAILABLE_ON_DBMS);
    // Without any right the registration itself is refused.
    EXPECT_EQ(run(other.get(), kGetByUser, norowid.c_str()), TZE_NO_PERMISSIONS);
  }
  db.exec("DROP OWNED BY \"" + reader.name() + "\"");
}

TEST_F(RowLockWorkers, AStreamsRowLockingStaysOff) {
  WorkerStream ws(s->get());
  _TZ_Registration reg{};
  ASSERT_EQ(registration_get_by_name(s->info.registry, u"roads", &reg), 0);
  std::memcpy(ws.s->registration, &reg, sizeof reg);
  ws.s->row_locking = 5;
  EXPECT_EQ(row_lock_set_stream(ws.s, 1), 0);
  EXPECT_EQ(ws.s->row_locking, 0);
  EXPECT_EQ(ws.s->xerr.code, 0);
}

}  // namespace
