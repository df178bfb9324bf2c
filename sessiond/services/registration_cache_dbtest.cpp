// registration_cache_dbtest.cpp: the session's registration cache over a real instance: rights kept under
// the registrations stamp (a refusal read again), refresh after another connection's change, hidden and foreign
// tables, lists.
#include "services/registration_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/stmt_api.h"
#include "schema/id_generators.h"
#include "schema/registration_lookup.h"
#include "schema/shared_state.h"
#include "schema/sql_templates.h"
#include "schema/stamps.h"
#include "schema/system_tables.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "test_connection.h"
#include "test_deadline.h"
#include "test_instance.h"

using namespace pelmar::testing;

namespace {

void install(_DB_InstanceRecord* c) {
  ASSERT_EQ(install_instance(c), 0) << narrow(c->xerr.message);
}

// A session's server record with its shared-state handle and registration cache on one connection.
struct Session {
  srvr_info info{};
  explicit Session(LayerConnection& conn, const std::string& instance, int release = 92011) {
    info.conn = conn.get();
    info.client_release = release;
    info.mv_modified_state_id = -1;
    EXPECT_EQ(SM_server_open(conn.get(), instance.c_str(), nullptr, 1, 0, 0, nullptr, &info.shared, conn->errlog), 0)
        << conn.log();
    info.tze_id = info.shared != nullptr ? info.shared->tze_id : 0;
    EXPECT_EQ(registry_create(&info, &info.registry), 0);
  }
  ~Session() {
    registry_free(info.registry);
    SM_server_close(info.shared);
    db_registry_release(info.conn);
  }
};

class RegistrationCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(admin.connected());
    install(admin.get());
    db.exec("CREATE SCHEMA alice; CREATE TABLE alice.roads (id integer); CREATE TABLE alice.\"it's\" (id integer);"
            "CREATE TABLE alice.secret (id integer)");
    add(1, "alice", "roads", 0x4);
    add(2, "alice", "it''s", 0);
    add(3, "alice", "secret", 0x4000);
  }
  void add(int id, const std::string& owner, const std::string& table, int flags) {
    db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
            "registration_date) VALUES (" + std::to_string(id) + ", '" + db.name() + "', '" + owner + "', '" +
            table + "', " + std::to_string(flags) + ", 0)");
  }
  TestRole reader{"reader"};
  InstanceDatabase db;
  LayerConnection admin{db};
};

// The list form needs nothing of the database: making the cache costs a start-up no round trip.
TEST_F(RegistrationCache, TheListFormIsMadeWithoutARoundTrip) {
  Session s(admin, db.name());
  registry_free(s.info.registry);
  s.info.registry = nullptr;
  const long primary = db_conn_round_trips(admin->primary.hdbc);
  const long secondary = db_conn_round_trips(admin->secondary.hdbc);
  ASSERT_EQ(registry_create(&s.info, &s.info.registry), 0);
  EXPECT_EQ(s.info.registry->form, 2);
  EXPECT_EQ(db_conn_round_trips(admin->primary.hdbc) - primary, 0);
  EXPECT_EQ(db_conn_round_trips(admin->secondary.hdbc) - secondary, 0);
  _TZ_Registration r;
  EXPECT_EQ(registration_get_by_id(s.info.registry, 1, &r), 0) << "the cache serves lookups";
}

TEST_F(RegistrationCache, LookupsCarryTheUsersRights) {
  Session s(admin, db.name());
  _TZ_Registration r;
  ASSERT_EQ(registration_get_by_name(s.info.registry, u"alice.roads", &r), 0);
  EXPECT_EQ(r.permissions, 0x2 | 0x4 | 0x8 | 0x10);
  registry_entry* e = S_entry_ref(s.info.registry, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->valid & REGISTRY_PERMISSIONS_VALID);

  ASSERT_EQ(registration_get_by_id(s.info.registry, 2, &r), 0);  // a quote in the table name stays bound
  EXPECT_EQ(narrow(r.table_name), "it's");
  EXPECT_EQ(r.permissions, 30);

  struct Case {
    const char16_t* name;
    int id;
    int expected;
  } cases[] = {
      {u"alice.nothing", 0, -220},
      {nullptr, 0, -219},
      {nullptr, -3, -219},
      {nullptr, 77, -220},
  };
  for (const Case& c : cases) {
    int status = c.name != nullptr ? registration_get_by_name(s.info.registry, c.name, &r)
                                   : registration_get_by_id(s.info.registry, c.id, &r);
    EXPECT_EQ(status, c.expected) << c.id;
  }
}

TEST_F(RegistrationCache, HiddenTablesAreRefusedToOldClients) {
  _TZ_Registration r;
  {
    Session old_client(admin, db.name(), 89000);
    EXPECT_EQ(registration_get_by_name(old_client.info.registry, u"alice.secret", &r), -37);
  }
  Session current(admin, db.name(), 89001);
  EXPECT_EQ(registration_get_by_name(current.info.registry, u"alice.secret", &r), 0);
}

