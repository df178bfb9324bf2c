// sql_templates_dbtest.cpp: installing the embedded templates: the error-number functions, every file of
// MANIFEST on a fresh instance, and a failing template leaving nothing behind.

#include <gtest/gtest.h>

#include "schema/dbtune.h"
#include "schema/id_sequences.h"
#include "schema/release_table.h"
#include "schema/server_config.h"
#include "schema/sql_templates.h"
#include "schema/system_tables.h"
#include "schema/version_tables.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

namespace {

using pelmar::testing::LayerConnection;
using pelmar::testing::TestDatabase;

// Installs the errors template on an empty database, then calls its functions directly in SQL and
// compares their answers with a fixed table.
TEST(SqlTemplates, ErrorFunctionsGiveTheDbmsNumbers) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  ASSERT_EQ(db_sql_template_run(conn.get(), "errors", nullptr), 0) << conn.log();
  // Installing again replaces the functions in place.
  ASSERT_EQ(db_sql_template_run(conn.get(), "errors", nullptr), 0) << conn.log();
  // call is an SQL expression placed after "SELECT "; number is text because the query helper
  // returns each row as a string.
  struct Case {
    const char* call;
    const char* number;
  };
  // One SQLSTATE can have several answers, so the further arguments matter. '23505' gives -239
  // with a constraint name that does not exist but -268 with NULL. '42501' gives -274 for
  // 'delete', written in lower case here. ifx_write_answer folds cases that ifx_sqlcode and
  // ifx_isam number by themselves: '42501' becomes -20025 for both INSERT and DELETE, while
  // '23502' and '42P01' keep their ifx_sqlcode numbers, -391 and -206.
  const Case cases[] = {
      {"tze.ifx_sqlcode('42P01')", "-206"},
      {"tze.ifx_sqlcode('42703')", "-217"},
      {"tze.ifx_sqlcode('23505', 'INSERT', 'no_such_constraint')", "-239"},
      {"tze.ifx_sqlcode('23505', 'INSERT', NULL)", "-268"},
      {"tze.ifx_sqlcode('23502')", "-391"},
      {"tze.ifx_sqlcode('42501', 'delete')", "-274"},
      {"tze.ifx_sqlcode('3F000', 'SELECT')", "-272"},
      {"tze.ifx_sqlcode('40P01')", "-289"},
      {"tze.ifx_sqlcode('42883')", "-674"},
      {"tze.ifx_sqlcode('TZ746')", "-746"},
      {"tze.ifx_sqlcode('XX000')", "-1"},
      {"tze.ifx_isam('23505')", "-100"},
      {"tze.ifx_isam('42501', 'UPDATE')", "-273"},
      {"tze.ifx_isam('42P01')", "0"},
      {"tze.ifx_write_answer('23505', 'INSERT', NULL)", "-100"},
      {"tze.ifx_write_answer('42501', 'INSERT')", "-20025"},
      {"tze.ifx_write_answer('42501', 'DELETE')", "-20025"},
      {"tze.ifx_write_answer('23502', 'INSERT')", "-391"},
      {"tze.ifx_write_answer('42P01', 'DELETE')", "-206"},
  };
  for (const Case& c : cases) {
    // Comparing whole vectors also requires exactly one row. The call text is printed on a
    // mismatch, and the remaining cases still run.
    EXPECT_EQ(db.query(std::string("SELECT ") + c.call), std::vector<std::string>{c.number}) << c.call;
  }
}

