// state_trim_dbtest.cpp: a chain of states trimmed in the delta tables, then in the state tree: every state
// outside the chain and the kept state read exactly as before, the dropped states leave no delta row, and an
// attempt that meets a lock held by another connection is retried.
#include "versions/state_trim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "features/state_select.h"
#include "test_deadline.h"
#include "test_versioned_table.h"
#include "tze/tze_errors.h"
#include "versions/state_rows.h"
#include "versions/states.h"

using namespace pelmar::testing;

namespace {

std::string one(_DB_InstanceRecord* conn, const U16& sql) {
  db::Statement st(conn);
  st.prepare(sql);
  EXPECT_EQ(st.fetch_one(), 0) << narrow(sql.c_str()) << ": " << narrow(conn->xerr.message);
  return narrow(st.text(1).c_str());
}

// 0 -> s1 -> s2 -> s3 (kept) -> s4, with a sibling s5 under 0; edits through the writers that cover the
// trim's cases: a row updated in one chain state and again in a later one, an add of the chain deleted later
// in it, a base row deleted in the chain, a chain version deleted below the kept state.
struct Chain {
  VersionedDb v;
  int64_t s1, s2, s3, s4, s5;
  Chain() {
    for (int r = 1; r <= 8; ++r) v.insert_base(r, r);
    s1 = v.create_state(0);
    v.update_through_writers(s1, 1, 11);
    v.update_through_writers(s1, 2, 21);
    v.insert(s1, 20, 200);
    s2 = v.create_state(s1);
    v.update_through_writers(s2, 1, 12);
    v.remove_through_writers(s2, 20);
    v.remove_through_writers(s2, 3);
    v.insert(s2, 21, 210);
    v.insert(s2, 23, 230);
    s3 = v.create_state(s2);
    v.update_through_writers(s3, 2, 23);
    v.insert(s3, 22, 220);
    v.remove_through_writers(s3, 21);
    s4 = v.create_state(s3);
    v.update_through_writers(s4, 22, 221);
    v.remove_through_writers(s4, 1);
    v.remove_through_writers(s4, 23);
    s5 = v.create_state(0);
    v.update_through_writers(s5, 1, 15);
    v.remove_through_writers(s5, 4);
  }
  U16 list(std::initializer_list<int64_t> ids) {
    U16 out;
    for (int64_t id : ids) out += (out.empty() ? u"" : u",") + num(id);
    return out;
  }
};

TEST(StateTrim, TrimmedChainKeepsEveryOtherStateAsItRead) {
  Chain c;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  VersionedDb& v = c.v;
  std::map<int64_t, Rows> before;
  for (int64_t s : {int64_t(0), c.s3, c.s4, c.s5}) before[s] = read_state(v, s, true);
  _TZ_Registration reg = v.registration();
  ASSERT_EQ(DB_registered_table_trim_states(v.conn.get(), &reg, c.s3, 0, 0, c.list({c.s1, c.s2, c.s3}).c_str(),
                                            c.list({c.s1, c.s2}).c_str()),
            0)
      << narrow(v.conn->xerr.message);
  EXPECT_EQ(one(v.conn.get(), u"SELECT (SELECT count(*) FROM " + v.A + u" WHERE tze_state_id IN (" +
                                   c.list({c.s1, c.s2}) + u")) + (SELECT count(*) FROM " + v.D +
                                   u" WHERE tze_state_id IN (" + c.list({c.s1, c.s2}) + u") OR deleted_at IN (" +
                                   c.list({c.s1, c.s2}) + u"))"),
            "0");
  // The state tree follows: s1 and s2 go, s3 takes s1's place.
  const int64_t gone[] = {c.s1, c.s2};
  ASSERT_EQ(DB_sp_states_def_trim_lineage(v.conn.get(), gone, 2, c.s1, c.s3), 0) << narrow(v.conn->xerr.message);
  db_free_lineage_cache(v.conn.get());
  for (auto& [s, want] : before) {
    Rows got = read_state(v, s, true);
    EXPECT_EQ(got, want) << "state " << s << ": got " << show(got) << " want " << show(want);
  }
}

// One base version deleted both in the chain and in the kept state below it (as a save to base records it in each
// state off its lineage that keeps a row of its own): the trim keeps one delete and the kept state reads as before.
TEST(StateTrim, AVersionDeletedTwiceInTheChainStaysDeletedOnce) {
  VersionedDb v;
  for (int r = 1; r <= 3; ++r) v.insert_base(r, r);
  const int64_t s1 = v.create_state(0);
  v.update(s1, 1, 11);
  const int64_t s2 = v.create_state(s1);
  v.exec(u"INSERT INTO " + v.D + u" VALUES (0, 1, " + num(s2) + u")");
  const Rows before = read_state(v, s2, true);
  _TZ_Registration reg = v.registration();
  ASSERT_EQ(DB_registered_table_trim_states(v.conn.get(), &reg, s2, 0, 0, (num(s1) + u"," + num(s2)).c_str(),
                                            num(s1).c_str()),
            0)
      << narrow(v.conn->xerr.message);
  EXPECT_EQ(one(v.conn.get(), u"SELECT string_agg(tze_state_id || '/' || tze_deletes_row_id || '@' || deleted_at, ' ') "
                              u"FROM " + v.D),
            "0/1@" + std::to_string(s2));
  const int64_t gone[] = {s1};
  ASSERT_EQ(DB_sp_states_def_trim_lineage(v.conn.get(), gone, 1, s1, s2), 0) << narrow(v.conn->xerr.message);
  db_free_lineage_cache(v.conn.get());
  EXPECT_EQ(read_state(v, s2, true), before);
}

// Chain states that each hold a delete record of the same version (a save's repair of duplicate rows writes
// one at every state that modified the table) collapse into one record of the kept state.
TEST(StateTrim, VersionDeletedAtSeveralChainStatesKeepsOneRecord) {
  VersionedDb v;
  v.fill_base(3);
  const int64_t s1 = v.edited(0, {}, {1, 2});
  const int64_t s2 = v.create_state(s1);
  const int64_t s3 = v.create_state(s2);
  const int64_t s4 = v.create_state(s3);
  v.exec(u"INSERT INTO " + v.D + u" VALUES (0, 1, " + num(s2) + u"), (0, 1, " + num(s3) + u"), (0, 2, " + num(s3) +
         u")");
  _TZ_Registration reg = v.registration();
  ASSERT_EQ(DB_registered_table_trim_states(v.conn.get(), &reg, s3, 0, 0, (num(s1) + u"," + num(s2) + u"," + num(s3)).c_str(),
                                            (num(s1) + u"," + num(s2)).c_str()),
            0)
      << narrow(v.conn->xerr.message);
  EXPECT_EQ(one(v.conn.get(), u"SELECT string_agg(tze_state_id || '/' || tze_deletes_row_id || '@' || deleted_at, ' ' "
                              u"ORDER BY tze_deletes_row_id) FROM " + v.D),
            "0/1@" + std::to_string(s3) + " 0/2@" + std::to_string(s3));
  const int64_t gone[] = {s1, s2};
  ASSERT_EQ(DB_sp_states_def_trim_lineage(v.conn.get(), gone, 2, s1, s3), 0) << narrow(v.conn->xerr.message);
  db_free_lineage_cache(v.conn.get());
  for (int64_t s : {s3, s4}) expect_reads(v, s, {{3, 30}});
}

TEST(StateTrim, CodesOfTheTrim) {
  VersionedDb v;
  const int64_t s1 = v.create_state(0);
  _TZ_Registration reg = v.registration();
  _TZ_Registration missing = reg;
  missing.registration_id = 99;  // no delta tables
  _TZ_Registration raster = reg;
  raster.object_flags |= TZ_REG_RASTER;
  struct Case {
    _TZ_Registration* reg;
    U16 relabel, removal;
    int status;
  };
  const Case cases[] = {
      {&reg, num(s1), u"", 0},  // nothing in the chain: no row touched is no error
      {&reg, u"1) OR (1=1", u"1", TZE_INVALID_PARAM_VALUE},
      {&raster, num(s1), num(s1), TZE_RASTER_COLUMN_NOEXIST},  // the flag without its raster column
      {&missing, num(s1), num(s1), TZE_TABLE_NOEXIST},  // not a lock conflict: not tried again
  };
  for (const Case& c : cases) {
    v.conn.clear_log();
    EXPECT_EQ(DB_registered_table_trim_states(v.conn.get(), c.reg, s1, 0, 0, c.relabel.c_str(), c.removal.c_str()),
              c.status)
        << narrow(c.relabel.c_str());
    EXPECT_EQ(v.conn.log().find("sleeping"), std::string::npos) << v.conn.log();
  }
}

// Another connection holds the adds table locked while the trim's lock wait runs out: the attempt is rolled
// back, and once the lock is gone the next attempt succeeds.
TEST(StateTrim, LockConflictIsTriedAgain) {
  Chain c;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  VersionedDb& v = c.v;
  const Rows kept = read_state(v, c.s3, true);
  const std::string pid = one(v.conn.get(), u"SELECT pg_backend_pid()");
  v.exec(u"SET lock_timeout = '300ms'");
  ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);
  LayerConnection holder(v.db);
  ASSERT_TRUE(holder.connected());
  {
    db::Statement st(holder.get());
    st.prepare(u"LOCK TABLE " + v.A + u" IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(st.execute(), 0) << narrow(holder->xerr.message);
  }
  _TZ_Registration reg = v.registration();
  const U16 relabel = c.list({c.s1, c.s2, c.s3}), removal = c.list({c.s1, c.s2});
  int result = 1;
  std::thread trim([&] {
    result = DB_registered_table_trim_states(v.conn.get(), &reg, c.s3, 0, 0, relabel.c_str(), removal.c_str());
  });
  // The trim waits on the lock, then its wait runs out and it backs off: only then is the lock released.
  const U16 waiting = u"SELECT count(*) FROM pg_locks WHERE NOT granted AND pid = " + db_widen(pid);
  const bool waited = eventually([&] { return one(holder.get(), waiting) == "1"; });
  const bool backed_off = waited && eventually([&] { return one(holder.get(), waiting) == "0"; });
  EXPECT_TRUE(backed_off);
  ASSERT_EQ(db_commit_ddlsql(holder.get()), 0);
  trim.join();
  EXPECT_EQ(result, 0) << narrow(v.conn->xerr.message);
  EXPECT_NE(v.conn.log().find("sleeping, iteration (0)"), std::string::npos) << v.conn.log();
  EXPECT_EQ(one(v.conn.get(), u"SELECT count(*) FROM " + v.A + u" WHERE tze_state_id IN (" + removal + u")"), "0");
  EXPECT_EQ(read_state(v, c.s3, true), kept);
}

}  // namespace
