// admin_connection_dbtest.cpp: the administration connection (the DBMS kind, PostGIS, a refused login) and the
// administration lock of a run.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "admin/admin_connection.h"
#include "instance/instance.h"
#include "test_connection.h"
#include "testdb.h"
#include "tze/tze_errors.h"

namespace pelmar::testing {
namespace {

// The eight arguments for the cluster's login on a database, with a home folder of the test's own.
struct AdminArgs {
  // args holds pointers into this object's own strings, so a copy would still point into the
  // original. The members are built in declaration order, which is why home can be made from
  // home_dir. The folder name carries the process id only, so two of these alive at once share one
  // folder and the first destroyed removes it.
  explicit AdminArgs(const std::string& database, const char* kind = "PostgreSQL")
      : db(u16(database)), user(u16(pg_settings().user)), password(u16(pg_settings().password)),
        home_dir(std::filesystem::temp_directory_path() / ("adm_conn_" + std::to_string(getpid()))),
        home(u16(home_dir.string())) {
    // The folder must exist before the connect: the environment step answers TZE_INVALID_TZEHOME
    // for a home it cannot find.
    std::filesystem::create_directories(home_dir);
    args = {nullptr, nullptr, kind, db.c_str(), u"tze", user.c_str(), password.c_str(), home.c_str()};
  }
  ~AdminArgs() { std::filesystem::remove_all(home_dir); }
  std::u16string db, user, password;
  std::filesystem::path home_dir;
  std::u16string home;
  ADM_ConnectionArgs args{};
};

// A failed connect can still leave an open record: the PostGIS check runs after the open has
// filled conn. The close therefore does not depend on the status.
struct Closer {
  _DB_InstanceRecord* conn = nullptr;
  ~Closer() { DB_instance_close(conn); }
};

TEST(AdminConnection, OpensTheNamedDatabaseForThisDbmsKindOnly) {
  TestDatabase db("adm");
  TestDatabase bare("admbare", false);
  const std::string wrong_password = "not-" + pg_settings().password;
  struct Case {
    const char* what;
    std::string database;
    const char* kind;
    const std::string* password;  // null: the cluster login's
    int expected;
  } cases[] = {
      {"PostgreSQL, any case", db.name(), "PostgreSQL", nullptr, 0},
      {"a kind of another DBMS", db.name(), "informix", nullptr, TZE_INVALID_PARAM_VALUE},
      {"a database without PostGIS", bare.name(), "postgresql", nullptr, TZE_NO_SPATIAL_EXTENSION},
      {"a refused password", db.name(), "postgresql", &wrong_password, TZE_INVALID_USER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdminArgs a(c.database, c.kind);
    std::u16string password = c.password != nullptr ? u16(*c.password) : a.password;
    a.args.password = password.c_str();
    LogCapture log;
    Closer closer;
    EXPECT_EQ(adm_connect(a.args, &closer.conn, &log.log, true), c.expected);
    if (c.expected == 0) {
      ASSERT_NE(closer.conn, nullptr);
      EXPECT_EQ(narrow(closer.conn->database_name), c.database);
      EXPECT_EQ(closer.conn->callbacks.server, nullptr);
      // The same pointer is expected, not equal text, so the database name must outlive the
      // connection; closer is declared after a and closes first.
      EXPECT_EQ(closer.conn->callbacks.data, a.args.database);
      EXPECT_EQ(log.text.find("Error"), std::string::npos) << log.text;
    } else {
      EXPECT_NE(log.text.find("Error: Unable to connect\n"), std::string::npos) << log.text;
      EXPECT_EQ(log.text.find(narrow(password.c_str())), std::string::npos) << "the password was logged";
    }
  }
}

TEST(AdminConnection, ASecondAdministrationRunOnTheDatabaseIsRefused) {
  TestDatabase db("admlock");
  AdminArgs a(db.name());
  LogCapture log;
  Closer first, second;
  ASSERT_EQ(adm_connect(a.args, &first.conn, &log.log, false), 0);
  ASSERT_EQ(adm_connect(a.args, &second.conn, &log.log, false), 0);
  // The advisory lock is taken first and DB_instance_lock fails after it, so TZE_FAILURE here
  // still leaves the lock held.
  EXPECT_EQ(adm_instance_lock(first.conn), TZE_FAILURE);  // taken; no VERSION table yet
  // Needs its own connection: PostgreSQL grants a session-level advisory lock again to the session
  // that holds it.
  EXPECT_EQ(adm_instance_lock(second.conn), TZE_LOCK_CONFLICT);
  adm_instance_unlock(first.conn);
  EXPECT_EQ(adm_instance_lock(second.conn), TZE_FAILURE);
  // With the roles swapped, the conflict shows that the unlock really released the first
  // connection's lock.
  EXPECT_EQ(adm_instance_lock(first.conn), TZE_LOCK_CONFLICT);
}

}  // namespace
}  // namespace pelmar::testing
