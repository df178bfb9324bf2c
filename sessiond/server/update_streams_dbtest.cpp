// update_streams_dbtest.cpp: row updates over a real instance: the ordered update's set-up takes the
// registration's row-id column into the slot the handler adds, rows then arrive one by one with their row id last
// and change those rows; the set-up's refusals; buffered row updates and their flush when a row, a buffer or an
// autocommit fails.
#include "server/update_streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "test_worker_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_streambuf.h"

using pelmar::testing::narrow;
using pelmar::testing::WorkerStream;
using pelmar::testing::WorkerStreamDb;

namespace {

class OrderedUpdate : public WorkerStreamDb {
 protected:
  void SetUp() override {
    WorkerStreamDb::SetUp();
    for (const char* t : {"parcels", "versioned"}) {
      db.exec("CREATE TABLE \"" + user() + "\"." + t + " (id integer, name varchar(20)); INSERT INTO \"" + user() +
              "\"." + t + " SELECT g, 'row ' || g FROM generate_series(1, 5) g");
    }
    add_registration(1, "parcels", 0x1, "id");
    add_registration(2, "versioned", 0x1 | 0x8, "id");
  }
  // The column names as the handler passes them: the client's columns, then a slot for the row id.
  struct Names {
    char16_t name[32] = u"name";
    char16_t slot[32] = {};
    char16_t* list[2] = {name, slot};
  };
  // The byte form of one row of an update-by-row stream: the new name, then the row id.
  static std::vector<unsigned char> row_bytes(const _SV_StreamRecord* st, const std::u16string& name, int32_t id) {
    _TZ_RowPointers row{st->column_count, st->columns, nullptr, nullptr};
    EXPECT_EQ(TZS_allocate_row_pointers(&row, 0), 0);
    name.copy(static_cast<char16_t*>(row.values[0]), name.size());
    row.indicators[0] = TZ_IND_VALUE;
    *static_cast<int32_t*>(row.values[1]) = id;
    row.indicators[1] = TZ_IND_VALUE;
    _TZ_RowBytes bytes{};
    EXPECT_EQ(TZS_encode_row(&row, nullptr, 0, 0, -1, &bytes, nullptr), 0);
    std::vector<unsigned char> out(bytes.data, bytes.data + bytes.length);
    TZS_free_row_bytes(&bytes);
    TZS_free_row_pointers(&row);
    return out;
  }
  // A row's byte form cut short: it says more than it holds.
  static std::vector<unsigned char> cut_row(const _SV_StreamRecord* st) {
    std::vector<unsigned char> bytes = row_bytes(st, u"cut", 3);
    bytes.resize(bytes.size() - 3);
    return bytes;
  }
  // A value the client writes after its request, for WorkerStream::expect_in_step.
  static void send_sentinel(WorkerStream& ws, int32_t v) {
    ASSERT_EQ(CH_write_long(ws.client, v), 0);
    ASSERT_EQ(CH_flush(ws.client), 0);
  }
  // A row written on the channel by itself, as after an out-of-band buffer.
  static void send_row(WorkerStream& ws, const std::vector<unsigned char>& bytes) {
    ASSERT_EQ(CH_write_block(ws.client, bytes.data(), int(bytes.size())), 0);
    ASSERT_EQ(CH_flush(ws.client), 0);
  }
  // A client's buffer holding `rows`; with none and out_of_band, the buffer announcing a row on the channel.
  static void send_buffer(WorkerStream& ws, const std::vector<std::vector<unsigned char>>& rows,
                          bool out_of_band = false) {
    SB_BUFFER* sb = nullptr;
    ASSERT_EQ(SB_init(SB_TYPE_SEND, 16384, 32768, 200, 0, ws.client, &sb), 0);
    for (const auto& r : rows) EXPECT_EQ(SB_put_row(sb, r.data(), int(r.size()), 0, 0), 0);
    if (out_of_band) { EXPECT_EQ(SB_set_out_of_band(sb), 0); }
    EXPECT_EQ(SB_send_buffer(sb), 0);
    SB_free(sb);
  }
  // An update-by-row stream over `table` in buffered write mode.
  void buffered_stream(WorkerStream& ws, const char16_t* table, Names& n) {
    ASSERT_EQ(init_update_row(ws.s, table, 2, n.list), 0) << narrow(ws.s->xerr.message) << s->log;
    ASSERT_EQ(set_write_mode(ws.s, 1), 0);
  }
  // One buffered request whose buffer announces the row (name, id) on the channel; it answers 0 and writes it.
  static void update_on_its_own(WorkerStream& ws, const std::u16string& name, int32_t id) {
    send_buffer(ws, {}, true);
    send_row(ws, row_bytes(ws.s, name, id));
    EXPECT_EQ(execute_buffered_update_row(ws.channel(), ws.s, 0), 0) << narrow(ws.s->xerr.message);
    EXPECT_EQ(ws.reply(), 0);
  }
  std::string names(const std::string& table) {
    return one("SELECT string_agg(name, ',' ORDER BY id) FROM \"" + user() + "\"." + table);
  }
};

TEST_F(OrderedUpdate, RowsArriveWithTheirRowIdLastAndChangeThoseRows) {
  WorkerStream ws(s->get());
  Names n;
  const int32_t order[] = {4, 2};
  ASSERT_EQ(init_update_ordered(ws.s, u"parcels", order, 2, 2, n.list), 0) << narrow(ws.s->xerr.message) << s->log;
  EXPECT_EQ(std::u16string(n.slot), u"id");
  EXPECT_EQ(ws.s->operation_mode, 2);
  ASSERT_EQ(ws.s->column_count, 2);
  EXPECT_EQ(ws.s->columns[1].type, 2);  // the row id travels as a 32-bit integer

  for (int32_t id : order) {
    send_row(ws, row_bytes(ws.s, u"ordered " + std::u16string(1, char16_t(u'0' + id)), id));
    EXPECT_EQ(execute_update_row(ws.channel(), ws.s), 0) << narrow(ws.s->xerr.message);
  }
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  EXPECT_EQ(names("parcels"), "row 1,ordered 2,row 3,ordered 4,row 5");
}

// An unregistered table is refused; a versioned table needs a version state to be written in.
TEST_F(OrderedUpdate, TheSetUpNeedsARegisteredTableAndAVersionState) {
  struct Case {
    const char16_t* table;
    int want;
  } cases[] = {
      {u"unknown", TZE_TABLE_NOREGISTERED},
      {u"versioned", TZE_NO_DIFFERENCE_STATES},
  };
  const int32_t order[] = {1};
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.table));
    WorkerStream ws(s->get());
    Names n;
    EXPECT_EQ(init_update_ordered(ws.s, c.table, order, 1, 2, n.list), c.want);
    EXPECT_EQ(ws.s->operation_mode == 2, c.want == 0);
  }
}

