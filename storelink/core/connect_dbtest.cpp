// connect_dbtest.cpp: the two connections against the private cluster (the secondary opened on its first use, the
// primary standing in for it while asked), and how failed connects read.
#include "core/connect.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "core/cli_record.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "core/stmt_api.h"
#include "test_connection.h"
#include "test_deadline.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// The backend pid of the current connection, read through a statement record.
int backend_pid(_DB_InstanceRecord* conn) {
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  SQLINTEGER pid = 0;
  EXPECT_EQ(db_cli_prepare_stmt(&rec, u"SELECT pg_backend_pid()"), 0);
  EXPECT_EQ(db_cli_define_by_pos(&rec, SQL_C_SLONG, &pid, 0, nullptr), 0);
  EXPECT_EQ(db_cli_execute_stmt(&rec, 1), 0);
  EXPECT_EQ(db_cli_fetch(&rec), 0);
  db_cli_free(&rec);
  return pid;
}

int connect_code(const TestDatabase& db, const std::string& user, const std::string& password,
                 const std::u16string& database) {
  LogCapture capture;
  auto* conn = static_cast<_DB_InstanceRecord*>(calloc(1, sizeof(_DB_InstanceRecord)));
  conn->errlog = &capture.log;
  conn->brokered = 1;
  std::u16string own = u16(db.name());
  std::copy(own.begin(), own.end(), conn->database_name);
  char16_t name[DB_DATABASE_LEN] = {0};
  std::copy(database.begin(), database.end(), name);
  std::u16string u = u16(user), p = u16(password);
  _DB_OdbcErrorRecord r = db_connect(conn, u.c_str(), p.c_str(), name);
  int code = (r.code == 0 || r.code == 1) ? 0 : db_connect_failure_code(&r, conn->errlog);
  if (code == 0) db_disconnect(conn);
  db_release_handles(conn);
  free(conn);
  // A failure reported by the server leaves its text in the log; the password never does.
  EXPECT_EQ(capture.text.find(password.empty() ? "\x01" : password), std::string::npos);
  return code;
}

// The SCRAM-SHA-256 secret PostgreSQL stores for password, with `rounds` hashing rounds and a fixed salt: given
// as a role's password, the server keeps it as it is, and a client logging in derives its key in as many rounds.
std::string scram_secret(const std::string& password, int rounds) {
  const unsigned char salt[16] = {'p', 'e', 'l', 'm', 'a', 'r', '-', 's', 'l', 'o', 'w', '-', 's', 'a', 'l', 't'};
  unsigned char salted[32], client[32], stored[32], server[32];
  unsigned int len = 0;
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt, sizeof salt, rounds, EVP_sha256(), sizeof salted,
                    salted);
  HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>("Client Key"), 10, client, &len);
  SHA256(client, sizeof client, stored);
  HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>("Server Key"), 10, server, &len);
  auto base64 = [](const unsigned char* bytes, int n) {
    std::string out(size_t(4 * ((n + 2) / 3)), '\0');
    out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, n)));
    return out;
  };
  return "SCRAM-SHA-256$" + std::to_string(rounds) + ":" + base64(salt, sizeof salt) + "$" +
         base64(stored, sizeof stored) + ":" + base64(server, sizeof server);
}

}  // namespace

// The client backends on the test's database other than the test's own session (an autovacuum worker on a new
// table is none of the connection's).
int backends(TestDatabase& db) {
  return std::stoi(db.query("select count(*) from pg_stat_activity where datname = current_database() "
                            "and backend_type = 'client backend' and pid <> pg_backend_pid()")[0]);
}

// pid, lock_timeout and search_path of the connection a statement on `which` runs on, in its transaction.
std::vector<std::string> settings(_DB_InstanceRecord* conn, db::On which) {
  db::Statement st(conn, which);
  st.prepare(u"SELECT pg_backend_pid()::text, current_setting('lock_timeout'), current_setting('search_path')");
  if (st.fetch_one() != 0) return {};
  return {narrow(st.text(1).c_str()), narrow(st.text(2).c_str()), narrow(st.text(3).c_str())};
}

