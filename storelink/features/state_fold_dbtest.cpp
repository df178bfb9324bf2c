// state_fold_dbtest.cpp: edits folded into the base table on the hand-laid versioned table: after a save to
// base, a fold into the base state or the single-version step, the base table holds the state's rows, the delta
// tables lost the folded states' rows, every state that stays reads as before (the standard state-select clause
// against the model), and a failure anywhere leaves all three tables as they were.
#include "features/state_fold.h"
#include "features/state_copy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/db_services.h"
#include "test_connection.h"
#include "test_versioned_table.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// A tree with a lineage 0 - s1 - s2 edited in every way, a state s3 continuing it, and a branch s4 - s5 below
// s2 that deletes and replaces versions of s1 and s2.
struct Tree {
  explicit Tree(VersionedDb& v) {
    v.fill_base(6);
    s1 = v.edited(0, {{1, 11}, {7, 70}}, {2});
    s2 = v.edited(s1, {{1, 12}, {3, 33}, {8, 80}}, {7});
    s3 = v.edited(s2, {{4, 44}}, {5});
    s4 = v.edited(s2, {{8, 88}}, {1});
    s5 = v.edited(s4, {{9, 90}}, {3});
  }
  int64_t s1, s2, s3, s4, s5;
};

// Rows of the delta tables that belong to the listed states.
int64_t delta_rows(VersionedDb& v, const U16& states) {
  return v.number(u"SELECT (SELECT count(*) FROM " + v.A + u" WHERE tze_state_id IN (" + states +
                  u")) + (SELECT count(*) FROM " + v.D + u" WHERE deleted_at IN (" + states + u"))");
}

TEST(StateFold, SaveToBaseKeepsEveryStateBelowTheLineageAsItWas) {
  for (int bind : {1, 0}) {
    VersionedDb v;
    Tree t(v);
    // Versions on the tips, which modified the table.
    int n = 100;
    for (int64_t s : {t.s3, t.s5}) {
      ++n;
      v.exec(u"INSERT INTO tze.versions (name, owner, version_id, status, state_id, creation_time) VALUES ('v" +
             num(n) + u"', current_user, " + num(n) + u", 0, " + num(s) + u", now())");
      v.exec(u"INSERT INTO tze.mvtables_modified VALUES (" + num(s) + u", 7)");
    }
    std::map<int64_t, Rows> before;
    for (int64_t s : {t.s2, t.s3, t.s4, t.s5}) before[s] = read_state(v, s, true);
    _TZ_StateInfo rec = v.state(t.s2);
    _DB_LineageSubquery sq{};
    sq.bind = bind;
    ASSERT_EQ(DB_state_partial_sublineage_subquery(v.conn.get(), &rec, 0, &sq), 0);
    _TZ_Registration reg = v.registration();
    EXPECT_EQ(DB_registered_table_save_to_base(v.conn.get(), &reg, t.s2, rec.lineage_name, &sq, nullptr, nullptr), 0)
        << narrow(v.conn->xerr.message);
    std::free(sq.text);
    db_lineage_free(rec.lineage);
    EXPECT_EQ(v.base_rows(), v.rows[t.s2]) << show(v.base_rows());
    for (auto& [s, rows] : before) expect_reads(v, s, rows);
    EXPECT_EQ(delta_rows(v, num(t.s1) + u"," + num(t.s2)), 0);
    // A second save of the same lineage finds nothing left to write.
    sq = {};
    sq.bind = bind;
    rec = v.state(t.s2);
    ASSERT_EQ(DB_state_partial_sublineage_subquery(v.conn.get(), &rec, 0, &sq), 0);
    EXPECT_EQ(DB_registered_table_save_to_base(v.conn.get(), &reg, t.s2, rec.lineage_name, &sq, nullptr, nullptr), 0);
    std::free(sq.text);
    db_lineage_free(rec.lineage);
    EXPECT_EQ(v.base_rows(), v.rows[t.s2]);
    for (auto& [s, rows] : before) expect_reads(v, s, rows);
  }
}

