// instance_install_dbtest.cpp: a new instance is laid out in an empty database and read back, a second run
// changes nothing, a failed routine installation leaves nothing of its run, the tests' answers on damaged
// instances, and the table steps' refusals.
#include "instance/instance_install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instance/instance.h"
#include "schema/server_config.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Everything of an instance that a copy could get wrong: its objects with their definitions, owners and rights,
// the database's own settings and rights (which a copy does not take over), sequences' positions, and every
// table's rows without their stamps.
std::string instance_image(const TestDatabase& db) {
  std::string out;
  for (const std::string& row : db.query(
           "SELECT 'rel ' || c.relname || ' ' || c.relkind::text || ' ' || pg_get_userbyid(c.relowner) || ' ' || "
           "coalesce(c.relacl::text, '') FROM pg_class c WHERE c.relnamespace = 'tze'::regnamespace "
           "UNION ALL SELECT 'col ' || c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod) "
           "|| ' ' || a.attnotnull || ' ' || coalesce(pg_get_expr(d.adbin, d.adrelid), '') || ' ' || "
           "coalesce(a.attacl::text, '') FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
           "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
           "WHERE c.relnamespace = 'tze'::regnamespace AND a.attnum > 0 AND NOT a.attisdropped "
           "UNION ALL SELECT 'con ' || conrelid::regclass::text || ' ' || conname || ' ' || pg_get_constraintdef(oid) "
           "FROM pg_constraint WHERE connamespace = 'tze'::regnamespace "
           "UNION ALL SELECT 'idx ' || pg_get_indexdef(i.indexrelid) FROM pg_index i JOIN pg_class c "
           "ON c.oid = i.indexrelid WHERE c.relnamespace = 'tze'::regnamespace "
           "UNION ALL SELECT 'fun ' || p.oid::regprocedure::text || ' ' || md5(p.prosrc) || ' ' || "
           "pg_get_userbyid(p.proowner) || ' ' || coalesce(p.proacl::text, '') || ' ' || "
           "coalesce(array_to_string(p.proconfig, ','), '') FROM pg_proc p WHERE p.pronamespace = 'tze'::regnamespace "
           "UNION ALL SELECT 'trg ' || pg_get_triggerdef(t.oid) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
           "WHERE c.relnamespace = 'tze'::regnamespace AND NOT t.tgisinternal "
           "UNION ALL SELECT 'seq ' || sequencename || ' ' || coalesce(last_value::text, '-') FROM pg_sequences "
           "WHERE schemaname = 'tze' "
           "UNION ALL SELECT 'nsp ' || nspname || ' ' || pg_get_userbyid(nspowner) || ' ' || coalesce(nspacl::text, '') "
           "FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' "
           "UNION ALL SELECT 'ext ' || extname || ' ' || extversion FROM pg_extension "
           "UNION ALL SELECT 'db ' || coalesce(d.datacl::text, '') || ' ' || (SELECT count(*) FROM pg_db_role_setting "
           "s WHERE s.setdatabase = d.oid) || ' ' || coalesce(shobj_description(d.oid, 'pg_database'), '') "
           "FROM pg_database d WHERE d.datname = current_database() "
           "ORDER BY 1"))
    out += row + "\n";
  // Each table's rows in one statement: query_to_xml runs the query built for the table.
  for (const std::string& row : db.query(
           "SELECT 'rows ' || c.relname || ': ' || coalesce((xpath('/row/v/text()', query_to_xml(format('SELECT "
           "string_agg(r::text, '' '' ORDER BY r::text) AS v FROM (SELECT %s FROM tze.%I) r', k.list, c.relname), "
           "false, true, '')))[1]::text, '') FROM pg_class c "
           "CROSS JOIN LATERAL (SELECT string_agg(quote_ident(attname), ', ' ORDER BY attnum) AS list FROM "
           "pg_attribute WHERE attrelid = c.oid AND attnum > 0 AND NOT attisdropped AND atttypid <> "
           "'timestamp'::regtype) k WHERE c.relnamespace = 'tze'::regnamespace AND c.relkind = 'r' AND k.list IS NOT "
           "NULL ORDER BY c.relname"))
    out += row + "\n";
  return out;
}

