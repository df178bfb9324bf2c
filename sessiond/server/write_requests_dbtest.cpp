// write_requests_dbtest.cpp: the write road's handlers over a real instance, playing the client on the stream's
// channel: the history check that deletes alone pass for the table's owner, the row-id column the system keeps
// added to an insert's columns unless the client named it, and the ordered update's refusals read in step.
#include "server/write_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_worker_stream.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

using pelmar::testing::narrow;
using pelmar::testing::WorkerStream;
using pelmar::testing::WorkerStreamDb;

namespace {

constexpr int kRegistered = 0x1, kSystemRowIds = 0x2, kHistory = 0x100000;

class WriteRequests : public WorkerStreamDb {
 protected:
  // Request 59's arguments for the stream: the table, then the column names.
  static void send_insert(WorkerStream& ws, const std::u16string& table, const std::vector<std::u16string>& names) {
    ASSERT_EQ(CH_write_long(ws.client, ws.s->stream_id), 0);
    ASSERT_EQ(CH_write_dynamic_string(ws.client, table.c_str()), 0);
    ASSERT_EQ(CH_write_short(ws.client, int16_t(names.size())), 0);
    for (const std::u16string& n : names) ASSERT_EQ(CH_write_dynamic_string(ws.client, n.c_str()), 0);
    ASSERT_EQ(CH_flush(ws.client), 0);
  }
  // Request 66's arguments: the table and the row id.
  static void send_delete(WorkerStream& ws, const std::u16string& table, int32_t row_id) {
    ASSERT_EQ(CH_write_long(ws.client, ws.s->stream_id), 0);
    ASSERT_EQ(CH_write_string(ws.client, table.c_str()), 0);
    ASSERT_EQ(CH_write_long(ws.client, row_id), 0);
    ASSERT_EQ(CH_flush(ws.client), 0);
  }
};

// A history table refuses writes with -432; a delete still goes ahead for the table's owner, not for another user.
TEST_F(WriteRequests, AHistoryTableTakesDeletesFromItsOwnerOnly) {
  db.exec("CREATE TABLE " + schema() + ".hist (id integer, name text); INSERT INTO " + schema() +
          ".hist SELECT g, 'r' || g FROM generate_series(1, 3) g; CREATE SCHEMA someone; CREATE TABLE someone.hist "
          "(id integer, name text); INSERT INTO someone.hist VALUES (2, 'r2')");
  add_registration(1, "hist", kRegistered | kHistory, "id");
  add_registration(2, "hist", kRegistered | kHistory, "id", "someone");
  WorkerStream ws(s->get());

  send_insert(ws, u"hist", {u"id", u"name"});
  EXPECT_EQ(SV_insert_table(s->get()), TZE_HISTORY_TABLE_OPERATION);
  EXPECT_EQ(ws.reply(), TZE_HISTORY_TABLE_OPERATION);

  send_delete(ws, u"someone.hist", 2);
  EXPECT_EQ(SV_delete_row(s->get()), TZE_HISTORY_TABLE_OPERATION);
  EXPECT_EQ(ws.reply(), TZE_HISTORY_TABLE_OPERATION);

  send_delete(ws, u"hist", 2);
  EXPECT_EQ(SV_delete_row(s->get()), 0) << narrow(ws.s->xerr.message);
  EXPECT_EQ(ws.reply(), 0);
  EXPECT_EQ(one("SELECT string_agg(id::text, ',' ORDER BY id) FROM " + schema() + ".hist"), "1,3");
  EXPECT_EQ(one("SELECT count(*) FROM someone.hist"), "1");
}

// An ordered update reads its whole request before it refuses (a read-only server, a history table, a negative
// count of ids), so that the next request is read in step; a well-formed one then sets the stream up.
TEST_F(WriteRequests, AnOrderedUpdateReadsItsWholeRequestBeforeItRefuses) {
  db.exec("CREATE TABLE " + schema() + ".hist (id integer, name text); CREATE TABLE " + schema() +
          ".objs (objectid integer, name text)");
  add_registration(1, "hist", kRegistered | kHistory, "id");
  add_registration(3, "objs", kRegistered | kSystemRowIds, "objectid");
  struct Case {
    const char* what;
    std::u16string table;
    int32_t count;
    bool read_only;
    int code;
  } cases[] = {
      {"read-only server", u"objs", 3, true, -33},
      {"history table", u"hist", 2, false, TZE_HISTORY_TABLE_OPERATION},
      {"negative id count", u"objs", -1, false, TZE_INVALID_PARAM_VALUE},
      {"well formed", u"objs", 2, false, 0},
  };
  WorkerStream ws(s->get());
  for (const Case& c : cases) {
    s->get()->read_only = c.read_only ? 1 : 0;
    s->get()->read_only_code = -33;
    ASSERT_EQ(CH_write_long(ws.client, ws.s->stream_id), 0);
    ASSERT_EQ(CH_write_string(ws.client, c.table.c_str()), 0);
    ASSERT_EQ(CH_write_long(ws.client, c.count), 0);
    for (int32_t i = 0; i < c.count; ++i) ASSERT_EQ(CH_write_long(ws.client, i + 1), 0);
    ASSERT_EQ(CH_write_short(ws.client, 1), 0);
    ASSERT_EQ(CH_write_dynamic_string(ws.client, u"name"), 0);
    ASSERT_EQ(CH_flush(ws.client), 0);
    EXPECT_EQ(SV_update_ordered(s->get()), c.code) << c.what << ": " << narrow(ws.s->xerr.message) << s->log;
    EXPECT_EQ(ws.reply(), c.code) << c.what;
  }
  int32_t n = 0;
  ASSERT_EQ(CH_read_long(ws.client, &n), 0);
  EXPECT_EQ(n, 2) << "the named column and the row id";
}

// The row-id column the system keeps is added when no client column names it; a name in another case names it.
TEST_F(WriteRequests, AnInsertGetsTheSystemRowIdColumnUnlessItNamesIt) {
  db.exec("CREATE TABLE " + schema() + ".objs (objectid integer, name text)");
  add_registration(3, "objs", kRegistered | kSystemRowIds, "objectid");
  struct Case {
    std::vector<std::u16string> names;
    std::vector<std::string> described;
  } cases[] = {
      {{u"name"}, {"name", "objectid"}},
      {{u"NAME", u"OBJECTID"}, {"name", "objectid"}},
  };
  WorkerStream ws(s->get());
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.names[0].c_str()));
    send_insert(ws, u"objs", c.names);
    ASSERT_EQ(SV_insert_table(s->get()), 0) << narrow(ws.s->xerr.message) << s->log;
    ASSERT_EQ(ws.reply(), 0);
    EXPECT_EQ(ws.reply(), 3) << "the registration id";
    int32_t n = 0;
    ASSERT_EQ(CH_read_long(ws.client, &n), 0);
    std::vector<std::string> described;
    for (int32_t i = 0; i < n; ++i) {
      _DB_ColumnDefinition def{};
      ASSERT_EQ(CH_read_column_def(ws.client, &def), 0);
      described.push_back(narrow(def.name));
    }
    EXPECT_EQ(described, c.described);
  }
}

}  // namespace
