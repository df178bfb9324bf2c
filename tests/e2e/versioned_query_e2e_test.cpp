// versioned_query_e2e_test.cpp: a multiversioned layer read through the listener, a session and the client in
// each state of a small state tree: the rows of a query, the default version's rows as another session moves it,
// differences between two states, statistics and the envelope, all against the test's model of the rows each state
// holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hx/hx_relations.h"
#include "test_query_session.h"
#include "test_versioned_table.h"
#include "tze/tze_client_versions.h"

using namespace pelmar::testing;

namespace {

constexpr int kLayer = 31;

// Each row version's UUID tells its value (an update gives the row another one).
std::string uuid_of(int32_t val) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08d-0000-0000-0000-000000000000}", val);
  return text;
}
const char16_t uuid_sql[] = u"format('{%s-0000-0000-0000-000000000000}', lpad(val::text, 8, '0'))";

// A rectangle in layer units; the rows' points are (val, 2 * val).
struct Box {
  double x1, y1, x2, y2;
  bool inside(double x, double y) const { return x >= x1 && x <= x2 && y >= y1 && y <= y2; }
  bool interior(double x, double y) const { return x > x1 && x < x2 && y > y1 && y < y2; }
};

// The model's rows of a state that a predicate on the row's point keeps.
Rows keep(const Rows& rows, const std::function<bool(double, double)>& pred) {
  Rows out;
  for (auto& [id, val] : rows)
    if (pred(val, 2.0 * val)) out[id] = val;
  return out;
}

// The tree: base rows 1..4; c deletes 2; under c, a brings 2 back, inserts 5, updates 1 and deletes 3; b updates 4
// and inserts 6; b2 brings 2 back with another value. Each row's shape is the point (val, 2 * val).
class VersionedQuery : public QuerySession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuerySession::SetUp());
    v = std::make_unique<VersionedDb>(inst.db);
    for (int r = 1; r <= 4; ++r) v->insert_base(r, r * 10);
    c = v->create_state(0);
    v->remove(c, 2);
    a = v->create_state(c);
    v->insert(a, 2, 99);
    v->insert(a, 5, 50);
    v->update(a, 1, 11);
    v->remove(a, 3);
    b = v->create_state(c);
    v->update(b, 4, 44);
    v->insert(b, 6, 60);
    b2 = v->create_state(c);
    v->insert(b2, 2, 77);
    for (const U16& t : {v->B, v->A}) {
      v->exec(u"ALTER TABLE " + t + u" ADD shape geometry");
      v->exec(u"UPDATE " + t + u" SET shape = ST_SetSRID(ST_MakePoint(val, 2 * val), 3857)");
      v->exec(u"ALTER TABLE " + t + u" ADD uid varchar(38)");
      v->exec(u"UPDATE " + t + u" SET uid = " + uuid_sql);
    }
    ASSERT_NO_FATAL_FAILURE(add_layer_row(v->conn.get(), kLayer, "parcels", "shape"));
    // A layer whose row ids the system keeps, as a client's registered layer is (filters may name its rows).
    v->exec(u"UPDATE tze.table_registry SET object_flags = object_flags | " + num(TZ_REG_LAYER | TZ_REG_ROWID_SYSTEM) +
            u" WHERE registration_id = " + num(VersionedDb::kReg));
    ASSERT_EQ(db_commit_ddlsql(v->conn.get()), 0);
    ASSERT_NO_FATAL_FAILURE(open_stream());
  }
  void TearDown() override {
    QuerySession::TearDown();
    v.reset();
  }

  // The rows (id -> val) the stream reads of parcels as its states stand.
  Rows read_rows() {
    int rc = TZ_stream_query_with_info(stream, query({"parcels"}, {"id", "val"}));
    if (rc == 0) rc = TZ_stream_execute(stream);
    Rows out = fetch_rows(stream, &rc);
    EXPECT_EQ(rc, TZE_FINISHED) << stream_error();
    TZ_stream_close(stream, 0);
    return out;
  }

  // A filter of a rectangle, on the reference of the query's shape column (set up first).
  _TZ_SpatialFilter box_filter(const Box& r, int method, int truth = 1) {
    _TZ_SpatialFilter f{};
    HxShape* s = shape_on(3);
    const HxShapeEnvelope env{r.x1, r.y1, r.x2, r.y2};
    EXPECT_EQ(HxShapeGenerateRectangle(&env, s), 0);
    f.filter_type = TZ_FILTER_SHAPE;
    f.shape = s;
    f.method = method;
    f.truth = truth;
    return f;
  }
  // A filter naming row `id` of parcels by its id.
  static _TZ_SpatialFilter id_filter(int32_t id, int method) {
    _TZ_SpatialFilter f{};
    std::u16string(u"parcels").copy(f.table, 7);
    std::u16string(u"shape").copy(f.column, 5);
    f.filter_type = TZ_FILTER_ROW_ID;
    f.row_id = id;
    f.method = method;
    f.truth = 1;
    return f;
  }

  // The rows (id -> val) a query of parcels reads under the filters `make` gives once the query is set up (its
  // columns id, val and shape); the code of setting the filters in *code (the rows are read only on 0).
  Rows filtered_rows(const std::function<std::vector<_TZ_SpatialFilter>()>& make, const char* where = nullptr,
                     int32_t order = 0, const char* trailing = nullptr, int* code = nullptr,
                     std::vector<int32_t>* sequence = nullptr) {
    Rows out;
    _TZ_QueryInfo* q = query({"parcels"}, {"id", "val", "shape"}, where);
    std::u16string clause = trailing != nullptr ? u16(trailing) : u"";
    char16_t* clauses[] = {clause.data()};
    if (trailing != nullptr) {
      q->clause_count = 1;
      q->clauses = clauses;
    }
    int rc = TZ_stream_query_with_info(stream, q);
    q->clause_count = 0;
    q->clauses = nullptr;
    EXPECT_EQ(rc, 0) << stream_error();
    std::vector<_TZ_SpatialFilter> f = make();
    rc = TZ_stream_set_spatial_constraints(stream, 3, order, int16_t(f.size()), f.data());
    if (code != nullptr) {
      *code = rc;
    } else {
      EXPECT_EQ(rc, 0) << stream_error();
    }
    const bool reading = rc == 0;
    if (reading) {
      rc = TZ_stream_execute(stream);
      EXPECT_EQ(rc, 0) << stream_error();
    }
    out = fetch_rows(stream, &rc, sequence);
    if (reading) {
      EXPECT_EQ(rc, TZE_FINISHED) << stream_error();
    }
    // Closed without reset: a reset would take the stream back to the default version.
    TZ_stream_close(stream, 0);
    return out;
  }

  std::unique_ptr<VersionedDb> v;
  int64_t c = 0, a = 0, b = 0, b2 = 0;
};