// State s's lineage saved to the base, its markers bound.
void save(VersionedDb& v, int64_t s) {
  _TZ_StateInfo rec = v.state(s);
  _DB_LineageSubquery sq{};
  sq.bind = 1;
  ASSERT_EQ(DB_state_partial_sublineage_subquery(v.conn.get(), &rec, 0, &sq), 0);
  _TZ_Registration reg = v.registration();
  EXPECT_EQ(DB_registered_table_save_to_base(v.conn.get(), &reg, s, rec.lineage_name, &sq, nullptr, nullptr), 0)
      << narrow(v.conn->xerr.message);
  std::free(sq.text);
  db_lineage_free(rec.lineage);
}

// A branch that holds its own version of a row the save brings into the base keeps reading its own version
// once: at a state several versions point at, and in a version's state below the state that wrote it.
TEST(StateFold, SaveToBaseKeepsABranchsOwnVersionOfANewBaseRowSeenOnce) {
  VersionedDb v;
  v.fill_base(2);
  const int64_t saved = v.edited(0, {{5, 50}});
  const int64_t tip = v.edited(0, {{5, 55}});
  const int64_t writer = v.edited(0, {{5, 56}});
  const int64_t below = v.create_state(writer);
  int n = 100;
  for (int64_t s : {tip, tip, below}) {
    ++n;
    v.exec(u"INSERT INTO tze.versions (name, owner, version_id, status, state_id, creation_time) VALUES ('v" +
           num(n) + u"', current_user, " + num(n) + u", 0, " + num(s) + u", now())");
  }
  for (int64_t s : {tip, writer}) v.exec(u"INSERT INTO tze.mvtables_modified VALUES (" + num(s) + u", 7)");
  save(v, saved);
  EXPECT_EQ(v.base_rows(), v.rows[saved]) << show(v.base_rows());
  for (int64_t s : {tip, writer, below}) expect_reads(v, s, v.rows[s]);
}

// The delete record that keeps a branch's own version from meeting the new base row belongs to the edit it
// guards: undoing the branch's latest edit of the row from a state below brings the base row back there and in
// the state that wrote it.
TEST(StateFold, LineageRestoreAfterASaveUndoesTheBranchsEditWhole) {
  VersionedDb v;
  v.fill_base(2);
  const int64_t saved = v.edited(0, {{5, 50}});
  const int64_t writer = v.edited(0, {{5, 55}});
  const int64_t below = v.create_state(writer);
  for (int64_t s : {writer, below}) v.exec(u"INSERT INTO tze.mvtables_modified VALUES (" + num(s) + u", 7)");
  save(v, saved);
  _TZ_Registration reg = v.registration();
  const int32_t ids[] = {5};
  ASSERT_EQ(DB_registered_table_restore_rows_from_lineage_by_rowid(v.conn.get(), &reg, below, v.lineage[below], ids, 1),
            0)
      << narrow(v.conn->xerr.message);
  for (int64_t s : {writer, below}) expect_reads(v, s, {{1, 10}, {2, 20}, {5, 50}});
}

// A fold leaves a branch that holds its own version of a row new to the base reading that version once.
TEST(StateFold, MakeStateBaseKeepsABranchsOwnVersionOfANewBaseRowSeenOnce) {
  VersionedDb v;
  v.fill_base(2);
  const int64_t s1 = v.edited(0, {{5, 50}});
  const int64_t s2 = v.edited(s1, {{6, 60}});
  const int64_t branch = v.edited(0, {{5, 55}});
  _TZ_StateInfo rec = v.state(s2);
  char16_t* lineage = nullptr;
  ASSERT_EQ(DB_state_lineage_string(v.conn.get(), &rec, nullptr, nullptr, &lineage, 0, 0, 0), 0);
  db_lineage_free(rec.lineage);
  _TZ_Registration reg = v.registration();
  EXPECT_EQ(DB_registered_table_make_state_base(v.conn.get(), &reg, s2, 0, 0, lineage, num(s1).c_str()), 0)
      << narrow(v.conn->xerr.message);
  std::free(lineage);
  EXPECT_EQ(v.base_rows(), v.rows[s2]) << show(v.base_rows());
  expect_reads(v, branch, {{1, 10}, {2, 20}, {5, 55}, {6, 60}});
}

