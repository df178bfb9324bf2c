// tzesetup_dbtest.cpp: the administration program against the test cluster: a set-up, a second one that
// finds the instance current, DBTUNE written out and read back, the version tables' constraints enforced and
// dropped, the state tree diagnosed and repaired, and a password file it refuses.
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

TEST(TzesetupProgram, SetsUpAnInstanceAndMovesItsDbtuneKeywords) {
  TestDatabase db("tzesetup");
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tzesetup_" + std::to_string(getpid()));
  std::filesystem::create_directories(home / "etc");
  const std::string pw = (home / "etc" / "admin.pw").string();
  {
    std::ofstream(pw) << pg_settings().password << "\n";
  }
  ASSERT_EQ(chmod(pw.c_str(), 0600), 0);
  const std::vector<std::string> common = {"--home", home.string(), "--service", db.name(), "--database", db.name(),
                                           "--user", pg_settings().user, "--password-file", pw};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), common.begin(), common.end());
    return head;
  };

  TzesetupResult r = run_tzesetup(with({"setup"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("DBTUNE table created...\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Successfully installed Pelmar."), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(pg_settings().password), std::string::npos) << "the password was printed";
  EXPECT_EQ(db.query("SELECT release FROM tze.version"), std::vector<std::string>{"92011"});

  r = run_tzesetup(with({"setup"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Pelmar is already at an acceptable release"), std::string::npos) << r.output;

  r = run_tzesetup(with({"release"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Instance release: 9.2.0 (92011), lowest server release 92005\n"), std::string::npos)
      << r.output;
  // An instance whose release row is an older release's is brought back to this one.
  db.exec("ALTER TABLE tze.version DROP COLUMN tzesvr_rel_low; UPDATE tze.version SET minor = 1, release = 91000");
  r = run_tzesetup(with({"upgrade"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(db.query("SELECT release || ' ' || tzesvr_rel_low FROM tze.version"), std::vector<std::string>{"92011 92005"});

  r = run_tzesetup(with({"dbtune-export", "--file", "saved.tze"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::ifstream saved(home / "etc" / "saved.tze");
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\n[DEFAULTS]\n"), std::string::npos) << text;
  const std::vector<std::string> before = db.query("SELECT count(*) FROM tze.dbtune");
  db.exec("DELETE FROM tze.dbtune WHERE keyword = 'DEFAULTS'");
  r = run_tzesetup(with({"dbtune-import", "--file", "saved.tze"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.dbtune"), before);
  r = run_tzesetup(with({"dbtune-import", "--file", "../saved.tze"}));
  EXPECT_EQ(r.exit_code, 1) << r.output;

  // The version tables' foreign keys enforced, then dropped again.
  const std::string fks = "SELECT count(*) FROM pg_constraint WHERE conname LIKE 'states%fk'";
  r = run_tzesetup(with({"constraints-enable", "--system-tables-only"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Constraints enforced.\n"), std::string::npos) << r.output;
  EXPECT_EQ(db.query(fks), std::vector<std::string>{"4"});
  r = run_tzesetup(with({"constraints-disable"}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(db.query(fks), std::vector<std::string>{"0"});

  // The state tree's diagnose and repair: the administrator "tze" only.
  r = run_tzesetup(with({"diagnose"}));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("Error: Insufficient permissions (-25).\nError: Error while examining state tree\n"),
            std::string::npos) << r.output;
  std::string quoted;
  for (char ch : pg_settings().password) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  admin_exec("DO $$ BEGIN PERFORM pg_advisory_xact_lock(hashtext('pelmar tests: tze role')); "
             "ALTER ROLE tze LOGIN PASSWORD '" + quoted + "'; END $$");
  db.exec("GRANT USAGE ON SCHEMA tze TO tze; GRANT ALL ON ALL TABLES IN SCHEMA tze TO tze; "
          "GRANT ALL ON ALL SEQUENCES IN SCHEMA tze TO tze");
  db.exec("INSERT INTO tze.mvtables_modified VALUES (555, 7)");
  // A version whose name holds a "." (an earlier release made such names): no request reaches it, the repair
  // removes it.
  db.exec("INSERT INTO tze.versions VALUES ('a.b', 'someone', 77, 1, 0, NULL, NULL, NULL, NULL, LOCALTIMESTAMP(0))");
  std::vector<std::string> as_tze = with({"repair", "--version", "*"});
  as_tze.insert(as_tze.end(), {"--user", "tze"});
  r = run_tzesetup(as_tze);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("1 mvtables modified rows with invalid state ids removed."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("1 versions whose names no request can reach removed."), std::string::npos) << r.output;
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.versions WHERE name = 'a.b'"), std::vector<std::string>{"0"});
  EXPECT_NE(r.output.find("Clean: 0 multiversioned tables examined, 0 multiversioned tables updated."),
            std::string::npos) << r.output;
  as_tze[0] = "diagnose";
  r = run_tzesetup(as_tze);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("All lineage entries have valid state ids.\n\n\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Diagnose Tables: 0 multiversioned tables examined,"), std::string::npos) << r.output;

  ASSERT_EQ(chmod(pw.c_str(), 0644), 0);
  r = run_tzesetup(with({"setup"}));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("refused the password file"), std::string::npos) << r.output;
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace pelmar::testing
