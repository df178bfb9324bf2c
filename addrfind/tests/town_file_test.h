// town_file_test.h: the fixture of the tests that read the test town's street-network file: the engine with an
// instance for the test's thread, and a folder of the test's own holding the town written as "town.via".
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "af_test_support.h"
#include "test_town.h"

namespace addrfind_test {

class TownFileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_FALSE(folder.path.empty()) << "no folder of the test's own";
    dir = folder.path;
    ASSERT_EQ(town.write(town_file()), "");
  }
  // The town's file, as "Ref.File" names it.
  std::string town_file() const { return dir + "/town.via"; }
  Town town;
  TempDir folder;
  std::string dir;
};

}  // namespace addrfind_test