// A state below the folded lineage that holds a delete record of a lineage version and one of its base row
// (the same row hidden twice) keeps one record of the base row after the fold and after a save.
TEST(StateFold, ARowHiddenTwiceBelowTheLineageKeepsOneRecord) {
  for (bool fold : {true, false}) {
    VersionedDb v;
    v.fill_base(2);
    const int64_t s1 = v.edited(0, {{1, 11}});
    const int64_t s2 = v.edited(s1, {{5, 50}});
    const int64_t below = v.edited(s2, {}, {1});
    v.exec(u"INSERT INTO " + v.D + u" VALUES (0, 1, " + num(below) + u")");
    _TZ_Registration reg = v.registration();
    if (fold) {
      _TZ_StateInfo rec = v.state(s2);
      char16_t* lineage = nullptr;
      ASSERT_EQ(DB_state_lineage_string(v.conn.get(), &rec, nullptr, nullptr, &lineage, 0, 0, 0), 0);
      db_lineage_free(rec.lineage);
      EXPECT_EQ(DB_registered_table_make_state_base(v.conn.get(), &reg, s2, 0, 0, lineage, num(s1).c_str()), 0)
          << narrow(v.conn->xerr.message);
      std::free(lineage);
    } else {
      save(v, s2);
    }
    expect_reads(v, below, {{2, 20}, {5, 50}});
    EXPECT_EQ(v.number(u"SELECT count(*) FROM " + v.D + u" WHERE tze_deletes_row_id = 1"), 1) << "fold " << fold;
  }
}

TEST(StateFold, MakeStateBaseFoldsTheChainAndKeepsTheStatesBelow) {
  for (int compress : {0, 1}) {
    VersionedDb v;
    Tree t(v);
    std::map<int64_t, Rows> before;
    for (int64_t s : {t.s3, t.s4, t.s5}) before[s] = read_state(v, s, true);
    _TZ_StateInfo rec = v.state(t.s2);
    char16_t* lineage = nullptr;
    ASSERT_EQ(DB_state_lineage_string(v.conn.get(), &rec, nullptr, nullptr, &lineage, 0, 0, 0), 0);
    db_lineage_free(rec.lineage);
    _TZ_Registration reg = v.registration();
    v.conn->compress_mode = compress;
    EXPECT_EQ(DB_registered_table_make_state_base(v.conn.get(), &reg, t.s2, 0, 0, lineage, num(t.s1).c_str()), 0)
        << narrow(v.conn->xerr.message);
    std::free(lineage);
    EXPECT_EQ(v.base_rows(), v.rows[t.s2]) << show(v.base_rows());
    for (auto& [s, rows] : before) expect_reads(v, s, rows);
    EXPECT_EQ(delta_rows(v, num(t.s1) + u"," + num(t.s2)), 0);
  }
}

TEST(StateFold, SingleVersionAppliesTheLineage) {
  struct Case {
    const char* what;
    Rows first_set, second_set;  // the lineage's two states: the rows each sets, then removes
    std::vector<int32_t> first_removed, second_removed;
  };
  const std::vector<Case> cases = {
      {"updates, deletes and inserts", {{1, 11}, {5, 50}}, {{1, 12}, {6, 60}}, {2}, {5}},
      {"nothing deleted", {{5, 50}}, {}, {}, {}},
      {"nothing added", {}, {}, {}, {3}},
  };
  for (const Case& c : cases) {
    VersionedDb v;
    v.fill_base(4);
    int64_t b = v.edited(v.edited(0, c.first_set, c.first_removed), c.second_set, c.second_removed);
    v.edited(0, {{4, 99}});  // another lineage's edits stay out
    _TZ_Registration reg = v.registration();
    EXPECT_EQ(DB_registered_table_make_single_version(v.conn.get(), &reg, b, v.lineage[b]), 0) << c.what;
    EXPECT_EQ(v.base_rows(), v.rows[b]) << c.what << ": " << show(v.base_rows());
  }
}

