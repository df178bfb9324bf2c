// instance_dbtest.cpp: the instance open and close against the private cluster: database choice, login
// failures, a server going down (a refusing server of the test's own), the PostGIS check, identity, close without
// leftovers, the describe cache made at open, the open's round trips on an installed instance, administrator open
// and password checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/connect.h"
#include "core/raw_statements.h"
#include "core/stmt_api.h"
#include "instance/instance.h"
#include "features/logfile_interface.h"
#include "instance/instance_checks.h"
#include "instance/instance_install.h"
#include "schema/server_config.h"
#include "schema/shared_state.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

struct Opened {
  LogCapture log;
  _DB_InstanceRecord* conn = nullptr;
  int status = 0;
  Opened(const std::string& database, const std::string& user, const std::string& password,
         const SV_CallbackRecord* cb = nullptr) {
    status = DB_instance_open(0, 0, u16(database).c_str(), u16(user).c_str(), u16(password).c_str(), cb, 1, &conn,
                              &log.log);
  }
  ~Opened() { close(); }
  // Closes now, so the test can read what the close wrote.
  void close() {
    DB_instance_close(conn);
    conn = nullptr;
  }
};

// The client backends on the test's database other than the session the test's own statements run on.
int backends(const TestDatabase& db) {
  return std::stoi(admin_query("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db.name() +
                               "' AND backend_type = 'client backend' AND application_name <> 'pelmar_tests'").at(0));
}

// A closed connection's backend leaves pg_stat_activity a moment after the close returns: the count the test
// waits for, or the last count seen when it does not come.
int backends_settled(const TestDatabase& db, int want) {
  int seen = backends(db);
  for (int i = 0; i < 100 && seen != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = backends(db);
  }
  return seen;
}

// A server that refuses every connect with one error, as PostgreSQL's postmaster does while it shuts down or
// starts: an SSL request gets 'N', the start-up packet is read, the error sent and the connection closed.
class RefusingServer {
 public:
  RefusingServer(std::string state, std::string message) : state_(std::move(state)), message_(std::move(message)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
    port_ = std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; close(c)) answer(c);
    });
  }
  ~RefusingServer() {
    shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    close(fd_);
  }
  const std::string& port() const { return port_; }

 private:
  static bool read_all(int c, void* buf, size_t n) {
    for (auto* p = static_cast<char*>(buf); n > 0;) {
      ssize_t got = read(c, p, n);
      if (got <= 0) return false;
      p += got;
      n -= size_t(got);
    }
    return true;
  }
  void answer(int c) const {
    for (;;) {
      uint32_t head[2];
      if (!read_all(c, head, sizeof head)) return;
      const uint32_t length = ntohl(head[0]), code = ntohl(head[1]);
      if (length == 8 && (code == 80877103 || code == 80877104)) {  // SSL or GSS encryption asked: refused
        if (write(c, "N", 1) != 1) return;
        continue;
      }
      std::string rest(length > 8 ? length - 8 : 0, '\0');
      if (!read_all(c, rest.data(), rest.size())) return;
      break;
    }
    std::string fields;
    for (const auto& [tag, value] : {std::pair<char, std::string>{'S', "FATAL"}, {'V', "FATAL"}, {'C', state_},
                                     {'M', message_}, {'F', "postmaster.c"}, {'L', "2429"},
                                     {'R', "ProcessStartupPacket"}})
      fields += tag + value + '\0';
    fields += '\0';
    const uint32_t length = htonl(uint32_t(fields.size() + 4));
    std::string packet = "E" + std::string(reinterpret_cast<const char*>(&length), 4) + fields;
    if (write(c, packet.data(), packet.size()) != ssize_t(packet.size())) ADD_FAILURE() << "error not sent";
  }
  std::string state_, message_, port_;
  int fd_ = -1;
  std::thread thread_;
};