// Loads the manifest in its own order, after the creators have made the system tables. A failed
// creator ends the test at once, since a template error after it would say little about the
// template.
TEST(SqlTemplates, EveryManifestFileLoadsIntoAFreshInstance) {
  TestDatabase db;
  LayerConnection conn(db);
  _TZ_ReleaseInfo release{9, 2, 0, {}, 92011, 92005};
  // The routine families read the system tables, so those come first, as at installation.
  ASSERT_EQ(DB_instance_release_table_create(conn.get(), &release, nullptr), 0) << conn.log();
  ASSERT_EQ(DB_instance_spatial_ref_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_geocol_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_layers_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_rascol_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_registry_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_states_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_versions_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_current_state_lineage_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_modified_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_metadata_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_lineages_table_create(conn.get(), nullptr, 0, 1), 0);
  ASSERT_EQ(DB_instance_tzelocators_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_column_registry_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_archives_table_create(conn.get(), nullptr), 0);
  ASSERT_EQ(DB_instance_logfile_pool_tables_create(conn.get(), nullptr, 0), 0);
  ASSERT_EQ(DB_instance_dbtune_table_create(conn.get(), nullptr), 0) << conn.log();
  ASSERT_EQ(DB_instance_svr_config_tables_create(conn.get(), nullptr), 0) << conn.log();
  ASSERT_EQ(DB_instance_shared_memory_create(conn.get(), nullptr), 0) << conn.log();

  // The manifest ends with a null pointer. Each run commits its template or rolls it back, so
  // after a failure the loop can go on and report every template that does not load.
  for (const char* const* name = db_sql_template_manifest; *name != nullptr; ++name) {
    EXPECT_EQ(db_sql_template_run(conn.get(), *name, nullptr), 0) << *name << "\n" << conn.log();
  }
  // The backslash makes the underscore literal in LIKE, where it would otherwise match any
  // character. pg_proc has a row per overload, so a second version of a function would repeat its
  // name in the list and fail the comparison.
  EXPECT_EQ(db.query("SELECT string_agg(proname, ',' ORDER BY proname) FROM pg_proc WHERE pronamespace = "
                     "'tze'::regnamespace AND proname LIKE 'ifx\\_%'"),
            std::vector<std::string>{"ifx_isam,ifx_sqlcode,ifx_write_answer"});
}

// Takes the list of constraints before and after the templates run; a template that adds, drops or
// renames one on the creators' tables changes the list.
TEST(SqlTemplates, TemplatesLeaveTheCreatorsTablesAsTheyAre) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_EQ(DB_instance_logfile_pool_tables_create(conn.get(), nullptr, 0), 0) << conn.log();
  ASSERT_EQ(DB_instance_dbtune_table_create(conn.get(), nullptr), 0) << conn.log();
  ASSERT_EQ(DB_instance_svr_config_tables_create(conn.get(), nullptr), 0) << conn.log();
  // Ordering by constraint name makes the joined text stable, so the two snapshots can be compared
  // as plain strings.
  const char* constraints =
      "SELECT string_agg(conrelid::regclass || ' ' || conname, ',' ORDER BY conname) FROM pg_constraint "
      "WHERE connamespace = 'tze'::regnamespace";
  std::vector<std::string> before = db.query(constraints);
  // The first snapshot is checked against known names too; otherwise two equally wrong or empty
  // lists would pass as unchanged.
  EXPECT_EQ(before, std::vector<std::string>{"tze.dbtune dbtune_uk,tze.tze_tze_logfile_pool logfile_pool_pk,"
                                             "tze.server_config server_config_uk"});
  for (const char* name : {"errors", "writer_support", "logfile_pool", "dbtune", "server_config"})
    ASSERT_EQ(db_sql_template_run(conn.get(), name, nullptr), 0) << name << "\n" << conn.log();
  EXPECT_EQ(db.query(constraints), before);
  // The cast to text yields "true" rather than the short form "t". The check comes after the
  // templates, so PUBLIC must still hold REFERENCES on the pool table then.
  EXPECT_EQ(db.query("SELECT has_table_privilege('public', 'tze.tze_tze_logfile_pool', 'REFERENCES')::text"),
            std::vector<std::string>{"true"});
}

