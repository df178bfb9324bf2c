// login_proof_dbtest.cpp: the routine through which listeners prove a returning client's password (warm sessions):
// what it answers for each kind of login, that only the administrator may run it, that only a superuser can make
// it, and that it stays its superuser's when the instance's objects are given to the administrator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/system_tables.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class LoginProof : public InstanceTest {
 protected:
  // The routine's answer for login on database: "verifier kind|may connect", or "<none>" without a row.
  std::string answer(const std::string& login, const std::string& database) {
    const auto rows = db.query("SELECT CASE WHEN verifier IS NULL THEN 'null' WHEN verifier LIKE 'SCRAM-SHA-256$%' "
                               "THEN 'scram' ELSE 'other' END || '|' || may_connect::text FROM tze.login_proof('" +
                               login + "', '" + database + "')");
    return rows.empty() ? "<none>" : rows[0];
  }
  std::string owner_is_superuser() {
    const auto rows = db.query("SELECT r.rolsuper::text FROM pg_proc p JOIN pg_roles r ON r.oid = p.proowner "
                               "WHERE p.oid = to_regprocedure('tze.login_proof(text,text)')");
    return rows.empty() ? "<none>" : rows[0];
  }
};

TEST_F(LoginProof, AnswersAScramVerifierAndTheRightToConnectOfLoginsThatAreNoSuperuser) {
  TestRole scram("proof_scram"), md5("proof_md5"), nologin("proof_nologin"), expired("proof_expired");
  TestRole super("proof_super", "superuser");
  admin_exec("SET password_encryption = 'md5'; ALTER ROLE \"" + md5.name() + "\" PASSWORD 'md5 pw'");
  admin_exec("ALTER ROLE \"" + nologin.name() + "\" NOLOGIN");
  admin_exec("ALTER ROLE \"" + expired.name() + "\" VALID UNTIL '2000-01-01'");
  TestDatabase closed("proof_closed", false);
  closed.exec("REVOKE CONNECT ON DATABASE \"" + closed.name() + "\" FROM PUBLIC");
  struct Case {
    const char* what;
    std::string login, database, expected;
  } cases[] = {
      {"a login with a SCRAM password", scram.name(), db.name(), "scram|true"},
      // An md5 hash is as good as the password: never handed out, so such a login's clients go to the server.
      {"a login with an md5 password", md5.name(), db.name(), "null|true"},
      {"a login whose login right was taken", nologin.name(), db.name(), "scram|false"},
      {"a login whose password expired", expired.name(), db.name(), "scram|false"},
      {"a database it may not connect to", scram.name(), closed.name(), "scram|false"},
      {"a database that takes no connections", scram.name(), "template0", "scram|false"},
      {"a superuser", super.name(), db.name(), "<none>"},
      {"no such login", "proof_nobody", db.name(), "<none>"},
      {"no such database", scram.name(), "proof_no_database", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.login, c.database), c.expected) << c.what;
}

TEST_F(LoginProof, OnlyTheAdministratorMayRunItAndOnlyASuperuserMakesIt) {
  TestRole ordinary("proof_ordinary");
  const std::string may_run = "SELECT has_function_privilege('%s', 'tze.login_proof(text,text)', 'EXECUTE')::text";
  auto runs = [&](const std::string& role) {
    std::string sql = may_run;
    sql.replace(sql.find("%s"), 2, role);
    return db.query(sql)[0];
  };
  EXPECT_EQ(runs("tze"), "true");
  EXPECT_EQ(runs(ordinary.name()), "false");
  EXPECT_EQ(db.query("SELECT (prosecdef AND proconfig = '{\"search_path=pg_catalog, pg_temp\"}')::text FROM pg_proc "
                     "WHERE oid = to_regprocedure('tze.login_proof(text,text)')"),
            std::vector<std::string>{"true"});
  EXPECT_EQ(owner_is_superuser(), "true");

  // Giving the instance's objects to the administrator leaves it its superuser's: tze could read no password.
  EXPECT_EQ(db_schema_give_to_admin(c.get()), 0) << c.log();
  EXPECT_EQ(owner_is_superuser(), "true");

  // A login that is no superuser makes nothing; a superuser makes it again.
  db.exec("DROP FUNCTION tze.login_proof(text, text)");
  db.exec("GRANT CREATE ON SCHEMA tze TO \"" + ordinary.name() + "\"");
  {
    LayerConnection other(db, ordinary.name(), ordinary.password());
    ASSERT_TRUE(other.connected()) << other.log();
    EXPECT_EQ(db_login_proof_create(other.get()), TZE_NO_PERMISSIONS);
  }
  db.exec("REVOKE CREATE ON SCHEMA tze FROM \"" + ordinary.name() + "\"");
  EXPECT_EQ(owner_is_superuser(), "<none>");
  EXPECT_EQ(db_login_proof_create(c.get()), 0) << c.log();
  EXPECT_EQ(owner_is_superuser(), "true");
  EXPECT_EQ(runs("tze"), "true");
  EXPECT_EQ(runs(ordinary.name()), "false");
}

}  // namespace
