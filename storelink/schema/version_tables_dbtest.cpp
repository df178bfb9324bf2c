// version_tables_dbtest.cpp: the version-tree tables: seed rows, the build of state_lineages from a state
// tree (plain and in convert mode), the tests' answers, and the largest ids.

#include <gtest/gtest.h>

#include "schema/system_tables.h"
#include "schema/version_tables.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

namespace {

using pelmar::testing::LayerConnection;
using pelmar::testing::TestDatabase;

// Each row comes back as "lineage_name,lineage_id", with the ids of one leaf falling, so a path
// reads from the leaf down to the base state: leaf 2 gives 2,2 then 2,1 then 2,0.
std::vector<std::string> lineages(const TestDatabase& db) {
  return db.query("SELECT lineage_name || ',' || lineage_id FROM tze.state_lineages ORDER BY lineage_name, "
                  "lineage_id DESC");
}

// A states table holding the tree 0 -> 1 -> 2 and 0 -> 3.
void make_tree(const TestDatabase& db, _DB_InstanceRecord* conn) {
  // The create already seeds state 0, so the insert below adds only its descendants; the fifth
  // value of each row is the parent link. A failed ASSERT here leaves only this helper, and the
  // calling test goes on.
  ASSERT_EQ(DB_instance_states_table_create(conn, nullptr), 0);
  db.exec("INSERT INTO tze.states VALUES (1, 'u', now(), NULL, 0, 1), (2, 'u', now(), NULL, 1, 1), "
          "(3, 'u', now(), NULL, 0, 3)");
}

TEST(VersionTables, NewInstanceSeeds) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  ASSERT_EQ(DB_instance_states_table_create(conn.get(), nullptr), 0) << conn.log();
  ASSERT_EQ(DB_instance_versions_table_create(conn.get(), nullptr), 0) << conn.log();
  // With the empty flag set nothing is built from parent links. The create ends in the table's own
  // test, which copies state 0 into the lineage row 0,0 and makes the index, so the states table
  // has to exist first.
  ASSERT_EQ(DB_instance_lineages_table_create(conn.get(), nullptr, 0, 1), 0) << conn.log();
  // Both times come from LOCALTIMESTAMP(0) in one statement, so they are equal: the base state is
  // closed from the start.
  EXPECT_EQ(db.query("SELECT state_id || ',' || owner || ',' || parent_state_id || ',' || lineage_name || ',' || "
                     "(closing_time = creation_time) FROM tze.states"),
            std::vector<std::string>{"0,tze,0,0,true"});
  EXPECT_EQ(lineages(db), std::vector<std::string>{"0,0"});
  EXPECT_EQ(db.query("SELECT name || ',' || owner || ',' || version_id || ',' || status || ',' || state_id || ',' || "
                     "description || ',' || coalesce(parent_name, 'null') FROM tze.versions"),
            std::vector<std::string>{"DEFAULT,tze,1,1,0,Instance default version.,null"});
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_indexes WHERE schemaname = 'tze' AND indexname = 'lineage_id_idx'"),
            std::vector<std::string>{"1"});

  // Starting at -1 shows that the calls below really write their results, since 0 is a valid
  // answer for the state id.
  int version_id = -1;
  int64_t state_id = -1;
  EXPECT_EQ(DB_instance_get_max_version_id(conn.get(), &version_id), 0);
  EXPECT_EQ(version_id, 1);
  EXPECT_EQ(DB_instance_get_max_state_id(conn.get(), &state_id), 0);
  EXPECT_EQ(state_id, 0);

  EXPECT_EQ(DB_instance_states_table_exists(conn.get(), nullptr), 0);
  EXPECT_EQ(DB_instance_versions_table_exists(conn.get(), nullptr), 0);
  // This test can write: it adds the row 0,0 when the count finds none. Here the row is present,
  // so the table must still hold it just once.
  EXPECT_EQ(DB_instance_lineages_table_exists(conn.get(), nullptr), 0);
  EXPECT_EQ(lineages(db), std::vector<std::string>{"0,0"});

  // A second run creates nothing and adds no seed row.
  EXPECT_EQ(DB_instance_states_table_create(conn.get(), nullptr), TZE_TABLE_EXISTS);
  EXPECT_EQ(DB_instance_versions_table_create(conn.get(), nullptr), TZE_TABLE_EXISTS);
  // One state plus one version: each create returns on TZE_TABLE_EXISTS before it reaches its seed
  // insert.
  EXPECT_EQ(db.query("SELECT (SELECT count(*) FROM tze.states) + (SELECT count(*) FROM tze.versions)"),
            std::vector<std::string>{"2"});
}

