// delta_rows_dbtest.cpp: the delta-table writers of a versioned table against the state-select clause: edits
// made through them leave every state reading as the model says, a state's removal leaves the others as they
// were, and the writers' codes and side rows (modified marks, truncation, the row query column).
#include "versions/delta_rows.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "test_versioned_table.h"
#include "tze/tze_errors.h"
#include "versions/state_rows.h"

using namespace pelmar::testing;

namespace {

std::string one(VersionedDb& v, const U16& sql) {
  db::Statement st(v.conn.get());
  st.prepare(sql);
  EXPECT_EQ(st.fetch_one(), 0) << narrow(sql.c_str()) << ": " << narrow(v.conn->xerr.message);
  return narrow(st.text(1).c_str());
}

void expect_model(VersionedDb& v, const std::string& step) {
  for (auto& [s, want] : v.rows) {
    Rows got = read_state(v, s, true);
    EXPECT_EQ(got, want) << step << ", state " << s << ": got " << show(got) << " want " << show(want);
  }
}

// Deletes and updates through the writers over a small tree, in random order: after each edit every state
// reads as the model says, and each edited state is marked modified.
TEST(DeltaRows, EditsThroughTheWritersMatchTheModelInEveryState) {
  const unsigned seed = 20261215;
  VersionedDb v;
  for (int r = 1; r <= 12; ++r) v.insert_base(r, r);
  std::vector<int64_t> states{0};
  std::set<int64_t> edited;
  std::mt19937 rng(seed);
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    const int op = int(rng() % 5);
    if (op == 0 && states.size() < 6) {
      states.push_back(v.create_state(states[rng() % states.size()]));
      continue;
    }
    std::vector<int64_t> editable(states.begin() + 1, states.end());
    if (editable.empty()) continue;
    const int64_t s = editable[rng() % editable.size()];
    if (v.has_children(s)) continue;  // edits go to leaf states, as open edit states are
    if (v.rows[s].empty() || op == 1) {
      v.insert(s, int32_t(100 + step), step);
    } else {
      auto it = v.rows[s].begin();
      std::advance(it, rng() % v.rows[s].size());
      edited.insert(s);
      if (op == 2)
        v.remove_through_writers(s, it->first);
      else
        v.update_through_writers(s, it->first, 1000 + step);
    }
    if (::testing::Test::HasFatalFailure()) return;
    expect_model(v, "step " + std::to_string(step));
  }
  U16 edited_list;
  for (int64_t s : edited) edited_list += (edited_list.empty() ? u"" : u",") + num(s);
  EXPECT_EQ(one(v, u"SELECT string_agg(s::text, ',' ORDER BY s) FROM (SELECT DISTINCT state_id s FROM tze.mvtables_modified "
                   u"WHERE registration_id = 7) x"),
            narrow(edited_list.c_str()));
}

TEST(DeltaRows, RowStateFollowsTheVisibilityRules) {
  VersionedDb v;
  for (int r = 1; r <= 4; ++r) v.insert_base(r, r);
  const int64_t s1 = v.edited(0, {{1, 11}, {5, 50}});
  const int64_t s2 = v.edited(s1, {{1, 12}});
  const int64_t s3 = v.create_state(0);  // a sibling lineage
  // A base row deleted in s2 through a deletes row that names another state still hides the base row.
  v.exec(u"INSERT INTO " + v.D + u" VALUES (" + num(s3) + u", 2, " + num(s2) + u")");
  // An adds row of s1 with a deletes row of another state is still visible.
  v.exec(u"INSERT INTO " + v.D + u" VALUES (" + num(s3) + u", 5, " + num(s2) + u")");
  v.exec(u"INSERT INTO " + v.A + u" VALUES (7, 70, " + num(int64_t(1) << 40) + u")");
  const U16 high = u"0," + num(s1) + u"," + num(s2) + u"," + num(int64_t(1) << 40);
  struct Case {
    U16 lineage;
    int32_t row;
    int status;
    int64_t state;
  };
  const Case cases[] = {
      {u"0", 1, 0, 0},
      {v.lineage_list(s1), 1, 0, s1},
      {v.lineage_list(s2), 1, 0, s2},
      {v.lineage_list(s3), 1, 0, 0},
      {v.lineage_list(s2), 2, TZE_NO_FEATURES, -1},
      {v.lineage_list(s1), 2, 0, 0},
      {v.lineage_list(s2), 5, 0, s1},
      {v.lineage_list(s3), 5, TZE_NO_FEATURES, -1},
      {u"0", 9, TZE_NO_FEATURES, -1},
      {high, 7, 0, int64_t(1) << 40},  // a state id past 2^31 comes back whole
      {u" SELECT unnest(CAST('{0," + num(s1) + u"}' AS bigint[])) \n", 1, 0, s1},
      {u"0) OR (1=1", 1, TZE_INVALID_PARAM_VALUE, -1},
      {u"0,", 1, TZE_INVALID_PARAM_VALUE, -1},
  };
  _TZ_Registration reg = v.registration();
  for (const Case& c : cases) {
    int64_t state = -1;
    EXPECT_EQ(DB_registered_table_get_row_state(v.conn.get(), nullptr, &reg, 0, c.lineage.c_str(), nullptr, nullptr,
                                                c.row, &state, nullptr, nullptr, nullptr),
              c.status)
        << narrow(c.lineage.c_str()) << " row " << c.row;
    if (c.status == 0) {
      EXPECT_EQ(state, c.state) << narrow(c.lineage.c_str()) << " row " << c.row;
    }
  }
  _TZ_Registration raster = reg;
  raster.object_flags |= TZ_REG_RASTER;
  int64_t state = -1;
  EXPECT_EQ(DB_registered_table_get_row_state(v.conn.get(), nullptr, &raster, 0, u"0", nullptr, nullptr, 1, &state,
                                              nullptr, nullptr, nullptr),
            TZE_RASTER_COLUMN_NOEXIST)
      << "the raster flag without its raster column";
}

