// query_e2e_test.cpp: spatial queries through the listener, a session and the client against PostGIS as the
// oracle: a layer of 10,000 random polygons, lines and points queried with every search method, a DE-9IM
// pattern, truth 0, several filters at once with their per-filter results, filters proving the result empty,
// filters naming a row, and filters set again on a stream that was read to the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hx/hx_relations.h"
#include "test_query_session.h"

using pelmar::testing::QuerySession;

namespace {

constexpr int kFeatures = 10000;

struct Rect {
  int x1, y1, x2, y2;
  std::string wkt() const {
    std::ostringstream o;
    o << "POLYGON((" << x1 << " " << y1 << "," << x2 << " " << y1 << "," << x2 << " " << y2 << "," << x1 << " "
      << y2 << "," << x1 << " " << y1 << "))";
    return o.str();
  }
};

// The filters of the tests: two overlapping rectangles, one far away, and a line.
const Rect kR1{300, 300, 500, 450};
const Rect kR2{450, 400, 700, 600};
const Rect kFar{5000, 5000, 5100, 5100};
const std::vector<std::pair<int, int>> kLine = {{100, 120}, {900, 700}};

std::string line_wkt(const std::vector<std::pair<int, int>>& pts) {
  std::ostringstream o;
  o << "LINESTRING(";
  for (size_t i = 0; i < pts.size(); ++i) o << (i ? "," : "") << pts[i].first << " " << pts[i].second;
  o << ")";
  return o.str();
}

// Integer coordinates make touching and shared boundaries common: rectangles and triangles (some large enough
// to hold the filters), lines of two or three vertices, points; one feature equal to R1.
std::vector<std::string> random_features() {
  std::mt19937 rng(20261214);
  auto in = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::string> wkt;
  for (int i = 1; i <= kFeatures; ++i) {
    const int kind = i % 5;
    int x = in(0, 990), y = in(0, 990);
    std::ostringstream o;
    if (i == 77) {
      o << kR1.wkt();
    } else if (kind == 0 && i % 100 == 0) {
      int w = in(250, 600), h = in(200, 500);
      o << Rect{x / 3, y / 3, x / 3 + w, y / 3 + h}.wkt();
    } else if (kind == 0) {
      o << Rect{x, y, x + in(1, 60), y + in(1, 60)}.wkt();
    } else if (kind == 1) {
      int w = in(2, 50), h = in(2, 50);
      o << "POLYGON((" << x << " " << y << "," << x + w << " " << y << "," << x << " " << y + h << "," << x << " "
        << y << "))";
    } else if (kind == 2) {
      o << "LINESTRING(" << x << " " << y << "," << x + in(1, 80) << " " << y + in(-40, 40) << ")";
    } else if (kind == 3) {
      int x2 = x + in(1, 40), y2 = y + in(1, 40);
      o << "LINESTRING(" << x << " " << y << "," << x2 << " " << y2 << "," << x2 + in(1, 40) << " " << y << ")";
    } else {
      o << "POINT(" << x << " " << y << ")";
    }
    wkt.push_back(o.str());
  }
  return wkt;
}

class SpatialQueries : public QuerySession {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    inst.db.exec("CREATE TABLE " + schema + ".feats (objectid integer PRIMARY KEY, name varchar(20), "
                 "shape geometry(Geometry, 3857))");
    std::vector<std::string> wkt = random_features();
    for (size_t at = 0; at < wkt.size(); at += 1000) {
      std::ostringstream sql;
      sql << "INSERT INTO " << schema << ".feats VALUES ";
      for (size_t i = at; i < std::min(wkt.size(), at + 1000); ++i) {
        sql << (i > at ? "," : "") << "(" << i + 1 << ",'f" << i + 1 << "',ST_GeomFromText('" << wkt[i] << "',3857))";
      }
      inst.db.exec(sql.str());
    }
    register_table(10, "feats", "shape", 1);
    open_stream();
    ASSERT_EQ(TZ_stream_query_with_info(stream, query({"feats"}, {"objectid", "shape"})), 0);
  }

