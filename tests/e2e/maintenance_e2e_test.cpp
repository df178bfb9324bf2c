// maintenance_e2e_test.cpp: the table maintenance requests through the listener, a session and the client calls,
// with PostgreSQL as the oracle: a prepared delete run with its parameters, a history table's rows deleted by its
// owner and not by a second user, a UUID column filled and its rows found by UUID, the connection's keyset table
// made, filled, joined by a query and dropped, a versioned table folded back into its business table, a second
// user's privileges and refusals, and a read-only instance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "schema/id_generators.h"
#include "test_query_session.h"
#include "test_versioned_table.h"
#include "tze/tze_client_columns.h"
#include "tze/tze_client_maintenance.h"
#include "tze/tze_client_registration.h"

using namespace pelmar::testing;

namespace {

constexpr int kRegistration = 10;
constexpr int kHistory = 11;

// The user's table "parcels" (objectid 1..6, rank = objectid, an empty UUID column), registered, and its history
// table "parcels_h" registered as one.
class Maintenance : public QuerySession {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    for (const char* t : {"parcels", "parcels_h"}) {
      inst.db.exec("CREATE TABLE " + schema + "." + t + " (objectid integer PRIMARY KEY, rank integer)");
      inst.db.exec("INSERT INTO " + schema + "." + t + " (objectid, rank) SELECT g, g FROM generate_series(1, 6) g");
    }
    register_table(kRegistration, "parcels");
    register_table(kHistory, "parcels_h");
    make_rowid_generator(kRegistration, "parcels");
    make_rowid_generator(kHistory, "parcels_h");
    inst.db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " + std::to_string(TZ_REG_HISTORY) +
                 " WHERE registration_id = " + std::to_string(kHistory));
  }

  // A UUID column (type 12) added through the session, as clients add one.
  void add_uuid_column(const char* table) {
    _DB_ColumnDefinition def{};
    std::memcpy(def.name, u"guid", sizeof u"guid");
    def.type = 12;
    def.size = 38;
    def.nulls = 1;
    ASSERT_EQ(TZ_table_add_column(conn, table, &def), 0) << inst.session_log();
  }

  int rows(const std::string& table, const std::string& where = "true") {
    return inst.count("SELECT count(*) FROM " + schema + "." + table + " WHERE " + where);
  }

  void set_config(const std::string& name, int value) {
    inst.db.exec("DELETE FROM tze.server_config WHERE prop_name = '" + name + "'");
    inst.db.exec("INSERT INTO tze.server_config (prop_name, num_prop_value) VALUES ('" + name + "', " +
                 std::to_string(value) + ")");
  }

  // Runs the stream's prepared delete with one integer parameter.
  static int execute_delete(TZ_STREAM* st, int32_t value) {
    const _TZ_ParamInfo param{2, 4};
    void* values[] = {&value};
    return TZ_stream_execute_delete_table(st, 1, &param, values);
  }

  // A second login with the schema's usage and `privileges` on both tables; its grants go before its role.
  struct OtherUser {
    OtherUser(Maintenance* t, const std::string& privileges) : test(t) {
      // The row-id generators' functions too: a delete takes a block of row ids first.
      t->inst.db.exec("GRANT USAGE ON SCHEMA " + t->schema + " TO \"" + role.name() + "\"");
      t->inst.db.exec("GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA " + t->schema + " TO \"" + role.name() + "\"");
      t->inst.db.exec("GRANT " + privileges + " ON " + t->schema + ".parcels, " + t->schema + ".parcels_h TO \"" +
                      role.name() + "\"");
      conn = t->client(role.name(), role.password());
    }
    ~OtherUser() {
      if (conn != nullptr) TZ_connection_free(conn);
      test->inst.db.exec("DROP OWNED BY \"" + role.name() + "\"");
    }
    TestRole role{"maint"};
    Maintenance* test;
    TZ_CONNECTION* conn = nullptr;
  };
};

