// state_copy_dbtest.cpp: edits copied into a receiving state, rows copied between states, and a state's or a
// lineage's edits of listed rows undone, on the hand-laid versioned table: each state read through the
// standard state-select clause against the model, the source states unchanged, and the codes of refusals.
#include "features/state_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_versioned_table.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

TEST(StateCopy, CopyChangesBringsTheLiveEditsAndTheDeletesOfTheChangedStates) {
  VersionedDb v;
  v.fill_base(4);
  int64_t s1 = v.edited(0, {{1, 11}, {5, 50}, {4, 41}}, {2});
  int64_t s1b = v.edited(s1, {}, {4});  // 4 updated, then deleted within the changed states
  int64_t s2 = v.edited(0, {{3, 33}});
  int64_t m = v.create_state(s2);  // the merge state under the branch merged into
  _TZ_Registration reg = v.registration();
  ASSERT_EQ(DB_registered_table_copy_changes(v.conn.get(), &reg, m, 0, v.state_list(m, -1).c_str(),
                                             v.state_list(s1b).c_str(), v.state_list(s2, -1).c_str()),
            0)
      << narrow(v.conn->xerr.message);
  expect_reads(v, m, Rows{{1, 11}, {3, 33}, {5, 50}});
  for (int64_t s : {int64_t(0), s1, s1b, s2}) expect_reads(v, s, v.rows[s]);
  // A row the receiver sees in the base table is deleted there with state 0; the row updated and deleted
  // later is not copied as an adds row.
  EXPECT_EQ(v.number(u"SELECT count(*) FROM " + v.D + u" WHERE tze_state_id = 0 AND tze_deletes_row_id = 2 AND "
                     u"deleted_at = " + num(m)),
            1);
  EXPECT_EQ(v.number(u"SELECT count(*) FROM " + v.A + u" WHERE id = 4 AND tze_state_id = " + num(m)), 0);

  // Changed states that deleted nothing: only their adds arrive.
  int64_t s3 = v.edited(0, {{9, 90}});
  int64_t m2 = v.create_state(s2);
  ASSERT_EQ(DB_registered_table_copy_changes(v.conn.get(), &reg, m2, 0, v.state_list(m2, -1).c_str(),
                                             num(s3).c_str(), v.state_list(s2, -1).c_str()),
            0);
  Rows want = v.rows[s2];
  want[9] = 90;
  expect_reads(v, m2, want);
}

// A row id both sides hold as rows of their own (an earlier merge or copy put it in both) arrives as the
// changed states' version in place of the receiver's, read once.
TEST(StateCopy, CopyChangesReplacesTheReceiversOwnVersionOfARowTheChangedStatesWrote) {
  VersionedDb v;
  v.fill_base(2);
  const int64_t changed = v.edited(0, {{5, 50}, {6, 60}});
  const int64_t receiver = v.edited(0, {{5, 55}});
  const int64_t m = v.create_state(receiver);
  _TZ_Registration reg = v.registration();
  ASSERT_EQ(DB_registered_table_copy_changes(v.conn.get(), &reg, m, 0, v.state_list(m, -1).c_str(),
                                             num(changed).c_str(), v.state_list(receiver, -1).c_str()),
            0)
      << narrow(v.conn->xerr.message);
  expect_reads(v, m, Rows{{1, 10}, {2, 20}, {5, 50}, {6, 60}});
  expect_reads(v, receiver, v.rows[receiver]);
}

TEST(StateCopy, CopyStateRowsReplacesTheTargetsVersionsOfTheRowsTheSourceSees) {
  VersionedDb v;
  v.fill_base(4);
  int64_t src = v.edited(0, {{1, 11}, {5, 50}}, {2});
  int64_t tgt = v.edited(0, {{1, 91}, {3, 93}, {6, 60}});
  _TZ_Registration reg = v.registration();
  // 2 and 6 are rows the source does not see: the target keeps them as they are. A second copy of the same
  // rows changes nothing the target reads.
  const std::vector<int32_t> ids = {1, 2, 3, 5, 6};
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(DB_registered_table_copy_state_rows(v.conn.get(), &reg, src, v.state_list(src, -1).c_str(), 0, tgt,
                                                  v.state_list(tgt, -1).c_str(), 0, ids.data(), int(ids.size())),
              0)
        << narrow(v.conn->xerr.message);
    expect_reads(v, tgt, Rows{{1, 11}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}});
    expect_reads(v, src, v.rows[src]);
    expect_reads(v, 0, v.rows[0]);
  }
  // A source below the target that sees rows through it (the base row 2, the target's own 3): the copy hides
  // the target's base row before it writes the source's version, so that version is read first. Both states
  // read as before.
  int64_t below = v.edited(tgt, {{4, 44}});
  const Rows tgt_rows = read_state(v, tgt, true), below_rows = read_state(v, below, true);
  const std::vector<int32_t> seen = {2, 3};
  ASSERT_EQ(DB_registered_table_copy_state_rows(v.conn.get(), &reg, below, v.state_list(below, -1).c_str(), 0, tgt,
                                                v.state_list(tgt, -1).c_str(), 0, seen.data(), int(seen.size())),
            0)
      << narrow(v.conn->xerr.message);
  expect_reads(v, tgt, tgt_rows);
  expect_reads(v, below, below_rows);
}

