// versioned_edit_e2e_test.cpp: the write road on a multiversioned table through the listener, sessions of two
// users and the client calls: another session's exclusive state lock holding edits in that state off until the
// session is killed, another user's state read but never written, the restores of a state's rows (requests 120
// and 255) read back through a query stream, every edit answered 0 seen by another session and outliving its own,
// and NULL shapes written by updates in a state. The instance locks states automatically (STATEAUTOLOCKING).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_deadline.h"
#include "test_query_session.h"
#include "test_versioned_table.h"
#include "tze/tze_client_maintenance.h"
#include "tze/tze_client_states.h"

using namespace pelmar::testing;

namespace {

// The versioned table "parcels" (rows 1..4 with values 10..40) of the login user, which a second login may read
// and write; state p under the base updates row 1 to 11, its child c updates rows 1 and 3 (111, 33) and deletes
// row 2.
class VersionedEdits : public QuerySession {
 protected:
  void SetUp() override {
    inst.db.exec("INSERT INTO tze.server_config (prop_name, num_prop_value) VALUES ('STATEAUTOLOCKING', 1) "
                 "ON CONFLICT (prop_name) DO UPDATE SET num_prop_value = EXCLUDED.num_prop_value");
    ASSERT_NO_FATAL_FAILURE(QuerySession::SetUp());
    v = std::make_unique<VersionedDb>(inst.db);
    for (int r = 1; r <= 4; ++r) v->insert_base(r, r * 10);
    p = v->create_state(0);
    v->update(p, 1, 11);
    c = v->create_state(p);
    v->update(c, 1, 111);
    v->update(c, 3, 33);
    v->remove(c, 2);
    // States the sessions make take ids after the test's own.
    v->exec(u"SELECT setval('tze.state_id_generator', 100)");
    const std::string s = "\"" + user + "\"";
    v->exec(u16("GRANT USAGE ON SCHEMA " + s + " TO \"" + other.name() + "\""));
    v->exec(u16("GRANT ALL ON " + s + ".parcels, " + s + ".a7, " + s + ".d7 TO \"" + other.name() + "\""));
    ASSERT_EQ(db_commit_ddlsql(v->conn.get()), 0);
    ASSERT_NO_FATAL_FAILURE(open_stream());
  }
  void TearDown() override {
    QuerySession::TearDown();
    v.reset();
    inst.db.exec("DROP OWNED BY \"" + other.name() + "\"");
  }

  // The rows (id -> val) `st` reads of the table in `state`.
  Rows read_in(TZ_STREAM* st, int64_t state, const char* table = "parcels") {
    int rc = TZ_stream_set_state64(st, state, 0, TZ_STATE_DIFF_NOCHECK);
    if (rc == 0) rc = TZ_stream_query_with_info(st, query({table}, {"id", "val"}));
    if (rc == 0) rc = TZ_stream_execute(st);
    Rows out = fetch_rows(st, &rc);
    EXPECT_EQ(rc, TZE_FINISHED) << "state " << state << ": " << inst.session_log();
    TZ_stream_close(st, 0);
    return out;
  }
  // An insert of one row (id, val) through `st` in its state: the set-up's code, else the execute's.
  static int insert_row(TZ_STREAM* st, int32_t id, int32_t val, const char* table = "parcels") {
    const char* cols[] = {"id", "val"};
    int rc = TZ_stream_insert_table(st, table, 2, cols);
    if (rc == 0) rc = TZ_stream_set_value(st, 1, &id);
    if (rc == 0) rc = TZ_stream_set_value(st, 2, &val);
    if (rc == 0) rc = TZ_stream_execute_insert(st);
    return rc;
  }

  std::string why(TZ_CONNECTION* conn_of) {
    TZ_EXTENDED_ERROR e{};
    TZ_connection_get_ext_error(conn_of, &e);
    return std::string(e.err_msg1) + " | " + e.err_msg2 + "\n" + inst.session_log();
  }

