// instance_install_dbtest.cpp: a new instance is laid out in an empty database, a second run changes
// nothing, and a session can then open it and read its configuration.
#include "instance/instance_install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instance/instance.h"
#include "schema/server_config.h"
#include "test_connection.h"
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

}  // namespace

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
