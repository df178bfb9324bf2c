// nodhub_config_test.cpp: reading nodhub.defs and the command-line overrides.
// Each case writes its own defs file under a fresh temporary home.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <cstring>
#include <string>
#include <vector>

#include "nodhub_config.h"

namespace {

// Takes an environment variable out for the scope of a test; the value it had comes back at the end.
class SavedEnv {
 public:
  // The members are initialised in the order they are declared, so had_ is ready when value_ reads
  // it. The value is copied before unsetenv removes it.
  explicit SavedEnv(const char* name) : name_(name), had_(getenv(name) != nullptr), value_(had_ ? getenv(name) : "") {
    unsetenv(name);
  }
  // Also undoes what the test itself set: a variable that was absent at the start is removed
  // again.
  ~SavedEnv() {
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the end of its own scope.
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  bool had_;
  std::string value_;
};

class NodhubConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/nodhub_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ASSERT_EQ(mkdir((home_ + "/etc").c_str(), 0700), 0);
  }
  void TearDown() override { std::system(("rm -rf " + home_).c_str()); }

  // The temporary stream closes at the end of the statement, so the text is on disk before load
  // reads it. Each call replaces the earlier content.
  void write_defs(const std::string& text) { std::ofstream(home_ + "/etc/nodhub.defs") << text; }

  int load(std::vector<std::string> args, NodhubConfig* cfg, std::string* error) {
    // Giving --home keeps a TZEHOME of the developer's environment out of the result. The
    // insertion comes before the pointers are taken, since it may move the strings.
    args.insert(args.begin(), {"nodhub", "--home", home_});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return nodhub_config_load(static_cast<int>(argv.size()), argv.data(), cfg, error);
  }

  std::string home_;
};

// Covers a comment, a blank line, spaces around a key and its value, and a negative number. The
// instance and the port file's name both follow from SERVICE, which shows that the defaults are
// filled after the file is read.
TEST_F(NodhubConfigTest, FileKeysFillTheirFieldsAndUnknownKeysAreKept) {
  write_defs("# listener settings\n\n  SERVICE = demo \nPORT=5151\nIO_MODE=2\nREADONLY_CODE=-51\n"
             "ADMIN_DATABASE=admin\nFIFO_DIR=/var/tmp/f\nMAXBLOBSIZE=100000\nLISTEN=*\n");
  NodhubConfig cfg;
  std::string error;
  ASSERT_EQ(load({}, &cfg, &error), 0) << error;
  EXPECT_EQ(cfg.service, "demo");
  EXPECT_EQ(cfg.instance, "demo");
  EXPECT_EQ(cfg.port, 5151);
  EXPECT_EQ(cfg.io_mode, 2);
  EXPECT_EQ(cfg.readonly_code, -51);
  EXPECT_EQ(cfg.admin_database, "admin");
  EXPECT_EQ(cfg.fifo_dir, "/var/tmp/f");
  EXPECT_EQ(cfg.listen, "*");
  EXPECT_EQ(cfg.other.at("MAXBLOBSIZE"), "100000");
  EXPECT_EQ(cfg.session_program, home_ + "/bin/sessiond");
  EXPECT_EQ(cfg.temp, home_ + "/tmp");
  EXPECT_EQ(cfg.port_file, home_ + "/tmp/nodhub_demo.port");
}

// PORT goes from 5151 back to 0, so an override equal to the built-in default still has to count.
// --instance leaves the file's SERVICE alone, and --foreground at the end must not ask for a
// value.
TEST_F(NodhubConfigTest, CommandLineOverridesTheFileInBothForms) {
  write_defs("SERVICE=demo\nPORT=5151\nIO_MODE=2\n");
  NodhubConfig cfg;
  std::string error;
  ASSERT_EQ(load({"--port", "0", "--io-mode=3", "--instance", "other", "--listen", "::1", "--fifo-dir", "/x",
                  "--session-program", "/bin/true", "--spare-sessions=0", "--foreground"},
                 &cfg, &error),
            0)
      << error;
  EXPECT_EQ(cfg.port, 0);
  EXPECT_EQ(cfg.io_mode, 3);
  EXPECT_EQ(cfg.instance, "other");
  EXPECT_EQ(cfg.service, "demo");
  EXPECT_EQ(cfg.listen, "::1");
  EXPECT_EQ(cfg.fifo_dir, "/x");
  EXPECT_EQ(cfg.session_program, "/bin/true");
  EXPECT_EQ(cfg.spare_sessions, 0);
}

