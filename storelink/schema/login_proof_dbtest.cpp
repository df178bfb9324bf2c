// login_proof_dbtest.cpp: the routines through which listeners prove a returning client's password (warm sessions):
// what they answer for each kind of login, that they hand out no key, that only the administrator may run them,
// that only a superuser can make them, and that they stay their superuser's when the instance's objects are given
// to the administrator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/system_tables.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// tze.login_proof as an earlier release made it: the whole verifier to any caller.
constexpr const char* kVerifierForm =
    "CREATE FUNCTION tze.login_proof(login text, database text) RETURNS TABLE (verifier text, may_connect boolean) "
    "LANGUAGE sql SECURITY DEFINER AS $$ SELECT rolpassword, true FROM pg_authid WHERE rolname = login $$; "
    "GRANT EXECUTE ON FUNCTION tze.login_proof(text, text) TO tze";

// A text as an SQL literal.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class LoginProof : public InstanceTest {
 protected:
  // The routine's answer for login on database: "salt kind|may connect" ("scram" when the iteration count and
  // the salt are the verifier's), or "<none>" without a row.
  std::string answer(const std::string& login, const std::string& database) {
    const auto rows = db.query(
        "SELECT CASE WHEN p.salt IS NULL AND p.iterations IS NULL THEN 'null' WHEN a.rolpassword LIKE "
        "'SCRAM-SHA-256$' || p.iterations || ':' || p.salt || '$%' THEN 'scram' ELSE 'other' END || '|' || "
        "p.may_connect::text FROM tze.login_proof('" + login + "', '" + database + "') p, pg_authid a "
        "WHERE a.rolname = '" + login + "'");
    return rows.empty() ? "<none>" : rows[0];
  }
  // A part of login's stored SCRAM verifier: 1 the StoredKey, 2 the ServerKey.
  std::string key(const std::string& login, int part) {
    return db.query("SELECT split_part(split_part(rolpassword, '$', 3), ':', " + std::to_string(part) +
                    ") FROM pg_authid WHERE rolname = '" + login + "'")[0];
  }
  // "true" when both routines are there and a superuser's, "<none>" when neither is.
  std::string owner_is_superuser() {
    return db.query("SELECT CASE count(*) WHEN 0 THEN '<none>' WHEN 2 THEN bool_and(r.rolsuper)::text ELSE 'one of "
                    "two' END FROM pg_proc p JOIN pg_roles r ON r.oid = p.proowner WHERE p.oid IN "
                    "(to_regprocedure('tze.login_proof(text,text)'), "
                    "to_regprocedure('tze.login_proof_check(text,text,text)'))")[0];
  }
};

TEST_F(LoginProof, AnswersTheSaltAndTheRightToConnectOfLoginsThatAreNoSuperuser) {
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

// A member of tze (the listener's administrator) reads no login's verifier, through the routines or the
// catalogue; the check answers true for the login's own StoredKey alone, and only while the login may connect.
TEST_F(LoginProof, AMemberOfTzeReadsNoKeyAndOnlyTheLoginsStoredKeyIsAccepted) {
  TestRole scram("proof_key"), other("proof_other"), nologin("proof_shut"), member("proof_member");
  TestRole super("proof_keysuper", "superuser");
  admin_exec("GRANT tze TO \"" + member.name() + "\"");
  admin_exec("ALTER ROLE \"" + nologin.name() + "\" NOLOGIN");
  const std::string stored = key(scram.name(), 1), server = key(scram.name(), 2);
  ASSERT_EQ(stored.size(), 44u) << stored;
  std::string changed = stored;
  changed[0] = changed[0] == 'A' ? 'B' : 'A';

  AdminSession as_member(db.name());
  ASSERT_TRUE(as_member.attempt("SET ROLE \"" + member.name() + "\""));
  // The earlier form's read of the verifier fails, and so does the catalogue's.
  EXPECT_FALSE(as_member.attempt("SELECT verifier FROM tze.login_proof('" + scram.name() + "', '" + db.name() + "')"));
  EXPECT_FALSE(as_member.attempt("SELECT rolpassword FROM pg_authid"));
  const auto seen = as_member.query("SELECT p::text FROM tze.login_proof('" + scram.name() + "', '" + db.name() +
                                    "') p");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].find(stored), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].find(server), std::string::npos) << seen[0];

  struct Case {
    const char* what;
    std::string login, database, key, expected;
  } cases[] = {
      {"its StoredKey", scram.name(), db.name(), stored, "true"},
      {"its ServerKey", scram.name(), db.name(), server, "false"},
      {"a key one character off", scram.name(), db.name(), changed, "false"},
      {"another login's key", scram.name(), db.name(), key(other.name(), 1), "false"},
      {"no key", scram.name(), db.name(), "", "false"},
      {"a key of no form", scram.name(), db.name(), "'); --", "false"},
      {"its key, with no right to log in", nologin.name(), db.name(), key(nologin.name(), 1), "false"},
      {"its key, on a database it may not connect to", scram.name(), "template0", stored, "false"},
      {"a superuser's own key", super.name(), db.name(), key(super.name(), 1), "false"},
      {"no such login", "proof_nobody", db.name(), stored, "false"},
  };
  for (const Case& c : cases) {
    const auto rows = as_member.query("SELECT tze.login_proof_check(" + quote(c.login) + ", " + quote(c.database) +
                                      ", " + quote(c.key) + ")::text");
    EXPECT_EQ(rows, std::vector<std::string>{c.expected}) << c.what;
  }
}

