// query_requests_dbtest.cpp: the query road's handlers over a real instance, the test playing the client: a
// client below release 89000 sends request 53 as column names and a construct, and reads 64-bit integers as
// type 4; from release 89000 on the same query comes as one description and keeps type 11.
#include "server/query_requests.h"

#include <gtest/gtest.h>

#include "test_registry.h"
#include "test_worker_stream.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

using pelmar::testing::TestSelect;
using pelmar::testing::WorkerStream;
using pelmar::testing::WorkerStreamDb;

namespace {

class QueryRequestsDb : public WorkerStreamDb {};

TEST_F(QueryRequestsDb, Request53InTheFormOfTheClientsRelease) {
  db.exec("CREATE TABLE " + schema() + ".counts (id integer PRIMARY KEY, total bigint)");
  s->info.conn->int64_types = 1;  // the instance describes bigint as a 64-bit integer (type 11)
  struct Case {
    int32_t release;
    int32_t want_type;
  } cases[] = {{88999, 4}, {89000, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    s->info.client_release = c.release;
    WorkerStream ws(s->get());
    TestSelect q({u"id", u"total"}, {u"counts"});
    ASSERT_EQ(CH_write_long(ws.client, ws.s->stream_id), 0);
    if (c.release < 89000) {
      ASSERT_EQ(CH_write_short(ws.client, 2), 0);
      ASSERT_EQ(CH_write_dynamic_string(ws.client, u"id"), 0);
      ASSERT_EQ(CH_write_dynamic_string(ws.client, u"total"), 0);
      ASSERT_EQ(CH_write_construct(ws.client, q.get()->construct), 0);
    } else {
      ASSERT_EQ(CH_write_query_info(ws.client, q.get()), 0);
    }
    ASSERT_EQ(CH_write_long(ws.client, 4711), 0);
    ASSERT_EQ(CH_flush(ws.client), 0);
    ASSERT_EQ(SV_query(s->get()), 0) << s->log;
    ws.expect_in_step(4711);
    EXPECT_EQ(ws.reply(), 0);
    int32_t count = 0;
    ASSERT_EQ(CH_read_long(ws.client, &count), 0);
    ASSERT_EQ(count, 2);
    _DB_ColumnDefinition defs[2]{};
    ASSERT_EQ(CH_read_column_def(ws.client, &defs[0]), 0);
    ASSERT_EQ(CH_read_column_def(ws.client, &defs[1]), 0);
    EXPECT_EQ(defs[0].type, 2);
    EXPECT_EQ(defs[1].type, c.want_type);
  }
}

}  // namespace
