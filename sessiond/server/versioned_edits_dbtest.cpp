// versioned_edits_dbtest.cpp: the session's writes of a versioned table in the stream's state, through the
// workers with the rows on the channel: a buffered insert, a buffered row update (a row of the base and a row of
// the state), deletes by row, id list and where clause, and a copy of rows from the stream's second state. After
// them the state reads as the model says (through its state-select clause), its parent and the base read as
// before, and the table is marked modified in the state once.
#include "server/versioned_edits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/db_services.h"
#include "core/state_select_params.h"
#include "core/statement.h"
#include "features/lineage_strings.h"
#include "features/multiversion.h"
#include "features/state_select.h"
#include "server/delete_rows.h"
#include "server/insert_streams.h"
#include "schema/stamps.h"
#include "schema/state_locks.h"
#include "server/stream_states.h"
#include "server/streams.h"
#include "server/session_instance.h"
#include "server/update_streams.h"
#include "schema/process_info.h"
#include "services/registration_cache.h"
#include "services/state_merge.h"
#include "test_worker_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_streambuf.h"
#include "tze/tze_string.h"
#include "versions/states.h"

using pelmar::testing::narrow;
using pelmar::testing::WorkerStream;
using pelmar::testing::WorkerSession;
using pelmar::testing::WorkerStreamDb;