TEST(StateCopy, RestoreRowsUndoesTheStatesOwnEditsOfTheListedRows) {
  VersionedDb v;
  v.fill_base(4);
  int64_t s1 = v.edited(0, {{1, 11}, {5, 50}, {4, 41}}, {2});
  int64_t s2 = v.edited(0, {{1, 21}});
  _TZ_Registration reg = v.registration();
  const std::vector<int32_t> ids = {1, 2, 3, 5};  // 3: no edit of it in s1
  for (int round = 0; round < 2; ++round) {  // the second finds nothing to undo
    ASSERT_EQ(DB_registered_table_restore_rows(v.conn.get(), &reg, s1, ids.data(), int(ids.size())), 0)
        << narrow(v.conn->xerr.message);
    expect_reads(v, s1, Rows{{1, 10}, {2, 20}, {3, 30}, {4, 41}});
    expect_reads(v, s2, v.rows[s2]);
  }
}

TEST(StateCopy, RestoreFromLineageRemovesTheLatestEditOfEachRow) {
  VersionedDb v;
  v.fill_base(4);
  int64_t s1 = v.edited(0, {{1, 11}}, {3});
  int64_t s2 = v.edited(s1, {{1, 12}, {5, 50}}, {4});  // continues s1's lineage
  int64_t other = v.edited(0, {{1, 31}});
  _TZ_Registration reg = v.registration();
  const std::vector<int32_t> ids = {1, 2, 3, 4, 5};
  const std::vector<Rows> after = {
      {{1, 11}, {2, 20}, {3, 30}, {4, 40}},  // s2's update, insert and delete go; s1's delete of 3 goes
      {{1, 10}, {2, 20}, {3, 30}, {4, 40}},  // then s1's update of 1
      {{1, 10}, {2, 20}, {3, 30}, {4, 40}},  // nothing left to undo
  };
  for (const Rows& want : after) {
    ASSERT_EQ(DB_registered_table_restore_rows_from_lineage_by_rowid(v.conn.get(), &reg, s2, v.lineage[s2], ids.data(),
                                                                      int(ids.size())),
              0)
        << narrow(v.conn->xerr.message);
    expect_reads(v, s2, want);
    expect_reads(v, other, v.rows[other]);
  }
}

TEST(StateCopy, RefusalsAndFailuresChangeNothing) {
  VersionedDb v;
  v.fill_base(3);
  int64_t s1 = v.edited(0, {{1, 11}}, {2});
  int64_t m = v.create_state(0);
  const U16 ml = v.state_list(m, -1), ch = num(s1);
  const int32_t ids[] = {1, 2};
  // The deletes copy is refused after the adds copy went in: the copy is undone whole.
  v.refuse_inserts(v.D);
  auto copy = [&](_TZ_Registration* r) {
    return DB_registered_table_copy_changes(v.conn.get(), r, m, 0, ml.c_str(), ch.c_str(), ml.c_str());
  };
  auto restore = [&](_TZ_Registration* r) { return DB_registered_table_restore_rows(v.conn.get(), r, s1, ids, 2); };
  std::vector<Refusal> cases = registration_refusals(restore, copy);
  cases.insert(cases.end(),
               {
                   {"null registration", nullptr, [&](_TZ_Registration*) { return copy(nullptr); },
                    TZE_INVALID_POINTER},
                   {"negative count", nullptr,
                    [&](_TZ_Registration* r) { return DB_registered_table_restore_rows(v.conn.get(), r, s1, ids, -1); },
                    TZE_INVALID_PARAM_VALUE},
                   {"null state list", nullptr,
                    [&](_TZ_Registration* r) {
                      return DB_registered_table_copy_changes(v.conn.get(), r, m, 0, ml.c_str(), nullptr, ml.c_str());
                    },
                    TZE_INVALID_POINTER},
                   {"deletes copy refused", refuse(v), copy, TZE_DBMS_ERROR},
               });
  expect_refusals_change_nothing(v, cases);
  expect_reads(v, s1, v.rows[s1]);
  expect_reads(v, m, v.rows[m]);
}

}  // namespace