TEST_F(Maintenance, PreparedDeleteRunsWithEachExecutesParameters) {
  open_stream();
  ASSERT_EQ(TZ_stream_delete_table(stream, "parcels", "rank >= ?"), 0) << stream_error();
  ASSERT_EQ(execute_delete(stream, 5), 0) << stream_error();
  ASSERT_EQ(execute_delete(stream, 3), 0) << stream_error();
  // Nothing left to delete is a warning; the transaction keeps what the executes did.
  EXPECT_EQ(execute_delete(stream, 4), TZE_NO_DELETE);
  ASSERT_EQ(TZ_connection_commit_transaction(conn), 0);
  EXPECT_EQ(sql_ids("SELECT objectid FROM " + schema + ".parcels ORDER BY 1"), (std::vector<int32_t>{1, 2}));

  // A clause naming no column of the table, and an execute on a stream not set up for it; the session still
  // serves.
  ASSERT_EQ(TZ_stream_delete_table(stream, "parcels", "nosuch = ?"), 0);
  EXPECT_EQ(execute_delete(stream, 1), TZE_DBMS_ERROR);
  TZ_stream_close(stream, 1);
  EXPECT_EQ(execute_delete(stream, 1), TZE_OUT_OF_CONTEXT);
  int rc = TZ_stream_delete_table(stream, "nosuch", "objectid = ?");
  if (rc == 0) rc = execute_delete(stream, 1);
  EXPECT_EQ(rc, TZE_TABLE_NOEXIST);
  EXPECT_EQ(rows("parcels"), 2);

  // The invalid-shape mode is kept on the stream and noted in the session's log.
  EXPECT_EQ(TZ_stream_set_invalidshape_mode(stream, 1), 0);
  EXPECT_NE(inst.session_log().find("in set_invalidshape_mode \n"), std::string::npos) << inst.session_log();
}

TEST_F(Maintenance, HistoryRowsAreDeletedByTheirOwnerOnly) {
  OtherUser reader(this, "SELECT, DELETE");
  TZ_CONNECTION* other = reader.conn;
  ASSERT_NE(other, nullptr);
  TZ_STREAM* other_stream = nullptr;
  ASSERT_EQ(TZ_stream_create(other, &other_stream), 0);
  std::unique_ptr<TZ_STREAM, int (*)(TZ_STREAM*)> owned(other_stream, &TZ_stream_free);
  const std::string table = user + ".parcels_h";
  EXPECT_EQ(TZ_stream_delete_table(other_stream, table.c_str(), "objectid = ?"), TZE_HISTORY_TABLE_OPERATION);
  // Another user's table that is no history table goes on to the delete.
  const std::string plain = user + ".parcels";
  ASSERT_EQ(TZ_stream_delete_table(other_stream, plain.c_str(), "objectid = ?"), 0) << inst.session_log();
  ASSERT_EQ(execute_delete(other_stream, 6), 0) << inst.session_log();
  ASSERT_EQ(TZ_connection_commit_transaction(other), 0);
  EXPECT_EQ(rows("parcels", "objectid = 6"), 0);

  open_stream();
  ASSERT_EQ(TZ_stream_delete_table(stream, "parcels_h", "objectid <= ?"), 0) << stream_error();
  ASSERT_EQ(execute_delete(stream, 2), 0) << stream_error();
  ASSERT_EQ(TZ_connection_commit_transaction(conn), 0);
  EXPECT_EQ(rows("parcels_h"), 4);
}