using BufferedRowUpdate = OrderedUpdate;

// A row sent on its own runs no autocommit step; a flush whose row cannot be read then leaves it in the
// transaction instead of rolling it back.
TEST_F(BufferedRowUpdate, ARowOnItsOwnStaysInTheTransactionThroughAFailedFlush) {
  WorkerStream ws(s->get());
  Names n;
  buffered_stream(ws, u"parcels", n);

  update_on_its_own(ws, u"kept", 2);
  EXPECT_EQ(names("parcels"), "row 1,row 2,row 3,row 4,row 5") << "the row was committed";

  // The flush's last buffer announces a row whose bytes are cut short.
  send_buffer(ws, {}, true);
  send_row(ws, cut_row(ws.s));
  send_sentinel(ws, 4711);
  EXPECT_EQ(flush_buffered_writes(ws.channel(), ws.s), TZE_NET_FAILURE);
  EXPECT_EQ(ws.reply(), 0);
  EXPECT_EQ(ws.s->xerr.code, TZE_NET_FAILURE);
  ws.expect_in_step(4711);

  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  EXPECT_EQ(names("parcels"), "row 1,kept,row 3,row 4,row 5");
}

// A buffered row that cannot be taken ends the buffer: the transaction is rolled back (the row sent on its own
// before it goes too), the rows after it are not written and the failure is the stream's pending code.
TEST_F(BufferedRowUpdate, ARowThatCannotBeTakenEndsTheBufferAndRollsBack) {
  WorkerStream ws(s->get());
  Names n;
  buffered_stream(ws, u"parcels", n);
  update_on_its_own(ws, u"undone", 2);

  send_buffer(ws, {cut_row(ws.s), row_bytes(ws.s, u"after", 4)});
  send_sentinel(ws, 4711);
  const int rc = execute_buffered_update_row(ws.channel(), ws.s, 0);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(ws.s->xerr.code, rc);
  EXPECT_EQ(ws.reply(), 0);
  ws.expect_in_step(4711);

  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  EXPECT_EQ(names("parcels"), "row 1,row 2,row 3,row 4,row 5");
}

// A commit that fails (a deferred unique name) after a buffered row: the buffer ends at its next row, which is
// not written, with the commit's failure as the pending code that the next request answers first.
TEST_F(BufferedRowUpdate, AFailedAutocommitEndsTheBufferAtItsNextRow) {
  db.exec("CREATE TABLE \"" + user() + "\".deferred (id integer, name varchar(20) UNIQUE DEFERRABLE INITIALLY "
          "DEFERRED); INSERT INTO \"" + user() + "\".deferred VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  add_registration(3, "deferred", 0x1, "id");
  WorkerStream ws(s->get());
  Names n;
  buffered_stream(ws, u"deferred", n);

  send_buffer(ws, {row_bytes(ws.s, u"b", 1), row_bytes(ws.s, u"x", 3), row_bytes(ws.s, u"y", 2)});
  send_sentinel(ws, 4711);
  const int rc = execute_buffered_update_row(ws.channel(), ws.s, 0);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(ws.s->xerr.code, rc);
  EXPECT_NE(narrow(ws.s->xerr.message), "") << "the commit's own error text";
  EXPECT_EQ(ws.reply(), 0);
  ws.expect_in_step(4711);
  EXPECT_EQ(names("deferred"), "a,b,c");

  // The next buffered request answers the pending code and takes no buffer.
  send_sentinel(ws, 4712);
  EXPECT_EQ(execute_buffered_update_row(ws.channel(), ws.s, 0), 0);
  EXPECT_EQ(ws.reply(), rc);
  ws.expect_in_step(4712);
}

}  // namespace