TEST(VersionTables, LineagesBuiltFromTheStateTree) {
  TestDatabase db;
  LayerConnection conn(db);
  make_tree(db, conn.get());
  // States 0 and 1 have children, so only the leaves 2 and 3 get a lineage: three rows for 2 -> 1
  // -> 0 and two for 3 -> 0. This path does not run the table's test, hence no row 0,0.
  ASSERT_EQ(DB_instance_lineages_table_create(conn.get(), nullptr, 0, 0), 0) << conn.log();
  EXPECT_EQ(lineages(db), (std::vector<std::string>{"2,2", "2,1", "2,0", "3,3", "3,0"}));
  int64_t state_id = 0;
  EXPECT_EQ(DB_instance_get_max_state_id(conn.get(), &state_id), 0);
  EXPECT_EQ(state_id, 3);
}

TEST(VersionTables, ConvertReplacesTheOldTableOnlyOnSuccess) {
  TestDatabase db;
  LayerConnection conn(db);
  make_tree(db, conn.get());
  ASSERT_EQ(DB_instance_lineages_table_create(conn.get(), nullptr, 0, 1), 0);
  // No state 9 exists, so this row marks the old contents: it must vanish if the new rows come
  // from the states and not from a copy.
  db.exec("INSERT INTO tze.state_lineages VALUES (9, 9)");

  ASSERT_EQ(DB_instance_lineages_table_create(conn.get(), nullptr, 1, 0), 0) << conn.log();
  EXPECT_EQ(lineages(db), (std::vector<std::string>{"2,2", "2,1", "2,0", "3,3", "3,0"}));
  // The backslash makes the underscore literal in LIKE. pg_class lists indexes as well as tables,
  // so this also catches a leftover lineage_pks_old or lineage_id_idx_old.
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_class WHERE relnamespace = 'tze'::regnamespace AND relname LIKE "
                     "'%\\_old'"),
            std::vector<std::string>{"0"});

  // A state whose parent is gone sends the build to the older lineage table, which this one is not (it has no
  // state_id column): the build stops before the old table is touched.
  db.exec("INSERT INTO tze.states VALUES (5, 'u', now(), NULL, 4, 5)");
  // The code comes from the old-state scan hook that the fallback calls; with no hook set the
  // answer would be TZE_NOT_IMPLEMENTED.
  EXPECT_EQ(DB_instance_lineages_table_create(conn.get(), nullptr, 1, 0), TZE_ATTR_NOEXIST);
  EXPECT_NE(conn.log().find("State Id 5's parent state ID 4 not found"), std::string::npos);
  EXPECT_EQ(lineages(db), (std::vector<std::string>{"2,2", "2,1", "2,0", "3,3", "3,0"}));
}

