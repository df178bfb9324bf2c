// state_rows_dbtest.cpp: states made, opened, closed, deleted and trimmed through the state routines: their
// lineage rows and lock rows, the codes of refusals, the rights of a second user, and the chain check.
#include "versions/state_rows.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"
#include "tze/tze_varint.h"

using namespace pelmar::testing;

namespace {

// A state record whose lineage lists `ids` (the last one is the parent of a state made from it).
struct StateRecord {
  _TZ_StateInfo info{};
  std::vector<unsigned char> bytes;
  StateRecord(std::vector<int64_t> ids, int64_t lineage_name, bool closed = false, const std::string& owner = "") {
    const int n = int(ids.size());
    const int32_t body = TZS_size_varINT64_array(ids.data(), n);
    bytes.resize(size_t(TZS_size_varLONG(body) + body));
    unsigned char* pos = TZS_encode_varLONG(body, bytes.data());
    for (int64_t id : ids) pos = TZS_encode_varINT64(id, pos);
    info.lineage = bytes.data();
    info.lineage_count = n;
    info.lineage_name = lineage_name;
    info.closing_time = closed ? 1 : 0;
    std::u16string o = u16(owner);
    std::copy(o.begin(), o.end(), info.owner);
  }
};

// The process row of connection `tze_id`, owned by `owner`: the state routines write its locks.
std::string process_row(int tze_id, const std::string& owner) {
  return "INSERT INTO tze.process_information (tze_id, spid, server_id, start_time, rcount, wcount, opcount, "
         "numlocks, fb_partial, fb_count, fb_fcount, fb_kbytes, owner, direct_connect, sysname, nodename, "
         "xdr_needed) VALUES (" +
         std::to_string(tze_id) + ", pg_backend_pid(), 1, LOCALTIMESTAMP(0), 0, 0, 0, 0, 0, 0, 0, 0, '" + owner +
         "', 'N', 's', 'n', 'N')";
}

// Adds that row on a connection of its own, so that each row has a backend pid of its own.
void add_process_row(const TestDatabase& db, int tze_id, const std::string& owner) {
  pelmar::testing::AdminSession(db.name()).query(process_row(tze_id, owner));
}

class StateRows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.connected());
    ASSERT_EQ(install_instance(a.get()), 0) << narrow(a->xerr.message);
    add_process_row(db, 101, pelmar::testing::pg_settings().user);
    a->process_id = 101;
  }
  // A new state under the record's parent; its id.
  int64_t make(const StateRecord& r, int64_t* lineage = nullptr) {
    int64_t id = 0, name = 0;
    int32_t created = 0;
    EXPECT_EQ(DB_sp_states_def_insert(a.get(), &r.info, &id, &name, &created), 0) << narrow(a->xerr.message);
    if (lineage != nullptr) *lineage = name;
    return id;
  }
  std::string one(const std::string& sql) {
    std::vector<std::string> rows = db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  std::string lineage_of(int64_t lineage_name) {
    std::string out;
    for (const std::string& id : db.query("SELECT lineage_id FROM tze.state_lineages WHERE lineage_name = " +
                                          std::to_string(lineage_name) + " ORDER BY 1"))
      out += (out.empty() ? "" : ",") + id;
    return out;
  }
  std::string state(int64_t id) {
    return one("SELECT parent_state_id || '/' || lineage_name || '/' || (closing_time IS NULL) FROM tze.states "
               "WHERE state_id = " + std::to_string(id));
  }

  InstanceDatabase db;
  LayerConnection a{db};
};