namespace {

using Rows = std::map<int32_t, int32_t>;

class VersionedWrites : public WorkerStreamDb {
 protected:
  void SetUp() override {
    WorkerStreamDb::SetUp();
    db.exec("CREATE TABLE " + schema() + ".parcels (id integer NOT NULL, val integer); INSERT INTO " + schema() +
            ".parcels SELECT g, g * 10 FROM generate_series(1, 5) g");
    add_registration(7, "parcels", TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION, "id");
    ASSERT_EQ(registration_get_by_name(s->info.registry, u"parcels", &reg), 0);
    ASSERT_EQ(DB_registered_table_multiversion(s->conn.get(), &reg, 1), 0) << s->conn.log();
    // State 1 under the base, state 2 under it, in lineage 1.
    db.exec("INSERT INTO tze.state_lineages VALUES (1, 0), (1, 1), (1, 2); INSERT INTO tze.states VALUES "
            "(1, current_user, '2026-01-02 03:04:05', NULL, 0, 1), (2, current_user, '2026-01-02 03:04:05', NULL, 1, 1)");
  }
  // A stream editing in state 2, with state 1 as its second state (request 119's choice); the table's
  // registration in the stream, as the insert request puts it there.
  void in_state(WorkerStream& ws) {
    std::memcpy(ws.s->registration, &reg, sizeof reg);
    ASSERT_EQ(set_state(ws.s, 2, 1, 1), 0) << s->why();
  }
  // The byte form of one row of the stream's two integer columns.
  static std::vector<unsigned char> row_bytes(const _SV_StreamRecord* st, int32_t a, int32_t b) {
    _TZ_RowPointers row{st->column_count, st->columns, nullptr, nullptr};
    EXPECT_EQ(TZS_allocate_row_pointers(&row, 0), 0);
    *static_cast<int32_t*>(row.values[0]) = a;
    *static_cast<int32_t*>(row.values[1]) = b;
    row.indicators[0] = row.indicators[1] = TZ_IND_VALUE;
    _TZ_RowBytes bytes{};
    EXPECT_EQ(TZS_encode_row(&row, nullptr, 0, 0, -1, &bytes, nullptr), 0);
    std::vector<unsigned char> out(bytes.data, bytes.data + bytes.length);
    TZS_free_row_bytes(&bytes);
    TZS_free_row_pointers(&row);
    return out;
  }
  static void send_buffer(WorkerStream& ws, const std::vector<std::vector<unsigned char>>& rows) {
    SB_BUFFER* sb = nullptr;
    ASSERT_EQ(SB_init(SB_TYPE_SEND, 16384, 32768, 200, 0, ws.client, &sb), 0);
    for (const auto& r : rows) EXPECT_EQ(SB_put_row(sb, r.data(), int(r.size()), 0, 0), 0);
    EXPECT_EQ(SB_send_buffer(sb), 0);
    SB_free(sb);
  }
  // The rows state `state` sees, read through its state-select clause.
  Rows read(int64_t state) {
    _DB_InstanceRecord* c = s->conn.get();
    _TZ_StateInfo rec{};
    EXPECT_EQ(DB_state_get_by_id(c, state, 1, &rec), 0);
    char16_t id[3] = u"id", val[4] = u"val";
    char16_t* names[2] = {id, val};
    _SV_StateSelectTable e{};
    TZS_wstrcpy(e.table_name, u"parcels");
    TZS_wstrcpy(e.rowid_column, u"id");
    TZS_wstrcpy(e.alias, u"V__7");
    e.registration_id = 7;
    e.column_names = names;
    e.column_count = 2;
    _SV_StateSelectInfo info{};
    info.kind = 2;
    info.state_id = state;
    info.lineage_name = rec.lineage_name;
    info.tables = &e;
    info.table_count = 1;
    EXPECT_EQ(DB_state_lineage_string(c, &rec, nullptr, nullptr, &info.lineage_text, 1, 0, 4), 0);
    db_lineage_free(rec.lineage);
    char16_t* text = nullptr;
    const std::u16string table = pelmar::testing::u16(user()) + u".parcels";
    EXPECT_EQ(db_make_state_select_clause(c, nullptr, &info, nullptr, table.c_str(), nullptr, 0, 0, &text, 0, 0,
                                          nullptr),
              0);
    Rows out;
    db::Statement st(c);
    st.prepare(std::u16string(u"SELECT V__7.id, V__7.val FROM ") + text);
    int next = 1;
    EXPECT_EQ(db_bind_state_select_params_no_stream(c, 7, st.record()->hstmt, &info, 0, 0, &next), 0);
    EXPECT_EQ(st.for_each_row([&] {
      out[st.int32(1)] = st.int32(2);
      return 0;
    }), 0) << s->conn.log();
    std::free(text);
    std::free(info.lineage_text);
    return out;
  }
  // The clause builder's work areas on the connection go before it, as the instance's close frees them.
  void TearDown() override {
    db_state_reads_release(s->conn.get());
    db_free_stream_building(s->conn.get());
    WorkerStreamDb::TearDown();
  }
  static std::string show(const Rows& r) {
    std::string out;
    for (auto& [k, x] : r) out += std::to_string(k) + "=" + std::to_string(x) + " ";
    return out;
  }