// TZE_DBHOST and TZE_DBPORT name another server while it lives.
class OtherServer {
 public:
  explicit OtherServer(const std::string& port) {
    for (const char* name : {"TZE_DBHOST", "TZE_DBPORT"}) {
      const char* v = getenv(name);
      kept_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("TZE_DBHOST", "127.0.0.1", 1);
    setenv("TZE_DBPORT", port.c_str(), 1);
  }
  ~OtherServer() {
    for (const auto& [name, value] : kept_) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> kept_;
};

}  // namespace

// A server that is shutting down or starting refuses a session's start-up and the as-user login test as a lost
// database (-409), not as a data source that is not there (-158); a missing database and a refused login keep
// their codes, and the server's words reach the log without its source location.
TEST(InstanceOpenDb, AServerGoingDownIsALostDatabase) {
  struct Case {
    const char* state;
    const char* message;
    int expected;
  } cases[] = {
      {"57P03", "the database system is shutting down", TZE_DBMS_CONNECTION_LOST},
      {"57P03", "the database system is starting up", TZE_DBMS_CONNECTION_LOST},
      {"57P01", "terminating connection due to administrator command", TZE_DBMS_CONNECTION_LOST},
      {"3D000", "database \"gone\" does not exist", TZE_DSN_NOT_FOUND},
      {"28P01", "password authentication failed for user \"someone\"", TZE_INVALID_USER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RefusingServer server(c.state, c.message);
    OtherServer other(server.port());
    Opened o("gone", "someone", "Secret-Xyz-123");
    EXPECT_EQ(o.status, c.expected) << o.log.text;
    EXPECT_NE(o.log.text.find(c.message), std::string::npos) << o.log.text;
    EXPECT_EQ(o.log.text.find("LOCATION"), std::string::npos) << o.log.text;
    LogCapture log;
    EXPECT_EQ(db_instance_test_login(&log.log, u"gone", u"someone", u"Secret-Xyz-123"), c.expected) << log.text;
  }
}

TEST(InstanceOpenDb, OpensReadsIdentityAndClosesWithoutLeftovers) {
  TestDatabase db;
  const PgSettings& s = pg_settings();
  {
    Opened o(db.name(), s.user, s.password);
    ASSERT_EQ(o.status, 0) << o.log.text;
    EXPECT_EQ(narrow(o.conn->current_user), s.user);
    EXPECT_EQ(narrow(o.conn->database_name), db.name());
    EXPECT_EQ(narrow(o.conn->dbms_name), "PostgreSQL");
    int num = std::stoi(db.query("SELECT current_setting('server_version_num')").at(0));
    EXPECT_EQ(o.conn->dbms_major, num / 10000);
    EXPECT_EQ(o.conn->dbms_minor, num % 10000);
    EXPECT_EQ(narrow(o.conn->dbms_version), db.query("SELECT current_setting('server_version')").at(0));
    EXPECT_EQ(o.conn->ready, 1);
    EXPECT_EQ(TZS_wa_strcmp(TZE_W, "tze"), 0);
    // Exactly one instance-initialized line.
    const std::string line = "Instance initialized for " + s.user + " . . .";
    size_t first = o.log.text.find(line);
    ASSERT_NE(first, std::string::npos) << o.log.text;
    EXPECT_EQ(o.log.text.find(line, first + 1), std::string::npos);
    // The primary alone: the secondary opens on its first use. The reads above ended their own connections,
    // whose backends may still be leaving.
    EXPECT_EQ(backends_settled(db, 1), 1);
    char16_t name[DB_DATABASE_LEN];
    EXPECT_EQ(DB_instance_get_admin_database(o.conn, name), 0);
    EXPECT_EQ(narrow(name), db.name());
  }
  EXPECT_EQ(backends_settled(db, 0), 0);
}

// The caches' statistics at close are for a traced connection (instance_trace_dbtest.cpp): an untraced one,
// every tool's, closes without a line of them.
TEST(InstanceOpenDb, TheDescribeCacheIsMadeAtOpenAndClosedWithoutStatistics) {
  TestDatabase db;
  const PgSettings& s = pg_settings();
  Opened o(db.name(), s.user, s.password);
  ASSERT_EQ(o.status, 0) << o.log.text;
  EXPECT_EQ(o.conn->describe_cache.capacity, 200);
  EXPECT_EQ(o.conn->describe_cache.conn, o.conn);
  EXPECT_EQ(o.conn->describe_cache.owner, o.conn->current_user);
  o.log.text.clear();
  o.close();
  EXPECT_EQ(o.log.text, "");
}

TEST(InstanceOpenDb, FailuresAnswerTheirCodes) {
  TestDatabase db;
  TestDatabase bare("t", false);
  const PgSettings& s = pg_settings();
  struct Case {
    std::string name, database, user, password;
    int code;
  } cases[] = {
      {"wrong password", db.name(), s.user, s.password + "x", -9},
      {"unknown user", db.name(), "no_such_role_hc", "x", -9},
      {"unknown database", "no_such_db_hc_1", s.user, s.password, -158},
  };
  for (const Case& c : cases) {
    Opened o(c.database, c.user, c.password);
    EXPECT_EQ(o.status, c.code) << c.name << "\n" << o.log.text;
    EXPECT_NE(o.conn, nullptr) << c.name;
  }
  // Without PostGIS the open succeeds; the check the administrator's open runs answers -163.
  Opened o(bare.name(), s.user, s.password);
  ASSERT_EQ(o.status, 0) << o.log.text;
  EXPECT_EQ(S_check_spatial_exist(o.conn), -163);
  EXPECT_NE(o.log.text.find("PostGIS"), std::string::npos);
  Opened with(db.name(), s.user, s.password);
  ASSERT_EQ(with.status, 0) << with.log.text;
  EXPECT_EQ(S_check_spatial_exist(with.conn), 0);
}

TEST(InstanceOpenDb, SessionConnectionIsHeldToTheAdministrationDatabase) {
  TestDatabase db;
  const PgSettings& s = pg_settings();
  unsetenv("KDS_TZE");
  setenv("TZE_DATABASE", db.name().c_str(), 1);
  SV_CallbackRecord cb{};
  int server = 0;
  cb.server = &server;
  struct Case {
    std::string requested;
    int code;
  } cases[] = {{"", 0}, {"null=database", 0}, {db.name() + ";opts", 0}, {"other_db", -162}};
  for (const Case& c : cases) {
    Opened o(c.requested, s.user, s.password, &cb);
    EXPECT_EQ(o.status, c.code) << c.requested << "\n" << o.log.text;
    if (c.code == 0) {
      EXPECT_EQ(narrow(o.conn->database_name), db.name());
    }
  }
  // With KDS_TZE set the requested name is used as it stands.
  setenv("KDS_TZE", "1", 1);
  TestDatabase other;
  {
    Opened o(other.name(), s.user, s.password, &cb);
    EXPECT_EQ(o.status, 0) << o.log.text;
    EXPECT_EQ(narrow(o.conn->database_name), other.name());
  }
  unsetenv("KDS_TZE");
  unsetenv("TZE_DATABASE");
}

TEST(InstanceOpenDb, TraceWithoutAUserSchemaIsLoggedAndLeftOff) {
  TestDatabase db;
  const PgSettings& s = pg_settings();
  setenv("TZESERVERTRACE", "2", 1);
  setenv("TZEDISLOGCUR", "", 1);
  {
    Opened o(db.name(), s.user, s.password);
    ASSERT_EQ(o.status, 0) << o.log.text;
    EXPECT_EQ(o.conn->trace, nullptr);
    // The cluster's superuser has no schema of its own for the trace tables.
    EXPECT_NE(o.log.text.find("Pelmar Session Trace Aborted"), std::string::npos);
    EXPECT_EQ(o.conn->log_cursor_off, 1);
  }
  unsetenv("TZESERVERTRACE");
  unsetenv("TZEDISLOGCUR");
}

TEST(InstanceOpenDb, OpenAsAdministratorWithWrongPasswordAnswers93) {
  TestDatabase db;
  setenv("TZE_DATABASE", db.name().c_str(), 1);
  LogCapture log;
  _DB_InstanceRecord* conn = nullptr;
  int status = DB_instance_open_as_dba(0, 0, nullptr, u"surely-not-the-password", nullptr, &conn, &log.log);
  EXPECT_EQ(status, -93) << log.text;
  EXPECT_EQ(log.text.find("surely-not-the-password"), std::string::npos);  // never logged
  DB_instance_close(conn);
  unsetenv("TZE_DATABASE");
}

// A login allowed one connection opens the instance on it (the secondary opens on its first use); that use is
// refused as a connect is (the open's code, the server's words), the primary goes on, and the close leaves no
// backend.
TEST(InstanceOpenDb, ALoginAllowedOneConnectionOpensAndHasItsSecondaryRefusedAtItsFirstUse) {
  TestRole role("hc1", "CONNECTION LIMIT 1");
  TestDatabase db;
  db.exec("GRANT ALL ON DATABASE \"" + db.name() + "\" TO \"" + role.name() + "\"");
  for (int i = 0; i < 2; ++i) {
    {
      Opened o(db.name(), role.name(), role.password());
      ASSERT_EQ(o.status, 0) << o.log.text;
      EXPECT_EQ(db_secondary_open(o.conn), TZE_DSN_NOT_FOUND) << o.log.text;  // a refused connect reads as 08001
      EXPECT_NE(o.log.text.find("too many connections"), std::string::npos) << o.log.text;
      EXPECT_NE(narrow(o.conn->xerr.message).find("too many connections"), std::string::npos);
      EXPECT_EQ(db_execute_ddlsql(o.conn, u"SELECT 1", 0, DB_DDL_COMMIT), 0);
    }
    EXPECT_EQ(backends_settled(db, 0), 0);
  }
  db.exec("REVOKE ALL ON DATABASE \"" + db.name() + "\" FROM \"" + role.name() + "\"");
}

// The round trips of an instance open on an installed instance: both connections, identity, the user's
// checks and the instance's start-up reads.
TEST(StmtApi, InstanceOpenRoundTrips) {
  InstanceDatabase db;
  {
    LayerConnection admin(db);
    ASSERT_TRUE(admin.connected());
    ASSERT_EQ(install_instance(admin.get()), 0) << admin.log();
  }
  const PgSettings& s = pg_settings();
  LogCapture log;
  _DB_InstanceRecord* conn = nullptr;
  ASSERT_EQ(DB_instance_open(0, 0, u16(db.name()).c_str(), u16(s.user).c_str(), u16(s.password).c_str(), nullptr, 1,
                             &conn, &log.log),
            0)
      << log.text;
  long trips = db_conn_round_trips(conn->primary.hdbc) + db_conn_round_trips(conn->secondary.hdbc);
  std::printf("instance open: %ld round trips after connecting\n", trips);
  // The user's read, with the open's COMMIT in the same flight.
  EXPECT_LE(trips, 1);
  DB_instance_close(conn);
}

// A session's open reads what its start-up reads next in the same call: its configuration and its connection id
// are then taken without a round trip of their own, and are what the separate reads give; the log files' purge
// still finds a dead session's table. An instance set up before the routine opens and reads the same, each step
// by itself.
TEST(InstanceOpenDb, ASessionsStartUpReadsComeInOneCallWhichTheStepsTake) {
  InstanceDatabase db;
  {
    LayerConnection admin(db);
    ASSERT_TRUE(admin.connected());
    ASSERT_EQ(install_instance(admin.get()), 0) << admin.log();
  }
  const PgSettings& s = pg_settings();
  db.exec("CREATE SCHEMA IF NOT EXISTS \"" + s.user + "\"");
  db.exec("UPDATE tze.server_config SET num_prop_value = 777777 WHERE prop_name = 'MAXBLOBSIZE'");
  db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, srtext, "
          "auth_name, auth_srid, object_flags) VALUES (91, -400, -400, 1e9, 0, 1, 0, 1, 'UNKNOWN', NULL, NULL, 0)");
  for (int i = 0; i < 7; ++i)
    db.exec("INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
            "minx, miny, maxx, maxy, cdate, srid, base_layer_id, minimum_id) VALUES (" + std::to_string(900 + i) +
            ", current_database(), 'o', 't" + std::to_string(i) + "', 'shape', 2, 0, 0, 0, 1, 1, 0, 91, 0, 1)");
  _DB_ServerConfigRecord expected{};
  {
    Opened plain(db.name(), s.user, s.password);  // not a session's: reads the configuration by itself
    ASSERT_EQ(plain.status, 0) << plain.log.text;
    ASSERT_EQ(DB_server_config_read(plain.conn, 0, &expected), 0) << plain.log.text;
  }
  ASSERT_EQ(expected.MAXBLOBSIZE, 777777);
  ASSERT_EQ(expected.layer_cache_size, 15);
  setenv("TZE_DATABASE", db.name().c_str(), 1);
  SV_CallbackRecord cb{};
  int server = 0;
  cb.server = &server;
  for (const bool routine : {true, false}) {
    SCOPED_TRACE(routine ? "with the routine" : "without the routine");
    if (!routine) db.exec("DROP FUNCTION tze.session_start()");
    const std::string dead = s.user + "_tze_session2147480001";
    db.exec("CREATE TABLE \"" + s.user + "\".\"" + dead + "\" (id integer)");
    const long next = std::stol(db.query("SELECT CASE WHEN is_called THEN last_value + 1 ELSE last_value END FROM "
                                         "tze.connection_id_generator").at(0));
    Opened o("", s.user, s.password, &cb);
    ASSERT_EQ(o.status, 0) << o.log.text;
    auto trips = [&] { return db_conn_round_trips(o.conn->primary.hdbc); };
    const long opened = trips();
    EXPECT_EQ(opened, routine ? 1 : 2);  // without the routine: its failed call, then the user's read
    _DB_ServerConfigRecord read{};
    ASSERT_EQ(DB_server_config_read(o.conn, 0, &read), 0) << o.log.text;
    EXPECT_EQ(std::memcmp(&read, &expected, sizeof read), 0);
    EXPECT_EQ(read.layer_cache_size, 15);
    _SM_ServerHandle* handle = nullptr;
    ASSERT_EQ(SM_server_open(o.conn, "", "/tmp", 1, 0, 0, nullptr, &handle, &o.log.log), 0) << o.log.text;
    EXPECT_EQ(SM_shared_info(handle, 28), next);
    EXPECT_EQ(trips() - opened, routine ? 0 : 2);  // the configuration and the id, each read by itself
    ASSERT_EQ(DB_log_init(o.conn), 0) << o.log.text;
    EXPECT_EQ(db.query("SELECT count(*) FROM pg_class WHERE relname = '" + dead + "'").at(0), "0") << o.log.text;
    SM_server_close(handle);
  }
  unsetenv("TZE_DATABASE");
}

TEST(InstanceChecksDb, PasswordIsVerifiedByTheServer) {
  TestRole role("hcpw");
  TestDatabase db;
  db.exec("GRANT ALL ON DATABASE \"" + db.name() + "\" TO \"" + role.name() + "\"");
  Opened o(db.name(), role.name(), role.password());
  ASSERT_EQ(o.status, 0) << o.log.text;
  EXPECT_EQ(narrow(o.conn->current_user), role.name());
  EXPECT_EQ(DB_instance_check_password(o.conn, u16(role.password()).c_str()), 0);
  EXPECT_EQ(DB_instance_check_password(o.conn, u"wrong"), -9);
  EXPECT_EQ(DB_instance_check_password(o.conn, u""), -9);
  EXPECT_EQ(DB_instance_check_dba_password(o.conn, u"anything"), -1);
}

TEST(InstanceChecksDb, RealUserIsQuotedWhenItNeedsQuotes) {
  TestDatabase db;
  std::string role = "Hc" + unique_name("q");
  admin_exec("CREATE ROLE \"" + role + "\" LOGIN PASSWORD 'pw-q1'");
  db.exec("GRANT ALL ON DATABASE \"" + db.name() + "\" TO \"" + role + "\"");
  {
    Opened o(db.name(), role, "pw-q1");
    ASSERT_EQ(o.status, 0) << o.log.text;
    EXPECT_EQ(narrow(o.conn->current_user), "\"" + role + "\"");
    // The quoted name still logs in for the password check.
    EXPECT_EQ(DB_instance_check_password(o.conn, u"pw-q1"), 0);
  }
  db.exec("REVOKE ALL ON DATABASE \"" + db.name() + "\" FROM \"" + role + "\"");
  admin_exec("DROP ROLE \"" + role + "\"");
}

TEST(InstanceChecksDb, InstanceLockWithoutVersionTableAnswersMinusOne) {
  TestDatabase db;
  const PgSettings& s = pg_settings();
  Opened o(db.name(), s.user, s.password);
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(DB_instance_lock(o.conn), -1);
  db.exec("CREATE SCHEMA IF NOT EXISTS tze; CREATE TABLE tze.version (major int); GRANT USAGE ON SCHEMA tze TO PUBLIC; "
          "GRANT ALL ON tze.version TO PUBLIC");
  db_commit_ddlsql(o.conn);  // the next request starts a new transaction
  EXPECT_EQ(DB_instance_lock(o.conn), 0);
}