std::string show(const Rows& rows) {
  std::string s;
  for (auto& [id, val] : rows) s += std::to_string(id) + "=" + std::to_string(val) + " ";
  return s;
}

TEST_F(VersionedQuery, EachStateReadsAsTheModel) {
  for (int64_t s : {int64_t(0), c, a, b, b2, c}) {
    ASSERT_EQ(TZ_stream_set_state64(stream, s, 0, TZ_STATE_DIFF_NOCHECK), 0) << stream_error();
    Rows got = read_rows();
    EXPECT_EQ(got, v->rows[s]) << "state " << s << ": " << show(got);
  }
  // The default version stands at the base state.
  ASSERT_EQ(TZ_stream_set_state64(stream, TZ_STATE_CURRENT, 0, TZ_STATE_DIFF_NOCHECK), 0);
  EXPECT_EQ(read_rows(), v->rows[0]);
  // A new stream follows the default version as well, and a state that does not exist is refused.
  EXPECT_EQ(TZ_stream_set_state64(stream, 999, 0, TZ_STATE_DIFF_NOCHECK), TZE_STATE_NOEXIST);
  EXPECT_EQ(TZ_stream_set_state64(stream, a, b, 12), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(read_rows(), v->rows[0]);
}

// Another session moves the default version: a stream that follows it reads the new state's rows at its very next
// query, however soon after the last one.
TEST_F(VersionedQuery, TheDefaultVersionMovedByAnotherSessionIsReadWhereItWentAtOnce) {
  TZ_CONNECTION* mover = client();
  ASSERT_NE(mover, nullptr);
  ASSERT_EQ(TZ_stream_set_state64(stream, TZ_STATE_CURRENT, 0, TZ_STATE_DIFF_NOCHECK), 0);
  EXPECT_EQ(read_rows(), v->rows[0]);
  for (int64_t to : {a, b, int64_t(0), b2, c}) {
    _TZ_VersionInfo def{};
    ASSERT_EQ(TZ_version_get_info(mover, "tze.DEFAULT", &def), 0);
    ASSERT_EQ(TZ_version_change_state(mover, &def, to), 0);
    const Rows got = read_rows();
    EXPECT_EQ(got, v->rows[to]) << "the default version moved to state " << to << ": " << show(got);
  }
  TZ_connection_free(mover);
}

TEST_F(VersionedQuery, DifferencesBetweenTwoStates) {
  struct {
    int32_t type;  // the client's difference type
    int64_t first, second;
    Rows want;
  } cases[] = {
      {7, a, b, {{2, 99}}},           // rows a brought back that their common state had deleted
      {8, a, b, {{2, 99}, {5, 50}}},  // rows a inserted that b did not
      {8, b, a, {{6, 60}}},
      {7, b, a, {}},
      {7, b2, a, {{2, 77}}},
      {3, c, a, {}},  // from an ancestor nothing was updated in the first state: no rows at all
  };
  for (auto& k : cases) {
    ASSERT_EQ(TZ_stream_set_state64(stream, k.first, k.second, k.type), 0) << stream_error();
    Rows got = read_rows();
    EXPECT_EQ(got, k.want) << "type " << k.type << ", " << k.first << " against " << k.second << ": " << show(got);
  }
}

// Predefined queries 1 and 2: the row versions a's branch added and deleted since the state it shares with b (an
// update deletes the version it replaces).
TEST_F(VersionedQuery, PredefinedQueriesOfTheFilterStatesBranch) {
  const char* tables[] = {"parcels"};
  ASSERT_EQ(TZ_stream_set_state64(stream, a, b, 3), 0);
  EXPECT_EQ(TZ_stream_query_predefined(stream, 1, tables, 1), TZE_NO_DIFFERENCE_STATES);
  ASSERT_EQ(TZ_stream_set_state64(stream, a, b, 11), 0);
  for (auto [type, want] : {std::pair{1, std::vector<int32_t>{1, 2, 5}}, std::pair{2, std::vector<int32_t>{1, 3}}}) {
    ASSERT_EQ(TZ_stream_query_predefined(stream, 1, tables, type), 0) << stream_error();
    ASSERT_EQ(TZ_stream_execute(stream), 0) << stream_error();
    std::vector<int32_t> ids;
    int rc = 0;
    while ((rc = TZ_stream_fetch(stream)) == 0) {
      int32_t id = 0;
      EXPECT_EQ(TZ_stream_get_integer(stream, 1, &id), 0);
      ids.push_back(id);
    }
    EXPECT_EQ(rc, TZE_FINISHED) << stream_error();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, want) << "type " << type;
    TZ_stream_close(stream, 0);
  }
  // After a query in a state was set up and closed on the stream, and with a spatial filter the stream holds,
  // they read the same: their rows are row ids, not shapes, and the closed query's state select is gone.
  ASSERT_EQ(TZ_stream_set_state64(stream, a, 0, TZ_STATE_DIFF_NOCHECK), 0);
  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"parcels"}, {"id", "val", "shape"})), 0) << stream_error();
  _TZ_SpatialFilter f = box_filter(Box{5, 10, 15, 30}, HX_SM_INTERSECTS);
  std::u16string(u"parcels").copy(f.table, 7);
  std::u16string(u"shape").copy(f.column, 5);
  ASSERT_EQ(TZ_stream_close(stream, 0), 0);
  ASSERT_EQ(TZ_stream_set_state64(stream, a, b, 11), 0);
  ASSERT_EQ(TZ_stream_set_spatial_constraints(stream, 3, 1, 1, &f), 0) << stream_error();
  ASSERT_EQ(TZ_stream_query_predefined(stream, 1, tables, 1), 0) << stream_error();
  std::vector<int32_t> ids = read_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 5}));
}

