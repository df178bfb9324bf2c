// nodhub_config_test.cpp: reading nodhub.defs and the command-line overrides.
// Each case writes its own defs file under a fresh temporary home.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "nodhub_config.h"

namespace {

// Checks how nodhub_config_load combines nodhub.defs, command-line options and defaults, and which
// inputs it refuses. The fixture gives each test a new home directory; a test may write a defs
// file there, then calls load, which passes that home through --home, and looks at the filled
// config or the error text. The last test needs no home at all and therefore stands outside the
// fixture.
class NodhubConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be writable.
    char tmpl[] = "/tmp/nodhub_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ASSERT_EQ(mkdir((home_ + "/etc").c_str(), 0700), 0);
  }
  void TearDown() override { std::system(("rm -rf " + home_).c_str()); }

  // The temporary stream closes at the end of the statement, so the file is complete before load
  // reads it. Writing again replaces the old text.
  void write_defs(const std::string& text) { std::ofstream(home_ + "/etc/nodhub.defs") << text; }

  int load(std::vector<std::string> args, NodhubConfig* cfg, std::string* error) {
    args.insert(args.begin(), {"nodhub", "--home", home_});
    std::vector<char*> argv;
    // The pointers lead into args, which must not change from here until the call returns.
    for (std::string& a : args) argv.push_back(a.data());
    return nodhub_config_load(static_cast<int>(argv.size()), argv.data(), cfg, error);
  }

  std::string home_;
};

TEST_F(NodhubConfigTest, FileKeysFillTheirFieldsAndUnknownKeysAreKept) {
  // The spaces around SERVICE and demo must be trimmed for the checks below to hold.
  write_defs("# listener settings\n\n  SERVICE = demo \nPORT=5151\nIO_MODE=2\nREADONLY_CODE=-51\n"
             "ADMIN_DATABASE=admin\nFIFO_DIR=/var/tmp/f\nMAXBLOBSIZE=100000\nLISTEN=*\n");
  NodhubConfig cfg;
  std::string error;
  ASSERT_EQ(load({}, &cfg, &error), 0) << error;
  EXPECT_EQ(cfg.service, "demo");
  // No INSTANCE is set, so the instance takes the service name.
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

TEST_F(NodhubConfigTest, CommandLineOverridesTheFileInBothForms) {
  write_defs("SERVICE=demo\nPORT=5151\nIO_MODE=2\n");
  NodhubConfig cfg;
  std::string error;
  ASSERT_EQ(load({"--port", "0", "--io-mode=3", "--instance", "other", "--listen", "::1", "--fifo-dir", "/x",
                  "--session-program", "/bin/true", "--foreground"},
                 &cfg, &error),
            0)
      << error;
  // An explicit 0 must replace the file's 5151 and not count as "not given".
  EXPECT_EQ(cfg.port, 0);
  EXPECT_EQ(cfg.io_mode, 3);
  EXPECT_EQ(cfg.instance, "other");
  EXPECT_EQ(cfg.service, "demo");
  EXPECT_EQ(cfg.listen, "::1");
  EXPECT_EQ(cfg.fifo_dir, "/x");
  EXPECT_EQ(cfg.session_program, "/bin/true");
}

TEST_F(NodhubConfigTest, MissingFileUsesDefaults) {
  NodhubConfig cfg;
  std::string error;
  ASSERT_EQ(load({}, &cfg, &error), 0) << error;
  EXPECT_EQ(cfg.port, 0);
  EXPECT_EQ(cfg.io_mode, 1);
  EXPECT_EQ(cfg.listen, "127.0.0.1");
  EXPECT_EQ(cfg.instance, "tze");
}

TEST_F(NodhubConfigTest, BadInputIsRefusedWithAReason) {
  struct Case {
    const char* defs;
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {"PORT=12ab\n", {}, "not a number"},
      {"just words\n", {}, "expected KEY=value"},
      {"=value\n", {}, "expected KEY=value"},
      {"IO_MODE=4\n", {}, "IO_MODE"},
      {"PORT=70000\n", {}, "PORT"},
      {"", {"--bogus", "1"}, "unknown option"},
      {"", {"--port"}, "missing value"},
      {"", {"--port", "99999999999"}, "not a number"},
  };
  for (const Case& c : cases) {
    // Written even when empty, which clears the previous case's lines.
    write_defs(c.defs);
    NodhubConfig cfg;
    std::string error;
    EXPECT_NE(load(c.args, &cfg, &error), 0) << c.defs;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(NodhubConfig, NoHomePathIsRefused) {
  const char* saved = getenv("TZEHOME");
  // Copied because unsetenv may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  unsetenv("TZEHOME");
  NodhubConfig cfg;
  std::string error;
  char arg0[] = "nodhub";
  char* argv[] = {arg0};
  // EXPECT, unlike ASSERT, carries on after a failure, so TZEHOME is still restored below.
  EXPECT_NE(nodhub_config_load(1, argv, &cfg, &error), 0);
  EXPECT_NE(error.find("home"), std::string::npos);
  if (saved) setenv("TZEHOME", keep.c_str(), 1);
}

}  // namespace
