// test_connection.h: database tests of the layer: a database of the test's own and a connection record
// opened on it through the layer's connect step, with the error log captured for assertions.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/connect.h"
#include "core/raw_statements.h"
#include "testdb.h"
#include "tze/tze_errlog.h"

namespace pelmar::testing {

inline std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}

// The lines the layer wrote to its error log during the test.
struct LogCapture {
  TZ_ERRLOG log{};
  std::string text;
  LogCapture() {
    TZS_errlog_set_capture(&log, [](void* ctx, const char* t) { static_cast<LogCapture*>(ctx)->text += t; }, this);
  }
  ~LogCapture() {
    TZS_errlog_set_capture(&log, nullptr, nullptr);
    TZS_errlog_close(&log);
  }
};

// A connection record on a fresh database; closed and freed at the end of the test.
class LayerConnection {
 public:
  explicit LayerConnection(const TestDatabase& db, const std::string& user = "", const std::string& password = "")
      : LayerConnection(db.name(), user, password) {}
  // On a database of the cluster by name.
  explicit LayerConnection(const std::string& db_name, const std::string& user = "",
                           const std::string& password = "")
      : conn_(static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)))) {
    const PgSettings& s = pg_settings();
    conn_->errlog = &capture_.log;
    conn_->brokered = 1;
    std::u16string name = u16(db_name);
    for (size_t i = 0; i < name.size() && i < DB_DATABASE_LEN - 1; ++i) conn_->database_name[i] = name[i];
    std::u16string u = u16(user.empty() ? s.user : user), p = u16(user.empty() ? s.password : password);
    char16_t database[DB_DATABASE_LEN] = {0};
    std::copy(name.begin(), name.end(), database);
    result_ = db_connect(conn_, u.c_str(), p.c_str(), database);
  }
  ~LayerConnection() {
    if (conn_->primary.hdbc != SQL_NULL_HDBC) db_disconnect(conn_);
    db_release_handles(conn_);
    std::free(conn_);
  }
  _DB_InstanceRecord* operator->() { return conn_; }
  _DB_InstanceRecord* get() { return conn_; }
  const _DB_OdbcErrorRecord& result() const { return result_; }
  bool connected() const { return result_.code == 0 || result_.code == 1; }
  const std::string& log() const { return capture_.text; }
  void clear_log() { capture_.text.clear(); }

 private:
  LogCapture capture_;
  _DB_InstanceRecord* conn_;
  _DB_OdbcErrorRecord result_{};
};

// A test with a database of its own, `db`, and a layer connection on it, `conn`.
class ConnectedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(conn.connected()); }

  TestDatabase db;
  LayerConnection conn{db};
};

// A session trace on the connection that counts prepares (parses) and nothing else; removed at the end.
struct PrepareCounter {
  _DB_SessionTrace trace{};
  _DB_InstanceRecord* conn;
  explicit PrepareCounter(_DB_InstanceRecord* c) : conn(c) {
    trace.level = 1;
    conn->trace = &trace;
  }
  ~PrepareCounter() { conn->trace = nullptr; }
  PrepareCounter(const PrepareCounter&) = delete;
  PrepareCounter& operator=(const PrepareCounter&) = delete;
  int prepares() const { return trace.total.parses; }
};

// Runs one-shot SQL through the layer on the primary connection and commits; fails the test on error.
inline void layer_exec(_DB_InstanceRecord* conn, const std::u16string& sql) {
  int status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
  ASSERT_EQ(status, 0) << narrow(sql.c_str()) << ": " << narrow(conn->xerr.message);
}

}  // namespace pelmar::testing