TEST_F(VersionedQuery, StatisticsAndEnvelopeInEachState) {
  for (int64_t s : {int64_t(0), a, b}) {
    ASSERT_EQ(TZ_stream_set_state64(stream, s, 0, TZ_STATE_DIFF_NOCHECK), 0);
    const Rows& want = v->rows[s];
    TZ_COLUMN_STATS st{};
    ASSERT_EQ(TZ_stream_calculate_table_stats(stream, "val", 0x1 | 0x4 | 0x10, query({"parcels"}, {"val"}), 0, &st),
              0)
        << stream_error();
    int lo = INT32_MAX, hi = INT32_MIN;
    for (auto& [id, val] : want) lo = std::min(lo, val), hi = std::max(hi, val);
    EXPECT_EQ(st.row_count, int(want.size())) << "state " << s;
    EXPECT_EQ(st.minimum, lo) << "state " << s;
    EXPECT_EQ(st.maximum, hi) << "state " << s;
    TZ_column_stats_free(&st);
    double env[6] = {};
    ASSERT_EQ(TZ_stream_calculate_layer_envelope(stream, query({"parcels"}, {"shape"}), env), 0) << stream_error();
    EXPECT_DOUBLE_EQ(env[0], lo) << "state " << s;
    EXPECT_DOUBLE_EQ(env[1], 2.0 * lo) << "state " << s;
    EXPECT_DOUBLE_EQ(env[2], hi) << "state " << s;
    EXPECT_DOUBLE_EQ(env[3], 2.0 * hi) << "state " << s;
  }
}

