// tzesetup_dbtest.cpp: the administration program against the test cluster: a set-up, a second one that
// finds the instance current, DBTUNE written out and read back, and a password file it refuses.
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

  ASSERT_EQ(chmod(pw.c_str(), 0644), 0);
  r = run_tzesetup(with({"setup"}));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("refused the password file"), std::string::npos) << r.output;
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace pelmar::testing