  TestRole other{"stateeditor"};
  std::unique_ptr<VersionedDb> v;
  int64_t p = 0, c = 0;
};

std::string show(const Rows& rows) {
  std::string s;
  for (auto& [id, val] : rows) s += std::to_string(id) + "=" + std::to_string(val) + " ";
  return s;
}

// Another session's exclusive lock on the state makes every edit there answer -191, and the first edit after that
// session is killed goes through.
TEST_F(VersionedEdits, AnExclusiveStateLockOfAnotherSessionHoldsEditsOffUntilItIsKilled) {
  TZ_CONNECTION* holder = client();
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(TZ_state_lock(holder, c, 3), 0) << inst.session_log();
  ASSERT_EQ(TZ_stream_set_state64(stream, c, 0, TZ_STATE_DIFF_NOCHECK), 0);
  const int32_t four[] = {4};
  EXPECT_EQ(TZ_stream_delete_by_ids(stream, "parcels", 1, four), TZE_STATE_INUSE);
  EXPECT_EQ(TZ_stream_delete_where(stream, "parcels", "id = 4"), TZE_STATE_INUSE);
  EXPECT_EQ(insert_row(stream, 5, 50), TZE_STATE_INUSE);
  const char* val[] = {"val"};
  EXPECT_EQ(TZ_stream_update_table(stream, "parcels", 1, val, "id = 4"), TZE_STATE_INUSE);
  // A read takes its automatic lock on the state as well.
  EXPECT_EQ(TZ_stream_query_with_info(stream, query({"parcels"}, {"id", "val"})), TZE_STATE_INUSE);

  ASSERT_TRUE(kill_session(holder));
  // Nothing was written while the lock held.
  Rows want = v->rows[c];
  EXPECT_EQ(read_in(stream, c), want);
  ASSERT_EQ(TZ_stream_set_state64(stream, c, 0, TZ_STATE_DIFF_NOCHECK), 0);
  EXPECT_EQ(TZ_stream_delete_by_ids(stream, "parcels", 1, four), 0) << inst.session_log();
  EXPECT_EQ(insert_row(stream, 5, 50), 0) << inst.session_log();
  TZ_stream_close(stream, 1);
  want.erase(4);
  want[5] = 50;
  EXPECT_EQ(read_in(stream, c), want) << show(read_in(stream, c));
  EXPECT_EQ(read_in(stream, p), v->rows[p]) << "the parent does not see the child's edits";
  TZ_connection_free(holder);
}

// A second user reads the first user's state but may not write it, through any kind of write; in a state of its
// own the same writes go through.
TEST_F(VersionedEdits, AnotherUsersStateIsReadButNotWritten) {
  TZ_CONNECTION* b = client(other.name(), other.password());
  ASSERT_NE(b, nullptr);
  TZ_STREAM* bs = nullptr;
  ASSERT_EQ(TZ_stream_create(b, &bs), 0);
  const std::string table = user + ".parcels";
  const char* t = table.c_str();
  EXPECT_EQ(read_in(bs, c, t), v->rows[c]);
  const int32_t one[] = {1};
  const char* val[] = {"val"};
  ASSERT_EQ(TZ_stream_set_state64(bs, c, 0, TZ_STATE_DIFF_NOCHECK), 0);
  EXPECT_EQ(TZ_stream_delete_by_ids(bs, t, 1, one), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_stream_delete_row(bs, t, 1), TZE_NO_PERMISSIONS);
  EXPECT_EQ(insert_row(bs, 6, 60, t), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_stream_update_table(bs, t, 1, val, "id = 1"), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_stream_restore_rows(bs, t, 1, one), TZE_NO_PERMISSIONS);
  EXPECT_EQ(read_in(stream, c), v->rows[c]) << "the owner's state is untouched";

  _TZ_StateInfo mine{};
  ASSERT_EQ(TZ_state_create(b, 0, &mine), 0) << why(b);
  TZ_state_free_lineage(&mine);
  ASSERT_EQ(TZ_stream_set_state64(bs, mine.state_id, 0, TZ_STATE_DIFF_NOCHECK), 0);
  EXPECT_EQ(TZ_stream_delete_by_ids(bs, t, 1, one), 0) << inst.session_log();
  EXPECT_EQ(insert_row(bs, 6, 60, t), 0) << inst.session_log();
  TZ_stream_close(bs, 1);
  Rows want = v->rows[0];
  want.erase(1);
  want[6] = 60;
  EXPECT_EQ(read_in(bs, mine.state_id, t), want);
  TZ_stream_free(bs);
  TZ_connection_free(b);
}

// Request 120 gives up the state's own edits of the listed rows (they read as the parent sees them); request 255
// takes back the latest edit the state's lineage holds of each listed row.
TEST_F(VersionedEdits, RestoredRowsReadAsBeforeTheirEdits) {
  // Without a state (the default version stands at the base state) nothing is restored.
  const int32_t one_two[] = {1, 2}, three[] = {3};
  EXPECT_EQ(TZ_stream_restore_rows(stream, "parcels", 2, one_two), TZE_NO_DIFFERENCE_STATES);
  EXPECT_EQ(TZ_stream_restore_rows_from_lineage_by_rowid(stream, "parcels", 1, three), TZE_NO_DIFFERENCE_STATES);

  ASSERT_EQ(TZ_stream_set_state64(stream, c, 0, TZ_STATE_DIFF_NOCHECK), 0);
  ASSERT_EQ(TZ_stream_restore_rows(stream, "parcels", 2, one_two), 0) << inst.session_log();
  Rows want = v->rows[c];
  want[1] = 11, want[2] = 20;
  Rows got = read_in(stream, c);
  EXPECT_EQ(got, want) << show(got);

  ASSERT_EQ(TZ_stream_set_state64(stream, c, 0, TZ_STATE_DIFF_NOCHECK), 0);
  ASSERT_EQ(TZ_stream_restore_rows_from_lineage_by_rowid(stream, "parcels", 1, three), 0) << inst.session_log();
  want[3] = 30;
  got = read_in(stream, c);
  EXPECT_EQ(got, want) << show(got);
  EXPECT_EQ(read_in(stream, p), v->rows[p]) << "the parent keeps its own edit";
  EXPECT_EQ(read_in(stream, 0), v->rows[0]);
}

// Every edit of a state answered 0 is stored then: another session reads it at once, and it outlives the session
// that made it (killed after its last edit). Deletes by row id and by a prepared where clause, and both restores.
TEST_F(VersionedEdits, EditsOfAStateAreSeenByOthersAtOnceAndOutliveTheirSession) {
  TZ_CONNECTION* editor = client();
  ASSERT_NE(editor, nullptr);
  TZ_STREAM* es = nullptr;
  ASSERT_EQ(TZ_stream_create(editor, &es), 0);
  const int32_t one[] = {1}, three[] = {3};
  struct Case {
    const char* what;
    std::function<int()> edit;
    std::function<void(Rows*)> model;
  } cases[] = {
      {"delete by row id (66)", [&] { return TZ_stream_delete_row(es, "parcels", 4); },
       [](Rows* w) { w->erase(4); }},
      {"restore (120)", [&] { return TZ_stream_restore_rows(es, "parcels", 1, one); }, [](Rows* w) { (*w)[1] = 11; }},
      {"restore from the lineage (255)",
       [&] { return TZ_stream_restore_rows_from_lineage_by_rowid(es, "parcels", 1, three); },
       [](Rows* w) { (*w)[3] = 30; }},
      {"prepared delete (234, 235)",
       [&] {
         int rc = TZ_stream_delete_table(es, "parcels", "id = ?");
         const _TZ_ParamInfo param{2, 4};
         int32_t id = 3;
         void* values[] = {&id};
         return rc == 0 ? TZ_stream_execute_delete_table(es, 1, &param, values) : rc;
       },
       [](Rows* w) { w->erase(3); }},
  };
  Rows want = v->rows[c];
  for (const Case& k : cases) {
    ASSERT_EQ(TZ_stream_set_state64(es, c, 0, TZ_STATE_DIFF_NOCHECK), 0);
    EXPECT_EQ(k.edit(), 0) << k.what << ": " << why(editor);
    k.model(&want);
    Rows got = read_in(stream, c);
    EXPECT_EQ(got, want) << k.what << ": another session reads " << show(got);
  }
  ASSERT_TRUE(kill_session(editor));
  Rows got = read_in(stream, c);
  EXPECT_EQ(got, want) << "after the editing session's end: " << show(got);
  EXPECT_EQ(read_in(stream, p), v->rows[p]);
  TZ_stream_free(es);
  TZ_connection_free(editor);
}

// A NULL shape sent by an update in a state is written there, whether the row's version is the state's own or
// inherited, by row id as by where clause; the parent keeps its shapes.
TEST_F(VersionedEdits, ANullShapeIsWrittenInTheStateByEveryKindOfUpdate) {
  constexpr int kLayer = 5;
  for (const U16& t : {v->B, v->A}) {
    v->exec(u"ALTER TABLE " + t + u" ADD shape geometry");
    v->exec(u"UPDATE " + t + u" SET shape = ST_SetSRID(ST_MakePoint(val, 2 * val), 3857)");
  }
  ASSERT_NO_FATAL_FAILURE(add_layer_row(v->conn.get(), kLayer, "parcels", "shape"));
  v->exec(u"UPDATE tze.table_registry SET object_flags = object_flags | " + num(TZ_REG_LAYER) +
          u" WHERE registration_id = " + num(VersionedDb::kReg));
  ASSERT_EQ(db_commit_ddlsql(v->conn.get()), 0);
  TZ_CONNECTION* editor = client();  // a session that knows the table as a layer
  ASSERT_NE(editor, nullptr);
  TZ_STREAM* es = nullptr;
  ASSERT_EQ(TZ_stream_create(editor, &es), 0);
  // In c, rows 4, 1 and 3 in turn: the base's version, then two of the state's own.
  const int32_t rows[] = {4, 1, 3};
  int i = 0;
  for (const ShapeUpdate& k : null_shape_updates(es, "parcels", "val", "id")) {
    const int32_t row = rows[i++], val = 1000 + row;
    ASSERT_EQ(TZ_stream_set_state64(es, c, 0, TZ_STATE_DIFF_NOCHECK), 0);
    EXPECT_EQ(k.run(row, val), 0) << k.what << ": " << why(editor);
    TZ_stream_close(es, 1);
    v->rows[c][row] = val;
    EXPECT_EQ(v->number(u"SELECT count(*) FROM " + v->A + u" WHERE tze_state_id = " + num(c) + u" AND id = " +
                        num(row) + u" AND val = " + num(val) + u" AND shape IS NULL"),
              1)
        << k.what;
  }
  EXPECT_EQ(read_in(stream, c), v->rows[c]);
  EXPECT_EQ(v->number(u"SELECT count(*) FROM " + v->A + u" WHERE tze_state_id = " + num(p) + u" AND shape IS NULL"), 0);
  EXPECT_EQ(v->number(u"SELECT count(*) FROM " + v->B + u" WHERE shape IS NULL"), 0);
  TZ_stream_free(es);
  TZ_connection_free(editor);
}

}  // namespace
