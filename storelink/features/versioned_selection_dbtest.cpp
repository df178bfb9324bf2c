// versioned_selection_dbtest.cpp: column statistics, layer envelopes and layer statistics of a versioned
// table read in each state of a small tree, against the model's rows of that state.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/layer_loader.h"
#include "catalog/layer_stats.h"
#include "core/layer_cache.h"
#include "core/layer_record.h"
#include "features/column_stats.h"
#include "features/layer_envelope.h"
#include "schema/registration_lookup.h"
#include "test_callbacks.h"
#include "test_versioned_table.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Stands for both minima of an envelope over no rows; the maxima are then 0. The value is a power
// of two, so a double holds it exactly and it can be compared with ==.
constexpr double kEmpty = 9223372036854775808.0;  // 2^63

// A tree 0 - s1 - s2 and a sibling s3 of s2, edited so that each state sees other rows; the shape of each row
// version is the point (val, 2 * val).
class VersionedSelection : public ::testing::Test {
 protected:
  // The edits to s1 come before s2 and s3 branch from it, so both start from its rows. The model
  // then holds, as id=val: state 0 has 1=10 to 6=60; s1 has 1=5, 2=20, 3=30, 4=40, 5=50, 7=70; s2
  // has 1=5, 3=30, 4=40, 5=50, 7=90; s3 has 1=5, 2=20, 3=3, 5=50, 7=70, 8=200.
  void SetUp() override {
    for (int r = 1; r <= 6; ++r) v.insert_base(r, r * 10);
    s1 = v.create_state(0);
    v.update(s1, 1, 5);
    v.remove(s1, 6);
    v.insert(s1, 7, 70);
    s2 = v.create_state(s1);
    v.update(s2, 7, 90);
    v.remove(s2, 2);
    s3 = v.create_state(s1);
    v.update(s3, 3, 3);
    v.insert(s3, 8, 200);
    v.remove(s3, 4);
    // The shapes are filled in after the last edit, so one UPDATE per table covers every row
    // version made above. A row edited later in a test would have no shape. With y twice x,
    // swapped axes would show.
    for (const U16& t : {v.B, v.A}) {
      v.exec(u"ALTER TABLE " + t + u" ADD shape geometry");
      v.exec(u"UPDATE " + t + u" SET shape = ST_MakePoint(val, 2 * val)");
    }
  }
  // The standard read of state s, its entry reading id, val and shape.
  std::unique_ptr<Info> info_of(int64_t s) {
    auto in = std::make_unique<Info>();
    _TZ_StateInfo rec = v.state(s);
    in->i.kind = 2;
    in->i.state_id = s;
    in->i.lineage_name = rec.lineage_name;
    // A check with EXPECT, since ASSERT returns void and cannot be used in a function that returns
    // a value. The lineage is an input here, so it is freed only after the text is built.
    EXPECT_EQ(DB_state_lineage_string(v.conn.get(), &rec, nullptr, nullptr, &in->i.lineage_text, 1, 0, 4), 0);
    db_lineage_free(rec.lineage);
    // The entry points at the fixture's own arrays, so the result must not outlive the fixture;
    // the count must match the length of columns.
    in->e.column_names = columns;
    in->e.column_count = 3;
    return in;
  }
  // The model's rows of state s whose value is above `above`.
  Rows model(int64_t s, int above) {
    // An ordered map by id: its first and last entries give the lowest and highest id, not the
    // lowest and highest value.
    Rows out;
    for (auto& [id, val] : v.rows[s])
      if (val > above) out[id] = val;
    return out;
  }

  VersionedDb v;
  int64_t s1 = 0, s2 = 0, s3 = 0;
  char16_t id[3] = u"id", val[4] = u"val", shape[6] = u"shape";
  char16_t* columns[3] = {id, val, shape};
  char16_t table[8] = u"parcels";
  char16_t* tables[1] = {table};
};

// Both members state the same condition, once for the database and once for the model, and must be
// changed together.
struct Filter {
  const char16_t* where;  // the client's where clause
  int above;              // the rows it keeps: val above this
};
// No clause, a clause that keeps some rows and one that keeps none. The bound is strict, so val 20
// is dropped by the second. In s3 that filter must also drop row 3: its base value 30 would pass,
// but the state sees 3.
const Filter kFilters[] = {{nullptr, INT32_MIN}, {u"val > 20", 20}, {u"val > 1000", 1000}};

TEST_F(VersionedSelection, ColumnStatisticsOfEachState) {
  const int32_t mask = TZ_STATS_MINIMUM | TZ_STATS_MEAN | TZ_STATS_MAXIMUM | TZ_STATS_COUNT | TZ_STATS_DISTINCT;
  for (int64_t s : {int64_t(0), s1, s2, s3}) {
    for (const Filter& f : kFilters) {
      auto in = info_of(s);
      _TZ_Construct construct{1, tables, const_cast<char16_t*>(f.where)};
      _TZ_ColumnStats stats{};
      ASSERT_EQ(DB_table_calculate_stats_by_logfile(v.conn.get(), u"val", mask, &construct, &in->i, nullptr, 0,
                                                    nullptr, &stats),
                0)
          << narrow(v.conn->xerr.message);
      // For s3 without a filter this gives 6 rows, minimum 3, maximum 200 and mean 348 / 6 = 58.
      Rows want = model(s, f.above);
      const std::string at = "state " + std::to_string(s) + " where " + (f.where ? narrow(f.where) : "-");
      EXPECT_EQ(stats.row_count, int(want.size())) << at;
      std::map<int, int> counts;
      double sum = 0;
      for (auto& [k, x] : want) ++counts[x], sum += x;
      // Over no rows only the count and the distinct list are checked; minimum, maximum and mean
      // are left open.
      if (!want.empty()) {
        EXPECT_EQ(stats.minimum, counts.begin()->first) << at;
        EXPECT_EQ(stats.maximum, counts.rbegin()->first) << at;
        EXPECT_DOUBLE_EQ(stats.mean, sum / double(want.size())) << at;
      }
      std::map<int, int> got;
      // The list must exist even when no row matches; it then has no entries and equals the empty
      // model.
      ASSERT_NE(stats.distinct, nullptr);
      for (int32_t k = 0; k < stats.distinct->count; ++k)
        got[stats.distinct->entries[k].value.integer] = stats.distinct->entries[k].count;
      EXPECT_EQ(got, counts) << at;
      // Each call fills a fresh stats, so its list is released before the next round.
      db_free_distinct_list(&stats);
    }
  }
  // A kind that makes no clause cannot be read.
  auto in = info_of(s1);
  in->i.kind = 1;
  _TZ_Construct construct{1, tables, nullptr};
  _TZ_ColumnStats stats{};
  EXPECT_EQ(DB_table_calculate_stats_by_logfile(v.conn.get(), u"val", TZ_STATS_COUNT, &construct, &in->i, nullptr, 0,
                                                nullptr, &stats),
            TZE_NOT_IMPLEMENTED);
}