// Every filter kind reads the rows of the stream's state: envelopes, relations, several filters, where clauses
// naming the table in each form, an ordered read and a search order.
TEST_F(VersionedQuery, SpatialFiltersReadTheStatesRows) {
  const Box r1{5, 10, 45, 90}, r2{25, 0, 100, 200}, edge{0, 0, 20, 40};
  const std::string owner = narrow(v->user.c_str());
  const std::string where_owner = owner + ".parcels.val > 15";
  struct Case {
    const char* name;
    std::function<std::vector<_TZ_SpatialFilter>()> filters;
    std::function<bool(double, double)> keeps;
    const char* where = nullptr;
    int32_t order = 0;
  };
  const Case cases[] = {
      {"envelope", [&] { return std::vector{box_filter(r1, HX_SM_ENVP)}; }, [&](double x, double y) { return r1.inside(x, y); }},
      {"intersects", [&] { return std::vector{box_filter(r1, HX_SM_INTERSECTS)}; }, [&](double x, double y) { return r1.inside(x, y); }},
      {"contains", [&] { return std::vector{box_filter(edge, HX_SM_CONTAINS)}; }, [&](double x, double y) { return edge.interior(x, y); }},
      {"touches", [&] { return std::vector{box_filter(edge, HX_SM_TOUCHES)}; }, [&](double x, double y) { return edge.inside(x, y) && !edge.interior(x, y); }},
      {"disjoint", [&] { return std::vector{box_filter(r1, HX_SM_DISJOINT)}; }, [&](double x, double y) { return !r1.inside(x, y); }},
      {"truth 0", [&] { return std::vector{box_filter(r1, HX_SM_INTERSECTS, 0)}; }, [&](double x, double y) { return !r1.inside(x, y); }},
      {"two filters", [&] { return std::vector{box_filter(r1, HX_SM_INTERSECTS), box_filter(r2, HX_SM_CONTAINS)}; },
       [&](double x, double y) { return r1.inside(x, y) && r2.interior(x, y); }},
      {"search order", [&] { return std::vector{box_filter(r1, HX_SM_INTERSECTS), box_filter(r2, HX_SM_INTERSECTS)}; },
       [&](double x, double y) { return r1.inside(x, y) && r2.inside(x, y); }, nullptr, 1},
      {"where", [&] { return std::vector{box_filter(r2, HX_SM_INTERSECTS)}; }, [&](double x, double y) { return r2.inside(x, y) && x > 15; }, "val > 15"},
      {"where by table", [&] { return std::vector{box_filter(r2, HX_SM_INTERSECTS)}; }, [&](double x, double y) { return r2.inside(x, y) && x > 15; }, "parcels.val > 15"},
      {"where by owner", [&] { return std::vector{box_filter(r2, HX_SM_INTERSECTS)}; }, [&](double x, double y) { return r2.inside(x, y) && x > 15; }, where_owner.c_str()},
  };
  for (int64_t s : {int64_t(0), c, a, b, b2}) {
    ASSERT_EQ(TZ_stream_set_state64(stream, s, 0, TZ_STATE_DIFF_NOCHECK), 0) << stream_error();
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + " in state " + std::to_string(s));
      const Rows want = keep(v->rows[s], k.keeps);
      EXPECT_EQ(filtered_rows(k.filters, k.where, k.order), want);
    }
    // An ordered read: the trailing clause names the table; the rows come in its order.
    std::vector<int32_t> sequence;
    EXPECT_EQ(filtered_rows([&] { return std::vector{box_filter(r2, HX_SM_INTERSECTS)}; }, nullptr, 0,
                            "ORDER BY parcels.val DESC", nullptr, &sequence),
              keep(v->rows[s], [&](double x, double y) { return r2.inside(x, y); }));
    EXPECT_TRUE(std::is_sorted(sequence.rbegin(), sequence.rend())) << "state " << s;
  }
}

