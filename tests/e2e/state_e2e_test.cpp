// state_e2e_test.cpp: the state requests through the listener, sessions of two users and the client calls of
// tze/tze_client_states.h: states made, read, listed, opened, closed and deleted; another session's exclusive
// state lock answering the lock codes until that session is killed; merge, save to base, trim and compress of
// states whose edits sit in a versioned table's delta tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "features/multiversion.h"
#include "test_deadline.h"
#include "test_listener.h"
#include "tze/tze_client.h"
#include "tze/tze_client_states.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/delta_rows.h"
#include "versions/registry.h"
#include "versions/states.h"

using namespace pelmar::testing;

namespace {

// A versioned table "parcels" (registration 7, row ids in "id", base rows 1..3 with values 10, 20, 30), made as
// versioning makes it, and a client of the login user.
class States : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    user = pg_settings().user;
    prepare_catalog();
    const std::string t = "\"" + user + "\".parcels";
    inst.db.exec("CREATE TABLE " + t + " (id integer NOT NULL, val integer)");
    inst.db.exec("CREATE UNIQUE INDEX r7_tze_rowid_uk ON " + t + " (id)");
    inst.db.exec("INSERT INTO " + t + " VALUES (1, 10), (2, 20), (3, 30)");
    {
      LayerConnection conn(inst.db);
      ASSERT_TRUE(conn.connected());
      TZS_wstrcpy(conn->current_user, u16(user).c_str());
      std::memcpy(reg.tag, "ReG", 4);
      reg.registration_id = 7;
      TZS_wstrncpy(reg.database_name, u16(inst.db.name()).c_str(), TZ_REG_DATABASE_LEN - 1);
      TZS_wstrncpy(reg.owner, u16(user).c_str(), TZ_REG_OWNER_LEN - 1);
      TZS_wstrcpy(reg.table_name, u"parcels");
      TZS_wstrcpy(reg.rowid_column, u"id");
      reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION | TZ_REG_MV_UNIQUE_INDEXES;
      reg.minimum_id = 1;
      ASSERT_EQ(DB_sp_registry_def_insert(conn.get(), &reg), 0) << conn.log();
      ASSERT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 1), 0) << conn.log();
    }
    ListenerBase::SetUp();
    a = client();
    ASSERT_NE(a, nullptr);
  }
  void TearDown() override {
    if (a != nullptr) TZ_connection_free(a);
    ListenerBase::TearDown();
  }

  // A state under the parent through request 108 (closed at once unless asked open).
  int64_t make(int64_t parent, bool closed = true) {
    _TZ_StateInfo s{};
    s.closing_time = closed ? 1 : 0;
    EXPECT_EQ(TZ_state_create(a, parent, &s), 0) << inst.session_log();
    TZ_state_free_lineage(&s);
    return s.state_id;
  }
  // Row r of the business table set to val in the state, as the write road stores an edit there, and marked.
  void edit(int64_t state, int r, int val) {
    const std::string s = std::to_string(state);
    inst.db.exec("INSERT INTO \"" + user + "\".d7 VALUES (0, " + std::to_string(r) + ", " + s + ")");
    inst.db.exec("INSERT INTO \"" + user + "\".a7 VALUES (" + std::to_string(r) + ", " + std::to_string(val) + ", " +
                 s + ")");
    inst.db.exec("INSERT INTO tze.mvtables_modified (state_id, registration_id) SELECT " + s +
                 ", 7 WHERE NOT EXISTS (SELECT 1 FROM tze.mvtables_modified WHERE state_id = " + s +
                 " AND registration_id = 7)");
  }
  int states() { return inst.count("SELECT count(*) FROM tze.states"); }

  std::string user;
  _TZ_Registration reg{};
  TZ_CONNECTION* a = nullptr;
};