TEST(StateFold, RefusalsAndFailuresLeaveEveryTableAsItWas) {
  VersionedDb v;
  Tree t(v);
  // The base table refuses new rows once asked: every operation fails after its first statements ran.
  v.refuse_inserts(v.B);
  _TZ_StateInfo rec = v.state(t.s2);
  char16_t* lineage = nullptr;
  ASSERT_EQ(DB_state_lineage_string(v.conn.get(), &rec, nullptr, nullptr, &lineage, 0, 0, 0), 0);
  _DB_LineageSubquery sq{};
  sq.bind = 1;
  ASSERT_EQ(DB_state_partial_sublineage_subquery(v.conn.get(), &rec, 0, &sq), 0);
  const U16 folded = num(t.s1);
  auto base = [&](_TZ_Registration* r) {
    return DB_registered_table_make_state_base(v.conn.get(), r, t.s2, 0, 0, lineage, folded.c_str());
  };
  auto save = [&](_TZ_Registration* r) {
    return DB_registered_table_save_to_base(v.conn.get(), r, t.s2, rec.lineage_name, &sq, nullptr, nullptr);
  };
  auto single = [&](_TZ_Registration* r) {
    return DB_registered_table_make_single_version(v.conn.get(), r, t.s2, rec.lineage_name);
  };
  std::vector<Refusal> cases = registration_refusals(base, save);
  cases.insert(cases.end(),
               {
                   {"null registration", nullptr, [&](_TZ_Registration*) { return save(nullptr); },
                    TZE_INVALID_POINTER},
                   {"null subquery", nullptr,
                    [&](_TZ_Registration* r) {
                      return DB_registered_table_save_to_base(v.conn.get(), r, t.s2, 0, nullptr, nullptr, nullptr);
                    },
                    TZE_INVALID_POINTER},
                   {"empty folded list", nullptr,
                    [&](_TZ_Registration* r) {
                      return DB_registered_table_make_state_base(v.conn.get(), r, t.s2, 0, 0, lineage, u"");
                    },
                    TZE_INVALID_PARAM_VALUE},
                   {"single version on a missing table",
                    [](_TZ_Registration& r) { TZS_wstrcpy(r.table_name, u"nosuch"); }, single, TZE_TABLE_NOEXIST},
                   {"fold refused midway", refuse(v), base, TZE_DBMS_ERROR},
                   {"save refused midway", refuse(v), save, TZE_DBMS_ERROR},
                   {"single version refused midway", refuse(v), single, TZE_DBMS_ERROR},
                   // Another session reads the deletes table: the compress-mode lock is not granted in time.
                   {"compress lock not granted",
                    [&](_TZ_Registration&) {
                      v.conn->compress_mode = 1;
                      v.exec(u"SET lock_timeout = '200ms'");
                    },
                    base, TZE_DBMS_ERROR},
               });
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  LayerConnection other{v.db};
  ASSERT_TRUE(other.connected());
  {
    db::Statement st(other.get());
    st.prepare(u"LOCK TABLE " + v.D + u" IN ACCESS SHARE MODE");
    ASSERT_EQ(st.execute(), 0) << narrow(other->xerr.message);
  }
  expect_refusals_change_nothing(v, cases);
  v.conn->compress_mode = 0;
  db_transaction_rollback(other.get());
  std::free(lineage);
  std::free(sq.text);
  db_lineage_free(rec.lineage);
  for (int64_t s : {t.s1, t.s2, t.s3, t.s4, t.s5}) expect_reads(v, s, v.rows[s]);
}

}  // namespace
