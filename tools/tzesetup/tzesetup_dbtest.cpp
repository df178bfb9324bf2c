// tzesetup_dbtest.cpp: the administration program against the test cluster: a set-up, a second one that
// finds the instance current, DBTUNE written out and read back, the version tables' constraints enforced and
// dropped, the state tree diagnosed and repaired by the administrator of an instance the cluster's login set up,
// a password file it refuses, and what each run prints.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_connection.h"
#include "testdb.h"
#include "tzesetup_run.h"

namespace pelmar::testing {
namespace {

// What a run that did its work never prints: errors of steps that went well, the caches' statistics of every
// closed connection, a database error without its text.
::testing::AssertionResult prints_no_false_alarm(const TzesetupResult& r) {
  static const char* const kAlarms[] = {"ERROR", "already exists", "Cursor", "Describe Cache", "\nDBMS error ("};
  for (const char* alarm : kAlarms)
    if (r.output.find(alarm) != std::string::npos)
      return ::testing::AssertionFailure() << "\"" << alarm << "\" in:\n" << r.output;
  return ::testing::AssertionSuccess();
}

// The instance's administrator "tze" logs in with the cluster login's password, as the tests' administrators do.
void give_tze_a_login() {
  std::string quoted;
  for (char ch : pg_settings().password) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  admin_exec("DO $$ BEGIN PERFORM pg_advisory_xact_lock(hashtext('pelmar tests: tze role')); "
             "ALTER ROLE tze LOGIN PASSWORD '" + quoted + "'; END $$");
}

class TzesetupProgram : public ::testing::Test {
 protected:
  TzesetupProgram() {
    std::filesystem::create_directories(home / "etc");
    std::ofstream(pw) << pg_settings().password << "\n";
  }
  ~TzesetupProgram() override { std::filesystem::remove_all(home); }
  void SetUp() override { ASSERT_EQ(chmod(pw.c_str(), 0600), 0); }

  // A command with the instance's options, as the cluster's login or as `user`.
  std::vector<std::string> with(std::vector<std::string> head, const std::string& user = pg_settings().user) const {
    head.insert(head.end(), {"--home", home.string(), "--service", db.name(), "--database", db.name(), "--user", user,
                             "--password-file", pw});
    return head;
  }

