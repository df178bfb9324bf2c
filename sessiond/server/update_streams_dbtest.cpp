// update_streams_dbtest.cpp: the ordered update over a real instance: its set-up takes the registration's row-id
// column into the slot the handler adds, rows then arrive one by one with their row id last and change those rows;
// the set-up's refusals.
#include "server/update_streams.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/transactions.h"
#include "test_worker_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"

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
    _TZ_RowPointers row{ws.s->column_count, ws.s->columns, nullptr, nullptr};
    ASSERT_EQ(TZS_allocate_row_pointers(&row, 0), 0);
    const std::u16string name = u"ordered " + std::u16string(1, char16_t(u'0' + id));
    name.copy(static_cast<char16_t*>(row.values[0]), name.size());
    row.indicators[0] = TZ_IND_VALUE;
    *static_cast<int32_t*>(row.values[1]) = id;
    row.indicators[1] = TZ_IND_VALUE;
    int32_t pending = 0;
    ASSERT_EQ(TZS_write_out_of_band_row(ws.client, &row, nullptr, 0, 0, -1, &pending), 0);
    ASSERT_EQ(CH_flush(ws.client), 0);
    TZS_free_row_pointers(&row);
    EXPECT_EQ(execute_update_row(ws.channel(), ws.s), 0) << narrow(ws.s->xerr.message);
  }
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  EXPECT_EQ(one("SELECT string_agg(name, ',' ORDER BY id) FROM \"" + user() + "\".parcels"),
            "row 1,ordered 2,row 3,ordered 4,row 5");
}

TEST_F(OrderedUpdate, TheSetUpNeedsARegisteredTableOutsideAVersionState) {
  struct Case {
    const char16_t* table;
    int want;
  } cases[] = {
      {u"unknown", TZE_TABLE_NOREGISTERED},
      {u"versioned", TZE_NOT_IMPLEMENTED},  // edits of a multiversion table go into a state, which is not built
  };
  WorkerStream ws(s->get());
  const int32_t order[] = {1};
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.table));
    Names n;
    EXPECT_EQ(init_update_ordered(ws.s, c.table, order, 1, 2, n.list), c.want);
    EXPECT_NE(ws.s->operation_mode, 2);
  }
}

}  // namespace
