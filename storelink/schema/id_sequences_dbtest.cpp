// id_sequences_dbtest.cpp: the id sequences and shared-state tables of an instance: seeding from stored
// ids, the connection sequence's wrap, the test's answers, and the rebuild of a short tables_modified.

#include <gtest/gtest.h>

#include "schema/id_sequences.h"
#include "schema/system_tables.h"
#include "schema/version_tables.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

namespace {

using pelmar::testing::LayerConnection;
using pelmar::testing::TestDatabase;

// The catalogue tables the sequences are seeded from.
void make_catalogue(_DB_InstanceRecord* conn) {
  // A failing ASSERT leaves only this helper, not the test that called it, so the test goes on and
  // fails at a later step.
  ASSERT_EQ(DB_instance_spatial_ref_table_create(conn, nullptr), 0);
  ASSERT_EQ(DB_instance_layers_table_create(conn, nullptr), 0);
  ASSERT_EQ(DB_instance_registry_table_create(conn, nullptr), 0);
  ASSERT_EQ(DB_instance_rascol_table_create(conn, nullptr), 0);
  ASSERT_EQ(DB_instance_states_table_create(conn, nullptr), 0);
  ASSERT_EQ(DB_instance_versions_table_create(conn, nullptr), 0);
  ASSERT_EQ(DB_instance_metadata_table_create(conn, nullptr), 0);
  ASSERT_EQ(DB_instance_tzelocators_table_create(conn, nullptr), 0);
}

TEST(IdSequences, SeededAfterTheLargestStoredId) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  make_catalogue(conn.get());
  // The layer row uses srid 1, so its spatial reference is inserted first. Layer id 57 is the
  // largest stored id from which the layer sequence is seeded.
  db.exec("INSERT INTO tze.spatial_references VALUES (1, 0, 0, 1, 0, 1, 0, 1, NULL, NULL, NULL, 'UNKNOWN', NULL, "
          "NULL, NULL, 0); INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, "
          "layer_mask, minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES (57, 'd', 'o', 't', 's', 0, 0, 0, 0, "
          "0, 0, 0, 1, 0)");
  ASSERT_EQ(DB_instance_shared_memory_create(conn.get(), nullptr), 0) << conn.log();
  // 58 follows the stored 57. Registrations and states start at 1 because their largest id counts
  // as 0, while the 2 for versions shows that a new versions table already holds id 1.
  EXPECT_EQ(db.query("SELECT nextval('tze.layer_id_generator') || ',' || nextval('tze.table_id_generator') || ',' || "
                     "nextval('tze.state_id_generator') || ',' || nextval('tze.version_id_generator')"),
            std::vector<std::string>{"58,1,1,2"});
  EXPECT_EQ(DB_instance_shared_memory_exists(conn.get()), 0);
}

TEST(IdSequences, ConnectionIdsWrapAndCatalogueIdsStop) {
  TestDatabase db;
  LayerConnection conn(db);
  make_catalogue(conn.get());
  ASSERT_EQ(DB_instance_shared_memory_create(conn.get(), nullptr), 0) << conn.log();
  // setval marks the maximum as used, so the next nextval has to go past it.
  db.exec("SELECT setval('tze.connection_id_generator', 2147483647); SELECT setval('tze.layer_id_generator', "
          "2147483647)");
  EXPECT_EQ(db.query("SELECT nextval('tze.connection_id_generator')"), std::vector<std::string>{"1"});
  // The catalogue sequences end at the maximum instead of handing out an id twice.
  db.exec("DO $$ BEGIN PERFORM nextval('tze.layer_id_generator'); RAISE EXCEPTION 'passed the maximum'; "
          "EXCEPTION WHEN sequence_generator_limit_exceeded THEN NULL; END $$");
}

TEST(IdSequences, MissingSequenceIsReportedAndCreatedAgain) {
  TestDatabase db;
  LayerConnection conn(db);
  make_catalogue(conn.get());
  ASSERT_EQ(DB_instance_shared_memory_create(conn.get(), nullptr), 0) << conn.log();
  db.exec("DROP SEQUENCE tze.metadata_id_generator");
  conn.clear_log();
  // The answer is the general failure code; which sequence is missing can be read from the log
  // alone, so both of its lines are checked.
  EXPECT_EQ(DB_instance_shared_memory_exists(conn.get()), TZE_FAILURE);
  EXPECT_NE(conn.log().find("Error locating Pelmar system tables and stored procedures (tze.metadata_id_generator)"),
            std::string::npos);
  EXPECT_NE(conn.log().find("METADATA sequence not found."), std::string::npos);
  // The second run keeps the seven sequences still present and makes just the dropped one again.
  EXPECT_EQ(DB_instance_shared_memory_create(conn.get(), nullptr), 0);
  EXPECT_EQ(DB_instance_shared_memory_exists(conn.get()), 0);
}

TEST(IdSequences, SeedFailureAnswersMinusOne) {
  TestDatabase db;
  LayerConnection conn(db);
  // Without the catalogue tables the first sequence cannot be seeded.
  conn.clear_log();
  EXPECT_EQ(DB_instance_shared_memory_create(conn.get(), nullptr), TZE_FAILURE);
  // The layer sequence comes first in DBS_id_sequences, so the setup stops there. The code -37
  // from reading its missing table appears in the log, not in the answer.
  EXPECT_NE(conn.log().find("ERROR in creating LAYERS sequence.\nError: -37"), std::string::npos);
  // The seed is read before the sequence is created, so a failed read leaves no sequence behind.
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_sequences WHERE schemaname = 'tze'"), std::vector<std::string>{"0"});
}

TEST(IdSequences, ShortTablesModifiedIsRebuiltWithSixRows) {
  TestDatabase db;
  LayerConnection conn(db);
  make_catalogue(conn.get());
  ASSERT_EQ(DB_instance_shared_memory_create(conn.get(), nullptr), 0) << conn.log();
  // Leaves five rows, which makes the next setup drop and recreate the table instead of keeping
  // it.
  db.exec("DELETE FROM tze.tables_modified WHERE table_name = 'tze_archives'");
  ASSERT_EQ(DB_instance_shared_memory_create(conn.get(), nullptr), 0) << conn.log();
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.tables_modified"), std::vector<std::string>{"6"});
  // The total alone would not show that the deleted row is the one that came back.
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.tables_modified WHERE table_name = 'tze_archives'"),
            std::vector<std::string>{"1"});
}

}  // namespace