TEST_F(Maintenance, UuidColumnIsFilledAndFindsItsRows) {
  open_stream();
  add_uuid_column("parcels");
  ASSERT_EQ(TZ_table_populate_uuid_column(conn, "parcels", "GUID"), 0) << inst.session_log();
  EXPECT_EQ(inst.count("SELECT count(DISTINCT guid) FROM " + schema +
                       ".parcels WHERE guid ~ '^\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}$'"),
            6);
  const std::vector<std::string> uuids =
      inst.db.query("SELECT guid FROM " + schema + ".parcels WHERE objectid IN (2, 5) ORDER BY objectid");
  ASSERT_EQ(uuids.size(), 2u);
  const char* wanted[] = {uuids[0].c_str(), uuids[1].c_str(), "{00000000-0000-4000-8000-000000000000}"};
  _TZ_LogInfo log{};
  uint32_t unmatched[1] = {0};
  ASSERT_EQ(TZ_stream_query_rowid_by_uuid(stream, "parcels", "guid", 3, wanted, &log, unmatched), 0) << stream_error();
  EXPECT_EQ(unmatched[0], 0x4u);  // the third UUID has no row

  struct Refusal {
    const char* table;
    const char* column;
    int code;
  };
  for (const Refusal& r : {Refusal{"parcels", "rank", TZE_UUID_COLUMN_NOEXIST},
                           Refusal{"parcels", "nosuch", TZE_UUID_COLUMN_NOEXIST},
                           Refusal{"parcels_h", "guid", TZE_HISTORY_TABLE_OPERATION}}) {
    SCOPED_TRACE(std::string(r.table) + "." + r.column);
    EXPECT_EQ(TZ_table_populate_uuid_column(conn, r.table, r.column), r.code);
  }
  int32_t mask = 0;
  EXPECT_EQ(TZ_table_get_user_permissions(conn, "parcels", user.c_str(), &mask), 0);
}

