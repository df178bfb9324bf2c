// testdb.h: each database test gets a PostgreSQL database of its own on the private cluster.
// The cluster's settings come from the environment, or from the file named by PELMAR_PG_ENV (scripts/pg env), which
// under CTest the build's paths file names (build_paths.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pelmar::testing {

struct PgSettings {
  std::string host, port, user, password, socket_dir, template_db;
};

// Reads the settings once and exports PGHOST and PGPORT, and the layer's TZE_DBHOST and TZE_DBPORT, into
// the process environment, so code under test connects to the same cluster. Fails the test when unset.
const PgSettings& pg_settings();

// A database copied from the PostGIS template at construction and dropped at destruction, with the
// backends still attached to it terminated first.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& prefix = "t", bool with_postgis = true);
  // A copy of another database of the cluster, one that no session is connected to.
  struct Template {
    std::string name;
  };
  TestDatabase(const std::string& prefix, const Template& from);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }

  // Runs statements in this database as the cluster's superuser, autocommit on; fails the test on error.
  void exec(const std::string& sql) const;
  // Runs a query and returns the first column of every row as text ("" for NULL).
  std::vector<std::string> query(const std::string& sql) const;

 private:
  std::string name_;
};

// Runs statements in the maintenance database "postgres" as the superuser (roles, databases), on a session that
// the process keeps for them.
void admin_exec(const std::string& sql);
std::vector<std::string> admin_query(const std::string& sql);
// admin_exec for a statement that needs a database no other session is on (a copy, a rename): while
// PostgreSQL answers that one still is (a backend that has not yet gone), it tries again, up to a deadline
// that grows with the machine's load.
void admin_exec_when_free(const std::string& sql);

class AdminLink;

// A session of the superuser on one database, open for its whole life (to hold an advisory lock across
// statements, say). A failed statement fails the test and answers no rows.
class AdminSession {
 public:
  explicit AdminSession(const std::string& database = "postgres");
  ~AdminSession();
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;
  std::vector<std::string> query(const std::string& sql);
  // A statement whose failure the caller can live with: false on error, and the test goes on unharmed.
  bool attempt(const std::string& sql);

 private:
  std::unique_ptr<AdminLink> conn_;
};

// A login role with a random password, dropped at destruction (with what it owns in `db`).
class TestRole {
 public:
  TestRole(const std::string& prefix, const std::string& options = "");
  ~TestRole();
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_, password_;
};

// A name that is unique within this test run: prefix + pid + counter.
std::string unique_name(const std::string& prefix);

}  // namespace pelmar::testing
