// tzesetup_test.cpp: the administration program's command line: its help, and the exit status and message of
// each command line it refuses or cannot act on before it reaches a database.
#include <gtest/gtest.h>

#include <string>

#include "tzesetup_commands.h"
#include "tzesetup_run.h"

namespace {

// Both tests start the real program as a child process and judge it by its exit status and output.
// The help test walks the same command table the program is built around, so a new row is checked
// without a change here. The other test runs a list of command lines that each fail before a
// database is needed.
TEST(Tzesetup, HelpListsEveryCommandAndExitsZero) {
  TzesetupResult r = run_tzesetup({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("usage: tzesetup COMMAND [options]"), std::string::npos) << r.output;
  // The two leading spaces and the trailing one keep "setup" from matching inside "tzesetup" in
  // the usage line.
  for (const TzesetupCommand& c : tzesetup_commands())
    EXPECT_NE(r.output.find(std::string("  ") + c.name + " "), std::string::npos) << c.name;
  EXPECT_EQ(run_tzesetup({"setup", "--help"}).output, r.output);
}

TEST(Tzesetup, RefusedCommandLinesExitWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    // The row that removes TZEHOME also supplies a password, so the run gets past the password
    // step and fails on the missing home.
    std::vector<std::string> env;
    int exit_code;
    std::string message;
  } cases[] = {
      {{}, {}, 2, "usage: tzesetup"},
      {{"install"}, {}, 2, "tzesetup: unknown command \"install\""},
      {{"setup", "--bogus"}, {}, 2, "tzesetup: unknown option --bogus"},
      {{"setup", "--database"}, {}, 2, "tzesetup: --database needs a value"},
      {{"setup", "--mode", "7"}, {}, 2, "tzesetup: --mode takes 1, 2 or 3"},
      {{"setup", "--password", "secret"}, {}, 2, "the password is never given on the command line"},
      {{"setup", "--password-file", "/nonexistent/pw"}, {}, 1, "cannot open the password file /nonexistent/pw"},
      {{"setup"}, {"TZEHOME=", "TZE_ADMIN_PASSWORD=x"}, 1,
       "Error: No TZEHOME environment variable set (-95).\nError: Unable to set up for DBMS connection.\n"},
      {{"dbtune-import"}, {}, 1, "dbtune-import needs --file NAME"},
  };
  for (const Case& c : cases) {
    TzesetupResult r = run_tzesetup(c.args, c.env);
    SCOPED_TRACE(r.output);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.output.find(c.message), std::string::npos);
    // Checked for every row, though only the --password row passes this word: the refusal must not
    // echo the value.
    EXPECT_EQ(r.output.find("secret"), std::string::npos);
  }
}

}  // namespace