TEST_F(Maintenance, KeysetTableIsMadeJoinedAndDropped) {
  open_stream();
  int32_t id = 0;
  EXPECT_EQ(TZ_keysettable_get_keyset_id(conn, &id), TZE_KEYSET_TABLE_NOEXIST);
  char name[3 * TZ_KEYSET_NAME_LEN] = {0}, again[3 * TZ_KEYSET_NAME_LEN] = {0};
  ASSERT_EQ(TZ_keysettable_create(conn, name, sizeof name), 0) << inst.session_log();
  EXPECT_EQ(std::string(name).rfind("keyset_", 0), 0u) << name;
  ASSERT_EQ(TZ_keysettable_create(conn, again, sizeof again), 0);
  EXPECT_STREQ(again, name);

  int32_t first = 0, second = 0;
  ASSERT_EQ(TZ_keysettable_get_keyset_id(conn, &first), 0);
  ASSERT_EQ(TZ_keysettable_get_keyset_id(conn, &second), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  // The client fills its keysets through an insert stream, as any table of its own.
  const char* cols[] = {"keyset_id", "long_val"};
  const std::vector<std::pair<int32_t, int32_t>> keys = {{1, 2}, {1, 4}, {1, 4}, {2, 5}};
  ASSERT_EQ(TZ_stream_insert_table(stream, name, 2, cols), 0) << stream_error();
  for (auto [keyset, value] : keys) {
    ASSERT_EQ(TZ_stream_set_value(stream, 1, &keyset), 0);
    ASSERT_EQ(TZ_stream_set_value(stream, 2, &value), 0);
    ASSERT_EQ(TZ_stream_execute_insert(stream), 0) << stream_error();
  }
  TZ_stream_close(stream, 1);

  auto keyset_query = [&](int32_t keyset) {
    _TZ_QueryInfo* q = query({"parcels"}, {"objectid"});
    q->keyset = static_cast<_TZ_KeysetRef*>(std::calloc(1, sizeof(_TZ_KeysetRef)));
    q->keyset->keyset_id = keyset;
    std::memcpy(q->keyset->column, u"long_val", sizeof u"long_val");
    std::memcpy(q->keyset->table, u"parcels", sizeof u"parcels");
    std::memcpy(q->keyset->key_column, u"objectid", sizeof u"objectid");
    EXPECT_EQ(TZ_stream_query_with_info(stream, q), 0) << stream_error();
    std::vector<int32_t> ids = read_ids();
    TZ_stream_close(stream, 1);
    return std::set<int32_t>(ids.begin(), ids.end());
  };
  EXPECT_EQ(keyset_query(1), (std::set<int32_t>{2, 4}));
  EXPECT_EQ(keyset_query(2), (std::set<int32_t>{5}));
  ASSERT_EQ(TZ_keysettable_delete_keyset_id(conn, 1), 0);
  EXPECT_EQ(keyset_query(1), std::set<int32_t>{});
  EXPECT_EQ(keyset_query(2), (std::set<int32_t>{5}));

  // Only the connection's own keyset table is dropped by name.
  EXPECT_EQ(TZ_keysettable_remove(conn, "parcels"), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(rows("parcels"), 6);
  ASSERT_EQ(TZ_keysettable_remove(conn, name), 0);
  EXPECT_EQ(TZ_keysettable_get_keyset_id(conn, &id), TZE_KEYSET_TABLE_NOEXIST);
  EXPECT_EQ(TZ_keysettable_delete_keyset_id(conn, 2), TZE_KEYSET_TABLE_NOEXIST);
  EXPECT_EQ(TZ_keysettable_remove(conn, name), TZE_KEYSET_TABLE_NOEXIST);
  _TZ_QueryInfo* q = query({"parcels"}, {"objectid"});
  q->keyset = static_cast<_TZ_KeysetRef*>(std::calloc(1, sizeof(_TZ_KeysetRef)));
  q->keyset->keyset_id = 2;
  EXPECT_EQ(TZ_stream_query_with_info(stream, q), TZE_KEYSET_NOT_CREATED);
  ASSERT_EQ(TZ_keysettable_create(conn, name, sizeof name), 0);
  ASSERT_EQ(TZ_keysettable_get_keyset_id(conn, &id), 0);
  EXPECT_EQ(id, 1);
}

TEST_F(Maintenance, SecondUsersPermissionsAndRefusals) {
  OtherUser reader(this, "SELECT, UPDATE");
  TZ_CONNECTION* other = reader.conn;
  ASSERT_NE(other, nullptr);
  open_stream();
  int32_t mask = -1;
  ASSERT_EQ(TZ_table_get_user_permissions(conn, "parcels", reader.role.name().c_str(), &mask), 0);
  EXPECT_EQ(mask, 0x2 | 0x4);
  ASSERT_EQ(TZ_table_get_user_permissions(conn, "parcels", user.c_str(), &mask), 0);
  EXPECT_EQ(mask, 0x2 | 0x4 | 0x8 | 0x10);
  EXPECT_EQ(TZ_table_get_user_permissions(conn, "nosuch", user.c_str(), &mask), TZE_TABLE_NOEXIST);

  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(conn, "parcels", &reg), 0);
  EXPECT_EQ(TZ_registration_alter_make_single_version(other, "DEFAULT", &reg), TZE_NO_PERMISSIONS);
  // A second user's keyset table is its own: the first one's name is not it.
  char name[3 * TZ_KEYSET_NAME_LEN] = {0}, theirs[3 * TZ_KEYSET_NAME_LEN] = {0};
  ASSERT_EQ(TZ_keysettable_create(conn, name, sizeof name), 0);
  ASSERT_EQ(TZ_keysettable_create(other, theirs, sizeof theirs), 0);
  EXPECT_STRNE(name, theirs);
  EXPECT_EQ(TZ_keysettable_remove(other, name), TZE_INVALID_PARAM_VALUE);
  int32_t id = 0;
  EXPECT_EQ(TZ_keysettable_get_keyset_id(conn, &id), 0);
  EXPECT_EQ(TZ_table_rebuild_index(conn, "parcels", 0, nullptr), TZE_NOT_IMPLEMENTED);
  EXPECT_EQ(TZ_table_rebuild_index(conn, "parcels", 1, &reg), TZE_NOT_IMPLEMENTED);
}

TEST_F(Maintenance, ReadOnlyInstanceRefusesTheWritingRequests) {
  open_stream();
  add_uuid_column("parcels");
  TZ_stream_free(stream);
  TZ_connection_free(conn);
  stream = nullptr;
  conn = nullptr;
  set_config("READONLY", 1);
  open_stream();
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(conn, "parcels", &reg), 0);
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"single version", [&] { return TZ_registration_alter_make_single_version(conn, "DEFAULT", &reg); }},
      {"prepared delete", [&] { return TZ_stream_delete_table(stream, "parcels", "true"); }},
      {"invalid shapes", [&] { return TZ_stream_set_invalidshape_mode(stream, 1); }},
      {"uuid fill", [&] { return TZ_table_populate_uuid_column(conn, "parcels", "guid"); }},
      {"index rebuild", [&] { return TZ_table_rebuild_index(conn, "parcels", 1, &reg); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), TZE_NO_PERMISSIONS);
  }
  // Keyset tables are the session's own and stay available.
  char name[3 * TZ_KEYSET_NAME_LEN] = {0};
  EXPECT_EQ(TZ_keysettable_create(conn, name, sizeof name), 0);
  EXPECT_EQ(rows("parcels", "guid IS NULL"), 6);
}