// Removing one state's delta rows (then the state) leaves every other state reading as before.
TEST(DeltaRows, RemovingAStateLeavesTheOthersAsTheyWere) {
  VersionedDb v;
  for (int r = 1; r <= 6; ++r) v.insert_base(r, r);
  const int64_t s1 = v.edited(0, {{1, 11}, {7, 70}}, {}, true);
  const int64_t s2 = v.edited(s1, {{1, 12}, {8, 80}}, {7, 2}, true);
  const int64_t s3 = v.edited(s1, {{3, 33}}, {7}, true);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::map<int64_t, Rows> before;
  for (int64_t s : {int64_t(0), s1, s3}) before[s] = read_state(v, s, true);

  _TZ_Registration reg = v.registration();
  ASSERT_EQ(DB_registered_table_remove_state(v.conn.get(), &reg, s2), 0) << narrow(v.conn->xerr.message);
  EXPECT_EQ(one(v, u"SELECT (SELECT count(*) FROM " + v.A + u" WHERE tze_state_id = " + num(s2) + u") + (SELECT count(*) FROM " +
                       v.D + u" WHERE tze_state_id = " + num(s2) + u" OR deleted_at = " + num(s2) + u")"),
            "0");
  ASSERT_EQ(DB_sp_states_def_delete(v.conn.get(), &s2, 1), 0) << narrow(v.conn->xerr.message);
  v.forget(s2);
  for (auto& [s, want] : before) EXPECT_EQ(read_state(v, s, true), want) << "state " << s;

  // Nothing left to remove is no error and still commits; lists are bound, never spliced; raster and XML
  // tables (XML, or a raster flag whose column is gone) are refused before anything is deleted.
  v.exec(u"INSERT INTO " + v.D + u" VALUES (0, 6, 555555)");  // a state no lineage holds
  struct Case {
    U16 list;
    int32_t flags;
    int status;
  };
  const Case cases[] = {
      {u"987654", 0, 0},
      {u"1; DROP TABLE x", 0, TZE_INVALID_PARAM_VALUE},
      {num(s3), TZ_REG_XML, TZE_NOT_IMPLEMENTED},
      {num(s3), TZ_REG_RASTER, TZE_RASTER_COLUMN_NOEXIST},  // the flag without its column
  };
  for (const Case& c : cases) {
    _TZ_Registration r = reg;
    r.object_flags |= c.flags;
    EXPECT_EQ(DB_registered_table_remove_state_list(v.conn.get(), &r, c.list.c_str()), c.status)
        << narrow(c.list.c_str());
  }
  EXPECT_EQ(read_state(v, s3, true), v.rows[s3]);
  // The uncommitted deletes row above was committed by the first (empty) removal.
  LayerConnection other(v.db);
  db::Statement st(other.get());
  st.prepare(u"SELECT count(*) FROM " + v.D + u" WHERE tze_deletes_row_id = 6");
  ASSERT_EQ(st.fetch_one(), 0);
  EXPECT_EQ(st.int64(1), 1);
}