  // A filter on a shape built on the layer's reference; `wkt` is the same shape for the oracle.
  struct Filter {
    _TZ_SpatialFilter f{};
    std::string wkt;
  };
  Filter rect_filter(const Rect& r, int method, int truth = 1) {
    Filter out;
    HxShape* s = shape_on(2);
    const HxShapeEnvelope env{double(r.x1), double(r.y1), double(r.x2), double(r.y2)};
    EXPECT_EQ(HxShapeGenerateRectangle(&env, s), 0);
    out.f.filter_type = TZ_FILTER_SHAPE;
    out.f.shape = s;
    out.f.method = method;
    out.f.truth = truth;
    out.wkt = r.wkt();
    return out;
  }
  Filter line_filter(int method) {
    Filter out;
    HxShape* s = shape_on(2);
    std::vector<HxPoint> pts;
    for (auto [x, y] : kLine) pts.push_back({double(x), double(y)});
    EXPECT_EQ(HxShapeGenerateSimpleLine(int32_t(pts.size()), 1, nullptr, pts.data(), nullptr, nullptr, s), 0);
    out.f.filter_type = TZ_FILTER_SHAPE;
    out.f.shape = s;
    out.f.method = method;
    out.f.truth = 1;
    out.wkt = line_wkt(kLine);
    return out;
  }

