// testdb.cpp: per-test databases and roles on the private cluster, reached through plain ODBC.
// Kept apart from the database layer under test so that a fault there cannot hide in the fixtures.
#include "testdb.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace pelmar::testing {
namespace {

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

std::string diag(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = {0}, msg[1024] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLGetDiagRecA(type, h, 1, state, &native, msg, sizeof msg, &len);
  return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(msg);
}

std::string quote_value(const std::string& v) {
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// One autocommit ODBC connection, closed at scope end.
class Conn {
 public:
  explicit Conn(const std::string& database) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    std::string cs = odbc_connection_string(database);
    SQLRETURN rc = SQLDriverConnectA(dbc_, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                     SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) throw std::runtime_error("test connect to " + database + ": " + diag(SQL_HANDLE_DBC, dbc_));
  }
  ~Conn() {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  std::vector<std::string> run(const std::string& sql, bool fetch) {
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
    SQLRETURN rc = SQLExecDirectA(st, (SQLCHAR*)sql.c_str(), SQL_NTS);
    std::vector<std::string> rows;
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      std::string d = diag(SQL_HANDLE_STMT, st);
      SQLFreeHandle(SQL_HANDLE_STMT, st);
      throw std::runtime_error("test SQL failed: " + sql + ": " + d);
    }
    if (fetch) {
      while (SQL_SUCCEEDED(SQLFetch(st))) {
        char buf[4096] = {0};
        SQLLEN ind = 0;
        SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
        rows.emplace_back(ind == SQL_NULL_DATA ? "" : buf);
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return rows;
  }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
};

std::vector<std::string> run_in(const std::string& database, const std::string& sql, bool fetch) {
  try {
    Conn c(database);
    return c.run(sql, fetch);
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
    if (const char* f = std::getenv("PELMAR_PG_ENV")) load_env_file(f);
    s.host = env_or("PGHOST", "127.0.0.1");
    s.port = env_or("PGPORT", "5432");
    s.user = env_or("PGUSER", "pelmar");
    s.password = env_or("PGPASSWORD", "");
    s.socket_dir = env_or("PELMAR_PG_SOCKET", "");
    s.template_db = env_or("PELMAR_PG_TEMPLATE", "pelmar_template");
    s.driver = env_or("TZE_ODBC_DRIVER", "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so");
    setenv("PGHOST", s.host.c_str(), 1);
    setenv("PGPORT", s.port.c_str(), 1);
    setenv("TZE_ODBC_DRIVER", s.driver.c_str(), 1);
  });
  if (s.password.empty()) ADD_FAILURE() << "no cluster settings: run scripts/pg start, or ctest (PELMAR_PG_ENV)";
  return s;
}

std::string odbc_connection_string(const std::string& database, const std::string& user,
                                   const std::string& password) {
  const PgSettings& s = pg_settings();
  return "DRIVER={" + s.driver + "};SERVER=" + s.host + ";PORT=" + s.port + ";DATABASE=" + database +
         ";UID=" + (user.empty() ? s.user : user) + ";PWD=" + quote_value(user.empty() ? s.password : password) +
         ";SSLmode=disable;Protocol=7.4-2;";
}

std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() & 0xffffff;
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(salt) + "_" + std::to_string(++counter);
}

void admin_exec(const std::string& sql) { run_in("postgres", sql, false); }
std::vector<std::string> admin_query(const std::string& sql) { return run_in("postgres", sql, true); }

TestDatabase::TestDatabase(const std::string& prefix, bool with_postgis) : name_(unique_name(prefix)) {
  const PgSettings& s = pg_settings();
  admin_exec("create database \"" + name_ + "\"" + (with_postgis ? " template \"" + s.template_db + "\"" : ""));
}

TestDatabase::~TestDatabase() {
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
