// states_dbtest.cpp: the state reads against a hand-built tree: scans with lineages from the cache and from
// the lineage query, the cache's refresh, range and parentage scans, single-state queries and the
// modified-tables bitmap.
#include "versions/states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/statement.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

using U16 = std::u16string;
using Ids = std::vector<int64_t>;

U16 num(int64_t v) { return u16(std::to_string(v)); }

// The tree:   0 - 1 - 2 - 4      lineage 1: 0, 1, 2, 4 (state 0 holds lineage 0 as its own)
//                  \- 3 - 5     lineage 3: 0, 1, 3, 5
class States : public ::testing::Test {
 protected:
  // The tree is rebuilt for each test: the delete statements leave just the root state 0 and its
  // lineage row (0, 0), then the states go in parents first. An ASSERT here ends SetUp and marks
  // the test as failed, so the test body does not run on a half-built tree.
  void SetUp() override {
    ASSERT_TRUE(conn.connected());
    ASSERT_EQ(install_instance(conn.get()), 0) << narrow(conn->xerr.message);
    exec(u"DELETE FROM tze.state_lineages WHERE lineage_name <> 0 OR lineage_id <> 0");
    exec(u"DELETE FROM tze.states WHERE state_id <> 0");
    // State 1 starts lineage 1, so the root's id 0 is written into that lineage before its own.
    // State 3 does the same for lineage 3 with 0 and 1, while states 2, 4 and 5 continue their
    // parent's lineage and add just their own id.
    add(1, 0, 1, {0});
    add(2, 1, 1, {});
    add(3, 1, 3, {0, 1});
    add(4, 2, 1, {});
    add(5, 3, 3, {});
    exec(u"UPDATE tze.states SET closing_time = '2026-03-04 05:06:07' WHERE state_id = 2");
  }
  // The state reads keep data on the connection between calls, so it is released while conn still
  // exists; conn is destroyed after TearDown.
  void TearDown() override { db_state_reads_release(conn.get()); }
  // The ASSERT returns from this helper alone: a failed statement fails the test, but the
  // statements after the call still run.
  void exec(const U16& sql) {
    db::Statement st(conn.get());
    st.prepare(sql);
    ASSERT_EQ(st.execute(), 0) << narrow(sql.c_str()) << ": " << narrow(conn->xerr.message);
  }
  // A state and its lineage rows (the ids it shares with its parent's lineage first when it starts one).
  void add(int64_t id, int64_t parent, int64_t name, const Ids& inherited) {
    for (int64_t x : inherited) exec(u"INSERT INTO tze.state_lineages VALUES (" + num(name) + u"," + num(x) + u")");
    exec(u"INSERT INTO tze.state_lineages VALUES (" + num(name) + u"," + num(id) + u")");
    exec(u"INSERT INTO tze.states VALUES (" + num(id) + u", current_user, '2026-01-02 03:04:05', NULL, " +
         num(parent) + u"," + num(name) + u")");
  }
  // Every record of a scan with its lineage ids.
  std::vector<std::pair<int64_t, Ids>> scan(const char16_t* where) {
    // Opens with type 1, which also delivers the first record, and moves on with type 2 into the
    // same record. Each lineage is copied out at once because the next call reuses r.
    std::vector<std::pair<int64_t, Ids>> out;
    _TZ_StateInfo r{};
    int status = DB_state_scan(conn.get(), 1, where, 1, &r);
    for (; status == 0; status = DB_state_scan(conn.get(), 2, where, 1, &r)) {
      EXPECT_EQ(std::string(r.tag), "StA");
      EXPECT_EQ(int(db_lineage_ids(r.lineage).size()), r.lineage_count);
      out.push_back({r.state_id, db_lineage_ids(r.lineage)});
    }
    // The loop stops at any nonzero status, so this check tells the normal end of the rows from an
    // error midway.
    EXPECT_EQ(status, TZE_FINISHED);
    return out;
  }
  // db is declared before conn, so the database exists before the connection opens and outlives it
  // when the fixture is destroyed.
  InstanceDatabase db{"st"};
  LayerConnection conn{db};
};