  _TZ_Registration reg{};
};

TEST_F(VersionedWrites, TheStreamsEditsGoIntoItsStateAlone) {
  const Rows base{{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}};
  Rows want = base;
  {
    WorkerStream ws(s->get());
    in_state(ws);
    char16_t id[32] = u"id", val[32] = u"val";
    char16_t* names[2] = {id, val};
    ASSERT_EQ(init_insert_table(ws.s, u"parcels", 2, names), 0) << narrow(ws.s->xerr.message) << s->log;
    ASSERT_EQ(set_write_mode(ws.s, 1), 0);
    send_buffer(ws, {row_bytes(ws.s, 10, 100), row_bytes(ws.s, 11, 110)});
    EXPECT_EQ(execute_buffered_insert_table(ws.channel(), ws.s, 1), 0) << narrow(ws.s->xerr.message) << s->log;
    EXPECT_EQ(ws.reply(), 0);
    want[10] = 100, want[11] = 110;
  }
  {
    // Row 2 comes from the base, row 10 from the state itself: each gets its new value in the state.
    WorkerStream ws(s->get());
    in_state(ws);
    char16_t val[32] = u"val", slot[32] = {};
    char16_t* names[2] = {val, slot};
    ASSERT_EQ(init_update_row(ws.s, u"parcels", 2, names), 0) << narrow(ws.s->xerr.message) << s->log;
    ASSERT_EQ(set_write_mode(ws.s, 1), 0);
    send_buffer(ws, {row_bytes(ws.s, 21, 2), row_bytes(ws.s, 101, 10)});
    EXPECT_EQ(execute_buffered_update_row(ws.channel(), ws.s, 1), 0) << narrow(ws.s->xerr.message) << s->log;
    EXPECT_EQ(ws.reply(), 0);
    want[2] = 21, want[10] = 101;
  }
  {
    WorkerStream ws(s->get());
    in_state(ws);
    EXPECT_EQ(delete_row(ws.s, u"parcels", 3), 0) << narrow(ws.s->xerr.message);
    EXPECT_EQ(delete_row(ws.s, u"parcels", 3), TZE_NO_FEATURES) << "the state no longer sees it";
    const int32_t ids[] = {11, 4};
    EXPECT_EQ(delete_from_table_by_ids(ws.s, u"parcels", ids, 2), 0) << narrow(ws.s->xerr.message);
    EXPECT_EQ(delete_from_table_where(ws.s, u"parcels", u"parcels.val >= 50 AND val < 100"), 0)
        << narrow(ws.s->xerr.message);
    want.erase(3), want.erase(11), want.erase(4), want.erase(5);
    // The parent's versions of rows 2 and 3 come back into the state.
    const int32_t copied[] = {2, 3};
    EXPECT_EQ(copy_state_rows(ws.s, u"parcels", copied, 2), 0) << narrow(ws.s->xerr.message) << s->log;
    want[2] = 20, want[3] = 30;
  }
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  for (auto [state, rows] : {std::pair{int64_t(2), want}, std::pair{int64_t(1), base}, std::pair{int64_t(0), base}}) {
    Rows got = read(state);
    EXPECT_EQ(got, rows) << "state " << state << ": got " << show(got) << "want " << show(rows);
  }
  EXPECT_EQ(one("SELECT string_agg(id || '=' || val, ' ' ORDER BY id) FROM " + schema() + ".parcels"),
            "1=10 2=20 3=30 4=40 5=50");
  EXPECT_EQ(one("SELECT string_agg(state_id || ':' || registration_id, ' ') FROM tze.mvtables_modified"), "2:7")
      << "marked once in the state";
}

// A stream without a state may not write the versioned table, unless its delta tables are still empty; a copy
// needs a second state.
TEST_F(VersionedWrites, WithoutAStateOnlyATableWithEmptyDeltasIsWritten) {
  WorkerStream ws(s->get());
  EXPECT_EQ(delete_row(ws.s, u"parcels", 1), TZE_NO_DIFFERENCE_STATES);
  db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " + std::to_string(TZ_REG_MV_EMPTY_DELTAS) +
          " WHERE registration_id = 7");
  ASSERT_EQ(SM_shared_registration_touch(s->info.shared, 0), 0);
  EXPECT_EQ(delete_row(ws.s, u"parcels", 1), 0) << narrow(ws.s->xerr.message);
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  EXPECT_EQ(one("SELECT count(*) FROM " + schema() + ".parcels WHERE id = 1"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.mvtables_modified"), "0");
  ASSERT_EQ(set_state(ws.s, 2, 0, 0), 0);
  const int32_t ids[] = {2};
  EXPECT_EQ(copy_state_rows(ws.s, u"parcels", ids, 1), TZE_NO_DIFFERENCE_STATES);
}

// Every write of the versioned table checks the stream's state at its set-up: another session's exclusive lock
// answers -191 and another user's state -25, each leaving no lock of this session behind; in the user's own
// state the write goes on, holding its automatic lock while the stream is set up for more (until it closes) and
// letting it go when the write was done in one request.
TEST_F(VersionedWrites, EveryWriteChecksAndLocksTheStreamsState) {
  s->info.state_autolocking = 1;
  WorkerSession other(db);
  char16_t id[32] = u"id", val[32] = u"val", slot[32] = {};
  struct Op {
    const char* name;
    bool keeps_lock;  // a set-up: the stream keeps the state locked for its executes
    std::function<int(_SV_StreamRecord*)> run;
  } ops[] = {
      {"insert", true, [&](_SV_StreamRecord* st) {
         char16_t* names[2] = {id, val};
         return init_insert_table(st, u"parcels", 2, names);
       }},
      {"update by where clause", true, [&](_SV_StreamRecord* st) {
         char16_t* names[1] = {val};
         return init_update_table(st, u"parcels", 1, names, TZS_wstrdup(u"id = 1"));
       }},
      {"set row", true, [&](_SV_StreamRecord* st) {
         char16_t* names[1] = {val};
         return init_set_row(st, u"parcels", 1, 1, names);
       }},
      {"update by row", true, [&](_SV_StreamRecord* st) {
         char16_t* names[2] = {val, slot};
         return init_update_row(st, u"parcels", 2, names);
       }},
      {"prepared delete", true, [&](_SV_StreamRecord* st) { return init_delete_table(st, u"parcels", u"id = 4"); }},
      {"delete row", false, [&](_SV_StreamRecord* st) { return delete_row(st, u"parcels", 1); }},
      {"delete id list", false, [&](_SV_StreamRecord* st) {
         const int32_t ids[] = {2};
         return delete_from_table_by_ids(st, u"parcels", ids, 1);
       }},
      {"delete where", false, [&](_SV_StreamRecord* st) { return delete_from_table_where(st, u"parcels", u"id = 3"); }},
      {"copy", false, [&](_SV_StreamRecord* st) {
         const int32_t ids[] = {5};
         return copy_state_rows(st, u"parcels", ids, 1);
       }},
      {"restore", false, [&](_SV_StreamRecord* st) {
         const int32_t ids[] = {1};
         return restore_rows(st, u"parcels", ids, 1);
       }},
      {"restore from the lineage", false, [&](_SV_StreamRecord* st) {
         const int32_t ids[] = {1};
         return restore_rows_from_lineage_by_rowid(st, u"parcels", ids, 1);
       }},
  };
  auto locked_here = [&] { return do_we_have_this_state_locked(s->get(), 2); };
  for (Op& op : ops) {
    SCOPED_TRACE(op.name);
    {
      ASSERT_EQ(SM_state_lock_add(other->shared, 2, SM_STATE_LOCK_EXCLUSIVE_STATE), 0);
      WorkerStream ws(s->get());
      ASSERT_NO_FATAL_FAILURE(in_state(ws));
      EXPECT_EQ(op.run(ws.s), TZE_STATE_INUSE);
      EXPECT_EQ(locked_here(), 0);
      ASSERT_EQ(SM_state_lock_delete(other->shared, 2, 0), 0);
    }
    {
      db.exec("UPDATE tze.states SET owner = 'someone_else' WHERE state_id = 2");
      WorkerStream ws(s->get());
      ASSERT_NO_FATAL_FAILURE(in_state(ws));
      EXPECT_EQ(op.run(ws.s), TZE_NO_PERMISSIONS);
      EXPECT_EQ(locked_here(), 0);
      db.exec("UPDATE tze.states SET owner = current_user WHERE state_id = 2");
    }
    {
      WorkerStream ws(s->get());
      ASSERT_NO_FATAL_FAILURE(in_state(ws));
      EXPECT_EQ(op.run(ws.s), 0) << narrow(ws.s->xerr.message) << s->why();
      EXPECT_EQ(locked_here(), op.keeps_lock ? 1 : 0);
      EXPECT_EQ(stream_close(ws.s, 1), 0);
      EXPECT_EQ(locked_here(), 0) << "the close lets the state go";
    }
    ASSERT_EQ(DB_trans_updt_rollback(s->conn.get()), 0);
  }
}

// Another session's save to base deletes the state's modified marks; this session's next edit in the state marks
// it again, whether the save committed table by table or with its user transaction.
TEST_F(VersionedWrites, AnotherSessionsSaveToBaseIsSeenByTheNextEditsMark) {
  db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " + std::to_string(TZ_REG_MV_UNIQUE_INDEXES) +
          " WHERE registration_id = 7");
  ASSERT_EQ(SM_shared_registration_touch(s->info.shared, 0), 0);
  s->info.pinfo = SM_pinfo_find(s->info.shared, s->info.tze_id);
  ASSERT_NE(s->info.pinfo, nullptr);
  WorkerSession other(db);
  const std::string marks = "SELECT count(*) FROM tze.mvtables_modified WHERE state_id = 2 AND registration_id = 7";
  int32_t next_row = 1;
  // One request of this session: the command loop counts it on the process record.
  auto edit = [&] {
    s->info.pinfo->opcount++;
    WorkerStream ws(s->get());
    ASSERT_NO_FATAL_FAILURE(in_state(ws));
    EXPECT_EQ(delete_row(ws.s, u"parcels", next_row++), 0) << narrow(ws.s->xerr.message) << s->why();
    ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  };
  for (int commit_each : {1, 0}) {
    SCOPED_TRACE(commit_each ? "committed table by table" : "in the user transaction");
    ASSERT_NO_FATAL_FAILURE(edit());
    ASSERT_EQ(one(marks), "1");
    if (commit_each) {
      ASSERT_EQ(state_save_to_base(other.get(), 2, 1), 0) << other.why();
    } else {
      ASSERT_EQ(start_transaction(other.get()), 0);
      ASSERT_EQ(state_save_to_base(other.get(), 2, 0), 0) << other.why();
      ASSERT_EQ(commit_transaction(other.get()), 0);
    }
    ASSERT_EQ(one(marks), "0") << "the save took the marks";
    ASSERT_NO_FATAL_FAILURE(edit());
    EXPECT_EQ(one(marks), "1") << "the edit after the save is marked";
  }
  EXPECT_EQ(one("SELECT string_agg(id::text, ' ' ORDER BY id) FROM " + schema() + ".parcels"), "4 5")
      << "each save took the rows deleted before it to the base";
}

// A stream that follows the default version writes in the version's state as it stands at each write: the state
// the version moved to since the stream was made, then the one it moved to after that.
TEST_F(VersionedWrites, AStreamFollowingTheDefaultVersionWritesInItsCurrentState) {
  WorkerStream ws(s->get());
  ASSERT_EQ(ws.s->filter_state.in_use, 0) << "made while the version stands at the base state";
  // The version moves as a version request moves it: its row, then the shared state's item.
  auto move_default = [&](int64_t state) {
    db.exec("UPDATE tze.versions SET state_id = " + std::to_string(state) + " WHERE name = 'DEFAULT'");
    ASSERT_EQ(SM_default_state_id_set(s->info.shared, 0, int(state)), 0);
  };
  ASSERT_NO_FATAL_FAILURE(move_default(1));
  EXPECT_EQ(delete_from_table_where(ws.s, u"parcels", u"id = 1"), 0) << narrow(ws.s->xerr.message) << s->why();
  ASSERT_NO_FATAL_FAILURE(move_default(2));
  EXPECT_EQ(delete_from_table_where(ws.s, u"parcels", u"id = 2"), 0) << narrow(ws.s->xerr.message) << s->why();
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);
  const Rows base{{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}};
  Rows in1 = base, in2 = base;
  in1.erase(1), in2.erase(1), in2.erase(2);
  for (auto [state, rows] : {std::pair{int64_t(0), base}, std::pair{int64_t(1), in1}, std::pair{int64_t(2), in2}}) {
    Rows got = read(state);
    EXPECT_EQ(got, rows) << "state " << state << ": got " << show(got) << "want " << show(rows);
  }
}

}  // namespace
