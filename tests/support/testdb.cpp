// testdb.cpp: per-test databases and roles on the private cluster, reached through plain libpq.
// Kept apart from the database layer under test so that a fault there cannot hide in the fixtures.
#include "testdb.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "test_deadline.h"

namespace pelmar::testing {
namespace {

// A failed statement, with PostgreSQL's SQLSTATE.
struct SqlError : std::runtime_error {
  SqlError(const std::string& what, std::string state) : std::runtime_error(what), sqlstate(std::move(state)) {}
  std::string sqlstate;
};

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Reads "export NAME=value" lines of the file that scripts/pg writes.
void load_env_file(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (std::getenv(key.c_str()) == nullptr) setenv(key.c_str(), value.c_str(), 1);
  }
}

}  // namespace

// One connection of the superuser in autocommit mode, closed at scope end.
class AdminLink {
 public:
  explicit AdminLink(const std::string& database) {
    const PgSettings& s = pg_settings();
    const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", "application_name", nullptr};
    const char* values[] = {s.host.c_str(), s.port.c_str(), database.c_str(), s.user.c_str(), s.password.c_str(),
                            "disable", "pelmar_tests", nullptr};
    pg_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(pg_) != CONNECTION_OK)
      throw std::runtime_error("test connect to " + database + ": " + PQerrorMessage(pg_));
  }
  ~AdminLink() { PQfinish(pg_); }
  std::vector<std::string> run(const std::string& sql, bool fetch) {
    std::vector<std::string> rows;
    PGresult* r = PQexec(pg_, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
      std::string d = PQresultErrorMessage(r);
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      std::string code = state != nullptr ? state : "";
      PQclear(r);
      throw SqlError("test SQL failed: " + sql + ": " + d, code);
    }
    // Booleans read as 1 and 0, as the tests have always compared them.
    bool boolean = st == PGRES_TUPLES_OK && PQnfields(r) > 0 && PQftype(r, 0) == 16;
    if (fetch && st == PGRES_TUPLES_OK)
      for (int i = 0; i < PQntuples(r); ++i) {
        std::string v = PQgetisnull(r, i, 0) ? "" : PQgetvalue(r, i, 0);
        if (boolean && !v.empty()) v = v == "t" ? "1" : "0";
        rows.push_back(v);
      }
    PQclear(r);
    return rows;
  }
  // Whether the server has ended the session (a statement then fails without having run).
  bool lost() const { return PQstatus(pg_) == CONNECTION_BAD; }
  // Whether the session can serve another statement as a new one would: outside a transaction, with what the
  // last statement set on it discarded.
  bool reusable() {
    if (PQstatus(pg_) != CONNECTION_OK || PQtransactionStatus(pg_) != PQTRANS_IDLE) return false;
    PGresult* r = PQexec(pg_, "DISCARD ALL");
    const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return done;
  }

 private:
  PGconn* pg_ = nullptr;
};

namespace {

// The sessions kept for statements on the tests' own databases, one idle session per database: a new
// connection costs the server some fifty times what a statement does, and a fixture that fills a table row by
// row would otherwise pay it for every row. A session is lent to one statement at a time; a statement that finds
// its database's session lent (another thread waiting on a lock, say) runs on a connection of its own, as every
// statement once did. What a statement leaves on its session is not seen by the next: a transaction left open
// ends with the session, as it did when the connection closed, and settings, roles, advisory locks and temporary
// tables are discarded before the session is lent again. A forked child keeps its parent's sessions unused.
class IdleLinks {
 public:
  std::unique_ptr<AdminLink> take(const std::string& database) {
    std::lock_guard<std::mutex> lock(mutex_);
    adopt_process();
    auto it = idle_.find(database);
    if (it == idle_.end()) return nullptr;
    std::unique_ptr<AdminLink> link = std::move(it->second);
    idle_.erase(it);
    return link;
  }
  void give_back(const std::string& database, std::unique_ptr<AdminLink> link) {
    if (!link->reusable()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ == getpid()) idle_.try_emplace(database, std::move(link));  // else, or when one is there: closed
  }
  // Closes the idle sessions on `database`, or on every database ("" ): before the database is dropped, renamed
  // or copied, which PostgreSQL refuses while a session is on it.
  void close(const std::string& database) {
    std::lock_guard<std::mutex> lock(mutex_);
    adopt_process();
    if (database.empty())
      idle_.clear();
    else
      idle_.erase(database);
  }

 private:
  void adopt_process() {
    if (owner_ == getpid()) return;
    for (auto& [name, link] : idle_) parents_.push_back(link.release());  // kept reachable, never closed
    idle_.clear();
    owner_ = getpid();
  }

