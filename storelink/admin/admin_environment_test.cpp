// admin_environment_test.cpp: the environment step (home path, service name, the home's database settings),
// the administrator test, and the printers.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "admin/admin_connection.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

namespace {

using pelmar::testing::LogCapture;
using pelmar::testing::u16;

// Keeps an environment variable as the test found it.
class SavedVariable {
 public:
  // The value is copied because later environment changes may invalidate what getenv returned. An
  // unset variable stays nullopt, so it is unset again afterwards and not left as an empty string.
  explicit SavedVariable(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v != nullptr) value_ = v;
  }
  ~SavedVariable() {
    if (value_) setenv(name_, value_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

class AdminEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("adm_home_" + std::to_string(getpid()));
    std::filesystem::create_directories(home_ / "etc");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  void write_defaults(const std::string& text) { std::ofstream(home_ / "etc" / "nodhub.defs") << text; }

  // Built before SetUp and destroyed after TearDown, so they hold the values from before the test
  // body. The environment step overwrites both variables for the whole process.
  SavedVariable saved_home_{"TZEHOME"}, saved_port_{"TZE_DBPORT"};
  std::filesystem::path home_;
};

TEST_F(AdminEnvironment, HomePathFromTheArgumentOrTheEnvironment) {
  const std::string missing = (home_ / "no_such_folder").string();
  struct Case {
    const char* what;
    std::optional<std::string> argument;  // nullopt: a null argument
    std::optional<std::string> variable;  // nullopt: TZEHOME unset
    int expected;
    std::string home_after;  // TZEHOME after a successful step
  } cases[] = {
      {"null argument, no TZEHOME", std::nullopt, std::nullopt, TZE_NO_TZEHOME, ""},
      {"empty argument, no TZEHOME", "", std::nullopt, TZE_NO_TZEHOME, ""},
      {"empty argument falls back to TZEHOME", "", home_.string(), 0, home_.string()},
      {"the argument wins over TZEHOME", home_.string(), "/elsewhere", 0, home_.string()},
      {"a home that does not exist", missing, std::nullopt, TZE_INVALID_TZEHOME, ""},
      {"TZEHOME that does not exist", "", missing, TZE_INVALID_TZEHOME, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set afresh for each case, since the step before may have changed TZEHOME, even when it
    // failed: the path is put in place before its existence is tested.
    if (c.variable) setenv("TZEHOME", c.variable->c_str(), 1);
    else unsetenv("TZEHOME");
    std::u16string argument = c.argument ? u16(*c.argument) : u"";
    // The step gets a pointer to this pointer, so a null argument means a null string behind a
    // valid address. Null and empty both fall back to TZEHOME.
    const char16_t* home = c.argument ? argument.c_str() : nullptr;
    EXPECT_EQ(S_initialize_DB_environment(&home, nullptr), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(std::string(std::getenv("TZEHOME")), c.home_after);
      // The stored home path is written only at the end of a successful step, so it is not
      // compared after a failure.
      EXPECT_EQ(std::string(adm_home_path()), c.home_after);
      EXPECT_EQ(TZEADM_tzehome_exists(), 1);
    }
  }
}

TEST_F(AdminEnvironment, ServiceNameAndDatabaseSettingsComeFromTheHomesDefaults) {
  char name[64];
  // The name is looked for in the argument, then in SERVICE of the defaults file, then in the
  // built-in default; the three calls here go through these from the last to the first.
  adm_service_name(nullptr, home_.c_str(), name, sizeof name);
  EXPECT_STREQ(name, ADM_DEFAULT_SERVICE);  // no defaults file
  write_defaults("# the listener's settings\nSERVICE = parcels\nDB_PORT=6543\n");
  adm_service_name(u"", home_.c_str(), name, sizeof name);
  EXPECT_STREQ(name, "parcels");
  adm_service_name(u"roads", home_.c_str(), name, sizeof name);
  EXPECT_STREQ(name, "roads");

  const std::u16string home = u16(home_.string());
  const char16_t* arg = home.c_str();
  ASSERT_EQ(S_initialize_DB_environment(&arg, nullptr), 0);
  // The step exports DB_PORT under this name, replacing any value already there.
  EXPECT_STREQ(std::getenv("TZE_DBPORT"), "6543");
}

// Run in a child: the test as root switches the process to the home's owner.
TEST_F(AdminEnvironment, RootBecomesTheOwnerOfTheHome) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  ASSERT_EQ(chown(home_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // When root calls setuid, the real, effective and saved user ids all change and there is no way
  // back, so the switch is made in a process that can be thrown away.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("TZEHOME", home_.c_str(), 1);
    int admin = TZEADM_are_we_admin();
    bool switched = getuid() == nobody->pw_uid && geteuid() == nobody->pw_uid && getgid() == nobody->pw_gid;
    // _exit leaves without running destructors or exit handlers, so the child neither removes the
    // parent's folder nor reports test results. The outcome travels as the exit code, 0 for
    // success.
    _exit(admin == 1 && switched ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not admin, or still root";

  // The owner itself (root owns the folder now) is the administrator; without TZEHOME no one is.
  ASSERT_EQ(chown(home_.c_str(), 0, 0), 0);
  setenv("TZEHOME", home_.c_str(), 1);
  child = fork();
  // The owner is now user 0, so the switch goes from root to root and the effective id must still
  // be 0.
  if (child == 0) _exit(TZEADM_are_we_admin() == 1 && geteuid() == 0 ? 0 : 1);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  unsetenv("TZEHOME");
  // Can run in the parent: without TZEHOME the answer comes before any change of identity.
  EXPECT_EQ(TZEADM_are_we_admin(), 0);
}

TEST(AdminPrinting, ErrorLinesNameTheCodeAndTheCaller) {
  LogCapture log;
  print_error(TZE_NO_TZEHOME, "Unable to set up for DBMS connection.", &log.log);
  // The first line is the code's own text with its number, the second the caller's text; the
  // printer adds the line ends.
  EXPECT_EQ(log.text,
            "Error: No TZEHOME environment variable set (-95).\n"
            "Error: Unable to set up for DBMS connection.\n");
}

}  // namespace