// The versioned table "parcels" of VersionedDb (rows 1..4, values 10..40): state p changes row 1 to 11, its
// child c changes rows 1 and 3 (111, 33) and deletes row 2; the default version is moved to c.
class SingleVersion : public QuerySession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuerySession::SetUp());
    v = std::make_unique<VersionedDb>(inst.db);
    for (int r = 1; r <= 4; ++r) v->insert_base(r, r * 10);
    const int64_t p = v->create_state(0);
    v->update(p, 1, 11);
    c = v->create_state(p);
    v->update(c, 1, 111);
    v->update(c, 3, 33);
    v->remove(c, 2);
    v->exec(u"UPDATE tze.versions SET state_id = " + num(c) + u" WHERE name = 'DEFAULT'");
    ASSERT_EQ(db_commit_ddlsql(v->conn.get()), 0);
    ASSERT_NO_FATAL_FAILURE(open_stream());
  }
  void TearDown() override {
    QuerySession::TearDown();
    v.reset();
  }
  std::unique_ptr<VersionedDb> v;
  int64_t c = 0;
};

TEST_F(SingleVersion, VersionsRowsGoIntoTheBusinessTable) {
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(conn, "parcels", &reg), 0);
  ASSERT_NE(reg.object_flags & TZ_REG_MULTIVERSION, 0);
  EXPECT_EQ(TZ_registration_alter_make_single_version(conn, "nosuch", &reg), TZE_VERSION_NOEXIST);
  // A row-id column that is no identifier is refused before anything is read of the table.
  _TZ_Registration bad = reg;
  std::memcpy(bad.rowid_column, u"id; drop", sizeof u"id; drop");
  EXPECT_EQ(TZ_registration_alter_make_single_version(conn, "tze.DEFAULT", &bad), TZE_INVALID_IDENTIFIER);
  ASSERT_EQ(TZ_registration_alter_make_single_version(conn, "tze.DEFAULT", &reg), 0) << inst.session_log();
  EXPECT_EQ(inst.db.query("SELECT id || '=' || val FROM " + schema + ".parcels ORDER BY id"),
            (std::vector<std::string>{"1=111", "3=33", "4=40"}));
  // Versioning off then drops the delta tables, and the table reads as the version did.
  ASSERT_EQ(TZ_registration_get_by_name(conn, "parcels", &reg), 0);
  reg.object_flags &= ~TZ_REG_MULTIVERSION;
  ASSERT_EQ(TZ_registration_alter(conn, &reg), 0) << inst.session_log();
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_tables WHERE schemaname = '" + user + "' AND tablename IN ('a7', 'd7')"),
            0);
  _TZ_QueryInfo* q = query({"parcels"}, {"id"});
  ASSERT_EQ(TZ_stream_query_with_info(stream, q), 0) << stream_error();
  const std::vector<int32_t> ids = read_ids();
  EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()), (std::set<int32_t>{1, 3, 4}));
}

}  // namespace