TEST(VersionTables, ConvertRestoresTheOldTableWhenTheInsertFails) {
  TestDatabase db;
  LayerConnection conn(db);
  make_tree(db, conn.get());
  ASSERT_EQ(DB_instance_lineages_table_create(conn.get(), nullptr, 0, 1), 0);
  db.exec("INSERT INTO tze.state_lineages VALUES (9, 9)");
  // Every new state_lineages table gets a check that no row passes, so the insert fails after the CREATE.
  db.exec("CREATE FUNCTION public.add_refusal() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
          "IF EXISTS (SELECT 1 FROM pg_event_trigger_ddl_commands() WHERE object_identity = 'tze.state_lineages') "
          "THEN ALTER TABLE tze.state_lineages ADD CONSTRAINT refuse CHECK (lineage_id < 0); END IF; END $$; "
          "CREATE EVENT TRIGGER refuse_lineages ON ddl_command_end WHEN TAG IN ('CREATE TABLE') "
          "EXECUTE FUNCTION public.add_refusal()");
  // The create and its grant succeed, then the first row (2,2) breaks the check because 2 is not
  // below 0. The insert step turns its failure into TZE_DBMS_ERROR, and the new table is dropped
  // before the old one is renamed back.
  EXPECT_EQ(DB_instance_lineages_table_create(conn.get(), nullptr, 1, 0), TZE_DBMS_ERROR);
  db.exec("DROP EVENT TRIGGER refuse_lineages");
  // The rows 0,0 and 9,9 can only come from the old table, as the build would have given paths for
  // leaves 2 and 3.
  EXPECT_EQ(lineages(db), (std::vector<std::string>{"0,0", "9,9"}));
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_constraint WHERE conname = 'refuse'"), std::vector<std::string>{"0"});
  // The old indexes were renamed aside along with their table, so they too must have their plain
  // names back.
  EXPECT_EQ(db.query("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE schemaname = 'tze' "
                     "AND tablename = 'state_lineages'"),
            std::vector<std::string>{"lineage_id_idx,lineage_pks"});
}

TEST(VersionTables, TestsAnswerForMissingOrOldTables) {
  TestDatabase db;
  LayerConnection conn(db);
  EXPECT_EQ(DB_instance_states_table_exists(conn.get(), nullptr), TZE_TABLE_NOEXIST);
  EXPECT_EQ(DB_instance_versions_table_exists(conn.get(), nullptr), TZE_TABLE_NOEXIST);
  // The missing table is reported by the first column check, before this test gets to its insert
  // or its index.
  EXPECT_EQ(DB_instance_lineages_table_exists(conn.get(), nullptr), TZE_TABLE_NOEXIST);
  EXPECT_EQ(DB_instance_modified_table_exists(conn.get()), TZE_TABLE_NOEXIST);
  EXPECT_EQ(DB_instance_current_state_lineage_table_exists(conn.get()), TZE_TABLE_NOEXIST);
  int version_id = -1;
  EXPECT_EQ(DB_instance_get_max_version_id(conn.get(), &version_id), TZE_TABLE_NOEXIST);
  // The result is cleared before the lookup, so a failure leaves 0 and not the caller's earlier
  // -1.
  EXPECT_EQ(version_id, 0);

  // Table and column are both there, so only the type check can fail: it looks for a bigint
  // state_id and finds an integer one.
  db.exec("CREATE SCHEMA tze; CREATE TABLE tze.versions (name varchar(64), state_id integer)");
  EXPECT_EQ(DB_instance_versions_table_exists(conn.get(), nullptr), TZE_INVALID_COLUMN_TYPE);

  ASSERT_EQ(DB_instance_modified_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_current_state_lineage_table_create(conn.get(), nullptr), 0);
  EXPECT_EQ(DB_instance_modified_table_exists(conn.get()), 0);
  EXPECT_EQ(DB_instance_current_state_lineage_table_exists(conn.get()), 0);
  // PostgreSQL renders the definition itself, which is why it shows "USING btree" and a space
  // after the comma that the create statement does not have.
  EXPECT_EQ(db.query("SELECT indexdef FROM pg_indexes WHERE schemaname = 'tze' AND indexname = 'mvtables_mod_ix'"),
            std::vector<std::string>{"CREATE INDEX mvtables_mod_ix ON tze.mvtables_modified USING btree (state_id, "
                                     "registration_id)"});
}

}  // namespace