// A filter naming a row takes the row's shape as the stream's state has it: updated, brought back, inserted in
// the state, or -22 where the state deleted it or never had it; many such filters in one request as well.
TEST_F(VersionedQuery, RowIdFiltersTakeTheRowAsTheStateHasIt) {
  for (int64_t s : {int64_t(0), c, a, b, b2}) {
    ASSERT_EQ(TZ_stream_set_state64(stream, s, 0, TZ_STATE_DIFF_NOCHECK), 0) << stream_error();
    const Rows& rows = v->rows[s];
    for (int32_t id = 1; id <= 6; ++id) {
      SCOPED_TRACE("row " + std::to_string(id) + " in state " + std::to_string(s));
      int code = 0;
      const Rows got = filtered_rows([&] { return std::vector{id_filter(id, HX_SM_INTERSECTS)}; }, nullptr, 0, nullptr,
                                     &code);
      auto it = rows.find(id);
      if (it == rows.end()) {
        EXPECT_EQ(code, TZE_NO_FEATURES);
        continue;
      }
      EXPECT_EQ(code, 0) << stream_error();
      // The rows at the named row's point: its own value in this state.
      const int32_t val = it->second;
      EXPECT_EQ(got, keep(rows, [&](double x, double) { return x == val; }));
    }
  }
  // More filters than an id statement takes at once, naming rows the state edited: the rows away from all of
  // them remain.
  ASSERT_EQ(TZ_stream_set_state64(stream, a, 0, TZ_STATE_DIFF_NOCHECK), 0) << stream_error();
  const int32_t named[] = {1, 2, 5};
  auto many = [&] {
    std::vector<_TZ_SpatialFilter> f;
    for (int i = 0; i < 151; ++i) f.push_back(id_filter(named[i % 3], HX_SM_DISJOINT));
    return f;
  };
  EXPECT_EQ(filtered_rows(many), keep(v->rows[a], [&](double x, double) {
              for (int32_t r : named)
                if (x == v->rows[a][r]) return false;
              return true;
            }));
  // In b row 2 is deleted and row 5 was never there.
  ASSERT_EQ(TZ_stream_set_state64(stream, b, 0, TZ_STATE_DIFF_NOCHECK), 0) << stream_error();
  int code = 0;
  filtered_rows(many, nullptr, 0, nullptr, &code);
  EXPECT_EQ(code, TZE_NO_FEATURES);
}