TEST_F(States, StatesAreMadeReadListedOpenedClosedAndDeleted) {
  _TZ_StateInfo edit{};
  ASSERT_EQ(TZ_state_new_edit(a, 0, &edit), 0) << inst.session_log();
  EXPECT_GT(edit.state_id, 0);
  EXPECT_EQ(edit.closing_time, 0);
  EXPECT_EQ(edit.lineage_count, 1);
  TZ_state_free_lineage(&edit);
  // Read with its lineage, and by the complemented id without it.
  _TZ_StateInfo got{};
  ASSERT_EQ(TZ_state_get(a, edit.state_id, 1, &got), 0);
  EXPECT_EQ(got.state_id, edit.state_id);
  EXPECT_EQ(db_lineage_ids(got.lineage), std::vector<int64_t>{0});
  TZ_state_free_lineage(&got);
  ASSERT_EQ(TZ_state_get(a, edit.state_id, 0, &got), 0);
  EXPECT_EQ(got.state_id, edit.state_id);
  EXPECT_EQ(got.lineage, nullptr);
  EXPECT_EQ(TZ_state_get(a, 9999, 1, &got), TZE_STATE_NOEXIST);
  // A child of an open state is refused; closed, it takes one, and then cannot be opened.
  _TZ_StateInfo child{};
  child.closing_time = 1;
  EXPECT_EQ(TZ_state_create(a, edit.state_id, &child), TZE_PARENT_NOT_CLOSED);
  ASSERT_EQ(TZ_state_close(a, edit.state_id), 0) << inst.session_log();
  const int64_t c = make(edit.state_id);
  EXPECT_EQ(TZ_state_open(a, edit.state_id), TZE_STATE_HAS_CHILDREN);
  // Lists by a where clause; one that matches nothing answers 0 and no states; one that is not one condition -42.
  int32_t n = -1;
  _TZ_StateInfo* list = nullptr;
  ASSERT_EQ(TZ_state_get_list(a, ("parent_state_id = " + std::to_string(edit.state_id)).c_str(), &n, &list), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(list[0].state_id, c);
  EXPECT_EQ(db_lineage_ids(list[0].lineage), (std::vector<int64_t>{0, edit.state_id}));
  TZ_state_free_list(n, list);
  ASSERT_EQ(TZ_state_get_list(a, "state_id < 0", &n, &list), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(TZ_state_get_list(a, "1 = 1; DELETE FROM tze.states", &n, &list), TZE_INVALID_SQL);
  // Deleted alone, then as a chain.
  ASSERT_EQ(TZ_state_delete(a, c), 0) << inst.session_log();
  EXPECT_EQ(TZ_state_open(a, edit.state_id), 0) << inst.session_log();
  ASSERT_EQ(TZ_state_close(a, edit.state_id), 0);
  const int64_t c1 = make(edit.state_id), c2 = make(c1);
  const int before = states();
  EXPECT_EQ(TZ_state_delete_range(a, c1, c1), TZE_STATE_NOT_IN_LINEAGE);
  ASSERT_EQ(TZ_state_delete_range(a, c1, c2), 0) << inst.session_log();
  EXPECT_EQ(states(), before - 2);
}

// Another session's exclusive lock makes this one's operations on the state answer the lock codes; once that
// session is killed its locks block nobody.
TEST_F(States, AnExclusiveLockOfAnotherSessionUntilItIsKilled) {
  const int64_t s = make(0);
  TZ_CONNECTION* b = client();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(TZ_state_lock(b, s, 3), 0) << inst.session_log();
  EXPECT_EQ(TZ_state_open(a, s), TZE_STATE_INUSE);
  EXPECT_EQ(TZ_state_delete(a, s), TZE_STATE_INUSE);
  EXPECT_EQ(TZ_state_lock(a, s, 2), TZE_LOCK_CONFLICT);
  _TZ_StateInfo merged{};
  EXPECT_EQ(TZ_state_merge(a, 0, s, &merged), TZE_STATE_INUSE);
  ASSERT_TRUE(kill_session(b));
  EXPECT_EQ(TZ_state_lock(a, s, 3), 0) << inst.session_log();
  EXPECT_EQ(TZ_state_unlock(a, s), 0);
  EXPECT_EQ(TZ_state_open(a, s), 0) << inst.session_log();
  TZ_connection_free(b);
}

// Both branches changed row 1: the merge state takes the source's edit; saved to base, the base table holds the
// merge state's rows; a trim collapses a chain and a compress by a user who is not the administrator is refused.
TEST_F(States, MergeSaveTrimAndCompress) {
  const int64_t target = make(0), source = make(0);
  edit(target, 1, 11);
  edit(source, 1, 12);
  edit(source, 2, 22);
  _TZ_StateInfo merged{};
  ASSERT_EQ(TZ_state_merge(a, target, source, &merged), 0) << inst.session_log();
  EXPECT_EQ(merged.closing_time, 0);
  EXPECT_EQ(merged.lineage_count, 2);
  TZ_state_free_lineage(&merged);
  const std::string m = std::to_string(merged.state_id), t = "\"" + user + "\".";
  EXPECT_EQ(one("SELECT string_agg(id || '=' || val, ' ' ORDER BY id) FROM " + t + "a7 WHERE tze_state_id = " + m),
            "1=12 2=22");
  EXPECT_EQ(TZ_state_save_to_base(a, merged.state_id, 0), TZE_NO_USER_TRANSACTION);
  ASSERT_EQ(TZ_state_save_to_base(a, merged.state_id, 1), 0) << inst.session_log();
  EXPECT_EQ(one("SELECT string_agg(id || '=' || val, ' ' ORDER BY id) FROM " + t + "parcels"), "1=12 2=22 3=30");
  // A chain low .. high collapses into high, whose rows now carry the chain's edits.
  const int64_t low = make(0), mid = make(low), high = make(mid);
  edit(low, 3, 31);
  edit(mid, 2, 23);
  const int before = states();
  ASSERT_EQ(TZ_state_trim_tree(a, low, high), 0) << inst.session_log();
  EXPECT_EQ(states(), before - 2);
  EXPECT_EQ(one("SELECT string_agg(id || '=' || val, ' ' ORDER BY id) FROM " + t + "a7 WHERE tze_state_id = " +
                std::to_string(high)),
            "2=23 3=31");
  EXPECT_EQ(TZ_state_trim_tree(a, 0, high), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_state_compress_tree(a), TZE_NO_PERMISSIONS);
  _TZ_StateCompressInfo info{};
  EXPECT_EQ(TZ_statetree_get_compress_info(a, 2, &info), TZE_NO_COMPRESS_LOG);
  // The trim removed the range's first state: there is nothing to archive from.
  int64_t when = 0;
  EXPECT_EQ(TZ_state_archive_tables(a, low, high, &when), TZE_STATE_NOEXIST);
}

}  // namespace