// A pool table that still holds rows from earlier use must be emptied when its id is handed out,
// or the next user would read them as its own.
TEST(SqlTemplates, PoolTableIsHandedOutEmpty) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_EQ(DB_instance_logfile_pool_tables_create(conn.get(), nullptr, 0), 0) << conn.log();
  ASSERT_EQ(db_sql_template_run(conn.get(), "logfile_pool", nullptr), 0) << conn.log();
  // Sets up a pool of one: table 1 with two leftover rows, and its id entered in the pool list.
  db.exec(
      "CREATE TABLE tze.tze_tze_logpool_1 (logfile_data_id integer, tze_row_id integer); "
      "INSERT INTO tze.tze_tze_logpool_1 VALUES (1, 2), (1, 3); INSERT INTO tze.tze_tze_logfile_pool VALUES (1)");
  // The first request gets id 1, and the count that follows shows that both leftover rows are
  // gone.
  EXPECT_EQ(db.query("SELECT tze.tze_logfile_pool_get_id(77, 0)"), std::vector<std::string>{"1"});
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.tze_tze_logpool_1"), std::vector<std::string>{"0"});
  // The only id is now taken, so a second request answers 0, meaning no pool table, instead of
  // sharing table 1.
  EXPECT_EQ(db.query("SELECT tze.tze_logfile_pool_get_id(78, 0)"), std::vector<std::string>{"0"});
}

// Makes a template fail midway and checks the returned code, the log and the rollback. The event
// trigger needs its function to exist, so the function is created first, before CREATE FUNCTION is
// refused.
TEST(SqlTemplates, FailingStatementUndoesTheWholeTemplate) {
  TestDatabase db;
  LayerConnection conn(db);
  // Refuse every CREATE FUNCTION, so errors.sql fails after its CREATE SCHEMA.
  db.exec("CREATE FUNCTION public.refuse() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
          "RAISE EXCEPTION 'refused' USING ERRCODE = '42501'; END $$; "
          "CREATE EVENT TRIGGER refuse_functions ON ddl_command_start WHEN TAG IN ('CREATE FUNCTION') "
          "EXECUTE FUNCTION public.refuse()");
  // The trigger raises SQLSTATE 42501, which comes back as the permission error -25 rather than as
  // a general database error.
  EXPECT_EQ(db_sql_template_run(conn.get(), "errors", nullptr), TZE_NO_PERMISSIONS);
  db.exec("DROP EVENT TRIGGER refuse_functions");
  // run_text counts statements from 1: CREATE SCHEMA is 1 and passes, the first function is 2 and
  // is refused. The log entry also carries the statement's text, which the next check looks for.
  EXPECT_NE(conn.log().find("errors.sql statement 2 failed (-25)"), std::string::npos) << conn.log();
  EXPECT_NE(conn.log().find("CREATE OR REPLACE FUNCTION tze.ifx_sqlcode"), std::string::npos);
  // The connection's error record keeps the general database code, although the returned status is
  // the more exact one.
  EXPECT_EQ(conn->xerr.code, TZE_DBMS_ERROR);
  // CREATE SCHEMA had succeeded in the same open transaction, so a count of 0 proves that
  // db_sql_template_run rolled it back.
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_namespace WHERE nspname = 'tze'"), std::vector<std::string>{"0"});
}

// Each refusal happens before a statement is sent: an unknown name fails the lookup, a bad owner
// fails the expansion, and null arguments fail the pointer checks.
TEST(SqlTemplates, RefusedArgumentsRunNothing) {
  TestDatabase db;
  LayerConnection conn(db);
  EXPECT_EQ(db_sql_template_run(conn.get(), "no_such_template", nullptr), TZE_TABLE_NOEXIST);
  // The single quote alone is enough for owner_identifier to refuse this name, so the text after
  // it never becomes part of a statement.
  EXPECT_EQ(db_sql_template_run(conn.get(), "errors", u"x'; DROP SCHEMA public; --"), TZE_INVALID_POINTER);
  EXPECT_EQ(db_sql_template_run(conn.get(), "errors", u""), TZE_INVALID_POINTER);
  EXPECT_EQ(db_sql_template_run(conn.get(), nullptr, nullptr), TZE_INVALID_POINTER);
  // A null connection must return before the rollback, which works on that connection.
  EXPECT_EQ(db_sql_template_run(nullptr, "errors", nullptr), TZE_INVALID_POINTER);
  // The count of 1 is public alone: it was not dropped, and tze was not created.
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_namespace WHERE nspname IN ('tze', 'public')"),
            std::vector<std::string>{"1"});
}

}  // namespace
