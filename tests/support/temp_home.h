// temp_home.h: a home folder with etc/ of the test's own, set as TZEHOME while it lives (the earlier value
// comes back at its end), for tests of what reads or writes files under the home path.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace pelmar::testing {

struct TempHome {
  std::string path, saved;
  bool had;
  TempHome() {
    char tmpl[] = "/tmp/tze_home_XXXXXX";
    path = mkdtemp(tmpl);
    EXPECT_EQ(system(("mkdir -p " + path + "/etc").c_str()), 0);
    const char* s = std::getenv("TZEHOME");
    had = s != nullptr;
    if (had) saved = s;
    setenv("TZEHOME", path.c_str(), 1);
  }
  ~TempHome() {
    if (had) setenv("TZEHOME", saved.c_str(), 1);
    else unsetenv("TZEHOME");
    EXPECT_EQ(system(("rm -rf " + path).c_str()), 0);
  }
  std::string etc(const std::string& name) const { return path + "/etc/" + name; }
  // The whole content of etc/<name> ("" when there is no such file).
  std::string read(const std::string& name) const {
    std::ifstream in(etc(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

}  // namespace pelmar::testing