TEST(DeltaRows, ModifiedMarksAreKeptPreparedAndChecked) {
  VersionedDb v;
  const int64_t s1 = v.create_state(0);
  _TZ_Registration reg = v.registration();
  _TZ_StateInfo st{};
  st.state_id = s1;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(DB_registered_table_mark_modified(v.conn.get(), &reg, &st), 0);
  EXPECT_NE(v.conn->mv_modified_call, nullptr);
  EXPECT_EQ(DB_registered_table_mark_modified(v.conn.get(), &reg, nullptr), 0);  // releases the call
  ASSERT_EQ(DB_registered_table_mark_modified(v.conn.get(), &reg, &st), 0);       // and prepares it again
  // The mark is committed on its own: a rollback of the edit keeps it.
  ASSERT_EQ(db_rollback_ddlsql(v.conn.get()), 0);
  EXPECT_EQ(one(v, u"SELECT count(*) FROM tze.mvtables_modified WHERE registration_id = 7 AND state_id = " + num(s1)), "3");

  // Another user without rights on the table may not mark it; with a right he may.
  TestRole mallory("mallory");
  v.exec(u"GRANT USAGE ON SCHEMA \"" + v.user + u"\" TO " + u16(mallory.name()));
  ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);
  LayerConnection other(v.db, mallory.name(), mallory.password());
  ASSERT_TRUE(other.connected());
  struct Case {
    const char16_t* grant;
    int status;
  };
  const Case cases[] = {{nullptr, TZE_NO_PERMISSIONS}, {u"UPDATE", 0}};
  for (const Case& c : cases) {
    if (c.grant != nullptr) {
      v.exec(U16(u"GRANT ") + c.grant + u" ON " + v.B + u" TO " + u16(mallory.name()));
      ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);
    }
    EXPECT_EQ(DB_registered_table_mark_modified(other.get(), &reg, &st), c.status);
  }
  db_mv_modified_release(other.get());
  v.exec(u"REVOKE ALL ON " + v.B + u" FROM " + u16(mallory.name()));
  v.exec(u"REVOKE USAGE ON SCHEMA \"" + v.user + u"\" FROM " + u16(mallory.name()));
  ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);
}

TEST(DeltaRows, TruncationDeltaTestAndRowQueryColumn) {
  VersionedDb v;
  v.insert_base(1, 1);
  const int64_t s1 = v.create_state(0);
  v.update(s1, 1, 2);
  _TZ_Registration reg = v.registration();
  // A raster flag whose raster column is missing is refused before anything changes; so is the emptying of a
  // table flagged archiving whose archive is missing (its history's open rows cannot be closed).
  _TZ_Registration refused = reg;
  refused.object_flags |= TZ_REG_RASTER;
  EXPECT_EQ(DB_registered_table_delete_adds_row(v.conn.get(), nullptr, &refused, 0, 1, s1, 0, nullptr, 5),
            TZE_RASTER_COLUMN_NOEXIST);
  _TZ_Registration unarchived = reg;
  unarchived.object_flags |= TZ_REG_ARCHIVING;
  EXPECT_EQ(DB_registered_table_truncate(v.conn.get(), &unarchived), TZE_ARCHIVE_NOT_ENABLED);
  EXPECT_EQ(one(v, u"SELECT (SELECT count(*) FROM " + v.A + u") || '/' || (SELECT count(*) FROM " + v.D + u")"), "1/1");
  int32_t flag = -1;
  ASSERT_EQ(DB_registered_table_has_delta_rows(v.conn.get(), &reg, &flag), 0);
  EXPECT_EQ(flag, 1);
  // A raster flag without its raster column has no rasters to release: the emptying goes on.
  ASSERT_EQ(DB_registered_table_truncate(v.conn.get(), &refused), 0);
  ASSERT_EQ(DB_registered_table_has_delta_rows(v.conn.get(), &reg, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(read_state(v, s1, true), (Rows{{1, 1}}));
  _TZ_Registration other = reg;
  other.registration_id = 99;  // no delta tables: none counts as no rows
  ASSERT_EQ(DB_registered_table_has_delta_rows(v.conn.get(), &other, &flag), 0);
  EXPECT_EQ(flag, 0);

  v.exec(u"ALTER TABLE " + v.B + u" ADD COLUMN code varchar(8)");
  struct Case {
    int32_t flags;
    const char16_t* rowid;
    int status;
    const char* column;
  };
  const Case cases[] = {
      {TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM, u"id", 0, "id"},
      {TZ_REG_ROWID_COLUMN, u"id", 0, "id"},          // a user row-id column of integer type
      {TZ_REG_ROWID_COLUMN, u"code", TZE_NO_ROWID_COLUMN, ""},  // of a text type: no row query column
      {TZ_REG_ROWID_COLUMN | TZ_REG_RASTER, u"code", TZE_RASTER_COLUMN_NOEXIST, ""},  // the flag without its column
      {0, u"", TZE_NO_ROWID_COLUMN, ""},
  };
  for (const Case& c : cases) {
    _TZ_Registration r = reg;
    r.object_flags = c.flags;
    TZS_wstrcpy(r.rowid_column, c.rowid);
    char16_t column[32] = u"x";
    EXPECT_EQ(DB_registered_table_get_row_query_column(v.conn.get(), &r, column), c.status) << narrow(c.rowid);
    EXPECT_EQ(narrow(column), c.column) << narrow(c.rowid);
  }
}

}  // namespace