TEST_F(LoginProof, OnlyTheAdministratorMayRunThemAndOnlyASuperuserMakesThem) {
  TestRole ordinary("proof_ordinary");
  // Whether role may run each routine: "<login_proof>/<login_proof_check>".
  auto runs = [&](const std::string& role) {
    return db.query("SELECT has_function_privilege('" + role + "', 'tze.login_proof(text,text)', 'EXECUTE')::text "
                    "|| '/' || has_function_privilege('" + role + "', 'tze.login_proof_check(text,text,text)', "
                    "'EXECUTE')::text")[0];
  };
  EXPECT_EQ(runs("tze"), "true/true");
  EXPECT_EQ(runs(ordinary.name()), "false/false");
  EXPECT_EQ(db.query("SELECT bool_and(prosecdef AND proconfig = '{\"search_path=pg_catalog, pg_temp\"}')::text || "
                     "count(*) FROM pg_proc WHERE oid IN (to_regprocedure('tze.login_proof(text,text)'), "
                     "to_regprocedure('tze.login_proof_check(text,text,text)'))"),
            std::vector<std::string>{"true2"});
  EXPECT_EQ(owner_is_superuser(), "true");

  // Giving the instance's objects to the administrator leaves them their superuser's: tze could read no password.
  EXPECT_EQ(db_schema_give_to_admin(c.get()), 0) << c.log();
  EXPECT_EQ(owner_is_superuser(), "true");

  // A login that is no superuser makes nothing; a superuser makes them again.
  db.exec("DROP FUNCTION tze.login_proof(text, text); DROP FUNCTION tze.login_proof_check(text, text, text)");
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
  EXPECT_EQ(runs("tze"), "true/true");
  EXPECT_EQ(runs(ordinary.name()), "false/false");

  // An earlier release's routine that answered whole verifiers is replaced.
  db.exec(std::string("DROP FUNCTION tze.login_proof(text, text); ") + kVerifierForm);
  EXPECT_EQ(db_login_proof_create(c.get()), 0) << c.log();
  EXPECT_EQ(db.query("SELECT array_to_string(proargnames, ',') FROM pg_proc WHERE oid = "
                     "to_regprocedure('tze.login_proof(text,text)')"),
            std::vector<std::string>{"login,database,iterations,salt,may_connect"});
}

// A login that is no superuser cannot make the routines; a member of tze (which owns the schema) drops an earlier
// release's verifier form all the same, and there is nothing to drop once it is gone.
TEST_F(LoginProof, AMemberOfTzeDropsTheEarlierVerifierForm) {
  TestRole member("proof_dropper");
  admin_exec("GRANT tze TO \"" + member.name() + "\"");
  ASSERT_EQ(db_schema_give_to_admin(c.get()), 0) << c.log();
  db.exec(std::string("DROP FUNCTION tze.login_proof(text, text); ") + kVerifierForm);
  LayerConnection as_member(db, member.name(), member.password());
  ASSERT_TRUE(as_member.connected()) << as_member.log();
  EXPECT_EQ(db_login_proof_create(as_member.get()), TZE_NO_PERMISSIONS);
  EXPECT_EQ(db_login_proof_drop_verifier_form(as_member.get()), 0) << as_member.log();
  EXPECT_EQ(owner_is_superuser(), "one of two");  // the check routine, which answers no key, stays
  EXPECT_EQ(db_login_proof_drop_verifier_form(as_member.get()), 0) << as_member.log();
}

}  // namespace