// The stamps (timestamp columns of the instance's tables) earlier than `since`, "table.column" each.
std::vector<std::string> stamps_before(const TestDatabase& db, const std::string& since) {
  return db.query(
      "SELECT c.relname || '.' || a.attname FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
      "WHERE c.relnamespace = 'tze'::regnamespace AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped "
      "AND a.atttypid = 'timestamp'::regtype AND (xpath('/row/n/text()', query_to_xml(format('SELECT count(*) AS n "
      "FROM tze.%I WHERE %I < %L', c.relname, a.attname, '" + since + "'), false, true, '')))[1]::text <> '0' "
      "ORDER BY 1");
}

}  // namespace

// Tests that need an instance copy a template the installer laid out once: the copy must hold what the
// installer lays out now, its stamps (state 0, the default version, the tables' modification times) the
// moment install_instance is called on it.
TEST(InstanceTemplate, ACopyHoldsWhatTheInstallerLaysOutWithItsStampsMovedToTheInstallation) {
  TestDatabase fresh;
  {
    LayerConnection conn(fresh);
    ASSERT_TRUE(conn.connected());
    ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();  // not a copy: the fixture's installation runs
  }
  const std::string start = admin_query("SELECT LOCALTIMESTAMP(0)::text").at(0);
  InstanceDatabase copy;
  {
    LayerConnection conn(copy);
    ASSERT_TRUE(conn.connected());
    ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
  }
  EXPECT_EQ(instance_image(copy), instance_image(fresh));
  EXPECT_NE(instance_image(copy).find("rows versions: (DEFAULT,tze,1,1,0"), std::string::npos) << "rows compared";
  EXPECT_EQ(stamps_before(copy, start), std::vector<std::string>{});
}

// A fresh installation read back: every system table, the release row, every counted routine once and callable
// by PUBLIC, the release procedure's answer; both tests then answer "current", and a second run changes nothing.
TEST(InstanceInstall, LaysOutANewInstanceOnceAndASessionCanOpenIt) {
  TestDatabase db;
  std::vector<std::string> steps;
  {
    LayerConnection conn(db);
    ASSERT_TRUE(conn.connected());
    auto note = [](void* ctx, const char* step) { static_cast<std::vector<std::string>*>(ctx)->push_back(step); };
    ASSERT_EQ(db_instance_install(conn.get(), nullptr, note, &steps), 0) << conn.log();
    EXPECT_EQ(DB_instance_system_tables_exists(conn.get()), 0) << conn.log();
    EXPECT_EQ(DB_instance_stored_procedures_exists(conn.get()), 0) << conn.log();
    for (const char* line : {"VERSION table created...\n", "SPATIAL_REFERENCES table being created...\n",
                             "LAYERS table created...\n", "STATE_LINEAGES table created...\n",
                             "ARCHIVES table created...\n"})
      EXPECT_NE(conn.log().find(line), std::string::npos) << line;
  }
  std::vector<std::string> table;
  for (const DB_InstallStep& step : db_instance_install_steps()) table.push_back(step.name);
  EXPECT_EQ(steps, table);

  const std::vector<std::string> tables{
      "archives:tze_archives", "column_registry", "current_state_lineage", "dbtune", "geometry_columns", "layers",
      "lineages_modified", "locators", "logfile_pool:tze_tze_logfile_pool", "metadata", "mvtables_modified",
      "process_information", "raster_columns", "server_config", "spatial_references", "state_lineages", "states",
      "table_registry", "tables_modified", "versions", "version", "kds_tables_last_modified",
      "gcdrules"};
  for (const std::string& t : tables) {
    std::string name = t.substr(t.find(':') == std::string::npos ? 0 : t.find(':') + 1);
    EXPECT_EQ(db.query("SELECT relkind::text FROM pg_class WHERE oid = to_regclass('tze." + name + "')"),
              std::vector<std::string>{"r"})
        << name;
  }
  EXPECT_EQ(db.query("SELECT major || '.' || minor || '.' || bugfix || ' ' || release || ' ' || tzesvr_rel_low "
                     "FROM tze.version"),
            std::vector<std::string>{"9.2.0 92011 92005"});
  EXPECT_EQ(db.query("SELECT tze.release_procedure()"), std::vector<std::string>{"59"});
  // Each counted routine exactly once, and PUBLIC may execute it.
  std::string names;
  for (const char* n : db_instance_procedure_names()) names += std::string(names.empty() ? "'" : ",'") + n + "'";
  EXPECT_EQ(db.query("SELECT n.name || ' ' || count(p.oid) || ' ' || coalesce(bool_and(p.proacl IS NULL OR "
                     "EXISTS (SELECT 1 FROM aclexplode(p.proacl) a WHERE a.grantee = 0 AND a.privilege_type = "
                     "'EXECUTE')), false) FROM unnest(ARRAY[" + names + "]) n(name) LEFT JOIN pg_proc p ON p.proname "
                     "= n.name AND p.pronamespace = 'tze'::regnamespace GROUP BY n.name HAVING count(p.oid) <> 1 OR "
                     "NOT coalesce(bool_and(p.proacl IS NULL OR EXISTS (SELECT 1 FROM aclexplode(p.proacl) a WHERE "
                     "a.grantee = 0 AND a.privilege_type = 'EXECUTE')), false) ORDER BY 1"),
            std::vector<std::string>{});
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.versions WHERE name = 'DEFAULT'"), std::vector<std::string>{"1"});

  const std::string first = instance_image(db);
  {
    LayerConnection again(db);
    ASSERT_EQ(db_instance_install(again.get(), nullptr, nullptr, nullptr), 0) << again.log();
  }
  EXPECT_EQ(instance_image(db), first);

  // A session connection opens the instance and reads its configuration with the compiled defaults.
  LogCapture log;
  const PgSettings& s = pg_settings();
  std::u16string name = u16(db.name()), user = u16(s.user), password = u16(s.password);
  setenv("KDS_TZE", "1", 1);
  SV_CallbackRecord callbacks{};
  _DB_InstanceRecord* conn = nullptr;
  ASSERT_EQ(DB_instance_open(0, 0, name.c_str(), user.c_str(), password.c_str(), &callbacks, 0, &conn, &log.log), 0)
      << log.text;
  unsetenv("KDS_TZE");
  _DB_ServerConfigRecord config{};
  EXPECT_EQ(DB_server_config_read(conn, 1, &config), 0) << log.text;
  DB_instance_close(conn);
}