// The expected lineage of a state holds its ancestors without the state itself. State 4 is in
// lineage 1 with rows 0, 1, 2, 4 and expects 0, 1, 2; state 0 expects an empty list although
// lineage 0 has a row for it.
const std::vector<std::pair<int64_t, Ids>> kTree = {
    {0, {}}, {1, {0}}, {2, {0, 1}}, {3, {0, 1}}, {4, {0, 1, 2}}, {5, {0, 1, 3}}};

TEST_F(States, ScansBuildEveryLineageFromTheCacheOrTheQuery) {
  EXPECT_EQ(scan(u"1 = 1 ORDER BY state_id"), kTree);  // full scan: the cache
  EXPECT_EQ(scan(u"1=1"), kTree);                      // other clause: the lineage query (cache still valid)
  // Dropping the cache means the next scan has to get its lineages without the copy loaded by the
  // first one; a null clause reads all the states.
  db_free_lineage_cache(conn.get());
  EXPECT_EQ(scan(nullptr), kTree);
  auto some = scan(u"state_id >= 3 order by state_id desc");  // its own ordering kept
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[0].first, 5);
  EXPECT_EQ(some[0].second, (Ids{0, 1, 3}));
  // Next without a scan, and an end without one.
  _TZ_StateInfo r{};
  // The scans above ran to their end, which closed them, so a next call has nothing to continue.
  // Ending is accepted with no scan open.
  EXPECT_EQ(DB_state_scan(conn.get(), 2, nullptr, 1, &r), TZE_OUT_OF_CONTEXT);
  EXPECT_EQ(DB_state_scan(conn.get(), 3, nullptr, 1, &r), 0);
}

TEST_F(States, AStateMadeAfterTheCacheLoadIsSkippedUntilTheNextFullScan) {
  scan(u"1 = 1 ORDER BY state_id");
  // State 6 becomes a child of 4 in lineage 1 behind the loaded cache's back. The scan below
  // therefore gives two records, 4 and 5, and the full scan afterwards gives seven.
  add(6, 4, 1, {});
  auto seen = scan(u"state_id > 3");  // from the cache, which does not know 6
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, 5);
  auto all = scan(u"1 = 1 ORDER BY state_id");  // reloads
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[6].second, (Ids{0, 1, 2, 4}));
}

TEST_F(States, RangeAndParentageScans) {
  _TZ_StateInfo r{};
  Ids got;
  // Bounds 0 and 5 in lineage 1 are expected to give 1, 2 and 4: the root is left out at the lower
  // bound, and 3 and 5 belong to lineage 3.
  for (int status = DB_state_range_scan(conn.get(), 1, 0, 5, 1, 1, &r); status == 0;
       status = DB_state_range_scan(conn.get(), 2, 0, 5, 1, 1, &r)) {
    got.push_back(r.state_id);
    if (r.state_id == 4) { EXPECT_EQ(db_lineage_ids(r.lineage), (Ids{0, 1, 2})); }
  }
  EXPECT_EQ(got, (Ids{1, 2, 4}));
  EXPECT_EQ(DB_state_range_scan(conn.get(), 2, 0, 5, 1, 1, &r), TZE_OUT_OF_CONTEXT);
  std::vector<std::pair<int64_t, int64_t>> pairs;
  int64_t s = 0, p = 0;
  for (int status = DB_state_parentage_scan(conn.get(), 1, &s, &p); status == 0;
       status = DB_state_parentage_scan(conn.get(), 2, &s, &p))
    pairs.push_back({s, p});
  // The root appears as its own parent, as its row stores parent 0.
  EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 3}}));
}

