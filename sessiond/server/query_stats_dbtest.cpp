// query_stats_dbtest.cpp: column statistics over a stream's query description, over a real instance: the
// session's distinct-value limit (MAXDISTINCT) bounds what a request asks for, 0 included.
#include "server/query_stats.h"

#include <gtest/gtest.h>

#include "features/column_stats.h"
#include "test_registry.h"
#include "test_worker_stream.h"
#include "tze/tze_errors.h"

using pelmar::testing::TestSelect;
using pelmar::testing::WorkerStream;
using pelmar::testing::WorkerStreamDb;

namespace {

class QueryStats : public WorkerStreamDb {};

TEST_F(QueryStats, TheSessionsDistinctLimitBoundsTheRequest) {
  db.exec("CREATE TABLE " + schema() + ".colours (id integer PRIMARY KEY, hue integer)");
  db.exec("INSERT INTO " + schema() + ".colours SELECT g, g % 5 FROM generate_series(1, 20) g");
  s->info.max_distinct = 3;
  struct Case {
    int32_t asked;
    int want_rc;
    int32_t want_values;
  } cases[] = {{0, TZE_MAX_DISTINCT_REACHED, 3},
               {1000, TZE_MAX_DISTINCT_REACHED, 3},
               {2, TZE_MAX_DISTINCT_REACHED, 2},
               {3, TZE_MAX_DISTINCT_REACHED, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    WorkerStream ws(s->get());
    TestSelect q({u"hue"}, {u"colours"});
    _TZ_ColumnStats stats{};
    int32_t width = 0;
    EXPECT_EQ(stream_calculate_table_stats(ws.s, u"hue", TZ_STATS_DISTINCT, q.get(), c.asked, &width, &stats),
              c.want_rc)
        << s->log;
    ASSERT_NE(stats.distinct, nullptr);
    EXPECT_EQ(stats.distinct->count, c.want_values);
    db_free_distinct_list(&stats);
  }
  // Without a session limit the request's own holds: all five values.
  s->info.max_distinct = 0;
  WorkerStream ws(s->get());
  TestSelect q({u"hue"}, {u"colours"});
  _TZ_ColumnStats stats{};
  int32_t width = 0;
  ASSERT_EQ(stream_calculate_table_stats(ws.s, u"hue", TZ_STATS_DISTINCT, q.get(), 0, &width, &stats), 0) << s->log;
  ASSERT_NE(stats.distinct, nullptr);
  EXPECT_EQ(stats.distinct->count, 5);
  db_free_distinct_list(&stats);
}

}  // namespace