// A family that fails part way takes the whole run back: no routine of the run stays, the routines there before
// (of families before and after the failing one) keep their definitions, and the log names the family.
TEST(InstanceInstall, AFailedRoutineInstallationLeavesNothingOfTheRun) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  for (const DB_InstallStep& step : db_instance_install_steps()) {
    if (std::string(step.name) == "stored routines") break;
    ASSERT_EQ(step.run(conn.get(), nullptr), 0) << step.name << "\n" << conn.log();
  }
  // An open_state of another result type that a view holds on to: the state family cannot replace it.
  db.exec("CREATE FUNCTION tze.open_state(bigint) RETURNS integer LANGUAGE sql AS 'SELECT 7'; "
          "CREATE VIEW public.holds_open_state AS SELECT tze.open_state(1) AS x; "
          "CREATE FUNCTION tze.delete_registration(integer) RETURNS integer LANGUAGE sql AS 'SELECT 11'; "
          "CREATE FUNCTION tze.truncate_dbtune() RETURNS integer LANGUAGE sql AS 'SELECT 13'");
  const std::string routines = "SELECT string_agg(p.oid::regprocedure::text || '=' || md5(p.prosrc), ' ' ORDER BY p.oid::regprocedure::text) "
                               "FROM pg_proc p WHERE p.pronamespace = 'tze'::regnamespace";
  const std::vector<std::string> before = db.query(routines);
  conn.clear_log();
  EXPECT_NE(DB_instance_stored_procedures_create(conn.get()), 0);
  EXPECT_NE(conn.log().find("ERROR creating the state stored procedures"), std::string::npos) << conn.log();
  EXPECT_EQ(db.query(routines), before);
  EXPECT_EQ(db.query("SELECT tze.delete_registration(1)::text || tze.truncate_dbtune()"),
            std::vector<std::string>{"1113"});
  EXPECT_EQ(DB_instance_stored_procedures_exists(conn.get()), 1);

  // Without the obstacle the next run installs everything.
  db.exec("DROP VIEW public.holds_open_state");
  ASSERT_EQ(DB_instance_stored_procedures_create(conn.get()), 0) << conn.log();
  EXPECT_EQ(DB_instance_stored_procedures_exists(conn.get()), 0) << conn.log();
  EXPECT_EQ(db.query("SELECT tze.delete_registration(-1)::text || ' ' || tze.truncate_dbtune()"),
            std::vector<std::string>{"0 0"});
}