TEST_F(StateRows, NewStatesContinueOrStartLineages) {
  // The base state is its own child on lineage 0, so its first child starts a lineage of its own.
  int64_t la = 0, lb = 0, lc = 0;
  const int64_t s1 = make(StateRecord({}, 0), &la);
  EXPECT_EQ(la, s1);
  EXPECT_EQ(lineage_of(la), "0," + std::to_string(s1));
  // The first child of s1 continues its lineage; the second starts one named by its id, with s1's rows up to s1.
  const int64_t s2 = make(StateRecord({0, s1}, la), &lb);
  EXPECT_EQ(lb, la);
  const int64_t s3 = make(StateRecord({0, s1}, la), &lc);
  EXPECT_EQ(lc, s3);
  EXPECT_EQ(lineage_of(la), "0," + std::to_string(s1) + "," + std::to_string(s2));
  EXPECT_EQ(lineage_of(lc), "0," + std::to_string(s1) + "," + std::to_string(s3));
  EXPECT_EQ(state(s3), std::to_string(s1) + "/" + std::to_string(s3) + "/true");
  // Every state carries the maker's State Mark.
  EXPECT_EQ(one("SELECT count(*) FROM tze.state_locks WHERE tze_id = 101 AND autolock = 'Y' AND lock_type = 'M'"),
            "3");
  // A closed state is closed at its creation; the answered time is that moment.
  int64_t id = 0, name = 0;
  int32_t created = 0;
  const int64_t before = time(nullptr);
  StateRecord closed({0, s1, s2}, la, true);
  ASSERT_EQ(DB_sp_states_def_insert(a.get(), &closed.info, &id, &name, &created), 0);
  EXPECT_EQ(state(id), std::to_string(s2) + "/" + std::to_string(la) + "/false");
  EXPECT_NEAR(double(created), double(before), 5.0);
  // A parent that does not exist is refused: the state would hang nowhere.
  StateRecord orphan({0, 999999}, la);
  EXPECT_EQ(DB_sp_states_def_insert(a.get(), &orphan.info, &id, &name, &created), TZE_STATE_NOEXIST);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(narrow(a->xerr.message), "Error executing stored procedure tze.insert_state");
  EXPECT_EQ(narrow(a->xerr.detail), "State not Found");
}

TEST_F(StateRows, OpenCloseAndEditStates) {
  int64_t la = 0;
  const int64_t s1 = make(StateRecord({}, 0), &la);
  _TZ_StateInfo r{};
  r.state_id = s1;
  int32_t at = 0;
  r.closing_time = 1;
  ASSERT_EQ(DB_sp_states_def_update(a.get(), &r, &at), 0);
  EXPECT_EQ(state(s1).substr(state(s1).rfind('/') + 1), "false");
  EXPECT_NEAR(double(at), double(time(nullptr)), 5.0);
  r.closing_time = 0;
  ASSERT_EQ(DB_sp_states_def_update(a.get(), &r, &at), 0);
  EXPECT_EQ(state(s1).substr(state(s1).rfind('/') + 1), "true");
  r.state_id = 424242;
  EXPECT_EQ(DB_sp_states_def_update(a.get(), &r, &at), TZE_STATE_NOEXIST);
  // The routine still answers the time when the state is missing.
  EXPECT_EQ(one("SELECT (code = -20172 AND time_text IS NOT NULL)::text FROM tze.open_state(424242)"), "true");

  // An edit state closes its open parent and holds the connection's exclusive, non-automatic lock.
  int64_t id = 0, name = 0;
  int32_t created = 0;
  StateRecord edit({0, s1}, la, false, pelmar::testing::pg_settings().user);
  a->user_trans = 1;
  ASSERT_EQ(DB_sp_states_new_edit(a.get(), &edit.info, &id, &name, &created), 0) << narrow(a->xerr.message);
  EXPECT_EQ(a->user_trans, 0);
  EXPECT_EQ(state(s1).substr(state(s1).rfind('/') + 1), "false");
  EXPECT_EQ(state(id), std::to_string(s1) + "/" + std::to_string(la) + "/true");
  EXPECT_EQ(one("SELECT autolock || lock_type FROM tze.state_locks WHERE state_id = " + std::to_string(id)), "NE");
  // Without a process record there is no connection to hold the lock.
  a->process_id = 0;
  EXPECT_EQ(DB_sp_states_new_edit(a.get(), &edit.info, &id, &name, &created), TZE_FAILURE);
}