// The fixture makes the etc folder but no nodhub.defs, so this load takes the path without a file.
TEST_F(NodhubConfigTest, MissingFileUsesDefaults) {
  NodhubConfig cfg;
  std::string error;
  ASSERT_EQ(load({}, &cfg, &error), 0) << error;
  EXPECT_EQ(cfg.port, 0);
  EXPECT_EQ(cfg.io_mode, 1);
  EXPECT_EQ(cfg.listen, "127.0.0.1");
  EXPECT_EQ(cfg.instance, "tze");
  EXPECT_EQ(cfg.spare_sessions, 2);
}

// Each row pairs file text and options with a piece of the expected message, so a refusal for
// another reason fails too.
TEST_F(NodhubConfigTest, BadInputIsRefusedWithAReason) {
  struct Case {
    const char* defs;
    std::vector<std::string> args;
    const char* reason;
  };
  // The rows with bad values come from both sources. The OS_AUTHENTICATION row splits the
  // forbidden pair between file and command line, which only a check made after merging can catch.
  const Case cases[] = {
      {"PORT=12ab\n", {}, "not a number"},
      {"just words\n", {}, "expected KEY=value"},
      {"=value\n", {}, "expected KEY=value"},
      {"IO_MODE=4\n", {}, "IO_MODE"},
      {"PORT=70000\n", {}, "PORT"},
      {"SPARE_SESSIONS=9\n", {}, "SPARE_SESSIONS"},
      {"", {"--spare-sessions", "-1"}, "SPARE_SESSIONS"},
      {"SESSION_AS_USER=2\n", {}, "SESSION_AS_USER must be 0 or 1"},
      {"OS_AUTHENTICATION=1\n", {"--session-as-user", "1"}, "cannot be combined with OS_AUTHENTICATION"},
      {"", {"--bogus", "1"}, "unknown option"},
      {"", {"--port"}, "missing value"},
      {"", {"--port", "99999999999"}, "not a number"},
  };
  for (const Case& c : cases) {
    // Written even when the text is empty, so that the file of the case before does not decide
    // this one.
    write_defs(c.defs);
    // A new record each time, because a failed load leaves the settings it had already applied.
    NodhubConfig cfg;
    std::string error;
    EXPECT_NE(load(c.args, &cfg, &error), 0) << c.defs;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST_F(NodhubConfigTest, AdministratorSettingsComeFromFileOptionsAndDefaults) {
  // Declared before the setenv below, so the variable's value from outside the test comes back at
  // the end.
  SavedEnv saved("TZE_DATABASE");
  setenv("TZE_DATABASE", "envdb", 1);
  NodhubConfig defaults;
  std::string error;
  ASSERT_EQ(load({}, &defaults, &error), 0) << error;
  EXPECT_EQ(defaults.admin_user, "tze");
  EXPECT_EQ(defaults.admin_database, "envdb");
  EXPECT_EQ(defaults.admin_password_file, "");
  // With the variable gone and still no file, the last fallback "tze" must appear.
  unsetenv("TZE_DATABASE");
  NodhubConfig no_env;
  ASSERT_EQ(load({}, &no_env, &error), 0) << error;
  EXPECT_EQ(no_env.admin_database, "tze");

  write_defs("ADMIN_USER=keeper\nADMIN_DATABASE=gis\nADMIN_PASSWORD_FILE=/etc/pw\n");
  NodhubConfig from_file;
  ASSERT_EQ(load({}, &from_file, &error), 0) << error;
  EXPECT_EQ(from_file.admin_user, "keeper");
  EXPECT_EQ(from_file.admin_database, "gis");
  EXPECT_EQ(from_file.admin_password_file, "/etc/pw");
  // The file written above is still in place, so these values show the options winning over it.
  NodhubConfig from_options;
  ASSERT_EQ(load({"--admin-user=root2", "--admin-database", "other", "--admin-password-file", "/x/pw"},
                 &from_options, &error),
            0)
      << error;
  EXPECT_EQ(from_options.admin_user, "root2");
  EXPECT_EQ(from_options.admin_database, "other");
  EXPECT_EQ(from_options.admin_password_file, "/x/pw");
  // Had one of the administrator's keys been missing from the setter's table, it would have landed
  // here.
  EXPECT_TRUE(from_options.other.empty());
}

TEST_F(NodhubConfigTest, PasswordComesFromAPrivateFileOrTheEnvironment) {
  SavedEnv saved("TZE_ADMIN_PASSWORD");
  NodhubConfig cfg;
  std::string password, error;
  // Neither a file nor the variable is set: the result is 0, no password, which differs from the
  // -1 of a refusal.
  EXPECT_EQ(nodhub_admin_password(cfg, &password, &error), 0);
  EXPECT_EQ(password, "");

  setenv("TZE_ADMIN_PASSWORD", "from env", 1);
  EXPECT_EQ(nodhub_admin_password(cfg, &password, &error), 1);
  EXPECT_EQ(password, "from env");
  EXPECT_EQ(getenv("TZE_ADMIN_PASSWORD"), nullptr) << "sessions must not inherit it";

  struct Case {
    const char* content;
    mode_t mode;
    int expected;
    const char* result;  // the password, or a word of the refusal
  };
  // 0400 is stricter than 0600 and passes. 0640 and 0602 each add a single right, for group and
  // for others, and must both be refused. The last two rows have the right mode but no password
  // before the first line end.
  const Case cases[] = {
      {"s3cret\n", 0600, 1, "s3cret"},
      {"two words\r\nsecond line\n", 0400, 1, "two words"},
      {"s3cret\n", 0644, -1, "mode 0600"},
      {"s3cret\n", 0640, -1, "mode 0600"},
      {"s3cret\n", 0602, -1, "mode 0600"},
      {"\n", 0600, -1, "no password"},
      {"", 0600, -1, "no password"},
  };
  // A configured file wins over the environment, also when it is refused.
  setenv("TZE_ADMIN_PASSWORD", "from env", 1);
  for (const Case& c : cases) {
    cfg.admin_password_file = home_ + "/pw";
    // O_EXCL below needs the name to be free, and the file of the case before still holds it.
    unlink(cfg.admin_password_file.c_str());
    int fd = open(cfg.admin_password_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.content, strlen(c.content)), static_cast<ssize_t>(strlen(c.content)));
    close(fd);
    // The mode is set by chmod because the process's umask could take bits such as the 02 of 0602
    // away from the mode given to open.
    ASSERT_EQ(chmod(cfg.admin_password_file.c_str(), c.mode), 0);
    // A value left from before must be gone after a refusal, which the empty-password check below
    // relies on.
    password = "stale";
    error.clear();
    int rc = nodhub_admin_password(cfg, &password, &error);
    EXPECT_EQ(rc, c.expected) << c.content << " " << std::oct << c.mode;
    if (c.expected == 1) {
      EXPECT_EQ(password, c.result);
    } else {
      EXPECT_EQ(password, "");
      EXPECT_NE(error.find(c.result), std::string::npos) << error;
    }
  }
  // The file branch neither reads nor removes the variable, so it is still there after all the
  // cases.
  EXPECT_STREQ(getenv("TZE_ADMIN_PASSWORD"), "from env");

  // Not a regular file, a link to a private file, a missing file, a password too long to be whole.
  ASSERT_EQ(chmod(cfg.admin_password_file.c_str(), 0600), 0);
  std::string link = home_ + "/link";
  ASSERT_EQ(symlink(cfg.admin_password_file.c_str(), link.c_str()), 0);
  std::string dir = home_ + "/etc";
  std::string missing = home_ + "/none";
  std::string longer = home_ + "/long";
  // 600 bytes without a line end overfill the 512-byte buffer, which must be refused and not cut
  // short.
  std::ofstream(longer) << std::string(600, 'x');
  ASSERT_EQ(chmod(longer.c_str(), 0600), 0);
  // The four are refused at different steps: the folder by its type, the link and the missing file
  // at open, the long one after reading. Each message must name the path.
  for (const std::string& path : {dir, link, missing, longer}) {
    cfg.admin_password_file = path;
    error.clear();
    EXPECT_EQ(nodhub_admin_password(cfg, &password, &error), -1) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

// Needs no temporary home, because the load stops before it looks for a file.
TEST(NodhubConfig, NoHomePathIsRefused) {
  SavedEnv saved("TZEHOME");
  NodhubConfig cfg;
  std::string error;
  char arg0[] = "nodhub";
  // Holds the program name alone, with no null at its end; the loader goes by argc, which is 1
  // here, so it sees no options.
  char* argv[] = {arg0};
  EXPECT_NE(nodhub_config_load(1, argv, &cfg, &error), 0);
  EXPECT_NE(error.find("home"), std::string::npos);
}

}  // namespace
