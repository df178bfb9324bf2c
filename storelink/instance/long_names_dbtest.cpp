// long_names_dbtest.cpp: a user whose name has the 63 bytes PostgreSQL allows, from the login through the
// password check, the current user and the session trace to its process row and its registrations; and a
// login name longer than that, which is refused rather than cut.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/statement.h"
#include "instance/instance.h"
#include "instance/instance_checks.h"
#include "schema/process_info.h"
#include "schema/shared_state.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"
#include "versions/registry.h"

using namespace pelmar::testing;

namespace {

constexpr size_t kLongest = 63;

// A login role named `stem` + a unique part, padded to exactly 63 bytes; dropped at the end.
struct LongRole {
  std::string name;
  std::string password = "pw-long-63";
  explicit LongRole(const std::string& stem) {
    name = unique_name(stem);
    name.resize(kLongest, 'x');
    admin_exec("CREATE ROLE \"" + name + "\" LOGIN PASSWORD '" + password + "'");
  }
  ~LongRole() { admin_exec("DROP ROLE IF EXISTS \"" + name + "\""); }
};

struct LongNamesOpened {
  LogCapture log;
  _DB_InstanceRecord* conn = nullptr;
  int status = 0;
  LongNamesOpened(const std::string& database, const std::string& user, const std::string& password) {
    status = DB_instance_open(0, 0, u16(database).c_str(), u16(user).c_str(), u16(password).c_str(), nullptr, 1,
                              &conn, &log.log);
  }
  ~LongNamesOpened() { DB_instance_close(conn); }
};

std::string one(const TestDatabase& db, const std::string& sql) {
  std::vector<std::string> rows = db.query(sql);
  return rows.empty() ? "<none>" : rows[0];
}

// The integer answer of a registry routine whose parameters are bound (-99999 when it did not run); commits.
int answer(_DB_InstanceRecord* conn, db::Statement& st) {
  int result = st.fetch_one() == 0 ? st.int32(1) : -99999;
  db_commit_ddlsql(conn);
  return result;
}

}  // namespace

TEST(LongNamesDb, A63ByteUserWorksFromLoginToProcessRowAndRegistration) {
  struct Case {
    const char* what;
    std::string stem;
    bool quoted;  // the name needs double quotes in SQL
  } cases[] = {
      {"plain name", "longuser", false},
      {"name that needs quotes", "Long-User", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LongRole role(c.stem);
    const std::string q = "\"" + role.name + "\"";
    InstanceDatabase db;
    {
      LayerConnection admin{db};
      ASSERT_EQ(install_instance(admin.get()), 0) << narrow(admin->xerr.message);
    }
    db.exec("CREATE SCHEMA " + q + " AUTHORIZATION " + q + "; GRANT USAGE, SELECT ON SEQUENCE "
            "tze.connection_id_generator TO " + q);

    setenv("TZESERVERTRACE", "1", 1);
    {
      LongNamesOpened o(db.name(), role.name, role.password);
      unsetenv("TZESERVERTRACE");
      ASSERT_EQ(o.status, 0) << o.log.text;

      // The login: the connection's user, quoted when it needs quotes, and the password check.
      const std::string expected_user = c.quoted ? q : role.name;
      EXPECT_EQ(narrow(o.conn->current_user), expected_user);
      char16_t user[DB_USER_LEN] = {0};
      EXPECT_EQ(DB_instance_get_real_user(o.conn, user), 0);
      EXPECT_EQ(narrow(user), expected_user);
      EXPECT_EQ(DB_instance_check_password(o.conn, u16(role.password).c_str()), 0);
      EXPECT_EQ(DB_instance_check_password(o.conn, u"not-the-password"), TZE_INVALID_USER);

      // The session trace names its table after the user, the name cut so that the suffix fits.
      EXPECT_NE(o.conn->trace, nullptr) << o.log.text;
      const std::string trace_table = role.name.substr(0, kLongest - 18) + "_tze_trace_session";
      EXPECT_EQ(one(db, "SELECT count(*) FROM pg_tables WHERE schemaname = '" + role.name + "' AND tablename = '" +
                            trace_table + "'"),
                "1");

      // The process row keeps the whole name.
      _SM_ServerHandle* handle = nullptr;
      ASSERT_EQ(SM_server_open(o.conn, "inst", nullptr, 1, 0, 1, nullptr, &handle, &o.log.log), 0) << o.log.text;
      const int tze_id = SM_shared_info(handle, 28);
      EXPECT_EQ(SM_pinfo_add(handle, tze_id, "sys", "node", 0, 1), 0) << o.log.text;
      _SM_PinfoRecord* own = SM_pinfo_find(handle, tze_id);
      EXPECT_EQ(own != nullptr ? narrow(own->owner) : "<no row>", role.name) << o.log.text;
      EXPECT_EQ(one(db, "SELECT owner FROM tze.process_information WHERE tze_id = " + std::to_string(tze_id)),
                role.name);

      // The registry takes the user's table and its column, and the layer's writer removes both again.
      const std::u16string owner = u16(role.name), database = u16(db.name());
      {
        db::Statement reg(o.conn);
        reg.prepare(u"SELECT * FROM tze.insert_registration(?, ?, 'parcels', ?, NULL, NULL, 0, 0, NULL, NULL, NULL)");
        reg.bind(int32_t(41)).bind(database.c_str()).bind(owner.c_str());
        EXPECT_EQ(answer(o.conn, reg), 0) << narrow(o.conn->xerr.message);
        db::Statement col(o.conn);
        col.prepare(u"SELECT * FROM tze.tze_insert_colreg(?, 'parcels', ?, 'id', 2, 4, 0, NULL, 0, 0)");
        col.bind(database.c_str()).bind(owner.c_str());
        EXPECT_EQ(answer(o.conn, col), 0) << narrow(o.conn->xerr.message);
      }
      EXPECT_EQ(one(db, "SELECT owner FROM tze.table_registry WHERE registration_id = 41"), role.name);
      EXPECT_EQ(one(db, "SELECT owner FROM tze.column_registry WHERE table_name = 'parcels'"), role.name);
      EXPECT_EQ(DB_sp_registry_def_delete(o.conn, 41), 0) << narrow(o.conn->xerr.message);
      EXPECT_EQ(one(db, "SELECT (SELECT count(*) FROM tze.table_registry) + "
                        "(SELECT count(*) FROM tze.column_registry)"),
                "0");

      SM_server_close(handle);
    }
    // The close wrote the trace's one row.
    EXPECT_EQ(one(db, "SELECT count(*) FROM \"" + role.name + "\".\"" +
                          role.name.substr(0, kLongest - 18) + "_tze_trace_session\""),
              "1");
  }
}

TEST(LongNamesDb, ALoginNameOver63BytesIsRefusedNotCut) {
  LongRole role("overlong");
  TestDatabase db;
  // The server would cut the name to the role's 63 bytes and let the login in as that role.
  for (const std::string& longer : {role.name + "z", role.name + "\xC3\xA9"}) {
    LongNamesOpened o(db.name(), longer, role.password);
    EXPECT_EQ(o.status, TZE_INVALID_USER) << longer;
    EXPECT_NE(o.log.text.find("longer than 63 bytes"), std::string::npos) << o.log.text;
  }
  LongNamesOpened exact(db.name(), role.name, role.password);
  EXPECT_EQ(exact.status, 0) << exact.log.text;
}
