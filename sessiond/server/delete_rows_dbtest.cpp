// delete_rows_dbtest.cpp: the prepared delete by where clause over a real instance: executes with new parameter
// values, the warning that keeps the transaction, a failure that rolls it back, the automatic lock of a layer
// against another session's area lock; and the checks of copies and restores of a state's rows.
#include "server/delete_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/transactions.h"
#include "schema/layer_locks.h"
#include "server/session_instance.h"
#include "services/layers.h"
#include "services/tables.h"
#include "test_worker_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"

using namespace pelmar::testing;

namespace {

constexpr int32_t kSentinel = 0x5e5e;
const _TZ_ParamInfo kIntParam{2, 4};

class DeleteByTable : public WorkerStreamDb {
 protected:
  void SetUp() override {
    WorkerStreamDb::SetUp();
    db.exec("CREATE TABLE " + table() + " (id integer, name text); INSERT INTO " + table() +
            " SELECT g, 'row ' || g FROM generate_series(1, 10) g");
  }
  std::string table() const { return "\"" + user() + "\".parcels"; }
  std::string count() const { return one("SELECT count(*) FROM " + table()); }

  // One execute as the client sends it: the parameter descriptors on the first execute after the set-up, the
  // value on each, then the sentinel that shows the session read exactly that.
  int execute(WorkerStream& ws, int32_t value, bool first) {
    if (first) { EXPECT_EQ(CH_write_input_desc(ws.client, 1, &kIntParam), 0); }
    void* values[] = {&value};
    EXPECT_EQ(TZS_write_parameter_data(ws.client, 1, &kIntParam, values), 0);
    EXPECT_EQ(CH_write_long(ws.client, kSentinel), 0);
    EXPECT_EQ(CH_flush(ws.client), 0);
    int rc = execute_delete_table(ws.channel(), ws.s);
    ws.expect_in_step(kSentinel);
    return rc;
  }
};

TEST_F(DeleteByTable, EachExecuteDeletesWhatItsParametersSelectAndNoRowIsAWarning) {
  WorkerStream ws(s->get());
  // Not set up: refused before anything is read.
  ASSERT_EQ(CH_write_long(ws.client, kSentinel), 0);
  ASSERT_EQ(CH_flush(ws.client), 0);
  EXPECT_EQ(execute_delete_table(ws.channel(), ws.s), TZE_OUT_OF_CONTEXT);
  ws.expect_in_step(kSentinel);

  ASSERT_EQ(init_delete_table(ws.s, u"parcels", u"id <= ?"), 0) << s->log;
  // Outside a user transaction each execute ends with the autocommit step: another connection sees it at once.
  EXPECT_EQ(execute(ws, 3, true), 0) << narrow(ws.s->xerr.message);
  EXPECT_EQ(count(), "7");
  EXPECT_EQ(execute(ws, 5, false), 0);
  EXPECT_EQ(count(), "5");
  // Nothing is left at or below 2: a warning, and what was deleted before it stays.
  EXPECT_EQ(execute(ws, 2, false), TZE_NO_DELETE);
  EXPECT_EQ(count(), "5");
  EXPECT_EQ(one("SELECT min(id) FROM " + table()), "6");
}

TEST_F(DeleteByTable, AFailingExecuteRollsBackWhatIsNotYetCommitted) {
  // 10 / 1 selects row 10; 10 / 0 fails in the server. Outside a user transaction the delete before it was
  // committed by its own autocommit step and stays; inside one it goes back with the transaction.
  for (bool in_user_transaction : {false, true}) {
    SCOPED_TRACE(in_user_transaction ? "in a user transaction" : "outside a user transaction");
    db.exec("DELETE FROM " + table() + "; INSERT INTO " + table() +
            " SELECT g, 'row ' || g FROM generate_series(1, 10) g");
    WorkerStream ws(s->get());
    if (in_user_transaction) { ASSERT_EQ(start_transaction(s->get()), 0); }
    ASSERT_EQ(init_delete_table(ws.s, u"parcels", u"id = 10 / ?"), 0);
    ASSERT_EQ(execute(ws, 1, true), 0);
    const int rc = execute(ws, 0, false);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, TZE_NO_DELETE);
    EXPECT_EQ(ws.s->xerr.code, rc);
    ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
    EXPECT_EQ(count(), in_user_transaction ? "10" : "9");
  }
}

