// versioned_edits_dbtest.cpp: updates and deletes made in a child state of a versioned table, by where clause (with
// the table's qualifier and the client's parameters), by row id and by id list, and inserts into the state: after
// each step the child reads as the model says, its parent and the base state read as before, and the deletes rows
// are those the edits need (none for a row the state made itself); and the listed rows a state sees.
#include "features/edit_streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "test_edit_layer.h"
#include "test_stream.h"
#include "test_versioned_table.h"

using namespace pelmar::testing;

namespace {

class VersionedEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    v.fill_base(6);                                   // 1..6 = 10..60
    parent = v.edited(0, {{2, 21}, {7, 70}}, {3});    // the parent changes 2, adds 7, removes 3
    child = v.create_state(parent);
    ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
    sv.i.kind = 2;
    sv.i.state_id = child;
  }
  U16 table() { return v.user + u".parcels"; }

  // The model's side of an edit in the child.
  void set(int32_t r, int32_t x) {
    v.rows[child][r] = x;
    v.source[{child, r}] = child;
  }
  void gone(int32_t r) {
    v.rows[child].erase(r);
    v.source.erase({child, r});
  }
  // Every state reads as the model says; the deletes table holds `deletes` rows made in the child.
  void expect_states(const std::string& step, int64_t deletes) {
    for (int64_t s : {int64_t(0), parent, child}) {
      Rows got = read_state(v, s, true);
      EXPECT_EQ(got, v.rows[s]) << step << ": state " << s << " got " << show(got) << " want " << show(v.rows[s]);
    }
    EXPECT_EQ(v.number(u"SELECT count(*) FROM " + v.D + u" WHERE deleted_at = " + num(child)), deletes) << step;
  }

  // An update of val by where clause (client parameters bound when given) or of one row.
  int update_where(const U16& where, int32_t val, const int32_t* param = nullptr) {
    TestStream s(v.conn.get());
    TestColumns cols({{u"val", 2, 0, 4}}, {u"val"});
    auto* copy = static_cast<char16_t*>(std::malloc((where.size() + 1) * 2));
    TZS_wstrcpy(copy, where.c_str());
    _TZ_Registration reg = v.registration();
    int rc = DB_stream_init_update_table(s.get(), &reg, table().c_str(), cols.count(), cols.names(), copy);
    if (rc == 0) rc = DB_stream_init_update_buffer(s.get(), cols.count(), cols.defs());
    TestIntParameter p;
    if (param != nullptr) {
      p.value = *param;
      p.attach(s.get());
    }
    TestRow row(1);
    row.i32(0, val);
    if (rc == 0) rc = DB_stream_execute_update_state(s.get(), &reg, &sv.i, row.indicators(), row.values(), 0);
    return rc;
  }
  int update_row(int32_t id, int32_t val) {
    TestStream s(v.conn.get());
    TestColumns cols({{u"val", 2, 0, 4}, {u"id", 2, 0, 1}}, {u"val", u"id"});
    _TZ_Registration reg = v.registration();
    int rc = DB_stream_init_set_row(s.get(), &reg, -1, cols.count(), cols.names(), 0);
    if (rc == 0) rc = DB_stream_init_update_buffer(s.get(), cols.count(), cols.defs());
    TestRow row(2);
    row.i32(0, val).i32(1, id);
    if (rc == 0) rc = DB_stream_execute_update_state(s.get(), &reg, &sv.i, row.indicators(), row.values(), 0);
    return rc;
  }
  int delete_ids(std::vector<int32_t> ids) {
    TestStream s(v.conn.get());
    _TZ_Registration reg = v.registration();
    return DB_stream_delete_state_by_ids(s.get(), &reg, ids.data(), int(ids.size()), &sv.i);
  }
  int delete_where(const char16_t* where) {
    TestStream s(v.conn.get());
    _TZ_Registration reg = v.registration();
    return DB_stream_delete_state_where(s.get(), &reg, where, &sv.i);
  }

  VersionedDb v;
  int64_t parent = 0, child = 0;
  Info sv;  // the edit state, as the session server describes it
};

TEST_F(VersionedEdits, EditsInAChildStateFollowTheModel) {
  const int32_t two = 2;
  struct Step {
    const char* what;
    std::function<int()> edit;
    std::function<void()> model;
    int want;
    int64_t deletes;  // deletes rows made in the child after the step
  };
  const std::vector<Step> steps = {
      {"update by clause of base rows", [&] { return update_where(u"where val >= 50 AND val <= 60", 5); },
       [&] { set(5, 5), set(6, 5); }, 0, 2},
      {"update again of the state's own rows, through the table's qualifier",
       [&] { return update_where(u"parcels.val = 5 OR " + v.user + u".parcels.id = 4", 6); },
       [&] { set(4, 6), set(5, 6), set(6, 6); }, 0, 3},
      {"update of a row the parent changed", [&] { return update_row(2, 22); }, [&] { set(2, 22); }, 0, 4},
      {"update of it a second time", [&] { return update_row(2, 23); }, [&] { set(2, 23); }, 0, 4},
      {"update of a row the state does not see", [&] { return update_row(3, 1); }, [] {}, TZE_NO_UPDATE, 4},
      {"update by clause that picks nothing", [&] { return update_where(u"val < 0", 1); }, [] {}, TZE_NO_UPDATE, 4},
      {"update by clause with the client's parameter", [&] { return update_where(u"id < ?", 11, &two); },
       [&] { set(1, 11); }, 0, 5},
      {"delete by ids of an own row and of the parent's row", [&] { return delete_ids({7, 5}); },
       [&] { gone(7), gone(5); }, 0, 6},
      {"delete by ids the state does not see", [&] { return delete_ids({3, 5, 99}); }, [] {}, TZE_NO_DELETE, 6},
      {"delete by clause of own rows", [&] { return delete_where(u" where val = 6"); },
       [&] { gone(4), gone(6); }, 0, 6},
      {"delete by clause that picks nothing", [&] { return delete_where(u"val = 12345"); }, [] {}, TZE_NO_DELETE, 6},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.edit(), s.want) << s.what << ": " << narrow(v.conn->xerr.message);
    s.model();
    ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
    expect_states(s.what, s.deletes);
  }
  // Only the child's rows moved: the base table is as it was.
  EXPECT_EQ(v.base_rows(), (Rows{{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}}));
}

