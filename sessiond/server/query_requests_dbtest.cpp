// query_requests_dbtest.cpp: the query road's handlers over a real instance, the test playing the client: a
// client below release 89000 sends request 53 as column names and a construct, and reads 64-bit integers as
// doubles (type 4), values included; from release 89000 on the same query comes as one description and keeps
// type 11. The parameter values
// that come with an execute are read even when no row can come, so the session stays in step.
#include "server/query_requests.h"

#include <gtest/gtest.h>

#include "server/query_engine.h"
#include "server/query_setup.h"
#include "test_registry.h"
#include "test_worker_stream.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_streambuf.h"

using pelmar::testing::TestSelect;
using pelmar::testing::WorkerStream;
using pelmar::testing::WorkerStreamDb;

namespace {

class QueryRequestsDb : public WorkerStreamDb {};

TEST_F(QueryRequestsDb, Request53InTheFormOfTheClientsRelease) {
  db.exec("CREATE TABLE " + schema() + ".counts (id integer PRIMARY KEY, total bigint)");
  db.exec("INSERT INTO " + schema() + ".counts VALUES (1, 5000000000)");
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
    // The row: the value as the client's type reads it.
    ASSERT_EQ(execute_stream(ws.channel(), ws.s), 0) << s->log;
    EXPECT_EQ(ws.reply(), 0);
    // Read from the row as the client receives it (the session encodes some values straight from the fetched row,
    // not through its areas).
    _TZ_RowPointers row{2, ws.s->columns, nullptr, nullptr};
    ASSERT_EQ(TZS_allocate_row_pointers(&row, TZ_LOB_SEGMENT), 0);
    EXPECT_EQ(ws.read_first_row(&row), 0) << s->log;
    if (c.want_type == 4) {
      EXPECT_EQ(*static_cast<const double*>(row.values[1]), 5e9);
    } else {
      EXPECT_EQ(*static_cast<const int64_t*>(row.values[1]), int64_t{5000000000});
    }
    TZS_free_row_pointers(&row);
  }
}

TEST_F(QueryRequestsDb, ParametersOfAnExecuteAreReadWhenNoRowCanCome) {
  db.exec("CREATE TABLE " + schema() + ".counts (id integer PRIMARY KEY, total integer)");
  db.exec("INSERT INTO " + schema() + ".counts SELECT g, g FROM generate_series(1, 9) g");
  for (bool proved_empty : {false, true}) {
    SCOPED_TRACE(proved_empty);
    WorkerStream ws(s->get());
    TestSelect q({u"id"}, {u"counts"}, u"id > ?");
    _TZ_ParamInfo param{2, 4};
    _TZ_QueryInfo with_param = *q.get();
    with_param.param_count = 1;
    with_param.params = &param;
    ASSERT_EQ(stream_set_parameters(ws.s, &with_param), 0) << s->log;
    ASSERT_EQ(init_query(ws.s, &with_param), 0) << s->log;
    // As filters that no row can pass leave it.
    ws.s->filter_analysis.no_rows = proved_empty ? 1 : 0;
    void** values = nullptr;
    ASSERT_EQ(TZS_allocate_parameter_pointers(1, &param, &values), 0);
    *static_cast<int32_t*>(values[0]) = 6;
    ASSERT_EQ(TZS_write_parameter_data(ws.client, 1, &param, values), 0);
    TZS_free_parameter_pointers(1, &param, values);
    ASSERT_EQ(CH_write_long(ws.client, 4712), 0);
    ASSERT_EQ(CH_flush(ws.client), 0);
    EXPECT_EQ(execute_stream(ws.channel(), ws.s), 0) << s->log;
    EXPECT_EQ(ws.reply(), 0);
    ws.expect_in_step(4712);
    // The rows the value selects, or none.
    ASSERT_NE(ws.s->transfer_buffer, nullptr);
    EXPECT_EQ(SB_get_object_count(ws.s->transfer_buffer->buffer), proved_empty ? 0 : 3);
  }
}

}  // namespace
