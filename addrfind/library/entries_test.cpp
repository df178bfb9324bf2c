// entries_test.cpp: libaddrfind loaded by its portable name through the component framework: its five entries, its
// mutex made at start-up, and the factory's answers for classes it does not make.
#include <gtest/gtest.h>

#include "af_test_support.h"
#include "placecore/le_com.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Ref;

class AddrfindEntries : public EngineTest {};

TEST_F(AddrfindEntries, LoadsByNameWithItsFiveEntries) {
  CO_LIBRARY* lib = nullptr;
  ASSERT_EQ(CO_load_library("addrfind", &lib), 0);
  ASSERT_NE(lib, nullptr);
  EXPECT_STREQ(lib->name, "addrfind");
  ASSERT_NE(lib->mutex, nullptr);  // library_startup made the library's mutex
  EXPECT_NE(*lib->mutex, nullptr);
  EXPECT_EQ(lib->register_server(lib), 0);
  EXPECT_EQ(lib->unregister_server(), 0);
  // Never unloaded by the pass that unloads unused libraries, live objects or not.
  EXPECT_EQ(lib->can_unload_now(lib), -1);
  const int before = CO_library_count();
  EXPECT_EQ(CO_library_list_unload_unused(), 0);
  EXPECT_EQ(CO_library_count(), before);
  // The same record on the next load by its file name.
  CO_LIBRARY* again = nullptr;
  ASSERT_EQ(CO_load_library("addrfind", &again), 0);
  EXPECT_EQ(again, lib);
}

TEST_F(AddrfindEntries, UnknownClassIsRefusedWithTheLibraryName) {
  GUID unknown{};
  CO_convert_string_to_guid("{0A1B2C3D-0009-4000-8000-00000000AA09}", &unknown);
  Ref<IUnknown> object;
  EXPECT_EQ(LE_create_instance_from_lib("addrfind", &unknown, &IID_IUnknown, object.vout()), LE_CREATE_INSTANCE_FAILED);
  EXPECT_EQ(object.get(), nullptr);
  ASSERT_GE(inst->error_count, 1);
  // The factory's own record comes first on the stack, with the library's name as its info.
  EXPECT_EQ(inst->errors[0].code, LE_CREATE_INSTANCE_FAILED);
  EXPECT_STREQ(inst->errors[0].text, "addrfind");

  CO_LIBRARY* lib = nullptr;
  ASSERT_EQ(CO_load_library("addrfind", &lib), 0);
  EXPECT_EQ(lib->create_instance(&unknown, &IID_IUnknown, nullptr), LE_INVALID_POINTER);
}

}  // namespace