// Rows inserted in the state go into its adds table; a delete of one removes it there, leaving no deletes row; a
// long id list is one statement; the stream's prepared delete binds its client parameters.
TEST_F(VersionedEdits, InsertsAndDeletesOfTheStatesOwnRows) {
  TestStream ins(v.conn.get());
  _TZ_Registration reg = v.registration();
  TestColumns cols({{u"id", 2, 0, 1}, {u"val", 2, 0, 4}}, {u"id", u"val"});
  ASSERT_EQ(DB_stream_init_insert_table(ins.get(), table().c_str(), &reg, int32_t(child >> 32), int32_t(child),
                                        cols.count(), cols.names(), nullptr),
            0) << narrow(v.conn->xerr.message);
  ASSERT_EQ(DB_stream_init_array_insert(ins.get(), cols.count(), cols.defs(), 1), 0);
  for (int32_t r = 100; r < 400; ++r) {
    TestRow row(2);
    row.i32(0, r).i32(1, r);
    ASSERT_EQ(DB_stream_execute_insert_table(ins.get(), row.indicators(), row.values(), 0, 0), 0);
    set(r, r);
  }
  ASSERT_EQ(DB_stream_flush_buffered_inserts(ins.get()), 0) << narrow(v.conn->xerr.message);
  expect_states("inserts", 0);

  std::vector<int32_t> ids;
  for (int32_t r = 100; r < 300; ++r) ids.push_back(r);
  ids.push_back(1);  // a base row among them
  EXPECT_EQ(delete_ids(ids), 0) << narrow(v.conn->xerr.message);
  for (int32_t r : ids) gone(r);
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  expect_states("201 ids", 1);

  TestStream del(v.conn.get());
  ASSERT_EQ(DB_stream_init_delete_table(del.get(), table().c_str(), u"parcels.id >= ?"), 0);
  TestIntParameter from;
  from.attach(del.get());
  from.value = 350;
  EXPECT_EQ(DB_stream_execute_delete_state(del.get(), &reg, &sv.i), 0) << narrow(v.conn->xerr.message);
  for (int32_t r = 350; r < 400; ++r) gone(r);
  from.value = 5;
  EXPECT_EQ(DB_stream_execute_delete_state(del.get(), &reg, &sv.i), 0) << narrow(v.conn->xerr.message);
  for (int32_t r : {5, 6, 7}) gone(r);
  for (int32_t r = 300; r < 350; ++r) gone(r);
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  expect_states("prepared delete run twice", 4);
  EXPECT_EQ(v.number(u"SELECT count(*) FROM " + v.A + u" WHERE tze_state_id = " + num(child)), 0);
}

// Refusals change nothing: no edit state, a table without versioning, a raster table, a clause that is not one
// condition.
// The listed rows a state sees come back ascending and once each: a row its parent removed and one that never was
// are left out.
TEST_F(VersionedEdits, RowsTheStateSeesOfAListComeAscendingOnce) {
  TestStream s(v.conn.get());
  _TZ_Registration reg = v.registration();
  struct Case {
    std::vector<int32_t> ids;
    std::vector<int32_t> seen;
  } cases[] = {{{7, 3, 99, 1, 7, 4}, {1, 4, 7}}, {{3}, {}}, {{}, {}}};
  for (const Case& c : cases) {
    int32_t* seen = nullptr;
    int n = -1;
    ASSERT_EQ(DB_stream_state_rows_seen(s.get(), &reg, c.ids.data(), int(c.ids.size()), &sv.i, &seen, &n), 0);
    EXPECT_EQ(std::vector<int32_t>(seen, seen + n), c.seen);
    std::free(seen);
  }
  sv.i.state_id = 0;
  int32_t* seen = nullptr;
  int n = 0, one = 1;
  EXPECT_EQ(DB_stream_state_rows_seen(s.get(), &reg, &one, 1, &sv.i, &seen, &n), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(seen, nullptr);
}

TEST_F(VersionedEdits, RefusalsWriteNothing) {
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  const std::string before = v.dump();
  TestStream s(v.conn.get());
  _TZ_Registration reg = v.registration();
  int32_t id = 1;
  _TZ_Registration plain = reg, raster = reg;
  plain.object_flags &= ~TZ_REG_MULTIVERSION;
  raster.object_flags |= TZ_REG_RASTER;
  EXPECT_EQ(DB_stream_delete_state_by_ids(s.get(), &plain, &id, 1, &sv.i), TZE_INVALID_PARAM_VALUE);
  // The raster flag without its raster column.
  EXPECT_EQ(DB_stream_delete_state_by_ids(s.get(), &raster, &id, 1, &sv.i), TZE_RASTER_COLUMN_NOEXIST);
  EXPECT_EQ(delete_where(u"val = 10; DELETE FROM parcels"), TZE_INVALID_SQL);
  sv.i.state_id = 0;
  EXPECT_EQ(delete_ids({1}), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(update_row(1, 5), TZE_INVALID_PARAM_VALUE);
  db_transaction_rollback(v.conn.get());
  EXPECT_EQ(v.dump(), before);
}

}  // namespace