TEST_F(VersionedSelection, EnvelopeOfEachState) {
  _DB_LayerRecord layer{};
  TZS_wstrcpy(layer.owner, v.user.c_str());
  TZS_wstrcpy(layer.table_name, u"parcels");
  TZS_wstrcpy(layer.spatial_column, u"shape");
  for (int64_t s : {int64_t(0), s1, s2, s3}) {
    for (const Filter& f : kFilters) {
      for (int use_index : {0, 1}) {  // a versioned read never takes the index's box
        auto in = info_of(s);
        _TZ_Construct construct{1, tables, const_cast<char16_t*>(f.where)};
        double env[4], zmin = -1, zmax = -1;
        ASSERT_EQ(DB_layer_calculate_envelope(v.conn.get(), &layer, &construct, &in->i, use_index, env, &zmin, &zmax),
                  0)
            << narrow(v.conn->xerr.message);
        Rows want = model(s, f.above);
        // Order is minx, miny, maxx, maxy.
        std::vector<double> expect = {kEmpty, kEmpty, 0, 0};
        if (!want.empty()) {
          // Compared by value, because the map is ordered by id: in s3 the lowest value is in row
          // 3, not row 1. Both coordinates grow with val, so one row gives both minima and another
          // both maxima. For s2 without a filter the values 5 and 90 give 5, 10, 90, 180.
          auto [lo, hi] = std::minmax_element(want.begin(), want.end(),
                                              [](auto& a, auto& b) { return a.second < b.second; });
          expect = {double(lo->second), 2.0 * lo->second, double(hi->second), 2.0 * hi->second};
        }
        EXPECT_EQ(std::vector<double>(env, env + 4), expect)
            << "state " << s << " where " << (f.where ? narrow(f.where) : "-") << " index " << use_index;
      }
    }
  }
}

TEST_F(VersionedSelection, LayerStatisticsOfEachState) {
  // The statistics call below gets only the layer's id, so the catalog rows must be in place
  // before the first read. The layer's srid 1 refers to the spatial reference inserted here.
  v.exec(u"INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
         u"srtext, object_flags) VALUES (1, 0, 0, 1, 0, 1, 0, 1, '', 1)");
  v.exec(u"INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
         u"minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES (1, lower(current_database()), '" + v.user +
         u"', 'parcels', 'shape', 30, 0, 0, 0, 1000, 1000, 0, 1, 0)");
  // The versioned table's registration becomes a layer's: row ids kept by the system in "id".
  v.exec(u"UPDATE tze.table_registry SET rowid_column = 'id', object_flags = 15 WHERE registration_id = 7");
  use_registry_callbacks(v.conn.get());
  for (int64_t s : {int64_t(0), s1, s2, s3}) {
    for (const Filter& f : kFilters) {
      auto in = info_of(s);
      _TZ_Construct construct{1, tables, const_cast<char16_t*>(f.where)};
      _TZ_LayerStats stats{};
      ASSERT_EQ(DB_layer_get_stats_by_logfile(v.conn.get(), 1, &construct, &in->i, nullptr, &stats), 0)
          << narrow(v.conn->xerr.message);
      Rows want = model(s, f.above);
      const std::string at = "state " + std::to_string(s) + " where " + (f.where ? narrow(f.where) : "-");
      EXPECT_EQ(stats.total_count, int(want.size())) << at;
      // Every shape is a point, so the point count equals the total.
      EXPECT_EQ(stats.point_count, int(want.size())) << at;
      // Ids, not values, and 0 for both when no row matches: s2 with val > 20 gives 3 and 7.
      EXPECT_EQ(stats.minimum_id, want.empty() ? 0 : want.begin()->first) << at;
      EXPECT_EQ(stats.maximum_id, want.empty() ? 0 : want.rbegin()->first) << at;
      if (!want.empty()) {
        // For s1 with val > 20 the values run from 30 to 70, so minx is 30 and maxy 140.
        int lo = INT32_MAX, hi = INT32_MIN;
        for (auto& [k, x] : want) lo = std::min(lo, x), hi = std::max(hi, x);
        EXPECT_EQ(stats.minx, lo) << at;
        EXPECT_EQ(stats.maxy, 2.0 * hi) << at;
      }
    }
  }
  // What the layer reads kept for this connection is released while the fixture still holds it
  // open.
  db_layer_loader_release(v.conn.get());
  db_free_layers_cache(v.conn.get());
  db_registration_lookup_release(v.conn.get());
}

}  // namespace