TEST_F(StateRows, DeleteStatesAndWhatHangsOnThem) {
  int64_t la = 0;
  const int64_t s1 = make(StateRecord({}, 0), &la);
  const int64_t s2 = make(StateRecord({0, s1}, la));
  db.exec("INSERT INTO tze.mvtables_modified VALUES (" + std::to_string(s2) + ", 7)");
  db.exec("INSERT INTO tze.state_locks VALUES (101, " + std::to_string(s2) + ", 'Y', 'E')");
  // One state with a child is refused before the routine runs; the list form leaves that to its caller.
  EXPECT_EQ(DB_sp_states_def_delete(a.get(), &s1, 1), TZE_STATE_HAS_CHILDREN);
  EXPECT_EQ(DB_sp_states_def_delete(a.get(), nullptr, 0), 0);
  // The base state is never deleted, and children go before their parents.
  const int64_t list[] = {s1, 0, s2};
  ASSERT_EQ(DB_sp_states_def_delete(a.get(), list, 3), 0) << narrow(a->xerr.message);
  EXPECT_EQ(one("SELECT string_agg(state_id::text, ',') FROM tze.states"), "0");
  EXPECT_EQ(lineage_of(la), "0");  // the base state's row of the lineage stays with the base state
  EXPECT_EQ(one("SELECT count(*) FROM tze.mvtables_modified"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.state_locks WHERE lock_type = 'E'"), "0");

  // 201 states go in two calls, all of them or none.
  std::vector<int64_t> many;
  int64_t parent = 0, lineage = 0;
  for (int i = 0; i < 201; ++i) {
    std::vector<int64_t> ids{0};
    if (parent != 0) ids.push_back(parent);
    parent = make(StateRecord(ids, lineage), &lineage);
    many.push_back(parent);
  }
  // A refused second chunk (a state that is not there, the lowest id) leaves the first chunk's states too.
  many.push_back(-5);
  EXPECT_EQ(DB_sp_states_def_delete(a.get(), many.data(), int(many.size())), TZE_STATE_NOEXIST);
  EXPECT_EQ(one("SELECT count(*) FROM tze.states"), "202");
  many.pop_back();
  ASSERT_EQ(DB_sp_states_def_delete(a.get(), many.data(), int(many.size())), 0) << narrow(a->xerr.message);
  EXPECT_EQ(one("SELECT count(*) FROM tze.states"), "1");
}

TEST_F(StateRows, TrimsMoveTheHighStateUp) {
  // 0 <- s1 <- s2 <- s3 <- s4: trimming s1..s3 leaves s4 under 0 in place of s1.
  int64_t la = 0;
  const int64_t s1 = make(StateRecord({}, 0), &la);
  const int64_t s2 = make(StateRecord({0, s1}, la));
  const int64_t s3 = make(StateRecord({0, s1, s2}, la));
  const int64_t s4 = make(StateRecord({0, s1, s2, s3}, la));
  const int64_t gone[] = {s1, s2};
  ASSERT_EQ(DB_sp_states_def_trim_lineage(a.get(), gone, 2, s1, s3), 0) << narrow(a->xerr.message);
  EXPECT_EQ(state(s3), "0/" + std::to_string(la) + "/true");
  EXPECT_EQ(state(s4), std::to_string(s3) + "/" + std::to_string(la) + "/true");
  EXPECT_EQ(state(s1), "<none>");
  EXPECT_EQ(lineage_of(la), "0," + std::to_string(s3) + "," + std::to_string(s4));

  // Into the base: s3's children move to 0, its versions too, and its lineage names come back positive.
  db.exec("INSERT INTO tze.versions VALUES ('v', 'tze', 50, 1, " + std::to_string(s3) +
          ", NULL, NULL, NULL, NULL, LOCALTIMESTAMP(0))");
  ASSERT_EQ(DB_sp_states_def_trim_lineage(a.get(), nullptr, 0, 0, s3), 0) << narrow(a->xerr.message);
  EXPECT_EQ(state(s4), "0/" + std::to_string(la) + "/true");
  EXPECT_EQ(one("SELECT state_id FROM tze.versions WHERE name = 'v'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.states WHERE lineage_name < 0"), "0");

  // A trim whose first call succeeds but whose deletion fails (a state that is not there) leaves nothing
  // changed: the first call is undone with it.
  const int64_t s5 = make(StateRecord({0, s4}, la));
  const int64_t s6 = make(StateRecord({0, s4, s5}, la));
  const int64_t missing[] = {987654};
  EXPECT_EQ(DB_sp_states_def_trim_lineage(a.get(), missing, 1, s5, s6), TZE_STATE_NOEXIST);
  EXPECT_EQ(state(s6), std::to_string(s5) + "/" + std::to_string(la) + "/true");
}

TEST_F(StateRows, RangeDeleteChecksTheChain) {
  int64_t la = 0;
  const int64_t s1 = make(StateRecord({}, 0), &la);
  const int64_t s2 = make(StateRecord({0, s1}, la));
  const int64_t s3 = make(StateRecord({0, s1, s2}, la));
  EXPECT_EQ(DB_state_range_delete_ok(a.get(), s1, s3), 0);
  EXPECT_EQ(DB_state_range_delete_ok(a.get(), s1, s2), TZE_STATE_HAS_CHILDREN);  // the end state has a child
  EXPECT_EQ(DB_state_range_delete_ok(a.get(), s1, 777777), TZE_STATE_NOEXIST);
  const int64_t s4 = make(StateRecord({0, s1}, la));  // s1 now has two children
  EXPECT_EQ(DB_state_range_delete_ok(a.get(), s1, s3), TZE_STATE_HAS_CHILDREN);
  db.exec("INSERT INTO tze.versions VALUES ('v', 'tze', 50, 1, " + std::to_string(s4) +
          ", NULL, NULL, NULL, NULL, LOCALTIMESTAMP(0))");
  EXPECT_EQ(DB_state_range_delete_ok(a.get(), s4, s4), TZE_STATE_USED_BY_VERSION);
  EXPECT_EQ(DB_state_range_delete_ok(a.get(), s2, s3), 0);
}

TEST(StateRowsRights, AnotherUserChangesOnlyHisOwnStates) {
  TestRole mallory("mallory");
  InstanceDatabase db;
  LayerConnection admin(db);
  ASSERT_TRUE(admin.connected());
  ASSERT_EQ(install_instance(admin.get()), 0);
  add_process_row(db, 101, pelmar::testing::pg_settings().user);
  add_process_row(db, 202, mallory.name());
  admin->process_id = 101;
  int64_t s1 = 0, la = 0;
  int32_t at = 0;
  StateRecord first({}, 0);
  ASSERT_EQ(DB_sp_states_def_insert(admin.get(), &first.info, &s1, &la, &at), 0);

  LayerConnection other(db, mallory.name(), mallory.password());
  ASSERT_TRUE(other.connected()) << narrow(other.result().message);
  // The administrator's connection and state are not his.
  other->process_id = 101;
  int64_t id = 0, name = 0;
  StateRecord child({0, s1}, la);
  EXPECT_EQ(DB_sp_states_def_insert(other.get(), &child.info, &id, &name, &at), -25);
  other->process_id = 202;
  StateRecord as_admin({0, s1}, la, false, pelmar::testing::pg_settings().user);
  EXPECT_EQ(DB_sp_states_new_edit(other.get(), &as_admin.info, &id, &name, &at), -25);
  _TZ_StateInfo r{};
  r.state_id = s1;
  r.closing_time = 1;
  EXPECT_EQ(DB_sp_states_def_update(other.get(), &r, &at), -25);
  EXPECT_EQ(DB_sp_states_def_delete(other.get(), &s1, 1), -25);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.states")[0], "2");
  EXPECT_EQ(DB_state_range_delete_ok(other.get(), s1, s1), -25);
  // States of his own he may make, close and delete.
  int64_t mine = 0;
  ASSERT_EQ(DB_sp_states_def_insert(other.get(), &child.info, &mine, &name, &at), 0)
      << narrow(other->xerr.message);
  EXPECT_EQ(db.query("SELECT owner FROM tze.states WHERE state_id = " + std::to_string(mine))[0], mallory.name());
  r.state_id = mine;
  EXPECT_EQ(DB_sp_states_def_update(other.get(), &r, &at), 0);
  EXPECT_EQ(DB_sp_states_def_delete(other.get(), &mine, 1), 0);
}

}  // namespace