TEST(Connect, ThePrimaryOpensAloneAndTheSecondaryOnItsFirstUse) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected()) << narrow(conn.result().message);
  EXPECT_EQ(conn->current.hdbc, conn->primary.hdbc);
  EXPECT_TRUE(conn->secondary.hdbc == SQL_NULL_HDBC);
  EXPECT_EQ(conn->driver_info_read, 1);
  EXPECT_EQ(narrow(conn->literal_prefix), "'");
  // The capability checks find what the layer provides: a connect logs no warning.
  EXPECT_EQ(conn.log(), "");
  EXPECT_EQ(backends(db), 1);
  // Ending the transaction of a secondary never opened opens nothing.
  EXPECT_EQ(db_commit_ddlsql2(conn.get()), 0);
  EXPECT_EQ(db_rollback_ddlsql2(conn.get()), 0);
  EXPECT_TRUE(conn->secondary.hdbc == SQL_NULL_HDBC);

  // Autocommit is off: a statement leaves its transaction open on either connection.
  const std::vector<std::string> primary = settings(conn.get(), db::On::Primary);
  ASSERT_EQ(primary.size(), 3u);
  EXPECT_EQ(db_conn_in_transaction(conn->primary.hdbc), 1);
  // The first statement on the secondary opens it, with the primary's settings and a finite lock wait.
  const std::vector<std::string> secondary = settings(conn.get(), db::On::Secondary);
  ASSERT_EQ(secondary.size(), 3u) << narrow(conn->xerr.message);
  EXPECT_EQ(conn->current.hdbc, conn->primary.hdbc);
  EXPECT_EQ(db_conn_in_transaction(conn->secondary.hdbc), 1);
  EXPECT_NE(primary[0], secondary[0]);
  EXPECT_EQ(primary[1], "0");
  EXPECT_EQ(secondary[1], "1min");
  EXPECT_EQ(primary[2], secondary[2]);
  EXPECT_EQ(backends(db), 2);
  // Later uses keep it.
  EXPECT_EQ(settings(conn.get(), db::On::Secondary), secondary);
  EXPECT_EQ(backends(db), 2);
}

