// test_instance.cpp: the installation behind test_instance.h (the set-up's own sequence, without a home path or
// storage clauses), and the instance template that InstanceDatabase copies.
#include "test_instance.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "admin/instance_setup.h"
#include "build_paths.h"
#include "core/raw_statements.h"
#include "schema/dbtune.h"
#include "schema/server_config.h"
#include "test_connection.h"

namespace pelmar::testing {
namespace {

// With the key and "_new" the name stays within the 32 characters a layer connection takes.
constexpr const char* kPrefix = "pelmar_inst_";
// Templates of other builds of the installer are dropped when a new one is made, all but the newest, so that
// a run of tests that straddles a rebuild keeps the one it copies.
constexpr int kOtherTemplatesKept = 1;
// The session that makes the template holds this advisory lock, so that tests starting together make one
// and the others wait for it.
constexpr const char* kMakerLock = "7375631954";

// When the template's installation ran (the server's LOCALTIMESTAMP(0) before and after): every stamp it wrote
// lies between the two. Kept in the template's comment as "from|to".
struct Window {
  std::string from, to;
};

std::mutex fresh_mutex;
std::map<std::string, Window> fresh;  // copies that install_instance has not run on yet

std::string first(const std::vector<std::string>& rows) { return rows.empty() ? "" : rows[0]; }

// The set-up's installation sequence with the compiled configuration; its shared state is named after the
// database, so that tests installing at once never meet another's semaphore.
int install(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return -65;
  auto config = std::make_unique<ADM_ListenerConfig>();
  auto server = std::make_unique<_DB_ServerConfigRecord>();
  db_server_config_defaults(server.get());
  const std::string service = "test_" + narrow(conn->database_name);
  const int status = adm_install_instance(conn, service.c_str(), 1, nullptr, config.get(), server.get(), conn->errlog);
  db_dbtune_release_caches(conn);  // what the instance close frees: the tests' connections close without it
  return status;
}

std::optional<Window> window_of(const std::string& comment) {
  size_t bar = comment.find('|');
  if (bar == std::string::npos) return std::nullopt;
  return Window{comment.substr(0, bar), comment.substr(bar + 1)};
}

std::optional<Window> existing(const std::string& name) {
  return window_of(first(admin_query("SELECT shobj_description(oid, 'pg_database') FROM pg_database "
                                     "WHERE datname = '" + name + "'")));
}

// Lays out an instance in a new database under a name of its own and renames it to `name` once it is whole,
// so that no one copies a half-made template; then drops the templates of other builds.
std::optional<Window> make(AdminSession& admin, const std::string& name) {
  const std::string work = name + "_new";
  admin.attempt("DROP DATABASE IF EXISTS \"" + work + "\" WITH (FORCE)");  // of a maker that died part way
  admin_exec_when_free("CREATE DATABASE \"" + work + "\" TEMPLATE \"" + pg_settings().template_db + "\"");
  Window w;
  w.from = first(admin.query("SELECT LOCALTIMESTAMP(0)::text"));
  {
    LayerConnection installer(work);
    if (!installer.connected()) {
      ADD_FAILURE() << "instance template: no connection to " << work;
      return std::nullopt;
    }
    int status = install(installer.get());
    if (status != 0) {
      ADD_FAILURE() << "instance template: the installer answered " << status << "\n" << installer.log();
      return std::nullopt;
    }
  }
  w.to = first(admin.query("SELECT LOCALTIMESTAMP(0)::text"));
  // No session ever enters the template, so a copy never finds one there (autovacuum keeps out too).
  admin.query("COMMENT ON DATABASE \"" + work + "\" IS '" + w.from + "|" + w.to + "'");
  admin.query("ALTER DATABASE \"" + work + "\" ALLOW_CONNECTIONS false");
  admin_exec_when_free("ALTER DATABASE \"" + work + "\" RENAME TO \"" + name + "\"");
  for (const std::string& old :
       admin.query("SELECT datname FROM pg_database WHERE datname LIKE '" + std::string(kPrefix) + "%' AND datname "
                   "<> '" + name + "' ORDER BY oid DESC OFFSET " + std::to_string(kOtherTemplatesKept)))
    admin.attempt("DROP DATABASE IF EXISTS \"" + old + "\"");
  return w;
}

// This build's template: its name and window, or no window when it could not be made (the failure is reported).
struct Made {
  std::string name;
  std::optional<Window> window;
};

// The hash of this build's installer libraries (tests/support/installer_key.cmake), which names its template.
std::string installer_key() {
  const char* path = build_path("PELMAR_INSTALLER_KEY");
  std::string key;
  std::ifstream in(path);
  in >> key;
  if (key.empty()) ADD_FAILURE() << "no installer key in " << path;
  return key;
}

// Made by the first test of the cluster that needs it; the others wait for it on the maker's lock.
const Made& the_template() {
  static const Made made = [] {
    Made t{kPrefix + installer_key(), std::nullopt};
    t.window = existing(t.name);
    if (t.window) return t;
    AdminSession admin;
    admin.query(std::string("SELECT pg_advisory_lock(") + kMakerLock + ")");
    t.window = existing(t.name);
    if (!t.window) t.window = make(admin, t.name);
    admin.query(std::string("SELECT pg_advisory_unlock(") + kMakerLock + ")");
    return t;
  }();
  return made;
}

// Sets every stamp in the window to the present: the template's rows then read as if the installer had just
// run in this database (an installation takes a moment, so its stamps lie within a second or two).
int restamp(_DB_InstanceRecord* conn, const Window& w) {
  const std::string sql =
      "DO $$DECLARE r record; found boolean; BEGIN "
      "FOR r IN SELECT c.relname, a.attname FROM pg_catalog.pg_attribute a "
      "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = 'tze' AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped "
      "AND a.atttypid = 'pg_catalog.timestamp'::pg_catalog.regtype LOOP "
      "EXECUTE format('SELECT EXISTS (SELECT 1 FROM tze.%1$I WHERE %2$I BETWEEN %3$L AND %4$L)', r.relname, "
      "r.attname, '" + w.from + "', '" + w.to + "') INTO found; "
      "IF found THEN EXECUTE format('UPDATE tze.%1$I SET %2$I = LOCALTIMESTAMP(0) WHERE %2$I BETWEEN %3$L AND %4$L', "
      "r.relname, r.attname, '" + w.from + "', '" + w.to + "'); END IF; "
      "END LOOP; END $$";
  return db_execute_ddlsql(conn, u16(sql).c_str(), 1, DB_DDL_COMMIT);
}

}  // namespace

int install_instance(_DB_InstanceRecord* conn) {
  if (conn != nullptr) {
    std::optional<Window> window;
    {
      std::lock_guard<std::mutex> lock(fresh_mutex);
      auto it = fresh.find(narrow(conn->database_name));
      if (it != fresh.end()) {
        window = it->second;
        fresh.erase(it);
      }
    }
    if (window) return restamp(conn, *window);
  }
  return install(conn);
}

InstanceDatabase::InstanceDatabase(const std::string& prefix)
    : TestDatabase(prefix, Template{the_template().window ? the_template().name : pg_settings().template_db}) {
  // Without a template this is a PostGIS database, and install_instance installs for real.
  if (the_template().window) {
    std::lock_guard<std::mutex> lock(fresh_mutex);
    fresh[name()] = *the_template().window;
  }
}

InstanceDatabase::~InstanceDatabase() {
  std::lock_guard<std::mutex> lock(fresh_mutex);
  fresh.erase(name());
}

}  // namespace pelmar::testing