  // The rows the stream returns under these filters.
  std::vector<int32_t> run(std::vector<Filter> filters, int32_t order = 0, int16_t method = 3) {
    std::vector<_TZ_SpatialFilter> f;
    for (Filter& x : filters) f.push_back(x.f);
    EXPECT_EQ(TZ_stream_set_spatial_constraints(stream, method, order, int16_t(f.size()), f.data()), 0);
    std::vector<int32_t> ids = read_ids();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The rows PostGIS selects with `predicate` ($F is the filter shape, shape the row's).
  std::vector<int32_t> oracle(const std::string& predicate, const std::string& wkt) {
    std::string p = predicate;
    const std::string geom = "ST_GeomFromText('" + wkt + "', 3857)";
    for (size_t at; (at = p.find("$F")) != std::string::npos;) p.replace(at, 2, geom);
    return sql_ids("SELECT objectid FROM " + schema + ".feats WHERE " + p + " ORDER BY objectid");
  }
};

TEST_F(SpatialQueries, EverySearchMethodSelectsWhatPostgisSelects) {
  struct Case {
    const char* name;
    int method;
    const char* predicate;
    bool line;
  };
  const Case cases[] = {
      {"envelope", HX_SM_ENVP, "shape && $F", false},
      {"intersects", HX_SM_INTERSECTS, "ST_Intersects($F, shape)", false},
      {"contains", HX_SM_CONTAINS, "ST_Contains($F, shape)", false},
      {"within", HX_SM_WITHIN, "ST_Within($F, shape)", false},
      {"touches", HX_SM_TOUCHES, "ST_Touches($F, shape)", false},
      {"overlaps", HX_SM_OVERLAPS, "ST_Overlaps($F, shape)", false},
      {"equals", HX_SM_EQUALS, "ST_Equals($F, shape)", false},
      {"disjoint", HX_SM_DISJOINT, "ST_Disjoint($F, shape)", false},
      {"crosses (line)", HX_SM_CROSSES, "ST_Crosses($F, shape)", true},
      {"touches (line)", HX_SM_TOUCHES, "ST_Touches($F, shape)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Filter f = c.line ? line_filter(c.method) : rect_filter(kR1, c.method);
    std::vector<int32_t> expected = oracle(c.predicate, f.wkt);
    ASSERT_FALSE(expected.empty()) << "the data must exercise the relation";
    EXPECT_EQ(run({f}), expected);
  }
  // A DE-9IM pattern: the interiors share an area.
  Filter pattern = rect_filter(kR1, HX_SM_RELATION);
  std::u16string text = u"2********";
  pattern.f.relation = text.data();
  EXPECT_EQ(run({pattern}), oracle("ST_Relate($F, shape, '2********')", pattern.wkt));
}

TEST_F(SpatialQueries, TruthZeroSeveralFiltersAndPerFilterResults) {
  // Truth 0: the complement.
  EXPECT_EQ(run({rect_filter(kR1, HX_SM_INTERSECTS, 0)}), oracle("NOT ST_Intersects($F, shape)", kR1.wkt()));

  // Two filters: rows that satisfy both.
  const std::string both = "ST_Intersects(ST_GeomFromText('" + kR1.wkt() + "', 3857), shape) AND ST_Contains("
                           "ST_GeomFromText('" + kR2.wkt() + "', 3857), shape)";
  std::vector<int32_t> expected = sql_ids("SELECT objectid FROM " + schema + ".feats WHERE " + both + " ORDER BY 1");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(run({rect_filter(kR1, HX_SM_INTERSECTS), rect_filter(kR2, HX_SM_CONTAINS)}), expected);

  // With a search order every row carries each filter's relations (or "proved by its envelope").
  std::vector<Filter> filters = {rect_filter(kR1, HX_SM_INTERSECTS), rect_filter(kR2, HX_SM_INTERSECTS)};
  std::vector<_TZ_SpatialFilter> f = {filters[0].f, filters[1].f};
  ASSERT_EQ(TZ_stream_set_spatial_constraints(stream, 3, 1, 2, f.data()), 0);
  ASSERT_EQ(TZ_stream_execute(stream), 0);
  struct Row {
    int32_t id;
    int32_t mask[2];
  };
  std::vector<Row> rows;
  while (TZ_stream_fetch(stream) == 0) {
    int16_t n = 0;
    const int32_t* results = nullptr;
    ASSERT_EQ(TZ_stream_get_filter_results(stream, &n, &results), 0);
    ASSERT_EQ(n, 2);
    Row r{};
    ASSERT_EQ(TZ_stream_get_integer(stream, 1, &r.id), 0);
    r.mask[0] = results[0];
    r.mask[1] = results[1];
    rows.push_back(r);
  }
  std::vector<int32_t> ids;
  for (const Row& r : rows) ids.push_back(r.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, sql_ids("SELECT objectid FROM " + schema + ".feats WHERE ST_Intersects(ST_GeomFromText('" +
                         kR1.wkt() + "', 3857), shape) AND ST_Intersects(ST_GeomFromText('" + kR2.wkt() +
                         "', 3857), shape) ORDER BY 1"));
  // Each mask decided exactly names the relations PostGIS finds between the filter and the row.
  const int32_t bits[] = {HX_MASK_INTERSECTS, HX_MASK_CONTAINS, HX_MASK_WITHIN, HX_MASK_TOUCHES, HX_MASK_OVERLAPS};
  int exact = 0;
  for (int k = 0; k < 2; ++k) {
    const std::string g = "ST_GeomFromText('" + (k == 0 ? kR1 : kR2).wkt() + "', 3857)";
    std::map<int32_t, std::string> truth;
    for (const std::string& line : inst.db.query(
             "SELECT objectid || ':' || ST_Intersects(" + g + ", shape)::int || ST_Contains(" + g + ", shape)::int || "
             "ST_Within(" + g + ", shape)::int || ST_Touches(" + g + ", shape)::int || ST_Overlaps(" + g +
             ", shape)::int FROM " + schema + ".feats WHERE ST_Intersects(" + g + ", shape)")) {
      size_t colon = line.find(':');
      truth[std::stoi(line.substr(0, colon))] = line.substr(colon + 1);
    }
    for (const Row& r : rows) {
      if (r.mask[k] == HX_MASK_PROVED_BY_ENVELOPE) continue;
      ++exact;
      std::string got;
      for (int32_t b : bits) got += (r.mask[k] & b) != 0 ? '1' : '0';
      EXPECT_EQ(got, truth[r.id]) << "row " << r.id << " filter " << k;
    }
  }
  EXPECT_GT(exact, 0);
}

TEST_F(SpatialQueries, FiltersThatProveNothingCanPassAndFiltersNamingARow) {
  // Two filters apart from each other that rows must be contained in: nothing can pass; the answer is 0 and one
  // empty last buffer.
  EXPECT_TRUE(run({rect_filter(kR1, HX_SM_CONTAINS), rect_filter(kFar, HX_SM_CONTAINS)}).empty());

  // A filter naming row 77 (a copy of R1) by its id selects what R1 selects.
  Filter by_id;
  std::u16string(u"feats").copy(by_id.f.table, 5);
  std::u16string(u"shape").copy(by_id.f.column, 5);
  by_id.f.filter_type = TZ_FILTER_ROW_ID;
  by_id.f.row_id = 77;
  by_id.f.method = HX_SM_INTERSECTS;
  by_id.f.truth = 1;
  EXPECT_EQ(run({by_id}), oracle("ST_Intersects($F, shape)", kR1.wkt()));
  // A row that does not exist: -22, and the session goes on.
  by_id.f.row_id = kFeatures + 5;
  EXPECT_EQ(TZ_stream_set_spatial_constraints(stream, 3, 0, 1, &by_id.f), TZE_NO_FEATURES);
  int32_t now = 0;
  EXPECT_EQ(TZ_connection_get_server_time(conn, &now), 0);
}

TEST_F(SpatialQueries, FiltersSetAgainAfterTheRowsWereReadSelectAgain) {
  // Read to the end under one filter, then a second filter on the same stream: its rows come.
  EXPECT_EQ(run({rect_filter(kR1, HX_SM_INTERSECTS)}), oracle("ST_Intersects($F, shape)", kR1.wkt()));
  EXPECT_EQ(run({rect_filter(kR2, HX_SM_INTERSECTS)}), oracle("ST_Intersects($F, shape)", kR2.wkt()));
  // Closed with reset, the stream drops its filters; set up again, every row comes, with its shape as stored.
  ASSERT_EQ(TZ_stream_close(stream, 1), 0);
  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"feats"}, {"objectid", "shape"}, "objectid <= 50")), 0);
  ASSERT_EQ(TZ_stream_execute(stream), 0);
  int checked = 0;
  // One record for every row, as a client program keeps it: points, lines and polygons follow each other in it.
  HxShape s{};
  while (TZ_stream_fetch(stream) == 0) {
    int32_t id = 0;
    ASSERT_EQ(TZ_stream_get_integer(stream, 1, &id), 0);
    ASSERT_EQ(TZ_stream_get_shape(stream, 2, &s), 0);
    HxShapeEnvelope env;
    ASSERT_EQ(HxShapeGetExtent(&s, 0, &env), 0);
    std::vector<std::string> box = inst.db.query("SELECT ST_XMin(shape) || ',' || ST_YMin(shape) || ',' || "
                                                 "ST_XMax(shape) || ',' || ST_YMax(shape) || ' ' || ST_NPoints(shape) "
                                                 "FROM " + schema + ".feats WHERE objectid = " + std::to_string(id));
    std::ostringstream got;
    got << env.minx << "," << env.miny << "," << env.maxx << "," << env.maxy << " " << s.numofpts;
    EXPECT_EQ(got.str(), box[0]) << id;
    ++checked;
  }
  HxsShapeClear(&s);
  EXPECT_EQ(checked, 50);
}

