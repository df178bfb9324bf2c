// versioned_query_e2e_test.cpp: a multiversioned layer read through the listener, a session and the client in
// each state of a small state tree: the rows of a query, differences between two states, statistics and the
// envelope, all against the test's model of the rows each state holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_query_session.h"
#include "test_versioned_table.h"

using namespace pelmar::testing;

namespace {

constexpr int kLayer = 31;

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
    }
    ASSERT_NO_FATAL_FAILURE(add_layer_row(v->conn.get(), kLayer, "parcels", "shape"));
    ASSERT_EQ(db_commit_ddlsql(v->conn.get()), 0);
    ASSERT_NO_FATAL_FAILURE(open_stream());
  }
  void TearDown() override {
    QuerySession::TearDown();
    v.reset();
  }

  // The rows (id -> val) the stream reads of parcels as its states stand.
  Rows read_rows() {
    Rows out;
    int rc = TZ_stream_query_with_info(stream, query({"parcels"}, {"id", "val"}));
    if (rc == 0) rc = TZ_stream_execute(stream);
    while (rc == 0 && (rc = TZ_stream_fetch(stream)) == 0) {
      int32_t id = 0, val = 0;
      EXPECT_EQ(TZ_stream_get_integer(stream, 1, &id), 0);
      EXPECT_EQ(TZ_stream_get_integer(stream, 2, &val), 0);
      out[id] = val;
    }
    EXPECT_EQ(rc, TZE_FINISHED) << stream_error();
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

}  // namespace