// While the primary stands in for the secondary, the secondary's work runs there with the secondary's lock wait,
// and nothing else opens; with the phase over, the primary waits as before and the next use opens the secondary.
TEST(Connect, ThePrimaryStandsInForTheSecondaryOnlyWhileAskedAndWithItsLockWait) {
  TestDatabase db;
  db.exec("create table t (n integer)");
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
  // The phase begins with the primary's transaction committed.
  ASSERT_EQ(db_secondary_on_primary(conn.get(), 1), 0);
  EXPECT_EQ(db.query("select n from t"), std::vector<std::string>{"1"});
  const std::vector<std::string> primary = settings(conn.get(), db::On::Primary);
  const std::vector<std::string> stand_in = settings(conn.get(), db::On::Secondary);
  ASSERT_EQ(stand_in.size(), 3u);
  EXPECT_EQ(stand_in[0], primary[0]);
  EXPECT_EQ(stand_in[1], "1min");
  ASSERT_EQ(db_execute_ddlsql2(conn.get(), u"INSERT INTO t VALUES (2)", 1, DB_DDL_NO_COMMIT), 0);
  ASSERT_EQ(db_commit_ddlsql2(conn.get()), 0);
  EXPECT_EQ(db.query("select n from t order by n"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(conn->secondary.hdbc == SQL_NULL_HDBC);
  EXPECT_EQ(backends(db), 1);

  ASSERT_EQ(db_secondary_on_primary(conn.get(), 0), 0);
  EXPECT_EQ(settings(conn.get(), db::On::Primary)[1], "0");
  const std::vector<std::string> secondary = settings(conn.get(), db::On::Secondary);
  ASSERT_EQ(secondary.size(), 3u);
  EXPECT_NE(secondary[0], primary[0]);
  EXPECT_EQ(backends(db), 2);
  // With the secondary open, asking for the stand-in changes nothing.
  ASSERT_EQ(db_secondary_on_primary(conn.get(), 1), 0);
  EXPECT_EQ(settings(conn.get(), db::On::Secondary)[0], secondary[0]);
  ASSERT_EQ(db_secondary_on_primary(conn.get(), 0), 0);
}

// A secondary the server refuses: the statement that needed it fails with the server's words and the primary
// goes on; the next use tries again.
TEST(Connect, ASecondaryThatCannotOpenFailsItsUseWithTheServersWordsAndIsTriedAgain) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  admin_exec("ALTER DATABASE \"" + db.name() + "\" ALLOW_CONNECTIONS false");
  {
    db::Statement st(conn.get(), db::On::Secondary);
    st.prepare(u"SELECT 1");
    EXPECT_EQ(st.fetch_one(), TZE_DBMS_ERROR);
  }
  EXPECT_NE(narrow(conn->xerr.message).find("not currently accepting connections"), std::string::npos)
      << narrow(conn->xerr.message);
  EXPECT_TRUE(conn->secondary.hdbc == SQL_NULL_HDBC);
  EXPECT_EQ(conn->current.hdbc, conn->primary.hdbc);
  EXPECT_NE(db_execute_ddlsql2(conn.get(), u"SELECT 1", 0, DB_DDL_NO_COMMIT), 0);
  // The open itself answers as the instance open's connect does for the same refusal.
  const PgSettings& s = pg_settings();
  const int refused = connect_code(db, s.user, s.password, u16(db.name()));
  EXPECT_NE(refused, 0);
  EXPECT_EQ(db_secondary_open(conn.get()), refused);
  EXPECT_NE(conn.log().find("could not be opened"), std::string::npos);
  EXPECT_EQ(settings(conn.get(), db::On::Primary).size(), 3u);
  admin_exec("ALTER DATABASE \"" + db.name() + "\" ALLOW_CONNECTIONS true");
  EXPECT_EQ(settings(conn.get(), db::On::Secondary).size(), 3u) << narrow(conn->xerr.message);
  EXPECT_TRUE(conn->secondary.hdbc != SQL_NULL_HDBC);
}

TEST(Connect, SecondaryCommitsIndependentlyOfThePrimary) {
  TestDatabase db;
  db.exec("create table t (n integer)");
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  // Uncommitted on the primary, committed on the secondary.
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
  ASSERT_EQ(db_execute_ddlsql2(conn.get(), u"INSERT INTO t VALUES (2)", 1, DB_DDL_NO_COMMIT), 0);
  EXPECT_EQ(conn->current.hdbc, conn->primary.hdbc);
  ASSERT_EQ(db_commit_ddlsql2(conn.get()), 0);
  EXPECT_EQ(conn->current.hdbc, conn->primary.hdbc);
  EXPECT_EQ(db.query("select n from t order by n"), std::vector<std::string>{"2"});
  ASSERT_EQ(db_rollback_ddlsql(conn.get()), 0);
  EXPECT_EQ(db.query("select n from t order by n"), std::vector<std::string>{"2"});
  ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (3)", 1, DB_DDL_COMMIT), 0);
  EXPECT_EQ(db.query("select n from t order by n"), (std::vector<std::string>{"2", "3"}));
}

TEST(Connect, FailedConnectsMapToLoginAndDatabaseNameCodes) {
  TestDatabase db;
  TestRole role("r", "nosuperuser");
  const PgSettings& s = pg_settings();
  std::u16string own = u16(db.name());
  EXPECT_EQ(connect_code(db, s.user, s.password, own), 0);
  // The database name compares without regard to case.
  std::u16string upper = own;
  for (char16_t& c : upper)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  EXPECT_EQ(connect_code(db, s.user, s.password, upper), 0);
  EXPECT_EQ(connect_code(db, s.user, "wrong-password", own), TZE_INVALID_USER);
  EXPECT_EQ(connect_code(db, "no_such_role_x", "Secret-Xyz-123", own), TZE_INVALID_USER);
  EXPECT_EQ(connect_code(db, s.user, s.password, u"other"), TZE_INVALID_DATABASE);
  EXPECT_EQ(connect_code(db, "", "", own), TZE_INVALID_USER);  // brokered sessions need a user
}

// The first connection is handed out as soon as it is open while the others still connect; each outcome is
// its own, and the rest is waited for on every path.
TEST(Connect, FirstConnectionIsReadyBeforeTheRestAndEachOutcomeIsItsOwn) {
  TestDatabase db;
  const PgSettings& s = pg_settings();
  struct Case {
    const char* what;
    bool first_ok, second_ok;  // which one gets the right password
  };
  const std::string wrong = "wrong-password";
  const Case cases[] = {
      {"both open", true, true},
      {"the second is refused", true, false},
      {"the first is refused", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string dbname = db.name();
    const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
    const char* first[] = {s.host.c_str(), s.port.c_str(), dbname.c_str(), s.user.c_str(),
                           (k.first_ok ? s.password : wrong).c_str(), "disable", nullptr};
    const char* second[] = {s.host.c_str(), s.port.c_str(), dbname.c_str(), s.user.c_str(),
                            (k.second_ok ? s.password : wrong).c_str(), "disable", nullptr};
    DB_PgConnParams params[2] = {{keys, first}, {keys, second}};
    SQLHDBC conns[2] = {SQL_NULL_HDBC, SQL_NULL_HDBC};
    DB_PgPendingOpen* pending = nullptr;
    EXPECT_EQ(db_conn_open_first(params, 2, conns, &pending) == SQL_SUCCESS, k.first_ok);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(db_conn_lost(conns[0]), k.first_ok ? 0 : 1);
    if (k.first_ok) { EXPECT_GT(db_conn_server_version_num(conns[0]), 0) << "usable before the rest is in"; }
    EXPECT_EQ(db_conn_open_rest(pending) == SQL_SUCCESS, k.second_ok);
    EXPECT_EQ(db_conn_lost(conns[1]), k.second_ok ? 0 : 1);
    for (SQLHDBC c : conns) db_conn_free(c);
  }
}

// The connects left going after the first is handed out reach their ends by themselves, while the caller
// works on the first. The second logs in as a role whose stored password secret asks for 500,000 hashing
// rounds, so its client side takes half a second or more: the first must be handed out before that exchange
// ends (the exchange is not done in the caller's way), and the second must then become ready for queries
// without the caller asking for it (the exchange is not left waiting for the caller).
TEST(Connect, TheRestConnectWhileTheCallerWorksOnTheFirst) {
  TestDatabase db;
  TestRole slow("hslow");
  const std::string password = slow.password();
  admin_exec("ALTER ROLE \"" + slow.name() + "\" PASSWORD '" + scram_secret(password, 500000) + "'");
  db.exec("GRANT CONNECT ON DATABASE \"" + db.name() + "\" TO \"" + slow.name() + "\"");
  const PgSettings& s = pg_settings();
  const std::string dbname = db.name();
  const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
  const char* first[] = {s.host.c_str(), s.port.c_str(), dbname.c_str(), s.user.c_str(), s.password.c_str(),
                         "disable", nullptr};
  const char* second[] = {s.host.c_str(), s.port.c_str(), dbname.c_str(), slow.name().c_str(), password.c_str(),
                          "disable", nullptr};
  DB_PgConnParams params[2] = {{keys, first}, {keys, second}};
  SQLHDBC conns[2] = {SQL_NULL_HDBC, SQL_NULL_HDBC};
  DB_PgPendingOpen* pending = nullptr;
  // A backend shows its role and an idle state only once its start-up is through.
  const std::string ready = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + dbname + "' AND usename = '" +
                            slow.name() + "' AND state = 'idle'";
  ASSERT_EQ(db_conn_open_first(params, 2, conns, &pending), SQL_SUCCESS);
  EXPECT_EQ(db.query(ready), std::vector<std::string>{"0"}) << "the first waited for the second's exchange";
  EXPECT_TRUE(eventually([&] { return db.query(ready) == std::vector<std::string>{"1"}; }, 30000))
      << "the second's exchange waited for the caller";
  EXPECT_EQ(db_conn_open_rest(pending), SQL_SUCCESS);
  EXPECT_EQ(db_conn_lost(conns[1]), 0);
  for (SQLHDBC c : conns) db_conn_free(c);
  db.exec("REVOKE CONNECT ON DATABASE \"" + db.name() + "\" FROM \"" + slow.name() + "\"");
}

TEST(Connect, UnknownDatabaseIsDataSourceNotFound) {
  TestDatabase db;
  const PgSettings& s = pg_settings();
  // The record's own database is one the server does not have.
  LogCapture capture;
  auto* conn = static_cast<_DB_InstanceRecord*>(calloc(1, sizeof(_DB_InstanceRecord)));
  conn->errlog = &capture.log;
  std::u16string missing = u"no_such_database_x";
  std::copy(missing.begin(), missing.end(), conn->database_name);
  char16_t name[DB_DATABASE_LEN] = {0};
  std::copy(missing.begin(), missing.end(), name);
  std::u16string u = u16(s.user), p = u16(s.password);
  _DB_OdbcErrorRecord r = db_connect(conn, u.c_str(), p.c_str(), name);
  EXPECT_EQ(db_connect_failure_code(&r, conn->errlog), TZE_DSN_NOT_FOUND);
  EXPECT_EQ(conn->xerr.code, TZE_DBMS_ERROR);  // reported through the connection too
  EXPECT_NE(capture.text.find("TZE_Database Error"), std::string::npos);
  db_release_handles(conn);
  free(conn);
}

TEST(Connect, EmptyDatabaseNameTakesTheEnvironmentDefault) {
  TestDatabase db;
  const PgSettings& s = pg_settings();
  setenv("TZE_DATABASE", db.name().c_str(), 1);
  LogCapture capture;
  auto* conn = static_cast<_DB_InstanceRecord*>(calloc(1, sizeof(_DB_InstanceRecord)));
  conn->errlog = &capture.log;
  char16_t name[DB_DATABASE_LEN] = {0};
  std::u16string u = u16(s.user), p = u16(s.password);
  _DB_OdbcErrorRecord r = db_connect(conn, u.c_str(), p.c_str(), name);
  unsetenv("TZE_DATABASE");
  EXPECT_TRUE(r.code == 0 || r.code == 1) << narrow(r.message);
  EXPECT_EQ(narrow(name), db.name());
  db_disconnect(conn);
  db_release_handles(conn);
  free(conn);
}

TEST(Connect, OverLongDefaultDatabaseIsRefusedNotReplaced) {
  TestDatabase db;
  const PgSettings& s = pg_settings();
  // Longer than the layer's name buffer and than the server's 63 bytes: never cut, never "tze".
  const std::string name = db.name() + std::string(70, 'x');
  setenv("TZE_DATABASE", name.c_str(), 1);
  LogCapture capture;
  auto* conn = static_cast<_DB_InstanceRecord*>(calloc(1, sizeof(_DB_InstanceRecord)));
  conn->errlog = &capture.log;
  char16_t database[DB_DATABASE_LEN] = {0};
  std::u16string u = u16(s.user), p = u16(s.password);
  _DB_OdbcErrorRecord r = db_connect(conn, u.c_str(), p.c_str(), database);
  char16_t alone[DB_DATABASE_LEN] = {0};
  int status = db_default_database(alone, nullptr);
  unsetenv("TZE_DATABASE");
  EXPECT_EQ(r.code, TZE_INVALID_DATABASE);
  EXPECT_EQ(status, TZE_INVALID_DATABASE);
  EXPECT_EQ(alone[0], 0);
  EXPECT_TRUE(conn->primary.hdbc == SQL_NULL_HDBC) << "nothing is connected";
  EXPECT_NE(capture.text.find("TZE_DATABASE is longer than"), std::string::npos) << capture.text;
  db_release_handles(conn);
  free(conn);
}

TEST(Connect, EmptyPasswordIsRefusedBeforeConnectingUnlessTheServerChecksTheOsUser) {
  TestDatabase db;
  const PgSettings& s = pg_settings();
  struct Case {
    bool os_authentication;
    int brokered;
    int code;
  };
  // Without operating-system authentication the cluster's password in this process's environment, where
  // libpq would take it for the empty one, is never reached. With it the connect goes ahead in an
  // environment without PG* variables (a session's), and the server, which wants a password over TCP, says no.
  for (const Case& c : {Case{false, 1, TZE_INVALID_USER}, Case{false, 0, TZE_INVALID_USER},
                        Case{true, 0, TZE_INVALID_USER}}) {
    if (c.os_authentication) {
      setenv("TZE_DBOSAUTH", "1", 1);
      unsetenv("PGPASSWORD");
    } else {
      setenv("PGPASSWORD", s.password.c_str(), 1);
    }
    LogCapture capture;
    auto* conn = static_cast<_DB_InstanceRecord*>(calloc(1, sizeof(_DB_InstanceRecord)));
    conn->errlog = &capture.log;
    conn->brokered = c.brokered;
    std::u16string own = u16(db.name());
    std::copy(own.begin(), own.end(), conn->database_name);
    char16_t name[DB_DATABASE_LEN] = {0};
    std::copy(own.begin(), own.end(), name);
    std::u16string u = u16(s.user);
    _DB_OdbcErrorRecord r = db_connect(conn, u.c_str(), u"", name);
    unsetenv("TZE_DBOSAUTH");
    int code = (r.code == 0 || r.code == 1) ? 0 : db_connect_failure_code(&r, conn->errlog);
    EXPECT_EQ(code, c.code) << c.os_authentication << c.brokered;
    bool refused_early = capture.text.find("A password is required") != std::string::npos;
    EXPECT_EQ(refused_early, !c.os_authentication) << capture.text;
    if (code == 0) db_disconnect(conn);
    db_release_handles(conn);
    free(conn);
  }
  setenv("PGPASSWORD", s.password.c_str(), 1);
}

TEST(Connect, EndedBackendsAreFoundLostWithoutARoundTrip) {
  TestDatabase db;
  db.exec("create table t (n integer)");
  // Either connection ending is enough; with the primary gone its open transaction cannot commit.
  for (bool primary_too : {false, true}) {
    LayerConnection conn(db);
    ASSERT_TRUE(conn.connected());
    ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (1)", 1, DB_DDL_NO_COMMIT), 0);
    int primary = backend_pid(conn.get());
    ASSERT_EQ(db_secondary_open(conn.get()), 0);
    conn->current = conn->secondary;
    int secondary = backend_pid(conn.get());
    conn->current = conn->primary;
    EXPECT_EQ(db_connection_lost(conn.get()), 0);
    std::string pids = std::to_string(secondary) + (primary_too ? "," + std::to_string(primary) : "");
    admin_exec("select pg_terminate_backend(pid) from pg_stat_activity where pid in (" + pids + ")");
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = admin_query("select count(*) from pg_stat_activity where pid in (" + pids + ")") ==
             std::vector<std::string>{"0"};
      if (!gone) usleep(20000);
    }
    ASSERT_TRUE(gone);
    long trips = db_conn_round_trips(conn->primary.hdbc) + db_conn_round_trips(conn->secondary.hdbc);
    // A backend leaves pg_stat_activity a moment before its socket closes; the probe finds the close once it came.
    int lost = 0;
    eventually([&] { return (lost = db_connection_lost(conn.get())) != 0; }, 5000);
    EXPECT_EQ(lost, 1) << primary_too;
    EXPECT_EQ(db_conn_round_trips(conn->primary.hdbc) + db_conn_round_trips(conn->secondary.hdbc), trips);
    EXPECT_EQ(db_commit_ddlsql2(conn.get()), TZE_DBMS_CONNECTION_LOST);
    if (primary_too) {
      EXPECT_EQ(db_commit_ddlsql(conn.get()), TZE_DBMS_CONNECTION_LOST);
    } else {
      EXPECT_EQ(db_rollback_ddlsql(conn.get()), 0);
    }
  }
  EXPECT_EQ(db.query("select count(*) from t"), std::vector<std::string>{"0"});
}

TEST(Connect, DisconnectCommitsAndLeavesNoBackend) {
  TestDatabase db;
  db.exec("create table t (n integer)");
  {
    LayerConnection conn(db);
    ASSERT_TRUE(conn.connected());
    ASSERT_EQ(db_execute_ddlsql(conn.get(), u"INSERT INTO t VALUES (7)", 1, DB_DDL_NO_COMMIT), 0);
    _DB_OdbcErrorRecord r = db_disconnect(conn.get());
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(conn->primary.hdbc == SQL_NULL_HDBC);
    EXPECT_TRUE(conn->secondary.hdbc == SQL_NULL_HDBC);
  }
  EXPECT_EQ(db.query("select n from t"), std::vector<std::string>{"7"});
  // A backend leaves the activity view when it has seen its client go, a moment after the disconnect returns.
  EXPECT_TRUE(eventually([&] { return backends(db) == 0; })) << backends(db);
}
