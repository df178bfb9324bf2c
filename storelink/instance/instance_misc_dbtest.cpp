// instance_misc_dbtest.cpp: the server liveness test on an installed instance, without its stamp table
// and on a lost connection; the column-registry type lookup; the status set by administration programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "instance/instance_misc.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"
#include "tze/tze_local.h"

using namespace pelmar::testing;

TEST(InstanceMiscDb, TestServerAnswersTheStampReadAndLogsDbmsFailures) {
  InstanceDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
  conn.clear_log();
  EXPECT_EQ(DB_instance_test_server(conn.get()), 0) << conn.log();
  EXPECT_EQ(conn.log().find("Error in testing server status"), std::string::npos);

  // The stamp table gone: its code, nothing logged by the test.
  db.exec("DROP TABLE tze.lineages_modified");
  EXPECT_EQ(DB_instance_test_server(conn.get()), -37);
  EXPECT_EQ(conn.log().find("Error in testing server status"), std::string::npos);
  // A table the read cannot use: a DBMS failure, logged.
  db.exec("CREATE VIEW tze.lineages_modified AS SELECT (1 / (random() * 0)::int)::bigint AS lineage_name, "
          "LOCALTIMESTAMP(0) AS time_last_modified");
  EXPECT_EQ(DB_instance_test_server(conn.get()), -51);
  EXPECT_NE(conn.log().find("Error in testing server status\n"), std::string::npos);

  // The server ends the session: the test fails rather than answering 0.
  db.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
          "AND pid <> pg_backend_pid()");
  EXPECT_EQ(DB_instance_test_server(conn.get()), -409);
  EXPECT_EQ(DB_instance_test_server(nullptr), -65);
}

// Table and column names reach the column registry as the object-naming parsers read client names:
// database, table and column folded to lower case, the owner too unless double-quoted (its quotes go),
// single quotes dropped, the current user by default; a part over 63 bytes is refused.
TEST(InstanceMiscDb, UuidTypeLookupReadsClientNamesAsTheNamingRulesDo) {
  InstanceDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
  const std::string owner63(63, 'o');
  db.exec("INSERT INTO tze.column_registry (database_name, table_name, owner, column_name, tze_type, object_flags) "
          "VALUES ('" + db.name() + "', 'parcels', 'scott', 'uid', 12, 0), ('" + db.name() +
          "', 'parcels', 'Mixed', 'uid', 12, 0), ('" + db.name() + "', 'parcels', '" + owner63 + "', 'uid', 12, 0)");
  const std::u16string user = u"scott";
  std::copy(user.begin(), user.end() + 1, conn->current_user);
  std::string upper_db = db.name();
  for (char& c : upper_db) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::u16string table, column;
    int status, type;
  };
  const Case cases[] = {
      {u"SCOTT.PARCELS", u"UID", 0, 12},
      {u16(upper_db) + u":scott.Parcels", u"uid", 0, 12},
      {u"PARCELS", u"Uid", 0, 12},  // the current user
      {u"'scott'.parcels", u"uid", 0, 12},
      {u"\"Mixed\".parcels", u"UID", 0, 12},
      {u"mixed.parcels", u"uid", 0, 0},  // folded: no such owner
      {u16(owner63) + u".parcels", u"uid", 0, 12},
      {u"scott.roads", u"uid", 0, 0},
      {u"otherdb:scott.parcels", u"uid", 0, 0},  // another database has no row here
      {u16(owner63) + u"o.parcels", u"uid", TZE_INVALID_IDENTIFIER, -1},
      {u"scott.parcels", u16(std::string(64, 'c')), TZE_INVALID_IDENTIFIER, -1},
  };
  for (const Case& k : cases) {
    int type = -1;
    EXPECT_EQ(S_check_for_uuid_type(conn.get(), k.table.c_str(), k.column.c_str(), &type), k.status)
        << narrow(k.table.c_str()) << " " << conn.log();
    EXPECT_EQ(type, k.type) << narrow(k.table.c_str());
  }
  int type = -1;
  EXPECT_EQ(S_check_for_uuid_type(conn.get(), nullptr, u"uid", &type), TZE_INVALID_POINTER);
  EXPECT_EQ(S_check_for_uuid_type(conn.get(), u"scott.parcels", u"uid", nullptr), TZE_INVALID_POINTER);
}

// An administration program sets the status with the administrator's password in its network form: a
// missing or undecodable one answers 1 before any connection; a refused login answers the open's code
// and says so on the standard error stream.
TEST(InstanceMiscDb, SetStatusRefusesMissingPasswordsAndReportsAFailedOpen) {
  TestDatabase db;
  setenv("TZE_DATABASE", db.name().c_str(), 1);
  char packed[256];
  ASSERT_GT(TZS_string_mem2net("surely-not-the-password", packed, sizeof packed), 0);
  struct Case {
    const char* password;
    int status;
    bool tried;  // a connection was tried
  };
  for (const Case& k : {Case{nullptr, 1, false}, Case{"not in the network form", 1, false},
                        Case{packed, TZE_INVALID_ADMIN_PASSWORD, true}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(TZS_set_status(k.password, 2), k.status);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("init_DB DB_instance_open_as_dba: " + std::to_string(k.status) + "\n") != std::string::npos,
              k.tried)
        << err;
    EXPECT_EQ(err.find("surely-not-the-password"), std::string::npos);  // never shown
  }
  unsetenv("TZE_DATABASE");
}
