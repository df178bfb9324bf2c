// test_services.h: database tests of the session's workers (sessiond/services): an installed instance in a
// database of the test's own, with the login user's schema, and sessions opened on it the way a session opens
// its instance (the connection with the session's callbacks, the shared state with a process record, the
// registration cache), in direct-connect mode, so no listener or semaphore is involved.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "instance/instance_install.h"
#include "server/session_end.h"
#include "server/session_instance.h"
#include "services/registration_cache.h"
#include "test_connection.h"
#include "tze/tze_errlog.h"
#include "tze/tze_string.h"

namespace pelmar::testing {

// One session's record, opened on `db` as `user` (the cluster's login role when empty); its error log is kept
// in `log`. Everything is released at destruction.
class WorkerSession {
 public:
  explicit WorkerSession(const TestDatabase& db, const std::string& user = "", const std::string& password = "",
                         int client_release = 92011) {
    server = static_cast<srvr_info*>(std::calloc(1, sizeof(srvr_info)));
    server->threaded = 1;
    server->client_release = client_release;
    server->mv_modified_state_id = -1;
    server->tlm_interval = 0;  // every lookup sees another session's change at once
    TZS_wstrncpy(server->temp_path, u"/tmp", SV_TEMP_PATH_LEN - 1);
    TZS_errlog_set_capture(&server->errlog, [](void* ctx, const char* t) { *static_cast<std::string*>(ctx) += t; },
                           &log);
    const PgSettings& s = pg_settings();
    setenv("TZE_DATABASE", db.name().c_str(), 1);
    std::u16string u = u16(user.empty() ? s.user : user), p = u16(user.empty() ? s.password : password);
    std::u16string d = u16(db.name());
    result_ = open_instance(server, u.c_str(), p.c_str(), d.c_str(), nullptr, nullptr);
    if (result_ == 0) result_ = init_shared_memory(server, "test", "localhost");
    if (result_ == 0) result_ = registry_create(server, &server->registry);
  }
  ~WorkerSession() {
    stop_engine(server);
    TZS_errlog_set_capture(&server->errlog, nullptr, nullptr);
    sv_free_record(server);
  }
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  bool open() const { return result_ == 0; }
  int result() const { return result_; }
  srvr_registry* cache() { return server->registry; }
  _DB_InstanceRecord* conn() { return server->conn; }
  // The kept error's texts and the error log, for a failure's message.
  std::string why() const {
    return narrow(server->xerr.message) + " | " + narrow(server->xerr.detail) + "\n" + log;
  }

  srvr_info* server = nullptr;
  std::string log;

 private:
  int result_ = -1;
};

// An instance laid out in the test's database with the login user's schema, and one session on it.
class ServicesDb : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      LayerConnection installer(db);
      ASSERT_TRUE(installer.connected());
      ASSERT_EQ(db_instance_install(installer.get(), nullptr, nullptr, nullptr), 0) << installer.log();
    }
    // The login user's schema, and the keyword DEFAULTS with the compiled storage clauses, as an installation
    // loads it.
    db.exec("CREATE SCHEMA IF NOT EXISTS \"" + user() + "\"; "
            "INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('DEFAULTS', 'B_RTREE', '')");
    session = std::make_unique<WorkerSession>(db);
    ASSERT_TRUE(session->open()) << session->result() << ": " << session->why();
  }
  void TearDown() override { session.reset(); }

  static std::string user() { return pg_settings().user; }
  // The login user's schema, quoted for SQL.
  static std::string schema() { return "\"" + user() + "\""; }
  // A second login role with USAGE on the login user's schema; it outlives the database, so its grants there
  // never keep it from being dropped.
  const TestRole& role(const std::string& prefix) {
    roles_.push_back(std::make_unique<TestRole>(prefix));
    db.exec("GRANT USAGE ON SCHEMA \"" + user() + "\" TO \"" + roles_.back()->name() + "\"");
    return *roles_.back();
  }
  // The first column of the first row, "<none>" without a row.
  std::string one(const std::string& sql) const {
    auto rows = db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }

  std::vector<std::unique_ptr<TestRole>> roles_;
  TestDatabase db;
  std::unique_ptr<WorkerSession> session;
};

}  // namespace pelmar::testing