// What the two tests answer on an instance with one thing wrong, each case on an instance of its own.
TEST(InstanceInstall, TestsAnswerForAMissingTableRoutineOrAnOlderRelease) {
  struct Case {
    const char* damage;
    int tables, routines;
  };
  const Case cases[] = {
      {"SELECT 1", 0, 0},
      {"DROP FUNCTION tze.delete_layer(integer)", 0, 1},
      {"CREATE OR REPLACE FUNCTION tze.release_procedure() RETURNS integer LANGUAGE sql AS 'SELECT 58'", 0, 1},
      {"CREATE OR REPLACE FUNCTION tze.release_procedure() RETURNS integer LANGUAGE sql AS 'SELECT 59'", 0, 0},
      {"CREATE OR REPLACE FUNCTION tze.release_procedure() RETURNS integer LANGUAGE sql AS 'SELECT 1/0'", 0, 1},
      {"DROP FUNCTION tze.release_procedure()", 0, 1},
      // An older signature left beside the current one: counted twice.
      {"CREATE FUNCTION tze.delete_layer(bigint) RETURNS integer LANGUAGE sql AS 'SELECT 0'", 0, 1},
      // Another schema's routine of a counted name does not count.
      {"CREATE FUNCTION public.delete_layer(integer) RETURNS integer LANGUAGE sql AS 'SELECT 0'", 0, 0},
      {"DROP TABLE tze.metadata CASCADE", TZE_TABLE_NOEXIST, 0},
      {"DROP TABLE tze.lineages_modified CASCADE", TZE_TABLE_NOEXIST, 0},
      {"DROP TABLE tze.raster_columns CASCADE", TZE_TABLE_NOEXIST, 0},
  };
  for (const Case& c : cases) {
    InstanceDatabase db;
    LayerConnection conn(db);
    ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
    db.exec(c.damage);
    EXPECT_EQ(DB_instance_system_tables_exists(conn.get()), c.tables) << c.damage << "\n" << conn.log();
    EXPECT_EQ(DB_instance_stored_procedures_exists(conn.get()), c.routines) << c.damage << "\n" << conn.log();
  }
}

// The table steps on an installed instance: the release row's bounds, and a LAYERS table of an older layout
// (its test answers other than "missing") stops the run; a missing lineage table is rebuilt from the states.
TEST(InstanceInstall, TableStepsRefuseOtherReleasesAndOldLayersAndRebuildLineages) {
  struct Case {
    const char* change;
    int result;
    const char* logged;
  };
  const Case cases[] = {
      {"UPDATE tze.version SET release = 92004", TZE_INSTANCE_NOT_AVAILABLE,
       "Previous TZE Server Release 9.2.0 is not compatible with the current Release 9.2.0.\n"},
      {"UPDATE tze.version SET release = 100000", TZE_INSTANCE_NOT_AVAILABLE, "is not compatible"},
      {"UPDATE tze.version SET release = 92005", 0, nullptr},
      {"UPDATE tze.version SET release = 99999", 0, nullptr},
      {"ALTER TABLE tze.layers DROP COLUMN layer_mask", TZE_FAILURE, "Need to upgrade TZE table schema.\n"},
      {"DROP TABLE tze.layers CASCADE", 0, "LAYERS table created...\n"},
      {"DROP TABLE tze.state_lineages CASCADE", 0, "STATE_LINEAGES table created...\n"},
  };
  for (const Case& c : cases) {
    InstanceDatabase db;
    LayerConnection conn(db);
    ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
    // A state beside the base state, for the lineage rebuild.
    db.exec("INSERT INTO tze.states VALUES (1, 'tze', LOCALTIMESTAMP(0), NULL, 0, 1)");
    db.exec(c.change);
    conn.clear_log();
    EXPECT_EQ(DB_instance_system_tables_create(conn.get(), nullptr), c.result) << c.change << "\n" << conn.log();
    if (c.logged != nullptr) {
      EXPECT_NE(conn.log().find(c.logged), std::string::npos) << c.change << "\n" << conn.log();
    }
    if (c.result == 0) {
      EXPECT_EQ(DB_instance_system_tables_exists(conn.get()), 0) << c.change;
    }
  }
  InstanceDatabase db;
  LayerConnection conn(db);
  ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
  db.exec("INSERT INTO tze.states VALUES (1, 'tze', LOCALTIMESTAMP(0), NULL, 0, 1); "
          "INSERT INTO tze.state_lineages VALUES (1, 0), (1, 1)");
  const std::vector<std::string> lineages =
      db.query("SELECT string_agg(lineage_name || ':' || lineage_id, ' ' ORDER BY lineage_name, lineage_id) FROM tze.state_lineages");
  db.exec("DROP TABLE tze.state_lineages CASCADE");
  ASSERT_EQ(DB_instance_system_tables_create(conn.get(), nullptr), 0) << conn.log();
  EXPECT_EQ(db.query("SELECT string_agg(lineage_name || ':' || lineage_id, ' ' ORDER BY lineage_name, lineage_id) FROM tze.state_lineages"),
            lineages);
}