TEST_F(States, SingleStateQueries) {
  _TZ_StateInfo r{};
  ASSERT_EQ(DB_state_get_by_id(conn.get(), 5, 1, &r), 0);
  EXPECT_EQ(r.lineage_name, 3);
  EXPECT_EQ(db_lineage_ids(r.lineage), (Ids{0, 1, 3}));
  EXPECT_EQ(r.closing_time, 0);
  EXPECT_GT(r.creation_time, 0);
  // The caller's lineage: a new one from the lineage query replaces it.
  ASSERT_EQ(DB_state_lineage_get(conn.get(), &r), 0);
  EXPECT_EQ(db_lineage_ids(r.lineage), (Ids{0, 1, 3}));
  // Freed before the next read, which is expected to leave a null lineage in r; the pointer would
  // be lost otherwise.
  db_lineage_free(r.lineage);
  ASSERT_EQ(DB_state_get_by_id(conn.get(), 2, 0, &r), 0);
  EXPECT_EQ(r.lineage, nullptr);
  // State 2 is the one SetUp closes, in March against a creation in January; state 5 above is
  // still open and reads 0.
  EXPECT_GT(r.closing_time, r.creation_time);
  EXPECT_EQ(DB_state_get_by_id(conn.get(), 99, 0, &r), TZE_STATE_NOEXIST);
  ASSERT_EQ(DB_state_get_by_id(conn.get(), 0, 1, &r), 0);
  EXPECT_EQ(r.lineage_count, 0);  // the root has no ancestors
  db_lineage_free(r.lineage);
  // Starts at a value that is neither answer, so a call that leaves the flag unset would show.
  int flag = -1;
  EXPECT_EQ(DB_state_has_children(conn.get(), 3, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(DB_state_has_children(conn.get(), 4, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(DB_state_has_versions(conn.get(), 4, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(DB_state_has_versions(conn.get(), 0, &flag), 0);  // the default version
  EXPECT_EQ(flag, 1);
}

TEST_F(States, ModifiedTablesOfStates) {
  // The rows pair a state with a table's registration id: state 2 has 1 and 7, state 4 has 9,
  // state 5 has 3.
  exec(u"INSERT INTO tze.mvtables_modified VALUES (2, 1), (2, 7), (4, 9), (5, 3)");
  TZS_Bitmap* bits = nullptr;
  ASSERT_EQ(TZS_Bitmap_Create(16, &bits), 0);
  ASSERT_EQ(DB_state_list_get_modified_mvtables(conn.get(), nullptr, u"2, 4", 0, bits), 0);
  std::vector<int> set;
  for (int i = 0; i < 16; ++i)
    if (TZS_Bitmap_Test(bits, i)) set.push_back(i);
  // Bit numbers are registration ids less one, so the ids 1, 7 and 9 of states 2 and 4 set bits 0,
  // 6 and 8.
  EXPECT_EQ(set, (std::vector<int>{0, 6, 8}));
  EXPECT_EQ(DB_state_list_get_modified_mvtables(conn.get(), nullptr, u"2); DROP TABLE x; --", 0, bits),
            TZE_INVALID_PARAM_VALUE);
  _TZ_StateInfo r{};
  r.state_id = 5;
  ASSERT_EQ(DB_state_get_modified_mvtables(conn.get(), &r, bits), 0);
  EXPECT_TRUE(TZS_Bitmap_Test(bits, 2));
  // With the table gone the read still has to succeed: a missing table counts as no marks, not as
  // an error.
  exec(u"DROP TABLE tze.mvtables_modified");
  EXPECT_EQ(DB_state_get_modified_mvtables(conn.get(), &r, bits), 0);
  TZS_Bitmap_Destroy(bits);
}

TEST(Lineages, EncodeDecodeRoundTrip) {
  // The lists cover the empty lineage, the root's id alone, and an id of 2 to the power 40, which
  // would be cut off if an id were held in 32 bits.
  for (const Ids& ids : {Ids{}, Ids{0}, Ids{0, 5, 9, int64_t(1) << 40}}) {
    TZ_LINEAGE_LIST l = nullptr;
    ASSERT_EQ(db_lineage_encode(ids.data(), int(ids.size()), &l), 0);
    EXPECT_EQ(db_lineage_ids(l), ids);
    db_lineage_free(l);
  }
}

}  // namespace