TEST_F(DeleteByTable, ALayersRowsAreDeletedUnderAnAutomaticLockOverTheirArea) {
  const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2), worker_column(u"name", 5, 20)};
  ASSERT_EQ(table_create(s->get(), u"places", 2, cols, u""), 0) << s->log;
  WorkerLayerDef def(u"places");
  ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
  const std::string places = "\"" + user() + "\".places";
  // Rows written around the engine give their own ids: the layer's OBJECTID is the table's key.
  db.exec("INSERT INTO " + places + " (objectid, id, name, shape) SELECT g, g, 'p' || g, "
          "ST_SetSRID(ST_MakePoint(g, g), 4326) FROM generate_series(1, 6) g");
  s->info.layer_autolocking = 1;

  // Another session holds an update lock on the area around (1, 1) .. (2, 2), in system units of the layer.
  WorkerSession other(db);
  const HxSystemEnvelope held{int64_t(400.5e6), int64_t(400.5e6), int64_t(402.5e6), int64_t(402.5e6)};
  ASSERT_EQ(SM_lock_add(other->shared, def.rec.layer_id, SM_LAYER_LOCK_UPDATE_AREA, &held), 0) << other.log;

  WorkerStream ws(s->get());
  ASSERT_EQ(init_delete_table(ws.s, u"places", u"id <= ?"), 0) << s->log;
  EXPECT_EQ(execute(ws, 2, true), TZE_LOCK_CONFLICT);
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  EXPECT_EQ(one("SELECT count(*) FROM " + places), "6");
  // Rows outside the held area go; the automatic lock is given back after the delete.
  ASSERT_EQ(init_delete_table(ws.s, u"places", u"id >= ?"), 0);
  EXPECT_EQ(execute(ws, 4, true), 0) << narrow(ws.s->xerr.message);
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  EXPECT_EQ(one("SELECT string_agg(id::text, ',' ORDER BY id) FROM " + places), "1,2,3");
  EXPECT_EQ(one("SELECT count(*) FROM tze.layer_locks WHERE tze_id = " + std::to_string(s->info.tze_id)), "0");
}

TEST_F(DeleteByTable, TheSetUpRefusesViewsAndUsersWithoutTheDeleteRight) {
  db.exec("CREATE VIEW \"" + user() + "\".parcels_v AS SELECT * FROM " + table());
  add_registration(1, "parcels_v", 0x80);
  add_registration(2, "parcels", 0x400);  // writing reserved to the table's application
  WorkerStream ws(s->get());
  EXPECT_EQ(init_delete_table(ws.s, u"parcels_v", u"id = 1"), TZE_OPERATION_ON_VIEW);
  EXPECT_EQ(init_delete_table(ws.s, u"parcels", u"id = 1"), TZE_OPERATION_RESTRICTED);
  EXPECT_EQ(ws.s->operation_mode, 0);
}

// Copies and restores of a state's rows: what the checks answer, in order; a stream without a state (or in the base
// state) has none to copy or restore rows in.
TEST_F(DeleteByTable, CopiesAndRestoresOfStateRowsAnswerTheirChecksThenNeedAState) {
  db.exec("CREATE TABLE \"" + user() + "\".plain (id integer); CREATE TABLE \"" + user() + "\".versioned (id integer);"
          "CREATE TABLE \"" + user() + "\".reserved (id integer)");
  add_registration(1, "plain", 0x1, "id");
  add_registration(2, "versioned", 0x1 | 0x8, "id");
  add_registration(3, "reserved", 0x1 | 0x8 | 0x400, "id");
  using Worker = int (*)(_SV_StreamRecord*, const char16_t*, const int32_t*, int32_t);
  const Worker workers[] = {copy_state_rows, restore_rows, restore_rows_from_lineage_by_rowid};
  struct Case {
    const char16_t* table;
    int want;
  } cases[] = {
      {u"parcels", TZE_TABLE_NOREGISTERED},
      {u"plain", TZE_TABLE_NOT_MULTIVERSION},
      {u"reserved", TZE_OPERATION_RESTRICTED},
      {u"versioned", TZE_NO_DIFFERENCE_STATES},
  };
  WorkerStream ws(s->get());
  const int32_t ids[] = {1, 2};
  for (Worker w : workers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(narrow(c.table));
      EXPECT_EQ(w(ws.s, c.table, ids, 2), c.want);
    }
  }
}

}  // namespace