// The routine installation brings what older releases made into the current form, each step only below its
// release: the per-table lineage routines go below 81300, the row-id column of old layers is maintained below
// 81200, and the per-table filter views go (and the deletes table gets its unique index) up to 89999.
// Registrations of "kds_" tables keep their views.
TEST(InstanceInstall, RoutineInstallationCleansWhatOlderReleasesLeft) {
  struct Case {
    int release;
    bool lineage_routines_dropped, rowid_maintained, filter_views_dropped;
  };
  const Case cases[] = {
      {81000, true, true, true}, {81250, true, false, true}, {89999, false, false, true}, {90000, false, false, false}};
  for (const Case& c : cases) {
    InstanceDatabase db;
    LayerConnection conn(db);
    ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
    db.exec("CREATE SCHEMA gis; CREATE TABLE gis.t5 (a integer); CREATE TABLE gis.kds_x (a integer); "
            "CREATE TABLE gis.d5 (tze_state_id bigint, tze_deletes_row_id integer, deleted_at bigint); "
            "CREATE TABLE gis.layer7 (tz_row_id integer, shape integer); CREATE TABLE gis.layer8 (shape integer); "
            "CREATE VIEW gis.tze_std_view_5 AS SELECT 1 AS a; CREATE VIEW gis.tze_nch_delete_view_5_sub AS SELECT 1 AS a; "
            "CREATE VIEW gis.tze_std_view_6 AS SELECT 1 AS a; "
            "CREATE FUNCTION gis.tze_lineageid_set5() RETURNS void LANGUAGE sql AS ''; "
            "INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
            "registration_date) VALUES (5, '', 'gis', 't5', 8, 0), (6, '', 'gis', 'kds_x', 8, 0), "
            "(7, '', 'gis', 'layer7', 4, 0), (8, '', 'gis', 'layer8', 4, 0); "
            "UPDATE tze.version SET release = " + std::to_string(c.release));
    ASSERT_EQ(DB_instance_stored_procedures_create(conn.get()), 0) << c.release << "\n" << conn.log();
    auto gone = [&](const std::string& what) {
      return db.query("SELECT (" + what + " IS NULL)::int").at(0) == "1";
    };
    EXPECT_EQ(gone("to_regprocedure('gis.tze_lineageid_set5()')"), c.lineage_routines_dropped) << c.release;
    EXPECT_EQ(gone("to_regclass('gis.tze_nch_delete_view_5_sub')"), c.filter_views_dropped) << c.release;
    EXPECT_EQ(gone("to_regclass('gis.d5_idx4')"), !c.filter_views_dropped) << c.release;
    EXPECT_FALSE(gone("to_regclass('gis.tze_std_view_6')")) << c.release;
    EXPECT_EQ(db.query("SELECT concat_ws(' ', registration_id, rowid_column, object_flags) FROM tze.table_registry "
                       "WHERE registration_id IN (7, 8) ORDER BY registration_id"),
              (std::vector<std::string>{c.rowid_maintained ? "7 tz_row_id 7" : "7 4", "8 4"}))
        << c.release;
    EXPECT_EQ(db.query("SELECT attnotnull::text FROM pg_attribute WHERE attrelid = 'gis.layer7'::regclass AND "
                       "attname = 'tz_row_id'"),
              std::vector<std::string>{c.rowid_maintained ? "true" : "false"})
        << c.release;
  }
}