  std::mutex mutex_;
  pid_t owner_ = getpid();
  std::map<std::string, std::unique_ptr<AdminLink>> idle_;
  std::vector<AdminLink*> parents_;
};

IdleLinks& idle_links() {
  static IdleLinks* links = new IdleLinks;  // lives as long as the process: no session is closed at exit
  return *links;
}

std::vector<std::string> run_in(const std::string& database, const std::string& sql, bool fetch) {
  try {
    std::unique_ptr<AdminLink> link = idle_links().take(database);
    for (bool kept = link != nullptr;; kept = false) {
      if (!kept) link = std::make_unique<AdminLink>(database);
      try {
        std::vector<std::string> rows = link->run(sql, fetch);
        idle_links().give_back(database, std::move(link));
        return rows;
      } catch (const SqlError&) {
        // A kept session the server ended while it was idle (a test's pg_terminate_backend): once more on a new
        // one. Any other failure is the statement's own.
        if (!kept || !link->lost()) throw;
      }
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return {};
  }
}

// Runs `work` on the session on "postgres" that the statements on roles and databases share: one per process,
// since a new connection costs the server far more than a statement does. A forked child makes its own, and
// leaves its parent's alone: closing it there would end the parent's session.
template <class Work>
auto with_admin_link(Work work) {
  static std::mutex mutex;
  static AdminLink* link = nullptr;
  [[maybe_unused]] static AdminLink* parents = nullptr;  // kept reachable, never closed
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lock(mutex);
  for (int attempt = 0;; ++attempt) {
    if (link == nullptr || owner != getpid()) {
      if (link != nullptr) parents = link;
      link = nullptr;
      link = new AdminLink("postgres");
      owner = getpid();
    }
    try {
      return work(*link);
    } catch (const SqlError&) {
      if (!link->lost() || attempt > 0) throw;
      delete link;  // ended by the server: once more on a new session
      link = nullptr;
    }
  }
}

std::vector<std::string> admin_run(const std::string& sql, bool fetch) {
  try {
    return with_admin_link([&](AdminLink& c) { return c.run(sql, fetch); });
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return {};
  }
}

}  // namespace

const PgSettings& pg_settings() {
  static PgSettings s;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* f = std::getenv("PELMAR_PG_ENV");
    if (f == nullptr) f = find_build_path("PELMAR_PG_ENV");
    if (f != nullptr) load_env_file(f);
    s.host = env_or("PGHOST", "127.0.0.1");
    s.port = env_or("PGPORT", "5432");
    s.user = env_or("PGUSER", "pelmar");
    s.password = env_or("PGPASSWORD", "");
    s.socket_dir = env_or("PELMAR_PG_SOCKET", "");
    s.template_db = env_or("PELMAR_PG_TEMPLATE", "pelmar_template");
    setenv("PGHOST", s.host.c_str(), 1);
    setenv("PGPORT", s.port.c_str(), 1);
    // The layer reads the instance's server from its own settings, never from libpq's variables.
    setenv("TZE_DBHOST", s.host.c_str(), 1);
    setenv("TZE_DBPORT", s.port.c_str(), 1);
  });
  if (s.password.empty())
    ADD_FAILURE() << "no cluster settings: run scripts/pg start, or ctest (PELMAR_BUILD_PATHS or PELMAR_PG_ENV)";
  return s;
}

std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() & 0xffffff;
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(salt) + "_" + std::to_string(++counter);
}

AdminSession::AdminSession(const std::string& database) {
  try {
    conn_ = std::make_unique<AdminLink>(database);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

AdminSession::~AdminSession() = default;

std::vector<std::string> AdminSession::query(const std::string& sql) {
  if (conn_ == nullptr) return {};
  try {
    return conn_->run(sql, true);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return {};
  }
}

bool AdminSession::attempt(const std::string& sql) {
  try {
    return conn_ != nullptr && (conn_->run(sql, false), true);
  } catch (const std::exception&) {
    return false;
  }
}

void admin_exec(const std::string& sql) { admin_run(sql, false); }
std::vector<std::string> admin_query(const std::string& sql) { return admin_run(sql, true); }

void admin_exec_when_free(const std::string& sql) {
  idle_links().close("");  // the sessions this process keeps are the first not to be in the way
  // PostgreSQL itself waits five seconds for other sessions to leave; a loaded machine may need longer.
  Deadline deadline(30000);
  try {
    for (;;) {
      try {
        with_admin_link([&](AdminLink& c) { return c.run(sql, false); });
        return;
      } catch (const SqlError& e) {
        // 55006 object_in_use: "... is being accessed by other users"
        if (e.sqlstate != "55006" || deadline.passed()) throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

namespace {

// A copy as files, not through the WAL: far less work for the server for each test's database, against a
// checkpoint per copy, which the parallel suite still finishes sooner with.
void create_copy(const std::string& name, const std::string& from) {
  admin_exec_when_free("create database \"" + name + "\" template \"" + from + "\" strategy file_copy");
}

}  // namespace

TestDatabase::TestDatabase(const std::string& prefix, bool with_postgis) : name_(unique_name(prefix)) {
  if (with_postgis)
    create_copy(name_, pg_settings().template_db);
  else
    admin_exec("create database \"" + name_ + "\"");
}

TestDatabase::TestDatabase(const std::string& prefix, const Template& from) : name_(unique_name(prefix)) {
  create_copy(name_, from.name);
}

TestDatabase::~TestDatabase() {
  idle_links().close(name_);
  admin_exec("drop database if exists \"" + name_ + "\" with (force)");
}

void TestDatabase::exec(const std::string& sql) const { run_in(name_, sql, false); }
std::vector<std::string> TestDatabase::query(const std::string& sql) const { return run_in(name_, sql, true); }

TestRole::TestRole(const std::string& prefix, const std::string& options) : name_(unique_name(prefix)) {
  std::mt19937_64 rng{std::random_device{}()};
  password_ = "pw" + std::to_string(rng());
  admin_exec("create role \"" + name_ + "\" login password '" + password_ + "' " + options);
}

TestRole::~TestRole() { admin_exec("drop role if exists \"" + name_ + "\""); }

}  // namespace pelmar::testing
