// instance_misc_dbtest.cpp: the server liveness test on an installed instance, without its stamp table
// and on a lost connection.
#include <gtest/gtest.h>

#include "instance/instance_install.h"
#include "instance/instance_misc.h"
#include "test_connection.h"

using namespace pelmar::testing;

TEST(InstanceMiscDb, TestServerAnswersTheStampReadAndLogsDbmsFailures) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  ASSERT_EQ(db_instance_install(conn.get(), nullptr, nullptr, nullptr), 0) << conn.log();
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