  TestDatabase db{"tzesetup"};
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tzesetup_" + std::to_string(getpid()) + "_" + unique_name("h"));
  const std::string pw = (home / "etc" / "admin.pw").string();
};

TEST_F(TzesetupProgram, SetsUpAnInstanceAndMovesItsDbtuneKeywords) {
  TzesetupResult r = run_tzesetup(with({"setup"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("DBTUNE table created...\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Successfully installed Pelmar."), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(pg_settings().password), std::string::npos) << "the password was printed";
  EXPECT_TRUE(prints_no_false_alarm(r));
  EXPECT_EQ(db.query("SELECT release FROM tze.version"), std::vector<std::string>{"92011"});

  // The second set-up names the home relative to the working directory (by a link there, a name that means
  // nothing from inside the home): its steps after the first run from inside the home.
  const std::filesystem::path link = home.filename();
  std::filesystem::create_directory_symlink(home, link);
  std::vector<std::string> again = with({"setup"});
  for (size_t i = 0; i + 1 < again.size(); ++i)
    if (again[i] == "--home") again[i + 1] = link.string();
  r = run_tzesetup(again);
  std::filesystem::remove(link);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Pelmar is already at an acceptable release"), std::string::npos) << r.output;
  EXPECT_TRUE(prints_no_false_alarm(r));

  r = run_tzesetup(with({"release"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Instance release: 9.2.0 (92011), lowest server release 92005\n"), std::string::npos)
      << r.output;
  EXPECT_TRUE(prints_no_false_alarm(r));
  // An instance whose release row is an older release's is brought back to this one.
  db.exec("ALTER TABLE tze.version DROP COLUMN tzesvr_rel_low; UPDATE tze.version SET minor = 1, release = 91000");
  r = run_tzesetup(with({"upgrade"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(db.query("SELECT release || ' ' || tzesvr_rel_low FROM tze.version"), std::vector<std::string>{"92011 92005"});

  r = run_tzesetup(with({"dbtune-export", "--file", "saved.tze"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Writing the DBTUNE keywords to " + (home / "etc" / "saved.tze").string() + "...\n"),
            std::string::npos) << r.output;
  EXPECT_TRUE(prints_no_false_alarm(r));
  std::ifstream saved(home / "etc" / "saved.tze");
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\n[DEFAULTS]\n"), std::string::npos) << text;
  const std::vector<std::string> before = db.query("SELECT count(*) FROM tze.dbtune");
  db.exec("DELETE FROM tze.dbtune WHERE keyword = 'DEFAULTS'");
  r = run_tzesetup(with({"dbtune-import", "--file", "saved.tze"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(prints_no_false_alarm(r));
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.dbtune"), before);
  // A name outside etc/ is refused in both directions, and no progress line shows it as if it were used.
  for (const char* command : {"dbtune-import", "dbtune-export"}) {
    r = run_tzesetup(with({command, "--file", "../saved.tze"}));
    EXPECT_EQ(r.exit_code, 1) << command << r.output;
    EXPECT_EQ(r.output.find("../saved.tze"), std::string::npos) << command << r.output;
    EXPECT_NE(r.output.find("(-66)."), std::string::npos) << command << r.output;
  }

  // The version tables' foreign keys enforced, then dropped again.
  const std::string fks = "SELECT count(*) FROM pg_constraint WHERE conname LIKE 'states%fk'";
  r = run_tzesetup(with({"constraints-enable", "--system-tables-only"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Constraints enforced.\n"), std::string::npos) << r.output;
  EXPECT_TRUE(prints_no_false_alarm(r));
  EXPECT_EQ(db.query(fks), std::vector<std::string>{"4"});
  r = run_tzesetup(with({"constraints-disable"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(db.query(fks), std::vector<std::string>{"0"});

  ASSERT_EQ(chmod(pw.c_str(), 0644), 0);
  r = run_tzesetup(with({"setup"}));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("refused the password file"), std::string::npos) << r.output;
}

// A database of another encoding than UTF8 cannot hold the instance's texts: the set-up refuses it first, naming
// the database and its encoding and saying what to make instead, and makes nothing in it.
TEST_F(TzesetupProgram, RefusesADatabaseThatIsNotUtf8) {
  TestDatabase latin{"latin"};
  admin_exec("DROP DATABASE \"" + latin.name() + "\" WITH (FORCE)");
  admin_exec("CREATE DATABASE \"" + latin.name() +
             "\" ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  latin.exec("CREATE EXTENSION postgis");
  std::vector<std::string> args = with({"setup"});
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--database" || args[i] == "--service") args[i + 1] = latin.name();
  const TzesetupResult r = run_tzesetup(args);
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Database \"" + latin.name() + "\" is encoded LATIN1; the instance needs a UTF8 database: "
                          "CREATE DATABASE <name> ENCODING 'UTF8'"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(latin.query("SELECT count(*) FROM pg_namespace WHERE nspname = 'tze'"), std::vector<std::string>{"0"});
}

// The administrator's path of an instance the cluster's login set up (as scripts/demo does): the administrator
// "tze" diagnoses and repairs the state tree with what the installation gave it, nothing granted by hand. An
// instance whose objects another login holds (as an earlier set-up left them) refuses it with the server's
// words, and the next set-up gives them back.
TEST_F(TzesetupProgram, TheAdministratorRepairsAnInstanceTheLoginSetUp) {
  TzesetupResult r = run_tzesetup(with({"setup"}));
  ASSERT_EQ(r.exit_code, 0) << r.output;

  r = run_tzesetup(with({"diagnose"}));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("Error: Insufficient permissions (-25).\nError: Error while examining state tree\n"),
            std::string::npos) << r.output;
  give_tze_a_login();
  db.exec("INSERT INTO tze.mvtables_modified VALUES (555, 7)");
  // A version whose name holds a "." (an earlier release made such names): no request reaches it, the repair
  // removes it.
  db.exec("INSERT INTO tze.versions VALUES ('a.b', 'someone', 77, 1, 0, NULL, NULL, NULL, NULL, LOCALTIMESTAMP(0))");
  r = run_tzesetup(with({"repair", "--version", "*"}, "tze"));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("1 mvtables modified rows with invalid state ids removed."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("1 versions whose names no request can reach removed."), std::string::npos) << r.output;
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.versions WHERE name = 'a.b'"), std::vector<std::string>{"0"});
  EXPECT_NE(r.output.find("Clean: 0 multiversioned tables examined, 0 multiversioned tables updated."),
            std::string::npos) << r.output;
  EXPECT_TRUE(prints_no_false_alarm(r));
  r = run_tzesetup(with({"diagnose", "--version", "*"}, "tze"));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("All lineage entries have valid state ids.\n\n\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Diagnose Tables: 0 multiversioned tables examined,"), std::string::npos) << r.output;
  EXPECT_TRUE(prints_no_false_alarm(r));

  db.exec("ALTER TABLE tze.version OWNER TO \"" + pg_settings().user + "\"");
  r = run_tzesetup(with({"repair"}, "tze"));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("Error: Unable to lock the instance\npermission denied for table version\n"),
            std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("\nDBMS error ("), std::string::npos) << r.output;
  r = run_tzesetup(with({"setup"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(prints_no_false_alarm(r));
  r = run_tzesetup(with({"repair"}, "tze"));
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
}  // namespace pelmar::testing