TEST_F(SpatialQueries, EnvelopesAndStatisticsAgreeWithSql) {
  const std::string t = schema + ".feats";
  auto extent = [&](const std::string& where) {
    return inst.db.query("SELECT ST_XMin(e) || ',' || ST_YMin(e) || ',' || ST_XMax(e) || ',' || ST_YMax(e) FROM "
                         "(SELECT ST_Extent(shape) e FROM " + t + " WHERE " + where + ") x")[0];
  };
  auto text = [](const double env[6]) {
    std::ostringstream o;
    o << env[0] << "," << env[1] << "," << env[2] << "," << env[3];
    return o.str();
  };
  double env[6];
  ASSERT_EQ(TZ_stream_calculate_layer_envelope(stream, query({"feats"}, {"shape"}), env), 0);
  EXPECT_EQ(text(env), extent("true"));
  ASSERT_EQ(TZ_stream_calculate_layer_envelope(stream, query({"feats"}, {"shape"}, "objectid <= 300"), env), 0);
  EXPECT_EQ(text(env), extent("objectid <= 300"));
  // With a filter and a search order the filter applies row by row (through a temporary log file). The
  // stream's operation was closed, so the filter names its layer.
  Filter f = rect_filter(kR2, HX_SM_CONTAINS);
  std::u16string(u"feats").copy(f.f.table, 5);
  std::u16string(u"shape").copy(f.f.column, 5);
  ASSERT_EQ(TZ_stream_set_spatial_constraints(stream, 3, 1, 1, &f.f), 0);
  ASSERT_EQ(TZ_stream_calculate_layer_envelope(stream, query({"feats"}, {"shape"}), env), 0);
  EXPECT_EQ(text(env), extent("ST_Contains(ST_GeomFromText('" + kR2.wkt() + "', 3857), shape)"));
  _TZ_LayerStats stats{};
  ASSERT_EQ(TZ_stream_calculate_layer_stats(stream, query({"feats"}, {"shape"}), &stats), 0) << stream_error();
  EXPECT_EQ(std::to_string(stats.total_count),
            inst.db.query("SELECT count(*) FROM " + t + " WHERE ST_Contains(ST_GeomFromText('" + kR2.wkt() +
                          "', 3857), shape)")[0]);
  ASSERT_EQ(TZ_stream_close(stream, 1), 0);

  // Column statistics against SQL's own count, min, max and distinct values.
  TZ_COLUMN_STATS st{};
  ASSERT_EQ(TZ_stream_calculate_table_stats(stream, "objectid", 0x1 | 0x4 | 0x10 | 0x20,
                                            query({"feats"}, {"objectid"}, "objectid % 97 = 0"), 0, &st), 0);
  EXPECT_EQ(std::to_string(st.row_count), inst.db.query("SELECT count(*) FROM " + t + " WHERE objectid % 97 = 0")[0]);
  EXPECT_EQ(st.minimum, 97);
  EXPECT_EQ(st.maximum, 97 * (kFeatures / 97));
  EXPECT_EQ(st.distinct_count, kFeatures / 97);
  EXPECT_EQ(st.distinct_type, 2);
  ASSERT_GT(st.distinct_count, 1);
  EXPECT_EQ(st.values[1].integer, 194);
  EXPECT_EQ(st.values[1].frequency, 1);
  TZ_column_stats_free(&st);
  // A distinct-value limit below the values there are: -1003, with the first values and the rest complete.
  ASSERT_EQ(TZ_stream_calculate_table_stats(stream, "objectid", 0x10 | 0x20, query({"feats"}, {"objectid"}), 10,
                                            &st),
            TZE_MAX_DISTINCT_REACHED);
  EXPECT_EQ(st.row_count, kFeatures);
  EXPECT_EQ(st.distinct_count, 10);
  TZ_column_stats_free(&st);
  // The envelope needs exactly one layer among the tables: the layer's table named twice is two.
  EXPECT_EQ(TZ_stream_calculate_layer_envelope(stream, query({"feats", "feats"}, {"shape"}), env),
            TZE_MULTIPLE_SPATIAL_COLS);
}

}  // namespace
