// instance_init_dbtest.cpp: counts over the system tables and the instance status row.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/instance_init.h"
#include "schema/server_config.h"
#include "core/test_connection.h"

using namespace pelmar::testing;

// Runs the instance services against a real database, creating the tze tables by hand so that the
// missing-table codes can be checked first and the counts afterwards. Setup and cross-checks go
// through the TestDatabase, while the calls under test go through the LayerConnection. The steps
// inside a test build on each other: tables and rows added early are counted later, so their order
// matters.
TEST(InstanceStatusDb, SetAndReadStatusAndMissingTable) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  int status = -7;
  EXPECT_EQ(DB_instance_get_status(conn.get(), &status), -37);
  EXPECT_EQ(DB_instance_set_status(conn.get(), 2), -88);
  EXPECT_NE(conn.log().find("SERVER_CONFIG table does not exist."), std::string::npos);

  db.exec("CREATE SCHEMA IF NOT EXISTS tze; CREATE TABLE tze.server_config (prop_name varchar(32) PRIMARY KEY, "
          "char_prop_value varchar(512), num_prop_value integer)");
  // The same connection must answer again after the two failed statements above.
  EXPECT_EQ(DB_instance_get_status(conn.get(), &status), 0);
  EXPECT_EQ(status, 1);  // no STATUS row
  db.exec("INSERT INTO tze.server_config VALUES ('STATUS', NULL, NULL)");
  EXPECT_EQ(DB_instance_get_status(conn.get(), &status), 0);
  EXPECT_EQ(status, 1);  // NULL value
  // 0 differs from the default of 1, so reading it back shows that the stored value was used.
  EXPECT_EQ(DB_instance_set_status(conn.get(), 0), 0);
  // Committed: visible to another session.
  EXPECT_EQ(db.query("SELECT num_prop_value FROM tze.server_config WHERE prop_name = 'STATUS'").at(0), "0");
  EXPECT_EQ(DB_instance_get_status(conn.get(), &status), 0);
  EXPECT_EQ(status, 0);
}

TEST(InstanceCountsDb, CountsOverSystemTables) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  int count = -1;
  // Neither the schema nor the table exists yet, and the answer is the missing-table code.
  EXPECT_EQ(DB_instance_get_state_count(conn.get(), &count), -37);
  // "roads" is given to two owners and "bob" owns two of the three metadata rows, so the expected
  // counts differ with and without an owner filter.
  db.exec(
      "CREATE SCHEMA IF NOT EXISTS tze;"
      "CREATE TABLE tze.layers (layer_id int, owner varchar(32), table_name varchar(160));"
      "CREATE TABLE tze.states (state_id bigint); INSERT INTO tze.states VALUES (0), (1), (2);"
      "CREATE TABLE tze.raster_columns (rastercolumn_id int);"
      "CREATE TABLE tze.metadata (object_name varchar(160), object_owner varchar(32), property varchar(32));"
      "INSERT INTO tze.metadata VALUES ('roads', '" + pg_settings().user + "', 'a'), ('roads', 'bob', 'b'),"
      " ('rivers', 'bob', 'c');");
  EXPECT_EQ(DB_instance_get_state_count(conn.get(), &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(DB_instance_get_rascol_count(conn.get(), &count), 0);
  EXPECT_EQ(count, 0);

  // Where clauses with and without the word, with leading blanks, give the same count.
  for (const char16_t* clause : {u"where object_owner = 'bob'", u"   object_owner = 'bob'", u"WHERE  object_owner = 'bob'"}) {
    EXPECT_EQ(DB_instance_get_metadata_count(conn.get(), clause, &count), 0);
    EXPECT_EQ(count, 2) << narrow(clause);
  }
  EXPECT_EQ(DB_instance_get_metadata_count(conn.get(), nullptr, &count), 0);
  EXPECT_EQ(count, 3);
  // The qualified name picks one row: bob also has a "roads" row, which the table name excludes.
  EXPECT_EQ(DB_instance_get_metadata_count_by_table(conn.get(), u"bob.rivers", &count), 0);
  EXPECT_EQ(count, 1);
  conn->current_user[0] = 0;
  for (size_t i = 0; i < pg_settings().user.size(); ++i) conn->current_user[i] = char16_t(pg_settings().user[i]);
  // Without an owner in the name the current user, set just above, is used; the "roads" row of bob
  // must not be counted.
  EXPECT_EQ(DB_instance_get_metadata_count_by_table(conn.get(), u"roads", &count), 0);
  EXPECT_EQ(count, 1);
  // A value that would end the literal is only a value.
  EXPECT_EQ(DB_instance_get_metadata_count_by_table(conn.get(), u"bob.x' OR '1'='1", &count), 0);
  // The text is split at its dot into owner "bob" and a table name holding the quotes, which
  // matches no row.
  EXPECT_EQ(count, 0);

  // Layer count: registered rows plus unregistered single-geometry tables, adds tables excluded.
  EXPECT_EQ(DB_instance_get_layer_count(conn.get(), &count), 0);
  EXPECT_EQ(count, 0);  // empty layers, no spatial tables
  // One table per rule: a123 is an adds table, two has two geometry columns, plain has none and
  // registered has a layers row. The layers row for "elsewhere" has no table behind it but still
  // counts.
  db.exec(
      "CREATE SCHEMA s1;"
      "CREATE TABLE s1.a123 (g geometry); CREATE TABLE s1.a123x (g geometry); CREATE TABLE s1.a0 (g geometry);"
      "CREATE TABLE s1.parcels (g geometry); CREATE TABLE s1.two (g geometry, h geometry);"
      "CREATE TABLE s1.plain (x int); CREATE TABLE s1.registered (g geometry);"
      "INSERT INTO tze.layers VALUES (1, 's1', 'registered'), (2, 'other', 'elsewhere');");
  EXPECT_EQ(DB_instance_get_layer_count(conn.get(), &count), 0);
  EXPECT_EQ(count, 2 + 3);  // two rows; a123x, a0, parcels
  conn->auto_registration_off = 1;
  EXPECT_EQ(DB_instance_get_layer_count(conn.get(), &count), 0);
  // With the flag set, the three unregistered tables drop out and the two layers rows remain.
  EXPECT_EQ(count, 2);
}

TEST(InstanceInitDb, InitCopiesTheConfigurationAndSwitchesTheLockOff) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  // Zero-filled, so the settings not assigned below are 0. The nonzero AUTOCOMMIT also takes the
  // path through DB_trans_set_autocommit.
  auto* config = static_cast<_DB_ServerConfigRecord*>(std::calloc(1, sizeof(_DB_ServerConfigRecord)));
  config->AUTOCOMMIT = 1000;
  config->STATECACHING = 1;
  config->DISABLEAUTOREG = 1;
  config->MAXSTANDALONELOGS = 7;
  _DB_InstanceRecord* rec = conn.get();
  EXPECT_EQ(DB_instance_init(&rec, config), 0);
  EXPECT_EQ(conn->server_config, config);
  EXPECT_EQ(conn->autocommit_interval, 1000);
  EXPECT_EQ(conn->state_caching, 1);
  EXPECT_EQ(conn->auto_registration_off, 1);
  EXPECT_EQ(conn->max_standalone_logs, 7);
  EXPECT_EQ(conn->instance_lock_off, 1);
  EXPECT_EQ(DB_instance_init(&rec, nullptr), -65);
  // The connection object outlives the configuration here, so its pointer is dropped before the
  // record is freed.
  conn->server_config = nullptr;
  std::free(config);
}
