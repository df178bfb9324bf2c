// shared_state_test.cpp: the instance semaphore's name: one path component whatever the instance name.
#include "schema/shared_state.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <cstring>
#include <string>

// Checks the semaphore name for a plain instance name, one with slashes and a blank, which become
// underscores while dots stay, and an overlong one.
TEST(SharedStateName, SemaphoreNameIsOneSafeComponent) {
  char name[SM_SEMAPHORE_NAME_LEN];
  SM_semaphore_name("inst", name);
  EXPECT_STREQ(name, "/TZE_9.2_inst_hubctl_shared_semaphore");
  SM_semaphore_name("../a/b c", name);
  EXPECT_STREQ(name, "/TZE_9.2_.._a_b_c_hubctl_shared_semaphore");
  SM_semaphore_name(std::string(400, 'x').c_str(), name);
  // With NAME_MAX at 255 the name must stay under 251, leaving room for the "sem." file prefix.
  EXPECT_LT(std::strlen(name), size_t(NAME_MAX - 4));
  EXPECT_EQ(std::strchr(name + 1, '/'), nullptr);
}