// Rights are kept under the registrations stamp, a refusal excepted: a grant is seen by the next lookup, by name
// or in a list, with no touch; rights kept go only when another connection's touch moves the stamp.
TEST_F(RegistrationCache, ARefusalIsReadAgainAndRightsAreKeptUntilATouch) {
  db.exec("GRANT USAGE ON SCHEMA alice TO " + reader.name());
  LayerConnection user(db, reader.name(), reader.password());
  ASSERT_TRUE(user.connected()) << narrow(user.result().message);
  Session s(user, db.name());
  Session other(admin, db.name());
  _TZ_Registration r;
  EXPECT_EQ(registration_get_by_name(s.info.registry, u"alice.roads", &r), -25);
  _TZ_Registration* list = nullptr;
  int count = 0;
  ASSERT_EQ(registration_get_list(s.info.registry, nullptr, 1, &list, &count), 0);
  EXPECT_EQ(count, 0);

  db.exec("GRANT SELECT ON alice.roads, alice.\"it's\" TO " + reader.name());
  ASSERT_EQ(registration_get_by_name(s.info.registry, u"alice.roads", &r), 0);
  EXPECT_EQ(r.permissions, 0x2);
  ASSERT_EQ(registration_get_list(s.info.registry, nullptr, 1, &list, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(registration_free_list(count, list), 0);

  db.exec("REVOKE SELECT ON alice.roads FROM " + reader.name());
  ASSERT_EQ(registration_get_by_name(s.info.registry, u"alice.roads", &r), 0);  // kept under the stamp
  EXPECT_EQ(r.permissions, 0x2);
  ASSERT_EQ(registration_touch(other.info.registry, 1), 0);
  EXPECT_EQ(registration_get_by_name(s.info.registry, u"alice.roads", &r), -25);
}

TEST_F(RegistrationCache, ListsKeepOnlyAccessibleRegistrationsForOrdinaryUsers) {
  db.exec("GRANT USAGE ON SCHEMA alice TO " + reader.name() + "; GRANT SELECT ON alice.\"it's\" TO " +
          reader.name());
  LayerConnection user(db, reader.name(), reader.password());
  ASSERT_TRUE(user.connected());
  Session s(user, db.name());
  _TZ_Registration* list = nullptr;
  int count = 0;
  ASSERT_EQ(registration_get_list(s.info.registry, nullptr, 1, &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].registration_id, 2);
  EXPECT_EQ(list[0].permissions, 0x2);
  EXPECT_EQ(list[1].permissions, 2);  // the trailer
  EXPECT_EQ(registration_free_list(count, list), 0);

  ASSERT_EQ(registration_get_list(s.info.registry, nullptr, 0, &list, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(registration_free_list(count, list), 0);

  ASSERT_EQ(registration_get_masked_list(s.info.registry, 0x4, 1, 1, &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(registration_free_list(0, nullptr), 0);

  // The administrator sees everything, with rights.
  Session a(admin, db.name());
  ASSERT_EQ(registration_get_masked_list(a.info.registry, 0x4, 1, 1, &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].permissions, 30);
  EXPECT_EQ(registration_free_list(count, list), 0);
}

// Rights that cannot be read are the read's failure, never "no rights": a lookup on a connection whose backend
// the server ended answers the lost database, with its words kept for the client, not -25 with empty texts.
TEST_F(RegistrationCache, RightsThatCannotBeReadAreTheFailureNotARefusal) {
  db.exec("GRANT USAGE ON SCHEMA alice TO " + reader.name());
  LayerConnection user(db, reader.name(), reader.password());
  ASSERT_TRUE(user.connected());
  Session s(user, db.name());
  _TZ_Registration r;
  // The registration is known to the session's shared state, its rights not yet read.
  ASSERT_EQ(SM_registration_find(s.info.shared, u16(db.name()).c_str(), u"alice", u"roads", &r), 0);
  std::string pid;
  {
    db::Statement st(user.get());
    st.prepare(u"SELECT pg_backend_pid()");
    ASSERT_EQ(st.fetch_one(), 0);
    pid = std::to_string(st.int32(1));
  }
  ASSERT_EQ(db_commit_ddlsql(user.get()), 0);
  admin_exec("SELECT pg_terminate_backend(" + pid + ")");
  ASSERT_TRUE(eventually([&] { return admin_query("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) ==
                                      std::vector<std::string>{"0"}; }));
  EXPECT_EQ(registration_get_by_name(s.info.registry, u"alice.roads", &r), TZE_DBMS_CONNECTION_LOST);
  EXPECT_NE(s.info.xerr.code, 0);
  EXPECT_NE(narrow(s.info.xerr.message), "");
}

}  // namespace
