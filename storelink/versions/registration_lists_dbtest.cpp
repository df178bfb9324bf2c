// registration_lists_dbtest.cpp: the shared-state handle's lists of registrations: by id bitmap (all, none,
// some with unregistered ids) and by flags, over an installed instance.
#include "versions/registration_lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "schema/shared_state.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_string.h"
#include "versions/registry.h"

using namespace pelmar::testing;

namespace {

// Three registrations, two of them layers (0x4), in a fresh instance, and a handle on it.
class RegistrationLookup : public InstanceTest {
 protected:
  RegistrationLookup() : InstanceTest(u"") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InstanceTest::SetUp());
    ASSERT_EQ(SM_server_open(c.get(), db.name().c_str(), nullptr, 1, 0, 0, nullptr, &ha, c->errlog), 0) << c.log();
    add_three_registrations(db);
  }
  void TearDown() override {
    SM_server_close(ha);
    db_registry_release(c.get());
  }
  _SM_ServerHandle* ha = nullptr;
};

TEST_F(RegistrationLookup, ListsByBitmapAndByMask) {
  _TZ_Registration* list = nullptr;
  int count = -1;
  ASSERT_EQ(SM_registration_get_list(ha, nullptr, &list, &count), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(list[2].registration_id, 3);
  TZS_buffer_free(list, size_t(count + 1) * sizeof(_TZ_Registration));

  uint64_t none = 0;
  DB_RegistrationBitmap empty{&none, 1};
  ASSERT_EQ(SM_registration_get_list(ha, &empty, &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);

  // Ids 2 and 9 asked, only 2 registered: the buffer shrinks to fit.
  uint64_t bits = (uint64_t(1) << 1) | (uint64_t(1) << 8);
  DB_RegistrationBitmap some{&bits, 1};
  ASSERT_EQ(SM_registration_get_list(ha, &some, &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].registration_id, 2);
  TZS_buffer_free(list, size_t(count + 1) * sizeof(_TZ_Registration));

  ASSERT_EQ(SM_registration_get_masked_list(ha, 0x4, 1, &list, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0].registration_id, 1);
  EXPECT_EQ(list[1].registration_id, 3);
  TZS_buffer_free(list, size_t(count + 1) * sizeof(_TZ_Registration));
  ASSERT_EQ(SM_registration_get_masked_list(ha, 0x4, 0, &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].registration_id, 2);
  TZS_buffer_free(list, size_t(count + 1) * sizeof(_TZ_Registration));
}

}  // namespace
