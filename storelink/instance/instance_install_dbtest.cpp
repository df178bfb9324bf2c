// instance_install_dbtest.cpp: a new instance is laid out in an empty database, a second run changes
// nothing, and a session can then open it and read its configuration.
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

std::string catalogue(const TestDatabase& db) {
  std::string out;
  for (const std::string& row :
       db.query("SELECT string_agg(c.relname || ':' || c.relkind::text, ',' ORDER BY c.relname) FROM pg_class c "
                "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'tze'"))
    out += row;
  for (const std::string& row :
       db.query("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                "WHERE n.nspname = 'tze'"))
    out += " routines:" + row;
  return out;
}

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
    ASSERT_EQ(db_instance_install(conn.get(), nullptr, nullptr, nullptr), 0) << conn.log();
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

TEST(InstanceInstall, LaysOutANewInstanceOnceAndASessionCanOpenIt) {
  TestDatabase db;
  std::vector<std::string> steps;
  {
    LayerConnection conn(db);
    ASSERT_TRUE(conn.connected());
    auto note = [](void* ctx, const char* step) { static_cast<std::vector<std::string>*>(ctx)->push_back(step); };
    ASSERT_EQ(db_instance_install(conn.get(), nullptr, note, &steps), 0) << conn.log();
  }
  // The progress names the installer's own table of steps, every one in its order.
  std::vector<std::string> table;
  for (const DB_InstallStep& step : db_instance_install_steps()) table.push_back(step.name);
  EXPECT_EQ(steps, table);
  EXPECT_EQ(steps.front(), "schema tze");
  EXPECT_EQ(steps.back(), "stored routines");
  std::string first = catalogue(db);
  for (const char* object : {"layers:r", "table_registry:r", "process_information:r", "states:r", "versions:r",
                             "server_config:r", "dbtune:r", "connection_id_generator:S"})
    EXPECT_NE(first.find(object), std::string::npos) << object << " in " << first;
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.versions WHERE name = 'DEFAULT'"), std::vector<std::string>{"1"});

  {
    LayerConnection again(db);
    ASSERT_EQ(db_instance_install(again.get(), nullptr, nullptr, nullptr), 0) << again.log();
  }
  EXPECT_EQ(catalogue(db), first);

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