// UUIDs find the rows of the stream's state: a value only another state holds is unmatched, and the log file
// the request fills reads back the state's rows of the UUIDs.
TEST_F(VersionedQuery, UuidsFindTheRowsOfTheStreamsState) {
  const std::vector<int32_t> vals = {11, 20, 44, 77, 99, 30, 12345};
  std::vector<std::string> uuids;
  std::vector<const char*> list;
  for (int32_t val : vals) uuids.push_back(uuid_of(val));
  for (const std::string& u : uuids) list.push_back(u.c_str());
  for (int64_t s : {int64_t(0), c, a, b, b2}) {
    SCOPED_TRACE("state " + std::to_string(s));
    ASSERT_EQ(TZ_stream_set_state64(stream, s, 0, TZ_STATE_DIFF_NOCHECK), 0) << stream_error();
    const Rows& rows = v->rows[s];
    _TZ_LogInfo log{};
    uint32_t unmatched = 0;
    ASSERT_EQ(TZ_stream_query_rowid_by_uuid(stream, "parcels", "uid", int32_t(list.size()), list.data(), &log,
                                            &unmatched),
              0)
        << stream_error();
    uint32_t want_unmatched = 0;
    for (size_t i = 0; i < vals.size(); ++i)
      if (keep(rows, [&](double x, double) { return x == vals[i]; }).empty()) want_unmatched |= 1u << i;
    EXPECT_EQ(unmatched, want_unmatched);
    const std::string name(log.name, log.name + std::char_traits<char16_t>::length(log.name));
    ASSERT_EQ(TZ_stream_query_logfile(stream, name.c_str(), query({"parcels"}, {"id", "val"})), 0) << stream_error();
    int rc = TZ_stream_execute(stream);
    EXPECT_EQ(rc, 0) << stream_error();
    const Rows got = fetch_rows(stream, &rc);
    EXPECT_EQ(rc, TZE_FINISHED) << stream_error();
    TZ_stream_close(stream, 0);
    EXPECT_EQ(got, keep(rows, [&](double x, double) { return std::count(vals.begin(), vals.end(), int32_t(x)) > 0; }));
  }
}

// Statistics and envelopes under a filter: with a search order the filter applies row by row through a
// temporary log file of the state's rows; without one the computation reads the state's rows whole.
TEST_F(VersionedQuery, StatisticsAndEnvelopeUnderAFilter) {
  const Box r{5, 10, 45, 90};
  for (int64_t s : {int64_t(0), c, a, b}) {
    for (int32_t order : {1, 0}) {
      SCOPED_TRACE("state " + std::to_string(s) + ", search order " + std::to_string(order));
      ASSERT_EQ(TZ_stream_set_state64(stream, s, 0, TZ_STATE_DIFF_NOCHECK), 0) << stream_error();
      ASSERT_EQ(TZ_stream_query_with_info(stream, query({"parcels"}, {"id", "val", "shape"})), 0) << stream_error();
      _TZ_SpatialFilter f = box_filter(r, HX_SM_INTERSECTS);
      std::u16string(u"parcels").copy(f.table, 7);
      std::u16string(u"shape").copy(f.column, 5);
      ASSERT_EQ(TZ_stream_close(stream, 0), 0);
      ASSERT_EQ(TZ_stream_set_spatial_constraints(stream, 3, order, 1, &f), 0) << stream_error();
      const Rows want = order != 0 ? keep(v->rows[s], [&](double x, double y) { return r.inside(x, y); }) : v->rows[s];
      ASSERT_FALSE(want.empty());
      int lo = INT32_MAX, hi = INT32_MIN;
      for (auto& [id, val] : want) lo = std::min(lo, val), hi = std::max(hi, val);
      double env[6] = {};
      ASSERT_EQ(TZ_stream_calculate_layer_envelope(stream, query({"parcels"}, {"shape"}), env), 0) << stream_error();
      EXPECT_DOUBLE_EQ(env[0], lo);
      EXPECT_DOUBLE_EQ(env[1], 2.0 * lo);
      EXPECT_DOUBLE_EQ(env[2], hi);
      EXPECT_DOUBLE_EQ(env[3], 2.0 * hi);
      _TZ_LayerStats stats{};
      ASSERT_EQ(TZ_stream_calculate_layer_stats(stream, query({"parcels"}, {"shape"}), &stats), 0) << stream_error();
      EXPECT_EQ(stats.total_count, int(want.size()));
      TZ_COLUMN_STATS st{};
      ASSERT_EQ(TZ_stream_calculate_table_stats(stream, "val", 0x1 | 0x4 | 0x10, query({"parcels"}, {"val"}), 0, &st),
                0)
          << stream_error();
      EXPECT_EQ(st.row_count, int(want.size()));
      EXPECT_EQ(st.minimum, lo);
      EXPECT_EQ(st.maximum, hi);
      TZ_column_stats_free(&st);
    }
  }
}

}  // namespace
